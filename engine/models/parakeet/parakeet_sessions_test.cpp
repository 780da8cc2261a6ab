// Several sessions of one model, each driven by its own thread as the interface allows, give
// exactly the results of the same runs made one after another on a single session.

#include <cmath>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/parakeet/model.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::parakeet;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::ParakeetSpec;
using velto::testing_support::TempDir;

// Builds a small parakeet model in a temporary directory, loads it once and shares it between all
// sessions. The main thread first records one outcome per clip on a single session. Then each
// worker thread runs every clip once on its own session, in a rotated order, and stores its
// outcomes in its own slot. After the threads are joined, the main thread compares each outcome
// with the recorded one for the same clip.
constexpr int kThreads = 4;
// Also the number of clips and the modulus of the rotation, which is why each thread meets every
// clip exactly once.
constexpr int kRunsPerThread = 6;

// Clips of different lengths and contents, so a run that reads another session's numbers
// shows in its tokens.
std::vector<float> clip(int k) {
  return velto::engine_testing::noisy_chirp(9000 + 1700 * k, 150 + 90 * k, 1200 + 300 * k, static_cast<uint32_t>(40 + k));
}

// Holds copies, so an outcome outlives both the session's next run and the session itself.
struct Outcome {
  transcribe_status status = TRANSCRIBE_OK;
  std::string text;
  std::vector<DecodedToken> decoded;
  std::vector<float> enc_out;
};

// The downcast is unchecked: the session must come from a parakeet model. A failed status is only
// recorded here, and the test body checks it later.
Outcome run_clip(transcribe_session* session, const std::vector<float>& audio) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  Outcome o;
  o.status = transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp);
  const auto* s = static_cast<const ParakeetSession*>(session);
  o.text = transcribe_full_text(session);
  o.decoded = s->decoded;
  o.enc_out = s->enc_out;
  return o;
}

// A fatal gtest assertion needs a void function, so a failed init is reported with EXPECT and
// callers stop on a null session themselves.
transcribe_session_ptr new_session(const transcribe_model* model, int32_t n_threads) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = n_threads;
  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe_session_init(model, &sp, &s), TRANSCRIBE_OK);
  return transcribe_session_ptr(s);
}

class ParallelSessions : public ::testing::TestWithParam<const char*> {};

TEST_P(ParallelSessions, EqualTheSameRunsMadeOneAfterAnother) {
  TempDir dir;
  ParakeetSpec spec;
  spec.head = GetParam();
  spec.d_model = 32;
  spec.d_ff = 64;
  spec.n_heads = 4;
  spec.n_layers = 3;
  spec.channels = 8;
  spec.n_mels = 32;
  spec.blank_bias = 2.0f;
  GgufBuilder b;
  fill_parakeet_model(b, spec);
  const auto path = dir.path() / "m.gguf";
  ASSERT_TRUE(b.write(path));
  transcribe_model* raw = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_OK);
  const transcribe_model_ptr model(raw);  // declared before the sessions: freed after them

  std::vector<std::vector<float>> clips;
  for (int k = 0; k < kRunsPerThread; ++k) clips.push_back(clip(k));
  std::vector<Outcome> sequential;
  {
    const transcribe_session_ptr s = new_session(model.get(), 1);
    ASSERT_NE(s, nullptr);
    for (const auto& c : clips) sequential.push_back(run_clip(s.get(), c));
  }
  size_t emitted = 0;
  // With no tokens at all, the later token comparisons would pass on empty lists.
  for (const Outcome& o : sequential) {
    ASSERT_EQ(o.status, TRANSCRIBE_OK);
    emitted += o.decoded.size();
  }
  ASSERT_GT(emitted, 0u) << "the fixture should emit tokens";

  std::vector<transcribe_session_ptr> sessions;
  for (int t = 0; t < kThreads; ++t) {
    sessions.push_back(new_session(model.get(), 1));
    ASSERT_NE(sessions.back(), nullptr);
  }
  // Thread t runs clip (t + r) % 6 as its run r, so different clips overlap in time.
  std::vector<std::vector<Outcome>> got(kThreads);
  // The count must equal the number of threads that arrive, or the waiting ones would never be
  // released.
  std::latch start(kThreads);
  {
    // The jthreads join when this scope ends, so everything they capture by reference outlives
    // them and `got` is complete before it is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int r = 0; r < kRunsPerThread; ++r) {
          // No lock is needed: the outer vector already has its full size, and thread t appends
          // only to got[t].
          got[static_cast<size_t>(t)].push_back(run_clip(sessions[static_cast<size_t>(t)].get(),
                                                         clips[static_cast<size_t>((t + r) % kRunsPerThread)]));
        }
      });
    }
  }
  sessions.clear();

  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRunsPerThread; ++r) {
      // Same rotation as in the workers: thread 3, run 4 gives 7 % 6, clip 1.
      const int k = (t + r) % kRunsPerThread;
      SCOPED_TRACE(::testing::Message() << "thread " << t << ", run " << r << ", clip " << k);
      const Outcome& want = sequential[static_cast<size_t>(k)];
      const Outcome& have = got[static_cast<size_t>(t)][static_cast<size_t>(r)];
      EXPECT_EQ(have.status, TRANSCRIBE_OK);
      EXPECT_EQ(have.text, want.text);
      // Fatal, because the loop below indexes both lists up to the expected size.
      ASSERT_EQ(have.decoded.size(), want.decoded.size());
      for (size_t i = 0; i < want.decoded.size(); ++i) {
        EXPECT_EQ(have.decoded[i].id, want.decoded[i].id) << "token " << i;
        EXPECT_EQ(have.decoded[i].frame, want.decoded[i].frame) << "token " << i;
        EXPECT_EQ(have.decoded[i].duration, want.decoded[i].duration) << "token " << i;
      }
      // Each output value is computed by one thread in a fixed order, whatever the thread count.
      EXPECT_EQ(have.enc_out, want.enc_out);
    }
  }
}

// The parameter doubles as the test name's suffix, so it may hold only characters gtest accepts in
// names.
INSTANTIATE_TEST_SUITE_P(Heads, ParallelSessions, ::testing::Values("ctc", "tdt"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
