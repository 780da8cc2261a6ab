/*
 * Builds a dictation app with scripted neighbours and implements the audio and language model
 * doubles. FakeAudio keeps the states of a real recording, with a binding for active and a flag
 * for stopping, but returns the samples it was constructed with. FakeLlm notes each request before
 * answering from its script. Both guard their records with a mutex, and both can hold a call until
 * the test releases it, so that a test can act in between.
 */
#include "actions/testing/fake_services.h"

#include <sndfile.h>

#include <fstream>
#include <thread>

#include <asio/thread_pool.hpp>

#include "managers/transcription/testing/fakes.h"

namespace velto::actions::testing {

// The app is returned without audio, delivery or coordinator. Its two pools have two threads each,
// which the test joins at its end.
std::shared_ptr<DictationApp> make_scripted_dictation_app(const std::filesystem::path& dir,
                                                          settings::AppSettings settings) {
  auto model = dir / "model.gguf";
  // A stub with just these four characters; the scripted worker answers in place of a real model.
  std::ofstream(model) << "GGUF";
  auto catalog = std::make_shared<transcription::testing::FakeCatalog>();
  catalog->add({"native", "Native", transcription::EngineType::TranscribeCpp, true, false, false, false, {"en"}}, model);
  // Has to equal the id given to the catalogue above, and has to be set before the lambda below
  // copies the settings. Later changes to the caller's settings do not reach the app.
  settings.selected_model = "native";

  auto app = std::make_shared<DictationApp>();
  app->settings = [settings] { return settings; };
  app->events = std::make_shared<shell::NullEmitter>();
  transcription::ManagerDeps deps;
  deps.models = catalog;
  deps.settings = app->settings;
  deps.spawn_supervisor = [] { return transcription::testing::spawn_fake_supervisor(""); };
  deps.start_idle_watcher = false;
  app->transcription = transcription::TranscriptionManager::create(std::move(deps));
  history::HistoryManagerOptions ho;
  ho.data_dir = dir / "data";
  app->history = history::HistoryManager::create(ho).value();
  app->ui = std::make_shared<FakeUi>();
  app->llm = std::make_shared<FakeLlm>();
  app->runtime = std::make_shared<asio::thread_pool>(2);
  app->blocking = std::make_shared<asio::thread_pool>(2);
  return app;
}

// Returns an empty vector for a file that cannot be opened as well as for one without samples, so
// a test should compare sizes and not just loop over the result.
std::vector<float> read_wav(const std::filesystem::path& path) {
  // libsndfile expects the format field to be zero when opening for reading, hence the braces.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> out(static_cast<size_t>(info.frames * info.channels));
  sf_read_float(f, out.data(), static_cast<sf_count_t>(out.size()));
  sf_close(f);
  return out;
}

bool FakeAudio::recording_active() {
  std::lock_guard lock(mu);
  return binding_.has_value();
}

// A second start fails before open_error is looked at, and a failed start leaves the epoch and the
// binding alone.
Status FakeAudio::begin_recording(const std::string& binding_id, uint8_t start_mode) {
  std::lock_guard lock(mu);
  if (binding_) return make_error("Already recording");
  if (open_error) return *open_error;
  recording_epoch.fetch_add(1);
  binding_ = binding_id;
  stopping_ = false;
  last_mode = start_mode;
  // The test keeps the sending end in `ready` and plays the microphone with it: sending signals
  // the first samples, resetting it ends the channel without any.
  auto [tx, rx] = Channel<audio::Unit>::make();
  ready = std::move(tx);
  signal_ = std::move(rx);
  return {};
}

std::optional<ReadinessSignal> FakeAudio::take_readiness_signal() {
  std::lock_guard lock(mu);
  auto out = std::move(signal_);
  signal_.reset();
  return out;
}

void FakeAudio::play_start_chime() {
  std::lock_guard lock(mu);
  ++start_chimes;
}

void FakeAudio::apply_mute_while_recording() {
  std::lock_guard lock(mu);
  ++mutes;
}

std::optional<std::string> FakeAudio::recording_binding() {
  std::lock_guard lock(mu);
  if (stopping_) return std::nullopt;
  return binding_;
}

void FakeAudio::undo_mute() {
  std::lock_guard lock(mu);
  ++mute_undos;
}

// True once per recording: the flag stays set until finish_stop, so a repeated stop is refused.
bool FakeAudio::mark_stopping(const std::string& binding_id) {
  std::lock_guard lock(mu);
  if (!binding_ || *binding_ != binding_id || stopping_) return false;
  stopping_ = true;
  return true;
}

// Does not end the recording, since the binding stays until finish_stop. Without a recorder the
// call is not counted in recorder_stops.
std::optional<Result<std::vector<float>>> FakeAudio::stop_recorder() {
  {
    std::lock_guard lock(mu);
    if (no_recorder) return std::nullopt;
    ++recorder_stops;
  }
  // What a recorder would have pushed to the live preview while the user spoke.
  for (size_t i = 0; i < samples_.size(); i += 1600) {
    // Pushes 1600 samples at a time, 0.1 s at 16 kHz, with the rest last: 4000 samples go out as
    // 1600, 1600 and 800. The lock is already released, so the sink does not run under mu.
    size_t n = std::min<size_t>(1600, samples_.size() - i);
    sink_->push(std::span<const float>(samples_.data() + i, n));
  }
  return Result<std::vector<float>>(samples_);
}

std::vector<float> FakeAudio::take_kept_samples() {
  std::lock_guard lock(mu);
  auto out = std::move(kept);
  kept.clear();
  return out;
}

void FakeAudio::finish_stop() {
  std::lock_guard lock(mu);
  // Dropping the sender closes the channel, so a reader still waiting for the first samples does
  // not wait on.
  ready.reset();
  binding_.reset();
  stopping_ = false;
}

void FakeAudio::schedule_idle_microphone_close(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu);
  idle_close_delays.push_back(delay);
}

bool FakeAudio::cancel_recording(const settings::AppSettings&) {
  std::unique_lock lock(mu);
  // The wait gives up mu, so the other methods keep working while a cancel hangs.
  cancel_released_.wait(lock, [this] { return !cancel_hangs; });
  // Read after the wait, so a recording that finished while the cancel hung counts as none. One
  // that is stopping gives true but keeps its binding.
  bool was = binding_.has_value();
  if (binding_ && !stopping_) {
    binding_.reset();
    ready.reset();
  }
  ++cancels_returned;
  return was;
}

void FakeAudio::release_cancel() {
  {
    std::lock_guard lock(mu);
    cancel_hangs = false;
  }
  cancel_released_.notify_all();
}

Result<std::optional<std::string>> FakeLlm::request_chat_completion_with_schema(
    const settings::PostProcessProvider&, const std::string&, const std::string&,
    const std::optional<std::string>& system_prompt, const std::string& user_text, const std::optional<nlohmann::json>&,
    bool disable_reasoning) {
  {
    std::lock_guard lock(mu_);
    // Noted before the wait below, so a test can see from calls() that a request is in flight and
    // cancel during it.
    calls_.push_back({"schema", system_prompt, user_text, disable_reasoning});
  }
  wait_if_held();
  if (!schema_reply) return make_error("HTTP request failed");
  return *schema_reply;
}

Result<std::optional<std::string>> FakeLlm::request_chat_completion(const settings::PostProcessProvider&,
                                                                    const std::string&, const std::string&,
                                                                    const std::string& prompt, bool disable_reasoning) {
  {
    std::lock_guard lock(mu_);
    // The plain route has no system prompt; the whole prompt is recorded as user_text.
    calls_.push_back({"plain", std::nullopt, prompt, disable_reasoning});
  }
  wait_if_held();
  return plain_reply;
}

// Does not wait for release() even when hold is set, and replies whatever apple_available says.
Result<std::string> FakeLlm::call_apple_intelligence(const std::string& system, const std::string& text,
                                                     int32_t limit) {
  std::lock_guard lock(mu_);
  calls_.push_back({"apple", system, text, false});
  last_token_limit = limit;
  return apple_reply;
}

void FakeLlm::wait_if_held() {
  std::unique_lock lock(mu_);
  // released_ is never set back, so one release lets later requests through too, and a release
  // before the request is not lost.
  cv_.wait(lock, [&] { return !hold || released_; });
}

void FakeLlm::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<FakeLlm::Call> FakeLlm::calls() {
  // Returns a copy, so the test can read it while other requests are still adding to the list.
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace velto::actions::testing
