#pragma once
// The steps around one graph of a granite run (a fresh context, allocation by the session's
// scheduler, computation) with the family's own failure messages; granite_nar's run takes them
// too.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <ggml.h>

#include "engine/core/model.h"

namespace transcribe::granite {

// The messages of one graph's context, allocation and computation; null names stay silent.
struct StageMessages {
  const char* context = nullptr;    // logged as is when the context cannot be made (7)
  const char* scheduler = nullptr;  // "<name> failed" when the scheduler cannot be made (8)
  const char* allocate = nullptr;   // logged as is when the graph does not fit (7)
  const char* compute = nullptr;    // "<name> failed (<ggml status>)" (8)
};

transcribe_status new_context(transcribe_session* s, size_t bytes, const StageMessages& m);
transcribe_status allocate(transcribe_session* s, ggml_cgraph* graph, const StageMessages& m);
// Adds the time taken to *us.
transcribe_status compute(transcribe_session* s, ggml_cgraph* graph, const StageMessages& m, int64_t* us);

// A computed tensor's values on the host.
void read_f32(const ggml_tensor* t, std::vector<float>* out);

}  // namespace transcribe::granite
