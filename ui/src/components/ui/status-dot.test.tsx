// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StatusDot } from "./status-dot";

// The pulse runs on the wall clock (800 ms wide, then 1600 ms at rest).
const pulsing = () => document.documentElement.hasAttribute("data-pulse");
const wait = (ms: number) => act(() => new Promise<void>((resolve) => setTimeout(resolve, ms)));
let visibility: DocumentVisibilityState = "visible";

function setVisibility(state: DocumentVisibilityState) {
  visibility = state;
  act(() => void document.dispatchEvent(new Event("visibilitychange")));
}

beforeEach(() => {
  visibility = "visible";
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("the halos' shared pulse", () => {
  it("beats while a halo is shown on a visible page, and stops with the last halo", async () => {
    const first = render(<StatusDot dot="bg-emerald-500" halo="bg-emerald-500/75" />);
    const second = render(<StatusDot dot="bg-amber-500" halo="bg-amber-500/75" />);
    expect(pulsing()).toBe(true);
    await wait(900);
    expect(pulsing()).toBe(false);
    first.unmount();
    await wait(1600);
    expect(pulsing()).toBe(true);
    second.unmount();
    expect(pulsing()).toBe(false);
    await wait(1700);
    expect(pulsing()).toBe(false);
  });

  it("rests while the page is hidden, starts again when it is shown, and ignores a faked clock", async () => {
    render(<StatusDot dot="bg-emerald-500" halo="bg-emerald-500/75" />);
    setVisibility("hidden");
    expect(pulsing()).toBe(false);
    setVisibility("visible");
    expect(pulsing()).toBe(true);
    vi.useFakeTimers();
    try {
      await act(() => vi.advanceTimersByTimeAsync(2 ** 31 - 1));
      expect(pulsing()).toBe(true);
    } finally {
      vi.useRealTimers();
    }
    await wait(900);
    expect(pulsing()).toBe(false);
  });

  it("does not run for a dot without a halo", async () => {
    render(<StatusDot dot="bg-slate-500" />);
    expect(pulsing()).toBe(false);
    await wait(50);
    expect(pulsing()).toBe(false);
  });
});
