#include "jobs/print_service.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/log.h"
#include "contract/page_contract.h"
#include "jobs/print_jobs.h"
#include "runtime/free_memory.h"

namespace tembra {
namespace {

void spawn_recovery(std::shared_ptr<const JobPipeline> pipeline) {
    Runtime::instance().spawn([pipeline = std::move(pipeline)]() { return recover_journal(pipeline); });
}

// The status's observers of the program: the log line, then the page's event.
void observe_connection_status(ConnectionStatusHolder& status, AppHandle app) {
    status.add_observer([](ConnectionStatus changed) {
        log_info(lc_jobs,
                 std::string("[print-jobs] Realtime connection status: ") + connection_status_log_name(changed));
    });
    status.add_observer([app](ConnectionStatus changed) {
        json payload = json::object();
        payload["status"] = connection_status_text(changed);
        if (app.shell) app.shell->emit_event("connectionStatusChanged", payload);
    });
}

std::shared_ptr<ConnectionStatusHolder> make_status(AppHandle app) {
    auto status = std::make_shared<ConnectionStatusHolder>();
    observe_connection_status(*status, app);
    return status;
}

std::shared_ptr<ListenerSupervisor> make_supervisor(const std::shared_ptr<const JobPipeline>& pipeline,
                                                    const std::shared_ptr<ConnectionStatusHolder>& status) {
    // Signed in with a selected organization: what the previous run left unfinished is taken
    // up, once, beside the listener.
    auto take_up = [pipeline] { spawn_recovery(pipeline); };
    return std::make_shared<ListenerSupervisor>(pipeline->auth, pipeline->options.realtime,
                                                pipeline->options.listener_timing, status,
                                                std::make_shared<PrintRealtimeHandler>(pipeline, status), take_up);
}

}  // namespace

bool is_print_event(std::string_view name) {
    const auto& events = page_contract::kPrintEvents;
    return std::find(events.begin(), events.end(), name) != events.end();
}

PrintService::PrintService(AppHandle app, std::shared_ptr<AuthService> auth, PrintServiceOptions options)
    : pipeline_(make_job_pipeline(app, std::move(auth), std::move(options))),
      status_(make_status(app)),
      listener_(make_supervisor(pipeline_, status_)) {}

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

std::optional<std::string> PrintRealtimeHandler::bearer_token() { return pipeline_->auth->access_token(); }

void PrintRealtimeHandler::on_status_change(ConnectionStatus status) { status_->set(status); }

void PrintRealtimeHandler::on_user_event(UserEvent event) {
    if (!is_print_event(event.event)) return;
    // A delivery of an event that a job accepted already (again, or replayed after a resume point
    // that lay before it), or that another delivery is being checked for, goes no further:
    // neither a report nor paper. The job keeps the id once it accepted the event; turned away by
    // its checks, it leaves the id to a later delivery.
    auto claim = pipeline_->seen_events->claim(event.channel, event.id);
    if (!claim) {
        log_info(lc_jobs, "[print-jobs] Print event \"" + event.id + "\" was delivered before; dropped");
        return;
    }
    keep_large_blocks_apart();
    auto pipeline = pipeline_;
    auto held = std::make_shared<SeenEventIds::Claim>(std::move(claim));
    Runtime::instance().spawn([pipeline, name = std::move(event.event), data = std::move(event.data), held]() mutable {
        return handle_print_event(pipeline, std::move(name), std::move(data), std::move(*held));
    });
}

}  // namespace tembra
