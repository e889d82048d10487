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
