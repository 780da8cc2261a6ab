#include "notetaker/core/meeting_wav.h"

#include <sndfile.h>

#include "audio_toolkit/audio/utils/wav_read.h"

namespace velto::notetaker {

bool wav_file_exists(const std::filesystem::path& path) { return audio::read_wav_spec(path).ok(); }

std::optional<int64_t> wav_duration_ms(const std::filesystem::path& path) {
  if (!wav_file_exists(path)) return std::nullopt;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return std::nullopt;
  sf_close(f);
  if (info.samplerate <= 0 || info.frames < 0) return std::nullopt;
  return static_cast<int64_t>(info.frames) * 1000 / info.samplerate;
}

}  // namespace velto::notetaker
