// Printer sync before any printer is listed: its refusals, and reading the rate-limit header.

#include <gtest/gtest.h>

#include "jobs/pipeline_fixture.h"
#include "support/row_name.h"
#include "sync/printer_sync.h"

namespace tembra {
namespace {

using testing::LogCapture;

TEST(RateLimitHeader, NonNegativeDecimalFillingTheValue) {
    struct Case {
        std::string value;
        std::optional<std::int64_t> read;
    } cases[] = {
        {"42", 42},
        {"-1", std::nullopt},
        {"-0", 0},
        {"+7", 7},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"42 ", std::nullopt},
        {" 42", std::nullopt},
        {"\t42", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"4\x80"
         "2",
         std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.value + "\"");
        EXPECT_EQ(parse_rate_limit_remaining(c.value), c.read);
    }
}

struct RefusalRow {
    const char* name;
    bool signed_in;
    const char* organization;  // nullptr: none selected
    bool api_url;
    std::string error;
};

class SyncRefusal : public testing::PipelineFixture, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(SyncRefusal, NothingIsSentWithoutSessionSelectionOrAddress) {
    const RefusalRow& c = GetParam();
    make(c.api_url ? std::optional<std::string>(service.base_url()) : std::nullopt);
    std::filesystem::remove(auth->app_data_dir() / "selected-organization");
    if (c.signed_in) sign_in();
    if (c.organization) select(c.organization);
    LogCapture logs;
    auto answer = command("sync_printers");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_TRUE(logs.messages(std::nullopt, "::sync").empty());
    EXPECT_TRUE(service.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SyncRefusal,
    ::testing::Values(RefusalRow{"SignedOut", false, "org-1", true, "Not authenticated"},
                      RefusalRow{"NoSelection", true, nullptr, true, "No organization selected"},
                      RefusalRow{"ApiUrlEmpty", true, "org-1", false, "API_URL is not configured"},
                      // Stored by an earlier version: "/api/printers/.." would reach "/api/" with the token.
                      RefusalRow{"IdDotDot", true, "..", true, "Invalid organization id"},
                      RefusalRow{"IdDot", true, ".", true, "Invalid organization id"},
                      RefusalRow{"EmptyId", true, "", true, "Invalid organization id"}),
    testing::RowName{});

}  // namespace
}  // namespace tembra
