// Commands that the pages call but that the command list does not describe yet. Each entry sends
// exactly what its generated binding will send (name, argument keys, result or plain form);
// `commands` (commands.ts) prefers the generated binding as soon as the generator knows the
// command, and a test checks that both send the same call. Delete an entry once its command is
// generated.

export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };
type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

// The notetaker's and the notes library's records, as the command list describes them.
export type {
  CalendarEvent,
  ClaudeConnection,
  ImportReport,
  LiveState,
  MeetingDetail,
  MeetingLanguage,
  MeetingStatus,
  NotePage,
  NoteQuery,
  NoteRow,
  NoteSort,
  NoteSource,
  NotetakerSettings,
  NotetakerStatus,
  PanelPhase,
  PanelState,
  Person,
  PopupKind,
  PopupPayload,
  ProcessingInfo,
  SummaryStep,
  TranscriptSegment,
  WidgetPosition,
} from "@bindings";
import type { TranscriptSegment } from "@bindings";

export type AudioDevice = { index: string; name: string; is_default: boolean };
export type CustomSounds = { start: boolean; stop: boolean };
export type ModelInfo = {
  id: string;
  name: string;
  description: string;
  filename: string;
  source: unknown;
  size_mb: number;
  is_downloaded: boolean;
  is_downloading: boolean;
  accuracy_score: number;
  speed_score: number;
  is_recommended: boolean;
  supported_languages: string[];
  supports_language_selection: boolean;
  supports_language_detection: boolean;
  supports_translation: boolean;
  supports_streaming: boolean;
  is_custom: boolean;
};

// The live transcript's event.
export type LiveSegments = { meeting_id: string; segments: TranscriptSegment[] };

function argumentsOf(keys: readonly string[], values: readonly unknown[]): Record<string, unknown> {
  const args: Record<string, unknown> = {};
  keys.forEach((key, i) => (args[key] = values[i]));
  return args;
}

function plainForm<A extends unknown[], T>(invoke: Invoke, name: string, keys: readonly string[] = []) {
  return async (...values: A): Promise<T> => (await invoke(name, argumentsOf(keys, values))) as T;
}

export function pendingCommands(invoke: Invoke) {
  return {
    // Notetaker: recording, windows and popups.
    notetakerShowPanel: plainForm<[], null>(invoke, "notetaker_show_panel"),
    notetakerHidePanel: plainForm<[], null>(invoke, "notetaker_hide_panel"),
    notetakerTogglePanel: plainForm<[], null>(invoke, "notetaker_toggle_panel"),
    notetakerWidgetExpand: plainForm<[expanded: boolean], null>(invoke, "notetaker_widget_expand", ["expanded"]),
  };
}
