import { vi, type Mock } from "vitest";

type RenderHandler = (event: { payload: unknown }) => void;

// A stand-in for the program's bridge that keeps the page's listener, so that a test can send
// it render requests as the program does; `invoke` answers every command with null unless the
// test gives its own.
export function stubRenderBridge(invoke: Mock = vi.fn().mockResolvedValue(null)) {
  const bridge = {
    invoke,
    handler: undefined as RenderHandler | undefined,
    listened: [] as string[],
    send(payload: unknown) {
      if (!bridge.handler) throw new Error("the page does not listen");
      bridge.handler({ payload });
    },
  };
  vi.stubGlobal("window", {
    __TEMBRA_IPC__: {
      invoke,
      listen: async (name: string, handler: RenderHandler) => {
        bridge.listened.push(name);
        bridge.handler = handler;
        return () => {};
      },
    },
  });
  return bridge;
}
