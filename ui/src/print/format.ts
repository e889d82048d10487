// How amounts, dates, plain numbers and long texts are written on paper.
import { codePointEnd, graphemes } from "./wrapText";

/** "$1.50", "-$1.50": two decimals rounded from the exact binary value, a half rounding up. */
export function formatMoney(amount: number): string {
  // toFixed rounds the exact value of the double, and an exact tie to the larger magnitude.
  return `${amount < 0 ? "-" : ""}$${Math.abs(amount).toFixed(2)}`;
}

/** The date and time in the page's locale and time zone ("Invalid Date" when unreadable). */
export function formatDate(value: string): string {
  return new Date(value).toLocaleString();
}

/** The shortest decimal text that reads back as the same number: 2, 1.5, 7.25. */
export function numberText(value: number): string {
  return String(value);
}

/**
 * The most UTF-16 code units of one field that reach paper, the ellipsis included: some 80
 * lines of a receipt, more than any name or note a shop writes. A longer field is cut.
 */
export const maxFieldLength = 4096;

/**
 * The most combining marks kept in a row. The engine's time to shape one character grows with
 * the square of the marks on it; no script puts more than a few on one letter.
 */
export const maxMarksInARow = 8;

export const ellipsis = "\u2026";

const markRuns = new RegExp(`(\\p{M}{${maxMarksInARow}})\\p{M}+`, "gu");

/** How far back from the cut a cluster boundary is looked for. */
const cutLookBack = 64;

/** The end of the longest part of `text` of at most `limit` code units that ends between grapheme clusters. */
function clusterEnd(text: string, limit: number): number {
  const from = Math.max(0, limit - cutLookBack);
  let end = 0;
  let at = 0;
  // The window reaches past the limit, so that a cluster that the limit would part is seen whole.
  for (const cluster of graphemes(text.slice(from, limit + cutLookBack))) {
    if (at > 0 && at <= limit - from) end = at;
    at += cluster.length;
  }
  return end > 0 ? from + end : codePointEnd(text, limit);
}

/**
 * `text` as it is laid out: runs of combining marks longer than `maxMarksInARow` cut to that
 * many, and a text longer than `maxFieldLength` cut between grapheme clusters and ended with an
 * ellipsis.
 */
export function clipField(text: string): string {
  const marked = text.replace(markRuns, "$1");
  if (marked.length <= maxFieldLength) return marked;
  return marked.slice(0, clusterEnd(marked, maxFieldLength - ellipsis.length)) + ellipsis;
}
