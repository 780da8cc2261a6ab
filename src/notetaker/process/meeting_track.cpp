/*
 * Reads a WAV file block by block, averages its channels and resamples what is not at 16 kHz. open
 * settles the rate and the resampler, so next_block has only to read, mix and convert. A short
 * read marks the end of the file and triggers the one flush of the resampler.
 */
#include "notetaker/process/meeting_track.h"

#include <fmt/format.h>

#include <algorithm>

namespace velto::notetaker {

Result<std::unique_ptr<MeetingTrackSource>> MeetingTrackSource::open(const std::filesystem::path& path,
                                                                     size_t block_frames) {
  auto file = audio::FloatWavSource::open(path);
  if (!file) return std::move(file).take_error();
  const int rate = (*file)->sample_rate();
  if (rate <= 0) return make_error(fmt::format("{}: the sample rate is 0", path.string()));
  std::optional<To16k> resampler;
  if (rate != static_cast<int>(audio::kCaptureOutputRate)) {
    auto made = To16k::create(static_cast<uint32_t>(rate));
    if (!made) return make_error(fmt::format("{}: {}", path.string(), made.error()));
    resampler.emplace(std::move(made).value());
  }
  // The header's frames are within what the file holds: a file that holds less is refused above.
  if (block_frames == kWholeFile) block_frames = static_cast<size_t>(std::max<int64_t>((*file)->frames(), 0)) + 1;
  return std::unique_ptr<MeetingTrackSource>(
      new MeetingTrackSource(std::move(*file), std::move(resampler), block_frames));
}

Status MeetingTrackSource::next_block(std::vector<float>& block) {
  const size_t channels = static_cast<size_t>(std::max(file_->channels(), 1));
  // The resampler may take input without giving output yet, so reading goes on until there are
  // samples. A block still empty on return therefore means the end.
  while (block.empty() && !finished_) {
    interleaved_.resize(block_frames_ * channels);
    auto got = file_->read(interleaved_);
    if (!got) return std::move(got).take_error();
    interleaved_.resize(*got);
    mono_.clear();
    if (channels == 1) {
      mono_.swap(interleaved_);
    } else {
      // Only whole frames are averaged.
      for (size_t i = 0; i + channels <= interleaved_.size(); i += channels) {
        double sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += interleaved_[i + c];
        mono_.push_back(static_cast<float>(sum / static_cast<double>(channels)));
      }
    }
    // kWholeFile asks for one frame more than the header gives, so its first read is already
    // short: 1000 frames against a request for 1001.
    finished_ = *got < block_frames_ * channels;
    if (!resampler_) {
      block.swap(mono_);
      continue;
    }
    resampler_->push(mono_, block);
    if (finished_) resampler_->finish(block);
  }
  return {};
}

}  // namespace velto::notetaker
