#include "notetaker/store/notes_snippet.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "notetaker/store/index_tokens.h"

namespace velto::notes {
namespace {

struct Hit {
  int phrase;
  int offset;  // token position in its column
};

// The tokens of one column: where each position's token lies in the text, and the positions that
// begin a sentence the way FTS5's snippet() judges it (the first token, and every token preceded by
// white space that follows a "." or a ":").
struct ColumnTokens {
  bool read = false;
  const char* text = nullptr;
  int size = 0;
  std::vector<std::pair<int, int>> spans;  // per position: start and end byte
  std::vector<int> sentence_starts;
};

int collect_token(void* context, int flags, const char*, int, int start, int end) {
  auto* column = static_cast<ColumnTokens*>(context);
  if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  const int position = static_cast<int>(column->spans.size());
  if (position > 0) {
    int i = start - 1;
    char c = 0;
    for (; i >= 0; --i) {
      c = column->text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    }
    if (i != start - 1 && (c == '.' || c == ':')) column->sentence_starts.push_back(position);
  } else {
    column->sentence_starts.push_back(0);
  }
  column->spans.emplace_back(start, end);
  return SQLITE_OK;
}

int read_column(const Fts5ExtensionApi* api, Fts5Context* fts, int col, ColumnTokens& column) {
  column.read = true;
  int rc = api->xColumnText(fts, col, &column.text, &column.size);
  if (rc != SQLITE_OK || column.text == nullptr) return rc;
  int tokens = 0;
  if (api->xColumnSize(fts, col, &tokens) == SQLITE_OK && tokens > 0) column.spans.reserve(static_cast<size_t>(tokens));
  return api->xTokenize(fts, column.text, column.size, &column, collect_token);
}

// Orders hits by offset, keeping the order of hits at one offset (a counting sort: offsets are
// token positions, so they are few and small).
void sort_by_offset(std::vector<Hit>& hits) {
  if (hits.size() < 2) return;
  int highest = 0, lowest = 0;
  for (const Hit& h : hits) {
    highest = std::max(highest, h.offset);
    lowest = std::min(lowest, h.offset);
  }
  // Offsets no column of this size could have (a damaged index) are sorted the slow way.
  if (lowest < 0 || static_cast<size_t>(highest) > 8 * hits.size() + 65'536) {
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.offset < b.offset; });
    return;
  }
  std::vector<int> starts(static_cast<size_t>(highest) + 2, 0);
  for (const Hit& h : hits) ++starts[static_cast<size_t>(h.offset) + 1];
  for (size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
  std::vector<Hit> sorted(hits.size());
  for (const Hit& h : hits) sorted[static_cast<size_t>(starts[static_cast<size_t>(h.offset)]++)] = h;
  hits.swap(sorted);
}

struct WindowScore {
  int score = 0;
  int first = -1;  // offset of the first hit inside, -1 for none
  int last = 0;    // end of the last hit inside (its offset plus its phrase's length)
};

// The hits of one column inside [start, start + width), scored as FTS5 scores a snippet window:
// 1000 for the first hit of each phrase and 1 for every further hit. The hits are in position order,
// and the starts asked for never decrease, so each hit enters and leaves the window once.
class SlidingWindow {
 public:
  SlidingWindow(const std::vector<Hit>& hits, const std::vector<int>& phrase_sizes, int phrases, int width)
      : hits_(hits), phrase_sizes_(phrase_sizes), in_window_(static_cast<size_t>(phrases), 0), width_(width) {}

  WindowScore at(int64_t start) {
    const int64_t end = start + width_;
    while (high_ < hits_.size() && hits_[high_].offset < end) enter(hits_[high_++]);
    while (low_ < high_ && hits_[low_].offset < start) leave(hits_[low_++]);
    WindowScore out;
    if (low_ == high_) return out;
    const int count = static_cast<int>(high_ - low_);
    out.score = 1000 * distinct_ + (count - distinct_);
    out.first = hits_[low_].offset;
    const Hit& last = hits_[high_ - 1];
    out.last = last.offset + phrase_sizes_[static_cast<size_t>(last.phrase)];
    return out;
  }

 private:
  void enter(const Hit& h) {
    if (in_window_[static_cast<size_t>(h.phrase)]++ == 0) ++distinct_;
  }
  void leave(const Hit& h) {
    if (--in_window_[static_cast<size_t>(h.phrase)] == 0) --distinct_;
  }

  const std::vector<Hit>& hits_;
  const std::vector<int>& phrase_sizes_;
  std::vector<int> in_window_;  // hits of each phrase inside
  int distinct_ = 0;            // phrases with a hit inside
  size_t low_ = 0, high_ = 0;   // the hits inside are [low_, high_)
  int width_;
};

// Where a window around its hits starts: centred on them, kept inside the column.
int64_t centred_start(const WindowScore& w, int width, int column_size) {
  int64_t start = w.first - (width - (w.last - w.first)) / 2;
  if (start + width > column_size) start = column_size - width;
  if (start < 0) start = 0;
  return start;
}

// Runs of overlapping hits of one column, in order; start is -1 after the last.
class MergedHits {
 public:
  MergedHits(const std::vector<Hit>& hits, const std::vector<int>& phrase_sizes)
      : hits_(hits), phrase_sizes_(phrase_sizes) {
    next();
  }
  void next() {
    start = end = -1;
    for (; index_ < hits_.size(); ++index_) {
      const Hit& h = hits_[index_];
      const int hit_end = h.offset - 1 + phrase_sizes_[static_cast<size_t>(h.phrase)];
      if (start < 0) {
        start = h.offset;
        end = hit_end;
      } else if (h.offset <= end) {
        if (hit_end > end) end = hit_end;
      } else {
        break;
      }
    }
  }
  int start = -1, end = -1;

 private:
  const std::vector<Hit>& hits_;
  const std::vector<int>& phrase_sizes_;
  size_t index_ = 0;
};

// The snippet text of one column, built as FTS5's highlighter builds it while it walks the tokens.
// As there, a range that ends at position 0 (a one-token snippet at the start) counts as none: the
// hits of the whole column are marked, and the text after the last one is left out.
class Highlighter {
 public:
  Highlighter(const ColumnTokens& column, MergedHits& hits, int range_start, int range_end, const std::string& open,
              const std::string& close)
      : column_(column), hits_(hits), range_start_(range_start), range_end_(range_end), open_(open), close_(close) {}

  void token(int position) {
    const auto [start, end] = column_.spans[static_cast<size_t>(position)];
    if (range_end_ > 0) {
      if (position < range_start_ || position > range_end_) return;
      if (range_start_ && position == range_start_) offset_ = start;
    }
    if (position == hits_.start) {
      append_text(offset_, start);
      append(open_);
      offset_ = start;
    }
    if (position == hits_.end) {
      if (range_end_ > 0 && hits_.start < range_start_) append(open_);
      append_text(offset_, end);
      append(close_);
      offset_ = end;
      hits_.next();
    }
    if (range_end_ > 0 && position == range_end_) {
      append_text(offset_, end);
      offset_ = end;
      if (position >= hits_.start && position < hits_.end) append(close_);
    }
  }

  // Each piece stops at its first NUL, as SQLite's printf copies it.
  void append(const std::string& piece) { out.append(piece.c_str()); }
  void append_text(int from, int to) {
    if (to <= from) return;
    const char* p = column_.text + from;
    out.append(p, strnlen(p, static_cast<size_t>(to - from)));
  }
  int offset() const { return offset_; }

  std::string out;

 private:
  const ColumnTokens& column_;
  MergedHits& hits_;
  int range_start_, range_end_;
  const std::string& open_;
  const std::string& close_;
  int offset_ = 0;
};

std::string value_text(sqlite3_value* v) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return text ? text : "";
}

void snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 5) {
    sqlite3_result_error(context, "wrong number of arguments to function snippet()", -1);
    return;
  }
  const int wanted_column = sqlite3_value_int(argv[0]);
  const std::string open = value_text(argv[1]);
  const std::string close = value_text(argv[2]);
  const std::string ellipsis = value_text(argv[3]);
  const int width = sqlite3_value_int(argv[4]);

  const int columns = api->xColumnCount(fts);
  const int phrases = api->xPhraseCount(fts);
  std::vector<int> phrase_sizes(static_cast<size_t>(phrases));
  for (int p = 0; p < phrases; ++p) phrase_sizes[static_cast<size_t>(p)] = api->xPhraseSize(fts, p);

  // Each column's hits in FTS5's instance order: by position, and by phrase at one position. The
  // phrases' own position lists are read and sorted here; FTS5's instance list merges them by
  // comparing every phrase at every hit.
  int rc = SQLITE_OK;
  std::vector<std::vector<Hit>> hits(static_cast<size_t>(columns));
  for (int p = 0; rc == SQLITE_OK && p < phrases; ++p) {
    Fts5PhraseIter iter;
    int col = 0, offset = 0;
    rc = api->xPhraseFirst(fts, p, &iter, &col, &offset);
    for (; rc == SQLITE_OK && col >= 0; api->xPhraseNext(fts, &iter, &col, &offset))
      if (col < columns) hits[static_cast<size_t>(col)].push_back({p, offset});
  }
  for (auto& column_hits : hits) sort_by_offset(column_hits);

  int best_column = wanted_column >= 0 ? wanted_column : 0;
  int64_t best_start = 0;
  int best_score = 0;
  int best_column_size = 0;
  std::vector<ColumnTokens> tokens(static_cast<size_t>(columns));

  // A column without hits never scores, so it is not even read.
  for (int col = 0; rc == SQLITE_OK && col < columns; ++col) {
    if (wanted_column >= 0 && wanted_column != col) continue;
    const auto& column_hits = hits[static_cast<size_t>(col)];
    if (column_hits.empty()) continue;
    ColumnTokens& column = tokens[static_cast<size_t>(col)];
    if ((rc = read_column(api, fts, col, column)) != SQLITE_OK) break;
    int column_size = 0;
    if ((rc = api->xColumnSize(fts, col, &column_size)) != SQLITE_OK) break;

    SlidingWindow at_hit(column_hits, phrase_sizes, phrases, width);
    SlidingWindow at_sentence(column_hits, phrase_sizes, phrases, width);
    const auto& sentences = column.sentence_starts;
    size_t sentence = 0;
    for (size_t h = 0; h < column_hits.size(); ++h) {
      const Hit& hit = column_hits[h];
      if (hit.offset > column_size) {
        rc = SQLITE_CORRUPT_VTAB;
        break;
      }
      // Hits of other phrases at the same place open the same windows, which score no higher.
      if (h > 0 && column_hits[h - 1].offset == hit.offset) continue;
      const WindowScore own = at_hit.at(hit.offset);
      if (own.score > best_score) {
        best_score = own.score;
        best_column = col;
        best_start = centred_start(own, width, column_size);
        best_column_size = column_size;
      }
      // A window that starts at the beginning of the hit's sentence, with a bonus for it.
      if (!sentences.empty() && column_size > width) {
        while (sentence + 1 < sentences.size() && sentences[sentence + 1] <= hit.offset) ++sentence;
        if (sentences[sentence] < hit.offset) {
          const WindowScore from_sentence = at_sentence.at(sentences[sentence]);
          const int score = from_sentence.score + (sentences[sentence] == 0 ? 120 : 100);
          if (score > best_score) {
            best_score = score;
            best_column = col;
            best_start = sentences[sentence];
            best_column_size = column_size;
          }
        }
      }
    }
  }
  if (rc == SQLITE_OK && best_column_size == 0) rc = api->xColumnSize(fts, best_column, &best_column_size);
  ColumnTokens& column = tokens[static_cast<size_t>(best_column)];
  if (rc == SQLITE_OK && !column.read) rc = read_column(api, fts, best_column, column);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(context, rc);
    return;
  }
  if (column.text == nullptr) {
    sqlite3_result_null(context);
    return;
  }

  const int range_start = static_cast<int>(best_start);
  const int range_end = static_cast<int>(best_start + width - 1);
  MergedHits merged(hits[static_cast<size_t>(best_column)], phrase_sizes);
  Highlighter out(column, merged, range_start, range_end, open, close);
  if (best_start > 0) out.append(ellipsis);
  while (merged.start >= 0 && merged.start < best_start) merged.next();
  // Tokens outside the range add nothing, so only those inside are visited.
  const int tokens_read = static_cast<int>(column.spans.size());
  const int first = range_end > 0 ? range_start : 0;
  const int last = range_end > 0 ? std::min(range_end, tokens_read - 1) : tokens_read - 1;
  for (int position = first; position <= last; ++position) out.token(position);
  if (range_end >= best_column_size - 1)
    out.append_text(out.offset(), column.size);
  else
    out.append(ellipsis);
  sqlite3_result_text(context, out.out.c_str(), -1, SQLITE_TRANSIENT);
}

}  // namespace

Status register_snippet_function(sqlite3* db) {
  fts5_api* api = fts5_api_of(db);
  if (api == nullptr) return make_error(ErrorCode::Unavailable, "FTS5 is not available");
  if (api->xCreateFunction(api, kSnippetFunction, nullptr, snippet, nullptr) != SQLITE_OK)
    return make_error(ErrorCode::Unavailable, sqlite3_errmsg(db));
  return {};
}

}  // namespace velto::notes
