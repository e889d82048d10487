import { describe, expect, it } from "vitest";
import { base64Chunk, toBase64, toMonoBitmap } from "./bitmap";

function pixels(...rgba: number[][]) {
  return Uint8ClampedArray.from(rgba.flat());
}

describe("toMonoBitmap", () => {
  it.each([
    ["mid grey 128 is black", [128, 128, 128, 255], 0x80],
    ["grey 150 is white", [150, 150, 150, 255], 0],
    ["pure red is black (luminance 76)", [255, 0, 0, 255], 0x80],
    ["pure green is white (luminance 150)", [0, 255, 0, 255], 0],
    ["black fully transparent is white", [0, 0, 0, 0], 0],
    ["black at half alpha is white (luminance 127.5 over 255 gives 127.5 < 140)", [0, 0, 0, 128], 0x80],
    ["black at 40 % alpha is white", [0, 0, 0, 102], 0],
  ])("%s", (_name, pixel, firstByte) => {
    const row = [pixel, ...Array(7).fill([255, 255, 255, 255])];
    const bitmap = toMonoBitmap(pixels(...row), 8, 1);
    expect(Array.from(bitmap.data)).toEqual([firstByte]);
  });

  it.each([
    ["rgba", 0x80],
    ["bgra", 0],
  ] as const)("reads [0, 150, 255] in %s order as the engine gives it", (order, firstByte) => {
    // Red 0 and blue 255 have luminance 117 (black); red 255 and blue 0 have 164 (white).
    const row = [[0, 150, 255, 255], ...Array(7).fill([255, 255, 255, 255])];
    expect(Array.from(toMonoBitmap(pixels(...row), 8, 1, order).data)).toEqual([firstByte]);
  });

  it("sets bit 0x80 >> (column mod 8) of row r's byte column / 8", () => {
    const width = 16;
    const rgba = Array.from({ length: width * 2 }, (_, i) => (i === 9 || i === width + 15 ? [0, 0, 0, 255] : [255, 255, 255, 255]));
    const bitmap = toMonoBitmap(pixels(...rgba), width, 2);
    expect({ ...bitmap, data: Array.from(bitmap.data) }).toEqual({ width: 16, height: 2, data: [0, 0x40, 0, 0x01] });
  });

  it("refuses a width that is not a multiple of 8", () => {
    expect(() => toMonoBitmap(new Uint8ClampedArray(12 * 4), 12, 1)).toThrow("Bitmap width 12 is not a multiple of 8");
  });
});

describe("toBase64", () => {
  it.each([
    ["nothing", 0],
    ["one byte", 1],
    ["one letter's raster", 3744],
    ["exactly one chunk", base64Chunk],
    ["several chunks and a rest", 3 * base64Chunk + 5],
  ])("encodes %s as standard padded Base64", (_name, length) => {
    const bytes = Uint8Array.from({ length }, (_, i) => (i * 131 + 7) & 0xff);
    expect(toBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
  });
});
