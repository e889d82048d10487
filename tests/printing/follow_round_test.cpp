// The follower's decision for one round: what CUPS said, the followed job and the time, and
// which job ends how or is withdrawn.

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <functional>
#include <string>

#include "printing/cups_jobs.h"

namespace tembra {
namespace {

using namespace std::chrono_literals;
using Clock = FollowedJob::Clock;

constexpr std::uint64_t kKey = 7;
constexpr std::uint64_t kPrepared = (std::uint64_t{1} << 32) | 5;  // the position when the job was prepared
const Clock::time_point kStart = Clock::time_point{} + 1000h;

enum class Outcome { FollowedOn, Completed, Failed, Withdrawn, Leftover };

struct Row {
    const char* name;
    // The job and the queue as the follower knew them, and what CUPS said this round.
    std::function<void(FollowedJob&, FollowBook&, CupsSnapshot&)> stage;
    std::chrono::milliseconds elapsed;  // since the job was followed
    Outcome outcome;
    std::string text = {};  // the start of the failure or the withdrawal's reason
    std::string contains = {};
};

CupsJobState job_state(int state, std::string message = {}, int impressions = 0) {
    CupsJobState s;
    s.state = state;
    s.printer_message = std::move(message);
    s.created = 1'700'000'000;
    s.impressions = impressions;
    return s;
}

// CUPS answered, with the job (when given) and its queue idle and accepting.
void answered(CupsSnapshot& snapshot, const FollowedJob& job, std::optional<CupsJobState> state) {
    snapshot.reached = true;
    snapshot.asked.insert({job.ref.queue, job.ref.id});
    if (state) snapshot.jobs[{job.ref.queue, job.ref.id}] = *state;
    snapshot.queues[job.ref.queue] = CupsQueueState{IPP_PSTATE_PROCESSING, true, {}, {"none"}};
    snapshot.looked_at = kPrepared + 3;
}

CupsJobNotice notice_of(const FollowedJob& job, int state, std::vector<std::string> reasons = {},
                        std::uint64_t position = kPrepared + 1) {
    return CupsJobNotice{job.ref.queue, job.ref.id, state, std::move(reasons), {}, position};
}

const std::string kUnavailable = "The printer may not exist or is unavailable at this time.";

const Row kRows[] = {
    {"CompletedByCups", [](auto& job, auto&, auto& s) { answered(s, job, job_state(IPP_JSTATE_COMPLETED)); }, 1s,
     Outcome::Completed},
    {"CompletedAndForgottenAtOnce",
     [](auto& job, auto&, auto& s) {
         answered(s, job, std::nullopt);
         s.notices.push_back(notice_of(job, IPP_JSTATE_COMPLETED, {"job-completed-successfully"}));
     },
     1s, Outcome::Completed},
    {"CanceledInCupsAndForgotten",
     [](auto& job, auto&, auto& s) {
         answered(s, job, std::nullopt);
         s.notices.push_back(notice_of(job, IPP_JSTATE_CANCELED, {"job-canceled-by-user"}));
     },
     1s, Outcome::Failed, "The print job was canceled in the print system: canceled by a user"},
    {"AbortedWhileSending",
     [](auto& job, auto&, auto& s) {
         job.sending_since = kStart;
         answered(s, job, job_state(IPP_JSTATE_ABORTED, "Unable to write print data"));
     },
     5s, Outcome::Failed, "The print system gave up on the print job", "part of it may have printed"},
    {"AnotherJobsNoticeUnderTheSameId",
     // A notice from before the job was prepared (CUPS numbered its jobs anew) is not its end.
     [](auto& job, auto&, auto& s) {
         answered(s, job, std::nullopt);
         s.notices.push_back(notice_of(job, IPP_JSTATE_COMPLETED, {}, kPrepared - 2));
     },
     1s, Outcome::Failed, "The print system lost the print job before sending it to the printer"},
    {"ForgottenOnceSentWhole",
     [](auto& job, auto&, auto& s) {
         job.sending_since = kStart;
         job.sent = true;
         answered(s, job, std::nullopt);
     },
     2s, Outcome::Completed},
    {"LostWhileSending",
     [](auto& job, auto&, auto& s) {
         job.sending_since = kStart;
         answered(s, job, std::nullopt);
     },
     2s, Outcome::Failed, "The print system lost the print job while sending it to the printer",
     "part of it may have printed"},
    {"LostBeforeSending", [](auto& job, auto&, auto& s) { answered(s, job, std::nullopt); }, 2s, Outcome::Failed,
     "The print system lost the print job before sending it to the printer"},
    {"ForgottenWhileNoticesWereMissed",
     [](auto& job, auto&, auto& s) {
         answered(s, job, std::nullopt);
         s.lost_before = kPrepared + 2;
     },
     2s, Outcome::Failed, "The print system no longer knows the print job", "may have printed"},
    {"LostWhileNoticesWereMissedWaitingBehindAnother",
     [](auto& job, auto&, auto& s) {
         job.waiting_behind = true;
         answered(s, job, std::nullopt);
         s.lost_before = kPrepared + 2;
     },
     2s, Outcome::Failed, "The print system lost the print job before sending it to the printer"},
    {"ForgottenWithoutNotices",
     [](auto& job, auto&, auto& s) {
         job.notices_from = 0;
         answered(s, job, std::nullopt);
     },
     2s, Outcome::Failed, "The print system no longer knows the print job", "may have printed"},
    {"ConnectingWithinTheBound",
     [](auto& job, auto&, auto& s) { answered(s, job, job_state(IPP_JSTATE_PROCESSING, kUnavailable)); }, 59s,
     Outcome::FollowedOn},
    {"ConnectingPastTheBound",
     [](auto& job, auto&, auto& s) { answered(s, job, job_state(IPP_JSTATE_PROCESSING, kUnavailable)); }, 60s,
     Outcome::Withdrawn, "The printer did not take the job in time: " + kUnavailable},
    {"WaitingItsTurnBehindPaper",
     [](auto& job, auto& book, auto& s) {
         book.last_finished[job.ref.queue] = kStart + 100s;
         answered(s, job, job_state(IPP_JSTATE_PENDING));
     },
     150s, Outcome::FollowedOn},
    {"WaitingItsTurnPastTheBound",
     [](auto& job, auto& book, auto& s) {
         book.last_finished[job.ref.queue] = kStart + 100s;
         answered(s, job, job_state(IPP_JSTATE_PENDING));
     },
     160s, Outcome::Withdrawn, "The printer did not take the job in time"},
    {"PaperOutAfterConnecting",
     // The printer took the connection and reads nothing: the socket backend counted the page.
     [](auto& job, auto&, auto& s) { answered(s, job, job_state(IPP_JSTATE_PROCESSING, "Connected to printer.", 1)); },
     90s, Outcome::FollowedOn},
    {"SentWholeAndWaitingForThePrinter",
     [](auto& job, auto&, auto& s) {
         job.sending_since = kStart;
         answered(s, job, job_state(IPP_JSTATE_PROCESSING, "Waiting for printer to finish.", 1));
     },
     20min, Outcome::FollowedOn},
    {"SendingPastThePrintingBound",
     [](auto& job, auto&, auto& s) {
         job.sending_since = kStart;
         answered(s, job, job_state(IPP_JSTATE_PROCESSING, "Connected to printer.", 1));
     },
     30min, Outcome::Withdrawn, "The printer did not finish the job in time (part of it may have printed)"},
    {"SentWholeThenPendingAgainAfterARestart",
     [](auto& job, auto&, auto& s) {
         job.sending_since = kStart;
         job.sent = true;
         answered(s, job, job_state(IPP_JSTATE_PENDING, "", 1));
     },
     3s, Outcome::Leftover},
    {"FirstSeenPendingWaitingForThePrinterAfterARestart",
     [](auto& job, auto&, auto& s) {
         answered(s, job, job_state(IPP_JSTATE_PENDING, "Waiting for printer to finish.", 1));
     },
     3s, Outcome::Leftover},
    {"PendingAgainAfterARestartWhileSending",
     // CUPS sends it again from the start: followed on under the printing bound.
     [](auto& job, auto&, auto& s) {
         job.sending_since = kStart;
         answered(s, job, job_state(IPP_JSTATE_PENDING, "Connected to printer.", 1));
     },
     90s, Outcome::FollowedOn},
    {"Held",
     [](auto& job, auto&, auto& s) {
         auto held = job_state(IPP_JSTATE_HELD);
         held.reasons = {"job-hold-until-specified"};
         answered(s, job, held);
     },
     1s, Outcome::Withdrawn, "The print job is held in the print system: held until a set time"},
    {"PendingOnAStoppedQueue",
     [](auto& job, auto&, auto& s) {
         answered(s, job, job_state(IPP_JSTATE_PENDING));
         s.queues[job.ref.queue] = CupsQueueState{IPP_PSTATE_STOPPED, true, "", {"paused"}};
     },
     1s, Outcome::Withdrawn, "The printer is stopped in the print system: paused"},
    {"SendingOnAQueueStoppedMeanwhile",
     [](auto& job, auto&, auto& s) {
         answered(s, job, job_state(IPP_JSTATE_PROCESSING, "Connected to printer.", 1));
         s.queues[job.ref.queue] = CupsQueueState{IPP_PSTATE_STOPPED, true, "", {"paused"}};
     },
     1s, Outcome::FollowedOn},
    {"OnlyNoticesReadPastTheBound",
     // A round that read only the notices knows nothing new of the job: it may be sending now.
     [](auto& job, auto&, auto& s) {
         s.reached = true;
         s.looked_up = false;
     },
     61s, Outcome::FollowedOn},
    {"SchedulerSilentWithinTheBound", [](auto&, auto&, auto&) {}, 59s, Outcome::FollowedOn},
    {"SchedulerSilentPastTheBound", [](auto&, auto&, auto&) {}, 60s, Outcome::Withdrawn,
     "The printer did not take the job in time"},
    {"JobQuestionUnanswered",
     [](auto& job, auto&, auto& s) {
         answered(s, job, std::nullopt);
         s.unanswered.insert({job.ref.queue, job.ref.id});
     },
     1s, Outcome::FollowedOn},
};

class FollowRound : public ::testing::TestWithParam<Row> {};

TEST_P(FollowRound, Decides) {
    const Row& row = GetParam();
    FollowBook book;
    FollowedJob job;
    job.ref = CupsJobRef{"kitchen", 12, 1'700'000'000};
    job.submitted = kStart;
    job.notices_from = kPrepared;
    CupsSnapshot snapshot;
    row.stage(job, book, snapshot);
    book.jobs.emplace(kKey, job);

    JobFollowOptions options;  // the production bounds
    const FollowDecision decision = decide_follow_round(snapshot, book, kStart + row.elapsed, options);

    switch (row.outcome) {
        case Outcome::FollowedOn:
            EXPECT_TRUE(decision.ended.empty());
            EXPECT_TRUE(decision.withdraw.empty()) << decision.withdraw.front().reason;
            EXPECT_EQ(book.jobs.count(kKey), 1u);
            return;
        case Outcome::Completed:
        case Outcome::Failed: {
            ASSERT_EQ(decision.ended.size(), 1u);
            EXPECT_TRUE(decision.withdraw.empty());
            const Result<void>& result = decision.ended.front().second;
            if (row.outcome == Outcome::Completed) {
                EXPECT_TRUE(result.ok()) << result.error();
            } else {
                ASSERT_FALSE(result.ok());
                EXPECT_EQ(result.error().rfind(row.text, 0), 0u) << result.error();
                EXPECT_NE(result.error().find(row.contains), std::string::npos) << result.error();
            }
            break;
        }
        case Outcome::Withdrawn:
        case Outcome::Leftover: {
            EXPECT_TRUE(decision.ended.empty());
            ASSERT_EQ(decision.withdraw.size(), 1u);
            const Withdrawal& w = decision.withdraw.front();
            EXPECT_EQ(w.key, kKey);
            EXPECT_EQ(w.leftover, row.outcome == Outcome::Leftover);
            if (!w.leftover) {
                EXPECT_EQ(w.reason.rfind(row.text, 0), 0u) << w.reason;
                EXPECT_EQ(w.reason.find("may have printed") != std::string::npos,
                          job.sending_since.has_value() || row.elapsed >= 30min)
                    << w.reason;
            }
            break;
        }
    }
    EXPECT_EQ(book.jobs.count(kKey), 0u) << "a job that ended or is withdrawn leaves the book";
}

INSTANTIATE_TEST_SUITE_P(CupsAnswers, FollowRound, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A completed job is the progress of its queue: the job behind it counts from then.
TEST(FollowRoundQueue, AJobBehindCountsFromTheLastCompletion) {
    FollowBook book;
    JobFollowOptions options;
    FollowedJob first;
    first.ref = CupsJobRef{"kitchen", 1, 100};
    first.submitted = kStart;
    FollowedJob second = first;
    second.ref.id = 2;
    book.jobs.emplace(1, first);
    book.jobs.emplace(2, second);

    CupsSnapshot snapshot;
    answered(snapshot, second, job_state(IPP_JSTATE_PENDING));
    answered(snapshot, first, std::nullopt);
    snapshot.jobs[{"kitchen", 1}] = job_state(IPP_JSTATE_COMPLETED);
    snapshot.jobs[{"kitchen", 1}].created = 100;
    auto decision = decide_follow_round(snapshot, book, kStart + 59s, options);
    ASSERT_EQ(decision.ended.size(), 1u);
    EXPECT_EQ(decision.ended.front().first, 1u);

    snapshot.jobs.erase({"kitchen", 1});
    snapshot.asked.erase({"kitchen", 1});
    decision = decide_follow_round(snapshot, book, kStart + 59s + 59s, options);
    EXPECT_TRUE(decision.withdraw.empty()) << "counted from the completion, not the submission";
    decision = decide_follow_round(snapshot, book, kStart + 59s + 60s, options);
    ASSERT_EQ(decision.withdraw.size(), 1u);
    EXPECT_EQ(decision.withdraw.front().key, 2u);
}

// A job may end before the follower has it: its notice is kept for the moment it comes, and
// only for a while.
TEST(FollowRoundQueue, ANoticeBeforeTheJobIsFollowedIsKept) {
    JobFollowOptions options;
    FollowBook book;
    FollowedJob job;
    job.ref = CupsJobRef{"bar", 3, 100};
    job.submitted = kStart;
    job.notices_from = kPrepared;

    CupsSnapshot early;
    early.reached = true;
    early.notices.push_back(notice_of(job, IPP_JSTATE_COMPLETED));
    EXPECT_TRUE(decide_follow_round(early, book, kStart, options).ended.empty());
    ASSERT_EQ(book.unclaimed.size(), 1u);

    book.jobs.emplace(1, job);
    CupsSnapshot later;
    answered(later, job, std::nullopt);
    auto decision = decide_follow_round(later, book, kStart + 1s, options);
    ASSERT_EQ(decision.ended.size(), 1u);
    EXPECT_TRUE(decision.ended.front().second.ok());
    EXPECT_TRUE(book.unclaimed.empty());

    // Kept no longer than a few seconds.
    EXPECT_TRUE(decide_follow_round(early, book, kStart, options).ended.empty());
    EXPECT_TRUE(decide_follow_round(CupsSnapshot{}, book, kStart + 1min, options).ended.empty());
    EXPECT_TRUE(book.unclaimed.empty());
}

// A job known again after notices were missed has its end in the notices from then on.
TEST(FollowRoundQueue, NoticesAreTrustedAgainOnceTheJobIsSeen) {
    JobFollowOptions options;
    FollowBook book;
    FollowedJob job;
    job.ref = CupsJobRef{"bar", 3, 1'700'000'000};
    job.submitted = kStart;
    job.notices_from = kPrepared;
    book.jobs.emplace(1, job);

    CupsSnapshot gap;
    answered(gap, job, job_state(IPP_JSTATE_PENDING));
    gap.lost_before = kPrepared + 10;
    gap.looked_at = kPrepared + 5;  // looked at before the lost notices' end: not trusted yet
    (void)decide_follow_round(gap, book, kStart + 1s, options);
    EXPECT_EQ(book.jobs.at(1).notices_from, 0u);

    CupsSnapshot seen;
    answered(seen, job, job_state(IPP_JSTATE_PENDING));
    seen.looked_at = kPrepared + 20;
    (void)decide_follow_round(seen, book, kStart + 2s, options);
    EXPECT_EQ(book.jobs.at(1).notices_from, kPrepared + 20);
}

struct WithdrawalRow {
    const char* name;
    bool leftover;
    CancelOutcome outcome;
    std::optional<std::string> error;  // none: completed
};

class WithdrawalResult : public ::testing::TestWithParam<WithdrawalRow> {};

TEST_P(WithdrawalResult, Reports) {
    const WithdrawalRow& row = GetParam();
    const Result<void> result =
        withdrawal_result(Withdrawal{1, "The printer did not take the job in time", row.leftover}, row.outcome);
    if (!row.error) {
        EXPECT_TRUE(result.ok()) << result.error();
    } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), *row.error);
    }
}

const WithdrawalRow kWithdrawals[] = {
    {"Withdrawn", false, {true, false}, "The printer did not take the job in time"},
    {"CompletedFirst", false, {false, true}, std::nullopt},
    {"NotWithdrawn",
     false,
     {false, false},
     "The printer did not take the job in time (it could not be withdrawn and may still print)"},
    {"LeftoverWithdrawn", true, {true, false}, std::nullopt},
    {"LeftoverNotWithdrawn", true, {false, false}, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, WithdrawalResult, ::testing::ValuesIn(kWithdrawals),
                         [](const ::testing::TestParamInfo<WithdrawalRow>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tembra
