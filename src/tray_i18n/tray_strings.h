#pragma once
// The tray menu's texts in 26 languages and the rule that picks the texts for the application's
// language setting. Five texts exist only in English and French; an empty text means "no
// translation", and the menu then falls back to English.

#include <optional>
#include <string>

namespace velto::tray_i18n {

struct TrayStrings {
  std::string cancel_label;
  std::string check_updates_label;
  std::string copy_last_transcript_label;
  std::string model_label;
  std::string open_app_label;
  std::string past_notes_label;
  std::string paste_last_transcript_label;
  std::string quit_label;
  std::string secure_input_warning_label;
  std::string settings_label;
  std::string start_notetaker_label;
  std::string stop_notetaker_label;
  std::string unload_model_label;
  friend bool operator==(const TrayStrings&, const TrayStrings&) = default;
};

// The texts for a language tag ("de", "pt-BR", "zh_TW"; none means English): the entry of the
// whole tag (letter case ignored), else the Chinese script the tag implies, else its primary
// subtag, else English. Never fails; any thread.
TrayStrings tray_strings_for_language(const std::optional<std::string>& language);

}  // namespace velto::tray_i18n
