/*
 * Gathers the model file's string constants in one namespace and turns those that name tensors
 * into a printable table. The table pairs a constant's C++ identifier with its text, so a reader
 * outside C++ can look a tensor up by identifier; the metadata keys are not in it. Layer names
 * stay templates until indexed() puts a layer number in. The encoder names come in from
 * sanm_names, so a change made there changes this family's tensor names too.
 */
#pragma once
// Every name a sensevoice model file uses, written once: the metadata keys the loader reads and
// the tensor names it binds. The loader, the test-model writer and (through write_name_table)
// the numpy reference all take them from here.
//
// A "%d" in a tensor name stands for a layer index; fill it with indexed().

#include <cstdio>
#include <ostream>
#include <string>

#include "engine/blocks/sanm_names.h"

namespace transcribe::sensevoice::names {

inline constexpr char kArchitecture[] = "sensevoice";

// ---- Metadata keys ---------------------------------------------------------------------------

inline constexpr char kEncNBlocks[] = "stt.sensevoice.encoder.n_blocks";
inline constexpr char kEncTpBlocks[] = "stt.sensevoice.encoder.tp_blocks";
inline constexpr char kEncDModel[] = "stt.sensevoice.encoder.d_model";
// Must equal num_mels times lfr_m, or the load is refused: 24 fits 8 mels stacked 3 high, while
// lfr_m 5 would need 40.
inline constexpr char kEncDInput[] = "stt.sensevoice.encoder.d_input";
inline constexpr char kEncNHeads[] = "stt.sensevoice.encoder.n_heads";
inline constexpr char kEncDFf[] = "stt.sensevoice.encoder.d_ff";
inline constexpr char kEncKernelSize[] = "stt.sensevoice.encoder.kernel_size";
inline constexpr char kEncSanmShift[] = "stt.sensevoice.encoder.sanm_shift";
inline constexpr char kEncAttentionType[] = "stt.sensevoice.encoder.attention_type";
inline constexpr char kEncNormalizeBefore[] = "stt.sensevoice.encoder.normalize_before";
// The values under the special keys are rows of the 16-row prefix embedding, not tokenizer ids, so
// 16 is already out of range. In the test model "zh" is prefix row 3 but token 1.
inline constexpr char kSpecialLangAuto[] = "stt.sensevoice.special.lang_auto";
inline constexpr char kSpecialLangZh[] = "stt.sensevoice.special.lang_zh";
inline constexpr char kSpecialLangEn[] = "stt.sensevoice.special.lang_en";
inline constexpr char kSpecialLangYue[] = "stt.sensevoice.special.lang_yue";
inline constexpr char kSpecialLangJa[] = "stt.sensevoice.special.lang_ja";
inline constexpr char kSpecialLangKo[] = "stt.sensevoice.special.lang_ko";
inline constexpr char kSpecialLangNospeech[] = "stt.sensevoice.special.lang_nospeech";
inline constexpr char kSpecialWithItn[] = "stt.sensevoice.special.withitn";
inline constexpr char kSpecialWoItn[] = "stt.sensevoice.special.woitn";
inline constexpr char kFrontendType[] = "stt.frontend.type";
inline constexpr char kFrontendNumMels[] = "stt.frontend.num_mels";
inline constexpr char kFrontendSampleRate[] = "stt.frontend.sample_rate";
inline constexpr char kFrontendNFft[] = "stt.frontend.n_fft";
inline constexpr char kFrontendWinLength[] = "stt.frontend.win_length";
inline constexpr char kFrontendHopLength[] = "stt.frontend.hop_length";
inline constexpr char kFrontendWindow[] = "stt.frontend.window";
inline constexpr char kFrontendNormalize[] = "stt.frontend.normalize";
inline constexpr char kFrontendFbankStyle[] = "stt.frontend.fbank_style";
inline constexpr char kFrontendDither[] = "stt.frontend.dither";
inline constexpr char kFrontendUpscaleSamples[] = "stt.frontend.upscale_samples";
inline constexpr char kFrontendSnipEdges[] = "stt.frontend.snip_edges";
// lfr_m sets how wide a stacked frame is, and lfr_n how far the stack moves on, so lfr_n is what
// divides the frame count.
inline constexpr char kFrontendLfrM[] = "stt.frontend.lfr_m";
inline constexpr char kFrontendLfrN[] = "stt.frontend.lfr_n";

// ---- Weight tensors ----------------------------------------------------------------------------

inline constexpr char kCmvnShift[] = "frontend.cmvn.shift";
inline constexpr char kCmvnScale[] = "frontend.cmvn.scale";
inline constexpr char kEmbedWeight[] = "enc.embed.weight";  // the 16 prefix rows
// The SAN-M encoder's layers and norms, under the names the Kaldi-feature families share.
using sanm_names::kAfterNormBias;
using sanm_names::kAfterNormWeight;
using sanm_names::kAttnFsmnWeight;
using sanm_names::kAttnOutBias;
using sanm_names::kAttnOutWeight;
using sanm_names::kAttnQkvBias;
using sanm_names::kAttnQkvWeight;
using sanm_names::kFfnFc1Bias;
using sanm_names::kFfnFc1Weight;
using sanm_names::kFfnFc2Bias;
using sanm_names::kFfnFc2Weight;
using sanm_names::kFirstLayer;
using sanm_names::kMainLayer;
using sanm_names::kNormAttnBias;
using sanm_names::kNormAttnWeight;
using sanm_names::kNormFfnBias;
using sanm_names::kNormFfnWeight;
using sanm_names::kTpLayer;
using sanm_names::kTpNormBias;
using sanm_names::kTpNormWeight;
inline constexpr char kCtcWeight[] = "ctc.head.weight";
inline constexpr char kCtcBias[] = "ctc.head.bias";

// ---- The name table the numpy reference reads ---------------------------------------------------

struct NamedTensor {
  const char* id;
  const char* name;
};

// The # operator takes the constant's spelling, so the id in an entry cannot drift from the
// constant whose text it carries. The macro is undefined after the table to keep it out of the
// including files.
#define VELTO_SENSEVOICE_NAME(constant) NamedTensor{#constant, constant}
// A new tensor constant has to be added here by hand; without an entry, write_name_table does not
// print it.
inline constexpr NamedTensor kTensorTable[] = {
    VELTO_SENSEVOICE_NAME(kCmvnShift),      VELTO_SENSEVOICE_NAME(kCmvnScale),
    VELTO_SENSEVOICE_NAME(kEmbedWeight),    VELTO_SENSEVOICE_NAME(kFirstLayer),
    VELTO_SENSEVOICE_NAME(kMainLayer),      VELTO_SENSEVOICE_NAME(kTpLayer),
    VELTO_SENSEVOICE_NAME(kNormAttnWeight), VELTO_SENSEVOICE_NAME(kNormAttnBias),
    VELTO_SENSEVOICE_NAME(kAttnQkvWeight),  VELTO_SENSEVOICE_NAME(kAttnQkvBias),
    VELTO_SENSEVOICE_NAME(kAttnOutWeight),  VELTO_SENSEVOICE_NAME(kAttnOutBias),
    VELTO_SENSEVOICE_NAME(kAttnFsmnWeight), VELTO_SENSEVOICE_NAME(kNormFfnWeight),
    VELTO_SENSEVOICE_NAME(kNormFfnBias),    VELTO_SENSEVOICE_NAME(kFfnFc1Weight),
    VELTO_SENSEVOICE_NAME(kFfnFc1Bias),     VELTO_SENSEVOICE_NAME(kFfnFc2Weight),
    VELTO_SENSEVOICE_NAME(kFfnFc2Bias),     VELTO_SENSEVOICE_NAME(kAfterNormWeight),
    VELTO_SENSEVOICE_NAME(kAfterNormBias),  VELTO_SENSEVOICE_NAME(kTpNormWeight),
    VELTO_SENSEVOICE_NAME(kTpNormBias),     VELTO_SENSEVOICE_NAME(kCtcWeight),
    VELTO_SENSEVOICE_NAME(kCtcBias),
};
#undef VELTO_SENSEVOICE_NAME

// The name itself is the format string, so it may hold one "%d" and no other conversion: "a.%d.b"
// with index 3 gives "a.3.b". A name without "%d" comes back unchanged. The buffer cuts the result
// at 127 characters.
inline std::string indexed(const char* name, int index) {
  char out[128];
  std::snprintf(out, sizeof out, name, index);
  return out;
}

// Prints one entry per line, with a single space between identifier and name, so a tensor name
// must not contain spaces if the line is to split cleanly. Layer names go out with their "%d"
// unfilled.
inline void write_name_table(std::ostream& out) {
  for (const NamedTensor& t : kTensorTable) out << t.id << ' ' << t.name << '\n';
}

}  // namespace transcribe::sensevoice::names
