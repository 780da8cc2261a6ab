// One window's decoding on scripted logits: acceptance, temperature fallback, silence, the
// timestamp rules and the limits that end an attempt.

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/models/whisper/decoder.h"
#include "engine/models/whisper/window_decode.h"

namespace {

using namespace transcribe::whisper;

constexpr float kOff = -std::numeric_limits<float>::infinity();
// A vocabulary of 40: text 0..24 (24 the space), end of text 25, specials 26..27, <|nospeech|>
// 28, <|notimestamps|> 29, timestamps 30..39.
constexpr int32_t kV = 40, kSpace = 24, kEot = 25, kNoSpeech = 28, kNoTimestamps = 29;

WhisperHParams tiny_hparams(int32_t n_text_ctx) {
  WhisperHParams hp;
  hp.vocab_size = kV;
  hp.max_target_positions = n_text_ctx;
  hp.no_timestamps_token_id = kNoTimestamps;
  hp.suppress_tokens = {26, 27};
  hp.begin_suppress_tokens = {kSpace, kEot};
  return hp;
}

std::vector<float> peaked(int32_t token) {
  std::vector<float> l(kV, 0.0f);
  l[static_cast<size_t>(token)] = 12.0f;
  return l;
}

// `token` has probability e^−1.2 among four open tokens: an average log-probability of −1.2
// greedily, lower when sampled.
std::vector<float> unsure(int32_t token) {
  std::vector<float> l(kV, kOff);
  for (int32_t other : {10, 11, 12}) l[static_cast<size_t>(other)] = 0.0f;
  l[static_cast<size_t>(token)] = std::log(3 * std::exp(-1.2f) / (1 - std::exp(-1.2f)));
  return l;
}

// Logits by the number of tokens decoded so far (0: after the prompt).
class ScriptedDecoder : public WindowDecoder {
 public:
  ScriptedDecoder(std::function<std::vector<float>(int32_t)> script, std::vector<float> sot)
      : script_(std::move(script)), sot_(std::move(sot)) {}
  transcribe_status prompt(const std::vector<int32_t>& tokens, int32_t, std::vector<float>* last,
                           std::vector<float>* sot) override {
    ++attempts;
    decoded_ = 0;
    next_pos_ = static_cast<int32_t>(tokens.size());
    *last = script_(0);
    if (sot != nullptr) *sot = sot_;
    return TRANSCRIBE_OK;
  }
  transcribe_status step(int32_t, int32_t n_past, std::vector<float>* logits, bool* more) override {
    EXPECT_EQ(n_past, next_pos_++) << "steps go one position at a time";
    *logits = script_(++decoded_);
    *more = true;
    return TRANSCRIBE_OK;
  }
  int attempts = 0;

 private:
  std::function<std::vector<float>(int32_t)> script_;
  std::vector<float> sot_;
  int32_t decoded_ = 0, next_pos_ = 0;
};

TEST(WhisperWindow, TemperaturesRunFromTheFirstBySteps) {
  EXPECT_EQ(temperature_list(0.0f, 0.2f).size(), 6u);
  EXPECT_FLOAT_EQ(temperature_list(0.0f, 0.2f).back(), 1.0f);
  EXPECT_EQ(temperature_list(0.5f, 0.0f), std::vector<float>{0.5f});
  EXPECT_EQ(temperature_list(0.3f, 0.5f), (std::vector<float>{0.3f, 0.8f}));
}

TEST(WhisperWindow, AttemptsAreAcceptedRetriedOrJudgedSilent) {
  const auto five_then_end = [](int32_t k) { return k < 5 ? peaked(1 + k) : peaked(kEot); };
  const auto never_sure = [](int32_t k) { return unsure(1 + k % 5); };
  const auto distinct = [](int32_t k) { return peaked(k % 20); };
  const std::vector<float> speech(kV, 0.0f);
  std::vector<float> silence(kV, 0.0f);
  silence[kNoSpeech] = 8.0f;
  struct Case {
    const char* name;
    std::function<std::vector<float>(int32_t)> script;
    std::vector<float> sot;
    int32_t max_steps, n_text_ctx;
    int attempts, index;
    bool silent;
    size_t n_sampled;
  } cases[] = {
      {"confident text is taken at the first temperature", five_then_end, speech, 256, 64, 1, 0, false, 5},
      {"unlikely text is retried at every temperature and the last kept", never_sure, speech, 8, 64, 6, 5, false, 8},
      {"repetition is retried at every temperature", [](int32_t) { return peaked(7); }, speech, 100, 200, 6, 5, false,
       100},
      {"unlikely text where silence is likely is silence", never_sure, silence, 8, 64, 1, 0, true, 8},
      {"confident text where silence is likely stays speech", five_then_end, silence, 256, 64, 1, 0, false, 5},
      {"the decoder context ends an attempt", distinct, speech, 256, 10, 1, 0, false, 8},
      {"an attempt takes at most its steps", distinct, speech, 12, 64, 1, 0, false, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDecoder dec(c.script, c.sot);
    WindowSettings s{.temperatures = temperature_list(0.0f, 0.2f), .timestamps = false, .max_steps = c.max_steps};
    std::mt19937 rng(7);
    WindowResult r;
    ASSERT_EQ(decode_window(dec, tiny_hparams(c.n_text_ctx), kEot, {26, 27, 3}, 0, s, rng, {}, &r), TRANSCRIBE_OK);
    EXPECT_EQ(dec.attempts, c.attempts);
    EXPECT_EQ(r.fallback_index, c.index);
    EXPECT_FLOAT_EQ(r.temperature, s.temperatures[static_cast<size_t>(c.index)]);
    EXPECT_EQ(r.no_speech, c.silent);
    EXPECT_EQ(r.sampled.size(), c.n_sampled);
    EXPECT_EQ(r.no_speech_prob > 0.6f, c.sot[kNoSpeech] > 0.0f);
  }
}

TEST(WhisperWindow, GreedyTextKeepsItsTokensAndScores) {
  ScriptedDecoder dec([](int32_t k) { return k < 3 ? unsure(4 + k) : peaked(kEot); }, std::vector<float>(kV, 0.0f));
  WindowSettings s{.temperatures = {0.0f}, .logprob_thold = -2.0f, .timestamps = false};
  std::mt19937 rng(1);
  WindowResult r;
  ASSERT_EQ(decode_window(dec, tiny_hparams(64), kEot, {26, 3}, 0, s, rng, {}, &r), TRANSCRIBE_OK);
  EXPECT_EQ(r.sampled, (std::vector<int32_t>{4, 5, 6}));
  EXPECT_EQ(r.text, r.sampled);
  // Three tokens at −1.2 and the end of text at about 0.
  EXPECT_NEAR(r.avg_logprob, 3 * -1.2 / 4, 1e-3);
  EXPECT_FLOAT_EQ(r.compression_ratio, compression_ratio({4, 5, 6, kEot}, kV));
  EXPECT_NEAR(r.no_speech_prob, 1.0 / kV, 1e-6);
}

// A short or quiet clip on which the end of text, then the space, is the likeliest first token:
// the first step may take neither, so the window keeps its words instead of ending empty, and
// from the second step on both are open again.
TEST(WhisperWindow, TheFirstStepTakesNeitherTheEndNorTheSpace) {
  const auto script = [](int32_t k) {
    std::vector<float> l(kV, 0.0f);
    if (k == 0) {
      l[kEot] = 12.0f;
      l[kSpace] = 11.0f;
      l[5] = 10.0f;
    } else {
      l[k == 1 ? kSpace : kEot] = 12.0f;
    }
    return l;
  };
  for (const float temperature : {0.0f, 0.5f}) {
    SCOPED_TRACE(temperature);
    ScriptedDecoder dec(script, std::vector<float>(kV, 0.0f));
    WindowSettings s{.temperatures = {temperature}, .logprob_thold = -100.0f, .timestamps = false};
    std::mt19937 rng(3);
    WindowResult r;
    ASSERT_EQ(decode_window(dec, tiny_hparams(64), kEot, {26, 3}, 0, s, rng, {}, &r), TRANSCRIBE_OK);
    EXPECT_EQ(r.sampled, (std::vector<int32_t>{5, kSpace}));
    EXPECT_FALSE(r.no_speech);
  }
}

TEST(WhisperWindow, TimestampRulesShapeTheWindow) {
  // Text is always likelier, but a window opens with a timestamp no later than the limit and a
  // timestamp after text closes with its partner or the end.
  ScriptedDecoder dec([](int32_t k) { return k == 2 ? peaked(kEot) : peaked(1 + k); }, std::vector<float>(kV, 0.0f));
  WindowSettings s{.temperatures = {0.0f}, .logprob_thold = -100.0f, .timestamps = true, .max_initial_index = 3,
                   .max_steps = 6};
  std::mt19937 rng(1);
  WindowResult r;
  ASSERT_EQ(decode_window(dec, tiny_hparams(64), kEot, {26, 3}, 0, s, rng, {}, &r), TRANSCRIBE_OK);
  ASSERT_GE(r.sampled.size(), 2u);
  EXPECT_GE(r.sampled[0], 30);
  EXPECT_LE(r.sampled[0], 33);
  EXPECT_EQ(r.sampled[1], 2) << "text follows the opening timestamp";
  for (int32_t t : r.sampled) EXPECT_NE(t, kNoTimestamps);
}

TEST(WhisperWindow, AbortStopsTheAttempt) {
  ScriptedDecoder dec([](int32_t k) { return peaked(1 + k % 20); }, std::vector<float>(kV, 0.0f));
  int polls = 0;
  WindowResult r;
  std::mt19937 rng(1);
  EXPECT_EQ(decode_window(dec, tiny_hparams(64), kEot, {26, 3}, 0, {.temperatures = {0.0f}, .timestamps = false}, rng,
                          [&] { return ++polls == 3; }, &r),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(polls, 3);
}

}  // namespace
