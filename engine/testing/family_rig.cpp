/*
 * Loads a model with a session, makes test audio, moves float data to and from files, and switches
 * process-wide settings for the length of a scope. Loading fills a LoadedModel that run_audio then
 * uses, so a run needs a load that succeeded. The scoped types act in their constructors and undo
 * it in their destructors, which makes the order of nested scopes matter.
 */
#include "engine/testing/family_rig.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

transcribe_status load_with_session(const std::filesystem::path& path, LoadedModel* out,
                                    const SessionChoice& choice) {
  // Whatever out held goes first, the session before the model it was made from.
  out->session.reset();
  out->model.reset();
  transcribe_model* model = nullptr;
  transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &model);
  // Ownership is taken before the status is looked at, so nothing handed out leaks on an early
  // return. If only the session fails, out keeps the loaded model.
  out->model.reset(model);
  if (st != TRANSCRIBE_OK) return st;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = choice.n_threads;
  sp.kv_type = choice.kv_type;
  sp.context_limit = choice.context_limit;
  transcribe_session* session = nullptr;
  st = transcribe_session_init(model, &sp, &session);
  out->session.reset(session);
  return st;
}

transcribe_status run_audio(const LoadedModel& loaded, const std::vector<float>& audio,
                            const transcribe_run_params* params) {
  transcribe_run_params defaults;
  transcribe_run_params_init(&defaults);
  return transcribe_run(loaded.session.get(), audio.data(), static_cast<int32_t>(audio.size()),
                        params != nullptr ? params : &defaults);
}

// The phase grows with sweep * t * t, so the pitch at time t is f0 + 2 * sweep * t: with f0 200
// and sweep 100 it reaches 400 Hz after one second, which is sample 16000. The same arguments give
// the same tone, and the seed selects the noise.
std::vector<float> noisy_chirp(int n, double f0, double sweep, uint32_t seed) {
  const std::vector<float> noise = random_values(static_cast<size_t>(n), seed, 0.05f);
  std::vector<float> a(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    a[static_cast<size_t>(i)] =
        static_cast<float>(0.4 * std::sin(2 * M_PI * (f0 + sweep * t) * t)) + noise[static_cast<size_t>(i)];
  }
  return a;
}

void write_log_mel_reference_input(const std::filesystem::path& ref, const std::vector<float>& audio, uint32_t n_mels,
                                   bool ceil_frame_count) {
  write_f32_file(ref / "audio.f32", audio);
  std::ofstream(ref / "mel_config.json")
      << "{\"sample_rate\": 16000, \"num_mels\": " << n_mels
      << ", \"n_fft\": 512, \"win_length\": 400, \"hop_length\": 160, \"pre_emphasis\": 0.97,"
         " \"f_min\": 0.0, \"f_max\": 8000.0, \"window\": \"hann_symmetric\", \"pad_mode\": \"constant\","
         " \"normalize\": \"per_feature\""
      << (ceil_frame_count ? ", \"ceil_frame_count\": true}" : "}");
}

std::vector<float> read_f32_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
  // Bytes after the last whole float are dropped, so 10 bytes give 2 values. A file that cannot be
  // opened gives an empty vector.
  std::vector<float> v(bytes.size() / sizeof(float));
  if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  // Infinity fails any finite tolerance, so a length mismatch cannot pass as a small difference.
  // Two empty vectors give 0.
  if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(double(a[i]) - b[i]));
  return worst;
}

// A null name makes the whole object do nothing, and a null value removes the variable. The name
// is kept as a pointer, so the caller's string must outlive this object.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (name == nullptr) return;
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // Copied before the change below, since setenv may invalidate the pointer getenv returned. had_
  // tells a variable set to empty from one that was not set.
  if (had_) old_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (name_ == nullptr) return;
  if (had_) {
    setenv(name_, old_.c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

ScopedTestSwitch::ScopedTestSwitch(void (*set)(bool), bool on) : set_(set) { set_(on); }

// Switches off rather than restoring an earlier state, so an inner scope on the same switch also
// ends it for the outer one.
ScopedTestSwitch::~ScopedTestSwitch() { set_(false); }

}  // namespace velto::engine_testing
