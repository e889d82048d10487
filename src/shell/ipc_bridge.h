#pragma once
// The page's one way into the program: `window.__TEMBRA_IPC__` with invoke(name, args) and
// listen(event, handler), carried over a web channel with a single object. The page loads it as a
// script of its own document (kBridgeScriptPath, served by the asset scheme), so every document,
// a reload in a new renderer process included, defines it before the UI's own script runs.

#include <QByteArray>
#include <QObject>
#include <QString>

#include "commands/registry.h"

namespace tembra {

// Where the page's document loads the bridge from (ui/index.html names it too).
inline constexpr const char* kBridgeScriptPath = "/ipc-bridge.js";

class IpcBridge : public QObject {
    Q_OBJECT
public:
    IpcBridge(const CommandRegistry* registry, AppHandle app, QObject* parent = nullptr)
        : QObject(parent),
          registry_(registry),
          app_(app) {}

    // Called by the page: one command call, answered through `reply` with the same id.
    Q_INVOKABLE void invoke(int id, const QString& name, const QString& args);

    // Sends an event to the page; callable from any thread.
    void send_event(const std::string& name, const std::string& payload_json);

    // The script that defines `window.__TEMBRA_IPC__`: the web channel's own script, then the
    // page's bridge (ui/src/bridge/ipcBridge.ts, embedded as built at kBridgeScriptPath). The
    // bridge exists as soon as it has run; its calls wait until the web channel's transport is in
    // the page and the channel is open.
    static const QByteArray& page_script();

signals:
    void reply(int id, bool ok, const QString& json);
    void event(const QString& name, const QString& payload);

private:
    const CommandRegistry* registry_;
    AppHandle app_;
};

}  // namespace tembra
