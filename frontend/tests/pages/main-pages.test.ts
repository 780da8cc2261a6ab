// The home, snippets, AI, about and debug pages as a user meets them.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { openPage, type StubPage } from "./browser";
import { settings, settle, texts } from "./mainFixtures";
import { usePages } from "./setup";

const pages = usePages();
const NOW = new Date(2026, 2, 3, 16, 45, 0).getTime();

const STATS = {
  total_words: 12345,
  words_per_minute: 142.6,
  day_streak: 4,
  first_name: "Asha",
  today: [
    { id: 9, file_name: "velto-9.wav", timestamp: Math.round(NOW / 1000) - 600, saved: false, title: "", transcription_text: "raw words", post_processed_text: "  Polished words.  ", post_process_prompt: null, post_process_requested: true },
    { id: 8, file_name: "velto-8.wav", timestamp: Math.round(NOW / 1000) - 3600, saved: false, title: "", transcription_text: "   ", post_processed_text: null, post_process_prompt: null, post_process_requested: false },
    { id: 7, file_name: "velto-7.wav", timestamp: Math.round(NOW / 1000) - 7200, saved: false, title: "", transcription_text: "Send the report\nby Friday", post_processed_text: null, post_process_prompt: null, post_process_requested: false },
  ],
};

async function mainWindow(section: string, fixtures: Record<string, unknown> = {}, height = 570, width = 680): Promise<StubPage> {
  const p = await openPage(
    pages.browser.browser,
    pages.url("/"),
    {
      label: "main",
      wallClock: NOW,
      fixtures: {
        get_app_settings: settings(),
        get_default_settings: settings(),
        get_available_models: [],
        get_current_model: "",
        get_dictation_stats: STATS,
        is_update_checks_locked: false,
        get_available_microphones: [{ index: "1", name: "Laptop Microphone", is_default: true }],
        ...fixtures,
      },
    },
    { width, height },
  );
  await settle(p);
  await p.page.waitForSelector(".sidebar");
  if (section !== "home") await p.page.click(`.sidebar [data-section="${section}"]`);
  await settle(p);
  return p;
}

describe("home page", () => {
  it("greets by name, shows the figures and today's dictations, copies and plays them, and reloads on history changes", async () => {
    const p = await mainWindow("home", {
      get_audio_file_path: { __cases: [7, 8, 9].map((n) => [{ fileName: `velto-${n}.wav` }, `/data/recordings/velto-${n}.wav`]) },
      // Long enough to be still playing whenever the test looks.
      "plugin:fs|read_file": { __silence: 600 },
    });
    expect(await texts(p, ".home-greeting")).toEqual(["Welcome back, Asha"]);
    expect(await texts(p, ".stat-value")).toEqual(["12,345", "143", "4"]);
    // The entry with no text is left out; the post-processed text is shown when there is one.
    expect(await texts(p, ".today-text")).toEqual(["Polished words.", "Send the report\nby Friday"]);
    expect(await texts(p, ".today-time")).toEqual(["4:35 PM", "2:45 PM"]);
    await p.screenshot("main-home.png");
    // The recordings are resolved in the background, once each.
    expect((await p.calls("get_audio_file_path")).map((c) => c.args.fileName).sort()).toEqual(["velto-7.wav", "velto-8.wav", "velto-9.wav"]);

    await p.page.hover('[data-entry="9"]');
    await p.page.click('[data-entry="9"] [aria-label="Copy"]');
    await settle(p);
    expect((await p.calls("plugin:clipboard-manager|write_text")).map((c) => c.args)).toEqual([{ text: "Polished words." }]);
    const pausable = () => p.page.$$eval('[aria-label="Pause"]', (b) => b.map((x) => (x.closest("[data-entry]") as HTMLElement).dataset.entry));
    await p.page.click('[data-entry="9"] [aria-label="Play recording"]');
    await p.page.waitForSelector('[data-entry="9"] [aria-label="Pause"]', { timeout: 30_000 });
    // Playing one recording stops the other.
    await p.page.click('[data-entry="7"] [aria-label="Play recording"]');
    await p.page.waitForSelector('[data-entry="7"] [aria-label="Pause"]', { timeout: 30_000 });
    expect(await pausable()).toEqual(["7"]);
    // Each recording was read once, in the background; playing reads nothing again.
    expect((await p.calls("plugin:fs|read_file")).length).toBe(3);

    await p.emit("history-update-payload", { action: "toggled", id: 9 });
    expect((await p.calls("get_dictation_stats")).length).toBe(2);
    expect(p.errors).toEqual([]);
  });
});

// Every stop of the Tab key on the home page shows where the focus is: each element that takes
// the focus draws a visible ring, and the focus never leaves the page for a stop that shows
// nothing (past the author link it comes round to the sidebar; Shift+Tab goes the other way).
describe("home page keyboard", () => {
  it("shows a focus ring at every Tab stop, round the page and back", async () => {
    const p = await mainWindow("home", { get_dictation_stats: { ...STATS, today: [] } }, 820, 1200);
    await p.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const focused = () =>
      p.page.evaluate(() => {
        const el = document.activeElement as HTMLElement | null;
        if (!el || el === document.body || el === document.documentElement) return { what: "nothing", ring: false };
        const style = getComputedStyle(el);
        const outline = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
        const box = el.getBoundingClientRect();
        const label = el.getAttribute("aria-label") ?? el.textContent?.trim().slice(0, 30) ?? "";
        return {
          what: `${el.tagName.toLowerCase()} "${label}"`,
          ring: el.matches(":focus-visible") && (outline || style.boxShadow !== "none") && box.width > 0 && box.height > 0,
        };
      });
    const walk = async (key: "Tab" | "Shift+Tab", presses: number) => {
      const stops: Array<{ what: string; ring: boolean }> = [];
      for (let i = 0; i < presses; i++) {
        if (key === "Tab") await p.page.keyboard.press("Tab");
        else {
          await p.page.keyboard.down("Shift");
          await p.page.keyboard.press("Tab");
          await p.page.keyboard.up("Shift");
        }
        stops.push(await focused());
      }
      return stops;
    };
    // Thirteen stops: the ten sidebar buttons, the theme button and the credit line's two links;
    // the fourteenth is the first again.
    const forward = await walk("Tab", 14);
    expect(forward.map((s) => s.what).slice(10)).toEqual(['button "Theme: Light. Click for Dark."', 'a "Mervale"', 'a "the Nodra author"', 'button "Home"']);
    expect(forward.filter((s) => !s.ring)).toEqual([]);
    const back = await walk("Shift+Tab", 2);
    expect(back).toEqual([
      { what: 'a "the Nodra author"', ring: true },
      { what: 'a "Mervale"', ring: true },
    ]);
    await walk("Tab", 1);
    await walk("Tab", 1);
    await p.screenshot("main-home-focus-wraps.png", { x: 0, y: 0, width: 1200, height: 420 });
    expect(p.errors).toEqual([]);
  });
});

describe("snippets page", () => {
  it("adds, warns about and replaces a snippet with the same phrase, edits in place and deletes", async () => {
    const p = await mainWindow("snippets", { get_app_settings: settings({ snippets: [] }) });
    expect(await texts(p, ".empty-title")).toEqual(["No snippets yet"]);
    const add = async (trigger: string, expansion: string) => {
      await p.page.click(".page-header-actions button");
      await p.page.keyboard.type(trigger);
      await p.page.type(".snippet-editor textarea", expansion);
    };
    const stored = async () => (await p.calls("update_snippets")).map((c) => c.args.snippets as Array<{ trigger: string; expansion: string }>);
    await add("  my   LinkedIn ", "https://linkedin.example/in/asha");
    await p.page.click('xpath///button[text()="Save"]');
    await settle(p);
    await add("sig", "Best,\nAsha");
    await p.page.keyboard.down("Control");
    await p.page.keyboard.press("Enter");
    await p.page.keyboard.up("Control");
    await settle(p);
    expect((await stored()).at(-1)).toEqual([
      { trigger: "my LinkedIn", expansion: "https://linkedin.example/in/asha" },
      { trigger: "sig", expansion: "Best,\nAsha" },
    ]);
    // The same phrase in other case and spacing: the warning shows before saving.
    await add("MY  linkedin", "https://new.example");
    expect(await texts(p, ".editor-message")).toEqual(['This replaces your current snippet for "MY linkedin".']);
    await p.screenshot("main-snippets-editor.png");
    await p.page.click('xpath///button[text()="Save"]');
    await settle(p);
    expect((await stored()).at(-1)).toEqual([
      { trigger: "sig", expansion: "Best,\nAsha" },
      { trigger: "MY linkedin", expansion: "https://new.example" },
    ]);
    // A too long phrase cannot be saved.
    await add("x".repeat(81), "y");
    expect(await texts(p, ".editor-message")).toEqual(["Keep the phrase under 80 characters."]);
    expect(await p.page.$eval('xpath///button[text()="Save"]', (b) => (b as HTMLButtonElement).disabled)).toBe(true);
    await p.page.click('xpath///button[text()="Cancel"]');
    // Editing keeps the snippet's place.
    await p.page.click('[aria-label="Edit sig"]');
    await p.page.click(".snippet-editor input", { clickCount: 3 });
    await p.page.keyboard.type("signature");
    await p.page.click('xpath///button[text()="Save"]');
    await settle(p);
    expect((await stored()).at(-1)!.map((s) => s.trigger)).toEqual(["signature", "MY linkedin"]);
    await p.page.click('[aria-label="Delete MY linkedin"]');
    await settle(p);
    expect((await stored()).at(-1)).toEqual([{ trigger: "signature", expansion: "Best,\nAsha" }]);
    await p.screenshot("main-snippets.png");
    expect(p.errors).toEqual([]);
  });
});

// A page's header buttons keep their label on one line beside the title and its subtitle, in
// the window's first size (1200 by 820) as in a narrow one.
describe("page headers", () => {
  it.each([
    ["snippets", 1200],
    ["snippets", 680],
    ["history", 1200],
  ] as const)("the %s page's header button is one line high at %d pixels", async (section, width) => {
    const p = await mainWindow(section, { get_app_settings: settings({ snippets: [] }), get_history_entries: { entries: [], has_more: false } }, 820, width);
    // The lines its words are laid out on.
    const lines = await p.page.$eval(".page-header-actions button", (button) => {
      const tops = new Set<number>();
      const walker = document.createTreeWalker(button, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent?.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
      }
      return { tops: tops.size, text: button.textContent?.trim() };
    });
    if (width === 1200) await p.screenshot(`main-${section}-header-1200.png`, { x: 0, y: 0, width: 1200, height: 200 });
    expect(lines.tops, lines.text).toBe(1);
    expect(p.errors).toEqual([]);
  });
});

describe("AI page", () => {
  it("asks for a key first, then offers clean-up with its hotkey and prompts", async () => {
    const p = await mainWindow("postprocessing", {}, 900);
    expect(await texts(p, ".setting-group-title")).toEqual(["Provider and key", "Use AI for"]);
    const cleanup = '//div[contains(@class,"setting-row")][.//div[text()="Clean up dictation with AI"]]//button[@role="switch"]';
    expect(await p.page.$eval(`xpath/${cleanup}`, (b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(await texts(p, ".setting-row-description")).toContain("Add a key first.");
    // The key is stored when the field is left; the store reloads the settings.
    await p.page.evaluate(() => {
      const stub = (window as any).__stub;
      stub.fixtures.get_app_settings = { ...stub.fixtures.get_app_settings, post_process_api_keys: { openai: "sk-test" }, post_process_models: { openai: "gpt-4o-mini" } };
    });
    await p.page.type('input[type="password"]', "  sk-test ");
    await p.page.click(".page-title");
    await settle(p);
    expect((await p.calls("change_post_process_api_key_setting")).map((c) => c.args)).toEqual([{ providerId: "openai", apiKey: "sk-test" }]);
    expect(await p.page.$eval(`xpath/${cleanup}`, (b) => (b as HTMLButtonElement).disabled)).toBe(false);
    await p.page.evaluate(() => {
      const stub = (window as any).__stub;
      stub.fixtures.get_app_settings = { ...stub.fixtures.get_app_settings, post_process_enabled: true };
    });
    await p.page.click(`xpath/${cleanup}`);
    await settle(p);
    expect((await p.calls("change_post_process_enabled_setting")).map((c) => c.args)).toEqual([{ enabled: true }]);
    expect(await texts(p, ".setting-group-title")).toEqual(["Provider and key", "Use AI for", "Hotkey", "Prompt"]);
    expect(await texts(p, '[data-binding="transcribe_with_post_process"]')).toEqual(["Ctrl + Shift + Space"]);
    expect(await texts(p, ".prompt-tip code")).toEqual(["${output}"]);
    // One prompt only: it cannot be deleted.
    expect(await p.page.$eval('xpath///button[text()="Delete Prompt"]', (b) => (b as HTMLButtonElement).disabled)).toBe(true);
    await p.screenshot("main-ai.png");
    expect(p.errors).toEqual([]);
  });
});

describe("about page", () => {
  it("says what a check for updates came to: no connection, up to date, an update, or no answer in time", async () => {
    const offline = { code: "no_network", message: "checking for updates: Could not resolve host: github.com" };
    const p = await mainWindow(
      "about",
      {
        "plugin:app|version": "0.11.0",
        get_app_dir_path: "/home/asha/.local/share/co.mervale.velto",
        get_log_dir_path: "/home/asha/.local/share/co.mervale.velto/logs",
        perf_snapshot: { version: "0.11.0", os: "Debian GNU/Linux 12", cores: 8, cpu_percent: 1, memory_mb: 1, peak_memory_mb: 1, dictation_model: null, dictation_model_loaded: false, battery: null, recording: null, recent: [] },
        get_app_settings: settings({ update_checks_enabled: true }),
        "plugin:updater|check": { __error: offline },
        // The shell hands a page's event to every listener, the page's own among them.
        "plugin:event|emit": { __handler: "(a) => { window.__stub.emit(a.event, a.payload ?? null); return null; }" },
      },
    );
    const line = () => texts(p, "[data-update-outcome]");
    const press = async () => {
      await p.page.click(".button-row button");
      await settle(p);
    };
    // The check at start found nothing to say: the page says nothing either.
    expect((await p.calls("plugin:updater|check")).length).toBe(1);
    expect(await line()).toEqual([]);
    const answers: Array<[unknown, string]> = [
      [{ __error: offline }, "No internet connection. Connect and check again."],
      [null, "You have the newest version of Velto."],
      [{ version: "0.12.0", manual: true, rawJson: {} }, "Velto 0.12.0 is available.Download"],
      [{ __error: { code: "timed_out", message: "no answer" } }, "The update server did not answer. Try again later."],
      [{ __error: { code: "unavailable", message: "HTTP 503 Service Unavailable" } }, "The update server could not be reached. Try again later."],
      [{ __error: { code: "not_configured", message: "no update feed is configured for this build" } }, "This build of Velto has no update feed to check. New versions are on the Velto website."],
      [{ __error: { code: "failed", message: "the update manifest has no version" } }, "Could not check for updates: the update manifest has no version"],
    ];
    for (const [answer, said] of answers) {
      await p.page.evaluate((a) => ((window as any).__stub.fixtures["plugin:updater|check"] = a), answer as never);
      await press();
      expect(await line(), JSON.stringify(answer)).toEqual([said]);
      if (said.startsWith("No internet")) await p.screenshot("main-about-update-offline.png", { x: 0, y: 0, width: 680, height: 330 });
    }
    // The update's button sends the user to the release page.
    await p.page.evaluate(() => ((window as any).__stub.fixtures["plugin:updater|check"] = { version: "0.12.0", manual: true, rawJson: {} }));
    await press();
    await p.page.click("[data-update-outcome] button");
    await settle(p);
    expect((await p.calls("plugin:opener|open_url")).map((c) => c.args)).toEqual([{ url: "https://github.com/mervale/velto/releases/latest" }]);
    // An updater that never answers: the page says it is checking, then gives up on it.
    await p.page.evaluate(() => ((window as any).__stub.fixtures["plugin:updater|check"] = { __defer: true }));
    await press();
    expect(await line()).toEqual(["Checking for updates..."]);
    expect(await p.page.$eval(".button-row button", (b) => [(b as HTMLButtonElement).disabled, b.textContent])).toEqual([true, "Checking for updates..."]);
    await p.tick(60_000);
    await settle(p);
    expect(await line()).toEqual(["The update server did not answer. Try again later."]);
    expect(await p.page.$eval(".button-row button", (b) => (b as HTMLButtonElement).disabled)).toBe(false);
    expect(p.errors).toEqual([]);
  });

  // The tray's "Check for Updates…" shows the main window and asks for a check: the answer is
  // said on this page, so the window shows it, from whatever page it was on.
  it("comes forward with the answer of a check the tray asked for", async () => {
    const p = await mainWindow("snippets", {
      "plugin:app|version": "0.11.0",
      get_app_settings: settings({ update_checks_enabled: true }),
      "plugin:updater|check": null,
    });
    await p.page.evaluate(() => ((window as any).__stub.fixtures["plugin:updater|check"] = { __error: { code: "no_network", message: "Could not resolve host" } }));
    await p.emit("check-for-updates");
    await settle(p);
    expect(await p.page.$eval(".sidebar-button.is-current", (b) => (b as HTMLElement).dataset.section)).toBe("about");
    expect(await texts(p, "[data-update-outcome]")).toEqual(["No internet connection. Connect and check again."]);
    await p.screenshot("main-about-after-tray-check.png", { x: 0, y: 0, width: 680, height: 330 });
    expect(p.errors).toEqual([]);
  });

  // A desktop whose opener gives up on the folder: the press says so where the user is.
  it("says why a folder did not open", async () => {
    const p = await mainWindow("about", {
      get_app_dir_path: "/home/asha/.local/share/co.mervale.velto",
      get_log_dir_path: "/home/asha/.local/share/co.mervale.velto/logs",
      open_log_dir: { __error: "Failed to open log directory: no program on this computer opens it" },
    }, 900);
    await p.page.click('xpath///code[@data-path="log"]/following-sibling::button');
    await settle(p);
    expect((await p.calls("open_log_dir")).length).toBe(1);
    expect(await texts(p, "[data-sonner-toast] [data-title]")).toEqual(["Failed to open log directory: no program on this computer opens it"]);
  });

  it("shows the version, folders and live performance figures, and copies the report", async () => {
    const snapshot = {
      version: "0.11.0",
      os: "Debian GNU/Linux 12",
      cores: 8,
      cpu_percent: 123.456,
      memory_mb: 412.6,
      peak_memory_mb: 980.2,
      dictation_model: "Parakeet V3",
      dictation_model_loaded: true,
      battery: null,
      recording: null,
      recent: [],
    };
    const p = await mainWindow(
      "about",
      {
        "plugin:app|version": "0.11.0",
        get_app_dir_path: "/home/asha/.local/share/co.mervale.velto",
        get_log_dir_path: { __error: "permission denied" },
        perf_snapshot: snapshot,
      },
      1100,
    );
    expect(await texts(p, ".version-text")).toEqual(["v0.11.0"]);
    expect(await texts(p, '[data-path="app"]')).toEqual(["/home/asha/.local/share/co.mervale.velto"]);
    expect(await texts(p, ".error-box")).toEqual(["Error loading directory: permission denied"]);
    const value = (id: string) => p.page.$eval(`[data-perf="${id}"] .perf-value`, (e) => e.textContent);
    expect(await value("cpu")).toBe("123.5%");
    expect(await value("memory")).toBe("413 MB");
    expect(await value("model")).toBe("Parakeet V3 · Loaded");
    expect(await value("battery")).toBe("–");
    expect(await p.page.$('[data-perf="recording"]')).toBeNull();
    expect((await p.calls("perf_snapshot")).length).toBe(1);
    await p.page.evaluate(() => {
      const stub = (window as any).__stub;
      stub.fixtures.perf_snapshot = { ...stub.fixtures.perf_snapshot, cpu_percent: 7, battery: { percent: 64.4, on_battery: true, charging: false } };
    });
    await p.tick(2000);
    await settle(p);
    expect((await p.calls("perf_snapshot")).length).toBe(2);
    expect(await value("battery")).toBe("64% · On battery");
    // Linux has no Activity Monitor: the hints name what it has, or nothing.
    const hints = await texts(p, ".perf-hint");
    expect(hints.filter((h) => h.includes("Activity Monitor"))).toEqual([]);
    expect(hints).toContain("Share of one core, as top and the System Monitor count it");
    await p.page.click('xpath///button[text()="Copy report"]');
    await settle(p);
    expect((await p.calls("plugin:clipboard-manager|write_text")).map((c) => c.args.text)).toEqual([
      "Velto 0.11.0 on Debian GNU/Linux 12, 8 cores\nCPU now: 7.0% of one core\nMemory now: 413 MB (peak 980 MB)\nDictation model: Parakeet V3 (loaded)\nBattery: 64%, on battery",
    ]);
    expect(await texts(p, ".perf-copy button")).toEqual(["Copied"]);
    // "Check for updates" asks the update checker through the front-end event.
    await p.page.click('xpath///button[text()="Check for updates"]');
    await settle(p);
    expect((await p.calls("plugin:event|emit")).map((c) => c.args)).toEqual([{ event: "check-for-updates" }]);
    await p.screenshot("main-about.png");
    // Leaving the page stops the polling.
    await p.page.click('.sidebar [data-section="home"]');
    await p.tick(10_000);
    expect((await p.calls("perf_snapshot")).length).toBe(2);
    expect(p.errors).toEqual([]);
  });
});

describe("debug page", () => {
  it("comes with debug mode, streams the log in bounded batches and previews onboarding", async () => {
    const p = await mainWindow("home", { get_app_settings: settings({ debug_mode: false }), is_laptop: true }, 900);
    expect(await p.page.$('.sidebar [data-section="debug"]')).toBeNull();
    // Ctrl+Shift+D turns debug mode on; the settings say so when they are read again.
    await p.page.evaluate(() => {
      const stub = (window as any).__stub;
      stub.fixtures.get_app_settings = { ...stub.fixtures.get_app_settings, debug_mode: true };
    });
    await p.page.keyboard.down("Control");
    await p.page.keyboard.down("Shift");
    await p.page.keyboard.press("D");
    await p.page.keyboard.up("Shift");
    await p.page.keyboard.up("Control");
    await settle(p);
    expect((await p.calls("change_debug_mode_setting")).map((c) => c.args)).toEqual([{ enabled: true }]);
    await p.page.click('.sidebar [data-section="debug"]');
    await settle(p);
    const titles = await texts(p, ".setting-row-title");
    expect(p.errors).toEqual([]);
    expect(titles).toContain("Clamshell Microphone");
    expect(titles).not.toContain("Keyboard Diagnostic");
    expect(titles).not.toContain("Reliable Paste (Beta)");

    await p.page.evaluate(() => {
      for (let i = 0; i < 1500; i++) (window as any).__stub.emit("log://log", { level: 1 + (i % 6), message: `line ${i}` });
    });
    expect(await texts(p, ".log-line")).toEqual([]);
    await p.tick(250);
    const lines = await texts(p, ".log-line");
    expect(lines.length).toBe(1000);
    expect(lines.slice(0, 5)).toEqual(["16:45:00 INFO line 500", "16:45:00 WARN line 501", "16:45:00 ERROR line 502", "16:45:00 LOG line 503", "16:45:00 TRACE line 504"]);
    expect(await texts(p, "[data-line-count]")).toEqual(["1000 lines"]);
    await p.screenshot("main-debug.png");

    await p.page.click('xpath///button[text()="Preview"]');
    await settle(p);
    expect(await texts(p, "[data-sonner-toast] [data-title]")).toEqual(["No bundled release notes found"]);
    await p.page.click('xpath///button[text()="Permissions"]');
    await settle(p);
    expect(await texts(p, ".exit-preview")).toEqual(["Exit Preview"]);
    expect(await texts(p, ".onboarding-all-set")).toEqual(["All set!"]);
    await p.page.click(".exit-preview");
    await settle(p);
    expect(await p.page.$(".sidebar")).not.toBeNull();
    // Previews request, select and complete nothing.
    expect(await p.calls("set_active_model")).toEqual([]);
    expect(p.errors).toEqual([]);
  });
});

// What a Linux user reads on the debug page, in every interface language, in its rows, their
// tips and labels, and the onboarding previews it opens: nothing of macOS's (its keyboard
// diagnostic with "Option+Space" and "Secure Input", System Settings, reliable paste), which the
// Linux page leaves out.
describe("debug page on Linux", () => {
  const locales = join(__dirname, "../../src/i18n/locales");
  type Tree = { [name: string]: string | Tree };
  const leaf = (tree: Tree, key: string): string | undefined => {
    let at: string | Tree | undefined = tree;
    for (const name of key.split(".")) at = typeof at === "object" ? at[name] : undefined;
    return typeof at === "string" ? at : undefined;
  };
  const MAC_KEYS = [
    "accessibility.openSettings",
    "errors.micPermissionDenied.macos",
    "settings.debug.reliablePaste.title",
    "settings.debug.reliablePaste.description",
    ...["title", "description", "run", "running", "secureInputLabel", "verdictBlocked", "verdictSuspicious"].map((k) => `settings.debug.keyboardDiagnostic.${k}`),
    "secureInput.recorderBlocked",
    "secureInput.recorderBlockedNoCulprit",
  ];
  const codes = readdirSync(locales);

  it.each(codes)("holds no macOS words in %s", async (code) => {
    const tree = JSON.parse(readFileSync(join(locales, code, "translation.json"), "utf8")) as Tree;
    const english = JSON.parse(readFileSync(join(locales, "en", "translation.json"), "utf8")) as Tree;
    const banned = MAC_KEYS.map((k) => leaf(tree, k) ?? leaf(english, k)!).filter(Boolean);
    const p = await mainWindow("home", { get_app_settings: settings({ debug_mode: true, app_language: code }), is_laptop: true }, 900, 1200);
    await p.page.click('.sidebar [data-section="debug"]');
    await settle(p);
    const read = () =>
      p.page.evaluate(() => {
        const attributes = [...document.querySelectorAll("[title],[aria-label],[placeholder]")].flatMap((e) =>
          ["title", "aria-label", "placeholder"].map((a) => e.getAttribute(a) ?? ""),
        );
        return [document.body.innerText, ...attributes].join("\n").replace(/[\u2066-\u2069]/g, "");
      });
    const seen = [await read()];
    for (const preview of ["Permissions", "Models"]) {
      const buttons = await p.page.$$(".debug-page .button-row button");
      await buttons[preview === "Permissions" ? 0 : 1].click();
      await settle(p);
      seen.push(await read());
      await p.page.click(".exit-preview");
      await settle(p);
    }
    const all = seen.join("\n");
    for (const text of banned) expect(all, `${code}: ${text}`).not.toContain(text);
    expect(all).not.toMatch(/\bOption\s*\+|\bCmd\b|macOS|Secure Input|System Settings/);
    if (code === "en") await p.screenshot("main-debug-linux.png");
    expect(p.errors).toEqual([]);
    await p.page.close();
  });
});
