#pragma once
// The engine supervisor: one thread ("transcribe-engine") that owns at most one worker child,
// keeps a model loaded in it and serves commands posted on a channel. Callers never touch the
// worker; they send an EngineCommand and, for commands with a reply, wait on the reply channel
// they made for it. Time-outs, the retry of a failed batch run and the GPU-to-CPU fall-back
// happen inside; callers see only the final outcome.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine_supervisor/binding_error.h"
#include "utils/channel.h"
#include "engine_supervisor/engine_shared.h"
#include "utils/expected.h"
#include "engine_supervisor/protocol.h"
#include "engine_supervisor/worker_process.h"
#include "utils/result.h"

namespace velto::engine_supervisor {

// The model the supervisor keeps loaded, also while no worker runs.
struct ModelSpec {
  std::string path;
  DeviceSelector device;
  WorkerBackend backend = WorkerBackend::Auto;
};

// Seconds of time-out per second of audio, with lower bounds.
struct TimeoutPolicy {
  double factor = 20.0;
  Duration minimum = std::chrono::seconds(120);
  Duration run_minimum = std::chrono::seconds(300);
};

// The larger of samples / 16 kHz × factor and the policy's minimum.
Duration response_timeout(const TimeoutPolicy& policy, uint64_t samples);

struct SupervisorConfig {
  WorkerLaunch launch;  // executable, identity check and the worker handle's own waits
  TimeoutPolicy gpu_policy{10.0, std::chrono::seconds(30), std::chrono::seconds(60)};
  TimeoutPolicy default_policy{20.0, std::chrono::seconds(120), std::chrono::seconds(300)};
  Duration load_timeout = std::chrono::seconds(180);
  Duration stream_begin_timeout = std::chrono::seconds(30);
  Duration stream_reset_timeout = std::chrono::seconds(30);
};

// A failure reply: a text and its code, or no text when the command was cancelled.
struct EngineFailure {
  std::optional<std::string> text;
  ErrorCode code = ErrorCode::Unknown;
  bool cancelled() const { return !text; }
};

struct LiveStreamEvent {
  std::optional<StreamText> text;
  StreamUpdate update;
  Duration elapsed{};  // the feed's round trip
};

struct FinalStream {
  StreamText text;
  std::optional<std::string> language;
  StreamUpdate update;
  Duration elapsed{};
};

struct FinalizeOutcome {
  enum class Kind : uint8_t { Final, NoResult, Cancelled } kind = Kind::NoResult;
  std::optional<FinalStream> final;
};

// A streaming session as its caller builds it.
struct ActiveStream {
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // Called on the supervisor thread after each successful feed; must not wait for the supervisor.
  std::function<void(const LiveStreamEvent&)> on_update;
  uint64_t id = 0;
  uint64_t ticket = 0;  // the cancel epoch when the stream started; guards every feed
  int64_t pending_ms = 0;
};

template <class T>
using Reply = typename Channel<T>::Sender;

struct LoadCommand {
  ModelSpec model;
  Reply<Result<LoadedInfo>> reply;
};
struct UnloadCommand {
  Reply<Unit> reply;
};
struct TranscribeCommand {
  RunOptions options;
  std::vector<float> samples;
  uint64_t ticket = 0;  // the cancel epoch read when the command was built
  Reply<Expected<Transcript, EngineFailure>> reply;
};
struct StreamStartCommand {
  RunOptions run;
  StreamOptions stream;
  ActiveStream active;
  Reply<Expected<Unit, EngineFailure>> reply;
};
struct StreamFeedCommand {
  std::vector<float> samples;
  uint64_t id = 0;
};
struct StreamFinalizeCommand {
  uint64_t id = 0;
  uint64_t ticket = 0;
  bool want_language = false;
  Reply<FinalizeOutcome> reply;
};
struct StreamCloseCommand {
  uint64_t id = 0;
};

using EngineCommand = std::variant<LoadCommand, UnloadCommand, TranscribeCommand, StreamStartCommand,
                                   StreamFeedCommand, StreamFinalizeCommand, StreamCloseCommand>;

// Owns the supervisor thread: joins it when destroyed, which the last handle's copy does after
// dropping its sender (the thread then stops its worker and ends).
class SupervisorThread {
 public:
  explicit SupervisorThread(pthread_t thread) : thread_(thread) {}
  ~SupervisorThread();
  SupervisorThread(const SupervisorThread&) = delete;
  SupervisorThread& operator=(const SupervisorThread&) = delete;

 private:
  pthread_t thread_;
};

class EngineHandle {
 public:
  // Posts a command; false when the supervisor thread has ended. Never blocks.
  bool send(EngineCommand command) const { return commands.send(std::move(command)); }
  // Moves the cancel epoch and kills the worker of the exchange in flight, if any. Any thread.
  void cancel_in_flight() const;
  // The current cancel epoch, for a command's ticket.
  uint64_t ticket() const { return shared->cancel_epoch.load(); }
  // A new stream id (ids start at 1 and are never reused).
  uint64_t next_stream_id() const { return shared->next_stream_id.fetch_add(1) + 1; }

  // Declared before `commands`, so a handle drops its sender before it may join the thread.
  std::shared_ptr<SupervisorThread> thread;
  Channel<EngineCommand>::Sender commands;
  std::shared_ptr<EngineShared> shared;
  // How this supervisor starts workers; the device listing starts its own the same way.
  WorkerLaunch launch;
};

// The running executable's identity, recorded by the first call in the process only; nothing
// (after a warning) when it cannot be determined.
std::optional<ExecutableIdentity> capture_executable_identity();

// Starts a supervisor with the application's own executable and the standard time-outs.
EngineHandle spawn_engine_supervisor();
// Starts a supervisor with the given launch and time-outs (tests shorten them).
EngineHandle spawn_engine_supervisor(SupervisorConfig config);

// The compute devices a worker sees: the list the last worker reported, or, when none has yet,
// starts a worker that lists them in its hello answer, stops it at once and returns the list it
// left. Listings never overlap. When the worker cannot start, the error's text is logged and
// returned; a failing GPU-capable worker marks the GPU unavailable, and while that mark stands
// no probe worker is started. Blocks for up to the hello time-out.
Expected<std::vector<DeviceInfo>, std::string> list_compute_devices(const EngineHandle& engine, bool cpu_only);

// Blocking conveniences over the commands, for callers that wait for the answer.
Result<LoadedInfo> load_model(const EngineHandle& engine, ModelSpec model);
Status unload_model(const EngineHandle& engine);
Expected<Transcript, EngineFailure> transcribe(const EngineHandle& engine, RunOptions options,
                                               std::vector<float> samples);

}  // namespace velto::engine_supervisor
