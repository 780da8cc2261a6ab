/*
 * Reads the model's settings from GGUF metadata into Hparams and refuses a file whose settings the
 * graphs can't run with. read_hparams fetches the keys one by one, the first failure ending the
 * read with its status, and then hands the filled struct to vrt_check, which tests values against
 * each other. Only a struct that passed both is fit for the two helpers at the end, which derive
 * the samples of one token and the expected layer counts. The checks run in order: sizes are shown
 * to be positive before later checks divide by them.
 */
#include "engine/models/voxtral_realtime/hparams.h"

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/voxtral_realtime/names.h"

namespace transcribe::voxtral_realtime {
namespace {

constexpr const char* kVrtHpLabel = names::kArchitecture;

// Returns from the enclosing function on the first status that isn't OK. The do/while makes the
// macro a single statement, and the trailing underscore keeps st_ from hiding a name used in expr.
#define VRT_TRY(expr)                                                     \
  do {                                                                    \
    if (transcribe_status st_ = (expr); st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

// Logs and leaves the enclosing function with the load error, so it fits only functions returning
// transcribe_status. Being one statement, it can follow an if without braces, as some checks below
// use it.
#define VRT_REFUSE(...)                                \
  do {                                                 \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                   \
  } while (0)

// This and the next two wrappers tie the shared readers to this family's label, so each line of
// read_hparams names only a key and its field.
transcribe_status vrt_int(const gguf_context* ctx, const char* key, int32_t* out) {
  return require_kv_u32(ctx, key, kVrtHpLabel, out);
}

transcribe_status vrt_float(const gguf_context* ctx, const char* key, float* out) {
  return require_kv_f32(ctx, key, kVrtHpLabel, out);
}

transcribe_status vrt_str(const gguf_context* ctx, const char* key, std::string* out) {
  return require_kv_str(ctx, key, kVrtHpLabel, out);
}

// The longest audio one token may stand for.
constexpr int64_t kMaxTokenMs = 1000;

// Two names for one function, x * sigmoid(x), so files with either spelling load. The match is
// exact and case-sensitive.
bool vrt_silu(const std::string& act) { return act == "silu" || act == "swish"; }

transcribe_status vrt_check(const Hparams& hp) {
  using namespace names;
  // The sliding window must be at least 1 for a frame to see itself: the mask admits a key only
  // where q - k < window, so a window of 0 would hide every key.
  VRT_TRY(check_positive_dims(kVrtHpLabel, "encoder hparams",
                              {{kEncNLayers, hp.enc_n_layers},
                               {kEncDModel, hp.enc_d_model},
                               {kEncNHeads, hp.enc_n_heads},
                               {kEncNKvHeads, hp.enc_n_kv_heads},
                               {kEncHeadDim, hp.enc_head_dim},
                               {kEncFfnDim, hp.enc_ffn_dim},
                               {kEncNumMelBins, hp.enc_num_mel_bins},
                               {kEncMaxPositions, hp.enc_max_position_embeddings},
                               {kEncSlidingWindow, hp.enc_sliding_window}}));
  // The encoder's key/value cache is sized from enc_n_heads alone, so fewer key/value heads than
  // query heads would not match its rows.
  if (hp.enc_n_heads != hp.enc_n_kv_heads) {
    VRT_REFUSE("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  }
  // Every later size (the stacked width, the padded timeline, the tokens of a clip) divides by
  // these two; a file with 0 would divide by zero.
  if (hp.downsample_factor < 1 || hp.audio_length_per_tok < 1) {
    VRT_REFUSE("voxtral_realtime: projector downsample_factor (%d) and audio_length_per_tok (%d) must be positive",
               hp.downsample_factor, hp.audio_length_per_tok);
  }
  // Runs after the test for values below 1 and before the factor is used in the width check.
  VRT_TRY(check_setting_range(kVrtHpLabel, kProjDownsample, hp.downsample_factor));
  // The projector takes downsample_factor encoder frames stacked into one vector: a width of 1280
  // and a factor of 4 call for 5120. The product is formed in 64 bits, so it can't wrap round to a
  // matching number.
  if (static_cast<int64_t>(hp.proj_input_dim) != static_cast<int64_t>(hp.enc_d_model) * hp.downsample_factor) {
    VRT_REFUSE("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%d)", hp.proj_input_dim,
               hp.enc_d_model * hp.downsample_factor);
  }
  // A decoder window below one position leaves no cache slot visible to a stream's step: every
  // logit would be NaN, and NaN arg-maxes become text.
  VRT_TRY(check_positive_dims(kVrtHpLabel, "decoder hparams",
                              {{kDecNLayers, hp.dec_n_layers},
                               {kDecHiddenSize, hp.dec_hidden_size},
                               {kDecNHeads, hp.dec_n_heads},
                               {kDecNKvHeads, hp.dec_n_kv_heads},
                               {kDecHeadDim, hp.dec_head_dim},
                               {kDecIntermediateSize, hp.dec_intermediate_size},
                               {kDecSlidingWindow, hp.dec_sliding_window},
                               {kDecMaxPositions, hp.dec_max_position_embeddings},
                               {kDecVocabSize, hp.dec_vocab_size},
                               {kTimeEmbedDim, hp.time_embed_dim},
                               {kTimeAdaHidden, hp.ada_hidden}}));
  // Has to come before the durations below, which divide by sample_rate.
  VRT_TRY(check_frontend_sizes(kVrtHpLabel, {hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length}));
  // The encoder's first convolution takes the front end's rows as they come: other counts load
  // and fail every run.
  if (hp.num_mels != hp.enc_num_mel_bins) {
    VRT_REFUSE("voxtral_realtime: \"%s\" = %d differs from \"%s\" = %d", kFeNumMels, hp.num_mels, kEncNumMelBins,
               hp.enc_num_mel_bins);
  }
  // A clip is laid out in whole tokens of audio behind the delay's silence before any frame is
  // made: a token is a fraction of a second (80 ms in real files), the delay a few of them.
  const double token_ms = 1000.0 * hp.hop_length * hp.audio_length_per_tok / hp.sample_rate;
  // The unit here is one hop in milliseconds, while the delay check that follows counts in whole
  // tokens. With a hop of 160 samples at 16000 Hz and 8 hops per token, a hop is 10 ms and a token
  // 80 ms, well under kMaxTokenMs.
  VRT_TRY(check_audio_span(kVrtHpLabel, kProjAudioLengthPerTok, hp.audio_length_per_tok,
                           1000.0 * hp.hop_length / hp.sample_rate, kMaxTokenMs));
  VRT_TRY(check_audio_span(kVrtHpLabel, kTimeDefaultDelay, hp.default_num_delay_tokens, token_ms));
  // Unlike the encoder, the decoder may share key/value heads among query heads, as long as each
  // serves the same number: 32 and 8 gives groups of 4, while 32 and 12 is refused. The divisor is
  // known to be positive from the decoder check above.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    VRT_REFUSE("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  }
  // The rotary embedding turns pairs of dimensions; ggml stops the process on an odd count.
  if (hp.enc_head_dim % 2 != 0 || hp.dec_head_dim % 2 != 0) {
    VRT_REFUSE("voxtral_realtime: head_dim must be even for the rotary embedding (encoder %d, decoder %d)",
               hp.enc_head_dim, hp.dec_head_dim);
  }
  // A tied head reuses the token embedding as the output matrix. A file that lacks the key passes,
  // since read_hparams then fills in true.
  if (!hp.dec_tie_word_embeddings) VRT_REFUSE("voxtral_realtime: decoder expects tied lm_head");
  if (!vrt_silu(hp.dec_hidden_act)) {
    VRT_REFUSE("voxtral_realtime: unsupported decoder hidden_act \"%s\"", hp.dec_hidden_act.c_str());
  }
  if (!vrt_silu(hp.enc_hidden_act)) {
    VRT_REFUSE("voxtral_realtime: unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
  }
  // Only this exact spelling is taken; unlike the SiLU checks, no second name is accepted.
  if (hp.proj_hidden_act != "gelu") {
    VRT_REFUSE("voxtral_realtime: unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
  }
  if (hp.time_embed_dim != hp.dec_hidden_size) {
    VRT_REFUSE("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim, hp.dec_hidden_size);
  }
  if (hp.fe_type != "mel") VRT_REFUSE("voxtral_realtime: unsupported frontend type \"%s\"", hp.fe_type.c_str());
  return TRANSCRIBE_OK;
}

}  // namespace

// The cast comes before the multiplication, so the product is formed in 64 bits. A hop of 160 and
// 8 hops per token give 1280 samples.
int64_t samples_per_token(const Hparams& hp) {
  return static_cast<int64_t>(hp.hop_length) * hp.audio_length_per_tok;
}

// Fields are written straight into *hp as they are read, with no rollback, so after a failure the
// struct may be partly filled and must not be used.
transcribe_status read_hparams(const gguf_context* ctx, Hparams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using namespace names;
  VRT_TRY(vrt_int(ctx, kEncNLayers, &hp->enc_n_layers));
  VRT_TRY(vrt_int(ctx, kEncDModel, &hp->enc_d_model));
  VRT_TRY(vrt_int(ctx, kEncNHeads, &hp->enc_n_heads));
  VRT_TRY(vrt_int(ctx, kEncNKvHeads, &hp->enc_n_kv_heads));
  VRT_TRY(vrt_int(ctx, kEncHeadDim, &hp->enc_head_dim));
  VRT_TRY(vrt_int(ctx, kEncFfnDim, &hp->enc_ffn_dim));
  VRT_TRY(vrt_int(ctx, kEncNumMelBins, &hp->enc_num_mel_bins));
  VRT_TRY(vrt_int(ctx, kEncMaxPositions, &hp->enc_max_position_embeddings));
  VRT_TRY(vrt_int(ctx, kEncSlidingWindow, &hp->enc_sliding_window));
  // The epsilon sits under the RMS norm's division and keeps an all-zero row from dividing by
  // zero, and the rotary base is raised to powers, so both must be above 0, which the plain float
  // reader isn't asked to ensure.
  VRT_TRY(require_kv_positive_f32(ctx, kEncRopeTheta, kVrtHpLabel, &hp->enc_rope_theta));
  VRT_TRY(require_kv_positive_f32(ctx, kEncRmsNormEps, kVrtHpLabel, &hp->enc_rms_norm_eps));
  VRT_TRY(vrt_str(ctx, kEncHiddenAct, &hp->enc_hidden_act));
  VRT_TRY(vrt_int(ctx, kProjDownsample, &hp->downsample_factor));
  // Stored in the file although it follows from two other settings; vrt_check compares it with
  // their product.
  VRT_TRY(vrt_int(ctx, kProjInputDim, &hp->proj_input_dim));
  VRT_TRY(vrt_str(ctx, kProjHiddenAct, &hp->proj_hidden_act));
  VRT_TRY(vrt_int(ctx, kProjAudioLengthPerTok, &hp->audio_length_per_tok));
  VRT_TRY(vrt_int(ctx, kDecNLayers, &hp->dec_n_layers));
  VRT_TRY(vrt_int(ctx, kDecHiddenSize, &hp->dec_hidden_size));
  VRT_TRY(vrt_int(ctx, kDecIntermediateSize, &hp->dec_intermediate_size));
  VRT_TRY(vrt_int(ctx, kDecNHeads, &hp->dec_n_heads));
  VRT_TRY(vrt_int(ctx, kDecNKvHeads, &hp->dec_n_kv_heads));
  VRT_TRY(vrt_int(ctx, kDecHeadDim, &hp->dec_head_dim));
  VRT_TRY(vrt_str(ctx, kDecHiddenAct, &hp->dec_hidden_act));
  VRT_TRY(require_kv_positive_f32(ctx, kDecRmsNormEps, kVrtHpLabel, &hp->dec_rms_norm_eps));
  VRT_TRY(require_kv_positive_f32(ctx, kDecRopeTheta, kVrtHpLabel, &hp->dec_rope_theta));
  VRT_TRY(vrt_int(ctx, kDecSlidingWindow, &hp->dec_sliding_window));
  VRT_TRY(vrt_int(ctx, kDecMaxPositions, &hp->dec_max_position_embeddings));
  // Optional, with true when the key is absent, so only a file that says false outright is turned
  // away by vrt_check.
  VRT_TRY(optional_kv_bool(ctx, kDecTieEmbeddings, kVrtHpLabel, true, &hp->dec_tie_word_embeddings));
  VRT_TRY(vrt_int(ctx, kDecVocabSize, &hp->dec_vocab_size));
  VRT_TRY(vrt_int(ctx, kTimeDefaultDelay, &hp->default_num_delay_tokens));
  VRT_TRY(vrt_float(ctx, kTimeEmbedTheta, &hp->time_embed_theta));
  VRT_TRY(vrt_int(ctx, kTimeEmbedDim, &hp->time_embed_dim));
  VRT_TRY(vrt_int(ctx, kTimeAdaHidden, &hp->ada_hidden));
  // The default is set before the read, because a missing key isn't an error here: only result 2,
  // a value of the wrong type, refuses the file.
  hp->streaming_pad_token_id = 32;
  if (read_kv_int(ctx, kStreamingPadTokenId, &hp->streaming_pad_token_id) == 2) {
    VRT_REFUSE("voxtral_realtime: streaming_pad_token_id wrong type");
  }
  VRT_TRY(vrt_str(ctx, kFeType, &hp->fe_type));
  VRT_TRY(vrt_int(ctx, kFeNumMels, &hp->num_mels));
  VRT_TRY(vrt_int(ctx, kFeSampleRate, &hp->sample_rate));
  VRT_TRY(vrt_int(ctx, kFeNFft, &hp->n_fft));
  VRT_TRY(vrt_int(ctx, kFeWinLength, &hp->win_length));
  VRT_TRY(vrt_int(ctx, kFeHopLength, &hp->hop_length));
  VRT_TRY(vrt_str(ctx, kFeWindow, &hp->window));
  VRT_TRY(vrt_str(ctx, kFeNormalize, &hp->normalize));
  VRT_TRY(vrt_float(ctx, kFeGlobalLogMelMax, &hp->global_log_mel_max));
  VRT_TRY(vrt_float(ctx, kFeDither, &hp->dither));
  VRT_TRY(vrt_float(ctx, kFePreEmphasis, &hp->pre_emphasis));
  VRT_TRY(vrt_float(ctx, kFeFMin, &hp->f_min));
  VRT_TRY(vrt_float(ctx, kFeFMax, &hp->f_max));
  // This key, the centring flag and the mel norm below may be absent from a file; the value given
  // in each call then applies.
  VRT_TRY(optional_kv_str(ctx, kFePadMode, kVrtHpLabel, "reflect", &hp->pad_mode));
  VRT_TRY(optional_kv_bool(ctx, kFeCenter, kVrtHpLabel, true, &hp->center));
  VRT_TRY(optional_kv_str(ctx, kFeMelNorm, kVrtHpLabel, "slaney", &hp->mel_norm));
  // The checks wait until everything is read because several compare settings from different
  // sections, such as the front end's num_mels with the encoder's enc_num_mel_bins.
  return vrt_check(*hp);
}

// Each entry joins a tensor name prefix, the metadata key that states the layer count and the
// count read from it. The outer pair of braces is for the array inside std::array; a third kind of
// block would need the size in the return type raised too.
std::array<PartCount, 2> part_counts(const Hparams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.enc_n_layers}, {"dec.blocks.", names::kDecNLayers, hp.dec_n_layers}}};
}

}  // namespace transcribe::voxtral_realtime
