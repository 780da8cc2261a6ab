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
  size_bytes?: number;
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

export function pendingCommands(invoke: Invoke) {
  // Every command the pages call is generated now; new ones go here until they are.
  void invoke;
  return {};
}
