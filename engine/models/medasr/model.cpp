/*
 * Loads a medasr model and provides the table of entry points through which it is used. The load
 * reads and checks the metadata first, then binds the tensors, uploads them, folds the batch norms
 * and builds the mel front end. Each stage works on what earlier ones left in the model, so the
 * order matters. The model is handed out only after the last stage; on an earlier failure its
 * unique_ptr frees it with all it has taken over.
 */
#include "engine/models/medasr/model.h"

#include <memory>

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/medasr/names.h"

namespace transcribe::medasr {
namespace {

constexpr const char* kMedAsrModelLabel = names::kArchitecture;
// The convolution modules' batch-norm epsilon; the files do not carry it.
constexpr float kMedAsrBatchNormEps = 1e-5f;

void set_capabilities(MedAsrModel* m) {
  m->capabilities.native_sample_rate = 16000;
  m->capabilities.supports_translate = false;
  m->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  // Adds its bit to those already set; the 64-bit one keeps the shift valid for feature numbers of
  // 32 and above.
  m->features |= uint64_t{1} << TRANSCRIBE_FEATURE_TIMESTAMPS;
}

// The raw norms belong to this load only: folded, they are dropped.
transcribe_status fuse_batch_norm(MedAsrModel* m, const std::vector<BatchNormWeights>& raw) {
  if (m->hparams.n_layers < 1 || m->hparams.hidden < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<FoldedBatchNorm> folded;
  // At inference a batch norm is linear, so mean, variance, weight and bias reduce to one scale
  // and one shift. With weight 2, bias 1, mean 3 and variance 4 the scale is about 2 / 2 = 1 and
  // the shift 1 - 3 * 1 = -2. This needs the backends chosen during the upload, and the model
  // keeps the context and buffer of the folded tensors because its blocks point into them.
  const transcribe_status st = fold_batch_norms(raw, m->hparams.hidden, kMedAsrBatchNormEps, m->selection.backends.back(),
                                                kMedAsrModelLabel, &folded, &m->bn_ctx, &m->bn_buffer);
  if (st != TRANSCRIBE_OK) return st;
  for (size_t i = 0; i < folded.size(); ++i) {
    m->weights.blocks[i].bn_scale = folded[i].scale;
    m->weights.blocks[i].bn_shift = folded[i].shift;
  }
  return TRANSCRIBE_OK;
}

// The file's window and filterbank replace the computed ones; the file keeps the mel band
// innermost, the front end one row per band.
transcribe_status build_frontend(MedAsrModel* m) {
  const MedAsrHParams& hp = m->hparams;
  MelFrontendConfig mc;
  mc.sample_rate = hp.sample_rate;
  mc.num_mels = hp.num_mels;
  mc.n_fft = hp.n_fft;
  mc.win_length = hp.win_length;
  mc.hop_length = hp.hop_length;
  mc.pre_emphasis = 0.0f;
  mc.f_min = hp.mel_lower_hz;
  mc.f_max = hp.mel_upper_hz;
  mc.pad_mode = "none";
  mc.window = "hann_symmetric";
  mc.normalize = "none";
  mc.log_clamp_min = hp.log_clamp_min;
  std::vector<float> stored;
  if (!read_tensor_to_f32(m->weights.window, &mc.window_values, kMedAsrModelLabel) ||
      !read_tensor_to_f32(m->weights.mel_filterbank, &stored, kMedAsrModelLabel)) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const size_t mels = static_cast<size_t>(hp.num_mels), bins = static_cast<size_t>(hp.n_fft / 2 + 1);
  mc.mel_filterbank.assign(mels * bins, 0.0f);
  // Turns the table around. With 8 bands and 257 bins, band 2 at bin 5 moves from stored[5 * 8 + 2
  // = 42] to [2 * 257 + 5 = 519]. The stored tensor has to hold exactly these two dimensions.
  for (size_t b = 0; b < bins; ++b) {
    for (size_t band = 0; band < mels; ++band) mc.mel_filterbank[band * bins + b] = stored[b * mels + band];
  }
  const MelFrontend::SettingKeys keys{.f_min = names::kFrontendMelLowerHz, .f_max = names::kFrontendMelUpperHz};
  if (transcribe_status st = MelFrontend::check(mc, kMedAsrModelLabel, keys); st != TRANSCRIBE_OK) return st;
  m->frontend.emplace(mc);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<MedAsrModel>();
  m->ops = &kMedAsrOps;
  m->variant = ctx->variant.empty() ? "medasr" : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  // Each step runs only if those before it succeeded, so the first failure decides the status. The
  // vocabulary and the hyper-parameters both have to be read before the check that compares their
  // sizes.
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kMedAsrModelLabel, part_counts(m->hparams));
  if (st == TRANSCRIBE_OK) {
    st = check_ctc_vocab_covers(kMedAsrModelLabel, m->vocab.tokens.size(), m->hparams.vocab_size, m->hparams.blank_id,
                                names::kCtcBlankId, names::kCtcVocabSize);
  }
  if (st != TRANSCRIBE_OK) return st;
  m->capabilities.max_audio_ms = compute_max_audio_ms(m->hparams);

  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The model takes over the context that owns the tensors, since its weights point into it; `ctx`
  // no longer holds them after this line.
  m->weights_ctx = std::move(ctx->tensors);
  std::vector<BatchNormWeights> raw_norms;
  if ((st = bind_weights(m->weights_ctx.get(), m->hparams, &m->weights, &raw_norms)) != TRANSCRIBE_OK) return st;
  // Has to follow the binding, which settles which tensors of the file are taken.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kMedAsrModelLabel, part_counts(m->hparams))) !=
      TRANSCRIBE_OK) {
    return st;
  }
  if ((st = upload_weights(ctx, params, kMedAsrModelLabel, m.get(), &m->selection, m->weights_ctx.get(),
                           &m->weights_buffer)) != TRANSCRIBE_OK) {
    return st;
  }
  if ((st = fuse_batch_norm(m.get(), raw_norms)) != TRANSCRIBE_OK) return st;
  if ((st = build_frontend(m.get())) != TRANSCRIBE_OK) return st;
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  std::unique_ptr<MedAsrSession> s;
  // On failure `out` is left as it was; on success the caller owns the session.
  if (transcribe_status st = new_family_session<MedAsrModel>(model, kMedAsrOps, params, kMedAsrModelLabel, &s);
      st != TRANSCRIBE_OK) {
    return st;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

// Models store a pointer to this table, so it has to live as long as the program.
const transcribe_arch_ops kMedAsrOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

}  // namespace transcribe::medasr
