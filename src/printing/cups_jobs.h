#pragma once
// Following submitted CUPS jobs to their end. CUPS accepting a raw job says nothing of paper: a
// network printer that is switched off leaves the job processing while the backend retries, a
// stopped queue leaves it pending, a printer out of paper takes the connection and reads
// nothing. The follower watches every job it was given with one loop on the runtime thread.
// Each round asks CUPS, on the blocking pool and over a connection of its own with a short
// limit, about the jobs and their queues and reads CUPS's notices of ended jobs (one
// subscription of this program, read with Get-Notifications), so that a job CUPS forgets as soon
// as it ends (no job history, a small MaxJobs) still ends as CUPS said. What a round learned is
// turned into decisions by `decide_follow_round`, which does no I/O and reads no clock.
//
// A job ends "completed" once the printer took the whole ticket, "failed" only when none of it
// can come out any more, or, where that cannot be known (CUPS lost the job while sending it),
// with a reason that says it may have printed.

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "printing/printer_backend.h"
#include "runtime/clock.h"
#include "runtime/runtime.h"

namespace tembra {

// How long a followed job may wait while none of it has gone to the printer (CUPS cannot
// connect, the job is held, its queue is stopped, it waits its turn) before it is withdrawn and
// reported failed. Counted from the later of its submission and the last time its queue
// finished a followed job, so a long queue on a working printer never runs into it.
inline constexpr std::chrono::milliseconds kJobProgressLimit{60'000};
// How long a job may take once CUPS has begun sending it to the printer (a printer out of paper
// until a new roll is in, a slow serial or wireless link) before it is withdrawn and reported
// failed, saying part of it may have printed.
inline constexpr std::chrono::milliseconds kJobPrintingLimit{30 * 60'000};
// How often CUPS is asked about the followed jobs while there are any.
inline constexpr std::chrono::milliseconds kJobPollInterval{250};
// The limit of one exchange with the scheduler while following (connecting, each answer).
inline constexpr std::chrono::milliseconds kCupsRequestTimeout{5'000};
// The lease of the program's subscription to CUPS's notices of ended jobs; renewed while in use
// and cancelled once nothing is followed, so one left behind by a program that ended goes away
// by itself.
inline constexpr std::chrono::seconds kNoticeLease{600};

struct JobFollowOptions {
    std::chrono::milliseconds progress_limit = kJobProgressLimit;
    std::chrono::milliseconds printing_limit = kJobPrintingLimit;
    std::chrono::milliseconds poll_interval = kJobPollInterval;
    std::chrono::milliseconds request_timeout = kCupsRequestTimeout;
    // The time the limits are counted on (the polls keep real time); tests pass one they move
    // themselves.
    std::shared_ptr<Clock> clock = real_clock();
};

// What CUPS said about one job: its "job-state" (3 pending to 9 completed), "job-state-reasons",
// the printer's message as the job saw it, "time-at-creation" and "job-impressions-completed"
// (the socket backend counts one once it has connected to the printer and begins to send).
struct CupsJobState {
    int state = 0;
    std::vector<std::string> reasons;
    std::string printer_message;
    std::int64_t created = 0;
    int impressions = 0;
};

// What CUPS said about one queue.
struct CupsQueueState {
    int state = 0;  // "printer-state": 3 idle, 4 processing, 5 stopped
    bool accepting = true;
    std::string message;
    std::vector<std::string> reasons;
};

// CUPS's notice that a job ended (its "job-completed" event: completed, canceled or aborted).
// `position` orders the notices of this run of the program (a new subscription comes after
// every notice of the ones before).
struct CupsJobNotice {
    std::string queue;
    int id = 0;
    int state = 0;
    std::vector<std::string> reasons;
    std::string text;
    std::uint64_t position = 0;
};

using CupsJobKey = std::pair<std::string, int>;  // queue, id

// One round of questions to CUPS. `reached` is false when the scheduler did not answer at all.
// A job of `asked` missing from `jobs` while `reached` and not `unanswered` is one CUPS does not
// know (any more); a job found under its queue and id but created at another time is another job
// and is missing too. `notices` are the ends CUPS announced since the round before; notices
// before the position `lost_before` may have been missed (the subscription is new or was lost,
// CUPS dropped notices, or the scheduler did not answer in between). `looked_at` is the position
// of the notices when the jobs were looked at: the end of a job found then comes after it.
struct CupsSnapshot {
    bool reached = false;
    std::set<CupsJobKey> asked;
    std::map<CupsJobKey, CupsJobState> jobs;
    std::set<CupsJobKey> unanswered;
    std::map<std::string, CupsQueueState> queues;
    std::vector<CupsJobNotice> notices;
    std::uint64_t lost_before = 0;
    std::uint64_t looked_at = 0;
    // Whether the round asked about jobs at all (a round may read only the notices): the bound of
    // a job none of which was sent applies only with its latest state, or with no answer at all.
    bool looked_up = true;
};

// The program's subscription to CUPS's notices of ended jobs, on every queue, where its reading
// stands, and what was read and not yet handed to the follower.
struct CupsNoticeCursor {
    std::uint32_t generation = 0;  // counts the subscriptions of this run
    int subscription = 0;          // 0: none
    int next_sequence = 1;
    std::chrono::steady_clock::time_point renewed{};
    bool missed = false;  // a read got no answer: notices may be lost since
    std::vector<CupsJobNotice> notices;
    std::uint64_t lost_before = 0;
    std::uint64_t position() const {
        return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(next_sequence);
    }
};

// Makes sure the subscription exists and reads the notices so far into the cursor (blocking,
// each exchange bounded by `timeout`). Answers the position from which the notices of a job
// submitted next come, or 0 when CUPS did not answer.
std::uint64_t prepare_cups_notices(CupsNoticeCursor& cursor, std::chrono::milliseconds timeout);

// Asks the scheduler about the jobs and their queues and hands over the notices read since the
// last call (blocking, each exchange bounded by `timeout`): with `sweep`, from one list of every
// job that has not ended (the cheaper way for many jobs, though its cost grows with the whole
// list), otherwise job by job. Without a cursor, no notices are read.
CupsSnapshot read_cups_jobs(const std::vector<CupsJobRef>& jobs, std::chrono::milliseconds timeout, bool sweep = true,
                            CupsNoticeCursor* cursor = nullptr);

// How a withdrawal went.
struct CancelOutcome {
    bool canceled = false;
    bool completed = false;  // the job had completed before it could be withdrawn
};
// Cancels the jobs in CUPS (blocking, each exchange bounded by `timeout`).
std::vector<CancelOutcome> cancel_cups_jobs(const std::vector<CupsJobRef>& jobs, std::chrono::milliseconds timeout);

// What the follower knows of one followed job between rounds.
struct FollowedJob {
    using Clock = std::chrono::steady_clock;
    CupsJobRef ref;
    Clock::time_point submitted;
    // When CUPS was first seen sending it to the printer; from then on part of it may be on paper.
    std::optional<Clock::time_point> sending_since;
    // CUPS has written all of it to the printer.
    bool sent = false;
    // When last seen, it waited behind another job its queue was printing: it cannot have
    // printed since without that job ending first.
    bool waiting_behind = false;
    // The position from which CUPS's notices tell its end, none missed (0: they may have been
    // missed). A job CUPS no longer knows while this holds was lost, not forgotten after it ended.
    std::uint64_t notices_from = 0;
};

// The followed jobs and what their queues did.
struct FollowBook {
    std::map<std::uint64_t, FollowedJob> jobs;
    // The last time each queue finished one of the followed jobs.
    std::map<std::string, FollowedJob::Clock::time_point> last_finished;
    // Notices of jobs not (yet) followed, kept a little while: a job may end before the follower
    // has it.
    std::vector<std::pair<CupsJobNotice, FollowedJob::Clock::time_point>> unclaimed;
};

// A job to withdraw from CUPS, and what to report once that was tried.
struct Withdrawal {
    std::uint64_t key = 0;
    std::string reason;  // reported when the job was withdrawn
    // A job CUPS had sent whole and holds again after a restart, to send once more: withdrawn so
    // that the ticket does not print twice, and completed whatever the withdrawal gives.
    bool leftover = false;
};

// What one round decided.
struct FollowDecision {
    std::vector<std::pair<std::uint64_t, Result<void>>> ended;
    std::vector<Withdrawal> withdraw;
};

// The round's decision, given what CUPS said, the followed jobs and the time. Updates what the
// book knows of each job; the jobs that ended or are to be withdrawn leave the book.
FollowDecision decide_follow_round(const CupsSnapshot& snapshot, FollowBook& book, FollowedJob::Clock::time_point now,
                                   const JobFollowOptions& options);

// What a withdrawal's job ends with, once the withdrawal was tried.
Result<void> withdrawal_result(const Withdrawal& withdrawal, const CancelOutcome& outcome);

// Watches followed jobs until each ends. One loop runs while any job is followed and none at
// all otherwise. Follow from the runtime thread.
class CupsJobFollower : public std::enable_shared_from_this<CupsJobFollower> {
public:
    explicit CupsJobFollower(JobFollowOptions options = {});

    // Makes sure CUPS's notices of the jobs about to be submitted reach the follower: await it
    // before a submission whose job is then followed, and hand its answer to `follow`. Never
    // fails: 0 when CUPS did not answer.
    QCoro::Task<std::uint64_t> prepare();

    // Resumes once the CUPS job ended: success when the printer took all of it, otherwise the
    // reason, in words a person at the till understands. A job reported failed was withdrawn
    // from CUPS unless the text says that it may (still) print. `prepared` is what `prepare`
    // answered before the job was submitted; without it (a job submitted by an earlier run of
    // the program, say), a job that CUPS no longer knows is reported as possibly printed.
    QCoro::Task<Result<void>> follow(CupsJobRef job, std::uint64_t prepared = 0);

    // How many jobs are followed right now.
    std::size_t followed() const;

    const JobFollowOptions& options() const { return options_; }

private:
    using Clock = std::chrono::steady_clock;

    QCoro::Task<> run();
    QCoro::Task<> round(unsigned number);
    Clock::time_point now() const { return options_.clock->now(); }

    // With many jobs followed, a round asks only about the oldest few of each queue (a queue
    // prints its jobs in order), and every few rounds about all of them.
    static constexpr std::size_t kHeadJobs = 4;
    static constexpr std::size_t kSmallFollow = 16;
    static constexpr unsigned kSweepEvery = 8;
    // While the notices tell every end, the jobs themselves are asked about every few rounds
    // only (whether CUPS is sending them, held, stopped); the other rounds read the notices.
    static constexpr unsigned kLookUpEvery = 4;

    JobFollowOptions options_;
    mutable std::mutex mutex_;
    std::uint64_t next_ = 1;
    FollowBook book_;
    std::map<std::uint64_t, std::shared_ptr<OneShot<Result<void>>>> ends_;
    bool running_ = false;
    bool last_reached_ = false;  // the last round reached the scheduler
    // Jobs prepared and not yet followed: the subscription stays while there are any.
    std::size_t prepared_ = 0;
    // The subscription; used on the blocking pool by one call at a time.
    std::shared_ptr<std::mutex> notices_mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<CupsNoticeCursor> notices_ = std::make_shared<CupsNoticeCursor>();
};

}  // namespace tembra
