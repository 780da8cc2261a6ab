// Mode, microphone and channel changes on the live stream, with and without a dictation
// recording, over the fake audio host.
#include "managers/audio/audio_recording_manager.h"
#include "managers/audio/manager_rig.h"
#include "support/log_capture.h"

namespace velto::audio {
namespace {

using namespace testing;

// Empty in two cases: no recorder has been built, or the recorder has no channel selected.
std::optional<uint16_t> recorder_channel(ManagerRig& rig) {
  std::lock_guard lock(rig.manager->recorder_mu);
  return rig.manager->recorder ? rig.manager->recorder->options().selected_channel : std::nullopt;
}

TEST(UpdateMode, FollowsTheModeAndTheRecording) {
  struct Case {
    const char* name;
    bool always_on_before;  // the manager's mode at the start
    bool stream_open;
    bool recording;
    MicrophoneMode requested;
    bool open_after;
    size_t builds_after;  // streams built on the default microphone in all
  };
  const Case cases[] = {
      // Within the idle delay after a dictation: the stream stays and its idle close is cancelled.
      {"on demand to always on, open", false, true, false, MicrophoneMode::AlwaysOn, true, 1},
      {"on demand to always on, closed", false, false, false, MicrophoneMode::AlwaysOn, true, 1},
      {"always on to on demand", true, true, false, MicrophoneMode::OnDemand, false, 1},
      {"always on to on demand while recording", true, true, true, MicrophoneMode::OnDemand, true, 1},
      {"same mode, closed", false, false, false, MicrophoneMode::OnDemand, false, 0},
      {"same mode, open", true, true, false, MicrophoneMode::AlwaysOn, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row makes the count of built streams start from zero.
    ManagerRig rig;
    // Set directly, because going through update_mode could open or close the stream and spoil the
    // row's starting state.
    rig.manager->mode = c.always_on_before ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand;
    if (c.recording) {
      // This opens the stream as well, so stream_open is not consulted for a row that records.
      rig.start_dictation("transcribe");
    } else if (c.stream_open) {
      ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
    }
    // Taken before the switch, this stands for an idle close that was scheduled earlier. Switching
    // from on demand to always on raises the counter and leaves this value out of date.
    const uint64_t pending_close = rig.manager->close_generation.load();
    ASSERT_TRUE(rig.manager->update_mode(c.requested).ok());
    EXPECT_EQ(rig.manager->microphone_mode(), c.requested);
    EXPECT_EQ(rig.is_open(), c.open_after);
    // A count of 1 in the first row means that the open stream was kept rather than closed and
    // built again.
    EXPECT_EQ(rig.host.built_configs(rig.builtin).size(), c.builds_after);
    // An idle close scheduled before the switch no longer closes an always-on stream.
    rig.manager->set_active_recording_id(std::nullopt);
    // The dictation id was cleared above, so a recording cannot be what keeps the stream open;
    // only the outdated generation can.
    rig.manager->run_idle_microphone_close(0ms, pending_close);
    // Only the two rows that switch from on demand to always on make this promise; for the others
    // the outcome of the late close is not checked.
    if (c.requested == MicrophoneMode::AlwaysOn && !c.always_on_before) {
      EXPECT_TRUE(rig.is_open());
    }
  }
}

TEST(UpdateMode, AlwaysOnWithoutAMicrophoneStaysOnDemand) {
  ManagerRig rig;
  // With no microphone selected the built-in one is opened, so this failure hits the stream that
  // always-on mode needs.
  rig.host.fail_build(rig.builtin, "Device or resource busy");
  Status st = rig.manager->update_mode(MicrophoneMode::AlwaysOn);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to open recorder: Failed to build input stream: Device or resource busy");
  // update_mode stores the new mode only after the stream has started, so an error leaves the old
  // one in place.
  EXPECT_EQ(rig.manager->microphone_mode(), MicrophoneMode::OnDemand);
  EXPECT_FALSE(rig.is_open());
}

TEST(UpdateSelectedDevice, ReopensAnOpenStreamOnTheNewMicrophone) {
  ManagerRig rig;
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  // The setting has to be saved first: update_selected_device takes no name, and the reopening
  // looks the microphone up again.
  rig.update([](settings::AppSettings& s) { s.selected_microphone = "USB Mic"; });
  ASSERT_TRUE(rig.manager->update_selected_device().ok());
  EXPECT_TRUE(rig.is_open());
  EXPECT_EQ(rig.open_device(), (InputDevice{rig.usb, false}));
  // The old stream is closed before the new one is opened, so exactly one is left running.
  EXPECT_EQ(rig.host.running_streams(), 1);
}

TEST(UpdateSelectedDevice, ClosedStreamOnlyForgetsTheResolvedDevice) {
  ManagerRig rig;
  rig.update([](settings::AppSettings& s) { s.selected_microphone = "USB Mic"; });
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  rig.manager->close_microphone_stream();
  ASSERT_TRUE(rig.manager->update_selected_device().ok());
  EXPECT_FALSE(rig.is_open());
  // The one build comes from the opening above; a closed stream is not reopened just because the
  // microphone changed.
  EXPECT_EQ(rig.host.built_configs(rig.usb).size(), 1u);
  // Declared after the rig, the lock is released before the manager and its mutex are destroyed.
  std::lock_guard lock(rig.manager->device_cache_mu);
  // The cached device is dropped before update_selected_device looks at whether a dictation or a
  // stream is active, so it is forgotten on this path too.
  EXPECT_EQ(rig.manager->device_cache.name, std::nullopt);
}

TEST(UpdateSelectedDevice, DuringARecordingSwitchesAtTheNextStart) {
  ManagerRig rig;
  testing_support::LogCapture logs;
  rig.start_dictation("transcribe");
  rig.update([](settings::AppSettings& s) { s.selected_microphone = "USB Mic"; });
  // Postponing counts as success: the call only sets reopen_requested and leaves the running
  // stream alone.
  ASSERT_TRUE(rig.manager->update_selected_device().ok());
  EXPECT_TRUE(logs.contains("Microphone changed during a dictation; switching once it ends"));
  EXPECT_EQ(rig.open_device(), (InputDevice{rig.builtin, true}));  // the dictation keeps its microphone
  rig.manager->set_active_recording_id(std::nullopt);
  // With the dictation over, this start takes up the postponed request and moves to the USB
  // microphone.
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  EXPECT_EQ(rig.open_device(), (InputDevice{rig.usb, false}));
}

TEST(UpdateSelectedDevice, AFailedReopeningLeavesTheStreamClosed) {
  ManagerRig rig;
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  rig.update([](settings::AppSettings& s) { s.selected_microphone = "USB Mic"; });
  rig.host.fail_build(rig.usb, "unplugged");
  // The built-in microphone fails too, so no other input can open in place of the selected one.
  rig.host.fail_build(rig.builtin, "unplugged");
  Status st = rig.manager->update_selected_device();
  ASSERT_FALSE(st.ok());
  // The old stream was already closed when the reopening failed, and it is not brought back.
  EXPECT_FALSE(rig.is_open());
}

TEST(UpdateSelectedChannel, TableOfStreamStates) {
  struct Case {
    const char* name;
    bool open;
    bool recorder;  // a recorder exists (it is built when the stream first opens)
    bool fail_reopen;
    bool ok;
    std::optional<uint16_t> channel_after;  // the recorder's
    bool open_after;
  };
  const Case cases[] = {
      {"open stream reopens with the channel", true, true, false, true, 1, true},
      {"closed stream only updates the recorder", false, true, false, true, 1, false},
      {"no recorder: nothing to change", false, false, false, true, std::nullopt, false},
      {"failed reopening restores the previous channel", true, true, true, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    // This stored channel is what update_selected_channel reads as the previous one, so a failed
    // reopening must bring the recorder back to 0.
    rig.update([](settings::AppSettings& s) { s.selected_channel = 0; });
    if (c.recorder) {
      ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
      // Closing keeps the recorder, which gives the row a recorder without an open stream.
      if (!c.open) rig.manager->close_microphone_stream();
    }
    // Set after the first opening, so only the reopening inside update_selected_channel fails.
    if (c.fail_reopen) rig.host.fail_build(rig.builtin, "gone");
    const size_t builds_before = rig.host.built_configs(rig.builtin).size();
    Status st = rig.manager->update_selected_channel(1);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error());
    // In the failing row the recorder is given channel 1, the stream does not start, and 0 is put
    // back. Without a recorder the result is empty even though 0 is stored.
    EXPECT_EQ(recorder_channel(rig), c.channel_after);
    EXPECT_EQ(rig.is_open(), c.open_after);
    // A closed stream must not be opened by a channel change; the new channel waits in the
    // recorder for the next start.
    if (!c.open) {
      EXPECT_EQ(rig.host.built_configs(rig.builtin).size(), builds_before);
    }
  }
}

TEST(UpdateSelectedChannel, RefusedWhileRecording) {
  ManagerRig rig;
  rig.start_dictation("transcribe");
  Status st = rig.manager->update_selected_channel(1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Cannot change the input channel while recording");
  // No channel was stored in this test, so an empty value shows that the refused 1 never reached
  // the recorder.
  EXPECT_EQ(recorder_channel(rig), std::nullopt);
  EXPECT_TRUE(rig.is_open());
}

TEST(UpdateMode, TheFirstModeIsTheStoredOne) {
  ManagerRig on;
  on.update([](settings::AppSettings& s) { s.always_on_microphone = true; });
  // Built over the same context once the setting is stored, and destroyed before the rig whose
  // host and emitter it points to.
  auto manager = std::make_shared<AudioRecordingManager>(on.manager->context());
  EXPECT_EQ(manager->microphone_mode(), MicrophoneMode::AlwaysOn);
  // The first manager was constructed before the change and keeps its mode, since storing the
  // setting alone does not call update_mode.
  EXPECT_EQ(on.manager->microphone_mode(), MicrophoneMode::OnDemand);
}

}  // namespace
}  // namespace velto::audio
