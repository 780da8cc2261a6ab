import { defineConfig } from "vitest/config";

// Page tests: the built pages in Debian's headless chromium, one browser per file.
export default defineConfig({
  test: {
    include: ["tests/pages/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    // Bounds for a loaded machine, not expectations: a page test takes seconds when it has a core.
    testTimeout: 240_000,
    hookTimeout: 240_000,
  },
});
