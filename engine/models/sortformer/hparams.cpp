/*
 * Reads the network's settings from GGUF metadata into one struct, then refuses values that the
 * graphs cannot run with. The reads form a chain in which each step runs only while the status is
 * still OK, so the first failure is the one returned. The checks on combined values come last,
 * when every field has been filled. After an error the struct may be only partly filled and must
 * not be used.
 */
#include "engine/models/sortformer/hparams.h"

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/sortformer/names.h"

namespace transcribe::sortformer {
namespace {

constexpr const char* kSortformerLabel = names::kArchitecture;

transcribe_status sortformer_refuse_values(const SortformerHParams& hp) {
  // The compression shares the cache out per speaker and the conformer splits its width per
  // head: a zero or a remainder there would divide by zero or drop channels.
  if (hp.max_speakers < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer: max_speakers %d must be at least 1", hp.max_speakers);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The test for less than 1 must come first, since a remainder by zero is undefined. A width of
  // 512 with 8 heads gives 64 channels each; with 7 heads 1 channel is left over, and the file is
  // refused.
  if (hp.enc_n_heads < 1 || hp.enc_d_model % hp.enc_n_heads != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer: enc_d_model %d not divisible by enc_n_heads %d", hp.enc_d_model,
                   hp.enc_n_heads);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The transformer has a width and a head count of its own, so passing the encoder's check says
  // nothing about this one.
  if (hp.tf_n_heads < 1 || hp.tf_d_model % hp.tf_n_heads != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model,
                   hp.tf_n_heads);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // transformer_layer normalises only after each sum. Pre-norm weights would fit its shapes and
  // give wrong speakers without any error, so they are stopped at load.
  if (hp.pre_ln) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer: pre_ln=true transformer not supported (post-LN only)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // These sizes are checked before the line below divides by the sample rate.
  if (transcribe_status st =
          check_frontend_sizes(kSortformerLabel, {hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length});
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The last argument is the length of one encoder frame in milliseconds: subsampling 8, hop 160
  // and 16000 Hz give 80. The leading 1000.0 keeps the whole expression in floating point, so a
  // fraction is not cut off.
  return check_encoder_positions(kSortformerLabel, names::kEncPosEmbMaxLen, hp.pos_emb_max_len,
                                 1000.0 * hp.subsampling_factor * hp.hop_length / hp.sample_rate);
}

}  // namespace

transcribe_status read_hparams(const gguf_context* ctx, SortformerHParams* hp) {
  using namespace names;
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Every count and extent is a positive size: the conformer, the transformer, the front end
  // and the streaming buffers divide by or allocate with them. The speaker and head counts have
  // messages of their own (below); a position length of 0 sets no limit.
  const IntRange checked_below = {.min = 0};
  // With checked_below a count of 0 passes the reader and is refused later by
  // sortformer_refuse_values in its own words, while -1 already fails here.
  transcribe_status st = require_kv_dims(ctx, kSortformerLabel,
                                         {{kMaxSpeakers, &hp->max_speakers, checked_below},
                                          {kFrameHop, &hp->frame_hop},
                                          {kEncNLayers, &hp->enc_n_layers},
                                          {kEncDModel, &hp->enc_d_model},
                                          {kEncNHeads, &hp->enc_n_heads, checked_below},
                                          {kEncDFf, &hp->enc_d_ff},
                                          {kEncConvKernel, &hp->conv_kernel},
                                          {kEncSubsamplingFactor, &hp->subsampling_factor},
                                          {kEncSubsamplingChannels, &hp->subsampling_channels},
                                          {kEncFeatIn, &hp->feat_in},
                                          {kEncPosEmbMaxLen, &hp->pos_emb_max_len, {.min = 0}}});
  if (st == TRANSCRIBE_OK) st = require_kv_str(ctx, kEncConvNormType, kSortformerLabel, &hp->conv_norm_type);
  if (st == TRANSCRIBE_OK) {
    st = require_kv_dims(ctx, kSortformerLabel,
                         {{kTfNLayers, &hp->tf_n_layers},
                          {kTfDModel, &hp->tf_d_model},
                          {kTfNHeads, &hp->tf_n_heads, checked_below},
                          {kTfDFf, &hp->tf_d_ff}});
  }
  if (st == TRANSCRIBE_OK) st = require_kv_str(ctx, kTfActivation, kSortformerLabel, &hp->tf_activation);
  // The one optional key: a file without it counts as post-norm and is accepted.
  if (st == TRANSCRIBE_OK) st = optional_kv_bool(ctx, kTfPreLn, kSortformerLabel, false, &hp->pre_ln);
  if (st == TRANSCRIBE_OK) {
    st = require_kv_dims(ctx, kSortformerLabel,
                         {{kFrontendNumMels, &hp->num_mels},
                          {kFrontendSampleRate, &hp->sample_rate},
                          {kFrontendNFft, &hp->n_fft},
                          {kFrontendWinLength, &hp->win_length},
                          {kFrontendHopLength, &hp->hop_length}});
  }
  if (st == TRANSCRIBE_OK) st = require_kv_str(ctx, kFrontendWindow, kSortformerLabel, &hp->window);
  if (st == TRANSCRIBE_OK) st = require_kv_str(ctx, kFrontendNormalize, kSortformerLabel, &hp->normalize);
  if (st == TRANSCRIBE_OK) st = require_kv_f32(ctx, kFrontendDither, kSortformerLabel, &hp->dither);
  if (st == TRANSCRIBE_OK) st = require_kv_f32(ctx, kFrontendPreEmphasis, kSortformerLabel, &hp->pre_emphasis);
  if (st == TRANSCRIBE_OK) {
    st = require_kv_dims(ctx, kSortformerLabel,
                         {{kStreamChunkLen, &hp->chunk_len},
                          {kStreamSpkcacheLen, &hp->spkcache_len},
                          {kStreamFifoLen, &hp->fifo_len},
                          {kStreamUpdatePeriod, &hp->spkcache_update_period}});
  }
  // Fields after a failed read still hold their defaults, so checking them would add a second,
  // misleading error, such as one about zero speakers.
  if (st != TRANSCRIBE_OK) return st;
  return sortformer_refuse_values(*hp);
}

}  // namespace transcribe::sortformer
