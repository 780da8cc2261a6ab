#include "config/capability.h"

#include <fmt/format.h>

namespace velto::config {
namespace {

namespace fs = std::filesystem;

const std::set<std::string> kSix(std::begin(kWindowLabels), std::end(kWindowLabels));

void grant(Capability& c, const std::string& plugin, std::initializer_list<const char*> commands,
           const std::set<std::string>& windows) {
  for (const char* cmd : commands) {
    auto& set = c.plugin_grants["plugin:" + plugin + "|" + cmd];
    set.insert(windows.begin(), windows.end());
  }
}

bool match_here(const char* p, const char* t) {
  for (; *p; ++p) {
    if (p[0] == '*' && p[1] == '*') {
      const char* rest = p + 2;
      if (*rest == '/') {
        // "**/" also matches nothing at all.
        if (match_here(rest + 1, t)) return true;
      }
      for (const char* s = t;; ++s) {
        if (match_here(rest, s)) return true;
        if (!*s) return false;
      }
    }
    if (*p == '*') {
      for (const char* s = t;; ++s) {
        if (match_here(p + 1, s)) return true;
        if (!*s || *s == '/') return false;
      }
    }
    if (*p != *t) return false;
    ++t;
  }
  return *t == '\0';
}

std::string substitute(std::string pattern, const fs::path& resource, const fs::path& data) {
  auto replace = [&](const std::string& name, const fs::path& value) {
    if (pattern.rfind(name, 0) == 0) pattern = value.lexically_normal().string() + pattern.substr(name.size());
  };
  replace("$RESOURCE", resource);
  replace("$APPDATA", data);
  return pattern;
}

fs::path resolve(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) abs = fs::absolute(p).lexically_normal();
  std::string s = abs.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool glob_match(const std::string& pattern, const std::string& text) {
  return match_here(pattern.c_str(), text.c_str());
}

Capability Capability::application() {
  Capability c;
  const std::set<std::string> main{"main"};
  // The other pages get what their code calls and no more: they show settings without keys and
  // drive the recording they belong to, so none of them reads files (the key file among them),
  // stores, opens links, ends the process or installs an update.
  const std::set<std::string> copying{"main", "dictation_card", "notetaker_panel"};
  // Every page: the bridge's event registry (and saying it listens) and resources, and dragging
  // its window.
  grant(c, "event", {"emit", "emit_to", "listen", "unlisten", "ready"}, kSix);
  grant(c, "resources", {"close"}, kSix);
  grant(c, "window", {"start_dragging", "internal_toggle_maximize"}, kSix);
  // Pages with copy actions.
  grant(c, "clipboard-manager", {"write_text"}, copying);
  // The main window: settings, keys, models, history, updates.
  grant(c, "app", {"version", "name", "identifier", "bundle_type"}, main);
  grant(c, "autostart", {"enable", "disable", "is_enabled"}, main);
  grant(c, "dialog", {"ask", "confirm", "message", "open", "save"}, main);
  grant(c, "fs", {"exists", "read_file", "read_text_file", "read_dir", "stat", "lstat"}, main);
  grant(c, "global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}, main);
  grant(c, "macos-permissions",
        {"check_accessibility_permission", "check_camera_permission", "check_full_disk_access_permission",
         "check_input_monitoring_permission", "check_microphone_permission", "check_screen_recording_permission",
         "request_accessibility_permission", "request_camera_permission", "request_full_disk_access_permission",
         "request_input_monitoring_permission", "request_microphone_permission", "request_screen_recording_permission"},
        main);
  grant(c, "opener", {"open_url", "reveal_item_in_dir"}, main);
  grant(c, "process", {"exit", "restart"}, main);
  // Stores live in the data folder beside the settings and keys.
  grant(c, "store",
        {"entries", "get", "get_store", "has", "keys", "length", "load", "reload", "values", "clear", "delete", "reset",
         "save", "set"},
        main);
  grant(c, "updater", {"check", "download", "download_and_install", "install"}, main);
  grant(c, "window",
        {"inner_size", "outer_size", "inner_position", "outer_position", "is_visible", "is_focused", "is_maximized",
         "is_minimized", "scale_factor", "title", "theme", "current_monitor", "primary_monitor", "available_monitors",
         "cursor_position"},
        main);

  // Application commands: "main" calls every one; the other pages only what their code calls.
  // None of them changes settings, paths or scripts, and their get_app_settings carries no key
  // texts (the command blanks them for every window but "main").
  c.app_commands["main"] = std::nullopt;
  c.app_commands["recording_overlay"] =
      std::set<std::string>{"get_app_settings", "cancel_operation", "finish_recording", "overlay_drag_start"};
  c.app_commands["dictation_card"] = std::set<std::string>{"get_app_settings", "dictation_card_text",
                                                           "dictation_card_fit", "dictation_card_close"};
  // The notetaker's windows: the pill drives the recording, the live notes show it and open the
  // note, and only the meeting popup starts one (from a detected call or a calendar reminder).
  c.app_commands["notetaker_widget"] = std::set<std::string>{
      "get_app_settings", "notetaker_status", "notetaker_widget_expand",  "notetaker_toggle_panel",
      "notetaker_pause",  "notetaker_resume", "notetaker_keep_recording", "notetaker_stop"};
  c.app_commands["notetaker_panel"] =
      std::set<std::string>{"get_app_settings",    "notetaker_live_state", "notetaker_get",
                            "notetaker_pause",     "notetaker_resume",     "notetaker_keep_recording",
                            "notetaker_open_main", "notetaker_hide_panel", "show_main_window_command"};
  c.app_commands["notetaker_popup"] = std::set<std::string>{
      "get_app_settings",         "notetaker_popup_data", "notetaker_dismiss_popup", "notetaker_start_detected",
      "notetaker_join_and_start", "notetaker_stop",       "notetaker_open_main"};

  // Events a page sends to the others: the main window's update check and the way every page
  // sends the user to the AI settings. The other pages only listen.
  c.page_events["main"] = {"check-for-updates", "velto-open-section"};
  c.page_events["notetaker_panel"] = {"velto-open-section"};

  c.fs_allow = {"$RESOURCE", "$RESOURCE/**", "$APPDATA", "$APPDATA/**/*"};
  c.opener_allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  return c;
}

Status Capability::check(const std::string& label, bool local_page, const std::string& key) const {
  if (!local_page) return make_error(fmt::format("{} not allowed from a page not served by the application", key));
  if (key.rfind("plugin:", 0) == 0) {
    auto it = plugin_grants.find(key);
    if (it != plugin_grants.end() && it->second.count(label)) return {};
    return make_error(fmt::format("{} not allowed on window \"{}\"", key, label));
  }
  auto it = app_commands.find(label);
  if (it != app_commands.end() && (!it->second || it->second->count(key))) return {};
  return make_error(fmt::format("{} not allowed on window \"{}\"", key, label));
}

Status Capability::check_event(const std::string& label, const std::string& event) const {
  auto it = page_events.find(label);
  if (it != page_events.end() && it->second.count(event)) return {};
  return make_error(fmt::format("sending the event {} not allowed on window \"{}\"", event, label));
}

bool Capability::fs_allowed(const fs::path& path, const fs::path& resource_dir, const fs::path& app_data_dir) const {
  if (path.empty()) return false;
  const std::string target = resolve(path).string();
  for (const auto& pattern : fs_allow) {
    if (resource_dir.empty() && pattern.rfind("$RESOURCE", 0) == 0) continue;
    if (app_data_dir.empty() && pattern.rfind("$APPDATA", 0) == 0) continue;
    if (glob_match(substitute(pattern, resolve(resource_dir), resolve(app_data_dir)), target)) return true;
  }
  return false;
}

bool Capability::opener_allowed(const std::string& url) const {
  // In a URL pattern "*" runs to the end of the address, across "/" too.
  for (const auto& pattern : opener_allow) {
    const std::string prefix = pattern.substr(0, pattern.find('*'));
    if (url.size() > prefix.size() && url.compare(0, prefix.size(), prefix) == 0 &&
        url.find_first_of(" \t\r\n") == std::string::npos)
      return true;
  }
  return false;
}

}  // namespace velto::config
