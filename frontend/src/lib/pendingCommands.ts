// Commands that the pages call but that the command list does not describe yet. Each entry sends
// exactly what its generated binding will send (name, argument keys, result or plain form);
// `commands` (commands.ts) prefers the generated binding as soon as the generator knows the
// command, and a test checks that both send the same call. Delete an entry once its command is
// generated.

export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };
type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export type AudioDevice = { index: string; name: string; is_default: boolean };
export type CustomSounds = { start: boolean; stop: boolean };
export type BindingResponse = { success: boolean; binding: PendingShortcutBinding | null; error: string | null };
export type PendingShortcutBinding = {
  id: string;
  name: string;
  description: string;
  default_binding: string;
  current_binding: string;
};
export type WordReplacementItem = { from: string; to: string };
export type SnippetItem = { trigger: string; expansion: string };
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
export type ProcessingInfo = { meeting_id: string; title: string; progress: number };
export type NotetakerStatus = {
  state: string;
  meeting_id: string | null;
  title: string | null;
  elapsed_ms: number;
  mic_level: number;
  system_level: number;
  processing?: ProcessingInfo[];
  // Epoch milliseconds of a pending automatic stop; null (or absent) when none is pending.
  auto_stop_at_ms?: number | null;
  paused: boolean;
};
export type NotetakerSettings = {
  calendar_urls: string[];
  popup_enabled: boolean;
  popup_lead_seconds: number;
  auto_start: boolean;
  detect_calls: boolean;
  pause_music: boolean;
  show_live_panel: boolean;
  auto_stop: boolean;
  auto_summary: boolean;
  menu_bar_meeting: boolean;
  keep_audio: boolean;
  consent_acknowledged: boolean;
  meeting_language: string;
  widget_position: string;
  widget_offset: number;
};
export type CalendarEvent = {
  id: string;
  title: string;
  start_ms: number;
  end_ms: number;
  all_day: boolean;
  join_url: string | null;
  attendees: string[];
  declined: boolean;
};

// The notes library and the notetaker's windows.
export type MeetingStatus = "recording" | "processing" | "ready" | "failed";
export type NoteSource = "velto" | "wispr" | "file";
export type NoteSort = "newest" | "oldest" | "longest" | "title";
export type TranscriptSegment = { speaker: string; start_ms: number; end_ms: number; text: string };
export type NoteQuery = {
  search: string | null;
  folder: string | null;
  person: string | null;
  has_summary: boolean | null;
  source: NoteSource | null;
  date_from: number | null;
  date_to: number | null;
  sort: NoteSort;
  limit: number;
  offset: number;
};
export type NoteRow = {
  id: string;
  title: string;
  started_at: number;
  duration_ms: number;
  status: MeetingStatus;
  has_summary: boolean;
  attendees: string[];
  folder_id: string | null;
  source: NoteSource;
  snippet: string | null;
};
export type NotePage = { rows: NoteRow[]; total: number };
export type MeetingDetail = {
  id: string;
  title: string;
  started_at: number;
  duration_ms: number;
  status: MeetingStatus;
  error: string | null;
  notice: string | null;
  join_url: string | null;
  attendees: string[];
  summary: string | null;
  segments: TranscriptSegment[];
  folder_id: string | null;
  source: NoteSource;
};
export type Person = { key: string; name: string; count: number };
export type PanelPhase = "recording" | "saving" | "transcribing" | "summarizing" | "done" | "failed";
export type SummaryStep = "runs" | "needs_key" | "off";
export type PanelState = {
  meeting_id: string;
  title: string;
  phase: PanelPhase;
  progress: number;
  summary: SummaryStep;
  error?: string | null;
};
export type LiveState = { panel: PanelState | null; segments: TranscriptSegment[] };
export type LiveSegments = { meeting_id: string; segments: TranscriptSegment[] };
export type PopupKind = "reminder" | "detected" | "started";
export type PopupPayload = {
  kind: PopupKind;
  event: CalendarEvent | null;
  app: string | null;
  title: string | null;
  dismiss_at_ms?: number | null;
};
export type ImportReport = { imported: number; failed: string[] };
export type ClaudeConnection = {
  desktop_installed?: boolean;
  desktop_connected: boolean;
  code_command: string;
  blocked: string | null;
  config_path: string | null;
  can_reopen: boolean;
};

export type ImplementationChangeResult = { success: boolean; binding?: PendingShortcutBinding | null; reset_bindings: string[] };
export type SecureInputStatus = {
  enabled: boolean;
  sustained: boolean;
  culprit_pid: number | null;
  culprit_name: string | null;
  fallback_active: boolean;
  covered_bindings: string[];
  degraded_bindings: string[];
  uncovered_bindings: string[];
  recorder_blocked: boolean;
};
export type KeyboardDiagnosticReport = {
  secure_input_enabled: boolean;
  culprit_pid: number | null;
  culprit_name: string | null;
  key_down: number;
  key_up: number;
  flags_changed: number;
  mouse: number;
  duration_ms: number;
};
export type GpuDeviceOption = { id: string; name: string; total_vram_mb: number };
export type AvailableAccelerators = { transcribe: string[]; ort: string[]; gpu_devices: GpuDeviceOption[] };
export type PermissionAccess = "allowed" | "denied" | "unknown";
export type WindowsMicrophonePermissionStatus = {
  supported: boolean;
  overall_access: PermissionAccess;
  device_access: PermissionAccess;
  app_access: PermissionAccess;
  desktop_app_access: PermissionAccess;
};
export type LLMPromptItem = { id: string; name: string; prompt: string };
export type BatteryState = { percent: number; on_battery: boolean; charging: boolean };
export type LiveStats = {
  title: string;
  elapsed_ms: number;
  call_model: string | null;
  model_load_ms: number | null;
  audio_seconds: number;
  compute_seconds: number;
  realtime_factor: number | null;
  last_chunk_ms: number | null;
  avg_cpu_percent: number | null;
  peak_memory_mb: number | null;
};
export type RecordingStats = {
  title: string;
  finished_at_ms: number;
  duration_ms: number;
  compute_seconds: number;
  after_stop_seconds: number;
  realtime_factor: number;
  avg_cpu_percent: number;
  peak_memory_mb: number;
};
export type PerfSnapshot = {
  version: string;
  os: string;
  cores: number;
  cpu_percent: number;
  memory_mb: number;
  peak_memory_mb: number;
  dictation_model: string | null;
  dictation_model_loaded: boolean;
  battery: BatteryState | null;
  recording: LiveStats | null;
  recent: RecordingStats[];
};

function argumentsOf(keys: readonly string[], values: readonly unknown[]): Record<string, unknown> {
  const args: Record<string, unknown> = {};
  keys.forEach((key, i) => (args[key] = values[i]));
  return args;
}

// The result form: an error value of the back end becomes {status: "error"}; a failure of the
// bridge itself (an exception object) is rethrown.
function resultForm<A extends unknown[], T>(invoke: Invoke, name: string, keys: readonly string[] = []) {
  return async (...values: A): Promise<Result<T, string>> => {
    try {
      return { status: "ok", data: (await invoke(name, argumentsOf(keys, values))) as T };
    } catch (e) {
      if (e instanceof Error) throw e;
      return { status: "error", error: e as string };
    }
  };
}

function plainForm<A extends unknown[], T>(invoke: Invoke, name: string, keys: readonly string[] = []) {
  return async (...values: A): Promise<T> => (await invoke(name, argumentsOf(keys, values))) as T;
}

export function pendingCommands(invoke: Invoke) {
  return {
    // Recording overlay and dictation card.
    overlayDragStart: plainForm<[], null>(invoke, "overlay_drag_start"),
    dictationCardClose: plainForm<[], null>(invoke, "dictation_card_close"),
    dictationCardText: plainForm<[], string | null>(invoke, "dictation_card_text"),
    dictationCardFit: plainForm<[height: number], null>(invoke, "dictation_card_fit", ["height"]),
    // Notetaker hooks.
    notetakerStatus: plainForm<[], NotetakerStatus>(invoke, "notetaker_status"),
    notetakerGetSettings: plainForm<[], NotetakerSettings>(invoke, "notetaker_get_settings"),
    notetakerSaveSettings: resultForm<[settings: NotetakerSettings], null>(invoke, "notetaker_save_settings", ["settings"]),
    notetakerUpcoming: plainForm<[], CalendarEvent[]>(invoke, "notetaker_upcoming"),
    notetakerRefreshCalendar: plainForm<[], CalendarEvent[]>(invoke, "notetaker_refresh_calendar"),
    // Notetaker: recording, windows and popups.
    notetakerStart: resultForm<[title: string | null], string>(invoke, "notetaker_start", ["title"]),
    notetakerJoinAndStart: resultForm<[eventId: string, join: boolean], string>(invoke, "notetaker_join_and_start", ["eventId", "join"]),
    notetakerStartDetected: resultForm<[], string>(invoke, "notetaker_start_detected"),
    notetakerStop: resultForm<[], string>(invoke, "notetaker_stop"),
    notetakerPause: plainForm<[], boolean>(invoke, "notetaker_pause"),
    notetakerResume: plainForm<[], boolean>(invoke, "notetaker_resume"),
    notetakerKeepRecording: plainForm<[], null>(invoke, "notetaker_keep_recording"),
    notetakerLiveState: plainForm<[], LiveState>(invoke, "notetaker_live_state"),
    notetakerShowPanel: plainForm<[], null>(invoke, "notetaker_show_panel"),
    notetakerHidePanel: plainForm<[], null>(invoke, "notetaker_hide_panel"),
    notetakerTogglePanel: plainForm<[], null>(invoke, "notetaker_toggle_panel"),
    notetakerWidgetExpand: plainForm<[expanded: boolean], null>(invoke, "notetaker_widget_expand", ["expanded"]),
    notetakerPopupData: plainForm<[], PopupPayload | null>(invoke, "notetaker_popup_data"),
    notetakerDismissPopup: plainForm<[], null>(invoke, "notetaker_dismiss_popup"),
    notetakerOpenMain: plainForm<[meetingId: string | null], null>(invoke, "notetaker_open_main", ["meetingId"]),
    // Notes library.
    notetakerListNotes: resultForm<[query: NoteQuery], NotePage>(invoke, "notetaker_list_notes", ["query"]),
    notetakerPeople: resultForm<[], Person[]>(invoke, "notetaker_people"),
    notetakerGet: resultForm<[id: string], MeetingDetail | null>(invoke, "notetaker_get", ["id"]),
    notetakerRename: resultForm<[id: string, title: string], null>(invoke, "notetaker_rename", ["id", "title"]),
    notetakerDelete: resultForm<[id: string], null>(invoke, "notetaker_delete", ["id"]),
    notetakerSummarize: resultForm<[id: string], string>(invoke, "notetaker_summarize", ["id"]),
    notetakerSummaryAvailable: plainForm<[], boolean>(invoke, "notetaker_summary_available"),
    notetakerImport: plainForm<[paths: string[]], ImportReport>(invoke, "notetaker_import", ["paths"]),
    notetakerWisprPending: plainForm<[], number | null>(invoke, "notetaker_wispr_pending"),
    notetakerImportWispr: resultForm<[], ImportReport>(invoke, "notetaker_import_wispr"),
    notetakerDataDir: plainForm<[], string>(invoke, "notetaker_data_dir"),
    notetakerOpenDataDir: resultForm<[], null>(invoke, "notetaker_open_data_dir"),
    // The desktop AI client.
    claudeConnectionStatus: resultForm<[], ClaudeConnection>(invoke, "claude_connection_status"),
    connectClaudeDesktop: resultForm<[], null>(invoke, "connect_claude_desktop"),
    reopenClaudeDesktop: resultForm<[], null>(invoke, "reopen_claude_desktop"),
    // Settings store.
    updateMicrophoneMode: resultForm<[alwaysOn: boolean], null>(invoke, "update_microphone_mode", ["alwaysOn"]),
    setSelectedMicrophone: resultForm<[deviceName: string], null>(invoke, "set_selected_microphone", ["deviceName"]),
    setSelectedChannel: resultForm<[channel: number | null], null>(invoke, "set_selected_channel", ["channel"]),
    setClamshellMicrophone: resultForm<[deviceName: string], null>(invoke, "set_clamshell_microphone", ["deviceName"]),
    setSelectedOutputDevice: resultForm<[deviceName: string], null>(invoke, "set_selected_output_device", ["deviceName"]),
    updateCustomWords: resultForm<[words: string[]], null>(invoke, "update_custom_words", ["words"]),
    updateWordReplacements: resultForm<[replacements: WordReplacementItem[]], null>(invoke, "update_word_replacements", [
      "replacements",
    ]),
    updateSnippets: resultForm<[snippets: SnippetItem[]], null>(invoke, "update_snippets", ["snippets"]),
    changePostProcessEnabledSetting: resultForm<[enabled: boolean], null>(invoke, "change_post_process_enabled_setting", [
      "enabled",
    ]),
    setPostProcessSelectedPrompt: resultForm<[id: string], null>(invoke, "set_post_process_selected_prompt", ["id"]),
    changeVadBackendSetting: resultForm<[backend: string], null>(invoke, "change_vad_backend_setting", ["backend"]),
    changeTranscribeAcceleratorSetting: resultForm<[accelerator: string], null>(
      invoke,
      "change_transcribe_accelerator_setting",
      ["accelerator"],
    ),
    changeOrtAcceleratorSetting: resultForm<[accelerator: string], null>(invoke, "change_ort_accelerator_setting", [
      "accelerator",
    ]),
    changeTranscribeGpuDevice: resultForm<[device: string | null], null>(invoke, "change_transcribe_gpu_device", ["device"]),
    changeBinding: resultForm<[id: string, binding: string], BindingResponse>(invoke, "change_binding", ["id", "binding"]),
    resetBinding: resultForm<[id: string], BindingResponse>(invoke, "reset_binding", ["id"]),
    setPostProcessProvider: resultForm<[providerId: string], null>(invoke, "set_post_process_provider", ["providerId"]),
    changePostProcessBaseUrlSetting: resultForm<[providerId: string, baseUrl: string], null>(
      invoke,
      "change_post_process_base_url_setting",
      ["providerId", "baseUrl"],
    ),
    changePostProcessApiKeySetting: resultForm<[providerId: string, apiKey: string], null>(
      invoke,
      "change_post_process_api_key_setting",
      ["providerId", "apiKey"],
    ),
    changePostProcessModelSetting: resultForm<[providerId: string, model: string], null>(
      invoke,
      "change_post_process_model_setting",
      ["providerId", "model"],
    ),
    fetchPostProcessModels: resultForm<[providerId: string], string[]>(invoke, "fetch_post_process_models", ["providerId"]),
    getAvailableMicrophones: resultForm<[], AudioDevice[]>(invoke, "get_available_microphones"),
    getAvailableOutputDevices: resultForm<[], AudioDevice[]>(invoke, "get_available_output_devices"),
    playTestSound: plainForm<[soundType: string], null>(invoke, "play_test_sound", ["soundType"]),
    checkCustomSounds: plainForm<[], CustomSounds>(invoke, "check_custom_sounds"),
    // Model store.
    getAvailableModels: resultForm<[], ModelInfo[]>(invoke, "get_available_models"),
    getCurrentModel: resultForm<[], string>(invoke, "get_current_model"),
    downloadModel: resultForm<[modelId: string], null>(invoke, "download_model", ["modelId"]),
    cancelDownload: resultForm<[modelId: string], null>(invoke, "cancel_download", ["modelId"]),
    deleteModel: resultForm<[modelId: string], null>(invoke, "delete_model", ["modelId"]),
    rescanLocalModels: resultForm<[], null>(invoke, "rescan_local_models"),
    setActiveModel: resultForm<[modelId: string], null>(invoke, "set_active_model", ["modelId"]),
    // Main window: shortcuts and the keyboard hook.
    suspendAllBindings: resultForm<[], null>(invoke, "suspend_all_bindings"),
    resumeAllBindings: resultForm<[], null>(invoke, "resume_all_bindings"),
    startNodraKeysRecording: resultForm<[bindingId: string], null>(invoke, "start_nodra_keys_recording", ["bindingId"]),
    stopNodraKeysRecording: resultForm<[], null>(invoke, "stop_nodra_keys_recording"),
    changeKeyboardImplementationSetting: resultForm<[implementation: string], ImplementationChangeResult>(
      invoke,
      "change_keyboard_implementation_setting",
      ["implementation"],
    ),
    getKeyboardImplementation: plainForm<[], string>(invoke, "get_keyboard_implementation"),
    getSecureInputStatus: plainForm<[], SecureInputStatus>(invoke, "get_secure_input_status"),
    runKeyboardDiagnostic: resultForm<[durationSecs: number | null], KeyboardDiagnosticReport>(invoke, "run_keyboard_diagnostic", [
      "durationSecs",
    ]),
    // Main window: engine, audio and prompts.
    getAvailableAccelerators: plainForm<[], AvailableAccelerators>(invoke, "get_available_accelerators"),
    setModelUnloadTimeout: plainForm<[timeout: string], null>(invoke, "set_model_unload_timeout", ["timeout"]),
    getMicrophoneChannels: resultForm<[deviceName: string], number>(invoke, "get_microphone_channels", ["deviceName"]),
    isRecording: plainForm<[], boolean>(invoke, "is_recording"),
    perfSnapshot: plainForm<[], PerfSnapshot>(invoke, "perf_snapshot"),
    getWindowsMicrophonePermissionStatus: plainForm<[], WindowsMicrophonePermissionStatus>(invoke, "get_windows_microphone_permission_status"),
    openMicrophonePrivacySettings: resultForm<[], null>(invoke, "open_microphone_privacy_settings"),
    addPostProcessPrompt: resultForm<[name: string, prompt: string], LLMPromptItem>(invoke, "add_post_process_prompt", ["name", "prompt"]),
    updatePostProcessPrompt: resultForm<[id: string, name: string, prompt: string], null>(invoke, "update_post_process_prompt", [
      "id",
      "name",
      "prompt",
    ]),
    deletePostProcessPrompt: resultForm<[id: string], null>(invoke, "delete_post_process_prompt", ["id"]),
  };
}
