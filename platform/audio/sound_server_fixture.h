#pragma once
// A private PulseAudio server for tests: a null sink ("Test_Speakers") whose monitor is remapped
// into an ordinary source ("Test_Microphone"), so what is played can be captured again. It runs
// in a temporary folder and PULSE_SERVER points at it while the object lives.

#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "support/temp_dir.h"

namespace velto::platform::audio::testing {

class PrivateSoundServer {
 public:
  struct Options {
    // The microphone is a pipe the test fills: it delivers nothing until feed_microphone, then
    // what it is fed at once, as a sound server does that hands a new stream its first seconds
    // late, in one backlog.
    bool late_microphone = false;
  };
  explicit PrivateSoundServer(Options options);
  PrivateSoundServer() : PrivateSoundServer(Options{}) {}
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;
  // True once it takes connections; false when pulseaudio is not installed or ended at its start
  // (tests then skip).
  bool running() const;
  // With a late microphone: gives it 16 kHz mono samples to deliver (it waits while the server
  // has not yet read what came before, at most ten seconds). False when it cannot.
  bool feed_microphone(const std::vector<float>& samples);

 private:
  velto::testing_support::TempDir dir_;
  std::filesystem::path socket_;
  std::filesystem::path microphone_;  // the late microphone's pipe; empty without one
  pid_t pid_ = -1;
  bool listening_ = false;
};

}  // namespace velto::platform::audio::testing
