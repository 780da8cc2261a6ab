// The voxtral_realtime family on small model files: loading and its refusals, the offline run
// (prompt edges, drafts, the position cap, long clips through the streaming encoder), the time
// conditioning, the graphs' refusals, batch = single, the native stream (stream = offline, the
// encoder past its cache, the extension record, the decode interval, finalize, the cap) and the
// numbers against an independent numpy forward pass.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/core/dump.h"
#include "engine/decoding/speech_lm.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/voxtral_realtime/decoder.h"
#include "engine/models/voxtral_realtime/encoder.h"
#include "engine/models/voxtral_realtime/model.h"
#include "engine/models/voxtral_realtime/names.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_ext.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_test_model.h"
#include "engine/testing/decode_steps.h"
#include "engine/testing/family_checks.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::voxtral_realtime;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::read_f32_file;
using velto::engine_testing::ScopedEnv;
using velto::engine_testing::VoxtralRealtimeSpec;
using velto::engine_testing::voxtral_realtime_test_id;
using velto::testing_support::TempDir;
namespace vn = transcribe::voxtral_realtime::names;

// 80 ms of samples: one audio token.
constexpr int32_t kTokenSamples = 1280;

// The seed changes the noise, so the lanes of a batch can be given clips that differ in more than
// their length.
std::vector<float> vr_chirp(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 200, 900, seed); }

VoxtralRealtimeSpec vr_random_spec() { return velto::engine_testing::voxtral_realtime_random_spec(); }

// Gives the tests the family's own types behind the public handles, so that they can read
// counters, caches and embeddings. static_cast checks nothing: the loaded file must be of this
// family, and the load must have returned TRANSCRIBE_OK.
struct VrLoaded : velto::engine_testing::LoadedModel {
  Session* s() const { return static_cast<Session*>(session.get()); }
  const Model* m() const { return static_cast<const Model*>(model.get()); }
};

// What a test changes about the written file and its session. The edit runs after the builder is
// filled, so it can replace or remove what the spec put there. The reference tests pass a
// directory as dump, and the numpy script is later pointed at the same directory.
struct VrWrite {
  std::function<void(GgufBuilder&)> edit;
  velto::engine_testing::SessionChoice session;
  std::filesystem::path dump;
};

// Builds, writes and loads a model in one step. The file name is fixed, so a second load into the
// same directory replaces the first file, and write_mel_config reads whichever was written last. A
// failed write comes back as a status too, so callers need one check.
transcribe_status vr_load(const TempDir& dir, const VoxtralRealtimeSpec& spec, VrLoaded* out, const VrWrite& w = {}) {
  GgufBuilder b;
  fill_voxtral_realtime_model(b, spec, w.dump);
  if (w.edit) w.edit(b);
  const auto path = dir.path() / "voxtral_realtime.gguf";
  if (!b.write(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  return velto::engine_testing::load_with_session(path, out, w.session);
}

// A copy of what one run left in the session. The next run on that session overwrites the
// session's fields, so results that are to be compared have to be taken out first.
struct VrRun {
  transcribe_status status;
  std::string text;
  std::vector<int32_t> tokens;
};

// One offline run; k_drafts -2 keeps the default parameters.
VrRun vr_run(const VrLoaded& l, const std::vector<float>& audio, int32_t k_drafts = -2) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  // The sentinel cannot be -1, because negative counts such as -1 and -5 are requests the tests
  // make on purpose. With -2 the field keeps what transcribe_run_params_init wrote.
  if (k_drafts != -2) p.spec_k_drafts = k_drafts;
  // The run happens inside this initialiser, so the text and tokens read after it belong to it. A
  // null text becomes an empty string below, since a std::string must not be built from null.
  VrRun r{velto::engine_testing::run_audio(l, audio, &p), "", {}};
  const char* t = transcribe_full_text(l.session.get());
  r.text = t ? t : "";
  r.tokens = l.s()->run_tokens;
  return r;
}

// The stream through the core's entry points.
struct VrStream {
  // Held by reference, so the loaded model must outlive the stream. Two VrStream objects over one
  // VrLoaded drive the same session; the tests reset it before they begin the next stream.
  const VrLoaded& l;
  std::vector<int64_t> received_ms;  // per feed

  // The default arguments are the record's own -1 values, so begin() asks for the model's delay
  // and the one-second interval. The record and the parameters live in this stack frame: whatever
  // the stream needs from them has to be taken before transcribe_stream_begin returns.
  transcribe_status begin(int32_t delay = -1, int32_t interval = -1, bool with_record = true) {
    transcribe_voxtral_realtime_stream_ext ext;
    transcribe_voxtral_realtime_stream_ext_init(&ext);
    ext.num_delay_tokens = delay;
    ext.min_decode_interval_ms = interval;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = with_record ? &ext : nullptr;
    return transcribe_stream_begin(l.session.get(), nullptr, &sp);
  }
  // Notes the received time whatever the status, so received_ms has one entry per call and its
  // index is the number of the feed, which lets a test recompute the expected time from the piece
  // sizes.
  transcribe_status feed(const float* x, size_t n) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    const transcribe_status st = transcribe_stream_feed(l.session.get(), x, static_cast<int32_t>(n), &u);
    received_ms.push_back(u.input_received_ms);
    return st;
  }
  // Takes the sizes in turn and starts over, cutting the last piece to what is left. 64000 samples
  // in pieces of 3001, 160, 9999, 1 and 4800 give three rounds of 17961, then 3001, 160 and 6956:
  // 18 feeds. The list must not be empty and needs a size above zero, or the loop cannot end. The
  // first failing feed stops it.
  transcribe_status feed_all(const std::vector<float>& audio, const std::vector<size_t>& pieces) {
    size_t at = 0;
    for (size_t i = 0; at < audio.size(); ++i) {
      const size_t n = std::min(pieces[i % pieces.size()], audio.size() - at);
      if (transcribe_status st = feed(audio.data() + at, n); st != TRANSCRIBE_OK) return st;
      at += n;
    }
    return TRANSCRIBE_OK;
  }
  transcribe_status finalize(transcribe_stream_update* out = nullptr) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    const transcribe_status st = transcribe_stream_finalize(l.session.get(), &u);
    if (out != nullptr) *out = u;
    return st;
  }
};

TEST(VoxtralRealtimeLoad, PublishesCapabilitiesAndTheSession) {
  TempDir dir;
  VrLoaded l;
  LogCapture log;
  // Without the pad-id and tied-head keys (their defaults) and with "swish" for SiLU.
  ASSERT_EQ(vr_load(dir, {}, &l,
                    {.edit =
                         [](GgufBuilder& b) {
                           b.remove_key(vn::kStreamingPadTokenId);
                           b.remove_key(vn::kDecTieEmbeddings);
                           b.set_str(vn::kDecHiddenAct, "swish");
                         },
                     .session = {},
                     .dump = {}}),
            TRANSCRIBE_OK)
      << log.dump();
  EXPECT_STREQ(transcribe_model_arch_string(l.model.get()), "voxtral_realtime");
  EXPECT_STREQ(transcribe_model_variant_string(l.model.get()), "voxtral-mini-4b-realtime-2602");
  const transcribe_capabilities& caps = l.m()->capabilities;
  EXPECT_EQ(caps.native_sample_rate, 16000);
  EXPECT_EQ(caps.max_timestamp_kind, 0);
  EXPECT_FALSE(caps.supports_translate);
  EXPECT_TRUE(caps.supports_streaming);
  EXPECT_TRUE(caps.supports_spec_decode);
  EXPECT_EQ(caps.max_audio_ms, 0u);
  EXPECT_EQ(transcribe_model_supports(l.model.get(), 3), 1);
  EXPECT_EQ(l.m()->streaming_pad_id, 32);
  EXPECT_EQ(l.m()->bos_id, 1);
  EXPECT_EQ(l.m()->eos_id, 2);
  EXPECT_EQ(l.m()->left_pad_tokens, 32);
  EXPECT_TRUE(l.m()->hparams.dec_tie_word_embeddings);
  EXPECT_EQ(l.s()->kv.capacity, 2048);
  EXPECT_TRUE(l.s()->encoder_flash);
  EXPECT_TRUE(l.s()->decoder_flash);
  // -1 says that no time conditioning has been built in this session yet; a run or a stream leaves
  // its own delay here.
  EXPECT_EQ(l.s()->ada_delay_tokens, -1);

  // The file's own variant and capability keys; TRANSCRIBE_NO_FLASH turns both switches off.
  VrLoaded v;
  ASSERT_EQ(vr_load(dir, {}, &v,
                    {.edit =
                         [](GgufBuilder& b) {
                           b.set_str("stt.variant", "tiny-realtime");
                           b.set_bool("stt.capability.translate", true);
                         },
                     .session = {},
                     .dump = {}}),
            TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_variant_string(v.model.get()), "tiny-realtime");
  EXPECT_TRUE(v.m()->capabilities.supports_translate);
  // The switches are settled when a session is created, not when the model is loaded: the model
  // already exists here, and the session made below still gets both turned off.
  ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
  transcribe_session* s = nullptr;
  ASSERT_EQ(transcribe_session_init(v.model.get(), nullptr, &s), TRANSCRIBE_OK);
  EXPECT_FALSE(static_cast<Session*>(s)->encoder_flash);
  EXPECT_FALSE(static_cast<Session*>(s)->decoder_flash);
  // This session is not owned by a VrLoaded, so it is freed by hand, and before v lets go of the
  // model it was made from.
  transcribe_session_free(s);
}

// Each case starts from a model that loads, breaks what its name says and expects one particular
// message. A file caught by a different check therefore fails its case, so reordering the loader's
// checks can change what these cases see.
TEST(VoxtralRealtimeLoad, RefusesBrokenFiles) {
  using velto::engine_testing::LoadRefusal;
  // Key and value are captured by copy because the returned lambda runs after this helper has
  // returned. The key is still a pointer, so it has to be a constant or literal that stays alive.
  const auto set = [](const char* key, uint32_t v) { return [key, v](GgufBuilder& b) { b.set_u32(key, v); }; };
  const auto str = [](const char* key, const char* v) { return [key, v](GgufBuilder& b) { b.set_str(key, v); }; };
  // V is 292 here. Token ids run from 0 to 291, so V itself is the smallest pad id out of range,
  // and V + 1 makes the decoder's vocabulary differ from the tokenizer's by one.
  const int32_t V = static_cast<int32_t>(velto::engine_testing::voxtral_realtime_test_pieces().size());
  const LoadRefusal cases[] = {
      {"the first key missing", [](GgufBuilder& b) { b.remove_key(vn::kEncNLayers); },
       "voxtral_realtime: required KV \"stt.voxtral_realtime.encoder.n_layers\" missing or wrong type"},
      {"a float key stored as an integer", set(vn::kDecRopeTheta, 10),
       "required KV \"stt.voxtral_realtime.decoder.rope_theta\" missing or wrong type"},
      {"an optional key of the wrong type", set(vn::kFePadMode, 1),
       "voxtral_realtime: optional KV \"stt.frontend.pad_mode\" has wrong type"},
      {"pad id as a string", str(vn::kStreamingPadTokenId, "32"), "voxtral_realtime: streaming_pad_token_id wrong type"},
      {"no encoder window", set(vn::kEncSlidingWindow, 0), "voxtral_realtime: encoder hparams must be positive"},
      // The encoder's check comes before the decoder's, whose act is wrong too.
      {"grouped encoder heads",
       [](GgufBuilder& b) {
         b.set_u32(vn::kEncNKvHeads, 1);
         b.set_str(vn::kDecHiddenAct, "gelu");
       },
       "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
      {"no downsampling", set(vn::kProjDownsample, 0),
       "voxtral_realtime: projector downsample_factor (0) and audio_length_per_tok (8) must be positive"},
      {"no mel frames per token", set(vn::kProjAudioLengthPerTok, 0),
       "projector downsample_factor (4) and audio_length_per_tok (0) must be positive"},
      {"projector width", set(vn::kProjInputDim, 60), "voxtral_realtime: projector input_dim (60) != enc_d_model*downsample (64)"},
      {"no decoder window", set(vn::kDecSlidingWindow, 0), "voxtral_realtime: decoder hparams must be positive"},
      {"no decoder layers", set(vn::kDecNLayers, 0), "voxtral_realtime: decoder hparams must be positive"},
      {"kv heads do not divide", set(vn::kDecNKvHeads, 3), "voxtral_realtime: n_heads (4) not divisible by n_kv_heads (3)"},
      {"odd head width",
       [](GgufBuilder& b) {
         // The rotary embedding turns dimensions in pairs, so a width of 7 leaves one without a
         // partner. The decoder keeps its valid 8, and the message names both widths.
         b.set_u32(vn::kEncHeadDim, 7);
       },
       "voxtral_realtime: head_dim must be even for the rotary embedding (encoder 7, decoder 8)"},
      {"untied head", [](GgufBuilder& b) { b.set_bool(vn::kDecTieEmbeddings, false); },
       "voxtral_realtime: decoder expects tied lm_head"},
      {"decoder act", str(vn::kDecHiddenAct, "gelu"), "voxtral_realtime: unsupported decoder hidden_act \"gelu\""},
      {"encoder act", str(vn::kEncHiddenAct, "relu"), "voxtral_realtime: unsupported encoder hidden_act \"relu\""},
      {"projector act", str(vn::kProjHiddenAct, "silu"), "voxtral_realtime: unsupported projector hidden_act \"silu\""},
      {"time width", set(vn::kTimeEmbedDim, 16), "voxtral_realtime: time_embed_dim (16) != dec_hidden (32)"},
      {"front end type", str(vn::kFeType, "fbank"), "voxtral_realtime: unsupported frontend type \"fbank\""},
      {"vocabulary too small for the drafts", set(vn::kDecVocabSize, 32),
       "voxtral_realtime: decoder vocab_size (32) must exceed 32"},
      {"tokenizer of another size", set(vn::kDecVocabSize, static_cast<uint32_t>(V + 1)),
       "voxtral_realtime: tokenizer vocab (292) != decoder vocab_size (293)"},
      {"no bos", [](GgufBuilder& b) { b.remove_key("tokenizer.ggml.bos_token_id"); },
       "voxtral_realtime: tokenizer missing bos/eos id"},
      {"negative pad id", [](GgufBuilder& b) { b.set_i32(vn::kStreamingPadTokenId, -1); },
       "voxtral_realtime: invalid streaming_pad token id"},
      {"pad id past the vocabulary", [V](GgufBuilder& b) { b.set_i32(vn::kStreamingPadTokenId, V); },
       "voxtral_realtime: invalid streaming_pad token id"},
      {"filterbank of the wrong size", [](GgufBuilder& b) { b.add_tensor(vn::kMelFilterbank, GGML_TYPE_F32, {10}); },
       "tensor \"frontend.mel_filterbank\" has 10 elements"},
      {"a missing encoder tensor", [](GgufBuilder& b) { b.remove_tensor("enc.blocks.1.attn.v.bias"); },
       "voxtral_realtime: missing tensor \"enc.blocks.1.attn.v.bias\""},
      {"a stem kernel of another width", [](GgufBuilder& b) { b.add_tensor(vn::kConv1W, GGML_TYPE_F32, {3, 16, 8}); },
       "tensor \"enc.conv.1.weight\" shape mismatch: expected ne[2]=16, got 8"},
      {"a quantised norm", [](GgufBuilder& b) { b.add_tensor("dec.blocks.0.norm_ffn.weight", GGML_TYPE_F16, {32}); },
       "tensor \"dec.blocks.0.norm_ffn.weight\" type mismatch"},
      {"encoder gate and up of two types",
       [](GgufBuilder& b) { b.add_tensor("enc.blocks.0.ffn.up.weight", GGML_TYPE_F16, {16, 32}); },
       "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 0"},
      {"decoder gate and up of two types",
       [](GgufBuilder& b) { b.add_tensor("dec.blocks.1.ffn.gate.weight", GGML_TYPE_F16, {32, 48}); },
       "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 1"},
      {"no time frequencies", [](GgufBuilder& b) { b.remove_tensor(vn::kTimeInvFreq); },
       "voxtral_realtime: missing tensor \"dec.time_embed.inv_freq\""},
      {"the last tensor cut short", [](GgufBuilder&) {},
       "tensor \"dec.time_embed.inv_freq\" data runs past the end of the file", TRANSCRIBE_ERR_GGUF_LOAD, 1},
      {"a decoder layer's data missing", [](GgufBuilder&) {},
       "tensor \"dec.blocks.0.ffn.down.weight\" data runs past the end of the file", TRANSCRIBE_ERR_GGUF_LOAD, 40000},
  };
  // The model is passed as a function that fills a builder, so that a case can start from an
  // unedited model instead of one that an earlier case has changed.
  velto::engine_testing::expect_load_refusals([](GgufBuilder& b) { fill_voxtral_realtime_model(b, {}); }, cases);
}

TEST(VoxtralRealtimeRun, TranscribesAClipAndTimesItsSegment) {
  TempDir dir;
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, {}, &l), TRANSCRIBE_OK);
  // 16000 samples are 12.5 audio tokens of 1280 samples, and the started token counts as a whole
  // one: 13.
  const std::vector<float> audio = vr_chirp(16000);
  const VrRun r = vr_run(l, audio);
  ASSERT_EQ(r.status, TRANSCRIBE_OK);
  // The control tokens go, the white space around the words too; the raw text keeps all.
  EXPECT_EQ(r.text, "hello world");
  EXPECT_STREQ(transcribe_raw_text(l.session.get()), " hello world");
  // With 86 audio tokens and a prompt of 63 there is room for 86 - 63 + 1 = 24 tokens, so a list
  // of two shows that the decoder stopped by itself and that no control token is listed.
  EXPECT_EQ(r.tokens, (std::vector<int32_t>{voxtral_realtime_test_id("\xC4\xA0" "hello"),
                                            voxtral_realtime_test_id("\xC4\xA0" "world")}));
  ASSERT_EQ(l.s()->segments.size(), 1u);
  EXPECT_EQ(l.s()->segments[0].t0_ms, 0);
  // The segment ends with the clip, not with the padded timeline, which at 80 ms a token would
  // last 86 * 80 = 6880 ms.
  EXPECT_EQ(l.s()->segments[0].t1_ms, 1000);
  // 32 + 13 + 41 tokens of timeline, the offline delay's time conditioning, the session's cache.
  EXPECT_EQ(l.s()->audio_embeddings.size(), size_t{86} * 32);
  EXPECT_EQ(l.s()->ada_delay_tokens, 30);
  EXPECT_EQ(l.s()->kv.capacity, 2048);
  EXPECT_GT(l.s()->spec_cycles, 0) << "one draft is the default";

  // A decoder whose first token is the end token: no text, the end token's piece in the raw text.
  VoxtralRealtimeSpec silent;
  silent.ending = "silent";
  VrLoaded q;
  ASSERT_EQ(vr_load(dir, silent, &q), TRANSCRIBE_OK);
  const VrRun e = vr_run(q, audio);
  EXPECT_EQ(e.status, TRANSCRIBE_OK);
  EXPECT_EQ(e.text, "");
  EXPECT_STREQ(transcribe_raw_text(q.session.get()), "</s>");
  // The end token already comes out of the prompt pass, so there is nothing left for a speculative
  // cycle to do.
  EXPECT_EQ(q.s()->spec_cycles, 0);
}

// The offline prompt is 32 tokens of silence, 30 of delay and one more, 63 in all. A run needs at
// least one audio token beyond it and must also stay within the model's number of positions, and
// both limits are tested one step to either side or exactly on the edge.
TEST(VoxtralRealtimeRun, PromptLengthEdgesAndThePositionCap) {
  TempDir dir;
  // Eight encoder frames a token: a clip of c tokens gives (73 + c) / 2 audio tokens, so 53 and
  // 55 tokens of audio reach the prompt's 63 and one more.
  VoxtralRealtimeSpec wide;
  wide.downsample = 8;
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, wide, &l), TRANSCRIBE_OK);
  {
    LogCapture log;
    // (73 + 53) / 2 = 63 audio tokens equal the prompt's length, which leaves nothing to decode.
    // Two more tokens of audio give (73 + 55) / 2 = 64, which is enough for the runs below.
    EXPECT_EQ(vr_run(l, vr_chirp(53 * kTokenSamples)).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("voxtral_realtime run: prompt 63 >= n_audio 63 (clip too short)")) << log.dump();
  }
  for (int32_t k : {0, 1}) {
    SCOPED_TRACE(k);
    const VrRun r = vr_run(l, vr_chirp(55 * kTokenSamples), k);
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    // The prefill's token and one step.
    EXPECT_EQ(r.tokens.size(), 2u);
    // Without drafts the work after the prefill is counted in steps, with drafts in cycles. One
    // position is left after the prompt, so whichever counter applies has to read 1.
    EXPECT_EQ(k == 0 ? l.s()->steps : l.s()->spec_cycles, 1);
  }

  // 86 audio tokens do not fit 86 positions: refused before any decoding.
  VoxtralRealtimeSpec capped;
  capped.max_positions = 86;
  VrLoaded c;
  ASSERT_EQ(vr_load(dir, capped, &c), TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(vr_run(c, vr_chirp(16000)).status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_TRUE(log.contains("voxtral_realtime run: clip needs 87 positions > model max 86")) << log.dump();
  // A new session has -1 here, so 30 shows that the time conditioning was already built when the
  // run was refused, while the token list shows that decoding had not begun.
  EXPECT_EQ(c.s()->ada_delay_tokens, 30);
  EXPECT_TRUE(c.s()->run_tokens.empty());
}

TEST(VoxtralRealtimeRun, DraftCountsGiveTheGreedyTokens) {
  TempDir dir;
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, vr_random_spec(), &l), TRANSCRIBE_OK);
  const std::vector<float> audio = vr_chirp(64000);
  // The run without drafts is the yardstick. Speculative decoding may change how many passes are
  // needed but must leave every token as greedy decoding gives it.
  const VrRun greedy = vr_run(l, audio, 0);
  ASSERT_EQ(greedy.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.s()->spec_cycles, 0);
  // A decoder stuck on one or two tokens would make the comparisons below pass too easily, so the
  // fixture has to show some variety first.
  ASSERT_GE(std::set<int32_t>(greedy.tokens.begin(), greedy.tokens.end()).size(), 3u) << "fixture decodes too little";
  struct Case {
    int32_t requested;
    int32_t used;
  };
  std::map<int32_t, int32_t> cycles;
  // The order matters: the first case with a given used count records its cycles and later ones
  // must repeat them, so 1 stands before -1 and -5, and 8 before 100. Requests above 8 count as 8,
  // and negative ones as the default of 1.
  for (const Case& c : {Case{1, 1}, Case{8, 8}, Case{100, 8}, Case{-1, 1}, Case{-5, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.requested);
    const VrRun r = vr_run(l, audio, c.requested);
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_EQ(r.tokens, greedy.tokens);
    EXPECT_EQ(r.text, greedy.text);
    EXPECT_GT(l.s()->spec_cycles, 0);
    if (cycles.count(c.used) != 0) {
      EXPECT_EQ(l.s()->spec_cycles, cycles[c.used]) << "clamped to " << c.used;
    }
    cycles[c.used] = l.s()->spec_cycles;
  }

  // A decoder that repeats the pad token: one draft is always right, so every cycle commits two.
  VoxtralRealtimeSpec pad;
  pad.ending = "pad";
  VrLoaded p;
  ASSERT_EQ(vr_load(dir, pad, &p), TRANSCRIBE_OK);
  const VrRun r = vr_run(p, vr_chirp(24000), 1);
  ASSERT_EQ(r.status, TRANSCRIBE_OK);
  EXPECT_EQ(r.text, "");
  // 32 + 19 + 41 positions, the prompt's 63 before them: 29 tokens past the prefill's.
  ASSERT_EQ(r.tokens.size(), 30u);
  // Two tokens a cycle for 29 tokens take 15 cycles: 14 full ones and a last one that has room for
  // a single token.
  EXPECT_EQ(p.s()->spec_cycles, 15);
}

TEST(VoxtralRealtimeRun, TheDecoderCacheHoldsTheDraftsPastTheAudio) {
  // 2045 audio tokens: the verify cycles at the end write slots up to 2044 + 8, past a cache of
  // 2048; greedy steps stop at 2044. A decoder that repeats the pad token runs to the end.
  TempDir dir;
  VoxtralRealtimeSpec pad;
  pad.ending = "pad";
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, pad, &l), TRANSCRIBE_OK);
  // 1972 tokens of audio with 32 in front and 41 behind make the 2045. The samples are constant,
  // since this decoder repeats its pad token and the test is about length.
  const std::vector<float> audio(static_cast<size_t>(1972) * kTokenSamples, 0.01f);
  struct Case {
    int32_t k;
    int32_t capacity;
  };
  // The run without drafts comes first, while the session still has its initial cache. After the
  // second case a capacity of 4096 could no longer show that 2048 slots are enough for greedy
  // steps.
  for (const Case& c : {Case{0, 2048}, Case{8, 4096}}) {
    SCOPED_TRACE(c.k);
    const VrRun r = vr_run(l, audio, c.k);
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    // The prefill gives one token and each position from 63 to 2044 one more: 1983. A draft count
    // of 8 may not add to that, although its last cycles reach slots beyond the audio.
    EXPECT_EQ(r.tokens.size(), size_t{2045 - 63 + 1});
    EXPECT_EQ(l.s()->kv.capacity, c.capacity);
  }
}

TEST(VoxtralRealtimeRun, LongClipsEncodeThroughTheStreamingGraphs) {
  TempDir dir;
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, vr_random_spec(), &l), TRANSCRIBE_OK);
  // Three seconds are 37.5 tokens, counted as 38, so the padded timeline has 32 + 38 + 41 = 111
  // audio tokens.
  const std::vector<float> audio = vr_chirp(48000);
  const VrRun whole = vr_run(l, audio, 0);
  ASSERT_EQ(whole.status, TRANSCRIBE_OK);
  // Copied, because the second run writes its own rows into the same session field.
  const std::vector<float> rows = l.s()->audio_embeddings;
  // 124 tokens, 496 encoder frames: above 100 they go through the stem and encoder pieces.
  l.s()->offline_encoder_max_frames = 100;
  const VrRun pieces = vr_run(l, audio, 0);
  ASSERT_EQ(pieces.status, TRANSCRIBE_OK);
  // The pieces reach their sums through other graphs than the whole clip does, so the rows are
  // compared within a tolerance, but the tokens decoded from them must be identical.
  EXPECT_LT(max_abs_diff(l.s()->audio_embeddings, rows), 1e-4);
  EXPECT_EQ(pieces.tokens, whole.tokens);
  EXPECT_EQ(l.s()->encoder.cache.k, nullptr) << "the encode's cache is not kept";
}

TEST(VoxtralRealtimeAda, OneScalePerDelay) {
  // Three frequencies fill a width of 6: the cosines come first, then the sines. At time 0 that is
  // three ones and three zeros. At time 3 the second frequency gives 3 * 0.1 = 0.3, whose cosine
  // is at index 1 and sine at index 3 + 1 = 4.
  const std::vector<float> inv = {1.0f, 0.1f, 0.01f};
  const std::vector<float> t0 = time_embedding(inv, 6, 0);
  EXPECT_EQ(t0, (std::vector<float>{1, 1, 1, 0, 0, 0}));
  const std::vector<float> t3 = time_embedding(inv, 6, 3);
  EXPECT_NEAR(t3[1], std::cos(0.3), 1e-6);
  EXPECT_NEAR(t3[4], std::sin(0.3), 1e-6);

  TempDir dir;
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, {}, &l), TRANSCRIBE_OK);
  ASSERT_EQ(ensure_ada_scale(l.s(), *l.m(), 6), TRANSCRIBE_OK);
  ggml_tensor* first = l.s()->ada_scale;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ne[0], 32);
  EXPECT_EQ(first->ne[1], 2);
  // 32 values for each of the two rows: 64 floats. They are copied out now because the later call
  // for a delay of 30 may reuse or replace this tensor.
  std::vector<float> six(64);
  ggml_backend_tensor_get(first, six.data(), 0, six.size() * sizeof(float));
  ASSERT_EQ(ensure_ada_scale(l.s(), *l.m(), 6), TRANSCRIBE_OK);
  EXPECT_EQ(l.s()->ada_scale, first) << "the same count does no work";
  ASSERT_EQ(ensure_ada_scale(l.s(), *l.m(), 30), TRANSCRIBE_OK);
  EXPECT_EQ(l.s()->ada_delay_tokens, 30);
  std::vector<float> thirty(64);
  // Read through the session again and not through first, which may no longer point to the current
  // tensor once the delay has changed.
  ggml_backend_tensor_get(l.s()->ada_scale, thirty.data(), 0, thirty.size() * sizeof(float));
  EXPECT_GT(max_abs_diff(six, thirty), 1e-3);
}

TEST(VoxtralRealtimeGraphs, RefuseBadGeometry) {
  TempDir dir;
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, {}, &l), TRANSCRIBE_OK);
  const Model& m = *l.m();
  // The last field is ggml's no_alloc: the context holds the records of tensors and graphs but no
  // tensor data. That is enough here, as the graphs are built and not computed.
  ggml_init_params ip{size_t{64} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  struct Case {
    const char* what;
    std::function<bool()> built;
    const char* message;
  };
  transcribe::CausalLmKvCache batched;
  // This cache is made for two utterances, so the cases below can ask for a batch of three as a
  // mismatch and for two as a valid size.
  ASSERT_TRUE(transcribe::causal_lm::kv_init_batched(batched, m.backend, 128, 2, 8, 2, 2, 0));
  // Each builder has to notice the bad argument itself, log it and return a null graph. Five mel
  // frames get further than four: they leave two encoder frames, and one audio token needs four.
  const Case cases[] = {
      {"4 mel frames", [&] { return build_encoder_graph(ctx, m.weights, m.hparams, 4, true).graph != nullptr; },
       "voxtral_realtime encoder: invalid n_mel_frames=4"},
      {"5 mel frames", [&] { return build_encoder_graph(ctx, m.weights, m.hparams, 5, true).graph != nullptr; },
       "voxtral_realtime encoder: T_enc=2 too small"},
      {"batched, no items",
       [&] { return build_encoder_graph_batched(ctx, m.weights, m.hparams, 64, 0, true).graph != nullptr; },
       "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=64, n_batch=0)"},
      {"odd stem piece", [&] { return build_embedder_chunk_graph(ctx, m.weights, m.hparams, 7).graph != nullptr; },
       "voxtral_realtime embedder chunk: invalid n_new_mel=7"},
      {"empty stem piece", [&] { return build_embedder_chunk_graph(ctx, m.weights, m.hparams, 0).graph != nullptr; },
       "voxtral_realtime embedder chunk: invalid n_new_mel=0"},
      {"piece past the encoder cache",
       [&] {
         // Eight frames from slot 2044 on would end at 2052, past the cache's 2048 slots.
         return build_encoder_chunk_graph(ctx, m.weights, m.hparams, l.s()->kv, 8, 2044, 2000, 52, true).graph != nullptr;
       },
       "voxtral_realtime enc-chunk: invalid arg (n_new=8 write_slot=2044 read_start=2000 read_len=52 n_ctx=2048)"},
      {"piece not a whole token",
       [&] {
         // The projector joins four encoder frames into one token, and 6 is not a multiple of 4.
         return build_encoder_chunk_graph(ctx, m.weights, m.hparams, l.s()->kv, 6, 0, 0, 6, true).graph != nullptr;
       },
       "voxtral_realtime enc-chunk: invalid arg (n_new=6"},
      {"prefill past the cache",
       [&] {
         // One position more than the session's 2048 slots.
         return build_decoder_prefill_graph(ctx, m, l.s()->kv, nullptr, 2049, true, false).graph != nullptr;
       },
       "voxtral_realtime prefill: invalid arg (T=2049)"},
      {"verify without columns",
       [&] { return build_decoder_verify_graph(ctx, m, l.s()->kv, nullptr, 0, 64, true).graph != nullptr; },
       "voxtral_realtime verify: invalid arg (T_verify=0 max_n_kv=64)"},
      {"step past the cache",
       [&] { return build_decoder_step_graph(ctx, m, l.s()->kv, nullptr, 4096, true).graph != nullptr; },
       "voxtral_realtime step: invalid arg (max_n_kv=4096)"},
      {"batched prefill without flash",
       [&] {
         // The sizes are valid here, and the last argument alone, flash attention turned off,
         // makes the batched builder refuse.
         return build_decoder_prefill_graph_batched(ctx, m, batched, nullptr, 16, 2, false).graph != nullptr;
       },
       "voxtral_realtime prefill(batched): invalid arg (T_prompt=16, n_batch=2)"},
      {"batched step of another batch",
       [&] { return build_decoder_step_graph_batched(ctx, m, batched, nullptr, 64, 3, true).graph != nullptr; },
       "voxtral_realtime step(batched): invalid arg (max_n_kv=64, n_batch=3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    EXPECT_FALSE(c.built());
    // A null graph alone would not show which check fired, so the logged message has to name the
    // arguments of this case.
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
  ggml_free(ctx);

  // A context with room for a decoder graph's inputs but not for the graph.
  ggml_context* cramped = nullptr;
  // The lambdas capture cramped by reference, so each one sees the context that the loop below
  // makes just before calling it. The arguments are of valid sizes; what fails is the room for the
  // graph in 64 KiB.
  const Case no_room[] = {
      {"prefill", [&] { return build_decoder_prefill_graph(cramped, m, l.s()->kv, nullptr, 16, true, false).graph; },
       "voxtral_realtime prefill: graph alloc failed"},
      {"step", [&] { return build_decoder_step_graph(cramped, m, l.s()->kv, nullptr, 64, true).graph; },
       "voxtral_realtime step: graph alloc failed"},
      {"verify", [&] { return build_decoder_verify_graph(cramped, m, l.s()->kv, nullptr, 2, 64, true).graph; },
       "voxtral_realtime verify: graph alloc failed"},
      {"batched prefill",
       [&] { return build_decoder_prefill_graph_batched(cramped, m, batched, nullptr, 16, 2, true).graph; },
       "voxtral_realtime prefill(batched): graph alloc failed"},
      {"batched step",
       [&] { return build_decoder_step_graph_batched(cramped, m, batched, nullptr, 64, 2, true).graph; },
       "voxtral_realtime step(batched): graph alloc failed"},
  };
  for (const Case& c : no_room) {
    SCOPED_TRACE(c.what);
    ggml_init_params small{size_t{64} << 10, nullptr, true};
    // A fresh context for each builder, since tensors made before a failed graph stay in their
    // context and would take room from the next case.
    cramped = ggml_init(small);
    LogCapture log;
    EXPECT_FALSE(c.built());
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
    ggml_free(cramped);
  }

  // The sliding-window mask: each query sees itself and the window's earlier keys.
  const std::vector<ggml_fp16_t> mask = sliding_window_mask(4, 2, 10, 12, 2);
  // The mask holds one row of four keys per query and is added to the attention scores, so an open
  // key is exactly 0.
  auto open = [&](int q, int k) { return ggml_fp16_to_fp32(mask[static_cast<size_t>(q) * 4 + k]) == 0.0f; };
  EXPECT_TRUE(!open(0, 0) && open(0, 1) && open(0, 2) && !open(0, 3));
  EXPECT_TRUE(!open(1, 0) && !open(1, 1) && open(1, 2) && open(1, 3));
}

// Owns the clips of a batch together with the pointer and length arrays that run_batch takes. The
// pointers refer to the clips held in audio, so a copied VrBatch would still point at the samples
// of the object it was copied from.
struct VrBatch {
  std::vector<std::vector<float>> audio;
  std::vector<const float*> ptrs;
  std::vector<int32_t> lengths;
  // A count of 0 stands for a missing utterance and becomes a null pointer with length 0. The seed
  // moves with the index, so lanes of equal length still differ. Pointers are taken in a second
  // loop, once the clips are in place.
  explicit VrBatch(const std::vector<int>& counts) {
    for (size_t i = 0; i < counts.size(); ++i) {
      audio.push_back(counts[i] > 0 ? vr_chirp(counts[i], static_cast<uint32_t>(i + 3)) : std::vector<float>{});
    }
    for (const auto& a : audio) {
      ptrs.push_back(a.empty() ? nullptr : a.data());
      lengths.push_back(static_cast<int32_t>(a.size()));
    }
  }
  transcribe_status run(const VrLoaded& l) const {
    // run_batch is called directly here, so results of an earlier call are cleared first; the
    // tests then count and index the entries of this call.
    l.s()->utterances.clear();
    return run_batch(l.session.get(), ptrs.data(), lengths.data(), static_cast<int32_t>(ptrs.size()), nullptr);
  }
};

TEST(VoxtralRealtimeBatch, EqualsSingle) {
  TempDir dir;
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, vr_random_spec(), &l), TRANSCRIBE_OK);
  // 4 s, 2.75 s and 3.5 s of audio: the lanes end at different positions, so a lane that saw its
  // neighbour's data or its own padding would be likely to decode other tokens than it does alone.
  const std::vector<float> a = vr_chirp(64000, 4), b = vr_chirp(44000, 5), c = vr_chirp(56000, 6), none;
  const velto::engine_testing::BatchCase cases[] = {
      {"unequal lengths", {&a, &b, &c}},
      {"a missing utterance", {&b, &none, &a}},
  };
  velto::engine_testing::expect_batch_equals_single(l.session.get(), cases, {.run_batch = &run_batch});
  // Three is the size of both batches above, the one with a missing utterance included.
  EXPECT_EQ(l.s()->kv_batched_n, 3);
  // The same batch size and capacity keep the batched cache.
  const ggml_backend_buffer_t cache = l.s()->kv_batched.buffer.get();
  const VrBatch again({64000, 44000, 56000});
  ASSERT_EQ(again.run(l), TRANSCRIBE_OK);
  EXPECT_EQ(l.s()->kv_batched.buffer.get(), cache);
}

TEST(VoxtralRealtimeBatch, TooLongInvalidAndSerialPaths) {
  TempDir dir;
  {
    // 130 positions: a 3 s utterance (32 + 38 + 41 tokens) fits, a 5 s one (32 + 63 + 41) does not.
    VoxtralRealtimeSpec capped;
    capped.max_positions = 130;
    VrLoaded l;
    ASSERT_EQ(vr_load(dir, capped, &l), TRANSCRIBE_OK);
    const VrBatch batch({48000, 80000, 0});
    LogCapture log;
    // A refused utterance gets its own entry with its own status, at its index in the input. The
    // call still succeeds and the lane that fits is decoded.
    ASSERT_EQ(batch.run(l), TRANSCRIBE_OK);
    ASSERT_EQ(l.s()->utterances.size(), 3u);
    EXPECT_EQ(l.s()->utterances[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(l.s()->utterances[0].text, "hello world");
    EXPECT_EQ(l.s()->utterances[0].segments.at(0).t1_ms, 3000);
    EXPECT_EQ(l.s()->utterances[1].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(l.s()->utterances[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains("voxtral_realtime run_batch: utterance 1 input too long — 136 audio tokens exceed the "
                             "model's 130-token absolute position cap"))
        << log.dump();
    // Nothing left to decode: one failed result each, and the call succeeds.
    const VrBatch none({80000, 0});
    ASSERT_EQ(none.run(l), TRANSCRIBE_OK);
    ASSERT_EQ(l.s()->utterances.size(), 2u);
    EXPECT_EQ(l.s()->utterances[0].status, TRANSCRIBE_ERR_INPUT_TOO_LONG);
    EXPECT_EQ(l.s()->utterances[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
  // Without flash attention, for one utterance and while dumping, utterances run one by one.
  struct Case {
    const char* what;
    const char* no_flash;
    size_t n;
    bool dumping;
  };
  const VrBatch batch({16000, 9000});
  // One Case per reason to leave the lock-step path. Each gets a newly loaded session, so an
  // unused batched cache at the end shows that this call did not create one.
  for (const Case& c : {Case{"no flash", "1", 2, false}, Case{"one utterance", nullptr, 1, false},
                        Case{"dumping", nullptr, 2, true}}) {
    SCOPED_TRACE(c.what);
    // Has to be set before vr_load, because the session created there takes its attention switches
    // from the environment.
    ScopedEnv flash("TRANSCRIBE_NO_FLASH", c.no_flash);
    VrLoaded l;
    ASSERT_EQ(vr_load(dir, {}, &l), TRANSCRIBE_OK);
    if (c.dumping) transcribe::internal::dump_configure(dir.path().c_str());
    l.s()->utterances.clear();
    const transcribe_status st =
        run_batch(l.session.get(), batch.ptrs.data(), batch.lengths.data(), static_cast<int32_t>(c.n), nullptr);
    // Dumping is set without naming a session, so it is turned off before the first assertion: a
    // failing ASSERT leaves the test at once and would let later tests go on dumping.
    transcribe::internal::dump_configure(nullptr);
    ASSERT_EQ(st, TRANSCRIBE_OK);
    EXPECT_EQ(l.s()->kv_batched.k, nullptr);
    ASSERT_EQ(l.s()->utterances.size(), c.n);
    // The fallback must give the results in the same form as the batch does, one entry per
    // utterance.
    for (const auto& u : l.s()->utterances) EXPECT_EQ(u.text, "hello world");
  }
}

// The offline run uses a delay of 30 tokens, so a stream with the same delay has the same prompt
// and time conditioning and must give the same tokens, however the audio is cut up.
TEST(VoxtralRealtimeStream, EqualsTheOfflineRunAtDelay30) {
  TempDir dir;
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, vr_random_spec(), &l), TRANSCRIBE_OK);
  const std::vector<float> audio = vr_chirp(64000);
  const VrRun offline = vr_run(l, audio, 0);
  ASSERT_EQ(offline.status, TRANSCRIBE_OK);
  ASSERT_GE(offline.tokens.size(), 40u);
  ASSERT_GE(std::set<int32_t>(offline.tokens.begin(), offline.tokens.end()).size(), 3u) << "fixture decodes too little";
  struct Case {
    const char* what;
    std::vector<size_t> pieces;
  };
  for (const Case& c : {Case{"pieces of every size", {3001, 160, 9999, 1, 4800}}, Case{"one piece", {64000}}}) {
    SCOPED_TRACE(c.what);
    VrStream st{l, {}};
    // An interval of 0 lets the stream decode whenever it has new audio tokens, which puts the
    // most boundaries between encoding and decoding.
    ASSERT_EQ(st.begin(30, 0), TRANSCRIBE_OK);
    ASSERT_EQ(st.feed_all(audio, c.pieces), TRANSCRIBE_OK);
    // The received time is everything fed, dropped samples included, and never runs backwards.
    size_t fed = 0;
    for (size_t i = 0; i < st.received_ms.size(); ++i) {
      fed = std::min(audio.size(), fed + c.pieces[i % c.pieces.size()]);
      // Sixteen samples are one millisecond, and the division is made on the running total: after
      // 3001 samples it gives 187. Rounding each feed separately would let the error add up.
      EXPECT_EQ(st.received_ms[i], static_cast<int64_t>(fed) / 16) << "feed " << i;
    }
    transcribe_stream_update u;
    ASSERT_EQ(st.finalize(&u), TRANSCRIBE_OK);
    EXPECT_GT(l.s()->dropped_samples, 0) << "the stream keeps all it was fed";
    EXPECT_EQ(u.input_received_ms, 4000);
    EXPECT_EQ(u.audio_committed_ms, 4000);
    EXPECT_TRUE(u.is_final);
    EXPECT_EQ(l.s()->generated_tokens, offline.tokens);
    EXPECT_EQ(std::string(transcribe_full_text(l.session.get())), offline.text);
    EXPECT_EQ(l.s()->segments.at(0).t1_ms, 4000);
    // Decoded audio tokens are not kept.
    EXPECT_LE(l.s()->audio_embeddings.size(), size_t{32} * 2);
    transcribe_stream_reset(l.session.get());
  }
}

TEST(VoxtralRealtimeStream, EncoderRowsEqualTheOfflineRowsPastTheCache) {
  // 40 s of audio: 2292 encoder frames, past the cache's 1536 slots (and past 1612 for a window of
  // 1100 frames, whose cache holds the window and one whole piece: 1536 slots would not).
  const std::vector<float> audio = vr_chirp(640000);
  // 40 + 512 stays below 1536, so that cache keeps its usual size; 1100 + 512 = 1612 needs a
  // larger one.
  for (uint32_t window : {40u, 1100u}) {
    SCOPED_TRACE(window);
    TempDir dir;
    VoxtralRealtimeSpec spec;
    spec.enc_window = window;
    VrLoaded l;
    ASSERT_EQ(vr_load(dir, spec, &l), TRANSCRIBE_OK);
    ASSERT_EQ(vr_run(l, audio, 0).status, TRANSCRIBE_OK);
    // Kept as the reference, as the stream on the same session fills audio_embeddings with its own
    // rows.
    const std::vector<float> offline = l.s()->audio_embeddings;
    // With dumps on, the stream keeps every audio token.
    transcribe::internal::dump_configure(dir.path().c_str());
    VrStream st{l, {}};
    ASSERT_EQ(st.begin(30, 0), TRANSCRIBE_OK);
    // Feeds of 20 s: 1000 encoder frames each, so whole 512-frame pieces come when the cache
    // already holds more than the window and a piece.
    const transcribe_status fed = st.feed_all(audio, {320000});
    const transcribe_status fin = st.finalize();
    transcribe::internal::dump_configure(nullptr);
    ASSERT_EQ(fed, TRANSCRIBE_OK);
    ASSERT_EQ(fin, TRANSCRIBE_OK);
    EXPECT_EQ(l.s()->encoder.cache.capacity, std::max(1536, static_cast<int>(window) + 512));
    EXPECT_GT(l.s()->encoder.slot_base, 0) << "the cache was compacted";
    // Index 0 means that no row was dropped at the front, so row i of the stream can be compared
    // with row i of the offline run.
    EXPECT_EQ(l.s()->first_embedding_index, 0);
    ASSERT_EQ(l.s()->audio_embeddings.size(), offline.size());
    EXPECT_LT(max_abs_diff(l.s()->audio_embeddings, offline), 1e-4);
    // 640000 samples are 500 tokens, and 32 in front with 41 behind make 573, or 2292 encoder
    // frames at four a token.
    EXPECT_EQ(l.s()->final_token_limit, 573);
    transcribe_stream_reset(l.session.get());
  }
}

// A 400-sample window (the 400-point FFT's own length) reaches 200 samples, past one 160-sample
// hop, to each side of its frame's centre: each feed's log-mel starts four frames before its
// first new frame, so the new frames read the samples the whole clip's log-mel reads. The stream's
// audio rows and tokens are the offline run's, feed after feed of every size.
TEST(VoxtralRealtimeStream, AWindowPastOneHopReadsTheSamplesBeforeTheFeed) {
  TempDir dir;
  VoxtralRealtimeSpec spec = vr_random_spec();
  // Set on the spec before the model is written, so the offline run and the streams below share
  // the longer window.
  spec.win_length = 400;
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, spec, &l), TRANSCRIBE_OK);
  const std::vector<float> audio = vr_chirp(64000);
  const VrRun offline = vr_run(l, audio, 0);
  ASSERT_EQ(offline.status, TRANSCRIBE_OK);
  ASSERT_GE(std::set<int32_t>(offline.tokens.begin(), offline.tokens.end()).size(), 3u) << "fixture decodes too little";
  const std::vector<float> rows = l.s()->audio_embeddings;
  for (const std::vector<size_t>& pieces : {std::vector<size_t>{3001, 160, 9999, 1, 4800}, std::vector<size_t>{1600}}) {
    SCOPED_TRACE(pieces.size());
    // With dumps on, the stream keeps every audio row.
    transcribe::internal::dump_configure(dir.path().c_str());
    VrStream st{l, {}};
    const transcribe_status began = st.begin(30, 0);
    // A failed step is carried on as the status of the next one, so the calls after it are
    // skipped, dumping is still turned off and one assertion covers all three.
    const transcribe_status fed = began == TRANSCRIBE_OK ? st.feed_all(audio, pieces) : began;
    const transcribe_status fin = fed == TRANSCRIBE_OK ? st.finalize() : fed;
    transcribe::internal::dump_configure(nullptr);
    ASSERT_EQ(fin, TRANSCRIBE_OK);
    // The comparison means little if few feeds were made. The uneven pieces give 18, and 1600
    // samples at a time give 40.
    ASSERT_GT(st.received_ms.size(), 10u);
    ASSERT_EQ(l.s()->audio_embeddings.size(), rows.size());
    EXPECT_LT(max_abs_diff(l.s()->audio_embeddings, rows), 1e-4);
    EXPECT_EQ(l.s()->generated_tokens, offline.tokens);
    transcribe_stream_reset(l.session.get());
  }
}

// Each record starts from the initialiser's defaults and has at most one field changed, so the
// status belongs to that field. Accepted delays are 1 to 15 and 30, which is why 16, 29 and 31 are
// tried around the gap. A wrong size is told apart from a wrong value by its own status.
TEST(VoxtralRealtimeStream, ChecksTheExtensionRecord) {
  TempDir dir;
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, {}, &l), TRANSCRIBE_OK);
  struct Case {
    const char* what;
    std::function<void(transcribe_voxtral_realtime_stream_ext&)> edit;
    transcribe_status status;
    int32_t delay;  // the stream's delay when accepted
  };
  const Case cases[] = {
      {"defaults", [](auto&) {}, TRANSCRIBE_OK, 6},
      {"delay 30", [](auto& e) { e.num_delay_tokens = 30; }, TRANSCRIBE_OK, 30},
      {"delay 15", [](auto& e) { e.num_delay_tokens = 15; }, TRANSCRIBE_OK, 15},
      {"delay 1", [](auto& e) { e.num_delay_tokens = 1; }, TRANSCRIBE_OK, 1},
      {"delay 16", [](auto& e) { e.num_delay_tokens = 16; }, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"delay 29", [](auto& e) { e.num_delay_tokens = 29; }, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"delay 31", [](auto& e) { e.num_delay_tokens = 31; }, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"delay 0", [](auto& e) { e.num_delay_tokens = 0; }, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"interval 0", [](auto& e) { e.min_decode_interval_ms = 0; }, TRANSCRIBE_OK, 6},
      {"interval -2", [](auto& e) { e.min_decode_interval_ms = -2; }, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"a 20-byte record", [](auto& e) { e.struct_size = 20; }, TRANSCRIBE_ERR_BAD_STRUCT, 0},
      {"another type", [](auto& e) { e.type = TRANSCRIBE_FOURCC('M', 'S', 'S', 'T'); }, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    transcribe_voxtral_realtime_stream_ext ext;
    ASSERT_EQ(transcribe_voxtral_realtime_stream_ext_init(&ext), &ext);
    EXPECT_EQ(ext.struct_size, 24u);
    EXPECT_EQ(ext.num_delay_tokens, -1);
    EXPECT_EQ(ext.min_decode_interval_ms, -1);
    c.edit(ext);
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &ext;
    EXPECT_EQ(transcribe_stream_begin(l.session.get(), nullptr, &sp), c.status);
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_EQ(l.s()->stream_delay_tokens, c.delay);
      EXPECT_EQ(l.s()->ada_delay_tokens, c.delay);
      // A negative interval stands for the default of 1000 ms, while 0 is a real setting and must
      // arrive as 0.
      EXPECT_EQ(l.s()->decode_interval_ms, ext.min_decode_interval_ms < 0 ? 1000 : ext.min_decode_interval_ms);
    }
    // Also done after a refused begin, so the next case starts from the same state whatever this
    // one returned.
    transcribe_stream_reset(l.session.get());
  }
  EXPECT_EQ(transcribe_voxtral_realtime_stream_ext_init(nullptr), nullptr);
  // Both the place where a record is handed over and its type have to match: the right type is
  // refused for a run, and another type is refused for a stream.
  EXPECT_TRUE(supports_ext(l.model.get(), kExtForStream, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TYPE));
  EXPECT_FALSE(supports_ext(l.model.get(), kExtForRun, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TYPE));
  EXPECT_FALSE(supports_ext(l.model.get(), kExtForStream, TRANSCRIBE_FOURCC('M', 'S', 'S', 'T')));
}

TEST(VoxtralRealtimeStream, DecodesOnEveryTenthFeedOfATenthOfASecond) {
  TempDir dir;
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, vr_random_spec(), &l), TRANSCRIBE_OK);
  const std::vector<float> audio = vr_chirp(64000);
  VrStream st{l, {}};
  // The interval is left at -1, so the default of one second of new audio applies.
  ASSERT_EQ(st.begin(6), TRANSCRIBE_OK);
  std::string text;
  for (size_t i = 0; i < 40; ++i) {
    ASSERT_EQ(st.feed(audio.data() + i * 1600, 1600), TRANSCRIBE_OK);
    // A feed of 1600 samples is 100 ms. Feeds 0 to 8 decode nothing, feed 9 completes the first
    // second and makes the count 1, and feed 19 makes it 2. In between the text must not change.
    EXPECT_EQ(l.s()->stream_decodes, static_cast<int32_t>((i + 1) / 10)) << "feed " << i;
    if ((i + 1) % 10 != 0) {
      EXPECT_EQ(l.s()->text, text) << "feed " << i;
    }
    text = l.s()->text;
  }
  EXPECT_FALSE(text.empty());
  ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
}

TEST(VoxtralRealtimeStream, NoTextBeforeThePromptAndFinalizeWithoutAudio) {
  TempDir dir;
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, {}, &l), TRANSCRIBE_OK);
  {
    // Finalized at once: the 32 + 6 + 11 tokens of silence alone give the model's text.
    VrStream st{l, {}};
    ASSERT_EQ(st.begin(), TRANSCRIBE_OK);
    transcribe_stream_update u;
    ASSERT_EQ(st.finalize(&u), TRANSCRIBE_OK);
    // 32 tokens in front, 6 for the model's default delay and 11 more make 49, past the 39 of the
    // prompt, so finalize can decode without any audio having been fed.
    EXPECT_EQ(l.s()->audio_tokens_available, 49);
    EXPECT_EQ(std::string(transcribe_full_text(l.session.get())), "hello world");
    EXPECT_EQ(u.input_received_ms, 0);
    transcribe_stream_reset(l.session.get());
    // After the reset the stream is gone: a feed is refused by the core.
    const std::vector<float> x(1600, 0.0f);
    // The update pointer is null here, as the status is what counts.
    EXPECT_EQ(transcribe_stream_feed(l.session.get(), x.data(), 1600, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
  // Delay 6: nothing is decoded before 39 audio tokens, 32 of them the silence in front.
  const std::vector<float> audio = vr_chirp(32000);
  VrStream st{l, {}};
  ASSERT_EQ(st.begin(6, 0), TRANSCRIBE_OK);
  bool prefilled = false;
  // 640 samples are half an audio token, so the boundary at 39 tokens is approached in small
  // steps. The prompt needs 32 + 6 + 1 = 39, that is, seven tokens made from the fed audio.
  for (size_t at = 0; at < audio.size(); at += 640) {
    ASSERT_EQ(st.feed(audio.data() + at, 640), TRANSCRIBE_OK);
    if (l.s()->audio_tokens_available < 39) {
      EXPECT_FALSE(l.s()->prefilled);
      EXPECT_TRUE(l.s()->generated_tokens.empty());
      EXPECT_EQ(l.s()->text, "");
    } else {
      prefilled = prefilled || l.s()->prefilled;
    }
    // The decoder never runs ahead of the audio tokens that exist; once it has ended, no audio
    // token is kept.
    EXPECT_LE(l.s()->decode_position, l.s()->audio_tokens_available);
    if (l.s()->stream_ended) {
      EXPECT_TRUE(l.s()->audio_embeddings.empty());
    }
  }
  // Without this the loop could pass by staying below 39 tokens and checking nothing of the second
  // branch.
  EXPECT_TRUE(prefilled);
  ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
  EXPECT_EQ(std::string(transcribe_full_text(l.session.get())), "hello world");
  // A finalized stream can be followed by another on the same session.
  transcribe_stream_reset(l.session.get());
  VrStream again{l, {}};
  ASSERT_EQ(again.begin(6, 0), TRANSCRIBE_OK);
  ASSERT_EQ(again.finalize(), TRANSCRIBE_OK);
  EXPECT_EQ(std::string(transcribe_full_text(l.session.get())), "hello world");
}

TEST(VoxtralRealtimeStream, ThePositionCapWarnsOnceAndSucceeds) {
  TempDir dir;
  VoxtralRealtimeSpec capped;
  capped.ending = "loop";
  // The four-second clip makes 32 + 50 + 17 = 99 audio tokens at a delay of 6, so a decoder that
  // does not end by itself reaches position 60 long before the audio is used up.
  capped.max_positions = 60;
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, capped, &l), TRANSCRIBE_OK);
  const std::vector<float> audio = vr_chirp(64000);
  LogCapture log;
  VrStream st{l, {}};
  ASSERT_EQ(st.begin(6, 0), TRANSCRIBE_OK);
  // Feeding goes on after the cap is reached. Those feeds and finalize still have to return
  // TRANSCRIBE_OK, and the warning may not be repeated.
  ASSERT_EQ(st.feed_all(audio, {8000}), TRANSCRIBE_OK);
  ASSERT_EQ(st.finalize(), TRANSCRIBE_OK);
  EXPECT_EQ(log.count("voxtral_realtime: output truncated at the 60-token context cap before end-of-stream; "
                      "transcript may be incomplete."),
            1u)
      << log.dump();
  EXPECT_TRUE(l.s()->truncated);
  // The position stops at the cap itself: 59 is the last one decoded, and 60 would be the next.
  EXPECT_EQ(l.s()->decode_position, 60);
  // The prefill's token at position 38 and one per position from 39 to 59.
  EXPECT_EQ(l.s()->generated_tokens.size(), 22u);
}

// The numbers against numpy: the padded timeline's mel, the stem, the encoder, the projector, the
// delay's feed-forward norms and the logits of the prompt pass and every decode step, for one run
// and for lock-step lanes of unequal lengths.
struct ReferenceCase {
  const char* name;
  // True takes the default spec, whose decoder follows a programmed chain of tokens; false takes
  // the random weights.
  bool program;
  std::vector<int> lanes;  // samples per utterance; more than one runs the lock-step batch
};

// [rows, width] of a ggml dump [width, rows] are the same floats; this compares them.
void expect_rows(const std::filesystem::path& want, const std::filesystem::path& got, const char* what, double tol) {
  // Reading a missing file gives an empty vector, so the reference is checked for content before
  // the two are compared. ASSERT_FALSE leaves this helper and not the calling test.
  const std::vector<float> a = read_f32_file(want), b = read_f32_file(got);
  ASSERT_FALSE(a.empty()) << what;
  EXPECT_LT(max_abs_diff(a, b), tol) << what;
}

// The written test file's front end, for the numpy reference.
::testing::AssertionResult write_mel_config(const TempDir& dir, const std::filesystem::path& ref) {
  // The name must match the one vr_load writes, and the call has to come after the load and before
  // the reference script, which reads frontend.json from the ref directory.
  if (velto::engine_testing::write_frontend_settings(dir.path() / "voxtral_realtime.gguf", ref / "frontend.json")) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the model file's front end could not be read";
}

TEST(VoxtralRealtimeReference, MatchesNumpy) {
  const ReferenceCase cases[] = {
      {"programmed chain", true, {12000}},
      {"random decoder", false, {56000}},
      {"random decoder, lanes of 4 s and 3 s", false, {64000, 0, 48000}},
  };
  for (const ReferenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto ref = dir.path() / "ref";
    std::filesystem::create_directories(ref);
    VoxtralRealtimeSpec spec = c.program ? VoxtralRealtimeSpec{} : vr_random_spec();
    VrLoaded l;
    ASSERT_EQ(vr_load(dir, spec, &l, {.edit = {}, .session = {.kv_type = 1}, .dump = ref}), TRANSCRIBE_OK);
    ASSERT_TRUE(write_mel_config(dir, ref));
    const bool batched = c.lanes.size() > 1;
    std::vector<std::vector<float>> audio;
    std::vector<std::filesystem::path> lane_dirs, step_refs;
    // The script gets the model's dump directory first and then one directory per lane that has
    // audio, so all lanes are computed in a single call.
    std::string cmd = std::string("/usr/bin/python3 ") + VELTO_VOXTRAL_REALTIME_REFERENCE + " " + ref.string();
    for (size_t i = 0; i < c.lanes.size(); ++i) {
      audio.push_back(c.lanes[i] > 0 ? vr_chirp(c.lanes[i], static_cast<uint32_t>(i + 1)) : std::vector<float>{});
      lane_dirs.push_back(dir.path() / ("lane" + std::to_string(i)));
      // A missing lane keeps its place in the list with an empty path, so index i means the same
      // utterance in audio, lane_dirs and step_refs.
      step_refs.push_back(c.lanes[i] > 0 ? lane_dirs.back() / "step_logits.f32" : std::filesystem::path{});
      if (c.lanes[i] == 0) continue;
      std::filesystem::create_directories(lane_dirs.back());
      velto::engine_testing::write_f32_file(lane_dirs.back() / "audio.f32", audio.back());
      // The stream is a temporary and is closed at the end of this statement, so the file is
      // complete when the script is started below.
      std::ofstream(lane_dirs.back() / "case.txt") << "delay 30\nsteps 12\n";
      cmd += " " + lane_dirs.back().string();
    }
    // The reference has to exist before check_decode_steps runs, because the step logits are
    // compared with its files.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    velto::engine_testing::DecodeStepsCheck check;
    check.dump_dir = dir.path() / "dumps";
    // The single run and the batch write their prompt logits under different names.
    check.prompt_logits = batched ? "prefill.logits" : vn::kDecLogitsRaw;
    check.reference = step_refs;
    check.n_vocab = l.m()->hparams.dec_vocab_size;
    check.tolerance = 1e-4;
    check.min_steps = c.program ? 3 : 5;
    std::vector<VrRun> single(1);
    // Dumping normally makes a batch run one utterance after another. This switch keeps the
    // lock-step path while its logits are dumped, and the scope puts it back at the end of the
    // case.
    velto::engine_testing::ScopedTestSwitch lock_step(&set_batch_while_dumping_for_testing, batched);
    const velto::engine_testing::DecodeStepsReport steps = velto::engine_testing::check_decode_steps(check, [&] {
      if (!batched) {
        // No drafts, so each position after the prompt is one decode step and can be set against
        // one row of the reference.
        single[0] = vr_run(l, audio[0], 0);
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
    EXPECT_TRUE(steps.ok) << steps.message;
    std::printf("%s: %d decode rows a lane within %.3g of numpy\n", c.name, steps.steps, steps.worst);

    // The time conditioning the run left in the session.
    std::vector<float> ada(static_cast<size_t>(ggml_nelements(l.s()->ada_scale)));
    ggml_backend_tensor_get(l.s()->ada_scale, ada.data(), 0, ada.size() * sizeof(float));
    for (size_t i = 0; i < c.lanes.size(); ++i) {
      if (c.lanes[i] == 0) continue;
      SCOPED_TRACE(i);
      // One conditioning serves all lanes, since it depends on the delay and not on the audio.
      EXPECT_LT(max_abs_diff(read_f32_file(lane_dirs[i] / "ada.f32"), ada), 1e-4) << "ada scale";
      const velto::engine_testing::ReferenceTokens want = velto::engine_testing::read_reference_tokens(lane_dirs[i]);
      // Logits may be off by 1e-4 each, which can move the gap between two tokens by 2e-4. A
      // margin above 5e-3 keeps such errors from changing the chosen token.
      EXPECT_GT(want.margin, 5e-3) << "fixture too close to a tie";
      if (!c.program) {
        EXPECT_GE(std::set<int32_t>(want.ids.begin(), want.ids.end()).size(), 3u) << "fixture decodes too few tokens";
      }
      // Batched runs are judged by their logits alone, so their list stays empty. The reference
      // binds to a temporary, which lives as long as got does.
      const std::vector<int32_t>& got = batched ? std::vector<int32_t>{} : single[0].tokens;
      if (!batched) {
        // The reference stops after its own number of steps and the run may go on, so only the
        // common front is compared.
        ASSERT_GE(got.size(), want.ids.size());
        EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + static_cast<ptrdiff_t>(want.ids.size())), want.ids);
      }
    }
    if (!batched) {
      // The front end, stem, encoder and projector of the single run, from its dumps.
      EXPECT_LT(max_abs_diff(read_f32_file(lane_dirs[0] / "mel.f32"), read_f32_file(check.dump_dir / "enc.mel.in.f32")),
                1e-4)
          << "mel";
      expect_rows(lane_dirs[0] / "stem.f32", check.dump_dir / "enc.embedder.out.f32", "stem", 1e-4);
      expect_rows(lane_dirs[0] / "enc_out.f32", check.dump_dir / "enc.out.f32", "encoder", 1e-4);
      expect_rows(lane_dirs[0] / "proj.f32", check.dump_dir / "proj.out.f32", "projector", 1e-4);
      for (const char* name : {"enc.block.0.out", "enc.block.1.out", "dec.token_emb", "dec.audio_injected",
                               "dec.block.0.out", "dec.block.1.out", "dec.out_before_head", "dec.logits_raw.gen8"}) {
        // These have no counterpart in the reference; the test asks only that the run has written
        // them.
        EXPECT_TRUE(std::filesystem::exists(check.dump_dir / (std::string(name) + ".f32"))) << name;
      }
    }
  }
}

// Every speculative cycle's verify pass against numpy: its k + 1 columns (the last token and the
// drafts after it) must hold the logits a causal pass over the committed tokens and those drafts
// gives at their positions, whether the drafts are accepted or not.
TEST(VoxtralRealtimeReference, VerifyCyclesMatchNumpy) {
  for (const int32_t k : {1, 8}) {
    SCOPED_TRACE("k " + std::to_string(k));
    TempDir dir;
    const auto ref = dir.path() / "ref", lane = dir.path() / "lane", dumps = dir.path() / "dumps";
    for (const auto& d : {ref, lane, dumps}) std::filesystem::create_directories(d);
    VrLoaded l;
    ASSERT_EQ(vr_load(dir, vr_random_spec(), &l, {.edit = {}, .session = {.kv_type = 1}, .dump = ref}), TRANSCRIBE_OK);
    ASSERT_TRUE(write_mel_config(dir, ref));
    const std::vector<float> audio = vr_chirp(56000);
    transcribe::internal::dump_configure(dumps.c_str());
    const VrRun r = vr_run(l, audio, k);
    transcribe::internal::dump_configure(nullptr);
    ASSERT_EQ(r.status, TRANSCRIBE_OK);
    const Model& m = *l.m();
    const size_t V = static_cast<size_t>(m.hparams.dec_vocab_size);
    // The count is taken from the rows that the run left behind: 56000 samples are 44 tokens, and
    // with 73 of padding that makes 117.
    const int32_t n_audio = static_cast<int32_t>(l.s()->audio_embeddings.size() / m.hparams.dec_hidden_size);
    // What the cache holds at a cycle's start: the prompt and the tokens committed before it.
    std::vector<int32_t> history(static_cast<size_t>(m.left_pad_tokens + 31), m.streaming_pad_id);
    history[0] = m.bos_id;
    history.insert(history.end(), r.tokens.begin(), r.tokens.end());

    struct Cycle {
      int32_t cur;
      std::vector<float> logits;  // [k + 1, V]
    };
    std::vector<Cycle> cycles;
    std::ofstream sequences(lane / "verify.txt");
    // The dumps are numbered from 1, and their count is not known here, so the loop ends at the
    // first number without a file. The comparison with spec_cycles below makes sure that none was
    // left out.
    for (int32_t c = 1;; ++c) {
      const std::string at = "." + std::to_string(c) + ".f32";
      const std::vector<float> ids = read_f32_file(dumps / (vn::kVerifyInputIds + at));
      if (ids.empty()) break;
      const std::vector<float> positions = read_f32_file(dumps / (vn::kVerifyPositions + at));
      // The first position of a cycle is the place of the last committed token, which is fed again
      // together with the drafts after it.
      Cycle cycle{static_cast<int32_t>(positions.at(0)), read_f32_file(dumps / (vn::kVerifyLogits + at))};
      ASSERT_EQ(ids.size(), static_cast<size_t>(k + 1)) << "cycle " << c;
      ASSERT_EQ(positions.size(), ids.size()) << "cycle " << c;
      ASSERT_EQ(cycle.logits.size(), ids.size() * V) << "cycle " << c;
      ASSERT_LT(static_cast<size_t>(cycle.cur), history.size()) << "cycle " << c;
      // Column 0 must be a token that was really committed, while the later columns hold drafts,
      // which history may contradict.
      EXPECT_EQ(static_cast<int32_t>(ids[0]), history[static_cast<size_t>(cycle.cur)]) << "cycle " << c;
      // One line per cycle: k, the cur committed tokens before it and the k + 1 tokens it was fed.
      // For the first cycle with k = 1 that is 1 + 63 + 2 = 66 numbers.
      sequences << k;
      for (int32_t p = 0; p < cycle.cur; ++p) sequences << ' ' << history[static_cast<size_t>(p)];
      for (size_t j = 0; j < ids.size(); ++j) {
        EXPECT_EQ(positions[j], static_cast<float>(cycle.cur + static_cast<int32_t>(j))) << "cycle " << c;
        sequences << ' ' << static_cast<int32_t>(ids[j]);
      }
      sequences << '\n';
      cycles.push_back(std::move(cycle));
    }
    // Closed by hand, as the object lives on and a buffered rest would be missing from the file
    // the script reads.
    sequences.close();
    ASSERT_EQ(static_cast<int32_t>(cycles.size()), l.s()->spec_cycles);
    ASSERT_GE(cycles.size(), 5u) << "fixture decodes too few cycles";
    velto::engine_testing::write_f32_file(lane / "audio.f32", audio);
    std::ofstream(lane / "case.txt") << "delay 30\nsteps 1\n";
    const std::string cmd =
        std::string("/usr/bin/python3 ") + VELTO_VOXTRAL_REALTIME_REFERENCE + " " + ref.string() + " " + lane.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::vector<float> want = read_f32_file(lane / "verify_logits.f32");
    // The script writes k + 1 rows of V logits for each cycle in the order of the lines, so the
    // size has to fit exactly before rows are addressed by number.
    ASSERT_EQ(want.size(), cycles.size() * static_cast<size_t>(k + 1) * V);

    // A column past the audio sees only the audio's positions: no causal pass gives its logits.
    int32_t drafts_compared = 0, wrong = 0;
    double worst = 0;
    std::string first_wrong;
    for (size_t c = 0; c < cycles.size(); ++c) {
      for (int32_t j = 0; j <= k && cycles[c].cur + j < n_audio; ++j) {
        // Row c * (k + 1) + j of the reference: with k = 8, column 2 of cycle index 3 is row 29.
        // The cycle's own logits start at column 0, so there the offset is j alone.
        const size_t row = (c * static_cast<size_t>(k + 1) + static_cast<size_t>(j)) * V;
        const std::vector<float> got(cycles[c].logits.begin() + static_cast<ptrdiff_t>(j * V),
                                     cycles[c].logits.begin() + static_cast<ptrdiff_t>((j + 1) * V));
        const double d = max_abs_diff(got, std::vector<float>(want.begin() + static_cast<ptrdiff_t>(row),
                                                              want.begin() + static_cast<ptrdiff_t>(row + V)));
        // Written as a negated comparison so that a NaN counts as wrong too. The counter rises for
        // each bad column, and the text is kept for the first.
        if (!(d < 1e-4) && wrong++ == 0) {
          first_wrong = "cycle " + std::to_string(c + 1) + " column " + std::to_string(j) + " at position " +
                        std::to_string(cycles[c].cur + j) + ": " + std::to_string(d);
        }
        worst = std::max(worst, d);
        drafts_compared += j > 0 ? 1 : 0;
      }
    }
    EXPECT_EQ(wrong, 0) << "columns off numpy by 1e-4 or more, the first " << first_wrong;
    // The prefill gives one token and each cycle at least one. More tokens than cycles + 1 mean
    // that some draft was accepted, so both kinds of column were seen.
    EXPECT_LT(cycles.size() + 1, r.tokens.size()) << "no cycle accepted a draft";
    std::printf("k %d: %zu cycles, %d draft columns within %.3g of numpy\n", k, cycles.size(), drafts_compared, worst);
  }
}

TEST(VoxtralRealtimeReference, AStreamPastTheDecoderWindowMatchesNumpy) {
  // A decoder window of 20 positions and a cache of 64 slots: the stream's steps see only the 20
  // latest positions (the prompt's 39 are one causal pass), and from position 64 on they write
  // over the oldest slots; numpy decodes the same window over the whole sequence at once.
  TempDir dir;
  const auto ref = dir.path() / "ref";
  std::filesystem::create_directories(ref);
  VoxtralRealtimeSpec spec = vr_random_spec();
  // Small enough that the window matters early: the prompt's 39 positions are already more than it
  // covers.
  spec.dec_window = 20;
  VrLoaded l;
  ASSERT_EQ(vr_load(dir, spec, &l, {.edit = {}, .session = {.kv_type = 1}, .dump = ref}), TRANSCRIBE_OK);
  ASSERT_TRUE(write_mel_config(dir, ref));
  const std::vector<float> audio = vr_chirp(64000);
  const auto lane = dir.path() / "lane";
  std::filesystem::create_directories(lane);
  velto::engine_testing::write_f32_file(lane / "audio.f32", audio);
  std::ofstream(lane / "case.txt") << "delay 6\nsteps 60\nwindow 20\n";
  const std::string cmd =
      std::string("/usr/bin/python3 ") + VELTO_VOXTRAL_REALTIME_REFERENCE + " " + ref.string() + " " + lane.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const velto::engine_testing::ReferenceTokens want = velto::engine_testing::read_reference_tokens(lane);
  const std::vector<float> rows = read_f32_file(lane / "step_logits.f32");
  EXPECT_GT(want.margin, 5e-3) << "fixture too close to a tie";
  // Tokens from position 38 on, past the cache's 64 slots.
  ASSERT_GE(want.ids.size(), 40u) << "fixture ends before the cache goes round";

  const Hparams& hp = l.m()->hparams;
  // The session's normal cache is replaced by one with 64 slots and otherwise the same shape,
  // before the stream begins. The later check of the capacity makes sure that the stream did not
  // put a larger one in its place.
  l.s()->kv.release();
  ASSERT_TRUE(transcribe::causal_lm::kv_init(l.s()->kv, l.m()->backend, 64, hp.dec_n_kv_heads, hp.dec_head_dim,
                                             hp.dec_n_layers, cache_type_for(1)));
  // With dumps on the stream keeps the logits of position 46, the prompt's and eight more.
  transcribe::internal::dump_configure(dir.path().c_str());
  VrStream st{l, {}};
  const transcribe_status begun = st.begin(6, 0);
  const transcribe_status fed = begun == TRANSCRIBE_OK ? st.feed_all(audio, {8000}) : begun;
  const transcribe_status fin = fed == TRANSCRIBE_OK ? st.finalize() : fed;
  transcribe::internal::dump_configure(nullptr);
  ASSERT_EQ(fin, TRANSCRIBE_OK);
  EXPECT_EQ(l.s()->kv.capacity, 64) << "the stream kept the small cache";
  const size_t V = static_cast<size_t>(hp.dec_vocab_size);
  ASSERT_GE(rows.size(), 9 * V);
  ASSERT_EQ(l.s()->stream_logits_gen8.size(), V);
  // Row 0 is the prompt's last position, 38, so row 8 is position 46. By then the window starts at
  // 27 and hides the front of the prompt.
  EXPECT_LT(max_abs_diff(l.s()->stream_logits_gen8, std::vector<float>(rows.begin() + 8 * V, rows.begin() + 9 * V)),
            1e-4)
      << "logits of position 46";
  const std::vector<int32_t>& got = l.s()->generated_tokens;
  ASSERT_GE(got.size(), want.ids.size());
  EXPECT_EQ(std::vector<int32_t>(got.begin(), got.begin() + static_cast<ptrdiff_t>(want.ids.size())), want.ids);
  std::printf("%zu tokens past the window as numpy decodes them, margin %.3g\n", want.ids.size(), want.margin);

  // Without the window numpy decodes otherwise, so the window is what the tokens show.
  std::ofstream(lane / "case.txt") << "delay 6\nsteps 60\n";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_NE(velto::engine_testing::read_reference_tokens(lane).ids, want.ids);
}

}  // namespace
