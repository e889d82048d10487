// Printer sync of a private CUPS scheduler's queues: the answers of the service, the body, the
// path of an organization whose id needs escaping.

#include <gtest/gtest.h>

#include <functional>

#include "jobs/cups_queues.h"
#include "jobs/pipeline_fixture.h"
#include "support/row_name.h"
#include "sync/printer_sync.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::LogCapture;
using testing::TestQueues;

const bool kCups = testing::register_shared_cups();

class PrinterSync : public testing::PipelineFixture {
protected:
    void SetUp() override {
        REQUIRE_CUPS();
        PipelineFixture::SetUp();
        sign_in();
        select("org-1");
    }
    void three_printers() {
        queues.add("Kitchen");
        queues.add("Bar", true);
        queues.add("Front");
    }
    TestQueues queues;
};

TEST_F(PrinterSync, NoPrintersSendsNothing) {
    LogCapture logs;
    auto answer = command("sync_printers");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, R"({"success":true,"synced":0,"failed":0})");
    EXPECT_EQ(logs.messages(std::nullopt, "::sync"), std::vector<std::string>{"[sync] No printers available to sync"});
    EXPECT_TRUE(service.requests().empty());
}

// The service's answer to a sync, with the rate-limit header as given (a second one in lower case).
FakeReply sync_reply(int status, std::optional<std::string> remaining, std::optional<std::string> again = {}) {
    FakeReply r = testing::json_reply(status, "{}");
    if (remaining) r.headers.emplace_back("X-RateLimit-Remaining", *remaining);
    if (again) r.headers.emplace_back("x-ratelimit-remaining", *again);
    return r;
}

struct ServiceAnswerRow {
    const char* name;
    FakeReply reply;
    std::string answer;
    std::string log;
};

class PrinterSyncAnswer : public PrinterSync, public ::testing::WithParamInterface<ServiceAnswerRow> {};

TEST_P(PrinterSyncAnswer, OfTheService) {
    const ServiceAnswerRow& c = GetParam();
    three_printers();
    printer_api.on_sync("org-1", c.reply);
    service.clear_requests();
    LogCapture logs;
    auto answer = command("sync_printers");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(logs.messages(std::nullopt, "::sync"), std::vector<std::string>{c.log});
    ASSERT_EQ(printer_api.sync_requests("org-1").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PrinterSyncAnswer,
    ::testing::Values(
        ServiceAnswerRow{"Created", sync_reply(201, std::nullopt), R"({"success":true,"synced":3,"failed":0})",
                         "[sync] Synced 3 printer(s) to organization org-1"},
        ServiceAnswerRow{"RateLimited42", sync_reply(429, "42"),
                         R"({"success":false,"synced":0,"failed":3,"rateLimited":true,"retryAfter":42})",
                         "[sync] Rate limited"},
        ServiceAnswerRow{"RateLimitedMinus1", sync_reply(429, "-1"),
                         R"({"success":false,"synced":0,"failed":3,"rateLimited":true})", "[sync] Rate limited"},
        ServiceAnswerRow{"RateLimitedPlus7", sync_reply(429, "+7"),
                         R"({"success":false,"synced":0,"failed":3,"rateLimited":true,"retryAfter":7})",
                         "[sync] Rate limited"},
        ServiceAnswerRow{"RateLimited42Then7", sync_reply(429, "42", "7"),
                         R"({"success":false,"synced":0,"failed":3,"rateLimited":true,"retryAfter":42})",
                         "[sync] Rate limited"},
        ServiceAnswerRow{"RateLimited1_5Then7", sync_reply(429, "1.5", "7"),
                         R"({"success":false,"synced":0,"failed":3,"rateLimited":true})", "[sync] Rate limited"},
        ServiceAnswerRow{"RateLimited1_5", sync_reply(429, "1.5"),
                         R"({"success":false,"synced":0,"failed":3,"rateLimited":true})", "[sync] Rate limited"},
        ServiceAnswerRow{"RateLimitedWithoutTheHeader", sync_reply(429, std::nullopt),
                         R"({"success":false,"synced":0,"failed":3,"rateLimited":true})", "[sync] Rate limited"},
        ServiceAnswerRow{"ServerError", sync_reply(500, std::nullopt), R"({"success":false,"synced":0,"failed":3})",
                         "[sync] Failed to sync printers: HTTP 500 Internal Server Error"},
        ServiceAnswerRow{"UnknownStatus799", sync_reply(799, std::nullopt),
                         R"({"success":false,"synced":0,"failed":3})",
                         "[sync] Failed to sync printers: HTTP 799 <unknown status code>"}),
    testing::RowName{});

TEST_F(PrinterSync, TheBody) {
    queues.add("Kitchen");
    printer_api.on_sync("org-1", testing::json_reply(200, "{}"));
    auto answer = command("sync_printers");
    ASSERT_TRUE(answer.ok()) << answer.error();
    auto sent = printer_api.sync_requests("org-1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-ada");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    const std::string& body = sent[0].body;
    const std::string head = R"({"deviceId":")" + device_id() +
                             R"(","printers":[{"dataType":"","description":"",)"
                             R"("driverName":"Local Raw Printer","isDefault":false,"isShared":)";
    EXPECT_EQ(body.rfind(head, 0), 0u) << body;
    auto parsed = json::parse(body);
    ASSERT_EQ(parsed.at("printers").size(), 1u);
    std::vector<std::string> keys;
    for (auto it = parsed["printers"][0].begin(); it != parsed["printers"][0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"dataType", "description", "driverName", "isDefault", "isShared",
                                              "location", "name", "portName", "processor", "state", "stateReasons",
                                              "systemName", "uri"}));
    EXPECT_EQ(parsed["printers"][0]["name"], "Kitchen");
    EXPECT_TRUE(parsed["printers"][0]["stateReasons"].is_array());
    EXPECT_EQ(body, parsed.dump());  // compact, keys sorted
}

TEST_F(PrinterSync, TheOrganizationIdIsEscapedInThePath) {
    queues.add("Kitchen");
    select("a/b?c#d");
    printer_api.on_sync("a/b?c#d", testing::json_reply(200, "{}"));
    auto answer = command("sync_printers");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, R"({"success":true,"synced":1,"failed":0})");
    auto sent = printer_api.sync_requests("a/b?c#d");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/printers/a%2Fb%3Fc%23d");
}

// An answer that never ends is a failed sync, not a wait: an endless body passes the size limit
// of the command's own client, and a body that trickles in runs out the client's time limit.
TEST_F(PrinterSync, AnswersThatNeverEndFail) {
    three_printers();
    FakeReply endless = testing::json_reply(200, "");
    endless.endless = true;
    endless.bytes_sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    printer_api.on_sync("org-1", endless);
    {
        LogCapture logs;
        auto answer = command("sync_printers");
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(*answer, R"({"success":false,"synced":0,"failed":3})");
        // Mostly the size limit ends it. On a loaded machine Qt at times hands none of a fast
        // POST answer to the reply before the exchange is dropped; the time limit then ends it.
        auto messages = logs.messages(std::nullopt, "::sync");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0] == "[sync] Failed to sync printers: response body exceeds the limit of 1048576 bytes" ||
                    messages[0] == "[sync] Failed to sync printers: operation timed out")
            << messages[0];
    }

    // One byte every 200 ms of a 100-byte body would take 20 s; the client allows 500 ms.
    FakeReply trickling = testing::json_reply(200, std::string(100, ' '));
    trickling.trickle = 200ms;
    printer_api.on_sync("org-1", trickling);
    auto client = HttpClientBuilder().total_timeout(500ms).build();
    ASSERT_TRUE(client.ok());
    LogCapture logs;
    const auto began = std::chrono::steady_clock::now();
    auto result = testing::run(run_printer_sync(auth, *client));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, (SyncResult{false, 0, 3, std::nullopt, std::nullopt}));
    EXPECT_EQ(logs.messages(std::nullopt, "::sync"),
              std::vector<std::string>{"[sync] Failed to sync printers: operation timed out"});
}

TEST_F(PrinterSync, AnUnreachableServiceStillAnswers) {
    three_printers();
    // A port nobody listens on: the fake service's port once it has gone.
    std::string dead;
    {
        testing::FakeTembraService gone;
        dead = gone.base_url();
    }
    make(dead);
    sign_in();
    select("org-1");
    LogCapture logs;
    auto answer = command("sync_printers");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, R"({"success":false,"synced":0,"failed":3})");
    auto lines = logs.messages(LogLevel::Error, "::sync");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[sync] Failed to sync printers: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find("HTTP"), std::string::npos) << lines[0];
}

// With the scheduler halted (it takes the connection and never answers) or gone, the sync fails
// with the reason within the limit it is given and sends nothing: an empty list would tell the
// service that the computer has no printers.
class ASchedulerThatDoesNotAnswer : public PrinterSync,
                                    public ::testing::WithParamInterface<testing::SchedulerOutage> {};

TEST_P(ASchedulerThatDoesNotAnswer, FailsTheSync) {
    const testing::SchedulerOutage& c = GetParam();
    three_printers();
    printer_api.on_sync("org-1", testing::json_reply(200, "{}"));
    auto client = HttpClientBuilder().build();
    ASSERT_TRUE(client.ok());
    auto& cups = TestQueues::cups();
    c.take_down(cups);
    LogCapture logs;
    auto result = testing::run(run_printer_sync(auth, *client, 300ms));
    auto back = c.bring_back(cups);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kCupsUnreachable);
    EXPECT_EQ(logs.messages(std::nullopt, "::sync"),
              std::vector<std::string>{"[sync] Failed to sync printers: The print system (CUPS) cannot be reached"});
    EXPECT_TRUE(printer_api.sync_requests("org-1").empty());

    // Once the scheduler answers again, so does the sync.
    auto synced = testing::run(run_printer_sync(auth, *client, kCupsAnswerLimit));
    ASSERT_TRUE(synced.ok()) << synced.error();
    EXPECT_EQ(*synced, (SyncResult{true, 3, 0, std::nullopt, std::nullopt}));
}

INSTANTIATE_TEST_SUITE_P(Outages, ASchedulerThatDoesNotAnswer, ::testing::ValuesIn(testing::scheduler_outages()),
                         testing::RowName{});

}  // namespace
}  // namespace tembra
