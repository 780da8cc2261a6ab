#include "commands/history/retry_transcription.h"

#include <fmt/format.h>

#include <future>

#include "logging/log.h"
#include "managers/history/recording_files.h"

namespace velto::commands {

Status retry_history_entry_transcription(history::HistoryManager& manager, HistoryTranscriber& transcriber,
                                         HistoryPostProcessor& post_processor, int64_t id) {
  auto entry = manager.get_entry_by_id(id);
  if (!entry.ok()) return std::move(entry).take_error();
  if (!*entry) return make_error(fmt::format("History entry {} not found", id));

  auto path = history::recording_path(manager.recordings_dir(), (*entry)->file_name);
  if (!path) return make_error(fmt::format("Failed to load audio: invalid file name {}", (*entry)->file_name));
  // The recording is read as it is transcribed, a piece at a time: a long one is never held whole.
  auto recording = history::open_recording(*path);
  if (!recording.ok()) return make_error(fmt::format("Failed to load audio: {}", recording.error()));
  audio::FloatWavSource& samples = **recording;
  if (samples.frames() == 0) return make_error("Recording has no audio samples");

  transcriber.begin_background_load();

  // The transcription blocks, so it runs on a thread of its own while this task waits.
  auto task = std::async(std::launch::async, [&transcriber, &samples] { return transcriber.transcribe(samples); });
  Result<std::string> transcript = make_error("");
  try {
    transcript = task.get();
  } catch (const std::exception& e) {
    return make_error(fmt::format("Transcription task panicked: {}", e.what()));
  } catch (...) {
    return make_error("Transcription task panicked: unknown error");
  }
  // A recording that comes up short as it is read is refused as one found cut on opening.
  if (const auto& unread = samples.failure())
    return make_error(fmt::format("Failed to load audio: {}", unread->message));
  if (const uint64_t replaced = samples.non_finite_samples(); replaced > 0)
    log::warn(history::kLogTarget, "{} holds {} NaN or infinite samples; they were taken as silence",
              path->filename().string(), replaced);
  if (!transcript.ok()) return make_error(transcript.error());
  if (transcript->empty()) return make_error("Recording contains no speech");

  auto processed = post_processor.run_llm_post_processing(*transcript, (*entry)->post_process_requested);
  auto updated = manager.update_transcription(id, *transcript, std::move(processed.post_processed_text),
                                              std::move(processed.prompt));
  if (!updated.ok()) return std::move(updated).take_error();
  return Status::success();
}

}  // namespace velto::commands
