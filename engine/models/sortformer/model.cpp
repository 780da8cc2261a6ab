/*
 * Loads a sortformer model, makes sessions on it and vets the extension record of a run. load
 * reads the settings and binds the tensors first, then picks a back end, allocates and fills the
 * weights, and last folds the batch norms, which needs their data. A family that embeds the
 * network calls load_embedded and fuse_batch_norm instead, and brings its own tensor data in
 * between the two. kSortformerOps ties the entry points together, and its address marks a model as
 * this family's.
 */
#include "engine/models/sortformer/model.h"

#include <cstring>

#include "engine/core/family_session.h"
#include "engine/core/file_parts.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/sortformer/names.h"
#include "engine/models/sortformer/sortformer_ext.h"

namespace transcribe::sortformer {
namespace {

constexpr const char* kSortformerModelLabel = names::kArchitecture;
// The convolution modules' batch-norm epsilon.
constexpr float kSortformerBnEps = 1e-5f;
// The family's extension records are at least this long (header and preset).
constexpr size_t kSortformerExtBytes = 24;

void sortformer_set_capabilities(transcribe_model* m) {
  m->capabilities.native_sample_rate = 16000;
  m->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  m->capabilities.supports_translate = false;
  // Each feature constant is a bit number, so the shifts are done in 64 bits, and the OR keeps
  // features that are already set.
  m->features |= (uint64_t{1} << TRANSCRIBE_FEATURE_TIMESTAMPS) | (uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION);
}

// The file decides the rate, sizes, pre-emphasis and normalisation; the band edges, window,
// padding and frame rounding are fixed here whatever the file holds.
MelFrontendConfig sortformer_mel_config(const SortformerHParams& hp) {
  MelFrontendConfig mc;
  mc.sample_rate = hp.sample_rate;
  mc.num_mels = hp.num_mels;
  mc.n_fft = hp.n_fft;
  mc.win_length = hp.win_length;
  mc.hop_length = hp.hop_length;
  mc.pre_emphasis = hp.pre_emphasis;
  mc.f_min = 0.0f;
  // Half of 16000, the highest frequency that audio at the family's native rate can carry.
  mc.f_max = 8000.0f;
  mc.window = "hann_symmetric";
  mc.pad_mode = "constant";
  mc.normalize = hp.normalize;
  mc.ceil_frame_count = true;
  return mc;
}

// Every encoder layer and transformer block the settings count, under `prefix` ("" in a file of
// the diarizer's own), before their tables are made.
transcribe_status check_layers_held(const gguf_context* g, const std::string& prefix, const SortformerHParams& hp) {
  // Named locals, because the table below holds bare pointers into them for the whole call.
  const std::string enc = prefix + "enc.blocks.", tf = prefix + "tf.blocks.";
  return check_parts_held(
      g, kSortformerModelLabel,
      {{enc.c_str(), names::kEncNLayers, hp.enc_n_layers}, {tf.c_str(), names::kTfNLayers, hp.tf_n_layers}});
}

}  // namespace

// Each step runs only if the one before it succeeded, so the first failure is what the caller
// gets, with `d` perhaps partly filled. The settings come first because the layer check and both
// binds depend on them.
transcribe_status load_embedded(const gguf_context* meta, ggml_context* weights, const std::string& prefix,
                                SortformerDiarizer* d) {
  if (meta == nullptr || weights == nullptr || d == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_status st = read_hparams(meta, &d->hparams);
  if (st == TRANSCRIBE_OK) st = check_layers_held(meta, prefix, d->hparams);
  if (st == TRANSCRIBE_OK) st = bind_encoder_weights(weights, prefix, d->hparams, &d->encoder);
  if (st == TRANSCRIBE_OK) st = bind_head_weights(weights, prefix, d->hparams, &d->head);
  return st;
}

// Call this once the tensor data is loaded, since the folding reads the norms' values. The layers
// keep the folded tensors, so `ctx` and `buffer` must live as long as `d` is used.
transcribe_status fuse_batch_norm(SortformerDiarizer* d, ggml_backend_t backend, ggml_context_ptr* ctx,
                                  ggml_backend_buffer_ptr* buffer) {
  if (d == nullptr || backend == nullptr || ctx == nullptr || buffer == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // With no layers there is nothing to fold, and `ctx` and `buffer` are left as they came.
  if (d->encoder.layers.empty()) return TRANSCRIBE_OK;
  std::vector<BatchNormWeights> norms;
  // Pushed in layer order, so that entry i of the folded result belongs to layer i below.
  for (const SortformerLayerWeights& l : d->encoder.layers) norms.push_back(l.batch_norm());
  std::vector<FoldedBatchNorm> folded;
  const transcribe_status st = fold_batch_norms(norms, d->hparams.enc_d_model, kSortformerBnEps, backend,
                                                kSortformerModelLabel, &folded, ctx, buffer);
  // Leaving before the loop means that a failed fold changes no layer.
  if (st != TRANSCRIBE_OK) return st;
  for (size_t i = 0; i < folded.size(); ++i) {
    d->encoder.layers[i].block.bn_scale = folded[i].scale;
    d->encoder.layers[i].block.bn_shift = folded[i].shift;
  }
  return TRANSCRIBE_OK;
}

// The model stays in a unique_ptr until the end, so every early return frees what was built and
// leaves *out null. The tensor context is moved out of `ctx` on the way, so a failure after that
// point leaves `ctx` without it.
transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<SortformerModel>();
  m->ops = &kSortformerOps;
  m->variant = ctx->variant.empty() ? names::kDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  sortformer_set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->diarizer.hparams);
  if (st == TRANSCRIBE_OK) st = check_layers_held(g, "", m->diarizer.hparams);
  if (st != TRANSCRIBE_OK) return st;

  const MelFrontendConfig mc = sortformer_mel_config(m->diarizer.hparams);
  // The configuration is checked first, so a refused one comes back as a status and no front end
  // is built from it.
  if ((st = MelFrontend::check(mc, kSortformerModelLabel)) != TRANSCRIBE_OK) return st;
  m->mel.emplace(mc);

  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  m->weights_ctx = std::move(ctx->tensors);
  SortformerDiarizer& d = m->diarizer;
  // Binding works on tensors that have no data yet, so a file with missing or misshapen tensors is
  // refused before weight memory is allocated.
  if ((st = bind_encoder_weights(m->weights_ctx.get(), "", d.hparams, &d.encoder)) != TRANSCRIBE_OK) return st;
  if ((st = bind_head_weights(m->weights_ctx.get(), "", d.hparams, &d.head)) != TRANSCRIBE_OK) return st;
  // This must follow both binds: a tensor not yet bound would count as untaken.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, g, kSortformerModelLabel,
                                   {{"enc.blocks.", names::kEncNLayers}, {"tf.blocks.", names::kTfNLayers}})) !=
      TRANSCRIBE_OK) {
    return st;
  }

  // Null params mean request 0 and no particular device.
  const int32_t request = params != nullptr ? params->backend : 0;
  ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
  if ((st = select_compute_backend(request, device, kSortformerModelLabel, &m->selection)) != TRANSCRIBE_OK) {
    return st;
  }
  m->backend = m->selection.primary;
  // run hands this name on to choose the convolution flags, so it has to match the back end that
  // holds the weights.
  m->backend_name = ggml_backend_name(m->backend);
  // Gives the context's tensors their memory on the primary back end; load_tensor_data needs that
  // in place.
  m->weights_buffer.reset(ggml_backend_alloc_ctx_tensors(m->weights_ctx.get(), m->backend));
  if (m->weights_buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer: ggml_backend_alloc_ctx_tensors failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // The ggml scheduler looks at this mark to run operations where their weights lie.
  ggml_backend_buffer_set_usage(m->weights_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  // Must come before fuse_batch_norm, which reads the values loaded here.
  if ((st = load_tensor_data(ctx, g, m->weights_ctx.get(), kSortformerModelLabel)) != TRANSCRIBE_OK) return st;
  // The CPU back end, last of the scheduling order, holds the folded pairs.
  if ((st = fuse_batch_norm(&d, m->selection.backends.back(), &m->bn_ctx, &m->bn_buffer)) != TRANSCRIBE_OK) {
    return st;
  }
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // *out is written only on success; on failure the caller's pointer keeps its old value.
  std::unique_ptr<SortformerSession> s;
  if (transcribe_status st =
          new_family_session<SortformerModel>(model, kSortformerOps, params, kSortformerModelLabel, &s);
      st != TRANSCRIBE_OK) {
    return st;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

bool supports_ext(const transcribe_model* model, int32_t mode, uint32_t fourcc) {
  return model != nullptr && mode == kExtForRun && fourcc == TRANSCRIBE_SORTFORMER_STREAM_EXT_TYPE;
}

// `preset` must not be null, as it is set before anything is checked. A number above 3 is not an
// error here: it returns OK with -1 and leaves the verdict to the caller.
transcribe_status read_run_preset(const transcribe_run_params* params, int32_t* preset) {
  *preset = 0;
  if (params == nullptr || params->ext == nullptr) return TRANSCRIBE_OK;
  // The size is read first because it tells how many further bytes may be touched. Copying with
  // memcpy asks nothing of the record's alignment or declared type.
  size_t size = 0;
  std::memcpy(&size, params->ext, sizeof size);
  if (size < 16) return TRANSCRIBE_ERR_BAD_STRUCT;
  uint32_t type = 0;
  std::memcpy(&type, static_cast<const char*>(params->ext) + 8, sizeof type);
  // The type is checked before the full length, so a 16-byte record of another type gets
  // INVALID_ARGUMENT, while one of this type gets BAD_STRUCT.
  if (type != TRANSCRIBE_SORTFORMER_STREAM_EXT_TYPE) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (size < kSortformerExtBytes) return TRANSCRIBE_ERR_BAD_STRUCT;
  // Read as unsigned, so a negative number stored by the caller also lands above 3: 3 stays 3,
  // while 4 and 0xFFFFFFFF both become -1.
  uint32_t value = 0;
  std::memcpy(&value, static_cast<const char*>(params->ext) + 16, sizeof value);
  *preset = value > 3 ? -1 : static_cast<int32_t>(value);
  return TRANSCRIBE_OK;
}

transcribe_status validate_run(transcribe_session* session, const transcribe_run_params* params) {
  (void)session;
  int32_t preset = 0;
  const transcribe_status st = read_run_preset(params, &preset);
  if (st != TRANSCRIBE_OK) return st;
  // Turns the -1 that read_run_preset reports with an OK status into a refusal.
  return preset < 0 ? TRANSCRIBE_ERR_INVALID_ARGUMENT : TRANSCRIBE_OK;
}

// run compares a model's ops pointer with this object's address before it casts, so there must be
// just one such table.
const transcribe_arch_ops kSortformerOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .supports_ext = &supports_ext,
    .validate_run = &validate_run,
};

}  // namespace transcribe::sortformer
