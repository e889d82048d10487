// Texts the screens build from the program's answers.
import type { SyncResult } from "./types";

/** "ABCDEFGH" -> "ABCD-EFGH": codes over 4 characters are split after ceil(n / 2) characters. */
export function formatUserCode(code: string): string {
  const chars = Array.from(code);
  if (chars.length <= 4) return code;
  const half = Math.ceil(chars.length / 2);
  return `${chars.slice(0, half).join("")}-${chars.slice(half).join("")}`;
}

function plural(count: number, noun: string): string {
  return `${count} ${noun}${count === 1 ? "" : "s"}`;
}

/** "0 printers connected", "1 printer connected", ... */
export function printersLine(count: number): string {
  return `${plural(count, "printer")} connected`;
}

/** The toast after "Refresh": "Found 1 printer", "Found 3 printers". */
export function refreshText(count: number): string {
  return `Found ${plural(count, "printer")}`;
}

export type SyncToast = { kind: "success" | "error"; text: string; rateLimited: boolean };

/** The toast that a sync answer turns into, and whether the rate-limited note stays. */
export function syncToast(result: SyncResult): SyncToast {
  if (result.rateLimited) {
    return { kind: "success", text: "Rate limited — try again later", rateLimited: true };
  }
  // The service refused the list or could not be reached: nothing was synced.
  if (!result.success) return { kind: "error", text: "Failed to sync printers", rateLimited: false };
  const parts: string[] = [];
  if (result.synced > 0) parts.push(`Synced ${result.synced}`);
  if (result.failed > 0) parts.push(`Failed ${result.failed}`);
  const detail = parts.length > 0 ? parts.join(", ") : "No printers to sync";
  return { kind: "success", text: `Sync complete: ${detail}`, rateLimited: false };
}

/** 1.5 -> "$1.50", -1.5 -> "-$1.50". */
export function formatMoney(amount: number): string {
  return `${amount < 0 ? "-" : ""}$${Math.abs(amount).toFixed(2)}`;
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local time as "2025/03/07 09:05". */
export function formatDateTime(date: Date): string {
  return (
    `${date.getFullYear()}/${two(date.getMonth() + 1)}/${two(date.getDate())} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}`
  );
}
