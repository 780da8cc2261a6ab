/*
 * Builds the decoder's prefill, step and verify graphs on the shared speech_lm builders, and
 * computes the delay-dependent feed-forward norms they read. ensure_ada_scale runs a small graph
 * in the session's compute context and leaves an [E, L] tensor in the session. The builders take
 * such a tensor as `ada`, and with_ada puts its columns in place of the layers' norms. The scale
 * therefore has to be made before a graph that uses it, and a change of delay replaces the tensor,
 * so graphs that view the old one must be built again. Each builder checks its request against the
 * cache's capacity before it creates anything.
 */
#include "engine/models/voxtral_realtime/decoder.h"

#include <cmath>

#include "engine/blocks/conv_helpers.h"
#include "engine/blocks/gelu.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/weights.h"
#include "engine/models/voxtral_realtime/names.h"

namespace transcribe::voxtral_realtime {
namespace {

constexpr size_t kVrtAdaComputeBytes = size_t{16} << 20;
constexpr int kVrtAdaNodes = 4096;
constexpr const char* kVrtDecLabel = "voxtral_realtime";

const speech_lm::PrefillNames kVrtPrefillNames = {
    .input_ids = names::kDecInputIds,
    .audio = names::kDecAudioIn,
    .positions = names::kDecPositions,
    .mask = names::kDecMask,
    .token_emb = names::kDecTokenEmb,
    .audio_injected = names::kDecAudioInjected,
    .block_fmt = names::kDecBlockOut,
    .before_head = names::kDecBeforeHead,
    .logits = names::kDecLogitsRaw,
    .keep_mask = names::kDecKeepMask,
};

// The decoder's weights with each layer's feed-forward norm read from column l of `ada`.
speech_lm::DecoderWeights with_ada(ggml_context* ctx, const Model& m, ggml_tensor* ada) {
  // The copy is of tensor pointers, so replacing norms here leaves the model's own record as it
  // was.
  speech_lm::DecoderWeights w = m.weights.dec;
  if (ada == nullptr) return w;
  const int64_t E = ada->ne[0];
  for (size_t l = 0; l < w.layers.size(); ++l) {
    // No data is copied: the view starts l rows of nb[1] bytes into `ada`, so with E = 32 floats
    // layer 1 begins at byte 128. `ada` needs a column for each layer and must outlive the graph.
    w.layers[l].ffn_norm = ggml_view_1d(ctx, ada, E, l * ada->nb[1]);
  }
  return w;
}

}  // namespace

// With E = 4, inv_freq = {1, 0.5} and n = 2 the result is cos 2, cos 1, sin 2, sin 1. Slots that
// the frequencies don't reach stay zero, and a negative E gives an empty vector.
std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t E, int32_t n) {
  std::vector<float> t(static_cast<size_t>(std::max(E, 0)), 0.0f);
  const size_t half = inv_freq.size();
  for (size_t i = 0; i < half && i + half < t.size(); ++i) {
    const double a = static_cast<double>(n) * static_cast<double>(inv_freq[i]);
    t[i] = static_cast<float>(std::cos(a));
    t[i + half] = static_cast<float>(std::sin(a));
  }
  return t;
}

// Works in two stages: a graph computes each layer's modulation from the time embedding, then the
// host multiplies it into the file's norms and uploads the result. The early return compares the
// delay alone, so a session has to keep to one model.
transcribe_status ensure_ada_scale(Session* s, const Model& m, int32_t n) {
  if (s->ada_scale != nullptr && s->ada_delay_tokens == n) return TRANSCRIBE_OK;
  const Hparams& hp = m.hparams;
  const Weights& w = m.weights;
  const int32_t E = hp.dec_hidden_size, L = hp.dec_n_layers;
  std::vector<float> inv_freq;
  // Read before the old scale is dropped, so a failure here leaves the session's present scale
  // usable.
  if (!read_tensor_to_f32(w.time_inv_freq, &inv_freq, kVrtDecLabel)) return TRANSCRIBE_ERR_BACKEND;
  const std::vector<float> t = time_embedding(inv_freq, E, n);

  // The old scale goes before the new one is allocated, so the two don't occupy backend memory
  // together. Clearing the pointer and the delay makes any later failure read as "no scale", and
  // the next call starts afresh.
  s->ada_buffer.reset();
  s->ada_ctx.reset();
  s->ada_scale = nullptr;
  s->ada_delay_tokens = -1;
  // The context is no_alloc and has room for one tensor's description; the values live in the
  // backend buffer allocated from it below.
  ggml_init_params ip{ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context_ptr actx(ggml_init(ip));
  if (actx == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_tensor* scale = ggml_new_tensor_2d(actx.get(), GGML_TYPE_F32, E, L);
  ggml_set_name(scale, names::kAdaScale);
  ggml_backend_buffer_ptr abuf(ggml_backend_alloc_ctx_tensors(actx.get(), m.backend));
  if (abuf == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;

  const ComputeSteps steps{
      .new_context = "voxtral_realtime: ada-scale compute context allocation failed — out of memory.",
      .new_scheduler = "voxtral_realtime: ada-scale scheduler",
      .allocate = "voxtral_realtime: ada-scale graph allocation failed — out of memory.",
      .compute = nullptr};
  if (transcribe_status st = new_compute_context(s, kVrtAdaComputeBytes, steps); st != TRANSCRIBE_OK) return st;
  ggml_context* ctx = s->compute_ctx.get();
  ggml_tensor* tin = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
  ggml_set_name(tin, "ada.t");
  ggml_set_input(tin);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, kVrtAdaNodes, false);
  if (gf == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_tensor* all = nullptr;
  for (const DecoderLayer& l : w.dec_layers) {
    ggml_tensor* a = linear(ctx, l.ada_2, gelu_exact(ctx, linear(ctx, l.ada_1, tin, nullptr)), nullptr);  // [E]
    a = ggml_reshape_2d(ctx, a, E, 1);
    // Each layer adds one [E, 1] column along dimension 1, so two layers of width 32 give [32, 2].
    // Without layers `all` would stay null, so at least one is required.
    all = all == nullptr ? a : ggml_concat(ctx, all, a, 1);
  }
  ggml_set_output(all);
  ggml_build_forward_expand(gf, all);
  const transcribe_status ast = allocate_graph(s, gf, steps);
  // A backend error is passed on as it is; any other allocation failure is reported as out of
  // memory.
  if (ast != TRANSCRIBE_OK) return ast == TRANSCRIBE_ERR_BACKEND ? ast : TRANSCRIBE_ERR_OUT_OF_MEMORY;
  // The input has no memory until the graph is allocated, so it can't be filled earlier.
  ggml_backend_tensor_set(tin, t.data(), 0, t.size() * sizeof(float));
  int64_t unused_us = 0;
  if (compute_graph(s, gf, steps, &unused_us) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_BACKEND;
  std::vector<float> a(static_cast<size_t>(E) * L);
  ggml_backend_tensor_get(all, a.data(), 0, a.size() * sizeof(float));
  std::vector<float> norm;
  for (int32_t l = 0; l < L; ++l) {
    if (!read_tensor_to_f32(w.dec.layers[static_cast<size_t>(l)].ffn_norm, &norm, kVrtDecLabel)) {
      return TRANSCRIBE_ERR_BACKEND;
    }
    float* col = a.data() + static_cast<size_t>(l) * E;
    // A modulation of 0 keeps the file's norm, and 0.2 on a norm of 0.5 gives 0.6. Doing this on
    // the host lets read_tensor_to_f32 supply the norm as floats.
    for (int32_t i = 0; i < E; ++i) col[i] = norm[static_cast<size_t>(i)] * (1.0f + col[i]);
  }
  ggml_backend_tensor_set(scale, a.data(), 0, a.size() * sizeof(float));
  // The session takes over only when the upload is done; on earlier returns the local owners free
  // the unfinished tensor. Moving the context's owner doesn't move the tensor, so `scale` stays
  // valid.
  s->ada_ctx = std::move(actx);
  s->ada_buffer = std::move(abuf);
  s->ada_scale = scale;
  s->ada_delay_tokens = n;
  return TRANSCRIBE_OK;
}

speech_lm::Prefill build_decoder_prefill_graph(ggml_context* ctx, const Model& m, const CausalLmKvCache& kv,
                                               ggml_tensor* ada, int32_t T, bool flash, bool all_logits) {
  if (ctx == nullptr || T <= 0 || kv.k == nullptr || kv.capacity < T) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", T);
    return {};
  }
  // The names are copied so that all_logits can rename the logits for this graph alone. That mode
  // also turns last_only off, so the head covers all T positions and not just the last.
  speech_lm::PrefillNames n = kVrtPrefillNames;
  if (all_logits) n.logits = names::kDecLogitsAll;
  // Every position hears its audio token: every row keeps its token's embedding and adds its row.
  return speech_lm::build_prefill_dense(
      ctx, with_ada(ctx, m, ada), m.dec_hp, kv, T, flash, /*last_only=*/!all_logits, n, kVrtDecLabel,
      {.all_logits = all_logits, .graph_failed = "voxtral_realtime prefill: graph alloc failed"});
}

// Needs a prefill that was built and allocated. The count comes from the mask itself, so it fits
// any T.
void set_prefill_keep(const speech_lm::Prefill& g) {
  const std::vector<float> ones(static_cast<size_t>(ggml_nelements(g.keep_mask)), 1.0f);
  ggml_backend_tensor_set(g.keep_mask, ones.data(), 0, ones.size() * sizeof(float));
}

speech_lm::Step build_decoder_step_graph(ggml_context* ctx, const Model& m, const CausalLmKvCache& kv,
                                         ggml_tensor* ada, int32_t max_n_kv, bool flash) {
  if (ctx == nullptr || max_n_kv <= 0 || kv.k == nullptr || kv.capacity < max_n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", max_n_kv);
    return {};
  }
  // The literal 1 is the batch size; the batched step below makes the same call with n_batch.
  return speech_lm::build_step(ctx, with_ada(ctx, m, ada), m.dec_hp, kv, max_n_kv, 1, flash, kVrtDecLabel,
                               /*with_audio=*/true, "voxtral_realtime step: graph alloc failed");
}

speech_lm::Verify build_decoder_verify_graph(ggml_context* ctx, const Model& m, const CausalLmKvCache& kv,
                                             ggml_tensor* ada, int32_t T_verify, int32_t max_n_kv, bool flash) {
  // The cache must hold max_n_kv cells; T_verify, the number of tokens run in one pass, is only
  // required to be positive here.
  if (ctx == nullptr || T_verify <= 0 || max_n_kv <= 0 || kv.k == nullptr || kv.capacity < max_n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", T_verify,
                   max_n_kv);
    return {};
  }
  return speech_lm::build_verify(ctx, with_ada(ctx, m, ada), m.dec_hp, kv, T_verify, max_n_kv, flash, kVrtDecLabel,
                                 /*with_audio=*/true, "voxtral_realtime verify: graph alloc failed");
}

speech_lm::PrefillBatched build_decoder_prefill_graph_batched(ggml_context* ctx, const Model& m,
                                                              const CausalLmKvCache& kv, ggml_tensor* ada,
                                                              int32_t T_prompt, int32_t n_batch, bool flash) {
  // Batched graphs demand flash attention and a cache made for exactly this many sequences: one
  // with n_seq = 4 refuses a batch of 3. T_prompt is the common prompt length, so it is held
  // against the capacity once and not multiplied by n_batch.
  if (ctx == nullptr || !flash || T_prompt <= 0 || n_batch <= 0 || kv.k == nullptr || kv.n_seq != n_batch ||
      kv.capacity < T_prompt) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)",
                   T_prompt, n_batch);
    return {};
  }
  return speech_lm::build_prefill_batched(ctx, with_ada(ctx, m, ada), m.dec_hp, kv, T_prompt, n_batch, flash,
                                          kVrtDecLabel, "voxtral_realtime prefill(batched): graph alloc failed");
}

speech_lm::Step build_decoder_step_graph_batched(ggml_context* ctx, const Model& m, const CausalLmKvCache& kv,
                                                 ggml_tensor* ada, int32_t max_n_kv, int32_t n_batch, bool flash) {
  // The same demands as the batched prefill, with max_n_kv in place of the prompt length, so both
  // can work on one cache.
  if (ctx == nullptr || !flash || max_n_kv <= 0 || n_batch <= 0 || kv.k == nullptr || kv.n_seq != n_batch ||
      kv.capacity < max_n_kv) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)",
                   max_n_kv, n_batch);
    return {};
  }
  return speech_lm::build_step(ctx, with_ada(ctx, m, ada), m.dec_hp, kv, max_n_kv, n_batch, flash, kVrtDecLabel,
                               /*with_audio=*/true, "voxtral_realtime step(batched): graph alloc failed");
}

}  // namespace transcribe::voxtral_realtime
