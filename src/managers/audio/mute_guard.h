#pragma once
// Undoing mute while recording when the application dies with the speakers muted (a crash, a
// kill). A small process of the application's own executable waits on a pipe whose other end
// only the application holds; the pipe ends when the application does, however it ends. An
// orderly end has undone its mute and forgotten it (muted_output_file() is gone), so the guard
// just ends too; otherwise it gives the speakers back at once, the way a start-up would, before
// the user can have touched them. The next start then finds nothing of that mute to undo, and a
// mute the user sets meanwhile is the user's.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "managers/audio/audio_context.h"

namespace velto::audio {

// The command line that makes the executable a guard: "--mute-guard" and the data folder.
inline constexpr const char* kMuteGuardFlag = "--mute-guard";

class MuteGuard {
 public:
  // `data_dir` is where the mute is remembered (the folder of muted_output_file()).
  explicit MuteGuard(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  // Ends the guard (its pipe closes); it finds the mute forgotten and does nothing.
  ~MuteGuard();
  MuteGuard(const MuteGuard&) = delete;
  MuteGuard& operator=(const MuteGuard&) = delete;

  // Starts the guard the first time a mute is about to be applied; later calls do nothing. A
  // guard that cannot start is logged: the start after a crash still undoes the mute then.
  // Any thread.
  void ensure_running();

 private:
  std::filesystem::path data_dir_;
  std::mutex mu_;
  bool tried_ = false;  // guarded by mu_
  int pipe_fd_ = -1;    // guarded by mu_; the write end, which no child inherits
  pid_t pid_ = -1;      // guarded by mu_
};

// The guard's whole life, in its own process: waits until its standard input ends, then, when
// the application left a mute behind in `data_dir`, connects to the sound server with `connect`
// and undoes it. Signals meant for the application or the session (SIGINT, SIGTERM, SIGHUP,
// SIGUSR1, SIGUSR2) do not end it first. Returns the exit status.
using AudioConnector = std::function<Result<std::unique_ptr<platform::audio::AudioHost>>()>;
int run_mute_guard_process(const std::filesystem::path& data_dir, const AudioConnector& connect);

}  // namespace velto::audio
