// What every family's tests need around the flat interface: a model file loaded with a session
// and run, a test signal, the input of a numpy reference and the files of a run read back for
// comparison with it, and scoped switches (environment variables, the engine's test switches)
// that a failed expectation cannot leave set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/include/transcribe_cpp.h"

namespace velto::engine_testing {

struct LoadedModel {
  transcribe_model_ptr model;  // declared first: the session goes before its model
  transcribe_session_ptr session;
};

// The session the family tests run with: two threads keep them fast on a small CI machine while
// still crossing the engine's threaded paths.
struct SessionChoice {
  int32_t n_threads = 2;
  int32_t kv_type = 0;
  int32_t context_limit = 0;
};

// Loads `path` and opens a session on it; a model that loads keeps `out->model` set even when the
// session fails, so a test can look at both. What `out` held before is freed first, its session
// before its model, so one `LoadedModel` can be loaded again and again.
transcribe_status load_with_session(const std::filesystem::path& path, LoadedModel* out,
                                    const SessionChoice& choice = {});

// One offline run of `audio` on `loaded`'s session, with `params` or, when null, the defaults.
transcribe_status run_audio(const LoadedModel& loaded, const std::vector<float>& audio,
                            const transcribe_run_params* params = nullptr);

// A chirp, sin(2π (f0 + sweep·t) t) at 16 kHz and amplitude 0.4, plus noise of scale 0.05:
// enough spectral change for varied encoder frames.
std::vector<float> noisy_chirp(int n, double f0, double sweep, uint32_t seed = 3);

// Writes what a numpy reference over the 16 kHz log-mel front end of the conformer families
// reads: the samples as `audio.f32` and the front end as `mel_config.json` (512-point FFT, 25 ms
// Hann windows every 10 ms, pre-emphasis 0.97, per-feature normalisation; `ceil_frame_count`
// for a front end that also counts a last partial frame).
void write_log_mel_reference_input(const std::filesystem::path& ref, const std::vector<float>& audio, uint32_t n_mels,
                                   bool ceil_frame_count = false);

// A raw float32 file (a run's tensor dump, a reference's output).
std::vector<float> read_f32_file(const std::filesystem::path& path);

// The largest absolute difference; infinity when the sizes differ.
double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);

// Sets an environment variable (or, with a null value, removes it) for one scope, and puts back
// what was there before. A null name does nothing, for a table's optional switch.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Holds one of the engine's process-wide test switches (a `set_..._for_testing(bool)` function)
// for one scope and turns it off again after, so a failed expectation cannot leave it on for the
// tests that follow.
class ScopedTestSwitch {
 public:
  ScopedTestSwitch(void (*set)(bool), bool on);
  ~ScopedTestSwitch();
  ScopedTestSwitch(const ScopedTestSwitch&) = delete;
  ScopedTestSwitch& operator=(const ScopedTestSwitch&) = delete;

 private:
  void (*set_)(bool);
};

}  // namespace velto::engine_testing
