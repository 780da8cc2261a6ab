/*
 * Checks the chimes against a fake audio host and a fake clock. The host records what was played,
 * on which device and at what amplitude, and the clock adds up the time slept, so waits of seconds
 * are compared exactly without passing. WAV files are built by hand where the header must be wrong
 * and saved normally elsewhere. The remembered chime output is global to the process, so the rig
 * clears it at the start.
 */
#include "audio_feedback/chimes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio_toolkit/audio/utils/wav_save.h"
#include "managers/audio/manager_rig.h"
#include "support/temp_dir.h"

namespace velto::audio {
namespace {

using namespace testing;
using testing_support::write_file;

// Writes what the reader of the same name in chimes.cpp takes apart.
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

// A PCM WAV file of `data_bytes` of audio whose header may claim another length.
std::string wav_bytes(uint32_t byte_rate, const std::string& data, std::optional<uint32_t> claimed = std::nullopt,
                      bool data_first = false) {
  // Mono, 16 bits: two bytes a sample, so the sample rate is half the byte rate, 16000 Hz for
  // 32000. The explicit lengths keep the zero bytes inside the literals.
  std::string fmt_chunk = "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(byte_rate / 2) +
                          le32(byte_rate) + std::string("\x02\x00\x10\x00", 4);
  // A claimed length changes only the size field; the audio that follows stays as given.
  std::string data_chunk = "data" + le32(claimed.value_or(static_cast<uint32_t>(data.size()))) + data;
  std::string body = data_first ? data_chunk + fmt_chunk : fmt_chunk + data_chunk;
  return "RIFF" + le32(static_cast<uint32_t>(4 + body.size())) + "WAVE" + body;
}

// Volumes above 1 are held at full amplitude. The tiny volume 1e-6 still gives about 0.0316, the
// -30 dB end of the curve, while 0, negative and non-finite values give silence.
TEST(ChimeGain, FromFeedbackVolume) {
  struct Case {
    float volume, gain;
  } cases[] = {{1.0f, 1.0f},   {1.5f, 1.0f},   {0.5f, 0.1778f}, {1e-6f, 0.0316f}, {0.0f, 0.0f},
               {-0.2f, 0.0f}, {INFINITY, 0.0f}, {std::nanf(""), 0.0f}};
  for (const auto& c : cases) EXPECT_NEAR(chime_gain(c.volume), c.gain, 1e-3) << c.volume;
}

// Both readable files come to half a second: 16000 bytes at 32000 a second, and 8000 at 16000. The
// second has a 3-byte chunk with a pad byte before "data", so a walk that ignored the pad would
// miss the audio. Its RIFF size is 0, which the reader does not look at.
TEST(WavDuration, ReadsTheHeader) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<double> seconds;
  } cases[] = {
      {"plain", wav_bytes(32000, std::string(16000, '\0')), 0.5},
      {"data before fmt", wav_bytes(32000, std::string(100, '\0'), std::nullopt, true), std::nullopt},
      {"zero byte rate", wav_bytes(0, std::string(100, '\0')), std::nullopt},
      {"not RIFF", "RIFX" + std::string(40, '\0'), std::nullopt},
      {"too short", "RIFF", std::nullopt},
      {"odd chunk padded",
       "RIFF" + le32(0) + "WAVE" + "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(8000) + le32(16000) +
           std::string("\x02\x00\x10\x00", 4) + "LIST" + le32(3) + "abc" + std::string(1, '\0') + "data" +
           le32(8000) + std::string(8000, '\0'),
       0.5},
  };
  for (const auto& c : cases) {
    auto path = dir.path() / (std::string(c.name) + ".wav");
    write_file(path, c.bytes);
    auto d = wav_duration(path);
    // Must stop the test on a mismatch, because the expected value is dereferenced below.
    ASSERT_EQ(d.has_value(), c.seconds.has_value()) << c.name;
    if (d) {
      EXPECT_DOUBLE_EQ(d->count(), *c.seconds) << c.name;
    }
  }
  EXPECT_FALSE(wav_duration(dir.path() / "missing.wav"));
}

// Sets up a second output beside the rig's speakers and the Custom theme with two chimes of its
// own. Tests that need another theme or device change the settings afterwards; the player reads
// them at each chime.
struct ChimeRig : ManagerRig {
  ChimeRig() {
    headphones = host.add_output_device("Headphones", {2, 44100, std::nullopt, platform::audio::SampleFormat::F32});
    data = dir.path() / "data";
    std::filesystem::create_directories(data);
    // A 0.25 s chime.
    EXPECT_TRUE(save_wav_file(data / "custom_start.wav", std::vector<float>(4000, 0.5f)).ok());
    EXPECT_TRUE(save_wav_file(data / "custom_stop.wav", std::vector<float>(4000, -0.5f)).ok());
    update([](settings::AppSettings& s) {
      s.audio_feedback = true;
      s.audio_feedback_volume = 1.0f;
      s.sound_theme = settings::SoundTheme::Custom;
    });
    player = std::make_unique<ChimePlayer>(manager->context(), clock);
    // A name left by an earlier test would make these chimes wait for a device and perhaps be
    // skipped.
    set_recording_chime_output(std::nullopt);
  }
  platform::audio::DeviceId headphones = 0;
  std::filesystem::path data;
  FakeClock clock;  // time passes only when the code under test sleeps
  std::unique_ptr<ChimePlayer> player;
};

TEST(ChimePath, ThemesAndCustomFiles) {
  ChimeRig rig;
  const auto& ctx = rig.manager->context();
  EXPECT_EQ(chime_path(ctx, settings::SoundTheme::Pop, Chime::Stop), ctx.resource_dir / "resources/pop_stop.wav");
  EXPECT_EQ(chime_path(ctx, settings::SoundTheme::Marimba, Chime::Start),
            ctx.resource_dir / "resources/marimba_start.wav");
  EXPECT_EQ(chime_path(ctx, settings::SoundTheme::Custom, Chime::Stop), rig.data / "custom_stop.wav");
  AudioContext no_data = ctx;
  // With no data folder there is nowhere to look for custom files, so no path comes back.
  no_data.app_data_dir = [] { return std::optional<std::filesystem::path>(); };
  EXPECT_EQ(chime_path(no_data, settings::SoundTheme::Custom, Chime::Start), std::nullopt);
}

TEST(PlayChime, BuiltInThemesPlay) {
  for (auto theme : {settings::SoundTheme::Marimba, settings::SoundTheme::Pop, settings::SoundTheme::Soft}) {
    for (auto which : {Chime::Start, Chime::Stop}) {
      // A new rig for each theme and chime, so that played() holds just the one sound.
      ChimeRig rig;
      rig.update([&](settings::AppSettings& s) { s.sound_theme = theme; });
      AudioContext ctx = rig.manager->context();
      ctx.resource_dir = VELTO_BUILD_RESOURCE_DIR;
      ChimePlayer player(ctx, rig.clock);
      player.play_chime(which);
      auto played = rig.host.played();
      ASSERT_EQ(played.size(), 1u) << static_cast<int>(theme);
      EXPECT_GT(played[0].samples.size(), 1000u);
      auto length = wav_duration(*chime_path(ctx, theme, which));
      ASSERT_TRUE(length);
      EXPECT_GT(length->count(), 0.05);
      EXPECT_LT(length->count(), 0.5);
    }
  }
}

TEST(PlayChime, PlaysOnTheSystemOutputAndWaitsForTheChime) {
  ChimeRig rig;
  rig.player->play_chime(Chime::Start);
  auto played = rig.host.played();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_EQ(played[0].device, rig.speakers);
  EXPECT_EQ(played[0].samples.size(), 4000u);
  EXPECT_EQ(played[0].sample_rate, 16000u);
  EXPECT_FLOAT_EQ(played[0].amplitude, 1.0f);
  // The chime's 250 ms and the 120 ms tail. No output was remembered, so no time goes to polling
  // the route.
  EXPECT_EQ(rig.clock.slept(), std::chrono::milliseconds(250 + 120));
}

// Switching feedback off and turning the volume to 0 differ: the first returns before the host is
// asked, the second plays at amplitude 0 and sleeps the full 370 ms.
TEST(PlayChime, OffPlaysNothingAndVolumeZeroStillWaits) {
  ChimeRig rig;
  rig.update([](settings::AppSettings& s) { s.audio_feedback = false; });
  rig.player->play_chime(Chime::Stop);
  EXPECT_TRUE(rig.host.played().empty());
  rig.update([](settings::AppSettings& s) {
    s.audio_feedback = true;
    s.audio_feedback_volume = 0.0f;
  });
  rig.player->play_chime(Chime::Stop);
  ASSERT_EQ(rig.host.played().size(), 1u);
  EXPECT_EQ(rig.host.played()[0].amplitude, 0.0f);
  EXPECT_EQ(rig.clock.slept(), std::chrono::milliseconds(370));
}

// "Default" and the empty name take the system route. The unplugged name takes the named-device
// route and falls back to the default device inside it, so the chime is still heard.
TEST(PlayChime, NamedOutputDeviceOrTheDefaultWhenItIsGone) {
  struct Case {
    const char* setting;
    bool use_headphones;
  } cases[] = {{"Headphones", true}, {"Default", false}, {"", false}, {"Unplugged Speaker", false}};
  for (const auto& c : cases) {
    ChimeRig rig;
    rig.update([&](settings::AppSettings& s) { s.selected_output_device = c.setting; });
    rig.player->play_chime(Chime::Start);
    auto played = rig.host.played();
    ASSERT_EQ(played.size(), 1u) << c.setting;
    EXPECT_EQ(played[0].device, c.use_headphones ? rig.headphones : rig.speakers) << c.setting;
  }
}

TEST(PlayChime, FollowsTheDictationsOutputOrSkips) {
  ChimeRig rig;
  rig.host.set_default_output(rig.headphones);
  remember_recording_chime_output(rig.manager->context());
  EXPECT_EQ(recording_chime_output(), "Headphones");
  // The headphones went away before the stop: skipped after 3 s, not played on the speakers.
  rig.host.set_default_output(rig.speakers);
  rig.player->play_chime(Chime::Stop);
  EXPECT_TRUE(rig.host.played().empty());
  // Polls 50 ms apart that never match use up the whole timeout, and the fake clock shows that
  // nothing is slept beyond it.
  EXPECT_EQ(rig.clock.slept(), std::chrono::seconds(3));
  // Back on the headphones: played there after two matching polls.
  rig.host.set_default_output(rig.headphones);
  rig.clock.reset_slept();
  rig.player->play_chime(Chime::Stop);
  ASSERT_EQ(rig.host.played().size(), 1u);
  EXPECT_EQ(rig.host.played()[0].device, rig.headphones);
  // One 50 ms pause between the two matching polls, then the chime and its tail.
  EXPECT_EQ(rig.clock.slept(), std::chrono::milliseconds(50 + 250 + 120));
  // A test sound never waits for a route.
  rig.host.set_default_output(rig.speakers);
  rig.player->play_chime_file(rig.data / "custom_start.wav", false);
  EXPECT_EQ(rig.host.played().back().device, rig.speakers);
  // Leaves the global empty for whatever runs next in the process.
  set_recording_chime_output(std::nullopt);
}

// A header claiming hours of audio must not hold the chime thread for hours.
TEST(PlayChime, WaitIsBoundedByTheAudioTheFileHolds) {
  ChimeRig rig;
  std::string pcm(8000, '\0');  // 0.25 s at 32000 bytes/s
  write_file(rig.data / "custom_start.wav", wav_bytes(32000, pcm, 0x7ffffff0u));
  // 0x7ffffff0 bytes at 32000 a second is more than 18 hours, which shows that the header alone
  // would not bound the wait.
  EXPECT_GT(wav_duration(rig.data / "custom_start.wav")->count(), 3600.0);
  rig.player->play_chime(Chime::Start);
  ASSERT_EQ(rig.host.played().size(), 1u);
  EXPECT_LE(rig.clock.slept(), std::chrono::milliseconds(250 + 120));
  // The same through a named device.
  rig.update([](settings::AppSettings& s) { s.selected_output_device = "Headphones"; });
  // The named-device route decodes the file itself instead of using the cache, so its wait is
  // checked separately.
  rig.clock.reset_slept();
  rig.player->play_chime(Chime::Start);
  EXPECT_LE(rig.clock.slept(), std::chrono::milliseconds(250 + 120));
}

TEST(PlayChime, ReplacedCustomFileIsPlayedInItsNewVersion) {
  ChimeRig rig;
  // Puts the first version in the cache, so the second chime can only be right if the stale entry
  // is noticed.
  rig.player->preload_system_sounds({rig.data / "custom_start.wav"});
  rig.player->play_chime(Chime::Start);
  ASSERT_TRUE(save_wav_file(rig.data / "custom_start.wav", std::vector<float>(800, 0.25f)).ok());
  // Moves the file time on by 5 s, because two saves in quick succession could otherwise carry the
  // same time and the cache would keep the old sound.
  std::filesystem::last_write_time(rig.data / "custom_start.wav",
                                   std::filesystem::last_write_time(rig.data / "custom_start.wav") + std::chrono::seconds(5));
  rig.player->play_chime(Chime::Start);
  auto played = rig.host.played();
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0].samples.size(), 4000u);
  EXPECT_EQ(played[1].samples.size(), 800u);
}

TEST(PlayChime, MissingFileIsLoggedNotPlayed) {
  ChimeRig rig;
  std::filesystem::remove(rig.data / "custom_stop.wav");
  rig.player->play_chime(Chime::Stop);
  EXPECT_TRUE(rig.host.played().empty());
  // The same missing file by the other route, where decoding fails before the host is asked to
  // play.
  rig.update([](settings::AppSettings& s) { s.selected_output_device = "Headphones"; });
  rig.player->play_chime(Chime::Stop);
  EXPECT_TRUE(rig.host.played().empty());
}

TEST(UnmuteThenPlayStopChime, UnmutesPausesThenPlays) {
  ChimeRig rig;
  rig.update([](settings::AppSettings& s) { s.mute_while_recording = true; });
  ASSERT_TRUE(rig.manager->start_microphone_stream().ok());
  // Mutes the output as a recording would, so that there is a mute to undo.
  apply_mute_while_recording(*rig.manager);
  rig.player->unmute_then_play_stop_chime(*rig.manager);
  EXPECT_FALSE(rig.manager->mute.active);
  EXPECT_EQ(rig.host.output_muted(), false);
  ASSERT_EQ(rig.host.played().size(), 1u);
  // The 150 ms pause after unmuting comes before the chime's 250 ms and its tail, 520 ms in all.
  EXPECT_EQ(rig.clock.slept(), std::chrono::milliseconds(150 + 250 + 120));
  // Without a mute the chime plays at once.
  rig.clock.reset_slept();
  rig.player->unmute_then_play_stop_chime(*rig.manager);
  EXPECT_EQ(rig.clock.slept(), std::chrono::milliseconds(250 + 120));
}

}  // namespace
}  // namespace velto::audio
