/*
 * Runs the tray actions against a recording context and compares the complete list of effects, so
 * an unwanted extra call fails as well as a missing one. Outcomes that leave no effect are told
 * apart by their log lines.
 */
#include "tray/tray_actions.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tray/testing/recording_actions.h"

namespace velto::tray {
namespace {

using testing::RecordingActions;
using Calls = std::vector<std::string>;

// The table covers which text is chosen and when nothing is copied; the two cases after it make
// the history read and then the clipboard write fail. A blank post-processed text falls back to
// the transcript, and the trailing space of "raw words " must survive the copy.
TEST(TrayActions, CopyTheLastTranscript) {
  struct Case {
    const char* name;
    std::optional<std::string> transcript;  // none: empty history
    std::optional<std::string> post_processed;
    Calls calls;
    const char* logged;
  } cases[] = {
      {"post-processed", "raw", "Polished.", {"clipboard Polished."}, "Copied last transcript to clipboard via tray."},
      {"transcript only", "raw words ", std::nullopt, {"clipboard raw words "}, "Copied last transcript to clipboard via tray."},
      // The language model gave back nothing: the transcript is still there to copy.
      {"empty post-processed", "raw", "", {"clipboard raw"}, "Copied last transcript to clipboard via tray."},
      {"blank post-processed", "raw", " \n", {"clipboard raw"}, "Copied last transcript to clipboard via tray."},
      {"blank transcript", "   ", std::nullopt, {}, "Last completed transcription is empty; skipping tray copy."},
      {"no history", std::nullopt, std::nullopt, {}, "No completed transcription history entries available for tray copy."},
  };
  for (const auto& c : cases) {
    RecordingActions a;
    // Without a transcript the context keeps its default, a successful read that finds no entry,
    // which is not the same as the failed read tested further down.
    if (c.transcript) a.set_latest(*c.transcript, c.post_processed);
    testing_support::LogCapture log;
    copy_last_transcript(a.context());
    EXPECT_EQ(a.calls, c.calls) << c.name;
    EXPECT_TRUE(log.contains(c.logged)) << c.name;
  }
  RecordingActions failing;
  failing.latest = make_error("disk I/O error");
  testing_support::LogCapture log;
  copy_last_transcript(failing.context());
  EXPECT_TRUE(log.contains("Failed to fetch last completed transcription entry: disk I/O error"));
  RecordingActions refused;
  refused.set_latest("words", std::nullopt);
  refused.clipboard_result = make_error("no clipboard owner");
  copy_last_transcript(refused.context());
  EXPECT_TRUE(log.contains("Failed to copy last transcript to clipboard: no clipboard owner"));
}

TEST(TrayActions, PasteTheLastTranscript) {
  RecordingActions spaces;
  spaces.set_latest("   ", std::nullopt);
  paste_last_transcript(spaces.context());
  // The word, its separating space and the three spaces of the transcript: text made of spaces is
  // pasted, where copying would skip it.
  EXPECT_EQ(spaces.calls, Calls{"paste    "});
  RecordingActions blank_post;
  blank_post.set_latest("raw", "");
  paste_last_transcript(blank_post.context());
  EXPECT_EQ(blank_post.calls, Calls{"paste raw"});
  RecordingActions empty;
  testing_support::LogCapture log;
  paste_last_transcript(empty.context());
  EXPECT_TRUE(empty.calls.empty());
  // An empty history passes silently here, unlike in the copy action. The check has to come before
  // the failing paste, which writes to the same capture.
  EXPECT_TRUE(log.lines().empty());
  RecordingActions failing;
  failing.set_latest("words", std::nullopt);
  failing.paste_result = make_error("no X display");
  paste_last_transcript(failing.context());
  EXPECT_TRUE(log.contains("Failed to paste last transcript: no X display"));
}

TEST(TrayActions, OnlyWebJoinLinksAreOpened) {
  struct Case {
    std::optional<std::string> link;
    bool opened;
  } cases[] = {
      {"https://meet.example.com/abc-defg", true},
      {"HTTP://zoom.example/j/123?pwd=x", true},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"smb://host/share", false},
      {"https://", false},
      {"https://host/a b", false},
      {"https://host/\n--help", false},
      {"/usr/bin/xterm", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    RecordingActions a;
    a.notetaker->link = c.link;
    // Success is required in every row, also for refused links, because the recording has to start
    // regardless.
    ASSERT_TRUE(join_meeting_and_start(a.context(), "ev1").ok());
    Calls expect = {"join_link ev1"};
    if (c.opened) expect.push_back("open " + *c.link);
    expect.push_back("record ev1");
    EXPECT_EQ(a.calls, expect) << c.link.value_or("(none)");
  }
  RecordingActions unknown;
  unknown.notetaker->link = make_error("No calendar event ev9");
  EXPECT_EQ(join_meeting_and_start(unknown.context(), "ev9").error(), "No calendar event ev9");
  // The failed lookup is the last thing to happen: no link is opened and no recording begins.
  EXPECT_EQ(unknown.calls, Calls{"join_link ev9"});
}

}  // namespace
}  // namespace velto::tray
