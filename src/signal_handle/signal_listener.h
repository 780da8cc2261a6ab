#pragma once
// SIGUSR1 toggles a dictation with post-processing, SIGUSR2 a plain dictation. The handler only
// sets its signal's pending flag and writes one byte to a socket pair; a listener thread turns
// pending flags into coordinator inputs (SIGUSR1 before SIGUSR2; repeated deliveries of one signal
// before the listener wakes count once).

#include <functional>
#include <memory>

#include "transcription_coordinator/coordinator.h"
#include "utils/task_threads.h"

namespace velto::signal_handle {

inline constexpr const char* kLogTarget = "nodra_app_lib::signal_handle";

using CoordinatorLookup = std::function<std::shared_ptr<coordinator::TranscriptionCoordinator>()>;

class SignalListener {
 public:
  // Registers the handlers (once per process); the process stops with "failed to register
  // transcription signal handlers" when that is impossible.
  static std::shared_ptr<SignalListener> install();
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  // The thread body; returns once close() was called.
  void run(const CoordinatorLookup& lookup);
  // Ends run(); any thread.
  void close();
  // Runs run() on the listener's own thread, which close() ends and the destructor joins.
  Status start(CoordinatorLookup lookup);

 private:
  SignalListener() = default;
  void handle(int signo, const CoordinatorLookup& lookup);
  TaskThreads thread_{"signal listener"};
};

// Installs the listener and starts its unnamed thread; the thread stops when the returned
// listener is dropped, so keep it for as long as signals should start dictations.
[[nodiscard]] std::shared_ptr<SignalListener> start_signal_listener(CoordinatorLookup lookup);

}  // namespace velto::signal_handle
