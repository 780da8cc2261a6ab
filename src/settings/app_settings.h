#pragma once
// AppSettings: every user setting of the application, as one plain value record, and the small
// records it holds. Member initialisers are the field defaults (what a key absent from a stored
// object decodes to); `default_settings()` (settings/defaults.h) is what a fresh installation
// starts with. The two differ only in `bindings`, `mute_while_recording` and `chinese_script`.
//
// Fields keep their declaration order: the front-end text form and the log form follow it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings/enums.h"

namespace velto::settings {

inline constexpr uint32_t kCurrentSettingsSchemaVersion = 3;
// The application's own version; what "What's New" compares against.
inline constexpr const char* kAppVersion = "0.1.6";

struct ShortcutBinding {
  std::string id;               // also its key in `bindings` and the action it triggers
  std::string name;             // display name
  std::string description;      // one-line description
  std::string default_binding;  // hotkey text such as "option+space"
  std::string current_binding;  // the combination in use
  bool operator==(const ShortcutBinding&) const = default;
};

struct WordReplacement {
  std::string from;  // matched case-insensitively, as whole words
  std::string to;
  bool operator==(const WordReplacement&) const = default;
};

struct Snippet {
  std::string trigger;    // the spoken phrase
  std::string expansion;  // what is delivered instead
  bool operator==(const Snippet&) const = default;
};

struct PostProcessProvider {
  std::string id;
  std::string label;
  std::string base_url;                        // "/chat/completions" and "/models" are appended
  bool allow_base_url_edit = false;
  std::optional<std::string> models_endpoint;  // path of the model list relative to base_url
  bool supports_structured_output = false;
  bool operator==(const PostProcessProvider&) const = default;
};

struct LLMPrompt {
  std::string id;
  std::string name;
  std::string prompt;  // "${output}" stands for the transcript
  bool operator==(const LLMPrompt&) const = default;
};

// Provider id -> API key text. A plain map, except that the log form shows only whether each key
// is set, and the stored form never carries the texts (they live in the credential store).
using SecretMap = std::map<std::string, std::string>;

// Built-in lists and maps used as field defaults (settings/defaults.h, settings/providers.h).
std::vector<PostProcessProvider> default_post_process_providers();
SecretMap default_post_process_api_keys();
std::map<std::string, std::string> default_post_process_models();
std::vector<LLMPrompt> default_post_process_prompts();
std::string default_app_language();

struct AppSettings {
  uint32_t settings_schema_version = kCurrentSettingsSchemaVersion;
  std::map<std::string, ShortcutBinding> bindings;
  ShortcutActivation shortcut_activation = ShortcutActivation::HoldOrToggle;
  uint64_t hold_threshold_ms = 300;
  bool audio_feedback = true;
  float audio_feedback_volume = 0.5f;
  SoundTheme sound_theme = SoundTheme::Marimba;
  bool start_hidden = false;
  bool autostart_enabled = false;
  bool update_checks_enabled = true;
  bool show_whats_new_on_update = true;
  std::string whats_new_last_seen_version = kAppVersion;
  std::string selected_model;
  bool onboarding_completed = false;
  bool always_on_microphone = false;
  std::optional<std::string> selected_microphone;
  std::optional<uint16_t> selected_channel;
  std::optional<std::string> clamshell_microphone;
  std::optional<std::string> selected_output_device;
  bool translate_to_english = false;
  std::string selected_language = "auto";
  OverlayPosition overlay_position = OverlayPosition::Bottom;
  double overlay_offset = 0.5;
  bool debug_mode = false;
  LogLevel log_level = LogLevel::Debug;
  std::vector<std::string> custom_words;
  std::vector<WordReplacement> word_replacements;
  std::vector<Snippet> snippets;
  ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::Min5;
  double word_correction_threshold = 0.18;
  std::size_t history_limit = 5;
  RecordingRetentionPeriod recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
  PasteMethod paste_method = PasteMethod::CtrlV;
  ClipboardHandling clipboard_handling = ClipboardHandling::DontModify;
  bool auto_submit = false;
  AutoSubmitKey auto_submit_key = AutoSubmitKey::Enter;
  bool post_process_enabled = false;
  std::string post_process_provider_id = "openai";
  std::vector<PostProcessProvider> post_process_providers = default_post_process_providers();
  SecretMap post_process_api_keys = default_post_process_api_keys();
  std::map<std::string, std::string> post_process_models = default_post_process_models();
  std::vector<LLMPrompt> post_process_prompts = default_post_process_prompts();
  std::optional<std::string> post_process_selected_prompt_id;
  bool mute_while_recording = false;
  bool append_trailing_space = false;
  std::string app_language = default_app_language();
  Theme theme = Theme::System;
  bool experimental_enabled = false;
  bool lazy_stream_close = false;
  KeyboardImplementation keyboard_implementation = KeyboardImplementation::NodraKeys;
  bool show_tray_icon = true;
  uint64_t paste_delay_ms = 20;
  uint64_t paste_delay_after_ms = 60;
  bool reliable_paste = false;
  TypingTool typing_tool = TypingTool::Auto;
  std::optional<std::string> external_script_path;
  bool filler_word_removal_enabled = true;
  std::optional<std::vector<std::string>> custom_filler_words;
  ChineseScript chinese_script = ChineseScript::AsTranscribed;
  TranscribeAcceleratorSetting transcribe_accelerator = TranscribeAcceleratorSetting::Auto;
  OrtAcceleratorSetting ort_accelerator = OrtAcceleratorSetting::Auto;
  std::optional<std::string> transcribe_gpu_device;  // a stable device selector, never an index
  uint64_t extra_recording_buffer_ms = 0;
  bool vad_enabled = true;
  VadBackend vad_backend = VadBackend::Silero;
  OverlayStyle overlay_style = OverlayStyle::Live;

  // Field-by-field equality; floats compare by value (a NaN volume makes records unequal).
  bool operator==(const AppSettings&) const = default;
};

}  // namespace velto::settings
