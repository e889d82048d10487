/*
 * Drives a signed-in program with one print event of each type and checks what reaches the kitchen
 * queue and what is reported to the service. Each event carries the shared organization, the
 * kitchen targets and its own order id, so every report can be tied to its event. The captured
 * jobs are decoded from ESC/POS back into rasters, and both their heights and the reports are
 * compared after sorting, because events are handled in no fixed order.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "program/print_program.h"
#include "program/printed_raster.h"

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;

// A print event of each type on the organization's stream, rendered by the page's own
// rasteriser: receipts and tickets are printed and reported completed, the three types without
// a layout fail with the renderer's text.
TEST(ProgramPrintEvents, EachTypeEndsAsItsRendererDecides) {
    SignedInProgram shop;
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();

    // Takes the payload by value and adds the organization, the given order id and the kitchen
    // targets, so all five events aim at the same queue.
    auto event_data = [&](json data, const std::string& order) {
        data["organizationId"] = SignedInProgram::kOrganization;
        data["orderId"] = order;
        data["targetPrinters"] = shop.kitchen_targets();
        return data;
    };
    const json order_info = {{"orderNumber", "42"}, {"orderType", "takeaway"}, {"createdAt", "2026-12-16T09:30:00Z"}};
    shop.publish("e-1", "print.receipt", event_data(receipt_test_payload(), "o-receipt"));
    shop.publish("e-2", "print.ticket", event_data(ticket_test_payload(), "o-ticket"));
    shop.publish(
        "e-3", "print.bill",
        event_data({{"orderInfo", order_info},
                    {"items", json::array({{{"name", "Tea"}, {"quantity", 1}, {"unitPrice", 2}, {"totalPrice", 2}}})},
                    {"subtotal", 2},
                    {"total", 2}},
                   "o-bill"));
    shop.publish(
        "e-4", "print.label",
        event_data({{"labelType", "item"}, {"itemName", "Tea"}, {"quantity", 1}, {"date", "2026-12-16"}}, "o-label"));
    shop.publish("e-5", "print.reprint",
                 event_data({{"documentType", "receipt"}, {"reason", "paper jam"}}, "o-reprint"));

    // Two jobs reach the queue, in either order: the receipt (932 dots) and the ticket.
    std::vector<std::uint64_t> heights;
    for (const char* name : {"event-first-job", "event-second-job"}) {
        auto bytes = shop.kitchen.next_job(60s);
        ASSERT_TRUE(bytes) << shop.cups->error_log() << shop.program.output();
        auto printed = decode_printed_raster(*bytes);
        ASSERT_TRUE(printed);
        EXPECT_EQ(printed->raster.width, 576u);
        write_raster_png(printed->raster, name);
        heights.push_back(printed->raster.height);
    }
    // Sorting makes the check independent of which job reached the queue first.
    std::sort(heights.begin(), heights.end());
    EXPECT_EQ(heights, (std::vector<std::uint64_t>{540, 932}));

    // Fifteen reports: received and printing for each of the five orders, then completed for two
    // and failed for three.
    ASSERT_TRUE(shop.printers.wait_reports(SignedInProgram::kOrganization, 15, 60s)) << shop.program.output();
    auto reports = shop.printers.reports(SignedInProgram::kOrganization);
    std::vector<std::string> expected;
    const std::string& device = shop.device_id;
    for (const char* order : {"o-receipt", "o-ticket", "o-bill", "o-label", "o-reprint"}) {
        expected.push_back(report_body(device, order, "", "received"));
        expected.push_back(report_body(device, order, "Kitchen", "printing"));
    }
    for (const char* order : {"o-receipt", "o-ticket"})
        expected.push_back(report_body(device, order, "Kitchen", "completed"));
    for (const char* order : {"o-bill", "o-label", "o-reprint"}) {
        expected.push_back(report_body(device, order, "Kitchen", "failed", "Render returned no data"));
    }
    // Reports from different events interleave, so both lists are sorted; this checks the whole
    // set with its duplicates, not the order.
    std::sort(reports.begin(), reports.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(shop.kitchen.pending(), 0u) << "nothing else was printed";
}

}  // namespace
}  // namespace tembra::testing
