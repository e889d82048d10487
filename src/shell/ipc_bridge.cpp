#include "shell/ipc_bridge.h"

#include <QFile>
#include <QMetaObject>
#include <QPointer>

#include "common/json.h"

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
    auto parsed = parse_json(args.toStdString());
    json arguments = parsed.ok() ? *parsed : json::object();
    if (!parsed.ok() || !arguments.is_object()) arguments = json::object();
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
        // The engine puts qt.webChannelTransport into a document when its renderer learns the
        // channel's world, which can be after the document's first script ran (a renderer just
        // started, say): the channel opens as soon as the transport is there.
        static const char* bootstrap = R"JS(
(function () {
  if (window.__TEMBRA_IPC__ || typeof QWebChannel === 'undefined') return;
  var Channel = QWebChannel;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  var transportReady = new Promise(function (resolve) {
    var looks = 0;
    (function look() {
      if (window.qt && qt.webChannelTransport) return resolve(qt.webChannelTransport);
      if (++looks === 500) console.error('The page has had no web channel transport for 5 s; still waiting');
      setTimeout(look, looks < 500 ? 10 : 250);
    })();
  });
  var ready = transportReady.then(function (transport) {
    return new Promise(function (resolve) { new Channel(transport, function (channel) {
      var ipc = channel.objects.ipc;
      ipc.reply.connect(function (id, ok, text) {
        var call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        var value;
        try { value = JSON.parse(text); } catch (e) { value = text; }
        if (ok) call.resolve(value); else call.reject(value);
      });
      ipc.event.connect(function (name, text) {
        var set = listeners.get(name);
        if (!set || set.size === 0) return;
        var payload;
        try { payload = JSON.parse(text); } catch (e) { payload = null; }
        Array.from(set).forEach(function (handler) {
          try { handler({ event: name, payload: payload }); } catch (e) { console.error(e); }
        });
      });
      resolve(ipc);
    }); });
  });
  var api = Object.freeze({
    invoke: function (name, args) {
      return ready.then(function (ipc) {
        return new Promise(function (resolve, reject) {
          var id = nextId++;
          pending.set(id, { resolve: resolve, reject: reject });
          ipc.invoke(id, String(name), JSON.stringify(args === undefined || args === null ? {} : args));
        });
      });
    },
    listen: function (event, handler) {
      return ready.then(function () {
        var set = listeners.get(event);
        if (!set) { set = new Set(); listeners.set(event, set); }
        var entry = function (e) { handler(e); };
        set.add(entry);
        return function () { set.delete(entry); };
      });
    }
  });
  Object.defineProperty(window, '__TEMBRA_IPC__', { value: api, writable: false, configurable: false, enumerable: false });
})();
)JS";
        return channel_js + "\n" + QByteArray(bootstrap);
    }();
    return script;
}

}  // namespace tembra
