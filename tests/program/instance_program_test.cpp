#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "program/program_harness.h"
#include "shell/other_account.h"

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kFatal = "error while running Tembra Printer Client: ";

fs::path temp_instance_folder(const ProgramHarness& program) {
    return program.root() / "tmp" / ("biz.marlowix.tembra-" + std::to_string(::geteuid()));
}

bool has_line(const std::string& out, const std::string& part) {
    return out.find(part) != std::string::npos;
}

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
    fs::create_directories(program.root() / "runtime" / "biz.marlowix.tembra.sock" / "planted");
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
    OtherAccountListener listener(program.root() / "runtime" / "biz.marlowix.tembra.sock");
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

}  // namespace
}  // namespace tembra::testing
