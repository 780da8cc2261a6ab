#include "managers/audio/mute.h"

#include "managers/audio/manager_rig.h"

namespace velto::audio {
namespace {

using namespace testing;
using Log = std::vector<std::string>;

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
  EXPECT_TRUE(rig.host.volume_log().empty());
  EXPECT_FALSE(rig.active());
}

TEST(MuteWhileRecording, MutesAnAudibleOutputAndRestoresIt) {
  MuteRig rig;
  rig.host.set_volume_state(40, false);
  apply_mute_while_recording(*rig.manager);
  EXPECT_TRUE(rig.active());
  EXPECT_EQ(rig.host.volume_log(), (Log{"read mute", "read volume", "mute true"}));
  // A second call while active does nothing at all.
  apply_mute_while_recording(*rig.manager);
  EXPECT_EQ(rig.host.volume_log().size(), 3u);
  // The volume moved meanwhile; closing the stream unmutes and puts it back.
  rig.host.set_volume_state(70, true);
  rig.manager->close_microphone_stream();
  EXPECT_FALSE(rig.active());
  EXPECT_EQ(rig.host.volume_log(), (Log{"read mute", "read volume", "mute true", "mute false", "read volume", "volume 40"}));
  EXPECT_EQ(rig.host.output_muted(), false);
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
    EXPECT_EQ(rig.host.volume_log(), (Log{"read mute"})) << c.name;
  }
}

TEST(MuteWhileRecording, ClosedStreamIsNotMuted) {
  MuteRig rig;
  rig.manager->close_microphone_stream();
  apply_mute_while_recording(*rig.manager);
  EXPECT_FALSE(rig.active());
  EXPECT_TRUE(rig.host.volume_log().empty());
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
    host.set_volume_state(c.volume_now, true);
    restore_output_volume(host, c.prev_muted, c.prev_volume);
    EXPECT_EQ(host.volume_log(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velto::audio
