// How every job ended reaches the service through the real program: reports through outages of
// the report endpoint, and tickets in flight across a crash or a quit and the next start.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <map>
#include <set>

#include "program/print_program.h"
#include "program/printed_raster.h"

namespace tembra::testing {
namespace {

using namespace std::chrono_literals;

// Each order's reports as the service got them, one entry per distinct report in a row (a
// report sent again is one report).
std::map<std::string, std::vector<std::string>> reports_by_order(const FakePrinterApi& printers) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& body : printers.reports(SignedInProgram::kOrganization)) {
        auto value = parse_json(body);
        if (!value) continue;
        const json& data = (*value)["data"];
        std::string entry = data.value("printerName", "") + ":" + data.value("status", "");
        if (data.contains("error")) entry += ":" + data["error"].get<std::string>();
        auto& list = out[data.value("orderId", "")];
        if (list.empty() || list.back() != entry) list.push_back(entry);
    }
    return out;
}

// Waits until `done` holds of the reports, or `timeout` passed.
bool wait_for_reports(const FakePrinterApi& printers,
                      const std::function<bool(const std::map<std::string, std::vector<std::string>>&)>& done,
                      std::chrono::milliseconds timeout) {
    return spin_until([&] { return done(reports_by_order(printers)); }, timeout);
}

struct Outage {
    std::string name;
    std::function<FakeReply()> reply;  // what the report endpoint answers during the outage
    bool sent_again = true;            // whether the program has to send reports again
};

class ReportOutages : public ::testing::TestWithParam<Outage> {};

// Five jobs print while the report endpoint is out for a few seconds: once it is back, each job
// has its reports in order, its final one included.
TEST_P(ReportOutages, LoseNoReport) {
    SignedInProgram shop;
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    const std::string org = SignedInProgram::kOrganization;
    auto outage_ends = std::make_shared<std::atomic<std::int64_t>>(0);
    auto faulty = GetParam().reply;
    shop.service.on("POST", FakePrinterApi::events_path(org), [outage_ends, faulty](const FakeRequest&) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        return now < outage_ends->load() ? faulty() : json_reply(200, "{}");
    });
    outage_ends->store((std::chrono::steady_clock::now() + 4s).time_since_epoch().count());
    for (int i = 0; i < 5; ++i) {
        shop.publish("e-" + std::to_string(i), "print.ticket",
                     SignedInProgram::ticket_for("o-" + std::to_string(i), shop.kitchen_targets()));
    }
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(shop.kitchen.next_job(60s)) << shop.program.output();
    const std::vector<std::string> expected{":received", "Kitchen:printing", "Kitchen:completed"};
    const bool all = wait_for_reports(
        shop.printers,
        [&](const auto& by_order) {
            for (int i = 0; i < 5; ++i) {
                auto it = by_order.find("o-" + std::to_string(i));
                if (it == by_order.end() || it->second.size() < 3) return false;
            }
            return true;
        },
        90s);
    auto by_order = reports_by_order(shop.printers);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(by_order["o-" + std::to_string(i)], expected) << "o-" << i;
    ASSERT_TRUE(all) << shop.program.output();
    if (GetParam().sent_again) {
        EXPECT_NE(shop.program.output().find("it is sent again until the service takes it"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ReportOutages,
                         ::testing::Values(Outage{"ServerErrors", [] { return json_reply(500, "{}"); }},
                                           Outage{"ResetConnections",
                                                  [] {
                                                      auto reply = json_reply(
                                                          200, "{\"ok\":\"" + std::string(4000, 'x') + "\"}");
                                                      reply.cut_after = 10;
                                                      return reply;
                                                  }},
                                           Outage{"TooManyRequests",
                                                  [] {
                                                      auto reply = json_reply(429, "{}");
                                                      reply.headers.emplace_back("Retry-After", "2");
                                                      return reply;
                                                  }},
                                           // Answers held past the outage, within the bound of one attempt: they arrive
                                           // late, and the reports behind them wait their turn.
                                           Outage{"HeldAnswers",
                                                  [] {
                                                      auto reply = json_reply(200, "{}");
                                                      reply.delay = 5s;
                                                      return reply;
                                                  },
                                                  false}),
                         [](const ::testing::TestParamInfo<Outage>& info) { return info.param.name; });

struct Ending {
    std::string name;
    int signal;
};

class EndingInFlight : public ::testing::TestWithParam<Ending> {};

// Ten tickets in flight when the program is killed or asked to end, then a new start: every
// ticket has a final report, paper came out once for each "completed" and never for a "failed".
TEST_P(EndingInFlight, EveryTicketEndsReportedAndPrintsOnceOrNot) {
    SignedInProgram shop;
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    constexpr int kTickets = 10;
    for (int i = 0; i < kTickets; ++i) {
        shop.publish("e-" + std::to_string(i), "print.ticket",
                     SignedInProgram::ticket_for("o-" + std::to_string(i), shop.kitchen_targets()));
    }
    // Every job was taken ("received"), and the first ticket is on paper: some are with CUPS,
    // some still being drawn.
    ASSERT_TRUE(wait_for_reports(
        shop.printers, [&](const auto& by_order) { return by_order.size() == kTickets; }, 60s))
        << shop.program.output();
    std::size_t printed = 0;
    if (shop.kitchen.next_job(60s)) ++printed;
    const auto pid = shop.program.process().processId();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), GetParam().signal), 0);
    ASSERT_TRUE(shop.program.process().waitForFinished(10000));
    if (GetParam().signal == SIGTERM) {
        EXPECT_EQ(shop.program.process().exitStatus(), QProcess::NormalExit);
        EXPECT_NE(shop.program.output().find("Quitting: the process was asked to end (SIGTERM)"), std::string::npos)
            << shop.program.output();
    }

    shop.program.start();
    const auto final_status = [](const std::vector<std::string>& list) {
        if (list.empty()) return std::string();
        const std::string& last = list.back();
        if (last.rfind("Kitchen:completed", 0) == 0) return std::string("completed");
        if (last.rfind("Kitchen:failed", 0) == 0) return std::string("failed");
        return std::string();
    };
    const bool ended = wait_for_reports(
        shop.printers,
        [&](const auto& by_order) {
            for (int i = 0; i < kTickets; ++i) {
                auto it = by_order.find("o-" + std::to_string(i));
                if (it == by_order.end() || final_status(it->second).empty()) return false;
            }
            return true;
        },
        120s);
    auto by_order = reports_by_order(shop.printers);
    std::size_t completed = 0;
    std::size_t maybe_printed = 0;  // killed while the ticket was on its way to CUPS
    for (int i = 0; i < kTickets; ++i) {
        const auto& list = by_order["o-" + std::to_string(i)];
        SCOPED_TRACE("o-" + std::to_string(i));
        ASSERT_FALSE(list.empty());
        EXPECT_EQ(list.front(), ":received");
        const std::string status = final_status(list);
        EXPECT_FALSE(status.empty()) << ::testing::PrintToString(list);
        if (status == "completed") ++completed;
        if (status == "failed") {
            const bool before =
                list.back().find("The program was closed before the ticket was printed") != std::string::npos;
            const bool during = list.back().find("while the ticket was handed to the printer; it may have printed") !=
                                std::string::npos;
            EXPECT_TRUE(before || during) << list.back();
            if (during) ++maybe_printed;
        }
        // One end per ticket: no "completed" beside a "failed".
        EXPECT_EQ(std::count_if(list.begin(), list.end(),
                                [](const std::string& e) {
                                    return e.rfind("Kitchen:completed", 0) == 0 || e.rfind("Kitchen:failed", 0) == 0;
                                }),
                  1)
            << ::testing::PrintToString(list);
    }
    ASSERT_TRUE(ended) << shop.program.output();
    // Whatever CUPS still had has come out by now; nothing more comes after that.
    while (printed < completed && shop.kitchen.next_job(30s)) ++printed;
    while (shop.kitchen.next_job(3s)) ++printed;
    EXPECT_GE(printed, completed) << "paper once for each completed ticket";
    EXPECT_LE(printed, completed + maybe_printed) << "none for a ticket that failed before it reached CUPS\n"
                                                  << ::testing::PrintToString(by_order) << shop.program.output();
    EXPECT_NE(shop.program.output().find("job(s) left by the previous run"), std::string::npos)
        << shop.program.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingInFlight,
                         ::testing::Values(Ending{"Killed", SIGKILL}, Ending{"Terminated", SIGTERM}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return info.param.name; });

// A healthy run: twenty jobs, each reported exactly once per report.
TEST(ProgramReports, AHealthyRunReportsEachJobOnce) {
    SignedInProgram shop;
    auto started = shop.start();
    ASSERT_TRUE(started.ok()) << started.error();
    constexpr int kJobs = 20;
    for (int i = 0; i < kJobs; ++i) {
        shop.publish("e-" + std::to_string(i), "print.ticket",
                     SignedInProgram::ticket_for("o-" + std::to_string(i), shop.kitchen_targets()));
    }
    for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(shop.kitchen.next_job(60s)) << shop.program.output();
    ASSERT_TRUE(shop.printers.wait_reports(SignedInProgram::kOrganization, 3 * kJobs, 60s)) << shop.program.output();
    // Nothing more arrives.
    spin_for(1s);
    const auto bodies = shop.printers.reports(SignedInProgram::kOrganization);
    EXPECT_EQ(bodies.size(), 3u * kJobs);
    std::set<std::string> distinct(bodies.begin(), bodies.end());
    EXPECT_EQ(distinct.size(), bodies.size()) << "no report went twice";
    for (int i = 0; i < kJobs; ++i) {
        const std::string order = "o-" + std::to_string(i);
        std::vector<std::string> of_order;
        for (const auto& b : bodies) {
            if (b.find("\"orderId\":\"" + order + "\"") != std::string::npos) of_order.push_back(b);
        }
        EXPECT_EQ(of_order, (std::vector<std::string>{report_body(shop.device_id, order, "", "received"),
                                                      report_body(shop.device_id, order, "Kitchen", "printing"),
                                                      report_body(shop.device_id, order, "Kitchen", "completed")}));
    }
}

}  // namespace
}  // namespace tembra::testing
