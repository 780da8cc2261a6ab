// The moss family's pure pieces on tables: the audio section with its time markers, the audio
// token count of a sample count, the generation budget, and the transcript parser with its time
// tags and the run's diarisation and timestamp options.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/models/moss/encoder.h"
#include "engine/models/moss/model.h"
#include "engine/models/moss/prompt.h"
#include "engine/models/moss/transcript.h"

namespace {

using namespace transcribe::moss;

constexpr int32_t kAudio = 7;  // the placeholder in these tables
// The index is the digit, so digit d is token 100 + d: {105} in the tables below reads "5" and
// {101, 100} reads "10".
const std::vector<int32_t> kDigits = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109};

// Sets the five fields that expand_audio_tokens reads, counting the placeholder id its append
// helper uses, so a case depends on no other hyperparameter.
Hparams marker_hparams(float per_second, int32_t every, bool on) {
  Hparams hp;
  hp.audio_token_id = kAudio;
  hp.audio_tokens_per_second = per_second;
  hp.time_marker_every_seconds = every;
  hp.enable_time_marker = on;
  hp.digit_tokens = kDigits;
  return hp;
}

// The parentheses matter: braces would build the two-element vector {n, kAudio} instead of n
// placeholders.
std::vector<int32_t> audio_run(int n) { return std::vector<int32_t>(static_cast<size_t>(n), kAudio); }

// Joins the parts in order. A braced part such as {105} becomes a vector holding that one value,
// not 105 zeros, because list initialisation prefers elements over a size.
std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
  std::vector<int32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The first case traced: 12.5 × 5 = 62.5 is cut to a step of 62 tokens, and 200 / 12.5 gives 16
// whole seconds. Markers "5", "10" and "15" therefore follow 62, 124 and 186 audio tokens, and the
// remaining 14 come last. 60 tokens last 4.8 s, cut to 4, which is below the interval of 5, so
// that section is plain.
TEST(MossText, AudioSectionWithTimeMarkers) {
  struct Case {
    const char* what;
    Hparams hp;
    int32_t n_audio;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {"200 tokens at 12.5 a second, a marker every 5 s", marker_hparams(12.5f, 5, true), 200,
       cat({audio_run(62), {105}, audio_run(62), {101, 100}, audio_run(62), {101, 105}, audio_run(14)})},
      {"60 tokens: 4 whole seconds, short of one interval", marker_hparams(12.5f, 5, true), 60, audio_run(60)},
      {"markers off", marker_hparams(12.5f, 5, false), 200, audio_run(200)},
      {"an interval of 0", marker_hparams(12.5f, 0, true), 200, audio_run(200)},
      {"no audio", marker_hparams(12.5f, 5, true), 0, {}},
      // 25 a second, every second: "1" after 25 tokens, "2" after 50, none at the end.
      {"exactly two whole seconds", marker_hparams(25.0f, 1, true), 50,
       cat({audio_run(25), {101}, audio_run(25), {102}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both outputs start with leftover values, so a call that appended instead of replacing them
    // would fail the comparisons.
    std::vector<int32_t> tokens{1, 2}, positions{9};
    expand_audio_tokens(c.hp, c.n_audio, &tokens, &positions);
    EXPECT_EQ(tokens, c.want);
    // Positions count placeholders only; marker digits lengthen the tokens without adding a
    // position. The first case has 205 tokens but 200 positions.
    ASSERT_EQ(static_cast<int32_t>(positions.size()), c.n_audio);
    for (int32_t p : positions) EXPECT_EQ(tokens[static_cast<size_t>(p)], kAudio);
  }

  // The prompt: head, section (positions shifted by the head), the default tail or a given one.
  Hparams hp = marker_hparams(12.5f, 5, true);
  hp.prefix_tokens = {1, 2, 3};
  hp.suffix_tokens = {4, 5};
  std::vector<int32_t> prompt, positions;
  // 70 tokens at 12.5 a second are 5 whole seconds, so one marker falls after 62 tokens and 8
  // tokens follow it. The null tail selects hp.suffix_tokens.
  build_prompt(hp, 70, &prompt, &positions, nullptr);
  EXPECT_EQ(prompt, cat({{1, 2, 3}, audio_run(62), {105}, audio_run(8), {4, 5}}));
  ASSERT_EQ(positions.size(), 70u);
  EXPECT_EQ(positions.front(), 3);
  // Audio token 62, counting from 0, comes after 3 head tokens, 62 audio tokens and 1 marker
  // digit: 3 + 62 + 1 = 66.
  EXPECT_EQ(positions[62], 66);  // past the marker
  const std::vector<int32_t> tail = {6};
  // The vectors still hold the previous prompt here, so this also checks that build_prompt
  // replaces their contents. Two audio tokens are less than a second and get no marker.
  build_prompt(hp, 2, &prompt, &positions, &tail);
  EXPECT_EQ(prompt, (std::vector<int32_t>{1, 2, 3, kAudio, kAudio, 6}));
  EXPECT_EQ(positions, (std::vector<int32_t>{3, 4}));
}

TEST(MossText, AudioTokensForSamplesAndTheBudget) {
  Hparams hp;
  hp.fe_hop_length = 160;
  // The 1280 is twice the hop times the merge: 2 × 160 × 4.
  hp.merge = 4;  // 1280 samples (80 ms) a token
  struct Count {
    int64_t samples;
    int32_t tokens;
  };
  // A started token counts as a whole one: 1281 samples need 2 tokens, and 240000 / 1280 = 187.5
  // becomes 188. Zero and negative sample counts give 0.
  for (const Count c : {Count{0, 0}, Count{-5, 0}, Count{1, 1}, Count{1280, 1}, Count{1281, 2}, Count{240000, 188}}) {
    EXPECT_EQ(audio_tokens_for_samples(c.samples, hp), c.tokens) << c.samples;
  }
  // A merge of 0 leaves no samples per token to divide by; the expected answer is 0 tokens.
  hp.merge = 0;
  EXPECT_EQ(audio_tokens_for_samples(1280, hp), 0);

  struct Budget {
    int32_t t_enc, t_prompt, n_ctx, max_new;
  };
  // The last two rows equal the room left in the context: 4096 - 3000 = 1096 and 4096 - 3840 =
  // 256. The first two prompts leave far more room than the budget expected for them.
  for (const Budget b : {Budget{100, 150, 4096, 328}, Budget{50, 100, 4096, 256}, Budget{1000, 3000, 4096, 1096},
                         Budget{10, 3840, 4096, 256}}) {
    EXPECT_EQ(max_new_tokens(b.t_enc, b.t_prompt, b.n_ctx), b.max_new) << b.t_enc << " " << b.t_prompt;
  }
}

// The hot-word label follows the instruction's script: Chinese when a three-byte character with a
// lead byte from E4 to E9 (U+4E00 to U+9FFF) starts within it, English otherwise.
TEST(MossText, TheHotWordLabelOfEveryLeadByte) {
  struct Case {
    const char* what;
    std::string instruction;
    bool chinese;
  };
  // E3 and EA are the bytes just outside the range on either side. In the last row the lead byte
  // is at index 2 of 4 bytes, so only two bytes remain for a three-byte character and it does not
  // count.
  const Case cases[] = {
      {"U+4E00, lead byte E4", "\xE4\xB8\x80", true},
      {"U+4F60, lead byte E4, within English", "Say \xE4\xBD\xA0 now.", true},
      {"U+5199, lead byte E5", "\xE5\x86\x99", true},
      {"U+6587, lead byte E6", "\xE6\x96\x87", true},
      {"U+7684, lead byte E7", "\xE7\x9A\x84", true},
      {"U+8BF7, lead byte E8", "\xE8\xAF\xB7", true},
      {"U+9FA5, lead byte E9", "\xE9\xBE\xA5", true},
      {"U+3002, lead byte E3", "\xE3\x80\x82", false},
      {"U+AC00, lead byte EA", "\xEA\xB0\x80", false},
      {"English", "Transcribe with speakers and times.", false},
      {"empty", "", false},
      {"a lead byte with no room for its character", "ab\xE4\xB8", false},
  };
  for (const Case& c : cases) {
    // Compares the characters, not the pointers, so the result does not depend on where the label
    // constants are stored.
    EXPECT_STREQ(hotword_label(c.instruction), c.chinese ? kHotwordLabelZh : kHotwordLabelEn) << c.what;
  }
}

// A tag needs digits on both sides of a point, if it has one, and a closing bracket. The fourth
// decimal rounds the milliseconds (1.2345 gives 1235, 1.2344 gives 1234) and later decimals are
// ignored, so 2.50009 stays 2500. A number too large for the result is refused rather than
// wrapped.
TEST(MossText, TimeTags) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ms;
    // The index just past the closing bracket, where parsing can go on: 6 for "[0.00]x", which
    // points at the x.
    size_t end;
  };
  const Case cases[] = {
      {"[1.2345]", true, 1235, 8},
      {"[1.2344]", true, 1234, 8},
      {"[1.5]", true, 1500, 5},
      {"[12]", true, 12000, 4},
      {"[0.00]x", true, 0, 6},
      {"[2.50009]", true, 2500, 9},
      {"[1.]", false, 0, 0},
      {"[.5]", false, 0, 0},
      {"[12", false, 0, 0},
      {"[1.5", false, 0, 0},
      {"[S1]", false, 0, 0},
      {"[ 1]", false, 0, 0},
      {"[99999999999999999999]", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value that no case expects, so a success that never wrote the time cannot pass
    // for the 0 ms of "[0.00]x".
    int64_t ms = -7;
    size_t end = 0;
    EXPECT_EQ(parse_time_tag(c.text, 0, &ms, &end), c.ok);
    if (c.ok) {
      EXPECT_EQ(ms, c.ms);
      EXPECT_EQ(end, c.end);
    }
  }
  int32_t speaker = 0;
  size_t end = 0;
  EXPECT_TRUE(parse_speaker_tag("[S12]", 0, &speaker, &end));
  EXPECT_EQ(speaker, 12);
  EXPECT_EQ(end, 5u);
  // Speakers start at 1, the S must be a capital, and 2147483648 is one more than an int32_t can
  // hold.
  for (const char* no : {"[S0]", "[S]", "[S1", "[s1]", "[S2147483648]"}) {
    EXPECT_FALSE(parse_speaker_tag(no, 0, &speaker, &end)) << no;
  }
  EXPECT_EQ(trim_ascii_space(" \t\r\nab c\n"), "ab c");
  EXPECT_EQ(trim_ascii_space("\xC2\xA0x"), "\xC2\xA0x");  // only ASCII space counts
}

// The expected and actual form of a result segment, comparable field by field so that whole
// vectors can be checked at once.
struct Seg {
  std::string text;
  int64_t t0, t1;
  int32_t speaker;
  bool operator==(const Seg&) const = default;
};

// GoogleTest finds this operator through Seg's namespace and prints readable values on a mismatch.
std::ostream& operator<<(std::ostream& o, const Seg& s) {
  return o << "(" << s.text << ", " << s.t0 << ", " << s.t1 << ", " << s.speaker << ")";
}

// The initialiser runs first, because p starts without values; only the two options under test are
// then overridden.
transcribe_run_params options(int32_t diarize, int32_t timestamps) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.diarize = diarize;
  p.timestamps = timestamps;
  return p;
}

TEST(MossText, TranscriptRowsWithTheRunOptions) {
  const transcribe_run_params on = options(TRANSCRIBE_SWITCH_ON, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  const transcribe_run_params by_default = options(TRANSCRIBE_SWITCH_DEFAULT, TRANSCRIBE_TIMESTAMPS_AUTO);
  const transcribe_run_params no_times = options(TRANSCRIBE_SWITCH_ON, TRANSCRIBE_TIMESTAMPS_NONE);
  const transcribe_run_params off_no_times = options(TRANSCRIBE_SWITCH_OFF, TRANSCRIBE_TIMESTAMPS_NONE);
  struct Case {
    const char* text;
    int64_t duration_ms;
    const transcribe_run_params* params;
    // Trimmed turn texts joined by one space. A turn that trims to nothing adds no space, as in
    // the row whose full text is "yes", though it keeps its segment.
    std::string full;
    // One time tag between turns ends the first and starts the second; with two, as in [3.0][3.5],
    // the first ends and the second starts. A last turn without an end tag runs to duration_ms.
    // Speaker ids become 0 unless diarisation is on.
    std::vector<Seg> segments;
    size_t speaker_segments;  // each matches its segment's times and speaker
    // In these rows 2 goes with segment times from the tags, and 0 with times switched off, null
    // parameters or text without a valid speaker tag.
    int32_t kind;
  };
  const Case cases[] = {
      {"[0.00][S1]Hello.[1.50][S2]Hi![2.00]",
       3000,
       &on,
       "Hello. Hi!",
       {{"Hello.", 0, 1500, 1}, {"Hi!", 1500, 2000, 2}},
       2,
       2},
      {"[0.00][S1]Hello.[1.50][S2]Hi![2.00]",
       3000,
       &by_default,
       "Hello. Hi!",
       {{"Hello.", 0, 1500, 0}, {"Hi!", 1500, 2000, 0}},
       0,
       2},
      {"[0.00][S1]Hello.[1.50][S2]Hi![2.00]",
       3000,
       nullptr,
       "Hello. Hi!",
       {{"Hello.", 0, 0, 0}, {"Hi!", 0, 0, 0}},
       0,
       0},
      {"[S1]Hello [S2]world", 3000, &on, "Hello world", {{"Hello", 0, 0, 1}, {"world", 0, 3000, 2}}, 2, 2},
      {"Intro [3.0][4.0][S1]text",
       9000,
       &on,
       "Intro [3.0] text",
       {{"Intro [3.0]", 0, 4000, 0}, {"text", 4000, 9000, 1}},
       1,
       2},
      {"[2.5][S1]a[3.0][3.5][S2]b", 5000, &on, "a b", {{"a", 2500, 3000, 1}, {"b", 3500, 5000, 2}}, 2, 2},
      {"[1.0][S1]   [2.0][S2]yes", 4000, &on, "yes", {{"", 1000, 2000, 1}, {"yes", 2000, 4000, 2}}, 2, 2},
      {"[2.5][S1]a", 4000, &no_times, "a", {{"a", 0, 0, 1}}, 1, 0},
      {"[2.5][S1]a", 4000, &off_no_times, "a", {{"a", 0, 0, 0}}, 0, 0},
      // An end before the start is raised to it; [S0] and [S] are text.
      {"[5.0][S1]late[4.0]", 6000, &on, "late", {{"late", 5000, 5000, 1}}, 1, 2},
      {"[1.0][S0]x [S]y", 2000, &on, "[1.0][S0]x [S]y", {{"[1.0][S0]x [S]y", 0, 2000, 0}}, 0, 0},
      {" no tags at all [1.5] ", 2000, &on, " no tags at all [1.5] ", {{" no tags at all [1.5] ", 0, 2000, 0}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    transcribe::UtteranceResult r;
    fill_transcript_result(c.params, c.text, c.duration_ms, &r);
    EXPECT_EQ(r.raw_text, c.text);
    EXPECT_EQ(r.text, c.full);
    std::vector<Seg> got;
    for (const auto& s : r.segments) got.push_back({s.text, s.t0_ms, s.t1_ms, s.speaker_id});
    EXPECT_EQ(got, c.segments);
    EXPECT_EQ(r.timestamp_kind, c.kind);
    // Stops the test on a wrong count, since the loop below pairs the two lists by index.
    ASSERT_EQ(r.speaker_segments.size(), c.speaker_segments);
    // Speaker segments follow the turns (the prefix segment, speaker 0, has none).
    size_t k = 0;
    for (const auto& s : r.segments) {
      if (s.speaker_id == 0 || k >= r.speaker_segments.size()) continue;
      EXPECT_EQ(r.speaker_segments[k].t0_ms, s.t0_ms);
      EXPECT_EQ(r.speaker_segments[k].t1_ms, s.t1_ms);
      EXPECT_EQ(r.speaker_segments[k].speaker_id, s.speaker_id);
      // NaN never equals itself, so the missing probability needs isnan rather than an equality
      // check.
      EXPECT_TRUE(std::isnan(r.speaker_segments[k].p));
      ++k;
    }
  }
}

// Without a speaker tag the parser must report false before it writes anything. The time tags in
// the text are not enough to make it a transcript.
TEST(MossText, ParseLeavesTheOutputsAloneWithoutASpeaker) {
  std::vector<transcribe::SegmentResult> segments(1);
  segments[0].text = "kept";
  std::vector<transcribe::SpeakerSegmentResult> speakers(2);
  std::string full = "kept";
  EXPECT_FALSE(parse_transcript("[1.0] only times [2.0]", 3000, &segments, &speakers, &full));
  EXPECT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, "kept");
  EXPECT_EQ(speakers.size(), 2u);
  EXPECT_EQ(full, "kept");
}

}  // namespace
