/*
 * Tests the prompting helpers on a vocabulary where each byte is a token, so an expected id count
 * is simply the length of a string and budgets can be followed by eye. A few bracketed pieces
 * after the bytes serve the control token checks. Log captures verify the exact messages, and the
 * last test reaches the same check through the engine's run validation.
 */
#include "engine/tokenizer/prompting.h"

#include <gtest/gtest.h>

#include "engine/core/model.h"
#include "engine/tokenizer/tokenizer_test_util.h"

namespace transcribe {
namespace {

// 2 + 44 + 2 = 48 characters, the longest span that is still looked up; the next constant is one
// longer.
const std::string kSpan48 = "<|" + std::string(44, 'x') + "|>";
const std::string kSpan49 = "<|" + std::string(45, 'x') + "|>";

// Every byte is one piece (so an ASCII text of n bytes is n ids), plus a few bracketed pieces.
Tokenizer prompt_vocab() {
  std::vector<std::string> pieces;
  // The count-and-character constructor makes a one-byte string for 0 as well, so piece b has id
  // b.
  for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
  // The order fixes the ids used below: "<|en|>" is 256, "<s>" 257, "</s>" 258, "[CTRL]" 259,
  // "<b>" 260, and the two long spans 261 and 262.
  for (const std::string& p : {std::string("<|en|>"), std::string("<s>"), std::string("</s>"),
                               std::string("[CTRL]"), std::string("<b>"), kSpan48, kSpan49})
    pieces.push_back(p);
  Tokenizer tok;
  EXPECT_EQ(tok.load_piece_list(std::move(pieces), -1, 257, 258, -1), TRANSCRIBE_OK);
  // Done after loading, when the number of tokens is known. Just "[CTRL]" is typed as control, so
  // "<|en|>" has to be refused for its shape and "<s>" and "</s>" for their ids.
  tok.token_types.assign(tok.tokens.size(), 1);
  tok.token_types[259] = kTokenTypeControl;
  // An added token whose id lies far outside the piece list, to show that being found is not
  // enough to be refused.
  tok.add_token("[ADDED]", 9000);
  return tok;
}

TEST(Prompting, CollectsNonEmptyTermsInOrder) {
  const char* const entries[] = {nullptr, "", "word", "two words", nullptr};
  EXPECT_EQ(collect_vocabulary_terms(entries, 5), (std::vector<std::string>{"word", "two words"}));
  EXPECT_TRUE(collect_vocabulary_terms(entries, 0).empty());
  EXPECT_TRUE(collect_vocabulary_terms(entries, -3).empty());
  EXPECT_TRUE(collect_vocabulary_terms(nullptr, 3).empty());

  // The template needs nothing but these two members, so a local struct can stand for a family's
  // parameters.
  struct FakeRunParams {
    const char* const* vocabulary;
    int32_t n_vocabulary;
  };
  // A count of 3 ends at "word"; "two words" comes after it and must not show up.
  const FakeRunParams params{entries, 3};
  EXPECT_EQ(collect_vocabulary_terms(&params), std::vector<std::string>{"word"});
  EXPECT_TRUE(collect_vocabulary_terms(static_cast<const FakeRunParams*>(nullptr)).empty());

  transcribe_run_params run;
  transcribe_run_params_init(&run);
  run.vocabulary = entries;
  run.n_vocabulary = 4;
  EXPECT_EQ(collect_vocabulary_terms(&run), (std::vector<std::string>{"word", "two words"}));
}

TEST(Prompting, TrimsAsciiWhitespaceOnly) {
  // The last case has no-break spaces (bytes C2 A0) at both ends, which have to survive.
  const std::pair<std::string, std::string> cases[] = {{" \t\n\v\f\rword \r\n", "word"},
                                                       {"a b", "a b"},
                                                       {"   ", ""},
                                                       {"", ""},
                                                       {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_whitespace(in), out) << in;
}

TEST(Prompting, RefusesControlTokens) {
  const Tokenizer tok = prompt_vocab();
  // `span` and `id` are what the error message must name; they are unused when the text is
  // accepted.
  struct Case {
    std::string text;
    bool refused;
    std::string span;
    int32_t id;
  };
  const Case cases[] = {
      {"say <|en|> now", true, "<|en|>", 256},
      {"a <b> c", false, "", 0},        // a normal token without the bar shape
      {"<s> hi", true, "<s>", 257},     // bos
      {"bye </s>", true, "</s>", 258},  // eos
      {"x [CTRL] y", true, "[CTRL]", 259},
      {"<notatoken> [nope]", false, "", 0},
      {"<<|en|>", true, "<|en|>", 256},  // every opening bracket is examined
      {"[<|en|>]", true, "<|en|>", 256},
      {kSpan48, true, kSpan48, 261},
      {kSpan49, false, "", 0},  // too long to be looked up
      {"<|en", false, "", 0},
      {"[ADDED]", false, "", 0},  // found among the added tokens, but not a control
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    // A new capture for each text, so the line counts below belong to this call alone.
    test::LogCapture log;
    const transcribe_status st = reject_control_tokens(tok, c.text, "prompt");
    EXPECT_EQ(st, c.refused ? TRANSCRIBE_ERR_INVALID_ARGUMENT : TRANSCRIBE_OK) << c.text;
    if (c.refused) {
      // One line, because the scan returns at the first control token.
      ASSERT_EQ(log.lines().size(), 1u) << c.text;
      EXPECT_EQ(log.lines()[0].level, TRANSCRIBE_LOG_ERROR);
      EXPECT_EQ(log.lines()[0].text, "prompt contains the control token \"" + c.span + "\" (id " +
                                         std::to_string(c.id) +
                                         "); control tokens are not accepted in prompting text");
    } else {
      EXPECT_TRUE(log.lines().empty()) << c.text;
    }
  }
}

TEST(Prompting, EncodePromptingText) {
  const Tokenizer tok = prompt_vocab();
  // The preset id shows the difference between two outcomes: a refusal leaves the vector alone, an
  // empty text clears it.
  std::vector<int32_t> ids = {7};
  test::LogCapture log;
  EXPECT_EQ(encode_prompting_text(tok, "<|en|>", ids, "prefix"), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ids, std::vector<int32_t>{7});
  EXPECT_NE(log.lines().at(0).text.find("prefix contains"), std::string::npos);
  EXPECT_EQ(encode_prompting_text(tok, "", ids, "prefix"), TRANSCRIBE_OK);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(encode_prompting_text(tok, "hi", ids, "prefix"), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{'h', 'i'}));
}

TEST(Prompting, JoinsTermsWithTheFamilyFormat) {
  const VocabularyFormat format{" Glossary: ", ", ", "."};
  const std::vector<std::string> terms = {"Velto", "ggml", "Kaldi"};
  EXPECT_EQ(join_vocabulary_terms(format, terms, 0), "");
  EXPECT_EQ(join_vocabulary_terms(format, terms, 1), " Glossary: Velto.");
  EXPECT_EQ(join_vocabulary_terms(format, terms, 3), " Glossary: Velto, ggml, Kaldi.");

  const Tokenizer tok = prompt_vocab();
  ContextTokens ctx;
  // Leftover ids, to show that encoding zero terms empties the vector rather than leaving it
  // unchanged.
  ctx.vocabulary_ids = {1, 2};
  ASSERT_EQ(encode_vocabulary_terms(tok, format, terms, 0, ctx), TRANSCRIBE_OK);
  EXPECT_TRUE(ctx.vocabulary_ids.empty());
  ASSERT_EQ(encode_vocabulary_terms(tok, format, terms, 2, ctx), TRANSCRIBE_OK);
  // The lead takes 11 bytes, "Velto, ggml" another 11 and the full stop 1, so 23 ids are expected.
  EXPECT_EQ(ctx.vocabulary_ids.size(), std::string(" Glossary: Velto, ggml.").size());
  test::LogCapture log;
  EXPECT_EQ(encode_vocabulary_terms(tok, format, {"ok", "<s>"}, 2, ctx), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // rfind with position 0 can match only at the start, which makes this a test of the message's
  // first words.
  EXPECT_EQ(log.lines().at(0).text.rfind("vocabulary contains", 0), 0u);
}

// Largest n with join(n) at most `budget` bytes, found the slow way.
std::size_t brute_force_kept(const VocabularyFormat& f, const std::vector<std::string>& terms,
                             std::size_t budget) {
  // Follows build_context_tokens, which keeps nothing of a list with fewer than two terms once it
  // is over budget. The caller therefore uses this function for lists that don't fit as a whole.
  if (terms.size() < 2) return 0;
  std::size_t kept = 0;
  // Tries all prefix lengths in rising order, so the last one that fits wins.
  for (std::size_t n = 1; n <= terms.size(); ++n)
    if (join_vocabulary_terms(f, terms, n).size() <= budget) kept = n;
  return kept;
}

TEST(Prompting, BuildContextTokensWithinBudget) {
  const Tokenizer tok = prompt_vocab();
  struct Case {
    std::vector<std::string> terms;
    VocabularyFormat format;
    std::string prompt;
    int32_t budget;
    uint64_t terms_kept;
    std::string vocabulary_text;
    std::string prompt_kept;
    std::string warning;  // empty: none
  };
  // In the first case "ab,c" takes 4 of the 10 tokens and the prompt keeps its last 6. In the
  // second, all five terms would need 25, two need exactly 10, and the prompt is left with none.
  // The "[ab|cd]" case needs 7 + 5 = 12, just its budget, so nothing is cut or logged.
  const Case cases[] = {
      {{"ab", "c"},
       {"", ",", ""},
       "123456789",
       10,
       2,
       "ab,c",
       "456789",
       "whisper run: kept the last 6 of 9 context tokens (prompt budget: 10 tokens)"},
      {{"aaaa", "bbbb", "cccc", "dddd", "eeee"},
       {">", ",", ""},
       "xyz",
       10,
       2,
       ">aaaa,bbbb",
       "",
       "whisper run: dropped 3 of 5 vocabulary terms; kept the last 0 of 3 context tokens (prompt budget: 10 "
       "tokens)"},
      {{"ab"},
       {"", ",", ""},
       "xy",
       -5,
       0,
       "",
       "",
       "whisper run: dropped 1 of 1 vocabulary terms; kept the last 0 of 2 context tokens (prompt budget: 0 "
       "tokens)"},
      {{"abcdefghijkl"},
       {"", ",", ""},
       "",
       5,
       0,
       "",
       "",
       "whisper run: dropped 1 of 1 vocabulary terms (prompt budget: 5 tokens)"},
      {{"ab", "cd"}, {"[", "|", "]"}, "hello", 12, 2, "[ab|cd]", "hello", ""},
      {{},
       {"[", "|", "]"},
       "hello",
       3,
       0,
       "",
       "llo",
       "whisper run: kept the last 3 of 5 context tokens (prompt budget: 3 tokens)"},
      {{}, {"", "", ""}, "", 0, 0, "", "", ""},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    ContextTokens ctx;
    // Stale ids that must not survive, even in the case where both the terms and the prompt are
    // empty.
    ctx.prompt_ids = {1, 2, 3};
    ASSERT_EQ(build_context_tokens(tok, c.terms, c.format, c.prompt, c.budget, "whisper run", ctx),
              TRANSCRIBE_OK)
        << c.prompt;
    EXPECT_EQ(ctx.terms_kept, c.terms_kept) << c.warning;
    EXPECT_EQ(ctx.vocabulary_text, c.vocabulary_text) << c.warning;
    // Holds because the vocabulary turns each byte into one id.
    EXPECT_EQ(ctx.vocabulary_ids.size(), c.vocabulary_text.size()) << c.warning;
    // Decoding shows which end of the prompt was kept, which a count alone would not.
    EXPECT_EQ(tok.decode(ctx.prompt_ids.data(), static_cast<int64_t>(ctx.prompt_ids.size())), c.prompt_kept);
    if (c.warning.empty()) {
      EXPECT_TRUE(log.lines().empty()) << c.prompt;
    } else {
      ASSERT_EQ(log.lines().size(), 1u) << c.warning;
      EXPECT_EQ(log.lines()[0].level, TRANSCRIBE_LOG_WARN);
      EXPECT_EQ(log.lines()[0].text, c.warning);
    }
  }
}

// Compares the bisection with the slow search over many budgets.
TEST(Prompting, VocabularySearchFindsTheLongestFittingPrefix) {
  const Tokenizer tok = prompt_vocab();
  const VocabularyFormat format{"Terms: ", ", ", "."};
  std::vector<std::string> terms;
  // Lengths vary between 1 and 11 without being sorted (1, 8, 4, 11, ...), so the prefix sizes
  // grow in uneven steps.
  for (int k = 0; k < 17; ++k)
    terms.push_back(std::string(static_cast<std::size_t>(1 + (k * 7) % 11), 'a' + k));
  // One term needs 7 + 1 + 1 = 9 tokens and all 17 need 140. Budgets 0, 3 and 6 therefore keep
  // nothing, 9 keeps one term, and from 141 on the whole list stays.
  for (int32_t budget = 0; budget <= 160; budget += 3) {
    test::LogCapture log;
    ContextTokens ctx;
    ASSERT_EQ(build_context_tokens(tok, terms, format, "", budget, "run", ctx), TRANSCRIBE_OK);
    const std::size_t full = join_vocabulary_terms(format, terms, terms.size()).size();
    // The brute-force search is needed just for lists that are cut; a list that fits is kept
    // whole.
    const std::size_t expected = full <= static_cast<std::size_t>(budget)
                                     ? terms.size()
                                     : brute_force_kept(format, terms, static_cast<std::size_t>(budget));
    EXPECT_EQ(ctx.terms_kept, expected) << budget;
    EXPECT_LE(ctx.vocabulary_ids.size(), static_cast<std::size_t>(budget));
  }
}

TEST(Prompting, BuildContextTokensRefusesControlTokens) {
  const Tokenizer tok = prompt_vocab();
  ContextTokens ctx;
  test::LogCapture log;
  // The budget is ample, so the refusal comes from the text and not from its length. The
  // vocabulary is encoded before the prompt, and its error ends the call.
  EXPECT_EQ(build_context_tokens(tok, {"fine", "<|en|>"}, {"", " ", ""}, "ok", 100, "run", ctx),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(log.lines().at(0).text.rfind("vocabulary contains", 0), 0u);
  // Without this, at(0) below would still be the vocabulary message.
  log.clear();
  EXPECT_EQ(build_context_tokens(tok, {"fine"}, {"", " ", ""}, "</s>", 100, "run", ctx),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(log.lines().at(0).text.rfind("prompt contains", 0), 0u);
}

}  // namespace
}  // namespace transcribe

namespace transcribe {
namespace {

// A model reduced to what the validation needs: a tokenizer it can reach through the virtual
// getter.
struct ModelWithTokenizer : transcribe_model {
  const Tokenizer* tokenizer() const override { return &tok; }
  Tokenizer tok;
};

// A loaded tokenizer makes the engine's run validation refuse control tokens in each text.
TEST(Prompting, RunValidationUsesTheControlTokenCheck) {
  ModelWithTokenizer model;
  // Building the vocabulary goes through load_piece_list, which also installs the check that this
  // test relies on.
  model.tok = prompt_vocab();
  // One feature bit for each of the three texts the cases fill in.
  model.features = (1u << TRANSCRIBE_FEATURE_VOCABULARY) | (1u << TRANSCRIBE_FEATURE_CONTEXT_PROMPT) |
                   (1u << TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX);
  // n_terms decides whether the control token is seen: 1 passes "fine" alone, 2 adds "[CTRL]", and
  // 0 passes no terms.
  const char* const terms[] = {"fine", "[CTRL]"};
  struct Case {
    int32_t n_terms;
    const char* prompt;
    const char* prefix;
    transcribe_status status;
    const char* name;
  };
  const Case cases[] = {
      {1, "a <b> prompt", "ok", TRANSCRIBE_OK, ""},
      {2, nullptr, nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT, "vocabulary"},
      {1, "hi <|en|>", nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT, "prompt"},
      {0, nullptr, "</s>", TRANSCRIBE_ERR_INVALID_ARGUMENT, "prefix"},
  };
  for (const Case& c : cases) {
    transcribe_run_params params;
    transcribe_run_params_init(&params);
    params.vocabulary = terms;
    params.n_vocabulary = c.n_terms;
    params.prompt = c.prompt;
    params.prefix = c.prefix;
    test::LogCapture log;
    EXPECT_EQ(sanitize_prompting(&model, params), c.status) << c.name;
    if (c.status != TRANSCRIBE_OK) {
      // The role in the message shows which of the three texts was refused, which the status alone
      // doesn't tell.
      EXPECT_TRUE(log.contains(std::string(c.name) + " contains the control token")) << log.dump();
    }
  }
}

}  // namespace
}  // namespace transcribe
