/*
 * Owning handles for the speech engine's flat interface, for C++ callers (as the tensor library's
 * ggml-cpp.h does for its own objects).
 *
 *   transcribe_model_ptr model(raw_model);        // transcribe_model_free on destruction
 *   transcribe_session_ptr session(raw_session);  // transcribe_session_free on destruction
 *
 * A session must be freed before its model: declare the model's handle first (members and locals
 * are destroyed in reverse order), or reset the session's first. Devices (transcribe_device) are
 * borrowed from the registry and have no handle here; strings returned by the engine are owned by
 * the engine.
 */
#ifndef VELTO_ENGINE_TRANSCRIBE_CPP_H
#define VELTO_ENGINE_TRANSCRIBE_CPP_H

#ifndef __cplusplus
#error "This header is for C++ only"
#endif

#include <memory>

#include "transcribe.h"

struct transcribe_model_deleter {
  void operator()(transcribe_model *model) const { transcribe_model_free(model); }
};
struct transcribe_session_deleter {
  void operator()(transcribe_session *session) const { transcribe_session_free(session); }
};

typedef std::unique_ptr<transcribe_model, transcribe_model_deleter> transcribe_model_ptr;
typedef std::unique_ptr<transcribe_session, transcribe_session_deleter> transcribe_session_ptr;

#endif /* VELTO_ENGINE_TRANSCRIBE_CPP_H */
