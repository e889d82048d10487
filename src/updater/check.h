#pragma once
// The update check behind the tray's "Check for Updates": its log lines and dialogs.

#include <QCoroTask>

#include <string>

#include "common/app_handle.h"
#include "common/shell.h"

namespace tembra {

// The asynchronous task body; nobody awaits it. The updater's settings are the managed
// `UpdaterConfig`.
QCoro::Task<> check_for_updates(AppHandle app);

// A blocking "Check for Updates" notice run on the blocking pool and awaited.
QCoro::Task<> show_update_notice(AppHandle app, std::string message, DialogKind kind);
// The blocking "Update Available" question: true for "Yes".
QCoro::Task<bool> ask_install_update(AppHandle app, std::string question);

}  // namespace tembra
