#pragma once
// Keeps the realtime listener in step with the session and the selected organization: one
// listener for the signed-in user on the organization's channel (or the configured one), none
// while nobody is signed in. The stream's settings are given once, at setup.

#include <QCoroTask>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "auth/auth_service.h"
#include "realtime/connection_status.h"
#include "realtime/listener.h"
#include "realtime/realtime_settings.h"
#include "runtime/runtime.h"

namespace tembra {

// The running listener task. Discarding the handle (taking it out of its slot or replacing
// it) aborts the task at its next wait.
class ListenerHandle {
public:
    ListenerHandle(std::shared_ptr<Cancel> task, std::shared_ptr<Notify> reconnect)
        : task_(std::move(task)),
          reconnect_(std::move(reconnect)) {}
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

class ListenerSupervisor : public std::enable_shared_from_this<ListenerSupervisor> {
public:
    // Every listener delivers to `handler`. `first_organization_channel` is called once per run,
    // the first time a listener starts on an organization's channel for a signed-in user.
    ListenerSupervisor(std::shared_ptr<AuthService> auth, RealtimeSettings settings, ListenerTiming timing,
                       std::shared_ptr<ConnectionStatusHolder> status, std::shared_ptr<RealtimeHandler> handler,
                       std::function<void()> first_organization_channel);

    // (Re)starts the listener for the signed-in user on the selected organization's channel,
    // or stops it when nobody is signed in (the status becomes disconnected). Refreshes the
    // views of the status first: they show the session too. Never fails.
    QCoro::Task<> restart();
    // Wakes the running listener for an immediate reconnection.
    void request_reconnect();

private:
    const std::shared_ptr<AuthService> auth_;
    const RealtimeSettings settings_;
    const ListenerTiming timing_;
    const std::shared_ptr<ConnectionStatusHolder> status_;
    const std::shared_ptr<RealtimeHandler> handler_;
    const std::function<void()> first_organization_channel_;
    std::atomic<bool> organization_channel_seen_ = false;

    std::mutex mutex_;
    std::optional<ListenerHandle> listener_;
};

}  // namespace tembra
