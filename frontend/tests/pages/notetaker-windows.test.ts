// The notetaker's three windows: the widget's meter, timer, hover and auto-stop countdown; the
// live-notes panel following live lines and the steps after Stop; the popup's timing and buttons.
import { describe, expect, it } from "vitest";
import { openPage, type StubPage } from "./browser";
import { settle, texts } from "./mainFixtures";
import { usePages } from "./setup";

const pages = usePages();
const NOW = new Date(2026, 2, 3, 10, 0, 0).getTime();
const SETTINGS = { get_app_settings: { theme: "light", app_language: "en" } };

function status(extra: Record<string, unknown> = {}) {
  return { state: "recording", meeting_id: "m1", title: "Design review", elapsed_ms: 65_000, mic_level: 0, system_level: 0, processing: [], auto_stop_at_ms: null, paused: false, ...extra };
}

async function open(path: string, label: string, fixtures: Record<string, unknown>, viewport: { width: number; height: number; deviceScaleFactor?: number }): Promise<StubPage> {
  const p = await openPage(pages.browser.browser, pages.url(path), { label, wallClock: NOW, fixtures: { ...SETTINGS, ...fixtures } }, viewport);
  await settle(p);
  return p;
}

const count = async (p: StubPage, cmd: string) => (await p.calls(cmd)).length;

describe("notetaker widget", () => {
  const widget = (fixtures: Record<string, unknown>, width = 84, height = 26) =>
    open("/src/notetaker/widget.html", "notetaker_widget", { notetaker_status: status(), ...fixtures }, { width, height, deviceScaleFactor: 4 });
  const lit = (p: StubPage) => p.page.$$eval(".ember-dot", (dots) => dots.filter((d) => Number((d as HTMLElement).dataset.intensity) > 0).length);

  it("shows the level and the recording time, expands on hover and counts down to an automatic stop", async () => {
    const p = await widget({});
    expect(await p.page.evaluate(() => document.documentElement.classList.contains("nt-dark"))).toBe(true);
    expect(await texts(p, ".nt-widget-time")).toEqual(["01:05"]);
    expect(await lit(p)).toBe(0);
    await p.emit("notetaker-mic-level", 0.5);
    // Level 0.5: the middle dots of three columns and a quarter band more, the outer dots of three.
    expect(await p.page.$$eval(".ember-dot", (d) => d.map((x) => (x as HTMLElement).dataset.intensity))).toEqual(
      ["1.00", "1.00", "1.00", "1.00", "1.00", "1.00", "0.75", "1.00", "0.75", "0.00", "0.25", "0.00", "0.00", "0.00", "0.00", "0.00", "0.00", "0.00"],
    );
    await p.emit("notetaker-mic-level", "loud");
    expect(await lit(p)).toBe(0);
    await p.emit("notetaker-mic-level", 7);
    expect(await lit(p)).toBe(18);
    await p.emit("notetaker-status", status({ elapsed_ms: 3_725_000 }));
    expect(await texts(p, ".nt-widget-time")).toEqual(["1:02:05"]);
    await p.screenshot("notetaker-widget.png");

    // Hovering asks for the expanded size once; the back end grows the window.
    await p.page.mouse.move(40, 13);
    await p.emit("widget-hover", true);
    expect((await p.calls("notetaker_widget_expand")).map((c) => c.args)).toEqual([{ expanded: true }]);
    await p.page.setViewport({ width: 160, height: 26, deviceScaleFactor: 4 });
    await settle(p);
    expect(await p.page.$$eval(".nt-widget-button", (b) => b.map((x) => x.getAttribute("aria-label")))).toEqual(["Show or hide live notes", "Pause", "Stop"]);
    await p.screenshot("notetaker-widget-expanded.png");
    await p.page.click('[aria-label="Pause"]');
    await p.page.click('[aria-label="Stop"]');
    expect(await count(p, "notetaker_pause")).toBe(1);
    expect(await count(p, "notetaker_stop")).toBe(1);

    // Leaving and coming back within 250 ms keeps it; leaving for longer collapses once.
    await p.emit("widget-hover", false);
    await p.tick(200);
    await p.emit("widget-hover", true);
    await p.tick(400);
    await p.emit("widget-hover", false);
    await p.tick(249);
    expect((await p.calls("notetaker_widget_expand")).map((c) => c.args.expanded)).toEqual([true]);
    await p.tick(1);
    await p.tick(1000);
    expect((await p.calls("notetaker_widget_expand")).map((c) => c.args.expanded)).toEqual([true, false]);

    // The countdown: 14.2 s away shows 15, drops the meter and offers Keep.
    await p.emit("notetaker-status", status({ auto_stop_at_ms: (await p.page.evaluate(() => Date.now())) + 14_200 }));
    expect(await texts(p, ".nt-widget-countdown")).toEqual(["Stopping in 15s"]);
    expect(await p.page.$(".ember-meter")).toBeNull();
    expect(await p.page.$$eval(".nt-widget-button", (b) => b.map((x) => x.textContent))).toEqual(["Keep", ""]);
    await p.screenshot("notetaker-widget-countdown.png");
    await p.tick(1000);
    expect(await texts(p, ".nt-widget-countdown")).toEqual(["Stopping in 14s"]);
    await p.page.click('[aria-label="Keep recording"]');
    expect(await count(p, "notetaker_keep_recording")).toBe(1);
    await p.emit("notetaker-status", status({ auto_stop_at_ms: null, paused: true }));
    expect(await p.page.$(".nt-widget-countdown")).toBeNull();
    expect(await p.page.$eval(".nt-widget-time", (e) => e.getAttribute("aria-label"))).toBe("Paused");
    expect(await p.page.$$eval(".nt-widget-button", (b) => b.map((x) => x.getAttribute("aria-label")))).toEqual(["Show or hide live notes", "Resume", "Stop"]);
    // Paused: the meter shows nothing whatever the microphone says.
    expect(await lit(p)).toBe(0);
    expect(p.errors).toEqual([]);
  });

  it("follows a language chosen while it is open", async () => {
    const p = await widget({});
    const timeLabel = () => p.page.$eval(".nt-widget-time", (e) => e.getAttribute("aria-label"));
    expect(await timeLabel()).toBe("Recording time");
    await p.page.evaluate(() => {
      (window as any).__stub.fixtures.get_app_settings = { theme: "light", app_language: "fr" };
    });
    await p.emit("settings-changed", { setting: "app_language", value: "fr" });
    await settle(p);
    expect(await timeLabel()).toBe("Durée d'enregistrement");
    expect(p.errors).toEqual([]);
  });

  it("toggles the panel on a click, but a move of more than 4 px drags the window instead", async () => {
    const p = await widget({});
    await p.page.mouse.move(20, 13);
    await p.page.mouse.down();
    await p.page.mouse.move(24, 13);
    await p.page.mouse.up();
    expect(await count(p, "notetaker_toggle_panel")).toBe(1);
    expect(await count(p, "plugin:window|start_dragging")).toBe(0);
    await p.page.mouse.down();
    await p.page.mouse.move(29, 13);
    await p.page.mouse.move(35, 13);
    await p.page.mouse.up();
    expect((await p.calls("plugin:window|start_dragging")).map((c) => c.args)).toEqual([{ label: "notetaker_widget" }]);
    expect(await count(p, "notetaker_toggle_panel")).toBe(1);
  });

  it("stacks the time on a vertical widget and counts down in seconds there", async () => {
    const p = await widget({ notetaker_status: status({ elapsed_ms: 3_725_000 }) }, 26, 76);
    expect(await p.page.$$eval(".nt-widget-time > span", (s) => s.map((x) => x.textContent))).toEqual(["1", "02", "05"]);
    await p.screenshot("notetaker-widget-vertical.png");
    const at = await p.page.evaluate(() => Date.now());
    await p.emit("notetaker-status", status({ auto_stop_at_ms: at + 9_000 }));
    expect(await texts(p, ".nt-widget-countdown")).toEqual(["9s"]);
    expect(await p.page.$(".ember-meter")).not.toBeNull();
  });
});

describe("live-notes panel", () => {
  const seg = (speaker: string, start_ms: number, text: string) => ({ speaker, start_ms, end_ms: start_ms + 4000, text });
  const panelState = (extra: Record<string, unknown> = {}) => ({ meeting_id: "m1", title: "Design review", phase: "recording", progress: 0, summary: "runs", error: null, ...extra });
  const STORED = [seg("me", 0, "Stored opening."), seg("them", 5000, "Stored answer.")];

  it("follows the live lines of its meeting, then shows the steps and the stored transcript", async () => {
    const p = await open(
      "/src/notetaker/panel.html",
      "notetaker_panel",
      {
        notetaker_live_state: { panel: panelState(), segments: [seg("them", 4000, "Morning all."), seg("me", 0, "Hi, can you hear me?")] },
        notetaker_get: { __cases: [[{ id: "m1" }, { id: "m1", title: "Design review", segments: STORED }]] },
      },
      { width: 360, height: 520 },
    );
    expect(await p.page.evaluate(() => document.documentElement.classList.contains("nt-dark"))).toBe(false);
    const blocks = () => texts(p, ".nt-block-text");
    expect(await blocks()).toEqual(["Hi, can you hear me?", "Morning all."]);
    expect(await texts(p, ".nt-block-speaker")).toEqual(["You", "Them"]);

    // Lines of another meeting are ignored; this meeting's join in time order.
    await p.emit("notetaker-live-segment", { meeting_id: "m2", segments: [seg("me", 1000, "Wrong call")] });
    await p.emit("notetaker-live-segment", { meeting_id: "m1", segments: [seg("them", 9000, "Let us start."), seg("them", 6000, "One moment.")] });
    expect(await blocks()).toEqual(["Hi, can you hear me?", "Morning all. One moment. Let us start."]);
    await p.emit("notetaker-status", status({ elapsed_ms: 95_000, mic_level: 0.2, system_level: 0.6, auto_stop_at_ms: (await p.page.evaluate(() => Date.now())) + 12_000 }));
    expect(await texts(p, ".nt-panel-status")).toEqual(["Live · 01:35"]);
    expect(await texts(p, ".nt-autostop-line")).toEqual(["Stopping in 12s"]);
    await p.page.click(".nt-autostop button");
    expect(await count(p, "notetaker_keep_recording")).toBe(1);
    await p.emit("notetaker-status", status({ elapsed_ms: 96_000 }));

    // Enough lines to scroll: new ones keep the view at the end until the user scrolls up.
    const many = Array.from({ length: 14 }, (_, i) => seg(i % 2 ? "them" : "me", 20_000 + i * 5000, `Line ${i} of the discussion about the launch plan and its dates.`));
    await p.emit("notetaker-live-segment", { meeting_id: "m1", segments: many });
    const gap = () => p.page.$eval(".nt-panel-body", (e) => e.scrollHeight - e.scrollTop - e.clientHeight);
    expect(await gap()).toBeLessThan(2);
    expect(await p.page.$(".nt-panel-latest")).toBeNull();
    await p.screenshot("notetaker-panel-live.png");
    await p.page.$eval(".nt-panel-body", (e) => e.scrollBy(0, -60));
    await settle(p);
    await p.emit("notetaker-live-segment", { meeting_id: "m1", segments: [seg("me", 200_000, "One more line at the end.")] });
    expect(await gap()).toBeGreaterThan(48);
    expect(await texts(p, ".nt-panel-latest")).toEqual(["Jump to latest"]);
    await p.page.click(".nt-panel-latest");
    await p.page.waitForFunction(() => {
      const e = document.querySelector(".nt-panel-body")!;
      return e.scrollHeight - e.scrollTop - e.clientHeight < 2;
    });

    await p.page.click('[aria-label="Copy all"]');
    await settle(p);
    const copied = (await p.calls("plugin:clipboard-manager|write_text"))[0].args.text as string;
    expect(copied.split("\n\n").slice(0, 2)).toEqual(["You [00:00]\nHi, can you hear me?", "Them [00:04]\nMorning all. One moment. Let us start."]);
    expect(await p.page.$('[aria-label="Copied"]')).not.toBeNull();
    await p.tick(1500);
    expect(await p.page.$('[aria-label="Copy all"]')).not.toBeNull();

    // After Stop: the steps, with the transcript's percentage while it runs.
    const steps = () => p.page.$$eval(".nt-step", (s) => s.map((x) => `${(x as HTMLElement).dataset.step}:${(x as HTMLElement).dataset.state}`));
    await p.emit("notetaker-panel", panelState({ phase: "transcribing", progress: 0.416 }));
    expect(await steps()).toEqual(["saving:done", "transcribing:active", "summarizing:todo", "done:todo"]);
    expect(await texts(p, ".nt-step-percent")).toEqual(["42%"]);
    expect(await texts(p, ".nt-panel-status")).toEqual(["Making your note"]);
    await p.emit("notetaker-panel", panelState({ phase: "summarizing", progress: 1 }));
    expect(await steps()).toEqual(["saving:done", "transcribing:done", "summarizing:active", "done:todo"]);
    await p.screenshot("notetaker-panel-steps.png");
    expect(await count(p, "notetaker_get")).toBe(0);
    await p.emit("notetaker-panel", panelState({ phase: "done", progress: 1 }));
    expect(await steps()).toEqual(["saving:done", "transcribing:done", "summarizing:done", "done:done"]);
    expect(await blocks()).toEqual(["Stored opening.", "Stored answer."]);
    expect(await texts(p, ".nt-panel-status")).toEqual(["Note ready"]);
    await p.screenshot("notetaker-panel-done.png");
    await p.page.click(".nt-panel-open");
    await settle(p);
    expect((await p.calls()).filter((c) => c.cmd === "notetaker_open_main" || c.cmd === "notetaker_hide_panel").map((c) => [c.cmd, c.args])).toEqual([
      ["notetaker_open_main", { meetingId: "m1" }],
      ["notetaker_hide_panel", {}],
    ]);

    // A new meeting starts afresh.
    await p.emit("notetaker-panel", panelState({ meeting_id: "m2", title: "", phase: "recording" }));
    expect(await blocks()).toEqual([]);
    expect(await texts(p, ".nt-panel-title")).toEqual(["Live notes"]);
    expect(await texts(p, ".nt-panel-empty-title")).toEqual(["Listening"]);
    expect(p.errors).toEqual([]);
  });

  it.each([
    ["needs_key", ["saving:active", "transcribing:todo", "needsKey:muted", "done:todo"]],
    ["off", ["saving:active", "transcribing:todo", "done:todo"]],
  ])("lists the steps for a summary that %s", async (summary, want) => {
    const p = await open("/src/notetaker/panel.html", "notetaker_panel", { notetaker_live_state: { panel: panelState({ phase: "saving", summary }), segments: [] } }, { width: 360, height: 520 });
    expect(await p.page.$$eval(".nt-step", (s) => s.map((x) => `${(x as HTMLElement).dataset.step}:${(x as HTMLElement).dataset.state}`))).toEqual(want);
    expect(await texts(p, ".nt-panel-empty-hint")).toEqual(["No speech in this call yet."]);
    if (summary === "needs_key") {
      await p.page.click(".nt-step-action");
      await settle(p);
      expect((await p.calls()).filter((c) => c.cmd === "plugin:event|emit" || c.cmd === "show_main_window_command").map((c) => [c.cmd, c.args])).toEqual([
        ["plugin:event|emit", { event: "velto-open-section", payload: "postprocessing" }],
        ["show_main_window_command", {}],
      ]);
    }
  });

  it("a failed note shows its error as the one step", async () => {
    const p = await open(
      "/src/notetaker/panel.html",
      "notetaker_panel",
      { notetaker_live_state: { panel: panelState({ phase: "failed", error: "Timed out opening the microphone" }), segments: [] }, notetaker_get: { __error: "gone" } },
      { width: 360, height: 520 },
    );
    expect(await texts(p, ".nt-step")).toEqual(["Timed out opening the microphone"]);
    expect(await texts(p, ".nt-panel-status")).toEqual(["Something went wrong"]);
    expect(await texts(p, ".nt-panel-open")).toEqual(["Open note"]);
  });
});

describe("meeting popup", () => {
  const event = (startIn: number, extra: Record<string, unknown> = {}) => ({
    id: "ev1",
    title: "Weekly sync",
    start_ms: NOW + startIn,
    end_ms: NOW + startIn + 1_800_000,
    all_day: false,
    join_url: "https://meet.example/abc",
    attendees: [],
    declined: false,
    ...extra,
  });
  const popup = (payload: unknown, fixtures: Record<string, unknown> = {}) =>
    open("/src/notetaker/popup.html", "notetaker_popup", { notetaker_popup_data: payload, ...fixtures }, { width: 420, height: 64 });
  const line = (p: StubPage) => p.page.$eval(".nt-popup-line", (e) => e.textContent);

  it("counts down to the meeting in seconds, then minutes, then since its start", async () => {
    const p = await popup({ kind: "reminder", event: event(46_000), app: null, title: null });
    expect(await line(p)).toBe("In 1 min");
    expect(await p.page.$eval(".velto-swirl", (e) => e.classList.contains("velto-swirl-idle"))).toBe(false);
    await p.screenshot("notetaker-popup-reminder.png");
    await p.tick(2000);
    expect(await line(p)).toBe("In 44 s");
    await p.tick(74_000);
    expect(await line(p)).toBe("Starting now");
    await p.tick(31_000);
    expect(await line(p)).toBe("Started 1 min ago");
    expect(await texts(p, ".nt-popup-button")).toEqual(["Start notes", "Join + Start"]);
    expect(await p.page.$eval(".nt-popup", (e) => e.getAttribute("data-velto-drag-region"))).toBe("deep");
  });

  // A name in Japanese or Chinese has no spaces to wrap at, and one line beside the buttons holds
  // only about ten of its characters: it takes a second line instead of being cut.
  it("shows a meeting's whole name beside the buttons, in Japanese, Chinese, Korean and English", async () => {
    for (const [language, name] of [
      ["ja", "週次デザインレビューと来期の計画"],
      ["zh", "每周设计评审与下季度计划会议"],
      ["ko", "주간 디자인 검토 및 다음 분기 계획"],
      ["en", "Weekly design review"],
    ]) {
      const p = await open(
        "/src/notetaker/popup.html",
        "notetaker_popup",
        { get_app_settings: { theme: "light", app_language: language }, notetaker_popup_data: { kind: "reminder", event: event(600_000, { title: name }), app: null, title: null } },
        { width: 420, height: 64 },
      );
      await p.screenshot(`notetaker-popup-reminder-${language}.png`);
      const title = await p.page.$eval(".nt-popup-title", (e) => {
        const r = e.getBoundingClientRect();
        return { text: e.textContent, cut: e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight, top: r.top, bottom: r.bottom };
      });
      expect(title.text, language).toBe(name);
      expect(title.cut, language).toBe(false);
      expect(title.top, language).toBeGreaterThanOrEqual(0);
      expect(title.bottom, language).toBeLessThanOrEqual(64);
      // The buttons keep their own room beside it.
      expect(await texts(p, ".nt-popup-button"), language).toHaveLength(2);
      expect(p.errors).toEqual([]);
      await p.page.close();
    }
  });

  it("closes itself at its dismissal time, and a new payload moves that time", async () => {
    const p = await popup({ kind: "reminder", event: event(600_000, { join_url: null }), app: null, title: null, dismiss_at_ms: NOW + 5000 });
    expect(await line(p)).toBe("In 10 min");
    expect(await p.page.$eval(".velto-swirl", (e) => e.classList.contains("velto-swirl-idle"))).toBe(true);
    expect(await texts(p, ".nt-popup-button")).toEqual(["Start notes"]);
    await p.tick(4000);
    await p.emit("notetaker-popup", { kind: "started", event: null, app: null, title: "Weekly sync", dismiss_at_ms: NOW + 8000 });
    await p.tick(3000);
    expect(await count(p, "notetaker_dismiss_popup")).toBe(0);
    expect(await texts(p, ".nt-popup-line")).toEqual(["Notes started"]);
    await p.screenshot("notetaker-popup-started.png");
    await p.tick(1000);
    expect(await count(p, "notetaker_dismiss_popup")).toBe(1);
    // A dismissal time already past closes at once; no payload shows nothing.
    await p.emit("notetaker-popup", { kind: "started", event: null, app: null, title: "Late", dismiss_at_ms: NOW });
    await p.tick(0);
    expect(await count(p, "notetaker_dismiss_popup")).toBe(2);
    await p.emit("notetaker-popup", null);
    expect(await p.page.$(".nt-popup")).toBeNull();
  });

  it("a start refused for lack of consent opens the main window, and the popup closes after every start", async () => {
    const p = await popup(
      { kind: "reminder", event: event(30_000), app: null, title: null },
      { notetaker_join_and_start: { __error: "consent_required" }, notetaker_start_detected: { __error: "Timed out opening the microphone" } },
    );
    await p.page.click(".nt-popup-button.is-primary");
    await settle(p);
    expect((await p.calls()).filter((c) => c.cmd.startsWith("notetaker_") && c.cmd !== "notetaker_popup_data").map((c) => [c.cmd, c.args])).toEqual([
      ["notetaker_join_and_start", { eventId: "ev1", join: true }],
      ["notetaker_open_main", { meetingId: null }],
      ["notetaker_dismiss_popup", {}],
    ]);
    // A detected call with neither a calendar title nor an app name: just the word.
    await p.emit("notetaker-popup", { kind: "detected", event: null, app: null, title: null });
    expect(await texts(p, ".nt-popup-title")).toEqual(["call"]);
    expect(await line(p)).toBe("Meeting detected · Now");
    await p.emit("notetaker-popup", { kind: "detected", event: null, app: "Zoom", title: null });
    expect(await texts(p, ".nt-popup-title")).toEqual(["Zoom call"]);
    await p.screenshot("notetaker-popup-detected.png");
    await p.page.click(".nt-popup-button");
    await settle(p);
    expect(await count(p, "notetaker_start_detected")).toBe(1);
    expect(await count(p, "notetaker_open_main")).toBe(1);
    expect(await count(p, "notetaker_dismiss_popup")).toBe(2);
  });
});

// Under French the three windows speak French where the catalogue has the text; the texts it
// keeps in English (the widget's notes and pause buttons, the detected-call line) stay English,
// and a meeting's stored default title is shown as stored.
describe("notetaker windows in French", () => {
  const FRENCH = { get_app_settings: { theme: "light", app_language: "fr" } };
  it("shows the widget, the popup and the panel in French", async () => {
    const widget = await open("/src/notetaker/widget.html", "notetaker_widget", { ...FRENCH, notetaker_status: status() }, { width: 160, height: 26, deviceScaleFactor: 4 });
    await widget.emit("widget-hover", true);
    await settle(widget);
    expect(await widget.page.$eval(".nt-widget-time", (e) => e.getAttribute("aria-label"))).toBe("Durée d'enregistrement");
    expect(await widget.page.$$eval(".nt-widget-button", (b) => b.map((x) => x.getAttribute("title")))).toEqual(["Show or hide live notes", "Pause", "Arrêter"]);
    await widget.screenshot("notetaker-widget-fr.png");

    const popup = await open(
      "/src/notetaker/popup.html",
      "notetaker_popup",
      {
        ...FRENCH,
        notetaker_popup_data: {
          kind: "reminder",
          event: { id: "ev1", title: "Point hebdo", start_ms: NOW + 46_000, end_ms: NOW + 1_846_000, all_day: false, join_url: "https://meet.example/abc", attendees: [], declined: false },
          app: null,
          title: null,
        },
      },
      { width: 420, height: 64 },
    );
    expect(await texts(popup, ".nt-popup-line")).toEqual(["Dans 1 min"]);
    expect(await texts(popup, ".nt-popup-button")).toEqual(["Prendre des notes", "Rejoindre + Démarrer"]);
    expect(await popup.page.$eval(".nt-popup-close", (e) => e.getAttribute("title"))).toBe("Ignorer");
    // The longer French labels leave the meeting's name and time whole.
    expect(await popup.page.$$eval(".nt-popup-line, .nt-popup-title", (l) => l.filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.textContent))).toEqual([]);
    await popup.screenshot("notetaker-popup-fr.png");
    await popup.emit("notetaker-popup", { kind: "detected", event: null, app: "Zoom", title: null });
    expect(await texts(popup, ".nt-popup-title")).toEqual(["Zoom call"]);
    expect(await texts(popup, ".nt-popup-line")).toEqual(["Meeting detected · Now"]);

    const panelState = { meeting_id: "m1", title: "", phase: "recording", progress: 0, summary: "runs", error: null };
    const panel = await open("/src/notetaker/panel.html", "notetaker_panel", { ...FRENCH, notetaker_status: status({ title: "" }), notetaker_live_state: { panel: panelState, segments: [] } }, { width: 360, height: 520 });
    expect(await texts(panel, ".nt-panel-title")).toEqual(["Notes en direct"]);
    await panel.emit("notetaker-panel", { ...panelState, title: "Meeting Mar 3, 10:00" });
    expect(await texts(panel, ".nt-panel-title")).toEqual(["Meeting Mar 3, 10:00"]);
    await panel.screenshot("notetaker-panel-fr.png");
    expect([...widget.errors, ...popup.errors, ...panel.errors]).toEqual([]);
  });
});
