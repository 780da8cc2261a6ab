#pragma once
// Shows a file or folder with the desktop's default application ("xdg-open" on Linux), started
// detached: standard input, output and error go to /dev/null, the child gets its own session,
// and nobody waits for it beyond reaping it. Only a failure to start the program is reported;
// what the program itself complains about is not. A thread of the opener reaps each child when
// it exits; destroying the opener stops those waits (a child still running is then reaped by no
// one until the process ends).

#include <filesystem>
#include <string>

#include "utils/result.h"
#include "utils/task_threads.h"

namespace velto::opener {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_path(const std::filesystem::path& path) = 0;
};

// Runs `program` (looked up on PATH when it has no slash) with the path as its only argument.
class ProcessOpener final : public Opener {
 public:
  explicit ProcessOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  Status open_path(const std::filesystem::path& path) override;

 private:
  std::string program_;
  TaskThreads reapers_{"opened program reaper"};
};

}  // namespace velto::opener
