/*
 * Reads the moss hyperparameters from GGUF metadata and refuses combinations the graphs cannot
 * run. read_hparams fills the struct key by key, stops at the first failure, and ends in
 * check_hparams, which tests the values against one another. check_token_ids is a separate step
 * because it needs a vocabulary size given by the caller. chunk_samples and part_counts derive
 * values from a filled struct and check nothing, so they belong after the checks.
 */
#include "engine/models/moss/hparams.h"

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/moss/names.h"

namespace transcribe::moss {
namespace {

constexpr const char* kLabel = names::kArchitecture;

// Returns from the function that uses it, so it fits only where transcribe_status is the return
// type. expr is evaluated once, and the do/while makes the macro a single statement that is safe
// after an unbraced if.
#define MOSS_TRY(expr)                                                    \
  do {                                                                    \
    if (transcribe_status st_ = (expr); st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

// Logs and returns as well, which is why the switch cases in read_token_array need no break after
// it.
#define MOSS_REFUSE(...)                               \
  do {                                                 \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                   \
  } while (0)

// This and the two helpers below fix the label, so each line of read_hparams names only a key and
// a field.
transcribe_status u32(const gguf_context* ctx, const char* key, int32_t* out) {
  return require_kv_u32(ctx, key, kLabel, out);
}

transcribe_status f32(const gguf_context* ctx, const char* key, float* out) {
  return require_kv_f32(ctx, key, kLabel, out);
}

transcribe_status str(const gguf_context* ctx, const char* key, std::string* out) {
  return require_kv_str(ctx, key, kLabel, out);
}

// The instruction and its two token arrays: used only when both arrays are there.
void read_instruction_arrays(const gguf_context* ctx, Hparams* hp) {
  std::vector<int32_t> head, tail;
  // The reader gives 1 for an array that was read, 0 for a missing key and 2 for a wrong type.
  // Both arrays go to locals first, so a head without its tail never reaches hp.
  if (read_kv_i32_array(ctx, names::kInstructionHeadTokens, &head) == 1 &&
      read_kv_i32_array(ctx, names::kInstructionTailTokens, &tail) == 1) {
    hp->instruction_head_tokens = std::move(head);
    hp->instruction_tail_tokens = std::move(tail);
    return;
  }
  // Drops the instruction text too, so text and tokens are present together or not at all. A wrong
  // type ends here as well, without an error, unlike the required arrays.
  hp->instruction.clear();
  hp->instruction_head_tokens.clear();
  hp->instruction_tail_tokens.clear();
}

}  // namespace

transcribe_status read_token_array(const gguf_context* ctx, const char* key, std::vector<int32_t>* out) {
  switch (read_kv_i32_array(ctx, key, out)) {
    case 0: MOSS_REFUSE("moss: missing required KV %s", key);
    case 2: MOSS_REFUSE("moss: KV %s has wrong type (want i32 array)", key);
    default: break;
  }
  // An array that is present but empty counts as an error, so the prefix, suffix and digit arrays
  // hold at least one token once read.
  if (out->empty()) MOSS_REFUSE("moss: KV %s is an empty array", key);
  return TRANSCRIBE_OK;
}

transcribe_status read_optional_u32(const gguf_context* ctx, const char* key, int32_t* out) {
  // Only a wrong type is refused; a missing key gives TRANSCRIBE_OK, so the field needs a usable
  // default beforehand.
  if (read_kv_u32(ctx, key, out) == 2) MOSS_REFUSE("moss: \"%s\" has wrong type", key);
  return TRANSCRIBE_OK;
}

transcribe_status read_hparams(const gguf_context* ctx, Hparams* hp) {
  // Later failures can leave *hp partly filled, so its contents count only when the result is
  // TRANSCRIBE_OK.
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using namespace names;
  MOSS_TRY(u32(ctx, kEncNLayers, &hp->enc_n_layers));
  MOSS_TRY(u32(ctx, kEncDModel, &hp->enc_d_model));
  MOSS_TRY(u32(ctx, kEncNHeads, &hp->enc_n_heads));
  MOSS_TRY(u32(ctx, kEncFfnDim, &hp->enc_ffn_dim));
  MOSS_TRY(u32(ctx, kEncNumMelBins, &hp->enc_n_mels));
  MOSS_TRY(u32(ctx, kEncMaxSourcePositions, &hp->enc_max_positions));
  MOSS_TRY(str(ctx, kEncActivation, &hp->enc_activation));
  MOSS_TRY(u32(ctx, kAdaptorInputDim, &hp->adaptor_input_dim));
  MOSS_TRY(u32(ctx, kAudioMergeSize, &hp->merge));
  MOSS_TRY(u32(ctx, kDecNLayers, &hp->dec_n_layers));
  MOSS_TRY(u32(ctx, kDecHiddenSize, &hp->hidden));
  MOSS_TRY(u32(ctx, kDecIntermediateSize, &hp->intermediate));
  MOSS_TRY(u32(ctx, kDecNHeads, &hp->dec_n_heads));
  MOSS_TRY(u32(ctx, kDecNKvHeads, &hp->dec_n_kv_heads));
  MOSS_TRY(u32(ctx, kDecHeadDim, &hp->head_dim));
  MOSS_TRY(str(ctx, kDecHiddenAct, &hp->hidden_act));
  // These two must be above zero, which the reader enforces itself; check_hparams does not test
  // them again.
  MOSS_TRY(require_kv_positive_f32(ctx, kDecRmsNormEps, kLabel, &hp->rms_norm_eps));
  MOSS_TRY(require_kv_positive_f32(ctx, kDecRopeTheta, kLabel, &hp->rope_theta));
  MOSS_TRY(u32(ctx, kDecMaxPositions, &hp->max_positions));
  // A file without the key counts as tied, the one setting check_hparams accepts.
  MOSS_TRY(optional_kv_bool(ctx, kDecTieEmbeddings, kLabel, true, &hp->tie_embeddings));
  MOSS_TRY(u32(ctx, kDecVocabSize, &hp->vocab_size));
  MOSS_TRY(u32(ctx, kAudioTokenId, &hp->audio_token_id));
  MOSS_TRY(f32(ctx, kAudioTokensPerSecond, &hp->audio_tokens_per_second));
  MOSS_TRY(u32(ctx, kTimeMarkerEverySeconds, &hp->time_marker_every_seconds));
  MOSS_TRY(optional_kv_bool(ctx, kEnableTimeMarker, kLabel, true, &hp->enable_time_marker));
  MOSS_TRY(read_token_array(ctx, kPromptPrefixTokens, &hp->prefix_tokens));
  MOSS_TRY(read_token_array(ctx, kPromptSuffixTokens, &hp->suffix_tokens));
  MOSS_TRY(read_token_array(ctx, kDigitTokens, &hp->digit_tokens));
  MOSS_TRY(optional_kv_str(ctx, kPromptInstruction, kLabel, "", &hp->instruction));
  // Has to follow the read of the instruction text, since it clears that text when the token
  // arrays are incomplete.
  read_instruction_arrays(ctx, hp);
  // Tested here and not in check_hparams, so a struct filled by other means does not get this
  // check.
  if (hp->digit_tokens.size() != 10) {
    MOSS_REFUSE("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp->digit_tokens.size());
  }
  MOSS_TRY(str(ctx, kFeType, &hp->frontend_type));
  MOSS_TRY(u32(ctx, kFeNumMels, &hp->fe_num_mels));
  MOSS_TRY(u32(ctx, kFeSampleRate, &hp->fe_sample_rate));
  MOSS_TRY(u32(ctx, kFeNFft, &hp->fe_n_fft));
  MOSS_TRY(u32(ctx, kFeWinLength, &hp->fe_win_length));
  MOSS_TRY(u32(ctx, kFeHopLength, &hp->fe_hop_length));
  MOSS_TRY(str(ctx, kFeWindow, &hp->fe_window));
  MOSS_TRY(str(ctx, kFeNormalize, &hp->fe_normalize));
  MOSS_TRY(f32(ctx, kFeDither, &hp->fe_dither));
  MOSS_TRY(f32(ctx, kFePreEmphasis, &hp->fe_pre_emphasis));
  MOSS_TRY(f32(ctx, kFeFMin, &hp->fe_f_min));
  MOSS_TRY(f32(ctx, kFeFMax, &hp->fe_f_max));
  MOSS_TRY(optional_kv_str(ctx, kFePadMode, kLabel, "reflect", &hp->fe_pad_mode));
  MOSS_TRY(optional_kv_bool(ctx, kFeCenter, kLabel, true, &hp->fe_center));
  MOSS_TRY(optional_kv_str(ctx, kFeMelNorm, kLabel, "slaney", &hp->fe_mel_norm));
  MOSS_TRY(read_optional_u32(ctx, kFeChunkLength, &hp->fe_chunk_length));
  MOSS_TRY(read_optional_u32(ctx, kFeNSamples, &hp->fe_n_samples));
  MOSS_TRY(read_optional_u32(ctx, kFeNbMaxFrames, &hp->fe_nb_max_frames));
  return check_hparams(*hp);
}

transcribe_status check_hparams(const Hparams& hp) {
  using namespace names;
  // Must come before the divisibility test below, where a head count of zero would be a division
  // by zero.
  MOSS_TRY(check_positive_dims(kLabel, "encoder hparams",
                               {{kEncNLayers, hp.enc_n_layers},
                                {kEncDModel, hp.enc_d_model},
                                {kEncNHeads, hp.enc_n_heads},
                                {kEncFfnDim, hp.enc_ffn_dim},
                                {kEncNumMelBins, hp.enc_n_mels},
                                {kEncMaxSourcePositions, hp.enc_max_positions}}));
  // Each head takes an equal share of the width: 1024 over 16 heads gives 64, while 1000 over 16
  // is refused.
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    MOSS_REFUSE("moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  if (hp.enc_activation != "gelu") {
    MOSS_REFUSE("moss: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  }
  // Proves n_kv_heads and merge positive before the remainder and the products further down use
  // them.
  MOSS_TRY(check_positive_dims(kLabel, "decoder hparams",
                               {{kDecHiddenSize, hp.hidden},
                                {kDecNLayers, hp.dec_n_layers},
                                {kDecNHeads, hp.dec_n_heads},
                                {kDecNKvHeads, hp.dec_n_kv_heads},
                                {kDecHeadDim, hp.head_dim},
                                {kDecIntermediateSize, hp.intermediate},
                                {kDecMaxPositions, hp.max_positions},
                                {kDecVocabSize, hp.vocab_size},
                                {kAudioMergeSize, hp.merge}}));
  // Also proves the sample rate positive before the next check divides 1000.0 by it to get
  // milliseconds per sample.
  MOSS_TRY(check_frontend_sizes(kLabel,
                                {hp.fe_num_mels, hp.fe_sample_rate, hp.fe_n_fft, hp.fe_win_length, hp.fe_hop_length}));
  // Every chunk is filled to its length before its log-mel.
  MOSS_TRY(check_audio_span(kLabel, kFeNSamples, hp.fe_n_samples, 1000.0 / hp.fe_sample_rate));
  // The products are taken in 64 bits, so large values from a file cannot wrap around into a false
  // match. A hidden size of 1024 with merge 4 requires an input width of 4096.
  if (hp.merge < 1 || int64_t{hp.adaptor_input_dim} != int64_t{hp.hidden} * hp.merge) {
    MOSS_REFUSE("moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", hp.adaptor_input_dim, hp.hidden,
                hp.merge);
  }
  // The adaptor reads rows of `merge` encoder frames laid end to end: a width that disagrees
  // with the encoder's would only fail inside the graph.
  if (int64_t{hp.adaptor_input_dim} != int64_t{hp.enc_d_model} * hp.merge) {
    // Together with the test above, this forces the decoder's hidden size to equal the encoder's
    // d_model, since both times merge must give the same width.
    MOSS_REFUSE("moss: adaptor_input_dim (%d) != encoder d_model (%d) * merge (%d)", hp.adaptor_input_dim,
                hp.enc_d_model, hp.merge);
  }
  // Every key/value head serves a whole number of query heads: 16 over 8 gives 2 each, 16 over 6
  // is refused.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    MOSS_REFUSE("moss: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  }
  // Two names for one function, x · sigmoid(x), so both lead to the same graph.
  if (hp.hidden_act != "silu" && hp.hidden_act != "swish") {
    MOSS_REFUSE("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.hidden_act.c_str());
  }
  if (hp.frontend_type != "mel") MOSS_REFUSE("moss: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  if (!hp.tie_embeddings) {
    MOSS_REFUSE("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
  }
  // The encoder's input rows are the front end's mel bins.
  if (hp.fe_num_mels != hp.enc_n_mels) {
    MOSS_REFUSE("moss: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels, hp.enc_n_mels);
  }
  return TRANSCRIBE_OK;
}

transcribe_status check_token_ids(const Hparams& hp, int32_t n_vocab) {
  // Valid ids run from 0 to n_vocab - 1: with 100 tokens, 99 passes while 100 and -1 fail.
  auto inside = [n_vocab](int32_t id) { return id >= 0 && id < n_vocab; };
  if (!inside(hp.audio_token_id)) {
    MOSS_REFUSE("moss: audio_token_id %d outside the vocabulary (%d tokens)", hp.audio_token_id, n_vocab);
  }
  // Each key is paired with a pointer to its array, so nothing is copied and the error can name
  // both the key and the index. Empty instruction arrays pass, as the loop has nothing to test.
  const std::pair<const char*, const std::vector<int32_t>*> arrays[] = {
      {names::kPromptPrefixTokens, &hp.prefix_tokens},
      {names::kPromptSuffixTokens, &hp.suffix_tokens},
      {names::kDigitTokens, &hp.digit_tokens},
      {names::kInstructionHeadTokens, &hp.instruction_head_tokens},
      {names::kInstructionTailTokens, &hp.instruction_tail_tokens}};
  for (const auto& [key, ids] : arrays) {
    for (size_t i = 0; i < ids->size(); ++i) {
      if (!inside((*ids)[i])) {
        MOSS_REFUSE("moss: %s[%zu] = %d outside the vocabulary (%d tokens)", key, i, (*ids)[i], n_vocab);
      }
    }
  }
  return TRANSCRIBE_OK;
}

int64_t chunk_samples(const Hparams& hp) {
  // Without a positive sample count in the file, a chunk is 30 seconds: 16000 Hz gives 480000
  // samples. The sample rate is widened before the multiplication.
  return hp.fe_n_samples >= 1 ? int64_t{hp.fe_n_samples} : int64_t{hp.fe_sample_rate} * 30;
}

std::array<PartCount, 2> part_counts(const Hparams& hp) {
  // Each entry ties a tensor name prefix to the key and value that give its layer count, so a new
  // block family needs an entry here and a larger array size.
  return {{{"enc.blocks.", names::kEncNLayers, hp.enc_n_layers}, {"dec.blocks.", names::kDecNLayers, hp.dec_n_layers}}};
}

}  // namespace transcribe::moss
