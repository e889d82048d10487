// @vitest-environment jsdom
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

afterEach(() => {
  cleanup();
  vi.resetModules();
  vi.doUnmock("./sonner");
  vi.restoreAllMocks();
});

// The first load of the toast library in a test run takes a while.
const shown = (text: string) => screen.findByText(text, { selector: "[data-title]" }, { timeout: 20_000 });
const typeOf = (title: HTMLElement) => title.closest("[data-sonner-toast]")!.getAttribute("data-type");

describe("toasts shown before the toast area has loaded", () => {
  it("appear, in order, once it has", async () => {
    const { toast, Toaster } = await import("./toast");
    toast.warning("first");
    toast.error("second");
    render(<Toaster />);
    const titles = await Promise.all([shown("first"), shown("second")]);
    expect(titles.map(typeOf)).toEqual(["warning", "error"]);
  });

  it("keep their id: a loading toast is replaced by its outcome", async () => {
    const { toast, Toaster } = await import("./toast");
    const id = toast.loading("Syncing printers...");
    toast.success("Sync complete: Synced 2", { id });
    render(<Toaster />);
    expect(typeOf(await shown("Sync complete: Synced 2"))).toBe("success");
    expect(screen.queryByText("Syncing printers...")).toBeNull();
  });
});

it("a toast area that cannot load leaves the page standing, without toasts", async () => {
  const error = vi.spyOn(console, "error").mockImplementation(() => {});
  vi.doMock("./sonner", () => {
    throw new Error("chunk missing");
  });
  const { toast, Toaster } = await import("./toast");
  render(
    <div>
      <p>Control Panel</p>
      <Toaster />
    </div>,
  );
  toast.error("never shown");
  await vi.waitFor(() => expect(error).toHaveBeenCalledWith("Failed to load the toasts:", expect.anything()));
  expect(screen.getByText("Control Panel")).toBeTruthy();
  expect(screen.queryByText("never shown")).toBeNull();
});
