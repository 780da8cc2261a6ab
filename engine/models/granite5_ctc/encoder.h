#pragma once
// The granite5_ctc encoder: stacked log-mel and delta features, and the conformer CTC graph with
// block-local Shaw attention, in-block subsampling and self-conditioned CTC. The graph builder
// only adds nodes to the caller's context.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <ggml.h>

#include "engine/frontends/mel_frontend.h"
#include "engine/models/granite5_ctc/hparams.h"
#include "engine/models/granite5_ctc/weights.h"

namespace transcribe::granite5_ctc {

// One distinct sequence length met across the blocks, with the masks of that depth.
struct Granite5CtcLengthBucket {
  int32_t T = 0;
  int32_t n_blocks = 0;                // ceil(T / context_size)
  ggml_tensor* pad_mask = nullptr;     // [c, c, n_blocks · B], additive
  ggml_tensor* zero_pad = nullptr;     // [hidden, n_blocks · c − T, B]; only when T % c != 0
  ggml_tensor* frame_mask = nullptr;   // [1, T, B]; only for a batch of unequal lengths
};

struct Granite5CtcEncoderGraph {
  ggml_tensor* mel_in = nullptr;    // [input_dim, T_enc, B]
  ggml_tensor* pos_rows = nullptr;  // I32 [2c − 1]
  std::vector<Granite5CtcLengthBucket> buckets;
  std::vector<int32_t> block_bucket;  // per block
  ggml_tensor* enc_out = nullptr;
  ggml_tensor* logits = nullptr;  // [output_dim, L, B]
  ggml_cgraph* graph = nullptr;
  int32_t final_frames = 0;
  int32_t batch = 0;
  std::vector<int32_t> final_lengths;  // per utterance
  std::vector<std::pair<std::string, ggml_tensor*>> dumps;

  bool ok() const { return mel_in != nullptr && enc_out != nullptr && logits != nullptr && graph != nullptr; }
};

// Features of one clip: T / 2 stacked frames of input_dim values, frame major, into *out and
// their count into *frames. 1 for no samples or fewer than one hop; the front end's status; 4
// for a front-end result of the wrong shape (after an error line).
transcribe_status compute_features(const MelFrontend& frontend, const Granite5CtcHParams& hp, const float* samples,
                                   int32_t n_samples, int32_t n_threads, std::vector<float>* out, int32_t* frames);

// `lengths` holds the stacked frame count of each utterance (empty: one utterance of T_enc).
// On failure one error line is logged and the record is not ok().
Granite5CtcEncoderGraph build_encoder_graph(ggml_context* ctx, const Granite5CtcWeights& w,
                                            const Granite5CtcHParams& hp, int32_t T_enc,
                                            const std::vector<int32_t>& lengths);

// Uploads the position rows and every bucket's masks for `lengths` (empty: all of T_enc).
void upload_encoder_inputs(const Granite5CtcEncoderGraph& g, const Granite5CtcHParams& hp, int32_t T_enc,
                           const std::vector<int32_t>& lengths);

}  // namespace transcribe::granite5_ctc
