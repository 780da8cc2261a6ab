#pragma once
// An owning handle for a libsndfile file, shared by the WAV readers and writers.

#include <sndfile.h>

#include <memory>

namespace velto::audio {

struct SndfileClose {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

using SndfilePtr = std::unique_ptr<SNDFILE, SndfileClose>;

}  // namespace velto::audio
