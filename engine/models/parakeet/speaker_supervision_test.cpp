// The host side of per-speaker passes: feature masking, active speakers, background activity,
// kept frames and the time mapping back from the kept-frame timeline.

#include <bit>
#include <string>
#include <utility>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "engine/models/parakeet/speaker_supervision.h"

namespace {

using transcribe::parakeet::SpeakerSupervision;

TEST(ParakeetSpeakerSupervision, FillIsTheSilenceLogMelValue) {
  SpeakerSupervision sup;
  // Compares bit patterns rather than values, so even a last-bit change to the default fill fails
  // here.
  EXPECT_EQ(std::bit_cast<uint32_t>(sup.fill), 0xC1851581u);
  EXPECT_EQ(sup.threshold, 0.5f);
}

// The activity laid onto the utterance's encoder frames, then read at the kept frames.
TEST(ParakeetSpeakerSupervision, ActivityInputFollowsTheKeptFrames) {
  using transcribe::parakeet::speaker_activity_input;
  // One row for a call with 4 encoder frames and a fill of 9.0, which no activity value here
  // equals, so a filled position can't be mistaken for a copied one. An empty `kept` means that
  // the frames are read in order.
  struct Case {
    const char* name;
    std::vector<float> activity;
    std::vector<int32_t> kept;
    int64_t n_out;
    std::vector<float> want;
  };
  // A longer activity loses its front: five values on 4 frames drop 0.1 and start at 0.2. In the
  // last row {0.1, 0.2} lies on frames 0 and 1, kept frame 1 gives 0.2, and the two outputs beyond
  // the kept list get the fill.
  const Case cases[] = {
      {"shorter: the last frame keeps the fill", {0.1f, 0.2f, 0.3f}, {}, 4, {0.1f, 0.2f, 0.3f, 9.0f}},
      {"longer: its last frames", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {}, 4, {0.2f, 0.3f, 0.4f, 0.5f}},
      {"kept frames pick, out of range gives the fill", {0.1f, 0.2f, 0.3f, 0.4f}, {3, 0, 7, -1}, 4,
       {0.4f, 0.1f, 9.0f, 9.0f}},
      {"input longer than the kept list", {0.1f, 0.2f}, {1}, 3, {0.2f, 9.0f, 9.0f}},
  };
  for (const Case& c : cases) {
    // Exact float comparison works because the expected values are copied inputs or the fill, with
    // no arithmetic in between.
    EXPECT_EQ(speaker_activity_input(c.activity, 9.0f, 4, c.kept, c.n_out), c.want) << c.name;
  }
}

// `value` is written into one mel frame, and `frame` divided by `subsampling_factor` selects the
// entry of `activity` that decides its fate. `expected` is what the frame must hold afterwards.
struct MaskCase {
  const char* name;
  float value;
  int32_t frame;
  int32_t subsampling_factor;
  std::vector<float> activity;
  float expected;
};

class ParakeetSpeakerMask : public ::testing::TestWithParam<MaskCase> {};

// Only the chosen frame is checked, in each bin, so a mask that handles just the first bin fails.
TEST_P(ParakeetSpeakerMask, MasksEveryBinOfTheFrame) {
  const MaskCase& c = GetParam();
  constexpr int32_t kBins = 3, kFrames = 20;
  // The features are bin-major: bin b, frame t sits at b * kFrames + t. The background of 2.5
  // keeps exact zeros out of the other frames.
  std::vector<float> mel(kBins * kFrames, 2.5f);
  for (int32_t b = 0; b < kBins; ++b) mel[static_cast<size_t>(b * kFrames + c.frame)] = c.value;
  // Fill and threshold stay at their defaults, which the expected values in the cases rely on.
  SpeakerSupervision sup;
  sup.mode = SpeakerSupervision::Mode::kMaskedFeatures;
  sup.target_activity = c.activity;
  transcribe::parakeet::mask_speaker_features(mel, kBins, kFrames, c.subsampling_factor, sup);
  for (int32_t b = 0; b < kBins; ++b) {
    EXPECT_EQ(mel[static_cast<size_t>(b * kFrames + c.frame)], c.expected) << "bin " << b;
  }
}

// Read from a default-constructed object, so the cases follow the default instead of repeating its
// number.
const float kFill = SpeakerSupervision{}.fill;

// Frame 9 with factor 8 reads activity 1, and with factor 4 activity 2; frame 17 with factor 8
// reads index 2, past a two-entry activity, and counts as inactive. Masked speech becomes 0.0, not
// the fill: only a value that was exactly zero on input turns into the fill, whether or not the
// speaker is active.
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
  // Rows are laid end to end, so speaker s of frame t is at t * speakers + s. This holds only when
  // the rows have equal length.
  std::vector<float> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

TEST(ParakeetSpeakerSupervision, ActiveSpeakersAndBackgroundUseOnlyTheUsedFrames) {
  const std::vector<float> probs = spk_sup_table({{0.9f, 0.1f, 0.2f},
                                                  {0.4f, 0.2f, 0.8f},
                                                  {0.6f, 0.5f, 0.7f},
                                                  {0.1f, 0.9f, 0.3f}});
  // In the first three frames speaker 1 peaks at exactly 0.5, which is not enough to be active;
  // the fourth frame, at 0.9, brings it in on the next line.
  EXPECT_EQ(transcribe::parakeet::active_speakers(probs, 3, 3), (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(transcribe::parakeet::active_speakers(probs, 4, 3), (std::vector<int32_t>{0, 1, 2}));
  // Column 2 of the first three rows, as raw probabilities without thresholding.
  EXPECT_EQ(transcribe::parakeet::speaker_activity(probs, 3, 3, 2), (std::vector<float>{0.2f, 0.8f, 0.7f}));
  // Speaker 1 is above 0.5 only in the frame left out, so it never counts as background.
  const std::vector<int32_t> active{0, 2};
  // Background is 0 or 1 per frame and ignores the target itself. For speaker 0 only speaker 2 is
  // left, whose 0.2, 0.8, 0.7 give 0, 1, 1; for speaker 2 it is speaker 0, whose 0.9, 0.4, 0.6
  // give 1, 0, 1.
  EXPECT_EQ(transcribe::parakeet::background_activity(probs, 3, 3, active, 0), (std::vector<float>{0, 1, 1}));
  EXPECT_EQ(transcribe::parakeet::background_activity(probs, 3, 3, active, 2), (std::vector<float>{1, 0, 1}));
}

// Speaker 1 gets `level` in the listed frames and 0 elsewhere; `expected` is the list of kept
// frame indices.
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
  // Speaker 0 talks in every frame, so a selection that looked at the wrong column would keep
  // everything and fail.
  std::vector<float> probs(kFrames * kSpeakers, 0.0f);
  for (int32_t t = 0; t < kFrames; ++t) probs[static_cast<size_t>(t * kSpeakers)] = 0.95f;  // speaker 0 always
  for (int32_t f : c.speaker_frames) probs[static_cast<size_t>(f * kSpeakers + 1)] = c.level;
  EXPECT_EQ(transcribe::parakeet::kernel_kept_frames(probs, kFrames, kSpeakers, 1, kChunk), c.expected);
}

// Speech in frame 3 lies in chunk [2,4), which is kept with the following chunk [4,6). Speech in
// frame 6 keeps the short last chunk and also index 7, one past the 7 input frames, so callers
// must expect an index equal to the frame count. A level of exactly 0.5 keeps nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParakeetKernelKeptFrames,
    ::testing::Values(KeptCase{"SpeechInAChunkKeepsItAndTheNext", {3}, 0.9f, {2, 3, 4, 5}},
                      KeptCase{"TheLastChunkCarriesOneFrameMore", {6}, 0.9f, {6, 7}},
                      KeptCase{"SpeechAtTheStart", {0}, 0.9f, {0, 1, 2, 3}},
                      KeptCase{"SilentSpeakerKeepsNothing", {}, 0.9f, {}},
                      KeptCase{"ThresholdIsExclusive", {1, 2, 3}, 0.5f, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A start maps to the beginning of its recorded frame and an end to the close of its frame. With
// 80 ms frames, start 85 falls in kept position 1, frame 3, giving 240; end 160 closes that same
// position and gives (3 + 1) * 80 = 320.
TEST(ParakeetSpeakerSupervision, KeptTimesMapBackToTheRecording) {
  const std::vector<int32_t> kept{2, 3, 10, 11};
  constexpr int32_t kMs = 80;
  struct Row {
    int64_t t0, want_t0, t1, want_t1;
  };
  // End 1 rounds up to the close of the first kept frame, 240. Start -5 is clamped to the first
  // kept frame, and times past the list to the last one, frame 11, at 880 and 960.
  for (const Row& r : {Row{0, 160, 80, 240}, Row{85, 240, 160, 320}, Row{-5, 160, 1, 240},
                       Row{170, 800, 240, 880}, Row{10000, 880, 99999, 960}}) {
    EXPECT_EQ(transcribe::parakeet::kept_start_ms(r.t0, kept, kMs), r.want_t0) << "t0 " << r.t0;
    EXPECT_EQ(transcribe::parakeet::kept_end_ms(r.t1, kept, kMs), r.want_t1) << "t1 " << r.t1;
  }
}

}  // namespace

namespace {

using transcribe::parakeet::SpeakerResult;

// A speaker's pass: one word per entry of `words` (text, token count), grouped into segments
// that each start at the given time and hold the given number of words.
SpeakerResult spk_sup_pass(int32_t column, const std::vector<std::pair<std::string, int>>& words,
                           const std::vector<std::pair<int64_t, int>>& segments, int32_t first_id,
                           std::string raw) {
  SpeakerResult r;
  r.speaker = column;
  r.raw_text = std::move(raw);
  // `w` runs on across segments, so the segment word counts together must not exceed the size of
  // `words`.
  size_t w = 0;
  for (const auto& [t0, n_words] : segments) {
    transcribe::SegmentResult seg;
    seg.t0_ms = t0;
    // All indices are local to this pass, starting at 0; turning them into utterance-wide ones is
    // left to the merge under test.
    seg.first_word = static_cast<int32_t>(r.words.size());
    seg.first_token = static_cast<int32_t>(r.tokens.size());
    for (int i = 0; i < n_words; ++i, ++w) {
      transcribe::WordResult word;
      word.text = words[w].first;
      word.first_token = static_cast<int32_t>(r.tokens.size());
      word.n_tokens = words[w].second;
      for (int k = 0; k < words[w].second; ++k) {
        transcribe::TokenResult tok;
        tok.id = first_id++;
        // The word is pushed only after its tokens, so the current size of `r.words` is the index
        // it is about to get.
        tok.word_index = static_cast<int32_t>(r.words.size());
        r.tokens.push_back(tok);
      }
      if (!seg.text.empty()) seg.text += ' ';
      seg.text += word.text;
      r.words.push_back(word);
    }
    seg.n_words = n_words;
    seg.n_tokens = static_cast<int32_t>(r.tokens.size()) - seg.first_token;
    r.segments.push_back(seg);
  }
  return r;
}

TEST(ParakeetSpeakerMerge, InterleavesSegmentsByStartAndReindexes) {
  // Active-speaker order; columns 0 and 2 start together, so column 0 comes first.
  const std::vector<SpeakerResult> speakers{
      spk_sup_pass(0, {{"yes", 1}}, {{100, 1}}, 40, "yes!"),
      spk_sup_pass(1, {{"ok", 1}, {"bye", 1}}, {{40, 1}, {500, 1}}, 50, "ok bye"),
      spk_sup_pass(2, {{"hi", 1}, {"there", 2}}, {{100, 2}}, 10, "hi there"),
      spk_sup_pass(3, {}, {{700, 0}}, 90, ""),
  };
  transcribe::UtteranceResult out;
  // Leftovers from an earlier result: the merge has to replace them, not append to them.
  out.text = "stale";
  out.tokens.resize(3);
  transcribe::parakeet::merge_speaker_results(speakers, &out);

  std::vector<int32_t> ids, token_segs, token_words;
  for (const auto& t : out.tokens) {
    ids.push_back(t.id);
    token_segs.push_back(t.seg_index);
    token_words.push_back(t.word_index);
  }
  // Ids reveal the order: "ok" at 40, "yes" at 100, the three tokens of "hi there" at 100, then
  // "bye" at 500. Speaker 1's ids 50 and 51 end up apart because its segments are sorted
  // separately.
  EXPECT_EQ(ids, (std::vector<int32_t>{50, 40, 10, 11, 12, 51}));
  EXPECT_EQ(token_segs, (std::vector<int32_t>{0, 1, 2, 2, 2, 3}));
  EXPECT_EQ(token_words, (std::vector<int32_t>{0, 1, 2, 3, 3, 4}));

  std::vector<std::string> words;
  std::vector<int32_t> word_segs, word_first;
  for (const auto& w : out.words) {
    words.push_back(w.text);
    word_segs.push_back(w.seg_index);
    word_first.push_back(w.first_token);
  }
  EXPECT_EQ(words, (std::vector<std::string>{"ok", "yes", "hi", "there", "bye"}));
  EXPECT_EQ(word_segs, (std::vector<int32_t>{0, 1, 2, 2, 3}));
  // "bye" starts at token 5 because the words before it hold 1 + 1 + 1 + 2 tokens.
  EXPECT_EQ(word_first, (std::vector<int32_t>{0, 1, 2, 3, 5}));

  struct Seg {
    std::string text;
    int64_t t0;
    int32_t first_word, n_words, first_token, n_tokens, speaker;
    bool operator==(const Seg&) const = default;
  };
  std::vector<Seg> segs;
  for (const auto& s : out.segments) {
    segs.push_back({s.text, s.t0_ms, s.first_word, s.n_words, s.first_token, s.n_tokens, s.speaker_id});
  }
  // The last field is the speaker's column plus one. The wordless segment at 700 is kept, with
  // first indices equal to the totals, 5 words and 6 tokens.
  const std::vector<Seg> want{{"ok", 40, 0, 1, 0, 1, 2},
                              {"yes", 100, 1, 1, 1, 1, 1},
                              {"hi there", 100, 2, 2, 2, 3, 3},
                              {"bye", 500, 4, 1, 5, 1, 2},
                              {"", 700, 5, 0, 6, 0, 4}};
  // Stops the test on a size mismatch, since the loop below indexes both vectors.
  ASSERT_EQ(segs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(segs[i] == want[i]) << "segment " << i << " " << segs[i].text;
  EXPECT_EQ(out.text, "ok yes hi there bye");
  // Raw texts stay whole per speaker and follow the order of each speaker's first segment, so
  // "bye" comes before "yes!" here. The empty raw text adds no trailing space.
  EXPECT_EQ(out.raw_text, "ok bye yes! hi there");
}

// With no speakers the output must still be cleared, both its text and its segments.
TEST(ParakeetSpeakerMerge, NoSpeakersLeaveAnEmptyResult) {
  transcribe::UtteranceResult out;
  out.text = "stale";
  out.segments.resize(2);
  transcribe::parakeet::merge_speaker_results({}, &out);
  EXPECT_TRUE(out.segments.empty());
  EXPECT_TRUE(out.text.empty());
}

}  // namespace
