// The main window's pages against the real back end: the built executable on a private X server,
// a private session bus and a private sound server, with a temporary data folder. A dictation made
// by the run shows up on the history page, and a theme chosen on the page reaches the settings
// file and comes back to the pages as "theme-changed".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "engine/models/parakeet/parakeet_test_model.h"
#include "managers/history/history_manager.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/credentials/credential_store.h"
#include "platform/x11_testing/pointer.h"
#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/x11_test_env.h"
#include "settings/settings_store.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::eventually;

// Where the page draws what the test presses, in page pixels from the window's corner (the
// main window's stylesheet: a 56-pixel sidebar of 36-pixel buttons, a 40-pixel top bar).
constexpr int kSidebarX = 28;
constexpr int kHistoryButtonY = 194;  // the fourth section button
constexpr int kThemeToggleFromRight = 27;
constexpr int kThemeToggleY = 20;

std::string stored_theme(const fs::path& settings_file) {
  auto json = nlohmann::json::parse(testing_support::read_file(settings_file), nullptr, false);
  if (!json.is_object() || !json.contains("settings") || !json["settings"].contains("theme")) return "";
  return json["settings"]["theme"].get<std::string>();
}

// The application under the session bus runner: the runner's child named "velto".
pid_t child_named(pid_t parent, const std::string& name, std::chrono::milliseconds timeout) {
  pid_t found = -1;
  eventually(
      [&] {
        for (const auto& entry : fs::directory_iterator("/proc")) {
          const std::string stat = testing_support::read_file(entry.path() / "stat");
          const auto open = stat.find('('), close = stat.rfind(')');
          if (open == std::string::npos || close == std::string::npos) continue;
          std::istringstream rest(stat.substr(close + 2));
          char state;
          pid_t ppid;
          if (!(rest >> state >> ppid) || ppid != parent) continue;
          if (stat.substr(open + 1, close - open - 1) == name) {
            found = std::stoi(entry.path().filename().string());
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// The main window is at least 680 by 570: a screen that holds it whole.
class DesktopPages : public x11_testing::X11Suite {
 protected:
  static void SetUpTestSuite() { start_server("1024x768x24"); }
};

TEST_F(DesktopPages, HistoryListsARealDictationAndTheThemeChoiceIsStoredAndAnnounced) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "data" / "co.mervale.velto";
  const fs::path runtime = root.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

  engine_testing::ParakeetSpec spec;
  engine_testing::GgufBuilder builder;
  engine_testing::fill_parakeet_model(builder, spec);
  fs::create_directories(data / "models");
  ASSERT_TRUE(builder.write(data / "models" / "tiny-parakeet.gguf"));
  {
    settings::SettingsStore::Options o;
    o.path = data / "settings_store.json";
    o.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
    o.auto_save_delay = 0ms;
    auto store = settings::SettingsStore::open(std::move(o));
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE(store.value()
                    ->update_settings([](settings::AppSettings& s) {
                      s.selected_model = "tiny-parakeet";
                      s.onboarding_completed = true;
                      s.theme = settings::Theme::Light;
                      s.show_whats_new_on_update = false;
                      s.update_checks_enabled = false;
                      s.vad_enabled = false;
                      s.audio_feedback = false;
                      s.append_trailing_space = false;
                      s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
                      s.history_limit = 1000;
                    })
                    .ok());
    ASSERT_TRUE(store.value()->flush().ok());
  }
  auto speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", "the cat sat on the mat", 48000, 1);
  ASSERT_FALSE(speech.empty());

  testing_support::ChildEnvironment env({{"XDG_DATA_HOME", (root.path() / "data").string()},
                                         {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                                         {"XDG_CACHE_HOME", (root.path() / "cache").string()},
                                         {"XDG_RUNTIME_DIR", runtime.string()},
                                         {"HOME", root.path().string()},
                                         {"DISPLAY", display()},
                                         {"NO_AT_BRIDGE", "1"},
                                         {"VELTO_LOG", "debug"},
                                         {"WAYLAND_DISPLAY", std::nullopt},
                                         {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  const std::string exe = testing_support::velto_executable().string();
  const char* argv[] = {"/usr/bin/dbus-run-session", "--", exe.c_str(), "--debug", nullptr};
  const std::string console = (root.path() / "console.txt").string();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setpgid(0, 0);
    int out_fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    execve(argv[0], const_cast<char* const*>(argv), env.envp());
    _exit(127);
  }
  auto log = [&] { return testing_support::read_file(data / "logs" / "velto.log"); };
  auto logged = [&](const std::string& line, std::chrono::milliseconds timeout = 30s) {
    return eventually([&] { return log().find(line) != std::string::npos; }, timeout);
  };
  const fs::path shots = testing_support::velto_executable().parent_path().parent_path() / "artifacts";
  std::string reason;

  // The window shows the home page of a returning user.
  bool ok = logged("window main gets the answer of get_dictation_stats", 60s) &&
            x11_testing::wait_for_painted_screen(display(), 16, 30s);
  auto frame = x11_testing::find_window(display(), "Velto", 10s);
  EXPECT_TRUE(frame.has_value()) << "no window titled Velto";
  const pid_t app = child_named(pid, "velto", 10s);
  EXPECT_GT(app, 0) << "no velto process under the session bus runner";
  ok = ok && frame.has_value() && app > 0;

  // A real dictation: the signal starts it, the private microphone hears the phrase, the signal
  // ends it, and the run's own worker transcribes it into the history.
  if (ok) {
    kill(app, SIGUSR2);
    ok = logged("Microphone is receiving samples");
  }
  if (ok) {
    auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
    ok = played.exit_code == 0;
    EXPECT_TRUE(ok) << played.err;
    kill(app, SIGUSR2);
  }
  std::optional<history::HistoryEntry> saved;
  if (ok) {
    history::HistoryManagerOptions ho;
    ho.data_dir = data;
    auto history = history::HistoryManager::create(ho);
    ASSERT_TRUE(history.ok()) << history.error();
    eventually(
        [&] {
          auto page = history.value()->get_entries(std::nullopt, std::nullopt);
          if (page.ok() && !page.value().entries.empty()) saved = page.value().entries[0];
          return saved.has_value();
        },
        60s);
  }
  // The home page heard about it and read its figures again.
  const bool home_reloaded = ok && saved && logged("Event history-update-payload goes to", 10s);

  // The history page lists it: the page asks for the first thirty entries and gets them.
  bool listed = false;
  if (ok && saved) {
    listed = x11_testing::click_at(display(), frame->x + kSidebarX, frame->y + kHistoryButtonY) &&
             logged("window main gets the answer of get_history_entries", 20s);
    std::this_thread::sleep_for(1500ms);  // the page paints its list some time after the answer
    EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "desktop_history_page.png", &reason)) << reason;
  }

  // The theme toggle (light → dark): stored in the settings file, announced to the pages.
  bool stored = false, announced = false;
  if (ok) {
    x11_testing::click_at(display(), frame->x + frame->width - kThemeToggleFromRight, frame->y + kThemeToggleY);
    stored = eventually([&] { return stored_theme(data / "settings_store.json") == "dark"; }, 20s);
    announced = logged("Event theme-changed goes to", 10s);
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "desktop_history_page_dark.png", &reason)) << reason;
  }

  kill(-pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string all = log();
  ASSERT_TRUE(ok) << all << testing_support::read_file(console);
  ASSERT_TRUE(saved.has_value()) << all;
  EXPECT_FALSE(saved->transcription_text.empty()) << all;
  EXPECT_TRUE(home_reloaded) << all;
  EXPECT_TRUE(listed) << all;
  EXPECT_TRUE(stored) << testing_support::read_file(data / "settings_store.json");
  EXPECT_TRUE(announced) << all;
  // The announcement reached the pages that follow the theme.
  EXPECT_EQ(all.find("Event theme-changed goes to 0 page listeners"), std::string::npos) << all;
  EXPECT_NE(all.find("window main calls change_theme_setting"), std::string::npos) << all;
  EXPECT_EQ(all.find("Refused"), std::string::npos) << all;
  const std::string out = testing_support::read_file(console);
  EXPECT_EQ(out.find("CONSOLE JS ERROR"), std::string::npos) << out;
}

}  // namespace
}  // namespace velto
