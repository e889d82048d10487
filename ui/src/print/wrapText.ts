// Line breaking for the rasteriser: word segments where they fit, grapheme clusters where a
// single word is wider than the line.

export type Measure = (text: string) => number;

type Segment = (text: string) => string[];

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

const words: Segment = segmenter("word") ?? ((text) => text.match(/\s+|\S+/gu) ?? []);
const graphemes: Segment = segmenter("grapheme") ?? ((text) => Array.from(text));

const isBlank = (text: string) => text.trim() === "";

/** The lines of `text` within `maxWidth` as `measure` sees them; never an empty list. */
export function wrapText(text: string, maxWidth: number, measure: Measure): string[] {
  const lines: string[] = [];
  for (const paragraph of text.split("\n")) {
    if (paragraph === "") {
      lines.push("");
      continue;
    }
    let line = "";
    const finish = () => {
      if (!isBlank(line)) lines.push(line.trimEnd());
      line = "";
    };
    const add = (piece: string) => {
      if (line === "" || measure(line + piece) <= maxWidth) {
        line += piece;
      } else {
        finish();
        line = piece.trimStart();
      }
    };
    for (const word of words(paragraph)) {
      if (measure(word) <= maxWidth) add(word);
      else for (const cluster of graphemes(word)) add(cluster);
    }
    finish();
  }
  return lines.length > 0 ? lines : [""];
}
