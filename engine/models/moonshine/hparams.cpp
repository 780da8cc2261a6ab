/*
 * Reads the model's hyperparameters from GGUF metadata and refuses a file that the graphs cannot
 * run. read_hparams first fills the struct through read_keys, then check tests the values against
 * each other, so code that runs after a success may divide by head counts and index the stem
 * arrays freely. The small helpers at the end derive sizes from these values, and the encoder and
 * decoder graphs rely on the same arithmetic. Any refusal is logged and ends the read at once.
 */
#include "engine/models/moonshine/hparams.h"

#include <cmath>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/moonshine/names.h"

namespace transcribe::moonshine {
namespace {

constexpr const char* kMsLabel = names::kArchitecture;

// Returns from the enclosing function on the first failure, evaluating the expression once. The
// do/while makes it a single statement, usable in an unbraced if.
#define MS_TRY(expr)                                   \
  do {                                                 \
    if (transcribe_status st_ = (expr); st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

// Logs and always returns, so the lines after a refused condition can rely on its opposite.
#define MS_REFUSE(...)                                 \
  do {                                                 \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                   \
  } while (0)

// Stops at the first bad key, which leaves the rest of `hp` unread; the struct is meaningful only
// after success.
transcribe_status read_keys(const gguf_context* ctx, MoonshineHParams* hp) {
  using namespace names;
  MS_TRY(require_kv_u32(ctx, kEncNLayers, kMsLabel, &hp->enc_n_layers));
  MS_TRY(require_kv_u32(ctx, kEncDModel, kMsLabel, &hp->enc_d_model));
  MS_TRY(require_kv_u32(ctx, kEncNHeads, kMsLabel, &hp->enc_n_heads));
  // The default is the head count read just before, so the order of these two lines matters. The
  // decoder's pair below works the same way.
  MS_TRY(read_optional_int(ctx, kMsLabel, kEncNKvHeads, hp->enc_n_heads, &hp->enc_n_kv_heads));
  MS_TRY(require_kv_u32(ctx, kEncFfnDim, kMsLabel, &hp->enc_ffn_dim));
  MS_TRY(require_kv_str(ctx, kEncActivation, kMsLabel, &hp->enc_activation));
  MS_TRY(require_kv_u32(ctx, kDecNLayers, kMsLabel, &hp->dec_n_layers));
  MS_TRY(require_kv_u32(ctx, kDecDModel, kMsLabel, &hp->dec_d_model));
  MS_TRY(require_kv_u32(ctx, kDecNHeads, kMsLabel, &hp->dec_n_heads));
  MS_TRY(read_optional_int(ctx, kMsLabel, kDecNKvHeads, hp->dec_n_heads, &hp->dec_n_kv_heads));
  MS_TRY(require_kv_u32(ctx, kDecFfnDim, kMsLabel, &hp->dec_ffn_dim));
  MS_TRY(require_kv_str(ctx, kDecActivation, kMsLabel, &hp->dec_activation));
  MS_TRY(require_kv_u32(ctx, kDecVocabSize, kMsLabel, &hp->vocab_size));
  MS_TRY(require_kv_u32(ctx, kDecMaxPositions, kMsLabel, &hp->max_position_embeddings));
  // A file without this key counts as tied, the only form check accepts.
  MS_TRY(optional_kv_bool(ctx, kDecTieEmbeddings, kMsLabel, true, &hp->tie_word_embeddings));
  MS_TRY(require_kv_u32(ctx, kBosTokenId, kMsLabel, &hp->bos_token_id));
  MS_TRY(require_kv_u32(ctx, kEosTokenId, kMsLabel, &hp->eos_token_id));
  MS_TRY(require_kv_u32(ctx, kPadTokenId, kMsLabel, &hp->pad_token_id));
  MS_TRY(require_kv_u32(ctx, kDecoderStartTokenId, kMsLabel, &hp->decoder_start_token_id));
  MS_TRY(read_optional_float(ctx, kMsLabel, kPartialRotaryFactor, 0.9f, &hp->partial_rotary_factor));
  MS_TRY(read_optional_float(ctx, kMsLabel, kRopeTheta, 10000.0f, &hp->rope_theta));
  MS_TRY(optional_kv_bool(ctx, kAttentionBias, kMsLabel, false, &hp->attention_bias));
  MS_TRY(read_optional_int(ctx, kMsLabel, kPadHeadDim, 0, &hp->pad_head_dim_to_multiple_of));
  // The arrays may have any length at this point; check requires three entries before anything
  // indexes them.
  MS_TRY(read_int_array(ctx, kMsLabel, kStemChannels, &hp->stem_channels));
  MS_TRY(read_int_array(ctx, kMsLabel, kStemKernelSizes, &hp->stem_kernel_sizes));
  MS_TRY(read_int_array(ctx, kMsLabel, kStemStrides, &hp->stem_strides));
  MS_TRY(read_optional_int(ctx, kMsLabel, kStemGroups, 1, &hp->groupnorm_num_groups));
  MS_TRY(read_optional_float(ctx, kMsLabel, kStemGroupNormEps, 1e-5f, &hp->groupnorm_eps));
  MS_TRY(require_kv_str(ctx, kFrontendType, kMsLabel, &hp->frontend_type));
  MS_TRY(require_kv_u32(ctx, kFrontendSampleRate, kMsLabel, &hp->sample_rate));
  MS_TRY(optional_kv_bool(ctx, kCapLangDetect, kMsLabel, false, &hp->cap_lang_detect));
  MS_TRY(optional_kv_bool(ctx, kCapTranslate, kMsLabel, false, &hp->cap_translate));
  MS_TRY(optional_kv_bool(ctx, kCapTimestamps, kMsLabel, false, &hp->cap_timestamps));
  return TRANSCRIBE_OK;
}

// The order of the tests matters: later ones divide by, or index with, values that earlier ones
// have established.
transcribe_status check(const MoonshineHParams& hp) {
  using namespace names;
  // Must come before the remainder below, which would otherwise divide by a head count of zero.
  MS_TRY(check_positive_dims(kMsLabel, "encoder hparams",
                             {{kEncNLayers, hp.enc_n_layers},
                              {kEncDModel, hp.enc_d_model},
                              {kEncNHeads, hp.enc_n_heads},
                              {kEncNKvHeads, hp.enc_n_kv_heads},
                              {kEncFfnDim, hp.enc_ffn_dim}}));
  // Heads split the width evenly: 288 with 8 heads gives 36 each, while 290 would leave 2 values
  // over and is refused.
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    MS_REFUSE("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  MS_TRY(check_positive_dims(kMsLabel, "decoder hparams",
                             {{kDecNLayers, hp.dec_n_layers},
                              {kDecDModel, hp.dec_d_model},
                              {kDecNHeads, hp.dec_n_heads},
                              {kDecNKvHeads, hp.dec_n_kv_heads},
                              {kDecFfnDim, hp.dec_ffn_dim},
                              {kDecMaxPositions, hp.max_position_embeddings},
                              {kDecVocabSize, hp.vocab_size}}));
  if (hp.dec_d_model % hp.dec_n_heads != 0) {
    MS_REFUSE("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  }
  // cross_kv_graph sizes its input by the decoder's width but receives rows of the encoder's
  // width.
  if (hp.enc_d_model != hp.dec_d_model) {
    MS_REFUSE("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch", hp.enc_d_model,
              hp.dec_d_model);
  }
  // The name is only compared, never used to choose: the encoder graph always applies the exact
  // gelu, and the decoder's gate always silu.
  if (hp.enc_activation != "gelu") {
    MS_REFUSE("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")", hp.enc_activation.c_str());
  }
  if (hp.dec_activation != "silu") {
    MS_REFUSE("moonshine: only \"silu\" decoder activation is supported (got \"%s\")", hp.dec_activation.c_str());
  }
  // decoder_spec uses the token embedding as output head, so an untied model would have no head to
  // run.
  if (!hp.tie_word_embeddings) {
    MS_REFUSE("moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)");
  }
  // The attention projections in both stacks are built with a null bias.
  if (hp.attention_bias) {
    MS_REFUSE("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  }
  // Written as a negated range so that NaN, for which every comparison is false, is refused as
  // well.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
    MS_REFUSE("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])", static_cast<double>(hp.partial_rotary_factor));
  }
  // Both stacks rotate that share of their heads; a share that comes to no pair leaves the rotary
  // graph without a tensor to turn.
  for (const int32_t head_dim : {hp.enc_d_model / hp.enc_n_heads, hp.dec_d_model / hp.dec_n_heads}) {
    MS_TRY(check_rotary_width(kMsLabel, kPartialRotaryFactor, hp.partial_rotary_factor,
                              rotary_dims(head_dim, hp.partial_rotary_factor), head_dim));
  }
  MS_TRY(check_positive_setting(kMsLabel, kRopeTheta, hp.rope_theta));
  if (hp.frontend_type != "raw") {
    MS_REFUSE("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
  }
  if (hp.sample_rate != 16000) MS_REFUSE("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
  // Guards the indexing of c below and of the three stem stages in encoder_frames and the encoder
  // graph.
  if (hp.stem_channels.size() != 3 || hp.stem_kernel_sizes.size() != 3 || hp.stem_strides.size() != 3) {
    MS_REFUSE("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
              hp.stem_channels.size(), hp.stem_kernel_sizes.size(), hp.stem_strides.size());
  }
  const std::vector<int32_t>& c = hp.stem_channels;
  // The stem's last layer feeds the transformer, so its channels must equal the model width, and
  // the first layer is held to the same number. The middle count is free.
  if (c[0] != hp.enc_d_model || c[2] != c[0]) {
    MS_REFUSE("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1], c[2],
              hp.enc_d_model);
  }
  // The frame arithmetic divides by each stride, and a stem of empty kernels or layers reads
  // nothing: such a file cannot be run.
  for (int i = 0; i < 3; ++i) {
    if (hp.stem_strides[i] < 1) MS_REFUSE("moonshine: conv stem stride %d is %d (must be at least 1)", i, hp.stem_strides[i]);
  }
  // The encoder normalises the whole layer as one flat run, which equals GroupNorm only for a
  // single group.
  if (hp.groupnorm_num_groups != 1) {
    MS_REFUSE("moonshine: only num_groups=1 GroupNorm is supported (got %d) (%s)", hp.groupnorm_num_groups,
              kStemGroups);
  }
  MS_TRY(check_positive_setting(kMsLabel, kStemGroupNormEps, hp.groupnorm_eps));
  // Rules out negative ids; the upper bounds follow one by one below, so together each id lies in
  // [0, vocab_size).
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0) {
    MS_REFUSE("moonshine: special token IDs must be set");
  }
  // Both ids reach the embedding lookup, which aborts the worker on a row past the table.
  if (hp.decoder_start_token_id >= hp.vocab_size) {
    MS_REFUSE("moonshine: decoder_start_token_id %d is outside the vocabulary (vocab_size %d)",
              hp.decoder_start_token_id, hp.vocab_size);
  }
  if (hp.eos_token_id >= hp.vocab_size) {
    MS_REFUSE("moonshine: eos_token_id %d is outside the vocabulary (vocab_size %d)", hp.eos_token_id, hp.vocab_size);
  }
  // The batched decoder feeds pad to finished lanes, and bos may open a prompt.
  MS_TRY(check_id_below(kMsLabel, kBosTokenId, hp.bos_token_id, hp.vocab_size));
  MS_TRY(check_id_below(kMsLabel, kPadTokenId, hp.pad_token_id, hp.vocab_size));
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status read_optional_int(const gguf_context* ctx, const char* label, const char* key, int32_t def,
                                    int32_t* out) {
  *out = def;
  // Code 2 alone is an error. The default is stored before the read, so an absent key simply
  // leaves it in place.
  if (read_kv_int(ctx, key, out) == 2) MS_REFUSE("%s: KV %s has wrong type", label, key);
  return TRANSCRIBE_OK;
}

transcribe_status read_optional_float(const gguf_context* ctx, const char* label, const char* key, float def,
                                      float* out) {
  *out = def;
  if (read_kv_f32(ctx, key, out) == 2) MS_REFUSE("%s: KV %s has wrong type", label, key);
  return TRANSCRIBE_OK;
}

// Unlike the two readers above there is no default: a missing key is refused. The array's length
// is not judged here.
transcribe_status read_int_array(const gguf_context* ctx, const char* label, const char* key,
                                 std::vector<int32_t>* out) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) MS_REFUSE("%s: missing required KV %s", label, key);
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) MS_REFUSE("%s: KV %s is not an array", label, key);
  const gguf_type et = gguf_get_arr_type(ctx, id);
  // The type test has to precede the copy, since the data arrives as an untyped pointer. Both
  // accepted types are 32 bits wide, so one int32 copy serves either.
  if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32) {
    MS_REFUSE("%s: KV %s array element type is not u32/i32 (got %d)", label, key, static_cast<int>(et));
  }
  const size_t n = gguf_get_arr_n(ctx, id);
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
  out->assign(data, data + n);
  return TRANSCRIBE_OK;
}

transcribe_status read_hparams(const gguf_context* ctx, MoonshineHParams* hp) {
  // A null argument is reported as the caller's mistake and not logged, unlike a bad file.
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  MS_TRY(read_keys(ctx, hp));
  return check(*hp);
}

int32_t rotary_dims(int32_t head_dim, float partial_rotary_factor) {
  // Rounds down, then to an even number, because rotation turns values in pairs. With a factor of
  // 0.9, a head of 36 gives 32.4 and so 32; a head of 39 gives 35.1, then 35, then 34. A small
  // share can come to 0, which check tests for.
  const auto n = static_cast<int32_t>(std::floor(static_cast<double>(head_dim) * partial_rotary_factor));
  return n - n % 2;
}

int32_t padded_head_dim(int32_t head_dim, int32_t multiple) {
  // Multiples of 0 and 1 both mean no padding, which also keeps the division below from dividing
  // by zero. For a multiple of 8, 36 becomes 43 / 8 · 8 = 40, and 40 stays 40.
  if (multiple <= 1) return head_dim;
  return (head_dim + multiple - 1) / multiple * multiple;
}

// Follows the length through three unpadded convolutions. With kernels 127, 7, 3 and strides 64,
// 3, 2, for example, 16000 samples become 249, then 81, then 40 frames.
int32_t encoder_frames(const MoonshineHParams& hp, int64_t n_samples) {
  int64_t n = n_samples;
  for (int i = 0; i < 3; ++i) {
    const int64_t k = hp.stem_kernel_sizes[static_cast<size_t>(i)];
    const int64_t s = hp.stem_strides[static_cast<size_t>(i)];
    // Input shorter than a kernel yields no frame; in the same example 895 samples give one frame
    // and 894 give none. The encoder graph treats 0 as too short.
    if (s < 1 || n < k) return 0;
    n = (n - k) / s + 1;
  }
  // A count that does not fit 32 bits is also reported as 0, so it is refused rather than wrapped.
  return n > INT32_MAX ? 0 : static_cast<int32_t>(n);
}

// Keeps the key beside each count, so that a user of the pair can name the setting a number came
// from.
std::array<PartCount, 2> part_counts(const MoonshineHParams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.enc_n_layers}, {"dec.blocks.", names::kDecNLayers, hp.dec_n_layers}}};
}

}  // namespace transcribe::moonshine

#undef MS_TRY
#undef MS_REFUSE
