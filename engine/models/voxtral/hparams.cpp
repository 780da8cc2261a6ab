/*
 * Fills a VoxtralHParams from a model file's metadata, refuses combinations the encoder,
 * projector, decoder or front end cannot work with, and derives the window arithmetic used when
 * loading and running. read_hparams has to come first and check_hparams second, because reading
 * tests presence and type while the relations between values are tested afterwards. The window
 * functions take the filled record and keep no state, so they can be called in whatever order
 * suits. Failures are logged and handed back as a status, and the first one ends the call.
 */
#include "engine/models/voxtral/hparams.h"

#include <algorithm>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/voxtral/names.h"

namespace transcribe::voxtral {
namespace {

constexpr const char* kVoxLabel = names::kArchitecture;

// Evaluates the expression once and returns its status from the enclosing function unless it is
// OK. The do/while wrapper makes the macro a single statement, so it needs its semicolon and also
// fits under an unbraced if.
#define VOX_TRY(expr)                                                      \
  do {                                                                     \
    if (transcribe_status st_ = (expr); st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

// Logs, then returns from the enclosing function, so nothing after it runs. It is used as the body
// of unbraced ifs, which the do/while wrapper allows.
#define VOX_REFUSE(...)                                \
  do {                                                 \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                   \
  } while (0)

transcribe_status vox_u32(const gguf_context* ctx, const char* key, int32_t* out) {
  return require_kv_u32(ctx, key, kVoxLabel, out);
}

}  // namespace

// Only result 2 is turned into a refusal. Every other result counts as success, so an absent key
// keeps whatever the caller had put in *out.
transcribe_status read_optional_u32(const gguf_context* ctx, const char* key, int32_t* out) {
  if (read_kv_u32(ctx, key, out) == 2) VOX_REFUSE("voxtral: \"%s\" has wrong type", key);
  return TRANSCRIBE_OK;
}

// Stops at the first key that fails, which leaves the fields after it at their defaults; a record
// from a failed read is therefore incomplete. The order of the calls decides which key the log
// names when several are bad.
transcribe_status read_hparams(const gguf_context* ctx, VoxtralHParams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using namespace names;
  VOX_TRY(vox_u32(ctx, kEncNLayers, &hp->enc_n_layers));
  VOX_TRY(vox_u32(ctx, kEncDModel, &hp->enc_d_model));
  VOX_TRY(vox_u32(ctx, kEncNHeads, &hp->enc_n_heads));
  VOX_TRY(vox_u32(ctx, kEncHeadDim, &hp->enc_head_dim));
  VOX_TRY(vox_u32(ctx, kEncFfnDim, &hp->enc_ffn_dim));
  VOX_TRY(vox_u32(ctx, kEncNumMelBins, &hp->enc_num_mel_bins));
  VOX_TRY(vox_u32(ctx, kEncMaxSourcePositions, &hp->enc_max_source_positions));
  VOX_TRY(require_kv_str(ctx, kEncActivation, kVoxLabel, &hp->enc_activation));
  VOX_TRY(vox_u32(ctx, kProjDownsample, &hp->downsample_factor));
  VOX_TRY(vox_u32(ctx, kProjInputDim, &hp->proj_input_dim));
  VOX_TRY(require_kv_str(ctx, kProjHiddenAct, kVoxLabel, &hp->proj_hidden_act));
  VOX_TRY(vox_u32(ctx, kDecNLayers, &hp->dec_n_layers));
  VOX_TRY(vox_u32(ctx, kDecHiddenSize, &hp->dec_hidden_size));
  VOX_TRY(vox_u32(ctx, kDecIntermediateSize, &hp->dec_intermediate_size));
  VOX_TRY(vox_u32(ctx, kDecNHeads, &hp->dec_n_heads));
  VOX_TRY(vox_u32(ctx, kDecNKvHeads, &hp->dec_n_kv_heads));
  VOX_TRY(vox_u32(ctx, kDecHeadDim, &hp->dec_head_dim));
  VOX_TRY(require_kv_str(ctx, kDecHiddenAct, kVoxLabel, &hp->dec_hidden_act));
  VOX_TRY(require_kv_positive_f32(ctx, kDecRmsNormEps, kVoxLabel, &hp->dec_rms_norm_eps));
  VOX_TRY(require_kv_positive_f32(ctx, kDecRopeTheta, kVoxLabel, &hp->dec_rope_theta));
  VOX_TRY(vox_u32(ctx, kDecMaxPositions, &hp->dec_max_position_embeddings));
  VOX_TRY(optional_kv_bool(ctx, kDecTieEmbeddings, kVoxLabel, false, &hp->dec_tie_word_embeddings));
  VOX_TRY(vox_u32(ctx, kDecVocabSize, &hp->dec_vocab_size));
  VOX_TRY(vox_u32(ctx, kAudioTokenId, &hp->audio_token_id));
  VOX_TRY(require_kv_str(ctx, kFeType, kVoxLabel, &hp->fe_type));
  VOX_TRY(vox_u32(ctx, kFeNumMels, &hp->num_mels));
  VOX_TRY(vox_u32(ctx, kFeSampleRate, &hp->sample_rate));
  VOX_TRY(vox_u32(ctx, kFeNFft, &hp->n_fft));
  VOX_TRY(vox_u32(ctx, kFeWinLength, &hp->win_length));
  VOX_TRY(vox_u32(ctx, kFeHopLength, &hp->hop_length));
  VOX_TRY(require_kv_str(ctx, kFeWindow, kVoxLabel, &hp->window));
  VOX_TRY(require_kv_str(ctx, kFeNormalize, kVoxLabel, &hp->normalize));
  VOX_TRY(require_kv_f32(ctx, kFeDither, kVoxLabel, &hp->dither));
  VOX_TRY(require_kv_f32(ctx, kFePreEmphasis, kVoxLabel, &hp->pre_emphasis));
  VOX_TRY(require_kv_f32(ctx, kFeFMin, kVoxLabel, &hp->f_min));
  VOX_TRY(require_kv_f32(ctx, kFeFMax, kVoxLabel, &hp->f_max));
  // These three fall back to the value passed here when the key is absent, the same defaults the
  // struct declares.
  VOX_TRY(optional_kv_str(ctx, kFePadMode, kVoxLabel, "reflect", &hp->pad_mode));
  VOX_TRY(optional_kv_str(ctx, kFeMelNorm, kVoxLabel, "slaney", &hp->mel_norm));
  VOX_TRY(optional_kv_bool(ctx, kFeCenter, kVoxLabel, true, &hp->center));
  // An absent key leaves 0 in the record, which window_samples and window_frames take as a request
  // to derive the value.
  VOX_TRY(read_optional_u32(ctx, kFeChunkLength, &hp->chunk_length));
  VOX_TRY(read_optional_u32(ctx, kFeNSamples, &hp->n_samples));
  VOX_TRY(read_optional_u32(ctx, kFeNbMaxFrames, &hp->nb_max_frames));
  return TRANSCRIBE_OK;
}

// The order matters: sizes are proved positive before they are used as divisors, since a zero
// n_heads or downsample_factor would make the modulo tests below undefined.
transcribe_status check_hparams(const VoxtralHParams& hp) {
  using namespace names;
  VOX_TRY(check_positive_dims(kVoxLabel, "encoder hparams",
                              {{kEncNLayers, hp.enc_n_layers},
                               {kEncDModel, hp.enc_d_model},
                               {kEncNHeads, hp.enc_n_heads},
                               {kEncFfnDim, hp.enc_ffn_dim},
                               {kEncNumMelBins, hp.enc_num_mel_bins},
                               {kEncMaxSourcePositions, hp.enc_max_source_positions}}));
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    VOX_REFUSE("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  // The head size is not in the positive list above because this equality covers it: d_model 1280
  // with 20 heads leaves 64 as the one accepted value.
  if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads) {
    VOX_REFUSE("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
               hp.enc_d_model / hp.enc_n_heads);
  }
  VOX_TRY(check_positive_dims(kVoxLabel, "projector hparams",
                              {{kProjDownsample, hp.downsample_factor}, {kProjInputDim, hp.proj_input_dim}}));
  // The product is formed in 64 bits so that large factors cannot overflow before the comparison.
  // With d_model 1280 and downsample 4, the input width has to be 5120.
  if (static_cast<int64_t>(hp.proj_input_dim) != static_cast<int64_t>(hp.enc_d_model) * hp.downsample_factor) {
    VOX_REFUSE("voxtral: projector input_dim (%d) != enc_d_model*downsample (%d)", hp.proj_input_dim,
               hp.enc_d_model * hp.downsample_factor);
  }
  // Each audio token stacks downsample_factor encoder frames, so a window must split evenly: 1500
  // frames by 4 gives 375 tokens with no frames left over.
  if (hp.enc_max_source_positions % hp.downsample_factor != 0) {
    VOX_REFUSE("voxtral: max_source_positions (%d) not divisible by downsample (%d)", hp.enc_max_source_positions,
               hp.downsample_factor);
  }
  VOX_TRY(check_positive_dims(kVoxLabel, "decoder hparams",
                              {{kDecNLayers, hp.dec_n_layers},
                               {kDecHiddenSize, hp.dec_hidden_size},
                               {kDecNHeads, hp.dec_n_heads},
                               {kDecNKvHeads, hp.dec_n_kv_heads},
                               {kDecHeadDim, hp.dec_head_dim},
                               {kDecIntermediateSize, hp.dec_intermediate_size},
                               {kDecMaxPositions, hp.dec_max_position_embeddings},
                               {kDecVocabSize, hp.dec_vocab_size}}));
  VOX_TRY(check_frontend_sizes(kVoxLabel, {hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length}));
  // The encoder's first convolution takes the front end's rows as they come: other counts load
  // and fail every run.
  if (hp.num_mels != hp.enc_num_mel_bins) {
    VOX_REFUSE("voxtral: \"%s\" = %d differs from \"%s\" = %d", kFeNumMels, hp.num_mels, kEncNumMelBins,
               hp.enc_num_mel_bins);
  }
  // Every clip is padded to whole windows and each window's frames go to the encoder together.
  VOX_TRY(check_audio_span(kVoxLabel, kFeChunkLength, hp.chunk_length, 1000.0));
  // The last argument is the length of one unit in milliseconds: 1000 for a second, 1000 / rate
  // for a sample, 1000 * hop / rate for a frame. At 16000 Hz and hop 160 these are 1000, 0.0625
  // and 10.
  VOX_TRY(check_audio_span(kVoxLabel, kFeNSamples, hp.n_samples, 1000.0 / hp.sample_rate));
  VOX_TRY(check_audio_span(kVoxLabel, kFeNbMaxFrames, hp.nb_max_frames, 1000.0 * hp.hop_length / hp.sample_rate));
  // Each key/value head serves a whole number of query heads, for example 32 over 8 gives 4.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    VOX_REFUSE("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  }
  // Both spellings name the same function. The comparison is exact, so "SiLU" is refused.
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
    VOX_REFUSE("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  }
  if (hp.enc_activation != "gelu") {
    VOX_REFUSE("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  }
  if (hp.proj_hidden_act != "gelu") {
    VOX_REFUSE("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_hidden_act.c_str());
  }
  if (hp.fe_type != "mel") VOX_REFUSE("voxtral: unsupported frontend type \"%s\"", hp.fe_type.c_str());
  return TRANSCRIBE_OK;
}

// A stored sample count wins over the chunk length. The cast widens the chunk length before the
// multiplication, so the product is 64-bit: 30 s at 16000 Hz gives 480000.
int64_t window_samples(const VoxtralHParams& hp) {
  if (hp.n_samples >= 1) return hp.n_samples;
  return static_cast<int64_t>(hp.chunk_length >= 1 ? hp.chunk_length : 30) * hp.sample_rate;
}

// The derived count rounds down: 480000 samples at hop 160 give 3000 frames. A hop below 1 gives 0
// instead of dividing by it.
int32_t window_frames(const VoxtralHParams& hp) {
  if (hp.nb_max_frames >= 1) return hp.nb_max_frames;
  return hp.hop_length >= 1 ? static_cast<int32_t>(window_samples(hp) / hp.hop_length) : 0;
}

int32_t window_tokens(const VoxtralHParams& hp) {
  if (hp.enc_max_source_positions < 1 || hp.downsample_factor < 1) return 0;
  return hp.enc_max_source_positions / hp.downsample_factor;
}

// Adding S - 1 before dividing rounds up: with S = 480000, 480000 samples make one window and
// 480001 make two. Empty input still counts as one window.
int32_t window_count(const VoxtralHParams& hp, int64_t n) {
  const int64_t S = window_samples(hp);
  if (S < 1 || n < 1) return 1;
  return static_cast<int32_t>(std::max<int64_t>((n + S - 1) / S, 1));
}

uint64_t max_audio_ms(const VoxtralHParams& hp) {
  // Requiring at least downsample_factor positions keeps tokens at 1 or more, so the last division
  // is defined. Requiring more than 464 decoder positions keeps the subtraction positive; 464
  // equals the 16 prompt and 448 output positions that vox_publish_budget reserves.
  if (hp.enc_max_source_positions <= 0 || hp.downsample_factor <= 0 ||
      hp.enc_max_source_positions < hp.downsample_factor || hp.nb_max_frames <= 0 || hp.hop_length <= 0 ||
      hp.sample_rate <= 0 || hp.dec_max_position_embeddings <= 464) {
    return 0;
  }
  const uint64_t window_ms = static_cast<uint64_t>(hp.nb_max_frames) * static_cast<uint64_t>(hp.hop_length) * 1000 /
                             static_cast<uint64_t>(hp.sample_rate);
  const uint64_t tokens = static_cast<uint64_t>(hp.enc_max_source_positions / hp.downsample_factor);
  // Multiplying before dividing keeps the precision. A 30000 ms window of 375 tokens in a
  // 131072-position context gives 30000 * 130608 / 375 = 10448640 ms.
  return window_ms * static_cast<uint64_t>(hp.dec_max_position_embeddings - 464) / tokens;
}

// The prefixes must match the block tensor names in names.h. The load uses these pairs twice,
// before sizing its tables and again when it looks for tensors nobody took.
std::array<PartCount, 2> part_counts(const VoxtralHParams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.enc_n_layers}, {"dec.blocks.", names::kDecNLayers, hp.dec_n_layers}}};
}

}  // namespace transcribe::voxtral
