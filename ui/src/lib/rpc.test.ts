import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TembraIpc } from "./ipc";
import { listen, rpc } from "./rpc";

let shell: { invoke: ReturnType<typeof vi.fn>; listen: ReturnType<typeof vi.fn> };

beforeEach(() => {
  shell = { invoke: vi.fn(async () => null), listen: vi.fn() };
  vi.stubGlobal("window", { __TEMBRA_IPC__: shell as unknown as TembraIpc });
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("rpc.request", () => {
  it.each([
    ["getSession", "get_session"],
    ["openExternalUrl", "open_external_url"],
    ["setAutoStart", "set_auto_start"],
    ["getURL", "get_u_r_l"],
    ["Reload", "_reload"],
    ["submit_render_result", "submit_render_result"],
    ["print2x", "print2x"],
    // Only A to Z are capitals here.
    ["getÉtat", "getÉtat"],
  ])("calls %s as the command %s", async (method, command) => {
    // The proxy maps any method name, not only those of the typed map.
    await (rpc.request as unknown as Record<string, () => Promise<unknown>>)[method]();
    expect(shell.invoke.mock.calls).toEqual([[command, {}]]);
  });

  it("passes the argument object and resolves with the result", async () => {
    const args = { deviceCode: "abc", extra: [1, 2] };
    shell.invoke.mockResolvedValueOnce({ status: "connected" });
    await expect(rpc.request.pollDeviceAuthStatus(args)).resolves.toEqual({ status: "connected" });
    expect(shell.invoke.mock.calls).toEqual([["poll_device_auth_status", args]]);
  });

  it.each([
    ["a string", "Not authenticated", "Not authenticated"],
    ["a number", 42, "42"],
    ["an object", { code: 1 }, "[object Object]"],
  ])("turns %s rejection into an Error with its text", async (_kind, value, message) => {
    shell.invoke.mockRejectedValueOnce(value);
    const error = await rpc.request.getSession().catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe(message);
  });

  it("passes an Error rejection on unchanged", async () => {
    const original = new TypeError("transport closed");
    shell.invoke.mockRejectedValueOnce(original);
    await expect(rpc.request.getPrinters()).rejects.toBe(original);
  });
});

describe("listen", () => {
  it("hands events to the handler and resolves with the shell's unlisten function", async () => {
    const unlisten = vi.fn();
    shell.listen.mockImplementationOnce(async (_event, handler) => {
      handler({ payload: { status: "connecting" } });
      return unlisten;
    });
    const seen: unknown[] = [];
    const stop = await listen<{ status: string }>("connectionStatusChanged", (e) =>
      seen.push(e.payload.status),
    );
    expect(shell.listen).toHaveBeenCalledWith("connectionStatusChanged", expect.any(Function));
    expect(seen).toEqual(["connecting"]);
    stop();
    expect(unlisten).toHaveBeenCalledOnce();
  });

  it.each([
    ["the page has no bridge", () => vi.stubGlobal("window", {})],
    [
      "the bridge throws",
      () =>
        shell.listen.mockImplementationOnce(() => {
          throw new Error("channel closed");
        }),
    ],
  ])("rejects, never throws, when %s", async (_case, stage) => {
    stage();
    let started: Promise<unknown> | undefined;
    expect(() => (started = listen("printRender", () => {}))).not.toThrow();
    await expect(started).rejects.toBeInstanceOf(Error);
  });
});
