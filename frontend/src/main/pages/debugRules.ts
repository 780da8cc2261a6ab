// The debug page's keyboard diagnostic verdict and its live log buffer.

export interface KeyboardDiagnosticReport {
  secure_input_enabled: boolean;
  culprit_pid: number | null;
  culprit_name: string | null;
  key_down: number;
  key_up: number;
  flags_changed: number;
  mouse: number;
  duration_ms: number;
}

export type Verdict = "verdictBlocked" | "verdictSuspicious" | "verdictNoEvents" | "verdictOk";

export function diagnosticVerdict(r: KeyboardDiagnosticReport): Verdict {
  if (r.secure_input_enabled && r.key_down === 0) return "verdictBlocked";
  if (!r.secure_input_enabled && r.key_down === 0 && r.flags_changed > 0) return "verdictSuspicious";
  if (r.key_down === 0 && r.flags_changed === 0 && r.mouse === 0) return "verdictNoEvents";
  return "verdictOk";
}

export const LEVEL_TAGS: Record<number, string> = { 1: "TRACE", 2: "DEBUG", 3: "INFO", 4: "WARN", 5: "ERROR" };
export const levelTag = (level: number) => LEVEL_TAGS[level] ?? "LOG";

export interface LogRecord {
  seq: number;
  level: number;
  time: string;
  message: string;
}

export const LOG_LIMIT = 1000;

// Keeps the newest `limit` records.
export function bounded<T>(list: T[], limit = LOG_LIMIT): T[] {
  return list.length > limit ? list.slice(list.length - limit) : list;
}

export function clockTime(date: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

export function logText(records: readonly LogRecord[]): string {
  return records.map((r) => `${r.time} ${levelTag(r.level)} ${r.message}`).join("\n");
}
