/*
 * Turns a moss model file into a MossModel and opens sessions on it. `load` times `load_model`,
 * which fills the record step by step and stops at the first failing status; the caller's pointer
 * receives the model only after the last step. The order inside matters: settings and tokenizer
 * are read and compared first, then token ids are checked, the front end is built, and the weights
 * are bound and uploaded. `session_init` takes the finished model and adds a session with its
 * flash choices and its first KV cache. `kMossOps` is the table that ties these functions and the
 * two run functions together, and each model points back to it.
 */
#include "engine/models/moss/model.h"

#include <memory>
#include <stdexcept>

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/moss/names.h"

namespace transcribe::moss {
namespace {

constexpr const char* kLabel = names::kArchitecture;

// Returns from the enclosing function with the first status that is not OK, so it fits only
// functions that return transcribe_status. The do/while makes it one statement, usable after an
// `if` without braces.
#define MOSS_LOAD_TRY(expr)                                               \
  do {                                                                    \
    if (transcribe_status st_ = (expr); st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

// Needs read_hparams to have run. With a context, hop or rate of 0 or less the budget is left as
// it was, which also keeps the division by the rate defined. An audio token spans 2 x hop x merge
// samples: a hop of 160 and a merge of 2 give 640 samples, 40 ms at 16 kHz.
void publish_budget(MossModel* m) {
  const Hparams& hp = m->hparams;
  if (hp.max_positions <= 0 || hp.fe_hop_length <= 0 || hp.fe_sample_rate <= 0) return;
  m->context_budget = {.present = true,
                       .context_length = hp.max_positions,
                       .prompt_reserve = static_cast<int32_t>(hp.prefix_tokens.size() + hp.suffix_tokens.size()),
                       .output_reserve = kGenerationReserve,
                       .audio_ms_per_token = 2.0 * hp.fe_hop_length * hp.merge * 1000.0 / hp.fe_sample_rate,
                       .kv_values_per_position = int64_t{2} * hp.dec_n_kv_heads * hp.head_dim * hp.dec_n_layers};
}

transcribe_status build_frontend(const transcribe_load_context* ctx, MossModel* m) {
  const Hparams& hp = m->hparams;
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
  mc.normalize = hp.fe_normalize;
  const gguf_context* g = ctx->gguf.get();
  // Negative settings become 0 before the cast, since a negative int turned into size_t would ask
  // for an enormous tensor. With 16 mels and an FFT of 400 the bank holds 16 x 201 = 3216 values.
  const size_t bins =
      static_cast<size_t>(std::max(hp.fe_num_mels, 0)) * static_cast<size_t>(std::max(hp.fe_n_fft / 2 + 1, 0));
  // Only a result ordered after kTensorAbsent fails the load, so both tensors are optional.
  if (read_tensor_f32(g, ctx, names::kMelFilterbank, bins, kLabel, &mc.mel_filterbank) > kTensorAbsent ||
      read_tensor_f32(g, ctx, names::kWindowTensor, static_cast<size_t>(std::max(hp.fe_win_length, 0)), kLabel,
                      &mc.window_values) > kTensorAbsent) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  MOSS_LOAD_TRY(MelFrontend::check(mc, kLabel));
  m->mel.emplace(mc);
  return TRANSCRIBE_OK;
}

transcribe_status load_model(transcribe_load_context* ctx, const transcribe_model_load_params* params, MossModel* m) {
  m->ops = &kMossOps;
  m->variant = ctx->variant.empty() ? names::kDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  m->backend_name.clear();
  // Defaults come first, because the flags and language lists read from the file next must be able
  // to replace them.
  set_capabilities(m);
  const gguf_context* g = ctx->gguf.get();
  MOSS_LOAD_TRY(read_capability_flags(g, &m->capabilities));
  MOSS_LOAD_TRY(read_language_lists(g, m));
  MOSS_LOAD_TRY(m->vocab.load(g));
  Hparams& hp = m->hparams;
  MOSS_LOAD_TRY(read_hparams(g, &hp));
  // Comes before anything is sized by the layer counts, so a count the file does not back up ends
  // the load here.
  MOSS_LOAD_TRY(check_parts_held(g, kLabel, part_counts(hp)));
  if (supports_vocabulary(*m)) {
    m->features |= uint64_t{1} << TRANSCRIBE_FEATURE_VOCABULARY;
  } else {
    // Cleared as well as set, so the bit follows supports_vocabulary whatever the steps before
    // left in it.
    m->features &= ~(uint64_t{1} << TRANSCRIBE_FEATURE_VOCABULARY);
  }
  hp.bos_id = m->vocab.bos_id;
  hp.eos_id = m->vocab.eos_id;
  hp.n_tokenizer_tokens = static_cast<int32_t>(m->vocab.tokens.size());
  if (hp.n_tokenizer_tokens != hp.vocab_size) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_tokenizer_tokens,
                   hp.vocab_size);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (hp.eos_id < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss: GGUF tokenizer has no eos_token_id");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // Relies on the equality check above: with tokenizer and decoder vocabularies of one size, a
  // single bound serves for both.
  MOSS_LOAD_TRY(check_token_ids(hp, hp.vocab_size));
  publish_budget(m);
  MOSS_LOAD_TRY(build_frontend(ctx, m));
  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // From here the model owns the tensor context, and `ctx->tensors` is empty.
  m->weights_ctx = std::move(ctx->tensors);
  MOSS_LOAD_TRY(bind_weights(m->weights_ctx.get(), hp, &m->weights));
  // (Outside the macro, whose arguments the list's commas would split.)
  const transcribe_status taken = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kLabel, part_counts(hp));
  MOSS_LOAD_TRY(taken);
  // Captures the model by pointer, so `m->backend` is read when the packing is called and not when
  // the lambda is made.
  const auto pack = [m, &hp] {
    return speech_lm::pack_decoder_gate_up(m->backend, decoder_shape(hp), m->weights.dec_gate_up, &m->weights.dec,
                                           m->packed, kLabel);
  };
  MOSS_LOAD_TRY(upload_weights(ctx, params, kLabel, m, &m->selection, m->weights_ctx.get(), &m->weights_buffer, pack));
  m->dec_hp = {.n_head = hp.dec_n_heads,
               .n_head_kv = hp.dec_n_kv_heads,
               .head_dim = hp.head_dim,
               .rope_n_ctx_orig = hp.max_positions,
               .rms_eps = hp.rms_norm_eps,
               .rope_freq_base = hp.rope_theta};
  return TRANSCRIBE_OK;
}

}  // namespace

int32_t cache_type_for(int32_t kv_type) { return kv_type == 1 ? 0 : 1; }

// With a model context of 4096, a limit of 600 gives 600, while 0 and 5000 both give 4096.
int32_t context_for(const transcribe_session* s, const Hparams& hp) {
  const int32_t n = s->context_limit;
  return n > 0 && n < hp.max_positions ? n : hp.max_positions;
}

bool supports_vocabulary(const MossModel& m) {
  const Hparams& hp = m.hparams;
  if (hp.instruction.empty() || !m.vocab.can_encode()) return false;
  std::vector<int32_t> ids;
  try {
    if (m.vocab.encode(hp.instruction, ids) != TRANSCRIBE_OK) return false;
  } catch (const std::exception&) {
    return false;  // an instruction that is not UTF-8
  }
  // The comparison is made on token ids, not on text: the same words split into other tokens would
  // not match, and the feature stays off.
  std::vector<int32_t> tail = hp.instruction_head_tokens;
  tail.insert(tail.end(), ids.begin(), ids.end());
  tail.insert(tail.end(), hp.instruction_tail_tokens.begin(), hp.instruction_tail_tokens.end());
  return tail == hp.suffix_tokens;
}

MossSession::~MossSession() {
  kv.release();
  kv_batched.release();
}

void set_capabilities(transcribe_model* model) {
  model->capabilities.native_sample_rate = 16000;
  model->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  model->capabilities.supports_translate = false;
  model->features |= 0x48;
  model->set_languages({});
  model->set_translate_targets({});
}

transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<MossModel>();
  // On failure the unique_ptr frees the half-built model and `*out` stays null.
  if (transcribe_status st = load_model(ctx, params, m.get()); st != TRANSCRIBE_OK) return st;
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  std::unique_ptr<MossSession> s;
  if (transcribe_status st = new_family_session<MossModel>(model, kMossOps, params, kLabel, &s); st != TRANSCRIBE_OK) {
    return st;
  }
  const auto* m = static_cast<const MossModel*>(model);
  // Both start on, then the environment has its say; the other order would overwrite its choice.
  s->encoder_use_flash = s->decoder_use_flash = true;
  apply_flash_attn_env(&s->encoder_use_flash, &s->decoder_use_flash);
  const Hparams& hp = m->hparams;
  // Starts at kSessionKvPositions whatever the model's context is. If the allocation fails, the
  // unique_ptr releases the session.
  if (!causal_lm::kv_init(s->kv, m->backend, kSessionKvPositions, hp.head_dim, hp.dec_n_kv_heads, hp.dec_n_layers,
                          cache_type_for(s->kv_type))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "moss init_context: KV cache allocation failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

const transcribe_arch_ops kMossOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
};

}  // namespace transcribe::moss
