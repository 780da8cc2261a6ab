/*
 * Decodes one audio window into tokens, starting again from the prompt at the next temperature
 * until an attempt is accepted or judged silent. decode_window drives each WindowAttempt: pick
 * chooses a token from the current logits, keep records it, the decoder steps on it, and judge
 * scores the finished attempt. The logits buffer is shared: the decoder refills it and pick masks
 * it in place. The random generator carries on across attempts, whereas tokens and scores start
 * afresh.
 */
#include "engine/models/whisper/window_decode.h"

#include <cmath>
#include <limits>
#include <optional>

#include "engine/core/decode_loop.h"
#include "engine/core/session_compute.h"

#include "engine/models/whisper/decoder.h"

namespace transcribe::whisper {
namespace {

constexpr float kSuppressed = -std::numeric_limits<float>::infinity();

// Ids outside the logits are skipped, so a list made for a larger vocabulary cannot write past the
// end.
void suppress(std::vector<float>& logits, const std::vector<int32_t>& ids) {
  for (int32_t id : ids) {
    if (id >= 0 && id < static_cast<int32_t>(logits.size())) logits[static_cast<size_t>(id)] = kSuppressed;
  }
}

// softmax(logits)[id] over the finite logits; 0 when none is finite.
float probability_of(const std::vector<float>& logits, int32_t id) {
  float m = kSuppressed;
  for (float l : logits) {
    if (std::isfinite(l) && l > m) m = l;
  }
  if (!std::isfinite(m) || !std::isfinite(logits[static_cast<size_t>(id)])) return 0.0f;
  // Subtracting the maximum keeps every exponent at or below zero, so large logits cannot
  // overflow: 1000 and 999 add 1 and about 0.37.
  double sum = 0.0;
  for (float l : logits) {
    if (std::isfinite(l)) sum += std::exp(double{l} - m);
  }
  return static_cast<float>(std::exp(double{logits[static_cast<size_t>(id)]} - m) / sum);
}

}  // namespace

std::vector<float> temperature_list(float first, float inc) {
  std::vector<float> out = {first};
  // Without this return a zero step would never pass the limit and the loop would not end.
  if (inc <= 0.0f) return out;
  for (int k = 1;; ++k) {
    const float t = first + static_cast<float>(k) * inc;
    // The margin above 1 absorbs float rounding, so 0.0 with steps of 0.2 still includes 1.0 and
    // gives six temperatures.
    if (t > 1.0001f) break;
    out.push_back(t);
  }
  return out;
}

WindowAttempt::WindowAttempt(const WhisperHParams& hp, int32_t eot_id, const WindowSettings& settings,
                             size_t temperature_index)
    : hp_(hp),
      eot_id_(eot_id),
      s_(settings),
      temperature_(settings.temperatures[temperature_index]),
      index_(temperature_index) {}

int32_t WindowAttempt::pick(std::vector<float>& logits, bool first_token, std::mt19937& rng) {
  const int32_t V = hp_.vocab_size;
  const TimestampRange ts{.first = hp_.no_timestamps_token_id + 1, .n_vocab = V};
  WhisperCpuTimes* cpu = first_token ? s_.first_token_cpu : s_.later_token_cpu;
  int64_t t = cpu != nullptr ? now_us() : 0;
  // Adds the time since the last mark to `field`.
  auto mark = [&](int64_t WhisperCpuTimes::*field) {
    if (cpu == nullptr) return;
    const int64_t now = now_us();
    cpu->*field += now - t;
    t = now;
  };
  suppress(logits, hp_.suppress_tokens);
  if (first_token) suppress(logits, hp_.begin_suppress_tokens);
  mark(&WhisperCpuTimes::suppress_us);
  LogitScan scan{};
  // The rules depend on the tokens kept so far, so each token must go through keep before the next
  // pick. The result tells whether `scan` was filled and can be reused below.
  bool scanned = apply_timestamp_rules(logits.data(), r_.sampled, s_.timestamps, hp_.no_timestamps_token_id, ts,
                                       eot_id_, s_.max_initial_index, &scan);
  mark(&WhisperCpuTimes::ts_us);
  int32_t token = 0;
  float lp = 0.0f;
  if (temperature_ > 0.0f) {
    token = sample_token(logits.data(), V, rng, scratch_, temperature_);
    mark(&WhisperCpuTimes::sample_us);
    lp = token_logprob(logits.data(), V, token, temperature_);
    mark(&WhisperCpuTimes::logprob_us);
  } else {
    // The greedy token and its log-probability from one scan (the timestamp rules' own, when
    // they made one), not from a pass of their own each.
    if (!scanned && V > 0) {
      scan = scan_logits(logits.data(), V, ts.first);
      scanned = scan.ordinary;
    }
    token = scanned ? greedy_from_scan(scan, &lp) : argmax_logprob(logits.data(), V, &lp);
    mark(&WhisperCpuTimes::sample_us);
  }
  // The end token is counted here too, although it is never kept: three tokens at -1.2 and an end
  // near 0 average -3.6 / 4 = -0.9.
  ++count_;
  logprob_sum_ += lp;
  return token;
}

void WindowAttempt::keep(int32_t token) {
  const TimestampRange ts{.first = hp_.no_timestamps_token_id + 1, .n_vocab = hp_.vocab_size};
  r_.sampled.push_back(token);
  if (ts.is_text(token)) r_.text.push_back(token);
}

WindowAttempt::Verdict WindowAttempt::judge(float no_speech_prob) {
  std::vector<int32_t> scored = r_.sampled;
  // The end token joins the scored list, not the result, when the attempt reached it.
  if (ended_) scored.push_back(eot_id_);
  r_.compression_ratio = compression_ratio(scored, hp_.vocab_size);
  r_.avg_logprob = count_ > 0 ? static_cast<float>(logprob_sum_ / count_) : kSuppressed;
  r_.temperature = temperature_;
  r_.fallback_index = static_cast<int32_t>(index_);
  r_.no_speech_prob = no_speech_prob;
  // Silence is tested before acceptance and needs both signs, so confident text survives a high
  // no-speech probability, while doubtful text on a quiet window skips the remaining temperatures.
  if (r_.avg_logprob < s_.logprob_thold && no_speech_prob > s_.no_speech_thold) {
    r_.no_speech = true;
    return Verdict::kSilent;
  }
  if (r_.avg_logprob >= s_.logprob_thold && r_.compression_ratio <= s_.compression_ratio_thold) {
    return Verdict::kAccepted;
  }
  return Verdict::kRetry;
}

bool has_no_speech_token(const WhisperHParams& hp) {
  // The no-speech id is one lower, so this range keeps it within 0 to vocab_size - 1.
  return hp.no_timestamps_token_id >= 1 && hp.no_timestamps_token_id <= hp.vocab_size;
}

float no_speech_probability(const WhisperHParams& hp, const std::vector<float>& sot_logits) {
  if (!has_no_speech_token(hp) || sot_logits.empty()) return 0.0f;
  return probability_of(sot_logits, hp.no_timestamps_token_id - 1);
}

transcribe_status decode_window(WindowDecoder& decoder, const WhisperHParams& hp, int32_t eot_id,
                                const std::vector<int32_t>& prompt, int32_t sot_index, const WindowSettings& s,
                                std::mt19937& rng, const std::function<bool()>& abort, WindowResult* out) {
  const DecodeLoop decode_loop;
  const int32_t n_text_ctx = hp.max_target_positions;
  // <|nospeech|> sits just below <|notimestamps|>.
  const bool has_nospeech = has_no_speech_token(hp);
  std::vector<float> logits, sot_logits;
  float no_speech_prob = 0.0f;
  std::optional<WindowAttempt> a;
  for (size_t ti = 0; ti < s.temperatures.size(); ++ti) {
    // Replaces the previous attempt entirely; the last one built outlives the loop and supplies
    // the result, even if its verdict was a retry.
    a.emplace(hp, eot_id, s, ti);
    const bool first_attempt = ti == 0;
    transcribe_status st =
        decoder.prompt(prompt, sot_index, &logits, first_attempt && has_nospeech ? &sot_logits : nullptr);
    if (st != TRANSCRIBE_OK) return st;
    // Computed once and reused for later attempts, which run the same prompt.
    if (first_attempt && has_nospeech) no_speech_prob = no_speech_probability(hp, sot_logits);
    int32_t n_past = static_cast<int32_t>(prompt.size());

    int32_t token = a->pick(logits, true, rng);
    for (int32_t iter = 0; iter < s.max_steps; ++iter) {
      if (token == eot_id) {
        a->end();
        break;
      }
      // An abort or decoder error returns before `out` is written.
      if (abort && abort()) return TRANSCRIBE_ERR_ABORTED;
      a->keep(token);
      // The token is kept before this check, so a context of 10 with a 3-token prompt yields 8
      // tokens: seven steps, then one that is not decoded further.
      if (n_past >= n_text_ctx) break;
      bool more = true;
      if ((st = decoder.step(token, n_past, &logits, &more)) != TRANSCRIBE_OK) return st;
      if (!more) break;
      ++n_past;
      token = a->pick(logits, false, rng);
    }
    if (a->judge(no_speech_prob) != WindowAttempt::Verdict::kRetry) break;
  }
  *out = a ? std::move(a->result()) : WindowResult{};
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
