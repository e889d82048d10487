/*
 * Builds the tray menu description from the sign-in state and the connection status, and sets it
 * on the shell's tray icon. Menu and icon events are dispatched to window actions, dialogs, or
 * coroutines spawned on the runtime. Sign-out, sync and the update check run as spawned tasks, so
 * the handler returns at once, and the sync's outcome comes back as a message dialog.
 * connect_tray_refresh registers refresh_tray_menu with the print service so that the menu follows
 * status changes.
 */
#include "tray/tray.h"

#include "auth/auth_service.h"
#include "net/http.h"
#include "common/log.h"
#include "runtime/runtime.h"
#include "jobs/print_service.h"
#include "sync/printer_sync.h"
#include "updater/check.h"

namespace tembra {

std::string tray_status_label(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::Connected: return "Status: Connected";
        case ConnectionStatus::Connecting: return "Status: Connecting...";
        case ConnectionStatus::Disconnected: return "Status: Disconnected";
        case ConnectionStatus::Error: return "Status: Error";
    }
    // This is reached only for a value outside the four enumerators, such as a cast integer, which
    // is shown as Error.
    return "Status: Error";
}

TrayMenu tray_menu_entries(bool signed_in, std::optional<ConnectionStatus> status) {
    // An absent status reads as Disconnected, so a signed-in menu without a print service still
    // offers Reconnect.
    ConnectionStatus s = status.value_or(ConnectionStatus::Disconnected);
    TrayMenu menu;
    menu.push_back(TrayMenuEntry::item("show-window", "Show Window"));
    menu.push_back(TrayMenuEntry::make_separator());
    if (signed_in) {
        // The status line is the only item given false for its enabled flag.
        menu.push_back(TrayMenuEntry::item("status", tray_status_label(s), false));
        // Reconnect appears for Connecting, Disconnected and Error, but not for Connected.
        if (s != ConnectionStatus::Connected) menu.push_back(TrayMenuEntry::item("reconnect-realtime", "Reconnect"));
        menu.push_back(TrayMenuEntry::make_separator());
        menu.push_back(TrayMenuEntry::item("sign-out", "Sign Out"));
        menu.push_back(TrayMenuEntry::make_separator());
        menu.push_back(TrayMenuEntry::item("sync-printers", "Sync Printers"));
    } else {
        // Signed out, the menu is Show Window, Sign In, Check for Updates, About and Exit, with
        // separators between them.
        menu.push_back(TrayMenuEntry::item("sign-in", "Sign In"));
    }
    menu.push_back(TrayMenuEntry::make_separator());
    menu.push_back(TrayMenuEntry::item("check-updates", "Check for Updates"));
    menu.push_back(TrayMenuEntry::make_separator());
    menu.push_back(TrayMenuEntry::item("about", "About"));
    menu.push_back(TrayMenuEntry::make_separator());
    menu.push_back(TrayMenuEntry::item("exit", "Exit"));
    return menu;
}

Result<TrayMenu> build_tray_menu(AppHandle app) {
    // The session lock and the status lock are taken one after the other, each briefly.
    bool signed_in = false;
    // Null services or a null account service count as signed out.
    if (auto auth = app.services ? app.services->auth : nullptr) signed_in = auth->current_user().has_value();
    std::optional<ConnectionStatus> status;
    if (auto print = app.services ? app.services->print : nullptr) status = print->connection_status();
    return tray_menu_entries(signed_in, status);
}

void refresh_tray_menu(AppHandle app) {
    // With no shell, or before the "main" icon exists, the call does nothing and builds no menu.
    if (!app.shell || !app.shell->has_tray_icon(kTrayIconId)) return;
    auto menu = build_tray_menu(app);
    if (!menu) {
        log_error(lc_tray, "[tray] Failed to build menu: " + menu.error());
        return;
    }
    auto set = app.shell->set_tray_menu(kTrayIconId, std::move(*menu));
    if (!set) log_error(lc_tray, "[tray] Failed to update menu: " + set.error());
}

std::string about_text(const std::string& version) {
    return "Version: " + version +
           "\n\nTembra Printer is a cross-platform printing client that automatically prints receipts and documents "
           "when connected to Tembra POS.";
}

// Ids that match no branch are ignored. The spawned lambdas capture `app` by value, so the tasks
// do not depend on the caller's copy.
void handle_tray_menu_event(AppHandle app, const std::string& id, const std::string& version) {
    if (id == "exit") {
        app.shell->exit(0);
    } else if (id == "about") {
        show_message_dialog(app, DialogKind::Info, "About", about_text(version));
    } else if (id == "sign-in" || id == "show-window") {
        app.shell->show_main_window();
    } else if (id == "sign-out") {
        Runtime::instance().spawn([app] { return sign_out_from_tray(app); });
    } else if (id == "sync-printers") {
        Runtime::instance().spawn([app] { return sync_printers_from_tray(app); });
    } else if (id == "check-updates") {
        Runtime::instance().spawn([app] { return check_for_updates(app); });
    } else if (id == "reconnect-realtime") {
        // Reconnect does nothing when there is no print service.
        if (auto print = app.services ? app.services->print : nullptr) print->request_reconnect();
    }
}

bool tray_icon_event_shows_window(const TrayIconEvent& event) {
    return event.kind == TrayIconEvent::Kind::Click && event.button == TrayIconEvent::Button::Left &&
           event.state == TrayIconEvent::State::Up;
}

void handle_tray_icon_event(AppHandle app, const TrayIconEvent& event) {
    if (tray_icon_event_shows_window(event)) app.shell->show_main_window();
}

// Cases are decided in order: error result, success, rate limit, then generic failure. For
// example, {false, 0, 3, true, 30} gives the warning "Rate limited. Please try again in 30
// second(s).".
TrayDialog sync_dialog(const Result<SyncResult>& outcome) {
    if (!outcome) return {DialogKind::Error, "Failed to sync printers: " + outcome.error()};
    const SyncResult& r = *outcome;
    if (r.success) return {DialogKind::Info, "Successfully synced " + std::to_string(r.synced) + " printer(s)."};
    if (r.rate_limited.value_or(false)) {
        if (r.retry_after) {
            return {DialogKind::Warning,
                    "Rate limited. Please try again in " + std::to_string(*r.retry_after) + " second(s)."};
        }
        return {DialogKind::Warning, "Rate limited. Please try again later."};
    }
    return {DialogKind::Error,
            "Failed to sync printers. " + std::to_string(r.failed) + " printer(s) could not be synced."};
}

QCoro::Task<> sign_out_from_tray(AppHandle app) {
    co_await sign_out_routine(app);
    // The main window is shown only after the sign-out routine has finished.
    app.shell->show_main_window();
}

QCoro::Task<> sync_printers_from_tray(AppHandle app) {
    auto auth = app.services->auth;
    // This uses the default CUPS limit and service_client(). Every outcome, error or not, ends in
    // a "Sync Printers" dialog.
    auto outcome = co_await run_printer_sync(auth, service_client());
    TrayDialog dialog = sync_dialog(outcome);
    show_message_dialog(app, dialog.kind, "Sync Printers", dialog.text);
}

void show_message_dialog(AppHandle app, DialogKind kind, const std::string& title, const std::string& text) {
    // With no shell, the dialog is silently dropped.
    if (app.shell) app.shell->show_message_dialog(kind, title, text);
}

void connect_tray_refresh(AppHandle app) {
    if (auto print = app.services ? app.services->print : nullptr) {
        // Each call of the registered callback rebuilds the whole menu from the current state.
        print->set_tray_refresh([app] { refresh_tray_menu(app); });
    }
}

}  // namespace tembra
