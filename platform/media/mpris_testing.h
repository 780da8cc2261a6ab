#pragma once
// Test fixtures for the session bus: a private dbus-daemon in a temporary folder, and a fake
// MPRIS player that owns a bus name on it and serves Play, Pause and PlaybackStatus.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace velto::platform::media::testing {

class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  // False when dbus-daemon could not start here (tests then skip).
  bool running() const;
  const std::string& address() const { return address_; }

 private:
  velto::testing_support::TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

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
