#pragma once
// What the application knows about the keyboard being held by another program (macOS calls it
// Secure Input; on Linux it is another client's active keyboard grab): one shared record, written
// by the monitor and its fallback, by binding capture and by the dictation's start and stop, and
// read by the tray and the front end. Also the two snapshots the front end is sent.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/app_settings.h"
#include "utils/clock.h"

namespace velto::secure_input {

inline constexpr const char* kLogTarget = "nodra_app_lib::secure_input::imp";

struct SecureInputCulprit {
  int32_t pid = 0;
  std::string name;  // the executable's name
  bool operator==(const SecureInputCulprit&) const = default;
};

// Created once at start-up with everything off and empty, shared for the life of the process.
// Each mutex guards only the fields beside it, and none is held while another is taken, except
// that a reconciliation holds `reconcile_lock` for its whole run and takes `fallback_mu` inside
// it (lock order: reconcile_lock, then fallback_mu). The atomics need no lock.
struct SecureInputState {
  std::mutex since_mu;
  std::optional<Clock::TimePoint> since;  // guarded by since_mu: start of the current enabled period

  std::mutex culprit_mu;
  std::optional<SecureInputCulprit> culprit;  // guarded by culprit_mu: who held it when it turned on

  std::mutex fallback_mu;
  std::vector<settings::ShortcutBinding> shadows;  // guarded by fallback_mu: registrations held now
  std::vector<std::string> covered_bindings;       // guarded by fallback_mu
  std::vector<std::string> degraded_bindings;      // guarded by fallback_mu
  std::vector<std::string> uncovered_bindings;     // guarded by fallback_mu

  std::mutex reconcile_lock;  // held for the whole of one reconciliation; guards no data

  std::atomic<bool> enabled{false};           // the monitor's latest reading
  std::atomic<bool> sustained{false};         // on without a break for at least 3 seconds
  std::atomic<bool> recorder_blocked{false};  // a shortcut capture was refused while it was on
  std::atomic<bool> recording_active{false};  // a dictation records (the cancel binding exists)
  std::atomic<bool> monitor_started{false};

  // The monitor thread's alone: when it last asked for the held bindings again, and the probe's
  // count of focus moves then.
  std::optional<Clock::TimePoint> held_rechecked_at;
  uint64_t focus_moves_seen = 0;
  // The monitor thread's alone: the probe's count of grabs begun at the last tick, the panel's
  // showings and closes of the tray's menu it has read,
  // a showing still waiting for its grab, whether the grab held now is that menu's, and since when
  // a menu of the process has held the keyboard (and whether that was logged as held).
  uint64_t grabs_seen = 0;
  uint64_t menu_shown_seen = 0;
  uint64_t menu_closed_seen = 0;
  bool menu_showing_unclaimed = false;
  bool grab_is_panel_menu = false;
  std::optional<Clock::TimePoint> own_menu_grab_since;
  bool own_menu_hold_logged = false;
};

// The front end's snapshot; serialised with its keys in this order.
struct SecureInputStatus {
  bool enabled = false;  // a live reading, not the stored one
  bool sustained = false;
  std::optional<int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  bool fallback_active = false;  // shadows are registered
  std::vector<std::string> covered_bindings;
  std::vector<std::string> degraded_bindings;
  std::vector<std::string> uncovered_bindings;
  bool recorder_blocked = false;
  // Binding ids whose key combination another program (a window manager) grabs.
  std::vector<std::string> held_bindings;
  bool operator==(const SecureInputStatus&) const = default;
};
nlohmann::ordered_json to_json(const SecureInputStatus& s);

// The keyboard diagnostic's result; serialised with its keys in this order.
struct KeyboardDiagnosticReport {
  bool secure_input_enabled = false;
  std::optional<int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  uint32_t key_down = 0;       // presses of keys other than modifiers
  uint32_t key_up = 0;         // their releases
  uint32_t flags_changed = 0;  // modifier changes
  uint32_t mouse = 0;          // mouse button presses and releases
  uint32_t duration_ms = 0;
  bool operator==(const KeyboardDiagnosticReport&) const = default;
};
nlohmann::ordered_json to_json(const KeyboardDiagnosticReport& r);

}  // namespace velto::secure_input
