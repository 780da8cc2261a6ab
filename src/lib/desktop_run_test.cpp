// The desktop run end to end: the real executable records a spoken phrase from a private sound
// server, its own worker process transcribes it with the small model trained on the words of its
// vocabulary, and the words are pasted into a window on a private X server and saved in the
// history, beside earlier ones the stored retention keeps. The recording overlay shows while the
// microphone records and goes away once the text is delivered; a dictation whose microphone
// disappears midway ends on the dictation card and the clipboard, and the tray, read over a
// private session bus, follows the dictation.
#include <gtest/gtest.h>

#include <vector>

#include "lib/testing/desktop_dictation_support.h"
#include "models/trained_words/trained_words.h"
#include "managers/history/history_test_support.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/shell/testing/status_notifier_host.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace desktop_testing;

fs::path artifact(const std::string& name) {
  return testing_support::velto_executable().parent_path().parent_path() / "artifacts" / name;
}

bool overlay_viewable(const std::string& display, bool want, std::chrono::milliseconds timeout = 10s) {
  return eventually(
      [&] {
        auto w = x11_testing::find_window_by_role(display, "recording_overlay");
        return w && w->viewable == want;
      },
      timeout);
}

class DesktopRun : public x11_testing::X11Suite {};

TEST_F(DesktopRun, SpokenDictationIsPastedIntoTheFocusedWindowAndSaved) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_trained_dictation_data(data, [](settings::AppSettings& s) {
    // Retention follows these, not the defaults (keep 5).
    s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
    s.history_limit = 1000;
  });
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
  const std::string spoken = "hello world the meeting is at nine";
  auto speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", spoken, 48000, 1);
  ASSERT_FALSE(speech.empty());
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);

  VeltoChild velto(data, root.path() / "console.txt");
  // Without an accessibility bus the focus is unknown: the text is pasted (and shown on the card).
  start_hidden_desktop(velto, root.path(), display(), "unix:path=/nonexistent");

  // The overlay's page listens for its events before the first dictation starts.
  bool ok = velto.logged("Signal handlers registered") &&
            velto.logged("window recording_overlay calls plugin:event|listen (show-overlay)");
  EXPECT_TRUE(ok) << velto.log();
  // The overlay exists from start-up on, hidden.
  auto before = x11_testing::find_window_by_role(display(), "recording_overlay");
  EXPECT_FALSE(before && before->viewable);
  bool shown_while_recording = false;
  if (ok) {
    velto.signal(SIGUSR2);
    ok = velto.logged("Microphone is receiving samples");
    shown_while_recording = ok && overlay_viewable(display(), true);
  }
  if (shown_while_recording) {
    EXPECT_TRUE(x11_testing::wait_for_painted_screen(display(), 8, 20s)) << "the overlay's page never painted";
    std::string reason;
    EXPECT_TRUE(x11_testing::save_screenshot(display(), artifact("desktop_overlay_recording.png"), &reason)) << reason;
    EXPECT_EQ(velto.log().find("Event show-overlay goes to 0 page listeners"), std::string::npos)
        << "the overlay's page missed its show";
  }
  if (ok) {
    auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
    ok = played.exit_code == 0;
    EXPECT_TRUE(ok) << played.err;
    velto.signal(SIGUSR2);
  }
  std::optional<history::HistoryEntry> saved;
  if (ok) saved = wait_for_new_entry(data, "earlier ");
  if (saved && !saved->transcription_text.empty()) {
    EXPECT_TRUE(window->wait_for([&](const std::string& t) { return t == spoken; }, 20s)) << window->text();
  }
  // Delivered: the overlay goes away, and the keyboard stayed with the window typed into.
  const bool hidden_after = overlay_viewable(display(), false);
  EXPECT_EQ(x11_testing::focused_window(display()), window->window_id());
  int status = velto.stop();
  std::string all = velto.log();
  ASSERT_TRUE(ok) << all;
  EXPECT_TRUE(shown_while_recording) << all;
  EXPECT_TRUE(hidden_after) << all;
  ASSERT_TRUE(saved.has_value()) << all;
  // The words spoken come out of the worker.
  EXPECT_EQ(saved->transcription_text, spoken) << all;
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
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << velto.console();
}

// A dictation of 40 s from a quiet microphone, each sentence peaking at -45 dBFS: recorded by the
// desktop run, it is transcribed a stretch of speech at a time, and the words that land are
// those the model hears of its sentences alone. A fixed silence level of -54 dBFS took most of
// such a voice for silence, and kept about a third of its words.
TEST_F(DesktopRun, AQuietDictationOfMoreThanHalfAMinuteKeepsItsWords) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_trained_dictation_data(data);
  const trained_words::LongRecording rec = trained_words::speak_long_recording(root.path(), "quiet", 40.0, true, -45.0);
  ASSERT_FALSE(rec.wav.empty());
  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), "unix:path=/nonexistent");
  ASSERT_TRUE(speak_one_dictation(velto, rec.wav)) << velto.log();
  const auto saved = wait_for_new_entry(data, "");
  const std::string log = velto.log();
  ASSERT_TRUE(saved.has_value()) << log;
  EXPECT_NE(log.find("was transcribed a stretch of speech at a time"), std::string::npos) << log;
  const std::vector<std::string> heard = trained_words::words_of(saved->transcription_text);
  // A live capture starts its sentences at other offsets than the clips alone, and so changes which
  // of the model's doubtful words it gets: over 40 runs of these 44 words, where the sentences
  // alone make 4 errors, the capture made 2 to 9. The fixed level heard 16 of the 44.
  EXPECT_LE(trained_words::word_errors(rec.words, heard), rec.clip_errors + rec.words.size() / 5)
      << "heard \"" << saved->transcription_text << "\" of the " << rec.words.size() << " words, with "
      << rec.clip_errors << " errors of the sentences alone\n"
      << log;
}

// A quiet microphone's dictation keeps its first words: a voice peaking at -45 dBFS over the
// room's noise at -65 dBFS, begun a second and a half after the recording, lands whole. The
// recorder's voice detector heard such a voice for a second or more before it took it for
// speech, and what came before was gone ("and save it").
TEST_F(DesktopRun, AQuietDictationKeepsItsFirstWords) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  // The voice detector on, as a user has it.
  prepare_trained_dictation_data(data, [](settings::AppSettings& s) { s.vad_enabled = true; });
  const std::string spoken = "open the file and save it";
  platform::audio::testing::Voice quiet;
  quiet.peak_db = -45.0;
  const auto voice = platform::audio::testing::make_speech_wav(root.path(), "quiet", spoken, 48000, 1, 1.5, quiet);
  ASSERT_FALSE(voice.empty());
  // The room, the same noise every run (sox -R), under the whole of the voice.
  const fs::path room = root.path() / "room.wav", speech = root.path() / "in_the_room.wav";
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"/usr/bin/sox", "-R", "-n", "-r", "48000", "-c", "1", "-b", "16", room.string(),
                                 "synth", "6", "pinknoise", "gain", "-n", "-65"},
        std::vector<std::string>{"/usr/bin/sox", "-m", "-v", "1", voice.string(), "-v", "1", room.string(),
                                 speech.string()}}) {
    const auto made = testing_support::run_process(step, {});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), "unix:path=/nonexistent");
  ASSERT_TRUE(speak_one_dictation(velto, speech)) << velto.log();
  const auto saved = wait_for_new_entry(data, "");
  ASSERT_TRUE(saved.has_value()) << velto.log();
  EXPECT_EQ(saved->transcription_text, spoken) << velto.log();
}

TEST_F(DesktopRun, ADictationWhoseMicrophoneIsLostEndsOnTheCard) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data);
  auto speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", "the cat sat on the mat", 48000, 1);
  ASSERT_FALSE(speech.empty());
  std::string reason;
  auto bus = x11_testing::SessionBus::start(root.path() / "bus", &reason);
  if (!bus) GTEST_SKIP() << reason;
  auto tray = shell::testing::StatusNotifierHost::start(bus->address(), &reason);
  ASSERT_TRUE(tray) << reason;
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), bus->address());

  bool ok = velto.logged("Signal handlers registered") &&
            velto.logged("window recording_overlay calls plugin:event|listen (show-overlay)") && tray->wait_for_item(20s);
  EXPECT_TRUE(ok) << velto.log();
  auto menu_has = [&](const std::string& line) {
    return eventually(
        [&] {
          auto outline = tray->menu_outline();
          return outline && outline->find(line) != std::string::npos;
        },
        10s);
  };
  // Idle: the model submenu, no cancel item.
  const bool idle_menu = ok && menu_has("'Unload Model'");
  bool busy_menu = false;
  if (ok) {
    velto.signal(SIGUSR2);
    ok = velto.logged("Microphone is receiving samples");
    busy_menu = ok && menu_has("'Cancel'");
  }
  if (ok) {
    auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
    ok = played.exit_code == 0;
    EXPECT_TRUE(ok) << played.err;
  }
  if (ok) {
    // The microphone goes away mid-dictation, as an unplugged headset does: nothing is left to
    // reopen, and the dictation ends early with what it heard.
    auto unloaded = testing_support::run_process({"/usr/bin/pactl", "unload-module", "module-null-sink"}, {});
    EXPECT_EQ(unloaded.exit_code, 0) << unloaded.err;
    ok = velto.logged("Interrupted dictation copied, not pasted", 60s);
  }
  std::optional<history::HistoryEntry> saved;
  if (ok) saved = wait_for_new_entry(data, "");
  std::optional<x11_testing::XWindowState> card;
  const bool card_shown = ok && eventually(
                                    [&] {
                                      card = x11_testing::find_window_by_role(display(), "dictation_card");
                                      return card && card->viewable;
                                    },
                                    20s);
  if (card_shown) {
    // The card's page draws once it has asked the back end for its text.
    EXPECT_TRUE(x11_testing::wait_for_painted_screen(display(), 8, 20s)) << "the card's page never painted";
    EXPECT_TRUE(x11_testing::save_screenshot(display(), artifact("desktop_dictation_card.png"), &reason)) << reason;
  }
  const bool hidden_after = overlay_viewable(display(), false);
  std::optional<std::string> clipboard;
  if (saved) clipboard = window->clipboard_text();
  // Back to idle, with the dictation's text as the last transcript.
  const bool preview = saved && menu_has("'" + saved->transcription_text.substr(0, 20));
  const std::string outline = tray->menu_outline().value_or("");
  int status = velto.stop();
  const std::string all = velto.log();
  ASSERT_TRUE(ok) << all;
  EXPECT_TRUE(idle_menu) << outline;
  EXPECT_TRUE(busy_menu) << outline;
  ASSERT_TRUE(saved.has_value()) << all;
  ASSERT_FALSE(saved->transcription_text.empty()) << all;
  EXPECT_TRUE(card_shown) << all;
  // Bottom centre of the screen's work area.
  if (card) {
    EXPECT_EQ(card->width, 360);
    EXPECT_EQ(card->x, (640 - 360) / 2);
    EXPECT_EQ(card->y + card->height, 480);
  }
  EXPECT_TRUE(hidden_after) << all;
  // Nothing was typed into the window; the text waits on the clipboard.
  EXPECT_EQ(window->text(), "");
  EXPECT_EQ(clipboard, saved->transcription_text);
  EXPECT_TRUE(preview) << outline;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << velto.console();
}

}  // namespace
}  // namespace velto
