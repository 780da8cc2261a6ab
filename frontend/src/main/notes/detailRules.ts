// The note view's decisions: the summary and the user's own notes, the tab shown first, people
// from attendee texts, the status line and the find counter.
import type { MeetingDetail, NotetakerStatus } from "../../lib/pendingCommands";
import { MIN_FIND_LENGTH } from "../../notetaker/kit/transcript";
import { nameFromAddress } from "./notesRules";

export type DetailTab = "summary" | "transcript" | "notes";

const NOTES_HEADING = /(?:^|\n)##[ \t]+your[ \t]+notes[ \t]*\r?\n/i;

// The summary up to a "## Your notes" line, and the user's notes after it; empty parts are none.
export function splitSummary(summary: string | null | undefined): { summary: string | null; notes: string | null } {
  const text = summary ?? "";
  const m = NOTES_HEADING.exec(text);
  const part = (s: string) => (s.trim() === "" ? null : s.trim());
  if (!m) return { summary: part(text), notes: null };
  return { summary: part(text.slice(0, m.index)), notes: part(text.slice(m.index + m[0].length)) };
}

export function tabsOf(notes: string | null): DetailTab[] {
  return notes ? ["summary", "transcript", "notes"] : ["summary", "transcript"];
}

// Until the user picks a tab: the summary when there is one, else the transcript when there is one.
export function shownTab(chosen: DetailTab | null, summary: string | null, notes: string | null, blocks: number): DetailTab {
  if (chosen && tabsOf(notes).includes(chosen)) return chosen;
  if (summary) return "summary";
  return blocks > 0 ? "transcript" : "summary";
}

export interface PersonChip {
  key: string;
  name: string;
  address: string | null;
}

// "Name <address>", a plain name, or a bare address; anything else is skipped.
export function personOf(attendee: string): PersonChip | null {
  let name: string;
  let address: string | null = null;
  const lt = attendee.indexOf("<");
  if (lt >= 0) {
    name = attendee.slice(0, lt).trim();
    if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1);
    const rest = attendee.slice(lt + 1);
    const gt = rest.indexOf(">");
    address = (gt >= 0 ? rest.slice(0, gt) : rest).trim() || null;
  } else if (attendee.includes("@") && !/\s/.test(attendee.trim())) {
    name = "";
    address = attendee.trim();
  } else {
    name = attendee;
  }
  name = name.replace(/\s+/g, " ").trim();
  if (name) return { key: name.toLowerCase(), name, address };
  if (address) return { key: address.toLowerCase(), name: nameFromAddress(address), address };
  return null;
}

export type StatusLine =
  | { kind: "error"; text: string }
  | { kind: "notice"; text: string }
  | { kind: "processing"; percent: number }
  | { kind: "recording" };

export function statusLine(note: MeetingDetail, status: NotetakerStatus | null): StatusLine | null {
  if (note.error) return { kind: "error", text: note.error };
  if (note.source === "velto" && note.notice) return { kind: "notice", text: note.notice };
  if (note.status === "processing") {
    const entry = status?.processing?.find((p) => p.meeting_id === note.id);
    return { kind: "processing", percent: Math.round((entry?.progress ?? 0) * 100) };
  }
  if (note.status === "recording") return { kind: "recording" };
  return null;
}

// Empty below two characters, "0" without matches, else "3/5".
export function findCounter(query: string, matches: number, active: number): string {
  if (query.trim().length < MIN_FIND_LENGTH) return "";
  return matches === 0 ? "0" : `${active + 1}/${matches}`;
}

export function stepMatch(active: number, step: 1 | -1, count: number): number {
  return count === 0 ? 0 : (active + step + count) % count;
}
