#pragma once
// One window's decoding on the host: the prompt, then one token at a time under the suppress
// lists and the timestamp rules, greedy or sampled, and again at the next temperature when the
// result looks repetitive or unlikely, unless the window is judged silent. The decoder graphs
// sit behind WindowDecoder, so scripted logits can stand in for them.

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "engine/include/transcribe.h"
#include "engine/models/whisper/hparams.h"
#include "engine/models/whisper/perf.h"

namespace transcribe::whisper {

class WindowDecoder {
 public:
  virtual ~WindowDecoder() = default;
  // Runs the prompt from position 0 over a fresh self cache. Fills the logits of the prompt's
  // last position and, when `sot_logits` is not null, of its position `sot_index`.
  virtual transcribe_status prompt(const std::vector<int32_t>& tokens, int32_t sot_index, std::vector<float>* last_logits,
                                   std::vector<float>* sot_logits) = 0;
  // The logits after `token` at position `n_past`. `*more` false: the decoder can take no
  // further token (its attention span is full) and the attempt stops without these logits.
  virtual transcribe_status step(int32_t token, int32_t n_past, std::vector<float>* logits, bool* more) = 0;
};

struct WindowSettings {
  std::vector<float> temperatures;  // tried in order
  float compression_ratio_thold = 2.4f;
  float logprob_thold = -1.0f;
  float no_speech_thold = 0.6f;
  bool timestamps = true;          // the timestamp rules apply (segments are wanted)
  int32_t max_initial_index = 50;  // in timestamp steps; negative: no limit
  int32_t max_steps = 256;         // decoding steps after the prompt
  // Where the host work on the first token and on later ones is added up (null: not timed).
  WhisperCpuTimes* first_token_cpu = nullptr;
  WhisperCpuTimes* later_token_cpu = nullptr;
};

// The accepted attempt (or the last one) of a window.
struct WindowResult {
  std::vector<int32_t> sampled;  // every sampled token, timestamps included, end of text excluded
  std::vector<int32_t> text;     // of them, the text tokens
  int32_t fallback_index = 0;    // the attempt's temperature's place in the list
  float temperature = 0.0f;
  float compression_ratio = 0.0f;
  float avg_logprob = 0.0f;
  float no_speech_prob = 0.0f;  // of the first attempt
  bool no_speech = false;       // judged silent: the caller keeps no tokens
};

// The temperature list: `first`, then first + k·inc while ≤ 1.0001 (inc ≤ 0: `first` alone).
std::vector<float> temperature_list(float first, float inc);

// One attempt at a window under one temperature, token by token: picks each next token from
// logits under the suppress lists and the timestamp rules, keeps the tokens and judges the
// attempt at its end. decode_window and the batched decoder both drive it.
class WindowAttempt {
 public:
  WindowAttempt(const WhisperHParams& hp, int32_t eot_id, const WindowSettings& settings, size_t temperature_index);

  // The next token from `logits` (changed in place), its log-probability counted.
  int32_t pick(std::vector<float>& logits, bool first_token, std::mt19937& rng);
  // A picked token that is not the end of text.
  void keep(int32_t token);
  // The attempt closed with the end of text.
  void end() { ended_ = true; }

  enum class Verdict { kSilent, kAccepted, kRetry };
  // Scores the attempt against the thresholds; the result then holds it.
  Verdict judge(float no_speech_prob);
  WindowResult& result() { return r_; }

 private:
  const WhisperHParams& hp_;
  int32_t eot_id_;
  const WindowSettings& s_;
  float temperature_;
  size_t index_;
  std::vector<float> scratch_;
  WindowResult r_;
  int32_t count_ = 0;
  double logprob_sum_ = 0.0;
  bool ended_ = false;
};

// The probability of <|nospeech|> (just below <|notimestamps|>) in the logits at the start of
// transcript; 0 when the model has no such piece.
float no_speech_probability(const WhisperHParams& hp, const std::vector<float>& sot_logits);
bool has_no_speech_token(const WhisperHParams& hp);

// Decodes one window. `sot_index` is the start of transcript's place in the prompt; `abort`
// (may be empty) is polled once per step and gives status 13.
transcribe_status decode_window(WindowDecoder& decoder, const WhisperHParams& hp, int32_t eot_id,
                                const std::vector<int32_t>& prompt, int32_t sot_index, const WindowSettings& settings,
                                std::mt19937& rng, const std::function<bool()>& abort, WindowResult* out);

}  // namespace transcribe::whisper
