// The keyboard tap and the key grabber over one X connection each, driven by a thread the object
// owns. Requests from other threads are posted to that thread and waited for; the thread sleeps
// in poll() on the connection and a wake-up descriptor.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#undef Status
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "logging/log.h"
#include "platform/keyboard/key_grabber.h"
#include "platform/keyboard/key_tap.h"
#include "platform/x11/synthetic_keys.h"
#include "platform/x11/x_display.h"
#include "utils/thread_name.h"

namespace velto::platform::keyboard {
namespace {

constexpr const char* kTarget = "nodra_app_lib::x11";
constexpr unsigned kModifierStateBits = 0xFF;  // Shift, Lock, Control, Mod1..Mod5

// Which X modifier bit each sided modifier key sets on this server, read from its modifier map.
struct ModifierMap {
  unsigned key_mask[8] = {};
  unsigned num_lock = 0;
  unsigned code_mask[256] = {};  // the modifier bits each X keycode sets; 0 for other keys

  bool operator==(const ModifierMap&) const = default;

  static ModifierMap read(Display* dpy) {
    ModifierMap m;
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (!map) return m;
    KeyCode num_lock_code = XKeysymToKeycode(dpy, XK_Num_Lock);
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        KeyCode kc = map->modifiermap[mod * map->max_keypermod + i];
        if (kc == 0) continue;
        m.code_mask[kc] |= 1u << mod;
        for (int k = 0; k < 8; ++k)
          if (kc == kModifierKeyEvdev[k] + 8) m.key_mask[k] |= 1u << mod;
        if (num_lock_code != 0 && kc == num_lock_code) m.num_lock |= 1u << mod;
      }
    }
    XFreeModifiermap(map);
    return m;
  }

  // The state of a press made with exactly these keys down; nothing when one of them is no
  // modifier on this server.
  std::optional<unsigned> mask_of(uint8_t held) const {
    unsigned mask = 0;
    for (int k = 0; k < 8; ++k) {
      if (!(held & (1u << k))) continue;
      if (key_mask[k] == 0) return std::nullopt;
      mask |= key_mask[k];
    }
    return mask;
  }

  // Every state a press with these groups (either side of each, or both) can carry.
  std::set<unsigned> masks_of_groups(uint8_t groups) const {
    std::set<unsigned> out = {0};
    for (int g = 0; g < 4; ++g) {
      if (!(groups & (1u << g))) continue;
      unsigned left = key_mask[2 * g], right = key_mask[2 * g + 1];
      std::set<unsigned> options;
      if (left) options.insert(left);
      if (right) options.insert(right);
      if (left && right) options.insert(left | right);
      std::set<unsigned> next;
      for (unsigned base : out)
        for (unsigned o : options) next.insert(base | o);
      out = std::move(next);
    }
    return out;
  }

  uint8_t groups_of(unsigned state) const {
    uint8_t groups = 0;
    for (int g = 0; g < 4; ++g)
      if (state & (key_mask[2 * g] | key_mask[2 * g + 1])) groups |= static_cast<uint8_t>(1u << g);
    return groups;
  }

  // The server's lock states a grab must also cover, so Caps Lock or Num Lock never disables it.
  std::vector<unsigned> lock_variants() const {
    std::set<unsigned> v = {0, LockMask, num_lock, LockMask | num_lock};
    return {v.begin(), v.end()};
  }
};

// One X connection and the thread that alone drives it.
class XThread {
 public:
  virtual ~XThread() = default;

 protected:
  bool open(const std::string& display_name, x11::SyntheticKeyFilter::Reads reads, std::string* error) {
    dpy_ = x11::open_display(display_name);
    if (!dpy_) {
      *error = "cannot open the X display " + (display_name.empty() ? std::string("$DISPLAY") : display_name);
      return false;
    }
    root_ = DefaultRootWindow(dpy_);
    synthetic_ = std::make_unique<x11::SyntheticKeyFilter>(dpy_, reads);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    mods_ = ModifierMap::read(dpy_);
    return true;
  }

  void start(const char* name) {
    thread_ = std::thread([this, name] {
      set_current_thread_name(name);
      on_thread_start();
      run();
    });
  }

  // Stops the thread and closes the connection; derived destructors call it first.
  void shut_down() {
    if (thread_.joinable()) {
      post([this] {
        release_all();
        stop_ = true;
      });
      thread_.join();
    }
    synthetic_.reset();
    if (dpy_) XCloseDisplay(dpy_);
    dpy_ = nullptr;
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
  }

  // Runs `fn` on the connection's thread and waits for it; at once when already there.
  template <class R>
  R call(std::function<R()> fn) {
    if (std::this_thread::get_id() == thread_.get_id()) return fn();
    std::promise<R> p;
    auto f = p.get_future();
    post([&] { p.set_value(fn()); });
    return f.get();
  }

  // Grabs (keycode, mask) in every lock variant. On failure the variants already taken are given
  // back and the X error code is returned; 0 on success.
  int grab_variants(int keycode, unsigned mask, int keyboard_mode) {
    x11::ErrorTrap trap(dpy_);
    std::vector<unsigned> done;
    for (unsigned lock : mods_.lock_variants()) {
      XGrabKey(dpy_, keycode, mask | lock, root_, False, GrabModeAsync, keyboard_mode);
      if (int code = trap.sync(); code != 0) {
        for (unsigned d : done) XUngrabKey(dpy_, keycode, mask | d, root_);
        return code;
      }
      done.push_back(lock);
    }
    return 0;
  }

  void ungrab_variants(int keycode, unsigned mask) {
    x11::ErrorTrap trap(dpy_);
    for (unsigned lock : mods_.lock_variants()) XUngrabKey(dpy_, keycode, mask | lock, root_);
    (void)trap.sync();
  }

  virtual void on_thread_start() {}
  virtual void handle(XEvent& ev) = 0;
  // Gives back every grab before the connection closes.
  virtual void release_all() = 0;
  // The server's modifier map changed; `mods_` has been read again.
  virtual void on_modifiers_changed() = 0;

  Display* dpy_ = nullptr;
  Window root_ = 0;
  ModifierMap mods_;  // thread-owned after start
  // Tells the keys this process fakes (a paste's chord, typed text) from the user's: they must
  // never press, release or tap a shortcut. Thread-owned after start.
  std::unique_ptr<x11::SyntheticKeyFilter> synthetic_;

 private:
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
    }
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  void run() {
    while (!stop_) {
      while (!stop_ && XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
          if (ev.xmapping.request == MappingModifier || ev.xmapping.request == MappingKeyboard) {
            // The server also announces a keyboard mapping when input switches between devices
            // (the first synthetic key, a second keyboard). Grabs are given back and taken again
            // only when the modifiers really moved: in between, a grabbed key would reach the
            // focused window.
            ModifierMap now = ModifierMap::read(dpy_);
            if (!(now == mods_)) {
              mods_ = now;
              on_modifiers_changed();
            }
          }
          continue;
        }
        if (synthetic_->take_announcement(ev)) continue;
        handle(ev);
      }
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(tasks_);
      }
      for (auto& t : batch) t();
      if (stop_) break;
      XFlush(dpy_);
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (XPending(dpy_)) continue;
      poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        (void)!read(wake_, &n, sizeof n);
      }
    }
  }

  int wake_ = -1;
  std::thread thread_;
  bool stop_ = false;  // thread-owned
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
};

class X11KeyTap final : public KeyTap, private XThread {
 public:
  explicit X11KeyTap(TapHandler& handler) : handler_(handler) {}
  ~X11KeyTap() override { shut_down(); }

  bool init(const std::string& display_name, std::string* error) {
    if (!open(display_name, x11::SyntheticKeyFilter::Reads::EveryKey, error)) return false;
    int event, err;
    int major = 2, minor = 2;
    if (!XQueryExtension(dpy_, "XInputExtension", &xi_opcode_, &event, &err) ||
        XIQueryVersion(dpy_, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
      *error = "the X server lacks XInput 2.2";
      return false;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask = {XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(dpy_, root_, &mask, 1);
    // While a swallowed key is held the keys reach the tap as core events (below), and a held
    // key must then repeat as presses alone, not as release and press pairs.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    char keys[32];
    XQueryKeymap(dpy_, keys);
    for (int kc = 8; kc < 256; ++kc)
      if (keys[kc / 8] & (1 << (kc % 8))) keys_down_.push_back(static_cast<uint16_t>(kc - 8));
    XSync(dpy_, False);
    start("velto-key-tap");
    return true;
  }

  std::vector<KeyGrab> set_grabs(const std::vector<KeyGrab>& grabs) override {
    return call<std::vector<KeyGrab>>([&] {
      wanted_ = grabs;
      const auto held = apply_grabs();
      std::vector<KeyGrab> left_out;
      for (const auto& g : wanted_)
        if (auto mask = mods_.mask_of(g.held); mask && held.count({g.key + 8, *mask})) left_out.push_back(g);
      return left_out;
    });
  }

 private:
  void on_thread_start() override { handler_.on_start(keys_down_); }

  // The (keycode, modifier state) pairs another program holds.
  std::set<std::pair<int, unsigned>> apply_grabs() {
    std::set<std::pair<int, unsigned>> held_elsewhere;
    std::set<std::pair<int, unsigned>> desired;
    for (const auto& g : wanted_) {
      if (auto mask = mods_.mask_of(g.held)) desired.insert({g.key + 8, *mask});
    }
    for (auto it = grabbed_.begin(); it != grabbed_.end();) {
      if (desired.count(*it)) {
        ++it;
        continue;
      }
      ungrab_variants(it->first, it->second);
      it = grabbed_.erase(it);
    }
    for (const auto& d : desired) {
      if (grabbed_.count(d)) continue;
      if (int code = grab_variants(d.first, d.second, GrabModeSync); code != 0) {
        // Said once for as long as the other program holds it: the grabs are asked for again
        // and again while it does.
        if (!held_elsewhere_.count(d))
          log::warn(kTarget,
                    "Key {} (X keycode {}) with modifier state {:#x} is grabbed by another program; it reaches "
                    "that program too",
                    key_name(d.first), d.first, d.second);
        held_elsewhere.insert(d);
        continue;
      }
      if (held_elsewhere_.count(d))
        log::info(kTarget, "Key {} (X keycode {}) with modifier state {:#x} is no longer grabbed by another program",
                  key_name(d.first), d.first, d.second);
      grabbed_.insert(d);
    }
    XSync(dpy_, False);
    held_elsewhere_ = held_elsewhere;
    return held_elsewhere;
  }

  // The key's name in the server's keyboard map ("space"), for the log.
  std::string key_name(int keycode) {
    const KeySym sym = XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(keycode), 0, 0);
    const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
    return name ? name : "?";
  }

  void release_all() override {
    for (const auto& g : grabbed_) ungrab_variants(g.first, g.second);
    grabbed_.clear();
  }

  void on_modifiers_changed() override {
    release_all();
    apply_grabs();
  }

  void handle(XEvent& ev) override {
    if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_ && XGetEventData(dpy_, &ev.xcookie)) {
      const auto* raw = static_cast<const XIRawEvent*>(ev.xcookie.data);
      TapInput in;
      bool known = true;
      switch (ev.xcookie.evtype) {
        case XI_RawKeyPress:
          in = {TapInput::Kind::KeyDown, static_cast<uint32_t>(raw->detail - 8)};
          raw_press_ = static_cast<uint16_t>(raw->detail - 8);
          raw_press_synthetic_ = synthetic_->is_synthetic(raw->detail, true);
          known = !raw_press_synthetic_;
          break;
        case XI_RawKeyRelease:
          in = {TapInput::Kind::KeyUp, static_cast<uint32_t>(raw->detail - 8)};
          known = !synthetic_->is_synthetic(raw->detail, false);
          break;
        case XI_RawButtonPress:
          in = {TapInput::Kind::ButtonDown, static_cast<uint32_t>(raw->detail)};
          break;
        case XI_RawButtonRelease:
          in = {TapInput::Kind::ButtonUp, static_cast<uint32_t>(raw->detail)};
          break;
        default:
          known = false;
      }
      XFreeEventData(dpy_, &ev.xcookie);
      if (known) handler_.on_input(in);
      return;
    }
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    const auto key = static_cast<uint16_t>(ev.xkey.keycode - 8);
    if (ev.type == KeyPress && raw_press_ == key) {
      // One of our grabs fired: the press came as a raw event just before, and the keyboard
      // waits for the decision. A key this process faked is never a shortcut's: it goes on to
      // the focused window.
      raw_press_.reset();
      const bool keep =
          !raw_press_synthetic_ && handler_.swallow(key, mods_.groups_of(ev.xkey.state & kModifierStateBits));
      XAllowEvents(dpy_, keep ? AsyncKeyboard : ReplayKeyboard, ev.xkey.time);
      XFlush(dpy_);
      return;
    }
    // A key event that reaches the tap only because it holds the keyboard: a swallowed key is
    // down, and until it comes up the server sends the grabbing connection no raw events at all.
    // These core events are then the only report of what the keys do (a modifier let go before
    // the swallowed key ends its hotkey here). The keyboard is not frozen for them; allowing
    // events keeps it so whatever came before.
    if (ev.type == KeyPress) {
      XAllowEvents(dpy_, AsyncKeyboard, ev.xkey.time);
      XFlush(dpy_);
    }
    if (synthetic_->is_synthetic(ev.xkey.keycode, ev.type == KeyPress)) return;
    handler_.on_input({ev.type == KeyPress ? TapInput::Kind::KeyDown : TapInput::Kind::KeyUp, key});
  }

  TapHandler& handler_;
  int xi_opcode_ = 0;
  std::vector<uint16_t> keys_down_;
  // Thread-owned after start.
  std::optional<uint16_t> raw_press_;  // the last key pressed, until its grab (if any) fires
  bool raw_press_synthetic_ = false;   // and whether this process faked it
  std::vector<KeyGrab> wanted_;
  std::set<std::pair<int, unsigned>> grabbed_;
  std::set<std::pair<int, unsigned>> held_elsewhere_;  // at the last update
};

class X11KeyGrabber final : public KeyGrabber, private XThread {
 public:
  explicit X11KeyGrabber(Listener listener) : listener_(std::move(listener)) {}
  ~X11KeyGrabber() override { shut_down(); }

  bool init(const std::string& display_name, std::string* error) {
    if (!open(display_name, x11::SyntheticKeyFilter::Reads::GrabbedKeys, error)) return false;
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    XSync(dpy_, False);
    start("velto-key-grabs");
    return true;
  }

  Status grab(const KeyCombo& combo) override {
    return call<Status>([&]() -> Status {
      if (grabbed_.count(combo)) return {};
      std::set<unsigned> masks = mods_.masks_of_groups(combo.groups);
      if (masks.empty()) return make_error("the keyboard has no key for one of its modifiers");
      std::vector<unsigned> done;
      for (unsigned mask : masks) {
        if (int code = grab_variants(combo.key + 8, mask, GrabModeAsync); code != 0) {
          for (unsigned d : done) ungrab_variants(combo.key + 8, d);
          if (code == BadAccess) return make_error("the key combination is held by another program");
          return make_error("the X server refused the grab (error " + std::to_string(code) + ")");
        }
        done.push_back(mask);
      }
      grabbed_[combo] = std::move(done);
      return {};
    });
  }

  Status ungrab(const KeyCombo& combo) override {
    return call<Status>([&]() -> Status {
      auto it = grabbed_.find(combo);
      if (it == grabbed_.end()) return make_error("the key combination is not grabbed");
      for (unsigned mask : it->second) ungrab_variants(combo.key + 8, mask);
      grabbed_.erase(it);
      pressed_.erase(combo);
      return {};
    });
  }

 private:
  void release_all() override {
    for (const auto& [combo, masks] : grabbed_)
      for (unsigned mask : masks) ungrab_variants(combo.key + 8, mask);
    grabbed_.clear();
  }

  void on_modifiers_changed() override {
    auto combos = grabbed_;
    release_all();
    for (const auto& [combo, masks] : combos) {
      std::vector<unsigned> done;
      for (unsigned mask : mods_.masks_of_groups(combo.groups))
        if (grab_variants(combo.key + 8, mask, GrabModeAsync) == 0) done.push_back(mask);
      grabbed_[combo] = std::move(done);
    }
  }

  void handle(XEvent& ev) override {
    if (ev.type != KeyPress && ev.type != KeyRelease) return;
    // Keys this process faked reach the grabs too while a combination is held (the server then
    // sends every key here); they neither start nor end one.
    if (synthetic_->is_synthetic(ev.xkey.keycode, ev.type == KeyPress)) return;
    const uint16_t key = static_cast<uint16_t>(ev.xkey.keycode - 8);
    if (ev.type == KeyPress) {
      unsigned state = ev.xkey.state & kModifierStateBits & ~(LockMask | mods_.num_lock);
      for (const auto& [combo, masks] : grabbed_) {
        if (combo.key != key || std::find(masks.begin(), masks.end(), state) == masks.end()) continue;
        if (pressed_.insert(combo).second) listener_(combo, true);  // a held key's repeats are not presses
        return;
      }
      return;
    }
    // A combination ends when any of its keys comes up, the modifiers included: people let go
    // of Alt a moment before Space as often as after it. The server keeps sending every key to
    // the grab until the combination's own key comes up.
    const uint8_t released_groups = mods_.groups_of(mods_.code_mask[ev.xkey.keycode & 0xFF]);
    std::vector<KeyCombo> ended;
    for (auto it = pressed_.begin(); it != pressed_.end();) {
      if (it->key != key && !(it->groups & released_groups)) {
        ++it;
        continue;
      }
      ended.push_back(*it);
      it = pressed_.erase(it);
    }
    // The listener may grab and ungrab, which changes pressed_: it is called once the walk is over.
    for (const KeyCombo& combo : ended) listener_(combo, false);
  }

  Listener listener_;
  // Thread-owned after start.
  std::map<KeyCombo, std::vector<unsigned>> grabbed_;
  std::set<KeyCombo> pressed_;
};

}  // namespace

Result<std::unique_ptr<KeyTap>> open_x11_key_tap(const std::string& display_name, TapHandler& handler) {
  auto tap = std::make_unique<X11KeyTap>(handler);
  std::string error;
  if (!tap->init(display_name, &error)) return make_error(error);
  return std::unique_ptr<KeyTap>(std::move(tap));
}

TapOpener x11_tap_opener(std::string display_name) {
  return [display_name](TapHandler& handler) { return open_x11_key_tap(display_name, handler); };
}

Result<std::unique_ptr<KeyGrabber>> open_x11_key_grabber(const std::string& display_name,
                                                         KeyGrabber::Listener listener) {
  auto grabber = std::make_unique<X11KeyGrabber>(std::move(listener));
  std::string error;
  if (!grabber->init(display_name, &error)) return make_error(error);
  return std::unique_ptr<KeyGrabber>(std::move(grabber));
}

}  // namespace velto::platform::keyboard
