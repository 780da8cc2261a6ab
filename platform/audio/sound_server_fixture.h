#pragma once
// A private PulseAudio server for tests: a null sink ("Test_Speakers") whose monitor is remapped
// into an ordinary source ("Test_Microphone"), so what is played can be captured again. It runs
// in a temporary folder and PULSE_SERVER points at it while the object lives.

#include <sys/types.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace velto::platform::audio::testing {

class PrivateSoundServer {
 public:
  PrivateSoundServer();
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;
  // True once it takes connections; false when pulseaudio is not installed or ended at its start
  // (tests then skip).
  bool running() const;

 private:
  velto::testing_support::TempDir dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

}  // namespace velto::platform::audio::testing
