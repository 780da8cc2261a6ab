// Every family on a recording past what it was made for: each one's small random-weight file, its
// trained window, positions or context set small where the file holds them, and a clip well past
// them. No family refuses long audio or ends the process on it: each transcribes (with the warning
// its family logs past its window) or, where the decoder's own context or learned positions cannot
// hold the audio, refuses it with the status and message that say so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/include/transcribe.h"
#include "engine/models/canary/canary_test_model.h"
#include "engine/models/canary_qwen/canary_qwen_test_model.h"
#include "engine/models/funasr_nano/funasr_nano_test_model.h"
#include "engine/models/gigaam/gigaam_test_model.h"
#include "engine/models/granite/granite_test_model.h"
#include "engine/models/granite5_ctc/granite5_ctc_test_model.h"
#include "engine/models/granite_nar/granite_nar_test_model.h"
#include "engine/models/medasr/medasr_test_model.h"
#include "engine/models/moonshine/moonshine_test_model.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_test_model.h"
#include "engine/models/moss/moss_test_model.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "engine/models/qwen3_asr/qwen3_asr_test_model.h"
#include "engine/models/sensevoice/sensevoice_test_model.h"
#include "engine/models/sortformer/sortformer_test_model.h"
#include "engine/models/voxtral/voxtral_test_model.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_test_model.h"
#include "engine/models/whisper/whisper_test_model.h"
#include "engine/testing/family_checks.h"
#include "engine/testing/log_capture.h"

namespace velto::engine_testing {
namespace {

// What a run past the window gives.
enum class Outcome {
  kText,         // a transcript, possibly cut short at the family's output budget
  kDiarisation,  // the diariser's speaker turns (no text)
  kRefused,      // input too long for the decoder's context or learned positions
};

struct LongClip {
  const char* what;
  FillModel fill;
  double seconds;
  Outcome outcome;
  const char* message;  // a line the run logs (the warning past the window, the refusal), or null
};

bool decoded(transcribe_status st) {
  return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || st == TRANSCRIBE_ERR_OUTPUT_REPETITION;
}

// The context of the speech-LLM rows that refuse: 512 positions, which 30 seconds of audio tokens
// outgrow at every family's token rate.
constexpr uint32_t kShortContext = 512;

const std::vector<LongClip>& long_clips() {
  static const std::vector<LongClip> clips{
      // Past the positions the encoder was made for (50 frames, 4 s): a warning, and the text.
      {"parakeet (CTC) past its positions",
       [](GgufBuilder& b) {
         fill_parakeet_model(b, {.head = "ctc"});
         b.set_u32("stt.parakeet.encoder.pos_emb_max_len", 50);
       },
       12, Outcome::kText,
       "parakeet run: audio is 12.1 s (151 encoder frames), beyond the 50 frames (~4 s) this model's positions were "
       "made for; transcription may be degraded. Split long audio into shorter segments."},
      {"parakeet (TDT) past its positions",
       [](GgufBuilder& b) {
         fill_parakeet_model(b, {});
         b.set_u32("stt.parakeet.encoder.pos_emb_max_len", 50);
       },
       12, Outcome::kText, "parakeet run: audio is 12.1 s (151 encoder frames), beyond the 50 frames"},
      {"canary past its positions", [](GgufBuilder& b) { fill_canary_model(b, {.pos_emb_max_len = 50}); }, 12,
       Outcome::kText, "canary run: audio is 12.1 s (151 encoder frames), beyond the 50 frames (~4 s)"},
      {"cohere past its positions", [](GgufBuilder& b) { fill_cohere_model(b, {.pos_emb_max_len = 50}); }, 12,
       Outcome::kText, "cohere run: audio is 12.1 s (151 encoder frames), beyond the 50 frames (~4 s)"},
      {"sortformer past its positions",
       [](GgufBuilder& b) {
         fill_sortformer_model(b, {});
         b.set_u32("stt.sortformer.encoder.pos_emb_max_len", 50);
       },
       12, Outcome::kDiarisation, nullptr},
      {"gigaam past its 25 s", [](GgufBuilder& b) { fill_gigaam_model(b, {}); }, 30, Outcome::kText,
       "gigaam run: audio is 30.0 s, beyond the ~25 s window this model was trained on"},
      {"sensevoice past its 30 s", [](GgufBuilder& b) { fill_sensevoice_model(b, {}); }, 35, Outcome::kText,
       "sensevoice run: audio is 35.0 s, beyond the ~30 s window this model was trained on"},
      {"medasr past its rotary range", [](GgufBuilder& b) { fill_medasr_model(b, {.max_pos_emb = 50}); }, 12,
       Outcome::kText, "medasr run: audio is 11.9 s (298 encoder frames), beyond the 50-frame RoPE range"},
      {"granite5_ctc, whose attention is by blocks", [](GgufBuilder& b) { fill_granite5_ctc_model(b, {}); }, 30,
       Outcome::kText, nullptr},
      {"whisper over many of its windows", [](GgufBuilder& b) { fill_whisper_model(b, {}); }, 12, Outcome::kText,
       nullptr},
      // Its decoder's 12 positions end the text early; what it heard is kept.
      {"moonshine past its positions", [](GgufBuilder& b) { fill_moonshine_model(b, {}); }, 12, Outcome::kText,
       "moonshine run: output truncated at 12 tokens"},
      // The adapter's positions are a learned table of 64 rows.
      {"moonshine_streaming past its learned positions", [](GgufBuilder& b) { fill_moonshine_streaming_model(b, {}); },
       4, Outcome::kRefused, "exceed the model's 64 positions (at most 1280 ms of audio)"},
      // The speech-LLM families: past their encoders' windows within the context, then past it.
      {"canary_qwen", [](GgufBuilder& b) { fill_canary_qwen_model(b, {}); }, 20, Outcome::kText, nullptr},
      {"canary_qwen past its context",
       [](GgufBuilder& b) { fill_canary_qwen_model(b, {.max_positions = kShortContext}); }, 30, Outcome::kRefused,
       "canary_qwen run: input too long — 376 audio + 44 prompt tokens leave no room for output within the "
       "512-token context (need 676). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it"},
      {"funasr_nano", [](GgufBuilder& b) { fill_funasr_nano_model(b, {}); }, 20, Outcome::kText, nullptr},
      {"funasr_nano past its context",
       [](GgufBuilder& b) { fill_funasr_nano_model(b, {.max_positions = kShortContext}); }, 30, Outcome::kRefused,
       "funasr_nano run: input too long —"},
      {"granite", [](GgufBuilder& b) { fill_granite_model(b, {}); }, 20, Outcome::kText, nullptr},
      {"granite past its context", [](GgufBuilder& b) { fill_granite_model(b, {.max_positions = kShortContext}); }, 30,
       Outcome::kRefused, "granite run: input too long — 750 audio + 169 prompt tokens"},
      {"granite_nar", [](GgufBuilder& b) { fill_granite_nar_model(b, {}); }, 20, Outcome::kText, nullptr},
      {"granite_nar past its context",
       [](GgufBuilder& b) { fill_granite_nar_model(b, {.max_positions = kShortContext}); }, 30, Outcome::kRefused,
       "granite_nar run: input too long — 750 audio + 8 text tokens exceed the 512-token context"},
      {"moss", [](GgufBuilder& b) { fill_moss_model(b, {}); }, 20, Outcome::kText, nullptr},
      {"moss past its context", [](GgufBuilder& b) { fill_moss_model(b, {.max_positions = kShortContext}); }, 30,
       Outcome::kRefused, "moss run: input too long — 847 prompt + 256 generation exceed the 512-token context"},
      {"qwen3_asr", [](GgufBuilder& b) { fill_qwen3_asr_model(b, {}); }, 20, Outcome::kText, nullptr},
      {"qwen3_asr past its context", [](GgufBuilder& b) { fill_qwen3_asr_model(b, {.max_positions = kShortContext}); },
       30, Outcome::kRefused, "qwen3_asr run: input too long — 376 audio + 15 prompt tokens"},
      {"voxtral", [](GgufBuilder& b) { fill_voxtral_model(b, {}); }, 20, Outcome::kText, nullptr},
      {"voxtral past its context", [](GgufBuilder& b) { fill_voxtral_model(b, {.max_positions = kShortContext}); }, 30,
       Outcome::kRefused, "voxtral run: input too long — 750 audio tokens + 5 prompt exceed the 512-token context"},
      {"voxtral_realtime", [](GgufBuilder& b) { fill_voxtral_realtime_model(b, {}); }, 20, Outcome::kText, nullptr},
      {"voxtral_realtime past its context",
       [](GgufBuilder& b) { fill_voxtral_realtime_model(b, {.max_positions = kShortContext}); }, 60, Outcome::kRefused,
       "voxtral_realtime run: clip needs 824 positions > model max 512"},
  };
  return clips;
}

TEST(LongAudio, EveryFamilyTranscribesPastItsWindowOrSaysWhyNot) {
  for (const LongClip& c : long_clips()) {
    SCOPED_TRACE(c.what);
    FamilyFixture<> fixture(c.fill);
    ASSERT_EQ(fixture.status(), TRANSCRIBE_OK);
    const std::vector<float> audio = noisy_chirp(static_cast<int>(c.seconds * 16000), 200, 30);
    LogCapture log;
    const transcribe_status st = run_audio(fixture.loaded(), audio);
    const std::string text = transcribe_full_text(fixture.session());
    switch (c.outcome) {
      case Outcome::kText:
        EXPECT_TRUE(decoded(st)) << transcribe_status_string(st) << "\n" << log.dump();
        EXPECT_FALSE(text.empty()) << log.dump();
        break;
      case Outcome::kDiarisation: EXPECT_EQ(st, TRANSCRIBE_OK) << log.dump(); break;
      case Outcome::kRefused:
        EXPECT_EQ(st, TRANSCRIBE_ERR_INPUT_TOO_LONG) << log.dump();
        EXPECT_TRUE(text.empty());
        break;
    }
    if (c.outcome != Outcome::kRefused) {
      EXPECT_FALSE(log.contains("", TRANSCRIBE_LOG_ERROR)) << "no error on the way:\n" << log.dump();
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << c.message << "\n" << log.dump();
      const int32_t level = c.outcome == Outcome::kRefused ? TRANSCRIBE_LOG_ERROR : TRANSCRIBE_LOG_WARN;
      EXPECT_TRUE(log.contains(c.message, level)) << "logged at level " << level;
    }
  }
}

}  // namespace
}  // namespace velto::engine_testing
