#include "notetaker/process/meeting_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "managers/transcription/testing/fakes.h"
#include "utils/utf8.h"

namespace velto::notetaker {
namespace {

using notes::TranscriptSegment;

TEST(MeetingModel, ChoiceTable) {
  struct Case {
    MeetingLanguage language;
    std::vector<std::string> downloaded;  // every other catalogue model is known but not downloaded
    std::string selected;
    std::string expected;  // the model id, or the error text
  };
  const std::vector<Case> cases = {
      {MeetingLanguage::English, {"parakeet-tdt-0.6b-v3"}, "small", "parakeet-tdt-0.6b-v3"},
      {MeetingLanguage::French, {"parakeet-tdt-0.6b-v3"}, "", "parakeet-tdt-0.6b-v3"},
      {MeetingLanguage::French, {}, "small", "small"},
      {MeetingLanguage::English, {}, "", kNoModelSelected},
      {MeetingLanguage::Hinglish, {"velto-hinglish-fast"}, "small", "velto-hinglish-fast"},
      {MeetingLanguage::Hinglish, {"velto-hinglish-fast", "velto-hinglish-accurate"}, "small", "velto-hinglish-accurate"},
      {MeetingLanguage::Hinglish, {"parakeet-tdt-0.6b-v3"}, "small", kNeedHinglishModel},
      {MeetingLanguage::Dictation, {"parakeet-tdt-0.6b-v3"}, "small", "small"},
      {MeetingLanguage::Dictation, {}, "", kNoModelSelected},
  };
  for (const Case& c : cases) {
    transcription::testing::FakeCatalog catalog;
    for (const char* id : {"parakeet-tdt-0.6b-v3", "velto-hinglish-fast", "velto-hinglish-accurate", "small"}) {
      transcription::ModelRecord r;
      r.id = id;
      r.is_downloaded = std::find(c.downloaded.begin(), c.downloaded.end(), id) != c.downloaded.end();
      catalog.add(r, "/nowhere");
    }
    auto chosen = choose_meeting_model(catalog, c.selected, c.language);
    EXPECT_EQ(chosen ? chosen.value() : chosen.error(), c.expected)
        << meeting_language_name(c.language) << " selected '" << c.selected << "'";
  }
}

TEST(MeetingModel, WordsAreLowerCasedRunsOfLettersAndDigitsOfAnyScript) {
  // Combining signs (the virama, for one) are neither letters nor digits: they split a word, the
  // same way on both sides of a comparison.
  std::vector<std::string> words;
  for (const auto& w : segment_words("Héllo, WORLD—naïve 42x  नमस्ते दोस्त! ÉCOLE_ok")) words.push_back(utf8_encode(w));
  EXPECT_EQ(words, (std::vector<std::string>{"héllo", "world", "naïve", "42x", "नमस", "ते", "दोस", "त", "école", "ok"}));
  EXPECT_TRUE(segment_words(" ... !? ").empty());
}

TEST(MeetingModel, EchoFilterTable) {
  // The "them" line: five words, 10.0 s to 12.0 s.
  const TranscriptSegment them{"them", 10'000, 12'000, "we ship the beta friday"};
  struct Case {
    const char* what;
    TranscriptSegment me;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"three of five words, 0.9 s after", {"me", 12'900, 14'000, "we ship the thing later"}, false},
      {"three of five words, 1.2 s after", {"me", 13'200, 14'000, "we ship the thing later"}, true},
      {"exactly 1 s after (the slack is strict)", {"me", 13'000, 14'000, "we ship the thing later"}, true},
      {"ends 0.9 s before", {"me", 8'000, 9'100, "we ship the thing later"}, false},
      {"two of five words, overlapping", {"me", 10'500, 11'000, "we ship nothing at all"}, true},
      {"short line, all its words in the other", {"me", 11'000, 11'500, "Friday!"}, false},
      {"no word characters", {"me", 10'000, 12'000, "... ?!"}, true},
      {"different case and punctuation", {"me", 10'000, 12'000, "We SHIP, the beta. Friday"}, false},
  };
  for (const Case& c : cases) {
    auto kept = drop_echoed_segments({c.me}, {them});
    EXPECT_EQ(kept.size() == 1, c.kept) << c.what;
  }
  // A "them" line with no words never makes an echo; the kept lines stay in their order.
  const std::vector<TranscriptSegment> me = {{"me", 0, 1000, "one two"}, {"me", 500, 900, "three"}};
  auto kept = drop_echoed_segments(me, {{"them", 0, 1000, "..."}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].text, "one two");
  EXPECT_EQ(kept[1].text, "three");
}

// Syllables of a tone at 16 kHz: 120 to 250 ms each at levels of 0.1 to 0.4, 30 to 120 ms apart,
// for `seconds` from `at`, the pattern drawn from `seed`.
void say(std::vector<float>& track, double at, double seconds, uint32_t seed, float gain = 1.0f) {
  auto next = [&seed](uint32_t range) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % range;
  };
  size_t i = static_cast<size_t>(at * 16000);
  const size_t end = static_cast<size_t>((at + seconds) * 16000);
  while (i < end && i < track.size()) {
    const size_t len = (120 + next(131)) * 16, gap = (30 + next(91)) * 16;
    const float level = gain * (0.1f + 0.3f * static_cast<float>(next(1000)) / 1000.0f);
    for (size_t k = 0; k < len && i + k < track.size(); ++k)
      track[i + k] += level * static_cast<float>(std::sin(2 * M_PI * 220.0 * static_cast<double>(k) / 16000));
    i += len + gap;
  }
}

// With both tracks' loudness, a line whose words repeat the other side's goes only when the
// microphone's sound follows the other side's: an echo, late or early by the captures' skew, goes;
// the user speaking over the other side, sharing two of three words, stays.
TEST(MeetingModel, EchoFilterWithTheTracksLoudnessTable) {
  const TranscriptSegment them{"them", 9'800, 12'200, "eight it the back morning three"};
  const TranscriptSegment me{"me", 10'300, 12'400, "eight is morning"};
  struct Case {
    const char* what;
    std::function<void(std::vector<float>&)> microphone;
    TranscriptSegment line;
    bool with_audio;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"an echo 60 ms late", [](auto& t) { say(t, 10.06, 2.0, 1, 0.3f); }, me, true, false},
      {"an echo 400 ms early", [](auto& t) { say(t, 9.6, 2.0, 1, 0.3f); }, me, true, false},
      {"the user's own words over the other side", [](auto& t) { say(t, 10.5, 1.7, 2); }, me, true, true},
      {"the user's own words, without the loudness", [](auto& t) { say(t, 10.5, 1.7, 2); }, me, false, false},
      {"an echo the model heard as other words", [](auto& t) { say(t, 10.06, 2.0, 1, 0.3f); },
       {"me", 10'300, 12'400, "you and and"}, true, true},
      {"a line past the loudness: its words decide", [](auto& t) { say(t, 10.5, 1.7, 2); },
       {"me", 30'300, 31'400, "eight is morning"}, true, false},
  };
  std::vector<float> other(20 * 16000, 0.0f);
  say(other, 10.0, 2.0, 1);
  TrackLoudness theirs;
  theirs.append(other);
  for (const Case& c : cases) {
    std::vector<float> mic(20 * 16000, 0.0f);
    c.microphone(mic);
    TrackLoudness mine;
    mine.append(mic);
    const EchoAudio audio{mine, theirs};
    TranscriptSegment o = them;
    if (c.line.start_ms > 20'000) o.start_ms = c.line.start_ms - 200, o.end_ms = c.line.end_ms;
    auto kept = drop_echoed_segments({c.line}, {o}, c.with_audio ? &audio : nullptr);
    EXPECT_EQ(kept.size() == 1, c.kept) << c.what;
  }
}

TEST(MeetingModel, LoudnessIsTheRootMeanSquareOfEach10Ms) {
  TrackLoudness l;
  l.append(std::vector<float>(100, 0.5f));
  EXPECT_TRUE(l.frames().empty());
  l.append(std::vector<float>(60, -0.5f));  // the first frame is whole
  std::vector<float> ramp(160);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = i % 2 ? 0.3f : -0.4f;
  l.append(ramp);
  ASSERT_EQ(l.frames().size(), 2u);
  EXPECT_FLOAT_EQ(l.frames()[0], 0.5f);
  EXPECT_NEAR(l.frames()[1], std::sqrt((0.09 + 0.16) / 2), 1e-6);
}

TEST(MeetingModel, SortIsStableByStartThenEnd) {
  std::vector<TranscriptSegment> lines;
  // More than 20 lines, so a long list keeps equal lines in order too.
  for (int i = 0; i < 30; ++i) lines.push_back({i % 2 ? "them" : "me", (29 - i) / 2 * 1000, 500, std::to_string(i)});
  lines.push_back({"me", 0, 400, "early end"});
  sort_segments(lines);
  EXPECT_EQ(lines[0].text, "early end");
  EXPECT_EQ(lines[1].text, "28");  // start 0: "28" (me) came before "29" (them)
  EXPECT_EQ(lines[2].text, "29");
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_LE(lines[i - 1].start_ms, lines[i].start_ms);
}

}  // namespace
}  // namespace velto::notetaker
