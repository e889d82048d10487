/*
 * Keeps at most one realtime listener task in step with the session. `restart` waits for the
 * session, then either takes the handle out of its slot (nobody signed in, which aborts the task)
 * or builds the stream URL and channel, spawns a new task and swaps its handle in, which aborts
 * the one it replaces. The slot is shared with `request_reconnect`, which wakes the current task's
 * `Notify`; both hold `mutex_` only while touching the slot.
 */
#include "jobs/listener_supervisor.h"

#include <string>
#include <utility>

#include "auth/organizations.h"
#include "common/log.h"
#include "common/url.h"

namespace tembra {
namespace {

// Starts the listener task. The capturing lambda is built here, outside any coroutine (GCC 12
// mishandles lambda captures built inside one).
void spawn_listener(ListenerConfig config, ListenerTiming timing) {
    // The config is moved into the lambda, so the spawned task owns its URL, channels, handler and
    // signals.
    Runtime::instance().spawn([config = std::move(config), timing]() { return run_realtime_listener(config, timing); });
}

}  // namespace

ListenerSupervisor::ListenerSupervisor(std::shared_ptr<AuthService> auth, RealtimeSettings settings,
                                       ListenerTiming timing, std::shared_ptr<ConnectionStatusHolder> status,
                                       std::shared_ptr<RealtimeHandler> handler,
                                       std::function<void()> first_organization_channel)
    : auth_(std::move(auth)),
      settings_(std::move(settings)),
      timing_(timing),
      status_(std::move(status)),
      handler_(std::move(handler)),
      first_organization_channel_(std::move(first_organization_channel)) {}

QCoro::Task<> ListenerSupervisor::restart() {
    // Keeps the supervisor alive for the whole restart.
    auto self = shared_from_this();
    co_await auth_->ensure_session_loaded();
    status_->refresh_views();

    if (!auth_->current_user()) {
        std::optional<ListenerHandle> stopped;
        {
            std::lock_guard lock(mutex_);
            // The handle is taken out under the lock but destroyed below, outside it, so its abort
            // never runs while `mutex_` is held.
            stopped = std::exchange(listener_, std::nullopt);
        }
        const bool had_listener = stopped.has_value();
        stopped.reset();  // aborts the task
        if (had_listener) log_info(lc_jobs, "[print-jobs] Stopped listener");
        status_->set(ConnectionStatus::Disconnected);
        co_return;
    }

    const auto& api_url = auth_->api_url();
    if (!api_url) {
        log_error(lc_jobs, "[print-jobs] API_URL is not configured; listener not started");
        co_return;
    }

    // A configured stream URL wins; otherwise the API URL is joined with "/api/realtime".
    const std::string url = settings_.url ? *settings_.url : join_url(*api_url, "/api/realtime");

    co_await auth_->ensure_session_loaded();
    std::optional<std::string> channel;
    if (auth_->current_user()) {
        if (auto organization = load_selected_organization(*auth_)) {
            // For example, organization id "42" gives the channel "organization:42:printer".
            channel = "organization:" + organization->id + ":printer";
        }
    }
    if (!channel) channel = settings_.channel;

    // Signed in with a selected organization: the first such start of the run is told.
    if (auth_->current_user() && channel->rfind("organization:", 0) == 0 &&
        !organization_channel_seen_.exchange(true) && first_organization_channel_) {
        first_organization_channel_();
    }

    log_info(lc_jobs, "[print-jobs] Starting listener on channel \"" + *channel + "\"");

    auto reconnect = std::make_shared<Notify>();
    auto cancel = std::make_shared<Cancel>();
    ListenerConfig config;
    config.url = url;
    config.channels = {*channel};
    config.handler = handler_;
    config.reconnect = reconnect;
    config.cancel = cancel;
    spawn_listener(std::move(config), timing_);

    // The new handle goes in only after its task is spawned, so a reconnect request never reaches
    // a handle without a running task.
    std::optional<ListenerHandle> replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = std::exchange(listener_, ListenerHandle(cancel, reconnect));
    }
    // `replaced` aborts the earlier task as it goes.
}

void ListenerSupervisor::request_reconnect() {
    log_info(lc_jobs, "[print-jobs] Manual reconnect requested");
    std::lock_guard lock(mutex_);
    // With no listener running, the request does nothing beyond the log line.
    if (listener_) listener_->reconnect().notify_one();
}

}  // namespace tembra
