// The real program against a real, private Secret Service (the test runs inside
// tests/auth/with_secret_service.sh): a start in which the keyring cannot be reached keeps the
// session that the keyring's key protects, and the next start with the keyring signs in again.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "common/files.h"
#include "fake_service/fake_account.h"
#include "fake_service/fake_realtime.h"
#include "program/program_harness.h"

namespace tembra::testing {
namespace {

bool wait_output(ProgramHarness& program, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return spin_until([&] { return program.output().find(text) != std::string::npos; }, timeout);
}

TEST(ProgramKeyring, ASessionSurvivesAStartWithoutTheKeyring) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus && *bus) << "runs on the private session bus of with_secret_service.sh";

    FakeTembraService service;
    FakeAccountApi account(service);
    FakeRealtime realtime(service);
    const std::string ada = user_json("u1", "Ada", "ada@example.test");
    account.device_code(json_reply(
        200, R"({"device_code":"dc-1","user_code":"AB-CD","verification_uri":"https://id.example/device","expires_in":600,"interval":5})"));
    account.device_token(json_reply(200, R"({"access_token":"tok-ada"})"));
    account.session_for("tok-ada", ada);
    const json ada_answer = {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.test"}};
    auto ok = [](const json& value) { return json{{"ok", true}, {"value", value}}; };

    // Three starts over the same data folder (each harness has folders of its own, so the
    // folder moves from one to the next between the starts).
    const ProgramHarness::Env keyring{{"API_URL", service.base_url()}, {"DBUS_SESSION_BUS_ADDRESS", std::string(bus)}};
    const ProgramHarness::Env no_bus{{"API_URL", service.base_url()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    auto carry = [](const ProgramHarness& from, const ProgramHarness& to) {
        std::filesystem::create_directories(to.data_dir().parent_path());
        std::filesystem::copy(from.data_dir(), to.data_dir(), std::filesystem::copy_options::recursive);
    };
    std::string session_text;

    ProgramHarness first(keyring);
    {
        // Signed in with the keyring: the key lives there, not on disk.
        first.start();
        ASSERT_TRUE(first.wait_page_ready()) << first.output();
        auto polled = first.invoke("poll_device_auth_status", {{"deviceCode", "dc-1"}});
        ASSERT_TRUE(polled.ok()) << polled.error();
        EXPECT_EQ(*polled, ok({{"status", "authorized"}, {"user", ada_answer}}));
        EXPECT_EQ(*first.invoke("get_session"), ok(ada_answer));
        first.stop();
        const auto data = first.data_dir();
        ASSERT_TRUE(std::filesystem::exists(data / "auth-session")) << first.output();
        EXPECT_FALSE(std::filesystem::exists(data / "auth-key"));
        struct stat st {};
        ASSERT_EQ(::stat(data.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "the data folder is the owner's alone";
        session_text = read_file(data / "auth-session")->value_or("");
    }

    ProgramHarness second(no_bus);
    carry(first, second);
    // What an interrupted write left, in a folder that an older version made 0755.
    const auto leftover = second.data_dir() / ".auth-session.tmp-0123456789abcdef";
    ASSERT_TRUE(write_file_atomic(leftover, "half a reco").ok());
    std::filesystem::permissions(second.data_dir(), std::filesystem::perms(0755));
    {
        // No session bus: signed out, the reason in the log, nothing deleted and no key made.
        second.start();
        ASSERT_TRUE(second.wait_page_ready()) << second.output();
        EXPECT_FALSE(std::filesystem::exists(leftover)) << "removed at start";
        struct stat st {};
        ASSERT_EQ(::stat(second.data_dir().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << "narrowed at start";
        EXPECT_TRUE(wait_output(second, "[auth] Signed out for now")) << second.output();
        EXPECT_EQ(*second.invoke("get_session"), ok(nullptr));
        second.stop();
        const auto data = second.data_dir();
        EXPECT_EQ(read_file(data / "auth-session")->value_or(""), session_text) << "the session is kept as it was";
        EXPECT_FALSE(std::filesystem::exists(data / "auth-key")) << "no key replaces the keyring's";
    }

    ProgramHarness third(keyring);
    carry(second, third);
    {
        // The keyring is back: signed in again, the session validated, the listener started.
        const std::size_t validations = account.requests("GET", "/get-session").size();
        const std::size_t streams = realtime.requests().size();
        third.start();
        ASSERT_TRUE(third.wait_page_ready()) << third.output();
        EXPECT_EQ(*third.invoke("get_session"), ok(ada_answer)) << third.output();
        EXPECT_GT(account.requests("GET", "/get-session").size(), validations);
        ASSERT_TRUE(spin_until([&] { return realtime.requests().size() > streams; })) << third.output();
        EXPECT_EQ(realtime.requests().back().header("Authorization"), "Bearer tok-ada");
        EXPECT_EQ(third.output().find("[auth] Signed out for now"), std::string::npos) << third.output();
    }
}

// Within one run: the keyring's bus is not there at start and appears a few seconds later (the
// bus address names a socket that appears only then), as at a login where the keyring comes up
// after the program. Once the program's next question is answered, it signs in by itself.
TEST(ProgramKeyring, ALateKeyringSignsInWithinTheRun) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(bus && *bus) << "runs on the private session bus of with_secret_service.sh";
    const std::string address = bus;
    const std::string prefix = "unix:path=";
    ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
    const std::string bus_socket = address.substr(prefix.size(), address.find(',') - prefix.size());

    FakeTembraService service;
    FakeAccountApi account(service);
    FakeRealtime realtime(service);
    const std::string ada = user_json("u1", "Ada", "ada@example.test");
    account.device_token(json_reply(200, R"({"access_token":"tok-ada"})"));
    account.session_for("tok-ada", ada);
    const json ada_answer = {{"id", "u1"}, {"name", "Ada"}, {"email", "ada@example.test"}};
    auto ok = [](const json& value) { return json{{"ok", true}, {"value", value}}; };

    ProgramHarness first({{"API_URL", service.base_url()}, {"DBUS_SESSION_BUS_ADDRESS", address}});
    first.start();
    ASSERT_TRUE(first.wait_page_ready()) << first.output();
    auto polled = first.invoke("poll_device_auth_status", {{"deviceCode", "dc-1"}});
    ASSERT_TRUE(polled.ok()) << polled.error();
    ASSERT_EQ(*polled, ok({{"status", "authorized"}, {"user", ada_answer}}));
    first.stop();

    TempDir sockets;
    const auto late_socket = sockets.path() / "bus";
    ProgramHarness late({{"API_URL", service.base_url()},
                         {"DBUS_SESSION_BUS_ADDRESS", prefix + late_socket.string()}});
    std::filesystem::create_directories(late.data_dir().parent_path());
    std::filesystem::copy(first.data_dir(), late.data_dir(), std::filesystem::copy_options::recursive);
    late.start();
    ASSERT_TRUE(late.wait_page_ready()) << late.output();
    ASSERT_TRUE(wait_output(late, "[auth] Signed out for now")) << late.output();
    EXPECT_EQ(*late.invoke("get_session"), ok(nullptr));
    const std::size_t validations = account.requests("GET", "/get-session").size();
    const std::size_t streams = realtime.requests().size();

    // The bus appears.
    std::filesystem::create_symlink(bus_socket, late_socket);
    ASSERT_TRUE(wait_output(late, "[auth] The credential store answered", std::chrono::seconds(30))) << late.output();
    ASSERT_TRUE(spin_until([&] { return realtime.requests().size() > streams; })) << late.output();
    EXPECT_EQ(realtime.requests().back().header("Authorization"), "Bearer tok-ada");
    EXPECT_GT(account.requests("GET", "/get-session").size(), validations) << "the session was validated";
    EXPECT_EQ(*late.invoke("get_session"), ok(ada_answer));
    EXPECT_FALSE(std::filesystem::exists(late.data_dir() / "auth-key"));
}

}  // namespace
}  // namespace tembra::testing
