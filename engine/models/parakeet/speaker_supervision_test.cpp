// The host side of per-speaker passes: feature masking, active speakers, background activity,
// kept frames and the time mapping back from the kept-frame timeline.

#include <bit>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/models/parakeet/speaker_supervision.h"

namespace {

using transcribe::parakeet::SpeakerSupervision;

TEST(ParakeetSpeakerSupervision, FillIsTheSilenceLogMelValue) {
  SpeakerSupervision sup;
  EXPECT_EQ(std::bit_cast<uint32_t>(sup.fill), 0xC1851581u);
  EXPECT_EQ(sup.threshold, 0.5f);
}

struct MaskCase {
  const char* name;
  float value;
  int32_t frame;
  int32_t subsampling_factor;
  std::vector<float> activity;
  float expected;
};

class ParakeetSpeakerMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(ParakeetSpeakerMask, MasksEveryBinOfTheFrame) {
  const MaskCase& c = GetParam();
  constexpr int32_t kBins = 3, kFrames = 20;
  std::vector<float> mel(kBins * kFrames, 2.5f);
  for (int32_t b = 0; b < kBins; ++b) mel[static_cast<size_t>(b * kFrames + c.frame)] = c.value;
  SpeakerSupervision sup;
  sup.mode = SpeakerSupervision::Mode::kMaskedFeatures;
  sup.target_activity = c.activity;
  transcribe::parakeet::mask_speaker_features(mel, kBins, kFrames, c.subsampling_factor, sup);
  for (int32_t b = 0; b < kBins; ++b) {
    EXPECT_EQ(mel[static_cast<size_t>(b * kFrames + c.frame)], c.expected) << "bin " << b;
  }
}

const float kFill = SpeakerSupervision{}.fill;

INSTANTIATE_TEST_SUITE_P(
    Cases, ParakeetSpeakerMask,
    ::testing::Values(MaskCase{"ActiveFrameKeepsItsValue", 1.5f, 3, 8, {0.9f}, 1.5f},
                      MaskCase{"ExactZeroBecomesSilenceEvenWhenActive", 0.0f, 3, 8, {0.9f}, kFill},
                      MaskCase{"ExactZeroBecomesSilenceWhenInactive", 0.0f, 9, 8, {0.9f, 0.1f}, kFill},
                      MaskCase{"ActivityAtTheThresholdIsInactive", 1.5f, 9, 8, {0.9f, 0.5f}, 0.0f},
                      MaskCase{"FramePastTheActivityIsInactive", 1.5f, 17, 8, {0.9f, 0.9f}, 0.0f},
                      MaskCase{"FactorBelowOneMeansEight", 1.5f, 9, 0, {0.1f, 0.9f}, 1.5f},
                      MaskCase{"FactorFourMapsFrameNineToTwo", -3.0f, 9, 4, {0.1f, 0.1f, 0.9f}, -3.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Frame-major [frames x speakers].
std::vector<float> spk_sup_table(const std::vector<std::vector<float>>& rows) {
  std::vector<float> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

TEST(ParakeetSpeakerSupervision, ActiveSpeakersAndBackgroundUseOnlyTheUsedFrames) {
  const std::vector<float> probs = spk_sup_table({{0.9f, 0.1f, 0.2f},
                                                  {0.4f, 0.2f, 0.8f},
                                                  {0.6f, 0.5f, 0.7f},
                                                  {0.1f, 0.9f, 0.3f}});
  EXPECT_EQ(transcribe::parakeet::active_speakers(probs, 3, 3), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(transcribe::parakeet::active_speakers(probs, 4, 3), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(transcribe::parakeet::speaker_activity(probs, 3, 3, 2), (std::vector<float>{0.2f, 0.8f, 0.7f}));
  // Speaker 1 is above 0.5 only in the frame left out, so it never counts as background.
  const std::vector<int32_t> active{0, 2};
  EXPECT_EQ(transcribe::parakeet::background_activity(probs, 3, 3, active, 0), (std::vector<float>{0, 1, 1}));
  EXPECT_EQ(transcribe::parakeet::background_activity(probs, 3, 3, active, 2), (std::vector<float>{1, 0, 1}));
}

struct KeptCase {
  const char* name;
  std::vector<int32_t> speaker_frames;  // frames where speaker 1 is at 0.9
  float level;
  std::vector<int32_t> expected;
};

class ParakeetKernelKeptFrames : public ::testing::TestWithParam<KeptCase> {};

TEST_P(ParakeetKernelKeptFrames, KeepsChunksAroundTheSpeakersActivity) {
  const KeptCase& c = GetParam();
  constexpr int32_t kFrames = 7, kSpeakers = 2, kChunk = 2;  // chunks [0,2) [2,4) [4,6) [6,7)
  std::vector<float> probs(kFrames * kSpeakers, 0.0f);
  for (int32_t t = 0; t < kFrames; ++t) probs[static_cast<size_t>(t * kSpeakers)] = 0.95f;  // speaker 0 always
  for (int32_t f : c.speaker_frames) probs[static_cast<size_t>(f * kSpeakers + 1)] = c.level;
  EXPECT_EQ(transcribe::parakeet::kernel_kept_frames(probs, kFrames, kSpeakers, 1, kChunk), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParakeetKernelKeptFrames,
    ::testing::Values(KeptCase{"SpeechInAChunkKeepsItAndTheNext", {3}, 0.9f, {2, 3, 4, 5}},
                      KeptCase{"TheLastChunkCarriesOneFrameMore", {6}, 0.9f, {6, 7}},
                      KeptCase{"SpeechAtTheStart", {0}, 0.9f, {0, 1, 2, 3}},
                      KeptCase{"SilentSpeakerKeepsNothing", {}, 0.9f, {}},
                      KeptCase{"ThresholdIsExclusive", {1, 2, 3}, 0.5f, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParakeetSpeakerSupervision, KeptTimesMapBackToTheRecording) {
  const std::vector<int32_t> kept{2, 3, 10, 11};
  constexpr int32_t kMs = 80;
  struct Row {
    int64_t t0, want_t0, t1, want_t1;
  };
  for (const Row& r : {Row{0, 160, 80, 240}, Row{85, 240, 160, 320}, Row{-5, 160, 1, 240},
                       Row{170, 800, 240, 880}, Row{10000, 880, 99999, 960}}) {
    EXPECT_EQ(transcribe::parakeet::kept_start_ms(r.t0, kept, kMs), r.want_t0) << "t0 " << r.t0;
    EXPECT_EQ(transcribe::parakeet::kept_end_ms(r.t1, kept, kMs), r.want_t1) << "t1 " << r.t1;
  }
}

}  // namespace
