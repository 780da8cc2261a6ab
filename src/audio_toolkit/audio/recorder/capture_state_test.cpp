/*
 * Checks the capture steps without a microphone or a worker thread, by feeding made-up chunks to a
 * worker state and looking at its fields. make_state builds that state for a given rate, and
 * FixedDetector replaces a real voice detector with a fixed answer. The cases cover framing, level
 * metering, discarding, the start reply, the gate's decisions and the flush at a stop.
 */
#include "audio_toolkit/audio/recorder/capture_state.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velto::audio {
namespace {

RecorderWorkerState make_state(uint32_t rate, uint64_t frame = 480) {
  // The frame length is given as a duration: 480 samples at 16 kHz are 30 ms.
  auto r = StreamResampler::create(rate, std::chrono::nanoseconds(frame * 1'000'000'000ull / 16000));
  EXPECT_TRUE(r.ok());
  return RecorderWorkerState(std::move(r).value(), rate);
}

// Always answers with a fixed decision, or fails.
class FixedDetector final : public VoiceActivityDetector {
 public:
  enum Mode { kSpeech, kNoise, kFail };
  explicit FixedDetector(Mode m) : mode_(m) {}
  Result<VadFrame> push(std::span<const float> f) override {
    ++pushes;
    if (mode_ == kFail) return make_error("broken");
    return mode_ == kSpeech ? VadFrame::Speech(f) : VadFrame::Noise();
  }
  uint64_t frame_size() const override { return 480; }
  Result<bool> is_speech(std::span<const float>) override { return mode_ == kSpeech; }
  void reset() override {}
  // Lets a test tell a detector that said speech from one that was not asked.
  int pushes = 0;

 private:
  Mode mode_;
};

TEST(ProcessCaptureChunk, PassThroughCutsFrames) {
  auto st = make_state(16000);
  st.start_mode = 0;
  std::vector<float> chunk(800);
  // A ramp makes each value equal its index, so a lost or reordered sample would show. Of the 800
  // samples, 480 fill one frame and 320 stay pending.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i);
  process_capture_chunk(st, false, chunk);
  ASSERT_EQ(st.recording.size(), 480u);
  EXPECT_EQ(st.recording[479], 479.0f);
  EXPECT_EQ(st.resampler.pending_output.size(), 320u);
}

TEST(ProcessCaptureChunk, LevelCallbackOnlyForCompletedBlocks) {
  auto st = make_state(48000);
  std::vector<float> levels;
  st.level_callback = std::make_shared<LevelCallback>([&](float l) { levels.push_back(l); });
  std::vector<float> chunk(100, 0.1f);
  process_capture_chunk(st, false, chunk);
  EXPECT_TRUE(levels.empty());
  // 1700 more samples complete two 800-sample blocks: one call with the last level.
  std::vector<float> more(1700);
  // The signal varies because the meter removes the mean, and a constant block would measure as
  // zero. In all 100 + 1700 = 1800 samples arrive: two blocks of 800 and 200 left over.
  for (size_t i = 0; i < more.size(); ++i) more[i] = static_cast<float>(0.1 * std::sin(i * 0.3));
  process_capture_chunk(st, false, more);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0], st.meter.level);
  EXPECT_EQ(st.meter.count, 200u);  // the partial block carries over
}

TEST(ProcessCaptureChunk, DiscardKeepsNothingButNotesFirstAudio) {
  auto st = make_state(48000);
  std::vector<float> chunk(4800, 0.2f);
  process_capture_chunk(st, true, chunk);
  EXPECT_TRUE(st.first_audio);
  EXPECT_TRUE(st.recording.empty());
  EXPECT_EQ(st.meter.count, 0u);
  EXPECT_EQ(st.resampler.total_in, 0u);
}

TEST(ProcessCaptureChunk, FirstChunkAnswersTheStartOnce) {
  auto st = make_state(16000);
  auto [tx, rx] = Channel<Unit>::make();
  st.first_chunk = std::move(tx);
  st.start_command = std::chrono::steady_clock::now();
  // Ten samples are far less than a frame, so the reply must not wait for a whole one.
  process_capture_chunk(st, false, std::vector<float>(10, 0.0f));
  EXPECT_TRUE(rx.try_recv().has_value());
  EXPECT_FALSE(st.first_chunk.has_value());
  EXPECT_FALSE(st.start_command.has_value());
  // The sender is destroyed once it has answered, which closes the channel.
  EXPECT_TRUE(rx.disconnected());
}

TEST(DeliverFrame, KeepsWhatTheDetectorDecides) {
  struct Case {
    FixedDetector::Mode mode;
    uint8_t start_mode;
    // A failing detector keeps all 480 samples, and in mode 0 even a noise verdict keeps them
    // because the detector is not consulted.
    size_t kept;
  } cases[] = {{FixedDetector::kSpeech, 1, 480}, {FixedDetector::kNoise, 1, 0}, {FixedDetector::kFail, 2, 480},
               {FixedDetector::kNoise, 0, 480}};
  for (const auto& c : cases) {
    auto det = std::make_unique<FixedDetector>(c.mode);
    // Stays valid after the move, since `shared` owns the detector until the end of this
    // iteration.
    FixedDetector* raw = det.get();
    SharedDetector shared(std::move(det));
    std::vector<float> recording, live;
    SampleCallback cb = [&](std::span<const float> s) { live.insert(live.end(), s.begin(), s.end()); };
    std::vector<float> frame(480, 0.3f);
    deliver_frame(frame, c.start_mode, &shared, &cb, recording);
    EXPECT_EQ(recording.size(), c.kept) << c.mode << "/" << int(c.start_mode);
    EXPECT_EQ(live, recording);
    EXPECT_EQ(raw->pushes, c.start_mode == 0 ? 0 : 1);
  }
}

// A stop flushes the resampler's delay so the last real samples arrive, then pads to a frame.
TEST(FinishResampler, FlushesTheDelayAndPadsTheLastFrame) {
  // Covers an uneven ratio, an exact 3:1 reduction and a rate below 16 kHz.
  for (uint32_t rate : {44100u, 48000u, 8000u}) {
    auto st = make_state(rate);
    st.start_mode = 0;
    const size_t n = rate / 2 + 77;  // half a second and a bit
    std::vector<float> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 300.0 * i / rate));
    // Feeds pieces of 700 samples, the last one shorter, so that input blocks are filled across
    // chunk borders.
    for (size_t i = 0; i < n; i += 700)
      process_capture_chunk(st, false, std::span<const float>(in.data() + i, std::min<size_t>(700, n - i)));
    finish_resampler(st);
    const uint64_t target = n * 16000 / rate + st.resampler.resampler->fft_out() / 2;
    EXPECT_EQ(st.resampler.total_out, target) << rate;
    // Rounds up to whole frames: a target of 1000 would give 1479 / 480 = 3 frames, or 1440
    // samples.
    EXPECT_EQ(st.recording.size(), (target + 479) / 480 * 480) << rate;
    EXPECT_TRUE(st.resampler.pending_output.empty());
    // The padded tail is silent and the last real samples carry the tone.
    for (size_t i = target; i < st.recording.size(); ++i) EXPECT_EQ(st.recording[i], 0.0f);
    const size_t delay = st.resampler.resampler->fft_out() / 2;
    // Stays 40 samples, or 2.5 ms, before the end of the real output, away from the edge where the
    // tone stops.
    const size_t last = target - 40;
    // Output sample `last` carries the input from `delay` samples earlier, so the expected tone is
    // shifted by that much. Had the flush been left out, this late part would be missing.
    double want = 0.4 * std::sin(2 * M_PI * 300.0 * (static_cast<double>(last) - delay) / 16000.0);
    EXPECT_NEAR(st.recording[last], want, 0.01) << rate;
  }
}

}  // namespace
}  // namespace velto::audio
