// What each window's page may do, through the page bridge as a page reaches it: the
// application's own capability, the key-value store over a real data folder, and every command
// of the command list. Only the main window changes settings, keys and stored files; the other
// pages read what they show and drive the recording they belong to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "commands/dispatcher.h"
#include "commands/table/command_table.h"
#include "config/capability.h"
#include "lib/desktop_shell.h"
#include "platform/credentials/credential_store.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/page_bridge.h"
#include "platform/shell/plugins/plugins.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using shell::Json;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The application commands each page's code calls (frontend/src/notetaker and the start-up it
// shares); the main window calls every one. Only the meeting popup starts a recording.
const std::map<std::string, std::set<std::string>>& page_reads() {
  static const std::map<std::string, std::set<std::string>> reads{
      {"recording_overlay", {"get_app_settings", "cancel_operation", "finish_recording", "overlay_drag_start"}},
      {"dictation_card", {"get_app_settings", "dictation_card_text", "dictation_card_fit", "dictation_card_close"}},
      {"notetaker_widget",
       {"get_app_settings", "notetaker_status", "notetaker_widget_expand", "notetaker_toggle_panel", "notetaker_pause",
        "notetaker_resume", "notetaker_keep_recording", "notetaker_stop"}},
      {"notetaker_panel",
       {"get_app_settings", "notetaker_live_state", "notetaker_get", "notetaker_pause", "notetaker_resume",
        "notetaker_keep_recording", "notetaker_open_main", "notetaker_hide_panel", "show_main_window_command"}},
      {"notetaker_popup",
       {"get_app_settings", "notetaker_popup_data", "notetaker_dismiss_popup", "notetaker_start_detected",
        "notetaker_join_and_start", "notetaker_stop", "notetaker_open_main"}},
      {"a_seventh_window", {}},
  };
  return reads;
}

// A command that changes stored settings, keys, bindings, prompts, models or history.
bool writes(const std::string& name) {
  for (const char* prefix : {"change_", "set_", "update_", "reset_", "add_", "delete_", "remove_"})
    if (name.rfind(prefix, 0) == 0) return true;
  return name == "notetaker_save_settings";
}

class WindowRights : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* label : {"main", "recording_overlay", "dictation_card", "notetaker_panel", "notetaker_popup",
                              "notetaker_widget", "a_seventh_window"})
      ASSERT_TRUE(shell_.create_window({.label = label, .page = "/"}).ok());
    ASSERT_TRUE(bridge_.add_plugin(shell::plugins::as_plugin(store_)).ok());
    ASSERT_TRUE(bridge_.add_plugin(shell::plugins::make_resources_plugin(store_)).ok());
  }

  // Sends one call from `label` and tells whether the page's success callback was answered.
  bool call(const std::string& label, const std::string& cmd, const Json& args, Json* value = nullptr) {
    const size_t before = shell_.scripts(label).size();
    bridge_.on_page_message(label, true, Json{{"cmd", cmd}, {"args", args}, {"callback", 1}, {"error", 2}}.dump());
    const auto scripts = shell_.scripts(label);
    EXPECT_EQ(scripts.size(), before + 1) << label << " " << cmd << ": no answer";
    if (scripts.size() != before + 1) return false;
    const std::string prefix = "window.__VELTO_IPC__ && window.__VELTO_IPC__.__deliver(";
    const std::string& s = scripts.back();
    EXPECT_EQ(s.rfind(prefix, 0), 0u) << s;
    const std::string rest = s.substr(prefix.size());
    const auto comma = rest.find(", ");
    if (value) *value = Json::parse(rest.substr(comma + 2, rest.size() - comma - 4));
    return rest.substr(0, comma) == "1";
  }

  testing_support::TempDir data_;
  shell::HeadlessShell shell_;
  const config::Capability capability_ = config::Capability::application();
  std::vector<std::string> reached_;  // application commands that got past the check
  shell::PageBridge bridge_{
      shell_,
      [this](const std::string& label, bool local, const std::string& key) {
        return capability_.check(label, local, key);
      },
      [this](shell::AppCall c) {
        reached_.push_back(c.label + " " + c.command);
        c.answer(true, Json());
      },
      [this](const std::string& label, const std::string& event) { return capability_.check_event(label, event); }};
  std::shared_ptr<shell::plugins::StorePlugin> store_ = shell::plugins::make_store_plugin(data_.path());
};

// Every command of the command list from every window: the main window reaches each one, the
// other pages only what they read; no page but the main window reaches a write.
TEST_F(WindowRights, ApplicationCommandsPerWindow) {
  auto list = commands::build_command_list();
  ASSERT_TRUE(list.ok()) << list.error();
  size_t write_commands = 0;
  for (const auto* command : (*list)->ordered()) {
    const std::string& name = command->name;
    if (writes(name)) ++write_commands;
    EXPECT_TRUE(call("main", name, Json::object())) << name;
    for (const auto& [label, reads] : page_reads()) {
      const bool allowed = reads.count(name) > 0;
      if (allowed) {
        EXPECT_FALSE(writes(name)) << label << " may call the write " << name;
      }
      Json answer;
      EXPECT_EQ(call(label, name, Json::object(), &answer), allowed) << label << " " << name;
      if (!allowed) {
        EXPECT_EQ(answer, name + " not allowed on window \"" + label + "\"");
      }
    }
  }
  EXPECT_GT(write_commands, 50u) << "the list of commands lost its settings writes";
  for (const auto& [label, reads] : page_reads())
    for (const auto& name : reads) EXPECT_NE((*list)->find(name), nullptr) << label << " reads " << name;
  for (const std::string& r : reached_)
    EXPECT_TRUE(r.rfind("main ", 0) == 0 || !writes(r.substr(r.find(' ') + 1))) << r;
}

// Every window sends every event a page or the back end uses, to all pages and to one window:
// only the events its own page sends reach a listener. The widget cannot pose as the back end
// before the main window (a status, a consent request), nor the popup open a settings section.
TEST_F(WindowRights, PagesSendOnlyTheEventsTheirCodeSends) {
  const std::map<std::string, std::set<std::string>> sends{
      {"main", {"check-for-updates", "velto-open-section"}},
      {"notetaker_panel", {"velto-open-section"}},
  };
  const char* events[] = {"check-for-updates",          "velto-open-section", "notetaker-status", "notetaker-popup",
                          "notetaker-consent-required", "settings-changed",   "theme-changed"};
  std::vector<std::string> heard;
  for (const char* event : events)
    bridge_.listen(
        event, [&heard, event](const Json& payload) { heard.push_back(std::string(event) + " " + payload.dump()); });
  for (const auto& [label, unused] : page_reads()) {
    for (const std::string target : {"", "main"}) {
      for (const char* event : events) {
        SCOPED_TRACE(label + " " + event + " to " + (target.empty() ? "all" : target));
        heard.clear();
        const bool allowed = sends.count(label) && sends.at(label).count(event);
        Json answer;
        const bool answered =
            target.empty() ? call(label, "plugin:event|emit", Json{{"event", event}, {"payload", label}}, &answer)
                           : call(label, "plugin:event|emit_to",
                                  Json{{"event", event},
                                       {"target", Json{{"kind", "Window"}, {"label", target}}},
                                       {"payload", label}},
                                  &answer);
        EXPECT_EQ(answered, allowed) << answer.dump();
        // A window of no page of the application calls no plugin command at all.
        const std::string refusal =
            label == "a_seventh_window"
                ? std::string(target.empty() ? "plugin:event|emit" : "plugin:event|emit_to") +
                      " not allowed on window \"" + label + "\""
                : "sending the event " + std::string(event) + " not allowed on window \"" + label + "\"";
        if (!allowed) {
          EXPECT_EQ(answer, refusal);
        }
        // The back end hears what is sent to every page.
        EXPECT_EQ(heard.size(), allowed && target.empty() ? 1u : 0u);
      }
    }
  }
  // The main window is a page too: its own two events and no other.
  Json answer;
  EXPECT_TRUE(call("main", "plugin:event|emit", Json{{"event", "check-for-updates"}}, &answer)) << answer.dump();
  EXPECT_FALSE(call("main", "plugin:event|emit", Json{{"event", "notetaker-status"}}, &answer));
}

// The store plugin from every window, on the data folder's keys file: only the main window may
// load, read, change, clear or save a store (no other page uses one). Refused calls leave the
// file as it was, and a save from the main window keeps it readable by the user only.
TEST_F(WindowRights, StorePluginIsTheMainWindowsAlone) {
  const fs::path keys = data_.path() / "credentials.json";
  const std::string original = R"({"openai": "sk-kept-1"})";
  testing_support::write_file(keys, original);
  ASSERT_EQ(::chmod(keys.c_str(), 0600), 0);

  const char* commands[] = {"load",   "get",       "has", "keys",   "values", "entries", "length",
                            "reload", "get_store", "set", "delete", "clear",  "reset",   "save"};
  Json main_rid;
  ASSERT_TRUE(call("main", "plugin:store|load", Json{{"path", "credentials.json"}}, &main_rid));
  for (const auto& [label, unused] : page_reads()) {
    for (const char* command : commands) {
      Json args{{"rid", main_rid}, {"path", "credentials.json"}, {"key", "openai"}, {"value", ""}};
      Json answer;
      EXPECT_FALSE(call(label, std::string("plugin:store|") + command, args, &answer))
          << label << " " << command << ": " << answer.dump();
      EXPECT_EQ(answer, std::string("plugin:store|") + command + " not allowed on window \"" + label + "\"");
    }
    EXPECT_EQ(testing_support::read_file(keys), original) << label;
    EXPECT_EQ(mode_of(keys), 0600u) << label;
  }

  // The main window: every call goes through, and the saved file stays 0600, also when it was
  // found wider.
  ASSERT_EQ(::chmod(keys.c_str(), 0644), 0);
  Json rid;
  ASSERT_TRUE(call("main", "plugin:store|load", Json{{"path", "credentials.json"}}, &rid));
  for (const std::string command : commands) {
    if (command == "load" || command == "clear" || command == "reset") continue;
    Json args{{"rid", rid}, {"key", "openai"}, {"value", "sk-new-2"}};
    if (command == "get_store") args = Json{{"path", "credentials.json"}};
    if (command == "delete") args["key"] = "other";
    Json answer;
    EXPECT_TRUE(call("main", "plugin:store|" + command, args, &answer)) << command << " " << answer;
  }
  EXPECT_EQ(Json::parse(testing_support::read_file(keys)), Json({{"openai", "sk-new-2"}}));
  EXPECT_EQ(mode_of(keys), 0600u);
  EXPECT_TRUE(call("main", "plugin:store|clear", Json{{"rid", rid}}));
  EXPECT_TRUE(call("main", "plugin:store|save", Json{{"rid", rid}}));
  EXPECT_EQ(testing_support::read_file(keys), "{}");
  EXPECT_EQ(mode_of(keys), 0600u);
}

// Every page may close resources, but only its own: a close of the main window's store from any
// other window (or a made-up id, or the main window's own id from a page that never opened it)
// is refused, and the main window goes on reading, changing and saving its store as if nothing
// had been asked.
TEST_F(WindowRights, AWindowClosesOnlyTheResourcesItOpened) {
  const fs::path prefs = data_.path() / "prefs.json";
  testing_support::write_file(prefs, R"({"kept": 1})");
  Json rid;
  ASSERT_TRUE(call("main", "plugin:store|load", Json{{"path", "prefs.json"}}, &rid));
  ASSERT_TRUE(call("main", "plugin:store|set", Json{{"rid", rid}, {"key", "unsaved"}, {"value", "typed"}}));
  for (const char* label : config::kWindowLabels) {
    if (std::string(label) == "main") continue;
    SCOPED_TRACE(label);
    for (const Json& id : {rid, Json(rid.get<uint64_t>() + 1)}) {
      Json answer;
      EXPECT_FALSE(call(label, "plugin:resources|close", Json{{"rid", id}}, &answer)) << answer.dump();
      EXPECT_EQ(answer, "unknown resource id");
    }
    Json value;
    ASSERT_TRUE(call("main", "plugin:store|get", Json{{"rid", rid}, {"key", "unsaved"}}, &value)) << value.dump();
    EXPECT_EQ(value, Json::array({"typed", true}));
  }
  ASSERT_TRUE(call("main", "plugin:store|save", Json{{"rid", rid}}));
  EXPECT_EQ(Json::parse(testing_support::read_file(prefs)), Json({{"kept", 1}, {"unsaved", "typed"}}));
  // Its own close goes through, once.
  Json answer;
  EXPECT_TRUE(call("main", "plugin:resources|close", Json{{"rid", rid}}, &answer)) << answer.dump();
  EXPECT_FALSE(call("main", "plugin:resources|close", Json{{"rid", rid}}, &answer));
  EXPECT_FALSE(call("main", "plugin:store|get", Json{{"rid", rid}, {"key", "unsaved"}}, &answer));
}

// A plugin that only notes the calls that reach it.
class NotingPlugin : public shell::Plugin {
 public:
  explicit NotingPlugin(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  void invoke(const shell::PluginCall& call) override {
    reached.push_back(call.label + " " + call.command);
    call.resolve(nullptr);
  }
  std::vector<std::string> reached;

 private:
  std::string name_;
};

// What each window keeps of the user's secrets and of the system, through the bridge as the
// desktop run wires it (the real command handler and dispatcher, the settings store, the file
// plugin with the application's scope): only the main window gets API key texts, reads files
// (the key file among them), opens links, ends or restarts the process and updates it. The
// other pages get settings with every key text empty.
TEST_F(WindowRights, KeysFilesLinksAndTheProcessAreTheMainWindowsAlone) {
  settings::SettingsStore::Options options;
  options.path = data_.path() / "settings_store.json";
  options.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
  options.auto_save_delay = std::chrono::milliseconds(0);
  auto store = settings::SettingsStore::open(std::move(options));
  ASSERT_TRUE(store.ok()) << store.error();
  settings::set_default_settings_store(*store);
  ASSERT_TRUE((*store)
                  ->update_settings([](settings::AppSettings& s) { s.post_process_api_keys["openai"] = "sk-main-7"; })
                  .ok());
  ASSERT_TRUE((*store)->flush().ok());
  testing_support::write_file(data_.path() / "credentials.json", R"({"openai": "sk-main-7"})");

  auto list = commands::build_command_list();
  ASSERT_TRUE(list.ok()) << list.error();
  auto dispatcher = std::make_shared<commands::Dispatcher>(*list);
  auto context = std::make_shared<commands::AppContext>();
  shell::PageBridge bridge(
      shell_,
      [this](const std::string& label, bool local, const std::string& key) {
        return capability_.check(label, local, key);
      },
      desktop::page_command_handler(dispatcher, context));
  const fs::path resources = data_.path() / "resources";
  fs::create_directories(resources);
  ASSERT_TRUE(bridge
                  .add_plugin(shell::plugins::make_fs_plugin([this, resources](const fs::path& p) {
                    return capability_.fs_allowed(p, resources, data_.path());
                  }))
                  .ok());
  std::map<std::string, std::shared_ptr<NotingPlugin>> noting;
  for (const char* name : {"opener", "process", "updater", "dialog"}) {
    noting[name] = std::make_shared<NotingPlugin>(name);
    ASSERT_TRUE(bridge.add_plugin(noting[name]).ok());
  }
  auto send = [&](const std::string& label, const std::string& cmd, const Json& args, Json* value) {
    const size_t before = shell_.scripts(label).size();
    bridge.on_page_message(label, true, Json{{"cmd", cmd}, {"args", args}, {"callback", 1}, {"error", 2}}.dump());
    const auto scripts = shell_.scripts(label);
    if (scripts.size() != before + 1) return false;
    const std::string prefix = "window.__VELTO_IPC__ && window.__VELTO_IPC__.__deliver(";
    const std::string rest = scripts.back().substr(prefix.size());
    const auto comma = rest.find(", ");
    *value = Json::parse(rest.substr(comma + 2, rest.size() - comma - 4));
    return rest.substr(0, comma) == "1";
  };

  const std::pair<const char*, Json> system_calls[] = {
      {"plugin:fs|read_file", Json{{"path", (data_.path() / "credentials.json").string()}}},
      {"plugin:fs|read_text_file", Json{{"path", (data_.path() / "settings_store.json").string()}}},
      {"plugin:opener|open_url", Json{{"url", "https://example.org/"}}},
      {"plugin:process|exit", Json{{"code", 0}}},
      {"plugin:process|restart", Json::object()},
      {"plugin:updater|download_and_install", Json::object()},
      {"plugin:dialog|open", Json::object()},
  };
  for (const char* label : config::kWindowLabels) {
    SCOPED_TRACE(label);
    const bool main = std::string(label) == "main";
    Json settings;
    ASSERT_TRUE(send(label, "get_app_settings", Json::object(), &settings)) << settings.dump();
    EXPECT_EQ(settings["post_process_api_keys"]["openai"], main ? "sk-main-7" : "");
    for (const auto& [key, text] : settings["post_process_api_keys"].items()) {
      EXPECT_TRUE(main || text == "") << key;
    }
    EXPECT_EQ(settings["history_limit"], 5) << "the rest of the settings reaches every page";
    for (const auto& [cmd, args] : system_calls) {
      Json answer;
      EXPECT_EQ(send(label, cmd, args, &answer), main) << cmd << ": " << answer.dump();
      if (!main) {
        EXPECT_EQ(answer, std::string(cmd) + " not allowed on window \"" + label + "\"");
      }
    }
  }
  for (const auto& [name, plugin] : noting)
    for (const std::string& r : plugin->reached) EXPECT_EQ(r.rfind("main ", 0), 0u) << name << ": " << r;
  settings::set_default_settings_store(nullptr);
}

// A link in the data folder cannot lead the store out of it, neither at load nor at save.
TEST_F(WindowRights, StoreFilesStayInsideTheDataFolder) {
  testing_support::TempDir outside;
  fs::create_symlink(outside.path(), data_.path() / "away");
  fs::create_symlink(outside.path() / "prefs.json", data_.path() / "prefs.json");
  fs::create_directories(data_.path() / "inside");
  fs::create_symlink(data_.path() / "inside", data_.path() / "here");
  Json answer;
  for (const char* path : {"away/prefs.json", "prefs.json", "away"}) {
    EXPECT_FALSE(call("main", "plugin:store|load", Json{{"path", path}}, &answer)) << path;
    EXPECT_EQ(answer, std::string("store path ") + path + " must stay inside the application's data folder");
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A store opened where a link to outside is put later is not saved through it.
  Json rid;
  ASSERT_TRUE(call("main", "plugin:store|load", Json{{"path", "later/prefs.json"}}, &rid));
  ASSERT_TRUE(call("main", "plugin:store|set", Json{{"rid", rid}, {"key", "a"}, {"value", 1}}));
  fs::create_symlink(outside.path(), data_.path() / "later");
  EXPECT_FALSE(call("main", "plugin:store|save", Json{{"rid", rid}}, &answer));
  EXPECT_TRUE(fs::is_empty(outside.path())) << answer;

  // A link that stays inside is fine.
  ASSERT_TRUE(call("main", "plugin:store|load", Json{{"path", "here/prefs.json"}}, &rid));
  ASSERT_TRUE(call("main", "plugin:store|set", Json{{"rid", rid}, {"key", "a"}, {"value", 1}}));
  EXPECT_TRUE(call("main", "plugin:store|save", Json{{"rid", rid}}, &answer)) << answer;
  EXPECT_EQ(Json::parse(testing_support::read_file(data_.path() / "inside" / "prefs.json")), Json({{"a", 1}}));
  EXPECT_EQ(mode_of(data_.path() / "inside" / "prefs.json"), 0600u);
}

}  // namespace
}  // namespace velto
