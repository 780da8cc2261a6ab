/*
 * Turns audio samples into rows of stacked log-mel features and builds two separate ggml graphs,
 * the conformer encoder and the Q-Former projector. mel_and_stack runs first, because its row
 * count is the T from which build_encoder sizes its inputs. Once that graph is allocated,
 * upload_encoder_inputs fills the tensors recorded in EncoderInputs, with the same shape and
 * features. The encoder's output, one column per row of features, has the layout of the
 * projector's enc_in, which is a graph input of its own: the caller fills it, and enc_pad when
 * present.
 */
#include "engine/models/granite/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "engine/blocks/attention.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/gelu.h"
#include "engine/core/dump.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/models/granite/names.h"

namespace transcribe::granite {
namespace {

constexpr float kEncoderEps = 1e-5f;
constexpr int kEncoderNodes = 16384;
constexpr int kProjectorNodes = 4096;

// The tensor's rank is the length of the list, so {L, L, n_blocks} gives three dimensions. The
// input flag tells ggml's graph allocator that the data comes from outside; nothing can be written
// until the graph is allocated.
ggml_tensor* enc_input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  const std::vector<int64_t> dims(ne);
  ggml_tensor* t = ggml_new_tensor(ctx, type, static_cast<int>(dims.size()), dims.data());
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

std::string enc_block_name(int i) { return names::indexed(names::kEncBlockOut, i); }

}  // namespace

transcribe_status mel_and_stack(const MelFrontend& frontend, const float* samples, int32_t n_samples,
                                int32_t n_threads, std::vector<float>* out, int32_t* frames) {
  if (samples == nullptr || n_samples < 1 || out == nullptr || frames == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t n_mels = 0, T = 0;
  if (transcribe_status st = frontend.compute(samples, static_cast<size_t>(n_samples), mel, n_mels, T, n_threads, 0);
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The mel buffer is band-major, and a band may hold more frames than the T reported, so the
  // distance between bands comes from the buffer's size. It is taken before T is trimmed; using T
  // instead would read later bands at shifted offsets.
  const int64_t stride = n_mels > 0 ? static_cast<int64_t>(mel.size()) / n_mels : 0;
  // Seven mel frames become six, hence three rows; a single frame becomes zero and is refused
  // below.
  T -= T % 2;
  if (T <= 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (stride < T) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite: mel buffer stride (%d) < expected frames (%d)",
                   static_cast<int>(stride), T);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int32_t rows = T / 2;
  const size_t M = static_cast<size_t>(n_mels);
  out->assign(static_cast<size_t>(rows) * 2 * M, 0.0f);
  for (int32_t i = 0; i < rows; ++i) {
    float* row = out->data() + static_cast<size_t>(i) * 2 * M;
    for (size_t m = 0; m < M; ++m) {
      // With 80 bands, row 1 takes its values 0 to 79 from mel frame 2 and 80 to 159 from frame 3,
      // transposing the band-major buffer on the way.
      const float* band = mel.data() + m * static_cast<size_t>(stride);
      row[m] = band[2 * i];
      row[M + m] = band[2 * i + 1];
    }
  }
  *frames = rows;
  return TRANSCRIBE_OK;
}

// For L = 3 and max_pos_emb = 512 the rows are 514, 513, 512, 511, 510: distance zero sits at
// index L − 1. The embedding table must therefore reach from max_pos_emb − (L − 1) to max_pos_emb
// + (L − 1).
std::vector<int32_t> rel_pos_rows(int32_t L, int32_t max_pos_emb) {
  std::vector<int32_t> rows(static_cast<size_t>(std::max(2 * L - 1, 0)));
  for (int32_t k = 0; k < 2 * L - 1; ++k) rows[static_cast<size_t>(k)] = max_pos_emb + std::clamp(L - 1 - k, -L, L);
  return rows;
}

std::vector<float> last_block_mask(int32_t L, int32_t valid) {
  std::vector<float> m(static_cast<size_t>(L) * static_cast<size_t>(L), 0.0f);
  // Masking every column for valid <= 0 would leave a softmax over nothing but −inf, which is NaN;
  // the mask stays open instead.
  if (valid <= 0 || valid >= L) return m;
  for (int32_t r = 0; r < L; ++r) {
    // With L = 4 and valid = 3 each row reads 0, 0, 0, −inf. Rows of padded queries are treated
    // alike, so they too keep some open keys.
    std::fill(m.begin() + static_cast<ptrdiff_t>(r) * L + valid, m.begin() + static_cast<ptrdiff_t>(r + 1) * L,
              -INFINITY);
  }
  return m;
}

EncoderInputs encoder_inputs(ggml_context* ctx, const EncoderShape& e, int32_t T) {
  EncoderInputs in;
  const int32_t L = e.context_size;
  in.T = T;
  in.n_blocks = (T + L - 1) / L;
  // T = 450 with L = 200 gives 3 blocks, 50 valid frames in the last and 150 columns of padding; T
  // = 400 gives 2 blocks, 200 valid and no padding. For T >= 1 the result lies in 1 .. L.
  in.last_valid = T - (in.n_blocks - 1) * L;
  in.mel_in = enc_input(ctx, GGML_TYPE_F32, {e.input_dim, T}, names::kEncMelIn);
  in.pos_rows = enc_input(ctx, GGML_TYPE_I32, {2 * int64_t{L} - 1}, names::kEncPosRows);
  in.block_mask = enc_input(ctx, GGML_TYPE_F32, {L, L, in.n_blocks}, names::kEncLastBlockMask);
  if (T % L != 0) {
    in.zero_pad = enc_input(ctx, GGML_TYPE_F32, {e.hidden, int64_t{in.n_blocks} * L - T}, names::kEncZeroPad);
  }
  return in;
}

void upload_encoder_inputs(const EncoderInputs& in, const EncoderShape& e, const std::vector<float>& stacked) {
  const int32_t L = e.context_size;
  set_f32(in.mel_in, stacked);
  const std::vector<int32_t> rows = rel_pos_rows(L, e.max_pos_emb);
  ggml_backend_tensor_set(in.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
  std::vector<float> mask(static_cast<size_t>(L) * L * static_cast<size_t>(in.n_blocks), 0.0f);
  const std::vector<float> last = last_block_mask(L, in.last_valid);
  // The block index is the slowest dimension, so the last L · L values are the last block's mask;
  // earlier blocks are full and stay at zero.
  std::copy(last.begin(), last.end(), mask.end() - static_cast<ptrdiff_t>(last.size()));
  set_f32(in.block_mask, mask);
  if (in.zero_pad != nullptr) set_f32(in.zero_pad, std::vector<float>(static_cast<size_t>(ggml_nelements(in.zero_pad)), 0.0f));
}

ggml_tensor* window_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, ggml_tensor* wq, ggml_tensor* bq,
                              ggml_tensor* wk, ggml_tensor* bk, ggml_tensor* wv, ggml_tensor* bv, ggml_tensor* wo,
                              ggml_tensor* bo, int32_t n_heads) {
  // Key count comes from src and window count from x, so one function serves self-attention and
  // cross-attention, provided both have the same N. P must be a multiple of n_heads, which
  // build_projector checks beforehand.
  const int64_t P = wq->ne[1], hd = P / n_heads, n_q = x->ne[1], n_k = src->ne[1], N = x->ne[2];
  auto heads = [&](ggml_tensor* t, int64_t n) {  // [P, n, N] -> [hd, n, heads, N]
    return ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, n_heads, n, N), 0, 2, 1, 3);
  };
  ggml_tensor* q = heads(linear(ctx, wq, x, bq), n_q);
  ggml_tensor* k = heads(linear(ctx, wk, src, bk), n_k);
  ggml_tensor* v = heads(linear(ctx, wv, src, bv), n_k);
  // With no mask, the padded frames of a short last window take part in the softmax like real
  // ones.
  ggml_tensor* out = attention_core(ctx, q, k, v, nullptr, 1.0f / std::sqrt(static_cast<float>(hd)), false);
  out = ggml_reshape_3d(ctx, contiguous(ctx, out), P, n_q, N);  // [hd, heads, n_q, N] -> [P, n_q, N]
  return linear(ctx, wo, out, bo);
}

// The name is set even when dumping is off, but only a dumping run adds to the list. Returning t
// lets callers wrap an expression in place.
ggml_tensor* keep_for_dump(DumpList* dumps, ggml_tensor* t, const std::string& name) {
  ggml_set_name(t, name.c_str());
  if (dumps != nullptr && dump_enabled()) {
    dump_mark_output(t);
    dumps->emplace_back(name, t);
  }
  return t;
}

ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const EncoderBlockWeights& w, const EncoderShape& e,
                           const EncoderInputs& in, DumpList* taps, const char* prefix) {
  auto stage = [&](ggml_tensor* t, const char* what) {
    // Both taps and prefix are needed; build_encoder passes neither, so its blocks leave their
    // stages unnamed.
    if (taps == nullptr || prefix == nullptr) return t;
    return keep_for_dump(taps, t, std::string(prefix) + "." + what);
  };
  const ConformerLayerWeights& c = w.conf;
  x = stage(conformer_feed_forward(ctx, x, c.ff1_norm_w, c.ff1_norm_b, c.ff1_w1, c.ff1_b1, c.ff1_w2, c.ff1_b2),
            "post_ff1");
  ggml_tensor* a = granite_conformer::shaw_block_attn(ctx, x, in.zero_pad, nullptr, in.block_mask, w.attn, e.n_heads,
                                                      e.head_dim, kEncoderEps,
                                                      shaw_blocks(e.context_size, in.n_blocks), in.T, in.pos_rows);
  // The attention returns only the residual's increment, so a null must stop here, before ggml_add
  // uses it; build_encoder then returns an empty record.
  if (a == nullptr) return nullptr;
  x = stage(ggml_add(ctx, x, a), "post_attn");
  ConformerLayerOptions o;
  o.d_model = e.hidden;
  o.n_heads = e.n_heads;
  o.conv_kernel_size = e.conv_kernel_size;
  x = stage(conformer_conv_module(ctx, layer_norm_eps(ctx, x, c.conv_norm_w, c.conv_norm_b, kEncoderEps), c, o, x),
            "post_conv");
  x = stage(conformer_feed_forward(ctx, x, c.ff2_norm_w, c.ff2_norm_b, c.ff2_w1, c.ff2_b1, c.ff2_w2, c.ff2_b2),
            "post_ff2");
  return layer_norm_eps(ctx, x, c.final_norm_w, c.final_norm_b, kEncoderEps);
}

ggml_tensor* ctc_bypass(ggml_context* ctx, ggml_tensor* x, const EncoderWeights& w, ggml_tensor** logits,
                        ggml_tensor** probs) {
  ggml_tensor* z = linear(ctx, w.ctc_proj_w, x, w.ctc_proj_b);
  // ggml_soft_max normalizes along the first dimension, so each frame gets its own distribution
  // over the CTC classes.
  ggml_tensor* p = ggml_soft_max(ctx, z);
  if (logits != nullptr) *logits = z;
  if (probs != nullptr) *probs = p;
  return ggml_add(ctx, x, linear(ctx, w.ctc_bypass_w, p, w.ctc_bypass_b));
}

EncoderGraph build_encoder(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t T) {
  EncoderGraph g;
  const EncoderShape& e = hp.enc;
  if (ctx == nullptr || T < 1) return g;
  g.in = encoder_inputs(ctx, e, T);
  const int32_t n = e.n_layers;
  ggml_tensor* x = keep_for_dump(&g.dumps, linear(ctx, w.enc.input_w, g.in.mel_in, w.enc.input_b),
                                 names::kEncInputLinearOut);
  std::vector<ggml_tensor*> captured;
  for (int32_t i = 0; i < n; ++i) {
    x = encoder_block(ctx, x, w.enc.blocks[static_cast<size_t>(i)], e, g.in);
    if (x == nullptr) return EncoderGraph{};
    // For n = 16 this keeps blocks 0, 8 and 15. The single condition stops a shallow encoder,
    // where these indices coincide, from listing a block twice.
    if (i == 0 || i == n / 2 || i == n - 1) x = keep_for_dump(&g.dumps, x, enc_block_name(i));
    // A block named by cat_hidden_layers (counting from 1) is captured once, before the bypass.
    if (std::find(hp.cat_hidden_layers.begin(), hp.cat_hidden_layers.end(), i + 1) != hp.cat_hidden_layers.end()) {
      captured.push_back(x);
    }
    // With 16 layers the bypass follows block 7, so block 8 is the first to see it. With one layer
    // n / 2 is 0 and no bypass is added.
    if (i + 1 == n / 2) x = ctc_bypass(ctx, x, w.enc, nullptr);
  }
  // Walking backwards puts the earliest capture in front: captures a, b and the final x become a,
  // b, x along the feature dimension. Two captures at width 1024 give 3072, which must equal the
  // projector's prj_encoder_hidden_size.
  for (auto it = captured.rbegin(); it != captured.rend(); ++it) x = ggml_concat(ctx, *it, x, 0);
  g.out = x;
  // Without captures g.out is the last block's own tensor, so this replaces the name given in the
  // loop; the dump list keeps its own copy of the old one.
  ggml_set_name(g.out, names::kEncOut);
  ggml_set_output(g.out);
  g.graph = new_graph_for(ctx, kEncoderNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  for (const auto& [name, t] : g.dumps) ggml_build_forward_expand(g.graph, t);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

ProjectorGraph build_projector(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t T) {
  ProjectorGraph g;
  if (ctx == nullptr || T < 1) return g;
  const int32_t P = hp.prj_hidden, heads = hp.prj_n_heads;
  // Testing heads first keeps the remainder from dividing by zero.
  if (heads < 1 || P % heads != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", P, heads);
    return g;
  }
  const int32_t W = hp.window_size, Q = hp.queries_per_window(), Pe = hp.prj_encoder_hidden_size;
  const float eps = hp.prj_layer_norm_eps;
  g.n_windows = (T + W - 1) / W;
  g.per_window = Q;
  // A partly filled window still yields Q tokens: with W = 15 and Q = 3, T = 16 gives 2 windows,
  // 14 padding columns and 6 tokens.
  g.n_tokens = g.n_windows * Q;
  const int32_t N = g.n_windows;
  g.enc_in = enc_input(ctx, GGML_TYPE_F32, {Pe, T}, names::kPrjEncIn);
  ggml_tensor* frames = g.enc_in;
  if (T % W != 0) {
    g.enc_pad = enc_input(ctx, GGML_TYPE_F32, {Pe, int64_t{N} * W - T}, names::kPrjEncPad);
    frames = ggml_concat(ctx, frames, g.enc_pad, 1);
  }
  frames = ggml_reshape_3d(ctx, frames, Pe, W, N);
  // The stored query must hold exactly 3 · P values, and ggml_repeat below needs Q to be a
  // multiple of 3.
  ggml_tensor* query = ggml_reshape_2d(ctx, ggml_cast(ctx, w.prj.query, GGML_TYPE_F32), P, 3);
  // final_norm is applied here, ahead of the layers, and once before the repeat, so its cost does
  // not grow with the number of windows.
  query = layer_norm_eps(ctx, query, w.prj.final_norm_w, w.prj.final_norm_b, eps);
  // The new tensor only lends its shape to ggml_repeat; its contents are not read.
  ggml_tensor* q = ggml_repeat(ctx, query, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, P, Q, N));  // [P, Q, N]
  // Normalization follows each residual sum here, whereas the conformer normalizes ahead of its
  // attention and convolution. N acts as a batch dimension throughout, so queries of one window
  // never read another window's frames.
  for (const QformerLayerWeights& l : w.prj.layers) {
    ggml_tensor* a = window_attention(ctx, q, q, l.self_q_w, l.self_q_b, l.self_k_w, l.self_k_b, l.self_v_w,
                                      l.self_v_b, l.self_out_w, l.self_out_b, heads);
    q = layer_norm_eps(ctx, ggml_add(ctx, q, a), l.norm_self_w, l.norm_self_b, eps);
    a = window_attention(ctx, q, frames, l.cross_q_w, l.cross_q_b, l.cross_k_w, l.cross_k_b, l.cross_v_w, l.cross_v_b,
                         l.cross_out_w, l.cross_out_b, heads);
    q = layer_norm_eps(ctx, ggml_add(ctx, q, a), l.norm_cross_w, l.norm_cross_b, eps);
    ggml_tensor* f = linear(ctx, l.ffn_down_w, gelu_exact(ctx, linear(ctx, l.ffn_up_w, q, l.ffn_up_b)), l.ffn_down_b);
    q = layer_norm_eps(ctx, ggml_add(ctx, q, f), l.norm_ffn_w, l.norm_ffn_b, eps);
  }
  g.qformer_out = q;
  ggml_set_name(g.qformer_out, names::kPrjQformerOut);
  // Flattening keeps time order: token index = window · Q + query, so query 1 of window 2 becomes
  // token 7 when Q = 3.
  g.out = linear(ctx, w.prj.linear_w, ggml_reshape_2d(ctx, q, P, int64_t{Q} * N), w.prj.linear_b);
  ggml_set_name(g.out, names::kPrjOut);
  ggml_set_output(g.out);
  g.graph = new_graph_for(ctx, kProjectorNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
    return ProjectorGraph{};
  }
  // Only a dumping run marks qformer_out as an output; otherwise its memory may be reused during
  // the computation, so it should not be read back.
  if (dump_enabled()) ggml_build_forward_expand(g.graph, dump_mark_output(g.qformer_out));
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

}  // namespace transcribe::granite
