#pragma once
// An owning handle for a libsndfile file, shared by the WAV readers and writers.

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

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
// its name (open_own_file); null, with the reason in `error`, when it cannot. A file this call
// created is removed again when the sound file cannot be started in it (a full disk has room
// for the name but not for the header): no empty file is left behind.
inline SNDFILE* create_sound_file(const std::filesystem::path& path, SF_INFO* info, std::string* error) {
  bool created = true;
  int fd = open_own_file(path, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = open_own_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  }
  if (fd < 0) {
    *error = path.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  // The sound file owns the descriptor, and closes it also when it cannot be opened.
  SNDFILE* file = sf_open_fd(fd, SFM_WRITE, info, SF_TRUE);
  if (!file) {
    *error = sf_strerror(nullptr);
    if (created) ::unlink(path.c_str());
  }
  return file;
}

}  // namespace velto::audio
