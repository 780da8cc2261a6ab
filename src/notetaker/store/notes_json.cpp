/*
 * Encodes notes records as JSON for the front end and decodes the query it sends back. Page,
 * detail and folder list encode their elements through the matching overload, and keys come out in
 * the order written because ordered_json keeps insertion order. Decoding maps either accepted
 * form, object or array, onto ten slots, then reads the slots in turn and returns at the first
 * error.
 */
#include "notetaker/store/notes_json.h"

#include <array>
#include <limits>

namespace velto::notes {
namespace {

using nlohmann::json;

// An empty optional still gives a null value, so its key stays in the record.
ordered_json optional_text(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// The order matters: an array query is read by these positions, and decode_note_query uses the
// numbers directly (0 to 2 text, 3 and 4 dates, 7 to 9 required). Moving a key means changing
// those numbers too.
constexpr std::array<const char*, 10> kQueryKeys = {"search", "folder", "person", "date_from", "date_to",
                                                    "has_summary", "source", "sort", "limit", "offset"};

Error field_error(const char* key, const std::string& what) { return make_error("invalid `" + std::string(key) + "`: " + what); }

// A unit-variant name: "name" or {"name": null}.
std::optional<std::string> variant_name(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // {"wispr": null} gives "wispr"; a second key or a non-null value gives nothing, which the
  // caller reports as `?`.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return v.begin().key();
  return std::nullopt;
}

// The outer Result carries a wrong type; the inner optional is empty for null, which means no
// filter.
Result<std::optional<std::string>> read_text(const json& v, const char* key) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return field_error(key, "expected a string");
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::optional<int64_t>> read_i64(const json& v, const char* key) {
  if (v.is_null()) return std::optional<int64_t>();
  // Has to come before the signed read: 9223372036854775808 fits uint64_t but would turn negative
  // as int64_t.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return field_error(key, "out of range for i64");
  if (!v.is_number_integer()) return field_error(key, "expected an integer");
  return std::optional<int64_t>(v.get<int64_t>());
}

Result<uint32_t> read_u32(const json& v, const char* key) {
  if (!v.is_number_integer()) return field_error(key, "expected an integer");
  // The parser stores non-negative integers as unsigned and negative ones as signed, so each kind
  // has its own test: 4294967296 is one past the largest uint32_t, and -1 is below zero.
  if (v.is_number_unsigned() ? v.get<uint64_t>() > std::numeric_limits<uint32_t>::max() : v.get<int64_t>() < 0)
    return field_error(key, "out of range for u32");
  return static_cast<uint32_t>(v.get<uint64_t>());
}

}  // namespace

ordered_json to_json(const TranscriptSegment& s) {
  return {{"speaker", s.speaker}, {"start_ms", s.start_ms}, {"end_ms", s.end_ms}, {"text", s.text}};
}

ordered_json to_json(const MeetingSummary& m) {
  return {{"id", m.id},           {"title", m.title},
          {"started_at", m.started_at}, {"duration_ms", m.duration_ms},
          {"status", meeting_status_name(m.status)}, {"has_summary", m.has_summary},
          {"attendees", m.attendees}};
}

ordered_json to_json(const MeetingDetail& d) {
  // An explicit array, because a default-constructed value is null and a note without segments
  // would be sent as null instead of [].
  ordered_json segments = ordered_json::array();
  for (const auto& s : d.segments) segments.push_back(to_json(s));
  return {{"id", d.id},
          {"title", d.title},
          {"started_at", d.started_at},
          {"duration_ms", d.duration_ms},
          {"status", meeting_status_name(d.status)},
          {"error", optional_text(d.error)},
          {"notice", optional_text(d.notice)},
          {"join_url", optional_text(d.join_url)},
          {"attendees", d.attendees},
          {"summary", optional_text(d.summary)},
          {"segments", std::move(segments)},
          {"folder_id", optional_text(d.folder_id)},
          {"source", note_source_name(d.source)}};
}

ordered_json to_json(const NoteRow& r) {
  return {{"id", r.id},
          {"title", r.title},
          {"started_at", r.started_at},
          {"duration_ms", r.duration_ms},
          {"status", meeting_status_name(r.status)},
          {"has_summary", r.has_summary},
          {"attendees", r.attendees},
          {"folder_id", optional_text(r.folder_id)},
          {"source", note_source_name(r.source)},
          {"snippet", optional_text(r.snippet)}};
}

ordered_json to_json(const NotePage& p) {
  ordered_json rows = ordered_json::array();
  for (const auto& r : p.rows) rows.push_back(to_json(r));
  return {{"rows", std::move(rows)}, {"total", p.total}};
}

ordered_json to_json(const Folder& f) { return {{"id", f.id}, {"name", f.name}, {"count", f.count}}; }

ordered_json to_json(const FolderList& l) {
  ordered_json folders = ordered_json::array();
  for (const auto& f : l.folders) folders.push_back(to_json(f));
  return {{"total", l.total}, {"folders", std::move(folders)}};
}

ordered_json to_json(const Person& p) { return {{"key", p.key}, {"name", p.name}, {"count", p.count}}; }

Result<NoteQuery> decode_note_query(const json& value) {
  std::array<const json*, 10> fields{};
  const json null_value;
  if (value.is_array()) {
    if (value.size() != kQueryKeys.size()) return make_error("invalid length " + std::to_string(value.size()) + ", expected struct NoteQuery with 10 elements");
    // These point into `value` without copying; the size check above keeps the index in range.
    for (size_t i = 0; i < kQueryKeys.size(); ++i) fields[i] = &value[i];
  } else if (value.is_object()) {
    for (size_t i = 0; i < kQueryKeys.size(); ++i) {
      auto it = value.find(kQueryKeys[i]);
      // nullptr marks an absent key, while an explicit null keeps its pointer; the check for
      // required keys relies on the difference.
      fields[i] = it == value.end() ? nullptr : &*it;
    }
    // Runs before any value is read, so {"sort":"best"} reports the missing `limit`, not the bad
    // name. {"sort":null} passes here and fails below as variant `?`.
    for (size_t i = 7; i < kQueryKeys.size(); ++i)
      if (!fields[i]) return make_error("missing field `" + std::string(kQueryKeys[i]) + "`");
  } else {
    return make_error("invalid type: expected struct NoteQuery");
  }
  auto field = [&](size_t i) -> const json& { return fields[i] ? *fields[i] : null_value; };

  NoteQuery q;
  for (size_t i = 0; i < 3; ++i) {
    auto text = read_text(field(i), kQueryKeys[i]);
    if (!text) return std::move(text).take_error();
    (i == 0 ? q.search : i == 1 ? q.folder : q.person) = *text;
  }
  for (size_t i = 3; i < 5; ++i) {
    auto n = read_i64(field(i), kQueryKeys[i]);
    if (!n) return std::move(n).take_error();
    (i == 3 ? q.date_from : q.date_to) = *n;
  }
  // Three states: null leaves the filter off, true asks for notes with a summary, false for notes
  // without one.
  if (const json& v = field(5); !v.is_null()) {
    if (!v.is_boolean()) return field_error("has_summary", "expected a boolean");
    q.has_summary = v.get<bool>();
  }
  if (const json& v = field(6); !v.is_null()) {
    auto name = variant_name(v);
    auto source = name ? note_source_from_name(*name) : std::nullopt;
    if (!source) return make_error("unknown variant `" + name.value_or("?") + "`, expected one of `velto`, `wispr`, `file`");
    q.source = source;
  }
  auto sort_name = variant_name(field(7));
  auto sort = sort_name ? note_sort_from_name(*sort_name) : std::nullopt;
  if (!sort) return make_error("unknown variant `" + sort_name.value_or("?") + "`, expected one of `newest`, `oldest`, `longest`, `title`");
  q.sort = *sort;
  // Zero is accepted here; the page query reads it as 100 rows and caps larger limits at 500.
  auto limit = read_u32(field(8), "limit");
  if (!limit) return std::move(limit).take_error();
  auto offset = read_u32(field(9), "offset");
  if (!offset) return std::move(offset).take_error();
  q.limit = *limit;
  q.offset = *offset;
  return q;
}

}  // namespace velto::notes
