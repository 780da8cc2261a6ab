// The shared controls in a real browser: the dropdown, the switch and the dialog's focus rules.
// Served by Vite's development server straight from the sources.
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { createServer, type ViteDevServer } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ARTIFACTS, launchBrowser, openPage, type TestBrowser } from "./browser";

let server: ViteDevServer;
let browser: TestBrowser;
let base: string;

beforeAll(async () => {
  server = await createServer({
    configFile: resolve(__dirname, "../../vite.config.ts"),
    server: { host: "127.0.0.1", port: 0, strictPort: false, hmr: false },
    logLevel: "silent",
  });
  await server.listen();
  const address = server.httpServer!.address() as { port: number };
  base = `http://127.0.0.1:${address.port}`;
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const open = (width = 1022, height = 480, deviceScaleFactor = 1) =>
  openPage(browser.browser, `${base}/tests/pages/gallery/controls.html`, { label: "main", fixtures: {} }, { width, height, deviceScaleFactor });

describe("shared controls", () => {
  it("the dropdown opens on its button, chooses an option and closes on a press outside", async () => {
    const p = await open();
    await p.page.waitForSelector(".dropdown-button");
    expect(await p.page.$eval(".dropdown-button", (b) => b.textContent)).toBe("Auto");
    await p.page.click(".dropdown-button");
    expect(await p.page.$eval("#state", (e) => (e as HTMLElement).dataset.opened)).toBe("1");
    expect(await p.page.$$eval(".dropdown-option-label", (o) => o.map((x) => x.textContent))).toEqual(["Auto", "Hold", "Toggle"]);
    mkdirSync(ARTIFACTS, { recursive: true });
    await p.screenshot("shortcut-behavior.png");
    await p.page.click('.dropdown-option[aria-selected="false"]');
    expect(await p.page.$eval("#state", (e) => (e as HTMLElement).dataset.behaviour)).toBe("push_to_talk");
    expect(await p.page.$(".dropdown-list")).toBeNull();
    await p.page.click(".dropdown-button");
    await p.page.mouse.click(900, 450);
    expect(await p.page.$(".dropdown-list")).toBeNull();
  });

  it("the switch flips, and the dialog keeps focus inside and closes on Escape", async () => {
    const p = await open();
    await p.page.waitForSelector('[role="switch"]');
    await p.page.click('[role="switch"]');
    expect(await p.page.$eval("#state", (e) => (e as HTMLElement).dataset.sounds)).toBe("false");
    await p.page.click("#open-dialog");
    const focused = () => p.page.evaluate(() => document.activeElement?.textContent ?? document.activeElement?.getAttribute("aria-label"));
    expect(await p.page.$eval(".dialog-title", (e) => e.textContent)).toBe("Delete this note?");
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.press("Tab");
    // Close, Cancel, Delete, then back to Close.
    expect(await p.page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Close");
    await p.page.keyboard.down("Shift");
    await p.page.keyboard.press("Tab");
    await p.page.keyboard.up("Shift");
    expect(await focused()).toBe("Delete");
    await p.page.keyboard.press("Escape");
    expect(await p.page.$(".dialog")).toBeNull();
    expect(await p.page.evaluate(() => document.activeElement?.id)).toBe("open-dialog");
    void join;
  });
});
