// Sessions, the offline run path, its parameter checks and the result getters.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/core/arch_ops.h"
#include "engine/include/transcribe.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/test_family.h"
#include "support/temp_dir.h"

namespace {

using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::TestModelSpec;
using velto::testing_support::TempDir;

// Each test gets its own directory, log capture, model and session; nothing is loaded until the
// test calls open().
class RunTest : public ::testing::Test {
 protected:
  // Has to come before any load, because the test model's architecture is found through the
  // registry's extra slot.
  void SetUp() override { velto::engine_testing::register_test_family(); }
  void TearDown() override {
    // The session goes before the model it points to, and the family is unregistered only when no
    // model uses it any more. Both frees accept null, so this also works when open() was not
    // called or stopped early.
    transcribe_session_free(session_);
    transcribe_model_free(model_);
    velto::engine_testing::unregister_test_family();
  }

  // Loads a test model (optionally edited) and opens a session on it.
  void open(const std::function<void(GgufBuilder&)>& edit = {}, TestModelSpec spec = {}) {
    GgufBuilder b;
    velto::engine_testing::fill_test_model(b, spec);
    // Runs after the standard contents are filled in, so a test states only what differs from
    // them.
    if (edit) edit(b);
    auto file = dir_.path() / "m.gguf";
    ASSERT_TRUE(b.write(file));
    // A failed assertion returns from this helper only, which is why it is void; the log is
    // printed to show the loader's reason.
    ASSERT_EQ(transcribe_model_load_file(file.c_str(), nullptr, &model_), TRANSCRIBE_OK) << log_.dump();
    ASSERT_EQ(transcribe_session_init(model_, nullptr, &session_), TRANSCRIBE_OK);
  }

  // Starts from the initialiser, which also sets struct_size, so tests change single fields of a
  // valid record.
  transcribe_run_params params() const {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return p;
  }

  // The samples are kept in a member, so a test can pass the same buffer again with a count of its
  // own.
  transcribe_status run(const transcribe_run_params* p, size_t n = 24) {
    samples_ = velto::engine_testing::random_values(n, 7);
    return transcribe_run(session_, samples_.data(), static_cast<int32_t>(samples_.size()), p);
  }

  // Fixture members are destroyed after TearDown, so the model file's directory still exists while
  // the model is freed.
  TempDir dir_;
  LogCapture log_;
  transcribe_model* model_ = nullptr;
  transcribe_session* session_ = nullptr;
  std::vector<float> samples_;
};

// One successful run read back through the result getters, with figures that follow from three
// frames of input.
TEST_F(RunTest, RunFillsEveryGetter) {
  open();
  transcribe_run_params p = params();
  p.language = "fr";
  ASSERT_EQ(run(&p), TRANSCRIBE_OK) << log_.dump();
  ASSERT_EQ(transcribe_n_tokens(session_), 3);  // 24 samples / 8 per frame
  EXPECT_EQ(transcribe_n_words(session_), 3);
  EXPECT_EQ(transcribe_n_segments(session_), 1);
  EXPECT_EQ(transcribe_n_speaker_segments(session_), 1);
  EXPECT_STREQ(transcribe_detected_language(session_), "fr");
  EXPECT_EQ(transcribe_returned_timestamp_kind(session_), TRANSCRIBE_TIMESTAMPS_TOKEN);
  // Each token's text is a single character here, so three tokens make three bytes.
  EXPECT_EQ(std::strlen(transcribe_full_text(session_)), 3u);
  EXPECT_STREQ(transcribe_full_text(session_), transcribe_raw_text(session_));

  transcribe_token tok;
  transcribe_token_init(&tok);
  ASSERT_EQ(transcribe_get_token(session_, 2, &tok), TRANSCRIBE_OK);
  // Each frame spans 10 ms, so the token at index 2 runs from 20 to 30 ms.
  EXPECT_EQ(tok.t0_ms, 20);
  EXPECT_EQ(tok.t1_ms, 30);
  EXPECT_GT(tok.p, 0.0f);
  EXPECT_LE(tok.p, 1.0f);
  EXPECT_EQ(std::string(tok.text), std::string(1, transcribe_full_text(session_)[2]));

  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(session_, 0, &seg), TRANSCRIBE_OK);
  // The only segment covers all three frames: 3 x 10 ms.
  EXPECT_EQ(seg.t1_ms, 30);
  EXPECT_EQ(seg.n_tokens, 3);
  EXPECT_EQ(seg.speaker_id, 3);
  EXPECT_STREQ(seg.text, transcribe_full_text(session_));

  transcribe_speaker_segment spk;
  transcribe_speaker_segment_init(&spk);
  ASSERT_EQ(transcribe_get_speaker_segment(session_, 0, &spk), TRANSCRIBE_OK);
  // NaN is unequal even to itself, so an equality check could not test for it.
  EXPECT_TRUE(std::isnan(spk.p));

  transcribe_word word;
  // The filler makes the check on `reserved` below meaningful: a zero there can only have been
  // written by the getter. struct_size is set afterwards, because the getter depends on it.
  std::memset(&word, 0x77, sizeof word);
  word.struct_size = sizeof word;
  ASSERT_EQ(transcribe_get_word(session_, 1, &word), TRANSCRIBE_OK);
  EXPECT_EQ(word.reserved, 0);
  // There are as many words as tokens, so the word at index 1 starts at token 1.
  EXPECT_EQ(word.first_token, 1);

  transcribe_timings t;
  transcribe_timings_init(&t);
  ASSERT_EQ(transcribe_get_timings(session_, &t), TRANSCRIBE_OK);
  // The load time varies from run to run, so only its lower bound is checked.
  EXPECT_GE(t.load_ms, 0.0f);
  EXPECT_EQ(t.mel_ms, 0.0f);
}

// An index without an entry is not an error for the getter: it answers OK and zeroes the record
// after struct_size.
TEST_F(RunTest, OutOfRangeIndexesLeaveRecordsCleared) {
  open();
  ASSERT_EQ(run(nullptr), TRANSCRIBE_OK);
  // The run yields one segment, so 0 is the only valid index. The values lie just below it, just
  // past it and far beyond.
  for (int32_t index : {-1, 1, 1000}) {
    SCOPED_TRACE(index);
    transcribe_segment seg;
    // Non-zero filler shows that the getter clears the record instead of leaving it untouched.
    std::memset(&seg, 0x33, sizeof seg);
    seg.struct_size = sizeof seg;
    EXPECT_EQ(transcribe_get_segment(session_, index, &seg), TRANSCRIBE_OK);
    transcribe_segment zero;
    // Zeroed with memset rather than by initialisation so that padding bytes are zero too; the
    // memcmp below compares the whole record.
    std::memset(&zero, 0, sizeof zero);
    zero.struct_size = sizeof zero;
    EXPECT_EQ(std::memcmp(&seg, &zero, sizeof seg), 0);
  }
}

TEST_F(RunTest, RunRecordSizes) {
  open();
  // 68 bytes reach spec_k_drafts; what lies beyond (vocabulary, prompt, prefix) reads as absent.
  std::vector<unsigned char> raw(sizeof(transcribe_run_params), 0xFF);
  transcribe_run_params p = params();
  // Only the first 68 bytes are valid. The rest stays 0xFF, so the pointers there would be
  // unusable if the run read them despite the stated size.
  std::memcpy(raw.data(), &p, 68);
  auto* rp = reinterpret_cast<transcribe_run_params*>(raw.data());
  rp->struct_size = 68;
  EXPECT_EQ(run(rp), TRANSCRIBE_OK) << log_.dump();
  // One byte below kMinRunParams.
  rp->struct_size = 67;
  EXPECT_EQ(run(rp), TRANSCRIBE_ERR_BAD_STRUCT);

  // Null parameters are the defaults.
  EXPECT_EQ(run(nullptr), TRANSCRIBE_OK);
  // The buffer is left from the run before and is valid, so the zero count alone causes the
  // refusal. The next line is the reverse: a good count with no samples.
  EXPECT_EQ(transcribe_run(session_, samples_.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(session_, nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// `edit` changes a default record. A null `message` means the log is not examined, only the
// status.
struct ValidationCase {
  const char* what;
  std::function<void(transcribe_run_params&)> edit;
  transcribe_status status;
  const char* message;
};

TEST_F(RunTest, ParameterChecks) {
  // A model with two languages, one translation pair, segment timestamps at most and no
  // optional features.
  open([](GgufBuilder& b) {
    // The lists are chosen so that each check can fail alone: "fr" is a target but not a source,
    // "de" a source but not a target, and only de to en is a pair.
    b.set_str_array("general.languages", {"en", "de"});
    b.set_str_array("stt.translation.target_languages", {"en", "fr"});
    b.set_str_array("stt.translation.pairs", {"de>en"});
    b.set_bool("stt.capability.translate", true);
    b.set_i32("stt.test.max_timestamps", 2);
  });
  // Static, because lambdas without captures can use it and the parameter record keeps a pointer
  // to it.
  static const char* const kVocabWithNull[] = {"ok", nullptr};
  const ValidationCase cases[] = {
      {"defaults", [](auto&) {}, TRANSCRIBE_OK, nullptr},
      {"task 3", [](auto& p) { p.task = 3; }, TRANSCRIBE_ERR_INVALID_ARGUMENT, nullptr},
      {"timestamps 5", [](auto& p) { p.timestamps = 5; }, TRANSCRIBE_ERR_INVALID_ARGUMENT, nullptr},
      {"pnc -1", [](auto& p) { p.pnc = -1; }, TRANSCRIBE_ERR_INVALID_ARGUMENT, nullptr},
      {"diarize 3", [](auto& p) { p.diarize = 3; }, TRANSCRIBE_ERR_INVALID_ARGUMENT, nullptr},
      {"timestamps none", [](auto& p) { p.timestamps = 0; }, TRANSCRIBE_OK, nullptr},
      {"timestamps segment", [](auto& p) { p.timestamps = 2; }, TRANSCRIBE_OK, nullptr},
      {"timestamps word", [](auto& p) { p.timestamps = 3; }, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS, nullptr},
      {"language in list", [](auto& p) { p.language = "de"; }, TRANSCRIBE_OK, nullptr},
      {"language outside list", [](auto& p) { p.language = "fr"; }, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, nullptr},
      {"empty language", [](auto& p) { p.language = ""; }, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, nullptr},
      {"translate by the pair",
       [](auto& p) {
         // Passes all three lookups: "de" as language, "en" as target and "de>en" as pair.
         p.task = 1;
         p.language = "de";
         p.target_language = "en";
       },
       TRANSCRIBE_OK, nullptr},
      {"translate outside the pairs",
       [](auto& p) {
         // "fr" is a listed target, so the refusal comes from the missing pair "de>fr".
         p.task = 1;
         p.language = "de";
         p.target_language = "fr";
       },
       TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, nullptr},
      {"target outside targets",
       [](auto& p) {
         // With no source language set the pair check would be skipped, so the target list alone
         // refuses this.
         p.task = 1;
         p.target_language = "de";
       },
       TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, nullptr},
      {"negative vocabulary count", [](auto& p) { p.n_vocabulary = -1; }, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "transcribe_run: vocabulary is NULL or n_vocabulary is negative"},
      {"vocabulary with a null entry",
       [](auto& p) {
         p.vocabulary = kVocabWithNull;
         // The count has to reach the second entry, the null one.
         p.n_vocabulary = 2;
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, "transcribe_run: vocabulary has a NULL entry"},
      {"empty prefix passes", [](auto& p) { p.prefix = ""; }, TRANSCRIBE_OK, nullptr},
      {"prefix without support", [](auto& p) { p.prefix = "x"; }, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "transcribe_run: this model does not support a transcript prefix (TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)"},
      {"instruct without support",
       [](auto& p) {
         p.task = 2;
         // A usable prompt leaves the missing feature as the only reason to refuse.
         p.prompt = "do";
       },
       TRANSCRIBE_ERR_UNSUPPORTED_TASK,
       "transcribe_run: this model does not support TRANSCRIBE_TASK_INSTRUCT (TRANSCRIBE_FEATURE_INSTRUCT)"},
      {"extension of an unknown type",
       [](auto& p) {
         // Static, because the record still points to the header after the lambda has returned.
         // The size of 16 is sufficient, so the type is what gets refused.
         static transcribe_ext_header ext{16, 0x41414141u, 0};
         p.ext = &ext;
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, nullptr},
      {"extension header too short",
       [](auto& p) {
         // The type is one the family accepts, so only the size, one byte under the 16-byte
         // header, is at fault.
         static transcribe_ext_header ext{15, velto::engine_testing::kTestExtType, 0};
         p.ext = &ext;
       },
       TRANSCRIBE_ERR_BAD_STRUCT, nullptr},
      {"accepted extension",
       [](auto& p) {
         static transcribe_ext_header ext{16, velto::engine_testing::kTestExtType, 0};
         p.ext = &ext;
       },
       TRANSCRIBE_OK, nullptr},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.what);
    transcribe_run_params p = params();
    c.edit(p);
    // Otherwise a message from an earlier case could satisfy this one.
    log_.clear();
    // All cases share one session, so this also shows that a refused run does not spoil the next.
    EXPECT_EQ(run(&p), c.status) << log_.dump();
    if (c.message) {
      EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
    }
  }
}

TEST_F(RunTest, InstructChecksOnAnInstructModel) {
  // Sets feature bits 3, 9 and 10. The cases that expect OK show that instruct runs and prefixes
  // are both supported, so the refusals below come from the rules for combining them.
  open([](GgufBuilder& b) { b.set_u32("stt.test.features", (1u << 9) | (1u << 10) | 0x8u); });
  const ValidationCase cases[] = {
      {"instruct with prompt",
       [](auto& p) {
         p.task = 2;
         p.prompt = "summarise";
       },
       TRANSCRIBE_OK, nullptr},
      {"instruct without prompt", [](auto& p) { p.task = 2; }, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "TRANSCRIBE_TASK_INSTRUCT requires a non-empty prompt"},
      {"instruct with empty target",
       [](auto& p) {
         p.task = 2;
         p.prompt = "x";
         // Empty but not null, which the instruct check treats as given.
         p.target_language = "";
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, "TRANSCRIBE_TASK_INSTRUCT does not take a target_language"},
      {"instruct with word timestamps",
       [](auto& p) {
         p.task = 2;
         p.prompt = "x";
         // The model offers timestamps down to tokens, so the general timestamp check passes and
         // the instruct rule has to catch this.
         p.timestamps = 3;
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, "TRANSCRIBE_TASK_INSTRUCT supports timestamps NONE or AUTO only"},
      {"instruct with prefix",
       [](auto& p) {
         p.task = 2;
         p.prompt = "x";
         // This model does accept a prefix, as the case after this one shows; it is refused only
         // together with the instruct task.
         p.prefix = "y";
       },
       TRANSCRIBE_ERR_INVALID_ARGUMENT, "a transcript prefix is not supported with TRANSCRIBE_TASK_INSTRUCT"},
      {"prefix with support", [](auto& p) { p.prefix = "y"; }, TRANSCRIBE_OK, nullptr},
      {"translate on a model without translation", [](auto& p) { p.task = 1; }, TRANSCRIBE_ERR_UNSUPPORTED_TASK,
       nullptr},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.what);
    transcribe_run_params p = params();
    c.edit(p);
    log_.clear();
    EXPECT_EQ(run(&p), c.status) << log_.dump();
    if (c.message) {
      EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
    }
  }
}

// Unsupported switches, vocabulary and context prompts do not stop a run; each leaves a warning.
TEST_F(RunTest, UnsupportedSwitchesAndVocabularyOnlyWarn) {
  open();
  static const char* const kTerms[] = {"alpha", "beta"};
  transcribe_run_params p = params();
  // 2 is ON and, on the next line, 1 is OFF. Both have to warn, while itn stays at its default and
  // must not be mentioned.
  p.pnc = 2;
  p.diarize = 1;
  p.vocabulary = kTerms;
  p.n_vocabulary = 2;
  p.prompt = "context";
  ASSERT_EQ(run(&p), TRANSCRIBE_OK) << log_.dump();
  EXPECT_TRUE(log_.contains("transcribe_run: caller requested pnc=ON but model 'velto_test' (variant 'tiny') "
                            "does not support pnc control; output will use the model's default behavior. Use "
                            "transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC) to pre-check.",
                            TRANSCRIBE_LOG_WARN))
      << log_.dump();
  EXPECT_TRUE(log_.contains("caller requested diarize=OFF", TRANSCRIBE_LOG_WARN));
  EXPECT_FALSE(log_.contains("caller requested itn"));
  // Counted rather than just found, so a repeated warning would fail the test.
  EXPECT_EQ(log_.count("does not support vocabulary; ignoring 2 term(s)"), 1u) << log_.dump();
  EXPECT_TRUE(log_.contains("has no context-prompt slot; ignoring prompt", TRANSCRIBE_LOG_WARN));
}

// Whatever way the family's run fails, the caller gets a status and the session is left without
// per-run objects.
TEST_F(RunTest, FamilyFailuresAreContained) {
  struct FailureCase {
    const char* behavior;
    transcribe_status status;
    const char* message;
  };
  const FailureCase cases[] = {
      {"throw", TRANSCRIBE_ERR_BACKEND, "transcribe_run: caught backend exception: test family asked to throw"},
      {"bad_alloc", TRANSCRIBE_ERR_OUT_OF_MEMORY, "transcribe_run: out of memory"},
      {"fail", TRANSCRIBE_ERR_OUTPUT_TRUNCATED, nullptr},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.behavior);
    TestModelSpec spec;
    spec.run_behavior = c.behavior;
    // Each case needs a model with its own behaviour. Both pointers are nulled after freeing, so
    // TearDown does not free them again if open() stops early.
    transcribe_session_free(session_);
    transcribe_model_free(model_);
    session_ = nullptr;
    model_ = nullptr;
    open({}, spec);
    log_.clear();
    EXPECT_EQ(run(nullptr), c.status);
    if (c.message) {
      EXPECT_TRUE(log_.contains(c.message, TRANSCRIBE_LOG_ERROR)) << log_.dump();
    }
    // The per-run objects are gone even after the failure.
    EXPECT_EQ(session_->sched, nullptr);
    EXPECT_EQ(session_->compute_ctx, nullptr);
    // The result was reset before the family was called, so a failed run shows no tokens.
    EXPECT_EQ(transcribe_n_tokens(session_), 0);
  }
}

TEST_F(RunTest, RunWhileStreamingIsRefusedAndLeavesTheStream) {
  open();
  // Set by hand, because this family offers no streams.
  session_->stream_state = transcribe::kStreamStreaming;
  session_->committed = "kept";
  EXPECT_EQ(run(nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(session_->stream_state, transcribe::kStreamStreaming);
  // The committed text survives only because the refusal comes before the result is reset.
  EXPECT_EQ(session_->committed, "kept");
  // Back to idle before the fixture frees the session.
  session_->stream_state = transcribe::kStreamIdle;
}

TEST_F(RunTest, SessionParameterChecks) {
  open();
  struct SessionCase {
    const char* what;
    size_t size;
    int32_t n_threads, kv_type, context_limit;
    transcribe_status status;
  };
  // 24 includes context_limit and 15 is one byte under the minimum. A 16-byte record ends after
  // kv_type, so its context limit of -5 is not read and the default applies.
  const SessionCase cases[] = {
      {"defaults", 24, 0, 0, 0, TRANSCRIBE_OK},
      {"size 15", 15, 0, 0, 0, TRANSCRIBE_ERR_BAD_STRUCT},
      {"negative threads", 24, -1, 0, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"kv type 3", 24, 0, 3, 0, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"negative context limit", 24, 0, 0, -5, TRANSCRIBE_ERR_INVALID_ARGUMENT},
      {"context limit beyond a 16-byte record", 16, 2, 1, -5, TRANSCRIBE_OK},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.what);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.struct_size = c.size;
    sp.n_threads = c.n_threads;
    sp.kv_type = c.kv_type;
    sp.context_limit = c.context_limit;
    // Any non-null value will do: it shows that the call overwrites the output pointer, on failure
    // as well. It is not dereferenced, since the call clears it first.
    transcribe_session* s = reinterpret_cast<transcribe_session*>(&sp);
    EXPECT_EQ(transcribe_session_init(model_, &sp, &s), c.status);
    if (c.status == TRANSCRIBE_OK) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->n_threads, c.n_threads);
      // Zero in both accepted cases: once because it was passed, once because the default stood in
      // for the unread -5.
      EXPECT_EQ(s->context_limit, 0);
    } else {
      EXPECT_EQ(s, nullptr);
    }
    transcribe_session_free(s);
  }
}

TEST_F(RunTest, TimingsWithoutModelReportNoLoadTime) {
  open();
  transcribe_session* s = nullptr;
  // A second session, so the fixture's own keeps its model for TearDown.
  ASSERT_EQ(transcribe_session_init(model_, nullptr, &s), TRANSCRIBE_OK);
  // The load time belongs to the model, so without one it has to read as zero, while the session's
  // own times are still reported. The model itself stays with the fixture.
  s->model = nullptr;
  s->mel_us = 1500;
  transcribe_timings t;
  transcribe_timings_init(&t);
  ASSERT_EQ(transcribe_get_timings(s, &t), TRANSCRIBE_OK);
  EXPECT_EQ(t.load_ms, 0.0f);
  // Times are kept in microseconds and reported in milliseconds: 1500 becomes 1.5.
  EXPECT_FLOAT_EQ(t.mel_ms, 1.5f);
  // One byte below kMinTimings.
  t.struct_size = 23;
  EXPECT_EQ(transcribe_get_timings(s, &t), TRANSCRIBE_ERR_BAD_STRUCT);
  transcribe_session_free(s);
}

TEST_F(RunTest, StreamsAreNotOfferedByThisFamily) {
  open();
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, &sp), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  // An out-of-range policy is reported in preference to the missing stream support, so the
  // parameter check has to come first.
  sp.commit_policy = 3;
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, &sp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // With struct_size 16 the policy beyond it is not read.
  sp.struct_size = 16;
  // The policy is still 3, yet the answer is again NOT_IMPLEMENTED, which shows that the field was
  // left unread.
  EXPECT_EQ(transcribe_stream_begin(session_, nullptr, &sp), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(transcribe_stream_feed(session_, samples_.data(), 4, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // No begin succeeded, so there is no stream to finish.
  EXPECT_EQ(transcribe_stream_finalize(session_, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Returns no status; the test only requires that a reset without a stream can be called.
  transcribe_stream_reset(session_);
}

}  // namespace
