#include "shell/ipc_bridge.h"

#include <QFile>
#include <QMetaObject>
#include <QPointer>

#include "common/json.h"
#include "shell/ui_assets.h"

namespace tembra {

void IpcBridge::invoke(int id, const QString& name, const QString& args) {
    QPointer<IpcBridge> self(this);
    auto respond = [self, id](CommandAnswer answer) {
        bool ok = answer.ok();
        std::string text = ok ? answer.value() : to_text(json(answer.error()));
        QMetaObject::invokeMethod(
            self.data(),
            [self, id, ok, text] {
                if (self) emit self->reply(id, ok, QString::fromStdString(text));
            },
            Qt::QueuedConnection);
    };
    std::string command = name.toStdString();
    auto parsed = parse_json_document(args.toStdString());
    JsonDocument arguments = parsed.ok() ? std::move(*parsed) : JsonDocument(json::object());
    if (!arguments.value.is_object()) arguments = JsonDocument(json::object());
    dispatch_call(*registry_, Call(command, std::move(arguments), app_), respond);
}

void IpcBridge::send_event(const std::string& name, const std::string& payload_json) {
    QPointer<IpcBridge> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, name, payload_json] {
            if (self) emit self->event(QString::fromStdString(name), QString::fromStdString(payload_json));
        },
        Qt::QueuedConnection);
}

const QByteArray& IpcBridge::page_script() {
    static const QByteArray script = [] {
        QFile channel(":/qtwebchannel/qwebchannel.js");
        QByteArray channel_js;
        if (channel.open(QIODevice::ReadOnly)) channel_js = channel.readAll();
        // The bridge itself is the page's own script (ui/src/bridge/), built and embedded with the
        // page's other files under the path it is served at.
        auto bridge = load_embedded_asset(kBridgeScriptPath);
        return channel_js + "\n" + QByteArray::fromStdString(bridge.value_or(std::string()));
    }();
    return script;
}

}  // namespace tembra
