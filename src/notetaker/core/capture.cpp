/*
 * Records the microphone and, where it can be had, the computer's sound into two mono WAV files
 * that keep to one clock which stops during pauses. The streams' callbacks mix audio down and send
 * it through a channel; the capture thread receives it, updates the shared levels and writes the
 * tracks. Track writers fill gaps with silence, so both files stay in step with the clock, and
 * copy what they write to a feed while that feed is active. The start result tells a waiting
 * starter whether recording began, and the stop flag with a wake message ends the loop. The handle
 * owns the thread and must stop it before reading the result.
 */
#include "notetaker/core/capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "logging/log.h"
#include "utils/thread_name.h"

namespace velto::notetaker {
namespace {

namespace audio = platform::audio;
using namespace std::chrono_literals;

// The longest the loop waits when no audio comes, so the half-second work below still gets its
// turn.
constexpr auto kChunkWait = 200ms;
constexpr auto kTick = 500ms;
// Compared with four times the RMS, so it stands for a plain RMS of 0.015.
constexpr float kSoundLevel = 0.06f;

// Copies the bytes because the address inside a device buffer need not be aligned for T.
template <class T>
T read_sample(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Unsigned samples are centred on 32,768: 0 gives -1, 32,768 gives 0. I32 is divided as a double,
// since a float cannot hold 32-bit integers exactly.
float to_float(audio::SampleFormat format, const unsigned char* p) {
  switch (format) {
    case audio::SampleFormat::I16: return static_cast<float>(read_sample<int16_t>(p)) / 32768.0f;
    case audio::SampleFormat::U16: return (static_cast<float>(read_sample<uint16_t>(p)) - 32768.0f) / 32768.0f;
    case audio::SampleFormat::I32: return static_cast<float>(static_cast<double>(read_sample<int32_t>(p)) / 2147483648.0);
    case audio::SampleFormat::F32: return read_sample<float>(p);
    case audio::SampleFormat::F64: return static_cast<float>(read_sample<double>(p));
    default: return 0.0f;
  }
}

// 4 x the RMS, at most 1: the level the meters and the auto-stop compare with.
float scaled_rms(std::span<const float> samples) {
  double sum_sq = 0;
  for (float x : samples) sum_sq += static_cast<double>(x) * x;
  return static_cast<float>(std::min(4.0 * std::sqrt(sum_sq / static_cast<double>(samples.size())), 1.0));
}

// The capture thread's own state while it records.
struct Recorder {
  CaptureContext& ctx;
  // Must be set before the first microphone chunk is handled. The system track may stay null, and
  // is tested for that before use.
  std::unique_ptr<TrackWriter> mic;
  std::unique_ptr<TrackWriter> system;
  velto::audio::MicLevelMeter meter;

  Recorder(CaptureContext& c, uint32_t mic_rate) : ctx(c), meter(mic_rate) {}

  // Updates the levels first and then writes. Write errors are dropped here, so one failed write
  // does not end the recording.
  void handle(const CaptureChunk& chunk) {
    CaptureLevels& levels = ctx.shared->levels;
    const size_t n = chunk.samples.size();
    if (chunk.source == ChunkSource::System) {
      if (n > 0) {
        const float level = scaled_rms(chunk.samples);
        levels.system.store(level, std::memory_order_relaxed);
        if (level >= kSoundLevel) levels.last_system_sound_ms.store(wall_ms(ctx.wall), std::memory_order_relaxed);
      } else {
        levels.system.store(0.0f, std::memory_order_relaxed);
      }
      if (system) (void)system->write_chunk(chunk.samples);
      return;
    }
    // A wake chunk carries no audio; it only gets the loop out of its wait, so that it looks at
    // the stop flag.
    if (chunk.source != ChunkSource::Mic) return;
    if (n > 0) {
      // A block may span several chunks, and one chunk may finish several blocks. Only the last
      // finished block's level is published; if none was finished, the old level stays.
      std::optional<float> level;
      for (float x : chunk.samples) {
        // A NaN or infinity would spoil the sums for the rest of the block, so it counts as
        // silence.
        const double v = std::isfinite(x) ? x : 0.0;
        meter.sum += v;
        meter.sum_sq += v * v;
        if (++meter.count == meter.block_samples) {
          const double count = static_cast<double>(meter.count);
          const double mean = meter.sum / count;
          // The deviation from the mean ignores a constant offset: samples all at 0.5 give 0.25 -
          // 0.25 = 0. Rounding can make the difference slightly negative, so it is held at zero
          // before the root.
          const double deviation = std::sqrt(std::max(meter.sum_sq / count - mean * mean, 0.0));
          level = meter.update(static_cast<float>(deviation));
          meter.sum = meter.sum_sq = 0;
          meter.count = 0;
        }
      }
      if (level) levels.mic.store(*level, std::memory_order_relaxed);
      // Whether there was sound is judged by this chunk's own RMS, not by the meter's level, which
      // may date from an earlier chunk.
      if (scaled_rms(chunk.samples) >= kSoundLevel)
        levels.last_mic_sound_ms.store(wall_ms(ctx.wall), std::memory_order_relaxed);
    }
    (void)mic->write_chunk(chunk.samples);
  }
};

// Audio is dropped when the device hands it over during a pause: judged later, on the capture
// thread, audio heard while paused would be kept once a resume came before its turn.
audio::DataCallback chunk_sender(Channel<CaptureChunk>::Sender sender, ChunkSource source, audio::SampleFormat format,
                                 uint16_t channels, std::shared_ptr<RecordingClock> clock) {
  // Runs when the device delivers data. The callback owns its sender and a share of the clock, so
  // both last as long as the stream does.
  return [sender = std::move(sender), source, format, channels, clock = std::move(clock)](const void* data,
                                                                                         size_t samples) {
    if (clock->paused()) return;
    auto mono = mono_from_device(format, data, samples, channels);
    if (mono) (void)sender.send({source, std::move(mono).value()});
  };
}

void log_stream_error(const std::string& error) { log::warn(kCaptureTarget, "Notetaker stream error: {}", error); }

// Opens and starts a stream in F32 at the device's default rate and channel count (the server
// converts; a 24-bit default would not reach the callback).
Result<std::unique_ptr<audio::InputStream>> open_stream(audio::AudioHost& host, audio::DeviceId device, bool output,
                                                        Channel<CaptureChunk>::Sender sender, ChunkSource source,
                                                        std::shared_ptr<RecordingClock> clock, uint32_t& rate) {
  auto def = output ? host.default_output_config(device) : host.default_input_config(device);
  if (!def) return std::move(def).take_error();
  // At least one channel is asked for even if the device reports none, since the callback divides
  // its samples into frames of that size.
  audio::StreamConfig config{std::max<uint16_t>(def->channels, 1), def->sample_rate, std::nullopt,
                             audio::SampleFormat::F32};
  auto data = chunk_sender(std::move(sender), source, config.format, config.channels, std::move(clock));
  auto stream = output ? host.build_output_capture_stream(device, config, std::move(data), log_stream_error)
                       : host.build_input_stream(device, config, std::move(data), log_stream_error);
  if (!stream) return std::move(stream).take_error();
  if (Status s = (*stream)->play(); !s) return Error{s.error()};
  // Set only once the stream plays; after an error the caller's value is unchanged.
  rate = config.sample_rate;
  return stream;
}

Result<std::unique_ptr<TrackWriter>> open_track_writer(const std::filesystem::path& path, uint32_t rate,
                                                       const std::shared_ptr<RecordingClock>& clock,
                                                       const std::shared_ptr<SampleFeed>& feed) {
  auto file = WavTrackFile::create(path, rate);
  if (!file) return std::move(file).take_error();
  // Published before the writer exists, so a reader of the feed has the rate before the first
  // samples arrive.
  feed->sample_rate.store(rate);
  return std::make_unique<TrackWriter>(std::move(file).value(), clock, feed, rate);
}

}  // namespace

WallClock system_wall_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

int64_t wall_ms(const WallClock& wall) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
}

// Takes finished pauses and the running one off the time since the start. Started at 0, 3 s
// already paused, now 10 s: 7 s; if a pause has been running since 8 s, 5 s. During a pause both
// terms grow alike, so the result stands still.
std::chrono::nanoseconds RecordingClock::elapsed() const {
  const Clock::TimePoint now = clock_->now();
  std::lock_guard lock(mu_);
  // The time is read before the lock is taken, so another thread may meanwhile have set a pause
  // that begins later than `now`. Such differences become zero instead of negative.
  auto saturating = [](std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
    return a > b ? a - b : std::chrono::nanoseconds::zero();
  };
  std::chrono::nanoseconds e = saturating(now - started_, paused_total_);
  if (paused_since_) e = saturating(e, saturating(now - *paused_since_, std::chrono::nanoseconds::zero()));
  return e;
}

int64_t RecordingClock::elapsed_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
}

bool RecordingClock::paused() const {
  std::lock_guard lock(mu_);
  return paused_since_.has_value();
}

bool RecordingClock::pause() {
  const Clock::TimePoint now = clock_->now();
  std::lock_guard lock(mu_);
  // A second pause keeps the first one's start, so no paused time is lost.
  if (paused_since_) return false;
  paused_since_ = now;
  return true;
}

bool RecordingClock::resume() {
  const Clock::TimePoint now = clock_->now();
  std::lock_guard lock(mu_);
  if (!paused_since_) return false;
  // Guards the total against shrinking when `now` was read before the pause began.
  if (now > *paused_since_) paused_total_ += now - *paused_since_;
  paused_since_.reset();
  return true;
}

void SampleFeed::push(std::span<const float> samples) {
  // An inactive feed takes nothing, so its buffer does not grow while no one wants the samples.
  if (!active.load()) return;
  std::lock_guard lock(mu_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

void SampleFeed::push_silence(uint64_t n) {
  if (!active.load()) return;
  std::lock_guard lock(mu_);
  samples_.insert(samples_.end(), static_cast<size_t>(n), 0.0f);
}

// Hands over the buffer and leaves an empty one, so a sample is delivered once.
std::vector<float> SampleFeed::take() {
  std::lock_guard lock(mu_);
  return std::exchange(samples_, {});
}

Result<std::vector<float>> mono_from_device(audio::SampleFormat format, const void* data, size_t samples,
                                            uint16_t channels) {
  // Refuses other formats before any byte is read; to_float would turn them into silence without a
  // word.
  switch (format) {
    case audio::SampleFormat::I16:
    case audio::SampleFormat::U16:
    case audio::SampleFormat::I32:
    case audio::SampleFormat::F32:
    case audio::SampleFormat::F64: break;
    default: return make_error(fmt::format("unsupported sample format {}", audio::sample_format_name(format)));
  }
  const size_t c = std::max<size_t>(channels, 1), width = audio::sample_format_bytes(format);
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::vector<float> out;
  // `samples` counts single values, not frames, and is rounded up: 5 values in 2 channels make 3
  // mono samples, the last being the lone value itself, as the sum is divided by the frame's real
  // size.
  out.reserve((samples + c - 1) / c);
  for (size_t at = 0; at < samples; at += c) {
    const size_t frame = std::min(c, samples - at);
    float sum = 0;
    for (size_t k = 0; k < frame; ++k) sum += to_float(format, bytes + (at + k) * width);
    out.push_back(sum / static_cast<float>(frame));
  }
  return out;
}

TrackWriter::TrackWriter(std::unique_ptr<WavTrackFile> file, std::shared_ptr<const RecordingClock> clock,
                         std::shared_ptr<SampleFeed> feed, uint32_t sample_rate)
    : file_(std::move(file)), clock_(std::move(clock)), feed_(std::move(feed)), sample_rate_(sample_rate) {}

// The number of samples the track should hold by now: 1.5 s at 48,000 Hz is 72,000. Pauses add
// nothing.
uint64_t TrackWriter::expected() const {
  const double seconds = std::chrono::duration<double>(clock_->elapsed()).count();
  return static_cast<uint64_t>(std::floor(seconds * static_cast<double>(sample_rate_)));
}

// Silence goes in front of the chunk, so that the chunk ends at the present. At 48,000 Hz and 3 s
// the clock expects 144,000; with 48,000 written and a chunk of 480, the gap is 95,520.
Status TrackWriter::write_chunk(std::span<const float> samples) {
  const uint64_t e = expected(), n = samples.size(), half = sample_rate_ / 2;
  // Half a second of lag is accepted, so ordinary jitter in delivery puts no silence into speech.
  // The test adds instead of subtracting because the counts are unsigned; once it holds, the
  // subtraction below cannot wrap.
  if (written_ + n + half < e) {
    const uint64_t gap = e - written_ - n;
    if (Status s = file_->append_silence(gap); !s) return s;
    feed_->push_silence(gap);
    written_ += gap;
  }
  // File first, feed and count after it: if the write fails, neither claims samples that the file
  // did not take.
  if (Status s = file_->append(samples); !s) return s;
  feed_->push(samples);
  written_ += n;
  return {};
}

// Does for a track without new chunks what write_chunk does before a chunk, with the same half
// second of tolerance. Calling it again at once changes nothing.
Status TrackWriter::pad_to_clock() {
  const uint64_t e = expected();
  if (written_ + sample_rate_ / 2 >= e) return {};
  if (Status s = file_->append_silence(e - written_); !s) return s;
  feed_->push_silence(e - written_);
  written_ = e;
  return {};
}

// The file is finalized even when the padding failed, and the padding's error is the one reported.
Status TrackWriter::finish() {
  Status padded = pad_to_clock();
  Status finalized = file_->finalize();
  return padded.ok() ? finalized : padded;
}

// The first value wins, and nothing is taken after close. The outer optional says that an answer
// came; an empty inner one means recording began, a text says why it did not. The waiter is woken
// after the lock is released.
void StartResult::send(std::optional<std::string> value) {
  {
    std::lock_guard lock(mu_);
    if (value_ || closed_) return;
    value_ = std::move(value);
  }
  arrived_.request_stop();
}

void StartResult::close() {
  {
    std::lock_guard lock(mu_);
    // Does not undo an answer already sent, because wait looks at the value before it looks at
    // this flag.
    closed_ = true;
  }
  arrived_.request_stop();
}

// Checks for an answer before the deadline, so one that is there in the last round still counts,
// and a timeout of zero looks once. `error` is written only for Failed. Sleeps are at most 100 ms
// and end early when an answer arrives.
StartResult::Outcome StartResult::wait(Clock& clock, std::chrono::nanoseconds timeout, std::string& error) {
  const Clock::TimePoint deadline = clock.now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (value_) {
        if (!*value_) return Outcome::Running;
        error = **value_;
        return Outcome::Failed;
      }
      if (closed_) return Outcome::Closed;
    }
    const Clock::TimePoint now = clock.now();
    if (now >= deadline) return Outcome::TimedOut;
    (void)clock.sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, 100ms), arrived_);
  }
}

void CaptureShared::request_stop() {
  // The flag is set before the wake goes out, so the loop sees it when it wakes. A stop that comes
  // before the wake is set is caught by the flag alone.
  stop.store(true, std::memory_order_release);
  std::lock_guard lock(wake_mu_);
  (void)wake_.send({ChunkSource::Wake, {}});
}

void CaptureShared::set_wake(Channel<CaptureChunk>::Sender wake) {
  std::lock_guard lock(wake_mu_);
  wake_ = std::move(wake);
}

// Runs for the whole recording and returns its result. A missing or unopenable microphone is
// reported through `start` with a text; the later failures before the recording begins send
// nothing, and the waiter learns of them when the thread closes `start`.
Result<CaptureResult> start_capture(CaptureContext ctx) {
  auto [tx, rx] = Channel<CaptureChunk>::make();
  CaptureShared& shared = *ctx.shared;

  // Declared ahead of the streams, so it is destroyed after them.
  std::shared_ptr<audio::AudioHost> host_owner;
  if (ctx.host_source) {
    auto connected = ctx.host_source();
    if (connected)
      host_owner = std::move(connected).value();
    else
      log::warn(kCaptureTarget, "Notetaker: no sound server: {}", connected.error());
  }
  auto mic_device = host_owner ? host_owner->default_input_device() : Result<audio::DeviceId>(make_error("no sound server"));
  if (!mic_device) {
    ctx.start->send(std::string(kNoMicrophone));
    return make_error(kNoMicrophone);
  }
  audio::AudioHost& host = *host_owner;
  uint32_t mic_rate = 0, system_rate = 0;
  auto mic_stream = open_stream(host, *mic_device, false, tx, ChunkSource::Mic, shared.clock, mic_rate);
  if (!mic_stream) {
    std::string text = fmt::format("Could not open the microphone: {}", mic_stream.error());
    ctx.start->send(text);
    return make_error(text);
  }

  std::unique_ptr<audio::InputStream> system_stream;
  // Missing system sound is no failure: the reason goes into the notice and the recording
  // continues with the microphone alone.
  std::optional<std::string> notice;
  if (auto out = host.default_output_device(); !out) {
    notice = kNoOutputNotice;
  } else if (auto opened = open_stream(host, *out, true, tx, ChunkSource::System, shared.clock, system_rate); !opened) {
    log::warn(kCaptureTarget, "Notetaker: system audio unavailable: {}", opened.error());
    notice = fmt::format(
        "Couldn't record the computer's sound ({}). Only your microphone was recorded. On a Mac this needs macOS 14.6 "
        "or later and the \"System Audio Recording\" permission.",
        opened.error());
  } else {
    system_stream = std::move(opened).value();
  }

  // A start that gave up waiting has asked this capture to stop: it leaves no files behind.
  if (shared.stop.load(std::memory_order_acquire)) return make_error("the start gave up before the capture opened");
  const std::filesystem::path me_path = ctx.dir / "me.wav", them_path = ctx.dir / "them.wav";
  Recorder rec(ctx, mic_rate);
  // The tracks are created before success is reported, so a started recording has its files.
  // Chunks that arrive meanwhile wait in the channel.
  auto mic_writer = open_track_writer(me_path, mic_rate, shared.clock, shared.mic_feed);
  if (!mic_writer) return std::move(mic_writer).take_error();
  rec.mic = std::move(mic_writer).value();
  if (system_stream) {
    auto system_writer = open_track_writer(them_path, system_rate, shared.clock, shared.system_feed);
    if (!system_writer) return std::move(system_writer).take_error();
    rec.system = std::move(system_writer).value();
  }
  ctx.start->send(std::nullopt);
  log::info(kCaptureTarget, "Notetaker recording: mic {} Hz, system {}", mic_rate,
            system_stream ? fmt::format("{} Hz", system_rate) : std::string("off"));

  shared.set_wake(tx);
  tx.reset();  // the streams' callbacks and the wake hold the remaining senders
  Clock::TimePoint last_tick = ctx.clock->now();
  while (!shared.stop.load(std::memory_order_acquire)) {
    std::optional<CaptureChunk> chunk;
    // A timeout is neither branch: it falls through to the periodic work and back to the stop
    // flag.
    auto got = rx.recv_for(kChunkWait, chunk);
    if (got == Channel<CaptureChunk>::Receiver::Status::Value) {
      rec.handle(*chunk);
    } else if (got == Channel<CaptureChunk>::Receiver::Status::Disconnected) {
      break;
    }
    const Clock::TimePoint now = ctx.clock->now();
    if (now - last_tick > kTick) {
      // A system stream that delivers nothing would fall behind, so it is padded here. The
      // microphone's gaps are filled by its next chunk or at the finish.
      if (rec.system) (void)rec.system->pad_to_clock();
      // Without this the meter would stay at the last chunk's level once the sound stops; the next
      // chunk sets it again.
      shared.levels.system.store(0.0f, std::memory_order_relaxed);
      // The headers follow the audio, so a file cut short by a crash still says how long it is.
      (void)rec.mic->refresh_header();
      if (rec.system) (void)rec.system->refresh_header();
      last_tick = now;
    }
  }

  // The streams go first, so that their callbacks add nothing more while the chunks still queued
  // are written below.
  mic_stream->reset();
  system_stream.reset();
  while (auto chunk = rx.try_recv()) rec.handle(*chunk);
  const uint64_t duration_ms = static_cast<uint64_t>(shared.clock->elapsed_ms());

  if (Status s = rec.mic->finish(); !s) return Error{s.error()};
  if (rec.system)
    if (Status s = rec.system->finish(); !s) return Error{s.error()};
  CaptureResult result;
  result.me_path = me_path;
  if (rec.system) result.them_path = them_path;
  result.notice = notice;
  result.duration_ms = duration_ms;
  return result;
}

// The thread's function ignores its stop token, so jthread's own destructor would join without
// ending the loop. abandon sets the flag that the loop does read.
CaptureHandle::~CaptureHandle() {
  if (thread_.joinable()) abandon();
}

Status CaptureHandle::spawn(CaptureContext ctx) {
  try {
    // Captures its own copies and not the handle, because an abandoned thread may outlive it.
    thread_ = std::jthread([ctx = std::move(ctx), result = result_](std::stop_token) mutable {
      set_current_thread_name("velto-notetaker-capture");
      // Kept aside because `ctx` is moved away before `start` is closed.
      std::shared_ptr<StartResult> start = ctx.start;
      try {
        *result = start_capture(std::move(ctx));
      } catch (const std::exception& e) {
        log::error(kCaptureTarget, "Notetaker capture thread failed: {}", e.what());
        *result = make_error("capture thread panicked");
      }
      // Reached after an exception too, so a waiter is released even if nothing was sent. The
      // result is stored before this.
      start->close();
    });
  } catch (const std::system_error& e) {
    return make_error(e.what());
  }
  return {};
}

Result<CaptureResult> CaptureHandle::finish() {
  shared_->request_stop();
  // The result is written without a lock, so it may only be read after the join. It is moved out
  // below, so a second call would not get it again.
  if (thread_.joinable()) thread_.join();
  if (!*result_) return make_error("capture thread panicked");
  return std::move(**result_);
}

void CaptureHandle::abandon() {
  shared_->request_stop();
  if (!thread_.joinable()) return;
  // With `orphans_` set, the thread is handed over and the caller need not wait for the files to
  // be finished; otherwise this blocks until the thread ends.
  if (orphans_)
    orphans_(std::move(thread_));
  else
    thread_.join();
}

}  // namespace velto::notetaker
