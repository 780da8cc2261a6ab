// The keyboard tap and the key grabber on a private X server, driven by XTest keys, with a
// focused window that shows what reaches the application in front.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#undef Status

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/input/input_simulator.h"
#include "platform/keyboard/key_grabber.h"
#include "platform/keyboard/key_tap.h"
#include "platform/x11_testing/x11_test_env.h"
#include "platform/x11_testing/xtest_keyboard.h"

namespace velto::platform::keyboard {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kEvA = 30, kEvB = 48, kEvK = 37, kEvX = 45, kEvLeftCtrl = 29, kEvLeftShift = 42, kEvRightShift = 54,
                   kEvLeftAlt = 56, kEvCapsLock = 58;

std::string describe(const TapInput& in) {
  const char* kind[] = {"key down ", "key up ", "button down ", "button up "};
  return kind[static_cast<int>(in.kind)] + std::to_string(in.code);
}

// Records what the tap reports and answers grabbed presses with `keep`.
class RecordingHandler final : public TapHandler {
 public:
  void on_start(const std::vector<uint16_t>&) override {}
  void on_input(const TapInput& in) override {
    std::lock_guard lock(mu_);
    seen_.push_back(describe(in));
    cv_.notify_all();
  }
  bool swallow(uint16_t key, uint8_t groups) override {
    std::lock_guard lock(mu_);
    seen_.push_back("grabbed " + std::to_string(key) + " groups " + std::to_string(groups));
    cv_.notify_all();
    return keep;
  }
  // Waits until `line` has been seen; returns everything seen so far.
  std::vector<std::string> wait_for(const std::string& line) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return std::find(seen_.begin(), seen_.end(), line) != seen_.end(); });
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  std::atomic<bool> keep{true};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Records what a grabber reports, as "37 pressed" and "37 released".
class RecordingCombos {
 public:
  KeyGrabber::Listener listener() {
    return [this](const KeyCombo& c, bool pressed) {
      std::lock_guard lock(mu_);
      seen_.push_back(std::to_string(c.key) + (pressed ? " pressed" : " released"));
      cv_.notify_all();
    };
  }
  // Waits until `n` reports have come; returns every report so far.
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

class KeyboardOnX : public x11_testing::X11Suite {};

TEST_F(KeyboardOnX, TapReportsPhysicalKeysAndButtonsInOrder) {
  RecordingHandler handler;
  auto tap = open_x11_key_tap(display(), handler);
  ASSERT_TRUE(tap.ok()) << tap.error();
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);
  keys->press(kEvRightShift);
  keys->press(kEvA);
  keys->release(kEvA);
  keys->release(kEvRightShift);
  keys->button(2, true);
  keys->button(2, false);
  auto seen = handler.wait_for("button up 2");
  EXPECT_EQ(seen, (std::vector<std::string>{"key down 54", "key down 30", "key up 30", "key up 54",
                                            "button down 2", "button up 2"}));
}

TEST_F(KeyboardOnX, GrabbedPressesAreKeptOrReplayedAsTheHandlerDecides) {
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  RecordingHandler handler;
  auto tap = open_x11_key_tap(display(), handler);
  ASSERT_TRUE(tap.ok()) << tap.error();
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);
  // Shift+A held with the left Shift key, and Alt+X with the left Alt key.
  tap.value()->set_grabs({{kEvA, kLeftShift}, {kEvX, kLeftAlt}});

  handler.keep = true;
  keys->chord({kEvLeftShift, kEvA});
  keys->chord({kEvLeftAlt, kEvX});
  keys->chord({kEvB});
  ASSERT_TRUE(window->wait_for([](const std::string& t) { return t == "b"; })) << window->text();
  auto seen = handler.wait_for("key up 48");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "grabbed 30 groups 2"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "grabbed 45 groups 4"), seen.end());

  // Replayed presses reach the window as if nothing had grabbed them; the right Shift key makes
  // another modifier state that was never grabbed.
  handler.keep = false;
  keys->chord({kEvLeftShift, kEvA});
  keys->chord({kEvLeftAlt, kEvX});
  keys->chord({kEvRightShift, kEvK});
  keys->chord({kEvB});
  EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "bAxKb"; })) << window->text();
}

TEST_F(KeyboardOnX, WhileASwallowedKeyIsHeldEveryKeyStillReachesTheHandler) {
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  RecordingHandler handler;
  auto tap = open_x11_key_tap(display(), handler);
  ASSERT_TRUE(tap.ok()) << tap.error();
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);
  tap.value()->set_grabs({{kEvX, kLeftAlt}});
  // Alt let go before the swallowed X, with B typed in between: the server sends these to the
  // grab alone, and the tap still reports each of them once.
  keys->press(kEvLeftAlt);
  keys->press(kEvX);
  keys->press(kEvB);
  keys->release(kEvLeftAlt);
  keys->release(kEvB);
  keys->release(kEvX);
  keys->chord({kEvK});
  auto seen = handler.wait_for("key up 37");
  EXPECT_EQ(seen, (std::vector<std::string>{"key down 56", "key down 45", "grabbed 45 groups 4", "key down 48",
                                            "key up 56", "key up 48", "key up 45", "key down 37", "key up 37"}));
  EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "k"; })) << window->text();
}

TEST_F(KeyboardOnX, GrabsFollowTheLatestSetAndCoverCapsLock) {
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  RecordingHandler handler;
  auto tap = open_x11_key_tap(display(), handler);
  ASSERT_TRUE(tap.ok()) << tap.error();
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);
  tap.value()->set_grabs({{kEvA, 0}});
  keys->chord({kEvCapsLock});  // lock on
  keys->chord({kEvA});
  keys->chord({kEvCapsLock});  // lock off
  keys->chord({kEvB});
  ASSERT_TRUE(window->wait_for([](const std::string& t) { return t == "b"; })) << window->text();
  tap.value()->set_grabs({});
  keys->chord({kEvA});
  EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "ba"; })) << window->text();
}

TEST_F(KeyboardOnX, GrabberReportsOnePressAndOneReleaseAndKeepsTheKeyFromTheWindow) {
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  RecordingCombos combos;
  auto grabber = open_x11_key_grabber(display(), combos.listener());
  ASSERT_TRUE(grabber.ok()) << grabber.error();
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);
  const KeyCombo shift_k{kEvK, kShiftGroup};
  ASSERT_TRUE(grabber.value()->grab(shift_k).ok());

  keys->press(kEvRightShift);
  keys->press(kEvK);
  keys->press(kEvK);  // as a held key repeats
  keys->release(kEvK);
  keys->release(kEvRightShift);
  keys->chord({kEvB});
  ASSERT_TRUE(window->wait_for([](const std::string& t) { return t == "b"; })) << window->text();
  EXPECT_EQ(combos.wait_for(2), (std::vector<std::string>{"37 pressed", "37 released"}));

  // The modifier let go first ends the combination at once; the key's own release later adds
  // nothing.
  keys->press(kEvLeftShift);
  keys->press(kEvK);
  keys->release(kEvLeftShift);
  EXPECT_EQ(combos.wait_for(4), (std::vector<std::string>{"37 pressed", "37 released", "37 pressed", "37 released"}));
  keys->release(kEvK);
  keys->chord({kEvB});
  ASSERT_TRUE(window->wait_for([](const std::string& t) { return t == "bb"; })) << window->text();
  EXPECT_EQ(combos.wait_for(0).size(), 4u);

  ASSERT_TRUE(grabber.value()->ungrab(shift_k).ok());
  EXPECT_FALSE(grabber.value()->ungrab(shift_k).ok());
  keys->chord({kEvLeftShift, kEvK});
  EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "bbK"; })) << window->text();
}

TEST_F(KeyboardOnX, GrabberRefusesACombinationAnotherProgramHolds) {
  Display* other = XOpenDisplay(display().c_str());
  ASSERT_NE(other, nullptr);
  XGrabKey(other, kEvK + 8, ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto grabber = open_x11_key_grabber(display(), [](const KeyCombo&, bool) {});
  ASSERT_TRUE(grabber.ok()) << grabber.error();
  Status taken = grabber.value()->grab({kEvK, kShiftGroup});
  EXPECT_EQ(taken.error(), "the key combination is held by another program");
  // Nothing of the failed grab is left behind: once the other program lets go, it can be had.
  XUngrabKey(other, kEvK + 8, ShiftMask, DefaultRootWindow(other));
  XSync(other, False);
  EXPECT_TRUE(grabber.value()->grab({kEvK, kShiftGroup}).ok());
  XCloseDisplay(other);
}

// The keys this process fakes (a paste's chord, typed text) are the focused window's, never a
// shortcut's: the tap reports none of them and swallows none (a grab one of them fires is
// replayed to the window), while the user's keys around them are reported as ever.
TEST_F(KeyboardOnX, KeysThisProcessFakesNeverReachTheTapsShortcuts) {
  using input::Key;
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  RecordingHandler handler;
  auto tap = open_x11_key_tap(display(), handler);
  ASSERT_TRUE(tap.ok()) << tap.error();
  auto sim = input::open_xtest_simulator(display());
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);
  // Shift+A held with the left Shift key is the shortcut.
  tap.value()->set_grabs({{kEvA, kLeftShift}});
  const uint16_t a_code = *(*sim)->key_code_for_char(U'a');

  // Faked one key at a time, as a batch, and as typed text; then the user's own keys.
  ASSERT_TRUE((*sim)->key_down(Key::Shift).ok());
  ASSERT_TRUE((*sim)->click_code(a_code).ok());
  ASSERT_TRUE((*sim)->key_up(Key::Shift).ok());
  auto batch = (*sim)->send_unless_held({}, [&]() -> Status {
    if (Status s = (*sim)->key_down(Key::Shift); !s.ok()) return s;
    if (Status s = (*sim)->click_code(a_code); !s.ok()) return s;
    return (*sim)->key_up(Key::Shift);
  });
  ASSERT_TRUE(batch.ok() && batch.value());
  ASSERT_TRUE((*sim)->enter_text("Ab").ok());
  EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "AAAb"; })) << window->text();
  keys->chord({kEvLeftShift, kEvA});
  keys->chord({kEvLeftAlt, kEvK});
  keys->chord({kEvB});
  auto seen = handler.wait_for("key up 48");
  EXPECT_EQ(seen, (std::vector<std::string>{"key down 42", "key down 30", "grabbed 30 groups 2", "key up 30",
                                            "key up 42", "key down 56", "key down 37", "key up 37", "key up 56",
                                            "key down 48", "key up 48"}));
  EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "AAAbkb"; })) << window->text();
}

// The grabber, which reads keys only while one of its combinations is held, fires on none of the
// keys this process fakes, and on the user's as ever: also on a combination pressed just after
// keys it faked that never reached it.
TEST_F(KeyboardOnX, KeysThisProcessFakesNeverReachTheGrabbersShortcuts) {
  using input::Key;
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  RecordingCombos combos;
  auto grabber = open_x11_key_grabber(display(), combos.listener());
  ASSERT_TRUE(grabber.ok()) << grabber.error();
  auto sim = input::open_xtest_simulator(display());
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);
  ASSERT_TRUE(grabber.value()->grab({kEvK, kAltGroup | kCtrlGroup}).ok());
  // Its own combination, faked: the grab takes the key from the window and reports nothing.
  auto faked = (*sim)->send_unless_held({}, [&]() -> Status {
    if (Status s = (*sim)->key_down(Key::Control); !s.ok()) return s;
    if (Status s = (*sim)->key_down(Key::Alt); !s.ok()) return s;
    if (Status s = (*sim)->click_code(kEvK + 8); !s.ok()) return s;
    if (Status s = (*sim)->key_up(Key::Alt); !s.ok()) return s;
    return (*sim)->key_up(Key::Control);
  });
  ASSERT_TRUE(faked.ok() && faked.value());
  // A paste's chord, which the grabber never sees, and then the user's combination at once, let
  // go of Ctrl first: that release ends it.
  ASSERT_TRUE((*sim)->key_down(Key::Control).ok());
  ASSERT_TRUE((*sim)->click_code(*(*sim)->key_code_for_char(U'v')).ok());
  ASSERT_TRUE((*sim)->key_up(Key::Control).ok());
  keys->press(kEvLeftCtrl);
  keys->press(kEvLeftAlt);
  keys->press(kEvK);
  keys->release(kEvLeftCtrl);
  EXPECT_EQ(combos.wait_for(2), (std::vector<std::string>{"37 pressed", "37 released"}));
  keys->release(kEvK);
  keys->release(kEvLeftAlt);
  keys->chord({kEvB});
  ASSERT_TRUE(window->wait_for([](const std::string& t) { return t.find('b') != std::string::npos; }))
      << window->text();
  EXPECT_EQ(combos.wait_for(0).size(), 2u);
}

// A key this process holds down between two of its batches (a modifier pressed by one call and
// let go by a later one) is its own at both ends, to the tap that reads every key and to the
// grabber that reads only its combinations: neither its press nor its release is the user's,
// who still has his own keys afterwards.
TEST_F(KeyboardOnX, AKeyThisProcessPressesAndReleasesApartIsItsOwnAtBothEnds) {
  using input::Key;
  constexpr uint16_t kEvInsert = 110;
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  RecordingHandler handler;
  auto tap = open_x11_key_tap(display(), handler);
  ASSERT_TRUE(tap.ok()) << tap.error();
  RecordingCombos combos;
  auto grabber = open_x11_key_grabber(display(), combos.listener());
  ASSERT_TRUE(grabber.ok()) << grabber.error();
  ASSERT_TRUE(grabber.value()->grab({kEvInsert, kCtrlGroup}).ok());
  auto sim = input::open_xtest_simulator(display());
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);

  // Each key event its own batch: the grabber's combination pressed and let go by this process.
  ASSERT_TRUE((*sim)->key_down(Key::Control).ok());
  ASSERT_TRUE((*sim)->key_down(Key::Insert).ok());
  ASSERT_TRUE((*sim)->key_up(Key::Insert).ok());
  ASSERT_TRUE((*sim)->key_up(Key::Control).ok());
  // The user's B tells when everything before it has been read.
  keys->chord({kEvB});
  EXPECT_EQ(handler.wait_for("key up 48"), (std::vector<std::string>{"key down 48", "key up 48"}));
  // Then the user's own Ctrl+Insert.
  keys->chord({kEvLeftCtrl, kEvInsert});
  EXPECT_EQ(handler.wait_for("key up 29"), (std::vector<std::string>{"key down 48", "key up 48", "key down 29",
                                                                     "key down 110", "key up 110", "key up 29"}));
  EXPECT_EQ(combos.wait_for(2), (std::vector<std::string>{"110 pressed", "110 released"}));
}

// A batch goes out only while none of the keys it must not mix with is down, and then whole.
TEST_F(KeyboardOnX, ABatchWaitsForTheKeysItMustNotMixWith) {
  using input::Key;
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);
  auto sim = input::open_xtest_simulator(display());
  ASSERT_TRUE(sim.ok()) << sim.error();
  auto keys = x11_testing::XTestKeyboard::open(display());
  ASSERT_TRUE(keys);
  const uint16_t b_code = *(*sim)->key_code_for_char(U'b');
  auto shifted_b = [&]() -> Status {
    if (Status s = (*sim)->key_down(Key::Shift); !s.ok()) return s;
    if (Status s = (*sim)->click_code(b_code); !s.ok()) return s;
    return (*sim)->key_up(Key::Shift);
  };
  keys->press(kEvLeftAlt);
  auto held = (*sim)->send_unless_held({kEvLeftAlt, kEvK}, shifted_b);
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_FALSE(held.value());
  keys->release(kEvLeftAlt);
  auto sent = (*sim)->send_unless_held({kEvLeftAlt, kEvK}, shifted_b);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_TRUE(sent.value());
  // A key that cannot be made fails the batch before any of it goes out: no Shift is left down.
  auto failed = (*sim)->send_unless_held({}, [&]() -> Status {
    if (Status s = (*sim)->key_down(Key::Shift); !s.ok()) return s;
    return (*sim)->click_code(3);
  });
  EXPECT_FALSE(failed.ok());
  keys->chord({kEvK});
  EXPECT_TRUE(window->wait_for([](const std::string& t) { return t == "Bk"; })) << window->text();
}

TEST(KeyboardWithoutX, OpeningAMissingDisplayFailsWithItsName) {
  RecordingHandler handler;
  auto tap = open_x11_key_tap(":987", handler);
  ASSERT_FALSE(tap.ok());
  EXPECT_EQ(tap.error(), "cannot open the X display :987");
  auto grabber = open_x11_key_grabber(":987", [](const KeyCombo&, bool) {});
  EXPECT_FALSE(grabber.ok());
}

}  // namespace
}  // namespace velto::platform::keyboard
