#pragma once
// A realtime handler that records every call, and a listener task run on the runtime thread
// that a test can stop.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "realtime/listener.h"

namespace tembra::testing {

class RecordingHandler : public RealtimeHandler {
public:
    std::optional<std::string> bearer_token() override;
    void on_status_change(ConnectionStatus status) override;
    void on_user_event(UserEvent event) override;

    // Tokens answered in turn; once they run out, `fallback_token` is answered.
    void queue_tokens(std::vector<std::optional<std::string>> tokens);
    // While held, `on_user_event` blocks the listener until `release`.
    void hold_events();
    void release();
    // Waits until an event reached `on_user_event` (and is held there when holding).
    bool wait_events(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_statuses(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<std::string> statuses() const;  // texts, in order
    std::vector<UserEvent> events() const;
    std::size_t token_requests() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ConnectionStatus> statuses_;
    std::vector<UserEvent> events_;
    std::deque<std::optional<std::string>> tokens_;
    std::size_t token_requests_ = 0;
    bool holding_ = false;
};

// The listener task, run on the runtime thread as the program runs it.
class ListenerRun {
public:
    ListenerRun(std::string url, std::vector<std::string> channels, ListenerTiming timing,
                std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>(),
                HttpClientBuilder base = HttpClientBuilder());
    ~ListenerRun();

    RecordingHandler& handler() { return *handler_; }
    void notify() { reconnect_->notify_one(); }
    // Aborts the task and waits until it has returned.
    bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether the task has returned within `timeout`.
    bool ended(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

private:
    std::shared_ptr<RecordingHandler> handler_;
    std::shared_ptr<Notify> reconnect_ = std::make_shared<Notify>();
    std::shared_ptr<Cancel> cancel_ = std::make_shared<Cancel>();
    std::shared_future<void> done_;
};

// A listener timing with short limits for tests.
ListenerTiming test_timing();

}  // namespace tembra::testing
