// Places a display list on paper 576 dots wide and paints it in black on white.
import contract from "@/contract.json";
import { khmerFontUrl } from "@/lib/assets";
import { toMonoBitmap, type ChannelOrder, type MonoBitmap } from "./bitmap";
import type { DisplayList, RuleStyle, TextAlign, TextSize } from "./displayList";
import { wrapText } from "./wrapText";

export const paperWidth = 576;
export const margin = 8;
export const usableWidth = paperWidth - 2 * margin;
export const indentStep = 16;
export const rowGap = 12;
export const minRowLeftWidth = usableWidth / 3;
export const fontSizes: Record<TextSize, number> = { normal: 24, large: 32 };
export const lineHeightFactor = 1.5;
export const defaultGap = 10;
export const ruleOffset = 4;
export const ruleAdvance = 12;
export const ruleLineWidth = 2;
export const dashPatterns: Record<RuleStyle, number[]> = { dashed: [8, 6], dotted: [2, 4], solid: [] };
export const imageSpacing = 6;
export const imageLoadLimitMs = 5000;
/**
 * The largest image drawn: at most this many pixels on a side and in all. A larger one counts as
 * missing, since its decoded pixels (4 bytes each) could exhaust the page's memory.
 */
export const maxImageSide = 8192;
export const maxImagePixels = 48_000_000;
/**
 * The tallest canvas the engine paints; a taller one stays blank. The program checks rasters by
 * the same number (contract.json holds the values the page and the program share).
 */
export const maxCanvasHeight = contract.canvasRows;
/**
 * A document taller than one canvas is drawn in pieces, one canvas each, at most this many for
 * one ticket (some 80 metres of paper): anything longer is not a receipt.
 */
export const maxTicketPieces = contract.maxTicketPieces;
export const maxDocumentHeight = maxCanvasHeight * maxTicketPieces;
/**
 * How far beyond its place an item may still leave ink (a glyph above its em box or below its
 * line): a piece paints every item that comes this close to it.
 */
const pieceOverlap = 2 * fontSizes.large;
export const fontFamily = "Noto Sans Khmer";

export function cssFont(size: TextSize, bold: boolean): string {
  return `${bold ? "bold " : ""}${fontSizes[size]}px "${fontFamily}", sans-serif`;
}

// One attempt for the page's life, shared by every render.
let fontLoading: Promise<void> | undefined;

function loadKhmerFont(): Promise<void> {
  fontLoading ??= (async () => {
    try {
      const face = new FontFace(fontFamily, `url(${JSON.stringify(new URL(khmerFontUrl, import.meta.url).href)})`);
      document.fonts.add(face);
      await face.load();
    } catch (error) {
      console.error("Failed to load Khmer font", error);
    }
  })();
  return fontLoading;
}

/** Whether a loaded image is within the limits of what is drawn; one beyond them is logged. */
function withinImageLimits(image: HTMLImageElement): boolean {
  const { naturalWidth: width, naturalHeight: height } = image;
  if (width <= maxImageSide && height <= maxImageSide && width * height <= maxImagePixels) return true;
  console.warn(
    `Image of ${width} x ${height} pixels left out: images are drawn up to ${maxImageSide} pixels ` +
      `on a side and ${maxImagePixels} pixels in all`,
  );
  return false;
}

/**
 * Loads one image element; resolves with undefined when it fails, is too large or takes too
 * long. The element holds the image's encoded data only: the engine decodes it when it is drawn.
 */
function loadImage(url: string): Promise<HTMLImageElement | undefined> {
  return new Promise((resolve) => {
    const image = new Image();
    const settle = (loaded: boolean) => {
      clearTimeout(timer);
      image.onload = image.onerror = null;
      const usable = loaded && image.naturalWidth > 0 && image.naturalHeight > 0 && withinImageLimits(image);
      if (!usable) image.src = "";
      resolve(usable ? image : undefined);
    };
    const timer = setTimeout(() => settle(false), imageLoadLimitMs);
    image.onload = () => settle(true);
    image.onerror = () => settle(false);
    image.crossOrigin = "anonymous";
    image.src = url;
  });
}

/** What is painted for one image, by the size it is drawn at. */
type SizedImages = Map<number, CanvasImageSource>;

/**
 * The image's pixels decoded once at each size it is drawn at, so that a logo of some thousand
 * pixels a side is held as 96 x 96 pixels, not as its full decoded size, and is scaled down once
 * with the engine's best filter. Without createImageBitmap the element itself is drawn. An image
 * that cannot be decoded counts as missing.
 */
async function decodeAtSizes(image: HTMLImageElement, sizes: number[]): Promise<SizedImages | undefined> {
  const sized: SizedImages = new Map();
  if (typeof createImageBitmap !== "function") {
    for (const size of sizes) sized.set(size, image);
    return sized;
  }
  try {
    for (const size of sizes) {
      const side = Math.max(1, Math.ceil(size));
      sized.set(size, await createImageBitmap(image, { resizeWidth: side, resizeHeight: side, resizeQuality: "high" }));
    }
    return sized;
  } catch (error) {
    closeSized(sized);
    console.warn(`Image of ${image.naturalWidth} x ${image.naturalHeight} pixels left out: it could not be decoded`, error);
    return undefined;
  } finally {
    image.src = "";
  }
}

async function loadImages(list: DisplayList): Promise<Map<string, SizedImages>> {
  const sizes = new Map<string, number[]>();
  for (const op of list) {
    if (op.kind !== "image") continue;
    const known = sizes.get(op.url);
    if (!known) sizes.set(op.url, [op.size]);
    else if (!known.includes(op.size)) known.push(op.size);
  }
  const urls = [...sizes.keys()];
  const images = await Promise.all(
    urls.map(async (url) => {
      const image = await loadImage(url);
      return image && decodeAtSizes(image, sizes.get(url)!);
    }),
  );
  const map = new Map<string, SizedImages>();
  urls.forEach((url, i) => {
    const image = images[i];
    if (image) map.set(url, image);
  });
  return map;
}

/** Frees decoded pixels at once, not when they are collected. */
function closeSized(sized: SizedImages): void {
  for (const image of sized.values()) {
    if (typeof ImageBitmap === "function" && image instanceof ImageBitmap) image.close();
  }
}

function closeImages(images: Map<string, SizedImages>): void {
  for (const sized of images.values()) closeSized(sized);
}

// Each placed item knows the rows it covers (`y` to `bottom`), so that a piece paints only the
// items that reach it.
type Placed =
  | { kind: "text"; text: string; font: string; align: TextAlign; x: number; y: number; bottom: number }
  | { kind: "rule"; style: RuleStyle; y: number; bottom: number }
  | { kind: "image"; image: CanvasImageSource; x: number; y: number; size: number; bottom: number };

function context2d(canvas: HTMLCanvasElement, options?: CanvasRenderingContext2DSettings) {
  const context = canvas.getContext("2d", options);
  if (!context) throw new Error("Canvas 2D context unavailable");
  return context;
}

/** The font, line height and indent in dots of a text or a row. */
function textStyle(op: { size?: TextSize; bold?: boolean; indent?: number }) {
  const size = op.size ?? "normal";
  return {
    font: cssFont(size, op.bold ?? false),
    lineHeight: lineHeightFactor * fontSizes[size],
    indent: (op.indent ?? 0) * indentStep,
  };
}

function place(list: DisplayList, images: Map<string, SizedImages>): { items: Placed[]; height: number } {
  const measuring = context2d(document.createElement("canvas"));
  // The font is set only when it changes: setting it parses the whole font text each time.
  let measuringFont = "";
  const measure = (font: string) => (text: string) => {
    if (font !== measuringFont) {
      measuring.font = font;
      measuringFont = font;
    }
    return measuring.measureText(text).width;
  };
  const items: Placed[] = [];
  let y = margin;
  for (const op of list) {
    switch (op.kind) {
      case "gap":
        y += op.height ?? defaultGap;
        break;
      case "rule":
        items.push({ kind: "rule", style: op.style, y: y + ruleOffset, bottom: y + ruleOffset + ruleLineWidth });
        y += ruleAdvance;
        break;
      case "image": {
        const image = images.get(op.url)?.get(op.size);
        if (!image) break;
        items.push({ kind: "image", image, x: (paperWidth - op.size) / 2, y, size: op.size, bottom: y + op.size });
        y += op.size + imageSpacing;
        break;
      }
      case "text": {
        const { font, lineHeight, indent } = textStyle(op);
        const align = op.align ?? "left";
        const x = align === "left" ? margin + indent : align === "center" ? paperWidth / 2 : paperWidth - margin;
        for (const line of wrapText(op.text, usableWidth - indent, measure(font))) {
          items.push({ kind: "text", text: line, font, align, x, y, bottom: y + lineHeight });
          y += lineHeight;
        }
        break;
      }
      case "row": {
        const { font, lineHeight, indent } = textStyle(op);
        const measureRow = measure(font);
        const rightWidth = measureRow(op.right);
        const leftWidth = Math.max(usableWidth - indent - rightWidth - rowGap, minRowLeftWidth);
        const lines = wrapText(op.left, leftWidth, measureRow);
        lines.forEach((line, i) => {
          const top = y + i * lineHeight;
          items.push({ kind: "text", text: line, font, align: "left", x: margin + indent, y: top, bottom: top + lineHeight });
        });
        items.push({ kind: "text", text: op.right, font, align: "right", x: paperWidth - margin, y, bottom: y + lineHeight });
        y += lines.length * lineHeight;
        break;
      }
    }
    // Laying out stops once the document is past what a ticket may hold: a list of thousands of
    // long fields would otherwise hold the page for as long as it takes to measure them all.
    const height = Math.ceil(y + margin);
    if (height > maxDocumentHeight) {
      throw new Error(`Document is at least ${height} dots high; the most that can be drawn is ${maxDocumentHeight}`);
    }
  }
  return { items, height: Math.ceil(y + margin) };
}

const frameOrders: Partial<Record<string, ChannelOrder>> = { RGBA: "rgba", RGBX: "rgba", BGRA: "bgra", BGRX: "bgra" };

/** The canvas's pixels through a video frame, or undefined when the engine cannot give them so. */
async function readThroughFrame(canvas: HTMLCanvasElement) {
  const { width, height } = canvas;
  if (typeof VideoFrame !== "function") return undefined;
  let frame: VideoFrame;
  try {
    frame = new VideoFrame(canvas, { timestamp: 0 });
  } catch {
    return undefined; // getImageData answers, or says why it cannot (a cross-origin image)
  }
  try {
    const order = frame.format ? frameOrders[frame.format] : undefined;
    if (!order) return undefined;
    const options = { rect: { x: 0, y: 0, width, height }, layout: [{ offset: 0, stride: width * 4 }] };
    const pixels = new Uint8Array(frame.allocationSize(options));
    await frame.copyTo(pixels, options);
    return { pixels, order };
  } catch {
    return undefined;
  } finally {
    frame.close();
  }
}

/**
 * The painted canvas as a 1-bit raster. A video frame of the canvas copies its pixels out about
 * ten times faster than getImageData in this engine; getImageData stays for an engine without
 * it, and is what refuses a canvas that a cross-origin image has tainted. The canvas must be
 * opaque (the painter fills it white first): a frame's colours may be premultiplied by alpha.
 */
export async function readCanvas(canvas: HTMLCanvasElement, context: CanvasRenderingContext2D): Promise<MonoBitmap> {
  const { width, height } = canvas;
  const frame = await readThroughFrame(canvas);
  if (frame) return toMonoBitmap(frame.pixels, width, height, frame.order);
  return toMonoBitmap(context.getImageData(0, 0, width, height).data, width, height);
}

/** The rows of each piece of a document `height` rows high, top to bottom. */
export function pieceRows(height: number, pieceHeight = maxCanvasHeight): { top: number; rows: number }[] {
  const pieces = [];
  for (let top = 0; top < height; top += pieceHeight) pieces.push({ top, rows: Math.min(pieceHeight, height - top) });
  return pieces;
}

/** Paints the rows `top` to `top + rows` of the page on a canvas of their own and reads them back. */
async function paint(items: Placed[], top: number, rows: number, withImages: boolean): Promise<MonoBitmap> {
  const canvas = document.createElement("canvas");
  canvas.width = paperWidth;
  canvas.height = rows;
  const context = context2d(canvas, { willReadFrequently: true });
  context.fillStyle = "#ffffff";
  context.fillRect(0, 0, paperWidth, rows);
  context.fillStyle = "#000000";
  context.strokeStyle = "#000000";
  context.textBaseline = "top";
  // Whole rows: each item lands on the same dots in whichever piece it is painted.
  context.translate(0, -top);
  for (const item of items) {
    if (item.bottom + pieceOverlap <= top || item.y - pieceOverlap >= top + rows) continue;
    switch (item.kind) {
      case "text":
        context.font = item.font;
        context.textAlign = item.align;
        context.fillText(item.text, item.x, item.y);
        break;
      case "rule":
        context.lineWidth = ruleLineWidth;
        context.setLineDash(dashPatterns[item.style]);
        context.beginPath();
        context.moveTo(margin, item.y);
        context.lineTo(paperWidth - margin, item.y);
        context.stroke();
        break;
      case "image":
        if (withImages) context.drawImage(item.image, item.x, item.y, item.size, item.size);
        break;
    }
  }
  const piece = await readCanvas(canvas, context);
  // The canvas's pixels go now, not when it is collected: the next piece needs as many.
  canvas.width = canvas.height = 0;
  return piece;
}

async function paintPieces(items: Placed[], height: number, pieceHeight: number, withImages: boolean) {
  const pieces: MonoBitmap[] = [];
  for (const { top, rows } of pieceRows(height, pieceHeight)) pieces.push(await paint(items, top, rows, withImages));
  return pieces;
}

/**
 * Draws the list and reduces it to a 1-bit raster 576 dots wide, in pieces of at most
 * `pieceHeight` rows (one canvas each), top to bottom: a document that fits one canvas is one
 * piece. `beforePaint` is awaited once the list is laid out, just before the first canvas.
 */
export async function drawDisplayList(
  list: DisplayList,
  pieceHeight = maxCanvasHeight,
  beforePaint?: () => Promise<void>,
): Promise<MonoBitmap[]> {
  await loadKhmerFont();
  const images = await loadImages(list);
  try {
    const { items, height } = place(list, images);
    await beforePaint?.();
    try {
      return await paintPieces(items, height, pieceHeight, true);
    } catch {
      // Pixels that cannot be read back (a cross-origin image): the same page with its images left blank.
      return await paintPieces(items, height, pieceHeight, false);
    }
  } finally {
    closeImages(images);
  }
}
