#include "audio_toolkit/audio/recorder/recorder_worker.h"

#include <algorithm>
#include <deque>
#include <thread>

#include "audio_toolkit/audio/recorder/log_target.h"
#include "audio_toolkit/audio/utils/duration_text.h"
#include "logging/log.h"

namespace velto::audio {
namespace {

using Steady = std::chrono::steady_clock;
constexpr auto kCommandWait = std::chrono::milliseconds(10);

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

class Worker {
 public:
  Worker(RecorderWorkerConfig& cfg, RecorderWorkerState& st, RingConsumer& ring, CaptureControl& control,
         pa::InputStream* stream)
      : cfg_(cfg), st_(st), ring_(ring), control_(control), stream_(stream) {}

  // The main loop; returns when the worker must end.
  void run() {
    for (;;) {
      std::optional<Cmd> cmd;
      // Only samples already in the ring when the commands were looked at are drained in this
      // turn, so a start sent before some audio arrived is always handled before that audio.
      const size_t ready = ring_.available();
      if (ready == 0) {
        if (cfg_.commands.recv_for(kCommandWait, cmd) == Channel<Cmd>::Receiver::Status::Disconnected) return;
      } else {
        cmd = cfg_.commands.try_recv();
        if (!cmd && cfg_.commands.disconnected()) return;
      }
      if (cmd) {
        do {
          if (!handle(std::move(*cmd))) return;
        } while ((cmd = cfg_.commands.try_recv()));
      } else {
        drain_step(!recording_, ready);
      }
      take_dropped(recording_);
      if (!error_logged_ && cfg_.stream_error->load(std::memory_order_acquire)) {
        error_logged_ = true;
        log::error(kTarget, "Microphone backend reported a stream error; it will be rebuilt");
      }
    }
  }

 private:
  size_t drain_step(bool discard, size_t limit = SIZE_MAX) {
    auto [a, b] = ring_.read_slices(std::min<size_t>(st_.drain_chunk, limit));
    if (!a.empty()) process_capture_chunk(st_, discard, a);
    if (!b.empty()) process_capture_chunk(st_, discard, b);
    const size_t n = a.size() + b.size();
    ring_.release(n);
    if (n > 0) arrived(n);
    return n;
  }

  // How far the samples that arrived lag behind the stream's time at `at`, in seconds: the time
  // since the stream started minus the audio it has delivered.
  double lag_at(velto::Clock::TimePoint at) const {
    const double elapsed = std::chrono::duration<double>(at - st_.stream_start).count();
    return elapsed - static_cast<double>(input_total_) / std::max<uint32_t>(st_.sample_rate, 1);
  }

  // Keeps the account of what the stream delivered and when. The least lag seen is what the
  // stream manages when it keeps up; it may creep up by as much as two clocks drift apart, so
  // a microphone open for hours is still judged by its own pace.
  void arrived(size_t n) {
    const auto now = cfg_.clock->now();
    if (input_total_ == 0) first_arrival_ = now;
    input_total_ += n;
    const double drift = std::chrono::duration<double>(now - least_lag_at_).count() * kClockDrift;
    least_lag_ = std::min(least_lag_ + drift, lag_at(now));
    least_lag_at_ = now;
    recent_.push_back({now, n});
    forget_before(now - kCatchUpWindow);
  }

  void forget_before(velto::Clock::TimePoint t) {
    while (!recent_.empty() && recent_.front().at <= t) recent_.pop_front();
  }

  // Whether the samples come faster than they were spoken, as a backlog does: what arrived over
  // the last window against its length. A stream that keeps time after a late start has lost
  // its first moments rather than holding them back, and one that went quiet has stopped: no
  // wait brings either more. Right after its first samples a stream is given one window to show.
  bool catching_up(velto::Clock::TimePoint now) {
    if (now - first_arrival_ < kCatchUpWindow) return true;
    forget_before(now - kCatchUpWindow);
    size_t n = 0;
    for (const auto& a : recent_) n += a.samples;
    const double audio = static_cast<double>(n) / std::max<uint32_t>(st_.sample_rate, 1);
    return audio > kCatchUpRate * std::chrono::duration<double>(kCatchUpWindow).count();
  }

  // A stop keeps reading until the samples reach the moment it came, while the stream shows it
  // still has them to give: the first seconds of a new stream that a sound server hands over
  // late, in one backlog, belong to the recording.
  void wait_for_late_samples() {
    velto::Clock& clock = *cfg_.clock;
    const auto stop_at = clock.now();
    const double slack = std::chrono::duration<double>(kCoverageSlack).count();
    auto covered = [&] { return lag_at(stop_at) <= least_lag_ + slack; };
    if (covered()) return;
    // Once the samples come no faster than they were spoken, what the sound service still holds
    // for the stream is what is left to wait for: a reader that fell behind (a busy machine) is
    // owed it, while a stream that lost its first moments, or went quiet, is owed nothing.
    std::optional<uint64_t> owed;
    for (;;) {
      if (covered()) {
        log::info(kTarget, "Waited {} at the stop for the microphone's late samples",
                  duration_text(clock.now() - stop_at));
        return;
      }
      if (cfg_.stream_error->load(std::memory_order_acquire)) return;
      const auto now = clock.now();
      if (now - stop_at >= kLateSamplesLimit) {
        log::warn(kTarget,
                  "The microphone's samples still lag {} behind the stop after waiting {}; keeping what arrived",
                  duration_text(std::chrono::nanoseconds(static_cast<int64_t>(lag_at(stop_at) * 1e9))),
                  duration_text(now - stop_at));
        return;
      }
      if (input_total_ > 0 && !catching_up(now) && !owed) {
        const auto held = stream_ ? stream_->held_back() : std::nullopt;
        const uint64_t held_frames = held ? static_cast<uint64_t>(held->count()) * st_.sample_rate / 1'000'000 : 0;
        owed = input_total_ + ring_.available() + held_frames;
        if (held_frames > 0)
          log::debug(kTarget, "The sound service still holds {} of the microphone's samples at the stop",
                     duration_text(*held));
      }
      if (owed && input_total_ >= *owed) {
        // What is still missing was never captured: the log keeps the lag, so a recording that
        // lacks its end can be told from one the stream never had.
        const auto seconds = [](double s) {
          return duration_text(std::chrono::nanoseconds(static_cast<int64_t>(std::max(s, 0.0) * 1e9)));
        };
        log::debug(kTarget,
                   "The microphone's samples lag {} behind the stop ({} at best) and come no faster than "
                   "they are spoken; keeping what arrived",
                   seconds(lag_at(stop_at)), seconds(least_lag_));
        return;
      }
      if (drain_step(false) == 0) clock.sleep_for(std::chrono::milliseconds(1));
    }
  }

  void take_dropped(bool count_it) {
    uint64_t dropped = control_.dropped.exchange(0);
    if (!count_it || dropped == 0) return;
    st_.recording_dropped_total = saturating_add(st_.recording_dropped_total, dropped);
    if (!st_.dropped_warned) {
      st_.dropped_warned = true;
      log::warn(kTarget, "Microphone capture ring dropped {} samples; continuing the active recording", dropped);
    }
  }

  // False when the worker must end.
  bool handle(Cmd cmd) {
    if (auto* start = std::get_if<StartCmd>(&cmd)) {
      on_start(*start);
      return true;
    }
    if (auto* stop = std::get_if<StopCmd>(&cmd)) return on_stop(*stop);
    control_.pause_requested.store(true, std::memory_order_release);
    return false;
  }

  void on_start(StartCmd& cmd) {
    log::debug(kTarget, "Cmd::Start processed {} after send; capture begins with {} samples",
               duration_text(Steady::now() - cmd.sent_at),
               ring_.available() > 0 ? "the in-flight" : "the next available");
    control_.dropped.store(0);
    st_.start_command = Steady::now();
    st_.first_chunk = std::move(cmd.reply);
    st_.recording_dropped_total = 0;
    st_.dropped_warned = false;
    st_.start_mode = cmd.mode;
    st_.recording.clear();
    st_.capture = {};
    st_.meter.reset();
    st_.resampler.reset();
    if (cmd.mode != 0 && st_.detector) {
      std::lock_guard lock(st_.detector->mu);
      st_.detector->detector->set_hangover(cmd.mode == 2 ? st_.long_hangover : st_.normal_hangover);
      st_.detector->detector->reset();
    }
    recording_ = true;
  }

  bool on_stop(StopCmd& cmd) {
    take_dropped(true);
    st_.first_chunk.reset();
    st_.start_command.reset();
    if (recording_) wait_for_late_samples();

    control_.paused.store(false, std::memory_order_relaxed);
    control_.pause_requested.store(true, std::memory_order_release);
    const auto requested = Steady::now();
    bool paused = false;
    for (;;) {
      if (control_.paused.load(std::memory_order_acquire)) {
        paused = true;
        break;
      }
      if (Steady::now() - requested >= cfg_.pause_timeout) break;
      if (drain_step(false) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!paused) {
      log::warn(kTarget, "Timed out waiting for the microphone callback to pause");
      cfg_.stream_error->store(true, std::memory_order_release);
    }
    while (drain_step(false) > 0) {
    }
    take_dropped(true);
    finish_resampler(st_);

    if (st_.start_mode != 0 && st_.detector) {
      std::lock_guard lock(st_.detector->mu);
      if (auto gs = st_.detector->detector->gate_state())
        log::debug(kTarget,
                   "VAD at stop: withheld tail {} frames (~{}ms, {} voiced), in_speech={}, onset_counter={}, "
                   "hangover_counter={}",
                   gs->withheld_frames, gs->withheld_frames * st_.frame_size * 1000 / 16000, gs->withheld_voiced,
                   gs->in_speech, gs->onset_counter, gs->hangover_counter);
    }
    if (st_.recording_dropped_total != 0)
      log::warn(kTarget, "Active recording completed after dropping {} microphone samples",
                st_.recording_dropped_total);
    std::vector<float> samples = std::move(st_.recording);
    st_.recording = {};
    if (paused) {
      control_.paused.store(false, std::memory_order_relaxed);
      control_.pause_requested.store(false, std::memory_order_release);
    }
    if (cmd.summary) *cmd.summary = st_.capture;
    cmd.reply.send(std::move(samples));
    cmd.reply.reset();
    if (!paused) return false;
    recording_ = false;
    return true;
  }

  // Two clocks (the sound card's and this computer's) drift apart by far less than this.
  static constexpr double kClockDrift = 2e-4;

  RecorderWorkerConfig& cfg_;
  RecorderWorkerState& st_;
  RingConsumer& ring_;
  CaptureControl& control_;
  pa::InputStream* stream_;  // asked what the sound service still holds at a stop
  bool recording_ = false;
  bool error_logged_ = false;
  // What the stream has delivered since it started (recording or not), in device samples.
  uint64_t input_total_ = 0;
  double least_lag_ = 0;  // seconds; see arrived()
  velto::Clock::TimePoint least_lag_at_ = st_.stream_start;
  velto::Clock::TimePoint first_arrival_ = st_.stream_start;
  struct Arrival {
    velto::Clock::TimePoint at;
    size_t samples;
  };
  std::deque<Arrival> recent_;  // within the last kCatchUpWindow
};

}  // namespace

void run_recorder_worker(RecorderWorkerConfig cfg) {
  auto control = std::make_shared<CaptureControl>();
  auto built = build_input_stream(*cfg.host, cfg.device, *cfg.config_cache, cfg.selected_channel, control,
                                  cfg.stream_error);
  // The resampler is built before the open is reported, so a device rate it cannot convert is
  // refused as a failed open rather than after one.
  std::optional<StreamResampler> resampler;
  if (built) {
    auto frame = cfg.detector ? std::chrono::nanoseconds(static_cast<int64_t>(cfg.frame_size * 1'000'000'000ull / 16000))
                              : std::chrono::nanoseconds(30'000'000);
    auto r = StreamResampler::create(built->sample_rate, frame);
    if (!r) {
      built = make_error(fmt::format("{} (device sample rate {} Hz)", r.error(), built->sample_rate));
    } else {
      resampler.emplace(std::move(r).value());
    }
  }
  if (!built) {
    {
      std::lock_guard lock(cfg.config_cache->mu);
      cfg.config_cache->entry.reset();
    }
    log::error(kTarget, "{}", built.error());
    cfg.init.send(std::move(built).take_error());
    return;
  }
  // Taken before the opener hears of the stream: what the stream delivers is measured from here.
  const auto stream_start = cfg.clock->now();
  cfg.init.send(Status::success());

  BuiltInputStream stream = std::move(built).value();
  {
    auto state = std::make_unique<RecorderWorkerState>(std::move(*resampler), stream.sample_rate);
    state->stream_start = stream_start;
    state->detector = cfg.detector;
    state->frame_size = cfg.frame_size;
    state->normal_hangover = cfg.normal_hangover;
    state->long_hangover = cfg.long_hangover;
    state->level_callback = cfg.level_callback;
    state->sample_callback = cfg.sample_callback;
    state->drain_chunk = std::max<uint64_t>(stream.sample_rate / 20, 1);
    Worker worker(cfg, *state, stream.consumer, *control, stream.stream.get());
    worker.run();
    cfg.stream_error.reset();
    cfg.commands = Channel<Cmd>::Receiver();
    stream.consumer = RingConsumer();
    state.reset();
  }
  // Dropping the stream stops the capture; the callback keeps its own reference to the control.
  stream.stream.reset();
}

}  // namespace velto::audio
