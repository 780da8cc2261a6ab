#pragma once
// Undoing mute while recording when the application dies with the speakers muted (a crash, a
// kill). A small process of the application's own executable waits on a pipe whose other end
// only the application holds; the pipe ends when the application does, however it ends. An
// orderly end has undone its mute and forgotten it (muted_output_file() is gone), so the guard
// just ends too; otherwise it gives the speakers back at once, the way a start-up would, before
// the user can have touched them. The next start then finds nothing of that mute to undo, and a
// mute the user sets meanwhile is the user's.

#include <filesystem>
#include <functional>
#include <memory>

#include "managers/audio/audio_context.h"
#include "utils/guard_process.h"

namespace velto::audio {

// The command line that makes the executable a guard: "--mute-guard" and the data folder.
inline constexpr const char* kMuteGuardFlag = "--mute-guard";

class MuteGuard {
 public:
  // `data_dir` is where the mute is remembered (the folder of muted_output_file()).
  explicit MuteGuard(const std::filesystem::path& data_dir) : process_(kMuteGuardFlag, data_dir.string()) {}
  // Destroying it ends the guard (its pipe closes); it finds the mute forgotten and does nothing.

  // Starts the guard the first time a mute is about to be applied; later calls do nothing. A
  // guard that cannot start is logged: the start after a crash still undoes the mute then.
  // Any thread.
  void ensure_running();

 private:
  GuardProcess process_;
};

// The guard's whole life, in its own process: waits until its standard input ends, then, when
// the application left a mute behind in `data_dir`, connects to the sound server with `connect`
// and undoes it. Signals meant for the application or the session (SIGINT, SIGTERM, SIGHUP,
// SIGUSR1, SIGUSR2) do not end it first. Returns the exit status.
using AudioConnector = std::function<Result<std::unique_ptr<platform::audio::AudioHost>>()>;
int run_mute_guard_process(const std::filesystem::path& data_dir, const AudioConnector& connect);

}  // namespace velto::audio
