/*
 * Copies meetings from Wispr Flow's SQLite database, together with the NDJSON event files in each
 * meeting's folder, into the notes store. An import locates the data folder, opens the database
 * read-only, turns the rows into WisprImport values in memory, and writes them once the source is
 * closed. A note's id is "wispr-" plus the source id; both the import and the pending count look
 * that id up to tell which meetings are already here. A source that cannot be read ends the import
 * with an error, while a note that cannot be written becomes a line in the report.
 */
#include "notetaker/import/wispr_import.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "logging/log.h"
#include "notetaker/store/notes_import_writes.h"
#include "notetaker/store/notes_writes.h"
#include "notetaker/store/person_identity.h"
#include "utils/path_component.h"
#include "utils/utf8.h"

namespace velto::notes_import {
namespace {

using json = nlohmann::json;
using notes::TranscriptSegment;

constexpr const char* kImportTarget = "nodra_app_lib::notetaker::import";
// read_row fetches these columns by position, so their order here and the indexes there must
// change together.
constexpr const char* kMeetingsQuery =
    "SELECT id, title, createdAt, endedAt, recordedMs, summary, notes,\n"
    "                participantNames, speakerAssignments, speakerMap\n"
    "         FROM Meetings WHERE isDeleted = 0 AND isTourDemo = 0\n"
    "         ORDER BY createdAt";
// Keeps the same WHERE clause as kMeetingsQuery, so that the pending count covers the meetings an
// import would consider.
constexpr const char* kPendingQuery = "SELECT id FROM Meetings WHERE isDeleted = 0 AND isTourDemo = 0";
// Length given to an event that lacks a recorded start or end. It is shorter than the untimed step
// below, so consecutive untimed events leave a 1000 ms gap instead of overlapping.
constexpr int64_t kEventLengthMs = 4000;
constexpr int64_t kUntimedEventStepMs = 5000;

// A meeting ready to be stored. source_id is still the bare Wispr Flow id; the "wispr-" prefix is
// added when the note is written.
struct WisprImport {
  std::string source_id;
  std::string title;
  std::vector<std::string> attendees;
  std::vector<TranscriptSegment> segments;
  std::optional<std::string> summary;
  int64_t started_at = 0;
  int64_t duration_ms = 0;
};

// A row as the database holds it, with NULL kept as nullopt. id and title are plain strings
// because read_row refuses a NULL there.
struct WisprRow {
  std::string id, title;
  std::optional<std::string> created_at;
  std::optional<int64_t> ended_at, recorded_ms;
  std::optional<std::string> summary, notes, participant_names, speaker_assignments, speaker_map;
};

// NULL has no case of its own and is covered by the default.
const char* sqlite_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

Error column_type_error(sqlite3_stmt* stmt, int col) {
  const char* name = sqlite3_column_name(stmt, col);
  return make_error("Invalid column type " + std::string(sqlite_type_name(sqlite3_column_type(stmt, col))) +
                    " at index: " + std::to_string(col) + ", name: " + (name ? name : ""));
}

// A NULL is an error unless nullable is set. Callers that pass false may therefore dereference an
// ok result twice.
Result<std::optional<std::string>> text_column(sqlite3_stmt* stmt, int col, bool nullable) {
  // The type must be read before sqlite3_column_text, because SQLite leaves it undefined once a
  // value has been converted.
  const int type = sqlite3_column_type(stmt, col);
  if (type == SQLITE_NULL && nullable) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return column_type_error(stmt, col);
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  // The length comes from sqlite3_column_bytes, called after the text was fetched, so a NUL inside
  // the text does not cut it short.
  std::string text(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
  // SQLite does not check the encoding of stored text, so it is checked here before the string
  // goes any further.
  if (!is_valid_utf8(text)) return make_error("Invalid UTF-8 text at index: " + std::to_string(col));
  return std::optional<std::string>(std::move(text));
}

// Nothing is converted: a Real or a number stored as Text is an error, where SQLite itself would
// quietly turn it into an integer.
Result<std::optional<int64_t>> integer_column(sqlite3_stmt* stmt, int col) {
  const int type = sqlite3_column_type(stmt, col);
  if (type == SQLITE_NULL) return std::optional<int64_t>();
  if (type != SQLITE_INTEGER) return column_type_error(stmt, col);
  return std::optional<int64_t>(sqlite3_column_int64(stmt, col));
}

// The first column that fails decides the result, and the caller then ends the whole import rather
// than skipping the row.
Result<WisprRow> read_row(sqlite3_stmt* s) {
  WisprRow r;
  // In the order of columns 5 to 9; the loop below stores column col in texts[col - 5].
  std::optional<std::string>* texts[] = {&r.summary, &r.notes, &r.participant_names, &r.speaker_assignments,
                                         &r.speaker_map};
  auto id = text_column(s, 0, false);
  if (!id.ok()) return std::move(id).take_error();
  r.id = **id;
  auto title = text_column(s, 1, false);
  if (!title.ok()) return std::move(title).take_error();
  r.title = **title;
  auto created = text_column(s, 2, true);
  if (!created.ok()) return std::move(created).take_error();
  r.created_at = *created;
  auto ended = integer_column(s, 3);
  if (!ended.ok()) return std::move(ended).take_error();
  r.ended_at = *ended;
  auto recorded = integer_column(s, 4);
  if (!recorded.ok()) return std::move(recorded).take_error();
  r.recorded_ms = *recorded;
  for (int col = 5; col < 10; ++col) {
    auto t = text_column(s, col, true);
    if (!t.ok()) return std::move(t).take_error();
    *texts[col - 5] = *t;
  }
  return r;
}

// An integer that fits 64 signed bits, written without fraction or exponent.
std::optional<int64_t> json_integer(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The JSON library reports unsigned numbers as integers too, and parses non-negative ones as
  // unsigned, so this branch takes the signed values and the next one checks the rest.
  // 9223372036854775808 is one past the limit and gives nullopt.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(it->get<uint64_t>());
  return std::nullopt;
}

// The pointer leads into the object itself and is valid only while that object lives unchanged.
// Null stands for a missing key, a value that is not a string, or a value that is not an object.
const std::string* json_text(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Brings an id into the form of the name table's keys, which are JSON object keys and so strings:
// the number 3 becomes "3" and matches the key "3".
std::string speaker_id_text(const json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// Absent and malformed text both give nullopt, since parsing runs with exceptions off. The text
// "null" does parse, so callers still have to check the kind of value they get.
std::optional<json> parse_json_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  json v = json::parse(*text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// Builds the note from the row and its event files. Missing or damaged extras leave their part
// empty, so a meeting with nothing but a title still becomes a note.
WisprImport wispr_row_to_import(const WisprRow& row, const std::filesystem::path& wispr_dir) {
  SpeakerNames names;
  // speaker_assignments goes first because merge_speaker_names keeps a key that is already there;
  // speaker_map can just add speakers the first one lacks.
  if (auto v = parse_json_text(row.speaker_assignments)) merge_speaker_names(names, *v);
  if (auto v = parse_json_text(row.speaker_map); v && v->is_object() && v->contains("assignments"))
    merge_speaker_names(names, v->at("assignments"));

  std::vector<json> observations, live, refined;
  // A Wispr Flow id names its meeting folder: only a plain single component may.
  if (auto folder = path_inside(wispr_dir / "meetings", row.id, "the Wispr Flow meeting id"); !folder) {
    // The three event lists stay empty, so the note keeps its title, times and summary but has no
    // segments.
    log::warn(kImportTarget, "Importing a Wispr Flow note without its speakers: {}", folder.error());
  } else {
    observations = read_ndjson_objects(*folder / "speakers.observations.ndjson");
    live = read_ndjson_objects(*folder / "live.ndjson");
    refined = read_ndjson_objects(*folder / "refined.ndjson");
  }
  std::optional<std::string> user;
  // The last event marked as self decides, with refined read after live and live after
  // observations. A self event without a name clears a name found earlier.
  for (const auto* events : {&observations, &live, &refined})
    for (const auto& e : *events) {
      auto p = e.find("participant");
      if (p == e.end() || !p->is_object()) continue;
      auto self = p->find("self");
      if (self == p->end() || !self->is_boolean() || !self->get<bool>()) continue;
      const auto* name = json_text(*p, "name");
      user = name ? std::optional<std::string>(*name) : std::nullopt;
    }

  WisprImport out;
  out.source_id = row.id;
  out.segments = segments_from_wispr_events(refined, names);
  // The live events are a fallback for when the refined ones yield no segment; the two are not
  // mixed, which would repeat what was said.
  if (out.segments.empty()) out.segments = segments_from_wispr_events(live, names);
  // Speakers carrying the user's own name become "me", the label segments_from_wispr_events gives
  // to an unnamed microphone source.
  if (user)
    for (auto& s : out.segments)
      if (s.speaker == *user) s.speaker = "me";

  // A missing or unreadable creation time becomes 0, that is, the Unix epoch.
  const int64_t created = row.created_at ? parse_wispr_time(*row.created_at).value_or(0) : 0;
  if (row.recorded_ms && *row.recorded_ms > 0) {
    out.duration_ms = *row.recorded_ms;
  } else {
    // Segments are ordered by start, so the last one need not have the largest end; hence the
    // search through them all.
    for (const auto& s : out.segments) out.duration_ms = std::max(out.duration_ms, s.end_ms);
  }
  int64_t start = 0;
  // The start is the end minus the recorded length: 1700000060000 - 60000 gives 1700000000000. The
  // creation time stands in when either number is missing or not positive.
  if (row.ended_at && row.recorded_ms && *row.ended_at > 0 && *row.recorded_ms > 0 &&
      !__builtin_sub_overflow(*row.ended_at, *row.recorded_ms, &start))
    out.started_at = start;
  else
    out.started_at = created;

  out.title = trim_ws(row.title);
  if (out.title.empty()) out.title = "Untitled meeting";

  std::string summary = row.summary ? trim_ws(*row.summary) : std::string();
  const std::string user_notes = row.notes ? trim_ws(*row.notes) : std::string();
  // The user's notes follow the summary under their own heading: summary "S" and notes "N" become
  // "S", a blank line, the heading, a blank line, "N". Without a summary the heading comes first.
  if (!user_notes.empty())
    summary = summary.empty() ? "## Your notes\n\n" + user_notes : summary + "\n\n## Your notes\n\n" + user_notes;
  if (!summary.empty()) out.summary = std::move(summary);

  // One entry that is not a string discards the whole list, since the conversion to strings below
  // would throw on it.
  if (auto v = parse_json_text(row.participant_names); v && v->is_array() &&
                                                        std::all_of(v->begin(), v->end(), [](const json& x) { return x.is_string(); }))
    out.attendees = v->get<std::vector<std::string>>();
  return out;
}

// Digits of fixed width at s[pos..]; advances pos.
std::optional<int> fixed_digits(std::string_view s, size_t& pos, size_t width) {
  // On failure pos stays where it was; it moves on only after the full width has been read.
  if (pos + width > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += width;
  return v;
}

// Days from 1970-01-01 to a Gregorian date, negative before it. Expects a date that valid_day has
// accepted.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps it out of the month arithmetic.
  y -= m <= 2;
  // Eras are 400 years of 146097 days. Subtracting 399 makes the division round down for a
  // negative year, which January of year 0 reaches: y = -1 gives era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day within a year that starts in March. For April, (153 * 1 + 2) / 5 = 31, the length of
  // March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 to 1970-01-01. For that date era is 4 and doe 135080, so 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool valid_day(int y, int m, int d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it is used as an index into the table.
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "+hh:mm" (colon true) or "+hhmm" at s[pos..], in minutes.
std::optional<int> offset_minutes(std::string_view s, size_t& pos, bool colon) {
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  // "-05:30" yields -330. pos moves past the sign and the hours even when a later part fails, so a
  // caller that wants a second try must pass a copy.
  const int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  auto h = fixed_digits(s, pos, 2);
  if (!h) return std::nullopt;
  if (colon) {
    if (pos >= s.size() || s[pos] != ':') return std::nullopt;
    ++pos;
  }
  auto m = fixed_digits(s, pos, 2);
  if (!m || *h > 23 || *m > 59) return std::nullopt;
  return sign * (*h * 60 + *m);
}

}  // namespace

// Milliseconds since the Unix epoch, or nullopt unless the whole trimmed text matches. Accepted
// are a date and time with Z or a "+hh:mm" offset directly after it, and the form separated by a
// space with either no zone or a space and an offset. With a T the zone is required.
std::optional<int64_t> parse_wispr_time(std::string_view text) {
  const std::string t = trim_ws(text);
  const std::string_view s = t;
  size_t pos = 0;
  auto y = fixed_digits(s, pos, 4);
  // The size test comes before s[pos++] in the condition, so a text that ends early is refused
  // without being read past its end.
  if (!y || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  auto mo = fixed_digits(s, pos, 2);
  if (!mo || pos >= s.size() || s[pos++] != '-') return std::nullopt;
  auto d = fixed_digits(s, pos, 2);
  if (!d || pos >= s.size()) return std::nullopt;
  const char sep = s[pos++];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  auto h = fixed_digits(s, pos, 2);
  if (!h || pos >= s.size() || s[pos++] != ':') return std::nullopt;
  auto mi = fixed_digits(s, pos, 2);
  if (!mi || pos >= s.size() || s[pos++] != ':') return std::nullopt;
  auto sec = fixed_digits(s, pos, 2);
  // Second 60 is let through for leap seconds; the sum below turns 23:59:60 into midnight of the
  // next day.
  if (!sec || !valid_day(*y, *mo, *d) || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  int millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Three digits count and further ones are skipped, not rounded: .123456 gives 123.
      if (digits < 3) millis = millis * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Fills a short fraction up to milliseconds: .5 is read as 5 and becomes 500.
    for (size_t i = digits; i < 3; ++i) millis *= 10;
  }
  // The zone decides which of the accepted forms this is.
  int offset = 0;
  if (pos == s.size()) {
    if (sep != ' ') return std::nullopt;  // no zone: the plain form, taken as UTC
  } else if (s[pos] == 'Z' || s[pos] == 'z') {
    if (++pos != s.size()) return std::nullopt;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto o = offset_minutes(s, pos, true);
    if (!o || pos != s.size()) return std::nullopt;
    offset = *o;
  } else if (s[pos] == ' ' && sep == ' ') {
    ++pos;
    // The attempt with a colon works on its own cursor. On "+0530" it stops after the hours, and
    // the second attempt must start again at the sign.
    size_t with_colon = pos;
    if (auto o = offset_minutes(s, with_colon, true); o && with_colon == s.size()) {
      offset = *o;
    } else {
      auto plain = offset_minutes(s, pos, false);
      if (!plain || pos != s.size()) return std::nullopt;
      offset = *plain;
    }
  } else {
    return std::nullopt;
  }
  const int64_t days = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
  // Local time is ahead of UTC by the offset, so the offset is subtracted: 10:00 at +02:00 is
  // 08:00 UTC.
  const int64_t seconds = days * 86400 + *h * 3600 + *mi * 60 + *sec - int64_t{offset} * 60;
  return seconds * 1000 + millis;
}

// HOME takes precedence over the password database, and nullopt means that neither gave a folder.
std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home);
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, hence both tests.
  // pw_dir points into buf, so the path is built from it before the function returns.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

// The folder counts as present when flow.sqlite is a regular file; stat follows links, so a link
// to such a file will do.
std::optional<std::filesystem::path> find_wispr_dir(const std::optional<std::filesystem::path>& home) {
  if (!home) return std::nullopt;
  const auto dir = *home / "Library/Application Support" / "Wispr Flow";
  struct stat st{};
  if (::stat((dir / "flow.sqlite").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return dir;
}

Result<notes::SqliteDb> open_wispr_db(const std::filesystem::path& wispr_dir) {
  const std::string path = utf8_lossy((wispr_dir / "flow.sqlite").string());
  std::string escaped;
  // The path becomes part of a URI, where these characters would start an escape, the parameters
  // or a fragment. Working character by character keeps an added % from being escaped again:
  // "a%b?" becomes "a%25b%3f".
  for (char c : path) {
    if (c == '%')
      escaped += "%25";
    else if (c == '?')
      escaped += "%3f";
    else if (c == '#')
      escaped += "%23";
    else
      escaped += c;
  }
  const std::string uri = "file:" + escaped + "?mode=ro";
  constexpr int kFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
  // The ordinary open is tried first because immutable=1 makes SQLite skip locking and change
  // detection, which suits a file that nobody is writing. If both fail, the second error is the
  // one reported.
  if (auto db = notes::open_database(uri, kFlags); db.ok()) return db;
  auto second = notes::open_database(uri + "&immutable=1", kFlags);
  if (!second.ok()) return make_error("Could not open Wispr Flow's notes: " + second.error());
  return second;
}

// Invalid UTF-8 anywhere gives an empty result, whereas a line that does not parse or is not an
// object is skipped on its own. The order of the lines is kept.
std::vector<json> parse_ndjson_objects(std::string_view text) {
  std::vector<json> out;
  if (!is_valid_utf8(text)) return out;
  size_t start = 0;
  // With <= a final newline leads to one more pass over an empty piece, which does not parse and
  // is dropped. A carriage return before the newline is whitespace to the JSON parser.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    json v = json::parse(text.substr(start, end - start), nullptr, false);
    if (!v.is_discarded() && v.is_object()) out.push_back(std::move(v));
    start = end + 1;
  }
  return out;
}

// A file that cannot be read looks the same to the caller as one without events.
std::vector<json> read_ndjson_objects(const std::filesystem::path& path) {
  auto bytes = read_import_file(path);
  if (!bytes.ok()) return {};
  return parse_ndjson_objects(*bytes);
}

// Adds a name for each speaker key not yet in the table; an existing name is left alone, so the
// order of calls sets the priority.
void merge_speaker_names(SpeakerNames& names, const json& value) {
  if (!value.is_object()) return;
  for (const auto& [key, entry] : value.items()) {
    if (names.count(key) || !entry.is_object()) continue;
    // The sources are tried in this order and the first non-blank name wins. An entry may be a
    // string or an object with a "name": {"dom": " ", "mic": {"name": "Ann"}} gives "Ann".
    for (const char* k : {"user", "dom", "mic", "llm"}) {
      auto it = entry.find(k);
      if (it == entry.end()) continue;
      const std::string* candidate = it->is_string() ? it->get_ptr<const std::string*>() : json_text(*it, "name");
      if (!candidate) continue;
      std::string trimmed = trim_ws(*candidate);
      if (trimmed.empty()) continue;
      names.emplace(key, std::move(trimmed));
      break;
    }
  }
}

// Turns events into segments sorted by time, dropping those without text. Recorded offsets are
// preferred, then wall-clock time relative to the first event that needed it, then the position in
// the list.
std::vector<TranscriptSegment> segments_from_wispr_events(const std::vector<json>& events, const SpeakerNames& names) {
  std::vector<TranscriptSegment> out;
  std::optional<int64_t> base;
  for (size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i];
    const auto* raw_text = json_text(e, "text");
    if (!raw_text) continue;
    std::string said = trim_ws(*raw_text);
    if (said.empty()) continue;

    std::string speaker = "them";
    auto sp = e.find("speaker");
    if (sp != e.end() && sp->is_object()) {
      auto id = sp->find("id");
      const auto* source = json_text(*sp, "source");
      // A name in the event wins, then the table's name for its id, then "me" for a microphone
      // source, then "Speaker 3" for the bare id 3. Without any of these the speaker stays "them".
      if (const auto* name = json_text(*sp, "name")) {
        speaker = *name;
      } else if (id != sp->end() && names.count(speaker_id_text(*id))) {
        speaker = names.at(speaker_id_text(*id));
      } else if (source && *source == "mic") {
        speaker = "me";
      } else if (id != sp->end()) {
        speaker = "Speaker " + speaker_id_text(*id);
      }
    }

    TranscriptSegment seg{speaker, 0, 0, said};
    auto rec_start = json_integer(e, "startRecordingMs");
    auto rec_end = json_integer(e, "endRecordingMs");
    std::optional<int64_t> wall;
    if (const auto* stamp = json_text(e, "timestamp")) wall = parse_wispr_time(*stamp);
    if (!wall) wall = json_integer(e, "epochMs");
    // Both offsets are needed for this branch. An end before the start is raised to the start,
    // giving a segment of length 0.
    if (rec_start && rec_end) {
      seg.start_ms = *rec_start;
      seg.end_ms = std::max(*rec_start, *rec_end);
    } else if (wall) {
      // The first event that gets here becomes time 0: stamps 10000 and 12500 give 0 to 4000 and
      // 2500 to 6500. A stamp earlier than the base is held at 0.
      if (!base) base = *wall;
      int64_t since = 0;
      if (__builtin_sub_overflow(*wall, *base, &since)) since = 0;
      seg.start_ms = std::max<int64_t>(since, 0);
      seg.end_ms = seg.start_ms + kEventLengthMs;
    } else {
      // i counts skipped events too, so the event at index 3 starts at 15000 whatever came of
      // those before it.
      seg.start_ms = static_cast<int64_t>(i) * kUntimedEventStepMs;
      seg.end_ms = seg.start_ms + kEventLengthMs;
    }
    if (seg.end_ms < seg.start_ms) seg.end_ms = std::numeric_limits<int64_t>::max();
    out.push_back(std::move(seg));
  }
  // Stable, so events with equal start and end stay in the order in which they were written.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.end_ms < b.end_ms;
  });
  return out;
}

Result<ImportReport> import_wispr_flow(const WisprImportContext& context) {
  auto dir = find_wispr_dir(context.home);
  if (!dir) return make_error(kWisprNotInstalled);
  std::vector<WisprImport> found;
  {
    // The database and statement live in this block only, so the source is closed before the first
    // note is written. An error on any row returns before anything has been stored.
    auto db = open_wispr_db(*dir);
    if (!db.ok()) return std::move(db).take_error();
    auto stmt = notes::Statement::prepare(db->get(), kMeetingsQuery);
    if (!stmt.ok()) return std::move(stmt).take_error();
    for (;;) {
      auto more = stmt->step();
      if (!more.ok()) return std::move(more).take_error();
      if (!*more) break;
      auto row = read_row(stmt->get());
      if (!row.ok()) return std::move(row).take_error();
      // Meetings already in the store are skipped, which lets the import be repeated. When the
      // lookup itself fails, the meeting is still taken along.
      auto exists = notes::meeting_exists(context.store, "wispr-" + row->id);
      if (exists.ok() && *exists) continue;
      found.push_back(wispr_row_to_import(*row, *dir));
    }
  }
  ImportReport report;
  for (auto& m : found) {
    const std::string id = "wispr-" + m.source_id;
    // The segments are moved out of m here; its title and attendees are still needed further down.
    notes::ImportedMeeting meeting{id,          notes::NoteSource::Wispr, m.title, m.started_at, m.duration_ms,
                                   kWisprNotice, m.summary,               std::move(m.segments)};
    // One refused note adds its title and error to the report, and the loop goes on with the next.
    if (Status s = notes::insert_imported_meeting(context.store, meeting); !s.ok()) {
      report.failed.push_back(m.title + ": " + s.error());
      continue;
    }
    if (!m.attendees.empty()) {
      // The note stays imported when its people cannot be stored.
      (void)context.store.locked([&](sqlite3* db) -> Status {
        // The steps run in order and the first failure skips the rest. Reindexing comes last,
        // after the attendees and people have been written.
        auto stmt = notes::Statement::prepare(db, "UPDATE meetings SET attendees = ?2 WHERE id = ?1");
        if (!stmt.ok()) return std::move(stmt).take_error();
        if (Status s = stmt->bind_all({id, notes::attendees_to_json(m.attendees)}); !s.ok()) return s;
        if (Status s = stmt->run(); !s.ok()) return s;
        if (Status s = notes::replace_note_people(db, id, m.attendees); !s.ok()) return s;
        return notes::reindex_meeting_fts(db, id);
      });
    }
    ++report.imported;
  }
  // Called once for the whole import, after the last note, and left out when nothing was written
  // or no callback was given.
  if (report.imported > 0 && context.meetings_changed) context.meetings_changed();
  return report;
}

// nullopt means that the number could not be found out, because there is no Wispr Flow folder or
// its database could not be read to the end; 0 means that nothing is left to import.
std::optional<uint32_t> count_pending_wispr_meetings(const WisprImportContext& context) {
  auto dir = find_wispr_dir(context.home);
  if (!dir) return std::nullopt;
  auto db = open_wispr_db(*dir);
  if (!db.ok()) return std::nullopt;
  auto stmt = notes::Statement::prepare(db->get(), kPendingQuery);
  if (!stmt.ok()) return std::nullopt;
  std::vector<std::string> ids;
  for (;;) {
    auto more = stmt->step();
    if (!more.ok()) return std::nullopt;
    if (!*more) break;
    auto id = text_column(stmt->get(), 0, false);
    if (!id.ok()) return std::nullopt;
    ids.push_back(**id);
  }
  uint32_t pending = 0;
  for (const auto& id : ids) {
    auto exists = notes::meeting_exists(context.store, "wispr-" + id);
    // A failed lookup counts as pending, in line with the import, which does not skip such a
    // meeting either.
    if (!exists.ok() || !*exists) ++pending;
  }
  return pending;
}

}  // namespace velto::notes_import
