// The keys are the user's: dictations through the built executable on a private X server and sound
// server, heard by the trained model, with the shortcut's keys pressed through XTest as a hand
// does and the text pasted into a focused window. The keys Velto sends itself (the paste's chord)
// never press, release or tap a shortcut, a shortcut pressed again while the text is on its way
// starts the next dictation, and Escape cancels a dictation whose keys are still held. What the
// user had on the clipboard comes back after pastes that overlap, a model unload timeout that
// runs out while the keys are held loses no words, a dictation that heard no speech says so over
// the user's window without taking its focus, and a disk too full for the recording keeps the
// text.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstring>
#include <thread>

#include "lib/testing/desktop_dictation_support.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/screenshot.h"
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
  // With `small_disk_bytes`, the recordings folder is a file system of that size of its own (a
  // tmpfs), which a test can fill; the log and the history stay where they can still be written.
  KeysDesk(const std::string& display, const std::function<void(settings::AppSettings&)>& settings,
           size_t small_disk_bytes = 0) {
    if (!sound_.running()) {
      skip_ = "no private sound server here";
      return;
    }
    data_ = root_.path() / "co.mervale.velto";
    if (small_disk_bytes > 0) {
      small_disk_ = data_ / "recordings";
      fs::create_directories(small_disk_);
      const std::string size = "size=" + std::to_string(small_disk_bytes) + ",mode=0700";
      if (mount("tmpfs", small_disk_.c_str(), "tmpfs", 0, size.c_str()) != 0) {
        skip_ = std::string("a small file system cannot be mounted here: ") + std::strerror(errno);
        return;
      }
    }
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
    if (!small_disk_.empty()) umount2(small_disk_.c_str(), MNT_DETACH);
  }
  const fs::path& data() const { return data_; }
  // The small file system, when there is one.
  const fs::path& small_disk() const { return small_disk_; }
  const fs::path& root() const { return root_.path(); }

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
    return play(wav);
  }
  bool play(const fs::path& wav) {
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
  fs::path small_disk_;
};

// The overlay, once it shows a dictation's notice: the card's text drawn in full (past its
// pop-in) where the pill of the dictation before never reaches, the window's left quarter.
std::optional<x11_testing::XWindowState> notice_shown(const std::string& display) {
  std::optional<x11_testing::XWindowState> overlay;
  const bool shown = eventually(
      [&] {
        overlay = x11_testing::find_window_by_role(display, "recording_overlay");
        if (!overlay || !overlay->viewable || overlay->width != 344) return false;
        auto area = x11_testing::screen_area(display, overlay->x, overlay->y, overlay->width, overlay->height);
        if (!area) return false;
        for (size_t i = 0; i < area->size(); ++i) {
          const auto& px = (*area)[i];
          if (static_cast<int>(i % overlay->width) < overlay->width / 4 && px[0] > 200 && px[1] > 200 && px[2] > 200)
            return true;
        }
        return false;
      },
      30s, std::chrono::milliseconds(50));
  if (!shown) return std::nullopt;
  return overlay;
}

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
    // What the user had copied before the first dictation, in two formats.
    desk.window().copy({{"UTF8_STRING", "what the user copied"}, {"text/html", "<b>what the user copied</b>"}});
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
    // The pastes overlapped (the next one began before the last had put the clipboard back);
    // after the last, the clipboard is the user's again, every format of it.
    EXPECT_TRUE(eventually([&] { return desk.window().clipboard_text() == "what the user copied"; }, 20s))
        << "the clipboard holds \"" << desk.window().clipboard_text().value_or("(nothing)") << "\"\n"
        << desk.velto().log();
    EXPECT_EQ(desk.window().clipboard_format("text/html"), std::optional<std::string>("<b>what the user copied</b>"));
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

// The model unload timeout runs out while the keys are held (the last use was the load the
// dictation's start asked for):
// the recording keeps the model, and the words land when the keys come up. The shortest timeout,
// 15 seconds, is held past: the idle watcher looks every 10 seconds, and three looks during the
// recording are more than the timeout since the load.
TEST_F(DesktopOwnKeys, AModelUnloadTimeoutThatRunsOutWhileTheKeysAreHeldLosesNoWords) {
  KeysDesk desk(display(),
                [](settings::AppSettings& s) { s.model_unload_timeout = settings::ModelUnloadTimeout::Sec15; });
  if (!desk.skip().empty()) GTEST_SKIP() << desk.skip();
  ASSERT_TRUE(desk.ready()) << desk.velto().log();
  // The dictation's start loads the model: its last use, as the recording begins.
  ASSERT_TRUE(desk.hold_and_speak(kFactoryShortcut, 1, "hello world")) << desk.velto().log();
  const std::string kept = "A recording or a transcription is in progress; the model stays loaded";
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = desk.velto().log();
        return occurrences(log, kept) >= 3 || log.find("Model unloaded due to inactivity") != std::string::npos;
      },
      60s))
      << desk.velto().log();
  desk.let_go(kFactoryShortcut);
  EXPECT_TRUE(desk.window_holds("hello world ")) << "the window holds \"" << desk.window().text() << "\"\n"
                                                 << desk.velto().log();
  EXPECT_EQ(occurrences(desk.velto().log(), "Model unloaded due to inactivity"), 0u) << desk.velto().log();
}

// A dictation that heard no speech says so over the user's window, in the overlay, and the
// user's window keeps the keyboard: the next keys go where the user was typing. A microphone
// that sent only silence is told apart from a quiet room's sound, which the voice gate drops.
TEST_F(DesktopOwnKeys, ADictationThatHeardNoSpeechSaysSoWithoutTakingTheFocus) {
  struct Case {
    const char* name;
    std::vector<std::string> sound;  // what sox makes of three seconds, played while the keys are held
    const char* notice;
  };
  const Case cases[] = {
      {"a quiet room", {"synth", "3", "pinknoise", "vol", "0.01"}, "no_speech"},
      {"digital silence", {"trim", "0", "3"}, "no_sound"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeysDesk desk(display(), [](settings::AppSettings& s) { s.vad_enabled = true; });
    if (!desk.skip().empty()) GTEST_SKIP() << desk.skip();
    ASSERT_TRUE(desk.ready()) << desk.velto().log();
    const fs::path sound = desk.root() / "room.wav";
    std::vector<std::string> sox = {"/usr/bin/sox", "-n", "-r", "48000", "-c", "1", "-b", "16", sound.string()};
    sox.insert(sox.end(), c.sound.begin(), c.sound.end());
    auto made = testing_support::run_process(sox, {});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    for (uint16_t k : kFactoryShortcut) desk.keys().press(k);
    ASSERT_TRUE(desk.reaches("Microphone is receiving samples", 1)) << desk.velto().log();
    ASSERT_TRUE(desk.play(sound));
    desk.let_go(kFactoryShortcut);
    // What the user is told, whichever way the app found no words: a voice gate that let some of
    // the room's noise through leaves a recording in which the model hears nothing.
    ASSERT_TRUE(desk.reaches(std::string("Dictation notice: ") + c.notice, 1)) << desk.velto().log();
    auto overlay = notice_shown(display());
    ASSERT_TRUE(overlay) << desk.velto().log();
    std::string reason;
    EXPECT_TRUE(x11_testing::save_screenshot(
        display(),
        desktop::testing::DesktopLaunch::artifacts() / (std::string("dictation_notice_") + c.notice + ".png"), &reason))
        << reason;
    EXPECT_EQ(x11_testing::focused_window(display()), desk.window().window_id());
    auto main = x11_testing::find_window_by_role(display(), "main");
    EXPECT_FALSE(main && main->viewable);
    // The user types on, into their own window.
    ASSERT_TRUE(x11_testing::type_text(display(), "ok"));
    EXPECT_TRUE(desk.window_holds("ok")) << "the window holds \"" << desk.window().text() << "\"";
    // The notice goes by itself.
    EXPECT_TRUE(eventually(
        [&] {
          auto w = x11_testing::find_window_by_role(display(), "recording_overlay");
          return !w || !w->viewable;
        },
        30s));
  }
}

// A disk too full for the recording: the text lands and is kept in the history without the
// audio, no broken recording stays in the recordings folder, and the user is told why. With all
// but one page of the disk taken the recording's file begins and a few seconds of it do not fit;
// with every byte taken not even its header does, and no empty file is left either.
TEST_F(DesktopOwnKeys, ADiskTooFullForTheRecordingKeepsTheTextAndSaysWhy) {
  struct Case {
    const char* name;
    uint64_t left_free;
    const char* shot;
  } cases[] = {{"all but a page taken", 4096, "dictation_notice_recording_not_saved.png"},
               {"every byte taken", 0, "dictation_notice_recording_not_saved_no_room.png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeysDesk desk(display(), {}, 1024 * 1024);
    if (!desk.skip().empty()) GTEST_SKIP() << desk.skip();
    ASSERT_TRUE(desk.ready()) << desk.velto().log();
    struct statvfs disk {};
    ASSERT_EQ(statvfs(desk.small_disk().c_str(), &disk), 0);
    const uint64_t free_bytes = uint64_t(disk.f_bavail) * disk.f_frsize;
    ASSERT_GT(free_bytes, 4096u);
    const fs::path filler = desk.small_disk() / "filler";
    testing_support::write_file(filler, std::string(free_bytes - c.left_free, 'x'));
    ASSERT_TRUE(desk.hold_and_speak(kFactoryShortcut, 1, "hello world")) << desk.velto().log();
    desk.let_go(kFactoryShortcut);
    ASSERT_TRUE(desk.window_holds("hello world ")) << "the window holds \"" << desk.window().text() << "\"\n"
                                                   << desk.velto().log();
    auto overlay = notice_shown(display());
    ASSERT_TRUE(overlay) << desk.velto().log();
    EXPECT_TRUE(desk.reaches("Dictation notice: recording_not_saved (", 1)) << desk.velto().log();
    EXPECT_TRUE(desk.velto().log().find("No space left on device") != std::string::npos) << desk.velto().log();
    // Without an accessibility bus the text is also shown on the dictation card, at the same
    // bottom centre: the notice stands clear of it.
    if (auto card = x11_testing::find_window_by_role(display(), "dictation_card"); card && card->viewable) {
      overlay = x11_testing::find_window_by_role(display(), "recording_overlay");
      ASSERT_TRUE(overlay);
      EXPECT_LE(overlay->y + overlay->height, card->y) << desk.velto().log();
    }
    std::string reason;
    EXPECT_TRUE(x11_testing::save_screenshot(display(), desktop::testing::DesktopLaunch::artifacts() / c.shot, &reason))
        << reason;
    auto saved = wait_for_new_entry(desk.data(), "");
    ASSERT_TRUE(saved.has_value()) << desk.velto().log();
    EXPECT_EQ(saved->transcription_text, "hello world");
    EXPECT_EQ(saved->file_name, "");
    std::vector<std::string> left_behind;
    for (const auto& e : fs::directory_iterator(desk.small_disk()))
      if (e.path() != filler) left_behind.push_back(e.path().filename());
    EXPECT_TRUE(left_behind.empty()) << ::testing::PrintToString(left_behind);
    EXPECT_EQ(x11_testing::focused_window(display()), desk.window().window_id());
  }
}

}  // namespace
}  // namespace velto
