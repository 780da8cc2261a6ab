/*
 * Carries one dictation from idle through recording to stopping and back, on top of the shared
 * audio manager. begin_recording opens the stream and starts the recorder, mark_stopping claims
 * the stop, stop_recorder fetches the samples and finish_stop returns to idle; cancel_recording
 * goes from recording straight to idle. Meanwhile the manager's sink passes captured samples to
 * the current recording file, if there is one, and to the live preview. State, readiness signal,
 * capture summary and file slot each have a mutex of their own.
 */
#include "actions/recording_manager_audio.h"

#include <system_error>
#include <thread>
#include <utility>

#include "actions/log_target.h"
#include "actions/recording_file.h"
#include "logging/log.h"
#include "managers/audio/mute.h"
#include "utils/thread_name.h"

namespace velto::actions {

RecordingManagerAudio::RecordingManagerAudio(std::shared_ptr<audio::AudioRecordingManager> manager,
                                             std::shared_ptr<audio::ChimePlayer> chimes,
                                             std::shared_ptr<transcription::LiveAudioSink> live_sink)
    : manager_(std::move(manager)), chimes_(std::move(chimes)) {
  // The callback holds the slot and the sink by shared pointer and not `this`, so it stays valid
  // even if it is called after this object is gone.
  manager_->live_sink->connect([live_sink, slot = file_slot_](std::vector<float> samples) {
    {
      // The lock is held across append, so once take_recording_file has returned, this callback
      // can no longer add samples to the file it handed out.
      std::lock_guard lock(slot->mu);
      if (slot->file) slot->file->append(samples);
    }
    // Pushed after the slot is unlocked, so a slow preview does not hold up whoever sets or takes
    // the file.
    live_sink->push(samples);
  });
}

// Replaces a file still in the slot without finishing or discarding it.
bool RecordingManagerAudio::record_into(std::shared_ptr<RecordingFile> file) {
  std::lock_guard lock(file_slot_->mu);
  file_slot_->file = std::move(file);
  return true;
}

// Leaves the slot empty, so the file goes to one caller and a second call gets null.
std::shared_ptr<RecordingFile> RecordingManagerAudio::take_recording_file() {
  std::lock_guard lock(file_slot_->mu);
  return std::exchange(file_slot_->file, nullptr);
}

bool RecordingManagerAudio::recording_active() {
  std::lock_guard lock(state_mu_);
  return state_ != State::Idle;
}

void RecordingManagerAudio::set_capturing(bool on) {
  std::lock_guard lock(manager_->capturing_mu);
  manager_->capturing = on;
}

// state_mu_ is held for the whole start, so a stop or cancel from another thread waits and then
// sees either a running recording or none. Locks nest here as state_mu_, recorder_mu, ready_mu_;
// other code that takes more than one must keep that order.
Status RecordingManagerAudio::begin_recording(const std::string& binding_id, uint8_t start_mode) {
  std::lock_guard lock(state_mu_);
  if (state_ != State::Idle) return make_error("Already recording");
  ++manager_->close_generation;
  if (Status st = manager_->start_microphone_stream(); !st) {
    log::error(kAudioTarget, "Failed to open microphone stream: {}", st.error());
    return st;
  }
  // Set before the recorder starts, so each failure exit below has to take it back.
  set_capturing(true);
  {
    std::lock_guard l(manager_->carried_samples_mu);
    // Samples left from an earlier dictation would otherwise be returned by take_kept_samples as
    // part of this one.
    manager_->carried_samples.clear();
  }
  {
    std::lock_guard l(manager_->start_mode_mu);
    manager_->start_mode = start_mode;
  }
  const uint64_t counter = ++manager_->dictation_counter;
  {
    std::lock_guard l(manager_->recorder_mu);
    if (!manager_->recorder) {
      set_capturing(false);
      return make_error("Recorder not available");
    }
    auto started = manager_->recorder->start(start_mode);
    if (!started) {
      set_capturing(false);
      return std::move(started).with_context("Failed to start recorder").take_error();
    }
    std::lock_guard r(ready_mu_);
    first_chunk_ = std::move(*started);
  }
  // Reached only once the recorder runs: a failed start leaves the epoch, the state and the
  // binding as they were.
  recording_epoch.fetch_add(1, std::memory_order_acq_rel);
  state_ = State::Recording;
  binding_ = binding_id;
  manager_->set_active_recording_id(binding_id);
  // A missing watchdog is only logged, since the recording is already running.
  if (Status watching = manager_->start_microphone_watchdog(counter); !watching)
    log::warn(kLogTarget, "Could not start the microphone watchdog: {}", watching.error());
  return {};
}

std::optional<ReadinessSignal> RecordingManagerAudio::take_readiness_signal() {
  std::lock_guard lock(ready_mu_);
  // Moving from an optional leaves it engaged, so without the reset below a second call would
  // return a moved-from receiver instead of nothing.
  auto first = std::move(first_chunk_);
  first_chunk_.reset();
  return first;
}

void RecordingManagerAudio::play_start_chime() {
  if (chimes_ && manager_->context().get_settings().audio_feedback) chimes_->play_chime(audio::Chime::Start);
}

void RecordingManagerAudio::apply_mute_while_recording() { audio::apply_mute_while_recording(*manager_); }

std::optional<std::string> RecordingManagerAudio::recording_binding() {
  std::lock_guard lock(state_mu_);
  // A recording that is stopping counts as none here, while recording_active still reports true
  // for it.
  if (state_ != State::Recording) return std::nullopt;
  return binding_;
}

// Lets one caller win the stop: a second call for the same binding finds Stopping and gets false,
// as does a call with another binding.
bool RecordingManagerAudio::mark_stopping(const std::string& binding_id) {
  std::lock_guard lock(state_mu_);
  if (state_ != State::Recording || binding_ != binding_id) return false;
  state_ = State::Stopping;
  return true;
}

// No value means there is no recorder; a value holding an error means the recorder failed to stop.
std::optional<Result<std::vector<float>>> RecordingManagerAudio::stop_recorder() {
  std::lock_guard lock(manager_->recorder_mu);
  if (!manager_->recorder) return std::nullopt;
  audio::CaptureSummary heard;
  auto samples = manager_->recorder->stop(&heard);
  std::lock_guard capture(capture_mu_);
  // A failed stop clears the summary, so last_capture does not report the previous dictation's.
  last_capture_ = samples.ok() ? std::optional<audio::CaptureSummary>(heard) : std::nullopt;
  return samples;
}

std::optional<audio::CaptureSummary> RecordingManagerAudio::last_capture() {
  std::lock_guard lock(capture_mu_);
  return last_capture_;
}

std::vector<float> RecordingManagerAudio::take_kept_samples() {
  std::lock_guard lock(manager_->carried_samples_mu);
  auto out = std::move(manager_->carried_samples);
  manager_->carried_samples.clear();
  return out;
}

// Must follow a successful mark_stopping, because until the state is Idle again begin_recording
// refuses with "Already recording".
void RecordingManagerAudio::finish_stop() {
  set_capturing(false);
  std::lock_guard lock(state_mu_);
  state_ = State::Idle;
  binding_.clear();
  manager_->set_active_recording_id(std::nullopt);
}

bool RecordingManagerAudio::on_demand() { return !manager_->context().get_settings().always_on_microphone; }

void RecordingManagerAudio::schedule_idle_microphone_close(std::chrono::milliseconds delay) {
  manager_->schedule_idle_microphone_close(delay);
}

void RecordingManagerAudio::unmute_then_play_stop_chime() {
  if (chimes_) {
    chimes_->unmute_then_play_stop_chime(*manager_);
  } else {
    // Without a chime player the sound must still be unmuted, so it is done here directly.
    audio::undo_mute_while_recording(*manager_);
  }
}

// Returns whether there was a recording, not whether this call ended it. While stopping it returns
// true and touches nothing, leaving the samples and the file to the stop already under way.
bool RecordingManagerAudio::cancel_recording(const settings::AppSettings& settings) {
  {
    std::lock_guard lock(state_mu_);
    if (state_ == State::Idle) return false;
    if (state_ == State::Stopping) {
      log::debug(kLogTarget, "Cancellation requested while recording is stopping");
      return true;
    }
    // Going idle before the recorder is stopped makes a later mark_stopping fail, so no stop can
    // claim the cancelled recording.
    state_ = State::Idle;
    binding_.clear();
    manager_->set_active_recording_id(std::nullopt);
  }
  {
    std::lock_guard lock(manager_->recorder_mu);
    // The samples are dropped on purpose, and so is an error from the stop.
    if (manager_->recorder) (void)manager_->recorder->stop();
  }
  (void)take_kept_samples();
  // A cancelled recording leaves no file behind, or the next start would take it up.
  if (auto file = take_recording_file()) file->discard();
  set_capturing(false);
  // An always-on microphone stays open. An on-demand one closes at once, or with lazy closing is
  // scheduled to close after 30 seconds.
  if (!settings.always_on_microphone) {
    if (settings.lazy_stream_close) {
      manager_->schedule_idle_microphone_close(std::chrono::seconds(30));
    } else {
      manager_->close_microphone_stream();
    }
  }
  return true;
}

}  // namespace velto::actions
