// The real program against a service that misbehaves and a CUPS with look-alike destinations:
// paper keeps coming out, on the queue each job was resolved to.

#include <gtest/gtest.h>

#include <algorithm>

#include "program/print_program.h"
#include "program/printed_raster.h"

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;

// A sync whose answer is too long fails instead of growing the program; a report endpoint that
// stalls holds back no paper, and the reports follow in their order once it answers.
TEST(ProgramPrintFaults, AStallingServiceHoldsBackNoPaper) {
    SignedInProgram shop;
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    const std::string org = SignedInProgram::kOrganization;

    // Four times the longest answer the program reads.
    shop.printers.on_sync(org, json_reply(200, std::string(4 << 20, ' ')));
    auto synced = shop.program.invoke("sync_printers");
    ASSERT_TRUE(synced.ok()) << synced.error() << shop.program.output();
    EXPECT_EQ((*synced)["ok"], true);
    EXPECT_EQ((*synced)["value"].dump(), R"({"failed":1,"success":false,"synced":0})");
    EXPECT_NE(
        shop.program.output().find("[sync] Failed to sync printers: response body exceeds the limit of 1048576 bytes"),
        std::string::npos);

    auto gate = std::make_shared<FakeGate>();
    FakeReply stalled = json_reply(200, "{}");
    stalled.hold = gate;
    shop.printers.on_reports(org, stalled);
    shop.publish("e-1", "print.ticket", SignedInProgram::ticket_for("o-1", shop.kitchen_targets()));

    auto bytes = shop.kitchen.next_job(60s);
    ASSERT_TRUE(bytes) << shop.cups->error_log() << shop.program.output();
    ASSERT_TRUE(decode_printed_raster(*bytes));
    EXPECT_EQ(shop.printers.reports(org), std::vector<std::string>{report_body(shop.device_id, "o-1", "", "received")})
        << "the later reports wait behind the stalled one";

    gate->open();
    ASSERT_TRUE(shop.printers.wait_reports(org, 3, 30s)) << shop.program.output();
    EXPECT_EQ(shop.printers.reports(org),
              (std::vector<std::string>{report_body(shop.device_id, "o-1", "", "received"),
                                        report_body(shop.device_id, "o-1", "Kitchen", "printing"),
                                        report_body(shop.device_id, "o-1", "Kitchen", "completed")}));
}

// A CUPS that keeps no job history forgets each ticket the moment it completes: the program still
// reports every ticket completed, once each came out.
TEST(ProgramPrintFaults, ACupsWithoutJobHistoryReportsEveryTicketCompleted) {
    SignedInProgram shop;
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    auto forgetful = shop.cups->restart_with({"PreserveJobHistory No"});
    ASSERT_TRUE(forgetful.ok()) << forgetful.error();
    const std::string org = SignedInProgram::kOrganization;
    constexpr int kTickets = 3;
    for (int i = 0; i < kTickets; ++i) {
        shop.publish("e-" + std::to_string(i), "print.ticket",
                     SignedInProgram::ticket_for("o-" + std::to_string(i), shop.kitchen_targets()));
    }
    for (int i = 0; i < kTickets; ++i)
        ASSERT_TRUE(shop.kitchen.next_job(60s)) << shop.cups->error_log() << shop.program.output();
    ASSERT_TRUE(shop.printers.wait_reports(org, 3 * kTickets, 30s)) << shop.program.output();
    for (int i = 0; i < kTickets; ++i) {
        const std::string order = "o-" + std::to_string(i);
        const auto reports = shop.printers.reports(org);
        EXPECT_NE(std::find(reports.begin(), reports.end(), report_body(shop.device_id, order, "Kitchen", "completed")),
                  reports.end())
            << order << "\n"
            << shop.program.output();
    }
    EXPECT_FALSE(shop.kitchen.next_job(1s)) << "each ticket came out once";
}

// Two queues described "Kitchen": a job for the second queue and a test print on it (as the
// default) print there, and the reports name the printer by its description.
TEST(ProgramPrintFaults, AJobPrintsOnTheQueueItNamed) {
    SignedInProgram shop;
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    CaptureListener second;
    ASSERT_TRUE(shop.cups->add_raw_queue("kitchen2", second.device_uri(), {"-D", "Kitchen"}).ok());
    ASSERT_TRUE(shop.cups->set_default("kitchen2").ok());

    const json targets = json::array({{{"deviceId", shop.device_id}, {"name", "kitchen2"}}});
    shop.publish("e-1", "print.ticket", SignedInProgram::ticket_for("o-2", targets));
    auto bytes = second.next_job(60s);
    ASSERT_TRUE(bytes) << shop.cups->error_log() << shop.program.output();
    ASSERT_TRUE(decode_printed_raster(*bytes));
    ASSERT_TRUE(shop.printers.wait_reports(SignedInProgram::kOrganization, 3, 30s)) << shop.program.output();
    EXPECT_EQ(shop.printers.reports(SignedInProgram::kOrganization),
              (std::vector<std::string>{report_body(shop.device_id, "o-2", "", "received"),
                                        report_body(shop.device_id, "o-2", "Kitchen", "printing"),
                                        report_body(shop.device_id, "o-2", "Kitchen", "completed")}));

    auto printed =
        shop.program.invoke("print_test_page", {{"data", {{"type", "ticket"}, {"payload", ticket_test_payload()}}}});
    ASSERT_TRUE(printed.ok()) << printed.error();
    EXPECT_EQ((*printed)["ok"], true) << printed->dump();
    ASSERT_TRUE(second.next_job(60s)) << shop.cups->error_log() << shop.program.output();
    EXPECT_EQ(shop.kitchen.pending(), 0u) << "nothing went to the other Kitchen";
}

}  // namespace
}  // namespace tembra::testing
