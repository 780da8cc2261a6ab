/*
 * Reads the model's settings from GGUF metadata, refuses combinations the graphs cannot run, and
 * derives frame counts, token budgets and part counts from them. read_hparams first fills the
 * whole struct and then checks it, so a check may compare settings wherever they were read. The
 * first failure ends the load step with a status. Later code leans on these checks: the encoder
 * divides by frame_len and indexes sliding_windows without testing them again.
 */
#include "engine/models/moonshine_streaming/hparams.h"

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/moonshine/hparams.h"
#include "engine/models/moonshine_streaming/names.h"

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char* kMsstLabel = names::kArchitecture;

// Returns from the enclosing function on the first status that is not OK. The expression is
// evaluated once, and the do/while makes the macro a single statement.
#define MSST_TRY(expr)                                                     \
  do {                                                                     \
    if (transcribe_status st_ = (expr); st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

// Logs one error line and returns from the enclosing function. The do/while form lets it stand as
// the body of an if without braces, as some checks below use it.
#define MSST_REFUSE(...)                               \
  do {                                                 \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                   \
  } while (0)

// A missing required key fails the read, while an optional one takes the fallback given in its
// call. Some fallbacks are fields read earlier, so the order of these lines matters.
transcribe_status msst_read_keys(const gguf_context* ctx, MoonshineStreamingHParams* hp) {
  using namespace names;
  using moonshine::read_int_array;
  using moonshine::read_optional_float;
  using moonshine::read_optional_int;
  const char* L = kMsstLabel;
  MSST_TRY(require_kv_u32(ctx, kEncNLayers, L, &hp->enc_n_layers));
  MSST_TRY(require_kv_u32(ctx, kEncDModel, L, &hp->enc_d_model));
  MSST_TRY(require_kv_u32(ctx, kEncNHeads, L, &hp->enc_n_heads));
  // Falls back to the head count, so it has to follow the read of enc_n_heads; moved above it, the
  // fallback would be the initial 0 and fail the positive check.
  MSST_TRY(read_optional_int(ctx, L, kEncNKvHeads, hp->enc_n_heads, &hp->enc_n_kv_heads));
  MSST_TRY(require_kv_u32(ctx, kEncHeadDim, L, &hp->enc_head_dim));
  MSST_TRY(require_kv_u32(ctx, kEncFfnDim, L, &hp->enc_ffn_dim));
  MSST_TRY(require_kv_str(ctx, kEncActivation, L, &hp->enc_activation));
  MSST_TRY(require_kv_f32(ctx, kEncFrameMs, L, &hp->frame_ms));
  MSST_TRY(require_kv_u32(ctx, kEncFrameLen, L, &hp->frame_len));
  // Read as a flat list of unchecked length; msst_check compares it with the layer count.
  MSST_TRY(read_int_array(ctx, L, kEncSlidingWindows, &hp->sliding_windows));
  MSST_TRY(require_kv_u32(ctx, kDecNLayers, L, &hp->dec_n_layers));
  MSST_TRY(require_kv_u32(ctx, kDecDModel, L, &hp->dec_d_model));
  MSST_TRY(require_kv_u32(ctx, kDecNHeads, L, &hp->dec_n_heads));
  MSST_TRY(read_optional_int(ctx, L, kDecNKvHeads, hp->dec_n_heads, &hp->dec_n_kv_heads));
  MSST_TRY(require_kv_u32(ctx, kDecHeadDim, L, &hp->dec_head_dim));
  MSST_TRY(require_kv_u32(ctx, kDecFfnDim, L, &hp->dec_ffn_dim));
  MSST_TRY(require_kv_str(ctx, kDecActivation, L, &hp->dec_activation));
  MSST_TRY(require_kv_u32(ctx, kDecVocabSize, L, &hp->vocab_size));
  MSST_TRY(require_kv_u32(ctx, kDecMaxPositions, L, &hp->max_position_embeddings));
  MSST_TRY(optional_kv_bool(ctx, kDecTieEmbeddings, L, false, &hp->tie_word_embeddings));
  MSST_TRY(require_kv_u32(ctx, kBosTokenId, L, &hp->bos_token_id));
  MSST_TRY(require_kv_u32(ctx, kEosTokenId, L, &hp->eos_token_id));
  MSST_TRY(require_kv_u32(ctx, kPadTokenId, L, &hp->pad_token_id));
  MSST_TRY(require_kv_u32(ctx, kDecoderStartTokenId, L, &hp->decoder_start_token_id));
  // This fallback and those for rope_theta and cmvn_eps repeat the initial values in the struct,
  // so change them together.
  MSST_TRY(read_optional_float(ctx, L, kPartialRotaryFactor, 0.8f, &hp->partial_rotary_factor));
  MSST_TRY(read_optional_float(ctx, L, kRopeTheta, 10000.0f, &hp->rope_theta));
  MSST_TRY(optional_kv_bool(ctx, kAttentionBias, L, false, &hp->attention_bias));
  MSST_TRY(read_optional_int(ctx, L, kPadHeadDim, 0, &hp->pad_head_dim_to_multiple_of));
  MSST_TRY(read_optional_float(ctx, L, kCmvnEps, 1e-6f, &hp->cmvn_eps));
  // A file without this key gets the encoder width and so passes the comparison in msst_check;
  // only a file that states a different value is refused.
  MSST_TRY(read_optional_int(ctx, L, kEncoderHiddenSize, hp->enc_d_model, &hp->encoder_hidden_size));
  MSST_TRY(optional_kv_bool(ctx, kAdapterHasProj, L, false, &hp->adapter_has_proj));
  MSST_TRY(require_kv_str(ctx, kFrontendType, L, &hp->frontend_type));
  MSST_TRY(require_kv_u32(ctx, kFrontendSampleRate, L, &hp->sample_rate));
  MSST_TRY(optional_kv_bool(ctx, kCapLangDetect, L, false, &hp->cap_lang_detect));
  MSST_TRY(optional_kv_bool(ctx, kCapTranslate, L, false, &hp->cap_translate));
  MSST_TRY(optional_kv_bool(ctx, kCapTimestamps, L, false, &hp->cap_timestamps));
  // Streaming is the one capability that is assumed when the file is silent.
  MSST_TRY(optional_kv_bool(ctx, kCapStreaming, L, true, &hp->cap_streaming));
  return TRANSCRIBE_OK;
}

// Changes nothing in hp. Order counts in places: sizes are tested for being positive, and the
// window list for its length, before later checks use them.
transcribe_status msst_check(const MoonshineStreamingHParams& hp) {
  using namespace names;
  const char* L = kMsstLabel;
  MSST_TRY(check_positive_dims(L, "encoder hparams",
                               {{kEncNLayers, hp.enc_n_layers},
                                {kEncDModel, hp.enc_d_model},
                                {kEncNHeads, hp.enc_n_heads},
                                {kEncNKvHeads, hp.enc_n_kv_heads},
                                {kEncHeadDim, hp.enc_head_dim},
                                {kEncFfnDim, hp.enc_ffn_dim}}));
  // The encoder may be wider than its heads together, because its projections map between the two
  // widths: 8 heads of 40 fit a width of 320 or more. The decoder check below demands equality.
  if (hp.enc_d_model < hp.enc_n_heads * hp.enc_head_dim) {
    MSST_REFUSE("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                hp.enc_n_heads, hp.enc_head_dim);
  }
  MSST_TRY(check_positive_dims(L, "decoder hparams",
                               {{kDecNLayers, hp.dec_n_layers},
                                {kDecDModel, hp.dec_d_model},
                                {kDecNHeads, hp.dec_n_heads},
                                {kDecNKvHeads, hp.dec_n_kv_heads},
                                {kDecHeadDim, hp.dec_head_dim},
                                {kDecFfnDim, hp.dec_ffn_dim},
                                {kDecMaxPositions, hp.max_position_embeddings},
                                {kDecVocabSize, hp.vocab_size}}));
  MSST_TRY(check_positive_setting(L, kEncFrameMs, hp.frame_ms));
  MSST_TRY(check_positive_setting(L, kCmvnEps, hp.cmvn_eps));
  if (hp.dec_d_model != hp.dec_n_heads * hp.dec_head_dim) {
    MSST_REFUSE("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                hp.dec_n_heads, hp.dec_head_dim);
  }
  // The encoder graph has exact GELU built in, so another activation would run and give wrong
  // output without an error.
  if (hp.enc_activation != "gelu") {
    MSST_REFUSE("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                hp.enc_activation.c_str());
  }
  if (hp.dec_activation != "silu") {
    MSST_REFUSE("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                hp.dec_activation.c_str());
  }
  if (hp.tie_word_embeddings) {
    MSST_REFUSE("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
                "separate proj_out.weight)");
  }
  if (hp.attention_bias) MSST_REFUSE("moonshine_streaming: attention_bias=true is not supported");
  // Written as a negated range so that NaN is refused too: both comparisons are false for NaN, and
  // the negation turns that into a refusal.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
    MSST_REFUSE("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(hp.partial_rotary_factor));
  }
  MSST_TRY(check_rotary_width(L, kPartialRotaryFactor, hp.partial_rotary_factor,
                              moonshine::rotary_dims(hp.dec_head_dim, hp.partial_rotary_factor), hp.dec_head_dim));
  MSST_TRY(check_positive_setting(L, kRopeTheta, hp.rope_theta));
  if (hp.frontend_type != "raw") {
    MSST_REFUSE("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
  }
  // The rate is built into other arithmetic, such as the 8000 in generation_budget and the 16
  // samples per millisecond in load.
  if (hp.sample_rate != 16000) {
    MSST_REFUSE("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
  }
  // Must be at least 1 because encoder_frames and the encoder divide by it.
  if (hp.frame_len < 1)
    MSST_REFUSE("moonshine_streaming: invalid encoder frame_len=%d (%s)", hp.frame_len, kEncFrameLen);
  // Every clip is cut into frames of this many samples.
  MSST_TRY(check_audio_span(L, kEncFrameLen, hp.frame_len, 1000.0 / hp.sample_rate));
  // Two entries per layer, so 6 layers need 12. This has to come before the loop below, which
  // indexes the list by layer.
  if (hp.sliding_windows.size() != static_cast<size_t>(2 * hp.enc_n_layers)) {
    MSST_REFUSE("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                hp.sliding_windows.size(), hp.enc_n_layers);
  }
  // A left window below 1 hides every key from a query (its own frame included): the softmax of
  // an all-hidden row is NaN, which would come out as text reported as success.
  for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
    // The right width needs no such bound: at 1 or below it merely removes look-ahead, and the
    // query still sees its own frame.
    const int32_t left = hp.sliding_windows[static_cast<size_t>(2 * l)];
    if (left < 1) {
      MSST_REFUSE("moonshine_streaming: encoder layer %d sliding window left=%d (must be at least 1)", l, left);
    }
  }
  if (hp.encoder_hidden_size != hp.enc_d_model) {
    MSST_REFUSE("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                hp.encoder_hidden_size, hp.enc_d_model);
  }
  // The struct starts these ids at −1. The upper bounds are tested separately below, against the
  // vocabulary size.
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0) {
    MSST_REFUSE("moonshine_streaming: special token IDs must be set");
  }
  // Both ids reach the embedding lookup, which aborts the worker on a row past the table.
  if (hp.decoder_start_token_id >= hp.vocab_size) {
    MSST_REFUSE("moonshine_streaming: decoder_start_token_id %d is outside the vocabulary (vocab_size %d)",
                hp.decoder_start_token_id, hp.vocab_size);
  }
  if (hp.eos_token_id >= hp.vocab_size) {
    MSST_REFUSE("moonshine_streaming: eos_token_id %d is outside the vocabulary (vocab_size %d)", hp.eos_token_id,
                hp.vocab_size);
  }
  // The batched decoder feeds pad to finished lanes, and bos may open a prompt.
  MSST_TRY(check_id_below(L, kBosTokenId, hp.bos_token_id, hp.vocab_size));
  MSST_TRY(check_id_below(L, kPadTokenId, hp.pad_token_id, hp.vocab_size));
  return TRANSCRIBE_OK;
}

}  // namespace

// hp is filled in place, so after a failure it may hold a mix of read and initial values and
// should not be used.
transcribe_status read_hparams(const gguf_context* ctx, MoonshineStreamingHParams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  MSST_TRY(msst_read_keys(ctx, hp));
  return msst_check(*hp);
}

// Each halving rounds up, matching the padded stride-2 convolutions: 1600 samples with frame_len
// 80 make 20 frames, then 10, then 5; 5 frames make 3, then 2. Samples past the last whole frame
// are not counted. Less than one frame gives 0, and so does a count too large for 32 bits.
int32_t encoder_frames(const MoonshineStreamingHParams& hp, int64_t n_samples) {
  if (hp.frame_len < 1 || n_samples < hp.frame_len) return 0;
  const int64_t c = n_samples / hp.frame_len;
  const int64_t c1 = (c + 1) / 2;
  const int64_t T = (c1 + 1) / 2;
  return T > INT32_MAX ? 0 : static_cast<int32_t>(T);
}

// An encoder frame covers 4 * frame_len samples, and 6.5 tokens per 16000 samples reduces to 13 /
// 8000. With T = 50 and frame_len = 80, one second of audio, 52000 / 8000 truncates to 6 and the
// budget is 30.
int32_t generation_budget(const MoonshineStreamingHParams& hp, int32_t T) {
  const int32_t P = hp.max_position_embeddings;
  if (hp.frame_len < 1) return P;
  // Multiplying before dividing keeps short inputs from rounding to nothing, and 64 bits give the
  // product room.
  const int64_t budget = int64_t{T} * hp.frame_len * 13 / 8000 + 24;
  if (budget < 1 || (P > 0 && budget >= P)) return P;
  return static_cast<int32_t>(budget);
}

// Pairs each tensor name prefix with the key and the value that state how many such parts there
// are.
std::array<PartCount, 2> part_counts(const MoonshineStreamingHParams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.enc_n_layers}, {"dec.blocks.", names::kDecNLayers, hp.dec_n_layers}}};
}

}  // namespace transcribe::moonshine_streaming

#undef MSST_TRY
#undef MSST_REFUSE
