// The voxtral family on small model files: loading and its refusals in the checks' order, the
// window derivations, the prompts of every task, runs through the flat interface (windows, the
// context and budget limits, repetition, abort, chunked prefill), the batch's joint and serial
// paths and batch = single, and the encoder, prompt pass and decode steps against an independent
// numpy forward pass.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/core/dump.h"
#include "engine/decoding/causal_lm.h"
#include "engine/decoding/repetition_guard.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/voxtral/decoder.h"
#include "engine/models/voxtral/encoder.h"
#include "engine/models/voxtral/hparams.h"
#include "engine/models/voxtral/model.h"
#include "engine/models/voxtral/names.h"
#include "engine/models/voxtral/prompt.h"
#include "engine/models/voxtral/voxtral_test_model.h"
#include "engine/testing/decode_steps.h"
#include "engine/testing/family_checks.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::voxtral;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::ScopedEnv;
using velto::engine_testing::voxtral_test_id;
using velto::engine_testing::VoxtralSpec;
using velto::testing_support::TempDir;
namespace vn = transcribe::voxtral::names;

std::vector<float> vx_chirp(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 200, 900, seed); }

// One 15-second window of 1500 mel frames, 750 encoder frames and 375 audio tokens: the
// catalogue model's token count per window, for the context limits.
VoxtralSpec vx_wide_windows() {
  VoxtralSpec s;
  s.window_samples = 240000;
  return s;
}

struct VxLoaded : velto::engine_testing::LoadedModel {
  VoxtralSession* s() const { return static_cast<VoxtralSession*>(session.get()); }
  const VoxtralModel* m() const { return static_cast<const VoxtralModel*>(model.get()); }
};

transcribe_status vx_write_and_load(const TempDir& dir, const VoxtralSpec& spec, VxLoaded* out,
                                    const std::function<void(GgufBuilder&)>& edit = {},
                                    const velto::engine_testing::SessionChoice& choice = {},
                                    const std::filesystem::path& ref = {}) {
  GgufBuilder b;
  fill_voxtral_model(b, spec, ref);
  if (edit) edit(b);
  const auto path = dir.path() / "voxtral.gguf";
  if (!b.write(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  return velto::engine_testing::load_with_session(path, out, choice);
}

struct VxAsk {
  int32_t task = TRANSCRIBE_TASK_TRANSCRIBE;
  const char* language = nullptr;
  const char* target = nullptr;
  const char* prompt = nullptr;
};

struct VxRun {
  transcribe_status status;
  std::string text, raw;
  int64_t t1_ms = -1;
};

VxRun vx_run(const VxLoaded& l, const std::vector<float>& audio, const VxAsk& ask = {}) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.task = ask.task;
  rp.language = ask.language;
  rp.target_language = ask.target;
  rp.prompt = ask.prompt;
  VxRun r;
  r.status = transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp);
  r.text = transcribe_full_text(l.session.get());
  r.raw = transcribe_raw_text(l.session.get());
  if (!l.s()->segments.empty()) r.t1_ms = l.s()->segments[0].t1_ms;
  return r;
}

// TRANSCRIBE_NO_REPETITION_GUARD for one scope (the guard reads it once until reset).
// A decoder whose tokens come from the audio, a seed whose clips each decode several different
// tokens.
VoxtralSpec vx_random_spec() {
  VoxtralSpec random;
  random.program_chain = false;
  random.layer_gain = 20.0f;
  random.rms_eps = 1e-2f;
  random.seed = 14;
  return random;
}

class VxNoGuard {
 public:
  VxNoGuard() : env_("TRANSCRIBE_NO_REPETITION_GUARD", "1") { transcribe::internal::repetition_guard_reset_switch(); }
  ~VxNoGuard() { transcribe::internal::repetition_guard_reset_switch(); }

 private:
  ScopedEnv env_;
};

TEST(Voxtral, LoadsWithItsCapabilitiesAndContextBudget) {
  TempDir dir;
  VxLoaded l;
  LogCapture log;
  ASSERT_EQ(vx_write_and_load(dir, {}, &l), TRANSCRIBE_OK) << log.dump();
  EXPECT_STREQ(transcribe_model_arch_string(l.model.get()), "voxtral");
  EXPECT_STREQ(transcribe_model_variant_string(l.model.get()), "voxtral-mini-3b-2507");
  EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_INSTRUCT), 1);
  EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_VOCABULARY), 0);
  EXPECT_TRUE(l.m()->capabilities.supports_translate);
  // Each layer's gate and up are read from the file into its packed feed-forward and held only
  // there: the weights' buffer leaves them out.
  for (size_t il = 0; il < l.m()->weights.dec_ffn.size(); ++il) {
    SCOPED_TRACE(il);
    const VoxtralFfnHalves& h = l.m()->weights.dec_ffn[il];
    const ggml_tensor* packed = l.m()->weights.dec.layers[il].ffn_gate_up;
    EXPECT_EQ(h.gate->data, packed->data);
    EXPECT_EQ(static_cast<const char*>(h.up->data), static_cast<const char*>(packed->data) + ggml_nbytes(h.gate));
    EXPECT_NE(h.gate->buffer, l.m()->weights_buffer.get());
  }
  EXPECT_EQ(l.m()->capabilities.max_timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(l.m()->capabilities.n_languages, 8);
  // A window of 20 frames of 10 ms is 200 ms and 5 audio tokens: (4096 - 464) / 5 windows.
  EXPECT_EQ(l.m()->capabilities.max_audio_ms, uint64_t{200} * (4096 - 464) / 5);
  const transcribe::ContextBudget& cb = l.m()->context_budget;
  EXPECT_TRUE(cb.present);
  EXPECT_EQ(cb.context_length, 4096);
  EXPECT_EQ(cb.prompt_reserve, 16);
  EXPECT_EQ(cb.output_reserve, 448);
  EXPECT_DOUBLE_EQ(cb.audio_ms_per_token, 40.0);
  EXPECT_EQ(cb.kv_values_per_position, 2 * 2 * 8 * 2);
  const VoxtralSpecialTokens& t = l.m()->special;
  EXPECT_EQ(t.bos, voxtral_test_id("<s>"));
  EXPECT_EQ(t.inst, voxtral_test_id("[INST]"));
  EXPECT_EQ(t.begin_audio, voxtral_test_id("[BEGIN_AUDIO]"));
  EXPECT_EQ(t.inst_end, voxtral_test_id("[/INST]"));
  EXPECT_EQ(t.transcribe, voxtral_test_id("[TRANSCRIBE]"));
  EXPECT_EQ(t.eos, voxtral_test_id("</s>"));
  EXPECT_EQ(l.s()->kv.capacity, 4096);
  EXPECT_TRUE(l.s()->enc_use_flash && l.s()->dec_use_flash);

  // The file's own capability flag wins over the family's; "swish" is the decoder's other name
  // for its activation.
  VxLoaded other;
  ASSERT_EQ(vx_write_and_load(dir, {}, &other,
                              [](GgufBuilder& b) {
                                b.set_bool("stt.capability.translate", false);
                                b.set_str(vn::kDecHiddenAct, "swish");
                              }),
            TRANSCRIBE_OK);
  EXPECT_FALSE(other.m()->capabilities.supports_translate);

  // A 16-byte session record has no context limit: the model's own.
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  sp.struct_size = 16;
  sp.context_limit = 7;
  transcribe_session* raw = nullptr;
  ASSERT_EQ(transcribe_session_init(l.model.get(), &sp, &raw), TRANSCRIBE_OK);
  transcribe_session_ptr short_record(raw);
  EXPECT_EQ(raw->context_limit, 0);
  const std::vector<float> audio = vx_chirp(4000);
  EXPECT_EQ(transcribe_run(raw, audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
}

TEST(Voxtral, RefusesBrokenFilesInTheChecksOrder) {
  const int64_t V = static_cast<int64_t>(velto::engine_testing::voxtral_test_pieces().size());
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> edit;
    const char* message;
  };
  const Case cases[] = {
      {"a required key missing", [](GgufBuilder& b) { b.remove_key(vn::kDecNLayers); },
       "voxtral: required KV \"stt.voxtral.decoder.n_layers\" missing or wrong type"},
      {"an optional window key of another type", [](GgufBuilder& b) { b.set_str(vn::kFeNSamples, "3200"); },
       "voxtral: \"stt.frontend.n_samples\" has wrong type"},
      {"no encoder layers", [](GgufBuilder& b) { b.set_u32(vn::kEncNLayers, 0); },
       "voxtral: encoder hparams must be positive"},
      {"heads that do not divide the width", [](GgufBuilder& b) { b.set_u32(vn::kEncNHeads, 3); },
       "voxtral: encoder d_model (16) not divisible by n_heads (3)"},
      // A head width of 0 is a wrong head width, not a non-positive encoder value.
      {"encoder head_dim 0", [](GgufBuilder& b) { b.set_u32(vn::kEncHeadDim, 0); },
       "voxtral: encoder head_dim (0) != d_model/n_heads (8)"},
      {"no projector stacking", [](GgufBuilder& b) { b.set_u32(vn::kProjDownsample, 0); },
       "voxtral: projector hparams must be positive"},
      // input_dim is checked before 10 positions meet a factor of 3.
      {"input_dim of d_model x 4 with factor 3",
       [](GgufBuilder& b) {
         b.set_u32(vn::kProjInputDim, 64);
         b.set_u32(vn::kProjDownsample, 3);
       },
       "voxtral: projector input_dim (64) != enc_d_model*downsample (48)"},
      {"positions the factor does not divide",
       [](GgufBuilder& b) {
         b.set_u32(vn::kProjInputDim, 48);
         b.set_u32(vn::kProjDownsample, 3);
       },
       "voxtral: max_source_positions (10) not divisible by downsample (3)"},
      {"no decoder heads", [](GgufBuilder& b) { b.set_u32(vn::kDecNHeads, 0); },
       "voxtral: decoder hparams must be positive"},
      {"grouped heads that do not divide", [](GgufBuilder& b) { b.set_u32(vn::kDecNKvHeads, 3); },
       "voxtral: n_heads (4) not divisible by n_kv_heads (3)"},
      {"a gelu decoder", [](GgufBuilder& b) { b.set_str(vn::kDecHiddenAct, "gelu"); },
       "voxtral: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"a relu encoder", [](GgufBuilder& b) { b.set_str(vn::kEncActivation, "relu"); },
       "voxtral: unsupported encoder activation \"relu\" (only gelu)"},
      {"a silu projector", [](GgufBuilder& b) { b.set_str(vn::kProjHiddenAct, "silu"); },
       "voxtral: unsupported projector hidden_act \"silu\" (only gelu)"},
      {"a filter-bank front end", [](GgufBuilder& b) { b.set_str(vn::kFeType, "fbank"); },
       "voxtral: unsupported frontend type \"fbank\""},
      // Every control piece is there, yet one piece too many is a vocabulary mismatch.
      {"a vocabulary one entry longer",
       [](GgufBuilder& b) {
         auto pieces = velto::engine_testing::voxtral_test_pieces();
         pieces.push_back("extra");
         b.set_str_array("tokenizer.ggml.tokens", pieces);
         b.remove_key("tokenizer.ggml.token_type");
       },
       "voxtral: tokenizer vocab (268) != decoder vocab_size (267)"},
      {"no end token", [](GgufBuilder& b) { b.remove_key("tokenizer.ggml.eos_token_id"); },
       "voxtral: GGUF tokenizer has no eos_token_id"},
      {"a placeholder past the vocabulary",
       [V](GgufBuilder& b) { b.set_u32(vn::kAudioTokenId, static_cast<uint32_t>(V)); },
       "voxtral: audio_token_id 267 outside the vocabulary (267 tokens)"},
      // "[INST]", "[BEGIN_AUDIO]" and "[/INST]" are found first.
      {"no [TRANSCRIBE]",
       [](GgufBuilder& b) {
         auto pieces = velto::engine_testing::voxtral_test_pieces();
         pieces[static_cast<size_t>(voxtral_test_id("[TRANSCRIBE]"))] = "[TRANSCRIBE_]";
         b.set_str_array("tokenizer.ggml.tokens", pieces);
       },
       "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
      {"no begin token", [](GgufBuilder& b) { b.remove_key("tokenizer.ggml.bos_token_id"); },
       "voxtral: tokenizer missing bos/eos id"},
      {"a missing layer tensor", [](GgufBuilder& b) { b.remove_tensor("enc.blocks.1.attn.v.bias"); },
       "voxtral: missing tensor \"enc.blocks.1.attn.v.bias\""},
      {"a position table one row short",
       [](GgufBuilder& b) { b.add_tensor(vn::kEncPosEmb, GGML_TYPE_F32, {16, 9}); }, "enc.pos_emb.weight"},
      {"gate and up of two types",
       [](GgufBuilder& b) { b.add_random_tensor("dec.blocks.1.ffn.gate.weight", GGML_TYPE_Q8_0, {32, 48}, 5); },
       "voxtral: ffn gate/up dtype mismatch at layer 1 (8 vs 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    VxLoaded l;
    LogCapture log;
    EXPECT_EQ(vx_write_and_load(dir, {}, &l, c.edit), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(Voxtral, WindowDerivationsWithKeysAbsent) {
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> edit;
    int64_t samples;
    int32_t frames;
    uint64_t max_audio_ms;
  };
  const Case cases[] = {
      {"every window key stored", {}, 3200, 20, uint64_t{200} * 3632 / 5},
      // Without nb_max_frames the frames come from the window and hop, and max_audio_ms is 0.
      {"no nb_max_frames", [](GgufBuilder& b) { b.remove_key(vn::kFeNbMaxFrames); }, 3200, 20, 0},
      {"no window keys: 30 seconds",
       [](GgufBuilder& b) {
         b.remove_key(vn::kFeNSamples);
         b.remove_key(vn::kFeNbMaxFrames);
       },
       480000, 3000, 0},
      {"chunk_length 2",
       [](GgufBuilder& b) {
         b.remove_key(vn::kFeNSamples);
         b.remove_key(vn::kFeNbMaxFrames);
         b.set_u32(vn::kFeChunkLength, 2);
       },
       32000, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    VxLoaded l;
    ASSERT_EQ(vx_write_and_load(dir, {}, &l, c.edit), TRANSCRIBE_OK);
    const VoxtralHParams& hp = l.m()->hparams;
    EXPECT_EQ(window_samples(hp), c.samples);
    EXPECT_EQ(window_frames(hp), c.frames);
    EXPECT_EQ(window_tokens(hp), 5);
    EXPECT_EQ(l.m()->capabilities.max_audio_ms, c.max_audio_ms);
  }
}

TEST(Voxtral, PromptsOfEveryTask) {
  TempDir dir;
  VxLoaded l;
  ASSERT_EQ(vx_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  const VoxtralModel& m = *l.m();
  const VoxtralSpecialTokens& t = m.special;
  const int32_t A = m.hparams.audio_token_id;
  auto encode = [&](const std::string& text) {
    std::vector<int32_t> ids;
    EXPECT_EQ(m.vocab.encode(text, ids), TRANSCRIBE_OK);
    return ids;
  };
  auto head = [&](int32_t n) {
    std::vector<int32_t> p = {t.bos, t.inst, t.begin_audio};
    p.insert(p.end(), static_cast<size_t>(n), A);
    return p;
  };
  // Transcription, with a language and without.
  VoxtralPrompt p;
  ASSERT_EQ(build_transcription_prompt(m, nullptr, 4, &p), TRANSCRIBE_OK);
  std::vector<int32_t> want = head(4);
  want.insert(want.end(), {t.inst_end, t.transcribe});
  EXPECT_EQ(p.ids, want);
  EXPECT_EQ(p.audio_start, 3);
  EXPECT_EQ(p.suffix_len, 2);
  ASSERT_EQ(build_transcription_prompt(m, "de", 4, &p), TRANSCRIBE_OK);
  want = head(4);
  want.push_back(t.inst_end);
  for (int32_t id : encode("lang:de")) want.push_back(id);
  want.push_back(t.transcribe);
  EXPECT_EQ(p.ids, want);
  EXPECT_EQ(p.suffix_len, static_cast<int32_t>(want.size()) - 7);

  // Translation: the target's name from the table (every row of it), else the code as given;
  // English by default.
  struct Target {
    const char* code;
    const char* text;
  };
  for (const Target& tg : {Target{"en", "Translate this to English."}, Target{"fr", "Translate this to French."},
                           Target{"de", "Translate this to German."}, Target{"es", "Translate this to Spanish."},
                           Target{"it", "Translate this to Italian."}, Target{"pt", "Translate this to Portuguese."},
                           Target{"nl", "Translate this to Dutch."}, Target{"hi", "Translate this to Hindi."},
                           Target{"ru", "Translate this to ru."}, Target{"FR", "Translate this to FR."},
                           Target{nullptr, "Translate this to English."}, Target{"", "Translate this to English."}}) {
    SCOPED_TRACE(tg.code != nullptr ? tg.code : "(none)");
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.task = TRANSCRIBE_TASK_TRANSLATE;
    rp.target_language = tg.code;
    std::string text;
    ASSERT_TRUE(build_instruction_text(&rp, &text));
    EXPECT_EQ(text, tg.text);
    ASSERT_EQ(build_instruction_prompt(m, text, 3, &p), TRANSCRIBE_OK);
    want = head(3);
    for (int32_t id : encode(tg.text)) want.push_back(id);
    want.push_back(t.inst_end);
    EXPECT_EQ(p.ids, want);
    EXPECT_EQ(std::count(p.ids.begin(), p.ids.end(), t.transcribe), 0);
  }
  // An instruction: the caller's text as it stands, ending in "[/INST]"; a transcription is none.
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  std::string text;
  EXPECT_FALSE(build_instruction_text(&rp, &text));
  EXPECT_FALSE(build_instruction_text(nullptr, &text));
  rp.task = TRANSCRIBE_TASK_INSTRUCT;
  EXPECT_FALSE(build_instruction_text(&rp, &text));
  rp.prompt = "What is said?";
  ASSERT_TRUE(build_instruction_text(&rp, &text));
  EXPECT_EQ(text, "What is said?");
  ASSERT_EQ(build_instruction_prompt(m, text, 2, &p), TRANSCRIBE_OK);
  EXPECT_EQ(p.ids.back(), t.inst_end);
  EXPECT_EQ(std::count(p.ids.begin(), p.ids.end(), t.transcribe), 0);
  {
    // A control piece in brackets is refused before anything runs, here and at the flat interface.
    LogCapture log;
    EXPECT_EQ(build_instruction_prompt(m, "say [TRANSCRIBE] now", 2, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("control token \"[TRANSCRIBE]\"")) << log.dump();
    EXPECT_TRUE(log.contains("voxtral: failed to encode instruction text")) << log.dump();
    const VxRun r = vx_run(l, vx_chirp(3000), {.task = TRANSCRIBE_TASK_INSTRUCT, .prompt = "say [INST] now"});
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
}

TEST(Voxtral, TranscribesTranslatesAndAnswersThroughTheFlatInterface) {
  TempDir dir;
  VxLoaded l;
  ASSERT_EQ(vx_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  const std::vector<float> audio = vx_chirp(8000);
  struct Case {
    const char* what;
    VxAsk ask;
    const char* text;
  };
  const Case cases[] = {
      {"transcription", {}, "hello world"},
      {"transcription in German", {.language = "de"}, "hello world"},
      {"translation to French", {.task = TRANSCRIBE_TASK_TRANSLATE, .target = "fr"}, "bonjour"},
      {"translation to a code outside the table", {.task = TRANSCRIBE_TASK_TRANSLATE, .target = "ru"}, "bonjour"},
      {"an instruction", {.task = TRANSCRIBE_TASK_INSTRUCT, .prompt = "What is said?"}, "bonjour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const VxRun r = vx_run(l, audio, c.ask);
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.raw, std::string(" ") + c.text);
    EXPECT_EQ(r.t1_ms, 500);
    EXPECT_EQ(transcribe_n_segments(l.session.get()), 1);
  }
  // A language outside the model's list is the core's refusal.
  EXPECT_EQ(vx_run(l, audio, {.language = "xx"}).status, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
}

TEST(Voxtral, CutsAudioIntoWholeWindows) {
  TempDir dir;
  VxLoaded l;
  ASSERT_EQ(vx_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  const size_t per_window = 5 * 32;  // audio tokens x hidden
  struct Case {
    int n;
    size_t windows;
    int64_t t1_ms;
  };
  for (const Case c : {Case{1, 1, 0}, Case{3200, 1, 200}, Case{3201, 2, 200}, Case{9600, 3, 600}}) {
    SCOPED_TRACE(c.n);
    const VxRun r = vx_run(l, vx_chirp(c.n));
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_EQ(r.text, "hello world");
    EXPECT_EQ(l.s()->audio_emb.size(), c.windows * per_window);
    EXPECT_EQ(r.t1_ms, c.t1_ms);
  }
  // A window of silence still yields its five audio tokens.
  const VxRun silent = vx_run(l, std::vector<float>(1000, 0.0f));
  ASSERT_EQ(silent.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.s()->audio_emb.size(), per_window);
}

TEST(Voxtral, RefusesAPromptTheContextCannotHold) {
  // 375 audio tokens a window and a 1000-token context: one window (380 prompt tokens + 448)
  // fits, two (755 + 448) do not.
  TempDir dir;
  VxLoaded l;
  ASSERT_EQ(vx_write_and_load(dir, vx_wide_windows(), &l, {}, {.context_limit = 1000}), TRANSCRIBE_OK);
  EXPECT_EQ(window_tokens(l.m()->hparams), 375);
  const VxRun one = vx_run(l, vx_chirp(240000));
  ASSERT_EQ(one.status, TRANSCRIBE_OK);
  EXPECT_EQ(one.text, "hello world");
  LogCapture log;
  const VxRun two = vx_run(l, vx_chirp(240001));
  EXPECT_EQ(two.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_TRUE(log.contains("voxtral run: input too long — 750 audio tokens + 5 prompt exceed the 1000-token context "
                           "(need 1203 incl. generation reserve)"))
      << log.dump();
  EXPECT_FALSE(l.s()->has_result);
}

TEST(Voxtral, StopsOnRepetitionAtTheBudgetAndOnAbort) {
  TempDir dir;
  VoxtralSpec loop;
  loop.ending = "loop";
  VxLoaded l;
  ASSERT_EQ(vx_write_and_load(dir, loop, &l), TRANSCRIBE_OK);
  const std::vector<float> audio = vx_chirp(3000);
  {
    LogCapture log;
    const VxRun r = vx_run(l, audio);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_REPETITION);
    EXPECT_EQ(r.text.rfind("hello world", 0), 0u) << r.text;
    EXPECT_TRUE(log.contains("voxtral run: output began repeating")) << log.dump();
    EXPECT_TRUE(l.s()->truncated);
  }
  {
    // Without the guard the answer runs to the 448-token budget.
    VxNoGuard off;
    LogCapture log;
    const VxRun r = vx_run(l, audio);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.contains("voxtral run: output truncated at 448 tokens — decode reached the generation budget"))
        << log.dump();
    std::string want = " hello";
    for (int i = 1; i < 448; ++i) want += " world";
    EXPECT_EQ(r.raw, want);
    EXPECT_TRUE(l.s()->has_result);
    EXPECT_EQ(l.s()->kv.capacity, 4096);

    // An instruction may answer up to the context's end: 2048 positions, past the first step
    // graph's 1024, so the cache and the step graph widen on the way.
    VxLoaded wide;
    ASSERT_EQ(vx_write_and_load(dir, loop, &wide, {}, {.context_limit = 2048}), TRANSCRIBE_OK);
    const VxRun answer = vx_run(wide, audio, {.task = TRANSCRIBE_TASK_INSTRUCT, .prompt = "Go on."});
    EXPECT_EQ(answer.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    VoxtralPrompt p;
    ASSERT_EQ(build_instruction_prompt(*wide.m(), "Go on.", 5, &p), TRANSCRIBE_OK);
    const int32_t budget = 2048 - static_cast<int32_t>(p.ids.size());
    std::string bonjours;
    for (int i = 0; i < budget; ++i) bonjours += " bonjour";
    EXPECT_EQ(answer.raw, bonjours);
    EXPECT_EQ(wide.s()->steps, budget - 1);
  }
  {
    // The first token "</s>": no steps, an empty answer.
    VoxtralSpec at_once;
    at_once.ending = "at_once";
    VxLoaded silent;
    ASSERT_EQ(vx_write_and_load(dir, at_once, &silent), TRANSCRIBE_OK);
    const VxRun r = vx_run(silent, audio);
    EXPECT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(silent.s()->steps, 0);
  }
  // The abort callback, asked at the start, for the window and before every step, stops the run
  // during its decode.
  struct Count {
    int calls = 0;
  } count;
  l.s()->abort_callback = [](void* u) { return ++static_cast<Count*>(u)->calls >= 5; };
  l.s()->abort_user_data = &count;
  const VxRun r = vx_run(l, audio);
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(count.calls, 5);
  EXPECT_FALSE(l.s()->has_result);
}

// Past the 448-token reserve the audio sets the output budget, one token per audio token: a single
// run's from its own audio, every lane of a batch (in lock step) from its longest utterance's. The
// answer " hello", then " world" without end, stops at the budget.
TEST(Voxtral, TheAudioSetsTheBudgetPastTheReserve) {
  TempDir dir;
  VoxtralSpec loop = vx_wide_windows();
  loop.ending = "loop";
  VxLoaded l;
  ASSERT_EQ(vx_write_and_load(dir, loop, &l), TRANSCRIBE_OK);
  VxNoGuard off;
  const velto::engine_testing::BudgetCase cases[] = {
      {"one window: 375 audio tokens, the reserve", {240000}, 448},
      {"two windows: 750 audio tokens", {240001}, 750},
      {"a batch of one and two windows", {240000, 480000}, 750},
  };
  velto::engine_testing::BudgetRuns how{.run_batch = &run_batch,
                                        .label = "voxtral run",
                                        .audio = [](int32_t n, uint32_t seed) { return vx_chirp(n, seed); },
                                        .head = {" hello"},
                                        .cycle = {" world"}};
  velto::engine_testing::watch_batched_cache<VoxtralSession>(how);
  velto::engine_testing::expect_decodes_to_budget(l.session.get(), cases, how);
}

// A session's cache starts at 4096 positions, and only an instruction may answer past them (up to
// the context's end). Answered to the end of a 4200-token context, it runs past the cache and the
// step graph's 4096 positions: the cache grows to 4200 keeping every row written so far. Every row
// of every layer it then holds, each written from the rows before it, is the row of the same run
// on the session again, whose cache, left at 4200 by the first run, needs no growing (its step
// graph still widens at the same place).
TEST(Voxtral, ACacheGrownDuringTheDecodeKeepsItsRows) {
  TempDir dir;
  VoxtralSpec loop;
  loop.ending = "loop";
  loop.max_positions = 8192;
  VxLoaded l;
  ASSERT_EQ(vx_write_and_load(dir, loop, &l, {}, {.kv_type = 1, .context_limit = 4200}), TRANSCRIBE_OK);
  const VoxtralHParams& hp = l.m()->hparams;
  const std::vector<float> audio = vx_chirp(3000);
  VxNoGuard off;
  // The rows the run wrote, layer by layer: [layers][positions][kv heads x head dim] of K, then of V.
  auto written_rows = [&]() {
    const transcribe::CausalLmKvCache& kv = l.s()->kv;
    const size_t row = static_cast<size_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;
    std::vector<float> out;
    for (const ggml_tensor* t : {kv.k, kv.v}) {
      EXPECT_EQ(t->type, GGML_TYPE_F32);
      for (int32_t il = 0; il < hp.dec_n_layers; ++il) {
        std::vector<float> rows(row * static_cast<size_t>(kv.n_past));
        ggml_backend_tensor_get(t, rows.data(), static_cast<size_t>(il) * kv.capacity * row * sizeof(float),
                                rows.size() * sizeof(float));
        out.insert(out.end(), rows.begin(), rows.end());
      }
    }
    return out;
  };
  const VxAsk go_on{.task = TRANSCRIBE_TASK_INSTRUCT, .prompt = "Go on."};
  EXPECT_EQ(l.s()->kv.capacity, 4096);
  const VxRun grown = vx_run(l, audio, go_on);
  ASSERT_EQ(grown.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(l.s()->kv.capacity, 4200) << "the cache grew";
  VoxtralPrompt p;
  ASSERT_EQ(build_instruction_prompt(*l.m(), "Go on.", 5, &p), TRANSCRIBE_OK);
  const int32_t T = static_cast<int32_t>(p.ids.size());
  EXPECT_EQ(l.s()->steps, 4200 - T - 1) << "the answer runs to the context's end";
  ASSERT_EQ(l.s()->kv.n_past, 4199);
  const std::vector<float> grown_rows = written_rows();
  const VxRun kept = vx_run(l, audio, go_on);
  ASSERT_EQ(kept.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(kept.raw, grown.raw);
  ASSERT_EQ(l.s()->kv.n_past, 4199);
  const std::vector<float> kept_rows = written_rows();
  ASSERT_EQ(grown_rows.size(), kept_rows.size());
  // The first row that differs names its layer and position.
  const size_t row = static_cast<size_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;
  for (size_t i = 0; i < grown_rows.size(); ++i) {
    if (grown_rows[i] != kept_rows[i]) {
      const size_t r = i / row;
      ADD_FAILURE() << (r / 4199 < static_cast<size_t>(hp.dec_n_layers) ? "K" : "V") << " of layer "
                    << r / 4199 % hp.dec_n_layers << ", position " << r % 4199 << ": " << grown_rows[i] << " after "
                    << "the growth, " << kept_rows[i] << " without it";
      break;
    }
  }
}

TEST(Voxtral, FusedAndPlainEncoderAttentionAgree) {
  TempDir dir;
  VxLoaded l;
  ASSERT_EQ(vx_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  const std::vector<float> audio = vx_chirp(6000);
  ASSERT_EQ(vx_run(l, audio).status, TRANSCRIBE_OK);
  const std::vector<float> fused = l.s()->audio_emb;
  l.s()->enc_use_flash = false;
  const VxRun plain = vx_run(l, audio);
  ASSERT_EQ(plain.status, TRANSCRIBE_OK);
  EXPECT_EQ(plain.text, "hello world");
  EXPECT_LT(velto::engine_testing::max_abs_diff(fused, l.s()->audio_emb), 1e-4);
  // The batched encoder has no plain form.
  LogCapture log;
  ggml_init_params p{size_t{8} << 20, nullptr, true};
  ggml_context_ptr ctx(ggml_init(p));
  EXPECT_EQ(build_encoder_graph_batched(ctx.get(), l.m()->weights, l.m()->hparams, 20, 2, false).graph, nullptr);
  EXPECT_TRUE(log.contains("voxtral encoder(batched): invalid arg (n_mel_frames=20, n_chunks=2, use_flash=0)"));
  // A window must be the encoder's own length.
  EXPECT_EQ(build_encoder_graph(ctx.get(), l.m()->weights, l.m()->hparams, 19, true).graph, nullptr);
  EXPECT_TRUE(log.contains("voxtral encoder: invalid n_mel_frames=19 (must be positive even)"));
  EXPECT_EQ(build_encoder_graph(ctx.get(), l.m()->weights, l.m()->hparams, 18, true).graph, nullptr);
  EXPECT_TRUE(log.contains("voxtral encoder: T_enc=9 != max_source_positions=10 (mel must be padded to 20 frames)"));
}

TEST(Voxtral, ChunkedPrefillEqualsTheOneShotPrefill) {
  TempDir dir;
  VxLoaded l;
  ASSERT_EQ(vx_write_and_load(dir, {}, &l, {}, {.kv_type = 1}), TRANSCRIBE_OK);
  const auto dumps = dir.path() / "dumps";
  std::filesystem::create_directories(dumps);
  transcribe::internal::dump_configure(dumps.c_str());
  const VxRun r = vx_run(l, vx_chirp(9000));
  transcribe::internal::dump_configure(nullptr);
  ASSERT_EQ(r.status, TRANSCRIBE_OK);
  const std::vector<float> one_shot = velto::engine_testing::read_f32_file(dumps / "dec.logits_raw.f32");
  ASSERT_EQ(one_shot.size(), static_cast<size_t>(l.m()->hparams.dec_vocab_size));
  // A 30-second window's 4485 audio tokens behind a language hint of ten tokens: 3 + 4485 + 12
  // rows in chunks of 2048, only the last holding logits.
  VoxtralPrompt p;
  ASSERT_EQ(build_transcription_prompt(*l.m(), "zzzzz", 4485, &p), TRANSCRIBE_OK);
  ASSERT_EQ(p.ids.size(), 4500u);
  ASSERT_EQ(p.suffix_len, 12);
  const std::vector<transcribe::speech_lm::PrefillChunk> plan =
      transcribe::speech_lm::plan_prefill_chunks(4500, p.audio_start, 4485, 2048);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(std::vector<int32_t>({plan[0].start, plan[0].prefix, plan[0].audio, plan[0].suffix}),
            std::vector<int32_t>({0, 3, 2045, 0}));
  EXPECT_EQ(std::vector<int32_t>({plan[1].start, plan[1].prefix, plan[1].audio, plan[1].suffix}),
            std::vector<int32_t>({2048, 0, 2048, 0}));
  EXPECT_EQ(std::vector<int32_t>({plan[2].start, plan[2].prefix, plan[2].audio, plan[2].suffix}),
            std::vector<int32_t>({4096, 0, 392, 12}));
  EXPECT_FALSE(plan[0].last || plan[1].last);
  EXPECT_TRUE(plan[2].last);

  ASSERT_EQ(build_transcription_prompt(*l.m(), nullptr, 15, &p), TRANSCRIBE_OK);
  for (int32_t chunk : {1, 4, 7, 20}) {
    SCOPED_TRACE(chunk);
    std::vector<float> logits;
    ggml_backend_buffer_clear(l.s()->kv.buffer.get(), 0);
    ASSERT_EQ(prefill_chunked(l.s(), *l.m(), p, 15, chunk, &logits), TRANSCRIBE_OK);
    EXPECT_EQ(l.s()->kv.n_past, 20);
    EXPECT_LT(velto::engine_testing::max_abs_diff(logits, one_shot), 1e-4);
  }
}

TEST(Voxtral, BatchTakesTheJointPathOnlyWhereItCan) {
  TempDir dir;
  VxLoaded l, wide;
  ASSERT_EQ(vx_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  ASSERT_EQ(vx_write_and_load(dir, vx_wide_windows(), &wide), TRANSCRIBE_OK);
  transcribe_run_params instruct;
  transcribe_run_params_init(&instruct);
  instruct.task = TRANSCRIBE_TASK_INSTRUCT;
  instruct.prompt = "What?";
  const int32_t two[] = {8000, 3000};
  // 6 windows of 375 tokens need 2250 prompt rows: more than a 2048-row chunk.
  const int32_t long_one[] = {3000, 6 * 240000};
  struct Case {
    const char* what;
    const VxLoaded* model;
    const transcribe_run_params* params;
    const int32_t* counts;
    int32_t n;
    bool no_flash, dumping;
    const char* reason;
    int32_t needs_chunks;
  };
  const Case cases[] = {
      {"two short utterances", &l, nullptr, two, 2, false, false, nullptr, -1},
      {"an instruction", &l, &instruct, two, 2, false, false, "an instruction", -1},
      {"no flash attention", &l, nullptr, two, 2, true, false, "flash attention is off", -1},
      {"dumping", &l, nullptr, two, 2, false, true, "tensor dumping is on", -1},
      {"one utterance", &l, nullptr, two, 1, false, false, "one utterance", -1},
      {"a 90-second utterance", &wide, nullptr, long_one, 2, false, false, "a prompt needs chunked prefill", 1},
  };
  TempDir dumps;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.model->s()->enc_use_flash = !c.no_flash;
    if (c.dumping) transcribe::internal::dump_configure(dumps.path().c_str());
    int32_t needs = -1;
    const char* why = serial_batch_reason(c.model->s(), c.params, c.counts, c.n, &needs);
    transcribe::internal::dump_configure(nullptr);
    c.model->s()->enc_use_flash = true;
    if (c.reason == nullptr) {
      EXPECT_EQ(why, nullptr) << why;
    } else {
      ASSERT_NE(why, nullptr);
      EXPECT_STREQ(why, c.reason);
    }
    EXPECT_EQ(needs, c.needs_chunks);
  }
  // The long utterance runs serially, its prompt prefilled in two chunks, the short one beside it.
  const std::vector<float> shorter = vx_chirp(3000, 1), longer = vx_chirp(6 * 240000, 2);
  const float* ptrs[] = {shorter.data(), longer.data()};
  LogCapture log;
  ASSERT_EQ(run_batch(wide.session.get(), ptrs, long_one, 2, nullptr), TRANSCRIBE_OK);
  EXPECT_TRUE(log.contains("voxtral run_batch: utterance 1 needs >= 2250 prompt tokens (> 2048) — running the batch "
                           "serially so prefill can chunk"))
      << log.dump();
  EXPECT_TRUE(log.contains("voxtral prefill: 2255 tokens in 2 chunks of 2048")) << log.dump();
  ASSERT_EQ(wide.s()->utterances.size(), 2u);
  for (const transcribe::UtteranceResult& u : wide.s()->utterances) {
    EXPECT_EQ(u.status, TRANSCRIBE_OK);
    EXPECT_EQ(u.text, "hello world");
  }
}

TEST(Voxtral, BatchEqualsSingleRuns) {
  // The programmed answer does not hear the audio; a random decoder's tokens come from it, and
  // may run to the budget or into a repetition.
  TempDir dir, random_dir;
  VxLoaded l, random;
  ASSERT_EQ(vx_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  ASSERT_EQ(vx_write_and_load(random_dir, vx_random_spec(), &random), TRANSCRIBE_OK);
  // One, two and three windows beside an empty utterance: prompts of three lengths, padded.
  const std::vector<std::vector<float>> audio = {vx_chirp(3000, 1), vx_chirp(6000, 2), {}, vx_chirp(9000, 3)};
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto& a : audio) {
    ptrs.push_back(a.empty() ? nullptr : a.data());
    counts.push_back(static_cast<int32_t>(a.size()));
  }
  for (const VxLoaded* model : {&l, &random}) {
    SCOPED_TRACE(model == &l ? "programmed answer" : "random decoder");
    for (const VxAsk& ask : {VxAsk{}, VxAsk{.task = TRANSCRIBE_TASK_TRANSLATE, .target = "de"}}) {
      SCOPED_TRACE(ask.task);
      std::vector<VxRun> single;
      for (const auto& a : audio) {
        if (a.empty()) {
          single.push_back(VxRun{TRANSCRIBE_ERR_INVALID_ARGUMENT, "", ""});
          continue;
        }
        single.push_back(vx_run(*model, a, ask));
        // The session's own strings: a random decoder's bytes may hold a NUL.
        single.back().text = model->s()->text;
        single.back().raw = model->s()->raw_text;
      }
      transcribe_run_params rp;
      transcribe_run_params_init(&rp);
      rp.task = ask.task;
      rp.target_language = ask.target;
      model->s()->utterances.clear();
      model->s()->kv_batched.release();
      model->s()->kv_batched_n = 0;
      ASSERT_EQ(run_batch(model->session.get(), ptrs.data(), counts.data(), 4, &rp), TRANSCRIBE_OK);
      EXPECT_EQ(model->s()->kv_batched_n, 4);  // the joint path
      ASSERT_EQ(model->s()->utterances.size(), 4u);
      for (size_t i = 0; i < audio.size(); ++i) {
        SCOPED_TRACE(i);
        const transcribe::UtteranceResult& u = model->s()->utterances[i];
        EXPECT_EQ(u.status, single[i].status);
        EXPECT_EQ(u.raw_text, single[i].raw);
        EXPECT_EQ(u.text, single[i].text);
        if (!audio[i].empty()) {
          EXPECT_FALSE(single[i].raw.empty()) << "a single run without text tells nothing";
          ASSERT_EQ(u.segments.size(), 1u);
          EXPECT_EQ(u.segments[0].t1_ms, single[i].t1_ms);
        }
      }
    }
  }
  // Every utterance too long for the context: each gets 17, the call 0.
  VxLoaded tight;
  ASSERT_EQ(vx_write_and_load(dir, {}, &tight, {}, {.context_limit = 460}), TRANSCRIBE_OK);
  LogCapture log;
  const std::vector<float> longer = vx_chirp(12000, 3);
  const int32_t long_counts[] = {9000, 12000};
  const float* long_ptrs[] = {audio[3].data(), longer.data()};
  ASSERT_EQ(run_batch(tight.session.get(), long_ptrs, long_counts, 2, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(tight.s()->utterances.size(), 2u);
  for (const transcribe::UtteranceResult& u : tight.s()->utterances) EXPECT_EQ(u.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_TRUE(log.contains("voxtral run_batch: utterance 0 input too long — 15 audio tokens + 5 prompt exceed the "
                           "460-token context (need 468"))
      << log.dump();
  EXPECT_TRUE(log.contains("voxtral run_batch: utterance 1 input too long — 20 audio tokens")) << log.dump();
}

TEST(Voxtral, WeightTypesTranscribeAlike) {
  for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    VoxtralSpec spec;
    spec.matrix_type = type;
    // Whole blocks of 32 in every row of a quantised matrix.
    spec.d_model = 32;
    spec.enc_ffn = 64;
    spec.intermediate = 64;
    TempDir dir;
    VxLoaded l;
    LogCapture log;
    ASSERT_EQ(vx_write_and_load(dir, spec, &l), TRANSCRIBE_OK) << log.dump();
    const VxRun r = vx_run(l, vx_chirp(7000));
    ASSERT_EQ(r.status, TRANSCRIBE_OK) << log.dump();
    EXPECT_EQ(r.text, "hello world");
  }
}

// One utterance or lock-step lanes against the numpy reference: the audio tokens, and the logits
// of the prompt pass and of every decode step it takes (check_decode_steps).
struct ReferenceCase {
  const char* name;
  VoxtralSpec spec;
  std::vector<int32_t> lanes;  // samples per utterance; more than one runs the joint batch
  int32_t kv_type;             // 1: an F32 cache
  int32_t max_steps;
  double tolerance;
};

std::vector<int32_t> vx_reference_tokens(const std::filesystem::path& lane, double* margin) {
  std::ifstream tf(lane / "tokens.txt");
  std::string line, key;
  std::getline(tf, line);
  std::istringstream ids(line);
  std::vector<int32_t> out;
  for (int32_t id; ids >> id;) out.push_back(id);
  tf >> key >> *margin;
  return out;
}

TEST(Voxtral, MatchesTheNumpyReference) {
  const VoxtralSpec random = vx_random_spec();
  const ReferenceCase cases[] = {
      {"programmed answer", {}, {7000}, 0, 8, 5e-3},
      {"random decoder", random, {7000}, 1, 12, 1e-4},
      {"random decoder, lanes of one, two and three windows", random, {3000, 6400, 0, 9000}, 1, 12, 1e-4},
      {"six wide windows, prefilled in chunks", vx_wide_windows(), {6 * 240000}, 1, 4, 1e-3},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto ref = dir.path() / "ref";
    std::filesystem::create_directories(ref);
    VxLoaded l;
    ASSERT_EQ(vx_write_and_load(dir, c.spec, &l, {}, {.kv_type = c.kv_type}, ref), TRANSCRIBE_OK);
    ASSERT_TRUE(velto::engine_testing::write_frontend_settings(dir.path() / "voxtral.gguf", ref / "frontend.json"));
    const VoxtralModel& m = *l.m();
    const VoxtralHParams& hp = m.hparams;
    const bool batched = c.lanes.size() > 1;

    std::vector<std::vector<float>> audio;
    std::vector<std::filesystem::path> lane_dirs, step_refs;
    std::string cmd = std::string("/usr/bin/python3 ") + VELTO_VOXTRAL_REFERENCE + " " + ref.string();
    std::set<size_t> prompt_lengths;
    for (size_t i = 0; i < c.lanes.size(); ++i) {
      audio.push_back(c.lanes[i] > 0 ? vx_chirp(c.lanes[i], static_cast<uint32_t>(i + 1)) : std::vector<float>{});
      lane_dirs.push_back(dir.path() / ("lane" + std::to_string(i)));
      step_refs.push_back(c.lanes[i] > 0 ? lane_dirs.back() / "step_logits.f32" : std::filesystem::path{});
      if (c.lanes[i] == 0) continue;
      std::filesystem::create_directories(lane_dirs.back());
      velto::engine_testing::write_f32_file(lane_dirs.back() / "samples.f32", audio.back());
      const int32_t W = window_count(hp, c.lanes[i]);
      VoxtralPrompt prompt;
      const int32_t N = window_tokens(hp) * W;
      ASSERT_EQ(build_transcription_prompt(m, nullptr, N, &prompt), TRANSCRIBE_OK);
      prompt_lengths.insert(prompt.ids.size());
      std::ofstream p(lane_dirs.back() / "prompt.txt");
      p << prompt.audio_start << ' ' << N << ' ' << hp.eos_id << ' ' << c.max_steps << '\n';
      for (int32_t id : prompt.ids) p << id << ' ';
      p << '\n';
      cmd += " " + lane_dirs.back().string();
    }
    if (batched) {
      ASSERT_EQ(prompt_lengths.size(), 3u) << "the lanes' prompts should all differ in length";
    }
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    std::optional<VxNoGuard> no_guard;
    if (!c.spec.program_chain) no_guard.emplace();
    velto::engine_testing::DecodeStepsCheck check;
    check.dump_dir = dir.path() / "dumps";
    check.prompt_logits = batched ? "prefill.logits" : vn::kDecLogits;
    check.reference = step_refs;
    check.n_vocab = hp.dec_vocab_size;
    // The programmed answers are three tokens long; the random decoders decode every step.
    check.min_steps = c.spec.program_chain ? 3 : 5;
    check.tolerance = c.tolerance;
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto& a : audio) {
      ptrs.push_back(a.empty() ? nullptr : a.data());
      counts.push_back(static_cast<int32_t>(a.size()));
    }
    VxRun single;
    std::vector<std::vector<float>> emb(c.lanes.size());
    velto::engine_testing::ScopedTestSwitch joint(&set_joint_batch_dumps_for_testing, batched);
    const velto::engine_testing::DecodeStepsReport steps = velto::engine_testing::check_decode_steps(check, [&] {
      if (batched) {
        l.s()->utterances.clear();
        return run_batch(l.session.get(), ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), nullptr);
      }
      single = vx_run(l, audio[0]);
      emb[0] = l.s()->audio_emb;
      return single.status;
    });
    EXPECT_TRUE(steps.ok) << steps.message;
    std::printf("%s: %d decode steps a lane within %.3g of numpy\n", c.name, steps.steps, steps.worst);
    if (batched) {
      EXPECT_EQ(l.s()->kv_batched_n, static_cast<int32_t>(c.lanes.size())) << "not the joint path";
    } else {
      // The run's log-mel, of which the windows read their frames, against the file's front end.
      const std::vector<float> dumped = velto::engine_testing::read_f32_file(check.dump_dir / "enc.mel.in.f32");
      const size_t bins = static_cast<size_t>(hp.enc_num_mel_bins);
      const size_t read = static_cast<size_t>(window_count(hp, c.lanes[0])) * static_cast<size_t>(window_frames(hp));
      ASSERT_GE(dumped.size(), bins * read);
      const size_t frames = dumped.size() / bins;
      std::vector<float> windows;
      for (size_t b = 0; b < bins; ++b) {
        windows.insert(windows.end(), dumped.begin() + static_cast<ptrdiff_t>(b * frames),
                       dumped.begin() + static_cast<ptrdiff_t>(b * frames + read));
      }
      EXPECT_LT(
          velto::engine_testing::max_abs_diff(velto::engine_testing::read_f32_file(lane_dirs[0] / "mel.f32"), windows),
          1e-4)
          << "log-mel";
    }

    std::vector<std::string> raws(c.lanes.size());
    for (size_t i = 0; i < c.lanes.size(); ++i) {
      raws[i] = batched ? l.s()->utterances[i].raw_text : single.raw;
    }
    for (size_t i = 0; i < c.lanes.size(); ++i) {
      if (c.lanes[i] == 0) continue;
      SCOPED_TRACE(i);
      if (batched) {
        // The lane's audio tokens, as a single run of it encodes them.
        vx_run(l, audio[i]);
        emb[i] = l.s()->audio_emb;
      }
      EXPECT_LT(velto::engine_testing::max_abs_diff(
                    velto::engine_testing::read_f32_file(lane_dirs[i] / "audio.f32"), emb[i]),
                1e-4);
      double margin = 0;
      const std::vector<int32_t> want = vx_reference_tokens(lane_dirs[i], &margin);
      EXPECT_GT(margin, c.kv_type == 1 ? 5e-3 : 0.2) << "fixture too close to a tie";
      if (!c.spec.program_chain) {
        EXPECT_GE(std::set<int32_t>(want.begin(), want.end()).size(), 3u) << "fixture decodes too few tokens";
      }
      const std::string& raw = raws[i];
      const std::string want_text = m.vocab.decode(want.data(), static_cast<int64_t>(want.size()));
      if (!want.empty() && want.back() == hp.eos_id) {
        EXPECT_EQ(want_text, raw + m.vocab.token_to_piece(hp.eos_id));
      } else {
        EXPECT_EQ(raw.substr(0, want_text.size()), want_text);
      }
    }
  }
}

}  // namespace
