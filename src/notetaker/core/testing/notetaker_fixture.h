#pragma once
// What the notetaker's tests build on: a clock that moves only when the test moves it, windows
// that record every request, and a rig with a fake sound server, a data folder, recorded events
// and music players around one notetaker.

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "notetaker/core/notetaker.h"
#include "platform/audio/fake_host.h"
#include "platform/media/music_players.h"
#include "platform/shell/event_emitter.h"
#include "support/temp_dir.h"
#include "utils/clock.h"
#include "utils/mutex.h"

namespace velto::notetaker::testing {

// Time moves only by `advance`; a sleep waits (in real time) until the time reaches its end or
// its stop is requested, so a ten-second wait ends exactly when the test says so.
// (FakeClock instead lets a sleep move the time itself.)
class TestClock final : public Clock {
 public:
  TimePoint now() const override;
  SystemTime system_now() const override;
  bool sleep_for(Duration d, std::stop_token stop = {}) override;
  void advance(Duration d);
  // How many threads sleep on the clock now.
  int sleepers() const;

 protected:
  bool wait_once(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline) override;

 private:
  mutable Mutex mu_;
  CondVar cv_;
  TimePoint now_ VELTO_GUARDED_BY(mu_) = TimePoint{} + std::chrono::hours(1);
  SystemTime system_now_ VELTO_GUARDED_BY(mu_) = SystemTime(std::chrono::seconds(1'769'850'000));
  int sleepers_ VELTO_GUARDED_BY(mu_) = 0;
};

// Every request, in order: "focus main", "hide popup", "show widget right 0.5 26x76",
// "place widget right 0.5 26x140",
// "hide widget", "show panel", "refresh tray".
class RecordingWindows final : public NotetakerWindows {
 public:
  void focus_main_window() override { add("focus main"); }
  void hide_popup() override { add("hide popup"); }
  void show_popup() override { add("show popup"); }
  void set_tray_title(const std::optional<std::string>& title) override { add("tray title " + title.value_or("(none)")); }
  void show_widget(WidgetPosition position, double offset, double width, double height) override;
  void place_widget(WidgetPosition position, double offset, double width, double height) override;
  void hide_widget() override { add("hide widget"); }
  void show_live_notes_panel() override { add("show panel"); }
  void hide_live_notes_panel() override { add("hide panel"); }
  void toggle_live_notes_panel() override { add("toggle panel"); }
  void refresh_tray() override { add("refresh tray"); }
  std::vector<std::string> calls() const;
  void clear();

 private:
  void add(std::string call);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

// Processing that records which meetings reached it (and whether they came with a live
// transcript), instead of transcribing them.
class RecordingWork final : public MeetingWork {
 public:
  void process_meeting(std::shared_ptr<Notetaker> notetaker, ProcessingContext context, std::stop_token stop) override;
  struct Processed {
    std::string meeting_id;
    std::string title;
    bool system_audio = false;
    bool live = false;
  };
  std::vector<Processed> processed() const;
  // Waits (real time, bounded) until `n` meetings reached processing.
  bool wait_processed(size_t n);
  // While held, processing bodies wait (as a long transcription would) until release.
  void hold() { set_held(true); }
  void release() { set_held(false); }
  // The background loops that ran, by the name of their body.
  std::vector<std::string> loops() const;
  void index_repair_loop(std::shared_ptr<Notetaker>, std::stop_token) override { add_loop("index"); }
  void scheduler_loop(std::shared_ptr<Notetaker>, std::stop_token) override { add_loop("scheduler"); }
  void call_detect_loop(std::shared_ptr<Notetaker>, std::stop_token) override { add_loop("detect"); }
  void mic_meter_loop(std::shared_ptr<Notetaker>, std::stop_token) override { add_loop("meter"); }
  void status_loop(std::shared_ptr<Notetaker>, std::stop_token) override { add_loop("status"); }

 private:
  void set_held(bool held);
  void add_loop(std::string name);
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Processed> processed_;  // guarded by mu_
  std::vector<std::string> loops_;    // guarded by mu_
  bool held_ = false;                 // guarded by mu_
};

struct NotetakerRig {
  NotetakerRig();
  ~NotetakerRig();

  // Builds the notetaker over the rig's folder (consent given unless told otherwise).
  std::shared_ptr<Notetaker> open(bool consent = true);
  NotetakerDeps deps();

  velto::testing_support::TempDir dir;
  std::shared_ptr<platform::audio::FakeAudioHost> host = std::make_shared<platform::audio::FakeAudioHost>();
  platform::audio::DeviceId mic = 0, speakers = 0;
  std::shared_ptr<shell::RecordingEmitter> events = std::make_shared<shell::RecordingEmitter>();
  std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
  std::shared_ptr<platform::media::FakeMusicPlayers> music = std::make_shared<platform::media::FakeMusicPlayers>();
  std::shared_ptr<RecordingWork> work = std::make_shared<RecordingWork>();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  // Wall-clock nanoseconds since the epoch: 2026-03-05 14:07:09.000123456 UTC, moved by the test.
  std::atomic<int64_t> wall_ns{1772719629'000123456};
  perf::PerfTracker perf;
  std::atomic<bool> dictating{false};  // what the dictation gate reports
  std::unique_ptr<NotetakerService> service;
};

}  // namespace velto::notetaker::testing
