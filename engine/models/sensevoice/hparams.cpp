/*
 * Fills SenseVoiceHParams from the model file's keys and refuses a file whose values this model
 * cannot run with. Reading and checking are separate phases: a chain of table-driven reads stops
 * at the first bad key, and the checks on ranges, on relations between fields and on supported
 * names start only once everything has been read. The block counts accepted here are later handed
 * out by part_counts, which the load compares with the parts the file holds.
 */
#include "engine/models/sensevoice/hparams.h"

#include <initializer_list>
#include <utility>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/models/sensevoice/names.h"

namespace transcribe::sensevoice {
namespace {

constexpr const char* kSenseVoiceLabel = names::kArchitecture;

// Leaves the enclosing function with the failing status, so it fits only functions that return
// transcribe_status. The do/while form makes it one statement, and expr is evaluated once. Commas
// in a braced list are harmless as long as they sit inside the parentheses of the call passed as
// expr.
#define SENSEVOICE_TRY(expr)                                              \
  do {                                                                    \
    if (transcribe_status st_ = (expr); st_ != TRANSCRIBE_OK) return st_; \
  } while (0)

// Logs one line and returns from the enclosing function, so code after a refused condition can
// rely on the condition being false.
#define SENSEVOICE_REFUSE(...)                        \
  do {                                                \
    transcribe_log(TRANSCRIBE_LOG_ERROR, __VA_ARGS__); \
    return TRANSCRIBE_ERR_GGUF_LOAD;                  \
  } while (0)

using SvIntField = std::pair<const char*, int32_t SenseVoiceHParams::*>;

// Each entry pairs a key with a pointer to a member, and hp->*field picks the field to write. The
// loop stops at the first failure, so the fields before it are already set and the later ones keep
// their old values.
transcribe_status read_sv_ints(const gguf_context* ctx, std::initializer_list<SvIntField> fields,
                               SenseVoiceHParams* hp) {
  for (const auto& [key, field] : fields) {
    if (transcribe_status st = require_kv_u32(ctx, key, kSenseVoiceLabel, &(hp->*field)); st != TRANSCRIBE_OK) {
      return st;
    }
  }
  return TRANSCRIBE_OK;
}

using SvStrField = std::pair<const char*, std::string SenseVoiceHParams::*>;

// The string counterpart of read_sv_ints, with the same stop at the first failure.
transcribe_status read_sv_strs(const gguf_context* ctx, std::initializer_list<SvStrField> fields,
                               SenseVoiceHParams* hp) {
  for (const auto& [key, field] : fields) {
    if (transcribe_status st = require_kv_str(ctx, key, kSenseVoiceLabel, &(hp->*field)); st != TRANSCRIBE_OK) {
      return st;
    }
  }
  return TRANSCRIBE_OK;
}

// The prefix ids index the 16-row prefix embedding: a larger one would read past it in every run.
transcribe_status check_special_ids(const SenseVoiceHParams& hp) {
  const std::pair<const char*, int32_t> ids[] = {
      {names::kSpecialLangAuto, hp.lang_auto}, {names::kSpecialLangZh, hp.lang_zh},
      {names::kSpecialLangEn, hp.lang_en},     {names::kSpecialLangYue, hp.lang_yue},
      {names::kSpecialLangJa, hp.lang_ja},     {names::kSpecialLangKo, hp.lang_ko},
      {names::kSpecialLangNospeech, hp.lang_nospeech}, {names::kSpecialWithItn, hp.withitn},
      {names::kSpecialWoItn, hp.woitn}};
  for (const auto& [key, id] : ids) {
    // Rows count from 0, so with 16 rows an id of 15 passes and 16 is refused.
    if (id >= kPrefixRows) {
      SENSEVOICE_REFUSE("sensevoice: %s=%d is outside the %d-row prefix embedding", key, id, kPrefixRows);
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// On failure *hp may be partly filled and should be discarded. vocab_size is not touched here,
// since it comes from the tokenizer rather than from a key.
transcribe_status read_hparams(const gguf_context* ctx, SenseVoiceHParams* hp) {
  if (ctx == nullptr || hp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  using H = SenseVoiceHParams;
  // From here to the end of the reads, each step runs only while st is still OK, so the first
  // error is the one returned.
  transcribe_status st = read_sv_ints(ctx,
                                      {{names::kEncNBlocks, &H::n_blocks},
                                       {names::kEncTpBlocks, &H::tp_blocks},
                                       {names::kEncDModel, &H::d_model},
                                       {names::kEncDInput, &H::d_input},
                                       {names::kEncNHeads, &H::n_heads},
                                       {names::kEncDFf, &H::d_ff},
                                       {names::kEncKernelSize, &H::kernel_size},
                                       {names::kEncSanmShift, &H::sanm_shift}},
                                      hp);
  if (st == TRANSCRIBE_OK) st = read_sv_strs(ctx, {{names::kEncAttentionType, &H::attention_type}}, hp);
  if (st == TRANSCRIBE_OK) {
    // The value true stands in when the file lacks the key, and matches the field's own
    // initialiser.
    st = optional_kv_bool(ctx, names::kEncNormalizeBefore, kSenseVoiceLabel, true, &hp->normalize_before);
  }
  if (st == TRANSCRIBE_OK) {
    st = read_sv_ints(ctx,
                      {{names::kSpecialLangAuto, &H::lang_auto},
                       {names::kSpecialLangZh, &H::lang_zh},
                       {names::kSpecialLangEn, &H::lang_en},
                       {names::kSpecialLangYue, &H::lang_yue},
                       {names::kSpecialLangJa, &H::lang_ja},
                       {names::kSpecialLangKo, &H::lang_ko},
                       {names::kSpecialLangNospeech, &H::lang_nospeech},
                       {names::kSpecialWithItn, &H::withitn},
                       {names::kSpecialWoItn, &H::woitn}},
                      hp);
  }
  // The reads are split into short lists because strings and integers alternate in the file's key
  // order. Merging lists of one type would change which bad key is reported first.
  if (st == TRANSCRIBE_OK) st = read_sv_strs(ctx, {{names::kFrontendType, &H::frontend_type}}, hp);
  if (st == TRANSCRIBE_OK) {
    st = read_sv_ints(ctx,
                      {{names::kFrontendNumMels, &H::num_mels},
                       {names::kFrontendSampleRate, &H::sample_rate},
                       {names::kFrontendNFft, &H::n_fft},
                       {names::kFrontendWinLength, &H::win_length},
                       {names::kFrontendHopLength, &H::hop_length}},
                      hp);
  }
  if (st == TRANSCRIBE_OK) {
    st = read_sv_strs(ctx,
                      {{names::kFrontendWindow, &H::window},
                       {names::kFrontendNormalize, &H::normalize},
                       {names::kFrontendFbankStyle, &H::fbank_style}},
                      hp);
  }
  if (st == TRANSCRIBE_OK) st = require_kv_f32(ctx, names::kFrontendDither, kSenseVoiceLabel, &hp->dither);
  if (st == TRANSCRIBE_OK) {
    st = optional_kv_bool(ctx, names::kFrontendUpscaleSamples, kSenseVoiceLabel, true, &hp->upscale_samples);
  }
  if (st == TRANSCRIBE_OK) st = optional_kv_bool(ctx, names::kFrontendSnipEdges, kSenseVoiceLabel, true, &hp->snip_edges);
  if (st == TRANSCRIBE_OK) {
    st = read_sv_ints(ctx, {{names::kFrontendLfrM, &H::lfr_m}, {names::kFrontendLfrN, &H::lfr_n}}, hp);
  }
  if (st != TRANSCRIBE_OK) return st;

  using namespace names;
  SENSEVOICE_TRY(check_positive_dims(kSenseVoiceLabel, "encoder hparams",
                                     {{kEncDModel, hp->d_model},
                                      {kEncDInput, hp->d_input},
                                      {kEncNHeads, hp->n_heads},
                                      {kEncDFf, hp->d_ff},
                                      {kEncKernelSize, hp->kernel_size}}));
  // n_blocks must be at least 2 because the first block is stored apart and part_counts subtracts
  // it; a value of 2 leaves one numbered block. tp_blocks may be 0, which means no second stack.
  // An odd kernel has a middle frame: a size of 11 reaches 5 frames to either side.
  if (hp->n_blocks < 2 || hp->tp_blocks < 0 || hp->d_model < 1 || hp->d_input < 1 || hp->n_heads < 1 ||
      hp->d_ff < 1 || hp->kernel_size < 1 || hp->kernel_size % 2 == 0) {
    SENSEVOICE_REFUSE(
        "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
        "kernel=%d \xE2\x80\x94 kernel must be positive and odd)",
        hp->n_blocks, hp->tp_blocks, hp->d_model, hp->d_input, hp->n_heads, hp->d_ff, hp->kernel_size);
  }
  // Every head gets an equal slice: 512 over 4 heads gives 128 each, while 510 leaves 2 over and
  // is refused. n_heads is known to be at least 1 by now, so the remainder cannot divide by zero.
  if (hp->d_model % hp->n_heads != 0) {
    SENSEVOICE_REFUSE("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp->d_model, hp->n_heads);
  }
  SENSEVOICE_TRY(check_frontend_sizes(kSenseVoiceLabel,
                                      {hp->num_mels, hp->sample_rate, hp->n_fft, hp->win_length, hp->hop_length}));
  SENSEVOICE_TRY(check_positive_dims(kSenseVoiceLabel, "frontend dimensions",
                                     {{kFrontendLfrM, hp->lfr_m}, {kFrontendLfrN, hp->lfr_n}}));
  // One encoder input row is lfr_m mel frames laid end to end, for example 80 * 7 = 560. The cast
  // comes before the multiplication because two large 32-bit values could overflow: 65536 * 65536
  // needs 33 bits.
  if (static_cast<int64_t>(hp->num_mels) * hp->lfr_m != hp->d_input) {
    SENSEVOICE_REFUSE("sensevoice: encoder d_input (%d) must equal num_mels (%d) \xC3\x97 lfr_m (%d) = %lld",
                      hp->d_input, hp->num_mels, hp->lfr_m, static_cast<long long>(hp->num_mels) * hp->lfr_m);
  }
  // Entry i here belongs to message i in the next table, so a new row has to go into both at the
  // same position.
  const std::pair<const std::string*, const char*> supported[] = {
      {&hp->attention_type, "sanm"},
      {&hp->frontend_type, "kaldi_fbank_lfr"},
      {&hp->window, "hamming"},
      {&hp->normalize, "per_feature"},
      {&hp->fbank_style, "kaldi_htk"}};
  const char* const messages[] = {
      "sensevoice: unsupported attention type \"%s\" (only \"%s\" is implemented)",
      "sensevoice: unsupported frontend type \"%s\" (only \"%s\" is implemented)",
      "sensevoice: unsupported frontend window \"%s\" (only \"%s\" is implemented)",
      "sensevoice: unsupported frontend normalize \"%s\" (only \"%s\" is implemented)",
      "sensevoice: unsupported fbank_style \"%s\" (only \"%s\" is implemented)"};
  for (size_t i = 0; i < std::size(supported); ++i) {
    // The left side is a std::string, so this compares the text, not the pointers, and case
    // matters.
    if (*supported[i].first != supported[i].second) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      // The format comes from a table instead of a literal, which is what the silenced warning
      // objects to. Each message must therefore keep exactly two %s: the value found, then the one
      // accepted.
      SENSEVOICE_REFUSE(messages[i], supported[i].first->c_str(), supported[i].second);
#pragma GCC diagnostic pop
    }
  }
  return check_special_ids(*hp);
}

#undef SENSEVOICE_TRY
#undef SENSEVOICE_REFUSE

// The first of the encoder's n_blocks is named apart ("enc.encoders0.0"); the rest are numbered.
std::array<PartCount, 2> part_counts(const SenseVoiceHParams& hp) {
  // With n_blocks = 50 this expects 49 parts under "enc.encoders.". For settings that passed
  // read_hparams the count is at least 1 here and at least 0 in the next entry.
  return {{{"enc.encoders.", names::kEncNBlocks, hp.n_blocks - 1},
           {"enc.tp_encoders.", names::kEncTpBlocks, hp.tp_blocks}}};
}

}  // namespace transcribe::sensevoice
