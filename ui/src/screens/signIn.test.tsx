// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ada, deviceCode } from "@/lib/testing/fixtures";
import { calls, deferred, emit, refuse, scriptBridge, scriptMore } from "@/lib/testing/scriptedBridge";
import type { DeviceAuthStatus } from "@/lib/types";
import { App } from "./App";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const signedOut = {
  get_session: () => null,
  get_connection_status: () => ({ status: "disconnected" }),
  request_device_code: () => deviceCode,
  open_external_url: () => null,
  sign_out: () => null,
};

async function showSignIn() {
  render(<App />);
  return screen.findByRole("button", { name: "Sign In" });
}

describe("signing in", () => {
  beforeEach(() => scriptBridge(signedOut));

  it("shows the sign-in card, then the code screen after Sign In, with the browser opened", async () => {
    const code = deferred<typeof deviceCode>();
    scriptMore({ request_device_code: () => code.promise });
    const button = await showSignIn();
    expect(screen.getByText("Tembra Printer Client")).toBeTruthy();
    expect(screen.getByText("Sign in to access your printers and manage print jobs.")).toBeTruthy();

    fireEvent.click(button);
    expect(await screen.findByText("Requesting device code...")).toBeTruthy();
    await act(async () => code.resolve(deviceCode));

    expect(await screen.findByText("Authorize Device")).toBeTruthy();
    expect(screen.getByText("We've opened your browser. Complete sign-in there to continue.")).toBeTruthy();
    expect(screen.getByText("Enter this code:")).toBeTruthy();
    expect(screen.getByTestId("user-code").textContent).toBe("ABCD-EFGH");
    expect(screen.getByText("Or visit:")).toBeTruthy();
    expect(screen.getByText("https://id.example/device")).toBeTruthy();
    expect(screen.getByText("Waiting for authorization...")).toBeTruthy();
    expect(calls("open_external_url")).toEqual([["open_external_url", { url: deviceCode.verificationUriWithRedirect }]]);
  });

  it("shows the code screen also when the browser cannot be opened", async () => {
    scriptMore({ open_external_url: () => refuse("Failed to open URL") });
    fireEvent.click(await showSignIn());
    expect(await screen.findByText("Authorize Device")).toBeTruthy();
  });

  it.each([
    ["denied", { status: "denied" }, "Access Denied", "Access was denied. Please try again."],
    ["expired", { status: "expired" }, "Code Expired", "The code has expired. Please try again."],
    ["an error", { status: "error", error: "Unknown error" }, "Error", "Unknown error"],
  ] as const)("ends on %s with its failure screen, and Try Again asks for a new code", async (_n, answer, title, text) => {
    scriptMore({ poll_device_auth_status: () => answer });
    const button = await showSignIn();
    vi.useFakeTimers();
    fireEvent.click(button);
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(screen.getByText(title)).toBeTruthy();
    expect(screen.getByText(text)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Try Again" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(calls("request_device_code")).toHaveLength(2);
    expect(screen.getByText("Authorize Device")).toBeTruthy();
  });

  it("shows the program's error when no device code comes", async () => {
    scriptMore({ request_device_code: () => refuse("API_URL is not configured") });
    fireEvent.click(await showSignIn());
    expect(await screen.findByText("API_URL is not configured")).toBeTruthy();
    expect(screen.getByText("Error")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Try Again" })).toBeTruthy();
  });

  it("copies the code as received and says Copied! for 2000 ms, restarted by a new click", async () => {
    const user = userEvent.setup();
    const button = await showSignIn();
    await user.click(button);
    await user.click(await screen.findByRole("button", { name: "Copy Code" }));
    expect(await navigator.clipboard.readText()).toBe("ABCDEFGH");
    expect(screen.getByRole("button", { name: "Copied!" })).toBeTruthy();

    vi.useFakeTimers();
    await act(() => vi.advanceTimersByTimeAsync(1500));
    fireEvent.click(screen.getByRole("button", { name: "Copied!" }));
    await act(() => vi.advanceTimersByTimeAsync(1500));
    expect(screen.getByRole("button", { name: "Copied!" })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(screen.getByRole("button", { name: "Copy Code" })).toBeTruthy();
  });

  it("leaves the button as it is when the clipboard refuses", async () => {
    const user = userEvent.setup();
    await user.click(await showSignIn());
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(navigator.clipboard, "writeText").mockRejectedValue(new Error("denied"));
    await user.click(await screen.findByRole("button", { name: "Copy Code" }));
    expect(error).toHaveBeenCalledWith("Failed to copy: ", expect.any(Error));
    expect(screen.getByRole("button", { name: "Copy Code" })).toBeTruthy();
  });
});

describe("the approval poll", () => {
  // Answers in order; the last one repeats.
  function answering(...answers: DeviceAuthStatus[]) {
    const times: number[] = [];
    let start = 0;
    scriptBridge({
      ...signedOut,
      request_device_code: () => ({ ...deviceCode, interval: current.interval }),
      poll_device_auth_status: (args) => {
        expect(args).toEqual({ deviceCode: "dc-1" });
        times.push(Date.now() - start);
        return answers[Math.min(times.length - 1, answers.length - 1)];
      },
    });
    const current = { interval: 5 };
    return {
      times,
      withInterval(interval: number) {
        current.interval = interval;
        return this;
      },
      async start() {
        vi.useFakeTimers();
        render(<App />);
        await act(() => vi.advanceTimersByTimeAsync(0));
        start = Date.now();
        fireEvent.click(screen.getByRole("button", { name: "Sign In" }));
        await act(async () => {});
        expect(screen.getByText("Authorize Device")).toBeTruthy();
      },
    };
  }
  const pending = { status: "pending" } as const;
  const slowDown = { status: "slow_down" } as const;

  it("polls at 5, 15, 30 and 45 s after slow_down, slow_down, pending", async () => {
    const poll = answering(slowDown, slowDown, pending);
    await poll.start();
    await act(() => vi.advanceTimersByTimeAsync(45_000));
    expect(poll.times).toEqual([5000, 15000, 30000, 45000]);
    await act(() => vi.advanceTimersByTimeAsync(14_999));
    expect(poll.times).toHaveLength(4);
  });

  it("with interval 0 polls right after each answer until slow_down raises it to 5 s", async () => {
    const poll = answering(pending, pending, slowDown, pending).withInterval(0);
    await poll.start();
    // (The fake clock moves a timeout of 0 set inside a timer by 1 ms, as browsers do by 4 ms.)
    await act(() => vi.advanceTimersByTimeAsync(10));
    expect(poll.times).toHaveLength(3);
    expect(poll.times[2]).toBeLessThan(10);
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(poll.times.slice(3)).toEqual([poll.times[2] + 5000, poll.times[2] + 10000]);
  });

  it("waits for the timer's longest delay when the interval is beyond it", async () => {
    const poll = answering(pending).withInterval(3_000_000);
    await poll.start();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(poll.times).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(2 ** 31 - 1 - 60_000));
    expect(poll.times).toEqual([2 ** 31 - 1]);
  });

  it("retries an invalid device code three times, one interval apart, then fails", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const poll = answering({ status: "error", error: "Invalid Device Code" });
    await poll.start();
    for (const retry of [1, 2, 3]) {
      await act(() => vi.advanceTimersByTimeAsync(5000));
      expect(screen.getByText(`(Retry ${retry}/3)`)).toBeTruthy();
      expect(console.log).toHaveBeenLastCalledWith(`[DeviceAuth] Retryable error: Invalid Device Code, retry ${retry}/3`);
    }
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(poll.times).toEqual([5000, 10000, 15000, 20000]);
    expect(screen.getByText("Error")).toBeTruthy();
    expect(screen.getByText("Invalid Device Code")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(poll.times).toHaveLength(4);
  });

  it("drops the retry note with the next pending answer", async () => {
    vi.spyOn(console, "log").mockImplementation(() => {});
    const poll = answering({ status: "error", error: "invalid device code" }, pending);
    await poll.start();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(screen.getByText("(Retry 1/3)")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(screen.queryByText(/Retry/)).toBeNull();
  });

  it("ends with the user when approved", async () => {
    const poll = answering(pending, { status: "authorized", user: ada });
    scriptMore({ get_selected_organization: () => null, get_organizations: () => [], get_printers: () => [] });
    await poll.start();
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(screen.getByText("Select Organization")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(poll.times).toEqual([5000, 10000]);
  });

  it("is cancelled by sessionChanged with no user, which shows the sign-in screen", async () => {
    const poll = answering(pending);
    await poll.start();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(poll.times).toEqual([5000]);
    await emit("sessionChanged", { user: null });
    expect(screen.getByRole("button", { name: "Sign In" })).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(poll.times).toEqual([5000]);
  });

  it("stops when the session ends while a poll is under way", async () => {
    const answer = deferred<DeviceAuthStatus>();
    const poll = answering(pending);
    scriptMore({ poll_device_auth_status: () => answer.promise });
    await poll.start();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(calls("poll_device_auth_status")).toHaveLength(1);
    await emit("sessionChanged", { user: null });
    await act(async () => answer.resolve(pending));
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(calls("poll_device_auth_status")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Sign In" })).toBeTruthy();
  });
});
