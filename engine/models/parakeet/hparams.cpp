/*
 * Turns the key/value section of a GGUF file into a ParakeetHParams, refusing a file whose
 * settings are missing, mistyped or contradictory. read_hparams runs one reader per group of keys
 * into the same struct and ends with final_checks, which holds the rules that span groups. The
 * order matters: read_encoder also settles head_kind, and read_head picks its keys by it. The
 * first problem ends the read with a load error, leaving the struct partly filled. The remaining
 * functions derive numbers from a filled struct: part counts, frame durations, encoder lengths and
 * the audio length the positions cover.
 */
#include "engine/models/parakeet/hparams.h"

#include <cmath>

#include "engine/core/encoder_positions.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/core/model.h"
#include "engine/models/parakeet/log_target.h"
#include "engine/models/parakeet/names.h"

namespace transcribe::parakeet {
namespace {

// Logs one error line and returns from the enclosing function, so it fits only functions that
// return transcribe_status. The do/while wrapper makes it a single statement, which lets it follow
// an unbraced if.
#define PK_ERR(...)                                 \
  do {                                              \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                \
  } while (0)

// Evaluates the expression once and passes any failure on unchanged, without logging. The caller
// therefore sees the status of the reader that failed.
#define PK_TRY(expr)                                \
  do {                                              \
    const transcribe_status st_ = (expr);           \
    if (st_ != TRANSCRIBE_OK) return st_;           \
  } while (0)

// A plain int32 menu: empty when absent.
transcribe_status read_menu(const gguf_context* ctx, const char* key, std::vector<int32_t>* out) {
  // Clearing first means that an absent key leaves an empty menu even when the struct held entries
  // from before.
  out->clear();
  // The array readers answer 0 for an absent key, 1 for a value read and 2 for a wrong type. Only
  // the last is an error here, since a menu is optional.
  if (read_kv_i32_array(ctx, key, out) == 2) PK_ERR("parakeet: %s has wrong type (expected int32 array)", key);
  return TRANSCRIBE_OK;
}

// Fills the encoder fields and also head_kind, so it has to run before read_head. Style names
// become enum values here, and an unknown name is refused rather than mapped to a default.
transcribe_status read_encoder(const gguf_context* ctx, ParakeetHParams* hp) {
  // Pairs each required key with the member it fills, so a new size takes one row. The table says
  // nothing of ranges: final_checks lists the sizes that must be positive separately, and a row
  // added here needs its own entry there.
  static constexpr std::pair<const char*, int32_t ParakeetHParams::*> kSizes[] = {
      {names::kEncNLayers, &ParakeetHParams::n_layers},
      {names::kEncDModel, &ParakeetHParams::d_model},
      {names::kEncNHeads, &ParakeetHParams::n_heads},
      {names::kEncDFf, &ParakeetHParams::d_ff},
      {names::kEncConvKernel, &ParakeetHParams::conv_kernel},
      {names::kEncSubsamplingFactor, &ParakeetHParams::subsampling_factor},
      {names::kEncSubsamplingChannels, &ParakeetHParams::subsampling_channels},
      {names::kEncPosEmbMaxLen, &ParakeetHParams::pos_emb_max_len},
  };
  // These keys have no default, and the loop stops at the first one that cannot be read. A zero
  // still passes at this point.
  for (const auto& [key, field] : kSizes) PK_TRY(require_kv_u32(ctx, key, kLabel, &(hp->*field)));
  PK_TRY(optional_kv_bool(ctx, names::kEncUseBias, kLabel, false, &hp->use_bias));
  PK_TRY(optional_kv_bool(ctx, names::kEncXscaling, kLabel, false, &hp->xscaling));
  PK_TRY(optional_kv_i32(ctx, names::kEncAttContextLeft, kLabel, -1, &hp->att_context_left));
  PK_TRY(optional_kv_i32(ctx, names::kEncAttContextRight, kLabel, -1, &hp->att_context_right));

  std::vector<int32_t> menu;
  const int got = read_kv_i32_array(ctx, names::kEncAttContextSizeChoices, &menu);
  hp->att_context_size_choices.clear();
  if (got == 2) PK_ERR("parakeet: %s has wrong type (expected int32 array)", names::kEncAttContextSizeChoices);
  // Without a menu, the single left/right pair becomes its only entry, so the list holds at least
  // one pair after a successful read.
  if (got == 0) {
    hp->att_context_size_choices.emplace_back(hp->att_context_left, hp->att_context_right);
  } else {
    // A key that is present but holds no entries is refused too, because front() below needs a
    // first pair.
    if (menu.empty() || menu.size() % 2 != 0) {
      PK_ERR("parakeet: %s has odd length %zu (expected pairs)", names::kEncAttContextSizeChoices, menu.size());
    }
    // The flat array is taken two at a time as (left, right): {70, 13, 70, 6} gives (70, 13) and
    // (70, 6). The even length checked above keeps menu[i + 1] in bounds.
    for (size_t i = 0; i < menu.size(); i += 2) hp->att_context_size_choices.emplace_back(menu[i], menu[i + 1]);
    const auto& first = hp->att_context_size_choices.front();
    // The first pair has to repeat the separate left and right keys. In the example above the file
    // must also say left 70 and right 13, or the load fails.
    if (first.first != hp->att_context_left || first.second != hp->att_context_right) {
      PK_ERR("parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF is inconsistent",
             first.first, first.second, hp->att_context_left, hp->att_context_right);
    }
  }
  // The three menus are read before the style because the chunked_limited_with_rc branch tests
  // whether they are empty. For the other styles they may stay empty.
  PK_TRY(read_menu(ctx, names::kEncAttChunkLeftChoices, &hp->att_chunk_left_choices));
  PK_TRY(read_menu(ctx, names::kEncAttChunkChunkChoices, &hp->att_chunk_chunk_choices));
  PK_TRY(read_menu(ctx, names::kEncAttChunkRightChoices, &hp->att_chunk_right_choices));

  std::string style;
  PK_TRY(optional_kv_str(ctx, names::kEncAttContextStyle, kLabel, "regular", &style));
  if (style == "regular") {
    hp->att_context_style = kAttRegular;
  } else if (style == "chunked_limited") {
    hp->att_context_style = kAttChunkedLimited;
  } else if (style == "chunked_limited_with_rc") {
    hp->att_context_style = kAttChunkedLimitedWithRc;
    if (hp->att_chunk_left_choices.empty() || hp->att_chunk_chunk_choices.empty() ||
        hp->att_chunk_right_choices.empty()) {
      PK_ERR("parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
             "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
             hp->att_chunk_left_choices.size(), hp->att_chunk_chunk_choices.size(),
             hp->att_chunk_right_choices.size());
    }
  } else {
    PK_ERR("parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, chunked_limited_with_rc)",
           style.c_str());
  }
  PK_TRY(optional_kv_i32(ctx, names::kEncConvContextLeft, kLabel, -1, &hp->conv_context_left));
  PK_TRY(optional_kv_i32(ctx, names::kEncConvContextRight, kLabel, -1, &hp->conv_context_right));
  std::string norm;
  PK_TRY(optional_kv_str(ctx, names::kEncConvNormType, kLabel, "batch_norm", &norm));
  if (norm == "batch_norm") {
    hp->conv_norm_type = kConvBatchNorm;
  } else if (norm == "layer_norm") {
    hp->conv_norm_type = kConvLayerNorm;
  } else {
    PK_ERR("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", norm.c_str());
  }
  PK_TRY(optional_kv_i32(ctx, names::kEncPreEncodeCacheSize, kLabel, 0,
                         &hp->pre_encode_cache_size));
  PK_TRY(optional_kv_i32(ctx, names::kEncDropExtraPreEncoded, kLabel, 0,
                         &hp->drop_extra_pre_encoded));
  PK_TRY(optional_kv_i32(ctx, names::kEncSamplingFramesFirst, kLabel, 0,
                         &hp->sampling_frames_first));
  std::string head;
  // An absent head kind means tdt, which in turn makes the predictor, joint and duration keys
  // required in read_head.
  PK_TRY(optional_kv_str(ctx, names::kHeadKind, kLabel, "tdt", &head));
  if (head == "tdt") {
    hp->head_kind = kHeadTdt;
  } else if (head == "rnnt") {
    hp->head_kind = kHeadRnnt;
  } else if (head == "ctc") {
    hp->head_kind = kHeadCtc;
  } else {
    PK_ERR("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
  }
  return TRANSCRIBE_OK;
}

// Reads the keys of the head chosen by read_encoder and returns early for heads that need fewer of
// them. Durations are cleared up front, so a CTC or RNN-T head ends up with none.
transcribe_status read_head(const gguf_context* ctx, ParakeetHParams* hp) {
  hp->tdt_durations.clear();
  // A CTC head has no predictor or joint, so their keys are not looked up and the fields keep
  // whatever values they had. Code that uses those fields has to test head_kind first, as
  // part_counts does.
  if (hp->head_kind == kHeadCtc) {
    hp->max_symbols = 0;
    return TRANSCRIBE_OK;
  }
  PK_TRY(require_kv_u32(ctx, names::kPredictorHidden, kLabel, &hp->predictor_hidden));
  PK_TRY(require_kv_u32(ctx, names::kPredictorNLayers, kLabel, &hp->predictor_n_layers));
  PK_TRY(require_kv_u32(ctx, names::kPredictorVocab, kLabel, &hp->predictor_vocab));
  PK_TRY(require_kv_u32(ctx, names::kJointHidden, kLabel, &hp->joint_hidden));
  PK_TRY(require_kv_u32(ctx, names::kJointNumExtraOutputs, kLabel, &hp->joint_num_extra_outputs));
  PK_TRY(require_kv_str(ctx, names::kJointActivation, kLabel, &hp->joint_activation));
  if (hp->head_kind == kHeadRnnt) {
    // An RNN-T head takes the built-in limit and does not look at the file's max-symbols key,
    // which is read for TDT alone.
    hp->max_symbols = kDefaultMaxSymbols;
    return TRANSCRIBE_OK;
  }
  // Absent and mistyped share one message here. An array with no entries gets through and is
  // refused by final_checks.
  if (read_kv_i32_array(ctx, names::kTdtDurations, &hp->tdt_durations) != 1) {
    PK_ERR("parakeet: required KV \"%s\" missing or wrong type (head_kind=tdt)", names::kTdtDurations);
  }
  return optional_kv_u32(ctx, names::kTdtMaxSymbols, kLabel, kDefaultMaxSymbols, &hp->max_symbols);
}

// Every front-end key is required, so a file that leaves one out fails instead of running with
// guessed audio settings. Values are stored as read; final_checks decides which of them can be
// run.
transcribe_status read_frontend(const gguf_context* ctx, ParakeetHParams* hp) {
  PK_TRY(require_kv_str(ctx, names::kFrontendType, kLabel, &hp->frontend_type));
  PK_TRY(require_kv_u32(ctx, names::kFrontendNumMels, kLabel, &hp->num_mels));
  PK_TRY(require_kv_u32(ctx, names::kFrontendSampleRate, kLabel, &hp->sample_rate));
  PK_TRY(require_kv_u32(ctx, names::kFrontendNFft, kLabel, &hp->n_fft));
  PK_TRY(require_kv_u32(ctx, names::kFrontendWinLength, kLabel, &hp->win_length));
  PK_TRY(require_kv_u32(ctx, names::kFrontendHopLength, kLabel, &hp->hop_length));
  PK_TRY(require_kv_str(ctx, names::kFrontendWindow, kLabel, &hp->window));
  PK_TRY(require_kv_str(ctx, names::kFrontendNormalize, kLabel, &hp->normalize));
  PK_TRY(require_kv_f32(ctx, names::kFrontendDither, kLabel, &hp->dither));
  PK_TRY(require_kv_f32(ctx, names::kFrontendPreEmphasis, kLabel, &hp->pre_emphasis));
  PK_TRY(require_kv_f32(ctx, names::kFrontendFMin, kLabel, &hp->f_min));
  PK_TRY(require_kv_f32(ctx, names::kFrontendFMax, kLabel, &hp->f_max));
  return TRANSCRIBE_OK;
}

// Reads the language prompt, an optional group switched on by its prompt count. Once that count is
// at least 1, the other keys become required, except the auto id.
transcribe_status read_prompt(const gguf_context* ctx, ParakeetHParams* hp) {
  hp->prompt_enabled = false;
  if (gguf_find_key(ctx, names::kPromptNumPrompts) < 0) return TRANSCRIBE_OK;
  PK_TRY(require_kv_u32(ctx, names::kPromptNumPrompts, kLabel, &hp->num_prompts));
  // A count of zero is treated like an absent key: the prompt stays off and its other keys are not
  // read.
  if (hp->num_prompts < 1) return TRANSCRIBE_OK;
  hp->prompt_enabled = true;
  PK_TRY(require_kv_u32(ctx, names::kPromptHidden, kLabel, &hp->prompt_hidden));
  PK_TRY(require_kv_str(ctx, names::kPromptField, kLabel, &hp->prompt_field));
  PK_TRY(require_kv_str(ctx, names::kPromptActivation, kLabel, &hp->prompt_activation));
  int got = read_kv_str_array(ctx, names::kPromptLocales, &hp->prompt_locales);
  if (got == 2) PK_ERR("parakeet: %s has wrong type (expected string array)", names::kPromptLocales);
  if (got == 0) PK_ERR("parakeet: %s is required when prompt.num_prompts > 0", names::kPromptLocales);
  got = read_kv_i32_array(ctx, names::kPromptIndices, &hp->prompt_indices);
  if (got == 2) PK_ERR("parakeet: %s has wrong type (expected int32 array)", names::kPromptIndices);
  if (got == 0) PK_ERR("parakeet: %s is required when prompt.num_prompts > 0", names::kPromptIndices);
  // Locales and indices are parallel arrays, entry i of one belonging to entry i of the other, so
  // unequal lengths would leave a locale without a slot or a slot without a locale.
  if (hp->prompt_locales.size() != hp->prompt_indices.size()) {
    PK_ERR("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)", hp->prompt_locales.size(),
           hp->prompt_indices.size());
  }
  PK_TRY(optional_kv_u32(ctx, names::kPromptAutoId, kLabel, -1, &hp->prompt_auto_id));
  if (hp->prompt_activation != "relu") {
    PK_ERR("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)", hp->prompt_activation.c_str());
  }
  if (hp->prompt_hidden < 1) PK_ERR("parakeet: prompt.hidden must be > 0 (got %d)", hp->prompt_hidden);
  for (int32_t idx : hp->prompt_indices) {
    // Slots count from zero: with num_prompts = 4 the valid indices are 0 to 3. Two locales may
    // share a slot, as duplicates are not refused.
    if (idx < 0 || idx >= hp->num_prompts) {
      PK_ERR("parakeet: prompt dictionary index %d out of range [0, %d)", idx, hp->num_prompts);
    }
  }
  // Only the upper bound is tested, so the default of -1 passes and stands for a file that names
  // no automatic slot.
  if (hp->prompt_auto_id >= hp->num_prompts) {
    PK_ERR("parakeet: prompt.auto_id %d out of range [0, %d)", hp->prompt_auto_id, hp->num_prompts);
  }
  return TRANSCRIBE_OK;
}

// Reads the optional speaker-kernel group. An absent or empty layer list leaves it disabled;
// otherwise the type is required and the list may name layer 0 only.
transcribe_status read_speaker_kernels(const gguf_context* ctx, ParakeetHParams* hp) {
  hp->spk_kernel_enabled = false;
  hp->spk_kernel_layers.clear();
  const int got = read_kv_i32_array(ctx, names::kEncSpkKernelLayers, &hp->spk_kernel_layers);
  if (got == 0) return TRANSCRIBE_OK;
  if (got == 2) PK_ERR("parakeet: %s has wrong type (expected int32 array)", names::kEncSpkKernelLayers);
  if (hp->spk_kernel_layers.empty()) return TRANSCRIBE_OK;
  hp->spk_kernel_enabled = true;
  PK_TRY(require_kv_str(ctx, names::kEncSpkKernelType, kLabel, &hp->spk_kernel_type));
  if (hp->spk_kernel_type != "ff") {
    PK_ERR("parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)", hp->spk_kernel_type.c_str());
  }
  PK_TRY(optional_kv_bool(ctx, names::kEncAddBgSpkKernel, kLabel, false, &hp->add_bg_spk_kernel));
  for (int32_t layer : hp->spk_kernel_layers) {
    if (layer != 0) PK_ERR("parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", layer);
  }
  return TRANSCRIBE_OK;
}

// A power of two has a single bit set, and subtracting 1 clears it and sets all lower bits: 512 &
// 511 is 0, while 400 & 399 is 384. The n > 0 test comes first because 0 would pass the bit test.
bool is_power_of_two(int32_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Applies the rules that need several fields at once or a range, after all groups are read. It
// changes nothing in the struct. Sizes are proved positive before they serve as divisors, so keep
// that order when adding checks.
transcribe_status final_checks(const ParakeetHParams& hp) {
  PK_TRY(check_positive_dims(kLabel, "encoder hparams",
                             {{names::kEncNLayers, hp.n_layers},
                              {names::kEncDModel, hp.d_model},
                              {names::kEncNHeads, hp.n_heads},
                              {names::kEncDFf, hp.d_ff},
                              {names::kEncConvKernel, hp.conv_kernel},
                              {names::kEncSubsamplingFactor, hp.subsampling_factor},
                              {names::kEncSubsamplingChannels, hp.subsampling_channels}}));
  // Each head gets an equal slice of the model width: 1024 over 8 heads gives 128 each. n_heads is
  // known to be positive by now, so the remainder is defined.
  if (hp.d_model % hp.n_heads != 0) {
    PK_ERR("parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  }
  // Without a right context every chunked-attention row would be masked out entirely, which
  // turns the attention into NaN instead of failing; such a file cannot be run.
  if (hp.att_context_style == kAttChunkedLimited && hp.att_context_right < 0) {
    PK_ERR("parakeet: att_context_style=chunked_limited requires att_context_right >= 0 (got %d)",
           hp.att_context_right);
  }
  if (hp.head_kind != kHeadCtc) {
    PK_TRY(check_positive_dims(kLabel, "predictor hparams",
                               {{names::kPredictorHidden, hp.predictor_hidden},
                                {names::kPredictorNLayers, hp.predictor_n_layers},
                                {names::kJointHidden, hp.joint_hidden}}));
    // The blank is the last of the predictor's classes: one class alone would leave no token.
    if (hp.predictor_vocab < 2) {
      PK_ERR("parakeet: predictor hparams must be positive (\"%s\" = %d, at least 2)", names::kPredictorVocab,
             hp.predictor_vocab);
    }
    // The lower bound repeats the test above, which has the more specific message; what this call
    // adds is the upper limit.
    PK_TRY(check_setting_range(kLabel, names::kPredictorVocab, hp.predictor_vocab, {2, kMaxSetting}));
    if (hp.joint_num_extra_outputs < 0) PK_ERR("parakeet: joint hparams invalid");
    if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh") {
      PK_ERR("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
             hp.joint_activation.c_str());
    }
    // The extra joint outputs are duration classes, which an RNN-T head does not have.
    if (hp.head_kind == kHeadRnnt && hp.joint_num_extra_outputs != 0) {
      PK_ERR("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", hp.joint_num_extra_outputs);
    }
    if (hp.head_kind == kHeadTdt) {
      if (hp.tdt_durations.empty()) PK_ERR("parakeet: %s must be non-empty (head_kind=tdt)", names::kTdtDurations);
      // Each duration needs its own joint output: durations {0, 1, 2, 3, 4} go with exactly 5
      // extra outputs. Zero is a valid duration, only negative ones are refused below.
      if (hp.tdt_durations.size() != static_cast<size_t>(hp.joint_num_extra_outputs)) {
        PK_ERR("parakeet: %s length (%zu) must equal joint.num_extra_outputs (%d)", names::kTdtDurations,
               hp.tdt_durations.size(), hp.joint_num_extra_outputs);
      }
      for (int32_t d : hp.tdt_durations) {
        if (d < 0) PK_ERR("parakeet: %s contains negative value %d", names::kTdtDurations, d);
      }
      if (hp.max_symbols < 0) PK_ERR("parakeet: %s must be >= 0 (got %d)", names::kTdtMaxSymbols, hp.max_symbols);
    }
  }
  PK_TRY(check_frontend_sizes(kLabel, {hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length}));
  // Comes after the front-end sizes, since frame_ms computes the frame duration from the hop
  // length and the sample rate.
  PK_TRY(check_encoder_positions(kLabel, names::kEncPosEmbMaxLen, hp.pos_emb_max_len, frame_ms(hp)));
  if (hp.win_length > hp.n_fft) PK_ERR("parakeet: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
  // Written as a negated condition so that NaN fails as well: comparisons with NaN are false, and
  // the negation turns that into a refusal. The dither check below works the same way.
  if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max)) {
    PK_ERR("parakeet: frontend mel band invalid: f_min=%f f_max=%f", hp.f_min, hp.f_max);
  }
  if (!(hp.dither >= 0.0f)) PK_ERR("parakeet: frontend dither must be >= 0 (got %f)", hp.dither);
  if (hp.frontend_type != "mel") PK_ERR("parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann") {
    PK_ERR("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
  }
  if (hp.normalize != "per_feature" && hp.normalize != "none") {
    PK_ERR("parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
           hp.normalize.c_str());
  }
  if (!is_power_of_two(hp.n_fft)) {
    PK_ERR("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.n_fft);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// The feature constant is a bit position, not a mask, hence the shift. Load calls this before it
// reads the file's own capability flags.
void set_capabilities(transcribe_model* model) {
  model->capabilities.native_sample_rate = 16000;
  model->capabilities.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  model->capabilities.supports_translate = false;
  model->features |= uint64_t{1} << TRANSCRIBE_FEATURE_TIMESTAMPS;
}

// The struct is usable only when this returns OK. final_checks comes last because it relies on
// fields from each reader before it.
transcribe_status read_hparams(const gguf_context* ctx, ParakeetHParams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  PK_TRY(read_encoder(ctx, hp));
  PK_TRY(read_head(ctx, hp));
  PK_TRY(read_frontend(ctx, hp));
  PK_TRY(read_prompt(ctx, hp));
  PK_TRY(read_speaker_kernels(ctx, hp));
  return final_checks(*hp);
}

// The order of the two entries is part of the contract, since load picks them by index. A CTC head
// reports 0 predictor layers whatever the field holds.
std::array<PartCount, 2> part_counts(const ParakeetHParams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.n_layers},
           {"pred.lstm.", names::kPredictorNLayers, hp.head_kind == kHeadCtc ? 0 : hp.predictor_n_layers}}};
}

// With a subsampling factor of 8, a hop of 160 samples and a rate of 16000, a frame lasts 8 * 1000
// * 160 / 16000 = 80 ms. The fallback rate keeps the division defined when sample_rate is not set.
double frame_ms(const ParakeetHParams& hp) {
  const int32_t rate = hp.sample_rate > 0 ? hp.sample_rate : 16000;
  return static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / rate;
}

int32_t stage_length(const ParakeetHParams& hp, int32_t n) {
  // (n + padding - 3) / 2 + 1 for a kernel of 3: the causal stage pads three frames (two
  // before, one after), the symmetric one two (one on each side).
  const int32_t c = hp.att_context_style == kAttChunkedLimited ? 0 : 1;
  // The division drops the remainder, so the two paddings differ only for even n: 10 frames give 6
  // causal and 5 symmetric, while 11 give 6 in both. The chunked_limited_with_rc style counts as
  // symmetric.
  return (n - c) / 2 + 1;
}

int32_t encoder_length(const ParakeetHParams& hp, int32_t m) {
  int32_t l = m;
  // Rounding happens at each stage, so dividing by 8 once is no substitute: 1000 mel frames become
  // 500, 250, 125 with symmetric padding, but 501, 251, 126 with causal padding.
  for (int i = 0; i < kSubsamplingStages; ++i) l = stage_length(hp, l);
  return l;
}

int64_t max_audio_ms(const ParakeetHParams& hp) {
  return positions_audio_ms(hp.pos_emb_max_len, hp.subsampling_factor, hp.hop_length, hp.sample_rate);
}

// Compares in encoder frames, not mel frames, and passes the duration in seconds for the message:
// 125 frames of 80 ms are 10 s. It returns nothing, so a caller cannot use it to stop a run.
void warn_past_trained_positions(const ParakeetHParams& hp, int32_t n_mel_frames, const char* label) {
  const int32_t frames = encoder_length(hp, n_mel_frames);
  warn_past_positions(label, frames, hp.pos_emb_max_len, frames * frame_ms(hp) / 1000.0, max_audio_ms(hp));
}

}  // namespace transcribe::parakeet
