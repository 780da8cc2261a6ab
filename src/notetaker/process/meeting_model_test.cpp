#include "notetaker/process/meeting_model.h"

#include <gtest/gtest.h>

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
