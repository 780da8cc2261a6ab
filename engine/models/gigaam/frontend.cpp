/*
 * Turns samples into log-mel features in two passes: workers fill a power spectrum frame by frame,
 * then one thread applies the filterbank and the log. frontend_init must have succeeded first, as
 * compute_log_mel reads its sizes, window and filterbank without checking the array lengths.
 */
#include "engine/models/gigaam/frontend.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>

#include "engine/core/weights.h"
#include "engine/frontends/fft.h"
#include "engine/frontends/worker_pool.h"

namespace transcribe::gigaam {
namespace {

constexpr float kLogFloor = 1e-9f;
constexpr float kLogCeiling = 1e9f;

}  // namespace

transcribe_status frontend_init(const GigaamHParams& hp, const GigaamWeights& w, GigaamFrontend* fe) {
  fe->n_bins = hp.n_fft / 2 + 1;
  fe->num_mels = hp.num_mels;
  fe->n_fft = hp.n_fft;
  fe->win_length = hp.win_length;
  fe->hop_length = hp.hop_length;
  if (!read_tensor_to_f32(w.window, &fe->window, "gigaam frontend") ||
      !read_tensor_to_f32(w.mel_filterbank, &fe->filterbank, "gigaam frontend")) {
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  return TRANSCRIBE_OK;
}

transcribe_status compute_log_mel(const GigaamFrontend& fe, const float* samples, int64_t n_samples, int32_t n_threads,
                                  std::vector<float>* features, int32_t* n_frames) {
  // Testing win_length here also keeps the frame count below at one or more.
  if (samples == nullptr || n_samples < fe.win_length || fe.win_length < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Samples left over after the last full window are dropped: 19 samples with window 8 and hop 4
  // give 11 / 4 + 1 = 3 frames. A hop of 0 yields one frame instead of a division by zero.
  const int64_t frames = fe.hop_length > 0 ? (n_samples - fe.win_length) / fe.hop_length + 1 : 1;
  const int32_t T = static_cast<int32_t>(std::min<int64_t>(frames, INT32_MAX));
  const int32_t bins = fe.n_bins, n_fft = fe.n_fft;
  std::vector<float> power(static_cast<size_t>(T) * bins);
  const int32_t workers = frontend::worker_count(n_threads, T);
  frontend::run_workers(workers, [&](int32_t wk) {
    // Buffers belong to one worker and are reused for its frames.
    std::vector<double> frame(static_cast<size_t>(n_fft));
    std::vector<std::complex<double>> spectrum(static_cast<size_t>(n_fft)), scratch(static_cast<size_t>(n_fft));
    // Workers take interleaved frames, so each row of power has a single writer and no lock is
    // needed.
    for (int32_t f = wk; f < T; f += workers) {
      // The window may be shorter than the transform, and the points after it must be zero for
      // every frame.
      std::fill(frame.begin(), frame.end(), 0.0);
      const float* src = samples + static_cast<int64_t>(f) * fe.hop_length;
      for (int32_t i = 0; i < fe.win_length; ++i) {
        frame[static_cast<size_t>(i)] = static_cast<double>(src[i]) * fe.window[static_cast<size_t>(i)];
      }
      frontend::fft_any_size(frame.data(), n_fft, spectrum.data(), scratch.data());
      float* row = power.data() + static_cast<size_t>(f) * bins;
      // std::norm is the squared magnitude. Real input has a mirrored spectrum, so the first n_fft
      // / 2 + 1 bins hold all of it.
      for (int32_t k = 0; k < bins; ++k) row[k] = static_cast<float>(std::norm(spectrum[static_cast<size_t>(k)]));
    }
  });
  // mel[m][t] = sum_k filterbank[m][k] * power[t][k]: small enough for a plain loop.
  features->assign(static_cast<size_t>(fe.num_mels) * T, 0.0f);
  for (int32_t m = 0; m < fe.num_mels; ++m) {
    const float* fb = fe.filterbank.data() + static_cast<size_t>(m) * bins;
    float* out = features->data() + static_cast<size_t>(m) * T;
    for (int32_t t = 0; t < T; ++t) {
      const float* p = power.data() + static_cast<size_t>(t) * bins;
      float acc = 0.0f;
      for (int32_t k = 0; k < bins; ++k) acc += fb[k] * p[k];
      // The floor keeps silence finite, at about -20.7, where log(0) would be minus infinity.
      out[t] = std::log(std::clamp(acc, kLogFloor, kLogCeiling));
    }
  }
  *n_frames = T;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
