/*
 * Turns the decoded answer text into words, segments and speaker turns, and sizes the token budget
 * for producing it. Both apply_transcript overloads go through assemble, which tries word tags
 * first, then speaker tags, and falls back to one segment spanning the audio. The two parsers scan
 * the text once from left to right and hand each '[' to a tag reader; a tag that does not read
 * completely stays in the text as ordinary characters. Times come from the tags alone, so speaker
 * turns carry none.
 */
#include "engine/models/granite/transcript.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/decoding/speech_lm.h"
#include "engine/models/granite/prompt.h"
#include "engine/tokenizer/prompting.h"

namespace transcribe::granite {
namespace {

// Plain comparisons keep these tests independent of the locale and valid for the negative char
// values that UTF-8 bytes can have.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr int64_t kTagMs = 10;          // a tag counts centiseconds
constexpr int64_t kWrapMs = 10000;      // and starts again every ten seconds
constexpr int32_t kTimestampTokenFactor = 3;

// A "[T:" tag at `at`: its value and the index past its "]", or false.
bool read_time_tag(const std::string& s, size_t at, int64_t* value, size_t* end) {
  // The caller has already seen '[' at `at`, so the index is in range, which compare needs to
  // avoid throwing; a text that ends early simply compares unequal.
  if (s.compare(at, 3, "[T:") != 0) return false;
  size_t i = at + 3;
  while (i < s.size() && is_space(s[i])) ++i;
  const size_t first = i;
  int64_t v = 0;
  while (i < s.size() && is_digit(s[i])) {
    // Beyond 15 digits a value is no time of any audio (and its milliseconds would overflow):
    // the tag stays text.
    if (i - first >= 15) return false;
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  // "[T:]" and "[T: ]" hold no digit and are refused. The outputs are written only after the
  // closing bracket is found, so a false result leaves them as they were.
  if (i == first) return false;
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size() || s[i] != ']') return false;
  *value = v;
  *end = i + 1;
  return true;
}

// A "[Speaker n]" tag at `at`: n >= 1 and the index past its "]", or false.
bool read_speaker_tag(const std::string& s, size_t at, int32_t* speaker, size_t* end) {
  static constexpr char kOpen[] = "[Speaker ";
  const size_t n_open = std::strlen(kOpen);
  if (s.compare(at, n_open, kOpen) != 0) return false;
  size_t i = at + n_open;
  const size_t first = i;
  int64_t v = 0;
  // The test runs before the digit is taken, so v stays within int32. For 2147483648 the loop
  // stops at the final 8, and the check for ']' below then refuses the tag.
  while (i < s.size() && is_digit(s[i]) && v * 10 + (s[i] - '0') <= std::numeric_limits<int32_t>::max()) {
    v = v * 10 + (s[i] - '0');
    ++i;
  }
  // Zero is refused because parse_speaker_turns uses speaker 0 for text that stands before the
  // first tag.
  if (i == first || v < 1 || i >= s.size() || s[i] != ']') return false;
  *speaker = static_cast<int32_t>(v);
  *end = i + 1;
  return true;
}

// The assembly both result records share.
template <typename Result>
void assemble(const transcribe_model* model, const transcribe_run_params* params, const std::string& text,
              int64_t duration_ms, Result* r, std::string* full, std::string* raw, int32_t* kind) {
  *raw = text;
  // The lists are emptied first because the word parser appends to them, and a reused record may
  // still hold an earlier result.
  r->words.clear();
  r->segments.clear();
  r->speaker_segments.clear();
  if (word_timestamps_requested(model, params)) {
    *full = parse_word_timestamps(text, duration_ms, &r->words, &r->segments);
    // Without words the parser has added no segment either, so the later branches start from empty
    // lists and overwrite *full.
    if (!r->words.empty()) {
      *kind = TRANSCRIBE_TIMESTAMPS_WORD;
      return;
    }
  }
  if (speaker_mode_requested(model, params) && parse_speaker_turns(text, &r->segments, &r->speaker_segments, full)) {
    *kind = TRANSCRIBE_TIMESTAMPS_NONE;
    return;
  }
  *full = text;
  *kind = TRANSCRIBE_TIMESTAMPS_NONE;
  // Plain text becomes one segment from 0 to the full duration, tags included if some were left
  // unread.
  SegmentResult seg;
  seg.text = text;
  seg.t0_ms = 0;
  seg.t1_ms = duration_ms;
  r->segments.assign(1, seg);
}

}  // namespace

// Returns 0 for no audio or no model. The budget is held in 64 bits because tripling a value near
// the int32 limit would overflow; the result is then capped at that limit.
int32_t max_new_tokens(const transcribe_model* model, const transcribe_run_params* params, int32_t n_audio) {
  if (n_audio <= 0 || model == nullptr) return 0;
  int64_t n = speech_lm::generation_budget(n_audio, model->context_budget.audio_ms_per_token, 0,
                                           std::numeric_limits<int32_t>::max());
  if (word_timestamps_requested(model, params)) n *= kTimestampTokenFactor;
  return static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
}

// A tag closes the text before it, so a word starts at the previous tag's time and ends at its
// own. "hello [T:50] world [T:120]" gives hello 0 to 500 ms and world 500 to 1200 ms. Trailing
// text runs to duration_ms, or gets zero length if the last tag already lies beyond that. Words
// are appended to whatever the lists hold.
std::string parse_word_timestamps(const std::string& text, int64_t duration_ms, std::vector<WordResult>* words,
                                  std::vector<SegmentResult>* segments) {
  std::string acc;
  // prev_value keeps the raw tag number to detect a wrap, while prev_ms keeps the unwrapped time;
  // -1 means that no tag has been read yet.
  int64_t prev_ms = 0, prev_value = -1, wraps = 0;
  const size_t first_word = words->size();
  auto emit = [&](int64_t t0, int64_t t1) {
    const std::string w = trim_whitespace(acc);
    acc.clear();
    // A lone "_" yields no word, but the caller still moves prev_ms on. In "_ [T:30] hi [T:60]"
    // the word hi therefore starts at 300 ms, not at 0.
    if (w.empty() || w == "_") return;
    WordResult word;
    word.text = w;
    word.t0_ms = t0;
    word.t1_ms = t1;
    // This is the index that the segment pushed at the end will get, since nothing else is added
    // to segments during the scan.
    word.seg_index = static_cast<int32_t>(segments->size());
    words->push_back(std::move(word));
  };
  for (size_t i = 0; i < text.size();) {
    int64_t v = 0;
    size_t end = 0;
    if (text[i] == '[' && read_time_tag(text, i, &v, &end)) {
      // A smaller value than the last one means the counter started over: after [T:950] at 9500
      // ms, [T:20] becomes 200 + 10000 = 10200 ms. An equal value is no wrap and gives a word of
      // zero length.
      if (prev_value >= 0 && v < prev_value) ++wraps;
      const int64_t t = v * kTagMs + wraps * kWrapMs;
      emit(prev_ms, t);
      prev_ms = t;
      prev_value = v;
      i = end;
      continue;
    }
    acc.push_back(text[i++]);
  }
  // Text after the last tag ends with the audio. An answer without any tag carries no times at
  // all, so it gives no words (the caller falls back to plain text).
  if (prev_value >= 0) emit(prev_ms, std::max(prev_ms, duration_ms));
  // Joined from the stored words, so tags and "_" marks do not reach the text and single blanks
  // separate the words.
  std::string joined;
  for (size_t k = first_word; k < words->size(); ++k) {
    if (!joined.empty()) joined.push_back(' ');
    joined += (*words)[k].text;
  }
  if (words->size() > first_word) {
    SegmentResult seg;
    seg.text = joined;
    seg.t0_ms = (*words)[first_word].t0_ms;
    seg.t1_ms = words->back().t1_ms;
    seg.first_word = static_cast<int32_t>(first_word);
    seg.n_words = static_cast<int32_t>(words->size() - first_word);
    segments->push_back(std::move(seg));
  }
  return joined;
}

// Collects the turns first and touches the outputs only once a tag was found, which lets assemble
// fall back to plain text. "[Speaker 1]: Hi [Speaker 2]: Yo" gives two segments, two speaker
// entries and the full text "Hi Yo".
bool parse_speaker_turns(const std::string& text, std::vector<SegmentResult>* segments,
                         std::vector<SpeakerSegmentResult>* speakers, std::string* full_text) {
  struct Turn {
    int32_t speaker = 0;
    std::string text;
  };
  // The first turn, with speaker 0, takes the text ahead of the first tag, so turns.back() is
  // valid from the start.
  std::vector<Turn> turns(1);
  bool tagged = false;
  for (size_t i = 0; i < text.size();) {
    int32_t who = 0;
    size_t end = 0;
    if (text[i] == '[' && read_speaker_tag(text, i, &who, &end)) {
      tagged = true;
      turns.push_back({who, {}});
      i = end;
      // One colon and one blank after the tag belong to its syntax; either may be absent. Further
      // whitespace goes when the turn is trimmed.
      if (i < text.size() && text[i] == ':') ++i;
      if (i < text.size() && text[i] == ' ') ++i;
      continue;
    }
    turns.back().text.push_back(text[i++]);
  }
  if (!tagged) return false;
  segments->clear();
  speakers->clear();
  full_text->clear();
  for (const Turn& t : turns) {
    const std::string said = trim_whitespace(t.text);
    // An empty lead-in is dropped, but a tagged turn without words keeps its segment and speaker
    // entry with empty text.
    if (t.speaker == 0 && said.empty()) continue;
    if (!said.empty()) {
      if (!full_text->empty()) full_text->push_back(' ');
      *full_text += said;
    }
    SegmentResult seg;
    seg.text = said;
    seg.speaker_id = t.speaker;
    segments->push_back(std::move(seg));
    if (t.speaker >= 1) {
      // The tags give neither times nor a confidence, so the times stay 0 and p is NaN rather than
      // a number that could pass for a score.
      speakers->push_back({.t0_ms = 0, .t1_ms = 0, .speaker_id = t.speaker, .p = std::nanf("")});
    }
  }
  return true;
}

void apply_transcript(const transcribe_model* model, const transcribe_run_params* params, const std::string& text,
                      int64_t duration_ms, UtteranceResult* out) {
  // The flag is set after the text and lists are filled; tokens and language are cleared because
  // this path produces neither and a reused record could still show old ones.
  assemble(model, params, text, duration_ms, out, &out->text, &out->raw_text, &out->timestamp_kind);
  out->tokens.clear();
  out->language.clear();
  out->has_result = true;
}

void apply_transcript(const transcribe_model* model, const transcribe_run_params* params, const std::string& text,
                      int64_t duration_ms, transcribe_session* session) {
  assemble(model, params, text, duration_ms, session, &session->text, &session->raw_text, &session->timestamp_kind);
  session->tokens.clear();
  session->language.clear();
  session->has_result = true;
}

}  // namespace transcribe::granite
