/*
 * Silences the current output during a dictation and gives it back afterwards, keeping the earlier
 * state twice: in MuteState, guarded by the manager's mute_mu, and as an output name on disk.
 * Applying saves the volume, writes the file, mutes, and then marks the mute active; undoing
 * restores the output, clears active and deletes the file. Recovery at start-up has only the file
 * to go by, because MuteState ended with the process that held it.
 */
#include "managers/audio/mute.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "logging/log.h"
#include "managers/audio/audio_recording_manager.h"
#include "managers/audio/log_target.h"
#include "utils/atomic_file.h"
#include "utils/file_bytes.h"

namespace velto::audio {
namespace {

namespace fs = std::filesystem;

// Text for the debug lines: an absent value gives "None", a volume of 40 gives "Some(40)".
std::string opt_text(std::optional<bool> v) { return v ? fmt::format("Some({})", *v) : "None"; }
std::string opt_text(std::optional<uint8_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

// Written whole under a temporary name and moved into place, so a run killed meanwhile leaves
// either no file or a complete one. Not synced: this runs under the dictation's locks before
// every mute, and after a power loss the sound server has forgotten the mute anyway.
void remember_muted_output(const AudioContext& ctx, const std::string& output) {
  auto path = muted_output_file(ctx);
  // Without a data folder the mute still goes ahead, but nothing is recorded and before_mute is
  // not called.
  if (!path) return;
  if (ctx.before_mute) ctx.before_mute();
  std::error_code ec;
  // The error code keeps this from throwing. A folder that could not be made shows up as a failed
  // write below, which is logged and does not stop the mute.
  fs::create_directories(path->parent_path(), ec);
  if (Status kept = write_file_atomically(*path, nlohmann::json{{"output", output}}.dump(), {.durable = false}); !kept)
    log::warn(kTarget, "Cannot remember the muted output ({}); a crash would leave it muted", kept.error());
}

void forget_muted_output(const AudioContext& ctx) {
  auto path = muted_output_file(ctx);
  if (!path) return;
  std::error_code ec;
  // Removing a file that does not exist is not an error here, so forgetting twice stays silent.
  fs::remove(*path, ec);
  if (ec) log::warn(kTarget, "Cannot forget the muted output in {}: {}", path->string(), ec.message());
}

}  // namespace

std::optional<fs::path> muted_output_file(const AudioContext& ctx) {
  if (!ctx.app_data_dir) return std::nullopt;
  auto dir = ctx.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "muted_output.json";
}

void unmute_output_left_muted(const AudioContext& ctx) {
  auto path = muted_output_file(ctx);
  if (!path) return;
  auto bytes = read_file_bytes(*path);
  if (!bytes.ok()) return;  // the last run undid its mute (or never muted)
  std::string output;
  try {
    auto j = nlohmann::json::parse(bytes.value());
    // Valid JSON of another shape, such as {"output":7}, leaves the name empty and so ends up in
    // the same branch as text that does not parse.
    if (j.is_object() && j.contains("output") && j["output"].is_string()) output = j["output"].get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  if (output.empty()) {
    log::warn(kTarget, "Ignoring an unreadable {}", path->string());
  } else if (auto muted = ctx.host->output_muted(output); !muted) {
    log::info(kTarget, "The output '{}' that an earlier run muted is gone; forgetting it", output);
  } else if (*muted) {
    // Addressed by name, because the default output may be a different one by now and must not be
    // changed.
    if (Status st = ctx.host->set_output_muted(output, false); !st)
      log::warn(kTarget, "Cannot unmute '{}', which an earlier run left muted: {}", output, st.error());
    else
      log::info(kTarget, "Unmuted '{}', which an earlier run muted while recording and left muted", output);
  }
  // Each branch above leads here, so an unreadable file or a vanished output is reported once and
  // not again at the next start.
  forget_muted_output(ctx);
}

std::optional<uint8_t> get_output_volume(platform::audio::AudioHost& host) {
  auto v = host.output_volume();
  // Checked before the narrowing cast, which would otherwise turn 300 into 44.
  if (!v || *v > 255) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

// Returns nothing: a refusal by the host is logged at debug level and the caller goes on.
void set_output_muted(platform::audio::AudioHost& host, bool muted) {
  if (Status st = host.set_output_muted(muted); !st)
    log::debug(kTarget, "Setting the output mute failed: {}", st.error());
}

void restore_output_volume(platform::audio::AudioHost& host, std::optional<bool> prev_muted,
                           std::optional<uint8_t> prev_volume) {
  // Comparing an optional with false is also unequal when it is empty, so both an output that was
  // already muted and one whose state was unknown are left alone.
  if (prev_muted != false) return;
  set_output_muted(host, false);
  if (!prev_volume) return;
  auto now = get_output_volume(host);
  // Written only when it differs: a saved 40 with 70 now sets 40, while a volume that cannot be
  // read now is left as it is.
  if (now && *now != *prev_volume) {
    // The cap matters because get_output_volume lets values up to 255 through; a saved 120 is
    // restored as 100.
    if (Status st = host.set_output_volume(std::min<uint32_t>(*prev_volume, 100)); !st)
      log::debug(kTarget, "Restoring the output volume failed: {}", st.error());
  }
}

void apply_mute_while_recording(AudioRecordingManager& m) {
  const AudioContext& ctx = m.context();
  if (!ctx.get_settings().mute_while_recording) return;
  const bool meeting = ctx.meeting_recording ? ctx.meeting_recording() : false;
  // Both locks are held to the end, is_open_mu first, so the conditions checked below still hold
  // when the output is muted. Code that needs both must take them in this order.
  std::lock_guard open_lock(m.is_open_mu);
  std::lock_guard mute_lock(m.mute_mu);
  // Leaving early while a mute is in force keeps the volume saved by the first call from being
  // overwritten.
  if (m.mute.active || !m.is_open) return;
  std::optional<bool> state = ctx.host->output_muted();
  // An unknown state is not equal to false, so an output that cannot be read is never muted.
  if (state == false && !meeting) {
    m.mute.prev_muted = false;
    m.mute.prev_volume = get_output_volume(*ctx.host);
    // Remembered before the output goes quiet, so no moment exists where a crash would leave it
    // muted with nothing on disk to say so.
    if (auto output = ctx.host->output_name()) remember_muted_output(ctx, *output);
    set_output_muted(*ctx.host, true);
    m.mute.active = true;
    log::debug(kTarget, "Mute applied (prev_muted={}, prev_volume={})", opt_text(m.mute.prev_muted),
               opt_text(m.mute.prev_volume));
  } else {
    log::debug(kTarget, "Mute skipped (prev_muted={}, call_recording={})", opt_text(state), meeting);
  }
}

bool undo_mute_locked(const AudioContext& ctx, MuteState& mute) {
  if (!mute.active) return false;
  restore_output_volume(*ctx.host, mute.prev_muted, mute.prev_volume);
  mute.active = false;
  // The file goes last: if the process ends before this point, the next start still finds the name
  // and checks that output again. prev_muted is kept, since undo_mute_while_recording logs it
  // afterwards.
  forget_muted_output(ctx);
  return true;
}

bool undo_mute_while_recording(AudioRecordingManager& m) {
  std::lock_guard lock(m.mute_mu);
  if (!undo_mute_locked(m.context(), m.mute)) return false;
  log::debug("nodra_app_lib::managers::audio", "Mute removed (restored prev_muted={})", opt_text(m.mute.prev_muted));
  return true;
}

}  // namespace velto::audio
