#pragma once
// The state of the realtime connection, shared by the listener, the print service, the tray
// and the web UI.

#include <cstdint>

namespace tembra {

enum class ConnectionStatus : std::uint8_t { Connected, Connecting, Disconnected, Error };

// "connected", "connecting", "disconnected" or "error": the text the UI and the commands see.
const char* connection_status_text(ConnectionStatus status);
// "Connected", "Connecting", "Disconnected" or "Error": the name used in log lines.
const char* connection_status_log_name(ConnectionStatus status);

}  // namespace tembra
