import { afterEach, describe, expect, it, vi } from "vitest";
import { installPrintRenderer } from "./printRenderer";
import { buildReceiptTestPayload } from "./testPayloads";
import { stubRenderBridge } from "@/lib/testing/renderBridge";

vi.mock("@/lib/assets", () => ({ khmerFontUrl: "Khmer-Regular.ttf", logoUrl: "logo.png" }));

// Node has no canvas: each drawing announces itself, then paints until the test lets it finish.
const paints: { finish: () => void }[] = [];
vi.mock("./draw", () => ({
  drawDisplayList: async (_list: unknown, _pieceHeight: unknown, beforePaint?: () => Promise<void>) => {
    await beforePaint?.();
    await new Promise<void>((finish) => paints.push({ finish }));
    return [{ data: new Uint8Array(72), width: 576, height: 1 }];
  },
}));

const bill = {
  organizationId: "o",
  orderId: "x",
  targetPrinters: [],
  orderInfo: { orderNumber: "7", orderType: "takeaway", createdAt: "2026-01-02T03:04:05Z" },
  items: [],
  subtotal: 1,
  total: 1,
};

describe("the page's paint turn", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("paints one job at a time, each announced before it paints and done once answered", async () => {
    const { invoke, send } = stubRenderBridge();
    installPrintRenderer();
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledWith("renderer_ready", {}));
    const calls = () =>
      invoke.mock.calls
        .filter(([command]) => command !== "renderer_ready")
        .map(([command, args]) => `${command} ${args.jobId ?? args.result.jobId}`);
    send({ jobId: "a", event: "receipt", data: buildReceiptTestPayload() });
    send({ jobId: "b", event: "receipt", data: buildReceiptTestPayload() });
    await vi.waitFor(() => expect(paints).toHaveLength(1));
    // A job that paints nothing is answered meanwhile.
    send({ jobId: "c", event: "bill", data: bill });
    await vi.waitFor(() => expect(calls()).toEqual(["render_drawing a", "submit_render_result c"]));

    paints[0].finish();
    await vi.waitFor(() => expect(paints).toHaveLength(2));
    expect(calls()).toEqual([
      "render_drawing a",
      "submit_render_result c",
      "submit_render_result a",
      "render_drawing b",
    ]);
    paints[1].finish();
    await vi.waitFor(() => expect(calls()).toHaveLength(5));
    expect(calls()[4]).toBe("submit_render_result b");
  });
});
