// The 1-bit raster the printer receives: rows top to bottom, width / 8 bytes a row, bit 0x80
// the leftmost dot, a set bit black.

export interface MonoBitmap {
  width: number;
  height: number;
  data: Uint8Array;
}

/** Luminance below this (over white) prints black. */
export const blackThreshold = 140;

/** Where red sits in a pixel's 4 bytes: first ("rgba") or third ("bgra"); alpha is last. */
export type ChannelOrder = "rgba" | "bgra";

/** Thresholds pixels of 4 bytes each (rows top to bottom) laid over white. */
export function toMonoBitmap(
  pixels: ArrayLike<number>,
  width: number,
  height: number,
  order: ChannelOrder = "rgba",
): MonoBitmap {
  if (width % 8 !== 0) throw new Error(`Bitmap width ${width} is not a multiple of 8`);
  const rowBytes = width / 8;
  const data = new Uint8Array(height * rowBytes);
  const redAt = order === "rgba" ? 0 : 2;
  const blueAt = 2 - redAt;
  // Most of a page is white paper: those pixels are skipped four bytes at a time.
  const words =
    ArrayBuffer.isView(pixels) && pixels.byteOffset % 4 === 0 && pixels.byteLength >= width * height * 4
      ? new Uint32Array(pixels.buffer, pixels.byteOffset, width * height)
      : undefined;
  for (let r = 0; r < height; r++) {
    for (let c = 0; c < width; c++) {
      if (words && words[r * width + c] === 0xffffffff) continue;
      const p = (r * width + c) * 4;
      const a = pixels[p + 3] / 255;
      const red = pixels[p + redAt];
      const blue = pixels[p + blueAt];
      const luminance = (0.299 * red + 0.587 * pixels[p + 1] + 0.114 * blue) * a + 255 * (1 - a);
      if (luminance < blackThreshold) data[r * rowBytes + (c >> 3)] |= 0x80 >> (c & 7);
    }
  }
  return { width, height, data };
}

/** Bytes turned into text this many at a time, within the engine's limit on call arguments. */
export const base64Chunk = 32768;

/** Standard Base64 with "=" padding. */
export function toBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += base64Chunk) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + base64Chunk) as unknown as number[]));
  }
  return btoa(parts.join(""));
}
