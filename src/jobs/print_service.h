#pragma once
// The print service: the shared state of the print pipeline. It keeps the realtime listener in
// step with the session and the selected organization, holds the connection status, and owns
// the render requests that wait for the web UI.

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_service.h"
#include "common/app_handle.h"
#include "net/http.h"
#include "runtime/clock.h"
#include "runtime/job_slots.h"
#include "runtime/runtime.h"
#include "jobs/hand_over.h"
#include "jobs/job_journal.h"
#include "jobs/status_reports.h"
#include "jobs/render_result.h"
#include "printing/cups_jobs.h"
#include "printing/printer_backend.h"
#include "realtime/connection_status.h"
#include "realtime/listener.h"
#include "realtime/seen_events.h"

namespace tembra {

// How long a render request waits for the web UI's answer.
inline constexpr std::chrono::milliseconds kRenderTimeout{30'000};
// A render request that the page was drawing when it went away (its process ended, or it
// reloaded) this many times is not sent again: it fails with `kPageCouldNotDraw`.
inline constexpr unsigned kRenderPageLosses = 2;
inline constexpr const char* kPageCouldNotDraw = "The page could not draw this ticket";
// How long one job status report may take, from sending to the end of the answer.
inline constexpr std::chrono::milliseconds kStatusReportTimeout = kServiceRequestTimeout;
// How many print jobs render and print at once; later ones wait their turn.
inline constexpr std::size_t kMaxConcurrentJobs = 8;
// How long a quit waits for the reports that are ready to go and for the journal's last write.
inline constexpr std::chrono::milliseconds kQuitGrace{2'000};
// The failure a ticket is reported with when the program ended before it reached CUPS.
inline constexpr const char* kClosedBeforePrinted = "The program was closed before the ticket was printed";
// ... and the one of a ticket that was on its way to CUPS when the program ended.
inline constexpr const char* kClosedWhileHandedOver =
    "The program was closed while the ticket was handed to the printer; it may have printed";

// The service's limits; the defaults are the program's, tests pass other ones.
struct PrintServiceOptions {
    std::chrono::milliseconds render_timeout = kRenderTimeout;
    std::chrono::milliseconds report_timeout = kStatusReportTimeout;
    ListenerTiming listener_timing{};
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

// The running listener task. Discarding the handle (taking it out of its slot or replacing
// it) aborts the task at its next wait.
class ListenerHandle {
public:
    ListenerHandle(std::shared_ptr<Cancel> task, std::shared_ptr<Notify> reconnect)
        : task_(std::move(task)), reconnect_(std::move(reconnect)) {}
    ~ListenerHandle() { abort(); }
    ListenerHandle(ListenerHandle&&) noexcept = default;
    ListenerHandle& operator=(ListenerHandle&& other) noexcept {
        if (this != &other) {
            abort();
            task_ = std::move(other.task_);
            reconnect_ = std::move(other.reconnect_);
        }
        return *this;
    }
    ListenerHandle(const ListenerHandle&) = delete;
    ListenerHandle& operator=(const ListenerHandle&) = delete;

    Notify& reconnect() const { return *reconnect_; }

private:
    void abort() {
        if (task_) task_->cancel();
    }
    std::shared_ptr<Cancel> task_;
    std::shared_ptr<Notify> reconnect_;
};

// The names of the five print events: "print.receipt", "print.ticket", "print.bill",
// "print.label", "print.reprint" (whole texts, byte for byte).
bool is_print_event(std::string_view name);

class PrintService : public std::enable_shared_from_this<PrintService> {
public:
    PrintService(AppHandle app, std::shared_ptr<AuthService> auth, PrintServiceOptions options = {});

    AppHandle app() const { return app_; }
    AuthService& auth() const { return *auth_; }
    // The client of the job status reports: no user agent, each exchange bounded by
    // `options.report_timeout`.
    const HttpClient& client() const { return client_; }
    const PrintServiceOptions& options() const { return options_; }
    // The turns of the print jobs (`options.max_concurrent_jobs` at once).
    JobSlots& job_slots() { return job_slots_; }
    // The ids of the print events that started jobs, kept for the whole run whatever listener
    // delivered them: an event delivered again is not printed again.
    SeenEventIds& seen_events() { return seen_events_; }
    // The one loop that follows every submitted CUPS job of the print jobs.
    CupsJobFollower& follower() const { return *follower_; }
    // The order in which the print jobs hand their tickets to each printer.
    HandOverOrder& hand_over() { return hand_over_; }
    // The journal of the jobs not yet finished with the service (in the data folder).
    JobJournal& journal() const { return *journal_; }

    // The program is quitting: no ticket goes to CUPS any more (those not yet there fail with
    // `kClosedBeforePrinted`, which the journal keeps for the next start); resumes once every
    // report and the journal are out, or after `grace`.
    QCoro::Task<> quit(std::chrono::milliseconds grace = kQuitGrace);
    bool closing() const { return closing_.load(); }
    // The quit did not come after all: tickets go to CUPS again.
    void reopen();
    // A ticket starts going to CUPS (false once the program is quitting): the journal first
    // holds it as on its way (when its job's `place` named its journal entry), so that a crash
    // during the hand-over is never taken for a ticket that did not reach CUPS. Then it is there
    // or failed. Called on the runtime thread, where the job goes on at once to journal the CUPS
    // job: a quit, which waits for the hand-overs under way, finds it journaled.
    QCoro::Task<bool> begin_hand_over(std::uint64_t place);
    void end_hand_over();
    // The journal entry of the ticket that the job at `place` hands over next (or none).
    void set_journal_ticket(std::uint64_t place, std::uint64_t journal_id, std::size_t ticket);
    void clear_journal_ticket(std::uint64_t place);
    // The status reports under way (the job chains count them).
    void report_started() { ++reports_in_flight_; }
    void report_ended() { --reports_in_flight_; }

    // (Re)starts the listener for the signed-in user on the selected organization's channel,
    // or stops it when nobody is signed in. Never fails.
    QCoro::Task<> restart_listener();
    // Wakes the running listener for an immediate reconnection.
    void request_reconnect();

    ConnectionStatus connection_status() const;
    // Stores a changed status, then logs it, tells the web UI and refreshes the tray.
    void set_connection_status(ConnectionStatus status);

    // The tray registers its menu refresh here; without one a refresh does nothing.
    void set_tray_refresh(std::function<void()> refresh);
    void refresh_tray_menu();

    // Sends an event to the web UI (nothing without a shell).
    void emit_event(const std::string& event, const json& payload) const;

    // The pending render requests, each under its job id with the `printRender` payload that
    // asks the page for it. A request goes to the page at once while the page listens for render
    // requests, else as soon as it says it does.
    using RenderSlot = OneShot<std::optional<RenderAnswer>>;
    void insert_pending_render(const std::string& job_id, std::shared_ptr<RenderSlot> slot, json request);
    // Removes the entry; answers its slot, or null when there was none.
    std::shared_ptr<RenderSlot> take_pending_render(const std::string& job_id);

    // Keeps one piece of a raster answered in several (`piece` < `pieces`, checked by the
    // caller). Once every piece is in, the entry is removed and its slot and pieces, in order,
    // are answered; until then the slot is null and `known` says whether the job waits at all.
    struct PieceOutcome {
        bool known = false;
        std::shared_ptr<RenderSlot> slot;
        std::vector<RenderRaster> pieces;
    };
    PieceOutcome add_render_piece(RenderRaster piece);

    // The page says it listens for render requests: every request still waiting is sent to it
    // (again, if an earlier page had it), and later ones go out at once.
    void set_renderer_ready();
    // The page says it begins to paint the request `job_id` (it paints one at a time); an
    // unknown id is ignored.
    void set_render_drawing(const std::string& job_id);
    // The page went away (it reloads, or its process ended): requests wait for the next page.
    // The request it was painting counts one loss; at `kRenderPageLosses` it fails with
    // `kPageCouldNotDraw` instead of going to the next page.
    void set_renderer_gone();
    bool renderer_ready() const;

private:
    // The sending half of a render request. Dropped unanswered, it closes the request so that
    // its waiter learns at once that no answer will come.
    class RenderSender {
    public:
        explicit RenderSender(std::shared_ptr<RenderSlot> slot) : slot_(std::move(slot)) {}
        ~RenderSender() {
            if (slot_) slot_->send(std::nullopt);
        }
        RenderSender(RenderSender&&) noexcept = default;
        RenderSender& operator=(RenderSender&& other) noexcept {
            if (this != &other) {
                if (slot_) slot_->send(std::nullopt);
                slot_ = std::move(other.slot_);
            }
            return *this;
        }
        std::shared_ptr<RenderSlot> release() { return std::move(slot_); }

    private:
        std::shared_ptr<RenderSlot> slot_;
    };

    const AppHandle app_;
    const std::shared_ptr<AuthService> auth_;
    const HttpClient client_;
    const PrintServiceOptions options_;
    JobSlots job_slots_;
    SeenEventIds seen_events_;
    const std::shared_ptr<CupsJobFollower> follower_;
    HandOverOrder hand_over_;
    const std::shared_ptr<JobJournal> journal_;
    mutable std::mutex closing_mutex_;
    std::atomic<bool> closing_ = false;
    int hand_overs_ = 0;  // under closing_mutex_
    std::mutex journal_tickets_mutex_;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::size_t>> journal_tickets_;
    std::atomic<int> reports_in_flight_ = 0;
    // Whether the previous run's journal was taken up (once per run, after sign-in).
    std::atomic<bool> recovery_started_ = false;

    mutable std::mutex status_mutex_;
    ConnectionStatus status_ = ConnectionStatus::Disconnected;

    mutable std::mutex listener_mutex_;
    std::optional<ListenerHandle> listener_;

    struct PendingRender {
        RenderSender sender;
        json request;
        std::uint64_t order = 0;  // when it was asked for: waiting requests go out in that order
        bool drawing = false;     // the current page said it paints it
        unsigned pages_lost = 0;  // pages that went away while painting it
        // The pieces answered so far, by index; sized by the first piece's count.
        std::vector<std::optional<RenderRaster>> pieces = {};
    };

    mutable std::mutex pending_mutex_;
    std::map<std::string, PendingRender> pending_renders_;
    bool renderer_ready_ = false;
    std::uint64_t next_order_ = 0;

    mutable std::mutex tray_mutex_;
    std::function<void()> tray_refresh_;
};

// Setup's constructor of the service.
std::shared_ptr<PrintService> make_print_service(AppHandle app, std::shared_ptr<AuthService> auth,
                                                 PrintServiceOptions options = {});

// Runs `quit` on the runtime thread and blocks the calling thread (the main thread, as the
// program ends) until it is done, `grace` and a little more at most.
void quit_print_service(const std::shared_ptr<PrintService>& print, std::chrono::milliseconds grace = kQuitGrace);

// Registers the service's `restart_listener` as the account service's restart hook; the hook
// keeps no reference that would keep the print service alive.
void connect_restart_hook(const std::shared_ptr<PrintService>& print);

// The start-up task: one `restart_listener`, whose outcome is not inspected.
QCoro::Task<> startup_task(std::shared_ptr<PrintService> print);

// The print service's side of the realtime listener: the token, the status, the print events.
class PrintRealtimeHandler : public RealtimeHandler {
public:
    explicit PrintRealtimeHandler(std::shared_ptr<PrintService> service) : service_(std::move(service)) {}
    std::optional<std::string> bearer_token() override;
    void on_status_change(ConnectionStatus status) override;
    void on_user_event(UserEvent event) override;

private:
    std::shared_ptr<PrintService> service_;
};

}  // namespace tembra
