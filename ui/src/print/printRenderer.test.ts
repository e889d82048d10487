import { afterEach, describe, expect, it, vi } from "vitest";
import { installPrintRenderer } from "./printRenderer";
import { stubRenderBridge } from "@/lib/testing/renderBridge";

// The rasteriser's module cannot be loaded (a file missing from the build, say).
vi.mock("./renderPrintJob", () => {
  throw new Error("module missing");
});

describe("the printRender handler without its rasteriser", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("answers every request with the loading error instead of leaving it to time out", async () => {
    const bridge = stubRenderBridge();
    const { invoke } = bridge;
    installPrintRenderer();
    await vi.waitFor(() => expect(bridge.handler).toBeDefined());
    bridge.send({ jobId: "a", event: "receipt", data: {} });
    bridge.send({ jobId: "b", event: "ticket", data: {} });
    const submits = () => invoke.mock.calls.filter(([command]) => command === "submit_render_result");
    await vi.waitFor(() => expect(submits()).toHaveLength(2));
    for (const [, { result }] of submits()) expect(result.error).toMatch(/^Failed to load the print renderer: \S/);
    expect(submits().map(([, { result }]) => result.jobId).sort()).toEqual(["a", "b"]);
  });
});
