#pragma once
// The medasr weight handles, bound by name and shape straight into the shared conformer layer
// record; each block's raw batch norm is kept beside it until the load folds it.

#include <vector>

#include <ggml.h>

#include "engine/blocks/batch_norm.h"
#include "engine/blocks/conformer.h"
#include "engine/include/transcribe.h"
#include "engine/models/medasr/hparams.h"

namespace transcribe::medasr {

struct MedAsrWeights {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *dense0_w = nullptr, *dense0_b = nullptr;
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr;
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor *dense1_w = nullptr, *dense1_b = nullptr;
  std::vector<ConformerLayerWeights> blocks;  // bn_scale and bn_shift filled by the folding
  ggml_tensor* out_norm = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;  // [1, hidden, vocab], [vocab]
};

// Every tensor of the file's table, block by block; each block's raw batch norm goes to
// `raw_norms` (one entry per block). 1 without a context; 4 after the first failed lookup.
transcribe_status bind_weights(ggml_context* ctx, const MedAsrHParams& hp, MedAsrWeights* w,
                               std::vector<BatchNormWeights>* raw_norms);

}  // namespace transcribe::medasr
