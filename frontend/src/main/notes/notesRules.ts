// The notes list's decisions: the library query, day headers and series groups, the row's time,
// avatar and attendee summary, the user's own address, and the geometry of the drawn window of a
// long list. Dates are in local time; "now" comes from the page's clocks.
import type { NoteQuery, NoteRow, NoteSort, NoteSource } from "../../lib/pendingCommands";
import { initials, localMidnight, timeOfDay, withoutMarkup, type Translate } from "../../notetaker/kit/format";
import { hueOfName } from "../../notetaker/kit/transcript";

export const PAGE_SIZE = 80;
export const MAX_REFRESH_DEPTH = 500;
export const SEARCH_SETTLE_MS = 180;
export const LIST_CLOCK_MS = 60_000;
export const PAGE_CLOCK_MS = 30_000;
export const HEIGHTS = { day: 32, row: 56, snippetRow: 76, series: 48 } as const;
export const OVERSCAN = 6;
export const MORE_SPACE = 48;
export const END_SPACE = 16;
export const LOAD_AHEAD_PX = 600;
export const DEFAULT_VIEW_HEIGHT = 600;

// --- the query ------------------------------------------------------------------------------

export type DatePreset = "today" | "week" | "month" | "custom";
export interface DateFilter {
  preset: DatePreset;
  from: number | null;
  to: number | null;
}
export interface Filters {
  person: { key: string; name: string } | null;
  hasSummary: boolean | null;
  source: NoteSource | null;
  date: DateFilter | null;
}
export const NO_FILTERS: Filters = { person: null, hasSummary: null, source: null, date: null };
export const SORTS: readonly NoteSort[] = ["newest", "oldest", "longest", "title"];
export type Grouping = "date" | "series";

export function activeFilterCount(f: Filters): number {
  return [f.person, f.hasSummary, f.source, f.date].filter((v) => v !== null).length;
}

export function buildQuery(search: string, f: Filters, sort: NoteSort, offset: number, limit: number): NoteQuery {
  const text = search.trim();
  return {
    search: text === "" ? null : text,
    folder: null,
    person: f.person?.key ?? null,
    has_summary: f.hasSummary,
    source: f.source,
    date_from: f.date?.from ?? null,
    date_to: f.date?.to ?? null,
    sort,
    limit,
    offset,
  };
}

// The first page of a reload keeps as many rows as were shown, between one page and 500.
export function reloadLimit(depth: number): number {
  return Math.min(Math.max(PAGE_SIZE, depth), MAX_REFRESH_DEPTH);
}

// New rows join in order, leaving out ids already held.
export function appendRows(held: readonly NoteRow[], more: readonly NoteRow[]): NoteRow[] {
  const seen = new Set(held.map((r) => r.id));
  const out = [...held];
  for (const row of more) {
    if (seen.has(row.id)) continue;
    seen.add(row.id);
    out.push(row);
  }
  return out;
}

export function readSort(stored: string | null): NoteSort {
  return SORTS.includes(stored as NoteSort) ? (stored as NoteSort) : "newest";
}

export function readGrouping(stored: string | null): Grouping {
  return stored === "series" ? "series" : "date";
}

// --- dates ----------------------------------------------------------------------------------

function addDays(midnight: number, days: number): number {
  const d = new Date(midnight);
  d.setDate(d.getDate() + days);
  return d.getTime();
}

// Monday 00:00 of the week that holds `now`.
export function weekStart(now: number): number {
  const today = localMidnight(now);
  const weekday = (new Date(today).getDay() + 6) % 7;
  return addDays(today, -weekday);
}

export function monthStart(now: number): number {
  const d = new Date(now);
  return new Date(d.getFullYear(), d.getMonth(), 1).getTime();
}

export type DayHeader = { kind: "today" | "yesterday" | "thisWeek" | "lastWeek" } | { kind: "month"; month: number };

export function dayHeader(time: number, now: number): DayHeader {
  const today = localMidnight(now);
  if (time >= today) return { kind: "today" };
  if (time >= addDays(today, -1)) return { kind: "yesterday" };
  const week = weekStart(now);
  if (time >= week) return { kind: "thisWeek" };
  if (time >= addDays(week, -7)) return { kind: "lastWeek" };
  return { kind: "month", month: monthStart(time) };
}

export function dayHeaderText(h: DayHeader, t: Translate, locale: string): string {
  if (h.kind === "today") return t("notetaker.day.today");
  if (h.kind === "yesterday") return t("notetaker.day.yesterday");
  if (h.kind === "thisWeek") return t("notetaker.notes.groups.thisWeek");
  if (h.kind === "lastWeek") return t("notetaker.notes.groups.lastWeek");
  if (h.kind !== "month") return "";
  return new Date(h.month).toLocaleDateString(locale, { month: "long", year: "numeric" });
}

// A row's time: the time of day from yesterday on, the weekday within the last two weeks, else
// the day and month.
export function rowTime(time: number, now: number, locale: string): string {
  const today = localMidnight(now);
  if (time >= addDays(today, -1)) return timeOfDay(time, locale);
  if (time >= addDays(weekStart(now), -7)) return new Date(time).toLocaleDateString(locale, { weekday: "short" });
  return new Date(time).toLocaleDateString(locale, { day: "numeric", month: "short" });
}

// --- series ---------------------------------------------------------------------------------

const MONTH_WORDS =
  "jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec|january|february|march|april|june|july|august|september|october|november|december";
const MONTHS = new RegExp(`(?<![\\p{L}\\p{N}])(?:${MONTH_WORDS})(?![\\p{L}\\p{N}])`, "gu");

// The title as a series label: no emoji, nothing after a " - ", " – ", " — ", " | " or ": ",
// and no "#12" numbers.
export function seriesDisplay(title: string): string {
  let s = title.replace(/\p{Extended_Pictographic}|\u{FE0F}|\u{200D}/gu, "").trim();
  const cut = /\s[-–—|]\s|:\s/u.exec(s);
  if (cut) s = s.slice(0, cut.index);
  return s.replace(/#\s*\d+/g, "").replace(/\s+/g, " ").trim();
}

// Titles of one series share this key: the label in lower case without month names, dates and
// punctuation.
export function seriesKey(title: string): string {
  const key = seriesDisplay(title)
    .toLowerCase()
    .replace(MONTHS, " ")
    .replace(/\d+(?:st|nd|rd|th)?/g, " ")
    .replace(/[^\p{L}\p{N}\s]/gu, " ")
    .replace(/\s+/g, " ")
    .trim();
  return key === "" ? title.trim().toLowerCase() : key;
}

export const OTHER_GROUP = "\u0000other";

export interface SeriesGroup {
  key: string;
  label: string;
  rows: NoteRow[];
  latest: number;
}

// Series of two or more notes, newest first, then one "Other" group of every single note.
export function seriesGroups(rows: readonly NoteRow[], otherLabel: string): SeriesGroup[] {
  const byKey = new Map<string, SeriesGroup>();
  for (const row of rows) {
    const key = seriesKey(row.title);
    const group = byKey.get(key);
    if (group) {
      group.rows.push(row);
      group.latest = Math.max(group.latest, row.started_at);
    } else {
      byKey.set(key, { key, label: seriesDisplay(row.title) || row.title, rows: [row], latest: row.started_at });
    }
  }
  const all = [...byKey.values()];
  const series = all.filter((g) => g.rows.length >= 2).sort((a, b) => b.latest - a.latest);
  const singles = all.filter((g) => g.rows.length === 1).flatMap((g) => g.rows);
  if (singles.length > 0) series.push({ key: OTHER_GROUP, label: otherLabel, rows: singles, latest: Math.max(...singles.map((r) => r.started_at)) });
  return series;
}

// --- people ---------------------------------------------------------------------------------

const isAddress = (text: string) => text.includes("@") && !/\s/.test(text);

// A name made from an address: "jane.doe-smith@x" → "Jane Doe Smith".
export function nameFromAddress(address: string): string {
  const local = address.split("@")[0];
  const pieces = local.split(/[._-]+/).filter((p) => p !== "");
  if (pieces.length === 0) return address;
  return pieces.map((p) => p.charAt(0).toUpperCase() + p.slice(1)).join(" ");
}

// "Jane Doe <jane@x>" → "Jane Doe"; a bare or quoted-empty address becomes a name made from it.
export function displayName(attendee: string): string {
  let name = attendee.replace(/<[^>]*>/g, "").trim();
  if (name.startsWith('"')) name = name.slice(1);
  if (name.endsWith('"')) name = name.slice(0, -1);
  if (name !== "" && !isAddress(name)) return name;
  const bracketed = /<([^>]*)>/.exec(attendee)?.[1]?.trim();
  return nameFromAddress(bracketed || name || attendee.trim());
}

// The first names of the first two attendees and how many more.
export function attendeeSummary(attendees: readonly string[]): string {
  if (attendees.length === 0) return "";
  const first = attendees.slice(0, 2).map((a) => displayName(a).split(/\s+/)[0]);
  const more = attendees.length - first.length;
  return first.join(", ") + (more > 0 ? ` +${more}` : "");
}

// The attendee text that is in more than half of the notes with attendees (at least three of
// them): the user's own. Counted once per note, ignoring case.
export function ownAddress(rows: readonly NoteRow[]): string | null {
  const withPeople = rows.filter((r) => r.attendees.length > 0);
  if (withPeople.length < 3) return null;
  const counts = new Map<string, number>();
  for (const row of withPeople) for (const a of new Set(row.attendees.map((x) => x.toLowerCase()))) counts.set(a, (counts.get(a) ?? 0) + 1);
  let best: string | null = null;
  let most = 0;
  for (const [a, n] of counts) if (n > most) [best, most] = [a, n];
  return most * 2 > withPeople.length ? best : null;
}

export function avatarLetter(row: NoteRow, own: string | null): string {
  const other = row.attendees.find((a) => a.toLowerCase() !== own);
  if (other !== undefined) return Array.from(initials(other))[0] ?? "·";
  const letter = /[\p{L}\p{N}]/u.exec(row.title);
  return letter ? letter[0].toUpperCase() : "·";
}

export function avatarHue(row: NoteRow): number {
  return hueOfName(seriesKey(row.title));
}

// The snippet's parts: hits sit between U+0002 and U+0003, which are not shown.
export function snippetParts(snippet: string): Array<{ text: string; hit: boolean }> {
  const parts: Array<{ text: string; hit: boolean }> = [];
  let hit = false;
  let text = "";
  for (const ch of snippet) {
    if (ch === "\u0002" || ch === "\u0003") {
      if (text) parts.push({ text, hit });
      text = "";
      hit = ch === "\u0002";
    } else text += ch;
  }
  if (text) parts.push({ text, hit });
  return parts;
}

export const plainName = (text: string) => withoutMarkup(text).replace(/\s+/g, " ").trim();

// --- the drawn window of the list ------------------------------------------------------------

export type ListItem =
  | { kind: "day"; key: string; label: string }
  | { kind: "row"; key: string; row: NoteRow }
  | { kind: "series"; key: string; group: SeriesGroup; open: boolean };

export function itemHeight(item: ListItem): number {
  if (item.kind === "day") return HEIGHTS.day;
  if (item.kind === "series") return HEIGHTS.series;
  return item.row.snippet ? HEIGHTS.snippetRow : HEIGHTS.row;
}

// Top offsets of every item, and the end of the last one as a final entry.
export function offsetsOf(items: readonly ListItem[]): number[] {
  const offsets = [0];
  for (const item of items) offsets.push(offsets[offsets.length - 1] + itemHeight(item));
  return offsets;
}

// How many sorted offsets are at most x.
export function countAtMost(offsets: readonly number[], x: number): number {
  let lo = 0;
  let hi = offsets.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid] <= x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The items to draw: from 6 before the one under the top edge to 6 after the bottom edge.
export function visibleRange(offsets: readonly number[], scrollTop: number, height: number): { start: number; end: number } {
  const count = offsets.length - 1;
  const under = Math.min(count - 1, countAtMost(offsets, scrollTop) - 1);
  const start = Math.max(0, under - OVERSCAN);
  const end = Math.min(count, countAtMost(offsets, scrollTop + height) + OVERSCAN);
  return { start, end: Math.max(start, end) };
}

// The day header pinned at the top while scrolled: the last one starting above the top edge,
// pushed up by the next header that reaches it.
export function floatingHeader(items: readonly ListItem[], offsets: readonly number[], scrollTop: number): { index: number; shift: number } | null {
  if (scrollTop <= 0) return null;
  let index = -1;
  let next = -1;
  for (let i = 0; i < items.length; i++) {
    if (items[i].kind !== "day") continue;
    if (offsets[i] < scrollTop) index = i;
    else {
      next = i;
      break;
    }
  }
  if (index < 0) return null;
  const shift = next < 0 ? 0 : Math.min(0, offsets[next] - scrollTop - HEIGHTS.day);
  return { index, shift };
}

export type MoveKey = "ArrowDown" | "ArrowUp" | "Home" | "End";

export function moveSelection(ids: readonly string[], selected: string | null, key: MoveKey): string | null {
  if (ids.length === 0) return null;
  const at = selected === null ? -1 : ids.indexOf(selected);
  if (key === "Home") return ids[0];
  if (key === "End") return ids[ids.length - 1];
  if (at < 0) return ids[0];
  return ids[Math.max(0, Math.min(ids.length - 1, at + (key === "ArrowDown" ? 1 : -1)))];
}

// Where to scroll so that an item shows whole below the floating header; null when it already does.
export function scrollToShow(top: number, height: number, scrollTop: number, viewHeight: number, headerHeight: number): number | null {
  if (top < scrollTop + headerHeight) return Math.max(0, top - headerHeight);
  if (top + height > scrollTop + viewHeight) return top + height - viewHeight;
  return null;
}
