// The frame's decisions, kept apart from its components so they can be checked as tables.
import { compareVersions, parseVersion } from "../../lib/version";

export const SECTION_KEYS = [
  "home",
  "notetaker",
  "general",
  "history",
  "snippets",
  "models",
  "postprocessing",
  "advanced",
  "debug",
  "about",
] as const;
export type SectionKey = (typeof SECTION_KEYS)[number];

export function isSectionKey(value: unknown): value is SectionKey {
  return typeof value === "string" && (SECTION_KEYS as readonly string[]).includes(value);
}

// The first seven sections form the upper group of the sidebar, the last three the lower group.
export const UPPER_SECTIONS = SECTION_KEYS.slice(0, 7);
export const LOWER_SECTIONS = SECTION_KEYS.slice(7);

export function sectionOffered(key: SectionKey, debugMode: boolean): boolean {
  return key !== "debug" || debugMode;
}

// --- release notes -------------------------------------------------------------------------

export interface ReleaseNote {
  version: string;
  markdown: string;
}

// The note the What's New dialog offers: the newest one not newer than the running version and,
// when the last seen version can be read, newer than it; none once dismissed in this run.
export function chooseReleaseNote(
  notes: readonly ReleaseNote[],
  current: string | null | undefined,
  lastSeen: string | null | undefined,
  dismissed: string | null,
): ReleaseNote | null {
  if (!parseVersion(current)) return null;
  let candidates = notes.filter((n) => compareVersions(n.version, current) <= 0);
  if (parseVersion(lastSeen)) candidates = candidates.filter((n) => compareVersions(n.version, lastSeen) > 0);
  const newest = newestNote(candidates);
  return newest && newest.version !== dismissed ? newest : null;
}

export function newestNote(notes: readonly ReleaseNote[]): ReleaseNote | null {
  let best: ReleaseNote | null = null;
  for (const n of notes) if (!best || compareVersions(n.version, best.version) > 0) best = n;
  return best;
}

// A release note's version from its file name: three dot-separated numbers at its start, an
// optional "v" before them; other names are not notes.
export function noteVersionFromFileName(name: string): string | null {
  const m = /^[vV]?(\d+\.\d+\.\d+)/.exec(name);
  return m ? m[1] : null;
}

// --- update checker ------------------------------------------------------------------------

export interface UpdateLabelState {
  enabled: boolean;
  installing: boolean;
  progress: number;
  checking: boolean;
  upToDate: boolean;
  available: boolean;
}

// The label key and its values, the first that applies.
export function updateLabel(s: UpdateLabelState): { key: string; values?: Record<string, string> } {
  if (!s.enabled) return { key: "footer.updateCheckingDisabled" };
  if (s.installing) {
    if (s.progress > 0 && s.progress < 100) return { key: "footer.downloading", values: { progress: String(s.progress).padStart(3, " ") } };
    if (s.progress >= 100) return { key: "footer.installing" };
    return { key: "footer.preparing" };
  }
  if (s.checking) return { key: "footer.checkingUpdates" };
  if (s.upToDate) return { key: "footer.upToDate" };
  if (s.available) return { key: "footer.updateAvailableShort" };
  return { key: "footer.checkForUpdates" };
}

// What a check the user asked for came to, as the about page says it.
export type UpdateFailure = "no_network" | "no_answer" | "unreachable" | "not_configured" | "other";
export type UpdateOutcome =
  | { kind: "checking" }
  | { kind: "upToDate" }
  | { kind: "available"; version: string }
  | { kind: "failed"; reason: UpdateFailure; error: string };

// The updater's rejection ({message, code}; a bare text from older shells) sorted by its code.
export function updateFailure(e: unknown): { reason: UpdateFailure; error: string } {
  const answer = e !== null && typeof e === "object" ? (e as { message?: unknown; code?: unknown }) : null;
  const error = answer ? (typeof answer.message === "string" ? answer.message : String(e)) : String(e);
  const reasons: Record<string, UpdateFailure> = { no_network: "no_network", timed_out: "no_answer", unavailable: "unreachable", not_configured: "not_configured" };
  const reason = answer && typeof answer.code === "string" ? (reasons[answer.code] ?? "other") : "other";
  return { reason, error };
}

// The about page's line for an outcome.
export function updateOutcomeText(o: UpdateOutcome): { key: string; values?: Record<string, string> } {
  switch (o.kind) {
    case "checking":
      return { key: "footer.checkingUpdates" };
    case "upToDate":
      return { key: "settings.about.updates.upToDate" };
    case "available":
      return { key: "settings.about.updates.available", values: { version: o.version } };
    case "failed": {
      const keys: Record<UpdateFailure, string> = {
        no_network: "settings.about.updates.noNetwork",
        no_answer: "settings.about.updates.noAnswer",
        unreachable: "settings.about.updates.unreachable",
        not_configured: "settings.about.updates.notConfigured",
        other: "settings.about.updates.failed",
      };
      return { key: keys[o.reason], values: { error: o.error } };
    }
  }
}

// The install progress after the updater's events: "Started" gives the total length, each
// "Progress" adds a chunk; the percentage is capped at 100 and 0 while the total is unknown.
export function installPercent(downloaded: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

// --- secure input banner -------------------------------------------------------------------

export interface SecureInputState {
  sustained?: boolean;
  degraded_bindings?: string[];
  uncovered_bindings?: string[];
  recorder_blocked?: boolean;
  culprit_name?: string | null;
}

export function secureInputBlocking(s: SecureInputState | null | undefined): boolean {
  if (!s) return false;
  const affected = (s.degraded_bindings?.length ?? 0) + (s.uncovered_bindings?.length ?? 0) > 0;
  return (s.sustained === true && affected) || s.recorder_blocked === true;
}

// The banner's text key and values: the affected bindings are counted once each. On Linux the
// stand-in for Secure Input is another program's keyboard grab, and the texts say so.
export function secureInputText(s: SecureInputState, platform = "macos"): { key: string; values: Record<string, unknown> } {
  const n = new Set([...(s.uncovered_bindings ?? []), ...(s.degraded_bindings ?? [])]).size;
  const name = s.culprit_name ?? null;
  const linux = platform === "linux" ? "Linux" : "";
  if (n > 0) {
    const form = n === 1 ? "one" : "other";
    return name
      ? { key: `secureInput.blockedWithCulprit_${form}`, values: { name, count: n } }
      : { key: `secureInput.blockedNoCulprit${linux}_${form}`, values: { count: n } };
  }
  return name ? { key: "secureInput.recorderBlockedWithCulprit", values: { name } } : { key: `secureInput.recorderBlockedNoCulprit${linux}`, values: {} };
}

// --- failure toasts ------------------------------------------------------------------------

export type Translate = (key: string, options?: Record<string, unknown>) => string;

export interface ToastText {
  title: string;
  description?: string;
}

export const GENERIC_MIC_DENIED =
  "Microphone access was denied by the operating system. Please grant microphone permission in your system settings.";

export function recordingErrorToast(payload: { error_type?: string; detail?: string | null } | null, platform: string, t: Translate): ToastText {
  const type = payload?.error_type;
  if (type === "microphone_permission_denied") {
    const generic = t("errors.micPermissionDenied.generic", { defaultValue: GENERIC_MIC_DENIED });
    return {
      title: t("errors.micPermissionDeniedTitle"),
      description: ["macos", "windows", "linux"].includes(platform) ? t(`errors.micPermissionDenied.${platform}`) : generic,
    };
  }
  if (type === "no_input_device") return { title: t("errors.noInputDeviceTitle"), description: t("errors.noInputDevice") };
  return { title: t("errors.recordingFailed", { error: payload?.detail || "Unknown error" }) };
}

export function modelLoadFailedToast(payload: { model_id?: string | null; model_name?: string | null; error?: string | null }, t: Translate): ToastText {
  // No model chosen yet: the user is told to pick one, not that a nameless one failed.
  if (payload.model_id === "") return { title: t("dictation.hero.noModel"), description: undefined };
  const model = payload.model_name ? payload.model_name : t("errors.modelLoadFailedUnknown");
  return { title: t("errors.modelLoadFailed", { model }), description: payload.error ?? undefined };
}
