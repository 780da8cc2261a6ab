/*
 * Builds the plugins that answer the pages' commands. Each make_ function returns one: a table
 * from command name to handler, except for the store and the updater, which have classes of their
 * own. A handler takes its arguments from the call's JSON and answers through the call, with a
 * value or an error. Helpers such as string_arg, path_of and own reject the call themselves when
 * they fail, so a handler then just returns. The store plugin keeps open files under numeric ids,
 * which the resources plugin closes through the same object.
 */
#include "platform/shell/plugins/plugins.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "logging/log.h"
#include "platform/shell/plugins/minisign.h"
#include "utils/atomic_file.h"
#include "utils/file_bytes.h"
#include "utils/semver.h"

namespace velto::shell::plugins {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "nodra_app_lib::plugins";

// A plugin as a table of commands.
class TablePlugin : public Plugin {
 public:
  using Handler = std::function<void(const PluginCall&)>;
  TablePlugin(std::string name, std::map<std::string, Handler> commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}
  std::string name() const override { return name_; }
  void invoke(const PluginCall& call) override {
    // The table is not changed after construction, so this lookup needs no lock.
    auto it = commands_.find(call.command);
    if (it == commands_.end()) {
      call.reject(fmt::format("Command plugin:{}|{} not found", name_, call.command));
      return;
    }
    it->second(call);
  }

 private:
  std::string name_;
  std::map<std::string, Handler> commands_;
};

// On a missing or non-string argument the call is already rejected when nullopt comes back: the
// caller must return without answering again.
std::optional<std::string> string_arg(const PluginCall& call, const char* key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || !it->is_string()) {
    call.reject(fmt::format("invalid args `{}` for command {}: expected a string", key, call.command));
    return std::nullopt;
  }
  return it->get<std::string>();
}

void answer_status(const PluginCall& call, const Status& s) {
  if (s.ok())
    call.resolve(Json());
  else
    call.reject(s.error());
}

Result<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return make_error(fmt::format("failed to open file at path: {}", p.string()));
  std::stringstream ss;
  // An empty file puts ss in a failed state, as no character was inserted, but ss.str() still
  // gives the empty string and the read counts as a success.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// With an empty table the plugin exists under its name, but each command sent to it is rejected as
// not found.
std::shared_ptr<Plugin> make_named_plugin(std::string name) {
  return std::make_shared<TablePlugin>(std::move(name), std::map<std::string, TablePlugin::Handler>{});
}

std::shared_ptr<Plugin> make_dialog_plugin(std::shared_ptr<Dialogs> dialogs) {
  std::map<std::string, TablePlugin::Handler> table;
  for (const char* cmd : {"message", "ask", "confirm", "open", "save"})
    table[cmd] = [dialogs, cmd = std::string(cmd)](const PluginCall& call) {
      // Nothing is answered here: show takes over call.answer and uses it once the user has
      // chosen.
      dialogs->show(call.label, cmd, call.args, call.answer);
    };
  return std::make_shared<TablePlugin>("dialog", std::move(table));
}

std::shared_ptr<Plugin> make_fs_plugin(std::function<bool(const fs::path&)> allowed) {
  // The gate the file commands pass before they touch the disk. A null result means that the call
  // has been rejected already, for a bad argument or a path that `allowed` refuses.
  auto path_of = [allowed](const PluginCall& call) -> std::optional<fs::path> {
    auto p = string_arg(call, "path");
    if (!p) return std::nullopt;
    if (!allowed(*p)) {
      call.reject(fmt::format("forbidden path: {}, maybe it is not allowed on the scope for `allow-{}` permission",
                              *p, call.command));
      return std::nullopt;
    }
    return fs::path(*p);
  };
  std::map<std::string, TablePlugin::Handler> table;
  table["read_file"] = [path_of](const PluginCall& call) {
    auto p = path_of(call);
    if (!p) return;
    auto bytes = read_file(*p);
    if (!bytes.ok()) return call.reject(bytes.error());
    call.resolve(bytes_value(bytes.value()));
  };
  table["read_text_file"] = [path_of](const PluginCall& call) {
    auto p = path_of(call);
    if (!p) return;
    auto bytes = read_file(*p);
    if (!bytes.ok()) return call.reject(bytes.error());
    call.resolve(Json(bytes.value()));
  };
  table["exists"] = [path_of](const PluginCall& call) {
    auto p = path_of(call);
    if (!p) return;
    std::error_code ec;
    // With an error code, exists does not throw: a path that cannot be examined is answered as
    // false.
    call.resolve(Json(fs::exists(*p, ec)));
  };
  // Serves both commands and tells them apart by the call's name. "stat" follows a link and
  // "lstat" does not: for a link to a 10-byte file, stat answers isFile with size 10, while lstat
  // answers isSymlink with size 0, since a size is given for regular files only.
  auto stat = [path_of](const PluginCall& call) {
    auto p = path_of(call);
    if (!p) return;
    std::error_code ec;
    auto st = call.command == "lstat" ? fs::symlink_status(*p, ec) : fs::status(*p, ec);
    if (ec || st.type() == fs::file_type::not_found) return call.reject(fmt::format("failed to get metadata of path: {}", p->string()));
    const bool file = st.type() == fs::file_type::regular;
    call.resolve(Json{{"isFile", file},
                      {"isDirectory", st.type() == fs::file_type::directory},
                      {"isSymlink", st.type() == fs::file_type::symlink},
                      {"size", file ? fs::file_size(*p, ec) : 0}});
  };
  table["stat"] = stat;
  table["lstat"] = stat;
  table["read_dir"] = [path_of](const PluginCall& call) {
    auto p = path_of(call);
    if (!p) return;
    std::error_code ec;
    Json out = Json::array();
    // An error ends the loop and is looked at after it, so a listing that breaks off half-way is
    // rejected rather than given as complete. Unlike lstat, isDirectory and isFile follow links
    // here: a link to a folder has both isDirectory and isSymlink set.
    for (fs::directory_iterator it(*p, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(Json{{"name", it->path().filename().string()},
                         {"isDirectory", it->is_directory()},
                         {"isFile", it->is_regular_file()},
                         {"isSymlink", it->is_symlink()}});
    if (ec) return call.reject(fmt::format("failed to read directory at path: {}", p->string()));
    call.resolve(out);
  };
  return std::make_shared<TablePlugin>("fs", std::move(table));
}

// The handlers keep a reference to the shell, which must therefore outlive the plugin.
std::shared_ptr<Plugin> make_process_plugin(Shell& shell, std::function<void()> restart) {
  std::map<std::string, TablePlugin::Handler> table;
  table["exit"] = [&shell](const PluginCall& call) {
    const Json code = call.args.value("code", Json(0));
    // Answers first, since after the exit has been asked for there may be no page left to answer.
    call.resolve(Json());
    // A code that is no integer counts as 0: 3 exits with 3, "3" with 0.
    shell.exit(code.is_number_integer() ? code.get<int>() : 0);
  };
  table["restart"] = [restart](const PluginCall& call) {
    call.resolve(Json());
    restart();
  };
  return std::make_shared<TablePlugin>("process", std::move(table));
}

std::shared_ptr<Plugin> make_os_plugin(PageFacts facts) {
  std::map<std::string, TablePlugin::Handler> table;
  table["platform"] = [](const PluginCall& c) { c.resolve("linux"); };
  table["family"] = [](const PluginCall& c) { c.resolve("unix"); };
  table["os_type"] = [](const PluginCall& c) { c.resolve("linux"); };
  table["arch"] = [facts](const PluginCall& c) { c.resolve(facts.arch); };
  table["version"] = [facts](const PluginCall& c) { c.resolve(facts.os_version); };
  table["locale"] = [facts](const PluginCall& c) { c.resolve(facts.locale ? Json(*facts.locale) : Json()); };
  table["exe_extension"] = [](const PluginCall& c) { c.resolve(""); };
  table["hostname"] = [](const PluginCall& c) {
    char name[256] = {0};
    // One byte is held back and stays zero, so a name cut short is still terminated.
    gethostname(name, sizeof name - 1);
    c.resolve(std::string(name));
  };
  return std::make_shared<TablePlugin>("os", std::move(table));
}

std::shared_ptr<Plugin> make_clipboard_plugin(std::function<Status(const std::string&)> write_text) {
  std::map<std::string, TablePlugin::Handler> table;
  table["write_text"] = [write_text](const PluginCall& call) {
    auto text = string_arg(call, "text");
    if (text) answer_status(call, write_text(*text));
  };
  return std::make_shared<TablePlugin>("clipboard-manager", std::move(table));
}

std::shared_ptr<Plugin> make_opener_plugin(std::function<bool(const std::string&)> allowed,
                                           std::function<Status(const std::string&)> open) {
  std::map<std::string, TablePlugin::Handler> table;
  table["open_url"] = [allowed, open](const PluginCall& call) {
    auto url = string_arg(call, "url");
    if (!url) return;
    // The check comes before `open` sees the address, and a refused one is named in the error.
    if (!allowed(*url)) return call.reject(fmt::format("Not allowed to open url {}", *url));
    answer_status(call, open(*url));
  };
  return std::make_shared<TablePlugin>("opener", std::move(table));
}

// --- store ---------------------------------------------------------------------------------

class StorePlugin : public Plugin {
 public:
  // Values are read from disk when a store is opened or reloaded and live in memory from then on.
  // Changes stay there until "save"; no other command writes the file.
  explicit StorePlugin(fs::path dir) : dir_(std::move(dir)) {}
  std::string name() const override { return "store"; }

  void invoke(const PluginCall& call) override {
    const std::string& c = call.command;
    // These two go first because open takes mu_ itself; with the lock below already held, the
    // thread would deadlock on the non-recursive mutex.
    if (c == "load" || c == "get_store") return open(call, c == "get_store");
    // Held until the command is answered, so an answer must not call back into this plugin on the
    // same thread.
    std::lock_guard lock(mu_);
    // A missing, negative or non-numeric id ends up as "unknown store", the same answer as for
    // another window's id, so a page cannot tell whether such a store exists.
    auto rid = call.args.value("rid", Json());
    // A window reaches only the stores it opened itself.
    auto found = rid.is_number_unsigned() ? stores_.find(rid.get<uint64_t>()) : stores_.end();
    if (found == stores_.end() || found->second.owner != call.label)
      return call.reject("invalid args `rid` for command " + c + ": unknown store");
    Store& s = found->second;
    const Json key = call.args.value("key", Json());
    if ((c == "get" || c == "set" || c == "has" || c == "delete") && !key.is_string())
      return call.reject("invalid args `key` for command " + c + ": expected a string");
    if (c == "get") {
      auto it = s.values.find(key.get<std::string>());
      // The answer is a pair of value and found, which keeps a stored null apart from a missing
      // key: with {"a": null}, "a" gives [null, true] and "b" gives [null, false].
      return call.resolve(it == s.values.end() ? Json::array({nullptr, false}) : Json::array({*it, true}));
    }
    if (c == "set") {
      // A "set" without a value stores null; the key then exists for "has".
      s.values[key.get<std::string>()] = call.args.value("value", Json());
      return call.resolve(Json());
    }
    if (c == "has") return call.resolve(Json(s.values.contains(key.get<std::string>())));
    if (c == "delete") return call.resolve(Json(s.values.erase(key.get<std::string>()) > 0));
    // There are no default values to go back to, so both commands leave an empty object. The file
    // keeps its contents until a "save".
    if (c == "clear" || c == "reset") {
      s.values = Json::object();
      return call.resolve(Json());
    }
    if (c == "keys" || c == "values" || c == "entries") {
      Json out = Json::array();
      for (auto it = s.values.begin(); it != s.values.end(); ++it)
        out.push_back(c == "keys" ? Json(it.key()) : c == "values" ? it.value() : Json::array({it.key(), it.value()}));
      return call.resolve(out);
    }
    if (c == "length") return call.resolve(Json(s.values.size()));
    if (c == "reload") {
      // Unsaved changes are dropped only when the read succeeds; on an error the values in memory
      // stay as they were. A file that no longer exists reloads as empty.
      auto loaded = read(s.path);
      if (!loaded.ok()) return call.reject(loaded.error());
      s.values = loaded.value();
      return call.resolve(Json());
    }
    if (c == "save") return answer_status(call, write(s));
    call.reject(fmt::format("Command plugin:store|{} not found", c));
  }

  // Closes a store for the window `label`: only one it opened itself; any other id, another
  // window's among them, is unknown to it.
  Status close(uint64_t rid, const std::string& label) {
    std::lock_guard lock(mu_);
    auto found = stores_.find(rid);
    if (found == stores_.end() || found->second.owner != label) return make_error("unknown resource id");
    // Unsaved changes go with the entry, and the file is left alone. Ids only count up, so a
    // closed one does not come to mean another store.
    stores_.erase(found);
    return {};
  }

 private:
  // One window's open copy of a store file. Two windows that open the same path get separate ids
  // and separate values; neither sees the other's changes until they are saved and it reloads.
  struct Store {
    fs::path path;
    Json values = Json::object();
    std::string owner;  // the label of the window that opened it
  };

  // Answers with the id of the window's store for a path, opening it if need be. With
  // existing_only ("get_store") a path that is not open yet gives null, and its file is not read.
  void open(const PluginCall& call, bool existing_only) {
    auto rel = string_arg(call, "path");
    if (!rel) return;
    // Normalising first lets the test below look at the first component only: "a/../../x" becomes
    // "../x" and is refused, "a/../x.json" becomes "x.json" and passes. It also makes different
    // spellings of one path compare equal in the search for an open store.
    const fs::path p = fs::path(*rel).lexically_normal();
    if (p.empty() || p.is_absolute() || *p.begin() == "..")
      return call.reject(fmt::format("store path {} must stay inside the application's data folder", *rel));
    std::lock_guard lock(mu_);
    const fs::path full = dir_ / p;
    if (!inside_data_folder(full))
      return call.reject(fmt::format("store path {} must stay inside the application's data folder", *rel));
    // Opening a path again gives the same id with its values as they are in memory, unsaved
    // changes included, instead of reading the file anew.
    for (const auto& [rid, s] : stores_)
      if (s.path == full && s.owner == call.label) return call.resolve(Json(rid));
    if (existing_only) return call.resolve(Json());
    auto loaded = read(full);
    if (!loaded.ok()) return call.reject(loaded.error());
    // Taken after the read, so a file that cannot be read leaves neither an id nor an entry
    // behind.
    const uint64_t rid = next_rid_++;
    stores_[rid] = Store{full, loaded.value(), call.label};
    call.resolve(Json(rid));
  }

  // Whether `p`, its links resolved, lies below the data folder (itself resolved). A link inside
  // the folder must not lead a store's file out of it, also one whose target does not exist yet
  // (a write would create it there).
  bool inside_data_folder(const fs::path& p) const {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(dir_, ec);
    if (ec) return false;
    const auto target = resolve_links(p);
    if (!target) return false;
    // Compares whole components, not characters: with the root /data/app, a plain text prefix
    // would also let /data/app2/x through. The last line asks for at least one component more, so
    // the root itself does not count as inside.
    auto r = root.begin(), t = target->begin();
    for (; r != root.end(); ++r, ++t)
      if (t == target->end() || *r != *t) return false;
    return t != target->end();
  }

  // Follows the links of the last component by hand, because weakly_canonical leaves a link whose
  // target is missing as it stands. The parent is made canonical in each round. Forty rounds at
  // most, so that links in a circle end with nullopt.
  static std::optional<fs::path> resolve_links(fs::path p) {
    for (int hops = 0; hops < 40; ++hops) {
      std::error_code ec;
      const fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
      if (ec) return std::nullopt;
      const fs::path full = parent / p.filename();
      // A name that does not exist yet is no link either and is returned as it is: it is the file
      // a save would create.
      if (!fs::is_symlink(full, ec)) return full;
      const fs::path to = fs::read_symlink(full, ec);
      if (ec) return std::nullopt;
      // A relative target counts from the link's own folder. If /data/app/x.json points to
      // ../out.json, p becomes /data/app/../out.json, and the next round turns it into
      // /data/out.json, which the caller finds outside /data/app.
      p = to.is_absolute() ? to : parent / to;
    }
    return std::nullopt;
  }

  static Result<Json> read(const fs::path& p) {
    auto text = read_file_bytes(p);
    // A file that is not there yet is an empty store, so a first load succeeds; other read errors
    // are reported.
    if (!text.ok() && text.error() == ENOENT) return Json::object();
    if (!text.ok()) return make_error(fmt::format("store {}: {}", p.string(), file_error_text(text.error())));
    // Parses without exceptions: broken text gives a discarded value, which is no object, and so
    // fails the same test as a valid array or number would. Taking such a file for an empty store
    // would let the next save overwrite it.
    Json v = Json::parse(text.value(), nullptr, false);
    if (!v.is_object()) return make_error(fmt::format("store {} is not a JSON object", p.string()));
    return v;
  }

  // Replaces the file through a temporary one readable by the user only: a store may be the
  // keys' file, and a file once 0600 must never come back wider.
  Status write(const Store& s) const {
    // Checked before create_directories, so that no folder is made outside the data folder, and
    // again after it, when the path is resolved against the folders that now exist.
    if (!inside_data_folder(s.path)) return make_error(fmt::format("store {} is outside the application's data folder", s.path.string()));
    std::error_code ec;
    fs::create_directories(s.path.parent_path(), ec);
    if (!inside_data_folder(s.path)) return make_error(fmt::format("store {} is outside the application's data folder", s.path.string()));
    return write_file_atomically(s.path, s.values.dump(2));
  }

  fs::path dir_;
  std::mutex mu_;
  uint64_t next_rid_ = 1;              // guarded by mu_
  std::map<uint64_t, Store> stores_;   // guarded by mu_
};

std::shared_ptr<StorePlugin> make_store_plugin(fs::path dir) { return std::make_shared<StorePlugin>(std::move(dir)); }
// The store is made as its own type because make_resources_plugin needs close(), which Plugin does
// not show. Both plugins must be given the same object, or "close" would not find the ids that
// "load" gave out.
std::shared_ptr<Plugin> as_plugin(std::shared_ptr<StorePlugin> store) { return store; }

std::shared_ptr<Plugin> make_resources_plugin(std::shared_ptr<StorePlugin> store) {
  std::map<std::string, TablePlugin::Handler> table;
  table["close"] = [store](const PluginCall& call) {
    auto rid = call.args.value("rid", Json());
    if (!rid.is_number_unsigned()) return call.reject("invalid args `rid` for command close: expected a number");
    answer_status(call, store->close(rid.get<uint64_t>(), call.label));
  };
  return std::make_shared<TablePlugin>("resources", std::move(table));
}

std::shared_ptr<Plugin> make_autostart_plugin(std::shared_ptr<AutostartEntry> entry) {
  std::map<std::string, TablePlugin::Handler> table;
  table["enable"] = [entry](const PluginCall& call) { answer_status(call, entry->enable()); };
  table["disable"] = [entry](const PluginCall& call) { answer_status(call, entry->disable()); };
  table["is_enabled"] = [entry](const PluginCall& call) {
    auto on = entry->is_enabled();
    if (!on.ok()) return call.reject(on.error());
    call.resolve(Json(on.value()));
  };
  return std::make_shared<TablePlugin>("autostart", std::move(table));
}

namespace {
// Stands in where there are no global shortcuts. Registering fails with a reason, while
// unregistering succeeds: nothing is ever registered, so the wanted state already holds and a
// page's clean-up does not fail.
class UnavailableShortcuts final : public GlobalShortcuts {
 public:
  Status register_shortcut(const std::string& s) override {
    log::info(kTarget, "Global shortcut {} not registered: shortcuts are not set up yet", s);
    return make_error("Global shortcuts are not available yet");
  }
  Status unregister_shortcut(const std::string&) override { return {}; }
  Status unregister_all() override { return {}; }
  bool is_registered(const std::string&) override { return false; }
};
}  // namespace

std::shared_ptr<GlobalShortcuts> make_unavailable_shortcuts() { return std::make_shared<UnavailableShortcuts>(); }

std::shared_ptr<Plugin> make_global_shortcut_plugin(std::shared_ptr<GlobalShortcuts> shortcuts) {
  auto each = [](const PluginCall& call, const std::function<Status(const std::string&)>& fn) {
    // Takes "shortcuts" before "shortcut", and either as one string or as an array. Entries that
    // are not strings are skipped; only when none is left is the call rejected.
    const Json s = call.args.value("shortcuts", call.args.value("shortcut", Json()));
    std::vector<std::string> list;
    if (s.is_string()) list.push_back(s.get<std::string>());
    if (s.is_array())
      for (const auto& v : s)
        if (v.is_string()) list.push_back(v.get<std::string>());
    if (list.empty()) return call.reject("invalid args `shortcuts` for command " + call.command);
    // Stops at the first failure without undoing what went before: if the second of three fails,
    // the first stays done, the third is not tried, and the call is rejected.
    for (const auto& one : list)
      if (Status st = fn(one); !st.ok()) return call.reject(st.error());
    call.resolve(Json());
  };
  std::map<std::string, TablePlugin::Handler> table;
  table["register"] = [shortcuts, each](const PluginCall& c) {
    each(c, [&](const std::string& s) { return shortcuts->register_shortcut(s); });
  };
  table["unregister"] = [shortcuts, each](const PluginCall& c) {
    each(c, [&](const std::string& s) { return shortcuts->unregister_shortcut(s); });
  };
  table["unregister_all"] = [shortcuts](const PluginCall& c) { answer_status(c, shortcuts->unregister_all()); };
  table["is_registered"] = [shortcuts](const PluginCall& c) {
    auto s = string_arg(c, "shortcut");
    if (s) c.resolve(Json(shortcuts->is_registered(*s)));
  };
  return std::make_shared<TablePlugin>("global-shortcut", std::move(table));
}

std::shared_ptr<Plugin> make_permissions_plugin() {
  std::map<std::string, TablePlugin::Handler> table;
  // Each name yields two commands, such as check_camera_permission, which answers true, and
  // request_camera_permission, which answers null; neither asks the system.
  for (const char* what : {"accessibility", "camera", "full_disk_access", "input_monitoring", "microphone",
                           "screen_recording"}) {
    table[fmt::format("check_{}_permission", what)] = [](const PluginCall& c) { c.resolve(Json(true)); };
    table[fmt::format("request_{}_permission", what)] = [](const PluginCall& c) { c.resolve(Json()); };
  }
  return std::make_shared<TablePlugin>("macos-permissions", std::move(table));
}

std::shared_ptr<Plugin> make_app_plugin(std::string name, std::string version, std::string identifier) {
  std::map<std::string, TablePlugin::Handler> table;
  table["name"] = [name](const PluginCall& c) { c.resolve(name); };
  table["version"] = [version](const PluginCall& c) { c.resolve(version); };
  table["identifier"] = [identifier](const PluginCall& c) { c.resolve(identifier); };
  table["bundle_type"] = [](const PluginCall& c) { c.resolve(Json()); };
  return std::make_shared<TablePlugin>("app", std::move(table));
}

std::shared_ptr<Plugin> make_window_plugin(Shell& shell) {
  // A page works on its own window only, whatever label it names.
  auto own = [](const PluginCall& call) {
    // A call without a label means the page's own window; a label of another type or of another
    // window is rejected.
    const Json label = call.args.value("label", Json(call.label));
    if (!label.is_string() || label.get<std::string>() != call.label) {
      call.reject(fmt::format("window {} may only change itself", call.label));
      return false;
    }
    return true;
  };
  std::map<std::string, TablePlugin::Handler> table;
  // Makes a handler from a Shell method that takes a label and returns a Status. The method is
  // given call.label, not the label from the arguments. is_visible and theme return other types
  // and so are written out below.
  auto op = [&shell, own](Status (Shell::*fn)(const std::string&)) {
    return [&shell, own, fn](const PluginCall& call) {
      if (own(call)) answer_status(call, (shell.*fn)(call.label));
    };
  };
  table["start_dragging"] = op(&Shell::start_dragging);
  table["internal_toggle_maximize"] = op(&Shell::toggle_maximize);
  table["show"] = op(&Shell::show);
  table["hide"] = op(&Shell::hide);
  // "close" only hides the window, so that a later "show" can bring it back.
  table["close"] = op(&Shell::hide);
  table["set_focus"] = op(&Shell::set_focus);
  table["unminimize"] = op(&Shell::unminimize);
  table["is_visible"] = [&shell, own](const PluginCall& call) {
    // When the shell cannot say, the window counts as not visible; theme, below, answers null in
    // that case.
    if (own(call)) call.resolve(Json(shell.is_visible(call.label).value_or(false)));
  };
  table["theme"] = [&shell, own](const PluginCall& call) {
    if (!own(call)) return;
    auto dark = shell.is_dark(call.label);
    call.resolve(dark ? Json(*dark ? "dark" : "light") : Json());
  };
  return std::make_shared<TablePlugin>("window", std::move(table));
}

// --- updater -------------------------------------------------------------------------------

namespace {

// What the pages are told of a failed update call: the text, and what kind of failure it was, so
// that a page can say "no connection" without reading the text.
Json updater_failure(const Error& e) {
  const char* code = "failed";
  switch (e.code) {
    case ErrorCode::NoNetwork: code = "no_network"; break;
    case ErrorCode::TimedOut: code = "timed_out"; break;
    case ErrorCode::Unavailable: code = "unavailable"; break;
    // Two failures in this file arrive with this code: no update feed, from newest, and an install
    // that is left to the user, from run. A page tells them apart by the message.
    case ErrorCode::Unsupported: code = "not_configured"; break;
    default: break;
  }
  return Json{{"message", e.message}, {"code", code}};
}

// The part of the manifest that concerns one platform. notes and date stay empty when the manifest
// lacks them or has another type there; run answers null for them then.
struct Release {
  std::string version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;  // the signature file's text
};

// The manifest names the newest release and, per platform, where its package lies and the
// base64 of its minisign signature file.
Result<Release> parse_manifest(const std::string& body, const std::string& target) {
  Json m = Json::parse(body, nullptr, false);
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
    return make_error("the update manifest has no version");
  Release r;
  r.version = m["version"].get<std::string>();
  if (m.contains("notes") && m["notes"].is_string()) r.notes = m["notes"].get<std::string>();
  if (m.contains("pub_date") && m["pub_date"].is_string()) r.date = m["pub_date"].get<std::string>();
  const Json platforms = m.value("platforms", Json());
  if (!platforms.is_object() || !platforms.contains(target) || !platforms[target].is_object())
    return make_error(fmt::format("the update manifest has no package for {}", target));
  const Json p = platforms[target];
  if (!p.contains("url") || !p["url"].is_string() || !p.contains("signature") || !p["signature"].is_string())
    return make_error(fmt::format("the update manifest's {} package has no url or signature", target));
  r.url = p["url"].get<std::string>();
  // This undoes only the outer base64. The text inside is a signature file whose own lines are
  // base64 again, and minisign_verify decodes those.
  auto sig = base64_decode(p["signature"].get<std::string>());
  if (!sig) return make_error("the update manifest's signature is not base64");
  r.signature = *sig;
  return r;
}

class UpdaterPlugin final : public Plugin, public std::enable_shared_from_this<UpdaterPlugin> {
 public:
  explicit UpdaterPlugin(UpdaterOptions o) : o_(std::move(o)) {}
  std::string name() const override { return "updater"; }

  void invoke(const PluginCall& call) override {
    const std::string c = call.command;
    // Turned away before any work is started, so run meets these four commands only.
    if (c != "check" && c != "download" && c != "install" && c != "download_and_install")
      return call.reject(fmt::format("Command plugin:updater|{} not found", c));
    // The work may run after invoke has returned, so it holds the plugin alive and has its own
    // copy of the call. shared_from_this needs an object owned by a shared_ptr, as
    // make_updater_plugin creates it.
    auto self = shared_from_this();
    o_.spawn([self, call] { self->run(call); });
  }

 private:
  Result<Release> newest() {
    if (o_.endpoints.empty()) return make_error(ErrorCode::Unsupported, "no update feed is configured for this build");
    // Only the first feed is asked; further entries are not tried when it fails.
    auto body = o_.fetch(o_.endpoints.front()).with_context("checking for updates");
    if (!body.ok()) return std::move(body).take_error();
    return parse_manifest(body.value(), o_.target);
  }

  // Fetches the package and checks its signature; the package itself is not kept.
  Status verify(const Release& r) {
    // The key is decoded and parsed before the package is fetched, so a build without a usable key
    // does not download anything.
    if (o_.pubkey.empty()) return make_error("updates cannot be verified: this build has no updater key");
    auto key_text = base64_decode(o_.pubkey);
    if (!key_text) return make_error("the updater's public key is not base64");
    auto key = parse_minisign_key(*key_text);
    if (!key.ok()) return std::move(key).take_error();
    auto package = o_.fetch(r.url).with_context("downloading the update");
    if (!package.ok()) return std::move(package).take_error();
    if (Status s = minisign_verify(key.value(), r.signature, package.value()); !s.ok())
      return make_error("the update was refused: " + s.error());
    return {};
  }

  static void fail(const PluginCall& call, const Error& e) { call.answer(false, updater_failure(e)); }

  // Each command starts from a freshly fetched manifest and keeps nothing for the next, so
  // "download" does not depend on an earlier "check" and may see a newer release than that did.
  void run(const PluginCall& call) {
    auto release = newest();
    if (!release.ok()) {
      log::warn(kTarget, "Update check failed ({}): {}", error_code_name(release.code()), release.error());
      return fail(call, std::move(release).take_error());
    }
    const auto current = SemVer::parse(o_.current_version), offered = SemVer::parse(release.value().version);
    if (!current || !offered) return fail(call, make_error("the update manifest's version is not a semantic version"));
    // Strictly newer: the same version or an older one answers null, for the download and install
    // commands too. Versions are compared as numbers, so 1.10.0 is newer than 1.9.0, which
    // comparing text would get wrong.
    if (!(*offered > *current)) {
      log::info(kTarget, "No update: {} is the newest release", o_.current_version);
      return call.resolve(Json());
    }
    const Release& r = release.value();
    if (call.command == "check") {
      log::info(kTarget, "Update {} is available (running {})", r.version, o_.current_version);
      return call.resolve(Json{{"rid", 1},
                               {"currentVersion", o_.current_version},
                               {"version", r.version},
                               {"date", r.date.empty() ? Json() : Json(r.date)},
                               {"body", r.notes.empty() ? Json() : Json(r.notes)},
                               {"rawJson", Json::object()},
                               {"manual", true}});
    }
    if (Status s = verify(r); !s.ok()) {
      // Logged before take_error moves the error out of s.
      log::warn(kTarget, "{}", s.error());
      return fail(call, std::move(s).take_error());
    }
    // A resolved "download" means that the package was fetched and its signature matched, not that
    // a file was left on disk.
    if (call.command == "download") return call.resolve(Json());
    log::info(kTarget, "Update {} verified; installing is left to the user on Linux", r.version);
    // Both install commands end here as failures even though the package was verified, so a page
    // must not take this for a bad signature.
    fail(call, make_error(ErrorCode::Unsupported, kUpdatesAreManual));
  }

  UpdaterOptions o_;
};

}  // namespace

std::shared_ptr<Plugin> make_updater_plugin(UpdaterOptions options) {
  // Without a spawner the work runs inside invoke, on the caller's thread, and the call is
  // answered before invoke returns. Calling an empty std::function would throw.
  if (!options.spawn) options.spawn = [](std::function<void()> work) { work(); };
  return std::make_shared<UpdaterPlugin>(std::move(options));
}

}  // namespace velto::shell::plugins
