#pragma once
// Reads WAV files the way every part of the application reads recordings back: the header on
// its own, and every sample as a signed 16-bit integer scaled to a float.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "audio_toolkit/audio/utils/sample_source.h"
#include "utils/result.h"

namespace velto::audio {

enum class WavSampleFormat { Int, Float };

// "Int" or "Float".
const char* wav_sample_format_name(WavSampleFormat format);

struct WavSpec {
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits_per_sample = 0;
  WavSampleFormat sample_format = WavSampleFormat::Int;
};

inline constexpr const char* kRf64NotRead = "RF64 WAV files are not read; save it as a standard WAV file";

// Opens `path` and reads its RIFF/WAVE header. Errors: the system's text when the file cannot
// be opened ("No such file or directory"), kRf64NotRead for a 64-bit (RF64 or BW64) WAV file,
// "not a WAV file" for any other kind of file, and "unsupported WAV encoding" for samples that
// are neither integer PCM nor IEEE floats.
Result<WavSpec> read_wav_spec(const std::filesystem::path& path);

// Every sample of a WAV file, in file order (channels interleaved, no resampling), as its signed
// 16-bit value divided by 32767.0. 8-bit samples keep their 8-bit value (128 becomes 0);
// wider integer samples must fit 16 bits, and floating-point samples are refused. Errors: those
// of read_wav_spec, "sample {} does not fit 16 bits" (its index), "samples are floating point",
// "the file is truncated: its header gives {} bytes of samples, the file holds {}" when the data
// chunk promises more than the file holds (before or while it is read), or the reader's message
// when the data cannot be read.
Result<std::vector<float>> read_wav_file(const std::filesystem::path& path);

// A header that leaves the length of the samples open (WavDataExtent::open_ended: a file
// written to a pipe) is read to the end of the file, by read_wav_file and WavFileSource alike.

// The samples of read_wav_file, read a block at a time as they are asked for, so a long file is
// never held whole. open() fails as read_wav_file does before its first sample (read_wav_spec's
// errors, "samples are floating point", the file holds less than its header gives); a read fails
// where read_wav_file would: a sample that does not fit 16 bits, the reader's message, or, at the
// end, check_wav_read_whole's message for a file cut while it was read.
class WavFileSource final : public BlockSource {
 public:
  static Result<std::unique_ptr<WavFileSource>> open(const std::filesystem::path& path);
  ~WavFileSource() override;
  const WavSpec& spec() const;
  // Sample frames as the header gives them (a sample per channel each).
  int64_t frames() const;

 protected:
  Status next_block(std::vector<float>& block) override;

 private:
  struct State;
  explicit WavFileSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The samples of a WAV file as libsndfile gives them as floats (integers divided by
// 2^(bits - 1), floats as they are, but NaN and infinite samples as 0: silence), channels
// interleaved in file order, a block at a time. A header that leaves the length of the samples
// open (WavDataExtent::open_ended) is read to the end of the file. Errors name the file
// ("{path}: {reason}"): libsndfile's text when it cannot be opened or read, and
// check_wav_read_whole's message for a file that holds less than its header gives, found on
// opening or at the end of the samples.
class FloatWavSource final : public BlockSource {
 public:
  static Result<std::unique_ptr<FloatWavSource>> open(const std::filesystem::path& path);
  ~FloatWavSource() override;
  // A RIFF/WAVE file (libsndfile also opens other kinds).
  bool is_wav() const;
  int sample_rate() const;
  int channels() const;
  // Sample frames as the header gives them.
  int64_t frames() const;
  // The NaN and infinite samples read so far, each given as 0.
  uint64_t non_finite_samples() const;

 protected:
  Status next_block(std::vector<float>& block) override;

 private:
  struct State;
  explicit FloatWavSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// For a reader that has read `frames_read` sample frames of the WAV file at `path`, whose header
// gave it `frames_expected` when it was opened: an error unless it got them all and the file
// still holds what its header gives. A file cut before it was opened, or while it was read, is so
// refused rather than taken for the whole recording: "the file is truncated: its header gives {}
// bytes of samples, the file holds {}", or "the file is truncated: its header gives {} sample
// frames, {} could be read" when its header can no longer be read.
Status check_wav_read_whole(const std::filesystem::path& path, int64_t frames_expected, int64_t frames_read);

}  // namespace velto::audio
