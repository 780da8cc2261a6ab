// The settings dialog's decisions, as tables can check them: the reminder choices, what the file
// picker answered, the import report line and the Claude row's description and connect outcome.
import type { ClaudeConnection, ImportReport } from "../../lib/pendingCommands";
import type { Translate } from "../../notetaker/kit/format";

export const LEAD_SECONDS = [30, 60, 120, 300] as const;
export const MEETING_LANGUAGES = ["english", "french", "hinglish", "dictation"] as const;
export const WIDGET_EDGES = ["bottom", "top", "left", "right"] as const;
export const IMPORT_SOURCES = [
  { key: "granola", extensions: "txt, md" },
  { key: "otter", extensions: "txt, json" },
  { key: "subtitles", extensions: "vtt, srt" },
] as const;
export const IMPORT_EXTENSIONS = ["txt", "md", "markdown", "vtt", "srt", "json"] as const;
export const CLAUDE_TOOLS = ["search", "note", "people", "upcoming", "dictations"] as const;
export const DATA_POINTS = ["db", "audio", "upload", "summary"] as const;

export interface Choice {
  value: string;
  label: string;
}

// The choice a select answered, as its own type; nothing for a value outside the list.
export function pickChoice<T extends string>(choices: readonly T[], value: string): T | undefined {
  return choices.find((c) => c === value);
}

// The four lead times, and the stored one as a last entry when it is none of them.
export function leadChoices(stored: number, t: Translate): Choice[] {
  const choices: Choice[] = LEAD_SECONDS.map((s) => ({ value: String(s), label: t(`notetaker.settings.lead.${s}`) }));
  if (!(LEAD_SECONDS as readonly number[]).includes(stored)) choices.push({ value: String(stored), label: t("notetaker.settings.lead.custom", { count: stored }) });
  return choices;
}

// The file-open dialog's answer as the paths to import: null for a cancelled dialog or an empty
// choice, a single path as a list of one.
export function chosenPaths(answer: unknown): string[] | null {
  const list = typeof answer === "string" ? [answer] : Array.isArray(answer) ? answer.filter((p): p is string => typeof p === "string") : [];
  const paths = list.filter((p) => p !== "");
  return paths.length > 0 ? paths : null;
}

// "Imported 3 notes." and, with failures, " 2 files could not be read:".
export function reportLine(report: ImportReport, t: Translate): string {
  const imported = t("notetaker.import.result", { count: report.imported });
  if (report.failed.length === 0) return imported;
  return `${imported} ${t("notetaker.import.failedCount", { count: report.failed.length })}`;
}

export interface ClaudeRowState {
  status: ClaudeConnection | null;
  error: string | null;
  justConnected: boolean;
}

export type ClaudeDescription = { text: string; kind: "plain" | "alert" | "status" };

// The desktop row's description, in order of priority: why connecting is blocked, the last connect
// error while not connected, a config written where no Claude Desktop has been yet, the fresh
// connection, connected, not connected.
export function claudeDescription(state: ClaudeRowState, t: Translate): ClaudeDescription {
  const connected = state.status?.desktop_connected === true;
  if (state.status?.blocked) return { text: state.status.blocked, kind: "plain" };
  if (state.error && !connected) return { text: state.error, kind: "alert" };
  if (connected && state.status?.desktop_installed !== true)
    return { text: t("notetaker.claude.desktop.notFound", { path: state.status?.config_path ?? "" }), kind: state.justConnected ? "status" : "plain" };
  if (connected && state.justConnected) return { text: t("notetaker.claude.desktop.done"), kind: "status" };
  if (connected) return { text: t("notetaker.claude.desktop.connectedDesc"), kind: "plain" };
  return { text: t("notetaker.claude.desktop.desc"), kind: "plain" };
}

export type ConnectAnswer = { status: "ok"; data: unknown } | { status: "error"; error: string };

// A connect counts only when the status asked afterwards says connected; otherwise the error is
// the connect's own, or the configuration file that did not take the entry.
export function connectOutcome(answer: ConnectAnswer, after: ClaudeConnection | null, t: Translate): { connected: true } | { connected: false; error: string } {
  if (answer.status === "ok" && after?.desktop_connected === true) return { connected: true };
  if (answer.status === "error") return { connected: false, error: answer.error };
  return { connected: false, error: t("notetaker.claude.desktop.notSaved", { path: after?.config_path ?? "" }) };
}

// The message of a thrown value or a command's error value.
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : String(e);
}
