// Re-transcribing from the history page of the built executable: an entry saved with its
// recording but without text, as a dictation whose transcription failed is; the page's retry
// button runs the recording through the run's own speech model again, and the entry gets its
// text in the history database and on the page. An entry made with the post-processing binding
// is rewritten again by the language model (a chat-completions server on 127.0.0.1). A
// history.db from elsewhere whose rows name recordings outside the recordings folder: neither a
// retry nor the retention prune after a dictation reads or removes a file there.
#include <gtest/gtest.h>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "lib/testing/desktop_dictation_support.h"
#include "lib/testing/desktop_launch.h"
#include "managers/history/history_test_support.h"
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

// One chat-completions endpoint on 127.0.0.1 that answers every request with `reply`.
class ChatServer {
 public:
  explicit ChatServer(std::string reply) : reply_(std::move(reply)) {
    server_.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(req.body);
      }
      nlohmann::json choice;
      choice["message"] = {{"role", "assistant"}, {"content", reply_}};
      nlohmann::json answer;
      answer["choices"] = nlohmann::json::array({choice});
      res.set_content(answer.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ChatServer() {
    server_.stop();
    listener_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::string reply_;
  httplib::Server server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;  // guarded by mu_
  std::thread listener_;
};

// The main window is at least 680 by 570: a screen that holds it whole.
class DesktopHistoryRetry : public x11_testing::X11Suite {
 protected:
  static void SetUpTestSuite() { start_server("1024x768x24"); }

  struct Outcome {
    std::optional<history::HistoryEntry> entry;  // after the retry
    bool shown = false;                          // the page drew the new text
    std::string log, console;
  };

  // Saves one entry without text (made with or without the post-processing binding) over a
  // spoken phrase, which `change_recording` may change on disk then, starts the run with `more`
  // settings, presses the entry's retry button on the history page and waits for the answer.
  // Failures are recorded as test failures.
  Outcome retry_one_entry(bool post_process_requested, const std::function<void(settings::AppSettings&)>& more,
                          const std::string& shot, const std::function<void(const fs::path&)>& change_recording = {}) {
    Outcome out;
    testing_support::TempDir root;
    desktop::testing::DesktopLaunch run(root.path(), display());
    const fs::path data = run.data_dir();
    prepare_trained_dictation_data(data, [&](settings::AppSettings& s) {
      s.onboarding_completed = true;
      s.theme = settings::Theme::Light;
      s.show_whats_new_on_update = false;
      s.update_checks_enabled = false;
      s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
      s.history_limit = 1000;
      if (more) more(s);
    });
    // The recording is 16 kHz mono, as the dictation saves it.
    const fs::path speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", kSpoken, 16000, 1);
    EXPECT_FALSE(speech.empty());
    int64_t id = 0;
    {
      history::HistoryManagerOptions ho;
      ho.data_dir = data;
      auto history = history::HistoryManager::create(ho);
      EXPECT_TRUE(history.ok()) << history.error();
      if (!history.ok() || speech.empty()) return out;
      const std::string name = "velto-1700000000.wav";
      fs::copy_file(speech, data / "recordings" / name);
      auto saved = history.value()->save_entry(name, "", post_process_requested, std::nullopt, std::nullopt);
      EXPECT_TRUE(saved.ok()) << saved.error();
      if (!saved.ok()) return out;
      id = saved.value().id;
      if (change_recording) change_recording(data / "recordings" / name);
    }

    EXPECT_TRUE(run.start());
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
      // A press the page never heard of (once in a loaded sanitizer run, with the button lit
      // under the pointer) is pressed again, as a hand would; a press it did hear of leaves the
      // button disabled until the transcription ends, so a second one changes nothing.
      bool pressed = false;
      for (int press = 0; press < 3 && !pressed; ++press) {
        x11_testing::click_at(display(), bx, by);
        pressed = run.logged("window main calls retry_history_entry_transcription", 10s);
      }
      ok = pressed;
      EXPECT_TRUE(ok) << "the retry button was not pressed: " << run.log();
    }
    // Answered either way once the transcription is over (the worker loads the model first).
    if (ok) {
      ok = eventually(
          [&] {
            const std::string log = run.log();
            return log.find(kAnswered) != std::string::npos || log.find(kRefused) != std::string::npos;
          },
          120s);
      EXPECT_TRUE(ok) << "no answer to the retry: " << run.log();
      out.entry = entry_by_id(data, id);
    }
    // The page heard of the change: the row's line, muted while it said the transcription failed
    // and while it transcribed, now holds the new text in the ordinary dark colour.
    if (ok && run.log().find(kRefused) == std::string::npos) {
      out.shown = eventually(
          [&] {
            auto line =
                x11_testing::screen_area(display(), frame->x + kRetryTextX, frame->y + kRetryButtonY - 14, 300, 20);
            return line &&
                   std::any_of(line->begin(), line->end(), [](const auto& p) { return p[0] + p[1] + p[2] < 200; });
          },
          20s);
    }
    std::string reason;
    EXPECT_TRUE(x11_testing::save_screenshot(display(), desktop::testing::DesktopLaunch::artifacts() / shot, &reason))
        << reason;
    run.stop();
    out.log = run.log();
    out.console = run.console();
    return out;
  }

  static constexpr const char* kSpoken = "open the new file and save it";
  static constexpr const char* kAnswered = "window main gets the answer of retry_history_entry_transcription";
  static constexpr const char* kRefused = "window main gets the error of retry_history_entry_transcription";
};

TEST_F(DesktopHistoryRetry, AFailedDictationIsTranscribedAgainFromTheHistoryPage) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  const Outcome o = retry_one_entry(false, {}, "desktop_history_retried.png");
  EXPECT_EQ(o.log.find(kRefused), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("Event history-update-payload goes to 1 page listeners"), std::string::npos) << o.log;
  ASSERT_TRUE(o.entry.has_value()) << o.log;
  EXPECT_EQ(o.entry->transcription_text, kSpoken) << "the entry got other words";
  EXPECT_EQ(o.entry->post_processed_text, std::nullopt);
  EXPECT_TRUE(o.shown) << "the page did not show the new text";
  EXPECT_EQ(o.console.find("Failed to re-transcribe"), std::string::npos) << o.console;
}

// A recording that lost its second half since it was saved is not transcribed again in part, as
// if it were the whole dictation: the retry is refused, the page says it failed, and the entry
// keeps no text.
TEST_F(DesktopHistoryRetry, ARecordingCutShortIsNotTranscribedAgainInPart) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  const Outcome o = retry_one_entry(false, {}, "desktop_history_retry_cut.png", [](const fs::path& recording) {
    const auto size = fs::file_size(recording);
    fs::resize_file(recording, size - (size - 44) / 2);
  });
  EXPECT_NE(o.log.find(kRefused), std::string::npos) << o.log;
  EXPECT_NE(o.console.find("the file is truncated: its header gives"), std::string::npos) << o.console;
  ASSERT_TRUE(o.entry.has_value()) << o.log;
  EXPECT_EQ(o.entry->transcription_text, "");
  EXPECT_NE(o.console.find("Failed to re-transcribe"), std::string::npos) << o.console;
}

// The entry's row names a recording outside the recordings folder (a speech recording of the
// user's there): the retry is refused with the name it refused, the file is neither read nor
// changed, and the entry keeps no text.
TEST_F(DesktopHistoryRetry, AStoredNameClimbingOutOfTheRecordingsIsNotTranscribed) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "outside.wav";
  std::string kept;
  const Outcome o = retry_one_entry(false, {}, "desktop_history_retry_outside.png", [&](const fs::path& recording) {
    fs::copy_file(recording, outside);
    fs::remove(recording);
    kept = testing_support::read_file(outside);
    history::testing::RawDb(recording.parent_path().parent_path() / "history.db")
        .exec("UPDATE transcription_history SET file_name = '" + outside.string() + "'");
  });
  EXPECT_NE(o.log.find(kRefused), std::string::npos) << o.log;
  EXPECT_NE(o.console.find("Failed to load audio: invalid file name " + outside.string()), std::string::npos)
      << o.console;
  EXPECT_NE(o.console.find("Refusing a history entry's recording: the recording's file name \"" + outside.string() +
                           "\" would leave"),
            std::string::npos)
      << o.console;
  ASSERT_TRUE(o.entry.has_value()) << o.log;
  EXPECT_EQ(o.entry->transcription_text, "");
  EXPECT_TRUE(testing_support::read_file(outside) == kept) << "the file outside was changed";
}

// Old entries whose rows name files outside the recordings folder, pruned by the retention
// period after a new dictation: their rows go, the files they named stay.
TEST_F(DesktopHistoryRetry, ThePruneAfterADictationRemovesNoFileOutsideTheRecordings) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_trained_dictation_data(
      data, [](settings::AppSettings& s) { s.recording_retention_period = settings::RecordingRetentionPeriod::Days3; });
  testing_support::write_file(data / "precious.wav", "the user's own");
  testing_support::write_file(root.path() / "elsewhere" / "precious.wav", "the user's own too");
  const std::vector<std::string> names = {"../precious.wav", "../../elsewhere/precious.wav",
                                          (root.path() / "elsewhere" / "precious.wav").string()};
  {
    history::HistoryManagerOptions ho;
    ho.data_dir = data;
    auto history = history::HistoryManager::create(ho);
    ASSERT_TRUE(history.ok()) << history.error();
    for (const auto& name : names)
      history::testing::RawDb(data / "history.db")
          .exec("INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text) VALUES ('" +
                name + "', 1000, 0, 'old', 'old words')");
  }
  const fs::path speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", kSpoken, 48000, 1);
  ASSERT_FALSE(speech.empty());
  VeltoChild velto(data, root.path() / "console.txt");
  start_hidden_desktop(velto, root.path(), display(), "unix:path=/nonexistent");
  ASSERT_TRUE(speak_one_dictation(velto, speech)) << velto.log();
  auto saved = wait_for_new_entry(data, "old");
  ASSERT_TRUE(saved.has_value()) << velto.log();
  // The save prunes once its row is in.
  EXPECT_TRUE(eventually(
      [&] {
        return history::testing::RawDb(data / "history.db")
                   .query_int("SELECT COUNT(*) FROM transcription_history WHERE timestamp = 1000") == 0;
      },
      testing_support::kPatience, 50ms))
      << velto.log();
  velto.stop();
  EXPECT_EQ(testing_support::read_file(data / "precious.wav"), "the user's own");
  EXPECT_EQ(testing_support::read_file(root.path() / "elsewhere" / "precious.wav"), "the user's own too");
  const std::string log = velto.log();
  for (const auto& name : names)
    EXPECT_NE(log.find("Refusing a history entry's recording: the recording's file name \"" + name + "\" would leave"),
              std::string::npos)
        << name << "\n"
        << log;
}

TEST_F(DesktopHistoryRetry, AnEntryMadeWithPostProcessingIsRewrittenAgain) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  ChatServer chat("The cat sat on the mat.");
  std::string prompt;
  const Outcome o = retry_one_entry(
      true,
      [&](settings::AppSettings& s) {
        s.post_process_enabled = true;
        s.post_process_provider_id = "custom";
        for (auto& p : s.post_process_providers)
          if (p.id == "custom") p.base_url = chat.base_url();
        s.post_process_models["custom"] = "tiny-llm";
        ASSERT_FALSE(s.post_process_prompts.empty());
        s.post_process_selected_prompt_id = s.post_process_prompts.front().id;
        prompt = s.post_process_prompts.front().prompt;
      },
      "desktop_history_rewritten.png");
  EXPECT_EQ(o.log.find(kRefused), std::string::npos) << o.log;
  ASSERT_TRUE(o.entry.has_value()) << o.log;
  EXPECT_EQ(o.entry->transcription_text, kSpoken);
  EXPECT_EQ(o.entry->post_processed_text, "The cat sat on the mat.");
  EXPECT_EQ(o.entry->post_process_prompt, prompt);
  // One request, which carried the new transcript in the selected prompt.
  const auto bodies = chat.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const auto body = nlohmann::json::parse(bodies[0], nullptr, false);
  ASSERT_TRUE(body.is_object()) << bodies[0];
  EXPECT_EQ(body["model"], "tiny-llm");
  EXPECT_NE(body.dump().find(o.entry->transcription_text), std::string::npos) << bodies[0];
}

}  // namespace
}  // namespace velto
