import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import react from "@vitejs/plugin-react";
import { transformWithEsbuild, type Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { commandNames } from "./src/lib/commands";

// Files made by the build itself (the Khmer font subset). The CMake build points this into its
// own build tree; a plain `npm run build` uses ui/.generated.
const generatedDir = path.resolve(
  process.env.TEMBRA_UI_GENERATED ?? path.join(__dirname, ".generated"),
);

// Qt WebEngine 6.4 is Chromium 102.
const engineTarget = "chrome102";

// What the build makes for the program beside the page: the page's bridge as a plain script of
// its own (dist/ipc-bridge.js, embedded with the page's files; the program serves it at
// /ipc-bridge.js after qwebchannel.js), and the names of the page's command map
// (command-names.json in the generated folder, which a program test compares with its registry).
function programSide(): Plugin {
  const bridge = path.join(__dirname, "src/bridge/ipcBridge.ts");
  return {
    name: "tembra-program-side",
    apply: "build",
    async generateBundle() {
      const script = await transformWithEsbuild(readFileSync(bridge, "utf8"), bridge, {
        loader: "ts",
        target: engineTarget,
      });
      this.emitFile({ type: "asset", fileName: "ipc-bridge.js", source: script.code });
      mkdirSync(generatedDir, { recursive: true });
      writeFileSync(path.join(generatedDir, "command-names.json"), `${JSON.stringify(commandNames)}\n`);
    },
  };
}

export default defineConfig({
  // The page is served from the program's own scheme: every reference stays relative.
  base: "./",
  plugins: [react(), programSide()],
  resolve: {
    alias: { "@generated": generatedDir, "@": path.resolve(__dirname, "src") },
  },
  publicDir: false,
  build: {
    target: engineTarget,
    cssTarget: engineTarget,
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
