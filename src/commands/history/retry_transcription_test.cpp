/*
 * Retries stored entries through a HistoryManager and recording files on disk, with fakes in place
 * of the speech model and the language model. A test saves an entry, runs the retry, then compares
 * the stored row, the per-day counts and the emitted events. The fake transcriber reads the sample
 * source it is handed, so damaged, cut or odd recordings take effect through the actual reading
 * code. The fixture sets the clock to 10:00 on 1 June 2026, which fixes the day that the counts
 * belong to.
 */
#include "commands/history/retry_transcription.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "managers/history/history_test_support.h"
#include "audio_toolkit/audio/utils/wav_track.h"
#include "managers/history/recording_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velto::commands {
namespace {

using history::testing::HistoryFixture;
using history::testing::RawDb;

// Answers with a fixed transcript, an error, or an exception, and keeps what it was given.
class FakeTranscriber final : public HistoryTranscriber {
 public:
  void begin_background_load() override { ++loads; }
  Result<std::string> transcribe(audio::SampleSource& samples) override {
    // The retry has already opened the recording and checked its frame count by now, so this hook
    // can change the file between opening and the first read.
    if (before_read) before_read();
    auto all = audio::read_all(samples);
    // A failed read hands back the source's own error and leaves `received` as it was.
    if (!all) return std::move(all).take_error();
    received = std::move(*all);
    // Thrown on the thread that the retry started with std::async; the future's get() rethrows it
    // in the retry, which turns it into an error text.
    if (throw_text) throw std::runtime_error(*throw_text);
    return answer;
  }
  int loads = 0;
  std::vector<float> received;
  // The day counts below rely on this default having three words.
  Result<std::string> answer = std::string("new words here");
  std::optional<std::string> throw_text;
  std::function<void()> before_read;  // runs once the recording is open
};

class FakePostProcessor final : public HistoryPostProcessor {
 public:
  PostProcessOutcome run_llm_post_processing(const std::string& transcript, bool requested) override {
    calls.emplace_back(transcript, requested);
    // Without a request both optionals are empty, and the retry stores them as they are, which
    // clears an older rewrite and prompt.
    if (!requested) return {transcript, std::nullopt, std::nullopt};
    return {"Rewritten.", std::string("Rewritten."), std::string("Clean up")};
  }
  std::vector<std::pair<std::string, bool>> calls;
};

class RetryTest : public ::testing::Test {
  // Public: the table of failure cases prepares its fixtures through these.
 public:
  void SetUp() override {
    // Retention is off because a test moves the clock three days on, and the entry must still be
    // there.
    f_.settings->set_recording_retention_period(history::RetentionPeriod::Never);
    manager_ = f_.create();
    ASSERT_TRUE(manager_);
    f_.set_now(history::testing::local_unix(f_.zone, 2026, 6, 1, 10, 0));
  }
  // An entry with a 0.5 s recording.
  history::HistoryEntry entry(const std::string& text, bool requested = false,
                              std::optional<std::string> rewrite = std::nullopt) {
    // At 16000 samples a second, 8000 samples last 0.5 s, the 500 at the end of the day rows.
    std::vector<float> samples(8000);
    // A sawtooth from 0 to 0.495 that repeats every 100 samples, so sample 99 is 0.495 and a
    // shifted or scaled recording would show. The file holds 2 bytes a sample, hence the tolerance
    // of 1e-4 where it is read back.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 100) / 200.0f;
    auto name = history::write_recording(f_.recordings(), samples, f_.now());
    EXPECT_TRUE(name.ok());
    // The prompt "p" is stored only together with a rewrite.
    auto e = manager_->save_entry(*name, text, requested, rewrite, rewrite ? std::optional<std::string>("p")
                                                                           : std::nullopt);
    EXPECT_TRUE(e.ok());
    return *e;
  }
  // One string per row, its columns joined by "|", the date first.
  std::vector<std::string> days() { return RawDb(f_.db_path()).rows("SELECT * FROM dictation_days"); }

  HistoryFixture f_;
  std::shared_ptr<history::HistoryManager> manager_;
  FakeTranscriber transcriber_;
  FakePostProcessor post_;
};

TEST_F(RetryTest, FailedDictationGetsTextCountedOnItsDayAndAnnounced) {
  auto failed = entry("");
  // Three days later: counting on the day of the retry would give 2026-06-04, while the expected
  // row has the entry's own day.
  f_.set_now(f_.now() + 3 * 86400);
  ASSERT_TRUE(retry_history_entry_transcription(*manager_, transcriber_, post_, failed.id).ok());
  EXPECT_EQ(transcriber_.loads, 1);
  ASSERT_EQ(transcriber_.received.size(), 8000u);
  EXPECT_NEAR(transcriber_.received[99], 99.0f / 200.0f, 1e-4);

  auto stored = **manager_->get_entry_by_id(failed.id);
  EXPECT_EQ(stored.transcription_text, "new words here");
  EXPECT_EQ(stored.timestamp, failed.timestamp);
  EXPECT_EQ(days(), std::vector<std::string>{"2026-06-01|1|3|3|500"});

  auto events = f_.emitter->payloads("history-update-payload");
  // The first event comes from saving the entry, the second from the retry.
  ASSERT_EQ(events.size(), 2u);
  // Converted to plain json, whose keys are sorted, so the comparison does not depend on key
  // order.
  EXPECT_EQ(events[1], nlohmann::json(nlohmann::ordered_json{{"action", "updated"},
                                                             {"entry", history::to_json(stored)}}));
}

// A recording of float samples with runs of NaN and infinite ones (one a faulty microphone gave,
// kept as a float file), and one written to a pipe with its lengths left at 0xFFFFFFFF: the first
// reaches the model with silence in their place and the log says how many, the second whole.
TEST_F(RetryTest, ARecordingWithNanRunsOrOpenLengthsIsTranscribedWhole) {
  auto failed = entry("");
  const auto path = f_.recordings() / failed.file_name;
  std::vector<float> samples(8000, 0.25f);
  // Indexes 1000 to 1799 make 800 bad samples: odd ones are NaN, even ones minus infinity. The
  // checks below look at both ends of the run and at the good neighbours 999 and 1800.
  for (size_t i = 1000; i < 1800; ++i) samples[i] = i % 2 ? std::numeric_limits<float>::quiet_NaN() : -HUGE_VALF;
  {
    // Written under the name the entry already stores, so the retry finds this file. The enclosing
    // block destroys the writer before the retry opens the path.
    auto file = audio::WavTrackFile::create(path, 16000);
    ASSERT_TRUE(file.ok()) << file.error();
    ASSERT_TRUE(file.value()->append(samples).ok());
  }
  // Has to exist before the retry, which logs the warning while it runs.
  testing_support::LogCapture log;
  ASSERT_TRUE(retry_history_entry_transcription(*manager_, transcriber_, post_, failed.id).ok());
  ASSERT_EQ(transcriber_.received.size(), 8000u);
  EXPECT_EQ(transcriber_.received[999], 0.25f);
  EXPECT_EQ(transcriber_.received[1000], 0.0f);
  EXPECT_EQ(transcriber_.received[1799], 0.0f);
  EXPECT_EQ(transcriber_.received[1800], 0.25f);
  EXPECT_TRUE(log.contains(failed.file_name + " holds 800 NaN or infinite samples; they were taken as silence"));

  auto again = entry("");
  const auto piped = f_.recordings() / again.file_name;
  std::string bytes = testing_support::read_file(piped);
  const auto data_at = audio::read_wav_data_extent(piped);
  ASSERT_TRUE(data_at.ok()) << data_at.error();
  // A WAV file keeps its overall length at byte 4 and the length of the samples in the four bytes
  // just before them; with a 44-byte header that is byte 40. Four equal bytes read the same in
  // either byte order.
  for (size_t at : {size_t{4}, static_cast<size_t>(data_at->data_offset - 4)}) bytes.replace(at, 4, "\xFF\xFF\xFF\xFF");
  testing_support::write_file(piped, bytes);
  ASSERT_TRUE(retry_history_entry_transcription(*manager_, transcriber_, post_, again.id).ok());
  ASSERT_EQ(transcriber_.received.size(), 8000u);
  EXPECT_NEAR(transcriber_.received[99], 99.0f / 200.0f, 1e-4);
}

TEST_F(RetryTest, EntryWithTextChangesButIsNotCountedAgain) {
  // Saving with a text already counted this entry, with the two words of "old text".
  auto done = entry("old text", true);
  ASSERT_TRUE(retry_history_entry_transcription(*manager_, transcriber_, post_, done.id).ok());
  auto stored = **manager_->get_entry_by_id(done.id);
  EXPECT_EQ(stored.transcription_text, "new words here");
  EXPECT_EQ(stored.post_processed_text, "Rewritten.");
  EXPECT_EQ(stored.post_process_prompt, "Clean up");
  // The post-processor gets the new transcript, and the request flag comes from the stored entry.
  EXPECT_EQ(post_.calls, (std::vector<std::pair<std::string, bool>>{{"new words here", true}}));
  // Still 2 words: the three of the new text neither replace nor add to them.
  EXPECT_EQ(days(), std::vector<std::string>{"2026-06-01|1|2|2|500"});
}

TEST_F(RetryTest, EntryWithoutPostProcessingLosesAnOldRewrite) {
  // The entry has a rewrite although none is requested, so the retry must write the absence over
  // it.
  auto e = entry("old", false, std::string("Old rewrite."));
  ASSERT_TRUE(retry_history_entry_transcription(*manager_, transcriber_, post_, e.id).ok());
  auto stored = **manager_->get_entry_by_id(e.id);
  EXPECT_EQ(stored.post_processed_text, std::nullopt);
  EXPECT_EQ(stored.post_process_prompt, std::nullopt);
}

TEST_F(RetryTest, FailuresLeaveTheEntryAsItWas) {
  struct Case {
    const char* name;
    std::function<int64_t(RetryTest&)> prepare;  // returns the id to retry
    std::string error_prefix;
  } cases[] = {
      {"missing entry", [](RetryTest&) { return int64_t{4242}; }, "History entry 4242 not found"},
      {"recording deleted",
       [](RetryTest& t) {
         auto e = t.entry("kept");
         std::filesystem::remove(t.f_.recordings() / e.file_name);
         return e.id;
       },
       "Failed to load audio: "},
      {"recording without samples",
       [](RetryTest& t) {
         // A valid file with no samples: it opens, and the retry stops at the frame count before
         // the model is loaded.
         history::testing::write_wav(t.f_.recordings() / "empty.wav", 0);
         return t.manager_->save_entry("empty.wav", "kept", false, std::nullopt, std::nullopt)->id;
       },
       "Recording has no audio samples"},
      {"no speech",
       [](RetryTest& t) {
         // An empty transcript is a successful result from the transcriber; the retry itself turns
         // it into an error.
         t.transcriber_.answer = std::string();
         return t.entry("kept").id;
       },
       "Recording contains no speech"},
      {"transcription error",
       [](RetryTest& t) {
         t.transcriber_.answer = make_error("Model not downloaded");
         return t.entry("kept").id;
       },
       "Model not downloaded"},
      // Cut by another program after it was opened: the reading comes up short, and the answer
      // the model gave for what it got is not taken for the whole.
      {"recording cut while it is read",
       [](RetryTest& t) {
         auto e = t.entry("kept");
         // The path is captured by value because the hook runs after prepare has returned and `e`
         // is gone.
         t.transcriber_.before_read = [path = t.f_.recordings() / e.file_name] {
           // The header takes 44 bytes and the samples 8000 * 2 = 16000. Keeping 6000 of those
           // leaves 3000 samples under a header that still promises 8000.
           std::filesystem::resize_file(path, 44 + 6000);
         };
         return e.id;
       },
       "Failed to load audio: "},
      {"transcription thread fails",
       [](RetryTest& t) {
         t.transcriber_.throw_text = "boom";
         return t.entry("kept").id;
       },
       "Transcription task panicked: boom"},
      // A history.db from elsewhere: the name leads out of the recordings folder to a recording
      // of someone else's, which is never read.
      {"stored name climbing out of the recordings",
       [](RetryTest& t) {
         // The file exists, so the refusal comes from the name and not from a missing recording.
         history::testing::write_wav(t.f_.data_dir() / "outside.wav", 8000);
         return t.manager_->save_entry("../outside.wav", "kept", false, std::nullopt, std::nullopt)->id;
       },
       "Failed to load audio: invalid file name ../outside.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the answer, hook and exception left by the case before. It has to come before
    // prepare, which sets them anew.
    transcriber_ = FakeTranscriber();
    int64_t id = c.prepare(*this);
    auto before = manager_->get_entry_by_id(id);
    // Counted after prepare, since saving an entry emits an event of its own.
    size_t events = f_.emitter->events().size();
    auto st = retry_history_entry_transcription(*manager_, transcriber_, post_, id);
    ASSERT_FALSE(st.ok());
    // Only the start is compared; for some cases the rest is detail from the file reading.
    EXPECT_EQ(st.error().substr(0, c.error_prefix.size()), c.error_prefix) << st.error();
    // Only the cut recording sets this hook, so it marks that case.
    if (transcriber_.before_read) {
      EXPECT_NE(st.error().find(": the file is truncated: its header gives 16000 bytes of samples, the file holds 6000"),
                std::string::npos)
          << st.error();
    }
    // The stored row is as it was; its length is what the recording's header gives now (one case
    // cuts the file itself).
    ASSERT_TRUE(before.ok());
    // For the unknown id both lookups give an empty optional, so the same comparison covers it.
    std::optional<history::HistoryEntry> want = *before;
    if (want) want->duration_ms = history::recording_length_ms(f_.recordings(), want->file_name);
    EXPECT_EQ(*manager_->get_entry_by_id(id), want);
    EXPECT_EQ(f_.emitter->events().size(), events);
  }
  EXPECT_TRUE(std::filesystem::exists(f_.data_dir() / "outside.wav"));
}

}  // namespace
}  // namespace velto::commands
