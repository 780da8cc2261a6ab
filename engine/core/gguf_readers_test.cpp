// Typed metadata readers: absent, read and mistyped keys for each kind of reader.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <span>

#include <ggml-cpp.h>

#include "engine/core/gguf_readers.h"
#include "engine/core/model.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace transcribe {
namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;

// One call of a check and the error line it must log (null: it accepts).
struct CheckCase {
  // Names the case in a failure report through SCOPED_TRACE; it is never compared with anything.
  const char* what;
  // Stored when the table is built and run later in expect_outcomes, after the log has been
  // cleared, so whatever it captures must still be alive then.
  std::function<transcribe_status()> check;
  // It also selects the expected status: null stands for TRANSCRIBE_OK, a text for
  // TRANSCRIBE_ERR_GGUF_LOAD. The text may be part of the logged line, since it is looked up with
  // contains.
  const char* message;
};

// Gives each test a small metadata file with one key per stored type, opened again through ggml's
// own parser, and a log capture to compare messages against. A reader is tested by pointing it at
// a key of its own type, of another type, or at a name that was not written.
class GgufReadersTest : public ::testing::Test {
 protected:
  // Writes the file, then parses it back. A fatal assertion here makes gtest skip the test body,
  // so the tests can use g() without checking it for null.
  void SetUp() override {
    GgufBuilder b;
    b.set_str("s", "text");
    b.set_u32("u", 7);
    b.set_i32("i", -3);
    b.set_f32("f", 1.5f);
    b.set_bool("yes", true);
    b.set_str_array("names", {"en", "de"});
    b.set_i32_array("ints", {4, 5, 6});
    // Present but without elements, so that an empty array can be told from an absent key.
    b.set_i32_array("empty_ints", {});
    auto file = dir_.path() / "kv.gguf";
    ASSERT_TRUE(b.write(file));
    // The two parameters are no_alloc = true and no ggml context to fill: the key-value pairs are
    // parsed and no tensor data is loaded.
    gguf_.reset(gguf_init_from_file(file.c_str(), {true, nullptr}));
    ASSERT_TRUE(gguf_);
  }
  // Borrowed: gguf_ keeps ownership, so the pointer is valid for as long as the fixture.
  const gguf_context* g() const { return gguf_.get(); }

  // Each case gives the load status and logs its line, or accepts; failures name the case.
  void expect_outcomes(std::span<const CheckCase> cases) {
    for (const CheckCase& c : cases) {
      SCOPED_TRACE(c.what);
      // Without this, a line logged by an earlier case could satisfy the contains check of a later
      // one.
      log_.clear();
      // Non-fatal, so one wrong case does not hide the results of those after it.
      EXPECT_EQ(c.check(), c.message == nullptr ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD);
      if (c.message != nullptr) {
        EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
      }
    }
  }

  // Declared first and so destroyed last, after the context that was read from a file in it.
  velto::testing_support::TempDir dir_;
  gguf_context_ptr gguf_;
  LogCapture log_;
};

// The probing readers return 0 for an absent key, 1 for a value read and 2 for a wrong type, and
// write their destination on 1 alone.
TEST_F(GgufReadersTest, ProbingReadersAnswerAbsentReadOrWrongType) {
  struct Case {
    const char* reader;
    const char* key;
    int expected;
  };
  // The destinations are shared by all cases of the table. "s" is read first, and the two later
  // string cases answer 2 and 0, so finding "text" after the loop shows that neither of them wrote
  // to it.
  std::string s = "untouched";
  int32_t v = 99;
  float f = 9.0f;
  // Picks the reader by name; a name other than "str", "u32" or "f32" ends at read_kv_int, so a
  // misspelt one would test that reader.
  auto call = [&](const Case& c) -> int {
    std::string r = c.reader;
    if (r == "str") return read_kv_str(g(), c.key, &s);
    if (r == "u32") return read_kv_u32(g(), c.key, &v);
    if (r == "f32") return read_kv_f32(g(), c.key, &f);
    return read_kv_int(g(), c.key, &v);
  };
  // The typed readers do not convert: "u32" refuses the i32 key and "f32" refuses the u32 key. The
  // "int" reader takes both integer types and still refuses a float.
  const Case cases[] = {
      {"str", "s", 1},   {"str", "u", 2},   {"str", "missing", 0}, {"u32", "u", 1}, {"u32", "i", 2},
      {"f32", "f", 1},   {"f32", "u", 2},   {"int", "i", 1},       {"int", "u", 1}, {"int", "f", 2},
      {"int", "nope", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + " " + c.key);
    EXPECT_EQ(call(c), c.expected);
  }
  EXPECT_EQ(s, "text");
  EXPECT_EQ(read_kv_u32(g(), "u", &v), 1);
  EXPECT_EQ(v, 7);
  // One destination for two readers of the same i32 key: read_kv_u32 answers 2 and leaves the 11,
  // then read_kv_int answers 1 and stores -3.
  int32_t keep = 11;
  EXPECT_EQ(read_kv_u32(g(), "i", &keep), 2);
  EXPECT_EQ(keep, 11);
  EXPECT_EQ(read_kv_int(g(), "i", &keep), 1);
  EXPECT_EQ(keep, -3);
  EXPECT_TRUE(log_.lines().empty());  // probing never logs
}

// Array readers follow the same 0, 1 and 2 answers. A successful read replaces the destination
// instead of appending to it: "old" is gone once "en" and "de" are in.
TEST_F(GgufReadersTest, ArrayReaders) {
  std::vector<std::string> names = {"old"};
  EXPECT_EQ(read_kv_str_array(g(), "ints", &names), 2);
  EXPECT_EQ(names, std::vector<std::string>{"old"});
  EXPECT_EQ(read_kv_str_array(g(), "names", &names), 1);
  EXPECT_EQ(names, (std::vector<std::string>{"en", "de"}));
  // A one-element start value shows both effects: it survives the mistyped read, and it is no
  // longer there when 4, 5, 6 have been read.
  std::vector<int32_t> ints = {1};
  EXPECT_EQ(read_kv_i32_array(g(), "names", &ints), 2);
  EXPECT_EQ(ints, std::vector<int32_t>{1});
  EXPECT_EQ(read_kv_i32_array(g(), "absent", &ints), 0);
  EXPECT_EQ(read_kv_i32_array(g(), "ints", &ints), 1);
  EXPECT_EQ(ints, (std::vector<int32_t>{4, 5, 6}));
  // An empty array counts as read. The destination still holds 4, 5, 6 from the previous read, so
  // its being empty afterwards proves that the reader cleared it.
  EXPECT_EQ(read_kv_i32_array(g(), "empty_ints", &ints), 1);
  EXPECT_TRUE(ints.empty());
}

// A required reader turns both an absent and a mistyped key into the load error. An optional one
// replaces an absent key with its default, but a key that is there with the wrong type still
// fails, so the default never covers up a malformed file. The "fam" argument becomes the prefix of
// the logged line.
TEST_F(GgufReadersTest, RequiredAndOptionalReaders) {
  int32_t u = 0;
  EXPECT_EQ(require_kv_u32(g(), "u", "fam", &u), TRANSCRIBE_OK);
  EXPECT_EQ(u, 7);
  EXPECT_EQ(require_kv_u32(g(), "absent", "fam", &u), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("fam: required KV \"absent\" missing or wrong type", TRANSCRIBE_LOG_ERROR));
  float f = 0;
  EXPECT_EQ(require_kv_f32(g(), "u", "fam", &f), TRANSCRIBE_ERR_GGUF_LOAD);
  std::string s;
  EXPECT_EQ(require_kv_str(g(), "s", "fam", &s), TRANSCRIBE_OK);
  EXPECT_EQ(s, "text");

  // The required readers above have logged errors, which would break the check below that a
  // default is applied silently.
  log_.clear();
  int32_t i = 0;
  EXPECT_EQ(optional_kv_i32(g(), "absent", "fam", 42, &i), TRANSCRIBE_OK);
  EXPECT_EQ(i, 42);
  EXPECT_TRUE(log_.lines().empty());
  // The key holds 7 as a u32. read_kv_int would take it, but optional_kv_i32 insists on the signed
  // type and does not fall back to 42.
  EXPECT_EQ(optional_kv_i32(g(), "u", "fam", 42, &i), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log_.contains("fam: optional KV \"u\" has wrong type", TRANSCRIBE_LOG_ERROR));
  EXPECT_EQ(optional_kv_i32(g(), "i", "fam", 42, &i), TRANSCRIBE_OK);
  EXPECT_EQ(i, -3);
  // Both the start value and the default are false, so true can come from the file alone.
  bool yes = false;
  EXPECT_EQ(optional_kv_bool(g(), "yes", "fam", false, &yes), TRANSCRIBE_OK);
  EXPECT_TRUE(yes);
  EXPECT_EQ(optional_kv_bool(g(), "s", "fam", false, &yes), TRANSCRIBE_ERR_GGUF_LOAD);
  // s still holds "text" from the required read, so this also shows that the default overwrites
  // what the destination held.
  EXPECT_EQ(optional_kv_str(g(), "absent", "fam", "dflt", &s), TRANSCRIBE_OK);
  EXPECT_EQ(s, "dflt");
}

// What graphs divide by, allocate with or index with: each reader refuses a value it cannot
// use with a line naming the key and the value.
TEST_F(GgufReadersTest, CheckedReadersRefuseValuesTheGraphsCannotUse) {
  GgufBuilder b;
  b.set_u32("dim", 7);
  b.set_u32("zero", 0);
  // The largest u32. Its bits read as an int32_t are -1, which the probing checks further down
  // rely on.
  b.set_u32("huge", 0xFFFFFFFFu);
  // 2147483648, the smallest u32 that no longer fits an int32_t, so the edge itself is tested
  // along with the far end.
  b.set_u32("big", 1u << 31);
  b.set_i32("signed", 7);
  b.set_f32("eps", 1e-5f);
  b.set_f32("neg", -1e-5f);
  b.set_f32("nought", 0.0f);
  // Every ordered comparison with NaN is false, so a reader that merely rejected values <= 0 would
  // let this one through.
  b.set_f32("nan", std::numeric_limits<float>::quiet_NaN());
  b.set_f32("inf", std::numeric_limits<float>::infinity());
  auto file = dir_.path() / "checked.gguf";
  ASSERT_TRUE(b.write(file));
  // This local hides the fixture's g(): the rest of the test reads checked.gguf, not kv.gguf.
  gguf_context_ptr g(gguf_init_from_file(file.c_str(), {true, nullptr}));
  ASSERT_TRUE(g);

  // The message is null in the accepted rows and is looked at in the refused ones alone.
  struct DimCase {
    const char* key;
    IntRange range;
    transcribe_status status;
    const char* message;
  };
  // An empty range means [1, 16777216], as the messages show, and naming one end keeps the default
  // of the other: .min = 8 gives [8, 16777216], .max = 6 gives [1, 6]. Zero is therefore refused
  // unless the caller asks for .min = 0. "huge" and "big" also use .min = 0, yet they fail
  // earlier, as values that do not fit the signed destination, and so log the
  // missing-or-wrong-type line instead of a range.
  const DimCase dims[] = {
      {"dim", {}, TRANSCRIBE_OK, nullptr},
      {"dim", {.min = 8}, TRANSCRIBE_ERR_GGUF_LOAD, "fam: \"dim\" = 7 is out of range [8, 16777216]"},
      {"dim", {.max = 6}, TRANSCRIBE_ERR_GGUF_LOAD, "fam: \"dim\" = 7 is out of range [1, 6]"},
      {"zero", {}, TRANSCRIBE_ERR_GGUF_LOAD, "fam: \"zero\" = 0 is out of range [1, 16777216]"},
      {"zero", {.min = 0}, TRANSCRIBE_OK, nullptr},
      {"huge",
       {.min = 0},
       TRANSCRIBE_ERR_GGUF_LOAD,
       "fam: required KV \"huge\" missing or wrong type (is u32 = 4294967295, above 2147483647)"},
      {"big", {.min = 0}, TRANSCRIBE_ERR_GGUF_LOAD, "(is u32 = 2147483648, above 2147483647)"},
      {"signed", {}, TRANSCRIBE_ERR_GGUF_LOAD, "(is i32, expected u32)"},
      {"absent", {}, TRANSCRIBE_ERR_GGUF_LOAD, "(absent)"},
  };
  for (const DimCase& c : dims) {
    SCOPED_TRACE(c.key);
    log_.clear();
    // No row stores -5, so finding it afterwards proves that a refused value was not written.
    int32_t v = -5;
    EXPECT_EQ(require_kv_dim(g.get(), c.key, "fam", &v, c.range), c.status);
    if (c.status == TRANSCRIBE_OK) {
      // Wrapping the literal in std::string compares the characters; two const char* would compare
      // addresses. The accepted rows use just "dim" and "zero", hence 7 or 0.
      EXPECT_EQ(v, c.key == std::string("dim") ? 7 : 0);
    } else {
      EXPECT_EQ(v, -5);  // untouched
      EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
    }
  }
  int32_t a = 0, z = 0;
  // The entries are read in order and the first bad one ends in an error, but those before it are
  // already stored: a is 7 although the call fails. Callers must not take a filled destination for
  // success.
  EXPECT_EQ(require_kv_dims(g.get(), "fam", {{"dim", &a}, {"zero", &z}}), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_EQ(a, 7);
  // The probing readers see a UINT32 past the signed range as a wrong type, except read_kv_int,
  // which keeps an id's bit pattern.
  int32_t probed = 11;
  EXPECT_EQ(read_kv_u32(g.get(), "huge", &probed), 2);
  EXPECT_EQ(probed, 11);
  EXPECT_EQ(read_kv_int(g.get(), "huge", &probed), 1);
  EXPECT_EQ(probed, -1);
  // Too large a value is treated as a wrong type, not as an absent key, so the default 3 is not
  // used.
  EXPECT_EQ(optional_kv_u32(g.get(), "big", "fam", 3, &probed), TRANSCRIBE_ERR_GGUF_LOAD);

  struct FloatCase {
    const char* key;
    bool ok;
  };
  // The accepted values are finite and strictly above zero, which leaves out 0.0f itself as well
  // as the negative, NaN and infinite keys.
  const FloatCase floats[] = {{"eps", true}, {"neg", false}, {"nought", false}, {"nan", false}, {"inf", false}};
  for (const FloatCase& c : floats) {
    SCOPED_TRACE(c.key);
    log_.clear();
    float f = 9.0f;
    EXPECT_EQ(require_kv_positive_f32(g.get(), c.key, "fam", &f), c.ok ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD);
    // Exact equality is right here: 1e-5f is stored and read as the same 32-bit float, and 9.0f
    // must be left as it was.
    EXPECT_EQ(f, c.ok ? 1e-5f : 9.0f);
    if (!c.ok) {
      EXPECT_TRUE(log_.contains(std::string("fam: \"") + c.key + "\" = ", TRANSCRIBE_LOG_ERROR)) << log_.dump();
      EXPECT_TRUE(log_.contains("must be finite and above 0", TRANSCRIBE_LOG_ERROR)) << log_.dump();
    }
  }
}

// These checks take plain numbers, so no file is read. They guard lookups: with 64 pieces the
// valid ids are 0 to 63.
TEST_F(GgufReadersTest, IdsAndVocabulariesAreCheckedAgainstWhatTheyIndex) {
  // The CTC cases depend on where the blank sits. With 63 pieces and 64 outputs, a blank at 63 is
  // accepted, because outputs 0 to 62 all have a piece and the blank needs none. With the blank at
  // 0, output 63 is an ordinary one without a piece, so the same sizes are refused. The blank must
  // itself be one of the head's outputs, which 64 of 64 is not.
  const CheckCase cases[] = {
      {"last id", [] { return check_id_below("fam", "eos", 63, 64); }, nullptr},
      {"id past the end", [] { return check_id_below("fam", "eos", 64, 64); },
       "fam: \"eos\" = 64 is not an id of the 64-piece vocabulary"},
      {"far id", [] { return check_id_below("fam", "eos", 1000000, 64); }, "\"eos\" = 1000000 is not an id"},
      {"negative id", [] { return check_id_below("fam", "eos", -1, 64); }, "\"eos\" = -1 is not an id"},
      {"whole vocabulary", [] { return check_vocab_covers("fam", 64, 64, "head"); }, nullptr},
      {"one piece short", [] { return check_vocab_covers("fam", 63, 64, "head"); },
       "fam: the vocabulary has 63 pieces, fewer than the 64 outputs of \"head\""},
      {"cut vocabulary", [] { return check_vocab_covers("fam", 3, 64, "head"); },
       "fam: the vocabulary has 3 pieces, fewer than the 64 outputs of \"head\""},
      {"blank last without its piece", [] { return check_ctc_vocab_covers("fam", 63, 64, 63, "blank", "head"); },
       nullptr},
      {"blank first needs every piece", [] { return check_ctc_vocab_covers("fam", 63, 64, 0, "blank", "head"); },
       "fewer than the 64 outputs of \"head\""},
      {"blank past the head", [] { return check_ctc_vocab_covers("fam", 64, 64, 64, "blank", "head"); },
       "fam: \"blank\" = 64 is not an id of the 64-piece vocabulary"},
      {"positive sizes",
       [] {
         // 16777216 is 2^24, the largest size accepted, the same upper end as the default range of
         // require_kv_dim.
         return check_positive_dims("fam", "encoder hparams", {{"a", 1}, {"b", 16777216}});
       },
       nullptr},
      {"a zero size",
       [] {
         // The message names the entry at fault, "b", not the first of the list.
         return check_positive_dims("fam", "encoder hparams", {{"a", 1}, {"b", 0}});
       },
       "fam: encoder hparams must be positive (\"b\" = 0)"},
      {"a size past the largest",
       [] {
         // 1 << 25 is 33554432, twice the largest setting. It gets the same line as a size of
         // zero, with a suffix that tells the two apart.
         return check_positive_dims("fam", "encoder hparams", {{"a", 1 << 25}});
       },
       "fam: encoder hparams must be positive (\"a\" = 33554432, above the largest setting)"},
  };
  expect_outcomes(cases);
}

// What a front end computes at and what a graph's rotary embedding, position limit, window and
// layer tables can be built from: each check's edge, one step inside and one past it.
TEST_F(GgufReadersTest, SettingsAreCheckedAgainstWhatFrontEndsAndGraphsRun) {
  // The n_fft of 512 is also the upper end for the hop, which is why the hop messages below say
  // [16, 512] while the window's range ends at 16384.
  const FrontendSizes real{128, 16000, 512, 400, 160};
  // Sits exactly on the limits; the table then goes beyond them with an FFT of 16385 and a window
  // of 15.
  const FrontendSizes edges{1, 16000, 16384, 16, 16};
  // Copies the accepted sizes and lets the case change one field of the copy, so a refusal can be
  // due to that field alone.
  const auto sizes = [real](auto edit) {
    FrontendSizes s = real;
    edit(s);
    return s;
  };
  // The time checks multiply a count by the milliseconds of one unit. Positions of 80 ms: 7 give
  // 560 ms and pass the half-second minimum, 1 gives 80 ms and does not. Samples at 16000 Hz:
  // 9600000 make exactly 600 s, which is still allowed. Tokens of 10 ms with a limit of 1000 ms:
  // 100 fit, 101 make 1010 ms and are refused, though the message rounds that to 1.0 s. A count of
  // 0 is accepted by both, as no limit or as a window derived elsewhere.
  const CheckCase cases[] = {
      {"a real front end", [&] { return check_frontend_sizes("fam", real); }, nullptr},
      {"the smallest frames and the largest FFT", [&] { return check_frontend_sizes("fam", edges); }, nullptr},
      {"a sample rate of 1 Hz", [&] { return check_frontend_sizes("fam", sizes([](auto& s) { s.sample_rate = 1; })); },
       "fam: \"stt.frontend.sample_rate\" = 1 Hz is not the 16000 Hz the engine's audio arrives at"},
      {"a sample rate of 44.1 kHz",
       [&] { return check_frontend_sizes("fam", sizes([](auto& s) { s.sample_rate = 44100; })); },
       "\"stt.frontend.sample_rate\" = 44100 Hz is not the 16000 Hz"},
      {"an FFT of 2^14 + 1", [&] { return check_frontend_sizes("fam", sizes([](auto& s) { s.n_fft = 16385; })); },
       "fam: \"stt.frontend.n_fft\" = 16385 is out of range [2, 16384]"},
      {"a window of 15 samples", [&] { return check_frontend_sizes("fam", sizes([](auto& s) { s.win_length = 15; })); },
       "fam: \"stt.frontend.win_length\" = 15 is out of range [16, 16384]"},
      {"a hop of one sample", [&] { return check_frontend_sizes("fam", sizes([](auto& s) { s.hop_length = 1; })); },
       "fam: \"stt.frontend.hop_length\" = 1 is out of range [16, 512]"},
      {"a hop past the FFT", [&] { return check_frontend_sizes("fam", sizes([](auto& s) { s.hop_length = 513; })); },
       "fam: \"stt.frontend.hop_length\" = 513 is out of range [16, 512]"},
      {"a size of 0 first", [&] { return check_frontend_sizes("fam", sizes([](auto& s) { s.num_mels = 0; })); },
       "fam: frontend dimensions must be positive (\"stt.frontend.num_mels\" = 0)"},
      {"a coefficient at its edge", [] { return check_setting_within("fam", "k", 1.0f, 0.0f, 1.0f); }, nullptr},
      {"a coefficient past it", [] { return check_setting_within("fam", "k", -1e30f, 0.0f, 1.0f); },
       "fam: \"k\" = -1e+30 is out of range [0, 1]"},
      {"a NaN coefficient",
       [] { return check_setting_within("fam", "k", std::numeric_limits<float>::quiet_NaN(), 0.0f, 1.0f); },
       "fam: \"k\" = nan is out of range [0, 1]"},
      {"a rotary pair", [] { return check_rotary_width("fam", "r", 0.125, 2, 16); }, nullptr},
      {"a whole head turned", [] { return check_rotary_width("fam", "r", 1.0, 16, 16); }, nullptr},
      {"no dimension turned", [] { return check_rotary_width("fam", "r", 1e-42, 0, 16); },
       "fam: \"r\" = 1e-42 turns 0 of a head's 16 dimensions (an even count from 2 to 16)"},
      {"an odd width", [] { return check_rotary_width("fam", "r", 3.0, 3, 16); }, "turns 3 of a head's 16"},
      {"more than the head", [] { return check_rotary_width("fam", "r", 18.0, 18, 16); }, "turns 18 of a head's 16"},
      {"no position limit", [] { return check_encoder_positions("fam", "p", 0, 80.0); }, nullptr},
      {"half a second of positions", [] { return check_encoder_positions("fam", "p", 7, 80.0); }, nullptr},
      {"one position", [] { return check_encoder_positions("fam", "p", 1, 80.0); },
       "fam: \"p\" = 1 holds 80 ms of audio (at least half a second's frames, at most 16777216; 0 for no limit)"},
      {"positions past the largest setting", [] { return check_encoder_positions("fam", "p", 2147483647, 80.0); },
       "fam: \"p\" = 2147483647 holds"},
      {"a window derived elsewhere", [] { return check_audio_span("fam", "w", 0, 1000.0 / 16000); }, nullptr},
      {"a ten-minute window", [] { return check_audio_span("fam", "w", 9600000, 1000.0 / 16000); }, nullptr},
      {"a window of 2^31 - 1 samples", [] { return check_audio_span("fam", "w", 2147483647, 1000.0 / 16000); },
       "fam: \"w\" = 2147483647 spans 134217.7 s of audio, more than 600 s"},
      {"a token of a second", [] { return check_audio_span("fam", "t", 100, 10.0, 1000); }, nullptr},
      {"a token past it", [] { return check_audio_span("fam", "t", 101, 10.0, 1000); },
       "fam: \"t\" = 101 spans 1.0 s of audio, more than 1 s"},
  };
  // Some checks capture real, edges and sizes by reference, so they have to run while this scope
  // is alive.
  expect_outcomes(cases);
}

// The language lists are replaced together or not at all: a bad second key must not leave the
// model with the first list already changed.
TEST_F(GgufReadersTest, LanguageListsStayWhenALaterKeyIsBad) {
  struct Model : transcribe_model {};
  Model model;
  // "xx" is in neither file, so seeing it later means that the model was not written to.
  model.set_languages({"xx"});
  GgufBuilder b;
  b.set_str_array("general.languages", {"en"});
  // Integers under this key make the read fail after "general.languages", which is well formed on
  // its own.
  b.set_i32_array("stt.translation.pairs", {1});
  auto file = dir_.path() / "bad.gguf";
  ASSERT_TRUE(b.write(file));
  gguf_context_ptr bad(gguf_init_from_file(file.c_str(), {true, nullptr}));
  EXPECT_EQ(read_language_lists(bad.get(), &model), TRANSCRIBE_ERR_GGUF_LOAD);
  // Fatal, because languages[0] may be read only when the count is at least one.
  ASSERT_EQ(model.capabilities.n_languages, 1);
  EXPECT_STREQ(model.capabilities.languages[0], "xx");
  // A null context is the caller's mistake and gets its own status, distinct from the load error
  // of a malformed file.
  EXPECT_EQ(read_language_lists(nullptr, &model), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  EXPECT_EQ(read_language_lists(g(), &model), TRANSCRIBE_OK);  // no list keys: unchanged
  EXPECT_STREQ(model.capabilities.languages[0], "xx");
  transcribe_capabilities caps{};
  EXPECT_EQ(read_capability_flags(nullptr, &caps), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace transcribe
