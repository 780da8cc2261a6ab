/*
 * Turns an opened model file into a ready model, opens sessions on it and defines the table of
 * operations the engine calls this family through. The load reads metadata first (flags,
 * languages, vocabulary, hyper-parameters), cross-checks the special ids against the vocabulary,
 * then builds the front end, binds the tensors and uploads them; later steps rely on what the
 * earlier ones stored in the model. The first failure returns its status, and the half-built model
 * is freed with its unique_ptr. A session then gets a decoder cache on the model's back end,
 * shaped by the same hyper-parameters.
 */
#include "engine/models/voxtral_realtime/model.h"

#include <algorithm>
#include <memory>

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/voxtral_realtime/names.h"
#include "engine/tokenizer/prompting.h"

namespace transcribe::voxtral_realtime {
namespace {

constexpr const char* kVrtLabel = names::kArchitecture;
// Positions a new session's decoder cache starts with; the offline run replaces the cache when a
// clip needs more.
constexpr int32_t kVrtSessionKvSlots = 2048;

transcribe_status vrt_build_frontend(const transcribe_load_context* ctx, Model* m) {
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
  mc.global_log_mel_max = hp.global_log_mel_max;
  const gguf_context* g = ctx->gguf.get();
  // One weight per frequency bin and mel band: an n_fft of 400 with 128 bands gives 201 × 128 =
  // 25728. The clamps keep a negative setting from becoming a huge size_t.
  const size_t bins =
      static_cast<size_t>(std::max(hp.n_fft / 2 + 1, 0)) * static_cast<size_t>(std::max(hp.num_mels, 0));
  // Both tensors may be absent: only a result that orders after kTensorAbsent fails the load, so
  // this test depends on the order of the result codes.
  if (read_tensor_f32(g, ctx, names::kMelFilterbank, bins, kVrtLabel, &mc.mel_filterbank) > kTensorAbsent ||
      read_tensor_f32(g, ctx, names::kWindowTensor, static_cast<size_t>(std::max(hp.win_length, 0)), kVrtLabel,
                      &mc.window_values) > kTensorAbsent) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The settings are checked before the front end is made from them, so m->mel stays empty unless
  // they passed.
  if (transcribe_status st = MelFrontend::check(mc, kVrtLabel); st != TRANSCRIBE_OK) return st;
  m->mel.emplace(mc);
  return TRANSCRIBE_OK;
}

// Pairs each decoder layer's gate and up weights with the address of that layer's ffn_gate_up and
// packs them all in one call. weights.dec.layers must already have an entry per decoder layer and
// must not be resized while these addresses are in use.
transcribe_status vrt_pack(Model* m) {
  std::vector<PackGateUpEntry> entries;
  for (size_t i = 0; i < m->weights.dec_layers.size(); ++i) {
    entries.push_back(
        {m->weights.dec_layers[i].gate, m->weights.dec_layers[i].up, &m->weights.dec.layers[i].ffn_gate_up});
  }
  const transcribe_status st = pack_gate_up(m->backend, m->hparams.dec_hidden_size, m->hparams.dec_intermediate_size,
                                            entries, m->packed, kVrtLabel);
  if (st != TRANSCRIBE_OK) m->packed.release();
  return st;
}

}  // namespace

int32_t cache_type_for(int32_t kv_type) { return kv_type == 1 ? 0 : 1; }

// A window of 750 frames needs 750 + 512 = 1262 slots, so the minimum of 1536 applies; a window of
// 1500 needs 2012 and gets them.
int32_t encoder_cache_slots(const Hparams& hp) {
  // A full cache keeps the window's last frames and takes a whole piece after them; a window
  // wider than 1024 frames would not leave a piece room in 1536 slots.
  return std::max(kEncoderCacheSlots, hp.enc_sliding_window + kEncoderPieceFrames);
}

std::string decode_text(const Model& m, const std::vector<int32_t>& tokens) {
  std::vector<int32_t> kept;
  kept.reserve(tokens.size());
  for (int32_t id : tokens) {
    if (!m.vocab.is_control(id)) kept.push_back(id);
  }
  return trim_whitespace(m.vocab.decode(kept.data(), static_cast<int64_t>(kept.size())));
}

// The buffer with the conditioning's data goes before the context with its tensor record, as the
// members' own destruction would have it.
Session::~Session() {
  kv.release();
  kv_batched.release();
  encoder.cache.release();
  ada_buffer.reset();
  ada_ctx.reset();
}

void set_capabilities(transcribe_model* model) {
  model->capabilities.native_sample_rate = 16000;
  model->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  model->capabilities.supports_translate = false;
  model->capabilities.supports_streaming = true;
  model->capabilities.supports_spec_decode = true;
  model->features |= 0x8;
  model->set_languages({});
}

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<Model>();
  m->ops = &kVoxtralRealtimeOps;
  m->variant = ctx->variant.empty() ? names::kDefaultVariant : ctx->variant;
  m->backend_name.clear();
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  set_capabilities(m.get());
  const gguf_context* g = ctx->gguf.get();
  // Each reader runs only while st is still OK. check_parts_held comes last because it compares
  // the file with the layer counts read_hparams has just stored.
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  if (st == TRANSCRIBE_OK) st = read_language_lists(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kVrtLabel, part_counts(m->hparams));
  if (st != TRANSCRIBE_OK) return st;
  // Set after the file's flags are read, so 0 stands whatever they held; the runs enforce the
  // length limit themselves against dec_max_position_embeddings.
  m->capabilities.max_audio_ms = 0;
  Hparams& hp = m->hparams;
  hp.n_tokens = static_cast<int32_t>(m->vocab.tokens.size());
  hp.bos_id = m->vocab.bos_id;
  hp.eos_id = m->vocab.eos_id;
  // A draft nobody predicted is token 32: a smaller table would make its embedding lookup stop
  // the process.
  if (hp.dec_vocab_size <= kDefaultDraftToken) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: decoder vocab_size (%d) must exceed %d",
                   hp.dec_vocab_size, kDefaultDraftToken);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // A predicted id is an index into the decoder's vocabulary and is decoded as a tokenizer id, so
  // the two sizes have to agree.
  if (hp.n_tokens != hp.dec_vocab_size) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: tokenizer vocab (%d) != decoder vocab_size (%d)",
                   hp.n_tokens, hp.dec_vocab_size);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  m->bos_id = hp.bos_id;
  m->streaming_pad_id = hp.streaming_pad_token_id;
  m->eos_id = hp.eos_id;
  if (m->bos_id < 0 || m->eos_id < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: tokenizer missing bos/eos id");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The prompt and the drafts feed the pad id to the embedding lookup, which stops the process on
  // an id past the table.
  if (m->streaming_pad_id < 0 || m->streaming_pad_id >= hp.dec_vocab_size) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: invalid streaming_pad token id (\"%s\" = %d)",
                   names::kStreamingPadTokenId, m->streaming_pad_id);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if ((st = vrt_build_frontend(ctx, m.get())) != TRANSCRIBE_OK) return st;
  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The model owns the tensor context from here on, so the tensors bound from it last as long as
  // the model does.
  m->weights_ctx = std::move(ctx->tensors);
  if ((st = bind_weights(m->weights_ctx.get(), hp, &m->weights)) != TRANSCRIBE_OK) return st;
  // Runs after the front end and the weights have taken their tensors: any earlier, it would
  // refuse tensors the load still wants.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kVrtLabel, part_counts(m->hparams))) !=
      TRANSCRIBE_OK) {
    return st;
  }
  if ((st = upload_weights(ctx, params, kVrtLabel, m.get(), &m->selection, m->weights_ctx.get(), &m->weights_buffer,
                           [&m] { return vrt_pack(m.get()); })) != TRANSCRIBE_OK) {
    return st;
  }
  m->dec_hp = speech_lm::causal_hparams_of(hp);
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  std::unique_ptr<Session> s;
  if (transcribe_status st = new_family_session<Model>(model, kVoxtralRealtimeOps, params, kVrtLabel, &s);
      st != TRANSCRIBE_OK) {
    return st;
  }
  const auto* m = static_cast<const Model*>(model);
  s->encoder_flash = true;
  s->decoder_flash = true;
  apply_flash_attn_env(&s->encoder_flash, &s->decoder_flash);
  const Hparams& hp = m->hparams;
  // The session is handed over only once its cache exists; on failure the unique_ptr destroys it.
  if (!causal_lm::kv_init(s->kv, m->backend, kVrtSessionKvSlots, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                          cache_type_for(s->kv_type))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime init_context: KV cache allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

const transcribe_arch_ops kVoxtralRealtimeOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
    .stream_validate = &stream_validate,
    .stream_begin = &stream_begin,
    .stream_feed = &stream_feed,
    .stream_finalize = &stream_finalize,
    .stream_reset = &stream_reset,
    .supports_ext = &supports_ext,
};

}  // namespace transcribe::voxtral_realtime
