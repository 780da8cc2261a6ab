// The recording overlay as the back end drives it during a dictation: show, level, streaming
// text, working phase and hide, with the meter's dots and the card's size checked in the page.
import { describe, expect, it } from "vitest";
import { openPage, type StubPage } from "./browser";
import { usePages } from "./setup";

const pages = usePages();

const settings = (extra: Record<string, unknown> = {}) => ({
  get_app_settings: { theme: "dark", overlay_position: "bottom", app_language: "en", ...extra },
});

async function overlay(
  fixtures: Record<string, unknown> = settings(),
  size: { width: number; height: number; deviceScaleFactor?: number } = { width: 152, height: 32 },
  sentWhileLoading: Array<[string, unknown]> = [],
): Promise<StubPage> {
  // With the shell's own drag script, as in the application: the overlay must still see presses.
  return openPage(
    pages.browser.browser,
    pages.url("/src/overlay/index.html"),
    { label: "recording_overlay", fixtures, shellDragScript: true, sentWhileLoading },
    size,
  );
}

// The intensity of every dot, as [column][dot].
async function intensities(p: StubPage): Promise<number[][]> {
  return p.page.$$eval(".ember-dot", (dots) => {
    const grid: number[][] = [[], [], [], [], [], []];
    for (const d of dots as HTMLElement[]) grid[Number(d.dataset.column)][Number(d.dataset.dot)] = Number(d.dataset.intensity);
    return grid;
  });
}

async function box(p: StubPage, selector: string) {
  return p.page.$eval(selector, (el) => {
    // Layout size: the pop-in animation scales the drawing, not the box.
    const r = el.getBoundingClientRect();
    const e = el as HTMLElement;
    return { x: r.x, y: r.y, width: e.offsetWidth, height: e.offsetHeight };
  });
}

describe("recording overlay", () => {
  it("draws nothing until shown, then the compact pill with an unlit meter that follows the level", async () => {
    const p = await overlay();
    expect(await p.page.$eval("#root", (r) => r.childElementCount)).toBe(0);

    await p.emit("show-overlay", "recording");
    expect(await p.page.$(".overlay-pill")).not.toBeNull();
    expect((await p.calls("get_app_settings")).length).toBeGreaterThanOrEqual(2); // theme sync at start, then show
    expect(await p.page.$$eval(".ember-dot", (d) => d.length)).toBe(18);
    expect((await intensities(p)).flat().every((v) => v === 0)).toBe(true);
    expect(await p.page.$$eval(".ember-dot-waiting", (d) => d.map((x) => (x as HTMLElement).dataset.column))).toEqual(["0", "0", "0"]);
    const pill = await box(p, ".overlay-pill");
    expect([pill.width, pill.height]).toEqual([110, 32]);
    expect(await p.page.$eval(".overlay-cancel", (b) => b.getAttribute("aria-label"))).toBe("Cancel");
    expect(await p.page.$eval(".overlay-finish", (b) => b.getAttribute("title"))).toBe("Finish and paste");

    // Levels before the microphone is ready light nothing.
    await p.emit("mic-level", 0.9);
    expect((await intensities(p)).flat().every((v) => v === 0)).toBe(true);

    await p.emit("recording-ready");
    await p.emit("mic-level", 0.5);
    expect(await intensities(p)).toEqual([
      [1, 1, 1],
      [1, 1, 1],
      [0.75, 1, 0.75],
      [0, 0.25, 0],
      [0, 0, 0],
      [0, 0, 0],
    ]);
    // Column 2's outer dots: 75 % of "#F78C3B" over "#3a2a22"; its middle dot the lit colour.
    // The dots fade over 60 ms: wait for the fade to end before reading the colours.
    const expected = ["rgb(200, 116, 53)", "rgb(247, 140, 59)", "rgb(200, 116, 53)"];
    const column = '.ember-dot[data-column="2"]';
    await p.page
      .waitForFunction(
        (sel, want) => [...document.querySelectorAll(sel)].map((x) => getComputedStyle(x).backgroundColor).join() === want.join(),
        { timeout: 5000 },
        column,
        expected,
      )
      .catch(() => undefined);
    const colours = await p.page.$$eval(column, (d) => d.map((x) => getComputedStyle(x).backgroundColor));
    expect(colours).toEqual(expected);
    await p.screenshot("overlay-pill-level.png", await box(p, ".overlay-pill"));

    for (const [level, lit] of [
      [1, 18],
      ["loud", 0],
      [-3, 0],
    ] as const) {
      await p.emit("mic-level", level);
      expect((await intensities(p)).flat().filter((v) => v > 0).length, `level ${level}`).toBe(lit);
    }
    await p.emit("mic-level", 0.06);
    expect((await intensities(p))[0]).toEqual([0, 0.39, 0]);

    await p.page.click(".overlay-finish");
    await p.page.click(".overlay-cancel");
    expect((await p.calls()).map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event") && c !== "get_app_settings")).toEqual([
      "finish_recording",
      "cancel_operation",
    ]);
    // A press on the pill outside its buttons moves the window and tells the back end.
    await p.page.mouse.click(pill.x + 50, pill.y + 16);
    expect((await p.calls("overlay_drag_start")).length).toBe(1);
    expect((await p.calls("plugin:window|start_dragging")).map((c) => c.args)).toEqual([{ label: "recording_overlay" }]);

    await p.emit("hide-overlay");
    expect(await p.page.$eval("#root", (r) => r.childElementCount)).toBe(0);
    expect(p.errors).toEqual([]);
  });

  // A dictation started at once after Velto started: the back end sent its show while the page
  // still loaded, and the bridge hands it over when the page says it listens.
  const lateLoads: Array<{ name: string; sent: Array<[string, unknown]>; pill: boolean }> = [
    {
      name: "a dictation still recording shows its pill with the level",
      sent: [["show-overlay", "recording"], ["recording-ready", null], ["mic-level", 0.5]],
      pill: true,
    },
    {
      name: "a dictation being transcribed shows its working pill",
      sent: [["show-overlay", "recording"], ["show-overlay", "transcribing"]],
      pill: true,
    },
    {
      name: "a dictation over before the page listened shows nothing",
      sent: [["show-overlay", "recording"], ["hide-overlay", null]],
      pill: false,
    },
  ];
  it.each(lateLoads)("$name when it began while the page loaded", async ({ sent, pill }) => {
    const p = await overlay(settings(), { width: 152, height: 32 }, sent);
    const calls = (await p.calls()).map((c) => (c.cmd === "plugin:event|listen" ? `listen ${String(c.args.event)}` : c.cmd));
    // The page subscribes to what drives it before it says it listens, and says so once.
    const ready = calls.indexOf("plugin:event|ready");
    expect(ready, calls.join(", ")).toBeGreaterThan(calls.indexOf("listen hide-overlay"));
    for (const event of ["show-overlay", "recording-ready", "mic-level", "overlay-placement", "dictation-notice"])
      expect(calls.indexOf(`listen ${event}`), event).toBeLessThan(ready);
    expect(calls.filter((c) => c === "plugin:event|ready")).toHaveLength(1);
    if (!pill) {
      expect(await p.page.$eval("#root", (r) => r.childElementCount)).toBe(0);
      return;
    }
    expect(await p.page.$(".overlay-pill")).not.toBeNull();
    const mode = sent.filter(([e]) => e === "show-overlay").at(-1)![1];
    expect(await p.page.$eval(".overlay-pill", (e) => e.getAttribute("data-mode"))).toBe(mode);
    if (mode === "recording") {
      expect((await intensities(p))[1]).toEqual([1, 1, 1]);
      await p.screenshot("overlay-pill-after-a-late-load.png", await box(p, ".overlay-pill"));
    } else {
      expect(await p.page.$eval(".overlay-label", (e) => e.textContent)).toBe("Transcribing...");
    }
    // The page goes on with what comes after.
    await p.emit("hide-overlay");
    expect(await p.page.$eval("#root", (r) => r.childElementCount)).toBe(0);
    expect(p.errors).toEqual([]);
  });

  it("says why a dictation typed nothing, or what of it was not kept, in the interface's language", async () => {
    const p = await overlay(settings(), { width: 344, height: 112 });
    await p.emit("show-overlay", "recording");
    await p.emit("hide-overlay");
    await p.emit("dictation-notice", { kind: "no_speech", reason: null });
    expect(await p.page.$eval(".overlay-notice", (e) => e.textContent)).toBe("No speech was heard, so nothing was typed.");
    expect(await p.page.$eval(".overlay-notice", (e) => e.getAttribute("role"))).toBe("status");
    const card = await box(p, ".overlay-notice");
    expect(card.width).toBe(340);
    expect(card.height).toBeLessThanOrEqual(112);
    await p.emit("dictation-notice", { kind: "no_sound", reason: null });
    expect(await p.page.$eval(".overlay-notice", (e) => e.textContent)).toBe(
      "The microphone sent no sound, so nothing was recorded. Check the microphone chosen in Settings and try again.",
    );
    expect((await box(p, ".overlay-notice")).height).toBeLessThanOrEqual(112);
    await p.screenshot("overlay-notice-no-sound.png", await box(p, ".overlay-notice"));
    await p.emit("dictation-notice", { kind: "recording_not_saved", reason: "No space left on device" });
    expect(await p.page.$eval(".overlay-notice", (e) => e.textContent)).toBe(
      "The recording could not be saved (No space left on device). Your text is kept in History without it.",
    );
    // The next dictation's show takes its place; a kind the page does not know shows nothing.
    await p.emit("show-overlay", "recording");
    expect(await p.page.$(".overlay-notice")).toBeNull();
    expect(await p.page.$(".overlay-pill")).not.toBeNull();
    await p.emit("hide-overlay");
    await p.emit("dictation-notice", { kind: "something else" });
    expect(await p.page.$eval("#root", (r) => r.childElementCount)).toBe(0);
    expect(p.errors).toEqual([]);

    const de = await overlay(settings({ app_language: "de" }), { width: 344, height: 112 });
    await de.emit("dictation-notice", { kind: "no_speech", reason: null });
    await de.page.waitForFunction(() => document.querySelector(".overlay-notice")?.textContent?.startsWith("Es war"), { timeout: 5000 }).catch(() => undefined);
    expect(await de.page.$eval(".overlay-notice", (e) => e.textContent)).toBe("Es war keine Sprache zu hören, daher wurde nichts eingegeben.");
    const ar = await overlay(settings({ app_language: "ar" }), { width: 344, height: 112 });
    await ar.emit("dictation-notice", { kind: "no_sound", reason: null });
    await ar.page.waitForFunction(() => document.documentElement.dir === "rtl", { timeout: 5000 }).catch(() => undefined);
    expect(await ar.page.$eval(".overlay-frame", (e) => e.getAttribute("dir"))).toBe("rtl");
    await ar.screenshot("overlay-notice-ar.png", await box(ar, ".overlay-notice"));
  });

  it("names the work it does, and stands upright at the side edges", async () => {
    const p = await overlay();
    await p.emit("model-state-changed", { event_type: "loading_started", model_id: "m", model_name: "M", error: null });
    await p.emit("show-overlay", "transcribing");
    expect(await p.page.$eval(".overlay-label", (e) => e.textContent)).toBe("Loading model...");
    await p.emit("model-state-changed", { event_type: "loading_completed", model_id: "m", model_name: "M", error: null });
    expect(await p.page.$eval(".overlay-label", (e) => e.textContent)).toBe("Transcribing...");
    expect((await box(p, ".overlay-pill")).width).toBe(152);
    await p.emit("show-overlay", "processing");
    expect(await p.page.$eval(".overlay-label", (e) => e.textContent)).toBe("Processing...");

    await p.emit("overlay-placement", "left");
    expect(await p.page.$(".overlay-label")).toBeNull();
    expect(await p.page.$eval(".overlay-spinner", (e) => e.getAttribute("title"))).toBe("Processing...");
    await p.emit("show-overlay", "recording");
    // The settings answer of the show puts the pill back at the stored edge.
    expect(await p.page.$eval(".overlay-frame", (e) => e.className)).toContain("overlay-at-bottom");
    await p.emit("overlay-placement", "right");
    await p.emit("recording-ready");
    await p.emit("mic-level", 0.5);
    const pill = await box(p, ".overlay-pill");
    expect([pill.width, pill.height]).toEqual([32, 110]);
    // Upright, the level grows upwards: column 0 is the bottom row of the grid.
    const rows = await p.page.$$eval('.ember-dot[data-dot="1"]', (d) =>
      d.map((x) => [Number((x as HTMLElement).dataset.column), Math.round(x.getBoundingClientRect().y)]),
    );
    const ys = rows.sort((a, b) => a[0] - b[0]).map((r) => r[1]);
    expect(ys).toEqual([...ys].sort((a, b) => b - a));
    await p.emit("overlay-placement", "sideways");
    expect(await p.page.$eval(".overlay-frame", (e) => e.className)).toContain("overlay-at-bottom");
  });

  it("opens the streaming card with the live transcript, counts the time and shows the polishing phase", async () => {
    const p = await overlay(settings(), { width: 344, height: 112 });
    await p.emit("show-overlay", "streaming");
    expect((await box(p, ".overlay-card")).width).toBe(160);
    expect(await p.page.$eval(".overlay-time", (e) => e.textContent)).toBe("0:00");
    expect(await p.page.$(".overlay-transcript")).toBeNull();
    await p.emit("recording-ready");
    await p.tick(7000);
    expect(await p.page.$eval(".overlay-time", (e) => e.textContent)).toBe("0:07");

    await p.emit("stream-text-event", { committed: "Meet me at the", tentative: "station" });
    await p.emit("mic-level", 0.7);
    await p.tick(60);
    expect((await box(p, ".overlay-card")).width).toBe(340);
    expect(await p.page.$eval(".overlay-transcript", (e) => e.textContent)).toBe("Meet me at the station");
    expect(await p.page.$(".overlay-caret")).not.toBeNull();
    await p.screenshot("overlay-streaming.png", { x: 0, y: 0, width: 344, height: 112 });

    // A long transcript scrolls; the user scrolling up stops the following.
    const long = Array.from({ length: 40 }, (_, i) => `word${i}`).join(" ");
    await p.emit("stream-text-event", { committed: long, tentative: "" });
    const atEnd = await p.page.$eval(".overlay-transcript", (e) => e.scrollHeight - e.scrollTop - e.clientHeight);
    expect(atEnd).toBeLessThanOrEqual(1);
    expect(await p.page.$eval(".overlay-transcript", (e) => (e as HTMLElement).dataset.overflowing)).toBe("true");
    await p.page.$eval(".overlay-transcript", (e) => {
      e.scrollTop = 0;
      e.dispatchEvent(new Event("scroll"));
    });
    await p.emit("stream-text-event", { committed: long + " more", tentative: "" });
    expect(await p.page.$eval(".overlay-transcript", (e) => e.scrollTop)).toBe(0);

    await p.emit("stream-phase-event", { phase: "working", kind: "polishing" });
    expect(await p.page.$eval(".overlay-label", (e) => e.textContent)).toBe("Processing...");
    expect(await p.page.$(".overlay-caret")).toBeNull();

    // The next streaming recording starts empty and closed.
    await p.emit("show-overlay", "streaming");
    expect((await box(p, ".overlay-card")).width).toBe(160);
    expect(await p.page.$eval(".overlay-time", (e) => e.textContent)).toBe("0:00");
    await p.emit("hide-overlay");
    expect(await p.page.$(".overlay-card")).toBeNull();
    expect(p.errors).toEqual([]);

    // The release notes' picture of the streaming overlay, at twice the pixel density.
    const picture = await overlay(settings(), { width: 400, height: 125, deviceScaleFactor: 2 });
    await picture.page.emulateMediaFeatures([{ name: "prefers-reduced-motion", value: "reduce" }]);
    await picture.emit("show-overlay", "streaming");
    await picture.emit("recording-ready");
    await picture.tick(4000);
    await picture.emit("mic-level", 0.62);
    await picture.emit("stream-text-event", { committed: "Let's move the launch review to Thursday,", tentative: "and loop in the design team" });
    await picture.screenshot("overlay-streaming-2x.png");
  });

  it("keeps the card open once a slow model load was seen, until the working phase", async () => {
    const p = await overlay(settings(), { width: 344, height: 112 });
    await p.emit("show-overlay", "streaming");
    await p.emit("model-state-changed", { event_type: "loading_started", model_id: "m", model_name: "M", error: null });
    await p.tick(1999);
    expect(await p.page.$(".overlay-transcript")).toBeNull();
    await p.tick(1);
    expect(await p.page.$eval(".overlay-transcript", (e) => e.textContent)).toBe("Loading model...");
    expect((await box(p, ".overlay-card")).width).toBe(340);
    await p.emit("model-state-changed", { event_type: "loading_completed", model_id: "m", model_name: "M", error: null });
    expect((await box(p, ".overlay-card")).width).toBe(340);
    await p.emit("stream-phase-event", { phase: "working", kind: "transcribing" });
    expect((await box(p, ".overlay-card")).width).toBe(152);
    expect(await p.page.$eval(".overlay-label", (e) => e.textContent)).toBe("Transcribing...");
  });

  it("speaks the interface language of the settings, right to left for Arabic", async () => {
    const p = await overlay(settings({ app_language: "de-DE" }));
    await p.emit("show-overlay", "transcribing");
    expect(await p.page.evaluate(() => document.documentElement.lang)).toBe("de");
    expect(await p.page.$eval(".overlay-label", (e) => e.textContent)).toBe("Transkribiere...");
    // Keys German lacks fall back to English.
    expect(await p.page.$eval(".overlay-cancel", (b) => b.getAttribute("title"))).toBe("Cancel");

    const ar = await overlay(settings({ app_language: "ar" }));
    await ar.emit("show-overlay", "recording");
    expect(await ar.page.evaluate(() => [document.documentElement.dir, document.documentElement.lang])).toEqual(["rtl", "ar"]);
    expect(await ar.page.$eval(".overlay-frame", (e) => e.getAttribute("dir"))).toBe("rtl");
  });
});
