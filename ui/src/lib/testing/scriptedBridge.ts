// A stand-in for the program's bridge in the UI's tests: each command answers as the test
// scripts it (a value, a thrown text, or a promise the test settles), unscripted commands reject
// as the program does for unknown names, and the test emits the program's events.
//
// The page object and its listeners live for the whole test file, as the real bridge lives for
// the whole run: the event subscription points start listening once and keep their listener.
import { act } from "@testing-library/react";
import type { CommandArgs, CommandName, CommandResult } from "../commands";
import type { IpcEvent, TembraIpc } from "../ipc";

export type Script = Record<string, (args: Record<string, unknown>) => unknown>;

interface State {
  script: Script;
  calls: [string, Record<string, unknown>][];
  listeners: Map<string, Set<(event: IpcEvent) => void>>;
  failListen: Set<string>;
}

const state: State = { script: {}, calls: [], listeners: new Map(), failListen: new Set() };

const bridge: TembraIpc = {
  invoke<K extends CommandName>(name: K, args: CommandArgs<K>) {
    state.calls.push([name, args]);
    const handler = state.script[name];
    if (!handler) return Promise.reject(`Command ${name} not found`);
    try {
      // The script answers as the test wants, whatever the command's type says.
      return Promise.resolve(handler(args)) as Promise<CommandResult<K>>;
    } catch (error) {
      return Promise.reject(error);
    }
  },
  listen(event, handler) {
    if (state.failListen.has(event)) return Promise.reject(new Error(`cannot listen to ${event}`));
    let set = state.listeners.get(event);
    if (!set) state.listeners.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => set.delete(handler));
  },
};

window.__TEMBRA_IPC__ = bridge;

/** Replaces the script and forgets the calls made so far. */
export function scriptBridge(script: Script): void {
  state.script = { ...script };
  state.calls = [];
}

/** Adds or replaces the answers of some commands. */
export function scriptMore(script: Script): void {
  Object.assign(state.script, script);
}

/** Every call made since the script was set, as [command, args]. */
export function calls(command?: string): [string, Record<string, unknown>][] {
  return command ? state.calls.filter(([name]) => name === command) : state.calls;
}

/** Sends a program event to the page. */
export async function emit(event: string, payload: unknown): Promise<void> {
  await act(async () => {
    for (const handler of Array.from(state.listeners.get(event) ?? [])) handler({ payload });
  });
}

/** Makes listening to `event` fail (or work again). */
export function failListening(event: string, fail: boolean): void {
  if (fail) state.failListen.add(event);
  else state.failListen.delete(event);
}

/** A promise with its settling functions, for answers that the test releases. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** A rejection as the program sends it: a plain string. */
export function refuse(text: string): never {
  throw text;
}
