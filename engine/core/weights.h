#pragma once
// Binding a family's weight tensors and filling them from the model file.

#include <cstdint>
#include <utility>
#include <vector>

#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>

#include "engine/include/transcribe.h"

struct transcribe_load_context;

namespace transcribe {

struct BackendSelection;

// The named tensor when its type is one of `types` and its extents (innermost first) equal
// `ne` for the first `n_ne` dimensions, with every further extent 1; otherwise null after one
// error line prefixed with `label`. An expected extent below 0 is not checked.
ggml_tensor* get_tensor_checked(ggml_context* ctx, const char* name, const int32_t* types,
                                size_t n_types, const int64_t* ne, size_t n_ne, const char* label);

// Reads every tensor of `weights` (in creation order) from the file into its back-end buffer.
// 0, or TRANSCRIBE_ERR_GGUF_LOAD after one error line.
transcribe_status load_tensor_data(const transcribe_load_context* lctx, const gguf_context* gguf,
                                   ggml_context* weights, const char* label);

// Result codes of read_tensor_f32.
enum ReadTensorResult : int {
  kTensorRead = 0,
  kTensorAbsent = 1,
  kTensorNotF32 = 2,
  kTensorWrongSize = 3,
  kTensorInputError = 4,
};

// One small F32 tensor into host memory. expected_count 0 accepts any element count.
int read_tensor_f32(const gguf_context* gguf, const transcribe_load_context* lctx, const char* name,
                    size_t expected_count, const char* label, std::vector<float>* out);

// { where the model keeps the tensor pointer, the F16 source tensor }.
using PromotionList = std::vector<std::pair<ggml_tensor**, ggml_tensor*>>;

// On a CPU primary, replaces F16 pointwise-convolution weights by F32 copies held in a new
// context and buffer handed to the caller. 0, or TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status promote_conv_pw_weights_f32(const BackendSelection& selection,
                                              const PromotionList& list, const char* label,
                                              ggml_context** out_ctx,
                                              ggml_backend_buffer_t* out_buffer);

}  // namespace transcribe
