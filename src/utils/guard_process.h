#pragma once
// A small process of the application's own executable that outlives the application to set right
// what it leaves behind, however it ends (a crash, a kill, an orderly quit): it waits on its
// standard input, a pipe whose other end only the application holds, and the pipe ends when the
// application does. The mute guard and the clipboard keeper are such processes.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "utils/mutex.h"
#include "utils/result.h"

namespace velto {

class GuardProcess {
 public:
  // Where the guard's standard output and error go: the application's, or nowhere (a guard that
  // may outlive the application by hours must not hold its terminal or pipe open).
  enum class Output { Inherited, Discarded };
  // The guard is the executable started with `flag` and `argument` ("--mute-guard" and the data
  // folder, say).
  GuardProcess(std::string flag, std::string argument, Output output = Output::Inherited)
      : flag_(std::move(flag)), argument_(std::move(argument)), output_(output) {}
  // Closes the application's end of the pipe: the guard sees the application's end now.
  ~GuardProcess();
  GuardProcess(const GuardProcess&) = delete;
  GuardProcess& operator=(const GuardProcess&) = delete;

  // Starts the guard the first time; later calls do nothing and report how the first went, so a
  // guard that could not start is not tried again. `*tried_now` says whether this call made the
  // attempt. Any thread.
  Status ensure_running(bool* tried_now = nullptr);
  // The guard's process id, once started; -1 before.
  pid_t pid() const;

 private:
  const std::string flag_;
  const std::string argument_;
  const Output output_;
  mutable Mutex mu_;
  bool tried_ VELTO_GUARDED_BY(mu_) = false;
  Status outcome_ VELTO_GUARDED_BY(mu_);
  int pipe_fd_ VELTO_GUARDED_BY(mu_) = -1;  // the write end, which no child inherits
  pid_t pid_ VELTO_GUARDED_BY(mu_) = -1;
};

// In the guard: the signals meant for the application or the session (SIGINT, SIGTERM, SIGHUP,
// SIGUSR1, SIGUSR2, SIGPIPE) are ignored, the process takes the name `process_name` (so that
// `pkill -x velto`, how a user signals the application, leaves it alone), and the call returns
// once the application has ended (its standard input has ended).
void wait_for_application_end(const char* process_name);

}  // namespace velto
