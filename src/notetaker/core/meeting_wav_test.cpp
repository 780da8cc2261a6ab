#include "notetaker/core/meeting_wav.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/audio/speech_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::notetaker {
namespace {

namespace fs = std::filesystem;
using platform::audio::testing::read_wav;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::vector<float> ramp(size_t n, float from) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i) / 100000.0f;
  return v;
}

// The sample count as sox reads the header: an independent reader.
long soxi_samples(const fs::path& path) {
  auto r = testing_support::run_process({"/usr/bin/soxi", "-s", path.string()});
  return r.exit_code == 0 ? std::stol(r.out) : -1;
}

// The file as it stands on disk while its writer is still open (as a killed writer leaves it).
fs::path snapshot(const fs::path& path, const std::string& name) {
  fs::path copy = path.parent_path() / name;
  fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
  return copy;
}

TEST(MeetingWav, WrittenFileReadsBackAsMonoFloat) {
  TempDir dir;
  auto file = WavTrackFile::create(dir.path() / "me.wav", 48000);
  ASSERT_TRUE(file.ok()) << file.error();
  auto samples = ramp(1000, -0.5f);
  ASSERT_TRUE(file.value()->append(samples).ok());
  ASSERT_TRUE(file.value()->append_silence(5000).ok());
  ASSERT_TRUE(file.value()->finalize().ok());
  auto wav = read_wav(dir.path() / "me.wav");
  EXPECT_EQ(wav.sample_rate, 48000);
  EXPECT_EQ(wav.channels, 1);
  ASSERT_EQ(wav.samples.size(), 6000u);
  EXPECT_EQ(std::vector<float>(wav.samples.begin(), wav.samples.begin() + 1000), samples);
  EXPECT_EQ(wav.samples.back(), 0.0f);
  EXPECT_EQ(soxi_samples(dir.path() / "me.wav"), 6000);
  // 32-bit float on disk: 4 bytes per sample after the header.
  EXPECT_GE(fs::file_size(dir.path() / "me.wav"), 44u + 4 * 6000);
  EXPECT_TRUE(wav_file_exists(dir.path() / "me.wav"));
}

TEST(MeetingWav, AppendsReachTheFileAtOnceAndTheHeaderFollowsEachRefresh) {
  TempDir dir;
  const fs::path path = dir.path() / "them.wav";
  auto file = WavTrackFile::create(path, 16000);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file.value()->append(ramp(1600, 0.1f)).ok());
  const auto size_after_append = fs::file_size(path);
  EXPECT_GE(size_after_append, 1600u * 4) << "nothing waits in a user-space buffer";
  ASSERT_TRUE(file.value()->refresh_header().ok());
  ASSERT_TRUE(file.value()->append(ramp(400, 0.2f)).ok());
  // Killed here: the header says 1600 samples, the file holds 2000.
  fs::path killed = snapshot(path, "killed.wav");
  EXPECT_EQ(read_wav(killed).samples.size(), 1600u) << "the header as it was refreshed";
  ASSERT_TRUE(file.value()->finalize().ok());

  ASSERT_TRUE(repair_wav_lengths(killed).ok());
  auto repaired = read_wav(killed);
  ASSERT_EQ(repaired.samples.size(), 2000u);
  EXPECT_EQ(repaired.samples, read_wav(path).samples);
  EXPECT_EQ(soxi_samples(killed), 2000);
  EXPECT_EQ(read_file(killed), read_file(path)) << "the repaired file is the finished one, byte for byte";
}

TEST(MeetingWav, RepairWithoutAnyRefreshAndWithATornLastSample) {
  TempDir dir;
  const fs::path path = dir.path() / "me.wav";
  auto file = WavTrackFile::create(path, 8000);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file.value()->append(ramp(777, -0.3f)).ok());
  fs::path killed = snapshot(path, "killed.wav");
  ASSERT_TRUE(file.value()->finalize().ok());
  // Half a sample more, as a write cut short would leave.
  std::ofstream(killed, std::ios::app | std::ios::binary).write("\x01\x02", 2);
  ASSERT_TRUE(repair_wav_lengths(killed).ok());
  EXPECT_EQ(read_wav(killed).samples, read_wav(path).samples);
  EXPECT_EQ(fs::file_size(killed), fs::file_size(path));
}

TEST(MeetingWav, RepairLeavesCompleteAndForeignFilesAlone) {
  TempDir dir;
  const fs::path done = dir.path() / "done.wav";
  {
    auto file = WavTrackFile::create(done, 16000);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file.value()->append(ramp(320, 0.0f)).ok());
  }  // finalised by the destructor
  const std::string before = read_file(done);
  ASSERT_TRUE(repair_wav_lengths(done).ok());
  EXPECT_EQ(read_file(done), before);

  // A finished file of another writer with a chunk after its samples.
  std::string trailing = before;
  trailing += std::string("LIST\x04\x00\x00\x00INFO", 12);
  const uint32_t riff = static_cast<uint32_t>(trailing.size() - 8);
  for (int i = 0; i < 4; ++i) trailing[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xFF);
  write_file(dir.path() / "tagged.wav", trailing);
  ASSERT_TRUE(repair_wav_lengths(dir.path() / "tagged.wav").ok());
  EXPECT_EQ(read_file(dir.path() / "tagged.wav"), trailing);

  write_file(dir.path() / "text.wav", "this is not audio at all, not even close");
  auto refused = repair_wav_lengths(dir.path() / "text.wav");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "not a WAV file");
  EXPECT_EQ(read_file(dir.path() / "text.wav"), "this is not audio at all, not even close");
  EXPECT_FALSE(repair_wav_lengths(dir.path() / "missing.wav").ok());
}

TEST(MeetingWav, WhatCountsAsAUsableFile) {
  TempDir dir;
  {
    auto file = WavTrackFile::create(dir.path() / "ok.wav", 16000);
    ASSERT_TRUE(file.ok());
  }
  write_file(dir.path() / "cut.wav", read_file(dir.path() / "ok.wav").substr(0, 10));
  write_file(dir.path() / "noise.wav", std::string(200, '\x55'));
  EXPECT_TRUE(wav_file_exists(dir.path() / "ok.wav")) << "an empty recording still opens";
  EXPECT_FALSE(wav_file_exists(dir.path() / "cut.wav"));
  EXPECT_FALSE(wav_file_exists(dir.path() / "noise.wav"));
  EXPECT_FALSE(wav_file_exists(dir.path() / "missing.wav"));
}

TEST(MeetingWav, CreatingInAMissingFolderFails) {
  TempDir dir;
  auto file = WavTrackFile::create(dir.path() / "gone" / "me.wav", 16000);
  ASSERT_FALSE(file.ok());
  EXPECT_FALSE(file.error().empty());
}

}  // namespace
}  // namespace velto::notetaker
