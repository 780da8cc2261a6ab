// Test audio (synthetic tones, espeak-ng speech through sox) and the numpy reference runner.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace transcribe::test {

namespace fs = std::filesystem;
using velto::testing_support::run_process;

// A sum of tones with a little noise, so every mel bin sees some energy.
inline std::vector<float> tones(std::size_t n, uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.003f);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * t) + 0.2 * std::sin(2 * M_PI * 1250.0 * t) +
                                0.1 * std::sin(2 * M_PI * 3400.0 * t * (1.0 + 0.1 * t))) +
             noise(rng);
  }
  return out;
}

inline std::vector<float> read_f32(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

inline void write_f32(const fs::path& path, const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(float)));
}

// About two seconds of English speech at 16 kHz mono, float samples in [-1, 1].
inline std::vector<float> espeak_speech(const fs::path& dir) {
  const fs::path wav = dir / "speech.wav";
  const fs::path raw = dir / "speech.f32";
  auto r = run_process({"/usr/bin/espeak-ng", "-v", "en", "-s", "170", "-w", wav.string(),
                        "The quick brown fox jumps over the lazy dog."});
  if (r.exit_code != 0) return {};
  r = run_process({"/usr/bin/sox", wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                   "-t", "raw", raw.string()});
  if (r.exit_code != 0) return {};
  return read_f32(raw);
}

struct ReferenceCase {
  std::string kind;  // "mel" or "fbank"
  nlohmann::json config;
  std::vector<float> samples;
};

// Runs the numpy reference over every case; one vector of features per case.
inline std::vector<std::vector<float>> numpy_reference(const fs::path& dir,
                                                       const std::vector<ReferenceCase>& cases) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path in = dir / ("in" + std::to_string(i) + ".f32");
    write_f32(in, cases[i].samples);
    list.push_back({{"kind", cases[i].kind},
                    {"config", cases[i].config},
                    {"input", in.string()},
                    {"output", (dir / ("out" + std::to_string(i) + ".f32")).string()}});
  }
  const fs::path spec = dir / "cases.json";
  std::ofstream(spec) << list.dump();
  const auto r = run_process({"/usr/bin/python3", VELTO_FEATURES_REFERENCE, spec.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < cases.size(); ++i)
    out.push_back(read_f32(dir / ("out" + std::to_string(i) + ".f32")));
  return out;
}

// Largest absolute difference, or infinity when the sizes differ or a value is not finite.
inline double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double worst = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!std::isfinite(a[i]) || !std::isfinite(b[i])) return INFINITY;
    worst = std::max(worst, std::abs(static_cast<double>(a[i]) - b[i]));
  }
  return worst;
}

}  // namespace transcribe::test
