/*
 * Exercises opening, reopening, closing and reconfiguring the microphone stream against a
 * simulated audio host, and checks the recorders that build_vad makes. Each test builds its own
 * ManagerRig, whose host lets devices vanish, stream builds fail and samples be queued on demand.
 * Results are read from three sides: the manager's shared fields, the host's record of built and
 * running streams, and the settings store with the emitted events. Mutex-guarded fields are read
 * under their mutex because other threads may still run, and tests that depend on such a thread
 * first wait with eventually or wait_drained.
 */
#include "managers/audio/audio_recording_manager.h"

#include "managers/audio/build_vad.h"
#include "managers/audio/manager_rig.h"

namespace velto::audio {
namespace {

using namespace testing;

// The host's count of built configurations proves the reuse: it is still 1 after two starts, so
// the second built nothing. Closing must also bring the running streams from 1 to 0, not merely
// clear the open flag.
TEST(AudioRecordingManager, OpensTheDefaultMicrophoneOnceAndReusesIt) {
  ManagerRig rig;
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  EXPECT_TRUE(rig.is_open());
  EXPECT_EQ(rig.open_device(), (InputDevice{rig.builtin, true}));
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  EXPECT_EQ(rig.host.built_configs(rig.builtin).size(), 1u);
  EXPECT_EQ(rig.host.running_streams(), 1);
  rig.manager->close_microphone_stream();
  EXPECT_FALSE(rig.is_open());
  EXPECT_EQ(rig.host.running_streams(), 0);
}

TEST(AudioRecordingManager, UsesTheSelectedMicrophone) {
  ManagerRig rig;
  rig.update([](settings::AppSettings& s) { s.selected_microphone = "USB Mic"; });
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  // The second value is false for a device matched by its configured name, and true in the tests
  // that fall back to the default input.
  EXPECT_EQ(rig.open_device(), (InputDevice{rig.usb, false}));
  std::lock_guard lock(rig.manager->device_cache_mu);
  EXPECT_EQ(rig.manager->device_cache.name, "USB Mic");
}

// A name that matches no device does not fail the start: the default input opens, the setting is
// emptied and exactly one event announces it. The event says "Default" where the store holds no
// value.
TEST(AudioRecordingManager, UnpluggedSelectedMicrophoneFallsBackAndResetsTheSetting) {
  ManagerRig rig;
  rig.update([](settings::AppSettings& s) { s.selected_microphone = "Gone Mic"; });
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  EXPECT_EQ(rig.open_device(), (InputDevice{rig.builtin, true}));
  EXPECT_EQ(rig.store->get_settings().selected_microphone, std::nullopt);
  auto changed = rig.events.payloads("settings-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], (nlohmann::json{{"setting", "selected_microphone"}, {"value", "Default"}}));
}

TEST(AudioRecordingManager, ClamshellMicrophoneWhileTheLidIsClosed) {
  struct Case {
    bool lid_closed;
    std::optional<std::string> clamshell;
    // A function of the rig, since the device ids exist only once that round's rig has been built.
    pa::DeviceId (*want)(ManagerRig&);
  } cases[] = {
      {true, "USB Mic", [](ManagerRig& r) { return r.usb; }},
      {false, "USB Mic", [](ManagerRig& r) { return r.builtin; }},
      {true, std::nullopt, [](ManagerRig& r) { return r.builtin; }},
  };
  // With the lid closed the clamshell choice wins over the selected microphone; with it open, or
  // with no clamshell choice, the selected one is used.
  for (const auto& c : cases) {
    ManagerRig rig;
    rig.lid_closed = c.lid_closed;
    rig.update([&](settings::AppSettings& s) {
      s.selected_microphone = "Built-in Microphone";
      s.clamshell_microphone = c.clamshell;
    });
    ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
    ASSERT_TRUE(rig.open_device());
    EXPECT_EQ(rig.open_device()->id, c.want(rig)) << c.lid_closed;
  }
  // A missing clamshell microphone is never reset.
  ManagerRig rig;
  rig.lid_closed = true;
  rig.update([](settings::AppSettings& s) { s.clamshell_microphone = "Dock Mic"; });
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  // The start succeeds although "Dock Mic" is absent; an absent selected_microphone would have
  // been cleared and announced here.
  EXPECT_EQ(rig.store->get_settings().clamshell_microphone, "Dock Mic");
  EXPECT_TRUE(rig.events.payloads("settings-changed").empty());
}

TEST(AudioRecordingManager, RebuildsADeadOrReroutedStream) {
  ManagerRig rig;
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  rig.host.raise_stream_error(rig.builtin, "device gone");
  // Nobody closed the stream, so the start has to notice the dead recorder itself. Two builds with
  // one running stream show that the dead one was dropped rather than left beside its replacement.
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  EXPECT_EQ(rig.host.built_configs(rig.builtin).size(), 2u);
  EXPECT_EQ(rig.host.running_streams(), 1);
  // A microphone change during a dictation takes effect at the next open.
  rig.update([](settings::AppSettings& s) { s.selected_microphone = "USB Mic"; });
  // Writing the setting does not touch a healthy stream, and a plain start would be a no-op; this
  // flag forces the rebuild. The start clears it, so the next one does not reopen again.
  rig.manager->reopen_requested = true;
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  EXPECT_EQ(rig.open_device(), (InputDevice{rig.usb, false}));
  EXPECT_FALSE(rig.manager->reopen_requested.load());
}

TEST(AudioRecordingManager, ReplugGetsANewIdAndTheRetryFindsIt) {
  ManagerRig rig;
  rig.update([](settings::AppSettings& s) { s.selected_microphone = "USB Mic"; });
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  rig.manager->close_microphone_stream();
  rig.host.remove_device(rig.usb);
  // The name stays the same while the id changes, so the saved setting still matches but the
  // cached device does not.
  auto replugged = rig.host.add_input_device("USB Mic", mic_options(44100, 2));
  // The cache still names the old id: the first open fails, the retry lists devices again.
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  EXPECT_EQ(rig.open_device(), (InputDevice{replugged, false}));
}

TEST(AudioRecordingManager, OpenFailureLeavesTheStreamClosed) {
  ManagerRig rig;
  rig.host.fail_build(rig.builtin, "Permission denied");
  Status st = rig.manager->start_microphone_stream();
  ASSERT_FALSE(st.ok());
  // The text is built in layers: the manager's prefix, the recorder's prefix, then the sound
  // system's own words, in which the permission check must still find the refusal.
  EXPECT_EQ(st.error(), "Failed to open recorder: Failed to build input stream: Permission denied");
  EXPECT_TRUE(is_permission_denied_error(st.error()));
  EXPECT_FALSE(rig.is_open());
}

// The sound system's words for a refused or missing microphone become a code at the recorder,
// and that code reaches the caller through every layer's context.
TEST(AudioRecordingManager, OpenFailureCarriesItsCodeUpward) {
  // Matching ignores letter case and finds the phrase inside a longer text, as the second row
  // shows; "device busy" stays Unknown. The last row fails no build but removes the default input,
  // which gives NotFound.
  struct Case {
    std::optional<std::string> build_error;  // none: the default input device is gone
    ErrorCode code;
  } cases[] = {
      {"Permission denied", ErrorCode::PermissionDenied},
      {"ACCESS IS DENIED by policy", ErrorCode::PermissionDenied},
      {"device busy", ErrorCode::Unknown},
      {std::nullopt, ErrorCode::NotFound},
  };
  for (const auto& c : cases) {
    ManagerRig rig;
    if (c.build_error) {
      rig.host.fail_build(rig.builtin, c.build_error);
    } else {
      rig.host.set_default_input(std::nullopt);
    }
    Status st = rig.manager->start_microphone_stream();
    ASSERT_FALSE(st.ok()) << c.build_error.value_or("no default");
    EXPECT_EQ(st.code(), c.code) << st.error();
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // "begins with"; later tests use the same form.
    EXPECT_EQ(st.error().rfind("Failed to open recorder: ", 0), 0u) << st.error();
  }
}

TEST(AudioRecordingManager, IdleCloseIsCancelledByALaterNeed) {
  ManagerRig rig;
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  rig.manager->schedule_idle_microphone_close(10ms);
  // The close happens on its own thread after the delay, so the test polls instead of checking
  // once.
  EXPECT_TRUE(eventually([&] { return !rig.is_open(); }));
  // The close thread lets go of the manager once it is done.
  EXPECT_TRUE(eventually([&] { return rig.manager.use_count() == 1; }));

  // A close scheduled before a dictation does nothing when its delay ends, even after that
  // dictation is over.
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  // Takes a generation as a scheduled close would. The dictation started next advances the
  // counter, so gen is stale when the close body runs, and the stream stays open even though the
  // binding has been cleared by then.
  const uint64_t gen = ++rig.manager->close_generation;
  rig.start_dictation("transcribe");
  rig.manager->set_active_recording_id(std::nullopt);
  rig.manager->run_idle_microphone_close(0ms, gen);
  EXPECT_TRUE(rig.is_open());
  // While a recording runs even the current generation does not close.
  rig.manager->set_active_recording_id("transcribe");
  // The generation is current this time, leaving the recording binding as the only thing that
  // prevents the close.
  rig.manager->run_idle_microphone_close(0ms, rig.manager->close_generation.load());
  EXPECT_TRUE(rig.is_open());
}

TEST(AudioRecordingManager, CloseUnderARecordingKeepsItsSamples) {
  ManagerRig rig;
  rig.start_dictation("transcribe", 0);
  rig.host.queue_input(rig.builtin, std::vector<float>(4800, 0.2f));
  // The queued samples must have left the host before the close, or there might be nothing to
  // carry over.
  ASSERT_TRUE(rig.host.wait_drained(rig.builtin));
  rig.manager->close_microphone_stream();
  std::lock_guard lock(rig.manager->carried_samples_mu);
  // Only a lower bound is checked, so the exact number of samples kept may vary.
  EXPECT_GE(rig.manager->carried_samples.size(), 1600u);
}

TEST(AudioRecordingManager, RecordingBindingFollowsTheDictation) {
  ManagerRig rig;
  EXPECT_EQ(rig.manager->recording_binding_id(), std::nullopt);
  rig.manager->set_active_recording_id("transcribe");
  EXPECT_EQ(rig.manager->recording_binding_id(), "transcribe");
  // This atomic mirrors whether a binding is set, so it can be read without recording_binding_mu.
  EXPECT_TRUE(rig.manager->dictation_active.load());
  rig.manager->set_active_recording_id(std::nullopt);
  EXPECT_FALSE(rig.manager->dictation_active.load());
  rig.manager->emit_recording_ready();
  ASSERT_EQ(rig.events.payloads("recording-ready").size(), 1u);
  EXPECT_TRUE(rig.events.payloads("recording-ready")[0].is_null());
  // The payload list does not tell whom an event was sent to, so the target is checked on the
  // events themselves.
  for (const auto& e : rig.events.events())
    if (e.name == "recording-ready") {
      EXPECT_EQ(e.target, "recording_overlay");
    }
}

TEST(BuildVad, BackendsAndTheirGateCounts) {
  ManagerRig rig;
  struct Case {
    // Both backends cover the same times with different frame sizes: 450 ms is 15 frames of 480
    // samples or 29 of 256, and 1650 ms is 55 or 104.
    settings::VadBackend backend;
    uint64_t frame, hangover, long_hangover;
  } cases[] = {{settings::VadBackend::Silero, 480, 15, 55}, {settings::VadBackend::Earshot, 256, 29, 104}};
  for (const auto& c : cases) {
    auto rec = build_vad(c.backend, rig.manager->context(), 1, rig.manager->live_sink);
    ASSERT_TRUE(rec.ok()) << rec.error();
    EXPECT_EQ((*rec)->options().frame_size, c.frame);
    EXPECT_EQ((*rec)->options().normal_hangover, c.hangover);
    EXPECT_EQ((*rec)->options().long_hangover, c.long_hangover);
    EXPECT_EQ((*rec)->options().selected_channel, 1);
  }
  AudioContext no_resources = rig.manager->context();
  no_resources.resource_dir.clear();
  // An empty directory is refused before any model is loaded; the existing directory without a
  // model, tried next, gets as far as creating the detector and fails there.
  EXPECT_EQ(build_vad(settings::VadBackend::Silero, no_resources, std::nullopt, nullptr).error().rfind(
                "Failed to resolve VAD path: ", 0),
            0u);
  no_resources.resource_dir = rig.dir.path();
  auto missing = build_vad(settings::VadBackend::Silero, no_resources, std::nullopt, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Failed to create SileroVad: Failed to create VAD: ", 0), 0u) << missing.error();
}

TEST(BuildVad, KeptSamplesReachTheLiveSink) {
  ManagerRig rig;
  std::mutex mu;
  size_t live = 0;
  rig.manager->live_sink->connect([&](std::vector<float> s) {
    std::lock_guard lock(mu);
    live += s.size();
  });
  rig.start_dictation("transcribe", 0);
  rig.host.queue_input(rig.builtin, std::vector<float>(4800, 0.1f));
  ASSERT_TRUE(rig.host.wait_drained(rig.builtin));
  std::vector<float> got;
  {
    std::lock_guard lock(rig.manager->recorder_mu);
    // Stopping returns the samples kept for the whole dictation. The live total is compared only
    // afterwards, and must equal it: the sink gets just what the recorder keeps.
    auto r = rig.manager->recorder->stop();
    ASSERT_TRUE(r.ok());
    got = *r;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(live, got.size());
}

TEST(SwitchVadBackend, ReplacesTheRecorderAndReopens) {
  ManagerRig rig(settings::VadBackend::Earshot);
  // Closed stream: only the recorder changes.
  ASSERT_TRUE(rig.manager->ensure_vad().ok());
  // The frame size identifies the backend in these checks: 480 for Silero, 256 for Earshot.
  ASSERT_TRUE(rig.manager->switch_vad_backend(settings::VadBackend::Silero).ok());
  EXPECT_FALSE(rig.is_open());
  {
    std::lock_guard lock(rig.manager->recorder_mu);
    EXPECT_EQ(rig.manager->recorder->options().frame_size, 480u);
  }
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  // With the stream open, the switch must also reopen the microphone on the new recorder before it
  // returns.
  ASSERT_TRUE(rig.manager->switch_vad_backend(settings::VadBackend::Earshot).ok());
  EXPECT_TRUE(rig.is_open());
  std::lock_guard lock(rig.manager->recorder_mu);
  EXPECT_EQ(rig.manager->recorder->options().frame_size, 256u);
}

TEST(SwitchVadBackend, RefusedWhileRecording) {
  ManagerRig rig;
  rig.start_dictation("transcribe");
  EXPECT_EQ(rig.manager->switch_vad_backend(settings::VadBackend::Silero).error(),
            "Cannot change the VAD backend while recording");
}

TEST(SwitchVadBackend, BuildFailureChangesNothing) {
  ManagerRig rig;
  // A manager whose resources lack the Silero model.
  auto ctx = rig.manager->context();
  // The changed context is a copy, so the rig's own manager keeps its resources. The start below
  // still succeeds because Earshot needs no model file.
  ctx.resource_dir = rig.dir.path();
  auto m = std::make_shared<AudioRecordingManager>(ctx);
  ASSERT_TRUE(m->start_microphone_stream().ok());
  AudioRecorder* before;
  {
    std::lock_guard lock(m->recorder_mu);
    // Kept for comparing addresses only, never dereferenced, since a switch may destroy the
    // object.
    before = m->recorder.get();
  }
  Status st = m->switch_vad_backend(settings::VadBackend::Silero);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("Failed to create SileroVad: ", 0), 0u) << st.error();
  std::lock_guard lock(m->recorder_mu);
  EXPECT_EQ(m->recorder.get(), before);
  // The same address is not enough: the old recorder must also still have its live worker, so a
  // failed build may not have closed the stream on the way.
  EXPECT_FALSE(m->recorder->is_dead());
  EXPECT_TRUE(m->recorder->has_worker());
}

}  // namespace
}  // namespace velto::audio
