// @vitest-environment jsdom
import { act, cleanup, render, renderHook, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ada, printer, shop } from "@/lib/testing/fixtures";
import { calls, deferred, emit, scriptBridge, scriptMore } from "@/lib/testing/scriptedBridge";
import { App } from "@/screens/App";
import { AuthProvider, useAuth } from "./AuthProvider";
import { useConnectionStatusContext } from "./ConnectionStatusProvider";
import { OrganizationProvider, useOrganization } from "./OrganizationProvider";
import { PrinterProvider, usePrinterContext } from "./PrinterProvider";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const signedIn = {
  get_session: () => ada,
  get_selected_organization: () => shop,
  get_organizations: () => [shop],
  get_printers: () => [printer("Front Desk")],
  get_connection_status: () => ({ status: "connected" }),
  sign_out: () => null,
  sync_printers: () => ({ success: true, synced: 1, failed: 0 }),
};

describe("hooks outside their provider", () => {
  it.each([
    [useAuth, "useAuth must be used within an AuthProvider"],
    [useOrganization, "useOrganization must be used within an OrganizationProvider"],
    [usePrinterContext, "usePrinterContext must be used within a PrinterProvider"],
    [useConnectionStatusContext, "useConnectionStatusContext must be used within a ConnectionStatusProvider"],
  ])("%o throws", (hook, text) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => hook())).toThrow(text);
  });
});

describe("the providers", () => {
  beforeEach(() => scriptBridge(signedIn));

  it("starts on the loading view and shows the panel of a signed-in user with a selection", async () => {
    const session = deferred();
    scriptMore({ get_session: () => session.promise });
    render(<App />);
    expect(screen.getByRole("status", { name: "Loading" })).toBeTruthy();
    await act(async () => session.resolve(ada));
    expect(await screen.findByText("Control Panel")).toBeTruthy();
    expect(await screen.findByText("Front Desk")).toBeTruthy();
    expect(screen.getByText("Live")).toBeTruthy();
  });

  it("keeps an event that arrives before the start-up connection answer", async () => {
    const answer = deferred<{ status: string }>();
    scriptMore({ get_connection_status: () => answer.promise });
    render(<App />);
    expect(await screen.findByText("Offline")).toBeTruthy();
    await emit("connectionStatusChanged", { status: "connecting" });
    await act(async () => answer.resolve({ status: "error" }));
    expect(screen.getByText("Connecting")).toBeTruthy();
    await emit("connectionStatusChanged", { status: "error" });
    expect(screen.getByText("Error")).toBeTruthy();
  });

  it("empties printers and organizations at once on sign-out and loads them anew at the next sign-in", async () => {
    const seen: { printers: number; organizations: number; organization: unknown }[] = [];
    let auth: ReturnType<typeof useAuth> | undefined;
    function Probe() {
      auth = useAuth();
      const { printers } = usePrinterContext();
      const { organizations, organization } = useOrganization();
      seen.push({ printers: printers.length, organizations: organizations.length, organization });
      return null;
    }
    render(
      <AuthProvider>
        <OrganizationProvider>
          <PrinterProvider>
            <Probe />
          </PrinterProvider>
        </OrganizationProvider>
      </AuthProvider>,
    );
    await waitFor(() => expect(seen.at(-1)).toEqual({ printers: 1, organizations: 1, organization: shop }));
    seen.length = 0;
    act(() => auth!.signOut());
    // Every render after the sign-out, the first one included, shows nothing of the old user.
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.every((v) => v.printers === 0 && v.organizations === 0 && v.organization === null)).toBe(true);
    expect(calls("sign_out")).toHaveLength(1);

    await emit("sessionChanged", { user: ada });
    await waitFor(() => expect(seen.at(-1)).toEqual({ printers: 1, organizations: 1, organization: shop }));
    expect(calls("get_printers")).toHaveLength(2);
    expect(calls("get_organizations")).toHaveLength(2);
  });

  it("drops organizations that arrive after a sign-out, also once signed in again", async () => {
    const lists = [deferred<unknown[]>(), deferred<unknown[]>()];
    scriptMore({
      get_selected_organization: () => null,
      get_organizations: () => lists[calls("get_organizations").length - 1].promise,
    });
    render(<App />);
    await waitFor(() => expect(calls("get_organizations")).toHaveLength(1));
    await emit("sessionChanged", { user: null });
    expect(screen.getByRole("button", { name: "Sign In" })).toBeTruthy();
    await emit("sessionChanged", { user: ada });
    await waitFor(() => expect(calls("get_organizations")).toHaveLength(2));
    await act(async () => {
      lists[1].resolve([]);
      lists[0].resolve([shop]);
    });
    expect(await screen.findByText("No organizations found.")).toBeTruthy();
  });

  it("shows a fallback warning naming the missing and the used printer, whose action syncs", async () => {
    render(<App />);
    await screen.findByText("Control Panel");
    await emit("printerFallback", { fallbackName: "Counter", requestedName: "Kitchen" });
    expect(
      await screen.findByText('Printer "Kitchen" not found, using "Counter" instead', undefined, { timeout: 5000 }),
    ).toBeTruthy();
    const notice = screen.getByText('Printer "Kitchen" not found, using "Counter" instead').closest("[data-sonner-toast]");
    await act(async () => within(notice as HTMLElement).getByRole("button", { name: "Sync Printers" }).click());
    await waitFor(() => expect(calls("sync_printers")).toHaveLength(1));
  });
});
