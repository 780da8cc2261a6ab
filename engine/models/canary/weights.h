#pragma once
// Binding a canary file's tensors by name, type and shape into the network record the graphs read.
#include <ggml.h>

#include "engine/include/transcribe.h"
#include "engine/models/canary/hparams.h"
#include "engine/models/canary/network.h"

namespace transcribe::canary {

// The FastConformer view of the encoder sizes (every bias present, batch-norm convolution norm,
// unlimited attention context).
parakeet::ParakeetHParams encoder_view(const CanaryHparams& hp);

// Fills the network's sizes and binds every tensor the file must hold. 1 for a null argument; 4
// after one error line naming a missing or mismatched tensor.
transcribe_status bind_weights(ggml_context* ctx, const CanaryHparams& hp, EncDecNetwork* net);

}  // namespace transcribe::canary
