// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ada, printer, shop } from "@/lib/testing/fixtures";
import { calls, deferred, emit, refuse, scriptBridge, scriptMore, type Script } from "@/lib/testing/scriptedBridge";
import type { PrinterInfo } from "@/lib/types";
import { App } from "./App";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

let printers: PrinterInfo[];

beforeEach(() => {
  printers = [printer("Front Desk"), printer("Bar")];
  vi.spyOn(console, "error").mockImplementation(() => {});
  scriptBridge({
    get_session: () => ada,
    get_selected_organization: () => shop,
    get_organizations: () => [shop],
    get_printers: () => printers,
    get_connection_status: () => ({ status: "connected" }),
    reconnect_realtime: () => null,
    sign_out: () => null,
  });
});

async function showPanel(script: Script = {}) {
  scriptMore(script);
  render(<App />);
  await screen.findByText("Control Panel");
  await act(async () => {});
}

// Toasts appear once the toast library has loaded (the first time in a run takes a while).
const toastText = (text: string) => screen.findByText(text, { selector: "[data-title]" }, { timeout: 5000 });

describe("the control panel", () => {
  it("shows the user, the organization, the printers, the stat cards and the test prints", async () => {
    await showPanel();
    expect(screen.getByText("Tembra Printers")).toBeTruthy();
    expect(screen.getByAltText("Tembra")).toBeTruthy();
    expect(screen.getByText("shop on the corner")).toBeTruthy();
    expect(screen.getByText("S")).toBeTruthy();
    expect(screen.getByText("ada Lovelace")).toBeTruthy();
    expect(screen.getByText("A")).toBeTruthy();
    expect(screen.getByText("2 printers connected")).toBeTruthy();
    expect(screen.getAllByText("Ready")).toHaveLength(2);
    expect(screen.getByText("Print Tests")).toBeTruthy();
    expect(screen.getByText("Test receipt")).toBeTruthy();
    expect(screen.getByText("Kitchen")).toBeTruthy();
    const stats = ["Printers", "Online", "Active Job"].map((label) => screen.getByText(label, { selector: "p" }).closest("div")!.textContent);
    expect(stats).toEqual(["2Printers", "2Online", "—Active Job"]);
  });

  it("with no printers says so, shows 0, — and — and no test prints", async () => {
    printers = [];
    await showPanel();
    expect(screen.getByText("0 printers connected")).toBeTruthy();
    expect(screen.getByText("No printers detected")).toBeTruthy();
    expect(screen.getByText("Connect a printer and refresh to see it here.")).toBeTruthy();
    expect(screen.queryByText("Print Tests")).toBeNull();
    const stats = ["Printers", "Online", "Active Job"].map((label) => screen.getByText(label, { selector: "p" }).closest("div")!.textContent);
    expect(stats).toEqual(["0Printers", "—Online", "—Active Job"]);
  });

  it.each([
    ["connected", "Live", false],
    ["connecting", "Connecting", false],
    ["disconnected", "Offline", true],
    ["error", "Error", true],
  ])("follows the connection status %s: %s, Retry %s", async (status, label, retry) => {
    await showPanel();
    await emit("connectionStatusChanged", { status });
    const badge = screen.getByTestId("connection-badge");
    expect(within(badge).getByText(label)).toBeTruthy();
    const button = within(badge).queryByRole("button", { name: "Retry" });
    expect(!!button).toBe(retry);
    if (button) {
      expect(button.getAttribute("title")).toBe("Retry connection");
      fireEvent.click(button);
      await waitFor(() => expect(calls("reconnect_realtime")).toHaveLength(1));
    }
  });

  it("signs out at once", async () => {
    await showPanel();
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    expect(screen.getByRole("button", { name: "Sign In" })).toBeTruthy();
    expect(calls("sign_out")).toHaveLength(1);
  });
});

describe("Sync Printers", () => {
  it.each([
    [{ success: true, synced: 2, failed: 0 }, "success", "Sync complete: Synced 2"],
    [{ success: true, synced: 0, failed: 0 }, "success", "Sync complete: No printers to sync"],
    [{ success: false, synced: 0, failed: 2 }, "error", "Failed to sync printers"],
  ])("answered %j shows the %s toast %s", async (result, kind, text) => {
    const answer = deferred();
    await showPanel({ sync_printers: () => answer.promise });
    fireEvent.click(screen.getByRole("button", { name: "Sync Printers" }));
    expect(await toastText("Syncing printers...")).toBeTruthy();
    await act(async () => answer.resolve(result));
    const toast = await toastText(text);
    expect(toast.closest("[data-sonner-toast]")!.getAttribute("data-type")).toBe(kind);
    expect(screen.queryByText("Syncing printers...")).toBeNull();
  });

  it("shows the failure of the command as an error toast", async () => {
    await showPanel({ sync_printers: () => refuse("No organization selected") });
    fireEvent.click(screen.getByRole("button", { name: "Sync Printers" }));
    const toast = await toastText("Failed to sync printers");
    expect(toast.closest("[data-sonner-toast]")!.getAttribute("data-type")).toBe("error");
    expect(console.error).toHaveBeenCalledWith("Failed to sync printers:", expect.any(Error));
  });

  it("keeps the rate-limited note until the next answer", async () => {
    await showPanel({ sync_printers: () => ({ success: false, synced: 0, failed: 2, rateLimited: true, retryAfter: 9 }) });
    fireEvent.click(screen.getByRole("button", { name: "Sync Printers" }));
    expect(await toastText("Rate limited — try again later")).toBeTruthy();
    expect(screen.getByText("Rate limited — try again later", { selector: "span" })).toBeTruthy();

    scriptMore({ sync_printers: () => ({ success: true, synced: 2, failed: 0 }) });
    fireEvent.click(screen.getByRole("button", { name: "Sync Printers" }));
    expect(await toastText("Sync complete: Synced 2")).toBeTruthy();
    expect(screen.queryByText("Rate limited — try again later", { selector: "span" })).toBeNull();
  });
});

describe("Refresh", () => {
  it.each([
    [[printer("Front Desk")], "Found 1 printer"],
    [[printer("A"), printer("B"), printer("C")], "Found 3 printers"],
  ])("reloads the list and counts %j", async (list, text) => {
    await showPanel();
    printers = list;
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(await toastText(text)).toBeTruthy();
    expect(screen.getByText(`${list.length} printer${list.length === 1 ? "" : "s"} connected`)).toBeTruthy();
  });

  it("says when the list cannot be read", async () => {
    await showPanel();
    scriptMore({ get_printers: () => refuse("CUPS is gone") });
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(await toastText("Failed to refresh printers")).toBeTruthy();
    expect(screen.getByText("2 printers connected")).toBeTruthy();
  });
});

describe("the test prints", () => {
  it.each([
    ["Receipt", "receipt", "Tembra Test Receipt"],
    ["Ticket", "ticket", "kitchen"],
  ])("%s sends a new payload stamped at the click", async (label, type, marker) => {
    await showPanel({ print_test_page: () => null });
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date("2026-05-04T03:02:01.123Z"));
    fireEvent.click(screen.getByRole("button", { name: new RegExp(`^${label}`) }));
    expect(await toastText(`Test ${type} sent to printer`)).toBeTruthy();
    const [[, args]] = calls("print_test_page");
    const data = args.data as { type: string; payload: { orderInfo: { createdAt: string } } };
    expect(data.type).toBe(type);
    expect(data.payload.orderInfo.createdAt).toBe("2026-05-04T03:02:01.123Z");
    expect(JSON.stringify(data.payload)).toContain(marker);
  });

  it("says when a test print fails", async () => {
    const answer = deferred();
    await showPanel({ print_test_page: () => answer.promise });
    fireEvent.click(screen.getByRole("button", { name: /^Ticket/ }));
    expect(await toastText("Printing ticket...")).toBeTruthy();
    await act(async () => answer.reject("No default printer"));
    expect(await toastText("Failed to print ticket")).toBeTruthy();
    expect(console.error).toHaveBeenCalledWith("Print test ticket failed:", expect.any(Error));
  });
});

describe("the launch-at-login card", () => {
  it("stays absent when the program cannot tell", async () => {
    await showPanel();
    expect(calls("get_auto_start_enabled")).toHaveLength(1);
    expect(screen.queryByText("Launch on startup")).toBeNull();
  });

  it("shows the value and changes it, with a toast", async () => {
    await showPanel({ get_auto_start_enabled: () => false, set_auto_start: () => null });
    expect(screen.getByText("Automatically start when you log in")).toBeTruthy();
    const toggle = screen.getByRole("switch", { name: "Launch on startup" });
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(toggle);
    expect(await toastText("Launch on startup enabled")).toBeTruthy();
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(toggle);
    expect(await toastText("Launch on startup disabled")).toBeTruthy();
    expect(calls("set_auto_start").map(([, a]) => a)).toEqual([{ enabled: true }, { enabled: false }]);
  });

  it("flips at once, ignores a second click while the change runs, and returns on failure", async () => {
    const answer = deferred();
    await showPanel({ get_auto_start_enabled: () => true, set_auto_start: () => answer.promise });
    const toggle = screen.getByRole("switch", { name: "Launch on startup" });
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    expect(toggle.hasAttribute("disabled")).toBe(true);
    fireEvent.click(toggle);
    expect(calls("set_auto_start")).toEqual([["set_auto_start", { enabled: false }]]);

    await act(async () => answer.reject("Permission denied (os error 13)"));
    expect(await toastText("Failed to update startup setting")).toBeTruthy();
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    expect(toggle.hasAttribute("disabled")).toBe(false);
    expect(console.error).toHaveBeenCalledWith("Failed to set auto-start:", expect.any(Error));
  });
});

describe("the receipt preview", () => {
  it("shows and hides the sample receipt", async () => {
    await showPanel();
    expect(screen.queryByTestId("receipt-preview")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show Receipt Preview" }));
    const preview = screen.getByTestId("receipt-preview");
    const text = preview.textContent!;
    for (const part of [
      "Receipt No#0042",
      "Order Type:Dine In",
      "Table:តុ ៥",
      "Payment:Cash",
      "Status:Completed",
      "ត្រីអាំងប៊ឺរក្រូចឆ្មារ x2$17.00",
      "$8.50 × 2$17.00",
      "Size: ធំ (+$2.00 × 2)",
      "Modifier: ហិរបន្ថែម (+$0.50)",
      "Note: បន្លែសុទ្ធ",
      "Subtotal:$24.50",
      "Discount:-$1.50",
      "Service Charge:$2.45",
      "Tax:$2.55",
      "Total:$28.00",
      "Thank you for your visit",
      "Powered by Tembra",
    ]) {
      expect(text).toContain(part);
    }
    expect(text).toMatch(/Date\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}/);
    fireEvent.click(screen.getByRole("button", { name: "Hide Receipt Preview" }));
    expect(screen.queryByTestId("receipt-preview")).toBeNull();
  });
});
