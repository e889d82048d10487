// @vitest-environment jsdom
import { screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

// The page as the program loads it, but without the shell's bridge: the entry runs on import.
const page = vi.hoisted(() => {
  document.body.innerHTML = '<div id="root"></div>';
  return {
    bridge: (window as { __TEMBRA_IPC__?: unknown }).__TEMBRA_IPC__,
    errors: vi.spyOn(console, "error").mockImplementation(() => {}),
  };
});
import "./main";

describe("the page's script without the shell's bridge", () => {
  it("logs that the print renderer did not start and shows the screens all the same", async () => {
    expect(page.bridge).toBeUndefined();
    // With no bridge no command answers: nobody is signed in, the sign-in screen shows, and the
    // toast area beside it loads.
    expect(await screen.findByRole("button", { name: "Sign In" }, { timeout: 10_000 })).toBeTruthy();
    await vi.waitFor(() => expect(document.querySelector('section[aria-label^="Notifications"]')).not.toBeNull(), {
      timeout: 10_000,
    });
    // Its mount effects run after it appears: let them, before the page is torn down.
    await new Promise((resolve) => setTimeout(resolve, 100));
    await vi.waitFor(() =>
      expect(page.errors).toHaveBeenCalledWith("Failed to start print renderer:", expect.any(TypeError)),
    );
    expect(page.errors.mock.calls.filter(([text]) => text === "Failed to start print renderer:")).toHaveLength(1);
  });
});
