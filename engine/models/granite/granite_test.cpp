// The granite family on small model files: loading and its refusals, the feature stacking, the
// position rows and block mask, the prompts of every variant and mode and the run check, the
// word-time and speaker parsers, runs through the flat interface (17 / 18 / 19, the budget's
// end), batch = single, and the encoder, Q-Former and decoder against an independent numpy
// forward pass, step by step for one run and for lock-step lanes.
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/core/backend.h"
#include "engine/core/session_compute.h"
#include "engine/decoding/repetition_guard.h"
#include "engine/decoding/speech_lm.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/granite/decoder.h"
#include "engine/models/granite/encoder.h"
#include "engine/models/granite/granite_test_model.h"
#include "engine/models/granite/model.h"
#include "engine/models/granite/names.h"
#include "engine/models/granite/prompt.h"
#include "engine/models/granite/transcript.h"
#include "engine/testing/decode_steps.h"
#include "engine/testing/family_checks.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

// The step times a test's step observer heard.
std::vector<int64_t> observed;

using namespace transcribe::granite;
using transcribe::SegmentResult;
using transcribe::SpeakerSegmentResult;
using transcribe::WordResult;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::GraniteSpec;
using velto::engine_testing::LogCapture;
using velto::engine_testing::ScopedEnv;
using velto::testing_support::TempDir;
namespace gn = transcribe::granite::names;

// These two bytes are the UTF-8 form of U+0120, which byte-level vocabularies use for a space. A
// piece kG + "hello" therefore decodes to " hello", and that is why the texts expected below begin
// with a blank.
const std::string kG = "\xC4\xA0";  // the byte-level pieces' leading blank

// The seed sets the utterances of one batch apart. Tests with several lanes give each lane its
// own, so that a result handed to the wrong lane has a chance to show up as a mismatch.
std::vector<float> gr_chirp(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 200, 900, seed); }

// Both accessors cast without a check, so they hold only after a load that returned TRANSCRIBE_OK
// for a granite file. After a refusal the model pointer is null, and the refusal test looks at the
// base's member directly instead of going through m().
struct GrLoaded : velto::engine_testing::LoadedModel {
  GraniteSession* s() const { return static_cast<GraniteSession*>(session.get()); }
  const GraniteModel* m() const { return static_cast<const GraniteModel*>(model.get()); }
};

// The fixture is built in three steps: the spec fills the builder, the edit changes what the spec
// wrote, and the file is saved and loaded. An edit can therefore break a single key of an
// otherwise valid file. The name within the directory is fixed, so a second call with the same
// TempDir replaces the first file. A failed write returns TRANSCRIBE_ERR_FILE_NOT_FOUND, which the
// refusal test, waiting for TRANSCRIBE_ERR_GGUF_LOAD, can't mistake for a refusal.
transcribe_status gr_write_and_load(const TempDir& dir, const GraniteSpec& spec, GrLoaded* out,
                                    const std::function<void(GgufBuilder&)>& edit = {},
                                    const velto::engine_testing::SessionChoice& choice = {},
                                    const std::filesystem::path& dump = {}) {
  GgufBuilder b;
  fill_granite_model(b, spec, dump);
  // The default argument is an empty std::function, and calling one throws, hence the test before
  // the call.
  if (edit) edit(b);
  const auto path = dir.path() / "granite.gguf";
  if (!b.write(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  return velto::engine_testing::load_with_session(path, out, choice);
}

// The parameters start from the interface's own defaults, so a test case states just the fields it
// changes.
transcribe_run_params gr_params() {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  return rp;
}

// The outcome of one run, held by value so that several runs of the same session can be compared
// afterwards.
struct GrRun {
  transcribe_status status;
  std::string text, raw;
};

// Runs one utterance and copies both texts out, whatever the status: a run stopped by the
// repetition guard or by its budget still has text that the tests look at. The copies are made
// from C strings and so end at the first NUL byte; the batch test reads the session's own strings
// for that reason.
GrRun gr_run(const GrLoaded& l, const std::vector<float>& audio, const transcribe_run_params* rp = nullptr) {
  GrRun r;
  r.status = transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), rp);
  const char* t = transcribe_full_text(l.session.get());
  const char* raw = transcribe_raw_text(l.session.get());
  // Building a std::string from a null pointer is undefined, so a missing text becomes an empty
  // one.
  r.text = t ? t : "";
  r.raw = raw ? raw : "";
  return r;
}

// Turns the repetition guard off for one scope (the guard reads its switch once, so it is read
// again on entry and on exit).
class GrGuardOff {
 public:
  // With `on` false the environment stays as it is and just the switch is read anew, which lets a
  // test make the object unconditionally and pass its condition. The variable has to be set before
  // the reset; the other way round, the guard could read its switch while the variable is still
  // missing.
  explicit GrGuardOff(bool on = true) {
    if (on) env_.emplace("TRANSCRIBE_NO_REPETITION_GUARD", "1");
    transcribe::internal::repetition_guard_reset_switch();
  }
  // The variable is withdrawn by hand before the reset. Left to the member's own destructor it
  // would go after this body has run, so it would still be set at the moment of the reset.
  ~GrGuardOff() {
    env_.reset();
    transcribe::internal::repetition_guard_reset_switch();
  }
  GrGuardOff(const GrGuardOff&) = delete;
  GrGuardOff& operator=(const GrGuardOff&) = delete;

 private:
  // An optional, because the variable may not be set at all and because the destructor has to end
  // it at a chosen point.
  std::optional<ScopedEnv> env_;
};

// EXPECT_EQ rather than ASSERT_EQ, since a fatal assertion can't be used in a function that
// returns a value. A failed encoding is reported with its text, and the caller goes on with
// whatever ids there are.
std::vector<int32_t> gr_encode(const transcribe::Tokenizer& tok, const std::string& text) {
  std::vector<int32_t> ids;
  EXPECT_EQ(tok.encode(text, ids), TRANSCRIBE_OK) << text;
  return ids;
}

// ---- Loading -----------------------------------------------------------------------------------

TEST(Granite, LoadsWithItsCapabilitiesAndContextBudget) {
  // A case changes a fresh default spec and names what the loaded model must then report. The
  // first case leaves the spec alone and shows that a file with no variant set reports
  // "granite-speech".
  struct Case {
    const char* what;
    std::function<void(GraniteSpec&)> change;
    const char* variant;
    int32_t max_timestamps;
    bool diarization;
  };
  const Case cases[] = {
      {"defaults", [](GraniteSpec&) {}, "granite-speech", TRANSCRIBE_TIMESTAMPS_NONE, false},
      {"word timestamps and speakers",
       [](GraniteSpec& s) {
         s.word_timestamps = true;
         s.diarization = true;
         s.variant = gn::kVariantPlus;
       },
       gn::kVariantPlus, TRANSCRIBE_TIMESTAMPS_WORD, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraniteSpec spec;
    c.change(spec);
    TempDir dir;
    GrLoaded l;
    LogCapture log;
    ASSERT_EQ(gr_write_and_load(dir, spec, &l), TRANSCRIBE_OK) << log.dump();
    EXPECT_STREQ(transcribe_model_arch_string(l.model.get()), "granite_speech");
    EXPECT_STREQ(transcribe_model_variant_string(l.model.get()), c.variant);
    EXPECT_EQ(l.m()->capabilities.max_timestamp_kind, c.max_timestamps);
    EXPECT_TRUE(l.m()->capabilities.supports_translate);
    // The interface answers with an int, so the bool of the case is turned into 1 or 0 for the
    // comparison.
    EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_DIARIZATION), c.diarization ? 1 : 0);
    EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_VOCABULARY), 1);
    EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX), 1);
    EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_CONTEXT_PROMPT), 0);
    // Windows of 6 stacked frames give 3 tokens of 40 ms each; 4096 − 320 positions hold 1258
    // windows of 6 × 160 × 2 samples at 16 kHz.
    EXPECT_EQ(l.m()->capabilities.max_audio_ms, uint64_t{6} * 160 * 1258 * 2000 / 16000);
    // The two reserves add up to the 320 positions that the audio limit above leaves free: 64 for
    // the prompt and 256 for the output.
    const transcribe::ContextBudget& cb = l.m()->context_budget;
    EXPECT_TRUE(cb.present);
    EXPECT_EQ(cb.context_length, 4096);
    EXPECT_EQ(cb.prompt_reserve, 64);
    EXPECT_EQ(cb.output_reserve, 256);
    // A window is 6 stacked frames of 2 mel frames with a hop of 160 samples, so 1920 samples or
    // 120 ms. Spread over its 3 tokens that is 40 ms a token.
    EXPECT_DOUBLE_EQ(cb.audio_ms_per_token, 40.0);
    // The product is 64 cached values for one position. The factor 8 is the decoder's head width,
    // 32 over 4 heads.
    EXPECT_EQ(cb.kv_values_per_position, 2 * 2 * 2 * 8);
    EXPECT_GE(l.m()->special.start_of_role, 0);
  }
  // A context of 320 positions or less leaves no room for audio; a file without role pieces
  // loads and prompts in the plain form.
  GraniteSpec spec;
  // Exactly the two reserves together: 320 - 320 leaves no position for a window, and the limit is
  // then 0 rather than a negative number wrapped round in an unsigned type.
  spec.max_positions = 320;
  spec.chat = false;
  TempDir dir;
  GrLoaded l;
  ASSERT_EQ(gr_write_and_load(dir, spec, &l), TRANSCRIBE_OK);
  EXPECT_EQ(l.m()->capabilities.max_audio_ms, 0u);
  // An id of -1 marks a piece that the vocabulary doesn't have. The prompt test below shows that
  // such a model is prompted in the plain form.
  EXPECT_EQ(l.m()->special.start_of_role, -1);
  EXPECT_EQ(l.m()->special.end_of_role, -1);
  // With a downsample rate of 0 the function counts 3 tokens a window. 4096 - 320 = 3776 positions
  // then hold 1258 whole windows (3774 tokens), and 1258 windows of 120 ms are 150960 ms. The
  // uint64_t in the expected value is needed: before the division the product reaches 2415360000,
  // more than a 32-bit int can hold.
  EXPECT_EQ(max_audio_ms(6, 0, 160, 16000, 4096, 320), uint64_t{6} * 160 * 1258 * 2000 / 16000) << "no rate: 3";
  // A window of 1 over a rate of 2 is 0 tokens in integer division. The free positions can't be
  // divided by that, so the answer has to be 0 before any such division.
  EXPECT_EQ(max_audio_ms(1, 2, 160, 16000, 4096, 320), 0u) << "a window shorter than the rate gives no token";
}

// A case damages one thing in a file that would otherwise load and names the message that must be
// logged. The message matters as much as the status: every refusal here has the same status, so
// the text alone tells whether the intended check fired or another one got there first.
TEST(Granite, RefusesBrokenFiles) {
  struct Case {
    const char* what;
    std::function<void(GraniteSpec&)> spec;
    std::function<void(GgufBuilder&)> edit;
    const char* message;
  };
  // A case has two ways to change the file: through the spec before the builder is filled, or
  // through an edit afterwards. These two lambdas stand for the way a case doesn't use.
  auto none = [](GraniteSpec&) {};
  auto keep = [](GgufBuilder&) {};
  const Case cases[] = {
      {"missing key", none, [](GgufBuilder& b) { b.remove_key(gn::kEncContextSize); },
       "granite: required KV \"stt.granite.encoder.context_size\" missing or wrong type"},
      {"cat_hidden_layers of strings", none,
       [](GgufBuilder& b) { b.set_str_array(gn::kEncCatHiddenLayers, {"1"}); },
       "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
      {"zero heads", none, [](GgufBuilder& b) { b.set_u32(gn::kEncNHeads, 0); }, "granite: encoder hparams must be positive"},
      {"heads x head size", none, [](GgufBuilder& b) { b.set_u32(gn::kEncHeadDim, 4); },
       "granite: encoder n_heads * head_dim (2 * 4) != hidden (16)"},
      {"context past the table", none, [](GgufBuilder& b) { b.set_u32(gn::kEncContextSize, 9); },
       "granite: context_size (9) > max_pos_emb (8)"},
      {"even kernel", none, [](GgufBuilder& b) { b.set_u32(gn::kEncConvKernelSize, 4); },
       "granite: encoder conv_kernel_size (4) must be odd"},
      {"projector width", none, [](GgufBuilder& b) { b.set_u32(gn::kPrjEncoderHiddenSize, 16); },
       "granite: prj.encoder_hidden_size (16) does not match hidden*(1+|cat_hidden_layers|) = 16 * (1 + 1) = 32"},
      {"capture out of range", none, [](GgufBuilder& b) { b.set_i32_array(gn::kEncCatHiddenLayers, {2}); },
       "granite: cat_hidden_layers entry 2 out of range [0, 2)"},
      {"negative capture", none, [](GgufBuilder& b) { b.set_i32_array(gn::kEncCatHiddenLayers, {-1}); },
       "granite: cat_hidden_layers entry -1 out of range [0, 2)"},
      {"capture 0", none, [](GgufBuilder& b) { b.set_i32_array(gn::kEncCatHiddenLayers, {0}); },
       "granite: cat_hidden_layers entry 0 names no block"},
      {"repeated capture",
       [](GraniteSpec& s) {
         // With three layers entry 1 lies inside [0, 3) and isn't 0, so the range check and the
         // check for entry 0 both pass and the repetition is what remains to be refused.
         s.enc.layers = 3;
         s.cat_hidden_layers = {1, 1};
       },
       keep, "granite: cat_hidden_layers entry 1 is repeated"},
      {"projector heads", none, [](GgufBuilder& b) { b.set_u32(gn::kPrjNHeads, 3); },
       "granite: projector hidden (16) not divisible by n_heads (3)"},
      {"projector act", none, [](GgufBuilder& b) { b.set_str(gn::kPrjHiddenAct, "relu"); },
       "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
      {"projector positions", none, [](GgufBuilder& b) { b.set_str(gn::kPrjPositionEmbeddingType, "rotary"); },
       "granite: unsupported projector position_embedding_type \"rotary\" (only absolute)"},
      {"kv heads", none, [](GgufBuilder& b) { b.set_u32(gn::kDecNKvHeads, 3); },
       "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"decoder width", none, [](GgufBuilder& b) { b.set_u32(gn::kDecHeadDim, 4); },
       "granite: dec n_heads * head_dim (4 * 4) != hidden (32)"},
      {"decoder act", none, [](GgufBuilder& b) { b.set_str(gn::kDecHiddenAct, "gelu"); },
       "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"multiplier 0", none, [](GgufBuilder& b) { b.set_f32(gn::kDecResidualMultiplier, 0.0f); },
       "granite: decoder multipliers must be > 0 (emb=1.5, logits=2, attn=0.3, residual=0)"},
      {"front end type", none, [](GgufBuilder& b) { b.set_str(gn::kFeType, "fbank"); },
       "granite: unsupported frontend type \"fbank\""},
      {"normalisation", none, [](GgufBuilder& b) { b.set_str(gn::kFeNormalize, "per_feature"); },
       "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
      {"mel norm", none, [](GgufBuilder& b) { b.set_str(gn::kFeMelNorm, "slaney"); },
       "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      {"input width", none, [](GgufBuilder& b) { b.set_u32(gn::kFeNumMels, 20); },
       "granite: encoder input_dim (32) != 2 * num_mels (20)"},
      {"tokens per window", none, [](GgufBuilder& b) { b.set_u32(gn::kWindowSize, 8); },
       "granite: window_size / downsample_rate (8 / 2) must be a positive multiple of 3"},
      {"no downsample rate", none, [](GgufBuilder& b) { b.set_u32(gn::kDownsampleRate, 0); },
       "granite: window_size / downsample_rate (6 / 0) must be a positive multiple of 3"},
      {"no audio piece", none,
       [](GgufBuilder& b) {
         // The piece is renamed, not removed. The number of pieces stays the same and still agrees
         // with the decoder's vocabulary size, so the load fails on the missing name and not on
         // the count.
         auto pieces = velto::engine_testing::granite_test_pieces({});
         std::replace(pieces.begin(), pieces.end(), std::string(gn::kAudioPiece), std::string("<|aud|>"));
         b.set_str_array("tokenizer.ggml.tokens", pieces);
       },
       "granite: tokenizer missing required piece \"<|audio|>\""},
      {"vocabulary size", none,
       [](GgufBuilder& b) {
         // One more than the tokenizer has. The expected message is cut before the two counts, so
         // the case doesn't depend on how many pieces the fixture holds.
         b.set_u32(gn::kDecVocabSize, static_cast<uint32_t>(velto::engine_testing::granite_test_pieces({}).size() + 1));
       },
       "granite: tokenizer vocab"},
      {"separate head missing", none,
       [](GgufBuilder& b) { b.set_bool(gn::kDecTieEmbeddings, false); },
       "granite: missing tensor \"dec.output.weight\""},
      {"gate and up of two types", none,
       [](GgufBuilder& b) { b.add_random_tensor("dec.blocks.1.ffn.gate.weight", GGML_TYPE_F16, {32, 48}, 5); },
       "granite: ffn gate/up dtype mismatch at dec layer 1"},
      {"convolution kernel BF16", none,
       [](GgufBuilder& b) { b.add_tensor("enc.blocks.0.conv.depthwise.weight", GGML_TYPE_BF16, {5, 1, 32}); },
       "enc.blocks.0.conv.depthwise.weight"},
      {"query of the wrong shape", none, [](GgufBuilder& b) { b.add_tensor(gn::kPrjQuery, GGML_TYPE_F32, {16, 2, 1}); },
       "proj.query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraniteSpec spec;
    c.spec(spec);
    TempDir dir;
    GrLoaded l;
    LogCapture log;
    // EXPECT instead of ASSERT, so one wrong case doesn't hide the outcome of those after it.
    EXPECT_EQ(gr_write_and_load(dir, spec, &l, c.edit), TRANSCRIBE_ERR_GGUF_LOAD);
    // A refused file must leave no model behind, not even a partly loaded one.
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
  // Tied embeddings leave a present but ill-shaped separate head alone.
  TempDir dir;
  GrLoaded l;
  EXPECT_EQ(gr_write_and_load(dir, {}, &l, [](GgufBuilder& b) { b.add_tensor(gn::kDecOutput, GGML_TYPE_F32, {3, 3}); }),
            TRANSCRIBE_OK);
}

// ---- Features, positions, masks ------------------------------------------------------------------

TEST(Granite, StacksMelFramesInPairs) {
  TempDir dir;
  GrLoaded l;
  ASSERT_EQ(gr_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  // A reference into the loaded model, valid for as long as `l` lives.
  const transcribe::MelFrontend& fe = *l.m()->mel;
  // The front end keeps n / 160 frames: 1 frame is refused, 2 and 3 give one stacked frame.
  struct Case {
    int32_t samples;
    transcribe_status status;
    int32_t stacked;
  };
  // In numbers: 200 samples give 1 mel frame, which makes no pair; 320 give 2 and so one pair; 480
  // give 3, of which the last has no partner and is dropped; 1600 give 10 and so 5 pairs.
  for (const Case c : {Case{200, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0}, Case{320, TRANSCRIBE_OK, 1},
                       Case{480, TRANSCRIBE_OK, 1}, Case{1600, TRANSCRIBE_OK, 5}}) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> audio = gr_chirp(c.samples);
    std::vector<float> stacked;
    // Starts at a value that no successful call returns, so a call that forgets to set it is
    // noticed.
    int32_t frames = -1;
    ASSERT_EQ(mel_and_stack(fe, audio.data(), c.samples, 2, &stacked, &frames), c.status);
    if (c.status != TRANSCRIBE_OK) continue;
    EXPECT_EQ(frames, c.stacked);
    std::vector<float> mel;
    int32_t n_mels = 0, T = 0;
    ASSERT_EQ(fe.compute(audio.data(), audio.size(), mel, n_mels, T, 2, 0), TRANSCRIBE_OK);
    ASSERT_EQ(stacked.size(), static_cast<size_t>(frames) * 2 * n_mels);
    for (int32_t i = 0; i < frames; ++i) {
      for (int32_t m = 0; m < n_mels; ++m) {
        // The two layouts differ. The front end stores band by band (m * T + t), the stacked form
        // frame by frame, with two mel frames side by side in a row. With 16 bands and T = 10, row
        // 1 and band 3 give stacked[35] = mel[32] and, for the second frame of the pair,
        // stacked[51] = mel[33]. The stride is T and not 2 * frames, as the two differ when T is
        // odd. Stacking is plain copying, hence the exact comparison.
        EXPECT_EQ(stacked[static_cast<size_t>(i * 2 * n_mels + m)], mel[static_cast<size_t>(m * T + 2 * i)]);
        EXPECT_EQ(stacked[static_cast<size_t>(i * 2 * n_mels + n_mels + m)], mel[static_cast<size_t>(m * T + 2 * i + 1)]);
      }
    }
  }
  std::vector<float> stacked;
  int32_t frames = 0;
  EXPECT_EQ(mel_and_stack(fe, nullptr, 100, 1, &stacked, &frames), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(Granite, PositionRowsAndBlockMasks) {
  // The arguments are the block length L and the largest distance in the table. The distances run
  // from L - 1 down to -(L - 1) and are shifted by the table's middle: for L = 4 and 8 that is 8 +
  // 3 = 11 down to 8 - 3 = 5, or 2 * L - 1 = 7 rows. A block of one frame needs just the middle
  // row.
  EXPECT_EQ(rel_pos_rows(4, 8), (std::vector<int32_t>{11, 10, 9, 8, 7, 6, 5}));
  EXPECT_EQ(rel_pos_rows(1, 3), (std::vector<int32_t>{3}));
  struct Case {
    int32_t L, valid, first_hidden;  // first masked column (L: none)
  };
  // With 1 or 3 valid frames the columns from there on are hidden. A count of 0, of L or beyond L
  // hides nothing. For 0 this matters: a row hidden throughout would leave the softmax nothing but
  // minus infinity, and its result would be NaN.
  for (const Case c : {Case{4, 1, 1}, Case{4, 3, 3}, Case{4, 0, 4}, Case{4, 4, 4}, Case{4, 9, 4}}) {
    SCOPED_TRACE(c.valid);
    const std::vector<float> m = last_block_mask(c.L, c.valid);
    ASSERT_EQ(m.size(), 16u);
    // The mask is the same in each row, because it hides keys (columns) and not queries. A 0
    // leaves an attention score as it is, while minus infinity brings its weight to 0 after the
    // softmax.
    for (int32_t r = 0; r < c.L; ++r) {
      for (int32_t col = 0; col < c.L; ++col) {
        const float v = m[static_cast<size_t>(r * c.L + col)];
        if (col < c.first_hidden) {
          EXPECT_EQ(v, 0.0f) << r << "," << col;
        } else {
          EXPECT_TRUE(std::isinf(v) && v < 0) << r << "," << col;
        }
      }
    }
  }
  // T a multiple of L needs no padding; one frame into a new block leaves one valid key.
  ggml_init_params ip{.mem_size = 1 << 20, .mem_buffer = nullptr, .no_alloc = true};
  // With no_alloc the context holds tensor descriptions and no data. The checks below may
  // therefore read shapes and pointers but not values.
  ggml_context* ctx = ggml_init(ip);
  EncoderShape e;
  e.hidden = 16;
  e.input_dim = 32;
  e.context_size = 4;
  // 8 frames in blocks of 4 are exactly 2 blocks, and the last one counts as fully valid with 4
  // frames rather than 0.
  const EncoderInputs whole = encoder_inputs(ctx, e, 8);
  EXPECT_EQ(whole.zero_pad, nullptr);
  EXPECT_EQ(whole.n_blocks, 2);
  EXPECT_EQ(whole.last_valid, 4);
  const EncoderInputs one_more = encoder_inputs(ctx, e, 9);
  ASSERT_NE(one_more.zero_pad, nullptr);
  // 9 frames need 3 blocks, that is 12 places, so 3 rows of padding. Of the last block one frame
  // is real: 9 - 2 * 4 = 1.
  EXPECT_EQ(one_more.zero_pad->ne[1], 3);
  EXPECT_EQ(one_more.n_blocks, 3);
  EXPECT_EQ(one_more.last_valid, 1);
  // The mask has one layer for each of the 3 blocks, even though padding sits in the last one
  // alone.
  EXPECT_EQ(one_more.block_mask->ne[2], 3);
  ggml_free(ctx);
}

// ---- Runs through the flat interface -------------------------------------------------------------

TEST(Granite, TranscribesThroughTheFlatInterface) {
  TempDir dir;
  GrLoaded l;
  LogCapture log;
  ASSERT_EQ(gr_write_and_load(dir, {}, &l), TRANSCRIBE_OK) << log.dump();
  const GrRun r = gr_run(l, gr_chirp(16000));
  ASSERT_EQ(r.status, TRANSCRIBE_OK) << log.dump();
  // In plain transcription nothing is trimmed: the text keeps the first piece's leading blank and
  // equals the raw text.
  EXPECT_EQ(r.text, " hello world");
  EXPECT_EQ(r.raw, " hello world");
}


// ---- The numpy reference --------------------------------------------------------------------------

struct ReferenceCase {
  const char* name;
  std::vector<int32_t> lanes;  // samples per utterance; more than one runs the lock-step batch
  // True for a decoder whose weights are set so that it speaks the spec's answer, false for random
  // weights. The first kind tests a known text, the second the arithmetic with values that have no
  // pattern.
  bool program_chain;
  float rms_eps;
};

// For each case the test writes the weights, the front end's settings, the samples and the prompts
// to disk, runs the Python reference once over all lanes, then lets the engine decode and
// compares: first the logits step by step, then for each lane the features, the encoder's and
// Q-Former's output and the decoded text. The order matters, since the reference's files must
// exist before the engine's run is checked against them.
TEST(Granite, MatchesTheNumpyReference) {
  // F32 caches throughout, so float32 against float64 is all that separates the two. The
  // random decoders' epsilon is large enough that a wrong one moves the logits.
  const ReferenceCase cases[] = {
      {"programmed chain", {16000}, true, 1e-6f},
      {"random decoder", {20000}, false, 1e-2f},
      {"random decoder, lanes of unequal prompts", {16000, 7000, 0, 24000}, false, 1e-2f},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto ref = dir.path() / "ref";
    // Made before the load, because the fixture's dump and the front end's settings are both
    // written into this directory.
    std::filesystem::create_directories(ref);
    GraniteSpec spec;
    spec.program_chain = c.program_chain;
    spec.rms_eps = c.rms_eps;
    // Five pieces instead of the usual two words, for more decode steps to compare.
    spec.answer = {kG + "hello", kG + "world", kG + "again", kG + "and", kG + "more"};
    // A random decoder reads its tokens off a head of its own: against the tied embedding it
    // falls into a loop of one or two tokens.
    if (!c.program_chain) spec.tied = false;
    GrLoaded l;
    ASSERT_EQ(gr_write_and_load(dir, spec, &l, {}, {.n_threads = 1, .kv_type = 1}, ref), TRANSCRIBE_OK);
    // The settings are taken from the saved model file, so the reference computes its features
    // from the values the engine has loaded.
    ASSERT_TRUE(velto::engine_testing::write_frontend_settings(dir.path() / "granite.gguf", ref / "frontend.json"));
    const GraniteModel* m = l.m();
    const GraniteHParams& hp = m->hparams;
    const int32_t V = hp.dec.vocab_size;
    const bool batched = c.lanes.size() > 1;

    std::vector<int32_t> prefix, suffix;
    // Null parameters ask for the default prompt. The same ids go to the reference, so both sides
    // decode from identical input.
    ASSERT_EQ(build_prompt(*m, nullptr, 1000, &prefix, &suffix), TRANSCRIBE_OK);
    std::vector<std::vector<float>> audio;
    std::vector<std::filesystem::path> lane_dirs, step_refs;
    // One BLAS thread: the reference's products are small, and idle BLAS threads spin.
    std::string cmd = std::string("OPENBLAS_NUM_THREADS=1 /usr/bin/python3 ") + VELTO_GRANITE_REFERENCE + " " + ref.string();
    // Collects the different audio lengths in tokens, to show below that the lock-step case really
    // has prompts of unequal length.
    std::set<int32_t> audio_tokens;
    std::vector<std::vector<float>> stacked(c.lanes.size());  // the engine's features of each lane
    for (size_t i = 0; i < c.lanes.size(); ++i) {
      // A lane of 0 samples stands for a missing utterance. It still gets an entry in each of
      // these lists, with an empty path for its steps, so that index i means the same lane
      // everywhere, but it gets no directory and isn't passed to the reference.
      audio.push_back(c.lanes[i] > 0 ? gr_chirp(c.lanes[i], static_cast<uint32_t>(i + 1)) : std::vector<float>{});
      lane_dirs.push_back(dir.path() / ("lane" + std::to_string(i)));
      step_refs.push_back(c.lanes[i] > 0 ? lane_dirs.back() / "steps.f32" : std::filesystem::path{});
      if (c.lanes[i] == 0) continue;
      std::filesystem::create_directories(lane_dirs.back());
      int32_t T = 0;
      ASSERT_EQ(mel_and_stack(*m->mel, audio.back().data(), c.lanes[i], 2, &stacked[i], &T), TRANSCRIBE_OK);
      velto::engine_testing::write_f32_file(lane_dirs.back() / "samples.f32", audio.back());
      // The last window is filled up, hence the rounding up, and a window gives 3 tokens. 16000
      // samples are 100 mel frames, 50 stacked frames, 9 windows and 27 tokens; 7000 samples give
      // 12 tokens and 24000 give 39.
      const int32_t n_audio = (T + hp.window_size - 1) / hp.window_size * hp.queries_per_window();
      audio_tokens.insert(n_audio);
      // The stream lives in the loop's body, so it is closed and flushed at the end of each round,
      // well before the reference reads the file.
      std::ofstream p(lane_dirs.back() / "prompt.txt");
      // The first two numbers say where the audio begins and how many positions it takes. The
      // zeros written below hold those positions open, so the list has the full length of the
      // prompt.
      p << prefix.size() << ' ' << n_audio << ' ' << hp.eos_id << " 16\n";
      for (int32_t id : prefix) p << id << ' ';
      for (int32_t a = 0; a < n_audio; ++a) p << "0 ";
      for (int32_t id : suffix) p << id << ' ';
      p << '\n';
      cmd += " " + lane_dirs.back().string();
    }
    if (batched) {
      // Lanes of equal length would need no padding against one another, and the case would then
      // prove nothing about unequal prompts. The three lengths are 27, 12 and 39.
      ASSERT_EQ(audio_tokens.size(), 3u) << "the lanes' prompts should all differ in length";
    }
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    // Random weights may loop within a few tokens: the guard stays off so the engine decodes as
    // far as the reference.
    std::optional<GrGuardOff> no_guard;
    if (!c.program_chain) no_guard.emplace();
    // The check dumps tensors during the run. This switch lets the batch path work while dumping,
    // for this scope.
    velto::engine_testing::ScopedTestSwitch batch_dumps(&set_batch_while_dumping_for_testing, true);
    velto::engine_testing::DecodeStepsCheck check;
    check.dump_dir = dir.path() / "dumps";
    // The batched and the single path dump the logits of the prompt under different names.
    check.prompt_logits = batched ? "prefill.logits" : "dec.logits_raw";
    check.reference = step_refs;
    check.n_vocab = V;
    // Wide enough for float32 rounding, and far below the margin of 5e-3 between tokens that is
    // required further down.
    check.tolerance = 1e-4;
    // The pointers borrow the buffers in `audio`, which outlive the run. A null pointer with
    // length 0 marks the missing lane.
    std::vector<const float*> ptrs;
    std::vector<int32_t> lengths;
    for (const auto& a : audio) {
      ptrs.push_back(a.empty() ? nullptr : a.data());
      lengths.push_back(static_cast<int32_t>(a.size()));
    }
    GrRun single;
    const velto::engine_testing::DecodeStepsReport steps = velto::engine_testing::check_decode_steps(check, [&] {
      if (batched) {
        // run_batch is called directly here, so the test empties the list itself; otherwise
        // results of an earlier run could shift the index by which the lanes are read below.
        l.s()->utterances.clear();
        return run_batch(l.session.get(), ptrs.data(), lengths.data(), static_cast<int32_t>(ptrs.size()), nullptr);
      }
      single = gr_run(l, audio[0]);
      return single.status;
    });
    EXPECT_TRUE(steps.ok) << steps.message;
    std::printf("%s: %d decode steps a lane within %.3g of numpy\n", c.name, steps.steps, steps.worst);
    // The texts are copied now because the loop below runs each utterance again on the same
    // session, and that replaces the session's results.
    std::vector<std::string> raws(c.lanes.size(), single.raw);
    if (batched) {
      ASSERT_EQ(l.s()->utterances.size(), c.lanes.size());
      for (size_t i = 0; i < c.lanes.size(); ++i) raws[i] = l.s()->utterances[i].raw_text;
    }

    for (size_t i = 0; i < c.lanes.size(); ++i) {
      if (c.lanes[i] == 0) continue;
      SCOPED_TRACE(i);
      const std::string& raw = raws[i];
      // The features are compared before anything that depends on them, so a difference in the
      // front end shows under its own name and not as a wrong encoder.
      EXPECT_LT(velto::engine_testing::max_abs_diff(velto::engine_testing::read_f32_file(lane_dirs[i] / "stacked.f32"),
                                                    stacked[i]),
                1e-4)
          << "the file's front end";
      // The encoder and the Q-Former of this utterance, from a run of its own.
      gr_run(l, audio[i]);
      EXPECT_LT(velto::engine_testing::max_abs_diff(velto::engine_testing::read_f32_file(lane_dirs[i] / "enc_out.f32"),
                                                    l.s()->enc_out),
                1e-4);
      EXPECT_LT(velto::engine_testing::max_abs_diff(
                    velto::engine_testing::read_f32_file(lane_dirs[i] / "proj_out.f32"), l.s()->audio),
                1e-4);
      std::ifstream tf(lane_dirs[i] / "tokens.txt");
      std::string line, key;
      std::getline(tf, line);
      std::istringstream ids(line);
      std::vector<int32_t> want;
      for (int32_t id; ids >> id;) want.push_back(id);
      double margin = 0;
      tf >> key >> margin;
      // The engine's logits may differ from the reference by up to 1e-4, which moves the gap
      // between two tokens by 2e-4 at most. With a margin above 5e-3 the same token wins on both
      // sides, so the texts can be compared exactly.
      EXPECT_GT(margin, 5e-3) << "fixture too close to a tie";
      if (!c.program_chain) {
        // A decoder that repeats one or two tokens could agree with the reference even if its
        // cache or positions were wrong, so the fixture has to yield at least three different
        // ones.
        EXPECT_GE(std::set<int32_t>(want.begin(), want.end()).size(), 3u) << "fixture decodes too few tokens";
      }
      const std::string want_text = m->vocab.decode(want.data(), static_cast<int64_t>(want.size()));
      // If the reference ended with the end token, the whole text must agree; the engine leaves
      // that token out of its raw text, so its piece is added for the comparison. If the reference
      // stopped for another reason, the engine may have gone further, and just the part both have
      // is compared.
      if (!want.empty() && want.back() == hp.eos_id) {
        EXPECT_EQ(want_text, raw + m->vocab.token_to_piece(hp.eos_id));
      } else {
        EXPECT_EQ(raw.substr(0, want_text.size()), want_text);
      }
    }
  }
}


// ---- Prompts and the run check ---------------------------------------------------------------------

// The chat form's token lists for `instruction` (and a transcript prefix's ids).
std::pair<std::vector<int32_t>, std::vector<int32_t>> gr_chat(const GraniteModel& m, const std::string& system,
                                                               const std::string& instruction,
                                                               const std::vector<int32_t>& tail = {}) {
  // Builds the expected chat prompt independently of build_prompt. The first list ends after the
  // user's header, where the audio goes, and the second starts with the instruction that follows
  // the audio. Role and end markers are added by id, and the text between them is encoded piece by
  // piece, so no merge can cross a marker.
  const transcribe::Tokenizer& tok = m.vocab;
  const GraniteSpecialTokens& sp = m.special;
  auto cat = [](std::vector<int32_t>& out, const std::vector<int32_t>& in) { out.insert(out.end(), in.begin(), in.end()); };
  std::vector<int32_t> pre{sp.start_of_role}, suf;
  cat(pre, gr_encode(tok, "system"));
  pre.push_back(sp.end_of_role);
  cat(pre, gr_encode(tok, system));
  pre.push_back(sp.end_of_text);
  cat(pre, gr_encode(tok, "\n"));
  pre.push_back(sp.start_of_role);
  cat(pre, gr_encode(tok, "user"));
  pre.push_back(sp.end_of_role);
  cat(suf, gr_encode(tok, instruction));
  suf.push_back(sp.end_of_text);
  cat(suf, gr_encode(tok, "\n"));
  suf.push_back(sp.start_of_role);
  cat(suf, gr_encode(tok, "assistant"));
  suf.push_back(sp.end_of_role);
  // A transcript prefix comes after the assistant's header, so the model sees it as the start of
  // its own answer and carries on from there.
  cat(suf, tail);
  return {pre, suf};
}

// A case loads a model of one variant, builds the prompt for one set of run parameters and
// compares both token lists with those of gr_chat. Refused cases have an empty instruction and are
// judged by status and message alone.
TEST(Granite, PromptsOfEveryVariantAndMode) {
  struct Case {
    const char* what;
    std::string variant;
    std::function<void(transcribe_run_params&)> params;
    transcribe_status status;
    std::string instruction;  // empty with a refusal
    const char* message;      // logged, or null
    bool plus_system = false;
    std::string prefix_text;  // a transcript prefix's text after the assistant's header
  };
  const char* terms[] = {"alpha", "beta"};
  auto keywords = [&](transcribe_run_params& p) {
    p.vocabulary = terms;
    p.n_vocabulary = 2;
  };
  // The returned lambda keeps the bare pointer. That is enough here, because the targets are
  // string literals or null.
  auto translate = [](const char* target) {
    return [target](transcribe_run_params& p) {
      p.task = TRANSCRIBE_TASK_TRANSLATE;
      p.target_language = target;
    };
  };
  auto words = [](transcribe_run_params& p) { p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD; };
  auto speakers = [](transcribe_run_params& p) { p.diarize = TRANSCRIBE_SWITCH_ON; };
  auto none = [](transcribe_run_params&) {};
  const std::string kw = " Keywords: alpha, beta";
  const Case cases[] = {
      {"default variant", "", none, TRANSCRIBE_OK, kInstructionDefault, nullptr},
      {"4.1 2b", gn::kVariant41, none, TRANSCRIBE_OK, kInstruction41, nullptr},
      {"plus", gn::kVariantPlus, none, TRANSCRIBE_OK, kInstructionPlus, nullptr, true},
      {"default with keywords", "", keywords, TRANSCRIBE_OK, kInstructionDefault + kw, nullptr},
      {"plus with keywords", gn::kVariantPlus, keywords, TRANSCRIBE_OK, kInstructionPlusKeywords + kw, nullptr, true},
      {"translate FR", "", translate("FR"), TRANSCRIBE_OK, "translate the speech to French.", nullptr},
      {"translate mandarin by name", "", translate("Mandarin"), TRANSCRIBE_OK, "translate the speech to Mandarin.",
       nullptr},
      {"translate fr-FR", "", translate("fr-FR"), TRANSCRIBE_ERR_INVALID_ARGUMENT, "",
       "granite: target_language 'fr-FR' is not advertised"},
      {"translate without a target", "", translate(nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT, "",
       "granite: translate task requires --target-language"},
      {"translate with keywords on 4.1 2b", gn::kVariant41,
       [&](transcribe_run_params& p) {
         translate("de")(p);
         keywords(p);
       },
       TRANSCRIBE_OK, "translate the speech to German." + kw, nullptr},
      {"translate with keywords on plus", gn::kVariantPlus,
       [&](transcribe_run_params& p) {
         translate("de")(p);
         keywords(p);
       },
       TRANSCRIBE_OK, "translate the speech to German.",
       "granite: vocabulary is not supported with translation on this variant; ignoring 2 term(s)", true},
      {"word timestamps", "", words, TRANSCRIBE_OK, kWordTimestampsInstruction, nullptr},
      {"word timestamps with keywords", "",
       [&](transcribe_run_params& p) {
         words(p);
         keywords(p);
       },
       TRANSCRIBE_OK, kWordTimestampsInstruction,
       "granite: vocabulary applies to plain transcription only (not word timestamps or speaker attribution); ignoring "
       "2 term(s)"},
      {"speakers", "", speakers, TRANSCRIBE_OK, kSpeakerInstruction, nullptr},
      {"speakers and word timestamps", "",
       [&](transcribe_run_params& p) {
         words(p);
         speakers(p);
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, "",
       "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other"},
      {"transcript prefix", "", [](transcribe_run_params& p) { p.prefix = "x"; }, TRANSCRIBE_OK, kInstructionDefault,
       nullptr, false, "x"},
      {"prefix with speakers", "",
       [&](transcribe_run_params& p) {
         speakers(p);
         p.prefix = "x";
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, "", kPrefixPlainOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraniteSpec spec;
    spec.variant = c.variant;
    // Both abilities are switched on for every case, so a refusal comes from the combination of
    // parameters and not from a model that lacks the mode.
    spec.word_timestamps = true;
    spec.diarization = true;
    TempDir dir;
    GrLoaded l;
    ASSERT_EQ(gr_write_and_load(dir, spec, &l), TRANSCRIBE_OK);
    transcribe_run_params rp = gr_params();
    c.params(rp);
    std::vector<int32_t> prefix, suffix;
    // Starts at -1 so that the expected 0 shows the count was written even when no keywords are in
    // the prompt.
    int32_t keyword_tokens = -1;
    LogCapture log;
    EXPECT_EQ(build_prompt(*l.m(), &rp, 1000, &prefix, &suffix, &keyword_tokens), c.status);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
    if (c.status != TRANSCRIBE_OK) continue;
    const std::vector<int32_t> tail =
        c.prefix_text.empty() ? std::vector<int32_t>{} : gr_encode(l.m()->vocab, c.prefix_text);
    const auto want = gr_chat(*l.m(), c.plus_system ? kSystemPlus : kSystemDefault, c.instruction, tail);
    EXPECT_EQ(prefix, want.first);
    EXPECT_EQ(suffix, want.second);
    // Whether keywords survive is read off the expected instruction. Where they are ignored with a
    // warning (word timestamps, or translation on the plus variant), the count must be 0 although
    // terms were given.
    const bool kept = c.instruction.find("Keywords") != std::string::npos;
    // The count takes in the heading and the separators, not just the terms: it is the length of "
    // Keywords: alpha, beta" as a whole.
    EXPECT_EQ(keyword_tokens, kept ? static_cast<int32_t>(gr_encode(l.m()->vocab, kw).size()) : 0);
  }
  // The plain form: without role pieces, or with a template that never names them.
  for (bool role_pieces : {false, true}) {
    // The first round has no role pieces in the vocabulary. The second has them, but its template
    // doesn't mention them, so the pieces alone aren't enough to choose the chat form.
    SCOPED_TRACE(role_pieces);
    GraniteSpec spec;
    spec.chat = role_pieces;
    TempDir dir;
    GrLoaded l;
    ASSERT_EQ(gr_write_and_load(dir, spec, &l,
                                [&](GgufBuilder& b) {
                                  if (role_pieces) b.set_str(gn::kChatTemplate, "{{ messages }} in plain text");
                                }),
              TRANSCRIBE_OK);
    transcribe_run_params rp = gr_params();
    rp.prefix = "x";  // not used in the plain form
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(build_prompt(*l.m(), &rp, 1000, &prefix, &suffix), TRANSCRIBE_OK);
    EXPECT_EQ(prefix, gr_encode(l.m()->vocab, "USER: "));
    EXPECT_EQ(suffix, gr_encode(l.m()->vocab, std::string(kInstructionDefault) + "\n ASSISTANT:"));
  }
  // The comparisons above use these same constants and would go along with any change in their
  // wording. The fixed lengths catch an accidental edit, such as a lost blank.
  EXPECT_EQ(std::strlen(kSystemPlus), 133u);
  EXPECT_EQ(std::strlen(kSystemDefault), 90u);
}

// Every code and name of the translation table, in any case, names its language in the
// instruction; anything else is not a target.
TEST(Granite, EveryTranslationTargetNamesItsLanguage) {
  struct Row {
    std::vector<std::string> keys;
    const char* name;
  };
  const Row rows[] = {
      {{"fr", "fre", "fra", "french"}, "French"},
      {{"de", "ger", "deu", "german"}, "German"},
      {{"es", "spa", "spanish"}, "Spanish"},
      {{"pt", "por", "portuguese"}, "Portuguese"},
      {{"ja", "jpn", "japanese"}, "Japanese"},
      {{"it", "ita", "italian"}, "Italian"},
      {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
      {{"en", "eng", "english"}, "English"},
  };
  for (const Row& r : rows) {
    for (const std::string& key : r.keys) {
      std::string upper = key;
      // std::toupper takes an int that must fit an unsigned char; a negative char passed as it is
      // would be undefined behaviour, hence the inner cast.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (const std::string& asked : {key, upper}) {
        const char* got = translation_target_name(asked);
        EXPECT_STREQ(got != nullptr ? got : "(none)", r.name) << asked;
      }
    }
  }
  // Near misses: a region tag other than the listed "zh-cn", a language the table doesn't have, a
  // language's own name for itself, the empty string, and a known code with a blank before it,
  // which shows that the input isn't trimmed.
  for (const char* other : {"fr-FR", "zh-tw", "nl", "deutsch", "", " fr"}) {
    EXPECT_EQ(translation_target_name(other), nullptr) << other;
  }
  // Through the prompt: the instruction names the language.
  TempDir dir;
  GrLoaded l;
  ASSERT_EQ(gr_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  transcribe_run_params rp = gr_params();
  rp.task = TRANSCRIBE_TASK_TRANSLATE;
  // Mixed case and a three-letter code, to show that the prompt uses the same lookup as the direct
  // calls above.
  rp.target_language = "Deu";
  std::vector<int32_t> prefix, suffix;
  ASSERT_EQ(build_prompt(*l.m(), &rp, 1000, &prefix, &suffix), TRANSCRIBE_OK);
  EXPECT_EQ(suffix, gr_chat(*l.m(), kSystemDefault, "translate the speech to German.", {}).second);
}

TEST(Granite, ChecksTheRunsParameters) {
  GraniteSpec spec;
  spec.word_timestamps = true;
  spec.diarization = true;
  TempDir dir;
  GrLoaded l;
  ASSERT_EQ(gr_write_and_load(dir, spec, &l), TRANSCRIBE_OK);
  struct Case {
    const char* what;
    std::function<void(transcribe_run_params&)> params;
    transcribe_status status;
    // Whether the message about prefixes and plain transcription must appear. It is checked in
    // both directions, so the other refusals mustn't log it.
    bool message;
  };
  const Case cases[] = {
      {"defaults", [](transcribe_run_params&) {}, TRANSCRIBE_OK, false},
      {"prefix with word times",
       [](transcribe_run_params& p) {
         p.prefix = "x";
         p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, true},
      {"prefix with speakers",
       [](transcribe_run_params& p) {
         p.prefix = "x";
         p.diarize = TRANSCRIBE_SWITCH_ON;
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, true},
      {"speakers with translation",
       [](transcribe_run_params& p) {
         p.diarize = TRANSCRIBE_SWITCH_ON;
         p.task = TRANSCRIBE_TASK_TRANSLATE;
         p.target_language = "fr";
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, false},
      {"speakers with segment times",
       [](transcribe_run_params& p) {
         p.diarize = TRANSCRIBE_SWITCH_ON;
         p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
       },
       TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS, false},
      {"speakers with automatic times",
       [](transcribe_run_params& p) {
         p.diarize = TRANSCRIBE_SWITCH_ON;
         p.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
       },
       TRANSCRIBE_OK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    transcribe_run_params rp = gr_params();
    c.params(rp);
    LogCapture log;
    EXPECT_EQ(validate_run(l.session.get(), &rp), c.status);
    EXPECT_EQ(log.contains(kPrefixPlainOnly), c.message) << log.dump();
    // The core calls the check before the run.
    if (c.status != TRANSCRIBE_OK) {
      // The same parameters go through transcribe_run, which must return the status that the check
      // gave. A check that works alone but isn't called by the core would be noticed here.
      EXPECT_EQ(gr_run(l, gr_chirp(8000), &rp).status, c.status);
    }
  }
  // Null parameters stand for the defaults, and the check also accepts a null session.
  EXPECT_EQ(validate_run(l.session.get(), nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(validate_run(nullptr, nullptr), TRANSCRIBE_OK);
}

// ---- Transcript assembly ------------------------------------------------------------------------------

TEST(Granite, ReadsWordTimesOffTheirTags) {
  struct Word {
    std::string text;
    int64_t t0, t1;
  };
  struct Case {
    const char* text;
    int64_t duration;
    std::vector<Word> words;
  };
  // A tag gives the end of the word before it in hundredths of a second, counted modulo 1000, so
  // [T:45] is 450 ms. A value smaller than the one before means that another 10 s have passed:
  // after [T:990] (9900 ms), [T:15] is 10150 ms. Text after the last tag ends with the audio, but
  // not before its own start: with a duration of 50, "two" runs from 100 to 100. An unclosed tag
  // stays in the text, and a lone "_" is no word, though its tag still moves the time on.
  const Case cases[] = {
      {"hello [T:45] world [T:82]", 1000, {{"hello", 0, 450}, {"world", 450, 820}}},
      {"a [T:990] b [T:15]", 20000, {{"a", 0, 9900}, {"b", 9900, 10150}}},
      // A tag equal to the one before it is no wrap: the word between them takes no time.
      {"a [T:50] b [T:50] c [T:70]", 1000, {{"a", 0, 500}, {"b", 500, 500}, {"c", 500, 700}}},
      {"[T:0] a [T:0] b", 2000, {{"a", 0, 0}, {"b", 0, 2000}}},
      // Two wraps, an equal tag between them, and text after the last tag ending with the audio.
      {"a [T:990] b [T:15] c [T:15] d [T:5] e",
       25000,
       {{"a", 0, 9900}, {"b", 9900, 10150}, {"c", 10150, 10150}, {"d", 10150, 20050}, {"e", 20050, 25000}}},
      // The first tag has none before it, however small it is.
      {"[T:3] a [T:990] b", 12000, {{"a", 30, 9900}, {"b", 9900, 12000}}},
      {"one [T:10] two", 900, {{"one", 0, 100}, {"two", 100, 900}}},
      {"one [T:10] two", 50, {{"one", 0, 100}, {"two", 100, 100}}},
      {"hi [T:12 there [T:30]", 1000, {{"hi [T:12 there", 0, 300}}},
      {"[T: 5 ]x[T:7\n]", 1000, {{"x", 50, 70}}},
      {"_ [T:10] y [T:20] [T:30]", 1000, {{"y", 100, 200}}},
      {"no tags here", 1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<WordResult> words;
    std::vector<SegmentResult> segments;
    const std::string joined = parse_word_timestamps(c.text, c.duration, &words, &segments);
    ASSERT_EQ(words.size(), c.words.size());
    std::string want_joined;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.words[i].text);
      EXPECT_EQ(words[i].t0_ms, c.words[i].t0);
      EXPECT_EQ(words[i].t1_ms, c.words[i].t1);
      // The words are joined by single blanks with none at either end, whatever the spacing around
      // the tags was.
      want_joined += (i ? " " : "") + c.words[i].text;
    }
    EXPECT_EQ(joined, want_joined);
    // The words together form one segment, from the first word's start to the last word's end.
    // With no words there is no segment either.
    ASSERT_EQ(segments.size(), words.empty() ? 0u : 1u);
    if (!words.empty()) {
      EXPECT_EQ(segments[0].text, want_joined);
      EXPECT_EQ(segments[0].t0_ms, c.words.front().t0);
      EXPECT_EQ(segments[0].t1_ms, c.words.back().t1);
      EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(words.size()));
    }
  }
}

TEST(Granite, ReadsSpeakerTurnsOffTheirTags) {
  struct Turn {
    std::string text;
    int32_t speaker;
  };
  struct Case {
    const char* text;
    bool tagged;
    std::vector<Turn> turns;
    std::string full;
    std::vector<int32_t> speakers;
  };
  // Text before the first tag becomes a turn of speaker 0, which isn't listed among the speakers.
  // A turn without text keeps its segment but adds no blank to the joined text. Speaker 0, a
  // number too large for an int32_t and an unclosed bracket aren't tags; if a text has no valid
  // tag, the parser reports false.
  const Case cases[] = {
      {"[Speaker 1]: hi [Speaker 2]:hello", true, {{"hi", 1}, {"hello", 2}}, "hi hello", {1, 2}},
      {"intro [Speaker 1]: a", true, {{"intro", 0}, {"a", 1}}, "intro a", {1}},
      {"[Speaker 2]:hello", true, {{"hello", 2}}, "hello", {2}},
      {"[Speaker 1]:  [Speaker 3]: x", true, {{"", 1}, {"x", 3}}, "x", {1, 3}},
      {"[Speaker 0]: x", false, {}, "", {}},
      {"[Speaker 99999999999]: x", false, {}, "", {}},
      {"[Speaker 1 x", false, {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with one segment in the list: a tagged text must replace it, as the sizes compared
    // below show, and an untagged one must leave it, along with the full text, as it was.
    std::vector<SegmentResult> segments(1);
    std::vector<SpeakerSegmentResult> speakers;
    std::string full = "untouched";
    ASSERT_EQ(parse_speaker_turns(c.text, &segments, &speakers, &full), c.tagged);
    if (!c.tagged) {
      EXPECT_EQ(full, "untouched");
      EXPECT_EQ(segments.size(), 1u);
      continue;
    }
    EXPECT_EQ(full, c.full);
    ASSERT_EQ(segments.size(), c.turns.size());
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].text, c.turns[i].text);
      EXPECT_EQ(segments[i].speaker_id, c.turns[i].speaker);
    }
    ASSERT_EQ(speakers.size(), c.speakers.size());
    for (size_t i = 0; i < speakers.size(); ++i) {
      EXPECT_EQ(speakers[i].speaker_id, c.speakers[i]);
      // A tag in the text carries no probability, and NaN says so where a 0 or 1 could be taken
      // for a real value.
      EXPECT_TRUE(std::isnan(speakers[i].p));
    }
  }
}

// ---- Runs through the flat interface -------------------------------------------------------------

TEST(Granite, AnswersInEveryMode) {
  struct Case {
    const char* what;
    std::function<void(GraniteSpec&)> spec;
    std::function<void(transcribe_run_params&)> params;
    std::string text, raw;
    int32_t kind;
    std::vector<std::pair<std::string, int32_t>> segments;  // text and speaker
    int32_t n_words;
  };
  auto none = [](transcribe_run_params&) {};
  // The cases set the decoder's answer and the run's mode separately. It is the mode that decides
  // whether tags are read: with word timestamps "[T:45]" becomes a time, while without the mode it
  // stays in the text. With the transcript prefix "x" the raw text contains it and the text leaves
  // it out, together with the blank that follows.
  const Case cases[] = {
      {"chat form", [](GraniteSpec&) {}, none, " hello world", " hello world", 0, {{" hello world", 0}}, 0},
      {"plain form", [](GraniteSpec& s) { s.chat = false; }, none, " hello world", " hello world", 0,
       {{" hello world", 0}}, 0},
      {"transcript prefix", [](GraniteSpec&) {}, [](transcribe_run_params& p) { p.prefix = "x"; }, "world",
       "x world", 0, {{"world", 0}}, 0},
      {"word timestamps",
       [](GraniteSpec& s) {
         s.word_timestamps = true;
         s.answer = {kG + "hello", kG + "[T:45]", kG + "world", kG + "[T:82]"};
       },
       [](transcribe_run_params& p) { p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD; }, "hello world",
       " hello [T:45] world [T:82]", TRANSCRIBE_TIMESTAMPS_WORD, {{"hello world", 0}}, 2},
      {"word tags without the mode",
       [](GraniteSpec& s) {
         s.word_timestamps = true;
         s.answer = {kG + "hello", kG + "[T:45]"};
       },
       none, " hello [T:45]", " hello [T:45]", 0, {{" hello [T:45]", 0}}, 0},
      {"speakers",
       [](GraniteSpec& s) {
         s.diarization = true;
         s.answer = {"[Speaker 1]:", kG + "hi", kG + "[Speaker 2]:", kG + "yo"};
       },
       [](transcribe_run_params& p) { p.diarize = TRANSCRIBE_SWITCH_ON; }, "hi yo", "[Speaker 1]: hi [Speaker 2]: yo",
       0, {{"hi", 1}, {"yo", 2}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraniteSpec spec;
    c.spec(spec);
    TempDir dir;
    GrLoaded l;
    LogCapture log;
    ASSERT_EQ(gr_write_and_load(dir, spec, &l), TRANSCRIBE_OK) << log.dump();
    transcribe_run_params rp = gr_params();
    c.params(rp);
    const GrRun r = gr_run(l, gr_chirp(16000), &rp);
    ASSERT_EQ(r.status, TRANSCRIBE_OK) << log.dump();
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.raw, c.raw);
    EXPECT_EQ(transcribe_returned_timestamp_kind(l.session.get()), c.kind);
    EXPECT_EQ(transcribe_n_words(l.session.get()), c.n_words);
    ASSERT_EQ(transcribe_n_segments(l.session.get()), static_cast<int32_t>(c.segments.size()));
    for (size_t i = 0; i < c.segments.size(); ++i) {
      transcribe_segment seg;
      // The interface's structs are initialised before they are filled, as with the run
      // parameters.
      transcribe_segment_init(&seg);
      ASSERT_EQ(transcribe_get_segment(l.session.get(), static_cast<int32_t>(i), &seg), TRANSCRIBE_OK);
      EXPECT_EQ(seg.text, c.segments[i].first);
      EXPECT_EQ(seg.speaker_id, c.segments[i].second);
    }
    // The times come from the tags: the second word starts where the first one ended, at [T:45],
    // and ends at [T:82].
    if (c.n_words == 2) {
      transcribe_word w;
      transcribe_word_init(&w);
      ASSERT_EQ(transcribe_get_word(l.session.get(), 1, &w), TRANSCRIBE_OK);
      EXPECT_STREQ(w.text, "world");
      EXPECT_EQ(w.t0_ms, 450);
      EXPECT_EQ(w.t1_ms, 820);
    }
  }
}

TEST(Granite, StopsAtTheContextTheBudgetAndOnRepetition) {
  const std::vector<float> audio = gr_chirp(16000);  // 27 audio tokens, a 71-token prompt
  {
    TempDir dir;
    GrLoaded probe;
    ASSERT_EQ(gr_write_and_load(dir, {}, &probe), TRANSCRIBE_OK);
    ASSERT_EQ(gr_run(probe, audio).status, TRANSCRIBE_OK);
    // The cache holds the prompt's positions and one more for each decode step, so taking off the
    // steps leaves the prompt's length. Measuring it here keeps the limits below exact if the
    // prompt's wording changes.
    const int32_t T = probe.s()->kv.n_past - probe.s()->steps;
    GrLoaded tight, room;
    // One position less than prompt plus 256 for the output, the largest context that must still
    // be refused. The load further down with T + 256 is the smallest that must work, and the two
    // together pin the limit to the exact position.
    ASSERT_EQ(gr_write_and_load(dir, {}, &tight, {}, {.context_limit = T + 255}), TRANSCRIBE_OK);
    LogCapture log;
    EXPECT_EQ(gr_run(tight, audio).status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(log.contains("granite run: input too long — 27 audio + " + std::to_string(T - 27) +
                             " prompt tokens leave no room for output within the " + std::to_string(T + 255) +
                             "-token context (need " + std::to_string(T + 256) + ")"))
        << log.dump();
    // The refusal comes before any decoding, so the session must not claim a result.
    EXPECT_FALSE(tight.s()->has_result);
    ASSERT_EQ(gr_write_and_load(dir, {}, &room, {}, {.context_limit = T + 256}), TRANSCRIBE_OK);
    EXPECT_EQ(gr_run(room, audio).status, TRANSCRIBE_OK);
  }
  GraniteSpec loop;
  loop.ending = "loop";
  TempDir dir;
  GrLoaded l;
  ASSERT_EQ(gr_write_and_load(dir, loop, &l), TRANSCRIBE_OK);
  {
    LogCapture log;
    const GrRun r = gr_run(l, audio);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_REPETITION);
    // The guard ends the run but keeps the text up to the first repetition, here a single round of
    // the loop, and the caller gets it along with the error status.
    EXPECT_EQ(r.raw, " hello world");
    EXPECT_TRUE(log.contains("granite run: output began repeating")) << log.dump();
  }
  {
    GrGuardOff off;
    LogCapture log;
    const GrRun r = gr_run(l, audio);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.contains("granite run: output truncated at 256 tokens")) << log.dump();
    // Both pieces are 6 bytes long, blank included, so 256 tokens make 1536 bytes. The text of a
    // truncated run is kept as well.
    EXPECT_EQ(r.raw.size(), 256u * 6) << "the budget's 256 tokens of \" hello\" and \" world\"";
  }
}

// Past the 256-token floor the audio sets the output budget: 12 tokens a second (0.48 a 40 ms
// audio token), three times that with word timestamps, for the time tags between the words; in a
// batch the longest utterance's audio sets every lane's. The answer repeats " hello world" without
// end.
TEST(Granite, TheAudioSetsTheBudgetOfEveryKindOfRun) {
  GraniteSpec loop;
  loop.ending = "loop";
  loop.word_timestamps = true;
  TempDir dir;
  GrLoaded l;
  ASSERT_EQ(gr_write_and_load(dir, loop, &l), TRANSCRIBE_OK);
  // The answer loops without end, so with the guard on the runs would stop at the repetition and
  // not reach their budget.
  GrGuardOff off;
  // The cases below keep a pointer to these parameters, so they have to outlive the runs.
  transcribe_run_params words = gr_params();
  words.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  // 25 s are 2500 mel frames, 1250 stacked frames and 209 windows, so 627 tokens; 0.48 of that is
  // 300.96, cut to 300. 10 s give 252 tokens and 120.96, cut to 120 before it is tripled: 360 and
  // not 362. In the batches the shorter utterance would get a smaller budget if run alone, which
  // shows that the longest one sets it for both.
  const velto::engine_testing::BudgetCase cases[] = {
      {"25 s: 627 audio tokens", {400000}, 300},
      {"10 s with word timestamps: 252 audio tokens", {160000}, 3 * 120, &words},
      {"a batch of 1 s and 25 s", {16000, 400000}, 300},
      {"a batch of 3 s and 10 s with word timestamps", {48000, 160000}, 3 * 120, &words},
  };
  // The cycle lists the pieces of the endless answer in order, which makes the text for a given
  // number of tokens predictable.
  velto::engine_testing::BudgetRuns how{.run_batch = &run_batch,
                                        .label = "granite run",
                                        .audio = [](int32_t n, uint32_t seed) { return gr_chirp(n, seed); },
                                        .cycle = {" hello", " world"}};
  velto::engine_testing::watch_batched_cache<GraniteSession>(how);
  velto::engine_testing::expect_decodes_to_budget(l.session.get(), cases, how);
}

// Keywords at the edge of a 1131-token context. Each term is 198 byte tokens and 2 more join it;
// " Keywords: " takes 11, so k terms take 9 + 200 k. A single run of 10 s (252 audio tokens) has
// 1131 - 320 - 252 = 559 for them: two terms (409), which leave its prompt room for the answer;
// four (809) would not. A batch has 1131 - 320 = 811 for them, four terms, which neither
// utterance can take beside its audio: the batch runs utterance by utterance, the 1 s one (27
// audio tokens, 784) with three terms, the 10 s one with two.
TEST(Granite, KeywordsAtTheContextsEdgeLeaveRoomForTheAudio) {
  TempDir dir;
  GrLoaded l;
  ASSERT_EQ(gr_write_and_load(dir, {}, &l, {}, {.context_limit = 1131}), TRANSCRIBE_OK);
  std::vector<std::string> terms;
  // "term" and four digits are 8 bytes, and 190 letters bring each term to 198. Equal lengths make
  // the number of kept terms depend on the budget alone and not on which terms are kept.
  for (int i = 0; i < 10; ++i) terms.push_back("term" + std::to_string(1000 + i) + std::string(190, 'x'));
  std::vector<const char*> ptrs;
  // The pointers are taken once the list is complete; while it still grows, its strings can move
  // and leave earlier pointers dangling.
  for (const std::string& t : terms) ptrs.push_back(t.c_str());
  transcribe_run_params rp = gr_params();
  rp.vocabulary = ptrs.data();
  rp.n_vocabulary = static_cast<int32_t>(ptrs.size());
  const std::string two = " Keywords: " + terms[0] + ", " + terms[1];
  // 9 + 200 * 2 = 409. If the tokenizer's fixture changed, the budgets below would no longer fall
  // between two numbers of terms, so the test stops here instead of failing later with a puzzling
  // message.
  ASSERT_EQ(gr_encode(l.m()->vocab, two).size(), 409u) << "the fixture's numbers the arithmetic rests on";
  // Builds the warning that must appear when n_terms of the 10 terms are kept under the given
  // budget. The budgets in it show which of the calculations described above was made.
  const auto kept = [](int32_t n_terms, int32_t budget) {
    return "granite: dropped " + std::to_string(10 - n_terms) +
           " of 10 vocabulary terms (prompt budget: " + std::to_string(budget) + " tokens)";
  };
  const std::vector<float> second = gr_chirp(16000, 1), ten = gr_chirp(160000, 2);
  {
    LogCapture log;
    const GrRun r = gr_run(l, ten, &rp);
    EXPECT_EQ(r.status, TRANSCRIBE_OK) << log.dump();
    EXPECT_EQ(r.raw, " hello world");
    // 559 depends on this number: 1131 - 320 - 252.
    EXPECT_EQ(l.s()->n_audio, 252);
    EXPECT_TRUE(log.contains(kept(2, 559))) << log.dump();
  }
  const float* items[] = {second.data(), ten.data()};
  const int32_t lengths[] = {16000, 160000};
  LogCapture log;
  l.s()->utterances.clear();
  ASSERT_EQ(run_batch(l.session.get(), items, lengths, 2, &rp), TRANSCRIBE_OK);
  EXPECT_TRUE(log.contains(kept(4, 811))) << log.dump();
  // 0 means that no lock-step cache was used. The message with 811 shows that a shared prompt was
  // tried first; the two below come from the runs that replaced it, each with a budget for its own
  // audio.
  EXPECT_EQ(l.s()->kv_batched_n, 0) << "one utterance after another";
  EXPECT_TRUE(log.contains(kept(3, 784))) << log.dump();
  EXPECT_TRUE(log.contains(kept(2, 559))) << log.dump();
  ASSERT_EQ(l.s()->utterances.size(), 2u);
  for (const auto& u : l.s()->utterances) {
    EXPECT_EQ(u.status, TRANSCRIBE_OK);
    EXPECT_EQ(u.raw_text, " hello world");
  }
}

// The decode of a run whose budget ends just as the answer does: the step after the last
// permitted one is computed only to see whether it ends the answer.
TEST(Granite, AnEndTokenAfterTheLastPermittedStepIsNoTruncation) {
  TempDir dir;
  GrLoaded l;
  ASSERT_EQ(gr_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  // An ordinary run fills the cache with the prompt. The decode loop is then driven by hand on top
  // of those rows, so the budget can be chosen freely.
  ASSERT_EQ(gr_run(l, gr_chirp(16000)).status, TRANSCRIBE_OK);
  GraniteSession* s = l.s();
  const GraniteModel* m = l.m();
  const int32_t T = s->kv.n_past - s->steps;  // the prompt's rows stay in the cache
  const int32_t hello = velto::engine_testing::granite_test_id({}, kG + "hello");
  const int32_t world = velto::engine_testing::granite_test_id({}, kG + "world");
  // The order is fixed: the step graph is built inside this new context, and it has to be
  // allocated before the decode loop can write its inputs.
  ASSERT_EQ(transcribe::new_compute_context(s, size_t{32} << 20, {}), TRANSCRIBE_OK);
  const transcribe::speech_lm::Step sg = build_step(s->compute_ctx.get(), m->weights, m->hparams, s->kv, s->kv.capacity, true);
  ASSERT_NE(sg.graph, nullptr);
  ASSERT_EQ(transcribe::allocate_graph(s, sg.graph, {}), TRANSCRIBE_OK);
  struct Case {
    bool peek;
    int32_t budget;
    transcribe::speech_lm::DecodeStop stop;
    std::vector<int32_t> tokens;
  };
  const int32_t eos = m->hparams.eos_id;
  // The lambda needs no captures because `observed` has namespace scope.
  transcribe::speech_lm::set_step_observer([](int64_t step_us) { observed.push_back(step_us); });
  // Removes the observer on any way out, including an ASSERT that returns early. Otherwise later
  // tests would go on filling the list.
  struct Unobserve {
    ~Unobserve() { transcribe::speech_lm::set_step_observer(nullptr); }
  } unobserve;
  // The first token counts toward the budget. With a budget of 2, "hello" and "world" use it up:
  // if a look ahead is allowed, the next step yields the end token and the answer is complete; if
  // not, the run counts as truncated. With a budget of 1 the look ahead finds "world", which is no
  // end, so it is thrown away and the run is truncated. With 3 the end token falls inside the
  // budget.
  for (const Case& c : {Case{true, 2, transcribe::speech_lm::DecodeStop::eos, {hello, world, eos}},
                        Case{false, 2, transcribe::speech_lm::DecodeStop::budget, {hello, world}},
                        Case{true, 1, transcribe::speech_lm::DecodeStop::budget, {hello}},
                        Case{true, 3, transcribe::speech_lm::DecodeStop::eos, {hello, world, eos}}}) {
    SCOPED_TRACE(testing::Message() << c.peek << " " << c.budget);
    // The loop starts from a token already chosen. In a full run the prompt's logits supply it;
    // here it is set by hand.
    std::vector<int32_t> tokens{hello};
    transcribe::speech_lm::DecodeResult dr;
    transcribe::speech_lm::StepTimes times;
    const transcribe::speech_lm::GreedyHooks hooks{.times = &times, .end_may_follow_budget = c.peek};
    LogCapture log;
    // Every case starts again at position T. It writes over the rows of the case before and leaves
    // the prompt's rows untouched, so one cache serves all four.
    ASSERT_EQ(transcribe::speech_lm::greedy_decode(s, s->sched.get(), sg, T, s->kv.capacity, eos, c.budget,
                                                   "granite run", tokens, &dr, &hooks),
              TRANSCRIBE_OK);
    EXPECT_EQ(dr.stop, c.stop);
    EXPECT_EQ(tokens, c.tokens);
    EXPECT_EQ(log.contains("output truncated"), c.stop == transcribe::speech_lm::DecodeStop::budget);
    // The observer hears each step once, with its whole time (upload, compute, read back).
    ASSERT_EQ(observed.size(), times.compute_us.size());
    ASSERT_EQ(static_cast<int32_t>(observed.size()), dr.steps);
    for (size_t i = 0; i < observed.size(); ++i) {
      EXPECT_EQ(observed[i], times.input_us[i] + times.compute_us[i] + times.argmax_us[i]) << i;
    }
    // Emptied for the next case, whose count would otherwise include these steps.
    observed.clear();
  }
  transcribe::free_run_resources(s);
}

TEST(Granite, WeightTypesTranscribeAlike) {
  // The chain's answer must survive each weight type. For Q5_K the decoder is widened to 256 with
  // heads of 64, since the loader insists that heads times head size equal the width, and 4 * 64 =
  // 256.
  for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q5_K}) {
    SCOPED_TRACE(ggml_type_name(type));
    GraniteSpec spec;
    spec.matrix_type = type;
    // Q5_K takes rows of 256: a decoder that wide, heads and feed-forward included, has every
    // matrix in it, so a decode step's products run on the Q5_K kernel.
    if (type == GGML_TYPE_Q5_K) spec.hidden = spec.intermediate = 256, spec.head_dim = 64;
    TempDir dir;
    GrLoaded l;
    LogCapture log;
    ASSERT_EQ(gr_write_and_load(dir, spec, &l), TRANSCRIBE_OK) << log.dump();
    const GrRun r = gr_run(l, gr_chirp(24000));
    ASSERT_EQ(r.status, TRANSCRIBE_OK) << log.dump();
    EXPECT_EQ(r.raw, " hello world");
  }
}

// ---- Batches ----------------------------------------------------------------------------------------

TEST(Granite, BatchEqualsSingle) {
  for (bool chain : {true, false}) {
    SCOPED_TRACE(chain ? "programmed" : "random");
    GraniteSpec spec;
    spec.program_chain = chain;
    // The random decoder gets a head of its own, for the reason given in the reference test: with
    // tied embeddings it falls into a short loop.
    spec.tied = chain;
    TempDir dir;
    GrLoaded l;
    ASSERT_EQ(gr_write_and_load(dir, spec, &l), TRANSCRIBE_OK);
    GrGuardOff guard_off(!chain);
    const char* terms[] = {"alpha"};
    transcribe_run_params rp = gr_params();
    rp.vocabulary = terms;
    rp.n_vocabulary = 1;
    // Prompts of unequal lengths, a missing utterance and one too short for a stacked frame.
    const std::vector<std::vector<float>> audio = {gr_chirp(16000, 1), gr_chirp(7000, 2), {}, gr_chirp(24000, 3),
                                                   gr_chirp(200, 4)};
    // Holds what each utterance gives alone. In the braces further down, the members are evaluated
    // from left to right, so the run is over before its strings are read.
    std::vector<GrRun> single;
    for (const auto& a : audio) {
      if (a.empty()) {
        // The missing utterance isn't run alone; the status the batch must report for it is
        // written down directly.
        single.push_back(GrRun{TRANSCRIBE_ERR_INVALID_ARGUMENT, "", ""});
        continue;
      }
      // The session's own strings: a random decoder's bytes may hold a NUL.
      single.push_back({gr_run(l, a, &rp).status, l.s()->text, l.s()->raw_text});
    }
    std::vector<const float*> ptrs;
    std::vector<int32_t> lengths;
    for (const auto& a : audio) {
      ptrs.push_back(a.empty() ? nullptr : a.data());
      lengths.push_back(static_cast<int32_t>(a.size()));
    }
    l.s()->utterances.clear();
    // The batch as a whole succeeds although two of its utterances can't be transcribed. Their
    // failures are in their own results, and the lanes beside them must not be affected.
    ASSERT_EQ(run_batch(l.session.get(), ptrs.data(), lengths.data(), 5, &rp), TRANSCRIBE_OK);
    // All five count here, the two failed ones included. Without this check the comparison would
    // also pass if the batch had been run one utterance after another.
    EXPECT_EQ(l.s()->kv_batched_n, 5) << "the batched path ran";
    ASSERT_EQ(l.s()->utterances.size(), 5u);
    for (size_t i = 0; i < audio.size(); ++i) {
      SCOPED_TRACE(i);
      const transcribe::UtteranceResult& u = l.s()->utterances[i];
      EXPECT_EQ(u.status, single[i].status);
      EXPECT_EQ(u.raw_text, single[i].raw);
      EXPECT_EQ(u.text, single[i].text);
    }
    // Each lane's segment too ends at its own audio's end.
    const velto::engine_testing::BatchCase cases[] = {
        {"three lengths beside a missing one", {&audio[0], &audio[1], &audio[2], &audio[3]}}};
    velto::engine_testing::expect_batch_equals_single(l.session.get(), cases,
                                                      {.run_batch = &run_batch, .params = &rp, .cut_short = !chain});
    EXPECT_EQ(l.s()->kv_batched_n, 4) << "the batched path ran";
  }
  // Without flash attention, and for one utterance, the batch runs one utterance at a time.
  ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
  TempDir dir;
  GrLoaded l;
  ASSERT_EQ(gr_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  // The variable was set before the load, and the session already shows the choice before its
  // first run.
  EXPECT_FALSE(l.s()->dec_flash);
  const std::vector<float> a = gr_chirp(9000), b = gr_chirp(12000, 2);
  const float* ptrs[] = {a.data(), b.data()};
  const int32_t lengths[] = {9000, 12000};
  ASSERT_EQ(run_batch(l.session.get(), ptrs, lengths, 2, nullptr), TRANSCRIBE_OK);
  // The fallback must not touch the batched cache, and the results still have to arrive in the
  // order of the input, one for each utterance.
  EXPECT_EQ(l.s()->kv_batched_n, 0);
  ASSERT_EQ(l.s()->utterances.size(), 2u);
  EXPECT_EQ(l.s()->utterances[1].raw_text, " hello world");
  EXPECT_EQ(gr_run(l, b).raw, " hello world") << "the plain attention path";
}

// The callback asks for the abort at its first call, so the batch has to give up as a whole: an
// error status, the session's flag set, and no results left that could be taken for finished ones.
TEST(Granite, BatchStopsWhenAskedToAbort) {
  TempDir dir;
  GrLoaded l;
  ASSERT_EQ(gr_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  const std::vector<float> a = gr_chirp(9000), b = gr_chirp(12000, 2);
  const float* ptrs[] = {a.data(), b.data()};
  const int32_t lengths[] = {9000, 12000};
  l.s()->abort_callback = [](void*) { return true; };
  l.s()->utterances.clear();
  EXPECT_EQ(run_batch(l.session.get(), ptrs, lengths, 2, nullptr), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.s()->aborted);
  EXPECT_TRUE(l.s()->utterances.empty());
}

}  // namespace
