/*
 * Builds the dictation audio on the sound server: it connects a host, fills an AudioContext with
 * callbacks into the app, and gives that context to the chime player and the recording manager.
 * Callbacks that need the app later lock a weak pointer, because the app holds the returned object
 * and a strong one would form a cycle.
 */
#include "actions/desktop_microphone.h"

#include "actions/post_processing.h"
#include "actions/recording_manager_audio.h"
#include "logging/log.h"
#include "managers/audio/mute_guard.h"
#include "platform/audio/pulse_host.h"

namespace velto::actions {

std::shared_ptr<DictationAudio> open_desktop_microphone(std::weak_ptr<DictationApp> app,
                                                        std::filesystem::path resource_dir,
                                                        std::filesystem::path data_dir) {
  auto strong = app.lock();
  if (!strong) return nullptr;
  auto host = platform::audio::connect_pulse_host("Velto");
  if (!host) {
    log::warn(kLogTarget, "No sound server to record from: {}", host.error());
    return nullptr;
  }
  // Audio callbacks and helper threads may still run while the process exits, so the host
  // lives as long as the process.
  platform::audio::AudioHost* process_host = host.value().release();

  audio::AudioContext ctx;
  ctx.host = process_host;
  ctx.events = strong->events.get();
  ctx.resource_dir = std::move(resource_dir);
  // Lives as long as the process: its pipe must end only when the process does.
  auto guard = std::make_shared<audio::MuteGuard>(data_dir);
  // Moves data_dir away, so the guard above has to be built from it first.
  ctx.app_data_dir = [dir = std::move(data_dir)]() -> std::optional<std::filesystem::path> { return dir; };
  // Read once, here: a level callback set on the app afterwards does not reach this context.
  if (strong->mic_level) ctx.emit_mic_level = strong->mic_level;
  // Holds the probe rather than its present answer, so a notetaker that registers later is still
  // seen.
  ctx.meeting_recording = [meeting = strong->meeting] { return meeting->recording(); };
  ctx.before_mute = [guard] { guard->ensure_running(); };
  ctx.post_toggle_input = [app](const std::string& binding_id, const std::string& reason) {
    auto a = app.lock();
    // The coordinator may start after this is built, so it is looked up on each call; until then
    // the input is refused with false.
    if (!a || !a->coordinator) return false;
    a->coordinator->post_input(binding_id, reason, true, settings::ShortcutActivation::Toggle, {}, true);
    return true;
  };
  // Takes the context before the next line moves it away.
  auto chimes = std::make_shared<audio::ChimePlayer>(ctx);
  auto manager = std::make_shared<audio::AudioRecordingManager>(std::move(ctx));
  return std::make_shared<RecordingManagerAudio>(std::move(manager), std::move(chimes),
                                                 strong->transcription->live_sink());
}

}  // namespace velto::actions
