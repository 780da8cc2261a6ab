#pragma once
// Shows a file or folder with the desktop's default application ("xdg-open" on Linux), started
// detached: standard input, output and error go to /dev/null, the child gets its own session,
// and nobody waits for it beyond reaping it. open_path reports only a failure to start the
// program; open_path_checked also what the program says by its exit within a short while. A
// thread of the opener reaps each child when it exits; destroying the opener stops those waits
// (a child still running is then reaped by no one until the process ends).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "utils/clock.h"
#include "utils/result.h"
#include "utils/task_threads.h"

namespace velto::opener {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_path(const std::filesystem::path& path) = 0;
};

// How long open_path_checked waits for the program to give up.
inline constexpr Clock::Duration kOpenFailureWindow = std::chrono::seconds(2);

// Runs `program` (looked up on PATH when it has no slash) with the path as its only argument.
class ProcessOpener final : public Opener {
 public:
  explicit ProcessOpener(std::string program = "xdg-open", std::shared_ptr<Clock> clock = shared_real_clock())
      : program_(std::move(program)), clock_(std::move(clock)) {}
  Status open_path(const std::filesystem::path& path) override;
  // As open_path, then waits up to `window` (clock time) for the program to end: one that fails
  // within it is an error that says why in the words of xdg-open's exit codes ("no program on
  // this computer opens it", ...); one still running then, or that ended well, opened it. Blocks
  // the caller for up to `window`: not for the main thread.
  Status open_path_checked(const std::filesystem::path& path, Clock::Duration window = kOpenFailureWindow);

 private:
  struct Exit;
  Status spawn(const std::filesystem::path& path, std::shared_ptr<Exit> exit);

  std::string program_;
  std::shared_ptr<Clock> clock_;
  TaskThreads reapers_{"opened program reaper"};
};

// What an opener program's wait status says went wrong ("no program on this computer opens
// it"); nothing when it ended well.
std::optional<std::string> opener_failure(int wait_status);

}  // namespace velto::opener
