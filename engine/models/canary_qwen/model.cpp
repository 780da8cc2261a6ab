/*
 * Turns an opened GGUF file into a ready model and creates sessions on it. load runs as one chain
 * in which each step relies on the ones before: metadata and settings, tokenizer and prompt, mel
 * front end, tensor binding, upload, then weight preparation. The first failure returns its
 * status, and the half-built model is freed by its unique_ptr. session_init takes the finished
 * model as const and gives each session its own back ends and cache. The ops table at the end
 * links these functions to the generic code.
 */
#include "engine/models/canary_qwen/model.h"

#include <memory>

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/canary_qwen/names.h"

namespace transcribe::canary_qwen {
namespace {

constexpr const char* kCqModelLabel = names::kArchitecture;
// Positions the session's cache is first made with, whatever the model's own context or the
// caller's limit.
constexpr int32_t kCqSessionKvCtx = 2048;
// The two reserves add up to the 288 positions that compute_max_audio_ms subtracts in hparams.cpp;
// change them together, or the audio limit and the context budget disagree.
constexpr int32_t kCqPromptReserve = 32;
constexpr int32_t kCqOutputReserve = 256;

transcribe_status cq_build_frontend(const transcribe_load_context* ctx, CanaryQwenModel* m) {
  const Hparams& hp = m->hparams;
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
  mc.normalize = hp.normalize;
  mc.window = "hann_symmetric";
  const gguf_context* g = ctx->gguf.get();
  // One weight per frequency bin and mel band: an FFT of 512 has 257 bins, so 128 bands need 32896
  // values.
  const size_t bins = static_cast<size_t>(std::max(hp.n_fft / 2 + 1, 0)) * static_cast<size_t>(std::max(hp.num_mels, 0));
  // An absent filterbank or window is accepted, since only results above kTensorAbsent fail.
  if (read_tensor_f32(g, ctx, names::kMelFilterbank, bins, kCqModelLabel, &mc.mel_filterbank) > kTensorAbsent ||
      read_tensor_f32(g, ctx, names::kWindowTensor, static_cast<size_t>(std::max(hp.win_length, 0)), kCqModelLabel,
                      &mc.window_values) > kTensorAbsent) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The configuration is checked before the front end is constructed from it, because emplace
  // returns no status.
  if (transcribe_status st = MelFrontend::check(mc, kCqModelLabel); st != TRANSCRIBE_OK) return st;
  m->mel.emplace(mc);
  return TRANSCRIBE_OK;
}

void cq_set_context_budget(CanaryQwenModel* m) {
  const Hparams& hp = m->hparams;
  // Leaves the budget as it was when a figure is unusable, which also keeps the sample rate from
  // being a zero divisor.
  if (hp.dec_max_position_embeddings < 1 || hp.enc_subsampling_factor < 1 || hp.hop_length < 1 || hp.sample_rate < 1) {
    return;
  }
  // Factor 8, hop 160 and 16000 Hz give 80 ms per token. The final 2 counts keys and values: 8
  // heads of 128 over 28 layers hold 57344 values per position.
  m->context_budget = {
      .present = true,
      .context_length = hp.dec_max_position_embeddings,
      .prompt_reserve = kCqPromptReserve,
      .output_reserve = kCqOutputReserve,
      .audio_ms_per_token = static_cast<double>(hp.enc_subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate,
      .kv_values_per_position = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers * 2};
}

// Whether the decoder's gate and up are widened at load (BF16 on a CPU), and so packed from
// their F32 copies afterwards rather than read into the packed tensor as stored.
bool cq_gate_up_widened(const CanaryQwenModel& m) {
  // The first layer's gate stands for all layers, and the empty test must come before front().
  return m.selection.primary_kind == kKindCpu && !m.weights.dec_ffn.empty() &&
         m.weights.dec_ffn.front().gate->type == GGML_TYPE_BF16;
}

// Before the weights' buffer is made: gate and up kept as stored get the packed tensor's halves
// as their storage, so they are held once.
transcribe_status cq_place_first(CanaryQwenModel* m) {
  if (cq_gate_up_widened(*m)) return TRANSCRIBE_OK;
  return pack_decoder_ffn(&m->weights, m->hparams, m->backend, &m->prepared);
}

// The load-time weight steps, in order: batch-norm folding, F16 convolution promotion, BF16
// linear promotion (so BF16 gate and up projections are packed from their F32 copies), packing
// where cq_place_first has not packed already.
transcribe_status cq_prepare_weights(CanaryQwenModel* m) {
  // Each step runs only if the one before succeeded. Promotion has to precede packing, or the
  // packed tensor would take the BF16 data.
  transcribe_status st = fold_batch_norm(&m->weights, m->hparams, m->selection, &m->prepared);
  if (st == TRANSCRIBE_OK) st = promote_conv_weights_f32(&m->weights, m->selection, &m->prepared);
  if (st == TRANSCRIBE_OK) st = promote_bf16_linear_weights_f32(&m->weights, m->selection, &m->prepared);
  // A non-null buffer means that cq_place_first has already packed, so the projections are not
  // packed twice.
  if (st == TRANSCRIBE_OK && m->prepared.packed.buffer == nullptr) {
    st = pack_decoder_ffn(&m->weights, m->hparams, m->backend, &m->prepared);
  }
  return st;
}

}  // namespace

// Only 1 maps to 0; every other value, unknown ones included, maps to 1.
int32_t cache_type_for(int32_t kv_type) { return kv_type == 1 ? 0 : 1; }

// Also runs when session_init fails part way, when kv_batched has not been set up, so releasing an
// unused cache has to work.
CanaryQwenSession::~CanaryQwenSession() {
  kv.release();
  kv_batched.release();
}

// load calls this before read_capability_flags and read_language_lists, so these are starting
// values that the file's own entries can replace. The feature bit is added with OR to keep bits
// already set.
void set_capabilities(transcribe_model* model) {
  model->capabilities.native_sample_rate = 16000;
  model->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model->capabilities.supports_translate = false;
  model->features |= 0x8;
  model->set_languages({});
}

// The session limit can only shrink the context. With 4096 positions in the model, a limit of 1000
// gives 1000, while 8192, 0 or a negative limit gives 4096.
int32_t effective_context(const CanaryQwenSession* s, const Hparams& hp) {
  const int32_t n = s->context_limit;
  return n > 0 && n < hp.dec_max_position_embeddings ? n : hp.dec_max_position_embeddings;
}

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (ctx->gguf == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = now_us();
  auto m = std::make_unique<CanaryQwenModel>();
  m->ops = &kCanaryQwenOps;
  m->variant = ctx->variant.empty() ? names::kDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  if (st == TRANSCRIBE_OK) st = check_hparams(m->hparams);
  // Runs before bind_weights, so a file that claims more layers than it holds is refused before
  // tables are sized by that claim.
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kCqModelLabel, part_counts(m->hparams));
  if (st != TRANSCRIBE_OK) return st;
  Hparams& hp = m->hparams;
  // Set only after check_hparams has passed, and it replaces whatever value the capabilities held.
  m->capabilities.max_audio_ms = compute_max_audio_ms(hp);
  cq_set_context_budget(m.get());
  // These two come from the tokenizer, not from the settings keys, so read_hparams cannot fill
  // them. The token count is then compared with the decoder's vocabulary size.
  hp.n_tokens = static_cast<int32_t>(m->vocab.tokens.size());
  hp.eos_id = m->vocab.eos_id;
  if ((st = speech_lm::check_tokenizer(kCqModelLabel, hp.n_tokens, hp.dec_vocab_size, hp.eos_id)) != TRANSCRIBE_OK) return st;
  if ((st = lookup_chat_pieces(m->vocab, &m->chat)) != TRANSCRIBE_OK) return st;
  if ((st = build_prompt_tokens(m->vocab, m->chat, &m->prefix_tokens, &m->suffix_tokens)) != TRANSCRIBE_OK) return st;
  if ((st = cq_build_frontend(ctx, m.get())) != TRANSCRIBE_OK) return st;
  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The model takes over the tensor context, because the bound weights point into it and must
  // outlive the load context.
  m->weights_ctx = std::move(ctx->tensors);
  if ((st = bind_weights(m->weights_ctx.get(), hp, &m->weights)) != TRANSCRIBE_OK) return st;
  // Has to follow bind_weights: only then does the usage record show which tensors were left over.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kCqModelLabel, part_counts(m->hparams))) !=
      TRANSCRIBE_OK) {
    return st;
  }
  // The callback packs the gate and up projections before the weight buffer exists, so
  // kept-as-stored data is not held twice.
  if ((st = upload_weights(ctx, params, kCqModelLabel, m.get(), &m->selection, m->weights_ctx.get(), &m->weights_buffer,
                           [&m] { return cq_place_first(m.get()); })) != TRANSCRIBE_OK) {
    return st;
  }
  // Needs the uploaded data, since folding and promotion compute new tensors from the weights'
  // values.
  if ((st = cq_prepare_weights(m.get())) != TRANSCRIBE_OK) return st;
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // The ops address identifies the model's family and makes the static_cast below valid.
  if (model == nullptr || out == nullptr || model->ops != &kCanaryQwenOps) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* m = static_cast<const CanaryQwenModel*>(model);
  auto s = std::make_unique<CanaryQwenSession>();
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // The field is read only if the caller's struct is large enough to contain it. A shorter
    // struct gives 0, which effective_context treats as no limit.
    s->context_limit = params->struct_size >= 20 ? params->context_limit : 0;
  }
  // Defaults first: the environment call gets pointers to both flags and may change them.
  s->encoder_flash = false;
  s->decoder_flash = true;
  apply_flash_attn_env(&s->encoder_flash, &s->decoder_flash);
  if (transcribe_status st = session_backends(m->selection, kCqModelLabel, &s->backends); st != TRANSCRIBE_OK) {
    return st;
  }
  const Hparams& hp = m->hparams;
  const speech_lm::KvShape shape = speech_lm::kv_shape_of(hp, cache_type_for(s->kv_type));
  if (transcribe_status st = speech_lm::init_session_kv_cache(s->kv, m->backend, kCqSessionKvCtx, shape, kCqModelLabel);
      st != TRANSCRIBE_OK) {
    return st;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

transcribe_status reset_compute_context(CanaryQwenSession* session, size_t mib) {
  // The shift turns mebibytes into bytes: 512 becomes 536870912.
  return new_compute_context(session, mib << 20, {});
}

const transcribe_arch_ops kCanaryQwenOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

}  // namespace transcribe::canary_qwen
