#pragma once
// Attention of one or a few queries per head (a decode step's, a speculative verify's) over cached
// keys and values, as a ggml custom op. ggml's fused kernel rounds the query to F16, spends most
// of a step's attention time on per-key bookkeeping and reads the keys again for every query row
// and head; this one scores every key with one F32 dot product for all the query heads of its KV
// head, takes the softmax in F32 and sums the value rows front to back, so the step reads the
// cache at close to memory speed. A lane's keys are cut into pieces of fixed positions that any
// thread takes, and the pieces' softmaxes joined, so the result is the same on any thread count,
// and a query's result the same whichever queries come with it.

#include <cstdint>

#include <ggml.h>

namespace transcribe {

// The most queries per head decode_attention takes.
constexpr int64_t kDecodeAttentionMaxQueries = 32;

// The result of ggml_flash_attn_ext(q, k, v, mask, scale) for up to kDecodeAttentionMaxQueries
// queries per head, or null when the operands do not suit the kernel: q F32 [D, n_q, H, L];
// k [D, n_kv, H_kv, L_k] and v [D_v, n_kv, H_kv, L_k], F16 or F32 (views of a cache allowed), H a
// multiple of H_kv, L_k 1 or L; mask null or F16 [n_kv, ≥ n_q, M2, M3] (row i for query i; M2,
// M3 1 or the head and lane counts); a CPU with AVX2, FMA and F16C. Returns F32
// [D_v, H, n_q, L]. A row whose every key is masked out gives zeros.
ggml_tensor* decode_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              float scale);

// Whether decode_attention takes AVX-512's registers and widths on a CPU that has them (it does
// unless told otherwise). Its results are the same bits either way; the switch lets a test hold
// it to that on such a CPU.
void decode_attention_allow_avx512(bool allow);

}  // namespace transcribe
