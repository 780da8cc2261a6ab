#pragma once
// The host side of whisper decoding: the timestamp rules a step's logits pass through, greedy and
// temperature sampling with their log-probabilities, the compression ratio that tells repetitive
// output, and the cutting of a window's tokens into timed segments and text.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/core/model.h"
#include "engine/decoding/logit_scan.h"
#include "engine/models/whisper/hparams.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::whisper {

// Seconds per timestamp step, and mel frames per step.
inline constexpr double kTimestampStepSeconds = 0.02;
inline constexpr int32_t kFramesPerTimestamp = 2;

// Where the timestamp tokens sit: ids [first, n_vocab). Text tokens are the ids up to
// kLastTextToken that are not timestamps.
struct TimestampRange {
  int32_t first = 0;
  int32_t n_vocab = 0;
  bool contains(int32_t id) const { return id >= first && id < n_vocab; }
  bool is_text(int32_t id) const { return id >= 0 && id <= kLastTextToken && !contains(id); }
};

// Sets to −infinity what may not follow `sampled` when timestamps are decoded (nothing when not
// `enabled`): <|notimestamps|>; timestamps come in pairs and never go back; a window opens with
// a timestamp no later than `max_initial_index` steps (negative: no limit); and timestamps win
// whenever their summed probability beats the best text token.
// Returns true when it scanned the logits as they stand after the rules (split at the first
// timestamp) and, with `after`, hands that scan on for the step's greedy pick.
bool apply_timestamp_rules(float* logits, const std::vector<int32_t>& sampled, bool enabled,
                           int32_t no_timestamps_id, TimestampRange ts, int32_t eot_id, int32_t max_initial_index,
                           LogitScan* after = nullptr);

// The first maximum for temperature ≤ 0; otherwise a draw from softmax(logits / temperature)
// with two 32-bit outputs of `rng`. `scratch` keeps the weights between calls.
int32_t sample_token(const float* logits, int32_t n, std::mt19937& rng, std::vector<float>& scratch,
                     float temperature);

// The first maximum and its log-probability (−infinity when no logit is finite).
int32_t argmax_logprob(const float* logits, int32_t n, float* logprob);

// log softmax(s · logits)[id], s = temperature when positive, else 1.
float token_logprob(const float* logits, int32_t n, int32_t id, float temperature);

// Raw bytes over deflated bytes of the ids written in as few little-endian bytes as every id
// below n_vocab needs; 0 for no tokens.
float compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab);

// A window's tokens cut at its timestamp pairs.
struct WindowSplit {
  std::vector<SegmentResult> segments;        // text segments with absolute times, when wanted
  std::vector<std::vector<int32_t>> groups;   // the tokens behind them, for the next prompts
  int32_t advance = 0;                        // mel frames the next window starts later
};
WindowSplit split_segments(const std::vector<int32_t>& tokens, const Tokenizer& tok, int64_t window_start_ms,
                           int32_t window_frames, bool want_segments, TimestampRange ts);

// The text tokens of tokens[from, to), decoded and trimmed.
std::string segment_text(const std::vector<int32_t>& tokens, size_t from, size_t to, const Tokenizer& tok,
                         TimestampRange ts);

// The tokens as text with every timestamp written as "<|seconds|>".
std::string raw_text(const std::vector<int32_t>& tokens, const Tokenizer& tok, TimestampRange ts);

}  // namespace transcribe::whisper
