#pragma once
// The gigaam weight handles, bound by name and shape into the shared blocks' records.

#include <vector>

#include <ggml.h>

#include "engine/blocks/conformer.h"
#include "engine/include/transcribe.h"
#include "engine/models/gigaam/hparams.h"

namespace transcribe::gigaam {

struct GigaamLstmWeights {
  ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
};

struct GigaamWeights {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *pre_conv0_w = nullptr, *pre_conv0_b = nullptr, *pre_conv2_w = nullptr, *pre_conv2_b = nullptr;
  std::vector<ConformerLayerWeights> blocks;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  ggml_tensor* pred_embed = nullptr;
  std::vector<GigaamLstmWeights> lstm;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr, *joint_pred_w = nullptr, *joint_pred_b = nullptr,
              *joint_out_w = nullptr, *joint_out_b = nullptr;
};

// Binds every tensor the head needs, in file-table order. 1 without a context; 4 after the
// first failed lookup's error line.
transcribe_status bind_weights(ggml_context* ctx, const GigaamHParams& hp, GigaamWeights* w);

}  // namespace transcribe::gigaam
