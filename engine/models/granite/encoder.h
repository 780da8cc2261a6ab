#pragma once
// The granite audio encoder and Q-Former projector: log-mel frames stacked two at a time, a
// conformer with block-wise Shaw attention and a mid-depth CTC bypass, and a windowed Q-Former
// that turns each window of encoder frames into a few audio embeddings of the decoder's width.
// The stacking, the position rows, the block mask and the conformer block serve granite_nar too.
// Graph builders only add nodes to the caller's context; a record without a graph means failure
// (logged).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <ggml.h>

#include "engine/frontends/mel_frontend.h"
#include "engine/models/granite/hparams.h"
#include "engine/models/granite/weights.h"

namespace transcribe::granite {

// Log-mel features of one utterance stacked two frames a row: *frames rows of 2 · num_mels
// values (frame 2i, then frame 2i + 1), row major. 1 for no samples or fewer than two mel frames
// (an odd last frame is dropped); the front end's own status; 4 for a short mel buffer.
transcribe_status mel_and_stack(const MelFrontend& frontend, const float* samples, int32_t n_samples,
                                int32_t n_threads, std::vector<float>* out, int32_t* frames);

// Row k of each block's relative-position table for the distance L − 1 − k (clamped to ±L),
// k = 0 .. 2L − 2.
std::vector<int32_t> rel_pos_rows(int32_t L, int32_t max_pos_emb);

// L × L additive mask hiding key columns valid .. L − 1 (all zero for valid <= 0 or >= L).
std::vector<float> last_block_mask(int32_t L, int32_t valid);

// The inputs every granite encoder graph reads, created (named, marked as inputs) for T frames.
struct EncoderInputs {
  ggml_tensor* mel_in = nullptr;      // F32 [Din, T]
  ggml_tensor* pos_rows = nullptr;    // I32 [2L − 1]
  ggml_tensor* block_mask = nullptr;  // F32 [L, L, B]
  ggml_tensor* zero_pad = nullptr;    // F32 [H, B·L − T]; null when L divides T
  int32_t T = 0;
  int32_t n_blocks = 0;    // B = ceil(T / L)
  int32_t last_valid = 0;  // frames of the last block
};
EncoderInputs encoder_inputs(ggml_context* ctx, const EncoderShape& e, int32_t T);

// Fills the inputs after allocation: the stacked features, the position rows, the mask (zero
// but for the last block's padded keys) and the zero padding.
void upload_encoder_inputs(const EncoderInputs& in, const EncoderShape& e, const std::vector<float>& stacked);

// Named intermediate tensors of a graph kept for the dump hooks.
using DumpList = std::vector<std::pair<std::string, ggml_tensor*>>;

// One conformer block over x [H, T]: half-step feed-forward, Shaw block attention, convolution
// module with the folded batch norm, half-step feed-forward, final norm. With `taps`, block 0's
// stages are named "<prefix>.post_ff1" ... "<prefix>.post_ff2" and kept. Null when the
// attention refuses its inputs (logged).
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const EncoderBlockWeights& w, const EncoderShape& e,
                           const EncoderInputs& in, DumpList* taps = nullptr, const char* prefix = nullptr);

// x + W_bypass · softmax(W_ctc · x + b) + b; *logits and *probs (when given) receive the CTC
// logits and their softmax.
ggml_tensor* ctc_bypass(ggml_context* ctx, ggml_tensor* x, const EncoderWeights& w, ggml_tensor** logits,
                        ggml_tensor** probs = nullptr);

// Attention of queries x [P, n_q, N] over src [S, n_k, N] within each of the N windows: heads of
// P / n_heads values, scores scaled by 1 / sqrt(head size), softmax, no mask; biases on every
// projection. Returns the output projection [P, n_q, N].
ggml_tensor* window_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, ggml_tensor* wq, ggml_tensor* bq,
                              ggml_tensor* wk, ggml_tensor* bk, ggml_tensor* wv, ggml_tensor* bv, ggml_tensor* wo,
                              ggml_tensor* bo, int32_t n_heads);

// Names t and keeps it for dumping when dumping is on (a graph output then).
ggml_tensor* keep_for_dump(DumpList* dumps, ggml_tensor* t, const std::string& name);

struct EncoderGraph {
  EncoderInputs in;
  ggml_tensor* out = nullptr;  // F32 [Pe, T]
  DumpList dumps;
  ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t T);

struct ProjectorGraph {
  ggml_tensor* enc_in = nullptr;   // F32 [Pe, T]
  ggml_tensor* enc_pad = nullptr;  // F32 [Pe, N·W − T]; null when W divides T
  ggml_tensor* out = nullptr;      // F32 [D, N·Q]
  ggml_tensor* qformer_out = nullptr;  // [P, Q, N]
  int32_t n_windows = 0;
  int32_t per_window = 0;
  int32_t n_tokens = 0;
  ggml_cgraph* graph = nullptr;
};

ProjectorGraph build_projector(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp, int32_t T);

}  // namespace transcribe::granite
