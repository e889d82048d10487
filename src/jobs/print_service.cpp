#include "jobs/print_service.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>

#include "auth/organizations.h"
#include "common/log.h"
#include "common/text.h"
#include "common/url.h"
#include "contract/page_contract.h"
#include "jobs/print_jobs.h"
#include "runtime/free_memory.h"

namespace tembra {
namespace {

// The variable's value when it is set and valid Unicode (even when empty).
std::optional<std::string> read_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// Starts the listener task. The capturing lambda is built here, outside any coroutine (GCC 12
// mishandles lambda captures built inside one).
void spawn_listener(ListenerConfig config, ListenerTiming timing) {
    Runtime::instance().spawn(
        [config = std::move(config), timing]() { return run_realtime_listener(config, timing); });
}

// Made outside the coroutine (GCC 12 mishandles lambda captures inside them).
void journal_handing(JobJournal& journal, std::uint64_t id, std::size_t ticket) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    journal.update(id, [ticket, now](JournalJob& entry) {
        if (ticket >= entry.tickets.size()) return;
        entry.tickets[ticket].state = JournalTicket::State::Handing;
        entry.tickets[ticket].handed = now;
    });
}

void spawn_recovery(std::shared_ptr<PrintService> service) {
    Runtime::instance().spawn([service = std::move(service)]() { return recover_journal(service); });
}

}  // namespace

bool is_print_event(std::string_view name) {
    const auto& events = page_contract::kPrintEvents;
    return std::find(events.begin(), events.end(), name) != events.end();
}

PrintService::PrintService(AppHandle app, std::shared_ptr<AuthService> auth, PrintServiceOptions options)
    : app_(app),
      auth_(std::move(auth)),
      client_(service_client(options.report_timeout)),
      options_(options),
      job_slots_(options.max_concurrent_jobs),
      follower_(std::make_shared<CupsJobFollower>(options.follow)),
      report_clock_(options.report_clock ? options.report_clock : system_report_clock()),
      journal_(std::make_shared<JobJournal>(auth_->app_data_dir() / kJournalFileName, options.journal_jobs)) {
    // A backlog of jobs leaves its payloads, rasters and answers freed but kept in the heaps;
    // once it has drained, the process gives that memory back.
    job_slots_.on_backlog_drained(release_free_memory);
}

void PrintService::reopen() {
    std::lock_guard lock(closing_mutex_);
    closing_ = false;
}

void PrintService::set_journal_ticket(std::uint64_t place, std::uint64_t journal_id, std::size_t ticket) {
    std::lock_guard lock(journal_tickets_mutex_);
    journal_tickets_[place] = {journal_id, ticket};
}

void PrintService::clear_journal_ticket(std::uint64_t place) {
    std::lock_guard lock(journal_tickets_mutex_);
    journal_tickets_.erase(place);
}

QCoro::Task<bool> PrintService::begin_hand_over(std::uint64_t place) {
    {
        std::lock_guard lock(closing_mutex_);
        if (closing_) co_return false;
        ++hand_overs_;
    }
    std::optional<std::pair<std::uint64_t, std::size_t>> entry;
    {
        std::lock_guard lock(journal_tickets_mutex_);
        if (auto it = journal_tickets_.find(place); it != journal_tickets_.end()) entry = it->second;
    }
    if (entry) {
        journal_handing(*journal_, entry->first, entry->second);
        co_await journal_->flushed(kJournalFlushWait);
    }
    co_return true;
}

void PrintService::end_hand_over() {
    std::lock_guard lock(closing_mutex_);
    --hand_overs_;
}

QCoro::Task<> PrintService::quit(std::chrono::milliseconds grace) {
    auto self = shared_from_this();
    {
        std::lock_guard lock(closing_mutex_);
        closing_ = true;
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // A ticket on its way to CUPS is let through, so that the journal learns its CUPS job.
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(closing_mutex_);
            if (hand_overs_ == 0) break;
        }
        Race race;
        race.add_timeout(std::chrono::milliseconds(10), 0);
        co_await race.wait();
    }
    // The reports that are ready to go get the time that is left; what is not out by then stays
    // in the journal for the next start.
    while (reports_in_flight_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        Race race;
        race.add_timeout(std::chrono::milliseconds(10), 0);
        co_await race.wait();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const bool written = co_await journal_->flushed(std::max(left, std::chrono::milliseconds(200)));
    const int pending = reports_in_flight_.load();
    if (pending > 0) {
        log_info(lc_jobs, "[print-jobs] Quitting with " + std::to_string(pending) +
                              " status report(s) not yet out; the journal keeps them for the next start");
    }
    if (!written) log_warn(lc_jobs, "[print-jobs] Quitting before the job journal took the last changes");
}

QCoro::Task<> PrintService::restart_listener() {
    // Keeps the service alive for the whole restart.
    auto self = shared_from_this();
    co_await auth_->ensure_session_loaded();
    refresh_tray_menu();

    if (!auth_->current_user()) {
        std::optional<ListenerHandle> stopped;
        {
            std::lock_guard lock(listener_mutex_);
            stopped = std::exchange(listener_, std::nullopt);
        }
        const bool had_listener = stopped.has_value();
        stopped.reset();  // aborts the task
        if (had_listener) log_info(lc_jobs, "[print-jobs] Stopped listener");
        set_connection_status(ConnectionStatus::Disconnected);
        co_return;
    }

    const auto& api_url = auth_->api_url();
    if (!api_url) {
        log_error(lc_jobs, "[print-jobs] API_URL is not configured; listener not started");
        co_return;
    }

    std::string url;
    if (auto realtime_url = read_env("REALTIME_API_URL")) {
        url = *realtime_url;
    } else {
        url = join_url(*api_url, "/api/realtime");
    }

    co_await auth_->ensure_session_loaded();
    std::optional<std::string> channel;
    if (auth_->current_user()) {
        if (auto organization = load_selected_organization(*auth_)) {
            channel = "organization:" + organization->id + ":printer";
        }
    }
    if (!channel) channel = read_env("REALTIME_CHANNEL").value_or("print");

    // Signed in with a selected organization: what the previous run left unfinished is taken
    // up, once, beside the listener.
    if (auth_->current_user() && channel->rfind("organization:", 0) == 0 && !recovery_started_.exchange(true)) {
        spawn_recovery(self);
    }

    log_info(lc_jobs, "[print-jobs] Starting listener on channel \"" + *channel + "\"");

    auto reconnect = std::make_shared<Notify>();
    auto cancel = std::make_shared<Cancel>();
    ListenerConfig config;
    config.url = url;
    config.channels = {*channel};
    config.handler = std::make_shared<PrintRealtimeHandler>(self);
    config.reconnect = reconnect;
    config.cancel = cancel;
    spawn_listener(std::move(config), options_.listener_timing);

    std::optional<ListenerHandle> replaced;
    {
        std::lock_guard lock(listener_mutex_);
        replaced = std::exchange(listener_, ListenerHandle(cancel, reconnect));
    }
    // `replaced` aborts the earlier task as it goes.
}

void PrintService::request_reconnect() {
    log_info(lc_jobs, "[print-jobs] Manual reconnect requested");
    std::lock_guard lock(listener_mutex_);
    if (listener_) listener_->reconnect().notify_one();
}

ConnectionStatus PrintService::connection_status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

void PrintService::set_connection_status(ConnectionStatus status) {
    {
        // The line and the event go out before the lock is released, so that two changes close
        // together reach the log and the page in the order in which they were stored (the page
        // would otherwise be left showing the older one). Neither waits: the event is queued.
        std::lock_guard lock(status_mutex_);
        if (status_ == status) return;
        status_ = status;
        log_info(lc_jobs, std::string("[print-jobs] Realtime connection status: ") + connection_status_log_name(status));
        json payload = json::object();
        payload["status"] = connection_status_text(status);
        emit_event("connectionStatusChanged", payload);
    }
    // The tray reads the status itself, so it is refreshed outside the lock.
    refresh_tray_menu();
}

void PrintService::set_tray_refresh(std::function<void()> refresh) {
    std::lock_guard lock(tray_mutex_);
    tray_refresh_ = std::move(refresh);
}

void PrintService::refresh_tray_menu() {
    std::function<void()> refresh;
    {
        std::lock_guard lock(tray_mutex_);
        refresh = tray_refresh_;
    }
    if (refresh) refresh();
}

void PrintService::emit_event(const std::string& event, const json& payload) const {
    if (app_.shell) app_.shell->emit_event(event, payload);
}

void PrintService::insert_pending_render(const std::string& job_id, std::shared_ptr<RenderSlot> slot, json request) {
    std::optional<RenderSender> replaced;
    std::optional<json> send_now;
    {
        std::lock_guard lock(pending_mutex_);
        if (renderer_ready_) send_now = request;
        PendingRender entry{.sender = RenderSender(std::move(slot)), .request = std::move(request), .order = next_order_++};
        auto [it, inserted] = pending_renders_.try_emplace(job_id, std::move(entry));
        if (!inserted) {
            replaced.emplace(std::move(it->second.sender));
            it->second = std::move(entry);
        }
    }
    // Outside the lock: a replaced sender closes its request, and the event is queued for the
    // page. A page that goes away meanwhile gets the request again from the next one.
    replaced.reset();
    if (send_now) emit_event("printRender", *send_now);
}

std::shared_ptr<PrintService::RenderSlot> PrintService::take_pending_render(const std::string& job_id) {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_renders_.find(job_id);
    if (it == pending_renders_.end()) return nullptr;
    auto slot = it->second.sender.release();
    pending_renders_.erase(it);
    return slot;
}

PrintService::PieceOutcome PrintService::add_render_piece(RenderRaster piece) {
    PieceOutcome out;
    std::lock_guard lock(pending_mutex_);
    auto it = pending_renders_.find(piece.job_id);
    if (it == pending_renders_.end()) return out;
    out.known = true;
    auto& pieces = it->second.pieces;
    // A count that differs from the one kept starts the collection again: only the pieces of one
    // drawing are put together.
    if (pieces.size() != piece.pieces) pieces.assign(static_cast<std::size_t>(piece.pieces), std::nullopt);
    const auto index = static_cast<std::size_t>(piece.piece);
    pieces[index] = std::move(piece);
    for (const auto& kept : pieces) {
        if (!kept) return out;
    }
    out.pieces.reserve(pieces.size());
    for (auto& kept : pieces) out.pieces.push_back(std::move(*kept));
    out.slot = it->second.sender.release();
    pending_renders_.erase(it);
    return out;
}

void PrintService::set_renderer_ready() {
    std::vector<std::pair<std::uint64_t, json>> waiting;
    {
        std::lock_guard lock(pending_mutex_);
        renderer_ready_ = true;
        waiting.reserve(pending_renders_.size());
        for (const auto& [id, pending] : pending_renders_) waiting.emplace_back(pending.order, pending.request);
    }
    std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [order, request] : waiting) emit_event("printRender", request);
}

void PrintService::set_render_drawing(const std::string& job_id) {
    std::lock_guard lock(pending_mutex_);
    if (!renderer_ready_) return;  // an answer from a page that has gone already
    auto it = pending_renders_.find(job_id);
    if (it != pending_renders_.end()) it->second.drawing = true;
}

void PrintService::set_renderer_gone() {
    std::vector<std::pair<std::string, RenderSender>> given_up;
    std::vector<std::string> again;
    {
        std::lock_guard lock(pending_mutex_);
        renderer_ready_ = false;
        for (auto it = pending_renders_.begin(); it != pending_renders_.end();) {
            PendingRender& pending = it->second;
            if (!pending.drawing) {
                ++it;
                continue;
            }
            pending.drawing = false;
            if (++pending.pages_lost < kRenderPageLosses) {
                again.push_back(it->first);
                ++it;
                continue;
            }
            given_up.emplace_back(it->first, std::move(pending.sender));
            it = pending_renders_.erase(it);
        }
    }
    // Outside the lock: the failure wakes its request, which reports it.
    for (const auto& job_id : again) {
        log_warn(lc_jobs, "[print-jobs] The page went away while drawing render request " + job_id +
                              "; the next page draws it again");
    }
    for (auto& [job_id, sender] : given_up) {
        log_error(lc_jobs, "[print-jobs] The page went away " + std::to_string(kRenderPageLosses) +
                               " times while drawing render request " + job_id + "; it is not sent again");
        if (auto slot = sender.release()) slot->send(RenderAnswer(RenderFailed{job_id, kPageCouldNotDraw}));
    }
}

bool PrintService::renderer_ready() const {
    std::lock_guard lock(pending_mutex_);
    return renderer_ready_;
}

std::shared_ptr<PrintService> make_print_service(AppHandle app, std::shared_ptr<AuthService> auth,
                                                 PrintServiceOptions options) {
    return std::make_shared<PrintService>(app, std::move(auth), options);
}

namespace {

// The hook's body: a coroutine of its own, so that the hook's state lives in the coroutine frame
// and not in the captures of a lambda that may be gone while the restart is under way.
QCoro::Task<> restart_if_alive(std::weak_ptr<PrintService> weak) {
    if (auto service = weak.lock()) co_await service->restart_listener();
}

}  // namespace

namespace {

// How a quit on the runtime thread tells the waiting main thread that it is done.
struct QuitDone {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
};

QCoro::Task<> quit_and_tell(std::shared_ptr<PrintService> print, std::chrono::milliseconds grace,
                            std::shared_ptr<QuitDone> done) {
    co_await print->quit(grace);
    {
        std::lock_guard lock(done->mutex);
        done->ended = true;
    }
    done->cv.notify_one();
}

}  // namespace

void quit_print_service(const std::shared_ptr<PrintService>& print, std::chrono::milliseconds grace) {
    auto done = std::make_shared<QuitDone>();
    Runtime::instance().spawn([print, grace, done]() { return quit_and_tell(print, grace, done); });
    std::unique_lock lock(done->mutex);
    done->cv.wait_for(lock, grace + std::chrono::milliseconds(500), [&] { return done->ended; });
}

void connect_restart_hook(const std::shared_ptr<PrintService>& print) {
    std::weak_ptr<PrintService> weak = print;
    print->auth().set_restart_listener([weak]() { return restart_if_alive(weak); });
}

QCoro::Task<> startup_task(std::shared_ptr<PrintService> print) { co_await print->restart_listener(); }

std::optional<std::string> PrintRealtimeHandler::bearer_token() { return service_->auth().access_token(); }

void PrintRealtimeHandler::on_status_change(ConnectionStatus status) { service_->set_connection_status(status); }

void PrintRealtimeHandler::on_user_event(UserEvent event) {
    if (!is_print_event(event.event)) return;
    // A delivery of an event that a job accepted already (again, or replayed after a resume point
    // that lay before it), or that another delivery is being checked for, goes no further:
    // neither a report nor paper. The job keeps the id once it accepted the event; turned away by
    // its checks, it leaves the id to a later delivery.
    auto claim = service_->seen_events().claim(event.channel, event.id);
    if (!claim) {
        log_info(lc_jobs, "[print-jobs] Print event \"" + event.id + "\" was delivered before; dropped");
        return;
    }
    keep_large_blocks_apart();
    auto service = service_;
    auto held = std::make_shared<SeenEventIds::Claim>(std::move(claim));
    Runtime::instance().spawn(
        [service, name = std::move(event.event), data = std::move(event.data), held]() mutable {
            return handle_print_event(service, std::move(name), std::move(data), std::move(*held));
        });
}

}  // namespace tembra
