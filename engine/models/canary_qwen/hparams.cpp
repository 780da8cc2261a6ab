/*
 * Reads the model's settings from the GGUF metadata, checks them against each other and derives
 * figures from them. read_hparams must run first and check_hparams next, because the rest of the
 * load sizes tables and divides by these values. Both stop at the first failure and return a
 * status. compute_max_audio_ms and part_counts are pure functions of the record.
 */
#include "engine/models/canary_qwen/hparams.h"

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/canary_qwen/names.h"

namespace transcribe::canary_qwen {
namespace {

constexpr const char* kCqLabel = names::kArchitecture;
// Positions of the decoder context kept for the prompt (32) and the smallest output (256).
constexpr int64_t kCqReservedPositions = 288;

// Returns from the enclosing function on failure, so it fits only functions that return
// transcribe_status. The expression is evaluated once.
#define CQ_TRY(expr)                                                       \
  do {                                                                     \
    if (transcribe_status st_ = (expr); st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

#define CQ_REFUSE(...)                                 \
  do {                                                 \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                   \
  } while (0)

transcribe_status cq_u32(const gguf_context* ctx, const char* key, int32_t* out) {
  return require_kv_u32(ctx, key, kCqLabel, out);
}

}  // namespace

// A failure part way leaves the record partly filled, so it must not be used unless the status is
// OK. Ranges and relations between values are left to check_hparams.
transcribe_status read_hparams(const gguf_context* ctx, Hparams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using namespace names;
  CQ_TRY(cq_u32(ctx, kEncNLayers, &hp->enc_n_layers));
  CQ_TRY(cq_u32(ctx, kEncDModel, &hp->enc_d_model));
  CQ_TRY(cq_u32(ctx, kEncNHeads, &hp->enc_n_heads));
  CQ_TRY(cq_u32(ctx, kEncDFf, &hp->enc_d_ff));
  CQ_TRY(cq_u32(ctx, kEncConvKernel, &hp->enc_conv_kernel));
  CQ_TRY(cq_u32(ctx, kEncSubsamplingFactor, &hp->enc_subsampling_factor));
  CQ_TRY(cq_u32(ctx, kEncSubsamplingChannels, &hp->enc_subsampling_channels));
  CQ_TRY(cq_u32(ctx, kEncPosEmbMaxLen, &hp->enc_pos_emb_max_len));
  // Absent or of another type: the projection is as wide as the decoder (filled in below).
  const bool has_output_dim = read_kv_u32(ctx, kPerceptionOutputDim, &hp->output_dim) == 1;
  // Only presence and type are judged here; check_hparams later holds the id between 0 and the
  // vocabulary size.
  if (read_kv_int(ctx, kAudioLocatorId, &hp->audio_locator_id) != 1) {
    CQ_REFUSE("%s: missing or invalid %s", kCqLabel, kAudioLocatorId);
  }
  CQ_TRY(cq_u32(ctx, kDecNLayers, &hp->dec_n_layers));
  CQ_TRY(cq_u32(ctx, kDecHiddenSize, &hp->dec_hidden_size));
  CQ_TRY(cq_u32(ctx, kDecIntermediateSize, &hp->dec_intermediate_size));
  CQ_TRY(cq_u32(ctx, kDecNHeads, &hp->dec_n_heads));
  CQ_TRY(cq_u32(ctx, kDecNKvHeads, &hp->dec_n_kv_heads));
  CQ_TRY(cq_u32(ctx, kDecHeadDim, &hp->dec_head_dim));
  CQ_TRY(cq_u32(ctx, kDecMaxPositions, &hp->dec_max_position_embeddings));
  CQ_TRY(cq_u32(ctx, kDecVocabSize, &hp->dec_vocab_size));
  CQ_TRY(require_kv_positive_f32(ctx, kDecRmsNormEps, kCqLabel, &hp->dec_rms_norm_eps));
  CQ_TRY(require_kv_positive_f32(ctx, kDecRopeTheta, kCqLabel, &hp->dec_rope_theta));
  CQ_TRY(optional_kv_bool(ctx, kDecTieEmbeddings, kCqLabel, true, &hp->dec_tie_word_embeddings));
  // Must come after the decoder keys: with a hidden size of 2048 and no projection width in the
  // file, output_dim becomes 2048.
  if (!has_output_dim) hp->output_dim = hp->dec_hidden_size;
  CQ_TRY(cq_u32(ctx, kFeSampleRate, &hp->sample_rate));
  CQ_TRY(cq_u32(ctx, kFeNumMels, &hp->num_mels));
  CQ_TRY(cq_u32(ctx, kFeNFft, &hp->n_fft));
  CQ_TRY(cq_u32(ctx, kFeWinLength, &hp->win_length));
  CQ_TRY(cq_u32(ctx, kFeHopLength, &hp->hop_length));
  CQ_TRY(require_kv_f32(ctx, kFePreEmphasis, kCqLabel, &hp->pre_emphasis));
  CQ_TRY(require_kv_f32(ctx, kFeFMin, kCqLabel, &hp->f_min));
  CQ_TRY(require_kv_f32(ctx, kFeFMax, kCqLabel, &hp->f_max));
  // The two strings are taken as they are; check_hparams does not look at them, and they are
  // passed on to the front end's own check.
  CQ_TRY(require_kv_str(ctx, kFePadMode, kCqLabel, &hp->pad_mode));
  CQ_TRY(require_kv_str(ctx, kFeNormalize, kCqLabel, &hp->normalize));
  return TRANSCRIBE_OK;
}

// The order matters: the positive-size check comes first, so later steps can take remainders and
// divide by the sample rate without meeting a zero.
transcribe_status check_hparams(const Hparams& hp) {
  using namespace names;
  // The encoder's heads, width and kernel have messages of their own below; it may have no
  // blocks, and a position length of 0 sets no limit.
  CQ_TRY(check_positive_dims(kCqLabel, "hparams",
                             {{kEncDFf, hp.enc_d_ff},
                              {kEncSubsamplingFactor, hp.enc_subsampling_factor},
                              {kEncSubsamplingChannels, hp.enc_subsampling_channels},
                              {kDecNLayers, hp.dec_n_layers},
                              {kDecHiddenSize, hp.dec_hidden_size},
                              {kDecIntermediateSize, hp.dec_intermediate_size},
                              {kDecNHeads, hp.dec_n_heads},
                              {kDecHeadDim, hp.dec_head_dim},
                              {kDecMaxPositions, hp.dec_max_position_embeddings},
                              {kDecVocabSize, hp.dec_vocab_size},
                              {kFeSampleRate, hp.sample_rate},
                              {kFeNumMels, hp.num_mels},
                              {kFeNFft, hp.n_fft},
                              {kFeWinLength, hp.win_length},
                              {kFeHopLength, hp.hop_length}}));
  const int32_t nh = hp.dec_n_heads, nkv = hp.dec_n_kv_heads;
  // The first branch keeps the remainder from dividing by zero: with 0 key/value heads the
  // positive head count is refused. 16 heads with 8 key/value heads pass; with 6 the remainder is
  // 4 and the file is refused.
  if (nkv == 0 ? nh != 0 : nh % nkv != 0) {
    CQ_REFUSE("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kCqLabel, nh, nkv);
  }
  // The product is taken in 64 bits so that oversized settings cannot wrap into a match. 16 heads
  // of 128 give 2048, which must be the hidden size.
  const int64_t q_width = int64_t{nh} * hp.dec_head_dim;
  if (q_width != hp.dec_hidden_size) {
    CQ_REFUSE("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kCqLabel, nh, hp.dec_head_dim,
              hp.dec_hidden_size);
  }
  // q_width equals the hidden size by now. Audio rows replace token embedding rows in the prompt,
  // so both must have the same width.
  if (hp.output_dim != q_width) {
    CQ_REFUSE("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream",
              kCqLabel, hp.output_dim, hp.dec_hidden_size);
  }
  if (hp.audio_locator_id < 0) CQ_REFUSE("%s: audio_locator_id must be >= 0", kCqLabel);
  // Every placeholder is looked up in the token embedding, which has vocab_size rows.
  if (hp.audio_locator_id >= hp.dec_vocab_size) {
    CQ_REFUSE("%s: audio_locator_id (%d) must be < dec.vocab_size (%d)", kCqLabel, hp.audio_locator_id,
              hp.dec_vocab_size);
  }
  // build_encoder_graph refuses the same geometry; testing it here fails the load instead of the
  // first run.
  if (hp.enc_subsampling_factor != 8 || hp.num_mels != 128) {
    CQ_REFUSE("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kCqLabel,
              hp.enc_subsampling_factor, hp.num_mels);
  }
  // The position biases are d_model / n_heads wide, and the conformer block splits the width
  // into heads and pads its depthwise convolution by (kernel - 1) / 2 on each side.
  if (hp.enc_n_heads <= 0) CQ_REFUSE("%s: enc.n_heads (%d) must be positive", kCqLabel, hp.enc_n_heads);
  // Relies on the head count having been found positive just before. A width of 1024 with 8 heads
  // gives 128 per head.
  if (hp.enc_d_model <= 0 || hp.enc_d_model % hp.enc_n_heads != 0) {
    CQ_REFUSE("%s: enc.d_model (%d) must be a positive multiple of enc.n_heads (%d)", kCqLabel, hp.enc_d_model,
              hp.enc_n_heads);
  }
  CQ_TRY(check_setting_range(kCqLabel, kEncConvKernel, hp.enc_conv_kernel));
  // An odd kernel of 9 pads 4 on each side and keeps the frame count; a kernel of 8 would pad 3
  // and lose one frame per block.
  if (hp.enc_conv_kernel % 2 == 0) CQ_REFUSE("%s: enc.conv_kernel (%d) must be odd", kCqLabel, hp.enc_conv_kernel);
  CQ_TRY(check_frontend_sizes(kCqLabel, {hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length}));
  // The last argument is the milliseconds of audio in one encoder frame: a factor of 8, hop 160
  // and 16000 Hz give 80.
  return check_encoder_positions(kCqLabel, kEncPosEmbMaxLen, hp.enc_pos_emb_max_len,
                                 1000.0 * hp.enc_subsampling_factor * hp.hop_length / hp.sample_rate);
}

uint64_t compute_max_audio_ms(const Hparams& hp) {
  // A context of exactly 288 positions also gives 0. The guard keeps the subtraction below
  // positive before its cast to unsigned, and the divisor nonzero.
  if (hp.dec_max_position_embeddings <= kCqReservedPositions || hp.enc_subsampling_factor < 1 || hp.hop_length < 1 ||
      hp.sample_rate < 1) {
    return 0;
  }
  // Multiplying before dividing rounds down only once, at the end. With 4096 positions, factor 8,
  // hop 160 and 16000 Hz: 3808 positions of 80 ms are 304640 ms.
  return static_cast<uint64_t>(hp.enc_subsampling_factor) *
         static_cast<uint64_t>(hp.dec_max_position_embeddings - kCqReservedPositions) *
         static_cast<uint64_t>(hp.hop_length) * 1000u / static_cast<uint64_t>(hp.sample_rate);
}

// Each entry ties a tensor name prefix to the key that counts it and the count read. The load uses
// the list twice, before sizing the layer tables and again when looking for tensors that no
// binding took.
std::array<PartCount, 2> part_counts(const Hparams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.enc_n_layers}, {"dec.blocks.", names::kDecNLayers, hp.dec_n_layers}}};
}

}  // namespace transcribe::canary_qwen
