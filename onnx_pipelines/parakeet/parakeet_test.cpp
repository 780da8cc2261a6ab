#include "onnx_pipelines/parakeet/parakeet.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>

#include "onnx_pipelines/parakeet/transcript_text.h"
#include "onnx_pipelines/testdata/pipeline_test_kit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orvane::onnx::parakeet {
namespace {

using test_kit::failed_with;
using test_kit::loaded;
using velto::testing_support::LogCapture;
using velto::testing_support::TempDir;

const std::filesystem::path kModels = std::filesystem::path(VELTO_ONNX_TEST_MODELS) / "parakeet";

// A 16 kHz mono WAV of a decaying tone, written and read back through libsndfile.
std::vector<float> wav_samples(const std::filesystem::path& path, double seconds) {
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  const auto n = static_cast<size_t>(seconds * 16000);
  std::vector<float> tone(n);
  for (size_t i = 0; i < n; ++i) tone[i] = 0.4f * std::sin(0.2f * static_cast<float>(i)) * std::exp(-1e-4f * i);
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(out, nullptr);
  sf_write_float(out, tone.data(), static_cast<sf_count_t>(n));
  sf_close(out);
  SF_INFO in_info{};
  SNDFILE* in = sf_open(path.c_str(), SFM_READ, &in_info);
  EXPECT_NE(in, nullptr);
  std::vector<float> samples(static_cast<size_t>(in_info.frames));
  sf_read_float(in, samples.data(), in_info.frames);
  sf_close(in);
  return samples;
}

// The "listening" model hears token k in an 80 ms frame whose mean sample is k / 10 (1 "hello",
// 2 "world", 3 ",", 4 "Hi", 5 ".", 6 "there"); silence is blank. A word holds its level for
// whole frames from its first sample.
struct Word {
  int64_t first_sample;
  int frames;
  int token;
};

std::vector<float> spoken(size_t samples, const std::vector<Word>& words) {
  std::vector<float> audio(samples, 0.0f);
  for (const Word& w : words) {
    const auto first = static_cast<size_t>(w.first_sample);
    for (size_t i = first; i < std::min(samples, first + static_cast<size_t>(w.frames) * 1280); ++i) {
      audio[i] = static_cast<float>(w.token) / 10.0f;
    }
  }
  return audio;
}

// A 16 kHz mono PCM WAV written and read back through libsndfile.
std::vector<float> through_wav(const std::filesystem::path& path, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(out, nullptr);
  sf_write_float(out, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(out);
  SF_INFO in_info{};
  SNDFILE* in = sf_open(path.c_str(), SFM_READ, &in_info);
  EXPECT_NE(in, nullptr);
  std::vector<float> back(static_cast<size_t>(in_info.frames));
  sf_read_float(in, back.data(), in_info.frames);
  sf_close(in);
  return back;
}

ParakeetOnnxModel load_ok(const std::string& folder) { return loaded(load(kModels / folder)); }

TEST(ParakeetPipeline, TranscribesWavThroughScriptedModel) {
  TempDir dir;
  const auto samples = wav_samples(dir.path() / "speech.wav", 3.0);
  LogCapture log;
  auto model = load_ok("scripted");
  EXPECT_TRUE(log.contains("Loaded vocabulary with 8 tokens, blank_idx=7"));
  EXPECT_TRUE(log.contains("Loading int8 model: " + (kModels / "scripted" / "encoder-model.int8.onnx").string()));

  auto r = transcribe(model, samples);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->text, "Hi. there hello, world");
  ASSERT_TRUE(r->segments.has_value());
  const auto& segs = *r->segments;
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].text, "Hi.");
  EXPECT_NEAR(segs[0].start, 5 * 0.08 - 0.25, 1e-5);
  EXPECT_NEAR(segs[0].end, 25 * 0.08 - 0.25, 1e-5);  // a token ends where the next one starts
  EXPECT_EQ(segs[1].text, "there hello, world");
  EXPECT_NEAR(segs[1].start, 25 * 0.08 - 0.25, 1e-5);
  EXPECT_NEAR(segs[1].end, 33 * 0.08 + 0.05 - 0.25, 1e-5);  // the last token lasts 0.05 s

  // The model is reusable and deterministic.
  auto again = transcribe(model, samples);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->text, r->text);
}

TEST(ParakeetPipeline, BatchRowsDecodeToTheirOwnLength) {
  auto model = load_ok("scripted");
  Waveforms w;
  w.batch = 2;
  w.samples = 48000;
  w.data.assign(2 * 48000, 0.01f);
  w.lengths = {48000, 16000};  // 37 and 12 encoder frames
  auto r = transcribe_batch(model, w);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].text, "Hi. there hello, world");
  EXPECT_EQ((*r)[0].tokens, (std::vector<std::string>{" Hi", ".", " there", " hello", ",", " world"}));
  EXPECT_EQ((*r)[1].text, "Hi.");
  ASSERT_EQ((*r)[1].timestamps.size(), 2u);
  EXPECT_FLOAT_EQ((*r)[1].timestamps[0], 0.4f);
  EXPECT_FLOAT_EQ((*r)[1].timestamps[1], 0.48f);

  // A batch of a single row with its own samples agrees with the batch row.
  Waveforms single;
  single.batch = 1;
  single.samples = 16000;
  single.data.assign(16000, 0.01f);
  single.lengths = {16000};
  auto s = transcribe_batch(model, single);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)[0].tokens, (*r)[1].tokens);
  EXPECT_EQ((*s)[0].timestamps, (*r)[1].timestamps);
}

// Segment times are where the words are in the recording: the pipeline puts 0.25 s of silence
// in front (so the frames of the padded input start at 0.08 k - 0.25 s of the recording, where
// these words begin) and takes it off the times again.
TEST(ParakeetPipeline, ListeningModelTimesWordsWhereTheRecordingHasThem) {
  TempDir dir;
  auto model = load_ok("listening");
  const auto at = [](double seconds) { return static_cast<int64_t>(std::lround(seconds * 16000)); };
  const std::vector<float> recording =
      through_wav(dir.path() / "words.wav", spoken(32000, {{at(0.55), 2, 4}, {at(0.71), 1, 5}, {at(1.35), 2, 6}}));
  auto r = transcribe(model, recording);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->text, "Hi. there");
  ASSERT_TRUE(r->segments.has_value());
  const auto& segs = *r->segments;
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].text, "Hi.");
  EXPECT_NEAR(segs[0].start, 0.55, 1e-5);
  EXPECT_NEAR(segs[0].end, 1.35, 1e-5);  // the "." lasts until the next word starts
  EXPECT_EQ(segs[1].text, "there");
  EXPECT_NEAR(segs[1].start, 1.35, 1e-5);
  EXPECT_NEAR(segs[1].end, 1.40, 1e-5);

  // Silence hears nothing.
  auto quiet = transcribe(model, std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(quiet.ok()) << quiet.error().to_string();
  EXPECT_EQ(quiet->text, "");
}

// Each row of a batch is decoded from its own encoder frames and up to its own length: two rows
// saying different things, the second with a word after its end, each equal to a batch of
// itself alone.
TEST(ParakeetPipeline, ListeningModelDecodesEveryRowFromItsOwnFrames) {
  auto model = load_ok("listening");
  const std::vector<float> row0 = spoken(32000, {{5 * 1280, 2, 4}, {7 * 1280, 1, 5}, {20 * 1280, 2, 6}});
  const std::vector<float> row1 = spoken(32000, {{3 * 1280, 1, 1}, {4 * 1280, 1, 3}, {9 * 1280, 2, 2},
                                                 {20 * 1280, 2, 6}});  // past its length of 16 frames
  Waveforms w;
  w.batch = 2;
  w.samples = 32000;
  w.data = row0;
  w.data.insert(w.data.end(), row1.begin(), row1.end());
  w.lengths = {32000, 16 * 1280};
  auto r = transcribe_batch(model, w);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  const ParakeetResult& first = (*r)[0];
  const ParakeetResult& second = (*r)[1];
  EXPECT_EQ(first.text, "Hi. there");
  EXPECT_EQ(first.tokens, (std::vector<std::string>{" Hi", ".", " there"}));
  EXPECT_EQ(first.timestamps, (std::vector<float>{5 * kFrameSeconds, 7 * kFrameSeconds, 20 * kFrameSeconds}));
  EXPECT_EQ(second.text, "hello, world");
  EXPECT_EQ(second.tokens, (std::vector<std::string>{" hello", ",", " world"}));
  EXPECT_EQ(second.timestamps, (std::vector<float>{3 * kFrameSeconds, 4 * kFrameSeconds, 9 * kFrameSeconds}));

  const std::vector<float>* rows[] = {&row0, &row1};
  for (size_t b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    Waveforms alone;
    alone.batch = 1;
    alone.samples = static_cast<size_t>(w.lengths[b]);
    alone.data.assign(rows[b]->begin(), rows[b]->begin() + static_cast<std::ptrdiff_t>(alone.samples));
    alone.lengths = {w.lengths[b]};
    auto s = transcribe_batch(model, alone);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ((*s)[0].tokens, (*r)[b].tokens);
    EXPECT_EQ((*s)[0].timestamps, (*r)[b].timestamps);
  }
}

TEST(ParakeetPipeline, AtMostTenTokensPerFrame) {
  auto model = load_ok("repeating");
  Waveforms w;
  w.batch = 1;
  w.samples = 16000;
  w.data.assign(16000, 0.0f);
  w.lengths = {16000};
  auto r = transcribe_batch(model, w);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& row = (*r)[0];
  ASSERT_EQ(row.tokens.size(), 20u);  // frames 5 and 6 each emit ten times
  EXPECT_EQ(std::count(row.timestamps.begin(), row.timestamps.end(), 5 * 0.08f), 10);
  EXPECT_EQ(std::count(row.timestamps.begin(), row.timestamps.end(), 6 * 0.08f), 10);
}

TEST(ParakeetPipeline, StatesAdvanceOnlyWithEmittedTokens) {
  // The joint picks token (state mod 6) + 1 on each scripted frame and the state counts
  // emissions, so each of the 7 scripted frames emits its 10 tokens and the ids cycle 1..6
  // across them without a gap: a state moved by a blank, or never moved, breaks the cycle.
  auto model = load_ok("counting");
  Waveforms w;
  w.batch = 1;
  w.samples = 48000;
  w.data.assign(48000, 0.0f);
  w.lengths = {48000};
  auto r = transcribe_batch(model, w);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const std::vector<std::string> cycle = {" hello", " world", ",", " Hi", ".", " there"};
  const auto& tokens = (*r)[0].tokens;
  ASSERT_EQ(tokens.size(), 70u);
  for (size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(tokens[i], cycle[i % 6]) << "token " << i;
}

TEST(ParakeetPipeline, ShortAndEmptyRecordings) {
  auto model = load_ok("scripted");
  auto empty = transcribe(model, {});
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_EQ(empty->text, "");
  ASSERT_TRUE(empty->segments.has_value());
  EXPECT_TRUE(empty->segments->empty());
}

TEST(ParakeetPipeline, PlainFilesLoadThroughTheFallback) {
  LogCapture log;
  auto model = load_ok("plain_only");
  EXPECT_TRUE(log.contains("int8 model not found at"));
  auto r = transcribe(model, std::vector<float>(48000, 0.0f));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "Hi. there hello, world");
}

TEST(ParakeetPipeline, LoadErrors) {
  struct Case {
    const char* folder;
    PipelineError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {"no_blank", PipelineError::Kind::Io, "Missing <blk> token in vocabulary"},
      {"no_encoder", PipelineError::Kind::Inference,
       "inference error: File at `" + (kModels / "no_encoder" / "encoder-model.onnx").string() + "` does not exist"},
      {"does_not_exist", PipelineError::Kind::Inference,
       "inference error: File at `" + (kModels / "does_not_exist" / "encoder-model.onnx").string() +
           "` does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto r = load(kModels / c.folder);
    ASSERT_TRUE(failed_with(r, c.kind, c.text));
  }
}

TEST(ParakeetPipeline, TranscriptionErrorsFromWrongGraphs) {
  struct Case {
    const char* folder;
    std::string text;  // exact, or a prefix when `prefix` is set
    bool prefix = false;
  };
  const Case cases[] = {
      {"bad_state_name", "inference error: Missing input: input_states_1"},
      {"no_state2_output", "inference error: Missing output: output_states_2"},
      {"bad_features_name", "inference error: Missing output: features"},
      {"bad_encoder_output", "inference error: Missing output: outputs"},
      {"rank2_encoder_output", "inference error: encoder outputs have 2 dimensions", true},
      {"wrong_width", "inference error: ", true},  // the runtime's own shape complaint
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto model = load_ok(c.folder);
    auto r = transcribe(model, std::vector<float>(16000, 0.0f));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), PipelineError::Kind::Inference);
    if (c.prefix) {
      EXPECT_TRUE(r.error().to_string().starts_with(c.text)) << r.error().to_string();
      EXPECT_GT(r.error().to_string().size(), c.text.size());
    } else {
      EXPECT_EQ(r.error().to_string(), c.text);
    }
  }
}

TEST(ParakeetText, WhiteSpaceCleanup) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" hello,", "hello,"},        {" a  b", "a b"},         {" a b", "a b"},     {"  x", " x"},
      {" end ", "end"},             {" Hi. there", "Hi. there"}, {"", ""},        {"   ", ""},
      {" caf\xC3\xA9 \xC3\xA9t\xC3\xA9", "caf\xC3\xA9 \xC3\xA9t\xC3\xA9"},  // words in any script keep their space
      {" a\tb", "a b"},             {"a , b", "a, b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_token_text(c.in), c.out);
  }
}

TEST(ParakeetText, SegmentsFromTokens) {
  struct Case {
    std::vector<std::string> tokens;
    std::vector<float> times;
    std::vector<std::string> texts;
    std::vector<std::pair<float, float>> spans;
  };
  const Case cases[] = {
      {{" Hi", ".", " there"}, {1.0f, 1.2f, 2.0f}, {"Hi.", "there"}, {{0.75f, 1.75f}, {1.75f, 1.8f}}},
      {{" ", "  "}, {1.0f, 2.0f}, {}, {}},
      {{"\xE2\x96\x81" "a", "b", "\xE2\x96\x81" "c?"}, {0.1f, 0.5f, 0.9f}, {"ab c?"}, {{0.0f, 0.7f}}},
      {{" x", " y"}, {0.3f}, {"x"}, {{0.05f, 0.1f}}},  // only as many records as time stamps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tokens));
    const auto segs = build_segments(c.tokens, c.times);
    ASSERT_EQ(segs.size(), c.texts.size());
    for (size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].text, c.texts[i]);
      EXPECT_NEAR(segs[i].start, c.spans[i].first, 1e-5);
      EXPECT_NEAR(segs[i].end, c.spans[i].second, 1e-5);
    }
  }
}

}  // namespace
}  // namespace orvane::onnx::parakeet
