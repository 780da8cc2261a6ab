/*
 * Checks the path from vocabulary files and raw scores to finished text, on small inputs whose
 * results can be traced by hand. The file tests write into a temporary folder and cover both
 * readers, which parse a line differently but refuse the same bad ids and unreadable files. The
 * decoding tests feed made-up score rows to the greedy decoders, and the text tests turn ids or
 * pieces into strings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "onnx_pipelines/decode/ctc.h"
#include "onnx_pipelines/decode/greedy.h"
#include "onnx_pipelines/decode/spm_decode.h"
#include "onnx_pipelines/decode/text.h"
#include "onnx_pipelines/decode/text_util.h"
#include "onnx_pipelines/decode/tokens.h"
#include "onnx_pipelines/testdata/pipeline_test_kit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvane::decode {
namespace {

using orvane::onnx::test_kit::failed_with;
using velto::testing_support::LogCapture;
using velto::testing_support::TempDir;
using velto::testing_support::write_file;

TEST(LoadTokens, LineFormats) {
  TempDir dir;
  const auto path = (dir.path() / "tokens.txt").string();
  // The id is the text after the last whitespace, so "a b 5" keeps "a b" as its token. Lines
  // without a whole number at the end are skipped, "1x" included, while "+11" counts as 11. The
  // second line for id 9 replaces the first, and the last line needs no newline.
  write_file(path,
             "<blank> 0\r\n"
             "a b 5\n"
             "single\n"
             "word notanumber\n"
             "word 1x\n"
             "   \t  \n"
             "  padded\t7  \n"
             "first 9\n"
             "second 9\n"
             "last +11");
  LogCapture log;
  auto map = tokens::load_tokens(path);
  ASSERT_TRUE(map.ok());
  const tokens::TokenMap want = {{0, "<blank>"}, {5, "a b"}, {7, "padded"}, {9, "second"}, {11, "last"}};
  EXPECT_EQ(*map, want);
  EXPECT_TRUE(log.contains("Loaded 5 tokens from " + path));
}

// A line whose id is a number but no token's (negative, or past the limit however long) was
// written for a token that would then decode to nothing: both readers refuse the file and name
// the line.
TEST(VocabularyFiles, IdsThatNameNoTokenAreRefused) {
  TempDir dir;
  const auto path = (dir.path() / "vocab.txt").string();
  // The 21-digit id does not fit in 64 bits, yet it must be refused like the others and not
  // skipped as if it were no number. 16777217 is one past the largest id accepted below.
  for (const std::string id : {"-5", "-1", "100000000000000000000", "16777217"}) {
    SCOPED_TRACE(id);
    write_file(path, "a 0\nb " + id + "\nc 2\n");
    const std::string error = path + ": vocabulary id " + id + " on line 2 is not a token id (0 to 16777216)";
    EXPECT_TRUE(failed_with(tokens::load_tokens(path), PipelineError::Kind::Io, error));
    EXPECT_TRUE(failed_with(tokens::load_vocab(path), PipelineError::Kind::Io, error));
  }
  EXPECT_EQ(tokens::read_vocab_id("16777216", 1).id, 16777216);
  EXPECT_EQ(tokens::read_vocab_id("-0", 1).id, 0);
  // Text that is no number gives neither an id nor an error, which lets a reader skip that line
  // instead of refusing the file.
  EXPECT_FALSE(tokens::read_vocab_id("x5", 1).id.has_value());
  EXPECT_TRUE(tokens::read_vocab_id("x5", 1).error.empty());
}

TEST(LoadTokens, UnreadableFileIsIoError) {
  auto r = tokens::load_tokens("/nonexistent/tokens.txt");
  ASSERT_TRUE(failed_with(r, PipelineError::Kind::Io, "No such file or directory"));
  TempDir dir;
  // The byte 0xFF never occurs in UTF-8, so the whole file fails although its first line is well
  // formed.
  write_file(dir.path() / "bad.txt", "a 1\n\xFF 2\n");
  auto bad = tokens::load_tokens((dir.path() / "bad.txt").string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), PipelineError::Kind::Io);
}

// A FIFO (no writer ever comes), a link to a device that never ends and a file larger than any
// vocabulary are refused at once by both readers, with the path in the text.
TEST(VocabularyFiles, OnlyBoundedRegularFilesAreRead) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo.txt";
  // A plain blocking open of a FIFO for reading waits for a writer, so a reader that opened it
  // that way would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero.txt");
  const auto huge = dir.path() / "huge.txt";
  write_file(huge, "a 1\n");
  // One byte over the limit, the smallest size that must be refused.
  std::filesystem::resize_file(huge, kMaxTextFileBytes + 1);  // sparse: no disk space taken
  struct Case {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {fifo, fifo.string() + ": not a regular file"},
      {dir.path() / "zero.txt", (dir.path() / "zero.txt").string() + ": not a regular file"},
      {huge, huge.string() + ": larger than 67108864 bytes, too large for a vocabulary"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(failed_with(tokens::load_vocab(c.path.string()), PipelineError::Kind::Io, c.error)) << c.path;
    EXPECT_TRUE(failed_with(tokens::load_tokens(c.path.string()), PipelineError::Kind::Io, c.error)) << c.path;
  }
}

TEST(Base64Tokens, ValidDecodingsReplaceOthersStay) {
  tokens::TokenMap map = {{1, "aGVsbG8="},   // "hello"
                          {2, "4paB"},       // "▁"
                          {3, "aGVsbG8"},    // missing padding: kept
                          {4, "/w=="},       // 0xFF: not UTF-8, kept
                          {5, "aGk=x"},      // data after padding: kept
                          {6, "aGl="},       // non-canonical trailing bits: kept
                          {7, "<unk>"}};
  // The map is changed in place. Entry 6 shows how strict the decoding is: with one padding
  // character the last two bits before it must be zero, but "l" stands for 37, which ends in 01.
  tokens::base64_decode_token(map);
  EXPECT_EQ(map[1], "hello");
  EXPECT_EQ(map[2], "\xE2\x96\x81");
  EXPECT_EQ(map[3], "aGVsbG8");
  EXPECT_EQ(map[4], "/w==");
  EXPECT_EQ(map[5], "aGk=x");
  EXPECT_EQ(map[6], "aGl=");
  EXPECT_EQ(map[7], "<unk>");
}

TEST(LoadVocab, LineFormatsSlotsAndBlank) {
  TempDir dir;
  const auto path = (dir.path() / "vocab.txt").string();
  // Here the id is the second field, unlike in load_tokens: "y 3 extra" gives id 3 and "x
  // notanumber 3" is skipped. The highest id, 7, makes eight slots, and the unnamed ids 1, 2 and 4
  // stay empty. The "<blk>" line also sets the blank id.
  write_file(path,
             "<unk> 0\n"
             "\xE2\x96\x81the 7\r\n"
             "x notanumber 3\n"
             "y 3 extra\n"
             "single\n"
             "<blk> 5   \n"
             "dup 6\n"
             "dup2 6\n");
  LogCapture log;
  auto v = tokens::load_vocab(path);
  ASSERT_TRUE(v.ok());
  const std::vector<std::string> want = {"<unk>", "", "", "y", "", "<blk>", "dup2", " the"};
  EXPECT_EQ(v->tokens, want);
  EXPECT_EQ(v->blank_id, 5);
  EXPECT_TRUE(log.contains("Loaded 8 vocab tokens from " + path));

  // Empty slots get no entry, so the eight slots less the three empty ones leave five.
  const auto index = tokens::vocab_index(v->tokens);
  EXPECT_EQ(index.size(), 5u);
  EXPECT_EQ(index.at("dup2"), 6);
  EXPECT_EQ(index.count(""), 0u);
}

TEST(LoadVocab, EmptyFileAndHugeIds) {
  TempDir dir;
  write_file(dir.path() / "empty.txt", "nothing here\n\n");
  auto v = tokens::load_vocab((dir.path() / "empty.txt").string());
  ASSERT_TRUE(v.ok());
  // No line holds a usable id, and the result is still one empty slot, not an empty list.
  EXPECT_EQ(v->tokens, std::vector<std::string>{""});
  EXPECT_FALSE(v->blank_id.has_value());

  // An id this large must be refused, not allocated.
  write_file(dir.path() / "huge.txt", "a 0\nb 18446744073709551615\n");
  // The id is the largest unsigned 64-bit value, so a slot count of id plus one would wrap to 0 in
  // that width.
  auto huge = tokens::load_vocab((dir.path() / "huge.txt").string());
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind(), PipelineError::Kind::Io);
  EXPECT_NE(huge.error().to_string().find("line 2"), std::string::npos);
}

// Builds row-major scores with 1 at best[t] and 0 elsewhere, so the argmax of frame t is best[t].
// Each entry must lie in 0 to vocab - 1: with 5 ids, a 3 at frame 1 sets index 8.
std::vector<float> one_hot_rows(const std::vector<int>& best, size_t vocab) {
  std::vector<float> s(best.size() * vocab, 0.0f);
  for (size_t t = 0; t < best.size(); ++t) s[t * vocab + best[t]] = 1.0f;
  return s;
}

TEST(CtcGreedy, CollapsesRepeatsAndDropsBlanks) {
  const auto scores = one_hot_rows({3, 3, 0, 3, 4, 4}, 5);
  struct Case {
    int64_t blank;
    std::vector<int64_t> ids;
    std::vector<uint32_t> frames;
  };
  // With blank 0 the second 3 collapses, but the blank at frame 2 lets the 3 at frame 3 count
  // again. With blank 3 the id 0 is an ordinary token, emitted at frame 2.
  for (const auto& c : {Case{0, {3, 3, 4}, {0, 3, 4}}, Case{3, {0, 4}, {2, 4}}}) {
    SCOPED_TRACE(c.blank);
    auto r = ctc::greedy_decode(scores.data(), 1, 6, 5, {6}, c.blank);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].ids, c.ids);
    EXPECT_EQ(r[0].frames, c.frames);
  }
}

TEST(CtcGreedy, BatchRowsUseTheirOwnLength) {
  auto scores = one_hot_rows({1, 2, 1, 2}, 3);
  auto row2 = one_hot_rows({2, 0, 1, 1}, 3);
  scores.insert(scores.end(), row2.begin(), row2.end());
  // The first row stops after two of its four frames. It ends on 2 and the second row begins with
  // 2, which is still emitted: the collapse state must not carry over from row to row.
  auto r = ctc::greedy_decode(scores.data(), 2, 4, 3, {2, 4}, 0);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].ids, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(r[1].ids, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(r[1].frames, (std::vector<uint32_t>{0, 2}));
}

TEST(Argmax, FirstOfEqualMaximaAndNanNeverWins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float ninf = -std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> s;
    size_t best;
  };
  // The all-negative row would give index 0 if the search began from a best score of 0 instead of
  // negative infinity.
  for (const auto& c : {Case{{1, 3, 3, 2}, 1}, Case{{nan, 1, nan}, 1}, Case{{nan, nan}, 0}, Case{{ninf, ninf}, 0},
                        Case{{-5, -1, -2}, 1}}) {
    EXPECT_EQ(argmax_first(c.s.data(), c.s.size()), c.best);
  }
}

TEST(GreedyStepper, StopsAtEndAndAfterTooManyRepeats) {
  const std::vector<float> pick1 = {0, 1, 0}, pick2 = {0, 0, 1}, end = {1, 0, 0};
  greedy::GreedyStepper s(0, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s.step(pick1.data(), 3), 1) << "call " << i;
  // Capture starts after the eight allowed repeats, just before the ninth call, which gives no
  // token and logs the stop.
  LogCapture log;
  EXPECT_EQ(s.step(pick1.data(), 3), std::nullopt);
  EXPECT_TRUE(log.contains("Greedy decode: token 1 repeated 9 consecutive times, stopping"));

  // With a limit of 2, four picks of token 1 pass because they come in two runs of two. The last
  // call then stops on the end id 0, not on the count.
  greedy::GreedyStepper t(0, 2);
  EXPECT_EQ(t.step(pick1.data(), 3), 1);
  EXPECT_EQ(t.step(pick1.data(), 3), 1);
  EXPECT_EQ(t.step(pick2.data(), 3), 2);  // a new token resets the count
  EXPECT_EQ(t.step(pick1.data(), 3), 1);
  EXPECT_EQ(t.step(pick1.data(), 3), 1);
  EXPECT_EQ(t.step(end.data(), 3), std::nullopt);
}

TEST(SentencePiece, BytePieces) {
  struct Case {
    const char* piece;
    std::optional<uint8_t> byte;
  };
  // A byte piece is exactly "<0x", two hex digits of either case and ">". The last case has the
  // right length of six but the wrong opening.
  for (const auto& c : {Case{"<0xE2>", 0xE2}, Case{"<0x0a>", 0x0A}, Case{"<0xG1>", std::nullopt},
                        Case{"<0xE2", std::nullopt}, Case{"<0xE21>", std::nullopt}, Case{"0xE2>>", std::nullopt}}) {
    SCOPED_TRACE(c.piece);
    EXPECT_EQ(sentencepiece::parse_byte_piece(c.piece), c.byte);
  }
}

TEST(SentencePiece, DecodesIdsIntoText) {
  const std::vector<std::string> vocab = {"<unk>", "<pad>", "<|endoftext|>", "<0xE2>", "<0x96>", "<0x81>",
                                          " don",  " 't",   "  ",            "ok",     "<0x41>"};
  struct Case {
    std::vector<int64_t> ids;
    std::string text;
  };
  // Byte pieces are joined before they are read as UTF-8: three of them form one character, while
  // 0xE2 alone becomes the replacement character. In the last case the special tokens and id 99,
  // past the vocabulary's end, add nothing, and the spaces of piece 8 are trimmed away.
  for (const auto& c : {Case{{3, 4, 5}, "\xE2\x96\x81"}, Case{{3}, "\xEF\xBF\xBD"}, Case{{6, 7}, "don't"},
                        Case{{0, 1, 2, 8, 99, 9, 10}, "okA"}}) {
    EXPECT_EQ(sentencepiece::decode_sentencepiece_ids(c.ids, vocab), c.text);
  }
}

TEST(TextCleanups, JoinSelectAndFix) {
  EXPECT_EQ(replace_word_marker("\xE2\x96\x81hi\xE2\x96\x81there"), " hi there");
  EXPECT_EQ(fix_apostrophes("don 't"), "don't");
  // Only a space before an apostrophe is removed; one after it stays.
  EXPECT_EQ(fix_apostrophes("rock' n"), "rock' n");
  // The literals are split because a hex escape takes every hex digit that follows: unsplit, the
  // "d" of "don" would become part of the escape.
  EXPECT_EQ(join_tokens({"\xE2\x96\x81" "I", "\xE2\x96\x81" "don", "\xE2\x96\x81" "'t", " "}), "I don't");
  const std::vector<std::string> vocab = {"a", "<unk>", "b"};
  // The unknown token and the ids outside the vocabulary, 5 and -1, are left out.
  EXPECT_EQ(select_pieces({0, 1, 2, 5, -1}, vocab), (std::vector<std::string>{"a", "b"}));
}

TEST(TextUtil, TrimsUnicodeSpaces) {
  // Both spaces take several bytes in UTF-8, so a trim that tested for ASCII spaces byte by byte
  // would leave them in place.
  EXPECT_EQ(trim("\xE3\x80\x80 hi\t\xC2\xA0"), "hi");  // ideographic and no-break spaces
  EXPECT_EQ(trim_end("  hi  "), "  hi");
}

}  // namespace
}  // namespace orvane::decode
