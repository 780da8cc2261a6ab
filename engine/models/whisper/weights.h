#pragma once
// Non-owning handles to a whisper model's weight tensors, bound by name (names.h) with shape and
// type checks. The key projections have no bias.

#include <vector>

#include <ggml.h>

#include "engine/blocks/window_encoder.h"
#include "engine/include/transcribe.h"
#include "engine/models/whisper/hparams.h"

namespace transcribe::whisper {

// The encoder's layer and stem records are the shared window encoder's; the decoder's norms,
// attentions (q and v with a bias, k without) and feed-forwards use the same records.
using WhisperNorm = LayerNormWeights;
using WhisperAttention = MhaWeights;
using WhisperFfn = GeluFfnWeights;
using WhisperEncoderBlock = WindowEncoderLayer;

// The 24 handles of a decoder layer, in the file's order.
struct WhisperDecoderBlock {
  WhisperNorm norm_self;
  WhisperAttention self_attn;
  WhisperNorm norm_cross;
  WhisperAttention cross_attn;
  WhisperNorm norm_ffn;
  WhisperFfn ffn;
};

struct WhisperWeights {
  // The front-end tables are optional: without them the front end computes its own.
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;

  WindowEncoderWeights enc;

  ggml_tensor* token_embd = nullptr;  // also the output projection (tied)
  ggml_tensor* dec_pos_emb = nullptr;
  WhisperNorm dec_final_norm;
  std::vector<WhisperDecoderBlock> dec_blocks;
};

// 0, 1 without a context, or TRANSCRIBE_ERR_GGUF_LOAD after one line naming the tensor.
transcribe_status bind_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights* w);

}  // namespace transcribe::whisper
