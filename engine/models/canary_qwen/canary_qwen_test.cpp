// The canary_qwen family on small model files: loading and its refusals, the load-time weight
// steps, the position table and the decoder graphs' geometry checks, runs through the flat
// interface (the budget, 17 / 18 / 19, the perf report), batch = single, and the front end,
// encoder, prompt pass and decode steps against an independent numpy forward pass.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include <ggml-cpu.h>

#include "engine/core/backend.h"
#include "engine/core/dump.h"
#include "engine/core/weights.h"
#include "engine/decoding/repetition_guard.h"
#include "engine/decoding/speech_lm.h"
#include "engine/decoding/token_scoring.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/canary_qwen/canary_qwen_test_model.h"
#include "engine/models/canary_qwen/decoder.h"
#include "engine/models/canary_qwen/encoder.h"
#include "engine/models/canary_qwen/model.h"
#include "engine/models/canary_qwen/names.h"
#include "engine/testing/decode_steps.h"
#include "engine/testing/family_checks.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::canary_qwen;
using velto::engine_testing::CanaryQwenSpec;
using velto::engine_testing::canary_qwen_test_id;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::read_f32_file;
using velto::engine_testing::ScopedEnv;
using velto::testing_support::TempDir;
namespace cn = transcribe::canary_qwen::names;
namespace parakeet_names = transcribe::parakeet::names;

// The prompt around the audio: 31 ids before it, 13 after (see CqPrompt below).
constexpr int32_t kCqPromptIds = 44;

// The same length and seed are taken as the same audio, so runs that must agree can call this
// twice. Batches pass a seed per slot instead, so that two lanes swapped by mistake would not
// sound alike.
std::vector<float> cq_chirp(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 200, 900, seed); }

// The casts are unchecked: they hold because the files loaded through this type are built as
// canary_qwen models, whose session and model objects are of these classes. The model comes back
// const, so a test that wants to alter weights works on a copy.
struct CqLoaded : velto::engine_testing::LoadedModel {
  CanaryQwenSession* s() const { return static_cast<CanaryQwenSession*>(session.get()); }
  const CanaryQwenModel* m() const { return static_cast<const CanaryQwenModel*>(model.get()); }
};

// How one test departs from the plain fixture. A default-made value means no edit, the default
// session and an empty dump path.
struct CqWrite {
  std::function<void(GgufBuilder&)> edit;
  velto::engine_testing::SessionChoice session;
  std::filesystem::path dump;
};

// Returns the status instead of asserting, so the refusal tests can share it with those that need
// a good load. The file name is fixed: two loads from one directory write to the same path.
transcribe_status cq_write_and_load(const TempDir& dir, const CanaryQwenSpec& spec, CqLoaded* out,
                                    const CqWrite& w = {}) {
  GgufBuilder b;
  fill_canary_qwen_model(b, spec, w.dump);
  // The edit comes after the fill, so it can replace or remove what the fill added. Reference
  // arrays are handed out by the fill itself, so they show the weights before the edit; a test
  // that edits a tensor has to supply the new values for its expectation itself.
  if (w.edit) w.edit(b);
  const auto path = dir.path() / "canary_qwen.gguf";
  if (!b.write(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  return velto::engine_testing::load_with_session(path, out, w.session);
}

// A random decoder whose epsilon matters and whose layers outweigh the token's embedding, with
// weights whose greedy tokens vary and keep clear of ties: its tokens come from the audio.
CanaryQwenSpec cq_random_spec() {
  CanaryQwenSpec spec;
  // With the programmed lookup off, the tokens depend on the seed, the epsilon and the gain
  // together. MatchesNumpy also demands a minimum gap between the best logits and at least three
  // different tokens, so a change to one of these values can fail those checks although the engine
  // is right.
  spec.program_chain = false;
  spec.rms_eps = 1e-2f;
  spec.layer_gain = 80.0f;
  spec.seed = 10;
  return spec;
}

// The text is kept beside a failing status too: a run cut short by the repetition guard still has
// a transcript to look at.
struct CqRun {
  transcribe_status status;
  std::string text;
};

CqRun cq_run(const CqLoaded& l, const std::vector<float>& audio) {
  // The run comes first in the initializer and the text is fetched afterwards, since it belongs to
  // the session's latest run.
  CqRun r{velto::engine_testing::run_audio(l, audio), ""};
  const char* t = transcribe_full_text(l.session.get());
  // Constructing a std::string from a null pointer is undefined, so null becomes an empty text
  // here.
  r.text = t ? t : "";
  return r;
}

// Byte-level ids of `text` as the test vocabulary's one merge ("h e") leaves them.
std::vector<int32_t> cq_byte_ids(const std::string& text) {
  std::vector<int32_t> ids;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound on i + 1 keeps a final "h" from reading past the text. For "the" the loop gives
    // the byte 116 for "t" and then the single merged id, so three bytes become two ids.
    if (text[i] == 'h' && i + 1 < text.size() && text[i + 1] == 'e') {
      ids.push_back(canary_qwen_test_id("he"));
      ++i;
    } else {
      // Plain char may be signed; going through unsigned char keeps bytes from 128 up at 128 to
      // 255 instead of turning them into negative ids.
      ids.push_back(static_cast<unsigned char>(text[i]));
    }
  }
  return ids;
}

// Pins what a loaded model tells its callers before any audio is run, and the two id lists that
// are placed around the audio in each prompt.
TEST(CanaryQwenLoad, PublishesCapabilitiesTheBudgetAndThePrompt) {
  TempDir dir;
  // Declared after the directory, so it is destroyed before it: the session and model are gone
  // when the directory is cleaned up.
  CqLoaded l;
  LogCapture log;
  ASSERT_EQ(cq_write_and_load(dir, {}, &l), TRANSCRIBE_OK) << log.dump();
  EXPECT_STREQ(transcribe_model_arch_string(l.model.get()), "canary_qwen");
  EXPECT_STREQ(transcribe_model_variant_string(l.model.get()), "canary-qwen-2.5b");
  for (int32_t feature : {TRANSCRIBE_FEATURE_VOCABULARY, TRANSCRIBE_FEATURE_CONTEXT_PROMPT, TRANSCRIBE_FEATURE_PNC,
                          TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX}) {
    EXPECT_EQ(transcribe_model_supports(l.model.get(), feature), 0) << feature;
  }
  EXPECT_EQ(transcribe_model_supports(l.model.get(), 3), 1);
  // 4096 positions less the 288 reserved, 80 ms each.
  EXPECT_EQ(l.m()->capabilities.max_audio_ms, uint64_t{3808} * 80);
  const transcribe::ContextBudget& cb = l.m()->context_budget;
  EXPECT_TRUE(cb.present);
  EXPECT_EQ(cb.context_length, 4096);
  // These two reserves are the 288 positions taken off above: 32 + 256, which leaves 3808 x 80 =
  // 304,640 ms.
  EXPECT_EQ(cb.prompt_reserve, 32);
  EXPECT_EQ(cb.output_reserve, 256);
  EXPECT_DOUBLE_EQ(cb.audio_ms_per_token, 80.0);
  // 64 values a position: keys and values, for 2 layers of 2 key/value heads of width 8.
  EXPECT_EQ(cb.kv_values_per_position, 2 * 8 * 2 * 2);

  // "<|im_start|>user\nTranscribe the following: " … "<|im_end|>\n<|im_start|>assistant\n".
  const int32_t start = canary_qwen_test_id("<|im_start|>"), end = canary_qwen_test_id("<|im_end|>");
  // The opening marker is one id and its text is 31 bytes with one merge, in "the", so 30 ids: 31
  // in the prefix. The suffix is two markers, a newline and the ten bytes of "assistant" with its
  // newline: 13. "assistant" is also a piece of its own, but no merge builds it, so the text
  // encodes to bytes.
  std::vector<int32_t> prefix{start}, suffix{end};
  for (int32_t id : cq_byte_ids("user\nTranscribe the following: ")) prefix.push_back(id);
  suffix.push_back('\n');
  suffix.push_back(start);
  for (int32_t id : cq_byte_ids("assistant\n")) suffix.push_back(id);
  EXPECT_EQ(l.m()->prefix_tokens, prefix);
  EXPECT_EQ(l.m()->suffix_tokens, suffix);
  EXPECT_EQ(static_cast<int32_t>(prefix.size() + suffix.size()), kCqPromptIds);
  // The locator id is repeated once per audio frame: with 3 frames, positions 31 to 33 hold id 7,
  // straight after the 31 prefix ids. Those are the positions whose embeddings the audio takes.
  const std::vector<int32_t> prompt = assemble_prompt(prefix, 7, 3, suffix);
  ASSERT_EQ(prompt.size(), prefix.size() + 3 + suffix.size());
  EXPECT_EQ(std::vector<int32_t>(prompt.begin() + 31, prompt.begin() + 34), (std::vector<int32_t>{7, 7, 7}));

  // The session: a 2048-position cache; a 16-byte parameter record carries no n_ctx.
  EXPECT_EQ(l.s()->kv.capacity, 2048);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.context_limit = 500;
  // Shrunk after the limit is written: the 500 is there in memory but lies beyond the size the
  // record claims, so the session must come up with 0 and not with 500.
  sp.struct_size = 16;
  transcribe_session* short_params = nullptr;
  ASSERT_EQ(transcribe_session_init(l.model.get(), &sp, &short_params), TRANSCRIBE_OK);
  EXPECT_EQ(short_params->context_limit, 0);
  // This session is a raw pointer outside the fixture's owning members, so it is released by hand,
  // while the model it came from is still alive.
  transcribe_session_free(short_params);
}

TEST(CanaryQwenLoad, FlashSwitchesAndAFileWithoutTheProjectionWidth) {
  TempDir dir;
  CanaryQwenSpec no_width;
  // Without the key the projection width falls back to 32, the decoder's hidden size, which it has
  // to equal in any case.
  no_width.output_dim_key = false;
  CqLoaded l;
  ASSERT_EQ(cq_write_and_load(dir, no_width, &l), TRANSCRIBE_OK);
  EXPECT_EQ(l.m()->hparams.output_dim, 32);
  struct Case {
    const char* no_flash;
    const char* force_flash;
    bool encoder, decoder;
  };
  // By default the decoder uses flash attention and the encoder does not. The first switch turns
  // the decoder's off; the second turns both on and wins when the two are set together, as the
  // last row shows.
  const Case cases[] = {{nullptr, nullptr, false, true},
                        {"1", nullptr, false, false},
                        {nullptr, "1", true, true},
                        {"1", "1", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.no_flash ? "no_flash " : "") + (c.force_flash ? "force_flash" : ""));
    // Set before the session is made, because the choice is stored in the session. One model
    // serves the four rows, which shows that loading does not fix it.
    ScopedEnv a("TRANSCRIBE_NO_FLASH", c.no_flash), b("TRANSCRIBE_FORCE_FLASH", c.force_flash);
    transcribe_session* s = nullptr;
    ASSERT_EQ(transcribe_session_init(l.model.get(), nullptr, &s), TRANSCRIBE_OK);
    EXPECT_EQ(static_cast<CanaryQwenSession*>(s)->encoder_flash, c.encoder);
    EXPECT_EQ(static_cast<CanaryQwenSession*>(s)->decoder_flash, c.decoder);
    transcribe_session_free(s);
  }
}

TEST(CanaryQwenLoad, RefusesBrokenFiles) {
  // The fixture has 265 pieces. Several messages below spell that number out, so a piece added to
  // the fixture means editing them too.
  const int32_t vocab = static_cast<int32_t>(velto::engine_testing::canary_qwen_test_pieces().size());
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> edit;
    const char* message;
  };
  // Each row spoils a good file and names the message that must result, so a file refused for some
  // other reason still fails the test. The bounds are tight: locator 265 is refused with 265
  // tokens, since the last valid id is 264, and 4 heads of 8 give 32, one more than the hidden
  // size of 31.
  const Case cases[] = {
      {"kv heads do not divide the heads", [](GgufBuilder& b) { b.set_u32(cn::kDecNKvHeads, 3); },
       "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
      {"no kv heads", [](GgufBuilder& b) { b.set_u32(cn::kDecNKvHeads, 0); },
       "dec.n_heads (4) must be divisible by dec.n_kv_heads (0)"},
      {"heads times width is not the hidden size", [](GgufBuilder& b) { b.set_u32(cn::kDecHiddenSize, 31); },
       "canary_qwen: dec.n_heads(4) * dec.head_dim(8) != dec.hidden(31)"},
      {"projection of another width", [](GgufBuilder& b) { b.set_u32(cn::kPerceptionOutputDim, 16); },
       "canary_qwen: perception.output_dim(16) must equal dec.hidden(32) for direct concat into LM embedding stream"},
      {"negative locator", [](GgufBuilder& b) { b.set_i32(cn::kAudioLocatorId, -1); },
       "canary_qwen: audio_locator_id must be >= 0"},
      {"locator past the vocabulary", [vocab](GgufBuilder& b) { b.set_i32(cn::kAudioLocatorId, vocab); },
       "audio_locator_id (265) must be < dec.vocab_size (265)"},
      {"no locator", [](GgufBuilder& b) { b.remove_key(cn::kAudioLocatorId); },
       "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {"locator as a string", [](GgufBuilder& b) { b.set_str(cn::kAudioLocatorId, "5"); },
       "missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {"subsampling by 4", [](GgufBuilder& b) { b.set_u32(cn::kEncSubsamplingFactor, 4); },
       "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
      {"80 mel bands", [](GgufBuilder& b) { b.set_u32(cn::kFeNumMels, 80); },
       "only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
      {"no encoder heads", [](GgufBuilder& b) { b.set_u32(cn::kEncNHeads, 0); }, "enc.n_heads (0) must be positive"},
      {"width not a multiple of the heads", [](GgufBuilder& b) { b.set_u32(cn::kEncNHeads, 3); },
       "enc.d_model (16) must be a positive multiple of enc.n_heads (3)"},
      {"even depthwise kernel", [](GgufBuilder& b) { b.set_u32(cn::kEncConvKernel, 4); },
       "enc.conv_kernel (4) must be odd"},
      {"a required key missing", [](GgufBuilder& b) { b.remove_key(cn::kDecRopeTheta); },
       "canary_qwen: required KV \"stt.canary_qwen.decoder.rope_theta\" missing or wrong type"},
      {"tied head of another type", [](GgufBuilder& b) { b.set_u32(cn::kDecTieEmbeddings, 1); },
       "canary_qwen: optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong type"},
      // The vocabulary is checked before any tensor is read: the missing tensor is not reported.
      {"vocabulary one off",
       [vocab](GgufBuilder& b) {
         b.set_u32(cn::kDecVocabSize, static_cast<uint32_t>(vocab + 1));
         b.remove_tensor(cn::kOutputNorm);
       },
       "canary_qwen: tokenizer vocab (265) != decoder vocab_size (266)"},
      {"no end token", [](GgufBuilder& b) { b.remove_key("tokenizer.ggml.eos_token_id"); },
       "canary_qwen: GGUF tokenizer has no eos_token_id"},
      {"no assistant piece",
       [](GgufBuilder& b) {
         auto pieces = velto::engine_testing::canary_qwen_test_pieces();
         // The piece is renamed in place and not erased. The count stays 265 and passes the
         // vocabulary size check, so the load gets as far as looking up the template's pieces.
         pieces[static_cast<size_t>(canary_qwen_test_id("assistant"))] = "helper";
         b.set_str_array("tokenizer.ggml.tokens", pieces);
       },
       "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
      {"depthwise kernel of another size",
       [](GgufBuilder& b) { b.add_tensor(cn::indexed(parakeet_names::kConvDepthwiseWeight, 0), GGML_TYPE_F32, {31, 1, 16}); },
       "tensor \"enc.blocks.0.conv.depthwise.weight\" shape mismatch: expected ne[0]=3, got 31"},
      {"BF16 batch norm", [](GgufBuilder& b) {
         // Name and length match the tensor it replaces, 16 channels, so the type is the one thing
         // at odds.
         b.add_tensor(cn::indexed(parakeet_names::kConvNormRunningVar, 1), GGML_TYPE_BF16, {16});
       },
       "enc.blocks.1.conv.bn.running_var\" type mismatch"},
      {"no projection bias", [](GgufBuilder& b) { b.remove_tensor(cn::kProjBias); },
       "canary_qwen: missing tensor \"enc.proj.bias\""},
      {"window of the wrong length", [](GgufBuilder& b) { b.add_tensor(cn::kWindowTensor, GGML_TYPE_F32, {399}); },
       "tensor \"frontend.window\" has 399 elements, expected 400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    CqLoaded l;
    LogCapture log;
    // All the rows end in the same status, which is why the log text is what tells them apart.
    EXPECT_EQ(cq_write_and_load(dir, {}, &l, {.edit = c.edit, .session = {}, .dump = {}}), TRANSCRIBE_ERR_GGUF_LOAD);
    // A refused load must hand nothing out, not a half-built model.
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

TEST(CanaryQwenRun, TranscribesThroughTheFlatInterface) {
  TempDir dir;
  CqLoaded l;
  ASSERT_EQ(cq_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  // 16,000 samples are one second at 16 kHz.
  const CqRun r = cq_run(l, cq_chirp(16000));
  ASSERT_EQ(r.status, TRANSCRIBE_OK);
  EXPECT_EQ(r.text, " hello world");
  EXPECT_STREQ(transcribe_raw_text(l.session.get()), " hello world");
  // One second: 100 mel frames, 13 encoder frames; one segment over the whole utterance.
  EXPECT_EQ(l.s()->t_prompt, kCqPromptIds + 13);
  ASSERT_EQ(l.s()->segments.size(), 1u);
  EXPECT_EQ(l.s()->segments[0].t0_ms, 0);
  EXPECT_EQ(l.s()->segments[0].t1_ms, 1000);
  EXPECT_EQ(l.s()->segments[0].text, " hello world");
  // The session's 2048-position cache serves the run as it is.
  EXPECT_EQ(l.s()->kv.capacity, 2048);
  // The handle is kept to show reuse: the second, shorter run has to find the same buffer, so the
  // session did not allocate its cache anew.
  const ggml_backend_buffer_t cache = l.s()->kv.buffer.get();
  ASSERT_EQ(cq_run(l, cq_chirp(8000)).status, TRANSCRIBE_OK);
  EXPECT_EQ(l.s()->kv.buffer.get(), cache);

  // A decoder whose first token is the end token: an empty text.
  CanaryQwenSpec silent;
  silent.ending = "silent";
  CqLoaded q;
  ASSERT_EQ(cq_write_and_load(dir, silent, &q), TRANSCRIBE_OK);
  const CqRun e = cq_run(q, cq_chirp(16000));
  EXPECT_EQ(e.status, TRANSCRIBE_OK);
  EXPECT_EQ(e.text, "");
  // The end token was picked from the prompt pass's own logits, so no decode step ran at all.
  EXPECT_EQ(q.s()->steps, 0);
}

TEST(CanaryQwenRun, BudgetCacheAndArgmaxRules) {
  struct Budget {
    // Audio frames, positions left in the context, and the expected number of output tokens.
    int32_t n_audio, room, want;
  };
  // 10 s and 60 s of audio at 80 ms a frame; a context that leaves less than the rule.
  for (const Budget& b : {Budget{125, 4000, 256}, Budget{750, 4000, 720}, Budget{750, 300, 300}, Budget{0, 4000, 256}}) {
    // At 0.96 tokens a frame, 125 frames ask for 120 and are raised to the floor of 256, while 750
    // ask for 720. With a room of 300 those 720 are cut to 300, and no audio at all still gets the
    // floor.
    EXPECT_EQ(transcribe::speech_lm::generation_budget(b.n_audio, 80.0, 256, b.room), b.want) << b.n_audio;
  }
  struct Capacity {
    int32_t n, limit, want;
  };
  for (const Capacity& c : {Capacity{900 + 300, 4096, 2048}, Capacity{300, 4096, 1024}, Capacity{1025, 1500, 1500}}) {
    // The size is the next power of two, not below 1024 and not above the limit: 1200 becomes
    // 2048, 300 becomes 1024, and 1025 would become 2048 but stops at the limit of 1500.
    EXPECT_EQ(transcribe::speech_lm::kv_size_pow2(c.n, c.limit), c.want) << c.n;
  }
  // Two equal maxima: the lower index.
  std::vector<float> logits(12, 0.0f);
  // The second maximum at 9 would win if the scan replaced its best on equality.
  logits[5] = logits[9] = 3.0f;
  EXPECT_EQ(transcribe::argmax_first(logits.data(), 12), 5);
}

TEST(CanaryQwenRun, RefusesAPromptThatLeavesNoRoomForOutput) {
  // One second: 13 audio frames and 44 prompt ids; a context of 44 + 13 + 255 is one short.
  const int32_t need = kCqPromptIds + 13 + 256;
  const std::vector<float> audio = cq_chirp(16000);
  TempDir dir;
  {
    CqLoaded l;
    ASSERT_EQ(cq_write_and_load(dir, {}, &l, {.edit = {}, .session = {.context_limit = need - 1}, .dump = {}}),
              TRANSCRIBE_OK);
    LogCapture log;
    // The refusal is checked by its own status as well as its message, since callers tell overlong
    // input from a failed run by that code.
    EXPECT_EQ(cq_run(l, audio).status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(log.contains("canary_qwen run: input too long — 13 audio + 44 prompt tokens leave no room for output "
                             "within the 312-token context (need 313)."))
        << log.dump();
  }
  CqLoaded l;
  ASSERT_EQ(cq_write_and_load(dir, {}, &l, {.edit = {}, .session = {.context_limit = need}, .dump = {}}), TRANSCRIBE_OK);
  EXPECT_EQ(cq_run(l, audio).status, TRANSCRIBE_OK);
  // The budget takes what the context leaves (256), and the cache its power of two within it.
  EXPECT_EQ(l.s()->kv.capacity, 2048);
}

TEST(CanaryQwenRun, StopsOnRepetitionAndAtTheBudget) {
  TempDir dir;
  CanaryQwenSpec loop;
  // This decoder never reaches the end token; it has to be stopped from outside, by the guard or
  // by the budget. The two blocks below take one each.
  loop.ending = "loop";
  CqLoaded l;
  ASSERT_EQ(cq_write_and_load(dir, loop, &l), TRANSCRIBE_OK);
  const std::vector<float> audio = cq_chirp(16000);
  {
    LogCapture log;
    const CqRun r = cq_run(l, audio);
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_REPETITION);
    // A search that may match at position 0 alone, so this reads as "starts with": what was
    // decoded before the stop stays in the result.
    EXPECT_EQ(r.text.rfind(" hello world", 0), 0u) << r.text;
    EXPECT_TRUE(l.s()->truncated);
    EXPECT_TRUE(l.s()->repetition_stopped);
    EXPECT_TRUE(log.contains("canary_qwen run: output began repeating")) << log.dump();
  }
  {
    ScopedEnv off("TRANSCRIBE_NO_REPETITION_GUARD", "1");
    // The guard remembers its switch after the first look, and the run above has already made it
    // look. Without this reset the new value of the variable would go unnoticed.
    transcribe::internal::repetition_guard_reset_switch();
    LogCapture log;
    const CqRun r = cq_run(l, audio);
    transcribe::internal::repetition_guard_reset_switch();
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    // Both kinds of stop set this flag; repetition_stopped is what separates them.
    EXPECT_TRUE(l.s()->truncated);
    EXPECT_FALSE(l.s()->repetition_stopped);
    EXPECT_TRUE(log.contains("canary_qwen run: output truncated at 256 tokens — decode reached the generation budget "
                             "before end-of-stream"))
        << log.dump();
  }
  // Repeated once the block has ended and the variable is back to its former value, so that the
  // tests after this one do not inherit a disabled guard.
  transcribe::internal::repetition_guard_reset_switch();
}

TEST(CanaryQwenRun, PerfDebugReportsThePrefillAndTheSteps) {
  TempDir dir;
  CqLoaded l;
  ASSERT_EQ(cq_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  // Set before the run and captured at debug level below, so both the switch and the level of the
  // lines are covered.
  ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
  LogCapture log;
  ASSERT_EQ(cq_run(l, cq_chirp(16000)).status, TRANSCRIBE_OK);
  // " hello world" and the end token: two steps after the prompt pass.
  for (const char* line : {"[profile_decode] step graph: n_nodes=", "[profile_decode]   op ",
                           "[profile_decode] T_prompt=57 max_n_kv=1024 steps=2 use_flash=1",
                           "[profile_decode] prefill_compute=", "[profile_decode] step totals: input_set=",
                           "[profile_decode] per-step compute ms: mean=", "[profile_decode] per-step input_set ms: mean=",
                           "[profile_decode] per-step argmax_get ms: mean="}) {
    EXPECT_TRUE(log.contains(line, TRANSCRIBE_LOG_DEBUG)) << line << "\n" << log.dump();
  }
  // The per-operation part of the report is capped, so a graph with many kinds of operation cannot
  // flood the log.
  EXPECT_LE(log.count("[profile_decode]   op "), 12u);
}

TEST(CanaryQwenRun, WeightTypesTranscribeAlike) {
  struct Case {
    const char* what;
    ggml_type matrix, conv;
  };
  const Case cases[] = {{"F16", GGML_TYPE_F16, GGML_TYPE_F16},
                        {"BF16", GGML_TYPE_BF16, GGML_TYPE_F32},
                        {"Q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every matrix row a whole number of Q8_0 blocks.
    CanaryQwenSpec spec;
    // A Q8_0 block holds 32 values, so a row of 16, the fixture's usual encoder width, could not
    // be stored in that type.
    spec.d_model = 32;
    spec.enc_ff = 64;
    spec.intermediate = 64;
    spec.matrix_type = c.matrix;
    spec.conv_type = c.conv;
    TempDir dir;
    CqLoaded l;
    LogCapture log;
    ASSERT_EQ(cq_write_and_load(dir, spec, &l), TRANSCRIBE_OK) << log.dump();
    const CqRun r = cq_run(l, cq_chirp(24000));
    ASSERT_EQ(r.status, TRANSCRIBE_OK) << log.dump();
    // The text is compared and not the logits, which differ from type to type by rounding.
    EXPECT_EQ(r.text, " hello world");
  }
}

TEST(CanaryQwenPrep, FoldsTheBatchNormsWithAFixedEpsilon) {
  // Layer 0's running variance 0: its scale is the norm's weight over sqrt(1e-5).
  TempDir dir;
  const auto ref = dir.path() / "ref";
  // Made before the load, whose fill writes each reference array into it.
  std::filesystem::create_directories(ref);
  CqLoaded l;
  const std::string var0 = cn::indexed(parakeet_names::kConvNormRunningVar, 0);
  ASSERT_EQ(cq_write_and_load(dir, {}, &l,
                              {.edit = [&](GgufBuilder& b) { b.add_tensor(var0, GGML_TYPE_F32, {16}); },
                               .session = {},
                               .dump = ref}),
            TRANSCRIBE_OK);
  for (int il = 0; il < 2; ++il) {
    SCOPED_TRACE(il);
    // The reference arrays are named after their tensors, with the layer number filled in.
    const auto file = [&](const char* name) { return read_f32_file(ref / (cn::indexed(name, il) + ".f32")); };
    const std::vector<float> gamma = file(parakeet_names::kConvNormWeight), beta = file(parakeet_names::kConvNormBias),
                             mean = file(parakeet_names::kConvNormRunningMean);
    // Layer 0's dumped variance predates the edit and does not match the file, so the zeros are
    // written out here. Layer 1 was not edited and can use its dump.
    const std::vector<float> var = il == 0 ? std::vector<float>(16, 0.0f) : file(parakeet_names::kConvNormRunningVar);
    const transcribe::ConformerLayerWeights& w = l.m()->weights.enc_layers[static_cast<size_t>(il)].block;
    std::vector<float> scale(16), shift(16);
    // Fetched through the backend interface, which works wherever the tensor's buffer lives.
    ggml_backend_tensor_get(w.bn_scale, scale.data(), 0, sizeof(float) * 16);
    ggml_backend_tensor_get(w.bn_shift, shift.data(), 0, sizeof(float) * 16);
    for (size_t c = 0; c < 16; ++c) {
      // A batch norm at inference, (x - mean) / sqrt(var + eps) * gamma + beta, is one scale and
      // one shift: gamma / sqrt(var + eps), and beta less the mean times that scale. With a
      // variance of 0 the scale is about 316 times gamma, so an epsilon of another size would show
      // at once.
      const double want = gamma[c] / std::sqrt(double(var[c]) + 1e-5);
      EXPECT_NEAR(scale[c], want, 1e-5 * std::abs(want)) << c;
      // The shift is a difference and can come out near 0, where a purely relative tolerance would
      // leave no margin; hence the added 1e-6.
      EXPECT_NEAR(shift[c], beta[c] - mean[c] * want, 1e-5 * std::abs(want) + 1e-6) << c;
    }
  }
}

TEST(CanaryQwenPrep, PromotesWhatTheDeviceNeedsAndPacksFromTheCopies) {
  struct Case {
    const char* what;
    ggml_type matrix, conv;
    // The encoder width. It is also what selects the wide variant of the fixture below.
    uint32_t width;
    const char* conv_line;    // null: no convolution promoted
    const char* linear_line;  // null: no linear weight promoted
  };
  // Two encoder and two decoder layers: 9 · 2 + 7 · 2 + 3 linear weights, 3 · 2 convolutions.
  const Case cases[] = {
      {"BF16", GGML_TYPE_BF16, GGML_TYPE_F32, 16, nullptr,
       "canary_qwen: promoted 35 BF16 linear weights to F32 for CPU backend"},
      {"F16", GGML_TYPE_F16, GGML_TYPE_F16, 16, "canary_qwen: promoted 6 F16 conv weights to F32", nullptr},
      {"Q4_K", GGML_TYPE_Q4_K, GGML_TYPE_F16, 256, "canary_qwen: promoted 6 F16 conv weights to F32", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CanaryQwenSpec spec;
    spec.matrix_type = c.matrix;
    spec.conv_type = c.conv;
    if (c.width == 256) {
      // Whole K-quant blocks in every row: 16 channels x 16 bins, widths of 256.
      spec.d_model = spec.enc_ff = spec.hidden = spec.intermediate = 256;
      spec.channels = 16;
      // Heads times head width must equal the hidden size: 4 x 64 = 256. The fixture's usual width
      // of 8 would have the file refused.
      spec.head_dim = 64;
    }
    TempDir dir;
    CqLoaded l;
    LogCapture log;
    ASSERT_EQ(cq_write_and_load(dir, spec, &l), TRANSCRIBE_OK) << log.dump();
    // Compared against a bool so that the rows with no line expected also prove that nothing was
    // promoted.
    EXPECT_EQ(log.contains("F16 conv weights to F32"), c.conv_line != nullptr) << log.dump();
    if (c.conv_line != nullptr) {
      EXPECT_TRUE(log.contains(c.conv_line, TRANSCRIBE_LOG_INFO)) << log.dump();
    }
    EXPECT_EQ(log.contains("BF16 linear weights"), c.linear_line != nullptr) << log.dump();
    if (c.linear_line != nullptr) {
      EXPECT_TRUE(log.contains(c.linear_line, TRANSCRIBE_LOG_INFO)) << log.dump();
    }
    const Weights& w = l.m()->weights;
    // F16 and Q4_K linear weights stay in their stored type; BF16 is the one replaced by F32
    // copies.
    const ggml_type linear_now = c.matrix == GGML_TYPE_BF16 ? GGML_TYPE_F32 : c.matrix;
    EXPECT_EQ(w.enc_layers[1].block.pos_w->type, linear_now);
    EXPECT_EQ(w.dec.token_embd->type, linear_now);
    EXPECT_EQ(w.dec.layers[1].ffn_down->type, linear_now);
    // Packed after the promotion: from the F32 copies. Gate and up kept as stored are read into
    // the packed tensor's halves and held nowhere else.
    EXPECT_EQ(w.dec.layers[0].ffn_gate_up->type, linear_now);
    // The packed tensor holds the gate's bytes first and the up projection's directly behind them,
    // so the second pointer is the first plus the gate's size. Equal addresses mean the two
    // tensors are views of that memory and not separate copies.
    const bool in_halves =
        w.dec_ffn[1].gate->data == w.dec.layers[1].ffn_gate_up->data &&
        static_cast<const char*>(w.dec_ffn[1].up->data) ==
            static_cast<const char*>(w.dec.layers[1].ffn_gate_up->data) + ggml_nbytes(w.dec_ffn[1].gate);
    // After a BF16 promotion the packed tensor is built from the F32 copies, and the separate gate
    // and up tensors do not lie inside it.
    EXPECT_EQ(in_halves, c.matrix != GGML_TYPE_BF16);
    // F32 in all three rows, by promotion for the files with F16 convolutions and as stored for
    // the other.
    EXPECT_EQ(w.enc_layers[0].block.dw_w->type, GGML_TYPE_F32);
    EXPECT_EQ(w.enc_layers[0].block.pw1_w->type, GGML_TYPE_F32);
  }
  // The BF16 copies are the stored values widened; a device that is not the CPU keeps BF16.
  CanaryQwenSpec spec;
  spec.matrix_type = GGML_TYPE_BF16;
  TempDir dir;
  CqLoaded l;
  ASSERT_EQ(cq_write_and_load(dir, spec, &l), TRANSCRIBE_OK);
  // Looked up in the context of the file's own tensors, where the BF16 original still exists after
  // the model's pointer has moved on to the copy.
  ggml_tensor* stored = ggml_get_tensor(l.m()->weights_ctx.get(), cn::kProjWeight);
  std::vector<float> want, got;
  ASSERT_TRUE(transcribe::read_tensor_to_f32(stored, &want, "test"));
  ASSERT_TRUE(transcribe::read_tensor_to_f32(l.m()->weights.proj_w, &got, "test"));
  // Exact equality is right here: each BF16 value has an exact F32 counterpart, so widening loses
  // nothing.
  EXPECT_EQ(got, want);
  Weights copy = l.m()->weights;
  // The copied struct already points at the F32 weight. Putting the stored BF16 tensor back gives
  // the call something it could promote; otherwise the check below would pass without testing
  // anything. The model's own struct is untouched.
  copy.proj_w = stored;
  transcribe::BackendSelection metal_like;
  metal_like.primary = ggml_backend_cpu_init();
  // A CPU backend labelled as Metal: the decision goes by the recorded kind, so no such device is
  // needed to test it.
  metal_like.primary_kind = transcribe::kKindMetal;
  PreparedWeights prepared;
  ASSERT_EQ(promote_bf16_linear_weights_f32(&copy, metal_like, &prepared), TRANSCRIBE_OK);
  EXPECT_EQ(copy.proj_w, stored);
  // Nothing to promote also means no context was created for copies, and the call still reports
  // success.
  EXPECT_EQ(prepared.linear_f32_ctx, nullptr);
}

TEST(CanaryQwenEncoder, PositionTableOfThreeFrames) {
  std::vector<float> table;
  compute_rel_pos_table(&table, 4, 3);
  // T frames have 2T - 1 relative positions, here 5 rows, each of width 4: a sine and a cosine for
  // each of two frequencies.
  ASSERT_EQ(table.size(), 5u * 4u);
  // Rows for positions 2, 1, 0, -1, -2; frequencies 1 and 10000^(-1/2).
  const float inv1 = std::exp(-std::log(10000.0f) * 2.0f / 4.0f);
  for (int r = 0; r < 5; ++r) {
    SCOPED_TRACE(r);
    const float p = static_cast<float>(2 - r);
    EXPECT_NEAR(table[r * 4 + 0], std::sin(p), 1e-6);
    EXPECT_NEAR(table[r * 4 + 1], std::cos(p), 1e-6);
    EXPECT_NEAR(table[r * 4 + 2], std::sin(p * inv1), 1e-6);
    EXPECT_NEAR(table[r * 4 + 3], std::cos(p * inv1), 1e-6);
  }
  // The middle row is position 0, where sine and cosine are exactly 0 and 1, so it is compared
  // without a tolerance.
  EXPECT_EQ(std::vector<float>(table.begin() + 8, table.begin() + 12), (std::vector<float>{0, 1, 0, 1}));
  // An odd width leaves its last column 0.
  compute_rel_pos_table(&table, 5, 2);
  EXPECT_EQ(table[4], 0.0f);
  EXPECT_EQ(table[14], 0.0f);
}

TEST(CanaryQwenGraphs, RefuseBadGeometryAndSpliceTheAudio) {
  TempDir dir;
  CanaryQwenSpec one_layer;
  // With one decoder layer, the first is also the last, so the cut to the final position must show
  // in that layer's output.
  one_layer.dec_layers = 1;
  CqLoaded l;
  ASSERT_EQ(cq_write_and_load(dir, one_layer, &l), TRANSCRIBE_OK);
  const CanaryQwenModel* m = l.m();
  CanaryQwenSession* s = l.s();
  ASSERT_EQ(reset_compute_context(s, 16), TRANSCRIBE_OK);
  ggml_context* ctx = s->compute_ctx.get();
  {
    // No audio: the prompt's own embeddings.
    const PrefillGraph g = build_decoder_prefill_graph(ctx, m->weights, m->hparams, s->kv, 12, 0, 5, 7, true, false);
    ASSERT_NE(g.g.graph, nullptr);
    EXPECT_EQ(g.g.audio, nullptr);
    // The same tensor and not an equal one: without audio no splicing node is added to the graph.
    EXPECT_EQ(g.g.audio_injected, g.g.token_emb);
    EXPECT_EQ(g.g.block_last->ne[1], 12);
    // The last-position flag cuts the only layer to one row.
    const PrefillGraph cut = build_decoder_prefill_graph(ctx, m->weights, m->hparams, s->kv, 21, 9, 5, 7, true, true);
    ASSERT_NE(cut.g.graph, nullptr);
    EXPECT_EQ(cut.g.audio->ne[1], 9);
    EXPECT_EQ(cut.g.audio_injected->ne[1], 21);
    EXPECT_EQ(cut.g.block_last->ne[1], 1);
  }
  ASSERT_EQ(reset_compute_context(s, 16), TRANSCRIBE_OK);
  // Taken again because a reset may replace the context. The graphs built before it must not be
  // used from here on, which is why they live in their own block.
  ctx = s->compute_ctx.get();
  struct Case {
    const char* what;
    // A callable and not a finished result, so that the build runs inside the loop's log capture.
    // It refers to ctx and therefore uses the one fetched above.
    std::function<bool()> refused;
    const char* message;
  };
  const transcribe::CausalLmKvCache none;
  // The arguments are otherwise consistent, so a row meets the check it is meant for: 5 + 10 + 7
  // is 22 and not 21, whereas 2049 + 0 + 0 adds up and fails against the cache's 2048 positions.
  // The last row asks for two lanes on the cache made for single runs.
  const Case cases[] = {
      {"lengths that do not add up",
       [&] { return build_decoder_prefill_graph(ctx, m->weights, m->hparams, s->kv, 21, 10, 5, 7, true, true).g.graph == nullptr; },
       "canary_qwen decoder: prefix_len(5) + T_audio(10) + suffix_len(7) != T_prompt(21)"},
      {"a prompt longer than the cache",
       [&] { return build_decoder_prefill_graph(ctx, m->weights, m->hparams, s->kv, 2049, 0, 2049, 0, true, true).g.graph == nullptr; },
       "canary_qwen decoder: T_prompt=2049 exceeds kv_cache.n_ctx=2048"},
      {"no cache",
       [&] { return build_decoder_prefill_graph(ctx, m->weights, m->hparams, none, 4, 0, 4, 0, true, true).g.graph == nullptr; },
       "canary_qwen decoder: kv_cache not initialized"},
      {"an empty prompt",
       [&] { return build_decoder_prefill_graph(ctx, m->weights, m->hparams, s->kv, 0, 0, 0, 0, true, true).g.graph == nullptr; },
       "canary_qwen decoder: invalid arg (T_prompt=0, T_audio=0)"},
      {"a step past the cache",
       [&] { return build_decoder_step_graph(ctx, m->weights, m->hparams, s->kv, 4096, true).graph == nullptr; },
       "canary_qwen step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048"},
      {"a step over no positions",
       [&] { return build_decoder_step_graph(ctx, m->weights, m->hparams, s->kv, 0, true).graph == nullptr; },
       "canary_qwen step: invalid arg (max_n_kv=0)"},
      {"a batched prefill without flash attention",
       [&] { return build_decoder_prefill_graph_batched(ctx, m->weights, m->hparams, s->kv, 8, 2, 1, false).graph == nullptr; },
       "canary_qwen prefill(batched): invalid arg"},
      {"a batched step over a cache of another batch size",
       [&] { return build_decoder_step_graph_batched(ctx, m->weights, m->hparams, s->kv, 1024, 2, true).graph == nullptr; },
       "canary_qwen step(batched): invalid arg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // A refusal is a null graph together with a log line; the caller gets no other sign, so both
    // are checked.
    EXPECT_TRUE(c.refused());
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
  // The encoder refuses an empty input.
  LogCapture log;
  EXPECT_EQ(build_encoder_graph(ctx, m->weights, m->hparams, 0, 0, false, "CPU").graph, nullptr);
  EXPECT_TRUE(log.contains("canary_qwen encoder: invalid arg")) << log.dump();
}

// Owns the audio and the parallel arrays that run_batch takes. The pointers lead into this
// object's own vectors, so a copy would still point at the audio of the original.
struct CqBatch {
  std::vector<std::vector<float>> audio;
  std::vector<const float*> ptrs;
  std::vector<int32_t> lengths;
  explicit CqBatch(const std::vector<int32_t>& samples) {
    for (size_t i = 0; i < samples.size(); ++i) {
      // A length of 0 stands for an utterance that is not there: an empty vector, a null pointer
      // and length 0, so that the three arrays keep the same indices.
      audio.push_back(samples[i] > 0 ? cq_chirp(samples[i], static_cast<uint32_t>(i + 1)) : std::vector<float>{});
      // Stays valid as the outer vector grows, because moving a vector hands over its heap storage
      // without relocating the samples.
      ptrs.push_back(samples[i] > 0 ? audio.back().data() : nullptr);
      lengths.push_back(samples[i]);
    }
  }
  transcribe_status run(const CqLoaded& l) const {
    // Emptied first, so that whatever the session holds afterwards came from this call.
    l.s()->utterances.clear();
    return run_batch(l.session.get(), ptrs.data(), lengths.data(), static_cast<int32_t>(ptrs.size()), nullptr);
  }
};

TEST(CanaryQwenBatch, EqualsSingleAndKeepsItsCache) {
  TempDir dir;
  CqLoaded l;
  ASSERT_EQ(cq_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
  // Prompts of different lengths and a missing utterance.
  const CqBatch batch({16000, 2400, 0, 9000});
  std::vector<CqRun> single;
  // The utterance that is not there cannot be run alone, so the status the batch must give it is
  // written in by hand.
  for (const auto& a : batch.audio) single.push_back(a.empty() ? CqRun{TRANSCRIBE_ERR_INVALID_ARGUMENT, ""} : cq_run(l, a));
  // The call succeeds although one utterance fails: failures are reported per utterance, and the
  // others still get their text.
  ASSERT_EQ(batch.run(l), TRANSCRIBE_OK);
  ASSERT_EQ(l.s()->utterances.size(), 4u);
  // The absent utterance counts as a lane too, so four and not three.
  EXPECT_EQ(l.s()->kv_batched_n, 4);
  for (size_t i = 0; i < single.size(); ++i) {
    SCOPED_TRACE(i);
    const transcribe::UtteranceResult& u = l.s()->utterances[i];
    EXPECT_EQ(u.status, single[i].status);
    EXPECT_EQ(u.text, single[i].text);
    if (single[i].status == TRANSCRIBE_OK) {
      EXPECT_EQ(u.text, " hello world");
      ASSERT_EQ(u.segments.size(), 1u);
      // 16 samples make a millisecond, rounded down: 9,000 samples end at 562 ms.
      EXPECT_EQ(u.segments[0].t1_ms, batch.lengths[i] / 16);
    }
  }
  // The same batch size and capacity reuse the batched cache; another batch size makes a new one.
  const ggml_backend_buffer_t cache = l.s()->kv_batched.buffer.get();
  ASSERT_EQ(batch.run(l), TRANSCRIBE_OK);
  EXPECT_EQ(l.s()->kv_batched.buffer.get(), cache);
  const CqBatch three({4000, 6000, 8000});
  ASSERT_EQ(three.run(l), TRANSCRIBE_OK);
  EXPECT_EQ(l.s()->kv_batched_n, 3);
  for (const auto& u : l.s()->utterances) EXPECT_EQ(u.text, " hello world");

  // A random decoder hears the audio (and may run to the budget or into a repetition): each
  // utterance of a batch must be heard as its single run hears it.
  TempDir random_dir;
  CqLoaded random;
  ASSERT_EQ(cq_write_and_load(random_dir, cq_random_spec(), &random), TRANSCRIBE_OK);
  const std::vector<float>&a = batch.audio[0], &b = batch.audio[1], &none = batch.audio[2], &c = batch.audio[3];
  const velto::engine_testing::BatchCase cases[] = {{"four lengths beside a missing one", {&a, &b, &none, &c}},
                                                    {"two", {&c, &a}}};
  velto::engine_testing::expect_batch_equals_single(random.session.get(), cases,
                                                    {.run_batch = &run_batch, .cut_short = true});
  // The second case had two utterances, so this count can only come from the batched cache. Equal
  // texts alone would not rule out that the utterances were run one after the other.
  EXPECT_EQ(random.s()->kv_batched_n, 2) << "the lock-step path";

  // Bad arguments leave no results.
  const int32_t lengths[] = {16000};
  // One bad argument at a time: no audio array, no length array, and a count of 0.
  EXPECT_EQ(run_batch(l.session.get(), nullptr, lengths, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(run_batch(l.session.get(), batch.ptrs.data(), nullptr, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(run_batch(l.session.get(), batch.ptrs.data(), batch.lengths.data(), 0, nullptr),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(CanaryQwenBatch, TooLongUtterancesAndTheSerialPaths) {
  TempDir dir;
  const CqBatch batch({16000, 9000});
  {
    // 300 positions hold neither prompt with 256 outputs after it: every result is 17.
    CqLoaded l;
    // With 256 outputs the two prompts need 44 + 13 + 256 = 313 and 44 + 8 + 256 = 308 positions,
    // both more than 300.
    ASSERT_EQ(cq_write_and_load(dir, {}, &l, {.edit = {}, .session = {.context_limit = 300}, .dump = {}}),
              TRANSCRIBE_OK);
    LogCapture log;
    ASSERT_EQ(batch.run(l), TRANSCRIBE_OK);
    ASSERT_EQ(l.s()->utterances.size(), 2u);
    for (const auto& u : l.s()->utterances) EXPECT_EQ(u.status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    // The index counts from 0, so utterance 1 is the 9,000-sample one, with its 8 audio frames.
    EXPECT_TRUE(log.contains("canary_qwen run_batch: utterance 1 input too long — 8 audio + 44 prompt tokens leave no room for output within the 300-token context (need 308)")) << log.dump();
  }
  // Without flash attention, for one utterance and while dumping, utterances run one by one: the
  // batched cache is never made.
  struct Case {
    const char* what;
    const char* no_flash;
    size_t n;
    bool dumping;
  };
  for (const Case& c : {Case{"no flash", "1", 2, false}, Case{"one utterance", nullptr, 1, false},
                        Case{"dumping", nullptr, 2, true}}) {
    SCOPED_TRACE(c.what);
    ScopedEnv flash("TRANSCRIBE_NO_FLASH", c.no_flash);
    // Loaded inside the scope of the variable, because the session settles on flash attention when
    // it is made.
    CqLoaded l;
    ASSERT_EQ(cq_write_and_load(dir, {}, &l), TRANSCRIBE_OK);
    if (c.dumping) transcribe::internal::dump_configure((dir.path()).c_str());
    l.s()->utterances.clear();
    const transcribe_status st = run_batch(l.session.get(), batch.ptrs.data(), batch.lengths.data(),
                                           static_cast<int32_t>(c.n), nullptr);
    // Switched off before the status is asserted, so a failure here cannot leave dumping on for
    // the tests that follow.
    transcribe::internal::dump_configure(nullptr);
    ASSERT_EQ(st, TRANSCRIBE_OK);
    // A null key tensor means the cache was never allocated, which tells the serial path from a
    // lock-step run with the same texts.
    EXPECT_EQ(l.s()->kv_batched.k, nullptr);
    ASSERT_EQ(l.s()->utterances.size(), c.n);
    for (const auto& u : l.s()->utterances) EXPECT_EQ(u.text, " hello world");
  }
}

// Past the 256-token floor the audio sets the output budget, 12 tokens a second (0.96 an 80 ms
// frame), through the family's own runs: a single run's from its own audio, every lane of a batch
// from its longest utterance's. The answer repeats " hello world" without end.
TEST(CanaryQwenRun, TheAudioSetsTheBudgetOfSingleRunsAndBatches) {
  TempDir dir;
  CanaryQwenSpec loop;
  // An answer without an end is needed so that the length of the output is the budget itself.
  loop.ending = "loop";
  CqLoaded l;
  ASSERT_EQ(cq_write_and_load(dir, loop, &l), TRANSCRIBE_OK);
  // The guard reads its switch once: read afresh on entry and again after the scope.
  struct GuardOff {
    // A member is initialized before the constructor's body runs, so the variable is in place when
    // the reset there is made.
    ScopedEnv env{"TRANSCRIBE_NO_REPETITION_GUARD", "1"};
    GuardOff() { transcribe::internal::repetition_guard_reset_switch(); }
    ~GuardOff() { transcribe::internal::repetition_guard_reset_switch(); }
  } off;
  // Fractions are dropped: 313 x 0.96 = 300.48 gives 300, and 376 x 0.96 = 360.96 gives 360. The
  // short lanes of 1 s and 5 s would have only the floor of 256 by themselves, so reaching 300 or
  // 360 proves that the longest lane decides.
  const velto::engine_testing::BudgetCase cases[] = {
      {"25 s: 313 frames", {400000}, 300},
      {"a batch of 1 s and 25 s", {16000, 400000}, 300},
      {"a batch of 30 s and 5 s: 376 frames", {480000, 80000}, 360},
  };
  velto::engine_testing::BudgetRuns how{.run_batch = &run_batch,
                                        .label = "canary_qwen run",
                                        .audio = [](int32_t n, uint32_t seed) { return cq_chirp(n, seed); },
                                        .cycle = {" hello", " world"}};
  velto::engine_testing::watch_batched_cache<CanaryQwenSession>(how);
  // The budget is checked on decoded output and not on the function's return value, which covers
  // the path from audio length to the stop.
  velto::engine_testing::expect_decodes_to_budget(l.session.get(), cases, how);
}

// One utterance or lock-step lanes against the numpy reference, which computes its own log-mel
// from the audio: the mel, the position table, the encoder, and the logits of the prompt pass and
// of every decode step it takes (check_decode_steps).
struct ReferenceCase {
  const char* name;
  uint32_t enc_layers;
  std::vector<int32_t> lanes;  // samples per utterance; more than one runs the lock-step batch
  bool program_chain;          // off: every token comes from the random weights
  int32_t kv_type;             // 1: an F32 cache; 0: the session's default (F16)
  // How far a logit may stray from numpy's. The F16 cache rounds keys and values, so its case is
  // allowed 5e-3, against 1e-4 with F32.
  double tolerance;
  std::vector<size_t> prompt_lengths;  // what the lanes' prompts must come to (empty: unchecked)
};

TEST(CanaryQwenReference, MatchesNumpy) {
  // In the last case 122,720 and 58,000 samples become 96 and 46 audio frames, which with the 44
  // prompt ids make 140 and 90. The empty lane between them checks that results stay with their
  // own index; it has no entry among the lengths.
  const ReferenceCase cases[] = {
      {"programmed chain", 2, {20000}, true, 1, 1e-4, {}},
      {"programmed chain, F16 cache", 2, {20000}, true, 0, 5e-3, {}},
      {"no encoder layers", 0, {12000}, true, 1, 1e-4, {}},
      {"random decoder", 2, {20000}, false, 1, 1e-4, {}},
      {"random decoder, lanes of 140 and 90 prompt ids", 2, {122720, 0, 58000}, false, 1, 1e-4, {140, 90}},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto ref = dir.path() / "ref";
    std::filesystem::create_directories(ref);
    CanaryQwenSpec spec = c.program_chain ? CanaryQwenSpec{} : cq_random_spec();
    spec.enc_layers = c.enc_layers;
    CqLoaded l;
    // The load also writes the weights into ref for the script, so both sides compute from the
    // same numbers.
    ASSERT_EQ(cq_write_and_load(dir, spec, &l, {.edit = {}, .session = {.kv_type = c.kv_type}, .dump = ref}),
              TRANSCRIBE_OK);
    const CanaryQwenModel* m = l.m();
    const Hparams& hp = m->hparams;
    const bool batched = c.lanes.size() > 1;
    {
      // Three lines for the script: the locator and end ids with a limit of 16 tokens, then the
      // ids before the audio, then those after it. The block closes the stream, so the file is
      // complete before it is copied and read.
      std::ofstream p(ref / "prompt.txt");
      p << hp.audio_locator_id << ' ' << hp.eos_id << " 16\n";
      for (int32_t id : m->prefix_tokens) p << id << ' ';
      p << '\n';
      for (int32_t id : m->suffix_tokens) p << id << ' ';
      p << '\n';
    }
    std::vector<std::vector<float>> audio;
    std::vector<std::filesystem::path> lane_dirs, step_refs;
    std::string cmd = std::string("/usr/bin/python3 ") + VELTO_CANARY_QWEN_REFERENCE + " " + ref.string();
    for (size_t i = 0; i < c.lanes.size(); ++i) {
      audio.push_back(c.lanes[i] > 0 ? cq_chirp(c.lanes[i], static_cast<uint32_t>(i + 1)) : std::vector<float>{});
      lane_dirs.push_back(dir.path() / ("lane" + std::to_string(i)));
      // An absent lane keeps an empty path here, so that a reference is found under the same index
      // as its utterance.
      step_refs.push_back(c.lanes[i] > 0 ? lane_dirs.back() / "step_logits.f32" : std::filesystem::path{});
      if (c.lanes[i] == 0) continue;
      std::filesystem::create_directories(lane_dirs.back());
      velto::engine_testing::write_log_mel_reference_input(lane_dirs.back(), audio.back(), 128);
      std::filesystem::copy_file(ref / "prompt.txt", lane_dirs.back() / "prompt.txt");
      // One script run takes the weights' directory first and then a directory for each lane that
      // has audio.
      cmd += " " + lane_dirs.back().string();
    }
    // Stops the test when the script fails, as there would be no reference files to compare with.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    // Random weights may loop within a few tokens: the guard stays off so the engine decodes as
    // far as the reference.
    std::optional<ScopedEnv> no_guard;
    if (!c.program_chain) no_guard.emplace("TRANSCRIBE_NO_REPETITION_GUARD", "1");
    // Done for the programmed cases as well: the setting remembered from the previous row must not
    // carry over into this one.
    transcribe::internal::repetition_guard_reset_switch();
    velto::engine_testing::DecodeStepsCheck check;
    check.dump_dir = dir.path() / "dumps";
    // Single runs and lock-step batches dump the logits of the prompt pass under different names.
    check.prompt_logits = batched ? "prefill.logits" : cn::kDumpLogitsGen0;
    check.reference = step_refs;
    check.n_vocab = hp.dec_vocab_size;
    check.tolerance = c.tolerance;
    // The programmed chain ends after " hello world": three rows.
    check.min_steps = c.program_chain ? 3 : 5;
    std::vector<CqRun> single(c.lanes.size());
    // Dumping normally sends a batch down the serial path. This switch keeps it in lock step for
    // as long as the object lives, and it is left off for single runs.
    velto::engine_testing::ScopedTestSwitch lock_step(&set_batch_while_dumping_for_testing, batched);
    // The callable does the decoding while the check has its dumps in place, then the dumped
    // logits are compared with the reference files row by row.
    const velto::engine_testing::DecodeStepsReport steps = velto::engine_testing::check_decode_steps(check, [&] {
      if (!batched) {
        single[0] = cq_run(l, audio[0]);
        return single[0].status;
      }
      l.s()->utterances.clear();
      std::vector<const float*> ptrs;
      std::vector<int32_t> lengths;
      for (const auto& a : audio) {
        ptrs.push_back(a.empty() ? nullptr : a.data());
        lengths.push_back(static_cast<int32_t>(a.size()));
      }
      return run_batch(l.session.get(), ptrs.data(), lengths.data(), static_cast<int32_t>(ptrs.size()), nullptr);
    });
    transcribe::internal::repetition_guard_reset_switch();
    EXPECT_TRUE(steps.ok) << steps.message;
    std::printf("%s: %d decode rows a lane within %.3g of numpy\n", c.name, steps.steps, steps.worst);

    if (!batched) {
      // The front end, the position table and the encoder of the single run, from its dumps.
      EXPECT_LT(max_abs_diff(read_f32_file(lane_dirs[0] / "mel.f32"), l.s()->mel_buf), 1e-4) << "mel";
      // Without encoder layers nothing consumes a position table, so no dump of one is looked for.
      if (c.enc_layers > 0) {
        EXPECT_LT(max_abs_diff(read_f32_file(lane_dirs[0] / "pos.f32"), read_f32_file(check.dump_dir / "enc.pos_emb.f32")),
                  1e-5)
            << "position table";
      }
      EXPECT_LT(max_abs_diff(read_f32_file(lane_dirs[0] / "enc_out.f32"), l.s()->enc_out), 1e-4) << "encoder";
      for (const char* name : {"enc.mel.in", "enc.pre_encode.out", "enc.final", "perception.proj.out",
                               "dec.audio_injected", "dec.block.0.out", "dec.out_before_head", "dec.logits_raw.gen0"}) {
        EXPECT_TRUE(std::filesystem::exists(check.dump_dir / (std::string(name) + ".f32"))) << name;
      }
      // The programmed answer is over after three rows and never gets to a dump numbered 8, while
      // the random decoder has to. The equality checks both directions.
      EXPECT_EQ(std::filesystem::exists(check.dump_dir / "dec.logits_raw.gen8.f32"), !c.program_chain);
      if (c.enc_layers > 0) {
        for (const char* name : {"enc.pos_emb", "enc.block.0.out", "enc.block.1.out", "dec.block.1.out"}) {
          EXPECT_TRUE(std::filesystem::exists(check.dump_dir / (std::string(name) + ".f32"))) << name;
        }
      }
    }
    std::vector<size_t> prompt_lengths;
    for (size_t i = 0; i < c.lanes.size(); ++i) {
      if (c.lanes[i] == 0) {
        if (batched) {
          EXPECT_EQ(l.s()->utterances[i].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        }
        continue;
      }
      SCOPED_TRACE(i);
      const velto::engine_testing::ReferenceTokens want = velto::engine_testing::read_reference_tokens(lane_dirs[i]);
      // The reference output is a flat array of floats, so dividing by the projection width gives
      // the number of frames.
      const size_t n_audio = read_f32_file(lane_dirs[i] / "enc_out.f32").size() / static_cast<size_t>(hp.output_dim);
      prompt_lengths.push_back(n_audio + static_cast<size_t>(kCqPromptIds));
      // Far enough from a tie that float32 (and the F16 cache) keeps numpy's arg-max at every step.
      EXPECT_GT(want.margin, c.kv_type == 1 ? 5e-3 : 0.2) << "fixture too close to a tie";
      if (!c.program_chain) {
        // A decoder that only repeats its input would hide which token a step is fed.
        EXPECT_GE(std::set<int32_t>(want.ids.begin(), want.ids.end()).size(), 3u) << "fixture decodes too few tokens";
      }
      std::vector<int32_t> text_ids = want.ids;
      // The engine's text leaves the end token out. The reference has it at the end only if it
      // stopped before its limit of 16 tokens, so the last id is looked at before it is dropped.
      if (!text_ids.empty() && text_ids.back() == hp.eos_id) text_ids.pop_back();
      const std::string want_text = m->vocab.decode(text_ids.data(), static_cast<int64_t>(text_ids.size()));
      const std::string got = batched ? l.s()->utterances[i].text : single[0].text;
      if (c.program_chain) {
        EXPECT_EQ(got, " hello world");
        // Comparing with the literal and with numpy's decoded ids rules out that both sides agree
        // on a wrong answer.
        EXPECT_EQ(got, want_text);
      } else {
        // The engine's budget is longer than numpy's 16 tokens: its text starts with numpy's.
        EXPECT_EQ(got.substr(0, want_text.size()), want_text);
      }
    }
    if (!c.prompt_lengths.empty()) {
      // Guards the fixture itself: if the frame count for these sample lengths changed, the case
      // would no longer cover the two prompt lengths it is named after.
      EXPECT_EQ(prompt_lengths, c.prompt_lengths);
    }
  }
}

}  // namespace
