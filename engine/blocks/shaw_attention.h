#pragma once
// Block-wise self-attention with Shaw relative positions (the granite conformer): frames are cut
// into blocks of c frames and every block attends only within itself.

#include <cstdint>

#include <ggml.h>

namespace transcribe {

struct ShawAttentionWeights {
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
  ggml_tensor* q_w = nullptr;       // [D, H · d_head]
  ggml_tensor* kv_w = nullptr;      // [D, 2 · H · d_head]: keys, then values
  ggml_tensor* rel_table = nullptr;  // [d_head, n_distances]
  ggml_tensor *out_w = nullptr, *out_b = nullptr;  // out_b optional
};

// Block size in the low 32 bits, block count in the high 32 bits.
inline int64_t shaw_blocks(int32_t block_size, int32_t n_blocks) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(block_size)) |
                              (static_cast<uint64_t>(static_cast<uint32_t>(n_blocks)) << 32));
}

// X [n, m, b, c] -> [n, m, b, c] with each row's relative positions turned absolute.
ggml_tensor* shaw_rel_to_abs(ggml_context* ctx, ggml_tensor* x);

namespace granite_conformer {

// x [D, T_enc, B]; zero_pad [D, n·c - T_enc, B] (needed when T_enc < n·c); rel_idx I32 [c·c]
// distance index of (query i, key j) at i·c + j; block_mask additive [c, c, n·B];
// dist_rows I32 [n_dist] or null. Returns [H · d_head, T_enc, B] projected by out_w, or null
// (logged) when padding is needed and missing.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* rel_idx,
                             ggml_tensor* block_mask, const ShawAttentionWeights& w, int32_t n_heads,
                             int32_t d_head, float eps, int64_t blocks, int64_t T_enc, ggml_tensor* dist_rows);

}  // namespace granite_conformer

}  // namespace transcribe
