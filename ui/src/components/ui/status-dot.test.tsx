// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { StatusDot } from "./status-dot";

const pulsing = () => document.documentElement.hasAttribute("data-pulse");
let visibility: DocumentVisibilityState = "visible";

function setVisibility(state: DocumentVisibilityState) {
  visibility = state;
  act(() => void document.dispatchEvent(new Event("visibilitychange")));
}

beforeEach(() => {
  vi.useFakeTimers();
  visibility = "visible";
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("the halos' shared pulse", () => {
  it("beats while a halo is shown on a visible page, and stops with the last halo", () => {
    const first = render(<StatusDot dot="bg-emerald-500" halo="bg-emerald-500/75" />);
    const second = render(<StatusDot dot="bg-amber-500" halo="bg-amber-500/75" />);
    expect(pulsing()).toBe(true);
    act(() => void vi.advanceTimersByTime(800));
    expect(pulsing()).toBe(false);
    act(() => void vi.advanceTimersByTime(1600));
    expect(pulsing()).toBe(true);
    expect(vi.getTimerCount()).toBe(1);

    first.unmount();
    act(() => void vi.advanceTimersByTime(800));
    expect(pulsing()).toBe(false);
    expect(vi.getTimerCount()).toBe(1);
    second.unmount();
    expect(vi.getTimerCount()).toBe(0);
    act(() => void vi.advanceTimersByTime(5000));
    expect(pulsing()).toBe(false);
  });

  it("rests while the page is hidden and starts again when it is shown", () => {
    render(<StatusDot dot="bg-emerald-500" halo="bg-emerald-500/75" />);
    setVisibility("hidden");
    expect(pulsing()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    setVisibility("visible");
    expect(pulsing()).toBe(true);
    expect(vi.getTimerCount()).toBe(1);
  });

  it("does not run for a dot without a halo", () => {
    render(<StatusDot dot="bg-slate-500" />);
    expect(pulsing()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});
