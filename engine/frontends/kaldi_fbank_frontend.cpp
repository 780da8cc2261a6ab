/*
 * Turns audio samples into log filter-bank energies and stacks neighbouring frames into wider,
 * less frequent rows. The constructor validates the configuration, then derives the FFT size, mel
 * triangles and Hamming window that compute() reads without changing. compute() first fills a
 * table of frames by mel bands, then builds each output row from it by copying, and last applies
 * the CMVN if asked. check() is the stricter gate for settings from a model file; it runs
 * validate() first and reports failures through the log rather than by throwing.
 */
#include "engine/frontends/kaldi_fbank_frontend.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/frontends/fft.h"

namespace transcribe {
namespace {

// Bounds the doubling loops below: the FFT size stops at 2^20 at most, well inside int32_t.
constexpr int32_t kMaxFrameLength = 1 << 20;
constexpr float kPreEmphasis = 0.97f;
constexpr double kLowEdgeHz = 20.0;

// The HTK mel formula and its inverse, which must stay a matched pair: the banks are spaced evenly
// in mel and converted back to Hz. 700 Hz is 1127 * ln 2, about 781 mel.
double htk_mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
double htk_hz(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

}  // namespace

// The order matters: the product below is only meaningful once num_mels and lfr_m are known to be
// positive. It is taken in 64 bits because lfr_m has no upper bound of its own. With the defaults
// it is 80 * 7 = 560, which feature_dim must reach or exceed.
std::string KaldiFbankFrontend::validate(const KaldiFbankConfig& c) {
  if (c.num_mels <= 0 || c.num_mels > (1 << 14)) return "num_mels out of range";
  if (c.sample_rate <= 0) return "sample_rate must be positive";
  if (c.frame_length <= 0 || c.frame_length > kMaxFrameLength) return "frame_length out of range";
  if (c.frame_shift <= 0) return "frame_shift must be positive";
  if (c.lfr_m <= 0 || c.lfr_n <= 0) return "lfr_m and lfr_n must be positive";
  const int64_t stacked = static_cast<int64_t>(c.num_mels) * c.lfr_m;
  if (stacked > (1 << 24)) return "num_mels x lfr_m out of range";
  if (c.feature_dim < stacked) return "feature_dim is smaller than num_mels x lfr_m";
  // Longer CMVN vectors are accepted; compute() reads just the first feature_dim entries.
  if (c.apply_cmvn && (c.cmvn_shift.size() < static_cast<std::size_t>(c.feature_dim) ||
                       c.cmvn_scale.size() < static_cast<std::size_t>(c.feature_dim)))
    return "cmvn_shift and cmvn_scale must hold feature_dim values";
  return {};
}

transcribe_status KaldiFbankFrontend::check(const KaldiFbankConfig& config, const char* label) {
  if (const std::string why = validate(config); !why.empty()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KaldiFbankFrontend: %s", label, why.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The FFT is the frame's own, the power of two that holds it: the frame is what the file gave.
  if (transcribe_status st =
          check_setting_range(label, "stt.frontend.win_length", config.frame_length, {kMinFrameSamples, kMaxFftSize});
      st != TRANSCRIBE_OK) {
    return st;
  }
  int64_t fft_size = 1;
  while (fft_size < config.frame_length) fft_size <<= 1;
  if (transcribe_status st = check_frontend_sizes(
          label, {config.num_mels, config.sample_rate, fft_size, config.frame_length, config.frame_shift});
      st != TRANSCRIBE_OK) {
    return st;
  }
  // The CMVN vectors are tested even when apply_cmvn is off, so stored but unused values must be
  // finite too.
  const auto finite = [](const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
  };
  if (!finite(config.cmvn_shift) || !finite(config.cmvn_scale)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KaldiFbankFrontend: the CMVN holds a value that is not finite", label);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

// Once the configuration is moved, only config_ may be read; the parameter no longer holds its
// vectors.
KaldiFbankFrontend::KaldiFbankFrontend(KaldiFbankConfig&& config) : config_(std::move(config)) {
  if (const std::string why = validate(config_); !why.empty())
    throw std::invalid_argument("KaldiFbankFrontend: " + why);
  // The smallest power of two that holds the frame: 400 gives 512, and a frame of one sample gives
  // 1.
  fft_size_ = 1;
  while (fft_size_ < config_.frame_length) fft_size_ <<= 1;

  const auto n_mels = static_cast<std::size_t>(config_.num_mels);
  const auto bins = static_cast<std::size_t>(fft_size_ / 2 + 1);
  mel_banks_.assign(n_mels * bins, 0.0f);
  const double mel_low = htk_mel(kLowEdgeHz);
  const double mel_high = htk_mel(config_.sample_rate / 2.0);
  // Each triangle needs a left edge, a centre and a right edge, and neighbours share them, so
  // n_mels bands use n_mels + 2 points and n_mels + 1 equal steps in mel.
  const double step = (mel_high - mel_low) / static_cast<double>(n_mels + 1);
  for (std::size_t j = 0; j < n_mels; ++j) {
    const double left = htk_hz(mel_low + static_cast<double>(j) * step);
    const double centre = htk_hz(mel_low + static_cast<double>(j + 1) * step);
    const double right = htk_hz(mel_low + static_cast<double>(j + 2) * step);
    for (std::size_t k = 0; k < bins; ++k) {
      // Centre frequency of bin k. At 16 kHz with a 512-point FFT the bins lie 31.25 Hz apart, so
      // bin 0 falls below the 20 Hz edge and gets no weight in any band.
      const double f = static_cast<double>(k) * config_.sample_rate / fft_size_;
      double w = 0.0;
      if (f > left && f <= centre)
        w = (f - left) / (centre - left);
      else if (f > centre && f < right)
        w = (right - f) / (right - centre);
      mel_banks_[j * bins + k] = static_cast<float>(w);
    }
  }

  // A one-sample window is set to 1 directly, as the cosine formula would divide by len - 1 = 0.
  const int32_t len = config_.frame_length;
  hamming_window_.resize(static_cast<std::size_t>(len));
  for (int32_t i = 0; i < len; ++i)
    hamming_window_[static_cast<std::size_t>(i)] =
        len == 1 ? 1.0f : static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * i / (len - 1)));
}

int32_t KaldiFbankFrontend::compute(const float* samples, std::size_t n, std::vector<float>& out) const {
  out.clear();
  const auto len = static_cast<std::size_t>(config_.frame_length);
  // Has to precede the unsigned subtraction n - len, which would wrap to a huge frame count.
  if (!samples || n < len) return 0;
  const auto shift = static_cast<std::size_t>(config_.frame_shift);
  // Only whole frames count: 16000 samples with a 400 frame and 160 shift give 15600 / 160 + 1 =
  // 98. The rows below round up, so lfr_n = 6 makes (98 + 5) / 6 = 17 of them.
  const std::size_t frames = (n - len) / shift + 1;
  const auto lfr_n = static_cast<std::size_t>(config_.lfr_n);
  const std::size_t lfr_frames = (frames + lfr_n - 1) / lfr_n;
  if (lfr_frames > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return 0;

  const auto n_mels = static_cast<std::size_t>(config_.num_mels);
  const auto fft = static_cast<std::size_t>(fft_size_);
  const std::size_t bins = fft / 2 + 1;
  std::vector<float> feats(frames * n_mels);
  std::vector<float> frame(len);
  std::vector<std::complex<double>> spectrum(fft);
  std::vector<float> power(bins);
  const float scale = config_.upscale_samples ? 32768.0f : 1.0f;

  for (std::size_t t = 0; t < frames; ++t) {
    const float* src = samples + t * shift;
    float mean = 0.0f;
    for (std::size_t i = 0; i < len; ++i) {
      frame[i] = src[i] * scale;
      mean += frame[i];
    }
    mean /= static_cast<float>(len);
    for (std::size_t i = 0; i < len; ++i) frame[i] -= mean;
    // Runs from the end backwards so that frame[i - 1] is still the unfiltered sample. Going
    // forwards would feed filtered values into the next step.
    for (std::size_t i = len - 1; i > 0; --i) frame[i] -= kPreEmphasis * frame[i - 1];
    // The first sample has no predecessor and is treated as its own.
    frame[0] *= 1.0f - kPreEmphasis;
    for (std::size_t i = 0; i < len; ++i) frame[i] *= hamming_window_[i];

    // The transform works in place, so the whole buffer is refilled for each frame, including the
    // zeros past the frame's end.
    for (std::size_t i = 0; i < fft; ++i) spectrum[i] = {i < len ? static_cast<double>(frame[i]) : 0.0, 0.0};
    frontend::fft_radix2(spectrum.data(), fft_size_);
    for (std::size_t k = 0; k < bins; ++k) power[k] = static_cast<float>(std::norm(spectrum[k]));

    float* row = feats.data() + t * n_mels;
    for (std::size_t j = 0; j < n_mels; ++j) {
      const float* bank = mel_banks_.data() + j * bins;
      float s = 0.0f;
      for (std::size_t k = 0; k < bins; ++k) s += bank[k] * power[k];
      // The floor keeps an empty band or a silent frame from giving minus infinity; it comes out
      // at about -15.94.
      row[j] = std::log(std::max(s, FLT_EPSILON));
    }
  }

  const auto dim = static_cast<std::size_t>(config_.feature_dim);
  const auto lfr_m = static_cast<int64_t>(config_.lfr_m);
  // Frames taken from before the row's own position: 3 for lfr_m = 7, and 0 for lfr_m = 2.
  const int64_t left_context = (lfr_m - 1) / 2;
  // The zero fill is what pads columns past num_mels * lfr_m when feature_dim is wider.
  out.assign(dim * lfr_frames, 0.0f);
  for (std::size_t r = 0; r < lfr_frames; ++r) {
    float* dst = out.data() + r * dim;
    for (int64_t l = 0; l < lfr_m; ++l) {
      // Computed in signed arithmetic because the first row reaches before frame 0: with lfr_m = 7
      // its first block asks for -3 and is clamped to 0.
      const int64_t src = std::clamp<int64_t>(static_cast<int64_t>(r * lfr_n) + l - left_context, 0,
                                              static_cast<int64_t>(frames) - 1);
      std::copy_n(feats.data() + static_cast<std::size_t>(src) * n_mels, n_mels,
                  dst + static_cast<std::size_t>(l) * n_mels);
    }
    // Covers all feature_dim columns, so a padded zero becomes cmvn_shift * cmvn_scale.
    if (config_.apply_cmvn)
      for (std::size_t k = 0; k < dim; ++k) dst[k] = (dst[k] + config_.cmvn_shift[k]) * config_.cmvn_scale[k];
  }
  return static_cast<int32_t>(lfr_frames);
}

}  // namespace transcribe
