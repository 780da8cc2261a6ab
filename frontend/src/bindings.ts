// Generated from the application's command list. Do not edit by hand.

export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
export type Unlisten = () => void;
export type Listen = (event: string, handler: (payload: unknown) => void) => Promise<Unlisten>;

export function createCommands(invoke: Invoke) {
  return {
    async changeShortcutActivationSetting(activation: ShortcutActivation): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_shortcut_activation_setting", { activation })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeHoldThresholdMsSetting(ms: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_hold_threshold_ms_setting", { ms })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeAudioFeedbackSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_audio_feedback_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeAudioFeedbackVolumeSetting(volume: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_audio_feedback_volume_setting", { volume })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeSoundThemeSetting(theme: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_sound_theme_setting", { theme })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeThemeSetting(theme: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_theme_setting", { theme })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeStartHiddenSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_start_hidden_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeAutostartSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_autostart_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeTranslateToEnglishSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_translate_to_english_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeSelectedLanguageSetting(language: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_selected_language_setting", { language })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeOverlayPositionSetting(position: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_overlay_position_setting", { position })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeOverlayStyleSetting(style: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_overlay_style_setting", { style })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeDebugModeSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_debug_mode_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeWordCorrectionThresholdSetting(threshold: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_word_correction_threshold_setting", { threshold })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeExtraRecordingBufferSetting(ms: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_extra_recording_buffer_setting", { ms })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changePasteDelayMsSetting(ms: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_paste_delay_ms_setting", { ms })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changePasteDelayAfterMsSetting(ms: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_paste_delay_after_ms_setting", { ms })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeReliablePasteSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_reliable_paste_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changePasteMethodSetting(method: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_paste_method_setting", { method })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getAvailableTypingTools(): Promise<string[]> {
      return (await invoke("get_available_typing_tools")) as string[];
    },
    async changeTypingToolSetting(tool: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_typing_tool_setting", { tool })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeExternalScriptPathSetting(path: string | null): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_external_script_path_setting", { path })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeClipboardHandlingSetting(handling: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_clipboard_handling_setting", { handling })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeAutoSubmitSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_auto_submit_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeAutoSubmitKeySetting(key: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_auto_submit_key_setting", { key })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeExperimentalEnabledSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_experimental_enabled_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeMuteWhileRecordingSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_mute_while_recording_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeAppendTrailingSpaceSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_append_trailing_space_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeLazyStreamCloseSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_lazy_stream_close_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeVadEnabledSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_vad_enabled_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeFillerWordRemovalEnabledSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_filler_word_removal_enabled_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeChineseScriptSetting(script: ChineseScript): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_chinese_script_setting", { script })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeAppLanguageSetting(language: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_app_language_setting", { language })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeUpdateChecksSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_update_checks_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeShowWhatsNewOnUpdateSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_show_whats_new_on_update_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeWhatsNewLastSeenVersionSetting(version: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_whats_new_last_seen_version_setting", { version })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeShowTrayIconSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_show_tray_icon_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async triggerUpdateCheck(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("trigger_update_check")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async showMainWindowCommand(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("show_main_window_command")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async cancelOperation(): Promise<null> {
      await invoke("cancel_operation");
      return null;
    },
    /**
     * The ✓ on the recording pill: stop recording and paste, same as pressing
     * the shortcut again. Does nothing when not recording, so it never starts one.
     */
    async finishRecording(): Promise<null> {
      await invoke("finish_recording");
      return null;
    },
    async isPortable(): Promise<boolean> {
      return (await invoke("is_portable")) as boolean;
    },
    async isUpdateChecksLocked(): Promise<boolean> {
      return (await invoke("is_update_checks_locked")) as boolean;
    },
    async getAppDirPath(): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("get_app_dir_path")) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getAppSettings(): Promise<Result<AppSettings, string>> {
      try {
        return { status: "ok", data: (await invoke("get_app_settings")) as AppSettings };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getDefaultSettings(): Promise<Result<AppSettings, string>> {
      try {
        return { status: "ok", data: (await invoke("get_default_settings")) as AppSettings };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getLogDirPath(): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("get_log_dir_path")) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async setLogLevel(level: LogLevel): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("set_log_level", { level })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async openRecordingsFolder(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("open_recordings_folder")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async openLogDir(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("open_log_dir")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async openAppDataDir(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("open_app_data_dir")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Check if Apple Intelligence is available on this device.
     * Called by the frontend when the user selects Apple Intelligence provider.
     */
    async checkAppleIntelligenceAvailable(): Promise<boolean> {
      return (await invoke("check_apple_intelligence_available")) as boolean;
    },
    /**
     * Initialize the keyboard and text input simulator.
     * Fails while the system refuses simulated input (on macOS: no accessibility permission).
     */
    async initializeInputSimulator(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("initialize_input_simulator")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Initialize keyboard shortcuts.
     * On macOS, this should be called after accessibility permissions are granted.
     * This is idempotent - calling it multiple times is safe.
     */
    async initializeShortcuts(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("initialize_shortcuts")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getHistoryEntries(cursor: number | null, limit: number | null): Promise<Result<PaginatedHistory, string>> {
      try {
        return { status: "ok", data: (await invoke("get_history_entries", { cursor, limit })) as PaginatedHistory };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Numbers for the Home page: words dictated (all time), average words per
     * minute, the current day streak and today's dictations.
     */
    async getDictationStats(): Promise<Result<DictationStats, string>> {
      try {
        return { status: "ok", data: (await invoke("get_dictation_stats")) as DictationStats };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async toggleHistoryEntrySaved(id: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("toggle_history_entry_saved", { id })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getAudioFilePath(fileName: string): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("get_audio_file_path", { fileName })) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async deleteHistoryEntry(id: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("delete_history_entry", { id })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async retryHistoryEntryTranscription(id: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("retry_history_entry_transcription", { id })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async updateHistoryLimit(limit: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("update_history_limit", { limit })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async updateRecordingRetentionPeriod(period: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("update_recording_retention_period", { period })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Checks if the Mac is a laptop by detecting battery presence
     *
     * This uses pmset to check for battery information.
     * Returns true if a battery is detected (laptop), false otherwise (desktop)
     */
    async isLaptop(): Promise<Result<boolean, string>> {
      try {
        return { status: "ok", data: (await invoke("is_laptop")) as boolean };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
  };
}

export function createEvents(listen: Listen) {
  return {
    historyUpdatePayload: {
      name: "history-update-payload" as const,
      listen: (handler: (payload: HistoryUpdatePayload) => void): Promise<Unlisten> =>
        listen("history-update-payload", (payload) => handler(payload as HistoryUpdatePayload)),
    },
    streamPhaseEvent: {
      name: "stream-phase-event" as const,
      listen: (handler: (payload: StreamPhaseEvent) => void): Promise<Unlisten> =>
        listen("stream-phase-event", (payload) => handler(payload as StreamPhaseEvent)),
    },
    streamTextEvent: {
      name: "stream-text-event" as const,
      listen: (handler: (payload: StreamTextEvent) => void): Promise<Unlisten> =>
        listen("stream-text-event", (payload) => handler(payload as StreamTextEvent)),
    },
  };
}

/**
 * How the transcribe shortcut's key events drive a recording.
 */
export type ShortcutActivation =
  | "toggle"
  | "push_to_talk"
  | "hold_or_toggle";

/**
 * Script applied to Mandarin and Cantonese output. Other languages are never
 * converted.
 */
export type ChineseScript =
  | "as_transcribed"
  | "simplified"
  | "traditional";

export type ShortcutBinding = {
  id: string;
  name: string;
  description: string;
  default_binding: string;
  current_binding: string;
};

export type SoundTheme =
  | "marimba"
  | "pop"
  | "soft"
  | "custom";

export type OverlayPosition =
  | "top"
  | "bottom"
  | "left"
  | "right";

export type LogLevel =
  | "trace"
  | "debug"
  | "info"
  | "warn"
  | "error";

/**
 * Personal dictionary rule (Velto): when a transcript contains `from`
 * (case-insensitive, whole words), write `to` instead. See `velto_text`.
 */
export type WordReplacement = {
  from: string;
  to: string;
};

/**
 * Spoken snippet (Velto): saying `trigger` pastes `expansion` instead, either
 * as the whole dictation or inside a longer one. See `velto_text`.
 */
export type Snippet = {
  trigger: string;
  expansion: string;
};

export type ModelUnloadTimeout =
  | "never"
  | "immediately"
  | "min2"
  | "min5"
  | "min10"
  | "min15"
  | "hour1"
  | "sec15";

export type RecordingRetentionPeriod =
  | "never"
  | "preserve_limit"
  | "days3"
  | "weeks2"
  | "months3";

export type PasteMethod =
  | "ctrl_v"
  | "direct"
  | "none"
  | "shift_insert"
  | "ctrl_shift_v"
  | "external_script";

export type ClipboardHandling =
  | "dont_modify"
  | "copy_to_clipboard";

export type AutoSubmitKey =
  | "enter"
  | "ctrl_enter"
  | "cmd_enter";

export type PostProcessProvider = {
  id: string;
  label: string;
  base_url: string;
  allow_base_url_edit?: boolean;
  models_endpoint?: string | null;
  supports_structured_output?: boolean;
};

export type SecretMap = { [key in string]: string };

export type LLMPrompt = {
  id: string;
  name: string;
  prompt: string;
};

/**
 * UI appearance mode. `System` follows the OS `prefers-color-scheme`; `Light`
 * and `Dark` force one of the two palettes Nodra already ships.
 */
export type Theme =
  | "system"
  | "light"
  | "dark";

export type KeyboardImplementation =
  | "shell"
  | "nodra_keys";

export type TypingTool =
  | "auto"
  | "wtype"
  | "kwtype"
  | "dotool"
  | "ydotool"
  | "xdotool";

export type TranscribeAcceleratorSetting =
  | "auto"
  | "cpu"
  | "gpu";

export type OrtAcceleratorSetting =
  | "auto"
  | "cpu"
  | "cuda"
  | "directml"
  | "rocm";

export type VadBackend =
  | "silero"
  | "earshot";

/**
 * Which recording overlay to display. `Minimal` and `Live` share one base
 * (the pill); `Live` grows into the panel that shows live transcription text.
 * `None` hides the overlay entirely. Decoupled from whether the model runs in
 * streaming mode (that is driven purely by model capability).
 */
export type OverlayStyle =
  | "none"
  | "minimal"
  | "live";

/**
 * Every field falls back to its value in the default settings record when a stored
 * settings object lacks it (fields added in later versions included), so a partial
 * store never fails the whole load; a field's own default takes precedence.
 */
export type AppSettings = {
  /**
   * Internal settings schema marker for one-time migrations. Fresh installs
   * start at the current version; existing stores missing this key are
   * treated as version 0 and migrated forward.
   */
  settings_schema_version?: number;
  /**
   * Defaults to empty on partial stores; the load path merges in the
   * default bindings for any missing keys before the settings are used.
   */
  bindings?: { [key in string]: ShortcutBinding };
  /**
   * Replaces the pre-0.10 `push_to_talk` bool; stores missing this key are
   * migrated from it in `apply_settings_migrations`.
   */
  shortcut_activation?: ShortcutActivation;
  /**
   * Hold-or-toggle only: a press held at least this long is push-to-talk,
   * anything shorter is a tap that locks recording on.
   */
  hold_threshold_ms?: number;
  audio_feedback?: boolean;
  audio_feedback_volume?: number;
  sound_theme?: SoundTheme;
  start_hidden?: boolean;
  autostart_enabled?: boolean;
  update_checks_enabled?: boolean;
  show_whats_new_on_update?: boolean;
  /**
   * The app version whose What's New the user has already seen. Fresh installs
   * default to the current version (nothing is "new" to them). Existing users
   * upgrading from before this key existed are blanked by the migration so they
   * see the current release's notes — see `apply_settings_migrations`.
   */
  whats_new_last_seen_version?: string;
  selected_model?: string;
  onboarding_completed?: boolean;
  always_on_microphone?: boolean;
  selected_microphone?: string | null;
  /**
   * Which input channel to use on the selected microphone device.
   * None means "average all channels" (original behavior).
   */
  selected_channel?: number | null;
  clamshell_microphone?: string | null;
  selected_output_device?: string | null;
  translate_to_english?: boolean;
  selected_language?: string;
  overlay_position?: OverlayPosition;
  /**
   * Where along `overlay_position`'s edge the pill sits: 0 = left/top end,
   * 1 = right/bottom end. Set by dragging the pill.
   */
  overlay_offset?: number;
  debug_mode?: boolean;
  log_level?: LogLevel;
  custom_words?: string[];
  word_replacements?: WordReplacement[];
  snippets?: Snippet[];
  model_unload_timeout?: ModelUnloadTimeout;
  word_correction_threshold?: number;
  history_limit?: number;
  recording_retention_period?: RecordingRetentionPeriod;
  paste_method?: PasteMethod;
  clipboard_handling?: ClipboardHandling;
  auto_submit?: boolean;
  auto_submit_key?: AutoSubmitKey;
  post_process_enabled?: boolean;
  post_process_provider_id?: string;
  post_process_providers?: PostProcessProvider[];
  post_process_api_keys?: SecretMap;
  post_process_models?: { [key in string]: string };
  post_process_prompts?: LLMPrompt[];
  post_process_selected_prompt_id?: string | null;
  mute_while_recording?: boolean;
  append_trailing_space?: boolean;
  app_language?: string;
  theme?: Theme;
  experimental_enabled?: boolean;
  lazy_stream_close?: boolean;
  keyboard_implementation?: KeyboardImplementation;
  show_tray_icon?: boolean;
  paste_delay_ms?: number;
  paste_delay_after_ms?: number;
  /**
   * Debug-gated ("beta") receipt-sequenced paste: restore the clipboard only
   * after the target app actually reads the transcript, instead of after a
   * fixed delay. See `paste_tx`. macOS and Windows only.
   */
  reliable_paste?: boolean;
  typing_tool?: TypingTool;
  external_script_path?: string | null;
  filler_word_removal_enabled?: boolean;
  custom_filler_words?: string[] | null;
  /**
   * Fresh installs default from the OS locale; existing stores are migrated
   * in `apply_settings_migrations`.
   */
  chinese_script?: ChineseScript;
  transcribe_accelerator?: TranscribeAcceleratorSetting;
  ort_accelerator?: OrtAcceleratorSetting;
  /**
   * Stable sonvex device selector. This is derived from the backend's
   * `device_id` when available (or its name for backends such as Metal),
   * never from the process-local device registry index.
   */
  transcribe_gpu_device?: string | null;
  extra_recording_buffer_ms?: number;
  vad_enabled?: boolean;
  /**
   * Experimental detector implementation. Silero remains the stable default.
   */
  vad_backend?: VadBackend;
  /**
   * Which recording overlay to show: None / Minimal / Live. Streaming mode is
   * not gated on this — that follows model capability. Migrated from the old
   * `overlay_position` (position `none` → style `None`).
   */
  overlay_style?: OverlayStyle;
};

export type HistoryEntry = {
  id: number;
  file_name: string;
  timestamp: number;
  saved: boolean;
  title: string;
  transcription_text: string;
  post_processed_text: string | null;
  post_process_prompt: string | null;
  post_process_requested: boolean;
};

export type PaginatedHistory = {
  entries: HistoryEntry[];
  has_more: boolean;
};

export type DictationStats = {
  /**
   * Words dictated, all time.
   */
  total_words: number;
  /**
   * Average speaking pace over every timed dictation, or None before
   * there is at least a second of timed audio.
   */
  words_per_minute: number | null;
  /**
   * Consecutive days with at least one dictation, ending today or
   * yesterday.
   */
  day_streak: number;
  /**
   * Today's dictations still in history, newest first.
   */
  today: HistoryEntry[];
  /**
   * The signed-in user's first name, when the OS offers it cheaply.
   */
  first_name: string | null;
};

export type HistoryUpdatePayload =
  | { action: "added"; entry: HistoryEntry; }
  | { action: "updated"; entry: HistoryEntry; }
  | { action: "deleted"; id: number; }
  | { action: "toggled"; id: number; };

/**
 * Phase of the streaming overlay card, emitted to drive its UI state.
 */
export type StreamPhase =
  | "listening"
  | "working";

/**
 * Semantic kind of "working" phase, used to localize the spinner label.
 */
export type StreamWorkKind =
  | "transcribing"
  | "polishing";

/**
 * Emitted to switch the streaming overlay to a working spinner.
 */
export type StreamPhaseEvent = {
  phase: StreamPhase;
  /**
   * Present only when `phase` is `Working`.
   */
  kind?: StreamWorkKind | null;
};

/**
 * Live transcription snapshot emitted to the overlay during a streaming run.
 * `committed` is the append-only, flicker-free prefix; `tentative` is the
 * volatile suffix the model may still rewrite.
 */
export type StreamTextEvent = {
  committed: string;
  tentative: string;
};

