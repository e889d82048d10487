// Answers the program's render requests for the page's whole life.
import { listen } from "@/lib/rpc";
import { renderPrintJob, type RenderRequest } from "./renderPrintJob";

/** The User Timing entry each answered render leaves for profilers (cleared at once). */
export const renderMeasureName = "tembra:render";

async function answer(request: RenderRequest): Promise<void> {
  const started = performance.now();
  const result = await renderPrintJob(request);
  try {
    performance.measure(renderMeasureName, { start: started, detail: { jobId: result.jobId } });
    performance.clearMeasures(renderMeasureName);
  } catch {
    // Timing is a diagnostic only.
  }
  try {
    await window.__TEMBRA_IPC__.invoke("submit_render_result", { result });
  } catch {
    // The program refused the answer; the job ends with its render timeout.
  }
}

/** Starts answering `printRender`; each event is handled on its own. */
export function installPrintRenderer(): void {
  listen<RenderRequest>("printRender", (event) => {
    void answer(event.payload);
  }).catch((error) => console.error("Failed to start print renderer:", error));
}
