#pragma once
// Non-owning handles to the sortformer network's tensors, bound by name under a prefix (none in
// a sortformer file, the embedding family's for an embedded diarizer) straight into the records
// the shared blocks read.

#include <string>
#include <vector>

#include <ggml.h>

#include "engine/blocks/batch_norm.h"
#include "engine/blocks/conformer.h"
#include "engine/blocks/subsampling.h"
#include "engine/include/transcribe.h"
#include "engine/models/parakeet/encoder_weights.h"
#include "engine/models/sortformer/hparams.h"

namespace transcribe::sortformer {

// The file's batch norm sits in block.conv_ln_w / conv_ln_b; it is folded at load with the
// running statistics into block.bn_scale and block.bn_shift.
using SortformerLayerWeights = parakeet::ParakeetLayerWeights;

struct SortformerEncoderWeights {
  SubsamplingWeights pre_encode;
  std::vector<SortformerLayerWeights> layers;
};

struct TransformerLayerWeights {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
  ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr, *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct SortformerHeadWeights {
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;  // [D, C], [C]
  std::vector<TransformerLayerWeights> layers;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;                 // [C, C], [C]
  ggml_tensor *single_spk_w = nullptr, *single_spk_b = nullptr;  // [C, S], [S]
  ggml_tensor *spk_w = nullptr, *spk_b = nullptr;                // [2C, S], [S]: checked, never computed
};

// Encoder tensors by name, then by storage type and shape as parakeet's FastConformer binds them.
// 4 after "sortformer: missing conformer tensor <name>" or the binder's type or shape line; 1 for
// a null argument.
transcribe_status bind_encoder_weights(ggml_context* ctx, const std::string& prefix, const SortformerHParams& hp,
                                       SortformerEncoderWeights* w);

// Head tensors by name, shape and storage type (F32 vectors, matrices of a matrix type). 4 after
// "sortformer: missing tensor <name>", "sortformer: tensor <name> shape mismatch: have [a,b]
// want [c,d]" or the type line; 1 for a null argument.
transcribe_status bind_head_weights(ggml_context* ctx, const std::string& prefix, const SortformerHParams& hp,
                                    SortformerHeadWeights* w);

}  // namespace transcribe::sortformer
