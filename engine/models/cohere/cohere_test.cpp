// The cohere family on small random-weight models: loading, the fixed prompt, the context
// limits, and runs through the flat interface against the numpy reference the canary family
// shares (the cohere file's name table maps its tensors to the same ids).

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "engine/core/dump.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/canary/canary_test_model.h"
#include "engine/models/cohere/model.h"
#include "engine/models/cohere/names.h"
#include "engine/testing/decode_steps.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::cohere;
using velto::engine_testing::CanaryIds;
using velto::engine_testing::CohereSpec;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::read_f32_file;
using velto::engine_testing::ScopedTestSwitch;
using velto::testing_support::TempDir;
namespace con = transcribe::cohere::names;

// Callers that need several different utterances vary the seed, as the batch test does; the others
// share seed 5.
std::vector<float> cohere_audio(int n, uint32_t seed = 5) { return velto::engine_testing::noisy_chirp(n, 250, 900, seed); }

// The casts are unchecked, so cohere() and state() are for cohere files. The dump test also loads
// a canary file into this struct and calls neither.
struct CohereLoaded : velto::engine_testing::LoadedModel {
  const CohereModel* cohere() const { return static_cast<const CohereModel*>(model.get()); }
  CohereSession* state() const { return static_cast<CohereSession*>(session.get()); }
};

// kv_type 1 selects the F32 cache and 0 the F16 cache, as the numpy cases name them. An n_ctx of 0
// sets no session limit.
transcribe_status load_cohere(const std::filesystem::path& path, CohereLoaded* out, int32_t kv_type = 1, int32_t n_ctx = 0) {
  return velto::engine_testing::load_with_session(path, out, {.kv_type = kv_type, .context_limit = n_ctx});
}

// The edit runs after the fixture is complete and before it is written, so it can replace, add or
// remove keys and tensors. The file name is fixed: a second call on the same directory writes over
// the first model. A failed write is recorded, but the path is still returned.
std::filesystem::path write_cohere(const TempDir& dir, const CohereSpec& spec,
                                   const std::function<void(GgufBuilder&)>& edit = {},
                                   const std::filesystem::path& dump_dir = {}) {
  GgufBuilder b;
  velto::engine_testing::fill_cohere_model(b, spec, dump_dir);
  if (edit) edit(b);
  const auto path = dir.path() / "cohere.gguf";
  EXPECT_TRUE(b.write(path));
  return path;
}

// The parameters are initialised first, so the language is the one setting that differs from the
// defaults; null leaves the choice to the family. The status comes back unchecked because some
// callers expect a refusal.
transcribe_status cohere_run(const CohereLoaded& l, const std::vector<float>& audio, const char* language = nullptr) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = language;
  return transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp);
}

// Random weights may never produce the end token, so a run that stops at its limit has decoded
// just as well as one that ends by itself.
bool cohere_decoded(transcribe_status st) { return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED; }

// Each case starts from a loadable fixture and breaks one thing, through the spec or the edit. The
// load has to return the load error, leave no model behind and log the reason, so a file refused
// for some other cause fails the test.
TEST(CohereLoad, RefusesFilesItCannotRunWithTheReason) {
  struct Case {
    const char* what;
    CohereSpec spec;
    std::function<void(GgufBuilder&)> edit;
    // Searched for as a part of the log, so a case may give just the telling piece, as the missing
    // projection does with the tensor's name.
    const char* message;
  };
  // The end token is dropped through the spec and not through an edit; the other cases keep the
  // default spec.
  CohereSpec no_end;
  no_end.eos_id = -1;
  // The numbers sit just past what is accepted: a window of 513 against a transform of 512, an
  // embedding 17 wide for a decoder of 16, and 3 heads, which leave a remainder of 1 when dividing
  // 16. Raising f_min to 8000 makes it equal to f_max, so the band has no width.
  const Case cases[] = {
      {"no end token", no_end, {}, "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
      {"gelu decoder", {}, [](GgufBuilder& b) { b.set_str(con::kDecActivation, "gelu"); },
       "cohere: unsupported decoder activation \"gelu\""},
      {"window longer than the transform", {}, [](GgufBuilder& b) { b.set_u32("stt.frontend.win_length", 513); },
       "cohere: frontend win_length (513) > n_fft (512)"},
      {"empty mel band", {}, [](GgufBuilder& b) { b.set_f32("stt.frontend.f_min", 8000.0f); },
       "cohere: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
      {"symmetric window named in the file", {}, [](GgufBuilder& b) { b.set_str("stt.frontend.window", "hann_symmetric"); },
       "cohere: unsupported frontend window \"hann_symmetric\" (only \"hann\" is implemented)"},
      {"edge padding", {}, [](GgufBuilder& b) { b.set_str(con::kFrontendPadMode, "edge"); },
       "cohere: unsupported frontend pad_mode \"edge\""},
      {"decoder heads do not divide the width", {}, [](GgufBuilder& b) { b.set_u32(con::kDecNHeads, 3); },
       "cohere: decoder hidden (16) not divisible by n_heads (3)"},
      {"embedding narrower than the decoder", {},
       [](GgufBuilder& b) { b.add_tensor(con::kDecTokenEmbd, GGML_TYPE_F32, {17, 33}); },
       "cohere: dec.embed.token.weight ne[0]=17, expected 16"},
      {"projection missing", {}, [](GgufBuilder& b) { b.remove_tensor(con::kEncProjWeight); }, "enc_dec_proj.weight"},
      {"start token missing", {}, [](GgufBuilder& b) { b.remove_key(con::kDecoderStartTokenId); },
       "cohere: required KV \"stt.cohere.decoder_start_token_id\" missing or wrong type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = write_cohere(dir, c.spec, c.edit);
    // Capturing starts once the file is written, so the lines searched come from the load.
    LogCapture log;
    CohereLoaded l;
    EXPECT_EQ(load_cohere(path, &l), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(CohereLoad, DefaultsBudgetAndTheFusedQueryBias) {
  TempDir dir;
  LogCapture log;
  CohereLoaded l;
  // The pad mode is written to the file here, so the "reflect" checked below is a value read back,
  // not a default.
  ASSERT_EQ(load_cohere(write_cohere(dir, {}, [](GgufBuilder& b) { b.set_str("stt.frontend.pad_mode", "reflect"); }),
                        &l),
            TRANSCRIBE_OK);
  const CohereModel* m = l.cohere();
  EXPECT_EQ(m->variant, "cohere-asr");
  EXPECT_EQ(m->capabilities.max_audio_ms, 400000);
  EXPECT_FALSE(m->capabilities.supports_translate);
  // Compared as a whole mask: another feature bit set beside the timestamps would fail.
  EXPECT_EQ(m->features, uint64_t{1} << TRANSCRIBE_FEATURE_TIMESTAMPS);
  EXPECT_EQ(m->context_budget.context_length, 32);
  EXPECT_EQ(m->context_budget.prompt_reserve, kPromptLength);
  EXPECT_EQ(m->context_budget.output_reserve, 512);
  EXPECT_DOUBLE_EQ(m->context_budget.audio_ms_per_token, 80.0);
  // Keys and values (2), 16 wide, in 2 decoder layers: 64 numbers for each cached position.
  EXPECT_EQ(m->context_budget.kv_values_per_position, 2 * 16 * 2);
  EXPECT_EQ(m->hparams.fe_pad_mode, "reflect");
  // One summary line for the model, not one per block. A query bias adds the same vector to the
  // query in both attention terms, the content one with pos_u and the position one with pos_v, so
  // adding it to those two gives the same scores.
  EXPECT_EQ(log.count("cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks"), 1u) << log.dump();
  // The slot has to be null after the fusion; a bias still there would be added a second time.
  for (const auto& block : m->net.encoder_weights.layers) EXPECT_EQ(block.block.q_b, nullptr);
}

// Checks the exact ids, in order. The language piece stands twice in a row, so German changes two
// of the ten ids and leaves the rest alone.
TEST(CoherePrompt, TenPiecesForTheLanguageAndRefusals) {
  struct Case {
    const char* what;
    // Shortens the embedding without shortening the vocabulary: pieces can still be looked up, but
    // their ids may have no row.
    int64_t embedding_rows;
    const char* language;
    std::vector<int32_t> want;
    // Null marks a case that must succeed; otherwise the text is the expected refusal and want
    // stays empty.
    const char* message;
  };
  using I = CanaryIds;
  // With 16 rows the valid ids are 0 to 15, so the first prompt piece, id 16, is already one too
  // far.
  const Case cases[] = {
      {"no language", 33, nullptr,
       {I::kWordBoundary, I::kStartOfContext, I::kStartOfTranscript, I::kEmotion, I::kEn, I::kEn, I::kPnc, I::kNoItn,
        I::kNoTimestamp, I::kNoDiarize},
       nullptr},
      {"German", 33, "de",
       {I::kWordBoundary, I::kStartOfContext, I::kStartOfTranscript, I::kEmotion, I::kDe, I::kDe, I::kPnc, I::kNoItn,
        I::kNoTimestamp, I::kNoDiarize},
       nullptr},
      {"a language the vocabulary lacks", 33, "es", {}, "cohere run: unknown prompt token '<|es|>'"},
      {"pieces past a short embedding", 16, "en", {},
       "cohere run: prompt token '\xE2\x96\x81' (id 16) is outside the 16-row token embedding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    CohereSpec spec;
    spec.embedding_rows = c.embedding_rows;
    CohereLoaded l;
    // The short embedding has to load without error, since the refusal under test belongs to the
    // prompt and not to the loader.
    ASSERT_EQ(load_cohere(write_cohere(dir, spec), &l), TRANSCRIBE_OK);
    std::vector<int32_t> got;
    LogCapture log;
    const transcribe_status st = build_prompt(*l.cohere(), c.language, &got);
    if (c.message == nullptr) {
      EXPECT_EQ(st, TRANSCRIBE_OK);
      EXPECT_EQ(got, c.want);
    } else {
      // Through the flat interface too: the run is refused, nothing reads past the embedding.
      EXPECT_EQ(st, TRANSCRIBE_ERR_INVALID_ARGUMENT);
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
      // The language is the one handed to build_prompt above, so both ways in have to give the
      // same status.
      EXPECT_EQ(cohere_run(l, cohere_audio(8000), c.language), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }
  }
}

// Walks the limit across the ten prompt tokens. At 1 and 9 the prompt does not fit and the run is
// refused; at 10 it fits exactly, and its last logits still yield one token before the run is cut
// off.
TEST(CohereRun, SessionContextAroundThePromptLength) {
  struct Case {
    int32_t n_ctx;
    transcribe_status status;  // TRANSCRIBE_OK: any decoded outcome
    const char* message;
  };
  // Limits 10 and 11 share one expected text, a single token. The last row sets no limit, so the
  // run may end either way and no message is checked.
  const Case cases[] = {
      {1, TRANSCRIBE_ERR_INVALID_ARGUMENT, "cohere run: a 10-token decoder prompt does not fit the 1-token decoder context"},
      {9, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "cohere run: a 10-token decoder prompt does not fit the 9-token decoder context; raise "
       "transcribe_session_params.n_ctx"},
      {10, TRANSCRIBE_ERR_OUTPUT_TRUNCATED,
       "cohere run: output truncated at 1 tokens — decode reached the context/budget before end-of-stream; "
       "transcript may be incomplete."},
      {11, TRANSCRIBE_ERR_OUTPUT_TRUNCATED,
       "cohere run: output truncated at 1 tokens — decode reached the context/budget before end-of-stream; "
       "transcript may be incomplete."},
      {0, TRANSCRIBE_OK, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n_ctx);
    TempDir dir;
    CohereLoaded l;
    ASSERT_EQ(load_cohere(write_cohere(dir, {}), &l, 1, c.n_ctx), TRANSCRIBE_OK);
    // A new capture after the load, so the messages found belong to the run.
    LogCapture log;
    const transcribe_status st = cohere_run(l, cohere_audio(16000));
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_TRUE(cohere_decoded(st)) << log.dump();
    } else {
      EXPECT_EQ(st, c.status) << log.dump();
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
  }
}

// The run texts cohere words its own way, as its users read them; canary keeps its wording.
TEST(CohereMessages, FamilyWordingOfTheRunTexts) {
  using transcribe::canary::EncDecTexts;
  // The member pointer picks the same field from both families' tables, so one row pins both
  // wordings and a change made for one family cannot slip into the other.
  struct Case {
    const char* what;
    const char* EncDecTexts::*text;
    const char* cohere;
    const char* canary;
  };
  const Case cases[] = {
      {"encoder context", &EncDecTexts::encoder_context, "cohere run: ggml_init for compute_ctx failed — out of memory.",
       "canary run: compute context allocation failed — out of memory."},
      {"encoder compute", &EncDecTexts::encoder_compute, "cohere run: encoder graph compute",
       "canary run: encoder compute"},
      {"cross context", &EncDecTexts::cross_context, "cohere run: ggml_init for cross_kv failed — out of memory.",
       "canary run: cross-KV compute context allocation failed — out of memory."},
      {"cross allocation", &EncDecTexts::cross_allocate, "cohere run: cross_kv graph allocation failed — out of memory.",
       "canary run: cross-KV graph allocation failed — out of memory."},
      {"prompt context", &EncDecTexts::prompt_context,
       "cohere run: ggml_init for decoder prompt failed — out of memory.",
       "canary run: decoder-prompt compute context allocation failed — out of memory."},
      {"prompt allocation", &EncDecTexts::prompt_allocate,
       "cohere run: decoder prompt graph allocation failed — out of memory.",
       "canary run: decoder-prompt graph allocation failed — out of memory."},
      {"step window context", &EncDecTexts::window_context, "cohere run: new_compute_ctx failed (step) — out of memory.",
       "canary run: step compute context allocation failed — out of memory."},
      {"batch encoder context", &EncDecTexts::encode_one_context,
       "cohere encode_one_to_host: ggml_init failed — out of memory.",
       "canary encode_one_to_host: compute context allocation failed — out of memory."},
      {"batch cross context", &EncDecTexts::batch_cross_context,
       "cohere run_batch: ggml_init for cross_kv failed — out of memory.",
       "canary run_batch: cross-KV compute context allocation failed — out of memory."},
      {"batch cross allocation", &EncDecTexts::batch_cross_allocate,
       "cohere run_batch: cross_kv graph allocation failed — out of memory.",
       "canary run_batch: cross-KV graph allocation failed — out of memory."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The table entries begin after the family's name, so the name is put in front here to compare
    // the full line.
    EXPECT_EQ(std::string("cohere") + transcribe::canary::kCohereTexts.*c.text, c.cohere);
    EXPECT_EQ(std::string("canary") + transcribe::canary::kCanaryTexts.*c.text, c.canary);
  }
  // The formatted texts, with the arguments the runs hand them (cohere's name no sizes).
  char line[512];
  // Both families' formats get the same arguments: name, context, encoder length, width and
  // layers. Cohere's format uses just the name, and printf ignores arguments beyond those its
  // format asks for.
  std::snprintf(line, sizeof line, transcribe::canary::kCohereTexts.cache_failed, "cohere", 448, 13, 16, 2);
  EXPECT_STREQ(line, "cohere run: KV cache allocation failed — out of memory. Lower transcribe_session_params.n_ctx "
                     "or shorten the audio.");
  std::snprintf(line, sizeof line, transcribe::canary::kCohereTexts.batch_cache_failed, "cohere", 1024, 13, 16, 2, 3);
  EXPECT_STREQ(line, "cohere run_batch: batched KV cache allocation failed — out of memory.");
  // The same numbers as for cohere above, but here they have to appear in the text, which also
  // pins their order: 448, 13, 16, 2.
  std::snprintf(line, sizeof line, transcribe::canary::kCanaryTexts.cache_failed, "canary", 448, 13, 16, 2);
  EXPECT_STREQ(line, "canary run: KV cache allocation failed (n_ctx=448, T_enc=13, 16 d_model x 2 layers) — out of "
                     "memory. Lower transcribe_session_params.n_ctx or shorten the audio.");
  // Cohere ends a run that fills its cache with the truncation warning alone.
  EXPECT_EQ(transcribe::canary::kCohereTexts.cache_full, nullptr);
  EXPECT_EQ(transcribe::canary::kCohereTexts.window_full, nullptr);
}

using CohereScopedEnv = velto::engine_testing::ScopedEnv;

// Cohere takes the direct depth-wise kernel by default only on Vulkan and CUDA devices; canary
// everywhere. The environment switches win either way.
TEST(CohereNetwork, DirectDepthwiseDefaultFollowsTheDevice) {
  struct Case {
    bool cohere;
    const char* device;
    const char* force;  // "TRANSCRIBE_CONV_DIRECT_DW" or "TRANSCRIBE_CONV_NO_DIRECT_DW" set to 1, or null
    bool direct;
  };
  // The GPU names carry a device number, so the choice cannot rest on comparing the whole name
  // with "Vulkan" or "CUDA". Metal counts as no for cohere although the field speaks of GPUs, and
  // so does having no device name.
  const Case cases[] = {
      {true, "CPU", nullptr, false},
      {true, nullptr, nullptr, false},
      {true, "Metal", nullptr, false},
      {true, "Vulkan0", nullptr, true},
      {true, "CUDA0", nullptr, true},
      {true, "CPU", "TRANSCRIBE_CONV_DIRECT_DW", true},
      {true, "CUDA0", "TRANSCRIBE_CONV_NO_DIRECT_DW", false},
      {false, "CPU", nullptr, true},
      {false, "CPU", "TRANSCRIBE_CONV_NO_DIRECT_DW", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cohere ? "cohere " : "canary ") + (c.device != nullptr ? c.device : "(none)") + " " +
                 (c.force != nullptr ? c.force : ""));
    // Made anew in each pass of the loop, so a switch set for one case is gone before the next one
    // starts.
    const CohereScopedEnv env(c.force, "1");
    transcribe::canary::EncDecNetwork net;
    // This field is all that separates the two families here; no model is loaded.
    net.direct_depthwise_on_gpus_only = c.cohere;
    EXPECT_EQ(transcribe::canary::encoder_conv_flags(net, c.device).depthwise_direct, c.direct);
  }
}

// Developer dumps: cohere writes every decoder layer's output and its encoder's middle block one
// below the middle, under its own second names; canary writes per-sub-block decoder points.
TEST(CohereDumps, FilesAndSecondNamesOfEachFamily) {
  struct Case {
    bool cohere;
    // An empty second name asks just for the .f32 file and skips its .json.
    std::map<std::string, std::string> written;  // file → second name ("" when not checked)
    std::vector<std::string> absent;
  };
  // Four encoder layers keep the middle block apart from the first and last in both families. Half
  // of 4 is 2, which canary writes; cohere writes one less, 1. Each family's absent list holds the
  // other's middle block, so a mix-up fails on both sides.
  const Case cases[] = {
      {true,
       {{"enc.mel.in", "encoder.mel"},
        {"enc.pos_emb", "encoder.pos_emb"},
        {"enc.pre_encode.out", "encoder.pre_encode"},
        {"enc.block.0.out", "encoder.block0.out"},
        {"enc.block.1.out", "encoder.block_mid.out"},
        {"enc.block.3.out", "encoder.block_last.out"},
        {"enc.final", "encoder.final"},
        {"enc_dec_proj.out", "encoder.enc_dec_proj"},
        {"dec.token_emb", "decoder.embedding"},
        {"dec.block.0.out", "decoder.block0.out"},
        {"dec.block.1.out", "decoder.block1.out"},
        {"dec.block.2.out", "decoder.block2.out"},
        {"dec.logits_raw", "decoder.logits_raw"}},
       {"enc.block.2.out", "enc.native", "dec.layer.0.self_attn.out"}},
      {false,
       {{"enc.block.0.out", "encoder.block0.out"},
        {"enc.block.2.out", "encoder.block2.out"},
        {"enc.block.3.out", "encoder.block3.out"},
        {"enc.final", "encoder.final"},
        {"decoder.layer0.self_attn", ""}},
       {"enc.block.1.out", "dec.block.0.out", "enc_dec_proj.out"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cohere ? "cohere" : "canary");
    TempDir dir;
    const auto dumps = dir.path() / "dumps";
    std::filesystem::create_directories(dumps);
    GgufBuilder b;
    if (c.cohere) {
      CohereSpec spec;
      spec.enc_layers = 4;
      spec.dec_layers = 3;
      velto::engine_testing::fill_cohere_model(b, spec);
    } else {
      velto::engine_testing::CanarySpec spec;
      spec.enc_layers = 4;
      // Kept equal to the cohere spec's layer counts, so differences in the files come from the
      // family and not from the size.
      spec.dec_layers = 3;
      velto::engine_testing::fill_canary_model(b, spec);
    }
    const auto path = dir.path() / "model.gguf";
    ASSERT_TRUE(b.write(path));
    CohereLoaded l;
    ASSERT_EQ(load_cohere(path, &l), TRANSCRIBE_OK);
    // The dump directory is a global setting. It is turned on for this run alone and cleared
    // before the checks, so a failing ASSERT cannot leave dumps on for later tests.
    transcribe::internal::dump_configure(dumps.c_str());
    const transcribe_status st = cohere_run(l, cohere_audio(16000));
    transcribe::internal::dump_configure(nullptr);
    EXPECT_TRUE(cohere_decoded(st)) << st;
    for (const auto& [file, stage] : c.written) {
      SCOPED_TRACE(file);
      ASSERT_TRUE(std::filesystem::exists(dumps / (file + ".f32")));
      if (stage.empty()) continue;
      std::ifstream json(dumps / (file + ".json"));
      const std::string text((std::istreambuf_iterator<char>(json)), {});
      // The closing quote is part of the search, so a longer stage name that merely begins with
      // the expected one does not match.
      EXPECT_NE(text.find("\"stage\": \"" + stage + "\""), std::string::npos) << text;
    }
    for (const std::string& file : c.absent) EXPECT_FALSE(std::filesystem::exists(dumps / (file + ".f32"))) << file;
  }
}

// The decoder context of the numpy comparisons: a ten-token prompt and up to 30 generated tokens.
constexpr uint32_t kCohereContext = 40;

struct CohereCase {
  const char* what;
  int32_t kv_type;
  bool step_graphs;
  // Seeds the model's random weights, not the audio.
  uint32_t seed;
  bool spoken = false;  // a spoken WAV instead of the chirp
};

class CohereMatchesNumpy : public ::testing::TestWithParam<CohereCase> {};

// The tokens of a run, and the logits of its prompt pass and every decode step after it (a run
// with dumps takes the per-token graphs).
TEST_P(CohereMatchesNumpy, TokensAndEveryStepsLogitsThroughTheFlatInterface) {
  const CohereCase& c = GetParam();
  // Decides the graphs of the plain run below. The later run with dumps takes per-token graphs
  // whatever the switch says, so in the step-graph case the two runs go different ways and both
  // are held to numpy.
  const ScopedTestSwitch step(transcribe::canary::internal::set_step_graphs_for_testing, c.step_graphs);
  TempDir dir;
  const auto ref = dir.path() / "ref";
  std::filesystem::create_directories(ref);
  CohereSpec spec;
  spec.seed = c.seed;
  // The default context of 32 would leave little room after the ten prompt tokens; 40 leaves up to
  // 30, enough for the 20 required further down.
  spec.max_seq_len = kCohereContext;
  // The fixture puts its dump in ref, the directory that the reference script is given.
  const auto path = write_cohere(dir, spec, {}, ref);
  CohereLoaded l;
  ASSERT_EQ(load_cohere(path, &l, c.kv_type), TRANSCRIBE_OK);
  const std::vector<float> audio =
      c.spoken ? velto::engine_testing::spoken_test_audio(dir.path()) : cohere_audio(16000);
  // Guards the spoken case, where missing speech tools could leave too little audio to compare;
  // the chirp is made with 16000 samples.
  ASSERT_GT(audio.size(), 8000u) << "espeak-ng and sox should produce speech";
  const transcribe_status st = cohere_run(l, audio);

  // Spelled out instead of taken from build_prompt, so a wrong prompt in the engine cannot reach
  // the reference as well.
  const std::vector<int32_t> prompt = {CanaryIds::kWordBoundary, CanaryIds::kStartOfContext,
                                       CanaryIds::kStartOfTranscript, CanaryIds::kEmotion, CanaryIds::kEn,
                                       CanaryIds::kEn, CanaryIds::kPnc, CanaryIds::kNoItn, CanaryIds::kNoTimestamp,
                                       CanaryIds::kNoDiarize};
  velto::engine_testing::write_log_mel_reference_input(ref, audio, 128);
  std::ofstream params(ref / "params.txt");
  // One name and value per line. The script also serves canary, so the decoder's activation is
  // named here. Any cache type other than 1 asks for F16 rounding through kv16.
  params << "d_model " << spec.d_enc << "\nn_heads " << spec.enc_heads << "\nkernel " << spec.conv_kernel
         << "\nn_layers " << spec.enc_layers << "\ndec_heads " << spec.dec_heads << "\nrelu 1\nn_ctx "
         << spec.max_seq_len << "\neos " << spec.eos_id << "\nkv16 " << (c.kv_type != 1 ? 1 : 0) << "\nprompt ";
  // Joined by commas without spaces, which keeps the whole prompt a single word on its line.
  for (size_t i = 0; i < prompt.size(); ++i) params << (i ? "," : "") << prompt[i];
  params << "\n";
  // Closing flushes the file; the script runs as another process and could otherwise read it
  // incomplete.
  params.close();
  // The paths go to the shell unquoted, so they must not contain spaces.
  const std::string cmd = std::string("/usr/bin/python3 ") + VELTO_CANARY_REFERENCE + " " + ref.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  // The engine's encoder runs with the query bias fused into the position biases, numpy without.
  const CohereSession* s = l.state();
  // Read from the session before check_decode_steps runs the model again, so this is the encoder
  // output of the plain run.
  const double enc_diff = max_abs_diff(read_f32_file(ref / "enc_out.f32"), s->enc_out);
  EXPECT_LT(enc_diff, 1e-4) << "encoder output differs from numpy";
  std::ifstream f(ref / "tokens.txt");
  std::string key;
  int ended = 0;
  double margin = 0;
  // The file holds a label, the end flag, a label, the margin, then the token ids up to its end.
  // The labels are read into key and dropped.
  f >> key >> ended >> key >> margin;
  std::vector<int32_t> want;
  int32_t id = 0;
  while (f >> id) want.push_back(id);
  // Exact tokens make sense only if the allowed error cannot swap the best two. With F16 each
  // logit may be off by 0.02, so a gap can shrink by 0.04, well under 0.2; with F32 it is 0.002
  // against 0.05.
  ASSERT_GT(margin, c.kv_type != 1 ? 0.2 : 0.05) << "fixture too close to a tie for exact tokens";
  ASSERT_FALSE(want.empty());
  // The flag is set when numpy reached the end token. If it ran out of context instead, the engine
  // has to report truncation at the same point.
  EXPECT_EQ(st, ended ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  const CohereModel* m = l.cohere();
  const std::string raw = m->vocab.decode(want.data(), static_cast<int64_t>(want.size()));
  EXPECT_EQ(s->raw_text, raw);
  // The public text drops one leading space that raw_text keeps: " ab" becomes "ab", while "ab"
  // and an empty text stay as they are.
  EXPECT_STREQ(transcribe_full_text(l.session.get()), raw.substr(!raw.empty() && raw[0] == ' ' ? 1 : 0).c_str());
  // Long enough to reach the decoder's later positions, not only the first few.
  EXPECT_GE(want.size(), 20u) << "the fixture ends too early";

  velto::engine_testing::DecodeStepsCheck check;
  check.dump_dir = dir.path() / "dumps";
  check.prompt_logits = "dec.logits_raw";  // every prompt position's; the last one counts
  check.step_logits = "dec.logits_raw";
  check.reference = {ref / "step_logits.f32"};
  // The logits have one value per embedding row, because the embedding sets the size of the
  // output.
  check.n_vocab = static_cast<int32_t>(spec.embedding_rows);
  // Matches the length required of the reference tokens, so a check that compared just a few steps
  // cannot pass.
  check.min_steps = 20;
  // The F16 cache rounds keys and values as numpy does, but the products differ in their sums.
  check.tolerance = c.kv_type != 1 ? 2e-2 : 1e-3;
  const velto::engine_testing::DecodeStepsReport steps =
      velto::engine_testing::check_decode_steps(check, [&] { return cohere_run(l, audio); });
  EXPECT_TRUE(steps.ok) << steps.message;
  // The run with dumps has to end as the plain one did, so dumping may not change the outcome.
  EXPECT_EQ(steps.status, st);
  std::string ids;
  for (int32_t t : want) ids += " " + std::to_string(t);
  // Printed on success too, so the distance to the tolerances can be seen before a change uses it
  // up.
  std::printf("%s: max |engine - numpy| encoder %.3g, %d steps' logits %.3g, margin %.3g, tokens%s\n", c.what,
              enc_diff, steps.steps, steps.worst, margin, ids.c_str());
}

// The test names come from the index, because googletest allows no spaces or commas in them and
// the what texts have both.
INSTANTIATE_TEST_SUITE_P(Cases, CohereMatchesNumpy,
                         ::testing::Values(CohereCase{"F32 cache, per-token graphs", 1, false, 7},
                                           CohereCase{"F16 cache, step graph", 0, true, 7},
                                           CohereCase{"spoken WAV", 1, false, 11, true}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

// Runs the utterances one by one for the expected results, then sends them through run_batch
// twice, serially and batched. Both passes must give the same status and text for each utterance.
TEST(CohereBatch, BatchedPathGivesTheSingleRunsResults) {
  TempDir dir;
  CohereLoaded l;
  ASSERT_EQ(load_cohere(write_cohere(dir, {}), &l), TRANSCRIBE_OK);
  // The lengths differ so that one batch has to hold unequal utterances. The empty one sits in the
  // middle, where dropping it would shift the results after it.
  const std::vector<std::vector<float>> audio = {cohere_audio(16000, 1), {}, cohere_audio(11000, 2),
                                                 cohere_audio(7000, 3)};
  std::vector<std::string> single;
  std::vector<transcribe_status> single_status;
  for (const auto& a : audio) {
    if (a.empty()) {
      single.emplace_back();
      // The empty utterance is not run alone; its expected result is set by hand as a refusal with
      // no text.
      single_status.push_back(TRANSCRIBE_ERR_INVALID_ARGUMENT);
      continue;
    }
    single_status.push_back(cohere_run(l, a));
    // Copied at once, since the next run on this session replaces the text.
    single.emplace_back(transcribe_full_text(l.session.get()));
  }
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto& a : audio) {
    // The empty utterance goes in as a null pointer with a count of 0.
    ptrs.push_back(a.empty() ? nullptr : a.data());
    counts.push_back(static_cast<int32_t>(a.size()));
  }
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched decode" : "serial runs");
    // The step graph switch also picks the path: run_batch decodes batched with it on and falls
    // back to serial runs with it off.
    const ScopedTestSwitch step(transcribe::canary::internal::set_step_graphs_for_testing, batched);
    // Clears what earlier runs left, so the size check below counts this pass alone.
    l.state()->utterances.clear();
    // The call as a whole succeeds although one utterance is refused; that failure shows in the
    // utterance's own status.
    ASSERT_EQ(kCohereOps.run_batch(l.session.get(), ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), &rp),
              TRANSCRIBE_OK);
    const auto& u = l.state()->utterances;
    // One result per input, the refused one included, so index i means the same utterance in both
    // lists. An ASSERT, because the loop below reads single by that index.
    ASSERT_EQ(u.size(), audio.size());
    for (size_t i = 0; i < u.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(u[i].status, single_status[i]);
      EXPECT_EQ(u[i].text, single[i]);
    }
  }
}

}  // namespace
