/*
 * Runs the application commands by name through the fixture's dispatcher and checks what each
 * leaves behind: the answer or error text, the stored settings, the emitted events and the lines
 * noted by the fake services. A test steers a command by setting fields of the fakes before the
 * call, or by registering another object in the context between calls. The folder tests build a
 * context of their own for each row of their tables. The opener test goes round the dispatcher and
 * lets LinuxAppServices start real programs. Two tests change state that belongs to the whole
 * process, the file log level and PATH, and put it back at their end.
 */
#include "commands/app/app_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/app/app_services.h"
#include "commands/app/command_fixture.h"
#include "logging/logger.h"
#include "settings/updater_flag.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velto::commands {
namespace {

using nlohmann::json;
using testing::CommandTest;

class AppCommandTest : public CommandTest {};

// The delay is first moved to 77, away from the default of 20, so that the two answers can be told
// apart: a defaults command that read the store would answer 77.
TEST_F(AppCommandTest, SettingsSnapshotAndDefaults) {
  ASSERT_TRUE(call("change_paste_delay_ms_setting", R"({"ms":77})").ok);
  auto a = call("get_app_settings");
  ASSERT_TRUE(a.ok) << a.error();
  // Counts the top-level keys of the snapshot, so adding or removing a setting means changing this
  // number too.
  EXPECT_EQ(a.value.size(), 66u);
  // In an object sorted by key "bindings" would come before this one, so the check also shows that
  // the snapshot keeps its own key order.
  EXPECT_EQ(a.value.begin().key(), "settings_schema_version");
  EXPECT_EQ(a.value.at("paste_delay_ms"), 77);
  EXPECT_EQ(a.value.at("bindings").size(), 3u);

  // The whole stored value is compared as text, so a change to any key by the defaults command
  // would show, not only one to the delay.
  const std::string stored_before = store_->stored_value()->dump();
  auto d = call("get_default_settings");
  ASSERT_TRUE(d.ok) << d.error();
  EXPECT_EQ(d.value.at("paste_delay_ms"), 20);
  EXPECT_EQ(d.value.at("bindings").size(), 3u);
  EXPECT_TRUE(d.value.at("bindings").contains("transcribe_with_post_process"));
  EXPECT_EQ(store_->stored_value()->dump(), stored_before) << "defaults are not stored";
}

TEST_F(AppCommandTest, FolderPathsAndOpeners) {
  const auto data = dir_.path() / "data";
  // One command with its expected answer and the exact lines the services should note. The two
  // path commands expect an empty list: they only report a folder and must not open it.
  struct Case {
    std::string command;
    bool ok;
    json answer;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"get_app_dir_path", true, data.string(), {}},
      {"get_log_dir_path", true, (data / "logs").string(), {}},
      {"open_recordings_folder", true, nullptr, {"open:" + (data / "recordings").string()}},
      {"open_app_data_dir", true, nullptr, {"open:" + data.string()}},
      {"open_log_dir", true, nullptr, {"open:" + (data / "logs").string()}},
  };
  for (const auto& c : cases) {
    // New services and a new context for each row keep the noted calls of one command out of the
    // next row's comparison. The dispatcher can be shared because the context is handed over with
    // each call.
    auto services = std::make_shared<testing::FakeServices>();
    services->data_dir = data;
    auto app = std::make_shared<AppContext>();
    app->state.manage<AppServices>(services);
    auto a = testing::invoke(*dispatcher_, app, c.command);
    EXPECT_EQ(a.ok, c.ok) << c.command;
    // The round trip through text gives the answer the same json type as the expected value before
    // the two are compared.
    EXPECT_EQ(json::parse(a.value.dump()), c.answer) << c.command;
    EXPECT_EQ(services->calls(), c.calls) << c.command;
  }
}

// The processes of this one, children of the test, that have ended and were not reaped.
int zombie_children() {
  int zombies = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes have no readable stat line, and a process may vanish
    // during the scan; both are passed over.
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Reading starts after the last parenthesis. For "12 (a) b) Z 7 1" the rest is " Z 7 1", which
    // gives state Z and parent 7; splitting the whole line at blanks would have taken "b)" for the
    // state.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    // State Z is a process that has ended but has not been waited for. The count covers every
    // child of the test process, not only the programs started by the opener.
    if (ppid == getpid() && state == 'Z') ++zombies;
  }
  return zombies;
}

// The desktop's default opener ("xdg-open", here a stand-in that notes its argument and ends at
// once) is reaped when it ends, however many folders the user opens.
TEST(LinuxAppServices, OpenedProgramsAreReapedWhenTheyEnd) {
  testing_support::TempDir dir;
  const auto out = dir.path() / "opened";
  // The script appends one line for each start, so the number of lines in the file is the number
  // of programs that ran.
  testing_support::write_file(dir.path() / "xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + out.string() + "\"\n");
  ASSERT_EQ(chmod((dir.path() / "xdg-open").c_str(), 0755), 0);
  // Copied into a string before setenv, which may invalidate the pointer that getenv returned.
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  ASSERT_EQ(setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1), 0);
  LinuxAppServices services;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(services.open_path(dir.path() / std::to_string(i)).ok());
  // Counts line ends, so a file that does not exist yet or holds no full line is simply not at
  // three.
  const auto lines = [&] {
    const std::string text = testing_support::read_file(out);
    return std::count(text.begin(), text.end(), '\n');
  };
  // This wait must come first. Before the programs have run there may be no zombies either, and
  // the next check would pass without having seen any reaping.
  EXPECT_TRUE(testing_support::eventually([&] { return lines() == 3; }, testing_support::kPatience));
  EXPECT_TRUE(testing_support::eventually([] { return zombie_children() == 0; }, testing_support::kPatience))
      << zombie_children() << " opened programs were left unreaped";
  // Both waits use EXPECT, which goes on after a failure, so PATH is put back even when one of
  // them times out.
  setenv("PATH", path.c_str(), 1);
}

// Every row has an opener that fails, yet the rows without a known home expect the path error.
// That fixes the order inside the commands: the folder is looked up first, and the opener is not
// reached without one. Each command puts its own context in front of the cause.
TEST_F(AppCommandTest, FolderFailuresCarryTheirContext) {
  struct Case {
    std::string command;
    bool home_known;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"get_app_dir_path", false, "Failed to get app data directory: unknown path"},
      {"get_log_dir_path", false, "Failed to get log directory: unknown path"},
      {"open_recordings_folder", false, "Failed to get app data directory: unknown path"},
      {"open_app_data_dir", false, "Failed to get app data directory: unknown path"},
      {"open_log_dir", false, "Failed to get log directory: unknown path"},
      {"open_recordings_folder", true, "Failed to open recordings folder: No such file or directory"},
      {"open_app_data_dir", true, "Failed to open app data directory: No such file or directory"},
      {"open_log_dir", true, "Failed to open log directory: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto services = std::make_shared<testing::FakeServices>();
    // Left unset, data_dir makes both path methods of the fake answer "unknown path".
    if (c.home_known) services->data_dir = dir_.path();
    services->open_error = "No such file or directory";
    auto app = std::make_shared<AppContext>();
    app->state.manage<AppServices>(services);
    auto a = testing::invoke(*dispatcher_, app, c.command);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.error(), c.error) << c.command;
  }
}

TEST_F(AppCommandTest, SetLogLevelTakesNamesAndNumbers) {
  // The level belongs to the whole process and not to the fixture, so it is saved here and
  // restored at the end for the tests that follow.
  const uint8_t saved_level = log::file_log_level;
  struct Case {
    std::string args;
    bool ok;
    std::string stored_or_error;
    uint8_t file_level;
  };
  // The argument counts up from trace and the file level counts down, so an accepted number n
  // gives file level 6 - n: 1 gives 5, 4 gives 2 and 5 gives 1. The order of the rows matters: the
  // refused ones expect level 3 because the "info" row before them set it. 4.0 is refused although
  // its value is in range, since json reads it as a floating point number, and names must match in
  // case.
  const std::vector<Case> cases = {
      {R"({"level":"warn"})", true, "warn", 2},
      {R"({"level":1})", true, "trace", 5},
      {R"({"level":4})", true, "warn", 2},
      {R"({"level":5})", true, "error", 1},
      {R"({"level":"info"})", true, "info", 3},
      {R"({"level":0})", false,
       "invalid args `level` for command `set_log_level`: invalid value: integer `0`, expected 1-5", 3},
      {R"({"level":6})", false,
       "invalid args `level` for command `set_log_level`: invalid value: integer `6`, expected 1-5", 3},
      {R"({"level":-1})", false,
       "invalid args `level` for command `set_log_level`: invalid value: integer `-1`, expected 1-5", 3},
      {R"({"level":4.0})", false,
       "invalid args `level` for command `set_log_level`: invalid type: floating point `4.0`, expected a log level "
       "name or 1-5",
       3},
      {R"({"level":"Warn"})", false,
       "invalid args `level` for command `set_log_level`: unknown variant `Warn`, expected one of `trace`, `debug`, "
       "`info`, `warn`, `error`",
       3},
  };
  for (const auto& c : cases) {
    auto a = call("set_log_level", c.args);
    EXPECT_EQ(a.ok, c.ok) << c.args;
    // The third column holds the stored name for an accepted row and the full error text for a
    // refused one.
    if (c.ok)
      EXPECT_EQ(stored_key("log_level"), c.stored_or_error) << c.args;
    else
      EXPECT_EQ(a.error(), c.stored_or_error);
    // Checked for refused rows as well, which shows that a bad argument is turned down before the
    // running logger is touched.
    EXPECT_EQ(log::file_log_level.load(), c.file_level) << c.args;
  }
  EXPECT_EQ(stored_key("log_level"), "info") << "refused calls change nothing";
  EXPECT_TRUE(emitter_->events().empty());
  log::file_log_level = saved_level;
}

TEST_F(AppCommandTest, UpdateCheckTrigger) {
  // The expectations below describe a run in which the updater is not switched off by the
  // environment; otherwise the test is skipped and not failed.
  if (settings::updater_disabled()) GTEST_SKIP() << "NODRA_DISABLE_UPDATER is set for this run";
  ASSERT_TRUE(call("trigger_update_check").ok);
  ASSERT_EQ(emitter_->events().size(), 1u);
  EXPECT_EQ(emitter_->events()[0].name, "check-for-updates");
  EXPECT_TRUE(emitter_->events()[0].payload.is_null());
  ASSERT_TRUE(call("change_update_checks_setting", R"({"enabled":false})").ok);
  ASSERT_TRUE(call("trigger_update_check").ok);
  // Counted by event name, so an event of another name sent by the setting change does not disturb
  // the check. The count stays at the one event from before, although the second trigger also
  // answered ok.
  EXPECT_EQ(emitter_->payloads("check-for-updates").size(), 1u) << "checks off: nothing emitted";
  EXPECT_EQ(call("is_update_checks_locked").value, false);
}

// Reports whatever binding the test has set; an empty one stands for no recording in progress.
struct FakeRecorder : RecordingBindingSource {
  std::optional<std::string> binding;
  std::optional<std::string> recording_binding_id() override { return binding; }
};
// Keeps the posted inputs in order and without a lock. The test reads them after the call has
// returned, so it relies on the command having posted by then.
struct FakeCoordinator : TranscriptionInputSink {
  std::vector<CoordinatorInput> inputs;
  void post_input(CoordinatorInput input) override { inputs.push_back(std::move(input)); }
};

// Goes through the states in turn: no recorder, a recorder that is idle, a recording without a
// coordinator, a coordinator without a recording, and both together. Only the last one posts an
// input; the others still succeed.
TEST_F(AppCommandTest, FinishRecordingPostsASyntheticTogglePressOnlyWhileRecording) {
  // No recorder registered yet.
  EXPECT_EQ(call("finish_recording").value, nullptr);
  auto recorder = std::make_shared<FakeRecorder>();
  // Registered under the interface type, because the application looks up its managed objects by
  // type and knows nothing of the fake.
  app_->state.manage<RecordingBindingSource>(recorder);
  EXPECT_EQ(call("finish_recording").value, nullptr);
  recorder->binding = "transcribe_with_post_process";
  {
    // The capture is confined to this block, so it sees the log of this one call only.
    testing_support::LogCapture logs;
    EXPECT_TRUE(call("finish_recording").ok);
    EXPECT_TRUE(logs.contains("TranscriptionCoordinator not initialized"));
  }
  auto coordinator = std::make_shared<FakeCoordinator>();
  app_->state.manage<TranscriptionInputSink>(coordinator);
  recorder->binding.reset();
  EXPECT_TRUE(call("finish_recording").ok);
  EXPECT_TRUE(coordinator->inputs.empty()) << "nothing records: nothing posted";
  recorder->binding = "transcribe";
  EXPECT_TRUE(call("finish_recording").ok);
  ASSERT_EQ(coordinator->inputs.size(), 1u);
  const auto& in = coordinator->inputs[0];
  // The id comes from the recorder and is passed on unchanged, so the input names the binding that
  // started the recording.
  EXPECT_EQ(in.binding_id, "transcribe");
  EXPECT_EQ(in.hotkey, "overlay");
  EXPECT_TRUE(in.pressed);
  EXPECT_EQ(in.activation, settings::ShortcutActivation::Toggle);
  EXPECT_EQ(in.hold_threshold_ms, 0u);
  EXPECT_TRUE(in.synthetic);
}

TEST_F(AppCommandTest, InputSimulatorInitialisesOnceAndRetriesAfterFailure) {
  services_->simulator_error = "permission denied";
  auto a = call("initialize_input_simulator");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "Failed to initialize input system: permission denied");
  // A failed attempt must leave no state behind, as its presence is what makes later calls return
  // early.
  EXPECT_FALSE(app_->state.has<InputSimulatorState>());
  services_->simulator_error.reset();
  EXPECT_TRUE(call("initialize_input_simulator").ok);
  EXPECT_TRUE(app_->state.has<InputSimulatorState>());
  EXPECT_TRUE(call("initialize_input_simulator").ok);
  const auto calls = services_->calls();
  // The failed first call and the successful second one each created a simulator; the third found
  // the state in place.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create_input_simulator"), 2) << "no third creation";
}

TEST_F(AppCommandTest, ShortcutsFallBackToTheShellWhenTheHookFails) {
  // The fallback is only reached from the hook implementation, so the test first makes sure that
  // this is what a new store holds.
  ASSERT_EQ(stored().keyboard_implementation, settings::KeyboardImplementation::NodraKeys);
  services_->hook_error = "no input device access";
  testing_support::LogCapture logs;
  auto a = call("initialize_shortcuts");
  ASSERT_TRUE(a.ok) << a.error();
  // The exact order counts: the hook is tried first, the shell takes over after its failure, and
  // the secure input step comes last in either case.
  EXPECT_EQ(services_->calls(), (std::vector<std::string>{"init_nodra_keys", "init_shell", "secure_input"}));
  EXPECT_EQ(stored_key("keyboard_implementation"), "shell");
  EXPECT_TRUE(logs.contains("Failed to initialize nodra-keys shortcuts: no input device access"));
  EXPECT_TRUE(app_->state.has<ShortcutsInitialized>());
  EXPECT_TRUE(emitter_->events().empty()) << "the fallback is saved without an event";
  // A second call touches nothing.
  EXPECT_TRUE(call("initialize_shortcuts").ok);
  // Still the three lines of the first call, so neither the hook nor the shell was started again.
  EXPECT_EQ(services_->calls().size(), 3u);
}

TEST_F(AppCommandTest, ShortcutsThroughTheHookWhenItStarts) {
  EXPECT_TRUE(call("initialize_shortcuts").ok);
  // No "init_shell" here: the shell is left alone when the hook starts, and the stored
  // implementation stays as it was.
  EXPECT_EQ(services_->calls(), (std::vector<std::string>{"init_nodra_keys", "secure_input"}));
  EXPECT_EQ(stored_key("keyboard_implementation"), "nodra_keys");
}

TEST_F(AppCommandTest, Probes) {
  services_->battery = true;
  services_->apple_intelligence = 1;
  services_->portable = true;
  EXPECT_EQ(call("is_laptop").value, true);
  EXPECT_EQ(call("check_apple_intelligence_available").value, true);
  EXPECT_EQ(call("is_portable").value, true);
  services_->battery = false;
  services_->apple_intelligence = 2;  // only 1 means available
  services_->portable = false;
  EXPECT_EQ(call("is_laptop").value, false);
  EXPECT_EQ(call("check_apple_intelligence_available").value, false);
  EXPECT_EQ(call("is_portable").value, false);
  // In the fake the error takes precedence over the battery flag. The command passes the text on
  // as it is, without the context that the folder commands add.
  services_->battery_error = "Permission denied";
  auto a = call("is_laptop");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "Permission denied");
}

TEST_F(AppCommandTest, WindowAndCancel) {
  EXPECT_EQ(call("show_main_window_command").value, nullptr);
  EXPECT_EQ(call("cancel_operation").value, nullptr);
  EXPECT_EQ(services_->calls(), (std::vector<std::string>{"show_main_window", "cancel"}));
}

// The snapshot of this very process: every key present, in order, and no dictation model
// without a transcription manager.
TEST_F(AppCommandTest, PerfSnapshotOfTheRunningProcess) {
  auto a = call("perf_snapshot");
  ASSERT_TRUE(a.ok) << a.error();
  std::vector<std::string> keys;
  // The keys are gathered in the order of the answer and compared as a list, so a moved key fails
  // as well as a missing one.
  for (auto it = a.value.begin(); it != a.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu_percent", "memory_mb", "peak_memory_mb", "cores", "dictation_model",
                                            "dictation_model_loaded", "battery", "recording", "recent", "os",
                                            "version"}));
  EXPECT_GT(a.value.at("memory_mb").get<double>(), 0.0);
  EXPECT_GE(a.value.at("cores").get<uint32_t>(), 1u);
  EXPECT_TRUE(a.value.at("dictation_model").is_null());
  EXPECT_FALSE(a.value.at("dictation_model_loaded").get<bool>());
  // The fixture registers no recording source, so there is no recording to report.
  EXPECT_TRUE(a.value.at("recording").is_null());
  EXPECT_TRUE(a.value.at("recent").is_array() && a.value.at("recent").empty());
  EXPECT_FALSE(a.value.at("version").get<std::string>().empty());
}

}  // namespace
}  // namespace velto::commands
