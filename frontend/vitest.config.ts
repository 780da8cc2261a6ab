import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

// Logic tests: pure modules in node, components and stores in jsdom (per-file environment).
export default defineConfig({
  resolve: { alias: { "@bindings": process.env.VELTO_BINDINGS_TS ?? resolve(__dirname, "src/bindings.ts") } },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
  },
});
