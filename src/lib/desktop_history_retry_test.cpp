// Re-transcribing a failed dictation from the history page of the built executable: the entry
// was saved with its recording but without text, as a dictation whose transcription failed is;
// the page's retry button runs the recording through the run's own speech model again, and the
// entry gets its text in the history database and on the page.
#include <gtest/gtest.h>

#include <algorithm>

#include "lib/testing/desktop_dictation_support.h"
#include "lib/testing/desktop_launch.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/pointer.h"
#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace desktop_testing;

// Where the history page draws what the test presses, in page pixels from the window's corner:
// the sidebar's History section, and the retry button of the first row (a row's buttons sit left
// of its star, 28 pixels each, on its first line of text, which spans 14 pixels above them to 6
// below).
constexpr int kRetrySidebarX = 28;
constexpr int kRetryHistoryY = 194;
constexpr int kRetryButtonX = 716;
constexpr int kRetryButtonY = 175;
constexpr int kRetryTextX = 203;

std::optional<history::HistoryEntry> entry_by_id(const fs::path& data, int64_t id) {
  history::HistoryManagerOptions ho;
  ho.data_dir = data;
  auto history = history::HistoryManager::create(ho);
  if (!history.ok()) return std::nullopt;
  auto entry = history.value()->get_entry_by_id(id);
  if (!entry.ok() || !entry.value()) return std::nullopt;
  return *entry.value();
}

// The main window is at least 680 by 570: a screen that holds it whole.
class DesktopHistoryRetry : public x11_testing::X11Suite {
 protected:
  static void SetUpTestSuite() { start_server("1024x768x24"); }
};

TEST_F(DesktopHistoryRetry, AFailedDictationIsTranscribedAgainFromTheHistoryPage) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  desktop::testing::DesktopLaunch run(root.path(), display());
  const fs::path data = run.data_dir();
  prepare_dictation_data(data, [](settings::AppSettings& s) {
    s.onboarding_completed = true;
    s.theme = settings::Theme::Light;
    s.show_whats_new_on_update = false;
    s.update_checks_enabled = false;
    s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
    s.history_limit = 1000;
  });
  // The recording is 16 kHz mono, as the dictation saves it.
  const fs::path speech =
      platform::audio::testing::make_speech_wav(root.path(), "phrase", "the cat sat on the mat", 16000, 1);
  ASSERT_FALSE(speech.empty());
  int64_t id = 0;
  {
    history::HistoryManagerOptions ho;
    ho.data_dir = data;
    auto history = history::HistoryManager::create(ho);
    ASSERT_TRUE(history.ok()) << history.error();
    const std::string name = "velto-1700000000.wav";
    fs::copy_file(speech, data / "recordings" / name);
    auto saved = history.value()->save_entry(name, "", false, std::nullopt, std::nullopt);
    ASSERT_TRUE(saved.ok()) << saved.error();
    id = saved.value().id;
  }

  ASSERT_TRUE(run.start());
  bool ok = run.logged("window main gets the answer of get_dictation_stats", 60s) &&
            x11_testing::wait_for_painted_screen(display(), 16, 30s);
  auto frame = x11_testing::find_window(display(), "Velto", 10s);
  ok = ok && frame.has_value();
  EXPECT_TRUE(ok) << run.log() << run.console();
  if (ok) {
    x11_testing::click_at(display(), frame->x + kRetrySidebarX, frame->y + kRetryHistoryY);
    ok = run.logged("window main gets the answer of get_history_entries", 30s);
  }
  // The list paints after its answer: the failed entry's line differs from the empty page.
  if (ok) {
    const auto background = x11_testing::screen_pixel(display(), frame->x + 400, frame->y + 450);
    const bool drawn = eventually(
        [&] {
          auto line =
              x11_testing::screen_area(display(), frame->x + kRetryTextX, frame->y + kRetryButtonY - 14, 400, 20);
          return line && background &&
                 std::any_of(line->begin(), line->end(), [&](const auto& p) { return p != *background; });
        },
        30s);
    EXPECT_TRUE(drawn) << "the history list was never drawn";
    // As a hand does: the pointer comes to rest on the button, the page lights it up, and only
    // then is it pressed (a press that comes with the pointer's arrival can reach the page
    // before the button knows the pointer is there).
    const int bx = frame->x + kRetryButtonX, by = frame->y + kRetryButtonY;
    const auto resting = x11_testing::screen_area(display(), bx - 10, by - 10, 20, 20);
    x11_testing::move_pointer(display(), bx, by);
    EXPECT_TRUE(
        eventually([&] { return x11_testing::screen_area(display(), bx - 10, by - 10, 20, 20) != resting; }, 20s))
        << "the retry button did not light up under the pointer";
    x11_testing::click_at(display(), bx, by);
    ok = run.logged("window main calls retry_history_entry_transcription", 30s);
    EXPECT_TRUE(ok) << "the retry button was not pressed: " << run.log();
  }
  std::optional<history::HistoryEntry> after;
  // Answered either way once the transcription is over (the worker loads the model first).
  const std::string answered = "window main gets the answer of retry_history_entry_transcription";
  const std::string refused = "window main gets the error of retry_history_entry_transcription";
  if (ok) {
    ok = eventually(
        [&] {
          const std::string log = run.log();
          return log.find(answered) != std::string::npos || log.find(refused) != std::string::npos;
        },
        120s);
    after = entry_by_id(data, id);
  }
  // The page heard of the change: the row's line, muted while it said the transcription failed
  // and while it transcribed, now holds the new text in the ordinary dark colour.
  bool shown = false;
  if (ok) {
    shown = eventually(
        [&] {
          auto line =
              x11_testing::screen_area(display(), frame->x + kRetryTextX, frame->y + kRetryButtonY - 14, 300, 20);
          return line &&
                 std::any_of(line->begin(), line->end(), [](const auto& p) { return p[0] + p[1] + p[2] < 200; });
        },
        20s);
  }
  const fs::path shots = desktop::testing::DesktopLaunch::artifacts();
  std::string reason;
  EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "desktop_history_retried.png", &reason)) << reason;
  run.stop();
  const std::string all = run.log();
  ASSERT_TRUE(ok) << all;
  EXPECT_EQ(all.find(refused), std::string::npos) << all;
  EXPECT_NE(all.find("Event history-update-payload goes to 1 page listeners"), std::string::npos) << all;
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->transcription_text.empty()) << "the entry got no text";
  EXPECT_TRUE(shown) << "the page did not show the new text";
  EXPECT_EQ(run.console().find("Failed to re-transcribe"), std::string::npos) << run.console();
}

}  // namespace
}  // namespace velto
