import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The shell embeds ../dist at build time and serves it from its own scheme:
// one page, one script and one style sheet, named with an 8-character hash.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  server: { port: 5188, strictPort: true },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: false,
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
        hashCharacters: "hex",
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{js,jsx}"],
    restoreMocks: true,
    unstubGlobals: true,
    setupFiles: ["src/test/fakeBridge.js"],
  },
});
