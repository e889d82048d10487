// Line breaking for the rasteriser: word segments where they fit, grapheme clusters where a
// single word is wider than the line. Every step costs time in proportion to the text: the
// engine's segmenter is given short windows of it, and a line is never measured longer than a
// bounded number of code units.

export type Measure = (text: string) => number;

type Segment = (text: string) => string[];

/**
 * The most UTF-16 code units handed to the engine's segmenter at once. Its time grows faster
 * than the length of the text it is given (a 30,000-unit text takes seconds), so a long text
 * is segmented window by window.
 */
export const segmentWindow = 256;

/**
 * The most UTF-16 code units one line holds, whatever their width. A printed line holds well
 * under this; without the bound, text of zero-width characters would make one line as long as
 * its paragraph, measured again for every piece added to it.
 */
export const maxLineLength = 512;

// The engine's text segmentation (the language level this code is checked against predates it).
type Segmenter = new (
  locale: undefined,
  options: { granularity: "word" | "grapheme" },
) => { segment(text: string): Iterable<{ segment: string }> };

function segmenter(granularity: "word" | "grapheme"): Segment | undefined {
  const Engine = typeof Intl === "undefined" ? undefined : (Intl as { Segmenter?: Segmenter }).Segmenter;
  if (typeof Engine !== "function") return undefined;
  const engine = new Engine(undefined, { granularity });
  return (text) => Array.from(engine.segment(text), (s) => s.segment);
}

const isHighSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;

/** `end`, or one less when that would part a surrogate pair. */
export function codePointEnd(text: string, end: number): number {
  return end > 0 && end < text.length && isHighSurrogate(text.charCodeAt(end - 1)) ? end - 1 : end;
}

/**
 * `segment` applied window by window. Each window's last segment may go on past the window, so
 * the next window starts at it; a window that is one segment throughout is cut where `cut`
 * says (a boundary inside the window, never at its start) and the rest is read on from there.
 */
function windowed(segment: Segment, cut: (window: string) => number): Segment {
  return (text) => {
    if (text.length <= segmentWindow) return segment(text);
    const out: string[] = [];
    let start = 0;
    while (start < text.length) {
      const end = codePointEnd(text, Math.min(text.length, start + segmentWindow));
      const window = text.slice(start, end);
      const pieces = segment(window);
      if (end === text.length) {
        out.push(...pieces);
        break;
      }
      if (pieces.length > 1) {
        const last = pieces.pop()!;
        out.push(...pieces);
        start = end - last.length;
      } else {
        const at = cut(window);
        out.push(window.slice(0, at));
        start += at;
      }
    }
    return out;
  };
}

const engineGraphemes = segmenter("grapheme") ?? ((text) => Array.from(text));
const engineWords = segmenter("word") ?? ((text) => text.match(/\s+|\S+/gu) ?? []);

/** Where a window that is one grapheme cluster throughout is parted: at its end, whole code points kept. */
const windowEnd = (window: string) => window.length;

const windowedGraphemes = windowed(engineGraphemes, windowEnd);

/**
 * Khmer's coeng sign sets the consonant after it below the one before: on paper the two are one
 * cluster, which some engines' segmenters part after the sign. Such parts are joined again, up
 * to this many code units.
 */
const coeng = "\u17D2";
const maxJoinedCluster = 32;

/**
 * The grapheme clusters of `text`, a Khmer consonant after a coeng sign kept in its cluster; a
 * cluster longer than a window comes in window-long parts.
 */
export function graphemes(text: string): string[] {
  const clusters: string[] = [];
  for (const cluster of windowedGraphemes(text)) {
    const last = clusters.length - 1;
    if (last >= 0 && clusters[last].endsWith(coeng) && clusters[last].length + cluster.length <= maxJoinedCluster) {
      clusters[last] += cluster;
    } else {
      clusters.push(cluster);
    }
  }
  return clusters;
}

/** Where a window that is one word throughout is parted: before its last grapheme cluster. */
function beforeLastCluster(window: string): number {
  const clusters = graphemes(window);
  return clusters.length > 1 ? window.length - clusters[clusters.length - 1].length : window.length;
}

const words: Segment = windowed(engineWords, beforeLastCluster);

const isBlank = (text: string) => text.trim() === "";

/** A word, or a grapheme cluster of a word wider than a line, with its width alone. */
type Piece = { text: string; width: number };

function piecesOf(paragraph: string, maxWidth: number, measure: Measure): Piece[] {
  const pieces: Piece[] = [];
  for (const word of words(paragraph)) {
    const width = word.length <= maxLineLength ? measure(word) : Infinity;
    if (width <= maxWidth) pieces.push({ text: word, width });
    else for (const cluster of graphemes(word)) pieces.push({ text: cluster, width: measure(cluster) });
  }
  return pieces;
}

/**
 * The lines of `text` within `maxWidth` as `measure` sees them; never an empty list.
 *
 * Each word (and each cluster of a word wider than a line) is measured once by itself, and a
 * line takes pieces while their widths add up within it. The line is then measured whole; only
 * when shaping across its pieces made it wider is the longest part that fits looked for, by
 * halving. So the work is in proportion to the text, not to the square of a word or a line.
 */
export function wrapText(text: string, maxWidth: number, measure: Measure): string[] {
  const lines: string[] = [];
  for (const paragraph of text.split("\n")) {
    if (paragraph === "") {
      lines.push("");
      continue;
    }
    const pieces = piecesOf(paragraph, maxWidth, measure);
    let next = 0;
    while (next < pieces.length) {
      // A line after a break starts without the blanks the break fell on.
      const head = next === 0 ? pieces[0].text : pieces[next].text.trimStart();
      let width = head === pieces[next].text ? pieces[next].width : measure(head);
      let length = head.length;
      let end = next + 1;
      while (
        end < pieces.length &&
        length + pieces[end].text.length <= maxLineLength &&
        width + pieces[end].width <= maxWidth
      ) {
        width += pieces[end].width;
        length += pieces[end].text.length;
        end += 1;
      }
      const joined = (count: number) => head + pieces.slice(next + 1, next + count).map((p) => p.text).join("");
      let line = joined(end - next);
      if (end - next > 1 && measure(line) > maxWidth) {
        let good = 1;
        let bad = end - next;
        while (bad - good > 1) {
          const middle = Math.floor((good + bad) / 2);
          if (measure(joined(middle)) <= maxWidth) good = middle;
          else bad = middle;
        }
        line = joined(good);
        end = next + good;
      }
      if (!isBlank(line)) lines.push(line.trimEnd());
      next = end;
    }
  }
  return lines.length > 0 ? lines : [""];
}
