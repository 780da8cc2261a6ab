#pragma once
// The input side of the keyboard-hook library: a KeyboardListener owns a keyboard tap (the X
// display's, or a test's) and turns its raw key and button inputs into KeyEvents that carry the
// sided modifiers held; a HotkeyManager owns a listener, keeps registered hotkeys under
// HotkeyIds, turns key events into Pressed and Released HotkeyEvents on a state thread of its
// own, and has the tap keep every registered hotkey's key from the focused window.
//
// Each listener or manager is driven by one owning thread, which creates it, calls its
// operations in any order, polls it and destroys it; destruction stops every thread it started
// and waits for them.
//
// Linux: the server never reports fn, so a hotkey with fn never matches; a modifier-only hotkey
// is observed but never swallowed (a grab of a bare modifier would take every key typed with
// it); left and right modifiers are told apart from the physical keys, and a side-specific
// hotkey's key is swallowed only when its own side is held.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "nodra_keys/hotkey.h"
#include "platform/keyboard/key_tap.h"
#include "utils/channel.h"
#include "utils/expected.h"

namespace velto::nodra_keys {

// One raw input event.
struct KeyEvent {
  std::optional<Modifiers> changed_modifier;  // the one flag a modifier key switched; else none
  Modifiers modifiers;                        // what is held after the event
  bool is_key_down = false;
  std::optional<Key> key;                     // the key or mouse button; none for modifier keys
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

enum class HotkeyState : uint8_t { Pressed = 0, Released = 1 };
struct HotkeyEvent {
  HotkeyId id;
  HotkeyState state = HotkeyState::Pressed;
  friend bool operator==(const HotkeyEvent&, const HotkeyEvent&) = default;
};

// The hotkeys a manager's tap swallows: always exactly its registered ones.
struct BlockingHotkeys {
  std::mutex mu;
  std::unordered_set<Hotkey, HotkeyHash> hotkeys;  // guarded by mu
};

// The grabs that keep a hotkey's key from the focused window: one per combination of the sided
// modifier keys that satisfies it. None for modifier-only hotkeys, mouse buttons, fn and keys
// without an evdev code.
std::vector<platform::keyboard::KeyGrab> grabs_for(const Hotkey& hotkey);

// The tap's callback: follows which sided modifier keys are down, turns inputs into KeyEvents
// and decides what to swallow. Called on the tap's thread only; its state is guarded by one mutex
// (taken before the BlockingHotkeys mutex).
class TapCallback final : public platform::keyboard::TapHandler {
 public:
  TapCallback(Channel<KeyEvent>::Sender sender, std::shared_ptr<BlockingHotkeys> blocking);

  void on_start(const std::vector<uint16_t>& keys_down) override;
  void on_input(const platform::keyboard::TapInput& input) override;
  // Brings the sides followed in line with the server's modifier groups first: a group the
  // server does not hold loses both sides, a group it holds with no side followed gains its left.
  bool swallow(uint16_t key, uint8_t held_groups) override;
  // Drops the sending end, so the listener's receiver learns that no more events come.
  void close();

  Modifiers held();

 private:
  void send(KeyEvent e);  // mu_ held

  std::mutex mu_;
  Modifiers modifiers_;               // guarded by mu_
  Channel<KeyEvent>::Sender sender_;  // guarded by mu_
  std::shared_ptr<BlockingHotkeys> blocking_;
};

class KeyboardListener {
 public:
  // A listener whose tap swallows nothing (no blocking set), or the hotkeys of `blocking`.
  // Returns once the tap is in place; EventTapCreation with the tap's reason otherwise.
  static Expected<std::unique_ptr<KeyboardListener>, HotkeyError> create(
      const platform::keyboard::TapOpener& open_tap, std::shared_ptr<BlockingHotkeys> blocking = nullptr);
  ~KeyboardListener();
  KeyboardListener(const KeyboardListener&) = delete;
  KeyboardListener& operator=(const KeyboardListener&) = delete;

  enum class Wait { Event, Timeout, Ended };

  // The oldest queued event; nothing when none is queued or the tap has ended. Never waits.
  std::optional<KeyEvent> try_recv();
  // Waits up to `timeout` for the next event.
  Wait recv_timeout(std::chrono::nanoseconds timeout, std::optional<KeyEvent>& out);
  // Waits for the next event; nothing once the listener is stopped.
  std::optional<KeyEvent> recv();
  // Stops the tap and waits for its thread; a waiting recv() then returns nothing. Any thread;
  // repeated calls do nothing.
  void stop();
  // Replaces the tap's grabs (the manager's swallowing) and answers those another program holds.
  // Any thread but the tap's.
  std::vector<platform::keyboard::KeyGrab> set_grabs(const std::vector<platform::keyboard::KeyGrab>& grabs);

 private:
  KeyboardListener() = default;

  Channel<KeyEvent>::Receiver receiver_;
  std::unique_ptr<TapCallback> callback_;
  std::mutex tap_mu_;
  std::unique_ptr<platform::keyboard::KeyTap> tap_;  // guarded by tap_mu_; null once stopped
};

// The registrations and the press state of a manager, without threads: what the state thread
// applies to each key event.
class ManagerCore {
 public:
  // A new id (0, 1, 2, ... never reused), or AlreadyRegistered naming the equal hotkey's id.
  Expected<HotkeyId, HotkeyError> register_hotkey(const Hotkey& hotkey);
  // The hotkey that was registered under the id, or NotFound. A held hotkey is forgotten without
  // a Released event.
  Expected<Hotkey, HotkeyError> unregister(HotkeyId id);
  // Press: every registered hotkey not yet active whose key equals the event's (both absent
  // counts as equal) and whose modifiers match the held ones becomes active (Pressed). Release:
  // every active hotkey whose key is the event's, or, for an event without a key, whose modifiers
  // no longer match, becomes inactive (Released). In id order.
  std::vector<HotkeyEvent> on_key_event(const KeyEvent& event);

 private:
  std::map<uint32_t, Hotkey> registered_;
  std::set<uint32_t> active_;
  uint32_t next_id_ = 0;
};

class HotkeyManager {
 public:
  // `on_events`, when given, is called on the state thread each time events were queued, so the
  // owner can wait for them instead of polling.
  static Expected<std::unique_ptr<HotkeyManager>, HotkeyError> create(const platform::keyboard::TapOpener& open_tap,
                                                                       std::function<void()> on_events = {});
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // The hotkey is swallowed from the server's answer on (see grabs_for).
  Expected<HotkeyId, HotkeyError> register_hotkey(const Hotkey& hotkey);
  std::optional<HotkeyError> unregister(HotkeyId id);
  std::optional<HotkeyEvent> try_recv();
  // Whether another program held a key combination of the hotkey at the last grab update: the
  // hotkey's presses then reach that program too, which may act on them first (a window
  // manager's menu takes the keyboard away). Any thread.
  bool held_elsewhere(const Hotkey& hotkey);
  // Asks for every hotkey's grabs again: a combination another program held at the last update
  // is the hook's once that program let go of it (held_elsewhere then says so), and one it took
  // since is found. Any thread but the tap's.
  void recheck_grabs();

 private:
  HotkeyManager() = default;
  void state_thread();
  // Hands the blocking set's grabs to the tap and keeps what it found held elsewhere; grab_mu_
  // held, state_mu_ not.
  void apply_grabs();
  // The grabs of the blocking set; its mutex held.
  std::vector<platform::keyboard::KeyGrab> current_grabs();

  // Lock order: grab_mu_, then state_mu_, then the BlockingHotkeys mutex.
  std::mutex grab_mu_;  // serialises grab updates, so the last set applied is the newest
  std::vector<platform::keyboard::KeyGrab> held_elsewhere_;  // guarded by grab_mu_
  std::mutex state_mu_;
  ManagerCore core_;  // guarded by state_mu_
  std::shared_ptr<BlockingHotkeys> blocking_;
  std::unique_ptr<KeyboardListener> listener_;
  Channel<HotkeyEvent>::Sender event_sender_;  // used by the state thread
  Channel<HotkeyEvent>::Receiver events_;
  std::function<void()> on_events_;
  std::thread state_thread_;
};

}  // namespace velto::nodra_keys
