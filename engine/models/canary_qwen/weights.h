#pragma once
// The canary_qwen weight tensors, bound by name, type and shape from the file's tensor
// descriptions straight into the records the shared builders read, and the load-time steps that
// prepare them: batch-norm folding, F32 copies of F16 convolution weights (every device) and of
// BF16 linear weights (CPU only), and the packed gate/up projections.

#include <vector>

#include <ggml-cpp.h>
#include <ggml.h>

#include "engine/blocks/subsampling.h"
#include "engine/core/backend.h"
#include "engine/decoding/causal_lm.h"
#include "engine/decoding/speech_lm.h"
#include "engine/include/transcribe.h"
#include "engine/models/canary_qwen/hparams.h"
#include "engine/models/parakeet/hparams.h"
#include "engine/models/parakeet/weights.h"

namespace transcribe::canary_qwen {

struct DecoderFfn {
  ggml_tensor* gate = nullptr;  // [E, I]; packed with `up` into the layer's ffn_gate_up at load
  ggml_tensor* up = nullptr;
};

struct Weights {
  SubsamplingWeights pre_encode;
  // Each layer's conformer record; its bn_scale and bn_shift are the folded batch norm.
  std::vector<parakeet::ParakeetLayerWeights> enc_layers;
  ggml_tensor* proj_w = nullptr;  // [D, P]
  ggml_tensor* proj_b = nullptr;  // [P]
  // The token embedding (also the head), the layers and the output norm.
  speech_lm::DecoderWeights dec;
  std::vector<DecoderFfn> dec_ffn;
};

// The encoder's sizes as parakeet's binders and builders read them.
parakeet::ParakeetHParams encoder_view(const Hparams& hp);

// Binds every tensor: the pre-encode, each encoder layer, the projection, the token embedding,
// the output norm, each decoder layer. 1 for a null context; 4 after the core's line naming the
// first tensor that is missing or of a wrong type or shape.
transcribe_status bind_weights(ggml_context* ctx, const Hparams& hp, Weights* w);

// What the load-time steps make: each context and buffer holds the new tensors its step put in
// the weight slots.
struct PreparedWeights {
  ggml_context_ptr folded_ctx;
  ggml_backend_buffer_ptr folded_buffer;
  ggml_context_ptr conv_f32_ctx;
  ggml_backend_buffer_ptr conv_f32_buffer;
  ggml_context_ptr linear_f32_ctx;
  ggml_backend_buffer_ptr linear_f32_buffer;
  PackedWeights packed;
};

// Folds every encoder layer's batch norm (epsilon 1e-5) into the scale and shift the conformer
// block reads, on the last back end of the selection (the CPU). 0, 7, or 4 for statistics that
// cannot be read.
transcribe_status fold_batch_norm(Weights* w, const Hparams& hp, const BackendSelection& selection,
                                  PreparedWeights* out);
// F32 copies of the F16 pointwise and depthwise convolution weights, on every device.
transcribe_status promote_conv_weights_f32(Weights* w, const BackendSelection& selection, PreparedWeights* out);
// F32 copies of the BF16 linear weights on a CPU device: the pre-encode output, nine per encoder
// layer, the projection, the token embedding and seven per decoder layer.
transcribe_status promote_bf16_linear_weights_f32(Weights* w, const BackendSelection& selection,
                                                  PreparedWeights* out);
// The core's gate/up packing of every decoder layer (from the F32 copies where there are any).
transcribe_status pack_decoder_ffn(Weights* w, const Hparams& hp, ggml_backend_t backend, PreparedWeights* out);

}  // namespace transcribe::canary_qwen
