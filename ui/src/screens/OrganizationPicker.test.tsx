// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { ada, bakery, shop } from "@/lib/testing/fixtures";
import { calls, deferred, refuse, scriptBridge, scriptMore } from "@/lib/testing/scriptedBridge";
import type { OrganizationInfo } from "@/lib/types";
import { App } from "./App";

afterEach(cleanup);

beforeEach(() =>
  scriptBridge({
    get_session: () => ada,
    get_selected_organization: () => null,
    get_organizations: () => [shop, bakery],
    get_printers: () => [],
    get_connection_status: () => ({ status: "disconnected" }),
    clear_selected_organization: () => null,
  }),
);

describe("the organization picker", () => {
  it("lists the organizations with their initial, name and slug; a click selects one and shows the panel", async () => {
    const chosen = deferred<OrganizationInfo>();
    scriptMore({ set_selected_organization: () => chosen.promise });
    render(<App />);
    expect(await screen.findByText("Select Organization")).toBeTruthy();
    expect(screen.getByText("Choose the organization you want to use with this printer client.")).toBeTruthy();
    const buttons = screen.getAllByRole("button").filter((b) => b.textContent !== "Refresh");
    expect(buttons.map((b) => b.textContent)).toEqual(["Sshop on the cornershop", "BBakerybakery-central"]);

    fireEvent.click(buttons[1]);
    expect(calls("set_selected_organization")).toEqual([["set_selected_organization", { organizationId: "org-2" }]]);
    expect(screen.getByRole("status", { name: "Loading" })).toBeTruthy();
    await act(async () => chosen.resolve(bakery));
    expect(await screen.findByText("Control Panel")).toBeTruthy();
    expect(screen.getByText("Bakery")).toBeTruthy();

    // "Change" clears the selection and brings the picker back.
    fireEvent.click(screen.getByRole("button", { name: "Change" }));
    expect(await screen.findByText("Select Organization")).toBeTruthy();
    expect(calls("clear_selected_organization")).toHaveLength(1);
  });

  it("brings the picker back with the error over the unchanged list when the selection fails", async () => {
    scriptMore({ set_selected_organization: () => refuse("Forbidden") });
    render(<App />);
    fireEvent.click(await screen.findByText("Bakery"));
    expect((await screen.findByRole("alert")).textContent).toBe("Forbidden");
    expect(screen.getByText("shop on the corner")).toBeTruthy();
  });

  it("shows the load error, also with the empty-list texts, and Refresh loads both again", async () => {
    scriptMore({ get_selected_organization: () => shop, get_organizations: () => refuse("Failed to fetch organizations") });
    render(<App />);
    expect((await screen.findByRole("alert")).textContent).toBe("Failed to fetch organizations");
    expect(screen.getByText("No organizations found.")).toBeTruthy();
    expect(screen.getByText("Make sure your account is a member of at least one organization.")).toBeTruthy();

    scriptMore({ get_selected_organization: () => null, get_organizations: () => [shop] });
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(await screen.findByText("shop on the corner")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(calls("get_selected_organization")).toHaveLength(2);
    expect(calls("get_organizations")).toHaveLength(2);
  });

  it("says so when the account has no organization", async () => {
    scriptMore({ get_organizations: () => [] });
    render(<App />);
    expect(await screen.findByText("No organizations found.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Refresh" })).toBeTruthy();
  });
});
