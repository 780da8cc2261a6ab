// The test family's numbers against an independent numpy computation, and its determinism.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "engine/core/dump.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "engine/testing/test_family.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::engine_testing {
namespace {

// One run's results, copied out of the session. Entry f of both vectors belongs to token f, which
// for this family is frame f.
struct Output {
  std::vector<int32_t> ids;
  std::vector<float> probs;
  std::string text;
};

// Loads the model, runs it once in a session with default parameters and copies the tokens and
// text out. A failed load is recorded as a test failure and gives an empty Output, so callers
// check the number of ids before they index into it.
Output run_model(const std::filesystem::path& model_path, const std::vector<float>& input) {
  Output out;
  transcribe_model* raw_model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(model_path.c_str(), nullptr, &raw_model), TRANSCRIBE_OK);
  const transcribe_model_ptr model(raw_model);
  if (model == nullptr) return out;
  transcribe_session* raw_session = nullptr;
  EXPECT_EQ(transcribe_session_init(model.get(), nullptr, &raw_session), TRANSCRIBE_OK);
  // Declared after the model owner, so it is destroyed first: the session goes before the model it
  // was opened on.
  const transcribe_session_ptr session(raw_session);
  EXPECT_EQ(transcribe_run(session.get(), input.data(), static_cast<int32_t>(input.size()), nullptr), TRANSCRIBE_OK);
  for (int32_t i = 0; i < transcribe_n_tokens(session.get()); ++i) {
    transcribe_token tok;
    transcribe_token_init(&tok);
    EXPECT_EQ(transcribe_get_token(session.get(), i, &tok), TRANSCRIBE_OK);
    out.ids.push_back(tok.id);
    out.probs.push_back(tok.p);
  }
  // The assignment copies the text while the session is still alive; Output outlives it.
  out.text = transcribe_full_text(session.get());
  return out;
}

// Parameterised by the weight type. The family is registered around each case, so no case depends
// on what another left in the registry.
class TestFamilyNumbers : public ::testing::TestWithParam<ggml_type> {
 protected:
  void SetUp() override { register_test_family(); }
  void TearDown() override { unregister_test_family(); }
  testing_support::TempDir dir_;
  LogCapture log_;
};

TEST_P(TestFamilyNumbers, MatchesNumpyReference) {
  const ggml_type type = GetParam();
  const uint32_t n_in = 16, n_vocab = 7;
  // The weights as stored: F16 files are compared with their rounded values.
  std::vector<float> w = random_values(n_in * n_vocab, 5, 1.0f);
  if (type == GGML_TYPE_F16) {
    // The trip through half precision leaves values that F16 holds exactly. Storing them as F16
    // then loses nothing more, and the reference reads the same numbers from weight.f32.
    for (float& v : w) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
  }
  std::vector<float> bias = random_values(n_vocab, 6, 0.5f);
  GgufBuilder b;
  TestModelSpec spec;
  spec.n_in = n_in;
  spec.n_vocab = n_vocab;
  fill_test_model(b, spec);
  // ggml puts the fastest-varying dimension first, so w is n_vocab rows of n_in values, 7 rows of
  // 16 here.
  b.add_tensor("test.proj.weight", type, {n_in, n_vocab}, w);  // replaces the random one
  b.add_tensor("test.proj.bias", GGML_TYPE_F32, {n_vocab}, bias);
  const auto model_path = dir_.path() / "m.gguf";
  ASSERT_TRUE(b.write(model_path));

  // 16 * 40 + 3 = 643 samples. The last 3 don't fill a frame and must not yield a token, which the
  // size check of 40 below confirms.
  std::vector<float> input = random_values(n_in * 40 + 3, 9, 1.0f);  // 40 frames and a partial one
  // The reference process is given just the directory and the two dimensions, so all three files
  // have to be in place before it starts.
  write_f32_file(dir_.path() / "weight.f32", w);
  write_f32_file(dir_.path() / "bias.f32", bias);
  write_f32_file(dir_.path() / "input.f32", input);

  Output got = run_model(model_path, input);
  ASSERT_EQ(got.ids.size(), 40u) << log_.dump();

  auto ref = testing_support::run_process({"/usr/bin/python3", VELTO_PROJECTION_REFERENCE, dir_.path().string(),
                                           std::to_string(n_in), std::to_string(n_vocab)});
  ASSERT_EQ(ref.exit_code, 0) << ref.err;
  std::istringstream lines(ref.out);
  // The reference prints one class and one probability per frame, read here in step with the run's
  // tokens.
  for (size_t f = 0; f < got.ids.size(); ++f) {
    int32_t id = -1;
    double p = 0;
    ASSERT_TRUE(lines >> id >> p) << "reference ended at frame " << f;
    SCOPED_TRACE(f);
    // The CPU back end multiplies F16 weights with activations rounded to F16.
    const double tol = type == GGML_TYPE_F16 ? 2e-3 : 1e-5;
    // Random weights of this size leave no near ties, so the chosen classes must agree exactly.
    if (got.ids[f] != id) {
      ADD_FAILURE() << "arg-max " << got.ids[f] << " vs reference " << id;
    }
    EXPECT_NEAR(got.probs[f], p, tol);
  }
  // Pieces are joined without a separator: ids 0, 2, 1 would give "acb".
  std::string expected_text;
  for (int32_t id : got.ids) expected_text += test_piece(static_cast<uint32_t>(id));
  EXPECT_EQ(got.text, expected_text);
}

// The type's name becomes the case's suffix, so a failure shows at once whether F32 or F16 weights
// were in use.
INSTANTIATE_TEST_SUITE_P(WeightTypes, TestFamilyNumbers, ::testing::Values(GGML_TYPE_F32, GGML_TYPE_F16),
                         [](const auto& info) { return std::string(ggml_type_name(info.param)); });

TEST(TestFamily, RunsAreDeterministicAndBatchEqualsSingle) {
  register_test_family();
  testing_support::TempDir dir;
  ASSERT_TRUE(write_test_model(dir.path() / "m.gguf"));
  // 8 is the default n_in of TestModelSpec, so this is 12 whole frames.
  std::vector<float> input = random_values(8 * 12, 3);
  Output whole = run_model(dir.path() / "m.gguf", input);
  Output again = run_model(dir.path() / "m.gguf", input);
  EXPECT_EQ(whole.ids, again.ids);
  // Two runs on the same input must agree bit for bit, so the floats are compared with plain
  // equality.
  EXPECT_EQ(whole.probs, again.probs);
  // Frame by frame gives the same tokens as all frames at once.
  for (size_t f = 0; f < 12; ++f) {
    // Frame f covers samples 8f to 8f + 7; f = 2 copies 16 to 23.
    std::vector<float> frame(input.begin() + static_cast<long>(f * 8), input.begin() + static_cast<long>(f * 8 + 8));
    Output one = run_model(dir.path() / "m.gguf", frame);
    ASSERT_EQ(one.ids.size(), 1u);
    EXPECT_EQ(one.ids[0], whole.ids[f]) << f;
    // Unlike the repeated whole run, this one computes a single frame instead of 12, so a rounding
    // difference of up to 1e-6 is accepted.
    EXPECT_NEAR(one.probs[0], whole.probs[f], 1e-6) << f;
  }
  unregister_test_family();
}

}  // namespace
}  // namespace velto::engine_testing

namespace velto::engine_testing {
namespace {

TEST(TestFamily, GraphTensorsAreDumpedWhenDumpingIsOn) {
  register_test_family();
  testing_support::TempDir dir;
  testing_support::TempDir dumps;
  TestModelSpec spec;
  ASSERT_TRUE(write_test_model(dir.path() / "m.gguf", spec));
  ::testing::internal::CaptureStderr();
  // The directory is set before the run whose tensors are wanted and reset to null right after it,
  // so that later tests in the process don't write there.
  transcribe::internal::dump_configure(dumps.path().c_str());
  std::vector<float> input = random_values(spec.n_in * 6, 4);
  Output out = run_model(dir.path() / "m.gguf", input);
  transcribe::internal::dump_configure(nullptr);
  ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(out.ids.size(), 6u);
  std::string raw = testing_support::read_file(dumps.path() / "logits.f32");
  // 6 frames of 5 classes at 4 bytes each make 120 bytes; the check also keeps the row reads below
  // within the buffer.
  ASSERT_EQ(raw.size(), sizeof(float) * spec.n_vocab * 6);
  // The dumped logits pick the same classes as the run.
  const auto* logits = reinterpret_cast<const float*>(raw.data());
  for (size_t f = 0; f < 6; ++f) {
    // Rows are frames: with 5 classes, row 2 is values 10 to 14, and the offset of its maximum is
    // the class id.
    const float* row = logits + f * spec.n_vocab;
    EXPECT_EQ(std::max_element(row, row + spec.n_vocab) - row, out.ids[f]) << f;
  }
  std::string json = testing_support::read_file(dumps.path() / "logits.json");
  // The shape is listed slowest dimension first, frames and then classes, the reverse of ggml's
  // own order.
  EXPECT_NE(json.find("\"shape\": [6, 5],"), std::string::npos) << json;
  EXPECT_NE(json.find("\"stage\": \"test\","), std::string::npos) << json;
  unregister_test_family();
}

}  // namespace
}  // namespace velto::engine_testing
