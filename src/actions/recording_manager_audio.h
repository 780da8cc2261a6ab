#pragma once
// Dictation's audio interface over the application's AudioRecordingManager: the recording state
// (recording, stopping, idle) of one dictation, the recorder's start and stop, the kept samples,
// the idle close of an on-demand microphone and the chimes. The recorder's kept blocks reach the
// live preview through the manager's sink.

#include <memory>
#include <mutex>
#include <string>

#include "actions/dictation_app.h"
#include "audio_feedback/chimes.h"
#include "managers/audio/audio_recording_manager.h"
#include "managers/audio/mute.h"
#include "managers/transcription/live_preview.h"

namespace velto::actions {

class RecordingManagerAudio final : public DictationAudio,
                                    public std::enable_shared_from_this<RecordingManagerAudio> {
 public:
  // `chimes` may be null (no sounds).
  RecordingManagerAudio(std::shared_ptr<audio::AudioRecordingManager> manager,
                        std::shared_ptr<audio::ChimePlayer> chimes,
                        std::shared_ptr<transcription::LiveAudioSink> live_sink);

  bool recording_active() override;
  Status ensure_vad() override { return manager_->ensure_vad(); }
  // Opens the microphone now (always-on mode at start-up).
  Status open_stream() { return manager_->start_microphone_stream(); }
  // What the audio commands reach: the manager and the chime player (null without sounds).
  const std::shared_ptr<audio::AudioRecordingManager>& manager() const { return manager_; }
  const std::shared_ptr<audio::ChimePlayer>& chimes() const { return chimes_; }
  Status begin_recording(const std::string& binding_id, uint8_t start_mode) override;
  std::optional<ReadinessSignal> take_readiness_signal() override;
  void play_start_chime() override;
  void apply_mute_while_recording() override;
  bool mark_stopping(const std::string& binding_id) override;
  std::optional<Result<std::vector<float>>> stop_recorder() override;
  std::optional<audio::CaptureSummary> last_capture() override;
  std::vector<float> take_kept_samples() override;
  void finish_stop() override;
  bool on_demand() override;
  void schedule_idle_microphone_close(std::chrono::milliseconds delay) override;
  void unmute_then_play_stop_chime() override;
  bool cancel_recording(const settings::AppSettings& settings) override;
  std::optional<std::string> recording_binding() override;
  void undo_mute() override { audio::undo_mute_while_recording(*manager_); }
  bool record_into(std::shared_ptr<RecordingFile> file) override;
  std::shared_ptr<RecordingFile> take_recording_file() override;

 private:
  enum class State : uint8_t { Idle, Recording, Stopping };
  void set_capturing(bool on);

  std::shared_ptr<audio::AudioRecordingManager> manager_;
  std::shared_ptr<audio::ChimePlayer> chimes_;
  std::mutex state_mu_;
  State state_ = State::Idle;  // guarded by state_mu_
  std::string binding_;        // guarded by state_mu_
  std::mutex ready_mu_;
  std::optional<Channel<audio::Unit>::Receiver> first_chunk_;  // guarded by ready_mu_
  std::mutex capture_mu_;
  std::optional<audio::CaptureSummary> last_capture_;  // guarded by capture_mu_
  // Shared with the recorder's sample callback, which writes every kept stretch into the file.
  struct FileSlot {
    std::mutex mu;
    std::shared_ptr<RecordingFile> file;  // guarded by mu
  };
  std::shared_ptr<FileSlot> file_slot_ = std::make_shared<FileSlot>();
};

}  // namespace velto::actions
