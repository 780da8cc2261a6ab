/*
 * Turns device-rate chunks into 16 kHz frames and appends the kept ones to the recording.
 * process_capture_chunk meters the samples, gathers them into resampler blocks and pushes the
 * output into frames, which deliver_frame sends through the detector or straight on. Partial
 * blocks and frames wait in the worker state between chunks, so chunk sizes need not match either.
 * finish_resampler must run at a stop to bring out what is still waiting.
 */
#include "audio_toolkit/audio/recorder/capture_state.h"

#include <algorithm>
#include <cmath>

#include "audio_toolkit/audio/recorder/log_target.h"
#include "audio_toolkit/audio/utils/duration_text.h"
#include "logging/log.h"

namespace velto::audio {
namespace {

// Bounds the flush loop, which would otherwise not end if the resampler kept succeeding without
// output.
constexpr int kMaxFlushCalls = 8;

// Appends 16 kHz samples to the frame being filled, delivering every whole frame.
void push_output(RecorderWorkerState& st, std::span<const float> out) {
  StreamResampler& r = st.resampler;
  const SampleCallback* cb = st.sample_callback ? st.sample_callback.get() : nullptr;
  while (!out.empty()) {
    // pending_output never exceeds one frame. With frame_len 480, 320 pending and 300 new samples,
    // 160 complete the frame and 140 start the next.
    size_t take = std::min<size_t>(out.size(), r.frame_len - r.pending_output.size());
    r.pending_output.insert(r.pending_output.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(take));
    out = out.subspan(take);
    if (r.pending_output.size() == r.frame_len) {
      deliver_frame(r.pending_output, st.start_mode, st.detector.get(), cb, st.recording);
      r.pending_output.clear();
    }
  }
}

// Runs the resampler on the full input block (or the partial one at a stop).
void run_block(RecorderWorkerState& st, std::span<const float> block, std::vector<float>& scratch) {
  scratch.clear();
  if (!st.resampler.resampler->process(block, scratch)) return;  // the block is lost
  // finish_resampler compares this count with its target to see how much output is still owed.
  st.resampler.total_out += scratch.size();
  push_output(st, scratch);
}

thread_local std::vector<float> t_scratch;

}  // namespace

void process_capture_chunk(RecorderWorkerState& st, bool discard, std::span<const float> samples) {
  using Clock = RecorderWorkerState::Clock;
  const double chunk_ms = static_cast<double>(samples.size()) * 1000.0 / std::max<uint32_t>(st.sample_rate, 1);
  // Noted before the discard check, so the first audio is logged even when nothing is being
  // recorded.
  if (!st.first_audio) {
    st.first_audio = true;
    auto since = Clock::now() - st.stream_start;
    log::debug(kTarget, "first audio samples arrived {} after stream start ({:.1f}ms drained)",
               duration_text(std::max(since, Clock::duration::zero())), chunk_ms);
  }
  if (discard) return;

  st.capture.input_samples += samples.size();
  // Non-finite samples are skipped, since one infinity would pin the peak for the rest of the
  // recording.
  for (float x : samples)
    if (std::isfinite(x)) st.capture.peak = std::max(st.capture.peak, std::fabs(x));

  MicLevelMeter& m = st.meter;
  bool completed = false;
  float last_level = 0;
  for (float x : samples) {
    // A NaN would spoil the sums of the whole block, so it counts as zero here.
    double v = std::isfinite(x) ? x : 0.0;
    m.sum += v;
    m.sum_sq += v * v;
    if (++m.count >= m.block_samples) {
      const double n = static_cast<double>(m.count);
      const double mean = m.sum / n;
      // Subtracting the squared mean removes a constant offset: a block of all 0.1 gives a level
      // input of about 0. The max() stops a tiny negative rounding result from turning into NaN.
      const double rms = std::sqrt(std::max(m.sum_sq / n - mean * mean, 0.0));
      last_level = m.update(static_cast<float>(rms));
      completed = true;
      m.sum = 0;
      m.sum_sq = 0;
      m.count = 0;
    }
  }
  // At most one call per chunk, with the newest level, though the meter was updated for each
  // completed block.
  if (completed && st.level_callback) (*st.level_callback)(last_level);

  StreamResampler& r = st.resampler;
  if (r.passthrough()) {
    push_output(st, samples);
  } else {
    r.total_in += samples.size();
    while (!samples.empty()) {
      size_t take = std::min<size_t>(samples.size(), r.block_len - r.input_block.size());
      r.input_block.insert(r.input_block.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
      samples = samples.subspan(take);
      if (r.input_block.size() == r.block_len) {
        run_block(st, r.input_block, t_scratch);
        r.input_block.clear();
      }
    }
  }

  if (auto started = std::exchange(st.start_command, std::nullopt))
    log::debug(kTarget, "first captured samples ({:.1f}ms) processed {} after Cmd::Start", chunk_ms,
               duration_text(Clock::now() - *started));
  // Sent after the chunk has been processed; the exchange empties the slot, so later chunks do not
  // answer again.
  if (auto reply = std::exchange(st.first_chunk, std::nullopt)) reply->send(Unit{});
}

void deliver_frame(std::span<const float> frame, uint8_t start_mode, SharedDetector* detector,
                   const SampleCallback* sample_callback, std::vector<float>& recording) {
  if (start_mode != 0 && detector) {
    // Held until the callback returns, so a sample callback must not lock this mutex itself.
    std::lock_guard lock(detector->mu);
    auto result = detector->detector->push(frame);
    std::span<const float> keep = !result ? frame : (result->speech ? result->samples : std::span<const float>{});
    if (!keep.empty()) {
      recording.insert(recording.end(), keep.begin(), keep.end());
      if (sample_callback && *sample_callback) (*sample_callback)(keep);
    }
    return;
  }
  recording.insert(recording.end(), frame.begin(), frame.end());
  if (sample_callback && *sample_callback) (*sample_callback)(frame);
}

void finish_resampler(RecorderWorkerState& st) {
  StreamResampler& r = st.resampler;
  if (!r.passthrough()) {
    if (!r.input_block.empty()) {
      run_block(st, r.input_block, t_scratch);
      r.input_block.clear();
    }
    if (r.total_in > 0) {
      // The expected output length plus half of fft_out(), the resampler's delay. For 24077
      // samples at 48000 that is 8025 plus the delay; without the extra part the end of the speech
      // would be cut off.
      const uint64_t target = r.total_in * kCaptureOutputRate / r.input_rate + r.resampler->fft_out() / 2;
      for (int i = 0; i < kMaxFlushCalls && r.total_out < target; ++i) {
        t_scratch.clear();
        if (!r.resampler->process({}, t_scratch)) break;
        // The last flush may yield more than is owed; the surplus is dropped so total_out stops
        // exactly at the target.
        size_t keep = std::min<uint64_t>(target - r.total_out, t_scratch.size());
        r.total_out += keep;
        push_output(st, std::span<const float>(t_scratch.data(), keep));
      }
    }
  }
  if (!r.pending_output.empty()) {
    // Frames are delivered whole, so 140 leftover samples get 340 zeros.
    r.pending_output.resize(r.frame_len, 0.0f);
    const SampleCallback* cb = st.sample_callback ? st.sample_callback.get() : nullptr;
    deliver_frame(r.pending_output, st.start_mode, st.detector.get(), cb, st.recording);
    r.pending_output.clear();
  }
}

}  // namespace velto::audio
