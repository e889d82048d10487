/*
 * Tests the organization commands against the fake account service that AccountFixture provides:
 * listing organizations, selecting one, reading the selection back and clearing it, and how the
 * encrypted "selected-organization" record is written, kept or removed. The helper methods run
 * each command through testing::run and turn a rejection into "rejected: " plus its error, so
 * every case compares a single string. Selecting needs sign_in first, which writes an encrypted
 * session record and gives the fake service that session's token. Several tests also count the
 * restarts the fixture records. The last test runs commands on the runtime's thread while the
 * fixture's staged secret store holds back its answer.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "auth/device_auth.h"
#include "auth/organizations.h"
#include "auth_fixture.h"
#include "support/row_name.h"
#include "runtime/runtime.h"
#include "commands/auth_commands.h"
#include "common/files.h"

namespace tembra {
namespace {

using testing::json_reply;
using testing::kAda;
using testing::kSessionText;

// The exact text the commands answer for organization "a". Cases compare whole strings, so the key
// order id, name, slug is part of what is checked.
const std::string kOrgA = R"({"id":"a","name":"A","slug":"s"})";

class OrganizationsTest : public testing::AccountFixture {
public:
    // Answers the command's text, or "rejected: " followed by its error, so an expected failure
    // compares like any other answer.
    std::string list() {
        auto answer = testing::run(get_organizations_command(Call("get_organizations", json::object(), app())));
        return answer.ok() ? *answer : "rejected: " + answer.error();
    }
    std::string select(const std::string& id) {
        auto answer = testing::run(
            set_selected_organization_command(Call("set_selected_organization", json{{"organizationId", id}}, app())));
        return answer.ok() ? *answer : "rejected: " + answer.error();
    }
    std::string selected() {
        auto answer =
            testing::run(get_selected_organization_command(Call("get_selected_organization", json::object(), app())));
        return answer.ok() ? *answer : "rejected: " + answer.error();
    }
    // Selecting needs a session: the record supplies the token, and the fake service must know it,
    // because the set-active request carries it as a Bearer header.
    void sign_in() {
        write_record("auth-session", kSessionText);
        account.session_for("tok-ada", kAda);
    }
};

// Extra keys are dropped, and the array form ["a","A","s"] is read like an object. One bad entry
// (no slug, or a numeric id) empties the whole list, as do a wrapped object and unreadable text.
// Error statuses answer "message" or "error_description" when the body has one, and fixed text
// otherwise.
TEST_F(OrganizationsTest, ListReplies) {
    struct Case {
        int status;
        std::string body;
        std::string answer;
    } cases[] = {
        {200, R"([{"id":"a","name":"A","slug":"s","extra":1}])", "[" + kOrgA + "]"},
        {200, R"([["a","A","s"],{"slug":"t","name":"B","id":"b"}])",
         "[" + kOrgA + R"(,{"id":"b","name":"B","slug":"t"}])"},
        {200, R"([{"id":"a","name":"A","slug":"s"},{"id":"b","name":"B"}])", "[]"},
        {200, R"([{"id":1,"name":"A","slug":"s"}])", "[]"},
        {200, R"({"organizations":[{"id":"a","name":"A","slug":"s"}]})", "[]"},
        {200, "not json", "[]"},
        // Nested far deeper than any answer: refused by the reader like text that is not JSON.
        {200, "[" + std::string(200'000, '[') + std::string(200'000, ']') + "]", "[]"},
        {200, "[]", "[]"},
        {403, R"({"message":"Forbidden"})", "rejected: Forbidden"},
        {401, R"({"error_description":"Login required"})", "rejected: Login required"},
        {500, "down", "rejected: Failed to fetch organizations"},
    };
    // Each case replaces the fake's reply before asking, so all cases run in turn on one fixture.
    for (const auto& c : cases) {
        account.organization_list(json_reply(c.status, c.body));
        EXPECT_EQ(list(), c.answer) << c.body;
    }
    auto seen = account.requests("GET", "/organization/list");
    ASSERT_FALSE(seen.empty());
    // Nobody is signed in during these cases, so the list request goes out without a token.
    EXPECT_FALSE(seen[0].has_header("Authorization"));  // nobody signed in: the service decides
    // Rebuilt without an account URL, listing fails with the configuration message.
    make_service(std::nullopt);
    EXPECT_EQ(list(), "rejected: API_URL environment variable is required. Set it in .env file.");
}

// The stored selection is the service's reply (organization "b"), not the id that was asked for
// ("a"), and the reply's "active" field is not kept.
TEST_F(OrganizationsTest, SelectingStoresTheServicesAnswer) {
    sign_in();
    account.set_active(json_reply(200, R"({"id":"b","name":"B","slug":"b-slug","active":true})"));
    EXPECT_EQ(select("a"), R"({"id":"b","name":"B","slug":"b-slug"})");
    auto seen = account.requests("POST", "/organization/set-active");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"organizationId":"a"})");
    EXPECT_EQ(seen[0].header("Authorization"), std::optional<std::string>("Bearer tok-ada"));
    EXPECT_EQ(read_record("selected-organization"),
              std::optional<std::string>(R"({"id":"b","name":"B","slug":"b-slug"})"));
    // Masking with 0777 keeps only the permission bits; 0600 means read and write for the owner
    // alone.
    struct stat st {};
    ASSERT_EQ(::stat(file("selected-organization").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*restarts, 1);
    EXPECT_EQ(selected(), R"({"id":"b","name":"B","slug":"b-slug"})");
    EXPECT_EQ(load_selected_organization(*auth), std::optional<OrganizationInfo>(OrganizationInfo{"b", "B", "b-slug"}));
}

// A successful selection of "a" comes first, so each failing reply can be checked against a record
// that already exists.
TEST_F(OrganizationsTest, FailedSelectionKeepsTheEarlierOne) {
    sign_in();
    account.set_active(json_reply(200, kOrgA));
    ASSERT_EQ(select("a"), kOrgA);
    const auto before = read_file(file("selected-organization"))->value();
    *restarts = 0;
    struct Case {
        int status;
        const char* body;
        const char* error;
    } cases[] = {
        {200, "{}", "Failed to select organization"},
        {200, R"({"organization":{"id":"b","name":"B","slug":"b"}})", "Failed to select organization"},
        {200, R"({"id":7,"name":"B","slug":"b"})", "Failed to select organization"},
        {200, "not json", "Failed to select organization"},
        {403, R"({"message":"Forbidden"})", "Forbidden"},
        {500, "", "Failed to select organization"},
        // The id becomes a segment of the printer paths: "/api/printers/.." would be "/api/".
        {200, R"({"id":"..","name":"B","slug":"b"})", "Invalid organization id"},
        {200, R"({"id":".","name":"B","slug":"b"})", "Invalid organization id"},
        {200, R"({"id":"","name":"B","slug":"b"})", "Invalid organization id"},
    };
    for (const auto& c : cases) {
        account.set_active(json_reply(c.status, c.body));
        EXPECT_EQ(select("b"), std::string("rejected: ") + c.error) << c.body;
    }
    // Compares the raw file text, so even re-encrypting the same selection would count as a
    // change.
    EXPECT_EQ(read_file(file("selected-organization"))->value(), before);
    EXPECT_EQ(*restarts, 0);
}

TEST_F(OrganizationsTest, SelectionIsReadOnlyWhileSignedIn) {
    write_record("selected-organization", kOrgA);
    // The record is written while signed out, and the command still answers null.
    EXPECT_EQ(selected(), "null");  // signed out: the file is not read
    EXPECT_TRUE(exists("selected-organization"));

    make_service(account.auth_url());
    sign_in();
    write_record("selected-organization", kOrgA);
    EXPECT_EQ(selected(), kOrgA);
}

// One row per raw file content: what get_selected_organization answers and whether the file still
// exists afterwards.
struct SelectionFileRow {
    const char* name;
    std::string content;  // raw file text
    std::string answer;
    bool kept;
};

class UnreadableSelectionFile : public OrganizationsTest, public ::testing::WithParamInterface<SelectionFileRow> {};

// The content goes through write_private_file unencrypted, so rows that need a readable record
// call encrypt_value themselves.
TEST_P(UnreadableSelectionFile, AnswersAndIsKeptOrRemoved) {
    const SelectionFileRow& c = GetParam();
    sign_in();
    std::filesystem::create_directories(dir());
    ASSERT_TRUE(write_private_file(file("selected-organization"), c.content).ok());
    EXPECT_EQ(selected(), c.answer) << c.name;
    EXPECT_EQ(exists("selected-organization"), c.kept) << c.name;
}

// A blank file answers null but is kept. Text that is not base64, a record under key_of(9), and a
// record that decrypts to an incomplete object are all deleted. The array form decrypts to kOrgA
// and is kept.
INSTANTIATE_TEST_SUITE_P(
    Rows, UnreadableSelectionFile,
    ::testing::Values(
        SelectionFileRow{"Blank", " \n \n", "null", true}, SelectionFileRow{"NotBase64", "garbage", "null", false},
        SelectionFileRow{"OtherKey", *encrypt_value(testing::key_of(9), kOrgA), "null", false},
        SelectionFileRow{"NotAnOrganization", *encrypt_value(testing::key_of(7), R"({"id":"a"})"), "null", false},
        SelectionFileRow{"ArrayForm", *encrypt_value(testing::key_of(7), R"(["a","A","s"])"), kOrgA, true}),
    testing::RowName{});

// Clearing sends nothing to the service. It answers null and asks for a restart even when no
// record exists; a second clear removes the record and restarts again.
TEST_F(OrganizationsTest, ClearingRestartsEvenWithoutAFile) {
    auto answer =
        testing::run(clear_selected_organization_command(Call("clear_selected_organization", json::object(), app())));
    EXPECT_EQ(answer.value(), "null");
    EXPECT_EQ(*restarts, 1);
    write_record("selected-organization", kOrgA);
    (void)testing::run(clear_selected_organization_command(Call("clear_selected_organization", json::object(), app())));
    EXPECT_FALSE(exists("selected-organization"));
    EXPECT_EQ(*restarts, 2);
    EXPECT_TRUE(service.requests().empty());
}

// The data folder lies under a regular file named "blocker", so creating it fails. The staged
// store holds key_of(7), so a key is available, and the error text carries "os error".
TEST_F(OrganizationsTest, PersistingFailsWithTheStepsText) {
    std::filesystem::create_directories(tmp.path());
    ASSERT_TRUE(write_private_file(tmp.path() / "blocker", "x").ok());
    secrets->secret = hex_encode(testing::key_of(7));
    auto client = build_account_client();
    auto blocked = make_auth_service(tmp.path() / "blocker" / "data", std::nullopt, account.auth_url(), *client,
                                     std::make_unique<testing::StagedSecretStore>(secrets));
    auto stored = persist_selected_organization(*blocked, OrganizationInfo{"a", "A", "s"});
    ASSERT_FALSE(stored.ok());
    EXPECT_NE(stored.error().find("os error"), std::string::npos) << stored.error();
}

// Written on the runtime's thread and polled from the test thread, so both sides take the mutex.
// get answers "(no answer)" while empty, so a failed expectation prints readable text.
struct CommandAnswerSlot {
    std::mutex mutex;
    std::optional<std::string> text;
    bool done() {
        std::lock_guard lock(mutex);
        return text.has_value();
    }
    std::string get() {
        std::lock_guard lock(mutex);
        return text.value_or("(no answer)");
    }
};

// Awaits the command and stores its answer in the same "rejected: " form the fixture helpers use.
QCoro::Task<> keep_answer(QCoro::Task<CommandAnswer> command, std::shared_ptr<CommandAnswerSlot> slot) {
    auto answer = co_await std::move(command);
    std::lock_guard lock(slot->mutex);
    slot->text = answer.ok() ? *answer : "rejected: " + answer.error();
}

// Runs a command on the runtime's thread, as the bridge does; the slot receives its answer.
std::shared_ptr<CommandAnswerSlot> run_on_runtime(std::function<QCoro::Task<CommandAnswer>(Call)> command, Call call) {
    // Shared between the spawned task and the caller, so the slot lives as long as whichever of
    // them finishes last.
    auto slot = std::make_shared<CommandAnswerSlot>();
    // The command's task is created when the runtime runs the lambda, not on the test thread.
    Runtime::instance().spawn([command, call, slot]() { return keep_answer(command(call), slot); });
    return slot;
}

// A shop signed in while the credential store did not answer, so its key is not known yet; then
// the store is asked again and takes its time (an unlock prompt left open). Nothing on the
// runtime's thread waits for it: one question goes to the store, a second reader, the print
// pipeline's reader and a pick answer at once without the key, the runtime stays live, and the
// first reader gets the selection once the store answers. Nothing is deleted meanwhile.
TEST_F(OrganizationsTest, NothingOnTheRuntimeWaitsWhileTheStoreIsAsked) {
    // The raw encrypted text is kept so the end of the test can show the record was neither
    // rewritten nor deleted.
    write_record("selected-organization", kOrgA);
    const std::string selection = read_file(file("selected-organization"))->value_or("");
    account.device_token(json_reply(200, R"({"access_token":"tok-ada"})"));
    account.session_for("tok-ada", kAda);
    account.set_active(json_reply(200, kOrgA));
    // The key request during sign-in fails, so device authorization completes while no key is
    // cached.
    secrets->get_fails = true;
    auto signed_in = testing::run(poll_device_auth_status(app(), *auth, "dc-1"));
    ASSERT_EQ(signed_in.kind, DeviceAuthStatus::Kind::Authorized);
    ASSERT_FALSE(auth->cached_storage_keys()) << "the key is not known yet";
    secrets->get_fails = false;
    // From now on, get calls wait until released. The Release guard releases them on every way out
    // of the test, including a failed ASSERT, so no held thread is left waiting.
    secrets->hold_gets(true);
    struct Release {
        std::shared_ptr<testing::StagedSecrets> secrets;
        ~Release() { secrets->hold_gets(false); }
    } release{secrets};
    // Counts store reads so far, so later checks can show that only one more question is asked.
    const int gets_before = secrets->gets;

    auto first =
        run_on_runtime(get_selected_organization_command, Call("get_selected_organization", json::object(), app()));
    // Waits until the first reader's question is held inside the store; asking counts the reads
    // currently held.
    ASSERT_TRUE(testing::spin_until([&] {
        std::lock_guard lock(secrets->mutex);
        return secrets->asking == 1;
    }));
    auto live = std::make_shared<std::atomic<bool>>(false);
    auto pipeline_found = std::make_shared<std::atomic<int>>(-1);
    auto self = auth;
    // This posted task runs only if the runtime's thread is free. It records whether the print
    // pipeline's reader finds a selection while the key is still unknown.
    post_to(Runtime::instance().context(), [live, pipeline_found, self] {
        *pipeline_found = load_selected_organization(*self).has_value() ? 1 : 0;
        *live = true;
    });
    ASSERT_TRUE(testing::spin_until([&] { return live->load(); })) << "the runtime waits for the store";
    EXPECT_EQ(*pipeline_found, 0) << "no key yet";

    auto second =
        run_on_runtime(get_selected_organization_command, Call("get_selected_organization", json::object(), app()));
    auto pick = run_on_runtime(set_selected_organization_command,
                               Call("set_selected_organization", json{{"organizationId", "a"}}, app()));
    // Both of these finish while the first reader is still waiting: the second reader answers null
    // and the pick is refused with kKeyNotAvailableYet.
    ASSERT_TRUE(testing::spin_until([&] { return second->done() && pick->done(); }));
    EXPECT_EQ(second->get(), "null");
    EXPECT_EQ(pick->get(), std::string("rejected: ") + kKeyNotAvailableYet);
    EXPECT_FALSE(first->done());
    EXPECT_EQ(secrets->gets, gets_before + 1) << "one question at a time";
    EXPECT_EQ(read_file(file("selected-organization"))->value_or(""), selection);

    // Releasing the one held read lets the first reader finish with kOrgA; the later selected()
    // call uses the key kept from that read and asks the store nothing.
    secrets->hold_gets(false);
    ASSERT_TRUE(testing::spin_until([&] { return first->done(); }));
    EXPECT_EQ(first->get(), kOrgA);
    EXPECT_EQ(selected(), kOrgA);
    EXPECT_EQ(secrets->gets, gets_before + 1) << "the key is kept for the run";
}

}  // namespace
}  // namespace tembra
