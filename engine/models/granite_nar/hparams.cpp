/*
 * Fills GraniteNarHParams from a GGUF file's metadata and refuses a set of values that the graphs
 * could not be built from. read_hparams runs nar_read, which copies the keys one by one into the
 * encoder, projector, decoder and front-end records, and then nar_check, which compares those
 * records with each other. The first failure ends the load through the two macros, so a caller
 * that gets an error must treat the record as half filled. captured_block and part_counts turn the
 * finished settings into block indices and into the part counts that the loader compares with the
 * file.
 */
#include "engine/models/granite_nar/hparams.h"

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/granite/names.h"
#include "engine/models/granite_nar/names.h"

namespace transcribe::granite_nar {
namespace {

constexpr const char* kNarHpLabel = names::kLabel;

// Returns from the enclosing function with the first status that is not TRANSCRIBE_OK. The
// expression is evaluated once, and the do/while wrapper makes the macro a single statement, so it
// can stand under an if without braces.
#define NAR_TRY(expr)                                                      \
  do {                                                                     \
    if (transcribe_status st_ = (expr); st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

// Logs one error line and returns TRANSCRIBE_ERR_GGUF_LOAD from the enclosing function, so it fits
// only in functions that return transcribe_status.
#define NAR_REFUSE(...)                                \
  do {                                                 \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                   \
  } while (0)

// Binds the family label, so that the many integer keys below are read with the same prefix in
// their log lines.
transcribe_status nar_u32(const gguf_context* ctx, const char* key, int32_t* out) {
  return require_kv_u32(ctx, key, kNarHpLabel, out);
}

// Assigns fields in place as it goes. A failure halfway leaves the earlier fields set and the
// later ones at their defaults, and nothing is compared across fields until nar_check.
transcribe_status nar_read(const gguf_context* ctx, GraniteNarHParams* hp) {
  using namespace names;
  namespace gn = granite::names;
  granite::EncoderShape& e = hp->enc;
  NAR_TRY(nar_u32(ctx, kEncNLayers, &e.n_layers));
  NAR_TRY(nar_u32(ctx, kEncHidden, &e.hidden));
  NAR_TRY(nar_u32(ctx, kEncNHeads, &e.n_heads));
  NAR_TRY(nar_u32(ctx, kEncHeadDim, &e.head_dim));
  NAR_TRY(nar_u32(ctx, kEncInputDim, &e.input_dim));
  NAR_TRY(nar_u32(ctx, kEncOutputDim, &e.output_dim));
  NAR_TRY(nar_u32(ctx, kEncBpeOutputDim, &hp->bpe_output_dim));
  NAR_TRY(nar_u32(ctx, kEncBpePoolWindow, &hp->bpe_pool_window));
  // Older files lack the blank id; their blank is class 0 (the message says what was missing).
  hp->bpe_blank_id = 0;
  // Deliberately not wrapped in NAR_TRY: a failed read must not stop the load. The second
  // assignment restores 0 whatever the failed call left in the field.
  if (nar_u32(ctx, kEncBpeBlankId, &hp->bpe_blank_id) != TRANSCRIBE_OK) hp->bpe_blank_id = 0;
  NAR_TRY(nar_u32(ctx, kEncSelfCondLayer, &hp->self_cond_layer));
  NAR_TRY(nar_u32(ctx, kEncFeedforwardMult, &e.feedforward_mult));
  NAR_TRY(nar_u32(ctx, kEncConvKernelSize, &e.conv_kernel_size));
  NAR_TRY(nar_u32(ctx, kEncConvExpansion, &e.conv_expansion));
  NAR_TRY(nar_u32(ctx, kEncMaxPosEmb, &e.max_pos_emb));
  NAR_TRY(nar_u32(ctx, kEncContextSize, &e.context_size));
  // The default is set before the read and stays when the key is absent: one capture, of the last
  // encoder block. With 16 blocks, captured_block(-1, 16) gives 15.
  hp->layer_indices = {-1};
  // Only the result 2, a wrong type, is refused. Absence is no error here, unlike for the keys
  // read through nar_u32.
  if (read_kv_i32_array(ctx, kEncLayerIndices, &hp->layer_indices) == 2) {
    NAR_REFUSE("%s: encoder.layer_indices wrong type", kNarHpLabel);
  }
  NAR_TRY(nar_u32(ctx, kPrjNLayers, &hp->prj_n_layers));
  NAR_TRY(nar_u32(ctx, kPrjHidden, &hp->prj_hidden));
  NAR_TRY(nar_u32(ctx, kPrjMlpRatio, &hp->prj_mlp_ratio));
  NAR_TRY(nar_u32(ctx, kPrjNHeads, &hp->prj_n_heads));
  NAR_TRY(nar_u32(ctx, kPrjEncoderDim, &hp->prj_encoder_dim));
  NAR_TRY(nar_u32(ctx, kPrjNumEncoderLayers, &hp->prj_num_encoder_layers));
  NAR_TRY(nar_u32(ctx, kPrjBlockSize, &hp->prj_block_size));
  NAR_TRY(nar_u32(ctx, kPrjDownsampleRate, &hp->prj_downsample_rate));
  NAR_TRY(nar_u32(ctx, kPrjLlmDim, &hp->prj_llm_dim));
  NAR_TRY(require_kv_positive_f32(ctx, kPrjLayernormEps, kNarHpLabel, &hp->prj_layernorm_eps));
  NAR_TRY(optional_kv_bool(ctx, kPrjAttnBias, kNarHpLabel, true, &hp->prj_attn_bias));
  NAR_TRY(optional_kv_bool(ctx, kPrjMlpBias, kNarHpLabel, true, &hp->prj_mlp_bias));
  NAR_TRY(optional_kv_bool(ctx, kScaleProjectedEmbeddings, kNarHpLabel, true, &hp->scale_projected_embeddings));
  granite::DecoderShape& d = hp->text;
  NAR_TRY(nar_u32(ctx, kTextNLayers, &d.n_layers));
  NAR_TRY(nar_u32(ctx, kTextHidden, &d.hidden_size));
  NAR_TRY(nar_u32(ctx, kTextIntermediate, &d.intermediate_size));
  NAR_TRY(nar_u32(ctx, kTextNHeads, &d.n_heads));
  NAR_TRY(nar_u32(ctx, kTextNKvHeads, &d.n_kv_heads));
  NAR_TRY(nar_u32(ctx, kTextHeadDim, &d.head_dim));
  NAR_TRY(require_kv_str(ctx, kTextHiddenAct, kNarHpLabel, &d.hidden_act));
  NAR_TRY(require_kv_positive_f32(ctx, kTextRmsNormEps, kNarHpLabel, &d.rms_norm_eps));
  NAR_TRY(require_kv_positive_f32(ctx, kTextRopeTheta, kNarHpLabel, &d.rope_theta));
  NAR_TRY(nar_u32(ctx, kTextMaxPositions, &d.max_position_embeddings));
  NAR_TRY(optional_kv_bool(ctx, kTextTieEmbeddings, kNarHpLabel, true, &d.tie_word_embeddings));
  NAR_TRY(nar_u32(ctx, kTextVocabSize, &d.vocab_size));
  NAR_TRY(require_kv_f32(ctx, kTextEmbeddingMultiplier, kNarHpLabel, &d.embedding_multiplier));
  NAR_TRY(require_kv_f32(ctx, kTextLogitsScaling, kNarHpLabel, &d.logits_scaling));
  NAR_TRY(require_kv_f32(ctx, kTextAttentionMultiplier, kNarHpLabel, &d.attention_multiplier));
  NAR_TRY(require_kv_f32(ctx, kTextResidualMultiplier, kNarHpLabel, &d.residual_multiplier));
  // These three come from the text settings; load later replaces bos_id and eos_id with the
  // tokenizer's own ids, while pad_id keeps the value read here.
  NAR_TRY(nar_u32(ctx, kTextBosId, &hp->bos_id));
  NAR_TRY(nar_u32(ctx, kTextEosId, &hp->eos_id));
  NAR_TRY(nar_u32(ctx, kTextPadId, &hp->pad_id));
  granite::FrontendSettings& f = hp->fe;
  // The front-end keys are granite's own, shared between the families, hence the gn names instead
  // of this family's prefix.
  NAR_TRY(require_kv_str(ctx, gn::kFeType, kNarHpLabel, &f.type));
  NAR_TRY(nar_u32(ctx, gn::kFeSampleRate, &f.sample_rate));
  NAR_TRY(nar_u32(ctx, gn::kFeNumMels, &f.num_mels));
  NAR_TRY(nar_u32(ctx, gn::kFeNFft, &f.n_fft));
  NAR_TRY(nar_u32(ctx, gn::kFeWinLength, &f.win_length));
  NAR_TRY(nar_u32(ctx, gn::kFeHopLength, &f.hop_length));
  NAR_TRY(require_kv_str(ctx, gn::kFeWindow, kNarHpLabel, &f.window));
  NAR_TRY(require_kv_str(ctx, gn::kFeNormalize, kNarHpLabel, &f.normalize));
  NAR_TRY(optional_kv_str(ctx, gn::kFePadMode, kNarHpLabel, "reflect", &f.pad_mode));
  NAR_TRY(optional_kv_str(ctx, gn::kFeMelNorm, kNarHpLabel, "htk", &f.mel_norm));
  // The family's front end: no pre-emphasis, the whole band.
  f.pre_emphasis = 0.0f;
  f.f_min = 0.0f;
  // Half the sample rate, so sample_rate must have been read by now: 16000 Hz gives a top edge of
  // 8000 Hz.
  f.f_max = static_cast<float>(f.sample_rate) * 0.5f;
  hp->ctc_chars.clear();
  if (read_kv_str_array(ctx, kCtcChars, &hp->ctc_chars) == 2) NAR_REFUSE("%s: ctc_chars wrong type", kNarHpLabel);
  return TRANSCRIBE_OK;
}

// Runs on a completely read record and changes nothing. The equalities come first, then the ranges
// that later divisions and indexing rely on.
transcribe_status nar_check(const GraniteNarHParams& hp) {
  // The projector has one layer norm per captured layer, so the two counts must agree: indices {4,
  // 8, 12, -1} need a count of 4.
  if (hp.prj_num_encoder_layers != static_cast<int32_t>(hp.layer_indices.size())) {
    NAR_REFUSE("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kNarHpLabel,
               hp.prj_num_encoder_layers, hp.layer_indices.size());
  }
  // The projector's output is placed in front of the text embeddings as decoder input, so both
  // must have the same width.
  if (hp.text.hidden_size != hp.prj_llm_dim) {
    NAR_REFUSE("%s: dec_hidden (%d) != prj_llm_dim (%d)", kNarHpLabel, hp.text.hidden_size, hp.prj_llm_dim);
  }
  // What the graphs divide by and index with: sizes of zero, a projector fed another width than
  // the encoder's, or blocks that do not split into whole runs of the downsample rate would
  // divide by zero or read past the encoder output.
  NAR_TRY(granite::check_encoder_shape(hp.enc, names::kEncoderShapeKeys, kNarHpLabel));
  NAR_TRY(granite::check_decoder_shape(hp.text, names::kDecoderShapeKeys, kNarHpLabel));
  // Ties the encoder's input width to the mel count of the front end, two settings stored under
  // separate keys.
  if (transcribe_status st = granite::check_input_width(hp.enc, hp.fe.num_mels, kNarHpLabel); st != TRANSCRIBE_OK) {
    return st;
  }
  NAR_TRY(check_positive_dims(kNarHpLabel, "projector hparams",
                              {{names::kPrjHidden, hp.prj_hidden},
                               {names::kPrjNHeads, hp.prj_n_heads},
                               {names::kPrjMlpRatio, hp.prj_mlp_ratio},
                               {names::kPrjBlockSize, hp.prj_block_size}}));
  // The rate is tested first, so the remainder is never taken by zero. A block of 15 frames with
  // rate 5 gives 3 queries; rate 4 leaves a remainder of 3 and is refused.
  if (hp.prj_downsample_rate < 1 || hp.prj_block_size % hp.prj_downsample_rate != 0) {
    NAR_REFUSE("%s: projector downsample_rate (%d) must be at least 1 and divide block_size (%d)", kNarHpLabel,
               hp.prj_downsample_rate, hp.prj_block_size);
  }
  // The draft pools the BPE head's frames in windows and skips its blank; without the head (0
  // classes) there is no draft at all.
  NAR_TRY(check_setting_range(kNarHpLabel, names::kEncBpeOutputDim, hp.bpe_output_dim, {.min = 0}));
  // The window and the blank id have meaning only with a BPE head, so a file without one may hold
  // any values there. With a head of 100 classes the blank id has to be at most 99.
  if (hp.bpe_output_dim > 0) {
    NAR_TRY(check_positive_dims(kNarHpLabel, "encoder hparams", {{names::kEncBpePoolWindow, hp.bpe_pool_window}}));
    NAR_TRY(check_id_below(kNarHpLabel, names::kEncBpeBlankId, hp.bpe_blank_id, hp.bpe_output_dim));
  }
  // Together with the count check above, this makes the encoder's concatenated captures exactly as
  // wide as the projector input: 4 captures of width 1024 give 4096 on both sides.
  if (hp.prj_encoder_dim != hp.enc.hidden) {
    NAR_REFUSE("%s: prj_encoder_dim (%d) != encoder hidden (%d)", kNarHpLabel, hp.prj_encoder_dim, hp.enc.hidden);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// A null argument is reported as an invalid argument without a log line; bad file contents give
// the status of the step that failed.
transcribe_status read_hparams(const gguf_context* ctx, GraniteNarHParams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  NAR_TRY(nar_read(ctx, hp));
  return nar_check(*hp);
}

// With 16 blocks, entry 4 gives block 3, entry -1 gives block 15, and entries 0 and 1 both give
// block 0. The result is not clamped, so an entry names a real block only from -n_layers to
// n_layers.
int32_t captured_block(int32_t entry, int32_t n_layers) {
  if (entry > 0) return entry - 1;
  if (entry < 0) return n_layers + entry;
  return 0;
}

// Each row holds a tensor name prefix, the key that sets the count, and the count. The prefixes
// must match the start of the "%d" names in names.h, so a renamed tensor group has to change in
// both places.
std::array<PartCount, 4> part_counts(const GraniteNarHParams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.enc.n_layers},
           {"prj.blocks.", names::kPrjNLayers, hp.prj_n_layers},
           {"prj.layer_norms.", names::kPrjNumEncoderLayers, hp.prj_num_encoder_layers},
           {"dec.blocks.", names::kTextNLayers, hp.text.n_layers}}};
}

}  // namespace transcribe::granite_nar
