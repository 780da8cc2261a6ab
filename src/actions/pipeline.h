#pragma once
// The dictation pipeline after recording: stop the recorder (after the extra buffer), save the
// WAV in the background, take the live preview's final text or transcribe in batch, run the
// output stage, hand the text to the main thread, save the history entry. Cancellation is
// cooperative: the pipeline compares the audio manager's operation generation between stages and
// leaves quietly at the first mismatch. Every way out releases the FinishGuard, which tells the
// coordinator the dictation is finished.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "actions/dictation_app.h"
#include "utils/result.h"

namespace velto::actions {

struct PipelineInputs {
  std::string binding_id;
  std::chrono::steady_clock::time_point stopped_at;
  uint64_t generation = 0;
  bool post_process = false;
  bool stream_phase = false;
  bool interrupted = false;
};

// Created first by the pipeline; its release clears pipeline_busy(), applies the "immediately"
// unload policy and sends ProcessingFinished.
class FinishGuard {
 public:
  explicit FinishGuard(std::shared_ptr<DictationApp> app) : app_(std::move(app)) {}
  ~FinishGuard();
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;

 private:
  std::shared_ptr<DictationApp> app_;
};

// Posts the pipeline on the shared runtime; never awaited.
void spawn_dictation_pipeline(DictationApp& app, PipelineInputs inputs);
// The task body (runs on the calling thread).
void run_dictation_pipeline(std::shared_ptr<DictationApp> app, PipelineInputs inputs);

// The stop stage: samples, or none when there is nothing to process.
std::optional<std::vector<float>> stop_recording(DictationApp& app, const std::string& binding_id, uint64_t generation);

// The live preview's final text (filtered), an error, or none (batch transcription needed).
std::optional<Result<std::string>> finalize_live_transcription(DictationApp& app);

// "velto-<unix seconds>.wav" in the folder, with "-1", "-2", ... added when that name is taken, so
// two dictations within one second keep both recordings.
std::filesystem::path recording_path(const std::filesystem::path& folder, int64_t unix_seconds);

// Writes mono 16 kHz 16-bit PCM and reads it back to compare the sample count.
Status save_wav_file(const std::filesystem::path& path, const std::vector<float>& samples);

void emit_transcription_error(DictationApp& app, const std::string& message);

// An orderly stop of the process (SIGTERM, Quit) in the middle of a dictation. A recording in
// progress is stopped and kept the way a failed transcription is: its WAV file and a history entry
// with an empty transcript, so "re-transcribe" can bring the text back. Recordings being written by
// pipelines are waited for (a pipeline whose entry the process does not live to save leaves its
// whole recording, which the next start takes up). What mute while recording silenced is put
// back, and what Velto holds on the clipboard for the user is left to outlive the process
// (Delivery::keep_clipboard_at_exit). Call once, on the way out; the dictation's threads may
// still run.
void keep_dictation_at_exit(DictationApp& app);

}  // namespace velto::actions
