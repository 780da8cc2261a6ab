/*
 * Checks encoding, decoding and the id queries on tokenizers filled in by hand, without a file.
 * Three builders supply the vocabularies: byte_level_bpe merges by an explicit rank list,
 * raw_bytes by piece id, and piece_vocab holds whole pieces for spm_encode, which is called
 * directly because Tokenizer::encode refuses that kind. Expected ids follow from the order in
 * which a builder lists its pieces, so inserting a piece in the middle shifts the numbers in the
 * tests. Failures are checked by status, by log text, and by exception where the text is not valid
 * UTF-8.
 */
#include "engine/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "engine/tokenizer/tokenizer_test_util.h"
#include "engine/unicode/unicode.h"

namespace transcribe {
namespace {

using Ids = std::vector<int32_t>;

// A byte-level BPE vocabulary: the 256 byte-level characters (id = byte), then merged pieces.
Tokenizer byte_level_bpe(const std::string& pre, const std::vector<std::string>& merges) {
  // Fills the fields directly instead of going through load, so kind has to be set to match the
  // model name.
  Tokenizer tok;
  tok.model = "gpt2";
  tok.pre = pre;
  tok.kind = kTokenizerByteBpe;
  for (int b = 0; b < 256; ++b) tok.tokens.push_back(unicode::byte_to_utf8(static_cast<uint8_t>(b)));
  for (std::size_t r = 0; r < merges.size(); ++r) {
    // Searching from index 1 keeps a space that opens an entry from being taken as the separator,
    // the same rule as in the loader.
    const std::size_t space = merges[r].find(' ', 1);
    const std::string left = merges[r].substr(0, space);
    const std::string right = merges[r].substr(space + 1);
    tok.tokens.push_back(left + right);
    // Merge r has rank r and its result has id 256 + r. An entry that builds on an earlier result,
    // such as "Ġt he", must therefore use a piece that is already in the list.
    tok.merges.emplace(left + kMergeSeparator + right, static_cast<int32_t>(r));
  }
  for (std::size_t i = 0; i < tok.tokens.size(); ++i)
    tok.piece_ids.emplace(tok.tokens[i], static_cast<int32_t>(i));
  return tok;
}

// Ġ is the byte-level space.
const std::vector<std::string> kMerges = {"Ġ t", "h e", "Ġt he", "l l", "ll o", "Ġ w"};
// ids: Ġt 256, he 257, Ġthe 258, ll 259, llo 260, Ġw 261

TEST(TokenizerEncode, ByteLevelBpeGivesExactIds) {
  const Tokenizer tok = byte_level_bpe("qwen2", kMerges);
  struct Case {
    std::string text;
    Ids ids;
  };
  // In "the hello world" the first word has no leading space, so it stops at t and he, 116 and
  // 257. " hello" becomes Ġ, he, llo, giving 32, 257, 260: ll forms first and then joins o. "
  // world" gets Ġw, 261, and single letters for the rest. " the" runs through Ġt and he to Ġthe,
  // 258.
  const Case cases[] = {
      {"", {}},
      {"the hello world", {116, 257, 32, 257, 260, 261, 111, 114, 108, 100}},
      {" the", {258}},
      {"hello", {257, 260}},
      {"\xC3\xA9", {0xC3, 0xA9}},  // no merge: one id per byte
  };
  for (const Case& c : cases) {
    // The old entry must vanish, for empty text too: encode replaces the contents of the vector
    // and does not append.
    Ids ids = {99};
    ASSERT_EQ(tok.encode(c.text, ids), TRANSCRIBE_OK) << c.text;
    EXPECT_EQ(ids, c.ids) << c.text;
  }
}

TEST(TokenizerEncode, MergeRankDecidesAndTiesGoLeft) {
  struct Case {
    std::vector<std::string> merges;
    std::string text;
    std::vector<std::string> pieces;
  };
  // With "a b" ranked first, "abc" becomes ab and c; with the order reversed, a and bc. For "aaaa"
  // the pair a a is merged twice, since rank 0 beats rank 1, and then aa aa joins both halves.
  const Case cases[] = {
      {{"a b", "b c"}, "abc", {"ab", "c"}}, {{"b c", "a b"}, "abc", {"a", "bc"}},
      {{"a a"}, "aaa", {"aa", "a"}},  // equal rank: leftmost pair first
      {{"a a", "aa aa"}, "aaaa", {"aaaa"}}, {{"a b", "ab c", "b c"}, "abc", {"abc"}},
  };
  for (const Case& c : cases) {
    const Tokenizer tok = byte_level_bpe("gpt2", c.merges);
    Ids ids;
    ASSERT_EQ(tok.encode(c.text, ids), TRANSCRIBE_OK);
    std::vector<std::string> pieces;
    // Comparing the pieces as text keeps the table readable, as the ids shift with each merge
    // list.
    for (int32_t id : ids) pieces.push_back(tok.token_to_piece(id));
    EXPECT_EQ(pieces, c.pieces) << c.text << " with first merge " << c.merges[0];
  }
}

// Decoding what was encoded gives the text back, whatever the pre-tokenizer.
TEST(TokenizerEncode, ByteLevelRoundTripPerPreTokenizer) {
  // The texts mix runs of spaces, contractions, digits, line breaks, control characters and
  // multi-byte characters, which are the places where splitting rules differ and a byte could get
  // lost.
  const std::string texts[] = {"the hello world", "  leading and trailing  ",
                               "Don't STOP, we'll 12345 go!!\n\nnext\tline",
                               "Grüße aus Köln — 東京 🙂", "\r\n\x01 control\x7F"};
  for (const char* pre : {"qwen2", "granite", "tekken", "gpt2", ""}) {
    const Tokenizer tok = byte_level_bpe(pre, kMerges);
    for (const std::string& text : texts) {
      Ids ids;
      ASSERT_EQ(tok.encode(text, ids), TRANSCRIBE_OK) << pre;
      EXPECT_EQ(tok.decode(ids.data(), static_cast<int64_t>(ids.size())), text) << pre;
    }
  }
}

TEST(TokenizerEncode, PreTokenizerNamesAndFallback) {
  // Digits split differently: granite groups three, gpt2 keeps the run, qwen2 splits each.
  struct Case {
    std::string pre;
    std::size_t words;  // number of ids for "12345" with merges of every digit pair
    bool warns;
  };
  // Granite sees "123" and "45". The first goes 12, then 123, the second becomes 45: two ids. gpt2
  // sees the whole run and applies the same merges by rank, with 123 and 45 again left. Where each
  // digit is a word of its own, no pair can merge and five ids remain.
  const std::vector<std::string> merges = {"1 2", "12 3", "4 5", "3 4", "2 3"};
  const Case cases[] = {{"qwen2", 5, false}, {"", 5, false},       {"granite", 2, false},
                        {"gpt2", 2, false},  {"tekken", 5, false}, {"llama-bpe", 5, true}};
  for (const Case& c : cases) {
    const Tokenizer tok = byte_level_bpe(c.pre, merges);
    test::LogCapture log;
    Ids ids;
    ASSERT_EQ(tok.encode("12345", ids), TRANSCRIBE_OK) << c.pre;
    EXPECT_EQ(ids.size(), c.words) << c.pre;
    // An empty name takes the qwen2 split silently; an unrecognised name takes it with a warning.
    EXPECT_EQ(!log.lines().empty(), c.warns) << c.pre;
    if (c.warns) {
      EXPECT_EQ(log.lines()[0].level, TRANSCRIBE_LOG_WARN);
      EXPECT_EQ(log.lines()[0].text,
                "tokenizer.encode: unknown tokenizer.ggml.pre \"llama-bpe\"; falling back to qwen2");
    }
  }
}

TEST(TokenizerEncode, ByteLevelFailures) {
  {
    Tokenizer tok = byte_level_bpe("qwen2", kMerges);
    // The kind still says byte-level BPE, but without merges encode must refuse, even for a single
    // character that needs none. can_encode has to agree with that.
    tok.merges.clear();
    test::LogCapture log;
    Ids ids;
    EXPECT_EQ(tok.encode("x", ids), TRANSCRIBE_ERR_GGUF_LOAD);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(
        log.lines()[0].text,
        "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
    EXPECT_FALSE(tok.can_encode());
  }
  {
    // The character "é" is missing: ids before it stay, the failure names it.
    Tokenizer tok = byte_level_bpe("qwen2", kMerges);
    // é is C3 A9, and this removes the character for its second byte alone. The piece for C3 is
    // still found and appended as the last id before the lookup fails.
    const std::string missing = unicode::byte_to_utf8(0xA9);
    tok.piece_ids.erase(missing);
    test::LogCapture log;
    Ids ids;
    EXPECT_EQ(tok.encode("the \xC3\xA9", ids), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(ids, (Ids{116, 257, 32, 0xC3}));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text,
              "tokenizer.encode: byte-fallback piece not in vocab (\"" + missing + "\")");
  }
  {
    Tokenizer tok = byte_level_bpe("qwen2", kMerges);
    Ids ids;
    // A lone continuation byte raises an exception instead of returning a status, so callers have
    // to handle both.
    EXPECT_THROW((void)tok.encode("bad \x80 text", ids), std::invalid_argument);
    tok.model = "unigram";
    tok.kind = kTokenizerPieces;
    EXPECT_EQ(tok.encode("x", ids), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_FALSE(tok.can_encode());
  }
}

// Uses EXPECT because an ASSERT returns without a value, which does not compile in a function
// returning a Tokenizer. The load leaves model and pre empty.
Tokenizer raw_bytes(std::vector<std::string> pieces) {
  Tokenizer tok;
  EXPECT_EQ(tok.load_piece_list(std::move(pieces), -1, -1, -1, -1), TRANSCRIBE_OK);
  return tok;
}

TEST(TokenizerEncode, RawBytesMergeByPieceId) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;
    Ids ids;
  };
  // There is no merge list here: two neighbours may join if their concatenation is a piece, and
  // the lowest id goes first. With ab at 4 and bc at 5, "abc" gives ab and c; with the two swapped
  // it gives a and bc. The last "ab" of "ab ab" goes through " a", 4, to " ab", 6.
  const Case cases[] = {
      {{" ", "a", "b", "c", "ab", "bc"}, "abc", {4, 3}},
      {{" ", "a", "b", "c", "bc", "ab"}, "abc", {1, 4}},
      {{" ", "a", "b", "c", "ab", "abc"}, "abc abc", {5, 0, 5}},
      {{" ", "a", "b", "c", " a", "ab", " ab"}, "ab ab", {5, 6}},
      {{" ", "a", "b", "c"}, "", {}},
  };
  for (const Case& c : cases) {
    const Tokenizer tok = raw_bytes(c.pieces);
    Ids ids;
    ASSERT_EQ(tok.encode(c.text, ids), TRANSCRIBE_OK) << c.text;
    EXPECT_EQ(ids, c.ids) << c.text;
    EXPECT_EQ(tok.decode(ids.data(), static_cast<int64_t>(ids.size())), c.text);
  }
}

TEST(TokenizerEncode, RawBytesFailures) {
  Tokenizer tok = raw_bytes({" ", "a", "b"});
  {
    test::LogCapture log;
    Ids ids;
    // The vocabulary has no piece for C3, the first byte of é. The message shows it in hex because
    // one byte of a character cannot be printed as text.
    EXPECT_EQ(tok.encode("ab\xC3\xA9", ids), TRANSCRIBE_ERR_GGUF_LOAD);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "tokenizer.encode: byte 0xC3 not in vocab");
  }
  {
    // The same vocabulary is refused with qwen2 and works with gpt2 a few lines below, so the
    // refusal depends on the name alone.
    tok.pre = "qwen2";
    test::LogCapture log;
    Ids ids;
    EXPECT_EQ(tok.encode("ab", ids), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(log.lines().at(0).text,
              "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab");
    tok.pre = "gpt2";
    EXPECT_EQ(tok.encode("ab", ids), TRANSCRIBE_OK);
  }
  Tokenizer empty;
  empty.kind = kTokenizerRawBytes;
  Ids ids;
  EXPECT_EQ(empty.encode("a", ids), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_FALSE(empty.can_encode());
}

Tokenizer piece_vocab() {
  Tokenizer tok;
  tok.model = "unigram";
  tok.kind = kTokenizerPieces;
  // The tests refer to these pieces by position. E2 96 81 is ▁, which stands for a space: 3 is ▁
  // alone, 4 is ▁hello and 22 is ▁world. The order also steers the merging, since a lower id is
  // merged earlier. The two pieces from 27 on look like byte escapes, but 4g is not a hex number.
  tok.tokens = {"<unk>",
                "<s>",
                "</s>",
                "\xE2\x96\x81",
                "\xE2\x96\x81hello",
                "h",
                "e",
                "l",
                "o",
                "w",
                "r",
                "d",
                "\xE2\x96\x81w",
                "he",
                "ll",
                "hell",
                "hello",
                "\xE2\x96\x81he",
                "\xE2\x96\x81hell",
                "or",
                "ld",
                "\xE2\x96\x81wor",
                "\xE2\x96\x81world",
                ".",
                "A",
                "f",
                "i",
                "<0x41>",
                "<0x4g>",
                ""};
  // Type 1 marks an ordinary piece; the three special ones are then overwritten.
  tok.token_types.assign(tok.tokens.size(), 1);
  tok.token_types[0] = kTokenTypeUnknown;
  tok.token_types[1] = tok.token_types[2] = kTokenTypeControl;
  for (std::size_t i = 0; i < tok.tokens.size(); ++i)
    tok.piece_ids.emplace(tok.tokens[i], static_cast<int32_t>(i));
  return tok;
}

TEST(SpmEncode, MergesBySmallestPieceId) {
  const Tokenizer tok = piece_vocab();
  struct Case {
    std::string text;
    bool normalise;
    Ids ids;
  };
  // A ▁ is put in front, so "hello" starts as ▁ h e l l o. The lowest ids go first: he 13, ll 14,
  // hell 15, hello 16, and finally ▁hello 4. Normalising trims and collapses spaces; without it
  // the second space in "hello  world" stays as a lone ▁, 3. A tab counts as a space either way.
  const Case cases[] = {
      {"hello world", true, {4, 22}},
      {"  hello   world  ", true, {4, 22}},
      {"hello  world", false, {4, 3, 22}},
      {"hello xyz", true, {4, 3, 0}},  // a run of unknown characters gives one unknown id
      {"hello\tworld", false, {4, 22}},
      {"   ", true, {}},
      {"", false, {}},
      {"\xC2\xA0hello\xE3\x80\x80world", true, {4, 22}},
  };
  for (const Case& c : cases) {
    Ids ids = {99};
    ASSERT_EQ(spm_encode(tok, c.text, ids, 0, -1, c.normalise), TRANSCRIBE_OK) << c.text;
    EXPECT_EQ(ids, c.ids) << c.text;
  }
}

TEST(SpmEncode, NormalisationTable) {
  const Tokenizer tok = piece_vocab();
  // ellipsis, full-width A, the fi ligature
  Ids ids;
  // The three characters turn into "...", "A" and "fi", which the vocabulary can spell. The
  // decoded text begins with a space because of the ▁ put in front.
  ASSERT_EQ(spm_encode(tok, "h\xE2\x80\xA6\xEF\xBC\xA1\xEF\xAC\x81", ids, 0, -1, true), TRANSCRIBE_OK);
  EXPECT_EQ(tok.decode(ids.data(), static_cast<int64_t>(ids.size())), " h...Afi");
}

TEST(SpmEncode, IdRangeAndUnknown) {
  Tokenizer tok = piece_vocab();
  Ids ids;
  // Only h e l o w r d (5..11): no space piece and no unknown inside; the global one is used.
  tok.unknown_id = 0;
  // The range is half open, so 12 itself is excluded. The leading ▁, id 3, lies outside and
  // becomes the unknown id, and he at 13 is out of reach, which leaves the letters unmerged.
  ASSERT_EQ(spm_encode(tok, "hello", ids, 5, 12, true), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (Ids{0, 5, 6, 7, 7, 8}));
  tok.unknown_id = -1;
  // With no unknown piece in the range and no global one, the ▁ has nothing to map to and the call
  // fails.
  EXPECT_EQ(spm_encode(tok, "hello", ids, 5, 12, true), TRANSCRIBE_ERR_GGUF_LOAD);
  // end_id beyond the vocabulary or negative means all of it.
  for (int32_t end : {-1, 1000, static_cast<int32_t>(tok.tokens.size())}) {
    // A negative start is taken as the beginning of the vocabulary.
    ASSERT_EQ(spm_encode(tok, "hello", ids, -3, end, true), TRANSCRIBE_OK);
    EXPECT_EQ(ids, Ids{4}) << end;
  }
  // A "<unk>" piece of normal type serves as the range's unknown.
  tok.token_types[0] = 1;
  // unknown_id is still -1 here, so the 0 comes from the "<unk>" piece found by its text.
  ASSERT_EQ(spm_encode(tok, "xyz", ids, 0, -1, true), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (Ids{3, 0}));
  // Other vocabulary kinds refuse.
  Tokenizer bpe = byte_level_bpe("qwen2", kMerges);
  EXPECT_EQ(spm_encode(bpe, "x", ids, 0, -1, true), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

TEST(TokenizerDecode, PerKind) {
  const Tokenizer pieces = piece_vocab();
  struct Case {
    Ids ids;
    std::string text;
  };
  // Ids outside the vocabulary are skipped without an error. Piece 27 decodes to the byte 41,
  // which is "A", while 28 is not valid hex and is copied as it stands.
  const Case piece_cases[] = {
      {{-1, 1000, 4}, " hello"},
      {{27}, "A"},
      {{28}, "<0x4g>"},
      {{4, 22, 2}, " hello world</s>"},  // special tokens are not filtered
  };
  for (const Case& c : piece_cases)
    EXPECT_EQ(pieces.decode(c.ids.data(), static_cast<int64_t>(c.ids.size())), c.text);
  // A null pointer gives empty text even when the count is not zero.
  EXPECT_EQ(pieces.decode(nullptr, 3), "");
  const Ids one = {4};
  EXPECT_EQ(pieces.decode(one.data(), 0), "");

  // A byte-level piece that is not in the alphabet is copied unchanged.
  Tokenizer bpe = byte_level_bpe("qwen2", kMerges);
  // The six merges take ids 256 to 261, so this piece gets 262. Its neighbours 258 and 33 still go
  // through the byte alphabet and give " the" and "!".
  bpe.tokens.push_back("\xE4\xB8\x80");
  const Ids ids = {258, 262, 33};
  EXPECT_EQ(bpe.decode(ids.data(), 3), " the\xE4\xB8\x80!");
}

TEST(TokenizerQueries, SpecialControlAndPieces) {
  Tokenizer tok = piece_vocab();
  // A second "<unk>" of ordinary type: is_special must recognise it by its text. It is not entered
  // in piece_ids, so looking the text up still gives 0.
  tok.tokens.push_back("<unk>");
  tok.token_types.push_back(1);
  const auto unk_normal = static_cast<int32_t>(tok.tokens.size() - 1);
  EXPECT_TRUE(tok.is_special(0));
  EXPECT_TRUE(tok.is_special(1));
  EXPECT_TRUE(tok.is_special(unk_normal));
  EXPECT_FALSE(tok.is_special(4));
  EXPECT_TRUE(tok.is_control(2));
  EXPECT_FALSE(tok.is_control(0));
  EXPECT_FALSE(tok.is_control(-1));
  EXPECT_FALSE(tok.is_control(100000));
  EXPECT_EQ(tok.token_to_piece(-5), "");
  // Ids out of range on either side return a reference to the same empty string, not to a
  // temporary.
  EXPECT_EQ(&tok.token_to_piece(-5), &tok.token_to_piece(100000));
  EXPECT_EQ(tok.piece_to_id("<unk>"), 0);
  // Id 5 is the plain letter h; being named as the unknown id is enough to make it special.
  tok.unknown_id = 5;
  EXPECT_TRUE(tok.is_special(5));
}

}  // namespace
}  // namespace transcribe

namespace transcribe {
namespace {

// Read-only use from several threads at once, including the first use of the shared tables.
TEST(TokenizerConcurrency, ParallelEncodeMatchesSerial) {
  const Tokenizer tok = byte_level_bpe("tekken", kMerges);
  const std::vector<std::string> texts = {"the hello world", "ÉCOLE and HELLOworld 42", "  x\r\n\ty  ",
                                          "東京 🙂 l'été"};
  std::vector<Ids> serial(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(tok.encode(texts[i], serial[i]), TRANSCRIBE_OK);
  std::vector<std::thread> threads;
  // Each thread writes its own int, so no lock is needed. A vector<bool> would pack the flags into
  // shared words and make these writes race.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round)
        for (std::size_t i = 0; i < texts.size(); ++i) {
          Ids ids;
          if (tok.encode(texts[i], ids) != TRANSCRIBE_OK || ids != serial[i] ||
              tok.decode(ids.data(), static_cast<int64_t>(ids.size())) != texts[i])
            ++mismatches[static_cast<std::size_t>(t)];
        }
    });
  // Joining first makes the counters complete and lets this thread read them without a race.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace transcribe
