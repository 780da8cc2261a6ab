// How the notetaker's pages write times, durations, dates, names and speakers, and the clipboard
// writer they share. Every value comes from the caller; dates are in the page's local time and
// the locale is the interface language.

export type Translate = (key: string, options?: Record<string, unknown>) => string;

const DAY_MS = 86_400_000;

const two = (n: number) => String(n).padStart(2, "0");

// A recording time: "m:ss" with two-digit minutes ("00:59"), "h:mm:ss" from an hour on.
export function elapsedClock(ms: number): string {
  const s = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  return h > 0 ? `${h}:${two(m)}:${two(r)}` : `${two(m)}:${two(r)}`;
}

// A note's length in whole minutes: "<1 min", "42 min", "1 h 5 min".
export function durationLabel(ms: number, t: Translate): string {
  const m = Math.round(ms / 60_000);
  if (m < 1) return t("notetaker.duration.lessThanMinute");
  if (m < 60) return t("notetaker.duration.minutes", { count: m });
  return t("notetaker.duration.hoursMinutes", { hours: Math.floor(m / 60), minutes: m % 60 });
}

export function timeOfDay(ms: number, locale: string): string {
  return new Date(ms).toLocaleTimeString(locale, { hour: "numeric", minute: "2-digit" });
}

export function timeRange(start: number, end: number, locale: string): string {
  return `${timeOfDay(start, locale)} - ${timeOfDay(end, locale)}`;
}

export function longDate(ms: number, locale: string): string {
  return new Date(ms).toLocaleDateString(locale, { weekday: "long", day: "numeric", month: "long", year: "numeric" });
}

export function localMidnight(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// Days are counted between local midnights and rounded, so a clock change does not matter.
export function dayLabel(time: number, reference: number, t: Translate, locale: string): string {
  const d = Math.round((localMidnight(time) - localMidnight(reference)) / DAY_MS);
  if (d === 0) return t("notetaker.day.today");
  if (d === 1) return t("notetaker.day.tomorrow");
  if (d === -1) return t("notetaker.day.yesterday");
  return new Date(time).toLocaleDateString(locale, { weekday: "long", day: "numeric", month: "short" });
}

export interface DayGroup<T> {
  day: number;
  time: number;
  items: T[];
}

// Runs of consecutive items on one local day; the items are expected in time order.
export function groupByDay<T>(items: readonly T[], timeOf: (item: T) => number): Array<DayGroup<T>> {
  const groups: Array<DayGroup<T>> = [];
  for (const item of items) {
    const day = localMidnight(timeOf(item));
    const last = groups[groups.length - 1];
    if (last && last.day === day) last.items.push(item);
    else groups.push({ day, time: timeOf(item), items: [item] });
  }
  return groups;
}

// Mark-up such as "<jane@example.com>" is not part of a name.
export function withoutMarkup(text: string): string {
  return text.replace(/<[^>]*>/g, " ");
}

// Two letters for a badge: the first letters of the first two words, or the first two letters of
// a single word; an address counts only up to its "@".
export function initials(name: string): string {
  const text = withoutMarkup(name).trim().split("@")[0];
  const parts = text.split(/[^\p{L}\p{N}]+/u).filter((p) => p !== "");
  if (parts.length === 0) return "?";
  const letters = parts.length === 1 ? Array.from(parts[0]).slice(0, 2).join("") : Array.from(parts[0])[0] + Array.from(parts[1])[0];
  return letters.toUpperCase();
}

export function speakerLabel(speaker: string, t: Translate): string {
  const s = speaker.trim();
  if (s === "me") return t("notetaker.speaker.you");
  if (s === "them") return t("notetaker.speaker.them");
  if (s === "") return t("notetaker.speaker.unknown");
  return speaker;
}

export type MeetingTime =
  | { kind: "none" }
  | { kind: "left"; minutes: number }
  | { kind: "now" }
  | { kind: "in"; minutes: number }
  | { kind: "inHours"; hours: number };

// Where a meeting stands at `now`: over, under way with minutes left, or starting in minutes or
// hours (nothing beyond 12 hours).
export function relativeMeetingTime(start: number, end: number, now: number): MeetingTime {
  if (now >= end) return { kind: "none" };
  if (now >= start) return { kind: "left", minutes: Math.max(1, Math.ceil((end - now) / 60_000)) };
  const n = Math.ceil((start - now) / 60_000);
  if (n <= 0) return { kind: "now" };
  if (n < 120) return { kind: "in", minutes: n };
  if (n < 720) return { kind: "inHours", hours: Math.round(n / 60) };
  return { kind: "none" };
}

export { copyText } from "../copyText";
