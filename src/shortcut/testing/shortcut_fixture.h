#pragma once
// The shortcut code's neighbours for tests: a real settings store in a temporary folder, a fake
// keyboard tap behind the hook, a fake key grabber behind the shell service, a recording dictation
// side and event emitter, and a runtime whose tasks the test runs when it chooses.

#include <condition_variable>
#include <deque>
#include <linux/input-event-codes.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/credentials/credential_store.h"
#include "platform/keyboard/fake_keyboard.h"
#include "platform/shell/event_emitter.h"
#include "settings/defaults.h"
#include "settings/settings_store.h"
#include "shortcut/handler.h"
#include "shortcut/shell_shortcut.h"
#include "shortcut/shortcut_app.h"
#include "support/temp_dir.h"

namespace velto::shortcut::testing {

// Records what reaches the dictation: "input transcribe option+space pressed push_to_talk 300",
// "start cancel escape", "stop test f13".
class RecordingTarget final : public ShortcutTarget {
 public:
  bool post_input(const std::string& id, const std::string& hotkey, bool pressed, settings::ShortcutActivation a,
                  std::chrono::milliseconds threshold) override {
    if (!coordinator) return false;
    add("input " + id + " " + hotkey + (pressed ? " pressed " : " released ") + std::string(settings::to_text(a)) +
        " " + std::to_string(threshold.count()));
    return true;
  }
  std::optional<bool> recording() override { return recording_flag; }
  bool run_action(const std::string& id, const std::string& hotkey, bool start) override {
    if (id != "transcribe" && id != "transcribe_with_post_process" && id != "cancel" && id != "test") return false;
    add((start ? "start " : "stop ") + id + " " + hotkey);
    if (on_action) on_action(id, start);
    return true;
  }

  std::vector<std::string> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Waits until `n` entries arrived (they come from the hook's manager thread).
  std::vector<std::string> wait_for(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return entries_.size() >= n; });
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

  std::atomic<bool> coordinator{true};
  std::optional<bool> recording_flag = false;
  std::function<void(const std::string&, bool)> on_action;

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// Records events and lets the test wait for them (capture sends them from its own thread).
class WaitingEmitter final : public shell::EventEmitter {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(event, payload);
    cv_.notify_all();
  }
  std::vector<nlohmann::json> payloads(const std::string& name) {
    std::lock_guard lock(mu_);
    return select(name);
  }
  std::vector<nlohmann::json> wait_for(const std::string& name, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return select(name).size() >= n; });
    return select(name);
  }

 private:
  std::vector<nlohmann::json> select(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& [e, p] : events_)
      if (e == name) out.push_back(p);
    return out;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;  // guarded by mu_
};

// The factory record with Alt+Space and Alt+Shift+Space as the dictation bindings (the macOS
// factory ones; on Linux a user's stored choice), so these tests press and grab the same keys on
// every platform.
inline settings::AppSettings alt_space_defaults() {
  settings::AppSettings s = settings::default_settings();
  for (auto& [id, b] : s.bindings) {
    if (id == "transcribe") b.default_binding = b.current_binding = "option+space";
    if (id == "transcribe_with_post_process") b.default_binding = b.current_binding = "option+shift+space";
  }
  return s;
}

class ShortcutFixture {
 public:
  // With `x_display`, both implementations use that X display instead of the fakes.
  explicit ShortcutFixture(const std::function<void(settings::AppSettings&)>& setup = {},
                           std::optional<std::string> tap_fails = std::nullopt,
                           std::optional<std::string> x_display = std::nullopt) {
    settings::SettingsStore::Options o;
    o.path = dir.path() / settings::kSettingsStoreFileName;
    o.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
    o.auto_save_delay = std::chrono::milliseconds(0);
    store = settings::SettingsStore::open(std::move(o)).value();
    (void)store->update_settings([](settings::AppSettings& s) { s.bindings = alt_space_defaults().bindings; });
    if (setup)
      (void)store->update_settings(setup);
    tap->fail_open = std::move(tap_fails);
    ShortcutAppDeps deps;
    deps.get_settings = [s = store] { return s->get_settings(); };
    deps.default_settings = [] { return alt_space_defaults(); };
    deps.update_settings = [s = store](const std::function<Status(settings::AppSettings&)>& change) {
      return s->try_update_settings(change);
    };
    deps.events = events;
    deps.target = target;
    deps.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(tasks_mu_);
      tasks_.push_back(std::move(task));
    };
    if (x_display) {
      deps.open_tap = platform::keyboard::x11_tap_opener(*x_display);
      deps.shell = GlobalShortcutService::create([d = *x_display](platform::keyboard::KeyGrabber::Listener listener) {
        return platform::keyboard::open_x11_key_grabber(d, std::move(listener));
      });
    } else {
      deps.open_tap = platform::keyboard::fake_tap_opener(tap);
      deps.shell = GlobalShortcutService::create([this](platform::keyboard::KeyGrabber::Listener listener) {
        auto g = std::make_unique<platform::keyboard::FakeKeyGrabber>(std::move(listener));
        grabber = g.get();
        return Result<std::unique_ptr<platform::keyboard::KeyGrabber>>(
            std::unique_ptr<platform::keyboard::KeyGrabber>(std::move(g)));
      });
    }
    deps.reconcile_secure_input_fallback = [this] { ++reconciled; };
    deps.check_binding_capture = [this] { return capture_refusal ? Status(make_error(*capture_refusal)) : Status{}; };
    app = std::make_unique<ShortcutApp>(std::move(deps));
  }

  // Runs the runtime tasks queued so far, in order.
  void run_tasks() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(tasks_mu_);
      batch.swap(tasks_);
    }
    for (auto& t : batch) t();
  }
  size_t queued_tasks() {
    std::lock_guard lock(tasks_mu_);
    return tasks_.size();
  }

  settings::AppSettings settings() { return store->get_settings(); }
  void change(const std::function<void(settings::AppSettings&)>& f) { (void)store->update_settings(f); }

  std::set<platform::keyboard::KeyCombo> shell_grabs() { return grabber->grabbed(); }

  testing_support::TempDir dir;
  std::shared_ptr<settings::SettingsStore> store;
  std::shared_ptr<platform::keyboard::FakeTapControl> tap = std::make_shared<platform::keyboard::FakeTapControl>();
  platform::keyboard::FakeKeyGrabber* grabber = nullptr;  // owned by the shell service; null on X
  std::shared_ptr<WaitingEmitter> events = std::make_shared<WaitingEmitter>();
  std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();
  std::atomic<int> reconciled{0};
  std::optional<std::string> capture_refusal;  // set before a capture starts: the capture check refuses with it
  std::unique_ptr<ShortcutApp> app;

 private:
  std::mutex tasks_mu_;
  std::deque<std::function<void()>> tasks_;  // guarded by tasks_mu_
};

}  // namespace velto::shortcut::testing
