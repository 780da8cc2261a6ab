#pragma once
// The paste tests' bench: a fake clipboard and keyboard behind one delivery context, recorded
// waits, and delayed restores that wait until the test releases them.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "clipboard/clipboard_snapshot.h"
#include "clipboard/delivery_context.h"
#include "platform/clipboard/fake_clipboard.h"
#include "platform/input/fake_input_simulator.h"

namespace velto::clipboard::testing {

using platform::clipboard::ClipboardItem;
using platform::clipboard::FakeClipboard;
using platform::input::FakeInputSimulator;
using settings::AppSettings;
using Items = std::vector<ClipboardItem>;

// Test bench: fake clipboard and simulator, recorded waits, and delayed restores that wait
// until the test releases them. Its contexts are copies of one, so its pastes share what they
// borrow, as a run's do; it ends once its restores have, with nothing left borrowed.
struct Bench {
  AppSettings settings;
  std::shared_ptr<FakeClipboard> clip = std::make_shared<FakeClipboard>();
  std::shared_ptr<platform::input::InputSimulatorState> input = std::make_shared<platform::input::InputSimulatorState>();
  FakeInputSimulator* sim;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<long> waits;  // guarded by mu
  std::vector<size_t> keys_before_wait;  // how many key events each wait followed; guarded by mu
  bool release_restores = true;  // guarded by mu
  int restores_done = 0;         // guarded by mu
  DeliveryContext base;

  Bench() {
    auto fake = std::make_unique<FakeInputSimulator>();
    sim = fake.get();
    input->simulator = std::move(fake);
    clip->items = {{"UTF8_STRING", "previous"}, {"text/html", "<i>previous</i>"}};
    base.get_settings = [this] { return settings; };
    base.clipboard = clip;
    base.input = input;
    // Nothing here reads the pasted text: the restore follows the after-paste delay alone.
    base.paste_read_limit = {};
    base.sleep = [this](std::chrono::milliseconds d) {
      std::unique_lock lock(mu);
      waits.push_back(static_cast<long>(d.count()));
      // A delayed restore sleeps on a thread of its own, while the paste may still send keys.
      const bool restore = d.count() == static_cast<long>(settings.paste_delay_after_ms);
      keys_before_wait.push_back(restore || !input->simulator ? SIZE_MAX : sim->events.size());
      if (d.count() == static_cast<long>(settings.paste_delay_after_ms)) {
        cv.wait(lock, [&] { return release_restores; });
        ++restores_done;
        cv.notify_all();
      }
    };
  }
  ~Bench() {
    release();
    finish_clipboard_restores(base);
    EXPECT_FALSE(clipboard_borrowed(base)) << "a paste left the clipboard borrowed";
  }

  DeliveryContext ctx() { return base; }
  void hold_restores() {
    std::lock_guard lock(mu);
    release_restores = false;
  }
  void release() {
    std::lock_guard lock(mu);
    release_restores = true;
    cv.notify_all();
  }
  // Waits until `n` delayed restores have slept; eventually() then sees what they put back.
  void wait_restores(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return restores_done >= n; });
  }
  Items clip_items() { return clip->read_formats(1 << 20).value(); }
};

}  // namespace velto::clipboard::testing
