// The upcoming meetings and calendar links: which meetings show, which are soon, their countdown
// labels, and how a typed link is checked and a stored one masked.
import type { CalendarFeedState } from "@bindings";
import type { CalendarEvent } from "../../lib/pendingCommands";
import { relativeMeetingTime, type Translate } from "../../notetaker/kit/format";

export const MAX_MEETINGS = 12;
export const SOON_MS = 15 * 60_000;
export const UPCOMING_CLOCK_MS = 15_000;
export const CARD_MEETINGS = 4;

// Not all-day, not over, earliest first, at most 12.
export function meetingsShown(events: readonly CalendarEvent[], now: number): CalendarEvent[] {
  return events
    .filter((e) => !e.all_day && e.end_ms > now)
    .sort((a, b) => a.start_ms - b.start_ms)
    .slice(0, MAX_MEETINGS);
}

export function isUnderWay(e: CalendarEvent, now: number): boolean {
  return now >= e.start_ms && now < e.end_ms;
}

export function isSoon(e: CalendarEvent, now: number): boolean {
  return !e.declined && (isUnderWay(e, now) || e.start_ms - now < SOON_MS);
}

export function countdownLabel(e: CalendarEvent, now: number, t: Translate): string | null {
  if (e.declined) return t("notetaker.upcoming.declined");
  const r = relativeMeetingTime(e.start_ms, e.end_ms, now);
  if (r.kind === "left") return t("notetaker.upcoming.minutesLeft", { count: r.minutes });
  if (r.kind === "in") return t("notetaker.upcoming.inMinutes", { count: r.minutes });
  if (r.kind === "inHours") return t("notetaker.upcoming.inHours", { count: r.hours });
  if (r.kind === "now") return t("notetaker.upcoming.now");
  return null;
}

// The names shown beside a featured meeting's avatars: all of them, or two and how many more.
export function featuredNames(names: readonly string[], t: Translate): string {
  if (names.length > 3) return `${names.slice(0, 2).join(", ")} ${t("notetaker.nextUp.andMore", { count: names.length - 2 })}`;
  return names.join(", ");
}

// A typed calendar link: webcal:// becomes https://, http(s):// stays, anything else is refused,
// and so is a link without a host ("https://").
export function normaliseLink(typed: string): string | null {
  const text = typed.trim();
  let link: string | null = null;
  if (/^webcal:\/\//i.test(text)) link = "https://" + text.slice("webcal://".length);
  else if (/^https?:\/\//i.test(text)) link = text;
  if (link === null) return null;
  const authority = link.replace(/^https?:\/\//i, "").split(/[/?#]/)[0];
  const host = authority.slice(authority.lastIndexOf("@") + 1).split(":")[0];
  return host === "" ? null : link;
}

export interface CalendarLinkState {
  url: string;
  state: CalendarFeedState;
  reason: string;
  events: number;
  status?: number;
}

// The catalogue's word for each kind of failed fetch.
const FAILURE_KEYS: Partial<Record<CalendarLinkState["state"], string>> = {
  unreachable: "notetaker.settings.calendarUnreachable",
  not_found: "notetaker.settings.calendarNotFound",
  timed_out: "notetaker.settings.calendarTimedOut",
  tls: "notetaker.settings.calendarTls",
  http_error: "notetaker.settings.calendarHttpError",
  too_large: "notetaker.settings.calendarTooLarge",
  not_a_calendar: "notetaker.settings.calendarNotACalendar",
  failed: "notetaker.settings.calendarFailed",
};

// Failures whose reason is this system's own sentence, not the HTTP client's: no detail to add.
const OWN_REASONS = new Set<CalendarLinkState["state"]>(["not_a_calendar", "too_large"]);

// What a calendar's row says of its last fetch in the page's own words, whether that is a
// problem, and the HTTP client's text for a failure, kept as a detail (it is English whatever
// the page's language, and says more than the user needs at first).
export function linkStateText(s: CalendarLinkState, t: Translate): { text: string; problem: boolean; detail?: string } {
  if (s.state === "read") return { text: t("notetaker.settings.calendarRead", { count: s.events }), problem: false };
  if (s.state === "not_a_link") return { text: t("notetaker.settings.calendarNotALink"), problem: true };
  const failure = FAILURE_KEYS[s.state];
  // A kind this page does not know yet (a newer back end) still reads as a failure.
  if (failure || (s.state !== "not_read_yet" && s.reason)) {
    const text = t(failure ?? "notetaker.settings.calendarFailed", { status: s.status ?? 0 });
    return s.reason && !OWN_REASONS.has(s.state) ? { text, problem: true, detail: s.reason } : { text, problem: true };
  }
  return { text: t("notetaker.settings.calendarNotReadYet"), problem: false };
}

const DOTS = "••••••";

// A stored link shown without its secret: the host and the last six characters of the path.
export function maskLink(link: string): string {
  try {
    const url = new URL(link);
    if (!url.host) throw new Error("no host");
    const path = url.pathname.replace(/\/+$/, "");
    return `${url.host}/${DOTS}${path.slice(-6)}`;
  } catch {
    return Array.from(link).slice(0, 20).join("") + DOTS;
  }
}
