#pragma once
// The gigaam log-mel front end: plain frames (no centring, padding, dither or normalisation),
// an any-size FFT, the file's own window and filterbank, and a log clamped to [1e-9, 1e9].

#include <cstdint>
#include <vector>

#include "engine/include/transcribe.h"
#include "engine/models/gigaam/hparams.h"
#include "engine/models/gigaam/weights.h"

namespace transcribe::gigaam {

struct GigaamFrontend {
  int32_t n_bins = 0;  // n_fft / 2 + 1
  int32_t num_mels = 0;
  int32_t n_fft = 0;
  int32_t win_length = 0;
  int32_t hop_length = 0;
  std::vector<float> window;      // win_length values
  std::vector<float> filterbank;  // num_mels rows of n_bins weights
};

// Copies the sizes and the window and filterbank tensors (from their back end). 0, or 4 after
// an error line.
transcribe_status frontend_init(const GigaamHParams& hp, const GigaamWeights& w, GigaamFrontend* fe);

// num_mels rows of *n_frames features (frames contiguous). 1 when there are fewer samples than
// one window. `n_threads` below 1 means min(8, hardware threads).
transcribe_status compute_log_mel(const GigaamFrontend& fe, const float* samples, int64_t n_samples, int32_t n_threads,
                                  std::vector<float>* features, int32_t* n_frames);

}  // namespace transcribe::gigaam
