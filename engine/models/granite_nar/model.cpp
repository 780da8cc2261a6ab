/*
 * Builds a ready model from an opened GGUF file and opens sessions on it. load works in a fixed
 * order: metadata and tokenizer, cross-checks, audio limits, front end, tensor binding, back end
 * choice, buffer allocation, weight data, and last the batch norm step that needs that data.
 * session_init then takes its back ends from the model's selection. The operations table at the
 * end is how the core reaches these functions, and its address also marks a model as belonging to
 * this family.
 */
#include "engine/models/granite_nar/model.h"

#include <memory>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/granite/model.h"
#include "engine/models/granite_nar/names.h"

namespace transcribe::granite_nar {
namespace {

constexpr const char* kNarModelLabel = names::kLabel;
// Positions kept back from the audio for the draft's slots.
constexpr int32_t kNarAudioReserve = 256;
// Used only for the context budget; the audio limit takes kNarAudioReserve. The two are equal but
// independent, so changing one does not move the other.
constexpr int32_t kNarBudgetOutputReserve = 256;

}  // namespace

// Family defaults, set before read_capability_flags runs on the same record, so the order of the
// two calls in load matters.
void set_capabilities(transcribe_model* model) {
  model->capabilities.native_sample_rate = 16000;
  model->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model->capabilities.supports_translate = false;
  model->features |= 0x8;
}

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  // The unique_ptr owns the model until the release at the end, so each early return frees
  // whatever was built and leaves *out null.
  auto m = std::make_unique<GraniteNarModel>();
  m->ops = &kGraniteNarOps;
  m->variant = ctx->variant.empty() ? names::kDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  set_capabilities(m.get());
  m->set_languages({});
  const gguf_context* g = ctx->gguf.get();
  // Each step runs only if the ones before it succeeded, so st keeps the first error.
  // check_parts_held comes last because its counts come from the hyper-parameters.
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kNarModelLabel, part_counts(m->hparams));
  if (st != TRANSCRIBE_OK) return st;
  GraniteNarHParams& hp = m->hparams;
  hp.variant = m->variant;
  // The tokenizer's ids replace those read from the text settings, so decoding and the vocabulary
  // agree on them.
  hp.bos_id = m->vocab.bos_id;
  hp.eos_id = m->vocab.eos_id;
  // collapse_slot_logits uses the end-of-sequence id as its blank, so a model without one could
  // not produce a transcript.
  if (hp.eos_id < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar: tokenizer has no eos_token_id");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const int32_t n_vocab = static_cast<int32_t>(m->vocab.tokens.size());
  // The decoder's output classes are token ids; with unequal sizes some ids would have no entry in
  // the tokenizer.
  if (n_vocab != hp.text.vocab_size) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", n_vocab,
                   hp.text.vocab_size);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const granite::DecoderShape& d = hp.text;
  m->capabilities.max_audio_ms = granite::max_audio_ms(hp.prj_block_size, hp.prj_downsample_rate, hp.fe.hop_length,
                                                       hp.fe.sample_rate, d.max_position_embeddings, kNarAudioReserve);
  const double ms_per_token =
      granite::ms_per_audio_token(hp.prj_block_size, hp.prj_downsample_rate, hp.fe.hop_length, hp.fe.sample_rate);
  // Without usable sizes the budget keeps its default state instead of holding a zero or
  // meaningless rate.
  if (ms_per_token > 0 && hp.fe.hop_length > 0 && d.max_position_embeddings > 0) {
    m->context_budget = {.present = true,
                         .context_length = d.max_position_embeddings,
                         .prompt_reserve = 0,
                         .output_reserve = kNarBudgetOutputReserve,
                         .audio_ms_per_token = ms_per_token,
                         .kv_values_per_position = int64_t{2} * d.n_layers * d.n_kv_heads * d.head_dim};
  }
  if ((st = granite::build_frontend(ctx, hp.fe, kNarModelLabel, &m->mel)) != TRANSCRIBE_OK) return st;
  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The model takes over the tensor context here, which leaves ctx->tensors null; the pointers in
  // m->weights refer to tensors in this context.
  m->weights_ctx = std::move(ctx->tensors);
  if ((st = bind_weights(m->weights_ctx.get(), hp, &m->weights)) != TRANSCRIBE_OK) return st;
  // Has to follow bind_weights, since binding is what takes tensors; a tensor left over means that
  // the file and this family's layout disagree.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kNarModelLabel, part_counts(m->hparams))) !=
      TRANSCRIBE_OK) {
    return st;
  }
  const int32_t request = params != nullptr ? params->backend : 0;
  ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
  if ((st = select_compute_backend(request, device, kNarModelLabel, &m->selection)) != TRANSCRIBE_OK) return st;
  m->backend = m->selection.primary;
  m->backend_name = ggml_backend_name(m->backend);
  // Gives the bound tensors their storage on the chosen back end, so it must come before
  // load_tensor_data. A null result is reported as out of memory.
  m->weights_buffer.reset(ggml_backend_alloc_ctx_tensors(m->weights_ctx.get(), m->backend));
  if (m->weights_buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite_nar: alloc_ctx_tensors failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Marking the buffer as weights lets ggml's scheduler prefer to run an operation on the back end
  // that holds its weights.
  ggml_backend_buffer_set_usage(m->weights_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  if ((st = load_tensor_data(ctx, g, m->weights_ctx.get(), kNarModelLabel)) != TRANSCRIBE_OK) return st;
  // Works from loaded values, so it cannot move above load_tensor_data. What it creates lives in
  // the model's own fusion context and buffer.
  if ((st = granite::fuse_batchnorm(m->weights.enc.blocks, hp.enc.conv_channels(), m->selection, kNarModelLabel,
                                    &m->fusion_ctx, &m->fusion_buffer)) != TRANSCRIBE_OK) {
    return st;
  }
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // The comparison with this family's table is what makes the static_cast below valid.
  if (model == nullptr || out == nullptr || model->ops != &kGraniteNarOps) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* m = static_cast<const GraniteNarModel*>(model);
  auto s = std::make_unique<GraniteNarSession>();
  // The session keeps a plain pointer, so the model must outlive it.
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // struct_size is the caller's statement of how large its struct is; below 20 bytes
    // context_limit is not read and 0 is used.
    s->context_limit = params->struct_size >= 20 ? params->context_limit : 0;
  }
  if (transcribe_status st = session_backends(m->selection, kNarModelLabel, &s->backends); st != TRANSCRIBE_OK) {
    return st;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

// The extern declaration in model.h gives this constant external linkage, so the program has one
// table and comparing its address in session_init is reliable.
const transcribe_arch_ops kGraniteNarOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
};

}  // namespace transcribe::granite_nar
