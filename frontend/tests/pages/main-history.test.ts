// The history page: thirty entries at a time as the list scrolls, grouped by day, live additions,
// a refused deletion brought back, and playback of recordings read through the file service.
import { describe, expect, it } from "vitest";
import { openPage, type StubPage } from "./browser";
import { settings, settle, silentWav, texts } from "./mainFixtures";
import { usePages } from "./setup";

const pages = usePages();
// 09:30 local time on a Tuesday.
const NOW = new Date(2026, 2, 3, 9, 30, 0).getTime();
const HOUR = 3600;

function entry(id: number, secondsAgo: number, text = `Dictation number ${id}`) {
  return {
    id,
    file_name: `velto-${id}.wav`,
    timestamp: Math.round(NOW / 1000) - secondsAgo,
    saved: id % 7 === 0,
    title: "",
    transcription_text: text,
    post_processed_text: null,
    post_process_prompt: null,
    post_process_requested: false,
  };
}

// 65 entries, newest (id 65) first: two an hour apart today, then four a day.
const ALL = Array.from({ length: 65 }, (_, i) => {
  const id = 65 - i;
  return entry(id, i < 2 ? i * HOUR : (i - 2) * 6 * HOUR + 20 * HOUR, id === 63 ? "   " : undefined);
});
const page = (cursor: number | null) => {
  const older = ALL.filter((e) => cursor === null || e.id < cursor);
  return { entries: older.slice(0, 30), has_more: older.length > 30 };
};

async function history(fixtures: Record<string, unknown> = {}): Promise<StubPage> {
  const p = await openPage(
    pages.browser.browser,
    pages.url("/"),
    {
      label: "main",
      wallClock: NOW,
      fixtures: {
        get_app_settings: settings(),
        get_available_models: [],
        get_current_model: "",
        get_dictation_stats: { total_words: 0, words_per_minute: null, day_streak: 0, today: [], first_name: null },
        get_history_entries: { __cases: [[{ cursor: null }, page(null)], [{ cursor: 36 }, page(36)], [{ cursor: 6 }, page(6)]] },
        get_audio_file_path: { __cases: ALL.map((e) => [{ fileName: e.file_name }, `/data/recordings/${e.file_name}`]) },
        // A long recording that is still playing when the test looks, and a short one that ends.
        "plugin:fs|read_file": {
          __cases: [
            [{ path: "/data/recordings/velto-65.wav" }, { __silence: 600 }],
            [{ path: "/data/recordings/velto-64.wav" }, { __bytes: silentWav(1.5) }],
          ],
        },
        ...fixtures,
      },
    },
    { width: 680, height: 570 },
  );
  await settle(p);
  await p.page.waitForSelector(".sidebar");
  await p.page.click('.sidebar [data-section="history"]');
  await settle(p);
  return p;
}

const requests = async (p: StubPage) => (await p.calls("get_history_entries")).map((c) => c.args);
const rows = (p: StubPage) => p.page.$$eval(".history-row", (r) => r.length);
const scrollDown = async (p: StubPage) => {
  await p.page.evaluate(() => document.querySelector(".main-scroll")!.scrollTo({ top: 1e9 }));
  await settle(p, 4);
};

describe("history page", () => {
  it("with nothing dictated, names the shortcut as bound and says what it keeps, in the interface's language", async () => {
    const alt = (binding: string) => ({
      ...(settings().bindings as Record<string, unknown>),
      transcribe: { id: "transcribe", name: "Transcribe", description: "", default_binding: binding, current_binding: binding },
    });
    const cases: Array<[Record<string, unknown>, string[]]> = [
      [
        { bindings: alt("ctrl+option+space"), recording_retention_period: "preserve_limit", history_limit: 1 },
        ["Press Ctrl + Alt + Space anywhere and talk. What you say shows up here too.", "Velto keeps your newest dictation, and the ones you save for good. Change this in Advanced → History."],
      ],
      [
        { bindings: alt("super+shift+d"), recording_retention_period: "never" },
        ["Press Super + Shift + D anywhere and talk. What you say shows up here too.", "Velto keeps every dictation until you delete it. Change this in Advanced → History."],
      ],
      [
        { bindings: alt("ctrl+option+space"), recording_retention_period: "weeks2", app_language: "de" },
        [
          "Drück Ctrl + Alt + Space irgendwo und sprich. Was du sagst, erscheint auch hier.",
          "Velto behält Diktate 2 Wochen lang und die, die du speicherst, für immer. Ändern kannst du das unter Erweitert → Verlauf.",
        ],
      ],
      [
        { bindings: alt(""), recording_retention_period: "preserve_limit", history_limit: 0, app_language: "ja" },
        ["どこでもショートカットを押して話してください。話した内容はここにも表示されます。", "Velto は保存した音声入力だけを保持します。詳細設定 → 履歴 で変更できます。"],
      ],
    ];
    for (const [stored, hints] of cases) {
      const p = await history({ get_app_settings: settings(stored), get_history_entries: { entries: [], has_more: false } });
      expect(await texts(p, ".empty-state .empty-hint"), JSON.stringify(stored)).toEqual(hints);
      if (stored.app_language === "de") await p.screenshot("main-history-empty-de.png");
      expect(p.errors).toEqual([]);
      await p.page.close();
    }
  });

  it("loads thirty entries at a time as the list scrolls, and never asks past the end", async () => {
    const p = await history();
    expect(await requests(p)).toEqual([{ cursor: null, limit: 30 }]);
    expect(await rows(p)).toBe(30);
    expect((await texts(p, ".history-day > .section-heading")).slice(0, 3)).toEqual(["Today", "Yesterday", "Sunday, Mar 1"]);
    // An entry with only spaces shows the failure line, and cannot be copied.
    expect(await texts(p, '[data-entry="63"] .history-text')).toEqual(["Transcription failed. You can re-transcribe using the retry icon."]);
    expect(await p.page.$eval('[data-entry="63"] [aria-label="Copy transcription to clipboard"]', (b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(await p.page.$eval('[data-entry="64"] .star', (b) => b.getAttribute("aria-label"))).toBe("Save transcription");
    expect(await p.page.$eval('[data-entry="56"] .star', (b) => b.getAttribute("aria-label"))).toBe("Remove from saved");
    await p.screenshot("main-history.png");

    await scrollDown(p);
    expect(await rows(p)).toBe(60);
    await scrollDown(p);
    expect(await rows(p)).toBe(65);
    await scrollDown(p);
    expect(await requests(p)).toEqual([
      { cursor: null, limit: 30 },
      { cursor: 36, limit: 30 },
      { cursor: 6, limit: 30 },
    ]);
    // Grouping survives the later pages: every day heading is distinct.
    const headings = await texts(p, ".history-day > .section-heading");
    expect(new Set(headings).size).toBe(headings.length);
    expect(p.errors).toEqual([]);
  });

  it("shows a new dictation at the top, rolls the day headings over at midnight, and brings back a refused deletion", async () => {
    const p = await history({ delete_history_entry: { __error: "database is locked" } });
    await p.emit("history-update-payload", { action: "added", entry: entry(66, 0, "Fresh from the microphone") });
    expect((await texts(p, ".history-text"))[0]).toBe("Fresh from the microphone");
    expect((await texts(p, ".history-day > .section-heading"))[0]).toBe("Today");
    await p.emit("history-update-payload", { action: "updated", entry: entry(65, 0, "Transcribed again") });
    expect(await texts(p, '[data-entry="65"] .history-text')).toEqual(["Transcribed again"]);
    // 14 h 31 min later it is a minute past midnight: today's entries are yesterday's.
    await p.tick((14 * 60 + 31) * 60_000);
    expect((await texts(p, ".history-day > .section-heading"))[0]).toBe("Yesterday");

    await p.page.click('[data-entry="64"] [aria-label="Delete entry"]');
    await settle(p);
    expect((await p.calls("delete_history_entry")).map((c) => c.args)).toEqual([{ id: 64 }]);
    // The back end refused: the first page is loaded again from scratch.
    expect(await requests(p)).toEqual([
      { cursor: null, limit: 30 },
      { cursor: null, limit: 30 },
    ]);
    expect(await p.page.$('[data-entry="64"]')).not.toBeNull();
    expect(await p.page.$('[data-entry="66"]')).toBeNull();
    expect(p.errors).toEqual([]);
  });

  it("keeps a dictation whose recording could not be saved as its text alone: no player, nothing to transcribe again", async () => {
    const p = await history();
    await p.emit("history-update-payload", { action: "added", entry: { ...entry(66, 0, "Kept without its audio"), file_name: "" } });
    expect(await texts(p, '[data-entry="66"] .history-text')).toEqual(["Kept without its audio"]);
    expect(await p.page.$('[data-entry="66"] audio')).toBeNull();
    expect(await p.page.$eval('[data-entry="66"] [aria-label="Re-transcribe"]', (b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect(await p.page.$eval('[data-entry="66"] [aria-label="Copy transcription to clipboard"]', (b) => (b as HTMLButtonElement).disabled)).toBe(false);
    // An entry with its recording keeps both.
    expect(await p.page.$('[data-entry="65"] audio')).not.toBeNull();
    expect(p.errors).toEqual([]);
  });

  it("plays a recording read through the file service, one at a time", async () => {
    const p = await history();
    const playing = () => p.page.$$eval(".audio-player[data-playing]", (a) => a.map((x) => (x.closest(".history-row") as HTMLElement).dataset.entry));
    const times = (id: number) => texts(p, `[data-entry="${id}"] .player-time`);
    // Nothing is read before the first press.
    expect(await p.calls("plugin:fs|read_file")).toEqual([]);
    await p.page.click('[data-entry="65"] .player-button');
    // Playing, with its length known: the engine tells the length once it has read the header,
    // which can come after playback starts.
    await p.page.waitForFunction(
      () =>
        document.querySelector('[data-entry="65"] .audio-player[data-playing]') !== null &&
        document.querySelectorAll('[data-entry="65"] .player-time')[1]?.textContent === "10:00",
      { timeout: 30_000 },
    );
    expect((await p.calls("get_audio_file_path")).map((c) => c.args)).toEqual([{ fileName: "velto-65.wav" }]);
    expect((await p.calls("plugin:fs|read_file")).map((c) => c.args)).toEqual([{ path: "/data/recordings/velto-65.wav" }]);
    expect(await p.page.$eval('[data-entry="65"] audio', (a) => (a as HTMLAudioElement).src.startsWith("blob:"))).toBe(true);
    expect(await p.page.$eval('[data-entry="65"] .player-button', (b) => b.getAttribute("aria-label"))).toBe("Pause");

    // The other one starts and the first stops; it plays to its end, which stops the clock there.
    await p.page.click('[data-entry="64"] .player-button');
    await p.page.waitForFunction(
      () =>
        document.querySelector('[data-entry="64"] .audio-player[data-playing]') !== null &&
        document.querySelector('[data-entry="65"] .audio-player[data-playing]') === null,
      { timeout: 30_000 },
    );
    expect(await playing()).toEqual(["64"]);
    await p.screenshot("main-history-playing.png");
    await p.page.waitForFunction(() => document.querySelector(".audio-player[data-playing]") === null, { timeout: 30_000 });
    expect(await times(64)).toEqual(["0:01", "0:01"]);
    expect(await p.page.$eval('[data-entry="64"] .player-button', (b) => b.getAttribute("aria-label"))).toBe("Play");
    expect(p.errors).toEqual([]);
  });

  // The back end gives each entry its recording's length (from the file's header), so every row
  // shows it as soon as it is drawn, with nothing read and nothing played.
  it("shows each recording's length before it is played", async () => {
    const lengths: Record<number, number> = { 65: 3540, 64: 93_600, 63: 2010 };
    const shown = ALL.slice(0, 30).map((e) => ({ ...e, duration_ms: lengths[e.id] ?? null, transcription_text: `Dictation number ${e.id}` }));
    const p = await history({
      get_history_entries: { entries: shown, has_more: false },
      "plugin:fs|read_file": { __cases: [[{ path: "/data/recordings/velto-64.wav" }, { __bytes: silentWav(93.6) }]] },
    });
    const times = (id: number) => texts(p, `[data-entry="${id}"] .player-time`);
    expect(await times(65)).toEqual(["0:00", "0:03"]);
    expect(await times(64)).toEqual(["0:00", "1:33"]);
    expect(await times(63)).toEqual(["0:00", "0:02"]);
    // An entry that gives none waits for its recording's metadata, as before.
    expect(await times(62)).toEqual(["0:00", "0:00"]);
    expect(await p.page.$eval('[data-entry="64"] .player-seek', (r) => (r as HTMLInputElement).max)).toBe("93.6");
    expect(await p.calls("get_audio_file_path")).toEqual([]);
    expect(await p.calls("plugin:fs|read_file")).toEqual([]);
    await p.screenshot("main-history-lengths.png");
    // Played, the recording's own length stands, the same here.
    await p.page.click('[data-entry="64"] .player-button');
    await p.page.waitForFunction(() => document.querySelector('[data-entry="64"] .audio-player[data-playing]') !== null, { timeout: 30_000 });
    expect(await times(64)).toEqual([expect.stringMatching(/^0:0\d$/), "1:33"]);
    expect(p.errors).toEqual([]);
  });

  it("shows the length that the engine learns only once the recording plays", async () => {
    const p = await history();
    // An engine that knows nothing of the length with the metadata and tells it when playback
    // starts, as one does for a WAV whose header was never finished.
    await p.page.evaluate(() => {
      const real = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "duration")!.get!;
      Object.defineProperty(HTMLMediaElement.prototype, "duration", {
        configurable: true,
        get(this: HTMLMediaElement & { lengthKnown?: boolean }) {
          return this.lengthKnown ? real.call(this) : Number.POSITIVE_INFINITY;
        },
      });
      document.addEventListener(
        "playing",
        (e) => {
          const el = e.target as HTMLMediaElement & { lengthKnown?: boolean };
          if (el.lengthKnown) return;
          el.lengthKnown = true;
          el.dispatchEvent(new Event("durationchange"));
        },
        true,
      );
    });
    await p.page.click('[data-entry="65"] .player-button');
    await p.page.waitForFunction(() => document.querySelectorAll('[data-entry="65"] .player-time')[1]?.textContent === "10:00", {
      timeout: 30_000,
    });
    expect(await p.page.$eval('[data-entry="65"] .player-seek', (r) => (r as HTMLInputElement).max)).toBe("600");
    expect(p.errors).toEqual([]);
  });
});
