/*
 * Tests the start-up helpers: deriving the account URL from API_URL, reading that setting with a
 * fallback, deciding whether a deep-link payload shows the window, the fixed identity of the
 * program, the growth of pauses between keyring retries, and the start-up task against a
 * credential store that fails a set number of times before it answers. The last test wires a fake
 * service, account API and realtime stream to real auth and print services, runs run_startup to
 * its end, and then checks the log, the data files, the shell's events, how often the store was
 * read and the listener's first request.
 */
#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "fake_service/fake_realtime.h"
#include "lib/app_config.h"
#include "lib/setup.h"
#include "support/row_name.h"

namespace tembra {
namespace {

// auth_url is what derive_service_urls should give for api_url; api_url itself must come back
// unchanged.
struct ServiceUrlRow {
    const char* name;
    std::string api_url;
    std::optional<std::string> auth_url;
};

class AccountApiBase : public ::testing::TestWithParam<ServiceUrlRow> {};

TEST_P(AccountApiBase, ByTheFormOfApiUrl) {
    const ServiceUrlRow& c = GetParam();
    auto urls = derive_service_urls(c.api_url);
    ASSERT_TRUE(urls.ok()) << c.api_url << ": " << urls.error();
    EXPECT_EQ(urls->auth_url, c.auth_url) << c.api_url;
    EXPECT_EQ(urls->api_url, std::optional<std::string>(c.api_url)) << "kept as given";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AccountApiBase,
    ::testing::Values(
        ServiceUrlRow{"AHost", "https://pos.example.com", "https://pos.example.com/api/auth"},
        ServiceUrlRow{"AHostWithASlash", "https://pos.example.com/", "https://pos.example.com/api/auth"},
        ServiceUrlRow{"APath", "https://pos.example.com/tenant/v1/", "https://pos.example.com/tenant/v1"},
        ServiceUrlRow{"APathWithSlashes", "https://pos.example.com/tenant/v1///", "https://pos.example.com/tenant/v1"},
        ServiceUrlRow{"TheAccountPath", "https://pos.example.com/api/auth", "https://pos.example.com/api/auth"},
        ServiceUrlRow{"AQuery", "https://pos.example.com?region=eu", "https://pos.example.com/?region=eu/api/auth"},
        ServiceUrlRow{"UpperCaseAndTheDefaultPort", "HTTPS://POS.Example.COM:443/Tenant",
                      "https://pos.example.com/Tenant"},
        ServiceUrlRow{"PlainHttpWithAPort", "http://127.0.0.1:8080", "http://127.0.0.1:8080/api/auth"}),
    testing::RowName{});

// An empty API_URL is no error: both URLs come back absent, meaning no service.
TEST(ServiceUrls, EmptyMeansNoService) {
    auto empty = derive_service_urls("");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->api_url);
    EXPECT_FALSE(empty->auth_url);
}

// The reason is carried whole inside a fixed prefix, both in the derivation error and in the setup
// failure text.
TEST(ServiceUrls, AFailureSaysWhyAndEndsTheSetup) {
    EXPECT_EQ(derive_service_urls("not a url").error(), "Invalid API_URL: relative URL without a base");
    EXPECT_EQ(setup_failure_text("Invalid API_URL: x"),
              "Failed to setup app: error encountered during setup hook: Invalid API_URL: x");
}

struct BadApiUrlRow {
    const char* name;
    const char* api_url;
};

class ANonUrlApiUrl : public ::testing::TestWithParam<BadApiUrlRow> {};

// Only the prefix is pinned; the reason after it depends on the input, such as blank text or a
// scheme with no host.
TEST_P(ANonUrlApiUrl, Fails) {
    const char* bad = GetParam().api_url;
    auto urls = derive_service_urls(bad);
    ASSERT_FALSE(urls.ok()) << bad;
    EXPECT_EQ(urls.error().rfind("Invalid API_URL: ", 0), 0u) << urls.error();
}

INSTANTIATE_TEST_SUITE_P(Rows, ANonUrlApiUrl,
                         ::testing::Values(BadApiUrlRow{"NotAUrl", "not a url"}, BadApiUrlRow{"Blank", "   "},
                                           BadApiUrlRow{"NoHost", "https://"}),
                         testing::RowName{});

// Unset and non-UTF-8 values fall back to the default, while an empty value is returned unchanged;
// the default itself must derive cleanly, with "/api/auth" added.
TEST(ServiceUrls, UnsetOrNonUnicodeUsesTheDefault) {
    EXPECT_EQ(read_api_url_setting(nullptr, "https://d.example"), "https://d.example");
    EXPECT_EQ(read_api_url_setting("\xff\xfe", "https://d.example"), "https://d.example");
    EXPECT_EQ(read_api_url_setting("", "https://d.example"), "");
    EXPECT_EQ(read_api_url_setting("https://x.example/", "https://d.example"), "https://x.example/");
    auto def = derive_service_urls(default_api_url());
    ASSERT_TRUE(def.ok());
    EXPECT_EQ(*def->auth_url, std::string(default_api_url()) + "/api/auth");
}

// The scheme matches whatever its case, the host only as lowercase "auth"; any element of the list
// may carry it, but one element that is not a URL string rejects the whole payload, as do a bare
// string, text that is not JSON and an empty list.
TEST(DeepLink, OnlyTheAuthHostOfTheProgramSchemeShowsTheWindow) {
    struct Case {
        const char* payload;
        bool shows;
    };
    for (const Case& c : {
             Case{R"(["tembraptc://auth/callback"])", true},
             Case{R"(["TEMBRAPTC://auth/callback"])", true},
             Case{R"(["tembraptc://Auth/callback"])", false},
             Case{R"(["tembraptc://other/callback"])", false},
             Case{R"(["https://auth/callback"])", false},
             Case{R"(["https://x.example", "tembraptc://auth?x=1#y"])", true},
             Case{R"(["tembraptc://auth/callback", "not a url"])", false},
             Case{R"(["tembraptc://auth/callback", 5])", false},
             Case{R"("tembraptc://auth/callback")", false},
             Case{R"(not json)", false},
             Case{R"([])", false},
         }) {
        EXPECT_EQ(deep_link_shows_window(c.payload), c.shows) << c.payload;
    }
}

// Only the updater endpoint's scheme and ending are pinned; 26 is the length of
// "/stable/latest/latest.json".
TEST(AppContext, IdentityAndVersion) {
    AppContext ctx = build_app_context();
    EXPECT_EQ(ctx.title, "Tembra Printer Client");
    EXPECT_EQ(ctx.identifier, "biz.marlowix.tembra");
    EXPECT_EQ(ctx.version.major, 0u);
    EXPECT_EQ(ctx.version.minor, 2u);
    EXPECT_EQ(ctx.window_width, 800);
    EXPECT_EQ(ctx.window_height, 780);
    EXPECT_EQ(ctx.deep_link_schemes, std::vector<std::string>{"tembraptc"});
    ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
    const std::string& endpoint = ctx.updater.endpoints[0];
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
    EXPECT_EQ(endpoint.substr(endpoint.size() - 26), "/stable/latest/latest.json");
}

// A credential store that does not answer the first `failing` calls, as a keyring at login
// that is not up yet.
class LateSecretStore : public SecretStore {
public:
    // The counter is shared so the test can still read it after the store has been handed to the
    // auth service.
    LateSecretStore(std::string secret, int failing, std::shared_ptr<std::atomic<int>> gets)
        : secret_(std::move(secret)),
          failing_(failing),
          gets_(std::move(gets)) {}
    Result<std::optional<std::string>> get() override {
        // The count goes up before the check, so with failing = 2 calls 1 and 2 fail and call 3
        // returns the secret; every later call succeeds too and is counted.
        if (++*gets_ <= failing_) return make_error("Cannot autolaunch D-Bus without X11 $DISPLAY");
        return std::optional<std::string>(secret_);
    }
    // Every write is refused with an error.
    Result<void> set(const std::string&) override { return make_error("no writes expected"); }

private:
    std::string secret_;
    int failing_;
    std::shared_ptr<std::atomic<int>> gets_;
};

// The pauses between questions to a credential store that does not answer grow, and stop
// growing at about a minute: never a question every few seconds for the whole run.
TEST(StartUp, PausesBeforeAskingTheCredentialStoreAgainGrowToAMinute) {
    using std::chrono::milliseconds;
    // Each pause comes from the previous one: 5 s doubles to 10, 20 and 40 s, then the next
    // doubling, 80 s, is held at 60 s and stays there.
    std::vector<long long> pauses;
    for (milliseconds pause = kKeyringRetry.first_pause; pauses.size() < 7;
         pause = next_keyring_pause(pause, kKeyringRetry)) {
        pauses.push_back(pause.count());
    }
    EXPECT_EQ(pauses, (std::vector<long long>{5000, 10000, 20000, 40000, 60000, 60000, 60000}));
}

// The start-up task against a credential store that answers late, however late: signed out
// while it does not answer, with the reason in the log; once it answers, the stored session is
// validated, the page is told and the listener starts.
struct LateStoreRow {
    const char* name;
    int failing;  // calls the store does not answer
};

class WaitsForALateCredentialStore : public ::testing::TestWithParam<LateStoreRow> {};

TEST_P(WaitsForALateCredentialStore, ThenValidatesTellsThePageAndListens) {
    const LateStoreRow& c = GetParam();
    testing::FakeTembraService service;
    testing::FakeAccountApi account(service);
    testing::FakeRealtime realtime(service);
    account.session_for("tok-ada", testing::kAda);
    testing::TempDir tmp;
    const auto dir = tmp.path() / "data";
    const StorageKey key = testing::key_of(7);
    std::filesystem::create_directories(dir);
    // The session file is encrypted with key, and the store answers with the hex form of that same
    // key, so reading the session waits on the store.
    ASSERT_TRUE(write_private_file(dir / "auth-session", *encrypt_value(key, testing::kSessionText)).ok());

    auto gets = std::make_shared<std::atomic<int>>(0);
    auto client = build_account_client();
    ASSERT_TRUE(client.ok());
    auto auth = make_auth_service(dir, service.base_url(), account.auth_url(), *client,
                                  std::make_unique<LateSecretStore>(hex_encode(key), c.failing, gets));
    testing::RecordingShell shell;
    Services state;
    state.auth = auth;
    PrintServiceOptions options;
    options.listener_timing.backoff_unit = std::chrono::milliseconds(50);
    auto print = make_print_service(AppHandle{&shell, &state}, auth, options);
    state.print = print;
    connect_restart_hook(print);

    testing::LogCapture log;
    // Millisecond pauses in place of the production ones keep even the forty-failure row short.
    const KeyringRetry retry{std::chrono::milliseconds(5), std::chrono::milliseconds(20)};
    testing::run(run_startup(AppHandle{&shell, &state}, auth, print, retry));

    const auto warnings = log.messages(LogLevel::Warn, "auth");
    ASSERT_FALSE(warnings.empty()) << c.name;
    EXPECT_EQ(warnings[0].rfind("[auth] Signed out for now", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("Cannot autolaunch D-Bus"), std::string::npos) << warnings[0];
    // Waiting keeps the stored session and writes no key file beside it.
    EXPECT_TRUE(std::filesystem::exists(dir / "auth-session")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "auth-key")) << c.name;
    std::vector<std::string> session_events;
    for (const auto& e : shell.events()) {
        if (e.name == "sessionChanged") session_events.push_back(e.payload);
    }
    // With failing = 40 the store is read 41 times: once per failure and once for the answer.
    EXPECT_EQ(gets->load(), c.failing + 1) << c.name << ": asked until it answered, and no more";
    EXPECT_EQ(auth->current_user(), std::optional<UserInfo>(UserInfo{"u1", "Ada", "ada@example.test"}));
    EXPECT_EQ(account.requests("GET", "/get-session").size(), 1u) << "validated once";
    EXPECT_EQ(session_events,
              std::vector<std::string>{R"({"user":{"email":"ada@example.test","id":"u1","name":"Ada"}})"});
    // The listener's connection carries the validated session's token as a bearer header.
    auto stream = realtime.next_connection();
    ASSERT_TRUE(stream) << "the listener started";
    auto requests = realtime.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer tok-ada");

    // Stops the listener and lets its task end on the runtime thread.
    auth->set_signed_out();
    testing::run(print->restart_listener());
    std::atomic<bool> flushed = false;
    post_to(Runtime::instance().context(), [&flushed] { flushed = true; });
    testing::spin_until([&] { return flushed.load(); });
}

// Two failures stand for a store that comes up soon; forty keep it failing long after the pauses
// stop growing.
INSTANTIATE_TEST_SUITE_P(Rows, WaitsForALateCredentialStore,
                         ::testing::Values(LateStoreRow{"AnswersOnTheThirdCall", 2},
                                           LateStoreRow{"AnswersAfterManyPausesAtTheLongest", 40}),
                         testing::RowName{});

}  // namespace
}  // namespace tembra
