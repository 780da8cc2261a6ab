/*
 * Checks build_tray_menu from hand-made states, with no tray, panel or settings involved. Whole
 * layouts are compared as outline text, while the warning tests look at single positions, because
 * a warning's place relative to the version and the notetaker item is what matters there. The
 * cases start from one idle English state and change just the fields they are about.
 */
#include "tray/tray_menu.h"

#include <gtest/gtest.h>

namespace velto::tray {
namespace {

// Leaves the other fields at their defaults: nothing recorded, no meetings, notes or models, and
// update checks enabled.
TrayMenuState idle_state() {
  TrayMenuState s;
  s.language = "en";
  return s;
}

TEST(TrayMenu, Layouts) {
  struct Case {
    // Printed with a failed expectation to tell which row it came from.
    const char* name;
    TrayMenuState state;
    bool updates_disabled;
    // The whole menu as text, one entry after another, with "---" for a separator and submenu
    // entries indented by two spaces. A new, moved or renamed item therefore changes the expected
    // text of the rows that show it.
    const char* outline;
  };
  TrayMenuState busy = idle_state();
  busy.busy = true;
  // The busy form has no model submenu, so this model must not turn up in the expected outline.
  busy.models = {{"p", "Parakeet"}};
  TrayMenuState full = idle_state();
  full.meetings = {{"ev1", "Weekly sync", "Today  3:00 PM - 3:30 PM"}};
  full.notes = {{"n1", "Kick-off"}, {"n2", "Retro"}};
  full.notetaker_recording = true;
  full.last_transcript_preview = "the cat sat";
  full.models = {{"m1", "Moonshine"}, {"m2", "Parakeet"}};
  full.selected_model = "m2";
  full.model_loaded = true;
  // This row also passes `updates_disabled`, and the expected outline has no update item at all
  // rather than a disabled one.
  full.update_checks_enabled = false;
  TrayMenuState not_downloaded = idle_state();
  not_downloaded.models = {{"m1", "Moonshine"}};
  // Matches no listed model, so the submenu keeps the title 'Model' and its one entry stays
  // unchecked.
  not_downloaded.selected_model = "gone";
  TrayMenuState german = idle_state();
  german.language = "de";
  // A note brings in the 'Past Notes' submenu, whose label falls back to English among the German
  // ones.
  german.notes = {{"n1", "Kick-off"}};
  const Case cases[] = {
      {"idle", idle_state(), false,
       "version 'Velto v0.1.6' disabled\n---\nnotetaker_start 'Start Notetaker'\nopen_velto 'Open Velto'\n---\n"
       "paste_last_transcript 'Paste Last Transcript' disabled\n---\ncopy_last_transcript 'Copy Last Transcript' "
       "disabled\n---\n"
       "model_submenu 'Model'\nunload_model 'Unload Model' disabled\n---\nsettings 'Settings...' [Ctrl+,]\n"
       "check_updates 'Check for Updates...'\n---\nquit 'Quit' [Ctrl+Q]\n"},
      {"busy", busy, false,
       "version 'Velto v0.1.6' disabled\n---\nnotetaker_start 'Start Notetaker'\nopen_velto 'Open Velto'\n---\n"
       "paste_last_transcript 'Paste Last Transcript' disabled\n---\ncancel 'Cancel'\n---\n"
       "copy_last_transcript 'Copy Last Transcript' disabled\n---\nsettings 'Settings...' [Ctrl+,]\n"
       "check_updates 'Check for Updates...'\n---\nquit 'Quit' [Ctrl+Q]\n"},
      {"full", full, true,
       "version 'Velto v0.1.6' disabled\n---\nmeeting:ev1 'Weekly sync\nToday  3:00 PM - 3:30 PM'\n"
       "past_notes 'Past Notes'\n  note:n1 'Kick-off'\n  note:n2 'Retro'\n---\nnotetaker_stop 'Stop Notetaker'\n"
       "open_velto 'Open Velto'\n---\npaste_last_transcript 'Paste Last Transcript'\n"
       "last_preview 'the cat sat' disabled\n---\ncopy_last_transcript 'Copy Last Transcript'\n---\n"
       "model_submenu 'Parakeet'\n  model_select:m1 'Moonshine' unchecked\n  model_select:m2 'Parakeet' checked\n"
       "unload_model 'Unload Model'\n---\nsettings 'Settings...' [Ctrl+,]\n---\nquit 'Quit' [Ctrl+Q]\n"},
      {"selected model not downloaded", not_downloaded, false,
       "version 'Velto v0.1.6' disabled\n---\nnotetaker_start 'Start Notetaker'\nopen_velto 'Open Velto'\n---\n"
       "paste_last_transcript 'Paste Last Transcript' disabled\n---\ncopy_last_transcript 'Copy Last Transcript' "
       "disabled\n---\n"
       "model_submenu 'Model'\n  model_select:m1 'Moonshine' unchecked\nunload_model 'Unload Model' disabled\n---\n"
       "settings 'Settings...' [Ctrl+,]\ncheck_updates 'Check for Updates...'\n---\nquit 'Quit' [Ctrl+Q]\n"},
      {"german", german, false,
       "version 'Velto v0.1.6' disabled\n---\npast_notes 'Past Notes'\n  note:n1 'Kick-off'\n---\n"
       "notetaker_start 'Start Notetaker'\nopen_velto 'Open Velto'\n---\n"
       "paste_last_transcript 'Paste Last Transcript' disabled\n---\n"
       "copy_last_transcript 'Letzte Transkription kopieren' disabled\n---\nmodel_submenu 'Modell'\n"
       "unload_model 'Modell entladen' disabled\n---\nsettings 'Einstellungen...' [Ctrl+,]\n"
       "check_updates 'Nach Updates suchen...'\n---\nquit 'Beenden' [Ctrl+Q]\n"},
  };
  for (const auto& c : cases) {
    auto built = build_tray_menu(c.state, c.updates_disabled);
    // Stops the test on an error, since the next lines read the value.
    ASSERT_TRUE(built.ok()) << c.name;
    EXPECT_EQ(built.value().menu.outline(), c.outline) << c.name;
    // None of the rows sets a warning, so the tooltip is the bare version.
    EXPECT_EQ(built.value().tooltip, "Velto v0.1.6") << c.name;
  }
}

TEST(TrayMenu, SecureInputWarningComesThirdAndJoinsTheTooltip) {
  // The busy and idle forms differ below the variable group, so the same five leading entries are
  // expected from both.
  for (bool busy : {false, true}) {
    TrayMenuState s = idle_state();
    s.show_secure_input_warning = true;
    s.busy = busy;
    auto built = build_tray_menu(s, false);
    ASSERT_TRUE(built.ok());
    const auto& e = built.value().menu.entries;
    // The checks below index up to entry 4.
    ASSERT_GE(e.size(), 5u);
    EXPECT_EQ(e[0].id, "version");
    EXPECT_EQ(e[1].kind, shell::MenuEntry::Kind::Separator);
    EXPECT_EQ(e[2].id, "secure_input_warning");
    // Unlike the version line, the warning is an enabled item.
    EXPECT_TRUE(e[2].enabled);
    EXPECT_EQ(e[3].kind, shell::MenuEntry::Kind::Separator);
    EXPECT_EQ(e[4].id, "notetaker_start");
    EXPECT_EQ(built.value().tooltip, "Velto v0.1.6 \u2014 \u26a0 Shortcuts blocked: another program has the keyboard");
  }
  // The warning has its own Japanese text, so the English fallback must not replace it; the
  // version and the dash before it stay the same.
  TrayMenuState ja = idle_state();
  ja.language = "ja";
  ja.show_secure_input_warning = true;
  EXPECT_EQ(build_tray_menu(ja, false).value().tooltip,
            "Velto v0.1.6 \u2014 \u26a0 ショートカットがブロック中：別のプログラムがキーボードを占有しています");
}

// A shortcut another program grabs is warned about where the Secure Input warning goes, after
// it when both show, in English or French.
TEST(TrayMenu, AHeldShortcutIsWarnedAboutLikeSecureInput) {
  struct Case {
    bool secure_input;
    std::string language;
    // Index of the held-shortcut warning: 2 when it stands alone, 4 when the Secure Input warning
    // and its separator come first.
    size_t at;
    // The two differ beyond the version prefix in the last row, where the menu shows the
    // shortcut's warning but the tooltip keeps the Secure Input one.
    std::string text, tooltip;
  } cases[] = {
      {false, "en", 2, "\u26a0 Alt+Space is taken by another program",
       "Velto v0.1.6 \u2014 \u26a0 Alt+Space is taken by another program"},
      {false, "fr_CA", 2, "\u26a0 Alt+Space est pris par un autre programme",
       "Velto v0.1.6 \u2014 \u26a0 Alt+Space est pris par un autre programme"},
      {true, "en", 4, "\u26a0 Alt+Space is taken by another program",
       "Velto v0.1.6 \u2014 \u26a0 Shortcuts blocked: another program has the keyboard"},
  };
  for (const auto& c : cases) {
    // Names the row in the output of a failed check, as the expectations themselves carry no
    // message.
    SCOPED_TRACE(c.language + (c.secure_input ? " with Secure Input" : ""));
    TrayMenuState s = idle_state();
    s.language = c.language;
    s.show_secure_input_warning = c.secure_input;
    s.held_shortcuts = {"Alt+Space"};
    auto built = build_tray_menu(s, false);
    ASSERT_TRUE(built.ok());
    const auto& e = built.value().menu.entries;
    // Strictly greater, because entry `at + 2` is read below.
    ASSERT_GT(e.size(), c.at + 2);
    EXPECT_EQ(e[c.at].id, "held_shortcut_warning");
    EXPECT_EQ(e[c.at].text, c.text);
    EXPECT_EQ(e[c.at + 1].kind, shell::MenuEntry::Kind::Separator);
    // With no meetings or notes the group begins with the notetaker item, so this shows that the
    // warning stands above the group with one separator between them.
    EXPECT_EQ(e[c.at + 2].id, "notetaker_start");
    EXPECT_EQ(built.value().tooltip, c.tooltip);
  }
}

TEST(TrayMenu, LongTitlesAreShortened) {
  TrayMenuState s = idle_state();
  // Five characters over the limit of 40.
  const std::string title(45, 'M');
  s.meetings = {{"e", title, "Tomorrow  9:00 AM - 9:30 AM"}};
  // Leading and trailing spaces go, and the runs with a line break or a tab become one space each.
  // The 18 characters left are under the limit, so no ellipsis follows.
  s.notes = {{"n", "  A   note\n with\tspaces  "}};
  auto built = build_tray_menu(s, false);
  ASSERT_TRUE(built.ok());
  // The ellipsis ends the title's line, and the time on the second line stays whole.
  EXPECT_EQ(built.value().menu.text_of("meeting:e"), std::string(40, 'M') + "…\nTomorrow  9:00 AM - 9:30 AM");
  EXPECT_EQ(built.value().menu.text_of("note:n"), "A note with spaces");
}

}  // namespace
}  // namespace velto::tray
