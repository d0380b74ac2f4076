import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

const here = (file: string) => fileURLToPath(new URL(file, import.meta.url));

// Two documents, one shared module ("globals": the page runtime in src/runtime, with Preact and the
// libraries both pages use) and content-hashed names under dist/assets, which the asset-table
// generator embeds. The shared module keeps the name "globals" in its file names.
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
        // One shared module for both pages: the runtime and the component library.
        manualChunks(id) {
          if (id.includes("/src/runtime/") || id.endsWith("/src/shell.ts")) return "globals";
          if (/node_modules\/(preact|@fontsource-variable|@supabase)\//.test(id)) return "globals";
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
