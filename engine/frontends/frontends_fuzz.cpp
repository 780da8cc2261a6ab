// Fuzzes the front ends with arbitrary configurations and input lengths: a configuration that
// passes validation must never read or write outside its buffers, and successful features
// must be finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/frontends/kaldi_fbank_frontend.h"
#include "engine/frontends/mel_frontend.h"

namespace {

// Turns the fuzzer's raw bytes into bounded numbers, two bytes per value with the high byte first.
// Once the data runs out it keeps giving zeros, so a short input still fills a whole
// configuration. Bytes 0x01 0x02 with limit 100 give 258 % 100 = 58. Reordering the calls to
// next() changes what a stored input means.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t next(uint32_t limit) {  // in [0, limit)
    uint32_t v = 0;
    for (int i = 0; i < 2; ++i) v = (v << 8) | (pos_ < size_ ? data_[pos_++] : 0);
    // A limit of 0 returns 0, since a modulo by zero would crash the harness itself.
    return limit ? v % limit : 0;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void fail_if_not_finite(const std::vector<float>& values) {
  for (float v : values)
    if (!std::isfinite(v)) std::abort();
}

// The seed only picks a frequency step from 1 to 97, so a given length always yields the same
// signal and a failure can be replayed. Samples stay within [-0.5, 0.5].
std::vector<float> signal(size_t n, uint32_t seed) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = std::sin(0.01f * static_cast<float>(i * (seed % 97 + 1))) * 0.5f;
  return s;
}

void fuzz_mel(Bytes& in) {
  static const char* kPads[] = {"none", "constant", "reflect", "other"};
  static const char* kNorms[] = {"none", "per_utterance", "global", "per_feature", "other"};
  transcribe::MelFrontendConfig c;
  c.n_fft = static_cast<int32_t>(in.next(600));
  c.win_length = static_cast<int32_t>(in.next(600));
  c.hop_length = static_cast<int32_t>(in.next(700));
  c.num_mels = static_cast<int32_t>(in.next(70));
  c.pad_mode = kPads[in.next(4)];
  c.normalize = kNorms[in.next(5)];
  c.window = in.next(2) ? "hann_periodic" : "hann_symmetric";
  c.pre_emphasis = static_cast<float>(in.next(100)) / 100.0f;
  c.ceil_frame_count = in.next(2);
  c.f_min = static_cast<float>(in.next(4000));
  c.f_max = static_cast<float>(in.next(9000));
  // The count is unrelated to win_length, so the constructor meets supplied windows that are
  // shorter, longer or empty.
  if (in.next(4) == 0) c.window_values.assign(in.next(1200), 0.5f);
  if (in.next(4) == 0 && c.num_mels > 0 && c.n_fft > 0)
    c.mel_filterbank.assign(static_cast<size_t>(c.num_mels) * static_cast<size_t>(c.n_fft / 2 + 1), 0.01f);
  const size_t n = in.next(6000);
  const int32_t threads = static_cast<int32_t>(in.next(4));
  // Runs from -2 to 57, covering the values that ask compute() for its default as well as counts
  // beyond the frames available.
  const int32_t keep = static_cast<int32_t>(in.next(60)) - 2;
  // Must come before the division below, because validation is what rules out a hop_length of 0.
  if (!transcribe::MelFrontend::validate(c).empty()) return;
  if (n / static_cast<size_t>(c.hop_length) > 48) return;  // keep each run fast
  const transcribe::MelFrontend fe(c);
  const std::vector<float> s = signal(n, static_cast<uint32_t>(n));
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  if (fe.compute(s.data(), s.size(), out, mels, frames, threads, keep) == TRANSCRIBE_OK) {
    if (out.size() != static_cast<size_t>(mels) * static_cast<size_t>(frames)) std::abort();
    fail_if_not_finite(out);
  }
}

void fuzz_fbank(Bytes& in) {
  transcribe::KaldiFbankConfig c;
  c.num_mels = static_cast<int32_t>(in.next(90));
  c.frame_length = static_cast<int32_t>(in.next(1100));
  c.frame_shift = static_cast<int32_t>(in.next(700));
  c.lfr_m = static_cast<int32_t>(in.next(9));
  c.lfr_n = static_cast<int32_t>(in.next(9));
  // Lands within two of the stacked width, on both sides of the limit that validate() enforces.
  c.feature_dim = c.num_mels * c.lfr_m + static_cast<int32_t>(in.next(5)) - 2;
  c.upscale_samples = in.next(2);
  c.apply_cmvn = in.next(2);
  if (c.apply_cmvn) {
    c.cmvn_shift.assign(in.next(1000), 1.0f);
    c.cmvn_scale.assign(in.next(1000), 0.5f);
  }
  const size_t n = in.next(6000);
  if (!transcribe::KaldiFbankFrontend::validate(c).empty()) return;
  if (n / static_cast<size_t>(c.frame_shift) > 48) return;  // keep each run fast
  // Read before the constructor below moves the configuration away.
  const int32_t dim = c.feature_dim;
  const transcribe::KaldiFbankFrontend fe(std::move(c));
  const std::vector<float> s = signal(n, static_cast<uint32_t>(n) + 1);
  std::vector<float> out;
  const int32_t rows = fe.compute(s.data(), s.size(), out);
  // Also holds for input shorter than a frame, where compute() returns 0 rows and an empty vector.
  if (out.size() != static_cast<size_t>(rows) * static_cast<size_t>(dim)) std::abort();
  fail_if_not_finite(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  if (in.next(2))
    fuzz_fbank(in);
  else
    fuzz_mel(in);
  return 0;
}
