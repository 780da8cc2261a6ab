// The live transcript with a scripted speech engine: which regions a pass takes, the passes on
// the notetaker's clock, echoes, the final result and its failures.
#include "notetaker/process/live_transcript.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "notetaker/core/notetaker.h"
#include "notetaker/core/testing/notetaker_fixture.h"
#include "notetaker/process/processing.h"
#include "notetaker/process/testing/live_rig.h"
#include "notetaker/process/testing/scripted_speech.h"
#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_writes.h"
#include "support/log_capture.h"

namespace velto::notetaker {
namespace {

using namespace std::chrono_literals;
using notes::TranscriptSegment;
using testing::eventually;
using testing::text_of;
using testing::ScriptedSpeech;
using testing::tone_samples;

TEST(LiveTranscript, FinishedRegionsTable) {
  struct Case {
    const char* what;
    std::vector<float> pcm;
    uint64_t consumed;
    bool final;
    std::string lines;
    size_t cut;
  };
  // A tone over 0.99..1.98 s is the region 12640..34880 (790..2180 ms); 630 ms must follow it.
  const std::vector<Case> cases = {
      {"silence: all but the last 830 ms go", std::vector<float>(20000, 0.0f), 0, false, "", 20000 - 13280},
      {"short silence: nothing goes", std::vector<float>(10000, 0.0f), 0, false, "", 0},
      {"region followed by 620 ms: kept from its start", tone_samples(2.8, {{0.99, 1.98}}), 0, false, "", 12640},
      {"region followed by 630 ms: transcribed and cut at its end", tone_samples(34880.0 / 16000 + 0.63, {{0.99, 1.98}}), 0,
       false, "them@790-2180 ", 34880},
      {"one finished, one running", tone_samples(6, {{0.99, 1.98}, {5.4, 6.0}}), 0, false, "them@790-2180 ", 34880},
      {"final pass takes everything", tone_samples(6, {{0.99, 1.98}, {5.4, 6.0}}), 0, true, "them@790-2180 them@5200-6000 ",
       96000},
      {"times count from the start of the recording", tone_samples(4, {{0.99, 1.98}}), 32000, false, "them@2790-4180 ", 34880},
  };
  for (const Case& c : cases) {
    ScriptedSpeech speech;
    LiveTrack track;
    track.speaker = "them";
    track.pcm = c.pcm;
    track.consumed = c.consumed;
    auto lines = transcribe_finished_regions(track, c.final, speech);
    EXPECT_EQ(text_of(lines), c.lines) << c.what;
    EXPECT_EQ(track.pcm.size(), c.pcm.size() - c.cut) << c.what;
    EXPECT_EQ(track.consumed, c.consumed + c.cut) << c.what;
  }
}

// What the feed hands over with NaN and infinite samples (a faulty device) goes into the track as
// silence, at 16 kHz and through the resampler alike (where one would spread over its block), and
// the final flush says how many there were.
TEST(LiveTranscript, NanAndInfiniteSamplesOfTheFeedAreTakenAsSilence) {
  for (const uint32_t rate : {16000u, 48000u}) {
    SCOPED_TRACE(rate);
    std::vector<float> samples = tone_samples(2.0 * rate / 16000, {{0.5, 1.5}});
    std::vector<float> silenced = samples;
    for (size_t i = rate / 2 + 100; i < rate / 2 + 500; ++i) {
      samples[i] = i % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
      silenced[i] = 0.0f;
    }
    auto heard = [rate](const std::vector<float>& fed) {
      LiveTrack track;
      track.speaker = "me";
      track.feed = std::make_shared<SampleFeed>();
      track.feed->active = true;
      track.feed->sample_rate = rate;
      track.feed->push(fed);
      resample_track(track, true);
      return track.pcm;
    };
    const std::vector<float> expected = heard(silenced);
    testing_support::LogCapture log;
    const std::vector<float> got = heard(samples);
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float x) { return std::isfinite(x); }));
    EXPECT_TRUE(log.contains("Notetaker live: the me track held 400 NaN or infinite samples; they are taken as silence"));
  }
}

using LiveRig = testing::LiveRigOf<ScriptedSpeech>;

TEST(LiveTranscript, PassesPublishFinishedLinesAndTheFinalPassReturnsThemAll) {
  LiveRig r;
  // Both speakers' turns: "them" first, then the microphone (at 48 kHz) with an echo of it.
  r.speech->answers = {"we ship on friday", "we ship on friday", "sounds good", "see you then"};
  r.start();
  ASSERT_TRUE(eventually([&] { return r.args.mic_feed->active.load() && r.args.system_feed->active.load(); }));
  r.args.system_feed->push(tone_samples(4, {{0.99, 1.98}}));
  r.args.mic_feed->push(LiveRig::at_48k(tone_samples(4, {{0.99, 1.98}})));
  r.pass();
  // Pass one: the "them" line; the microphone's copy of it is an echo.
  std::vector<std::string> events;
  for (const auto& e : r.rig.events->events())
    if (e.name == kLiveSegmentEvent) events.push_back(e.text);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            R"({"meeting_id":"m1","segments":[{"speaker":"them","start_ms":790,"end_ms":2180,"text":"we ship on friday"}]})");
  auto stored = notes::load_meeting_detail(r.n->store(), "m1");
  ASSERT_TRUE(stored.ok() && stored.value());
  EXPECT_EQ(text_of(stored.value()->segments), "them@790-2180 ");
  EXPECT_EQ(text_of(r.n->live_state().segments), "them@790-2180 ");

  // Later both speak at once near the end; the final pass takes what is left, the resampler's
  // tail included.
  r.args.mic_feed->push(LiveRig::at_48k(tone_samples(2, {{0.99, 1.98}})));
  r.args.system_feed->push(tone_samples(2, {{0.3, 0.9}}));
  auto result = r.finish();
  ASSERT_TRUE(result.ok()) << result.error();
  // "them" 4.3..4.9 s and "me" 4.99..5.98 s (resampled), padded by 200 ms but not past the end
  // of the recording (6 s and the resampler's flushed tail); the cut left the audio off the
  // 30 ms frame grid, hence the tolerance.
  ASSERT_EQ(result.value().size(), 3u) << text_of(result.value());
  const std::vector<std::tuple<std::string, int64_t, int64_t, std::string>> expected = {
      {"them", 790, 2180, "we ship on friday"}, {"them", 4100, 5100, "sounds good"}, {"me", 4790, 6030, "see you then"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [speaker, start, end, text] = expected[i];
    EXPECT_EQ(result.value()[i].speaker, speaker) << i;
    EXPECT_NEAR(static_cast<double>(result.value()[i].start_ms), static_cast<double>(start), 40) << i;
    EXPECT_NEAR(static_cast<double>(result.value()[i].end_ms), static_cast<double>(end), 40) << i;
    EXPECT_EQ(result.value()[i].text, text) << i;
  }
  EXPECT_FALSE(r.args.mic_feed->active.load());
  EXPECT_EQ(r.rig.events->payloads(kLiveSegmentEvent).size(), 1u);  // the final pass emits nothing
}

// The first pass comes 30 s into the recording, as the panel promises, however long of that the
// model took to load: the audio of those seconds was being kept all along.
TEST(LiveTranscript, TheFirstPassComesThirtySecondsIntoTheRecordingEvenAfterASlowLoad) {
  LiveRig r;
  r.speech->answers = {"hello there"};
  r.speech->on_load = [&](const std::string&) { r.rig.clock->advance(20s); };
  r.args.system_feed->active = true;
  r.args.system_feed->push(tone_samples(4, {{0.99, 1.98}}));
  r.start();
  ASSERT_TRUE(eventually([&] { return r.rig.clock->sleepers() > 0; }));
  r.rig.clock->advance(10s);
  EXPECT_TRUE(eventually([&] { return !r.rig.events->payloads(kLiveSegmentEvent).empty(); }));
  auto result = r.finish();
  ASSERT_TRUE(result.ok()) << result.error();
}

TEST(LiveTranscript, UnusableResultsTable) {
  struct Case {
    const char* what;
    std::function<void(ScriptedSpeech&)> arrange;
    std::string error;
    bool feeds_active_while_loading;
  };
  const std::vector<Case> cases = {
      {"no model for the language",
       [](ScriptedSpeech& s) { s.choice = make_error("Hinglish calls need a Hinglish model. Download one in Settings > Models."); },
       "Hinglish calls need a Hinglish model. Download one in Settings > Models.", false},
      {"the model does not load", [](ScriptedSpeech& s) { s.failing_load = "meeting-model"; }, "Model not downloaded", true},
      // A region the engine failed on leaves a hole: the recording is transcribed again.
      {"a region lost", [](ScriptedSpeech& s) { s.failing_calls = {1}; }, "1 speech regions failed to transcribe live", true},
  };
  for (const Case& c : cases) {
    LiveRig r;
    c.arrange(*r.speech);
    std::atomic<bool> seen_active{false};
    r.speech->on_load = [&](const std::string&) { seen_active = r.args.mic_feed->active.load(); };
    r.start();
    (void)eventually([&] {
      std::lock_guard lock(r.mu);
      return r.result.has_value() || r.rig.clock->sleepers() > 0;
    });
    r.args.mic_feed->push(LiveRig::at_48k(tone_samples(3, {{0.99, 1.98}})));
    auto result = r.finish();
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    EXPECT_EQ(seen_active.load(), c.feeds_active_while_loading) << c.what;
    EXPECT_FALSE(r.args.mic_feed->active.load()) << c.what;
  }
}

}  // namespace
}  // namespace velto::notetaker
