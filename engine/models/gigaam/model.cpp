/*
 * Turns an opened model file into a GigaamModel and creates sessions on it; the core reaches both
 * through kGigaamOps. load reads and checks the metadata first, then binds the tensors, uploads
 * their data and finally builds the decoder and front end from the weights. A unique_ptr owns the
 * model until the last step, so every early return frees it and leaves *out null.
 */
#include "engine/models/gigaam/model.h"

#include <memory>

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/gigaam/names.h"

namespace transcribe::gigaam {
namespace {

constexpr const char* kGigaamModelLabel = names::kArchitecture;
// The variant of a file that names none.
constexpr const char* kGigaamDefaultVariant = "gigaam-v3-e2e-rnnt";

// Sets the family's defaults. load calls this before read_capability_flags, which works on the
// same record and so comes on top of them.
void set_capabilities(GigaamModel* m) {
  m->capabilities.native_sample_rate = 16000;
  m->capabilities.supports_translate = false;
  m->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  // features is a bit mask indexed by the feature's enum value.
  m->features |= uint64_t{1} << TRANSCRIBE_FEATURE_TIMESTAMPS;
}

}  // namespace

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<GigaamModel>();
  m->ops = &kGigaamOps;
  m->variant = ctx->variant.empty() ? kGigaamDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  // Compares the stated layer counts with the file before bind_weights relies on them.
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kGigaamModelLabel, part_counts(m->hparams));
  if (st != TRANSCRIBE_OK) return st;
  const GigaamHParams& hp = m->hparams;
  // Set after the capability flags are read, so the family's limit is the one that stands.
  m->capabilities.max_audio_ms = kMaxAudioMs;
  // The first convolution reads num_mels feature rows; another width would abort the graph.
  if (hp.feat_in != hp.num_mels) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "gigaam: encoder.feat_in (%d) != frontend.num_mels (%d)", hp.feat_in,
                   hp.num_mels);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }

  // Every class but the blank (the last) is decoded through its piece.
  const int32_t classes = hp.head_is_ctc ? hp.head_n_classes : hp.joint_n_classes;
  // With 6 classes the vocabulary needs at least 5 pieces. The last argument is the key that holds
  // the class count for this head.
  if ((st = check_vocab_covers(kGigaamModelLabel, m->vocab.tokens.size(), int64_t{classes} - 1,
                               hp.head_is_ctc ? names::kHeadNumClasses : names::kJointNumClasses)) != TRANSCRIBE_OK) {
    return st;
  }
  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The model takes over the tensor context, which must live as long as the weights bound to it on
  // the next line.
  m->weights_ctx = std::move(ctx->tensors);
  if ((st = bind_weights(m->weights_ctx.get(), hp, &m->weights)) != TRANSCRIBE_OK) return st;
  // Has to follow bind_weights, since a tensor counts as left over only once the binding has taken
  // its own.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kGigaamModelLabel, part_counts(m->hparams))) !=
      TRANSCRIBE_OK) {
    return st;
  }

  if ((st = upload_weights(ctx, params, kGigaamModelLabel, m.get(), &m->selection, m->weights_ctx.get(),
                           &m->weights_buffer)) != TRANSCRIBE_OK) {
    return st;
  }
  // The decoder and front end are built from m->weights, so the upload must have succeeded first.
  if ((st = decoder_init(hp, m->weights, &m->decoder)) != TRANSCRIBE_OK) return st;
  if ((st = frontend_init(hp, m->weights, &m->frontend)) != TRANSCRIBE_OK) return st;
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

// Writes *out only on success; on failure the caller's pointer is left as it was.
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  std::unique_ptr<GigaamSession> s;
  if (transcribe_status st = new_family_session<GigaamModel>(model, kGigaamOps, params, kGigaamModelLabel, &s);
      st != TRANSCRIBE_OK) {
    return st;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

// The extern declaration in model.h gives this const table external linkage. Operations not listed
// here stay zero-initialised.
const transcribe_arch_ops kGigaamOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

}  // namespace transcribe::gigaam
