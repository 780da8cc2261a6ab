#pragma once
// The qwen3_asr chat prompt, its language hint and context tokens, and the parsing of the
// generated "language <Name><asr_text><transcript>".

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/model.h"
#include "engine/include/transcribe.h"
#include "engine/models/qwen3_asr/hparams.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::qwen3_asr {

struct ChatIds {
  int32_t im_start = -1;
  int32_t im_end = -1;
  int32_t newline = -1;
  int32_t system = -1;
  int32_t user = -1;
  int32_t assistant = -1;
};

// The canonical publisher name of a language code, or null.
const char* language_name(const std::string& code);
// The code of a canonical name, or null.
const char* language_code(const std::string& name);
// Every code of the table, in order.
std::vector<std::string> language_codes();

transcribe_status build_language_hint(const Tokenizer& tok, const char* code, std::vector<int32_t>& out);
transcribe_status build_context_prompt(const Tokenizer& tok, const transcribe_run_params* params, int32_t budget,
                                       std::vector<int32_t>& out);
void assemble_prompt(const Hparams& hp, const ChatIds& chat, int32_t t_enc, const std::vector<int32_t>& context,
                     const std::vector<int32_t>* hint, std::vector<int32_t>& prompt, std::vector<int64_t>& audio_pos);

// Generated tokens → transcript, raw text, detected language and one segment over the audio.
void parse_transcript(UtteranceResult& out, const Tokenizer& tok, int32_t eos_id, int32_t sample_rate,
                      std::vector<int32_t> generated, bool has_hint, int64_t n_samples);

}  // namespace transcribe::qwen3_asr
