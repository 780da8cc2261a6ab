#pragma once
// The sortformer family as the engine core sees it: the diarisation network (shared with the
// families that embed it), the model and session records and the operations registered under
// "sortformer".

#include <optional>
#include <string>
#include <vector>

#include <ggml-cpp.h>

#include "engine/core/arch_ops.h"
#include "engine/core/backend.h"
#include "engine/core/model.h"
#include "engine/frontends/mel_frontend.h"
#include "engine/models/sortformer/hparams.h"
#include "engine/models/sortformer/stream.h"
#include "engine/models/sortformer/weights.h"

namespace transcribe::sortformer {

extern const transcribe_arch_ops kSortformerOps;

// What a family embedding the network holds of it: filled by load_embedded, its batch norms by
// fuse_batch_norm.
struct SortformerDiarizer {
  SortformerHParams hparams;
  SortformerEncoderWeights encoder;
  SortformerHeadWeights head;
};

struct SortformerModel : transcribe_model {
  SortformerDiarizer diarizer;
  // The back ends come first: members go in reverse order, so every buffer made on them is
  // released before they are.
  BackendSelection selection;
  ggml_context_ptr weights_ctx;
  ggml_backend_buffer_ptr weights_buffer;
  ggml_context_ptr bn_ctx;  // fused batch-norm scale and shift, two per encoder layer
  ggml_backend_buffer_ptr bn_buffer;
  std::optional<MelFrontend> mel;
};

struct SortformerSession : transcribe_session {
  std::vector<float> mel;  // num_mels rows of frames
  SortformerStreamState stream;
};

// The network's parameters and tensors from a file that embeds it, under `prefix`. 1 for an
// absent context; 4 for a missing key, a refused value, a missing tensor or a shape mismatch.
transcribe_status load_embedded(const gguf_context* meta, ggml_context* weights, const std::string& prefix,
                                SortformerDiarizer* d);

// Folds every encoder layer's batch norm into a scale and a shift held by a new context and
// buffer on `backend` (the caller owns both). 0; 7 when they cannot be made; 4 when the norm's
// tensors cannot be read.
transcribe_status fuse_batch_norm(SortformerDiarizer* d, ggml_backend_t backend, ggml_context_ptr* ctx,
                                  ggml_backend_buffer_ptr* buffer);

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out);
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
bool supports_ext(const transcribe_model* model, int32_t mode, uint32_t fourcc);
transcribe_status validate_run(transcribe_session* session, const transcribe_run_params* params);
// The preset of a run's "SFST" record (0 without one; -1 for a number above 3), or the status
// that refuses the record: 14 below 16 or 24 bytes, 1 for another type.
transcribe_status read_run_preset(const transcribe_run_params* params, int32_t* preset);
transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params);

}  // namespace transcribe::sortformer
