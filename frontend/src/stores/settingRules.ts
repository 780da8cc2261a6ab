// Which command changes which settings field, and how a failed change is undone. Kept apart from
// the store so the rules can be checked as tables.
import type { AppSettings } from "@bindings";
import { commands } from "../lib/commands";
import type { Result } from "../lib/pendingCommands";

export type SettingKey = keyof AppSettings;
export type SettingsCopy = Partial<AppSettings>;

type Call = (value: never) => Promise<Result<unknown, string>>;

export interface SettingRule {
  command: string; // the command's name, as the back end knows it
  argument: string; // the one argument key
  call: Call;
  // An error result counts as a failure of the change (the control snaps back).
  strict?: boolean;
  // The error text is also shown to the user.
  toast?: boolean;
}

const deviceName = (value: string | null | undefined) => (value == null || value === "Default" ? "default" : value);

function rule(command: string, argument: string, call: Call, extra: Partial<SettingRule> = {}): SettingRule {
  return { command, argument, call, ...extra };
}

export const SETTING_RULES: Partial<Record<SettingKey, SettingRule>> = {
  always_on_microphone: rule("update_microphone_mode", "alwaysOn", (v: boolean) => commands.updateMicrophoneMode(v)),
  audio_feedback: rule("change_audio_feedback_setting", "enabled", (v: boolean) => commands.changeAudioFeedbackSetting(v)),
  audio_feedback_volume: rule("change_audio_feedback_volume_setting", "volume", (v: number) =>
    commands.changeAudioFeedbackVolumeSetting(v),
  ),
  sound_theme: rule("change_sound_theme_setting", "theme", (v: string) => commands.changeSoundThemeSetting(v)),
  start_hidden: rule("change_start_hidden_setting", "enabled", (v: boolean) => commands.changeStartHiddenSetting(v)),
  autostart_enabled: rule("change_autostart_setting", "enabled", (v: boolean) => commands.changeAutostartSetting(v)),
  update_checks_enabled: rule("change_update_checks_setting", "enabled", (v: boolean) => commands.changeUpdateChecksSetting(v)),
  show_whats_new_on_update: rule("change_show_whats_new_on_update_setting", "enabled", (v: boolean) =>
    commands.changeShowWhatsNewOnUpdateSetting(v),
  ),
  whats_new_last_seen_version: rule("change_whats_new_last_seen_version_setting", "version", (v: string) =>
    commands.changeWhatsNewLastSeenVersionSetting(v),
  ),
  shortcut_activation: rule("change_shortcut_activation_setting", "activation", (v: AppSettings["shortcut_activation"]) =>
    commands.changeShortcutActivationSetting(v as Parameters<typeof commands.changeShortcutActivationSetting>[0]),
  ),
  hold_threshold_ms: rule("change_hold_threshold_ms_setting", "ms", (v: number) => commands.changeHoldThresholdMsSetting(v)),
  selected_microphone: rule("set_selected_microphone", "deviceName", (v: string | null) =>
    commands.setSelectedMicrophone(deviceName(v)),
  ),
  selected_channel: rule("set_selected_channel", "channel", (v: number | null | undefined) => commands.setSelectedChannel(v ?? null), {
    strict: true,
  }),
  clamshell_microphone: rule("set_clamshell_microphone", "deviceName", (v: string) =>
    commands.setClamshellMicrophone(v === "Default" ? "default" : v),
  ),
  selected_output_device: rule("set_selected_output_device", "deviceName", (v: string | null) =>
    commands.setSelectedOutputDevice(deviceName(v)),
  ),
  recording_retention_period: rule("update_recording_retention_period", "period", (v: string) =>
    commands.updateRecordingRetentionPeriod(v),
  ),
  translate_to_english: rule("change_translate_to_english_setting", "enabled", (v: boolean) =>
    commands.changeTranslateToEnglishSetting(v),
  ),
  selected_language: rule("change_selected_language_setting", "language", (v: string) => commands.changeSelectedLanguageSetting(v)),
  overlay_position: rule("change_overlay_position_setting", "position", (v: string) => commands.changeOverlayPositionSetting(v)),
  debug_mode: rule("change_debug_mode_setting", "enabled", (v: boolean) => commands.changeDebugModeSetting(v)),
  custom_words: rule("update_custom_words", "words", (v: string[]) => commands.updateCustomWords(v)),
  word_replacements: rule("update_word_replacements", "replacements", (v: Array<{ from: string; to: string }>) =>
    commands.updateWordReplacements(v),
  ),
  snippets: rule("update_snippets", "snippets", (v: Array<{ trigger: string; expansion: string }>) => commands.updateSnippets(v)),
  word_correction_threshold: rule("change_word_correction_threshold_setting", "threshold", (v: number) =>
    commands.changeWordCorrectionThresholdSetting(v),
  ),
  paste_delay_ms: rule("change_paste_delay_ms_setting", "ms", (v: number) => commands.changePasteDelayMsSetting(v)),
  paste_delay_after_ms: rule("change_paste_delay_after_ms_setting", "ms", (v: number) => commands.changePasteDelayAfterMsSetting(v)),
  reliable_paste: rule("change_reliable_paste_setting", "enabled", (v: boolean) => commands.changeReliablePasteSetting(v)),
  paste_method: rule("change_paste_method_setting", "method", (v: string) => commands.changePasteMethodSetting(v)),
  typing_tool: rule("change_typing_tool_setting", "tool", (v: string) => commands.changeTypingToolSetting(v)),
  external_script_path: rule("change_external_script_path_setting", "path", (v: string | null) =>
    commands.changeExternalScriptPathSetting(v),
  ),
  clipboard_handling: rule("change_clipboard_handling_setting", "handling", (v: string) => commands.changeClipboardHandlingSetting(v)),
  auto_submit: rule("change_auto_submit_setting", "enabled", (v: boolean) => commands.changeAutoSubmitSetting(v)),
  auto_submit_key: rule("change_auto_submit_key_setting", "key", (v: string) => commands.changeAutoSubmitKeySetting(v)),
  history_limit: rule("update_history_limit", "limit", (v: number) => commands.updateHistoryLimit(v)),
  post_process_enabled: rule("change_post_process_enabled_setting", "enabled", (v: boolean) =>
    commands.changePostProcessEnabledSetting(v),
  ),
  post_process_selected_prompt_id: rule("set_post_process_selected_prompt", "id", (v: string) =>
    commands.setPostProcessSelectedPrompt(v),
  ),
  mute_while_recording: rule("change_mute_while_recording_setting", "enabled", (v: boolean) =>
    commands.changeMuteWhileRecordingSetting(v),
  ),
  append_trailing_space: rule("change_append_trailing_space_setting", "enabled", (v: boolean) =>
    commands.changeAppendTrailingSpaceSetting(v),
  ),
  log_level: rule("set_log_level", "level", (v: AppSettings["log_level"]) =>
    commands.setLogLevel(v as Parameters<typeof commands.setLogLevel>[0]),
  ),
  app_language: rule("change_app_language_setting", "language", (v: string) => commands.changeAppLanguageSetting(v)),
  theme: rule("change_theme_setting", "theme", (v: string) => commands.changeThemeSetting(v)),
  experimental_enabled: rule("change_experimental_enabled_setting", "enabled", (v: boolean) =>
    commands.changeExperimentalEnabledSetting(v),
  ),
  lazy_stream_close: rule("change_lazy_stream_close_setting", "enabled", (v: boolean) => commands.changeLazyStreamCloseSetting(v)),
  overlay_style: rule("change_overlay_style_setting", "style", (v: string) => commands.changeOverlayStyleSetting(v)),
  vad_enabled: rule("change_vad_enabled_setting", "enabled", (v: boolean) => commands.changeVadEnabledSetting(v)),
  vad_backend: rule("change_vad_backend_setting", "backend", (v: AppSettings["vad_backend"]) =>
    commands.changeVadBackendSetting(v as Parameters<typeof commands.changeVadBackendSetting>[0]), {
    strict: true,
    toast: true,
  }),
  filler_word_removal_enabled: rule("change_filler_word_removal_enabled_setting", "enabled", (v: boolean) =>
    commands.changeFillerWordRemovalEnabledSetting(v),
  ),
  chinese_script: rule("change_chinese_script_setting", "script", (v: AppSettings["chinese_script"]) =>
    commands.changeChineseScriptSetting(v as Parameters<typeof commands.changeChineseScriptSetting>[0]),
  ),
  show_tray_icon: rule("change_show_tray_icon_setting", "enabled", (v: boolean) => commands.changeShowTrayIconSetting(v)),
  transcribe_accelerator: rule("change_transcribe_accelerator_setting", "accelerator", (v: AppSettings["transcribe_accelerator"]) =>
    commands.changeTranscribeAcceleratorSetting(v as Parameters<typeof commands.changeTranscribeAcceleratorSetting>[0]),
  ),
  ort_accelerator: rule("change_ort_accelerator_setting", "accelerator", (v: AppSettings["ort_accelerator"]) =>
    commands.changeOrtAcceleratorSetting(v as Parameters<typeof commands.changeOrtAcceleratorSetting>[0]),
  ),
  transcribe_gpu_device: rule("change_transcribe_gpu_device", "device", (v: string | null) => commands.changeTranscribeGpuDevice(v)),
  extra_recording_buffer_ms: rule("change_extra_recording_buffer_setting", "ms", (v: number) =>
    commands.changeExtraRecordingBufferSetting(v),
  ),
};

// Fields changed by other means than a setting command: no handler, and nothing to report.
export const SETTINGS_WITHOUT_COMMAND: readonly string[] = ["bindings", "selected_model"];

// The copy after a failed change of `key`: only that key goes back to its old value, and only
// while it still shows the value that failed (a newer change or a reload of the key wins).
// Fields changed meanwhile keep their new values.
export function rollBackFailedKey(
  current: SettingsCopy | null,
  key: SettingKey,
  failedValue: unknown,
  oldValue: unknown,
): SettingsCopy | null {
  if (!current || !Object.is(current[key], failedValue)) return current;
  return { ...current, [key]: oldValue };
}

// A settings answer as the store keeps it: four fields get their defaults when absent.
export function withDeviceDefaults(settings: AppSettings): AppSettings {
  const s = settings as SettingsCopy;
  return {
    ...settings,
    always_on_microphone: s.always_on_microphone ?? false,
    selected_microphone: s.selected_microphone ?? "Default",
    clamshell_microphone: s.clamshell_microphone ?? "Default",
    selected_output_device: s.selected_output_device ?? "Default",
  } as AppSettings;
}
