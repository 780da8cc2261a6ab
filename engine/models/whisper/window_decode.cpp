#include "engine/models/whisper/window_decode.h"

#include <cmath>
#include <limits>

#include "engine/core/session_compute.h"

#include "engine/models/whisper/decoder.h"

namespace transcribe::whisper {
namespace {

constexpr float kSuppressed = -std::numeric_limits<float>::infinity();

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
  double sum = 0.0;
  for (float l : logits) {
    if (std::isfinite(l)) sum += std::exp(double{l} - m);
  }
  return static_cast<float>(std::exp(double{logits[static_cast<size_t>(id)]} - m) / sum);
}

struct Attempt {
  WindowResult r;
  int32_t count = 0;
  double logprob_sum = 0.0;
  bool ended = false;
};

}  // namespace

std::vector<float> temperature_list(float first, float inc) {
  std::vector<float> out = {first};
  if (inc <= 0.0f) return out;
  for (int k = 1;; ++k) {
    const float t = first + static_cast<float>(k) * inc;
    if (t > 1.0001f) break;
    out.push_back(t);
  }
  return out;
}

transcribe_status decode_window(WindowDecoder& decoder, const WhisperHParams& hp, int32_t eot_id,
                                const std::vector<int32_t>& prompt, int32_t sot_index, const WindowSettings& s,
                                std::mt19937& rng, const std::function<bool()>& abort, WindowResult* out) {
  const int32_t V = hp.vocab_size, n_text_ctx = hp.max_target_positions;
  const TimestampRange ts{.first = hp.no_timestamps_token_id + 1, .n_vocab = V};
  // <|nospeech|> sits just below <|notimestamps|>.
  const bool has_nospeech = hp.no_timestamps_token_id >= 1 && hp.no_timestamps_token_id <= V;
  std::vector<float> logits, sot_logits, scratch;
  float no_speech_prob = 0.0f;
  Attempt a;
  for (size_t ti = 0; ti < s.temperatures.size(); ++ti) {
    const float T = s.temperatures[ti];
    a = Attempt{};
    const bool first_attempt = ti == 0;
    transcribe_status st =
        decoder.prompt(prompt, sot_index, &logits, first_attempt && has_nospeech ? &sot_logits : nullptr);
    if (st != TRANSCRIBE_OK) return st;
    if (first_attempt && has_nospeech) no_speech_prob = probability_of(sot_logits, hp.no_timestamps_token_id - 1);
    int32_t n_past = static_cast<int32_t>(prompt.size());

    // Picks the next token from `logits` under the rules and counts its log-probability.
    auto pick = [&](bool first_token) {
      WhisperCpuTimes* cpu = first_token ? s.first_token_cpu : s.later_token_cpu;
      int64_t t = cpu != nullptr ? now_us() : 0;
      // Adds the time since the last mark to `field`.
      auto mark = [&](int64_t WhisperCpuTimes::*field) {
        if (cpu == nullptr) return;
        const int64_t now = now_us();
        cpu->*field += now - t;
        t = now;
      };
      suppress(logits, hp.suppress_tokens);
      if (first_token) suppress(logits, hp.begin_suppress_tokens);
      mark(&WhisperCpuTimes::suppress_us);
      apply_timestamp_rules(logits.data(), a.r.sampled, s.timestamps, hp.no_timestamps_token_id, ts, eot_id,
                            s.max_initial_index);
      mark(&WhisperCpuTimes::ts_us);
      int32_t token = 0;
      float lp = 0.0f;
      if (T > 0.0f) {
        token = sample_token(logits.data(), V, rng, scratch, T);
        mark(&WhisperCpuTimes::sample_us);
        lp = token_logprob(logits.data(), V, token, T);
        mark(&WhisperCpuTimes::logprob_us);
      } else {
        token = argmax_logprob(logits.data(), V, &lp);
        mark(&WhisperCpuTimes::sample_us);
      }
      ++a.count;
      a.logprob_sum += lp;
      return token;
    };

    int32_t token = pick(true);
    for (int32_t iter = 0; iter < s.max_steps; ++iter) {
      if (token == eot_id) {
        a.ended = true;
        break;
      }
      if (abort && abort()) return TRANSCRIBE_ERR_ABORTED;
      a.r.sampled.push_back(token);
      if (ts.is_text(token)) a.r.text.push_back(token);
      if (n_past >= n_text_ctx) break;
      bool more = true;
      if ((st = decoder.step(token, n_past, &logits, &more)) != TRANSCRIBE_OK) return st;
      if (!more) break;
      ++n_past;
      token = pick(false);
    }

    std::vector<int32_t> scored = a.r.sampled;
    if (a.ended) scored.push_back(eot_id);
    a.r.compression_ratio = compression_ratio(scored, V);
    a.r.avg_logprob = a.count > 0 ? static_cast<float>(a.logprob_sum / a.count) : kSuppressed;
    a.r.temperature = T;
    a.r.fallback_index = static_cast<int32_t>(ti);
    a.r.no_speech_prob = no_speech_prob;
    if (a.r.avg_logprob < s.logprob_thold && no_speech_prob > s.no_speech_thold) {
      a.r.no_speech = true;
      break;
    }
    if (a.r.avg_logprob >= s.logprob_thold && a.r.compression_ratio <= s.compression_ratio_thold) break;
  }
  *out = std::move(a.r);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::whisper
