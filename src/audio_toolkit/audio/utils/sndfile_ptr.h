#pragma once
// An owning handle for a libsndfile file, shared by the WAV readers and writers.

#include <fcntl.h>
#include <sndfile.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "utils/atomic_file.h"

namespace velto::audio {

struct SndfileClose {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

using SndfilePtr = std::unique_ptr<SNDFILE, SndfileClose>;

// Opens `path` to write a sound file in (created, or emptied), never through a link planted at
// its name (open_own_file); null, with the reason in `error`, when it cannot.
inline SNDFILE* create_sound_file(const std::filesystem::path& path, SF_INFO* info, std::string* error) {
  const int fd = open_own_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) {
    *error = path.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  // The sound file owns the descriptor, and closes it also when it cannot be opened.
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, info, SF_TRUE);
  if (!file) *error = sf_strerror(nullptr);
  return file;
}

}  // namespace velto::audio
