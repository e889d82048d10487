// The UI's bridge to the program: commands by their camelCase method names, and events.
import type { CommandArgs, CommandName, CommandResult, NoArgs } from "./commands";
import type { IpcEvent, TembraIpc, UnlistenFn } from "./ipc";

export type { IpcEvent, UnlistenFn } from "./ipc";

/** "get_session" -> "getSession": the method that calls a command (the inverse of commandName). */
type MethodName<S extends string> = S extends `${infer Head}_${infer Tail}`
  ? `${Head}${Capitalize<MethodName<Tail>>}`
  : S;

/** One command call: resolves with the command's result, rejects with an `Error`. */
export type Request<K extends CommandName> = (
  ...args: CommandArgs<K> extends NoArgs ? [args?: CommandArgs<K>] : [args: CommandArgs<K>]
) => Promise<CommandResult<K>>;

/** Every command as its method. */
export type Requests = { [K in CommandName as MethodName<K>]: Request<K> };

function ipc(): TembraIpc {
  return window.__TEMBRA_IPC__;
}

/** "getSession" -> "get_session": each ASCII capital becomes "_" and its lower-case letter. */
export function commandName(method: string): string {
  return method.replace(/[A-Z]/g, (capital) => `_${capital.toLowerCase()}`);
}

async function invoke<K extends CommandName>(name: K, args: CommandArgs<K>): Promise<CommandResult<K>> {
  try {
    return await ipc().invoke(name, args);
  } catch (error) {
    // The program rejects with its error text; screens read it as the error's message.
    throw error instanceof Error ? error : new Error(String(error));
  }
}

// The method names are typed by the map; the proxy turns whatever name it is asked for into the
// command's name.
const request = new Proxy({} as Requests, {
  get: (_target, method) =>
    typeof method === "string"
      ? (args?: CommandArgs<CommandName>) => invoke(commandName(method) as CommandName, args ?? ({} as NoArgs))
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
