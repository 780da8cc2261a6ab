/*
 * Turns a GGUF file's metadata into one settings record and decides whether those settings fit
 * together. Reading and judging are separate steps: read_hparams copies keys into the record
 * without comparing them, and check_hparams then tests the filled record, so it is meaningful only
 * after a read that returned TRANSCRIBE_OK. The encoder, input-width and decoder checks take a
 * label and mostly key names from the caller, which lets another family reuse them. Both steps
 * stop at the first failure through the two macros. The functions at the end are plain arithmetic
 * on window, rate and hop values and log nothing.
 */
#include "engine/models/granite/hparams.h"

#include <algorithm>
#include <set>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/granite/names.h"

namespace transcribe::granite {
namespace {

constexpr const char* kGraniteHpLabel = names::kLabel;

// Evaluates the call once and leaves the enclosing function with its status unless it is
// TRANSCRIBE_OK, so it fits only functions returning transcribe_status. Commas in a braced list
// are harmless because they sit inside the call's own parentheses and do not split the macro
// argument.
#define GRANITE_TRY(expr)                                                  \
  do {                                                                     \
    if (transcribe_status st_ = (expr); st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

// Logs one error line and returns the load error from the enclosing function, so nothing after it
// runs. The do/while wrapper makes it a single statement, which the unbraced ifs in check_hparams
// rely on.
#define GRANITE_REFUSE(...)                            \
  do {                                                 \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                   \
  } while (0)

// Binds the label so that each read below gives only key and field. Whether a size is usable is
// judged later, by check_positive_dims and the relations between fields.
transcribe_status req_u32(const gguf_context* ctx, const char* key, int32_t* out) {
  return require_kv_u32(ctx, key, kGraniteHpLabel, out);
}

// The projector tiles its three stored queries over a window's audio tokens.
constexpr int32_t kStoredQueries = 3;

}  // namespace

// A failure part way leaves the fields read so far in `hp`, so the record must not be used unless
// the result is TRANSCRIBE_OK. The variant and the tokenizer ids are not touched here.
transcribe_status read_hparams(const gguf_context* ctx, GraniteHParams* hp) {
  // A null argument is a caller's mistake and gets its own status, distinct from the load error of
  // a bad file.
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using namespace names;
  EncoderShape& e = hp->enc;
  GRANITE_TRY(req_u32(ctx, kEncNLayers, &e.n_layers));
  GRANITE_TRY(req_u32(ctx, kEncHidden, &e.hidden));
  GRANITE_TRY(req_u32(ctx, kEncNHeads, &e.n_heads));
  GRANITE_TRY(req_u32(ctx, kEncHeadDim, &e.head_dim));
  GRANITE_TRY(req_u32(ctx, kEncInputDim, &e.input_dim));
  GRANITE_TRY(req_u32(ctx, kEncOutputDim, &e.output_dim));
  GRANITE_TRY(req_u32(ctx, kEncFeedforwardMult, &e.feedforward_mult));
  GRANITE_TRY(req_u32(ctx, kEncConvKernelSize, &e.conv_kernel_size));
  GRANITE_TRY(req_u32(ctx, kEncConvExpansion, &e.conv_expansion));
  GRANITE_TRY(req_u32(ctx, kEncMaxPosEmb, &e.max_pos_emb));
  GRANITE_TRY(req_u32(ctx, kEncContextSize, &e.context_size));
  // Cleared first so that a reused record cannot keep entries from an earlier read. Only result 2
  // is refused; an empty list is a valid setting, for which check_hparams expects
  // prj_encoder_hidden_size to equal the encoder's hidden width.
  hp->cat_hidden_layers.clear();
  if (read_kv_i32_array(ctx, kEncCatHiddenLayers, &hp->cat_hidden_layers) == 2) {
    GRANITE_REFUSE("granite: %s has wrong type", kEncCatHiddenLayers);
  }
  GRANITE_TRY(req_u32(ctx, kPrjNLayers, &hp->prj_n_layers));
  GRANITE_TRY(req_u32(ctx, kPrjHidden, &hp->prj_hidden));
  GRANITE_TRY(req_u32(ctx, kPrjIntermediate, &hp->prj_intermediate));
  GRANITE_TRY(req_u32(ctx, kPrjNHeads, &hp->prj_n_heads));
  GRANITE_TRY(req_u32(ctx, kPrjEncoderHiddenSize, &hp->prj_encoder_hidden_size));
  GRANITE_TRY(req_u32(ctx, kPrjCrossAttnFrequency, &hp->prj_cross_attn_frequency));
  GRANITE_TRY(require_kv_str(ctx, kPrjHiddenAct, kGraniteHpLabel, &hp->prj_hidden_act));
  // The epsilon is added inside the norm's divisor, so it has to be above zero to keep a constant
  // input from dividing by zero.
  GRANITE_TRY(require_kv_positive_f32(ctx, kPrjLayerNormEps, kGraniteHpLabel, &hp->prj_layer_norm_eps));
  GRANITE_TRY(req_u32(ctx, kPrjMaxPosEmb, &hp->prj_max_pos_emb));
  GRANITE_TRY(require_kv_str(ctx, kPrjPositionEmbeddingType, kGraniteHpLabel, &hp->prj_position_embedding_type));
  DecoderShape& d = hp->dec;
  GRANITE_TRY(req_u32(ctx, kDecNLayers, &d.n_layers));
  GRANITE_TRY(req_u32(ctx, kDecHiddenSize, &d.hidden_size));
  GRANITE_TRY(req_u32(ctx, kDecIntermediateSize, &d.intermediate_size));
  GRANITE_TRY(req_u32(ctx, kDecNHeads, &d.n_heads));
  GRANITE_TRY(req_u32(ctx, kDecNKvHeads, &d.n_kv_heads));
  GRANITE_TRY(req_u32(ctx, kDecHeadDim, &d.head_dim));
  GRANITE_TRY(require_kv_str(ctx, kDecHiddenAct, kGraniteHpLabel, &d.hidden_act));
  GRANITE_TRY(require_kv_positive_f32(ctx, kDecRmsNormEps, kGraniteHpLabel, &d.rms_norm_eps));
  GRANITE_TRY(require_kv_positive_f32(ctx, kDecRopeTheta, kGraniteHpLabel, &d.rope_theta));
  GRANITE_TRY(req_u32(ctx, kDecMaxPositions, &d.max_position_embeddings));
  GRANITE_TRY(optional_kv_bool(ctx, kDecTieEmbeddings, kGraniteHpLabel, false, &d.tie_word_embeddings));
  GRANITE_TRY(req_u32(ctx, kDecVocabSize, &d.vocab_size));
  // The four multipliers are read without a sign test; check_hparams refuses the ones that are not
  // above zero and prints all four together.
  GRANITE_TRY(require_kv_f32(ctx, kDecEmbeddingMultiplier, kGraniteHpLabel, &d.embedding_multiplier));
  GRANITE_TRY(require_kv_f32(ctx, kDecLogitsScaling, kGraniteHpLabel, &d.logits_scaling));
  GRANITE_TRY(require_kv_f32(ctx, kDecAttentionMultiplier, kGraniteHpLabel, &d.attention_multiplier));
  GRANITE_TRY(require_kv_f32(ctx, kDecResidualMultiplier, kGraniteHpLabel, &d.residual_multiplier));
  GRANITE_TRY(req_u32(ctx, kAudioTokenId, &hp->audio_token_id));
  GRANITE_TRY(req_u32(ctx, kDownsampleRate, &hp->downsample_rate));
  GRANITE_TRY(req_u32(ctx, kWindowSize, &hp->window_size));
  FrontendSettings& f = hp->fe;
  GRANITE_TRY(require_kv_str(ctx, kFeType, kGraniteHpLabel, &f.type));
  GRANITE_TRY(req_u32(ctx, kFeNumMels, &f.num_mels));
  GRANITE_TRY(req_u32(ctx, kFeSampleRate, &f.sample_rate));
  GRANITE_TRY(req_u32(ctx, kFeNFft, &f.n_fft));
  GRANITE_TRY(req_u32(ctx, kFeWinLength, &f.win_length));
  GRANITE_TRY(req_u32(ctx, kFeHopLength, &f.hop_length));
  GRANITE_TRY(require_kv_str(ctx, kFeWindow, kGraniteHpLabel, &f.window));
  GRANITE_TRY(require_kv_str(ctx, kFeNormalize, kGraniteHpLabel, &f.normalize));
  GRANITE_TRY(require_kv_f32(ctx, kFeDither, kGraniteHpLabel, &f.dither));
  GRANITE_TRY(require_kv_f32(ctx, kFePreEmphasis, kGraniteHpLabel, &f.pre_emphasis));
  GRANITE_TRY(require_kv_f32(ctx, kFeFMin, kGraniteHpLabel, &f.f_min));
  GRANITE_TRY(require_kv_f32(ctx, kFeFMax, kGraniteHpLabel, &f.f_max));
  // These three keys may be missing. The fallbacks repeat the defaults of FrontendSettings, and
  // "htk" is also the one mel_norm that check_hparams accepts.
  GRANITE_TRY(optional_kv_str(ctx, kFePadMode, kGraniteHpLabel, "reflect", &f.pad_mode));
  GRANITE_TRY(optional_kv_str(ctx, kFeMelNorm, kGraniteHpLabel, "htk", &f.mel_norm));
  GRANITE_TRY(optional_kv_bool(ctx, kFeCenter, kGraniteHpLabel, true, &f.center));
  return TRANSCRIBE_OK;
}

// The positive-size check has to come first: heads of -2 and a head size of -8 would otherwise
// multiply to a plausible hidden width of 16.
transcribe_status check_encoder_shape(const EncoderShape& e, const names::EncoderShapeKeys& k, const char* label) {
  GRANITE_TRY(check_positive_dims(label, "encoder hparams",
                                  {{k.n_layers, e.n_layers},
                                   {k.hidden, e.hidden},
                                   {k.n_heads, e.n_heads},
                                   {k.head_dim, e.head_dim},
                                   {k.input_dim, e.input_dim},
                                   {k.output_dim, e.output_dim},
                                   {k.feedforward_mult, e.feedforward_mult},
                                   {k.conv_kernel_size, e.conv_kernel_size},
                                   {k.conv_expansion, e.conv_expansion},
                                   {k.max_pos_emb, e.max_pos_emb},
                                   {k.context_size, e.context_size}}));
  // The product is taken in 64 bits, since 65536 * 65536 would overflow 32 bits. The catalogue
  // encoder passes with 8 * 128 = 1024.
  if (int64_t{e.n_heads} * e.head_dim != e.hidden) {
    GRANITE_REFUSE("%s: encoder n_heads * head_dim (%d * %d) != hidden (%d)", label, e.n_heads, e.head_dim, e.hidden);
  }
  // Equality is allowed. A context of 200 fits a table of 512, while 513 would be refused.
  if (e.context_size > e.max_pos_emb) {
    GRANITE_REFUSE("%s: context_size (%d) > max_pos_emb (%d)", label, e.context_size, e.max_pos_emb);
  }
  // The depthwise convolution pads (K - 1) / 2 frames a side: an even kernel would give one
  // frame fewer than its residual holds.
  if (e.conv_kernel_size % 2 == 0) {
    // With K = 15 the padding is 7 a side and n frames give n + 14 - 14 = n. With K = 4 it is 1 a
    // side, giving n + 2 - 3 = n - 1.
    GRANITE_REFUSE("%s: encoder conv_kernel_size (%d) must be odd", label, e.conv_kernel_size);
  }
  return TRANSCRIBE_OK;
}

// Kept apart from check_encoder_shape because the mel count belongs to the front end, not to the
// encoder's record. For 80 mels, input_dim must be 160.
transcribe_status check_input_width(const EncoderShape& e, int32_t num_mels, const char* label) {
  // Each encoder row is two mel frames side by side: another width would read past a frame or
  // leave inputs unset.
  if (int64_t{num_mels} * 2 != e.input_dim) {
    GRANITE_REFUSE("%s: encoder input_dim (%d) != 2 * num_mels (%d)", label, e.input_dim, num_mels);
  }
  return TRANSCRIBE_OK;
}

// The positive-size check also guards the remainder below, which would divide by zero if
// n_kv_heads were 0.
transcribe_status check_decoder_shape(const DecoderShape& d, const names::DecoderShapeKeys& k, const char* label) {
  GRANITE_TRY(check_positive_dims(label, "decoder hparams",
                                  {{k.n_layers, d.n_layers},
                                   {k.hidden_size, d.hidden_size},
                                   {k.n_heads, d.n_heads},
                                   {k.n_kv_heads, d.n_kv_heads},
                                   {k.head_dim, d.head_dim},
                                   {k.intermediate_size, d.intermediate_size},
                                   {k.max_position_embeddings, d.max_position_embeddings},
                                   {k.vocab_size, d.vocab_size}}));
  // Each key/value head serves an equal group of query heads: 4 heads over 2 key/value heads make
  // groups of 2, while 4 over 3 cannot be shared out.
  if (d.n_heads % d.n_kv_heads != 0) {
    GRANITE_REFUSE("%s: dec n_heads (%d) not divisible by n_kv_heads (%d)", label, d.n_heads, d.n_kv_heads);
  }
  if (int64_t{d.n_heads} * d.head_dim != d.hidden_size) {
    GRANITE_REFUSE("%s: dec n_heads * head_dim (%d * %d) != hidden (%d)", label, d.n_heads, d.head_dim,
                   d.hidden_size);
  }
  return TRANSCRIBE_OK;
}

// The order matters: the encoder's sizes are proved positive before its width and layer count are
// used to judge the projector's settings.
transcribe_status check_hparams(const GraniteHParams& hp) {
  const EncoderShape& e = hp.enc;
  if (transcribe_status st = check_encoder_shape(e, names::kEncoderShapeKeys, kGraniteHpLabel); st != TRANSCRIBE_OK) {
    return st;
  }
  const int32_t n_cat = static_cast<int32_t>(hp.cat_hidden_layers.size());
  // The projector's input holds the encoder's output plus one captured block output per list
  // entry, side by side. A hidden width of 16 with the list {1} needs 16 * (1 + 1) = 32.
  const int64_t want_pe = int64_t{e.hidden} * (1 + n_cat);
  if (hp.prj_encoder_hidden_size != want_pe) {
    GRANITE_REFUSE(
        "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) = %lld",
        hp.prj_encoder_hidden_size, e.hidden, n_cat, static_cast<long long>(want_pe));
  }
  std::set<int32_t> seen;
  for (int32_t layer : hp.cat_hidden_layers) {
    // One unsigned comparison covers both bounds: -1 becomes 4294967295 and fails like any large
    // entry. With 16 layers, the entries 1 to 15 get past this and the zero test.
    if (static_cast<uint32_t>(layer) >= static_cast<uint32_t>(e.n_layers)) {
      GRANITE_REFUSE("granite: cat_hidden_layers entry %d out of range [0, %d) (the \"%s\" blocks)", layer, e.n_layers,
                     names::kEncNLayers);
    }
    // Entries count blocks from 1 and each block is captured once, so a 0 or a repeated entry
    // would leave the encoder output narrower than encoder_hidden_size counts.
    if (layer == 0) GRANITE_REFUSE("granite: cat_hidden_layers entry 0 names no block (blocks count from 1)");
    // insert reports false in `second` when the value is already in the set, so the test and the
    // recording are one step.
    if (!seen.insert(layer).second) GRANITE_REFUSE("granite: cat_hidden_layers entry %d is repeated", layer);
  }
  // Must precede the remainder below, which divides by prj_n_heads.
  GRANITE_TRY(check_positive_dims(kGraniteHpLabel, "projector hparams",
                                  {{names::kPrjNLayers, hp.prj_n_layers},
                                   {names::kPrjHidden, hp.prj_hidden},
                                   {names::kPrjIntermediate, hp.prj_intermediate},
                                   {names::kPrjNHeads, hp.prj_n_heads},
                                   {names::kPrjEncoderHiddenSize, hp.prj_encoder_hidden_size},
                                   {names::kPrjCrossAttnFrequency, hp.prj_cross_attn_frequency},
                                   {names::kPrjMaxPosEmb, hp.prj_max_pos_emb}}));
  if (hp.prj_hidden % hp.prj_n_heads != 0) {
    GRANITE_REFUSE("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden, hp.prj_n_heads);
  }
  // The comparison is exact, so another spelling or a gelu variant is refused at load instead of
  // being run with different maths than its weights expect.
  if (hp.prj_hidden_act != "gelu") {
    GRANITE_REFUSE("granite: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
  }
  if (hp.prj_position_embedding_type != "absolute") {
    GRANITE_REFUSE("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                   hp.prj_position_embedding_type.c_str());
  }
  if (transcribe_status st = check_decoder_shape(hp.dec, names::kDecoderShapeKeys, kGraniteHpLabel);
      st != TRANSCRIBE_OK) {
    return st;
  }
  const DecoderShape& d = hp.dec;
  // Both names stand for the same function, x * sigmoid(x).
  if (d.hidden_act != "silu" && d.hidden_act != "swish") {
    GRANITE_REFUSE("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", d.hidden_act.c_str());
  }
  // Written as !(x > 0) rather than x <= 0 so that NaN, which fails every ordered comparison, is
  // refused too.
  if (!(d.embedding_multiplier > 0) || !(d.logits_scaling > 0) || !(d.attention_multiplier > 0) ||
      !(d.residual_multiplier > 0)) {
    GRANITE_REFUSE("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                   static_cast<double>(d.embedding_multiplier), static_cast<double>(d.logits_scaling),
                   static_cast<double>(d.attention_multiplier), static_cast<double>(d.residual_multiplier));
  }
  if (hp.fe.type != "mel") GRANITE_REFUSE("granite: unsupported frontend type \"%s\"", hp.fe.type.c_str());
  if (hp.fe.normalize != "per_utterance") {
    GRANITE_REFUSE("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                   hp.fe.normalize.c_str());
  }
  if (hp.fe.mel_norm != "htk") {
    GRANITE_REFUSE("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.fe.mel_norm.c_str());
  }
  // input_dim is already known to be positive, so passing this also proves num_mels positive.
  if (transcribe_status st = check_input_width(e, hp.fe.num_mels, kGraniteHpLabel); st != TRANSCRIBE_OK) return st;
  // Each window's audio tokens repeat the three stored queries, so their count must be a whole
  // multiple of three (and at least one round of them).
  const int32_t q = hp.queries_per_window();
  // A window of 6 at rate 2 gives 3 queries and passes; 8 at rate 2 gives 4 and is refused. A rate
  // of zero or below makes q 0, and a negative window makes it at most 0, so this also rejects
  // those without separate checks.
  if (q < kStoredQueries || q % kStoredQueries != 0) {
    GRANITE_REFUSE("granite: window_size / downsample_rate (%d / %d) must be a positive multiple of %d",
                   hp.window_size, hp.downsample_rate, kStoredQueries);
  }
  const FrontendSettings& f = hp.fe;
  // Runs before sample_rate serves as a divisor in the return below. The value passed there is the
  // milliseconds of one encoder frame: a hop of 160 at 16000 Hz gives 2000 * 160 / 16000 = 20.
  GRANITE_TRY(check_frontend_sizes(kGraniteHpLabel, {f.num_mels, f.sample_rate, f.n_fft, f.win_length, f.hop_length}));
  // The projector pads the clip's last window to whole: its frames, two mel hops each, are taken
  // whatever the clip's length.
  return check_audio_span(kGraniteHpLabel, names::kWindowSize, hp.window_size, 2000.0 * f.hop_length / f.sample_rate);
}

// Finds the tokens per window, counts the windows that fit, then converts their frames to time.
// For window 15, rate 5, hop 160, 16000 Hz, 4096 positions and a reserve of 96: q = 3, 4000 / 3 =
// 1333 windows, and 1333 * 15 * 20 ms = 399900 ms.
uint64_t max_audio_ms(int32_t window, int32_t rate, int32_t hop_length, int32_t sample_rate, int32_t max_positions,
                      int32_t reserve) {
  int64_t q = 0;
  // A positive rate larger than the window leaves q at 0, and the result is then 0. A rate of zero
  // or below counts as three tokens per window, unlike queries_per_window, which gives 0 for it.
  if (rate > 0 && window >= rate) {
    q = window / rate;
  } else if (rate <= 0 && window >= 1) {
    q = 3;
  }
  // Besides preventing division by zero, this keeps max_positions - reserve above zero, so the
  // cast to unsigned below cannot turn a negative count into a huge one.
  if (q == 0 || hop_length <= 0 || sample_rate <= 0 || max_positions <= reserve) return 0;
  // The division drops a partial window on purpose of the count: a window takes all q of its
  // positions or does not fit.
  const uint64_t windows = static_cast<uint64_t>((max_positions - reserve) / q);
  // Multiplying before dividing loses less than a millisecond to rounding. The 2000 is two hops
  // per stacked frame times 1000 ms per second.
  return static_cast<uint64_t>(window) * static_cast<uint64_t>(hop_length) * windows * 2000u /
         static_cast<uint64_t>(sample_rate);
}

// Chooses q by the same rule as max_audio_ms, so the two agree: window 15, rate 5, hop 160 at
// 16000 Hz gives 15 / 3 * 20 = 100 ms, and the 3999 tokens of 1333 windows make 399900 ms. The
// result is a double because the share of a window need not be whole.
double ms_per_audio_token(int32_t window, int32_t rate, int32_t hop_length, int32_t sample_rate) {
  int64_t q = 0;
  if (rate > 0 && window >= rate) {
    q = window / rate;
  } else if (rate <= 0 && window >= 1) {
    q = 3;
  }
  if (q == 0 || sample_rate <= 0) return 0.0;
  return static_cast<double>(window) / static_cast<double>(q) * 2.0 * hop_length * 1000.0 / sample_rate;
}

// Pairs each tensor name prefix with the key that sets its count and the value read for it. The
// counts are copied, so call this after read_hparams has filled `hp`.
std::array<PartCount, 3> part_counts(const GraniteHParams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.enc.n_layers},
           {"proj.qformer.blocks.", names::kPrjNLayers, hp.prj_n_layers},
           {"dec.blocks.", names::kDecNLayers, hp.dec.n_layers}}};
}

}  // namespace transcribe::granite
