/** The `jobId` of a render request as text, whatever the request holds. */
export function readJobId(request: unknown): string {
  const jobId = (request as { jobId?: unknown } | null | undefined)?.jobId;
  return typeof jobId === "string" ? jobId : String(jobId);
}
