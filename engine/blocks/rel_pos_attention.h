#pragma once
// Square relative-position self-attention (Transformer-XL's, as the conformer encoders run it) in
// blocks of queries: each block's content scores and positional scores are products on the
// packed kernel, joined by the relative shift as the softmax reads them, so no tensor of
// T x (2T - 1) scores per head goes out to memory, and everything stays in F32.

#include <cstddef>
#include <cstdint>

#include <ggml.h>

#include "engine/blocks/attention.h"

namespace transcribe {

// softmax(scale · (Qu·K + shift(Qv·P))) · V, where shift gives query i and key j the position
// row T - 1 - i + j. qu, qv, k: [D, T, H, B] (views with contiguous rows allowed); vt: [T, D, H, B]
// (keys as columns); p: [D, L, H, 1] with L ≥ 2T - 1, row r the relative distance T - 1 - r (its
// first 2T - 1 rows are read). Returns [D, T, H, B]. Blocks are sized so that one block's scores
// stay within `block_bytes`; every value is the same whatever the block size.
ggml_tensor* rel_pos_attention_in_query_blocks(ggml_context* ctx, ggml_tensor* qu, ggml_tensor* qv, ggml_tensor* k,
                                               ggml_tensor* vt, ggml_tensor* p, float scale,
                                               size_t block_bytes = kAttentionScoreBlockBytes);

}  // namespace transcribe
