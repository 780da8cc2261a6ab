#include "platform/audio/speech_fixture.h"

#include <sndfile.h>

#include <vector>

#include <fmt/format.h>

#include "support/process.h"

namespace velto::platform::audio::testing {

std::filesystem::path make_speech_wav(const std::filesystem::path& dir, const std::string& name,
                                      const std::string& text, int sample_rate, int channels, double pad_seconds,
                                      const Voice& voice) {
  namespace ts = velto::testing_support;
  auto raw = dir / (name + "-voice.wav");
  auto out = dir / (name + ".wav");
  auto spoken = ts::run_process({"/usr/bin/espeak-ng", "-v", voice.name, "-s", std::to_string(voice.words_per_minute),
                                 "-p", std::to_string(voice.pitch), "-w", raw.string(), text});
  if (spoken.exit_code != 0) return {};
  std::string pad = fmt::format("{}", pad_seconds);
  // No dither: the same words give the same samples on every run, so a test that compares two
  // ways of transcribing them does not meet a new recording each time.
  std::vector<std::string> convert = {"/usr/bin/sox", "-D", raw.string(), "-r", std::to_string(sample_rate)};
  convert.insert(convert.end(), {"-c", std::to_string(channels), "-b", "16", out.string(), "pad", pad, pad});
  if (voice.peak_db) convert.insert(convert.end(), {"gain", "-n", fmt::format("{}", *voice.peak_db)});
  auto converted = ts::run_process(convert);
  if (converted.exit_code != 0) return {};
  return out;
}

WavData read_wav(const std::filesystem::path& path) {
  WavData w;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return w;
  w.channels = info.channels;
  w.sample_rate = info.samplerate;
  w.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  sf_readf_float(f, w.samples.data(), info.frames);
  sf_close(f);
  return w;
}

}  // namespace velto::platform::audio::testing
