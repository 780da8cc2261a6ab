#pragma once
// The granite weight tensors, bound by name and shape from the file's tensor descriptions: the
// conformer blocks straight into the shared conformer, Shaw-attention and batch-norm records
// (the folded norm is filled in after loading), the Q-Former layers and the decoder layers.

#include <vector>

#include <ggml.h>

#include "engine/blocks/batch_norm.h"
#include "engine/blocks/conformer.h"
#include "engine/blocks/shaw_attention.h"
#include "engine/core/weights.h"
#include "engine/include/transcribe.h"
#include "engine/models/granite/hparams.h"
#include "engine/models/granite/names.h"

namespace transcribe::granite {

// One conformer block: feed-forwards, convolution module (its bn_scale / bn_shift are the
// folded norm) and final norm in the shared record, the attention in the Shaw record.
struct EncoderBlockWeights {
  ConformerLayerWeights conf;
  ShawAttentionWeights attn;
  BatchNormWeights bn;
};

struct EncoderWeights {
  ggml_tensor *input_w = nullptr, *input_b = nullptr;    // [Din, H], [H]
  ggml_tensor *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;  // [H, C], [C]
  ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;  // [C, H], [H]
  std::vector<EncoderBlockWeights> blocks;
};

struct QformerLayerWeights {
  ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr, *self_k_w = nullptr, *self_k_b = nullptr;
  ggml_tensor *self_v_w = nullptr, *self_v_b = nullptr, *self_out_w = nullptr, *self_out_b = nullptr;
  ggml_tensor *norm_self_w = nullptr, *norm_self_b = nullptr;
  ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr, *cross_k_w = nullptr, *cross_k_b = nullptr;
  ggml_tensor *cross_v_w = nullptr, *cross_v_b = nullptr, *cross_out_w = nullptr, *cross_out_b = nullptr;
  ggml_tensor *norm_cross_w = nullptr, *norm_cross_b = nullptr;
  ggml_tensor *ffn_up_w = nullptr, *ffn_up_b = nullptr, *ffn_down_w = nullptr, *ffn_down_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
};

struct ProjectorWeights {
  ggml_tensor* query = nullptr;  // [P, 3, 1]
  ggml_tensor *linear_w = nullptr, *linear_b = nullptr;  // [P, D], [D]
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
  std::vector<QformerLayerWeights> layers;
};

struct DecoderLayerWeights {
  ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;  // [D]
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
  ggml_tensor* gate_up = nullptr;  // [D, 2 · Di], gate rows first; filled by the packing at load
};

struct DecoderWeights {
  ggml_tensor* token_embd = nullptr;  // [D, V]
  std::vector<DecoderLayerWeights> layers;
  ggml_tensor* output_norm = nullptr;  // [D]
  ggml_tensor* output = nullptr;       // [D, V]; null: the head is token_embd
  ggml_tensor* head() const { return output != nullptr ? output : token_embd; }
};

struct GraniteWeights {
  EncoderWeights enc;
  ProjectorWeights prj;
  DecoderWeights dec;
};

// One encoder block's tensors under the family's names.
void bind_encoder_block(WeightBinder& b, const EncoderShape& e, const names::EncoderBlockNames& n, int il,
                        EncoderBlockWeights* w);
// The decoder layers, the token embedding and the output norm (the head is the caller's: the
// families differ). With `packable`, a layer whose gate and up differ in type (they are packed
// into one tensor) fails with 4 under `label`.
transcribe_status bind_decoder(WeightBinder& b, const DecoderShape& d, const char* label, bool packable,
                               DecoderWeights* w);

// Every tensor of the Weights table in table order (1 without a context; 4 after one error line).
transcribe_status bind_weights(ggml_context* ctx, const GraniteHParams& hp, GraniteWeights* w);

}  // namespace transcribe::granite
