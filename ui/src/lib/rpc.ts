// The UI's bridge to the program: commands by their camelCase method names, and events.
import type { IpcEvent, TembraIpc, UnlistenFn } from "./ipc";

export type { IpcEvent, UnlistenFn } from "./ipc";

export type CommandArgs = Record<string, unknown>;

/** One command call: resolves with the command's result, rejects with an `Error`. */
export type Request = <T = unknown>(args?: CommandArgs) => Promise<T>;

function ipc(): TembraIpc {
  return window.__TEMBRA_IPC__;
}

/** "getSession" -> "get_session": each ASCII capital becomes "_" and its lower-case letter. */
export function commandName(method: string): string {
  return method.replace(/[A-Z]/g, (capital) => `_${capital.toLowerCase()}`);
}

async function invoke<T>(method: string, args?: CommandArgs): Promise<T> {
  try {
    return (await ipc().invoke(commandName(method), args ?? {})) as T;
  } catch (error) {
    // The program rejects with its error text; screens read it as the error's message.
    throw error instanceof Error ? error : new Error(String(error));
  }
}

const request = new Proxy({} as Record<string, Request>, {
  get: (_target, method) =>
    typeof method === "string"
      ? <T>(args?: CommandArgs) => invoke<T>(method, args)
      : undefined,
});

/** `rpc.request.getSession()` calls the command `get_session` with `{}`. */
export const rpc = { request };

/**
 * Listens to the program's event `event`; resolves with the function that stops listening. It
 * never throws: a page without the shell's bridge, or a bridge that throws, gives a rejection, so
 * that the caller's failure handler sees it.
 */
export function listen<P = unknown>(
  event: string,
  handler: (event: IpcEvent<P>) => void,
): Promise<UnlistenFn> {
  try {
    return Promise.resolve(ipc().listen(event, handler as (event: IpcEvent) => void));
  } catch (error) {
    return Promise.reject(error);
  }
}
