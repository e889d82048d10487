// What one answer of the approval poll leads to (the provider keeps the timer).
import type { DeviceAuthStatus, UserInfo } from "./types";

export const MAX_RETRIES = 3;
const SLOW_DOWN_STEP_SECONDS = 5;
// The longest delay a browser timer holds; a longer one fires at once.
export const MAX_TIMER_DELAY_MS = 2 ** 31 - 1;

/** The timer delay for an interval in seconds, clamped to what setTimeout honours. */
export function pollDelayMs(intervalSeconds: number): number {
  const ms = intervalSeconds * 1000;
  if (!Number.isFinite(ms) || ms > MAX_TIMER_DELAY_MS) return MAX_TIMER_DELAY_MS;
  return Math.max(0, ms);
}

export type PollOutcome =
  | { next: "poll"; interval: number; retry: number }
  | { next: "authorized"; user: UserInfo }
  | { next: "denied" }
  | { next: "expired" }
  | { next: "error"; message: string };

/** The next step after `answer`, for a poll made with `interval` seconds and retry number `retry`. */
export function pollOutcome(answer: DeviceAuthStatus, interval: number, retry: number): PollOutcome {
  switch (answer.status) {
    case "authorized":
      return { next: "authorized", user: answer.user };
    case "denied":
      return { next: "denied" };
    case "expired":
      return { next: "expired" };
    case "pending":
      return { next: "poll", interval, retry: 0 };
    case "slow_down":
      return { next: "poll", interval: interval + SLOW_DOWN_STEP_SECONDS, retry: 0 };
    case "error":
      if (answer.error.toLowerCase().includes("invalid device code") && retry < MAX_RETRIES) {
        return { next: "poll", interval, retry: retry + 1 };
      }
      return { next: "error", message: answer.error };
    default:
      return { next: "error", message: `Unexpected status ${(answer as { status: unknown }).status}` };
  }
}
