/*
 * Writes small model files, runs the engine on them and reports each deviation as a GoogleTest
 * failure. The load checks build a file, damage it if asked and look at the status and the log.
 * The run checks drive one session through transcribe_run and then through a family's batch
 * function, reading results straight from the session's fields. Since each run reuses that
 * session, results are copied out before the next call. The remaining helpers exchange parameters,
 * token ids and margins with a Python reference through text files in a folder.
 */
#include "engine/testing/family_checks.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/testing/log_capture.h"

namespace velto::engine_testing {

transcribe_status write_and_load(const FillModel& fill, const std::filesystem::path& path, LoadedModel* out,
                                 const SessionChoice& choice) {
  bool written = false;
  {
    // The builder lives only in this block, so its copy of the tensors is gone before the engine
    // loads the file.
    GgufBuilder b;
    fill(b);
    written = b.write(path);
  }
  if (!written) {
    // An earlier model left in out could pass for the result of this call, so it is cleared here
    // too, session before model.
    out->session.reset();
    out->model.reset();
    return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  }
  return load_with_session(path, out, choice);
}

void expect_load_refusals(const FillModel& fill, std::span<const LoadRefusal> cases) {
  // Filled once and cloned for each case, so that one case's change never reaches the next.
  GgufBuilder valid;
  fill(valid);
  for (const LoadRefusal& c : cases) {
    SCOPED_TRACE(c.what);
    velto::testing_support::TempDir dir;
    const auto path = dir.path() / "model.gguf";
    {
      const std::unique_ptr<GgufBuilder> b = valid.clone();
      c.change(*b);
      ASSERT_TRUE(b->write(path));
    }
    if (c.patch) {
      // The patch comes after writing, because it edits finished bytes, and before the cut, which
      // looks for the end of the tensor data in the patched file.
      std::string bytes = velto::testing_support::read_file(path);
      c.patch(bytes);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    if (c.cut_tensor_bytes > 0) {
      // Measured from the end of the tensor data rather than the file size, so that bytes after
      // the data do not use up the cut: with an end of 1000 and a cut of 4, the file keeps 996
      // bytes. The assertion also keeps the unsigned subtraction from wrapping.
      const uint64_t end = gguf_tensor_data_end(path);
      ASSERT_GT(end, c.cut_tensor_bytes);
      std::filesystem::resize_file(path, end - c.cut_tensor_bytes);
    }
    LogCapture log;
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), c.status);
    EXPECT_EQ(model, nullptr);
    // Normally null. If a load wrongly succeeds, the expectation above fails and this still frees
    // the model.
    const transcribe_model_ptr owner(model);
    EXPECT_TRUE(log.contains(c.message)) << "wanted: " << c.message << "\n" << log.dump();
  }
}

namespace {

struct TokenAt {
  int32_t id;
  int64_t t0_ms, t1_ms;
  bool operator==(const TokenAt&) const = default;
};

// Lets GoogleTest print a mismatch readably: id 5 from 0 to 80 ms reads 5@0-80. It must stay in
// the type's namespace to be found.
std::ostream& operator<<(std::ostream& os, const TokenAt& t) { return os << t.id << '@' << t.t0_ms << '-' << t.t1_ms; }

// A template, so that the session's tokens and an utterance result's tokens reduce to the same
// comparable form.
template <class Tokens>
std::vector<TokenAt> token_times(const Tokens& tokens) {
  std::vector<TokenAt> out;
  for (const auto& t : tokens) out.push_back({t.id, t.t0_ms, t.t1_ms});
  return out;
}

// A segment as a caller reads it: its text, times and speaker.
struct SegmentAt {
  std::string text;
  int64_t t0_ms, t1_ms;
  int32_t speaker;
  bool operator==(const SegmentAt&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SegmentAt& s) {
  return os << '"' << s.text << "\" " << s.t0_ms << '-' << s.t1_ms << " speaker " << s.speaker;
}

std::vector<SegmentAt> segment_times(const std::vector<transcribe::SegmentResult>& segments) {
  std::vector<SegmentAt> out;
  for (const auto& s : segments) out.push_back({s.text, s.t0_ms, s.t1_ms, s.speaker_id});
  return out;
}

}  // namespace

// Takes the single runs first as the expected values, then compares the batch with them item by
// item. The vectors below are all indexed by the item's position in the case.
void expect_batch_equals_single(transcribe_session* session, std::span<const BatchCase> cases,
                                const BatchComparison& how) {
  ASSERT_NE(session, nullptr);
  ASSERT_NE(how.run_batch, nullptr);
  transcribe_run_params defaults;
  transcribe_run_params_init(&defaults);
  const transcribe_run_params* params = how.params != nullptr ? how.params : &defaults;
  for (const BatchCase& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> texts, full_texts;
    std::vector<std::vector<TokenAt>> tokens;
    std::vector<std::vector<SegmentAt>> segments;
    std::vector<std::vector<float>> outputs;
    std::vector<transcribe_status> statuses;
    std::vector<bool> refused;
    bool any_missing = false;
    for (const std::vector<float>* item : k.items) {
      // Every vector gets its placeholder before any early continue, so index i means the same
      // item in all of them, even after a missing or refused one.
      texts.emplace_back();
      full_texts.emplace_back();
      tokens.emplace_back();
      segments.emplace_back();
      outputs.emplace_back();
      statuses.push_back(TRANSCRIBE_OK);
      refused.push_back(false);
      if (item->empty()) {
        any_missing = true;
        continue;
      }
      const transcribe_status st = transcribe_run(session, item->data(), static_cast<int32_t>(item->size()), params);
      statuses.back() = st;
      const bool kept =
          st == TRANSCRIBE_OK ||
          (how.cut_short && (st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED || st == TRANSCRIBE_ERR_OUTPUT_REPETITION));
      // Without refusals, a status that is not kept falls through to the assertion below and ends
      // the whole check.
      if (how.refusals && !kept) {
        refused.back() = true;
        any_missing = true;
        continue;
      }
      ASSERT_TRUE(kept) << "a single run ended with status " << st << "; item " << texts.size() - 1;
      texts.back() = session->raw_text;
      full_texts.back() = session->text;
      tokens.back() = token_times(session->tokens);
      segments.back() = segment_times(session->segments);
      if (how.output) outputs.back() = how.output(session);
      // Two empty texts would compare equal, so a single run has to produce some text for the
      // comparison to mean anything.
      EXPECT_FALSE(texts.back().empty()) << "a single run without text tells nothing; item " << texts.size() - 1;
    }
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    for (const std::vector<float>* item : k.items) {
      // data() of an empty vector need not be null, so a missing utterance gets an explicit null
      // pointer with a count of 0.
      ptrs.push_back(item->empty() ? nullptr : item->data());
      counts.push_back(static_cast<int32_t>(item->size()));
    }
    // Cleared so that results of an earlier case cannot satisfy the size check below.
    session->utterances.clear();
    ASSERT_EQ(how.run_batch(session, ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), params),
              TRANSCRIBE_OK);
    ASSERT_EQ(session->utterances.size(), k.items.size());
    for (size_t i = 0; i < k.items.size(); ++i) {
      SCOPED_TRACE("item " + std::to_string(i));
      const transcribe::UtteranceResult& u = session->utterances[i];
      if (k.items[i]->empty()) {
        EXPECT_EQ(u.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(u.raw_text.empty());
        continue;
      }
      if (refused[i]) {
        EXPECT_EQ(u.status, statuses[i]);
        EXPECT_FALSE(u.has_result);
        EXPECT_TRUE(u.raw_text.empty());
        continue;
      }
      EXPECT_EQ(u.status, statuses[i]);
      EXPECT_EQ(u.raw_text, texts[i]);
      EXPECT_EQ(u.text, full_texts[i]);
      EXPECT_EQ(token_times(u.tokens), tokens[i]);
      EXPECT_EQ(segment_times(u.segments), segments[i]);
    }
    // A missing or refused item has no single output to compare, so the output check is left out
    // for the whole case. The per-item checks above have already run.
    if (!how.output || any_missing) continue;
    const std::vector<float>& batched = how.output(session);
    // Each item owns an equal share of the batch's output: 300 values for 3 items make blocks of
    // 100, and item 2 starts at 200. A shorter item may fill only the front of its block, so just
    // as many values as its single run gave are compared.
    const size_t block = batched.size() / k.items.size();
    for (size_t i = 0; i < k.items.size(); ++i) {
      SCOPED_TRACE("item " + std::to_string(i));
      const std::vector<float>& one = outputs[i];
      ASSERT_LE(one.size(), block);
      const auto first = batched.begin() + static_cast<std::ptrdiff_t>(i * block);
      EXPECT_LT(max_abs_diff(std::vector<float>(first, first + static_cast<std::ptrdiff_t>(one.size())), one),
                how.tolerance);
    }
  }
}

// Walks through raw with a cursor, matching one piece at a time. With head "a" and cycle "b", "c",
// the text "abcb" gives 4 and "abd" gives -1; an empty text gives 0.
int64_t looped_tokens(const std::string& raw, const std::vector<std::string>& head,
                      const std::vector<std::string>& cycle) {
  size_t at = 0;
  int64_t tokens = 0;
  auto take = [&](const std::string& piece) {
    // An empty piece would match without moving the cursor, and the loop over the cycle would
    // never end, so it counts as a mismatch.
    if (piece.empty() || raw.compare(at, piece.size(), piece) != 0) return false;
    at += piece.size();
    ++tokens;
    return true;
  };
  for (const std::string& piece : head) {
    // A text may stop inside the head, which is a valid short count and not a mismatch.
    if (at == raw.size()) return tokens;
    if (!take(piece)) return -1;
  }
  for (size_t k = 0; at < raw.size(); ++k) {
    if (cycle.empty() || !take(cycle[k % cycle.size()])) return -1;
  }
  return tokens;
}

// One utterance and several take different paths, but both leave their raw texts in one list,
// whose tokens are counted the same way at the end.
void expect_decodes_to_budget(transcribe_session* session, std::span<const BudgetCase> cases, const BudgetRuns& how) {
  ASSERT_NE(session, nullptr);
  ASSERT_NE(how.run_batch, nullptr);
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<float>> audio;
    std::vector<const float*> ptrs;
    std::vector<int32_t> counts;
    // Seeds follow the position from 1, so utterances of equal length in a batch still ask for
    // different signals.
    for (size_t i = 0; i < c.samples.size(); ++i)
      audio.push_back(how.audio(c.samples[i], static_cast<uint32_t>(i + 1)));
    for (const auto& a : audio) {
      ptrs.push_back(a.data());
      counts.push_back(static_cast<int32_t>(a.size()));
    }
    transcribe_run_params defaults;
    transcribe_run_params_init(&defaults);
    const transcribe_run_params* params = c.params != nullptr ? c.params : &defaults;
    std::vector<std::string> raw;
    if (audio.size() == 1) {
      LogCapture log;
      EXPECT_EQ(transcribe_run(session, ptrs[0], counts[0], params), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
      const std::string cut = std::string(how.label) + ": output truncated at " + std::to_string(c.budget) + " tokens";
      EXPECT_TRUE(log.contains(cut)) << "wanted: " << cut << "\n" << log.dump();
      raw.push_back(session->raw_text);
    } else {
      session->utterances.clear();
      // Must come before the batch: the sign of an earlier batch would otherwise make the
      // lock-step expectation pass for one that ran its utterances in turn.
      how.forget_lock_step(session);
      ASSERT_EQ(how.run_batch(session, ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), params),
                TRANSCRIBE_OK);
      EXPECT_TRUE(how.lock_step(session)) << "the batch ran one utterance after another";
      ASSERT_EQ(session->utterances.size(), audio.size());
      for (const auto& u : session->utterances) {
        EXPECT_EQ(u.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
        raw.push_back(u.raw_text);
      }
    }
    for (size_t i = 0; i < raw.size(); ++i) {
      EXPECT_EQ(looped_tokens(raw[i], how.head, how.cycle), c.budget) << "tokens of utterance " << i;
    }
  }
}

// The temporary stream closes at the end of the statement, so the file is complete before a
// reference script is started.
void ReferenceParams::write(const std::filesystem::path& dir) const { std::ofstream(dir / "params.txt") << text_; }

::testing::AssertionResult run_reference(const char* script, const std::filesystem::path& dir) {
  const std::string cmd = std::string("/usr/bin/python3 ") + script + " " + dir.string();
  if (std::system(cmd.c_str()) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the numpy reference failed: " << cmd;
}

// Reading stops at the end or at the first text that is not an integer. A file that cannot be
// opened gives an empty list.
std::vector<int32_t> read_ints(const std::filesystem::path& path) {
  std::vector<int32_t> out;
  std::ifstream f(path);
  for (int32_t v; f >> v;) out.push_back(v);
  return out;
}

ReferenceTokens read_reference_tokens(const std::filesystem::path& lane) {
  ReferenceTokens r;
  std::ifstream tf(lane / "tokens.txt");
  std::string line, key;
  // The first line is split off before parsing, so the ids end with it. The lines "5 9" and
  // "margin 0.25" give ids 5 and 9 and a margin of 0.25; key only swallows the word before the
  // number.
  std::getline(tf, line);
  std::istringstream ids(line);
  for (int32_t id; ids >> id;) r.ids.push_back(id);
  tf >> key >> r.margin;
  return r;
}

}  // namespace velto::engine_testing
