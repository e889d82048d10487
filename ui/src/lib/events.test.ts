import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createSubscriptionPoint } from "./events";
import type { IpcEvent, TembraIpc } from "./ipc";

let handlers: ((e: IpcEvent) => void)[];
let listen: ReturnType<typeof vi.fn>;

beforeEach(() => {
  handlers = [];
  listen = vi.fn(async (_event: string, handler: (e: IpcEvent) => void) => {
    handlers.push(handler);
    return () => {};
  });
  vi.stubGlobal("window", { __TEMBRA_IPC__: { invoke: vi.fn(), listen } as unknown as TembraIpc });
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("an event subscription point", () => {
  it("listens once, reads the payload by name and calls every callback subscribed", async () => {
    const point = createSubscriptionPoint("printerFallback", (p) => `${p.requestedName}->${p.fallbackName}`);
    const seen: string[] = [];
    const stopA = point.subscribe((v) => seen.push(`a:${v}`));
    point.subscribe((v) => seen.push(`b:${v}`));
    await flush();
    expect(listen).toHaveBeenCalledTimes(1);
    expect(listen.mock.calls[0][0]).toBe("printerFallback");

    handlers[0]({ payload: { fallbackName: "Counter", requestedName: "Kitchen" } });
    stopA();
    handlers[0]({ payload: { fallbackName: "Bar", requestedName: "Patio" } });
    expect(seen).toEqual(["a:Kitchen->Counter", "b:Kitchen->Counter", "b:Patio->Bar"]);

    // Removing every callback keeps the listener: a later subscription reuses it.
    point.subscribe((v) => seen.push(`c:${v}`));
    await flush();
    expect(listen).toHaveBeenCalledTimes(1);
  });

  it("logs a failed start and tries again at the next subscription", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    listen.mockRejectedValueOnce("no channel");
    const point = createSubscriptionPoint("sessionChanged", (p) => p.user);
    point.subscribe(() => {});
    await flush();
    expect(error).toHaveBeenCalledWith("Failed to listen for sessionChanged:", "no channel");

    const users: unknown[] = [];
    point.subscribe((u) => users.push(u));
    await flush();
    expect(listen).toHaveBeenCalledTimes(2);
    handlers[0]({ payload: { user: null } });
    expect(users).toEqual([null]);
  });
});
