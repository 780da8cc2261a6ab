// The notes toolbar's decisions: person suggestions for the search text, date filter bounds from
// presets and date fields, and the labels of the filters.
import type { Person } from "../../lib/pendingCommands";
import { localMidnight, type Translate } from "../../notetaker/kit/format";
import { monthStart, weekStart, type DateFilter, type DatePreset, type Filters } from "./notesRules";

export const MAX_SUGGESTIONS = 3;
export const MAX_PEOPLE_SHOWN = 50;
export const WIDE_WINDOW_PX = 1040;

// People whose name, or a word of it, starts with the search text (two characters at least), in
// list order, leaving out the person already chosen.
export function suggestions(people: readonly Person[] | null, search: string, chosen: string | null): Person[] {
  const q = search.trim().toLowerCase();
  if (q.length < 2 || !people) return [];
  return people
    .filter((p) => p.key !== chosen)
    .filter((p) => {
      const name = p.name.toLowerCase();
      return name.startsWith(q) || name.split(/\s+/).some((w) => w.startsWith(q));
    })
    .slice(0, MAX_SUGGESTIONS);
}

// The person filter's list: names containing the typed text, ignoring case.
export function peopleMatching(people: readonly Person[] | null, typed: string): Person[] {
  if (!people) return [];
  const q = typed.trim().toLowerCase();
  return people.filter((p) => p.name.toLowerCase().includes(q)).slice(0, MAX_PEOPLE_SHOWN);
}

// A preset's bounds, from the moment it is chosen; presets have no end.
export function presetFilter(preset: Exclude<DatePreset, "custom">, now: number): DateFilter {
  const from = preset === "today" ? localMidnight(now) : preset === "week" ? weekStart(now) : monthStart(now);
  return { preset, from, to: null };
}

// "YYYY-MM-DD" of a local day, and back to its midnight (null for anything else).
export function dayText(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

export function dayStart(text: string): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])).getTime();
}

function nextDay(midnight: number): number {
  const d = new Date(midnight);
  d.setDate(d.getDate() + 1);
  return d.getTime();
}

// The "From" field starts the range at that day's midnight; the "To" field ends it (exclusive) at
// the next midnight. An empty field clears that bound.
export function withFrom(current: DateFilter | null, text: string): DateFilter {
  const to = current?.preset === "custom" ? current.to : null;
  return { preset: "custom", from: dayStart(text), to };
}

export function withTo(current: DateFilter | null, text: string): DateFilter {
  const from = current?.preset === "custom" ? current.from : null;
  const day = dayStart(text);
  return { preset: "custom", from, to: day === null ? null : nextDay(day) };
}

// What the two date fields show: the custom bounds, the end as its last day.
export function dateFields(date: DateFilter | null): { from: string; to: string } {
  if (!date || date.preset !== "custom") return { from: "", to: "" };
  return { from: date.from === null ? "" : dayText(date.from), to: date.to === null ? "" : dayText(date.to - 1) };
}

export function dateLabel(date: DateFilter, t: Translate, locale: string): string {
  if (date.preset !== "custom") return t(`notetaker.filters.date.${date.preset}`);
  const day = (ms: number) => new Date(ms).toLocaleDateString(locale, { day: "numeric", month: "short" });
  if (date.from !== null && date.to !== null) return `${day(date.from)} - ${day(date.to - 1)}`;
  if (date.from !== null) return t("notetaker.filters.date.since", { date: day(date.from) });
  if (date.to !== null) return t("notetaker.filters.date.until", { date: day(date.to - 1) });
  return t("notetaker.filters.date.custom");
}

export function summaryLabel(value: boolean, t: Translate): string {
  return value ? t("notetaker.filters.summary.yes") : t("notetaker.filters.summary.no");
}

// The chips of the active filters, in menu order.
export function filterChips(f: Filters, t: Translate, locale: string): Array<{ field: keyof Filters; label: string }> {
  const chips: Array<{ field: keyof Filters; label: string }> = [];
  if (f.person) chips.push({ field: "person", label: f.person.name });
  if (f.hasSummary !== null) chips.push({ field: "hasSummary", label: summaryLabel(f.hasSummary, t) });
  if (f.source) chips.push({ field: "source", label: t(`notetaker.filters.source.${f.source}`) });
  if (f.date) chips.push({ field: "date", label: dateLabel(f.date, t, locale) });
  return chips;
}
