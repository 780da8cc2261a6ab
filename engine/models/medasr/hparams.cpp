/*
 * Reads the model's metadata from a GGUF context into a MedAsrHParams and derives lengths and
 * durations from it. read_hparams passes one status through a chain of required keys, so the first
 * failure skips the remaining reads and is returned. Shape checks then refuse files that the
 * encoder graph cannot represent. The functions after it are plain arithmetic on a filled record
 * and answer 0 where a value they divide by is unusable.
 */
#include "engine/models/medasr/hparams.h"

#include <initializer_list>
#include <utility>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/medasr/names.h"

namespace transcribe::medasr {
namespace {

constexpr const char* kMedAsrLabel = names::kArchitecture;

// Logs and then returns from the enclosing function, so it fits only functions that return
// transcribe_status. The do/while makes it one statement, which lets it stand after an if without
// braces.
#define MEDASR_REFUSE(...)                            \
  do {                                                \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                  \
  } while (0)

using MedAsrFloatField = std::pair<const char*, float MedAsrHParams::*>;
using MedAsrStrField = std::pair<const char*, std::string MedAsrHParams::*>;

// Each entry pairs a key with a pointer to a member, so one loop can fill different fields of the
// record. It stops at the first key that fails; fields read before that keep their values.
transcribe_status read_medasr_floats(const gguf_context* ctx, std::initializer_list<MedAsrFloatField> fields,
                                     MedAsrHParams* hp) {
  for (const auto& [key, field] : fields) {
    if (transcribe_status st = require_kv_f32(ctx, key, kMedAsrLabel, &(hp->*field)); st != TRANSCRIBE_OK) return st;
  }
  return TRANSCRIBE_OK;
}

// The same scheme for text fields, with members of type std::string.
transcribe_status read_medasr_strs(const gguf_context* ctx, std::initializer_list<MedAsrStrField> fields,
                                   MedAsrHParams* hp) {
  for (const auto& [key, field] : fields) {
    if (transcribe_status st = require_kv_str(ctx, key, kMedAsrLabel, &(hp->*field)); st != TRANSCRIBE_OK) return st;
  }
  return TRANSCRIBE_OK;
}

transcribe_status check_encoder_shape(const MedAsrHParams& hp) {
  // The zero test comes first because the remainder by n_heads would otherwise divide by zero. A
  // width of 512 passes with 8 heads and is refused with 7.
  if (hp.n_heads == 0 || hp.hidden % hp.n_heads != 0) {
    MEDASR_REFUSE("medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
  }
  // The attention splits the width evenly over its heads, one key/value head each: a file that
  // describes another layout holds weights this graph does not read the way they were trained.
  if (hp.head_dim != hp.hidden / hp.n_heads || hp.n_kv_heads != hp.n_heads) {
    MEDASR_REFUSE("medasr: head_dim (%d) and n_kv_heads (%d) must be hidden / n_heads (%d) and n_heads (%d)",
                  hp.head_dim, hp.n_kv_heads, hp.hidden / hp.n_heads, hp.n_heads);
  }
  // build_encoder_graph places exactly two convolutions whatever the file says, so another count
  // would give frames that do not match the counted length.
  if (hp.sub_n_layers != 2 || hp.sub_stride != 2) {
    MEDASR_REFUSE("medasr: unsupported subsampling shape (n_layers=%d, stride=%d) \xE2\x80\x94 only 2 stride-2 convs "
                  "implemented",
                  hp.sub_n_layers, hp.sub_stride);
  }
  // The attention rotates with rope_theta alone and a frequency scale of 1, so a file that asks
  // for another position scheme cannot be served.
  if (hp.rope_type != "default") MEDASR_REFUSE("medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_hparams(const gguf_context* ctx, MedAsrHParams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using H = MedAsrHParams;
  *hp = MedAsrHParams{};
  transcribe_status st = require_kv_dims(ctx, kMedAsrLabel,
                                         {{names::kEncNLayers, &hp->n_layers},
                                          {names::kEncHidden, &hp->hidden},
                                          {names::kEncNHeads, &hp->n_heads},
                                          {names::kEncNKvHeads, &hp->n_kv_heads},
                                          {names::kEncHeadDim, &hp->head_dim},
                                          {names::kEncIntermediate, &hp->intermediate}});
  if (st == TRANSCRIBE_OK) st = read_medasr_strs(ctx, {{names::kEncHiddenAct, &H::hidden_act}}, hp);
  if (st == TRANSCRIBE_OK) st = require_kv_dim(ctx, names::kEncConvKernel, kMedAsrLabel, &hp->conv_kernel);
  if (st == TRANSCRIBE_OK) {
    st = read_medasr_floats(ctx,
                            {{names::kEncConvResidualW0, &H::conv_residual_w0},
                             {names::kEncConvResidualW1, &H::conv_residual_w1},
                             {names::kEncFfResidualW0, &H::ff_residual_w0},
                             {names::kEncFfResidualW1, &H::ff_residual_w1}},
                            hp);
  }
  // Has to be positive: the norm adds it to the variance before dividing, and that keeps a
  // constant input from dividing by zero.
  if (st == TRANSCRIBE_OK)
    st = require_kv_positive_f32(ctx, names::kEncLayerNormEps, kMedAsrLabel, &hp->layer_norm_eps);
  if (st == TRANSCRIBE_OK) st = require_kv_dim(ctx, names::kEncMaxPosEmb, kMedAsrLabel, &hp->max_pos_emb);
  if (st == TRANSCRIBE_OK) {
    st = read_medasr_floats(ctx, {{names::kEncBatchNormMomentum, &H::batch_norm_momentum}}, hp);
  }
  // Must be positive because it is the base from which the rotation frequencies are taken as
  // powers.
  if (st == TRANSCRIBE_OK) st = require_kv_positive_f32(ctx, names::kEncRopeTheta, kMedAsrLabel, &hp->rope_theta);
  if (st == TRANSCRIBE_OK) st = read_medasr_strs(ctx, {{names::kEncRopeType, &H::rope_type}}, hp);
  if (st == TRANSCRIBE_OK) {
    st = require_kv_dims(ctx, kMedAsrLabel,
                         {{names::kEncNumMelBins, &hp->num_mel_bins},
                          {names::kEncSubKernel, &hp->sub_kernel},
                          {names::kEncSubStride, &hp->sub_stride},
                          {names::kEncSubChannels, &hp->sub_channels},
                          {names::kEncSubNLayers, &hp->sub_n_layers}});
  }
  // Runs as soon as the encoder fields are present, so an unsupported layout is reported before
  // any CTC or frontend key is read.
  if (st == TRANSCRIBE_OK) st = check_encoder_shape(*hp);
  if (st == TRANSCRIBE_OK) {
    // The blank id has its own minimum of 0, because 0 is a valid token id and not a missing size.
    st = require_kv_dims(ctx, kMedAsrLabel,
                         {{names::kCtcVocabSize, &hp->vocab_size}, {names::kCtcBlankId, &hp->blank_id, {.min = 0}}});
  }
  if (st == TRANSCRIBE_OK) st = read_medasr_strs(ctx, {{names::kFrontendType, &H::frontend_type}}, hp);
  if (st == TRANSCRIBE_OK) {
    st = require_kv_dims(ctx, kMedAsrLabel,
                         {{names::kFrontendSampleRate, &hp->sample_rate},
                          {names::kFrontendNumMels, &hp->num_mels},
                          {names::kFrontendNFft, &hp->n_fft},
                          {names::kFrontendWinLength, &hp->win_length},
                          {names::kFrontendHopLength, &hp->hop_length}});
  }
  if (st == TRANSCRIBE_OK) {
    st = read_medasr_strs(ctx,
                          {{names::kFrontendWindow, &H::window},
                           {names::kFrontendNormalize, &H::normalize},
                           {names::kFrontendPadMode, &H::pad_mode},
                           {names::kFrontendMelNorm, &H::mel_norm}},
                          hp);
  }
  if (st == TRANSCRIBE_OK) {
    st = read_medasr_floats(ctx,
                            {{names::kFrontendLogClampMin, &H::log_clamp_min},
                             {names::kFrontendMelLowerHz, &H::mel_lower_hz},
                             {names::kFrontendMelUpperHz, &H::mel_upper_hz}},
                            hp);
  }
  // The single exit for all reads above. The checks below compare fields of different groups and
  // need every one of them filled.
  if (st != TRANSCRIBE_OK) return st;
  // The first projection multiplies num_mel_bins inputs with frames of num_mels values: a file
  // whose two widths differ would abort every run.
  if (hp->num_mel_bins != hp->num_mels) {
    MEDASR_REFUSE("medasr: encoder.num_mel_bins (%d) != frontend.num_mels (%d)", hp->num_mel_bins, hp->num_mels);
  }
  // Before the window and filterbank tensors are read at the sizes these give.
  return check_frontend_sizes(kMedAsrLabel, {hp->num_mels, hp->sample_rate, hp->n_fft, hp->win_length, hp->hop_length});
}

#undef MEDASR_REFUSE

// The length after one unpadded convolution. With a kernel of 5 and a stride of 2, 100 frames give
// 95 / 2 + 1 = 48, and a second pass gives 43 / 2 + 1 = 22. Input shorter than the kernel gives 0,
// as does a stride below 1, which would otherwise divide by zero.
int32_t subsampled_length(const MedAsrHParams& hp, int32_t t) {
  if (t < hp.sub_kernel || hp.sub_stride < 1) return 0;
  return (t - hp.sub_kernel) / hp.sub_stride + 1;
}

// The time covered by one encoder frame, in whole milliseconds. A hop of 160 at 16000 Hz with two
// stride-2 layers gives 160 · 4 · 1000 / 16000 = 40 ms.
int64_t encoder_frame_ms(const MedAsrHParams& hp) {
  if (hp.hop_length < 1 || hp.sample_rate < 1) return 0;
  // Applies only when the record has no usable stride or layer count; otherwise the factor is the
  // stride raised to the number of layers.
  int64_t factor = 4;
  if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
    factor = 1;
    for (int32_t i = 0; i < hp.sub_n_layers; ++i) factor *= hp.sub_stride;
  }
  // The cast comes first so that the whole product is formed in 64 bits, and dividing last loses
  // less than one millisecond.
  return static_cast<int64_t>(hp.hop_length) * factor * 1000 / hp.sample_rate;
}

// The longest audio whose encoder frames still have a position: 40 ms frames and 512 positions
// give 20480 ms. A result of 0 means that no limit can be derived. Since the frame time is rounded
// down, the limit never exceeds the exact one.
int64_t compute_max_audio_ms(const MedAsrHParams& hp) {
  const int64_t frame_ms = encoder_frame_ms(hp);
  if (frame_ms <= 0 || hp.max_pos_emb < 1) return 0;
  return frame_ms * hp.max_pos_emb;
}

// Ties the tensor name prefix of the repeated blocks to the metadata key and the value of their
// count. Only the encoder blocks repeat in this model, hence the single entry.
std::array<PartCount, 1> part_counts(const MedAsrHParams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.n_layers}}};
}

}  // namespace transcribe::medasr
