/*
 * Loads a funasr_nano model and opens sessions on it, the two steps offered through the operations
 * table at the end. A load fills one model record in a fixed order: flags, vocabulary and
 * hyper-parameters first, then the tensors, then the front end and the decoder settings. A session
 * takes its back end and its cache shape from that finished record. Both keep the new object in a
 * unique_ptr until the last step, so an early error return frees whatever was built.
 */
#include "engine/models/funasr_nano/model.h"

#include <memory>

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/funasr_nano/names.h"

namespace transcribe::funasr_nano {
namespace {

constexpr const char* kModelLabel = names::kArchitecture;
// Positions the single-run cache is created with in session_init; the batched cache is not created
// there.
constexpr int32_t kSessionKvCtx = 2048;
// Positions a run sets aside for the prompt's fixed text and the shortest output.
constexpr int32_t kPromptReserve = 48;
constexpr int32_t kOutputReserve = 256;

// Slot i takes the id of names::kChatPieces[i], so the slots and that array must keep the same
// order and length. A negative id means the vocabulary lacks the piece, and the load fails on the
// first one.
transcribe_status chat_ids(const Tokenizer& tok, ChatIds* c) {
  int32_t* slots[] = {&c->im_start, &c->im_end, &c->newline, &c->system, &c->user, &c->assistant};
  for (size_t i = 0; i < std::size(slots); ++i) {
    *slots[i] = tok.piece_to_id(names::kChatPieces[i]);
    if (*slots[i] < 0) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "funasr_nano: chat-template piece \"%s\" not in tokenizer",
                     names::kChatPieces[i]);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  return TRANSCRIBE_OK;
}

// A size of zero or less leaves context_budget untouched, which also keeps a zero sample rate out
// of the division. Example: 8 frames per token, lfr_n 6, hop 160 and 16000 Hz give 8 * 6 * 160 *
// 1000 / 16000 = 480 ms per token. The double and the int64_t stand first in their products, so no
// step multiplies in 32 bits.
void publish_budget(FunAsrNanoModel* m) {
  const Hparams& hp = m->hparams;
  m->capabilities.max_audio_ms = max_audio_ms(hp);
  if (hp.dec_max_position_embeddings <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0 || hp.lfr_n <= 0) return;
  m->context_budget = {
      .present = true,
      .context_length = hp.dec_max_position_embeddings,
      .prompt_reserve = kPromptReserve,
      .output_reserve = kOutputReserve,
      .audio_ms_per_token = static_cast<double>(frames_per_token(hp)) * hp.lfr_n * hp.hop_length * 1000.0 /
                            hp.sample_rate,
      .kv_values_per_position = int64_t{hp.dec_n_kv_heads} * hp.dec_head_dim * hp.dec_n_layers * 2};
}

transcribe_status build_frontend(FunAsrNanoModel* m) {
  const Hparams& hp = m->hparams;
  KaldiFbankConfig fc;
  fc.num_mels = hp.num_mels;
  fc.sample_rate = hp.sample_rate;
  fc.frame_length = hp.win_length;
  fc.frame_shift = hp.hop_length;
  fc.lfr_m = hp.lfr_m;
  fc.lfr_n = hp.lfr_n;
  fc.feature_dim = hp.enc_d_input;
  fc.upscale_samples = hp.upscale_samples;
  fc.apply_cmvn = hp.apply_cmvn;
  // Checked before the emplace, so a refused configuration leaves m->frontend empty.
  if (transcribe_status st = KaldiFbankFrontend::check(fc, kModelLabel); st != TRANSCRIBE_OK) return st;
  m->frontend.emplace(std::move(fc));
  return TRANSCRIBE_OK;
}

}  // namespace

int32_t cache_type_for(int32_t kv_type) { return kv_type == 1 ? 0 : 1; }

// With a model limit of 40960, a session limit of 4096 gives 4096, while 0 or 50000 gives 40960.
int32_t effective_context(const transcribe_session* s, const Hparams& hp) {
  const int32_t n = s->context_limit;
  return n > 0 && n < hp.dec_max_position_embeddings ? n : hp.dec_max_position_embeddings;
}

FunAsrNanoSession::~FunAsrNanoSession() {
  kv_cache.release();
  kv_cache_batched.release();
}

// Starting values: load calls this before it passes the same record to the readers of the file's
// flags and languages.
void set_capabilities(transcribe_model* model) {
  model->capabilities.native_sample_rate = 16000;
  model->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model->capabilities.supports_translate = false;
  model->features |= 0xa8;
  model->set_languages({});
}

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<FunAsrNanoModel>();
  m->ops = &kFunasrNanoOps;
  m->variant = ctx->variant.empty() ? names::kDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  if (st == TRANSCRIBE_OK) st = optional_kv_str(g, names::kChatTemplate, kModelLabel, "", &m->chat_template);
  if (st == TRANSCRIBE_OK) st = chat_ids(m->vocab, &m->chat);
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kModelLabel, part_counts(m->hparams));
  if (st != TRANSCRIBE_OK) return st;
  publish_budget(m.get());
  Hparams& hp = m->hparams;
  // Set before check_tokenizer and bind_weights, which take their sizes from hp.
  hp.n_tokens = static_cast<int32_t>(m->vocab.tokens.size());
  hp.bos_id = m->vocab.bos_id;
  hp.eos_id = m->vocab.eos_id;
  if ((st = speech_lm::check_tokenizer(kModelLabel, hp.n_tokens, hp.dec_vocab_size, hp.eos_id)) != TRANSCRIBE_OK) return st;
  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Ownership moves from the load context to the model here, so ctx->tensors is null afterwards.
  m->weights_ctx = std::move(ctx->tensors);
  if ((st = bind_weights(m->weights_ctx.get(), hp, &m->weights)) != TRANSCRIBE_OK) return st;
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kModelLabel, part_counts(m->hparams))) !=
      TRANSCRIBE_OK) {
    return st;
  }
  // Captures by reference, so m->backend is read when the lambda runs, not when it is made.
  const auto pack = [&m, &hp] {
    return speech_lm::pack_decoder_gate_up(m->backend, decoder_shape(hp), m->weights.dec_gate_up, &m->weights.dec,
                                           m->packed, kModelLabel);
  };
  if ((st = upload_weights(ctx, params, kModelLabel, m.get(), &m->selection, m->weights_ctx.get(), &m->weights_buffer,
                           pack)) != TRANSCRIBE_OK) {
    return st;
  }
  if ((st = build_frontend(m.get())) != TRANSCRIBE_OK) return st;
  m->dec_hp = speech_lm::causal_hparams_of(hp);
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  std::unique_ptr<FunAsrNanoSession> s;
  if (transcribe_status st = new_family_session<FunAsrNanoModel>(model, kFunasrNanoOps, params, kModelLabel, &s);
      st != TRANSCRIBE_OK) {
    return st;
  }
  const auto* m = static_cast<const FunAsrNanoModel*>(model);
  s->encoder_flash = true;
  s->decoder_flash = true;
  apply_flash_attn_env(&s->encoder_flash, &s->decoder_flash);
  const Hparams& hp = m->hparams;
  const speech_lm::KvShape shape = speech_lm::kv_shape_of(hp, cache_type_for(s->kv_type));
  // The cache lives on the model's back end, so the model has to outlive the session.
  if (transcribe_status st = speech_lm::init_session_kv_cache(s->kv_cache, m->backend, kSessionKvCtx, shape, kModelLabel);
      st != TRANSCRIBE_OK) {
    return st;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

// The extern declaration in model.h gives this const table external linkage; load stores its
// address in each model.
const transcribe_arch_ops kFunasrNanoOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

}  // namespace transcribe::funasr_nano
