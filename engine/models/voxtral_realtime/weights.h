#pragma once
// The voxtral_realtime weight tensors, bound by name and shape from the file's tensor
// descriptions straight into the records the graphs read.

#include <vector>

#include <ggml.h>

#include "engine/blocks/stacking_projector.h"
#include "engine/decoding/speech_lm.h"
#include "engine/include/transcribe.h"
#include "engine/models/voxtral_realtime/hparams.h"

namespace transcribe::voxtral_realtime {

// One causal encoder layer: RMS norms, attention with query and value biases (no key bias) and a
// biased output, and a gated SiLU feed-forward whose down projection carries a bias.
struct EncoderLayer {
  ggml_tensor* norm_attn = nullptr;  // [D]
  ggml_tensor* q_w = nullptr;        // [D, H·hd]
  ggml_tensor* q_b = nullptr;        // [H·hd]
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;  // [H·hd, D]
  ggml_tensor* out_b = nullptr;  // [D]
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* gate = nullptr;  // [D, F]
  ggml_tensor* up = nullptr;
  ggml_tensor* down_w = nullptr;  // [F, D]
  ggml_tensor* down_b = nullptr;  // [D]
};

// What a decoder layer holds besides its record in Weights::dec: the gate and up halves (packed
// into the record's ffn_gate_up at load) and the two linears of its time conditioning.
struct DecoderLayer {
  ggml_tensor* gate = nullptr;  // [E, I]
  ggml_tensor* up = nullptr;
  ggml_tensor* ada_1 = nullptr;  // [E, A]
  ggml_tensor* ada_2 = nullptr;  // [A, E]
};

struct Weights {
  ggml_tensor* conv0_w = nullptr;  // [3, M, D]
  ggml_tensor* conv0_b = nullptr;
  ggml_tensor* conv1_w = nullptr;  // [3, D, D]
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<EncoderLayer> enc_layers;
  StackingProjectorWeights proj;  // [ds·D, E] and [E, E]
  // Token embedding (also the head), per-layer norms and projections, output norm.
  speech_lm::DecoderWeights dec;
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* time_inv_freq = nullptr;  // [embed_dim / 2]
};

// Binds every tensor in the file's table order (4 with the core's message on the first that
// fails, or when a layer's gate and up halves differ in type; no context: 1).
transcribe_status bind_weights(ggml_context* ctx, const Hparams& hp, Weights* w);

}  // namespace transcribe::voxtral_realtime
