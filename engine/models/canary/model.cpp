/*
 * Loads a canary model from an opened GGUF context and defines kCanaryOps, the table through which
 * the engine core reaches the family's operations. load() runs in a fixed order: defaults and file
 * flags, vocabulary, hyper-parameters, cross-checks, mel front end, tensor binding, backend
 * choice, then allocation and data. Later stages use the results of earlier ones. The first
 * failure returns its status, and the half-built model is freed by its unique_ptr; the caller's
 * pointer is set only after everything has succeeded.
 */
#include "engine/models/canary/model.h"

#include <memory>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/canary/names.h"
#include "engine/models/canary/weights.h"

namespace transcribe::canary {
namespace {

constexpr const char* kModelLabel = names::kArchitecture;
// The fewest tokens a run may generate, whatever the audio length.
constexpr int32_t kModelMinBudget = 512;

// An absent table is accepted and adds nothing here; one that is present but cannot be read fails
// the load. The expected counts come from the hyper-parameters, so those must be read first: 128
// mels with n_fft 512 need 128 × 257 = 32896 values.
transcribe_status read_frontend_tables(const transcribe_load_context* ctx, const CanaryHparams& hp,
                                       MelFrontendConfig* mc) {
  const struct {
    const char* name;
    size_t count;
    std::vector<float>* out;
  } tables[] = {
      {names::kFrontendMelFilterbank, static_cast<size_t>(hp.num_mels) * (hp.n_fft / 2 + 1), &mc->mel_filterbank},
      {names::kFrontendWindowTable, static_cast<size_t>(hp.win_length), &mc->window_values},
  };
  for (const auto& t : tables) {
    const int got = read_tensor_f32(ctx->gguf.get(), ctx, t.name, t.count, kModelLabel, t.out);
    if (got != kTensorRead && got != kTensorAbsent) return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

void set_context_budget(CanaryModel* m) {
  const CanaryHparams& hp = m->hparams;
  ContextBudget& b = m->context_budget;
  b.present = true;
  b.context_length = hp.max_position;
  b.prompt_reserve = 0;
  b.output_reserve = kModelMinBudget;
  // With subsampling 8, hop 160 and 16000 Hz, one encoder frame covers 8 × 160 × 1000 / 16000 = 80
  // ms. A factor that is not positive gives 0 and avoids a division by zero.
  b.audio_ms_per_token = hp.subsampling_factor > 0 && hp.hop_length > 0 && hp.sample_rate > 0
                             ? static_cast<double>(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate
                             : 0.0;
  // The 2 counts a key row and a value row per layer: 4 layers of width 1024 give 8192 values per
  // position. Starting from int64_t keeps the product in 64 bits.
  b.kv_values_per_position = int64_t{2} * hp.dec_n_layers * hp.dec_d_model;
}

}  // namespace

void set_capabilities(transcribe_model* model) {
  model->capabilities.native_sample_rate = 16000;
  model->capabilities.supports_translate = true;
  model->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model->features |= (uint64_t{1} << TRANSCRIBE_FEATURE_TIMESTAMPS) | (uint64_t{1} << TRANSCRIBE_FEATURE_PNC);
}

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<CanaryModel>();
  m->ops = &kCanaryOps;
  m->label = kModelLabel;
  m->variant = ctx->variant.empty() ? kModelLabel : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  // Family defaults go in first, because read_capability_flags below works on the same
  // capabilities record.
  set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kModelLabel, part_counts(m->hparams));
  if (st != TRANSCRIBE_OK) return st;
  const CanaryHparams& hp = m->hparams;
  m->pos_emb_max_len = hp.pos_emb_max_len;

  const uint64_t prefix_bit = uint64_t{1} << TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;
  // The prefix feature needs the canary2 prompt and either a single_sp tokenizer or per-language
  // ranges. Otherwise the bit is cleared, whatever it held before.
  if (hp.prompt_format == "canary2" && (hp.single_sp || !hp.aggregate.empty())) {
    m->features |= prefix_bit;
  } else {
    m->features &= ~prefix_bit;
  }
  m->capabilities.max_audio_ms = max_audio_ms(hp);
  set_context_budget(m.get());

  const int32_t n_tokens = static_cast<int32_t>(m->vocab.tokens.size());
  // A file whose vocabulary holds no tokens skips this comparison.
  if (n_tokens > 0 && n_tokens != hp.vocab_size) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)",
                   n_tokens, hp.vocab_size);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if ((st = check_against_decoder(hp)) != TRANSCRIBE_OK) return st;
  m->bos_id = m->vocab.bos_id;
  // The tokenizer's own end token wins; the special id is only the fallback, and having neither
  // fails the load.
  m->eos_id = m->vocab.eos_id >= 0 ? m->vocab.eos_id : hp.special.endoftext;
  if (m->eos_id < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — regenerate GGUF");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  MelFrontendConfig mc;
  mc.sample_rate = hp.sample_rate;
  mc.num_mels = hp.num_mels;
  mc.n_fft = hp.n_fft;
  mc.win_length = hp.win_length;
  mc.hop_length = hp.hop_length;
  mc.pre_emphasis = hp.pre_emphasis;
  mc.f_min = hp.f_min;
  mc.f_max = hp.f_max;
  mc.pad_mode = hp.pad_mode;
  // Window and normalization are fixed here, not copied from hp.window and hp.normalize.
  mc.window = "hann_symmetric";
  mc.normalize = "per_feature";
  mc.global_log_mel_max = 1.5f;
  if ((st = read_frontend_tables(ctx, hp, &mc)) != TRANSCRIBE_OK) return st;
  if ((st = MelFrontend::check(mc, kModelLabel)) != TRANSCRIBE_OK) return st;
  m->mel.emplace(mc);

  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Ownership of the tensor context moves to the model, so a later failure frees it together with
  // m.
  m->weights_ctx = std::move(ctx->tensors);
  if ((st = bind_weights(m->weights_ctx.get(), hp, &m->net)) != TRANSCRIBE_OK) return st;
  // Has to follow bind_weights, since a tensor still waiting to be bound would look untaken.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kModelLabel, part_counts(m->hparams))) !=
      TRANSCRIBE_OK) {
    return st;
  }

  const int32_t request = params != nullptr ? params->backend : 0;
  ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
  if ((st = select_compute_backend(request, device, kModelLabel, &m->selection)) != TRANSCRIBE_OK) return st;
  m->backend = m->selection.primary;
  m->backend_name = ggml_backend_name(m->backend);

  // Gives the bound tensors memory on the chosen backend. load_tensor_data needs that memory, and
  // finish_encoder_weights in turn runs on the loaded values.
  m->weights_buffer.reset(ggml_backend_alloc_ctx_tensors(m->weights_ctx.get(), m->backend));
  if (m->weights_buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "canary: ggml_backend_alloc_ctx_tensors failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(m->weights_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  if ((st = load_tensor_data(ctx, g, m->weights_ctx.get(), kModelLabel)) != TRANSCRIBE_OK) return st;

  if ((st = finish_encoder_weights(m.get())) != TRANSCRIBE_OK) return st;
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  return new_session(model, &kCanaryOps, params, out);
}

const transcribe_arch_ops kCanaryOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
    .validate_run = &validate_run,
};

}  // namespace transcribe::canary
