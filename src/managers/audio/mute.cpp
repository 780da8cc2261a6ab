#include "managers/audio/mute.h"

#include "logging/log.h"
#include "managers/audio/audio_recording_manager.h"
#include "managers/audio/log_target.h"

namespace velto::audio {
namespace {

std::string opt_text(std::optional<bool> v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string opt_text(std::optional<uint8_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

}  // namespace

std::optional<uint8_t> get_output_volume(platform::audio::AudioHost& host) {
  auto v = host.output_volume();
  if (!v || *v > 255) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

void set_output_muted(platform::audio::AudioHost& host, bool muted) {
  if (Status st = host.set_output_muted(muted); !st)
    log::debug(kTarget, "Setting the output mute failed: {}", st.error());
}

void restore_output_volume(platform::audio::AudioHost& host, std::optional<bool> prev_muted,
                           std::optional<uint8_t> prev_volume) {
  if (prev_muted != false) return;
  set_output_muted(host, false);
  if (!prev_volume) return;
  auto now = get_output_volume(host);
  if (now && *now != *prev_volume) {
    if (Status st = host.set_output_volume(std::min<uint32_t>(*prev_volume, 100)); !st)
      log::debug(kTarget, "Restoring the output volume failed: {}", st.error());
  }
}

void apply_mute_while_recording(AudioRecordingManager& m) {
  const AudioContext& ctx = m.context();
  if (!ctx.get_settings().mute_while_recording) return;
  const bool meeting = ctx.meeting_recording ? ctx.meeting_recording() : false;
  std::lock_guard open_lock(m.is_open_mu);
  std::lock_guard mute_lock(m.mute_mu);
  if (m.mute.active || !m.is_open) return;
  std::optional<bool> state = ctx.host->output_muted();
  if (state == false && !meeting) {
    m.mute.prev_muted = false;
    m.mute.prev_volume = get_output_volume(*ctx.host);
    set_output_muted(*ctx.host, true);
    m.mute.active = true;
    log::debug(kTarget, "Mute applied (prev_muted={}, prev_volume={})", opt_text(m.mute.prev_muted),
               opt_text(m.mute.prev_volume));
  } else {
    log::debug(kTarget, "Mute skipped (prev_muted={}, call_recording={})", opt_text(state), meeting);
  }
}

bool undo_mute_while_recording(AudioRecordingManager& m) {
  std::lock_guard lock(m.mute_mu);
  if (!m.mute.active) return false;
  restore_output_volume(*m.context().host, m.mute.prev_muted, m.mute.prev_volume);
  m.mute.active = false;
  log::debug("nodra_app_lib::managers::audio", "Mute removed (restored prev_muted={})", opt_text(m.mute.prev_muted));
  return true;
}

}  // namespace velto::audio
