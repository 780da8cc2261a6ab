/*
 * Loads a sensevoice model from an opened file and creates sessions on it. The load runs in a
 * fixed order: metadata and settings, weight binding, upload, then the audio frontend, which is
 * built from both the settings and two of the weight tensors. Both entry points hold their new
 * object in a unique_ptr until the end, so an early return frees it. The ops table at the bottom
 * is how the rest of the engine reaches these functions.
 */
#include "engine/models/sensevoice/model.h"

#include <memory>

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/sensevoice/names.h"

namespace transcribe::sensevoice {
namespace {

constexpr const char* kSenseVoiceModelLabel = names::kArchitecture;
constexpr const char* kSenseVoiceDefaultVariant = "sensevoice-small";

// Sets the family's defaults. It runs before read_capability_flags, which receives the same
// capabilities and so has the later word. The features are or-ed in, which keeps bits already set.
void set_capabilities(SenseVoiceModel* m) {
  m->capabilities.native_sample_rate = 16000;
  m->capabilities.supports_translate = false;
  m->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  m->features |= (uint64_t{1} << TRANSCRIBE_FEATURE_TIMESTAMPS) | (uint64_t{1} << kFeatureItn);
}

}  // namespace

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<SenseVoiceModel>();
  m->ops = &kSenseVoiceOps;
  m->variant = ctx->variant.empty() ? kSenseVoiceDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  // Has to come before the weights are built, since the layer tables are sized by these counts.
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kSenseVoiceModelLabel, part_counts(m->hparams));
  if (st != TRANSCRIBE_OK) return st;
  SenseVoiceHParams& hp = m->hparams;
  // Filled in from the loaded vocabulary before hp is passed on to the weight builder.
  hp.vocab_size = static_cast<int32_t>(m->vocab.tokens.size());
  m->capabilities.max_audio_ms = kSenseVoiceMaxAudioMs;

  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The model owns the tensor descriptions from here on, and ctx->tensors is empty.
  m->weights_ctx = std::move(ctx->tensors);
  // The head scores one class per piece: a shorter vocabulary would leave classes unnamed.
  if (const ggml_tensor* head = ggml_get_tensor(m->weights_ctx.get(), names::kCtcWeight);
      head != nullptr && (st = check_vocab_covers(kSenseVoiceModelLabel, m->vocab.tokens.size(), head->ne[1],
                                                  names::kCtcWeight)) != TRANSCRIBE_OK) {
    return st;
  }
  if ((st = build_sensevoice_weights(m->weights_ctx.get(), hp, &m->weights)) != TRANSCRIBE_OK) return st;
  // Must follow the binding, because it refuses tensors that nothing has taken by then.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kSenseVoiceModelLabel, part_counts(m->hparams))) !=
      TRANSCRIBE_OK) {
    return st;
  }
  if ((st = upload_weights(ctx, params, kSenseVoiceModelLabel, m.get(), &m->selection, m->weights_ctx.get(),
                           &m->weights_buffer)) != TRANSCRIBE_OK) {
    return st;
  }

  KaldiFbankConfig fc;
  fc.num_mels = hp.num_mels;
  fc.sample_rate = hp.sample_rate;
  fc.frame_length = hp.win_length;
  fc.frame_shift = hp.hop_length;
  fc.lfr_m = hp.lfr_m;
  fc.lfr_n = hp.lfr_n;
  fc.feature_dim = hp.d_input;
  fc.upscale_samples = hp.upscale_samples;
  fc.apply_cmvn = true;
  // Reads tensor values, not just shapes, so it has to come after the upload.
  if (!read_tensor_to_f32(m->weights.cmvn_shift, &fc.cmvn_shift, kSenseVoiceModelLabel) ||
      !read_tensor_to_f32(m->weights.cmvn_scale, &fc.cmvn_scale, kSenseVoiceModelLabel)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Checked while fc is still whole; the next step moves it into the frontend.
  if ((st = KaldiFbankFrontend::check(fc, kSenseVoiceModelLabel)) != TRANSCRIBE_OK) return st;
  m->frontend.emplace(std::move(fc));
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

// *out is written only on success, whereas load clears it at the start.
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  std::unique_ptr<SenseVoiceSession> s;
  if (transcribe_status st =
          new_family_session<SenseVoiceModel>(model, kSenseVoiceOps, params, kSenseVoiceModelLabel, &s);
      st != TRANSCRIBE_OK) {
    return st;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

// load stores this table's address in the model, and session_init passes the same table when it
// creates a session.
const transcribe_arch_ops kSenseVoiceOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

}  // namespace transcribe::sensevoice
