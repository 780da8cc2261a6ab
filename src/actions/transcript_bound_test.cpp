// The text one dictation may deliver for the sound it recorded.
#include "actions/transcript_bound.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::actions {
namespace {

std::string repeated(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(TranscriptBound, HundredCharactersASecondAndAThousandAtLeast) {
  struct Case {
    size_t samples;
    size_t most;
  };
  const Case cases[] = {
      {0, 1000}, {16000, 1000}, {160000, 1000}, {160001, 1000}, {168000, 1050}, {320000, 2000}, {16000 * 3600, 360000},
  };
  for (const Case& c : cases) EXPECT_EQ(most_transcript_characters(c.samples), c.most) << c.samples << " samples";
}

// Speech as fast as any gives passes with room; a word spelled as a megabyte does not, and the
// user is told why in words. Characters are counted as typed, not as bytes.
TEST(TranscriptBound, ATranscriptLongerThanItsSpeechCouldBeIsRefused) {
  struct Case {
    const char* what;
    std::string text;
    size_t samples;
    bool fits;
  };
  const Case cases[] = {
      // An auctioneer's 30 characters a second for a minute.
      {"fast speech", repeated("sold at twenty ", 120), 60 * 16000, true},
      {"at the bound", std::string(2000, 'a'), 20 * 16000, true},
      {"one past it", std::string(2001, 'a'), 20 * 16000, false},
      // 2000 characters of three bytes each are 6000 bytes: still within 20 s.
      {"three-byte characters at the bound", repeated("\xE4\xBD\xA0", 2000), 20 * 16000, true},
      {"three-byte characters past it", repeated("\xE4\xBD\xA0", 2001), 20 * 16000, false},
      {"a short recording's floor", std::string(1000, 'a'), 20000, true},
      {"five words of a megabyte each", repeated(std::string(size_t{1} << 20, 'a') + " ", 5), 2 * 16000, false},
      {"nothing", "", 20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status st = check_transcript_length(c.text, c.samples);
    EXPECT_EQ(st.ok(), c.fits) << st.error();
    if (!c.fits) {
      EXPECT_EQ(st.code(), ErrorCode::InvalidArgument);
    }
  }
  const Status megabyte = check_transcript_length(std::string(size_t{1} << 20, 'a'), 2 * 16000);
  EXPECT_EQ(megabyte.error(),
            "The transcript came out as 1048576 characters for 2.0 s of speech, far more than speech that long holds, "
            "so nothing was typed. The model file may be damaged; try another model.");
}

}  // namespace
}  // namespace velto::actions
