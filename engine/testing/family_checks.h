#pragma once
// The checks every family's tests make the same way, as GoogleTest expectations: a written test
// model loaded with a session, a table of broken files refused at load, a batch that equals its
// single runs, and a numpy reference run beside the engine.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/arch_ops.h"
#include "engine/core/model.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "support/temp_dir.h"

namespace velto::engine_testing {

// A family's valid test file, as its test-model writer fills a builder.
using FillModel = std::function<void(GgufBuilder&)>;

// A test model written by `fill` into a folder of its own and loaded with a session; a load that
// fails is a failed expectation (the tests of broken files use expect_load_refusals). `Session`
// and `Model` are the family's records, for tests that look inside them.
template <class Session = transcribe_session, class Model = transcribe_model>
class FamilyFixture {
 public:
  explicit FamilyFixture(const FillModel& fill, const SessionChoice& choice = {}) {
    status_ = write_and_load(fill, file(), &loaded_, choice);
    EXPECT_EQ(status_, TRANSCRIBE_OK) << "the test model did not load";
  }

  transcribe_status status() const { return status_; }
  std::filesystem::path file() const { return dir_.path() / "model.gguf"; }
  const LoadedModel& loaded() const { return loaded_; }
  transcribe_session* session() const { return loaded_.session.get(); }
  transcribe_model* model() const { return loaded_.model.get(); }
  Session* s() const { return static_cast<Session*>(loaded_.session.get()); }
  const Model* m() const { return static_cast<const Model*>(loaded_.model.get()); }

 private:
  velto::testing_support::TempDir dir_;
  LoadedModel loaded_;
  transcribe_status status_ = TRANSCRIBE_ERR_FILE_NOT_FOUND;
};

// Fills a builder with `fill`, writes it to `path` and loads it with a session (file not found
// when the file cannot be written).
transcribe_status write_and_load(const FillModel& fill, const std::filesystem::path& path, LoadedModel* out,
                                 const SessionChoice& choice = {});

// One broken file: the family's valid file changed by `change`, which loading must refuse with
// `status` after logging `message` (a part of the line).
struct LoadRefusal {
  const char* what;
  std::function<void(GgufBuilder&)> change;
  const char* message;
  transcribe_status status = TRANSCRIBE_ERR_GGUF_LOAD;
  // Bytes cut from the end of the written file's tensor data (0: the file stays whole).
  uint64_t cut_tensor_bytes = 0;
  // A change to the written file's bytes, for a damage the writer cannot make (a NUL byte inside
  // a key, a string or a tensor name); null: none.
  std::function<void(std::string&)> patch = nullptr;
};

// Writes and loads every case's file: each load gives its status, hands out no model and logs
// its message. Failures name the case.
void expect_load_refusals(const FillModel& fill, std::span<const LoadRefusal> cases);

// The utterances of one batch; an empty one is passed as null samples (a missing utterance).
struct BatchCase {
  const char* what;
  std::vector<const std::vector<float>*> items;
};

struct BatchComparison {
  // The family's run_batch slot.
  transcribe_status (*run_batch)(transcribe_session*, const float* const*, const int32_t*, int32_t,
                                 const transcribe_run_params*) = nullptr;
  // The run parameters of every run; null: the defaults.
  const transcribe_run_params* params = nullptr;
  // Optional: the session's output the family keeps per run (logits, log-probabilities). After a
  // batch without a missing utterance it holds one block per utterance, each of the same size;
  // the leading values of utterance i's block must equal its single run's output.
  std::function<const std::vector<float>&(const transcribe_session*)> output = nullptr;
  double tolerance = 1e-4;
  // A single run may refuse its utterance (a prompt the context cannot hold): the batch must
  // then give that utterance the same status and no result, and transcribe the others.
  bool refusals = false;
  // A single run may end at its budget or on a repetition (truncated, repetition) with its text
  // kept, as random weights do: the batch must give that utterance the same status and text.
  bool cut_short = false;
};

// Runs each case's utterances alone through transcribe_run (each must succeed with some raw
// text, or with `refusals` may be refused, or with `cut_short` end early), then together through
// the run_batch slot, which must return 0 and leave one result per utterance in order: a missing
// one with status 1, a refused one with its single run's status and no result, every other with
// its single run's status, raw and full text, token ids and times, segments (text, times and
// speaker), and, with `output`, its block of the batch's output.
void expect_batch_equals_single(transcribe_session* session, std::span<const BatchCase> cases,
                                const BatchComparison& how);

// One row of a budget table: utterances whose decodes never end by themselves, and the tokens each
// must decode before its budget cuts it.
struct BudgetCase {
  const char* what;
  std::vector<int32_t> samples;  // one utterance: a single run; more: one batch
  int32_t budget;
  const transcribe_run_params* params = nullptr;  // null: the defaults
};

struct BudgetRuns {
  // The family's run_batch slot.
  transcribe_status (*run_batch)(transcribe_session*, const float* const*, const int32_t*, int32_t,
                                 const transcribe_run_params*) = nullptr;
  const char* label = nullptr;  // a single run's log prefix ("granite run")
  // The test signal of `n` samples for the utterance of seed `seed` (1, 2, ... in a row).
  std::function<std::vector<float>(int32_t n, uint32_t seed)> audio;
  // The never-ending answer, one token a piece as its raw text reads: its first pieces, then the
  // pieces it repeats.
  std::vector<std::string> head;
  std::vector<std::string> cycle;
  // Whether the last batch took the lock-step path rather than one utterance after another, and
  // what clears that sign before each batch (the batched cache a family keeps between calls).
  std::function<bool(const transcribe_session*)> lock_step;
  std::function<void(transcribe_session*)> forget_lock_step;
};

// The tokens of `raw` read as `head`'s pieces and then `cycle`'s again and again, one token a piece
// (the last one may stop anywhere in the cycle); -1 when `raw` is not such a text.
int64_t looped_tokens(const std::string& raw, const std::vector<std::string>& head,
                      const std::vector<std::string>& cycle);

// The lock-step sign of a family whose session keeps its batched cache in `kv_batched` and the
// batch size it was made for in `kv_batched_n`.
template <class Session>
void watch_batched_cache(BudgetRuns& how) {
  how.lock_step = [](const transcribe_session* s) { return static_cast<const Session*>(s)->kv_batched_n > 0; };
  how.forget_lock_step = [](transcribe_session* s) {
    auto* family = static_cast<Session*>(s);
    family->kv_batched.release();
    family->kv_batched_n = 0;
  };
}

// Reads each case's budget off the family's own runs, the repetition guard being off: one
// utterance runs alone through transcribe_run, which must end with status 18 and log "<label>:
// output truncated at <budget> tokens"; more run together through run_batch, which must take the
// lock-step path and end each utterance with status 18. Every utterance's raw text must hold
// `budget` tokens. Failures name the case and the utterance.
void expect_decodes_to_budget(transcribe_session* session, std::span<const BudgetCase> cases, const BudgetRuns& how);

// "key value" lines of a numpy reference's params.txt.
class ReferenceParams {
 public:
  template <class T>
  ReferenceParams& set(const std::string& key, const T& value) {
    std::ostringstream line;
    line << key << ' ' << value << '\n';
    text_ += line.str();
    return *this;
  }
  // Writes DIR/params.txt.
  void write(const std::filesystem::path& dir) const;

 private:
  std::string text_;
};

// Runs `/usr/bin/python3 script dir`; a failure names the command.
::testing::AssertionResult run_reference(const char* script, const std::filesystem::path& dir);

// The whitespace-separated integers of a reference's output file (token ids, id and frame pairs).
std::vector<int32_t> read_ints(const std::filesystem::path& path);

// A numpy reference's greedy tokens and the smallest top-2 margin it saw, from the "tokens.txt" it
// writes into a lane's folder: the ids on the first line, then "margin <value>".
struct ReferenceTokens {
  std::vector<int32_t> ids;
  double margin = 0;
};
ReferenceTokens read_reference_tokens(const std::filesystem::path& lane);

}  // namespace velto::engine_testing
