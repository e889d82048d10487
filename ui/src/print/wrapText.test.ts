import { afterEach, describe, expect, it, vi } from "vitest";
import { graphemes, maxLineLength, segmentWindow, wrapText } from "./wrapText";

// Every code point is 10 wide, so a width of 50 holds five.
const measure = (text: string) => Array.from(text).length * 10;

describe("wrapText", () => {
  it.each([
    ["a short line", "hello", 100, ["hello"]],
    ["words that fill lines", "one two three four", 90, ["one two", "three", "four"]],
    ["three paragraphs, the middle empty", "one\n\ntwo", 100, ["one", "", "two"]],
    ["a paragraph of blanks only", "one\n   \ntwo", 100, ["one", "two"]],
    ["blanks only", "   ", 100, [""]],
    ["the empty text", "", 100, [""]],
    ["a word wider than the line", "abcdefghijkl", 50, ["abcde", "fghij", "kl"]],
    ["a long word after a short one", "ab cdefghij", 50, ["ab cd", "efghi", "j"]],
    ["trailing and leading blanks", "  lead   trail  ", 60, ["  lead", "trail"]],
  ])("%s", (_name, text, width, lines) => {
    expect(wrapText(text, width, measure)).toEqual(lines);
  });

  it("cuts a wide word between grapheme clusters and never inside a Khmer cluster", () => {
    // One word of two clusters: សួ and the subscript cluster ស្តី of four code points.
    expect(wrapText("សួស្តី", 40, measure)).toEqual(["សួ", "ស្តី"]);
    expect(wrapText("e\u0301e\u0301e\u0301", 30, measure)).toEqual(["e\u0301", "e\u0301", "e\u0301"]);
  });

  it.each([
    ["an emoji word", "\u{1F600}".repeat(3000), /^(\u{1F600})+$/u],
    ["a word of accented letters", "e\u0301".repeat(3000), /^(e\u0301)+$/u],
    ["a Khmer word of subscript clusters", "\u179F\u17D2\u178F\u17B8".repeat(2000), /^(\u179F\u17D2\u178F\u17B8)+$/u],
  ])("wraps %s far longer than a segmenter window between whole clusters", (_name, text, whole) => {
    const lines = wrapText(text, 50, measure);
    expect(lines.join("")).toBe(text);
    for (const line of lines) expect(line).toMatch(whole);
  });

  it("fills each line of a wide word with as many clusters of differing widths as fit", () => {
    const widths = (text: string) => Array.from(text).reduce((sum, c) => sum + (c === "W" ? 16 : 4), 0);
    expect(wrapText("WiiiiWWiiiiiiiiW", 40, widths)).toEqual(["Wiiii", "WWii", "iiiiiiW"]);
    expect(wrapText("iWWWWi", 10, widths)).toEqual(["i", "W", "W", "W", "W", "i"]);
  });

  it("shortens a line whose pieces are wider together than apart", () => {
    // Shaping across "x" and " y" widens the pair; each piece alone is as wide as its letters.
    const shaped = (text: string) => measure(text) + (text.includes("x y") ? 15 : 0);
    expect(wrapText("xx yy zz", 50, shaped)).toEqual(["xx", "yy zz"]);
    expect(wrapText("ab cd xx yy", 110, shaped)).toEqual(["ab cd xx", "yy"]);
  });

  it("keeps a line of zero-width characters within the line length", () => {
    const text = "\u200B".repeat(5 * maxLineLength);
    const lines = wrapText(text, 100, (t) => Array.from(t.replace(/\u200B/g, "")).length * 10);
    expect(lines.join("")).toBe(text);
    expect(Math.max(...lines.map((line) => line.length))).toBeLessThanOrEqual(maxLineLength);
  });
});

// The engine's segmenter, which the language level this code is checked against does not name.
const engineSegmenter = (Intl as unknown as { Segmenter: { prototype: { segment(text: string): unknown } } }).Segmenter;

describe("graphemes", () => {
  afterEach(() => vi.restoreAllMocks());

  it("keeps a consonant after a Khmer coeng sign in its cluster where the engine parts them", () => {
    type Engine = { resolvedOptions(): { granularity: string } };
    const segment = engineSegmenter.prototype.segment;
    // Clusters parted after every coeng sign, as the program's engine parts them.
    vi.spyOn(engineSegmenter.prototype, "segment").mockImplementation(function (this: Engine, text: string) {
      const segments = Array.from(segment.call(this, text) as Iterable<{ segment: string }>);
      if (this.resolvedOptions().granularity !== "grapheme") return segments;
      return segments.flatMap(({ segment: s }) => s.split(/(?<=\u17D2)/u).map((part) => ({ segment: part })));
    });
    expect(graphemes("\u179F\u17BD\u179F\u17D2\u178F\u17B8\u179F\u17D2\u178F\u17D2\u179A\u17B8")).toEqual([
      "\u179F\u17BD",
      "\u179F\u17D2\u178F\u17B8",
      "\u179F\u17D2\u178F\u17D2\u179A\u17B8",
    ]);
  });
});

describe("wrapText's cost", () => {
  afterEach(() => vi.restoreAllMocks());

  // How many code units are measured and handed to the segmenter for `text`, and the longest
  // text the segmenter is given at once.
  function work(text: string, measureOf: (text: string) => number) {
    let measured = 0;
    const segment = vi.spyOn(engineSegmenter.prototype, "segment");
    wrapText(text, 560, (t) => {
      measured += t.length;
      return measureOf(t);
    });
    const given = segment.mock.calls.map(([t]: [string]) => t.length);
    segment.mockRestore();
    return { measured, segmented: given.reduce((a: number, b: number) => a + b, 0), longest: Math.max(...given) };
  }

  const narrow = (t: string) => Array.from(t).length * 12;
  const invisible = () => 0;
  it.each([
    ["one word of letters", (n: number) => "a".repeat(n), narrow],
    ["words and blanks", (n: number) => "tea ".repeat(n / 4), narrow],
    ["one Khmer word", (n: number) => "\u179F\u17D2\u178F\u17B8".repeat(n / 4), narrow],
    ["a letter and combining marks", (n: number) => "a" + "\u0301".repeat(n - 1), narrow],
    ["zero-width characters", (n: number) => "\u200B".repeat(n), invisible],
  ])("grows in proportion to %s", (_name, make, measureOf) => {
    const short = work(make(4_000), measureOf);
    const long = work(make(40_000), measureOf);
    expect(long.longest).toBeLessThanOrEqual(segmentWindow);
    expect(long.segmented / short.segmented).toBeLessThan(15);
    expect(long.measured / short.measured).toBeLessThan(15);
  });
});
