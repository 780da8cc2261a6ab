// The notes page's rules as tables: the query, paging depth, series keys, names from attendee
// texts, day headers, the drawn range, date filter bounds, calendar links and the find counter.
import { describe, expect, it } from "vitest";
import type { NoteRow } from "../../lib/pendingCommands";
import { linkStateText, maskLink, meetingsShown, normaliseLink } from "./calendarRules";
import { findCounter, personOf, splitSummary, stepMatch } from "./detailRules";
import {
  NO_FILTERS,
  appendRows,
  attendeeSummary,
  avatarLetter,
  buildQuery,
  countAtMost,
  dayHeader,
  displayName,
  floatingHeader,
  moveSelection,
  offsetsOf,
  ownAddress,
  readGrouping,
  readSort,
  reloadLimit,
  scrollToShow,
  seriesDisplay,
  seriesGroups,
  seriesKey,
  snippetParts,
  visibleRange,
  type ListItem,
} from "./notesRules";
import { dateFields, dayStart, presetFilter, withFrom, withTo } from "./toolbarRules";

// Tuesday 3 March 2026, 16:45 local time.
const NOW = new Date(2026, 2, 3, 16, 45).getTime();
const local = (month: number, day: number, hour = 0, minute = 0) => new Date(2026, month - 1, day, hour, minute).getTime();

function row(id: string, title: string, started_at = 0, attendees: string[] = []): NoteRow {
  return { id, title, started_at, duration_ms: 0, status: "ready", has_summary: false, attendees, folder_id: null, source: "velto", snippet: null };
}

describe("the list query and paging", () => {
  it("builds the query from the page state", () => {
    const filters = { person: { key: "asha@example.com", name: "Asha" }, hasSummary: false, source: "file" as const, date: { preset: "custom" as const, from: 10, to: 20 } };
    expect(buildQuery("  budget  ", filters, "title", 80, 80)).toEqual({
      search: "budget", folder: null, person: "asha@example.com", has_summary: false, source: "file", date_from: 10, date_to: 20, sort: "title", limit: 80, offset: 80,
    });
    expect(buildQuery("   ", NO_FILTERS, "newest", 0, 80)).toMatchObject({ search: null, person: null, has_summary: null, source: null, date_from: null, date_to: null });
  });

  it.each([
    [0, 80],
    [40, 80],
    [81, 81],
    [500, 500],
    [900, 500],
  ])("reloads %i rows shown as %i", (depth, limit) => expect(reloadLimit(depth)).toBe(limit));

  it("appends only rows not held yet, in order", () => {
    const held = [row("a", "A"), row("b", "B")];
    expect(appendRows(held, [row("b", "B"), row("c", "C"), row("a", "A"), row("d", "D")]).map((r) => r.id)).toEqual(["a", "b", "c", "d"]);
  });

  it.each([
    ["oldest", "oldest", "series", "series"],
    ["title", "title", "date", "date"],
    ["sideways", "newest", "Series", "date"],
    [null, "newest", null, "date"],
  ])("reads a stored sort %s as %s and a stored grouping %s as %s", (sort, wantSort, grouping, wantGrouping) => {
    expect(readSort(sort)).toBe(wantSort);
    expect(readGrouping(grouping)).toBe(wantGrouping);
  });
});

describe("series", () => {
  it.each([
    ["Weekly sync #12", "Weekly sync", "weekly sync"],
    ["Weekly Sync # 3 - March 4th", "Weekly Sync", "weekly sync"],
    ["🚀 Launch | planning", "Launch", "launch"],
    ["Standup: Mar 3", "Standup", "standup"],
    ["1:1 Asha / Ben", "1:1 Asha / Ben", "asha ben"],
    ["Q3 — board", "Q3", "q"],
    ["2026", "2026", "2026"],
  ])("%s shows as %s and groups by %s", (title, display, key) => {
    expect(seriesDisplay(title)).toBe(display);
    expect(seriesKey(title)).toBe(key);
  });

  it("groups repeated meetings, newest series first, and gathers single notes under Other last", () => {
    const rows = [
      row("1", "Design review", 500),
      row("2", "Standup: Mar 3", 400),
      row("3", "Weekly sync #2", 300),
      row("4", "Standup: Mar 2", 200),
      row("5", "Weekly sync #1", 600),
      row("6", "Retro", 100),
    ];
    expect(seriesGroups(rows, "Other").map((g) => [g.label, g.rows.map((r) => r.id), g.latest])).toEqual([
      ["Weekly sync", ["3", "5"], 600],
      ["Standup", ["2", "4"], 400],
      ["Other", ["1", "6"], 500],
    ]);
  });
});

describe("people", () => {
  it.each([
    ['"Asha Rao" <asha@example.com>', "Asha Rao"],
    ["ben.stone@example.com", "Ben Stone"],
    ["<cleo_de-vries@example.com>", "Cleo De Vries"],
    ["Dev", "Dev"],
    ["  ", ""],
  ])("%s is called %s", (attendee, name) => expect(displayName(attendee)).toBe(name));

  it.each([
    [[], ""],
    [["Asha Rao"], "Asha"],
    [["Asha Rao", "ben.stone@example.com"], "Asha, Ben"],
    [["Asha Rao", "Ben", "Cleo", "Dev"], "Asha, Ben +2"],
  ])("summarises %j as %s", (attendees, summary) => expect(attendeeSummary(attendees)).toBe(summary));

  it("takes the attendee of most notes as the user only with three notes and a majority", () => {
    const me = "me@example.com";
    const three = [row("1", "A", 0, [me, "asha@x"]), row("2", "B", 0, ["Me@example.com", "ben@x"]), row("3", "C", 0, ["cleo@x"])];
    expect(ownAddress(three)).toBe(me);
    expect(ownAddress(three.slice(0, 2))).toBeNull();
    expect(ownAddress([...three, row("4", "D", 0, ["dev@x"])])).toBeNull();
    // The tile shows the other person, else the title's first letter or digit, else a dot.
    expect(avatarLetter(three[0], me)).toBe("A");
    expect(avatarLetter(row("5", "  7 days", 0, [me]), me)).toBe("7");
    expect(avatarLetter(row("6", "!!", 0, []), me)).toBe("·");
  });

  it("makes a person chip from an attendee text", () => {
    expect(personOf("Asha Rao <Asha@Example.com>")).toMatchObject({ name: "Asha Rao", address: "Asha@Example.com" });
    expect(personOf("   ")).toBeNull();
  });
});

describe("day headers and the drawn range", () => {
  it.each([
    [local(3, 3, 0, 0), "today"],
    [local(3, 2, 23, 59), "yesterday"],
    [local(3, 2, 0, 0), "yesterday"],
    [local(3, 1, 12), "lastWeek"],
    [local(2, 23, 0, 0), "lastWeek"],
    [local(2, 22, 23, 59), "month"],
  ])("a note at %i is under %s", (time, kind) => expect(dayHeader(time, NOW).kind).toBe(kind));

  it("says 'Earlier this week' on a later weekday", () => {
    const friday = new Date(2026, 2, 6, 9).getTime();
    expect(dayHeader(local(3, 3, 9), friday).kind).toBe("thisWeek");
  });

  const items: ListItem[] = [
    { kind: "day", key: "d1", label: "Today" },
    ...Array.from({ length: 10 }, (_, i): ListItem => ({ kind: "row", key: `r${i}`, row: row(`r${i}`, "x") })),
    { kind: "day", key: "d2", label: "Yesterday" },
    ...Array.from({ length: 10 }, (_, i): ListItem => ({ kind: "row", key: `s${i}`, row: row(`s${i}`, "x") })),
  ];
  const offsets = offsetsOf(items);

  it("places items at the sum of the heights before them", () => {
    expect(offsets.slice(0, 3)).toEqual([0, 32, 88]);
    expect(offsets[11]).toBe(32 + 10 * 56);
    expect(offsets.at(-1)).toBe(2 * 32 + 20 * 56);
    expect([countAtMost(offsets, -1), countAtMost(offsets, 0), countAtMost(offsets, 88), countAtMost(offsets, 10_000)]).toEqual([0, 1, 3, offsets.length]);
  });

  it.each([
    [0, 200, 0, 11],
    [600, 200, 5, 22],
    [1000, 600, 12, 22],
  ])("at scroll %i in a %i px box draws items %i to %i", (top, height, start, end) => expect(visibleRange(offsets, top, height)).toEqual({ start, end }));

  it("pins the nearest header above the top, pushed up by the next one", () => {
    expect(floatingHeader(items, offsets, 0)).toBeNull();
    expect(floatingHeader(items, offsets, 100)).toEqual({ index: 0, shift: 0 });
    // The second header starts at 592: 12 px below the top it pushes the first up by 20 px.
    expect(floatingHeader(items, offsets, 580)).toEqual({ index: 0, shift: -20 });
    expect(floatingHeader(items, offsets, 700)).toEqual({ index: 11, shift: 0 });
  });

  it.each([
    [null, "ArrowDown", "a"],
    [null, "ArrowUp", "a"],
    ["a", "ArrowDown", "b"],
    ["c", "ArrowDown", "c"],
    ["a", "ArrowUp", "a"],
    ["b", "End", "c"],
    ["c", "Home", "a"],
  ] as const)("from %s, %s selects %s", (from, key, to) => expect(moveSelection(["a", "b", "c"], from, key)).toBe(to));

  it.each([
    // top, height, scroll, view, header: new scroll or null
    [100, 56, 200, 300, 32, 68],
    [10, 56, 20, 300, 32, 0],
    [400, 56, 100, 300, 0, 156],
    [150, 56, 100, 300, 32, null],
  ])("shows a row at %i (%i high) from scroll %i", (top, height, scroll, view, header, want) => expect(scrollToShow(top, height, scroll, view, header)).toBe(want));

  it("marks the search hits of a snippet and drops the markers", () => {
    expect(snippetParts("we went over the \u0002budget\u0003 and \u0002plan\u0003")).toEqual([
      { text: "we went over the ", hit: false },
      { text: "budget", hit: true },
      { text: " and ", hit: false },
      { text: "plan", hit: true },
    ]);
  });
});

describe("date filter bounds", () => {
  it("starts presets at local midnights with no end", () => {
    expect(presetFilter("today", NOW)).toEqual({ preset: "today", from: local(3, 3), to: null });
    expect(presetFilter("week", NOW)).toEqual({ preset: "week", from: local(3, 2), to: null });
    expect(presetFilter("month", NOW)).toEqual({ preset: "month", from: local(3, 1), to: null });
  });

  it("takes From inclusive and To as the next midnight, and shows them back as typed", () => {
    const from = withFrom(null, "2026-02-27");
    const both = withTo(from, "2026-03-01");
    expect(both).toEqual({ preset: "custom", from: local(2, 27), to: local(3, 2) });
    expect(dateFields(both)).toEqual({ from: "2026-02-27", to: "2026-03-01" });
    expect(withTo(both, "")).toEqual({ preset: "custom", from: local(2, 27), to: null });
    // A preset's bound is not carried into a custom range.
    expect(withTo(presetFilter("week", NOW), "2026-03-04")).toEqual({ preset: "custom", from: null, to: local(3, 5) });
    expect([dayStart("2026-3-1"), dayStart("")]).toEqual([null, null]);
  });
});

describe("calendar links", () => {
  it.each([
    ["webcal://cal.example.com/a.ics", "https://cal.example.com/a.ics"],
    ["  WEBCAL://cal.example.com/a.ics ", "https://cal.example.com/a.ics"],
    ["http://cal.example.com/a.ics", "http://cal.example.com/a.ics"],
    ["cal.example.com/a.ics", null],
    ["ftp://cal.example.com/a.ics", null],
    ["javascript:alert(1)", null],
    ["not a calendar link", null],
    ["https://", null],
    ["webcal:///a.ics", null],
    ["https://user@:8080/a.ics", null],
    ["http://127.0.0.1:1/x.ics", "http://127.0.0.1:1/x.ics"],
  ])("%s is taken as %s", (typed, link) => expect(normaliseLink(typed)).toBe(link));

  const t = (key: string, values?: Record<string, unknown>) => `${key}${values ? " " + JSON.stringify(values) : ""}`;
  it.each([
    [{ state: "read", reason: "", events: 3 }, { text: "notetaker.settings.calendarRead {\"count\":3}", problem: false }],
    [{ state: "unreachable", reason: "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server", events: 0 }, { text: "notetaker.settings.calendarUnreachable {\"status\":0}", problem: true, detail: "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server" }],
    [{ state: "not_found", reason: "Could not resolve host: calendar.invalid", events: 0 }, { text: "notetaker.settings.calendarNotFound {\"status\":0}", problem: true, detail: "Could not resolve host: calendar.invalid" }],
    [{ state: "timed_out", reason: "Operation timed out after 15000 milliseconds with 0 bytes received", events: 0 }, { text: "notetaker.settings.calendarTimedOut {\"status\":0}", problem: true, detail: "Operation timed out after 15000 milliseconds with 0 bytes received" }],
    [{ state: "tls", reason: "SSL certificate problem: self-signed certificate", events: 0 }, { text: "notetaker.settings.calendarTls {\"status\":0}", problem: true, detail: "SSL certificate problem: self-signed certificate" }],
    [{ state: "http_error", reason: "HTTP 404 Not Found", events: 0, status: 404 }, { text: "notetaker.settings.calendarHttpError {\"status\":404}", problem: true, detail: "HTTP 404 Not Found" }],
    [{ state: "too_large", reason: "feed larger than 5 MB", events: 0 }, { text: "notetaker.settings.calendarTooLarge {\"status\":0}", problem: true }],
    [{ state: "not_a_calendar", reason: "the answer is not a calendar", events: 0 }, { text: "notetaker.settings.calendarNotACalendar {\"status\":0}", problem: true }],
    [{ state: "failed", reason: "Maximum (10) redirects followed", events: 0 }, { text: "notetaker.settings.calendarFailed {\"status\":0}", problem: true, detail: "Maximum (10) redirects followed" }],
    [{ state: "not_a_link", reason: "", events: 0 }, { text: "notetaker.settings.calendarNotALink", problem: true }],
    [{ state: "not_read_yet", reason: "", events: 0 }, { text: "notetaker.settings.calendarNotReadYet", problem: false }],
    // A kind a newer back end gives that this page does not know: still a failure, with its detail.
    [{ state: "proxy_refused", reason: "Received HTTP code 403 from proxy after CONNECT", events: 0 }, { text: "notetaker.settings.calendarFailed {\"status\":0}", problem: true, detail: "Received HTTP code 403 from proxy after CONNECT" }],
  ] as const)("a link whose last fetch was %j says %j", (state, said) => {
    expect(linkStateText({ url: "https://x.test/a.ics", ...(state as object) } as never, t as never)).toEqual(said);
  });

  it.each([
    ["https://calendar.example.com/private-8f3a9c1d2e/basic.ics", "calendar.example.com/••••••ic.ics"],
    ["https://cal.example.com/", "cal.example.com/••••••"],
    ["not a link at all, really long", "not a link at all, r••••••"],
  ])("%s is shown as %s", (link, shown) => expect(maskLink(link)).toBe(shown));

  it("shows timed meetings not over yet, earliest first, at most twelve", () => {
    const ev = (id: string, start: number, end: number, all_day = false) => ({ id, title: id, start_ms: start, end_ms: end, all_day, join_url: null, attendees: [], declined: false });
    const events = [ev("later", NOW + 7_200_000, NOW + 9_000_000), ev("over", NOW - 7_200_000, NOW - 1), ev("now", NOW - 60_000, NOW + 60_000), ev("all-day", NOW, NOW + 86_400_000, true)];
    expect(meetingsShown(events, NOW).map((e) => e.id)).toEqual(["now", "later"]);
    expect(meetingsShown(Array.from({ length: 20 }, (_, i) => ev(`e${i}`, NOW + i, NOW + 1000)), NOW)).toHaveLength(12);
  });
});

describe("a note in full", () => {
  it.each([
    ["## Decisions\n- ship\n\n## Your notes\nbring snacks", "## Decisions\n- ship", "bring snacks"],
    ["## Your notes\nonly mine", null, "only mine"],
    ["## Decisions\n- ship\n## your notes   \n  ", "## Decisions\n- ship", null],
    [null, null, null],
  ])("splits %j into summary and notes", (text, summary, notes) => expect(splitSummary(text)).toEqual({ summary, notes }));

  it.each([
    ["b", 3, 0, ""],
    ["bu", 0, 0, "0"],
    ["budget", 5, 2, "3/5"],
  ])("counts %s with %i matches", (query, matches, active, text) => expect(findCounter(query, matches, active)).toBe(text));

  it("steps through matches round the ends", () => {
    expect([stepMatch(4, 1, 5), stepMatch(0, -1, 5), stepMatch(2, 1, 0)]).toEqual([0, 4, 0]);
  });
});
