/*
 * Turns windows of audio samples into rows of decoder memory in stages, each a ggml graph.
 * encode_window has build_encoder_graph lay out the encoder, allocates it, uploads the samples and
 * one attention mask per layer, computes, and copies the frames to a host vector. run_adapter
 * takes such frames, adds position embeddings and, if the model has one, applies a projection to
 * the decoder width. Both build in the session's compute_ctx, which is why results pass between
 * them as host vectors and not as tensors. build_cross_kv_graph lays out the last stage but leaves
 * allocating and computing it to its caller.
 */
#include "engine/models/moonshine_streaming/encoder.h"

#include <cmath>
#include <cstdio>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/gelu.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/moonshine/decoder.h"
#include "engine/models/moonshine/encoder.h"
#include "engine/models/moonshine_streaming/model.h"
#include "engine/models/moonshine_streaming/names.h"

namespace transcribe::moonshine_streaming {
namespace {

// Node capacities handed to new_graph_for. The encoder graph grows with the layer count, while the
// adapter graph has the same few nodes whatever the model's depth.
constexpr size_t kMsstEncoderNodes = 8192;
constexpr size_t kMsstAdapterNodes = 4096;
constexpr size_t kMsstEncoderContextBytes = size_t{16} << 20;
constexpr size_t kMsstAdapterContextBytes = size_t{4} << 20;
// Zero frames before each causal convolution: kernel 5 − 1.
constexpr int kMsstCausalPad = 4;

constexpr ComputeSteps kMsstEncodeSteps{
    .new_context = "moonshine_streaming encode_window: compute context allocation failed — out of memory.",
    .new_scheduler = "moonshine_streaming: ggml_backend_sched_new",
    .allocate = "moonshine_streaming encode_window: encoder graph allocation failed — out of memory.",
    .compute = "moonshine_streaming encode_window: encoder compute"};
constexpr ComputeSteps kMsstAdapterSteps{
    .new_context = "moonshine_streaming adapter: compute context allocation failed — out of memory.",
    .new_scheduler = "moonshine_streaming: ggml_backend_sched_new",
    .allocate = "moonshine_streaming adapter: graph allocation failed — out of memory.",
    .compute = "moonshine_streaming adapter: compute"};

// Names a tensor and, unless dump is false, marks it for dumping as well. The mark matters because
// the allocator may reuse an intermediate tensor's memory once its last reader has run.
ggml_tensor* msst_named(ggml_tensor* t, const char* name, bool dump = true) {
  ggml_set_name(t, name);
  return dump ? dump_mark_output(t) : t;
}

// A causal stride-2 convolution over time-major x [T, C]: kernel-less-one zero frames in front.
ggml_tensor* msst_causal_conv(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  // Padding in front alone keeps output t from seeing later input. With 4 zeros, kernel 5 and
  // stride 2, c frames give (c + 4 − 5) / 2 + 1 outputs, which is c / 2 rounded up: 5 frames give
  // 3. encoder_frames relies on this same rounding.
  x = ggml_pad_ext(ctx, x, kMsstCausalPad, 0, 0, 0, 0, 0, 0, 0);
  ggml_tensor* y = conv1d_im2col(ctx, w, ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1), 2, 0, 1);
  // The bias has one value per channel; shaped [1, C, 1] it broadcasts over time.
  return ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
}

// Polls the caller's abort callback; no callback means no abort. A positive answer is also
// recorded in the session, so the cause outlasts the returned status.
bool msst_aborted(transcribe_session* s) {
  if (s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->aborted = true;
  return true;
}

}  // namespace

// Only lays out the graph: inputs have no data until the caller has allocated it. Failure is
// reported through a null graph field, and that is what to test, since the tensor handles are
// already set if creating the graph is the step that fails.
StreamingEncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                          const MoonshineStreamingHParams& hp, int32_t n_samples, bool flash) {
  using namespace names;
  StreamingEncoderGraph eg;
  if (ctx == nullptr || n_samples <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                   static_cast<void*>(ctx), n_samples);
    return eg;
  }
  const int32_t f = hp.frame_len;
  if (f < 1 || n_samples < f) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)",
                   n_samples);
    return eg;
  }
  // A partial frame cannot be reshaped to [f, c] below, and padding it here would hide from the
  // caller how much silence was added.
  if (n_samples % f != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                   "before calling)",
                   n_samples, f);
    return eg;
  }
  // With f = 80 and n_samples = 1600, c is 20; the two convolutions reduce that to 10 and then T =
  // 5.
  const int32_t c = n_samples / f, T = encoder_frames(hp, n_samples);
  const int32_t H = hp.enc_n_heads, hd = hp.enc_head_dim, L = hp.enc_n_layers;
  eg.T = T;
  eg.audio = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n_samples);
  ggml_set_name(eg.audio, kAudioIn);
  ggml_set_input(eg.audio);

  // The embedder works on [f, c] frames, the convolutions time-major ([c, C]), the transformer
  // channel-major ([d, T]).
  ggml_tensor* x = ggml_norm(ctx, ggml_reshape_2d(ctx, eg.audio, f, c), hp.cmvn_eps);
  eg.cmvn = msst_named(x, kCmvnOut);
  // The gain is stored as a logarithm, so the exponential keeps it positive whatever the weight's
  // value.
  x = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
  // asinh(y) = ln(y + √(y² + 1))
  x = ggml_log(ctx, ggml_add(ctx, x, ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, x), 1.0f, 1.0f))));
  eg.comp = msst_named(x, kCompOut);
  x = ggml_silu(ctx, linear(ctx, w.linear, x, nullptr));
  eg.linear = msst_named(x, kLinearOut);
  // ggml_transpose only swaps strides. ggml_cont writes the values out in the new order, giving
  // the convolution contiguous time-major data.
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [c, d]
  x = ggml_silu(ctx, msst_causal_conv(ctx, w.conv1, w.conv1_bias, x));
  eg.conv1 = msst_named(x, kConv1Out);
  // The first convolution is followed by SiLU, this one is not. The reshape drops the trailing
  // dimension of size 1 that the convolution helper works with.
  x = msst_causal_conv(ctx, w.conv2, w.conv2_bias, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]));
  x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1])));  // [d, T]
  eg.conv2 = msst_named(x, kConv2Out);

  for (int32_t i = 0; i < L; ++i) {
    const moonshine::MoonshineEncoderLayer& l = w.enc_layers[static_cast<size_t>(i)];
    char name[64];
    std::snprintf(name, sizeof name, kSwaMask, i);
    // Each layer has its own mask because window widths are set per layer. Masks are pushed in
    // layer order, and encode_window relies on that when it fills them by index.
    ggml_tensor* mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, T, T);
    ggml_set_name(mask, name);
    ggml_set_input(mask);
    eg.masks.push_back(mask);
    ggml_tensor* h = layer_norm_1e5(ctx, x, l.norm_attn, nullptr);
    const auto heads = [&](ggml_tensor* proj) {
      // Splits the projection into [hd, H, T] and reorders it to [hd, T, H], so that attention
      // runs over time separately for each head. The ggml_cont makes the permuted view contiguous.
      return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, linear(ctx, proj, h, nullptr), hd, H, T), 0, 2, 1, 3));
    };
    // The mask is uploaded as F32 and converted inside the graph; its two values, 0 and −∞, both
    // survive the cast to F16 exactly.
    ggml_tensor* a = moonshine::attend_heads(ctx, heads(l.q), heads(l.k), heads(l.v), ggml_cast(ctx, mask, GGML_TYPE_F16),
                                             hd, hp.pad_head_dim_to_multiple_of, flash);
    // The output projection maps the joined heads back to the model width, which may be larger
    // than H * hd, so the residual can be added.
    x = ggml_add(ctx, x, linear(ctx, l.out, a, nullptr));
    h = layer_norm_1e5(ctx, x, l.norm_ffn, nullptr);
    h = gelu_exact(ctx, linear(ctx, l.fc1, h, l.fc1_bias));
    x = ggml_add(ctx, x, linear(ctx, l.fc2, h, l.fc2_bias));
    const bool dumped = moonshine::dumped_layer(i, L);
    std::snprintf(name, sizeof name, kEncBlockOut, i);
    x = msst_named(x, name, dumped);
    // A null entry keeps the index equal to the layer number, which the dump loop in encode_window
    // uses to name its output.
    eg.blocks.push_back(dumped ? x : nullptr);
  }
  x = layer_norm_1e5(ctx, x, w.final_norm, nullptr);
  ggml_set_name(x, kEncFinal);
  ggml_set_output(x);
  eg.out = dump_mark_output(x);
  eg.graph = new_graph_for(ctx, kMsstEncoderNodes);
  if (eg.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: ggml_new_graph_custom failed");
    return eg;
  }
  // Expanding from the final output is enough: the intermediates kept for dumping all feed into
  // it, so they need no root of their own.
  ggml_build_forward_expand(eg.graph, eg.out);
  return eg;
}

// left counts the query's own frame, and right is exclusive and starts at the next frame. With T =
// 4, left = 2 and right = 2, query 1 sees keys 0, 1 and 2. A right of 0 or 1 gives no look-ahead.
// out must have room for T * T values.
void fill_window_mask(int32_t T, int32_t left, int32_t right, float* out) {
  for (int32_t i = 0; i < T; ++i) {
    for (int32_t j = 0; j < T; ++j) {
      const int32_t back = i - j, ahead = j - i;
      const bool visible = (back >= 0 && back < left) || (ahead > 0 && ahead < right);
      out[static_cast<size_t>(i) * T + j] = visible ? 0.0f : -INFINITY;
    }
  }
}

transcribe_status encode_window(transcribe_session* session, const MoonshineStreamingModel& m, const float* samples,
                                int32_t n_samples, bool dump, std::vector<float>* frames, int32_t* T) {
  auto* s = static_cast<MoonshineStreamingSession*>(session);
  const MoonshineStreamingHParams& hp = m.hparams;
  const int32_t f = hp.frame_len;
  // Passing this check means at least one whole frame, so the length checks in build_encoder_graph
  // hold too.
  if (n_samples < 1 || f < 1 || n_samples % f != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%d (frame_len=%d)",
                   n_samples, f);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  transcribe_status st = new_compute_context(s, kMsstEncoderContextBytes, kMsstEncodeSteps);
  if (st != TRANSCRIBE_OK) return st;
  StreamingEncoderGraph eg = build_encoder_graph(s->compute_ctx.get(), m.weights, hp, n_samples, s->enc_flash);
  if (eg.graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Allocation has to come before the uploads below, because it is what gives the input tensors
  // memory to write to.
  if ((st = allocate_graph(s, eg.graph, kMsstEncodeSteps)) != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(eg.audio, samples, 0, static_cast<size_t>(n_samples) * sizeof(float));
  // One host buffer serves all layers: ggml_backend_tensor_set has copied it by the time it
  // returns, so the next layer may overwrite it. For T = 5 it holds 25 values.
  std::vector<float> mask(static_cast<size_t>(eg.T) * eg.T);
  for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
    // Entries 2l and 2l + 1 are the left and right widths of layer l; msst_check has made sure at
    // load that both exist.
    fill_window_mask(eg.T, hp.sliding_windows[static_cast<size_t>(2 * l)],
                     hp.sliding_windows[static_cast<size_t>(2 * l + 1)], mask.data());
    ggml_backend_tensor_set(eg.masks[static_cast<size_t>(l)], mask.data(), 0, mask.size() * sizeof(float));
  }
  int64_t elapsed_us = 0;
  if (compute_graph(s, eg.graph, kMsstEncodeSteps, &elapsed_us) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  if (dump && dump_enabled()) {
    using namespace names;
    dump_tensor("encoder.audio.in", eg.audio, kAudioIn);
    dump_tensor("encoder.embedder.cmvn", eg.cmvn, kCmvnOut);
    dump_tensor("encoder.embedder.comp", eg.comp, kCompOut);
    dump_tensor("encoder.embedder.linear", eg.linear, kLinearOut);
    dump_tensor("encoder.embedder.conv1", eg.conv1, kConv1Out);
    dump_tensor("encoder.embedder.conv2", eg.conv2, kConv2Out);
    for (size_t i = 0; i < eg.blocks.size(); ++i) {
      if (eg.blocks[i] == nullptr) continue;
      char sidecar[64];
      std::snprintf(sidecar, sizeof sidecar, "encoder.block%zu.out", i);
      dump_tensor(sidecar, eg.blocks[i], ggml_get_name(eg.blocks[i]));
    }
    dump_tensor("encoder.final", eg.out, kEncFinal);
  }
  // The caller's frames and T are written only here, after a successful compute, so a failed call
  // leaves them as they were.
  frames->resize(static_cast<size_t>(hp.enc_d_model) * eg.T);
  ggml_backend_tensor_get(eg.out, frames->data(), 0, frames->size() * sizeof(float));
  *T = eg.T;
  s->encode_us += elapsed_us;
  return TRANSCRIBE_OK;
}

transcribe_status run_adapter(transcribe_session* session, const MoonshineStreamingModel& m, const float* frames,
                              int32_t n_frames, int32_t first_position, bool dump, std::vector<float>* rows) {
  using namespace names;
  auto* s = static_cast<MoonshineStreamingSession*>(session);
  const MoonshineStreamingHParams& hp = m.hparams;
  // Polled once, before any graph work; a compute that has started is not interrupted from here.
  if (msst_aborted(s)) return TRANSCRIBE_ERR_ABORTED;
  if (n_frames < 1 || first_position < 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The position table has P rows; a frame past them has no position to add.
  const int32_t P = max_encoder_frames(hp);
  // The sum is taken in 64 bits so that it cannot wrap. With P = 100, two frames from position 98
  // fit, as they use 98 and 99, while three are refused.
  if (int64_t{first_position} + n_frames > P) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "moonshine_streaming adapter: %d encoder frames from position %d exceed the model's %d positions "
                   "(at most %lld ms of audio)",
                   n_frames, first_position, P, static_cast<long long>(m.capabilities.max_audio_ms));
    return TRANSCRIBE_ERR_INPUT_TOO_LONG;
  }
  const int32_t d = hp.enc_d_model, D = hp.dec_d_model;
  // Without a projection the frames themselves become decoder rows, so the two widths have to
  // agree. The size of rows further down, D * n_frames, depends on this as well.
  if (!hp.adapter_has_proj && d != D) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                   d, D);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  transcribe_status st = new_compute_context(s, kMsstAdapterContextBytes, kMsstAdapterSteps);
  if (st != TRANSCRIBE_OK) return st;
  ggml_context* ctx = s->compute_ctx.get();
  ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, n_frames);
  ggml_set_name(in, kAdapterIn);
  ggml_set_input(in);
  ggml_tensor* pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_frames);
  ggml_set_name(pos, kAdapterPosIds);
  ggml_set_input(pos);
  // Looks up one embedding row per frame. The lookup has no bounds check of its own to fall back
  // on here, so the range test above must stay ahead of it.
  ggml_tensor* pos_rows = msst_named(ggml_get_rows(ctx, m.weights.pos_emb, pos), kAdapterPosRows, dump);
  ggml_tensor* out = ggml_add(ctx, in, pos_rows);
  if (hp.adapter_has_proj) out = linear(ctx, m.weights.proj, out, nullptr);
  out = msst_named(out, kAdapterOut, dump);
  // Marked regardless of the dump flag, because the result is read back after the compute.
  ggml_set_output(out);
  ggml_cgraph* graph = new_graph_for(ctx, kMsstAdapterNodes);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: ggml_new_graph_custom failed");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  ggml_build_forward_expand(graph, out);
  if ((st = allocate_graph(s, graph, kMsstAdapterSteps)) != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(in, frames, 0, static_cast<size_t>(d) * n_frames * sizeof(float));
  std::vector<int32_t> positions(static_cast<size_t>(n_frames));
  // Positions are absolute within the stream, not relative to this call: first_position = 100 with
  // three frames gives 100, 101 and 102. The encoder graph takes no position input, so this is
  // where a frame's place in time enters.
  for (int32_t i = 0; i < n_frames; ++i) positions[static_cast<size_t>(i)] = first_position + i;
  ggml_backend_tensor_set(pos, positions.data(), 0, positions.size() * sizeof(int32_t));
  int64_t elapsed_us = 0;
  if (compute_graph(s, graph, kMsstAdapterSteps, &elapsed_us) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  if (dump && dump_enabled()) {
    dump_tensor(kAdapterPosRows, pos_rows, kAdapterPosRows);
    dump_tensor(kAdapterOut, out, kAdapterOut);
  }
  rows->resize(static_cast<size_t>(D) * n_frames);
  ggml_backend_tensor_get(out, rows->data(), 0, rows->size() * sizeof(float));
  // Adapter time is booked under decoding, whereas encode_window adds to encode_us.
  s->decode_us += elapsed_us;
  return TRANSCRIBE_OK;
}

// Reuses the moonshine cross-attention builder on this model's decoder layers. The caller uploads
// the adapter's rows into cg.rows after allocating, and must test graph first, since rows may be
// set even when graph is null.
StreamingCrossGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                         const MoonshineStreamingHParams& hp, const moonshine::MoonshineKvCache& kv,
                                         int32_t T) {
  StreamingCrossGraph cg;
  if (ctx == nullptr || T <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv: invalid arg (ctx=%p, T_enc=%d)",
                   static_cast<void*>(ctx), T);
    return cg;
  }
  const moonshine::CrossKvGraph shared =
      moonshine::cross_kv_graph(ctx, w.dec_layers, hp.dec_d_model, kv, T, 1, names::kEncoderInAdapted);
  cg.rows = shared.encoder_out;
  cg.graph = shared.graph;
  if (cg.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine_streaming cross_kv: ggml_new_graph_custom failed");
  }
  return cg;
}

}  // namespace transcribe::moonshine_streaming
