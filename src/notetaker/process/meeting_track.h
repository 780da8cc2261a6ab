#pragma once
// A meeting track read back as the full pass hears it: 16 kHz mono, a block at a time, so the
// recording of a long call is never held whole.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "audio_toolkit/audio/utils/sample_source.h"
#include "audio_toolkit/audio/utils/wav_read.h"
#include "notetaker/process/to_16k.h"
#include "utils/result.h"

namespace velto::notetaker {

// The samples of a meeting WAV (any channel count, integer or float samples) as 16 kHz mono:
// integers divided by 2^(bits - 1), NaN and infinite samples as silence, the channels of each frame averaged, and, at another rate,
// resampled by To16k with its tail flushed. The file is read `block_frames` frames at a time
// (kWholeFile: all in one); the samples are the same for every block size. Errors name the file: libsndfile's text, a
// sample rate of 0, or a file that holds less than its header gives (found on opening, or when
// its end is read).
class MeetingTrackSource final : public audio::BlockSource {
 public:
  static constexpr size_t kBlockFrames = 4096;
  static constexpr size_t kWholeFile = 0;
  static Result<std::unique_ptr<MeetingTrackSource>> open(const std::filesystem::path& path,
                                                          size_t block_frames = kBlockFrames);
  // The NaN and infinite samples of the file read so far, which are read as silence.
  uint64_t non_finite_samples() const { return file_->non_finite_samples(); }

 protected:
  Status next_block(std::vector<float>& block) override;

 private:
  MeetingTrackSource(std::unique_ptr<audio::FloatWavSource> file, std::optional<To16k> resampler, size_t block_frames)
      : file_(std::move(file)), resampler_(std::move(resampler)), block_frames_(block_frames) {}
  std::unique_ptr<audio::FloatWavSource> file_;
  std::optional<To16k> resampler_;  // none at 16 kHz
  size_t block_frames_;
  std::vector<float> interleaved_, mono_;
  bool finished_ = false;
};

}  // namespace velto::notetaker
