// Push-to-talk end to end: the built executable on a private X server and a private sound
// server. Holding the default shortcut (Alt+Space) records a spoken phrase, releasing it
// transcribes with the small model trained on the words of its vocabulary, and the words spoken
// are pasted into the focused window, which never sees the shortcut's own keys.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include "lib/testing/desktop_dictation_support.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/x11_testing/x11_test_env.h"
#include "platform/x11_testing/xtest_keyboard.h"
#include "shortcut/desktop/desktop_shortcuts.h"
#include "shortcut/shortcuts.h"
#include "shortcut/testing/shortcut_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
  // Alt+Space as a user stored it (the factory binding is Ctrl+Alt+Space here).
  desktop_testing::prepare_trained_dictation_data(
      data, [](settings::AppSettings& s) { s.bindings["transcribe"].current_binding = "option+space"; });
  const std::string spoken = "please send the email tomorrow morning";
  auto speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", spoken, 48000, 1);
  ASSERT_FALSE(speech.empty());
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);

  desktop_testing::VeltoChild velto(data, root.path() / "console.txt");
  // Started hidden, so its main window does not take the focus from the window the text goes to.
  velto.start({{"XDG_DATA_HOME", root.path().string()},
               {"XDG_CONFIG_HOME", (root.path() / "config").string()},
               {"DISPLAY", display()},
               {"VELTO_LOG", "debug"},
               {"NO_AT_BRIDGE", "1"},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
              {"--debug", "--start-hidden"});

  bool ok = velto.logged("nodra-keys shortcuts initialized") && velto.logged("Shortcuts initialized successfully");
  if (ok) {
    keys->press(KEY_LEFTALT);
    keys->press(KEY_SPACE);
    ok = velto.logged("Microphone is receiving samples");
  }
  if (ok) {
    auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
    ok = played.exit_code == 0;
    EXPECT_TRUE(ok) << played.err;
  }
  keys->release(KEY_SPACE);
  keys->release(KEY_LEFTALT);
  std::optional<history::HistoryEntry> saved;
  if (ok) saved = desktop_testing::wait_for_new_entry(data, "");
  // The window holds the words spoken and nothing else: the shortcut's space never reached it.
  bool pasted = true;
  if (saved && !saved->transcription_text.empty())
    pasted = window->wait_for([&](const std::string& t) { return t == spoken; }, 20s);
  const int status = velto.stop();
  std::string all = velto.log();
  // With the app's log: whether the paste was sent, and what became of the clipboard around it.
  EXPECT_TRUE(pasted) << "the window holds \"" << window->text() << "\" after " << window->paste_count()
                      << " paste(s)\n"
                      << all;
  ASSERT_TRUE(ok) << all;
  ASSERT_TRUE(saved.has_value()) << all;
  EXPECT_EQ(saved->transcription_text, spoken) << all;
  // One press and one release of the binding reached the dictation.
  EXPECT_NE(all.find("nodra-keys event: binding=transcribe, hotkey=Alt+Space, state=Pressed"), std::string::npos);
  EXPECT_NE(all.find("nodra-keys event: binding=transcribe, hotkey=Alt+Space, state=Released"), std::string::npos);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << velto.console();
}

}  // namespace
}  // namespace velto
