/*
 * Turns the key-value metadata of a GGUF file into a CanaryHparams and refuses configurations the
 * canary model cannot run. read_hparams drives the load: it reads the sizes, flags, token ids,
 * languages and frontend settings in a fixed order, then runs final_checks on the filled struct.
 * The first failing step ends the load with its status, so the struct may then be only partly
 * filled. check_against_decoder is a second pass that read_hparams does not call; it compares
 * token ids and layer widths with the decoder's. The remaining functions are lookups that expect
 * an already loaded struct.
 */
#include "engine/models/canary/hparams.h"

#include <algorithm>
#include <cstring>

#include "engine/core/encoder_positions.h"
#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/canary/names.h"

namespace transcribe::canary {
namespace {

constexpr const char* kHparamsLabel = names::kArchitecture;

// Evaluates the expression once and returns its status from the enclosing function unless it is
// OK. The do/while wrapper makes the macro a single statement, so it can stand as the body of a
// for or if without braces.
#define CANARY_TRY(expr)                      \
  do {                                        \
    const transcribe_status st_ = (expr);     \
    if (st_ != TRANSCRIBE_OK) return st_;     \
  } while (0)

// Logs an error and returns the load error from the enclosing function, so it fits only in
// functions that return transcribe_status.
#define CANARY_FAIL(...)                                 \
  do {                                                   \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__);   \
    return TRANSCRIBE_ERR_GGUF_LOAD;                     \
  } while (0)

// Fills the special-token ids from a table that ties each key to a struct member, so a new token
// needs one more row rather than another block of code. An absent optional token is stored as -1,
// while a key of the wrong type fails the load even when the token is optional.
transcribe_status read_special(const gguf_context* ctx, CanarySpecialIds* s) {
  struct Key {
    const char* key;
    // Pointer to member: it names which field of the struct to fill, and is applied to the actual
    // object in the loop below.
    int32_t CanarySpecialIds::*field;
    bool required;
  };
  static constexpr Key kKeys[] = {
      {names::kStartOfTranscript, &CanarySpecialIds::startoftranscript, true},
      {names::kEndOfText, &CanarySpecialIds::endoftext, true},
      {names::kPad, &CanarySpecialIds::pad, true},
      {names::kStartOfContext, &CanarySpecialIds::startofcontext, false},
      {names::kNoSpeech, &CanarySpecialIds::nospeech, false},
      {names::kPnc, &CanarySpecialIds::pnc, false},
      {names::kNoPnc, &CanarySpecialIds::nopnc, false},
      {names::kItn, &CanarySpecialIds::itn, false},
      {names::kNoItn, &CanarySpecialIds::noitn, false},
      {names::kTimestamp, &CanarySpecialIds::timestamp, false},
      {names::kNoTimestamp, &CanarySpecialIds::notimestamp, false},
      {names::kDiarize, &CanarySpecialIds::diarize, false},
      {names::kNoDiarize, &CanarySpecialIds::nodiarize, false},
      {names::kSpkChange, &CanarySpecialIds::spkchange, false},
      {names::kAudioSeparator, &CanarySpecialIds::audioseparator, false},
      {names::kTranscribe, &CanarySpecialIds::transcribe, false},
      {names::kTranslate, &CanarySpecialIds::translate, false},
  };
  for (const Key& k : kKeys) {
    int32_t v = -1;
    // The reader's result has three cases here: 1 means the value was read, 0 that the key is
    // absent, and 2 that it has another type.
    const int got = read_kv_int(ctx, k.key, &v);
    if (got == 2) {
      if (k.required) CANARY_FAIL("%s: special-token KV %s has wrong type", kHparamsLabel, k.key);
      CANARY_FAIL("%s: optional special-token KV %s has wrong type", kHparamsLabel, k.key);
    }
    if (got == 0 && k.required) CANARY_FAIL("%s: required special-token KV missing: %s", kHparamsLabel, k.key);
    // Writes the field in both cases, so an id left from an earlier use of the struct cannot
    // survive when the key is absent.
    s->*k.field = got == 1 ? v : -1;
  }
  return TRANSCRIBE_OK;
}

// Builds the per-language table of offsets and sizes from three parallel arrays, where entry i of
// each describes the same language. It reads hp->single_sp, so that flag must be loaded first;
// when it is set, the table stays empty.
void read_aggregate(const gguf_context* ctx, CanaryHparams* hp) {
  hp->aggregate.clear();
  if (hp->single_sp) return;
  std::vector<std::string> codes;
  if (read_kv_str_array(ctx, names::kLangCodes, &codes) != 1) return;
  std::vector<int32_t> offsets, sizes;
  // Missing, mistyped or mismatched companions leave no table, without a message.
  if (read_kv_i32_array(ctx, names::kLangOffsets, &offsets) != 1 ||
      read_kv_i32_array(ctx, names::kLangSizes, &sizes) != 1 || offsets.size() != codes.size() ||
      sizes.size() != codes.size()) {
    return;
  }
  // The length checks above make indexing all three arrays with i valid.
  for (size_t i = 0; i < codes.size(); ++i) hp->aggregate.push_back({codes[i], offsets[i], sizes[i]});
}

// Gathers language codes from two lists, the model's own first and the general one after it, then
// looks up a token id for each distinct code. A list that is absent or mistyped is skipped. A code
// without an id key is dropped, so language_token_id later reports -1 for it; an id key of the
// wrong type fails the load.
transcribe_status read_languages(const gguf_context* ctx, CanaryHparams* hp) {
  std::vector<std::string> candidates, list;
  if (read_kv_str_array(ctx, names::kLangCodes, &list) == 1) candidates = list;
  list.clear();
  if (read_kv_str_array(ctx, names::kGeneralLanguages, &list) == 1) {
    candidates.insert(candidates.end(), list.begin(), list.end());
  }
  hp->languages.clear();
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& code = candidates[i];
    // Searches only the entries before i, so the first occurrence of a code is kept. With en, de,
    // en, the entry at i = 2 is found at index 0 and skipped, which prevents a second entry for
    // en.
    if (std::find(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i), code) !=
        candidates.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    const std::string key = std::string(names::kLangIdPrefix) + code + names::kLangIdSuffix;
    int32_t id = -1;
    const int got = read_kv_int(ctx, key.c_str(), &id);
    if (got == 2) CANARY_FAIL("%s: %s wrong type", kHparamsLabel, key.c_str());
    if (got == 1) hp->languages.emplace_back(code, id);
  }
  return TRANSCRIBE_OK;
}

transcribe_status read_frontend(const gguf_context* ctx, CanaryHparams* hp) {
  CANARY_TRY(require_kv_str(ctx, names::kFrontendType, kHparamsLabel, &hp->frontend_type));
  CANARY_TRY(require_kv_u32(ctx, names::kFrontendNumMels, kHparamsLabel, &hp->num_mels));
  CANARY_TRY(require_kv_u32(ctx, names::kFrontendSampleRate, kHparamsLabel, &hp->sample_rate));
  CANARY_TRY(require_kv_u32(ctx, names::kFrontendNFft, kHparamsLabel, &hp->n_fft));
  CANARY_TRY(require_kv_u32(ctx, names::kFrontendWinLength, kHparamsLabel, &hp->win_length));
  CANARY_TRY(require_kv_u32(ctx, names::kFrontendHopLength, kHparamsLabel, &hp->hop_length));
  CANARY_TRY(require_kv_str(ctx, names::kFrontendWindow, kHparamsLabel, &hp->window));
  CANARY_TRY(require_kv_str(ctx, names::kFrontendNormalize, kHparamsLabel, &hp->normalize));
  CANARY_TRY(require_kv_f32(ctx, names::kFrontendDither, kHparamsLabel, &hp->dither));
  CANARY_TRY(require_kv_f32(ctx, names::kFrontendPreEmphasis, kHparamsLabel, &hp->pre_emphasis));
  CANARY_TRY(require_kv_f32(ctx, names::kFrontendFMin, kHparamsLabel, &hp->f_min));
  CANARY_TRY(require_kv_f32(ctx, names::kFrontendFMax, kHparamsLabel, &hp->f_max));
  // Padding is the one optional frontend setting: without the key it becomes "reflect", which
  // final_checks accepts along with "constant".
  return optional_kv_str(ctx, names::kFrontendPadMode, kHparamsLabel, "reflect", &hp->pad_mode);
}

// Checks the loaded values against each other and against what is implemented. Order matters: the
// size checks come before the arithmetic that uses those sizes as divisors.
transcribe_status final_checks(const CanaryHparams& hp) {
  CANARY_TRY(check_positive_dims(kHparamsLabel, "encoder hparams",
                                 {{names::kEncNLayers, hp.enc_n_layers},
                                  {names::kEncDModel, hp.enc_d_model},
                                  {names::kEncNHeads, hp.enc_n_heads},
                                  {names::kEncDFf, hp.enc_d_ff},
                                  {names::kEncConvKernel, hp.conv_kernel},
                                  {names::kEncSubsamplingFactor, hp.subsampling_factor},
                                  {names::kEncSubsamplingChannels, hp.subsampling_channels}}));
  // Each head takes an equal share of the width: 1024 over 8 heads gives 128 each, whereas 1000
  // over 16 leaves a remainder of 8 and is refused. The positive-size check above must stay first,
  // since a modulo by zero is undefined.
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    CANARY_FAIL("canary: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  CANARY_TRY(check_positive_dims(kHparamsLabel, "decoder hparams",
                                 {{names::kDecNLayers, hp.dec_n_layers},
                                  {names::kDecDModel, hp.dec_d_model},
                                  {names::kDecNHeads, hp.dec_n_heads},
                                  {names::kDecDFf, hp.dec_d_ff},
                                  {names::kDecMaxPosition, hp.max_position},
                                  {names::kDecVocabSize, hp.vocab_size}}));
  if (hp.dec_d_model % hp.dec_n_heads != 0) {
    CANARY_FAIL("canary: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  }
  if (hp.activation != "relu" && hp.activation != "silu" && hp.activation != "swish") {
    CANARY_FAIL("canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                hp.activation.c_str());
  }
  CANARY_TRY(
      check_frontend_sizes(kHparamsLabel, {hp.num_mels, hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length}));
  // The last argument is the audio time one encoder position covers, in milliseconds. For example,
  // subsampling 8, hop 160 and 16000 samples per second give 1000 * 8 * 160 / 16000 = 80 ms.
  // Starting from 1000.0 keeps the calculation in floating point, so fractions are not cut off.
  CANARY_TRY(check_encoder_positions(kHparamsLabel, names::kEncPosEmbMaxLen, hp.pos_emb_max_len,
                                     1000.0 * hp.subsampling_factor * hp.hop_length / hp.sample_rate));
  if (hp.frontend_type != "mel") CANARY_FAIL("canary: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann") CANARY_FAIL("canary: unsupported frontend window \"%s\" (only \"hann\")", hp.window.c_str());
  if (hp.normalize != "per_feature") CANARY_FAIL("canary: unsupported frontend normalize \"%s\"", hp.normalize.c_str());
  // A power of two has a single set bit, and subtracting one clears it: 512 & 511 is 0, while 400
  // & 399 is 384 and fails. Zero would pass this test too, so it does not replace a check for
  // positive size.
  if ((hp.n_fft & (hp.n_fft - 1)) != 0) CANARY_FAIL("canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
  if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
    CANARY_FAIL("canary: unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
  }
  if (hp.prompt_format != "canary" && hp.prompt_format != "canary2") {
    CANARY_FAIL("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")", hp.prompt_format.c_str());
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// Null arguments return the invalid-argument status without a log message.
transcribe_status read_hparams(const gguf_context* ctx, CanaryHparams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  static constexpr std::pair<const char*, int32_t CanaryHparams::*> kSizes[] = {
      {names::kEncNLayers, &CanaryHparams::enc_n_layers},
      {names::kEncDModel, &CanaryHparams::enc_d_model},
      {names::kEncNHeads, &CanaryHparams::enc_n_heads},
      {names::kEncDFf, &CanaryHparams::enc_d_ff},
      {names::kEncConvKernel, &CanaryHparams::conv_kernel},
      {names::kEncSubsamplingFactor, &CanaryHparams::subsampling_factor},
      {names::kEncSubsamplingChannels, &CanaryHparams::subsampling_channels},
      {names::kEncPosEmbMaxLen, &CanaryHparams::pos_emb_max_len},
  };
  for (const auto& [key, field] : kSizes) CANARY_TRY(require_kv_u32(ctx, key, kHparamsLabel, &(hp->*field)));
  CANARY_TRY(optional_kv_bool(ctx, names::kEncUseBias, kHparamsLabel, false, &hp->use_bias));
  static constexpr std::pair<const char*, int32_t CanaryHparams::*> kDecoder[] = {
      {names::kDecNLayers, &CanaryHparams::dec_n_layers},
      {names::kDecDModel, &CanaryHparams::dec_d_model},
      {names::kDecNHeads, &CanaryHparams::dec_n_heads},
      {names::kDecDFf, &CanaryHparams::dec_d_ff},
      {names::kDecMaxPosition, &CanaryHparams::max_position},
      {names::kDecVocabSize, &CanaryHparams::vocab_size},
  };
  for (const auto& [key, field] : kDecoder) CANARY_TRY(require_kv_u32(ctx, key, kHparamsLabel, &(hp->*field)));
  CANARY_TRY(require_kv_str(ctx, names::kDecActivation, kHparamsLabel, &hp->activation));
  // Unlike the other optional flags, this one defaults to true when its key is absent.
  CANARY_TRY(optional_kv_bool(ctx, names::kDecPreLn, kHparamsLabel, true, &hp->pre_ln));
  CANARY_TRY(optional_kv_bool(ctx, names::kDecLearnPositions, kHparamsLabel, false, &hp->learn_positional_encodings));
  CANARY_TRY(optional_kv_bool(ctx, names::kDecEncDecProj, kHparamsLabel, false, &hp->encoder_decoder_proj));
  CANARY_TRY(require_kv_str(ctx, names::kPromptFormat, kHparamsLabel, &hp->prompt_format));
  CANARY_TRY(optional_kv_bool(ctx, names::kSingleSp, kHparamsLabel, false, &hp->single_sp));
  // Must follow the read of single_sp just above, which decides whether the table is built at all.
  read_aggregate(ctx, hp);
  CANARY_TRY(read_special(ctx, &hp->special));
  CANARY_TRY(read_languages(ctx, hp));
  hp->translation_pairs.clear();
  // Only a wrong type is an error. A missing key leaves the list empty, which
  // translation_pair_advertised treats as no restriction.
  if (read_kv_str_array(ctx, names::kTranslationPairs, &hp->translation_pairs) == 2) {
    CANARY_FAIL("%s: stt.translation.pairs wrong type", kHparamsLabel);
  }
  CANARY_TRY(read_frontend(ctx, hp));
  return final_checks(*hp);
}

// Relies on vocab_size, the special ids and the languages being loaded already, so call it after
// read_hparams has succeeded.
transcribe_status check_against_decoder(const CanaryHparams& hp) {
  const CanarySpecialIds& s = hp.special;
  const std::pair<const char*, int32_t> ids[] = {
      {names::kStartOfTranscript, s.startoftranscript},
      {names::kEndOfText, s.endoftext},
      {names::kPad, s.pad},
      {names::kStartOfContext, s.startofcontext},
      {names::kPnc, s.pnc},
      {names::kNoPnc, s.nopnc},
      {names::kNoItn, s.noitn},
      {names::kNoTimestamp, s.notimestamp},
      {names::kNoDiarize, s.nodiarize},
      {names::kTranscribe, s.transcribe},
      {names::kTranslate, s.translate},
  };
  // A prompt id past the embedding's rows would make the lookup read outside the tensor.
  for (const auto& [key, id] : ids) {
    // Lets -1 through because it marks an absent optional token. With a vocabulary of 5000, ids
    // from 0 to 4999 pass and 5000 fails.
    if (id >= hp.vocab_size || id < -1) {
      CANARY_FAIL("canary: %s = %d is outside the decoder's %d-token vocabulary", key, id, hp.vocab_size);
    }
  }
  for (const auto& [code, id] : hp.languages) {
    // Stricter than the test above: languages without an id were never added to the list, so -1
    // has no meaning here.
    if (id < 0 || id >= hp.vocab_size) {
      CANARY_FAIL("canary: language '%s' token id %d is outside the decoder's %d-token vocabulary (%s%s%s)",
                  code.c_str(), id, hp.vocab_size, names::kLangIdPrefix, code.c_str(), names::kLangIdSuffix);
    }
  }
  // Without a projection between them, encoder output enters the decoder at its own width, so the
  // two widths must be equal.
  if (!hp.encoder_decoder_proj && hp.enc_d_model != hp.dec_d_model) {
    CANARY_FAIL("canary: encoder width %d differs from decoder width %d and the file has no %s", hp.enc_d_model,
                hp.dec_d_model, names::kDecEncDecProj);
  }
  return TRANSCRIBE_OK;
}

// Uses the same position count and time scale that final_checks passes to its position check.
int64_t max_audio_ms(const CanaryHparams& hp) {
  return positions_audio_ms(hp.pos_emb_max_len, hp.subsampling_factor, hp.hop_length, hp.sample_rate);
}

// Compares codes exactly and case-sensitively, so "EN" does not match "en". A null or unknown code
// gives -1, which callers must test for before using the result as a token id.
int32_t language_token_id(const CanaryHparams& hp, const char* code) {
  if (code == nullptr) return -1;
  for (const auto& [c, id] : hp.languages) {
    if (c == code) return id;
  }
  return -1;
}

bool translation_pair_advertised(const CanaryHparams& hp, const char* source, const char* target) {
  // An empty list means the file states no pairs, so every request is accepted, even one with null
  // codes. This test therefore has to come before the null check.
  if (hp.translation_pairs.empty()) return true;
  if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
  // Entries are matched as source, ">" and target, so en and de look for "en>de". Direction
  // counts: "de>en" is a separate entry.
  const std::string pair = std::string(source) + ">" + target;
  return std::find(hp.translation_pairs.begin(), hp.translation_pairs.end(), pair) != hp.translation_pairs.end();
}

// Ties each tensor-name prefix to the key that declares its layer count and to the loaded count,
// encoder first and decoder second.
std::array<PartCount, 2> part_counts(const CanaryHparams& hp) {
  return {{{"enc.blocks.", names::kEncNLayers, hp.enc_n_layers}, {"dec.layer.", names::kDecNLayers, hp.dec_n_layers}}};
}

}  // namespace transcribe::canary
