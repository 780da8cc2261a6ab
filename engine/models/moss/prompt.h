#pragma once
// The moss prompt, assembled from the token arrays of the model file (no chat template): the
// head, the audio section (one placeholder per audio embedding, with whole seconds of audio
// written in digit tokens between them) and the tail, which may carry the run's hot words; and
// the two per-row inputs that put the audio embeddings in place of the placeholders. Pure
// functions of their arguments.

#include <cstdint>
#include <vector>

#include "engine/include/transcribe.h"
#include "engine/models/moss/hparams.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::moss {

// The label in front of the hot words: Chinese when the instruction holds a lead byte of the
// common ideographs (0xE4 … 0xE9 followed by two more bytes), else English.
inline constexpr char kHotwordLabelZh[] = "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A";  // 热词提示：
inline constexpr char kHotwordLabelEn[] = " Hotwords: ";

// The audio section for n_audio audio tokens (cleared first; empty for n_audio < 1): the
// placeholders with the digit tokens of t seconds after the audio of every whole interval t of
// time_marker_every_seconds, none at 0 and none after the last whole interval; without time
// markers (switched off, an interval below 1, or fewer seconds than one interval) n_audio
// placeholders. *out_positions gets each placeholder's index in the section.
void expand_audio_tokens(const Hparams& hp, int32_t n_audio, std::vector<int32_t>* out_tokens,
                         std::vector<int32_t>* out_positions);

// prefix_tokens, the audio section (positions shifted by the prefix), then `tail` (null: the
// suffix tokens).
void build_prompt(const Hparams& hp, int32_t n_audio, std::vector<int32_t>* out_tokens,
                  std::vector<int32_t>* out_positions, const std::vector<int32_t>* tail);

// The hot-word label for an instruction text.
const char* hotword_label(const std::string& instruction);

// The tail for the run's vocabulary terms within `budget` tokens of hot-word text (a negative
// budget counts as 0): the suffix tokens when no term is given or none fits, else the instruction
// head, the tokens of instruction + label + the kept terms joined by ", ", and the instruction
// tail. *out_hotword_tokens is the kept hot-word text's token count. 1 for a term holding a
// control token; an encoding failure's status otherwise.
transcribe_status build_hotword_suffix(const Tokenizer& tok, const Hparams& hp, const transcribe_run_params* params,
                                       int32_t budget, std::vector<int32_t>* out_tail, int32_t* out_hotword_tokens);

// The decoder's audio rows (T_prompt × hidden, zero but at the audio positions, where row p holds
// the embedding of the audio token placed at p) and keep mask (1 at text rows, 0 at audio rows).
void fill_audio_inputs(int32_t hidden, int32_t t_prompt, const std::vector<float>& embeddings,
                       const std::vector<int32_t>& audio_positions, std::vector<float>* out_audio_rows,
                       std::vector<float>* out_keep_mask);

}  // namespace transcribe::moss
