/*
 * Gives tests a notetaker whose time, windows, sound devices and processing they control. The
 * fakes record what reaches them under their own mutexes, and tests read copies. NotetakerRig ties
 * them together: deps() hands them out and open() creates the notetaker and its service. Wall time
 * comes from wall_ns and not from TestClock, so advance() does not change meeting ids or titles.
 * Some dependencies point back into the rig, so it must outlive the notetaker.
 */
#include "notetaker/core/testing/notetaker_fixture.h"

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace velto::notetaker::testing {

using namespace std::chrono_literals;

Clock::TimePoint TestClock::now() const {
  MutexLock lock(mu_);
  return now_;
}

Clock::SystemTime TestClock::system_now() const {
  MutexLock lock(mu_);
  return system_now_;
}

// Returns true once the test has moved the time to the end of the sleep, and false on a stop
// request, which wins if both hold. A zero sleep returns at once.
bool TestClock::sleep_for(Duration d, std::stop_token stop) {
  MutexLock lock(mu_);
  const TimePoint until = now_ + d;
  // Counted after the end time is fixed and under the same lock, so a test that sees the sleeper
  // can advance without the sleep starting from the later time.
  ++sleepers_;
  cv_.notify_all();
  bool woke = true;
  for (;;) {
    if (stop.stop_requested()) {
      woke = false;
      break;
    }
    if (now_ >= until) break;
    // The stop request has its own wake-up; a short poll notices it.
    (void)cv_.wait_until(lock, std::chrono::steady_clock::now() + 1ms, [&]() VELTO_REQUIRES(mu_) {
      return now_ >= until || stop.stop_requested();
    });
  }
  --sleepers_;
  return woke;
}

// The result says whether the deadline is still ahead, not whether a notification came, so the
// caller must check its own condition again.
bool TestClock::wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) {
  // The notifier wakes the waiter; the test's advance does not reach this cv, so a short poll
  // notices the deadline.
  if (now() >= deadline) return false;
  cv.wait_for(lock, 1ms);
  return now() < deadline;
}

// Moves both times by the same amount, then notifies after unlocking so that woken sleepers can
// take the lock.
void TestClock::advance(Duration d) {
  {
    MutexLock lock(mu_);
    now_ += d;
    system_now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  }
  cv_.notify_all();
}

int TestClock::sleepers() const {
  MutexLock lock(mu_);
  return sleepers_;
}

// Whole sizes print without decimals, as in "show widget right 0.5 26x76"; tests compare this text
// exactly.
void RecordingWindows::show_widget(WidgetPosition position, double offset, double width, double height) {
  add(fmt::format("show widget {} {} {}x{}", widget_position_name(position), offset, width, height));
}

void RecordingWindows::place_widget(WidgetPosition position, double offset, double width, double height) {
  add(fmt::format("place widget {} {} {}x{}", widget_position_name(position), offset, width, height));
}

std::vector<std::string> RecordingWindows::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingWindows::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void RecordingWindows::add(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

// Records the meeting before waiting, so wait_processed can return while the work is held. A
// release or a stop request ends the hold, and the live transcript is joined outside the lock.
void RecordingWork::process_meeting(std::shared_ptr<Notetaker>, ProcessingContext context, std::stop_token stop) {
  {
    std::unique_lock lock(mu_);
    processed_.push_back({context.meeting_id, context.title, context.system_audio, context.live != nullptr});
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return !held_; });
  }
  if (context.live) context.live->stop_and_join();
}

void RecordingWork::set_held(bool held) {
  {
    std::lock_guard lock(mu_);
    held_ = held;
  }
  cv_.notify_all();
}

void RecordingWork::add_loop(std::string name) {
  std::lock_guard lock(mu_);
  loops_.push_back(std::move(name));
}

std::vector<std::string> RecordingWork::loops() const {
  std::lock_guard lock(mu_);
  return loops_;
}

std::vector<RecordingWork::Processed> RecordingWork::processed() const {
  std::lock_guard lock(mu_);
  return processed_;
}

// Counts all meetings since the rig was made, not new ones, and returns false if 20 seconds pass
// first.
bool RecordingWork::wait_processed(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, 20s, [&] { return processed_.size() >= n; });
}

NotetakerRig::NotetakerRig() {
  platform::audio::FakeInputOptions mic_options;
  mic_options.default_config = {1, 48000, std::nullopt, platform::audio::SampleFormat::F32};
  mic = host->add_input_device("Fake Microphone", mic_options);
  speakers = host->add_output_device("Fake Speakers", {2, 44100, std::nullopt, platform::audio::SampleFormat::F32});
}

// Drops the service while perf, wall_ns and dictating, which the dependencies refer to, still
// exist.
NotetakerRig::~NotetakerRig() { service.reset(); }

NotetakerDeps NotetakerRig::deps() {
  NotetakerDeps d;
  d.data_dir = dir.path();
  d.events = events;
  d.windows = windows;
  std::shared_ptr<platform::audio::AudioHost> audio = host;
  d.audio = [audio]() -> Result<std::shared_ptr<platform::audio::AudioHost>> { return audio; };
  d.music = music;
  d.work = work;
  d.clock = clock;
  d.wall = [this] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(wall_ns.load())); };
  d.perf = &perf;
  d.dictation = std::make_shared<PollingDictationGate>([this] { return std::optional<bool>(dictating.load()); },
                                                       [](const std::string&) {});
  return d;
}

// The settings file is written before the notetaker is created, so that it starts with consent
// given. With consent false no file is written. Returns null if creation fails, which tests check
// before use.
std::shared_ptr<Notetaker> NotetakerRig::open(bool consent) {
  if (consent) {
    NotetakerSettings s;
    s.consent_acknowledged = true;
    velto::testing_support::write_file(dir.path() / "notetaker" / "settings.json", write_notetaker_settings_text(s));
  }
  auto created = Notetaker::create(deps());
  if (!created.ok()) return nullptr;
  service = std::make_unique<NotetakerService>(created.value());
  return created.value();
}

}  // namespace velto::notetaker::testing
