/*
 * Turns an opened GGUF file into a moonshine model, opens sessions on it, and offers both to the
 * engine core through one operations table. Loading goes from metadata to tensor binding, then to
 * back end choice, allocation and tensor data, and each stage relies on the ones before it. The
 * first stage to fail ends the load with its status, and the half-built model is freed by its
 * unique_ptr. Sessions carry a key/value cache whose single and batched set-up share one path,
 * which empties the old cache before building the new one.
 */
#include "engine/models/moonshine/model.h"

#include <algorithm>
#include <memory>

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/moonshine/names.h"

namespace transcribe::moonshine {
namespace {

constexpr const char* kMsModelLabel = names::kArchitecture;

// Milliseconds of audio per decoder position that the published models are trained for.
constexpr int64_t kAudioMsPerPosition = 250;

EncDecCacheNames ms_cache_names(const char* label) {
  return {names::kKvSelfK, names::kKvSelfV, names::kKvCrossK, names::kKvCrossV, label};
}
}  // namespace

// The host's step count goes back to 0 with the cache, so it can't describe positions of a cache
// that is gone.
void MoonshineKvCache::release() {
  reset();
  n_past_copy = 0;
}

ggml_type kv_type_for_session(int32_t kv_type) { return kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

bool kv_init(MoonshineKvCache* cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t D,
             int32_t n_layers, ggml_type type) {
  return kv_init_batched(cache, backend, n_ctx, n_cross, D, n_layers, 1, type);
}

bool kv_init_batched(MoonshineKvCache* cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross, int32_t D,
                     int32_t n_layers, int32_t n_batch, ggml_type type) {
  if (cache == nullptr || backend == nullptr) return false;
  // Dropped before the new shape is tried: if the init below fails, the earlier keys and values
  // are already gone.
  cache->release();
  // A batch count of 0 or less is taken as 1.
  const EncDecCacheShape shape{.n_ctx = n_ctx,
                               .n_cross = n_cross,
                               .n_cross_pad = n_cross,
                               .d_model = D,
                               .n_layers = n_layers,
                               .batch = std::max(n_batch, 1),
                               .type = type};
  return enc_dec_cache_init(cache, backend, shape,
                            ms_cache_names(n_batch > 1 ? "moonshine kv_cache(batched)" : "moonshine kv_cache"));
}

// The cache's own destructor calls release again afterwards, so release has to stand being called
// twice.
MoonshineSession::~MoonshineSession() { kv.release(); }

void set_capabilities(transcribe_model* model) {
  model->capabilities.native_sample_rate = 16000;
  model->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model->capabilities.supports_translate = false;
  model->features |= uint64_t{1} << TRANSCRIBE_FEATURE_TIMESTAMPS;
  model->set_languages({});
}

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<MoonshineModel>();
  m->ops = &kMoonshineOps;
  m->variant = ctx->variant.empty() ? names::kDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  // From here each step runs only while the status is still OK, so the first failure is the one
  // returned. The order matters: the part counts and the vocabulary check use what the earlier
  // steps read.
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kMsModelLabel, part_counts(m->hparams));
  if (st == TRANSCRIBE_OK) {
    st = check_vocab_covers(kMsModelLabel, m->vocab.tokens.size(), m->hparams.vocab_size, names::kDecVocabSize);
  }
  if (st != TRANSCRIBE_OK) return st;
  const MoonshineHParams& hp = m->hparams;
  // For example, 194 positions give 250 × 194 = 48500 ms; a position count that is not positive
  // publishes 0.
  m->capabilities.max_audio_ms = hp.max_position_embeddings > 0 ? kAudioMsPerPosition * hp.max_position_embeddings : 0;
  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The model takes over the tensor descriptions, because the bound weights point into them.
  m->weights_ctx = std::move(ctx->tensors);
  if ((st = bind_weights(m->weights_ctx.get(), hp, &m->weights)) != TRANSCRIBE_OK) return st;
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kMsModelLabel, part_counts(m->hparams))) !=
      TRANSCRIBE_OK) {
    return st;
  }
  const int32_t request = params != nullptr ? params->backend : 0;
  ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
  if ((st = select_compute_backend(request, device, kMsModelLabel, &m->selection)) != TRANSCRIBE_OK) return st;
  m->backend = m->selection.primary;
  m->backend_name = ggml_backend_name(m->backend);
  // Gives every tensor of the context its memory on the chosen back end; the data can be read in
  // only after this.
  m->weights_buffer.reset(ggml_backend_alloc_ctx_tensors(m->weights_ctx.get(), m->backend));
  if (m->weights_buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moonshine: ggml_backend_alloc_ctx_tensors failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // Lets ggml's scheduler tell weights from work buffers and prefer to run operations where their
  // weights live.
  ggml_backend_buffer_set_usage(m->weights_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  if ((st = load_tensor_data(ctx, g, m->weights_ctx.get(), kMsModelLabel)) != TRANSCRIBE_OK) return st;
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  std::unique_ptr<MoonshineSession> s;
  if (transcribe_status st = new_family_session<MoonshineModel>(model, kMoonshineOps, params, kMsModelLabel, &s);
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The cast relies on the call above, which refuses a model of another family.
  const auto* m = static_cast<const MoonshineModel*>(model);
  s->enc_flash = true;
  s->dec_flash = m->selection.primary_kind != kKindMetal;
  // Comes after the defaults, so that the environment can change them; a change made later does
  // not reach this session.
  apply_flash_attn_env(&s->enc_flash, &s->dec_flash);
  *out = s.release();
  return TRANSCRIBE_OK;
}

const transcribe_arch_ops kMoonshineOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

}  // namespace transcribe::moonshine
