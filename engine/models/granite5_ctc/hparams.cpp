/*
 * Turns a model file's metadata into a Granite5CtcHParams and refuses settings the family does not
 * support. read_hparams resets the record and runs a chain of readers in which the first failing
 * status skips the rest. The checks on sizes and on combinations of fields come last, because they
 * need values from several keys. The subsample list sorted here is the one subsamples_at searches,
 * and part_counts hands the block count to the checks in load.
 */
#include "engine/models/granite5_ctc/hparams.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/granite5_ctc/names.h"

namespace transcribe::granite5_ctc {
namespace {

constexpr const char* kGraniteLabel = names::kLabel;

// The return leaves the calling function, so the macro fits only where a transcribe_status is
// returned. The do/while (0) makes it one statement, so it can be the body of an if without
// braces.
#define GRANITE5_CTC_REFUSE(...)                      \
  do {                                                \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                  \
  } while (0)

using GraniteStrField = std::pair<const char*, std::string Granite5CtcHParams::*>;

// Pairs each key with a pointer to member, so one loop can fill different string fields. Reading
// follows list order and stops at the first failure; fields read before it keep their new values.
transcribe_status read_granite_strs(const gguf_context* ctx, std::initializer_list<GraniteStrField> fields,
                                    Granite5CtcHParams* hp) {
  for (const auto& [key, field] : fields) {
    if (transcribe_status st = require_kv_str(ctx, key, kGraniteLabel, &(hp->*field)); st != TRANSCRIBE_OK) return st;
  }
  return TRANSCRIBE_OK;
}

// Needs hp->n_layers already read, as the entries are checked against it. Only a result of 2 from
// the array reader is refused; with any other the list may stay empty, and then no block
// subsamples.
transcribe_status read_subsample_layers(const gguf_context* ctx, Granite5CtcHParams* hp) {
  hp->subsample_layers.clear();
  if (read_kv_i32_array(ctx, names::kEncSubsampleLayers, &hp->subsample_layers) == 2) {
    GRANITE5_CTC_REFUSE("granite5_ctc: %s has wrong type", names::kEncSubsampleLayers);
  }
  // subsamples_at does a binary search, which is only valid on ascending values. Duplicates may
  // stay, since the search only asks whether a value is present.
  std::sort(hp->subsample_layers.begin(), hp->subsample_layers.end());
  for (int32_t layer : hp->subsample_layers) {
    // Block indices start at zero: with 3 layers, 0 to 2 pass and 3 is refused.
    if (layer < 0 || layer >= hp->n_layers) {
      GRANITE5_CTC_REFUSE("granite5_ctc: subsample_layers entry %d out of range [0, %d)", layer, hp->n_layers);
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status check_hparams(const Granite5CtcHParams& hp) {
  // The two arrays run in parallel: entry i of what names the field at entry i of supported, so a
  // new check needs a row in both.
  const std::pair<const std::string*, const char*> supported[] = {
      {&hp.normalize, "per_utterance"}, {&hp.window, "hann_periodic"}, {&hp.mel_norm, "htk"}};
  const char* const what[] = {"normalize", "window", "mel_norm"};
  for (size_t i = 0; i < std::size(supported); ++i) {
    if (*supported[i].first != supported[i].second) {
      GRANITE5_CTC_REFUSE("granite5_ctc: unsupported frontend %s \"%s\" (only \"%s\")", what[i],
                          supported[i].first->c_str(), supported[i].second);
    }
  }
  if (hp.stack_factor != 2) GRANITE5_CTC_REFUSE("granite5_ctc: unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
  if (hp.delta_win_length != 3) {
    GRANITE5_CTC_REFUSE(
        "granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the win_length=3 "
        "special case)",
        hp.delta_win_length);
  }
  // Deltas double the width and stacking doubles it again; the last 2 is the stack factor already
  // enforced above. For example, 80 mels give 320 features with deltas and 160 without. The 64-bit
  // product cannot overflow for a 32-bit mel count.
  const int32_t delta = hp.deltas ? 2 : 1;
  const int64_t produced = static_cast<int64_t>(hp.num_mels) * delta * 2;
  if (produced != hp.input_dim) {
    GRANITE5_CTC_REFUSE(
        "granite5_ctc: frontend produces %lld features (%d mel x %d delta x %d stack) but "
        "encoder.input_dim is %d (\"%s\" = %d)",
        static_cast<long long>(produced), hp.num_mels, delta, 2, hp.input_dim, names::kFrontendNumMels, hp.num_mels);
  }
  // An odd kernel k has (k - 1) / 2 frames on each side of its centre, so 3 pads one frame per
  // side and keeps the length.
  if (hp.conv_kernel_size % 2 == 0) {
    GRANITE5_CTC_REFUSE("granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                        hp.conv_kernel_size);
  }
  if (hp.context_size < 1) GRANITE5_CTC_REFUSE("granite5_ctc: context_size must be positive, got %d", hp.context_size);
  // Unlike a subsample entry, this value may equal n_layers: with 3 layers, 0 to 3 are accepted.
  if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers) {
    GRANITE5_CTC_REFUSE("granite5_ctc: self_cond_layer %d out of range [0, %d]", hp.self_cond_layer, hp.n_layers);
  }
  // A block of c frames looks up distances -(c - 1) .. c - 1 around row max_pos_emb of the
  // 2 max_pos_emb + 1 row table; a longer block would read outside it in every run.
  if (hp.context_size - 1 > hp.max_pos_emb) {
    // With max_pos_emb 5 the table has 11 rows. A context of 6 uses distances -5 to 5, rows 0 to
    // 10, and passes; 7 would need row 11 and is refused.
    GRANITE5_CTC_REFUSE("granite5_ctc: context_size %d needs relative distances up to %d but max_pos_emb is %d",
                        hp.context_size, hp.context_size - 1, hp.max_pos_emb);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Relies on the ascending order set by read_subsample_layers. A block outside the model's range
// simply gives false.
bool Granite5CtcHParams::subsamples_at(int32_t block) const {
  return std::binary_search(subsample_layers.begin(), subsample_layers.end(), block);
}

// The order of the reads decides which error is reported when a file has several. After a failure
// the record may be partly filled, so callers must not use it.
transcribe_status read_hparams(const gguf_context* ctx, Granite5CtcHParams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using H = Granite5CtcHParams;
  *hp = Granite5CtcHParams{};
  transcribe_status st = optional_kv_str(ctx, names::kVariant, kGraniteLabel, "", &hp->variant);
  if (st == TRANSCRIBE_OK) {
    // The two explicit minimums let zero past the reader. check_hparams then refuses a zero
    // context_size with its own message, while zero is a valid self_cond_layer.
    st = require_kv_dims(ctx, kGraniteLabel,
                         {{names::kEncNLayers, &hp->n_layers},
                          {names::kEncHidden, &hp->hidden},
                          {names::kEncNHeads, &hp->n_heads},
                          {names::kEncHeadDim, &hp->head_dim},
                          {names::kEncIntermediate, &hp->intermediate},
                          {names::kEncInputDim, &hp->input_dim},
                          {names::kEncOutputDim, &hp->output_dim},
                          {names::kEncConvKernelSize, &hp->conv_kernel_size},
                          {names::kEncConvExpansion, &hp->conv_expansion},
                          {names::kEncContextSize, &hp->context_size, {.min = 0}},
                          {names::kEncMaxPosEmb, &hp->max_pos_emb},
                          {names::kEncSelfCondLayer, &hp->self_cond_layer, {.min = 0}}});
  }
  // Must follow the dimensions: with n_layers still 0, every entry would be out of range.
  if (st == TRANSCRIBE_OK) st = read_subsample_layers(ctx, hp);
  if (st == TRANSCRIBE_OK) st = require_kv_dim(ctx, names::kBlankId, kGraniteLabel, &hp->blank_id, {.min = 0});
  if (st == TRANSCRIBE_OK) st = read_granite_strs(ctx, {{names::kFrontendType, &H::frontend_type}}, hp);
  if (st == TRANSCRIBE_OK) {
    st = require_kv_dims(ctx, kGraniteLabel,
                         {{names::kFrontendSampleRate, &hp->sample_rate},
                          {names::kFrontendNumMels, &hp->num_mels},
                          {names::kFrontendNFft, &hp->n_fft},
                          {names::kFrontendWinLength, &hp->win_length},
                          {names::kFrontendHopLength, &hp->hop_length},
                          {names::kFrontendDeltaWinLength, &hp->delta_win_length},
                          {names::kFrontendStackFactor, &hp->stack_factor}});
  }
  if (st == TRANSCRIBE_OK) {
    st = read_granite_strs(ctx, {{names::kFrontendWindow, &H::window}, {names::kFrontendNormalize, &H::normalize}},
                           hp);
  }
  // These two keys are optional. The fallback for mel_norm is the one value check_hparams accepts,
  // so a file without that key still passes.
  if (st == TRANSCRIBE_OK) st = optional_kv_str(ctx, names::kFrontendPadMode, kGraniteLabel, "reflect", &hp->pad_mode);
  if (st == TRANSCRIBE_OK) st = optional_kv_str(ctx, names::kFrontendMelNorm, kGraniteLabel, "htk", &hp->mel_norm);
  if (st == TRANSCRIBE_OK) st = require_kv_f32(ctx, names::kFrontendDither, kGraniteLabel, &hp->dither);
  if (st == TRANSCRIBE_OK) {
    st = require_kv_f32(ctx, names::kFrontendLogmelFloorDb, kGraniteLabel, &hp->logmel_floor_db);
  }
  // Defaults to true, so a file without the key must declare an input_dim that counts the doubled
  // features.
  if (st == TRANSCRIBE_OK) st = optional_kv_bool(ctx, names::kFrontendDeltas, kGraniteLabel, true, &hp->deltas);
  if (st != TRANSCRIBE_OK) return st;
  // Before the window and filterbank tensors are read at the sizes these give.
  st = check_frontend_sizes(kGraniteLabel, {hp->num_mels, hp->sample_rate, hp->n_fft, hp->win_length, hp->hop_length});
  return st == TRANSCRIBE_OK ? check_hparams(*hp) : st;
}

#undef GRANITE5_CTC_REFUSE

// One entry, as blocks are the only numbered parts: tensors under this prefix are counted by
// n_layers. The prefix must stay in step with names::kBlock.
std::array<PartCount, 1> part_counts(const Granite5CtcHParams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.n_layers}}};
}

}  // namespace transcribe::granite5_ctc
