/*
 * Records every handler callback under one mutex and runs the realtime listener as a task on the
 * runtime, so tests can drive it and stop it. Callbacks from the listener append to shared lists
 * and wake a condition variable that the test-side waits check. hold_events makes on_user_event
 * block the listener until release. ListenerRun shares the handler, the reconnect notifier and the
 * cancel flag with the task, and fulfils a shared future when the task returns, which stop and
 * ended wait on.
 */
#include "recording_handler.h"

namespace tembra::testing {

// Each call is counted. The last queued token is never popped, so it repeats: queuing {a, b}
// answers a, b, b, b. With nothing queued it answers no token.
std::optional<std::string> RecordingHandler::bearer_token() {
    std::lock_guard lock(mutex_);
    ++token_requests_;
    if (tokens_.empty()) return std::nullopt;
    auto token = tokens_.front();
    if (tokens_.size() > 1) tokens_.pop_front();
    return token;
}

void RecordingHandler::on_status_change(ConnectionStatus status) {
    {
        std::lock_guard lock(mutex_);
        statuses_.push_back(status);
    }
    cv_.notify_all();
}

void RecordingHandler::on_user_event(UserEvent event) {
    std::unique_lock lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
    // Waiting releases the mutex, so test threads can read the event while the listener stays
    // blocked here until release.
    cv_.wait(lock, [&] { return !holding_; });
}

void RecordingHandler::queue_tokens(std::vector<std::optional<std::string>> tokens) {
    std::lock_guard lock(mutex_);
    tokens_.assign(tokens.begin(), tokens.end());
}

void RecordingHandler::hold_events() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void RecordingHandler::release() {
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
    }
    cv_.notify_all();
}

bool RecordingHandler::wait_events(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns false if fewer than count events have arrived when the timeout ends.
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

bool RecordingHandler::wait_statuses(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return statuses_.size() >= count; });
}

std::vector<std::string> RecordingHandler::statuses() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto s : statuses_) out.emplace_back(connection_status_text(s));
    return out;
}

std::vector<UserEvent> RecordingHandler::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::size_t RecordingHandler::token_requests() const {
    std::lock_guard lock(mutex_);
    return token_requests_;
}

ListenerRun::ListenerRun(std::string url, std::vector<std::string> channels, ListenerTiming timing,
                         std::shared_ptr<RecordingHandler> handler, HttpClientBuilder base)
    : handler_(std::move(handler)) {
    ListenerConfig config{std::move(url), std::move(channels), handler_, reconnect_, cancel_};
    auto done = std::make_shared<std::promise<void>>();
    // The promise is set when the spawned task returns. A shared future lets ended be called
    // repeatedly.
    done_ = done->get_future().share();
    Runtime::instance().spawn([config, timing, base, done]() -> QCoro::Task<> {
        co_await run_realtime_listener(config, timing, base);
        done->set_value();
    });
}

ListenerRun::~ListenerRun() {
    // Releasing first keeps a listener held in on_user_event from staying blocked while stop
    // waits.
    handler_->release();
    stop();
}

bool ListenerRun::stop(std::chrono::milliseconds timeout) {
    cancel_->cancel();
    return ended(timeout);
}

bool ListenerRun::ended(std::chrono::milliseconds timeout) {
    return done_.wait_for(timeout) == std::future_status::ready;
}

ListenerTiming test_timing() {
    using namespace std::chrono_literals;
    ListenerTiming timing;
    timing.connect_timeout = 5s;
    timing.idle_timeout = 10s;
    timing.backoff_unit = 20ms;
    timing.backoff_cap = 60ms;
    return timing;
}

}  // namespace tembra::testing
