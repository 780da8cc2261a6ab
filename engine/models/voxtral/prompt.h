#pragma once
// The voxtral chat prompts: a transcription prompt (optionally naming the spoken language), and
// an instruction prompt that carries a translation request or the caller's own instruction. In
// both the audio is a run of placeholder ids right after "[BEGIN_AUDIO]", one per audio token.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/include/transcribe.h"

namespace transcribe::voxtral {

struct VoxtralModel;

// Token ids of the prompt's pieces, resolved at load; -1 until then.
struct VoxtralSpecialTokens {
  int32_t bos = -1;
  int32_t inst = -1;         // "[INST]"
  int32_t begin_audio = -1;  // "[BEGIN_AUDIO]"
  int32_t inst_end = -1;     // "[/INST]"
  int32_t transcribe = -1;   // "[TRANSCRIBE]"
  int32_t eos = -1;
};

// Where the audio sits in a prompt: rows audio_start … audio_start + n_audio - 1 are
// placeholders, suffix_len ids follow them.
inline constexpr int32_t kAudioStart = 3;

struct VoxtralPrompt {
  std::vector<int32_t> ids;
  int32_t audio_start = kAudioStart;
  int32_t suffix_len = 0;
};

// The English name a translation instruction gives a language code ("fr" → "French"); the code
// itself when the table lacks it (the match is exact and case-sensitive).
std::string language_name(const std::string& code);

// True for an instruction run, with its text in *out: the caller's prompt for
// TRANSCRIBE_TASK_INSTRUCT (false without one), "Translate this to <name>." for a translation
// ("English" without a target), false for a transcription or no parameters.
bool build_instruction_text(const transcribe_run_params* params, std::string* out);

// bos, "[INST]", "[BEGIN_AUDIO]", n_audio placeholders, the text's tokens, "[/INST]". Text with a
// control token in it is refused with 1 (logged); other encoding failures keep their status.
transcribe_status build_instruction_prompt(const VoxtralModel& m, const std::string& text, int32_t n_audio,
                                           VoxtralPrompt* out);

// bos, "[INST]", "[BEGIN_AUDIO]", n_audio placeholders, "[/INST]", the tokens of "lang:<code>"
// when a language is given, "[TRANSCRIBE]".
transcribe_status build_transcription_prompt(const VoxtralModel& m, const char* language, int32_t n_audio,
                                             VoxtralPrompt* out);

}  // namespace transcribe::voxtral
