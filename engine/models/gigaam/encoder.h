#pragma once
// The gigaam encoder graph: two stride-2 convolutions over time, then conformer blocks whose
// self-attention rotates the normalised input (neox layout, base 5000) before the query and key
// projections. It only adds nodes to the caller's context.

#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/blocks/encoder_taps.h"
#include "engine/models/gigaam/hparams.h"
#include "engine/models/gigaam/weights.h"

namespace transcribe::gigaam {

struct GigaamEncoderGraph {
  ggml_tensor* mel_in = nullptr;         // "mel.in" [T, num_mels, B]
  ggml_tensor* mask_s1 = nullptr;        // [(T-1)/2+1, 1, B], batches of unequal lengths only
  ggml_tensor* mask_s2 = nullptr;        // [(T-1)/4+1, 1, B]
  ggml_tensor* attn_pad_mask = nullptr;  // additive [T', 1, 1, B]
  ggml_tensor* conv_pad_mask = nullptr;  // [T', 1, B, 1]
  ggml_tensor* positions = nullptr;      // "enc.positions" I32 [T']
  EncoderTaps taps;                      // subsampling output, block 0 stages, middle and last blocks
  std::vector<ggml_tensor*> block_outs;
  ggml_tensor* encoded = nullptr;  // "rnnt.encoded" [d_model, T', B]
  ggml_tensor* out = nullptr;      // "enc.out" [T', d_model, B]
  ggml_cgraph* graph = nullptr;

  bool ok() const { return mel_in != nullptr && out != nullptr && encoded != nullptr && graph != nullptr; }
};

struct GigaamEncoderOptions {
  int32_t n_mel_frames = 0;
  const char* device_name = nullptr;  // the primary back end's
  int32_t batch = 1;
  bool use_masks = false;  // a batch whose utterances differ in length
};

// Encoder frames after the subsampling of `n_mel_frames` (odd kernels).
inline int32_t subsampled_length(int32_t n_mel_frames) { return (n_mel_frames - 1) / 4 + 1; }

// On failure one error line is logged and the record is not ok().
GigaamEncoderGraph build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp,
                                       const GigaamEncoderOptions& options);

// Ones for each utterance's valid frames at subsampling stage 1 or 2, zeros after, in a mask of
// the tensor's width.
void fill_subsampling_mask(ggml_tensor* mask, const std::vector<int32_t>& mel_frames, int stage);

}  // namespace transcribe::gigaam
