import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

const here = (file: string) => fileURLToPath(new URL(file, import.meta.url));

// Two documents, one shared module ("globals": the page runtime and the component library)
// and content-hashed names under dist/assets, which the asset-table generator embeds.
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
      },
      output: {
        // Keep export names readable so the shared module's interface stays inspectable.
        minifyInternalExports: false,
        manualChunks(id) {
          if (id.includes("/src/globals/") || id.endsWith("/src/shell.ts")) return "globals";
          if (/node_modules\/(preact|@fontsource-variable)\//.test(id)) return "globals";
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
