#pragma once
// A recording handed over a block at a time, so that a long one read from disk is read only as
// far as its reader has got, and a window over it that holds only the samples still needed: an
// hour-long file costs the memory of the stretch being transcribed, not of the hour.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "utils/result.h"

namespace velto::audio {

// The samples of one recording, in order. One thread at a time.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  // Fills `out` with the next samples and gives their count, which is less than out.size() only
  // when the recording ends there (0 once it has ended). An error when they cannot be read, a
  // recording found cut short among them; from then on every read gives that error.
  Result<size_t> read(std::span<float> out);
  // The error a read failed with, none while every read succeeded.
  const std::optional<Error>& failure() const { return failure_; }

 protected:
  // As read(), without the error kept: fills `out` whole unless the recording ends first.
  virtual Result<size_t> read_some(std::span<float> out) = 0;

 private:
  std::optional<Error> failure_;
};

// A source that makes its samples a block at a time (a block of a file, a resampler's output)
// and hands them over in whatever sizes they are asked for.
class BlockSource : public SampleSource {
 protected:
  // Fills `block` (given empty) with the next samples; left empty only at the end.
  virtual Status next_block(std::vector<float>& block) = 0;
  Result<size_t> read_some(std::span<float> out) final;

 private:
  std::vector<float> block_;
  size_t used_ = 0;  // of block_
  bool ended_ = false;
};

// A recording already in memory, read as a file would be. `samples` must outlive the source.
class SpanSource final : public SampleSource {
 public:
  explicit SpanSource(std::span<const float> samples) : samples_(samples) {}

 protected:
  Result<size_t> read_some(std::span<float> out) override;

 private:
  std::span<const float> samples_;
  size_t at_ = 0;
};

// Every sample of `source`, gathered into one vector (room for `expected` made first).
Result<std::vector<float>> read_all(SampleSource& source, size_t expected = 0);

// Samples [0, read()) of a recording as its reader asks for them, of which it holds those from the
// last release on: the reader reads ahead only as far as it needs and lets go of what it is done
// with. Positions are sample indices from the recording's start. One thread at a time.
class SampleWindow {
 public:
  static constexpr size_t kChunk = 16000;  // what one read asks the source for: a second at 16 kHz

  // Reads `source` (which must outlive the window) `chunk` samples at a time.
  explicit SampleWindow(SampleSource& source, size_t chunk = kChunk);
  // Over a recording held elsewhere (which must outlive the window): all of it read, nothing
  // copied and nothing released.
  explicit SampleWindow(std::span<const float> samples);
  SampleWindow(const SampleWindow&) = delete;
  SampleWindow& operator=(const SampleWindow&) = delete;

  // Reads until `end` samples have been read or the recording has ended; the source's error when
  // a read fails (what was read before stays).
  Status read_to(size_t end);
  size_t read() const { return read_; }
  // The recording ended: read() is its length.
  bool ended() const { return ended_; }
  // Samples [start, end), which must have been read and not released; valid until the next
  // read_to or release_before.
  std::span<const float> samples(size_t start, size_t end) const;
  // The samples before `at` are not needed any more; their memory goes back once enough of it is.
  void release_before(size_t at);
  // As release_before(at), and when `at` lies beyond what was read, reads on to it without
  // holding what lies between, as read_to(at) followed by release_before(at) would leave it with
  // only a chunk's memory: what a long silence between two stretches costs. The source's error
  // when a read fails; the recording may end first (ended(), read() is its length).
  Status skip_to(size_t at);
  // The first sample not released.
  size_t held_from() const { return released_; }
  // Bytes of samples the window holds now, and the most it held at any time.
  size_t held_bytes() const { return buffer_.capacity() * sizeof(float); }
  size_t peak_held_bytes() const { return peak_bytes_; }

 private:
  SampleSource* source_ = nullptr;  // none: a window over a span
  size_t chunk_ = kChunk;
  std::span<const float> all_;  // the span's samples
  std::vector<float> buffer_;   // samples [base_, read_) of a source
  size_t base_ = 0;             // of buffer_[0]
  size_t released_ = 0;         // samples before it are not needed; at least base_
  size_t read_ = 0;
  bool ended_ = false;
  size_t peak_bytes_ = 0;
};

}  // namespace velto::audio
