#pragma once
// The job journal: a small private file in the data folder that holds, for each print job not
// yet finished with the service, what a later start of the program needs to finish it: the
// event's organization and order, its targets, the tickets and the CUPS jobs they became, and the
// status reports the service has not yet taken. It is written whole and renamed over the old one
// after every change (several changes close together make one write), so a crash or a power cut
// at any moment leaves the last good copy. It is read once, after sign-in, off the main thread.

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "jobs/status_reports.h"
#include "runtime/runtime.h"

namespace tembra {

// The most jobs the journal keeps; past it the oldest finished ones go first.
inline constexpr std::size_t kJournalMaxJobs = 1000;
// The longest journal text read back (a full journal is far below it).
inline constexpr std::size_t kJournalMaxBytes = 8 * 1024 * 1024;
// How long a report waits for the journal to hold it before it goes out regardless.
inline constexpr std::chrono::milliseconds kJournalFlushWait{1'000};
// The file's name in the data folder.
inline constexpr std::string_view kJournalFileName = "print-jobs.json";

struct JournalTicket {
    // Waiting: not yet with CUPS; Handing: on its way to CUPS (it may be there); WithCups: CUPS
    // has it as `cups_job`; Ended: reported completed or failed.
    enum class State { Waiting, Handing, WithCups, Ended };
    std::string printer;  // the name the reports carry
    std::string queue;    // the CUPS queue
    State state = State::Waiting;
    int cups_job = 0;          // with CUPS: its job id
    std::int64_t handed = 0;   // handing or with CUPS: when the hand-over began (Unix seconds)
    std::int64_t created = 0;  // with CUPS: the job's creation time as CUPS tells it (0: unknown)
    bool operator==(const JournalTicket&) const = default;
};

struct JournalJob {
    std::uint64_t id = 0;  // unique within the journal
    std::string user_id;
    std::string organization_id;
    std::string order_id;
    std::string event_type;
    json targets = json::array();  // the event's targetPrinters, as sent
    std::int64_t accepted = 0;     // Unix seconds
    bool resolved = false;         // the printers are known: `tickets` holds one per printer
    bool printed = false;          // every ticket was handed to CUPS or failed before
    std::vector<JournalTicket> tickets;
    std::deque<StatusReport> reports;  // not yet taken by the service, oldest first

    // Nothing is left to do for this job.
    bool finished() const;
    bool operator==(const JournalJob&) const = default;
};

// The journal's text and back. The reader refuses anything but what the writer writes.
std::string journal_text(const std::vector<JournalJob>& jobs);
Result<std::vector<JournalJob>> read_journal_text(std::string_view text);

// The journal of one run. Changes are made from any thread; the file is written on the blocking
// pool, one write at a time, after the journal left by the previous run was read (so that what
// it held is never overwritten unread).
class JobJournal : public std::enable_shared_from_this<JobJournal> {
public:
    explicit JobJournal(std::filesystem::path file, std::size_t max_jobs = kJournalMaxJobs);

    // Reads the previous run's journal once (later calls wait for the first) and keeps its jobs
    // beside the new ones; the ids of those jobs are answered once, to the first caller of
    // `take_inherited` (an unreadable journal is logged and replaced at the next write).
    QCoro::Task<> load();
    std::vector<std::uint64_t> take_inherited();
    // Forgets jobs (inherited ones that cannot be finished).
    void remove(const std::vector<std::uint64_t>& ids);

    // A newly accepted job; answers its id.
    std::uint64_t add(JournalJob job);
    // Changes to one job (an unknown id changes nothing).
    void update(std::uint64_t id, const std::function<void(JournalJob&)>& change);
    void push_report(std::uint64_t id, StatusReport report);
    void pop_report(std::uint64_t id);

    // A copy of what the journal holds now.
    std::vector<JournalJob> jobs() const;

    // Resumes once every change made so far is on disk, or after `limit`.
    QCoro::Task<bool> flushed(std::chrono::milliseconds limit);

private:
    void changed(std::unique_lock<std::mutex>& lock);
    void trim(std::unique_lock<std::mutex>& lock);
    QCoro::Task<> write_loop();

    const std::filesystem::path file_;
    const std::size_t max_jobs_;

    mutable std::mutex mutex_;
    std::vector<JournalJob> jobs_;
    std::vector<std::uint64_t> inherited_;
    std::uint64_t next_id_ = 1;
    std::uint64_t version_ = 0;  // of the changes made
    std::uint64_t written_ = 0;  // of the changes on disk
    bool writing_ = false;
    enum class LoadState { NotLoaded, Loading, Loaded } load_ = LoadState::NotLoaded;
    std::vector<std::shared_ptr<OneShot<int>>> load_waiters_;
};

}  // namespace tembra
