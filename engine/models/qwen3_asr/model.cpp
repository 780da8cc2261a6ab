/*
 * Turns an opened model file into a loaded model, makes sessions from it, and publishes both steps
 * with the run functions in one operations table. load settles the metadata first, then builds the
 * mel front end, binds the weights and uploads them, because the later stages size their work from
 * the hyperparameters. The model stays in a unique_ptr until the end of load, so a failing stage
 * frees what was built so far. session_init then uses the model's back end and hyperparameters to
 * set up the session's decoder cache.
 */
#include "engine/models/qwen3_asr/model.h"

#include <memory>

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/qwen3_asr/names.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr const char* kQwenModelLabel = names::kArchitecture;
constexpr int32_t kQwenSessionKvCtx = 2048;

transcribe_status qwen_chat_ids(const Tokenizer& tok, ChatIds* c) {
  // Must keep the order of kChatPieces, as slot i receives the id of piece i. A swapped pair would
  // still load, but would build wrong prompts.
  int32_t* slots[] = {&c->im_start, &c->im_end, &c->newline, &c->system, &c->user, &c->assistant};
  for (size_t i = 0; i < std::size(slots); ++i) {
    *slots[i] = tok.piece_to_id(names::kChatPieces[i]);
    if (*slots[i] < 0) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: chat-template piece \"%s\" not in tokenizer",
                     names::kChatPieces[i]);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  return TRANSCRIBE_OK;
}

// The audio ids reach the embedding lookup, which aborts on an id outside the table.
transcribe_status qwen_check_audio_ids(const Hparams& hp) {
  const std::pair<const char*, int32_t> ids[] = {{"audio_token_id", hp.audio_token_id},
                                                 {"audio_start_token_id", hp.audio_start_token_id},
                                                 {"audio_end_token_id", hp.audio_end_token_id}};
  for (const auto& [key, id] : ids) {
    // Ids count from zero, so an id equal to the vocabulary size is already out of range.
    if (id < 0 || id >= hp.dec_vocab_size) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: %s %d outside the vocabulary (%d tokens)", key, id,
                     hp.dec_vocab_size);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status qwen_build_frontend(const transcribe_load_context* ctx, QwenAsrModel* m) {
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
  mc.window = hp.window;
  mc.normalize = hp.normalize;
  const gguf_context* g = ctx->gguf.get();
  // Negative sizes are clamped to 0 before the cast, since as size_t they would wrap to huge
  // counts. With n_fft 400 and 128 mels the expected count is (200 + 1) * 128 = 25,728 floats.
  const size_t bins = static_cast<size_t>(std::max(hp.n_fft / 2 + 1, 0)) * static_cast<size_t>(std::max(hp.num_mels, 0));
  // Only a status above kTensorAbsent fails the load, so a file may leave out the filterbank, the
  // window or both.
  if (read_tensor_f32(g, ctx, names::kMelFilterbank, bins, kQwenModelLabel, &mc.mel_filterbank) > kTensorAbsent ||
      read_tensor_f32(g, ctx, names::kWindowTensor, static_cast<size_t>(std::max(hp.win_length, 0)), kQwenModelLabel,
                      &mc.window_values) > kTensorAbsent) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The configuration is checked before emplace, so m->mel stays empty when it is refused.
  if (transcribe_status st = MelFrontend::check(mc, kQwenModelLabel); st != TRANSCRIBE_OK) return st;
  m->mel.emplace(mc);
  return TRANSCRIBE_OK;
}

// Needs m->backend and the bound m->weights, so load passes it to upload_weights as a callback
// instead of calling it directly.
transcribe_status qwen_pack(QwenAsrModel* m) {
  return speech_lm::pack_decoder_gate_up(m->backend, decoder_shape(m->hparams), m->weights.dec_ffn, &m->weights.dec,
                                         m->packed, kQwenModelLabel);
}

}  // namespace

int32_t cache_type_for(int32_t kv_type) { return kv_type == 1 ? 0 : 1; }

QwenAsrSession::~QwenAsrSession() {
  kv.release();
  kv_batched.release();
}

void set_capabilities(transcribe_model* model) {
  model->capabilities.native_sample_rate = 16000;
  model->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model->capabilities.supports_translate = false;
  // Or-ed in, so feature bits that are already set survive.
  model->features |= 0x188;
  model->set_languages({});
}

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<QwenAsrModel>();
  m->ops = &kQwen3AsrOps;
  m->variant = ctx->variant.empty() ? names::kDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  // Sets the defaults before read_capability_flags and read_language_lists receive the same model;
  // a later call would overwrite what they stored.
  set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  // From here each step runs only while st is still OK, so the first error is the one returned.
  // The vocabulary has to load before qwen_chat_ids looks pieces up in it, and the hyperparameters
  // before they are checked.
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  if (st == TRANSCRIBE_OK) st = optional_kv_str(g, names::kChatTemplate, kQwenModelLabel, "", &m->chat_template);
  if (st == TRANSCRIBE_OK) st = qwen_chat_ids(m->vocab, &m->chat);
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  if (st == TRANSCRIBE_OK) st = check_hparams(m->hparams);
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kQwenModelLabel, part_counts(m->hparams));
  if (st != TRANSCRIBE_OK) return st;
  Hparams& hp = m->hparams;
  const int64_t ctx_len = hp.dec_max_position_embeddings;
  // The 304 positions held back are the 48 for the prompt and 256 for the output in context_budget
  // below, so 305 is the shortest context with room for audio. One audio token spans 8 hops: with
  // hop 160 at 16 kHz, a context of 305 gives 160 * 1 * 8000 / 16000 = 80 ms. The product is taken
  // in 64 bits, before the division.
  m->capabilities.max_audio_ms =
      ctx_len < 1 || hp.hop_length < 1 || ctx_len < 305 || hp.sample_rate < 1
          ? 0
          : static_cast<int64_t>(hp.hop_length) * (ctx_len - 304) * 8000 / hp.sample_rate;
  if (ctx_len > 0 && hp.hop_length > 0 && hp.sample_rate > 0) {
    // The final factor 2 in kv_values_per_position counts keys and values: 8 heads of 128 over 28
    // layers give 57,344 values. Contexts of 1 to 304 positions still get a budget, although
    // max_audio_ms is 0 for them.
    m->context_budget = {.present = true,
                         .context_length = hp.dec_max_position_embeddings,
                         .prompt_reserve = 48,
                         .output_reserve = 256,
                         .audio_ms_per_token = hp.hop_length * 8.0 * 1000.0 / hp.sample_rate,
                         .kv_values_per_position = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers * 2};
  }
  // These three come from the tokenizer, not from read_hparams, and must be filled in before
  // check_tokenizer and causal_hparams_of use hp.
  hp.bos_id = m->vocab.bos_id;
  hp.eos_id = m->vocab.eos_id;
  hp.n_tokens = static_cast<int32_t>(m->vocab.tokens.size());
  if ((st = speech_lm::check_tokenizer(kQwenModelLabel, hp.n_tokens, hp.dec_vocab_size, hp.eos_id)) != TRANSCRIBE_OK) return st;
  if ((st = qwen_check_audio_ids(hp)) != TRANSCRIBE_OK) return st;
  if ((st = qwen_build_frontend(ctx, m.get())) != TRANSCRIBE_OK) return st;
  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The model owns the tensor context from here on; m->weights is bound against it, so both must
  // live equally long.
  m->weights_ctx = std::move(ctx->tensors);
  if ((st = bind_weights(m->weights_ctx.get(), hp, &m->weights)) != TRANSCRIBE_OK) return st;
  // Has to follow the front end's reads and bind_weights, since it looks for tensors that nothing
  // has taken.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kQwenModelLabel, part_counts(m->hparams))) !=
      TRANSCRIBE_OK) {
    return st;
  }
  if ((st = upload_weights(ctx, params, kQwenModelLabel, m.get(), &m->selection, m->weights_ctx.get(),
                           &m->weights_buffer, [&m] { return qwen_pack(m.get()); })) != TRANSCRIBE_OK) {
    return st;
  }
  m->dec_hp = speech_lm::causal_hparams_of(hp);
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  std::unique_ptr<QwenAsrSession> s;
  if (transcribe_status st = new_family_session<QwenAsrModel>(model, kQwen3AsrOps, params, kQwenModelLabel, &s);
      st != TRANSCRIBE_OK) {
    return st;
  }
  const auto* m = static_cast<const QwenAsrModel*>(model);
  // Defaults first: apply_flash_attn_env gets pointers to both flags and may change them.
  s->enc_use_flash = false;
  s->dec_use_flash = true;
  apply_flash_attn_env(&s->enc_use_flash, &s->dec_use_flash);
  const Hparams& hp = m->hparams;
  // Reads s->kv_type, so it must come after new_family_session has created the session.
  const speech_lm::KvShape shape = speech_lm::kv_shape_of(hp, cache_type_for(s->kv_type));
  // Only the single-run cache is set up here; kv_batched is left as constructed. On failure the
  // unique_ptr destroys the session, whose destructor releases kv.
  if (transcribe_status st = speech_lm::init_session_kv_cache(s->kv, m->backend, kQwenSessionKvCtx, shape, kQwenModelLabel);
      st != TRANSCRIBE_OK) {
    return st;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

// A const object at namespace scope is local to its source file by default; the extern declaration
// in model.h is what makes this table visible elsewhere.
const transcribe_arch_ops kQwen3AsrOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

}  // namespace transcribe::qwen3_asr
