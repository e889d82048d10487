/*
 * Tests the account commands through a `CommandRegistry`, calling handlers the way the IPC bridge
 * does. The fixture's constructor registers the commands, and `invoke` passes a `Call` carrying
 * `app()` to the registry, then waits for the answer callback. The tests cover registration by
 * exact name and answers as JSON text over a signed-in session. They also cover two polls in
 * flight at once, argument errors that reach no endpoint, and the error given when `Services`
 * holds no auth service.
 */
#include <gtest/gtest.h>

#include "auth_fixture.h"
#include "support/row_name.h"
#include "commands/auth_commands.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using testing::json_reply;
using testing::kAda;

class AuthCommandsTest : public testing::AccountFixture {
public:
    // The registry is filled before any test body runs, so every `invoke` finds the auth commands.
    AuthCommandsTest() { register_auth_commands(registry); }

    // Invokes through the registry, as the IPC bridge does, and waits for the answer.
    CommandAnswer invoke(const std::string& name, json args) {
        // The callback holds copies of these shared pointers, so an answer that arrives after the
        // 20-second wait still writes to live state.
        auto done = std::make_shared<std::optional<CommandAnswer>>();
        auto mutex = std::make_shared<std::mutex>();
        bool handled = registry.invoke_handler(Call(name, std::move(args), app()), [done, mutex](CommandAnswer a) {
            std::lock_guard lock(*mutex);
            *done = std::move(a);
        });
        // False means no handler exists for the name.
        EXPECT_TRUE(handled) << name;
        EXPECT_TRUE(testing::spin_until(
            [&] {
                std::lock_guard lock(*mutex);
                return done->has_value();
            },
            20s))
            << name;
        std::lock_guard lock(*mutex);
        // After a timeout this hands back an error answer, so the test fails on its checks instead
        // of reading an empty optional.
        return done->has_value() ? std::move(**done) : CommandAnswer(make_error("no answer"));
    }

    CommandRegistry registry;
};

TEST_F(AuthCommandsTest, AccountCommandsAreRegistered) {
    for (const char* name :
         {"get_session", "request_device_code", "poll_device_auth_status", "sign_out", "get_organizations",
          "get_selected_organization", "set_selected_organization", "clear_selected_organization", "get_device_id"}) {
        EXPECT_TRUE(registry.contains(name)) << name;
    }
    // Lookup is by exact name, so a different letter case is not found.
    EXPECT_FALSE(registry.contains("Get_Session"));
}

TEST_F(AuthCommandsTest, AnswersThroughTheRuntime) {
    write_record("auth-session", testing::kSessionText);
    account.session_for("tok-ada", kAda);
    EXPECT_EQ(invoke("get_session", json::object()).value(), kAda);

    auto id = invoke("get_device_id", json::object());
    ASSERT_TRUE(id.ok());
    // 38 is the 36-character id plus its two quotes.
    EXPECT_EQ(id->size(), 38u);  // a JSON string of 36 characters
    // The command's id matches a direct read of the same folder, so the id persists there.
    EXPECT_EQ(*id, "\"" + get_or_create_device_id(dir()) + "\"");

    account.organization_list(json_reply(200, R"([["a","A","s"]])"));
    EXPECT_EQ(invoke("get_organizations", json::object()).value(), R"([{"id":"a","name":"A","slug":"s"}])");
    account.set_active(json_reply(200, R"({"id":"a","name":"A","slug":"s"})"));
    EXPECT_EQ(invoke("set_selected_organization", json{{"organizationId", "a"}}).value(),
              R"({"id":"a","name":"A","slug":"s"})");
    EXPECT_EQ(invoke("get_selected_organization", json::object()).value(), R"({"id":"a","name":"A","slug":"s"})");
    EXPECT_EQ(invoke("clear_selected_organization", json::object()).value(), "null");
    EXPECT_EQ(invoke("get_selected_organization", json::object()).value(), "null");

    account.device_code(json_reply(400, R"({"error_description":"Slow down there"})"));
    auto code = invoke("request_device_code", json::object());
    ASSERT_FALSE(code.ok());
    // The `error_description` of a 400 reply becomes the command's error text as it stands.
    EXPECT_EQ(code.error(), "Slow down there");

    EXPECT_EQ(invoke("sign_out", json::object()).value(), "null");
    EXPECT_EQ(invoke("get_session", json::object()).value(), "null");
    // Only selecting, clearing and signing out restart the listener; the reads and the failed
    // device-code request do not.
    EXPECT_EQ(*restarts, 3);  // select, clear, sign-out
}

TEST_F(AuthCommandsTest, TwoPollsTogetherBothAnswer) {
    // The 200 ms delay keeps both polls waiting on the fake service at the same time, and each
    // device code gets a different error.
    account.on("POST", "/device/token", [](const testing::FakeRequest& r) {
        auto body = json::parse(r.body);
        testing::FakeReply reply = json_reply(
            400, body["device_code"] == "one" ? R"({"error":"authorization_pending"})" : R"({"error":"slow_down"})");
        reply.delay = 200ms;
        return reply;
    });
    std::mutex mutex;
    std::map<std::string, std::string> answers;
    for (const char* code : {"one", "two"}) {
        registry.invoke_handler(Call("poll_device_auth_status", json{{"deviceCode", code}}, app()),
                                [&, code = std::string(code)](CommandAnswer a) {
                                    std::lock_guard lock(mutex);
                                    // Either the answer or the error text is kept, keyed by the
                                    // code that was sent.
                                    answers[code] = a.ok() ? *a : a.error();
                                });
    }
    ASSERT_TRUE(testing::spin_until(
        [&] {
            std::lock_guard lock(mutex);
            return answers.size() == 2;
        },
        20s));
    // Each poll gets the status for its own code: "authorization_pending" maps to pending and
    // "slow_down" to slow_down.
    EXPECT_EQ(answers["one"], R"({"status":"pending"})");
    EXPECT_EQ(answers["two"], R"({"status":"slow_down"})");
}

struct ArgumentErrorRow {
    const char* name;  // the command's
    json args;
    std::string error;
};

class ArgumentErrors : public AuthCommandsTest, public ::testing::WithParamInterface<ArgumentErrorRow> {};

TEST_P(ArgumentErrors, AnswerTheCommandsTextAndSendNothing) {
    const ArgumentErrorRow& c = GetParam();
    auto answer = invoke(c.name, c.args);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
    // Arguments are checked before any request is made, so the fake service records none.
    EXPECT_TRUE(service.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ArgumentErrors,
    ::testing::Values(
        ArgumentErrorRow{
            "poll_device_auth_status", json::object(),
            "invalid args `deviceCode` for command `poll_device_auth_status`: command poll_device_auth_status missing required key deviceCode"},
        ArgumentErrorRow{
            "set_selected_organization", json{{"organizationId", 5}},
            "invalid args `organizationId` for command `set_selected_organization`: invalid type: integer `5`, expected a string"}),
    testing::RowName{});

TEST_F(AuthCommandsTest, UnmanagedStateIsAnErrorAndSignOutStillAnswers) {
    // The new `Services` has no auth service, although the fixture's `auth` pointer still exists.
    state = std::make_unique<Services>();  // no service made
    auto answer = invoke("get_device_id", json::object());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(
        answer.error(),
        "state not managed for field `auth` on command `get_device_id`. You must call `.manage()` before using this command");
    // sign_out takes only the application handle and still answers.
    EXPECT_EQ(invoke("sign_out", json::object()).value(), "null");
}

}  // namespace
}  // namespace tembra
