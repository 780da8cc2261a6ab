// The funasr_nano family on small model files: loading and its refusals, the published limits,
// the audio-token count and the prompt with its hot words, runs through the flat interface (the
// context boundary, the budget, the repetition guard, a first end token), batch = single and its
// serial paths, and the features, encoder, adaptor and decoder steps against an independent numpy
// forward pass.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/core/dump.h"
#include "engine/decoding/repetition_guard.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/funasr_nano/funasr_nano_test_model.h"
#include "engine/models/funasr_nano/model.h"
#include "engine/models/funasr_nano/names.h"
#include "engine/models/funasr_nano/prompt.h"
#include "engine/testing/decode_steps.h"
#include "engine/testing/family_checks.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::funasr_nano;
using velto::engine_testing::FunasrNanoSpec;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::funasr_nano_test_id;
using velto::testing_support::TempDir;
namespace fn = transcribe::funasr_nano::names;

// The seed separates signals of equal length: the batch tests take two utterances of 16000 samples
// from seeds 1 and 4, so a lane answered from its neighbour's audio can show up in the comparison
// with single runs. Calls that name no seed share seed 3.
std::vector<float> fn_chirp(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 200, 900, seed); }

// Builds the callback that fills a model file from a spec. The optional edit turns the small valid
// model into a refusal case or a variant, and dump is the directory the reference test later hands
// to the numpy script.
velto::engine_testing::FillModel funasr_file(const FunasrNanoSpec& spec = {},
                                             const std::function<void(GgufBuilder&)>& edit = {},
                                             const std::filesystem::path& dump = {}) {
  // Captured by value because the callback runs after this function has returned: the default
  // arguments are temporaries, and references to them would dangle by then.
  return [spec, edit, dump](GgufBuilder& b) {
    // The full model is written first and the edit comes after it, since edits such as remove_key
    // and remove_tensor need something to remove, and an edit made earlier would be overwritten by
    // the spec's own values.
    fill_funasr_nano_model(b, spec, dump);
    if (edit) edit(b);
  };
}

using Fixture = velto::engine_testing::FamilyFixture<FunAsrNanoSession, FunAsrNanoModel>;

// A decoder whose tokens come from the audio: its epsilon large enough that a wrong one moves the
// logits, its layers outweighing a token's own embedding.
FunasrNanoSpec fn_random_spec() {
  FunasrNanoSpec spec;
  // Without the programmed chain the answer is no longer the fixed "hello world", so tests that
  // use this spec compare against a single run or numpy and cannot expect a known text.
  spec.program_chain = false;
  spec.rms_eps = 1e-2f;
  spec.layer_gain = 40.0f;
  return spec;
}

// The repetition guard reads its switch once: off for one scope, and read afresh on both sides.
class GuardOff {
 public:
  // The constructor body runs once the members are built, so env_ has already set the variable to
  // 1 when the switch is reset, and the next reading finds the guard off.
  GuardOff() { transcribe::internal::repetition_guard_reset_switch(); }

 private:
  struct Reread {
    ~Reread() { transcribe::internal::repetition_guard_reset_switch(); }
  };
  // Members are destroyed in reverse order of declaration, so env_ goes first and puts the
  // variable back, then Reread resets the switch. Declared the other way round, the reset would
  // come while the variable still said 1, and a later test could keep the guard off.
  Reread reread_;  // destroyed last, once the variable is back
  velto::engine_testing::ScopedEnv env_{"TRANSCRIBE_NO_REPETITION_GUARD", "1"};
};

// The text is an owned copy, so a result can still be compared after another run on the same
// session.
struct RunResult {
  transcribe_status status;
  std::string text;
};

// Reads the text whatever the status was, because runs stopped by the repetition guard still have
// a text to check. A null text becomes an empty string, so a caller cannot tell the two apart from
// this result alone.
RunResult run_text(const Fixture& fx, const std::vector<float>& audio, const transcribe_run_params* rp = nullptr) {
  const transcribe_status st = velto::engine_testing::run_audio(fx.loaded(), audio, rp);
  const char* text = transcribe_full_text(fx.session());
  return {st, text != nullptr ? text : ""};
}

// The prompt a run builds for n_audio tokens without hot words, language or ITN.
std::vector<int32_t> plain_prompt(const FunAsrNanoModel& m, int32_t n_audio, int32_t* audio_start = nullptr) {
  std::vector<int32_t> ids;
  int32_t start = 0;
  // EXPECT and not ASSERT, since the fatal googletest macros return without a value and do not
  // compile in a function that returns one. After a failure the ids are handed back as they are,
  // and the caller's own checks go on from there.
  EXPECT_EQ(build_prompt_tokens(m.vocab, m.chat.im_start, m.chat.im_end, "", nullptr, false, n_audio, &ids, &start),
            TRANSCRIBE_OK);
  if (audio_start != nullptr) *audio_start = start;
  return ids;
}

// ---- Loading ----------------------------------------------------------------------------------

TEST(FunasrNanoLoad, RefusesBrokenFilesWithTheirMessages) {
  // The test vocabulary has 264 pieces, and the expected messages spell out 264 and 265 as text.
  // Adding or removing a test piece means changing those strings too, as well as the quantised
  // embedding of 264 rows in the capabilities test.
  const int32_t V = static_cast<int32_t>(velto::engine_testing::funasr_nano_test_pieces().size());
  const auto u32 = [](const char* key, uint32_t v) { return [key, v](GgufBuilder& b) { b.set_u32(key, v); }; };
  const auto str = [](const char* key, const char* v) { return [key, v](GgufBuilder& b) { b.set_str(key, v); }; };
  // Each row damages an otherwise valid small model and names the message that must come back. The
  // figures follow from the default spec: 8 mel bins stacked three at a time give the encoder
  // input of 24, so stacking five gives 40 and is refused, and 4 adaptor heads of 6 make 24, which
  // is not the width of 32.
  const velto::engine_testing::LoadRefusal cases[] = {
      {"one block", u32(fn::kEncNBlocks, 1),
       "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=1 d_model=16 d_input=24 n_heads=2 d_ff=32 "
       "kernel=3 \xE2\x80\x94 kernel must be positive and odd)"},
      {"even kernel", u32(fn::kEncKernelSize, 10), "funasr_nano: encoder hparams invalid (n_blocks=2 tp_blocks=1 "
                                                   "d_model=16 d_input=24 n_heads=2 d_ff=32 kernel=10"},
      {"heads", u32(fn::kEncNHeads, 3), "funasr_nano: encoder d_model (16) not divisible by n_heads (3)"},
      {"input width", u32(fn::kFrontendLfrM, 5),
       "funasr_nano: encoder d_input (24) must equal num_mels (8) \xC3\x97 lfr_m (5) = 40"},
      {"attention", str(fn::kEncAttentionType, "mha"), "funasr_nano: unsupported encoder attention type \"mha\""},
      {"adaptor heads", u32(fn::kAdaptorDHead, 6), "funasr_nano: adaptor llm_dim (32) != n_heads (4) * d_head (6)"},
      {"adaptor input narrower than the encoder", u32(fn::kAdaptorEncoderDim, 12),
       "funasr_nano: adaptor.encoder_dim (12) != encoder.d_model (16)"},
      {"adaptor input wider than the encoder", u32(fn::kAdaptorEncoderDim, 20),
       "funasr_nano: adaptor.encoder_dim (20) != encoder.d_model (16)"},
      {"adaptor activation", str(fn::kAdaptorActivation, "gelu"),
       "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
      {"no decoder layers", u32(fn::kDecNLayers, 0), "funasr_nano: decoder hparams must be positive"},
      {"kv heads", u32(fn::kDecNKvHeads, 3), "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"decoder activation", str(fn::kDecActivation, "gelu"), "funasr_nano: unsupported decoder activation \"gelu\""},
      {"separate head", [](GgufBuilder& b) { b.set_bool(fn::kDecTieEmbeddings, false); },
       "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
       "lm_head)"},
      {"adaptor narrower than the decoder",
       [](GgufBuilder& b) {
         // Both keys change together so that the adaptor stays consistent in itself: 4 heads of 4
         // make 16. With llm_dim alone changed, 4 heads of 8 would still make 32 and the earlier
         // head check would refuse the file, never reaching the comparison with the decoder's
         // width.
         b.set_u32(fn::kAdaptorLlmDim, 16);
         b.set_u32(fn::kAdaptorDHead, 4);
       },
       "funasr_nano: adaptor.llm_dim (16) != decoder.hidden_size (32)"},
      {"front end", str(fn::kFrontendType, "mel"), "funasr_nano: unsupported frontend type \"mel\""},
      {"window", str(fn::kFrontendWindow, "hann"), "funasr_nano: unsupported frontend window \"hann\""},
      {"normalisation", str(fn::kFrontendNormalize, "per_feature"),
       "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented; CMVN was dropped "
       "at convert)"},
      {"fbank style", str(fn::kFrontendFbankStyle, "librosa"), "funasr_nano: unsupported fbank_style \"librosa\""},
      {"missing key", [](GgufBuilder& b) { b.remove_key(fn::kAdaptorDownsampleRate); },
       "funasr_nano: required KV \"stt.funasr_nano.adaptor.downsample_rate\" missing or wrong type"},
      {"chat template a number", [](GgufBuilder& b) { b.set_u32(fn::kChatTemplate, 1); },
       "funasr_nano: optional KV \"tokenizer.chat_template\" has wrong type"},
      {"a boolean of the wrong type", str(fn::kAdaptorUseLowFrameRate, "yes"),
       "funasr_nano: optional KV \"stt.funasr_nano.adaptor.use_low_frame_rate\" has wrong type"},
      {"no assistant piece",
       [](GgufBuilder& b) {
         // The piece is renamed in place, so the vocabulary keeps its 264 entries and the size
         // still agrees with the decoder. What fails is the lookup of the word the chat template
         // needs.
         auto pieces = velto::engine_testing::funasr_nano_test_pieces();
         pieces[static_cast<size_t>(funasr_nano_test_id("assistant"))] = "helper";
         b.set_str_array("tokenizer.ggml.tokens", pieces);
       },
       "funasr_nano: chat-template piece \"assistant\" not in tokenizer"},
      {"vocabulary sizes differ", u32(fn::kDecVocabSize, static_cast<uint32_t>(V + 1)),
       "funasr_nano: tokenizer vocab (264) != decoder vocab_size (265)"},
      {"no end token", [](GgufBuilder& b) { b.remove_key("tokenizer.ggml.eos_token_id"); },
       "funasr_nano: GGUF tokenizer has no eos_token_id"},
      {"FSMN kernel quantised",
       [](GgufBuilder& b) { b.add_random_tensor("enc.encoders.0.attn.fsmn.weight", GGML_TYPE_Q8_0, {32, 1, 16}, 3); },
       "funasr_nano: tensor \"enc.encoders.0.attn.fsmn.weight\" type mismatch"},
      {"no second-stack norm", [](GgufBuilder& b) { b.remove_tensor("enc.tp_norm.bias"); },
       "funasr_nano: missing tensor \"enc.tp_norm.bias\""},
      {"embedding one row long",
       [V](GgufBuilder& b) { b.add_tensor(fn::kTokenEmbd, GGML_TYPE_F32, {32, V + 1}); },
       "funasr_nano: dec.token_embd.weight ne[1]=265, expected 264"},
      {"embedding of another width", [V](GgufBuilder& b) { b.add_tensor(fn::kTokenEmbd, GGML_TYPE_F32, {16, V}); },
       "funasr_nano: dec.token_embd.weight ne[0]=16, expected 32"},
      {"no embedding", [](GgufBuilder& b) { b.remove_tensor(fn::kTokenEmbd); },
       "funasr_nano: missing tensor \"dec.token_embd.weight\""},
      {"CMVN asked for without statistics", [](GgufBuilder& b) { b.set_bool(fn::kFrontendApplyCmvn, true); },
       "funasr_nano: KaldiFbankFrontend: cmvn_shift and cmvn_scale must hold feature_dim values"},
  };
  velto::engine_testing::expect_load_refusals(funasr_file(), cases);
}

// Gate and up of different quantisations, on a decoder wide enough for K-quant rows.
TEST(FunasrNanoLoad, RefusesGateAndUpOfDifferentTypes) {
  FunasrNanoSpec wide;
  // ggml packs K-quant rows in blocks of 256 values, so the default width of 32 could not hold
  // one. The gate and up tensors below are 256 by 256, which is why both widths are raised
  // together; 4 heads of 64 again make up the full width.
  wide.hidden = wide.intermediate = 256;
  wide.head_dim = 64;
  const velto::engine_testing::LoadRefusal cases[] = {
      {"Q4_K gate, Q6_K up",
       [](GgufBuilder& b) {
         // Layer 1 is changed and layer 0 left alone, so a check that looked at the first layer
         // only would let the file through, and the index in the message is tested as well. The
         // shapes agree, which leaves the type as the single difference.
         b.add_random_tensor("dec.layers.1.ffn.gate.weight", GGML_TYPE_Q4_K, {256, 256}, 5);
         b.add_random_tensor("dec.layers.1.ffn.up.weight", GGML_TYPE_Q6_K, {256, 256}, 6);
       },
       "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
  };
  velto::engine_testing::expect_load_refusals(funasr_file(wide), cases);
}

// Loads one model per row and checks what it publishes about itself. The audio limit is what
// remains of the context once 48 prompt and 256 output positions are set aside, turned into time.
// By default that is 3792 audio tokens of 8 stacked frames of 20 ms, or 606720 ms, the figure
// later rows write out as a number.
TEST(FunasrNanoLoad, PublishesItsCapabilitiesAndContextBudget) {
  struct Case {
    const char* what;
    FunasrNanoSpec spec;
    std::function<void(GgufBuilder&)> edit;
    uint64_t max_audio_ms;
    int32_t context;
    double ms_per_token;
    const char* variant;
  };
  FunasrNanoSpec no_lfr, short_context, no_tp;
  // Without the low frame rate a stacked frame is a token of its own, so a token covers 20 ms
  // where it covered 160, and the same 3792 positions hold an eighth of the audio: 75840 ms.
  no_lfr.low_frame_rate = false;
  // 304 is exactly the 48 prompt and 256 output positions held back, which leaves none for audio.
  // The model must still load, with a limit of 0 and no wrap below zero in the unsigned value.
  short_context.max_positions = 304;
  // An encoder without a second stack is a valid model, though one with a single block in the
  // first stack is refused. The published limits stay those of the defaults, as they do not depend
  // on the encoder's depth.
  no_tp.tp_blocks = 0;
  // hop 160 and lfr_n 2 at 16 kHz: 20 ms per stacked frame, 8 frames per audio token.
  const Case cases[] = {
      {"defaults", {}, {}, uint64_t{160} * 2 * ((4096 - 304) * 8) * 1000 / 16000, 4096, 160.0, "fun-asr-nano-2512"},
      {"no low frame rate", no_lfr, {}, uint64_t{160} * 2 * (4096 - 304) * 1000 / 16000, 4096, 20.0,
       "fun-asr-nano-2512"},
      {"context of 304", short_context, {}, 0, 304, 160.0, "fun-asr-nano-2512"},
      {"no second stack", no_tp, {}, 606720, 4096, 160.0, "fun-asr-nano-2512"},
      {"a variant of its own", {}, [](GgufBuilder& b) { b.set_str("stt.variant", "fun-asr-mlt-nano"); }, 606720, 4096,
       160.0, "fun-asr-mlt-nano"},
      {"FSMN kernels in F16, a quantised embedding",
       {},
       [](GgufBuilder& b) {
         // F16 is accepted here for the same kind of kernel that the refusal test rejects in Q8_0.
         // The embedding may be quantised because its rows are 32 values wide, exactly one Q8_0
         // block.
         b.add_random_tensor("enc.encoders0.0.attn.fsmn.weight", GGML_TYPE_F16, {3, 1, 16}, 3);
         b.add_random_tensor(fn::kTokenEmbd, GGML_TYPE_Q8_0, {32, 264}, 4);
       },
       606720, 4096, 160.0, "fun-asr-nano-2512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the fixture so that messages from loading are captured too; a failed load
    // then prints its reason through the assertion below.
    LogCapture log;
    const Fixture fx(funasr_file(c.spec, c.edit));
    ASSERT_NE(fx.m(), nullptr) << log.dump();
    const transcribe_model* m = fx.model();
    EXPECT_STREQ(transcribe_model_arch_string(m), "funasr_nano");
    EXPECT_STREQ(transcribe_model_variant_string(m), c.variant);
    EXPECT_EQ(static_cast<uint64_t>(m->capabilities.max_audio_ms), c.max_audio_ms);
    EXPECT_EQ(m->capabilities.native_sample_rate, 16000);
    EXPECT_EQ(m->capabilities.max_timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_FALSE(m->capabilities.supports_translate);
    EXPECT_EQ(transcribe_model_supports(m, TRANSCRIBE_FEATURE_ITN), 1);
    EXPECT_EQ(transcribe_model_supports(m, TRANSCRIBE_FEATURE_VOCABULARY), 1);
    EXPECT_EQ(transcribe_model_supports(m, TRANSCRIBE_FEATURE_CONTEXT_PROMPT), 0);
    EXPECT_EQ(m->capabilities.n_languages, 3);
    const transcribe::ContextBudget& cb = m->context_budget;
    EXPECT_TRUE(cb.present);
    EXPECT_EQ(cb.context_length, c.context);
    EXPECT_EQ(cb.prompt_reserve, 48);
    EXPECT_EQ(cb.output_reserve, 256);
    EXPECT_DOUBLE_EQ(cb.audio_ms_per_token, c.ms_per_token);
    // No row changes the shape of the decoder, so one figure, 64 values per position, holds for
    // all of them.
    EXPECT_EQ(cb.kv_values_per_position, 2 * 8 * 2 * 2);
    EXPECT_EQ(fx.m()->weights.encoder.tp.size(), c.spec.tp_blocks);
    // The file's first stack has 2 blocks, yet main holds one: the very first block reads the
    // stacked features of width 24, not the model width of 16, and is kept apart from the others.
    EXPECT_EQ(fx.m()->weights.encoder.main.size(), 1u);
    EXPECT_EQ(fx.m()->chat_template, "{% for m in messages %}{{ m.content }}{% endfor %}");
  }
}

// The record's struct_size tells how many of its fields the caller's version has. One of 20 bytes
// reaches context_limit and one of 16 ends before it, so the 700 written in the second case must
// be ignored, while kv_type is honoured in both.
TEST(FunasrNanoSession, TakesTheContextOnlyFromARecordThatHoldsIt) {
  TempDir dir;
  const auto path = dir.path() / "model.gguf";
  velto::engine_testing::LoadedModel l;
  ASSERT_EQ(velto::engine_testing::write_and_load(funasr_file(), path, &l), TRANSCRIBE_OK);
  struct Case {
    int32_t struct_size, kv_type, context_limit;
    int32_t want_context;
    ggml_type cache;
  };
  for (const Case& c : {Case{20, 0, 700, 700, GGML_TYPE_F16}, Case{16, 1, 700, 0, GGML_TYPE_F32},
                        Case{20, 2, 0, 0, GGML_TYPE_F16}}) {
    SCOPED_TRACE(c.struct_size);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    // Set after the init call, so that the defaults do not overwrite the values under test. The
    // struct_size in particular has to be the shortened one when the session is created.
    sp.struct_size = c.struct_size;
    sp.kv_type = c.kv_type;
    sp.context_limit = c.context_limit;
    transcribe_session* raw = nullptr;
    ASSERT_EQ(transcribe_session_init(l.model.get(), &sp, &raw), TRANSCRIBE_OK);
    // Takes ownership at once, so the session is freed at the end of each pass even when a later
    // assertion fails, and always before the model that is declared outside the loop.
    const transcribe_session_ptr owner(raw);
    const auto* s = static_cast<const FunAsrNanoSession*>(raw);
    EXPECT_EQ(s->context_limit, c.want_context);
    // A stored limit of 0 means that none was given, and the effective context then falls back to
    // the model's 4096 positions. A given limit of 700 is used as it stands.
    EXPECT_EQ(effective_context(s, static_cast<const FunAsrNanoModel*>(l.model.get())->hparams),
              c.want_context > 0 ? c.want_context : 4096);
    // The first cache has 2048 positions in all three cases, even where the context is limited to
    // 700: its starting size does not follow the limit.
    EXPECT_EQ(s->kv_cache.capacity, 2048);
    ASSERT_NE(s->kv_cache.k, nullptr);
    EXPECT_EQ(s->kv_cache.k->type, c.cache);
    EXPECT_TRUE(s->decoder_flash);
  }
}

// ---- Audio tokens and the prompt ---------------------------------------------------------------

TEST(FunasrNanoPrompt, EightFramesMakeOneAudioToken) {
  Hparams hp;
  // The count is the number of frames divided by eight and rounded up, so a started group costs a
  // whole token: 8 frames make 1, 9 make 2, and 100 make 13 (12.5 rounded up). No frames make no
  // token.
  const std::pair<int32_t, int32_t> stacked[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {100, 13}};
  for (const auto& [frames, tokens] : stacked) EXPECT_EQ(audio_token_count(hp, frames), tokens) << frames;
  // With the flag off the count equals the number of frames, so 9 frames take 9 positions in the
  // prompt where they took 2.
  hp.adaptor_use_low_frame_rate = false;
  for (const int32_t frames : {1, 8, 9, 100}) EXPECT_EQ(audio_token_count(hp, frames), frames) << frames;
}

// Runs the two steps a transcription takes to build its prompt, first the hot words that fit the
// budget, then the chat around the audio placeholders. The result is checked as decoded text, as
// marker counts and, for the plainest prompt, id by id.
TEST(FunasrNanoPrompt, BuildsTheChatWithItsInstructionAndHotWords) {
  const Fixture fx(funasr_file());
  ASSERT_NE(fx.m(), nullptr);
  const FunAsrNanoModel& m = *fx.m();
  const transcribe::Tokenizer& tok = m.vocab;
  const std::string header = fn::kHotwordHeader;
  struct Case {
    const char* what;
    std::vector<const char*> terms;
    const char* language;
    int32_t itn;
    // A budget of 0 is a mark for the loop below, which measures the real figure with the
    // tokenizer and fills in the expected user text at the same time.
    int32_t budget;
    std::string user;  // the user turn's text before the audio
    uint64_t kept;
  };
  const Case cases[] = {
      {"no terms, ITN by default", {}, nullptr, TRANSCRIBE_SWITCH_DEFAULT, 100,
       "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87"
       "\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4\xEF\xBC\x9A",
       0},
      {"ITN off", {}, nullptr, TRANSCRIBE_SWITCH_OFF, 100,
       "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xEF\xBC\x8C\xE4\xB8\x8D\xE8\xBF\x9B\xE8\xA1\x8C\xE6\x96\x87"
       "\xE6\x9C\xAC\xE8\xA7\x84\xE6\x95\xB4\xEF\xBC\x9A",
       0},
      {"ITN on", {}, nullptr, TRANSCRIBE_SWITCH_ON, 100, "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xEF\xBC\x9A",
       0},
      {"English with ITN", {}, "en", TRANSCRIBE_SWITCH_ON, 100,
       "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xE6\x88\x90" "en\xEF\xBC\x9A", 0},
      {"two hot words", {"alpha", "beta"}, nullptr, TRANSCRIBE_SWITCH_ON, 1000,
       header + "alpha, beta]\n\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xEF\xBC\x9A", 2},
      {"a budget for two of three", {"alpha", "beta", "gamma"}, nullptr, TRANSCRIBE_SWITCH_ON, 0, "", 2},
      {"a budget for none", {"alpha"}, nullptr, TRANSCRIBE_SWITCH_ON, 5,
       "\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xEF\xBC\x9A", 0},
  };
  // Each case is copied, not referenced, because the loop may write its budget and user text into
  // it. The run parameters point into the copy's terms, so they are good for one pass only.
  for (Case c : cases) {
    SCOPED_TRACE(c.what);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.vocabulary = c.terms.empty() ? nullptr : c.terms.data();
    rp.n_vocabulary = static_cast<int32_t>(c.terms.size());
    rp.language = c.language;
    rp.itn = c.itn;
    if (c.budget == 0) {
      // Exactly the tokens of the header and the first two terms.
      std::vector<int32_t> two;
      // Measuring the budget puts the case right on the boundary: the header and two terms fit
      // with nothing to spare, so a limit that was off by one would keep one term, and the third
      // must be dropped.
      ASSERT_EQ(tok.encode(header + "alpha, beta]\n", two), TRANSCRIBE_OK);
      c.budget = static_cast<int32_t>(two.size());
      c.user = header + "alpha, beta]\n\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xBD\xAC\xE5\x86\x99\xEF\xBC\x9A";
    }
    LogCapture log;
    transcribe::ContextTokens ctx;
    ASSERT_EQ(build_hotword_context(tok, &rp, c.budget, "funasr_nano run", &ctx), TRANSCRIBE_OK);
    EXPECT_EQ(ctx.terms_kept, c.kept);
    // A warning is expected when something was left out. For the budget of two the message reads
    // "dropped 1 of 3", and for the budget of 5 tokens, where not even one term fits, "dropped 1
    // of 1".
    if (c.kept < c.terms.size()) {
      EXPECT_TRUE(log.contains("funasr_nano run: dropped " + std::to_string(c.terms.size() - c.kept) + " of " +
                               std::to_string(c.terms.size()) + " vocabulary terms"))
          << log.dump();
    }
    std::vector<int32_t> ids;
    int32_t start = -1;
    // The prompt takes the text that survived the budget, not the caller's list, so dropped terms
    // cannot come back. ITN is passed on as true for an explicit ON only, which is why the default
    // and OFF expect the same instruction.
    ASSERT_EQ(build_prompt_tokens(tok, m.chat.im_start, m.chat.im_end, ctx.vocabulary_text, rp.language,
                                  rp.itn == TRANSCRIBE_SWITCH_ON, 3, &ids, &start),
              TRANSCRIBE_OK);
    // The text before the audio decodes to the system turn and the user's text; the chat markers
    // are one id each; three placeholders; the closing turn.
    ASSERT_GT(start, 0);
    // Checked before the slices below, which would read past the end if the prompt were shorter
    // than its text and three placeholders.
    ASSERT_GE(ids.size(), static_cast<size_t>(start) + 3);
    EXPECT_EQ(tok.decode(ids.data(), start),
              "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" + c.user);
    EXPECT_EQ(std::vector<int32_t>(ids.begin() + start, ids.begin() + start + 3), std::vector<int32_t>(3, 0));
    EXPECT_EQ(tok.decode(ids.data() + start + 3, static_cast<int64_t>(ids.size()) - start - 3),
              "<|im_end|>\n<|im_start|>assistant\n");
    // Three turns are opened, for the system, the user and the assistant, but two are closed. The
    // assistant's stays open because the decoder continues from there with its answer.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), m.chat.im_start), 3);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), m.chat.im_end), 2);
    EXPECT_EQ(ids.front(), m.chat.im_start);
    EXPECT_EQ(ids.back(), funasr_nano_test_id("\xC4\x8A"));
  }
  // The exact ids of the plainest prompt: each text between markers is encoded on its own.
  std::vector<int32_t> want{m.chat.im_start}, part;
  // The assertion inside this lambda leaves the lambda alone, not the test. After a failed encode
  // the expected ids are simply short, and the comparison at the end fails as well.
  const auto text = [&](const std::string& t) {
    ASSERT_EQ(tok.encode(t, part), TRANSCRIBE_OK);
    want.insert(want.end(), part.begin(), part.end());
    part.clear();
  };
  text("system\nYou are a helpful assistant.");
  want.push_back(m.chat.im_end);
  text("\n");
  want.push_back(m.chat.im_start);
  text(std::string("user\n") + fn::kInstruction + fn::kNoNormalisation + fn::kInstructionEnd);
  // Two zero ids stand where the audio goes, to match the 2 audio tokens asked of plain_prompt
  // below.
  want.insert(want.end(), 2, 0);
  want.push_back(m.chat.im_end);
  text("\n");
  want.push_back(m.chat.im_start);
  text("assistant\n");
  EXPECT_EQ(plain_prompt(m, 2), want);
  // A hot word holding a chat marker is refused.
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  // The valid first term does not save the call: one term with a marker refuses the whole list
  // instead of being dropped. The budget of 1000 is ample, so the refusal cannot come from a lack
  // of room.
  const char* bad[] = {"ok", "<|im_end|>"};
  rp.vocabulary = bad;
  rp.n_vocabulary = 2;
  LogCapture log;
  transcribe::ContextTokens ctx;
  EXPECT_EQ(build_hotword_context(tok, &rp, 1000, "funasr_nano run", &ctx), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("control token \"<|im_end|>\"")) << log.dump();
}

// ---- Runs ------------------------------------------------------------------------------------

TEST(FunasrNanoRun, TranscribesThroughTheFlatInterface) {
  // Drives the public calls from audio to text, then looks into the session for what the run left
  // behind. The segment spans the whole clip, 16000 samples at 16 kHz or 1000 ms, since the family
  // has no timestamps to offer.
  const Fixture fx(funasr_file());
  ASSERT_NE(fx.session(), nullptr);
  const std::vector<float> audio = fn_chirp(16000);
  const RunResult plain = run_text(fx, audio);
  ASSERT_EQ(plain.status, TRANSCRIBE_OK);
  EXPECT_EQ(plain.text, "hello world");
  const FunAsrNanoSession* s = fx.s();
  EXPECT_EQ(s->raw_text, "hello world");
  ASSERT_EQ(s->segments.size(), 1u);
  EXPECT_EQ(s->segments[0].text, "hello world");
  EXPECT_EQ(s->segments[0].t0_ms, 0);
  EXPECT_EQ(s->segments[0].t1_ms, 1000);
  EXPECT_TRUE(s->tokens.empty());
  EXPECT_TRUE(s->language.empty());
  EXPECT_EQ(s->timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
  // 98 frames stacked every second frame: 49, seven audio tokens.
  EXPECT_EQ(s->features.size(), 49u * 24);
  // The adaptor's output keeps a row of 32 values for each of the 49 stacked frames. The reduction
  // to seven audio tokens does not show in this buffer, so its length must not be taken for the
  // number of placeholders in the prompt.
  EXPECT_EQ(s->adaptor_out.size(), 49u * 32);
  EXPECT_GT(s->encode_us, 0);

  // Hot words, a language and ITN change the prompt; the programmed decoder still answers.
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  const char* words[] = {"Velto", "ggml"};
  rp.vocabulary = words;
  rp.n_vocabulary = 2;
  rp.language = "en";
  rp.itn = TRANSCRIBE_SWITCH_ON;
  EXPECT_EQ(run_text(fx, audio, &rp).text, "hello world");
  // The hot words and ITN of the previous run stay set, and that run succeeded with them, so the
  // unknown language is the one thing that can refuse this one.
  rp.language = "xx";
  LogCapture log;
  EXPECT_EQ(run_text(fx, audio, &rp).status, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  // Shorter than one window.
  EXPECT_EQ(run_text(fx, std::vector<float>(300, 0.1f)).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("funasr_nano run: input too short (n_samples=300 -> T_lfr=0)")) << log.dump();
}

TEST(FunasrNanoRun, StopsAtTheContextTheBudgetAndOnRepetition) {
  const std::vector<float> audio = fn_chirp(16000);
  int32_t t_prompt = 0;
  {
    const Fixture probe(funasr_file());
    ASSERT_NE(probe.m(), nullptr);
    // The prompt length is measured, not written down, so that the boundary cases follow any
    // change in the prompt or vocabulary. Seven is the number of audio tokens in one second, the
    // length of the clip used here.
    t_prompt = static_cast<int32_t>(plain_prompt(*probe.m(), 7).size());
  }
  struct Case {
    const char* what;
    const char* ending;
    int32_t context;  // 0: the model's
    bool guard;
    transcribe_status status;
    const char* text;
    const char* message;
  };
  // A run needs its prompt plus 256 positions for output. One position less is refused before
  // decoding, and exactly that many must be enough, so the two cases pin the comparison from both
  // sides.
  const int32_t too_small = t_prompt + 255, just = t_prompt + 256;
  // Kept in a named string because the table below stores a pointer to its characters; a temporary
  // would be gone before the loop reads it.
  const std::string need = "leave no room for output within the " + std::to_string(too_small) +
                           "-token context (need " + std::to_string(just) + ")";
  const Case cases[] = {
      {"one position short", "eos", too_small, true, TRANSCRIBE_ERR_INPUT_TOO_LONG, "", need.c_str()},
      {"just enough", "eos", just, true, TRANSCRIBE_OK, "hello world", nullptr},
      {"the first token ends it", "eos first", 0, true, TRANSCRIBE_OK, "", nullptr},
      {"repeating", "loop", 0, true, TRANSCRIBE_ERR_OUTPUT_REPETITION, "hello world",
       "funasr_nano run: output began repeating a 2-token block"},
      {"repeating to the budget", "loop", just, false, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, nullptr,
       "funasr_nano run: output truncated at 256 tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FunasrNanoSpec spec;
    spec.ending = c.ending;
    const Fixture fx(funasr_file(spec), {.context_limit = c.context});
    ASSERT_NE(fx.session(), nullptr);
    // Held in an optional so that only the case that asks for it switches the guard off. It is
    // destroyed at the end of the pass, which gives the next case a fresh reading of the switch.
    std::optional<GuardOff> off;
    if (!c.guard) off.emplace();
    LogCapture log;
    const RunResult r = run_text(fx, audio);
    EXPECT_EQ(r.status, c.status);
    // The run that repeats up to its budget gives no expected text, as that would be 256 tokens of
    // the same two words; its status and message are checked instead.
    if (c.text != nullptr) {
      EXPECT_EQ(r.text, c.text);
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
    // Of these endings only the prompt that does not fit leaves no result. A truncated or
    // repeating run keeps the text decoded so far, and an end token in first place still gives one
    // segment, with an empty text.
    const bool has_result = c.status != TRANSCRIBE_ERR_INPUT_TOO_LONG;
    EXPECT_EQ(fx.s()->has_result, has_result);
    if (has_result) {
      ASSERT_EQ(fx.s()->segments.size(), 1u);
      EXPECT_EQ(fx.s()->segments[0].text, r.text);
    }
    // The truncated flag covers both ways of being cut short, so a caller who needs to know which
    // one it was has to look at the status.
    EXPECT_EQ(fx.s()->truncated, c.status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED ||
                                     c.status == TRANSCRIBE_ERR_OUTPUT_REPETITION);
  }
}

// Past the 256-token floor the audio sets the output budget, 12 tokens a second (1.92 a 160 ms
// audio token): a single run's from its own audio, every lane of a batch from its longest
// utterance's. The answer repeats "hello world" without end.
TEST(FunasrNanoRun, TheAudioSetsTheBudgetOfSingleRunsAndBatches) {
  FunasrNanoSpec loop;
  loop.ending = "loop";
  const Fixture fx(funasr_file(loop));
  ASSERT_NE(fx.session(), nullptr);
  // With the guard on, the looping answer would stop after a few tokens and never reach the budget
  // this test measures.
  GuardOff off;
  // The product is rounded down: 157 tokens at 1.92 give 301.44 and so 301, and 188 give 360.96
  // and so 360. In the mixed batches the short utterance alone would stay at the floor of 256, so
  // the larger figure shows that the longest one sets the budget for both.
  const velto::engine_testing::BudgetCase cases[] = {
      {"25 s: 157 audio tokens", {400000}, 301},
      {"a batch of 1 s and 25 s", {16000, 400000}, 301},
      {"a batch of 30 s and 5 s: 188 audio tokens", {480000, 80000}, 360},
  };
  const velto::engine_testing::BudgetRuns how{
      .run_batch = &run_batch,
      .label = "funasr_nano run",
      .audio = [](int32_t n, uint32_t seed) { return fn_chirp(n, seed); },
      .cycle = {"hello", " world"},
      .lock_step =
          [](const transcribe_session* s) {
            // The count of lanes is left at 0 when a batch falls back to single runs, which makes
            // it the sign that the lock-step path was taken.
            return static_cast<const FunAsrNanoSession*>(s)->batched_n_utterances > 0;
          },
      .forget_lock_step =
          [](transcribe_session* s) {
            auto* f = static_cast<FunAsrNanoSession*>(s);
            // The cache and its lane count are cleared together, as the count describes the cache.
            // A count left from an earlier batch would make the next one look as if it had run in
            // lock step even if it had not.
            f->kv_cache_batched.release();
            f->batched_n_utterances = 0;
          }};
  velto::engine_testing::expect_decodes_to_budget(fx.session(), cases, how);
}

// Hot words at the edge of a 1024-token context. Each term is 98 byte tokens and 2 more join it;
// the header and trailer take 160, so k terms take 158 + 100 k. A single run of 10 s (63 audio
// tokens) has 1024 - 304 - 63 = 657 for them: four terms (558), which leave its prompt room for
// the answer; a fifth (658) would not, as 96 tokens of this vocabulary's fixed prompt and the 63
// audio tokens then leave fewer than 256 positions. A batch has 1024 - 304 = 720 for them, five
// terms, which the 10 s utterance cannot take beside its audio: the batch runs utterance by
// utterance, the 1 s one (713) with five terms, the 10 s one with four.
TEST(FunasrNanoRun, HotWordsAtTheContextsEdgeLeaveRoomForTheAudio) {
  std::vector<std::string> terms;
  // Numbers from 1000 to 1009 keep all the terms at one length: 8 characters and 90 more make 98.
  // The token arithmetic counts on terms of equal size.
  for (int i = 0; i < 10; ++i) terms.push_back("term" + std::to_string(1000 + i) + std::string(90, 'x'));
  std::vector<const char*> ptrs;
  // The pointers are taken once the list of strings is complete, because a vector that grows moves
  // its strings and could leave earlier pointers dangling.
  for (const std::string& t : terms) ptrs.push_back(t.c_str());
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.vocabulary = ptrs.data();
  rp.n_vocabulary = static_cast<int32_t>(ptrs.size());
  const Fixture fx(funasr_file(), {.context_limit = 1024});
  ASSERT_NE(fx.session(), nullptr);
  const transcribe::Tokenizer& tok = fx.m()->vocab;
  // The fixture's numbers the arithmetic above rests on.
  ASSERT_EQ(plain_prompt(*fx.m(), 63).size(), 96u + 63);
  std::string four = fn::kHotwordHeader;
  for (int i = 0; i < 4; ++i) four += (i > 0 ? ", " : "") + terms[static_cast<size_t>(i)];
  std::vector<int32_t> ids;
  ASSERT_EQ(tok.encode(four + "]\n", ids), TRANSCRIBE_OK);
  // The prompt with four terms is then 558 + 96 + 63 = 717 tokens, and with 256 for output 973,
  // within 1024. A fifth term brings it to 817 and the total to 1073, which does not fit.
  ASSERT_EQ(ids.size(), 558u);

  const std::vector<float> second = fn_chirp(16000, 1), ten = fn_chirp(160000, 2);
  // Builds the expected warning from the number of terms kept: four kept is logged as "dropped 6
  // of 10". The budget in the message is what tells the batch's choice from those of the single
  // runs.
  const auto kept = [](const char* label, int32_t n_terms, int32_t budget) {
    return std::string(label) + ": dropped " + std::to_string(10 - n_terms) +
           " of 10 vocabulary terms (prompt budget: " + std::to_string(budget) + " tokens)";
  };
  {
    LogCapture log;
    const RunResult r = run_text(fx, ten, &rp);
    EXPECT_EQ(r.status, TRANSCRIBE_OK) << log.dump();
    EXPECT_EQ(r.text, "hello world");
    EXPECT_EQ(audio_token_count(fx.m()->hparams, static_cast<int32_t>(fx.s()->features.size() / 24)), 63);
    EXPECT_TRUE(log.contains(kept("funasr_nano run", 4, 657))) << log.dump();
  }
  const float* items[] = {second.data(), ten.data()};
  const int32_t counts[] = {16000, 160000};
  LogCapture log;
  // The batch function is called directly here, after a single run on the same session, so the
  // list is emptied first and the count of two below refers to this batch alone.
  fx.s()->utterances.clear();
  ASSERT_EQ(run_batch(fx.session(), items, counts, 2, &rp), TRANSCRIBE_OK);
  EXPECT_TRUE(log.contains(kept("funasr_nano run_batch", 5, 720))) << log.dump();
  EXPECT_EQ(fx.s()->batched_n_utterances, 0) << "one utterance after another";
  // The short utterance chooses its hot words afresh from its own room, 1024 - 304 - 7 = 713, and
  // the long one from 657. The batch's choice for a budget of 720 is not carried over into either
  // run.
  EXPECT_TRUE(log.contains(kept("funasr_nano run", 5, 713))) << log.dump();
  EXPECT_TRUE(log.contains(kept("funasr_nano run", 4, 657))) << log.dump();
  ASSERT_EQ(fx.s()->utterances.size(), 2u);
  for (const auto& u : fx.s()->utterances) {
    EXPECT_EQ(u.status, TRANSCRIBE_OK);
    EXPECT_EQ(u.text, "hello world");
  }
}

// Uses one session for all its runs, since the point is what stays behind between them. The abort
// comes last because the callback remains set on the session and would stop any run that followed.
TEST(FunasrNanoRun, KeepsTheLargestCacheARunNeededAndStopsWhenAborted) {
  const Fixture fx(funasr_file());
  ASSERT_NE(fx.session(), nullptr);
  // Hot words of some 2000 tokens need more than the session's first 2048 positions: the cache
  // grows to 4096, and a short run after keeps it.
  std::vector<std::string> terms;
  for (int i = 0; i < 200; ++i) terms.push_back("term" + std::to_string(1000 + i));
  std::vector<const char*> ptrs;
  for (const std::string& t : terms) ptrs.push_back(t.c_str());
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.vocabulary = ptrs.data();
  rp.n_vocabulary = static_cast<int32_t>(ptrs.size());
  // The starting size is checked before the first run; without it, the 4096 below would not prove
  // that the cache had grown.
  EXPECT_EQ(fx.s()->kv_cache.capacity, 2048);
  ASSERT_EQ(run_text(fx, fn_chirp(8000), &rp).text, "hello world");
  EXPECT_EQ(fx.s()->kv_cache.capacity, 4096);
  ASSERT_EQ(run_text(fx, fn_chirp(8000)).text, "hello world");
  EXPECT_EQ(fx.s()->kv_cache.capacity, 4096);
  fx.session()->abort_callback = [](void*) { return true; };
  EXPECT_EQ(run_text(fx, fn_chirp(8000)).status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(fx.s()->aborted);
}

// ---- Batches ---------------------------------------------------------------------------------

TEST(FunasrNanoBatch, EqualsSingleRunsForEqualAndUnequalLengthsAndAnEmptyUtterance) {
  // The lengths give lanes whose prompts and encoder inputs differ, while the equal pair differs
  // in content only. The empty utterance sits between two real ones, so a lane that shifted to
  // fill its place would get the wrong text.
  const std::vector<float> a = fn_chirp(16000, 1), c = fn_chirp(5000, 2), d = fn_chirp(16000, 4), e = fn_chirp(41000, 5),
                           empty;
  const velto::engine_testing::BatchCase cases[] = {
      {"unequal", {&a, &c, &e}}, {"equal", {&a, &d}}, {"with empty", {&c, &empty, &a}}};
  const char* terms[] = {"Velto"};
  transcribe_run_params hot;
  transcribe_run_params_init(&hot);
  hot.vocabulary = terms;
  hot.n_vocabulary = 1;
  // The programmed answer does not hear the audio; a random decoder's tokens come from it, and
  // may run to the budget or into a repetition.
  for (const bool programmed : {true, false}) {
    SCOPED_TRACE(programmed ? "programmed answer" : "random decoder");
    const Fixture fx(funasr_file(programmed ? FunasrNanoSpec{} : fn_random_spec()));
    ASSERT_NE(fx.session(), nullptr);
    // A null pointer asks for the defaults; the other entry adds a hot word, which changes the
    // prompt that all lanes share in front of their audio.
    const transcribe_run_params* const asks[] = {nullptr, &hot};
    for (const transcribe_run_params* params : asks) {
      SCOPED_TRACE(params == nullptr ? "defaults" : "a hot word");
      // Results that were cut short are allowed for the random decoder only. The programmed answer
      // always ends with its own end token, so there a truncated or repeating lane is an error.
      velto::engine_testing::expect_batch_equals_single(
          fx.session(), cases, {.run_batch = kFunasrNanoOps.run_batch, .params = params, .cut_short = !programmed});
      // The lock-step path ran: its cache is sized for the last batch.
      EXPECT_EQ(fx.s()->batched_n_utterances, 3);
      for (const auto& u : fx.s()->utterances) {
        // The status is looked at first because the empty utterance has no answer to compare, and
        // the random decoder's text is not known beforehand.
        if (programmed && u.status == TRANSCRIBE_OK) {
          EXPECT_EQ(u.raw_text, "hello world");
        }
      }
    }
  }
}

TEST(FunasrNanoBatch, ReportsEachUtterancesOwnStatus) {
  const std::vector<float> a = fn_chirp(16000, 1), b = fn_chirp(9000, 2);
  const float* ptrs[] = {a.data(), b.data()};
  const int32_t counts[] = {16000, 9000};
  {
    // A context too small for either prompt: 17 each, and the call itself succeeds.
    const Fixture fx(funasr_file(), {.context_limit = 200});
    ASSERT_NE(fx.session(), nullptr);
    LogCapture log;
    ASSERT_EQ(run_batch(fx.session(), ptrs, counts, 2, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(fx.s()->utterances.size(), 2u);
    for (const auto& u : fx.s()->utterances) {
      EXPECT_EQ(u.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
      EXPECT_FALSE(u.has_result);
    }
    EXPECT_TRUE(log.contains("funasr_nano run_batch: utterance 1 input too long")) << log.dump();
  }
  {
    // Lanes that repeat to the budget: 18 each, and the session's truncated flag.
    FunasrNanoSpec loop;
    loop.ending = "loop";
    const Fixture fx(funasr_file(loop));
    ASSERT_NE(fx.session(), nullptr);
    // Both lanes have to reach the budget, and the guard would end them earlier with the
    // repetition status.
    GuardOff off;
    ASSERT_EQ(run_batch(fx.session(), ptrs, counts, 2, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(fx.s()->utterances.size(), 2u);
    for (const auto& u : fx.s()->utterances) EXPECT_EQ(u.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(fx.s()->truncated);
    EXPECT_EQ(fx.s()->batched_n_utterances, 2);
  }
}

// Covers two reasons for a batch to run serially. The texts must be the same as ever, and the
// batched cache must stay unallocated, which shows that the fallback was chosen before any memory
// was spent on the lock-step path.
TEST(FunasrNanoBatch, RunsOneAtATimeWithoutFlashAttentionOrForOneUtterance) {
  const std::vector<float> a = fn_chirp(16000, 1), b = fn_chirp(9000, 2);
  const float* ptrs[] = {a.data(), b.data()};
  const int32_t counts[] = {16000, 9000};
  struct Case {
    const char* what;
    const char* no_flash;  // TRANSCRIBE_NO_FLASH, or null
    int32_t n;
  };
  for (const Case& c : {Case{"no flash attention", "1", 2}, Case{"one utterance", nullptr, 1}}) {
    SCOPED_TRACE(c.what);
    // Set before the fixture is built, because the session settles on flash attention when it is
    // created: decoder_flash is checked below before anything has run. Setting the variable later
    // would leave the first case on the normal path.
    const velto::engine_testing::ScopedEnv env(c.no_flash != nullptr ? "TRANSCRIBE_NO_FLASH" : nullptr, c.no_flash);
    const Fixture fx(funasr_file());
    ASSERT_NE(fx.session(), nullptr);
    EXPECT_EQ(fx.s()->decoder_flash, c.no_flash == nullptr);
    ASSERT_EQ(run_batch(fx.session(), ptrs, counts, c.n, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(fx.s()->utterances.size(), static_cast<size_t>(c.n));
    for (const auto& u : fx.s()->utterances) {
      EXPECT_EQ(u.status, TRANSCRIBE_OK);
      EXPECT_EQ(u.raw_text, "hello world");
    }
    EXPECT_EQ(fx.s()->kv_cache_batched.k, nullptr) << "the lock-step path ran";
    EXPECT_EQ(fx.s()->batched_n_utterances, 0);
  }
}

// ---- Against numpy -----------------------------------------------------------------------------

// |engine - reference| over the reference's largest magnitude (at least 1).
double relative_diff(const std::vector<float>& got, const std::vector<float>& want) {
  double scale = 1.0;
  for (float v : want) scale = std::max(scale, std::abs(static_cast<double>(v)));
  return velto::engine_testing::max_abs_diff(got, want) / scale;
}

struct LaneTokens {
  std::vector<int32_t> ids;
  double margin = 0;
};

// The file's first line is the list of token ids, and after it come a word and the margin. If the
// file is absent the ids stay empty and the margin 0, and the margin check in the test then fails,
// so a silent script cannot pass.
LaneTokens read_lane_tokens(const std::filesystem::path& lane) {
  LaneTokens r;
  std::ifstream f(lane / "tokens.txt");
  std::string line, key;
  std::getline(f, line);
  std::istringstream ids(line);
  for (int32_t id; ids >> id;) r.ids.push_back(id);
  f >> key >> r.margin;
  return r;
}

struct ReferenceCase {
  const char* name;
  // A length of 0 stands for an empty utterance: it takes a lane in the batch but has no reference
  // files.
  std::vector<int32_t> lanes;  // samples per utterance; more than one runs the lock-step batch
  bool program_chain;          // off: every token comes from the random weights
  int32_t kv_type;             // 1: an F32 cache; 0: the session's default (F16)
  double tolerance;            // on the decode steps' logits
};

// Writes the model, audio and prompts to disk, lets numpy compute the same stages, then compares
// the engine with it step by step. The decode steps come first, in lock step where there are
// several lanes; the audio stages follow from single runs.
TEST(FunasrNanoReference, MatchesNumpyThroughTheAudioStageAndTheDecodeSteps) {
  // The random decoders decode 16 steps of their own tokens, their epsilon large enough that a
  // wrong one moves the logits; the lanes' prompts differ in length by their audio tokens.
  const ReferenceCase cases[] = {
      {"programmed chain", {16000}, true, 0, 5e-3},
      {"random decoder", {20000}, false, 1, 1e-4},
      {"random decoder, lanes of unequal prompts", {20000, 7000, 0, 33000}, false, 1, 1e-4},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto ref = dir.path() / "ref";
    std::filesystem::create_directories(ref);
    const FunasrNanoSpec spec = c.program_chain ? FunasrNanoSpec{} : fn_random_spec();
    velto::engine_testing::LoadedModel l;
    ASSERT_EQ(velto::engine_testing::write_and_load(funasr_file(spec, {}, ref), dir.path() / "model.gguf", &l,
                                                    {.kv_type = c.kv_type}),
              TRANSCRIBE_OK);
    auto* s = static_cast<FunAsrNanoSession*>(l.session.get());
    const auto* m = static_cast<const FunAsrNanoModel*>(l.model.get());
    const Hparams& hp = m->hparams;
    const bool batched = c.lanes.size() > 1;

    std::vector<std::vector<float>> audio;
    std::vector<std::filesystem::path> lane_dirs, step_refs;
    std::set<size_t> prompt_lengths;
    std::vector<std::string> args;
    for (size_t i = 0; i < c.lanes.size(); ++i) {
      // The lane's number gives the seed, so no two lanes carry the same signal and a mix-up
      // between them cannot go unnoticed.
      audio.push_back(c.lanes[i] > 0 ? fn_chirp(c.lanes[i], static_cast<uint32_t>(i + 1)) : std::vector<float>{});
      lane_dirs.push_back(dir.path() / ("lane" + std::to_string(i)));
      step_refs.push_back(c.lanes[i] > 0 ? lane_dirs.back() / "step_logits.f32" : std::filesystem::path{});
      // The skip comes after the three lists have grown, which keeps them in step with the lane
      // numbers: an empty lane still has its audio entry, its directory name and an empty
      // reference path.
      if (c.lanes[i] == 0) continue;
      std::filesystem::create_directories(lane_dirs.back());
      velto::engine_testing::write_f32_file(lane_dirs.back() / "audio.f32", audio.back());
      std::vector<float> features;
      // The engine's front end is used here for its frame count alone, which fixes how many
      // placeholders the prompt needs. The features themselves are compared with numpy's further
      // down.
      const int32_t frames = m->frontend->compute(audio.back().data(), audio.back().size(), features);
      const int32_t n_audio = audio_token_count(hp, frames);
      int32_t start = 0;
      const std::vector<int32_t> prompt = plain_prompt(*m, n_audio, &start);
      prompt_lengths.insert(prompt.size());
      std::ofstream p(lane_dirs.back() / "prompt.txt");
      // This line is read by the numpy script: where the audio starts, how many tokens it takes,
      // the end token, and the 16 steps to decode. The prompt ids follow on the next line, so both
      // sides start from the same input.
      p << start << ' ' << n_audio << ' ' << hp.eos_id << " 16\n";
      for (int32_t id : prompt) p << id << ' ';
      p << '\n';
      args.push_back(lane_dirs.back().string());
    }
    if (batched) {
      // Three of the four lanes have audio, so three distinct lengths mean no two prompts match.
      // With equal lengths a mistake in padding or in a lane's positions might not show.
      ASSERT_EQ(prompt_lengths.size(), 3u) << "the lanes' prompts should all differ in length";
    }
    std::string lanes_arg = ref.string();
    for (const std::string& a : args) lanes_arg += " " + a;
    ASSERT_TRUE(velto::engine_testing::run_reference(VELTO_FUNASR_NANO_REFERENCE, lanes_arg));

    // Random weights may loop within a few tokens: the guard stays off so the engine decodes as
    // far as the reference.
    std::optional<GuardOff> off;
    if (!c.program_chain) off.emplace();
    velto::engine_testing::DecodeStepsCheck check;
    check.dump_dir = dir.path() / "dumps";
    // The lock-step path and the single run dump their prefill logits under different names, so
    // the check has to be told which one to look for.
    check.prompt_logits = batched ? "prefill.logits" : "dec.logits_raw.prefill";
    check.reference = step_refs;
    check.n_vocab = hp.dec_vocab_size;
    check.tolerance = c.tolerance;
    // The programmed chain says "hello world" and ends: three rows; the random decoders go on.
    check.min_steps = c.program_chain ? 3 : 5;
    std::vector<const float*> ptrs;
    std::vector<int32_t> lengths;
    for (const auto& a : audio) {
      // An empty lane is passed as a null pointer with length 0, in its own place, so that results
      // and references keep the same numbering.
      ptrs.push_back(a.empty() ? nullptr : a.data());
      lengths.push_back(static_cast<int32_t>(a.size()));
    }
    const velto::engine_testing::ScopedTestSwitch batched_dumps(set_batched_dumps_for_testing, true);
    const velto::engine_testing::DecodeStepsReport steps = velto::engine_testing::check_decode_steps(check, [&] {
      s->utterances.clear();
      if (batched) return run_batch(s, ptrs.data(), lengths.data(), static_cast<int32_t>(ptrs.size()), nullptr);
      return transcribe_run(s, audio[0].data(), static_cast<int32_t>(audio[0].size()), nullptr);
    });
    EXPECT_TRUE(steps.ok) << steps.message;
    std::printf("%s: %d decode steps a lane within %.3g of numpy\n", c.name, steps.steps, steps.worst);
    // The texts are copied now because the single runs in the next loop use the same session.
    // Without the copy, the comparison with numpy's tokens could test those runs and not the
    // batch.
    std::vector<std::string> raw(c.lanes.size());
    if (batched) {
      EXPECT_EQ(s->batched_n_utterances, static_cast<int32_t>(c.lanes.size())) << "the lanes ran one at a time";
      ASSERT_EQ(s->utterances.size(), c.lanes.size());
      for (size_t i = 0; i < raw.size(); ++i) raw[i] = s->utterances[i].raw_text;
    } else {
      raw[0] = transcribe_raw_text(s);
    }

    // The audio stage lane by lane, through single runs (the single case's own run, dumps and all).
    for (size_t i = 0; i < c.lanes.size(); ++i) {
      if (c.lanes[i] == 0) continue;
      SCOPED_TRACE("lane " + std::to_string(i));
      if (batched) {
        const transcribe_status st = velto::engine_testing::run_audio(l, audio[i]);
        // With the guard off a random decoder may go on to its budget, so a truncated run is as
        // good as a finished one here: the audio stages compared below are complete before
        // decoding begins.
        ASSERT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
      }
      const auto& lane = lane_dirs[i];
      EXPECT_LT(relative_diff(s->features, velto::engine_testing::read_f32_file(lane / "features.f32")), 1e-5);
      EXPECT_LT(relative_diff(s->encoder_out, velto::engine_testing::read_f32_file(lane / "encoder_out.f32")), 1e-4);
      EXPECT_LT(relative_diff(s->adaptor_out, velto::engine_testing::read_f32_file(lane / "adaptor_out.f32")), 1e-4);
      const LaneTokens want = read_lane_tokens(lane);
      // The margin must be well above the tolerance on the logits, 50 times for the F32 cache
      // (0.005 against 0.0001) and 40 times for F16 (0.2 against 0.005). Closer than that, a
      // permitted rounding difference could change the token picked and every step after it.
      EXPECT_GT(want.margin, c.kv_type == 1 ? 5e-3 : 0.2) << "fixture too close to a tie";
      if (!c.program_chain) {
        // A decoder that only repeats its input would hide which token a step is fed.
        EXPECT_GE(std::set<int32_t>(want.ids.begin(), want.ids.end()).size(), 3u) << "fixture decodes too few tokens";
      }
      std::vector<int32_t> ids = want.ids;
      // An end token in last place means numpy finished within its 16 steps, so the engine must
      // have finished there too and the whole text has to match. The end token is removed first,
      // as it is no part of the text.
      if (!ids.empty() && ids.back() == hp.eos_id) {
        ids.pop_back();
        EXPECT_EQ(raw[i], m->vocab.decode(ids.data(), static_cast<int64_t>(ids.size())));
      } else {
        // The engine's budget is longer than numpy's 16 tokens: its text starts with numpy's.
        const std::string head = m->vocab.decode(ids.data(), static_cast<int64_t>(ids.size()));
        // If the engine's text is shorter than numpy's, substr returns what there is and the
        // comparison fails, so a run that stopped early is caught as well.
        EXPECT_EQ(raw[i].substr(0, head.size()), head);
      }
    }
    if (!batched) {
      // The single run's dumps carry the stages under their names.
      const auto dumped = [&](const char* name) {
        return velto::engine_testing::read_f32_file(check.dump_dir / (std::string(name) + ".f32"));
      };
      // Compared exactly and not within a tolerance: the dumps and the session's buffers hold the
      // same values of the same run, so any difference means that a dump was taken at the wrong
      // stage.
      EXPECT_EQ(dumped("frontend.fbank.lfr.cmvn.out"), s->features);
      EXPECT_EQ(dumped("enc.tp_norm.out"), s->encoder_out);
      EXPECT_EQ(dumped("adaptor.out"), s->adaptor_out);
      // The session keeps no copy of this inner layer, so its size is checked against the
      // encoder's output, which has the same width and number of frames. The two dumps after it
      // are only required to hold something.
      EXPECT_EQ(dumped("enc.encoders.0.out").size(), s->encoder_out.size());
      EXPECT_FALSE(dumped("enc.embed.out").empty());
      EXPECT_FALSE(dumped("dec.inputs_embeds.with_audio").empty());
    }
  }
}

}  // namespace
