/*
 * Turns the decoder's tagged text into timed turns with speakers. parse_transcript scans the text
 * once, using the two tag parsers to find where turns begin and end, then fills in missing times
 * and builds the segments and the plain text. fill_transcript_result calls it and applies the
 * run's timestamp and diarize options afterwards, or returns the whole text as one segment when no
 * turn is found. A single run moves that result into its session, while a batch keeps one per
 * utterance.
 */
#include "engine/models/moss/transcript.h"

#include <cmath>
#include <limits>

#include "engine/models/moss/model.h"

namespace transcribe::moss {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits from text[*i] on, at least one; their value into *value unless it passes `limit`.
bool read_digits(std::string_view text, size_t* i, int64_t limit, int64_t* value) {
  const size_t start = *i;
  int64_t v = 0;
  bool fits = true;
  while (*i < text.size() && is_digit(text[*i])) {
    const int d = text[*i] - '0';
    // Tested before multiplying, so v never overflows. With a limit of 2147483647 and v at
    // 214748364, a 7 still fits and an 8 does not. The remaining digits are still consumed, so *i
    // ends behind the number either way.
    if (fits && v > (limit - d) / 10) fits = false;
    if (fits) v = v * 10 + d;
    ++*i;
  }
  *value = v;
  return *i > start && fits;
}

}  // namespace

// Reads "[seconds]" or "[seconds.fraction]" as milliseconds; the outputs are written only on
// success. "[1.5]" gives 1500.
bool parse_time_tag(std::string_view text, size_t position, int64_t* out_ms, size_t* out_end) {
  size_t i = position;
  if (i >= text.size() || text[i] != '[') return false;
  ++i;
  int64_t whole = 0;
  const int64_t max = std::numeric_limits<int64_t>::max();
  // No digits, or too many for 64 bits, is no tag; nor are digits that run to the end.
  if (!read_digits(text, &i, max, &whole) || i >= text.size()) return false;
  int64_t frac = 0;
  if (text[i] == '.') {
    ++i;
    const size_t f0 = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    const size_t n_frac = i - f0;
    if (n_frac == 0) return false;
    for (size_t k = 0; k < 3; ++k) frac = frac * 10 + (k < n_frac ? text[f0 + k] - '0' : 0);
    // Rounds on the fourth digit alone: "[12.3456]" gives 12346. A carry may make frac 1000, which
    // the sum below absorbs: "[1.9996]" gives 2000.
    if (n_frac >= 4 && text[f0 + 3] > '4') ++frac;
  }
  if (i >= text.size() || text[i] != ']') return false;
  // Keeps whole * 1000 + frac within 64 bits.
  if (whole > (max - frac) / 1000) return false;
  *out_ms = whole * 1000 + frac;
  *out_end = i + 1;
  return true;
}

// Leading zeros are accepted, so "[S01]" is speaker 1. "[S0]" is refused, which leaves 0 free to
// mean no speaker.
bool parse_speaker_tag(std::string_view text, size_t position, int32_t* out_speaker, size_t* out_end) {
  size_t i = position;
  if (i + 1 >= text.size() || text[i] != '[' || text[i + 1] != 'S') return false;
  i += 2;
  int64_t v = 0;
  if (!read_digits(text, &i, std::numeric_limits<int32_t>::max(), &v)) return false;
  if (i >= text.size() || text[i] != ']' || v < 1) return false;
  *out_speaker = static_cast<int32_t>(v);
  *out_end = i + 1;
  return true;
}

std::string trim_ascii_space(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

// Returns false, with the outputs untouched, when the text holds no speaker tag that opens a turn.
// While scanning, a time of -1 means not given.
bool parse_transcript(std::string_view text, int64_t duration_ms, std::vector<SegmentResult>* segments,
                      std::vector<SpeakerSegmentResult>* speaker_segments, std::string* full_text) {
  bool open = false;
  TranscriptEntry cur;
  std::string prefix;
  std::vector<TranscriptEntry> entries;
  auto append = [&](std::string_view piece) { (open ? cur.text : prefix).append(piece); };
  auto close = [&](int64_t t1) {
    cur.t1 = t1;
    entries.push_back(std::move(cur));
    cur = TranscriptEntry{};
    open = false;
  };
  auto start = [&](int64_t t0, int32_t speaker) {
    open = true;
    cur.t0 = t0;
    cur.speaker = speaker;
  };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (text[i] != '[') {
      append(text.substr(i, 1));
      ++i;
      continue;
    }
    int64_t a = 0;
    size_t e = 0;
    int32_t speaker = 0;
    size_t after = 0;
    if (parse_time_tag(text, i, &a, &e)) {
      if (parse_speaker_tag(text, e, &speaker, &after)) {
        // One time serves both turns: "[5.0][S02]" ends the open turn at 5000 and starts speaker 2
        // there.
        if (open) close(a);
        start(a, speaker);
        i = after;
        continue;
      }
      int64_t b = 0;
      size_t e2 = 0;
      if (parse_time_tag(text, e, &b, &e2) && parse_speaker_tag(text, e2, &speaker, &after)) {
        // Two times leave a gap: "[5.0][6.2][S02]" ends the open turn at 5000 and starts the next
        // at 6200.
        if (open) {
          close(a);
          start(b, speaker);
          i = after;
        } else {
          // The second tag is read again: it opens the first turn.
          append(text.substr(i, e - i));
          i = e;
        }
        continue;
      }
      // A time at the very end of the text closes the last turn; elsewhere a time without a
      // speaker tag stays in the text.
      if (e == n && open) {
        close(a);
        i = e;
        continue;
      }
      append(text.substr(i, e - i));
      i = e;
      continue;
    }
    if (parse_speaker_tag(text, i, &speaker, &after)) {
      if (open) close(-1);
      start(-1, speaker);
      i = after;
      continue;
    }
    // A bracket that starts no tag is ordinary text.
    append("[");
    ++i;
  }
  if (open) close(-1);
  if (entries.empty()) return false;

  if (entries.front().t0 < 0) entries.front().t0 = 0;
  for (size_t k = 1; k < entries.size(); ++k) {
    TranscriptEntry& e = entries[k];
    if (e.t0 == -1) {
      const TranscriptEntry& prev = entries[k - 1];
      // A missing start continues from the previous turn's end, or from its start if that end is
      // missing too.
      e.t0 = prev.t1 != -1 ? prev.t1 : prev.t0;
    }
    if (e.t0 < 0) e.t0 = 0;
  }
  for (size_t k = entries.size(); k-- > 0;) {
    TranscriptEntry& e = entries[k];
    // All starts are settled by now, so a missing end takes the next turn's start, and the last
    // turn runs to the end of the audio.
    if (e.t1 == -1) e.t1 = k + 1 < entries.size() ? entries[k + 1].t0 : duration_ms;
    // Times from the decoder can run backwards; a turn from 5000 to 4000 becomes an empty one at
    // 5000.
    if (e.t1 < e.t0) e.t1 = e.t0;
  }

  segments->clear();
  speaker_segments->clear();
  full_text->clear();
  const std::string head = trim_ascii_space(prefix);
  // Text before the first turn becomes a segment without a speaker, and gets no speaker segment.
  if (!head.empty()) {
    SegmentResult seg;
    seg.text = head;
    seg.t0_ms = 0;
    seg.t1_ms = entries.front().t0;
    segments->push_back(std::move(seg));
    *full_text = head;
  }
  for (const TranscriptEntry& e : entries) {
    SegmentResult seg;
    seg.text = trim_ascii_space(e.text);
    seg.t0_ms = e.t0;
    seg.t1_ms = e.t1;
    seg.speaker_id = e.speaker;
    // A turn without text keeps its segment but adds no stray space to the full text.
    if (!seg.text.empty()) {
      if (!full_text->empty()) full_text->push_back(' ');
      full_text->append(seg.text);
    }
    segments->push_back(std::move(seg));
    speaker_segments->push_back(
        {.t0_ms = e.t0, .t1_ms = e.t1, .speaker_id = e.speaker, .p = std::numeric_limits<float>::quiet_NaN()});
  }
  return true;
}

void apply_run_options(const transcribe_run_params* params, std::vector<SegmentResult>* segments,
                       std::vector<SpeakerSegmentResult>* speaker_segments) {
  const bool times = params != nullptr && params->timestamps != TRANSCRIBE_TIMESTAMPS_NONE;
  // With diarization on, speakers are kept and only the times may be zeroed; otherwise the speaker
  // data is dropped as well.
  if (params != nullptr && params->diarize == TRANSCRIBE_SWITCH_ON) {
    if (times) return;
    for (SegmentResult& s : *segments) s.t0_ms = s.t1_ms = 0;
    for (SpeakerSegmentResult& s : *speaker_segments) s.t0_ms = s.t1_ms = 0;
    return;
  }
  speaker_segments->clear();
  for (SegmentResult& s : *segments) {
    s.speaker_id = 0;
    if (!times) s.t0_ms = s.t1_ms = 0;
  }
}

int32_t returned_timestamp_kind(const transcribe_run_params* params) {
  return params != nullptr && params->timestamps != TRANSCRIBE_TIMESTAMPS_NONE ? TRANSCRIBE_TIMESTAMPS_SEGMENT
                                                                               : TRANSCRIBE_TIMESTAMPS_NONE;
}

void fill_transcript_result(const transcribe_run_params* params, const std::string& text, int64_t duration_ms,
                            UtteranceResult* out) {
  // Keeps the tags, which the parsed text loses.
  out->raw_text = text;
  out->tokens.clear();
  out->words.clear();
  if (parse_transcript(text, duration_ms, &out->segments, &out->speaker_segments, &out->text)) {
    apply_run_options(params, &out->segments, &out->speaker_segments);
    out->timestamp_kind = returned_timestamp_kind(params);
    return;
  }
  out->text = text;
  out->timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  out->speaker_segments.clear();
  SegmentResult seg;
  seg.text = text;
  seg.t0_ms = 0;
  seg.t1_ms = duration_ms;
  out->segments = {std::move(seg)};
}

void set_session_result(transcribe_session* session, const transcribe_run_params* params, const std::string& text,
                        int64_t duration_ms) {
  UtteranceResult r;
  fill_transcript_result(params, text, duration_ms, &r);
  session->raw_text = std::move(r.raw_text);
  session->text = std::move(r.text);
  session->segments = std::move(r.segments);
  session->speaker_segments = std::move(r.speaker_segments);
  session->timestamp_kind = r.timestamp_kind;
  session->tokens.clear();
  session->words.clear();
  session->language.clear();
  session->has_result = true;
}

int64_t duration_ms_of(const MossModel& model, int64_t n_samples) {
  const int32_t rate = model.hparams.fe_sample_rate;
  // Integer division rounds down: 24000 samples at 16000 per second give 1500. The 64-bit count
  // keeps the product from overflowing for 32-bit sample counts.
  return rate > 0 ? n_samples * 1000 / rate : 0;
}

void make_utterance_result(UtteranceResult* out, const MossModel& model, const transcribe_run_params* params,
                           std::vector<int32_t> tokens, int32_t n_samples) {
  *out = UtteranceResult{};
  if (!tokens.empty() && tokens.back() == model.hparams.eos_id) tokens.pop_back();
  const std::string text = model.vocab.decode(tokens.data(), static_cast<int64_t>(tokens.size()));
  fill_transcript_result(params, text, duration_ms_of(model, n_samples), out);
  out->has_result = true;
  out->status = TRANSCRIBE_OK;
}

}  // namespace transcribe::moss
