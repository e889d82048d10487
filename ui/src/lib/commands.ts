// The program's commands as the page calls them: each name with its argument object and the
// value it resolves with. The bridge's invoke and rpc.request are typed by this map, so a
// misspelled name or a wrong argument is a type error. The names are those of the program's
// command registry: the build writes this map's names out and a program test compares them.
import type { RenderResult } from "@/print/renderPrintJob";
import type {
  ConnectionStatus,
  DeviceAuthStatus,
  DeviceCodeInfo,
  OrganizationInfo,
  PrinterInfo,
  SyncResult,
  UserInfo,
} from "./types";

/** The argument object of a command that takes none. */
export type NoArgs = Record<string, never>;

/** A test print: the document type and the payload the page built for it. */
export type TestPrintData = { type: string; payload: unknown };

/** A command's argument object and the value it resolves with, as types only. */
export type Command<A extends object, R> = { readonly args: A; readonly result: R };
const command = <A extends object, R>(): Command<A, R> => ({}) as Command<A, R>;

// Command name -> its argument object and result.
const commands = {
  get_session: command<NoArgs, UserInfo | null>(),
  request_device_code: command<NoArgs, DeviceCodeInfo>(),
  poll_device_auth_status: command<{ deviceCode: string }, DeviceAuthStatus>(),
  sign_out: command<NoArgs, null>(),
  get_organizations: command<NoArgs, OrganizationInfo[]>(),
  get_selected_organization: command<NoArgs, OrganizationInfo | null>(),
  set_selected_organization: command<{ organizationId: string }, OrganizationInfo>(),
  clear_selected_organization: command<NoArgs, null>(),
  get_device_id: command<NoArgs, string>(),
  get_auto_start_enabled: command<NoArgs, boolean>(),
  set_auto_start: command<{ enabled: boolean }, null>(),
  open_external_url: command<{ url: string }, null>(),
  get_printers: command<NoArgs, PrinterInfo[]>(),
  sync_printers: command<NoArgs, SyncResult>(),
  print_test_page: command<{ data: TestPrintData }, null>(),
  submit_render_result: command<{ result: RenderResult }, null>(),
  renderer_ready: command<NoArgs, null>(),
  render_drawing: command<{ jobId: string }, null>(),
  get_connection_status: command<NoArgs, { status: ConnectionStatus }>(),
  reconnect_realtime: command<NoArgs, null>(),
};

export type Commands = typeof commands;
export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandResult<K extends CommandName> = Commands[K]["result"];

/** The command names of the map, sorted (the build writes them out for the registry's test). */
export const commandNames = (Object.keys(commands) as CommandName[]).sort();
