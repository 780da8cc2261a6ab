// The history page's grouping by day, its day headings, the player's time labels, and what it
// says it keeps.

export const PAGE_SIZE = 30;

// Local midnight of a Unix time in seconds, in milliseconds.
export function localMidnight(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// Runs of consecutive entries that fall on the same local calendar day.
export function groupByDay<T extends { timestamp: number }>(entries: readonly T[]): Array<{ day: number; entries: T[] }> {
  const groups: Array<{ day: number; entries: T[] }> = [];
  for (const e of entries) {
    const day = localMidnight(e.timestamp * 1000);
    const last = groups[groups.length - 1];
    if (last && last.day === day) last.entries.push(e);
    else groups.push({ day, entries: [e] });
  }
  return groups;
}

// The heading of a day: "today", "tomorrow", "yesterday" (days rounded, so a clock change of an
// hour does not matter), else null for the formatted date.
export function relativeDay(day: number, now: number): "today" | "tomorrow" | "yesterday" | null {
  const diff = Math.round((day - localMidnight(now)) / 86_400_000);
  return diff === 0 ? "today" : diff === 1 ? "tomorrow" : diff === -1 ? "yesterday" : null;
}

export function longDate(day: number, locale: string): string {
  return new Date(day).toLocaleDateString(locale, { weekday: "long", day: "numeric", month: "short" });
}

export function timeOfDay(seconds: number, locale: string): string {
  return new Date(seconds * 1000).toLocaleTimeString(locale, { hour: "numeric", minute: "2-digit" });
}

// "m:ss"; "0:00" for a value that is not finite.
export function clock(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

// The length a history entry gives its recording before anything is loaded, in seconds; 0 when
// it gives none (the player then learns it from the recording's metadata).
export function entryLength(durationMs: number | null | undefined): number {
  return typeof durationMs === "number" && Number.isFinite(durationMs) && durationMs > 0 ? durationMs / 1000 : 0;
}

// The filled share of the seek bar, in percent.
export function filledShare(position: number, duration: number): number {
  if (!(duration > 0)) return 0;
  if (duration - position < 0.1) return 100;
  return Math.min(100, Math.max(0, (position / duration) * 100));
}

export const hasText = (text: string | null | undefined) => typeof text === "string" && text.trim() !== "";

// What the history keeps under the retention setting: the text's key, with the count of
// `preserve_limit` (whose limit 0 keeps saved entries alone). Saved entries are always kept.
export function keepsKey(period: string | null | undefined, limit: number): { key: string; count?: number } {
  switch (period) {
    case "never":
    case "days3":
    case "weeks2":
    case "months3":
      return { key: `settings.history.keeps.${period}` };
    default:
      return limit === 0 ? { key: "settings.history.keeps.savedOnly" } : { key: "settings.history.keeps.preserveLimit", count: limit };
  }
}
