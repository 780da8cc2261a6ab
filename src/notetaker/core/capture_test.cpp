/*
 * Checks the capture from the bottom up: sample conversion, the recording clock, the live feed and
 * the track writer each alone, then whole captures on a real thread against the rig's fake sound
 * server. In the whole-capture tests a case prepares the rig, CaptureRun::begin spawns the thread
 * and waits for its answer, feed_reaches waits until queued audio has come through, and
 * CaptureHandle::finish joins the thread before the finished files are read. Recording time moves
 * only when a test advances the rig's clock, so padding and durations are exact sample counts.
 * Thread progress is awaited in real time by polling, because the capture works in parallel with
 * the test.
 */
#include "notetaker/core/capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "notetaker/core/testing/notetaker_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "support/log_capture.h"

namespace velto::notetaker {
namespace {

namespace fs = std::filesystem;
namespace audio = platform::audio;
using namespace std::chrono_literals;
using platform::audio::testing::read_wav;
using testing::TestClock;

// Lays the values out back to back in host byte order, the form in which a device buffer reaches
// mono_from_device as an untyped pointer. An empty list gives an empty vector.
template <class T>
std::vector<unsigned char> bytes_of(std::initializer_list<T> values) {
  std::vector<unsigned char> out(values.size() * sizeof(T));
  size_t i = 0;
  for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
  return out;
}

TEST(CaptureConversion, DeviceSamplesBecomeMonoFloats) {
  struct Case {
    const char* what;
    audio::SampleFormat format;
    std::vector<unsigned char> data;
    // Counts single interleaved values, neither bytes nor frames: 4 samples with 2 channels give 2
    // mono results.
    size_t samples;
    uint16_t channels;
    std::vector<float> expected;
  };
  // Integers are scaled by half their range: 16384 / 32768 = 0.5 for I16, and U16 is first shifted
  // by its mid-scale, so 49152 becomes (49152 - 32768) / 32768 = 0.5. Floats are not clamped,
  // which is why -2.0 must come back as -2.0. In the odd-count case the last frame is divided by
  // the one sample it has, giving 0.9 and not 0.45.
  const std::vector<Case> cases = {
      {"signed 16-bit", audio::SampleFormat::I16, bytes_of<int16_t>({-32768, 16384, 0}), 3, 1, {-1.0f, 0.5f, 0.0f}},
      {"unsigned 16-bit: mid-scale is silence", audio::SampleFormat::U16, bytes_of<uint16_t>({32768, 0, 49152}), 3, 1,
       {0.0f, -1.0f, 0.5f}},
      {"signed 32-bit", audio::SampleFormat::I32, bytes_of<int32_t>({INT32_MIN, 1 << 30}), 2, 1, {-1.0f, 0.5f}},
      {"float as it is", audio::SampleFormat::F32, bytes_of<float>({0.25f, -2.0f}), 2, 1, {0.25f, -2.0f}},
      {"double narrowed", audio::SampleFormat::F64, bytes_of<double>({0.125, -0.75}), 2, 1, {0.125f, -0.75f}},
      {"stereo frames are the mean of their two samples", audio::SampleFormat::F32,
       bytes_of<float>({0.2f, 0.4f, -1.0f, 1.0f}), 4, 2, {0.3f, 0.0f}},
      {"an odd count leaves a last frame of one sample", audio::SampleFormat::F32, bytes_of<float>({0.2f, 0.4f, 0.9f}),
       3, 2, {0.3f, 0.9f}},
      {"zero channels count as one", audio::SampleFormat::F32, bytes_of<float>({0.5f}), 1, 0, {0.5f}},
      {"an empty buffer", audio::SampleFormat::I16, {}, 0, 2, {}},
  };
  for (const auto& c : cases) {
    auto mono = mono_from_device(c.format, c.data.data(), c.samples, c.channels);
    ASSERT_TRUE(mono.ok()) << c.what;
    ASSERT_EQ(mono->size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_FLOAT_EQ((*mono)[i], c.expected[i]) << c.what << " #" << i;
  }
  // The format is refused even with no samples to convert, unlike the empty I16 buffer above,
  // which succeeds with an empty result.
  auto refused = mono_from_device(audio::SampleFormat::I24, nullptr, 0, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "unsupported sample format I24");
}

// In total 1500 + 10000 + 250 = 11750 ms pass on the clock; taking off the 10000 ms pause leaves
// the 1750 ms expected at the end. The second pause must not restart the pause, and the second
// resume must not add its length again.
TEST(RecordingClockTest, PausedTimeIsNotRecordingTime) {
  auto clock = std::make_shared<TestClock>();
  RecordingClock rc(clock);
  clock->advance(1500ms);
  EXPECT_EQ(rc.elapsed_ms(), 1500);
  EXPECT_TRUE(rc.pause());
  EXPECT_FALSE(rc.pause()) << "already paused";
  clock->advance(10s);
  EXPECT_TRUE(rc.paused());
  EXPECT_EQ(rc.elapsed_ms(), 1500) << "does not grow while paused";
  EXPECT_TRUE(rc.resume());
  EXPECT_FALSE(rc.resume());
  clock->advance(250ms);
  EXPECT_EQ(rc.elapsed_ms(), 1750);
  EXPECT_EQ(rc.elapsed(), 1750ms);
}

TEST(SampleFeedTest, KeepsSamplesOnlyWhileActive) {
  SampleFeed feed;
  // Pushed before the feed is active, so these samples are dropped for good: they must not turn up
  // in the take that follows activation.
  feed.push(std::vector<float>{1, 2});
  EXPECT_TRUE(feed.take().empty());
  feed.active = true;
  feed.push(std::vector<float>{1, 2});
  feed.push_silence(2);
  EXPECT_EQ(feed.take(), (std::vector<float>{1, 2, 0, 0}));
  // take empties the feed, so a second call right after it finds nothing.
  EXPECT_TRUE(feed.take().empty());
}

TEST(TrackWriterTest, KeepsTheTrackOnTheClock) {
  // A rate of 1000 Hz: half a second is 500 samples.
  struct Step {
    const char* what;
    std::chrono::milliseconds advance;
    // Zero selects pad_to_clock instead of write_chunk, which stands for a tick on which no audio
    // came.
    size_t chunk;     // samples written, or 0 for a padding tick
    // A running total: each step starts from the clock and file left by the one before, so the
    // order of the steps matters.
    uint64_t written;  // samples in the file afterwards
  };
  // At 1000 Hz one millisecond is one sample. In the first step the clock expects 2000 samples and
  // the chunk brings 100, so 1900 zeros go first. At 2500 ms the lag is exactly 500 and nothing is
  // added; at 2501 ms it is 501 and the whole gap is filled, not just the excess. The last step
  // expects 5501 with 3501 written: 1800 zeros plus the 200 samples of the chunk.
  const std::vector<Step> steps = {
      {"a first chunk 2 s late starts with silence up to the clock", 2000ms, 100, 2000},
      {"a lag of less than half a second gets no padding", 400ms, 0, 2000},
      {"exactly half a second behind: still none", 100ms, 0, 2000},
      {"a tick past half a second pads up to the clock", 1ms, 0, 2501},
      {"a chunk ahead of the clock is written as it is", 0ms, 1000, 3501},
      {"a late chunk fills the gap so that it ends on the clock", 3000ms, 200, 5501},
  };
  testing_support::TempDir dir;
  auto clock = std::make_shared<TestClock>();
  auto rc = std::make_shared<RecordingClock>(clock);
  auto feed = std::make_shared<SampleFeed>();
  // Without this the feed would discard everything and the final comparison with the file would
  // fail.
  feed->active = true;
  auto file = WavTrackFile::create(dir.path() / "t.wav", 1000);
  ASSERT_TRUE(file.ok());
  TrackWriter writer(std::move(file).value(), rc, feed, 1000);
  for (const auto& s : steps) {
    clock->advance(s.advance);
    Status st = s.chunk ? writer.write_chunk(std::vector<float>(s.chunk, 0.5f)) : writer.pad_to_clock();
    ASSERT_TRUE(st.ok()) << s.what;
    EXPECT_EQ(writer.written(), s.written) << s.what;
  }
  // finish also pads to the clock, but the track already stands at 5501 samples, so it adds none
  // here.
  ASSERT_TRUE(writer.finish().ok());
  auto wav = read_wav(dir.path() / "t.wav");
  ASSERT_EQ(wav.samples.size(), 5501u);
  // The 1900 zeros of the first step occupy indexes 0 to 1899, so these two checks pin the exact
  // border between silence and sound.
  EXPECT_EQ(wav.samples[1899], 0.0f);
  EXPECT_EQ(wav.samples[1900], 0.5f) << "the first chunk ends on the clock";
  EXPECT_EQ(feed->take().size(), 5501u) << "the live feed gets the same samples and silence";
}

// One capture over the rig's fake sound server, with its files in the rig's folder.
struct CaptureRun {
  // Must stay the first member: members are initialized in declaration order, and shared and dir
  // read the rig in their initializers. For the same reason shared has to come before handle.
  testing::NotetakerRig& rig;
  std::shared_ptr<CaptureShared> shared = std::make_shared<CaptureShared>(rig.clock);
  std::shared_ptr<StartResult> start = std::make_shared<StartResult>();
  // No function for orphaned threads is given, since the tests end their captures with finish,
  // which joins the thread.
  CaptureHandle handle{shared, nullptr};
  fs::path dir = rig.dir.path() / "meeting";

  // With make_dir false the meeting folder does not exist, so the capture cannot create me.wav in
  // it.
  explicit CaptureRun(testing::NotetakerRig& r, bool make_dir = true) : rig(r) {
    if (make_dir) fs::create_directories(dir);
    // Both feeds are activated before the thread exists, because samples pushed to an inactive
    // feed are lost and the tests use the feeds to see how far the capture has come.
    shared->mic_feed->active = true;
    shared->system_feed->active = true;
  }
  StartResult::Outcome begin(std::string& error) {
    CaptureContext ctx;
    std::shared_ptr<audio::AudioHost> host = rig.host;
    ctx.host_source = [host]() -> Result<std::shared_ptr<audio::AudioHost>> { return host; };
    ctx.start = start;
    ctx.dir = dir;
    ctx.shared = shared;
    ctx.clock = rig.clock;
    // Captures this, so the run has to outlive the capture thread. The time is read afresh on each
    // call, which lets a test move wall_ns during a recording.
    ctx.wall = [this] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(rig.wall_ns.load())); };
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(handle.spawn(std::move(ctx)).ok());
    // Real time: the capture opens at once on the fake server; the clock itself never moves.
    return start->wait(*rig.clock, kOpenWait, error);
  }
  // Waits (real time) until the feed has received `n` samples in all, collecting them.
  bool feed_reaches(SampleFeed& feed, std::vector<float>& got, size_t n) {
    // Gives up after 2000 rounds of 5 ms, about 10 seconds. take removes what it returns, so the
    // samples are gathered in got, and n is the total over all calls that share the same got: a
    // caller waiting for a second batch passes the sum of both.
    for (int i = 0; i < 2000 && got.size() < n; ++i) {
      auto more = feed.take();
      got.insert(got.end(), more.begin(), more.end());
      if (got.size() < n) std::this_thread::sleep_for(5ms);
    }
    return got.size() >= n;
  }
  // Measured on the rig's clock, which begin does not advance, so the wait ends by an answer or a
  // close and not by this limit.
  static constexpr std::chrono::hours kOpenWait{1};
};

// n counts frames, so the result holds n * channels values. Channels after the first have half the
// amplitude, so that a mean of the channels differs from a copy of either one.
std::vector<float> tone(size_t n, float amplitude, size_t channels = 1) {
  std::vector<float> out(n * channels);
  for (size_t i = 0; i < n; ++i)
    for (size_t c = 0; c < channels; ++c)
      out[i * channels + c] = amplitude * static_cast<float>(std::sin(0.05 * static_cast<double>(i))) * (c ? 0.5f : 1.0f);
  return out;
}

TEST(MeetingCapture, BothTracksLandInTheirFiles) {
  testing::NotetakerRig rig;
  CaptureRun run(rig);
  // Both last a tenth of a second: 4800 frames at 48000 Hz, and 4410 stereo frames (8820 values)
  // at 44100 Hz, which must shrink to 4410 mono samples.
  const auto me = tone(4800, 0.5f), them = tone(4410, 0.8f, 2);
  rig.host->queue_input(rig.mic, me);
  rig.host->queue_input(rig.speakers, them);
  std::string error;
  ASSERT_EQ(run.begin(error), StartResult::Outcome::Running) << error;
  std::vector<float> mic_got, system_got;
  ASSERT_TRUE(run.feed_reaches(*run.shared->mic_feed, mic_got, me.size()));
  ASSERT_TRUE(run.feed_reaches(*run.shared->system_feed, system_got, them.size() / 2));
  // Read with no further wait once the feeds are full, so these checks count on the levels and
  // sound times being stored before the samples reach the feed.
  EXPECT_GT(run.shared->levels.mic.load(), 0.0f);
  EXPECT_EQ(run.shared->levels.last_mic_sound_ms.load(), rig.wall_ns.load() / 1'000'000);
  EXPECT_EQ(run.shared->levels.last_system_sound_ms.load(), rig.wall_ns.load() / 1'000'000);
  EXPECT_EQ(run.shared->mic_feed->sample_rate.load(), 48000u);
  EXPECT_EQ(run.shared->system_feed->sample_rate.load(), 44100u);

  // Joins the thread, after which the files are complete and nothing writes to them while they are
  // read.
  auto result = run.handle.finish();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->me_path, run.dir / "me.wav");
  EXPECT_EQ(result->them_path, run.dir / "them.wav");
  EXPECT_FALSE(result->notice);
  EXPECT_EQ(result->duration_ms, 0u) << "the clock never moved";
  auto me_wav = read_wav(run.dir / "me.wav"), them_wav = read_wav(run.dir / "them.wav");
  EXPECT_EQ(me_wav.sample_rate, 48000);
  EXPECT_EQ(them_wav.sample_rate, 44100);
  EXPECT_EQ(them_wav.channels, 1);
  // Exact equality holds because mono float samples pass through unchanged; the averaged system
  // track below is compared with a rounding tolerance instead.
  EXPECT_EQ(me_wav.samples, me);
  ASSERT_EQ(them_wav.samples.size(), them.size() / 2);
  for (size_t i = 0; i < them_wav.samples.size(); ++i)
    ASSERT_FLOAT_EQ(them_wav.samples[i], (them[2 * i] + them[2 * i + 1]) / 2) << "frame " << i;
  EXPECT_EQ(rig.host->built_configs(rig.mic).at(0).format, audio::SampleFormat::F32);
}

TEST(MeetingCapture, TracksFollowRecordingTimeAcrossPausesAndSilence) {
  testing::NotetakerRig rig;
  CaptureRun run(rig);
  std::string error;
  ASSERT_EQ(run.begin(error), StartResult::Outcome::Running) << error;
  // Different lengths and amplitudes make it possible to tell which buffer a stretch of the file
  // came from.
  const auto a = tone(4800, 0.5f), b = tone(9600, 0.9f), c = tone(2400, 0.3f);
  std::vector<float> got;
  rig.host->queue_input(rig.mic, a);
  ASSERT_TRUE(run.feed_reaches(*run.shared->mic_feed, got, a.size()));

  // Paused for 10 s: what arrives meanwhile is dropped and the clock stands still.
  ASSERT_TRUE(run.shared->clock->pause());
  rig.host->queue_input(rig.mic, b);
  // The paused buffer has to be consumed before the clock resumes; otherwise it could be handled
  // after the resume and be recorded.
  ASSERT_TRUE(rig.host->wait_drained(rig.mic));
  rig.clock->advance(10s);
  ASSERT_TRUE(run.shared->clock->resume());
  rig.host->queue_input(rig.mic, c);
  // got still holds the first tone, so the target is the total 4800 + 2400 = 7200 samples.
  ASSERT_TRUE(run.feed_reaches(*run.shared->mic_feed, got, a.size() + c.size()));
  EXPECT_EQ(got.size(), a.size() + c.size()) << "nothing of the paused part";

  // Five seconds of recording in which the speakers play nothing: the ticks fill "them.wav".
  rig.clock->advance(5s);
  std::vector<float> silence;
  ASSERT_TRUE(run.feed_reaches(*run.shared->system_feed, silence, 5 * 44100));
  auto result = run.handle.finish();
  ASSERT_TRUE(result.ok()) << result.error();
  // The clock moved 15 s in all, but the 10 s of the pause do not count.
  EXPECT_EQ(result->duration_ms, 5000u);
  auto me_wav = read_wav(run.dir / "me.wav"), them_wav = read_wav(run.dir / "them.wav");
  EXPECT_EQ(me_wav.samples.size(), 5u * 48000) << "padded to the clock when it finished";
  EXPECT_EQ(them_wav.samples.size(), 5u * 44100);
  EXPECT_EQ(std::vector<float>(me_wav.samples.begin(), me_wav.samples.begin() + 4800), a);
  // The third tone follows the first directly at sample 4800: no recording time passed between
  // them, so the pause leaves neither sound nor silence in the track.
  EXPECT_EQ(std::vector<float>(me_wav.samples.begin() + 4800, me_wav.samples.begin() + 7200), c);
  EXPECT_EQ(me_wav.samples.back(), 0.0f);
  EXPECT_EQ(run.shared->levels.system.load(), 0.0f);
}

// The length the header of a WAV file declares for its samples, in bytes.
uint32_t declared_data_bytes(const fs::path& path) {
  // Finds the first "data" chunk id and reads the 4-byte length that follows it. A file that is
  // missing the id or too short gives 0, which lets callers poll a file while it is still being
  // written.
  const std::string bytes = testing_support::read_file(path);
  const size_t at = bytes.find("data");
  uint32_t n = 0;
  if (at != std::string::npos && at + 8 <= bytes.size()) std::memcpy(&n, bytes.data() + at + 4, 4);
  return n;
}

TEST(MeetingCapture, HeadersFollowTheAudioOnEveryTick) {
  testing::NotetakerRig rig;
  CaptureRun run(rig);
  std::string error;
  ASSERT_EQ(run.begin(error), StartResult::Outcome::Running) << error;
  const auto me = tone(4800, 0.5f);
  rig.host->queue_input(rig.mic, me);
  std::vector<float> got;
  ASSERT_TRUE(run.feed_reaches(*run.shared->mic_feed, got, me.size()));
  EXPECT_EQ(declared_data_bytes(run.dir / "me.wav"), 0u) << "no tick yet: the header is as it was created";
  // Past the 500 ms tick: both headers now say what the files hold, though nothing is finished.
  rig.clock->advance(600ms);
  for (int i = 0; i < 4000 && declared_data_bytes(run.dir / "me.wav") != me.size() * 4; ++i)
    std::this_thread::sleep_for(1ms);
  // Only the 4800 real samples are declared, with no padding: at 600 ms the track should hold
  // 28800, so it lags by 24000, which is exactly half a second at 48000 Hz and not more. A longer
  // advance would pad this track and change the number.
  EXPECT_EQ(declared_data_bytes(run.dir / "me.wav"), me.size() * 4);
  // Polled separately, since the header of one track being up to date says nothing about the
  // other. With 0 samples written against 0.6 * 44100 = 26460 expected, this lag is over half a
  // second and is padded.
  for (int i = 0; i < 4000 && declared_data_bytes(run.dir / "them.wav") == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(declared_data_bytes(run.dir / "them.wav"), 26460u * 4) << "padded to 0.6 s and declared";
  ASSERT_TRUE(run.handle.finish().ok());
}

TEST(MeetingCapture, OutputSideFailuresLeaveAMicrophoneOnlyRecording) {
  struct Case {
    const char* what;
    std::function<void(testing::NotetakerRig&)> setup;
    std::string notice;
    // Whether a warning is logged: a refused loopback is reported, while having no output device
    // only produces the notice.
    bool warned;
  };
  const std::vector<Case> cases = {
      {"no output device", [](auto& rig) { rig.host->set_default_output(std::nullopt); }, kNoOutputNotice, false},
      {"loopback refused", [](auto& rig) { rig.host->fail_build(rig.speakers, "Access denied"); },
       "Couldn't record the computer's sound (Access denied). Only your microphone was recorded. On a Mac this needs "
       "macOS 14.6 or later and the \"System Audio Recording\" permission.",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Created anew for each case, so a warning logged by one case cannot satisfy or break the
    // check of another.
    testing_support::LogCapture log;
    testing::NotetakerRig rig;
    // Has to run before begin, as the capture opens its streams as soon as its thread starts.
    c.setup(rig);
    CaptureRun run(rig);
    std::string error;
    ASSERT_EQ(run.begin(error), StartResult::Outcome::Running) << error;
    auto result = run.handle.finish();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result->them_path);
    EXPECT_EQ(result->notice, c.notice);
    EXPECT_TRUE(fs::exists(run.dir / "me.wav"));
    EXPECT_FALSE(fs::exists(run.dir / "them.wav"));
    // Compares in both directions, so the case without an output device also proves that the
    // warning is absent.
    EXPECT_EQ(log.contains("Notetaker: system audio unavailable: Access denied"), c.warned);
    EXPECT_TRUE(log.contains("Notetaker recording: mic 48000 Hz, system off"));
  }
}

TEST(MeetingCapture, MicrophoneFailuresAreTheStartsAnswer) {
  struct Case {
    const char* what;
    std::function<void(testing::NotetakerRig&)> setup;
    bool make_dir;
    StartResult::Outcome outcome;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no default microphone", [](auto& rig) { rig.host->set_default_input(std::nullopt); }, true,
       StartResult::Outcome::Failed, "No microphone found"},
      {"microphone stream refused", [](auto& rig) { rig.host->fail_build(rig.mic, "Device busy"); }, true,
       StartResult::Outcome::Failed, "Could not open the microphone: Device busy"},
      {"microphone does not start", [](auto& rig) { rig.host->fail_play_stream(rig.mic, "stream died"); }, true,
       StartResult::Outcome::Failed, "Could not open the microphone: stream died"},
      {"me.wav cannot be created: no answer, the channel closes", [](auto&) {}, false, StartResult::Outcome::Closed,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::NotetakerRig rig;
    c.setup(rig);
    CaptureRun run(rig, c.make_dir);
    std::string error;
    EXPECT_EQ(run.begin(error), c.outcome);
    EXPECT_EQ(error, c.error);
    // A failed start still leaves a thread to join, and its result repeats the error that the
    // starter was given.
    auto result = run.handle.finish();
    ASSERT_FALSE(result.ok());
    // When the file cannot be created the start gives no text, so only the failure itself is
    // checked, not the wording of the writer's error.
    if (!c.error.empty()) {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_FALSE(fs::exists(run.dir / "me.wav"));
    // Meaningful only after finish: once the thread is joined, no stream can still be on its way
    // to being closed.
    EXPECT_EQ(rig.host->running_streams(), 0) << "every stream was dropped";
  }
}

TEST(MeetingCapture, SoundThresholdAndBrokenSamples) {
  testing::NotetakerRig rig;
  CaptureRun run(rig);
  std::string error;
  ASSERT_EQ(run.begin(error), StartResult::Outcome::Running) << error;
  auto& levels = run.shared->levels;
  std::vector<float> got;

  // 4 x RMS of 0.0149 stays under 0.06: not a sound.
  rig.host->queue_input(rig.speakers, std::vector<float>(2 * 512, 0.0149f));
  ASSERT_TRUE(run.feed_reaches(*run.shared->system_feed, got, 512));
  EXPECT_EQ(levels.last_system_sound_ms.load(), 0);
  // Exactly 0.06 counts.
  rig.wall_ns += 1'000'000'000;
  rig.host->queue_input(rig.speakers, std::vector<float>(2 * 512, 0.015f));
  // A total of 1024, because got already holds the 512 samples of the quieter buffer.
  ASSERT_TRUE(run.feed_reaches(*run.shared->system_feed, got, 1024));
  EXPECT_EQ(levels.last_system_sound_ms.load(), rig.wall_ns.load() / 1'000'000);

  // A NaN does not poison the meter, but it reaches the file.
  std::vector<float> mic(4800, 0.2f);
  mic[10] = std::nanf("");
  rig.host->queue_input(rig.mic, mic);
  std::vector<float> mic_got;
  ASSERT_TRUE(run.feed_reaches(*run.shared->mic_feed, mic_got, mic.size()));
  EXPECT_TRUE(std::isfinite(levels.mic.load()));
  ASSERT_TRUE(run.handle.finish().ok());
  auto wav = read_wav(run.dir / "me.wav");
  // Guards the index below and shows that the broken sample was neither dropped nor followed by
  // padding.
  ASSERT_EQ(wav.samples.size(), mic.size());
  // Tested with isnan because a NaN is not equal even to itself, so comparing the whole vectors
  // would fail.
  EXPECT_TRUE(std::isnan(wav.samples[10]));
}

}  // namespace
}  // namespace velto::notetaker
