#pragma once
// The medasr encoder graph: dense and two unpadded stride-2 convolutions, rotary conformer
// blocks with weighted residuals, the output norm and the CTC projection. It only adds nodes to
// the caller's context.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <ggml.h>

#include "engine/models/medasr/hparams.h"
#include "engine/models/medasr/weights.h"

namespace transcribe::medasr {

struct MedAsrEncoderGraph {
  ggml_tensor* mel_in = nullptr;          // [num_mels, T, B]
  ggml_tensor* positions = nullptr;       // I32 [T2]
  ggml_tensor* attn_pad_mask = nullptr;   // [T2, 1, 1, B], only for unequal lengths
  ggml_tensor* conv_pad_mask = nullptr;   // [T2, 1, B], only for unequal lengths
  ggml_tensor* enc_out = nullptr;         // "enc.out_norm.out" [hidden, T2, B]
  ggml_tensor* logits = nullptr;          // "enc.ctc_logits.raw" [vocab, T2, B]
  ggml_cgraph* graph = nullptr;
  int32_t frames = 0;  // T2
  std::vector<std::pair<std::string, ggml_tensor*>> dumps;

  bool ok() const { return mel_in != nullptr && positions != nullptr && logits != nullptr && graph != nullptr; }
};

// T: mel frames of the longest utterance. On failure one error line is logged (none for a clip
// too short for the subsampling, which callers refuse first) and the record is not ok().
MedAsrEncoderGraph build_encoder_graph(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHParams& hp, int32_t T,
                                       const char* backend_name, int32_t batch, bool unequal_lengths);

}  // namespace transcribe::medasr
