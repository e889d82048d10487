// The page's bridge to the program: defines `window.__TEMBRA_IPC__` (invoke and listen) over the
// program's web channel, whose one object is `ipc`. The build makes it a plain script of its own,
// ipc-bridge.js (not a module, nothing imported at run time); the program serves it at
// /ipc-bridge.js after Qt's qwebchannel.js, which defines QWebChannel, and the page's document
// loads it before the UI's own script.
//
// The engine puts qt.webChannelTransport into a document when its renderer learns the channel's
// world, which can be after the document's first script ran (a renderer just started, say): the
// channel opens as soon as the transport is there.
import type { CommandArgs, CommandName, CommandResult } from "@/lib/commands";
import type { IpcEvent, TembraIpc, UnlistenFn } from "@/lib/ipc";

/** A signal of a web channel object. */
interface ChannelSignal<A extends unknown[]> {
  connect(handler: (...args: A) => void): void;
}

/** The program's object on the channel (src/shell/ipc_bridge.h). */
interface IpcObject {
  invoke(id: number, name: string, args: string): void;
  reply: ChannelSignal<[id: number, ok: boolean, text: string]>;
  event: ChannelSignal<[name: string, text: string]>;
}

interface WebChannel {
  objects: { ipc: IpcObject };
}

// Defined by qwebchannel.js, which the program serves just before this script.
declare const QWebChannel: (new (transport: unknown, ready: (channel: WebChannel) => void) => WebChannel) | undefined;

type Pending = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };
type BridgeEvent = IpcEvent & { event: string };

(function () {
  const page = window as Window & { qt?: { webChannelTransport?: unknown } };
  if (page.__TEMBRA_IPC__ || typeof QWebChannel === "undefined") return;
  const Channel = QWebChannel;
  const pending = new Map<number, Pending>();
  const listeners = new Map<string, Set<(event: BridgeEvent) => void>>();
  let nextId = 1;
  const transportReady = new Promise<unknown>(function (resolve) {
    let looks = 0;
    (function look() {
      if (page.qt && page.qt.webChannelTransport) return resolve(page.qt.webChannelTransport);
      if (++looks === 500) console.error("The page has had no web channel transport for 5 s; still waiting");
      setTimeout(look, looks < 500 ? 10 : 250);
    })();
  });
  const ready = transportReady.then(function (transport) {
    return new Promise<IpcObject>(function (resolve) {
      new Channel(transport, function (channel) {
        const ipc = channel.objects.ipc;
        ipc.reply.connect(function (id, ok, text) {
          const call = pending.get(id);
          if (!call) return;
          pending.delete(id);
          let value: unknown;
          try {
            value = JSON.parse(text);
          } catch (e) {
            value = text;
          }
          if (ok) call.resolve(value);
          else call.reject(value);
        });
        ipc.event.connect(function (name, text) {
          const set = listeners.get(name);
          if (!set || set.size === 0) return;
          let payload: unknown;
          try {
            payload = JSON.parse(text);
          } catch (e) {
            payload = null;
          }
          Array.from(set).forEach(function (handler) {
            try {
              handler({ event: name, payload: payload });
            } catch (e) {
              console.error(e);
            }
          });
        });
        resolve(ipc);
      });
    });
  });
  const api: TembraIpc = Object.freeze({
    invoke: function <K extends CommandName>(name: K, args: CommandArgs<K>): Promise<CommandResult<K>> {
      return ready.then(function (ipc) {
        return new Promise<CommandResult<K>>(function (resolve, reject) {
          const id = nextId++;
          pending.set(id, { resolve: resolve as (value: unknown) => void, reject: reject });
          // Callers outside the typed page (a test's script, say) may leave the arguments out.
          ipc.invoke(id, String(name), JSON.stringify(args === undefined || args === null ? {} : args));
        });
      });
    },
    listen: function (event: string, handler: (event: IpcEvent) => void): Promise<UnlistenFn> {
      return ready.then(function () {
        let set = listeners.get(event);
        if (!set) {
          set = new Set();
          listeners.set(event, set);
        }
        const entry = function (e: BridgeEvent) {
          handler(e);
        };
        set.add(entry);
        return function () {
          set.delete(entry);
        };
      });
    },
  });
  Object.defineProperty(window, "__TEMBRA_IPC__", { value: api, writable: false, configurable: false, enumerable: false });
})();
