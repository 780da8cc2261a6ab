// Tensor dumps of an offline run and of a buffered stream: every dump the family writes is
// there, described with its shape, and nothing else is written.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/core/dump.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/parakeet/model.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace transcribe::parakeet;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LoadedModel;
using velto::engine_testing::load_with_session;
using velto::engine_testing::ParakeetSpec;
using velto::testing_support::TempDir;
using Shape = std::vector<int64_t>;

// Dumping switched on into a fresh directory for the test's life.
class DumpDir {
 public:
  DumpDir() {
    fs::create_directories(dir_.path() / "dumps");
    transcribe::internal::dump_configure(path().c_str());
  }
  ~DumpDir() { transcribe::internal::dump_configure(nullptr); }
  fs::path path() const { return dir_.path() / "dumps"; }

  // Every dump written: file stem -> the shape its description gives. Each data file must hold
  // exactly the floats of that shape.
  std::map<std::string, Shape> written() const {
    std::map<std::string, Shape> out;
    for (const auto& e : fs::directory_iterator(path())) {
      if (e.path().extension() != ".json") continue;
      const std::string stem = e.path().stem().string();
      const nlohmann::json j = nlohmann::json::parse(std::ifstream(e.path()));
      Shape shape = j.at("shape").get<Shape>();
      int64_t n = 1;
      for (int64_t d : shape) n *= d;
      const fs::path data = path() / (stem + ".f32");
      EXPECT_EQ(fs::exists(data) ? fs::file_size(data) : 0, static_cast<uintmax_t>(n) * 4) << stem;
      EXPECT_EQ(j.at("dtype"), "f32") << stem;
      out[stem] = std::move(shape);
    }
    return out;
  }

  std::vector<float> data(const std::string& stem) const {
    return velto::engine_testing::read_f32_file(path() / (stem + ".f32"));
  }

 private:
  TempDir dir_;
};

std::vector<float> audio(int n) {
  std::vector<float> a = velto::engine_testing::random_values(static_cast<size_t>(n), 17, 0.05f);
  for (int i = 0; i < n; ++i) a[static_cast<size_t>(i)] += static_cast<float>(0.3 * std::sin(0.05 * i));
  return a;
}

void expect_written(const std::map<std::string, Shape>& have, const std::map<std::string, Shape>& want) {
  for (const auto& [stem, shape] : want) {
    const auto it = have.find(stem);
    if (it == have.end()) {
      ADD_FAILURE() << "no dump " << stem;
    } else {
      EXPECT_EQ(it->second, shape) << stem;
    }
  }
  for (const auto& [stem, shape] : have) EXPECT_TRUE(want.count(stem)) << "unexpected dump " << stem;
}

struct OfflineCase {
  const char* name;
  bool chunked_with_prompt;
  int64_t enc_frames;  // of 101 mel frames after three stride-2 stages
};

class OfflineDumps : public ::testing::TestWithParam<OfflineCase> {};

TEST_P(OfflineDumps, EveryStageIsWrittenWithItsShape) {
  const OfflineCase c = GetParam();
  TempDir dir;
  ParakeetSpec spec;
  if (c.chunked_with_prompt) {
    spec.att_style = "chunked_limited";  // causal subsampling: one more frame
    spec.att_left = 4;
    spec.att_right = 1;
    spec.num_prompts = 2;
    spec.n_layers = 3;
  }
  GgufBuilder b;
  fill_parakeet_model(b, spec);
  ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
  LoadedModel l;
  ASSERT_EQ(load_with_session(dir.path() / "m.gguf", &l), TRANSCRIBE_OK);
  DumpDir dumps;
  const std::vector<float> a = audio(16000);  // 101 mel frames of 16 bins
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe_run(l.session.get(), a.data(), static_cast<int32_t>(a.size()), &rp), TRANSCRIBE_OK);

  const int64_t T = c.enc_frames, d = spec.d_model;
  const Shape frames{T, d};
  std::map<std::string, Shape> want = {
      {"enc.mel.in", {16, 101}},        {"enc.pos_emb", {2 * T - 1, d}},  {"enc.pre_encode.out", frames},
      {"enc.block.0.ff1", frames},      {"enc.block.0.attn", frames},     {"enc.block.0.conv", frames},
      {"enc.block.0.ff2", frames},      {"enc.block.0.out", frames},      {"enc.block.1.out", frames},
      {"enc.final", frames},            {"dec.enc_out", frames},
  };
  if (c.chunked_with_prompt) {
    want["enc.attn.chunked_mask"] = {T, T};
    want["enc.block.2.out"] = frames;
    want["enc.prompted"] = frames;
    want["dec.enc_out_prompted"] = frames;
  }
  expect_written(dumps.written(), want);
  // The decoder's input is what the session decoded; without a prompt it is the encoder output.
  const auto* s = static_cast<const ParakeetSession*>(l.session.get());
  EXPECT_EQ(dumps.data(c.chunked_with_prompt ? "dec.enc_out_prompted" : "dec.enc_out"), s->enc_out);
  if (!c.chunked_with_prompt) {
    EXPECT_EQ(dumps.data("enc.final"), s->enc_out);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, OfflineDumps,
                         ::testing::Values(OfflineCase{"regular", false, 13}, OfflineCase{"chunked_prompted", true, 14}),
                         [](const auto& info) { return std::string(info.param.name); });

// A buffered stream over 24,000 samples with windows of 2 left, 4 chunk and 2 right encoder
// frames (1,280 samples each): four windows while feeding and a last one at finalize, which ends
// in the right size of silence.
TEST(BufferedStreamDumps, EveryWindowIsWrittenWithItsShape) {
  TempDir dir;
  ParakeetSpec spec;
  spec.head = "rnnt";
  GgufBuilder b;
  fill_parakeet_model(b, spec);
  b.set_str("stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc");
  b.set_i32_array("stt.parakeet.encoder.att_chunk_left_choices", {0, 2});
  b.set_i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {2, 4});
  b.set_i32_array("stt.parakeet.encoder.att_chunk_right_choices", {0, 2});
  ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
  LoadedModel l;
  ASSERT_EQ(load_with_session(dir.path() / "m.gguf", &l), TRANSCRIBE_OK);
  DumpDir dumps;
  const std::vector<float> a = audio(24000);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe_stream_begin(l.session.get(), &rp, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_feed(l.session.get(), a.data(), static_cast<int32_t>(a.size()), nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_stream_finalize(l.session.get(), nullptr), TRANSCRIBE_OK);

  struct Window {
    int64_t first_sample, samples, enc_frames, left_frames;
  };
  // Encoder frames of n samples: n / 160 + 1 mel frames through three stride-2 stages.
  const Window windows[] = {
      {0, 7680, 7, 0}, {2560, 10240, 9, 2}, {7680, 10240, 9, 2}, {12800, 10240, 9, 2}, {13760, 12800, 11, 5},
  };
  std::map<std::string, Shape> want;
  const int64_t d = spec.d_model;
  for (int w = 0; w < 5; ++w) {
    const Window& win = windows[w];
    const std::string p = "stream.chunk." + std::to_string(w) + ".";
    const int64_t T = win.enc_frames;
    want[p + "audio_in"] = {win.samples};
    want[p + "enc.pos_emb"] = {2 * T - 1, d};
    want[p + "enc.conv.pad_mask"] = {T};
    for (const char* stage : {"enc.pre_encode.out", "enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv",
                              "enc.block.0.ff2", "enc.block.0.out", "enc.block.1.out", "enc.final"}) {
      want[p + stage] = {T, d};
    }
    want[p + "enc_out"] = {T - win.left_frames, d};
  }
  expect_written(dumps.written(), want);

  // Each window reads its own stretch of the stream; the last one ends in silence.
  for (int w = 0; w < 5; ++w) {
    SCOPED_TRACE(w);
    const Window& win = windows[w];
    const std::vector<float> in = dumps.data("stream.chunk." + std::to_string(w) + ".audio_in");
    ASSERT_EQ(in.size(), static_cast<size_t>(win.samples));
    for (int64_t i = 0; i < win.samples; ++i) {
      const int64_t src = win.first_sample + i;
      const float expected = src < static_cast<int64_t>(a.size()) ? a[static_cast<size_t>(src)] : 0.0f;
      ASSERT_EQ(in[static_cast<size_t>(i)], expected) << "sample " << i;
    }
  }
}

}  // namespace
