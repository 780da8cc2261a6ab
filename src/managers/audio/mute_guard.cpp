/*
 * Covers both sides of the guard: the application starts a helper process, and the helper waits
 * for the application's end and undoes a mute whose file is still there. The helper has no
 * manager, so it fills an AudioContext with just the data folder and the host.
 */
#include "managers/audio/mute_guard.h"

#include <system_error>

#include "logging/log.h"
#include "managers/audio/log_target.h"
#include "managers/audio/mute.h"

namespace velto::audio {

void MuteGuard::ensure_running() {
  bool tried_now = false;
  const Status s = process_.ensure_running(&tried_now);
  // Later calls start nothing, so they must not log a result either.
  if (!tried_now) return;
  if (!s)
    log::warn(kTarget, "No guard undoes a mute should Velto end abruptly: {}", s.error());
  else
    log::debug(kTarget, "Mute guard started (pid {})", process_.pid());
}

int run_mute_guard_process(const std::filesystem::path& data_dir, const AudioConnector& connect) {
  wait_for_application_end("velto-muteguard");
  AudioContext ctx;
  ctx.app_data_dir = [data_dir]() -> std::optional<std::filesystem::path> { return data_dir; };
  auto marker = muted_output_file(ctx);
  std::error_code ec;
  // Looked up before connecting, so an orderly end does not touch the sound server.
  if (!marker || !std::filesystem::exists(*marker, ec)) return 0;  // the application undid its mute
  auto host = connect();
  if (!host) {
    log::warn(kTarget, "Cannot undo the mute Velto left behind: {}", host.error());
    return 1;
  }
  ctx.host = host.value().get();
  unmute_output_left_muted(ctx);
  return 0;
}

}  // namespace velto::audio
