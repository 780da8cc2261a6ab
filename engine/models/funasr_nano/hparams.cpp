/*
 * Loads the model's hyperparameters from GGUF metadata, refuses combinations the graphs cannot
 * run, and derives audio limits and tensor group counts from the result. Reading stops at the
 * first key that fails, and the checks run only after the last key, because many of them compare
 * values from different sections. The remaining functions are plain arithmetic on an Hparams that
 * has already been filled, and they keep no state.
 */
#include "engine/models/funasr_nano/hparams.h"

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/funasr_nano/names.h"

namespace transcribe::funasr_nano {
namespace {

constexpr const char* kHpLabel = names::kArchitecture;

// Returns from the enclosing function, which must itself return transcribe_status. The expression
// is evaluated once. Brace lists with commas can be passed because they sit inside the parentheses
// of a call, so the preprocessor sees a single argument.
#define FUNASR_TRY(expr)                                                   \
  do {                                                                     \
    if (transcribe_status st_ = (expr); st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

// The first argument is a printf-style format, so the types of the values must match it. The
// do/while wrapper makes the macro one statement, which lets it follow an if without braces.
#define FUNASR_REFUSE(...)                             \
  do {                                                 \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                   \
  } while (0)

// Hparams holds sizes as signed integers, so later code can subtract from them and test for values
// below zero.
transcribe_status req_u32(const gguf_context* ctx, const char* key, int32_t* out) {
  return require_kv_u32(ctx, key, kHpLabel, out);
}

// Only reads hp, and the first failed check decides the status. The order matters: the positivity
// checks come before the remainder tests that divide by the same fields, so a head count of 0 is
// refused instead of dividing by zero.
transcribe_status validate(const Hparams& hp) {
  using namespace names;
  FUNASR_TRY(check_positive_dims(kHpLabel, "encoder hparams",
                                 {{kEncDModel, hp.enc_d_model},
                                  {kEncDInput, hp.enc_d_input},
                                  {kEncNHeads, hp.enc_n_heads},
                                  {kEncDFf, hp.enc_d_ff},
                                  {kEncKernelSize, hp.enc_kernel_size}}));
  // At least two blocks are needed because the first has its own name and part_counts() gives the
  // numbered group n_blocks - 1 entries. tp_blocks may be 0. An odd kernel has a middle element
  // with (k - 1) / 2 neighbours on each side, 1 for a kernel of 3.
  if (hp.enc_n_blocks < 2 || hp.enc_tp_blocks < 0 || hp.enc_d_model <= 0 || hp.enc_d_input <= 0 ||
      hp.enc_n_heads <= 0 || hp.enc_d_ff <= 0 || hp.enc_kernel_size <= 0 || hp.enc_kernel_size % 2 == 0) {
    FUNASR_REFUSE(
        "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
        "kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
        hp.enc_n_blocks, hp.enc_tp_blocks, hp.enc_d_model, hp.enc_d_input, hp.enc_n_heads, hp.enc_d_ff,
        hp.enc_kernel_size);
  }
  // Each head takes an equal share of the width: 16 with 2 heads gives 8 each.
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    FUNASR_REFUSE("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  // Multiplied in 64 bits so that large values cannot wrap into a match. num_mels and lfr_m have
  // not been checked for sign yet, but d_input is positive here, so a zero or negative product is
  // refused as well.
  const int64_t stacked = int64_t{hp.num_mels} * hp.lfr_m;
  if (hp.enc_d_input != stacked) {
    FUNASR_REFUSE("funasr_nano: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld",
                  hp.enc_d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
  }
  // The comparison is exact and case-sensitive, as for the other string settings below.
  if (hp.enc_attention_type != "sanm") {
    FUNASR_REFUSE("funasr_nano: unsupported encoder attention type \"%s\"", hp.enc_attention_type.c_str());
  }
  // The 64-bit product matters here too: 65536 * 65536 would wrap to 0 in 32 bits. The test is for
  // equality, so a width that does not split evenly fails: 4 heads of 7 make 28, not 30.
  if (hp.adaptor_n_heads <= 0 || hp.adaptor_d_head <= 0 ||
      int64_t{hp.adaptor_llm_dim} != int64_t{hp.adaptor_n_heads} * hp.adaptor_d_head) {
    FUNASR_REFUSE("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.adaptor_llm_dim,
                  hp.adaptor_n_heads, hp.adaptor_d_head);
  }
  // The adaptor reads the encoder's output as its input: another width would read past it.
  if (hp.adaptor_encoder_dim != hp.enc_d_model) {
    FUNASR_REFUSE("funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)", hp.adaptor_encoder_dim,
                  hp.enc_d_model);
  }
  if (hp.adaptor_activation != "relu") {
    FUNASR_REFUSE("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                  hp.adaptor_activation.c_str());
  }
  // Must stay ahead of the n_kv_heads remainder test, which relies on a nonzero divisor. The head
  // width is a key of its own, and no rule here ties it to hidden_size / n_heads.
  FUNASR_TRY(check_positive_dims(kHpLabel, "decoder hparams",
                                 {{kDecNLayers, hp.dec_n_layers},
                                  {kDecHiddenSize, hp.dec_hidden_size},
                                  {kDecNHeads, hp.dec_n_heads},
                                  {kDecNKvHeads, hp.dec_n_kv_heads},
                                  {kDecHeadDim, hp.dec_head_dim},
                                  {kDecIntermediateSize, hp.dec_intermediate_size},
                                  {kDecVocabSize, hp.dec_vocab_size},
                                  {kDecMaxPositions, hp.dec_max_position_embeddings}}));
  // The transform size and the adaptor's rate are not used by the graphs, but a file that gives
  // them as 0 was not written for this model.
  FUNASR_TRY(check_positive_dims(kHpLabel, "adaptor and frontend hparams",
                                 {{kAdaptorPreFfnDim, hp.adaptor_pre_ffn_dim},
                                  {kAdaptorBlockFfnDim, hp.adaptor_block_ffn_dim},
                                  {kAdaptorDownsampleRate, hp.adaptor_downsample_rate},
                                  {kFrontendLfrM, hp.lfr_m},
                                  {kFrontendLfrN, hp.lfr_n}}));
  // The five sizes are passed by position, so their order has to follow the parameter type's
  // fields.
  FUNASR_TRY(check_frontend_sizes(kHpLabel, {hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length}));
  // Each key/value head serves the same number of query heads: 4 and 2 give two each, while 8 and
  // 3 are refused.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    FUNASR_REFUSE("funasr_nano: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  }
  // Both names mean the same function, x * sigmoid(x).
  if (hp.dec_activation != "silu" && hp.dec_activation != "swish") {
    FUNASR_REFUSE("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
  }
  if (!hp.dec_tie_word_embeddings) {
    FUNASR_REFUSE(
        "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
        "lm_head)");
  }
  // Together with the product check above, this makes the adaptor's n_heads * d_head equal the
  // decoder width too.
  if (hp.adaptor_llm_dim != hp.dec_hidden_size) {
    FUNASR_REFUSE("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.adaptor_llm_dim,
                  hp.dec_hidden_size);
  }
  // One value is accepted for each of these frontend strings. A file prepared for other features
  // therefore fails at load instead of running on features that do not suit its weights.
  if (hp.fe_type != "kaldi_fbank_lfr") FUNASR_REFUSE("funasr_nano: unsupported frontend type \"%s\"", hp.fe_type.c_str());
  if (hp.window != "hamming") FUNASR_REFUSE("funasr_nano: unsupported frontend window \"%s\"", hp.window.c_str());
  if (hp.normalize != "none") {
    FUNASR_REFUSE(
        "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped at "
        "convert)",
        hp.normalize.c_str());
  }
  if (hp.fbank_style != "kaldi_htk") {
    FUNASR_REFUSE("funasr_nano: unsupported fbank_style \"%s\"", hp.fbank_style.c_str());
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// After any status but TRANSCRIBE_OK, *hp may be partly filled or hold values that failed a check,
// so callers must not use it. Null arguments are turned away before anything is read or logged.
transcribe_status read_hparams(const gguf_context* ctx, Hparams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using namespace names;
  FUNASR_TRY(req_u32(ctx, kEncNBlocks, &hp->enc_n_blocks));
  FUNASR_TRY(req_u32(ctx, kEncTpBlocks, &hp->enc_tp_blocks));
  FUNASR_TRY(req_u32(ctx, kEncDModel, &hp->enc_d_model));
  FUNASR_TRY(req_u32(ctx, kEncDInput, &hp->enc_d_input));
  FUNASR_TRY(req_u32(ctx, kEncNHeads, &hp->enc_n_heads));
  FUNASR_TRY(req_u32(ctx, kEncDFf, &hp->enc_d_ff));
  FUNASR_TRY(req_u32(ctx, kEncKernelSize, &hp->enc_kernel_size));
  FUNASR_TRY(req_u32(ctx, kEncSanmShift, &hp->enc_sanm_shift));
  FUNASR_TRY(require_kv_str(ctx, kEncAttentionType, kHpLabel, &hp->enc_attention_type));
  // Optional flags state their default in the call: true here, false for apply_cmvn below.
  FUNASR_TRY(optional_kv_bool(ctx, kEncNormalizeBefore, kHpLabel, true, &hp->enc_normalize_before));
  FUNASR_TRY(req_u32(ctx, kAdaptorNBlocks, &hp->adaptor_n_blocks));
  FUNASR_TRY(req_u32(ctx, kAdaptorEncoderDim, &hp->adaptor_encoder_dim));
  FUNASR_TRY(req_u32(ctx, kAdaptorLlmDim, &hp->adaptor_llm_dim));
  FUNASR_TRY(req_u32(ctx, kAdaptorPreFfnDim, &hp->adaptor_pre_ffn_dim));
  FUNASR_TRY(req_u32(ctx, kAdaptorBlockFfnDim, &hp->adaptor_block_ffn_dim));
  FUNASR_TRY(req_u32(ctx, kAdaptorNHeads, &hp->adaptor_n_heads));
  FUNASR_TRY(req_u32(ctx, kAdaptorDHead, &hp->adaptor_d_head));
  // The epsilons and rope_theta use the reader for positive floats, which is why validate() has no
  // test of its own for them.
  FUNASR_TRY(require_kv_positive_f32(ctx, kAdaptorLayerNormEps, kHpLabel, &hp->adaptor_layer_norm_eps));
  FUNASR_TRY(require_kv_str(ctx, kAdaptorActivation, kHpLabel, &hp->adaptor_activation));
  FUNASR_TRY(req_u32(ctx, kAdaptorDownsampleRate, &hp->adaptor_downsample_rate));
  FUNASR_TRY(optional_kv_bool(ctx, kAdaptorUseLowFrameRate, kHpLabel, true, &hp->adaptor_use_low_frame_rate));
  FUNASR_TRY(req_u32(ctx, kDecNLayers, &hp->dec_n_layers));
  FUNASR_TRY(req_u32(ctx, kDecHiddenSize, &hp->dec_hidden_size));
  FUNASR_TRY(req_u32(ctx, kDecIntermediateSize, &hp->dec_intermediate_size));
  FUNASR_TRY(req_u32(ctx, kDecNHeads, &hp->dec_n_heads));
  FUNASR_TRY(req_u32(ctx, kDecNKvHeads, &hp->dec_n_kv_heads));
  FUNASR_TRY(req_u32(ctx, kDecHeadDim, &hp->dec_head_dim));
  FUNASR_TRY(req_u32(ctx, kDecVocabSize, &hp->dec_vocab_size));
  FUNASR_TRY(req_u32(ctx, kDecMaxPositions, &hp->dec_max_position_embeddings));
  FUNASR_TRY(require_kv_positive_f32(ctx, kDecRmsNormEps, kHpLabel, &hp->dec_rms_norm_eps));
  FUNASR_TRY(require_kv_positive_f32(ctx, kDecRopeTheta, kHpLabel, &hp->dec_rope_theta));
  FUNASR_TRY(optional_kv_bool(ctx, kDecTieEmbeddings, kHpLabel, true, &hp->dec_tie_word_embeddings));
  FUNASR_TRY(require_kv_str(ctx, kDecActivation, kHpLabel, &hp->dec_activation));
  FUNASR_TRY(require_kv_str(ctx, kFrontendType, kHpLabel, &hp->fe_type));
  FUNASR_TRY(req_u32(ctx, kFrontendNumMels, &hp->num_mels));
  FUNASR_TRY(req_u32(ctx, kFrontendSampleRate, &hp->sample_rate));
  FUNASR_TRY(req_u32(ctx, kFrontendNFft, &hp->n_fft));
  FUNASR_TRY(req_u32(ctx, kFrontendWinLength, &hp->win_length));
  FUNASR_TRY(req_u32(ctx, kFrontendHopLength, &hp->hop_length));
  FUNASR_TRY(require_kv_str(ctx, kFrontendWindow, kHpLabel, &hp->window));
  FUNASR_TRY(require_kv_str(ctx, kFrontendNormalize, kHpLabel, &hp->normalize));
  FUNASR_TRY(require_kv_str(ctx, kFrontendFbankStyle, kHpLabel, &hp->fbank_style));
  // Uses the plain float reader because 0 is a normal value here, meaning no dither.
  FUNASR_TRY(require_kv_f32(ctx, kFrontendDither, kHpLabel, &hp->dither));
  FUNASR_TRY(optional_kv_bool(ctx, kFrontendUpscaleSamples, kHpLabel, true, &hp->upscale_samples));
  FUNASR_TRY(optional_kv_bool(ctx, kFrontendSnipEdges, kHpLabel, true, &hp->snip_edges));
  FUNASR_TRY(req_u32(ctx, kFrontendLfrM, &hp->lfr_m));
  FUNASR_TRY(req_u32(ctx, kFrontendLfrN, &hp->lfr_n));
  FUNASR_TRY(optional_kv_bool(ctx, kFrontendApplyCmvn, kHpLabel, false, &hp->apply_cmvn));
  // Has to come last: the d_input rule, for example, needs num_mels and lfr_m, which are read near
  // the end.
  return validate(*hp);
}

// The number of stacked frames one audio token covers. The 8 is repeated in audio_token_count(),
// and the two must change together.
int32_t frames_per_token(const Hparams& hp) { return hp.adaptor_use_low_frame_rate ? 8 : 1; }

// The longest audio whose tokens fit in the decoder's positions once 304 are held back. With 4096
// positions, hop 160, lfr_n 2, 16000 Hz and the low frame rate: 3792 tokens * 8 = 30336 frames, *
// 320 = 9707520 samples, or 606720 ms.
uint64_t max_audio_ms(const Hparams& hp) {
  // Guards the unsigned casts below, where a negative value would become huge, and the division by
  // sample_rate. The result 0 means no audio fits or a size is unusable.
  if (hp.dec_max_position_embeddings <= 304 || hp.lfr_n <= 0 || hp.sample_rate <= 0 || hp.hop_length <= 0) return 0;
  const uint64_t tokens = static_cast<uint64_t>(hp.dec_max_position_embeddings - 304);
  // All factors are multiplied before the one division, so rounding down happens once, at the end.
  // Computing 1000 / sample_rate first would give 0 at 16000 Hz.
  return static_cast<uint64_t>(hp.hop_length) * static_cast<uint64_t>(hp.lfr_n) *
         (tokens * static_cast<uint64_t>(frames_per_token(hp))) * 1000 / static_cast<uint64_t>(hp.sample_rate);
}

// n_frames counts frames after stacking, at the encoder's rate. Without the low frame rate each
// frame is one token and the count is returned unchanged.
int32_t audio_token_count(const Hparams& hp, int32_t n_frames) {
  if (!hp.adaptor_use_low_frame_rate) return n_frames;
  // Division by 8 rounded up: 1 and 8 frames give 1 token, 9 give 2. Zero needs its own case
  // because (0 - 1) / 8 truncates to 0 and the formula would return 1. Subtracting first also
  // avoids the overflow that n_frames + 7 could cause near the int32 maximum.
  return n_frames < 1 ? 0 : (n_frames - 1) / 8 + 1;
}

// The first of the encoder's n_blocks is named apart ("enc.encoders0.0"); the rest are numbered.
std::array<PartCount, 4> part_counts(const Hparams& hp) {
  // The prefixes must match the tensor names in the file, including the final dot. With n_blocks =
  // 2 the first group counts 1. Use this after read_hparams() has succeeded, since validate() is
  // what keeps that count at 1 or more.
  return {{{"enc.encoders.", names::kEncNBlocks, hp.enc_n_blocks - 1},
           {"enc.tp_encoders.", names::kEncTpBlocks, hp.enc_tp_blocks},
           {"adaptor.blocks.", names::kAdaptorNBlocks, hp.adaptor_n_blocks},
           {"dec.layers.", names::kDecNLayers, hp.dec_n_layers}}};
}

}  // namespace transcribe::funasr_nano
