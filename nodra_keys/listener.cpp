/*
 * Turns raw keyboard and button input into pressed and released events for registered hotkeys. The
 * tap calls TapCallback, which tracks the held modifiers and sends key events through a channel;
 * the manager's state thread receives them, runs them through ManagerCore and queues the results
 * for try_recv. Registering also updates the blocking set, which swallow reads on the tap's side,
 * and the grabs asked of the platform. Locks are taken in the order grab_mu_, state_mu_, then the
 * blocking set's mutex.
 */
#include "nodra_keys/listener.h"

#include <algorithm>

#include "utils/thread_name.h"

namespace velto::nodra_keys {

using platform::keyboard::KeyGrab;
using platform::keyboard::TapInput;

namespace {

// The platform's sided modifier-key bits, in the order of kGroups (Control, Option, Shift,
// Command), left then right.
constexpr uint8_t kSideBits[4][2] = {
    {platform::keyboard::kLeftCtrl, platform::keyboard::kRightCtrl},
    {platform::keyboard::kLeftAlt, platform::keyboard::kRightAlt},
    {platform::keyboard::kLeftShift, platform::keyboard::kRightShift},
    {platform::keyboard::kLeftSuper, platform::keyboard::kRightSuper},
};
// The platform's group bits in the same order.
constexpr uint8_t kGroupBits[4] = {platform::keyboard::kCtrlGroup, platform::keyboard::kAltGroup,
                                   platform::keyboard::kShiftGroup, platform::keyboard::kSuperGroup};

}  // namespace

// Lists every exact modifier state in which the key must be grabbed, by multiplying the choices of
// each group. Either-side Control with left Shift gives 3 * 2 = 6 grabs. Mouse buttons, fn
// hotkeys, modifier-only hotkeys and keys without an evdev code give none.
std::vector<KeyGrab> grabs_for(const Hotkey& hotkey) {
  if (!hotkey.key || is_mouse_button(*hotkey.key) || hotkey.modifiers.contains(Modifiers::FN)) return {};
  auto code = key_to_evdev(*hotkey.key);
  if (!code) return {};
  // Starts with one empty state, so a key without modifiers still yields one grab.
  std::vector<uint8_t> held = {0};
  for (size_t g = 0; g < 4; ++g) {
    const bool l = hotkey.modifiers.contains(kGroups[g].left), r = hotkey.modifiers.contains(kGroups[g].right);
    if (!l && !r) continue;
    const uint8_t lb = kSideBits[g][0], rb = kSideBits[g][1];
    // What modifiers_match accepts for this group: the named side, with or without the other.
    std::vector<uint8_t> options;
    if (l) options.push_back(lb);
    if (r) options.push_back(rb);
    options.push_back(static_cast<uint8_t>(lb | rb));
    std::vector<uint8_t> next;
    for (uint8_t base : held)
      for (uint8_t o : options) next.push_back(static_cast<uint8_t>(base | o));
    held = std::move(next);
  }
  std::vector<KeyGrab> out;
  for (uint8_t h : held) out.push_back({*code, h});
  return out;
}

// ---- TapCallback ----

TapCallback::TapCallback(Channel<KeyEvent>::Sender sender, std::shared_ptr<BlockingHotkeys> blocking)
    : sender_(std::move(sender)), blocking_(std::move(blocking)) {}

// Picks up modifiers that were already down when the tap started; without this their release would
// be dropped as never seen pressed. No events are sent for them.
void TapCallback::on_start(const std::vector<uint16_t>& keys_down) {
  std::lock_guard lock(mu_);
  for (uint16_t code : keys_down)
    if (auto flag = evdev_modifier_flag(code)) modifiers_ = modifiers_ | Modifiers(*flag);
}

void TapCallback::on_input(const TapInput& in) {
  std::lock_guard lock(mu_);
  const bool down = in.kind == TapInput::Kind::KeyDown || in.kind == TapInput::Kind::ButtonDown;
  if (in.kind == TapInput::Kind::ButtonDown || in.kind == TapInput::Kind::ButtonUp) {
    auto key = x_button_to_key(in.code);
    if (!key) return;
    // Plain left and right clicks are everyday pointer work, not hotkey material.
    if ((*key == Key::MouseLeft || *key == Key::MouseRight) && modifiers_.empty()) return;
    send({std::nullopt, modifiers_, down, key});
    return;
  }
  const auto code = static_cast<uint16_t>(in.code);
  if (auto flag = evdev_modifier_flag(code)) {
    const bool was_held = modifiers_.contains(*flag);
    if (down == was_held) return;  // a held modifier's repeat, or a release never seen pressed
    // Updated before sending, so the event carries the state after the change; on_key_event relies
    // on that to see that a released modifier no longer matches.
    modifiers_ = Modifiers(down ? (modifiers_.bits | *flag) : (modifiers_.bits & ~*flag));
    send({Modifiers(*flag), modifiers_, down, std::nullopt});
    return;
  }
  auto key = evdev_to_key(code);
  if (!key) return;
  send({std::nullopt, modifiers_, down, key});
}

// Decides whether a key press is kept from other programs. The platform gives only groups here, so
// the tracked sides are first corrected: a group not held is cleared, and one held but not tracked
// is taken as its left key. With Alt reported and nothing tracked, a right-Option hotkey therefore
// does not match.
bool TapCallback::swallow(uint16_t code, uint8_t held_groups) {
  std::lock_guard lock(mu_);
  for (size_t g = 0; g < 4; ++g) {
    const uint32_t both = kGroups[g].left | kGroups[g].right;
    if (!(held_groups & kGroupBits[g])) {
      modifiers_ = Modifiers(modifiers_.bits & ~both);
    } else if (!modifiers_.intersects(both)) {
      modifiers_ = modifiers_ | Modifiers(kGroups[g].left);
    }
  }
  auto key = evdev_to_key(code);
  if (!key || !blocking_) return false;
  std::lock_guard set_lock(blocking_->mu);
  for (const auto& h : blocking_->hotkeys)
    if (h.key == key && modifiers_match(h.modifiers, modifiers_)) return true;
  return false;
}

// Dropping the sender ends the channel, which is what lets a receiver blocked in recv return.
void TapCallback::close() {
  std::lock_guard lock(mu_);
  sender_.reset();
}

Modifiers TapCallback::held() {
  std::lock_guard lock(mu_);
  return modifiers_;
}

void TapCallback::send(KeyEvent e) { sender_.send(std::move(e)); }

// ---- KeyboardListener ----

Expected<std::unique_ptr<KeyboardListener>, HotkeyError> KeyboardListener::create(
    const platform::keyboard::TapOpener& open_tap, std::shared_ptr<BlockingHotkeys> blocking) {
  // The callback is built before the tap because the opener is given a reference to it. If opening
  // fails, the half-built listener is destroyed and its stop() finds no tap.
  auto [sender, receiver] = Channel<KeyEvent>::make();
  std::unique_ptr<KeyboardListener> l(new KeyboardListener());
  l->receiver_ = std::move(receiver);
  l->callback_ = std::make_unique<TapCallback>(std::move(sender), std::move(blocking));
  auto tap = open_tap(*l->callback_);
  if (!tap.ok()) return HotkeyError{HotkeyError::Kind::EventTapCreation, tap.error(), {}};
  l->tap_ = std::move(tap.value());
  return l;
}

KeyboardListener::~KeyboardListener() { stop(); }

std::optional<KeyEvent> KeyboardListener::try_recv() { return receiver_.try_recv(); }

KeyboardListener::Wait KeyboardListener::recv_timeout(std::chrono::nanoseconds timeout, std::optional<KeyEvent>& out) {
  switch (receiver_.recv_for(timeout, out)) {
    case Channel<KeyEvent>::Receiver::Status::Value:
      return Wait::Event;
    case Channel<KeyEvent>::Receiver::Status::Timeout:
      return Wait::Timeout;
    default:
      return Wait::Ended;
  }
}

std::optional<KeyEvent> KeyboardListener::recv() { return receiver_.recv(); }

// Moves the tap out under the lock but destroys it outside, so the join does not hold tap_mu_. A
// second call finds no tap and returns.
void KeyboardListener::stop() {
  std::unique_ptr<platform::keyboard::KeyTap> tap;
  {
    std::lock_guard lock(tap_mu_);
    tap = std::move(tap_);
  }
  if (!tap) return;
  tap.reset();  // joins the tap's thread: no callback runs after this
  callback_->close();
}

std::vector<KeyGrab> KeyboardListener::set_grabs(const std::vector<KeyGrab>& grabs) {
  std::lock_guard lock(tap_mu_);
  // After stop() nothing can be grabbed, and the empty result reads the same as no grab being held
  // elsewhere.
  if (!tap_) return {};
  return tap_->set_grabs(grabs);
}

// ---- ManagerCore ----

Expected<HotkeyId, HotkeyError> ManagerCore::register_hotkey(const Hotkey& hotkey) {
  // Only an identical flag set and key is refused. "option+space" and "option_left+space" can both
  // be registered, and left Option with Space then fires both.
  for (const auto& [id, h] : registered_)
    if (h == hotkey)
      return HotkeyError{HotkeyError::Kind::AlreadyRegistered,
                         display_string(hotkey) + " (id: " + debug_string(HotkeyId{id}) + ")", {}};
  const uint32_t id = next_id_++;
  registered_.emplace(id, hotkey);
  return HotkeyId{id};
}

Expected<Hotkey, HotkeyError> ManagerCore::unregister(HotkeyId id) {
  auto it = registered_.find(id.value);
  if (it == registered_.end()) return HotkeyError{HotkeyError::Kind::NotFound, {}, id};
  Hotkey h = it->second;
  registered_.erase(it);
  // A hotkey removed while it is down gets no Released event afterwards.
  active_.erase(id.value);
  return h;
}

// Active ids make each press fire once, since repeated key-down events find the hotkey already
// active. A modifier event has no key, so it can only start a modifier-only hotkey.
std::vector<HotkeyEvent> ManagerCore::on_key_event(const KeyEvent& e) {
  std::vector<HotkeyEvent> out;
  for (const auto& [id, h] : registered_) {
    const bool active = active_.count(id) > 0;
    if (e.is_key_down) {
      if (!active && h.key == e.key && modifiers_match(h.modifiers, e.modifiers)) {
        active_.insert(id);
        out.push_back({HotkeyId{id}, HotkeyState::Pressed});
      }
    } else if (active) {
      // A key's release counts whatever modifiers are held; a modifier's release counts only once
      // the rest no longer match. If Option goes up before Space, Released is sent then, and the
      // later Space release adds nothing.
      const bool released = e.key ? h.key == e.key : !modifiers_match(h.modifiers, e.modifiers);
      if (released) {
        active_.erase(id);
        out.push_back({HotkeyId{id}, HotkeyState::Released});
      }
    }
  }
  return out;
}

// ---- HotkeyManager ----

Expected<std::unique_ptr<HotkeyManager>, HotkeyError> HotkeyManager::create(
    const platform::keyboard::TapOpener& open_tap, std::function<void()> on_events) {
  std::unique_ptr<HotkeyManager> m(new HotkeyManager());
  m->blocking_ = std::make_shared<BlockingHotkeys>();
  auto listener = KeyboardListener::create(open_tap, m->blocking_);
  if (!listener.ok()) return listener.error();
  m->listener_ = std::move(listener.value());
  auto [sender, receiver] = Channel<HotkeyEvent>::make();
  m->event_sender_ = std::move(sender);
  m->events_ = std::move(receiver);
  m->on_events_ = std::move(on_events);
  HotkeyManager* raw = m.get();
  // Started last, because the thread uses the listener, the event sender and the callback as soon
  // as it runs.
  m->state_thread_ = std::thread([raw] { raw->state_thread(); });
  return m;
}

HotkeyManager::~HotkeyManager() {
  if (listener_) listener_->stop();  // the state thread's wait returns once the tap is gone
  if (state_thread_.joinable()) state_thread_.join();
}

void HotkeyManager::state_thread() {
  set_current_thread_name("velto-hotkeys");
  while (auto event = listener_->recv()) {
    bool sent = false;
    {
      std::lock_guard lock(state_mu_);
      // send stands first in the expression, so a later event is still sent after an earlier one
      // has succeeded.
      for (const auto& out : core_.on_key_event(*event)) sent = event_sender_.send(out) || sent;
    }
    // Called after state_mu_ is released, so the callback can register a hotkey without
    // deadlocking on it.
    if (sent && on_events_) on_events_();
  }
}

Expected<HotkeyId, HotkeyError> HotkeyManager::register_hotkey(const Hotkey& hotkey) {
  std::lock_guard grab_lock(grab_mu_);
  // A placeholder that is overwritten under the lock, needed because the result must outlive the
  // inner block.
  Expected<HotkeyId, HotkeyError> id = HotkeyError{HotkeyError::Kind::LockPoisoned, {}, {}};
  {
    std::lock_guard lock(state_mu_);
    id = core_.register_hotkey(hotkey);
    if (!id.ok()) return id;
    std::lock_guard set_lock(blocking_->mu);
    blocking_->hotkeys.insert(hotkey);
  }
  apply_grabs();
  return id;
}

std::optional<HotkeyError> HotkeyManager::unregister(HotkeyId id) {
  std::lock_guard grab_lock(grab_mu_);
  {
    std::lock_guard lock(state_mu_);
    auto removed = core_.unregister(id);
    if (!removed.ok()) return removed.error();
    std::lock_guard set_lock(blocking_->mu);
    // Identical hotkeys cannot be registered twice, so no other registration still needs this
    // entry.
    blocking_->hotkeys.erase(removed.value());
  }
  apply_grabs();
  return std::nullopt;
}

// Asks for the same grabs again, which refreshes the list held_elsewhere reads.
void HotkeyManager::recheck_grabs() {
  std::lock_guard grab_lock(grab_mu_);
  apply_grabs();
}

void HotkeyManager::apply_grabs() {
  std::vector<KeyGrab> grabs;
  {
    std::lock_guard set_lock(blocking_->mu);
    grabs = current_grabs();
  }
  // The tap's thread takes the blocking set's mutex while it decides, so the wait for it to
  // apply the grabs happens with no lock but grab_mu_ held.
  held_elsewhere_ = listener_->set_grabs(grabs);
}

// One grab in the list is enough for true, even if the hotkey's other modifier states were
// obtained. A hotkey without grabs gives false.
bool HotkeyManager::held_elsewhere(const Hotkey& hotkey) {
  std::lock_guard grab_lock(grab_mu_);
  for (const auto& g : grabs_for(hotkey))
    if (std::find(held_elsewhere_.begin(), held_elsewhere_.end(), g) != held_elsewhere_.end()) return true;
  return false;
}

// The caller must hold the blocking set's mutex. Overlapping hotkeys can put the same grab in the
// list twice.
std::vector<KeyGrab> HotkeyManager::current_grabs() {
  std::vector<KeyGrab> grabs;
  for (const auto& h : blocking_->hotkeys)
    for (const auto& g : grabs_for(h)) grabs.push_back(g);
  return grabs;
}

std::optional<HotkeyEvent> HotkeyManager::try_recv() { return events_.try_recv(); }

}  // namespace velto::nodra_keys
