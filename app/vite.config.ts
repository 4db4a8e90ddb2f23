/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page is served from memory by the desktop window under its own origin,
// so file names need no content hashes. The two bridge modules are entries of
// their own: they are always built, under fixed names, and fetched on first use.
export default defineConfig({
  plugins: [react()],
  // The tests read the window's own page script, kept beside the window layer.
  server: { fs: { allow: [".", "../desktop/window"] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2021",
    reportCompressedSize: false,
    // One page served from memory: the terminal library makes the main
    // script large, and nothing is gained by splitting it.
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      input: {
        index: "index.html",
        invoke: "src/lib/bridge/invoke.ts",
        event: "src/lib/bridge/event.ts",
      },
      preserveEntrySignatures: "exports-only",
      output: {
        entryFileNames: "assets/[name].js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: "assets/[name][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/test/setup.ts"],
    // CI machines may run these beside the whole C++ suite on two cores.
    testTimeout: 30000,
  },
});
