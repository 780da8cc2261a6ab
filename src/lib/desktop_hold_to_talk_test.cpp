// Hold-to-talk through the real executable on a private X server and sound server, with both
// keyboard implementations: the stored binding's keys pressed through XTest as a hand does,
// Alt first, then Space, and let go in either order with 0 to 300 ms between the two releases.
// Every press starts a dictation and every release of either key ends it, so the next press
// starts the next one.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <sstream>
#include <string_view>

#include "lib/testing/desktop_dictation_support.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/x11_testing/x11_test_env.h"
#include "platform/x11_testing/xtest_keyboard.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace desktop_testing;
using settings::KeyboardImplementation;

// Lines of `text` holding every one of `parts`.
size_t lines_with(const std::string& text, std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (auto p : parts) all = all && line.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

class DesktopHoldToTalk : public x11_testing::X11Suite {};

TEST_F(DesktopHoldToTalk, EitherKeyLetGoFirstEndsTheDictation) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  struct Release {
    bool modifier_first;
    std::optional<int> gap_ms;  // none: the other key stays down until the dictation has ended
  };
  const Release releases[] = {{true, 0},  {true, 30},  {true, 300},  {true, std::nullopt},
                              {false, 0}, {false, 30}, {false, 300}, {false, std::nullopt}};
  for (KeyboardImplementation impl : {KeyboardImplementation::NodraKeys, KeyboardImplementation::Shell}) {
    SCOPED_TRACE(settings::to_text(impl));
    testing_support::TempDir root;
    const fs::path data = root.path() / "co.mervale.velto";
    prepare_dictation_data(data, [impl](settings::AppSettings& s) {
      s.keyboard_implementation = impl;
      // Alt+Space as a user stored it (the factory binding is Ctrl+Alt+Space here).
      s.bindings["transcribe"].current_binding = "option+space";
      s.shortcut_activation = settings::ShortcutActivation::PushToTalk;
      // Nothing is typed back into the display the test's keys go to.
      s.paste_method = settings::PasteMethod::None;
      s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
      // One stream for every dictation: each starts recording at once.
      s.always_on_microphone = true;
    });
    auto keys = x11_testing::XTestKeyboard::open(display());
    ASSERT_TRUE(keys);
    VeltoChild velto(data, root.path() / "console.txt");
    start_hidden_desktop(velto, root.path(), display(), "unix:path=/nonexistent");
    const std::string event = impl == KeyboardImplementation::Shell ? "Shell global shortcut event: binding=transcribe,"
                                                                    : "nodra-keys event: binding=transcribe,";
    ASSERT_TRUE(velto.logged("Shortcuts initialized successfully", 60s)) << velto.log();
    auto count = [&](const std::string& line) { return lines_with(velto.log(), {line}); };
    auto reaches = [&](const std::string& line, size_t n) {
      return eventually([&] { return count(line) >= n; }, 30s, std::chrono::milliseconds(20));
    };
    size_t n = 0;
    for (const Release& r : releases) {
      SCOPED_TRACE(::testing::Message() << (r.modifier_first ? "Alt" : "Space") << " let go first, the other "
                                        << (r.gap_ms ? std::to_string(*r.gap_ms) + " ms later" : "once it has ended"));
      ++n;
      const uint16_t first = r.modifier_first ? KEY_LEFTALT : KEY_SPACE;
      const uint16_t second = r.modifier_first ? KEY_SPACE : KEY_LEFTALT;
      keys->press(KEY_LEFTALT);
      keys->press(KEY_SPACE);
      // Held until the microphone records, as while speaking.
      const bool started = reaches("TranscribeAction::start called for binding: transcribe", n) &&
                           reaches("Microphone is receiving samples", n);
      keys->release(first);
      if (r.gap_ms) keys->release_after(second, std::chrono::milliseconds(*r.gap_ms));
      const bool stopped = reaches("TranscribeAction::stop called for binding: transcribe", n);
      if (!r.gap_ms) keys->release(second);
      // The dictation's pipeline ends with its history entry; the next press finds the app idle.
      const bool saved = reaches("Saved history entry with id", n);
      EXPECT_TRUE(started && stopped && saved) << velto.log();
      if (!(started && stopped && saved)) break;
      EXPECT_EQ(lines_with(velto.log(), {event, "state=Pressed"}), n);
      EXPECT_EQ(lines_with(velto.log(), {event, "state=Released"}), n);
    }
    // The log names the keys as a Linux keyboard does, whatever word the binding was stored with.
    EXPECT_EQ(lines_with(velto.log(), {event, "option"}), 0u) << velto.log();
    if (impl != KeyboardImplementation::Shell) {
      EXPECT_EQ(lines_with(velto.log(), {event, "hotkey=Alt+Space,"}), 2 * n);
    }
    const int status = velto.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << velto.console();
  }
}

}  // namespace
}  // namespace velto
