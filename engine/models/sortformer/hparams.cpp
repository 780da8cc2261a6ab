#include "engine/models/sortformer/hparams.h"

#include <initializer_list>
#include <utility>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/sortformer/names.h"

namespace transcribe::sortformer {
namespace {

constexpr const char* kSortformerLabel = names::kArchitecture;

using SortformerIntField = std::pair<const char*, int32_t SortformerHParams::*>;

transcribe_status sortformer_read_ints(const gguf_context* ctx, std::initializer_list<SortformerIntField> fields,
                                       SortformerHParams* hp) {
  for (const auto& [key, field] : fields) {
    if (transcribe_status st = require_kv_u32(ctx, key, kSortformerLabel, &(hp->*field)); st != TRANSCRIBE_OK) {
      return st;
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status sortformer_refuse_values(const SortformerHParams& hp) {
  // The compression shares the cache out per speaker and the conformer splits its width per
  // head: a zero or a remainder there would divide by zero or drop channels.
  if (hp.max_speakers < 1) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer: max_speakers %d must be at least 1", hp.max_speakers);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (hp.enc_n_heads < 1 || hp.enc_d_model % hp.enc_n_heads != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer: enc_d_model %d not divisible by enc_n_heads %d", hp.enc_d_model,
                   hp.enc_n_heads);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (hp.tf_n_heads < 1 || hp.tf_d_model % hp.tf_n_heads != 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer: tf_d_model %d not divisible by tf_n_heads %d", hp.tf_d_model,
                   hp.tf_n_heads);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (hp.pre_ln) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "sortformer: pre_ln=true transformer not supported (post-LN only)");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_hparams(const gguf_context* ctx, SortformerHParams* hp) {
  using namespace names;
  using H = SortformerHParams;
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_status st = sortformer_read_ints(ctx,
                                              {{kMaxSpeakers, &H::max_speakers},
                                               {kFrameHop, &H::frame_hop},
                                               {kEncNLayers, &H::enc_n_layers},
                                               {kEncDModel, &H::enc_d_model},
                                               {kEncNHeads, &H::enc_n_heads},
                                               {kEncDFf, &H::enc_d_ff},
                                               {kEncConvKernel, &H::conv_kernel},
                                               {kEncSubsamplingFactor, &H::subsampling_factor},
                                               {kEncSubsamplingChannels, &H::subsampling_channels},
                                               {kEncFeatIn, &H::feat_in},
                                               {kEncPosEmbMaxLen, &H::pos_emb_max_len}},
                                              hp);
  if (st == TRANSCRIBE_OK) st = require_kv_str(ctx, kEncConvNormType, kSortformerLabel, &hp->conv_norm_type);
  if (st == TRANSCRIBE_OK) {
    st = sortformer_read_ints(ctx,
                              {{kTfNLayers, &H::tf_n_layers},
                               {kTfDModel, &H::tf_d_model},
                               {kTfNHeads, &H::tf_n_heads},
                               {kTfDFf, &H::tf_d_ff}},
                              hp);
  }
  if (st == TRANSCRIBE_OK) st = require_kv_str(ctx, kTfActivation, kSortformerLabel, &hp->tf_activation);
  if (st == TRANSCRIBE_OK) st = optional_kv_bool(ctx, kTfPreLn, kSortformerLabel, false, &hp->pre_ln);
  if (st == TRANSCRIBE_OK) {
    st = sortformer_read_ints(ctx,
                              {{kFrontendNumMels, &H::num_mels},
                               {kFrontendSampleRate, &H::sample_rate},
                               {kFrontendNFft, &H::n_fft},
                               {kFrontendWinLength, &H::win_length},
                               {kFrontendHopLength, &H::hop_length}},
                              hp);
  }
  if (st == TRANSCRIBE_OK) st = require_kv_str(ctx, kFrontendWindow, kSortformerLabel, &hp->window);
  if (st == TRANSCRIBE_OK) st = require_kv_str(ctx, kFrontendNormalize, kSortformerLabel, &hp->normalize);
  if (st == TRANSCRIBE_OK) st = require_kv_f32(ctx, kFrontendDither, kSortformerLabel, &hp->dither);
  if (st == TRANSCRIBE_OK) st = require_kv_f32(ctx, kFrontendPreEmphasis, kSortformerLabel, &hp->pre_emphasis);
  if (st == TRANSCRIBE_OK) {
    st = sortformer_read_ints(ctx,
                              {{kStreamChunkLen, &H::chunk_len},
                               {kStreamSpkcacheLen, &H::spkcache_len},
                               {kStreamFifoLen, &H::fifo_len},
                               {kStreamUpdatePeriod, &H::spkcache_update_period}},
                              hp);
  }
  if (st != TRANSCRIBE_OK) return st;
  return sortformer_refuse_values(*hp);
}

}  // namespace transcribe::sortformer
