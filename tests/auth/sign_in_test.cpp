/*
 * Tests the device-code sign-in commands against the fake account server that AccountFixture
 * provides. request_device_code turns the server's device/code reply into an answer or an error
 * text. poll_device_auth_status sorts device/token replies and, on approval, checks the token
 * through get-session before it stores the session. Each test stages canned replies on `account`
 * before the call it checks. It then compares the rendered answer, the requests the server
 * recorded, the stored auth-session record, shell events and the restart counter.
 */
#include <gtest/gtest.h>

#include "auth/device_auth.h"
#include "auth_fixture.h"
#include "support/row_name.h"
#include "commands/auth_commands.h"

namespace tembra {
namespace {

using testing::json_reply;
using testing::kAda;

class SignInTest : public testing::AccountFixture {
public:
    // Renders both outcomes as one string, the ordered JSON on success or "rejected: " plus the
    // error, so a single EXPECT_EQ checks either case.
    std::string request_code() {
        auto info = testing::run(request_device_code(*auth));
        return info.ok() ? to_text(to_ordered_json(*info)) : "rejected: " + info.error();
    }
    // The poll command's result goes straight to JSON, because failures come back as a
    // `{"status":"error",...}` answer rather than as an error result. "dev-code-1" is the device
    // code whose request body TokenRepliesAreClassifiedInOrder checks.
    std::string poll(const std::string& code = "dev-code-1") {
        return to_text(to_ordered_json(testing::run(poll_device_auth_status(app(), *auth, code))));
    }
};

// The redirect_uri value, already percent-encoded, exactly as the answer should append it to both
// verification links.
const char* kRedirect = "tembraptc%3A%2F%2Fauth%2Fcallback";

// The answer renames fields to camelCase and drops expires_in. It appends "&redirect_uri=" to
// verification_uri_complete, and builds verificationUriWithRedirect from verification_uri plus
// "?user_code=", the code and the redirect.
TEST_F(SignInTest, DeviceCodeAnswer) {
    account.device_code(
        json_reply(200, R"({"device_code":"dc","user_code":"AB-CD","verification_uri":"https://id.example/device",
        "verification_uri_complete":"https://id.example/device?user_code=AB-CD","interval":7,"expires_in":900})"));
    EXPECT_EQ(request_code(),
              std::string(R"({"userCode":"AB-CD","verificationUri":"https://id.example/device",)") +
                  R"("verificationUriComplete":"https://id.example/device?user_code=AB-CD&redirect_uri=)" + kRedirect +
                  R"(","verificationUriWithRedirect":"https://id.example/device?user_code=AB-CD&redirect_uri=)" +
                  kRedirect + R"(","deviceCode":"dc","interval":7})");
    // Before any session has loaded, the request carries only the fixed client id and scope and no
    // bearer header.
    auto seen = account.requests("POST", "/device/code");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"client_id":"tembra-printer-client","scope":"openid profile email"})");
    EXPECT_FALSE(seen[0].has_header("Authorization"));

    // Without verification_uri_complete the key is left out; V goes in as received and C
    // percent-encoded, so that no code can add parameters of its own to the query.
    account.device_code(
        json_reply(200, R"({"device_code":"dc","user_code":"a b&c","verification_uri":"https://id.example/d?x=1"})"));
    // With no interval in the reply the answer uses 5. The code stays raw in userCode but appears
    // as "a%20b%26c" inside the link.
    EXPECT_EQ(request_code(),
              std::string(R"({"userCode":"a b&c","verificationUri":"https://id.example/d?x=1",)") +
                  R"("verificationUriWithRedirect":"https://id.example/d?x=1?user_code=a%20b%26c&redirect_uri=)" +
                  kRedirect + R"(","deviceCode":"dc","interval":5})");

    // Once a stored session has loaded, its token goes along as the bearer token.
    make_service(account.auth_url());
    write_record("auth-session", testing::kSessionText);
    account.session_for("tok-ada", kAda);
    (void)request_code();
    seen = account.requests("POST", "/device/code");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].header("Authorization"), std::optional<std::string>("Bearer tok-ada"));
}

// One interval case: `value` is raw JSON text placed after "interval":, and `interval` is the
// number the answer should carry.
struct IntervalRow {
    const char* name;
    const char* value;  // nullptr: no key
    std::uint64_t interval;
};

class IntervalOnlyFromANonNegativeInteger : public SignInTest, public ::testing::WithParamInterface<IntervalRow> {};

// Only a JSON integer written without sign or fraction is kept as the interval; every other form
// falls back to 5. For example, "0" gives 0 but "-0" gives 5, and "7" gives 7 but "7.0" gives 5.
TEST_P(IntervalOnlyFromANonNegativeInteger, ElseFiveSeconds) {
    const IntervalRow& c = GetParam();
    std::string body = R"({"device_code":"dc","user_code":"u","verification_uri":"v")";
    if (c.value) body += std::string(",\"interval\":") + c.value;
    account.device_code(json_reply(200, body + "}"));
    auto info = testing::run(request_device_code(*auth));
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->interval, c.interval) << (c.value ? c.value : "missing");
}

INSTANTIATE_TEST_SUITE_P(Rows, IntervalOnlyFromANonNegativeInteger,
                         ::testing::Values(IntervalRow{"Zero", "0", 0}, IntervalRow{"Seven", "7", 7},
                                           IntervalRow{"Negative", "-3", 5}, IntervalRow{"Fraction", "2.5", 5},
                                           IntervalRow{"String", "\"5\"", 5}, IntervalRow{"Null", "null", 5},
                                           IntervalRow{"Missing", nullptr, 5}, IntervalRow{"WholeFraction", "7.0", 5},
                                           IntervalRow{"NegativeZero", "-0", 5}),
                         testing::RowName{});

// A non-2xx reply reports error_description when present and otherwise the generic text, and it
// ignores "message". A 200 reply that is not JSON, or lacks a string device_code or user_code,
// gives "No data returned".
TEST_F(SignInTest, DeviceCodeRejections) {
    struct Case {
        int status;
        const char* body;
        const char* error;
    } cases[] = {
        {400, R"({"message":"Bad client"})", "Failed to request device code"},
        {400, R"({"message":"m","error_description":"Unknown client"})", "Unknown client"},
        {502, "<html>", "Failed to request device code"},
        {200, R"({"device_code":"dc","user_code":5,"verification_uri":"v"})",
         "No data returned from device code request"},
        {200, R"({"user_code":"u","verification_uri":"v"})", "No data returned from device code request"},
        {200, "not json", "No data returned from device code request"},
    };
    for (const auto& c : cases) {
        account.device_code(json_reply(c.status, c.body));
        EXPECT_EQ(request_code(), std::string("rejected: ") + c.error) << c.body;
    }
    // A service built with no account URL fails with the API_URL text before sending anything.
    make_service(std::nullopt);
    EXPECT_EQ(request_code(), "rejected: API_URL environment variable is required. Set it in .env file.");
}

// The reply's "error" string decides first, whatever the status, and it must match exactly:
// "Expired_Token" is unknown. Other errors report error_description or "Unknown error". Without an
// error, a 200 reply lacking a string access_token stays pending, even when it is not JSON. Any
// other status gives "Unexpected response (N)", even a 401 carrying a token.
TEST_F(SignInTest, TokenRepliesAreClassifiedInOrder) {
    struct Case {
        int status;
        const char* body;
        const char* answer;
    } cases[] = {
        {400, R"({"error":"authorization_pending"})", R"({"status":"pending"})"},
        {200, R"({"error":"slow_down"})", R"({"status":"slow_down"})"},
        {400, R"({"error":"access_denied"})", R"({"status":"denied"})"},
        {400, R"({"error":"expired_token"})", R"({"status":"expired"})"},
        {400, R"({"error":"Expired_Token"})", R"({"status":"error","error":"Unknown error"})"},
        {400, R"({"error":"invalid_grant","error_description":"Grant revoked"})",
         R"({"status":"error","error":"Grant revoked"})"},
        {400, R"({"error":"invalid_grant"})", R"({"status":"error","error":"Unknown error"})"},
        {200, "{}", R"({"status":"pending"})"},
        {200, "not json", R"({"status":"pending"})"},
        {503, "not json", R"j({"status":"error","error":"Unexpected response (503)"})j"},
        {401, R"({"access_token":"tok-x"})", R"j({"status":"error","error":"Unexpected response (401)"})j"},
        {200, R"({"access_token":5})", R"({"status":"pending"})"},
    };
    for (const auto& c : cases) {
        account.device_token(json_reply(c.status, c.body));
        EXPECT_EQ(poll(), c.answer) << c.status << " " << c.body;
    }
    // None of these replies reached validation, storage, the shell or the restart listener.
    EXPECT_TRUE(account.requests("GET", "/get-session").empty());
    EXPECT_FALSE(exists("auth-session"));
    EXPECT_TRUE(shell.events().empty());
    EXPECT_EQ(*restarts, 0);
    auto seen = account.requests("POST", "/device/token");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(
        seen[0].body,
        R"({"client_id":"tembra-printer-client","device_code":"dev-code-1","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");

    make_service(std::nullopt);
    EXPECT_EQ(poll(), R"({"status":"error","error":"API_URL environment variable is required. Set it in .env file."})");
}

// A string access_token in a 200 reply wins over an "error" in the same reply. The user embedded
// in the reply is ignored, and the stored user is the one get-session returns for the token.
TEST_F(SignInTest, ApprovalStoresTheValidatedUser) {
    // A reply carrying both a token and an error is an approval; the user comes from validation.
    account.device_token(
        json_reply(200, R"({"access_token":"tok-new","error":"slow_down","user":{"id":"x","name":"X","email":"x"}})"));
    account.session_for("tok-new", kAda);
    EXPECT_EQ(poll(), R"({"status":"authorized","user":)" + kAda + "}");
    // The stored record opens under the key parsed from the credential store's secret, so the
    // session was encrypted under the store's key.
    EXPECT_EQ(read_record("auth-session", *parse_key_hex(*secrets->secret)),
              std::optional<std::string>(R"({"accessToken":"tok-new","user":)" + kAda + "}"));
    EXPECT_EQ(auth->access_token(), std::optional<std::string>("tok-new"));
    EXPECT_EQ(auth->current_user(), std::optional<UserInfo>(UserInfo{"u1", "Ada", "ada@example.test"}));
    auto events = shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "sessionChanged");
    // The event payload orders its keys differently from the poll answer, so each is compared
    // against its own text.
    EXPECT_EQ(events[0].payload, R"({"user":{"email":"ada@example.test","id":"u1","name":"Ada"}})");
    EXPECT_EQ(*restarts, 1);

    // A later load of the stored session does not undo the sign-in.
    testing::run(auth->ensure_session_loaded());
    EXPECT_EQ(auth->access_token(), std::optional<std::string>("tok-new"));

    // The next sign-in sends the held token and replaces the session.
    account.device_token(json_reply(200, R"({"access_token":"tok-bob"})"));
    account.session_for("tok-bob", testing::user_json("u2", "Bob", "bob@example.test"));
    EXPECT_EQ(poll(), R"({"status":"authorized","user":{"id":"u2","name":"Bob","email":"bob@example.test"}})");
    auto polls = account.requests("POST", "/device/token");
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[1].header("Authorization"), std::optional<std::string>("Bearer tok-new"));
    EXPECT_EQ(auth->current_user()->name, "Bob");
}

// After an approval, validation can fail in four ways. A 401 reports its "message". A 500 gives a
// generic text. A 200 reply with a null or missing user gives "Authorized, but no session was
// returned".
TEST_F(SignInTest, ApprovalWithoutAUsableSessionStoresNothing) {
    struct Case {
        testing::FakeReply session;
        const char* answer;
    } cases[] = {
        {json_reply(401, R"({"message":"Invalid token"})"), R"({"status":"error","error":"Invalid token"})"},
        {json_reply(500, "oops"), R"({"status":"error","error":"Failed to validate session"})"},
        {json_reply(200, R"({"user":null})"),
         R"({"status":"error","error":"Authorized, but no session was returned"})"},
        {json_reply(200, "{}"), R"({"status":"error","error":"Authorized, but no session was returned"})"},
    };
    for (const auto& c : cases) {
        account.device_token(json_reply(200, R"({"access_token":"tok-new"})"));
        account.get_session(c.session);
        EXPECT_EQ(poll(), c.answer);
    }
    // No case left a session behind: nothing was written or held, no event was raised and no
    // restart happened.
    EXPECT_FALSE(exists("auth-session"));
    EXPECT_FALSE(auth->access_token());
    EXPECT_TRUE(shell.events().empty());
    EXPECT_EQ(*restarts, 0);
}

// The service is rebuilt over a data folder that cannot be created. The storage key comes from the
// store, whose secret is set to key_of(3) here, so only writing the record fails.
TEST_F(SignInTest, ApprovalHoldsForTheRunWhenPersistingFails) {
    // The data folder cannot be made (its parent is a file); the key comes from the store.
    std::filesystem::create_directories(tmp.path());
    ASSERT_TRUE(write_private_file(tmp.path() / "blocker", "x").ok());
    secrets->secret = hex_encode(testing::key_of(3));
    auto client = build_account_client();
    auth = make_auth_service(tmp.path() / "blocker" / "data", std::nullopt, account.auth_url(), *client,
                             std::make_unique<testing::StagedSecretStore>(secrets));
    // The restart listener belongs to the service, so the rebuilt one needs its own listener,
    // sharing the fixture's counter.
    auth->set_restart_listener([counter = restarts]() -> QCoro::Task<> {
        ++*counter;
        co_return;
    });
    // `state` is replaced so that it holds the rebuilt service rather than the fixture's earlier
    // one.
    state = std::make_unique<Services>();
    state->auth = auth;

    testing::LogCapture logs;
    account.device_token(json_reply(200, R"({"access_token":"tok-secret-123"})"));
    account.session_for("tok-secret-123", kAda);
    // Persisting fails, yet the sign-in still answers authorized. It raises one event and one
    // restart, and the user is held for the run.
    EXPECT_EQ(poll("device-code-secret"), R"({"status":"authorized","user":)" + kAda + "}");
    auto warnings = logs.messages(LogLevel::Warn, "tembra_printer_client_lib::auth");
    ASSERT_EQ(warnings.size(), 1u);
    // The single warning starts with the fixed prefix and carries the operating system's error
    // text.
    EXPECT_EQ(warnings[0].rfind("[auth] failed to persist session: ", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("os error"), std::string::npos) << warnings[0];
    EXPECT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(*restarts, 1);
    EXPECT_EQ(auth->current_user()->id, "u1");
    // No log record may contain the token, the device code or the storage key's hex text.
    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.message.find("tok-secret-123"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("device-code-secret"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find(*secrets->secret), std::string::npos) << r.message;
    }
}

}  // namespace
}  // namespace tembra
