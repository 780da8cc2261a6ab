#include <future>
#include <thread>

#include "actions/action_table.h"
#include "engine_supervisor/worker_process.h"
#include "managers/audio/audio_recording_manager.h"
#include "logging/log.h"

namespace velto::actions {

void cancel_current_operation(DictationApp& app) {
  constexpr const char* kUtilsTarget = "nodra_app_lib::utils";
  log::info(kUtilsTarget, "Initiating operation cancellation...");
  DICTATION_RECORDING().store(false, std::memory_order_release);
  if (app.hooks) app.hooks->dictation_active_changed(false);

  auto& audio = app.audio;
  bool was_recording = audio->recording_active();
  audio->recording_epoch.fetch_add(1);
  audio->operation_generation.fetch_add(1);
  // The recorder worker may not answer; a cancel must still bring everything else back to idle,
  // so the wait for it is bounded and the stop carries on in the background.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([audio, done, s = app.settings()] {
    (void)audio->cancel_recording(s);
    done->set_value();
  }).detach();
  if (finished.wait_for(app.cancel_recorder_wait) != std::future_status::ready)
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

std::atomic<bool>& DICTATION_RECORDING() {
  static std::atomic<bool> flag{false};
  return flag;
}
std::atomic<bool>& PIPELINE_BUSY() {
  static std::atomic<bool> flag{false};
  return flag;
}
// The audio manager raises this flag when it finishes a dictation early (the microphone was
// lost, the notetaker is starting); the stop reads it as the dictation's interruption.
std::atomic<bool>& FINISH_EARLY_REQUESTED() { return audio::early_finish_flag(); }

namespace {
std::mutex& pin_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<std::string>& pin() {
  static std::optional<std::string> value;
  return value;
}
}  // namespace

std::optional<std::string> pinned_chime_output() {
  std::lock_guard lock(pin_mu());
  return pin();
}
void set_pinned_chime_output(std::optional<std::string> name) {
  std::lock_guard lock(pin_mu());
  pin() = std::move(name);
}

}  // namespace velto::actions
