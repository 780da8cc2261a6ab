#pragma once
// The granite prompt: the token lists around the audio embeddings, whose user turn asks for
// plain transcription, a translation, a timestamp tag after every word or speaker tags, with the
// caller's vocabulary folded in as keywords and a transcript prefix after the assistant's
// header; and the run check that refuses combinations the family cannot serve.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/model.h"
#include "engine/include/transcribe.h"

namespace transcribe::granite {

struct GraniteModel;

// The fixed texts of the prompt.
inline constexpr char kInstruction41[] = "transcribe the speech with proper punctuation and capitalization.";
inline constexpr char kInstructionPlus[] = " can you transcribe the speech into a written format?";
inline constexpr char kInstructionDefault[] = "can you transcribe the speech into a written format?";
inline constexpr char kInstructionPlusKeywords[] = " Can you transcribe the speech into a written format?";
inline constexpr char kTranslatePrefix[] = "translate the speech to ";
inline constexpr char kWordTimestampsInstruction[] =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
inline constexpr char kSpeakerInstruction[] =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags before "
    "speaker turns.";
inline constexpr char kKeywordHeader[] = " Keywords: ";
inline constexpr char kKeywordSeparator[] = ", ";
inline constexpr char kSystemPlus[] =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are "
    "a helpful AI assistant";
inline constexpr char kSystemDefault[] =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
inline constexpr char kPlainUser[] = "USER: ";
inline constexpr char kPlainAssistant[] = "\n ASSISTANT:";
inline constexpr char kPrefixPlainOnly[] =
    "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
    "attribution)";

// The language name the translation instruction uses for a target code or name (matched after
// lower-casing), or null.
const char* translation_target_name(const std::string& target);

// Speaker tags asked for: diarize on, on a model that advertises diarization.
bool speaker_mode_requested(const transcribe_model* model, const transcribe_run_params* params);
// Word-timestamp tags asked for: task 0 and word timestamps, on a model whose kind reaches them.
bool word_timestamps_requested(const transcribe_model* model, const transcribe_run_params* params);

// The prefix (before the audio) and suffix (after it) of the prompt under a keyword budget of
// `budget` tokens; *keyword_tokens (when given) receives what the keywords took. 0, or 1 / the
// encoder's status after one error line.
transcribe_status build_prompt(const GraniteModel& model, const transcribe_run_params* params, int32_t budget,
                               std::vector<int32_t>* prefix, std::vector<int32_t>* suffix,
                               int32_t* keyword_tokens = nullptr);

transcribe_status validate_run(transcribe_session* session, const transcribe_run_params* params);

}  // namespace transcribe::granite
