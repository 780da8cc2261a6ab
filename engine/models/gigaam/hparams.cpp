/*
 * Fills GigaamHParams from a model file's metadata and refuses values the graphs, decoders or
 * front end could not work with. read_hparams settles the head kind first, then runs the encoder,
 * head and front-end steps in that order, each only if the one before succeeded. The order
 * matters: read_head picks its keys by head_is_ctc and compares against the d_model that
 * read_encoder stored. The record is filled in place, so after an error it holds the values read
 * so far and should not be used.
 */
#include "engine/models/gigaam/hparams.h"

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/gigaam/names.h"

namespace transcribe::gigaam {
namespace {

constexpr const char* kGigaamLabel = names::kArchitecture;

// Logs the line and refuses the file.
#define GIGAAM_REFUSE(...)                            \
  do {                                                \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                  \
  } while (0)

// Reads all the encoder keys before it checks any relation between them, so a missing key is
// reported ahead of a bad combination.
transcribe_status read_encoder(const gguf_context* ctx, GigaamHParams* hp) {
  // A position length of 0 sets no limit.
  transcribe_status st = require_kv_dims(ctx, kGigaamLabel,
                                         {{names::kEncNLayers, &hp->n_layers},
                                          {names::kEncDModel, &hp->d_model},
                                          {names::kEncNHeads, &hp->n_heads},
                                          {names::kEncDFf, &hp->d_ff},
                                          {names::kEncConvKernel, &hp->conv_kernel},
                                          {names::kEncSubsamplingFactor, &hp->subsampling_factor},
                                          {names::kEncSubsKernelSize, &hp->subs_kernel_size},
                                          {names::kEncPosEmbMaxLen, &hp->pos_emb_max_len, {.min = 0}},
                                          {names::kEncFeatIn, &hp->feat_in}});
  // Each read runs only while st is still OK, so the first failure is the status returned and
  // later keys are left alone.
  if (st == TRANSCRIBE_OK) st = require_kv_str(ctx, names::kEncSelfAttentionModel, kGigaamLabel, &hp->self_attention_model);
  if (st == TRANSCRIBE_OK) st = require_kv_str(ctx, names::kEncConvNormType, kGigaamLabel, &hp->conv_norm_type);
  if (st != TRANSCRIBE_OK) return st;
  // The n_heads test must come first, since a remainder by zero is undefined. A d_model of 16
  // passes with 2 heads (8 values each) and is refused with 3 (remainder 1).
  if (hp->n_heads < 1 || hp->d_model % hp->n_heads != 0) {
    // The message is a printf format, so "%%" prints a single percent sign.
    GIGAAM_REFUSE("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp->d_model,
                         hp->n_heads);
  }
  // An even kernel makes the subsampled length differ from the position and mask inputs the
  // graph is built for.
  if (hp->subs_kernel_size % 2 == 0) {
    GIGAAM_REFUSE("gigaam: subs_kernel_size=%d must be odd", hp->subs_kernel_size);
  }
  // Files state their attention kind, and only rotary is accepted; any other value stops the load
  // here instead of running with the wrong positions.
  if (hp->self_attention_model != "rotary") {
    GIGAAM_REFUSE("gigaam: unsupported self_attention_model=%s (expected rotary)",
                         hp->self_attention_model.c_str());
  }
  if (hp->conv_norm_type != "layer_norm") {
    GIGAAM_REFUSE("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp->conv_norm_type.c_str());
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_head(const gguf_context* ctx, GigaamHParams* hp) {
  // Only the keys of the file's own head are required. The other head's fields keep their zero
  // defaults, so code must look at head_is_ctc, or call n_classes(), before using them.
  if (hp->head_is_ctc) {
    transcribe_status st = require_kv_dims(
        ctx, kGigaamLabel, {{names::kHeadFeatIn, &hp->head_feat_in}, {names::kHeadNumClasses, &hp->head_n_classes}});
    if (st != TRANSCRIBE_OK) return st;
    if (hp->head_feat_in != hp->d_model) {
      GIGAAM_REFUSE("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp->head_feat_in, hp->d_model);
    }
    return TRANSCRIBE_OK;
  }
  // Three of the counts may be 0 as far as the reader is concerned, so that the checks below can
  // refuse them with a message that names the problem.
  transcribe_status st = require_kv_dims(ctx, kGigaamLabel,
                                         {{names::kPredictorHidden, &hp->pred_hidden},
                                          {names::kPredictorNLayers, &hp->pred_n_layers, {.min = 0}},
                                          {names::kPredictorVocab, &hp->pred_vocab, {.min = 0}},
                                          {names::kJointHidden, &hp->joint_hidden},
                                          {names::kJointNumClasses, &hp->joint_n_classes, {.min = 0}}});
  if (st == TRANSCRIBE_OK) st = require_kv_str(ctx, names::kJointActivation, kGigaamLabel, &hp->joint_activation);
  if (st != TRANSCRIBE_OK) return st;
  // The decoder indexes the first predictor layer and the blank (the last class).
  if (hp->pred_n_layers < 1) GIGAAM_REFUSE("gigaam: rnnt predictor has no LSTM layer (n_layers=0)");
  if (hp->joint_n_classes < 1) GIGAAM_REFUSE("gigaam: rnnt joint has no output classes (num_classes=0)");
  // The predictor embeds the same classes the joint network outputs, so 6 against 5 is refused.
  // This also catches a pred_vocab of 0, because joint_n_classes is at least 1 by now.
  if (hp->pred_vocab != hp->joint_n_classes) {
    GIGAAM_REFUSE("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp->pred_vocab, hp->joint_n_classes);
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_frontend(const gguf_context* ctx, GigaamHParams* hp) {
  // The front-end keys are the same for both heads, and nothing read here depends on the encoder
  // values; load compares num_mels with feat_in afterwards.
  transcribe_status st = require_kv_str(ctx, names::kFrontendType, kGigaamLabel, &hp->frontend_type);
  if (st == TRANSCRIBE_OK) {
    st = require_kv_dims(ctx, kGigaamLabel,
                         {{names::kFrontendNumMels, &hp->num_mels},
                          {names::kFrontendSampleRate, &hp->sample_rate},
                          {names::kFrontendNFft, &hp->n_fft},
                          {names::kFrontendWinLength, &hp->win_length},
                          {names::kFrontendHopLength, &hp->hop_length}});
  }
  if (st == TRANSCRIBE_OK) st = require_kv_str(ctx, names::kFrontendWindow, kGigaamLabel, &hp->window);
  if (st == TRANSCRIBE_OK) st = require_kv_str(ctx, names::kFrontendNormalize, kGigaamLabel, &hp->normalize);
  if (st == TRANSCRIBE_OK) st = require_kv_f32(ctx, names::kFrontendDither, kGigaamLabel, &hp->dither);
  if (st == TRANSCRIBE_OK) st = require_kv_f32(ctx, names::kFrontendPreEmphasis, kGigaamLabel, &hp->pre_emphasis);
  if (st == TRANSCRIBE_OK) st = require_kv_f32(ctx, names::kFrontendFMin, kGigaamLabel, &hp->f_min);
  if (st == TRANSCRIBE_OK) st = require_kv_f32(ctx, names::kFrontendFMax, kGigaamLabel, &hp->f_max);
  // The one key that may be absent; center is then false.
  if (st == TRANSCRIBE_OK) st = optional_kv_bool(ctx, names::kFrontendCenter, kGigaamLabel, false, &hp->center);
  if (st == TRANSCRIBE_OK) st = require_kv_str(ctx, names::kFrontendMelNorm, kGigaamLabel, &hp->mel_norm);
  if (st == TRANSCRIBE_OK) st = require_kv_f32(ctx, names::kFrontendLogClampMin, kGigaamLabel, &hp->log_clamp_min);
  if (st == TRANSCRIBE_OK) st = require_kv_f32(ctx, names::kFrontendLogClampMax, kGigaamLabel, &hp->log_clamp_max);
  if (st != TRANSCRIBE_OK) return st;
  // These three size the window, the transform buffer and the filterbank, so each must be at least
  // 1 before the comparison below means anything.
  if (hp->n_fft < 1 || hp->win_length < 1 || hp->num_mels < 1) {
    GIGAAM_REFUSE("gigaam: front end needs positive n_fft, win_length and num_mels (n_fft=%d, win_length=%d, "
                         "num_mels=%d)",
                         hp->n_fft, hp->win_length, hp->num_mels);
  }
  // A frame places win_length samples in an n_fft buffer.
  if (hp->win_length > hp->n_fft) {
    // Equal lengths are fine: 320 in 320 passes, while 400 in 320 is refused.
    GIGAAM_REFUSE("gigaam: win_length (%d) > n_fft (%d)", hp->win_length, hp->n_fft);
  }
  // The shared check has the last word on all five sizes, including sample_rate and hop_length,
  // which the tests above leave out.
  return check_frontend_sizes(kGigaamLabel, {hp->num_mels, hp->sample_rate, hp->n_fft, hp->win_length, hp->hop_length});
}

}  // namespace

transcribe_status read_hparams(const gguf_context* ctx, GigaamHParams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::string head;
  if (transcribe_status st = require_kv_str(ctx, names::kHeadKind, kGigaamLabel, &head); st != TRANSCRIBE_OK) return st;
  // With every other value refused here, a false head_is_ctc means exactly "rnnt" from now on.
  if (head != "ctc" && head != "rnnt") GIGAAM_REFUSE("gigaam: unsupported stt.gigaam.head_kind=%s", head.c_str());
  hp->head_is_ctc = head == "ctc";
  transcribe_status st = read_encoder(ctx, hp);
  if (st == TRANSCRIBE_OK) st = read_head(ctx, hp);
  if (st == TRANSCRIBE_OK) st = read_frontend(ctx, hp);
  return st;
}

#undef GIGAAM_REFUSE

// Needs a filled record. A CTC file counts 0 LSTM layers whatever the predictor field holds: a
// two-block CTC model gives 2 and 0, and the same encoder with a one-layer predictor gives 2 and
// 1.
std::array<PartCount, 2> part_counts(const GigaamHParams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.n_layers},
           {"pred.lstm.", names::kPredictorNLayers, hp.head_is_ctc ? 0 : hp.pred_n_layers}}};
}

}  // namespace transcribe::gigaam
