#pragma once
// A fake MPRIS player for tests: it owns a bus name on a private session bus and serves Play,
// Pause and PlaybackStatus.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto::platform::media::testing {

class FakeMprisPlayer {
 public:
  // Owns `bus_name` on the bus at `address` with this playback status ("Playing", "Paused").
  FakeMprisPlayer(const std::string& address, const std::string& bus_name, const std::string& status);
  ~FakeMprisPlayer();
  FakeMprisPlayer(const FakeMprisPlayer&) = delete;
  FakeMprisPlayer& operator=(const FakeMprisPlayer&) = delete;
  // False when the name could not be taken.
  bool ready() const { return ready_; }
  std::string status() const;
  // The methods called, in order ("Pause", "Play").
  std::vector<std::string> calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ready_ = false;
};

}  // namespace velto::platform::media::testing
