#pragma once
// The moss transcript: the decoder writes plain text with inline time tags ("[12.345]", seconds)
// and speaker tags ("[S2]"), which become the clean full text, one segment per speaker turn with
// its times in milliseconds and its speaker, and one speaker segment per turn; the run's
// diarisation and timestamp settings then decide what of that is kept. Pure functions, apart
// from the two that fill a session's or an utterance's result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/model.h"
#include "engine/include/transcribe.h"

namespace transcribe::moss {

struct MossModel;

// One speaker turn while parsing; -1 marks a time not known yet.
struct TranscriptEntry {
  int64_t t0 = -1;
  int64_t t1 = -1;
  int32_t speaker = 0;
  std::string text;
};

// A time tag at text[position]: "[", digits, optionally "." and digits, "]". Its value in
// milliseconds (three fraction digits, rounded up when a fourth one is above 4, later ones
// ignored) into *out_ms and the index after "]" into *out_end. False for anything else, for a tag
// whose digits run to the end of the text, and for a value too large for 64 bits.
bool parse_time_tag(std::string_view text, size_t position, int64_t* out_ms, size_t* out_end);

// A speaker tag at text[position]: "[S", digits, "]" with a value of 1 … 2^31 - 1.
bool parse_speaker_tag(std::string_view text, size_t position, int32_t* out_speaker, size_t* out_end);

// Without leading and trailing space, tab, line feed and carriage return.
std::string trim_ascii_space(std::string_view text);

// True when the text holds a speaker tag: then the segments (a prefix before the first turn, as
// speaker 0, and each turn), the speaker segments (each turn, probability NaN) and the full text
// (the trimmed texts joined by one blank) are replaced, with unknown times completed from the
// neighbouring turns and the audio's end. False leaves the outputs untouched.
bool parse_transcript(std::string_view text, int64_t duration_ms, std::vector<SegmentResult>* segments,
                      std::vector<SpeakerSegmentResult>* speaker_segments, std::string* full_text);

// The run's diarize and timestamps fields applied: speakers only for diarize on (2), times only
// with timestamps asked for (no run parameters: none, and no speakers).
void apply_run_options(const transcribe_run_params* params, std::vector<SegmentResult>* segments,
                       std::vector<SpeakerSegmentResult>* speaker_segments);

// 2 (segment) when the run asks for timestamps, else 0.
int32_t returned_timestamp_kind(const transcribe_run_params* params);

// The result of decoded `text` for audio of `duration_ms`: its raw text, and the parsed turns
// with the run's options applied, or (no speaker tag) the text as it stands in one segment over
// the whole audio without timestamps. Words and tokens stay empty.
void fill_transcript_result(const transcribe_run_params* params, const std::string& text, int64_t duration_ms,
                            UtteranceResult* out);

// fill_transcript_result into the session's result, which then holds one.
void set_session_result(transcribe_session* session, const transcribe_run_params* params, const std::string& text,
                        int64_t duration_ms);

// One utterance's result from its generated tokens (a final end token dropped) and its sample
// count; marked as holding a result, with status 0.
void make_utterance_result(UtteranceResult* out, const MossModel& model, const transcribe_run_params* params,
                           std::vector<int32_t> tokens, int32_t n_samples);

// Milliseconds of `n_samples` at the model's front-end rate (0 without a rate).
int64_t duration_ms_of(const MossModel& model, int64_t n_samples);

}  // namespace transcribe::moss
