#pragma once
// A convolution module's batch norm folded at load into one scale and one shift per channel, so
// no run normalises with running statistics (the conformer block multiplies and adds them).

#include <cstdint>
#include <vector>

#include <ggml-cpp.h>

#include "engine/include/transcribe.h"

namespace transcribe {

// The norm's tensors as the model file holds them, [channels] each.
struct BatchNormWeights {
  ggml_tensor* weight = nullptr;
  ggml_tensor* bias = nullptr;
  ggml_tensor* running_mean = nullptr;
  ggml_tensor* running_var = nullptr;
};

// The folded pair of one norm: F32 [channels] tensors.
struct FoldedBatchNorm {
  ggml_tensor* scale = nullptr;  // weight / sqrt(running_var + eps)
  ggml_tensor* shift = nullptr;  // bias - running_mean * scale
};

// Folds every norm into new tensors held by a context and a buffer on `backend` that are handed
// to the caller; out[i] belongs to norms[i]. 0; out of memory; 4 when a norm's tensors cannot be
// read or do not hold `channels` values (after one error line prefixed with `label`).
transcribe_status fold_batch_norms(const std::vector<BatchNormWeights>& norms, int64_t channels, float eps,
                                   ggml_backend_t backend, const char* label, std::vector<FoldedBatchNorm>* out,
                                   ggml_context_ptr* ctx, ggml_backend_buffer_ptr* buffer);

}  // namespace transcribe
