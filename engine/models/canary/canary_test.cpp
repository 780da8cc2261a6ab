// The canary family on small random-weight models: loading and its refusals, prompts, and runs
// through the flat interface checked against an independent numpy forward pass.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "engine/core/dump.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/canary/canary_test_model.h"
#include "engine/models/canary/model.h"
#include "engine/models/canary/names.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::canary;
using velto::engine_testing::CanaryIds;
using velto::engine_testing::CanarySpec;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::read_f32_file;
using velto::testing_support::TempDir;
namespace cn = transcribe::canary::names;

// A chirp with a little noise: enough spectral change for varied encoder frames.
std::vector<float> canary_audio(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 300, 1200, seed); }

using CanaryEnv = velto::engine_testing::ScopedEnv;
using velto::engine_testing::ScopedTestSwitch;

// Adds canary-typed views to the shared loader's handles. Both casts are unchecked, so use it for
// files of the canary family alone. A null handle stays null through the cast.
struct Loaded : velto::engine_testing::LoadedModel {
  const CanaryModel* canary() const { return static_cast<const CanaryModel*>(model.get()); }
  // Hands out the session as mutable although the method is const. The tests read its features,
  // cache and texts, and the batch test clears its utterances through it.
  CanarySession* state() const { return static_cast<CanarySession*>(session.get()); }
};

// kv_type 1 asks for an F32 cache and 0 for the automatic choice, F16. The default is 1 so that
// token comparisons are not blurred by cache rounding. With n_ctx 0 the context length is the one
// from the file.
transcribe_status load_canary(const std::filesystem::path& path, Loaded* out, int32_t kv_type = 1, int32_t n_ctx = 0) {
  return velto::engine_testing::load_with_session(path, out, {.kv_type = kv_type, .context_limit = n_ctx});
}

// Builds the random-weight fixture from the spec, lets the caller alter it, then writes it. A
// failed write is recorded as a test failure but the path is still returned, so the load that
// follows fails as well.
std::filesystem::path write_canary(const TempDir& dir, const CanarySpec& spec, const char* file = "canary.gguf",
                                   const std::function<void(GgufBuilder&)>& edit = {}) {
  GgufBuilder b;
  velto::engine_testing::fill_canary_model(b, spec);
  // Runs after the fixture is filled in, so an edit can replace or remove keys and tensors the
  // spec put there. The default is an empty function, and calling one throws, hence the test.
  if (edit) edit(b);
  const auto path = dir.path() / file;
  EXPECT_TRUE(b.write(path));
  return path;
}

// Starts from the library's own defaults and sets three fields, so the rest stay as a plain caller
// would have them. Task 0 transcribes and 1 translates. The strings are held by pointer and must
// outlive the run.
transcribe_run_params run_params(const char* language = nullptr, const char* target = nullptr, int32_t task = 0) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = language;
  rp.target_language = target;
  rp.task = task;
  return rp;
}

// Returns the bare status; text, cache and error are read from the session afterwards.
transcribe_status run_audio(const Loaded& l, const std::vector<float>& audio, const transcribe_run_params& rp) {
  return transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp);
}

// A run that produced text: it met the end token or ran out of room.
bool decoded(transcribe_status st) { return st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED; }

// ---- Loading -----------------------------------------------------------------------------------

struct RefusalCase {
  const char* what;
  // Covers what the fixture itself can express, while `edit` reaches single keys and tensors of
  // the finished file.
  CanarySpec spec;
  std::function<void(GgufBuilder&)> edit;
  transcribe_status status;
  // A part of the log text is enough: the check is for containment, so some entries name just the
  // tensor or key at fault.
  const char* message;
};

// Each case departs from a loadable fixture in one respect, so the refusal can be put down to that
// respect. Status, absent model and logged reason are checked together, because nearly all cases
// share one status and the message is what tells them apart.
TEST(CanaryLoad, RefusesFilesItCannotRunWithTheReason) {
  CanarySpec wide;
  wide.d_enc = 24;  // and no projection to the decoder's 16
  const RefusalCase cases[] = {
      {"encoder wider than the decoder without a projection", wide, {}, TRANSCRIBE_ERR_GGUF_LOAD,
       "canary: encoder width 24 differs from decoder width 16 and the file has no "
       "stt.canary.decoder.encoder_decoder_proj"},
      {"special id past the embedding", {}, [](GgufBuilder& b) { b.set_i32(cn::kNoPnc, 33); },
       TRANSCRIBE_ERR_GGUF_LOAD,
       "canary: stt.canary.special.nopnc_id = 33 is outside the decoder's 33-token vocabulary"},
      {"language id past the embedding", {}, [](GgufBuilder& b) { b.set_u32("stt.canary.special.lang.fr_id", 700); },
       TRANSCRIBE_ERR_GGUF_LOAD, "canary: language 'fr' token id 700 is outside the decoder's 33-token vocabulary"},
      {"pad id missing", {}, [](GgufBuilder& b) { b.remove_key(cn::kPad); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "canary: required special-token KV missing: stt.canary.special.pad_id"},
      {"pad id a string", {}, [](GgufBuilder& b) { b.set_str(cn::kPad, "3"); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "canary: special-token KV stt.canary.special.pad_id has wrong type"},
      {"optional special id a string", {}, [](GgufBuilder& b) { b.set_str(cn::kItn, "x"); },
       TRANSCRIBE_ERR_GGUF_LOAD, "canary: optional special-token KV stt.canary.special.itn_id has wrong type"},
      {"language id a string", {}, [](GgufBuilder& b) { b.set_str("stt.canary.special.lang.de_id", "14"); },
       TRANSCRIBE_ERR_GGUF_LOAD, "canary: stt.canary.special.lang.de_id wrong type"},
      {"pre_ln a string", {}, [](GgufBuilder& b) { b.set_str(cn::kDecPreLn, "yes"); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "canary: optional KV \"stt.canary.decoder.pre_ln\" has wrong type"},
      {"unknown prompt format", {}, [](GgufBuilder& b) { b.set_str(cn::kPromptFormat, "canary3"); },
       TRANSCRIBE_ERR_GGUF_LOAD, "canary: unsupported prompt_format \"canary3\" (only \"canary\" and \"canary2\")"},
      {"gelu decoder", {}, [](GgufBuilder& b) { b.set_str(cn::kDecActivation, "gelu"); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"decoder heads do not divide the width", {}, [](GgufBuilder& b) { b.set_u32(cn::kDecNHeads, 3); },
       TRANSCRIBE_ERR_GGUF_LOAD, "canary: decoder d_model (16) not divisible by n_heads (3)"},
      {"vocabulary size differs from the tokenizer", {}, [](GgufBuilder& b) { b.set_u32(cn::kDecVocabSize, 34); },
       TRANSCRIBE_ERR_GGUF_LOAD, "canary: tokenizer vocab (33) != stt.canary.decoder.vocab_size (34)"},
      {"embedding of another shape", {},
       [](GgufBuilder& b) { b.add_tensor(cn::kDecTokenEmbd, GGML_TYPE_F32, {16, 30}); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "canary: dec.embed.token.weight shape [16,30] expected [16,33]"},
      {"head missing", {}, [](GgufBuilder& b) { b.remove_tensor(cn::kDecHeadWeight); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "dec.head.weight"},
      {"window table of the wrong length", {},
       [](GgufBuilder& b) { b.add_tensor(cn::kFrontendWindowTable, GGML_TYPE_F32, {399}); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "frontend.window"},
      {"hamming window", {}, [](GgufBuilder& b) { b.set_str(cn::kFrontendWindow, "hamming"); },
       TRANSCRIBE_ERR_GGUF_LOAD, "canary: unsupported frontend window \"hamming\" (only \"hann\")"},
      {"n_fft not a power of two", {}, [](GgufBuilder& b) { b.set_u32(cn::kFrontendNFft, 500); },
       TRANSCRIBE_ERR_GGUF_LOAD, "canary: frontend n_fft (500) must be a power of 2"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory per case lets the file name repeat without one case loading another's
    // file.
    TempDir dir;
    const auto path = write_canary(dir, c.spec, "canary.gguf", c.edit);
    // Starts after the file is written and before the load, so the messages searched are those of
    // the load.
    LogCapture log;
    Loaded l;
    EXPECT_EQ(load_canary(path, &l), c.status);
    // A refusal must leave no half-built model behind in the handle.
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

// Checks what a successful load publishes: feature bits, language list, audio limit and context
// budget. The last case changes the tokenizer's language arrays, and the others vary the prompt
// format and vocabulary layout.
TEST(CanaryLoad, PublishesCapabilitiesLanguagesAndTheDecoderBudget) {
  struct Case {
    const char* what;
    CanarySpec spec;
    std::function<void(GgufBuilder&)> edit;
    // True where the prompt format is "canary2" and the tokenizer can encode a prefix. The plain
    // "canary" prompt has no place for one, and an aggregate tokenizer with too few offsets for
    // its codes loses the feature but still loads.
    bool prefix_feature;
    // Order matters, since the comparison is of whole lists. Codes from the tokenizer's list come
    // first and those known just by a token id follow.
    std::vector<std::string> languages;
  };
  CanarySpec canary2_aggregate;
  canary2_aggregate.prompt_format = "canary2";
  canary2_aggregate.aggregate = true;
  CanarySpec canary2_single;
  canary2_single.prompt_format = "canary2";
  canary2_single.single_sp = true;
  const Case cases[] = {
      {"canary prompt", {}, {}, false, {"en", "de", "fr"}},
      {"canary2 with an aggregate tokenizer", canary2_aggregate, {}, true, {"en", "de", "fr"}},
      {"canary2 with one vocabulary", canary2_single, {}, true, {"en", "de", "fr"}},
      {"canary2 whose offsets are short of the codes", canary2_aggregate,
       [](GgufBuilder& b) { b.set_i32_array(cn::kLangOffsets, {16}); }, false, {"en", "de", "fr"}},
      {"a code in both lists, one without an id", {},
       [](GgufBuilder& b) {
         // "es" has no token id and is dropped. "de" is in both lists and must appear once, at its
         // place in this one, so the result is de, en, fr rather than the usual en, de, fr.
         b.set_str_array(cn::kLangCodes, {"de", "es"});
         // Offsets and sizes run parallel to the codes, so they grow to two entries along with
         // them.
         b.set_i32_array(cn::kLangOffsets, {16, 20});
         b.set_i32_array(cn::kLangSizes, {4, 4});
       },
       false, {"de", "en", "fr"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Loaded l;
    ASSERT_EQ(load_canary(write_canary(dir, c.spec, "canary.gguf", c.edit), &l), TRANSCRIBE_OK);
    const CanaryModel* m = l.canary();
    EXPECT_EQ(m->variant, "canary");
    // A feature's enum value is its bit position in the mask, so shift first and then keep the
    // lowest bit.
    EXPECT_EQ((m->features >> TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX) & 1, c.prefix_feature ? 1u : 0u);
    EXPECT_EQ((m->features >> TRANSCRIBE_FEATURE_PNC) & 1, 1u);
    EXPECT_TRUE(m->capabilities.supports_translate);
    std::vector<std::string> codes;
    // The token id is unused here; the order of the pairs is what is compared.
    for (const auto& [code, id] : m->hparams.languages) codes.push_back(code);
    EXPECT_EQ(codes, c.languages);
    // 5000 encoder frames of 80 ms.
    EXPECT_EQ(m->capabilities.max_audio_ms, 400000);
    EXPECT_TRUE(m->context_budget.present);
    EXPECT_EQ(m->context_budget.context_length, 32);
    EXPECT_EQ(m->context_budget.output_reserve, 512);
    // One encoder frame stands for 8 mel frames of 10 ms each.
    EXPECT_DOUBLE_EQ(m->context_budget.audio_ms_per_token, 80.0);
    // 64 values per position: the decoder width of 16 times four.
    EXPECT_EQ(m->context_budget.kv_values_per_position, 2 * 2 * 16);
    EXPECT_EQ(m->eos_id, CanaryIds::kEndOfText);
  }
}

// With no end token from the tokenizer the model falls back on the end-of-text special token, so a
// run still has something to stop at.
TEST(CanaryLoad, EndOfTextServesWhenTheTokenizerNamesNoEnd) {
  TempDir dir;
  CanarySpec spec;
  spec.eos_id = -1;
  Loaded l;
  ASSERT_EQ(load_canary(write_canary(dir, spec), &l), TRANSCRIBE_OK);
  EXPECT_EQ(l.canary()->eos_id, CanaryIds::kEndOfText);
  // The fallback belongs to the model alone. The vocabulary keeps reporting that it has no end
  // token, so code that needs the end must ask the model.
  EXPECT_EQ(l.canary()->vocab.eos_id, -1);
}

// ---- Prompts -----------------------------------------------------------------------------------

TEST(CanaryPrompt, BothFormatsGiveTheirExactTokens) {
  // Takes each request through the same steps as a run (settle the request, look up language ids,
  // build the prompt) and compares the exact ids, without running the network.
  struct Case {
    const char* what;
    const char* format;
    const char* language;
    const char* target;
    int32_t task;
    // 0 leaves the default, which is punctuation on; 1 turns it off and 2 turns it on.
    int32_t pnc;
    // Read for "canary2" cases alone; the "canary" builder takes no prefix.
    const char* prefix;
    std::vector<int32_t> want;
  };
  using I = CanaryIds;
  // Points easy to miss: a missing language becomes English; a target is ignored when the task is
  // to transcribe, so de with target fr gives de twice; and an explicit translation from de to de
  // keeps the translate token.
  const Case cases[] = {
      {"transcribe, no language", "canary", nullptr, nullptr, 0, 0, nullptr,
       {I::kStartOfTranscript, I::kEn, I::kTranscribe, I::kEn, I::kPnc}},
      {"translate to German", "canary", "en", "de", 1, 2, nullptr,
       {I::kStartOfTranscript, I::kEn, I::kTranslate, I::kDe, I::kPnc}},
      {"translate to the source itself", "canary", "de", "de", 1, 0, nullptr,
       {I::kStartOfTranscript, I::kDe, I::kTranslate, I::kDe, I::kPnc}},
      {"transcribe German without punctuation", "canary", "de", "fr", 0, 1, nullptr,
       {I::kStartOfTranscript, I::kDe, I::kTranscribe, I::kDe, I::kNoPnc}},
      {"canary2 transcribe", "canary2", "en", nullptr, 0, 0, nullptr,
       {I::kWordBoundary, I::kStartOfContext, I::kStartOfTranscript, I::kEmotion, I::kEn, I::kEn, I::kPnc,
        I::kNoItn, I::kNoTimestamp, I::kNoDiarize}},
      {"canary2 translate with a prefix", "canary2", "en", "fr", 1, 1, "the cat",
       {I::kWordBoundary, I::kStartOfContext, I::kStartOfTranscript, I::kEmotion, I::kEn, I::kFr, I::kNoPnc,
        I::kNoItn, I::kNoTimestamp, I::kNoDiarize, I::kThe, I::kCat}},
  };
  TempDir dir;
  CanarySpec spec;
  // One model serves both formats because the builders are called directly, whatever format the
  // file names. The single vocabulary is what puts the word-boundary token at the head of the
  // "canary2" prompts and lets the prefix be encoded.
  spec.single_sp = true;
  Loaded l;
  ASSERT_EQ(load_canary(write_canary(dir, spec), &l), TRANSCRIBE_OK);
  const CanaryModel& m = *l.canary();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    transcribe_run_params rp = run_params(c.language, c.target, c.task);
    rp.pnc = c.pnc;
    // Fills in the defaults and settles source, target, task and punctuation, so the builders
    // below get finished values and the null languages of the table do not reach the lookups.
    const RunRequest r = run_request(&rp);
    const int32_t src = language_token_id(m.hparams, r.source.c_str());
    const int32_t dst = language_token_id(m.hparams, r.target.c_str());
    std::vector<int32_t> got;
    if (std::string(c.format) == "canary") {
      got = build_prompt_canary(m.hparams, src, dst, r.translate, r.punctuation);
    } else {
      std::vector<int32_t> prefix;
      // Cases without a prefix pass null, which succeeds and gives no ids.
      ASSERT_EQ(encode_prefix(m, c.prefix, r.target, &prefix), TRANSCRIBE_OK);
      got = build_prompt_canary2(m, src, dst, r.punctuation, prefix);
    }
    EXPECT_EQ(got, c.want);
  }
  // "canary": a target that differs from the source is a translation whatever the task says.
  EXPECT_EQ(build_prompt_canary(m.hparams, I::kEn, I::kDe, false, true)[2], I::kTranslate);
}

// In an aggregate tokenizer each listed language has a vocabulary of its own, so the target
// language decides how a prefix is split. The calls share one `ids` vector on purpose, to show
// what each leaves in it.
TEST(CanaryPrompt, PrefixTakesTheTargetLanguagesVocabulary) {
  TempDir dir;
  CanarySpec spec;
  spec.prompt_format = "canary2";
  spec.aggregate = true;
  Loaded l;
  ASSERT_EQ(load_canary(write_canary(dir, spec), &l), TRANSCRIBE_OK);
  const CanaryModel& m = *l.canary();
  std::vector<int32_t> ids;
  // Leading, trailing and repeated spaces must not produce tokens of their own.
  ASSERT_EQ(encode_prefix(m, "  the   cat ", "en", &ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{CanaryIds::kThe, CanaryIds::kCat}));
  // The result replaces the two ids left from the call before; appending would give three.
  ASSERT_EQ(encode_prefix(m, "die", "de", &ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{CanaryIds::kDie}));
  LogCapture log;
  // French has a token id in this model but no vocabulary among the aggregate's, so a prompt in
  // French is possible and a prefix is not.
  EXPECT_EQ(encode_prefix(m, "le", "fr", &ids), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(log.contains("canary run: no tokenizer for prefix language 'fr'"));
  // Text that spells a special token is refused, so a prefix cannot put control tokens into the
  // prompt.
  EXPECT_EQ(encode_prefix(m, "the <|pnc|>", "en", &ids), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // With no prefix there is nothing to encode, so even the language refused above passes, and the
  // output ends up empty.
  EXPECT_EQ(encode_prefix(m, nullptr, "fr", &ids), TRANSCRIBE_OK);
  EXPECT_TRUE(ids.empty());
}

// ---- Runs against the numpy reference ------------------------------------------------------------

struct ReferenceCase {
  const char* what;
  CanarySpec spec;
  int32_t kv_type;  // 1 F32 cache, 0 automatic (F16)
  bool step_graphs;
  bool end_early;  // the end token is one the decoder emits after a few tokens
  // Must not be null: the test makes a std::string of it to choose the source id.
  const char* language;
  // Null means transcribe. Otherwise the case is a translation, and the hand-written prompt takes
  // the target to be French.
  const char* target;
  bool dump_logits = false;  // compare the prompt pass's log-probabilities through the dumps
  bool spoken = false;       // a spoken WAV instead of the chirp
};

// What the numpy pass decided: whether it met the end token, how far its choices stayed from a
// tie, and the ids it produced. The defaults describe a failed read, which the caller's asserts on
// margin and tokens then stop.
struct ReferenceResult {
  bool ended = false;
  double margin = 0;
  std::vector<int32_t> tokens;
};

ReferenceResult run_reference(const std::filesystem::path& ref, const CanarySpec& spec,
                              const std::vector<float>& audio, const std::vector<int32_t>& prompt, int32_t eos,
                              int32_t n_ctx, bool kv16) {
  velto::engine_testing::write_log_mel_reference_input(ref, audio, 128);
  std::ofstream params(ref / "params.txt");
  params << "d_model " << spec.d_enc << "\nn_heads " << spec.enc_heads << "\nkernel " << spec.conv_kernel
         << "\nn_layers " << spec.enc_layers << "\ndec_heads " << spec.dec_heads << "\nrelu "
         << (spec.activation == "relu" ? 1 : 0) << "\nn_ctx " << n_ctx << "\neos " << eos << "\nkv16 " << (kv16 ? 1 : 0)
         << "\nprompt ";
  // The ids are joined by commas into one word, such as 4,5,6, so that the line stays a key and a
  // value like the others.
  for (size_t i = 0; i < prompt.size(); ++i) params << (i ? "," : "") << prompt[i];
  params << "\n";
  // Must come before the script starts, as text still in the stream's buffer would be absent from
  // the file it reads.
  params.close();
  const std::string cmd = std::string("/usr/bin/python3 ") + VELTO_CANARY_REFERENCE + " " + ref.string();
  // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
  // that returns a result.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ReferenceResult r;
  std::ifstream f(ref / "tokens.txt");
  std::string key;
  int ended = 0;
  // The file holds a label, 0 or 1, a label and the margin, followed by token ids up to its end.
  // The labels are read into `key` and dropped.
  f >> key >> ended >> key >> r.margin;
  r.ended = ended != 0;
  int32_t id = 0;
  while (f >> id) r.tokens.push_back(id);
  return r;
}

class CanaryMatchesNumpy : public ::testing::TestWithParam<ReferenceCase> {};

// Runs one fixture through the engine and through numpy and compares stage by stage: features,
// encoder output, optionally log-probabilities, then status and text. The first stage that differs
// shows where to look. The end token is chosen before the engine's file is built, because it is
// stored in that file.
TEST_P(CanaryMatchesNumpy, EncoderAndTokensThroughTheFlatInterface) {
  const ReferenceCase& c = GetParam();
  // In force before the model is loaded and run, so the whole case takes one decoding path.
  const ScopedTestSwitch step(internal::set_step_graphs_for_testing, c.step_graphs);
  TempDir dir;
  const auto ref = dir.path() / "ref";
  std::filesystem::create_directories(ref);
  // A copy, since the parameter is const and an early-ending case changes the end token below.
  CanarySpec spec = c.spec;
  const std::vector<float> audio = c.spoken ? velto::engine_testing::spoken_test_audio(dir.path()) : canary_audio(16000);
  // More than half a second at 16 kHz. Without the speech tools the audio would be too short, and
  // the case should stop here rather than compare next to nothing.
  ASSERT_GT(audio.size(), 8000u) << "espeak-ng and sox should produce speech";
  const transcribe_run_params rp = run_params(c.language, c.target, c.target != nullptr ? 1 : 0);
  // The prompt as the format prescribes it, written out from the fixture's own ids.
  const int32_t src = std::string(c.language) == "de" ? CanaryIds::kDe : CanaryIds::kEn;
  // The fixture knows en, de and fr, but this mapping covers French as the one target; a case with
  // another target has to extend it.
  const int32_t dst = c.target == nullptr ? src : CanaryIds::kFr;
  // Written by hand instead of calling the prompt builders, so a mistake in them shows up as a
  // difference from numpy instead of being fed to both sides.
  std::vector<int32_t> prompt;
  if (spec.prompt_format == "canary") {
    prompt = {CanaryIds::kStartOfTranscript, src, c.target != nullptr ? CanaryIds::kTranslate : CanaryIds::kTranscribe,
              dst, CanaryIds::kPnc};
  } else {
    // Present with a single vocabulary alone. "canary2" prompts therefore have 10 tokens with it
    // and 9 with an aggregate tokenizer.
    if (spec.single_sp) prompt.push_back(CanaryIds::kWordBoundary);
    for (int32_t id : {CanaryIds::kStartOfContext, CanaryIds::kStartOfTranscript, CanaryIds::kEmotion, src, dst,
                       CanaryIds::kPnc, CanaryIds::kNoItn, CanaryIds::kNoTimestamp, CanaryIds::kNoDiarize}) {
      prompt.push_back(id);
    }
  }
  // The automatic cache type is F16, and the reference has to round its keys and values in the
  // same way.
  const bool kv16 = c.kv_type != 1;
  if (c.end_early) {
    // Find a token the decoder emits a few tokens in (and not before), and make it the end.
    GgufBuilder probe;
    velto::engine_testing::fill_canary_model(probe, spec, ref);
    // A first pass with the spec's own end token, to see what this decoder says when left to run.
    const ReferenceResult first = run_reference(ref, spec, audio, prompt, spec.eos_id, spec.max_position, kv16);
    int32_t chosen = -1;
    // Starting at index 3 leaves at least three tokens before the end. For tokens 5 9 5 9 7, index
    // 3 holds 9, already seen at index 1, and index 4 holds 7, which is new, so 7 becomes the end.
    for (size_t i = 3; i < first.tokens.size() && chosen < 0; ++i) {
      // The search covers just the tokens before i, and reaching the end of that range means the
      // token is new. A token seen earlier would end the run at its first appearance, sooner than
      // intended.
      if (std::find(first.tokens.begin(), first.tokens.begin() + static_cast<ptrdiff_t>(i), first.tokens[i]) ==
          first.tokens.begin() + static_cast<ptrdiff_t>(i)) {
        chosen = first.tokens[i];
      }
    }
    ASSERT_GE(chosen, 0) << "fixture emits no fresh token to end on";
    // Nothing but the end id changes, so the decoder should say the same tokens again and now stop
    // at this one.
    spec.eos_id = chosen;
  }
  GgufBuilder b;
  // Fills the reference directory again from the final spec, so the engine's file and numpy's
  // inputs describe the same model.
  velto::engine_testing::fill_canary_model(b, spec, ref);
  const auto path = dir.path() / "canary.gguf";
  ASSERT_TRUE(b.write(path));
  Loaded l;
  ASSERT_EQ(load_canary(path, &l, c.kv_type), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_arch_string(l.model.get()), "canary");
  const auto dumps = dir.path() / "dumps";
  if (c.dump_logits) {
    std::filesystem::create_directories(dumps);
    // The dump setting takes no session, so it is switched on around this one run and off right
    // after; otherwise later runs would go on writing dumps.
    transcribe::internal::dump_configure(dumps.c_str());
  }
  // The status is judged further down, once the reference has said whether the end token was due.
  const transcribe_status st = run_audio(l, audio, rp);
  if (c.dump_logits) transcribe::internal::dump_configure(nullptr);

  // In an early-ending case this is the second numpy run, and its output replaces the probe's in
  // the same directory.
  const ReferenceResult want = run_reference(ref, spec, audio, prompt, spec.eos_id, spec.max_position, kv16);
  const CanarySession* s = l.state();
  // The features are compared first because an error in them would carry into everything after.
  EXPECT_LT(max_abs_diff(read_f32_file(ref / "mel.f32"), s->features), 2e-5) << "features differ from numpy";
  const double enc_diff = max_abs_diff(read_f32_file(ref / "enc_out.f32"), s->enc_out);
  EXPECT_LT(enc_diff, 1e-4) << "encoder output differs from numpy";
  // The fixture's margins keep float32 (and the F16 cache) on numpy's arg-max.
  ASSERT_GT(want.margin, kv16 ? 0.2 : 0.05) << "fixture too close to a tie for exact tokens";
  // An empty reference would make the token and text checks below pass or fail for no useful
  // reason.
  ASSERT_FALSE(want.tokens.empty());
  if (c.dump_logits) {
    // The last prompt position's log-probabilities, [V] of the dumped [V, W].
    const std::vector<float> all = read_f32_file(dumps / "dec.logits.f32");
    const std::vector<float> ref_row = read_f32_file(ref / "first_logp.f32");
    // Proves the layout before the slice below counts back from the end: one row of vocabulary
    // size per prompt token.
    ASSERT_EQ(all.size(), ref_row.size() * prompt.size());
    // For example, a 5-token prompt over 33 tokens dumps 165 values, and the last position is
    // values 132 to 164. Those are the ones that decide the first generated token.
    const std::vector<float> last(all.end() - static_cast<ptrdiff_t>(ref_row.size()), all.end());
    // The F16 cache rounds keys and values (numpy rounds them too) and the fused kernel its
    // queries and sums.
    EXPECT_LT(max_abs_diff(last, ref_row), kv16 ? 2e-2 : 1e-3) << "decoder log-probabilities differ from numpy";
  }
  // Both sides must agree on why decoding stopped: the end token, or no room left in the context.
  EXPECT_EQ(st, want.ended ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  if (c.end_early) {
    // Otherwise a case meant to test ending could pass on two equal truncations.
    EXPECT_TRUE(want.ended);
  }

  const CanaryModel* m = l.canary();
  // The visible text leaves out special tokens, while raw_text further down keeps them and starts
  // with the prompt.
  std::vector<int32_t> plain;
  for (int32_t t : want.tokens) {
    if (!m->vocab.is_special(t)) plain.push_back(t);
  }
  const std::string text = m->vocab.decode(plain.data(), static_cast<int64_t>(plain.size()));
  std::vector<int32_t> all = prompt;
  all.insert(all.end(), want.tokens.begin(), want.tokens.end());
  EXPECT_EQ(s->raw_text, m->vocab.decode(all.data(), static_cast<int64_t>(all.size())));
  // A first piece with a word boundary decodes with a leading space, which the interface drops: "
  // the cat" is returned as "the cat". At most one space is removed here.
  EXPECT_STREQ(transcribe_full_text(l.session.get()), text.substr(!text.empty() && text[0] == ' ' ? 1 : 0).c_str());
  ASSERT_EQ(transcribe_n_segments(l.session.get()), 1);
  std::string ids;
  for (int32_t t : want.tokens) ids += " " + std::to_string(t);
  std::printf("%s: max |engine - numpy| encoder %.3g, margin %.3g, tokens%s\n", c.what, enc_diff, want.margin,
              ids.c_str());
}

// The encoder is 24 wide and the decoder 16, a pair that loads just because a projection is
// present. Three heads divide 24 into 8 each.
CanarySpec canary2_single_projected() {
  CanarySpec s;
  s.prompt_format = "canary2";
  s.single_sp = true;
  s.projection = true;
  s.d_enc = 24;
  s.enc_heads = 3;
  s.activation = "silu";
  return s;
}

// Another seed gives other random weights, and with them other tokens and margins.
CanarySpec canary_seeded(uint32_t seed) {
  CanarySpec s;
  s.seed = seed;
  return s;
}

// Without the single vocabulary, so its prompt starts at the start-of-context token. The seed
// picks weights whose choices have to stay clear of ties.
CanarySpec canary2_aggregate() {
  CanarySpec s;
  s.prompt_format = "canary2";
  s.aggregate = true;
  s.seed = 23;
  return s;
}

// The first case alone is left to run with the fixture's own end token; the rest end early. The
// fourth is the one with the F16 cache and the fifth the one on the step graph. Test names come
// from the position, since the descriptions hold spaces and commas that test names may not, so
// inserting a case renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanaryMatchesNumpy,
    ::testing::Values(ReferenceCase{"canary prompt, F32 cache, dumped logits", {}, 1, false, false, "en", nullptr, true},
                      ReferenceCase{"canary prompt ending early", {}, 1, false, true, "en", nullptr},
                      ReferenceCase{"canary translation", canary_seeded(41), 1, false, true, "de", "fr"},
                      ReferenceCase{"canary2, projection, silu, F16 cache", canary2_single_projected(), 0, false,
                                    true, "en", nullptr, true},
                      ReferenceCase{"canary2 aggregate on the step graph", canary2_aggregate(), 1, true, true, "en",
                                    nullptr},
                      ReferenceCase{"canary on a spoken WAV", {}, 1, false, true, "en", nullptr, false, true},
                      ReferenceCase{"canary2 on a spoken WAV", canary2_single_projected(), 1, false, true, "en",
                                    nullptr, false, true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// ---- Run limits ----------------------------------------------------------------------------------

// A scripted decoder ends on its own end token: status 0 and the same text on the per-token and
// the fixed-window paths, for either prompt format and any audio.
TEST(CanaryRun, ScriptedDecoderEndsOnItsEndToken) {
  struct Case {
    const char* format;
    // Has to equal the prompt the run builds, since the script counts from it: 5 tokens for
    // "canary", and 9 for "canary2" without a single vocabulary.
    int32_t prompt_length;
    bool step_graphs;
  };
  const Case cases[] = {{"canary", 5, false}, {"canary", 5, true}, {"canary2", 9, false}, {"canary2", 9, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + (c.step_graphs ? " step graph" : " per-token"));
    const ScopedTestSwitch step(internal::set_step_graphs_for_testing, c.step_graphs);
    TempDir dir;
    CanarySpec spec;
    spec.prompt_format = c.format;
    // Two words and then the end token, so a correct run stops by itself, well before the context
    // is full.
    spec.script = {.prompt_length = c.prompt_length, .ids = {CanaryIds::kThe, CanaryIds::kCat, CanaryIds::kEndOfText}};
    Loaded l;
    ASSERT_EQ(load_canary(write_canary(dir, spec), &l), TRANSCRIBE_OK);
    // Two different signals must give one text, which shows that the script and not the audio
    // decides the output.
    for (const uint32_t seed : {3u, 4u}) {
      ASSERT_EQ(run_audio(l, canary_audio(16000, seed), run_params()), TRANSCRIBE_OK);
      EXPECT_STREQ(transcribe_full_text(l.session.get()), "the cat");
    }
  }
}

// Checks which languages and pairs a run accepts, using the status. What is transcribed does not
// matter here.
TEST(CanaryRun, LanguagesAndTranslationPairs) {
  struct Case {
    const char* what;
    // Written as source>target. An empty list places no limit on the pairs.
    std::vector<std::string> pairs;
    const char* language;
    const char* target;
    bool refused;
    const char* message;
  };
  const Case cases[] = {
      {"advertised pair", {"en>de"}, "en", "de", false, nullptr},
      {"pair not advertised", {"en>de"}, "en", "fr", true, "en>fr"},
      {"every pair allowed", {}, "en", "fr", false, nullptr},
      {"language without a token id", {}, "es", nullptr, true, "'es'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    CanarySpec spec;
    spec.pairs = c.pairs;
    Loaded l;
    ASSERT_EQ(load_canary(write_canary(dir, spec), &l), TRANSCRIBE_OK);
    const transcribe_status st =
        run_audio(l, canary_audio(8000), run_params(c.language, c.target, c.target != nullptr ? 1 : 0));
    const std::string error = transcribe_session_last_error(l.session.get());
    if (c.refused) {
      EXPECT_EQ(st, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE) << c.message;
    } else {
      // Random weights may or may not reach an end token, so running out of room counts as
      // accepted too.
      EXPECT_TRUE(decoded(st)) << st << " " << error;
    }
  }
}

// Walks both sides of each limit. 101 mel frames over 8 round up to 13 encoder frames, so 13 fits
// and 12 does not. The decoder prompt is 10 tokens, or 12 with "the cat". The first generated
// token comes from the prompt pass and takes no room in the context, which is why a context of 10
// still yields one token.
TEST(CanaryRun, ContextBudgetAndLengthBoundaries) {
  struct Case {
    const char* what;
    // 0 in the cases that are about the decoder context instead.
    uint32_t pos_emb_max_len;
    // 0 sets no limit beyond the file's own.
    int32_t n_ctx;
    const char* prefix;
    // OK here stands for any run that produced text, truncated or not; other values must match
    // exactly.
    transcribe_status status;
    const char* message;
  };
  // One second: 101 mel frames, 13 encoder frames. The "canary2" prompt holds 10 tokens here.
  const Case cases[] = {
      {"encoder frames at the limit", 13, 0, nullptr, TRANSCRIBE_OK, nullptr},
      // Past the positions the model was made for it warns and transcribes.
      {"one encoder frame over the limit", 12, 0, nullptr, TRANSCRIBE_OK,
       "canary run: audio is 1.0 s (13 encoder frames), beyond the 12 frames (~1 s) this model's positions were "
       "made for; transcription may be degraded. Split long audio into shorter segments."},
      // Only the prompt pass's token fits: no decoding step runs.
      {"room for one token only", 0, 11, nullptr, TRANSCRIBE_ERR_OUTPUT_TRUNCATED,
       "canary run: output truncated at 1 tokens — decode reached the generation budget / decoder context (11)"},
      {"prompt exactly fills the context", 0, 10, nullptr, TRANSCRIBE_ERR_OUTPUT_TRUNCATED,
       "canary run: output truncated at 1 tokens"},
      {"prompt one token over the context", 0, 11, "the cat", TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "canary run: a 12-token decoder prompt does not fit the 11-token decoder context"},
      {"prompt with a prefix that fits", 0, 12, "the cat", TRANSCRIBE_ERR_OUTPUT_TRUNCATED,
       "canary run: output truncated at 1 tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    CanarySpec spec;
    spec.prompt_format = "canary2";
    spec.single_sp = true;
    spec.pos_emb_max_len = c.pos_emb_max_len;
    Loaded l;
    ASSERT_EQ(load_canary(write_canary(dir, spec), &l, 1, c.n_ctx), TRANSCRIBE_OK);
    // Opened after the load, so that messages from loading cannot satisfy the checks on the run.
    LogCapture log;
    transcribe_run_params rp = run_params("en");
    rp.prefix = c.prefix;
    const transcribe_status st = run_audio(l, canary_audio(16000), rp);
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_TRUE(decoded(st)) << log.dump();
    } else {
      EXPECT_EQ(st, c.status) << log.dump();
    }
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }

  }
}

// A decoder stuck on one token has to be stopped with its own status, and the text must keep one
// copy of the repeated block.
TEST(CanaryRun, RepetitionStopsWithTheRepeatsDropped) {
  TempDir dir;
  CanarySpec spec;
  // Long enough for the repetition to be recognised; in a short context the run would end as
  // truncated first.
  spec.max_position = 160;
  // A head bias no input outweighs: the decoder says "▁the" forever.
  const auto path = write_canary(dir, spec, "canary.gguf", [](GgufBuilder& b) {
    // One entry per vocabulary token. The edit runs after the fixture is filled, so this tensor
    // takes the place of the usual bias.
    std::vector<float> bias(33, 0.0f);
    bias[17] = 100.0f;
    b.add_tensor(cn::kDecHeadBias, GGML_TYPE_F32, {33}, bias);
  });
  Loaded l;
  ASSERT_EQ(load_canary(path, &l), TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(run_audio(l, canary_audio(16000), run_params("en")), TRANSCRIBE_ERR_OUTPUT_REPETITION);
  EXPECT_TRUE(log.contains("output began repeating a 1-token block")) << log.dump();
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "the");
}

// Runs one session four times: twice at one length, once longer, then at the first length again.
// The text must depend on the audio alone and not on what an earlier run left in the cache.
TEST(CanaryRun, CacheIsReusedForEqualEncoderLengthsOnly) {
  TempDir dir;
  Loaded l;
  ASSERT_EQ(load_canary(write_canary(dir, {}), &l), TRANSCRIBE_OK);
  const transcribe_run_params rp = run_params("en");
  ASSERT_TRUE(decoded(run_audio(l, canary_audio(16000), rp)));
  const std::string first = transcribe_full_text(l.session.get());
  // Kept for comparing identity. The session owns the buffer, so this pointer must not be used
  // once a different length has been run.
  ggml_backend_buffer_t buffer = l.state()->kv.buffer.get();
  ASSERT_TRUE(decoded(run_audio(l, canary_audio(16000), rp)));
  // The same buffer means that the second run did not allocate its cache again.
  EXPECT_EQ(l.state()->kv.buffer.get(), buffer);
  EXPECT_EQ(transcribe_full_text(l.session.get()), first);
  ASSERT_TRUE(decoded(run_audio(l, canary_audio(24000), rp)));
  // 24000 samples are 1.5 s: 151 mel frames, and 151 / 8 rounds up to 19.
  EXPECT_EQ(l.state()->kv.n_cross, 19);
  // Going back to the shorter length must not leave anything of the longer audio in the
  // cross-attention.
  ASSERT_TRUE(decoded(run_audio(l, canary_audio(16000), rp)));
  EXPECT_EQ(transcribe_full_text(l.session.get()), first);
}

// ---- Batches -------------------------------------------------------------------------------------

TEST(CanaryBatch, BatchedAndSerialPathsGiveTheSingleRunsResults) {
  TempDir dir;
  CanarySpec spec;
  spec.pos_emb_max_len = 20;  // 1.6 s: the 2.5-second utterance runs past it
  Loaded l;
  ASSERT_EQ(load_canary(write_canary(dir, spec), &l), TRANSCRIBE_OK);
  const transcribe_run_params rp = run_params("en");
  // Lengths differ and an empty member sits in the middle, so results that shift by one place or
  // stop at the first failure would be noticed.
  const std::vector<std::vector<float>> audio = {canary_audio(16000, 1), canary_audio(9000, 2), {},
                                                 canary_audio(40000, 3), canary_audio(12000, 4)};
  std::vector<transcribe_status> single_status;
  std::vector<std::string> single_text;
  for (const auto& a : audio) {
    // The expected outcome of an empty member is written in directly instead of being taken from a
    // run.
    if (a.empty()) {
      single_status.push_back(TRANSCRIBE_ERR_INVALID_ARGUMENT);
      single_text.emplace_back();
      continue;
    }
    single_status.push_back(run_audio(l, a, rp));
    // Copies the text, because the next run on the session replaces it.
    single_text.emplace_back(transcribe_full_text(l.session.get()));
  }
  // 40000 samples give 251 mel frames and so 32 encoder frames, against the 20 the spec allows.
  EXPECT_TRUE(decoded(single_status[3])) << "an utterance past the model's positions is transcribed";
  std::vector<const float*> ptrs;
  std::vector<int32_t> counts;
  for (const auto& a : audio) {
    // An empty vector's data() may or may not be null, so null is passed explicitly.
    ptrs.push_back(a.empty() ? nullptr : a.data());
    counts.push_back(static_cast<int32_t>(a.size()));
  }
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched decode" : "serial runs");
    const ScopedTestSwitch step(internal::set_step_graphs_for_testing, batched);
    // Drops what an earlier pass left, so the size check below counts results of this batch alone.
    l.state()->utterances.clear();
    // Calls the family's own batch entry directly. It reports OK for the batch as a whole even
    // though one member fails; that failure is in the member's status.
    ASSERT_EQ(kCanaryOps.run_batch(l.session.get(), ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), &rp),
              TRANSCRIBE_OK);
    const auto& u = l.state()->utterances;
    ASSERT_EQ(u.size(), audio.size());
    for (size_t i = 0; i < u.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(u[i].status, single_status[i]);
      EXPECT_EQ(u[i].text, single_text[i]);
      // A member counts as having a result exactly when its single run gave text.
      EXPECT_EQ(u[i].has_result, !single_text[i].empty());
    }
  }
}

// On the batched path, with nothing left to decode, the call must still succeed and fill one entry
// per member instead of returning early with none.
TEST(CanaryBatch, EmptyBatchMembersEachCarryTheirStatus) {
  TempDir dir;
  Loaded l;
  ASSERT_EQ(load_canary(write_canary(dir, {}), &l), TRANSCRIBE_OK);
  const ScopedTestSwitch step(internal::set_step_graphs_for_testing, true);
  const transcribe_run_params rp = run_params("en");
  const float* ptrs[] = {nullptr, nullptr, nullptr};
  const int32_t counts[] = {0, 0, 0};
  ASSERT_EQ(kCanaryOps.run_batch(l.session.get(), ptrs, counts, 3, &rp), TRANSCRIBE_OK);
  ASSERT_EQ(l.state()->utterances.size(), 3u);
  for (const auto& u : l.state()->utterances) {
    EXPECT_EQ(u.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(u.has_result);
  }
}

}  // namespace
