/*
 * Reads the model's settings from GGUF metadata into one struct and rejects combinations the
 * engine does not implement. Control runs one way: read_hparams fills the fields key by key, then
 * passes the finished struct to cohere_checks, and the first failure ends the whole read. The
 * remaining functions are pure calculations on a filled struct, giving the longest audio and the
 * block counts. Frontend keys mostly use the parakeet names, while the encoder, decoder and head
 * keys use the cohere ones.
 */
#include "engine/models/cohere/hparams.h"

#include <utility>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/cohere/names.h"
#include "engine/models/parakeet/names.h"

namespace transcribe::cohere {
namespace {

constexpr const char* kCohereHparamsLabel = "cohere";

// Returns from the enclosing function on the first failing status, so it fits only functions that
// return transcribe_status. The expression is evaluated once, and the do/while form lets it stand
// as the single statement of a for or if. Commas inside a braced list are fine because the call's
// own parentheses enclose them.
#define COHERE_TRY(expr)                  \
  do {                                    \
    const transcribe_status st_ = (expr); \
    if (st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

#define COHERE_FAIL(...)                               \
  do {                                                 \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                   \
  } while (0)

// Runs after every field is read, because several rules compare two fields. The order matters:
// sizes are checked for being positive before they are used as divisors.
transcribe_status cohere_checks(const CohereHparams& hp) {
  namespace pk = parakeet::names;
  const char* L = kCohereHparamsLabel;
  COHERE_TRY(check_positive_dims(L, "encoder hparams",
                                 {{names::kEncNLayers, hp.enc_n_layers},
                                  {names::kEncDModel, hp.enc_d_model},
                                  {names::kEncNHeads, hp.enc_n_heads},
                                  {names::kEncDFf, hp.enc_d_ff},
                                  {names::kEncConvKernel, hp.enc_conv_kernel},
                                  {names::kEncSubsamplingFactor, hp.enc_subsampling_factor},
                                  {names::kEncSubsamplingChannels, hp.enc_subsampling_channels}}));
  // Each head takes an equal slice of the width: 1280 with 8 heads gives 160 each, while 1280 with
  // 12 leaves a remainder of 8 and fails. A head count of zero must be stopped by the check above,
  // since the remainder would be undefined.
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    COHERE_FAIL("cohere: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  COHERE_TRY(check_positive_dims(L, "decoder hparams",
                                 {{names::kDecNLayers, hp.dec_n_layers},
                                  {names::kDecHiddenSize, hp.dec_hidden_size},
                                  {names::kDecNHeads, hp.dec_n_heads},
                                  {names::kDecInnerSize, hp.dec_inner_size},
                                  {names::kDecMaxSeqLen, hp.dec_max_seq_len}}));
  if (hp.dec_hidden_size % hp.dec_n_heads != 0) {
    COHERE_FAIL("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.dec_hidden_size, hp.dec_n_heads);
  }
  // bind_weights reduces this string to a single relu flag, so "silu" and "swish" select the same
  // path. A new activation needs more than another name here, or it would run as silu.
  if (hp.dec_activation != "relu" && hp.dec_activation != "silu" && hp.dec_activation != "swish") {
    COHERE_FAIL("cohere: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                hp.dec_activation.c_str());
  }
  COHERE_TRY(
      check_frontend_sizes(L, {hp.fe_num_mels, hp.fe_sample_rate, hp.fe_n_fft, hp.fe_win_length, hp.fe_hop_length}));
  // The window has to fit inside one FFT frame: 400 samples in a 512-point FFT pass, and equal
  // lengths pass too.
  if (hp.fe_win_length > hp.fe_n_fft) {
    COHERE_FAIL("cohere: frontend win_length (%d) > n_fft (%d)", hp.fe_win_length, hp.fe_n_fft);
  }
  // The last argument is the audio time covered by one encoder position, in milliseconds:
  // subsampling 8, hop 160 and 16000 Hz give 1000 × 8 × 160 / 16000 = 80. Starting from 1000.0
  // keeps the arithmetic in floating point.
  COHERE_TRY(check_encoder_positions(L, names::kEncPosEmbMaxLen, hp.enc_pos_emb_max_len,
                                     1000.0 * hp.enc_subsampling_factor * hp.fe_hop_length / hp.fe_sample_rate));
  // Written as negated comparisons so that NaN is refused as well, since any comparison with NaN
  // is false.
  if (!(hp.fe_f_min >= 0.0f) || !(hp.fe_f_max > hp.fe_f_min)) {
    COHERE_FAIL("cohere: frontend mel band invalid: f_min=%f f_max=%f", hp.fe_f_min, hp.fe_f_max);
  }
  if (hp.fe_type != "mel") COHERE_FAIL("cohere: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
  // load sets the window and normalization of the mel config to fixed strings, so this check and
  // the next keep a file that asks for something else from being silently misread.
  if (hp.fe_window != "hann") {
    COHERE_FAIL("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.fe_window.c_str());
  }
  if (hp.fe_normalize != "per_feature") {
    COHERE_FAIL("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                hp.fe_normalize.c_str());
  }
  // A power of two has a single bit set, so clearing the lowest one leaves zero: 512 & 511 is 0,
  // but 400 & 399 is 384. Zero would pass this test too, so it relies on the earlier size check.
  if ((hp.fe_n_fft & (hp.fe_n_fft - 1)) != 0) {
    COHERE_FAIL("cohere: frontend n_fft (%d) must be a power of 2", hp.fe_n_fft);
  }
  if (hp.fe_pad_mode != "reflect" && hp.fe_pad_mode != "constant") {
    COHERE_FAIL("cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
                hp.fe_pad_mode.c_str());
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Values are written straight into `hp`, so after an error it holds a mix of file values and
// defaults and should be dropped. The vocabulary size and the bos and eos ids are not set here;
// load fills them from the tokenizer.
transcribe_status read_hparams(const gguf_context* ctx, CohereHparams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  namespace pk = parakeet::names;
  const char* L = kCohereHparamsLabel;
  // Pairs each key with a pointer to the member it fills, so a new integer setting needs one row
  // here and, if it must be positive, one in cohere_checks.
  static constexpr std::pair<const char*, int32_t CohereHparams::*> kEncoder[] = {
      {names::kEncNLayers, &CohereHparams::enc_n_layers},
      {names::kEncDModel, &CohereHparams::enc_d_model},
      {names::kEncNHeads, &CohereHparams::enc_n_heads},
      {names::kEncDFf, &CohereHparams::enc_d_ff},
      {names::kEncConvKernel, &CohereHparams::enc_conv_kernel},
      {names::kEncSubsamplingFactor, &CohereHparams::enc_subsampling_factor},
      {names::kEncSubsamplingChannels, &CohereHparams::enc_subsampling_channels},
      {names::kEncPosEmbMaxLen, &CohereHparams::enc_pos_emb_max_len},
  };
  for (const auto& [key, field] : kEncoder) COHERE_TRY(require_kv_u32(ctx, key, L, &(hp->*field)));
  COHERE_TRY(optional_kv_bool(ctx, names::kEncUseBias, L, true, &hp->enc_use_bias));
  static constexpr std::pair<const char*, int32_t CohereHparams::*> kDecoder[] = {
      {names::kDecNLayers, &CohereHparams::dec_n_layers},
      {names::kDecHiddenSize, &CohereHparams::dec_hidden_size},
      {names::kDecNHeads, &CohereHparams::dec_n_heads},
      {names::kDecInnerSize, &CohereHparams::dec_inner_size},
      {names::kDecMaxSeqLen, &CohereHparams::dec_max_seq_len},
  };
  for (const auto& [key, field] : kDecoder) COHERE_TRY(require_kv_u32(ctx, key, L, &(hp->*field)));
  COHERE_TRY(require_kv_str(ctx, names::kDecActivation, L, &hp->dec_activation));
  COHERE_TRY(require_kv_u32(ctx, names::kDecoderStartTokenId, L, &hp->decoder_start_token_id));
  COHERE_TRY(optional_kv_bool(ctx, names::kHeadLogSoftmax, L, true, &hp->head_log_softmax));
  COHERE_TRY(optional_kv_bool(ctx, names::kHeadTiedWeights, L, true, &hp->head_tied_weights));
  COHERE_TRY(require_kv_str(ctx, pk::kFrontendType, L, &hp->fe_type));
  COHERE_TRY(require_kv_u32(ctx, pk::kFrontendNumMels, L, &hp->fe_num_mels));
  COHERE_TRY(require_kv_u32(ctx, pk::kFrontendSampleRate, L, &hp->fe_sample_rate));
  COHERE_TRY(require_kv_u32(ctx, pk::kFrontendNFft, L, &hp->fe_n_fft));
  COHERE_TRY(require_kv_u32(ctx, pk::kFrontendWinLength, L, &hp->fe_win_length));
  COHERE_TRY(require_kv_u32(ctx, pk::kFrontendHopLength, L, &hp->fe_hop_length));
  COHERE_TRY(require_kv_str(ctx, pk::kFrontendWindow, L, &hp->fe_window));
  COHERE_TRY(require_kv_str(ctx, pk::kFrontendNormalize, L, &hp->fe_normalize));
  COHERE_TRY(require_kv_f32(ctx, pk::kFrontendDither, L, &hp->fe_dither));
  COHERE_TRY(require_kv_f32(ctx, pk::kFrontendPreEmphasis, L, &hp->fe_pre_emphasis));
  COHERE_TRY(require_kv_f32(ctx, pk::kFrontendFMin, L, &hp->fe_f_min));
  COHERE_TRY(require_kv_f32(ctx, pk::kFrontendFMax, L, &hp->fe_f_max));
  // A file without this key gets "reflect", the same default as the struct's own initializer.
  COHERE_TRY(optional_kv_str(ctx, names::kFrontendPadMode, L, "reflect", &hp->fe_pad_mode));
  return cohere_checks(*hp);
}

// Multiplies before dividing to keep precision, in 64 bits because ordinary values exceed 32: 5000
// positions × 8 × 160 × 1000 is 6.4 billion, and dividing by 16000 gives 400000 ms. A position
// limit of 0 also yields 0.
int64_t max_audio_ms(const CohereHparams& hp) {
  if (hp.enc_pos_emb_max_len <= 0 || hp.enc_subsampling_factor <= 0 || hp.fe_hop_length <= 0 ||
      hp.fe_sample_rate <= 0) {
    return 0;
  }
  const uint64_t ms = uint64_t(hp.enc_pos_emb_max_len) * uint64_t(hp.enc_subsampling_factor) *
                      uint64_t(hp.fe_hop_length) * 1000 / uint64_t(hp.fe_sample_rate);
  return static_cast<int64_t>(ms);
}

std::array<PartCount, 2> part_counts(const CohereHparams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.enc_n_layers}, {"dec.blocks.", names::kDecNLayers, hp.dec_n_layers}}};
}

}  // namespace transcribe::cohere
