#pragma once
// The shell's plugins: small modules over Linux services that pages reach as
// "plugin:<name>|<command>" after the capability check. Each factory takes the services it
// needs as narrow functions or interfaces, so tests hand in doubles.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/autostart_entry.h"
#include "platform/shell/page_bridge.h"
#include "platform/shell/shell.h"

namespace velto::shell::plugins {

// A plugin with no page commands (logging, native panels, single instance): it holds its place
// in the registration order.
std::shared_ptr<Plugin> make_named_plugin(std::string name);

// Native dialogs, answered asynchronously on the main thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // command: "message", "ask", "confirm", "open", "save"; answers as the plugin's contract says
  // (null, true/false, the chosen path(s) or null).
  virtual void show(const std::string& label, const std::string& command, const Json& args, Answer answer) = 0;
};
std::shared_ptr<Dialogs> make_gtk_dialogs(Shell& shell);
std::shared_ptr<Plugin> make_dialog_plugin(std::shared_ptr<Dialogs> dialogs);

// Read-only file access within `allowed`.
std::shared_ptr<Plugin> make_fs_plugin(std::function<bool(const std::filesystem::path&)> allowed);

// exit {code}, restart.
std::shared_ptr<Plugin> make_process_plugin(Shell& shell, std::function<void()> restart);

std::shared_ptr<Plugin> make_os_plugin(PageFacts facts);

std::shared_ptr<Plugin> make_clipboard_plugin(std::function<Status(const std::string&)> write_text);

// open_url within `allowed`; reveal_item_in_dir opens the item's folder.
std::shared_ptr<Plugin> make_opener_plugin(std::function<bool(const std::string&)> allowed,
                                           std::function<Status(const std::string&)> open);

// Key-value stores: JSON files under `dir`, opened by a relative path and addressed by a
// resource id. A store belongs to the window that opened it: another window's calls, and its
// resources|close (which goes through `make_resources_plugin`), find no store under its id.
class StorePlugin;
std::shared_ptr<StorePlugin> make_store_plugin(std::filesystem::path dir);
std::shared_ptr<Plugin> as_plugin(std::shared_ptr<StorePlugin> store);
std::shared_ptr<Plugin> make_resources_plugin(std::shared_ptr<StorePlugin> store);

std::shared_ptr<Plugin> make_autostart_plugin(std::shared_ptr<AutostartEntry> entry);

// The shell's global-shortcut service as pages see it; filled by the shortcuts module.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual Status register_shortcut(const std::string& shortcut) = 0;
  virtual Status unregister_shortcut(const std::string& shortcut) = 0;
  virtual Status unregister_all() = 0;
  virtual bool is_registered(const std::string& shortcut) = 0;
};
// Registers nothing and says so; stands in until the shortcuts module provides its service.
std::shared_ptr<GlobalShortcuts> make_unavailable_shortcuts();
std::shared_ptr<Plugin> make_global_shortcut_plugin(std::shared_ptr<GlobalShortcuts> shortcuts);

// Every permission check and request answers granted: Linux asks no such questions.
std::shared_ptr<Plugin> make_permissions_plugin();

std::shared_ptr<Plugin> make_app_plugin(std::string name, std::string version, std::string identifier);

// Operations on the calling page's own window.
std::shared_ptr<Plugin> make_window_plugin(Shell& shell);

struct UpdaterOptions {
  std::string current_version;
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string target = "linux-x86_64";
  // Fetches a URL's body; any thread. Every wait it makes is bounded, and a failure carries the
  // code of what went wrong (NoNetwork, TimedOut, Unavailable, ...), which the pages are told.
  std::function<Result<std::string>(const std::string& url)> fetch;
  // Work that may block (network); runs it somewhere other than the main thread.
  std::function<void(std::function<void()>)> spawn;
};
inline constexpr const char* kUpdatesAreManual =
    "Updates are manual on Linux: download and install the new version of Velto yourself";
// The updater's calls reject with {"message": text, "code": kind}, the kind one of "no_network",
// "timed_out", "unavailable" (the feed's server failed or could not be reached), "not_configured"
// (no feed in this build; installing, which is left to the user) and "failed".
std::shared_ptr<Plugin> make_updater_plugin(UpdaterOptions options);

}  // namespace velto::shell::plugins
