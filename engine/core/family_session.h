#pragma once
// The set-up every family's load and session_init share around its own parts: the weights
// uploaded to the chosen back end once they are bound, and a new session bound to its model
// with the caller's settings and its own instances of the model's back ends.

#include <functional>
#include <memory>

#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/include/transcribe.h"

namespace transcribe {

// The load steps that follow binding: the compute back ends chosen for the request (`params`
// may be null: request 0, no device) into *selection, the model's primary back end and its name
// set from them, every tensor of `weights` allocated in one buffer of the primary back end
// (marked as weights) into *buffer, and their bytes read from the file. `place_first` (when
// given) runs once the back end is chosen and before that buffer is made: tensors it gives
// storage of their own (pack_gate_up's halves) stay out of the buffer and are read into where it
// put them. Out of memory after "<label>: ggml_backend_alloc_ctx_tensors failed"; the back-end
// choice's, `place_first`'s and the file reader's own statuses (each logged by them) otherwise.
transcribe_status upload_weights(const transcribe_load_context* ctx, const transcribe_model_load_params* params,
                                 const char* label, transcribe_model* model, BackendSelection* selection,
                                 ggml_context* weights, ggml_backend_buffer_ptr* buffer,
                                 const std::function<transcribe_status()>& place_first = {});

// Binds `s` to `model` and copies what the session parameters carry: the thread count, the KV
// precision choice and, from a record of at least 20 bytes, the context limit (no record keeps
// the defaults); then opens the session's own instances of `selection`'s back ends
// (session_backends, which logs under `label`).
transcribe_status init_session_base(transcribe_session* s, const transcribe_model* model,
                                    const transcribe_session_params* params, const BackendSelection& selection,
                                    const char* label);

// A family's new session on a model it loaded: invalid argument for a null model, a null `out`
// or a model loaded through another table than `ops`; otherwise init_session_base with the
// model's own back-end selection (`Model::selection`). The caller adds its caches and flags and
// hands the session out.
template <class Model, class Session>
transcribe_status new_family_session(const transcribe_model* model, const transcribe_arch_ops& ops,
                                     const transcribe_session_params* params, const char* label,
                                     std::unique_ptr<Session>* out) {
  if (model == nullptr || out == nullptr || model->ops != &ops) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto s = std::make_unique<Session>();
  const transcribe_status st =
      init_session_base(s.get(), model, params, static_cast<const Model*>(model)->selection, label);
  if (st != TRANSCRIBE_OK) return st;
  *out = std::move(s);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
