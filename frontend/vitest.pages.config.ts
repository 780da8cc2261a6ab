import { defineConfig } from "vitest/config";

// Page tests: the built pages in Debian's headless chromium, one browser per file.
export default defineConfig({
  test: {
    include: ["tests/pages/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
