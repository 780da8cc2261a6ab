#pragma once
// Turning a granite answer into a result: plain text, timed words read off "[T:n]" tags (n in
// centiseconds, wrapping every ten seconds) or speaker turns read off "[Speaker n]:" tags; and
// the generation budget the runs size their decode with.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/model.h"
#include "engine/include/transcribe.h"

namespace transcribe::granite {

// Tokens to generate for n_audio audio tokens: 12 a second of audio (n_audio when the model
// gives no rate), three times that for word-timestamp tags.
int32_t max_new_tokens(const transcribe_model* model, const transcribe_run_params* params, int32_t n_audio);

// The words and their segment of a word-timestamp answer; returns the words joined by blanks.
std::string parse_word_timestamps(const std::string& text, int64_t duration_ms, std::vector<WordResult>* words,
                                  std::vector<SegmentResult>* segments);

// The turns of a speaker answer (false, and nothing written, when it holds no tag).
bool parse_speaker_turns(const std::string& text, std::vector<SegmentResult>* segments,
                         std::vector<SpeakerSegmentResult>* speakers, std::string* full_text);

// The result of a decoded answer in the run's mode, into an utterance record (the batch run's)
// or the session's own result.
void apply_transcript(const transcribe_model* model, const transcribe_run_params* params, const std::string& text,
                      int64_t duration_ms, UtteranceResult* out);
void apply_transcript(const transcribe_model* model, const transcribe_run_params* params, const std::string& text,
                      int64_t duration_ms, transcribe_session* session);

}  // namespace transcribe::granite
