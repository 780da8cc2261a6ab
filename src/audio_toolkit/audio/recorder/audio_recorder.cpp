/*
 * Runs the microphone worker thread and passes commands to it over a channel. open() builds the
 * worker's configuration, starts the thread and blocks until the worker reports success or
 * failure; start() and stop() then send commands that carry their own reply channels. Two atomic
 * flags, one for stream errors and one for the thread's end, let is_dead() notice a broken worker,
 * which the next open() replaces. A non-empty commands_ marks the recorder as open, and shutdown()
 * empties it.
 */
#include "audio_toolkit/audio/recorder/audio_recorder.h"

#include <unicode/unistr.h>

#include "audio_toolkit/audio/recorder/log_target.h"
#include "logging/log.h"

namespace velto::audio {
namespace {

std::string lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower();
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool is_permission_denied_error(std::string_view text) {
  std::string l = lower(text);
  // The text is already lowercase, so "Access is denied." matches and the patterns here must be
  // lowercase too.
  return l.find("access is denied") != std::string::npos || l.find("permission denied") != std::string::npos ||
         l.find("0x80070005") != std::string::npos;
}

AudioRecorder::AudioRecorder(pa::AudioHost& host, Options options) : host_(host), options_(std::move(options)) {}

AudioRecorder::~AudioRecorder() { shutdown(); }

bool AudioRecorder::is_dead() const {
  // worker_finished_ is null until an open() has succeeded and after shutdown(); then the stream
  // flag alone decides.
  return stream_error_->load(std::memory_order_acquire) ||
         (worker_finished_ && worker_finished_->load(std::memory_order_acquire));
}

Status AudioRecorder::open(std::optional<InputDevice> device) {
  if (commands_) {
    // A healthy worker is kept whatever device was asked for, so changing device takes a
    // shutdown() first.
    if (!is_dead()) return {};
    log::warn(kTarget, "Capture stream failed; rebuilding microphone stream");
    shutdown();
  }
  // The flag is shared by successive workers; left set, it would make the new one look dead at
  // once.
  stream_error_->store(false, std::memory_order_release);
  auto [cmd_tx, cmd_rx] = Channel<Cmd>::make();
  auto [init_tx, init_rx] = Channel<Status>::make();
  if (!device) {
    auto id = host_.default_input_device();
    if (!id) return make_error(ErrorCode::NotFound, "No input device found");
    device = InputDevice{*id, true};
  }

  RecorderWorkerConfig cfg;
  cfg.host = &host_;
  cfg.device = device->id;
  cfg.selected_channel = options_.selected_channel;
  cfg.init = std::move(init_tx);
  cfg.commands = std::move(cmd_rx);
  cfg.config_cache = config_cache_;
  cfg.stream_error = stream_error_;
  cfg.detector = options_.detector;
  cfg.frame_size = options_.frame_size;
  cfg.normal_hangover = options_.normal_hangover;
  cfg.long_hangover = options_.long_hangover;
  cfg.level_callback = options_.level_callback;
  cfg.sample_callback = options_.sample_callback;
  cfg.pause_timeout = options_.pause_timeout;
  cfg.clock = options_.clock;
  // Each worker gets its own flag, so the end of an earlier thread cannot mark a later one as
  // finished.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([cfg = std::move(cfg), finished]() mutable {
    run_recorder_worker(std::move(cfg));
    finished->store(true, std::memory_order_release);
  });

  auto result = init_rx.recv();
  if (!result || !*result) {
    // The worker has ended (or is ending) after its failure report.
    thread.join();
    if (!result) return make_error("Failed to initialize microphone worker: receiving on a closed channel");
    // The sound system may report a refused microphone only in words; this is where those words
    // become a code, so the layers above never read them.
    Error failure = std::move(*result).take_error();
    if (is_permission_denied_error(failure.message)) failure.code = ErrorCode::PermissionDenied;
    return failure;
  }
  // Members change only after the worker reported success. After a failure commands_ stays empty,
  // so open() can be tried again.
  device_ = device;
  commands_ = std::move(cmd_tx);
  // A previous worker is joined by shutdown() before its sender goes, so none is left here; should
  // one be, its channel is gone and it is ending.
  if (worker_.joinable()) worker_.join();
  worker_ = std::move(thread);
  worker_finished_ = std::move(finished);
  return {};
}

Result<Channel<Unit>::Receiver> AudioRecorder::start(uint8_t mode) {
  if (!commands_) return make_error("Recorder is not open");
  auto [tx, rx] = Channel<Unit>::make();
  if (!commands_.send(StartCmd{std::move(tx), std::chrono::steady_clock::now(), mode}))
    return make_error("sending on a closed channel");
  return std::move(rx);
}

Result<std::vector<float>> AudioRecorder::stop(CaptureSummary* summary) {
  if (!commands_) return make_error("Recorder is not open");
  auto [tx, rx] = Channel<std::vector<float>>::make();
  // The worker shares ownership of this summary, so it never holds a pointer to the caller's
  // object. It is copied out only after the samples arrive; on an error *summary keeps its old
  // value.
  auto heard = summary ? std::make_shared<CaptureSummary>() : nullptr;
  if (!commands_.send(StopCmd{std::move(tx), heard})) return make_error("sending on a closed channel");
  auto samples = rx.recv();
  if (!samples) return make_error("receiving on a closed channel");
  if (summary) *summary = *heard;
  return std::move(*samples);
}

void AudioRecorder::shutdown() {
  // The command goes out and the sender is dropped before the join, which waits for the thread to
  // end. A second call finds nothing to do, so the destructor may follow an explicit shutdown().
  if (commands_) {
    commands_.send(ShutdownCmd{});
    commands_.reset();
  }
  if (worker_.joinable()) worker_.join();
  worker_finished_.reset();
  device_.reset();
}

}  // namespace velto::audio
