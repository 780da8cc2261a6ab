// The desktop run end to end: the real executable records a spoken phrase from a private sound
// server, its own worker process transcribes it with a small synthetic model, and the text is
// pasted into a window on a private X server and saved in the history.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/models/parakeet/parakeet_test_model.h"
#include "managers/history/history_manager.h"
#include "managers/history/history_test_support.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/credentials/credential_store.h"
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

class DesktopRun : public x11_testing::X11Suite {};

TEST_F(DesktopRun, SpokenDictationIsPastedIntoTheFocusedWindowAndSaved) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";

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
                      s.vad_enabled = false;
                      s.audio_feedback = false;
                      s.append_trailing_space = false;
                      // Retention follows these, not the defaults (keep 5).
                      s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
                      s.history_limit = 1000;
                    })
                    .ok());
    ASSERT_TRUE(store.value()->flush().ok());
  }
  // Eight earlier dictations, none of them saved by the user.
  std::vector<std::string> earlier;
  {
    history::HistoryManagerOptions ho;
    ho.data_dir = data;
    ho.settings = std::make_shared<history::InMemoryHistorySettings>(history::RetentionPeriod::Never, 1000);
    auto seeded = history::HistoryManager::create(ho);
    ASSERT_TRUE(seeded.ok()) << seeded.error();
    for (int i = 0; i < 8; ++i) {
      const std::string name = "velto-" + std::to_string(1'700'000'000 + i) + ".wav";
      history::testing::write_wav(data / "recordings" / name, 1600);
      ASSERT_TRUE(seeded.value()->save_entry(name, "earlier " + std::to_string(i), false, std::nullopt, std::nullopt).ok());
      earlier.push_back(name);
    }
  }
  auto speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", "the cat sat on the mat", 48000, 1);
  ASSERT_FALSE(speech.empty());
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);

  // Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
  testing_support::ChildEnvironment env(
      {{"XDG_DATA_HOME", root.path().string()},
       {"XDG_CONFIG_HOME", (root.path() / "config").string()},
       {"DISPLAY", display()},
       {"VELTO_LOG", "debug"},
       {"NO_AT_BRIDGE", "1"},
       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  const std::string exe = testing_support::velto_executable().string();
  // Started hidden (the tray is the way in), so its main window does not take the focus from the
  // window the dictation goes to.
  const char* argv[] = {exe.c_str(), "--debug", "--start-hidden", nullptr};
  const std::string console = (root.path() / "console.txt").string();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int out_fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    execve(exe.c_str(), const_cast<char* const*>(argv), env.envp());
    _exit(127);
  }
  auto log = [&] { return testing_support::read_file(data / "logs" / "velto.log"); };
  auto logged = [&](const std::string& line, std::chrono::milliseconds timeout = 20s) {
    return eventually([&] { return log().find(line) != std::string::npos; }, timeout);
  };
  auto stop = [&] {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  };

  bool ok = logged("Signal handlers registered");
  if (ok) {
    kill(pid, SIGUSR2);
    ok = logged("Microphone is receiving samples");
  }
  if (ok) {
    auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
    ok = played.exit_code == 0;
    EXPECT_TRUE(ok) << played.err;
    kill(pid, SIGUSR2);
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
          if (page.ok() && !page.value().entries.empty() &&
              page.value().entries[0].transcription_text.rfind("earlier ", 0) != 0)
            saved = page.value().entries[0];
          return saved.has_value();
        },
        60s);
  }
  if (saved && !saved->transcription_text.empty()) {
    EXPECT_TRUE(window->wait_for([&](const std::string& t) { return t == saved->transcription_text; }, 20s))
        << window->text();
  }
  int status = stop();
  std::string all = log();
  ASSERT_TRUE(ok) << all;
  ASSERT_TRUE(saved.has_value()) << all;
  // The synthetic model's words come out of the worker; an empty transcript would pass nothing.
  EXPECT_FALSE(saved->transcription_text.empty()) << all;
  EXPECT_GT(fs::file_size(data / "recordings" / saved->file_name), 44u);
  // Nothing was pruned: the stored retention keeps every entry and its recording.
  {
    history::HistoryManagerOptions ho;
    ho.data_dir = data;
    auto history = history::HistoryManager::create(ho);
    ASSERT_TRUE(history.ok()) << history.error();
    auto page = history.value()->get_entries(std::nullopt, std::nullopt);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page.value().entries.size(), 9u);
    for (const auto& name : earlier) EXPECT_TRUE(fs::exists(data / "recordings" / name)) << name;
    EXPECT_EQ(all.find("Cleaned up"), std::string::npos) << all;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing_support::read_file(console);
}

}  // namespace
}  // namespace velto
