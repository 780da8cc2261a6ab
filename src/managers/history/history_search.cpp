#include "managers/history/history_search.h"

#include <unicode/utf8.h>

#include <cstring>
#include <memory>
#include <string>

namespace velto::history {
namespace {

constexpr std::string_view kSearchSchema =
    "CREATE VIRTUAL TABLE IF NOT EXISTS dictation_search USING fts5(\n"
    "  transcription_text, post_processed_text,\n"
    "  content = 'transcription_history', content_rowid = 'id', tokenize = 'trigram', detail = 'none');\n"
    "CREATE TRIGGER IF NOT EXISTS dictation_search_insert AFTER INSERT ON transcription_history BEGIN\n"
    "  INSERT INTO dictation_search (rowid, transcription_text, post_processed_text)\n"
    "  VALUES (new.id, new.transcription_text, new.post_processed_text);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS dictation_search_delete AFTER DELETE ON transcription_history BEGIN\n"
    "  INSERT INTO dictation_search (dictation_search, rowid, transcription_text, post_processed_text)\n"
    "  VALUES ('delete', old.id, old.transcription_text, old.post_processed_text);\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS dictation_search_update\n"
    "AFTER UPDATE OF id, transcription_text, post_processed_text ON transcription_history BEGIN\n"
    "  INSERT INTO dictation_search (dictation_search, rowid, transcription_text, post_processed_text)\n"
    "  VALUES ('delete', old.id, old.transcription_text, old.post_processed_text);\n"
    "  INSERT INTO dictation_search (rowid, transcription_text, post_processed_text)\n"
    "  VALUES (new.id, new.transcription_text, new.post_processed_text);\n"
    "END;\n"
    "CREATE INDEX IF NOT EXISTS transcription_history_timestamp ON transcription_history(timestamp);\n"
    "INSERT INTO dictation_search (dictation_search) VALUES ('rebuild');";

// The schema objects above, all of which a file must have for its index to be trusted.
constexpr std::string_view kSearchObjects =
    "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('dictation_search', 'dictation_search_insert', "
    "'dictation_search_delete', 'dictation_search_update', 'transcription_history_timestamp')";
constexpr int64_t kSearchObjectCount = 5;

// Candidates up to this many are looked up one by one. Beyond, a short text (whose trigrams are
// held by few entries that do not hold it) is looked for by walking the entries newest first until
// enough hold it; a long one, whose trigrams can all be common though the text is rare, by reading
// the table through, which costs what it costs whatever the index says.
constexpr int64_t kLookUpAtMost = 1'000;
constexpr size_t kLongText = 64;  // bytes

// Parts up to this many bytes are checked by LIKE.
constexpr size_t kShortPart = 16;

// "%…%" around the text, with its backslashes, "%" and "_" escaped by a backslash, for LIKE with
// the backslash as its escape.
std::string like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + '%';
}

// Trigrams looked for at most: enough to leave few candidates for a long text, few enough that
// reading their lists stays cheap.
constexpr size_t kMostTrigrams = 8;

char ascii_lower(char c) { return static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0)); }

void ascii_lower(std::string& s) {
  for (char& c : s) c = ascii_lower(c);
}

bool has_ascii_letter(const std::string& s) {
  for (char c : s)
    if (ascii_lower(c) != c || static_cast<unsigned char>(c - 'a') < 26) return true;
  return false;
}

// `text` with ASCII capitals made small, eight bytes at a time (bytes from 0x80 up are left as
// they are, so UTF-8 sequences pass unchanged).
void fold_into(std::string_view text, std::string& out) {
  out.resize(text.size());
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    const uint64_t low7 = x & 0x7F7F7F7F7F7F7F7FULL;
    const uint64_t from_a = low7 + 0x3F3F3F3F3F3F3F3FULL;  // top bit set from 'A' (0x41) on
    const uint64_t past_z = low7 + 0x2525252525252525ULL;  // top bit set past 'Z' (0x5A)
    const uint64_t capital = (from_a ^ past_z) & ~x & 0x8080808080808080ULL;
    x |= capital >> 2;  // 0x80 >> 2 is the 0x20 of small letters
    std::memcpy(out.data() + i, &x, 8);
  }
  for (; i < text.size(); ++i) out[i] = ascii_lower(text[i]);
}

// The text of a value up to its first NUL, without copying it.
std::string_view text_until_nul(sqlite3_value* v) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (!text) return {};
  const size_t size = static_cast<size_t>(sqlite3_value_bytes(v));
  const void* nul = memchr(text, '\0', size);
  return std::string_view(text, nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size);
}

// The part as the search compares it, kept with the statement.
struct Part {
  std::string folded;
  bool letters = false;  // whether the text needs folding too
};

void contains(sqlite3_context* context, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  // The part is the same for every row of a statement: folded once and kept with it.
  Part local;
  const auto* part = static_cast<const Part*>(sqlite3_get_auxdata(context, 1));
  if (!part) {
    local.folded = std::string(text_until_nul(argv[1]));
    local.letters = has_ascii_letter(local.folded);
    ascii_lower(local.folded);
    sqlite3_set_auxdata(context, 1, new Part(local), [](void* p) { delete static_cast<Part*>(p); });
    part = &local;
  }
  std::string_view text = text_until_nul(argv[0]);
  thread_local std::string folded_text;
  if (part->letters) {
    fold_into(text, folded_text);
    text = folded_text;
  }
  const std::string_view wanted = part->folded;
  // A short part is found by looking for its first byte (memchr) and comparing; a long one by
  // glibc's memmem, whose two-way search takes linear time, which a 1,000-character query over a
  // long dictation needs: LIKE backtracks at every place where a beginning of it matches.
  const bool found = wanted.size() <= 16 ? text.find(wanted) != std::string_view::npos
                                         : memmem(text.data(), text.size(), wanted.data(), wanted.size()) != nullptr;
  sqlite3_result_int(context, found ? 1 : 0);
}

// Every third trigram of the text (and the last), each as an FTS5 string, all required: any entry
// holding the text holds them all, in either case. Empty for a text of fewer than three
// characters or one that is not UTF-8.
std::string trigram_match(std::string_view text) {
  std::vector<size_t> starts;  // byte offset of each code point
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    starts.push_back(static_cast<size_t>(i));
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return {};
  }
  if (starts.size() < 3) return {};
  starts.push_back(text.size());
  const size_t trigrams = starts.size() - 3;  // the last code point that starts one, plus one
  std::vector<size_t> picked;
  for (size_t i = 0; i < trigrams; i += 3) picked.push_back(i);
  if (picked.back() != trigrams - 1) picked.push_back(trigrams - 1);
  if (picked.size() > kMostTrigrams) {
    std::vector<size_t> spread;
    for (size_t k = 0; k < kMostTrigrams; ++k) spread.push_back(picked[k * (picked.size() - 1) / (kMostTrigrams - 1)]);
    picked.swap(spread);
  }
  std::string match;
  std::vector<std::string> seen;
  for (size_t i : picked) {
    std::string trigram(text.substr(starts[i], starts[i + 3] - starts[i]));
    std::string key = trigram;
    ascii_lower(key);
    bool repeated = false;
    for (const auto& s : seen) repeated = repeated || s == key;
    if (repeated) continue;
    seen.push_back(std::move(key));
    if (!match.empty()) match += ' ';
    match += '"';
    for (char c : trigram) match += c == '"' ? std::string("\"\"") : std::string(1, c);
    match += '"';
  }
  return match;
}

Result<int64_t> count_of(sqlite3* db, std::string_view sql, const std::string* param) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return make_error(sqlite3_errmsg(db));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  if (param) sqlite3_bind_text(raw, 1, param->data(), static_cast<int>(param->size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return make_error(sqlite3_errmsg(db));
  return sqlite3_column_int64(raw, 0);
}

}  // namespace

Status ensure_dictation_search_index(Connection& conn) {
  auto present = count_of(conn.raw(), kSearchObjects, nullptr);
  if (!present.ok()) return std::move(present).take_error();
  if (*present == kSearchObjectCount) return Status::success();
  if (auto st = conn.exec("BEGIN IMMEDIATE"); !st.ok()) return st;
  if (auto st = conn.exec(kSearchSchema); !st.ok()) {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return st;
  }
  if (auto st = conn.exec("COMMIT"); !st.ok()) {
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return st;
  }
  return Status::success();
}

Status register_dictation_search_functions(sqlite3* db) {
  if (sqlite3_create_function(db, "velto_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                              contains, nullptr, nullptr) != SQLITE_OK)
    return make_error(sqlite3_errmsg(db));
  return Status::success();
}

Result<DictationTextCondition> dictation_text_condition(sqlite3* db, std::string_view text, uint32_t wanted) {
  const std::string part(text.substr(0, text.find('\0')));
  DictationTextCondition out;
  // LIKE itself checks a short part (its backtracking is bounded by the part's length); a long
  // one goes to velto_contains.
  const bool short_part = part.size() <= kShortPart;
  const std::string check = short_part ? "(transcription_text LIKE ? ESCAPE '\\' OR post_processed_text LIKE ? ESCAPE '\\')"
                                       : "(velto_contains(transcription_text, ?) OR velto_contains(post_processed_text, ?))";
  const std::string checked = short_part ? like_pattern(text) : part;
  const std::string match = trigram_match(part);
  auto present = count_of(db, kSearchObjects, nullptr);
  if (!match.empty() && present.ok() && *present == kSearchObjectCount) {
    auto candidates = count_of(db, "SELECT COUNT(*) FROM dictation_search WHERE dictation_search MATCH ?1", &match);
    if (!candidates.ok()) return std::move(candidates).take_error();
    const bool many = *candidates > kLookUpAtMost && *candidates > int64_t{wanted} * 8;
    if (!many || part.size() <= kLongText) {
      // The unary plus keeps the list a filter, so the entries are walked in the order of time.
      out.sql = std::string(many ? "+id" : "id") +
                " IN (SELECT rowid FROM dictation_search WHERE dictation_search MATCH ?) AND " + check;
      out.params = {match, checked, checked};
      return out;
    }
  }
  out.sql = check;
  out.params = {checked, checked};
  out.order_by = "+timestamp DESC, id DESC";
  return out;
}

}  // namespace velto::history
