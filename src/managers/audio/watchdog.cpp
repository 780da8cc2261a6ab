// The microphone watchdog, the early finish of a dictation and the voice-activity switch.
#include <thread>

#include "logging/log.h"
#include "managers/audio/audio_recording_manager.h"
#include "managers/audio/build_vad.h"
#include "managers/audio/log_target.h"
#include "utils/thread_name.h"

namespace velto::audio {
namespace {

// The allowance covers a whole dictation, not a run of failures: the watchdog's attempt count is
// not reset after a successful reopen.
constexpr int kMaxReopens = 3;

}  // namespace

// One flag for the whole process, created on first use. It stays set until someone clears it, so
// whoever handles the early finish has to reset it.
std::atomic<bool>& early_finish_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Returns at once when no dictation is bound. Otherwise the flag is set before the toggle is
// posted, so that the stop set off by the post already finds it. The flag stays set even when the
// post is refused or no callback is installed; that case is only logged.
void finish_dictation_early(AudioRecordingManager& manager, const std::string& reason) {
  auto binding = manager.recording_binding_id();
  if (!binding) return;
  log::info("nodra_app_lib::dictation_guard", "Finishing the dictation early ({}); its text is kept", reason);
  early_finish_flag().store(true);
  const auto& post = manager.context().post_toggle_input;
  if (!post || !post(*binding, reason)) log::warn("nodra_app_lib::signal_handle", "TranscriptionCoordinator not initialized");
}

// Passes an empty stop token, which can never request a stop, so this form ends with the dictation
// or with a microphone it cannot bring back.
void microphone_watchdog(std::shared_ptr<AudioRecordingManager> m, uint64_t counter_value) {
  microphone_watchdog_until_stopped(std::move(m), counter_value, {});
}

void microphone_watchdog_until_stopped(std::shared_ptr<AudioRecordingManager> m, uint64_t counter_value,
                                       std::stop_token stop) {
  set_current_thread_name("velto-mic-watch");
  int attempts = 0;
  for (;;) {
    // A false result means the wait was cut short by the stop token. The wait comes first, so a
    // break is noticed up to one interval late.
    if (!m->options().clock->sleep_for(m->options().watchdog_interval, stop)) return;
    // The counter tells this dictation from a later one: if another has started during the sleep,
    // the active flag is true again but the counter no longer matches.
    if (!m->dictation_active.load(std::memory_order_acquire) || m->dictation_counter.load() != counter_value) return;
    {
      std::lock_guard lock(m->recorder_mu);
      if (!m->recorder || !m->recorder->is_dead()) continue;
    }
    // With three reopens allowed, failures one to three find attempts at 0, 1 and 2 and are
    // repaired; the fourth finds 3 and ends the dictation.
    if (attempts > kMaxReopens - 1) {
      log::error(kTarget, "Microphone keeps failing; finishing the dictation");
      finish_dictation_early(*m, "microphone unstable");
      return;
    }
    ++attempts;
    Status result;
    {
      std::unique_lock binding_lock(m->recording_binding_mu);
      // Checked again under the binding lock, since the dictation may have ended after the check
      // above. Holding the lock through the reopen keeps the binding from changing until the new
      // stream is recording.
      if (!m->recording_binding || m->dictation_counter.load() != counter_value) return;
      uint8_t mode;
      {
        std::lock_guard lock(m->start_mode_mu);
        mode = m->start_mode;
      }
      {
        std::lock_guard lock(m->recorder_mu);
        if (m->recorder && m->recorder->has_worker()) {
          // Stopping the broken recorder hands back what it captured so far. Those samples are
          // appended to the carried ones, so audio from several breaks stays in spoken order.
          auto samples = m->recorder->stop();
          if (samples) {
            std::lock_guard carried(m->carried_samples_mu);
            m->carried_samples.insert(m->carried_samples.end(), samples->begin(), samples->end());
          } else {
            log::warn(kTarget, "Broken stream returned no audio: {}", samples.error());
          }
        }
      }
      result = m->start_microphone_stream();
      if (result) {
        std::lock_guard lock(m->recorder_mu);
        if (!m->recorder) {
          result = make_error("Recorder not available");
        } else if (auto started = m->recorder->start(mode); !started) {
          result = std::move(started).take_error();
        }
      }
      if (!result) {
        // Released first because finish_dictation_early asks the manager for the binding again and
        // calls out through post_toggle_input; neither should run under this lock.
        binding_lock.unlock();
        log::error(kTarget, "Could not reopen the microphone mid-dictation: {}", result.error());
        finish_dictation_early(*m, "microphone lost");
        return;
      }
      std::lock_guard lock(m->capturing_mu);
      m->capturing = true;
    }
    apply_mute_while_recording(*m);
    log::warn(kTarget, "Microphone stream broke during a dictation; reopened it and kept recording ({})", attempts);
  }
}

// Swaps the recorder for one built with the new backend, refusing while a dictation is bound. The
// new recorder is built before anything is closed, so a failed build leaves the current one
// running. A closed microphone stays closed.
Status AudioRecordingManager::switch_vad_backend(settings::VadBackend backend) {
  std::lock_guard binding_lock(recording_binding_mu);
  if (recording_binding) return make_error("Cannot change the VAD backend while recording");
  const settings::AppSettings s = ctx_.get_settings();
  auto built = build_vad(backend, ctx_, s.selected_channel, live_sink, options_.pause_timeout);
  if (!built) return std::move(built).take_error();
  bool was_open;
  {
    std::lock_guard lock(is_open_mu);
    was_open = is_open;
  }
  ++close_generation;
  if (was_open) close_microphone_stream();
  std::unique_ptr<AudioRecorder> old;
  {
    std::lock_guard lock(recorder_mu);
    // The old recorder is kept until the new one has opened the microphone, so there is something
    // to go back to.
    old = std::exchange(recorder, std::move(built).value());
  }
  Status reopened = was_open ? start_microphone_stream() : Status{};
  if (reopened) {
    log::info(kTarget, "VAD backend changed to {}", vad_backend_display(backend));
    return {};
  }
  {
    // Reached only if the stream was open and the new recorder could not reopen it. The caller
    // gets the reopen error even when the old recorder is restored successfully.
    std::lock_guard lock(recorder_mu);
    if (recorder) recorder->shutdown();
    recorder = std::move(old);
  }
  if (Status restored = start_microphone_stream(); !restored)
    log::error(kTarget, "Failed to restore microphone stream after VAD backend change failed: {}", restored.error());
  return make_error(
      fmt::format("Failed to reopen microphone with {} VAD: {}", vad_backend_display(backend), reopened.error()));
}

}  // namespace velto::audio
