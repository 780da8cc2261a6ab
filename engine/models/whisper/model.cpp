/*
 * Turns an opened GGUF file into a WhisperModel and opens sessions on it, both reached through the
 * kWhisperOps table at the end. load does the cheaper checks first (hyper-parameters, vocabulary,
 * special ids, languages, front end), then binds the tensors, picks a back end, allocates the
 * weights and fills them. Later steps read fields that earlier ones set in the same model, so
 * their order matters. A unique_ptr owns that model until the last step, so a failing step frees
 * it and leaves *out null.
 */
#include "engine/models/whisper/model.h"

#include <memory>

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/whisper/batch.h"
#include "engine/models/whisper/names.h"
#include "engine/models/whisper/run.h"

namespace transcribe::whisper {
namespace {

constexpr const char* kWhisperModelLabel = names::kArchitecture;
// Bits 0–3, vocabulary, context prompt and transcript prefix; not punctuation, normalisation,
// diarisation or instructions.
constexpr uint64_t kWhisperFeatures = 0x58F;
// The front end's fixed log maximum, read only by its "global" normalisation.
constexpr float kWhisperGlobalLogMelMax = 1.5f;

// The optional front-end tables as host floats: absent is fine, anything else wrong is not.
transcribe_status read_frontend_table(const transcribe_load_context* ctx, const char* name, size_t count,
                                      std::vector<float>* out) {
  out->clear();
  const int got = read_tensor_f32(ctx->gguf.get(), ctx, name, count, kWhisperModelLabel, out);
  if (got == kTensorRead || got == kTensorAbsent) {
    // An empty vector tells the front end to compute the table itself, so an absent tensor must
    // not leave any values behind.
    if (got == kTensorAbsent) out->clear();
    return TRANSCRIBE_OK;
  }
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// A special id the decoder embeds must be a row of the embedding (see check_special_ids).
transcribe_status check_resolved_id(const WhisperHParams& hp, const char* what, int32_t id) {
  if (in_vocab(hp, id)) return TRANSCRIBE_OK;
  transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper: %s %d is outside the vocabulary (vocab_size %d)", what, id,
                 hp.vocab_size);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

}  // namespace

void set_capabilities(transcribe_model* model) {
  model->capabilities.native_sample_rate = 16000;
  model->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  model->capabilities.supports_language_detect = true;
  model->capabilities.supports_translate = true;
  // OR-ed in, so bits set earlier stay set; 0x58F adds bits 0–3, 7, 8 and 10.
  model->features |= kWhisperFeatures;
}

transcribe_status build_frontend(const WhisperHParams& hp, std::vector<float> filterbank, std::vector<float> window,
                                 std::optional<MelFrontend>* frontend) {
  MelFrontendConfig mc;
  mc.sample_rate = hp.fe_sample_rate;
  mc.num_mels = hp.fe_num_mels;
  mc.n_fft = hp.fe_n_fft;
  mc.win_length = hp.fe_win_length;
  mc.hop_length = hp.fe_hop_length;
  mc.pre_emphasis = hp.fe_pre_emphasis;
  mc.f_min = hp.fe_f_min;
  mc.f_max = hp.fe_f_max;
  mc.pad_mode = hp.fe_pad_mode;
  mc.window = hp.fe_window;
  // Both accepted names reach the front end as "per_utterance"; any other value stops the load
  // before the tables are moved.
  if (hp.fe_normalize != "whisper_logmel" && hp.fe_normalize != "per_utterance") {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper: unsupported fe_normalize='%s'", hp.fe_normalize.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  mc.normalize = "per_utterance";
  mc.global_log_mel_max = kWhisperGlobalLogMelMax;
  mc.mel_filterbank = std::move(filterbank);
  mc.window_values = std::move(window);
  // The check comes before the reset, so a refused configuration leaves *frontend as it was.
  if (transcribe_status st = MelFrontend::check(mc, kWhisperModelLabel); st != TRANSCRIBE_OK) return st;
  frontend->reset();
  frontend->emplace(mc);
  return TRANSCRIBE_OK;
}

transcribe_status build_language_table(WhisperModel* m) {
  m->language_codes.clear();
  m->language_token_ids.clear();
  const bool detect = m->capabilities.supports_language_detect;
  for (const std::string& code : m->languages) {
    // A skipped code enters neither list, so with detection on, entry i of language_codes still
    // belongs to entry i of language_token_ids.
    if (code.empty()) continue;
    m->language_codes.push_back(code);
    if (!detect) continue;
    // "en" is looked up as "<|en|>". A missing or out-of-range token returns with both lists part
    // filled; load then drops the whole model.
    const std::string piece = "<|" + code + "|>";
    const int32_t id = m->vocab.piece_to_id(piece);
    if (id < 0) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(),
                     piece.c_str());
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (transcribe_status st = check_resolved_id(m->hparams, piece.c_str(), id); st != TRANSCRIBE_OK) return st;
    m->language_token_ids.push_back(id);
  }
  return TRANSCRIBE_OK;
}

ggml_type kv_cache_type(const WhisperModel& m, int32_t kv_type) {
  if (kv_type == 1) return GGML_TYPE_F32;
  if (kv_type == 2) return GGML_TYPE_F16;
  const std::vector<WhisperDecoderBlock>& blocks = m.weights.dec_blocks;
  // No decoder blocks, or no query weight in the first one, falls through to F16, as a quantised
  // weight does.
  if (!blocks.empty() && blocks.front().self_attn.q_w != nullptr && blocks.front().self_attn.q_w->type == GGML_TYPE_F32) {
    return GGML_TYPE_F32;
  }
  return GGML_TYPE_F16;
}

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const gguf_context* g = ctx->gguf.get();
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t t0 = now_us();
  auto m = std::make_unique<WhisperModel>();
  m->ops = &kWhisperOps;
  m->variant = ctx->variant.empty() ? names::kDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  WhisperHParams& hp = m->hparams;
  transcribe_status st = read_hparams(g, &hp);
  // The part counts are derived from the hyper-parameters, so this check can only follow their
  // reading.
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kWhisperModelLabel, part_counts(hp));
  if (st != TRANSCRIBE_OK) return st;

  if ((st = m->vocab.load(g)) != TRANSCRIBE_OK) return st;
  if ((st = check_vocab_covers(kWhisperModelLabel, m->vocab.tokens.size(), hp.vocab_size, names::kDecVocabSize)) !=
      TRANSCRIBE_OK) {
    return st;
  }
  // Name and kind change together, so the tokenizer works as byte-level BPE whatever model name
  // the file gives.
  if (m->vocab.model != "gpt2") {
    m->vocab.model = "gpt2";
    m->vocab.kind = kTokenizerByteBpe;
  }
  // Id 0 counts as given; only a negative id falls back to the default.
  m->eot_id = m->vocab.eos_id >= 0 ? m->vocab.eos_id : kDefaultEndOfText;
  // If the vocabulary lacks the piece too, the load still goes on, and build_prev_context later
  // refuses runs that bring a prompt or vocabulary terms.
  m->startofprev_id = hp.prev_sot_token_id >= 0 ? hp.prev_sot_token_id : m->vocab.piece_to_id(names::kStartOfPrevPiece);
  // Finished utterances of a batch feed the end of text again; <|startofprev|> opens a prompt.
  if ((st = check_resolved_id(hp, "end-of-text token id", m->eot_id)) != TRANSCRIBE_OK) return st;
  if (m->startofprev_id >= 0 &&
      (st = check_resolved_id(hp, "startofprev token id", m->startofprev_id)) != TRANSCRIBE_OK) {
    return st;
  }

  // The languages before the weights: a list no run can ask for refuses the file before its
  // weights take memory.
  set_capabilities(m.get());
  // The defaults are set before this call because set_capabilities would overwrite the file's
  // flags. The language table comes after it because it depends on supports_language_detect.
  if ((st = read_capability_flags(g, &m->capabilities)) != TRANSCRIBE_OK) return st;
  if ((st = read_language_lists(g, m.get())) != TRANSCRIBE_OK) return st;
  if ((st = build_language_table(m.get())) != TRANSCRIBE_OK) return st;

  std::vector<float> filterbank, window;
  // A real transform of n_fft samples has n_fft / 2 + 1 distinct bins: 400 gives 201, so an 80-mel
  // filterbank is read as 80 x 201 = 16080 floats.
  const size_t bins = static_cast<size_t>(hp.fe_n_fft / 2 + 1);
  if ((st = read_frontend_table(ctx, names::kFrontendMelFilterbank, static_cast<size_t>(hp.fe_num_mels) * bins,
                                &filterbank)) != TRANSCRIBE_OK ||
      (st = read_frontend_table(ctx, names::kFrontendWindowTensor, static_cast<size_t>(hp.fe_n_fft), &window)) !=
          TRANSCRIBE_OK) {
    return st;
  }
  if ((st = build_frontend(hp, std::move(filterbank), std::move(window), &m->mel)) != TRANSCRIBE_OK) return st;

  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // Ownership moves to the model and leaves ctx->tensors null, so a second load from the same
  // context stops at the check above. The bound weights point into this context, so it must live
  // as long as they do.
  m->weights_ctx = std::move(ctx->tensors);
  if ((st = bind_weights(m->weights_ctx.get(), hp, &m->weights)) != TRANSCRIBE_OK) return st;
  // Done before a back end is chosen, so a file refused here has not yet taken any weight memory.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kWhisperModelLabel, part_counts(hp))) !=
      TRANSCRIBE_OK) {
    return st;
  }

  const int32_t request = params != nullptr ? params->backend : 0;
  ggml_backend_dev_t device = params != nullptr ? params->device : nullptr;
  if ((st = select_compute_backend(request, device, kWhisperModelLabel, &m->selection)) != TRANSCRIBE_OK) return st;
  m->backend = m->selection.primary;
  m->backend_name = ggml_backend_name(m->backend);
  // Gives the tensors their storage. Until now they are only descriptions, so load_tensor_data has
  // to come after this call.
  m->weights_buffer.reset(ggml_backend_alloc_ctx_tensors(m->weights_ctx.get(), m->backend));
  if (m->weights_buffer == nullptr) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "whisper: ggml_backend_alloc_ctx_tensors failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  // The ggml scheduler uses this mark to prefer running an operation on the back end that holds
  // its weights.
  ggml_backend_buffer_set_usage(m->weights_buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  if ((st = load_tensor_data(ctx, g, m->weights_ctx.get(), kWhisperModelLabel)) != TRANSCRIBE_OK) return st;

  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

void WhisperSession::after_run() {
  // The core freed the per-run context; the next run makes a fresh one.
  compute_capacity = 0;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  std::unique_ptr<WhisperSession> s;
  // Until the release below, s owns the session, and a failure leaves *out unwritten.
  if (transcribe_status st = new_family_session<WhisperModel>(model, kWhisperOps, params, kWhisperModelLabel, &s);
      st != TRANSCRIBE_OK) {
    return st;
  }
  apply_flash_attn_env(&s->flash_enc, &s->flash_dec);
  *out = s.release();
  return TRANSCRIBE_OK;
}

// The extern declaration in model.h gives this table external linkage; a const at namespace scope
// would otherwise be private to this source file. Models keep its address in ops, so it needs
// static storage. The designated initialisers must follow the order of the struct's fields, and a
// field left out gets its default value.
const transcribe_arch_ops kWhisperOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &whisper_run_batch,
    .supports_ext = &supports_ext,
    .validate_run = &validate_run,
};

}  // namespace transcribe::whisper
