#pragma once
// The funasr_nano prompt: a chat in the model's own markup whose user turn carries the hot-word
// paragraph, the transcription instruction (target language, text normalisation) and the audio
// placeholders, as token ids.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/include/transcribe.h"
#include "engine/tokenizer/prompting.h"
#include "engine/tokenizer/tokenizer.h"

namespace transcribe::funasr_nano {

// The run's vocabulary terms as the hot-word paragraph, fitted into `budget` tokens (a prefix of
// the terms; what does not fit is dropped with a warning behind `label`). 1 for a term holding a
// control token, else the tokenizer's status.
transcribe_status build_hotword_context(const Tokenizer& tok, const transcribe_run_params* params, int32_t budget,
                                        const char* label, ContextTokens* out);

// Appends `text`'s tokens to *ids, the chat markers "<|im_start|>" and "<|im_end|>" as their own
// ids (they are not text the tokenizer would split).
transcribe_status encode_chat_text(const Tokenizer& tok, int32_t im_start, int32_t im_end, const std::string& text,
                                   std::vector<int32_t>* ids);

// The user turn's text after the hot words: "语音转写成<language>" (or "语音转写" without one),
// "，不进行文本规整" unless ITN is on, then "：".
std::string instruction_text(const char* language, bool itn);

// The whole prompt: the system turn and the user turn's text (hot words, instruction), `n_audio`
// placeholder ids 0 starting at *audio_start, and the closing "<|im_end|>\n<|im_start|>assistant\n".
transcribe_status build_prompt_tokens(const Tokenizer& tok, int32_t im_start, int32_t im_end,
                                      const std::string& context_text, const char* language, bool itn,
                                      int32_t n_audio, std::vector<int32_t>* ids, int32_t* audio_start);

}  // namespace transcribe::funasr_nano
