/*
 * Puts a real AudioRecordingManager on top of fakes and gives tests short ways to drive it and
 * read its guarded state. The context's callbacks capture the rig and read its atomic flags at
 * call time, so a test changes the lid, the meeting or the coordinator by storing into a field
 * after construction. Settings changes go through the same store that the manager's context holds.
 * The helpers that look into the manager take the matching mutex themselves.
 */
#pragma once
// A manager over the fake audio host, a real settings store in a temporary folder and a
// recording event emitter, for the manager's tests.

#include <gtest/gtest.h>

#include <thread>

#include "managers/audio/audio_recording_manager.h"
#include "platform/audio/fake_host.h"
#include "platform/credentials/credential_store.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velto::audio::testing {

namespace pa = velto::platform::audio;
using namespace std::chrono_literals;

// The rig's two microphones differ in both values: the built-in one takes these defaults, the USB
// one 44100 Hz with two channels. A test that switches between them therefore also changes the
// stream's format.
inline pa::FakeInputOptions mic_options(uint32_t rate = 48000, uint16_t channels = 1) {
  pa::FakeInputOptions o;
  o.default_config = {channels, rate, std::nullopt, pa::SampleFormat::F32};
  o.period = 1ms;
  return o;
}

using testing_support::eventually;

// The context keeps raw pointers to host and events and lambdas that capture this, so a rig must
// stay where it was constructed.
struct ManagerRig {
  explicit ManagerRig(settings::VadBackend backend = settings::VadBackend::Earshot) {
    builtin = host.add_input_device("Built-in Microphone", mic_options());
    usb = host.add_input_device("USB Mic", mic_options(44100, 2));
    speakers = host.add_output_device("Speakers");
    settings::SettingsStore::Options o;
    o.path = dir.path() / "settings_store.json";
    o.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
    o.auto_save_delay = 0ms;
    auto s = settings::SettingsStore::open(std::move(o));
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a failed open is
    // recorded here and the code goes on.
    EXPECT_TRUE(s.ok());
    store = std::move(s).value();
    // Stored before the manager exists, so even its constructor would see the requested backend.
    update([&](settings::AppSettings& a) { a.vad_backend = backend; });
    AudioContext ctx;
    ctx.host = &host;
    ctx.events = &events;
    ctx.settings = store;
    ctx.resource_dir = VELTO_RESOURCE_DIR;
    ctx.app_data_dir = [this]() -> std::optional<std::filesystem::path> { return dir.path() / "data"; };
    ctx.lid_closed = [this] { return lid_closed.load(); };
    ctx.meeting_recording = [this] { return meeting.load(); };
    ctx.emit_mic_level = [](float) {};
    // Each request is kept as "binding:reason", also when coordinator_present makes the callback
    // return false.
    ctx.post_toggle_input = [this](const std::string& binding, const std::string& reason) {
      std::lock_guard lock(posts_mu);
      posts.push_back(binding + ":" + reason);
      return coordinator_present.load();
    };
    AudioRecordingManager::Options mo;
    mo.pause_timeout = 100ms;
    mo.watchdog_interval = 20ms;
    manager = std::make_shared<AudioRecordingManager>(std::move(ctx), mo);
  }

  // A failed ASSERT_TRUE returns from this helper only; the calling test carries on.
  void update(const std::function<void(settings::AppSettings&)>& change) { ASSERT_TRUE(store->update_settings(change).ok()); }

  // The dictation start's part in the audio manager.
  void start_dictation(const std::string& binding, uint8_t mode = 1) {
    // Raised before the stream opens, so an idle close scheduled under an earlier generation is
    // out of date by then.
    ++manager->close_generation;
    ASSERT_TRUE(manager->start_microphone_stream().ok());
    manager->set_active_recording_id(binding);
    {
      // Each of these locks has its own block, so no two of them are held at once.
      std::lock_guard lock(manager->capturing_mu);
      manager->capturing = true;
    }
    {
      std::lock_guard lock(manager->carried_samples_mu);
      manager->carried_samples.clear();
    }
    {
      std::lock_guard lock(manager->start_mode_mu);
      manager->start_mode = mode;
    }
    ++manager->dictation_counter;
    std::lock_guard lock(manager->recorder_mu);
    // The recorder is built when the stream first opens, so the successful start above is what
    // makes this pointer usable.
    ASSERT_TRUE(manager->recorder->start(mode).ok());
  }

  // Empty when no recorder has been built yet, and also when the recorder reports no device.
  std::optional<InputDevice> open_device() {
    std::lock_guard lock(manager->recorder_mu);
    return manager->recorder ? manager->recorder->device() : std::nullopt;
  }
  bool is_open() {
    std::lock_guard lock(manager->is_open_mu);
    return manager->is_open;
  }
  std::vector<std::string> posted() {
    std::lock_guard lock(posts_mu);
    return posts;
  }

  velto::testing_support::TempDir dir;
  pa::FakeAudioHost host;
  shell::RecordingEmitter events;
  std::shared_ptr<settings::SettingsStore> store;
  std::atomic<bool> lid_closed{false};
  std::atomic<bool> meeting{false};
  std::atomic<bool> coordinator_present{true};
  std::mutex posts_mu;
  std::vector<std::string> posts;
  pa::DeviceId builtin = 0, usb = 0, speakers = 0;
  // Declared last and so destroyed first, while the host, the emitter and the flags that its
  // context refers to still exist.
  std::shared_ptr<AudioRecordingManager> manager;
};

}  // namespace velto::audio::testing
