// The notes page as a user meets it: a library larger than one page, its day headers, paging,
// sorting, series grouping and search; a note in full with its transcript, find and copy; and a
// calendar feed connected from the Upcoming tab.
import { describe, expect, it } from "vitest";
import { openPage, type StubPage } from "./browser";
import { TIP_DELAY_MS } from "../../src/lib/titleTips";
import { settings, settle, texts, tip } from "./mainFixtures";
import { usePages } from "./setup";

const pages = usePages();
// Tuesday 3 March 2026, 16:45 local time.
const NOW = new Date(2026, 2, 3, 16, 45, 0).getTime();
const at = (day: number, hour: number, minute = 0) => new Date(2026, 2, day, hour, minute).getTime();
const MIN = 60_000;

type Row = { id: string; title: string; started_at: number; duration_ms: number; status: string; has_summary: boolean; attendees: string[]; folder_id: null; source: "velto"; snippet: string | null };
function row(id: string, title: string, started_at: number, extra: Partial<Row> = {}): Row {
  return { id, title, started_at, duration_ms: 30 * MIN, status: "ready", has_summary: false, attendees: [], folder_id: null, source: "velto", snippet: null, ...extra };
}

// Five notes that show each day header and row format, then 95 older ones, one a day back from
// mid-February: 100 notes, more than the first page of 80.
const LIBRARY: Row[] = [
  row("n-design", "Design review", at(3, 14), { duration_ms: 45 * MIN, has_summary: true, attendees: ["Asha Rao <asha@example.com>", "ben.stone@example.com", "Cleo", "Dev"] }),
  row("n-sync-12", "Weekly sync #12", at(2, 10), { duration_ms: 62 * MIN }),
  row("n-budget", "Budget planning", at(2, 9), { status: "processing" }),
  row("n-sync-11", "Weekly sync #11", new Date(2026, 1, 24, 10).getTime(), { duration_ms: 55 * MIN }),
  row("n-retro", "Sprint retro", new Date(2026, 1, 23, 15).getTime(), { duration_ms: 20 * MIN }),
  ...Array.from({ length: 95 }, (_, i) => row(`n-old-${i}`, i % 2 === 0 ? `Customer call ${i}` : `Weekly sync #${10 - (i % 9)}`, new Date(2026, 1, 14, 9).getTime() - i * 24 * 60 * MIN, { duration_ms: (i + 1) * MIN })),
];

// notetaker_list_notes over the library: title search with a snippet, the four sorts, paging.
const LIST_NOTES = `(args) => {
  const q = args.query;
  let rows = ${JSON.stringify(LIBRARY)};
  if (q.search && q.search.split(" ").length > 32) throw "The search has 33 different words; search for at most 32.";
  if (q.search) {
    const s = q.search.toLowerCase();
    rows = rows.filter((r) => r.title.toLowerCase().includes(s)).map((r) => ({ ...r, snippet: "we went over the \\u0002" + q.search + "\\u0003 again" }));
  }
  const by = { newest: (a, b) => b.started_at - a.started_at, oldest: (a, b) => a.started_at - b.started_at,
    longest: (a, b) => b.duration_ms - a.duration_ms, title: (a, b) => a.title.localeCompare(b.title) }[q.sort];
  rows.sort(by);
  return { rows: rows.slice(q.offset, q.offset + q.limit), total: rows.length };
}`;

const NOTETAKER_SETTINGS = {
  calendar_urls: [], popup_enabled: true, popup_lead_seconds: 60, auto_start: false, detect_calls: true, pause_music: false,
  show_live_panel: true, auto_stop: true, auto_summary: true, menu_bar_meeting: true, keep_audio: false, consent_acknowledged: true,
  meeting_language: "auto", widget_position: "right", widget_offset: 0.5,
};
const IDLE = { state: "idle", meeting_id: null, title: null, elapsed_ms: 0, mic_level: 0, system_level: 0, processing: [{ meeting_id: "n-budget", title: "Budget planning", progress: 0.42 }], auto_stop_at_ms: null, paused: false };

const DETAIL = {
  id: "n-design", title: "Design review", started_at: at(3, 14), duration_ms: 45 * MIN, status: "ready", error: null, notice: null, join_url: null,
  attendees: ["Asha Rao <asha@example.com>", "ben.stone@example.com"],
  summary: "## Decisions\n- Ship the **budget** view first\n- [x] Update the mockups",
  segments: [
    { speaker: "Asha", start_ms: 0, end_ms: 4000, text: "Let us start with the budget." },
    { speaker: "Asha", start_ms: 4000, end_ms: 9000, text: "Then the calendar." },
    { speaker: "Ben", start_ms: 65_000, end_ms: 70_000, text: "The budget view needs a second pass." },
  ],
  folder_id: null, source: "velto",
};

async function notesPage(fixtures: Record<string, unknown> = {}): Promise<StubPage> {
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
        is_update_checks_locked: false,
        notetaker_status: IDLE,
        notetaker_get_settings: NOTETAKER_SETTINGS,
        notetaker_upcoming: [],
        notetaker_summary_available: true,
        notetaker_people: [],
        notetaker_list_notes: { __handler: LIST_NOTES },
        ...fixtures,
      },
    },
    { width: 900, height: 640 },
  );
  await settle(p);
  await p.page.waitForSelector(".sidebar");
  await p.page.click('.sidebar [data-section="notetaker"]');
  await settle(p);
  return p;
}

const queries = async (p: StubPage) => (await p.calls("notetaker_list_notes")).map((c) => c.args.query as Record<string, unknown>);
// Picks a sort or grouping from the sort menu.
// Ticks the consent box and presses "Start recording" once the tick has enabled it, then waits
// for the page to call `command` once more (the start the user agreed to).
async function consentAndStart(p: StubPage, command: string): Promise<void> {
  const before = (await p.calls(command)).length;
  await p.page.click(".consent-check input");
  await p.page.waitForSelector(".consent-dialog .nt-btn-record:not([disabled])");
  await p.page.click(".consent-dialog .nt-btn-record");
  await p.page.waitForFunction(
    (cmd, n) => (window as any).__stub.calls.filter((c: { cmd: string }) => c.cmd === cmd).length > n,
    {},
    command,
    before,
  );
}

async function choose(p: StubPage, label: string): Promise<void> {
  await p.page.click('[aria-label="Sort"]');
  await settle(p);
  await p.page.click(`[role="menuitemradio"]::-p-text(${label})`);
  await settle(p);
}
const rowIds = (p: StubPage) => p.page.$$eval(".note-row", (rows) => rows.map((r) => (r as HTMLElement).dataset.note));

describe("notes page", () => {
  it("lists a library page by page under day headers, sorts, groups by series and searches", async () => {
    const p = await notesPage();
    expect((await queries(p))[0]).toEqual({ search: null, folder: null, person: null, has_summary: null, source: null, date_from: null, date_to: null, sort: "newest", limit: 80, offset: 0 });
    expect(await texts(p, ".nt-tab")).toEqual(["Past notes100", "Upcoming"]);
    expect(await texts(p, ".notes-processing-label")).toEqual(["Transcribing Budget planning"]);
    await p.screenshot("main-notes-list.png");
    const days = await texts(p, ".notes-list .notes-day:not(.notes-day-floating)");
    expect(days.slice(0, 4)).toEqual(["Today", "Yesterday", "Last week", "February 2026"]);
    const first = await p.page.$eval('[data-note="n-design"]', (r) => ({
      title: r.querySelector(".note-row-title")?.textContent,
      time: r.querySelector(".note-row-time")?.textContent,
      meta: r.querySelector(".note-row-meta")?.textContent,
      summary: r.querySelector(".note-has-summary")?.getAttribute("aria-label"),
      tile: r.querySelector(".nt-tile")?.textContent,
    }));
    expect(first).toEqual({ title: "Design review", time: "2:00 PM", meta: "Asha, Ben +2·45 min", summary: "Has a summary", tile: "A" });
    expect(await p.page.$eval('[data-note="n-budget"] .note-row-meta', (m) => m.textContent)).toBe("Transcribing 42%·30 min");
    // Only what is on screen is drawn.
    expect((await rowIds(p)).length).toBeLessThan(30);

    // Scrolling near the end of the first 80 asks for the next page once; all 100 then end the list.
    await p.page.$eval(".notes-list", (l) => l.scrollTo(0, l.scrollHeight));
    await settle(p);
    await p.page.$eval(".notes-list", (l) => l.scrollTo(0, l.scrollHeight));
    await settle(p);
    expect((await queries(p)).map((q) => [q.offset, q.limit])).toEqual([[0, 80], [80, 80]]);
    expect(await rowIds(p)).toContain("n-old-94");

    // Sorting by length: a flat list, longest first, remembered for the next visit.
    await choose(p, "Longest");
    const sorted = (await queries(p)).at(-1)!;
    expect([sorted.sort, sorted.offset]).toEqual(["longest", 0]);
    expect(await p.page.$$(".notes-list .notes-day")).toHaveLength(0);
    expect((await rowIds(p)).slice(0, 2)).toEqual(["n-old-94", "n-old-93"]);
    expect(await p.page.evaluate(() => localStorage.getItem("velto.notes.sort"))).toBe("longest");

    // Grouping by series loads every note and gathers the weekly syncs under one header.
    await choose(p, "Newest first");
    await choose(p, "Meeting series");
    const series = await texts(p, ".notes-series-label");
    expect(series[0]).toBe("Weekly sync");
    expect(series.at(-1)).toBe("Other");
    expect(await p.page.$$(".note-row")).toHaveLength(0);
    await p.page.click(".notes-series");
    await settle(p);
    expect((await rowIds(p)).slice(0, 2)).toEqual(["n-sync-12", "n-sync-11"]);
    await p.screenshot("main-notes-series.png");

    // Search settles before it is asked, shows the snippet with the match marked.
    await choose(p, "Date");
    const asked = (await queries(p)).length;
    await p.page.type(".notes-search-input", "budget");
    await p.tick(100);
    expect((await queries(p)).length).toBe(asked);
    await p.tick(200);
    await settle(p);
    expect((await queries(p)).at(-1)).toMatchObject({ search: "budget", sort: "newest", offset: 0 });
    expect(await rowIds(p)).toEqual(["n-budget"]);
    expect(await texts(p, ".note-row-snippet mark")).toEqual(["budget"]);
    expect(await texts(p, ".note-row-snippet")).toEqual(["we went over the budget again"]);
    await p.screenshot("main-notes-search.png");

    await p.page.click(".notes-search-input", { clickCount: 3 });
    await p.page.type(".notes-search-input", "nothing like it");
    await p.tick(200);
    await settle(p);
    expect(await texts(p, ".nt-empty-title")).toEqual(["No notes match"]);
    expect(await texts(p, ".nt-empty-body")).toEqual(["Try other words or remove a filter."]);

    // A search the library refuses says why, where the list would be.
    await p.page.click(".notes-search-input", { clickCount: 3 });
    await p.page.type(".notes-search-input", Array.from({ length: 33 }, (_, i) => `w${i}`).join(" "));
    await p.tick(200);
    await settle(p);
    expect(await texts(p, ".nt-empty-title")).toEqual(["No notes match"]);
    expect(await texts(p, ".nt-empty-body")).toEqual(["The search has 33 different words; search for at most 32."]);
    expect(p.errors).toEqual([]);
  });

  it("opens a note with its summary and transcript, finds words in it and copies it", async () => {
    const p = await notesPage({ notetaker_get: { __cases: [[{ id: "n-design" }, DETAIL]] } });
    await p.page.click('[data-note="n-design"]');
    await settle(p);
    expect((await p.calls("notetaker_get")).map((c) => c.args)).toEqual([{ id: "n-design" }]);
    expect(await p.page.$eval(".note-title", (i) => (i as HTMLInputElement).value)).toBe("Design review");
    expect(await texts(p, ".note-person")).toEqual(["Asha Rao", "Ben Stone"]);
    expect(await texts(p, ".note-markdown h3")).toEqual(["Decisions"]);
    expect(await texts(p, ".md-task.is-done")).toEqual(["Update the mockups"]);
    await p.screenshot("main-note-summary.png");

    await p.page.click('.nt-tab:nth-of-type(2)');
    await settle(p);
    expect(await texts(p, ".nt-block-speaker")).toEqual(["Asha", "Ben"]);
    await p.page.click('[aria-label="Find in transcript"]');
    await p.page.type('[aria-label="Find in transcript"]', "budget");
    await settle(p);
    expect(await texts(p, ".note-find-counter")).toEqual(["1/2"]);
    expect(await texts(p, "mark")).toEqual(["budget", "budget"]);
    await p.page.keyboard.press("Enter");
    await settle(p);
    expect(await texts(p, ".note-find-counter")).toEqual(["2/2"]);
    await p.page.keyboard.press("Enter");
    await settle(p);
    expect(await texts(p, ".note-find-counter")).toEqual(["1/2"]);
    await p.screenshot("main-note-transcript.png");

    // The "…" button's tooltip is drawn by the page and names the button.
    await p.page.hover('[aria-label="More"]');
    await p.tick(TIP_DELAY_MS);
    expect((await tip(p))?.text).toBe("More");
    await p.screenshot("main-note-more-tip.png");
    await p.page.click('[aria-label="More"]');
    expect(await tip(p)).toBeNull();
    await p.page.click('[role="menuitem"]');
    await settle(p);
    const copied = (await p.calls("plugin:clipboard-manager|write_text")).map((c) => c.args.text as string);
    expect(copied).toHaveLength(1);
    expect(copied[0]).toContain("Asha");
    expect(copied[0]).toContain("Let us start with the budget. Then the calendar.");
    expect(copied[0]).toContain("The budget view needs a second pass.");

    // Back to the list, which kept its place.
    await p.page.click('[aria-label="Back"]');
    await settle(p);
    expect(await rowIds(p)).toContain("n-design");
    expect(p.errors).toEqual([]);
  });

  it("connects a calendar feed from the Upcoming tab", async () => {
    const p = await notesPage({ notetaker_save_settings: null, notetaker_refresh_calendar: [] });
    await p.page.click('.nt-tab:nth-of-type(2)');
    await settle(p);
    expect(await texts(p, ".calendar-connect-title")).toEqual(["Connect your calendar"]);
    await p.page.type('[aria-label="Secret iCal address"]', "calendar.example.com/private.ics");
    await p.page.keyboard.press("Enter");
    await settle(p);
    expect(await texts(p, ".calendar-form-error")).toEqual(["That does not look like a calendar link. It should start with https:// or webcal://."]);
    expect(await p.calls("notetaker_save_settings")).toHaveLength(0);
    await p.screenshot("main-notes-calendar-invalid.png");

    await p.page.click('[aria-label="Secret iCal address"]', { clickCount: 3 });
    await p.page.type('[aria-label="Secret iCal address"]', "webcal://calendar.example.com/private/abc123.ics");
    await p.page.keyboard.press("Enter");
    await settle(p);
    const saved = (await p.calls("notetaker_save_settings")).map((c) => (c.args.settings as { calendar_urls: string[] }).calendar_urls);
    expect(saved).toEqual([["https://calendar.example.com/private/abc123.ics"]]);
    expect(await p.calls("notetaker_refresh_calendar")).toHaveLength(1);
    expect(p.errors).toEqual([]);
  });

  it("asks for consent before the first recording and then starts the refused request, whichever report comes first", async () => {
    const p = await notesPage({
      notetaker_get_settings: { ...NOTETAKER_SETTINGS, consent_acknowledged: false },
      notetaker_start: { __error: "consent_required" },
      notetaker_save_settings: null,
    });
    await p.page.click(".notes-header-actions .nt-btn-record");
    await settle(p);
    // The back end's event for the same refusal arrives after the answer.
    await p.emit("notetaker-consent-required");
    await settle(p);
    expect(await texts(p, ".consent-dialog .consent-line")).toEqual(["I'm using Velto to take notes on this call. The audio stays on my computer."]);
    await p.screenshot("main-notes-consent.png");
    await consentAndStart(p, "notetaker_start");
    await settle(p);
    expect((await p.calls("notetaker_save_settings")).map((c) => (c.args.settings as { consent_acknowledged: boolean }).consent_acknowledged)).toEqual([true]);
    expect((await p.calls("notetaker_start")).map((c) => c.args)).toEqual([{ title: null }, { title: null }]);
    expect(p.errors).toEqual([]);
  });

  it("makes the start the tray or the popup asked for once the user consents, and nothing when the user cancels", async () => {
    const cases = [
      { asked: { kind: "start", title: null }, command: "notetaker_start", args: [{ title: null }] },
      { asked: { kind: "join", eventId: "review-1_2026-03-03T17:00:00Z", join: true }, command: "notetaker_join_and_start", args: [{ eventId: "review-1_2026-03-03T17:00:00Z", join: true }] },
    ];
    for (const c of cases) {
      for (const confirm of [true, false]) {
        const p = await notesPage({
          notetaker_get_settings: { ...NOTETAKER_SETTINGS, consent_acknowledged: false },
          notetaker_start: "m-1",
          notetaker_join_and_start: "m-1",
          notetaker_save_settings: null,
        });
        // The user is elsewhere in the window when the tray's start is refused.
        await p.page.click('.sidebar [data-section="home"]');
        await settle(p);
        await p.emit("notetaker-consent-required", c.asked);
        await settle(p);
        expect(await texts(p, ".consent-dialog .consent-line"), JSON.stringify(c.asked)).toHaveLength(1);
        if (confirm) {
          await consentAndStart(p, c.command);
        } else {
          await p.page.click(".consent-dialog .nt-btn-secondary");
        }
        await settle(p);
        expect((await p.calls(c.command)).map((call) => call.args), `${JSON.stringify(c.asked)} confirmed: ${confirm}`).toEqual(confirm ? c.args : []);
        expect(p.errors).toEqual([]);
        await p.page.close();
      }
    }
  });

  it("shows the consent dialog asked from another page where it stays, over the whole window", async () => {
    const p = await notesPage({ notetaker_get_settings: { ...NOTETAKER_SETTINGS, consent_acknowledged: false } });
    await p.page.click('.sidebar [data-section="home"]');
    await settle(p);
    // The dialog's place the moment it is added, while the notes page it comes with still enters:
    // a box the user aims at then must be where the press lands.
    await p.page.evaluate(() => {
      const w = window as any;
      new MutationObserver((_, observer) => {
        const dialog = document.querySelector(".consent-dialog");
        if (!dialog) return;
        observer.disconnect();
        const r = dialog.getBoundingClientRect(), b = dialog.parentElement!.getBoundingClientRect();
        w.__firstPlace = { x: r.x, y: r.y, backdrop: [b.x, b.y, b.width, b.height] };
      }).observe(document.body, { childList: true, subtree: true });
    });
    await p.emit("notetaker-consent-required", { kind: "start", title: null });
    await p.page.waitForFunction(() => (window as any).__firstPlace !== undefined);
    await p.page.waitForFunction(() => document.querySelector(".page-enter")!.getAnimations().every((a) => a.playState !== "running"));
    const seen = await p.page.evaluate(() => {
      const r = document.querySelector(".consent-dialog")!.getBoundingClientRect();
      return { first: (window as any).__firstPlace, x: r.x, y: r.y, window: [0, 0, innerWidth, innerHeight] };
    });
    // Within a pixel: the dialog's height may still change by one as its text settles.
    expect(Math.abs(seen.x - seen.first.x)).toBeLessThanOrEqual(1);
    expect(Math.abs(seen.y - seen.first.y)).toBeLessThanOrEqual(1);
    expect(seen.first.backdrop).toEqual(seen.window);
    expect(p.errors).toEqual([]);
  });
});
