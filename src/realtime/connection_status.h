#pragma once
// The state of the realtime connection, shared by the listener, the print service, the tray
// and the web UI, and the holder that stores it and tells whoever shows it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tembra {

enum class ConnectionStatus : std::uint8_t { Connected, Connecting, Disconnected, Error };

// "connected", "connecting", "disconnected" or "error": the text the UI and the commands see.
const char* connection_status_text(ConnectionStatus status);
// "Connected", "Connecting", "Disconnected" or "Error": the name used in log lines.
const char* connection_status_log_name(ConnectionStatus status);

// The connection status of this run, stored once per change. Two kinds of observers learn of a
// change: those that record it (the log, the page's event) are told while the change is held,
// so that two changes close together reach them in the order in which they were stored (the
// page would otherwise be left showing the older one); they must not wait nor read the status.
// Views that read the status themselves (the tray menu) are refreshed after it, outside the
// lock, and also when something else they show has changed (`refresh_views`). Observers are
// registered at setup and stay for the whole run.
class ConnectionStatusHolder {
public:
    using Observer = std::function<void(ConnectionStatus)>;
    using View = std::function<void()>;

    ConnectionStatus get() const;
    // Stores a changed status, then tells the observers and refreshes the views, each in the
    // order they were added; an unchanged status tells nobody.
    void set(ConnectionStatus status);

    void add_observer(Observer observer);
    void add_view(View view);
    // Refreshes every view (nothing without one).
    void refresh_views() const;

private:
    mutable std::mutex mutex_;
    ConnectionStatus status_ = ConnectionStatus::Disconnected;
    std::vector<Observer> observers_;  // under mutex_

    mutable std::mutex views_mutex_;
    std::vector<View> views_;
};

}  // namespace tembra
