import { describe, expect, it } from "vitest";
import { MAX_TIMER_DELAY_MS, pollDelayMs, pollOutcome } from "./devicePolling";
import { formatDateTime, formatMoney, formatUserCode, printersLine, refreshText, syncToast } from "./format";

describe("the user code as shown", () => {
  it.each([
    ["ABCDEFGH", "ABCD-EFGH"],
    ["ABCDEFG", "ABCD-EFG"],
    ["ABC", "ABC"],
    ["ABCD", "ABCD"],
    ["ABCDE", "ABC-DE"],
    ["AB-CD-EF", "AB-C-D-EF"],
    ["", ""],
    // Characters, not UTF-16 units: a code point outside the BMP is one character.
    ["😀😀😀😀😀", "😀😀😀-😀😀"],
  ])("%s shows as %s", (code, shown) => {
    expect(formatUserCode(code)).toBe(shown);
  });
});

describe("counts in words", () => {
  it.each([
    [0, "0 printers connected", "Found 0 printers"],
    [1, "1 printer connected", "Found 1 printer"],
    [2, "2 printers connected", "Found 2 printers"],
    [3, "3 printers connected", "Found 3 printers"],
  ])("%i printers", (count, line, found) => {
    expect(printersLine(count)).toBe(line);
    expect(refreshText(count)).toBe(found);
  });
});

describe("the toast of a sync answer", () => {
  it.each([
    [{ success: true, synced: 2, failed: 1 }, "success", "Sync complete: Synced 2, Failed 1", false],
    [{ success: true, synced: 3, failed: 0 }, "success", "Sync complete: Synced 3", false],
    [{ success: true, synced: 0, failed: 0 }, "success", "Sync complete: No printers to sync", false],
    [{ success: false, synced: 0, failed: 3, rateLimited: true, retryAfter: 42 }, "success", "Rate limited — try again later", true],
    [{ success: false, synced: 0, failed: 3, rateLimited: true }, "success", "Rate limited — try again later", true],
    // The service refused the list or was unreachable: that is a failure, not "Sync complete".
    [{ success: false, synced: 0, failed: 3 }, "error", "Failed to sync printers", false],
  ] as const)("%j", (result, kind, text, rateLimited) => {
    expect(syncToast(result)).toEqual({ kind, text, rateLimited });
  });
});

describe("money and dates of the receipt preview", () => {
  it.each([
    [1.5, "$1.50"],
    [-1.5, "-$1.50"],
    [0, "$0.00"],
    [28, "$28.00"],
    [1234.5, "$1234.50"],
  ])("%d is %s", (amount, text) => {
    expect(formatMoney(amount)).toBe(text);
  });

  it.each([
    [new Date(2025, 2, 7, 9, 5, 59), "2025/03/07 09:05"],
    [new Date(2024, 11, 31, 23, 59), "2024/12/31 23:59"],
    [new Date(2026, 0, 1, 0, 0), "2026/01/01 00:00"],
  ])("%s is %s in local time", (date, text) => {
    expect(formatDateTime(date)).toBe(text);
  });
});

describe("the approval poll", () => {
  it.each([
    [0, 0],
    [5, 5000],
    [2_147_483, 2_147_483_000],
    // Beyond what a timer holds it would fire at once: the delay stays at the timer's limit.
    [2_147_484, MAX_TIMER_DELAY_MS],
    [Number.MAX_SAFE_INTEGER, MAX_TIMER_DELAY_MS],
  ])("an interval of %d s waits %d ms", (seconds, ms) => {
    expect(pollDelayMs(seconds)).toBe(ms);
  });

  const user = { id: "u", name: "U", email: "u@x" };
  it.each([
    [{ status: "pending" }, 5, 2, { next: "poll", interval: 5, retry: 0 }],
    [{ status: "slow_down" }, 5, 1, { next: "poll", interval: 10, retry: 0 }],
    [{ status: "slow_down" }, 0, 0, { next: "poll", interval: 5, retry: 0 }],
    [{ status: "authorized", user }, 5, 0, { next: "authorized", user }],
    [{ status: "denied" }, 5, 0, { next: "denied" }],
    [{ status: "expired" }, 5, 0, { next: "expired" }],
    [{ status: "error", error: "Invalid device code" }, 5, 0, { next: "poll", interval: 5, retry: 1 }],
    [{ status: "error", error: "the INVALID DEVICE CODE was sent" }, 5, 2, { next: "poll", interval: 5, retry: 3 }],
    [{ status: "error", error: "invalid device code" }, 5, 3, { next: "error", message: "invalid device code" }],
    [{ status: "error", error: "invalid_grant" }, 5, 0, { next: "error", message: "invalid_grant" }],
  ] as const)("%j at interval %d, retry %d", (answer, interval, retry, outcome) => {
    expect(pollOutcome(answer, interval, retry)).toEqual(outcome);
  });
});
