import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

const root = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

// The build is driven by CMake: VELTO_FRONTEND_OUT names the output folder and VELTO_BINDINGS_TS
// the command bindings that the generator wrote for this build. Without them (a developer's
// `npm run build`, vitest) the checked-in copy of the bindings and ./dist are used.
const outDir = process.env.VELTO_FRONTEND_OUT ?? resolve(root, "dist");
const bindings = process.env.VELTO_BINDINGS_TS ?? resolve(root, "src/bindings.ts");

// The fonts and their licence texts come from the font packages; they are copied under the
// names the stylesheets reference instead of being checked in.
const fontFiles: Array<[string, string]> = [
  ["fonts/Montserrat-Variable.woff2", "@fontsource-variable/montserrat/files/montserrat-latin-wght-normal.woff2"],
  ["fonts/Montserrat-Italic-Variable.woff2", "@fontsource-variable/montserrat/files/montserrat-latin-wght-italic.woff2"],
  ["fonts/OFL.txt", "@fontsource-variable/montserrat/LICENSE"],
  ["fonts/InstrumentSerif-Regular.woff2", "@fontsource/instrument-serif/files/instrument-serif-latin-400-normal.woff2"],
  ["fonts/OFL-InstrumentSerif.txt", "@fontsource/instrument-serif/LICENSE"],
];

function fonts(): Plugin {
  return {
    name: "velto-fonts",
    // Served by the dev server and the page tests' server from the same paths as in the build.
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const hit = fontFiles.find(([path]) => req.url === "/" + path);
        if (!hit) return next();
        res.setHeader("Content-Type", hit[0].endsWith(".txt") ? "text/plain" : "font/woff2");
        res.end(readFileSync(require.resolve(hit[1])));
      });
    },
    generateBundle() {
      for (const [fileName, source] of fontFiles) {
        this.emitFile({ type: "asset", fileName, source: readFileSync(require.resolve(source)) });
      }
    },
  };
}

// Modules shared by several pages get stable chunks, so each page loads only what it draws.
function chunkOf(id: string): string | undefined {
  if (/node_modules[\\/](react|react-dom|scheduler)[\\/]/.test(id)) return "theme";
  if (/src[\\/]lib[\\/](ipc|commands|theme|pendingCommands)\.ts$/.test(id) || id === bindings) return "theme";
  if (/node_modules[\\/](i18next|react-i18next)[\\/]/.test(id) || /src[\\/]i18n[\\/]/.test(id)) return "index";
  if (/node_modules[\\/]sonner[\\/]/.test(id) || /src[\\/]lib[\\/](hooks|toast)\.tsx?$/.test(id)) return "hooks";
  if (/src[\\/]lib[\\/](boot|dragRegion)\.tsx?$/.test(id)) return "boot";
  return undefined;
}

export default defineConfig({
  root,
  base: "/",
  plugins: [react(), fonts()],
  resolve: { alias: { "@bindings": bindings } },
  build: {
    outDir,
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      input: {
        main: resolve(root, "index.html"),
        overlay: resolve(root, "src/overlay/index.html"),
        dictationCard: resolve(root, "src/notetaker/card.html"),
        notetakerPanel: resolve(root, "src/notetaker/panel.html"),
        notetakerPopup: resolve(root, "src/notetaker/popup.html"),
        notetakerWidget: resolve(root, "src/notetaker/widget.html"),
      },
      output: {
        manualChunks: chunkOf,
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
});
