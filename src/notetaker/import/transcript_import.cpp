/*
 * Turns transcript and note files into meetings in the notes library. import_transcript_files
 * takes the paths one by one; parse_transcript_file reads and checks the bytes, and
 * parse_transcript_text picks the text, cue or JSON parser by file extension. All three parsers
 * fill a ParsedTranscript with times in milliseconds and leave the duration to
 * parse_transcript_text, which also refuses a result with neither speech nor notes. Only after
 * that is a start time worked out and the meeting stored.
 */
#include "notetaker/import/transcript_import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "notetaker/import/import_regex.h"
#include "notetaker/store/notes_import_writes.h"
#include "notetaker/store/text_fold.h"
#include "utils/utf8.h"

namespace velto::notes_import {
namespace {

using notes::TranscriptSegment;
using json = nlohmann::json;

constexpr const char* kLinePattern =
    R"(^\s*(?:\[?(?<t1>\d{1,2}:\d{2}(?::\d{2})?)\]?\s+)?\**(?<who>[A-Za-zÀ-ÿ][\wÀ-ÿ .'’-]{0,40}?)\**\s*(?:\((?<t2>\d{1,2}:\d{2}(?::\d{2})?)\))?\s*:\**\s+(?<text>.+)$)";
// A name and a time alone on a line, at least two spaces apart, as in "Ana Silva  0:42"; what was
// said comes on a later line.
constexpr const char* kHeaderPattern =
    R"(^(?<who>[A-Za-zÀ-ÿ][\wÀ-ÿ .'’-]{0,40}?)\s{2,}(?<t>\d{1,2}:\d{2}(?::\d{2})?)\s*$)";
constexpr const char* kCueTimePattern = R"(([\d:.,]+)\s*-->\s*([\d:.,]+))";
// The closing tag is optional, and the lazy middle group leaves it out of the text when it is
// there.
constexpr const char* kVoicePattern = R"(^<v\s+([^>]+)>(.*?)(</v>)?$)";
constexpr const char* kNamePattern = R"(^([^:]{1,40}):\s+(.+)$)";

// Length given to speech whose source states a start but no end.
constexpr int64_t kLineLengthMs = 5000;
// Longest silence, in milliseconds, across which two cues of one speaker are still joined.
constexpr int64_t kCueMergeGapMs = 1499;
constexpr const char* kNothingFound = "No transcript or notes found";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A signed decimal integer: an optional sign, then ASCII digits only.
std::optional<int64_t> signed_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, so the value never overflows. The magnitude is at most the int64
    // maximum, so negating it below cannot overflow either.
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

std::string lower_extension(const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  // A name that only starts with a dot, such as ".md", has no extension; "Notes.MD" gives "md".
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = file_name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The path's last component, or nothing for a path that ends in ".." or names no file.
std::optional<std::string> last_name(const std::string& path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    // Empty pieces and any "." after the first piece are dropped, so "/tmp/a.md/" and
    // "/tmp/a.md/." both give "a.md".
    if (!piece.empty() && !(piece == "." && !parts.empty())) parts.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty() || parts.back() == ".." || parts.back() == ".") return std::nullopt;
  return std::string(parts.back());
}

// A JSON entry's time: a number (seconds, or milliseconds for "..ms" keys and for values above a
// million) or a clock text. Nothing for any other value.
std::optional<int64_t> json_time(const json& value, std::string_view key) {
  if (value.is_number()) {
    const double n = value.get<double>();
    const bool ms = key.size() >= 2 && key.substr(key.size() - 2) == "ms";
    // Under "start", 12.5 becomes 12500 and 1700000 is kept as it is; under "start_ms", 1500 stays
    // 1500.
    double v = ms || n > 1000000.0 ? n : n * 1000.0;
    if (std::isnan(v)) return 0;
    // The literal is 2^63, one above the int64 maximum, which a double cannot hold exactly.
    // Converting a double outside the int64 range is undefined, so both ends are capped before the
    // cast.
    if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
  }
  if (value.is_string()) return parse_clock_time(value.get<std::string>());
  return std::nullopt;
}

std::optional<int64_t> first_time(const json& entry, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = entry.find(key);
    if (it == entry.end()) continue;
    // A key whose value is not a readable time does not end the search: {"start_ms": null,
    // "start": 2} gives 2000.
    if (auto t = json_time(*it, key)) return t;
  }
  return std::nullopt;
}

const std::string* first_text(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    // The pointer leads into the JSON object, so it is good only while that object lives
    // unchanged. An empty string counts as found and stops the search.
    if (it != object.end() && it->is_string()) return it->get_ptr<const std::string*>();
  }
  return nullptr;
}

// Segments from one or two transcript lines are kept as notes instead.
constexpr size_t kFewestTranscriptLines = 3;

}  // namespace

// Reads "m:s" or "h:m:s" with an optional fraction after a dot or comma, and returns milliseconds:
// "01:02:03,250" gives 3723250. Minutes and seconds are not limited to 59, so "90:00" is 5400000.
// A single number without a colon gives nothing.
std::optional<int64_t> parse_clock_time(std::string_view text) {
  std::string t = trim_ws(text);
  std::replace(t.begin(), t.end(), ',', '.');
  const size_t dot = t.find('.');
  const std::string clock = t.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "0" : t.substr(dot + 1);
  std::vector<int64_t> pieces;
  size_t start = 0;
  for (;;) {
    const size_t colon = clock.find(':', start);
    auto v = signed_decimal(std::string_view(clock).substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (!v) return std::nullopt;
    pieces.push_back(*v);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (pieces.size() != 2 && pieces.size() != 3) return std::nullopt;
  // The fraction is cut to three digits, not rounded, and then padded on the right: "5" means 500
  // ms and "0625" means 62 ms.
  std::string millis = fraction.substr(0, 3);
  while (millis.size() < 3) millis += '0';
  auto ms = signed_decimal(millis);
  if (!ms) return std::nullopt;
  const int64_t h = pieces.size() == 3 ? pieces[0] : 0;
  const int64_t m = pieces[pieces.size() - 2], s = pieces.back();
  int64_t total = 0;
  // Large numbers from a file make the time unreadable instead of wrapping round to a wrong one.
  if (__builtin_mul_overflow(h, int64_t{3600}, &total)) return std::nullopt;
  int64_t part = 0;
  if (__builtin_mul_overflow(m, int64_t{60}, &part) || __builtin_add_overflow(total, part, &total) ||
      __builtin_add_overflow(total, s, &total) || __builtin_mul_overflow(total, int64_t{1000}, &total) ||
      __builtin_add_overflow(total, *ms, &total))
    return std::nullopt;
  return total;
}

// Maps the various words for the two sides of a call to "me" and "them", ignoring case; any other
// name keeps its spelling. Speakers are compared as plain strings when cues are merged, so each
// parser passes names through here.
std::string normalize_speaker(std::string_view name) {
  std::string s = trim_ws(name);
  const size_t first = s.find_first_not_of('*');
  s = first == std::string::npos ? std::string() : s.substr(first, s.find_last_not_of('*') - first + 1);
  // Trimmed a second time because removing the asterisks can expose spaces: "** Me **" becomes "
  // Me " and only then "Me".
  s = trim_ws(s);
  const std::string lower = notes::to_lower_full(s);
  if (lower == "me" || lower == "you" || lower == "moi") return "me";
  if (lower == "them" || lower == "other") return "them";
  return s;
}

std::string path_label(const std::string& path) {
  auto name = last_name(path);
  return name ? utf8_lossy(*name) : path;
}

// "/x/team_sync-2.md" becomes "team sync 2". Only the last extension is removed, and a name whose
// sole dot comes first is kept whole.
std::string title_from_file_name(const std::string& path) {
  auto name = last_name(path);
  if (!name) return "Imported note";
  const size_t dot = name->rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? *name : name->substr(0, dot);
  stem = utf8_lossy(stem);
  std::replace(stem.begin(), stem.end(), '_', ' ');
  std::replace(stem.begin(), stem.end(), '-', ' ');
  return stem;
}

// Goes through the text line by line, testing for the title, a speaker header, the speech owed to
// a header, a heading or list item, and a spoken line, in that order. What fits none of these
// becomes a note, blank lines included, so the notes keep their paragraphs.
ParsedTranscript parse_text_transcript(std::string_view text, const std::string& file_title) {
  const ImportRegex line_pattern(kLinePattern);
  const ImportRegex header_pattern(kHeaderPattern);
  struct Heading {
    std::string speaker;
    int64_t at = 0;
  };
  std::optional<std::string> title;
  std::optional<Heading> pending;
  // Start time for the next line that carries none. Untimed spoken lines advance it by 5000 each,
  // so three in a row start at 0, 5000 and 10000.
  int64_t clock = 0;
  std::vector<TranscriptSegment> segments;
  std::vector<std::string> notes;
  for (std::string_view raw : split_lines(text)) {
    const std::string line = trim_end_ws(raw);
    if (!title && line.rfind("# ", 0) == 0) {
      title = trim_ws(std::string_view(line).substr(2));
      continue;
    }
    if (auto h = header_pattern.search(line)) {
      auto at = parse_clock_time(h->named("t").value_or(""));
      // The pattern's \d also accepts digits of other scripts, which parse_clock_time does not
      // read; such a header takes the running clock. A second header before any speech replaces
      // the first.
      pending = Heading{normalize_speaker(h->named("who").value_or("")), at.value_or(clock)};
      continue;
    }
    if (pending) {
      const std::string said = trim_ws(line);
      // Blank lines between a header and its speech are skipped without giving up the header.
      if (said.empty()) continue;
      segments.push_back({pending->speaker, pending->at, pending->at + kLineLengthMs, said});
      clock = pending->at;
      pending.reset();
      continue;
    }
    const std::string opened = trim_start_ws(line);
    if (opened.rfind('#', 0) == 0 || opened.rfind("- ", 0) == 0) {
      notes.push_back(line);
      continue;
    }
    if (auto m = line_pattern.search(line)) {
      std::optional<int64_t> start;
      if (auto t1 = m->named("t1"))
        start = parse_clock_time(*t1);
      else if (auto t2 = m->named("t2"))
        start = parse_clock_time(*t2);
      const int64_t at = start.value_or(clock);
      segments.push_back({normalize_speaker(m->named("who").value_or("")), at, at + kLineLengthMs,
                          trim_ws(m->named("text").value_or(""))});
      clock = at + kLineLengthMs;
      continue;
    }
    notes.push_back(line);
  }
  // Ordinary notes often hold a line like "Agenda: budget" that looks like speech, so one or two
  // matches prove nothing. They go back to the notes as "speaker: text", after the other notes and
  // without their times.
  if (segments.size() < kFewestTranscriptLines) {
    for (const auto& s : segments) notes.push_back(s.speaker + ": " + s.text);
    segments.clear();
  }
  std::string joined;
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i) joined += '\n';
    joined += notes[i];
  }
  ParsedTranscript out;
  out.title = title ? *title : file_title;
  out.segments = std::move(segments);
  if (std::string summary = trim_ws(joined); !summary.empty()) out.summary = std::move(summary);
  return out;
}

// Reads VTT and SRT alike: blocks parted by blank lines, each with a timing line and the text
// below it. Lines above the timing, such as a cue number, are ignored.
ParsedTranscript parse_cue_transcript(std::string_view text, const std::string& file_title) {
  const ImportRegex cue_time(kCueTimePattern);
  const ImportRegex voice(kVoicePattern);
  const ImportRegex named(kNamePattern);
  std::string unified;
  unified.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Carriage returns before line feeds go first, because blocks are found by two line feeds in a
    // row and "\r\n\r\n" would hide them.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unified += text[i];
  }
  ParsedTranscript out;
  out.title = file_title;
  size_t start = 0;
  while (start <= unified.size()) {
    size_t end = unified.find("\n\n", start);
    if (end == std::string::npos) end = unified.size();
    const std::string_view block = std::string_view(unified).substr(start, end - start);
    start = end + 2;
    const auto lines = split_lines(block);
    size_t timing = lines.size();
    std::optional<ImportRegex::Captures> times;
    for (size_t i = 0; i < lines.size() && !times; ++i)
      if ((times = cue_time.search(lines[i]))) timing = i;
    // Blocks without a timing line, such as the WEBVTT header, hold no speech.
    if (!times) continue;
    const auto from = parse_clock_time(times->groups[1].value_or(""));
    const auto to = parse_clock_time(times->groups[2].value_or(""));
    if (!from || !to) continue;
    std::string joined;
    for (size_t i = timing + 1; i < lines.size(); ++i) {
      if (i > timing + 1) joined += ' ';
      joined += lines[i];
    }
    const std::string cue = trim_ws(joined);
    if (cue.empty()) continue;
    std::string speaker = "them", said = cue;
    // The voice tag is tried before the plain name; otherwise "<v Ana>Note: hi</v>" would yield
    // the speaker "<v Ana>Note".
    if (auto v = voice.search(cue)) {
      speaker = normalize_speaker(v->groups[1].value_or(""));
      said = trim_ws(v->groups[2].value_or(""));
    } else if (auto n = named.search(cue)) {
      speaker = normalize_speaker(n->groups[1].value_or(""));
      said = trim_ws(n->groups[2].value_or(""));
    }
    if (!out.segments.empty()) {
      auto& last = out.segments.back();
      int64_t gap = 0;
      // Only the segment just before is considered. If it ended at 4000, a cue from the same
      // speaker starting at 5499 is joined to it and one at 5500 starts a new segment. Overlapping
      // cues have a negative gap and are joined too.
      if (last.speaker == speaker && !__builtin_sub_overflow(*from, last.end_ms, &gap) && gap <= kCueMergeGapMs) {
        last.text += ' ';
        last.text += said;
        last.end_ms = *to;
        continue;
      }
    }
    out.segments.push_back({speaker, *from, *to, said});
  }
  return out;
}

// Accepts either a bare array of entries or an object that holds them under one of several keys. A
// document of another shape parses without error but stays empty, and parse_transcript_text then
// rejects it.
Result<ParsedTranscript> parse_json_transcript(std::string_view text, const std::string& file_title) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return make_error(e.what());
  }
  ParsedTranscript out;
  out.title = file_title;
  const json* entries = nullptr;
  if (doc.is_object()) {
    if (const auto* t = first_text(doc, {"title", "name", "meeting_title"})) out.title = *t;
    for (const char* key : {"sentences", "segments", "transcript", "utterances", "speech_segments"}) {
      auto it = doc.find(key);
      // The first key holding an array wins even if that array is empty; later keys are not looked
      // at.
      if (it != doc.end() && it->is_array()) {
        entries = &*it;
        break;
      }
    }
    if (const auto* s = first_text(doc, {"summary", "notes", "overview"})) out.summary = *s;
  } else if (doc.is_array()) {
    entries = &doc;
  }
  if (entries) {
    for (const auto& entry : *entries) {
      if (!entry.is_object()) continue;
      const auto* said = first_text(entry, {"text", "sentence", "content", "raw_text"});
      // Entries without a text are left out instead of failing the file.
      if (!said) continue;
      std::string speaker = "them";
      // Only strings are matched here, so a speaker given as an object, {"speaker": {"name":
      // "Ana"}}, falls through to the branch below.
      if (const auto* who = first_text(entry, {"speaker_name", "speaker", "name"})) {
        speaker = *who;
      } else if (auto it = entry.find("speaker"); it != entry.end() && it->is_object()) {
        if (const auto* n = first_text(*it, {"name"})) speaker = *n;
      }
      const int64_t begin = first_time(entry, {"start_ms", "start_time", "start", "startTime"}).value_or(0);
      // An entry with "start": 2 and no end runs from 2000 to 7000; a start too close to the int64
      // maximum ends at that maximum.
      auto finish = first_time(entry, {"end_ms", "end_time", "end", "endTime"});
      int64_t end = 0;
      if (finish)
        end = *finish;
      else if (__builtin_add_overflow(begin, kLineLengthMs, &end))
        end = std::numeric_limits<int64_t>::max();
      out.segments.push_back({normalize_speaker(speaker), begin, end, trim_ws(*said)});
    }
  }
  return out;
}

// file_name is not opened here: it supplies the extension that selects the parser and the title
// used when the text has none of its own.
Result<ParsedTranscript> parse_transcript_text(std::string_view text, const std::string& file_name) {
  while (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  const std::string title = title_from_file_name(file_name);
  const std::string ext = lower_extension(last_name(file_name).value_or(""));
  Result<ParsedTranscript> parsed = make_error("");
  if (ext == "md" || ext == "markdown" || ext == "txt")
    parsed = parse_text_transcript(text, title);
  else if (ext == "vtt" || ext == "srt")
    parsed = parse_cue_transcript(text, title);
  else if (ext == "json")
    parsed = parse_json_transcript(text, title);
  else
    return make_error("Velto can't read ." + ext + " files yet");
  if (!parsed.ok()) return parsed;
  auto& p = *parsed;
  if (p.segments.empty()) {
    // Guarantees that a successful result has at least one segment or a summary that is not blank.
    if (!p.summary || trim_ws(*p.summary).empty()) return make_error(kNothingFound);
    p.duration_ms = 0;
  } else {
    // Times from a file can be anything, negative included; a meeting never lasts less than 0.
    p.duration_ms = std::max<int64_t>(0, std::max_element(p.segments.begin(), p.segments.end(),
                                                          [](const auto& a, const auto& b) {
                                                            return a.end_ms < b.end_ms;
                                                          })->end_ms);
  }
  return parsed;
}

Result<ParsedTranscript> parse_transcript_file(const std::filesystem::path& path) {
  auto bytes = read_import_file(path);
  if (!bytes.ok()) return std::move(bytes).take_error();
  // Checked over the whole file, so one bad sequence fails the import of that file before any
  // parsing.
  if (!is_valid_utf8(*bytes)) return make_error("stream did not contain valid UTF-8");
  return parse_transcript_text(*bytes, path.string());
}

// Files are independent of each other: a failure is added to the report under the file's name and
// the loop goes on, leaving earlier meetings in place.
ImportReport import_transcript_files(const TranscriptImportContext& context, const std::vector<std::string>& paths) {
  ImportReport report;
  for (const auto& path : paths) {
    const std::string label = path_label(path);
    auto parsed = parse_transcript_file(path);
    if (!parsed.ok()) {
      report.failed.push_back(label + ": " + parsed.error());
      continue;
    }
    // A modification time before 1970 or out of range counts as unreadable.
    int64_t started_at = context.now_ms();
    // The modification time is taken as the end of the meeting, so the start is that time minus
    // the duration: modified at 1000 s with 60000 ms of speech starts at 940000. When this cannot
    // be worked out, the current time stands. The upper bound on the seconds keeps the conversion
    // to milliseconds from overflowing.
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0 &&
        st.st_mtim.tv_sec < std::numeric_limits<int64_t>::max() / 1000 - 1) {
      const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      int64_t start = 0;
      if (!__builtin_sub_overflow(modified, parsed->duration_ms, &start)) started_at = start;
    }
    notes::ImportedMeeting meeting;
    meeting.id = context.new_note_id();
    meeting.source = notes::NoteSource::File;
    meeting.title = parsed->title;
    meeting.started_at = started_at;
    meeting.duration_ms = parsed->duration_ms;
    meeting.notice = "Imported from " + label;
    meeting.summary = parsed->summary;
    meeting.segments = std::move(parsed->segments);
    if (Status s = notes::insert_imported_meeting(context.store, meeting); !s.ok()) {
      report.failed.push_back(label + ": " + s.error());
      continue;
    }
    ++report.imported;
  }
  // Called once after the whole batch, and only if something was stored.
  if (report.imported > 0 && context.meetings_changed) context.meetings_changed();
  return report;
}

}  // namespace velto::notes_import
