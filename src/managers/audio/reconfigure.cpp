// Applying a changed microphone mode, microphone or input channel to the live stream, in step
// with a dictation that may be recording.
#include "logging/log.h"
#include "managers/audio/audio_recording_manager.h"
#include "managers/audio/log_target.h"

namespace velto::audio {

MicrophoneMode AudioRecordingManager::microphone_mode() {
  std::lock_guard lock(mode_mu);
  return mode;
}

Status AudioRecordingManager::update_mode(MicrophoneMode new_mode) {
  const MicrophoneMode current = microphone_mode();
  if (current == MicrophoneMode::AlwaysOn && new_mode == MicrophoneMode::OnDemand) {
    bool recording;
    {
      std::lock_guard lock(recording_binding_mu);
      recording = recording_binding.has_value();
    }
    // A dictation in progress keeps the stream; its own stop closes it on demand.
    if (!recording) {
      ++close_generation;
      close_microphone_stream();
    }
  } else if (current == MicrophoneMode::OnDemand && new_mode == MicrophoneMode::AlwaysOn) {
    // Cancels an idle close scheduled after the last dictation.
    ++close_generation;
    if (Status s = start_microphone_stream(); !s.ok()) return s;
  }
  std::lock_guard lock(mode_mu);
  mode = new_mode;
  return {};
}

Status AudioRecordingManager::update_selected_device() {
  clear_resolved_device();
  // Held to the end, so no dictation can start between the decision and the reopening.
  std::lock_guard binding_lock(recording_binding_mu);
  if (recording_binding) {
    log::info(kTarget, "Microphone changed during a dictation; switching once it ends");
    reopen_requested.store(true, std::memory_order_release);
    return {};
  }
  bool open;
  {
    std::lock_guard lock(is_open_mu);
    open = is_open;
  }
  if (!open) return {};
  ++close_generation;
  close_microphone_stream();
  return start_microphone_stream();
}

Status AudioRecordingManager::update_selected_channel(std::optional<uint16_t> channel) {
  std::lock_guard binding_lock(recording_binding_mu);
  if (recording_binding) return make_error("Cannot change the input channel while recording");
  // The caller saves the new channel only after success, so the stored one is the previous one.
  const std::optional<uint16_t> previous = ctx_.get_settings().selected_channel;
  bool open;
  {
    std::lock_guard lock(is_open_mu);
    open = is_open;
  }
  if (open) {
    ++close_generation;
    close_microphone_stream();
  }
  {
    std::lock_guard lock(recorder_mu);
    if (recorder) recorder->set_selected_channel(channel);
  }
  if (!open) return {};
  if (Status s = start_microphone_stream(); !s.ok()) {
    std::lock_guard lock(recorder_mu);
    if (recorder) recorder->set_selected_channel(previous);
    return s;
  }
  return {};
}

}  // namespace velto::audio
