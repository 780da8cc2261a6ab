#pragma once
// The contract between the engine core and a model family: one static operations table per
// family, found by the model file's general.architecture.

#include <cstdint>
#include <map>
#include <string>

#include <ggml-cpp.h>

#include "engine/core/model.h"
#include "engine/core/tensor_use.h"

// One per load call; destroyed when transcribe_model_load_file returns. A family copies what it
// needs and keeps no pointer into it (it may take `tensors` by moving it out).
struct transcribe_load_context {
  std::string path;
  std::string architecture;
  std::string variant;                            // empty when stt.variant is absent
  std::map<std::string, std::string> string_kvs;  // every STRING key, first value wins
  gguf_context_ptr gguf;                          // metadata and tensor descriptions
  // The file's tensor descriptions (no data), for binding weights.
  ggml_context_ptr tensors;
  // The tensors the family's bindings took, for refuse_untaken_tensors.
  transcribe::TensorUse tensor_use;
};

// The `mode` of supports_ext: the record comes with an offline run or with a stream.
enum ExtMode : int32_t { kExtForRun = 0, kExtForStream = 1 };

// Initialised by field name (`{.name = "parakeet", .load = &load, ...}`); an operation a family
// does not have stays null.
struct transcribe_arch_ops {
  const char* name = nullptr;
  transcribe_status (*load)(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                            transcribe_model** out) = nullptr;
  transcribe_status (*session_init)(const transcribe_model* model,
                                    const transcribe_session_params* params,
                                    transcribe_session** out) = nullptr;
  transcribe_status (*run)(transcribe_session* session, const float* samples, int32_t n_samples,
                           const transcribe_run_params* params) = nullptr;
  // Family-defined; never called by the core.
  transcribe_status (*run_batch)(transcribe_session* session, const float* const* samples,
                                 const int32_t* n_samples, int32_t n_utterances,
                                 const transcribe_run_params* params) = nullptr;
  transcribe_status (*stream_validate)(transcribe_session* session,
                                       const transcribe_run_params* run_params,
                                       const transcribe_stream_params* params) = nullptr;
  transcribe_status (*stream_begin)(transcribe_session* session,
                                    const transcribe_run_params* run_params,
                                    const transcribe_stream_params* params) = nullptr;
  transcribe_status (*stream_feed)(transcribe_session* session, const float* samples,
                                   int32_t n_samples, transcribe_stream_update* update) = nullptr;
  transcribe_status (*stream_finalize)(transcribe_session* session,
                                       transcribe_stream_update* update) = nullptr;
  void (*stream_reset)(transcribe_session* session) = nullptr;
  // Whether an extension record of type `fourcc` is accepted for `mode` (kExtForRun or
  // kExtForStream).
  bool (*supports_ext)(const transcribe_model* model, int32_t mode, uint32_t fourcc) = nullptr;
  transcribe_status (*validate_run)(transcribe_session* session,
                                    const transcribe_run_params* params) = nullptr;
  const void* reserved = nullptr;
};

// The registry row for an architecture name (exact bytes), or null.
const transcribe_arch_ops* transcribe_find_arch(const char* name);

// Opens the GGUF file (metadata and tensor descriptions only) and fills the load context.
transcribe_status transcribe_read_gguf_header(transcribe_load_context* ctx, const char* path);

namespace transcribe::internal {

// Test hook: one extra table, looked up after the real architectures (so it can never shadow
// one). Null removes it.
void set_extra_arch(const transcribe_arch_ops* ops);

}  // namespace transcribe::internal
