#include "realtime/connection_status.h"

namespace tembra {

const char* connection_status_text(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::Connected: return "connected";
        case ConnectionStatus::Connecting: return "connecting";
        case ConnectionStatus::Disconnected: return "disconnected";
        case ConnectionStatus::Error: return "error";
    }
    return "error";
}

const char* connection_status_log_name(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::Connected: return "Connected";
        case ConnectionStatus::Connecting: return "Connecting";
        case ConnectionStatus::Disconnected: return "Disconnected";
        case ConnectionStatus::Error: return "Error";
    }
    return "Error";
}

}  // namespace tembra

namespace tembra {

ConnectionStatus ConnectionStatusHolder::get() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void ConnectionStatusHolder::set(ConnectionStatus status) {
    {
        // Neither observer waits: the log line is written and the page's event is queued.
        std::lock_guard lock(mutex_);
        if (status_ == status) return;
        status_ = status;
        for (const auto& observer : observers_) observer(status);
    }
    // The views read the status themselves, so they are refreshed outside the lock.
    refresh_views();
}

void ConnectionStatusHolder::add_observer(Observer observer) {
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(observer));
}

void ConnectionStatusHolder::add_view(View view) {
    std::lock_guard lock(views_mutex_);
    views_.push_back(std::move(view));
}

void ConnectionStatusHolder::refresh_views() const {
    std::vector<View> views;
    {
        std::lock_guard lock(views_mutex_);
        views = views_;
    }
    for (const auto& view : views) view();
}

}  // namespace tembra
