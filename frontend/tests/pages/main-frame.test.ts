// The main window's frame: the theme toggle, failures announced by the back end, sections asked
// for by other windows, the update checker and its portable dialog, and a returning user.
import { describe, expect, it } from "vitest";
import { openPage, type StubPage } from "./browser";
import { settings, settle, texts } from "./mainFixtures";
import { usePages } from "./setup";

const pages = usePages();

async function frame(fixtures: Record<string, unknown> = {}, extraSettings: Record<string, unknown> = {}): Promise<StubPage> {
  const p = await openPage(
    pages.browser.browser,
    pages.url("/"),
    {
      label: "main",
      wallClock: Date.UTC(2026, 2, 3, 9, 0, 0),
      fixtures: {
        get_app_settings: settings(extraSettings),
        get_available_models: [],
        get_current_model: "",
        get_dictation_stats: { total_words: 0, words_per_minute: null, day_streak: 0, today: [], first_name: null },
        is_update_checks_locked: false,
        ...fixtures,
      },
    },
    { width: 680, height: 570 },
  );
  await settle(p);
  await p.page.waitForSelector(".sidebar");
  return p;
}

const toasts = (p: StubPage) =>
  p.page.$$eval("[data-sonner-toast]", (t) => t.map((x) => [x.querySelector("[data-title]")?.textContent, x.querySelector("[data-description]")?.textContent ?? null]));

describe("main window frame", () => {
  it("moves the theme light, dark, system and stores each choice", async () => {
    const p = await frame();
    const toggle = ".theme-toggle";
    expect(await p.page.$eval(toggle, (b) => b.getAttribute("aria-label"))).toBe("Theme: Light. Click for Dark.");
    await p.page.click(toggle);
    await settle(p);
    expect(await p.page.evaluate(() => [document.documentElement.getAttribute("data-theme"), localStorage.getItem("nodra.theme")])).toEqual(["dark", "dark"]);
    await p.screenshot("main-dark.png");
    await p.page.click(toggle);
    await settle(p);
    expect(await p.page.evaluate(() => document.documentElement.hasAttribute("data-theme"))).toBe(false);
    expect(await p.page.$eval(toggle, (b) => b.getAttribute("aria-label"))).toBe("Theme: System. Click for Light.");
    expect((await p.calls("change_theme_setting")).map((c) => c.args)).toEqual([{ theme: "dark" }, { theme: "system" }]);
    expect(p.errors).toEqual([]);
  });

  it("reports the back end's failures and shows the sections other windows ask for", async () => {
    const p = await frame();
    const shown = async () => (await p.calls("show_main_window_command")).length;
    const shownAtStart = await shown();
    await p.emit("paste-error");
    await p.emit("recording-error", { error_type: "microphone_permission_denied", detail: null });
    expect(await shown()).toBe(shownAtStart);
    // A failed transcription brings the window forward: its toast would go unseen behind other windows.
    await p.emit("transcription-error", "The model produced no text");
    expect(await shown()).toBe(shownAtStart + 1);
    await p.emit("model-state-changed", { event_type: "loading_failed", model_id: "x", model_name: "", error: "file is truncated" });
    expect((await toasts(p)).reverse()).toEqual([
      ["Failed to Paste Text", "Text could not be pasted into the active application."],
      ["Microphone Access Denied", "Grant microphone access in your system's sound or privacy settings."],
      ["Transcription Failed", "The model produced no text"],
      ["Failed to load model: unknown model", "file is truncated"],
    ]);
    await p.screenshot("main-toasts.png");
    await p.emit("velto-open-section", "postprocessing");
    expect(await p.page.$eval(".sidebar-button.is-current", (b) => (b as HTMLElement).dataset.section)).toBe("postprocessing");
    await p.emit("velto-open-section", "no-such-section");
    expect(await p.page.$eval(".sidebar-button.is-current", (b) => (b as HTMLElement).dataset.section)).toBe("postprocessing");
    await p.emit("notetaker-open", "meeting-42");
    expect(await p.page.$eval(".sidebar-button.is-current", (b) => (b as HTMLElement).dataset.section)).toBe("notetaker");
    expect(p.errors).toEqual([]);
  });

  // The tray's "Settings…" names Ctrl+, as its shortcut: in the window it opens the settings.
  it("opens the settings with Ctrl+,", async () => {
    const p = await frame({ notetaker_get_settings: { calendar_urls: [] } });
    expect(await p.page.$(".settings-dialog")).toBeNull();
    await p.page.keyboard.down("Control");
    await p.page.keyboard.press("Comma");
    await p.page.keyboard.up("Control");
    await settle(p);
    expect(await texts(p, ".settings-dialog-title")).toEqual(["General"]);
    expect(p.errors).toEqual([]);
  });

  it("checks for updates when they are on, says when it is up to date, and sends a portable install to the download page", async () => {
    const p = await frame({ "plugin:updater|check": null, is_portable: true }, { update_checks_enabled: true });
    expect((await p.calls("plugin:updater|check")).length).toBe(1);
    // An automatic check that finds nothing shows nothing.
    expect(await p.page.$(".sidebar-update")).toBeNull();
    // A manual check says "Up to date" for three seconds.
    await p.emit("check-for-updates");
    expect(await p.page.$eval(".sidebar-update", (b) => b.getAttribute("aria-label"))).toBe("Up to date");
    await p.tick(3000);
    expect(await p.page.$(".sidebar-update")).toBeNull();
    // An update: the button offers it; a portable install opens the manual-update dialog.
    await p.page.evaluate(() => ((window as any).__stub.fixtures["plugin:updater|check"] = { version: "0.12.0", rawJson: {} }));
    await p.emit("check-for-updates");
    expect(await p.page.$eval(".sidebar-update", (b) => b.getAttribute("aria-label"))).toBe("Update available");
    await p.page.click(".sidebar-update");
    await settle(p);
    expect(await texts(p, ".dialog-title")).toEqual(["Manual update required"]);
    expect(await texts(p, ".dialog-footer button")).toEqual(["Close", "Open GitHub Releases"]);
    await p.screenshot("main-portable-update.png");
    await p.page.click('xpath///div[@class="dialog-footer"]//button[text()="Open GitHub Releases"]');
    await settle(p);
    expect((await p.calls("plugin:opener|open_url")).map((c) => c.args)).toEqual([{ url: "https://github.com/mervale/velto/releases/latest" }]);
    expect(await p.calls("plugin:updater|download_and_install")).toEqual([]);
    // Turning checks off hides the button and stops listening.
    await p.page.evaluate(() => ((window as any).__stub.fixtures.get_app_settings = { ...(window as any).__stub.fixtures.get_app_settings, update_checks_enabled: false }));
    await p.emit("settings-changed", { setting: "update_checks_enabled", value: false });
    expect(await p.page.$(".sidebar-update")).toBeNull();
    const checks = (await p.calls("plugin:updater|check")).length;
    await p.emit("check-for-updates");
    expect((await p.calls("plugin:updater|check")).length).toBe(checks);
    expect(p.errors).toEqual([]);
  });

  it("installs an update with its download progress and restarts; a shell that never installs sends the user to the release page", async () => {
    const p = await frame(
      { "plugin:updater|check": { version: "0.12.0", rawJson: {} }, is_portable: false, "plugin:updater|download_and_install": { __defer: true } },
      { update_checks_enabled: true },
    );
    const label = () => p.page.$eval(".sidebar-update", (b) => b.getAttribute("aria-label"));
    expect(await label()).toBe("Update available");
    await p.page.click(".sidebar-update");
    await settle(p);
    expect(await label()).toBe("Preparing...");
    const [install] = await p.calls("plugin:updater|download_and_install");
    const channel = Number(String(install.args.onEvent).replace("__CHANNEL__:", ""));
    const send = (index: number, message: unknown) => p.page.evaluate((id, v) => (window as any).__stub.deliver(id, v), channel, { index, message });
    await send(0, { event: "Started", data: { contentLength: 2000 } });
    await send(2, { event: "Progress", data: { chunkLength: 900 } }); // early: held back until 1 arrives
    await send(1, { event: "Progress", data: { chunkLength: 40 } });
    await settle(p);
    expect(await label()).toBe("Downloading...  47%");
    await p.resolve("plugin:updater|download_and_install", null);
    await settle(p);
    expect((await p.calls("plugin:process|restart")).length).toBe(1);

    const manual = await frame({ "plugin:updater|check": { version: "0.12.0", manual: true, rawJson: {} } }, { update_checks_enabled: true });
    await manual.page.click(".sidebar-update");
    await settle(manual);
    expect((await manual.calls("plugin:opener|open_url")).map((c) => c.args)).toEqual([{ url: "https://github.com/mervale/velto/releases/latest" }]);
    expect(await manual.calls("plugin:updater|download_and_install")).toEqual([]);
    expect([...p.errors, ...manual.errors]).toEqual([]);
  });

  it("takes a returning user straight to the window, and a first start without settings to onboarding", async () => {
    const p = await frame();
    expect(await p.calls("plugin:macos-permissions|check_accessibility_permission")).toEqual([]);
    expect(await p.page.$(".banner")).toBeNull();
    const fresh = await openPage(
      pages.browser.browser,
      pages.url("/"),
      { label: "main", fixtures: { get_app_settings: { __error: "settings unreadable" }, get_available_models: [] } },
      { width: 680, height: 570 },
    );
    await settle(fresh);
    expect(await texts(fresh, ".onboarding-title")).toEqual(["To get started, choose a transcription model"]);
    expect(fresh.console.some((l) => l.includes("Failed to check onboarding status:") || l.includes("Failed to load settings:"))).toBe(true);
  });
});
