// Whole dictations: inputs posted to the real coordinator thread, a microphone double that plays
// a WAV file made here, the real engine supervisor with its worker child (the scripted fake
// engine, which answers "cpu:<samples>" in batch and "heard <samples>" when streaming), the real
// history database, and doubles for windows, delivery and the language model.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cmath>
#include <condition_variable>
#include <future>

#include "actions/action_table.h"
#include "actions/pipeline.h"
#include "actions/testing/fake_services.h"
#include "managers/audio/audio_recording_manager.h"
#include "managers/transcription/testing/fakes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velto::actions {
namespace {

using namespace std::chrono_literals;
using settings::ShortcutActivation;
namespace tt = transcription::testing;

std::vector<float> sine(size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 16000.0f);
  return out;
}

class DictationTest : public ::testing::Test {
 protected:
  void SetUp() override { build("", sine(32000)); }

  void build(const std::string& engine_flags, std::vector<float> mic) {
    model_file_ = dir_.path() / "model.gguf";
    testing_support::write_file(model_file_, "GGUF");
    // The microphone plays a WAV file, as a recorded utterance would arrive.
    auto wav = dir_.path() / "utterance.wav";
    ASSERT_TRUE(save_wav_file(wav, mic));
    wav_samples_ = testing::read_wav(wav);
    catalog_->add({"native", "Native", transcription::EngineType::TranscribeCpp, true, false, false, false, {"en", "de"}},
                  model_file_);
    catalog_->add({"streamer", "Streamer", transcription::EngineType::TranscribeCpp, true, false, true, false, {"en", "de"}},
                  model_file_);
    change([](settings::AppSettings& x) {
    x.selected_model = "native";
    x.overlay_style = settings::OverlayStyle::Minimal;
    x.post_process_providers = {{"custom", "Custom", "http://127.0.0.1:1/v1", true, std::nullopt, false}};
    x.post_process_provider_id = "custom";
    x.post_process_models = {{"custom", "m"}};
    x.post_process_prompts = {{"p", "P", "Polish: ${output}"}};
    x.post_process_selected_prompt_id = "p";
    });

    transcription::ManagerDeps deps;
    deps.models = catalog_;
    // Detached threads (background load, live preview) may outlive the test; they share the
    // settings, not the fixture.
    deps.settings = [box = settings_box_] {
      std::lock_guard lock(box->mu);
      return box->s;
    };
    deps.events = events_;
    deps.spawn_supervisor = [engine_flags] { return tt::spawn_fake_supervisor(engine_flags); };
    deps.start_idle_watcher = false;
    manager_ = transcription::TranscriptionManager::create(std::move(deps));

    app_ = std::make_shared<DictationApp>();
    app_->settings = deps_settings();
    app_->events = events_;
    app_->transcription = manager_;
    audio_ = std::make_shared<testing::FakeAudio>(wav_samples_, manager_->live_sink());
    app_->audio = audio_;
    history::HistoryManagerOptions ho;
    ho.data_dir = dir_.path() / "data";
    ho.emitter = events_;
    auto history = history::HistoryManager::create(ho);
    ASSERT_TRUE(history) << history.error();
    app_->history = *history;
    app_->ui = ui_;
    app_->delivery = delivery_;
    app_->llm = llm_;
    app_->runtime = std::make_shared<asio::thread_pool>(2);
    app_->blocking = std::make_shared<asio::thread_pool>(2);
    app_->pipeline_finished = [this] {
      std::lock_guard lock(mu_);
      ++finished_;
      cv_.notify_all();
    };
    app_->coordinator = coordinator::start_coordinator(std::make_shared<CoordinatorActions>(app_));
  }

  std::function<settings::AppSettings()> deps_settings() {
    return [box = settings_box_] {
      std::lock_guard lock(box->mu);
      return box->s;
    };
  }

  void TearDown() override {
    llm_->release();
    manager_->wait_for_load();
    app_->coordinator.reset();
    app_->runtime->join();
    app_->blocking->join();
  }

  void change(const std::function<void(settings::AppSettings&)>& f) {
    std::lock_guard lock(settings_box_->mu);
    f(settings_box_->s);
  }

  void press(const std::string& binding = "transcribe") {
    app_->coordinator->post_input(binding, "SIGUSR2", true, ShortcutActivation::Toggle, {}, true);
  }
  // Waits until `n` pipelines have ended.
  void wait_finished(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return finished_ >= n; })) << "pipeline did not finish";
  }
  // One whole dictation of the plain binding: start, stop, and wait for its pipeline's end.
  void dictate_once() {
    press();
    ASSERT_TRUE(wait_until([&] { return audio_->recording_active(); }));
    press();
    wait_finished(1);
  }
  template <class P>
  bool wait_until(P pred) {
    for (int i = 0; i < 4000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<history::HistoryEntry> entries() {
    auto page = app_->history->get_entries(std::nullopt, std::nullopt);
    return page ? page->entries : std::vector<history::HistoryEntry>{};
  }
  size_t wav_files() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(app_->history->recordings_dir()))
      n += e.path().extension() == ".wav";
    return n;
  }

  testing_support::TempDir dir_;
  std::filesystem::path model_file_;
  std::vector<float> wav_samples_;
  std::shared_ptr<tt::FakeCatalog> catalog_ = std::make_shared<tt::FakeCatalog>();
  std::shared_ptr<shell::RecordingEmitter> events_ = std::make_shared<shell::RecordingEmitter>();
  std::shared_ptr<testing::FakeUi> ui_ = std::make_shared<testing::FakeUi>();
  std::shared_ptr<testing::FakeDelivery> delivery_ = std::make_shared<testing::FakeDelivery>();
  std::shared_ptr<testing::FakeLlm> llm_ = std::make_shared<testing::FakeLlm>();
  std::shared_ptr<testing::FakeAudio> audio_;
  std::shared_ptr<transcription::TranscriptionManager> manager_;
  FakeClock clock_;  // outlives app_, which a test may point at it
  std::shared_ptr<DictationApp> app_;
  struct SettingsBox {
    std::mutex mu;
    settings::AppSettings s;
  };
  std::shared_ptr<SettingsBox> settings_box_ = std::make_shared<SettingsBox>();
  std::mutex mu_;
  std::condition_variable cv_;
  int finished_ = 0;
};

TEST_F(DictationTest, PlainDictationIsDeliveredAndSaved) {
  dictate_once();
  auto jobs = delivery_->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].text, "cpu:32000");
  EXPECT_FALSE(jobs[0].interrupted);
  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].transcription_text, "cpu:32000");
  EXPECT_FALSE(list[0].post_process_requested);
  auto saved = testing::read_wav(app_->history->recordings_dir() / list[0].file_name);
  EXPECT_EQ(saved.size(), 32000u);
  EXPECT_EQ(audio_->last_mode, 1);
  auto calls = ui_->calls();
  EXPECT_EQ(calls.front(), "overlay:recording");
  EXPECT_NE(std::find(calls.begin(), calls.end(), "tray:1"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "overlay:transcribing"), calls.end());
  EXPECT_FALSE(pipeline_busy().load());
  // The coordinator is idle again: the next press starts a new recording.
  press();
  EXPECT_TRUE(wait_until([&] { return audio_->recording_active(); }));
}

// A recording that cannot be written loses only itself: the text is delivered and kept in the
// history without it, no file is left in the recordings folder, and the user hears why.
TEST_F(DictationTest, ARecordingThatCannotBeSavedKeepsItsTextAndSaysWhy) {
  const auto recordings = app_->history->recordings_dir();
  std::filesystem::remove_all(recordings);
  testing_support::write_file(recordings, "not a folder");
  dictate_once();
  ASSERT_EQ(delivery_->jobs().size(), 1u);
  EXPECT_EQ(delivery_->jobs()[0].text, "cpu:32000");
  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].transcription_text, "cpu:32000");
  EXPECT_EQ(list[0].file_name, "");
  const auto calls = ui_->calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
    return c.rfind("notice:recording_not_saved (", 0) == 0 && c.size() > 30;
  })) << ::testing::PrintToString(calls);
  EXPECT_EQ(testing_support::read_file(recordings), "not a folder");
}

// A history that cannot keep the dictation (its table gone, a database that cannot be written)
// still lets the text land, and the user hears that it was not kept and why; the recording stays
// in its folder, where the next start takes it up.
TEST_F(DictationTest, ADictationTheHistoryCannotKeepIsDeliveredAndSaysWhy) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "data" / "history.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "DROP TABLE transcription_history", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  dictate_once();
  ASSERT_EQ(delivery_->jobs().size(), 1u);
  EXPECT_EQ(delivery_->jobs()[0].text, "cpu:32000");
  const auto calls = ui_->calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const std::string& c) {
    return c.rfind("notice:not_kept (", 0) == 0 && c.find("no such table") != std::string::npos;
  })) << ::testing::PrintToString(calls);
  EXPECT_EQ(wav_files(), 1u);
}

// Without a history manager the text still reaches the focused app; nothing dereferences the
// missing manager, and the lost save is logged.
TEST_F(DictationTest, MissingHistoryStillDeliversTheText) {
  testing_support::LogCapture logs;
  app_->history.reset();
  dictate_once();
  auto jobs = delivery_->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].text, "cpu:32000");
  EXPECT_TRUE(logs.contains("Failed to save or verify WAV file: the history is unavailable"));
  EXPECT_FALSE(pipeline_busy().load());
}

TEST_F(DictationTest, PostProcessBindingDeliversTheRewriteAndKeepsBothTexts) {
  llm_->plain_reply = std::optional<std::string>("Polished brb");
  change([](auto& s) { s.snippets = {{"brb", "be right back"}}; });
  press("transcribe_with_post_process");
  ASSERT_TRUE(wait_until([&] { return audio_->recording_active(); }));
  press("transcribe_with_post_process");
  wait_finished(1);
  ASSERT_EQ(delivery_->jobs().size(), 1u);
  EXPECT_EQ(delivery_->jobs()[0].text, "Polished be right back");
  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].transcription_text, "cpu:32000");
  EXPECT_EQ(list[0].post_processed_text, "Polished brb");
  EXPECT_EQ(list[0].post_process_prompt, "Polish: ${output}");
  EXPECT_EQ(llm_->calls()[0].user_text, "Polish: cpu:32000");
  auto calls = ui_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "overlay:processing"), calls.end());
}

TEST_F(DictationTest, LivePreviewTextBecomesTheTranscript) {
  change([](auto& s) {
    s.selected_model = "streamer";
    s.overlay_style = settings::OverlayStyle::Live;
  });
  press();
  ASSERT_TRUE(wait_until([&] { return audio_->recording_active(); }));
  ASSERT_TRUE(wait_until([&] { return manager_->live_stream_running.load(); }));
  press();
  wait_finished(1);
  ASSERT_EQ(delivery_->jobs().size(), 1u);
  EXPECT_EQ(delivery_->jobs()[0].text, "heard 32000");
  EXPECT_FALSE(events_->payloads("stream-text-event").empty());
  auto phases = events_->payloads("stream-phase-event");
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases[0], (nlohmann::json{{"phase", "working"}, {"kind", "transcribing"}}));
  EXPECT_EQ(ui_->calls().front(), "overlay:streaming");
  EXPECT_EQ(audio_->last_mode, 2);
}

TEST_F(DictationTest, NoUsableModelStartsNothing) {
  testing_support::LogCapture logs;
  change([](auto& s) { s.selected_model = "unknown"; });
  press();
  ASSERT_TRUE(wait_until([&] { return logs.contains("Start for 'transcribe' did not begin recording; staying idle"); }));
  EXPECT_TRUE(logs.contains("Not starting recording: no model can transcribe it (Model not found: unknown)"));
  EXPECT_TRUE(ui_->calls().empty());
  EXPECT_FALSE(audio_->recording_active());
}

TEST_F(DictationTest, MicrophoneFailureReportsTheErrorType) {
  for (auto [code, type] : std::vector<std::pair<ErrorCode, std::string>>{
           {ErrorCode::PermissionDenied, "microphone_permission_denied"},
           {ErrorCode::NotFound, "no_input_device"},
           {ErrorCode::Busy, "unknown"},
           {ErrorCode::Unknown, "unknown"}}) {
    EXPECT_EQ(recording_error_type(code), type) << error_code_name(code);
  }
  {
    std::lock_guard lock(audio_->mu);
    audio_->open_error = make_error(ErrorCode::PermissionDenied, "Permission denied");
  }
  press();
  ASSERT_TRUE(wait_until([&] { return !events_->payloads("recording-error").empty(); }));
  EXPECT_EQ(events_->payloads("recording-error")[0],
            (nlohmann::json{{"error_type", "microphone_permission_denied"}, {"detail", "Permission denied"}}));
  auto calls = ui_->calls();
  EXPECT_EQ(calls.back(), "tray:0");
  EXPECT_FALSE(dictation_recording().load());
}

TEST_F(DictationTest, FailedTranscriptionIsReportedAndSavedEmpty) {
  TearDown();
  manager_.reset();
  app_.reset();
  build("crash_run", sine(32000));
  press();
  ASSERT_TRUE(wait_until([&] { return audio_->recording_active(); }));
  press();
  wait_finished(1);
  auto errors = events_->payloads("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].get<std::string>().rfind("sonvex transcription failed: ", 0), 0u);
  EXPECT_TRUE(delivery_->jobs().empty());
  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].transcription_text, "");
}

// A model whose word came out as a megabyte of text (a damaged vocabulary): nothing is typed,
// the user is told why, and the recording is kept under an empty entry to be transcribed again
// with another model. A dictation of plain words passes the same bound (the tests above).
TEST_F(DictationTest, ATranscriptFarLongerThanItsSpeechIsNotTyped) {
  TearDown();
  manager_.reset();
  app_.reset();
  build("runaway_text", sine(32000));
  dictate_once();
  const auto errors = events_->payloads("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].get<std::string>(),
            "The transcript came out as 1048576 characters for 2.0 s of speech, far more than speech that long holds, "
            "so nothing was typed. The model file may be damaged; try another model.");
  EXPECT_TRUE(delivery_->jobs().empty());
  EXPECT_EQ(ui_->calls().back(), "tray:0");
  const auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].transcription_text, "");
  ASSERT_FALSE(list[0].file_name.empty());
  EXPECT_TRUE(std::filesystem::exists(app_->history->recordings_dir() / list[0].file_name));
}

// A recording that kept no samples ends with a word where the user looks, and nothing is kept
// or typed: a microphone that sent nothing, or only digital silence, is told apart from sound in
// which the voice gate heard no speech. Nothing raises a window (no "transcription-error").
TEST_F(DictationTest, ADictationThatRecordedNothingSaysWhy) {
  struct Case {
    const char* name;
    std::optional<audio::CaptureSummary> capture;
    std::string notice;
  };
  const Case cases[] = {
      {"not known", std::nullopt, "notice:no_sound"},
      {"no samples", audio::CaptureSummary{0, 0.0f}, "notice:no_sound"},
      {"digital silence", audio::CaptureSummary{144000, 0.0f}, "notice:no_sound"},
      {"a quiet room", audio::CaptureSummary{144000, 0.004f}, "notice:no_speech"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    manager_.reset();
    app_.reset();
    finished_ = 0;
    ui_ = std::make_shared<testing::FakeUi>();
    build("", {});
    {
      std::lock_guard lock(audio_->mu);
      audio_->capture = c.capture;
    }
    dictate_once();
    const auto calls = ui_->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), c.notice), 1) << ::testing::PrintToString(calls);
    EXPECT_TRUE(events_->payloads("transcription-error").empty());
    EXPECT_TRUE(delivery_->jobs().empty());
    EXPECT_TRUE(entries().empty());
  }
}

TEST_F(DictationTest, FinishEarlyMarksTheDeliveryInterrupted) {
  press();
  ASSERT_TRUE(wait_until([&] { return audio_->recording_active(); }));
  // As the audio manager's early finish raises it when the microphone is lost.
  audio::early_finish_flag().store(true);
  app_->coordinator->post_input("transcribe", "microphone lost", true, ShortcutActivation::Toggle, {}, true);
  wait_finished(1);
  ASSERT_EQ(delivery_->jobs().size(), 1u);
  EXPECT_TRUE(delivery_->jobs()[0].interrupted);
  EXPECT_FALSE(finish_early_requested().load());
}

TEST_F(DictationTest, ShortRecordingIsPaddedAndSameSecondRecordingsBothKept) {
  TearDown();
  manager_.reset();
  app_.reset();
  build("", sine(100));
  clock_.set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  app_->clock = &clock_;
  for (int i = 1; i <= 2; ++i) {
    press();
    ASSERT_TRUE(wait_until([&] { return audio_->recording_active(); }));
    press();
    wait_finished(i);
  }
  auto jobs = delivery_->jobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].text, "cpu:20000");
  EXPECT_EQ(wav_files(), 2u);
  EXPECT_TRUE(std::filesystem::exists(app_->history->recordings_dir() / "velto-1700000000.wav"));
  EXPECT_TRUE(std::filesystem::exists(app_->history->recordings_dir() / "velto-1700000000-1.wav"));
  EXPECT_EQ(testing::read_wav(app_->history->recordings_dir() / "velto-1700000000.wav").size(), 20000u);
}

TEST_F(DictationTest, AnOrderlyExitKeepsTheRecordingInProgressToTranscribeAgain) {
  press("transcribe_with_post_process");
  ASSERT_TRUE(wait_until([&] { return audio_->recording_active(); }));
  keep_dictation_at_exit(*app_);
  EXPECT_FALSE(audio_->recording_active());
  {
    std::lock_guard lock(audio_->mu);
    EXPECT_EQ(audio_->mute_undos, 1);
  }
  auto list = entries();
  ASSERT_EQ(list.size(), 1u);
  // Kept as a failed transcription is: no text yet, the recording whole, the binding's flag.
  EXPECT_EQ(list[0].transcription_text, "");
  EXPECT_TRUE(list[0].post_process_requested);
  EXPECT_EQ(testing::read_wav(app_->history->recordings_dir() / list[0].file_name).size(), 32000u);
  EXPECT_TRUE(delivery_->jobs().empty());
  // Nothing recording: nothing more is kept.
  keep_dictation_at_exit(*app_);
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(DictationTest, AnOrderlyExitWaitsForARecordingBeingWritten) {
  // Both threads of the blocking pool are held, so the pipeline's recording waits to be written.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  for (int i = 0; i < 2; ++i) asio::post(*app_->blocking, [gate] { gate.wait(); });
  press();
  ASSERT_TRUE(wait_until([&] { return audio_->recording_active(); }));
  press();
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(app_->recording_writes->mu);
    return app_->recording_writes->in_flight == 1;
  }));
  auto exited = std::async(std::launch::async, [this] { keep_dictation_at_exit(*app_); });
  EXPECT_EQ(exited.wait_for(50ms), std::future_status::timeout);
  go.set_value();
  exited.get();
  // Whole on disk by the time the process would leave.
  EXPECT_EQ(wav_files(), 1u);
  wait_finished(1);
}

TEST_F(DictationTest, CancelWhileRecordingDiscardsEverything) {
  press();
  ASSERT_TRUE(wait_until([&] { return audio_->recording_active(); }));
  cancel_current_operation(*app_);
  EXPECT_FALSE(audio_->recording_active());
  press();  // the coordinator went back to idle: this is a new start
  ASSERT_TRUE(wait_until([&] { return audio_->recording_active(); }));
  press();
  wait_finished(1);
  EXPECT_EQ(delivery_->jobs().size(), 1u);
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(DictationTest, CancelDuringExtraBufferEndsQuietly) {
  testing_support::LogCapture logs;
  change([](auto& s) { s.extra_recording_buffer_ms = 5000; });
  press();
  ASSERT_TRUE(wait_until([&] { return audio_->recording_active(); }));
  press();
  ASSERT_TRUE(wait_until([&] { return logs.contains("Extra recording buffer: sleeping 5000ms before stopping"); }));
  cancel_current_operation(*app_);
  wait_finished(1);
  auto m = logs.messages();
  auto at = [&](const std::string& s) { return std::find(m.begin(), m.end(), s) - m.begin(); };
  EXPECT_LT(at("Recording stop cancelled during extra buffer"), at("Recording stop cancelled; discarding captured samples"));
  EXPECT_LT(at("Recording stop cancelled; discarding captured samples"), at("No samples retrieved from recording stop"));
  EXPECT_LT(at("No samples retrieved from recording stop"), static_cast<long>(m.size()));
  EXPECT_TRUE(delivery_->jobs().empty());
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(wav_files(), 0u);
}

TEST_F(DictationTest, CancelDuringOutputStageLeavesNeitherTheWavNorAnEntry) {
  testing_support::LogCapture logs;
  llm_->hold = true;
  press("transcribe_with_post_process");
  ASSERT_TRUE(wait_until([&] { return audio_->recording_active(); }));
  press("transcribe_with_post_process");
  ASSERT_TRUE(wait_until([&] { return !llm_->calls().empty(); }));
  cancel_current_operation(*app_);
  wait_finished(1);
  llm_->release();
  EXPECT_TRUE(logs.contains("Transcription operation cancelled during output handling"));
  EXPECT_TRUE(delivery_->jobs().empty());
  EXPECT_TRUE(entries().empty());
  app_->blocking->join();
  // Its recording went too: nothing would ever reach it or prune it.
  EXPECT_EQ(wav_files(), 0u);
  // The cancelled pipeline still drained the coordinator.
  press();
  EXPECT_TRUE(wait_until([&] { return audio_->recording_active(); }));
}

TEST_F(DictationTest, CancelDoesNotWaitForeverForAStuckRecorder) {
  testing_support::LogCapture logs;
  app_->cancel_recorder_wait = 50ms;
  {
    std::lock_guard lock(audio_->mu);
    audio_->cancel_hangs = true;
  }
  press();
  ASSERT_TRUE(wait_until([&] { return audio_->recording_active(); }));
  cancel_current_operation(*app_);
  EXPECT_TRUE(logs.contains("The recorder did not stop within 50ms; going on to idle"));
  EXPECT_TRUE(logs.contains("Operation cancellation completed - returned to idle state"));
  // The stop carries on in the background and ends once the recorder answers.
  audio_->release_cancel();
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(audio_->mu);
    return audio_->cancels_returned == 1;
  }));
}

TEST_F(DictationTest, ActionTableEntries) {
  testing_support::LogCapture logs;
  ASSERT_NE(find_action("test"), nullptr);
  find_action("test")->start(*app_, "test", "Ctrl+T");
  find_action("test")->stop(*app_, "test", "Ctrl+T");
  EXPECT_TRUE(logs.contains("Shortcut ID 'test': Started - Ctrl+T (App: Velto)"));
  EXPECT_TRUE(logs.contains("Shortcut ID 'test': Stopped - Ctrl+T (App: Velto)"));
  EXPECT_EQ(find_action("nope"), nullptr);
  find_action("cancel")->stop(*app_, "cancel", "Esc");
  EXPECT_FALSE(logs.contains("Initiating operation cancellation..."));
  find_action("cancel")->start(*app_, "cancel", "Esc");
  EXPECT_TRUE(logs.contains("Initiating operation cancellation..."));
}

}  // namespace
}  // namespace velto::actions
