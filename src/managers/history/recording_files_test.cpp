/*
 * Exercises the recordings folder with real files in a temporary directory: which names are
 * accepted, how clashing names are resolved, and how unreadable or shortened files are reported.
 * Files are mostly produced by write_recording and read back by the functions under test, so
 * writer and reader are checked against each other.
 */
#include "managers/history/recording_files.h"

#include <gtest/gtest.h>

#include "managers/history/history_test_support.h"
#include "support/temp_dir.h"

namespace velto::history {
namespace {

TEST(RecordingFiles, OnlyPlainNamesJoinTheFolder) {
  struct Case {
    // A std::string, so that the name with a zero byte inside keeps all three characters.
    std::string name;
    bool plain;
  } cases[] = {{"velto-1.wav", true},   {"a b.wav", true},       {"..wav", true},
               {"", false},             {".", false},            {"..", false},
               {"../x.wav", false},     {"sub/x.wav", false},    {"/etc/passwd", false},
               {std::string("a\0b", 3), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(recording_path("/r", c.name).has_value(), c.plain) << c.name;
  }
}

TEST(RecordingFiles, RecordingsInOneSecondGetTheirOwnFiles) {
  testing_support::TempDir dir;
  std::vector<float> a(1600, 0.25f), b(3200, -0.5f);
  auto first = write_recording(dir.path(), a, 1000);
  // Asks for second 1000 again; that name is taken, so the writer moves on to 1001.
  auto second = write_recording(dir.path(), b, 1000);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, "velto-1000.wav");
  EXPECT_EQ(*second, "velto-1001.wav");
  auto samples = read_wav_file(dir.path() / *second);
  ASSERT_TRUE(samples.ok()) << samples.error();
  // The length of b, not of a, shows that each call kept its own samples.
  ASSERT_EQ(samples->size(), 3200u);
  EXPECT_FLOAT_EQ((*samples)[0], -0.5f);
  // 1600 samples at the default 16000 Hz.
  EXPECT_EQ(wav_duration_ms(dir.path() / *first), 100);
  // Only the two recordings: no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST(RecordingFiles, UnreadableFilesAreErrorsOrZeroLength) {
  testing_support::TempDir dir;
  testing_support::write_file(dir.path() / "text.wav", "not a wav at all");
  EXPECT_FALSE(read_wav_file(dir.path() / "text.wav").ok());
  EXPECT_FALSE(read_wav_file(dir.path() / "missing.wav").ok());
  EXPECT_EQ(wav_duration_ms(dir.path() / "text.wav"), 0);
  EXPECT_EQ(wav_duration_ms(dir.path() / "missing.wav"), 0);
  // The temporary file cannot be created in a missing folder, so this fails before any audio is
  // written.
  EXPECT_FALSE(write_recording(dir.path() / "no-such-folder", std::vector<float>(10), 1).ok());
}

// A recording that lost its end is not transcribed again as if it were whole.
TEST(RecordingFiles, ARecordingCutShortIsRefused) {
  testing_support::TempDir dir;
  auto name = write_recording(dir.path(), std::vector<float>(1600, 0.25f), 1000);
  ASSERT_TRUE(name.ok()) << name.error();
  const std::filesystem::path path = dir.path() / *name;
  // 1600 samples of 2 bytes make 3200 bytes. Cutting 1000 off the end leaves 2200, while the
  // header still gives 3200.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 1000);
  auto samples = read_wav_file(path);
  ASSERT_FALSE(samples.ok()) << samples->size() << " samples read";
  EXPECT_EQ(samples.error(),
            path.string() + ": the file is truncated: its header gives 3200 bytes of samples, the file holds 2200");
}

}  // namespace
}  // namespace velto::history
