// Writes the Khmer font the receipt renderer draws with: Noto Sans Khmer from the system's fonts,
// cut down to the characters the renderer takes from it (the rest comes from sans-serif).
//
//   TEMBRA_KHMER_FONT    source font (default: Debian's fonts-noto-core file)
//   TEMBRA_PYFTSUBSET    the fonttools subsetter (default: pyftsubset on PATH)
//   TEMBRA_UI_GENERATED  output folder (default: ui/.generated)
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, renameSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const uiDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const source =
  process.env.TEMBRA_KHMER_FONT ?? "/usr/share/fonts/truetype/noto/NotoSansKhmer-Regular.ttf";
const subsetter = process.env.TEMBRA_PYFTSUBSET ?? "pyftsubset";
const outDir = path.resolve(process.env.TEMBRA_UI_GENERATED ?? path.join(uiDir, ".generated"));
const output = path.join(outDir, "Khmer-Regular.ttf");

// Blank to "@", "{" to "~", the guillemets, the soft hyphen, the Khmer letters, signs and digits,
// and the zero-width space that marks Khmer word breaks.
export const KHMER_UNICODES = [
  "U+0020-0040",
  "U+007B-007E",
  "U+00AB",
  "U+00AD",
  "U+00BB",
  "U+1780-17B3",
  "U+17B6-17DB",
  "U+17E0-17E9",
  "U+200B",
];

if (!existsSync(source)) {
  console.error(`Khmer font not found: ${source} (install fonts-noto-core or set TEMBRA_KHMER_FONT)`);
  process.exit(1);
}
mkdirSync(outDir, { recursive: true });
const partial = `${output}.part`;
try {
  execFileSync(
    subsetter,
    [
      source,
      `--unicodes=${KHMER_UNICODES.join(",")}`,
      // Khmer needs its reordering, conjunct and mark features to shape at all.
      "--layout-features=*",
      `--output-file=${partial}`,
    ],
    { stdio: "inherit" },
  );
} catch (error) {
  console.error(`Subsetting the Khmer font with ${subsetter} failed (install fonttools): ${error}`);
  process.exit(1);
}
renameSync(partial, output);
