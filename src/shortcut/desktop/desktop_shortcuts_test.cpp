// Push-to-talk end to end: the built executable on a private X server and a private sound
// server. Holding the default shortcut (Alt+Space) records a spoken phrase, releasing it
// transcribes with a small synthetic model, and the text is pasted into the focused window,
// which never sees the shortcut's own keys.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/models/parakeet/parakeet_test_model.h"
#include "managers/history/history_manager.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/credentials/credential_store.h"
#include "platform/x11_testing/x11_test_env.h"
#include "platform/x11_testing/xtest_keyboard.h"
#include "settings/settings_store.h"
#include "shortcut/desktop/desktop_shortcuts.h"
#include "shortcut/shortcuts.h"
#include "shortcut/testing/shortcut_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PageShortcuts, PagesAskButNeverRegister) {
  shortcut::testing::ShortcutFixture f([](settings::AppSettings& s) {
    s.keyboard_implementation = settings::KeyboardImplementation::Shell;
  });
  std::shared_ptr<shortcut::ShortcutApp> app(std::shared_ptr<void>(), f.app.get());
  bool ready = false;
  auto pages = shortcut::page_global_shortcuts([&] { return ready ? app : nullptr; });
  EXPECT_FALSE(pages->is_registered("alt+space"));
  ready = true;
  shortcut::initialize_shortcuts(*app);
  EXPECT_TRUE(pages->is_registered("Alt+Space"));
  EXPECT_FALSE(pages->is_registered("ctrl+k"));
  EXPECT_EQ(pages->register_shortcut("ctrl+k").error(), "Pages cannot register global shortcuts; change a binding instead");
  EXPECT_TRUE(pages->unregister_all().ok());
  EXPECT_TRUE(pages->is_registered("alt+space"));  // the bindings stay
}

class PushToTalk : public x11_testing::X11Suite {};

TEST_F(PushToTalk, HeldShortcutRecordsAndItsReleasePastesTheTranscript) {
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
                    })
                    .ok());
    ASSERT_TRUE(store.value()->flush().ok());
  }
  auto speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", "the cat sat on the mat", 48000, 1);
  ASSERT_FALSE(speech.empty());
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);

  // Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
  testing_support::ChildEnvironment env({{"XDG_DATA_HOME", root.path().string()},
                                         {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                                         {"DISPLAY", display()},
                                         {"VELTO_LOG", "debug"},
                                         {"NO_AT_BRIDGE", "1"},
                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  const std::string exe = testing_support::velto_executable().string();
  // Started hidden, so its main window does not take the focus from the window the text goes to.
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
  auto log = [&] { return read_text(data / "logs" / "velto.log"); };
  auto logged = [&](const std::string& line, std::chrono::milliseconds timeout = 20s) {
    return eventually([&] { return log().find(line) != std::string::npos; }, timeout);
  };

  bool ok = logged("nodra-keys shortcuts initialized") && logged("Shortcuts initialized successfully");
  if (ok) {
    keys->press(KEY_LEFTALT);
    keys->press(KEY_SPACE);
    ok = logged("Microphone is receiving samples");
  }
  if (ok) {
    auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
    ok = played.exit_code == 0;
    EXPECT_TRUE(ok) << played.err;
  }
  keys->release(KEY_SPACE);
  keys->release(KEY_LEFTALT);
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
  // The window holds the transcript and nothing else: the shortcut's space never reached it.
  if (saved && !saved->transcription_text.empty()) {
    EXPECT_TRUE(window->wait_for([&](const std::string& t) { return t == saved->transcription_text; }, 20s))
        << window->text();
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::string all = log();
  ASSERT_TRUE(ok) << all;
  ASSERT_TRUE(saved.has_value()) << all;
  EXPECT_FALSE(saved->transcription_text.empty()) << all;
  // One press and one release of the binding reached the dictation.
  EXPECT_NE(all.find("nodra-keys event: binding=transcribe, hotkey=option+space, state=Pressed"), std::string::npos);
  EXPECT_NE(all.find("nodra-keys event: binding=transcribe, hotkey=option+space, state=Released"), std::string::npos);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text(console);
}

}  // namespace
}  // namespace velto
