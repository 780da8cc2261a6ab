/*
 * Samples go through two holding buffers kept in the resampler state: push fills input_block until
 * run_block can convert a whole block, and emit fills pending_output until a whole frame can go to
 * the caller. When passthrough() is true, the first buffer and the resampler are skipped. finish
 * empties the two in that order, and total_in and total_out tell it how much of the tail is still
 * owed.
 */
#include "notetaker/process/to_16k.h"

#include <algorithm>

namespace velto::notetaker {

namespace {
constexpr int kMaxFlushRounds = 8;
}  // namespace

Result<To16k> To16k::create(uint32_t input_rate) {
  if (input_rate == 0) return make_error("Failed to create resampler: the sample rate is 0");
  auto r = audio::StreamResampler::create(input_rate, std::chrono::milliseconds(30));
  if (!r) return std::move(r).take_error();
  return To16k(std::move(r).value());
}

void To16k::emit(std::span<const float> resampled, std::vector<float>& out) {
  while (!resampled.empty()) {
    const size_t take = std::min<size_t>(resampled.size(), r_.frame_len - r_.pending_output.size());
    r_.pending_output.insert(r_.pending_output.end(), resampled.begin(), resampled.begin() + static_cast<std::ptrdiff_t>(take));
    resampled = resampled.subspan(take);
    if (r_.pending_output.size() == r_.frame_len) {
      out.insert(out.end(), r_.pending_output.begin(), r_.pending_output.end());
      r_.pending_output.clear();
    }
  }
}

void To16k::run_block(std::span<const float> block, std::vector<float>& out) {
  scratch_.clear();
  if (!r_.resampler->process(block, scratch_)) return;
  r_.total_out += scratch_.size();
  emit(scratch_, out);
}

void To16k::push(std::span<const float> in, std::vector<float>& out) {
  if (r_.passthrough()) {
    emit(in, out);
    return;
  }
  r_.total_in += in.size();
  while (!in.empty()) {
    const size_t take = std::min<size_t>(in.size(), r_.block_len - r_.input_block.size());
    r_.input_block.insert(r_.input_block.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    if (r_.input_block.size() == r_.block_len) {
      run_block(r_.input_block, out);
      r_.input_block.clear();
    }
  }
}

void To16k::finish(std::vector<float>& out) {
  if (!r_.passthrough()) {
    if (!r_.input_block.empty()) {
      run_block(r_.input_block, out);
      r_.input_block.clear();
    }
    // Without this check an empty track would have the bare output delay as its target and could
    // end in a frame of silence.
    if (r_.total_in > 0) {
      const uint64_t target = r_.total_in * audio::kCaptureOutputRate / r_.input_rate + r_.resampler->output_delay();
      // 48,000 samples at 48 kHz make a target of 16,000 plus the delay. The round limit ends the
      // loop if the resampler returns nothing and total_out stands still.
      for (int i = 0; i < kMaxFlushRounds && r_.total_out < target; ++i) {
        scratch_.clear();
        if (!r_.resampler->process({}, scratch_)) break;
        // The last round may give more than is owed; the surplus is only the silence fed in, so it
        // is cut.
        const size_t keep = std::min<uint64_t>(target - r_.total_out, scratch_.size());
        r_.total_out += keep;
        emit(std::span<const float>(scratch_.data(), keep), out);
      }
    }
  }
  if (!r_.pending_output.empty()) {
    r_.pending_output.resize(r_.frame_len, 0.0f);
    out.insert(out.end(), r_.pending_output.begin(), r_.pending_output.end());
    r_.pending_output.clear();
  }
}

}  // namespace velto::notetaker
