/*
 * Runs RecordingFile against real WAV files in a temporary folder and reads the results back. A
 * table of cases varies what was appended while capturing against the recording passed to finish,
 * and each case must end with the same samples as that recording. A second test covers discarding
 * and a path that cannot be created.
 */
#include "actions/recording_file.h"

#include <gtest/gtest.h>

#include "actions/testing/fake_services.h"
#include "audio_toolkit/audio/utils/wav_save.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velto::actions {
namespace {

namespace fs = std::filesystem;

// Neighbouring values differ by 0.00001, less than one 16-bit step (about 0.00003), so roughly
// three samples in a row may read back equal; a larger shift or gap still shows.
std::vector<float> ramp(size_t n, float from) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + 0.00001f * static_cast<float>(i);
  return v;
}

// What a sample reads back as from a 16-bit file through libsndfile, which scales by 2^15.
float stored(float x) { return static_cast<float>(audio::wav_sample_from_float(x)) / 32768.0f; }

TEST(RecordingFile, FinishingLeavesExactlyTheRecording) {
  const auto captured = ramp(24000, -0.2f);
  auto padded = ramp(8000, 0.1f);
  // 8000 ramp samples followed by 12000 zeros; only the ramp is appended in its case, so finish
  // has to add the zeros itself.
  padded.resize(20000, 0.0f);
  struct Case {
    const char* what;
    std::vector<std::vector<float>> appended;  // in pieces, as the recorder hands them over
    std::vector<float> recording;              // what the pipeline finishes it with
    bool anew;                                 // written again from the recording
  } cases[] = {
      {"everything was captured into it",
       {{captured.begin(), captured.begin() + 1000}, {captured.begin() + 1000, captured.end()}},
       captured,
       false},
      {"a short recording gets its padding", {{padded.begin(), padded.begin() + 8000}}, padded, false},
      {"nothing reached it", {}, captured, false},
      {"it holds more than the recording", {captured}, {captured.begin(), captured.begin() + 100}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    const fs::path begun = dir.path() / "velto-100.wav", ended = dir.path() / "velto-101.wav";
    auto file = RecordingFile::create(begun);
    ASSERT_TRUE(file.ok()) << file.error();
    for (const auto& piece : c.appended) (*file)->append(piece);
    testing_support::LogCapture logs;
    ASSERT_TRUE((*file)->finish(c.recording, ended).ok());
    // The log text is the only sign of which way finish took, so this check depends on the word
    // "anew" staying in that message.
    EXPECT_EQ(logs.contains("anew"), c.anew);
    EXPECT_FALSE(fs::exists(begun));
    const auto back = testing::read_wav(ended);
    ASSERT_EQ(back.size(), c.recording.size());
    for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], stored(c.recording[i])) << "sample " << i;
    // Nothing arrives after the end.
    (*file)->append(captured);
    // The size is read again because a late append must neither fail nor lengthen the finished
    // file.
    EXPECT_EQ(testing::read_wav(ended).size(), c.recording.size());
  }
}

TEST(RecordingFile, DiscardingRemovesTheFileAndCreatingInAMissingFolderFails) {
  testing_support::TempDir dir;
  auto file = RecordingFile::create(dir.path() / "velto-1.wav");
  ASSERT_TRUE(file.ok()) << file.error();
  (*file)->append(ramp(4000, 0.0f));
  (*file)->discard();
  // The samples may still be queued when discard is called, and even then no file may remain.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(RecordingFile::create(dir.path() / "missing" / "velto-2.wav").ok());
}

}  // namespace
}  // namespace velto::actions
