/*
 * Lays out a fixed frame of entries first, in a busy or an idle form, and then inserts the
 * variable parts by index near its top. Both forms begin with the version and a separator, so
 * index 2 is the first free place in either. The meetings, notes and notetaker group goes in there
 * first; the warnings follow at the same place and push the group down. The first insertion that
 * fails ends the build with its error.
 */
#include "tray/tray_menu.h"

#include "tray_i18n/tray_strings.h"

namespace velto::tray {
namespace {

using shell::MenuEntry;

// Counted in code points before the ellipsis is added, so a shortened title holds at most 41.
constexpr size_t kTitleLimit = 40;

// Texts only English and French translate fall back to English.
tray_i18n::TrayStrings texts_for(const std::string& language) {
  tray_i18n::TrayStrings t = tray_i18n::tray_strings_for_language(language);
  auto fallback = [](std::string& text, const char* english) {
    // An empty text means the language has no translation for it. Each label is checked by itself,
    // so a German menu can show 'Past Notes' beside 'Modell'.
    if (text.empty()) text = english;
  };
  fallback(t.open_app_label, "Open Velto");
  fallback(t.past_notes_label, "Past Notes");
  fallback(t.paste_last_transcript_label, "Paste Last Transcript");
  fallback(t.start_notetaker_label, "Start Notetaker");
  fallback(t.stop_notetaker_label, "Stop Notetaker");
  // The English warning comes from the string table, so its wording is not repeated here.
  if (t.secure_input_warning_label.empty())
    t.secure_input_warning_label = tray_i18n::tray_strings_for_language("en").secure_input_warning_label;
  return t;
}

}  // namespace

Result<BuiltTrayMenu> build_tray_menu(const TrayMenuState& s, bool updates_disabled) {
  const tray_i18n::TrayStrings t = texts_for(s.language);

  const MenuEntry version = MenuEntry::item("version", kVersionLabel, false);
  const MenuEntry settings_item = MenuEntry::item("settings", t.settings_label, true, "Ctrl+,");
  // The setting greys this item out, while `updates_disabled` removes it altogether further down.
  const MenuEntry check_updates = MenuEntry::item("check_updates", t.check_updates_label, s.update_checks_enabled);
  // As its paste sibling: nothing to copy before the first dictation.
  const MenuEntry copy_last =
      MenuEntry::item("copy_last_transcript", t.copy_last_transcript_label, s.last_transcript_preview.has_value());
  const MenuEntry quit = MenuEntry::item("quit", t.quit_label, true, "Ctrl+Q");

  // The variable group between the version and the fixed part.
  std::vector<MenuEntry> group;
  // The prefix and the event's id together form the item id, such as "meeting:ev1". The title is
  // shortened before the time is joined on, so a long title never cuts into the second line.
  for (const auto& m : s.meetings)
    group.push_back(MenuEntry::item("meeting:" + m.id, truncate_label(m.title, kTitleLimit) + "\n" + m.label));
  if (!s.notes.empty()) {
    std::vector<MenuEntry> notes;
    for (const auto& n : s.notes) notes.push_back(MenuEntry::item("note:" + n.id, truncate_label(n.title, kTitleLimit)));
    group.push_back(MenuEntry::submenu("past_notes", t.past_notes_label, std::move(notes)));
  }
  // Without meetings or notes this separator would directly follow the one under the version.
  if (!group.empty()) group.push_back(MenuEntry::separator());
  group.push_back(s.notetaker_recording ? MenuEntry::item("notetaker_stop", t.stop_notetaker_label)
                                        : MenuEntry::item("notetaker_start", t.start_notetaker_label));
  group.push_back(MenuEntry::item("open_velto", t.open_app_label));
  group.push_back(MenuEntry::separator());
  group.push_back(
      MenuEntry::item("paste_last_transcript", t.paste_last_transcript_label, s.last_transcript_preview.has_value()));
  if (s.last_transcript_preview) group.push_back(MenuEntry::item("last_preview", *s.last_transcript_preview, false));

  BuiltTrayMenu built;
  shell::TrayMenu& menu = built.menu;
  if (s.busy) {
    menu.entries = {version,   MenuEntry::separator(), MenuEntry::item("cancel", t.cancel_label),
                    MenuEntry::separator(), copy_last, MenuEntry::separator(),
                    settings_item,          check_updates,  MenuEntry::separator(),
                    quit};
  } else {
    // The generic label stays when the selected id is not in the list, as with a model that is not
    // downloaded.
    std::string title = t.model_label;
    for (const auto& m : s.models) {
      if (m.id == s.selected_model) {
        title = m.name;
        break;
      }
    }
    std::vector<MenuEntry> models;
    for (const auto& m : s.models) models.push_back(MenuEntry::check("model_select:" + m.id, m.name, m.id == s.selected_model));
    menu.entries = {version,
                    MenuEntry::separator(),
                    copy_last,
                    MenuEntry::separator(),
                    MenuEntry::submenu("model_submenu", title, std::move(models)),
                    MenuEntry::item("unload_model", t.unload_model_label, s.model_loaded),
                    MenuEntry::separator(),
                    settings_item,
                    check_updates,
                    MenuEntry::separator(),
                    quit};
  }
  // The item stands below index 2 in both forms, so taking it out does not shift the insertion
  // points.
  if (updates_disabled) menu.remove("check_updates");

  const size_t group_size = group.size();
  // Adding `i` keeps the group in order. A group of four takes indexes 2 to 5, and its closing
  // separator goes to 6.
  for (size_t i = 0; i < group_size; ++i)
    if (Status st = menu.insert(2 + i, std::move(group[i])); !st.ok()) return make_error(st.error());
  if (Status st = menu.insert(2 + group_size, MenuEntry::separator()); !st.ok()) return make_error(st.error());

  built.tooltip = kVersionLabel;
  size_t warning_at = 2;
  if (s.show_secure_input_warning) {
    if (Status st = menu.insert(2, MenuEntry::item("secure_input_warning", t.secure_input_warning_label)); !st.ok())
      return make_error(st.error());
    if (Status st = menu.insert(3, MenuEntry::separator()); !st.ok()) return make_error(st.error());
    // Read back from the menu, so the tooltip repeats the text the item shows.
    built.tooltip = std::string(kVersionLabel) + " \u2014 " + menu.text_of("secure_input_warning").value_or("");
    // The warning and its separator took indexes 2 and 3.
    warning_at = 4;
  }
  // A shortcut another program grabs (a window manager's menu key) is warned about the same way.
  if (!s.held_shortcuts.empty()) {
    std::string keys;
    for (const auto& k : s.held_shortcuts) keys += (keys.empty() ? "" : ", ") + k;
    // The looked-up label tells French apart, not the language code, so a regional code such as
    // "fr_CA" gets the French sentence too.
    const bool french = tray_i18n::tray_strings_for_language(s.language).open_app_label == "Ouvrir Velto";
    const std::string text = french ? "\u26a0 " + keys + " est pris par un autre programme"
                                    : "\u26a0 " + keys + " is taken by another program";
    if (Status st = menu.insert(warning_at, MenuEntry::item("held_shortcut_warning", text)); !st.ok())
      return make_error(st.error());
    if (Status st = menu.insert(warning_at + 1, MenuEntry::separator()); !st.ok()) return make_error(st.error());
    // When both warnings show, the tooltip keeps the Secure Input text.
    if (!s.show_secure_input_warning) built.tooltip = std::string(kVersionLabel) + " \u2014 " + text;
  }
  return built;
}

}  // namespace velto::tray
