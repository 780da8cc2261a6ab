/*
 * Checks the lookup from language tag to menu texts purely through its public function, so the
 * table behind it can change shape freely. The first test walks the fallback steps, the second
 * pins exact texts and deliberate gaps, and the third sweeps the language keys for missing or
 * untranslated entries. The tests share no state and can run in any order.
 */
#include "tray_i18n/tray_strings.h"

#include <gtest/gtest.h>

namespace velto::tray_i18n {
namespace {

TEST(TrayStrings, LanguageTagsFindTheirEntry) {
  struct Case {
    std::optional<std::string> tag;
    const char* quit;  // identifies the entry
  } cases[] = {
      {std::nullopt, "Quit"},  {"en_US", "Quit"},    {"fr_CA", "Quitter"}, {"de", "Beenden"},
      {"pt-BR", "Sair"},       {"zh-tw", "結束"},    {"zh_TW", "結束"},    {"ZH-TW", "結束"},
      {"zh-HK", "結束"},       {"zh-Hant", "結束"},  {"yue", "結束"},      {"zh", "退出"},
      {"zh-Hans", "退出"},     {"zh-CN", "退出"},    {"nb", "Quit"},       {"xx", "Quit"},
      {"", "Quit"},            {"sv-SE", "Avsluta"}, {"uk", "Вийти"},      {"JA", "終了"},
  };
  // "zh-HK" has no entry of its own, so it arrives at 結束 through the implied script, while "sv-SE"
  // arrives at Avsluta through its primary subtag "sv".
  for (const auto& c : cases) EXPECT_EQ(tray_strings_for_language(c.tag).quit_label, c.quit) << c.tag.value_or("(none)");
}

TEST(TrayStrings, OnlyEnglishAndFrenchHaveTheNotetakerTexts) {
  const TrayStrings en = tray_strings_for_language("en");
  // The fields are all strings filled by position, so reordering them in the struct still compiles
  // but fails this comparison.
  EXPECT_EQ(en,
            (TrayStrings{"Cancel", "Check for Updates...", "Copy Last Transcript", "Model", "Open Velto", "Past Notes",
                         "Paste Last Transcript", "Quit", "⚠ Shortcuts blocked: another program has the keyboard",
                         "Settings...", "Start Notetaker", "Stop Notetaker", "Unload Model"}));
  const TrayStrings fr = tray_strings_for_language("fr_CA");
  EXPECT_EQ(fr.open_app_label, "Ouvrir Velto");
  EXPECT_EQ(fr.past_notes_label, "Notes passées");
  EXPECT_EQ(fr.stop_notetaker_label, "Arrêter Notetaker");
  const TrayStrings de = tray_strings_for_language("de");
  EXPECT_EQ(de.unload_model_label, "Modell entladen");
  // The lookup returns untranslated texts empty; substituting English there instead of in the menu
  // would fail here.
  for (const std::string* empty : {&de.open_app_label, &de.past_notes_label, &de.paste_last_transcript_label,
                                   &de.start_notetaker_label, &de.stop_notetaker_label})
    EXPECT_EQ(*empty, "");
}

TEST(TrayStrings, EveryLanguageTranslatesTheEightCommonTexts) {
  // This list is kept by hand: a new language is covered only once its key is added.
  const char* keys[] = {"ar", "bg", "ca", "cs", "da", "de", "en", "es", "fr", "he", "hi", "id", "it",
                        "ja", "ko", "ne", "nl", "pl", "pt", "ru", "sv", "tr", "uk", "vi", "zh", "zh-TW"};
  const TrayStrings en = tray_strings_for_language("en");
  for (const char* key : keys) {
    const TrayStrings t = tray_strings_for_language(key);
    for (const std::string* text : {&t.cancel_label, &t.check_updates_label, &t.copy_last_transcript_label,
                                    &t.model_label, &t.quit_label, &t.secure_input_warning_label, &t.settings_label,
                                    &t.unload_model_label})
      EXPECT_FALSE(text->empty()) << key;
    // Each key has its own entry rather than falling back to English.
    if (std::string(key) != "en") {
      // A longer phrase is compared because a short word such as "Model" can be spelled alike in
      // another language.
      EXPECT_NE(t.check_updates_label, en.check_updates_label) << key;
    }
    EXPECT_NE(t.secure_input_warning_label.find("⚠"), std::string::npos) << key;
    // Linux has no Secure Input: the warning names the keyboard another program holds.
    EXPECT_EQ(t.secure_input_warning_label.find("Secure Input"), std::string::npos) << key;
    if (std::string(key) != "en") {
      EXPECT_NE(t.secure_input_warning_label, en.secure_input_warning_label) << key;
    }
  }
  // The match is exact: this text ends in the single character "…", the English one in three dots.
  EXPECT_EQ(tray_strings_for_language("ja").settings_label, "設定…");
  EXPECT_EQ(tray_strings_for_language("ca").secure_input_warning_label,
            "⚠ Dreceres blocades: un altre programa té el teclat");
}

}  // namespace
}  // namespace velto::tray_i18n
