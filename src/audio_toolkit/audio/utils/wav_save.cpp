/*
 * Converts float samples to 16-bit values, writes them through libsndfile in blocks and closes the
 * file, then opens it again to compare its frame count with the number of samples passed in. That
 * check covers the count, not the values. WavTrackFile uses the same conversion, so a 16-bit track
 * stores the same numbers as a recording written whole.
 */
#include "audio_toolkit/audio/utils/wav_save.h"

#include <sndfile.h>

#include <cmath>
#include <memory>

#include "audio_toolkit/audio/utils/sndfile_ptr.h"
#include "logging/log.h"

namespace velto::audio {
namespace {

constexpr const char* kTarget = "nodra_app_lib::audio_toolkit::audio::utils";

}  // namespace

int16_t wav_sample_from_float(float x) {
  // NaN would fail both range checks below, and casting it to an integer is undefined. For
  // ordinary input, 0.5 scales to 16383.5 and is stored as 16383.
  if (std::isnan(x)) return 0;
  float scaled = x * 32767.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<int16_t>(std::trunc(scaled));
}

Status save_wav_file(const std::filesystem::path& path, const std::vector<float>& samples) {
  {
    SF_INFO info{};
    info.samplerate = 16000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    std::string why;
    SndfilePtr file(create_sound_file(path, &info, &why));
    if (!file) return make_error(why);
    // Our own conversion (truncation) rather than libsndfile's rounding, in blocks.
    std::vector<int16_t> block;
    block.reserve(8192);
    for (size_t i = 0; i < samples.size();) {
      block.clear();
      for (; i < samples.size() && block.size() < 8192; ++i) block.push_back(wav_sample_from_float(samples[i]));
      sf_count_t wrote = sf_write_short(file.get(), block.data(), static_cast<sf_count_t>(block.size()));
      if (wrote != static_cast<sf_count_t>(block.size())) return make_error(sf_strerror(file.get()));
    }
    sf_write_sync(file.get());
    // Ownership is given up before the close, so the pointer cannot close the handle again.
    SNDFILE* raw = file.release();
    if (sf_close(raw) != 0) return make_error("failed to finalise WAV file");
  }
  log::debug(kTarget, "Saved WAV file: {}", path.string());

  SF_INFO info{};
  SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) return make_error(sf_strerror(nullptr));
  auto got = static_cast<unsigned long long>(info.frames);
  if (got != samples.size())
    return make_error(fmt::format("WAV sample count mismatch: expected {}, got {}", samples.size(), got));
  return {};
}

}  // namespace velto::audio
