#pragma once
// retry_history_entry_transcription {id}: runs an entry's saved recording through the current
// model again and replaces the entry's texts with the new result.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio_toolkit/audio/utils/sample_source.h"
#include "managers/history/history_manager.h"
#include "utils/result.h"

namespace velto::commands {

// What re-transcription needs of the transcription manager.
class HistoryTranscriber {
 public:
  virtual ~HistoryTranscriber() = default;
  // Starts loading the selected model when none is loaded or loading; returns at once.
  virtual void begin_background_load() = 0;
  // 16 kHz mono samples, read from `samples` as the transcription goes → the filtered
  // transcript, or the error text (the source's own when a read fails). Blocks the caller.
  virtual Result<std::string> transcribe(audio::SampleSource& samples) = 0;
};

// What re-transcription needs of the language-model post-processing.
struct PostProcessOutcome {
  std::string final_text;                      // for delivery; unused here
  std::optional<std::string> post_processed_text;  // when a rewrite was made
  std::optional<std::string> prompt;               // the prompt text used for it
};
class HistoryPostProcessor {
 public:
  virtual ~HistoryPostProcessor() = default;
  virtual PostProcessOutcome run_llm_post_processing(const std::string& transcript, bool requested) = 0;
};

// Errors: "History entry {} not found", "Failed to load audio: {}", "Recording has no audio
// samples", "Transcription task panicked: {}", the transcriber's own text, "Recording contains
// no speech", or the database's text. The entry is untouched on every failure; on success it
// is announced as "updated". Nothing is pasted.
Status retry_history_entry_transcription(history::HistoryManager& manager, HistoryTranscriber& transcriber,
                                         HistoryPostProcessor& post_processor, int64_t id);

}  // namespace velto::commands
