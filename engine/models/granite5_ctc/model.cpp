/*
 * Builds a ready model from an opened file and defines the operations table of the family. load
 * goes from metadata to the front end, then binds, checks and uploads the tensors, and folds the
 * batch norms last; the first failure ends it. Until then a unique_ptr owns the model, so an early
 * return destroys it and leaves *out null. Sessions are created separately by session_init, which
 * passes the same operations table that load stores in the model.
 */
#include "engine/models/granite5_ctc/model.h"

#include <memory>

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/granite5_ctc/names.h"

namespace transcribe::granite5_ctc {
namespace {

constexpr const char* kGraniteModelLabel = names::kLabel;
constexpr const char* kGraniteDefaultVariant = "granite-speech-5.0-470m-turboctc";
// The convolution modules' batch-norm epsilon; the files do not carry it.
constexpr float kGraniteBatchNormEps = 1e-5f;

// Runs before read_capability_flags, which gets the same record; called later, it would overwrite
// flags taken from the file. The feature constant is a bit position, and the |= keeps bits that
// are already set.
void set_capabilities(Granite5CtcModel* m) {
  m->capabilities.native_sample_rate = 16000;
  m->capabilities.supports_translate = false;
  m->features |= uint64_t{1} << TRANSCRIBE_FEATURE_TIMESTAMPS;
}

// Gathers the norms in block order, folds them in one call and stores the results back by index,
// so result i must belong to block i. The fusion context and buffer are kept in the model beside
// the blocks that use the folded tensors.
transcribe_status fuse_batch_norm(Granite5CtcModel* m) {
  if (m->weights.blocks.empty()) return TRANSCRIBE_OK;
  std::vector<BatchNormWeights> norms;
  for (const Granite5CtcBlockWeights& l : m->weights.blocks) norms.push_back(l.bn);
  std::vector<FoldedBatchNorm> folded;
  // backends.back() needs a non-empty selection, so upload_weights must have run first. The
  // channel count is hidden times expansion, for example 16 * 2 = 32.
  const transcribe_status st =
      fold_batch_norms(norms, m->hparams.conv_channels(), kGraniteBatchNormEps, m->selection.backends.back(),
                       kGraniteModelLabel, &folded, &m->fusion_ctx, &m->fusion_buffer);
  if (st != TRANSCRIBE_OK) return st;
  for (size_t i = 0; i < folded.size(); ++i) m->weights.blocks[i].bn_fused = folded[i];
  return TRANSCRIBE_OK;
}

// The file's own window and filterbank replace the computed ones.
transcribe_status build_frontend(const transcribe_load_context* ctx, Granite5CtcModel* m) {
  const Granite5CtcHParams& hp = m->hparams;
  MelFrontendConfig mc;
  mc.sample_rate = hp.sample_rate;
  mc.num_mels = hp.num_mels;
  mc.n_fft = hp.n_fft;
  mc.win_length = hp.win_length;
  mc.hop_length = hp.hop_length;
  mc.pre_emphasis = 0.0f;
  mc.f_min = 0.0f;
  // The upper band edge is half the sample rate: 16000 Hz gives 8000 Hz.
  mc.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
  mc.pad_mode = hp.pad_mode;
  mc.window = hp.window;
  mc.normalize = hp.normalize;
  const gguf_context* g = ctx->gguf.get();
  // A real FFT of n_fft points has n_fft / 2 + 1 bins, and the filterbank holds one weight per bin
  // and mel. For n_fft 512 and 80 mels that is 257 * 80 = 20560 values.
  const size_t bins = static_cast<size_t>(hp.n_fft / 2 + 1) * static_cast<size_t>(hp.num_mels);
  // Both tensors are required: any result other than kTensorRead fails the load, and the window is
  // not tried once the filterbank has failed.
  if (read_tensor_f32(g, ctx, names::kMelFilterbank, bins, kGraniteModelLabel, &mc.mel_filterbank) != kTensorRead ||
      read_tensor_f32(g, ctx, names::kWindow, static_cast<size_t>(hp.win_length), kGraniteModelLabel,
                      &mc.window_values) != kTensorRead) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The front end is constructed only from a configuration that passed the check; on failure the
  // optional stays empty.
  if (transcribe_status st = MelFrontend::check(mc, kGraniteModelLabel); st != TRANSCRIBE_OK) return st;
  m->frontend.emplace(mc);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<Granite5CtcModel>();
  m->ops = &kGranite5CtcOps;
  m->variant = ctx->variant.empty() ? kGraniteDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  // The next steps take the block count, front-end sizes, output size and blank id from these
  // values, so this read cannot move below them.
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kGraniteModelLabel, part_counts(m->hparams));
  if (st == TRANSCRIBE_OK) st = build_frontend(ctx, m.get());
  if (st == TRANSCRIBE_OK) {
    st = check_ctc_vocab_covers(kGraniteModelLabel, m->vocab.tokens.size(), m->hparams.output_dim, m->hparams.blank_id,
                                names::kBlankId, names::kEncOutputDim);
  }
  if (st != TRANSCRIBE_OK) return st;

  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The model takes over the tensor context here because the weights bound next refer to its
  // tensors. ctx is left without them, so it cannot serve a second load.
  m->weights_ctx = std::move(ctx->tensors);
  if ((st = bind_weights(m->weights_ctx.get(), m->hparams, &m->weights)) != TRANSCRIBE_OK) return st;
  // Comes after the front-end reads and bind_weights; any earlier, tensors not yet asked for would
  // count as untaken.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kGraniteModelLabel, part_counts(m->hparams))) !=
      TRANSCRIBE_OK) {
    return st;
  }
  // Fills m->selection, whose last backend fuse_batch_norm uses.
  if ((st = upload_weights(ctx, params, kGraniteModelLabel, m.get(), &m->selection, m->weights_ctx.get(),
                           &m->weights_buffer)) != TRANSCRIBE_OK) {
    return st;
  }
  if ((st = fuse_batch_norm(m.get())) != TRANSCRIBE_OK) return st;
  // The time covers everything from the argument check to the folded batch norms. Failed loads do
  // not record one.
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

// Writes *out only on success, and the caller then owns the session.
transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  std::unique_ptr<Granite5CtcSession> s;
  if (transcribe_status st =
          new_family_session<Granite5CtcModel>(model, kGranite5CtcOps, params, kGraniteModelLabel, &s);
      st != TRANSCRIBE_OK) {
    return st;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

// The extern declaration in model.h gives this const object external linkage; without it the table
// would be private to this source file. Designators must keep the member order of the struct, and
// members not listed take their defaults.
const transcribe_arch_ops kGranite5CtcOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

}  // namespace transcribe::granite5_ctc
