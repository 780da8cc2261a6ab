#include "audio_toolkit/audio/recorder/audio_recorder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio_toolkit/vad/earshot_vad.h"
#include "audio_toolkit/vad/silero_vad.h"
#include "audio_toolkit/vad/vad_gate.h"
#include "models/trained_words/trained_words.h"
#include "platform/audio/fake_host.h"
#include "platform/audio/speech_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/clock.h"

namespace velto::audio {
namespace {

using pa::SampleFormat;
using namespace std::chrono_literals;

std::unique_ptr<VoiceActivityDetector> silero_gate() {
  auto vad = SileroVad::create(VELTO_SILERO_VAD_MODEL);
  EXPECT_TRUE(vad.ok()) << vad.error();
  return std::make_unique<VadGate>(std::move(vad).value(), vad_frames_for_ms(450, 480), vad_frames_for_ms(450, 480),
                                   vad_frames_for_ms(60, 480));
}

AudioRecorder::Options gated_options(std::unique_ptr<VoiceActivityDetector> gate) {
  AudioRecorder::Options o;
  o.frame_size = gate->frame_size();
  o.detector = std::make_shared<SharedDetector>(std::move(gate));
  o.normal_hangover = vad_frames_for_ms(450, o.frame_size);
  o.long_hangover = vad_frames_for_ms(1650, o.frame_size);
  return o;
}

pa::FakeInputOptions device(uint32_t rate, uint16_t channels, SampleFormat format = SampleFormat::F32) {
  pa::FakeInputOptions o;
  o.default_config = {channels, rate, std::nullopt, format};
  o.buffer_frames = 512;
  // Eight times faster than real time: a worker held back by a loaded machine still has a
  // quarter of a second before its two seconds of ring fill up.
  o.period = std::chrono::microseconds(rate == 0 ? 1000 : 1'000'000 * 512 / 8 / rate);
  return o;
}

// Start, play the audio through the fake microphone, stop.
std::vector<float> record(pa::FakeAudioHost& host, pa::DeviceId mic, AudioRecorder& rec, const std::vector<float>& audio,
                          uint8_t mode) {
  auto first = rec.start(mode);
  EXPECT_TRUE(first.ok());
  host.queue_input(mic, audio);
  EXPECT_TRUE(host.wait_drained(mic));
  if (!audio.empty()) {
    EXPECT_TRUE(first->recv().has_value());
  }
  auto samples = rec.stop();
  EXPECT_TRUE(samples.ok()) << samples.error();
  return samples.ok() ? *samples : std::vector<float>{};
}

// What the recorder must produce for mono device-rate audio: the same steps, offline.
std::vector<float> offline_reference(const std::vector<float>& mono, uint32_t rate, std::unique_ptr<VoiceActivityDetector> gate) {
  auto r = StreamResampler::create(rate, 30ms);
  EXPECT_TRUE(r.ok());
  RecorderWorkerState st(std::move(r).value(), rate);
  st.start_mode = 1;
  if (gate) {
    gate->set_hangover(vad_frames_for_ms(450, 480));
    st.detector = std::make_shared<SharedDetector>(std::move(gate));
  } else {
    st.start_mode = 0;
  }
  process_capture_chunk(st, false, mono);
  finish_resampler(st);
  return st.recording;
}

std::vector<float> downmix(const std::vector<float>& interleaved, int channels) {
  std::vector<float> out(interleaved.size() / channels);
  for (size_t f = 0; f < out.size(); ++f) {
    float sum = -0.0f;
    for (int c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    out[f] = sum / static_cast<float>(channels);
  }
  return out;
}

class SpokenWavThroughTheMicrophone : public ::testing::TestWithParam<std::pair<int, int>> {};

// The recording is 16 kHz mono and holds exactly the regions the gate released: the same audio
// resampled and gated offline gives the same samples, and the trained model hears in them the
// words spoken, whatever the device's rate and channels.
TEST_P(SpokenWavThroughTheMicrophone, ComesOutAsGated16kMono) {
  const auto [rate, channels] = GetParam();
  testing_support::TempDir dir;
  const std::string spoken = "open the new file and save it";
  auto path = platform::audio::testing::make_speech_wav(dir.path(), "s", spoken, rate, channels, 0.8);
  ASSERT_FALSE(path.empty());
  auto wav = platform::audio::testing::read_wav(path);
  ASSERT_EQ(wav.sample_rate, rate);
  ASSERT_EQ(wav.channels, channels);

  pa::FakeAudioHost host;
  auto mic = host.add_input_device("Fake mic", device(rate, static_cast<uint16_t>(channels)));
  std::vector<float> live;
  auto opts = gated_options(silero_gate());
  opts.sample_callback = std::make_shared<SampleCallback>([&](std::span<const float> s) { live.insert(live.end(), s.begin(), s.end()); });
  AudioRecorder rec(host, opts);
  ASSERT_TRUE(rec.open(InputDevice{mic, true}).ok());
  auto got = record(host, mic, rec, wav.samples, 1);

  const auto mono = downmix(wav.samples, channels);
  auto want = offline_reference(mono, rate, silero_gate());
  const size_t ungated = offline_reference(mono, rate, nullptr).size();
  EXPECT_EQ(got, want);
  EXPECT_EQ(live, got);
  EXPECT_EQ(got.size() % 480, 0u);
  // Speech was kept, and the silent padding at both ends (0.8 s each) was mostly dropped.
  EXPECT_GT(got.size(), 16000u / 2);
  EXPECT_LT(got.size() + 16000, ungated);
  EXPECT_EQ(trained_words::transcribe(got), spoken);
}

INSTANTIATE_TEST_SUITE_P(Rates, SpokenWavThroughTheMicrophone,
                         ::testing::Values(std::pair{44100, 2}, std::pair{48000, 1}, std::pair{48000, 2},
                                           std::pair{44100, 1}, std::pair{8000, 1}, std::pair{16000, 1}),
                         [](const auto& info) {
                           return std::to_string(info.param.first) + "Hz_" + std::to_string(info.param.second) + "ch";
                         });

TEST(RecorderWorker, EarshotGateMatchesTheOfflineGate) {
  testing_support::TempDir dir;
  auto path = platform::audio::testing::make_speech_wav(dir.path(), "e", "call me tomorrow morning", 48000, 1, 0.8);
  ASSERT_FALSE(path.empty());
  auto wav = platform::audio::testing::read_wav(path);
  auto earshot_gate = [] {
    return std::make_unique<VadGate>(std::make_unique<EarshotVad>(), vad_frames_for_ms(450, 256),
                                     vad_frames_for_ms(450, 256), vad_frames_for_ms(60, 256));
  };
  pa::FakeAudioHost host;
  auto mic = host.add_input_device("Fake mic", device(48000, 1));
  AudioRecorder rec(host, gated_options(earshot_gate()));
  ASSERT_TRUE(rec.open(std::nullopt).ok());
  auto got = record(host, mic, rec, wav.samples, 1);

  auto r = StreamResampler::create(48000, 16ms);
  ASSERT_TRUE(r.ok());
  RecorderWorkerState st(std::move(r).value(), 48000);
  auto gate = earshot_gate();
  gate->set_hangover(vad_frames_for_ms(450, 256));
  st.detector = std::make_shared<SharedDetector>(std::move(gate));
  process_capture_chunk(st, false, wav.samples);
  finish_resampler(st);
  EXPECT_EQ(got, st.recording);
  EXPECT_EQ(got.size() % 256, 0u);
  EXPECT_GT(got.size(), 16000u / 2);
  EXPECT_LT(got.size() + 16000, wav.samples.size() / 3);
}

TEST(RecorderWorker, UngatedSixteenKilohertzIsBitExact) {
  pa::FakeAudioHost host;
  auto mic = host.add_input_device("I16 mic", device(16000, 1, SampleFormat::I16));
  AudioRecorder rec(host, gated_options(silero_gate()));
  ASSERT_TRUE(rec.open(std::nullopt).ok());
  std::vector<float> audio(16000 + 123);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(std::lround(8000 * std::sin(i * 0.01))) / 32768.0f;
  auto got = record(host, mic, rec, audio, 0);
  ASSERT_EQ(got.size(), (audio.size() + 479) / 480 * 480);
  for (size_t i = 0; i < audio.size(); ++i) ASSERT_EQ(got[i], audio[i]) << i;
  for (size_t i = audio.size(); i < got.size(); ++i) ASSERT_EQ(got[i], 0.0f);
  // A second recording on the same stream starts afresh.
  auto again = record(host, mic, rec, std::vector<float>(480, 0.25f), 0);
  ASSERT_EQ(again.size(), 480u);
  EXPECT_EQ(again[0], 0.25f);
}

// A stop says what the microphone delivered before the voice gate kept or dropped any of it: a
// quiet room the gate drops entirely is sound, digital silence and a microphone that sent
// nothing are not. Each recording counts afresh.
TEST(RecorderWorker, AStopSaysWhatTheMicrophoneDeliveredBeforeTheGate) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    uint64_t input_samples;
    float peak;
    bool silent;
  };
  std::vector<float> room(48000);
  uint32_t noise = 12345;
  for (float& x : room) {
    noise = noise * 1664525u + 1013904223u;
    x = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.02f;
  }
  float room_peak = 0;
  for (float x : room) room_peak = std::max(room_peak, std::fabs(x));
  const Case cases[] = {
      {"a quiet room", room, 48000, room_peak, false},
      {"digital silence", std::vector<float>(48000, 0.0f), 48000, 0.0f, true},
      {"a sound server's dither", std::vector<float>(48000, 2.0f / 32768.0f), 48000, 2.0f / 32768.0f, true},
      {"nothing", {}, 0, 0.0f, true},
  };
  pa::FakeAudioHost host;
  auto mic = host.add_input_device("Mic", device(48000, 1));
  AudioRecorder rec(host, gated_options(silero_gate()));
  ASSERT_TRUE(rec.open(std::nullopt).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = rec.start(1);
    ASSERT_TRUE(first.ok());
    host.queue_input(mic, c.audio);
    ASSERT_TRUE(host.wait_drained(mic));
    if (!c.audio.empty()) {
      ASSERT_TRUE(first->recv().has_value());
    }
    CaptureSummary heard;
    auto samples = rec.stop(&heard);
    ASSERT_TRUE(samples.ok()) << samples.error();
    EXPECT_TRUE(samples->empty()) << "the gate keeps no speech of it";
    EXPECT_EQ(heard.input_samples, c.input_samples);
    EXPECT_FLOAT_EQ(heard.peak, c.peak);
    EXPECT_EQ(heard.silent(), c.silent);
  }
}

TEST(RecorderWorker, RefusesADeviceRateItCannotResampleBeforeReportingTheOpen) {
  struct Case {
    uint32_t rate;
    const char* message_part;
  } cases[] = {{4'000'037, "Failed to create resampler"}, {0, "Failed to build input stream"}};
  for (const auto& c : cases) {
    pa::FakeAudioHost host;
    auto mic = host.add_input_device("Odd mic", device(c.rate, 1));
    AudioRecorder rec(host, {});
    Status st = rec.open(InputDevice{mic, false});
    ASSERT_FALSE(st.ok()) << c.rate;
    EXPECT_NE(st.error().find(c.message_part), std::string::npos) << st.error();
    EXPECT_NE(st.error().find(std::to_string(c.rate) + " Hz"), std::string::npos) << st.error();
    EXPECT_FALSE(rec.has_worker());
    EXPECT_EQ(host.running_streams(), 0);
    std::lock_guard lock(rec.config_cache()->mu);
    EXPECT_FALSE(rec.config_cache()->entry.has_value());
  }
}

TEST(RecorderWorker, CommandsNeedAnOpenRecorder) {
  pa::FakeAudioHost host;
  AudioRecorder rec(host, {});
  EXPECT_EQ(rec.start(1).error(), "Recorder is not open");
  EXPECT_EQ(rec.stop().error(), "Recorder is not open");
  host.set_default_input(std::nullopt);
  EXPECT_EQ(rec.open(std::nullopt).error(), "No input device found");
}

TEST(RecorderWorker, RestartClosesTheEarlierWaiter) {
  pa::FakeAudioHost host;
  auto mic = host.add_input_device("Mic", device(48000, 1));
  AudioRecorder rec(host, {});
  ASSERT_TRUE(rec.open(InputDevice{mic, true}).ok());
  auto first = rec.start(0);
  auto second = rec.start(0);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_FALSE(first->recv().has_value());  // closed without a message
  host.queue_input(mic, std::vector<float>(4800, 0.1f));
  EXPECT_TRUE(second->recv().has_value());
  ASSERT_TRUE(host.wait_drained(mic));
  auto got = rec.stop();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1920u);  // 1600 samples + 171 of delay, padded to whole frames
}

TEST(RecorderWorker, StalledDeviceEndsTheWorkerAndKeepsTheSamples) {
  pa::FakeAudioHost host;
  auto mic = host.add_input_device("Mic", device(16000, 1));
  auto opts = AudioRecorder::Options{};
  opts.pause_timeout = 150ms;
  AudioRecorder rec(host, opts);
  ASSERT_TRUE(rec.open(InputDevice{mic, true}).ok());
  auto first = rec.start(0);
  host.queue_input(mic, std::vector<float>(960, 0.5f));
  ASSERT_TRUE(host.wait_drained(mic));
  host.set_stalled(mic, true);
  auto got = rec.stop();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 960u);
  EXPECT_TRUE(rec.stream_error()->load());
  EXPECT_TRUE(rec.is_dead());
  // The next open rebuilds the stream with a new worker.
  host.set_stalled(mic, false);
  ASSERT_TRUE(rec.open(InputDevice{mic, true}).ok());
  EXPECT_FALSE(rec.is_dead());
  EXPECT_EQ(host.running_streams(), 1);
}

TEST(RecorderWorker, StreamErrorMarksTheRecorderDead) {
  pa::FakeAudioHost host;
  auto mic = host.add_input_device("Mic", device(48000, 2));
  AudioRecorder rec(host, {});
  ASSERT_TRUE(rec.open(InputDevice{mic, true}).ok());
  EXPECT_FALSE(rec.is_dead());
  host.raise_stream_error(mic, "device gone");
  EXPECT_TRUE(rec.is_dead());
  rec.shutdown();
  EXPECT_FALSE(rec.device().has_value());
  EXPECT_EQ(host.running_streams(), 0);
}

TEST(RecorderWorker, LevelCallbackFollowsTheVoice) {
  pa::FakeAudioHost host;
  auto mic = host.add_input_device("Mic", device(48000, 1));
  std::mutex mu;
  std::vector<float> levels;
  AudioRecorder::Options opts;
  opts.level_callback = std::make_shared<LevelCallback>([&](float l) {
    std::lock_guard lock(mu);
    levels.push_back(l);
  });
  AudioRecorder rec(host, opts);
  ASSERT_TRUE(rec.open(InputDevice{mic, true}).ok());
  std::vector<float> tone(48000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.3 * std::sin(i * 0.05));
  record(host, mic, rec, tone, 0);
  std::lock_guard lock(mu);
  ASSERT_FALSE(levels.empty());
  EXPECT_GT(levels.back(), 0.4f);
  for (float l : levels) EXPECT_TRUE(l >= 0.0f && l <= 1.0f);
}

// A stop keeps reading until the samples cover its moment while the stream still hands over a
// backlog: a sound server that delivers the first seconds of a new stream late, all at once,
// loses nothing of them. A stream that keeps time after a late start (its first moments were
// never captured) or went quiet is not waited for; one that never delivers, only so long. A
// backlog that comes in pieces is read until it reaches the stop but for the stop's slack: the
// end of the last word is kept.
TEST(RecorderWorker, AStopWaitsForABacklogThatCoversIt) {
  struct Delivery {
    std::chrono::milliseconds at;  // into the two seconds the user speaks
    size_t samples;
  };
  struct Case {
    const char* name;
    std::vector<Delivery> before_stop;
    size_t late;                       // samples that come only once the stop waits
    size_t piece;                      // 0: they come at once; else this many per tick of its wait
    size_t kept;                       // what the recording holds (before its padding to whole frames)
    std::chrono::milliseconds waited;  // of the clock's time, by the stop
    size_t held = 0;                   // samples the service holds at the stop, handed over `piece` a tick
  };
  std::vector<Delivery> keeping_time;
  for (int i = 1; i <= 10; ++i) keeping_time.push_back({std::chrono::milliseconds(1000 + 100 * i), 1440});
  // Keeps time for half a second (its least delay is none), holds the rest back, and has begun
  // handing it over when the stop comes.
  std::vector<Delivery> held_back;
  for (int i = 1; i <= 8; ++i) held_back.push_back({std::chrono::milliseconds(60 * i), 960});
  held_back.push_back({1950ms, 4800});
  const Case cases[] = {
      {"the whole recording arrives late", {}, 32640, 0, 32640, 1ms},
      {"a backlog under way at the stop", {{1950ms, 16320}}, 16320, 0, 32640, 1ms},
      // 20 ms a tick: after 60 ticks the samples reach the stop but for 20 ms.
      {"a backlog that comes in pieces", held_back, 20160, 320, 32000, 60ms},
      {"a stream that keeps time after a late start", keeping_time, 0, 0, 14400, 0ms},
      {"a stream that kept up and went quiet", {{0ms, 16320}}, 0, 0, 16320, 0ms},
      {"a stream that never delivers", {}, 0, 0, 0, kLateSamplesLimit},
      // The reader fell 1.5 s behind and gets the rest at the pace it was spoken (16 samples a
      // 1 ms tick), no faster: the service says it still holds them, so the stop reads them.
      {"a reader that fell behind the service", {held_back.begin(), held_back.end() - 1}, 0, 16, 31680, 1500ms,
       24000},
  };
  // Whole frames of the recording (30 ms at 16 kHz), so the frames handed on tell when every
  // sample delivered has been read.
  static_assert(16320 % 480 == 0 && 1440 % 480 == 0 && 960 % 480 == 0 && 4800 % 480 == 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    pa::FakeAudioHost host;
    auto mic = host.add_input_device("Mic", device(16000, 1));
    FakeClock clock;
    std::atomic<bool> release_late{false};
    std::vector<float> late;  // what is still held back; touched by the worker only after the stop
    clock.on_sleep = [&] {
      if (c.held > 0) host.allow_frames(mic, c.piece);
      if (!release_late) return;
      const size_t n = c.piece == 0 ? late.size() : std::min(c.piece, late.size());
      host.queue_input(mic, std::vector<float>(late.begin(), late.begin() + static_cast<std::ptrdiff_t>(n)));
      late.erase(late.begin(), late.begin() + static_cast<std::ptrdiff_t>(n));
      if (late.empty()) release_late = false;
      host.set_stalled(mic, false);
      (void)host.wait_drained(mic);
    };
    std::atomic<size_t> read{0};
    AudioRecorder::Options opts;
    opts.clock = &clock;
    opts.pause_timeout = 100ms;
    opts.sample_callback = std::make_shared<SampleCallback>([&](std::span<const float> s) { read += s.size(); });
    AudioRecorder rec(host, opts);
    ASSERT_TRUE(rec.open(InputDevice{mic, true}).ok());
    host.set_stalled(mic, true);
    ASSERT_TRUE(rec.start(0).ok());
    const auto start = clock.now();
    size_t delivered = 0;
    for (const Delivery& d : c.before_stop) {
      clock.advance(d.at - (clock.now() - start));
      host.queue_input(mic, std::vector<float>(d.samples, 0.25f));
      host.set_stalled(mic, false);
      delivered += d.samples;
      // Read by the worker at this moment of its clock, not only handed to the stream.
      ASSERT_TRUE(testing_support::eventually([&] { return read.load() == delivered; }));
      host.set_stalled(mic, true);
    }
    clock.advance(2s - (clock.now() - start));
    if (c.held > 0) host.queue_input(mic, std::vector<float>(c.held, 0.5f));
    if (c.late > 0) {
      late.assign(c.late, 0.5f);
      release_late = true;
    }
    auto got = rec.stop();
    ASSERT_TRUE(got.ok()) << got.error();
    // Nothing is lost but the stop's slack (20 ms) and the device's last buffer, and what was kept
    // waits for no whole frame more.
    const size_t slack = 16 * 20 + 512;
    EXPECT_GE(got->size() + slack, c.kept);
    EXPECT_LT(got->size(), c.kept + 480);
    if (c.held > 0) {
      ASSERT_GT(got->size(), delivered + 480);
      EXPECT_EQ(got->at(delivered + 479), 0.5f);
      EXPECT_TRUE(logs.contains("The sound service still holds"));
    }
    if (c.late > 0) {
      ASSERT_GT(got->size(), delivered + 480);
      EXPECT_EQ(got->at(delivered + 479), 0.5f);
      EXPECT_TRUE(logs.contains("at the stop for the microphone's late samples"));
    }
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.slept()), c.waited);
    if (c.waited == kLateSamplesLimit) {
      EXPECT_TRUE(logs.contains("keeping what arrived"));
    }
  }
}

TEST(PermissionDenied, RecognisesTheUsualTexts) {
  EXPECT_TRUE(is_permission_denied_error("Permission Denied by the system"));
  EXPECT_TRUE(is_permission_denied_error("ACCESS IS DENIED"));
  EXPECT_TRUE(is_permission_denied_error("error 0x80070005"));
  EXPECT_FALSE(is_permission_denied_error("device busy"));
}

}  // namespace
}  // namespace velto::audio

namespace velto::audio {
namespace {

// Notes the calls the worker makes on its detector.
class SpyDetector final : public VoiceActivityDetector {
 public:
  explicit SpyDetector(std::vector<std::string>* calls) : calls_(calls) {}
  Result<VadFrame> push(std::span<const float> f) override { return VadFrame::Speech(f); }
  uint64_t frame_size() const override { return 480; }
  Result<bool> is_speech(std::span<const float>) override { return true; }
  void set_hangover(uint64_t frames) override { calls_->push_back("hangover " + std::to_string(frames)); }
  std::optional<GateState> gate_state() const override {
    calls_->push_back("gate_state");
    return GateState{};
  }
  void reset() override { calls_->push_back("reset"); }

 private:
  std::vector<std::string>* calls_;
};

TEST(RecorderWorker, StartModeChoosesTheHangover) {
  struct Case {
    uint8_t mode;
    std::vector<std::string> calls;
  } cases[] = {{0, {}}, {1, {"hangover 15", "reset", "gate_state"}}, {2, {"hangover 55", "reset", "gate_state"}}};
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    pa::FakeAudioHost host;
    auto mic = host.add_input_device("Mic", device(16000, 1));
    AudioRecorder::Options o;
    o.detector = std::make_shared<SharedDetector>(std::make_unique<SpyDetector>(&calls));
    o.frame_size = 480;
    o.normal_hangover = 15;
    o.long_hangover = 55;
    AudioRecorder rec(host, o);
    ASSERT_TRUE(rec.open(std::nullopt).ok());
    auto got = record(host, mic, rec, {}, c.mode);
    rec.shutdown();
    EXPECT_EQ(calls, c.calls) << int(c.mode);
  }
}

}  // namespace
}  // namespace velto::audio
