/*
 * Takes a family's weights from bound tensors to loaded data, then starts sessions on the loaded
 * model. upload_weights records its back-end choice in a BackendSelection, and init_session_base
 * opens a session's back ends from such a selection. A failing step ends the upload at once, and
 * what earlier steps stored in the model and the selection stays there.
 */
#include "engine/core/family_session.h"

#include <ggml-backend.h>

#include "engine/core/huge_pages.h"
#include "engine/core/log.h"
#include "engine/core/weights.h"

namespace transcribe {

transcribe_status upload_weights(const transcribe_load_context* ctx, const transcribe_model_load_params* params,
                                 const char* label, transcribe_model* model, BackendSelection* selection,
                                 ggml_context* weights, ggml_backend_buffer_ptr* buffer,
                                 const std::function<transcribe_status()>& place_first) {
  if (ctx == nullptr || model == nullptr || selection == nullptr || weights == nullptr || buffer == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int32_t request = params != nullptr ? params->backend : 0;
  ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
  transcribe_status st = select_compute_backend(request, device, label, selection);
  if (st != TRANSCRIBE_OK) return st;
  // Stored before place_first runs, so the callback can already use the model's back end.
  model->backend = selection->primary;
  model->backend_name = ggml_backend_name(model->backend);
  if (place_first && (st = place_first()) != TRANSCRIBE_OK) return st;
  buffer->reset(ggml_backend_alloc_ctx_tensors(weights, model->backend));
  if (*buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", label);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // ggml's scheduler prefers to run an operation where its weights lie, and recognises weights by
  // this mark.
  ggml_backend_buffer_set_usage(buffer->get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  advise_huge_pages(buffer->get());  // before the file's data touch the pages
  return load_tensor_data(ctx, ctx->gguf.get(), weights, label);
}

transcribe_status init_session_base(transcribe_session* s, const transcribe_model* model,
                                    const transcribe_session_params* params, const BackendSelection& selection,
                                    const char* label) {
  if (s == nullptr || model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The session keeps a pointer, not a copy, so the model must outlive it.
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // A record shorter than 20 bytes may end before this field, so it is not read and the limit
    // becomes 0.
    s->context_limit = params->struct_size >= 20 ? params->context_limit : 0;
  }
  return session_backends(selection, label, &s->backends);
}

}  // namespace transcribe
