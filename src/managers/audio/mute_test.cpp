/*
 * Checks muting, undoing and start-up recovery by comparing the fake host's volume_log, which
 * lists reads and writes of the output as text in call order. Because whole logs are compared, a
 * test also fails on an extra read or a changed order. The tests of the manager use MuteRig, which
 * opens the stream first, while the restore_output_volume table needs only a host.
 */
#include "managers/audio/mute.h"

#include <fstream>

#include "managers/audio/manager_rig.h"
#include "support/temp_dir.h"

namespace velto::audio {
namespace {

using namespace testing;
using Log = std::vector<std::string>;

// Opening the stream adds nothing to volume_log, so the logs compared below contain only what the
// tested calls did.
struct MuteRig : ManagerRig {
  explicit MuteRig(bool setting_on = true) {
    update([&](settings::AppSettings& s) { s.mute_while_recording = setting_on; });
    EXPECT_TRUE(manager->start_microphone_stream().ok());
  }
  bool active() {
    std::lock_guard lock(manager->mute_mu);
    return manager->mute.active;
  }
};

TEST(MuteWhileRecording, SettingOffReadsNothing) {
  MuteRig rig(false);
  apply_mute_while_recording(*rig.manager);
  // An empty log shows that the setting is checked before the host is asked anything.
  EXPECT_TRUE(rig.host.volume_log().empty());
  EXPECT_FALSE(rig.active());
}

TEST(MuteWhileRecording, MutesAnAudibleOutputAndRestoresIt) {
  MuteRig rig;
  rig.host.set_volume_state(40, false);
  apply_mute_while_recording(*rig.manager);
  EXPECT_TRUE(rig.active());
  EXPECT_EQ(rig.host.volume_log(), (Log{"read mute", "read volume", "mute true"}));
  // Until the mute is undone, the data folder names the output it silenced.
  const auto marker = muted_output_file(rig.manager->context());
  ASSERT_TRUE(marker);
  EXPECT_EQ(testing_support::read_file(*marker), R"({"output":"Fake Speakers"})");
  // A second call while active does nothing at all.
  apply_mute_while_recording(*rig.manager);
  // Still the three entries from the first call: the second one returns before it reads the mute
  // state.
  EXPECT_EQ(rig.host.volume_log().size(), 3u);
  // The volume moved meanwhile; closing the stream unmutes and puts it back.
  rig.host.set_volume_state(70, true);
  rig.manager->close_microphone_stream();
  EXPECT_FALSE(rig.active());
  // The output is unmuted first; then 70 is read, found to differ from the saved 40, and 40 is
  // written back.
  EXPECT_EQ(rig.host.volume_log(), (Log{"read mute", "read volume", "mute true", "mute false", "read volume", "volume 40"}));
  EXPECT_EQ(rig.host.output_muted(), false);
  EXPECT_FALSE(std::filesystem::exists(*marker));
}

TEST(MuteWhileRecording, SkipsWhenMutedUnknownOrInAMeeting) {
  struct Case {
    const char* name;
    std::optional<bool> muted;
    bool meeting;
  } cases[] = {{"already muted", true, false}, {"state unknown", std::nullopt, false}, {"meeting", false, true}};
  for (const auto& c : cases) {
    MuteRig rig;
    rig.host.set_volume_state(50, c.muted);
    rig.meeting = c.meeting;
    apply_mute_while_recording(*rig.manager);
    EXPECT_FALSE(rig.active()) << c.name;
    // The volume is read only once muting is decided, so a skipped mute leaves a single entry. In
    // the meeting row the output is audible, and the meeting alone prevents the mute.
    EXPECT_EQ(rig.host.volume_log(), (Log{"read mute"})) << c.name;
  }
}

TEST(MuteWhileRecording, ClosedStreamIsNotMuted) {
  MuteRig rig;
  rig.manager->close_microphone_stream();
  apply_mute_while_recording(*rig.manager);
  EXPECT_FALSE(rig.active());
  // The open stream is checked ahead of the output state, so not even a read is logged.
  EXPECT_TRUE(rig.host.volume_log().empty());
}

TEST(MuteWhileRecording, AStartUndoesOnlyTheMuteAnEarlierRunLeft) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // the file an earlier run left; none: no file
    bool muted_now;
    Log want;
    bool muted_after;
  };
  // Recovery names the output in each call, unlike the entries of an ordinary mute, which act on
  // the current output.
  const Log unmuted = {"read mute Fake Speakers", "mute Fake Speakers false"};
  const Case cases[] = {
      {"left muted by a crash", R"({"output":"Fake Speakers"})", true, unmuted, false},
      {"unmuted by the user since", R"({"output":"Fake Speakers"})", false, {"read mute Fake Speakers"}, false},
      {"an output that is gone", R"({"output":"Old Headset"})", true, {"read mute Old Headset"}, true},
      {"muted by the user, no file", std::nullopt, true, {}, true},
      {"an unreadable file", "{", true, {}, true},
      {"a file without a name", R"({"output":7})", true, {}, true},
  };
  for (const auto& c : cases) {
    MuteRig rig;
    rig.host.set_volume_state(50, c.muted_now);
    const auto marker = muted_output_file(rig.manager->context());
    ASSERT_TRUE(marker);
    // Opening an ofstream does not create folders, so the data folder has to exist first.
    std::filesystem::create_directories(marker->parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the recovery reads it.
    if (c.marker) std::ofstream(*marker) << *c.marker;
    unmute_output_left_muted(rig.manager->context());
    EXPECT_EQ(rig.host.volume_log(), c.want) << c.name;
    // In the row with the vanished headset the current output stays muted: the file named another
    // one, so this mute is not the earlier run's.
    EXPECT_EQ(rig.host.output_muted(), c.muted_after) << c.name;
    EXPECT_FALSE(std::filesystem::exists(*marker)) << c.name;
  }
}

TEST(RestoreOutputVolume, OnlyUndoesWhatWasDone) {
  struct Case {
    const char* name;
    std::optional<bool> prev_muted;
    std::optional<uint8_t> prev_volume;
    std::optional<uint32_t> volume_now;
    Log want;
  } cases[] = {
      {"was muted before", true, 40, 40, {}},
      {"unknown before", std::nullopt, 40, 40, {}},
      {"volume unchanged", false, 100, 100, {"mute false", "read volume"}},
      {"volume unknown before", false, std::nullopt, 30, {"mute false"}},
      {"volume unreadable now", false, 40, std::nullopt, {"mute false", "read volume"}},
      {"volume changed", false, 40, 65, {"mute false", "read volume", "volume 40"}},
  };
  for (const auto& c : cases) {
    platform::audio::FakeAudioHost host;
    // The output starts muted in each row, and only a previous state of false leads to "mute
    // false". With 100 saved and 100 now, the volume is read but not written.
    host.set_volume_state(c.volume_now, true);
    restore_output_volume(host, c.prev_muted, c.prev_volume);
    EXPECT_EQ(host.volume_log(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velto::audio
