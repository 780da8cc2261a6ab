// Debian's chromium, headless, driven by puppeteer-core, on pages with the stub bridge.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer, { type Browser, type Page } from "puppeteer-core";
import { installStubBridge, type StubCall, type StubConfig } from "./stubBridge";

export const CHROMIUM = process.env.VELTO_CHROMIUM ?? "/usr/bin/chromium";
export const ARTIFACTS = process.env.VELTO_PAGE_ARTIFACTS ?? join(process.cwd(), "test-artifacts");

export interface TestBrowser {
  browser: Browser;
  close(): Promise<void>;
}

export async function launchBrowser(): Promise<TestBrowser> {
  const profile = mkdtempSync(join(tmpdir(), "velto-chromium-"));
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    // No bound of its own on the browser's answers: a loaded machine can keep one waiting past
    // puppeteer's 180 s, and the test's own bound is the one that tells a hang.
    protocolTimeout: 0,
    pipe: true,
    ignoreDefaultArgs: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--user-data-dir=${profile}`,
      "--remote-debugging-pipe",
      "--hide-scrollbars",
      "--font-render-hinting=none",
      "about:blank",
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface StubPage {
  page: Page;
  errors: string[];
  console: string[];
  emit(event: string, payload?: unknown): Promise<void>;
  tick(ms: number): Promise<void>;
  calls(cmd?: string): Promise<StubCall[]>;
  resolve(cmd: string, value: unknown): Promise<void>;
  screenshot(name: string, clip?: { x: number; y: number; width: number; height: number }): Promise<string>;
}

// Ready once the document and its scripts are loaded, the page marked its first drawing as in
// (src/lib/mount.tsx) and the fonts that drawing asked for are in, so nothing moves under a
// pointer aimed at it. A quiet network is no sign of it: a loaded machine may never stay quiet
// for the half second it needs.
export async function pageMounted(page: Page): Promise<void> {
  await page.waitForSelector("html[data-mounted]", { timeout: 0 });
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  await settleFrames(page);
}

// Two animation frames: what the page started before is drawn.
function settleFrames(page: Page): Promise<unknown> {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Reloads the page and waits for it the way openPage does.
export async function reloadPage(page: Page): Promise<void> {
  await page.reload({ waitUntil: "load", timeout: 0 });
  await pageMounted(page);
}

export async function openPage(
  browser: Browser,
  url: string,
  config: StubConfig,
  viewport: { width: number; height: number; deviceScaleFactor?: number },
): Promise<StubPage> {
  // A context of its own: no local storage or cache shared with other pages of the test.
  const page = await (await browser.createBrowserContext()).newPage();
  await page.setViewport({ deviceScaleFactor: 1, ...viewport });
  const errors: string[] = [];
  const consoleLines: string[] = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => consoleLines.push(`${m.type()}: ${m.text()}`));
  await page.evaluateOnNewDocument(installStubBridge, config);
  // A loaded machine can take far longer than puppeteer's 30 s for what a test waits on; the
  // waits are bounds for what comes, not guesses of how long it takes. Loading the page has no
  // bound but the test's own.
  page.setDefaultTimeout(120_000);
  await page.goto(url, { waitUntil: "load", timeout: 0 });
  await pageMounted(page);
  const settle = () => settleFrames(page);
  return {
    page,
    errors,
    console: consoleLines,
    async emit(event, payload = null) {
      await page.evaluate((e, p) => (window as any).__stub.emit(e, p), event, payload);
      await settle();
    },
    async tick(ms) {
      await page.evaluate((n) => (window as any).__stub.tick(n), ms);
      await settle();
    },
    async calls(cmd) {
      const all = (await page.evaluate(() => (window as any).__stub.calls)) as StubCall[];
      return cmd ? all.filter((c) => c.cmd === cmd) : all;
    },
    async resolve(cmd, value) {
      await page.evaluate((c, v) => (window as any).__stub.resolve(c, v), cmd, value);
      await settle();
    },
    async screenshot(name, clip) {
      mkdirSync(ARTIFACTS, { recursive: true });
      const path = join(ARTIFACTS, name);
      await page.screenshot({ path: path as `${string}.png`, clip, omitBackground: true });
      return path;
    },
  };
}
