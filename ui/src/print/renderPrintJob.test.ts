import { afterEach, describe, expect, it, vi } from "vitest";
import { installPrintRenderer } from "./printRenderer";
import { renderPrintJob, type RenderRequest } from "./renderPrintJob";
import { buildReceiptTestPayload } from "./testPayloads";
import { stubRenderBridge } from "@/lib/testing/renderBridge";

// The font file is made by the build; these tests never load it.
vi.mock("@/lib/assets", () => ({ khmerFontUrl: "Khmer-Regular.ttf", logoUrl: "logo.png" }));

const bill = {
  organizationId: "o",
  orderId: "x",
  targetPrinters: [],
  orderInfo: { orderNumber: "7", orderType: "takeaway", createdAt: "2026-01-02T03:04:05Z" },
  items: [],
  subtotal: 1,
  total: 1,
};
const throwing = Object.defineProperty({ ...bill }, "total", {
  enumerable: true,
  get() {
    throw new Error("unreadable total");
  },
});

// Node has no canvas: drawing a receipt here fails, which must still be an answer.
describe("renderPrintJob", () => {
  it.each([
    ["an unknown event type", { jobId: "j", event: "menu", data: bill }, "Unknown print event type: menu"],
    ["an inherited property name as the type", { jobId: "j", event: "toString", data: bill }, "Unknown print event type: toString"],
    ["a valid bill", { jobId: "j", event: "bill", data: bill }, "Render returned no data"],
    ["a valid label", { jobId: "j", event: "label", data: { organizationId: "o", targetPrinters: [], labelType: "price", itemName: "Tea", quantity: 1, date: "d" } }, "Render returned no data"],
    ["a payload that throws while it is read", { jobId: "j", event: "bill", data: throwing }, "unreadable total"],
    ["a receipt that cannot be drawn", { jobId: "j", event: "receipt", data: buildReceiptTestPayload() }, "document is not defined"],
  ])("answers %s with its error", async (_name, request, error) => {
    await expect(renderPrintJob(request as RenderRequest)).resolves.toEqual([{ jobId: "j", error }]);
  });

  it("describes every problem of an invalid payload with the validation library's issues", async () => {
    const { total: _total, ...withoutTotal } = bill;
    const [result, ...more] = await renderPrintJob({ jobId: "j", event: "bill", data: { ...withoutTotal, subtotal: "1" } });
    expect(more).toEqual([]);
    expect(result).toMatchObject({ jobId: "j" });
    const error = (result as { error: string }).error;
    expect(error.startsWith("Invalid bill payload: ")).toBe(true);
    const issues = JSON.parse(error.slice("Invalid bill payload: ".length));
    expect(issues.map((i: { path: string[] }) => i.path)).toEqual([["subtotal"], ["total"]]);
  });

  it("answers a request that is not an object", async () => {
    await expect(renderPrintJob(null as unknown as RenderRequest)).resolves.toMatchObject([{
      error: expect.any(String),
    }]);
  });
});

describe("the printRender handler", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("says it is ready once it listens, then answers each event on its own, ignoring a refused answer", async () => {
    const submitted: unknown[] = [];
    let refuse = true;
    const invoke = vi.fn(async (command: string, args: { result?: unknown }) => {
      if (command === "renderer_ready") {
        expect(bridge.listened).toEqual(["printRender"]);
        return null;
      }
      submitted.push(args.result);
      if (refuse) {
        refuse = false;
        throw "refused";
      }
      return null;
    });
    const bridge = stubRenderBridge(invoke);
    installPrintRenderer();
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledWith("renderer_ready", {}));
    bridge.send({ jobId: "a", event: "bill", data: bill });
    bridge.send({ jobId: "b", event: "menu", data: null });
    await vi.waitFor(() => expect(submitted).toHaveLength(2));
    expect(submitted).toEqual(
      expect.arrayContaining([
        { jobId: "a", error: "Render returned no data" },
        { jobId: "b", error: "Unknown print event type: menu" },
      ]),
    );
    expect(invoke.mock.calls.filter(([command]) => command === "renderer_ready")).toHaveLength(1);
  });

  it("draws a job that is sent again while it is being drawn once", async () => {
    const { invoke, send } = stubRenderBridge();
    installPrintRenderer();
    await vi.waitFor(() => expect(invoke).toHaveBeenCalledWith("renderer_ready", {}));
    const request = { jobId: "a", event: "bill", data: bill };
    send(request);
    send(request);
    const submits = () => invoke.mock.calls.filter(([command]) => command === "submit_render_result");
    await vi.waitFor(() => expect(submits()).toHaveLength(1));
    // Once answered, a request that comes again is drawn again (its answer is then one the
    // program no longer waits for).
    send(request);
    await vi.waitFor(() => expect(submits()).toHaveLength(2));
  });

  it("logs when it cannot start listening", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.stubGlobal("window", { __TEMBRA_IPC__: { invoke: vi.fn(), listen: () => Promise.reject(new Error("no bridge")) } });
    installPrintRenderer();
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith("Failed to start print renderer:", new Error("no bridge")));
    error.mockRestore();
  });
});
