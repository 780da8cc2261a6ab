#pragma once
// A dictation's recording written to its WAV file while it is captured, so that a process killed
// mid-dictation (or a power cut) leaves what the user said on disk: the next start repairs the
// header from the file's size and takes the recording up as a failed dictation. Samples are
// handed over from the recorder's thread and written on a thread of the file's own; the header is
// brought up to date and the file synced once a second of audio. At the end the pipeline finishes
// the file with the samples it stopped the recorder with.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "audio_toolkit/audio/utils/wav_track.h"
#include "utils/channel.h"
#include "utils/mutex.h"
#include "utils/result.h"
#include "utils/task_threads.h"

namespace velto::actions {

class RecordingFile {
 public:
  // Creates the file (16 kHz mono 16-bit PCM) at `path` and starts its writer. The error is the
  // WAV writer's.
  static Result<std::shared_ptr<RecordingFile>> create(std::filesystem::path path);
  // Stops the writer; a file neither finished nor discarded stays as the samples left it.
  ~RecordingFile();
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Queues a copy of the samples for the file. Any thread; nothing once finished or discarded.
  void append(std::span<const float> samples);

  // Makes the file hold exactly `samples` (the whole recording, as the recorder returned it with
  // what it kept from before a microphone reopen and any padding) and moves it to `final_path`.
  // What was written while capturing is kept and only the rest appended; when that cannot be
  // trusted (a failed write, more samples than the recording) the file is written anew. Reads the
  // header back: "WAV sample count mismatch: expected {}, got {}" when it disagrees, else the
  // writer's or the file system's error. Once.
  Status finish(const std::vector<float>& samples, const std::filesystem::path& final_path);

  // Ends the writer and removes the file (a cancelled dictation leaves nothing). Once.
  void discard();

 private:
  explicit RecordingFile(std::filesystem::path path, std::unique_ptr<audio::WavTrackFile> file);
  void write_loop(Channel<std::vector<float>>::Receiver queue);
  // Ends the queue and waits until the writer has written all of it.
  void drain();

  std::filesystem::path path_;
  Mutex mu_;
  Channel<std::vector<float>>::Sender queue_ VELTO_GUARDED_BY(mu_);
  // Owned by the writer until drain() has joined it.
  std::unique_ptr<audio::WavTrackFile> file_;
  uint64_t written_ = 0;
  bool write_failed_ = false;
  TaskThreads writer_{"recording file writer"};
};

}  // namespace velto::actions
