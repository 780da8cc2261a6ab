/*
 * Works on a step's logits and a window's token ids as plain host arrays, with no state of its own
 * between calls. Within a step apply_timestamp_rules has to run first: it writes −infinity in
 * place over the ids that may not follow, and the picks and log-probabilities after it then give
 * those ids no weight. Once a window is decoded, split_segments cuts its tokens at timestamp pairs
 * into timed segments, token groups and the distance to the next window.
 */
#include "engine/models/whisper/decoder.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

namespace transcribe::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

void mask_range(float* logits, int32_t from, int32_t to, int32_t n) {
  for (int32_t i = std::max(from, 0); i < std::min(to, n); ++i) logits[i] = kNegInf;
}

float largest_finite(const float* v, int32_t from, int32_t to) {
  float m = kNegInf;
  for (int32_t i = from; i < to; ++i) {
    if (std::isfinite(v[i]) && v[i] > m) m = v[i];
  }
  return m;
}

// ln Σ exp(s·v_i) over the finite values of [from, to); −infinity when there is none.
double log_sum_exp(const float* v, int32_t from, int32_t to, double s = 1.0) {
  // The largest exponent is taken out first, so the biggest term is exp(0) = 1 and large logits
  // cannot overflow; for 1000 and 1000 the result is 1000 + ln 2.
  double m = -std::numeric_limits<double>::infinity();
  for (int32_t i = from; i < to; ++i) {
    if (std::isfinite(v[i])) m = std::max(m, s * v[i]);
  }
  if (!std::isfinite(m)) return m;
  double sum = 0.0;
  for (int32_t i = from; i < to; ++i) {
    if (std::isfinite(v[i])) sum += std::exp(s * v[i] - m);
  }
  return m + std::log(sum);
}

int32_t first_max(const float* v, int32_t n) {
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

// Without leading and trailing spaces, tabs, carriage returns and line feeds.
std::string trim_segment_space(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Widened to 64 bits before the multiplication; 150 steps give 3000 ms.
int64_t steps_ms(int32_t steps) { return int64_t{steps} * 20; }

}  // namespace

bool apply_timestamp_rules(float* logits, const std::vector<int32_t>& sampled, bool enabled,
                           int32_t no_timestamps_id, TimestampRange ts, int32_t eot_id, int32_t max_initial_index,
                           LogitScan* after) {
  if (!enabled) return false;
  const int32_t b = ts.first, V = ts.n_vocab;
  if (no_timestamps_id >= 0 && no_timestamps_id < V) logits[no_timestamps_id] = kNegInf;
  const size_t n = sampled.size();
  const bool last_ts = n >= 1 && ts.contains(sampled[n - 1]);
  // With one token sampled there is none before it, and the opening timestamp then counts as the
  // second half of a pair, so text has to follow it.
  const bool penultimate_ts = n < 2 || ts.contains(sampled[n - 2]);
  if (last_ts) {
    // A pair closes with text next; a lone timestamp needs its partner (or the end).
    if (penultimate_ts) {
      mask_range(logits, b, V, V);
    } else {
      // Text followed by one timestamp: the ids below eot_id go, which leaves the end token and
      // the timestamps open.
      mask_range(logits, 0, std::min(eot_id, V), V);
    }
  }
  for (size_t i = n; i-- > 0;) {
    if (!ts.contains(sampled[i])) continue;
    // Time never goes back; a segment's end may repeat its start only to close the pair.
    const int32_t t = sampled[i];
    // Example with t = b + 100: right after text and t, b + 100 stays allowed as the partner;
    // after further text the next timestamp starts at b + 101, so a segment cannot have zero
    // length.
    mask_range(logits, b, last_ts && !penultimate_ts ? t : t + 1, V);
    break;
  }
  if (n == 0) {
    mask_range(logits, 0, b, V);
    // With max_initial_index 50 the ids from b + 51 on are masked, so the window opens at 1.00 s
    // at the latest.
    if (max_initial_index >= 0 && b + max_initial_index + 1 < V) mask_range(logits, b + max_initial_index + 1, V, V);
  }
  if (b <= 0 || b >= V) return false;
  // The last rule needs the timestamps' total and the best text token: one scan of the masked
  // logits gives both, and the greedy pick after it.
  LogitScan scan = scan_logits(logits, V, b);
  // When the scan is not ordinary, the same comparison is made by the loops that skip non-finite
  // values. The masks still apply, but `after` stays untouched and the caller has no scan to
  // reuse.
  if (!scan.ordinary) {
    if (log_sum_exp(logits, b, V) > largest_finite(logits, 0, b)) mask_range(logits, 0, b, V);
    return false;
  }
  // Raw logits are enough, since the softmax normaliser would be subtracted from both sides. Two
  // timestamps at 1.0 sum to 1.69 and beat a text token at 1.5, though neither would alone.
  if (scan.high.log_sum_exp() > scan.low.max) {
    mask_range(logits, 0, b, V);
    scan.low = masked_logit_range();
  }
  if (after != nullptr) *after = scan;
  return true;
}

int32_t sample_token(const float* logits, int32_t n, std::mt19937& rng, std::vector<float>& scratch,
                     float temperature) {
  if (n <= 0) return 0;
  if (temperature <= 0.0f) return first_max(logits, n);
  const float m = largest_finite(logits, 0, n);
  scratch.assign(static_cast<size_t>(n), 0.0f);
  double total = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    if (!std::isfinite(logits[i])) continue;
    // Taken relative to the largest logit, a weight is at most 1 and a small temperature cannot
    // overflow it; masked ids keep the zero from assign.
    scratch[static_cast<size_t>(i)] = std::exp((logits[i] - m) / temperature);
    total += scratch[static_cast<size_t>(i)];
  }
  if (!(total > 0.0)) return first_max(logits, n);
  const uint64_t r1 = rng(), r2 = rng();
  // r2 supplies the high 32 bits and r1 the low ones, so u is a 64-bit fraction of total; swapping
  // the draws would change the tokens a given seed yields.
  const double u = total * (static_cast<double>(r1) + static_cast<double>(r2) * 4294967296.0) * 0x1p-64;
  double running = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    running += scratch[static_cast<size_t>(i)];
    if (running > u) return i;
  }
  // Reached only when rounding lifts u to total, which running has met by now.
  return n - 1;
}

int32_t argmax_logprob(const float* logits, int32_t n, float* logprob) {
  if (n <= 0) {
    *logprob = kNegInf;
    return 0;
  }
  const int32_t best = first_max(logits, n);
  const double lse = log_sum_exp(logits, 0, n);
  *logprob = std::isfinite(lse) && std::isfinite(logits[best]) ? static_cast<float>(logits[best] - lse) : kNegInf;
  return best;
}

float token_logprob(const float* logits, int32_t n, int32_t id, float temperature) {
  if (id < 0 || id >= n || !std::isfinite(logits[id])) return kNegInf;
  const double s = temperature > 0.0f ? temperature : 1.0;
  const double lse = log_sum_exp(logits, 0, n, s);
  return std::isfinite(lse) ? static_cast<float>(s * logits[id] - lse) : kNegInf;
}

float compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab) {
  if (tokens.empty()) return 0.0f;
  // Enough bytes for the largest id: 2 for vocabularies of 257 to 65,536 entries.
  const uint32_t largest = n_vocab >= 2 ? static_cast<uint32_t>(n_vocab - 1) : 0u;
  const size_t width = std::max<size_t>(1, (static_cast<size_t>(std::bit_width(largest)) + 7) / 8);
  std::vector<unsigned char> raw;
  raw.reserve(tokens.size() * width);
  for (int32_t id : tokens) {
    const auto u = static_cast<uint32_t>(id);
    for (size_t k = 0; k < width; ++k) raw.push_back(static_cast<unsigned char>((u >> (8 * k)) & 0xFFu));
  }
  // compressBound gives the worst-case size to allocate; compress then overwrites packed_size with
  // the bytes it wrote.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(packed_size);
  if (compress(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size())) != Z_OK || packed_size == 0) {
    return 0.0f;
  }
  return static_cast<float>(static_cast<double>(raw.size()) / static_cast<double>(packed_size));
}

std::string segment_text(const std::vector<int32_t>& tokens, size_t from, size_t to, const Tokenizer& tok,
                         TimestampRange ts) {
  std::vector<int32_t> text;
  for (size_t i = from; i < to && i < tokens.size(); ++i) {
    if (ts.is_text(tokens[i])) text.push_back(tokens[i]);
  }
  return trim_segment_space(tok.decode(text.data(), static_cast<int64_t>(text.size())));
}

WindowSplit split_segments(const std::vector<int32_t>& tokens, const Tokenizer& tok, int64_t window_start_ms,
                           int32_t window_frames, bool want_segments, TimestampRange ts) {
  WindowSplit out;
  const size_t n = tokens.size();
  std::vector<size_t> pairs;  // i where tokens[i - 1] and tokens[i] are both timestamps
  for (size_t i = 1; i < n; ++i) {
    if (ts.contains(tokens[i - 1]) && ts.contains(tokens[i])) pairs.push_back(i);
  }
  const bool single_ending = n >= 2 && !ts.contains(tokens[n - 2]) && ts.contains(tokens[n - 1]);
  auto add_segment = [&](int64_t t0, int64_t t1, size_t from, size_t to) {
    if (!want_segments) return;
    std::string text = segment_text(tokens, from, to, tok, ts);
    // A stretch without text yields no segment, yet its tokens still go into groups.
    if (text.empty()) return;
    SegmentResult seg;
    seg.text = std::move(text);
    seg.t0_ms = t0;
    seg.t1_ms = std::max(t0, t1);
    out.segments.push_back(std::move(seg));
  };

  if (pairs.empty()) {
    // No closed segment: the whole window is one, ending at its last timestamp past the first.
    int64_t end = window_start_ms + steps_ms(window_frames / kFramesPerTimestamp);
    for (size_t i = n; i-- > 0;) {
      // A timestamp equal to ts.first would end the window at its own start, so it is passed over.
      // If no other is found, the end stays at the window's length, 3000 frames giving 30,000 ms.
      if (ts.contains(tokens[i]) && tokens[i] != ts.first) {
        end = window_start_ms + steps_ms(tokens[i] - ts.first);
        break;
      }
    }
    add_segment(window_start_ms, end, 0, n);
    out.groups.push_back(tokens);
    out.advance = window_frames;
    return out;
  }

  // Cuts are exclusive ends. [T0, a, T100, T100] has its pair at 3, moved to 4, and gives one
  // segment from 0 to 2000 ms; [T0, a, T100, T100, b, T200] gives cuts 3 and 6 and two segments.
  std::vector<size_t> ends = pairs;
  if (single_ending) {
    ends.push_back(n);
  } else {
    ends.back() += 1;  // the closing pair stays with its segment
  }
  size_t start = 0;
  for (size_t k = 0; k < ends.size(); ++k) {
    const size_t e = ends[k];
    const bool moved = !single_ending && k + 1 == ends.size();
    const size_t last = moved ? e - 2 : e - 1;
    // A slice not framed by timestamps is dropped whole and adds neither a segment nor a group.
    if (e <= start || last < start || !ts.contains(tokens[start]) || !ts.contains(tokens[last])) {
      start = e;
      continue;
    }
    add_segment(window_start_ms + steps_ms(tokens[start] - ts.first),
                window_start_ms + steps_ms(tokens[last] - ts.first), start, e);
    out.groups.emplace_back(tokens.begin() + static_cast<std::ptrdiff_t>(start),
                            tokens.begin() + static_cast<std::ptrdiff_t>(e));
    start = e;
  }
  out.advance = window_frames;
  if (!single_ending) {
    const size_t e = ends.back();
    // Tokens behind the last pair belong to no group: the next window starts at the closing
    // timestamp and covers their audio again. A closing T100 gives 200 frames.
    if (e >= 2 && ts.contains(tokens[e - 2])) out.advance = kFramesPerTimestamp * (tokens[e - 2] - ts.first);
  }
  return out;
}

std::string raw_text(const std::vector<int32_t>& tokens, const Tokenizer& tok, TimestampRange ts) {
  std::string out;
  std::vector<int32_t> run;
  auto flush = [&] {
    // Consecutive other ids are decoded together, because the bytes of one character may be split
    // over several tokens.
    out += tok.decode(run.data(), static_cast<int64_t>(run.size()));
    run.clear();
  };
  for (int32_t id : tokens) {
    if (!ts.contains(id)) {
      run.push_back(id);
      continue;
    }
    flush();
    char mark[32];
    std::snprintf(mark, sizeof mark, "<|%.2f|>", (id - ts.first) * kTimestampStepSeconds);
    out += mark;
  }
  flush();
  return out;
}

}  // namespace transcribe::whisper
