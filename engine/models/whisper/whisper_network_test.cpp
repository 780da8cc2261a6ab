// The whisper network on small random-weight models against an independent numpy pass: the
// log-mel, the encoder, the decoder on every path, and whole runs decoded greedily.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ggml-cpp.h>

#include "engine/core/weights.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/core/session_compute.h"
#include "engine/models/whisper/batch.h"
#include "engine/models/whisper/decoder_graph.h"
#include "engine/models/whisper/encoder.h"
#include "engine/models/whisper/decoder.h"
#include "engine/models/whisper/graph_decoder.h"
#include "engine/models/whisper/whisper_ext.h"
#include "engine/models/whisper/model.h"
#include "engine/models/whisper/whisper_test_model.h"
#include "engine/models/whisper/window_decode.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::whisper;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LoadedModel;
using velto::engine_testing::load_with_session;
using velto::engine_testing::LogCapture;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::read_f32_file;
using velto::engine_testing::ScopedEnv;
using velto::engine_testing::WhisperSpec;
using velto::engine_testing::write_f32_file;
using velto::testing_support::TempDir;

// A chirp with a little noise: enough spectral change for varied frames.
std::vector<float> chirp(int n) { return velto::engine_testing::noisy_chirp(n, 300, 1200, 5); }

// A first-step list of the space, the end of text and nearly every other text id: the random
// model's first pick is then one of them (as a real model's is the end of text on a quiet clip),
// and what the list leaves decides the window.
std::vector<int32_t> wide_begin_suppress(const WhisperSpec& spec) {
  // The space is listed here and again by the loop, which covers ids 0 to 49999, so the list holds
  // 220 twice.
  std::vector<int32_t> ids = {220, velto::engine_testing::whisper_special_ids(spec).eot};
  // Ids from 50000 up, other than the end of text, stay off the list and remain open to the first
  // step.
  for (int32_t id = 0; id < 50000; ++id) ids.push_back(id);
  return ids;
}

// Holds one loaded model with its session and the bridge to the numpy script. A test runs part of
// the network on the session, has run_reference write the same weights and inputs to a directory
// and start the script there, then reads the script's files back and compares them within a
// tolerance.
class WhisperNetworkTest : public ::testing::Test {
 protected:
  void open(const WhisperSpec& spec) {
    GgufBuilder b;
    velto::engine_testing::fill_whisper_model(b, spec);
    // The name is fixed, so a second open in the same test writes over the file of the first. The
    // greedy runs also pass this path to the script.
    const std::filesystem::path path = dir_.path() / "model.gguf";
    ASSERT_TRUE(b.write(path));
    // A fatal check needs a function that returns void, and it leaves this helper, not the test
    // that called it.
    ASSERT_EQ(load_with_session(path, &loaded_), TRANSCRIBE_OK) << log_.dump();
  }
  const WhisperModel* m() const { return static_cast<const WhisperModel*>(loaded_.model.get()); }
  WhisperSession* s() const { return static_cast<WhisperSession*>(loaded_.session.get()); }

  // The model's log-mel of the audio as frames x bins, the encoder's input layout.
  std::vector<float> frames_by_bins(const std::vector<float>& audio, int32_t* n_frames) const {
    std::vector<float> mel;
    int32_t bins = 0;
    EXPECT_EQ(m()->mel->compute(audio.data(), audio.size(), mel, bins, *n_frames, 2, 0), TRANSCRIBE_OK);
    std::vector<float> out(mel.size());
    // The front end delivers all frames of one bin after another, while the encoder wants all bins
    // of one frame together. With 16 bins and 200 frames, frame 3 of bin 2 moves from 2 * 200 + 3
    // = 403 to 3 * 16 + 2 = 50.
    for (int32_t b = 0; b < bins; ++b) {
      for (int32_t f = 0; f < *n_frames; ++f) out[static_cast<size_t>(f) * bins + b] = mel[static_cast<size_t>(b) * *n_frames + f];
    }
    return out;
  }

  // The loaded weights (and `extra` host tensors) for the numpy pass; runs CASE with `params`.
  struct HostTensor {
    std::string name;
    // Dimensions in ggml's order, fastest-varying first, the order in which the manifest lists the
    // weights too.
    std::vector<int64_t> ne;
    std::vector<float> values;
  };
  // Each tensor goes to a file named after it, with a manifest line of its name and dimensions;
  // params.txt gets the head counts and mel bins, followed by the caller's own lines. The script
  // then runs to its end, and its results are found in the same directory.
  void run_reference(const char* case_name, const std::filesystem::path& ref, const std::string& params,
                     const std::vector<HostTensor>& extra = {}) {
    // Tests that put audio in the directory have created it already; on an existing directory this
    // does nothing and keeps their files.
    std::filesystem::create_directories(ref);
    std::ofstream manifest(ref / "manifest.txt");
    for (ggml_tensor* t = ggml_get_first_tensor(m()->weights_ctx.get()); t != nullptr;
         t = ggml_get_next_tensor(m()->weights_ctx.get(), t)) {
      std::vector<float> v;
      // Weights of other types are widened to float, so for an F16 model the script works with the
      // rounded values the graph uses, not with the ones from before the conversion.
      ASSERT_TRUE(transcribe::read_tensor_to_f32(t, &v, "test"));
      write_f32_file(ref / (std::string(ggml_get_name(t)) + ".f32"), v);
      manifest << ggml_get_name(t);
      // ggml_n_dims leaves out trailing dimensions of 1, so the script sees a tensor of {16, 1} as
      // having one dimension.
      for (int i = 0; i < ggml_n_dims(t); ++i) manifest << ' ' << t->ne[i];
      manifest << '\n';
    }
    for (const HostTensor& t : extra) {
      write_f32_file(ref / (t.name + ".f32"), t.values);
      manifest << t.name;
      for (int64_t e : t.ne) manifest << ' ' << e;
      manifest << '\n';
    }
    // Closing flushes the manifest, which the script must find complete. params.txt needs no such
    // call, because its temporary stream is closed at the end of the statement below.
    manifest.close();
    std::ofstream(ref / "params.txt") << "enc_heads " << m()->hparams.enc_n_heads << "\ndec_heads "
                                      << m()->hparams.dec_n_heads << "\nn_mels " << m()->hparams.num_mel_bins
                                      << '\n' << params;
    const std::string cmd =
        std::string("/usr/bin/python3 ") + VELTO_WHISPER_REFERENCE + " " + case_name + " " + ref.string();
    // The call blocks until the script has ended, so its output files can be read as soon as this
    // helper returns.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  TempDir dir_;
  LogCapture log_;
  // Declared last, so the session and model are destroyed before the log capture and the
  // directory.
  LoadedModel loaded_;
};

// Compares two stages per case, the log-mel and the encoder's output, so a failure shows which one
// went astray.
TEST_F(WhisperNetworkTest, EncoderWindowsMatchNumpy) {
  struct Case {
    const char* name;
    int n_samples;
    bool flash;
    ggml_type matrices;
  } cases[] = {
      {"full window", 32000, false, GGML_TYPE_F32},
      {"full window, fused attention", 32000, true, GGML_TYPE_F32},
      {"shorter window reads the first positions", 16000, false, GGML_TYPE_F32},
      {"F16 matrices", 32000, true, GGML_TYPE_F16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhisperSpec spec;
    // With two layers, the output of one has to reach the next.
    spec.enc_layers = 2;
    spec.matrix_type = c.matrices;
    open(spec);
    s()->flash_enc = c.flash;
    const std::vector<float> audio = chirp(c.n_samples);
    int32_t frames = 0;
    const std::vector<float> mel = frames_by_bins(audio, &frames);
    // One frame for every 160 samples: 32000 samples give 200 frames, and 16000 give 100.
    ASSERT_EQ(frames, c.n_samples / 160);
    int32_t T = 0;
    ASSERT_EQ(run_encoder(s(), m(), mel.data(), m()->hparams.num_mel_bins, frames, false, &T), TRANSCRIBE_OK)
        << log_.dump();
    // The second convolution has a stride of 2, so the 200 frames of a full window become 100
    // positions and the 100 of the shorter one become 50.
    ASSERT_EQ(T, frames / 2);
    EXPECT_EQ(s()->enc_frames, T);
    // Sized by the positions of this window, so for the shorter one just its 50 positions are read
    // and compared.
    std::vector<float> got(static_cast<size_t>(T) * spec.d_model);
    ggml_backend_tensor_get(s()->enc.enc_out, got.data(), 0, got.size() * sizeof(float));

    const std::filesystem::path ref = dir_.path() / "ref";
    std::filesystem::create_directories(ref);
    // The script gets the raw audio and computes a log-mel of its own, so an error in the front
    // end cannot hide by being fed to both sides.
    write_f32_file(ref / "audio.f32", audio);
    run_reference("encoder", ref, "frames " + std::to_string(frames) + "\n");
    EXPECT_LT(max_abs_diff(mel, read_f32_file(ref / "mel.f32")), 2e-4);
    // Fused attention and half-precision matrices round differently from the plain F32 graph, so
    // they get a bound 25 times as wide.
    const double tol = c.flash || c.matrices == GGML_TYPE_F16 ? 5e-3 : 2e-4;
    EXPECT_LT(max_abs_diff(got, read_f32_file(ref / "out.f32")), tol);
    // The session is released before the model it was made from, and both before the next open
    // writes over the file.
    loaded_.session.reset();
    loaded_.model.reset();
  }
}

TEST_F(WhisperNetworkTest, WindowsTheEncoderCannotTakeAreRefused) {
  open(WhisperSpec{});
  // Sized for the longest case, 202 frames of 16 bins, so there is data behind each frame count
  // that is passed.
  const std::vector<float> mel(202 * 16, 0.5f);
  // 199 fails for being odd, and zero is turned away under the same message. 202 is even, but its
  // 101 positions are one more than the model has.
  struct Case {
    int32_t frames;
    const char* message;
  } cases[] = {
      {199, "whisper encoder: n_mel_frames=199 must be even (stride-2 conv2 would produce fractional T_enc)"},
      {0, "whisper encoder: n_mel_frames=0 must be even"},
      {202, "whisper encoder: T_enc=101 exceeds max_source_positions=100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    log_.clear();
    // Starts at a value no window has, to show that a refused call leaves the caller's count
    // alone.
    int32_t T = -1;
    EXPECT_EQ(run_encoder(s(), m(), mel.data(), 16, c.frames, false, &T), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(T, -1);
    EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
  }
  // A window the encoder takes after the refusals: the session is still usable.
  int32_t T = 0;
  // 200 frames make 100 positions, exactly the limit, so this is also the longest window that must
  // be accepted.
  EXPECT_EQ(run_encoder(s(), m(), mel.data(), 16, 200, false, &T), TRANSCRIBE_OK) << log_.dump();
  EXPECT_EQ(T, 100);
}

TEST_F(WhisperNetworkTest, AnEncoderGraphAContextHasNoRoomForIsRefused) {
  open(WhisperSpec{});
  // With no_alloc set, a context holds the descriptions of tensors and the graph but no tensor
  // data, so its size limits the building alone.
  const auto metadata = [](size_t bytes) {
    return ggml_context_ptr(ggml_init({.mem_size = bytes, .mem_buffer = nullptr, .no_alloc = true}));
  };
  // The first build, in a context of the usual size, serves to measure what the second will need.
  ggml_context_ptr roomy = metadata(kEncoderContextBytes);
  const WhisperEncoderGraph fits = build_encoder_graph(roomy.get(), m()->weights, m()->hparams, {.n_mel_frames = 200});
  ASSERT_NE(fits.graph, nullptr);
  // Room for the same tensors and for half the graph: the graph is the last thing made.
  const size_t graph_bytes = ggml_graph_overhead_custom(ggml_graph_size(fits.graph), false);
  // The use is read after the build, so it covers tensors and graph together. Taking off half the
  // graph's share leaves room for each tensor and makes the graph itself the allocation that
  // fails.
  ggml_context_ptr tight = metadata(ggml_used_mem(roomy.get()) - graph_bytes / 2);
  log_.clear();
  const WhisperEncoderGraph g = build_encoder_graph(tight.get(), m()->weights, m()->hparams, {.n_mel_frames = 200});
  EXPECT_EQ(g.graph, nullptr);
  EXPECT_EQ(g.out, nullptr) << "run_encoder refuses a graph by its output";
  EXPECT_TRUE(log_.contains("whisper encoder: ggml_new_graph_custom failed", TRANSCRIBE_LOG_ERROR)) << log_.dump();
}

// The cache-free decoder (language detection's) over a prompt and a random encoder output.
TEST_F(WhisperNetworkTest, DecoderLogitsMatchNumpy) {
  struct Case {
    const char* name;
    std::vector<int32_t> tokens;  // filled below from the special ids when empty
    int32_t T;
    bool flash;
  };
  WhisperSpec spec;
  // Two layers, so that the self-attention of the second works on the output of the first.
  spec.dec_layers = 2;
  const auto ids = velto::engine_testing::whisper_special_ids(spec);
  // The encoder lengths vary as well, 37, 50 and 100 positions, because cross-attention has to
  // follow the length given and not a fixed one.
  const Case cases[] = {
      {"one token", {ids.sot}, 37, false},
      {"prompt and text", {ids.sot, ids.first_language, ids.transcribe, ids.notimestamps, 72, 1500, 220}, 50, false},
      {"prompt and text, fused attention", {ids.sot, ids.first_language + 1, ids.translate, ids.first_timestamp, 9},
       100, true},
  };
  open(spec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t n = static_cast<int32_t>(c.tokens.size()), d = static_cast<int32_t>(spec.d_model);
    // Random values from a fixed seed stand for the encoder's output; the same vector goes to the
    // graph and to the script.
    const std::vector<float> enc = velto::engine_testing::random_values(static_cast<size_t>(d) * c.T, 21, 1.0f);
    // The graph is built inside the session's compute context, so that has to be there, with
    // enough room, before the build.
    ASSERT_TRUE(ensure_compute_ctx(s(), size_t{16} << 20));
    WhisperDecoderGraph g =
        build_decoder_graph(s()->compute_ctx.get(), m()->weights, m()->hparams, {.n_tokens = n, .n_enc_frames = c.T, .flash = c.flash});
    ASSERT_NE(g.logits, nullptr) << log_.dump();
    // A single token has no later one to hide, so the graph makes a mask only from two tokens on.
    EXPECT_EQ(g.causal_mask != nullptr, n >= 2);
    // The inputs get their memory here, so they can be written only after this call.
    ASSERT_EQ(transcribe::allocate_graph(s(), g.graph, {}), TRANSCRIBE_OK);
    ggml_backend_tensor_set(g.token_ids, c.tokens.data(), 0, c.tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
    // A mask the graph does not read has no buffer.
    if (g.causal_mask != nullptr && g.causal_mask->buffer != nullptr) {
      transcribe::set_f32(g.causal_mask, causal_mask_values(n, 0, n));
    }
    int64_t us = 0;
    ASSERT_EQ(transcribe::compute_graph(s(), g.graph, {}, &us), TRANSCRIBE_OK);
    const size_t V = static_cast<size_t>(m()->hparams.vocab_size);
    // Logits come back for each of the n positions, not just for the last, so a fault at an early
    // token shows too.
    std::vector<float> raw(V * n), logp(V * n);
    ggml_backend_tensor_get(g.logits_raw, raw.data(), 0, raw.size() * sizeof(float));
    ggml_backend_tensor_get(g.logits, logp.data(), 0, logp.size() * sizeof(float));

    std::string tokens;
    for (int32_t t : c.tokens) tokens += (tokens.empty() ? "" : ",") + std::to_string(t);
    const std::filesystem::path ref = dir_.path() / "ref";
    // The encoder's output is not one of the weights, so it travels as an extra tensor with the
    // width first.
    run_reference("decoder", ref, "tokens " + tokens + "\n", {{"encoder_out", {d, c.T}, enc}});
    const double tol = c.flash ? 5e-3 : 5e-4;
    // The raw logits and the log-probabilities are compared separately, which tells an error in
    // the decoder from one in the normalisation.
    EXPECT_LT(max_abs_diff(raw, read_f32_file(ref / "out.f32")), tol);
    EXPECT_LT(max_abs_diff(logp, read_f32_file(ref / "logprobs.f32")), tol);
  }
}

TEST_F(WhisperNetworkTest, CausalMaskOpensEachQueryUpToItsPosition) {
  const float X = kMaskedOut;
  // Three queries from position 0 over three keys: each row is open up to and including its own
  // position.
  EXPECT_EQ(causal_mask_values(3, 0, 3), (std::vector<float>{0, X, X, 0, 0, X, 0, 0, 0}));
  // Two queries after two cached tokens, over five keys: the first sits at position 2 and sees
  // keys 0 to 2, the second sees 0 to 3. The fifth key belongs to neither and stays shut in both
  // rows.
  EXPECT_EQ(causal_mask_values(2, 2, 5), (std::vector<float>{0, 0, 0, X, X, 0, 0, 0, 0, X}));
  // One query at position 3 of four keys has nothing after it, so its row is open throughout.
  EXPECT_EQ(causal_mask_values(1, 3, 4), (std::vector<float>{0, 0, 0, 0}));
}

TEST_F(WhisperNetworkTest, DecoderRefusesSequencesPastItsContext) {
  open(WhisperSpec{});
  ASSERT_TRUE(ensure_compute_ctx(s(), size_t{16} << 20));
  WhisperDecoderGraph g =
      build_decoder_graph(s()->compute_ctx.get(), m()->weights, m()->hparams, {.n_tokens = 65, .n_enc_frames = 10});
  EXPECT_EQ(g.logits, nullptr);
  EXPECT_TRUE(log_.contains("whisper decoder: seq_len=65 exceeds max_target_positions=64")) << log_.dump();
  // The second build is well within the context and fails on its empty encoder output alone.
  g = build_decoder_graph(s()->compute_ctx.get(), m()->weights, m()->hparams, {.n_tokens = 3, .n_enc_frames = 0});
  EXPECT_EQ(g.logits, nullptr);
  EXPECT_TRUE(log_.contains("seq_len=3, T_enc=0)")) << log_.dump();
}

// Raw logits [V, n] of the cache-free decoder over `tokens` and the host encoder output.
std::vector<float> cache_free_logits(WhisperSession* s, const WhisperModel* m, const std::vector<int32_t>& tokens,
                                     const std::vector<float>& enc, int32_t T) {
  // Works from the whole token sequence and host values each time and neither reads nor writes the
  // session's caches, so it can be called between cached runs. It does use the session's compute
  // context for its graph.
  const int32_t n = static_cast<int32_t>(tokens.size());
  EXPECT_TRUE(ensure_compute_ctx(s, size_t{16} << 20));
  // The fused attention is off here whatever the caller compares with, which keeps this the plain
  // reading that other paths are measured against.
  WhisperDecoderGraph g = build_decoder_graph(s->compute_ctx.get(), m->weights, m->hparams,
                                              {.n_tokens = n, .n_enc_frames = T, .flash = false});
  EXPECT_EQ(transcribe::allocate_graph(s, g.graph, {}), TRANSCRIBE_OK);
  ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
  if (g.causal_mask != nullptr) transcribe::set_f32(g.causal_mask, causal_mask_values(n, 0, n));
  int64_t us = 0;
  EXPECT_EQ(transcribe::compute_graph(s, g.graph, {}, &us), TRANSCRIBE_OK);
  std::vector<float> raw(static_cast<size_t>(m->hparams.vocab_size) * n);
  ggml_backend_tensor_get(g.logits_raw, raw.data(), 0, raw.size() * sizeof(float));
  return raw;
}

// Raw logits [V, n] of `n` tokens from position `n_past` on through the caches.
std::vector<float> cached_logits(WhisperSession* s, const WhisperModel* m, const int32_t* tokens, int32_t n,
                                 int32_t n_past, int32_t T, int32_t kv_pad, bool flash) {
  // Expects the cross caches to be filled already and, when n_past is above 0, rows 0 to n_past -
  // 1 of the self caches to be written by earlier calls.
  EXPECT_TRUE(ensure_compute_ctx(s, size_t{16} << 20));
  WhisperDecoderKvGraph g = build_decoder_kv_graph(
      s->compute_ctx.get(), m->weights, m->hparams, s->kv,
      {.n_tokens = n, .n_past = n_past, .n_enc_frames = T, .kv_pad = kv_pad, .flags = decoder_flash_flag(flash)});
  EXPECT_NE(g.logits, nullptr);
  // The check above does not stop the function, and going on would use a graph that was never
  // built.
  if (g.logits == nullptr) return {};
  EXPECT_EQ(transcribe::allocate_graph(s, g.graph, {}), TRANSCRIBE_OK);
  std::vector<int32_t> pos(static_cast<size_t>(n));
  // Positions go on from the cached tokens: one token with n_past 4 gets position 4, and a prompt
  // of seven gets 0 to 6.
  for (int32_t i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
  ggml_backend_tensor_set(g.token_ids, tokens, 0, static_cast<size_t>(n) * sizeof(int32_t));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  // The number of keys comes from the graph because padding can make it larger than n_past + n.
  // Seven tokens with a padding of 32 attend over 32 keys, and the mask must shut those that hold
  // no token yet.
  if (g.causal_mask != nullptr) transcribe::set_f32(g.causal_mask, causal_mask_values(n, n_past, g.n_kv_attended));
  // The cross cache may be longer than the encoder's output; this mask keeps the padding behind
  // the T real frames out of the attention.
  if (g.cross_mask != nullptr) transcribe::set_f32(g.cross_mask, cross_mask_values(n, T, s->kv.n_cross_pad));
  int64_t us = 0;
  EXPECT_EQ(transcribe::compute_graph(s, g.graph, {}, &us), TRANSCRIBE_OK);
  std::vector<float> raw(static_cast<size_t>(m->hparams.vocab_size) * n);
  ggml_backend_tensor_get(g.logits_raw, raw.data(), 0, raw.size() * sizeof(float));
  return raw;
}

// Raw logits [V, n] of `tokens` decoded one by one through a single step graph built and
// allocated once, each token's position, cache row and mask fed as inputs.
std::vector<float> step_logits(WhisperSession* s, const WhisperModel* m, const std::vector<int32_t>& tokens,
                               int32_t max_n_kv, int32_t T, bool flash) {
  EXPECT_TRUE(ensure_compute_ctx(s, size_t{8} << 20));
  // The graph's shapes depend on max_n_kv and not on how many tokens came before, so one build and
  // one allocation serve all the steps; where a token belongs is passed as data.
  WhisperStepGraph g = build_step_graph(s->compute_ctx.get(), m->weights, m->hparams, s->kv,
                                        {.max_n_kv = max_n_kv, .n_enc_frames = T, .flash = flash});
  EXPECT_NE(g.logits_raw, nullptr);
  if (g.logits_raw == nullptr) return {};
  // A cross mask is needed only when the frames do not fill the padded cache: 37 of 256 need one,
  // 256 of 256 do not.
  EXPECT_EQ(g.cross_mask != nullptr, T < s->kv.n_cross_pad);
  EXPECT_EQ(transcribe::allocate_graph(s, g.graph, {}), TRANSCRIBE_OK);
  const size_t V = static_cast<size_t>(m->hparams.vocab_size);
  std::vector<float> raw(V * tokens.size());
  for (int32_t i = 0; i < static_cast<int32_t>(tokens.size()); ++i) {
    // The cache row equals the position, since decoding starts at 0, but the graph takes it as a
    // 64-bit index while the position is 32 bits wide.
    const int64_t row = i;
    ggml_backend_tensor_set(g.token_id, &tokens[static_cast<size_t>(i)], 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_id, &i, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof(int64_t));
    // This mask spans all max_n_kv keys at each step and is handed over in half precision, unlike
    // the float values of the other masks.
    const std::vector<ggml_fp16_t> mask = step_mask_values(i, max_n_kv);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (g.cross_mask != nullptr) transcribe::set_f32(g.cross_mask, cross_mask_values(1, T, s->kv.n_cross_pad));
    int64_t us = 0;
    EXPECT_EQ(transcribe::compute_graph(s, g.graph, {}, &us), TRANSCRIBE_OK);
    // Step i lands at offset V * i, which gives the result the same layout as one pass over all
    // the tokens.
    ggml_backend_tensor_get(g.logits_raw, raw.data() + V * static_cast<size_t>(i), 0, V * sizeof(float));
  }
  return raw;
}

// The caches give the cache-free decoder's logits, whether the prompt goes in at once, token by
// token, or through the reusable one-token step graph; with padded attention lengths and padded
// cross caches.
TEST_F(WhisperNetworkTest, CachedDecodingMatchesTheCacheFreeDecoder) {
  WhisperSpec spec;
  spec.dec_layers = 2;
  spec.max_target_positions = 64;
  const auto ids = velto::engine_testing::whisper_special_ids(spec);
  open(spec);
  const std::vector<int32_t> tokens = {ids.sot, ids.first_language, ids.transcribe, ids.first_timestamp, 440, 12, 7};
  const int32_t n = static_cast<int32_t>(tokens.size()), d = static_cast<int32_t>(spec.d_model);
  // 37 frames leave 219 of the 256 cross columns to be masked; 256 frames fill them exactly, so
  // that case runs without a cross mask. A kv_pad of 32 makes even the first token attend over
  // keys that have yet to be written.
  struct Case {
    const char* name;
    int32_t T;
    ggml_type kv;
    bool flash;
    int32_t kv_pad;
  } cases[] = {
      {"padded cross cache", 37, GGML_TYPE_F32, false, 1},
      {"F16 caches, fused attention", 37, GGML_TYPE_F16, true, 1},
      {"cross cache exactly full, attention padded to 32", 256, GGML_TYPE_F32, false, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> enc = velto::engine_testing::random_values(static_cast<size_t>(d) * c.T, 23, 1.0f);
    // The expected logits are computed once per case, and the three ways through the caches are
    // all held against them.
    const std::vector<float> want = cache_free_logits(s(), m(), tokens, enc, c.T);
    // Made anew for each case, because the element type and the cross length change. The 2 is the
    // number of decoder layers set above.
    ASSERT_TRUE(kv_cache_init(&s()->kv, m()->backend, 64, c.T, d, 2, c.kv));
    ASSERT_TRUE(enc_out_init(&s()->enc, m()->backend, d, c.T));
    // The cross graph reads the encoder's output from this session tensor, so it must be filled
    // before that graph is computed.
    ggml_backend_tensor_set(s()->enc.enc_out, enc.data(), 0, enc.size() * sizeof(float));
    ASSERT_TRUE(ensure_compute_ctx(s(), size_t{8} << 20));
    WhisperCrossKvGraph cross =
        build_cross_kv_graph(s()->compute_ctx.get(), m()->weights, m()->hparams, s()->kv, s()->enc.enc_out, c.T);
    ASSERT_NE(cross.encoder_out, nullptr) << log_.dump();
    ASSERT_EQ(transcribe::allocate_graph(s(), cross.graph, {}), TRANSCRIBE_OK);
    int64_t us = 0;
    // Computing this graph writes the cross keys and values into the session's caches. It runs
    // once per encoder output, and the decoding calls below depend on it.
    ASSERT_EQ(transcribe::compute_graph(s(), cross.graph, {}, &us), TRANSCRIBE_OK);

    // Fused attention and half-precision caches lose some accuracy, so they are given a hundred
    // times the tolerance.
    const double tol = c.flash || c.kv == GGML_TYPE_F16 ? 2e-2 : 2e-4;
    // The whole prompt in one call from position 0, which fills self rows 0 to 6.
    EXPECT_LT(max_abs_diff(cached_logits(s(), m(), tokens.data(), n, 0, c.T, c.kv_pad, c.flash), want), tol);
    const size_t V = static_cast<size_t>(m()->hparams.vocab_size);
    // Starts again at position 0 and rewrites one row per call. The rows after i still hold the
    // prompt's keys, so a token that looked ahead would miss the expected logits.
    for (int32_t i = 0; i < n; ++i) {
      const std::vector<float> row = cached_logits(s(), m(), tokens.data() + i, 1, i, c.T, c.kv_pad, c.flash);
      // The reference holds V values per token, so token i occupies V * i up to V * (i + 1).
      const std::vector<float> want_row(want.begin() + static_cast<std::ptrdiff_t>(V * i),
                                        want.begin() + static_cast<std::ptrdiff_t>(V * (i + 1)));
      EXPECT_LT(max_abs_diff(row, want_row), tol) << "token " << i;
    }
    // The step graph overwrites the rows the cached decoder left, so stale keys cannot help it.
    EXPECT_LT(max_abs_diff(step_logits(s(), m(), tokens, 32, c.T, c.flash), want), tol);
  }
}

// Two utterances of different lengths decoded side by side give each one's own logits.
TEST_F(WhisperNetworkTest, BatchedStepsMatchEachUtteranceAlone) {
  WhisperSpec spec;
  spec.dec_layers = 2;
  const auto ids = velto::engine_testing::whisper_special_ids(spec);
  open(spec);
  // The batch is laid out for its longest utterance of 37 frames, and the span of 16 keys leaves
  // room for the five tokens.
  const int32_t d = static_cast<int32_t>(spec.d_model), B = 2, T_max = 37, span = 16;
  const int32_t frames[B] = {37, 29};
  // The steps run in lock step, so both sequences have the same number of tokens; their languages,
  // tasks and texts differ, which would expose a mix-up of the slots.
  const std::vector<int32_t> tokens[B] = {{ids.sot, ids.first_language, ids.transcribe, 440, 12},
                                          {ids.sot, ids.first_language + 1, ids.translate, 7, 9000}};
  const int32_t n = static_cast<int32_t>(tokens[0].size());
  std::vector<float> want[B];
  // Starts as zeros, so the second utterance's 29 frames are followed by 8 of padding.
  std::vector<float> batch_enc(static_cast<size_t>(d) * T_max * B, 0.0f);
  for (int32_t u = 0; u < B; ++u) {
    const std::vector<float> enc =
        velto::engine_testing::random_values(static_cast<size_t>(d) * frames[u], 40 + u, 1.0f);
    // The reference sees each utterance at its true length, without padding, so the batch must not
    // let the padding count.
    want[u] = cache_free_logits(s(), m(), tokens[u], enc, frames[u]);
    // Each utterance takes a slot of T_max frames, whatever its own length, so slot u starts at d
    // * T_max * u.
    std::copy(enc.begin(), enc.end(), batch_enc.begin() + static_cast<std::ptrdiff_t>(d) * T_max * u);
  }
  ASSERT_TRUE(kv_cache_init_batched(&s()->kv, m()->backend, 64, T_max, d, 2, B, GGML_TYPE_F32));
  ASSERT_TRUE(ensure_compute_ctx(s(), size_t{16} << 20));
  WhisperBatchedCrossKvGraph cross =
      build_cross_kv_graph_batched(s()->compute_ctx.get(), m()->weights, m()->hparams, s()->kv, T_max, B);
  ASSERT_NE(cross.encoder_out, nullptr) << log_.dump();
  ASSERT_EQ(transcribe::allocate_graph(s(), cross.graph, {}), TRANSCRIBE_OK);
  // The batched cross graph has an input tensor of its own, which can be written once the graph is
  // allocated; the single graph reads the session's encoder output instead.
  ggml_backend_tensor_set(cross.encoder_out, batch_enc.data(), 0, batch_enc.size() * sizeof(float));
  int64_t us = 0;
  ASSERT_EQ(transcribe::compute_graph(s(), cross.graph, {}, &us), TRANSCRIBE_OK);

  ASSERT_TRUE(ensure_compute_ctx(s(), size_t{32} << 20));
  WhisperBatchedStepGraph g = build_step_graph_batched(s()->compute_ctx.get(), m()->weights, m()->hparams, s()->kv,
                                                       {.span = span, .max_frames = T_max, .batch = B});
  ASSERT_NE(g.logits_raw, nullptr) << log_.dump();
  ASSERT_EQ(transcribe::allocate_graph(s(), g.graph, {}), TRANSCRIBE_OK);
  const size_t V = static_cast<size_t>(m()->hparams.vocab_size);
  // Masks are added to the attention scores: zero leaves a score as it is, and minus infinity
  // brings its weight to zero in the softmax.
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(T_max) * B);
  for (int32_t u = 0; u < B; ++u) {
    // For the second utterance, columns 0 to 28 are open and 29 to 36 shut.
    for (int32_t j = 0; j < T_max; ++j) cross_mask[static_cast<size_t>(u * T_max + j)] = j < frames[u] ? open : shut;
  }
  for (int32_t i = 0; i < n; ++i) {
    // Each step feeds one token per slot, both at the same position and cache row.
    const int32_t tok[B] = {tokens[0][static_cast<size_t>(i)], tokens[1][static_cast<size_t>(i)]};
    const int32_t pos[B] = {i, i};
    const int64_t row[B] = {i, i};
    // The row for one slot is made first and then doubled, since both slots have reached the same
    // position.
    std::vector<ggml_fp16_t> self_mask = step_mask_values(i, span);
    self_mask.insert(self_mask.end(), self_mask.begin(), self_mask.end());
    ggml_backend_tensor_set(g.token_ids, tok, 0, sizeof tok);
    ggml_backend_tensor_set(g.pos_ids, pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, row, 0, sizeof row);
    ggml_backend_tensor_set(g.self_mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    ASSERT_EQ(transcribe::compute_graph(s(), g.graph, {}, &us), TRANSCRIBE_OK);
    std::vector<float> got(V * B);
    ggml_backend_tensor_get(g.logits_raw, got.data(), 0, got.size() * sizeof(float));
    for (int32_t u = 0; u < B; ++u) {
      const auto at = [&](const std::vector<float>& v, size_t r) { return v.begin() + static_cast<std::ptrdiff_t>(V * r); };
      // Slot u of this step is compared with row i of that utterance's own pass.
      EXPECT_LT(max_abs_diff(std::vector<float>(at(got, u), at(got, u + 1)),
                             std::vector<float>(at(want[u], i), at(want[u], i + 1))),
                2e-5)
          << "utterance " << u << " token " << i;
    }
  }
  // Built in the same compute context after the last use of the graph above; without fused
  // attention the batched step graph has to be refused.
  const WhisperBatchedStepGraph plain = build_step_graph_batched(
      s()->compute_ctx.get(), m()->weights, m()->hparams, s()->kv, {.span = span, .max_frames = T_max, .batch = B, .flash = false});
  EXPECT_EQ(plain.logits_raw, nullptr);
  EXPECT_TRUE(log_.contains("whisper step(batched): requires flash path")) << log_.dump();
}

// The reference for the decoders with caches: the cache-free decoder over every token so far.
class CacheFreeDecoder : public WindowDecoder {
 public:
  // Keeps plain pointers to the session and the model, which must outlive it, and owns its copy of
  // the encoder's output.
  CacheFreeDecoder(WhisperSession* s, const WhisperModel* m, std::vector<float> enc, int32_t T)
      : s_(s), m_(m), enc_(std::move(enc)), T_(T) {}
  transcribe_status prompt(const std::vector<int32_t>& tokens, int32_t sot_index, std::vector<float>* last,
                           std::vector<float>* sot) override {
    // A prompt replaces the tokens held so far, so each call begins a new sequence.
    tokens_ = tokens;
    const std::vector<float> all = cache_free_logits(s_, m_, tokens_, enc_, T_);
    *last = row(all, tokens_.size() - 1);
    // The row of the start token is wanted in some calls only, and it is in general not the last
    // row of the prompt.
    if (sot != nullptr) *sot = row(all, static_cast<size_t>(sot_index));
    return TRANSCRIBE_OK;
  }
  transcribe_status step(int32_t token, int32_t, std::vector<float>* logits, bool* more) override {
    // The position argument goes unused, because the token's place follows from the tokens
    // gathered so far. The step never ends the window by itself, which leaves that to the decoding
    // loop.
    tokens_.push_back(token);
    *logits = row(cache_free_logits(s_, m_, tokens_, enc_, T_), tokens_.size() - 1);
    *more = true;
    return TRANSCRIBE_OK;
  }

 private:
  // Copies out the logits of one token; the pass over all tokens holds them one after another, V
  // values each.
  std::vector<float> row(const std::vector<float>& all, size_t i) const {
    const size_t V = static_cast<size_t>(m_->hparams.vocab_size);
    return {all.begin() + static_cast<std::ptrdiff_t>(V * i), all.begin() + static_cast<std::ptrdiff_t>(V * (i + 1))};
  }
  WhisperSession* s_;
  const WhisperModel* m_;
  std::vector<float> enc_;
  int32_t T_;
  std::vector<int32_t> tokens_;
};

// A window decoded greedily under the timestamp rules gives the same tokens through the
// per-token graphs, the reusable step graph and the cache-free decoder.
TEST_F(WhisperNetworkTest, WindowDecodingGivesTheSameTokensOnEveryDecoderPath) {
  WhisperSpec spec;
  spec.dec_layers = 2;
  const auto ids = velto::engine_testing::whisper_special_ids(spec);
  open(spec);
  // With fused attention off, the paths round alike as far as they can. Greedy picks are compared
  // exactly, and a small difference could turn a near tie.
  s()->flash_dec = false;
  const int32_t d = static_cast<int32_t>(spec.d_model), T = 37;
  const std::vector<float> enc = velto::engine_testing::random_values(static_cast<size_t>(d) * T, 31, 1.0f);
  const std::vector<int32_t> prompt = {ids.sot, ids.first_language, ids.transcribe};
  // One temperature of 0, and thresholds so loose that the attempt is not turned down, leave a
  // single greedy pass of at most 12 steps to compare.
  const WindowSettings settings{.temperatures = {0.0f}, .compression_ratio_thold = 100.0f,
                                .logprob_thold = -100.0f, .timestamps = true, .max_steps = 12};
  auto decode = [&](WindowDecoder& dec) {
    // Each decoder gets a generator with the same seed, so nothing carries over from the path
    // before.
    std::mt19937 rng(1);
    WindowResult r;
    EXPECT_EQ(decode_window(dec, m()->hparams, m()->eot_id, prompt, 0, settings, rng, {}, &r), TRANSCRIBE_OK)
        << log_.dump();
    return r;
  };
  CacheFreeDecoder reference(s(), m(), enc, T);
  const WindowResult want = decode(reference);
  // A window that ended at once would agree on every path and prove little.
  ASSERT_GE(want.sampled.size(), 4u) << "enough steps to compare";
  EXPECT_TRUE(want.sampled[0] >= ids.first_timestamp) << "a window opens with a timestamp";

  // The reference needed none of this: the caches, the encoder's output and the cross keys are set
  // up now for the two graph decoders that follow.
  ASSERT_TRUE(kv_cache_init(&s()->kv, m()->backend, spec.max_target_positions, T, d, 2, GGML_TYPE_F32));
  ASSERT_TRUE(enc_out_init(&s()->enc, m()->backend, d, T));
  ggml_backend_tensor_set(s()->enc.enc_out, enc.data(), 0, enc.size() * sizeof(float));
  ASSERT_TRUE(ensure_compute_ctx(s(), size_t{8} << 20));
  WhisperCrossKvGraph cross =
      build_cross_kv_graph(s()->compute_ctx.get(), m()->weights, m()->hparams, s()->kv, s()->enc.enc_out, T);
  ASSERT_EQ(transcribe::allocate_graph(s(), cross.graph, {}), TRANSCRIBE_OK);
  int64_t us = 0;
  ASSERT_EQ(transcribe::compute_graph(s(), cross.graph, {}, &us), TRANSCRIBE_OK);
  // Both paths read the cross caches filled above, and each starts its prompt at position 0, so
  // self rows left by the first are written again.
  for (bool reusable : {false, true}) {
    SCOPED_TRACE(reusable ? "reusable step graph" : "a graph per token");
    GraphWindowDecoder dec(s(), *m(), T, reusable);
    const WindowResult got = decode(dec);
    EXPECT_EQ(got.sampled, want.sampled);
    EXPECT_NEAR(got.avg_logprob, want.avg_logprob, 1e-3);
    EXPECT_NEAR(got.no_speech_prob, want.no_speech_prob, 1e-4);
  }
}

// The spans are powers of two until the context cuts in: a prompt of 3 gets 512 in a context of
// 2048, but 448 where the context ends there. A wider span would be refused, as
// StepGraphsTheCacheCannotServeAreRefused shows.
TEST_F(WhisperNetworkTest, StepGraphSpanCoversThePromptAndTheSteps) {
  EXPECT_EQ(step_graph_span(0, 2048), 256);
  EXPECT_EQ(step_graph_span(3, 2048), 512);
  EXPECT_EQ(step_graph_span(300, 2048), 1024);
  EXPECT_EQ(step_graph_span(3, 448), 448);
}

TEST_F(WhisperNetworkTest, StepMaskOpensTheKeysUpToTheTokensPosition) {
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
  EXPECT_EQ(step_mask_values(0, 3), (std::vector<ggml_fp16_t>{open, shut, shut}));
  EXPECT_EQ(step_mask_values(2, 4), (std::vector<ggml_fp16_t>{open, open, open, shut}));
  // A position beyond the mask's width opens all the keys there are and writes no more than the
  // width.
  EXPECT_EQ(step_mask_values(5, 2), (std::vector<ggml_fp16_t>{open, open}));
}

TEST_F(WhisperNetworkTest, StepGraphsTheCacheCannotServeAreRefused) {
  open(WhisperSpec{});
  // The sizes come from a default spec, the same one the model was opened with, so the cache fits
  // its decoder.
  const int32_t d = static_cast<int32_t>(WhisperSpec{}.d_model);
  const int32_t layers = static_cast<int32_t>(WhisperSpec{}.dec_layers);
  ASSERT_TRUE(kv_cache_init(&s()->kv, m()->backend, 48, 20, d, layers, GGML_TYPE_F32));
  // The cache has 48 self rows, so a span of 49 is one too many. Its 20 cross frames are padded to
  // 256, which makes 257 the first length that cannot be served.
  struct Case {
    int32_t max_n_kv, T;
    const char* message;
  } cases[] = {
      {0, 20, "whisper step: invalid arg (max_n_kv=0, T_enc=20)"},
      {8, 0, "whisper step: invalid arg (max_n_kv=8, T_enc=0)"},
      {49, 20, "whisper step: max_n_kv=49 exceeds kv_cache.n_ctx=48"},
      {8, 257, "whisper step: invalid arg (max_n_kv=8, T_enc=257)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(ensure_compute_ctx(s(), size_t{8} << 20));
    const WhisperStepGraph g = build_step_graph(s()->compute_ctx.get(), m()->weights, m()->hparams, s()->kv,
                                                {.max_n_kv = c.max_n_kv, .n_enc_frames = c.T});
    EXPECT_EQ(g.logits_raw, nullptr);
    // The log is not cleared between cases; each message carries its own numbers, so an earlier
    // one cannot match a later case.
    EXPECT_TRUE(log_.contains(c.message)) << log_.dump();
  }
}

// Whole runs through the flat interface, at temperature 0 without fallback, against numpy's
// greedy timestamped decoding of the same audio: language detection, prompts, the tokens of
// every window and the frame each window starts at.
TEST_F(WhisperNetworkTest, RunsDecodeTheTokensOfTheNumpyReference) {
  // A window here is 32000 samples, or 2 seconds, so 16000 samples fit in one, while 40000 and
  // 56000 need more.
  struct Case {
    const char* name;
    int n_samples;
    float timestamp_rows;  // the kit's timestamp row scale
    uint32_t n_timestamps;
    const char* language;  // null: detected
    int32_t timestamps;
    int32_t task;
    bool wide_begin_suppress = false;  // the first-step list decides each window's first token
  } cases[] = {
      {"short audio, detected language, segments", 16000, 1.0f, 1501, nullptr, TRANSCRIBE_TIMESTAMPS_SEGMENT,
       TRANSCRIBE_TASK_TRANSCRIBE},
      {"two windows, the second where the first one's last segment ends", 56000, 3.0f, 101, nullptr,
       TRANSCRIBE_TIMESTAMPS_AUTO, TRANSCRIBE_TASK_TRANSCRIBE},
      {"a named language, translated, no timestamps", 40000, 1.0f, 1501, "de", TRANSCRIBE_TIMESTAMPS_NONE,
       TRANSCRIBE_TASK_TRANSLATE},
      {"the first token of each window kept from the begin list", 56000, 1.0f, 1501, "de", TRANSCRIBE_TIMESTAMPS_NONE,
       TRANSCRIBE_TASK_TRANSCRIBE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhisperSpec spec;
    spec.dec_layers = 2;
    spec.timestamp_row_scale = c.timestamp_rows;
    spec.n_timestamps = c.n_timestamps;
    const auto ids = velto::engine_testing::whisper_special_ids(spec);
    // The list has to be in the spec before open, which writes it into the model file.
    if (c.wide_begin_suppress) spec.begin_suppress_tokens = wide_begin_suppress(spec);
    open(spec);
    // Graphs this small finish before a second thread would start on them.
    s()->n_threads = 1;
    const std::vector<float> audio = chirp(c.n_samples);
    const bool segments = c.timestamps != TRANSCRIBE_TIMESTAMPS_NONE;

    std::string language_ids;
    for (int32_t id : m()->language_token_ids) language_ids += std::to_string(id) + ",";
    const std::filesystem::path ref = dir_.path() / "ref";
    // Clears what the script and the previous model left, so that no stale result or weight can be
    // read for this case.
    std::filesystem::remove_all(ref);
    std::filesystem::create_directories(ref);
    write_f32_file(ref / "audio.f32", audio);
    // -1 asks the script to detect the language. The only language the cases name is "de", the
    // second of the list, hence the + 1.
    const int32_t language = c.language == nullptr ? -1 : ids.first_language + 1;
    // The window sizes and special ids are taken from the spec and not from the loaded model, so
    // an id the loader got wrong shows up as a difference.
    run_reference("greedy", ref,
                  "window_samples " + std::to_string(spec.window_samples) + "\nwindow_frames " +
                      std::to_string(spec.window_frames) + "\nsot " + std::to_string(ids.sot) + "\neot " +
                      std::to_string(ids.eot) + "\ntask " +
                      std::to_string(c.task == TRANSCRIBE_TASK_TRANSLATE ? ids.translate : ids.transcribe) +
                      "\nno_timestamps " + std::to_string(ids.notimestamps) + "\nfirst_timestamp " +
                      std::to_string(ids.first_timestamp) + "\nvocab_size " + std::to_string(ids.vocab_size) +
                      "\nn_text_ctx " + std::to_string(spec.max_target_positions) +
                      "\nmax_initial_index 50\nlanguage " + std::to_string(language) + "\nlanguage_ids " +
                      language_ids + "\nsegments " + (segments ? "1" : "0") + "\nmodel " +
                      (dir_.path() / "model.gguf").string() + "\n");
    std::vector<int32_t> want;
    // The script writes its token ids as floats, which hold integers up to 2^24 exactly, far above
    // any id of this vocabulary.
    for (float v : read_f32_file(ref / "out.f32")) want.push_back(static_cast<int32_t>(v));
    std::map<std::string, std::string> run_facts;
    {
      std::ifstream facts(ref / "run.txt");
      // Each fact is a key and a value without spaces; reading stops when no further pair is
      // found.
      for (std::string key, value; facts >> key >> value;) run_facts[key] = value;
    }
    const TimestampRange ts{.first = ids.first_timestamp, .n_vocab = ids.vocab_size};
    // The flat interface returns text and not ids, so the reference's ids are turned into text
    // with the loaded vocabulary before the comparison.
    const std::string want_raw = raw_text(want, m()->vocab, ts);
    std::string want_language;
    for (size_t i = 0; i < m()->language_token_ids.size(); ++i) {
      // The script reports the language as a token id, which is mapped back to its code; an id
      // outside the table would leave the expectation empty.
      if (std::to_string(m()->language_token_ids[i]) == run_facts["language"]) want_language = m()->language_codes[i];
    }
    if (c.wide_begin_suppress) {
      // Checks the case itself: had the list changed nothing, the run would pass without having
      // tested it.
      EXPECT_EQ(run_facts["begun_on_suppressed"], "2") << "the list changes both windows' first token";
    }
    if (c.timestamp_rows > 1.0f) {
      // The seeks are a comma-separated list of frames, so a comma means at least two windows. A
      // second start at 200 would be just one full window on, and the case is there to show a
      // start set by a segment's end.
      ASSERT_NE(run_facts["seeks"].find(','), std::string::npos) << "several windows";
      EXPECT_NE(run_facts["seeks"].substr(run_facts["seeks"].find(',')), ",200") << "seeks by its segments";
    }

    for (bool step_graph : {false, true}) {
      SCOPED_TRACE(step_graph ? "reusable step graph" : "a graph per token");
      // Both decoder paths are held against the one reference made above.
      s()->force_step_graph = step_graph;
      transcribe_run_params p;
      transcribe_run_params_init(&p);
      p.language = c.language;
      p.timestamps = c.timestamps;
      p.task = c.task;
      transcribe_whisper_run_ext ext;
      transcribe_whisper_run_ext_init(&ext);
      // An increment of 0 leaves one attempt at temperature 0, and these two thresholds cannot
      // turn it down, so the run is the plain greedy decoding that the script does.
      ext.temperature_inc = 0.0f;
      ext.logprob_thold = -INFINITY;
      ext.compression_ratio_thold = 1e9f;
      // The parameters keep just a pointer to the extension, so it has to stay in scope until the
      // run returns.
      p.ext = &ext;
      ASSERT_EQ(transcribe_run(loaded_.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &p), TRANSCRIBE_OK)
          << log_.dump();
      EXPECT_EQ(std::string(transcribe_raw_text(loaded_.session.get())), want_raw);
      EXPECT_EQ(std::string(transcribe_detected_language(loaded_.session.get())), want_language);
      std::string seeks;
      // Traces are in milliseconds and the script counts frames of 160 samples, which last 10 ms
      // at 16 kHz: a window that starts at 2000 ms is frame 200.
      for (const auto& t : s()->chunk_traces) seeks += (seeks.empty() ? "" : ",") + std::to_string(t.t0_ms / 10);
      EXPECT_EQ(seeks, run_facts["seeks"]);
    }
  }
}

// Utterances of unequal length decoded together by the batched step graph give what each one's
// own run gives through the one-token graphs: text, timestamps, segments and language. Each
// slot samples from its own generator, seeded with the run's seed plus its place.
TEST_F(WhisperNetworkTest, BatchedDecodingGivesEachUtteranceItsOwnRun) {
  // The route shows how the batch was split. Of the lengths 12000, 0, 56000 and 20000, the two
  // that fit the 32000-sample window are batched, the 56000 goes to the single run, and the empty
  // one counts as neither: n=4 batched=2 serial=1.
  struct Case {
    const char* name;
    std::vector<int> lengths;  // samples; 0 an empty utterance
    int32_t timestamps;
    const char* language;  // null: detected per utterance
    int32_t task;
    float temperature_inc;  // > 0: every temperature is tried (the thresholds reject each attempt)
    uint32_t max_target_positions;
    const char* route;  // the batch's debug line: utterances batched and sent to the single run
    bool wide_begin_suppress = false;  // the first-step list decides each slot's first token
  } cases[] = {
      {"unequal lengths, languages detected, segments",
       {16000, 5000, 27000},
       TRANSCRIBE_TIMESTAMPS_SEGMENT,
       nullptr,
       TRANSCRIBE_TASK_TRANSCRIBE,
       0.0f,
       64,
       "n=3 batched=3 serial=0 tiers=1 want_ts=1"},
      {"an empty utterance and one longer than the window",
       {12000, 0, 56000, 20000},
       TRANSCRIBE_TIMESTAMPS_NONE,
       "de",
       TRANSCRIBE_TASK_TRANSLATE,
       0.0f,
       64,
       "n=4 batched=2 serial=1 tiers=1 want_ts=0"},
      {"every temperature, sampled, a key window that grows",
       {9000, 31000},
       TRANSCRIBE_TIMESTAMPS_NONE,
       nullptr,
       TRANSCRIBE_TASK_TRANSCRIBE,
       0.5f,
       448,
       "n=2 batched=2 serial=0 tiers=3 want_ts=0"},
      {"every slot's first token kept from the begin list",
       {16000, 9000},
       TRANSCRIBE_TIMESTAMPS_NONE,
       "en",
       TRANSCRIBE_TASK_TRANSCRIBE,
       0.0f,
       64,
       "n=2 batched=2 serial=0 tiers=1 want_ts=0",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WhisperSpec spec;
    spec.dec_layers = 2;
    spec.max_target_positions = c.max_target_positions;
    // The list goes into the spec before open, since the model file carries it.
    if (c.wide_begin_suppress) spec.begin_suppress_tokens = wide_begin_suppress(spec);
    open(spec);
    s()->n_threads = 1;
    constexpr uint32_t kSeed = 21;
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    // An increment of 0.5 gives the temperatures 0, 0.5 and 1, the three tiers of the route line;
    // an increment of 0 leaves one.
    ext.temperature_inc = c.temperature_inc;
    // An average log-probability cannot exceed 0, so a threshold of 1 turns each attempt down and
    // the run goes on to the next temperature. The no-speech threshold is set to 1, which no
    // probability can exceed.
    if (c.temperature_inc > 0.0f) {
      ext.logprob_thold = 1.0f;  // no attempt is likely enough
      ext.no_speech_thold = 1.0f;
    } else {
      ext.logprob_thold = -INFINITY;
      ext.compression_ratio_thold = 1e9f;
    }
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = c.language;
    p.timestamps = c.timestamps;
    p.task = c.task;
    p.ext = &ext;

    std::vector<std::vector<float>> audio;
    std::vector<const float*> pointers;
    std::vector<int32_t> lengths;
    for (size_t k = 0; k < c.lengths.size(); ++k) {
      // The chirp is made 977 * k samples longer and then cut to size: utterance 1 of 5000 samples
      // is the beginning of a chirp of 5977.
      audio.push_back(c.lengths[k] > 0 ? chirp(c.lengths[k] + 977 * static_cast<int>(k)) : std::vector<float>());
      audio.back().resize(static_cast<size_t>(c.lengths[k]));
      // Taken after the resize. The address stays good while the outer vector grows, because
      // moving a vector hands on its heap block. An empty utterance is passed as null with length
      // 0.
      pointers.push_back(c.lengths[k] > 0 ? audio.back().data() : nullptr);
      lengths.push_back(c.lengths[k]);
    }
    // Each utterance alone, through the graph per token the CPU takes.
    std::vector<transcribe::UtteranceResult> want;
    for (size_t k = 0; k < audio.size(); ++k) {
      // Slot k of the batch draws from the run's seed plus k, so the single run must use 21 + k
      // for the sampled tokens to agree. The parameters point at this struct, so the change
      // reaches the next run.
      ext.seed = kSeed + static_cast<uint32_t>(k);
      s()->force_step_graph = false;
      // Results gather in the session, so the list is emptied to make the size check and the copy
      // below speak of this run alone.
      s()->utterances.clear();
      ASSERT_EQ(run_serial(loaded_.session.get(), &pointers[k], &lengths[k], 1, &p), TRANSCRIBE_OK) << log_.dump();
      ASSERT_EQ(s()->utterances.size(), 1u);
      want.push_back(s()->utterances.front());
    }

    // Back to the base seed, from which the batch derives the one for each slot.
    ext.seed = kSeed;
    s()->force_step_graph = true;
    s()->utterances.clear();
    // The single runs have logged too; the route line looked for below must come from the batch.
    log_.clear();
    const transcribe_status st = [&] {
      // The route line is a debug line that this variable turns on. The guard lives inside the
      // lambda, so the setting ends with the batch and does not reach the checks or later runs.
      const ScopedEnv perf_debug("TRANSCRIBE_PERF_DEBUG", "1");
      return whisper_run_batch(loaded_.session.get(), pointers.data(), lengths.data(),
                               static_cast<int32_t>(lengths.size()), &p);
    }();
    ASSERT_EQ(st, TRANSCRIBE_OK) << log_.dump();
    EXPECT_TRUE(log_.contains(std::string("whisper run_batch: ") + c.route)) << log_.dump();
    ASSERT_EQ(s()->utterances.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      SCOPED_TRACE("utterance " + std::to_string(k));
      const transcribe::UtteranceResult& got = s()->utterances[k];
      EXPECT_EQ(got.status, want[k].status);
      EXPECT_EQ(got.raw_text, want[k].raw_text);
      EXPECT_EQ(got.text, want[k].text);
      EXPECT_EQ(got.language, want[k].language);
      EXPECT_EQ(got.timestamp_kind, want[k].timestamp_kind);
      // Fatal, because the loop below uses one index for both lists.
      ASSERT_EQ(got.segments.size(), want[k].segments.size());
      for (size_t i = 0; i < got.segments.size(); ++i) {
        EXPECT_EQ(got.segments[i].text, want[k].segments[i].text);
        EXPECT_EQ(got.segments[i].t0_ms, want[k].segments[i].t0_ms);
        EXPECT_EQ(got.segments[i].t1_ms, want[k].segments[i].t1_ms);
      }
    }

    // An abort in the middle of the lock step ends the batch and says so.
    int polls_left = 6;
    // Polls count down from 6: the first six leave 5 to 0 and let the run go on, and the seventh
    // leaves -1 and aborts it.
    s()->abort_callback = [](void* u) { return --*static_cast<int*>(u) < 0; };
    s()->abort_user_data = &polls_left;
    s()->utterances.clear();
    // The same inputs as the batch that has just succeeded, so the callback alone accounts for the
    // different status.
    EXPECT_EQ(whisper_run_batch(loaded_.session.get(), pointers.data(), lengths.data(), static_cast<int32_t>(lengths.size()), &p),
              TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(s()->aborted);
    // The callback's data is a local of this pass of the loop, so it must not stay registered
    // beyond it.
    s()->abort_callback = nullptr;
    s()->aborted = false;
  }
}

}  // namespace
