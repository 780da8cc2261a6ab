// Every command of the front-end contract, called through the command context of a desktop run
// built the way the executable builds it: the GTK shell on a private X server, a private sound
// server and session bus, a data folder with a small speech model. A command whose handler asks
// for an object the run never registered answers "state not managed", and the page that called
// it can only show a failure; none may. The objects that commands look up in their bodies, and
// that have a stand-in or a silent way out when missing, must be the run's own too.
//
// This binary is also the run's speech-engine worker: the engine supervisor starts the current
// executable with "--transcribe-worker", as it starts the real one.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "commands/app/app_services.h"
#include "commands/app/shortcut_service.h"
#include "commands/app/window_services.h"
#include "commands/command_list.h"
#include "commands/history/retry_transcription.h"
#include "commands/table/command_interface.h"
#include "commands/table/command_table.h"
#include "config/embedded_assets.h"
#include "lib/desktop_run.h"
#include "lib/roles.h"
#include "lib/testing/desktop_dictation_support.h"
#include "managers/audio/audio_recording_manager.h"
#include "managers/transcription/transcription_manager.h"
#include "notetaker/core/notetaker.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/shell/web_engine_signals.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace desktop_testing;
using commands::TypeDefinition;
using commands::TypeExpr;
using nlohmann::json;

// A JSON value that the decoder of `type` takes: empty texts and lists, zero numbers, null for
// nullable values, the first variant of an enumeration, and every field of a record.
json sample(const TypeExpr& type, const commands::TypeRegistry& types) {
  switch (type.kind) {
    case TypeExpr::Kind::String: return "";
    case TypeExpr::Kind::Bool: return false;
    case TypeExpr::Kind::F32:
    case TypeExpr::Kind::F64: return 0.5;
    case TypeExpr::Kind::Nullable:
    case TypeExpr::Kind::Unit: return nullptr;
    case TypeExpr::Kind::List: return json::array();
    case TypeExpr::Kind::Map: return json::object();
    case TypeExpr::Kind::Named: {
      const TypeDefinition* def = types.find(type.name);
      if (!def) return nullptr;
      switch (def->body) {
        case TypeDefinition::Body::Alias: return sample(*def->alias, types);
        case TypeDefinition::Body::Record: {
          json out = json::object();
          for (const auto& f : def->fields)
            if (!f.optional) out[f.name] = sample(f.type, types);
          return out;
        }
        case TypeDefinition::Body::Enum: {
          if (def->variants.empty()) return nullptr;
          const auto& v = def->variants.front();
          json fields = json::object();
          for (const auto& f : v.fields)
            if (!f.optional) fields[f.name] = sample(f.type, types);
          if (def->tag) {
            fields[*def->tag] = v.name;
            return fields;
          }
          if (v.has_fields) return json{{v.name, fields}};
          return v.name;
        }
        case TypeDefinition::Body::Placeholder: return nullptr;
      }
      return nullptr;
    }
    default: return 0;  // every integer kind
  }
}

// Arguments with a meaning: the ones a page sends, so the body runs as it would for a user (and
// nothing is fetched from the network, opened on the desktop or started for long).
const std::map<std::string, json>& meaningful_arguments() {
  static const std::map<std::string, json> args = {
      {"change_binding", {{"id", "transcribe"}, {"binding", "ctrl+alt+k"}}},
      {"reset_binding", {{"id", "transcribe"}}},
      {"change_keyboard_implementation_setting", {{"implementation", "nodra_keys"}}},
      {"start_nodra_keys_recording", {{"bindingId", "transcribe"}}},
      {"set_log_level", {{"level", "debug"}}},
      {"run_keyboard_diagnostic", {{"durationSecs", 1}}},
      {"change_theme_setting", {{"theme", "light"}}},
      {"change_sound_theme_setting", {{"theme", "marimba"}}},
      {"change_show_tray_icon_setting", {{"enabled", true}}},
      {"set_active_model", {{"modelId", "tiny-parakeet"}}},
      {"get_model_info", {{"modelId", "tiny-parakeet"}}},
      // Not in the catalogue: nothing is downloaded or deleted.
      {"download_model", {{"modelId", "no-such-model"}}},
      {"delete_model", {{"modelId", "no-such-model"}}},
      {"cancel_download", {{"modelId", "no-such-model"}}},
      // A provider that does not exist: no request leaves the machine.
      {"fetch_post_process_models", {{"providerId", "no-such-provider"}}},
      {"update_history_limit", {{"limit", 50}}},
      {"update_recording_retention_period", {{"period", "never"}}},
      {"get_history_entries", {{"cursor", nullptr}, {"limit", 30}}},
      {"notetaker_start", {{"title", "Sweep"}}},
      {"play_test_sound", {{"soundType", "start"}}},
  };
  return args;
}

struct Answer {
  bool answered = false;
  bool ok = false;
  json value;
};

Answer call(commands::Dispatcher& dispatcher, const std::shared_ptr<commands::AppContext>& context,
            const std::string& name, json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  commands::CommandCall c;
  c.name = name;
  c.payload = std::move(args);
  c.app = context;
  c.reply = std::make_shared<commands::ReplyChannel>([promise](bool ok, nlohmann::ordered_json v) {
    promise->set_value(Answer{true, ok, json::parse(v.dump())});
  });
  commands::deliver_call(dispatcher, std::move(c));
  if (future.wait_for(120s) != std::future_status::ready) return Answer{};
  return future.get();
}

class DesktopCommands : public x11_testing::X11Suite {
 protected:
  static void SetUpTestSuite() { start_server("1024x768x24"); }
};

TEST_F(DesktopCommands, EveryCommandReachesTheObjectsItNeeds) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  std::string reason;
  auto bus = x11_testing::SessionBus::start(root.path() / "bus", &reason);
  if (!bus) GTEST_SKIP() << reason;
  // The run finds its folders, display and buses as the executable does, through the process
  // environment; the system's opener is a stand-in that only notes what it was asked to open.
  const fs::path bin = root.path() / "bin";
  fs::create_directories(bin);
  testing_support::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/opened\"\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  fs::create_directories(root.path() / "runtime");
  fs::permissions(root.path() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  const std::map<std::string, std::string> env = {{"HOME", root.path().string()},
                                                  {"XDG_DATA_HOME", root.path().string()},
                                                  {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                                                  {"XDG_CACHE_HOME", (root.path() / "cache").string()},
                                                  {"XDG_RUNTIME_DIR", (root.path() / "runtime").string()},
                                                  {"DISPLAY", display()},
                                                  {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                                                  {"NO_AT_BRIDGE", "1"},
                                                  {"PATH", bin.string() + ":" + getenv("PATH")}};
  for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
  // The executable's own first step: SIGUSR1 and SIGUSR2 stay the application's.
  shell::move_web_engine_signal_off({SIGUSR1, SIGUSR2});
  unsetenv("WAYLAND_DISPLAY");
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data, [](settings::AppSettings& s) {
    s.onboarding_completed = true;
    s.update_checks_enabled = false;
    s.show_whats_new_on_update = false;
  });

  auto context = std::make_shared<commands::AppContext>();
  auto iface = commands::setup_command_interface(context);
  ASSERT_TRUE(iface.ok()) << iface.error();
  const config::AppContextValue app_context = config::build_app_context(config::embedded_assets());
  const shell::PageFacts facts{"x86_64", "6.1", std::string("en-US")};
  auto opened = shell::open_gtk_shell(desktop::shell_options(app_context, facts, false));
  ASSERT_TRUE(opened.ok()) << opened.error();
  // Never destroyed either: a command the pages called may still answer through the shell from a
  // runtime thread after the run ends (the run leaves it alive, as the executable does).
  shell::Shell* const gtk = opened.value().release();
  cli::CliArgs args;
  args.start_hidden = true;
  std::string fatal_error;
  // Built and run on this thread, the shell's main thread, as the executable does, and never
  // destroyed (see main below).
  auto* run = new desktop::DesktopRun({gtk, context, iface.value().dispatcher, &app_context, facts,
                                       args, [&](const std::string& message, const std::string& error) {
                                         fatal_error = message + ": " + error;
                                         gtk->exit(1);
                                       }});
  shell::ShellEvents events = run->events();
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  events.ready = [ready_step = events.ready, &mu, &cv, &ready] {
    ready_step();
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  };

  auto list = commands::build_command_list();
  ASSERT_TRUE(list.ok()) << list.error();
  commands::TypeRegistry types;
  std::vector<std::string> unwired, unanswered, called;
  std::thread sweeper([&] {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return ready; });
    }
    for (const commands::CommandDefinition* command : (*list)->ordered()) {
      const commands::CommandDescription d = command->describe(types);
      json payload = json::object();
      for (const auto& a : d.arguments) payload[commands::camel_case_key(a.name)] = sample(a.type, types);
      if (auto it = meaningful_arguments().find(d.name); it != meaningful_arguments().end())
        for (const auto& [key, value] : it->second.items()) payload[key] = value;
      const Answer answer = call(*iface.value().dispatcher, context, d.name, payload);
      called.push_back(d.name);
      if (!answer.answered) {
        unanswered.push_back(d.name + " " + payload.dump());
        continue;
      }
      const std::string text = answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
      if (!answer.ok && text.find("state not managed") != std::string::npos) unwired.push_back(d.name + ": " + text);
    }
    gtk->exit(0);
  });
  const int status = gtk->run(std::move(events));
  sweeper.join();

  EXPECT_EQ(status, 0) << fatal_error;
  EXPECT_EQ(called.size(), commands::kCommandCount);
  std::string listed;
  for (const auto& line : unwired) listed += "  " + line + "\n";
  EXPECT_TRUE(unwired.empty()) << "commands without the objects they need:\n" << listed;
  listed.clear();
  for (const auto& line : unanswered) listed += "  " + line + "\n";
  EXPECT_TRUE(unanswered.empty()) << "commands that never answered:\n" << listed;

  // What command bodies look up themselves, each with a stand-in or a silent way out.
  struct Looked {
    const char* what;
    bool present;
  };
  const Looked looked[] = {
      {"AppServices", context->state.has<commands::AppServices>()},
      {"WindowServices", context->state.has<commands::WindowServices>()},
      {"ShortcutService", context->state.has<commands::ShortcutService>()},
      {"TranscriptionInputSink", context->state.has<commands::TranscriptionInputSink>()},
      {"RecordingBindingSource", context->state.has<commands::RecordingBindingSource>()},
      {"HistoryPostProcessor", context->state.has<commands::HistoryPostProcessor>()},
      {"AudioRecordingManager", context->state.has<audio::AudioRecordingManager>()},
      {"TranscriptionManager", context->state.has<transcription::TranscriptionManager>()},
      {"Notetaker", context->state.has<notetaker::Notetaker>()},
  };
  for (const Looked& l : looked) EXPECT_TRUE(l.present) << l.what << " is not managed by the desktop run";
  // The folder commands reached the system's opener.
  EXPECT_NE(testing_support::read_file(bin / "opened").find(data.string()), std::string::npos);
  std::fflush(stdout);
}

}  // namespace
}  // namespace velto

// The run's threads (engine supervisor, notetaker loops, runtime pools) are still going when the
// test ends, as they are when the application leaves: the process ends without destroying what
// they use.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (velto::choose_role(args) == velto::Role::TranscribeWorker) return velto::run_transcribe_worker();
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
