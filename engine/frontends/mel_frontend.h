// Log-mel features of 16 kHz mono audio, the input of every log-mel model family.
//
// Built once per model load from MelFrontendConfig and immutable afterwards: compute() is
// const and may run concurrently from several sessions. Each call starts and joins its own
// worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/include/transcribe.h"

namespace transcribe {

struct MelFrontendConfig {
  int32_t sample_rate = 16000;            // Hz; FFT bin k is at k * sample_rate / n_fft
  int32_t num_mels = 128;                 // mel bins (rows of the output)
  int32_t n_fft = 512;                    // FFT length in samples
  int32_t win_length = 400;               // analysis window length, at most n_fft
  int32_t hop_length = 160;               // frame step in samples
  float pre_emphasis = 0.97f;             // 0 switches it off
  float f_min = 0.0f;                     // lowest filterbank frequency, Hz
  float f_max = 8000.0f;                  // highest filterbank frequency, Hz
  std::string pad_mode = "reflect";       // "none", "constant", anything else reflect
  std::string window = "hann_symmetric";  // "hann_periodic", anything else symmetric
  std::string normalize = "per_feature";  // "none", "per_utterance", "global", else per_feature
  float global_log_mel_max = 1.5f;        // fixed maximum of "global" normalisation
  std::vector<float> mel_filterbank;  // num_mels x (n_fft/2+1), row per mel bin; replaces the computed one
  float log_clamp_min = 0.0f;         // > 0: natural log of max(x, log_clamp_min)
  std::vector<float> window_values;   // win_length samples; replace the Hann window
  bool ceil_frame_count = false;      // padded modes: ceil(n / hop) frames instead of n / hop + 1
};

class MelFrontend {
 public:
  // Empty when the front end can be built from `config`; otherwise why not (sizes that would
  // overflow the frame or filter buffers). Families check this when loading a model and
  // refuse the file with a status.
  static std::string validate(const MelFrontendConfig& config);

  // The GGUF keys a family filled the config's settings from, for refusals that name them.
  struct SettingKeys {
    const char* pre_emphasis = "stt.frontend.pre_emphasis";
    const char* f_min = "stt.frontend.f_min";
    const char* f_max = "stt.frontend.f_max";
  };

  // validate() as a load step, then what a model file's front end must be to be run on the
  // engine's audio: its five sizes as check_frontend_sizes takes them (16 kHz, an FFT of at most
  // kMaxFftSize, a window and hop of a millisecond or more, the hop within the FFT), a
  // pre-emphasis in [0, 1], a computed filterbank's band within [0, sample_rate / 2], finite
  // supplied filterbank and window values, and finite log floor and global maximum.
  // TRANSCRIBE_OK, or TRANSCRIBE_ERR_GGUF_LOAD after one error line prefixed "<label>: " that
  // names the setting.
  static transcribe_status check(const MelFrontendConfig& config, const char* label, const SettingKeys& keys);
  static transcribe_status check(const MelFrontendConfig& config, const char* label) {
    return check(config, label, SettingKeys{});
  }

  // Builds window, filterbank and tables. Throws std::invalid_argument for a config that
  // validate() refuses.
  explicit MelFrontend(const MelFrontendConfig& config);

  // Features of `n_samples` samples into `out`: num_mels rows by the frame count, row-major by
  // mel bin. n_threads <= 0 uses the default worker count; n_keep (per_utterance and global
  // only) <= 0 keeps all frames but the last. Returns TRANSCRIBE_OK, or
  // TRANSCRIBE_ERR_INVALID_ARGUMENT with out, out_num_mels and out_frames untouched.
  transcribe_status compute(const float* samples, std::size_t n_samples, std::vector<float>& out,
                            int32_t& out_num_mels, int32_t& out_frames, int32_t n_threads,
                            int32_t n_keep) const;

  const MelFrontendConfig& config() const { return config_; }
  int32_t n_bins() const { return n_bins_; }
  const std::vector<double>& analysis_window() const { return analysis_window_; }
  const std::vector<float>& mel_filters() const { return mel_filters_; }

 private:
  void frames_double(const float* samples, std::size_t n, float* mel, int32_t frames, int32_t workers) const;
  void frames_float(const float* samples, std::size_t n, float* mel, int32_t frames, int32_t workers) const;

  MelFrontendConfig config_;
  int32_t n_bins_ = 0;
  std::vector<double> analysis_window_;  // n_fft values; the window placed inside the frame
  std::vector<float> mel_filters_;       // num_mels x n_bins
  std::vector<float> dft_cos_;           // only for n_fft not a power of two
  std::vector<float> dft_sin_;
  std::vector<int32_t> band_first_;  // per mel bin: first and one-past-last non-zero bin
  std::vector<int32_t> band_end_;
};

}  // namespace transcribe
