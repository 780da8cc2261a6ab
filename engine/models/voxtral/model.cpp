/*
 * Builds a ready model from an opened model file and opens sessions on it, and publishes both
 * operations with the runs in the table at the end. Loading goes from metadata to tokenizer,
 * checked hyper-parameters, front end, bound weights and finally upload, each stage relying on the
 * ones before it. A failing stage returns its status and the half-built model is destroyed by its
 * owner in load. A session takes its back end and decoder sizes from the model and gets its own
 * key/value cache.
 */
#include "engine/models/voxtral/model.h"

#include <memory>

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/voxtral/names.h"

namespace transcribe::voxtral {
namespace {

constexpr const char* kVoxModelLabel = names::kArchitecture;

#define VOX_LOAD_TRY(expr)                                                 \
  do {                                                                     \
    if (transcribe_status st_ = (expr); st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

// The message is passed through "%s", so a percent sign in it would be printed and not read as a
// format.
transcribe_status vox_refuse(const char* message) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s", message);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// Needs the hyper-parameters already read. When one of the sizes is unusable, it returns without
// touching the model's budget, and the load goes on.
void vox_publish_budget(VoxtralModel* m) {
  const VoxtralHParams& hp = m->hparams;
  if (hp.enc_max_source_positions <= 0 || hp.downsample_factor <= 0 ||
      hp.enc_max_source_positions < hp.downsample_factor || hp.dec_max_position_embeddings <= 0 ||
      hp.nb_max_frames <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) {
    return;
  }
  const int32_t tokens = hp.enc_max_source_positions / hp.downsample_factor;
  // The cast makes the whole duration a double calculation, so the product cannot overflow an int:
  // 3000 frames * 160 * 1000 / 16000 / 375 tokens = 80 ms per token. The factor 2 counts keys and
  // values: 8 heads of 128 over 30 layers come to 61440 values per position.
  m->context_budget = {
      .present = true,
      .context_length = hp.dec_max_position_embeddings,
      .prompt_reserve = 16,
      .output_reserve = kGenerationReserve,
      .audio_ms_per_token = static_cast<double>(hp.nb_max_frames) * hp.hop_length * 1000.0 / hp.sample_rate / tokens,
      .kv_values_per_position = int64_t{2} * hp.dec_n_kv_heads * hp.dec_head_dim * hp.dec_n_layers};
}

// The placeholder id reaches the embedding lookup of every prefill, which reads past the table
// for an id outside it.
transcribe_status vox_check_audio_token(const VoxtralHParams& hp) {
  // Valid ids run from 0 to dec_vocab_size - 1, so an id equal to the size is refused too.
  if (hp.audio_token_id < 0 || hp.audio_token_id >= hp.dec_vocab_size) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral: audio_token_id %d outside the vocabulary (%d tokens)",
                   hp.audio_token_id, hp.dec_vocab_size);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// Each piece is paired with the address of its field, so the loop writes straight into m->special.
// The vocabulary must be loaded first. A negative id means the piece was not found, and the load
// fails there because prompts are built from these ids.
transcribe_status resolve_special_tokens(VoxtralModel* m) {
  VoxtralSpecialTokens& t = m->special;
  const std::pair<const char*, int32_t*> pieces[] = {{names::kInst, &t.inst},
                                                     {names::kBeginAudio, &t.begin_audio},
                                                     {names::kInstEnd, &t.inst_end},
                                                     {names::kTranscribe, &t.transcribe}};
  for (const auto& [piece, slot] : pieces) {
    *slot = m->vocab.piece_to_id(piece);
    if (*slot < 0) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral: control token \"%s\" not in tokenizer", piece);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // These two come from ids the tokenizer already holds, not from a lookup by text.
  t.bos = m->vocab.bos_id;
  t.eos = m->vocab.eos_id;
  if (t.bos < 0 || t.eos < 0) return vox_refuse("voxtral: tokenizer missing bos/eos id");
  return TRANSCRIBE_OK;
}

// Copies the stored settings and the file's own filterbank and window tables into one
// configuration.
transcribe_status build_frontend(const transcribe_load_context* ctx, VoxtralModel* m) {
  const VoxtralHParams& hp = m->hparams;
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
  mc.window = hp.window;
  mc.normalize = hp.normalize;
  const gguf_context* g = ctx->gguf.get();
  // One weight per mel row and frequency bin: 128 rows with n_fft 400 make 128 * 201 = 25728
  // values. Clamping at 0 stops a negative size from becoming a huge size_t.
  const size_t bins =
      static_cast<size_t>(std::max(hp.num_mels, 0)) * static_cast<size_t>(std::max(hp.n_fft / 2 + 1, 0));
  // An absent table is accepted and its vector stays as it was; only results above kTensorAbsent
  // end the load.
  if (read_tensor_f32(g, ctx, names::kMelFilterbank, bins, kVoxModelLabel, &mc.mel_filterbank) > kTensorAbsent ||
      read_tensor_f32(g, ctx, names::kWindowTensor, static_cast<size_t>(std::max(hp.win_length, 0)), kVoxModelLabel,
                      &mc.window_values) > kTensorAbsent) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The configuration is checked before emplace, so the front end is never constructed from one
  // that was refused.
  VOX_LOAD_TRY(MelFrontend::check(mc, kVoxModelLabel));
  m->mel.emplace(mc);
  return TRANSCRIBE_OK;
}

// Hands over each layer's gate and up tensors with the address of the decoder layer's ffn_gate_up
// slot. It uses one index for dec_ffn and dec.layers, so bind_weights has to have filled both for
// the same layers.
transcribe_status pack_decoder_ffn(VoxtralModel* m) {
  std::vector<PackGateUpEntry> entries;
  for (size_t i = 0; i < m->weights.dec_ffn.size(); ++i) {
    entries.push_back({m->weights.dec_ffn[i].gate, m->weights.dec_ffn[i].up, &m->weights.dec.layers[i].ffn_gate_up});
  }
  const transcribe_status st = pack_gate_up(m->backend, m->hparams.dec_hidden_size, m->hparams.dec_intermediate_size,
                                            entries, m->packed, kVoxModelLabel);
  // Drops what was packed before the failure; the status still goes back to the caller.
  if (st != TRANSCRIBE_OK) m->packed.release();
  return st;
}

transcribe_status load_model(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                             VoxtralModel* m) {
  m->ops = &kVoxtralOps;
  m->variant = ctx->variant.empty() ? names::kDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  // Set before the file's flags are read into the same record, so that what the file states is
  // applied last.
  set_capabilities(m);
  const gguf_context* g = ctx->gguf.get();
  VOX_LOAD_TRY(read_capability_flags(g, &m->capabilities));
  VOX_LOAD_TRY(read_language_lists(g, m));
  VOX_LOAD_TRY(m->vocab.load(g));
  VoxtralHParams& hp = m->hparams;
  VOX_LOAD_TRY(read_hparams(g, &hp));
  VOX_LOAD_TRY(check_hparams(hp));
  // Has to precede bind_weights, so a block count the file does not back up is refused before
  // tables are sized by it.
  VOX_LOAD_TRY(check_parts_held(g, kVoxModelLabel, part_counts(hp)));
  m->capabilities.max_audio_ms = max_audio_ms(hp);
  vox_publish_budget(m);
  hp.bos_id = m->vocab.bos_id;
  hp.eos_id = m->vocab.eos_id;
  hp.n_tokens = static_cast<int32_t>(m->vocab.tokens.size());
  // Token ids index the embedding table and the logits, so both sides must agree on the number of
  // tokens.
  if (hp.n_tokens != hp.dec_vocab_size) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_tokens,
                   hp.dec_vocab_size);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (hp.eos_id < 0) return vox_refuse("voxtral: GGUF tokenizer has no eos_token_id");
  VOX_LOAD_TRY(vox_check_audio_token(hp));
  VOX_LOAD_TRY(resolve_special_tokens(m));
  VOX_LOAD_TRY(build_frontend(ctx, m));
  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Ownership moves to the model here, leaving ctx->tensors empty; later steps must go through
  // weights_ctx.
  m->weights_ctx = std::move(ctx->tensors);
  VOX_LOAD_TRY(bind_weights(m->weights_ctx.get(), hp, &m->weights));
  // (Outside the macro, whose arguments the list's commas would split.)
  const transcribe_status taken =
      refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kVoxModelLabel, part_counts(hp));
  VOX_LOAD_TRY(taken);
  // The packing is passed as a callback because it needs the back end and weights that the upload
  // deals with. The lambda captures the model pointer, which outlives this call.
  VOX_LOAD_TRY(upload_weights(ctx, params, kVoxModelLabel, m, &m->selection, m->weights_ctx.get(), &m->weights_buffer,
                              [m] { return pack_decoder_ffn(m); }));
  m->dec_hp = speech_lm::causal_hparams_of(hp);
  return TRANSCRIBE_OK;
}

}  // namespace

int32_t cache_type_for(int32_t kv_type) { return kv_type == 1 ? 0 : 1; }

// The body runs before the members and the base class are destroyed, so the caches are released
// while the rest of the session still exists.
VoxtralSession::~VoxtralSession() {
  kv.release();
  kv_batched.release();
}

void set_capabilities(transcribe_model* model) {
  model->capabilities.native_sample_rate = 16000;
  model->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model->capabilities.supports_translate = true;
  // OR-ing keeps feature bits that are already set.
  model->features |= 0x208;
}

// *out is cleared first, so a failed load leaves null there. On success the caller receives
// ownership of the model.
transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<VoxtralModel>();
  if (transcribe_status st = load_model(ctx, params, m.get()); st != TRANSCRIBE_OK) return st;
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  std::unique_ptr<VoxtralSession> s;
  if (transcribe_status st = new_family_session<VoxtralModel>(model, kVoxtralOps, params, kVoxModelLabel, &s);
      st != TRANSCRIBE_OK) {
    return st;
  }
  const auto* m = static_cast<const VoxtralModel*>(model);
  apply_flash_attn_env(&s->enc_use_flash, &s->dec_use_flash);
  const VoxtralHParams& hp = m->hparams;
  // The cache is allocated when the session opens, not at the first run. By the budget's formula,
  // 61440 values per position over 4096 positions take 480 MiB at 16 bits, twice that at 32. If it
  // fails, the session is destroyed and *out is left unwritten.
  if (!causal_lm::kv_init(s->kv, m->backend, kSessionKvPositions, hp.dec_head_dim, hp.dec_n_kv_heads,
                          hp.dec_n_layers, cache_type_for(s->kv_type))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "voxtral init_context: KV cache allocation failed (n_ctx=4096, %d kv-heads x %d head-dim x %d "
                   "layers) — out of memory.",
                   hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

// A namespace-scope const is local to its source file by default; the extern declaration in
// model.h is what makes this table visible elsewhere.
const transcribe_arch_ops kVoxtralOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

}  // namespace transcribe::voxtral
