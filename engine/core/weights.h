#pragma once
// Binding a family's weight tensors and filling them from the model file.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <ggml-cpp.h>

#include "engine/include/transcribe.h"

struct transcribe_load_context;

namespace transcribe {

struct BackendSelection;

// The named tensor when its type is one of `types` and its extents (innermost first) equal
// `ne` for the first `n_ne` dimensions, with every further extent 1; otherwise null after one
// error line prefixed with `label`. An expected extent of -1 is not checked; one below that is
// refused.
ggml_tensor* get_tensor_checked(ggml_context* ctx, const char* name, const int32_t* types,
                                size_t n_types, const int64_t* ne, size_t n_ne, const char* label);

// The storage types a family accepts for a tensor: F32 for vectors (biases, norms), F32 or F16
// for convolution kernels, F32, F16, BF16 and the legacy and K quantisations for matrices, and
// any float or quantised type for a table read by rows (a token embedding, often also the head).
enum class TensorKind { vector, conv, matrix, rows };

// True when `t` is stored in a type of `kind`; otherwise false after one error line prefixed
// with `label` (`tensor "<name>" type mismatch: expected one of {f32, f16}, got i32`).
bool check_tensor_type(const ggml_tensor* t, TensorKind kind, const char* label);

// Binds a family's tensors one after another with get_tensor_checked; after the first failure
// (one error line naming the tensor) every later bind is skipped, so a caller checks once.
class WeightBinder {
 public:
  // `prefix` goes before every name (a network stored inside another family's file).
  WeightBinder(ggml_context* ctx, const char* label, std::string prefix = {})
      : ctx_(ctx), label_(label), prefix_(std::move(prefix)) {}

  // Binds `name` (a "%d" in it is filled with `index`) into *slot, null on failure. False once
  // anything failed.
  bool bind(ggml_tensor** slot, TensorKind kind, std::initializer_list<int64_t> ne, const char* name,
            int index = -1);
  bool failed() const { return failed_; }
  // Stops the binding after the caller's own error line (a setting the tensors cannot serve).
  void fail() { failed_ = true; }
  const char* label() const { return label_; }

 private:
  ggml_context* ctx_;
  const char* label_;
  std::string prefix_;
  bool failed_ = false;
};

// True when no value of the tensor data is NaN or infinite: every element of a float type, every
// block scale of a quantised one (their integer parts cannot be). One pass at memory speed.
bool tensor_values_finite(ggml_type type, const void* data, size_t nbytes);

// Reads every tensor of `weights` (in creation order) from the file into its back-end buffer,
// refusing a tensor that holds a NaN or an infinity: one such weight spreads through every
// frame of a graph. 0, or TRANSCRIBE_ERR_GGUF_LOAD after one error line.
transcribe_status load_tensor_data(const transcribe_load_context* lctx, const gguf_context* gguf,
                                   ggml_context* weights, const char* label);

// Result codes of read_tensor_f32.
enum ReadTensorResult : int {
  kTensorRead = 0,
  kTensorAbsent = 1,
  kTensorNotF32 = 2,
  kTensorWrongSize = 3,
  kTensorInputError = 4,
  kTensorNotFinite = 5,
};

// One small F32 tensor into host memory, refused (kTensorNotFinite) when it holds a NaN or an
// infinity. expected_count 0 accepts any element count.
int read_tensor_f32(const gguf_context* gguf, const transcribe_load_context* lctx, const char* name,
                    size_t expected_count, const char* label, std::vector<float>* out);

// A bound tensor's values as host floats (converted with the type's to-float routine when it is
// not F32; *out resized to the element count). False after one error line prefixed with `label`
// for a null or empty tensor or a type that cannot be converted.
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>* out, const char* label);

// { where the model keeps the tensor pointer, the stored source tensor }.
using PromotionList = std::vector<std::pair<ggml_tensor**, ggml_tensor*>>;

// What promote_weights_f32 converts, where, and how it reports. The messages take the label
// ("%s"); `promoted` also takes the count ("%zu").
struct PromotionOptions {
  ggml_type from = GGML_TYPE_F16;  // entries of another type are left as they are
  bool cpu_only = true;            // false: on every primary device
  const char* alloc_failed = "%s: conv_pw f32 promotion buffer alloc failed";
  const char* no_conversion = "%s: no f16 to_float trait — skipping conv pw promotion";
  const char* promoted = "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend";
};

// Replaces every listed weight of type `options.from` by an F32 copy on the primary back end,
// held by a new context and buffer handed to the caller (left empty when nothing was promoted):
// only for a CPU primary unless `options.cpu_only` is false. Without a conversion for the type
// the weights stay as stored (a warning, status 0). 0, or TRANSCRIBE_ERR_OUT_OF_MEMORY.
transcribe_status promote_weights_f32(const BackendSelection& selection, const PromotionList& list,
                                      const char* label, ggml_context_ptr* out_ctx,
                                      ggml_backend_buffer_ptr* out_buffer,
                                      const PromotionOptions& options = {});

// promote_weights_f32 with the defaults: F16 pointwise-convolution weights on a CPU primary.
transcribe_status promote_conv_pw_weights_f32(const BackendSelection& selection,
                                              const PromotionList& list, const char* label,
                                              ggml_context_ptr* out_ctx,
                                              ggml_backend_buffer_ptr* out_buffer);

}  // namespace transcribe
