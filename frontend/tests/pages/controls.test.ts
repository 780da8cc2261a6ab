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

describe("release notes", () => {
  it("draws only the allowed elements, live web and mail links through the shell, and pictures of the page's own folder", async () => {
    const p = await openPage(browser.browser, `${base}/tests/pages/gallery/whatsnew.html`, { label: "main", fixtures: {} }, { width: 680, height: 570 });
    await p.page.waitForSelector(".markdown");
    expect(await p.page.$eval(".dialog-title", (e) => e.textContent)).toBe("New in Velto v0.9.0");
    // Headings are one level smaller; raw HTML is gone and never ran.
    expect(await p.page.$$eval(".markdown h2", (h) => h.map((x) => x.textContent))).toEqual(["Streaming overlay"]);
    expect(await p.page.$(".markdown h1")).toBeNull();
    expect(await p.page.evaluate(() => (window as any).injected ?? false)).toBe(false);
    expect(await p.page.$$(".markdown script, .markdown b")).toHaveLength(0);
    expect(await p.page.$eval(".markdown", (m) => m.textContent)).not.toContain("raw bold");
    expect(await p.page.$$eval(".markdown img", (i) => i.map((x) => x.getAttribute("src")))).toEqual(["/release-notes/0.9.0/overlay.png"]);
    expect(await p.page.$$eval(".markdown a", (a) => a.map((x) => x.getAttribute("href")))).toEqual(["https://mervale.co/velto/guide", "mailto:team@mervale.co"]);
    expect(await p.page.$$eval(".markdown-dead-link", (a) => a.map((x) => x.textContent))).toEqual(["this", "that"]);
    expect(await p.page.$$eval(".markdown strong, .markdown em, .markdown blockquote code, .markdown hr", (e) => e.map((x) => x.tagName))).toEqual([
      "STRONG",
      "EM",
      "CODE",
      "HR",
    ]);
    await p.page.click(".markdown a");
    await p.page.click(".markdown-dead-link");
    expect((await p.calls("plugin:opener|open_url")).map((c) => c.args)).toEqual([{ url: "https://mervale.co/velto/guide" }]);
    expect(p.page.url()).toContain("whatsnew.html");
    await p.page.waitForFunction(() => [...document.images].every((i) => i.complete));
    await p.screenshot("whats-new.png");
    await p.page.keyboard.press("Escape");
    expect(await p.page.evaluate(() => (window as any).noteClosed)).toBe(true);
    expect(p.errors).toEqual([]);
  });
});
