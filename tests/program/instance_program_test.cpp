#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "program/print_program.h"
#include "program/program_harness.h"
#include "shell/other_account.h"
#include "shell/single_instance.h"
#include "support/row_name.h"

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kFatal = "error while running Tembra Printer Client: ";

fs::path temp_instance_folder(const ProgramHarness& program) {
    return program.root() / "tmp" / ("biz.marlowix.tembra-" + std::to_string(::geteuid()));
}

fs::path runtime_socket(const ProgramHarness& program) {
    return program.root() / "runtime" / instance_socket_name(program.data_dir());
}

bool has_line(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

// Starts that must not go on: the program ends with the fatal text, logged at ERROR.
struct RefusedCase {
    const char* name;
    bool other_account;
    std::function<void(const ProgramHarness&)> plant;
    const char* error;
};

const RefusedCase kRefusedCases[] = {
    {"TempFolderOfAnotherAccount", true,
     [](const ProgramHarness& program) {
         fs::path dir = temp_instance_folder(program);
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0700);
         (void)!::chown(dir.c_str(), kOtherUid, kOtherUid);
     },
     "belongs to another account (uid 65534)"},
    {"TempFolderWritableByAll", false,
     [](const ProgramHarness& program) {
         fs::path dir = temp_instance_folder(program);
         fs::create_directories(dir);
         ::chmod(dir.c_str(), 0777);
     },
     "may be written by other accounts (mode 0777)"},
};

class RefusedStart : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedStart, EndsTheProgramWithTheFatalText) {
    const RefusedCase& c = GetParam();
    if (c.other_account && !can_be_another_account()) {
        GTEST_SKIP() << "a folder of another account needs root to be planted";
    }
    ProgramHarness::Env env{{"API_URL", ""}};
    // Without a runtime folder the socket's folder is made under the temp folder.
    env["XDG_RUNTIME_DIR"] = std::nullopt;
    ProgramHarness program(env);
    c.plant(program);
    auto ended = program.run_to_end();
    EXPECT_NE(ended.exit_code, 0) << ended.out;
    EXPECT_NE(ended.exit_code, -1) << "the program ran on";
    EXPECT_TRUE(has_line(ended.err, kFatal)) << ended.err;
    EXPECT_TRUE(has_line(ended.err, c.error)) << ended.err;
    EXPECT_TRUE(has_line(ended.out, "[ERROR] " + kFatal)) << ended.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedStart, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Instance, AFirstInstanceThatCannotListenRunsAndLaterStartsEnd) {
    ProgramHarness program(ProgramHarness::Env{{"API_URL", ""}});
    fs::create_directories(runtime_socket(program) / "planted");
    program.start();
    ASSERT_TRUE(program.wait_page_ready()) << program.output();
    EXPECT_TRUE(has_line(program.output(), "[ERROR] Failed to listen on the single-instance socket "))
        << program.output();

    auto again = program.run_again({});
    EXPECT_NE(again.exit_code, 0) << "the later start counts as handed over: " << again.out;
    EXPECT_NE(again.exit_code, -1) << "the later start runs as a second agent";
    EXPECT_TRUE(has_line(again.err, kFatal)) << again.err;
    EXPECT_EQ(program.process().state(), QProcess::Running);
}

TEST(Instance, AListenerOfAnotherAccountIsNotHandedTheDeepLink) {
    if (!can_be_another_account()) GTEST_SKIP() << "a process of another account needs root";
    ProgramHarness program(ProgramHarness::Env{{"API_URL", ""}});
    OtherAccountListener listener(runtime_socket(program));
    ASSERT_TRUE(listener.listening());

    program.start({"tembraptc://auth/callback?code=secret"});
    ASSERT_TRUE(program.wait_page_ready()) << program.output();
    EXPECT_EQ(program.process().state(), QProcess::Running) << "the start ended as if it had handed over";
    EXPECT_EQ(listener.received(), "");

    // The program took the socket's place: the next start of this user hands over to it.
    auto second = program.run_again({"tembraptc://auth/callback"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(program.process().state(), QProcess::Running);
    EXPECT_EQ(listener.received(), "");
}

TEST(Instance, WithoutARuntimeFolderASecondStartHandsOverThroughAPrivateTempFolder) {
    ProgramHarness program(ProgramHarness::Env{{"API_URL", ""}, {"XDG_RUNTIME_DIR", std::nullopt}});
    program.start();
    ASSERT_TRUE(program.wait_page_ready()) << program.output();
    struct stat st {};
    ASSERT_EQ(::lstat(temp_instance_folder(program).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    auto second = program.run_again({"tembraptc://auth/callback"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(program.process().state(), QProcess::Running);
}

// A second start for the same home whose runtime and temporary folders differ (after su, from
// cron, over a remote shell) finds the running agent through the data folder: it hands over
// where the agent's socket can be reached, and otherwise ends with a line naming the agent. The
// shop keeps one stream, and every event prints once.
TEST(Instance, AStartWithOtherRuntimeAndTempFoldersFindsTheRunningAgent) {
    SignedInProgram shop;
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    const std::size_t streams = shop.realtime.requests().size();
    const std::string pid = std::to_string(shop.program.process().processId());
    auto record = read_instance_record(shop.program.data_dir() / SingleInstance::kLockFile);
    ASSERT_TRUE(record && record->socket) << shop.program.output();
    const fs::path socket = *record->socket;

    struct Case {
        const char* name;
        bool runtime_folder;  // the second start has a runtime folder (another one)
        bool socket_gone;     // the agent's socket went with its session's runtime folder
    };
    const Case cases[] = {
        {"AnotherRuntimeFolder", true, false},
        {"NoRuntimeFolder", false, false},
        {"TheAgentsSocketIsGone", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path runtime = shop.program.root() / ("runtime-" + std::to_string(n));
        const fs::path temp = shop.program.root() / ("tmp-" + std::to_string(n++));
        ASSERT_TRUE(create_private_dir(runtime).ok());
        fs::create_directories(temp);
        if (c.socket_gone) fs::remove(socket);
        ProgramHarness::Env other{{"TMPDIR", temp.string()}};
        other["XDG_RUNTIME_DIR"] = c.runtime_folder ? std::optional<std::string>(runtime.string()) : std::nullopt;
        auto second = shop.program.run_again_with(other, {"tembraptc://auth/callback"});
        ASSERT_NE(second.exit_code, -1) << c.name << ": the second start runs as a second agent";
        const std::string running = "Tembra Printer Client is already running for the data folder " +
                                    shop.program.data_dir().string() + " (pid " + pid + ")";
        if (c.socket_gone) {
            EXPECT_NE(second.exit_code, 0) << c.name << ": " << second.out;
            EXPECT_TRUE(has_line(second.err, running)) << c.name << ": " << second.err;
            EXPECT_TRUE(has_line(second.err, socket.string())) << c.name << ": " << second.err;
            EXPECT_TRUE(has_line(second.out, "[ERROR] " + kFatal + running)) << c.name << ": " << second.out;
        } else {
            EXPECT_EQ(second.exit_code, 0) << c.name << ": " << second.err;
            EXPECT_FALSE(has_line(second.err, running)) << c.name << ": " << second.err;
        }
        EXPECT_EQ(shop.program.process().state(), QProcess::Running) << c.name;
    }

    json data = ticket_test_payload();
    data["organizationId"] = SignedInProgram::kOrganization;
    data["orderId"] = "o-1";
    data["targetPrinters"] = shop.kitchen_targets();
    shop.publish("e-1", "print.ticket", data);
    ASSERT_TRUE(shop.kitchen.next_job(60s)) << shop.cups->error_log() << shop.program.output();
    ASSERT_TRUE(shop.printers.wait_reports(SignedInProgram::kOrganization, 3, 60s)) << shop.program.output();
    EXPECT_EQ(shop.kitchen.pending(), 0u) << "the ticket printed twice";
    EXPECT_EQ(shop.realtime.requests().size(), streams) << "a second stream was opened";
}

// The installation's id is whatever "device-id" holds (not blank, UTF-8): sync publishes it and
// the service's targets name it, so a ticket for it prints, in any form.
struct StoredIdRow {
    const char* name;
    std::string stored;
};

class StoredDeviceId : public ::testing::TestWithParam<StoredIdRow> {};

TEST_P(StoredDeviceId, OfAnyFormIsTheOneUsed) {
    const std::string& stored = GetParam().stored;
    SignedInProgram shop;
    ASSERT_TRUE(create_private_dir(shop.program.data_dir()).ok());
    ASSERT_TRUE(write_file_atomic(shop.program.data_dir() / "device-id", stored + "\n").ok());
    shop.printers.on_sync(SignedInProgram::kOrganization, json_reply(200, R"({"ok":true})"));
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(shop.device_id, stored);

    auto synced = shop.program.invoke("sync_printers");
    ASSERT_TRUE(synced.ok()) << synced.error();
    auto syncs = shop.printers.sync_requests(SignedInProgram::kOrganization);
    ASSERT_FALSE(syncs.empty()) << (*synced).dump() << shop.program.output();
    auto sent = parse_json(syncs.back().body);
    ASSERT_TRUE(sent.ok()) << syncs.back().body;
    EXPECT_EQ((*sent)["deviceId"], stored);

    json data = ticket_test_payload();
    data["organizationId"] = SignedInProgram::kOrganization;
    data["orderId"] = "o-1";
    data["targetPrinters"] = shop.kitchen_targets();
    shop.publish("e-1", "print.ticket", data);
    EXPECT_TRUE(shop.kitchen.next_job(60s)) << stored << ": " << shop.program.output();
    EXPECT_EQ(read_file(shop.program.data_dir() / "device-id")->value_or(""), stored + "\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, StoredDeviceId,
                         ::testing::Values(StoredIdRow{"Uuid", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                                           StoredIdRow{"FreeText", "till-7"}),
                         RowName{});

}  // namespace
}  // namespace tembra::testing
