/*
 * Tests how the auth service handles the session against the fixture's fake account service and
 * staged secret store. It covers the accepted forms of the encrypted "auth-session" record,
 * validating a loaded session once per run, sending API requests, reading error bodies, signing
 * out, and a session that waits for a key the credential store has not given. session_answer runs
 * get_session_command and answers its text. Tests that need the account API present or absent
 * rebuild the service with make_service. Several check the sessionChanged events sent through
 * shell and the restart count.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "auth/device_auth.h"
#include "auth_fixture.h"
#include "support/row_name.h"
#include "commands/auth_commands.h"
#include "common/files.h"
#include "runtime/runtime.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using testing::AccountFixture;
using testing::json_reply;
using testing::kAda;
using testing::kSessionText;
using testing::user_json;

class SessionTest : public AccountFixture {};

// Expects the command never to reject, but answers the error text anyway so the comparison that
// follows still shows it.
std::string session_answer(SessionTest& f) {
    auto answer = testing::run(get_session_command(Call("get_session", json::object(), f.app())));
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? *answer : answer.error();
}

// With no record, get_session answers null, creates no data folder (so no key file is written) and
// sends no request.
TEST_F(SessionTest, NoFileMeansNobodyAndNothingWritten) {
    EXPECT_EQ(session_answer(*this), "null");
    EXPECT_FALSE(std::filesystem::exists(dir()));
    EXPECT_TRUE(service.requests().empty());
}

// The object form with extra keys is read, and the extra keys are dropped; the array form [token,
// [id, name, email]] is read too. A missing user, a repeated key, trailing text and non-JSON all
// read as nobody, and the file is deleted.
TEST_F(SessionTest, StoredSessionForms) {
    struct Case {
        const char* name;
        std::string plaintext;
        std::string answer;
        bool file_kept;
    } cases[] = {
        {"object", kSessionText, kAda, true},
        {"extra key",
         R"({"accessToken":"tok-ada","extra":1,"user":{"email":"ada@example.test","id":"u1","name":"Ada","x":2}})",
         kAda, true},
        {"array form", R"(["tok-ada",["u1","Ada","ada@example.test"]])", kAda, true},
        {"missing user", R"({"accessToken":"tok-ada"})", "null", false},
        {"repeated key", R"({"accessToken":"a","accessToken":"b","user":)" + kAda + "}", "null", false},
        {"trailing text", kSessionText + "x", "null", false},
        {"not json", "hello", "null", false},
    };
    for (const auto& c : cases) {
        // Every case starts from an empty folder and a new service, so a session loaded by one
        // case cannot answer for the next.
        std::filesystem::remove_all(dir());
        make_service(std::nullopt);  // no account API: loaded without validation
        write_record("auth-session", c.plaintext);
        EXPECT_EQ(session_answer(*this), c.answer) << c.name;
        EXPECT_EQ(exists("auth-session"), c.file_kept) << c.name;
    }
}

// A whitespace-only record reads as nobody and is kept; a record encrypted under another key is
// deleted. Neither one sends an event to the shell.
TEST_F(SessionTest, BlankFileStaysAndOtherKeysFileIsDeleted) {
    std::filesystem::create_directories(dir());
    ASSERT_TRUE(write_private_file(file("auth-session"), "  \n\t").ok());
    EXPECT_EQ(session_answer(*this), "null");
    EXPECT_TRUE(exists("auth-session"));

    make_service(account.auth_url());
    write_record("auth-session", kSessionText, testing::key_of(9));  // not the key in force
    EXPECT_EQ(session_answer(*this), "null");
    EXPECT_FALSE(exists("auth-session"));
    EXPECT_TRUE(shell.events().empty());
}

// One validation reply for /get-session, and the user get_session must answer after that reply.
struct ValidationRow {
    const char* name;
    testing::FakeReply reply;
    std::string answer;
};

class ValidationOutcome : public SessionTest, public ::testing::WithParamInterface<ValidationRow> {};

// Asking twice sends a single validation request. 401, 403 and unusable replies keep the stored
// user; only a complete user from the server replaces it. In every row the file keeps its original
// text and the token stays "tok-ada".
TEST_P(ValidationOutcome, AnswersOnceValidatedWithoutRewritingTheFile) {
    const ValidationRow& c = GetParam();
    make_service(account.auth_url());
    write_record("auth-session", kSessionText);
    // Drops requests sent during setup, so the count covers only the two get_session calls.
    service.clear_requests();
    account.get_session(c.reply);
    EXPECT_EQ(session_answer(*this), c.answer) << c.name;
    EXPECT_EQ(session_answer(*this), c.answer) << c.name;
    auto seen = account.requests("GET", "/get-session");
    ASSERT_EQ(seen.size(), 1u) << c.name;  // validated once per run
    EXPECT_EQ(seen[0].header("Authorization"), std::optional<std::string>("Bearer tok-ada"));
    // Validation never rewrites the file.
    EXPECT_EQ(read_record("auth-session"), std::optional<std::string>(kSessionText)) << c.name;
    EXPECT_EQ(auth->access_token(), std::optional<std::string>("tok-ada"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ValidationOutcome,
    ::testing::Values(
        ValidationRow{"Status401KeepsTheSession", json_reply(401, R"({"message":"Session expired"})"), kAda},
        ValidationRow{"Status403KeepsTheSession", json_reply(403, "{}"), kAda},
        ValidationRow{"NotJsonKeepsTheUser", json_reply(200, "<html>"), kAda},
        ValidationRow{"NullUserKeepsTheUser", json_reply(200, R"({"user":null})"), kAda},
        ValidationRow{"BadUserKeepsTheUser", json_reply(200, R"({"user":{"id":"u1"}})"), kAda},
        ValidationRow{"ServersUserReplacesIt",
                      json_reply(200, R"({"user":{"id":"u1","name":"Ada L.","email":"ada@example.test"}})"),
                      user_json("u1", "Ada L.", "ada@example.test")}),
    testing::RowName{});

// send_api_request writes the JSON body with sorted keys ("a" before "b", though "b" was given
// first), sets Content-Type and the Bearer token, and answers the status with the parsed reply
// body.
TEST_F(SessionTest, RequestRoutine) {
    account.on("POST", "/echo", [](const testing::FakeRequest& r) { return json_reply(201, r.body); });
    auto reply = testing::run(auth->send_api_request("POST", "/echo", std::string("t1"), json{{"b", 1}, {"a", "x"}}));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, 201);
    EXPECT_EQ(to_text(reply->body), R"({"a":"x","b":1})");
    auto seen = account.requests("POST", "/echo");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"a":"x","b":1})");
    EXPECT_EQ(seen[0].header("Content-Type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(seen[0].header("Authorization"), std::optional<std::string>("Bearer t1"));

    // Without an account URL, every request fails with the configuration message.
    make_service(std::nullopt);
    auto none = testing::run(auth->send_api_request("GET", "/get-session", std::string("t"), std::nullopt));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "API_URL environment variable is required. Set it in .env file.");
}

// An error answer's body is read as JSON with each invalid UTF-8 sequence replaced, or as
// null when it is not JSON.
struct ErrorBodyRow {
    const char* name;
    std::string body;
    // The parsed body as to_text prints it; \xef\xbf\xbd is the UTF-8 encoding of the replacement
    // character U+FFFD.
    std::string parsed;
};

class ErrorAnswerBody : public SessionTest, public ::testing::WithParamInterface<ErrorBodyRow> {};

// A 500 reply is still a successful call that carries its status. With no token and no body, the
// request has no Authorization header and an empty body.
TEST_P(ErrorAnswerBody, IsParsedWithoutTheToken) {
    const ErrorBodyRow& c = GetParam();
    account.reply("GET", "/x", json_reply(500, c.body));
    auto r = testing::run(auth->send_api_request("GET", "/x", std::nullopt, std::nullopt));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(to_text(r->body), c.parsed);
    auto get = account.requests("GET", "/x");
    ASSERT_FALSE(get.empty());
    EXPECT_FALSE(get[0].has_header("Authorization"));
    EXPECT_EQ(get[0].body, "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ErrorAnswerBody,
    ::testing::Values(ErrorBodyRow{"Empty", "", "null"}, ErrorBodyRow{"NotJson", "not json", "null"},
                      ErrorBodyRow{"AnInvalidByte", "{\"message\":\"caf\xff\"}", "{\"message\":\"caf\xef\xbf\xbd\"}"},
                      // A cut-off sequence is one replacement; each byte of an encoded surrogate is one.
                      ErrorBodyRow{"ACutOffSequence", "{\"message\":\"a\xe2\x82z\"}",
                                   "{\"message\":\"a\xef\xbf\xbdz\"}"},
                      ErrorBodyRow{"AnEncodedSurrogate", "{\"message\":\"\xed\xa0\x80\"}",
                                   "{\"message\":\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"}"}),
    testing::RowName{});

// "message" wins whenever it is a string, even an empty one. Otherwise a string
// "error_description" is used; anything else, including a body that is not an object, gives the
// fallback.
TEST(ApiErrorMessage, PicksTheFirstStringText) {
    struct Case {
        const char* body;
        const char* text;
    } cases[] = {
        {R"({"message":"","error_description":"desc"})", ""},
        {R"({"message":5,"error_description":"desc"})", "desc"},
        {R"({"message":"msg","error_description":"desc"})", "msg"},
        {R"({"error_description":null})", "fallback"},
        {R"(["message"])", "fallback"},
        {"null", "fallback"},
    };
    for (const auto& c : cases) EXPECT_EQ(api_error_message(*parse_json(c.body), "fallback"), c.text) << c.body;
}

// The record decrypts to kSessionText with the key the store holds (parsed from its hex), the raw
// file does not contain the token, and the file is owner-only.
TEST_F(SessionTest, PersistedSessionIsEncryptedOwnerOnly) {
    StoredSession session{"tok-ada", {"u1", "Ada", "ada@example.test"}};
    ASSERT_TRUE(auth->persist_session(session).ok());
    EXPECT_EQ(read_record("auth-session", *parse_key_hex(*secrets->secret)), std::optional<std::string>(kSessionText));
    EXPECT_EQ(read_utf8_file(file("auth-session"))->find("tok-ada"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(file("auth-session").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(auth->current_user());  // persisting leaves the session state alone
}

// A 500 reply to sign-out does not stop the local sign-out: both records go, the token is cleared,
// one sessionChanged event with a null user is sent, a restart is requested, and the data folder
// stays.
TEST_F(SessionTest, SignOutWithAToken) {
    write_record("auth-session", kSessionText);
    write_record("selected-organization", R"({"id":"o","name":"O","slug":"o"})");
    account.session_for("tok-ada", kAda);
    account.sign_out(json_reply(500, "down"));
    // Asking first loads the session, so the token is in memory when sign-out runs.
    EXPECT_EQ(session_answer(*this), kAda);

    auto answer = testing::run(sign_out_command(Call("sign_out", json::object(), app())));
    EXPECT_EQ(answer.value(), "null");
    auto seen = account.requests("POST", "/sign-out");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), std::optional<std::string>("Bearer tok-ada"));
    EXPECT_EQ(seen[0].body, "{}");
    EXPECT_FALSE(exists("auth-session"));
    EXPECT_FALSE(exists("selected-organization"));
    EXPECT_EQ(session_answer(*this), "null");
    EXPECT_FALSE(auth->access_token());
    auto events = shell.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "sessionChanged");
    EXPECT_EQ(events[0].payload, R"({"user":null})");
    EXPECT_EQ(*restarts, 1);
    EXPECT_TRUE(std::filesystem::exists(dir()));  // the key and device id stay
}

// With no session, nothing is sent. The selection record is still removed whatever its content,
// and the event and restart still happen.
TEST_F(SessionTest, SignOutWithoutATokenSendsNothing) {
    write_record("selected-organization", "x");
    testing::run(sign_out_routine(app()));
    EXPECT_TRUE(account.requests("POST", "/sign-out").empty());
    EXPECT_FALSE(exists("selected-organization"));
    ASSERT_EQ(shell.events().size(), 1u);
    EXPECT_EQ(shell.events()[0].payload, R"({"user":null})");
    EXPECT_EQ(*restarts, 1);
}

// A load waiting on a validation reply slowed by 500ms is started before sign-out; finishing that
// load afterwards must not bring the user back.
TEST_F(SessionTest, SignOutDuringAFirstLoadWins) {
    write_record("auth-session", kSessionText);
    testing::FakeReply slow = json_reply(200, "{\"user\":" + kAda + "}");
    slow.delay = 500ms;
    account.get_session(slow);
    auto load = auth->ensure_session_loaded();
    // Waits until the validation request has actually been sent, so the sign-out falls in the
    // middle of the load.
    ASSERT_TRUE(testing::spin_until([&] { return !account.requests("GET", "/get-session").empty(); }));
    testing::run(sign_out_routine(app()));
    testing::run(std::move(load));
    EXPECT_FALSE(auth->current_user());
    EXPECT_FALSE(auth->access_token());
    EXPECT_EQ(session_answer(*this), "null");
}

TEST_F(SessionTest, SessionChangedListsKeysSorted) {
    emit_session_changed(app(), UserInfo{"u1", "Ada", "ada@example.test"});
    ASSERT_EQ(shell.events().size(), 1u);
    // Keys come out sorted (email, id, name), which matches kAda as to_ordered_json writes it.
    EXPECT_EQ(shell.events()[0].payload, R"({"user":{"email":"ada@example.test","id":"u1","name":"Ada"}})");
    EXPECT_EQ(to_text(to_ordered_json(UserInfo{"u1", "Ada", "ada@example.test"})), kAda);
}

// The credential store does not answer at start: the session file is kept, nobody is signed in
// and the reason is held; once the store answers, the session loads and is validated.
TEST_F(SessionTest, ASessionWaitingForTheKeyIsKeptAndLoadsOnceTheStoreAnswers) {
    write_record("auth-session", kSessionText);
    const std::string renamed = user_json("u1", "Ada B", "ada@example.test");
    // The service answers with a renamed user, so the name seen later shows that the load was
    // validated.
    account.session_for("tok-ada", renamed);
    secrets->get_fails = true;

    EXPECT_EQ(session_answer(*this), "null");
    EXPECT_TRUE(exists("auth-session"));
    EXPECT_FALSE(exists("auth-key")) << "no key is made while a record waits for the store's key";
    auto reason = auth->session_waiting_for_key();
    ASSERT_TRUE(reason);
    // rfind with position 0 checks that the reason begins with kStoreNotAnswering.
    EXPECT_EQ(reason->rfind(kStoreNotAnswering, 0), 0u) << *reason;
    EXPECT_TRUE(account.requests("GET", "/get-session").empty());

    // Still no answer: still waiting, still kept.
    EXPECT_FALSE(testing::run(auth->load_waiting_session()));
    EXPECT_TRUE(auth->session_waiting_for_key());
    EXPECT_TRUE(exists("auth-session"));

    secrets->get_fails = false;
    auto user = testing::run(auth->load_waiting_session());
    ASSERT_TRUE(user);
    EXPECT_EQ(user->name, "Ada B") << "validated against the service";
    EXPECT_EQ(session_answer(*this), renamed);
    EXPECT_EQ(auth->access_token(), std::optional<std::string>("tok-ada"));
    EXPECT_FALSE(auth->session_waiting_for_key());
    EXPECT_EQ(account.requests("GET", "/get-session").size(), 1u);
    // The load is done once.
    EXPECT_FALSE(testing::run(auth->load_waiting_session()));
}

// sign_in picks which change happens while the session waits: set_signed_in with Bob, or
// set_signed_out.
struct WaitingChangeRow {
    const char* name;
    bool sign_in;
};

class WhileWaitingForTheKey : public SessionTest, public ::testing::WithParamInterface<WaitingChangeRow> {};

// Either change ends the wait. A later load_waiting_session then returns nothing and leaves the
// token as the change set it.
TEST_P(WhileWaitingForTheKey, ASignInOrSignOutWins) {
    const bool sign_in = GetParam().sign_in;
    std::filesystem::remove_all(dir());
    make_service(account.auth_url());
    write_record("auth-session", kSessionText);
    secrets->get_fails = true;
    EXPECT_EQ(session_answer(*this), "null");
    ASSERT_TRUE(auth->session_waiting_for_key());
    if (sign_in) {
        auth->set_signed_in(StoredSession{"tok-bob", UserInfo{"u2", "Bob", "bob@example.test"}});
    } else {
        auth->set_signed_out();
    }
    EXPECT_FALSE(auth->session_waiting_for_key()) << sign_in;
    secrets->get_fails = false;
    EXPECT_FALSE(testing::run(auth->load_waiting_session())) << sign_in;
    EXPECT_EQ(auth->access_token(), sign_in ? std::optional<std::string>("tok-bob") : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Rows, WhileWaitingForTheKey,
                         ::testing::Values(WaitingChangeRow{"SignIn", true}, WaitingChangeRow{"SignOut", false}),
                         testing::RowName{});

// A locked keyring says "no such entry" while the session exists: the session waits, and a
// sign-in the user starts meanwhile makes a new key (the locked keyring refuses it, so the key
// file carries it) and replaces the session, which a restart then finds.
TEST_F(SessionTest, ASignInWhileTheKeyringIsLockedReplacesTheSession) {
    write_record("auth-session", kSessionText);
    {
        // With no secret, the store answers the way a locked keyring does (the reason begins with
        // kKeyringLocked), and refusing set makes the new key go to the key file. Both are changed
        // under the store's mutex.
        std::lock_guard lock(secrets->mutex);
        secrets->secret.reset();
        secrets->set_fails = true;
    }
    EXPECT_EQ(session_answer(*this), "null");
    auto reason = auth->session_waiting_for_key();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->rfind(kKeyringLocked, 0), 0u) << *reason;
    EXPECT_FALSE(exists("auth-key"));

    const std::string bob = user_json("u2", "Bob", "bob@example.test");
    account.device_token(json_reply(200, R"({"access_token":"tok-bob"})"));
    account.session_for("tok-bob", bob);
    // A device sign-in as Bob saves a new session while the old one is still waiting.
    auto status = testing::run(poll_device_auth_status(app(), *auth, "dc-1"));
    ASSERT_EQ(status.kind, DeviceAuthStatus::Kind::Authorized);
    EXPECT_FALSE(auth->session_waiting_for_key());
    EXPECT_TRUE(exists("auth-key")) << "the key that the locked keyring refused";

    // A new service stands for a restart: it reads Bob's session, using the key from the file.
    make_service(account.auth_url());
    EXPECT_EQ(session_answer(*this), bob);
}

// Sets done only after the awaited call finishes, so the test thread can see when the held store
// answer has let it complete.
QCoro::Task<> load_session(std::shared_ptr<AuthService> auth, std::shared_ptr<std::atomic<bool>> done) {
    co_await auth->ensure_session_loaded();
    *done = true;
}

QCoro::Task<> sign_in(AppHandle app, std::shared_ptr<AuthService> auth, std::shared_ptr<std::atomic<bool>> done) {
    (void)co_await poll_device_auth_status(app, *auth, "dc-1");
    *done = true;
}

// A credential store that takes its time (an unlock prompt on the desktop) is asked off the
// runtime's thread: the listener, the commands and the test prints that run there go on
// answering meanwhile, and the waiting call goes on once the store answers.
struct SlowStoreRow {
    const char* name;
    // true: a session record exists and loading it asks the store. false: a device sign-in saves a
    // new session, which also asks the store.
    bool stored;
};

class WhileTheCredentialStoreTakesItsTime : public SessionTest, public ::testing::WithParamInterface<SlowStoreRow> {};

TEST_P(WhileTheCredentialStoreTakesItsTime, TheRuntimeKeepsAnswering) {
    const bool stored = GetParam().stored;
    account.session_for("tok-ada", kAda);
    account.device_token(json_reply(200, R"({"access_token":"tok-ada"})"));
    std::filesystem::remove_all(dir());
    make_service(account.auth_url());
    {
        // The store holds the key; it only takes its time to say so.
        std::lock_guard lock(secrets->mutex);
        secrets->secret = hex_encode(testing::key_of(7));
    }
    if (stored) write_record("auth-session", kSessionText);
    // From here the store holds every read, so the spawned call stops inside it until the release.
    secrets->hold_gets(true);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto self = auth;
    auto handle = app();
    Runtime::instance().spawn(
        [self, handle, done, stored]() { return stored ? load_session(self, done) : sign_in(handle, self, done); });
    // Waits until the spawned call's read is held inside the store.
    ASSERT_TRUE(testing::spin_until([&] {
        std::lock_guard lock(secrets->mutex);
        return secrets->asking == 1;
    })) << stored;

    auto answered = std::make_shared<std::atomic<bool>>(false);
    // This task can run only if the runtime's thread is not blocked by the held read.
    post_to(Runtime::instance().context(), [answered] { *answered = true; });
    EXPECT_TRUE(testing::spin_until([&] { return answered->load(); }, 10s))
        << (stored ? "loading the stored session" : "saving a new session") << " holds up the runtime";
    // The spawned call is still waiting on the store, even though the runtime keeps answering.
    EXPECT_FALSE(done->load()) << stored;

    // After the release the call finishes: the token is set and the session record can be read.
    secrets->hold_gets(false);
    ASSERT_TRUE(testing::spin_until([&] { return done->load(); }, 10s)) << stored;
    EXPECT_EQ(auth->access_token(), std::optional<std::string>("tok-ada")) << stored;
    EXPECT_TRUE(read_record("auth-session")) << stored;
}

INSTANTIATE_TEST_SUITE_P(Rows, WhileTheCredentialStoreTakesItsTime,
                         ::testing::Values(SlowStoreRow{"LoadingTheStoredSession", true},
                                           SlowStoreRow{"SavingANewSession", false}),
                         testing::RowName{});

}  // namespace
}  // namespace tembra
