// Status reports through outages, on a clock the test advances: what is sent again and after
// which pause, what is given up and when, and that each job's reports keep their order without
// waiting for another job's.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/files.h"
#include "jobs/print_jobs.h"
#include "jobs/status_reports.h"
#include "pipeline_fixture.h"
#include "support/manual_clock.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Returns a copy of the reply with one more header appended.
testing::FakeReply with_header(testing::FakeReply reply, std::string name, std::string value) {
    reply.headers.emplace_back(std::move(name), std::move(value));
    return reply;
}

// A 200 reply whose body of about 4000 characters is cut after 100, so the answer never arrives
// whole. Delivery treats it as no answer and sends again.
testing::FakeReply cut_off() {
    auto reply = testing::json_reply(200, "{\"ok\":\"" + std::string(4000, 'x') + "\"}");
    reply.cut_after = 100;
    return reply;
}

// The answers the report endpoint gives in turn (the last one again and again).
class ScriptedReports {
public:
    // `answers` must hold at least one reply: next() indexes with size() - 1.
    explicit ScriptedReports(std::vector<testing::FakeReply> answers) : answers_(std::move(answers)) {}
    testing::FakeReply next() {
        // The atomic post-increment gives each call its own index, even from concurrent handlers.
        // min() repeats the last reply once the script runs out.
        const std::size_t at = calls_++;
        return answers_[std::min(at, answers_.size() - 1)];
    }
    std::size_t calls() const { return calls_.load(); }

private:
    std::vector<testing::FakeReply> answers_;
    std::atomic<std::size_t> calls_ = 0;
};

// Delivery tests use this clock so retry pauses cost no real time and the pauses taken can be
// compared exactly.
std::shared_ptr<testing::ManualClock> running_ahead() {
    auto clock = std::make_shared<testing::ManualClock>();
    clock->set_pauses_run_ahead(true);
    return clock;
}

class ReportFixture : public testing::PipelineFixture {
protected:
    // Builds the service on the manual clock with the given give-up bound, then signs in and
    // selects org-1, the organization every report target here uses.
    void with_clock(std::chrono::milliseconds give_up = kReportGiveUp) {
        auto options = testing::quick_options();
        options.clock = clock;
        options.report_retry.give_up_after = give_up;
        make(service.base_url(), options);
        sign_in();
        select("org-1");
    }
    // Routes report POSTs for org-1 to the script, and keeps the script so the tests can count the
    // attempts.
    void script(std::vector<testing::FakeReply> answers) {
        auto scripted = std::make_shared<ScriptedReports>(std::move(answers));
        reports = scripted;
        service.on("POST", testing::FakePrinterApi::events_path("org-1"),
                   [scripted](const testing::FakeRequest&) { return scripted->next(); });
    }
    // A report target for user u1 in org-1 and the given order, matching the journaled jobs below.
    ReportTarget target(const std::string& order = "o-1") const { return ReportTarget{"u1", "org-1", order}; }
    // Adds a printed job to the journal and returns its id, which a ReportChain needs in order to
    // clear its reports from the journal.
    std::uint64_t journaled_job(const std::string& order = "o-1") {
        JournalJob job;
        job.user_id = "u1";
        job.organization_id = "org-1";
        job.order_id = order;
        job.printed = true;
        return print->pipeline()->journal->add(std::move(job));
    }

    // Its pauses end at once and move its time on by their length.
    std::shared_ptr<testing::ManualClock> clock = running_ahead();
    // Stays null until script() is called.
    std::shared_ptr<ScriptedReports> reports;
};

struct DeliveryCase {
    std::string name;
    std::vector<testing::FakeReply> answers;
    std::vector<std::chrono::milliseconds> pauses;
    ReportOutcome outcome;
    std::size_t attempts;
    std::vector<std::string> errors;  // ERROR lines of the delivery
};

class ReportDelivery : public ReportFixture, public ::testing::WithParamInterface<DeliveryCase> {};

// Checks one report against a script of replies: the outcome, the number of attempts, each pause
// taken and the ERROR lines.
TEST_P(ReportDelivery, SendsAgainAfterGrowingPausesOrStops) {
    const DeliveryCase& c = GetParam();
    // A 5-minute give-up bound, which the last row runs past.
    with_clock(5min);
    script(c.answers);
    LogCapture logs;
    auto give_up = std::make_shared<GiveUpPoint>();
    ReportOutcome outcome =
        testing::run(deliver_status_report(print->pipeline(), target(), StatusReport{"", "received", {}}, give_up));
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(reports->calls(), c.attempts);
    // The manual clock records every pause asked of it, so this is the exact retry schedule.
    EXPECT_EQ(clock->pauses(), c.pauses);
    EXPECT_EQ(logs.messages(LogLevel::Error, "::jobs"), c.errors);
    // Every attempt carried the same report.
    for (const auto& body : printer_api.reports("org-1")) {
        EXPECT_EQ(body, testing::report_body(device_id(), "o-1", "", "received"));
    }
}

// Any 5xx, 408 or 429 reply, a cut-off answer included, is sent again. A Retry-After of 7 seconds
// replaces only the pause that follows it: the next pause is still 2 s, so the doubling is not
// reset. A 404 is final after one attempt and logs an error. Only the refusal row logs an ERROR
// line, and giving up logs none.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReportDelivery,
    ::testing::Values(DeliveryCase{"ServerErrorsThenTaken",
                                   {testing::json_reply(500, "{}"), testing::json_reply(503, "{}"),
                                    testing::json_reply(200, "{}")},
                                   {1s, 2s},
                                   ReportOutcome::Delivered,
                                   3,
                                   {}},
                      DeliveryCase{"RetryAfterStretchesOnePause",
                                   {with_header(testing::json_reply(429, "{}"), "Retry-After", "7"),
                                    testing::json_reply(408, "{}"), testing::json_reply(204, "")},
                                   {7s, 2s},
                                   ReportOutcome::Delivered,
                                   3,
                                   {}},
                      DeliveryCase{"AnAnswerCutOffIsNoAnswer",
                                   {cut_off(), testing::json_reply(200, "{}")},
                                   {1s},
                                   ReportOutcome::Delivered,
                                   2,
                                   {}},
                      DeliveryCase{"ARefusalIsNotSentAgain",
                                   {testing::json_reply(404, "{}"), testing::json_reply(200, "{}")},
                                   {},
                                   ReportOutcome::Refused,
                                   1,
                                   {"[print-jobs] Failed to emit print status: HTTP 404 Not Found"}},
                      // 1+2+4+8+16+32 s, then a minute at a time: the attempt at 303 s is past the 5 minutes.
                      DeliveryCase{"PausesGrowToAMinuteUntilTheBoundPasses",
                                   {testing::json_reply(502, "{}")},
                                   {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s},
                                   ReportOutcome::GaveUp,
                                   11,
                                   {}}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return info.param.name; });

// A refused connection counts as no answer and is retried on the same schedule as server errors,
// until the give-up bound passes.
TEST_F(ReportFixture, AClosedPortIsNoAnswerUntilTheBoundPasses) {
    // Nothing listens on port 1 of the loopback: every connection is refused at once.
    auto options = testing::quick_options();
    options.clock = clock;
    options.report_retry.give_up_after = 5s;
    // make() is given the loopback address instead of the fake service, so sign-in still works but
    // every report fails.
    make("http://127.0.0.1:1", options);
    sign_in();
    select("org-1");
    LogCapture logs;
    auto give_up = std::make_shared<GiveUpPoint>();
    EXPECT_EQ(
        testing::run(deliver_status_report(print->pipeline(), target(), StatusReport{"", "received", {}}, give_up)),
        ReportOutcome::GaveUp);
    // Attempts at 0, 1, 3 and 7 s: the last is past the 5 s.
    EXPECT_EQ(clock->pauses(), (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
    // Repeated failures of one report are not logged again.
    EXPECT_EQ(logs.messages(LogLevel::Warn, "::jobs").size(), 1u) << "one line for the first failure";
}

// Seconds (with surrounding blanks) are taken as they are. An HTTP date counts from `now`, and a
// date already past gives a zero pause. An oversized number is capped at kReportRetryAfterLimit.
// Text or a negative value gives no pause, and so does a response without the header.
TEST(RetryAfter, ReadsSecondsAndDates) {
    const auto now =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'445'412'480));  // 21 Oct 2015 07:28:00
    struct Case {
        std::string value;
        std::optional<std::chrono::milliseconds> pause;
    } cases[] = {
        {"120", 120s},
        {" 3 ", 3s},
        {"Wed, 21 Oct 2015 07:28:30 GMT", 30s},
        {"Wed, 21 Oct 2015 07:00:00 GMT", 0ms},
        {"99999999999999", kReportRetryAfterLimit},
        {"soon", std::nullopt},
        {"-5", std::nullopt},
    };
    for (const auto& c : cases) {
        HttpResponse response;
        response.status = 503;
        // The header is given in lower case.
        response.headers = {{"retry-after", c.value}};
        EXPECT_EQ(retry_after_pause(response, now), c.pause) << c.value;
    }
    EXPECT_EQ(retry_after_pause(HttpResponse{}, now), std::nullopt);
}

class ReportChains : public ReportFixture {};

// Once a chain gives up its first report, the later ones are dropped with it. One ERROR line names
// the order and the bound in minutes, and the journal keeps no pending reports for the job.
TEST_F(ReportChains, AJobGivenUpLogsOnceAndLeavesNothingInTheJournal) {
    with_clock(10min);
    script({testing::json_reply(500, "{}")});
    const auto id = journaled_job("o-9");
    LogCapture logs;
    auto chain = std::make_shared<ReportChain>(print->pipeline(), target("o-9"), id);
    chain->post(StatusReport{"", "received", {}});
    chain->post(StatusReport{"Kitchen", "printing", {}});
    chain->post(StatusReport{"Kitchen", "completed", {}});
    // drained() completes once the chain has finished or given up everything posted to it.
    testing::run(chain->drained());
    EXPECT_EQ(logs.messages(LogLevel::Error, "::jobs"),
              std::vector<std::string>{"[print-jobs] Gave up the status reports of order o-9: the service took none "
                                       "for 10 minute(s)"});
    // The later reports are not tried once the first was given up.
    for (const auto& body : printer_api.reports("org-1")) EXPECT_NE(body.find("\"received\""), std::string::npos);
    auto jobs = print->pipeline()->journal->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].reports.empty());
}

TEST_F(ReportChains, KeepTheirOrderAndAStalledJobHoldsBackNoOther) {
    // Real pauses, kept short. Job A's first report hangs until job B's reports are all out, then
    // meets an outage; B's go through at once.
    auto options = testing::quick_options();
    // The report timeout is long enough that A's held request waits for the gate rather than
    // timing out.
    options.report_timeout = 20s;
    options.report_retry.first_pause = 20ms;
    options.report_retry.longest_pause = 40ms;
    make(service.base_url(), options);
    sign_in();
    select("org-1");
    auto gate = std::make_shared<testing::FakeGate>();
    auto a_calls = std::make_shared<std::atomic<int>>(0);
    // Reports for other orders succeed at once. A's first four attempts get 503, and only the
    // first of them is held until the gate opens.
    service.on("POST", testing::FakePrinterApi::events_path("org-1"), [gate, a_calls](const testing::FakeRequest& r) {
        if (r.body.find("\"o-A\"") == std::string::npos) return testing::json_reply(200, "{}");
        const int call = (*a_calls)++;
        auto reply = testing::json_reply(call < 4 ? 503 : 200, "{}");
        if (call == 0) reply.hold = gate;
        return reply;
    });
    auto a = std::make_shared<ReportChain>(print->pipeline(), target("o-A"), journaled_job("o-A"));
    auto b = std::make_shared<ReportChain>(print->pipeline(), target("o-B"), journaled_job("o-B"));
    for (auto* chain : {a.get(), b.get()}) {
        chain->post(StatusReport{"", "received", {}});
        chain->post(StatusReport{"Kitchen", "printing", {}});
        chain->post(StatusReport{"Kitchen", "completed", {}});
    }
    // B drains while A's first request is still held, which shows that one chain's stall does not
    // hold back another.
    testing::run(b->drained());
    gate->open();
    testing::run(a->drained());
    std::vector<std::string> taken_a, taken_b;
    for (const auto& body : printer_api.reports("org-1")) {
        (body.find("\"o-A\"") != std::string::npos ? taken_a : taken_b).push_back(body);
    }
    const std::string dev = device_id();
    EXPECT_EQ(taken_b, (std::vector<std::string>{testing::report_body(dev, "o-B", "", "received"),
                                                 testing::report_body(dev, "o-B", "Kitchen", "printing"),
                                                 testing::report_body(dev, "o-B", "Kitchen", "completed")}));
    // A's first report was refused four times, then each went once, in order.
    ASSERT_EQ(taken_a.size(), 7u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(taken_a[i], testing::report_body(dev, "o-A", "", "received"));
    EXPECT_EQ(taken_a[5], testing::report_body(dev, "o-A", "Kitchen", "printing"));
    EXPECT_EQ(taken_a[6], testing::report_body(dev, "o-A", "Kitchen", "completed"));
    // Every report was delivered, so the journal keeps none for either job.
    for (const auto& job : print->pipeline()->journal->jobs()) EXPECT_TRUE(job.reports.empty()) << job.order_id;
}

// The journal a previous run left, taken up once signed in to its account and organization.
TEST_F(ReportFixture, TheNextStartFinishesWhatTheJournalHoldsForItsAccountOnly) {
    make(service.base_url());
    printer_api.on_reports("org-1");
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Builds a journal job accepted `age` seconds ago. Each has one Kitchen ticket still waiting
    // and two reports not yet sent.
    auto job = [now](std::string user, std::string organization, std::string order, std::int64_t age) {
        JournalJob j;
        j.user_id = std::move(user);
        j.organization_id = std::move(organization);
        j.order_id = std::move(order);
        j.event_type = "ticket";
        j.accepted = now - age;
        j.resolved = true;
        j.tickets = {JournalTicket{"Kitchen", "Kitchen", JournalTicket::State::Waiting, 0, 0}};
        j.reports = {StatusReport{"", "received", {}}, StatusReport{"Kitchen", "printing", {}}};
        return j;
    };
    // Only "mine" matches the signed-in user and organization. "theirs" and "other-shop" belong
    // elsewhere, and "stale" is 7 hours old.
    std::vector<JournalJob> left{job("u1", "org-1", "mine", 60), job("u2", "org-1", "theirs", 60),
                                 job("u1", "org-2", "other-shop", 60), job("u1", "org-1", "stale", 7 * 3600)};
    for (std::size_t i = 0; i < left.size(); ++i) left[i].id = i + 1;
    // The second ticket was on its way to CUPS when the program ended.
    left[0].tickets.push_back(JournalTicket{"Bar", "Bar", JournalTicket::State::Handing, 0, now - 59});
    // The journal file is written before sign-in so it is the one that is picked up.
    ASSERT_TRUE(create_dirs(auth->app_data_dir()).ok());
    ASSERT_TRUE(
        write_file_atomic(auth->app_data_dir() / std::string(kJournalFileName), journal_text(left), FileMode::Private)
            .ok());
    LogCapture logs;
    sign_in();
    select("org-1");
    // Restarting the listener is what takes up the journal left behind.
    testing::run(print->restart_listener());
    ASSERT_TRUE(printer_api.wait_reports("org-1", 4, 20s));
    const std::string dev = device_id();
    // The two pending reports go first, in order. Then each unprinted ticket is reported as
    // failed: the waiting one with the closed-program message, the one being handed over with
    // kClosedWhileHandedOver. Nothing is sent for any other job.
    EXPECT_EQ(
        printer_api.reports("org-1"),
        (std::vector<std::string>{
            testing::report_body(dev, "mine", "", "received"), testing::report_body(dev, "mine", "Kitchen", "printing"),
            testing::report_body(dev, "mine", "Kitchen", "failed",
                                 std::string("The program was closed before the ticket was printed")),
            testing::report_body(dev, "mine", "Bar", "failed", std::string(kClosedWhileHandedOver))}));
    std::vector<std::string> warnings;
    for (const auto& line : logs.messages(LogLevel::Warn, "::jobs")) {
        if (line.find("journal") != std::string::npos) warnings.push_back(line);
    }
    // The jobs of another account or organization are dropped with one warning that counts them
    // (two here).
    EXPECT_EQ(warnings, std::vector<std::string>{"[print-jobs] Dropped the job journal of another account or "
                                                 "organization (2 unfinished job(s))"});
    EXPECT_TRUE(
        logs.contains("[print-jobs] Gave up the status reports of order stale: the job is older than the time "
                      "its reports are sent for"));
    // Only "mine" is left, finished once its reports are out. The stale job is given up and
    // removed.
    ASSERT_TRUE(testing::spin_until([&] {
        auto jobs = print->pipeline()->journal->jobs();
        return jobs.size() == 1 && jobs[0].finished();
    })) << "only the finished job is left";
    EXPECT_EQ(print->pipeline()->journal->jobs()[0].order_id, "mine");
}

}  // namespace
}  // namespace tembra
