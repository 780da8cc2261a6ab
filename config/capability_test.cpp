/*
 * Runs the built-in capability through its command, event, file and link checks, and the glob
 * matcher on its own. Each capability test builds its own instance with application(), and all but
 * the one for foreign pages walk a table whose failures name the input. The rows mirror the grants
 * and scopes set in application(), so a change there can need matching rows here. Only the
 * file-scope test creates anything on disk, because links must exist to be followed.
 */
#include "config/capability.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace velto::config {
namespace {

namespace fs = std::filesystem;

// Covers both branches of check. A "plugin:" key is looked up in the grant table and then needs
// the window's label, so "main" is refused "plugin:os|locale", which has no entry. Any other key
// goes to the window's own list; the one for "main" is std::nullopt, so its application commands
// pass without their names being compared. "some_other_window" fails on both branches: no grant
// holds its label and it has no command list.
TEST(Capability, PluginAndApplicationCommandsPerWindow) {
  const Capability c = Capability::application();
  struct Case {
    const char* label;
    const char* key;
    bool allowed;
  } cases[] = {
      {"main", "plugin:autostart|enable", true},
      {"notetaker_widget", "plugin:autostart|enable", false},
      {"recording_overlay", "plugin:autostart|is_enabled", false},
      // Updates, links, the process, files and stores are the main window's alone.
      {"main", "plugin:updater|check", true},
      {"main", "plugin:updater|download_and_install", true},
      {"recording_overlay", "plugin:updater|check", false},
      {"dictation_card", "plugin:updater|install", false},
      {"notetaker_panel", "plugin:updater|download_and_install", false},
      {"main", "plugin:opener|open_url", true},
      {"notetaker_popup", "plugin:opener|open_url", false},
      {"main", "plugin:process|restart", true},
      {"notetaker_widget", "plugin:process|exit", false},
      {"main", "plugin:fs|read_file", true},
      {"notetaker_popup", "plugin:fs|read_file", false},
      {"dictation_card", "plugin:fs|read_text_file", false},
      {"notetaker_panel", "plugin:dialog|open", false},
      {"recording_overlay", "plugin:app|version", false},
      {"main", "plugin:window|set_size", false},
      {"main", "plugin:window|hide", false},
      {"notetaker_panel", "plugin:window|hide", false},
      {"main", "plugin:fs|write_text_file", false},
      {"main", "plugin:opener|open_path", false},
      {"main", "plugin:global-shortcut|register_all", false},
      {"main", "plugin:os|locale", false},
      // What every page uses: events, resources, dragging its window; copying where it copies.
      {"dictation_card", "plugin:window|start_dragging", true},
      {"recording_overlay", "plugin:window|internal_toggle_maximize", true},
      {"notetaker_widget", "plugin:window|inner_size", false},
      {"dictation_card", "plugin:clipboard-manager|write_text", true},
      {"notetaker_panel", "plugin:clipboard-manager|write_text", true},
      {"recording_overlay", "plugin:clipboard-manager|write_text", false},
      {"dictation_card", "plugin:clipboard-manager|read_text", false},
      {"main", "plugin:event|listen", true},
      {"notetaker_popup", "plugin:event|emit_to", true},
      {"recording_overlay", "plugin:event|ready", true},
      {"some_other_window", "plugin:event|ready", false},
      {"recording_overlay", "plugin:resources|close", true},
      {"some_other_window", "plugin:event|listen", false},
      {"notetaker_popup", "plugin:store|load", false},
      {"notetaker_popup", "plugin:store|get", false},
      {"recording_overlay", "plugin:store|save", false},
      {"main", "plugin:store|load", true},
      {"main", "plugin:store|clear", true},
      // Application commands: only the main window changes settings, paths and scripts.
      {"main", "change_external_script_path_setting", true},
      {"notetaker_popup", "change_external_script_path_setting", false},
      {"notetaker_widget", "change_paste_method_setting", false},
      {"recording_overlay", "get_app_settings", true},
      {"recording_overlay", "cancel_operation", true},
      {"recording_overlay", "update_custom_words", false},
      {"dictation_card", "dictation_card_fit", true},
      {"dictation_card", "open_app_data_dir", false},
      {"notetaker_popup", "notetaker_start_detected", true},
      {"notetaker_popup", "notetaker_join_and_start", true},
      {"notetaker_widget", "notetaker_widget_expand", true},
      {"notetaker_panel", "notetaker_save_settings", false},
      // Each notetaker window calls what its page calls: only the meeting popup starts a
      // recording, the pill and the live notes drive the one that runs.
      {"notetaker_widget", "notetaker_start_detected", false},
      {"notetaker_widget", "notetaker_join_and_start", false},
      {"notetaker_panel", "notetaker_start_detected", false},
      {"notetaker_panel", "notetaker_join_and_start", false},
      {"notetaker_widget", "notetaker_stop", true},
      {"notetaker_widget", "notetaker_toggle_panel", true},
      {"notetaker_widget", "notetaker_get", false},
      {"notetaker_widget", "notetaker_popup_data", false},
      {"notetaker_panel", "notetaker_get", true},
      {"notetaker_panel", "notetaker_keep_recording", true},
      {"notetaker_panel", "show_main_window_command", true},
      {"notetaker_panel", "notetaker_widget_expand", false},
      {"notetaker_panel", "notetaker_dismiss_popup", false},
      {"notetaker_popup", "notetaker_dismiss_popup", true},
      {"notetaker_popup", "notetaker_live_state", false},
      {"notetaker_popup", "notetaker_pause", false},
      {"notetaker_popup", "notetaker_upcoming", false},
      {"notetaker_widget", "notetaker_get_settings", false},
      {"notetaker_popup", "plugin:clipboard-manager|write_text", false},
      {"notetaker_widget", "plugin:clipboard-manager|write_text", false},
      {"some_other_window", "get_app_settings", false},
  };
  for (const auto& k : cases) {
    Status s = c.check(k.label, true, k.key);
    EXPECT_EQ(s.ok(), k.allowed) << k.label << " " << k.key << ": " << s.error();
  }
  // The refusal text is compared whole, so the wording and the quotes round the label are fixed by
  // this line.
  Status refused = c.check("notetaker_widget", true, "plugin:autostart|enable");
  EXPECT_EQ(refused.error(), "plugin:autostart|enable not allowed on window \"notetaker_widget\"");
}

// A page sends the others only the events its code sends; the back end's own events (a status,
// a popup) cannot come from a page.
TEST(Capability, PagesSendOnlyTheirOwnEvents) {
  // A second gate behind the plugin grant: "notetaker_popup" may call "plugin:event|emit_to" in
  // the table above, yet each event it tries here is refused, because it has no entry in
  // page_events. Even "main" has a plain list and no wildcard, so "notetaker-status" is refused to
  // it.
  const Capability c = Capability::application();
  struct Case {
    const char* label;
    const char* event;
    bool allowed;
  } cases[] = {
      {"main", "check-for-updates", true},
      {"main", "velto-open-section", true},
      {"notetaker_panel", "velto-open-section", true},
      {"notetaker_panel", "check-for-updates", false},
      {"notetaker_popup", "velto-open-section", false},
      {"notetaker_widget", "notetaker-status", false},
      {"notetaker_widget", "notetaker-popup", false},
      {"dictation_card", "velto-open-section", false},
      {"recording_overlay", "settings-changed", false},
      {"main", "notetaker-status", false},
      {"some_other_window", "velto-open-section", false},
  };
  for (const auto& k : cases) {
    Status s = c.check_event(k.label, k.event);
    EXPECT_EQ(s.ok(), k.allowed) << k.label << " " << k.event << ": " << s.error();
  }
  EXPECT_EQ(c.check_event("notetaker_widget", "notetaker-popup").error(),
            "sending the event notetaker-popup not allowed on window \"notetaker_widget\"");
}

TEST(Capability, PagesFromElsewhereCallNothing) {
  // "main" holds both of these keys when the page is local, so the refusals can come only from the
  // local_page flag, which check tests before either table.
  const Capability c = Capability::application();
  EXPECT_FALSE(c.check("main", false, "get_app_settings").ok());
  EXPECT_FALSE(c.check("main", false, "plugin:event|listen").ok());
}

// fs_allowed resolves the path first and matches the patterns afterwards, so ".." and links are
// judged by where they lead and not by how they are spelled.
TEST(Capability, FileScopeCoversDataAndResourcesOnly) {
  const Capability c = Capability::application();
  testing_support::TempDir root;
  // Siblings under one root, so that a path can leave the data folder through ".." and still stay
  // inside the temporary tree.
  const fs::path data = root.path() / "data", res = root.path() / "res";
  fs::create_directories(data / "recordings" / "deep");
  fs::create_directories(res / "resources");
  fs::create_directories(root.path() / "home");
  // Lies inside the data folder but points out of it. Resolving "escape/secret" follows the link,
  // though "secret" itself does not exist, and yields a path under "home", which no pattern
  // covers.
  fs::create_symlink(root.path() / "home", data / "escape");
  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {data / "history.db", true},
      {data / "recordings" / "deep" / "velto-1.wav", true},
      {data, true},
      {res / "resources" / "tray_idle.png", true},
      {res, true},
      {root.path() / "home" / ".bashrc", false},
      {data / ".." / "home" / "secret", false},
      {data / "escape" / "secret", false},  // a link out of the data folder
      {root.path() / "data-other" / "x", false},
      {"relative/file", false},
      {"", false},
  };
  // The resource folder comes before the data folder; both are paths, so the compiler would not
  // notice a swap.
  for (const auto& k : cases) EXPECT_EQ(c.fs_allowed(k.path, res, data), k.allowed) << k.path;
}

TEST(Capability, OpenerOpensWebMailAndPhoneLinksOnly) {
  const Capability c = Capability::application();
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.org/a/b?c=d", true}, {"http://localhost:1420/", true}, {"mailto:someone@example.org", true},
      {"tel:+441234", true}, {"file:///etc/passwd", false}, {"javascript:alert(1)", false},
      {"https://", false}, {"HTTPS://example.org", false}, {"velto://localhost/", false},
      {"https://example.org/a b", false},
  };
  for (const auto& k : cases) EXPECT_EQ(c.opener_allowed(k.url), k.allowed) << k.url;
}

TEST(Glob, SegmentsAndDeepMatches) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"/a/*", "/a/b", true},       {"/a/*", "/a/b/c", false},   {"/a/**", "/a/b/c", true},
      {"/a/**", "/a", false},       {"/a/**/*", "/a/b", true},   {"/a/**/*", "/a/b/c/d", true},
      {"/a/**/*", "/a", false},     {"/a", "/a", true},          {"/a", "/ab", false},
  };
  for (const auto& k : cases) EXPECT_EQ(glob_match(k.pattern, k.text), k.match) << k.pattern << " " << k.text;
}

}  // namespace
}  // namespace velto::config
