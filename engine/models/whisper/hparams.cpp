/*
 * Turns the keys of a GGUF file into one WhisperHParams record and refuses settings the whisper
 * code does not support. read_hparams is the entry: it reads the encoder, decoder and token keys,
 * then the front-end and capability keys, then checks the shapes, and last checks the token ids
 * against the vocabulary. The readers only fill the record and the checks only look at it, so a
 * record filled in another way can go through the same checks. The first failure leaves the
 * function at hand and travels up as its status.
 */
#include "engine/models/whisper/hparams.h"

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/whisper/names.h"

namespace transcribe::whisper {
namespace {

constexpr const char* kWhisperLabel = names::kArchitecture;

// Logs one line and returns from the function that uses it, so it fits only in functions that
// return transcribe_status. The do/while makes it a single statement, which lets it stand after an
// `if` without braces.
#define WH_ERR(...)                                    \
  do {                                                 \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                   \
  } while (0)

// Evaluates `expr` once and leaves the enclosing function on any status but OK. The value is kept
// in st_, so a call is not run a second time to return its error.
#define WH_TRY(expr)                      \
  do {                                    \
    const transcribe_status st_ = (expr); \
    if (st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

// What the read_kv_* readers return for a key that is present with another type. The optional
// helpers below test for this value alone, so every other result, an absent key included, counts
// as success.
constexpr int kKvWrongType = 2;

// An optional UINT32 key: absent keeps the default.
transcribe_status whisper_optional_u32(const gguf_context* ctx, const char* key, int32_t* out) {
  if (read_kv_u32(ctx, key, out) == kKvWrongType) WH_ERR("%s: KV %s has wrong type", kWhisperLabel, key);
  return TRANSCRIBE_OK;
}

// As above for a float: `out` keeps its value when the key is absent, so the caller must put the
// default there first.
transcribe_status whisper_optional_f32(const gguf_context* ctx, const char* key, float* out) {
  if (read_kv_f32(ctx, key, out) == kKvWrongType) WH_ERR("%s: KV %s has wrong type", kWhisperLabel, key);
  return TRANSCRIBE_OK;
}

// Clearing first drops ids left from an earlier fill of the record, so a file without the key ends
// with an empty list and no error.
transcribe_status whisper_optional_ids(const gguf_context* ctx, const char* key, std::vector<int32_t>* out) {
  out->clear();
  if (read_kv_i32_array(ctx, key, out) == kKvWrongType) {
    WH_ERR("%s: KV %s has wrong type (expected int32 array)", kWhisperLabel, key);
  }
  return TRANSCRIBE_OK;
}

// The first key that fails ends the read, so the order of the reads decides which one is reported.
// Fields read before it stay filled.
transcribe_status read_model_keys(const gguf_context* ctx, WhisperHParams* hp) {
  using namespace names;
  // Each row pairs a key with a pointer to an int32 member, and `hp->*field` picks that member of
  // the record. One more required size takes one more row and no other code.
  static constexpr std::pair<const char*, int32_t WhisperHParams::*> kEncoder[] = {
      {kEncNLayers, &WhisperHParams::enc_n_layers},   {kEncDModel, &WhisperHParams::enc_d_model},
      {kEncNHeads, &WhisperHParams::enc_n_heads},     {kEncFfnDim, &WhisperHParams::enc_ffn_dim},
      {kEncNumMelBins, &WhisperHParams::num_mel_bins}, {kEncMaxSourcePositions, &WhisperHParams::max_source_positions},
  };
  for (const auto& [key, field] : kEncoder) WH_TRY(require_kv_u32(ctx, key, kWhisperLabel, &(hp->*field)));
  WH_TRY(require_kv_str(ctx, kEncActivation, kWhisperLabel, &hp->enc_activation));
  static constexpr std::pair<const char*, int32_t WhisperHParams::*> kDecoder[] = {
      {kDecNLayers, &WhisperHParams::dec_n_layers},
      {kDecDModel, &WhisperHParams::dec_d_model},
      {kDecNHeads, &WhisperHParams::dec_n_heads},
      {kDecFfnDim, &WhisperHParams::dec_ffn_dim},
      {kDecMaxTargetPositions, &WhisperHParams::max_target_positions},
      {kDecVocabSize, &WhisperHParams::vocab_size},
  };
  for (const auto& [key, field] : kDecoder) WH_TRY(require_kv_u32(ctx, key, kWhisperLabel, &(hp->*field)));
  WH_TRY(require_kv_str(ctx, kDecActivation, kWhisperLabel, &hp->dec_activation));
  // Absent keys give true here and false on the next line, the only values check_hparams accepts.
  // A file therefore fails on these two only when it states the opposite.
  WH_TRY(optional_kv_bool(ctx, kDecTieWordEmbeddings, kWhisperLabel, true, &hp->tie_word_embeddings));
  WH_TRY(optional_kv_bool(ctx, kDecScaleEmbedding, kWhisperLabel, false, &hp->scale_embedding));
  WH_TRY(require_kv_u32(ctx, kDecoderStartTokenId, kWhisperLabel, &hp->decoder_start_token_id));
  WH_TRY(require_kv_u32(ctx, kNoTimestampsTokenId, kWhisperLabel, &hp->no_timestamps_token_id));
  // −1 marks an id the file does not name. It must be set before the optional reads, which leave a
  // field alone when its key is absent.
  hp->sot_token_id = hp->transcribe_token_id = hp->translate_token_id = hp->prev_sot_token_id = -1;
  WH_TRY(whisper_optional_u32(ctx, kSotTokenId, &hp->sot_token_id));
  WH_TRY(whisper_optional_u32(ctx, kTranscribeTokenId, &hp->transcribe_token_id));
  WH_TRY(whisper_optional_u32(ctx, kTranslateTokenId, &hp->translate_token_id));
  WH_TRY(whisper_optional_u32(ctx, kPrevSotTokenId, &hp->prev_sot_token_id));
  // A file without a sot id uses the decoder start id: with a start id of 50258 and no sot key,
  // both are 50258. The other three ids have no fallback and stay −1.
  if (hp->sot_token_id == -1) hp->sot_token_id = hp->decoder_start_token_id;
  WH_TRY(whisper_optional_ids(ctx, kSuppressTokens, &hp->suppress_tokens));
  WH_TRY(whisper_optional_ids(ctx, kBeginSuppressTokens, &hp->begin_suppress_tokens));
  return TRANSCRIBE_OK;
}

transcribe_status read_frontend_keys(const gguf_context* ctx, WhisperHParams* hp) {
  using namespace names;
  WH_TRY(require_kv_str(ctx, kFrontendType, kWhisperLabel, &hp->fe_type));
  static constexpr std::pair<const char*, int32_t WhisperHParams::*> kSizes[] = {
      {kFrontendNumMels, &WhisperHParams::fe_num_mels},   {kFrontendSampleRate, &WhisperHParams::fe_sample_rate},
      {kFrontendNFft, &WhisperHParams::fe_n_fft},         {kFrontendWinLength, &WhisperHParams::fe_win_length},
      {kFrontendHopLength, &WhisperHParams::fe_hop_length},
  };
  for (const auto& [key, field] : kSizes) WH_TRY(require_kv_u32(ctx, key, kWhisperLabel, &(hp->*field)));
  WH_TRY(require_kv_str(ctx, kFrontendWindow, kWhisperLabel, &hp->fe_window));
  WH_TRY(require_kv_str(ctx, kFrontendNormalize, kWhisperLabel, &hp->fe_normalize));
  // The defaults go in before the optional reads, which overwrite only what the file holds.
  // Without this a reused record would keep the values of the file before.
  hp->fe_dither = hp->fe_pre_emphasis = hp->fe_f_min = 0.0f;
  hp->fe_f_max = 8000.0f;
  WH_TRY(whisper_optional_f32(ctx, kFrontendDither, &hp->fe_dither));
  WH_TRY(whisper_optional_f32(ctx, kFrontendPreEmphasis, &hp->fe_pre_emphasis));
  WH_TRY(whisper_optional_f32(ctx, kFrontendFMin, &hp->fe_f_min));
  WH_TRY(whisper_optional_f32(ctx, kFrontendFMax, &hp->fe_f_max));
  WH_TRY(optional_kv_str(ctx, kFrontendPadMode, kWhisperLabel, "reflect", &hp->fe_pad_mode));
  WH_TRY(optional_kv_bool(ctx, kFrontendCenter, kWhisperLabel, true, &hp->fe_center));
  WH_TRY(optional_kv_str(ctx, kFrontendMelNorm, kWhisperLabel, "slaney", &hp->fe_mel_norm));
  // Zeroed first, so a 0 after the reads means that the file gave no value of its own.
  hp->chunk_length = hp->n_samples = hp->nb_max_frames = 0;
  WH_TRY(whisper_optional_u32(ctx, kFrontendChunkLength, &hp->chunk_length));
  WH_TRY(whisper_optional_u32(ctx, kFrontendNSamples, &hp->n_samples));
  WH_TRY(whisper_optional_u32(ctx, kFrontendNbMaxFrames, &hp->nb_max_frames));
  WH_TRY(optional_kv_bool(ctx, kCapLangDetect, kWhisperLabel, false, &hp->cap_lang_detect));
  WH_TRY(optional_kv_bool(ctx, kCapTranslate, kWhisperLabel, false, &hp->cap_translate));
  WH_TRY(optional_kv_bool(ctx, kCapTimestamps, kWhisperLabel, false, &hp->cap_timestamps));
  return TRANSCRIBE_OK;
}

}  // namespace

// Only reads the record and stops at the first rule it breaks. The plain size checks come before
// the ones that divide by those sizes.
transcribe_status check_hparams(const WhisperHParams& hp) {
  using namespace names;
  WH_TRY(check_positive_dims(kWhisperLabel, "encoder hparams",
                             {{kEncNLayers, hp.enc_n_layers},
                              {kEncDModel, hp.enc_d_model},
                              {kEncNHeads, hp.enc_n_heads},
                              {kEncFfnDim, hp.enc_ffn_dim},
                              {kEncNumMelBins, hp.num_mel_bins},
                              {kEncMaxSourcePositions, hp.max_source_positions}}));
  // Each head works on d_model / n_heads values, so nothing may be left over: 384 over 6 heads
  // gives 64 each, while 384 over 5 leaves 4 and is refused. A head count of 0 must be caught
  // above, or this line would divide by zero.
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    WH_ERR("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  WH_TRY(check_positive_dims(kWhisperLabel, "decoder hparams",
                             {{kDecNLayers, hp.dec_n_layers},
                              {kDecDModel, hp.dec_d_model},
                              {kDecNHeads, hp.dec_n_heads},
                              {kDecFfnDim, hp.dec_ffn_dim},
                              {kDecMaxTargetPositions, hp.max_target_positions},
                              {kDecVocabSize, hp.vocab_size}}));
  if (hp.dec_d_model % hp.dec_n_heads != 0) {
    WH_ERR("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  }
  if (hp.enc_d_model != hp.dec_d_model) {
    WH_ERR("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch", hp.enc_d_model,
           hp.dec_d_model);
  }
  if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu") {
    WH_ERR("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", hp.enc_activation.c_str(),
           hp.dec_activation.c_str());
  }
  if (!hp.tie_word_embeddings) {
    WH_ERR("whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in "
           "the catalog)");
  }
  if (hp.scale_embedding) {
    WH_ERR("whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
           "sqrt(d_model) embed scale)");
  }
  // 0 is a valid id, so only negative ones are refused here. The upper bound is left to
  // check_special_ids.
  if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0) {
    WH_ERR("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
  }
  // Stays ahead of the two span checks, which divide by the sample rate.
  WH_TRY(check_frontend_sizes(kWhisperLabel,
                              {hp.fe_num_mels, hp.fe_sample_rate, hp.fe_n_fft, hp.fe_win_length, hp.fe_hop_length}));
  // A run pads every short clip to the window and the encoder takes its frames whole.
  WH_TRY(check_audio_span(kWhisperLabel, kFrontendNSamples, hp.n_samples, 1000.0 / hp.fe_sample_rate));
  // The last argument is the milliseconds one unit lasts. With a hop of 160 at 16,000 Hz a frame
  // is 1000 × 160 / 16000 = 10 ms, so 3,000 frames are 30 s; a sample is 0.0625 ms, and 480,000
  // samples are the same 30 s.
  WH_TRY(check_audio_span(kWhisperLabel, kFrontendNbMaxFrames, hp.nb_max_frames,
                          1000.0 * hp.fe_hop_length / hp.fe_sample_rate));
  if (hp.fe_win_length != hp.fe_n_fft) {
    WH_ERR("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported", hp.fe_win_length,
           hp.fe_n_fft);
  }
  // The front end's mel rows are the encoder's input channels, so 128 rows cannot feed an encoder
  // made for 80.
  if (hp.fe_num_mels != hp.num_mel_bins) {
    WH_ERR("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels, hp.num_mel_bins);
  }
  if (hp.fe_type != "mel") WH_ERR("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
  if (hp.fe_window != "hann" && hp.fe_window != "hann_periodic") {
    WH_ERR("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
           hp.fe_window.c_str());
  }
  if (hp.fe_normalize != "whisper_logmel") {
    WH_ERR("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
           hp.fe_normalize.c_str());
  }
  if (hp.fe_mel_norm != "slaney") {
    WH_ERR("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)", hp.fe_mel_norm.c_str());
  }
  if (hp.fe_pad_mode != "reflect") {
    WH_ERR("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)", hp.fe_pad_mode.c_str());
  }
  if (!hp.fe_center) WH_ERR("whisper: non-centered STFT is not supported");
  // An exact comparison is enough: 0.0 has an exact float form, and read_frontend_keys stores just
  // that when the key is absent.
  if (hp.fe_dither != 0.0f) {
    WH_ERR("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
           static_cast<double>(hp.fe_dither));
  }
  return TRANSCRIBE_OK;
}

transcribe_status check_special_ids(const WhisperHParams& hp) {
  struct SpecialId {
    const char* what;
    int32_t id;
    bool required;  // optional ones are −1 when the file has no such token, and never fed then
  };
  // sot_token_id can be required because read_model_keys has already replaced a missing one with
  // the decoder start id.
  const SpecialId ids[] = {
      {"decoder_start_token_id", hp.decoder_start_token_id, true},
      {"sot_token_id", hp.sot_token_id, true},
      {"no_timestamps_token_id", hp.no_timestamps_token_id, true},
      {"transcribe_token_id", hp.transcribe_token_id, false},
      {"translate_token_id", hp.translate_token_id, false},
      {"prev_sot_token_id", hp.prev_sot_token_id, false},
  };
  for (const SpecialId& s : ids) {
    // Only −1 in an optional id means absent. A different negative value, or −1 in a required id,
    // goes on to the range test and fails there.
    if (!s.required && s.id == -1) continue;
    // With a vocab_size of 51,865 the last id that passes is 51,864.
    if (!in_vocab(hp, s.id)) {
      WH_ERR("whisper: %s %d is outside the vocabulary (vocab_size %d)", s.what, s.id, hp.vocab_size);
    }
  }
  return TRANSCRIBE_OK;
}

// After an error `hp` holds a mix of new and old fields, so a caller may use it only when the
// status is OK.
transcribe_status read_hparams(const gguf_context* ctx, WhisperHParams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  WH_TRY(read_model_keys(ctx, hp));
  WH_TRY(read_frontend_keys(ctx, hp));
  WH_TRY(check_hparams(*hp));
  // Comes last because its bound, vocab_size, has been through the size checks by then.
  return check_special_ids(*hp);
}

#undef WH_ERR
#undef WH_TRY

// Ties each tensor name prefix to the key that counts its blocks and to the count itself, so a
// caller needs no knowledge of whisper's names.
std::array<PartCount, 2> part_counts(const WhisperHParams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.enc_n_layers}, {"dec.blocks.", names::kDecNLayers, hp.dec_n_layers}}};
}

}  // namespace transcribe::whisper
