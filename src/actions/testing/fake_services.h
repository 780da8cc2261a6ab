#pragma once
// Doubles for a dictation's neighbours: a microphone that plays the samples of a WAV file (and
// pushes them to the live preview as a recorder would), windows and tray that record what they
// were asked, a delivery that collects paste jobs, and a scripted language model.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "actions/dictation_app.h"
#include "managers/transcription/live_preview.h"

namespace velto::actions::testing {

// A dictation app for whole dictations: the scripted worker (it answers "cpu:<samples>") behind a
// catalogue holding one model, "native", which `settings` selects; history under `dir`/data;
// recording windows, a scripted language model and the shared pools. The caller adds the audio,
// the delivery and the end hook, then starts the coordinator.
std::shared_ptr<DictationApp> make_scripted_dictation_app(const std::filesystem::path& dir,
                                                          settings::AppSettings settings);

// The samples of a mono WAV file as 32-bit floats.
std::vector<float> read_wav(const std::filesystem::path& path);

class FakeAudio : public DictationAudio {
 public:
  FakeAudio(std::vector<float> samples, std::shared_ptr<transcription::LiveAudioSink> sink)
      : samples_(std::move(samples)), sink_(std::move(sink)) {}

  bool recording_active() override;
  Status ensure_vad() override { return {}; }
  Status begin_recording(const std::string& binding_id, uint8_t start_mode) override;
  std::optional<ReadinessSignal> take_readiness_signal() override;
  void play_start_chime() override;
  void apply_mute_while_recording() override;
  bool mark_stopping(const std::string& binding_id) override;
  std::optional<Result<std::vector<float>>> stop_recorder() override;
  std::vector<float> take_kept_samples() override;
  void finish_stop() override;
  bool on_demand() override { return on_demand_value; }
  void schedule_idle_microphone_close(std::chrono::milliseconds delay) override;
  void unmute_then_play_stop_chime() override {}
  bool cancel_recording(const settings::AppSettings& settings) override;
  std::optional<std::string> recording_binding() override;
  void undo_mute() override;
  std::optional<audio::CaptureSummary> last_capture() override {
    std::lock_guard lock(mu);
    return capture;
  }

  // Knobs and records; guarded by mu.
  std::mutex mu;
  // What the microphone delivered, as the stop reports it; none: not known.
  std::optional<audio::CaptureSummary> capture;
  std::optional<Error> open_error;
  bool no_recorder = false;
  bool on_demand_value = true;
  std::vector<float> kept;
  std::optional<uint8_t> last_mode;
  std::vector<std::chrono::milliseconds> idle_close_delays;
  // While set, cancel_recording does not return until release_cancel().
  bool cancel_hangs = false;
  int cancels_returned = 0;
  int recorder_stops = 0;
  // The readiness signal's sending end of the latest start; reset() it to stop without samples.
  std::optional<Channel<audio::Unit>::Sender> ready;
  int start_chimes = 0;
  int mutes = 0;
  int mute_undos = 0;

  // Lets a hanging cancel_recording return.
  void release_cancel();

 private:
  std::vector<float> samples_;
  std::shared_ptr<transcription::LiveAudioSink> sink_;
  std::optional<std::string> binding_;  // guarded by mu
  std::optional<ReadinessSignal> signal_;  // guarded by mu
  bool stopping_ = false;                // guarded by mu
  std::condition_variable cancel_released_;
};

class FakeUi : public DictationUi {
 public:
  void show_recording_overlay(const std::string& mode) override { add("overlay:" + mode); }
  void hide_recording_overlay() override { add("hide-overlay"); }
  void show_dictation_card(const std::string& text, CardNote note) override {
    add("card:" + text + (note == CardNote::NotPasted ? "" : std::string(" (") + card_note_name(note) + ")"));
  }
  bool has_dictation_card() const override { return card; }
  bool card = true;  // set before use
  void hide_dictation_card() override { add("hide-card"); }
  void recording_ready() override { add("recording-ready"); }
  void show_notice(DictationNotice notice, const std::string& reason) override {
    add(std::string("notice:") + notice_name(notice) + (reason.empty() ? "" : " (" + reason + ")"));
  }
  void set_tray_state(TrayState s) override { add("tray:" + std::to_string(static_cast<int>(s))); }
  std::optional<std::string> default_output_device_name() override { return std::string("Speakers"); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeDelivery : public Delivery {
 public:
  Status run_on_main_thread(PasteJob job) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (fail) return make_error("main thread is gone");
    return {};
  }
  std::vector<PasteJob> jobs() {
    std::lock_guard lock(mu_);
    return jobs_;
  }
  bool fail = false;

 private:
  std::mutex mu_;
  std::vector<PasteJob> jobs_;
};

// Replies from a script; can hold a request until released, to cancel during it.
class FakeLlm : public LlmClient {
 public:
  struct Call {
    std::string route;  // "schema" or "plain"
    std::optional<std::string> system_prompt;
    std::string user_text;
    bool disable_reasoning = false;
  };
  Result<std::optional<std::string>> request_chat_completion_with_schema(
      const settings::PostProcessProvider&, const std::string&, const std::string&,
      const std::optional<std::string>& system_prompt, const std::string& user_text,
      const std::optional<nlohmann::json>&, bool disable_reasoning) override;
  Result<std::optional<std::string>> request_chat_completion(const settings::PostProcessProvider&, const std::string&,
                                                             const std::string&, const std::string& prompt,
                                                             bool disable_reasoning) override;
  bool apple_intelligence_available() override { return apple_available; }
  Result<std::string> call_apple_intelligence(const std::string& system, const std::string& text,
                                              int32_t limit) override;
  void release();
  std::vector<Call> calls();

  std::optional<Result<std::optional<std::string>>> schema_reply;  // none: failure "HTTP request failed"
  Result<std::optional<std::string>> plain_reply = std::optional<std::string>("rewritten");
  bool apple_available = false;
  Result<std::string> apple_reply = std::string("on device");
  int32_t last_token_limit = -1;
  bool hold = false;  // requests wait for release()

 private:
  void wait_if_held();
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Call> calls_;
};

}  // namespace velto::actions::testing
