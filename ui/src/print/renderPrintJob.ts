// The answer to one render request: a 1-bit raster as Base64, or the reason there is none.
import { toBase64 } from "./bitmap";
import type { DisplayList } from "./displayList";
import { drawDisplayList } from "./draw";
import { readJobId } from "./jobId";
import { layoutReceipt, layoutTicket } from "./layouts";
import { checkPayload, schemaFor, type ReceiptPayload, type TicketPayload } from "./schemas";

/** The `printRender` event's payload. */
export interface RenderRequest {
  jobId: string;
  event: string;
  data: unknown;
}

/**
 * One answer: a raster, or the reason there is none. A document drawn in several pieces is
 * answered once per piece, each naming its place (`piece`, from 0) and their count (`pieces`).
 */
export type RenderResult =
  | { jobId: string; bitmapBase64: string; width: number; height: number; piece?: number; pieces?: number }
  | { jobId: string; error: string };

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

async function render(jobId: string, request: RenderRequest, beforePaint?: () => Promise<void>): Promise<RenderResult[]> {
  const { event, data } = request;
  const schema = schemaFor(event);
  if (!schema) return [{ jobId, error: `Unknown print event type: ${event}` }];
  const checked = checkPayload(schema, data);
  if (!checked.ok) return [{ jobId, error: `Invalid ${event} payload: ${JSON.stringify(checked.issues)}` }];
  let list: DisplayList;
  if (event === "receipt") list = layoutReceipt(checked.value as ReceiptPayload);
  else if (event === "ticket") list = layoutTicket(checked.value as TicketPayload);
  else return [{ jobId, error: "Render returned no data" }];
  const pieces = await drawDisplayList(list, undefined, beforePaint);
  return pieces.map((bitmap, piece) => ({
    jobId,
    bitmapBase64: toBase64(bitmap.data),
    width: bitmap.width,
    height: bitmap.height,
    ...(pieces.length > 1 ? { piece, pieces: pieces.length } : {}),
  }));
}

/**
 * Checks, lays out and draws one job: the answers to send, in order (one, or one per piece of a
 * tall document). `beforePaint` is awaited just before its first canvas is painted (a job that
 * fails earlier paints none). Never rejects: every failure is a single answer with `error`.
 */
export async function renderPrintJob(request: RenderRequest, beforePaint?: () => Promise<void>): Promise<RenderResult[]> {
  let jobId = "";
  try {
    jobId = readJobId(request);
    return await render(jobId, request, beforePaint);
  } catch (error) {
    try {
      return [{ jobId, error: errorText(error) }];
    } catch {
      // A thrown value whose text cannot be built.
      return [{ jobId, error: "Render failed" }];
    }
  }
}
