#pragma once
// What the end-to-end dictation tests share: a data folder holding a small speech model (synthetic,
// or the trained one that hears words) and the settings that select it, the real executable
// started as a child with its log at hand, and one spoken dictation driven by SIGUSR2 with a phrase
// played into the private sound server.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/models/parakeet/parakeet_test_model.h"
// DesktopLaunch::artifacts() is where the tests that use this header keep their screenshots too.
#include "lib/testing/desktop_launch.h"
#include "managers/history/history_manager.h"
#include "models/trained_words/trained_words.h"
#include "platform/credentials/credential_store.h"
#include "settings/settings_store.h"
#include "support/eventually.h"
#include "support/process.h"

namespace velto::desktop_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::eventually;

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How many times `needle` stands in `text` (lines of a log, say), not overlapping.
inline size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Settings in `data` that select `model_id`, with the voice gate, the chimes and the muting of the
// speakers while recording off, and no trailing space; `more` changes further settings. The
// private sound server's microphone hears its speakers: muting them, as the factory settings do,
// would record silence.
inline void store_dictation_settings(const fs::path& data, const std::string& model_id,
                                     const std::function<void(settings::AppSettings&)>& more) {
  settings::SettingsStore::Options o;
  o.path = data / "settings_store.json";
  o.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
  o.auto_save_delay = 0ms;
  auto store = settings::SettingsStore::open(std::move(o));
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_TRUE(store.value()
                  ->update_settings([&](settings::AppSettings& s) {
                    s.selected_model = model_id;
                    s.vad_enabled = false;
                    s.audio_feedback = false;
                    s.mute_while_recording = false;
                    s.append_trailing_space = false;
                    if (more) more(s);
                  })
                  .ok());
  ASSERT_TRUE(store.value()->flush().ok());
}

// Writes "tiny-parakeet" (random weights: it says something, whatever it hears) into `data`/models
// and the settings that select it (see store_dictation_settings).
inline void prepare_dictation_data(const fs::path& data, const std::function<void(settings::AppSettings&)>& more = {}) {
  engine_testing::ParakeetSpec spec;
  engine_testing::GgufBuilder builder;
  engine_testing::fill_parakeet_model(builder, spec);
  fs::create_directories(data / "models");
  ASSERT_TRUE(builder.write(data / "models" / "tiny-parakeet.gguf"));
  store_dictation_settings(data, "tiny-parakeet", more);
}

// As prepare_dictation_data with the trained-words model, which hears the words of its vocabulary,
// so that a test can check the words that land.
inline void prepare_trained_dictation_data(const fs::path& data,
                                           const std::function<void(settings::AppSettings&)>& more = {}) {
  ASSERT_TRUE(trained_words::install_model(data));
  store_dictation_settings(data, trained_words::kModelId, more);
}

// The executable as a child, with standard output and error in a file.
class VeltoChild {
 public:
  VeltoChild(fs::path data, fs::path console) : data_(std::move(data)), console_(std::move(console)) {}
  ~VeltoChild() { stop(); }

  // `args` follow the executable's path. A `wrapper` (a tracer, say) runs the executable: its words
  // come before the executable's path, and signals go to the executable's own process under it.
  void start(const std::map<std::string, std::optional<std::string>>& env_changes, std::vector<std::string> args,
             const std::vector<std::string>& wrapper = {}) {
    // Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
    testing_support::ChildEnvironment env(env_changes);
    args.insert(args.begin(), testing_support::velto_executable().string());
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    wrapped_ = !wrapper.empty();
    app_ = -1;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string console = console_.string();
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int out_fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out_fd, 1);
      dup2(out_fd, 2);
      execve(argv[0], argv.data(), env.envp());
      _exit(127);
    }
  }
  void signal(int sig) { kill(app(), sig); }
  pid_t pid() const { return pid_; }
  // The executable's own process: the child, or under a wrapper the child's child of the
  // executable's name (waiting up to 30 s for it to start); the child when there is none.
  pid_t app() {
    if (!wrapped_ || pid_ <= 0) return pid_;
    if (app_ > 0) return app_;
    const std::string name = testing_support::velto_executable().filename().string().substr(0, 15);
    eventually(
        [&] {
          std::error_code ec;
          for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string stat = read_text(entry.path() / "stat");
            const auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
            std::istringstream rest(stat.substr(close + 2));
            char state;
            pid_t ppid;
            if ((rest >> state >> ppid) && ppid == pid_ && stat.substr(open + 1, close - open - 1) == name) {
              app_ = std::stoi(entry.path().filename().string());
              return true;
            }
          }
          return false;
        },
        30s, 20ms);
    return app_ > 0 ? app_ : pid_;
  }
  std::string log() const { return read_text(data_ / "logs" / "velto.log"); }
  std::string console() const { return read_text(console_); }
  bool logged(const std::string& line, std::chrono::milliseconds timeout = 20s) const {
    return eventually([&] { return log().find(line) != std::string::npos; }, timeout);
  }
  // Waits up to `timeout` for it to end by itself (after a signal the test sent); its wait
  // status, or none when it was still running, in which case it is killed.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return status_;
    const bool ended = eventually([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    pid_ = -1;
    if (!ended) return std::nullopt;
    return status_;
  }
  // Ends it with SIGTERM; its wait status (once).
  int stop() {
    if (pid_ <= 0) return status_;
    kill(app(), SIGTERM);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

 private:
  fs::path data_;
  fs::path console_;
  pid_t pid_ = -1;
  bool wrapped_ = false;
  pid_t app_ = -1;  // under a wrapper, once found
  int status_ = 0;
};

// The executable's environment on a test desktop: its folders under `root`, `display` and the
// session bus `bus`, logging at debug level; `more` adds to it.
inline std::map<std::string, std::optional<std::string>> desktop_child_env(
    const fs::path& root, const std::string& display, const std::string& bus,
    const std::map<std::string, std::optional<std::string>>& more = {}) {
  std::map<std::string, std::optional<std::string>> env = {{"XDG_DATA_HOME", root.string()},
                                                           {"XDG_CONFIG_HOME", (root / "config").string()},
                                                           {"XDG_CACHE_HOME", (root / "cache").string()},
                                                           {"DISPLAY", display},
                                                           {"VELTO_LOG", "debug"},
                                                           {"NO_AT_BRIDGE", "1"},
                                                           {"DBUS_SESSION_BUS_ADDRESS", bus}};
  for (const auto& [name, value] : more) env[name] = value;
  return env;
}

// Starts the executable hidden, as a returning user's login does, in desktop_child_env.
inline void start_hidden_desktop(VeltoChild& velto, const fs::path& root, const std::string& display,
                                 const std::string& bus,
                                 const std::map<std::string, std::optional<std::string>>& more = {}) {
  velto.start(desktop_child_env(root, display, bus, more), {"--debug", "--start-hidden"});
}

// One spoken dictation: SIGUSR2 starts it, `speech` is played into the microphone, SIGUSR2 stops
// it. False (with the reason recorded as a test failure) when a step did not happen.
inline bool speak_one_dictation(VeltoChild& velto, const fs::path& speech) {
  if (!velto.logged("Signal handlers registered")) return false;
  velto.signal(SIGUSR2);
  if (!velto.logged("Microphone is receiving samples")) return false;
  // The player takes as long as the speech: up to a minute or so for a long dictation.
  testing_support::ProcessOptions playing;
  playing.timeout = 120s;
  auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, playing);
  EXPECT_EQ(played.exit_code, 0) << played.err;
  if (played.exit_code != 0) return false;
  velto.signal(SIGUSR2);
  return true;
}

// The newest history entry whose text does not begin with `skip_prefix`, once the dictation has
// saved it (nothing after a minute).
inline std::optional<history::HistoryEntry> wait_for_new_entry(const fs::path& data, const std::string& skip_prefix) {
  history::HistoryManagerOptions ho;
  ho.data_dir = data;
  auto history = history::HistoryManager::create(ho);
  EXPECT_TRUE(history.ok()) << history.error();
  if (!history.ok()) return std::nullopt;
  std::optional<history::HistoryEntry> saved;
  eventually(
      [&] {
        auto page = history.value()->get_entries(std::nullopt, std::nullopt);
        if (page.ok() && !page.value().entries.empty() &&
            (skip_prefix.empty() || page.value().entries[0].transcription_text.rfind(skip_prefix, 0) != 0))
          saved = page.value().entries[0];
        return saved.has_value();
      },
      60s);
  return saved;
}

}  // namespace velto::desktop_testing
