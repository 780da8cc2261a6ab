#pragma once
// Non-owning handles to a whisper model's weight tensors, bound by name (names.h) with shape and
// type checks. The key projections have no bias.

#include <vector>

#include <ggml.h>

#include "engine/include/transcribe.h"
#include "engine/models/whisper/hparams.h"

namespace transcribe::whisper {

struct WhisperNorm {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
};

// q and v have a bias, k has none.
struct WhisperAttention {
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
};

struct WhisperFfn {
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
};

// The 15 handles of an encoder layer, in the file's order.
struct WhisperEncoderBlock {
  WhisperNorm norm_attn;
  WhisperAttention attn;
  WhisperNorm norm_ffn;
  WhisperFfn ffn;
};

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

  ggml_tensor* conv0_w = nullptr;
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* enc_pos_emb = nullptr;
  WhisperNorm enc_final_norm;
  std::vector<WhisperEncoderBlock> enc_blocks;

  ggml_tensor* token_embd = nullptr;  // also the output projection (tied)
  ggml_tensor* dec_pos_emb = nullptr;
  WhisperNorm dec_final_norm;
  std::vector<WhisperDecoderBlock> dec_blocks;
};

// 0, 1 without a context, or TRANSCRIBE_ERR_GGUF_LOAD after one line naming the tensor.
transcribe_status bind_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights* w);

}  // namespace transcribe::whisper
