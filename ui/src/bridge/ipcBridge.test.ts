// The page's bridge over a stand-in web channel: calls answered by their id, events to every
// listener, and the wait for the engine's transport.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TembraIpc } from "@/lib/ipc";

type Handler = (...args: never[]) => void;

function signal() {
  const handlers: Handler[] = [];
  return {
    connect: (handler: Handler) => void handlers.push(handler),
    emit: (...args: unknown[]) => handlers.forEach((handler) => (handler as (...a: unknown[]) => void)(...args)),
  };
}

let ipc: { invoke: ReturnType<typeof vi.fn>; reply: ReturnType<typeof signal>; event: ReturnType<typeof signal> };
let page: { qt?: { webChannelTransport?: unknown }; __TEMBRA_IPC__?: TembraIpc };
let channels: unknown[];

/** Runs the bridge script in the stand-in page, as the document's first script. */
async function runBridge(): Promise<TembraIpc> {
  vi.resetModules();
  await import("./ipcBridge");
  return page.__TEMBRA_IPC__!;
}

beforeEach(() => {
  ipc = { invoke: vi.fn(), reply: signal(), event: signal() };
  page = { qt: { webChannelTransport: "transport" } };
  channels = [];
  vi.stubGlobal("window", page);
  vi.stubGlobal(
    "QWebChannel",
    class {
      constructor(transport: unknown, ready: (channel: unknown) => void) {
        channels.push(transport);
        ready({ objects: { ipc } });
      }
    },
  );
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the bridge", () => {
  it("answers each call by its id, with the reply's JSON value or its text", async () => {
    const bridge = await runBridge();
    const session = bridge.invoke("get_session", {});
    const autoStart = bridge.invoke("set_auto_start", { enabled: true });
    const printers = bridge.invoke("get_printers", {});
    await vi.waitFor(() => expect(ipc.invoke).toHaveBeenCalledTimes(3));
    expect(ipc.invoke.mock.calls).toEqual([
      [1, "get_session", "{}"],
      [2, "set_auto_start", '{"enabled":true}'],
      [3, "get_printers", "{}"],
    ]);
    ipc.reply.emit(9, true, "null"); // no such call
    ipc.reply.emit(2, true, "null");
    ipc.reply.emit(1, false, '"Not authenticated"');
    ipc.reply.emit(3, true, "not json");
    await expect(autoStart).resolves.toBeNull();
    await expect(session).rejects.toBe("Not authenticated");
    await expect(printers).resolves.toBe("not json");
    expect(channels).toEqual(["transport"]);
  });

  it("sends an empty argument object when a caller leaves the arguments out", async () => {
    const bridge = (await runBridge()) as unknown as { invoke(name: string): Promise<unknown> };
    void bridge.invoke("renderer_ready");
    await vi.waitFor(() => expect(ipc.invoke).toHaveBeenCalledWith(1, "renderer_ready", "{}"));
  });

  it("hands an event to every listener of its name until it stops listening", async () => {
    const bridge = await runBridge();
    const seen: unknown[] = [];
    const stop = await bridge.listen("printRender", (e) => seen.push(["first", e]));
    await bridge.listen("printRender", () => {
      throw new Error("a listener that fails");
    });
    await bridge.listen("printRender", (e) => seen.push(["third", e.payload]));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    ipc.event.emit("printRender", '{"jobId":"a"}');
    ipc.event.emit("sessionChanged", "{}");
    stop();
    ipc.event.emit("printRender", "not json");
    expect(seen).toEqual([
      ["first", { event: "printRender", payload: { jobId: "a" } }],
      ["third", { jobId: "a" }],
      ["third", null],
    ]);
    expect(error).toHaveBeenCalledTimes(2);
  });

  it("opens the channel once the engine's transport is in the page", async () => {
    vi.useFakeTimers();
    delete page.qt;
    const bridge = await runBridge();
    const call = bridge.invoke("get_device_id", {});
    await vi.advanceTimersByTimeAsync(1000);
    expect(channels).toEqual([]);
    page.qt = { webChannelTransport: "late" };
    await vi.advanceTimersByTimeAsync(10);
    expect(channels).toEqual(["late"]);
    ipc.reply.emit(1, true, '"device"');
    await expect(call).resolves.toBe("device");
  });

  it.each([
    ["the page has a bridge already", () => (page.__TEMBRA_IPC__ = {} as TembraIpc)],
    ["the page has no web channel script", () => vi.stubGlobal("QWebChannel", undefined)],
  ])("leaves the page as it is when %s", async (_case, stage) => {
    stage();
    const before = page.__TEMBRA_IPC__;
    expect(await runBridge()).toBe(before);
    expect(channels).toEqual([]);
  });
});
