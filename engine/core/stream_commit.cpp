/*
 * Decides how many bytes of each new hypothesis are final and keeps the rest tentative.
 * update_commit gets a stable prefix length from the family's commit hints or from agreement
 * between recent hypotheses, cuts it to a UTF-8 character start, and appends to the committed text
 * only while that text is still a prefix of the hypothesis. update_stream_record runs after it,
 * because it takes the returned CommitChange and compares the session with values the caller saved
 * before the step.
 */
#include "engine/core/stream_commit.h"

#include <algorithm>
#include <cstring>

#include "engine/core/arch_ops.h"

namespace transcribe {

namespace {

bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Moves d back to the start of the UTF-8 character it falls in (d < size only).
size_t utf8_floor(const std::string& t, size_t d) {
  while (d > 0 && d < t.size() && is_continuation(static_cast<unsigned char>(t[d]))) --d;
  return d;
}

// An offset at or past the end becomes the size, which needs no moving back; an earlier one goes
// back to its character's first byte.
size_t clamp_to_boundary(const std::string& t, size_t d) {
  d = std::min(d, t.size());
  return d < t.size() ? utf8_floor(t, d) : d;
}

size_t common_prefix(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

enum Hint { kSegments = 0, kWords = 1, kTokens = 2 };

// A token hint takes precedence over the word and segment hints. Those two work all or nothing:
// they commit the whole text once a count covers every word or segment, and otherwise nothing.
size_t stable_from_hints(const transcribe_session* s) {
  const std::string& T = s->text;
  const int32_t n_tokens = s->commit_hints[kTokens];
  if (n_tokens >= 1) {
    if (s->tokens.empty()) return 0;
    // A hint larger than the list uses all tokens: 9 with two tokens joins both.
    const size_t k = std::max<size_t>(1, std::min(static_cast<size_t>(n_tokens), s->tokens.size()));
    std::string P;
    for (size_t i = 0; i < k; ++i) P += s->tokens[i].text;
    if (starts_with(T, P)) return P.size();
    // The first token may carry a space that the text lacks: " hello" against "hello world"
    // matches after the erase and yields 5.
    if (!P.empty() && P[0] == ' ' && (T.empty() || T[0] != ' ')) {
      P.erase(0, 1);
      if (starts_with(T, P)) return P.size();
    }
    size_t d = common_prefix(T, P);
    if (d >= T.size()) return T.size();
    return utf8_floor(T, d);
  }
  const int32_t n_words = s->commit_hints[kWords];
  const int32_t n_segments = s->commit_hints[kSegments];
  if ((n_words >= 1 && static_cast<size_t>(n_words) >= s->words.size()) ||
      (n_segments >= 1 && static_cast<size_t>(n_segments) >= s->segments.size())) {
    return T.size();
  }
  return 0;
}

// Each call with N above 1 stores the current text in the history, so call it once per hypothesis;
// a second call would let a hypothesis agree with itself.
size_t stable_from_agreement(transcribe_session* s) {
  const std::string& T = s->text;
  const size_t N = s->stable_prefix_agreement_n == 0 ? 3 : static_cast<size_t>(s->stable_prefix_agreement_n);
  if (N == 1) return T.size();
  auto& H = s->hypothesis_history;
  H.push_back(T);
  while (H.size() > N) H.pop_front();
  if (H.size() < N) return 0;
  const std::string& F = H.front();
  size_t d = F.size();
  for (const std::string& Q : H) {
    // Comparing each entry with the oldest one is enough, since the shortest of these prefixes is
    // common to all.
    size_t i = common_prefix(F, Q);
    if (i >= F.size()) {
      d = std::min(d, F.size());
    } else if (i > 0) {
      while (i > 0 && is_continuation(static_cast<unsigned char>(F[i]))) --i;
      d = std::min(d, i);
    } else {
      d = 0;
    }
  }
  d = std::min(d, T.size());
  if (d < T.size() && d != 0) d = utf8_floor(T, d);
  return d;
}

}  // namespace

int32_t native_commit_mode(const char* arch_name) {
  static const struct {
    const char* name;
    int32_t mode;
  } kTable[] = {{"parakeet", 2}, {"moonshine_streaming", 1}};
  if (arch_name == nullptr) return 0;
  for (const auto& row : kTable) {
    if (std::strcmp(row.name, arch_name) == 0) return row.mode;
  }
  return 0;
}

CommitChange update_commit(transcribe_session* s, bool final) {
  const std::string committed_before = s->committed;
  const std::string tentative_before = s->tentative;
  const std::string& T = s->text;
  bool appended = false;
  if (!s->has_result) {
    s->tentative.clear();
  } else if (!final) {
    size_t d = 0;
    if (s->commit_policy != 1) {
      const char* arch = (s->model != nullptr && s->model->ops != nullptr && s->model->ops->name != nullptr)
                             ? s->model->ops->name
                             : "";
      const int32_t mode = native_commit_mode(arch);
      if (mode == 1 || mode == 2) {
        d = stable_from_hints(s);
      } else if (mode == 0) {
        d = stable_from_agreement(s);
      }
    }
    const size_t h = clamp_to_boundary(T, s->committed_bytes);
    const size_t n = clamp_to_boundary(T, d);
    // Committed text is never rewritten. If the hypothesis changed inside it, nothing is appended
    // and the tentative text starts at the old byte offset.
    if (h < n && s->committed.size() == h && std::memcmp(s->committed.data(), T.data(), h) == 0) {
      s->committed.append(T, h, n - h);
      s->committed_bytes = n;
      appended = true;
    }
    s->tentative = T.substr(clamp_to_boundary(T, s->committed_bytes));
  } else {
    if (s->commit_policy == 1 || s->committed.empty()) {
      appended = s->committed != T;
      s->committed = T;
    } else if (starts_with(T, s->committed)) {
      appended = T.size() > s->committed.size();
      s->committed.append(T, s->committed.size(), std::string::npos);
    }
    // Set even when the final text contradicts the committed text, so no part of it remains
    // pending.
    s->committed_bytes = T.size();
    s->tentative.clear();
  }
  CommitChange c;
  c.committed_changed = appended || s->committed != committed_before;
  c.tentative_changed = s->tentative != tentative_before;
  return c;
}

void update_stream_record(transcribe_session* s, transcribe_stream_update* u, int32_t revision_before,
                          const std::string& text_before, bool has_result_before, CommitChange change) {
  const bool changed = s->has_result != has_result_before || s->text != text_before || change.committed_changed ||
                       change.tentative_changed;
  if (changed || (u != nullptr && u->result_changed)) {
    // A family that already raised the revision is not counted twice.
    if (s->revision == revision_before) ++s->revision;
    if (u != nullptr) u->result_changed = true;
  } else if (u != nullptr) {
    u->result_changed = s->revision != revision_before;
  }
  if (u == nullptr) return;
  u->revision = s->revision;
  // The flag is the byte at offset 40, so the record must be at least 41 bytes long.
  if (u->struct_size >= 41) u->committed_changed = change.committed_changed;
  if (u->struct_size >= 42) u->tentative_changed = change.tentative_changed;
}

}  // namespace transcribe
