/*
 * Turns the key/value section of a GGUF model file into one flat settings record and decides
 * whether the engine can run a model with those settings. Reading and checking are separate
 * passes: read_hparams copies values and stops at the first key that fails, then check_hparams
 * looks at the filled record alone, without the file. The check therefore has to run on a record
 * that was read successfully. Both passes leave through the same two macros, so a failure surfaces
 * as a status code at once and later steps are skipped. part_counts draws on the same record to
 * tie the numbered layer tensors to the settings that count them.
 */
#include "engine/models/qwen3_asr/hparams.h"

#include <utility>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/qwen3_asr/names.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr const char* kQwenHpLabel = names::kArchitecture;

// Evaluates the expression once and returns its status from the enclosing function unless it is
// OK, so it fits only in functions returning transcribe_status. The do/while wrapper makes it a
// single statement, which keeps it correct under an unbraced if.
#define QWEN_TRY(expr)                                                     \
  do {                                                                     \
    if (transcribe_status st_ = (expr); st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

// Logs one printf-style error line, then returns TRANSCRIBE_ERR_GGUF_LOAD from the enclosing
// function; nothing after it in the same branch runs.
#define QWEN_REFUSE(...)                               \
  do {                                                 \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                   \
  } while (0)

transcribe_status qwen_req_int(const gguf_context* ctx, const char* key, int32_t* out) {
  return require_kv_u32(ctx, key, kQwenHpLabel, out);
}

}  // namespace

transcribe_status read_optional_u32(const gguf_context* ctx, const char* key, int32_t* out) {
  // Only result 2, a value of the wrong type, is an error here. Every other result counts as
  // success, so an absent key keeps whatever default the caller put in *out.
  if (read_kv_int(ctx, key, out) == 2) QWEN_REFUSE("qwen3_asr: \"%s\" has wrong type", key);
  return TRANSCRIBE_OK;
}

// Fields are written one by one as their keys are read, so after a failure the record holds a mix
// of file values and defaults and must not be used. bos_id, eos_id and n_tokens are not set here.
transcribe_status read_hparams(const gguf_context* ctx, Hparams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using namespace names;
  QWEN_TRY(qwen_req_int(ctx, kEncNLayers, &hp->enc_n_layers));
  QWEN_TRY(qwen_req_int(ctx, kEncDModel, &hp->enc_d_model));
  QWEN_TRY(qwen_req_int(ctx, kEncNHeads, &hp->enc_n_heads));
  QWEN_TRY(qwen_req_int(ctx, kEncFfnDim, &hp->enc_ffn_dim));
  QWEN_TRY(qwen_req_int(ctx, kEncNumMelBins, &hp->enc_num_mel_bins));
  QWEN_TRY(qwen_req_int(ctx, kEncDownsampleHidden, &hp->enc_downsample_hidden));
  QWEN_TRY(qwen_req_int(ctx, kEncOutputDim, &hp->enc_output_dim));
  QWEN_TRY(qwen_req_int(ctx, kEncMaxSourcePositions, &hp->enc_max_source_positions));
  QWEN_TRY(qwen_req_int(ctx, kEncNWindow, &hp->enc_n_window));
  QWEN_TRY(qwen_req_int(ctx, kEncNWindowInfer, &hp->enc_n_window_infer));
  QWEN_TRY(qwen_req_int(ctx, kEncConvChunksize, &hp->enc_conv_chunksize));
  // Strings are stored as the file spells them; whether the engine supports the value is decided
  // later in check_hparams.
  QWEN_TRY(require_kv_str(ctx, kEncActivation, kQwenHpLabel, &hp->enc_activation));
  QWEN_TRY(qwen_req_int(ctx, kDecNLayers, &hp->dec_n_layers));
  QWEN_TRY(qwen_req_int(ctx, kDecHiddenSize, &hp->dec_hidden_size));
  QWEN_TRY(qwen_req_int(ctx, kDecIntermediateSize, &hp->dec_intermediate_size));
  QWEN_TRY(qwen_req_int(ctx, kDecNHeads, &hp->dec_n_heads));
  QWEN_TRY(qwen_req_int(ctx, kDecNKvHeads, &hp->dec_n_kv_heads));
  QWEN_TRY(qwen_req_int(ctx, kDecHeadDim, &hp->dec_head_dim));
  QWEN_TRY(require_kv_str(ctx, kDecHiddenAct, kQwenHpLabel, &hp->dec_hidden_act));
  QWEN_TRY(require_kv_positive_f32(ctx, kDecRmsNormEps, kQwenHpLabel, &hp->dec_rms_norm_eps));
  QWEN_TRY(require_kv_positive_f32(ctx, kDecRopeTheta, kQwenHpLabel, &hp->dec_rope_theta));
  QWEN_TRY(qwen_req_int(ctx, kDecMropeT, &hp->dec_mrope_t));
  QWEN_TRY(qwen_req_int(ctx, kDecMropeH, &hp->dec_mrope_h));
  QWEN_TRY(qwen_req_int(ctx, kDecMropeW, &hp->dec_mrope_w));
  // A file without this key gets true and passes the later check, while an explicit false is read
  // without error here and refused there. The tied-embeddings flag below works the same way.
  QWEN_TRY(optional_kv_bool(ctx, kDecMropeInterleaved, kQwenHpLabel, true, &hp->dec_mrope_interleaved));
  QWEN_TRY(qwen_req_int(ctx, kDecMaxPositions, &hp->dec_max_position_embeddings));
  QWEN_TRY(optional_kv_bool(ctx, kDecTieEmbeddings, kQwenHpLabel, true, &hp->dec_tie_word_embeddings));
  QWEN_TRY(qwen_req_int(ctx, kDecVocabSize, &hp->dec_vocab_size));
  QWEN_TRY(qwen_req_int(ctx, kAudioTokenId, &hp->audio_token_id));
  QWEN_TRY(qwen_req_int(ctx, kAudioStartTokenId, &hp->audio_start_token_id));
  QWEN_TRY(qwen_req_int(ctx, kAudioEndTokenId, &hp->audio_end_token_id));
  QWEN_TRY(require_kv_str(ctx, kFeType, kQwenHpLabel, &hp->fe_type));
  QWEN_TRY(qwen_req_int(ctx, kFeNumMels, &hp->num_mels));
  QWEN_TRY(qwen_req_int(ctx, kFeSampleRate, &hp->sample_rate));
  QWEN_TRY(qwen_req_int(ctx, kFeNFft, &hp->n_fft));
  QWEN_TRY(qwen_req_int(ctx, kFeWinLength, &hp->win_length));
  QWEN_TRY(qwen_req_int(ctx, kFeHopLength, &hp->hop_length));
  QWEN_TRY(require_kv_str(ctx, kFeWindow, kQwenHpLabel, &hp->window));
  QWEN_TRY(require_kv_str(ctx, kFeNormalize, kQwenHpLabel, &hp->normalize));
  QWEN_TRY(require_kv_f32(ctx, kFeDither, kQwenHpLabel, &hp->dither));
  QWEN_TRY(require_kv_f32(ctx, kFePreEmphasis, kQwenHpLabel, &hp->pre_emphasis));
  QWEN_TRY(require_kv_f32(ctx, kFeFMin, kQwenHpLabel, &hp->f_min));
  QWEN_TRY(require_kv_f32(ctx, kFeFMax, kQwenHpLabel, &hp->f_max));
  // The fallbacks here and in the next two reads repeat the initial values in Hparams; change both
  // places together, or a default-built record and one read from a file lacking the keys will
  // differ.
  QWEN_TRY(optional_kv_str(ctx, kFePadMode, kQwenHpLabel, "reflect", &hp->pad_mode));
  QWEN_TRY(optional_kv_str(ctx, kFeMelNorm, kQwenHpLabel, "slaney", &hp->mel_norm));
  QWEN_TRY(optional_kv_bool(ctx, kFeCenter, kQwenHpLabel, true, &hp->center));
  // These three have no fallback argument: in a freshly built record an absent key leaves 0.
  QWEN_TRY(read_optional_u32(ctx, kFeChunkLength, &hp->chunk_length));
  QWEN_TRY(read_optional_u32(ctx, kFeNSamples, &hp->n_samples));
  QWEN_TRY(read_optional_u32(ctx, kFeNbMaxFrames, &hp->nb_max_frames));
  return TRANSCRIBE_OK;
}

transcribe_status check_hparams(const Hparams& hp) {
  using namespace names;
  // This has to come before the modulo below, since a head count of zero would make that a
  // division by zero.
  QWEN_TRY(check_positive_dims(kQwenHpLabel, "encoder hparams",
                               {{kEncNLayers, hp.enc_n_layers},
                                {kEncDModel, hp.enc_d_model},
                                {kEncNHeads, hp.enc_n_heads},
                                {kEncFfnDim, hp.enc_ffn_dim},
                                {kEncNumMelBins, hp.enc_num_mel_bins},
                                {kEncDownsampleHidden, hp.enc_downsample_hidden},
                                {kEncOutputDim, hp.enc_output_dim},
                                {kEncMaxSourcePositions, hp.enc_max_source_positions},
                                {kEncNWindow, hp.enc_n_window},
                                {kEncNWindowInfer, hp.enc_n_window_infer},
                                {kEncConvChunksize, hp.enc_conv_chunksize}}));
  // Each head takes an equal slice of the width: 896 over 14 heads gives 64 each, whereas 15 heads
  // would leave a remainder.
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    QWEN_REFUSE("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  // The position table's frequency ladder divides by d_model / 2 - 1 and fills sines and
  // cosines in halves: a width of 2 divides by zero, an odd one leaves a column unset.
  if (hp.enc_d_model < 4 || hp.enc_d_model % 2 != 0) {
    QWEN_REFUSE("qwen3_asr: encoder d_model (%d) must be even and at least 4 for the sinusoidal positions",
                hp.enc_d_model);
  }
  // Guards the decoder divisions further down in the same way: dec_n_kv_heads is a divisor there.
  QWEN_TRY(check_positive_dims(kQwenHpLabel, "decoder hparams",
                               {{kDecNLayers, hp.dec_n_layers},
                                {kDecHiddenSize, hp.dec_hidden_size},
                                {kDecNHeads, hp.dec_n_heads},
                                {kDecNKvHeads, hp.dec_n_kv_heads},
                                {kDecHeadDim, hp.dec_head_dim},
                                {kDecIntermediateSize, hp.dec_intermediate_size},
                                {kDecMaxPositions, hp.dec_max_position_embeddings},
                                {kDecVocabSize, hp.dec_vocab_size}}));
  QWEN_TRY(check_frontend_sizes(kQwenHpLabel, {hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length}));
  // Each key/value head is shared by a whole number of query heads, for example 16 over 8 makes
  // groups of two.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    QWEN_REFUSE("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  }
  // Two names for the same function, so either spelling is accepted.
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
    QWEN_REFUSE("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  }
  // The encoder graph applies exact GELU without consulting this string, so another activation
  // would give wrong output rather than an error.
  if (hp.enc_activation != "gelu") {
    QWEN_REFUSE("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  }
  if (hp.fe_type != "mel") QWEN_REFUSE("qwen3_asr: unsupported frontend type \"%s\"", hp.fe_type.c_str());
  if (!hp.dec_tie_word_embeddings) {
    QWEN_REFUSE(
        "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)");
  }
  // A section may be empty; the three fill half a head.
  for (const auto& [key, section] : {std::pair{kDecMropeT, hp.dec_mrope_t}, std::pair{kDecMropeH, hp.dec_mrope_h},
                                     std::pair{kDecMropeW, hp.dec_mrope_w}}) {
    // Bounding each section first matters because the sum alone can hide a bad one: with head_dim
    // 128, sections of -8, 36 and 36 also add up to 64, just as 24, 20 and 20 do.
    QWEN_TRY(check_setting_range(kQwenHpLabel, key, section, {0, hp.dec_head_dim / 2}));
  }
  if (hp.dec_mrope_t + hp.dec_mrope_h + hp.dec_mrope_w != hp.dec_head_dim / 2) {
    QWEN_REFUSE("qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer valid",
                hp.dec_mrope_t + hp.dec_mrope_h + hp.dec_mrope_w, hp.dec_head_dim / 2);
  }
  if (!hp.dec_mrope_interleaved) {
    QWEN_REFUSE(
        "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved MRoPE "
        "layout");
  }
  if (hp.enc_output_dim != hp.dec_hidden_size) {
    QWEN_REFUSE("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                hp.enc_output_dim, hp.dec_hidden_size);
  }
  // The spectrogram is uploaded into an input of num_mel_bins rows: more front-end bins would
  // overrun it, fewer would leave rows unset.
  if (hp.num_mels != hp.enc_num_mel_bins) {
    QWEN_REFUSE("qwen3_asr: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels, hp.enc_num_mel_bins);
  }
  return TRANSCRIBE_OK;
}

// Each entry pairs a tensor name prefix with the key that counts it and the value read for that
// key. The counts are passed on as they stand, so they are 0 until read_hparams has filled the
// record.
std::array<PartCount, 2> part_counts(const Hparams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.enc_n_layers}, {"dec.blocks.", names::kDecNLayers, hp.dec_n_layers}}};
}

}  // namespace transcribe::qwen3_asr
