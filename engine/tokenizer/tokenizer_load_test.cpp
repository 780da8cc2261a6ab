/*
 * Writes small GGUF files through the gguf API, reopens them and checks what Tokenizer::load makes
 * of their metadata: the fields it fills, the status it returns and the text it logs. The cases
 * are mostly tables, where a callback sets the keys, write_and_reopen turns them into a context,
 * and a fresh Tokenizer loads it so that no state leaks between cases. Several tests feed the same
 * pieces to load_piece_list as well, because both ways in must refuse the same vocabularies.
 * Expected log lines are compared as text, so rewording a message in the loader means changing it
 * here too.
 */
#include <gguf.h>
#include <gtest/gtest.h>

#include "engine/tokenizer/tokenizer.h"
#include "engine/tokenizer/tokenizer_test_util.h"

namespace transcribe {
namespace {

using test::set_strings;
using test::write_and_reopen;

// Sets just the two keys a load cannot do without. The ids that later tests rely on are a 0, b 1,
// ab 2 and c 3, so 3 is the highest valid id and per-token arrays need four elements.
void base_vocab(gguf_context* ctx) {
  gguf_set_val_str(ctx, "tokenizer.ggml.model", "gpt2");
  set_strings(ctx, "tokenizer.ggml.tokens", {"a", "b", "ab", "c"});
}

TEST(TokenizerLoad, ReadsEveryKeyFromAFile) {
  auto ctx = write_and_reopen([](gguf_context* c) {
    base_vocab(c);
    gguf_set_val_str(c, "tokenizer.ggml.pre", "tekken");
    const float scores[] = {0.f, -1.f, -2.f, -3.f};
    gguf_set_arr_data(c, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores, 4);
    const int32_t types[] = {1, 1, 3, 2};
    gguf_set_arr_data(c, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types, 4);
    // A merge's rank is its position in this list. "a b" is stored with rank 0, and emplace then
    // ignores the repeat at position 2, which leaves two entries.
    set_strings(c, "tokenizer.ggml.merges", {"a b", "ab c", "a b"});
    // As an int32 these bits are -1, which the loader takes as "no such token" and so does not
    // hold against the number of pieces.
    gguf_set_val_u32(c, "tokenizer.ggml.unknown_token_id", 0xFFFFFFFFu);
    gguf_set_val_i32(c, "tokenizer.ggml.bos_token_id", 2);
    gguf_set_val_u32(c, "tokenizer.ggml.eos_token_id", 3);
  });
  ASSERT_TRUE(ctx);
  Tokenizer tok;
  ASSERT_EQ(tok.load(ctx.get()), TRANSCRIBE_OK);
  EXPECT_EQ(tok.model, "gpt2");
  EXPECT_EQ(tok.pre, "tekken");
  EXPECT_EQ(tok.kind, kTokenizerByteBpe);
  EXPECT_EQ(tok.tokens, (std::vector<std::string>{"a", "b", "ab", "c"}));
  EXPECT_EQ(tok.scores, (std::vector<float>{0.f, -1.f, -2.f, -3.f}));
  EXPECT_EQ(tok.token_types, (std::vector<int32_t>{1, 1, 3, 2}));
  ASSERT_EQ(tok.merges.size(), 2u);
  EXPECT_EQ(tok.merges.at(std::string("a\x1F"
                                      "b")),
            0);  // the duplicate at 2 loses
  EXPECT_EQ(tok.merges.at(std::string("ab\x1F"
                                      "c")),
            1);
  EXPECT_EQ(tok.unknown_id, -1);  // uint32 stored as its bit pattern
  EXPECT_EQ(tok.bos_id, 2);
  EXPECT_EQ(tok.eos_id, 3);
  // The blank key is not in the file, so the member keeps its default.
  EXPECT_EQ(tok.blank_id, -1);
  EXPECT_TRUE(tok.can_encode());
}

// Each row changes one thing about a loadable vocabulary, or leaves out a required key, and states
// the status load must return. The loader stops at the first problem it meets, so a row's fault
// has to be the first one in loading order: model, pre, tokens, scores, token types, merges, ids.
TEST(TokenizerLoad, KeyProblemsGiveTheirStatus) {
  struct Case {
    const char* name;
    std::function<void(gguf_context*)> fill;
    transcribe_status status;
  };
  // Runs base_vocab first and the row's own setter second, so a key set twice ends up with the
  // row's value. That is how "wordpiece" replaces "gpt2" in the unknown-model row.
  const auto with = [](std::function<void(gguf_context*)> extra) {
    return [extra](gguf_context* c) {
      base_vocab(c);
      extra(c);
    };
  };
  // One element fewer than base_vocab has tokens.
  const float three[] = {0.f, 0.f, 0.f};
  // Right in number but of integer type, so it serves where floats or strings are expected. Passed
  // with a count of 3 it also makes a token type array that is one short.
  const int32_t four_i[] = {1, 1, 1, 1};
  const Case cases[] = {
      {"complete", with([](gguf_context*) {}), TRANSCRIBE_OK},
      {"model missing", [](gguf_context* c) { set_strings(c, "tokenizer.ggml.tokens", {"a"}); },
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"model not a string",
       [](gguf_context* c) {
         // The model is read before the tokens, so this fails on its type before the single piece
         // below is looked at.
         gguf_set_val_i32(c, "tokenizer.ggml.model", 1);
         set_strings(c, "tokenizer.ggml.tokens", {"a"});
       },
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"model unknown", with([](gguf_context* c) { gguf_set_val_str(c, "tokenizer.ggml.model", "wordpiece"); }),
       TRANSCRIBE_ERR_NOT_IMPLEMENTED},
      {"pre not a string", with([](gguf_context* c) { gguf_set_val_u32(c, "tokenizer.ggml.pre", 1); }),
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"tokens missing", [](gguf_context* c) { gguf_set_val_str(c, "tokenizer.ggml.model", "bpe"); },
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"tokens empty", with([](gguf_context* c) { set_strings(c, "tokenizer.ggml.tokens", {}); }),
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"tokens of ints",
       with([four_i](gguf_context* c) { gguf_set_arr_data(c, "tokenizer.ggml.tokens", GGUF_TYPE_INT32, four_i, 4); }),
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"scores one short",
       with([three](gguf_context* c) { gguf_set_arr_data(c, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, three, 3); }),
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"scores of ints",
       with([four_i](gguf_context* c) { gguf_set_arr_data(c, "tokenizer.ggml.scores", GGUF_TYPE_INT32, four_i, 4); }),
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"token types one short", with([four_i](gguf_context* c) {
         gguf_set_arr_data(c, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, four_i, 3);
       }),
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"merges not strings",
       with([four_i](gguf_context* c) { gguf_set_arr_data(c, "tokenizer.ggml.merges", GGUF_TYPE_INT32, four_i, 4); }),
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"merge without separator", with([](gguf_context* c) {
         // The search for the separator starts at the second character, because a piece may itself
         // begin with a space. In " ab" the only space is the first character, so no separator is
         // found.
         set_strings(c, "tokenizer.ggml.merges", {"a b", " ab"});
       }),
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"empty merge", with([](gguf_context* c) { set_strings(c, "tokenizer.ggml.merges", {""}); }),
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"id as float", with([](gguf_context* c) { gguf_set_val_f32(c, "tokenizer.ggml.blank_token_id", 1.f); }),
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"id as int64", with([](gguf_context* c) { gguf_set_val_i64(c, "tokenizer.ggml.eos_token_id", 1); }),
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"last piece as an id", with([](gguf_context* c) { gguf_set_val_u32(c, "tokenizer.ggml.eos_token_id", 3); }),
       TRANSCRIBE_OK},
      {"id past the pieces", with([](gguf_context* c) { gguf_set_val_u32(c, "tokenizer.ggml.eos_token_id", 4); }),
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"signed id far past the pieces",
       with([](gguf_context* c) { gguf_set_val_i32(c, "tokenizer.ggml.bos_token_id", 1000000); }),
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"unknown id past the pieces",
       with([](gguf_context* c) { gguf_set_val_u32(c, "tokenizer.ggml.unknown_token_id", 7); }),
       TRANSCRIBE_ERR_GGUF_LOAD},
      {"blank id past the pieces",
       with([](gguf_context* c) { gguf_set_val_u32(c, "tokenizer.ggml.blank_token_id", 4); }),
       TRANSCRIBE_ERR_GGUF_LOAD},
  };
  for (const Case& c : cases) {
    auto ctx = write_and_reopen(c.fill);
    ASSERT_TRUE(ctx) << c.name;
    Tokenizer tok;
    // Captures the refusals these rows provoke while the load runs.
    test::LogCapture log;
    EXPECT_EQ(tok.load(ctx.get()), c.status) << c.name;
  }
  // A null context has its own status, apart from the one for a bad file.
  Tokenizer tok;
  EXPECT_EQ(tok.load(nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// An id the pieces do not hold would be looked up, encoded or compared as a token that is not
// there; the refusal names it.
TEST(TokenizerLoad, AnIdPastThePiecesIsNamed) {
  // The id is valid as a number and has an accepted type; it fails because the vocabulary has four
  // pieces. The message must give the key, the value and the vocabulary size.
  auto ctx = write_and_reopen([](gguf_context* c) {
    base_vocab(c);
    gguf_set_val_u32(c, "tokenizer.ggml.eos_token_id", 1000000);
  });
  test::LogCapture log;
  Tokenizer tok;
  EXPECT_EQ(tok.load(ctx.get()), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(
      log.contains("tokenizer.load: \"tokenizer.ggml.eos_token_id\" = 1000000 is not an id of the 4-piece "
                   "vocabulary"))
      << log.dump();
}

// Pieces that cannot tell one token from another decode every transcript to one letter or to
// nothing: refused from a file and as a piece list. A piece held twice, as a vocabulary joined
// from several languages' holds it, is a vocabulary still.
TEST(TokenizerLoad, PiecesThatCannotSpellTextAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool spells;
  };
  // What counts is the number of different non-empty pieces, with two as the minimum. {"", "a",
  // "", "b"} has exactly two and loads, while four copies of "a" count as one and are refused.
  const Case cases[] = {
      {"one piece throughout", {"a", "a", "a", "a"}, false},     {"empty pieces", {"", "", ""}, false},
      {"one piece among empty ones", {"", "a", "", "a"}, false}, {"a single piece", {"a"}, false},
      {"two pieces among empty ones", {"", "a", "", "b"}, true}, {"a piece twice", {"<unk>", "a", "b", "a"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ctx = write_and_reopen([&c](gguf_context* g) {
      // A vocabulary of whole pieces can be this small, since the loader does not ask for a byte
      // alphabet.
      gguf_set_val_str(g, "tokenizer.ggml.model", "unigram");
      set_strings(g, "tokenizer.ggml.tokens", c.pieces);
    });
    test::LogCapture log;
    Tokenizer tok;
    EXPECT_EQ(tok.load(ctx.get()), c.spells ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD);
    if (!c.spells) {
      EXPECT_TRUE(
          log.contains("tokenizer.load: KV \"tokenizer.ggml.tokens\" cannot spell text (fewer than two "
                       "different pieces that are not empty)"))
          << log.dump();
    }
    Tokenizer listed;
    // Serves as a marker: an accepted list clears the model name and a refused one leaves it, so
    // an empty model must coincide with success.
    listed.model = "gpt2";
    EXPECT_EQ(listed.load_piece_list(std::vector<std::string>(c.pieces), -1, -1, -1, -1),
              c.spells ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(listed.model.empty(), c.spells) << "a refused list changes nothing";
  }
}

// A piece of text that is not UTF-8 would reach every transcript holding it as U+FFFD: refused,
// naming the piece. Raw-byte pieces are bytes that only make characters once joined.
TEST(TokenizerLoad, PiecesThatAreNotUtf8AreRefusedUnlessTheyAreRawBytes) {
  struct Case {
    const char* model;
    std::string piece;
    // E2 96 81 is a complete character, FF cannot occur in UTF-8, and "d" with C3 ends in the
    // middle of a two-byte sequence. ED A0 80 has the right shape but encodes a surrogate, which
    // UTF-8 excludes. The lone E4 loads because "char" pieces are raw bytes.
    bool loads;
  } cases[] = {
      {"unigram", "\xE2\x96\x81ok", true}, {"unigram", "\xFF", false},      {"bpe", "d\xC3", false},
      {"gpt2", "\xC4\xA0t", true},         {"gpt2", "\xED\xA0\x80", false}, {"char", "\xE4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + testing::PrintToString(c.piece));
    auto ctx = write_and_reopen([&c](gguf_context* g) {
      gguf_set_val_str(g, "tokenizer.ggml.model", c.model);
      // "a" and "b" meet the minimum of two different pieces, so a refusal must come from the
      // third one. They also put it at index 2, the number expected in the message.
      set_strings(g, "tokenizer.ggml.tokens", {"a", "b", c.piece});
    });
    test::LogCapture log;
    Tokenizer tok;
    EXPECT_EQ(tok.load(ctx.get()), c.loads ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(log.contains("tokenizer.load: KV \"tokenizer.ggml.tokens\" piece 2 is not UTF-8"), !c.loads)
        << log.dump();
  }
}

// A piece is what every token of it decodes to: one of a megabyte made each word it spelled a
// megabyte of text. Pieces up to kMaxPieceBytes load, longer ones are refused naming the piece, in
// every kind of vocabulary, raw bytes included, and as a piece list.
TEST(TokenizerLoad, PiecesPastTheLongestAPieceMayBeAreRefused) {
  // The limit is inclusive: a piece of 1024 bytes loads and one of 1025 is refused. The rows
  // repeat this edge for different models because the length check runs before the kinds are
  // treated differently.
  struct Case {
    const char* model;
    size_t bytes;
    bool loads;
  } cases[] = {
      {"unigram", kMaxPieceBytes, true},  {"unigram", kMaxPieceBytes + 1, false}, {"unigram", size_t{1} << 20, false},
      {"bpe", kMaxPieceBytes + 1, false}, {"gpt2", kMaxPieceBytes, true},         {"gpt2", kMaxPieceBytes + 1, false},
      {"char", kMaxPieceBytes, true},     {"char", kMaxPieceBytes + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.bytes));
    const std::string piece(c.bytes, 'a');
    auto ctx = write_and_reopen([&](gguf_context* g) {
      gguf_set_val_str(g, "tokenizer.ggml.model", c.model);
      set_strings(g, "tokenizer.ggml.tokens", {"a", "b", piece});
    });
    test::LogCapture log;
    Tokenizer tok;
    EXPECT_EQ(tok.load(ctx.get()), c.loads ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD);
    // The limit is written out as 1024 here, so changing kMaxPieceBytes breaks this text even
    // though the table follows the constant.
    const std::string refusal = "tokenizer.load: KV \"tokenizer.ggml.tokens\" piece 2 is " + std::to_string(c.bytes) +
                                " bytes long (at most 1024)";
    EXPECT_EQ(log.contains(refusal), !c.loads) << log.dump();
    Tokenizer listed;
    // Set beforehand so that a refused list can be seen to leave it alone, while an accepted one
    // empties it.
    listed.model = "gpt2";
    EXPECT_EQ(listed.load_piece_list({"a", "b", piece}, -1, -1, -1, -1),
              c.loads ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(listed.model.empty(), c.loads) << "a refused list changes nothing";
  }
}

TEST(TokenizerLoad, MergeWithoutSeparatorIsNamed) {
  auto ctx = write_and_reopen([](gguf_context* c) {
    base_vocab(c);
    // The first entry is well formed, so the message has to say 1, the zero-based position of the
    // second.
    set_strings(c, "tokenizer.ggml.merges", {"a b", " ab"});
  });
  test::LogCapture log;
  Tokenizer tok;
  EXPECT_EQ(tok.load(ctx.get()), TRANSCRIBE_ERR_GGUF_LOAD);
  // Exactly one line: the loader reports the entry and returns, and nothing further up repeats the
  // error.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, TRANSCRIBE_LOG_ERROR);
  EXPECT_EQ(log.lines()[0].text, "tokenizer.load: merge 1 has no space separator: \" ab\"");
}

TEST(TokenizerLoad, DefaultsForAbsentOptionalKeys) {
  auto ctx = write_and_reopen([](gguf_context* c) {
    gguf_set_val_str(c, "tokenizer.ggml.model", "char");
    // The repeated "x" is allowed because "x" and "y" already make two different pieces. Its
    // lookup must give 0, not 2.
    set_strings(c, "tokenizer.ggml.tokens", {"x", "y", "x"});
  });
  Tokenizer tok;
  // An absent scores key has to clear the vector. If it were left alone, one old score would stand
  // beside three new tokens.
  tok.scores = {1.f};  // stale contents must go
  ASSERT_EQ(tok.load(ctx.get()), TRANSCRIBE_OK);
  EXPECT_EQ(tok.kind, kTokenizerRawBytes);
  EXPECT_EQ(tok.pre, "qwen2");
  EXPECT_TRUE(tok.scores.empty());
  EXPECT_TRUE(tok.token_types.empty());
  EXPECT_TRUE(tok.merges.empty());
  EXPECT_EQ(tok.piece_to_id("x"), 0);  // first occurrence of a duplicated piece
  EXPECT_EQ(tok.unknown_id, -1);
}

// Fills the tokenizer with a model, a pre-tokenizer name, a merge and an added token, then loads a
// list over it. Leftovers from the earlier state would change how text is encoded or looked up, so
// each must be gone afterwards.
TEST(TokenizerLoad, PieceListReplacesEverything) {
  Tokenizer tok;
  tok.model = "gpt2";
  tok.pre = "gpt2";
  tok.merges.emplace(
      "a\x1F"
      "b",
      0);
  tok.add_token("<|x|>", 7);
  // An empty list is an argument error, unlike a list whose pieces cannot spell text, which gives
  // the load error.
  EXPECT_EQ(tok.load_piece_list({}, 0, 1, 2, 3), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(tok.model, "gpt2");  // a refused list changes nothing

  // "b" stands at 2 and 4 and "ab" at 3 and 5. The lookups below must give the lower id of each
  // pair.
  std::vector<std::string> pieces = {"!", "a", "b", "ab", "b", "ab"};
  ASSERT_EQ(tok.load_piece_list(std::move(pieces), 0, 1, 2, 3), TRANSCRIBE_OK);
  EXPECT_EQ(tok.kind, kTokenizerRawBytes);
  EXPECT_TRUE(tok.model.empty());
  EXPECT_TRUE(tok.pre.empty());
  EXPECT_TRUE(tok.merges.empty());
  EXPECT_EQ(tok.piece_to_id("<|x|>"), -1);
  EXPECT_EQ(tok.piece_to_id("ab"), 3);
  EXPECT_EQ(tok.piece_to_id("b"), 2);
  EXPECT_EQ((std::vector<int32_t>{tok.unknown_id, tok.bos_id, tok.eos_id, tok.blank_id}),
            (std::vector<int32_t>{0, 1, 2, 3}));
  // Added tokens may have ids far beyond the six pieces. With them the last call wins, the
  // opposite of repeated pieces, where the first id stays.
  tok.add_token("<|en|>", 50259);
  tok.add_token("<|en|>", 50260);
  EXPECT_EQ(tok.piece_to_id("<|en|>"), 50260);
  EXPECT_EQ(tok.piece_to_id("zz"), -1);
}

}  // namespace
}  // namespace transcribe
