#include <future>
#include <thread>

#include "actions/action_table.h"
#include "engine_supervisor/worker_process.h"
#include "managers/audio/audio_recording_manager.h"
#include "logging/log.h"
#include "utils/mutex.h"

namespace velto::actions {

void cancel_current_operation(DictationApp& app) {
  constexpr const char* kUtilsTarget = "nodra_app_lib::utils";
  log::info(kUtilsTarget, "Initiating operation cancellation...");
  dictation_recording().store(false, std::memory_order_release);
  if (app.hooks) app.hooks->dictation_active_changed(false);

  auto& audio = app.audio;
  bool was_recording = audio->recording_active();
  audio->recording_epoch.fetch_add(1);
  audio->operation_generation.fetch_add(1);
  // The recorder worker may not answer; a cancel must still bring everything else back to idle,
  // so the wait for it is bounded and the stop carries on in the background. That job ends when
  // the recorder answers or its worker goes (the microphone's close ends the worker).
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  Status started = app.tasks.spawn([audio, done, s = app.settings()] {
    (void)audio->cancel_recording(s);
    done->set_value();
  });
  if (!started) {
    log::warn(kUtilsTarget, "Stopping the recorder in the background failed ({}); stopping it here", started.error());
    (void)audio->cancel_recording(app.settings());
  } else if (finished.wait_for(app.cancel_recorder_wait) != std::future_status::ready)
    log::warn(kUtilsTarget, "The recorder did not stop within {}; going on to idle",
              engine_supervisor::format_duration(app.cancel_recorder_wait));

  app.transcription->close_live_sink();
  app.transcription->engine_handle().cancel_in_flight();
  app.ui->set_tray_state(TrayState::Idle);
  app.ui->hide_recording_overlay();
  app.transcription->unload_if_immediate_policy("cancellation");
  if (app.coordinator) app.coordinator->send_cancel(was_recording);
  log::info(kUtilsTarget, "Operation cancellation completed - returned to idle state");
}

std::atomic<bool>& dictation_recording() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& pipeline_busy() {
  static std::atomic<bool> flag{false};
  return flag;
}
// The audio manager raises this flag when it finishes a dictation early (the microphone was
// lost, the notetaker is starting); the stop reads it as the dictation's interruption.
std::atomic<bool>& finish_early_requested() { return audio::early_finish_flag(); }

namespace {
struct ChimePin {
  Mutex mu;
  std::optional<std::string> output VELTO_GUARDED_BY(mu);
};
ChimePin& chime_pin() {
  static ChimePin pin;
  return pin;
}
}  // namespace

std::optional<std::string> pinned_chime_output() {
  ChimePin& pin = chime_pin();
  MutexLock lock(pin.mu);
  return pin.output;
}
void set_pinned_chime_output(std::optional<std::string> name) {
  ChimePin& pin = chime_pin();
  MutexLock lock(pin.mu);
  pin.output = std::move(name);
}

}  // namespace velto::actions
