import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

const here = (file: string) => fileURLToPath(new URL(file, import.meta.url));

// Two documents, two shared modules and content-hashed names under dist/assets, which the
// asset-table generator embeds. "pagecore" is what the bar page runs: the transport, commands,
// events, store, level meter, notices, the bar's texts and their number helpers, Preact and the
// style sheet. "globals" is the rest of the page runtime in src/runtime with the libraries the
// main window uses (the English dictionary, updater, telemetry); it imports "pagecore".
// Each bar is a page of its own in the web process, so it loads only "pagecore" and its entry.
const pageCore = [
  /\/src\/shell\.ts$/,
  /\/src\/runtime\/(api|events|store|levelMath|notices)\.ts$/,
  /\/src\/runtime\/LevelMeter\.tsx$/,
  /\/src\/runtime\/pages\.css/,
  /\/src\/runtime\/i18n\/bar\//,
  /\/src\/runtime\/i18n\/format\.ts$/,
  /\/node_modules\/preact\//,
];

export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2020",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: here("./index.html"),
        "sorv-bar": here("./sorv-bar.html"),
        // The shared runtime as an entry keeps its whole interface (every api method,
        // subscription and helper) in the shared module, whether or not a page uses it yet.
        globals: here("./src/runtime/index.ts"),
      },
      preserveEntrySignatures: "strict",
      output: {
        // Keep export names readable so the shared module's interface stays inspectable.
        minifyInternalExports: false,
        manualChunks(id) {
          if (pageCore.some((re) => re.test(id))) return "pagecore";
          // The main window's dictionaries other than English: a chunk each, fetched for the
          // language the window shows (see src/runtime/i18n).
          if (/\/src\/runtime\/i18n\/(es|fr|de|pt|ja)\.ts$/.test(id)) return undefined;
          if (id.includes("/src/runtime/")) return "globals";
          // The hosted auth service's client stays a chunk of its own (see src/runtime/authClient).
          if (/node_modules\/@fontsource-variable\//.test(id)) return "globals";
          // The main window's shell stays in its entry module, which the lazily loaded views import.
          if (id.includes("/src/app/") || id.endsWith("/src/main.tsx") || id.endsWith("/src/main.css")) return "main";
          return undefined;
        },
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
