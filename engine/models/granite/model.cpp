/*
 * Turns an opened granite model file into a ready GraniteModel and opens sessions on it, both
 * reached through the kGraniteOps table. load() runs a fixed chain: defaults, the file's flags,
 * tokenizer and hyperparameters, their checks, then the tensors, which are bound, uploaded and
 * finished by the batch-norm fold. Later steps rely on fields that earlier ones filled in the same
 * model, and the first failing status ends the chain. A session keeps a pointer to its model and
 * has caches of its own, so the model has to outlive it.
 */
#include "engine/models/granite/model.h"

#include <memory>

#include "engine/core/family_session.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/session_compute.h"
#include "engine/core/tensor_use.h"
#include "engine/core/weights.h"
#include "engine/models/granite/names.h"
#include "engine/models/granite/prompt.h"

namespace transcribe::granite {
namespace {

constexpr const char* kGraniteModelLabel = names::kLabel;
// The convolution modules' batch-norm epsilon; the files do not carry it.
constexpr float kBatchNormEps = 1e-5f;
// Positions kept back from the audio for the prompt and the answer.
constexpr int32_t kAudioReserve = 320;
// The two reserves add up to kAudioReserve (64 + 256 = 320), so the context budget and
// max_audio_ms hold back the same number of positions; change the three together.
constexpr int32_t kBudgetPromptReserve = 64;
constexpr int32_t kBudgetOutputReserve = 256;

// Has to run after set_capabilities: in the other order the word-level default would overwrite the
// NONE set here. The four local flags default to false when their key is absent, and they are
// applied only once all of them have been read.
transcribe_status read_capabilities(const gguf_context* g, GraniteModel* m) {
  transcribe_status st = read_capability_flags(g, &m->capabilities);
  bool words = false, speakers = false, vocabulary = false, prefix = false;
  if (st == TRANSCRIBE_OK) st = optional_kv_bool(g, names::kCapWordTimestamps, kGraniteModelLabel, false, &words);
  if (st == TRANSCRIBE_OK) st = optional_kv_bool(g, names::kCapDiarization, kGraniteModelLabel, false, &speakers);
  if (st == TRANSCRIBE_OK) st = optional_kv_bool(g, names::kCapVocabulary, kGraniteModelLabel, false, &vocabulary);
  if (st == TRANSCRIBE_OK) st = optional_kv_bool(g, names::kCapTranscriptPrefix, kGraniteModelLabel, false, &prefix);
  if (st != TRANSCRIBE_OK) return st;
  if (!words) m->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  // The feature constants are bit positions, not masks; the 64-bit one keeps the shift valid for
  // positions above 31.
  if (speakers) m->features |= uint64_t{1} << TRANSCRIBE_FEATURE_DIARIZATION;
  if (vocabulary) m->features |= uint64_t{1} << TRANSCRIBE_FEATURE_VOCABULARY;
  if (prefix) m->features |= uint64_t{1} << TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;
  return read_language_lists(g, m);
}

transcribe_status resolve_special(GraniteModel* m) {
  GraniteSpecialTokens& s = m->special;
  const std::pair<const char*, int32_t*> required[] = {
      {names::kAudioPiece, &s.audio}, {names::kEndOfTextPiece, &s.end_of_text}, {names::kPadPiece, &s.pad}};
  for (const auto& [piece, slot] : required) {
    *slot = m->vocab.piece_to_id(piece);
    if (*slot < 0) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "granite: tokenizer missing required piece \"%s\"", piece);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  // The role markers are optional: a negative id here is no error, unlike for the pieces above.
  s.start_of_role = m->vocab.piece_to_id(names::kStartOfRolePiece);
  s.end_of_role = m->vocab.piece_to_id(names::kEndOfRolePiece);
  return TRANSCRIBE_OK;
}

// Runs as the callback of upload_weights. Each entry carries the address of its layer's own
// gate_up for the result, so the layers vector must not be resized while the entries are in use.
transcribe_status pack_decoder(GraniteModel* m) {
  std::vector<PackGateUpEntry> entries;
  for (DecoderLayerWeights& l : m->weights.dec.layers) entries.push_back({l.gate, l.up, &l.gate_up});
  const DecoderShape& d = m->hparams.dec;
  const transcribe_status st =
      pack_gate_up(m->backend, d.hidden_size, d.intermediate_size, entries, m->packed, kGraniteModelLabel);
  if (st != TRANSCRIBE_OK) m->packed.release();
  return st;
}

}  // namespace

// The two numberings run opposite ways: a kv_type of 1 gives 0, while 0, 2 or a negative value
// gives 1.
int32_t cache_type_for(int32_t kv_type) { return kv_type == 1 ? 0 : 1; }

// Zero and negative limits mean "not set". With max_positions 4096, a limit of 1024 gives 1024,
// while 0 and 8192 both give 4096.
int32_t context_limit(const transcribe_session* s, int32_t max_positions) {
  const int32_t n = s->context_limit;
  return n > 0 && n < max_positions ? n : max_positions;
}

// The body runs before the base class's members are destroyed, so both caches are gone before the
// session's back ends.
GraniteSession::~GraniteSession() {
  kv.release();
  kv_batched.release();
}

void set_capabilities(transcribe_model* model) {
  model->capabilities.native_sample_rate = 16000;
  model->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
  model->capabilities.supports_translate = true;
  model->features |= 0x8;
}

// At inference batch norm is linear per channel, y = (x - mean) / sqrt(var + eps) * w + b, so one
// scale and one shift can stand in for its four tensors. With w 2, var 4, mean 3 and b 1 the scale
// is about 1 and the shift about -2. An empty block list succeeds and leaves ctx and buffer
// untouched.
transcribe_status fuse_batchnorm(std::vector<EncoderBlockWeights>& blocks, int64_t channels,
                                 const BackendSelection& selection, const char* label, ggml_context_ptr* ctx,
                                 ggml_backend_buffer_ptr* buffer) {
  if (blocks.empty()) return TRANSCRIBE_OK;
  std::vector<BatchNormWeights> norms;
  for (const EncoderBlockWeights& b : blocks) norms.push_back(b.bn);
  std::vector<FoldedBatchNorm> folded;
  if (transcribe_status st =
          fold_batch_norms(norms, channels, kBatchNormEps, selection.backends.back(), label, &folded, ctx, buffer);
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The norms were collected in block order, so entry i belongs to block i.
  for (size_t i = 0; i < folded.size(); ++i) {
    blocks[i].conf.bn_scale = folded[i].scale;
    blocks[i].conf.bn_shift = folded[i].shift;
  }
  return TRANSCRIBE_OK;
}

transcribe_status build_frontend(const transcribe_load_context* ctx, const FrontendSettings& fe, const char* label,
                                 std::optional<MelFrontend>* out) {
  MelFrontendConfig mc;
  mc.sample_rate = fe.sample_rate;
  mc.num_mels = fe.num_mels;
  mc.n_fft = fe.n_fft;
  mc.win_length = fe.win_length;
  mc.hop_length = fe.hop_length;
  mc.pre_emphasis = fe.pre_emphasis;
  mc.f_min = fe.f_min;
  mc.f_max = fe.f_max;
  mc.pad_mode = fe.pad_mode;
  mc.window = fe.window;
  mc.normalize = fe.normalize;
  const gguf_context* g = ctx->gguf.get();
  // One weight per frequency bin and mel band: n_fft 512 with 80 bands gives 257 * 80 = 20560. The
  // settings are not checked until MelFrontend::check below, so negative ones are clamped to 0
  // before the cast would turn them into huge sizes.
  const size_t bins =
      static_cast<size_t>(std::max(fe.n_fft / 2 + 1, 0)) * static_cast<size_t>(std::max(fe.num_mels, 0));
  // Results up to kTensorAbsent pass, so a file may leave out either tensor; anything above it
  // ends the load.
  if (read_tensor_f32(g, ctx, names::kMelFilterbank, bins, label, &mc.mel_filterbank) > kTensorAbsent ||
      read_tensor_f32(g, ctx, names::kWindowTensor, static_cast<size_t>(std::max(fe.win_length, 0)), label,
                      &mc.window_values) > kTensorAbsent) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (transcribe_status st = MelFrontend::check(mc, label); st != TRANSCRIBE_OK) return st;
  out->emplace(mc);
  return TRANSCRIBE_OK;
}

// The model stays in a unique_ptr until the last step, so every early return frees it and leaves
// *out null.
transcribe_status load(transcribe_load_context* ctx, const transcribe_model_load_params* params,
                       transcribe_model** out) {
  if (ctx == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  const int64_t t0 = now_us();
  auto m = std::make_unique<GraniteModel>();
  m->ops = &kGraniteOps;
  m->variant = ctx->variant.empty() ? names::kDefaultVariant : ctx->variant;
  m->metadata.insert(ctx->string_kvs.begin(), ctx->string_kvs.end());
  set_capabilities(m.get());
  m->set_languages({});
  const gguf_context* g = ctx->gguf.get();
  transcribe_status st = read_capabilities(g, m.get());
  if (st == TRANSCRIBE_OK) st = m->vocab.load(g);
  if (st == TRANSCRIBE_OK) st = optional_kv_str(g, names::kChatTemplate, kGraniteModelLabel, "", &m->chat_template);
  if (st == TRANSCRIBE_OK) st = resolve_special(m.get());
  if (st == TRANSCRIBE_OK) st = read_hparams(g, &m->hparams);
  if (st == TRANSCRIBE_OK) st = check_hparams(m->hparams);
  if (st == TRANSCRIBE_OK) st = check_parts_held(g, kGraniteModelLabel, part_counts(m->hparams));
  if (st != TRANSCRIBE_OK) return st;
  // A reference, as is d below: what is written to hp lands in the model that later steps read.
  GraniteHParams& hp = m->hparams;
  hp.variant = m->variant;
  const DecoderShape& d = hp.dec;
  m->capabilities.max_audio_ms = max_audio_ms(hp.window_size, hp.downsample_rate, hp.fe.hop_length, hp.fe.sample_rate,
                                              d.max_position_embeddings, kAudioReserve);
  const double ms_per_token = ms_per_audio_token(hp.window_size, hp.downsample_rate, hp.fe.hop_length,
                                                 hp.fe.sample_rate);
  if (ms_per_token > 0 && hp.fe.hop_length > 0 && d.max_position_embeddings > 0) {
    m->context_budget = {.present = true,
                         .context_length = d.max_position_embeddings,
                         .prompt_reserve = kBudgetPromptReserve,
                         .output_reserve = kBudgetOutputReserve,
                         .audio_ms_per_token = ms_per_token,
                         .kv_values_per_position = int64_t{2} * d.n_layers * d.n_kv_heads * d.head_dim};
  }
  hp.n_vocab = static_cast<int32_t>(m->vocab.tokens.size());
  hp.bos_id = m->vocab.bos_id;
  hp.eos_id = m->vocab.eos_id;
  hp.pad_id = m->special.pad;
  // Decoder outputs are indexed by token id, so the tokenizer and the decoder have to agree on the
  // exact count.
  if (hp.n_vocab != d.vocab_size) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite: tokenizer vocab (%d) != decoder vocab_size (%d)", hp.n_vocab,
                   d.vocab_size);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (hp.eos_id < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "granite: tokenizer has no eos_token_id");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The prompt's audio placeholders are looked up in the token embedding before they are replaced.
  if ((st = check_id_below(kGraniteModelLabel, names::kAudioTokenId, hp.audio_token_id, d.vocab_size)) !=
      TRANSCRIBE_OK) {
    return st;
  }
  if ((st = build_frontend(ctx, hp.fe, kGraniteModelLabel, &m->mel)) != TRANSCRIBE_OK) return st;
  if (ctx->tensors == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  // The move empties ctx->tensors, so a second load from the same context stops at the null check
  // above.
  m->weights_ctx = std::move(ctx->tensors);
  if ((st = bind_weights(m->weights_ctx.get(), hp, &m->weights)) != TRANSCRIBE_OK) return st;
  // With tied embeddings the head is the token table, and a separate one may sit in the file.
  if ((st = refuse_untaken_tensors(ctx->tensor_use, ctx->gguf.get(), kGraniteModelLabel, part_counts(m->hparams),
                                   {hp.dec.tie_word_embeddings ? names::kDecOutput : ""})) != TRANSCRIBE_OK) {
    return st;
  }
  if ((st = upload_weights(ctx, params, kGraniteModelLabel, m.get(), &m->selection, m->weights_ctx.get(),
                           &m->weights_buffer, [&m] { return pack_decoder(m.get()); })) != TRANSCRIBE_OK) {
    return st;
  }
  if ((st = fuse_batchnorm(m->weights.enc.blocks, hp.enc.conv_channels(), m->selection, kGraniteModelLabel,
                           &m->fusion_ctx, &m->fusion_buffer)) != TRANSCRIBE_OK) {
    return st;
  }
  m->load_us = now_us() - t0;
  *out = m.release();
  return TRANSCRIBE_OK;
}

transcribe_status session_init(const transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  // Comparing the ops pointer proves that the model came from this family's load(), which the
  // static_cast below depends on.
  if (model == nullptr || out == nullptr || model->ops != &kGraniteOps) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto* m = static_cast<const GraniteModel*>(model);
  auto s = std::make_unique<GraniteSession>();
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
    // The field is read only if the caller's struct_size reaches 20; otherwise 0 makes
    // context_limit() fall back to the model's own maximum.
    s->context_limit = params->struct_size >= 20 ? params->context_limit : 0;
  }
  s->dec_flash = true;
  bool unused = true;
  apply_flash_attn_env(&s->dec_flash, &unused);
  if (transcribe_status st = session_backends(m->selection, kGraniteModelLabel, &s->backends); st != TRANSCRIBE_OK) {
    return st;
  }
  *out = s.release();
  return TRANSCRIBE_OK;
}

// The extern declaration in the header gives this const object external linkage; its address also
// serves as the family's identity in load() and session_init().
const transcribe_arch_ops kGraniteOps = {
    .name = names::kArchitecture,
    .load = &load,
    .session_init = &session_init,
    .run = &run,
    .run_batch = &run_batch,
    .validate_run = &validate_run,
};

}  // namespace transcribe::granite
