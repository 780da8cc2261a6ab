#pragma once
// Test audio: spoken phrases made with espeak-ng and converted with sox, and WAV reading.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::platform::audio::testing {

struct WavData {
  std::vector<float> samples;  // interleaved
  int channels = 0;
  int sample_rate = 0;
};

// How espeak-ng speaks: the voice ("en-us", or with a variant "en-gb+m3"), words per minute and
// pitch (0 to 99), and the level of the loudest sample in dB below full scale (none: as spoken).
struct Voice {
  std::string name = "en-us";
  int words_per_minute = 150;
  int pitch = 50;
  std::optional<double> peak_db;
};

// Speaks `text` into `dir`/<name>.wav at the given rate and channel count (the voice is copied
// to every channel), padded with `pad_seconds` of silence at both ends. Empty on failure.
std::filesystem::path make_speech_wav(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& text, int sample_rate, int channels, double pad_seconds = 0.5,
                                      const Voice& voice = {});

WavData read_wav(const std::filesystem::path& path);

}  // namespace velto::platform::audio::testing
