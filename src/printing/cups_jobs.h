#pragma once
// Following submitted CUPS jobs to their end. CUPS accepting a raw job says nothing of paper: a
// network printer that is switched off leaves the job processing while the backend retries, a
// stopped queue leaves it pending. The follower watches every job it was given with one loop on
// the runtime thread; each round asks CUPS once, on the blocking pool and over a connection of
// its own with a short limit, for the jobs that are still active and for the state of their
// queues. A job ends as completed only when CUPS says it completed.

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "runtime/runtime.h"

namespace tembra {

// How long a followed job may wait without progress on its printer before it is withdrawn and
// reported failed. Counted from the later of its submission and the last time its printer
// finished a job, so a long queue on a working printer never runs into it.
inline constexpr std::chrono::milliseconds kJobProgressLimit{60'000};
// How often CUPS is asked about the followed jobs while there are any.
inline constexpr std::chrono::milliseconds kJobPollInterval{250};
// The limit of one exchange with the scheduler while following (connecting, each answer).
inline constexpr std::chrono::milliseconds kCupsRequestTimeout{5'000};

struct JobFollowOptions {
    std::chrono::milliseconds progress_limit = kJobProgressLimit;
    std::chrono::milliseconds poll_interval = kJobPollInterval;
    std::chrono::milliseconds request_timeout = kCupsRequestTimeout;
};

// What CUPS said about one job: its "job-state" (3 pending to 9 completed), "job-state-reasons"
// and the printer's message as the job saw it.
struct CupsJobState {
    int state = 0;
    std::vector<std::string> reasons;
    std::string printer_message;
};

// What CUPS said about one queue.
struct CupsQueueState {
    int state = 0;  // "printer-state": 3 idle, 4 processing, 5 stopped
    bool accepting = true;
    std::string message;
    std::vector<std::string> reasons;
};

// One round of questions to CUPS. `reached` is false when the scheduler did not answer at all.
// A job id missing from `jobs` while `reached` is one CUPS does not know (any more); a job whose
// own question went unanswered is in `unanswered`.
struct CupsSnapshot {
    bool reached = false;
    std::map<int, CupsJobState> jobs;
    std::vector<int> unanswered;
    std::map<std::string, CupsQueueState> queues;
};

struct FollowedJobId {
    std::string queue;
    int id = 0;
};

// Asks the scheduler about the jobs and their queues (blocking, each exchange bounded by
// `timeout`): with `sweep`, from one list of every job that has not ended (the cheaper way for
// many jobs, though its cost grows with the whole list), otherwise job by job.
CupsSnapshot read_cups_jobs(const std::vector<FollowedJobId>& jobs, std::chrono::milliseconds timeout,
                            bool sweep = true);

// How a withdrawal went.
struct CancelOutcome {
    bool canceled = false;
    bool completed = false;  // the job had completed before it could be withdrawn
};
// Cancels the jobs in CUPS (blocking, each exchange bounded by `timeout`).
std::vector<CancelOutcome> cancel_cups_jobs(const std::vector<FollowedJobId>& jobs, std::chrono::milliseconds timeout);

// Watches followed jobs until each ends. One loop runs while any job is followed and none at
// all otherwise. Follow from the runtime thread.
class CupsJobFollower : public std::enable_shared_from_this<CupsJobFollower> {
public:
    explicit CupsJobFollower(JobFollowOptions options = {}) : options_(options) {}

    // Resumes once the CUPS job `id` on `queue` ended: success when CUPS completed it, otherwise
    // the reason it did not print, in words a person at the till understands. A job reported
    // failed here was withdrawn from CUPS (or the text says that it may still print).
    QCoro::Task<Result<void>> follow(std::string queue, int id);

    // How many jobs are followed right now.
    std::size_t followed() const;

    const JobFollowOptions& options() const { return options_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        FollowedJobId job;
        Clock::time_point submitted;
        std::shared_ptr<OneShot<Result<void>>> end;
    };

    QCoro::Task<> run();

    // With many jobs followed, a round asks only about the oldest few of each queue (a queue
    // prints its jobs in order), and every few rounds about all of them.
    static constexpr std::size_t kHeadJobs = 4;
    static constexpr std::size_t kSmallFollow = 16;
    static constexpr unsigned kSweepEvery = 8;

    const JobFollowOptions options_;
    mutable std::mutex mutex_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, Entry> entries_;
    // The last time each queue finished one of the followed jobs.
    std::map<std::string, Clock::time_point> last_finished_;
    bool running_ = false;
};

}  // namespace tembra
