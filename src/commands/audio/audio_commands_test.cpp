// The audio device commands as the front end calls them: over the fake audio host with a real
// recording manager, and the device lists over a private PulseAudio server.
#include "commands/audio/audio_commands.h"

#include <gtest/gtest.h>

#include "audio_toolkit/audio/utils/wav_save.h"
#include "commands/app/command_fixture.h"
#include "managers/audio/manager_rig.h"
#include "platform/audio/pulse_host.h"
#include "platform/audio/sound_server_fixture.h"
#include "support/log_capture.h"

namespace velto::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each test gets its own rig, application context and dispatcher, and calls commands by name with
// JSON text, so argument decoding and the command table run along with the bodies. The manager is
// real and only the host under it is fake: a test changes devices through rig_.host, then checks
// the answer, the stored settings or the open stream.
class AudioCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the rig's store the default one, so that what commands save through the default store
    // is what stored() reads back, even when the context holds no manager.
    settings::set_default_settings_store(rig_.store);
    // The folder itself is not created here; a test that puts files in it has to make it first.
    services_->data_dir = rig_.dir.path() / "data";
    // The type is spelled out so that the fake is registered as AppServices. Left to deduction it
    // would be registered as FakeServices.
    app_->state.manage<AppServices>(services_);
    app_->state.manage(rig_.manager);
    dispatcher_ = std::make_unique<Dispatcher>(build_command_list().value(), &runtime_);
  }
  // The default store outlives the fixture, so it is cleared before the rig goes away and the next
  // test cannot meet this one's settings.
  void TearDown() override { settings::set_default_settings_store(nullptr); }

  testing::Answer call(const std::string& name, const std::string& args = "{}") {
    return testing::invoke(*dispatcher_, app_, name, args);
  }
  // Folds both outcomes into one string so that a table row can expect either: a success is its
  // JSON text, "null" when the command returns nothing, and a failure is the bare message.
  std::string answer(const testing::Answer& a) { return a.ok ? a.value.dump() : a.error(); }
  // Reads the store directly and not through a getter command, so a value that was saved wrongly
  // but shown correctly is still noticed. A key that is absent throws from at() and fails the
  // test; it does not pass for null.
  json stored(const std::string& key) { return rig_.store->stored_value().value().at(key); }

  // Members are destroyed in reverse order: the dispatcher goes before the runtime whose address
  // it holds, and the rig with its host and store goes last.
  audio::testing::ManagerRig rig_;
  std::shared_ptr<testing::FakeServices> services_ = std::make_shared<testing::FakeServices>();
  AsyncRuntime runtime_{2};
  std::shared_ptr<AppContext> app_ = std::make_shared<AppContext>();
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(AudioCommandTest, DeviceListsStartWithTheDefault) {
  // Joins after the two microphones of the rig, so it takes index 2; it is the entry expected as
  // "Unknown".
  rig_.host.add_input_device("", audio::testing::mic_options());
  auto mics = call("get_available_microphones");
  ASSERT_TRUE(mics.ok) << mics.error();
  EXPECT_EQ(mics.value.dump(),
            R"([{"index":"default","name":"Default","is_default":true},)"
            R"({"index":"0","name":"Built-in Microphone","is_default":false},)"
            R"({"index":"1","name":"USB Mic","is_default":false},)"
            R"({"index":"2","name":"Unknown","is_default":false}])");
  // Speakers are no microphones and take no index among them; they are counted among outputs.
  EXPECT_EQ(call("get_available_output_devices").value.dump(),
            R"([{"index":"default","name":"Default","is_default":true},)"
            R"({"index":"0","name":"Speakers","is_default":false}])");

  // A listing that fails is an error and not a list holding just the default, which is the answer
  // when there are no devices. The two commands use different prefixes, so the message tells which
  // one failed.
  rig_.host.fail_devices(true);
  EXPECT_EQ(call("get_available_microphones").error(), "Failed to list audio devices: device listing failed");
  EXPECT_EQ(call("get_available_output_devices").error(), "Failed to list output devices: device listing failed");
}

TEST_F(AudioCommandTest, NoDevicesLeaveOnlyTheDefault) {
  for (auto id : {rig_.builtin, rig_.usb, rig_.speakers}) rig_.host.remove_device(id);
  EXPECT_EQ(call("get_available_microphones").value.dump(),
            R"([{"index":"default","name":"Default","is_default":true}])");
}

// "default" (exactly) stands for the system default; anything else is stored as a name.
TEST_F(AudioCommandTest, DeviceNameSentinel) {
  // The stored value is JSON because it may be a name or null, while the getter's answer is text
  // in both cases: a stored null is shown as "default".
  struct Case {
    std::string setter, getter, key, name;
    json stored;
    std::string shown;
  };
  // The rows share one store and run in order, so each "default" row follows a row that stored a
  // name under the same key and proves that null replaces it. "Dock Mic" is not a device of the
  // rig and is still accepted: a name is not checked against the device list. "Default" with a
  // capital is kept as an ordinary name.
  const std::vector<Case> cases = {
      {"set_clamshell_microphone", "get_clamshell_microphone", "clamshell_microphone", "Dock Mic", "Dock Mic", "Dock Mic"},
      {"set_clamshell_microphone", "get_clamshell_microphone", "clamshell_microphone", "default", nullptr, "default"},
      {"set_selected_output_device", "get_selected_output_device", "selected_output_device", "Default", "Default",
       "Default"},
      {"set_selected_output_device", "get_selected_output_device", "selected_output_device", "default", nullptr,
       "default"},
      {"set_selected_microphone", "get_selected_microphone", "selected_microphone", "USB Mic", "USB Mic", "USB Mic"},
      {"set_selected_microphone", "get_selected_microphone", "selected_microphone", "default", nullptr, "default"},
  };
  for (const auto& c : cases) {
    auto set = call(c.setter, json{{"deviceName", c.name}}.dump());
    ASSERT_TRUE(set.ok) << c.setter << " " << c.name << ": " << set.error();
    EXPECT_TRUE(set.value.is_null());
    EXPECT_EQ(stored(c.key), c.stored) << c.setter << " " << c.name;
    EXPECT_EQ(call(c.getter).value, c.shown) << c.getter;
  }
}

TEST_F(AudioCommandTest, MicrophoneChangesFollowTheStream) {
  ASSERT_TRUE(rig_.manager->start_microphone_stream().ok());
  ASSERT_TRUE(call("set_selected_microphone", R"({"deviceName":"USB Mic"})").ok);
  // No dictation is running, so the open stream is moved to the new microphone within the command
  // itself.
  EXPECT_EQ(rig_.open_device(), (audio::InputDevice{rig_.usb, false}));

  // During a dictation the choice is saved at once and used from the next stream start.
  rig_.manager->close_microphone_stream();
  // The dictation opens its stream on the USB microphone chosen above. The change to the default
  // below must not take that stream away halfway, so store and stream differ until the next start.
  rig_.start_dictation("transcribe");
  ASSERT_TRUE(call("set_selected_microphone", R"({"deviceName":"default"})").ok);
  EXPECT_EQ(stored("selected_microphone"), nullptr);
  EXPECT_EQ(rig_.open_device()->id, rig_.usb);
  EXPECT_TRUE(call("is_recording").value.get<bool>());
  // Clearing the recording id is enough for is_recording to answer false. The stream start that
  // follows then resolves the saved default, which is the built-in microphone here.
  rig_.manager->set_active_recording_id(std::nullopt);
  EXPECT_FALSE(call("is_recording").value.get<bool>());
  ASSERT_TRUE(rig_.manager->start_microphone_stream().ok());
  EXPECT_EQ(rig_.open_device()->id, rig_.builtin);

  // A stream that cannot reopen: the choice stays saved, the error comes back.
  rig_.host.fail_build(rig_.builtin, "gone");
  // Both microphones fail, so the reopening cannot succeed by way of the other one.
  rig_.host.fail_build(rig_.usb, "gone");
  auto failed = call("set_selected_microphone", R"({"deviceName":"USB Mic"})");
  EXPECT_EQ(failed.error(), "Failed to update selected device: Failed to open recorder: Failed to build input stream: gone");
  // The choice is saved before the stream is reopened and is not rolled back, so a caller that
  // gets the error must not assume the old microphone is still selected.
  EXPECT_EQ(stored("selected_microphone"), "USB Mic");
}

TEST_F(AudioCommandTest, ChannelsAreCountedAndChosen) {
  struct Case {
    std::string device;
    std::function<void()> prepare;
    std::string answer;
  };
  // What a row prepares stays in force for the rows after it. The third row makes the USB
  // microphone the default and gets 2 for "DEFAULT"; taken as an unknown name it would give 1, so
  // case does not matter here, unlike in the setters. The fourth row relies on the same default.
  // An unknown name gives 1 and not the default's 2, and so does a missing default.
  const std::vector<Case> cases = {
      {"USB Mic", [] {}, "2"},
      {"Built-in Microphone", [] {}, "1"},
      {"DEFAULT", [this] { rig_.host.set_default_input(rig_.usb); }, "2"},
      {"Default", [] {}, "2"},
      {"No Such Mic", [] {}, "1"},
      {"default", [this] { rig_.host.set_default_input(std::nullopt); }, "1"},
      {"USB Mic", [this] { rig_.host.fail_default_config(rig_.usb, true); }, ""},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto a = call("get_microphone_channels", json{{"deviceName", c.device}}.dump());
    // An empty answer marks the row that must fail. Only the start of the message is compared,
    // because the rest comes from the host.
    if (c.answer.empty()) {
      EXPECT_EQ(a.error().rfind("Failed to get microphone config: ", 0), 0u) << a.error();
    } else {
      EXPECT_EQ(answer(a), c.answer) << c.device;
    }
  }
  // With the listing itself failing, even a known name gives an error; the fallback to 1 is for a
  // name that a working listing does not contain.
  rig_.host.fail_devices(true);
  EXPECT_EQ(call("get_microphone_channels", R"({"deviceName":"USB Mic"})").error(),
            "Failed to list audio devices: device listing failed");
}

TEST_F(AudioCommandTest, ChannelSelection) {
  struct Case {
    std::string args;
    bool recording;
    std::string answer;
    json stored;
  };
  // Null and a missing argument both clear the choice, while 0 is a channel of its own and is
  // stored as 0. The fourth row leaves null behind, so the null after the refused change shows
  // that its 1 was not saved. 65536 is one above the largest u16 and is turned down while
  // decoding: the dictation is still running, yet the decoding error is the one that comes back.
  const std::vector<Case> cases = {
      {R"({"channel":1})", false, "null", 1},
      {R"({"channel":null})", false, "null", nullptr},
      {R"({"channel":0})", false, "null", 0},
      {R"({})", false, "null", nullptr},
      {R"({"channel":1})", true, "Failed to update channel selection: Cannot change the input channel while recording",
       nullptr},
      {R"({"channel":65536})", false,
       "invalid args `channel` for command `set_selected_channel`: invalid value: integer `65536`, expected u16",
       nullptr},
  };
  for (const auto& c : cases) {
    // Nothing ends this dictation, so the rows after it run while recording as well.
    if (c.recording) rig_.start_dictation("transcribe");
    EXPECT_EQ(answer(call("set_selected_channel", c.args)), c.answer) << c.args;
    EXPECT_EQ(stored("selected_channel"), c.stored) << c.args;
  }
}

TEST_F(AudioCommandTest, MicrophoneMode) {
  // Switching to always-on opens the stream before the command returns, and switching back closes
  // it, with no dictation involved.
  ASSERT_TRUE(call("update_microphone_mode", R"({"alwaysOn":true})").ok);
  EXPECT_TRUE(rig_.is_open());
  EXPECT_TRUE(call("get_microphone_mode").value.get<bool>());
  ASSERT_TRUE(call("update_microphone_mode", R"({"alwaysOn":false})").ok);
  EXPECT_FALSE(rig_.is_open());
  EXPECT_FALSE(call("get_microphone_mode").value.get<bool>());

  // The stream cannot open: the mode is saved anyway and the manager stays on demand.
  rig_.host.fail_build(rig_.builtin, "busy");
  // Only the built-in microphone fails, and the command fails with it: the USB one is not tried in
  // its place. The stored setting and the manager's live mode differ afterwards.
  auto failed = call("update_microphone_mode", R"({"alwaysOn":true})");
  EXPECT_EQ(failed.error(), "Failed to update microphone mode: Failed to open recorder: Failed to build input stream: busy");
  EXPECT_EQ(stored("always_on_microphone"), true);
  EXPECT_EQ(rig_.manager->microphone_mode(), audio::MicrophoneMode::OnDemand);
}

TEST_F(AudioCommandTest, TestSoundsAndCustomSounds) {
  // The data folder does not exist yet, and this counts as having no custom chimes, not as an
  // error.
  EXPECT_EQ(call("check_custom_sounds").value.dump(), R"({"start":false,"stop":false})");
  const std::vector<float> beep(1600, 0.25f);
  std::filesystem::create_directories(rig_.dir.path() / "data");
  ASSERT_TRUE(audio::save_wav_file(rig_.dir.path() / "data" / "custom_stop.wav", beep).ok());
  EXPECT_EQ(call("check_custom_sounds").value.dump(), R"({"start":false,"stop":true})");

  // The custom theme sends the test sound to the file written above. Feedback is switched off to
  // show that a test sound is played regardless of that setting.
  rig_.update([](settings::AppSettings& s) {
    s.sound_theme = settings::SoundTheme::Custom;
    s.audio_feedback = false;
  });
  testing_support::LogCapture logs;
  struct Case {
    const char* type;
    const char* error;  // none: played
  } cases[] = {{"Start", "Unknown sound type: Start"}, {"", "Unknown sound type: "}, {"stop", nullptr}};
  // Sound types are matched exactly, so "Start" is refused where "start" is known. A refused type
  // is both returned as an error and written to the log.
  for (const auto& c : cases) {
    auto a = call("play_test_sound", json{{"soundType", c.type}}.dump());
    ASSERT_EQ(a.ok, c.error == nullptr) << c.type;
    if (c.error)
      EXPECT_EQ(a.error(), c.error);
    else
      EXPECT_TRUE(a.value.is_null());
  }
  EXPECT_TRUE(logs.contains("Unknown sound type: Start"));
  EXPECT_TRUE(logs.contains("Unknown sound type: "));
  // Played though chimes are off.
  auto played = rig_.host.played();
  // Of the three calls only "stop" reached the host, so a refused type plays nothing at all.
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].device, rig_.speakers);
  // The custom start chime does not exist: nothing plays, and the page is told why.
  auto missing = call("play_test_sound", R"({"soundType":"start"})");
  // Only custom_stop.wav was written. The missing start chime is reported and is not replaced by a
  // chime of another theme, so the count of played sounds stays at 1.
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "Could not play 'custom_start.wav': the sound file is missing");
  EXPECT_EQ(rig_.host.played().size(), 1u);
}

TEST_F(AudioCommandTest, WindowsOnlyCommands) {
  // The status query succeeds on other systems too and says supported: false, so a page can ask
  // without handling an error; opening the settings page does fail there.
  EXPECT_EQ(call("get_windows_microphone_permission_status").value.dump(),
            R"({"supported":false,"overall_access":"unknown","device_access":"unknown","app_access":"unknown",)"
            R"("desktop_app_access":"unknown"})");
  EXPECT_EQ(call("open_microphone_privacy_settings").error(),
            "Opening microphone privacy settings is only supported on Windows");
}

TEST_F(AudioCommandTest, VoiceActivityBackend) {
  // The stored back end (Earshot) answers at once, even while recording.
  rig_.start_dictation("transcribe");
  // Choosing the back end that is already stored changes nothing and is answered before the check
  // for a running recording. A real change, as in the next call, meets that check and leaves the
  // store as it was.
  EXPECT_TRUE(call("change_vad_backend_setting", R"({"backend":"earshot"})").ok);
  EXPECT_EQ(call("change_vad_backend_setting", R"({"backend":"silero"})").error(),
            "Failed to update VAD backend: Cannot change the VAD backend while recording");
  EXPECT_EQ(stored("vad_backend"), "earshot");
  rig_.manager->set_active_recording_id(std::nullopt);

  ASSERT_TRUE(call("change_vad_backend_setting", R"({"backend":"silero"})").ok);
  EXPECT_EQ(stored("vad_backend"), "silero");
  EXPECT_TRUE(rig_.is_open());  // the open stream reopened with the new detector
  // The recorder belongs to the manager and may be replaced when a stream reopens, so it is read
  // under the manager's lock. The lock is held to the end of the test and is therefore taken after
  // the last command call.
  std::lock_guard lock(rig_.manager->recorder_mu);
  // The frame size shows which detector the recorder was built with; the stored setting alone
  // would not prove that the stream had changed over.
  EXPECT_EQ(rig_.manager->recorder->options().frame_size, 480u);
}

TEST_F(AudioCommandTest, WithoutARecordingManager) {
  // The context is passed with each call, so replacing it is enough and the dispatcher from SetUp
  // stays in use. The default store is still the rig's.
  app_ = std::make_shared<AppContext>();
  EXPECT_EQ(call("get_available_microphones").error(),
            "state not managed for field `audioRecordingManager` on command `get_available_microphones`. You must call "
            "`.manage()` before using this command");
  // Without a manager nothing can be recording, so this command answers false where the others
  // fail. The mode change saves its setting before it needs the manager, which is why the value is
  // stored although the call fails.
  EXPECT_FALSE(call("is_recording").value.get<bool>());
  EXPECT_FALSE(call("update_microphone_mode", R"({"alwaysOn":true})").ok);
  EXPECT_EQ(stored("always_on_microphone"), true);
}

// The lists as the desktop run makes them: over the user's sound server (here a private one),
// with its monitor sources left out.
TEST(AudioCommandPulse, DeviceListsOfTheSoundServer) {
  platform::audio::testing::PrivateSoundServer server;
  // A machine without a usable sound server skips the test, since that says nothing about the
  // commands.
  if (!server.running()) GTEST_SKIP() << "pulseaudio could not start here";
  auto host = platform::audio::connect_pulse_host("Velto test");
  ASSERT_TRUE(host.ok()) << host.error();
  testing_support::TempDir dir;
  settings::SettingsStore::Options options;
  options.path = dir.path() / "settings_store.json";
  // Credentials stay in memory, so the test does not touch the user's own credential store.
  options.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
  audio::AudioContext ctx;
  // The context only borrows the host. It is declared before the manager, so it is destroyed after
  // it.
  ctx.host = host.value().get();
  ctx.settings = settings::SettingsStore::open(std::move(options)).value();
  auto manager = std::make_shared<audio::AudioRecordingManager>(ctx);
  auto app = std::make_shared<AppContext>();
  app->state.manage(manager);
  AsyncRuntime runtime(1);
  Dispatcher dispatcher(build_command_list().value(), &runtime);
  EXPECT_EQ(testing::invoke(dispatcher, app, "get_available_microphones").value.dump(),
            R"([{"index":"default","name":"Default","is_default":true},)"
            R"({"index":"0","name":"Test_Microphone","is_default":false}])");
  EXPECT_EQ(testing::invoke(dispatcher, app, "get_available_output_devices").value.dump(),
            R"([{"index":"default","name":"Default","is_default":true},)"
            R"({"index":"0","name":"Test_Speakers","is_default":false}])");
  // The server's one microphone is also its default, so its name and "default" must both give 2.
  for (const char* name : {"Test_Microphone", "default"})
    EXPECT_EQ(testing::invoke(dispatcher, app, "get_microphone_channels", json{{"deviceName", name}}.dump()).value, 2)
        << name;
}

}  // namespace
}  // namespace velto::commands
