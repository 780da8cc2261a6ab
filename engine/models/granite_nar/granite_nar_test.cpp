// The granite_nar family on small model files: loading and its refusals, the BPE CTC draft, the
// slots and their collapse, runs through the flat interface, and the encoder's captures, the
// draft, the projector and the decoder pass against an independent numpy forward pass.
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/core/dump.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/granite/names.h"
#include "engine/models/granite_nar/graphs.h"
#include "engine/models/granite_nar/granite_nar_test_model.h"
#include "engine/models/granite_nar/model.h"
#include "engine/models/granite_nar/names.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::granite_nar;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::GraniteNarSpec;
using velto::engine_testing::LogCapture;
using velto::testing_support::TempDir;
namespace gn = transcribe::granite::names;
namespace nn = transcribe::granite_nar::names;

std::vector<float> nar_chirp(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 200, 900, seed); }

// Gives the tests the family's own session and model types. The casts are unchecked and hold
// because the tests load only files written by fill_granite_nar_model.
struct NarLoaded : velto::engine_testing::LoadedModel {
  GraniteNarSession* s() const { return static_cast<GraniteNarSession*>(session.get()); }
  const GraniteNarModel* m() const { return static_cast<const GraniteNarModel*>(model.get()); }
};

// Writes a small model file into dir and loads it with a session. The spec shapes the model as it
// is generated, while edit runs on the finished builder just before writing, so a test can spoil
// one key or tensor of an otherwise valid file. The file name is fixed, so a second call with the
// same dir overwrites the first file. A non-empty dump path is handed to the model writer, as the
// numpy comparison needs.
transcribe_status nar_write_and_load(const TempDir& dir, const GraniteNarSpec& spec, NarLoaded* out,
                                     const std::function<void(GgufBuilder&)>& edit = {},
                                     const velto::engine_testing::SessionChoice& choice = {},
                                     const std::filesystem::path& dump = {}) {
  GgufBuilder b;
  fill_granite_nar_model(b, spec, dump);
  if (edit) edit(b);
  const auto path = dir.path() / "granite_nar.gguf";
  // No test expects this status, so a file that could not be written shows up as a failed
  // assertion and not as a refused model.
  if (!b.write(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  return velto::engine_testing::load_with_session(path, out, choice);
}

// ---- Loading -----------------------------------------------------------------------------------

TEST(GraniteNar, LoadsWithItsCapabilitiesAndContextBudget) {
  TempDir dir;
  NarLoaded l;
  LogCapture log;
  ASSERT_EQ(nar_write_and_load(dir, {}, &l), TRANSCRIBE_OK) << log.dump();
  EXPECT_STREQ(transcribe_model_arch_string(l.model.get()), "granite_speech_nar");
  EXPECT_STREQ(transcribe_model_variant_string(l.model.get()), "granite-speech-nar");
  EXPECT_EQ(l.m()->capabilities.max_timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_FALSE(l.m()->capabilities.supports_translate);
  EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_VOCABULARY), 0);
  // Blocks of 6 stacked frames give 3 tokens; 4096 − 256 positions hold 1280 blocks.
  EXPECT_EQ(l.m()->capabilities.max_audio_ms, uint64_t{6} * 160 * 1280 * 2000 / 16000);
  const transcribe::ContextBudget& cb = l.m()->context_budget;
  // The numbers hang together: a block of 6 stacked frames lasts 120 ms and gives 3 tokens, so a
  // token covers 40 ms, and the 4096 - 256 = 3840 positions left for audio hold 153600 ms, the
  // limit checked above.
  EXPECT_TRUE(cb.present);
  EXPECT_EQ(cb.context_length, 4096);
  EXPECT_EQ(cb.prompt_reserve, 0);
  EXPECT_EQ(cb.output_reserve, 256);
  EXPECT_DOUBLE_EQ(cb.audio_ms_per_token, 40.0);
  // 64 values in all. The factor 8 is the decoder's head width: 4 heads of 8 make its hidden size
  // of 32.
  EXPECT_EQ(cb.kv_values_per_position, 2 * 2 * 2 * 8);
  EXPECT_EQ(l.m()->hparams.bpe_blank_id, 0);
  EXPECT_EQ(l.m()->hparams.ctc_chars.size(), 3u);
  EXPECT_EQ(l.m()->hparams.eos_id, 0);
  // Runs take no run check and no batch slot.
  EXPECT_EQ(kGraniteNarOps.validate_run, nullptr);
  EXPECT_EQ(kGraniteNarOps.run_batch, nullptr);

  // Without the blank id the load goes on with 0, after an error line; without layer_indices the
  // last block is captured; without a BPE head there is no enc.ctc_bpe to bind.
  struct Case {
    const char* what;
    // Changes the spec and not the finished file, so the tensors are generated to match the
    // altered settings.
    std::function<void(GraniteNarSpec&)> change;
    // Null where the load is expected to succeed without a particular log line being checked.
    const char* message;
  };
  const Case cases[] = {
      {"no blank id", [](GraniteNarSpec& s) { s.blank_id_key = false; },
       "granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"},
      {"no layer indices", [](GraniteNarSpec& s) { s.layer_indices.clear(); }, nullptr},
      {"no BPE head", [](GraniteNarSpec& s) { s.bpe_head = false; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraniteNarSpec spec;
    c.change(spec);
    TempDir d;
    NarLoaded n;
    LogCapture lines;
    ASSERT_EQ(nar_write_and_load(d, spec, &n), TRANSCRIBE_OK) << lines.dump();
    if (c.message != nullptr) {
      EXPECT_TRUE(lines.contains(c.message, TRANSCRIBE_LOG_ERROR)) << lines.dump();
    }
    // Holds for all three cases: the default file stores 0 as well, so a missing key ends at the
    // same value and only the error line tells the two apart.
    EXPECT_EQ(n.m()->hparams.bpe_blank_id, 0);
    // An empty list in the spec means that the key is left out, and the loader then falls back to
    // {-1}, the last block.
    EXPECT_EQ(n.m()->hparams.layer_indices, spec.layer_indices.empty() ? std::vector<int32_t>{-1} : spec.layer_indices);
    // The handle must be null exactly when the head was left out of the file.
    EXPECT_EQ(n.m()->weights.ctc_bpe_w == nullptr, !spec.bpe_head);
  }
}

TEST(GraniteNar, RefusesBrokenFiles) {
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> edit;
    const char* message;
  };
  // Each edit breaks one relation of the default model, and the numbers in the messages come from
  // that model. Setting 4 encoder heads of width 8 makes 32 against a hidden size of 16, and a
  // text head width of 4 makes 4 * 4 = 16 against 32. Changing the defaults of GraniteNarSpec
  // therefore means changing these messages too. Some entries, such as the vocabulary size, hold
  // only a part of the logged line.
  const Case cases[] = {
      {"missing key", [](GgufBuilder& b) { b.remove_key(nn::kPrjBlockSize); },
       "granite_nar: required KV \"stt.granite_nar.projector.block_size\" missing or wrong type"},
      {"layer indices of strings", [](GgufBuilder& b) { b.set_str_array(nn::kEncLayerIndices, {"1"}); },
       "granite_nar: encoder.layer_indices wrong type"},
      {"characters of numbers", [](GgufBuilder& b) { b.set_i32_array(nn::kCtcChars, {1}); },
       "granite_nar: ctc_chars wrong type"},
      {"captured layers", [](GgufBuilder& b) { b.set_u32(nn::kPrjNumEncoderLayers, 3); },
       "granite_nar: prj_num_encoder_layers (3) != len(enc_layer_indices) (2)"},
      {"llm width", [](GgufBuilder& b) { b.set_u32(nn::kPrjLlmDim, 16); }, "granite_nar: dec_hidden (32) != prj_llm_dim (16)"},
      {"zero context", [](GgufBuilder& b) { b.set_u32(nn::kEncContextSize, 0); },
       "granite_nar: encoder hparams must be positive"},
      {"encoder heads", [](GgufBuilder& b) { b.set_u32(nn::kEncNHeads, 4); },
       "granite_nar: encoder n_heads * head_dim (4 * 8) != hidden (16)"},
      {"context past the table", [](GgufBuilder& b) { b.set_u32(nn::kEncMaxPosEmb, 3); },
       "granite_nar: context_size (4) > max_pos_emb (3)"},
      {"zero text heads", [](GgufBuilder& b) { b.set_u32(nn::kTextNHeads, 0); },
       "granite_nar: decoder hparams must be positive"},
      {"kv groups", [](GgufBuilder& b) { b.set_u32(nn::kTextNKvHeads, 3); },
       "granite_nar: dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"text width", [](GgufBuilder& b) { b.set_u32(nn::kTextHeadDim, 4); },
       "granite_nar: dec n_heads * head_dim (4 * 4) != hidden (32)"},
      {"no downsample rate", [](GgufBuilder& b) { b.set_u32(nn::kPrjDownsampleRate, 0); },
       "granite_nar: projector downsample_rate (0) must be at least 1 and divide block_size (6)"},
      {"rate not dividing blocks", [](GgufBuilder& b) { b.set_u32(nn::kPrjDownsampleRate, 4); },
       "granite_nar: projector downsample_rate (4) must be at least 1 and divide block_size (6)"},
      {"zero projector heads", [](GgufBuilder& b) { b.set_u32(nn::kPrjNHeads, 0); },
       "granite_nar: projector hparams must be positive"},
      {"encoder width", [](GgufBuilder& b) { b.set_u32(nn::kPrjEncoderDim, 8); },
       "granite_nar: prj_encoder_dim (8) != encoder hidden (16)"},
      {"input width", [](GgufBuilder& b) { b.set_u32(gn::kFeNumMels, 20); },
       "granite_nar: encoder input_dim (32) != 2 * num_mels (20)"},
      {"vocabulary size", [](GgufBuilder& b) { b.set_u32(nn::kTextVocabSize, 7); }, "granite_nar: tokenizer vocab"},
      {"BPE head missing", [](GgufBuilder& b) { b.remove_tensor(nn::kEncCtcBpeW); },
       "granite_nar: missing tensor \"enc.ctc_bpe.weight\""},
      {"window positions of the wrong size",
       [](GgufBuilder& b) { b.add_tensor(nn::kPrjWindowPositions, GGML_TYPE_F32, {16, 5, 1}); }, "prj.window_positions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    NarLoaded l;
    LogCapture log;
    EXPECT_EQ(nar_write_and_load(dir, {}, &l, c.edit), TRANSCRIBE_ERR_GGUF_LOAD);
    // A refused load must leave no model behind; l is new in each round, so nothing from an
    // earlier case can hide here.
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

// ---- Draft, slots, collapse --------------------------------------------------------------------------

TEST(GraniteNar, DraftsFromPooledBpeLogits) {
  // Cb = 4 classes over frames; each row's arg-max is the class named.
  auto rows = [](std::initializer_list<int32_t> winners) {
    std::vector<float> l;
    for (int32_t w : winners) {
      // The winner gets 5 and the other classes 0, one row of four values for each frame.
      for (int32_t c = 0; c < 4; ++c) l.push_back(c == w ? 5.0f : 0.0f);
    }
    return l;
  };
  struct Case {
    const char* what;
    std::vector<float> importance;
    std::vector<float> logits;
    int32_t window, blank;
    // Token ids, not class numbers. With blank 0 the classes move down by one, so class 2 is token
    // 1; with any other blank the case below expects the ids unchanged.
    std::vector<int32_t> draft;
    int32_t Cb = 4;
  };
  // Traces of the less obvious cases. In the silent one, windows of two frames have weights 2, 0
  // and 2; the middle one counts as no class and ends the run, so class 2 is drafted twice. In the
  // pooled one, 0.9 of class 3 beats 0.1 of class 2, giving token 2, then class 1 gives token 0.
  // In the last one, the five frames form windows {1, 1}, {1, 3} and {3}; the middle is a tie, but
  // either winner collapses into a neighbour, so the draft is {0, 2} whichever way it falls.
  const Case cases[] = {
      {"repeats collapse, blanks separate", {1, 1, 1, 1, 1, 1}, rows({2, 2, 0, 2, 3, 3}), 1, 0, {1, 1, 2}},
      {"a silent window breaks a run", {1, 1, 0, 0, 1, 1}, rows({2, 2, 2, 2, 2, 2}), 2, 0, {1, 1}},
      {"pooled by importance", {0.9f, 0.1f, 1, 1}, rows({3, 2, 1, 1}), 2, 0, {2, 0}},
      {"class 5 with blank 0 is token 4", {1, 1}, {0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 9}, 1, 0, {4}, 6},
      {"a blank id that is not 0: class 0 is a token", {1, 1, 1}, rows({0, 1, 3}), 1, 1, {0, 3}},
      {"a last window shorter than the others", {1, 1, 1, 1, 1}, rows({1, 1, 1, 3, 3}), 2, 0, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The frame count follows from the logits: 12 values over 6 classes are 2 frames, 24 over 4
    // are 6.
    const int32_t T = static_cast<int32_t>(c.logits.size()) / c.Cb;
    // The 99 is left over on purpose: it must be gone afterwards, which shows that the draft is
    // replaced and not appended to.
    std::vector<int32_t> draft{99};
    bpe_ctc_draft(c.importance, c.logits, c.Cb, T, c.window, c.blank, &draft);
    EXPECT_EQ(draft, c.draft);
  }
  std::vector<int32_t> draft{99};
  LogCapture log;
  // One importance value for two frames: the call has to log the mismatch and return an empty
  // draft instead of reading past the end of the vector.
  bpe_ctc_draft({1.0f}, rows({1, 1}), 4, 2, 1, 0, &draft);
  EXPECT_TRUE(draft.empty());
  EXPECT_TRUE(log.contains("granite_nar BPE CTC: importance has 1 entries, need >= 2")) << log.dump();
  // A window below 1 cannot group frames, so the draft is empty for these as well.
  for (int32_t window : {0, -1}) {
    bpe_ctc_draft({1, 1}, rows({1, 1}), 4, 2, window, 0, &draft);
    EXPECT_TRUE(draft.empty());
  }
}

TEST(GraniteNar, SpreadsTheDraftOverSlotsAndCollapsesThem) {
  const int32_t eos = 0, a = 5, b = 6;
  std::vector<int32_t> slots;
  interleave_slots({a, b}, eos, &slots);
  // n tokens take 2n + 1 slots, an end token before, between and after them, but never fewer than
  // 8. Two tokens need 5 and are filled up to 8, four need 9, and an empty draft still gets 8 end
  // tokens.
  EXPECT_EQ(slots, (std::vector<int32_t>{eos, a, eos, b, eos, eos, eos, eos}));
  interleave_slots({1, 2, 3, 4}, eos, &slots);
  EXPECT_EQ(slots, (std::vector<int32_t>{eos, 1, eos, 2, eos, 3, eos, 4, eos}));
  interleave_slots({}, eos, &slots);
  EXPECT_EQ(slots, std::vector<int32_t>(8, eos));

  // Eight classes, so that the ids 5 and 6 used for a and b are valid columns.
  const int32_t V = 8;
  auto logits = [&](std::initializer_list<int32_t> winners) {
    std::vector<float> l;
    for (int32_t w : winners) {
      for (int32_t c = 0; c < V; ++c) l.push_back(c == w ? 1.0f : 0.0f);
    }
    return l;
  };
  struct Case {
    std::vector<int32_t> winners;
    std::vector<int32_t> tokens;
  };
  // Equal neighbours merge and the end token separates, then drops out: a a eos a gives a a, while
  // a a b gives a b. A row of end tokens alone gives no token at all.
  const Case cases[] = {
      {{a, a, eos, a}, {a, a}},
      {{a, a, b}, {a, b}},
      {{eos, eos}, {}},
      {{b, eos, b, a}, {b, b, a}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> tokens;
    std::vector<float> l;
    for (int32_t w : c.winners) {
      for (int32_t k = 0; k < V; ++k) l.push_back(k == w ? 1.0f : 0.0f);
    }
    collapse_slot_logits(l, V, static_cast<int32_t>(c.winners.size()), eos, &tokens);
    EXPECT_EQ(tokens, c.tokens);
  }
  std::vector<int32_t> tokens;
  collapse_slot_logits(logits({3}), 1, 1, eos, &tokens);  // one class: 0, the end token here
  EXPECT_TRUE(tokens.empty());
}

// ---- Runs -------------------------------------------------------------------------------------------

TEST(GraniteNar, ReadsTheTranscriptOffOnePass) {
  const std::vector<float> audio = nar_chirp(16000);  // 50 stacked frames: 9 blocks, a short last one
  struct Case {
    const char* what;
    std::function<void(GraniteNarSpec&)> change;
    std::string text;
  };
  // The expected text comes from the decoder pass and not from the draft. With no draft, either
  // because the blank class wins or because there is no BPE head, the answer is empty but the run
  // still succeeds.
  const Case cases[] = {
      {"the decoder rewrites the draft", [](GraniteNarSpec&) {}, " world"},
      {"nothing drafted", [](GraniteNarSpec& s) { s.draft_class = 0; }, ""},
      {"no BPE head", [](GraniteNarSpec& s) { s.bpe_head = false; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraniteNarSpec spec;
    c.change(spec);
    TempDir dir;
    NarLoaded l;
    LogCapture log;
    ASSERT_EQ(nar_write_and_load(dir, spec, &l), TRANSCRIBE_OK) << log.dump();
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = "fr";  // ignored, as every run parameter
    ASSERT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK)
        << log.dump();
    EXPECT_STREQ(transcribe_full_text(l.session.get()), c.text.c_str());
    // Raw and full text are the same, with the leading space of " world" kept in both: this family
    // does not trim.
    EXPECT_STREQ(transcribe_raw_text(l.session.get()), c.text.c_str());
    EXPECT_EQ(transcribe_returned_timestamp_kind(l.session.get()), 0);
    // Checked for the empty answers too: even without text there is one segment, and it spans the
    // whole clip of 1000 ms.
    ASSERT_EQ(transcribe_n_segments(l.session.get()), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(l.session.get(), 0, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 1000);
  }
  // A clip of one stacked frame drafts a token but is shorter than an audio token (two frames):
  // an empty answer, as for no draft. Shorter still, no frame at all is refused.
  GraniteNarSpec spec;
  TempDir dir;
  NarLoaded l;
  ASSERT_EQ(nar_write_and_load(dir, spec, &l), TRANSCRIBE_OK);
  // A clip length in samples and the status that its run should return.
  struct Short {
    int32_t samples;
    transcribe_status status;
  };
  for (const Short c :
       {Short{320, TRANSCRIBE_OK}, Short{560, TRANSCRIBE_OK}, Short{319, TRANSCRIBE_ERR_INVALID_ARGUMENT}}) {
    SCOPED_TRACE(c.samples);
    // A stacked frame takes 320 samples, so 320 and 560 both make one and a second would need 640,
    // while 319 makes none.
    const std::vector<float> clip = nar_chirp(c.samples);
    LogCapture log;
    ASSERT_EQ(transcribe_run(l.session.get(), clip.data(), c.samples, nullptr), c.status) << log.dump();
    if (c.status != TRANSCRIBE_OK) continue;
    // Shows that the empty text comes from the missing audio token and not from an empty draft.
    EXPECT_FALSE(l.s()->draft.empty()) << "the clip should draft a token";
    EXPECT_STREQ(transcribe_full_text(l.session.get()), "");
    ASSERT_EQ(transcribe_n_segments(l.session.get()), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(l.session.get(), 0, &seg), TRANSCRIBE_OK);
    // At 16 samples to the millisecond the ends are 20 ms and 35 ms.
    EXPECT_EQ(seg.t1_ms, c.samples / 16);
  }

  // 25 audio tokens (9 blocks give 27, half the 50 frames 25) and 8 slots against a context of 32.
  ASSERT_EQ(nar_write_and_load(dir, spec, &l, {}, {.context_limit = 32}), TRANSCRIBE_OK);
  // Created after the reload, so it holds the messages of the run alone.
  LogCapture log;
  EXPECT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_TRUE(log.contains("granite_nar run: input too long — 25 audio + 8 text tokens exceed the 32-token context"))
      << log.dump();
  // The other side of the limit: 25 + 8 = 33 positions fit a context of exactly 33, so the check
  // refuses only what is larger than the context.
  NarLoaded room;
  ASSERT_EQ(nar_write_and_load(dir, spec, &room, {}, {.context_limit = 33}), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_run(room.session.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
}

// ---- The numpy reference --------------------------------------------------------------------------

TEST(GraniteNar, MatchesTheNumpyReference) {
  struct Case {
    const char* what;
    std::vector<int32_t> layer_indices;
    // True for the decoder that is built to answer " world", so the text is known beforehand;
    // false for random weights, where only the reference can tell the right answer.
    bool program;
    int32_t samples;
  };
  // With five blocks the bypass follows block 1: [-1] takes block 4, [0] block 0, [4] block 3; [2, 2]
  // takes block 1 twice, after the bypass.
  const Case cases[] = {
      {"captures [-1]", {-1}, true, 16000},
      {"captures [0]", {0}, true, 12000},
      {"captures [4]", {4}, true, 16000},
      {"captures [2, 2], random decoder", {2, 2}, false, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // ref receives what the model writer dumps and the front-end settings; lane holds the samples
    // and the end token for the script, and then the script's results.
    const auto ref = dir.path() / "ref", lane = dir.path() / "lane";
    std::filesystem::create_directories(ref);
    std::filesystem::create_directories(lane);
    GraniteNarSpec spec;
    spec.layer_indices = c.layer_indices;
    spec.program = c.program;
    NarLoaded l;
    ASSERT_EQ(nar_write_and_load(dir, spec, &l, {}, {.n_threads = 1}, ref), TRANSCRIBE_OK);
    // Reads the settings from the written model file, so it has to come after nar_write_and_load.
    ASSERT_TRUE(velto::engine_testing::write_frontend_settings(dir.path() / "granite_nar.gguf", ref / "frontend.json"));
    const std::vector<float> audio = nar_chirp(c.samples);
    ASSERT_EQ(transcribe_run(l.session.get(), audio.data(), c.samples, nullptr), TRANSCRIBE_OK);
    const GraniteNarSession* s = l.s();
    // The samples and the end token must be on disk before the script starts, since the
    // directories are its only arguments.
    velto::engine_testing::write_f32_file(lane / "samples.f32", audio);
    std::ofstream(lane / "eos.txt") << l.m()->hparams.eos_id << '\n';
    const std::string cmd = std::string("OPENBLAS_NUM_THREADS=1 /usr/bin/python3 ") + VELTO_GRANITE_NAR_REFERENCE + " " +
                            ref.string() + " " + lane.string();
    // Stops here if the script fails, as the files read below would then be missing or incomplete.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    using velto::engine_testing::max_abs_diff;
    using velto::engine_testing::read_f32_file;
    // The stages are compared in the order in which they are computed, so the first failing line
    // points at the stage where the two passes part. None of these checks stops the test, and
    // later ones may fail as a consequence.
    EXPECT_LT(max_abs_diff(read_f32_file(lane / "stacked.f32"), s->stacked), 1e-4) << "the file's front end";
    EXPECT_LT(max_abs_diff(read_f32_file(lane / "cat_out.f32"), s->cat_out), 1e-4);
    EXPECT_LT(max_abs_diff(read_f32_file(lane / "bpe_logits.f32"), s->bpe_logits), 1e-4);
    std::ifstream df(lane / "draft.txt");
    std::vector<int32_t> draft;
    for (int32_t id; df >> id;) draft.push_back(id);
    // Token ids are compared exactly, unlike the values around them, which may differ by up to
    // 1e-4.
    EXPECT_EQ(draft, s->draft);
    // Two empty drafts would be equal as well, and the decoder comparison would then have nothing
    // to work on.
    ASSERT_FALSE(draft.empty()) << "the fixture should draft something";
    if (!c.program) {
      EXPECT_GE(draft.size(), 2u) << "a random head should draft more than one token";
    }
    EXPECT_LT(max_abs_diff(read_f32_file(lane / "proj_out.f32"), s->audio), 1e-4);
    std::ifstream tf(lane / "tokens.txt");
    std::vector<int32_t> tokens;
    for (int32_t id; tf >> id;) tokens.push_back(id);
    // The script yields ids only, so they are decoded with the engine's own vocabulary and
    // compared as text.
    EXPECT_EQ(l.m()->vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size())),
              transcribe_full_text(l.session.get()));
    if (c.program) {
      EXPECT_STREQ(transcribe_full_text(l.session.get()), " world");
    }
    // The slot logits through the dump hook.
    const auto dumps = dir.path() / "dumps";
    // The slot logits are compared through a dumped file, which takes a second run of the same
    // clip with dumping switched on.
    std::filesystem::create_directories(dumps);
    transcribe::internal::dump_configure(dumps.c_str());
    const transcribe_status st = transcribe_run(l.session.get(), audio.data(), c.samples, nullptr);
    // Switched off before the status is asserted: a failed ASSERT leaves the test at once, and
    // dumping would otherwise stay on for the tests that follow.
    transcribe::internal::dump_configure(nullptr);
    ASSERT_EQ(st, TRANSCRIBE_OK);
    EXPECT_LT(max_abs_diff(read_f32_file(lane / "text_logits.f32"), read_f32_file(dumps / "dec.text_logits.f32")), 1e-4);
  }
}

}  // namespace
