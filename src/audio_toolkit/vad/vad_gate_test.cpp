#include "audio_toolkit/vad/vad_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace velto::audio {
namespace {

// A backend whose decisions are scripted: each frame's first sample says voiced (> 0) or not;
// NaN makes it fail.
class ScriptedDetector final : public VoiceActivityDetector {
 public:
  explicit ScriptedDetector(uint64_t size) : size_(size) {}
  Result<VadFrame> push(std::span<const float> f) override {
    auto v = is_speech(f);
    if (!v) return std::move(v).take_error();
    return *v ? VadFrame::Speech(f) : VadFrame::Noise();
  }
  uint64_t frame_size() const override { return size_; }
  Result<bool> is_speech(std::span<const float> f) override {
    if (std::isnan(f[0])) return make_error("scripted failure");
    return f[0] > 0;
  }
  void reset() override { ++resets; }
  int resets = 0;

 private:
  uint64_t size_;
};

// Frames numbered so that released audio can be traced back: every sample of frame k is k
// (negative for unvoiced frames).
struct Driver {
  explicit Driver(uint64_t frame, uint64_t preroll, uint64_t hangover, uint64_t onset) : size(frame) {
    auto d = std::make_unique<ScriptedDetector>(frame);
    inner = d.get();
    gate = std::make_unique<VadGate>(std::move(d), preroll, hangover, onset);
  }
  // Pushes one frame; returns the frame numbers released ("" for Noise).
  std::string push(bool voiced) {
    ++n;
    std::vector<float> f(size, voiced ? static_cast<float>(n) : -static_cast<float>(n));
    auto r = gate->push(f);
    EXPECT_TRUE(r.ok());
    if (!r->speech) return "";
    std::string out;
    for (size_t i = 0; i < r->samples.size(); i += size)
      out += (out.empty() ? "" : ",") +
             (std::isnan(r->samples[i]) ? std::string("x") : std::to_string(static_cast<int>(std::fabs(r->samples[i]))));
    EXPECT_EQ(r->samples.size() % size, 0u);
    return out;
  }
  // Pushes a script of 'v' (voiced) and '.' (unvoiced); returns every release, space-separated.
  std::string run(const std::string& script) {
    std::string out;
    for (char c : script) {
      std::string r = push(c == 'v');
      if (!r.empty()) out += (out.empty() ? "" : " ") + r;
    }
    return out;
  }
  uint64_t size;
  int n = 0;
  ScriptedDetector* inner;
  std::unique_ptr<VadGate> gate;
};

TEST(VadGate, FrameCountsFromDurations) {
  struct Case {
    uint64_t frame, preroll, onset, long_hangover;
  } cases[] = {{480, 15, 2, 55}, {256, 29, 4, 104}};
  for (const auto& c : cases) {
    EXPECT_EQ(vad_frames_for_ms(450, c.frame), c.preroll) << c.frame;
    EXPECT_EQ(vad_frames_for_ms(60, c.frame), c.onset) << c.frame;
    EXPECT_EQ(vad_frames_for_ms(1650, c.frame), c.long_hangover) << c.frame;
  }
}

TEST(VadGate, SileroOnsetReleasesPrerollAndCurrentFrame) {
  Driver d(480, 15, 15, 2);
  // A single voiced frame between unvoiced ones is Noise all three times.
  EXPECT_EQ(d.run(".v."), "");
  // Then 20 unvoiced frames fill the ring; two voiced frames release 15 pre-roll frames + the
  // current one (16 frames, 7680 samples).
  d.run(std::string(20, '.'));
  std::string released = d.run("vv");
  EXPECT_EQ(released, "10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25");
}

TEST(VadGate, OnsetRightAfterResetReleasesOnlyNewFrames) {
  Driver d(480, 15, 15, 2);
  d.run("....");
  d.gate->reset();
  EXPECT_EQ(d.inner->resets, 1);
  auto frame = std::vector<float>(480, 1.0f);
  ASSERT_FALSE(d.gate->push(frame)->speech);
  auto r = d.gate->push(frame);
  ASSERT_TRUE(r->speech);
  EXPECT_EQ(r->samples.size(), 960u);
}

TEST(VadGate, HangoverKeepsPausesInsideTheSegment) {
  struct Case {
    std::string name;
    uint64_t hangover;
    int pause;
    bool segment_survives;
  } cases[] = {
      {"normal hangover, short pause", 15, 15, true},
      {"normal hangover, long pause", 15, 16, false},
      {"long hangover, 1.5 s pause", 55, 50, true},
  };
  for (const auto& c : cases) {
    Driver d(480, 15, 15, 2);
    d.gate->set_hangover(c.hangover);
    d.run("vv");
    // Every unvoiced frame of the hangover is Speech with that frame; the next one is Noise.
    int emitted = 0;
    for (int i = 0; i < c.pause; ++i) emitted += !d.push(false).empty();
    EXPECT_EQ(emitted, std::min<int>(c.pause, static_cast<int>(c.hangover))) << c.name;
    EXPECT_EQ(d.gate->gate_state()->in_speech, c.segment_survives) << c.name;
  }
}

TEST(VadGate, VoicedFrameDuringHangoverRefillsIt) {
  Driver d(480, 15, 15, 2);
  d.run("vv.....");
  EXPECT_EQ(d.gate->gate_state()->hangover_counter, 10u);
  d.run("v");
  EXPECT_EQ(d.gate->gate_state()->hangover_counter, 15u);
}

TEST(VadGate, EarshotOnsetNeedsFourConsecutiveVoicedFrames) {
  Driver d(256, 29, 29, 4);
  EXPECT_EQ(d.run("vvv.vvv"), "");
  EXPECT_EQ(d.gate->gate_state()->onset_counter, 3u);
  EXPECT_EQ(d.run("v"), "1,2,3,4,5,6,7,8");
}

// The onset after a short gap releases only frames not yet in the recording: frames emitted
// during the previous segment's hangover are not repeated.
TEST(VadGate, OnsetAfterHangoverReleasesEachFrameOnce) {
  Driver d(480, 15, 3, 2);
  std::string all = d.run("vv...." "..vv" "v");
  // Segment 1: frames 1-2, hangover 3-5, frame 6 ends it. Gap 7-8, onset at 10 releases 6-10
  // (not 3-5 again), 11 continues.
  EXPECT_EQ(all, "1,2 3 4 5 6,7,8,9,10 11");
  // No frame number appears twice.
  std::string cleaned = all;
  for (char& c : cleaned)
    if (c == ' ') c = ',';
  std::set<std::string> unique;
  size_t count = 0, pos = 0;
  while (pos <= cleaned.size()) {
    size_t next = cleaned.find(',', pos);
    if (next == std::string::npos) next = cleaned.size();
    unique.insert(cleaned.substr(pos, next - pos));
    ++count;
    pos = next + 1;
  }
  EXPECT_EQ(unique.size(), count);
}

TEST(VadGate, GateStateCountsTheWithheldTail) {
  Driver d(480, 15, 2, 2);
  d.run("vv..");  // segment with both hangover frames emitted
  d.run(".");     // ends the segment
  d.run("...");
  auto s = d.gate->gate_state();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->withheld_frames, 4u);
  EXPECT_EQ(s->withheld_voiced, 0u);
  EXPECT_FALSE(s->in_speech);
  // A start that never reached the onset: its voiced frame is withheld and counted.
  d.run("v");
  EXPECT_EQ(d.gate->gate_state()->withheld_voiced, 1u);
}

TEST(VadGate, BackendErrorLeavesCountersAlone) {
  Driver d(480, 15, 15, 2);
  d.run("v");
  std::vector<float> bad(480, std::nanf(""));
  auto r = d.gate->push(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "scripted failure");
  EXPECT_EQ(d.gate->gate_state()->onset_counter, 1u);
    // The caller kept the failed frame already; the onset does not release it a second time.
  EXPECT_EQ(d.run("v"), "1,2");
}

TEST(VadGate, ResetKeepsTheHangoverSetting) {
  Driver d(480, 15, 15, 2);
  d.gate->set_hangover(55);
  d.run("vv.");
  d.gate->reset();
  auto s = d.gate->gate_state();
  EXPECT_EQ(s->withheld_frames, 0u);
  EXPECT_FALSE(s->in_speech);
  EXPECT_EQ(d.gate->hangover_frames(), 55u);
}

}  // namespace
}  // namespace velto::audio
