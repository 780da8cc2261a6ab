#pragma once
// The granite5_ctc weight handles, bound by name and shape; the attention's into the shared
// Shaw block-attention record, the convolution module's batch norm into the shared folding
// record.

#include <vector>

#include <ggml.h>

#include "engine/blocks/batch_norm.h"
#include "engine/blocks/shaw_attention.h"
#include "engine/include/transcribe.h"
#include "engine/models/granite5_ctc/hparams.h"

namespace transcribe::granite5_ctc {

struct Granite5CtcFeedForward {
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
  ggml_tensor *w1 = nullptr, *b1 = nullptr, *w2 = nullptr, *b2 = nullptr;
};

struct Granite5CtcBlockWeights {
  Granite5CtcFeedForward ff1;
  ShawAttentionWeights attn;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
  ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr;  // [hidden, 2C], [2C]
  ggml_tensor* dw_w = nullptr;                     // [K, 1, C]
  BatchNormWeights bn;
  ggml_tensor *pw2_w = nullptr, *pw2_b = nullptr;  // [C, hidden], [hidden]
  FoldedBatchNorm bn_fused;                        // filled after the weights are loaded
  Granite5CtcFeedForward ff2;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct Granite5CtcWeights {
  ggml_tensor *input_w = nullptr, *input_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  ggml_tensor *bypass_w = nullptr, *bypass_b = nullptr;
  std::vector<Granite5CtcBlockWeights> blocks;
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
};

// Every tensor of the file's table, block by block. 1 without a context; 4 after the first
// failed lookup (one error line naming the tensor).
transcribe_status bind_weights(ggml_context* ctx, const Granite5CtcHParams& hp, Granite5CtcWeights* w);

}  // namespace transcribe::granite5_ctc
