#include "audio_toolkit/audio/utils/wav_save.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "audio_toolkit/audio/utils/wav_track.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace velto::audio {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

uint32_t u32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t u16(const std::string& b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

TEST(WavSave, WritesTheCanonicalHeaderAndSamples) {
  TempDir dir;
  auto path = dir.path() / "velto-1.wav";
  std::vector<float> samples{0.0f, 0.5f, -0.5f, 1.0f, -1.0f};
  ASSERT_TRUE(save_wav_file(path, samples).ok());
  std::string b = read_file(path);
  ASSERT_EQ(b.size(), 44u + 2 * samples.size());
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(b, 4), b.size() - 8);
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(b, 16), 16u);
  EXPECT_EQ(u16(b, 20), 1u);
  EXPECT_EQ(u16(b, 22), 1u);
  EXPECT_EQ(u32(b, 24), 16000u);
  EXPECT_EQ(u32(b, 28), 32000u);
  EXPECT_EQ(u16(b, 32), 2u);
  EXPECT_EQ(u16(b, 34), 16u);
  EXPECT_EQ(b.substr(36, 4), "data");
  EXPECT_EQ(u32(b, 40), 2 * samples.size());
  const int16_t expected[] = {0, 16383, -16383, 32767, -32767};
  for (size_t i = 0; i < samples.size(); ++i) {
    int16_t v;
    std::memcpy(&v, b.data() + 44 + 2 * i, 2);
    EXPECT_EQ(v, expected[i]) << "sample " << i;
  }
}

TEST(WavSave, EmptyRecordingIsAHeaderOnly) {
  TempDir dir;
  auto path = dir.path() / "empty.wav";
  ASSERT_TRUE(save_wav_file(path, {}).ok());
  std::string b = read_file(path);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(u32(b, 40), 0u);
}

TEST(WavSave, SampleConversionClipsRatherThanWraps) {
  struct Case {
    float x;
    int16_t v;
  } cases[] = {{1.0f, 32767},     {-1.0f, -32767}, {2.5f, 32767},  {-2.5f, -32768},
               {0.99999f, 32766}, {-0.00002f, 0},  {1e30f, 32767}, {-std::numeric_limits<float>::infinity(), -32768},
               {std::nanf(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(wav_sample_from_float(c.x), c.v) << c.x;
}

TEST(WavSave, MissingFolderFailsWithTheWritersError) {
  TempDir dir;
  Status st = save_wav_file(dir.path() / "no" / "such" / "dir.wav", {0.1f});
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
}

TEST(WavSave, ReplacesAnExistingFile) {
  TempDir dir;
  auto path = dir.path() / "r.wav";
  ASSERT_TRUE(save_wav_file(path, std::vector<float>(1000, 0.25f)).ok());
  ASSERT_TRUE(save_wav_file(path, std::vector<float>(10, 0.25f)).ok());
  EXPECT_EQ(read_file(path).size(), 44u + 20u);
}

// A recording is never written through a link planted at its name: the whole-file writer, the
// track written while a meeting records (me.wav, them.wav, a dictation as it is captured) and
// the repair of a track's lengths after a crash all refuse it, and what it names is untouched.
TEST(WavSave, APlantedLinkAtARecordingIsNeverWrittenThrough) {
  TempDir dir;
  const auto outside = dir.path() / "outside.wav", created = dir.path() / "created-outside.wav";
  const auto name = dir.path() / "me.wav";
  const std::string kept = "RIFF\x24\0\0\0WAVEthe user's own file";
  struct Case {
    const char* what;
    std::function<Status()> write;
  } cases[] = {
      {"a whole recording", [&] { return save_wav_file(name, std::vector<float>(100, 0.25f)); }},
      {"a track as it is captured",
       [&] {
         auto track = WavTrackFile::create(name, 16000);
         if (!track) return Status(std::move(track).take_error());
         return (*track)->append(std::vector<float>(100, 0.25f));
       }},
      {"a track's lengths repaired", [&] { return repair_wav_lengths(name); }},
  };
  for (const auto& c : cases) {
    for (const auto& target : {outside, created}) {
      SCOPED_TRACE(std::string(c.what) + " through a link to " + target.filename().string());
      std::filesystem::remove(name);
      std::filesystem::remove(created);
      testing_support::write_file(outside, kept);
      std::filesystem::create_symlink(target, name);
      Status written = c.write();
      EXPECT_FALSE(written.ok());
      EXPECT_EQ(read_file(outside), kept);
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(created)));
      EXPECT_EQ(std::filesystem::symlink_status(name).type(), std::filesystem::file_type::symlink);
    }
  }
}

// A disk with room for a file's name but not for its header: writing a recording, whole or as
// it is captured, fails with the reason and leaves no empty file; one that was there already (a
// recording written again) is never removed.
TEST(WavSave, AFullDiskLeavesNoEmptyRecording) {
  TempDir dir;
  std::string why;
  auto small = testing_support::SmallDisk::mount(dir.path() / "small", 64 << 10, &why);
  if (!small) GTEST_SKIP() << why;
  const auto disk = small->folder();
  testing_support::write_file(disk / "velto-2.wav", "an earlier recording");
  ASSERT_TRUE(small->fill());
  struct Case {
    const char* what;
    std::function<Status(const std::filesystem::path&)> write;
  } cases[] = {
      {"a whole recording", [](const auto& p) { return save_wav_file(p, std::vector<float>(100, 0.25f)); }},
      {"a track as it is captured",
       [](const auto& p) {
         auto track = WavTrackFile::create(p, 16000);
         return track ? Status() : Status(std::move(track).take_error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status written = c.write(disk / "velto-1.wav");
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().find("No space left on device"), std::string::npos) << written.error();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(disk / "velto-1.wav")));
    // Its old bytes free a page for the header: what it holds then is the write's affair.
    (void)c.write(disk / "velto-2.wav");
    EXPECT_TRUE(std::filesystem::exists(disk / "velto-2.wav"));
  }
}

}  // namespace
}  // namespace velto::audio
