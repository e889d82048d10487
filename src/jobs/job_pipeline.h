#pragma once
// The parts of the print pipeline that every job task is handed: the turns of the jobs, the ids
// of the events that started them, the one loop that follows their CUPS jobs, the order of the
// hand-over to each printer, the journal, the render requests, the quit, and the delivery of the
// status reports (its client, clock and retries). The print service builds them once; the job
// tasks, the reports and the recovery are given them rather than reaching into the service.

#include <chrono>
#include <cstddef>
#include <memory>

#include "auth/auth_service.h"
#include "common/app_handle.h"
#include "jobs/hand_over.h"
#include "jobs/job_journal.h"
#include "jobs/quit_gate.h"
#include "jobs/render_broker.h"
#include "jobs/status_reports.h"
#include "net/http.h"
#include "printing/cups_jobs.h"
#include "printing/printer_backend.h"
#include "realtime/listener.h"
#include "realtime/realtime_settings.h"
#include "realtime/seen_events.h"
#include "runtime/clock.h"
#include "runtime/job_slots.h"

namespace tembra {

// How long a render request waits for the web UI's answer.
inline constexpr std::chrono::milliseconds kRenderTimeout{30'000};
// How long one job status report may take, from sending to the end of the answer.
inline constexpr std::chrono::milliseconds kStatusReportTimeout = kServiceRequestTimeout;
// How many print jobs render and print at once; later ones wait their turn.
inline constexpr std::size_t kMaxConcurrentJobs = 8;

// The service's limits; the defaults are the program's, tests pass other ones.
struct PrintServiceOptions {
    std::chrono::milliseconds render_timeout = kRenderTimeout;
    std::chrono::milliseconds report_timeout = kStatusReportTimeout;
    ListenerTiming listener_timing{};
    // The stream's address and channel, read from the environment once at setup.
    RealtimeSettings realtime{};
    std::size_t max_concurrent_jobs = kMaxConcurrentJobs;
    std::chrono::milliseconds cups_answer_limit = kCupsAnswerLimit;  // a job's printer look-up, a test print's default
    // Following each submitted CUPS job to its end.
    JobFollowOptions follow{};
    // How long a ready ticket waits for earlier tickets of its printer that are still drawn.
    std::chrono::milliseconds hand_over_wait = kHandOverWait;
    // Sending a report again after a failed attempt.
    ReportRetry report_retry{};
    // The time of the whole service: report pauses, the hand-over wait, and (handed on to those
    // not given a clock of their own) the follower's limits and the listener's.
    std::shared_ptr<Clock> clock = real_clock();
    // The most jobs the journal keeps.
    std::size_t journal_jobs = kJournalMaxJobs;
};

struct JobPipeline {
    // The page's events ("printerFallback") go out through its shell (none without one).
    AppHandle app;
    // The signed-in account, its session and the data folder.
    std::shared_ptr<AuthService> auth;
    PrintServiceOptions options;
    // The client of the job status reports: no user agent, each exchange bounded by
    // `options.report_timeout`.
    HttpClient report_client;
    // The turns of the print jobs (`options.max_concurrent_jobs` at once).
    std::shared_ptr<JobSlots> job_slots;
    // The ids of the print events that started jobs, kept for the whole run whatever listener
    // delivered them: an event delivered again is not printed again.
    std::shared_ptr<SeenEventIds> seen_events;
    // The one loop that follows every submitted CUPS job of the print jobs.
    std::shared_ptr<CupsJobFollower> follower;
    // The order in which the print jobs hand their tickets to each printer.
    std::shared_ptr<HandOverOrder> hand_over;
    // The journal of the jobs not yet finished with the service (in the data folder).
    std::shared_ptr<JobJournal> journal;
    // The render requests that wait for the page.
    std::shared_ptr<RenderBroker> renders;
    // Whether the program is quitting, and what a quit waits for.
    std::shared_ptr<QuitGate> quit;
};

// The pipeline of a print service for `app` and `auth`: its render requests go to the page as
// "printRender" events, a drained backlog of jobs gives its memory back to the system.
std::shared_ptr<const JobPipeline> make_job_pipeline(AppHandle app, std::shared_ptr<AuthService> auth,
                                                     PrintServiceOptions options);

}  // namespace tembra
