/*
 * Delivers samples on demand from blocks or a span, and gives a reader a moving window over them.
 * Both sources fill a request unless their input ends, and `read_all` and `SampleWindow` take a
 * short count as the end. The window uses absolute positions: `read_to` extends it, `samples`
 * views it, and `release_before` and `skip_to` give up its front.
 */
#include "audio_toolkit/audio/utils/sample_source.h"

#include <algorithm>
#include <cassert>

namespace velto::audio {

// The first failure is kept and returned by later reads, without calling `read_some` again.
Result<size_t> SampleSource::read(std::span<float> out) {
  if (failure_) return *failure_;
  auto got = read_some(out);
  if (!got) failure_ = Error{got.error(), got.code()};
  return got;
}

Result<size_t> BlockSource::read_some(std::span<float> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    if (used_ == block_.size()) {
      if (ended_) break;
      block_.clear();
      used_ = 0;
      if (Status next = next_block(block_); !next) return std::move(next).take_error();
      // An empty block marks the end; `ended_` keeps `next_block` from being called again.
      if (block_.empty()) {
        ended_ = true;
        break;
      }
    }
    const size_t n = std::min(out.size() - filled, block_.size() - used_);
    std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(used_), n,
                out.begin() + static_cast<std::ptrdiff_t>(filled));
    used_ += n;
    filled += n;
  }
  return filled;
}

Result<size_t> SpanSource::read_some(std::span<float> out) {
  const size_t n = std::min(out.size(), samples_.size() - at_);
  std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
  at_ += n;
  return n;
}

Result<std::vector<float>> read_all(SampleSource& source, size_t expected) {
  std::vector<float> samples;
  samples.reserve(expected);
  constexpr size_t kBlock = 65536;
  while (true) {
    const size_t old = samples.size();
    samples.resize(old + kBlock);
    auto got = source.read(std::span<float>(samples).subspan(old));
    if (!got) return std::move(got).take_error();
    samples.resize(old + *got);
    // A total of exactly 65536 takes a second read, which returns 0.
    if (*got < kBlock) return samples;
  }
}

// With a chunk of 0, `read_to` would ask for nothing and loop without seeing a short count, hence
// the minimum of 1.
SampleWindow::SampleWindow(SampleSource& source, size_t chunk) : source_(&source), chunk_(std::max<size_t>(chunk, 1)) {}

SampleWindow::SampleWindow(std::span<const float> samples) : all_(samples), read_(samples.size()), ended_(true) {}

// Reads in whole chunks, so it may pass `end`: with a chunk of 1000, an `end` of 2500 reads 3000.
// It also succeeds when the source ends sooner.
Status SampleWindow::read_to(size_t end) {
  while (source_ && !ended_ && read_ < end) {
    const size_t old = buffer_.size();
    buffer_.resize(old + chunk_);
    peak_bytes_ = std::max(peak_bytes_, held_bytes());
    auto got = source_->read(std::span<float>(buffer_).subspan(old));
    if (!got) {
      // Keeps `read_` equal to `base_` plus the buffer's size, on which the indexing depends.
      buffer_.resize(old);
      return std::move(got).take_error();
    }
    buffer_.resize(old + *got);
    read_ += *got;
    if (*got < chunk_) ended_ = true;
  }
  return {};
}

// Indexes from `base_`, not `released_`, because released samples may still sit in front. Over a
// source, later reads or releases can invalidate the span.
std::span<const float> SampleWindow::samples(size_t start, size_t end) const {
  assert(start <= end && end <= read_ && start >= released_);
  if (!source_) return all_.subspan(start, end - start);
  return std::span<const float>(buffer_).subspan(start - base_, end - start);
}

Status SampleWindow::skip_to(size_t at) {
  release_before(at);
  if (!source_ || ended_ || read_ >= at) return {};
  // Everything read lies before `at`: none of it is held any more.
  buffer_.clear();
  base_ = released_ = read_;
  if (buffer_.capacity() > 4 * chunk_) buffer_.shrink_to_fit();
  // Skipped samples pass through this block, so a long skip holds no more than one chunk.
  std::vector<float> scratch(std::min(chunk_, at - read_));
  peak_bytes_ = std::max(peak_bytes_, held_bytes() + scratch.capacity() * sizeof(float));
  while (!ended_ && read_ < at) {
    const size_t ask = std::min(scratch.size(), at - read_);
    auto got = source_->read(std::span<float>(scratch).first(ask));
    if (!got) return std::move(got).take_error();
    read_ += *got;
    // Nothing read is held, also when a later read fails.
    base_ = released_ = read_;
    if (*got < ask) ended_ = true;
  }
  return {};
}

void SampleWindow::release_before(size_t at) {
  if (!source_) return;
  released_ = std::max(released_, std::min(at, read_));
  const size_t dropped = released_ - base_;
  // Moving the rest to the front costs its length, so it waits until at least as much has gone:
  // each sample moves about once. Memory a long piece needed goes back once it is done with.
  if (dropped == 0 || dropped < buffer_.size() - dropped) return;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(dropped));
  base_ = released_;
  if (buffer_.capacity() > 4 * std::max(buffer_.size(), chunk_)) buffer_.shrink_to_fit();
}

}  // namespace velto::audio
