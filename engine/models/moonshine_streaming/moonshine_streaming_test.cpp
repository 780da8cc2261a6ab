// The moonshine_streaming family on small random-weight models: loading and its refusals, the
// embedder, windowed encoder, adapter and greedy decoding against an independent numpy forward
// pass, the generation budget and the other stops, the adapter's position bound, and batches.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/moonshine/moonshine_test_model.h"
#include "engine/models/moonshine/step.h"
#include "engine/models/moonshine_streaming/encoder.h"
#include "engine/models/moonshine_streaming/model.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_ext.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_test_model.h"
#include "engine/models/moonshine_streaming/names.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::moonshine_streaming;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::moonshine_cache_rows;
using velto::engine_testing::MoonshineReference;
using velto::engine_testing::read_moonshine_reference;
using velto::engine_testing::MoonshineStreamingSpec;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::read_f32_file;
using velto::engine_testing::run_audio;
using velto::testing_support::TempDir;

// A rising chirp with a little noise: enough change for varied encoder frames.
std::vector<float> msst_chirp(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 200, 1500, seed); }

using MsstLoaded = velto::engine_testing::LoadedModel;

transcribe_status msst_load_file(const std::filesystem::path& path, MsstLoaded* out, int32_t kv_type = 0) {
  return velto::engine_testing::load_with_session(path, out, {.kv_type = kv_type});
}

transcribe_status msst_write_and_load(const TempDir& dir, const MoonshineStreamingSpec& spec, MsstLoaded* out,
                                      const std::function<void(GgufBuilder&)>& edit = {}) {
  GgufBuilder b;
  fill_moonshine_streaming_model(b, spec);
  if (edit) edit(b);
  const auto path = dir.path() / "moonshine_streaming.gguf";
  if (!b.write(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  return msst_load_file(path, out);
}

using MsstScopedEnv = velto::engine_testing::ScopedEnv;

struct MsstReferenceCase {
  const char* what;
  uint32_t pad_head_dim;
  bool adapter_proj;
  int32_t kv_type;           // 2: F16 cache
  const char* flash_switch;  // an environment switch of the attention kernels, or null
  int32_t n_samples;
  int32_t eos_id;
};

class MsstMatchesNumpy : public ::testing::TestWithParam<MsstReferenceCase> {};

TEST_P(MsstMatchesNumpy, MemoryRowsAndTokensThroughTheFlatInterface) {
  const MsstReferenceCase c = GetParam();
  MsstScopedEnv flash(c.flash_switch, "1");
  TempDir dir;
  const auto ref = dir.path() / "ref";
  std::filesystem::create_directories(ref);
  MoonshineStreamingSpec spec;
  spec.pad_head_dim = c.pad_head_dim;
  spec.adapter_proj = c.adapter_proj;
  spec.eos_id = c.eos_id;
  GgufBuilder b;
  fill_moonshine_streaming_model(b, spec, ref);
  const auto path = dir.path() / "model.gguf";
  ASSERT_TRUE(b.write(path));
  MsstLoaded l;
  ASSERT_EQ(msst_load_file(path, &l, c.kv_type), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_arch_string(l.model.get()), "moonshine_streaming");
  EXPECT_STREQ(transcribe_model_variant_string(l.model.get()), "moonshine-streaming");

  const std::vector<float> audio = msst_chirp(c.n_samples);
  const transcribe_status st = run_audio(l, audio);

  // The engine pads the samples to whole frames; the reference gets them padded.
  std::vector<float> padded = audio;
  padded.resize((padded.size() + spec.frame_len - 1) / spec.frame_len * spec.frame_len, 0.0f);
  velto::engine_testing::write_f32_file(ref / "audio.f32", padded);
  const uint32_t dec_head_dim = c.adapter_proj ? spec.dec_head_dim : spec.d_model / spec.dec_heads;
  std::ofstream params(ref / "params.txt");
  params << "frame_len " << spec.frame_len << "\nenc_heads " << spec.enc_heads << "\nenc_head_dim "
         << spec.enc_head_dim << "\ndec_heads " << spec.dec_heads << "\ndec_head_dim " << dec_head_dim
         << "\nwindows " << spec.windows[0] << "," << spec.windows[1] << "," << spec.windows[2] << ","
         << spec.windows[3] << "\nrope_theta 10000\npartial_rotary " << spec.partial_rotary << "\nmax_positions "
         << spec.max_positions << "\neos " << spec.eos_id << "\nstart 1\ncmvn_eps 1e-6\n";
  params.close();
  const std::string cmd = std::string("/usr/bin/python3 ") + VELTO_MOONSHINE_STREAMING_REFERENCE + " " + ref.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  const auto* s = static_cast<const MoonshineStreamingSession*>(l.session.get());
  const double mem_diff = max_abs_diff(read_f32_file(ref / "mem.f32"), s->enc_out);
  EXPECT_LT(mem_diff, 1e-4) << "memory rows differ from numpy";
  const MoonshineReference want = read_moonshine_reference(ref / "tokens.txt");
  // The fixture's margins keep float32 and float64 on the same arg-max.
  ASSERT_GT(want.margin, 0.05) << "fixture too close to a tie for exact tokens";
  ASSERT_FALSE(want.tokens.empty());
  EXPECT_EQ(st, want.ended ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);

  const auto* m = static_cast<const MoonshineStreamingModel*>(l.model.get());
  const std::string raw = m->vocab.decode(want.tokens.data(), static_cast<int64_t>(want.tokens.size()));
  EXPECT_EQ(s->raw_text, raw);
  EXPECT_EQ(transcribe_full_text(l.session.get()), raw.substr(raw[0] == ' ' ? 1 : 0));
  ASSERT_EQ(transcribe_n_segments(l.session.get()), 1);
  // One token record per generated token, each with its own text.
  ASSERT_EQ(s->tokens.size(), want.tokens.size());
  for (size_t i = 0; i < want.tokens.size(); ++i) {
    EXPECT_EQ(s->tokens[i].id, want.tokens[i]);
    EXPECT_EQ(s->tokens[i].text, m->vocab.decode(&want.tokens[i], 1));
  }
  std::string ids;
  for (int32_t t : want.tokens) ids += " " + std::to_string(t);
  std::printf("%s: max |engine - numpy| memory rows %.3g, margin %.3g, tokens%s\n", c.what, mem_diff, want.margin,
              ids.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MsstMatchesNumpy,
    ::testing::Values(MsstReferenceCase{"ends at the end token", 0, true, 0, nullptr, 16000, 11},
                      MsstReferenceCase{"runs to the budget", 0, true, 0, nullptr, 16000, 2},
                      MsstReferenceCase{"padded heads, F16 cache", 16, true, 2, nullptr, 16000, 2},
                      MsstReferenceCase{"no projection, softmax attention, partial frame", 0, false, 0,
                                        "TRANSCRIBE_NO_FLASH", 12345, 7}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(MsstFrames, FrameArithmeticBudgetAndWindows) {
  MoonshineStreamingHParams hp;
  hp.frame_len = 80;
  hp.max_position_embeddings = 448;
  const struct {
    int64_t n;
    int32_t T;
  } frames[] = {{1280, 4}, {1200, 4}, {16000, 50}, {80, 1}, {79, 0}};
  for (const auto& r : frames) EXPECT_EQ(encoder_frames(hp, r.n), r.T) << r.n << " samples";
  EXPECT_EQ(generation_budget(hp, 50), 30);
  hp.max_position_embeddings = 40;
  EXPECT_EQ(generation_budget(hp, 50), 30);
  EXPECT_EQ(generation_budget(hp, 500), 40);  // 89 capped at the positions

  const struct {
    int32_t left, right;
    const char* rows;  // '.' visible, 'x' hidden, row by row for T = 4
  } windows[] = {{1, 1, ".xxx x.xx xx.x xxx."}, {2, 2, "..xx ...x x... xx.."}, {16, 4, ".... .... .... ...."}};
  for (const auto& w : windows) {
    std::vector<float> mask(16);
    fill_window_mask(4, w.left, w.right, mask.data());
    std::string got;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) got += ' ';
      for (int j = 0; j < 4; ++j) got += mask[static_cast<size_t>(i * 4 + j)] == 0.0f ? '.' : 'x';
    }
    EXPECT_EQ(got, w.rows) << "left " << w.left << " right " << w.right;
  }
}

TEST(MsstLoad, PublishesCapabilitiesAndDefaults) {
  TempDir dir;
  MsstLoaded l;
  ASSERT_EQ(msst_write_and_load(dir, MoonshineStreamingSpec{}, &l), TRANSCRIBE_OK);
  const auto* m = static_cast<const MoonshineStreamingModel*>(l.model.get());
  EXPECT_EQ(m->hparams.enc_n_kv_heads, 2);
  EXPECT_FLOAT_EQ(m->hparams.rope_theta, 10000.0f);
  EXPECT_FLOAT_EQ(m->hparams.cmvn_eps, 1e-6f);
  EXPECT_EQ(m->hparams.encoder_hidden_size, 16);
  // 64 positions of 4 × 80 samples: 1280 ms, well below 250 ms per position.
  EXPECT_EQ(m->capabilities.max_audio_ms, 1280);
  EXPECT_EQ(m->capabilities.native_sample_rate, 16000);
  EXPECT_FALSE(m->capabilities.supports_translate);
  EXPECT_EQ(m->capabilities.max_timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);

  transcribe_model other;
  transcribe_session* s = nullptr;
  EXPECT_EQ(session_init(&other, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

struct MsstBadFile {
  const char* what;
  std::function<void(GgufBuilder&)> edit;
  const char* message;
};

TEST(MsstLoad, BadFilesAreRefusedWithTheReason) {
  namespace n = names;
  const MsstBadFile cases[] = {
      {"window length", [](GgufBuilder& b) { b.set_i32_array(n::kEncSlidingWindows, {3, 2, 2, 1, 5}); },
       "moonshine_streaming: encoder.sliding_windows length 5 != 2 * n_layers (2)"},
      {"left window 0", [](GgufBuilder& b) { b.set_i32_array(n::kEncSlidingWindows, {3, 2, 0, 1}); },
       "moonshine_streaming: encoder layer 1 sliding window left=0 (must be at least 1)"},
      {"windows not an array", [](GgufBuilder& b) { b.set_u32(n::kEncSlidingWindows, 3); },
       "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows is not an array"},
      {"frame_len 0", [](GgufBuilder& b) { b.set_u32(n::kEncFrameLen, 0); },
       "moonshine_streaming: invalid encoder frame_len=0"},
      {"attention wider than the encoder", [](GgufBuilder& b) { b.set_u32(n::kEncHeadDim, 9); },
       "moonshine_streaming: encoder d_model (16) < n_heads (2) * head_dim (9)"},
      {"decoder geometry", [](GgufBuilder& b) { b.set_u32(n::kDecHeadDim, 5); },
       "moonshine_streaming: decoder d_model (12) != n_heads (2) * head_dim (5)"},
      {"tied head", [](GgufBuilder& b) { b.set_bool(n::kDecTieEmbeddings, true); },
       "moonshine_streaming: tie_word_embeddings=true is not supported"},
      {"hidden size", [](GgufBuilder& b) { b.set_u32(n::kEncoderHiddenSize, 12); },
       "moonshine_streaming: encoder_hidden_size (12) disagrees with encoder.d_model (16)"},
      {"start past the vocabulary", [](GgufBuilder& b) { b.set_u32(n::kDecoderStartTokenId, 15); },
       "moonshine_streaming: decoder_start_token_id 15 is outside the vocabulary (vocab_size 15)"},
      {"eos past the vocabulary", [](GgufBuilder& b) { b.set_u32(n::kEosTokenId, 99); },
       "moonshine_streaming: eos_token_id 99 is outside the vocabulary (vocab_size 15)"},
      {"decoder activation", [](GgufBuilder& b) { b.set_str(n::kDecActivation, "gelu"); },
       "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
      {"missing head", [](GgufBuilder& b) { b.remove_tensor(n::kLmHead); }, "dec.lm_head.weight"},
      {"missing projection", [](GgufBuilder& b) { b.remove_tensor(n::kAdapterProj); }, "adapter.proj.weight"},
  };
  for (const MsstBadFile& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LogCapture logs;
    MsstLoaded l;
    EXPECT_EQ(msst_write_and_load(dir, MoonshineStreamingSpec{}, &l, c.edit), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
  }
}

struct MsstStopCase {
  const char* what;
  int32_t eos_id;
  uint32_t max_positions;
  int32_t n_samples;
  transcribe_status status;
  size_t n_tokens;
  const char* warning;
};

// On a second of the chirp the fixture decodes ids 6 8 12 0 11 8 14 11 ... (checked against
// numpy above) and never 2; with 20 positions a quarter second gives 12 9 14 6 9 14 6 ...,
// never 7. Declaring 6 the end token ends the run before any text; otherwise the audio's budget
// or the position cap stops it.
TEST(MsstRun, StopsAtTheEndTokenTheBudgetOrThePositionCap) {
  const MsstStopCase cases[] = {
      {"first token is the end", 6, 64, 16000, TRANSCRIBE_OK, 0, nullptr},
      {"generation budget", 2, 64, 16000, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, 30,
       "decode reached the generation budget (30) before end-of-stream"},
      // A quarter second gives 13 frames and a budget of 25, above the 20 positions.
      {"position cap", 7, 20, 4000, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, 20,
       "decode reached the position cap (20) before end-of-stream"},
  };
  for (const MsstStopCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MoonshineStreamingSpec spec;
    spec.eos_id = c.eos_id;
    spec.max_positions = c.max_positions;
    MsstLoaded l;
    ASSERT_EQ(msst_write_and_load(dir, spec, &l), TRANSCRIBE_OK);
    LogCapture logs;
    EXPECT_EQ(run_audio(l, msst_chirp(c.n_samples)), c.status);
    EXPECT_EQ(l.session->tokens.size(), c.n_tokens);
    EXPECT_EQ(transcribe_n_segments(l.session.get()), c.n_tokens == 0 ? 0 : 1);
    if (c.n_tokens == 0) {
      EXPECT_STREQ(transcribe_full_text(l.session.get()), "");
    }
    if (c.warning != nullptr) {
      EXPECT_TRUE(logs.contains(c.warning)) << logs.dump();
    }
  }
}

// The adapter has P positions: an utterance of more encoder frames is refused as too long rather
// than read past the position table.
TEST(MsstRun, RefusesAudioBeyondTheAdapterPositions) {
  TempDir dir;
  MsstLoaded l;
  ASSERT_EQ(msst_write_and_load(dir, MoonshineStreamingSpec{}, &l), TRANSCRIBE_OK);
  // 64 positions × 320 samples: 20480 samples are the most one run takes.
  EXPECT_NE(run_audio(l, msst_chirp(20480)), TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_TRUE(l.session->has_result);
  LogCapture logs;
  EXPECT_EQ(run_audio(l, msst_chirp(20481)), TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_TRUE(logs.contains("65 encoder frames from position 0 exceed the model's 64 positions (at most 1280 ms"))
      << logs.dump();
  EXPECT_FALSE(l.session->has_result);
}

TEST(MsstRun, RefusesEmptyInputAndHonoursTheAbortCallback) {
  TempDir dir;
  MsstLoaded l;
  ASSERT_EQ(msst_write_and_load(dir, MoonshineStreamingSpec{}, &l), TRANSCRIBE_OK);
  EXPECT_EQ(run_audio(l, {}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // A few samples are padded to one frame and still decode.
  EXPECT_EQ(run_audio(l, msst_chirp(10)), TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  l.session->abort_callback = [](void*) { return true; };
  EXPECT_EQ(run_audio(l, msst_chirp(16000)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.session->aborted);
}

TEST(MsstBatch, EachUtteranceAsAlone) {
  TempDir dir;
  MoonshineStreamingSpec spec;
  spec.eos_id = 11;
  MsstLoaded l;
  ASSERT_EQ(msst_write_and_load(dir, spec, &l), TRANSCRIBE_OK);
  // The last utterance has the first one's frame count, so its run reuses the key/value cache
  // that the longer one in between replaced; the one past the positions fails alone.
  const std::vector<std::vector<float>> audio = {msst_chirp(16000, 3), msst_chirp(12000, 5), {}, msst_chirp(30000, 4),
                                                 msst_chirp(16000, 9)};
  std::vector<std::string> alone;
  std::vector<transcribe_status> alone_status;
  for (const auto& a : audio) {
    if (a.empty()) {
      alone.emplace_back();
      alone_status.push_back(TRANSCRIBE_ERR_INVALID_ARGUMENT);
      continue;
    }
    alone_status.push_back(run_audio(l, a));
    alone.push_back(transcribe_full_text(l.session.get()));
  }
  EXPECT_EQ(alone_status[3], TRANSCRIBE_ERR_INPUT_TOO_LONG);
  l.session->utterances.clear();
  std::vector<const float*> ptrs;
  std::vector<int32_t> lengths;
  for (const auto& a : audio) {
    ptrs.push_back(a.empty() ? nullptr : a.data());
    lengths.push_back(static_cast<int32_t>(a.size()));
  }
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(run_batch(l.session.get(), ptrs.data(), lengths.data(), static_cast<int32_t>(audio.size()), &rp),
            TRANSCRIBE_OK);
  ASSERT_EQ(l.session->utterances.size(), audio.size());
  for (size_t i = 0; i < audio.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l.session->utterances[i].status, alone_status[i]);
    EXPECT_EQ(l.session->utterances[i].text, alone[i]);
  }
  EXPECT_FALSE(alone[0].empty());
}

struct MsstOutcome {
  int32_t status;
  std::string text;
  bool operator==(const MsstOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const MsstOutcome& o) { return os << o.status << " \"" << o.text << '"'; }

std::vector<MsstOutcome> msst_batch_outcomes(const MsstLoaded& l, const std::vector<std::vector<float>>& audio) {
  std::vector<const float*> ptrs;
  std::vector<int32_t> lengths;
  for (const auto& a : audio) {
    ptrs.push_back(a.empty() ? nullptr : a.data());
    lengths.push_back(static_cast<int32_t>(a.size()));
  }
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  l.session->utterances.clear();
  EXPECT_EQ(run_batch(l.session.get(), ptrs.data(), lengths.data(), static_cast<int32_t>(audio.size()), &rp),
            TRANSCRIBE_OK);
  std::vector<MsstOutcome> out;
  for (const auto& u : l.session->utterances) out.push_back({u.status, u.text});
  return out;
}

struct MsstLockStepCase {
  const char* what;
  uint32_t pad_head_dim;
  int32_t kv_type;           // 2: F16 cache
  const char* flash_switch;  // an environment switch of the attention kernels, or null
  int32_t eos_id;
  uint32_t max_positions;
  std::vector<int32_t> lengths;  // samples per utterance; 0 stands for a null one
  const char* window;            // the last window, as the batch's debug line gives it
  const char* warning = nullptr;
};

// On accelerators a batch decodes in lock step. Utterances of unequal lengths must give the
// serial batch's and their single runs' results (padding frames stay out of the shorter ones),
// decode against as many encoder frames as their single runs (an utterance's last part of a frame
// is padded to a whole one, which can be one frame more after the subsampling; a frame fewer
// changes the cache by less than its tolerance and no token of these models), and every key and
// value they wrote must be the single run's, also after the window grew.
TEST(MsstLockStep, GivesTheSerialAndSingleResultsForUnequalLengths) {
  const MsstLockStepCase cases[] = {
      // 30000 samples lie past the adapter's 64 positions: that utterance fails alone.
      {"end tokens, F32 cache", 0, 0, nullptr, 11, 64, {16000, 12000, 0, 30000, 8000}, "kv_window=64 (cap 64)"},
      {"padded heads, F16 cache", 16, 2, nullptr, 11, 64, {9000, 16000, 12000}, "kv_window=64 (cap 64)"},
      {"softmax single runs", 0, 0, "TRANSCRIBE_NO_FLASH", 11, 64, {12000, 16000}, "kv_window=64 (cap 64)"},
      // 101, 149 and 201 frames of 80 samples, the last of each partly filled, subsample to 26, 38
      // and 51 encoder frames (without their last parts 25, 37 and 50); 8000 samples are whole.
      {"utterances past whole frames", 0, 0, nullptr, 11, 64, {8040, 11841, 16040, 8000}, "kv_window=64 (cap 64)"},
      // 20 positions: budget and cap agree, and the window grows from 16 to 20 on the way.
      {"position cap, grown window",
       0,
       0,
       nullptr,
       7,
       20,
       {4000, 2500, 6000},
       "kv_window=20 (cap 20)",
       "3 of 3 utterances truncated — decode reached the position cap (20)"},
  };
  for (const MsstLockStepCase& c : cases) {
    SCOPED_TRACE(c.what);
    MsstScopedEnv flash(c.flash_switch, "1");
    TempDir dir;
    MoonshineStreamingSpec spec;
    spec.pad_head_dim = c.pad_head_dim;
    spec.eos_id = c.eos_id;
    spec.max_positions = c.max_positions;
    GgufBuilder b;
    fill_moonshine_streaming_model(b, spec);
    ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
    MsstLoaded l;
    ASSERT_EQ(msst_load_file(dir.path() / "m.gguf", &l, c.kv_type), TRANSCRIBE_OK);
    const int64_t D = int64_t{spec.dec_heads} * spec.dec_head_dim;
    const auto* session = static_cast<const MoonshineStreamingSession*>(l.session.get());

    std::vector<std::vector<float>> audio;
    std::vector<MsstOutcome> single;
    std::vector<std::vector<float>> single_rows(c.lengths.size());
    std::vector<int32_t> single_positions(c.lengths.size()), single_frames(c.lengths.size());
    std::vector<int32_t> single_t_enc(c.lengths.size(), 0);  // 0: an utterance no run encodes
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      audio.push_back(c.lengths[i] == 0 ? std::vector<float>{} : msst_chirp(c.lengths[i], 3 + 2 * i));
      if (audio.back().empty()) {
        single.push_back({TRANSCRIBE_ERR_INVALID_ARGUMENT, ""});
        continue;
      }
      const transcribe_status st = run_audio(l, audio.back());
      single.push_back({st, transcribe_full_text(l.session.get())});
      if (st == TRANSCRIBE_ERR_INPUT_TOO_LONG) continue;
      single_t_enc[i] = session->t_enc;
      if (c.kv_type != 0) continue;
      single_positions[i] = session->kv.n_past;
      single_frames[i] = session->kv.n_cross;
      single_rows[i] = moonshine_cache_rows(session->kv, D, spec.dec_layers, 0, single_positions[i], single_frames[i]);
    }
    const std::vector<MsstOutcome> serial = msst_batch_outcomes(l, audio);
    MsstScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    LogCapture logs;
    std::vector<MsstOutcome> lock_step;
    {
      const velto::engine_testing::ScopedTestSwitch on(transcribe::moonshine::internal::set_step_graphs_for_testing, true);
      lock_step = msst_batch_outcomes(l, audio);
    }
    EXPECT_EQ(serial, single);
    EXPECT_EQ(lock_step, single);
    EXPECT_EQ(session->kv.batch, static_cast<int32_t>(audio.size())) << "the batch did not decode in lock step";
    EXPECT_EQ(session->batch_t_enc, single_t_enc) << "the utterances' encoder frames in the batch and alone";
    EXPECT_TRUE(logs.contains(c.window)) << logs.dump();
    if (c.warning != nullptr) {
      EXPECT_TRUE(logs.contains(c.warning, TRANSCRIBE_LOG_WARN)) << logs.dump();
    }
    for (size_t i = 0; i < audio.size(); ++i) {
      if (single_rows[i].empty()) continue;
      SCOPED_TRACE(i);
      const std::vector<float> rows = moonshine_cache_rows(session->kv, D, spec.dec_layers, static_cast<int32_t>(i),
                                                           single_positions[i], single_frames[i]);
      const double diff = max_abs_diff(rows, single_rows[i]);
      EXPECT_LT(diff, 1e-5);
      std::printf("%s, utterance %zu: max |lock step - single| cache %.3g over %d positions, text \"%s\"\n", c.what, i,
                  diff, single_positions[i], single[i].text.c_str());
    }
    EXPECT_FALSE(single[0].text.empty());
  }
}

// A stream over one session: begin with an optional extension and agreement count, feed in
// pieces, finalize; the committed text after every call.
class MsstStream {
 public:
  explicit MsstStream(const MsstLoaded& l) : l_(l) {}

  transcribe_status begin(const transcribe_moonshine_streaming_stream_ext* ext = nullptr, int32_t agreement = 0) {
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = ext;
    sp.stable_prefix_agreement_n = agreement;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    return transcribe_stream_begin(l_.session.get(), &rp, &sp);
  }

  transcribe_status feed(const float* samples, int32_t n) {
    transcribe_stream_update_init(&update);
    const transcribe_status st = transcribe_stream_feed(l_.session.get(), samples, n, &update);
    record();
    return st;
  }

  transcribe_status finalize() {
    transcribe_stream_update_init(&update);
    const transcribe_status st = transcribe_stream_finalize(l_.session.get(), &update);
    record();
    return st;
  }

  transcribe_stream_update update{};
  std::vector<std::string> committed;  // after every feed and the finalize

 private:
  void record() {
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    if (transcribe_stream_get_text(l_.session.get(), &t) == TRANSCRIBE_OK) {
      committed.emplace_back(t.committed, t.committed_len);
    }
  }

  const MsstLoaded& l_;
};

MoonshineStreamState& msst_state(const MsstLoaded& l) {
  return static_cast<MoonshineStreamingSession*>(l.session.get())->stream;
}

TEST(MsstStreamScheduling, DecodeIntervalsAndExtensionChecks) {
  const struct {
    int32_t interval_ms, frames;
  } intervals[] = {{240, 12}, {0, 1}, {1000, 50}, {20, 1}, {21, 2}};
  for (const auto& r : intervals) EXPECT_EQ(min_decode_frames(r.interval_ms, 80), r.frames) << r.interval_ms << " ms";

  transcribe_moonshine_streaming_stream_ext ext;
  ASSERT_EQ(transcribe_moonshine_streaming_stream_ext_init(&ext), &ext);
  EXPECT_EQ(ext.struct_size, 24u);
  EXPECT_EQ(std::memcmp(&ext.type, "MSST", 4), 0);
  EXPECT_EQ(ext.min_decode_interval_ms, -1);
  EXPECT_EQ(transcribe_moonshine_streaming_stream_ext_init(nullptr), nullptr);

  TempDir dir;
  MsstLoaded l;
  ASSERT_EQ(msst_write_and_load(dir, MoonshineStreamingSpec{}, &l), TRANSCRIBE_OK);
  EXPECT_TRUE(l.model->capabilities.supports_streaming);
  const struct {
    const char* what;
    std::function<void(transcribe_moonshine_streaming_stream_ext&)> edit;
    transcribe_status status;
    int32_t min_frames;
  } cases[] = {
      {"defaults", [](auto&) {}, TRANSCRIBE_OK, 12},
      {"every frame", [](auto& e) { e.min_decode_interval_ms = 0; }, TRANSCRIBE_OK, 1},
      {"a second", [](auto& e) { e.min_decode_interval_ms = 1000; }, TRANSCRIBE_OK, 50},
      {"interval -2", [](auto& e) { e.min_decode_interval_ms = -2; }, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"another type", [](auto& e) { std::memcpy(&e.type, "VRST", 4); }, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0},
      {"short record", [](auto& e) { e.struct_size = 20; }, TRANSCRIBE_ERR_BAD_STRUCT, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transcribe_moonshine_streaming_stream_ext e;
    transcribe_moonshine_streaming_stream_ext_init(&e);
    c.edit(e);
    MsstStream stream(l);
    EXPECT_EQ(stream.begin(&e), c.status);
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_EQ(msst_state(l).min_frames, c.min_frames);
      transcribe_stream_reset(l.session.get());
    }
  }
}

// Two layers of windows (16, 4): the stream looks 30 frames back and 6 ahead.
TEST(MsstStream, EncodesEachFrameOnceWithTheLookAheadItNeeds) {
  TempDir dir;
  MoonshineStreamingSpec spec;
  spec.windows = {16, 4, 16, 4};
  MsstLoaded l;
  ASSERT_EQ(msst_write_and_load(dir, spec, &l), TRANSCRIBE_OK);
  const std::vector<float> audio = msst_chirp(16000);
  MsstStream stream(l);
  ASSERT_EQ(stream.begin(), TRANSCRIBE_OK);
  const MoonshineStreamState& st = msst_state(l);
  EXPECT_EQ(st.left_total, 30);
  EXPECT_EQ(st.right_total, 6);
  // 100 samples at a time: nothing is final before 320 × 7 samples.
  int32_t fed = 0;
  while (fed < 320 * 7) {
    EXPECT_EQ(st.frames_encoded, 0) << fed << " samples";
    ASSERT_EQ(stream.feed(audio.data() + fed, 100), TRANSCRIBE_OK);
    fed += 100;
  }
  EXPECT_EQ(st.frames_encoded, 1);
  transcribe_stream_reset(l.session.get());

  MsstStream whole(l);
  ASSERT_EQ(whole.begin(), TRANSCRIBE_OK);
  ASSERT_EQ(whole.feed(audio.data(), 16000), TRANSCRIBE_OK);
  EXPECT_EQ(st.frames_encoded, 44);
  EXPECT_EQ(st.frames_decoded, 44);
  EXPECT_EQ(st.dropped, 3200);
  EXPECT_EQ(whole.update.input_received_ms, 1000);
  EXPECT_EQ(whole.update.audio_committed_ms, 880);
  EXPECT_EQ(whole.update.buffered_ms, 120);
  ASSERT_EQ(whole.finalize(), TRANSCRIBE_OK);
  EXPECT_EQ(st.frames_encoded, 50);
  EXPECT_EQ(whole.update.audio_committed_ms, 1000);
  EXPECT_EQ(whole.update.buffered_ms, 0);
  EXPECT_TRUE(whole.update.is_final);
}

struct MsstStreamCase {
  const char* what;
  std::vector<int32_t> windows;
  int32_t eos_id;
  int32_t piece;     // samples per feed
  int32_t interval;  // min_decode_interval_ms
  int32_t agreement;
  int32_t n_samples;  // a multiple of 320
  float cross_out_scale;
  bool settles;  // the partial decodes agree with the final one, so all of it gets committed
};

// Fed in pieces, the stream's final text is the offline run's (every frame encoded once, from
// slices), and its committed text only grows on the way.
TEST(MsstStream, FinalTextIsTheOfflineTextAndCommittedTextOnlyGrows) {
  const MsstStreamCase cases[] = {
      // Audio that hardly moves the decoder: the decodes agree early and all text is committed.
      {"100 ms pieces", {3, 2, 2, 1}, 11, 1600, -1, 0, 16000, 0.02f, true},
      // Random weights re-read early text differently as frames arrive: what two decodes agreed
      // on stays committed even where the final decode differs.
      {"odd pieces, decode on every frame", {3, 2, 2, 1}, 2, 333, 0, 2, 16000, 0.3f, false},
      {"wide windows, single agreement", {16, 4, 16, 4}, 2, 1000, 100, 1, 19200, 0.3f, false},
  };
  for (const MsstStreamCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MoonshineStreamingSpec spec;
    spec.windows = c.windows;
    spec.eos_id = c.eos_id;
    spec.cross_out_scale = c.cross_out_scale;
    MsstLoaded l;
    ASSERT_EQ(msst_write_and_load(dir, spec, &l), TRANSCRIBE_OK);
    const std::vector<float> audio = msst_chirp(c.n_samples);
    const transcribe_status offline_status = run_audio(l, audio);
    const std::string offline = transcribe_full_text(l.session.get());
    ASSERT_FALSE(offline.empty());

    transcribe_moonshine_streaming_stream_ext ext;
    transcribe_moonshine_streaming_stream_ext_init(&ext);
    ext.min_decode_interval_ms = c.interval;
    MsstStream stream(l);
    ASSERT_EQ(stream.begin(&ext, c.agreement), TRANSCRIBE_OK);
    for (int32_t at = 0; at < c.n_samples; at += c.piece) {
      ASSERT_EQ(stream.feed(audio.data() + at, std::min(c.piece, c.n_samples - at)), TRANSCRIBE_OK) << at;
    }
    ASSERT_EQ(stream.finalize(), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_full_text(l.session.get()), offline);
    if (c.settles) {
      EXPECT_EQ(stream.committed.back(), offline);
    }
    EXPECT_EQ(l.session->truncated, offline_status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
    bool committed_before_end = false;
    for (size_t i = 1; i < stream.committed.size(); ++i) {
      const std::string& prev = stream.committed[i - 1];
      EXPECT_EQ(stream.committed[i].compare(0, prev.size(), prev), 0) << "committed text shrank at call " << i;
      committed_before_end |= i + 1 < stream.committed.size() && !stream.committed[i].empty();
    }
    EXPECT_TRUE(committed_before_end) << "nothing was committed before finalize";
  }
}

TEST(MsstStream, EdgesOfAStream) {
  TempDir dir;
  MsstLoaded l;
  ASSERT_EQ(msst_write_and_load(dir, MoonshineStreamingSpec{}, &l), TRANSCRIBE_OK);
  // Finalize without samples: an empty result and a new revision.
  MsstStream empty(l);
  ASSERT_EQ(empty.begin(), TRANSCRIBE_OK);
  ASSERT_EQ(empty.finalize(), TRANSCRIBE_OK);
  EXPECT_GE(empty.update.revision, 1);
  EXPECT_FALSE(l.session->has_result);
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "");

  // The adapter has 64 positions: the feed that would make frame 64 final is refused as too long.
  const std::vector<float> audio = msst_chirp(320 * 70);
  MsstStream longer(l);
  ASSERT_EQ(longer.begin(), TRANSCRIBE_OK);
  ASSERT_EQ(longer.feed(audio.data(), 320 * 65), TRANSCRIBE_OK);  // 64 frames final, 1 ahead
  EXPECT_EQ(msst_state(l).frames_encoded, 64);
  LogCapture logs;
  EXPECT_EQ(longer.feed(audio.data(), 320), TRANSCRIBE_ERR_INPUT_TOO_LONG);
  EXPECT_TRUE(logs.contains("exceed the model's 64 positions")) << logs.dump();
}

}  // namespace
