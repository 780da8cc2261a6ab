// The dictation guard end to end: the real executable, on a private X server with a private
// session and accessibility bus, finishes a spoken dictation while the keyboard focus is on a
// button of another application. The text must not be typed or pasted into the button: it goes
// to the dictation card, its only place (the clipboard is left alone).
#include <gtest/gtest.h>

#include "lib/testing/desktop_dictation_support.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/focus/focus_source.h"
#include "platform/focus/testing/desktop_session.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/temp_dir.h"

// Xlib last: its macros clash with the project's names. Its Status macro goes too, since files
// compiled after this one in a batch use the project's Status.
#include <X11/Xlib.h>
#undef Status

namespace velto {
namespace {

using namespace desktop_testing;

class DesktopGuard : public x11_testing::X11Suite {};

TEST_F(DesktopGuard, DictationFinishedOverAButtonWaitsOnTheCardNotInTheButton) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  std::string reason;
  auto bus = focus_testing::start_session_bus(display(), &reason);
  if (!bus) GTEST_SKIP() << "no session bus: " << reason;
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_trained_dictation_data(data);
  const std::string spoken = "hello world the meeting is at nine";
  auto speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", spoken, 48000, 1);
  ASSERT_FALSE(speech.empty());

  // Another application, its keyboard focus on a button, known to the accessibility bus.
  auto target = focus_testing::FocusTarget::start(bus->client_environment(), "button");
  ASSERT_TRUE(target);
  ASSERT_TRUE(target->wait_for("focused button", 20s)) << ::testing::PrintToString(target->lines());
  {
    for (const auto& [k, v] : bus->client_environment()) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    auto a11y = platform::focus::open_atspi_focus();
    ASSERT_TRUE(eventually([&] { return a11y->focused_element(target->pid()).has_value(); }, 20s));
  }
  const size_t lines_before = target->lines().size();

  VeltoChild velto(data, root.path() / "console.txt");
  auto env = bus->client_environment();
  env["XDG_DATA_HOME"] = root.path().string();
  env["XDG_CONFIG_HOME"] = (root.path() / "config").string();
  env["VELTO_LOG"] = "debug";
  // The application's own windows stay off the accessibility bus; it only asks it.
  env["NO_AT_BRIDGE"] = "1";
  // Hidden, so no window of its own takes the focus from the button.
  velto.start(env, {"--debug", "--start-hidden"});
  const bool ok = speak_one_dictation(velto, speech);
  std::optional<history::HistoryEntry> saved;
  if (ok) saved = wait_for_new_entry(data, "");
  const bool guarded = saved && eventually(
                                     [&] {
                                       auto card = x11_testing::find_window_by_role(display(), "dictation_card");
                                       return card && card->viewable;
                                     },
                                     20s);

  // Read as another program would, once the dictation is delivered (this window takes the focus).
  std::optional<std::string> clipboard;
  if (guarded) {
    auto reader = x11_testing::ReceiverWindow::open(display());
    ASSERT_TRUE(reader);
    clipboard = reader->clipboard_text();
  }
  const std::vector<std::string> lines = target->lines();
  const std::vector<std::string> after_start(lines.begin() + static_cast<long>(lines_before), lines.end());
  velto.stop();
  const std::string all = velto.log();
  ASSERT_TRUE(ok) << all;
  ASSERT_TRUE(saved.has_value()) << all;
  ASSERT_EQ(saved->transcription_text, spoken) << all;
  EXPECT_TRUE(guarded) << all;
  EXPECT_NE(all.find("Focused element: push button (NotEditable)"), std::string::npos) << all;
  // The card got the text (debug mode writes it out); with a card to hold it, the clipboard
  // keeps what it had.
  EXPECT_NE(all.find("Dictation card (not_pasted): " + saved->transcription_text), std::string::npos) << all;
  EXPECT_NE(clipboard, std::optional<std::string>(saved->transcription_text));
  EXPECT_EQ(all.find("copied to the clipboard"), std::string::npos) << all;
  // Nothing reached the button: no keys, no click, and nothing was pasted.
  EXPECT_TRUE(after_start.empty()) << ::testing::PrintToString(after_start);
  EXPECT_EQ(all.find("Text pasted successfully"), std::string::npos) << all;
  // The keyboard-grab watch ran beside it, and no grab was taken for another program's.
  EXPECT_NE(all.find("secure-input monitor started"), std::string::npos) << all;
  EXPECT_EQ(all.find("Keyboard grab began"), std::string::npos) << all;
}

TEST_F(DesktopGuard, AnotherProgramHoldingTheKeyboardIsWatched) {
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  fs::create_directories(data);
  // The user's window has the focus; "another program" grabs the keyboard over it.
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  Display* other = XOpenDisplay(display().c_str());
  ASSERT_NE(other, nullptr);
  const Window prompt = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 40, 40, 0, 0, 0);
  XMapWindow(other, prompt);
  XSync(other, False);

  VeltoChild velto(data, root.path() / "console.txt");
  velto.start({{"XDG_DATA_HOME", root.path().string()},
               {"XDG_CONFIG_HOME", (root.path() / "config").string()},
               {"DISPLAY", display()},
               {"VELTO_LOG", "debug"},
               {"NO_AT_BRIDGE", "1"},
               {"PULSE_SERVER", "unix:/nonexistent"},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
              {"--debug", "--start-hidden"});
  bool started = velto.logged("secure-input monitor started", 30s) && velto.logged("Shortcuts initialized successfully");
  // The watch follows the focused window from its next reading on: a grab it missed is taken
  // again until it is seen.
  bool seen = false;
  for (int attempt = 0; started && !seen && attempt < 5; ++attempt) {
    ASSERT_EQ(XGrabKeyboard(other, prompt, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
    XSync(other, False);
    seen = velto.logged("Keyboard grab began (no visible holder)", 3s);
    if (!seen) {
      XUngrabKeyboard(other, CurrentTime);
      XSync(other, False);
    }
  }
  // Held three seconds: the fallback is reconciled.
  const bool sustained = seen && velto.logged("keyed shortcuts are blocked; activating fallback", 10s) &&
                         velto.logged("Keyboard-grab fallback active: ", 10s);
  XUngrabKeyboard(other, CurrentTime);
  XSync(other, False);
  const bool ended = sustained && velto.logged("Keyboard grab ended", 10s);
  velto.stop();
  XCloseDisplay(other);
  const std::string all = velto.log();
  EXPECT_TRUE(started) << all;
  EXPECT_TRUE(seen) << all;
  EXPECT_TRUE(sustained) << all;
  EXPECT_TRUE(ended) << all;
}

}  // namespace
}  // namespace velto
