/*
 * Checks the transcript import at two levels. The parser tests hand literal text and a made-up
 * path straight to the parsing functions, so they need no disk, and compare title, segments,
 * summary and duration with expected values. The TranscriptImport tests write real files to a
 * temporary folder, run import_transcript_files against a real notes store and read the notes
 * back. They share a fixture whose ids and clock are fixed, which lets them name exact note ids
 * and start times.
 */
#include "notetaker/import/transcript_import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "notetaker/store/notes_writes.h"
#include "support/temp_dir.h"

namespace velto::notes_import {
namespace {

using notes::TranscriptSegment;
using testing_support::TempDir;
using testing_support::write_file;

// Flattens segments to one "speaker|start|end|text" line each, so a whole transcript is compared
// as a single string and a mismatch prints in readable form.
std::string seg_text(const std::vector<TranscriptSegment>& segs) {
  std::string out;
  for (const auto& s : segs) out += s.speaker + "|" + std::to_string(s.start_ms) + "|" + std::to_string(s.end_ms) + "|" + s.text + "\n";
  return out;
}

TEST(TranscriptParsing, ClockTimes) {
  // The odd rows pin down edges: fraction digits past the third are cut, not rounded (.123456
  // gives 123), a short fraction is scaled (.05 gives 50), and signed parts are added as they
  // stand, so "+1:-1" is 60 - 1 = 59 seconds. One part or four parts is no clock time.
  const struct {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {{"00:10", 10000},        {"01:02:03", 3723000}, {" 00:00:01,200 ", 1200}, {"00:01:05.5", 65500},
               {"0:00.05", 50},         {"0:00.123456", 123},  {"5", std::nullopt},     {"1:2:3:4", std::nullopt},
               {"a:10", std::nullopt},  {":10", std::nullopt}, {"+1:-1", 59000},        {"0:01.x", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_clock_time(c.text), c.ms) << c.text;
}

TEST(TranscriptParsing, SpeakerSpellingsAndTitles) {
  // Bold marks and surrounding blanks go before the spelling is compared, and case is ignored. A
  // name made of nothing else ends up empty rather than as "them".
  const std::pair<const char*, const char*> speakers[] = {
      {"You", "me"}, {"ME", "me"}, {"**Moi**", "me"}, {"Other", "them"}, {"THEM", "them"}, {" Ann ", "Ann"}, {"** **", ""}};
  for (const auto& [in, out] : speakers) EXPECT_EQ(normalize_speaker(in), out) << in;
  EXPECT_EQ(title_from_file_name("/x/Weekly_sync-notes.md"), "Weekly sync notes");
  // Just the last extension is dropped, so an inner dot stays in the title.
  EXPECT_EQ(title_from_file_name("/x/a.b.txt"), "a.b");
  // A path ending in ".." names no file, so the title falls back to a fixed text, while path_label
  // below returns the whole path.
  EXPECT_EQ(title_from_file_name("/x/.."), "Imported note");
  EXPECT_EQ(path_label("/x/y/file.vtt"), "file.vtt");
  EXPECT_EQ(path_label("/x/.."), "/x/..");
}

// One input file and what it must parse to. The extension in file_name picks the parser, and its
// stem is the title expected when the text brings none.
struct FileCase {
  const char* name;
  const char* file_name;
  const char* text;
  const char* title;
  const char* segments;                // speaker|start|end|text lines
  std::optional<std::string> summary;  // nullopt: none
};

TEST(TranscriptParsing, FilesByKind) {
  // Untimed lines last 5000 ms and start where the previous one ended: Guest after [00:10] runs
  // 15000 to 20000, until (00:30) moves the clock. Text under a speaker heading does not advance
  // the clock, so Hello and the next line both start at 12000. Cues of one speaker merge below a
  // 1500 ms gap: 3499 - 2000 = 1499 joins, 3500 - 2000 = 1500 does not. In JSON, start 1.5 is read
  // as seconds but 2000000 as milliseconds, and a missing end becomes start + 5000.
  const FileCase cases[] = {
      {"heading title, two lines stay notes", "r.md", "# Retro\n\nHost: We shipped.\nGuest: Good.\n", "Retro", "",
       "Host: We shipped.\nGuest: Good."},
      {"timed lines and running clock", "t.txt", "[00:10] Host: a\nGuest: b\nHost (00:30): c\n", "t",
       "Host|10000|15000|a\nGuest|15000|20000|b\nHost|30000|35000|c\n", std::nullopt},
      {"speaker heading", "h.md", "Host   00:12\n\nHello\nGuest: Hi\nA: x\nB: y\n", "h",
       "Host|12000|17000|Hello\nGuest|12000|17000|Hi\nA|17000|22000|x\nB|22000|27000|y\n", std::nullopt},
      {"two headings in a row", "h2.md", "Host  00:01\nGuest  00:02\nline\nA: 1\nB: 2\n", "h2",
       "Guest|2000|7000|line\nA|2000|7000|1\nB|7000|12000|2\n", std::nullopt},
      {"lists and headings are notes", "n.md", "- Host: hello\n## Host: x\nA: 1\nB: 2\nC: 3\n", "n",
       "A|0|5000|1\nB|5000|10000|2\nC|10000|15000|3\n", "- Host: hello\n## Host: x"},
      {"vtt cues merge under 1500 ms", "v.vtt",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n<v Host>Hi</v>\n\n00:00:03.499 --> 00:00:04.000\n<v Host>there</v>\n", "v",
       "Host|1000|4000|Hi there\n", std::nullopt},
      {"vtt cues 1500 ms apart stay two", "v2.vtt",
       "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n<v Host>Hi</v>\n\n00:00:03.500 --> 00:00:04.000\n<v Host>there</v>\n", "v2",
       "Host|1000|2000|Hi\nHost|3500|4000|there\n", std::nullopt},
      {"srt with a name", "s.srt", "1\r\n00:00:01,200 --> 00:00:02,000\r\nGuest: Hello\r\n\r\n2\r\n5 --> 6\r\nlost\r\n", "s",
       "Guest|1200|2000|Hello\n", std::nullopt},
      {"cue without a speaker", "c.SRT", "00:05 --> 00:06\nplain words\n", "c", "them|5000|6000|plain words\n", std::nullopt},
      {"json array with units", "j.json",
       R"([{"speaker":"Ann","text":" a ","start":1.5,"end":3},{"text":"b","start_ms":1500},{"text":"c","start":2000000},)"
       R"({"text":"d","start_time":"00:01:05.5"},{"text":"e","start_ms":"00:01:05.5"},{"speaker":{"name":"You"},"content":"f"},{"nope":1}])",
       "j",
       "Ann|1500|3000|a\nthem|1500|6500|b\nthem|2000000|2005000|c\nthem|65500|70500|d\nthem|65500|70500|e\n"
       "me|0|5000|f\n",
       std::nullopt},
      {"json object, first array key wins", "o.json",
       R"({"title":"T","sentences":[],"segments":[{"content":"x"}],"summary":"S"})", "T", "", "S"},
      {"json object with segments", "p.json", R"({"name":"N","segments":[{"content":"x"},{"raw_text":"y","speaker":"Me"}]})",
       "N", "them|0|5000|x\nme|0|5000|y\n", std::nullopt},
      {"byte-order marks", "b.md", "\xEF\xBB\xBF\xEF\xBB\xBF# Hello\nsome text", "Hello", "", "some text"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_transcript_text(c.text, std::string("/in/") + c.file_name);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed->title, c.title) << c.name;
    EXPECT_EQ(seg_text(parsed->segments), c.segments) << c.name;
    EXPECT_EQ(parsed->summary, c.summary) << c.name;
    // The duration is worked out again from the segments, which also requires 0 for the cases that
    // yield notes without segments.
    int64_t longest = 0;
    for (const auto& s : parsed->segments) longest = std::max(longest, s.end_ms);
    EXPECT_EQ(parsed->duration_ms, longest) << c.name;
  }
}

TEST(TranscriptParsing, RefusedFiles) {
  // ".md" alone counts as a name without an extension, hence the bare dot in its message. The
  // upper-case .PDF is reported in lower case.
  const std::pair<const char*, const char*> cases[] = {
      {"/in/.md", "Velto can't read . files yet"},
      {"/in/notes.PDF", "Velto can't read .pdf files yet"},
      {"/in/empty.txt", "No transcript or notes found"},
      {"/in/nothing.json", "No transcript or notes found"},
  };
  for (const auto& [path, error] : cases) {
    // The "nothing" path gets valid JSON that holds no transcript; the others get blank text. The
    // two unreadable extensions must therefore be reported ahead of the emptiness of their text.
    auto parsed = parse_transcript_text(std::string(path).find("nothing") != std::string::npos ? "{\"x\":1}" : "  \n",
                                        path);
    ASSERT_FALSE(parsed.ok()) << path;
    EXPECT_EQ(parsed.error(), error) << path;
  }
  // Malformed JSON must surface the JSON parser's own message, so just a stable part of it is
  // compared.
  auto broken = parse_transcript_text("{oops", "/in/x.json");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
}

TEST(TranscriptParsing, AHugeLineEndsInTime) {
  // Cue timing search over a long run of digits must give up rather than stall.
  std::string text = "WEBVTT\n\n" + std::string(200000, '1') + "\n";
  // No time limit is asserted: a search that backtracks over the digits would show up as a test
  // that hangs. The line holds no cue, so the file counts as empty.
  auto parsed = parse_transcript_text(text, "/in/big.vtt");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), "No transcript or notes found");
}

// Gives each test its own store in its own folder. context() dereferences store_, so it may be
// called only after SetUp has opened it.
class TranscriptImport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = notes::open_notes_store(notes::notes_db_path(dir_.path()));
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = std::move(opened).value();
  }
  TranscriptImportContext context() {
    // Ids count up as note-1, note-2 and so on across calls in one test. The fixed clock lies far
    // from the file time set below, so a start time taken from the clock would be noticed.
    return {*store_, [this] { return "note-" + std::to_string(++ids_); }, [] { return int64_t{1'700'000'000'000}; },
            [this] { ++changed_; }};
  }
  // Declared before store_ so that it is destroyed after it: the store closes before its folder
  // goes away.
  TempDir dir_;
  std::unique_ptr<notes::NotesStore> store_;
  int ids_ = 0;
  int changed_ = 0;
};

TEST_F(TranscriptImport, EachFileIsOneNoteAndFailuresAreListed) {
  const auto good = dir_.path() / "Weekly_sync.vtt";
  write_file(good, "WEBVTT\n\n00:00:01.000 --> 00:01:30.000\nHost: hello there\n");
  // Access and modification time in seconds; 1'000'000 s is the 1'000'000'000 ms that the start
  // time is computed from further down.
  struct utimbuf times{1'000'000, 1'000'000};
  ASSERT_EQ(utime(good.c_str(), &times), 0);
  write_file(dir_.path() / "empty.md", "\n");
  // The good file is listed twice on purpose: a repeated path is not merged but gives a second
  // note.
  const std::vector<std::string> paths = {good.string(), (dir_.path() / "empty.md").string(),
                                          (dir_.path() / "missing.txt").string(), good.string()};
  auto report = import_transcript_files(context(), paths);
  EXPECT_EQ(report.imported, 2u);
  EXPECT_EQ(report.failed, (std::vector<std::string>{"empty.md: No transcript or notes found",
                                                     "missing.txt: No such file or directory"}));
  // Two notes were written, yet the callback ran once, as it belongs to the import call and not to
  // the note.
  EXPECT_EQ(changed_, 1);
  for (const char* id : {"note-1", "note-2"}) {
    auto note = notes::load_meeting_detail(*store_, id);
    ASSERT_TRUE(note.ok() && note->has_value()) << id;
    const auto& m = **note;
    EXPECT_EQ(m.title, "Weekly sync");
    EXPECT_EQ(m.notice, "Imported from Weekly_sync.vtt");
    EXPECT_EQ(m.source, notes::NoteSource::File);
    EXPECT_EQ(m.status, notes::MeetingStatus::Ready);
    EXPECT_EQ(m.duration_ms, 90000);
    // The file's modification time is taken as the end of the recording, so the start is
    // 1'000'000'000 - 90'000 = 999'910'000.
    EXPECT_EQ(m.started_at, 1'000'000'000 - 90000);
    ASSERT_EQ(m.segments.size(), 1u);
    EXPECT_EQ(m.segments[0].speaker, "Host");
  }

  // An empty list reports nothing and leaves the callback count as it was.
  auto none = import_transcript_files(context(), {});
  EXPECT_EQ(none, ImportReport{});
  EXPECT_EQ(changed_, 1);
}

TEST_F(TranscriptImport, AFailedSegmentWriteLeavesNoNoteAndTheNextImportRetries) {
  const auto file = dir_.path() / "call.vtt";
  write_file(file, "WEBVTT\n\n00:01 --> 00:02\nHost: poison\n");
  ASSERT_TRUE(store_
                  ->locked([](sqlite3* db) {
                    // RAISE(ABORT) undoes just the insert that fired the trigger and leaves an
                    // open transaction standing. The empty list checked below thus depends on the
                    // import undoing the note's own row as well.
                    return notes::exec_batch(db,
                                             "CREATE TRIGGER refuse BEFORE INSERT ON segments WHEN NEW.text = 'poison' "
                                             "BEGIN SELECT RAISE(ABORT, 'segment refused'); END;");
                  })
                  .ok());
  auto report = import_transcript_files(context(), {file.string()});
  EXPECT_EQ(report.imported, 0u);
  EXPECT_EQ(report.failed, std::vector<std::string>{"call.vtt: segment refused"});
  auto list = notes::list_meetings(*store_, std::nullopt);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(changed_, 0);

  // With the trigger gone the same file must import, which shows that the failed attempt left
  // nothing behind to block it.
  ASSERT_TRUE(store_->locked([](sqlite3* db) { return notes::exec_batch(db, "DROP TRIGGER refuse;"); }).ok());
  report = import_transcript_files(context(), {file.string()});
  EXPECT_EQ(report.imported, 1u);
  // The word occurs in the segment's text but not in the title or file name, so finding the note
  // shows that its transcript can be searched.
  list = notes::list_meetings(*store_, std::string("poison"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
}

}  // namespace
}  // namespace velto::notes_import
