/*
 * Drives the watchdog on its own thread against a fake audio host, breaking the stream and waiting
 * for the effects. The outcome is read from the host's list of built streams, the samples carried
 * over and the toggles posted to the coordinator. The early-finish flag is shared by the whole
 * process, so tests that set it also clear it.
 */
#include "managers/audio/manager_rig.h"

namespace velto::audio {
namespace {

using namespace testing;

// Adds a watchdog thread to the manager rig. The destructor ends the dictation before joining,
// because the watchdog leaves its loop only when the dictation is over or lost; joining first
// could hang.
struct WatchRig : ManagerRig {
  void run_watchdog() { watchdog = std::thread(microphone_watchdog, manager, manager->dictation_counter.load()); }
  ~WatchRig() {
    manager->set_active_recording_id(std::nullopt);
    if (watchdog.joinable()) watchdog.join();
  }
  size_t carried() {
    std::lock_guard lock(manager->carried_samples_mu);
    return manager->carried_samples.size();
  }
  // Waits until the host has handed over the samples, so that an error raised next finds audio
  // worth carrying.
  void speak(size_t samples) {
    host.queue_input(builtin, std::vector<float>(samples, 0.1f));
    ASSERT_TRUE(host.wait_drained(builtin));
  }
  std::thread watchdog;
};

// Each failure keeps what was recorded and reopens; the fourth ends the dictation early.
TEST(MicrophoneWatchdog, RepairsThreeFailuresThenFinishesEarly) {
  WatchRig rig;
  rig.update([](settings::AppSettings& s) { s.mute_while_recording = true; });
  rig.start_dictation("transcribe", 0);
  rig.run_watchdog();
  for (int failure = 1; failure <= 3; ++failure) {
    rig.speak(4800);
    const size_t before = rig.carried();
    rig.host.raise_stream_error(rig.builtin, "device gone");
    // The first stream counts as one build, so after failure 1 there must be 2 builds and after
    // failure 3 there must be 4.
    ASSERT_TRUE(eventually([&] { return rig.carried() > before && rig.host.built_configs(rig.builtin).size() == size_t(failure) + 1; }))
        << failure;
    // A new build does not yet mean a running recorder. Breaking the stream again before the
    // recorder is alive would merge two failures into one.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(rig.manager->recorder_mu);
      return !rig.manager->recorder->is_dead();
    }));
  }
  EXPECT_TRUE(rig.posted().empty());
  // Every reopen muted the output again.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(rig.manager->mute_mu);
    return rig.manager->mute.active;
  }));
  rig.host.raise_stream_error(rig.builtin, "device gone");
  ASSERT_TRUE(eventually([&] { return !rig.posted().empty(); }));
  EXPECT_EQ(rig.posted(), (std::vector<std::string>{"transcribe:microphone unstable"}));
  EXPECT_TRUE(early_finish_flag().exchange(false));
}

TEST(MicrophoneWatchdog, FailedReopenEndsTheDictationAsLost) {
  WatchRig rig;
  rig.start_dictation("transcribe", 1);
  rig.run_watchdog();
  rig.host.fail_build(rig.builtin, "device unplugged");
  // With the device failing to build and no default input to fall back on, the first reopen fails,
  // which ends the dictation without using up the other attempts.
  rig.host.set_default_input(std::nullopt);
  rig.host.raise_stream_error(rig.builtin, "device gone");
  ASSERT_TRUE(eventually([&] { return !rig.posted().empty(); }));
  EXPECT_EQ(rig.posted(), (std::vector<std::string>{"transcribe:microphone lost"}));
  early_finish_flag() = false;
}

TEST(MicrophoneWatchdog, EndsWithTheDictationAndIgnoresLaterFailures) {
  WatchRig rig;
  rig.start_dictation("transcribe", 0);
  rig.run_watchdog();
  rig.manager->set_active_recording_id(std::nullopt);
  rig.watchdog.join();
  // The watchdog has already been joined, so the count of one build shows that nobody reopened the
  // stream.
  rig.host.raise_stream_error(rig.builtin, "device gone");
  EXPECT_EQ(rig.host.built_configs(rig.builtin).size(), 1u);
  EXPECT_TRUE(rig.posted().empty());
}

TEST(FinishDictationEarly, NothingWithoutADictation) {
  ManagerRig rig;
  finish_dictation_early(*rig.manager, "microphone lost");
  EXPECT_TRUE(rig.posted().empty());
  EXPECT_FALSE(early_finish_flag().load());
  // With a dictation but no coordinator the flag is still set (the stop reads it).
  rig.manager->set_active_recording_id("transcribe");
  // The rig still records the post it turns down, which is why the text appears in posted().
  rig.coordinator_present = false;
  finish_dictation_early(*rig.manager, "notetaker");
  EXPECT_EQ(rig.posted(), (std::vector<std::string>{"transcribe:notetaker"}));
  EXPECT_TRUE(early_finish_flag().exchange(false));
}

}  // namespace
}  // namespace velto::audio
