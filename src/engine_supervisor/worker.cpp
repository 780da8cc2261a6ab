/*
 * Serves engine requests in a child process, one at a time. A reader thread decodes frames from
 * standard input and passes them over a channel to WorkerLoop, which runs on the calling thread,
 * drives the engine and writes the answers to a private copy of standard output. A successful load
 * has to come before a run or a stream, because both need the session it creates. An open stream
 * takes over the channel until it is finalized or reset. Log records leave on standard error as
 * tagged lines that the application can split again.
 */
#include "engine_supervisor/worker.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "utils/channel.h"
#include "engine_supervisor/frames.h"
#include "logging/logger.h"
#include "utils/task_threads.h"
#include "utils/thread_name.h"
#include "utils/wake_fd.h"

namespace velto::engine_supervisor {
namespace {

// Serialises everything the worker writes to standard error; the reader's immediate exit takes
// it too, so the last log line is complete when the process ends.
std::mutex g_stderr_mu;

using RequestChannel = Channel<DecodedRequest>;

// Loops because write() may accept just part of the text. An interrupted call is retried; after
// another failure the rest is dropped, as there is nowhere left to report it. Takes no lock
// itself: the log sink calls it under g_stderr_mu.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Skips destructors and exit handlers, because the loop's thread may still be inside an engine
// call that uses those objects. Taking and releasing the lock first waits for a log write in
// progress.
[[noreturn]] void exit_now(int status) {
  { std::lock_guard lock(g_stderr_mu); }
  std::_Exit(status);
}

// Reads requests from standard input. The end of the input ends the process at once, even under a
// running request: the application has gone or wants the worker gone. `stop` (signalled through
// `wake`) ends the reader quietly once the loop has finished on its own.
void request_reader(RequestChannel::Sender tx, const WakeFd& wake, std::stop_token stop) {
  set_current_thread_name("transcribe-worker-in");
  FdByteSource in(0, &wake);
  while (!stop.stop_requested()) {
    auto frame = decode_request_frame(in);
    switch (frame.kind) {
      case FrameRead<DecodedRequest>::Kind::End:
        exit_now(0);
      case FrameRead<DecodedRequest>::Kind::Error:
        // A read that fails once a stop was requested counts as part of the normal finish. Without
        // this check it would be logged and turn the loop's own exit status into 1.
        if (stop.stop_requested()) return;
        log::error(kWorkerTarget, "Protocol read failed: {}", frame.error);
        exit_now(1);
      case FrameRead<DecodedRequest>::Kind::Message:
        // A request that cannot be handed over will never be answered, so the process ends with a
        // failure instead of leaving the application waiting.
        if (!tx.send(std::move(*frame.message))) exit_now(1);
        break;
    }
  }
}

// The engine's codes do not follow the order of the enumerators (CpuAccel is 4, Metal 2), so this
// mapping cannot be replaced by a cast.
int32_t backend_request(WorkerBackend b) {
  switch (b) {
    case WorkerBackend::Auto: return 0;
    case WorkerBackend::Cpu: return 1;
    case WorkerBackend::CpuAccel: return 4;
    case WorkerBackend::Metal: return 2;
    case WorkerBackend::Vulkan: return 3;
    case WorkerBackend::Cuda: return 5;
    case WorkerBackend::Rocm: return 6;
  }
  // A value outside the enumerators is treated like Auto.
  return 0;
}

// The key is built from the same three fields that load() compares, so a key reported in the hello
// answer can later be sent back to select that device. Both places must keep using the same
// inputs.
DeviceInfo to_device_info(const EngineDevice& d) {
  return DeviceInfo{d.name, d.description, d.kind, d.device_type, d.device_id, d.memory_total, d.index,
                    device_key(d.kind, d.device_id, d.name)};
}

// Integrated GPUs count too, both when matching a stored key and when reporting on_gpu.
bool is_gpu(DeviceType t) { return t == DeviceType::Gpu || t == DeviceType::Igpu; }

// Works byte by byte. The unsigned char parameter matters: std::tolower is undefined for negative
// values, which a plain char can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Keeps the model and session between requests; a null session_ means that no model is loaded. Its
// methods run on the thread that called run(), so the members need no lock.
class WorkerLoop {
 public:
  WorkerLoop(EngineApi& engine, int out_fd, std::optional<std::string> backend_failure)
      : engine_(engine), out_fd_(out_fd), backend_failure_(std::move(backend_failure)) {}

  // Handles requests until the channel closes (status 0) or an answer cannot be written (status
  // 1). An engine error is sent as an answer and does not end the loop.
  int32_t run(RequestChannel::Receiver& rx) {
    int32_t status = 0;
    while (auto msg = rx.recv()) {
      Step step = handle(*msg, rx);
      if (step == Step::WriteFailed) {
        status = 1;
        break;
      }
      if (step == Step::ChannelClosed) break;
    }
    // The session goes before the model it was created from, in the same order as in load().
    session_.reset();
    model_.reset();
    ::close(out_fd_);
    return status;
  }

 private:
  enum class Step { Continue, WriteFailed, ChannelClosed };

  // Writes one frame; in_stream just selects the wording of the log line. False means the
  // application can no longer be reached, and callers turn it into WriteFailed.
  bool respond(const Response& response, bool in_stream) {
    Status st = encode_response_frame(out_fd_, response);
    if (st) return true;
    if (in_stream) log::error(kWorkerTarget, "Protocol write failed during stream: {}", st.error());
    else log::error(kWorkerTarget, "Protocol write failed: {}", st.error());
    return false;
  }
  Step answer(const Response& response) { return respond(response, false) ? Step::Continue : Step::WriteFailed; }
  static Response error(std::string text) { return ErrorResponse{std::move(text)}; }

  // Picks the branch by request type at compile time. Audio samples travel beside the request in
  // `msg`, not inside it, and `rx` is passed along because a stream reads its further messages
  // itself.
  Step handle(DecodedRequest& msg, RequestChannel::Receiver& rx) {
    return std::visit(
        [&](auto& req) -> Step {
          using T = std::decay_t<decltype(req)>;
          if constexpr (std::is_same_v<T, HelloRequest>) {
            return answer(hello(req));
          } else if constexpr (std::is_same_v<T, LoadRequest>) {
            return answer(load(req));
          } else if constexpr (std::is_same_v<T, RunRequest>) {
            if (!session_) return answer(error("no model loaded"));
            auto result = session_->run(msg.samples, req.options);
            if (!result) return answer(error(result.error().display()));
            return answer(TranscriptResponse{std::move(result.value())});
          } else if constexpr (std::is_same_v<T, StreamBeginRequest>) {
            if (!session_) return answer(error("no model loaded"));
            auto stream = session_->stream_begin(req.run, req.stream);
            if (!stream) return answer(error(stream.error().display()));
            // A failed write of this acknowledgement is not logged.
            if (encode_response_frame(out_fd_, OkResponse{}).ok() == false) return Step::WriteFailed;
            // The stream lives entirely inside this call: run() sees no further message until the
            // stream has ended.
            return stream_loop(std::move(stream.value()), rx);
          } else {
            // Request types without a branch above end here, among them feed, finalize and reset
            // sent while no stream is open.
            return answer(error("no active stream"));
          }
        },
        msg.request);
  }

  Response hello(const HelloRequest& req) {
    // A backend failure from startup is reported here, so the application receives the reason as
    // text rather than a bare exit status.
    if (backend_failure_) return error(*backend_failure_);
    HelloResponse out;
    if (req.list_devices) {
      // Engaged before the loop so that "asked, but none found" gives an empty list, while "not
      // asked" leaves the field absent.
      out.devices.emplace();
      for (const auto& d : engine_.list_devices()) out.devices->push_back(to_device_info(d));
    }
    return out;
  }

  // Releases the old session and model first, so the loop never holds two models at once. The
  // price is that a failed load leaves nothing loaded, and later runs are answered with "no model
  // loaded".
  Response load(const LoadRequest& req) {
    session_.reset();
    model_.reset();
    loaded_.reset();

    std::vector<EngineDevice> devices;
    // Points into `devices`, which must stay alive and unchanged until load_model() returns. Null
    // leaves the choice of device to the engine.
    const EngineDevice* device = nullptr;
    if (req.device.kind == DeviceSelector::Kind::Index) {
      devices = engine_.list_devices();
      // Devices without an index can never match. A missing index is an error, unlike a missing
      // key below.
      auto it = std::find_if(devices.begin(), devices.end(),
                             [&](const EngineDevice& d) { return d.index && *d.index == req.device.index; });
      if (it == devices.end())
        return error(fmt::format("No compute device with index {} (see --list-devices)", req.device.index));
      if (it->device_type == DeviceType::Accel || it->device_type == DeviceType::Unknown)
        return error(fmt::format("Device index {} ({}) cannot host a model", req.device.index, it->kind));
      device = &*it;
    } else if (req.device.kind == DeviceSelector::Kind::Key) {
      devices = engine_.list_devices();
      auto it = std::find_if(devices.begin(), devices.end(), [&](const EngineDevice& d) {
        return is_gpu(d.device_type) && device_key(d.kind, d.device_id, d.name) == req.device.key;
      });
      // `device` stays null here, so the load goes on with automatic selection instead of failing.
      if (it == devices.end()) {
        log::warn(kWorkerTarget,
                  "Stored transcribe GPU device '{}' is no longer available; using automatic device selection",
                  req.device.key);
      } else {
        device = &*it;
      }
    }

    auto model = engine_.load_model(req.path, backend_request(req.backend), device);
    if (!model) return error("Failed to load model: " + model.error().display());
    auto session = engine_.session_init(*model);
    if (!session) return error("Failed to create session: " + session.error().display());

    LoadedInfo info;
    info.arch = (*model)->arch();
    info.variant = (*model)->variant();
    info.backend = (*model)->backend();
    auto dev = (*model)->device_info();
    if (dev) {
      info.device = dev->description.empty() ? dev->name : dev->description;
      info.on_gpu = is_gpu(dev->device_type);
    } else {
      info.device = "unknown";
      // Without device details the backend's name decides: an empty name or "CPU" in any letter
      // case gives false, "Vulkan" gives true.
      info.on_gpu = !(info.backend.empty() || lower(info.backend) == "cpu");
    }
    info.capabilities = (*model)->capabilities();
    info.supports_initial_prompt = (*model)->supports(0);

    // Stored once both the model and the session exist, so the error returns above leave both
    // members null.
    model_ = std::move(model.value());
    session_ = std::move(session.value());
    // Copied before `info` is moved into the response.
    loaded_ = info;
    return LoadedResponse{std::move(info)};
  }

  // Owns the stream, so each way out destroys it. A failed feed is answered and leaves the stream
  // open, whereas finalize ends it even when it fails.
  Step stream_loop(std::unique_ptr<EngineStreamApi> stream, RequestChannel::Receiver& rx) {
    while (auto msg = rx.recv()) {
      auto* req = &msg->request;
      if (std::holds_alternative<FeedRequest>(*req)) {
        auto update = stream->feed(msg->samples);
        Response r = error("");
        if (!update) {
          r = error(update.error().display());
        } else {
          FedResponse fed{*update, std::nullopt};
          // The text is sent just when a part of it changed; an absent text tells the application
          // to keep what it has.
          if (update->committed_changed || update->tentative_changed) fed.text = stream->text();
          r = std::move(fed);
        }
        if (!respond(r, true)) return Step::WriteFailed;
      } else if (const auto* fin = std::get_if<FinalizeRequest>(req)) {
        auto update = stream->finalize();
        Response r = error("");
        if (!update) {
          r = error(update.error().display());
        } else {
          FinalizedResponse out{*update, stream->text(), std::nullopt};
          if (fin->want_language) out.language = stream->detected_language();
          r = std::move(out);
        }
        // Destroyed before the answer goes out, so the application can begin a new stream as soon
        // as it reads it.
        stream.reset();
        return respond(r, true) ? Step::Continue : Step::WriteFailed;
      } else if (std::holds_alternative<StreamResetRequest>(*req)) {
        // The first call resets the engine's stream, the second destroys the object through its
        // unique_ptr.
        stream->reset();
        stream.reset();
        return respond(OkResponse{}, true) ? Step::Continue : Step::WriteFailed;
      } else {
        // Other requests, a load included, are refused without disturbing the open stream.
        if (!respond(error("a stream is active; finalize or reset it first"), true)) return Step::WriteFailed;
      }
    }
    return Step::ChannelClosed;
  }

  // Borrowed: the engine must outlive the loop. The descriptor below is owned instead and closed
  // at the end of run().
  EngineApi& engine_;
  int out_fd_;
  std::optional<std::string> backend_failure_;
  std::shared_ptr<EngineModelApi> model_;
  std::unique_ptr<EngineSessionApi> session_;
  std::optional<LoadedInfo> loaded_;
};

}  // namespace

// Ignoring case lets the level names that the application puts in the worker's environment, such
// as "OFF", match.
log::Level worker_log_level(const char* value) {
  if (!value) return log::Level::Info;
  std::string v = lower(value);
  if (v == "off") return log::Level::Off;
  if (v == "error") return log::Level::Error;
  if (v == "warn") return log::Level::Warn;
  if (v == "info") return log::Level::Info;
  if (v == "debug") return log::Level::Debug;
  if (v == "trace") return log::Level::Trace;
  return log::Level::Info;
}

// Tags each line separately because the receiving side parses line by line. "a\r\nb" gives two
// records, "a" and "b"; "a\n" gives one, as nothing is left after the newline; an empty message
// gives none.
std::string worker_log_lines(log::Level level, std::string_view target, std::string_view message) {
  std::string out;
  while (!message.empty()) {
    size_t nl = message.find('\n');
    std::string_view line = message.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += '\x01';
    out += log::level_name(level);
    out += '\t';
    out += target;
    out += '\t';
    out += line;
    out += '\n';
    if (nl == std::string_view::npos) break;
    message.remove_prefix(nl + 1);
  }
  return out;
}

// Arguments are separated by zero bytes, so "a\0\0b\0" gives "a", "" and "b". A last argument
// without its zero byte is still taken, and an unreadable file gives an empty list.
std::vector<std::string> current_process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

int32_t run_worker_process(EngineApi& engine, const std::vector<std::string>& args) {
  ::signal(SIGUSR1, SIG_IGN);
  ::signal(SIGUSR2, SIG_IGN);
  // A vanished application must surface as a failed write (exit status 1), not as a signal.
  ::signal(SIGPIPE, SIG_IGN);

  // Only response frames may reach the real standard output: keep a private copy of it and point
  // descriptor 1 at standard error, so stray prints from the engine land there.
  int out_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  // The logger is not installed yet, so this failure is written directly. The second call is
  // skipped if the first fails, which keeps errno that of the failing one.
  if (out_fd < 0 || ::dup2(2, 1) < 0) {
    write_stderr(fmt::format("transcribe worker: failed to claim stdout: {}\n", std::strerror(errno)));
    return 2;
  }

  log::Level level = worker_log_level(std::getenv("NODRA_TRANSCRIBE_WORKER_LOG"));
  log::LoggerConfig config;
  config.console = log::ConsoleFilter::at_level(level);
  config.console_sink = [](log::Level lvl, std::string_view target, std::string_view message) {
    // Formatted before the lock is taken, then written whole under it, so records from different
    // threads do not mix and the lock is held briefly.
    std::string lines = worker_log_lines(lvl, target, message);
    std::lock_guard lock(g_stderr_mu);
    write_stderr(lines);
  };
  (void)log::install_logger(std::move(config));

  auto [tx, rx] = RequestChannel::make();
  // The reader blocks on standard input; when the loop ends first, stopping the reader wakes it
  // through `reader_wake` so it can be joined.
  WakeFd reader_wake;
  // Declared after `reader_wake`, so it is destroyed first, while the descriptor its thread uses
  // still exists. The reader starts before the backends do, so the end of the input ends the
  // process even during a slow initialization.
  TaskThreads reader("request reader");
  Status started = reader.spawn([tx = std::move(tx), &reader_wake](std::stop_token stop) mutable {
    StopWake wake_on_stop(stop, reader_wake);
    request_reader(std::move(tx), reader_wake, stop);
  });
  if (!started) {
    log::error(kWorkerTarget, "Failed to start the request reader: {}", started.error());
    ::close(out_fd);
    return 2;
  }

  // Installed before the backends start, so that what they log on the way up can reach the logger.
  engine.install_log_bridge();

  bool cpu_only = std::find(args.begin(), args.end(), "--cpu-only") != args.end();
  BindingStatus init = cpu_only ? engine.init_backends_with(std::nullopt, 1) : engine.init_backends_default();
  std::optional<std::string> backend_failure;
  // Not fatal here: the loop still runs and gives this text as its answer to hello.
  if (!init) backend_failure = "Failed to initialize sonvex backends: " + init.error().display();
  if (log::enabled(log::Level::Debug, kWorkerTarget))
    log::debug(kWorkerTarget, "sonvex allowed backends: {:#x}", engine.allowed_backends());

  WorkerLoop loop(engine, out_fd, std::move(backend_failure));
  return loop.run(rx);
}

}  // namespace velto::engine_supervisor
