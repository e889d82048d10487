// Answers the program's render requests for the page's whole life.
import { listen } from "@/lib/rpc";
import { readJobId } from "./jobId";
import type { RenderRequest, RenderResult } from "./renderPrintJob";

/** The User Timing entry each answered render leaves for profilers (cleared at once). */
export const renderMeasureName = "tembra:render";

// The rasteriser (its schemas, layouts and drawing) is a module of its own, so the page's first
// screen does not wait for it: it is fetched when the page is idle after loading, or by the
// first request, whichever comes first, once for the page's life.
type Rasteriser = typeof import("./renderPrintJob");
let rasteriser: Promise<Rasteriser> | undefined;

function loadRasteriser(): Promise<Rasteriser> {
  rasteriser ??= import("./renderPrintJob");
  return rasteriser;
}

async function render(request: RenderRequest, beforePaint: () => Promise<void>): Promise<RenderResult[]> {
  let module: Rasteriser;
  try {
    module = await loadRasteriser();
  } catch (error) {
    const reason = error instanceof Error ? error.message : String(error);
    return [{ jobId: readJobId(request), error: `Failed to load the print renderer: ${reason}` }];
  }
  return module.renderPrintJob(request, beforePaint);
}

// The jobs being drawn: the program sends a request again when a page may have lost it (this one
// may have had it already, just before it said it listens), and one drawing answers it.
const drawing = new Set<string>();

// Jobs paint one at a time, each from its first canvas to its answer: a few tall receipts
// (about 75 MB of pixels a canvas) never hold their canvases at once, a tall one's pieces come in
// order, and the program knows which job the page was painting if the page goes down.
let paintTail: Promise<void> = Promise.resolve();

/** Waits for the turn to paint; the answer gives it up. */
function takePaintTurn(): Promise<() => void> {
  let release!: () => void;
  const mine = new Promise<void>((resolve) => (release = resolve));
  const turn = paintTail.then(() => release);
  paintTail = paintTail.then(() => mine);
  return turn;
}

async function answer(request: RenderRequest): Promise<void> {
  const jobId = readJobId(request);
  if (drawing.has(jobId)) return;
  drawing.add(jobId);
  let release: (() => void) | undefined;
  // Images and layout are done; the job waits for its turn and tells the program before it paints.
  const beforePaint = async () => {
    release = await takePaintTurn();
    try {
      await window.__TEMBRA_IPC__.invoke("render_drawing", { jobId });
    } catch {
      // Only the count of pages lost while painting it is missed.
    }
  };
  try {
    const started = performance.now();
    const results = await render(request, beforePaint);
    try {
      performance.measure(renderMeasureName, { start: started, detail: { jobId } });
      performance.clearMeasures(renderMeasureName);
    } catch {
      // Timing is a diagnostic only.
    }
    for (const result of results) {
      try {
        await window.__TEMBRA_IPC__.invoke("submit_render_result", { result });
      } catch {
        // The program refused the answer; the job ends with its render timeout.
      }
    }
  } finally {
    release?.();
    drawing.delete(jobId);
  }
}

function loadWhenIdle(): void {
  if (typeof document === "undefined") return; // no page to wait for
  const load = () => void loadRasteriser().catch(() => {});
  // Within a second even when the page never idles (a hidden window, say).
  const idle = () =>
    typeof requestIdleCallback === "function" ? requestIdleCallback(load, { timeout: 1000 }) : setTimeout(load, 0);
  if (document.readyState === "complete") idle();
  else window.addEventListener("load", idle, { once: true });
}

/**
 * Starts answering `printRender`; each event is handled on its own. Once the listener is in
 * place the program is told so (`renderer_ready`): it sends render requests only to a page that
 * listens, and sends the ones still waiting again to a page that comes back after a reload.
 */
export function installPrintRenderer(): void {
  listen<RenderRequest>("printRender", (event) => {
    void answer(event.payload);
  })
    .then(() => window.__TEMBRA_IPC__.invoke("renderer_ready", {}))
    .catch((error) => console.error("Failed to start print renderer:", error));
  loadWhenIdle();
}
