// Loading whisper models from GGUF files: the keys and their checks, the vocabulary's special
// ids, the language table, the capabilities, sessions and their caches.

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/whisper/model.h"
#include "engine/models/whisper/names.h"
#include "engine/models/whisper/whisper_test_model.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::whisper;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::WhisperSpec;
using velto::testing_support::TempDir;
namespace nm = transcribe::whisper::names;

// Builds small whisper models on the spot, loads them through the public C interface and compares
// what the loader made of them, or the status and log line of its refusal, with fixed
// expectations. A test describes a model with a spec, may change the filled builder through an
// edit, and has the result written to a temporary file and loaded. The loads of one test share the
// directory, the file counter and the captured log, so a loop that judges each case by its own log
// lines has to clear the log first. The last tests go beyond loading, to session parameters, the
// element type chosen for the caches, and the caches' sizes, names and initial contents.
class WhisperLoadTest : public ::testing::Test {
 protected:
  // Writes the described test model, changed by `edit`, and loads it through the flat interface.
  transcribe_status load(const WhisperSpec& spec, const std::function<void(GgufBuilder&)>& edit,
                         transcribe_model_ptr* out) {
    GgufBuilder b;
    velto::engine_testing::fill_whisper_model(b, spec);
    // The edit runs on a builder that already holds the complete model, so it can remove or
    // overwrite keys and tensors; run before the fill, its changes would be lost or have nothing
    // to act on.
    if (edit) edit(b);
    // The counter gives each load a file of its own, m0.gguf, m1.gguf and so on, so no load writes
    // over the file of an earlier one.
    const std::filesystem::path path = dir_.path() / ("m" + std::to_string(n_files_++) + ".gguf");
    // A non-fatal check, because gtest's ASSERT macros return without a value and this function
    // has to return a status.
    EXPECT_TRUE(b.write(path));
    transcribe_model* model = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &model);
    // The caller's pointer takes whatever the loader left, after a failure too. The raw pointer
    // starts as null, so the refusal tests can see that nothing was handed out.
    out->reset(model);
    return st;
  }
  // The cast is unchecked and the result is dereferenced, so this may be called only after a load
  // that succeeded with a whisper model.
  static const WhisperModel& whisper(const transcribe_model_ptr& m) {
    return *static_cast<const WhisperModel*>(m.get());
  }

  // The tests hold their models as locals, which are released before the fixture's members and so
  // before this directory goes.
  TempDir dir_;
  LogCapture log_;
  int n_files_ = 0;
};

// Follows the values of one unedited file to the places where they end up: the hyperparameters,
// the ids kept on the model itself, the language table, the weights, and the capabilities as a
// caller of the C interface sees them.
TEST_F(WhisperLoadTest, ModelLoadsWithItsSpecialIdsLanguagesAndCapabilities) {
  WhisperSpec spec;
  spec.languages = {"en", "de", "fr"};
  // The expected ids are computed from the very spec the file is built from, once its languages
  // are set, so they stay in step with it where literals would not.
  const auto ids = velto::engine_testing::whisper_special_ids(spec);
  transcribe_model_ptr model;
  ASSERT_EQ(load(spec, nullptr, &model), TRANSCRIBE_OK) << log_.dump();
  const WhisperModel& m = whisper(model);
  EXPECT_EQ(m.variant, "whisper");
  EXPECT_EQ(m.hparams.vocab_size, ids.vocab_size);
  EXPECT_EQ(m.hparams.sot_token_id, ids.sot);
  EXPECT_EQ(m.hparams.no_timestamps_token_id, ids.notimestamps);
  EXPECT_EQ(m.hparams.transcribe_token_id, ids.transcribe);
  EXPECT_EQ(m.hparams.translate_token_id, ids.translate);
  EXPECT_EQ(m.eot_id, ids.eot);
  EXPECT_EQ(m.startofprev_id, ids.startofprev);
  EXPECT_EQ(m.hparams.n_samples, 32000);
  EXPECT_EQ(m.hparams.nb_max_frames, 200);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 7, ids.startoflm, ids.nospeech}), m.hparams.suppress_tokens);
  EXPECT_EQ((std::vector<std::string>{"en", "de", "fr"}), m.language_codes);
  // Language tokens follow each other in the order of the list: "de" is the second code, so its id
  // is first_language + 1, and the piece at that id is looked up below as a cross-check.
  EXPECT_EQ((std::vector<int32_t>{ids.first_language, ids.first_language + 1, ids.first_language + 2}),
            m.language_token_ids);
  EXPECT_EQ(m.vocab.token_to_piece(ids.first_language + 1), "<|de|>");
  EXPECT_EQ(m.weights.enc.layers.size(), 1u);
  EXPECT_EQ(m.weights.dec_blocks.size(), 1u);
  // This spec asks for no front-end tables, so the filterbank weight stays null, yet the mel front
  // end has to exist all the same.
  EXPECT_EQ(m.weights.mel_filterbank, nullptr);
  ASSERT_TRUE(m.mel.has_value());

  transcribe_capabilities caps{};
  caps.struct_size = sizeof caps;
  ASSERT_EQ(transcribe_model_get_capabilities(model.get(), &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.native_sample_rate, 16000);
  EXPECT_EQ(caps.max_timestamp_kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  EXPECT_TRUE(caps.supports_language_detect);
  EXPECT_TRUE(caps.supports_translate);
  EXPECT_FALSE(caps.supports_streaming);
  // Fatal on a wrong count, because the next line reads the third entry.
  ASSERT_EQ(caps.n_languages, 3);
  EXPECT_STREQ(caps.languages[2], "fr");
  struct Feature {
    int32_t bit;
    bool on;
  } features[] = {{TRANSCRIBE_FEATURE_INITIAL_PROMPT, true},     {TRANSCRIBE_FEATURE_LANGUAGE_DETECT, true},
                  {TRANSCRIBE_FEATURE_TRANSLATE, true},          {TRANSCRIBE_FEATURE_TIMESTAMPS, true},
                  {TRANSCRIBE_FEATURE_PNC, false},               {TRANSCRIBE_FEATURE_ITN, false},
                  {TRANSCRIBE_FEATURE_DIARIZATION, false},       {TRANSCRIBE_FEATURE_VOCABULARY, true},
                  {TRANSCRIBE_FEATURE_CONTEXT_PROMPT, true},     {TRANSCRIBE_FEATURE_INSTRUCT, false},
                  {TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX, true}};
  // The call answers with an int, so the expectation is spelled as 1 or 0; the streamed bit tells
  // which feature failed.
  for (const Feature& f : features) EXPECT_EQ(transcribe_model_supports(model.get(), f.bit), f.on ? 1 : 0) << f.bit;
}

// What a file may leave out or spell differently and still load, and what the loader makes of it.
TEST_F(WhisperLoadTest, OptionalKeysTakeTheirDefaults) {
  WhisperSpec spec;
  // One spec and one set of ids serve all the cases, since the cases differ only in their edits.
  // Some checks hold a reference to these ids, so they must outlive the loop.
  const auto ids = velto::engine_testing::whisper_special_ids(spec);
  // The edit changes the file and the check looks at the loaded model; the load between them has
  // to succeed in each case.
  struct Case {
    const char* name;
    std::function<void(GgufBuilder&)> edit;
    std::function<void(const WhisperModel&)> check;
  } cases[] = {
      {"no sot id: the decoder start", [](GgufBuilder& b) { b.remove_key(nm::kSotTokenId); },
       [&](const WhisperModel& m) { EXPECT_EQ(m.hparams.sot_token_id, ids.sot); }},
      {"no startofprev id: the tokenizer's piece", [](GgufBuilder& b) { b.remove_key(nm::kPrevSotTokenId); },
       [&](const WhisperModel& m) {
         // The hyperparameter records that the key was absent, as -1, while the id that was found
         // through the tokenizer's piece is kept apart in startofprev_id.
         EXPECT_EQ(m.hparams.prev_sot_token_id, -1);
         EXPECT_EQ(m.startofprev_id, ids.startofprev);
       }},
      {"no window keys: zero", [](GgufBuilder& b) {
         b.remove_key(nm::kFrontendNSamples).remove_key(nm::kFrontendNbMaxFrames).remove_key(nm::kFrontendChunkLength);
       },
       [](const WhisperModel& m) { EXPECT_EQ(m.hparams.n_samples + m.hparams.nb_max_frames, 0); }},
      {"no end of text in the tokenizer: 50257", [](GgufBuilder& b) { b.remove_key("tokenizer.ggml.eos_token_id"); },
       [](const WhisperModel& m) { EXPECT_EQ(m.eot_id, 50257); }},
      {"a unigram tokenizer is read as gpt2", [](GgufBuilder& b) { b.set_str("tokenizer.ggml.model", "unigram"); },
       [](const WhisperModel& m) {
         // Both the stored name and the kind must change, or code that looks at one would disagree
         // with code that looks at the other.
         EXPECT_EQ(m.vocab.model, "gpt2");
         EXPECT_EQ(m.vocab.kind, transcribe::kTokenizerByteBpe);
       }},
      {"without language detection the codes have no ids",
       [](GgufBuilder& b) {
         // The vocabulary has no piece for "xx". With detection on, the same list is refused in
         // BadFilesAreRefusedWithTheReason; with it off, the codes are kept and no ids are looked
         // up for them.
         b.set_bool(nm::kCapLangDetect, false);
         b.set_str_array("general.languages", {"en", "xx"});
       },
       [](const WhisperModel& m) {
         EXPECT_FALSE(m.capabilities.supports_language_detect);
         EXPECT_EQ((std::vector<std::string>{"en", "xx"}), m.language_codes);
         EXPECT_TRUE(m.language_token_ids.empty());
       }},
      {"no capability keys: the family's defaults",
       [](GgufBuilder& b) { b.remove_key(nm::kCapLangDetect).remove_key(nm::kCapTranslate); },
       [](const WhisperModel& m) {
         // The capabilities fall back to true although the hyperparameter of the missing key reads
         // false, so the two must not be taken for the same value.
         EXPECT_TRUE(m.capabilities.supports_language_detect);
         EXPECT_TRUE(m.capabilities.supports_translate);
         EXPECT_FALSE(m.hparams.cap_translate);
       }},
      {"translation switched off", [](GgufBuilder& b) { b.set_bool(nm::kCapTranslate, false); },
       [](const WhisperModel& m) { EXPECT_FALSE(m.capabilities.supports_translate); }},
      {"plain hann window and a variant", [](GgufBuilder& b) { b.set_str(nm::kFrontendWindow, "hann").set_str("stt.variant", "tiny.en"); },
       [](const WhisperModel& m) { EXPECT_EQ(m.variant, "tiny.en"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The model lives for one pass of the loop, long enough for the check to look into it.
    transcribe_model_ptr model;
    ASSERT_EQ(load(spec, c.edit, &model), TRANSCRIBE_OK) << log_.dump();
    c.check(whisper(model));
  }
}

// With tables in the file, the front end has to take its filters and window from them; the
// configuration is compared as well, because the tables only fit the sizes it states.
TEST_F(WhisperLoadTest, FrontEndFollowsTheFileAndItsTables) {
  WhisperSpec spec;
  spec.frontend_tables = true;
  transcribe_model_ptr model;
  ASSERT_EQ(load(spec, nullptr, &model), TRANSCRIBE_OK) << log_.dump();
  const WhisperModel& m = whisper(model);
  ASSERT_TRUE(m.mel.has_value());
  const transcribe::MelFrontendConfig& c = m.mel->config();
  EXPECT_EQ(c.normalize, "per_utterance");
  EXPECT_EQ(c.window, "hann_periodic");
  EXPECT_EQ(c.pad_mode, "reflect");
  EXPECT_EQ(c.n_fft, 400);
  EXPECT_EQ(c.hop_length, 160);
  EXPECT_EQ(c.num_mels, 16);
  EXPECT_FLOAT_EQ(c.global_log_mel_max, 1.5f);
  // The file's tables, not computed ones: the same values the weights hold.
  std::vector<float> filters(ggml_nelements(m.weights.mel_filterbank)), window(400);
  // Weights sit in a backend buffer, so they are copied out through the backend call and not read
  // through a plain pointer.
  ggml_backend_tensor_get(m.weights.mel_filterbank, filters.data(), 0, filters.size() * sizeof(float));
  ggml_backend_tensor_get(m.weights.window, window.data(), 0, window.size() * sizeof(float));
  EXPECT_EQ(m.mel->mel_filters(), filters);
  // A fatal size check protects the indexing below. The window's elements are narrowed to float
  // before the comparison, while the filters above are compared exactly as they are.
  ASSERT_EQ(m.mel->analysis_window().size(), window.size());
  for (size_t i = 0; i < window.size(); ++i) EXPECT_FLOAT_EQ(static_cast<float>(m.mel->analysis_window()[i]), window[i]) << i;
}

// Every refusal: status 4 and the line that says why.
TEST_F(WhisperLoadTest, BadFilesAreRefusedWithTheReason) {
  WhisperSpec spec;
  const auto ids = velto::engine_testing::whisper_special_ids(spec);
  // Valid ids run from 0 to V - 1, so V itself is the smallest id that has to be refused.
  const uint32_t V = static_cast<uint32_t>(ids.vocab_size);
  // The message is the part of the log line to look for, in some cases just the key or tensor
  // name. The last field gives the tokenizer pieces whose ids lie beyond the decoder's vocabulary.
  struct Case {
    const char* name;
    std::function<void(GgufBuilder&)> edit;
    std::string message;
    std::vector<std::string> pieces_past_vocab = {};
  };
  // Each entry spoils one thing in a model that otherwise loads, so a refusal can be put down to
  // that one change.
  const Case cases[] = {
      {"required key missing", [](GgufBuilder& b) { b.remove_key(nm::kEncNHeads); },
       "whisper: required KV \"stt.whisper.encoder.n_heads\" missing or wrong type"},
      {"required key signed", [](GgufBuilder& b) { b.set_i32(nm::kDecVocabSize, 5); },
       "whisper: required KV \"stt.whisper.decoder.vocab_size\" missing or wrong type"},
      {"optional id of another type", [](GgufBuilder& b) { b.set_str(nm::kTranslateTokenId, "x"); },
       "whisper: KV stt.whisper.translate_token_id has wrong type"},
      {"suppress list not int32", [](GgufBuilder& b) { b.set_str_array(nm::kSuppressTokens, {"a"}); },
       "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
      {"optional float of another type", [](GgufBuilder& b) { b.set_u32(nm::kFrontendFMax, 8000); },
       "whisper: KV stt.frontend.f_max has wrong type"},
      {"optional bool of another type", [](GgufBuilder& b) { b.set_u32(nm::kFrontendCenter, 1); },
       "whisper: optional KV \"stt.frontend.center\" has wrong type"},
      {"encoder size zero", [](GgufBuilder& b) { b.set_u32(nm::kEncMaxSourcePositions, 0); },
       "whisper: encoder hparams must be positive"},
      {"encoder heads", [](GgufBuilder& b) { b.set_u32(nm::kEncNHeads, 3); },
       "whisper: encoder d_model (16) not divisible by n_heads (3)"},
      {"decoder size zero", [](GgufBuilder& b) { b.set_u32(nm::kDecFfnDim, 0); },
       "whisper: decoder hparams must be positive"},
      {"decoder heads", [](GgufBuilder& b) { b.set_u32(nm::kDecNHeads, 5); },
       "whisper: decoder d_model (16) not divisible by n_heads (5)"},
      {"widths differ", [](GgufBuilder& b) { b.set_u32(nm::kDecDModel, 32); },
       "whisper: encoder d_model (16) != decoder d_model (32); cross-attention would mismatch"},
      {"activation", [](GgufBuilder& b) { b.set_str(nm::kDecActivation, "relu"); },
       "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
      {"untied output", [](GgufBuilder& b) { b.set_bool(nm::kDecTieWordEmbeddings, false); },
       "tie_word_embeddings=false is not supported"},
      {"scaled embedding", [](GgufBuilder& b) { b.set_bool(nm::kDecScaleEmbedding, true); },
       "scale_embedding=true is not supported"},
      {"window length", [](GgufBuilder& b) { b.set_u32(nm::kFrontendWinLength, 320); },
       "whisper: frontend win_length (320) != n_fft (400); only full-length window is supported"},
      {"hop zero", [](GgufBuilder& b) { b.set_u32(nm::kFrontendHopLength, 0); },
       "whisper: frontend dimensions must be positive"},
      {"mel count", [](GgufBuilder& b) { b.set_u32(nm::kFrontendNumMels, 80); },
       "whisper: frontend num_mels (80) != encoder num_mel_bins (16)"},
      {"front-end type", [](GgufBuilder& b) { b.set_str(nm::kFrontendType, "fbank"); },
       "whisper: unsupported frontend type \"fbank\" (only \"mel\")"},
      {"window", [](GgufBuilder& b) { b.set_str(nm::kFrontendWindow, "hamming"); },
       "whisper: unsupported frontend window \"hamming\""},
      {"normalisation", [](GgufBuilder& b) { b.set_str(nm::kFrontendNormalize, "per_feature"); },
       "whisper: unsupported frontend normalize \"per_feature\""},
      {"mel norm", [](GgufBuilder& b) { b.set_str(nm::kFrontendMelNorm, "htk"); },
       "whisper: unsupported frontend mel_norm \"htk\""},
      {"pad mode", [](GgufBuilder& b) { b.set_str(nm::kFrontendPadMode, "constant"); },
       "whisper: unsupported frontend pad_mode \"constant\""},
      {"not centred", [](GgufBuilder& b) { b.set_bool(nm::kFrontendCenter, false); },
       "whisper: non-centered STFT is not supported"},
      {"dither", [](GgufBuilder& b) { b.set_f32(nm::kFrontendDither, 1e-5f); },
       "whisper: stt.frontend.dither=1e-05 is not supported"},
      // Ids past the embedding would abort the worker at the first decoding step.
      {"start id past the vocabulary", [V](GgufBuilder& b) { b.set_u32(nm::kDecoderStartTokenId, V); },
       "whisper: decoder_start_token_id " + std::to_string(V) + " is outside the vocabulary"},
      {"sot id past the vocabulary", [V](GgufBuilder& b) { b.set_u32(nm::kSotTokenId, V + 7); },
       "whisper: sot_token_id"},
      {"no-timestamps id past the vocabulary", [V](GgufBuilder& b) { b.set_u32(nm::kNoTimestampsTokenId, V); },
       "whisper: no_timestamps_token_id"},
      {"task id past the vocabulary", [V](GgufBuilder& b) { b.set_u32(nm::kTranscribeTokenId, V + 1); },
       "whisper: transcribe_token_id"},
      {"startofprev id past the vocabulary", [](GgufBuilder& b) { b.set_u32(nm::kPrevSotTokenId, 1u << 20); },
       "whisper: prev_sot_token_id 1048576 is outside the vocabulary"},
      {"end of text past the vocabulary", [V](GgufBuilder& b) { b.set_u32("tokenizer.ggml.eos_token_id", V); },
       "\"tokenizer.ggml.eos_token_id\" = " + std::to_string(V) + " is not an id of the"},
      {"language piece past the vocabulary",
       [](GgufBuilder& b) {
         // Here the tokenizer does have the piece, added through the last field at id V, so the
         // lookup succeeds and the range check has to catch it.
         b.set_str_array("general.languages", {"en", "xx"});
       },
       "whisper: <|xx|> " + std::to_string(V) + " is outside the vocabulary",
       {"<|xx|>"}},
      {"language without its piece",
       [](GgufBuilder& b) {
         // The same list without the extra piece: now the lookup itself fails, and the message
         // names the language.
         b.set_str_array("general.languages", {"en", "xx"});
       },
       "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"},
      {"filterbank of another mel count",
       [](GgufBuilder& b) {
         // 201 is n_fft / 2 + 1 for an n_fft of 400, so the frequency side fits; the 128 mels
         // against the model's 16 are what is wrong.
         b.add_random_tensor(nm::kFrontendMelFilterbank, GGML_TYPE_F32, {201, 128}, 3);
       },
       "frontend.mel_filterbank"},
      {"missing weight", [](GgufBuilder& b) { b.remove_tensor("dec.blocks.0.cross_attn.v.bias"); },
       "whisper: missing tensor \"dec.blocks.0.cross_attn.v.bias\""},
      {"weight of another shape",
       [](GgufBuilder& b) {
         b.add_random_tensor("enc.blocks.0.ffn.fc1.weight", GGML_TYPE_F32, {16, 16}, 3);
       },
       "enc.blocks.0.ffn.fc1.weight"},
      {"bias of a matrix type", [](GgufBuilder& b) { b.add_random_tensor("enc.conv.1.bias", GGML_TYPE_F16, {16}, 3); },
       "enc.conv.1.bias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captured lines pile up over the loop, and without this a message from an earlier case could
    // satisfy the check of a later one.
    log_.clear();
    // A copy, so the extra pieces of one case do not reach the next.
    WhisperSpec s = spec;
    s.pieces_past_vocab = c.pieces_past_vocab;
    transcribe_model_ptr model;
    EXPECT_EQ(load(s, c.edit, &model), TRANSCRIBE_ERR_GGUF_LOAD);
    // A refusal must leave the caller no model, not even a partly loaded one.
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
  }
}

TEST_F(WhisperLoadTest, SessionsTakeTheirParametersAndRefuseOtherModels) {
  transcribe_model_ptr model;
  ASSERT_EQ(load(WhisperSpec{}, nullptr, &model), TRANSCRIBE_OK) << log_.dump();
  transcribe_session_params sp;
  // The init call fills the whole struct, so the fields under test are set after it.
  transcribe_session_params_init(&sp);
  sp.n_threads = 3;
  sp.kv_type = 2;
  transcribe_session* raw = nullptr;
  ASSERT_EQ(transcribe_session_init(model.get(), &sp, &raw), TRANSCRIBE_OK);
  // Declared after the model, the session is destroyed before it.
  transcribe_session_ptr session(raw);
  const auto* s = static_cast<const WhisperSession*>(session.get());
  EXPECT_EQ(s->n_threads, 3);
  EXPECT_EQ(s->kv_type, 2);
  // Creating a session allocates no caches; it just records the type they are to have.
  EXPECT_TRUE(s->kv.empty());

  transcribe_model other;  // a model of no family
  transcribe_session* none = nullptr;
  // Calls the whisper family's own function and not the flat interface, so the refusal tested is
  // the one made here.
  EXPECT_EQ(session_init(&other, &sp, &none), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(none, nullptr);
}

// A kv_type of 1 gives F32 and 2 gives F16 whatever the weights are. With 0 the decoder's matrices
// decide: F32 stays F32, while F16 and the quantised Q8_0 both give F16.
TEST_F(WhisperLoadTest, CacheTypeFollowsTheSessionOrTheDecoderWeights) {
  struct Case {
    ggml_type matrix;
    int32_t kv_type;
    ggml_type expected;
  } cases[] = {
      {GGML_TYPE_F32, 0, GGML_TYPE_F32}, {GGML_TYPE_F16, 0, GGML_TYPE_F16}, {GGML_TYPE_Q8_0, 0, GGML_TYPE_F16},
      {GGML_TYPE_Q8_0, 1, GGML_TYPE_F32}, {GGML_TYPE_F32, 2, GGML_TYPE_F16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ggml_type_name(c.matrix)) + " kv_type " + std::to_string(c.kv_type));
    WhisperSpec spec;
    spec.d_model = 32;  // quantised rows are blocks of 32
    // Also a multiple of 32, so that the rows of the feed-forward matrices divide into whole
    // blocks.
    spec.ffn_dim = 64;
    spec.matrix_type = c.matrix;
    transcribe_model_ptr model;
    ASSERT_EQ(load(spec, nullptr, &model), TRANSCRIBE_OK) << log_.dump();
    EXPECT_EQ(kv_cache_type(whisper(model), c.kv_type), c.expected);
  }
}

TEST_F(WhisperLoadTest, CachesHaveTheirSizesNamesAndStartAtZero) {
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  // L layers of D values for C positions: a self-attention cache tensor for one utterance has 2 *
  // 8 * 16 = 256 elements.
  const int32_t L = 2, D = 8, C = 16;
  // A single cache rounds its cross length up to a multiple of 256, so 100 and 256 both get 256
  // and 257 gets 512. The batched cache keeps the 100 as it is and holds 2 * 8 * 100 * 3 = 4800
  // elements for its three utterances.
  struct Case {
    int32_t n_cross, batch;
    ggml_type type;
    int64_t self_n, cross_n;
    const char* self_k_name;
    const char* cross_v_name;
  } cases[] = {
      {100, 1, GGML_TYPE_F16, int64_t{L} * D * C, int64_t{L} * D * 256, "kv_self_k", "kv_cross_v"},
      {256, 1, GGML_TYPE_F32, int64_t{L} * D * C, int64_t{L} * D * 256, "kv_self_k", "kv_cross_v"},
      {257, 1, GGML_TYPE_F32, int64_t{L} * D * C, int64_t{L} * D * 512, "kv_self_k", "kv_cross_v"},
      {100, 3, GGML_TYPE_F16, int64_t{L} * D * C * 3, int64_t{L} * D * 100 * 3, "kv_self_k_b", "kv_cross_v_b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n_cross) + " x " + std::to_string(c.batch));
    WhisperKvCache kv;
    ASSERT_TRUE(kv_cache_init_batched(&kv, cpu, C, c.n_cross, D, L, c.batch, c.type));
    EXPECT_EQ(ggml_nelements(kv.self_v), c.self_n);
    EXPECT_EQ(ggml_nelements(kv.cross_k), c.cross_n);
    EXPECT_EQ(kv.self_k->type, c.type);
    EXPECT_STREQ(ggml_get_name(kv.self_k), c.self_k_name);
    EXPECT_STREQ(ggml_get_name(kv.cross_v), c.cross_v_name);
    // The length asked for is kept beside the padded tensors: 100 here, even where the tensor has
    // room for 256.
    EXPECT_EQ(kv.n_cross, c.n_cross);
    EXPECT_EQ(kv.batch, c.batch);
    // The host buffer starts as 0xFF, so zeros found in it can only have come from the cache's
    // memory.
    std::vector<uint8_t> bytes(ggml_nbytes(kv.cross_v), 0xFF);
    ggml_backend_tensor_get(kv.cross_v, bytes.data(), 0, bytes.size());
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<std::ptrdiff_t>(bytes.size()));
  }
  WhisperKvCache bad;
  // An unsupported type has to leave the cache empty. The message prints the type as its number in
  // ggml's enumeration.
  EXPECT_FALSE(kv_cache_init(&bad, cpu, C, 10, D, L, GGML_TYPE_Q8_0));
  EXPECT_TRUE(bad.empty());
  EXPECT_TRUE(log_.contains("whisper kv_cache: unsupported kv_type=8 (only F16/F32)")) << log_.dump();
  // The same object can be tried again after the first refusal; the batched call reports under a
  // prefix of its own.
  EXPECT_FALSE(kv_cache_init_batched(&bad, cpu, C, 10, D, L, 2, GGML_TYPE_BF16));
  EXPECT_TRUE(log_.contains("whisper kv_cache(batched): unsupported kv_type=30")) << log_.dump();

  WhisperEncoderOutput enc;
  ASSERT_TRUE(enc_out_init(&enc, cpu, D, 50));
  EXPECT_STREQ(ggml_get_name(enc.enc_out), "enc_out");
  // ggml lists the fastest-varying dimension first, so this is the width of one position and the
  // next line the number of positions.
  EXPECT_EQ(enc.enc_out->ne[0], D);
  EXPECT_EQ(enc.enc_out->ne[1], 50);
  EXPECT_EQ(enc.enc_out->type, GGML_TYPE_F32);
  // The output's buffer belongs to the backend, so it is released by assigning an empty value
  // before the backend goes. The backend is a raw handle and has to be freed by hand; the caches
  // of the loop are gone by then.
  enc = WhisperEncoderOutput{};
  ggml_backend_free(cpu);
}

}  // namespace
