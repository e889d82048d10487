// Print jobs that arrive while the CUPS scheduler does not answer (halted with SIGSTOP, or
// gone): each target of this device is reported failed under the name it asked for, with the
// reason, instead of the job ending unreported. And the printer look-up over a staged list:
// one list for all targets, none at all for a job of other devices.

#include <gtest/gtest.h>

#include <functional>

#include "cups_queues.h"
#include "fake_destinations.h"
#include "jobs/print_jobs.h"
#include "jobs/targets.h"
#include "pipeline_fixture.h"
#include "printing/raster.h"
#include "support/row_name.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::report_body;
using testing::TestQueues;

const bool kCups = testing::register_shared_cups();

constexpr std::uint64_t kRows = 40;

class UnreachableCups : public testing::PipelineFixture {
protected:
    void SetUp() override {
        REQUIRE_CUPS();
        testing::PipelineFixture::SetUp();
        // A short look-up limit: the program's own is a few seconds.
        PrintServiceOptions options = testing::quick_options();
        options.cups_answer_limit = 300ms;
        make(service.base_url(), options);
        renderer.set_answer([](const json& request) {
            return testing::raster_answer(request, testing::raster_rows(kRows), 576, kRows);
        });
        printer_api.on_reports("org-1");
        sign_in();
        select("org-1");
    }

    json payload(const std::vector<std::pair<std::string, std::string>>& targets) {
        json list = json::array();
        for (const auto& [device, name] : targets) list.push_back({{"deviceId", device}, {"name", name}});
        return json{{"organizationId", "org-1"}, {"orderId", "o-1"}, {"targetPrinters", list}};
    }
    std::string report(const std::string& printer, const std::string& status,
                       const std::optional<std::string>& error = std::nullopt) {
        return report_body(device_id(), "o-1", printer, status, error);
    }

    TestQueues queues;
};

// With the scheduler halted or gone.
class UnreachableCupsOutage : public UnreachableCups, public ::testing::WithParamInterface<testing::SchedulerOutage> {};

TEST_P(UnreachableCupsOutage, EachTargetOfThisDeviceFailsWithTheReason) {
    const testing::SchedulerOutage& c = GetParam();
    auto& kitchen = queues.add("Kitchen", true);
    auto& cups = TestQueues::cups();
    const std::string dev = device_id();
    // A printer CUPS has, one it lacks (the default would stand in for it), one for another
    // device.
    const json job = payload({{dev, "Kitchen"}, {dev + "::tablet", "Gone"}, {"other", "Bar"}});
    service.clear_requests();
    const std::size_t renders = renderer.events("printRender").size();
    const std::size_t fallbacks = renderer.events("printerFallback").size();
    c.take_down(cups);
    LogCapture logs;
    testing::run(handle_print_event(print->pipeline(), "print.ticket", job));
    auto back = c.bring_back(cups);
    ASSERT_TRUE(back.ok()) << back.error();

    const std::string reason = kCupsUnreachable;
    EXPECT_EQ(printer_api.reports("org-1"),
              (std::vector<std::string>{report("", "received"), report("Kitchen", "failed", reason),
                                        report("Gone", "failed", reason)}));
    EXPECT_EQ(logs.messages(LogLevel::Error, "::jobs"),
              (std::vector<std::string>{"[print-jobs] Failed to print ticket on Kitchen: " + reason,
                                        "[print-jobs] Failed to print ticket on Gone: " + reason}));
    EXPECT_FALSE(logs.contains("[print-jobs] No matching printers for ticket"));
    EXPECT_EQ(renderer.events("printRender").size(), renders);
    EXPECT_EQ(renderer.events("printerFallback").size(), fallbacks);

    // With the scheduler back the same job prints: Kitchen, then the default for "Gone",
    // which starts as soon as the first ticket is with CUPS.
    service.clear_requests();
    testing::run(handle_print_event(print->pipeline(), "print.ticket", job));
    EXPECT_EQ(
        printer_api.reports("org-1"),
        (std::vector<std::string>{report("", "received"), report("Kitchen", "printing"), report("Kitchen", "printing"),
                                  report("Kitchen", "completed"), report("Kitchen", "completed")}));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(kitchen.next_job(60s)) << TestQueues::cups().error_log();
    EXPECT_EQ(kitchen.pending(), 0u);
}

// The scheduler stops answering after the printer was looked up and before the ticket is
// submitted, or before a test print looks up the default: the print system is said not to
// answer, never that the printer is missing. Nothing prints once it is back.
TEST_P(UnreachableCupsOutage, ASchedulerThatStopsAnsweringIsNotAMissingPrinter) {
    const testing::SchedulerOutage& c = GetParam();
    auto& kitchen = queues.add("Kitchen", true);
    auto& cups = TestQueues::cups();
    const std::string dev = device_id();
    service.clear_requests();
    // Taken down while the ticket is drawn: the target was found, the submission is next.
    renderer.set_answer([&](const json& request) {
        c.take_down(cups);
        return testing::raster_answer(request, testing::raster_rows(kRows), 576, kRows);
    });
    testing::run(handle_print_event(print->pipeline(), "print.ticket", payload({{dev, "Kitchen"}})));
    auto reports = printer_api.reports("org-1");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2], report("Kitchen", "failed", std::string(kCupsUnreachable)));

    json args = json::object();
    args["data"] = json{{"type", "receipt"}, {"payload", json::object()}};
    auto answer = command("print_test_page", args);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), kCupsUnreachable);

    auto back = c.bring_back(cups);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_FALSE(kitchen.next_job(2s)) << "nothing of the failed ticket prints";
}

INSTANTIATE_TEST_SUITE_P(Outages, UnreachableCupsOutage, ::testing::ValuesIn(testing::scheduler_outages()),
                         testing::RowName{});

TEST(TargetLookup, OneListForAllTargetsAndNoneForOtherDevices) {
    testing::FakeBackend backend;
    backend.destinations = {{"kitchen", 0, {{"printer-info", "Kitchen"}}}, {"bar", 1, {{"printer-info", "Bar"}}}};
    const std::vector<TargetPrinter> targets = {{"dev", "Kitchen"}, {"other", "Kitchen"}, {"dev::tablet", "Gone"}};

    auto resolved = resolve_target_printers(targets, "dev", 250ms, backend);
    ASSERT_TRUE(resolved.ok()) << resolved.error();
    EXPECT_EQ(*resolved, (std::vector<ResolvedTarget>{{"Kitchen", std::nullopt, "kitchen"}, {"Bar", "Gone", "bar"}}));
    EXPECT_EQ(backend.destination_fetches, 1);
    EXPECT_EQ(backend.last_limit, 250ms);
    EXPECT_EQ(device_target_names(targets, "dev"), (std::vector<std::string>{"Kitchen", "Gone"}));

    // CUPS not answering fails the look-up; it is not a list without the printer.
    backend.fetch_error = kCupsUnreachable;
    auto failed = resolve_target_printers(targets, "dev", 250ms, backend);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), kCupsUnreachable);

    // A job for other devices only never waits on CUPS.
    backend.destination_fetches = 0;
    auto others = resolve_target_printers({{"other", "Kitchen"}}, "dev", 250ms, backend);
    ASSERT_TRUE(others.ok()) << others.error();
    EXPECT_TRUE(others->empty());
    EXPECT_EQ(backend.destination_fetches, 0);
}

}  // namespace
}  // namespace tembra
