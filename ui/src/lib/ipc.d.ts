// The one object the desktop shell puts into the page. Nothing else of the shell is reachable.
import type { CommandArgs, CommandName, CommandResult } from "./commands";

/** An event delivered by the program: `payload` holds its JSON payload. */
export interface IpcEvent<P = unknown> {
  payload: P;
}

export type UnlistenFn = () => void;

export interface TembraIpc {
  /**
   * Runs the program's command `name` with `args` (an object keyed by argument name). Resolves
   * with the command's JSON result; rejects with its error, a plain string for the program's own
   * errors.
   */
  invoke<K extends CommandName>(name: K, args: CommandArgs<K>): Promise<CommandResult<K>>;
  /** Calls `handler` for every event `event`; resolves with the function that stops it. */
  listen(event: string, handler: (event: IpcEvent) => void): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __TEMBRA_IPC__: TembraIpc;
  }
}
