#pragma once
// The application's handle on one engine worker child: it starts the child with three pipes,
// checks it with the hello exchange, exchanges frames under a deadline, keeps the last lines of
// its native output, and stops or kills it.
//
// A WorkerProcess is owned and used by one thread at a time (the supervisor thread or a device
// listing); WorkerControl::kill may be called from any thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/channel.h"
#include "engine_supervisor/engine_shared.h"
#include "utils/expected.h"
#include "utils/mutex.h"
#include "utils/task_threads.h"
#include "utils/wake_fd.h"
#include "utils/result.h"
#include "engine_supervisor/protocol.h"

namespace velto::engine_supervisor {

using Duration = std::chrono::nanoseconds;

// "60s", "2.5s", "250ms", "1.5µs", "12ns".
std::string format_duration(Duration d);
// "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
std::string wait_status_text(int status);

struct WorkerError {
  enum class Kind : uint8_t { Spawn, Failed, Crashed, Timeout, Cancelled } kind = Kind::Failed;
  std::string text;    // Spawn: the I/O error; Failed, Crashed: the payload text
  Duration timeout{};  // Timeout

  static WorkerError spawn(std::string t) { return {Kind::Spawn, std::move(t), {}}; }
  static WorkerError failed(std::string t) { return {Kind::Failed, std::move(t), {}}; }
  static WorkerError crashed(std::string t) { return {Kind::Crashed, std::move(t), {}}; }
  static WorkerError timed_out(Duration d) { return {Kind::Timeout, {}, d}; }
  static WorkerError cancelled() { return {Kind::Cancelled, {}, {}}; }

  // The text logs show and callers receive.
  std::string to_string() const;
  // to_string() with a code: Spawn is Unavailable, Crashed Internal, Timeout TimedOut,
  // Cancelled Cancelled; a Failed answer carries only the worker's text (Unknown).
  Error to_error() const;
};

template <class T>
using WorkerResult = Expected<T, WorkerError>;

// The running executable's file identity, to notice it being replaced while the app runs.
struct ExecutableIdentity {
  std::filesystem::path path;
  int32_t device = 0;
  uint64_t inode = 0;
};

// The file identity of a path, or the system's error text.
Expected<ExecutableIdentity, std::string> identify_executable(const std::filesystem::path& path);
// The running executable's path, or the system's error text.
Expected<std::filesystem::path, std::string> current_executable_path();

// Waits and time-outs of the worker handle; tests shorten them.
struct WorkerTimings {
  Duration hello_timeout = std::chrono::seconds(60);
  Duration reap_stderr_wait = std::chrono::seconds(1);
  Duration reap_exit_wait = std::chrono::seconds(1);
  Duration shutdown_wait = std::chrono::seconds(2);
  Duration exit_poll = std::chrono::milliseconds(5);
  // How often a wait for an answer looks whether the worker is still there: one that died is
  // noticed although a process it left behind may hold its output open.
  Duration exit_check = std::chrono::milliseconds(100);
};

// How a worker child is started.
struct WorkerLaunch {
  // The program; none means the running executable.
  std::optional<std::filesystem::path> executable;
  // Extra "NAME=value" entries for the child's environment.
  std::vector<std::string> extra_env;
  // When set, the executable must still have this identity or nothing is started.
  std::optional<ExecutableIdentity> identity;
  WorkerTimings timings;
};

// The shared control record of one child.
struct WorkerControl {
  Mutex slot_mu;
  std::optional<Channel<std::string>::Sender> request_slot VELTO_GUARDED_BY(slot_mu);
  Mutex child_mu;
  pid_t child_pid = 0;
  // Once set the child is never signalled.
  std::optional<int> wait_status VELTO_GUARDED_BY(child_mu);
  uint32_t pid = 0;

  // True once the child has ended (reaped or not); the child is not reaped here.
  bool exited();
  // SIGKILL to the child's process group (it leads one of its own, so whatever it started goes
  // with it) unless the child was already waited for; errors ignored; does not wait.
  void kill();
};

// The last 64 lines of the child's standard error.
struct StderrTail {
  static constexpr size_t kLines = 64;
  Mutex mu;
  std::deque<std::string> lines VELTO_GUARDED_BY(mu);

  void push(std::string line);
};

// Waits until the child ends or the time passes, polling. A child that ended is reaped only after
// SIGKILL went to its process group: what it left running (a process it forked that still holds
// its pipes) ends with it, and the group's id cannot have been reused yet.
std::optional<int> wait_for_exit(WorkerControl& child, Duration within, Duration poll) VELTO_REQUIRES(child.child_mu);

// The three threads serving a child's pipes. The writer ends when the request slot is emptied
// (shutdown), the readers at the end of the child's output, which its exit brings; should another
// process still hold a pipe open, stopping the threads wakes the readers through `stop`.
struct PipeThreads {
  WakeFd stop;
  TaskThreads threads{"transcription worker pipe"};  // declared last: joined before `stop` goes
};

class WorkerProcess {
 public:
  WorkerProcess(WorkerProcess&&) noexcept = default;
  // Shuts the replaced child down first, so its pipe threads can be joined.
  WorkerProcess& operator=(WorkerProcess&& other) noexcept;
  WorkerProcess(const WorkerProcess&) = delete;
  ~WorkerProcess();

  // Starts a child and completes the hello exchange; a child that fails is stopped first.
  static WorkerResult<WorkerProcess> spawn(EngineShared& shared, bool cpu_only, bool list_devices,
                                           const WorkerLaunch& launch);

  // Queues one complete frame for the writer thread; false (frame dropped) when the writer is
  // gone or the handle is shutting down. Never waits for the pipe.
  bool send_frame(std::string frame);
  // Waits for the next response; a worker Error answer becomes Failed.
  WorkerResult<Response> await_response(const char* op, Duration timeout);
  // After the output ended or a frame could not be queued: reaps the child, always Crashed.
  WorkerError reap_after_eof();
  // Closes the child's input, waits for it to exit, kills it if it lingers.
  void shutdown();
  // Native output lines (not worker log records), oldest first.
  std::vector<std::string> native_output_tail();

  std::optional<LoadedInfo> loaded;
  const std::shared_ptr<WorkerControl>& control() const { return control_; }
  uint32_t pid() const { return control_->pid; }

 private:
  WorkerProcess() = default;

  Channel<Response>::Receiver responses_;
  Channel<int>::Receiver stderr_closed_;
  std::shared_ptr<WorkerControl> control_;
  std::shared_ptr<StderrTail> tail_;
  WorkerTimings timings_;
  bool stopped_ = false;
  // Destroyed after the destructor's shutdown() has ended the child.
  std::unique_ptr<PipeThreads> io_;
};

// Handles one line of the child's standard error: forwards it to the log under the target
// "transcribe_worker" (worker records at their own level as "[target] message") and keeps it in
// the tail.
void forward_worker_stderr_line(std::string_view raw, StderrTail& tail);

}  // namespace velto::engine_supervisor
