#pragma once
// The granite_nar weight tensors: granite's encoder blocks and decoder layers under this family's
// names, the BPE CTC head, and the windowed cross-attention projector.

#include <vector>

#include <ggml.h>

#include "engine/include/transcribe.h"
#include "engine/models/granite/weights.h"
#include "engine/models/granite_nar/hparams.h"

namespace transcribe::granite_nar {

struct ProjectorBlockWeights {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
  ggml_tensor *v_w = nullptr, *v_b = nullptr, *o_w = nullptr, *o_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct ProjectorWeights {
  ggml_tensor *layer_proj_w = nullptr, *layer_proj_b = nullptr;  // [Ed · Ln, P], [P]
  ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
  ggml_tensor *out_linear_w = nullptr, *out_linear_b = nullptr;  // [P, Dl], [Dl]
  ggml_tensor* query = nullptr;                                  // [P, Bs / R, 1]
  ggml_tensor* window_positions = nullptr;                       // [P, Bs, 1]
  std::vector<ggml_tensor*> layer_norm_w, layer_norm_b;          // [Ed] per captured layer
  std::vector<ProjectorBlockWeights> blocks;
};

struct GraniteNarWeights {
  granite::EncoderWeights enc;
  ggml_tensor *ctc_bpe_w = nullptr, *ctc_bpe_b = nullptr;  // [H, Cb], [Cb]; null without the head
  ProjectorWeights prj;
  granite::DecoderWeights dec;  // the head is always the token embedding
};

// Every tensor of the file's table in table order (1 without a context; 4 after one error line).
transcribe_status bind_weights(ggml_context* ctx, const GraniteNarHParams& hp, GraniteNarWeights* w);

}  // namespace transcribe::granite_nar
