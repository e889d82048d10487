import { describe, expect, it } from "vitest";
import { wrapText } from "./wrapText";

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
});
