// Every page starts the same way: its entry module, early-loaded modules and stylesheet arrive
// with the right content types, the stored theme comes first, then the settings' theme and
// language, then the page.
import { describe, expect, it } from "vitest";
import { openPage, reloadPage } from "./browser";
import { usePages } from "./setup";

const pages = usePages();

const PAGES = [
  { path: "/", label: "main", dark: false, text: "To get started, choose a transcription model", prefix: true },
  { path: "/src/overlay/index.html", label: "recording_overlay", dark: false, text: "" },
  { path: "/src/notetaker/card.html", label: "dictation_card", dark: true, text: "" },
  // The panel's text goes on with its live state; its heading shows it rendered.
  { path: "/src/notetaker/panel.html", label: "notetaker_panel", dark: false, text: "Live notes", prefix: true },
  // Without a meeting to show, the popup renders nothing.
  { path: "/src/notetaker/popup.html", label: "notetaker_popup", dark: true, text: "" },
  { path: "/src/notetaker/widget.html", label: "notetaker_widget", dark: true, text: "00:00" },
];

describe("page start-up", () => {
  it.each(PAGES)("$path loads its modules and stylesheet and renders", async ({ path, label, dark, text, prefix }: { path: string; label: string; dark: boolean; text: string; prefix?: boolean }) => {
    const page = await pages.browser.browser.newPage();
    const types = new Map<string, string>();
    page.on("response", (r) => types.set(new URL(r.url()).pathname, r.headers()["content-type"] ?? ""));
    await page.close();
    const p = await openPage(pages.browser.browser, pages.url(path), { label, fixtures: { get_app_settings: { theme: "light", app_language: "en" } } }, { width: 480, height: 320 });
    const loaded = await p.page.evaluate(() =>
      performance.getEntriesByType("resource").map((e) => new URL(e.name).pathname),
    );
    const scripts = await p.page.$$eval('script[type="module"], link[rel="modulepreload"]', (els) =>
      els.map((e) => new URL((e as HTMLScriptElement).src || (e as HTMLLinkElement).href).pathname),
    );
    const sheets = await p.page.$$eval('link[rel="stylesheet"]', (els) => els.map((e) => new URL((e as HTMLLinkElement).href).pathname));
    expect(scripts.length).toBeGreaterThan(0);
    expect(sheets.length).toBe(1);
    for (const file of [...scripts, ...sheets]) expect(loaded, file).toContain(file);
    // Module scripts only run when served as JavaScript; the page rendering proves it.
    expect(p.errors).toEqual([]);
    const shown = await p.page.$eval("#root", (r) => r.textContent ?? "");
    expect(prefix ? shown.slice(0, text.length) : shown).toBe(text);
    expect(await p.page.evaluate(() => document.documentElement.classList.contains("nt-dark"))).toBe(dark);
    expect(await p.page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("light");
    expect(await p.page.evaluate(() => localStorage.getItem("nodra.theme"))).toBe("light");
    // Once drawn, the page says it listens, once: what was sent to its window while it loaded
    // reaches it then.
    const calls = (await p.calls()).map((c) => c.cmd);
    expect(calls.filter((c) => c === "plugin:event|ready")).toHaveLength(1);
    expect(calls.indexOf("plugin:event|listen")).toBeLessThan(calls.indexOf("plugin:event|ready"));
  });

  it("serves pages, scripts and stylesheets with their content types, and falls back to the main page", async () => {
    const base = pages.url("");
    const head = async (path: string) => {
      const r = await fetch(base + path);
      return [r.status, r.headers.get("content-type"), await r.text()] as const;
    };
    const index = await head("/index.html");
    expect(index[1]).toBe("text/html");
    expect((await head("/"))[2]).toBe(index[2]);
    expect((await head("/no/such/page"))[2]).toBe(index[2]);
    const overlay = await head("/src/overlay/index.html");
    expect((await head("/src/overlay"))[2]).toBe(overlay[2]);
    const script = /src="([^"]+\.js)"/.exec(overlay[2])![1];
    const sheet = /href="([^"]+\.css)"/.exec(overlay[2])![1];
    expect((await head(script))[1]).toBe("text/javascript");
    expect((await head(sheet))[1]).toBe("text/css");
    for (const font of ["/fonts/Montserrat-Variable.woff2", "/fonts/Montserrat-Italic-Variable.woff2", "/fonts/InstrumentSerif-Regular.woff2"]) {
      expect((await head(font))[0]).toBe(200);
    }
    expect((await head("/fonts/OFL.txt"))[2]).toContain("SIL Open Font License");
    expect((await head("/fonts/OFL-InstrumentSerif.txt"))[2]).toContain("Instrument Serif");
  });

  it("follows the stored theme before the settings answer, and theme-changed events after", async () => {
    const p = await openPage(
      pages.browser.browser,
      pages.url("/src/notetaker/panel.html"),
      { label: "notetaker_panel", fixtures: { get_app_settings: { __defer: true } } },
      { width: 300, height: 200 },
    );
    expect(await p.page.evaluate(() => document.documentElement.hasAttribute("data-theme"))).toBe(false);
    await p.page.evaluate(() => localStorage.setItem("nodra.theme", "dark"));
    await reloadPage(p.page);
    expect(await p.page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("dark");
    // Settings without a theme field apply "system", which removes the attribute.
    // Two askers: the theme sync and the language sync.
    await p.resolve("get_app_settings", {});
    await p.resolve("get_app_settings", {});
    expect(await p.page.evaluate(() => document.documentElement.hasAttribute("data-theme"))).toBe(false);
    await p.emit("theme-changed", "light");
    expect(await p.page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("light");
    await p.emit("theme-changed", "purple");
    expect(await p.page.evaluate(() => document.documentElement.getAttribute("data-theme"))).toBe("light");
  });
});

describe("interface language", () => {
  const lang = async (appLanguage: unknown, os = {}) => {
    const p = await openPage(
      pages.browser.browser,
      pages.url("/"),
      { label: "main", os, fixtures: { get_app_settings: appLanguage === "error" ? { __error: "settings unreadable" } : { app_language: appLanguage } } },
      { width: 300, height: 200 },
    );
    await p.tick(0);
    return p;
  };

  it.each([
    ["de-DE", "de", "ltr"],
    ["pt-BR", "pt", "ltr"],
    ["zh_TW", "zh-TW", "ltr"],
    ["zh-Hant-HK", "zh-TW", "ltr"],
    ["zh-CN", "zh", "ltr"],
    ["ar", "ar", "rtl"],
    ["sr", "en", "ltr"],
  ])("app_language %s shows %s", async (setting, code, dir) => {
    const p = await lang(setting);
    expect(await p.page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual([code, dir]);
  });

  it("stays in English on an empty or unreadable setting and never asks the shell for the OS locale", async () => {
    for (const setting of ["", "error"]) {
      const p = await lang(setting, { locale: "de-DE" });
      expect(await p.page.evaluate(() => document.documentElement.lang)).toBe("en");
      expect((await p.calls()).some((c) => c.cmd.startsWith("plugin:os|"))).toBe(false);
    }
  });
});

describe("window-drag marker", () => {
  it("moves the window from marked areas only, and toggles maximising on a double press", async () => {
    const p = await openPage(pages.browser.browser, pages.url("/src/notetaker/card.html"), { label: "dictation_card", fixtures: { dictation_card_text: "Drag me" } }, { width: 360, height: 168 });
    const drags = async () => (await p.calls("plugin:window|start_dragging")).length;
    const at = async (sel: string) => p.page.$eval(sel, (e) => { const r = e.getBoundingClientRect(); return [r.x + 3, r.y + r.height / 2]; });
    // The card rises into place as it appears: aim once it stands still.
    await p.page.waitForSelector(".dictation-card");
    await p.page.$eval(".dictation-card", (e) => Promise.all(e.getAnimations().map((a) => a.finished)).then(() => undefined));
    const [cx, cy] = await p.page.$eval(".dictation-card", (e) => { const r = e.getBoundingClientRect(); return [r.x + r.width / 2, r.bottom - 6]; });
    await p.page.mouse.click(cx, cy);
    expect(await drags()).toBe(1);
    // The card's marker is "true": its children (the text) and its buttons do not drag.
    const [tx, ty] = await at(".dictation-card-text");
    await p.page.mouse.click(tx, ty);
    await p.page.click(".dictation-card-copy");
    expect(await drags()).toBe(1);
    await p.page.mouse.click(cx, cy, { clickCount: 1 });
    await p.page.mouse.click(cx, cy, { clickCount: 2 });
    expect((await p.calls("plugin:window|internal_toggle_maximize")).map((c) => c.args)).toEqual([{ label: "dictation_card" }]);
  });
});
