// The qwen3_asr family on small model files: loading and its refusals, the chunk arithmetic and
// position table, the prompt, language hint and transcript parsing, runs through the flat
// interface (language detection, a forced language, context, 17 / 18 / 19), batch = single, and
// the front end, the encoder and the logits of every decode step (one run, and lock-step lanes
// of unequal prompts) against an independent numpy forward pass.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/core/dump.h"
#include "engine/decoding/repetition_guard.h"
#include "engine/decoding/speech_lm.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/qwen3_asr/encoder.h"
#include "engine/models/qwen3_asr/model.h"
#include "engine/models/qwen3_asr/names.h"
#include "engine/models/qwen3_asr/qwen3_asr_test_model.h"
#include "engine/testing/decode_steps.h"
#include "engine/testing/family_checks.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::qwen3_asr;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::Qwen3AsrSpec;
using velto::engine_testing::qwen3_asr_test_id;
using velto::testing_support::TempDir;

std::vector<float> qa_chirp(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 200, 900, seed); }

struct QaLoaded : velto::engine_testing::LoadedModel {
  QwenAsrSession* s() const { return static_cast<QwenAsrSession*>(session.get()); }
  const QwenAsrModel* m() const { return static_cast<const QwenAsrModel*>(model.get()); }
};

transcribe_status qa_load(const std::filesystem::path& path, QaLoaded* out, int32_t context_limit = 0) {
  return velto::engine_testing::load_with_session(path, out, {.context_limit = context_limit});
}

transcribe_status qa_write_and_load(const TempDir& dir, const Qwen3AsrSpec& spec, QaLoaded* out,
                                    const std::function<void(GgufBuilder&)>& edit = {}, int32_t context_limit = 0,
                                    const std::filesystem::path& dump = {}) {
  GgufBuilder b;
  fill_qwen3_asr_model(b, spec, dump);
  if (edit) edit(b);
  const auto path = dir.path() / "qwen3_asr.gguf";
  if (!b.write(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  return qa_load(path, out, context_limit);
}

struct QaRun {
  transcribe_status status;
  std::string text, raw, language;
};

QaRun qa_run(const QaLoaded& l, const std::vector<float>& audio, const char* language = nullptr,
             std::vector<const char*> vocabulary = {}, const char* prompt = nullptr) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = language;
  rp.vocabulary = vocabulary.empty() ? nullptr : vocabulary.data();
  rp.n_vocabulary = static_cast<int32_t>(vocabulary.size());
  rp.prompt = prompt;
  QaRun r;
  r.status = transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp);
  const char* t = transcribe_full_text(l.session.get());
  const char* raw = transcribe_raw_text(l.session.get());
  const char* lang = transcribe_detected_language(l.session.get());
  r.text = t ? t : "";
  r.raw = raw ? raw : "";
  r.language = lang ? lang : "";
  return r;
}

std::vector<float> qa_read_f32(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

double qa_max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return INFINITY;
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(double(a[i]) - b[i]));
  return worst;
}

// The random decoders' layer gain: enough that their greedy tokens wander instead of repeating.
constexpr float kQaRandomGain = 20.0f;

class QaScopedEnv {
 public:
  QaScopedEnv(const char* name, const char* value) : name_(name) {
    setenv(name, value, 1);
    transcribe::internal::repetition_guard_reset_switch();
  }
  ~QaScopedEnv() {
    unsetenv(name_);
    transcribe::internal::repetition_guard_reset_switch();
  }
  QaScopedEnv(const QaScopedEnv&) = delete;
  QaScopedEnv& operator=(const QaScopedEnv&) = delete;

 private:
  const char* name_;
};

TEST(Qwen3Asr, LoadsWithItsCapabilitiesAndContextBudget) {
  TempDir dir;
  QaLoaded l;
  LogCapture log;
  ASSERT_EQ(qa_write_and_load(dir, {}, &l), TRANSCRIBE_OK) << log.dump();
  EXPECT_STREQ(transcribe_model_arch_string(l.model.get()), "qwen3_asr");
  EXPECT_STREQ(transcribe_model_variant_string(l.model.get()), "qwen3-asr");
  EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_VOCABULARY), 1);
  EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_CONTEXT_PROMPT), 1);
  // hop 160 at 16 kHz, 4096 positions: (4096 - 304) audio tokens of 80 ms.
  EXPECT_EQ(l.m()->capabilities.max_audio_ms, int64_t{160} * (4096 - 304) * 8000 / 16000);
  const transcribe::ContextBudget& cb = l.m()->context_budget;
  EXPECT_TRUE(cb.present);
  EXPECT_EQ(cb.context_length, 4096);
  EXPECT_EQ(cb.prompt_reserve, 48);
  EXPECT_EQ(cb.output_reserve, 256);
  EXPECT_DOUBLE_EQ(cb.audio_ms_per_token, 80.0);
  EXPECT_EQ(cb.kv_values_per_position, 2 * 8 * 2 * 2);
}

TEST(Qwen3Asr, RefusesBrokenFiles) {
  namespace qn = names;
  const int32_t vocab = static_cast<int32_t>(velto::engine_testing::qwen3_asr_test_pieces().size());
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> edit;
    transcribe_status status;
    const char* message;
  };
  const Case cases[] = {
      {"tied head off", [](GgufBuilder& b) { b.set_bool(qn::kDecTieEmbeddings, false); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "tie_word_embeddings=false is not supported"},
      {"mrope not interleaved", [](GgufBuilder& b) { b.set_bool(qn::kDecMropeInterleaved, false); },
       TRANSCRIBE_ERR_GGUF_LOAD, "dec_rope_mrope_interleaved=false"},
      {"chunk_length a string", [](GgufBuilder& b) { b.set_str(qn::kFeChunkLength, "30"); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
      {"front end bins differ", [](GgufBuilder& b) { b.set_u32(qn::kFeNumMels, 20); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "frontend num_mels (20) != encoder num_mel_bins (16)"},
      {"encoder width 2", [](GgufBuilder& b) { b.set_u32(qn::kEncDModel, 2); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "encoder d_model (2) must be even and at least 4"},
      {"audio id past the vocabulary", [vocab](GgufBuilder& b) { b.set_u32(qn::kAudioTokenId, vocab); },
       TRANSCRIBE_ERR_GGUF_LOAD, "audio_token_id"},
      {"audio end id past the vocabulary", [](GgufBuilder& b) { b.set_u32(qn::kAudioEndTokenId, 1u << 20); },
       TRANSCRIBE_ERR_GGUF_LOAD, "audio_end_token_id"},
      {"gelu decoder", [](GgufBuilder& b) { b.set_str(qn::kDecHiddenAct, "gelu"); }, TRANSCRIBE_ERR_GGUF_LOAD,
       "unsupported decoder hidden_act \"gelu\""},
      {"BF16 convolution", [](GgufBuilder& b) { b.add_tensor("enc.conv.1.weight", GGML_TYPE_BF16, {3, 3, 4, 4}); },
       TRANSCRIBE_ERR_GGUF_LOAD, "enc.conv.1.weight"},
      {"gate and up of two types",
       [](GgufBuilder& b) { b.add_random_tensor("dec.blocks.1.ffn.gate.weight", GGML_TYPE_Q8_0, {32, 48}, 5); },
       TRANSCRIBE_ERR_GGUF_LOAD, "ffn gate/up dtype mismatch at layer 1"},
      {"embedding one row long", [vocab](GgufBuilder& b) { b.add_tensor(qn::kTokenEmbd, GGML_TYPE_F32, {32, vocab + 1}); },
       TRANSCRIBE_ERR_GGUF_LOAD, "dec.token_embd.weight ne[1]"},
      {"no line-feed piece",
       [](GgufBuilder& b) {
         auto pieces = velto::engine_testing::qwen3_asr_test_pieces();
         pieces[10] = "LF";
         b.set_str_array("tokenizer.ggml.tokens", pieces);
       },
       TRANSCRIBE_ERR_GGUF_LOAD, "chat-template piece \"\xC4\x8A\" not in tokenizer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    QaLoaded l;
    LogCapture log;
    EXPECT_EQ(qa_write_and_load(dir, {}, &l, c.edit), c.status);
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(Qwen3Asr, ChunkGeometryAndPositions) {
  Hparams hp;
  hp.enc_n_window = 50;
  struct Case {
    int32_t frames, n_chunks, last_frames, last_after, padded, valid, unchunked;
  };
  const Case cases[] = {{250, 3, 50, 7, 39, 33, 32}, {100, 1, 100, 13, 13, 13, 13}, {1, 1, 1, 1, 13, 1, 1},
                        {0, 0, 0, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    const ChunkGeometry g = chunk_geometry(c.frames, hp);
    EXPECT_EQ(g.chunk_frames, 100);
    EXPECT_EQ(g.n_chunks, c.n_chunks);
    EXPECT_EQ(g.last_frames, c.last_frames);
    EXPECT_EQ(g.last_aftercnn, c.last_after);
    EXPECT_EQ(g.padded_tokens, c.padded);
    EXPECT_EQ(g.valid_tokens, c.valid);
    EXPECT_EQ(g.unchunked_tokens, c.unchunked);
  }
  EXPECT_EQ(sinusoid_positions(7, 3, 10000), std::vector<float>(21, 0.0f));
  const std::vector<float> p = sinusoid_positions(4, 2, 10000);
  EXPECT_EQ(std::vector<float>(p.begin(), p.begin() + 4), (std::vector<float>{0, 0, 1, 1}));
  EXPECT_FLOAT_EQ(p[4], std::sin(1.0f));
  EXPECT_FLOAT_EQ(p[5], std::sin(1.0f / 10000.0f));
}

TEST(Qwen3Asr, PromptHintAndParsing) {
  TempDir dir;
  QaLoaded l;
  ASSERT_EQ(qa_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  const transcribe::Tokenizer& tok = l.m()->vocab;
  std::vector<int32_t> hint, want;
  ASSERT_EQ(build_language_hint(tok, "yue", hint), TRANSCRIBE_OK);
  ASSERT_EQ(tok.encode("language Cantonese", want), TRANSCRIBE_OK);
  want.push_back(qwen3_asr_test_id("<asr_text>"));
  EXPECT_EQ(hint, want);
  {
    LogCapture log;
    EXPECT_EQ(build_language_hint(tok, "EN", hint), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("no canonical publisher name for language=\"EN\""));
  }
  // Terms joined by one space, the prompt with one leading space; without terms, no space.
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  const char* terms[] = {"Velto", "ggml"};
  rp.vocabulary = terms;
  rp.n_vocabulary = 2;
  rp.prompt = "notes";
  std::vector<int32_t> ctx, a, b2;
  ASSERT_EQ(build_context_prompt(tok, &rp, 100, ctx), TRANSCRIBE_OK);
  ASSERT_EQ(tok.encode("Velto ggml", a), TRANSCRIBE_OK);
  ASSERT_EQ(tok.encode(" notes", b2), TRANSCRIBE_OK);
  a.insert(a.end(), b2.begin(), b2.end());
  EXPECT_EQ(ctx, a);
  rp.n_vocabulary = 0;
  ASSERT_EQ(build_context_prompt(tok, &rp, 100, ctx), TRANSCRIBE_OK);
  ASSERT_EQ(tok.encode("notes", a), TRANSCRIBE_OK);
  EXPECT_EQ(ctx, a);

  const Hparams& hp = l.m()->hparams;
  const ChatIds& c = l.m()->chat;
  std::vector<int32_t> prompt;
  std::vector<int64_t> pos;
  assemble_prompt(hp, c, 3, {}, nullptr, prompt, pos);
  const int32_t A = hp.audio_token_id;
  EXPECT_EQ(prompt, (std::vector<int32_t>{c.im_start, c.system, c.newline, c.im_end, c.newline, c.im_start, c.user,
                                          c.newline, hp.audio_start_token_id, A, A, A, hp.audio_end_token_id, c.im_end,
                                          c.newline, c.im_start, c.assistant, c.newline}));
  EXPECT_EQ(pos, (std::vector<int64_t>{9, 10, 11}));

  struct Parse {
    std::string text;
    bool hint;
    std::string want_text, want_lang;
  };
  const Parse parses[] = {
      {"language English<asr_text> hi there", false, " hi there", "en"},
      {"language German \n<asr_text>Hallo", false, "Hallo", "de"},
      {"language  English<asr_text>x", false, "x", ""},
      {"language Klingon<asr_text>qapla", false, "qapla", ""},
      {"no marker here", false, "no marker here", ""},
      {"language English<asr_text>hi", true, "hi", ""},
  };
  for (const Parse& p : parses) {
    SCOPED_TRACE(p.text);
    std::vector<int32_t> ids;
    ASSERT_EQ(tok.encode(p.text, ids), TRANSCRIBE_OK);
    // "<asr_text>" as the tokenizer encodes it is plain bytes; the special piece decodes the same.
    ids.push_back(hp.eos_id);
    transcribe::UtteranceResult r;
    parse_transcript(r, tok, hp.eos_id, 16000, ids, p.hint, 16000);
    EXPECT_EQ(r.text, p.want_text);
    EXPECT_EQ(r.raw_text, p.text);
    EXPECT_EQ(r.language, p.want_lang);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].t1_ms, 1000);
  }
}

// Every row of the publisher-name table, both ways: the hint a code renders, and the code an
// answer naming the language gives back.
TEST(Qwen3Asr, EveryLanguageOfTheTableBothWays) {
  TempDir dir;
  QaLoaded l;
  ASSERT_EQ(qa_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  const transcribe::Tokenizer& tok = l.m()->vocab;
  const int32_t eos = l.m()->hparams.eos_id;
  const std::pair<const char*, const char*> table[] = {
      {"zh", "Chinese"}, {"en", "English"}, {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
      {"fr", "French"},  {"es", "Spanish"}, {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
      {"ko", "Korean"},  {"ru", "Russian"}, {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
      {"tr", "Turkish"}, {"hi", "Hindi"},   {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
      {"da", "Danish"},  {"fi", "Finnish"}, {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
      {"fa", "Persian"}, {"el", "Greek"},   {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
  };
  std::vector<std::string> codes;
  for (const auto& [code, name] : table) {
    SCOPED_TRACE(code);
    codes.emplace_back(code);
    std::vector<int32_t> hint, want;
    ASSERT_EQ(build_language_hint(tok, code, hint), TRANSCRIBE_OK);
    ASSERT_EQ(tok.encode(std::string("language ") + name, want), TRANSCRIBE_OK);
    want.push_back(qwen3_asr_test_id("<asr_text>"));
    EXPECT_EQ(hint, want);
    std::vector<int32_t> answer = want;
    answer.push_back(eos);
    transcribe::UtteranceResult r;
    parse_transcript(r, tok, eos, 16000, answer, false, 16000);
    EXPECT_EQ(r.language, code);
    EXPECT_EQ(r.text, "");
  }
  EXPECT_EQ(language_codes(), codes);
}

TEST(Qwen3Asr, TranscribesThroughTheFlatInterface) {
  TempDir dir;
  QaLoaded l;
  ASSERT_EQ(qa_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  const std::vector<float> audio = qa_chirp(16000);
  QaRun r = qa_run(l, audio);
  ASSERT_EQ(r.status, TRANSCRIBE_OK);
  EXPECT_EQ(r.raw, "language English<asr_text> hello");
  EXPECT_EQ(r.text, " hello");
  EXPECT_EQ(r.language, "en");
  // A forced language ends the prompt with the hint: the model writes only the transcript.
  r = qa_run(l, audio, "de");
  ASSERT_EQ(r.status, TRANSCRIBE_OK);
  EXPECT_EQ(r.raw, " hello");
  EXPECT_EQ(r.language, "");
  // Vocabulary and prompt ride in the system turn.
  r = qa_run(l, audio, nullptr, {"Velto", "ggml"}, "meeting notes");
  ASSERT_EQ(r.status, TRANSCRIBE_OK);
  EXPECT_EQ(r.text, " hello");
  {
    LogCapture log;
    r = qa_run(l, audio, "xx");
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  }
  // A second, shorter run keeps the grown cache.
  const int32_t capacity = l.s()->kv.capacity;
  ASSERT_EQ(qa_run(l, qa_chirp(4000)).status, TRANSCRIBE_OK);
  EXPECT_EQ(l.s()->kv.capacity, capacity);
}

TEST(Qwen3Asr, StopsAtTheContextTheBudgetAndOnRepetition) {
  TempDir dir;
  const std::vector<float> audio = qa_chirp(16000);
  {
    // 1 s: 13 audio tokens, a 28-token prompt; 283 positions are one short of prompt + 256.
    QaLoaded l;
    ASSERT_EQ(qa_write_and_load(dir, {}, &l, {}, 283), TRANSCRIBE_OK);
    LogCapture log;
    EXPECT_EQ(qa_run(l, audio).status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(log.contains("leave no room for output within the 283-token context (need 284)")) << log.dump();
    QaLoaded ok;
    ASSERT_EQ(qa_write_and_load(dir, {}, &ok, {}, 284), TRANSCRIBE_OK);
    EXPECT_EQ(qa_run(ok, audio).status, TRANSCRIBE_OK);
  }
  Qwen3AsrSpec loop;
  loop.ending = "loop";
  QaLoaded l;
  ASSERT_EQ(qa_write_and_load(dir, loop, &l), TRANSCRIBE_OK);
  {
    LogCapture log;
    const QaRun r = qa_run(l, audio);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_REPETITION);
    EXPECT_EQ(r.language, "en");
    EXPECT_TRUE(log.contains("qwen3_asr run: output began repeating")) << log.dump();
  }
  {
    QaScopedEnv off("TRANSCRIBE_NO_REPETITION_GUARD", "1");
    LogCapture log;
    const QaRun r = qa_run(l, audio);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(log.contains("qwen3_asr run: output truncated at 256 tokens")) << log.dump();
  }
}

// Past the 256-token floor the audio sets the output budget, 12 tokens a second (0.96 an 80 ms
// audio token): a single run's from its own audio, every lane of a batch from its longest
// utterance's. The answer repeats " hello" without end after naming its language.
TEST(Qwen3Asr, TheAudioSetsTheBudgetOfSingleRunsAndBatches) {
  TempDir dir;
  Qwen3AsrSpec loop;
  loop.ending = "loop";
  QaLoaded l;
  ASSERT_EQ(qa_write_and_load(dir, loop, &l), TRANSCRIBE_OK);
  QaScopedEnv off("TRANSCRIBE_NO_REPETITION_GUARD", "1");
  const velto::engine_testing::BudgetCase cases[] = {
      {"25 s: 313 audio tokens", {400000}, 300},
      {"a batch of 1 s and 25 s", {16000, 400000}, 300},
      {"a batch of 30 s and 5 s: 375 audio tokens", {480000, 80000}, 360},
  };
  velto::engine_testing::BudgetRuns how{.run_batch = &run_batch,
                                        .label = "qwen3_asr run",
                                        .audio = [](int32_t n, uint32_t seed) { return qa_chirp(n, seed); },
                                        .head = {"language", " English", "<asr_text>"},
                                        .cycle = {" hello"}};
  velto::engine_testing::watch_batched_cache<QwenAsrSession>(how);
  velto::engine_testing::expect_decodes_to_budget(l.session.get(), cases, how);
}

// Vocabulary by the hundred fills what a 1024-token context leaves: a single run keeps the terms
// that fit beside its own audio tokens and the 271 reserved for the chat's 15 ids and the answer,
// so its prompt leaves room for the answer. A batch keeps those that fit beside the reserve alone;
// an utterance whose audio leaves less than that sends the whole batch through single runs.
TEST(Qwen3Asr, VocabularyAtTheContextsEdgeLeavesRoomForTheAudio) {
  TempDir dir;
  QaLoaded l;
  ASSERT_EQ(qa_write_and_load(dir, {}, &l, {}, 1024), TRANSCRIBE_OK);
  std::vector<std::string> terms;
  for (int i = 0; i < 200; ++i) terms.push_back("term" + std::to_string(1000 + i));
  std::vector<const char*> vocabulary;
  for (const std::string& t : terms) vocabulary.push_back(t.c_str());
  // The trimming's warning, with the budget of a prompt of `t_enc` audio tokens.
  const auto logged = [](const LogCapture& log, const char* label, int32_t t_enc) {
    return log.contains(std::string(label) + ": dropped ") &&
           log.contains("vocabulary terms (prompt budget: " + std::to_string(1024 - 271 - t_enc) + " tokens)");
  };
  const std::vector<float> second = qa_chirp(16000, 1), ten = qa_chirp(160000, 2);
  {
    // 10 s: 126 audio tokens.
    LogCapture log;
    const QaRun r = qa_run(l, ten, nullptr, vocabulary);
    EXPECT_EQ(r.status, TRANSCRIBE_OK) << log.dump();
    EXPECT_EQ(r.text, " hello");
    EXPECT_EQ(l.s()->enc_out.size(), size_t{126} * l.m()->hparams.enc_output_dim);
    EXPECT_TRUE(logged(log, "qwen3_asr run", 126)) << log.dump();
  }
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.vocabulary = vocabulary.data();
  rp.n_vocabulary = static_cast<int32_t>(vocabulary.size());
  const float* items[] = {second.data(), ten.data()};
  const int32_t lengths[] = {16000, 160000};
  LogCapture log;
  l.s()->utterances.clear();
  ASSERT_EQ(run_batch(l.session.get(), items, lengths, 2, &rp), TRANSCRIBE_OK);
  EXPECT_TRUE(logged(log, "qwen3_asr run", 0)) << log.dump();
  EXPECT_EQ(l.s()->kv_batched_n, 0) << "one utterance after another";
  EXPECT_TRUE(logged(log, "qwen3_asr run", 13)) << log.dump();
  EXPECT_TRUE(logged(log, "qwen3_asr run", 126)) << log.dump();
  ASSERT_EQ(l.s()->utterances.size(), 2u);
  for (const auto& u : l.s()->utterances) {
    EXPECT_EQ(u.status, TRANSCRIBE_OK);
    EXPECT_EQ(u.text, " hello");
  }
}

TEST(Qwen3Asr, WeightTypesTranscribeAlike) {
  struct Case {
    ggml_type type;
    uint32_t width;
  };
  // K-quants pack 256 values a block, so their model is wide enough for whole rows.
  for (const Case c : {Case{GGML_TYPE_F16, 32}, Case{GGML_TYPE_Q8_0, 32}, Case{GGML_TYPE_Q4_K, 256}}) {
    SCOPED_TRACE(ggml_type_name(c.type));
    Qwen3AsrSpec spec;
    spec.matrix_type = c.type;
    // Every matrix row a whole number of blocks: the encoder 32 wide, 16 channels x 2 bins, a
    // feed-forward of 64.
    spec.d_model = 32;
    spec.conv_channels = 16;
    spec.intermediate = 64;
    if (c.width == 256) {
      spec.d_model = spec.enc_ffn = spec.hidden = spec.intermediate = 256;
      spec.head_dim = 64;
      spec.conv_channels = 128;
    }
    TempDir dir;
    QaLoaded l;
    LogCapture log;
    ASSERT_EQ(qa_write_and_load(dir, spec, &l), TRANSCRIBE_OK) << log.dump();
    const QaRun r = qa_run(l, qa_chirp(24000));
    ASSERT_EQ(r.status, TRANSCRIBE_OK) << log.dump();
    EXPECT_EQ(r.raw, "language English<asr_text> hello");
  }
}

TEST(Qwen3Asr, BatchEqualsSingle) {
  for (bool chain : {true, false}) {
    SCOPED_TRACE(chain ? "programmed" : "random");
    Qwen3AsrSpec spec;
    spec.program_chain = chain;
    // The random decoder runs its whole budget of 256 steps in every lane, the lanes at their own
    // positions, instead of stopping at its first repeat.
    std::optional<QaScopedEnv> no_guard;
    if (!chain) {
      spec.layer_gain = kQaRandomGain;
      no_guard.emplace("TRANSCRIBE_NO_REPETITION_GUARD", "1");
    }
    TempDir dir;
    QaLoaded l;
    ASSERT_EQ(qa_write_and_load(dir, spec, &l), TRANSCRIBE_OK);
    // Lengths that give 1, 2 and 4 chunks (with a short last one), and a missing utterance.
    const std::vector<std::vector<float>> audio = {qa_chirp(16000, 1), qa_chirp(2400, 2), {}, qa_chirp(9000, 3)};
    std::vector<QaRun> single;
    for (const auto& a : audio) {
      if (a.empty()) {
        single.push_back({TRANSCRIBE_ERR_INVALID_ARGUMENT, "", "", ""});
        continue;
      }
      single.push_back(qa_run(l, a));
    }
    std::vector<const float*> ptrs;
    std::vector<int32_t> lengths;
    for (const auto& a : audio) {
      ptrs.push_back(a.empty() ? nullptr : a.data());
      lengths.push_back(static_cast<int32_t>(a.size()));
    }
    // The batched encoder pads every utterance to the longest and masks the padding away.
    std::vector<std::vector<float>> enc;
    std::vector<int32_t> t_enc;
    int64_t mel_us = 0, enc_us = 0;
    ASSERT_EQ(encode_all_batched(l.s(), ptrs.data(), lengths.data(), 4, enc, t_enc, &mel_us, &enc_us), TRANSCRIBE_OK);
    for (size_t i = 0; i < audio.size(); ++i) {
      SCOPED_TRACE(i);
      if (audio[i].empty()) {
        EXPECT_EQ(t_enc[i], 0);
        continue;
      }
      ASSERT_EQ(qa_run(l, audio[i]).status, single[i].status);
      EXPECT_LT(qa_max_diff(enc[i], l.s()->enc_out), 1e-4);
    }
    l.s()->utterances.clear();
    ASSERT_EQ(run_batch(l.session.get(), ptrs.data(), lengths.data(), 4, nullptr), TRANSCRIBE_OK);
    ASSERT_EQ(l.s()->utterances.size(), 4u);
    EXPECT_EQ(l.s()->kv_batched_n, 4);
    for (size_t i = 0; i < audio.size(); ++i) {
      SCOPED_TRACE(i);
      const transcribe::UtteranceResult& u = l.s()->utterances[i];
      EXPECT_EQ(u.status, single[i].status);
      EXPECT_EQ(u.raw_text, single[i].raw);
      EXPECT_EQ(u.language, single[i].language);
      if (!chain && !audio[i].empty()) {
        EXPECT_EQ(u.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        EXPECT_GE(u.raw_text.size(), 64u) << "the random lanes should decode far";
      }
    }
    // Each lane's text and segment too, the segment ending at its own audio's end.
    const velto::engine_testing::BatchCase cases[] = {
        {"three lengths beside a missing one", {&audio[0], &audio[1], &audio[2], &audio[3]}}};
    velto::engine_testing::expect_batch_equals_single(l.session.get(), cases,
                                                      {.run_batch = &run_batch, .cut_short = !chain});
    EXPECT_EQ(l.s()->kv_batched_n, 4) << "the lock-step path";
  }
}

TEST(Qwen3Asr, BatchKeepsTheHintBuildersOwnStatus) {
  // A tokenizer without "<asr_text>" cannot render any hint: a model fault (4), not an
  // unsupported language (10). An unknown code stays 10.
  TempDir dir;
  QaLoaded l;
  ASSERT_EQ(qa_write_and_load(dir, {}, &l,
                              [](GgufBuilder& b) {
                                auto pieces = velto::engine_testing::qwen3_asr_test_pieces();
                                pieces[static_cast<size_t>(qwen3_asr_test_id("<asr_text>"))] = "<asr_txt>";
                                b.set_str_array("tokenizer.ggml.tokens", pieces);
                              }),
            TRANSCRIBE_OK);
  const std::vector<float> a = qa_chirp(8000, 1), b = qa_chirp(6000, 2);
  const float* ptrs[] = {a.data(), b.data()};
  const int32_t lengths[] = {8000, 6000};
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  for (const auto& [code, want] : {std::pair{"en", TRANSCRIBE_ERR_GGUF_LOAD}, std::pair{"xx", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE}}) {
    SCOPED_TRACE(code);
    LogCapture log;
    rp.language = code;
    EXPECT_EQ(run_batch(l.session.get(), ptrs, lengths, 2, &rp), want);
    EXPECT_TRUE(l.s()->utterances.empty());
  }
}

// One utterance or lock-step lanes against the numpy reference, which computes its own log-mel
// from the audio: the mel, the encoder, and the logits of the prompt pass and every decode step
// it takes (check_decode_steps).
struct ReferenceCase {
  const char* name;
  uint32_t conv_channels;
  std::vector<int32_t> lanes;  // samples per utterance; more than one runs the lock-step batch
  size_t stem_group_bytes;     // 0: the default budget
  bool program_chain;          // off: every token comes from the random weights
  float rms_eps;
  int32_t kv_type;  // 1: an F32 cache; 0: the session's default (F16)
  double tolerance;
};

TEST(Qwen3Asr, MatchesTheNumpyReference) {
  // The wide stem has enough channels for the packed product and runs each chunk alone, and its
  // prompt has enough rows for the packed prefill products. The random decoders decode 16 steps
  // of their own tokens; their epsilon is large enough that a wrong one moves the logits.
  const ReferenceCase cases[] = {
      {"small stem, programmed chain", 4, {20000}, 0, true, 1e-6f, 0, 5e-3},
      {"wide stem, programmed chain", 32, {48000}, 1, true, 1e-6f, 0, 5e-3},
      {"random decoder", 4, {20000}, 0, false, 1e-2f, 1, 1e-4},
      {"random decoder, lanes of unequal prompts", 4, {20000, 7000, 0, 33000}, 0, false, 1e-2f, 1, 1e-4},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto ref = dir.path() / "ref";
    std::filesystem::create_directories(ref);
    Qwen3AsrSpec spec;
    spec.conv_channels = c.conv_channels;
    spec.program_chain = c.program_chain;
    spec.rms_eps = c.rms_eps;
    if (!c.program_chain) spec.layer_gain = kQaRandomGain;
    QaLoaded l;
    {
      GgufBuilder b;
      fill_qwen3_asr_model(b, spec, ref);
      ASSERT_TRUE(b.write(dir.path() / "qwen3_asr.gguf"));
      ASSERT_EQ(velto::engine_testing::load_with_session(dir.path() / "qwen3_asr.gguf", &l, {.kv_type = c.kv_type}),
                TRANSCRIBE_OK);
    }
    const QwenAsrModel* m = l.m();
    const Hparams& hp = m->hparams;
    const int32_t V = hp.dec_vocab_size;
    const bool batched = c.lanes.size() > 1;

    // Each utterance's prompt, from the audio-token count the front end and chunking give.
    std::vector<std::vector<float>> audio;
    std::vector<std::filesystem::path> lane_dirs, step_refs;
    std::string cmd = std::string("/usr/bin/python3 ") + VELTO_QWEN3_ASR_REFERENCE + " " + ref.string();
    std::set<size_t> prompt_lengths;
    for (size_t i = 0; i < c.lanes.size(); ++i) {
      audio.push_back(c.lanes[i] > 0 ? qa_chirp(c.lanes[i], static_cast<uint32_t>(i + 1)) : std::vector<float>{});
      lane_dirs.push_back(dir.path() / ("lane" + std::to_string(i)));
      step_refs.push_back(c.lanes[i] > 0 ? lane_dirs.back() / "step_logits.f32" : std::filesystem::path{});
      if (c.lanes[i] == 0) continue;
      std::filesystem::create_directories(lane_dirs.back());
      velto::engine_testing::write_f32_file(lane_dirs.back() / "audio.f32", audio.back());
      std::vector<float> mel;
      int32_t n_mels = 0, n_frames = 0;
      ASSERT_EQ(m->mel->compute(audio.back().data(), audio.back().size(), mel, n_mels, n_frames, 2, 0), TRANSCRIBE_OK);
      const int32_t t_enc = chunk_geometry(n_frames, hp).valid_tokens;
      std::vector<int32_t> prompt;
      std::vector<int64_t> pos;
      assemble_prompt(hp, m->chat, t_enc, {}, nullptr, prompt, pos);
      if (c.stem_group_bytes != 0) {
        EXPECT_GE(prompt.size(), 32u) << "the prompt no longer reaches the packed product";
      }
      prompt_lengths.insert(prompt.size());
      std::ofstream p(lane_dirs.back() / "prompt.txt");
      p << pos.front() << ' ' << t_enc << ' ' << hp.eos_id << " 16\n";
      for (int32_t id : prompt) p << id << ' ';
      p << '\n';
      cmd += " " + lane_dirs.back().string();
    }
    if (batched) {
      ASSERT_EQ(prompt_lengths.size(), 3u) << "the lanes' prompts should all differ in length";
    }
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    // Random weights may loop within a few tokens: the guard stays off so the engine decodes as
    // far as the reference.
    std::optional<QaScopedEnv> no_guard;
    if (!c.program_chain) no_guard.emplace("TRANSCRIBE_NO_REPETITION_GUARD", "1");
    velto::engine_testing::DecodeStepsCheck check;
    check.dump_dir = dir.path() / "dumps";
    check.prompt_logits = batched ? "prefill.logits" : "dec.logits_raw";
    check.reference = step_refs;
    check.n_vocab = V;
    check.tolerance = c.tolerance;
    std::vector<const float*> ptrs;
    std::vector<int32_t> lengths;
    for (const auto& a : audio) {
      ptrs.push_back(a.empty() ? nullptr : a.data());
      lengths.push_back(static_cast<int32_t>(a.size()));
    }
    QaRun single;
    set_stem_group_bytes_for_tests(c.stem_group_bytes);
    const velto::engine_testing::DecodeStepsReport steps = velto::engine_testing::check_decode_steps(check, [&] {
      if (batched) {
        l.s()->utterances.clear();
        return run_batch(l.session.get(), ptrs.data(), lengths.data(), static_cast<int32_t>(ptrs.size()), nullptr);
      }
      single = qa_run(l, audio[0]);
      return single.status;
    });
    set_stem_group_bytes_for_tests(0);
    EXPECT_TRUE(steps.ok) << steps.message;
    std::printf("%s: %d decode steps a lane within %.3g of numpy\n", c.name, steps.steps, steps.worst);

    // The front end and the encoder, lane by lane (the batch's encoder through its own pass).
    std::vector<std::vector<float>> enc(1);
    if (batched) {
      std::vector<int32_t> t_enc;
      int64_t mel_us = 0, enc_us = 0;
      ASSERT_EQ(encode_all_batched(l.s(), ptrs.data(), lengths.data(), static_cast<int32_t>(ptrs.size()), enc, t_enc,
                                   &mel_us, &enc_us),
                TRANSCRIBE_OK);
    } else {
      EXPECT_LT(qa_max_diff(qa_read_f32(lane_dirs[0] / "mel.f32"), l.s()->mel_buf), 1e-4) << "mel differs from numpy";
      enc[0] = l.s()->enc_out;
    }
    for (size_t i = 0; i < c.lanes.size(); ++i) {
      if (c.lanes[i] == 0) continue;
      SCOPED_TRACE(i);
      EXPECT_LT(qa_max_diff(qa_read_f32(lane_dirs[i] / "enc_out.f32"), enc[i]), 2e-3);
      const velto::engine_testing::ReferenceTokens want = velto::engine_testing::read_reference_tokens(lane_dirs[i]);
      // Far enough from a tie that float32 (and the F16 cache) keeps numpy's arg-max at every step.
      EXPECT_GT(want.margin, c.kv_type == 1 ? 5e-3 : 0.2) << "fixture too close to a tie";
      if (!c.program_chain) {
        // A decoder that only repeats its input would hide which token a step is fed.
        EXPECT_GE(std::set<int32_t>(want.ids.begin(), want.ids.end()).size(), 3u) << "fixture decodes too few tokens";
      }
      const std::string raw = batched ? l.s()->utterances[i].raw_text : single.raw;
      const std::string want_text = m->vocab.decode(want.ids.data(), static_cast<int64_t>(want.ids.size()));
      if (!want.ids.empty() && want.ids.back() == hp.eos_id) {
        EXPECT_EQ(want_text, raw + m->vocab.token_to_piece(hp.eos_id));
      } else {
        // The engine's budget is longer than numpy's 16 tokens: its text starts with numpy's.
        EXPECT_EQ(raw.substr(0, want_text.size()), want_text);
      }
    }
  }
}

}  // namespace
