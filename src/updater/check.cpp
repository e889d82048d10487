/*
 * Runs the tray's update check. It builds an Updater from the managed configuration, looks for a
 * release, asks whether to install it, downloads and installs it, and then restarts the app. Each
 * outcome is logged and shown as a dialog. The dialogs run on the blocking pool and are awaited,
 * so each step waits until the user has dismissed the one before.
 */
#include "updater/check.h"

#include "common/log.h"
#include "runtime/runtime.h"
#include "updater/updater.h"

namespace tembra {

namespace {

// The blocking dialogs' lambdas are built here, outside any coroutine (GCC 12 mishandles
// lambda captures inside them).
Blocking<void> run_notice(Shell* shell, std::string message, DialogKind kind) {
    // The message is moved into the capture so that it outlives this call. Catching every
    // exception lets the blocking future always complete.
    return Runtime::instance().run_blocking([shell, message = std::move(message), kind] {
        try {
            shell->run_message_dialog(kind, "Check for Updates", message);
        } catch (...) {
            // A notice that cannot run counts as dismissed.
        }
    });
}

Blocking<bool> run_question(Shell* shell, std::string question) {
    return Runtime::instance().run_blocking([shell, question = std::move(question)] {
        try {
            // A dialog that throws is read as "No", so nothing gets installed.
            return shell->ask_yes_no(DialogKind::Info, "Update Available", question);
        } catch (...) {
            return false;
        }
    });
}

}  // namespace

QCoro::Task<> show_update_notice(AppHandle app, std::string message, DialogKind kind) {
    co_await await_future(run_notice(app.shell, std::move(message), kind));
}

QCoro::Task<bool> ask_install_update(AppHandle app, std::string question) {
    bool yes = co_await await_future(run_question(app.shell, std::move(question)));
    co_return yes;
}

QCoro::Task<> check_for_updates(AppHandle app) {
    log_info(lc_updater, "[updater] Checking for updates...");
    auto config = app.services ? app.services->updater : nullptr;
    // A missing configuration becomes an error here and then takes the same path as a failed
    // check.
    Result<Updater> updater =
        config ? Updater::create(*config) : Result<Updater>(make_error("The updater is not configured"));
    // `checked` starts as an error carrying the updater's error text, and is replaced by the real
    // check result when the updater exists. With no configuration it logs "The updater is not
    // configured" and shows the generic error notice.
    Result<std::optional<UpdateRelease>> checked = make_error(updater ? std::string() : updater.error());
    if (updater) checked = co_await updater->check();
    if (!checked) {
        log_error(lc_updater, "[updater] Failed to check for updates: " + checked.error());
        co_await show_update_notice(app, "An error occurred while checking for updates. Please try again later.",
                                    DialogKind::Error);
        co_return;
    }
    // An empty optional means no newer release was found.
    if (!*checked) {
        log_info(lc_updater, "[updater] No updates available");
        co_await show_update_notice(app, "You are running the latest version of Tembra Printer Client.",
                                    DialogKind::Info);
        co_return;
    }
    UpdateRelease release = std::move(**checked);
    log_info(lc_updater, "[updater] Update available: " + release.version);
    bool accepted = co_await ask_install_update(
        app, "A new version (" + release.version + ") is available. Do you want to download and install it now?");
    // Declining ends the check quietly, with no further dialog.
    if (!accepted) co_return;
    auto installed = co_await updater->download_and_install(release);
    if (!installed) {
        log_error(lc_updater, "[updater] Failed to install update: " + installed.error());
        co_await show_update_notice(app, "The update could not be installed: " + installed.error(), DialogKind::Error);
        co_return;
    }
    log_info(lc_updater, "[updater] Update installed, restarting");
    co_await show_update_notice(app, "The update has been installed. The app will now restart.", DialogKind::Info);
    // The restart happens only after the user has dismissed the "installed" notice.
    app.shell->restart();
}

}  // namespace tembra
