/*
 * Binds the tensors of a ggml context to the model's weight handles, using one binder for the
 * front-end vectors, the prefix embedding, the shared encoder and the CTC head, with shapes taken
 * from the hyper-parameters.
 */
#include "engine/models/sensevoice/weights.h"

#include <string>

#include "engine/blocks/sanm_weights.h"
#include "engine/core/log.h"
#include "engine/core/weights.h"
#include "engine/models/sensevoice/names.h"

namespace transcribe::sensevoice {
transcribe_status build_sensevoice_weights(ggml_context* ctx, const SenseVoiceHParams& hp, SenseVoiceWeights* w) {
  using namespace names;
  if (ctx == nullptr || w == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The vocabulary size is a dimension of both CTC tensors, so the tokenizer has to be loaded
  // before this call.
  if (hp.vocab_size <= 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                   hp.vocab_size);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  WeightBinder b(ctx, kArchitecture);
  const TensorKind V = TensorKind::vector, M = TensorKind::matrix;
  const int64_t d = hp.d_model, di = hp.d_input;
  b.bind(&w->cmvn_shift, V, {di}, kCmvnShift);
  b.bind(&w->cmvn_scale, V, {di}, kCmvnScale);
  // Prefix rows are as wide as the encoder's input, not as d_model.
  b.bind(&w->embed, V, {di, kPrefixRows}, kEmbedWeight);
  bind_sanm_encoder(b,
                    {.d_input = di,
                     .d_model = d,
                     .d_ff = hp.d_ff,
                     .kernel = hp.kernel_size,
                     .n_blocks = hp.n_blocks,
                     .tp_blocks = hp.tp_blocks},
                    &w->encoder);
  b.bind(&w->ctc_w, M, {d, hp.vocab_size}, kCtcWeight);
  b.bind(&w->ctc_b, V, {hp.vocab_size}, kCtcBias);
  // No bind above is checked singly; the binder is asked once here.
  return b.failed() ? TRANSCRIBE_ERR_GGUF_LOAD : TRANSCRIBE_OK;
}

}  // namespace transcribe::sensevoice
