// The keys are the user's: dictations through the built executable on a private X server and sound
// server, heard by the trained model, with the shortcut's keys pressed through XTest as a hand
// does and the text pasted into a focused window. The keys Velto sends itself (the paste's chord)
// never press, release or tap a shortcut, a shortcut pressed again while the text is on its way
// starts the next dictation, and Escape cancels a dictation whose keys are still held.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <thread>

#include "lib/testing/desktop_dictation_support.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/x11_testing/x11_test_env.h"
#include "platform/x11_testing/xtest_keyboard.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace desktop_testing;
using settings::KeyboardImplementation;

// The executable with the trained model, beside a focused window of another program that shows
// what is pasted into it.
class KeysDesk {
 public:
  KeysDesk(const std::string& display, const std::function<void(settings::AppSettings&)>& settings) {
    if (!sound_.running()) {
      skip_ = "no private sound server here";
      return;
    }
    data_ = root_.path() / "co.mervale.velto";
    prepare_trained_dictation_data(data_, [&](settings::AppSettings& s) {
      // One stream for every dictation: each records at once.
      s.always_on_microphone = true;
      s.append_trailing_space = true;
      s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
      if (settings) settings(s);
    });
    window_ = x11_testing::ReceiverWindow::open(display);
    keys_ = x11_testing::XTestKeyboard::open(display);
    velto_ = std::make_unique<VeltoChild>(data_, root_.path() / "console.txt");
    // Started hidden, so its main window does not take the focus from the window the text goes to.
    start_hidden_desktop(*velto_, root_.path(), display, "unix:path=/nonexistent");
  }
  ~KeysDesk() {
    if (velto_) velto_->stop();
  }

  const std::string& skip() const { return skip_; }
  bool ready() { return window_ && keys_ && velto_->logged("Shortcuts initialized successfully", 60s); }
  VeltoChild& velto() { return *velto_; }
  x11_testing::ReceiverWindow& window() { return *window_; }
  x11_testing::XTestKeyboard& keys() { return *keys_; }
  // Waits until the log holds `line` at least `n` times.
  bool reaches(const std::string& line, size_t n, std::chrono::milliseconds timeout = 60s) {
    return eventually([&] { return occurrences(velto_->log(), line) >= n; }, timeout, std::chrono::milliseconds(10));
  }
  // The phrase, spoken into the microphone; returns once it has been played.
  bool speak(const std::string& phrase) {
    const fs::path wav = platform::audio::testing::make_speech_wav(root_.path(), "phrase", phrase, 48000, 1);
    if (wav.empty()) return false;
    auto played = testing_support::run_process({"/usr/bin/paplay", wav.string()}, {});
    EXPECT_EQ(played.exit_code, 0) << played.err;
    return played.exit_code == 0;
  }
  // The n-th dictation, held: its keys go down, the recording starts, the phrase is spoken.
  bool hold_and_speak(const std::vector<uint16_t>& shortcut, size_t n, const std::string& phrase) {
    for (uint16_t k : shortcut) keys_->press(k);
    return reaches("TranscribeAction::start called for binding: transcribe", n) &&
           reaches("Microphone is receiving samples", 1) && speak(phrase);
  }
  void let_go(const std::vector<uint16_t>& shortcut) {
    for (auto k = shortcut.rbegin(); k != shortcut.rend(); ++k) keys_->release(*k);
  }
  bool window_holds(const std::string& text) {
    return window_->wait_for([&](const std::string& t) { return t == text; }, 60s);
  }

 private:
  platform::audio::testing::PrivateSoundServer sound_;
  testing_support::TempDir root_;
  fs::path data_;
  std::unique_ptr<x11_testing::ReceiverWindow> window_;
  std::unique_ptr<x11_testing::XTestKeyboard> keys_;
  std::unique_ptr<VeltoChild> velto_;
  std::string skip_;
};

class DesktopOwnKeys : public x11_testing::X11Suite {};

const std::vector<uint16_t> kFactoryShortcut = {KEY_LEFTCTRL, KEY_LEFTALT, KEY_SPACE};

// The shortcut pressed again just as the previous dictation's text goes out (0 to 80 ms after
// its paste begins, the moments its chord is sent): every phrase lands, in order, and every
// press is one dictation.
TEST_F(DesktopOwnKeys, AShortcutPressedAgainWhileTheTextGoesOutIsTheNextDictation) {
  // Phrases the trained model hears right wherever the capture's first sample falls against the
  // words and however long the silence before them ("open the new file" and "call me back
  // tomorrow" lose or swap a word at some offsets, "call me tomorrow morning" after a short
  // silence, as when a loaded machine starts the player soon after the recording).
  const std::vector<std::string> phrases = {"hello world", "please send the message", "open the file and save it",
                                            "the meeting is tomorrow morning"};
  const int gaps_ms[] = {0, 40, 80};
  for (KeyboardImplementation impl : {KeyboardImplementation::NodraKeys, KeyboardImplementation::Shell}) {
    SCOPED_TRACE(settings::to_text(impl));
    KeysDesk desk(display(), [impl](settings::AppSettings& s) { s.keyboard_implementation = impl; });
    if (!desk.skip().empty()) GTEST_SKIP() << desk.skip();
    ASSERT_TRUE(desk.ready()) << desk.velto().log();
    std::string expected;
    for (size_t k = 0; k < phrases.size(); ++k) {
      ASSERT_TRUE(desk.hold_and_speak(kFactoryShortcut, k + 1, phrases[k])) << desk.velto().log();
      desk.let_go(kFactoryShortcut);
      expected += phrases[k] + " ";
      if (k + 1 == phrases.size()) break;
      ASSERT_TRUE(desk.reaches("Using paste method:", k + 1)) << desk.velto().log();
      std::this_thread::sleep_for(std::chrono::milliseconds(gaps_ms[k]));
    }
    EXPECT_TRUE(desk.window_holds(expected)) << "the window holds \"" << desk.window().text() << "\"\n"
                                             << desk.velto().log();
    const std::string log = desk.velto().log();
    EXPECT_EQ(occurrences(log, "state=Pressed"), phrases.size()) << log;
    EXPECT_EQ(occurrences(log, "recording locked on"), 0u) << log;
  }
}

// A shortcut of the modifier the paste's chord holds itself (Ctrl alone): the chord's Ctrl is
// Velto's, so it neither taps the shortcut (which would lock a recording on) nor ends the next.
TEST_F(DesktopOwnKeys, ThePastesOwnModifierNeverTapsAShortcutOfThatModifier) {
  KeysDesk desk(display(), [](settings::AppSettings& s) { s.bindings["transcribe"].current_binding = "ctrl"; });
  if (!desk.skip().empty()) GTEST_SKIP() << desk.skip();
  ASSERT_TRUE(desk.ready()) << desk.velto().log();
  const std::vector<uint16_t> ctrl = {KEY_LEFTCTRL};
  ASSERT_TRUE(desk.hold_and_speak(ctrl, 1, "hello world")) << desk.velto().log();
  desk.let_go(ctrl);
  ASSERT_TRUE(desk.window_holds("hello world ")) << desk.velto().log();
  ASSERT_TRUE(desk.reaches("Text pasted successfully", 1)) << desk.velto().log();
  ASSERT_TRUE(desk.hold_and_speak(ctrl, 2, "thank you")) << desk.velto().log();
  desk.let_go(ctrl);
  EXPECT_TRUE(desk.window_holds("hello world thank you ")) << "the window holds \"" << desk.window().text() << "\"\n"
                                                           << desk.velto().log();
  const std::string log = desk.velto().log();
  EXPECT_EQ(occurrences(log, "state=Pressed"), 2u) << log;
  EXPECT_EQ(occurrences(log, "recording locked on"), 0u) << log;
}

// Escape pressed while the shortcut is still held comes with its modifiers; it cancels the
// dictation all the same, and nothing of it is pasted or kept.
TEST_F(DesktopOwnKeys, EscapeWhileTheShortcutIsHeldCancelsTheDictation) {
  for (KeyboardImplementation impl : {KeyboardImplementation::NodraKeys, KeyboardImplementation::Shell}) {
    SCOPED_TRACE(settings::to_text(impl));
    KeysDesk desk(display(), [impl](settings::AppSettings& s) { s.keyboard_implementation = impl; });
    if (!desk.skip().empty()) GTEST_SKIP() << desk.skip();
    ASSERT_TRUE(desk.ready()) << desk.velto().log();
    ASSERT_TRUE(desk.hold_and_speak(kFactoryShortcut, 1, "hello world")) << desk.velto().log();
    desk.keys().press(KEY_ESC);
    desk.keys().release(KEY_ESC);
    ASSERT_TRUE(desk.reaches("Operation cancellation completed", 1)) << desk.velto().log();
    desk.let_go(kFactoryShortcut);
    // The next dictation is the only one that lands.
    ASSERT_TRUE(desk.hold_and_speak(kFactoryShortcut, 2, "thank you")) << desk.velto().log();
    desk.let_go(kFactoryShortcut);
    EXPECT_TRUE(desk.window_holds("thank you ")) << "the window holds \"" << desk.window().text() << "\"\n"
                                                 << desk.velto().log();
    EXPECT_TRUE(desk.reaches("Saved history entry with id", 1)) << desk.velto().log();
    EXPECT_EQ(occurrences(desk.velto().log(), "Saved history entry with id"), 1u) << desk.velto().log();
  }
}

}  // namespace
}  // namespace velto
