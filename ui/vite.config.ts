import path from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// Files made by the build itself (the Khmer font subset). The CMake build points this into its
// own build tree; a plain `npm run build` uses ui/.generated.
const generatedDir = path.resolve(
  process.env.TEMBRA_UI_GENERATED ?? path.join(__dirname, ".generated"),
);

export default defineConfig({
  // The page is served from the program's own scheme: every reference stays relative.
  base: "./",
  plugins: [react()],
  resolve: {
    alias: { "@generated": generatedDir, "@": path.resolve(__dirname, "src") },
  },
  publicDir: false,
  build: {
    // Qt WebEngine 6.4 is Chromium 102.
    target: "chrome102",
    cssTarget: "chrome102",
    // Every asset stays a file next to the script, none is inlined into it.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // The suite runs beside the program tests on a busy machine, where a test that loads a
    // module on demand can take several seconds; none of the tests measures time.
    testTimeout: 30_000,
  },
});
