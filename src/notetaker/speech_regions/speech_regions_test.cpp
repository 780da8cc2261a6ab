/*
 * Runs find_speech_regions on synthetic tracks whose frame levels are known in advance, so
 * expected regions can be written as frame numbers. audio_of turns a list of levels into samples,
 * from and to turn a run's frame bounds into widened sample bounds, and show prints regions when a
 * comparison fails. A table pins thresholds, bounds and tie rules one case at a time, and a second
 * test checks the properties of a run long enough to be split several times.
 */
#include "notetaker/speech_regions/speech_regions.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::notetaker {
namespace {

// A signal described frame by frame: runs of (frames, RMS); the samples alternate in sign so each
// frame's RMS is exactly its level.
struct Run {
  // Counted in whole frames, so each level starts on a frame boundary and no frame mixes two
  // levels.
  size_t frames;
  float level;
};

// The extra samples are zeros after the last whole frame and form a shorter, silent one: 220
// frames plus 100 samples make 105,700 samples in 221 frames.
std::vector<float> audio_of(std::initializer_list<Run> runs, size_t extra_samples = 0) {
  std::vector<float> out;
  for (const Run& r : runs)
    for (size_t i = 0; i < r.frames * kRegionFrame; ++i) out.push_back(i % 2 ? -r.level : r.level);
  out.insert(out.end(), extra_samples, 0.0f);
  return out;
}

// Where over a tenth of the frames are kQuiet, the 10th percentile is 0.001 and three times that
// is below the floor, so the threshold is 0.008 and kSpeech is well above it.
constexpr float kQuiet = 0.001f, kSpeech = 0.1f;

std::string show(const std::vector<SpeechRegion>& regions) {
  std::string s;
  for (const auto& r : regions) s += "[" + std::to_string(r.start) + "," + std::to_string(r.end) + ") ";
  return s;
}

// Frame f's first sample, widened by the margin.
size_t from(size_t frame) { return frame * kRegionFrame > kRegionMargin ? frame * kRegionFrame - kRegionMargin : 0; }
// Takes the run's exclusive end, so a run of frames 10 to 30 ends at 30 * 480 + 3200 = 17600. It
// knows nothing of the signal's length; cases that reach the end of the track spell out their end
// instead.
size_t to(size_t frame) { return frame * kRegionFrame + kRegionMargin; }

TEST(SpeechRegions, Table) {
  struct Case {
    const char* what;
    std::vector<float> samples;
    std::vector<SpeechRegion> expected;
  };
  // A split, traced: in the 1000-frame case the run is frames 100..1100 and the search covers
  // frames 516..932. The 0.05 dip at frame 400 lies before that window, so the 0.04 dip at frame
  // 800 wins. Its neighbours are louder, so the first half's margin covers just frame 800 and the
  // second half gets none: they end at 801 and start at 800. Both dips stay above the threshold
  // 0.008, or they would end the loud run there.
  const std::vector<Case> cases = {
      {"479 loud samples: too short for a frame", std::vector<float>(479, 0.5f), {}},
      {"480 quiet samples", std::vector<float>(480, 0.0f), {}},
      {"everything at the floor 0.008 is never speech", audio_of({{2000, 0.008f}}), {}},
      {"frames 10 to 30 give samples 1600..17600", audio_of({{10, kQuiet}, {20, kSpeech}, {70, kQuiet}}),
       {{1600, 17600}}},
      {"26 quiet frames between two runs merge them", audio_of({{100, kQuiet}, {20, kSpeech}, {26, kQuiet}, {20, kSpeech}, {100, kQuiet}}),
       {{from(100), to(166)}}},
      {"27 quiet frames keep them apart", audio_of({{100, kQuiet}, {20, kSpeech}, {27, kQuiet}, {20, kSpeech}, {100, kQuiet}}),
       {{from(100), to(120)}, {from(147), to(167)}}},
      {"a 12-frame run is dropped", audio_of({{100, kQuiet}, {12, kSpeech}, {100, kQuiet}}), {}},
      {"a 13-frame run is kept", audio_of({{100, kQuiet}, {13, kSpeech}, {100, kQuiet}}), {{from(100), to(113)}}},
      {"speech at the start is padded only to sample 0", audio_of({{20, kSpeech}, {200, kQuiet}}), {{0, to(20)}}},
      {"speech at the end stops at the signal's length",
       audio_of({{200, kQuiet}, {20, kSpeech}}, 100),
       {{from(200), 220 * kRegionFrame + 100}}},
      {"an 833-frame run stays whole", audio_of({{100, kQuiet}, {833, kSpeech}, {100, kQuiet}}), {{from(100), to(933)}}},
      // At a split the margins reach only over frames as quiet as the split's: nothing louder is
      // heard by both halves.
      {"an 834-frame run without a dip is split at its 416th frame",
       audio_of({{100, kQuiet}, {834, kSpeech}, {100, kQuiet}}),
       {{from(100), to(516)}, {from(516), to(934)}}},
      {"a 1000-frame run splits at its quietest frame in 416..832, sharing only that frame",
       audio_of({{100, kQuiet}, {300, kSpeech}, {1, 0.05f}, {399, kSpeech}, {1, 0.04f}, {299, kSpeech}, {100, kQuiet}}),
       {{from(100), 801 * kRegionFrame}, {800 * kRegionFrame, to(1100)}}},
      {"a split in a pause of four silent frames shares the pause",
       audio_of({{100, kQuiet}, {500, kSpeech}, {4, 0.0f}, {496, kSpeech}, {100, kQuiet}}),
       {{from(100), 604 * kRegionFrame}, {600 * kRegionFrame, to(1100)}}},
      {"of equally quiet frames, the longest run of them: the pause, not the gap between words",
       audio_of({{100, kQuiet}, {450, kSpeech}, {1, 0.0f}, {99, kSpeech}, {5, 0.0f}, {445, kSpeech}, {100, kQuiet}}),
       {{from(100), 655 * kRegionFrame}, {650 * kRegionFrame, to(1100)}}},
      {"a noisy room raises the threshold above its noise",
       audio_of({{300, 0.05f}, {100, 0.5f}, {300, 0.05f}}), {{from(300), to(400)}}},
      // At the bounds, exactly.
      {"a frame just above the floor 0.008 is speech", audio_of({{100, kQuiet}, {20, 0.00805f}, {100, kQuiet}}),
       {{from(100), to(120)}}},
      {"a frame exactly at the threshold ends a run", audio_of({{100, kQuiet}, {20, kSpeech}, {1, 0.008f}, {100, kQuiet}}),
       {{from(100), to(120)}}},
      // Of 1,000 frames, the 101st-quietest is the 10th percentile (0.003: the threshold 0.009),
      // the 901st the 90th (here 0.03: 0.015).
      {"the 10th percentile is the 101st-quietest frame",
       audio_of({{101, 0.003f}, {20, 0.010f}, {500, 0.004f}, {379, kSpeech}}),
       {{from(101), to(121)}, {from(621), 1000 * kRegionFrame}}},
      {"the 90th percentile is the 901st-quietest frame",
       audio_of({{150, 0.006f}, {20, 0.012f}, {150, 0.006f}, {580, 0.02f}, {100, 0.03f}}),
       {{from(320), 1000 * kRegionFrame}}},
      {"the quietest frame may be the 832nd from the run's start",
       audio_of({{100, kQuiet}, {832, kSpeech}, {1, 0.05f}, {167, kSpeech}, {100, kQuiet}}),
       {{from(100), 933 * kRegionFrame}, {932 * kRegionFrame, to(1100)}}},
      {"a longest run of quiet frames may end at the 832nd",
       audio_of({{100, kQuiet}, {450, kSpeech}, {4, 0.0f}, {374, kSpeech}, {5, 0.0f}, {167, kSpeech}, {100, kQuiet}}),
       {{from(100), 933 * kRegionFrame}, {928 * kRegionFrame, to(1100)}}},
      {"of pauses as quiet and as long, the first",
       audio_of({{100, kQuiet}, {450, kSpeech}, {4, 0.0f}, {100, kSpeech}, {4, 0.0f}, {442, kSpeech}, {100, kQuiet}}),
       {{from(100), 554 * kRegionFrame}, {550 * kRegionFrame, to(1100)}}},
      {"of pauses as quiet, a later shorter one is not the split",
       audio_of({{100, kQuiet}, {450, kSpeech}, {5, 0.0f}, {99, kSpeech}, {1, 0.0f}, {445, kSpeech}, {100, kQuiet}}),
       {{from(100), 555 * kRegionFrame}, {550 * kRegionFrame, to(1100)}}},
  };
  for (const auto& c : cases) {
    auto got = find_speech_regions(c.samples);
    // The vectors are compared whole, so a missing, extra or reordered region fails too. EXPECT
    // lets the remaining cases run after a failure.
    EXPECT_EQ(got, c.expected) << c.what << ": got " << show(got) << " expected " << show(c.expected);
  }
}

TEST(SpeechRegions, AVeryLongRunIsCutIntoPiecesOfAtMost833Frames) {
  // Quiet frames are under a tenth of the track here, so both percentiles are 0.1 and the
  // threshold is 0.05. With every frame of the run equally loud, each cut falls 416 frames after
  // the piece's start: six pieces of 416 frames and a last one of 504.
  auto samples = audio_of({{50, kQuiet}, {3000, kSpeech}, {50, kQuiet}});
  auto regions = find_speech_regions(samples);
  ASSERT_FALSE(regions.empty());
  size_t covered_to = regions.front().start;
  // 3000 frames cannot fit in three pieces of at most 833 (2499), so four is the least possible
  // whatever the cuts.
  EXPECT_GE(regions.size(), 4u);
  for (const auto& r : regions) {
    EXPECT_LE(r.end - r.start, 833 * kRegionFrame + 2 * kRegionMargin) << show(regions);
    // Margins may make neighbours overlap, so a start at or before the previous end is accepted; a
    // later start would mean lost speech.
    EXPECT_LE(r.start, covered_to) << "pieces leave no gap: " << show(regions);
    covered_to = r.end;
  }
  // Splitting must leave the outer margins at their full width, as for a run that was never cut.
  EXPECT_EQ(regions.front().start, from(50));
  EXPECT_EQ(regions.back().end, to(3050));
}

}  // namespace
}  // namespace velto::notetaker
