// The moss family on small model files: loading and its refusals, the hot-word tail, runs through
// the flat interface (speaker turns and times with the run's options, chunks and their kept
// frames, the context and budget limits, repetition, abort), chunked prefill against the one-shot
// prefill, the profiler's report and the tensor dumps, the batch's lock-step and serial paths
// against single runs, and the encoder, adaptor and decode steps against an independent numpy
// forward pass.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/core/dump.h"
#include "engine/decoding/causal_lm.h"
#include "engine/decoding/chunked_prefill.h"
#include "engine/decoding/repetition_guard.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/moss/decoder.h"
#include "engine/models/moss/encoder.h"
#include "engine/models/moss/hparams.h"
#include "engine/models/moss/model.h"
#include "engine/models/moss/moss_test_model.h"
#include "engine/models/moss/names.h"
#include "engine/models/moss/prompt.h"
#include "engine/testing/decode_steps.h"
#include "engine/testing/family_checks.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::moss;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::MossSpec;
using velto::engine_testing::ScopedEnv;
using velto::testing_support::TempDir;
namespace mn = transcribe::moss::names;
namespace fs = std::filesystem;

// `n` counts samples; at the fixture's 16 kHz, 16000 of them make one second. Tests that compare
// batch lanes give each clip its own seed, so that lanes differ in content as well as in length.
std::vector<float> ms_chirp(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 200, 900, seed); }

// Gives typed access to the two handles of the base. The casts are unchecked, so they hold only
// for a file loaded as the moss architecture. Tests use `s()` to read and also to change session
// fields between runs, such as the context limit or the flash choices.
struct MsLoaded : velto::engine_testing::LoadedModel {
  MossSession* s() const { return static_cast<MossSession*>(session.get()); }
  const MossModel* m() const { return static_cast<const MossModel*>(model.get()); }
};

// Writes a fixture file and loads it with a session. The file name is fixed, so a second load in
// the same folder replaces the first file; a case that goes back to the file after loading, as the
// numpy comparison does, works in a folder of its own. `ref` is handed to the fixture writer, and
// `choice` carries session settings such as the KV type or the context limit.
transcribe_status ms_load(const TempDir& dir, const MossSpec& spec, MsLoaded* out,
                          const std::function<void(GgufBuilder&)>& edit = {},
                          const velto::engine_testing::SessionChoice& choice = {}, const fs::path& ref = {}) {
  GgufBuilder b;
  velto::engine_testing::fill_moss_model(b, spec, ref);
  // Runs after the complete fixture is in place, so an edit can remove or replace what is there.
  // The check is needed because calling an empty std::function throws.
  if (edit) edit(b);
  const auto path = dir.path() / "moss.gguf";
  // A file that cannot be written comes back as a status the callers already assert on, so it
  // shows up as a failed load and not as a crash.
  if (!b.write(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  return velto::engine_testing::load_with_session(path, out, choice);
}

struct MsAsk {
  int32_t diarize = TRANSCRIBE_SWITCH_DEFAULT;
  int32_t timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
  // Borrowed C strings: whoever fills the list keeps the text alive until the run has returned.
  std::vector<const char*> vocabulary;
};

// One transcript segment reduced to what the tests compare: its text, its start and end in
// milliseconds, and its speaker, where 0 stands for no speaker.
struct MsSeg {
  std::string text;
  int64_t t0, t1;
  int32_t speaker;
  // Compares all four members, so one EXPECT_EQ on a vector checks text, times, speakers and order
  // together.
  bool operator==(const MsSeg&) const = default;
};

// Lives in the namespace of MsSeg so that GoogleTest finds it by argument-dependent lookup and
// prints a mismatch as readable values instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const MsSeg& s) {
  return o << "(" << s.text << ", " << s.t0 << ", " << s.t1 << ", " << s.speaker << ")";
}

// A copy of one run's answer that stays valid when the session runs again. `raw` is the decoder's
// text with its time and speaker tags, `text` the transcript after the tags were read.
struct MsRun {
  transcribe_status status;
  std::string text, raw;
  std::vector<MsSeg> segments;
  size_t speaker_segments = 0;
};

std::vector<MsSeg> ms_segments(const std::vector<transcribe::SegmentResult>& v) {
  std::vector<MsSeg> out;
  for (const auto& s : v) out.push_back({s.text, s.t0_ms, s.t1_ms, s.speaker_id});
  return out;
}

// The run parameters of `ask`, which must outlive them (they point into its vocabulary).
transcribe_run_params ms_params(const MsAsk& ask) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.diarize = ask.diarize;
  rp.timestamps = ask.timestamps;
  // No terms means a null list with a count of 0. The pointer an empty vector returns from data()
  // may or may not be null, so it is not passed on.
  rp.vocabulary = ask.vocabulary.empty() ? nullptr : ask.vocabulary.data();
  rp.n_vocabulary = static_cast<int32_t>(ask.vocabulary.size());
  return rp;
}

// Runs through the flat interface and copies the answer out at once. The getters are called
// whatever the status was, so refused and cut-short runs can be inspected as well. What the
// session itself holds, such as `audio_emb` and `steps`, belongs to the latest run, and tests read
// it before starting another.
MsRun ms_run(const MsLoaded& l, const std::vector<float>& audio, const MsAsk& ask = {}) {
  const transcribe_run_params rp = ms_params(ask);
  MsRun r;
  r.status = transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp);
  r.text = transcribe_full_text(l.session.get());
  r.raw = transcribe_raw_text(l.session.get());
  r.segments = ms_segments(l.s()->segments);
  r.speaker_segments = static_cast<size_t>(transcribe_n_speaker_segments(l.session.get()));
  return r;
}

// A decoder whose tokens come from the audio: layers that outweigh a token's own embedding, so the
// tied head does not just repeat its input, and a seed whose clips each decode several different
// tokens with clear margins.
MossSpec ms_random_spec() {
  MossSpec random;
  // Turns off the scripted answer that the default fixture gives for whatever audio it gets, so a
  // mistake in the encoder or in the cache can change the tokens.
  random.program_chain = false;
  random.layer_gain = 80.0f;
  random.rms_eps = 1e-2f;
  random.seed = 24;
  return random;
}

// TRANSCRIBE_NO_REPETITION_GUARD for one scope (the guard reads it once until reset).
class MsNoGuard {
 public:
  // The member is initialised before the constructor's body runs, so the variable is already set
  // when the switch is reset, and the guard's next read sees it.
  MsNoGuard() : env_("TRANSCRIBE_NO_REPETITION_GUARD", "1") { transcribe::internal::repetition_guard_reset_switch(); }
  // The body runs before `env_` puts the variable back. That order works because the reset only
  // makes the guard read again later, and nothing runs in between.
  ~MsNoGuard() { transcribe::internal::repetition_guard_reset_switch(); }

 private:
  ScopedEnv env_;
};

// Dumps into `dir` for one scope.
class MsDumps {
 public:
  // The folder is created first, so dumping has somewhere to write when it is switched on.
  explicit MsDumps(const fs::path& dir) {
    fs::create_directories(dir);
    transcribe::internal::dump_configure(dir.c_str());
  }
  // Switches dumping off and does not return to an earlier folder, so these scopes are not meant
  // to be nested. The tests close the scope before they read the files.
  ~MsDumps() { transcribe::internal::dump_configure(nullptr); }
};

// Chunks of two seconds (100 encoder frames, 50 audio tokens) and no time markers: long prompts
// cheaply, their length the audio token count plus the head and tail.
MossSpec ms_long_chunks() {
  MossSpec s;
  s.chunk_samples = 32000;
  s.markers = false;
  return s;
}

// Samples whose prompt (head + audio + tail) is `prompt` tokens long under ms_long_chunks.
int32_t ms_samples_for_prompt(int32_t prompt) {
  // The head and tail lengths come from the same spec that ms_long_chunks gives the loaded file.
  // With another spec the sum would miss the prompt length asked for.
  const MossSpec s = ms_long_chunks();
  const int32_t fixed = static_cast<int32_t>(velto::engine_testing::moss_test_prefix(s).size() +
                                             velto::engine_testing::moss_test_suffix(s).size());
  // One audio token covers 640 samples (hop 160, two mel frames to an encoder frame, two encoder
  // frames to a token). The result is a whole number of tokens, so nothing is rounded and `prompt
  // + 1` gives exactly one token more. `prompt` must be larger than `fixed`, otherwise there is no
  // audio left.
  return (prompt - fixed) * 640;
}

// Follows one default file from its settings to the published capabilities, the context budget and
// the session's cache, then varies the session's KV choice and the flash setting.
TEST(Moss, LoadsWithItsCapabilitiesBudgetAndCaches) {
  TempDir dir;
  MsLoaded l;
  LogCapture log;
  ASSERT_EQ(ms_load(dir, {}, &l), TRANSCRIBE_OK) << log.dump();
  EXPECT_STREQ(transcribe_model_arch_string(l.model.get()), "moss");
  EXPECT_STREQ(transcribe_model_variant_string(l.model.get()), "moss-transcribe-diarize");
  EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_DIARIZATION), 1);
  EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_VOCABULARY), 1);
  EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_TIMESTAMPS), 1);
  EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_TRANSLATE), 0);
  EXPECT_EQ(l.m()->capabilities.max_timestamp_kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  // Loading starts with an empty language list, so a count of 2 shows that the file's own lists
  // were read afterwards.
  EXPECT_EQ(l.m()->capabilities.n_languages, 2);
  const transcribe::ContextBudget& cb = l.m()->context_budget;
  EXPECT_TRUE(cb.present);
  EXPECT_EQ(cb.context_length, 4096);
  EXPECT_EQ(cb.prompt_reserve,
            static_cast<int32_t>(l.m()->hparams.prefix_tokens.size() + l.m()->hparams.suffix_tokens.size()));
  EXPECT_EQ(cb.output_reserve, 256);
  // 640 samples a token x 1000 / 16000 gives the 40 ms.
  EXPECT_DOUBLE_EQ(cb.audio_ms_per_token, 40.0);  // 2 x 160 x 2 samples
  // Keys and values (2) x 2 KV heads x a head width of 8 x 2 layers: 64 numbers for each cached
  // position.
  EXPECT_EQ(cb.kv_values_per_position, 2 * 2 * 8 * 2);
  EXPECT_EQ(l.m()->hparams.eos_id, velto::engine_testing::moss_test_id({}, "<|endoftext|>"));
  EXPECT_TRUE(l.s()->encoder_use_flash && l.s()->decoder_use_flash);
  // The session's cache: 2048 positions, 32-bit floats for KV choice 1 only.
  for (const int32_t kv_type : {0, 1, 2}) {
    SCOPED_TRACE(kv_type);
    MsLoaded k;
    ASSERT_EQ(ms_load(dir, {}, &k, {}, {.kv_type = kv_type}), TRANSCRIBE_OK);
    // The cache starts at 2048 positions although this model's context is 4096.
    EXPECT_EQ(k.s()->kv.capacity, 2048);
    EXPECT_EQ(k.s()->kv.k->type, kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16);
  }
  // TRANSCRIBE_NO_FLASH clears both flash choices.
  {
    // Set before the load, because the flash choices are made while the session is created;
    // setting it afterwards would not reach this session.
    ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    MsLoaded plain;
    ASSERT_EQ(ms_load(dir, {}, &plain), TRANSCRIBE_OK);
    EXPECT_FALSE(plain.s()->encoder_use_flash || plain.s()->decoder_use_flash);
  }
}

// Variations a load must accept. They separate two ways of losing the hot-word feature: a missing
// or mistyped piece array empties the instruction too, while an instruction that does not spell
// the default tail is kept and only the feature goes.
TEST(Moss, LoadTable) {
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> edit;
    bool vocabulary;  // the VOCABULARY feature of the file that loads
    std::string instruction;
  };
  const std::string instruction = MossSpec{}.instruction;
  // An FFT of 400 points has 201 frequency bins, so the filter bank for 16 mels has 3216 values,
  // the size build_frontend asks for.
  constexpr int32_t n_fft_bins = 400 / 2 + 1;
  const Case cases[] = {
      {"as written", {}, true, instruction},
      {"no tie key: tied by default", [](GgufBuilder& b) { b.remove_key(mn::kDecTieEmbeddings); }, true, instruction},
      {"an instruction head without a tail", [](GgufBuilder& b) { b.remove_key(mn::kInstructionTailTokens); }, false,
       ""},
      {"a tail array of another type", [](GgufBuilder& b) { b.set_str_array(mn::kInstructionTailTokens, {"x"}); },
       false, ""},
      {"an instruction that does not spell the tail",
       [](GgufBuilder& b) { b.set_str(mn::kPromptInstruction, "Transcribe with speakers."); }, false,
       "Transcribe with speakers."},
      {"no instruction", [](GgufBuilder& b) { b.remove_key(mn::kPromptInstruction); }, false, ""},
      {"the front end's own filter bank and window",
       [](GgufBuilder& b) {
         b.add_tensor(mn::kMelFilterbank, GGML_TYPE_F32, {n_fft_bins * 16},
                      std::vector<float>(static_cast<size_t>(n_fft_bins) * 16, 0.01f));
         const uint32_t win = MossSpec{}.win_length;
         // The window has to be as long as the file's window length, so the size is taken from the
         // spec.
         b.add_tensor(mn::kWindowTensor, GGML_TYPE_F32, {win}, std::vector<float>(win, 0.5f));
       },
       true, instruction},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MsLoaded l;
    LogCapture log;
    ASSERT_EQ(ms_load(dir, {}, &l, c.edit), TRANSCRIBE_OK) << log.dump();
    EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_VOCABULARY), c.vocabulary ? 1 : 0);
    EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_DIARIZATION), 1);
    EXPECT_EQ(l.m()->hparams.instruction, c.instruction);
    // The case without an instruction string is left out by name: its two piece arrays are intact
    // in the file and stay readable. In the other cases that end with an empty instruction, one of
    // the arrays was unusable, and both must then be empty.
    if (c.instruction.empty() && !c.vocabulary && std::string(c.what) != "no instruction") {
      EXPECT_TRUE(l.m()->hparams.instruction_head_tokens.empty() && l.m()->hparams.instruction_tail_tokens.empty());
    }
    // Loading alone is not enough here: a replaced filter bank or a dropped instruction first
    // matters when a run uses it.
    EXPECT_EQ(ms_run(l, ms_chirp(4000)).status, TRANSCRIBE_OK) << log.dump();
  }
}

// One broken setting or tensor for each case, with the message that must name it. The messages
// matter as much as the failure, since many of these files would also fail at a later check, and
// the text shows which check answered.
TEST(Moss, RefusesBrokenFiles) {
  const MossSpec spec;
  // Taken from the fixture's own piece list, so the expected messages follow when the fixture's
  // vocabulary grows.
  const int64_t V = static_cast<int64_t>(velto::engine_testing::moss_test_pieces(spec).size());
  const std::string vocab = std::to_string(V);
  const std::string too_many =
      "moss: tokenizer vocab (" + std::to_string(V + 1) + ") != decoder vocab_size (" + vocab + ")";
  const std::string audio_outside = "moss: audio_token_id " + vocab + " outside the vocabulary";
  const std::string prefix_outside = "moss: stt.moss.prompt_prefix_tokens[1] = " + vocab + " outside the vocabulary";
  const std::string tail_outside = "moss: stt.moss.prompt_instruction_tail_tokens[0] = -1 outside the vocabulary";
  using velto::engine_testing::LoadRefusal;
  // The table stores plain C strings for the messages, so the std::string objects built above have
  // to outlive it.
  const LoadRefusal cases[] = {
      // Refused before any front-end key is read: the front end's type is missing too.
      {"eleven digits",
       [](GgufBuilder& b) {
         // Eleven equal ids, so that the count is what is wrong. Removing the front end's type as
         // well proves the order: if the front end were read first, the message would be about
         // that key.
         std::vector<int32_t> d(11, '0');
         b.set_i32_array(mn::kDigitTokens, d);
         b.remove_key(mn::kFeType);
       },
       "moss: stt.moss.digit_tokens must have 10 entries, got 11"},
      {"a required key missing", [](GgufBuilder& b) { b.remove_key(mn::kDecNLayers); },
       "moss: required KV \"stt.moss.decoder.n_layers\" missing or wrong type"},
      {"no prompt head", [](GgufBuilder& b) { b.remove_key(mn::kPromptPrefixTokens); },
       "moss: missing required KV stt.moss.prompt_prefix_tokens"},
      {"a prompt head of strings", [](GgufBuilder& b) { b.set_str_array(mn::kPromptPrefixTokens, {"a"}); },
       "moss: KV stt.moss.prompt_prefix_tokens has wrong type (want i32 array)"},
      {"an empty default tail", [](GgufBuilder& b) { b.set_i32_array(mn::kPromptSuffixTokens, {}); },
       "moss: KV stt.moss.prompt_suffix_tokens is an empty array"},
      {"a chunk length stored as text", [](GgufBuilder& b) { b.set_str(mn::kFeNSamples, "3200"); },
       "moss: \"stt.frontend.n_samples\" has wrong type"},
      {"a tie key of another type", [](GgufBuilder& b) { b.set_u32(mn::kDecTieEmbeddings, 1); },
       "moss: optional KV \"stt.moss.decoder.tie_word_embeddings\" has wrong type"},
      {"no encoder layers", [](GgufBuilder& b) { b.set_u32(mn::kEncNLayers, 0); },
       "moss: encoder hparams must be positive"},
      {"heads that do not divide the width", [](GgufBuilder& b) { b.set_u32(mn::kEncNHeads, 3); },
       "moss: encoder d_model (32) not divisible by n_heads (3)"},
      {"a relu encoder", [](GgufBuilder& b) { b.set_str(mn::kEncActivation, "relu"); },
       "moss: unsupported encoder activation \"relu\" (only gelu)"},
      {"an adaptor input of three frames' width", [](GgufBuilder& b) { b.set_u32(mn::kAdaptorInputDim, 96); },
       "moss: adaptor_input_dim (96) != dec_hidden (32) * merge (2)"},
      // hidden x merge holds, the encoder's frames are narrower: the merged rows would not fit.
      {"an encoder narrower than the decoder",
       [](GgufBuilder& b) {
         // Two heads keep the width of 16 divisible, so the head check passes. The adaptor input
         // of 64 still equals the decoder's 32 x 2, and only the comparison with the encoder's 16
         // x 2 = 32 can fail.
         b.set_u32(mn::kEncDModel, 16);
         b.set_u32(mn::kEncNHeads, 2);
       },
       "moss: adaptor_input_dim (64) != encoder d_model (16) * merge (2)"},
      {"no decoder heads", [](GgufBuilder& b) { b.set_u32(mn::kDecNHeads, 0); },
       "moss: decoder hparams must be positive"},
      {"grouped heads that do not divide", [](GgufBuilder& b) { b.set_u32(mn::kDecNKvHeads, 3); },
       "moss: n_heads (4) not divisible by n_kv_heads (3)"},
      {"a gelu decoder", [](GgufBuilder& b) { b.set_str(mn::kDecHiddenAct, "gelu"); },
       "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"a filter-bank front end", [](GgufBuilder& b) { b.set_str(mn::kFeType, "fbank"); },
       "moss: unsupported frontend type \"fbank\""},
      {"an untied head", [](GgufBuilder& b) { b.set_bool(mn::kDecTieEmbeddings, false); },
       "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
      {"a front end of 20 mels for a 16-bin encoder", [](GgufBuilder& b) { b.set_u32(mn::kFeNumMels, 20); },
       "moss: frontend num_mels (20) != encoder num_mel_bins (16)"},
      {"a vocabulary one entry longer",
       [](GgufBuilder& b) {
         // The list grows by one while vocab_size stays. The per-token type array goes as well,
         // because it would no longer have one entry for each token, and the case is about the
         // count set against the decoder's.
         auto pieces = velto::engine_testing::moss_test_pieces({});
         pieces.push_back("extra");
         b.set_str_array("tokenizer.ggml.tokens", pieces);
         b.remove_key("tokenizer.ggml.token_type");
       },
       too_many.c_str()},
      {"no end token", [](GgufBuilder& b) { b.remove_key("tokenizer.ggml.eos_token_id"); },
       "moss: GGUF tokenizer has no eos_token_id"},
      {"a placeholder past the vocabulary",
       [V](GgufBuilder& b) { b.set_u32(mn::kAudioTokenId, static_cast<uint32_t>(V)); }, audio_outside.c_str()},
      {"a head id past the vocabulary",
       [V](GgufBuilder& b) {
         // The first id is valid, so the message has to name index 1 and not merely the array.
         b.set_i32_array(mn::kPromptPrefixTokens, {1, static_cast<int32_t>(V)});
       },
       prefix_outside.c_str()},
      {"a negative instruction-tail id", [](GgufBuilder& b) { b.set_i32_array(mn::kInstructionTailTokens, {-1}); },
       tail_outside.c_str()},
      {"a digit past the vocabulary",
       [V](GgufBuilder& b) {
         std::vector<int32_t> d(10, '0');
         // Nine valid digits and a last one outside the vocabulary. The expected text stops after
         // the index, so it does not depend on the id's value.
         d[9] = static_cast<int32_t>(V) + 5;
         b.set_i32_array(mn::kDigitTokens, d);
       },
       "moss: stt.moss.digit_tokens[9]"},
      {"a filter bank of the wrong size",
       [](GgufBuilder& b) { b.add_tensor(mn::kMelFilterbank, GGML_TYPE_F32, {100}, std::vector<float>(100, 0.1f)); },
       "frontend.mel_filterbank"},
      {"a missing block tensor", [](GgufBuilder& b) { b.remove_tensor("enc.blocks.1.attn.v.bias"); },
       "moss: missing tensor \"enc.blocks.1.attn.v.bias\""},
      {"no token embedding", [](GgufBuilder& b) { b.remove_tensor(mn::kTokenEmbd); },
       "moss: missing tensor \"dec.token_embd.weight\""},
      {"an embedding of the wrong width",
       [V](GgufBuilder& b) {
         // The first dimension is the row width in ggml's order, so this is a table with the right
         // number of tokens and rows of 16 values where the decoder is 32 wide.
         b.add_tensor(mn::kTokenEmbd, GGML_TYPE_F32, {16, V});
       },
       "moss: dec.token_embd.weight shape [16,"},
      {"gate and up of two types",
       [](GgufBuilder& b) {
         // The shape stays the one the layer expects and only the type differs from the `up`
         // matrix beside it. Gate and up end as one packed tensor, which has a single type.
         b.add_random_tensor("dec.blocks.1.ffn.gate.weight", GGML_TYPE_F16, {32, 48}, 5);
       },
       "moss: ffn gate/up dtype mismatch at layer 1"},
  };
  // Every case starts from a freshly filled default fixture, so the edits do not add up.
  velto::engine_testing::expect_load_refusals([](GgufBuilder& b) { velto::engine_testing::fill_moss_model(b, {}); },
                                              cases);
}

// Builds the prompt tail with hot words and compares it with one assembled here from the file's
// arrays. The models differ in the language of the instruction, which picks the label, and one has
// no instruction at all.
TEST(Moss, HotWordTails) {
  TempDir dir;
  MsLoaded en, zh, zh4, bare;
  MossSpec chinese, chinese4;
  chinese.instruction = "\xE8\xAF\xB7\xE8\xBD\xAC\xE5\x86\x99\xE9\x9F\xB3\xE9\xA2\x91\xE3\x80\x82";  // 请转写音频。
  chinese4.instruction = "\xE4\xBD\xA0\xE4\xBB\xAC\xE3\x80\x82";  // 你们。, in U+4E00 to U+4FFF
  ASSERT_EQ(ms_load(dir, {}, &en), TRANSCRIBE_OK);
  ASSERT_EQ(ms_load(dir, chinese, &zh), TRANSCRIBE_OK);
  ASSERT_EQ(ms_load(dir, chinese4, &zh4), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_model_supports(zh.model.get(), TRANSCRIBE_FEATURE_VOCABULARY), 1);
  // No instruction: no VOCABULARY feature, yet the tail is built from the arrays that are there.
  ASSERT_EQ(ms_load(dir, {}, &bare, [](GgufBuilder& b) { b.remove_key(mn::kPromptInstruction); }), TRANSCRIBE_OK);
  // Uses EXPECT because GoogleTest's ASSERT macros return without a value, which a lambda
  // returning ids cannot do.
  auto encode = [](const MsLoaded& l, const std::string& text) {
    std::vector<int32_t> ids;
    EXPECT_EQ(l.m()->vocab.encode(text, ids), TRANSCRIBE_OK);
    return ids;
  };
  auto hotword_tail = [&](const MsLoaded& l, const std::string& text) {
    const Hparams& hp = l.m()->hparams;
    std::vector<int32_t> t = hp.instruction_head_tokens;
    // Instruction and hot words are encoded as one string. Encoding them apart could split the
    // text differently where they meet, and the expected ids would then be wrong.
    for (int32_t id : encode(l, hp.instruction + text)) t.push_back(id);
    t.insert(t.end(), hp.instruction_tail_tokens.begin(), hp.instruction_tail_tokens.end());
    return t;
  };
  const std::string zh_label = kHotwordLabelZh;
  struct Case {
    const char* what;
    const MsLoaded* model;
    std::vector<const char*> terms;
    // The number of tokens the hot words may take, label included.
    int32_t budget;
    std::string text;  // the hot-word text in the tail; empty: the default tail
    const char* log;
  };
  const Case cases[] = {
      {"English label", &en, {"Velto", "ggml"}, 100, " Hotwords: Velto, ggml", nullptr},
      {"Chinese label", &zh, {"Velto", "ggml"}, 100, zh_label + "Velto, ggml", nullptr},
      {"Chinese label of lead byte E4", &zh4, {"Velto"}, 100, zh_label + "Velto", nullptr},
      {"no instruction", &bare, {"Velto"}, 100, " Hotwords: Velto", nullptr},
      {"empty terms only", &en, {"", ""}, 100, "", nullptr},
      {"budget 0", &en, {"Velto", "ggml"}, 0, "", "dropped 2 of 2 vocabulary terms"},
      // " Hotwords: Velto" is 16 byte tokens, ", ggml" six more.
      {"a budget for the first term",
       &en,
       {"Velto", "ggml"},
       18,
       " Hotwords: Velto",
       "dropped 1 of 2 vocabulary terms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const MsAsk ask{.vocabulary = c.terms};
    const transcribe_run_params rp = ms_params(ask);
    std::vector<int32_t> tail;
    // Starts at a value the function cannot mean, so a call that leaves the count alone fails the
    // check for 0.
    int32_t n_hot = -1;
    ASSERT_EQ(build_hotword_suffix(c.model->m()->vocab, c.model->m()->hparams, &rp, c.budget, &tail, &n_hot),
              TRANSCRIBE_OK);
    // When no term survives, because the terms are empty or the budget is too small, the tail must
    // be the default one id for id and not a label with nothing after it.
    if (c.text.empty()) {
      EXPECT_EQ(tail, c.model->m()->hparams.suffix_tokens);
      EXPECT_EQ(n_hot, 0);
    } else {
      EXPECT_EQ(tail, hotword_tail(*c.model, c.text));
      // Counts the label and the terms but not the instruction, which the default tail contains
      // anyway. With a budget of 18, the first term's 16 tokens fit and the 22 for both do not, so
      // the count is 16.
      EXPECT_EQ(n_hot, static_cast<int32_t>(encode(*c.model, c.text).size()));
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(log.contains(c.log)) << log.dump();
    }
  }
  // The tail is the default one with the hot words after the instruction.
  const MsAsk one{.vocabulary = {"Velto"}};
  const transcribe_run_params rp = ms_params(one);
  std::vector<int32_t> tail;
  int32_t n_hot = 0;
  ASSERT_EQ(build_hotword_suffix(en.m()->vocab, en.m()->hparams, &rp, 100, &tail, &n_hot), TRANSCRIBE_OK);
  const std::vector<int32_t>& plain = en.m()->hparams.suffix_tokens;
  const size_t tail_len = en.m()->hparams.instruction_tail_tokens.size();
  // Everything before the closing piece is shared with the default tail. Together with the length
  // check below, this places the hot words between the instruction and that piece.
  EXPECT_TRUE(std::equal(plain.begin(), plain.end() - static_cast<ptrdiff_t>(tail_len), tail.begin()));
  EXPECT_EQ(tail.size(), plain.size() + static_cast<size_t>(n_hot));
  // A control token among the terms is refused, here and at the flat interface.
  LogCapture log;
  // The harmless first term shows that the whole request is refused, instead of the offending term
  // being dropped and the rest kept.
  const MsAsk marker{.vocabulary = {"ok", "<|im_end|>"}};
  const transcribe_run_params bad = ms_params(marker);
  EXPECT_EQ(build_hotword_suffix(en.m()->vocab, en.m()->hparams, &bad, 100, &tail, &n_hot),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("control token \"<|im_end|>\"")) << log.dump();
  EXPECT_EQ(ms_run(en, ms_chirp(3000), {.vocabulary = {"<|audio|>"}}).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);

  // The decoder's inputs: audio rows at the audio positions, the keep mask 0 there.
  std::vector<float> rows, keep;
  // Width 2, four prompt rows, audio at rows 1 and 3. The embeddings fill those rows in order, (1,
  // 2) then (3, 4), and the other rows stay 0. The keep mask is 1 where the token's own embedding
  // is used, hence 1, 0, 1, 0.
  fill_audio_inputs(2, 4, {1, 2, 3, 4}, {1, 3}, &rows, &keep);
  EXPECT_EQ(rows, (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4}));
  EXPECT_EQ(keep, (std::vector<float>{1, 0, 1, 0}));
}

// The same programmed answer read under different run options. The raw text must not change with
// them, since speakers and times are a matter of how the answer is read and reported.
TEST(Moss, SpeakerTurnsAndTimesThroughTheFlatInterface) {
  TempDir dir;
  MsLoaded l;
  ASSERT_EQ(ms_load(dir, {}, &l), TRANSCRIBE_OK);
  // Half a second of audio, yet the expected times reach 2000 ms: closing tags in the answer are
  // taken as written and are not cut to the length of the clip.
  const std::vector<float> audio = ms_chirp(8000);
  const std::string raw = "[0.00][S1] Hello.[1.50][S2] Hi![2.00]";
  struct Case {
    const char* what;
    MsAsk ask;
    std::vector<MsSeg> segments;
    size_t speaker_segments;
    int32_t kind;
  };
  const Case cases[] = {
      {"diarised, with times",
       {.diarize = TRANSCRIBE_SWITCH_ON, .timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT},
       {{"Hello.", 0, 1500, 1}, {"Hi!", 1500, 2000, 2}},
       2,
       TRANSCRIBE_TIMESTAMPS_SEGMENT},
      {"defaults: times, no speakers",
       {},
       {{"Hello.", 0, 1500, 0}, {"Hi!", 1500, 2000, 0}},
       0,
       TRANSCRIBE_TIMESTAMPS_SEGMENT},
      {"diarised without times",
       {.diarize = TRANSCRIBE_SWITCH_ON, .timestamps = TRANSCRIBE_TIMESTAMPS_NONE},
       {{"Hello.", 0, 0, 1}, {"Hi!", 0, 0, 2}},
       2,
       TRANSCRIBE_TIMESTAMPS_NONE},
      {"hot words",
       {.diarize = TRANSCRIBE_SWITCH_ON, .vocabulary = {"Velto", "ggml"}},
       {{"Hello.", 0, 1500, 1}, {"Hi!", 1500, 2000, 2}},
       2,
       TRANSCRIBE_TIMESTAMPS_SEGMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MsRun r = ms_run(l, audio, c.ask);
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_EQ(r.raw, raw);
    EXPECT_EQ(r.text, "Hello. Hi!");
    EXPECT_EQ(r.segments, c.segments);
    EXPECT_EQ(r.speaker_segments, c.speaker_segments);
    EXPECT_EQ(l.s()->timestamp_kind, c.kind);
    // Runs only where speakers were asked for, as the count is 0 otherwise. Speaker segments must
    // line up one to one with the transcript segments here.
    for (size_t i = 0; i < r.speaker_segments; ++i) {
      transcribe_speaker_segment seg;
      transcribe_speaker_segment_init(&seg);
      ASSERT_EQ(transcribe_get_speaker_segment(l.session.get(), static_cast<int32_t>(i), &seg), TRANSCRIBE_OK);
      EXPECT_EQ(seg.speaker_id, c.segments[i].speaker);
      EXPECT_EQ(seg.t0_ms, c.segments[i].t0);
      EXPECT_EQ(seg.t1_ms, c.segments[i].t1);
      // The model gives no confidence for a speaker, and NaN says so where 0 would read as a
      // value.
      EXPECT_TRUE(std::isnan(seg.p));
    }
  }
  // Text without a speaker tag stands as it is, in one segment over the audio, without times.
  MossSpec plain;
  // The two bytes before the word are the byte-level vocabulary's spelling of a space, which is
  // why the decoded text begins with one.
  plain.answer = {"\xC4\xA0Hello.", "[1.50]"};
  MsLoaded p;
  ASSERT_EQ(ms_load(dir, plain, &p), TRANSCRIBE_OK);
  const MsRun r = ms_run(p, audio, {.diarize = TRANSCRIBE_SWITCH_ON});
  ASSERT_EQ(r.status, TRANSCRIBE_OK);
  EXPECT_EQ(r.text, " Hello.[1.50]");
  // 8000 samples are 500 ms. The leading space and the time tag stay in the text, because without
  // a speaker tag nothing is parsed out of it.
  EXPECT_EQ(r.segments, (std::vector<MsSeg>{{" Hello.[1.50]", 0, 500, 0}}));
  EXPECT_EQ(p.s()->timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
}

// Short audio is padded to a full chunk for the encoder, and the tokens of the padding must not
// reach the decoder. The sizes sit on both sides of a token's and a chunk's edge.
TEST(Moss, ChunksKeepTheFramesOfRealAudio) {
  TempDir dir;
  MsLoaded l;
  ASSERT_EQ(ms_load(dir, {}, &l), TRANSCRIBE_OK);
  const size_t H = 32;
  struct Case {
    int n;
    size_t tokens;
  };
  // 3200-sample chunks of 5 audio tokens, 640 samples each.
  for (const Case c : {Case{1, 1}, Case{640, 1}, Case{641, 2}, Case{3200, 5}, Case{3201, 6}, Case{9600, 15}}) {
    SCOPED_TRACE(c.n);
    const MsRun r = ms_run(l, ms_chirp(c.n));
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    // Tokens kept are the samples divided by 640, rounded up. 641 samples need 2; 3201 fill the
    // first chunk's 5 and keep 1 of the second. Each token has 32 floats.
    EXPECT_EQ(l.s()->audio_emb.size(), c.tokens * H);
    EXPECT_EQ(r.text, "Hello. Hi!");
  }
  // Fused and plain encoder attention agree.
  const std::vector<float> audio = ms_chirp(7000);
  ASSERT_EQ(ms_run(l, audio).status, TRANSCRIBE_OK);
  // A copy, because the next run writes its own embeddings into the session.
  const std::vector<float> fused = l.s()->audio_emb;
  // Takes effect on the next run, without a new session.
  l.s()->encoder_use_flash = false;
  ASSERT_EQ(ms_run(l, audio).status, TRANSCRIBE_OK);
  EXPECT_LT(velto::engine_testing::max_abs_diff(fused, l.s()->audio_emb), 1e-4);

  // 45 seconds in 30-second chunks: the second holds 15 s of audio and 15 s of zeros, and keeps
  // ceil(240000 / 640) = 375 of its 750 tokens.
  MossSpec wide;
  // A chunk length of 0 falls back to 30 seconds, 480000 samples at 16 kHz.
  wide.chunk_samples = 0;
  MsLoaded w;
  ASSERT_EQ(ms_load(dir, wide, &w), TRANSCRIBE_OK);
  EXPECT_EQ(chunk_samples(w.m()->hparams), 480000);
  std::vector<float> emb;
  int32_t n_tokens = 0;
  int64_t mel_us = 0, enc_us = 0;
  const std::vector<float> long_audio = ms_chirp(720000);
  // Calls the encoder step directly, without a prompt or a decode. A 30-second chunk is 3000 mel
  // frames, 1500 encoder frames and 750 tokens, so the total is 750 + 375 = 1125, the same as
  // 720000 / 640.
  ASSERT_EQ(encode(w.s(), *w.m(), long_audio.data(), 720000, false, &emb, &n_tokens, &mel_us, &enc_us), TRANSCRIBE_OK);
  EXPECT_EQ(n_tokens, 750 + 375);
  EXPECT_EQ(emb.size(), static_cast<size_t>(n_tokens) * H);
  EXPECT_GT(mel_us, 0);
  EXPECT_GT(enc_us, 0);

  // Chunks the encoder cannot take.
  struct Bad {
    const char* what;
    MossSpec spec;
    const char* message;
  };
  // The encoder halves the number of mel frames, so an odd count cannot be taken. The default 3200
  // samples give 20 frames, 160 fewer give 19.
  MossSpec odd;  // 3040 samples: 19 mel frames
  odd.chunk_samples = 3040;
  MossSpec short_table;  // 9 positions for 10 encoder frames
  // 20 mel frames become 10 encoder frames, one more than this position table has rows.
  short_table.max_source_positions = 9;
  for (const Bad& b :
       {Bad{"an odd frame count", odd, "moss encoder: invalid n_mel_frames=19"},
        Bad{"a short position table", short_table, "moss encoder: T_enc=10 exceeds max_source_positions=9"}}) {
    SCOPED_TRACE(b.what);
    MsLoaded x;
    // These files load: the mismatch between chunk length and encoder comes out only when a run
    // encodes a chunk, and the run is what fails.
    ASSERT_EQ(ms_load(dir, b.spec, &x), TRANSCRIBE_OK);
    LogCapture log;
    EXPECT_EQ(ms_run(x, ms_chirp(4000)).status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.contains(b.message)) << log.dump();
    EXPECT_FALSE(x.s()->has_result);
  }
}

// Checks the edge from both sides, first for the model's own context and then for a smaller
// session limit.
TEST(Moss, RefusesAPromptTheContextCannotHold) {
  TempDir dir;
  MsLoaded l;
  ASSERT_EQ(ms_load(dir, ms_long_chunks(), &l), TRANSCRIBE_OK);
  // 3840 prompt tokens and 256 of output fill the 4096 positions; one more is too many.
  const MsRun fits = ms_run(l, ms_chirp(ms_samples_for_prompt(3840)));
  ASSERT_EQ(fits.status, TRANSCRIBE_OK);
  EXPECT_EQ(fits.text, "Hello. Hi!");
  LogCapture log;
  const MsRun over = ms_run(l, ms_chirp(ms_samples_for_prompt(3841)));
  EXPECT_EQ(over.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_TRUE(log.contains("moss run: input too long — 3841 prompt + 256 generation exceed the 4096-token context."))
      << log.dump();
  // The run before this one succeeded on the same session, so its result must not survive the
  // refusal.
  EXPECT_FALSE(l.s()->has_result);
  // A context limit of 0 or past the model's is the model's; a smaller one holds.
  for (const int32_t limit : {0, 5000}) {
    // The field is changed on the live session. The limit is looked up when it is needed, so no
    // new session is required.
    l.s()->context_limit = limit;
    EXPECT_EQ(context_for(l.s(), l.m()->hparams), 4096) << limit;
  }
  l.s()->context_limit = 600;
  EXPECT_EQ(context_for(l.s(), l.m()->hparams), 600);
  // 344 + 256 fill the 600 positions exactly; the next line asks for 601.
  EXPECT_EQ(ms_run(l, ms_chirp(ms_samples_for_prompt(344))).status, TRANSCRIBE_OK);
  EXPECT_EQ(ms_run(l, ms_chirp(ms_samples_for_prompt(345))).status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
}

// Covers the ways a decode ends other than with a normal end token: repeating output, the token
// budget, an end token right away, and the caller's abort. The first two keep the text produced so
// far, the abort leaves no result.
TEST(Moss, StopsOnRepetitionAtTheBudgetAndOnAbort) {
  TempDir dir;
  MossSpec loop;
  loop.ending = "loop";
  MsLoaded l;
  ASSERT_EQ(ms_load(dir, loop, &l), TRANSCRIBE_OK);
  const std::vector<float> audio = ms_chirp(3000);
  {
    LogCapture log;
    const MsRun r = ms_run(l, audio);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_REPETITION);
    // `rfind` with position 0 asks whether the raw text starts with the answer. What follows it
    // depends on when the guard steps in, so it is left open.
    EXPECT_EQ(r.raw.rfind("[0.00][S1] Hello.[1.50][S2] Hi![2.00]", 0), 0u) << r.raw;
    EXPECT_TRUE(log.contains("moss run: output began repeating")) << log.dump();
    // A repetition stop also counts as truncation. The text stays available although the status is
    // an error.
    EXPECT_TRUE(l.s()->truncated && l.s()->repetition_stopped);
    EXPECT_TRUE(l.s()->has_result);
  }
  {
    // Without the guard the answer runs to the budget: max(2 x 5, 128) + 128 tokens.
    MsNoGuard off;
    LogCapture log;
    const MsRun r = ms_run(l, audio);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.contains("moss run: output truncated at 256 tokens")) << log.dump();
    EXPECT_TRUE(l.s()->truncated);
    EXPECT_FALSE(l.s()->repetition_stopped);
    // The prompt pass yields the first token itself, so 256 tokens take 255 decode steps.
    EXPECT_EQ(l.s()->steps, 255);
    // Only the last of the repeated end tags closes the turn; the others are its text.
    std::string want = "Hello. Hi!";
    // Seven of the 256 tokens are no text repeats: two time tags, two speaker tags, two words and
    // the final tag that closes the turn. The remaining 249 repeats end up as text of the second
    // speaker.
    for (int i = 0; i < 256 - 7; ++i) want += "[2.00]";
    EXPECT_EQ(r.text, want);
  }
  {
    // The end token first: no steps, an empty answer.
    MossSpec at_once;
    at_once.ending = "at_once";
    MsLoaded silent;
    ASSERT_EQ(ms_load(dir, at_once, &silent), TRANSCRIBE_OK);
    const MsRun r = ms_run(silent, audio);
    EXPECT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_EQ(r.text, "");
    // The prompt pass already yields the end token, so there is nothing to step. An empty answer
    // is still a result.
    EXPECT_EQ(silent.s()->steps, 0);
    EXPECT_TRUE(silent.s()->has_result);
  }
  // The abort callback, asked at the start and before every step, stops the run in its decode.
  struct Count {
    int calls = 0;
  } count;
  // The lambda captures nothing, which lets it convert to the plain function pointer the session
  // stores; the counter travels through the user data. It says stop from the fourth call on, and
  // the exact count of 4 checked below shows that the run does not ask again after the first yes.
  l.s()->abort_callback = [](void* u) { return ++static_cast<Count*>(u)->calls >= 4; };
  l.s()->abort_user_data = &count;
  const MsRun r = ms_run(l, audio);
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(count.calls, 4);
  EXPECT_TRUE(l.s()->aborted);
  EXPECT_FALSE(l.s()->has_result);
}

// Past 64 audio tokens the audio sets the output budget, 2 tokens per audio token and 128 more: a
// single run's from its own audio, every lane of a batch from its longest utterance's. The answer
// repeats its last tag without end.
TEST(Moss, TheAudioSetsTheBudgetOfSingleRunsAndBatches) {
  TempDir dir;
  MossSpec loop;
  loop.ending = "loop";
  MsLoaded l;
  ASSERT_EQ(ms_load(dir, loop, &l), TRANSCRIBE_OK);
  MsNoGuard off;
  // The second case is the telling one. Alone, the 1 s clip has 25 audio tokens and would get
  // max(50, 128) + 128 = 256; in the batch it shares the 328 of the 4 s clip. In the third case
  // the longest utterance comes first, so a budget taken from the last lane would be noticed.
  const velto::engine_testing::BudgetCase cases[] = {
      {"4 s: 100 audio tokens", {64000}, 2 * 100 + 128},
      {"a batch of 1 s and 4 s", {16000, 64000}, 2 * 100 + 128},
      {"a batch of 6 s and 2 s", {96000, 32000}, 2 * 150 + 128},
  };
  // Describes the looping answer for the shared check: the tokens it starts with, then the piece
  // that repeats until the budget is used up.
  velto::engine_testing::BudgetRuns how{.run_batch = &run_batch,
                                        .label = "moss run",
                                        .audio = [](int32_t n, uint32_t seed) { return ms_chirp(n, seed); },
                                        .head = {"[0.00]", "[S1]", " Hello.", "[1.50]", "[S2]", " Hi!"},
                                        .cycle = {"[2.00]"}};
  velto::engine_testing::watch_batched_cache<MossSession>(how);
  velto::engine_testing::expect_decodes_to_budget(l.session.get(), cases, how);
}

// A prompt fed in pieces must leave the same logits as one fed at once. The one-shot logits come
// from a dumped run, the chunked ones from calling the prefill directly with the same embeddings.
TEST(Moss, ChunkedPrefillEqualsTheOneShotPrefill) {
  TempDir dir;
  MsLoaded l;
  // KV type 1 stores 32-bit floats, so rounding in the cache does not blur a comparison at 1e-4.
  ASSERT_EQ(ms_load(dir, ms_long_chunks(), &l, {}, {.kv_type = 1}), TRANSCRIBE_OK);
  const int32_t n = ms_samples_for_prompt(1100);
  const fs::path dumps = dir.path() / "dumps";
  {
    MsDumps on(dumps);
    // 1100 tokens stay under the 2048-row prefill chunk, so this run feeds the prompt in one pass.
    ASSERT_EQ(ms_run(l, ms_chirp(n)).status, TRANSCRIBE_OK);
  }
  const std::vector<float> one_shot = velto::engine_testing::read_f32_file(dumps / "dec.logits_raw.f32");
  ASSERT_EQ(one_shot.size(), static_cast<size_t>(l.m()->hparams.vocab_size));
  // The same prompt again, in chunks of 512: 512, 512 and 76 rows.
  const Hparams& hp = l.m()->hparams;
  // The run leaves its embeddings in the session; dividing by the width gives the number of audio
  // tokens needed to rebuild the identical prompt.
  const int32_t t_enc = static_cast<int32_t>(l.s()->audio_emb.size() / static_cast<size_t>(hp.hidden));
  std::vector<int32_t> prompt, positions;
  build_prompt(hp, t_enc, &prompt, &positions, nullptr);
  ASSERT_EQ(prompt.size(), 1100u);
  // Checked apart from the prefill itself, so a wrong split is told from a wrong result: 512 + 512
  // + 76 = 1100.
  const auto plan = transcribe::speech_lm::plan_prefill_chunks(1100, 0, 0, 512);
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(std::vector<int32_t>({plan[0].length, plan[1].length, plan[2].length}),
            std::vector<int32_t>({512, 512, 76}));
  std::vector<float> rows, keep;
  fill_audio_inputs(hp.hidden, 1100, l.s()->audio_emb, positions, &rows, &keep);
  // The second size leaves uneven pieces, 333 three times and then 101, so the edges fall on other
  // rows than with 512.
  for (const int32_t chunk : {512, 333}) {
    SCOPED_TRACE(chunk);
    LogCapture log;
    std::vector<float> logits;
    // Wipes the rows the previous prefill wrote. Otherwise a chunk that failed to write its keys
    // and values could pass on old ones that hold the same numbers.
    ggml_backend_buffer_clear(l.s()->kv.buffer.get(), 0);
    ASSERT_EQ(chunked_prefill(l.s(), *l.m(), prompt, rows, keep, chunk, &logits), TRANSCRIBE_OK);
    EXPECT_EQ(l.s()->kv.n_past, 1100);
    EXPECT_LT(velto::engine_testing::max_abs_diff(logits, one_shot), 1e-4);
    if (chunk == 512) {
      EXPECT_TRUE(log.contains("moss prefill: 1100 tokens in 3 chunks of 512")) << log.dump();
    }
  }
}

// Checks which tensors a dumping run writes, with the prompt fed at once and in chunks, and then
// the profiler's lines with and without its environment variable.
TEST(Moss, DumpsAndTheProfilerReport) {
  TempDir dir;
  MossSpec longer = ms_long_chunks();  // ten pieces, so a decode reaches its eighth token
  longer.answer = {"[0.00]",        "[S1]",   "\xC4\xA0Hello.", "\xC4\xA0We",  "\xC4\xA0" "are",
                   "\xC4\xA0" "here.", "[1.50]", "[S2]",           "\xC4\xA0Hi!", "[2.00]"};
  MsLoaded l;
  ASSERT_EQ(ms_load(dir, longer, &l), TRANSCRIBE_OK);
  const std::vector<std::string> encoder_dumps = {"enc.mel.in",      "enc.pos_add.out", "enc.block.0.out",
                                                  "enc.block.1.out", "enc.ln_post.out", "enc.merge.out",
                                                  "enc.adaptor.out"};
  const std::vector<std::string> prefill_taps = {"dec.token_emb", "dec.audio_injected", "dec.block.0.out",
                                                 "dec.block.1.out", "dec.out_before_head"};
  struct Case {
    const char* what;
    int32_t prompt;
    bool taps;  // the one-shot prefill's hidden states
  };
  // 400 tokens go through in one pass. 2100 exceed the 2048-row chunk, so the prompt is split; the
  // hidden states inside the decoder are then not dumped, and the log says so.
  for (const Case& c : {Case{"one-shot prefill", 400, true}, Case{"chunked prefill", 2100, false}}) {
    SCOPED_TRACE(c.what);
    // One folder for each case, so files of the first cannot satisfy the checks of the second,
    // least of all those that expect a file to be missing.
    const fs::path d = dir.path() / (c.taps ? "one" : "chunked");
    LogCapture log;
    {
      MsDumps on(d);
      ASSERT_EQ(ms_run(l, ms_chirp(ms_samples_for_prompt(c.prompt))).status, TRANSCRIBE_OK);
    }
    for (const std::string& name : encoder_dumps) EXPECT_TRUE(fs::exists(d / (name + ".f32"))) << name;
    for (const char* name : {"dec.logits_raw", "dec.logits_raw.gen8"}) {
      EXPECT_TRUE(fs::exists(d / (std::string(name) + ".f32"))) << name;
    }
    // Compares existence with the expectation, so the chunked case also fails if one of these
    // files does appear.
    for (const std::string& name : prefill_taps) EXPECT_EQ(fs::exists(d / (name + ".f32")), c.taps) << name;
    EXPECT_EQ(log.contains("only dec.logits_raw is dumped"), !c.taps) << log.dump();
    // The eighth step's logits are the shared step dump of that step.
    EXPECT_EQ(velto::engine_testing::read_f32_file(d / "dec.logits_raw.gen8.f32"),
              velto::engine_testing::read_f32_file(d / "step.logits.8.f32"));
  }

  // TRANSCRIBE_PERF_DEBUG: the report's lines at debug level; without it none.
  const std::vector<float> audio = ms_chirp(6000);
  {
    LogCapture log;
    ASSERT_EQ(ms_run(l, audio).status, TRANSCRIBE_OK);
    EXPECT_FALSE(log.contains("[profile]")) << log.dump();
  }
  MossSpec at_once;
  at_once.ending = "at_once";
  MsLoaded silent;
  ASSERT_EQ(ms_load(dir, at_once, &silent), TRANSCRIBE_OK);
  // Stays set to the end of the test; the runs above were made without it and must not log a
  // report.
  ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
  for (const MsLoaded* model : {&l, &silent}) {
    const bool steps = model == &l;
    SCOPED_TRACE(steps ? "decoding" : "the end token first");
    LogCapture log;
    ASSERT_EQ(ms_run(*model, audio).status, TRANSCRIBE_OK);
    EXPECT_TRUE(log.contains("[profile] === MOSS run: mel=", TRANSCRIBE_LOG_DEBUG)) << log.dump();
    EXPECT_TRUE(log.contains("(decoder_use_flash=1 encoder_use_flash=1)")) << log.dump();
    const std::string steps_line = "[profile] decode: prefill=";
    EXPECT_TRUE(log.contains(steps_line)) << log.dump();
    // Ten pieces and the end token make eleven tokens. The prompt pass gives the first, so ten
    // steps remain; with the end token first there are none.
    EXPECT_TRUE(log.contains(steps ? "  steps=10  T_prompt=" : "  steps=0  T_prompt=")) << log.dump();
    // The lines about single steps are printed only when steps were made, so there is no average
    // over zero of them.
    EXPECT_EQ(log.contains("[profile] step compute total="), steps);
    EXPECT_EQ(log.contains("[profile] step overhead: input_set total="), steps);
    EXPECT_TRUE(log.contains("[profile] ENCODE per-op wall (node-by-node) total=")) << log.dump();
    EXPECT_TRUE(log.contains("[profile] DECODE per-op wall (node-by-node) total=")) << log.dump();
    EXPECT_TRUE(log.contains("[profile]   MUL_MAT")) << log.dump();
    // The callback does not outlive the run.
    EXPECT_EQ(model->s()->sched, nullptr);
  }
}

// Batches several utterances, with a missing one among them, and holds each lane to what the same
// audio gives alone: for the programmed decoder and a random one, with default options and with
// speakers and a hot word.
TEST(Moss, BatchEqualsSingleRuns) {
  const std::vector<float> a = ms_chirp(3000, 1), b = ms_chirp(9000, 2), c = ms_chirp(16000, 3), none;
  const velto::engine_testing::BatchCase cases[] = {
      {"three lengths beside a missing one", {&a, &b, &none, &c}},
      {"two", {&c, &a}},
  };
  // Must stay alive as long as `diarised`, which points into its vocabulary.
  const MsAsk ask{.diarize = TRANSCRIBE_SWITCH_ON, .vocabulary = {"Velto"}};
  const transcribe_run_params diarised = ms_params(ask);
  // The programmed answer does not hear the audio; a random decoder's tokens come from it, and
  // may run to the budget or into a repetition.
  TempDir dir, random_dir;
  MsLoaded l, random;
  ASSERT_EQ(ms_load(dir, {}, &l), TRANSCRIBE_OK);
  ASSERT_EQ(ms_load(random_dir, ms_random_spec(), &random), TRANSCRIBE_OK);
  for (const MsLoaded* model : {&l, &random}) {
    SCOPED_TRACE(model == &l ? "programmed answer" : "random decoder");
    for (const transcribe_run_params* params :
         {static_cast<const transcribe_run_params*>(nullptr), static_cast<const transcribe_run_params*>(&diarised)}) {
      SCOPED_TRACE(params == nullptr ? "defaults" : "diarised with a hot word");
      // `cut_short` is set for the random decoder alone, whose lanes may stop on the budget or on
      // a repetition instead of an end token.
      velto::engine_testing::expect_batch_equals_single(
          model->session.get(), cases, {.run_batch = &run_batch, .params = params, .cut_short = model == &random});
      EXPECT_EQ(model->s()->kv_batched_n, 2);  // the lock-step path, last with two
    }
  }
  // The segments and speakers of each utterance are its single run's.
  const std::vector<const std::vector<float>*> items = {&a, &none, &c};
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  std::vector<std::vector<MsSeg>> single;
  std::vector<size_t> speakers;
  for (const auto* item : items) {
    // A missing utterance is passed as a null pointer with a count of 0.
    ptrs.push_back(item->empty() ? nullptr : item->data());
    counts.push_back(static_cast<int32_t>(item->size()));
    // The missing utterance is not run alone. Its expected entry is a value-initialised MsRun,
    // with no segments and no speakers.
    const MsRun r = item->empty() ? MsRun{} : ms_run(l, *item, {.diarize = TRANSCRIBE_SWITCH_ON});
    single.push_back(r.segments);
    speakers.push_back(r.speaker_segments);
  }
  // The batch function is called directly here, so the test itself removes the results of earlier
  // calls before it counts the new ones.
  l.s()->utterances.clear();
  ASSERT_EQ(run_batch(l.session.get(), ptrs.data(), counts.data(), 3, &diarised), TRANSCRIBE_OK);
  // The missing utterance still takes a stream in the batched cache: three items, one of them
  // empty, give 3.
  EXPECT_EQ(l.s()->kv_batched_n, 3);
  ASSERT_EQ(l.s()->utterances.size(), 3u);
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    const transcribe::UtteranceResult& u = l.s()->utterances[i];
    EXPECT_EQ(ms_segments(u.segments), single[i]);
    EXPECT_EQ(u.speaker_segments.size(), speakers[i]);
    EXPECT_EQ(u.has_result, !items[i]->empty());
  }
  // A second batch of the same size and capacity reuses the batched cache.
  const ggml_backend_buffer* cache = l.s()->kv_batched.buffer.get();
  l.s()->utterances.clear();
  ASSERT_EQ(run_batch(l.session.get(), ptrs.data(), counts.data(), 3, &diarised), TRANSCRIBE_OK);
  // The same buffer address after the second call shows that nothing was allocated again.
  EXPECT_EQ(l.s()->kv_batched.buffer.get(), cache);
}

// Lanes of different lengths end at their own audio's end: a last turn without a closing time tag
// ends there, and text without a speaker tag is one segment over the audio. In lock step each
// lane's segments are those of its single run.
TEST(Moss, BatchLanesEndAtTheirOwnAudiosEnd) {
  const std::vector<float> a = ms_chirp(3000, 1), b = ms_chirp(9000, 2), c = ms_chirp(16000, 3);
  const std::vector<const std::vector<float>*> items = {&a, &b, &c};
  MossSpec open, plain;
  // The second turn starts at 100 ms, inside even the shortest clip of 187 ms, so every lane has a
  // proper span to its own end.
  open.answer = {"[0.00]", "[S1]", "\xC4\xA0Hello.", "[0.10]", "[S2]", "\xC4\xA0Hi!"};
  plain.answer = {"\xC4\xA0Hello."};
  struct Case {
    const char* what;
    const MossSpec* spec;
    MsAsk ask;
    // The expected segments as a function of the clip's length, because the end differs from lane
    // to lane.
    std::function<std::vector<MsSeg>(int64_t)> segments;  // of an utterance of this many ms
  };
  const Case cases[] = {
      {"a last turn left open",
       &open,
       {.diarize = TRANSCRIBE_SWITCH_ON, .timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT},
       [](int64_t end) {
         return std::vector<MsSeg>{{"Hello.", 0, 100, 1}, {"Hi!", 100, end, 2}};
       }},
      {"no speaker tag",
       &plain,
       {},
       [](int64_t end) {
         return std::vector<MsSeg>{{" Hello.", 0, end, 0}};
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    MsLoaded l;
    ASSERT_EQ(ms_load(dir, *k.spec, &l), TRANSCRIBE_OK);
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto* item : items) {
      ptrs.push_back(item->data());
      counts.push_back(static_cast<int32_t>(item->size()));
      const MsRun r = ms_run(l, *item, k.ask);
      ASSERT_EQ(r.status, TRANSCRIBE_OK);
      // 16 samples make a millisecond and the division drops the rest: 3000 samples end at 187 ms,
      // 9000 at 562 and 16000 at 1000.
      EXPECT_EQ(r.segments, k.segments(static_cast<int64_t>(item->size()) / 16)) << "single, " << item->size();
    }
    const transcribe_run_params rp = ms_params(k.ask);
    l.s()->utterances.clear();
    ASSERT_EQ(run_batch(l.session.get(), ptrs.data(), counts.data(), 3, &rp), TRANSCRIBE_OK);
    EXPECT_EQ(l.s()->kv_batched_n, 3) << "the lock-step path";
    ASSERT_EQ(l.s()->utterances.size(), 3u);
    for (size_t i = 0; i < items.size(); ++i) {
      const transcribe::UtteranceResult& u = l.s()->utterances[i];
      EXPECT_EQ(u.status, TRANSCRIBE_OK);
      // An end taken from the batch's longest clip would give 1000 for all lanes and fail for the
      // first two.
      EXPECT_EQ(ms_segments(u.segments), k.segments(counts[i] / 16)) << "lane " << i;
    }
  }
}

// Hot words by the hundred fill what a 1024-token context leaves: a single run keeps those that
// fit beside its whole prompt, audio and time markers included, and the 256 tokens of the answer.
// A batch keeps those that fit beside the prompt's fixed parts alone; an utterance whose audio
// leaves less than that sends the whole batch through single runs, each with its own room.
TEST(Moss, HotWordsAtTheContextsEdgeLeaveRoomForTheAudio) {
  TempDir dir;
  MsLoaded l;
  // The session limit of 1024 stands in for a small model context. After the 256 positions of the
  // answer, 768 are left for the prompt with its hot words.
  ASSERT_EQ(ms_load(dir, {}, &l, {}, {.context_limit = 1024}), TRANSCRIBE_OK);
  std::vector<std::string> terms;
  for (int i = 0; i < 200; ++i) terms.push_back("term" + std::to_string(1000 + i));
  MsAsk ask{.diarize = TRANSCRIBE_SWITCH_ON};
  // A loop of its own, after `terms` is complete: while the vector grows it may move its strings,
  // and pointers taken to short ones would then be stale.
  for (const std::string& t : terms) ask.vocabulary.push_back(t.c_str());
  const Hparams& hp = l.m()->hparams;
  const int32_t fixed = static_cast<int32_t>(hp.prefix_tokens.size() + hp.suffix_tokens.size());
  // The prompt of `samples` without hot words.
  const auto prompt_of = [&](int32_t samples) {
    // Built with the real prompt builder, so time markers are counted as a run counts them.
    std::vector<int32_t> prompt, positions;
    build_prompt(hp, audio_tokens_for_samples(samples, hp), &prompt, &positions, nullptr);
    return static_cast<int32_t>(prompt.size());
  };
  // Looks for the budget's exact number, because that number tells which computation dropped the
  // terms: the single run's or the batch's.
  const auto logged = [](const LogCapture& log, int32_t budget) {
    return log.contains("moss run: dropped ") &&
           log.contains("vocabulary terms (prompt budget: " + std::to_string(budget) + " tokens)");
  };
  // Ten seconds are 160000 / 640 = 250 audio tokens. Their markers take 11 more: one digit each
  // for seconds 1 to 9 and two digits for 10.
  const std::vector<float> second = ms_chirp(16000, 1), ten = ms_chirp(160000, 2);
  // 10 s: 250 audio tokens and the markers of seconds 1 to 10.
  ASSERT_EQ(prompt_of(160000), fixed + 250 + 11);
  {
    LogCapture log;
    const MsRun r = ms_run(l, ten, ask);
    EXPECT_EQ(r.status, TRANSCRIBE_OK) << log.dump();
    EXPECT_EQ(r.text, "Hello. Hi!");
    EXPECT_TRUE(logged(log, 1024 - 256 - prompt_of(160000))) << log.dump();
  }
  const transcribe_run_params rp = ms_params(ask);
  const float* items[] = {second.data(), ten.data()};
  const int32_t counts[] = {16000, 160000};
  LogCapture log;
  l.s()->utterances.clear();
  ASSERT_EQ(run_batch(l.session.get(), items, counts, 2, &rp), TRANSCRIBE_OK);
  // The batch first chooses hot words without counting audio, so its budget is larger than that of
  // either utterance.
  EXPECT_TRUE(logged(log, 1024 - 256 - fixed)) << log.dump();
  // The count stays 0 because the lock-step cache was not built. With the hot words chosen that
  // way, the 10 s clip would no longer fit.
  EXPECT_EQ(l.s()->kv_batched_n, 0) << "one utterance after another";
  // In the serial runs each utterance gets its own budget, and the log shows both numbers. The
  // short clip can keep more terms than the long one.
  EXPECT_TRUE(logged(log, 1024 - 256 - prompt_of(16000))) << log.dump();
  EXPECT_TRUE(logged(log, 1024 - 256 - prompt_of(160000))) << log.dump();
  ASSERT_EQ(l.s()->utterances.size(), 2u);
  for (const auto& u : l.s()->utterances) {
    EXPECT_EQ(u.status, TRANSCRIBE_OK);
    EXPECT_EQ(u.text, "Hello. Hi!");
  }
}

// Shows when a batch runs in lock step and when it falls back to one utterance after another.
// `kv_batched_n` is the witness: it becomes the number of lanes in lock step and stays 0
// otherwise.
TEST(Moss, BatchPathsAndTheirAnswers) {
  TempDir dir;
  MsLoaded l;
  ASSERT_EQ(ms_load(dir, ms_long_chunks(), &l, {}, {.context_limit = 700}), TRANSCRIBE_OK);
  // 300 + 256 = 556 positions fit the limit of 700.
  const std::vector<float> fits = ms_chirp(ms_samples_for_prompt(300), 1);
  const std::vector<float> too_long = ms_chirp(ms_samples_for_prompt(600), 2);  // 600 + 256 > 700
  auto batch = [&](std::vector<const std::vector<float>*> items) {
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto* item : items) {
      ptrs.push_back(item->empty() ? nullptr : item->data());
      counts.push_back(static_cast<int32_t>(item->size()));
    }
    l.s()->utterances.clear();
    // Drops the batched cache and its count before each batch, so a value left by an earlier call
    // cannot pass for this one's path.
    l.s()->kv_batched.release();
    l.s()->kv_batched_n = 0;
    // The batch as a whole answers OK even when utterances in it fail; their own statuses are
    // collected below.
    EXPECT_EQ(run_batch(l.session.get(), ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), nullptr),
              TRANSCRIBE_OK);
    std::vector<int32_t> statuses;
    for (const auto& u : l.s()->utterances) statuses.push_back(u.status);
    return statuses;
  };
  const std::vector<float> none;
  // One utterance too long: 17 and no result for it, the other transcribed, in lock step.
  {
    LogCapture log;
    EXPECT_EQ(batch({&fits, &too_long}), (std::vector<int32_t>{TRANSCRIBE_OK, TRANSCRIBE_ERR_INPUT_TOO_LONG}));
    // The refused utterance keeps its lane in the count and does not push the batch onto the
    // serial path.
    EXPECT_EQ(l.s()->kv_batched_n, 2);
    EXPECT_EQ(l.s()->utterances[0].text, "Hello. Hi!");
    EXPECT_FALSE(l.s()->utterances[1].has_result);
    EXPECT_TRUE(
        log.contains("moss run_batch: utterance 1 input too long — 600 prompt + 256 generation exceed the "
                     "700-token context."))
        << log.dump();
  }
  // Against single runs: the one too long is refused alike, the others decode in lock step as
  // they do alone.
  {
    const std::vector<float> shorter = ms_chirp(ms_samples_for_prompt(200), 4);
    const velto::engine_testing::BatchCase cases[] = {{"one too long between two that fit", {&fits, &too_long, &shorter}}};
    // `refusals` tells the shared check that an utterance may be refused, in which case the batch
    // must refuse it as the single run does.
    velto::engine_testing::expect_batch_equals_single(l.session.get(), cases,
                                                      {.run_batch = &run_batch, .refusals = true});
    EXPECT_EQ(l.s()->kv_batched_n, 3);
  }
  // Empty utterances answer 1 on both paths.
  EXPECT_EQ(batch({&none, &none}), (std::vector<int32_t>{1, 1}));
  // Changed on the live session: the lock-step path needs the decoder's flash attention, and
  // without it the same batches must still give the same answers.
  l.s()->decoder_use_flash = false;
  EXPECT_EQ(batch({&none, &none}), (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(batch({&fits, &none}), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(l.s()->kv_batched_n, 0);  // without flash attention: one after another
  l.s()->decoder_use_flash = true;
  // One utterance, or dumping: one after another.
  EXPECT_EQ(batch({&fits}), (std::vector<int32_t>{0}));
  EXPECT_EQ(l.s()->kv_batched_n, 0);
  {
    // Dumping sends even a batch of two that fits down the serial path.
    MsDumps on(dir.path() / "dumps");
    EXPECT_EQ(batch({&fits, &fits}), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(l.s()->kv_batched_n, 0);
  }
  // A prompt longer than the 2048-row prefill chunk: serially, so its prefill can chunk.
  MsLoaded wide;
  // A second model without the limit of 700, so that a prompt of 2100 tokens is allowed at all
  // under the model's 4096.
  ASSERT_EQ(ms_load(dir, ms_long_chunks(), &wide), TRANSCRIBE_OK);
  const std::vector<float> longer = ms_chirp(ms_samples_for_prompt(2100), 3);
  const float* ptrs[] = {fits.data(), longer.data()};
  const int32_t counts[] = {static_cast<int32_t>(fits.size()), static_cast<int32_t>(longer.size())};
  LogCapture log;
  ASSERT_EQ(run_batch(wide.session.get(), ptrs, counts, 2, nullptr), TRANSCRIBE_OK);
  EXPECT_TRUE(
      log.contains("moss run_batch: utterance 1 needs 2100 prompt tokens (> 2048) — running the batch "
                   "serially so prefill can chunk"))
      << log.dump();
  // 2048 rows and then the remaining 52. The short utterance goes through a single run as well,
  // since the choice is made for the whole batch.
  EXPECT_TRUE(log.contains("moss prefill: 2100 tokens in 2 chunks of 2048")) << log.dump();
  EXPECT_EQ(wide.s()->kv_batched_n, 0);
  ASSERT_EQ(wide.s()->utterances.size(), 2u);
  for (const auto& u : wide.s()->utterances) {
    EXPECT_EQ(u.status, TRANSCRIBE_OK);
    EXPECT_EQ(u.text, "Hello. Hi!");
  }
}

// The programmed answer must survive half-precision and 8-bit matrices: segments, times and
// speakers are compared exactly, not within a tolerance.
TEST(Moss, WeightTypesTranscribeAlike) {
  for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(type));
    MossSpec spec;
    spec.matrix_type = type;
    // The fixture's usual decoder feed-forward width of 48 is not a multiple of 32, so a row of it
    // could not be stored in Q8_0.
    spec.enc_ffn = 64;  // whole blocks of 32 in every row of a quantised matrix
    spec.intermediate = 64;
    TempDir dir;
    MsLoaded l;
    LogCapture log;
    ASSERT_EQ(ms_load(dir, spec, &l), TRANSCRIBE_OK) << log.dump();
    const MsRun r = ms_run(l, ms_chirp(7000), {.diarize = TRANSCRIBE_SWITCH_ON});
    ASSERT_EQ(r.status, TRANSCRIBE_OK) << log.dump();
    EXPECT_EQ(r.segments, (std::vector<MsSeg>{{"Hello.", 0, 1500, 1}, {"Hi!", 1500, 2000, 2}}));
  }
}

// One utterance or lock-step lanes against the numpy reference: the first chunk's encoder
// frames, the audio embeddings, and the logits of the prompt pass and of every decode step.
struct ReferenceCase {
  const char* name;
  MossSpec spec;
  // A length of 0 stands for a missing utterance between real ones.
  std::vector<int32_t> lanes;  // samples per utterance; more than one runs the batch in lock step
  int32_t kv_type;             // 1: an F32 cache
  int32_t max_steps;
  double tolerance;
};

// The first line holds the reference's token ids, the next a word and the margin; the word is read
// and ignored. If the file is missing the list is empty and `*margin` keeps the caller's value,
// which is 0 and fails the margin check.
std::vector<int32_t> ms_reference_tokens(const fs::path& lane, double* margin) {
  std::ifstream tf(lane / "tokens.txt");
  std::string line, key;
  std::getline(tf, line);
  std::istringstream ids(line);
  std::vector<int32_t> out;
  for (int32_t id; ids >> id;) out.push_back(id);
  tf >> key >> *margin;
  return out;
}

// Runs the same file, audio and prompt through this engine and through the numpy script, then
// compares from the inside out: log-mel and encoder frames for single runs, logits for each decode
// step, and finally the text. All inputs of the script are written as files first.
TEST(Moss, MatchesTheNumpyReference) {
  const MossSpec random = ms_random_spec();
  MossSpec wide;  // 30-second chunks: 45 s of audio are two, the second half zeros
  wide.chunk_samples = 0;
  // The looser tolerance of the first case goes with KV type 0, a 16-bit cache. The others use the
  // 32-bit cache. The lanes of the third case cover 1, 2 and 3 chunks of 3200 samples, with a
  // missing one between them.
  const ReferenceCase cases[] = {
      {"programmed answer", {}, {7000}, 0, 10, 5e-3},
      {"random decoder", random, {7000}, 1, 12, 1e-4},
      {"random decoder, lanes of one, two and three chunks", random, {3000, 6400, 0, 9000}, 1, 12, 1e-4},
      {"45 seconds in two 30-second chunks", wide, {720000}, 1, 10, 1e-3},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto ref = dir.path() / "ref";
    fs::create_directories(ref);
    MsLoaded l;
    ASSERT_EQ(ms_load(dir, c.spec, &l, {}, {.kv_type = c.kv_type}, ref), TRANSCRIBE_OK);
    // The script takes the front end's settings from the model file itself, so the two sides
    // cannot drift apart through values copied by hand.
    ASSERT_TRUE(velto::engine_testing::write_frontend_settings(dir.path() / "moss.gguf", ref / "frontend.json"));
    const MossModel& m = *l.m();
    const Hparams& hp = m.hparams;
    const bool batched = c.lanes.size() > 1;
    const int64_t L = chunk_samples(hp);

    std::vector<std::vector<float>> audio;
    std::vector<fs::path> lane_dirs, step_refs;
    std::string cmd = std::string("/usr/bin/python3 ") + VELTO_MOSS_REFERENCE + " " + ref.string();
    std::set<size_t> prompt_lengths;
    for (size_t i = 0; i < c.lanes.size(); ++i) {
      audio.push_back(c.lanes[i] > 0 ? ms_chirp(c.lanes[i], static_cast<uint32_t>(i + 1)) : std::vector<float>{});
      lane_dirs.push_back(dir.path() / ("lane" + std::to_string(i)));
      // An empty path marks a lane without a reference: the missing utterance has no steps to
      // compare.
      step_refs.push_back(c.lanes[i] > 0 ? lane_dirs.back() / "step_logits.f32" : fs::path{});
      if (c.lanes[i] == 0) continue;
      fs::create_directories(lane_dirs.back());
      // The samples, and the audio tokens each chunk keeps.
      velto::engine_testing::write_f32_file(lane_dirs.back() / "audio.f32", audio.back());
      std::vector<int32_t> keeps;
      for (int64_t start = 0; start < c.lanes[i]; start += L) {
        // The audio tokens are worked out chunk by chunk, as the encoder keeps them. 720000
        // samples in chunks of 480000 give 750 and 375; 7000 samples in chunks of 3200 give 5, 5
        // and 1.
        keeps.push_back(audio_tokens_for_samples(std::min<int64_t>(c.lanes[i] - start, L), hp));
      }
      int32_t n_audio = 0;
      for (int32_t k : keeps) n_audio += k;
      std::vector<int32_t> prompt, positions;
      build_prompt(hp, n_audio, &prompt, &positions, nullptr);
      prompt_lengths.insert(prompt.size());
      // Four lines: the end token with the step limit, the tokens kept in each chunk, the prompt
      // ids, and the audio positions. The stream closes at the end of this pass of the loop, so
      // the file is complete before the script starts.
      std::ofstream p(lane_dirs.back() / "prompt.txt");
      p << hp.eos_id << ' ' << c.max_steps << '\n';
      for (int32_t k : keeps) p << k << ' ';
      p << '\n';
      for (int32_t id : prompt) p << id << ' ';
      p << '\n';
      for (int32_t pos : positions) p << pos << ' ';
      p << '\n';
      cmd += " " + lane_dirs.back().string();
    }
    if (batched) {
      // Lanes of equal length would not exercise the padding and the per-lane positions. Here the
      // audio gives 5, 10 and 15 tokens.
      ASSERT_EQ(prompt_lengths.size(), 3u) << "the lanes' prompts should all differ in length";
    }
    // One call handles all lanes, whose folders were appended to the command above. If it fails,
    // nothing after it has a reference, so the test ends.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    std::optional<MsNoGuard> no_guard;
    // A random decoder may repeat itself, and the guard would end the run before the steps to be
    // compared. The programmed answer ends on its own and keeps the guard. The optional holds it
    // off until this case is over.
    if (!c.spec.program_chain) no_guard.emplace();
    velto::engine_testing::DecodeStepsCheck check;
    check.dump_dir = dir.path() / "dumps";
    // The two paths dump the logits of the prompt pass under different names.
    check.prompt_logits = batched ? mn::kBatchPrefillLogits : mn::kDecLogits;
    check.reference = step_refs;
    check.n_vocab = hp.vocab_size;
    // Guards against a comparison that passes because hardly a step was made.
    check.min_steps = 5;
    check.tolerance = c.tolerance;
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const auto& a : audio) {
      ptrs.push_back(a.empty() ? nullptr : a.data());
      counts.push_back(static_cast<int32_t>(a.size()));
    }
    MsRun single;
    // The step check works from dumps, and dumping normally sends a batch down the serial path.
    // The switch keeps it in lock step for this scope, so the lanes compared are really batched
    // ones.
    velto::engine_testing::ScopedTestSwitch lock_step(&set_batched_dumps_for_testing, batched);
    const velto::engine_testing::DecodeStepsReport steps = velto::engine_testing::check_decode_steps(check, [&] {
      if (batched) {
        l.s()->utterances.clear();
        return run_batch(l.session.get(), ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), nullptr);
      }
      single = ms_run(l, audio[0]);
      return single.status;
    });
    EXPECT_TRUE(steps.ok) << steps.message;
    std::printf("%s: %d decode steps a lane within %.3g of numpy\n", c.name, steps.steps, steps.worst);
    if (batched) {
      // Confirms that the comparison above saw the lock-step path and not single runs in turn.
      EXPECT_EQ(l.s()->kv_batched_n, static_cast<int32_t>(c.lanes.size())) << "not the lock-step path";
    } else {
      // The first chunk's log-mel and encoder frames, from the run's dumps.
      EXPECT_LT(
          velto::engine_testing::max_abs_diff(velto::engine_testing::read_f32_file(lane_dirs[0] / "mel.f32"),
                                              velto::engine_testing::read_f32_file(check.dump_dir / "enc.mel.in.f32")),
          1e-4)
          << "log-mel";
      EXPECT_LT(velto::engine_testing::max_abs_diff(
                    velto::engine_testing::read_f32_file(lane_dirs[0] / "enc.f32"),
                    velto::engine_testing::read_f32_file(check.dump_dir / "enc.ln_post.out.f32")),
                1e-4);
    }
    std::vector<std::string> raws(c.lanes.size());
    // Copied before the loop below runs each lane alone, because those runs replace the session's
    // results.
    for (size_t i = 0; i < c.lanes.size(); ++i) raws[i] = batched ? l.s()->utterances[i].raw_text : single.raw;
    for (size_t i = 0; i < c.lanes.size(); ++i) {
      if (c.lanes[i] == 0) continue;
      SCOPED_TRACE(i);
      const std::string& raw = raws[i];
      // The lane's audio embeddings, as a single run of it encodes them.
      ms_run(l, audio[i]);
      EXPECT_LT(velto::engine_testing::max_abs_diff(velto::engine_testing::read_f32_file(lane_dirs[i] / "audio.f32"),
                                                    l.s()->audio_emb),
                1e-4);
      double margin = 0;
      const std::vector<int32_t> want = ms_reference_tokens(lane_dirs[i], &margin);
      // The margin reported by the reference has to be well above the numeric error, otherwise two
      // tokens close to a tie could swap and a text mismatch would mean nothing. The 16-bit cache
      // needs the wider gap.
      EXPECT_GT(margin, c.kv_type == 1 ? 5e-3 : 0.2) << "fixture too close to a tie";
      if (!c.spec.program_chain) {
        // A random decoder stuck on one token would match too easily; three different tokens show
        // that the answer really varies.
        EXPECT_GE(std::set<int32_t>(want.begin(), want.end()).size(), 3u) << "fixture decodes too few tokens";
      }
      const std::string want_text = m.vocab.decode(want.data(), static_cast<int64_t>(want.size()));
      if (!want.empty() && want.back() == hp.eos_id) {
        // The reference's list includes the end token and the session's raw text does not, so its
        // piece is added before comparing.
        EXPECT_EQ(want_text, raw + m.vocab.token_to_piece(hp.eos_id));
      } else {
        // Without an end token the reference stopped at its step limit while the engine's run may
        // have gone on, so only the part both have is compared.
        EXPECT_EQ(raw.substr(0, want_text.size()), want_text);
      }
    }
  }
}

}  // namespace
