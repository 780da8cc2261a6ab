#include "engine/models/parakeet/model.h"

#include <cmath>
#include <cstring>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/weights.h"
#include "engine/models/parakeet/compute.h"
#include "engine/models/parakeet/log_target.h"
#include "engine/models/parakeet/parakeet_ext.h"

namespace transcribe::parakeet {
namespace {

// scale = gamma / sqrt(var + 1e-5), shift = beta - mean * scale, per layer, so no run
// normalises with running statistics.
transcribe_status fold_conv_batch_norm(ParakeetModel* m) {
  const int32_t n = m->hparams.n_layers, d = m->hparams.d_model;
  ggml_init_params ip{ggml_tensor_overhead() * static_cast<size_t>(2 * n + 2), nullptr, true};
  m->bn_ctx = ggml_init(ip);
  if (m->bn_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  for (auto& l : m->weights.layers) {
    l.bn_scale = ggml_new_tensor_1d(m->bn_ctx, GGML_TYPE_F32, d);
    l.bn_shift = ggml_new_tensor_1d(m->bn_ctx, GGML_TYPE_F32, d);
  }
  m->bn_buffer = ggml_backend_alloc_ctx_tensors(m->bn_ctx, m->selection.backends.back());
  if (m->bn_buffer == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  std::vector<float> g, b, mu, var, scale(static_cast<size_t>(d)), shift(static_cast<size_t>(d));
  for (auto& l : m->weights.layers) {
    if (!read_tensor_to_f32(l.bn_w, &g) || !read_tensor_to_f32(l.bn_b, &b) || !read_tensor_to_f32(l.bn_mean, &mu) ||
        !read_tensor_to_f32(l.bn_var, &var)) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    for (int32_t k = 0; k < d; ++k) {
      const size_t i = static_cast<size_t>(k);
      scale[i] = g[i] / std::sqrt(var[i] + 1e-5f);
      shift[i] = b[i] - mu[i] * scale[i];
    }
    ggml_backend_tensor_set(l.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(l.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

transcribe_status promote_pointwise_weights(ParakeetModel* m) {
  PromotionList list;
  for (auto& l : m->weights.layers) {
    if (l.pw1_w != nullptr && l.pw1_w->type == GGML_TYPE_F16) list.emplace_back(&l.pw1_w, l.pw1_w);
    if (l.pw2_w != nullptr && l.pw2_w->type == GGML_TYPE_F16) list.emplace_back(&l.pw2_w, l.pw2_w);
  }
  if (list.empty()) return TRANSCRIBE_OK;
  return promote_conv_pw_weights_f32(m->selection, list, kLabel, &m->pw_ctx, &m->pw_buffer);
}

}  // namespace

ParakeetModel::~ParakeetModel() {
  safe_backend_buffer_free(bn_buffer);
  if (bn_ctx != nullptr) ggml_free(bn_ctx);
  safe_backend_buffer_free(pw_buffer);
  if (pw_ctx != nullptr) ggml_free(pw_ctx);
  safe_backend_buffer_free(weights_buffer);
  weights_ctx.reset();
  selection.release();
}

ParakeetSession::~ParakeetSession() {
  // The scheduler and the caches were made for this session's back ends: they go first.
  free_run_resources(this);
  safe_backend_buffer_free(cache_buffer);
  if (cache_ctx != nullptr) ggml_free(cache_ctx);
  backends.release();
}

void set_session_threads(ParakeetSession* s) {
  const int32_t n = resolve_thread_count(s->n_threads);
  for (ggml_backend_t b : s->backends.backends) {
    ggml_backend_dev_t dev = ggml_backend_get_device(b);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) continue;
    auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn != nullptr) fn(b, n);
  }
}

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<ParakeetModel>();
  m->ops = &kParakeetOps;
  m->variant = ctx->variant.empty() ? "tdt-0.6b-v2" : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  if (st != TRANSCRIBE_OK) return st;
  ParakeetHParams& hp = m->hparams;

  if (hp.att_context_style == kAttChunkedLimitedWithRc) {
    m->capabilities.supports_streaming = !hp.att_chunk_left_choices.empty() && !hp.att_chunk_chunk_choices.empty() &&
                                         !hp.att_chunk_right_choices.empty();
  } else if (hp.att_context_style == kAttChunkedLimited) {
    m->capabilities.supports_streaming = hp.att_context_left >= 0 && hp.att_context_right >= 0;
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
  mc.normalize = hp.normalize;
  mc.window = "hann_symmetric";
  mc.pad_mode = "constant";
  if ((st = MelFrontend::check(mc, kLabel)) != TRANSCRIBE_OK) return st;
  m->mel.emplace(mc);

  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  m->weights_ctx = std::move(ctx->tensors);
  if ((st = bind_weights(m->weights_ctx.get(), &hp, &m->weights)) != TRANSCRIBE_OK) return st;

  const int32_t request = params != nullptr ? params->backend : 0;
  ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
  if ((st = select_compute_backend(request, device, kLabel, &m->selection)) != TRANSCRIBE_OK) return st;
  m->backend = m->selection.primary;
  m->backend_name = ggml_backend_name(m->backend);

  m->weights_buffer = ggml_backend_alloc_ctx_tensors(m->weights_ctx.get(), m->backend);
  if (m->weights_buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "parakeet: ggml_backend_alloc_ctx_tensors failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_buffer_set_usage(m->weights_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  if ((st = load_tensor_data(ctx, g, m->weights_ctx.get(), kLabel)) != TRANSCRIBE_OK) return st;

  bool diarizer = false;
  if ((st = optional_kv_bool(g, "stt.parakeet.diarizer.embedded", kLabel, false, &diarizer)) != TRANSCRIBE_OK) {
    return st;
  }
  if (diarizer) {
    transcribe_log(TRANSCRIBE_LOG_WARN, "parakeet: embedded diarizer is not supported by this build; ignoring it");
  }

  if (hp.conv_norm_type == kConvBatchNorm && (st = fold_conv_batch_norm(m.get())) != TRANSCRIBE_OK) return st;
  if ((st = promote_pointwise_weights(m.get())) != TRANSCRIBE_OK) return st;
  if ((st = decoder_init(hp, m->weights, &m->decoder)) != TRANSCRIBE_OK) return st;
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (model == nullptr || out == nullptr || model->ops != &kParakeetOps) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto s = std::make_unique<ParakeetSession>();
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
  }
  const auto* m = static_cast<const ParakeetModel*>(model);
  if (transcribe_status st = session_backends(m->selection, kLabel, &s->backends); st != TRANSCRIBE_OK) return st;
  *out = s.release();
  return TRANSCRIBE_OK;
}

transcribe_status run(transcribe_session* session, const float* samples, int32_t n_samples,
                      const transcribe_run_params* params) {
  if (session == nullptr || samples == nullptr || n_samples < 1 || session->model == nullptr ||
      session->model->backend == nullptr || params == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  session->reset_result();
  // Speaker attribution needs an embedded diarizer, which this build does not load: a request
  // for it gives a plain single-speaker run.
  return run_offline(static_cast<ParakeetSession*>(session), static_cast<const ParakeetModel*>(session->model),
                     samples, n_samples, params);
}

bool supports_ext(const transcribe_model* model, int32_t mode, uint32_t fourcc) {
  if (model == nullptr || mode != 1) return false;
  const auto* m = static_cast<const ParakeetModel*>(model);
  if (fourcc == TRANSCRIBE_PARAKEET_STREAM_EXT_TYPE) return m->hparams.att_context_style == kAttChunkedLimited;
  if (fourcc == TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_TYPE) {
    return m->hparams.att_context_style == kAttChunkedLimitedWithRc;
  }
  return false;
}

const transcribe_arch_ops kParakeetOps = {
    "parakeet",       &load,         &session_init, &run,            &run_batch,
    &stream_validate, &stream_begin, &stream_feed,  &stream_finalize, &stream_reset,
    &supports_ext,    nullptr,       nullptr,
};

}  // namespace transcribe::parakeet

extern "C" transcribe_parakeet_stream_ext* transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext* ext) {
  if (ext == nullptr) return nullptr;
  std::memset(ext, 0, sizeof *ext);
  ext->struct_size = sizeof *ext;
  ext->type = TRANSCRIBE_PARAKEET_STREAM_EXT_TYPE;
  ext->att_context_right = -1;
  return ext;
}

extern "C" transcribe_parakeet_buffered_stream_ext* transcribe_parakeet_buffered_stream_ext_init(
    transcribe_parakeet_buffered_stream_ext* ext) {
  if (ext == nullptr) return nullptr;
  std::memset(ext, 0, sizeof *ext);
  ext->struct_size = sizeof *ext;
  ext->type = TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_TYPE;
  ext->left_ms = ext->chunk_ms = ext->right_ms = -1;
  return ext;
}
