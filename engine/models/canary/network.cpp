/*
 * Builds the ggml graphs of an encoder-decoder speech network and sets up the cache they share.
 * The encoder graph wraps parakeet's and may project its output to the decoder's width. A cross
 * graph then stores that output as per-layer keys and values; the prompt pass writes the first
 * self-attention rows, and step graphs add one row per token. The cache is therefore the link
 * between graphs: it must be initialized before they are built, and the graphs must be computed in
 * that order. Builders only describe the work; the caller fills the inputs and runs the graph.
 */
#include "engine/models/canary/network.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/blocks/attention.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/core/dump.h"
#include "engine/core/log.h"
#include "engine/models/canary/names.h"

namespace transcribe::canary {
namespace {

// Node capacities for ggml_new_graph_custom. ggml aborts when a graph outgrows its capacity, so
// adding operations per layer, or running models with many more layers, may need larger figures.
constexpr size_t kCrossNodes = 4096;
constexpr size_t kDecoderNodes = 8192;
constexpr size_t kBatchedCrossNodes = 8192;
constexpr size_t kBatchedStepNodes = 16384;
// Layers past this index get no dump points.
constexpr int32_t kMaxDumpedLayer = 64;

// The input flag makes the graph allocator place the tensor up front, so the caller can fill it
// before the computation starts.
ggml_tensor* new_input(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

ggml_tensor* named(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  return t;
}

// Token rows plus position rows, then the embedding norm.
ggml_tensor* embed(ggml_context* ctx, const EncDecNetwork& net, ggml_tensor* ids, ggml_tensor* pos,
                   DecoderGraph* dg) {
  // Both lookups select rows by index, so each token id must be below the vocabulary size and each
  // position below the rows of pos_enc.
  ggml_tensor* tok = named(ggml_get_rows(ctx, net.token_embd, ids), names::kDecTokenEmb);
  ggml_tensor* p = named(ggml_get_rows(ctx, net.pos_enc, pos), names::kDecPosEmb);
  ggml_tensor* x = named(layer_norm_1e5(ctx, ggml_add(ctx, tok, p), net.embed_norm_w, net.embed_norm_b),
                         names::kDecEmbedNorm);
  // Step graphs pass null and record no dump tensors.
  if (dg != nullptr) {
    dg->token_emb = dump_mark_output(tok);
    dg->pos_emb = dump_mark_output(p);
    dg->embed_norm = dump_mark_output(x);
  }
  return x;
}

ggml_tensor* feed_forward(ggml_context* ctx, const EncDecNetwork& net, const DecoderLayerWeights& l, ggml_tensor* u) {
  ggml_tensor* f = linear(ctx, l.ffn_up_w, u, l.ffn_up_b);
  // The activation is a property of the network: ReLU when the flag is set, SiLU otherwise.
  f = net.relu ? ggml_relu(ctx, f) : ggml_silu(ctx, f);
  return linear(ctx, l.ffn_down_w, f, l.ffn_down_b);
}

// Returns raw logits without a softmax. A greedy choice needs no more, because softmax and
// logarithm keep the order of the values.
ggml_tensor* head(ggml_context* ctx, const EncDecNetwork& net, ggml_tensor* x, DecoderGraph* dg) {
  ggml_tensor* y = named(layer_norm_1e5(ctx, x, net.final_norm_w, net.final_norm_b), names::kDecBeforeHead);
  ggml_tensor* logits = named(linear(ctx, net.head_w, y, net.head_b), names::kDecLogitsRaw);
  if (dg != nullptr) {
    dg->before_head = dump_mark_output(y);
    dg->logits_raw = dump_mark_output(logits);
  }
  return logits;
}

bool dumped_layer(int32_t l, int32_t n_layers) {
  // Picks the first, middle and last layer: 0, 12 and 23 of 24. With 100 layers only 0 and 50
  // remain, since 99 is past the limit. A single layer is picked once.
  return l < kMaxDumpedLayer && (l == 0 || l == n_layers / 2 || l == n_layers - 1);
}

// The pattern takes exactly one integer, the layer index. When off, the tensor passes through
// unnamed and dg is not touched, so calls can be wrapped around an expression without changing the
// computation.
ggml_tensor* dump_point(ggml_tensor* t, const char* pattern, int32_t l, bool on, DecoderGraph* dg) {
  if (!on) return t;
  char name[64];
  std::snprintf(name, sizeof name, pattern, l);
  ggml_set_name(t, name);
  dg->dumps.push_back(dump_mark_output(t));
  return t;
}

// Self-attention rows are decoder positions, n_ctx per layer, while cross rows are encoder frames,
// n_cross_pad per layer. The two descriptions must not be swapped, or a layer would address the
// wrong rows.
CacheLayer self_layer(const EncDecNetwork& net, const EncDecKvCache& kv, int32_t l) {
  return {.d = net.d_dec, .layer = l, .layer_rows = kv.n_ctx, .batch = kv.batch};
}

CacheLayer cross_layer(const EncDecNetwork& net, const EncDecKvCache& kv, int32_t l) {
  return {.d = net.d_dec, .layer = l, .layer_rows = kv.n_cross_pad, .batch = kv.batch};
}

// Heads of B one-token columns: [d, B] → [hd, 1, H, B].
ggml_tensor* column_heads(ggml_context* ctx, ggml_tensor* x, int32_t n_heads) {
  const int64_t d = x->ne[0], B = x->ne[1];
  // With d = 1024, 8 heads and B = 4, [1024, 4] becomes [128, 8, 1, 4], and the permute swaps the
  // middle axes to [128, 1, 8, 4]. Each utterance thus brings one query per head.
  ggml_tensor* h = ggml_reshape_4d(ctx, ggml_cont(ctx, x), d / n_heads, n_heads, 1, B);
  return ggml_cont(ctx, ggml_permute(ctx, h, 0, 2, 1, 3));
}

// Builds one decoding step for B utterances, each feeding a single token. The graph's shape
// depends on n_kv and T, not on the current position, which arrives through the inputs; the same
// graph can therefore serve successive steps. Single and batched use differ in the input names and
// in the cross mask. On a failed graph allocation the returned graph is null.
StepGraph step_graph(ggml_context* ctx, const EncDecNetwork& net, const EncDecKvCache& kv, int32_t n_kv, int32_t T,
                     int32_t B, bool batched, bool flash, size_t nodes) {
  StepGraph sg;
  const int32_t d = net.d_dec, H = net.h_dec;
  // The usual attention scaling by head width: 1024 / 8 = 128 gives 1 / sqrt(128), about 0.088.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d / H));
  sg.graph = ggml_new_graph_custom(ctx, nodes, false);
  if (sg.graph == nullptr) return sg;
  sg.token_ids = new_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), batched ? names::kStepTokenIds : names::kStepTokenId);
  sg.pos_ids = new_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), batched ? names::kStepPosIds : names::kStepPosId);
  // One target row per utterance, so utterances at different positions can write to different
  // cache rows in the same step.
  sg.kv_idx = new_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), names::kStepKvIdx);
  // Attention reads all n_kv rows, including those no token has filled yet. The mask has to hide
  // these, separately for each utterance.
  sg.self_mask = new_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B),
                           batched ? names::kStepSelfMask : names::kStepMask);
  if (batched) {
    sg.cross_mask = new_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T, 1, 1, B), names::kStepCrossMask);
    // Uploaded once per build while the driver refills the other inputs before every step: as an
    // output its memory is never handed to a later node.
    ggml_set_output(sg.cross_mask);
  }
  ggml_tensor* x = embed(ctx, net, sg.token_ids, sg.pos_ids, nullptr);  // [d, B]
  for (int32_t l = 0; l < net.n_layers; ++l) {
    const DecoderLayerWeights& w = net.layers[static_cast<size_t>(l)];
    ggml_tensor* u = layer_norm_1e5(ctx, x, w.norm1_w, w.norm1_b);
    ggml_tensor* q = linear(ctx, w.self_q_w, u, w.self_q_b);
    ggml_tensor* k = linear(ctx, w.self_k_w, u, w.self_k_b);
    ggml_tensor* v = linear(ctx, w.self_v_w, u, w.self_v_b);
    const CacheLayer at = self_layer(net, kv, l);
    // Both writes are expanded into the graph before the reads below are added. The reads view the
    // cache tensor and have no graph edge to the write, so this order alone makes the new token
    // see its own row.
    ggml_build_forward_expand(sg.graph, scatter_cache_rows_batched(ctx, k, kv.self_k, at, sg.kv_idx));
    ggml_build_forward_expand(sg.graph, scatter_cache_rows_batched(ctx, v, kv.self_v, at, sg.kv_idx));
    ggml_tensor* keys = cache_layer_heads_batched(ctx, kv.self_k, at, H, n_kv);
    ggml_tensor* values = cache_layer_heads_batched(ctx, kv.self_v, at, H, n_kv);
    ggml_tensor* a = attention_core(ctx, column_heads(ctx, q, H), keys, values, sg.self_mask, scale, flash);
    // The reshape joins the heads again into one column of width d per utterance before the output
    // projection.
    x = ggml_add(ctx, x, linear(ctx, w.self_o_w, ggml_reshape_2d(ctx, a, d, B), w.self_o_b));

    u = layer_norm_1e5(ctx, x, w.norm2_w, w.norm2_b);
    ggml_tensor* cq = column_heads(ctx, linear(ctx, w.cross_q_w, u, w.cross_q_b), H);
    const CacheLayer cat = cross_layer(net, kv, l);
    // Cross keys and values are only read here; the cross graph must have filled T frames of them
    // beforehand.
    ggml_tensor* ck = cache_layer_heads_batched(ctx, kv.cross_k, cat, H, T);
    ggml_tensor* cv = cache_layer_heads_batched(ctx, kv.cross_v, cat, H, T);
    // In the single graph no cross mask is created, as its one utterance owns all T frames.
    a = attention_core(ctx, cq, ck, cv, sg.cross_mask, scale, flash);
    x = ggml_add(ctx, x, linear(ctx, w.cross_o_w, ggml_reshape_2d(ctx, a, d, B), w.cross_o_b));

    u = layer_norm_1e5(ctx, x, w.norm3_w, w.norm3_b);
    x = ggml_add(ctx, x, feed_forward(ctx, net, w, u));
  }
  // Only the chosen token ids, one per utterance, are marked as the result, so full logits need
  // not be copied from the device at each step.
  sg.argmax = named(ggml_argmax(ctx, head(ctx, net, x, nullptr)), names::kStepArgmax);
  ggml_set_output(sg.argmax);
  ggml_build_forward_expand(sg.graph, sg.argmax);
  return sg;
}

}  // namespace

// Starts from parakeet's choice and replaces only the depthwise setting, and only for networks
// that ask for it. The default is then direct convolution on devices whose name contains "Vulkan"
// or "CUDA", matched case-sensitively; a null name counts as no GPU. The two environment variables
// are handed to env_switch along with that default.
ConvImplFlags encoder_conv_flags(const EncDecNetwork& net, const char* device_name) {
  ConvImplFlags flags = parakeet::conv_flags(net.encoder, device_name);
  if (net.direct_depthwise_on_gpus_only) {
    const bool gpu = device_name != nullptr &&
                     (std::strstr(device_name, "Vulkan") != nullptr || std::strstr(device_name, "CUDA") != nullptr);
    flags.depthwise_direct = env_switch("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", gpu);
  }
  return flags;
}

// Lists which encoder tensors to dump, with their dump and stage names; block -1 stands for the
// output before the first block. Fewer than one layer leaves just that point.
std::vector<EncoderDumpPoint> encoder_dump_points(const EncDecNetwork& net, int32_t n_layers) {
  std::vector<EncoderDumpPoint> points = {{"enc.pre_encode.out", -1, "encoder.pre_encode"}};
  if (n_layers < 1) return points;
  points.push_back({"enc.block.0.out", 0, "encoder.block0.out"});
  const auto block = [](const char* pattern, int32_t i) {
    char text[48];
    std::snprintf(text, sizeof text, pattern, i);
    return std::string(text);
  };
  // With 32 layers the middle is block 16, or 15 in the cohere numbering, and the last is 31. The
  // conditions below prevent duplicates: with 2 layers, middle and last are both block 1 in the
  // plain numbering and are listed once.
  const int32_t mid = net.cohere_encoder_dumps ? n_layers / 2 - 1 : n_layers / 2, last = n_layers - 1;
  if (mid >= 1 && mid < n_layers) {
    points.push_back({block("enc.block.%d.out", mid), mid,
                      net.cohere_encoder_dumps ? "encoder.block_mid.out" : block("encoder.block%d.out", mid)});
  }
  if (last >= 1 && last != mid) {
    points.push_back({block("enc.block.%d.out", last), last,
                      net.cohere_encoder_dumps ? "encoder.block_last.out" : block("encoder.block%d.out", last)});
  }
  return points;
}

// An empty EncoderGraph, whose graph is null, reports failure. On success mel_in and pos_emb_in
// are the inputs to fill and out is the tensor to read.
EncoderGraph build_encoder_graph(ggml_context* ctx, const EncDecNetwork& net, int32_t n_mel_frames, int32_t kv_type,
                                 const char* device_name) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel_frames < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s encoder: invalid arg (ctx=%p, n_mel_frames=%d)", net.label,
                   static_cast<void*>(ctx), n_mel_frames);
    return g;
  }
  // Other geometries are refused here, before any node is built.
  if (net.encoder.subsampling_factor != 8 || net.encoder.num_mels != 128) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "%s encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                   net.label, net.encoder.subsampling_factor, net.encoder.num_mels);
    return g;
  }
  const ConvImplFlags flags = encoder_conv_flags(net, device_name);
  g.inner = parakeet::build_encoder_graph(ctx, net.encoder_weights, net.encoder,
                                          {.n_mel_frames = n_mel_frames,
                                           .flash_kv_type = parakeet::encoder_kv_type(kv_type),
                                           .device_name = device_name,
                                           .conv = &flags});
  // A partly built inner graph is dropped, so callers do not receive some of its tensors without
  // the rest.
  if (!g.inner.ok()) return EncoderGraph{};
  g.native = g.inner.out;
  g.out = g.native;
  // The projection is appended to parakeet's graph. It needs its own output mark and expansion,
  // because the inner graph was finished at the native output. Without a projection, out and
  // native are the same tensor.
  if (net.proj_w != nullptr) {
    ggml_set_name(g.native, net.native_name);
    g.out = named(linear(ctx, net.proj_w, g.native, net.proj_b), net.proj_out_name);
    ggml_set_output(g.out);
    ggml_build_forward_expand(g.inner.graph, g.out);
  }
  g.mel_in = g.inner.mel_in;
  g.pos_emb_in = g.inner.pos_emb_in;
  g.graph = g.inner.graph;
  if (dump_enabled()) {
    // Kept as outputs so the allocator leaves them readable after the computation.
    if (g.pos_emb_in != nullptr) g.dumps.push_back({"enc.pos_emb", g.pos_emb_in, "encoder.pos_emb"});
    for (const EncoderDumpPoint& p : encoder_dump_points(net, static_cast<int32_t>(g.inner.block_outs.size()))) {
      // The index comes from encoder_dump_points, which was given the size of block_outs, so it
      // stays in range.
      ggml_tensor* t = p.block < 0 ? g.inner.taps.pre_encode_out : g.inner.block_outs[static_cast<size_t>(p.block)];
      g.dumps.push_back({p.name, dump_mark_output(t), p.stage});
    }
    // The stage "encoder.final" means different tensors: the native output in the cohere dumps,
    // but the projected one otherwise. In the second case the native output is dumped separately
    // only if a projection exists.
    if (net.cohere_encoder_dumps) {
      g.dumps.push_back({net.native_name, dump_mark_output(g.native), "encoder.final"});
      g.dumps.push_back({ggml_get_name(g.out), g.out, "encoder.enc_dec_proj"});
    } else {
      if (g.native != g.out) g.dumps.push_back({net.native_name, dump_mark_output(g.native), "encoder.native_out"});
      g.dumps.push_back({ggml_get_name(g.out), g.out, "encoder.final"});
    }
  }
  return g;
}

void fill_positional_table(std::vector<float>* out, int32_t t_enc, int32_t d_enc) {
  // Relative offsets between t_enc frames run from t_enc - 1 down to -(t_enc - 1): 4 frames have 2
  // × 4 - 1 = 7 offsets, with 3 as the largest.
  transcribe::fill_rel_pos_table(out, 2 * t_enc - 1, d_enc, t_enc - 1);
}

// Predicts the encoder's frame count from n input frames; inputs that are not positive give 0.
int32_t encoder_frames_for(int32_t n, int32_t factor) {
  if (n <= 0 || factor <= 0) return 0;
  if (factor < 2) return n;
  if ((factor & (factor - 1)) == 0) {
    int32_t t = n;
    // Each halving rounds up, as a stride-2 stage does: 100 frames at factor 8 become 50, 25, then
    // 13. A plain division would give 12 and lose the partial last frame.
    for (int32_t f = factor; f > 1; f /= 2) t = (t - 1) / 2 + 1;
    return t;
  }
  // Factors that are not powers of two round down instead: 100 frames at factor 6 give 16.
  return n / factor;
}

// Projects the encoder output once into every decoder layer's cross keys and values and stores
// them from row 0. It must be computed before the prompt pass, and again for each new encoder
// output, since decoding reads only the cache. On failure the returned graph is null.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const EncDecNetwork& net, const EncDecKvCache& kv, int32_t t_enc) {
  CrossKvGraph cg;
  if (ctx == nullptr || t_enc < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", net.label,
                   static_cast<void*>(ctx), t_enc);
    return cg;
  }
  ggml_tensor* x = new_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, net.d_dec, t_enc), names::kDecEncoderOut);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kCrossNodes, false);
  if (graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s cross_kv: ggml_new_graph_custom failed", net.label);
    return cg;
  }
  for (int32_t l = 0; l < net.n_layers; ++l) {
    const DecoderLayerWeights& w = net.layers[static_cast<size_t>(l)];
    const CacheLayer at = cross_layer(net, kv, l);
    // A store produces no result that another node uses, so each one must be expanded explicitly
    // or it would never run.
    ggml_build_forward_expand(graph, store_cache_rows(ctx, linear(ctx, w.cross_k_w, x, w.cross_k_b), kv.cross_k, at, 0));
    ggml_build_forward_expand(graph, store_cache_rows(ctx, linear(ctx, w.cross_v_w, x, w.cross_v_b), kv.cross_v, at, 0));
  }
  cg.encoder_out = x;
  cg.graph = graph;
  return cg;
}

// Same projection for a whole batch padded to t_max frames. Rows past an utterance's own length
// are stored too; the step graph's cross mask is what keeps attention off them. Invalid arguments
// return a null graph without a log line.
CrossKvGraph build_batched_cross_kv_graph(ggml_context* ctx, const EncDecNetwork& net, const EncDecKvCache& kv,
                                          int32_t t_max, int32_t batch) {
  CrossKvGraph cg;
  if (ctx == nullptr || t_max < 1 || batch < 1) return cg;
  ggml_tensor* x = new_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, net.d_dec, t_max, batch), names::kDecEncoderOut);
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, kBatchedCrossNodes, false);
  if (graph == nullptr) return cg;
  for (int32_t l = 0; l < net.n_layers; ++l) {
    const DecoderLayerWeights& w = net.layers[static_cast<size_t>(l)];
    const CacheLayer at = cross_layer(net, kv, l);
    ggml_build_forward_expand(graph,
                              store_cache_rows_batched(ctx, linear(ctx, w.cross_k_w, x, w.cross_k_b), kv.cross_k, at));
    ggml_build_forward_expand(graph,
                              store_cache_rows_batched(ctx, linear(ctx, w.cross_v_w, x, w.cross_v_b), kv.cross_v, at));
  }
  cg.encoder_out = x;
  cg.graph = graph;
  return cg;
}

// Runs n_tokens through the decoder after n_past cached ones, for a single utterance. It writes
// their self-attention rows to the cache, so step graphs can continue from there, and expects the
// cross cache to be filled. The result is either logits for all tokens or, with argmax_on_device,
// the id chosen after the last one.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const EncDecNetwork& net, const EncDecKvCache& kv,
                                    int32_t n_tokens, int32_t n_past, int32_t t_enc, bool argmax_on_device,
                                    bool flash) {
  DecoderGraph dg;
  if (ctx == nullptr || n_tokens < 1 || t_enc < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", net.label,
                   static_cast<void*>(ctx), n_tokens, t_enc);
    return dg;
  }
  // Rows in the cache once this pass is done: 10 past and 5 new tokens use rows 0 to 14, so n_ctx
  // must be at least 15.
  const int32_t n_kv = n_past + n_tokens;
  if (n_past < 0 || n_kv > kv.n_ctx) {
    // The new rows would land past the self cache.
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: positions %d..%d exceed the cache's %d", net.label, n_past,
                   n_kv - 1, kv.n_ctx);
    return dg;
  }
  const int32_t H = net.h_dec;
  dg.token_ids = new_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), names::kDecTokenIds);
  dg.pos_ids = new_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), names::kDecPosIds);
  ggml_tensor* mask = nullptr;
  // Several tokens must not see each other's future, so each gets a mask row over all n_kv
  // positions. A single token is the newest position and needs no mask. The input is filled as F32
  // and cast to F16 for the attention.
  if (n_tokens >= 2) {
    dg.causal_mask = new_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), names::kDecCausalMask);
    mask = ggml_cast(ctx, dg.causal_mask, GGML_TYPE_F16);
  }
  dg.graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
  if (dg.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", net.label);
    return DecoderGraph{};
  }
  // The prompt's several queries go through the softmax path: the fused kernel gains nothing on
  // one short pass, and the per-token steps keep it.
  const bool self_flash = flash && n_tokens == 1;
  ggml_tensor* x = embed(ctx, net, dg.token_ids, dg.pos_ids, &dg);
  for (int32_t l = 0; l < net.n_layers; ++l) {
    const DecoderLayerWeights& w = net.layers[static_cast<size_t>(l)];
    // Cohere dumps each layer's output instead of its sub-blocks.
    const bool dumped = !net.dump_layer_outputs && dumped_layer(l, net.n_layers);
    ggml_tensor* u = layer_norm_1e5(ctx, x, w.norm1_w, w.norm1_b);
    ggml_tensor* q = linear(ctx, w.self_q_w, u, w.self_q_b);
    const CacheLayer at = self_layer(net, kv, l);
    // The new rows go into the cache first; attention then reads every row up to them.
    ggml_build_forward_expand(dg.graph, store_cache_rows(ctx, linear(ctx, w.self_k_w, u, w.self_k_b), kv.self_k, at, n_past));
    ggml_build_forward_expand(dg.graph, store_cache_rows(ctx, linear(ctx, w.self_v_w, u, w.self_v_b), kv.self_v, at, n_past));
    ggml_tensor* keys = cache_layer_heads(ctx, kv.self_k, at, H, n_kv);
    ggml_tensor* values = cache_layer_heads(ctx, kv.self_v, at, H, n_kv);
    ggml_tensor* o = linear(ctx, w.self_o_w, attend_cache(ctx, q, keys, values, mask, H, self_flash), w.self_o_b);
    x = ggml_add(ctx, x, dump_point(o, "dec.layer.%d.self_attn.out", l, dumped, &dg));

    u = layer_norm_1e5(ctx, x, w.norm2_w, w.norm2_b);
    const CacheLayer cat = cross_layer(net, kv, l);
    ggml_tensor* ck = cache_layer_heads(ctx, kv.cross_k, cat, H, t_enc);
    ggml_tensor* cv = cache_layer_heads(ctx, kv.cross_v, cat, H, t_enc);
    ggml_tensor* cq = linear(ctx, w.cross_q_w, u, w.cross_q_b);
    // The cross attention takes no mask, because all t_enc frames belong to this utterance, and
    // follows the flash flag even for a long prompt.
    ggml_tensor* c = linear(ctx, w.cross_o_w, attend_cache(ctx, cq, ck, cv, nullptr, H, flash), w.cross_o_b);
    x = ggml_add(ctx, x, dump_point(c, "dec.layer.%d.cross_attn.out", l, dumped, &dg));

    u = layer_norm_1e5(ctx, x, w.norm3_w, w.norm3_b);
    x = ggml_add(ctx, x, dump_point(feed_forward(ctx, net, w, u), "dec.layer.%d.ffn.out", l, dumped, &dg));
    x = dump_point(x, "dec.block.%d.out", l, net.dump_layer_outputs && dump_enabled(), &dg);
  }
  ggml_tensor* logits = head(ctx, net, x, &dg);
  if (!argmax_on_device) {
    // Callers that need scores get log-probabilities when the network asks for them, or else the
    // raw logits. The name changes only when a new tensor was made, so the raw one keeps its own.
    dg.logits = net.log_softmax ? ggml_log(ctx, ggml_soft_max(ctx, logits)) : logits;
    if (dg.logits != logits) ggml_set_name(dg.logits, names::kDecLogits);
    ggml_set_output(dg.logits);
    ggml_build_forward_expand(dg.graph, dg.logits);
    return dg;
  }
  ggml_tensor* last = logits;
  // Only the last token's row predicts the next token. With 5 tokens the view starts 4 rows in;
  // the copy makes it a contiguous tensor of its own.
  if (n_tokens > 1) {
    last = ggml_cont(ctx, ggml_view_2d(ctx, logits, logits->ne[0], 1, logits->nb[1],
                                       static_cast<size_t>(n_tokens - 1) * logits->nb[1]));
  }
  dg.logits = logits;
  dg.argmax = named(ggml_argmax(ctx, last), names::kDecArgmax);
  ggml_set_output(dg.argmax);
  ggml_build_forward_expand(dg.graph, dg.argmax);
  return dg;
}

// Builds a step over a fixed window of max_n_kv cache rows for one utterance. The window must
// cover the highest position to be decoded and may not exceed the cache.
StepGraph build_step_graph(ggml_context* ctx, const EncDecNetwork& net, const EncDecKvCache& kv, int32_t max_n_kv,
                           int32_t t_enc, bool flash) {
  if (ctx == nullptr || max_n_kv < 1 || t_enc < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d, T_enc=%d)", net.label, max_n_kv, t_enc);
    return {};
  }
  if (max_n_kv > kv.n_ctx) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", net.label, max_n_kv,
                   kv.n_ctx);
    return {};
  }
  StepGraph sg = step_graph(ctx, net, kv, max_n_kv, t_enc, 1, false, flash, kDecoderNodes);
  if (sg.graph == nullptr) transcribe_log(TRANSCRIBE_LOG_ERROR, "%s step: ggml_new_graph_custom failed", net.label);
  return sg;
}

// Builds the step for several utterances at once. Unlike the single version, it refuses to run
// without flash attention, and bad sizes return a null graph silently.
StepGraph build_batched_step_graph(ggml_context* ctx, const EncDecNetwork& net, const EncDecKvCache& kv, int32_t n_kv,
                                   int32_t t_max, int32_t batch, bool flash) {
  if (ctx == nullptr || n_kv < 1 || t_max < 1 || batch < 1 || n_kv > kv.n_ctx) return {};
  if (!flash) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s step(batched): requires flash path", net.label);
    return {};
  }
  return step_graph(ctx, net, kv, n_kv, t_max, batch, true, true, kBatchedStepNodes);
}

// Maps the session's setting to the type codes of kv_cache_init: 1 selects 0, which is F32;
// everything else selects 1, which is F16.
int32_t cache_type_for_session(int32_t session_kv_type) { return session_kv_type == 1 ? 0 : 1; }

// Allocates self rows for n_ctx positions and cross rows for t_enc frames in each layer. Returns
// false on failure; an unknown type also resets the cache, so no earlier contents stay in use.
bool kv_cache_init(EncDecKvCache* kv, const EncDecNetwork& net, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                   int32_t type, int32_t batch) {
  // A batch of 1 or less is treated as a single utterance and gets the plain label.
  const bool batched = batch > 1;
  char label[64];
  std::snprintf(label, sizeof label, batched ? "%s kv_cache(batched)" : "%s kv_cache", net.label);
  if (type != 0 && type != 1) {
    if (batched) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: unsupported kv_type", label);
    } else {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: unsupported kv_type=%d", label, type);
    }
    kv->reset();
    return false;
  }
  // The cross rows are padded to exactly t_enc, so in a batch t_enc has to be the longest
  // utterance's frame count.
  const EncDecCacheShape shape{.n_ctx = n_ctx,
                               .n_cross = t_enc,
                               .n_cross_pad = t_enc,
                               .d_model = net.d_dec,
                               .n_layers = net.n_layers,
                               .batch = batched ? batch : 1,
                               .type = type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16};
  const EncDecCacheNames cache_names{.self_k = names::kKvSelfK,
                                     .self_v = names::kKvSelfV,
                                     .cross_k = names::kKvCrossK,
                                     .cross_v = names::kKvCrossV,
                                     .label = label};
  if (!enc_dec_cache_init(kv, backend, shape, cache_names)) return false;
  if (!batched) {
    // Sums the actual tensor sizes; dividing by 1 << 20 reports binary megabytes.
    const double bytes = static_cast<double>(ggml_nbytes(kv->self_k) + ggml_nbytes(kv->self_v) +
                                             ggml_nbytes(kv->cross_k) + ggml_nbytes(kv->cross_v));
    transcribe_log(TRANSCRIBE_LOG_INFO,
                   "%s: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", label,
                   bytes / (1 << 20), ggml_type_name(shape.type), n_ctx, net.n_layers, t_enc, net.n_layers);
  }
  return true;
}

}  // namespace transcribe::canary
