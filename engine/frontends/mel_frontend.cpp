/*
 * Turns audio samples into log-mel features, laid out band by band with all frames of a band
 * together. The constructor prepares the window, the mel filters with their non-zero spans and,
 * where needed, cosine and sine tables. compute() settles the frame count and rejects bad input,
 * then hands the work to a double-precision path for power-of-two FFT sizes or a float path for
 * the rest. Both split the frames among workers that share the prepared tables read-only.
 * Normalisation runs afterwards on the calling thread, since it needs values from many frames.
 */
#include "engine/frontends/mel_frontend.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

#include "engine/core/gguf_readers.h"
#include "engine/core/log.h"
#include "engine/frontends/fft.h"
#include "engine/frontends/worker_pool.h"

namespace transcribe {
namespace {

// Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double kSlaneyHzPerMel = 200.0 / 3.0;
constexpr double kSlaneyBreakHz = 1000.0;
constexpr double kSlaneyBreakMel = kSlaneyBreakHz / kSlaneyHzPerMel;  // 14.999999999999998
// The logarithmic part rises by 27 mel for each factor of 6.4, so 6400 Hz lies at 15 + 27 = 42
// mel.
const double kSlaneyLogStep = std::log(6.4) / 27.0;

// 500 Hz gives 7.5 mel on the linear part. mel_to_hz() below switches at the same break point, so
// the two stay inverses of each other.
double hz_to_mel(double f) {
  if (f < kSlaneyBreakHz) return f / kSlaneyHzPerMel;
  return kSlaneyBreakMel + std::log(f / kSlaneyBreakHz) / kSlaneyLogStep;
}

double mel_to_hz(double m) {
  if (m < kSlaneyBreakMel) return kSlaneyHzPerMel * m;
  return kSlaneyBreakHz * std::exp((m - kSlaneyBreakMel) * kSlaneyLogStep);
}

constexpr float kLogGuard = 5.9604645e-8f;  // 2^-24
// Added to the standard deviation so that a band with constant energy does not divide by zero.
constexpr float kNormEpsilon = 1e-5f;
// What the tables can be built for; a model file's FFT is held to far less (kMaxFftSize).
constexpr int32_t kLargestFft = 1 << 20;
constexpr int32_t kMaxMels = 1 << 14;

// These helpers define how the settings strings are read: a pad mode that is neither "constant"
// nor "none" is handled as reflection.
bool pads_with_zeros(const std::string& pad_mode) { return pad_mode == "constant"; }
bool pads_nothing(const std::string& pad_mode) { return pad_mode == "none"; }
bool normalises_to_max(const std::string& normalize) {
  return normalize == "per_utterance" || normalize == "global";
}

// Recursive radix-2 FFT on float32 with a direct DFT for odd lengths. `in` holds the N input
// values and has room for N more; `out` receives N complex values interleaved and has room
// for the recursion below it (8 * n_fft floats in all).
void fft_float(float* in, int n, float* out, const std::vector<float>& cos_t, const std::vector<float>& sin_t,
               int n_fft) {
  if (n == 1) {
    out[0] = in[0];
    out[1] = 0.0f;
    return;
  }
  // Reached once halving gives an odd length: 400 goes through 200, 100 and 50 to 25. The tables
  // are made for n_fft, so a shorter transform steps through them by n_fft / n, here 16.
  if (n % 2 == 1) {
    const int stride = n_fft / n;
    for (int k = 0; k < n; ++k) {
      float re = 0.0f;
      float im = 0.0f;
      // Table index (j * k * stride) mod n_fft, advanced without a division per term.
      const int step = static_cast<int>((static_cast<int64_t>(k) * stride) % n_fft);
      // Both idx and step stay below n_fft, so one subtraction is enough to wrap the sum.
      int idx = 0;
      for (int j = 0; j < n; ++j) {
        re += in[j] * cos_t[static_cast<std::size_t>(idx)];
        im -= in[j] * sin_t[static_cast<std::size_t>(idx)];
        idx += step;
        if (idx >= n_fft) idx -= n_fft;
      }
      out[2 * k] = re;
      out[2 * k + 1] = im;
    }
    return;
  }
  const int half = n / 2;
  // The halves are gathered in the spare room behind the input, which leaves the n input values
  // intact for the second gathering. The half-length call needs n floats there, exactly what
  // remains.
  float* part = in + n;
  for (int i = 0; i < half; ++i) part[i] = in[2 * i];
  // The first 2n floats of out are this level's result, the next n hold the even half and the n
  // after those the odd half. The even call uses the space behind its result as scratch, running
  // over the odd area, so it has to finish before the odd call starts.
  float* even = out + 2 * n;
  fft_float(part, half, even, cos_t, sin_t, n_fft);
  for (int i = 0; i < half; ++i) part[i] = in[2 * i + 1];
  float* odd = out + 3 * n;
  fft_float(part, half, odd, cos_t, sin_t, n_fft);
  const int stride = n_fft / n;
  // Combines the halves: bin k is even + w * odd and bin k + half is even - w * odd, with w = cos
  // - i sin taken from the tables.
  for (int k = 0; k < half; ++k) {
    const auto idx = static_cast<std::size_t>(k * stride);
    const float wr = cos_t[idx];
    const float wi = -sin_t[idx];
    const float ore = odd[2 * k];
    const float oim = odd[2 * k + 1];
    const float tr = wr * ore - wi * oim;
    const float ti = wr * oim + wi * ore;
    out[2 * k] = even[2 * k] + tr;
    out[2 * k + 1] = even[2 * k + 1] + ti;
    out[2 * (k + half)] = even[2 * k] - tr;
    out[2 * (k + half) + 1] = even[2 * k + 1] - ti;
  }
}

// The padded, pre-emphasised signal; T is double or float. `leading` values go in front.
template <typename T>
std::vector<T> padded_signal(const float* s, std::size_t n, float pre_emphasis, std::size_t leading,
                             std::size_t total, bool reflect) {
  // Everything starts at zero, which already supplies the constant padding and the spare tail.
  std::vector<T> buf(total, T(0));
  T* x = buf.data() + leading;
  // The first sample has no predecessor and is kept as it is. This needs n >= 1, which the frame
  // count checks in compute() ensure.
  x[0] = static_cast<T>(s[0]);
  for (std::size_t i = 1; i < n; ++i)
    x[i] =
        pre_emphasis != 0.0f
            ? static_cast<T>(static_cast<T>(s[i]) - static_cast<T>(pre_emphasis) * static_cast<T>(s[i - 1]))
            : static_cast<T>(s[i]);
  // Works on the pre-emphasised values. With leading = 3 the front becomes x[3], x[2], x[1] and
  // the tail starts at x[n - 2]. The last index read is n - 1 - leading, so n must exceed leading;
  // compute() refuses shorter clips for this mode.
  if (reflect) {
    // Mirror without repeating the edge sample.
    for (std::size_t j = 0; j < leading; ++j) buf[j] = x[leading - j];
    for (std::size_t j = 0; j < leading; ++j) x[n + j] = x[n - 2 - j];
  }
  return buf;
}

}  // namespace

std::string MelFrontend::validate(const MelFrontendConfig& c) {
  if (c.sample_rate <= 0) return "sample_rate must be positive";
  if (c.num_mels <= 0 || c.num_mels > kMaxMels) return "num_mels out of range";
  if (c.n_fft < 2 || c.n_fft > kLargestFft) return "n_fft out of range";
  if (c.win_length <= 0 || c.win_length > c.n_fft) return "win_length must be between 1 and n_fft";
  if (c.hop_length <= 0) return "hop_length must be positive";
  const std::size_t n_bins = static_cast<std::size_t>(c.n_fft / 2 + 1);
  // A supplied filterbank replaces the computed one, so f_min and f_max are not examined then.
  // Otherwise the comparisons are written negated so that a NaN limit is refused too.
  if (!c.mel_filterbank.empty()) {
    if (c.mel_filterbank.size() != static_cast<std::size_t>(c.num_mels) * n_bins)
      return "mel_filterbank must hold num_mels x (n_fft/2+1) values";
  } else if (!(c.f_min >= 0.0f) || !(c.f_max > c.f_min)) {
    return "f_min and f_max must satisfy 0 <= f_min < f_max";
  }
  return {};
}

// validate() comes first because the later steps assume usable sizes. After that the first failing
// step decides the status, and the remaining setting checks are skipped. The keys let the messages
// name the setting as the caller's model file does.
transcribe_status MelFrontend::check(const MelFrontendConfig& config, const char* label, const SettingKeys& keys) {
  const MelFrontendConfig& c = config;
  if (const std::string why = validate(c); !why.empty()) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: MelFrontend: %s", label, why.c_str());
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  transcribe_status st = check_frontend_sizes(label, {c.num_mels, c.sample_rate, c.n_fft, c.win_length, c.hop_length});
  // A coefficient outside [0, 1] amplifies each sample by the one before it, to infinity on any
  // but the shortest clip.
  if (st == TRANSCRIBE_OK) st = check_setting_within(label, keys.pre_emphasis, c.pre_emphasis, 0.0f, 1.0f);
  // Filters past the Nyquist frequency weigh bins that do not exist: every band above it is empty.
  if (st == TRANSCRIBE_OK && c.mel_filterbank.empty()) {
    // At 16 kHz the upper limit is 8000 Hz. A supplied filterbank skips this, since f_max plays no
    // part in it.
    st = check_setting_within(label, keys.f_max, c.f_max, c.f_min, static_cast<float>(c.sample_rate) / 2.0f);
  }
  if (st != TRANSCRIBE_OK) return st;
  const auto not_finite = [](const std::vector<float>& v) {
    return std::find_if(v.begin(), v.end(), [](float x) { return !std::isfinite(x); }) != v.end();
  };
  if (not_finite(c.mel_filterbank) || not_finite(c.window_values)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: MelFrontend: the %s holds a value that is not finite", label,
                   not_finite(c.mel_filterbank) ? "mel filterbank" : "window");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  // The negated form also catches a NaN log_clamp_min. Zero is allowed and means that the additive
  // guard is used instead of a floor.
  if (!std::isfinite(c.global_log_mel_max) || !(c.log_clamp_min >= 0.0f && std::isfinite(c.log_clamp_min))) {
    transcribe_log(TRANSCRIBE_LOG_ERROR,
                   "%s: MelFrontend: global_log_mel_max (%g) and log_clamp_min (%g) must be finite, the floor "
                   "not negative",
                   label, static_cast<double>(c.global_log_mel_max), static_cast<double>(c.log_clamp_min));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

MelFrontend::MelFrontend(const MelFrontendConfig& config) : config_(config) {
  if (const std::string why = validate(config_); !why.empty())
    throw std::invalid_argument("MelFrontend: " + why);
  const int32_t n_fft = config_.n_fft;
  const int32_t win = config_.win_length;
  n_bins_ = n_fft / 2 + 1;

  // The window is stored at full FFT length with zeros around it, so the frame loops need no
  // separate case for win_length < n_fft.
  analysis_window_.assign(static_cast<std::size_t>(n_fft), 0.0);
  if (config_.window_values.empty()) {
    // Centres the window: 400 samples in a 512-point FFT start at 56.
    const std::size_t offset = static_cast<std::size_t>((n_fft - win) / 2);
    // For win = 4 the periodic form gives 0, 0.5, 1, 0.5 and the symmetric one 0, 0.75, 0.75, 0. A
    // symmetric window of one sample has d = 0 and is set to 1 instead of dividing.
    const double d = config_.window == "hann_periodic" ? win : win - 1;
    for (int32_t i = 0; i < win; ++i)
      analysis_window_[offset + static_cast<std::size_t>(i)] =
          d > 0 ? 0.5 - 0.5 * std::cos(2.0 * M_PI * i / d) : 1.0;
  } else {
    const std::size_t offset =
        pads_nothing(config_.pad_mode) ? 0 : static_cast<std::size_t>((n_fft - win) / 2);
    // The smaller count keeps a supplied window from writing past win_length; a shorter one leaves
    // the remainder at zero.
    const std::size_t count =
        std::min<std::size_t>(static_cast<std::size_t>(win), config_.window_values.size());
    for (std::size_t i = 0; i < count; ++i) analysis_window_[offset + i] = config_.window_values[i];
  }

  const auto n_mels = static_cast<std::size_t>(config_.num_mels);
  const auto bins = static_cast<std::size_t>(n_bins_);
  if (!config_.mel_filterbank.empty()) {
    mel_filters_ = config_.mel_filterbank;
  } else {
    mel_filters_.assign(n_mels * bins, 0.0f);
    const double mel_lo = hz_to_mel(config_.f_min);
    const double mel_hi = hz_to_mel(config_.f_max);
    std::vector<double> edges(n_mels + 2);
    for (std::size_t i = 0; i < edges.size(); ++i)
      edges[i] =
          mel_to_hz(mel_lo + (mel_hi - mel_lo) * static_cast<double>(i) / static_cast<double>(n_mels + 1));
    for (std::size_t m = 0; m < n_mels; ++m) {
      const double lo = edges[m], centre = edges[m + 1], hi = edges[m + 2];
      // A triangle of this height and width hi - lo has unit area, so wide high bands do not
      // outweigh narrow low ones.
      const double area = 2.0 / (hi - lo);
      for (std::size_t k = 0; k < bins; ++k) {
        const double f = static_cast<double>(k) * config_.sample_rate / n_fft;
        // The lower of the rising and falling slopes is the triangle, and the outer maximum cuts
        // off what lies outside it.
        const double w = std::max(0.0, std::min((f - lo) / (centre - lo), (hi - f) / (hi - centre)));
        mel_filters_[m * bins + k] = static_cast<float>(w * area);
      }
    }
  }
  // The filters are narrow bands; the projection only visits their non-zero span.
  band_first_.assign(n_mels, 0);
  band_end_.assign(n_mels, 0);
  for (std::size_t m = 0; m < n_mels; ++m) {
    const float* row = mel_filters_.data() + m * bins;
    // A band without any weight ends as first = 0 and end = 0, so its loop runs zero times and its
    // energy is 0. Zeros between two non-zero weights stay inside the span.
    int32_t first = n_bins_, end = 0;
    for (int32_t k = 0; k < n_bins_; ++k)
      if (row[k] != 0.0f) {
        first = std::min(first, k);
        end = k + 1;
      }
    band_first_[m] = std::min(first, end);
    band_end_[m] = end;
  }

  // Must test the same condition as compute(): the float path reads these tables, and they stay
  // empty for power-of-two sizes.
  if (!frontend::is_power_of_two(n_fft)) {
    dft_cos_.resize(static_cast<std::size_t>(n_fft));
    dft_sin_.resize(static_cast<std::size_t>(n_fft));
    for (int32_t i = 0; i < n_fft; ++i) {
      dft_cos_[static_cast<std::size_t>(i)] = static_cast<float>(std::cos(2.0 * M_PI * i / n_fft));
      dft_sin_[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(2.0 * M_PI * i / n_fft));
    }
  }
}

void MelFrontend::frames_double(const float* samples, std::size_t n, float* mel, int32_t frames,
                                int32_t workers) const {
  const auto n_fft = static_cast<std::size_t>(config_.n_fft);
  const auto win = static_cast<std::size_t>(config_.win_length);
  const auto hop = static_cast<std::size_t>(config_.hop_length);
  const std::size_t half = n_fft / 2;
  const bool none = pads_nothing(config_.pad_mode);
  const std::size_t leading = none ? 0 : half;
  // Without padding the last frame starts at n - win at the latest but still reads n_fft values,
  // hence the n_fft - win extra zeros.
  const std::size_t total = none ? n + (n_fft - win) : n + 2 * half;
  const std::vector<double> signal = padded_signal<double>(
      samples, n, config_.pre_emphasis, leading, total + n_fft, !none && !pads_with_zeros(config_.pad_mode));
  const frontend::RealPowerSpectrum spectrum(config_.n_fft);
  const auto bins = static_cast<std::size_t>(n_bins_);
  const auto n_frames = static_cast<std::size_t>(frames);

  // Worker w takes frames w, w + workers, w + 2 * workers and so on. Each writes only its own
  // frames' columns and has its own buffers, so no locking is needed.
  frontend::run_workers(workers, [&](int32_t w) {
    std::vector<double> frame(n_fft);
    std::vector<std::complex<double>> work(half);
    std::vector<float> power(bins);
    for (std::size_t t = static_cast<std::size_t>(w); t < n_frames; t += static_cast<std::size_t>(workers)) {
      const double* src = signal.data() + t * hop;
      for (std::size_t i = 0; i < n_fft; ++i) frame[i] = src[i] * analysis_window_[i];
      spectrum.compute(frame.data(), work.data(), power.data());
      for (std::size_t m = 0; m < static_cast<std::size_t>(config_.num_mels); ++m) {
        const float* row = mel_filters_.data() + m * bins;
        // Summed in float here but in double on the other path. Changing either type shifts the
        // last digits of the features.
        float acc = 0.0f;
        for (int32_t k = band_first_[m]; k < band_end_[m]; ++k)
          acc += row[k] * power[static_cast<std::size_t>(k)];
        mel[m * n_frames + t] = acc;
      }
    }
  });

  const std::size_t count = static_cast<std::size_t>(config_.num_mels) * n_frames;
  // Three ways to keep the logarithm finite: base 10 with a floor of 1e-10, so silence gives -10;
  // the natural logarithm with the configured floor; or the natural logarithm with a tiny constant
  // added.
  if (normalises_to_max(config_.normalize)) {
    for (std::size_t i = 0; i < count; ++i)
      mel[i] = static_cast<float>(std::log10(std::max(static_cast<double>(mel[i]), 1e-10)));
  } else if (config_.log_clamp_min > 0.0f) {
    for (std::size_t i = 0; i < count; ++i) mel[i] = std::log(std::max(mel[i], config_.log_clamp_min));
  } else {
    for (std::size_t i = 0; i < count; ++i) mel[i] = std::log(mel[i] + kLogGuard);
  }
}

void MelFrontend::frames_float(const float* samples, std::size_t n, float* mel, int32_t frames,
                               int32_t workers) const {
  const auto n_fft = static_cast<std::size_t>(config_.n_fft);
  const auto hop = static_cast<std::size_t>(config_.hop_length);
  const std::size_t half = n_fft / 2;
  const bool reflect = !pads_nothing(config_.pad_mode) && !pads_with_zeros(config_.pad_mode);
  // The additional n_fft zeros matter for odd sizes: with n_fft = 15 the padding adds 2 * 7 = 14
  // samples, yet a frame starting at n reads 15.
  const std::vector<float> signal =
      padded_signal<float>(samples, n, config_.pre_emphasis, half, n + 2 * half + n_fft, reflect);
  std::vector<float> window(n_fft);
  for (std::size_t i = 0; i < n_fft; ++i) window[i] = static_cast<float>(analysis_window_[i]);
  const auto bins = static_cast<std::size_t>(n_bins_);
  const auto n_frames = static_cast<std::size_t>(frames);
  const bool to_max = normalises_to_max(config_.normalize);

  frontend::run_workers(workers, [&](int32_t w) {
    // These sizes are what fft_float() requires: room for as many values again behind the input,
    // and 8 * n_fft floats for the result and its recursion.
    std::vector<float> in(2 * n_fft);
    std::vector<float> out(8 * n_fft);
    std::vector<float> power(bins);
    for (std::size_t t = static_cast<std::size_t>(w); t < n_frames; t += static_cast<std::size_t>(workers)) {
      const float* src = signal.data() + t * hop;
      for (std::size_t i = 0; i < n_fft; ++i) in[i] = src[i] * window[i];
      fft_float(in.data(), config_.n_fft, out.data(), dft_cos_, dft_sin_, config_.n_fft);
      for (std::size_t k = 0; k < bins; ++k)
        power[k] = out[2 * k] * out[2 * k] + out[2 * k + 1] * out[2 * k + 1];
      for (std::size_t m = 0; m < static_cast<std::size_t>(config_.num_mels); ++m) {
        const float* row = mel_filters_.data() + m * bins;
        double acc = 0.0;
        for (int32_t k = band_first_[m]; k < band_end_[m]; ++k)
          acc += static_cast<double>(row[k]) * power[static_cast<std::size_t>(k)];
        mel[m * n_frames + t] = to_max ? static_cast<float>(std::log10(std::max(acc, 1e-10)))
                                       : std::log(static_cast<float>(acc) + kLogGuard);
      }
    }
  });
}

// The output arguments are assigned only at the very end, so a call that returns an error leaves
// them as they were. Results are built in a local buffer and swapped into out.
transcribe_status MelFrontend::compute(const float* samples, std::size_t n, std::vector<float>& out,
                                       int32_t& out_num_mels, int32_t& out_frames, int32_t n_threads,
                                       int32_t n_keep) const {
  if (!samples) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto hop = static_cast<std::size_t>(config_.hop_length);
  const auto win = static_cast<std::size_t>(config_.win_length);
  const std::string& pad = config_.pad_mode;

  std::size_t frames = 0;
  if (pads_nothing(pad)) {
    // Guards the unsigned subtraction on the next line, which would wrap for a clip shorter than
    // the window.
    if (n < win) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    frames = (n - win) / hop + 1;
  } else {
    // With a hop of 160, 16000 samples give 100 frames rounded up, or 101 by the other rule.
    frames = config_.ceil_frame_count ? (n + hop - 1) / hop : n / hop + 1;
    // At least two frames are required because later steps may set the last one aside and still
    // need one to work on.
    if (frames < 2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!pads_with_zeros(pad) && n < static_cast<std::size_t>(config_.n_fft / 2 + 1))
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (frames > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto f = static_cast<int32_t>(frames);

  const std::string& norm = config_.normalize;
  const bool to_max = normalises_to_max(norm);
  // By default the last frame is dropped, so 101 frames become 100. The count is used and
  // range-checked only for the modes that scale to a maximum.
  const int32_t keep = n_keep > 0 ? n_keep : f - 1;
  if (to_max && (keep < 1 || keep > f)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  const auto n_mels = static_cast<std::size_t>(config_.num_mels);
  std::vector<float> mel(n_mels * frames);
  const int32_t workers = frontend::worker_count(n_threads, f);
  if (frontend::is_power_of_two(config_.n_fft))
    frames_double(samples, n, mel.data(), f, workers);
  else
    frames_float(samples, n, mel.data(), f, workers);

  int32_t written = f;
  // Frames from n / hop onwards are set to 0 after the logarithm, so they hold plain zeros and not
  // the log floor. For 16000 samples and a hop of 160 that is frame 100, if it exists.
  if (norm == "none") {
    if (!pads_nothing(pad))
      for (std::size_t m = 0; m < n_mels; ++m)
        for (std::size_t t = n / hop; t < frames; ++t) mel[m * frames + t] = 0.0f;
  } else if (to_max) {
    const auto k = static_cast<std::size_t>(keep);
    double top = config_.global_log_mel_max;
    if (norm == "per_utterance") {
      // Starts at minus infinity because log10 energies are often negative. Only the kept frames
      // are searched, so a dropped frame cannot raise the maximum.
      top = -std::numeric_limits<double>::infinity();
      for (std::size_t m = 0; m < n_mels; ++m)
        for (std::size_t t = 0; t < k; ++t) top = std::max(top, static_cast<double>(mel[m * frames + t]));
    }
    // Dropping frames shortens each band's row from frames to k values, so the data is repacked
    // into a new buffer. Values more than 8 below the maximum are raised to that limit: with top =
    // 0, an energy of -10 becomes (-8 + 4) / 4 = -1, and the maximum itself becomes 1.
    std::vector<float> kept(n_mels * k);
    for (std::size_t m = 0; m < n_mels; ++m)
      for (std::size_t t = 0; t < k; ++t)
        kept[m * k + t] =
            static_cast<float>((std::max(static_cast<double>(mel[m * frames + t]), top - 8.0) + 4.0) / 4.0);
    mel.swap(kept);
    written = keep;
  } else {
    // Each band is brought to zero mean and unit spread on its own. With constant padding the last
    // frame is left out of the statistics and set to zero; the two-frame minimum above keeps valid
    // at 1 or more.
    const bool constant = pads_with_zeros(pad);
    const std::size_t valid = constant ? frames - 1 : frames;
    for (std::size_t m = 0; m < n_mels; ++m) {
      float* row = mel.data() + m * frames;
      double mean = 0.0;
      for (std::size_t t = 0; t < valid; ++t) mean += row[t];
      mean /= static_cast<double>(valid);
      double var = 0.0;
      for (std::size_t t = 0; t < valid; ++t) var += (row[t] - mean) * (row[t] - mean);
      // One valid frame has no spread; dividing by valid - 1 = 0 would hand NaN onwards.
      var = valid > 1 ? var / static_cast<double>(valid - 1) : 0.0;
      const double denom = std::sqrt(var) + static_cast<double>(kNormEpsilon);
      for (std::size_t t = 0; t < valid; ++t) row[t] = static_cast<float>((row[t] - mean) / denom);
      if (constant) row[valid] = 0.0f;
    }
  }

  out.swap(mel);
  out_num_mels = config_.num_mels;
  out_frames = written;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
