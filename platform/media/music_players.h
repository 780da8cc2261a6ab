#pragma once
// Music players the notetaker pauses while it records a call and resumes after, over the MPRIS
// interface of the session bus (what media keys and desktop widgets use on Linux).
// `FakeMusicPlayers` serves tests that do not need a bus.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace velto::platform::media {

class MusicPlayers {
 public:
  virtual ~MusicPlayers() = default;
  // Pauses the player when it runs and plays; true when this call paused it. An error when the
  // players cannot be asked at all (no session bus).
  virtual Result<bool> pause_if_playing(const std::string& player) = 0;
  // Asks the player to play when it runs; the error only says why it could not be asked.
  virtual Status resume(const std::string& player) = 0;
};

// The MPRIS bus name of a player the notetaker knows by its name ("Spotify" ->
// "org.mpris.MediaPlayer2.spotify"); none for players without one on Linux ("Music").
std::optional<std::string> mpris_bus_name(std::string_view player);

// Players on the session bus at `bus_address`, or at the session's own bus when none is given
// (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when it exists; no bus is ever started).
// Each call connects afresh and waits at most `answer_timeout` for each answer, so a player that
// hangs cannot hold up the recording.
std::shared_ptr<MusicPlayers> mpris_players(std::optional<std::string> bus_address = std::nullopt,
                                            std::chrono::milliseconds answer_timeout = std::chrono::seconds(1));

// Players whose state the test sets; records "pause <name>" and "resume <name>".
class FakeMusicPlayers final : public MusicPlayers {
 public:
  void set_playing(const std::string& player, bool playing) {
    std::lock_guard lock(mu_);
    playing_[player] = playing;
  }
  void fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  Result<bool> pause_if_playing(const std::string& player) override {
    std::lock_guard lock(mu_);
    calls_.push_back("pause " + player);
    if (error_) return make_error(*error_);
    auto it = playing_.find(player);
    if (it == playing_.end() || !it->second) return false;
    it->second = false;
    return true;
  }
  Status resume(const std::string& player) override {
    std::lock_guard lock(mu_);
    calls_.push_back("resume " + player);
    if (error_) return make_error(*error_);
    if (auto it = playing_.find(player); it != playing_.end()) it->second = true;
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, bool> playing_;  // guarded by mu_; absent: not running
  std::optional<std::string> error_;     // guarded by mu_
  std::vector<std::string> calls_;       // guarded by mu_
};

}  // namespace velto::platform::media
