// The streaming driver over a scripted test-only streaming family: every feed replaces the
// hypothesis with the next scripted one, so committed and tentative text can be checked exactly.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/arch_ops.h"
#include "engine/core/model.h"
#include "engine/testing/log_capture.h"

using velto::engine_testing::LogCapture;

namespace {

// One scripted outcome of a feed or of finalize. The defaults describe a successful step with an
// empty text and no hints; no_result makes a successful step leave the session's result as it was.
struct Step {
  std::string text;
  std::vector<std::string> tokens;  // token texts (commit hints count them)
  int32_t final_tokens = 0;
  int32_t final_words = 0;
  bool no_result = false;
  transcribe_status status = TRANSCRIBE_OK;
};

Step hyp(std::string text, std::vector<std::string> tokens = {}, int32_t final_tokens = 0, int32_t final_words = 0) {
  Step s;
  s.text = std::move(text);
  s.tokens = std::move(tokens);
  s.final_tokens = final_tokens;
  s.final_words = final_words;
  return s;
}

// Only the status matters here, because the hooks return it before they apply the step.
Step failing(transcribe_status st) {
  Step s;
  s.status = st;
  return s;
}

// Derives from the real session so that the hooks can cast the driver's pointer back and reach the
// script. The script fields lie outside the base class, so they survive a new begin on the same
// session.
struct ScriptSession : transcribe_session {
  std::vector<Step> feeds;
  Step final_step;
  size_t next = 0;
  transcribe_status begin_status = TRANSCRIBE_OK;
  bool reset_throws = false;
  int resets = 0;
  // What stream_begin received.
  std::string got_language;
  const char* got_language_ptr = nullptr;
  std::vector<std::string> got_vocabulary;
  const void* got_ext = nullptr;
};

// Replaces the whole result, as a family does that decodes its hypothesis anew. The segment hint
// at index 0 is left alone, so these tests drive commits through words and tokens.
void apply(transcribe_session* s, const Step& step) {
  if (step.no_result) return;
  s->text = step.text;
  s->has_result = true;
  s->tokens.clear();
  for (const std::string& t : step.tokens) {
    transcribe::TokenResult r;
    r.text = t;
    s->tokens.push_back(r);
  }
  // One blank word per token, so a word hint is measured against the token count: final_words of 2
  // with two tokens means that all words are final.
  s->words.assign(step.tokens.size(), transcribe::WordResult{});
  s->commit_hints[1] = step.final_words;
  s->commit_hints[2] = step.final_tokens;
}

// Stores both the language pointer and a copy of its text, so a test can check what was passed and
// also whose memory it was.
transcribe_status script_begin(transcribe_session* s, const transcribe_run_params* p, const transcribe_stream_params*) {
  auto* ss = static_cast<ScriptSession*>(s);
  ss->got_language_ptr = p->language;
  // Building a std::string from a null pointer is undefined, so null gets a visible marker
  // instead.
  ss->got_language = p->language != nullptr ? p->language : "(null)";
  ss->got_vocabulary.clear();
  for (int32_t i = 0; i < p->n_vocabulary; ++i) ss->got_vocabulary.emplace_back(p->vocabulary[i]);
  ss->got_ext = p->ext;
  return ss->begin_status;
}

transcribe_status script_feed(transcribe_session* s, const float*, int32_t, transcribe_stream_update* u) {
  auto* ss = static_cast<ScriptSession*>(s);
  // The cursor advances even when the step fails. A feed beyond the end of the script throws
  // std::out_of_range rather than reading past the vector.
  const Step& step = ss->feeds.at(ss->next++);
  // Returning before apply keeps the previous text, tokens and hints in place, and leaves the
  // update record untouched.
  if (step.status != TRANSCRIBE_OK) return step.status;
  apply(s, step);
  // An arbitrary mark that the finalize test looks for: it expects 500 under policy 0, and 0 under
  // policy 1, where nothing may be committed yet.
  if (u != nullptr) u->audio_committed_ms = 500;
  return TRANSCRIBE_OK;
}

transcribe_status script_finalize(transcribe_session* s, transcribe_stream_update*) {
  auto* ss = static_cast<ScriptSession*>(s);
  if (ss->final_step.status != TRANSCRIBE_OK) return ss->final_step.status;
  apply(s, ss->final_step);
  return TRANSCRIBE_OK;
}

// Counts the call before it may throw, so a failed teardown is included in resets.
void script_reset(transcribe_session* s) {
  auto* ss = static_cast<ScriptSession*>(s);
  ++ss->resets;
  if (ss->reset_throws) throw std::runtime_error("teardown went wrong");
}

// Accepts a single extension type, and only for mode 1; BeginRefusals passes this type once and a
// different one once.
bool script_supports_ext(const transcribe_model*, int32_t mode, uint32_t fourcc) {
  return mode == 1 && fourcc == 0x54534554;
}

transcribe_arch_ops make_ops(const char* name) {
  transcribe_arch_ops ops{};
  ops.name = name;
  ops.stream_begin = script_begin;
  ops.stream_feed = script_feed;
  ops.stream_finalize = script_finalize;
  ops.stream_reset = script_reset;
  ops.supports_ext = script_supports_ext;
  return ops;
}

// The name is absent from native_commit_mode's table, so the mode is 0 and commits come from
// agreement between hypotheses.
const transcribe_arch_ops kAgreementOps = make_ops("velto_stream_test");
// Borrows a name that the table maps to mode 2, so the same scripted hooks run through
// stable_from_hints instead.
const transcribe_arch_ops kNativeOps = make_ops("parakeet");

// Owns one model and one session at a time through raw pointers. use replaces both, which lets a
// table-driven test start each case with a fresh state and a different family.
class StreamDriver : public testing::Test {
 public:
  void SetUp() override { use(&kAgreementOps); }
  void TearDown() override {
    delete session_;
    delete model_;
  }
  void use(const transcribe_arch_ops* ops) {
    // The session goes first because it points to the model. On the first call both pointers are
    // null, and deleting null does nothing.
    delete session_;
    delete model_;
    model_ = new transcribe_model();
    model_->ops = ops;
    model_->capabilities.supports_streaming = true;
    session_ = new ScriptSession();
    session_->model = model_;
  }
  // Passes no run parameters. An agreement of 0 stands for the default of three hypotheses, while
  // 1 commits each hypothesis at once.
  transcribe_status begin(int32_t policy = 0, int32_t agreement = 0) {
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.commit_policy = policy;
    sp.stable_prefix_agreement_n = agreement;
    return transcribe_stream_begin(session_, nullptr, &sp);
  }
  transcribe_status feed(transcribe_stream_update* u = nullptr) {
    return transcribe_stream_feed(session_, samples_.data(), static_cast<int32_t>(samples_.size()), u);
  }
  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  transcribe_stream_text text() const {
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    EXPECT_EQ(transcribe_stream_get_text(session_, &t), TRANSCRIBE_OK);
    return t;
  }
  std::string committed() const { return std::string(text().committed, text().committed_len); }
  std::string tentative() const { return std::string(text().tentative, text().tentative_len); }

  transcribe_model* model_ = nullptr;
  ScriptSession* session_ = nullptr;
  // The content is irrelevant, since script_feed ignores the samples; the driver just needs a
  // valid buffer.
  std::vector<float> samples_ = std::vector<float>(160, 0.0f);
};

}  // namespace

// With N = 3 the third feed commits "hello wor", the oldest text and a prefix of the other two. At
// the fourth that entry has dropped out, "hello world th" is the oldest, and the committed text
// grows to it.
TEST_F(StreamDriver, AgreementCommitsTheCommonPrefixOfTheLastN) {
  struct Expect {
    std::string hypothesis, committed, tentative;
  };
  struct Case {
    const char* name;
    int32_t n;
    std::vector<Expect> feeds;
  };
  // In the character case the two texts share four bytes, "caf" and the lead byte 0xC3. Byte 4 is
  // a continuation byte, so the cut moves back to 3 and no half character is committed.
  const Case cases[] = {
      {"three hypotheses (N=0 means 3)",
       0,
       {{"hello wor", "", "hello wor"},
        {"hello world th", "", "hello world th"},
        {"hello world the", "hello wor", "ld the"},
        {"hello world then", "hello world th", "en"}}},
      {"one hypothesis commits everything", 1, {{"a b", "a b", ""}, {"a b c", "a b c", ""}}},
      {"cut back to a character start",
       2,
       {{"caf\xc3\xa9 au", "", "caf\xc3\xa9 au"}, {"caf\xc3\xa8s", "caf", "\xc3\xa8s"}}},
      {"revision inside the committed part", 1, {{"hello world", "hello world", ""},
                                                 {"hullo world again", "hello world", " again"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new session for each case, so neither history nor committed text carries over from
    // the one before.
    use(&kAgreementOps);
    for (const Expect& e : c.feeds) session_->feeds.push_back(hyp(e.hypothesis));
    ASSERT_EQ(begin(0, c.n), TRANSCRIBE_OK);
    for (const Expect& e : c.feeds) {
      SCOPED_TRACE(e.hypothesis);
      ASSERT_EQ(feed(), TRANSCRIBE_OK);
      EXPECT_EQ(committed(), e.committed);
      EXPECT_EQ(tentative(), e.tentative);
      // The full text follows the newest hypothesis even where it disagrees with what was
      // committed.
      EXPECT_EQ(std::string(text().text), e.hypothesis);
    }
  }
}

// Committed text is a promise to the caller, so a final text that revises it cannot replace it;
// the caller still finds the revision in the full text.
TEST_F(StreamDriver, FinalizeCommitsTheFinalTextOnlyWhenItExtendsTheCommittedText) {
  struct Case {
    const char* name;
    int32_t policy;
    std::string final_text, want_committed;
  };
  const Case cases[] = {
      {"extends", 0, "one two three", "one two three"},
      {"revised", 0, "uno two three", "one two"},
      {"commit nothing before finalize", 1, "uno dos", "uno dos"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(&kAgreementOps);
    session_->feeds = {hyp("one two")};
    session_->final_step = hyp(c.final_text);
    // Agreement 1 commits "one two" on the first feed, which gives finalize something to extend or
    // contradict. Under policy 1 nothing is committed, so the final text is taken whole.
    ASSERT_EQ(begin(c.policy, 1), TRANSCRIBE_OK);
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(feed(&u), TRANSCRIBE_OK);
    EXPECT_EQ(committed(), c.policy == 1 ? "" : "one two");
    EXPECT_EQ(u.audio_committed_ms, c.policy == 1 ? 0 : 500);
    ASSERT_EQ(transcribe_stream_finalize(session_, &u), TRANSCRIBE_OK);
    EXPECT_TRUE(u.is_final);
    EXPECT_EQ(committed(), c.want_committed);
    EXPECT_EQ(tentative(), "");
    // Holds for the revised case too: the offset is 13, the length of "uno two three", although
    // the committed text has only 7 bytes.
    EXPECT_EQ(text().committed_bytes_in_text, c.final_text.size());
    EXPECT_EQ(session_->stream_state, transcribe::kStreamFinalized);
  }
}

// Each case feeds one step and checks how far the hints alone carry the commit; no second
// hypothesis is needed, unlike with agreement.
TEST_F(StreamDriver, NativeCommitHints) {
  struct Case {
    const char* name;
    Step step;
    std::string want;
  };
  // In the diverging case text and token share "na" and the byte 0xC3, three bytes in all. The cut
  // falls inside the character and goes back to 2, which leaves "na".
  const Case cases[] = {
      {"first token without its leading space", hyp("hello world", {" hello", " world"}, 1), "hello"},
      {"token prefix matches", hyp(" hello world", {" hello", " world"}, 1), " hello"},
      {"hint beyond the token count", hyp("hello world", {"hello", " world"}, 9), "hello world"},
      {"token text diverges inside a character",
       hyp("na\xc3\xafve", {"na\xc3\xae"}, 1), "na"},
      {"all words final", hyp("a b", {"a", " b"}, 0, 2), "a b"},
      {"some words final", hyp("a b", {"a", " b"}, 0, 1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(&kNativeOps);
    session_->feeds = {c.step};
    ASSERT_EQ(begin(), TRANSCRIBE_OK);
    ASSERT_EQ(feed(), TRANSCRIBE_OK);
    EXPECT_EQ(committed(), c.want);
  }
}

// The revision counts visible changes, not feeds: "a" makes it 1, the repeated "a" keeps it at 1,
// and "a b" makes it 2.
TEST_F(StreamDriver, RevisionAndChangeFlags) {
  session_->feeds = {hyp("a"), hyp("a"), hyp("a b")};
  ASSERT_EQ(begin(0, 1), TRANSCRIBE_OK);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(feed(&u), TRANSCRIBE_OK);
  EXPECT_TRUE(u.result_changed);
  EXPECT_TRUE(u.committed_changed);
  EXPECT_EQ(u.revision, 1);
  ASSERT_EQ(feed(&u), TRANSCRIBE_OK);  // nothing changed
  EXPECT_FALSE(u.result_changed);
  EXPECT_FALSE(u.committed_changed);
  EXPECT_EQ(u.revision, 1);
  // A 40-byte record: the flags beyond it are never written.
  struct {
    // The guard gives a write past the end of the record somewhere harmless to land.
    transcribe_stream_update u;
    unsigned char guard[8];
  } small;
  std::memset(&small, 0xAB, sizeof small);
  // Must follow the memset, which would otherwise overwrite the size. At 40 both size checks in
  // update_stream_record fail, so the two flags stay unwritten.
  small.u.struct_size = 40;
  ASSERT_EQ(feed(&small.u), TRANSCRIBE_OK);
  EXPECT_TRUE(small.u.result_changed);
  EXPECT_EQ(small.u.revision, 2);
  unsigned char beyond[2];
  // Copies raw bytes because reading a bool that holds 0xAB would be undefined.
  std::memcpy(beyond, reinterpret_cast<unsigned char*>(&small.u) + 40, 2);
  EXPECT_EQ(beyond[0], 0xAB);
  EXPECT_EQ(beyond[1], 0xAB);
}

// Each case starts from valid parameters and changes one thing, so the status can be traced to
// that change. The setup also receives the fixture, for cases that alter the model or the session.
TEST_F(StreamDriver, BeginRefusals) {
  struct Case {
    const char* name;
    std::function<void(transcribe_run_params&, transcribe_stream_params&, StreamDriver&)> setup;
    transcribe_status want;
  };
  // The first byte is 8 and the others are zero, so on a little-endian machine the leading size
  // field reads 8, less than the 16 bytes of the header below.
  static const unsigned char kShortExt[16] = {8};
  // Static storage lets the lambdas name these objects without capturing them. They differ only in
  // type: the first is the one script_supports_ext accepts.
  static const struct {
    size_t size;
    uint32_t type;
    uint32_t pad;
  } kGoodExt{16, 0x54534554, 0}, kOtherExt{16, 0x41414141, 0};
  const Case cases[] = {
      {"short run params", [](auto& rp, auto&, auto&) { rp.struct_size = 60; }, TRANSCRIBE_ERR_BAD_STRUCT},
      {"short stream params", [](auto&, auto& sp, auto&) { sp.struct_size = 12; }, TRANSCRIBE_ERR_BAD_STRUCT},
      {"policy 3", [](auto&, auto& sp, auto&) { sp.commit_policy = 3; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"policy 3 beyond a 16-byte record",
       [](auto&, auto& sp, auto&) {
         // A record of 16 bytes ends before the policy field, so the bad value must be ignored;
         // the next case extends the size to 20 and the same value is refused.
         sp.commit_policy = 3;
         sp.struct_size = 16;
       },
       TRANSCRIBE_OK},
      {"policy 3 in a 20-byte record",
       [](auto&, auto& sp, auto&) {
         sp.commit_policy = 3;
         sp.struct_size = 20;
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"agreement 33", [](auto&, auto& sp, auto&) { sp.stable_prefix_agreement_n = 33; },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"cannot stream",
       [](auto&, auto&, StreamDriver& t) { t.model_->capabilities.supports_streaming = false; },
       TRANSCRIBE_ERR_NOT_IMPLEMENTED},
      {"translate", [](auto& rp, auto&, auto&) { rp.task = TRANSCRIBE_TASK_TRANSLATE; },
       TRANSCRIBE_ERR_UNSUPPORTED_TASK},
      {"prefix",
       [](auto& rp, auto&, StreamDriver& t) {
         // The model declares the feature, so the refusal must come from streaming itself and not
         // from a missing capability.
         t.model_->features |= uint64_t{1} << TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX;
         rp.prefix = "earlier text";
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"short ext header", [](auto&, auto& sp, auto&) { sp.ext = kShortExt; }, TRANSCRIBE_ERR_BAD_STRUCT},
      {"unknown ext", [](auto&, auto& sp, auto&) { sp.ext = &kOtherExt; }, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"known ext", [](auto&, auto& sp, auto&) { sp.ext = &kGoodExt; }, TRANSCRIBE_OK},
      {"family refuses", [](auto&, auto&, StreamDriver& t) { t.session_->begin_status = TRANSCRIBE_ERR_BACKEND; },
       TRANSCRIBE_ERR_BACKEND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use(&kAgreementOps);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    c.setup(rp, sp, *this);
    LogCapture log;
    EXPECT_EQ(transcribe_stream_begin(session_, &rp, &sp), c.want);
    // A refusal by the driver leaves the session idle. Once the family has been asked, its refusal
    // marks the stream as failed and its status is kept.
    const int32_t want_state = c.want == TRANSCRIBE_OK                 ? transcribe::kStreamStreaming
                               : c.want == TRANSCRIBE_ERR_BACKEND      ? transcribe::kStreamFailed
                                                                       : transcribe::kStreamIdle;
    EXPECT_EQ(session_->stream_state, want_state);
    if (c.want == TRANSCRIBE_ERR_BACKEND) {
      EXPECT_EQ(session_->stream_status, TRANSCRIBE_ERR_BACKEND);
    }
    if (std::string(c.name) == "prefix") {
      EXPECT_TRUE(log.contains("transcribe_stream_begin: a transcript prefix is not accepted for streaming",
                               TRANSCRIBE_LOG_ERROR));
    }
  }
  EXPECT_EQ(transcribe_stream_begin(nullptr, nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  use(&kAgreementOps);
  ASSERT_EQ(begin(), TRANSCRIBE_OK);
  EXPECT_EQ(begin(), TRANSCRIBE_ERR_INVALID_ARGUMENT);  // already streaming
}

// The caller may free or reuse its strings after begin, while a family may read them during later
// feeds, so the pointers handed on must refer to the session's own copies.
TEST_F(StreamDriver, FamilyGetsParametersThatLiveInTheSession) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  std::string lang = "en";
  // The empty entry is there to be dropped: the family should see two terms, not three.
  const char* vocab[] = {"Velto", "", "ggml"};
  rp.language = lang.c_str();
  rp.vocabulary = vocab;
  rp.n_vocabulary = 3;
  model_->features |= uint64_t{1} << TRANSCRIBE_FEATURE_VOCABULARY;
  ASSERT_EQ(transcribe_stream_begin(session_, &rp, nullptr), TRANSCRIBE_OK);
  lang = "xx";  // the caller's buffer changes after begin
  EXPECT_EQ(session_->got_language, "en");
  // This is the check on ownership; got_language was copied during begin and would read "en"
  // either way.
  EXPECT_EQ(session_->got_language_ptr, session_->stream_language.c_str());
  EXPECT_EQ(session_->got_vocabulary, (std::vector<std::string>{"Velto", "ggml"}));
  EXPECT_EQ(session_->got_ext, nullptr);
}

// Takes one session through idle, streaming, finalized, streaming again, failed and back to idle,
// trying calls that the current state forbids on the way.
TEST_F(StreamDriver, StateMachine) {
  // Before any result: three empty texts.
  auto t = text();
  // EXPECT_STREQ fails on a null pointer, so this also requires the texts to be non-null before
  // any result.
  EXPECT_STREQ(t.text, "");
  EXPECT_STREQ(t.committed, "");
  EXPECT_EQ(t.committed_bytes_in_text, 0u);

  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  EXPECT_EQ(feed(&u), TRANSCRIBE_ERR_INVALID_ARGUMENT);  // idle
  // The session is still idle, yet the status differs from the call above: the record's size is
  // checked before the state.
  u.struct_size = 30;
  EXPECT_EQ(feed(&u), TRANSCRIBE_ERR_BAD_STRUCT);

  session_->feeds = {hyp("x y"), failing(TRANSCRIBE_ERR_BACKEND)};
  session_->final_step = hyp("x y z");
  ASSERT_EQ(begin(0, 1), TRANSCRIBE_OK);
  // A refused call still clears a well-sized record.
  transcribe_stream_update_init(&u);
  u.revision = 77;
  // Null samples with a positive count are refused before the family is called, so the script does
  // not advance and the next feed still gets "x y".
  EXPECT_EQ(transcribe_stream_feed(session_, nullptr, 4, &u), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(u.revision, 0);
  ASSERT_EQ(feed(), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_finalize(session_, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(feed(), TRANSCRIBE_ERR_INVALID_ARGUMENT);  // finalized
  EXPECT_EQ(committed(), "x y z");

  // Beginning again starts from a cleared result and history.
  session_->next = 1;
  ASSERT_EQ(begin(), TRANSCRIBE_OK);
  EXPECT_EQ(committed(), "");
  EXPECT_FALSE(session_->has_result);
  EXPECT_TRUE(session_->hypothesis_history.empty());
  EXPECT_EQ(feed(), TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(session_->stream_state, transcribe::kStreamFailed);
  EXPECT_EQ(session_->stream_status, TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(transcribe_stream_finalize(session_, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  // A reset whose family teardown throws changes nothing.
  session_->reset_throws = true;
  LogCapture log;
  transcribe_stream_reset(session_);
  EXPECT_EQ(session_->stream_state, transcribe::kStreamFailed);
  EXPECT_TRUE(log.contains("transcribe_stream_reset: caught backend exception during teardown: teardown went wrong",
                           TRANSCRIBE_LOG_WARN));
  session_->reset_throws = false;
  // Set by hand to show that a successful reset clears it, after the one that threw left the state
  // alone.
  session_->aborted = true;
  transcribe_stream_reset(session_);
  EXPECT_EQ(session_->stream_state, transcribe::kStreamIdle);
  EXPECT_FALSE(session_->aborted);
  // Counts the reset that threw and the one that worked; neither begin nor finalize called the
  // hook.
  EXPECT_EQ(session_->resets, 2);
  // Passes if the call simply returns.
  transcribe_stream_reset(nullptr);
}
