/*
 * Turns each batch norm's weight, bias, running mean and running variance into one scale and one
 * shift per channel, leaving x · scale + shift to apply. The tensors are described first, then
 * given storage in one backend buffer, and only then filled from values computed on the host. The
 * context and buffer go to the caller and must outlive the tensors in `out`.
 */
#include "engine/blocks/batch_norm.h"

#include <cmath>

#include "engine/core/log.h"
#include "engine/core/weights.h"

namespace transcribe {

// On an error `out` may already hold tensors with unwritten values, so use it only after
// TRANSCRIBE_OK.
transcribe_status fold_batch_norms(const std::vector<BatchNormWeights>& norms, int64_t channels, float eps,
                                   ggml_backend_t backend, const char* label, std::vector<FoldedBatchNorm>* out,
                                   ggml_context_ptr* ctx, ggml_backend_buffer_ptr* buffer) {
  out->assign(norms.size(), FoldedBatchNorm{});
  const size_t n_tensors = 2 * norms.size() + 2;
  // With no_alloc the context needs room for tensor descriptors only.
  ctx->reset(ggml_init({.mem_size = ggml_tensor_overhead() * n_tensors, .mem_buffer = nullptr, .no_alloc = true}));
  if (*ctx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: BatchNorm-fusion context allocation failed — out of memory.", label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  for (FoldedBatchNorm& f : *out) {
    f.scale = ggml_new_tensor_1d(ctx->get(), GGML_TYPE_F32, channels);
    f.shift = ggml_new_tensor_1d(ctx->get(), GGML_TYPE_F32, channels);
  }
  buffer->reset(ggml_backend_alloc_ctx_tensors(ctx->get(), backend));
  if (*buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: BatchNorm-fusion buffer allocation failed — out of memory.", label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const auto c = static_cast<size_t>(channels);
  std::vector<float> g, b, mu, var, scale(c), shift(c);
  for (size_t i = 0; i < norms.size(); ++i) {
    const BatchNormWeights& n = norms[i];
    if (!read_tensor_to_f32(n.weight, &g, label) || !read_tensor_to_f32(n.bias, &b, label) ||
        !read_tensor_to_f32(n.running_mean, &mu, label) || !read_tensor_to_f32(n.running_var, &var, label)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // The loop below indexes all four vectors up to c, so a shorter one would be read past its
    // end.
    if (g.size() != c || b.size() != c || mu.size() != c || var.size() != c) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: batch norm %zu does not hold %lld channels", label, i,
                     static_cast<long long>(channels));
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    for (size_t k = 0; k < c; ++k) {
      // With g = 2, var = 4, b = 1, mu = 3 and eps negligible, scale is 1 and shift −2: x = 5
      // gives 3, as does 2 · (5 − 3) / 2 + 1.
      scale[k] = g[k] / std::sqrt(var[k] + eps);
      shift[k] = b[k] - mu[k] * scale[k];
    }
    ggml_backend_tensor_set((*out)[i].scale, scale.data(), 0, c * sizeof(float));
    ggml_backend_tensor_set((*out)[i].shift, shift.data(), 0, c * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
