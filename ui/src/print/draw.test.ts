import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MonoBitmap } from "./bitmap";
import type { DisplayList } from "./displayList";
import { drawDisplayList, maxCanvasHeight, maxDocumentHeight, paperWidth, pieceRows } from "./draw";

vi.mock("@/lib/assets", () => ({ khmerFontUrl: "Khmer-Regular.ttf", logoUrl: "logo.png" }));

// Node has no canvas. This one paints each text as a black box (ten dots a letter, 20 rows
// high from its top) and each rule as a black row, in the canvas's own rows after its
// translation: enough to show where each piece paints what.
class FakeContext {
  font = "";
  fillStyle = "";
  strokeStyle = "";
  textBaseline = "";
  textAlign = "left";
  lineWidth = 1;
  painted = 0;
  measured = 0;
  private dy = 0;
  private from = 0;
  constructor(private readonly canvas: FakeCanvas) {}
  measureText(text: string) {
    this.measured++;
    return { width: 10 * text.length };
  }
  translate(x: number, y: number) {
    expect(x).toBe(0);
    this.dy += y;
  }
  fillRect() {}
  setLineDash() {}
  beginPath() {}
  moveTo(_x: number, y: number) {
    this.from = y;
  }
  lineTo() {}
  stroke() {
    this.painted++;
    this.box(8, Math.round(this.from + this.dy) - 1, paperWidth - 16, 2);
  }
  fillText(text: string, x: number, y: number) {
    this.painted++;
    const width = 10 * text.length;
    const left = this.textAlign === "left" ? x : this.textAlign === "right" ? x - width : x - width / 2;
    this.box(left, y + this.dy, width, 20);
  }
  getImageData(_x: number, _y: number, width: number, height: number) {
    return { data: this.canvas.pixels.subarray(0, width * height * 4) };
  }
  private box(left: number, top: number, width: number, height: number) {
    const { pixels, width: w, height: h } = this.canvas;
    for (let r = Math.max(0, top); r < Math.min(h, top + height); r++) {
      for (let c = Math.max(0, left); c < Math.min(w, left + width); c++) pixels.fill(0, (r * w + c) * 4, (r * w + c) * 4 + 3);
    }
  }
}

class FakeCanvas {
  width = 300;
  height = 150;
  pixels = new Uint8ClampedArray(0);
  context?: FakeContext;
  getContext() {
    // White and opaque from the first paint on.
    if (!this.context) {
      this.pixels = new Uint8ClampedArray(this.width * this.height * 4).fill(255);
      this.context = new FakeContext(this);
      canvases.push(this);
    }
    return this.context;
  }
}

let canvases: FakeCanvas[] = [];

beforeEach(() => {
  canvases = [];
  vi.stubGlobal("document", {
    createElement: () => new FakeCanvas(),
    fonts: { add() {} },
  });
  vi.stubGlobal("FontFace", class { load = async () => {}; });
});

afterEach(() => {
  vi.unstubAllGlobals();
});

function joined(pieces: MonoBitmap[]): Uint8Array {
  const out = new Uint8Array(pieces.reduce((n, p) => n + p.data.length, 0));
  let at = 0;
  for (const piece of pieces) {
    out.set(piece.data, at);
    at += piece.data.length;
  }
  return out;
}

// Texts and rules one after another: lines of 36 rows, so that many cross a piece's edge.
function lines(n: number): DisplayList {
  const list: DisplayList = [];
  for (let i = 0; i < n; i++) {
    list.push(i % 5 === 4 ? { kind: "rule", style: "solid" } : { kind: "text", text: `line ${i}`, align: i % 2 ? "right" : "left" });
  }
  return list;
}

describe("pieceRows", () => {
  it.each([
    [1, [{ top: 0, rows: 1 }]],
    [maxCanvasHeight, [{ top: 0, rows: maxCanvasHeight }]],
    [maxCanvasHeight + 1, [{ top: 0, rows: maxCanvasHeight }, { top: maxCanvasHeight, rows: 1 }]],
    [67_892, [{ top: 0, rows: 32_767 }, { top: 32_767, rows: 32_767 }, { top: 65_534, rows: 2358 }]],
  ])("cuts %i rows into canvases of at most 32767", (height, expected) => {
    expect(pieceRows(height)).toEqual(expected);
  });
});

describe("drawDisplayList in pieces", () => {
  it("gives the dots of one canvas, whatever rows the pieces are cut at", async () => {
    const list = lines(60);
    const [whole, ...none] = await drawDisplayList(list);
    expect(none).toEqual([]);
    expect(whole.height).toBe(8 + 48 * 36 + 12 * 12 + 8);
    for (const pieceHeight of [100, 37, 36, 5]) {
      canvases = [];
      const pieces = await drawDisplayList(list, pieceHeight);
      expect(pieces.map((p) => p.height)).toEqual(pieceRows(whole.height, pieceHeight).map((p) => p.rows));
      expect(pieces.every((p) => p.width === paperWidth)).toBe(true);
      expect(joined(pieces)).toEqual(whole.data);
      // Each piece paints the items that reach it, not the whole list.
      const painted = canvases.slice(1).map((c) => c.context!.painted);
      expect(Math.max(...painted)).toBeLessThan(list.length / 2);
    }
  });

  it("refuses a document taller than a ticket's pieces together", async () => {
    // Each line is 36 rows: 18,204 of them pass the most by 20 rows (8 + 18,204 x 36 + 8).
    const tooTall = lines(18_204).map((op, i) => (op.kind === "rule" ? { kind: "text", text: `${i}` } : op)) as DisplayList;
    await expect(drawDisplayList(tooTall)).rejects.toThrow(
      `Document is at least ${8 + 18_204 * 36 + 8} dots high; the most that can be drawn is ${maxDocumentHeight}`,
    );
    expect(canvases).toHaveLength(1); // the measuring canvas: nothing was painted
    const measured = canvases[0].context!.measured;

    // Whatever comes after the line that passes the most is not even measured.
    canvases = [];
    await expect(drawDisplayList([...tooTall, ...tooTall])).rejects.toThrow(
      `Document is at least ${8 + 18_204 * 36 + 8} dots high`,
    );
    expect(canvases[0].context!.measured).toBe(measured);
  });
});
