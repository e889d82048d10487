#pragma once
// The tray icon's menu and its actions. The menu is a description (ids, labels, enabled flags,
// separators) built afresh from the sign-in state and the connection status; the shell turns
// it into the platform's menu.

#include <QCoroTask>

#include <optional>
#include <string>

#include "common/app_handle.h"
#include "common/result.h"
#include "common/shell.h"
#include "realtime/connection_status.h"

namespace tembra {

struct SyncResult;

inline constexpr const char* kTrayIconId = "main";
inline constexpr const char* kTrayTooltip = "Tembra Printer Client";

// The menu for a sign-in state and a status (`status` absent: no print service, read as
// disconnected).
TrayMenu tray_menu_entries(bool signed_in, std::optional<ConnectionStatus> status);
// "Status: Connected", "Status: Connecting...", "Status: Disconnected", "Status: Error".
std::string tray_status_label(ConnectionStatus status);

// The menu from the managed services: signed in when the account service is managed and has a
// user; the print service's status, disconnected without one.
Result<TrayMenu> build_tray_menu(AppHandle app);
// Rebuilds the menu and sets it on the tray icon "main"; without that icon it does nothing.
// Errors are logged; the old menu stays.
void refresh_tray_menu(AppHandle app);

// The menu handler, by exact comparison of the clicked item's id. `version` is the running
// program's, which the About dialog shows.
void handle_tray_menu_event(AppHandle app, const std::string& id, const std::string& version);
// Whether an icon event brings the window forward: only a left-button release.
bool tray_icon_event_shows_window(const TrayIconEvent& event);
// The icon handler.
void handle_tray_icon_event(AppHandle app, const TrayIconEvent& event);

// The About text for a version.
std::string about_text(const std::string& version);

// The "Sync Printers" dialog for a sync's outcome.
struct TrayDialog {
    DialogKind kind;
    std::string text;
    bool operator==(const TrayDialog&) const = default;
};
TrayDialog sync_dialog(const Result<SyncResult>& outcome);

QCoro::Task<> sign_out_from_tray(AppHandle app);
QCoro::Task<> sync_printers_from_tray(AppHandle app);

// Hands a message dialog to the shell without waiting for it.
void show_message_dialog(AppHandle app, DialogKind kind, const std::string& title, const std::string& text);

// Adds the tray menu as a view of the print service's connection status: status changes and
// listener restarts refresh it.
void connect_tray_refresh(AppHandle app);

}  // namespace tembra
