/*
 * Runs transcription in a child process, driven by one thread that takes commands from a channel
 * one at a time and answers on the reply channel a command carries. The free functions at the end
 * post commands; run_loop dispatches them to the handle overloads, which send batch runs, feeds
 * and finalizes through round_trip. Worker, model and stream belong to that thread alone and need
 * no lock. EngineShared holds what other threads see: cancel_epoch is compared with a command's
 * ticket to drop stale work, in_flight lets a canceller kill the child during an exchange, and
 * loaded_info is published under its own mutex. A crash or time-out costs the worker and can mark
 * the GPU unavailable, after which models not pinned to a device index load on the CPU.
 */
#include "engine_supervisor/supervisor.h"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "engine_supervisor/frames.h"
#include "logging/log.h"
#include "utils/thread_name.h"

namespace velto::engine_supervisor {
namespace {

using Clock = std::chrono::steady_clock;
using CommandChannel = Channel<EngineCommand>;

constexpr const char* kNoModel = "no transcription model is loaded";

// On a loaded worker these two kinds lead to note_gpu_failure, which drops it. After a Failed
// answer the worker is kept for the next command.
bool is_crash_or_timeout(const WorkerError& e) {
  return e.kind == WorkerError::Kind::Crashed || e.kind == WorkerError::Kind::Timeout;
}

// The reply for a failed worker exchange; a cancelled one carries no text.
EngineFailure engine_failure(const WorkerError& e) {
  if (e.kind == WorkerError::Kind::Cancelled) return EngineFailure{};
  Error error = e.to_error();
  return EngineFailure{std::move(error.message), error.code};
}

// Always sets a text, so an error such as a missing model never reads as a cancellation.
EngineFailure engine_failure(Error e) { return EngineFailure{std::move(e.message), e.code}; }

std::string unexpected(const Response& r) { return "unexpected transcription worker response: " + debug_render(r); }

int64_t whole_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// T is deduced from the value alone, since Reply<T> names a nested type that cannot be deduced
// through. A caller passing something merely convertible, such as an EngineFailure for an
// Expected, must name T.
template <class T>
void reply(const Reply<T>& to, T value) {
  (void)to.send(std::move(value));  // a caller that stopped waiting drops the reply
}

// model_ outlives worker_, so a lost worker can be replaced on the next command that needs one.
// stream_ can outlive worker_ too, after a cancelled feed, so a handler must test both before
// using the stream.
class EngineSupervisor {
 public:
  EngineSupervisor(std::shared_ptr<EngineShared> shared, SupervisorConfig config)
      : shared_(std::move(shared)), config_(std::move(config)) {}

  void run_loop(CommandChannel::Receiver rx) {
    // An empty receive ends the loop. SupervisorThread's join depends on this happening once the
    // last sender is gone.
    while (auto command = rx.recv()) {
      std::visit([&](auto& c) { handle(c); }, *command);
    }
    stop_worker();
  }

 private:
  // ---- commands ------------------------------------------------------------------------------

  void handle(LoadCommand& c) {
    // Must come before model_ is set, because stop_worker clears model_ as well; the other way
    // round ensure_worker would find no model.
    stop_worker();
    model_ = c.model;
    auto loaded = ensure_worker();
    if (loaded) {
      reply<Result<LoadedInfo>>(c.reply, std::move(*loaded));
    } else {
      // Forgets the model that failed, so a later transcription is refused with NotFound instead
      // of repeating the load.
      model_.reset();
      reply<Result<LoadedInfo>>(c.reply, std::move(loaded));
    }
  }

  void handle(UnloadCommand& c) {
    stop_worker();
    // Catches up with the step unload_model made in unload_generation. The two counts must move in
    // pairs: if they stay unequal, ensure_worker stops publishing loaded_info.
    ++seen_generation_;
    reply(c.reply, Unit{});
  }

  void handle(TranscribeCommand& c) {
    // A batch run ends any live stream. The reset may itself lose the worker, which is why
    // restart_worker comes after it.
    if (stream_) {
      stream_.reset();
      stream_reset();
    }
    // Built once for both attempts. The samples also stay in the command, as round_trip only
    // borrows them through a span.
    Request request = RunRequest{c.options};
    using Reply_t = Expected<Transcript, EngineFailure>;
    // Catches a cancel that came while the command was queued, before a worker is started for
    // nothing.
    if (shared_->cancel_epoch.load() != c.ticket) return reply<Reply_t>(c.reply, EngineFailure{});
    if (auto started = restart_worker(); !started) return reply<Reply_t>(c.reply, engine_failure(std::move(started).take_error()));

    auto answer = round_trip(request, c.samples, run_timeout(c.samples.size()), c.ticket);
    if (answer) return reply<Reply_t>(c.reply, transcript_or_failure(*answer));

    WorkerError error = std::move(answer).error();
    if (!is_crash_or_timeout(error)) return reply<Reply_t>(c.reply, engine_failure(error));
    // Shuts the failed worker down in every case, so the restart below really starts a new one.
    // True means the GPU has just been marked unavailable, and the new worker will load on the
    // CPU.
    bool on_gpu = note_gpu_failure("transcription", error);
    bool pinned = model_ && model_->device.kind == DeviceSelector::Kind::Index;
    // A crash is retried on GPU or CPU, a time-out only if the worker ran on the GPU, where the
    // second attempt changes device. A model pinned to a device index is not retried.
    bool retry = !pinned && (error.kind == WorkerError::Kind::Crashed || on_gpu);
    if (!retry) return reply<Reply_t>(c.reply, engine_failure(error));

    log::warn(kSupervisorTarget, "Retrying the transcription in a fresh worker");
    if (shared_->cancel_epoch.load() != c.ticket) return reply<Reply_t>(c.reply, EngineFailure{});
    if (auto started = restart_worker(); !started) return reply<Reply_t>(c.reply, engine_failure(std::move(started).take_error()));
    // The time-out is computed again because the fresh worker may run on the CPU, which has the
    // longer policy. There is no third attempt.
    auto second = round_trip(request, c.samples, run_timeout(c.samples.size()), c.ticket);
    if (second) return reply<Reply_t>(c.reply, transcript_or_failure(*second));
    WorkerError last = std::move(second).error();
    if (is_crash_or_timeout(last)) note_gpu_failure("transcription", last);
    reply<Reply_t>(c.reply, engine_failure(last));
  }

  void handle(StreamStartCommand& c) {
    using Reply_t = Expected<Unit, EngineFailure>;
    if (stream_) {
      stream_.reset();
      stream_reset();
    }
    if (shared_->cancel_epoch.load() != c.active.ticket) return reply<Reply_t>(c.reply, EngineFailure{});
    if (auto started = restart_worker(); !started) return reply<Reply_t>(c.reply, engine_failure(std::move(started).take_error()));

    auto frame = encode_request_frame(StreamBeginRequest{c.run, c.stream});
    // Holds the encoding error if there is no frame; otherwise it is overwritten below. This
    // exchange makes no in_flight entry, so a cancel during it is noticed by the ticket check of
    // the next feed.
    WorkerResult<Response> answer = WorkerError::failed(frame ? std::string() : frame.error());
    if (frame) {
      answer = worker_->send_frame(std::move(*frame)) ? worker_->await_response("stream begin",
                                                                                config_.stream_begin_timeout)
                                                      : WorkerResult<Response>(worker_->reap_after_eof());
    }
    if (answer) {
      if (std::holds_alternative<OkResponse>(*answer)) {
        // Set only after the worker accepted the stream, so a refused start leaves no session that
        // feeds could reach.
        stream_ = std::move(c.active);
        return reply<Reply_t>(c.reply, Unit{});
      }
      return reply<Reply_t>(c.reply, EngineFailure{unexpected(*answer), ErrorCode::Internal});
    }
    WorkerError error = std::move(answer).error();
    if (is_crash_or_timeout(error)) note_gpu_failure("stream start", error);
    reply<Reply_t>(c.reply, engine_failure(error));
  }

  void handle(StreamFeedCommand& c) {
    std::vector<float> samples = std::move(c.samples);
    // Feeds have no reply channel, so one for a closed, cancelled, replaced or workerless stream
    // is dropped silently. stream_ is tested first because the later tests dereference it.
    if (!stream_ || stream_->id != c.id || stream_->closed->load() ||
        shared_->cancel_epoch.load() != stream_->ticket || !worker_)
      return;
    auto started = Clock::now();
    // Audio the worker still holds counts towards the time-out, at 16 samples per millisecond: 500
    // ms pending adds 8000 samples. Clamping at 0 keeps a negative value from becoming a huge
    // unsigned one.
    uint64_t pending = static_cast<uint64_t>(std::max<int64_t>(stream_->pending_ms, 0)) * 16;
    Duration timeout = response_timeout(policy(), samples.size() + pending);
    auto answer = round_trip(FeedRequest{}, samples, timeout, stream_->ticket);
    if (answer) {
      if (auto* fed = std::get_if<FedResponse>(&*answer)) {
        const auto& u = fed->update;
        // Takes the larger view of the backlog. With 400 ms buffered, 5000 ms received and 4200 ms
        // committed it is 800 ms, so the next feed is allowed time for 12800 extra samples.
        stream_->pending_ms = std::max({u.buffered_ms, u.input_received_ms - u.audio_committed_ms, int64_t{0}});
        LiveStreamEvent event{fed->text, u, Clock::now() - started};
        // An exception leaving the callback would escape the thread function and end the process;
        // here it costs only this update.
        try {
          if (stream_->on_update) stream_->on_update(event);
        } catch (...) {
          log::error(kSupervisorTarget, "Live transcription callback panicked");
        }
      } else {
        log::warn(kSupervisorTarget, "Stream feed failed: {}", unexpected(*answer));
      }
      return;
    }
    WorkerError error = std::move(answer).error();
    // A Failed answer leaves the stream open for the next feed. After a cancel stream_ also stays,
    // but its ticket no longer matches, so further feeds are dropped until another command clears
    // it.
    if (error.kind == WorkerError::Kind::Failed) {
      log::warn(kSupervisorTarget, "Stream feed failed: {}", error.text);
    } else if (error.kind != WorkerError::Kind::Cancelled) {
      // The stream lived in the worker that is now dropped, so no reset is sent; a later finalize
      // with this id gets NoResult.
      stream_.reset();
      note_gpu_failure("stream feed", error);
    }
  }

  void handle(StreamFinalizeCommand& c) {
    if (shared_->cancel_epoch.load() != c.ticket) {
      // The id check keeps a late finalize from ending a newer stream.
      if (stream_ && stream_->id == c.id) {
        stream_.reset();
        stream_reset();
      }
      return reply(c.reply, FinalizeOutcome{FinalizeOutcome::Kind::Cancelled, std::nullopt});
    }
    if (!stream_ || stream_->id != c.id) return reply(c.reply, FinalizeOutcome{});
    // Taken out of the member first, so every return below leaves no active stream.
    ActiveStream stream = std::move(*stream_);
    stream_.reset();
    if (!worker_) return reply(c.reply, FinalizeOutcome{});

    auto started = Clock::now();
    uint64_t pending = static_cast<uint64_t>(std::max<int64_t>(stream.pending_ms, 0)) * 16;
    auto answer = round_trip(FinalizeRequest{c.want_language}, {}, response_timeout(policy(), pending), c.ticket);
    if (answer) {
      if (auto* fin = std::get_if<FinalizedResponse>(&*answer)) {
        FinalStream final{std::move(fin->text), std::move(fin->language), fin->update, Clock::now() - started};
        return reply(c.reply, FinalizeOutcome{FinalizeOutcome::Kind::Final, std::move(final)});
      }
      log::error(kSupervisorTarget, "Stream finalize failed: {}", unexpected(*answer));
      return reply(c.reply, FinalizeOutcome{});
    }
    WorkerError error = std::move(answer).error();
    switch (error.kind) {
      case WorkerError::Kind::Failed:
        log::error(kSupervisorTarget, "Stream finalize failed: {}", error.text);
        return reply(c.reply, FinalizeOutcome{});
      case WorkerError::Kind::Cancelled:
        // The worker may have survived the cancel with the stream still open, for instance when
        // round_trip refused to send. If it was killed, stream_reset returns at once.
        stream_reset();
        return reply(c.reply, FinalizeOutcome{FinalizeOutcome::Kind::Cancelled, std::nullopt});
      default:
        note_gpu_failure("stream finalize", error);
        return reply(c.reply, FinalizeOutcome{});
    }
  }

  void handle(StreamCloseCommand& c) {
    // A close after a finalize, or a repeated one, finds no matching stream and does nothing.
    if (stream_ && stream_->id == c.id) {
      stream_.reset();
      stream_reset();
    }
  }

  // ---- worker management ---------------------------------------------------------------------

  Expected<Transcript, EngineFailure> transcript_or_failure(Response& answer) {
    if (auto* t = std::get_if<TranscriptResponse>(&answer)) return std::move(t->transcript);
    return EngineFailure{unexpected(answer), ErrorCode::Internal};
  }

  // Without a loaded worker this gives the default policy, so ask only once the worker for the
  // exchange is in place.
  const TimeoutPolicy& policy() const {
    bool on_gpu = worker_ && worker_->loaded && worker_->loaded->on_gpu;
    return on_gpu ? config_.gpu_policy : config_.default_policy;
  }

  // With the default GPU policy, 64000 samples are 4 s of audio: 4 × 10 gives 40 s, raised to the
  // 60 s run minimum. 480000 samples, or 30 s, give 300 s.
  Duration run_timeout(uint64_t samples) const {
    return std::max(policy().run_minimum, response_timeout(policy(), samples));
  }

  // Goes back to having nothing loaded. Unlike note_gpu_failure it also forgets model_, so
  // restart_worker cannot bring the model back afterwards.
  void stop_worker() {
    stream_.reset();
    if (worker_) {
      uint32_t pid = worker_->pid();
      auto started = Clock::now();
      worker_->shutdown();
      worker_.reset();
      log::debug(kSupervisorTarget, "Transcription worker (pid {}) stopped in {}ms", pid,
                 whole_ms(Clock::now() - started));
    }
    model_.reset();
    std::lock_guard lock(shared_->loaded_info_mu);
    shared_->loaded_info.reset();
  }

  // Does nothing while a worker is present; it only fills the gap left by one that was lost. On
  // success worker_ is set, which round_trip requires.
  Status restart_worker() {
    if (worker_) return {};
    if (!model_) return make_error(ErrorCode::NotFound, kNoModel);
    log::info(kSupervisorTarget, "Starting a fresh transcription worker for the loaded model");
    auto loaded = ensure_worker();
    if (!loaded) {
      // A model that cannot be reloaded is given up: later commands get NotFound until a new load,
      // and readers of loaded_info no longer see it.
      model_.reset();
      std::lock_guard lock(shared_->loaded_info_mu);
      shared_->loaded_info.reset();
      return std::move(loaded).take_error();
    }
    return {};
  }

  Result<LoadedInfo> ensure_worker() {
    if (!model_) return make_error(ErrorCode::NotFound, kNoModel);
    // A copy, so that the switch to CPU below affects this load only and model_ keeps the device
    // and backend that were asked for.
    ModelSpec spec = *model_;
    bool pinned = spec.device.kind == DeviceSelector::Kind::Index;
    if (shared_->gpu_unavailable.load() && spec.backend != WorkerBackend::Cpu && !pinned) {
      log::info(kSupervisorTarget, "Loading the transcription model on CPU: the GPU failed earlier");
      spec.backend = WorkerBackend::Cpu;
      spec.device = DeviceSelector::automatic();
    }
    auto started = Clock::now();
    auto spawned = spawn_worker_and_load(spec);
    if (!spawned) {
      WorkerError error = std::move(spawned).error();
      // Only a crash or time-out of an unpinned, GPU-capable worker leads to the CPU attempt. A
      // Failed answer goes straight back to the caller.
      if (!is_crash_or_timeout(error) || spec.backend == WorkerBackend::Cpu || pinned) return error.to_error();
      mark_gpu_unavailable(shared_->gpu_unavailable,
                           fmt::format("a worker for '{}' with GPU backends {}", spec.path, error.to_string()));
      log::warn(kSupervisorTarget, "Retrying in a CPU-only worker");
      ModelSpec cpu{spec.path, DeviceSelector::automatic(), WorkerBackend::Cpu};
      spawned = spawn_worker_and_load(cpu);
      if (!spawned) return spawned.error().to_error();
    }
    WorkerProcess worker = std::move(*spawned);
    // spawn_worker_and_load sets loaded on its only successful path, so there is a value here.
    LoadedInfo info = *worker.loaded;
    log::debug(kSupervisorTarget, "Worker (pid {}) spawned and loaded the model in {}ms", worker.pid(),
               whole_ms(Clock::now() - started));
    {
      // unload_model raises the generation and clears the info under this same mutex. Either its
      // clear follows this publication, or the raised count is seen here and nothing is published:
      // with seen 0 and generation 1, a load that was overtaken by an unload stays invisible.
      std::lock_guard lock(shared_->loaded_info_mu);
      if (shared_->unload_generation.load() == seen_generation_) shared_->loaded_info = info;
    }
    if (worker_) worker_->shutdown();
    worker_.emplace(std::move(worker));
    return info;
  }

  // The worker stays local until its model is loaded, and each failure after the spawn shuts it
  // down, so worker_ never holds one without a model.
  WorkerResult<WorkerProcess> spawn_worker_and_load(const ModelSpec& spec) {
    bool cpu_only = spec.backend == WorkerBackend::Cpu;
    auto spawned = WorkerProcess::spawn(*shared_, cpu_only, !cpu_only, config_.launch);
    if (!spawned) return spawned;
    WorkerProcess worker = std::move(*spawned);
    auto frame = encode_request_frame(LoadRequest{spec.path, spec.backend, spec.device});
    if (!frame) {
      worker.shutdown();
      return WorkerError::failed(frame.error());
    }
    auto answer = worker.send_frame(std::move(*frame))
                      ? worker.await_response("model load", config_.load_timeout)
                      : WorkerResult<Response>(worker.reap_after_eof());
    if (!answer) {
      worker.shutdown();
      return std::move(answer).error();
    }
    auto* loaded = std::get_if<LoadedResponse>(&*answer);
    if (!loaded) {
      std::string text = unexpected(*answer);
      worker.shutdown();
      // Reported as Failed, so ensure_worker does not blame the GPU for it.
      return WorkerError::failed(std::move(text));
    }
    worker.loaded = loaded->info;
    return WorkerResult<WorkerProcess>(std::move(worker));
  }

  // Needs worker_ to be set, but may leave it empty when it returns Cancelled, so callers must
  // test it again before further use.
  WorkerResult<Response> round_trip(const Request& request, std::span<const float> samples, Duration timeout,
                                    uint64_t ticket) {
    auto frame = encode_request_frame(request, samples);
    if (!frame) return WorkerError::failed(frame.error());
    const char* op = request_op_name(request);
    bool queued;
    {
      // Check, send and registration form one step under the lock. cancel_in_flight moves the
      // epoch before it locks, so either the new epoch is seen here and nothing is sent, or the
      // canceller finds the entry and kills the worker.
      std::lock_guard lock(shared_->in_flight_mu);
      if (shared_->cancel_epoch.load() != ticket) return WorkerError::cancelled();
      queued = worker_->send_frame(std::move(*frame));
      shared_->in_flight = InFlightOp{op, worker_->control()};
    }
    WorkerResult<Response> result = queued ? worker_->await_response(op, timeout)
                                           : WorkerResult<Response>(worker_->reap_after_eof());
    std::optional<InFlightOp> entry;
    {
      std::lock_guard lock(shared_->in_flight_mu);
      // An entry that is already gone means cancel_in_flight took it and killed the worker.
      entry.swap(shared_->in_flight);
    }
    bool same_epoch = shared_->cancel_epoch.load() == ticket;
    if (entry && same_epoch) return result;
    // The entry can still be here although the epoch moved, when the canceller has not yet taken
    // the lock. It will then find nothing to kill, so a worker that answered is kept and only its
    // result is discarded.
    if (!entry || (!result && is_crash_or_timeout(result.error()))) {
      worker_->shutdown();
      worker_.reset();
    }
    return WorkerError::cancelled();
  }

  // Callers clear stream_ themselves. Any response counts as success; an error other than Failed
  // drops the worker, and model_ remains for the next restart.
  void stream_reset() {
    if (!worker_) return;
    auto frame = encode_request_frame(StreamResetRequest{});
    WorkerResult<Response> answer = worker_->send_frame(std::move(*frame))
                                        ? worker_->await_response("stream reset", config_.stream_reset_timeout)
                                        : WorkerResult<Response>(worker_->reap_after_eof());
    if (answer) return;
    const WorkerError& error = answer.error();
    if (error.kind == WorkerError::Kind::Failed) {
      log::debug(kSupervisorTarget, "Stream reset: {}", error.text);
    } else {
      note_gpu_failure("stream reset", error);
    }
  }

  // Drops the worker whatever device it used. Returns true only when it also marks the GPU
  // unavailable, which needs a worker loaded on the GPU and a model not pinned to an index.
  bool note_gpu_failure(const char* op, const WorkerError& error) {
    std::optional<LoadedInfo> info;
    if (worker_) {
      // Copied out first, because the reset below destroys the worker that holds it.
      info = worker_->loaded;
      worker_->shutdown();
      worker_.reset();
    }
    bool pinned = model_ && model_->device.kind == DeviceSelector::Kind::Index;
    if (!info || !info->on_gpu || pinned) return false;
    mark_gpu_unavailable(shared_->gpu_unavailable, fmt::format("{} during {} on GPU '{}' ({})", error.to_string(), op,
                                                               info->device, info->backend));
    return true;
  }

  std::shared_ptr<EngineShared> shared_;
  SupervisorConfig config_;
  std::optional<WorkerProcess> worker_;
  std::optional<ModelSpec> model_;
  std::optional<ActiveStream> stream_;
  uint64_t seen_generation_ = 0;
};

// Carries the arguments through the single pointer pthread_create passes on. The new thread owns
// and frees it; if creation fails, the spawner does.
struct ThreadStart {
  std::shared_ptr<EngineShared> shared;
  SupervisorConfig config;
  CommandChannel::Receiver rx;
};

void* supervisor_thread(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  set_current_thread_name("transcribe-engine");
  {
    EngineSupervisor supervisor(std::move(start->shared), std::move(start->config));
    supervisor.run_loop(std::move(start->rx));
  }
  return nullptr;
}

}  // namespace

// For factor 20 and a 120 s minimum, 80000 samples are 5 s and give 100 s, raised to 120 s; 320000
// samples give 400 s. Zero samples give the minimum.
Duration response_timeout(const TimeoutPolicy& policy, uint64_t samples) {
  double seconds = static_cast<double>(samples) / 16000.0 * policy.factor;
  Duration d = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  return std::max(d, policy.minimum);
}

void EngineHandle::cancel_in_flight() const {
  // Must precede the lock, as round_trip relies on that order. It also voids every queued command
  // that carries an older ticket.
  shared->cancel_epoch.fetch_add(1);
  std::lock_guard lock(shared->in_flight_mu);
  if (shared->in_flight) {
    InFlightOp op = std::move(*shared->in_flight);
    shared->in_flight.reset();
    log::info(kSupervisorTarget, "Cancelling the {} by stopping its worker (pid {})", op.op, op.control->pid);
    // Killed with the mutex held, so round_trip cannot pass its own lock and tear down or reuse
    // the worker meanwhile.
    op.control->kill();
  }
}

std::optional<ExecutableIdentity> capture_executable_identity() {
  static std::once_flag once;
  static std::optional<ExecutableIdentity> identity;
  // A failed attempt is final too: the lambda returns normally, so the flag is set and later calls
  // get nothing without trying again.
  std::call_once(once, [] {
    auto path = current_executable_path();
    if (!path) {
      log::warn(kSupervisorTarget, "Could not identify Velto's executable: {}", path.error());
      return;
    }
    auto id = identify_executable(*path);
    if (!id) {
      log::warn(kSupervisorTarget, "Could not identify Velto's executable: {}", id.error());
      return;
    }
    identity = *id;
  });
  return identity;
}

EngineHandle spawn_engine_supervisor() {
  SupervisorConfig config;
  config.launch.identity = capture_executable_identity();
  return spawn_engine_supervisor(std::move(config));
}

SupervisorThread::~SupervisorThread() {
  // Every handle's sender is gone by now, so the loop stops its worker and returns. The thread
  // holds no handle of its own, so this runs on another thread (on itself the join would only
  // report EDEADLK).
  pthread_join(thread_, nullptr);
}

EngineHandle spawn_engine_supervisor(SupervisorConfig config) {
  auto [tx, rx] = CommandChannel::make();
  EngineHandle handle;
  handle.commands = std::move(tx);
  handle.shared = std::make_shared<EngineShared>();
  // Copied before config is moved into the start block below.
  handle.launch = config.launch;
  auto* start = new ThreadStart{handle.shared, std::move(config), std::move(rx)};
  // The thread gets the 2 MiB stack the engine's recursion was measured against, which
  // std::thread cannot ask for.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, supervisor_thread, start);
  pthread_attr_destroy(&attr);
  // The thread never ran, so the start block is still owned here. pthread_create returns its error
  // code instead of setting errno, hence rc goes into the exception.
  if (rc != 0) {
    delete start;
    throw std::system_error(rc, std::generic_category(), "failed to start the transcription engine thread");
  }
  handle.thread = std::make_shared<SupervisorThread>(thread);
  return handle;
}

Expected<std::vector<DeviceInfo>, std::string> list_compute_devices(const EngineHandle& engine, bool cpu_only) {
  EngineShared& shared = *engine.shared;
  // Callers that waited here find the list the first one obtained.
  std::lock_guard listing(shared.listing_lock);
  if (auto cached = shared.devices()) return std::move(*cached);
  if (shared.gpu_unavailable.load()) return std::string("the GPU is marked unavailable and no worker has listed the devices");
  auto worker = WorkerProcess::spawn(shared, cpu_only, true, engine.launch);
  if (!worker) {
    std::string text = worker.error().to_string();
    log::error(kSupervisorTarget, "Could not start a transcription worker to list compute devices: {}", text);
    // A CPU-only worker that fails says nothing about the GPU, so it leaves the mark alone.
    if (!cpu_only && is_crash_or_timeout(worker.error()))
      mark_gpu_unavailable(shared.gpu_unavailable, fmt::format("a worker with GPU backends {} while listing compute devices", text));
    return text;
  }
  // Starting the worker was enough to have its list recorded in the shared state, which is read
  // again below.
  worker->shutdown();
  if (auto listed = shared.devices()) return std::move(*listed);
  return std::string("the worker reported no compute devices");
}

Result<LoadedInfo> load_model(const EngineHandle& engine, ModelSpec model) {
  auto [tx, rx] = Channel<Result<LoadedInfo>>::make();
  if (!engine.send(LoadCommand{std::move(model), std::move(tx)})) return make_error(ErrorCode::Unavailable, "the transcription engine has stopped");
  auto answer = rx.recv();
  // No answer means the reply sender was dropped unused, so it is reported like a failed send.
  if (!answer) return make_error(ErrorCode::Unavailable, "the transcription engine has stopped");
  return std::move(*answer);
}

Status unload_model(const EngineHandle& engine) {
  {
    // Hides the model from readers at once, even if the command then waits behind a long
    // transcription.
    std::lock_guard lock(engine.shared->loaded_info_mu);
    engine.shared->unload_generation.fetch_add(1);
    engine.shared->loaded_info.reset();
  }
  auto [tx, rx] = Channel<Unit>::make();
  if (!engine.send(UnloadCommand{std::move(tx)}) || !rx.recv()) return make_error(ErrorCode::Unavailable, "the transcription engine has stopped");
  return Status::success();
}

Expected<Transcript, EngineFailure> transcribe(const EngineHandle& engine, RunOptions options,
                                               std::vector<float> samples) {
  auto [tx, rx] = Channel<Expected<Transcript, EngineFailure>>::make();
  // The ticket is read here on the caller's thread, so a cancel from now on covers the command
  // even while it is queued. Calling this from a stream's on_update would block for ever, as the
  // supervisor thread would wait for itself.
  TranscribeCommand c{std::move(options), std::move(samples), engine.ticket(), std::move(tx)};
  if (!engine.send(std::move(c))) return EngineFailure{"the transcription engine has stopped", ErrorCode::Unavailable};
  auto answer = rx.recv();
  if (!answer) return EngineFailure{"the transcription engine has stopped", ErrorCode::Unavailable};
  return std::move(*answer);
}

}  // namespace velto::engine_supervisor
