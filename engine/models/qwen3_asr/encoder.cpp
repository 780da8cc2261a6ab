#include "engine/models/qwen3_asr/encoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "engine/blocks/conv2d_channels_last.h"
#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/gelu.h"
#include "engine/core/graph_room.h"
#include "engine/core/log.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr int kQwenEncNodes = 8192;

int32_t qwen_halve3(int32_t n) { return ((((n + 1) / 2) + 1) / 2 + 1) / 2; }

ggml_tensor* qwen_enc_input(ggml_context* ctx, ggml_type type, int64_t a, int64_t b, int64_t c, int64_t d,
                            const char* name) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, type, a, b, c, d);
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

// Live bytes the stem's convolutions may hold at once: chunks pass through them in groups, so a
// long recording's stem needs no more memory than a short one's.
constexpr size_t kQwenStemGroupBytes = size_t{64} << 20;
std::atomic<size_t> stem_group_bytes{kQwenStemGroupBytes};

// One stride-2 3 × 3 convolution with bias and exact GELU through ggml's own kernels, where the
// packed product is not available: [W, H, C, n] → [W', H', C', n].
ggml_tensor* qwen_conv_stage(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  x = ggml_conv_2d(ctx, w, x, 2, 2, 1, 1, 1, 1);
  x = ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
  return gelu_exact(ctx, x);
}

// Chunks per pass through the stem: the first stage's output (held beside its GELU) and the
// second stage's F32 columns are the most it holds.
int64_t qwen_stem_group(const Weights& w, const ggml_tensor* mel) {
  const int64_t C = w.conv_w[0]->ne[3], W = (mel->ne[0] + 1) / 2, H = (mel->ne[1] + 1) / 2;
  const int64_t first = C * W * H, columns = 9 * C * ((W + 1) / 2) * ((H + 1) / 2);
  const int64_t per_chunk = static_cast<int64_t>(sizeof(float)) * (2 * first + columns);
  const auto budget = static_cast<int64_t>(stem_group_bytes.load(std::memory_order_relaxed));
  return std::max<int64_t>(1, budget / std::max<int64_t>(per_chunk, 1));
}

// The three convolution stages for chunks [first, first + n) of the mel input:
// [frames, M, 1, chunks] → [M3 · C, T', n], each frame's features mel-bin innermost. `kernels`
// are the stages' rearranged weights where the packed product runs them (else empty).
ggml_tensor* qwen_stem_chunks(ggml_context* ctx, const Weights& w, const std::vector<ChannelsLastKernel>& kernels,
                              ggml_tensor* mel, int64_t first, int64_t n) {
  ggml_tensor* x = mel;
  if (n != mel->ne[3]) {
    x = ggml_view_4d(ctx, mel, mel->ne[0], mel->ne[1], mel->ne[2], n, mel->nb[1], mel->nb[2], mel->nb[3],
                     first * mel->nb[3]);
  }
  if (!kernels.empty()) {
    // Channels innermost from the start (one input channel: the same floats), so every stage is
    // one gather of channel vectors and one product with its bias.
    x = ggml_reshape_4d(ctx, contiguous(ctx, x), 1, x->ne[0], x->ne[1], n);
    for (int i = 0; i < 3; ++i) x = gelu_exact(ctx, conv2d_channels_last(ctx, kernels[i], x, 2, 1, w.conv_b[i]));
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));  // [C, T, M3, n] → [M3, C, T, n]
  } else {
    for (int i = 0; i < 3; ++i) x = qwen_conv_stage(ctx, w.conv_w[i], w.conv_b[i], x);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [T, M3, C, n] → [M3, C, T, n]
  }
  return ggml_reshape_3d(ctx, x, x->ne[0] * x->ne[1], x->ne[2], n);
}

// The convolution stem, the subsampling projection and the per-chunk positions:
// [frames, M, 1, chunks] → [D, per_chunk, chunks], or null (logged).
ggml_tensor* qwen_conv_front(ggml_context* ctx, const Weights& w, ggml_tensor* mel, ggml_tensor* pos,
                             int32_t per_chunk, const char* label, ggml_tensor** subsample) {
  const int64_t T = qwen_halve3(static_cast<int32_t>(mel->ne[0]));
  if (T != per_chunk) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s post-conv W=%lld %s per_chunk_aftercnn=%lld", label,
                   static_cast<long long>(T),
                   std::string(label).find("batched") != std::string::npos ? "!=" : "does not match",
                   static_cast<long long>(per_chunk));
    return nullptr;
  }
  std::vector<ChannelsLastKernel> kernels;
  if (packed_products_for_rows(w.conv_w[0]->ne[3])) {
    for (ggml_tensor* k : w.conv_w) kernels.push_back(channels_last_kernel(ctx, k));
  }
  const int64_t chunks = mel->ne[3], group = qwen_stem_group(w, mel);
  std::vector<ggml_tensor*> parts;
  for (int64_t first = 0; first < chunks; first += group) {
    // Each group's stem is built whole before the next, so the allocator reuses its buffers.
    parts.push_back(qwen_stem_chunks(ctx, w, kernels, mel, first, std::min(group, chunks - first)));
  }
  // Joined pairwise, so no group's features are copied more than log2(groups) times.
  while (parts.size() > 1) {
    std::vector<ggml_tensor*> joined;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) joined.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 2));
    if (parts.size() % 2 != 0) joined.push_back(parts.back());
    parts.swap(joined);
  }
  ggml_tensor* x = set_name_if(linear(ctx, w.conv_out, parts.front(), nullptr), "enc.subsample.out");  // [D, T, chunks]
  if (subsample != nullptr) *subsample = x;
  return ggml_cont(ctx, ggml_add(ctx, x, pos));
}

// Blocks, final norm and projector over [D, T, B].
ggml_tensor* qwen_enc_tail(ggml_context* ctx, const Weights& w, const Hparams& hp, ggml_tensor* x, ggml_tensor* mask,
                           bool flash, EncoderGraph* named) {
  const int32_t n = static_cast<int32_t>(w.enc_layers.size());
  for (int32_t il = 0; il < n; ++il) {
    x = prenorm_encoder_block(ctx, x, mask, w.enc_layers[static_cast<size_t>(il)], hp.enc_n_heads, flash);
    if (named != nullptr) {
      if (il == 0) named->block0 = set_name_if(x, "enc.block.0.out");
      if (il == n - 1) named->block_last = set_name_if(x, ("enc.block." + std::to_string(il) + ".out").c_str());
    }
  }
  x = set_name_if(layer_norm_1e5(ctx, x, w.ln_post_w, w.ln_post_b), "enc.ln_post.out");
  if (named != nullptr) named->ln_post = x;
  x = gelu_exact(ctx, linear(ctx, w.proj1_w, x, w.proj1_b));
  return set_name_if(linear(ctx, w.proj2_w, x, w.proj2_b), "enc.proj.out");
}

}  // namespace

void set_stem_group_bytes_for_tests(size_t bytes) {
  stem_group_bytes.store(bytes == 0 ? kQwenStemGroupBytes : bytes, std::memory_order_relaxed);
}

ChunkGeometry chunk_geometry(int32_t frames, const Hparams& hp) {
  ChunkGeometry g;
  g.frames = frames;
  g.chunk_frames = 2 * hp.enc_n_window;
  if (frames <= 0 || hp.enc_n_window <= 0) return g;
  g.n_chunks = (frames + g.chunk_frames - 1) / g.chunk_frames;
  g.last_frames = frames - (g.n_chunks - 1) * g.chunk_frames;
  g.per_chunk_aftercnn = qwen_halve3(g.chunk_frames);
  g.last_aftercnn = qwen_halve3(g.last_frames);
  g.padded_tokens = g.n_chunks * g.per_chunk_aftercnn;
  g.valid_tokens = (g.n_chunks - 1) * g.per_chunk_aftercnn + g.last_aftercnn;
  g.unchunked_tokens = qwen_halve3(frames);
  return g;
}

void pack_mel_chunks(const float* mel, int32_t n_mels, int32_t n_frames, const ChunkGeometry& g,
                     std::vector<float>& out) {
  const size_t cf = static_cast<size_t>(std::max(g.chunk_frames, 0));
  out.assign(cf * static_cast<size_t>(std::max(n_mels, 0)) * static_cast<size_t>(std::max(g.n_chunks, 0)), 0.0f);
  for (int32_t c = 0; c < g.n_chunks; ++c) {
    const int32_t first = c * g.chunk_frames;
    const int32_t len = std::min(g.chunk_frames, n_frames - first);
    for (int32_t j = 0; j < n_mels && len > 0; ++j) {
      std::copy_n(mel + static_cast<size_t>(j) * n_frames + first, len,
                  out.begin() + static_cast<ptrdiff_t>((static_cast<size_t>(c) * n_mels + j) * cf));
    }
  }
}

std::vector<float> sinusoid_positions(int32_t width, int32_t count, double base) {
  std::vector<float> out(static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(count, 0)), 0.0f);
  if (width < 1 || count < 1 || width % 2 != 0) return out;
  const int32_t half = width / 2;
  if (half < 2) return out;  // the ladder divides by half - 1
  const double step = std::log(base) / (half - 1);
  for (int32_t p = 0; p < count; ++p) {
    for (int32_t k = 0; k < half; ++k) {
      const double a = p * std::exp(-k * step);
      out[static_cast<size_t>(p) * width + k] = static_cast<float>(std::sin(a));
      out[static_cast<size_t>(p) * width + half + k] = static_cast<float>(std::cos(a));
    }
  }
  return out;
}

std::vector<float> encoder_attention_mask(const ChunkGeometry& g) {
  const size_t n = static_cast<size_t>(std::max(g.valid_tokens, 0));
  return std::vector<float>(n * n, 0.0f);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const ChunkGeometry& geo,
                                 bool use_flash) {
  EncoderGraph g;
  g.geometry = geo;
  if (ctx == nullptr || geo.n_chunks <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void*>(ctx),
                   geo.n_chunks);
    return g;
  }
  const int64_t D = hp.enc_d_model;
  g.mel_in = qwen_enc_input(ctx, GGML_TYPE_F32, geo.chunk_frames, hp.enc_num_mel_bins, 1, geo.n_chunks, "enc.mel_in");
  g.pos_in = qwen_enc_input(ctx, GGML_TYPE_F32, D, geo.per_chunk_aftercnn, 1, 1, "enc.pos_emb.in");
  g.mask_in = qwen_enc_input(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, geo.valid_tokens, geo.valid_tokens, 1, 1,
                             "enc.attn_mask.in");
  ggml_tensor* x = qwen_conv_front(ctx, w, g.mel_in, ggml_reshape_2d(ctx, g.pos_in, D, geo.per_chunk_aftercnn),
                                   geo.per_chunk_aftercnn, "qwen3_asr encoder:", &g.subsample);
  if (x == nullptr) return g;
  x = ggml_reshape_2d(ctx, x, D, geo.padded_tokens);
  // The padded tail of the last chunk is dropped before the blocks.
  if (geo.valid_tokens < geo.padded_tokens) x = ggml_cont(ctx, ggml_view_2d(ctx, x, D, geo.valid_tokens, x->nb[1], 0));
  g.pos_add = set_name_if(x, "enc.pos_add.out");
  x = ggml_reshape_3d(ctx, x, D, geo.valid_tokens, 1);
  x = qwen_enc_tail(ctx, w, hp, x, g.mask_in, use_flash, &g);
  g.out = ggml_reshape_2d(ctx, x, x->ne[0], geo.valid_tokens);
  g.proj = g.out;
  ggml_set_output(g.out);
  g.graph = new_graph_for(ctx, kQwenEncNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

EncoderGraphBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                int32_t n_chunks_max, int32_t n_batch, bool use_flash) {
  EncoderGraphBatched g;
  if (ctx == nullptr || n_chunks_max <= 0 || n_batch <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
                   n_chunks_max, n_batch);
    return g;
  }
  const ChunkGeometry one = chunk_geometry(2 * hp.enc_n_window, hp);
  const int64_t D = hp.enc_d_model;
  g.n_batch = n_batch;
  g.n_chunks_max = n_chunks_max;
  g.per_chunk_aftercnn = one.per_chunk_aftercnn;
  g.t_max = one.per_chunk_aftercnn * n_chunks_max;
  g.mel_in = qwen_enc_input(ctx, GGML_TYPE_F32, 2 * hp.enc_n_window, hp.enc_num_mel_bins, 1,
                            static_cast<int64_t>(n_batch) * n_chunks_max, "enc.mel_in");
  g.pos_in = qwen_enc_input(ctx, GGML_TYPE_F32, D, g.per_chunk_aftercnn, 1, 1, "enc.pos_emb.in");
  g.mask_in = qwen_enc_input(ctx, use_flash ? GGML_TYPE_F16 : GGML_TYPE_F32, g.t_max, g.t_max, 1, n_batch,
                             "enc.attn_mask.in");
  ggml_tensor* x = qwen_conv_front(ctx, w, g.mel_in, ggml_reshape_2d(ctx, g.pos_in, D, g.per_chunk_aftercnn),
                                   g.per_chunk_aftercnn, "qwen3_asr encoder(batched):", nullptr);
  if (x == nullptr) return g;
  x = ggml_reshape_3d(ctx, x, D, g.t_max, n_batch);
  g.out = qwen_enc_tail(ctx, w, hp, x, g.mask_in, use_flash, nullptr);
  ggml_set_output(g.out);
  g.graph = new_graph_for(ctx, kQwenEncNodes);
  if (g.graph == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

}  // namespace transcribe::qwen3_asr
