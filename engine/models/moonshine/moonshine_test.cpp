// The moonshine family on small random-weight models: loading and its refusals, the encoder and
// greedy decoding against an independent numpy forward pass, the stop conditions, and batches.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/moonshine/model.h"
#include "engine/models/moonshine/moonshine_test_model.h"
#include "engine/models/moonshine/names.h"
#include "engine/models/moonshine/step.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::moonshine;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LogCapture;
using velto::engine_testing::moonshine_cache_rows;
using velto::engine_testing::MoonshineReference;
using velto::engine_testing::read_moonshine_reference;
using velto::engine_testing::MoonshineSpec;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::read_f32_file;
using velto::engine_testing::run_audio;
using velto::testing_support::TempDir;

// A rising chirp with a little noise: enough change for varied encoder frames.
std::vector<float> chirp(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 200, 1500, seed); }

using Loaded = velto::engine_testing::LoadedModel;

// The KV type goes into the session's parameters; the default 0 gives an F32 cache, 2 an F16 one.
transcribe_status load_file(const std::filesystem::path& path, Loaded* out, int32_t kv_type = 0) {
  return velto::engine_testing::load_with_session(path, out, {.kv_type = kv_type});
}

// `edit` runs after the valid model is filled in, so it can overwrite or remove single keys and
// tensors. A failed write returns a different status from a refused file, so a test expecting a
// refusal doesn't pass by accident.
transcribe_status write_and_load(const TempDir& dir, const MoonshineSpec& spec, Loaded* out,
                                 const std::function<void(GgufBuilder&)>& edit = {}) {
  GgufBuilder b;
  fill_moonshine_model(b, spec);
  if (edit) edit(b);
  const auto path = dir.path() / "moonshine.gguf";
  if (!b.write(path)) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
  return load_file(path, out);
}

// The family's batch over `audio` (an empty entry stands for a null utterance).
transcribe_status run_batch_of(const Loaded& l, const std::vector<std::vector<float>>& audio) {
  // Calls the family's run_batch directly rather than through the flat interface. The null pointer
  // is set explicitly, since data() of an empty vector may be non-null.
  std::vector<const float*> ptrs;
  std::vector<int32_t> lengths;
  for (const auto& a : audio) {
    ptrs.push_back(a.empty() ? nullptr : a.data());
    lengths.push_back(static_cast<int32_t>(a.size()));
  }
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  return run_batch(l.session.get(), ptrs.data(), lengths.data(), static_cast<int32_t>(audio.size()), &rp);
}

using velto::engine_testing::ScopedEnv;
using velto::engine_testing::ScopedTestSwitch;

// One engine configuration to hold against numpy. `eos_id` decides how the run ends: 2 comes up in
// the fixture's output, while 7 does not, so decoding goes on to the position cap.
struct ReferenceCase {
  const char* what;
  uint32_t pad_head_dim;
  float partial_rotary;
  int32_t kv_type;           // 2: F16 cache
  const char* flash_switch;  // an environment switch of the attention kernels, or null
  int32_t n_samples;
  int32_t eos_id;
};

class MatchesNumpy : public ::testing::TestWithParam<ReferenceCase> {};

// Runs the same weights and audio through the engine and through a Python script, then compares
// encoder output, tokens, text and final status. The two sides share only the files in `ref`,
// which is the script's sole argument.
TEST_P(MatchesNumpy, EncoderAndTokensThroughTheFlatInterface) {
  const ReferenceCase c = GetParam();
  // Must stand before the load: the session reads the attention switches once, when it is created.
  ScopedEnv flash(c.flash_switch, "1");
  TempDir dir;
  const auto ref = dir.path() / "ref";
  std::filesystem::create_directories(ref);
  MoonshineSpec spec;
  spec.pad_head_dim = c.pad_head_dim;
  spec.partial_rotary = c.partial_rotary;
  spec.eos_id = c.eos_id;
  GgufBuilder b;
  fill_moonshine_model(b, spec, ref);
  const auto path = dir.path() / "model.gguf";
  ASSERT_TRUE(b.write(path));
  Loaded l;
  ASSERT_EQ(load_file(path, &l, c.kv_type), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_arch_string(l.model.get()), "moonshine");
  EXPECT_STREQ(transcribe_model_variant_string(l.model.get()), "moonshine");

  const std::vector<float> audio = chirp(c.n_samples);
  const transcribe_status st = run_audio(l, audio);

  velto::engine_testing::write_f32_file(ref / "audio.f32", audio);
  std::ofstream params(ref / "params.txt");
  // The rotary base and the start token are written as literals, not taken from `spec`, so a
  // change to either in the fixture has to be repeated here.
  params << "n_heads " << spec.n_heads << "\nstrides " << spec.strides[0] << "," << spec.strides[1] << ","
         << spec.strides[2] << "\nrope_theta 10000\npartial_rotary " << spec.partial_rotary << "\nmax_positions "
         << spec.max_positions << "\neos " << spec.eos_id << "\nstart 1\n";
  // Flushes the stream; without it the script could find an empty or partial file.
  params.close();
  const std::string cmd = std::string("/usr/bin/python3 ") + VELTO_MOONSHINE_REFERENCE + " " + ref.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  const auto* s = static_cast<const MoonshineSession*>(l.session.get());
  // The session keeps a host copy of the last encoder output, so it can be compared after the
  // whole run has finished.
  const double enc_diff = max_abs_diff(read_f32_file(ref / "enc_out.f32"), s->enc_out);
  EXPECT_LT(enc_diff, 1e-4) << "encoder output differs from numpy";
  const MoonshineReference want = read_moonshine_reference(ref / "tokens.txt");
  // The fixture's margins keep float32 and float64 on the same arg-max.
  ASSERT_GT(want.margin, 0.05) << "fixture too close to a tie for exact tokens";
  ASSERT_FALSE(want.tokens.empty());
  // A reference that ended at the end token expects OK; one that was still going at the cap
  // expects the truncated status.
  EXPECT_EQ(st, want.ended ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);

  const auto* m = static_cast<const MoonshineModel*>(l.model.get());
  // The wanted ids go through the engine's own vocabulary, so this compares token choice and not
  // the tokenizer itself.
  const std::string raw = m->vocab.decode(want.tokens.data(), static_cast<int64_t>(want.tokens.size()));
  EXPECT_EQ(s->raw_text, raw);
  // The public text drops one leading space that raw_text keeps: " ed the" is published as "ed
  // the".
  EXPECT_EQ(transcribe_full_text(l.session.get()), raw.substr(raw[0] == ' ' ? 1 : 0));
  ASSERT_EQ(transcribe_n_segments(l.session.get()), 1);
  std::string ids;
  for (int32_t t : want.tokens) ids += " " + std::to_string(t);
  std::printf("%s: max |engine - numpy| encoder %.3g, margin %.3g, tokens%s\n", c.what, enc_diff, want.margin,
              ids.c_str());
}

// Cases are named by index because GoogleTest names may not contain the spaces and commas found in
// `what`.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchesNumpy,
    ::testing::Values(ReferenceCase{"ends at the end token", 0, 0.9f, 0, nullptr, 16000, 2},
                      ReferenceCase{"runs to the cap", 0, 0.9f, 0, nullptr, 16000, 7},
                      ReferenceCase{"padded heads, F16 cache", 16, 0.9f, 2, nullptr, 16000, 7},
                      ReferenceCase{"half rotary, softmax attention", 0, 0.5f, 0, "TRANSCRIBE_NO_FLASH", 24000, 7}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Each stem step gives (n - kernel) / stride + 1 outputs, rounded down. 16000 samples go to 249,
// then 81, then 40 frames. 127 samples fill the first kernel exactly once, and that single output
// is fewer than the 7 the second step needs, hence 0.
TEST(MoonshineFrames, StemArithmetic) {
  MoonshineHParams hp;
  hp.stem_kernel_sizes = {127, 7, 3};
  hp.stem_strides = {64, 3, 2};
  const struct {
    int64_t n;
    int32_t T;
  } rows[] = {{16000, 40}, {127, 0}, {16000 * 5, 207}, {0, 0}};
  for (const auto& r : rows) EXPECT_EQ(encoder_frames(hp, r.n), r.T) << r.n << " samples";
  // 36 × 0.9 = 32.4 becomes 32, already even; 8 × 0.9 = 7.2 becomes 7 and then 6, because rotation
  // works on pairs.
  EXPECT_EQ(rotary_dims(36, 0.9f), 32);
  EXPECT_EQ(rotary_dims(8, 0.9f), 6);
  EXPECT_EQ(padded_head_dim(36, 64), 64);
  EXPECT_EQ(padded_head_dim(36, 1), 36);
  EXPECT_EQ(padded_head_dim(36, 0), 36);
}

TEST(MoonshineLoad, PublishesCapabilitiesAndDefaults) {
  TempDir dir;
  MoonshineSpec spec;
  spec.max_positions = 194;
  Loaded l;
  // No n_kv_heads keys at all: the head counts stand in.
  ASSERT_EQ(write_and_load(dir, spec, &l), TRANSCRIBE_OK);
  const auto* m = static_cast<const MoonshineModel*>(l.model.get());
  EXPECT_EQ(m->hparams.enc_n_kv_heads, 2);
  // 194 positions at 250 ms each.
  EXPECT_EQ(m->capabilities.max_audio_ms, 48500);
  EXPECT_EQ(m->capabilities.native_sample_rate, 16000);
  EXPECT_FALSE(m->capabilities.supports_translate);
  EXPECT_EQ(m->capabilities.max_timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(m->capabilities.n_languages, 0);

  // A session for a model of another family is refused.
  transcribe_model other;
  // `other` is a bare base record without this family's operations, which is what the session
  // set-up must notice before it casts. The output pointer has to stay null.
  transcribe_session* s = nullptr;
  EXPECT_EQ(session_init(&other, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

// One defect in an otherwise valid file. `message` is looked for within the captured log, so it
// may be just a part of the line.
struct BadFile {
  const char* what;
  std::function<void(GgufBuilder&)> edit;
  const char* message;
};

// All the cases return the same status, so only the logged message shows that the intended check
// refused the file and not some other one.
TEST(MoonshineLoad, BadFilesAreRefusedWithTheReason) {
  namespace n = names;
  // Each edit breaks one thing. With a vocabulary of 15 the valid ids are 0 to 14, so a start
  // token of 15 is the first value out of range. In the channels case it is the last entry, 20,
  // that clashes with the encoder width of 16.
  const BadFile cases[] = {
      {"stride 0", [](GgufBuilder& b) { b.set_i32_array(n::kStemStrides, {64, 0, 2}); },
       "moonshine: conv stem stride 1 is 0 (must be at least 1)"},
      {"start past the vocabulary", [](GgufBuilder& b) { b.set_u32(n::kDecoderStartTokenId, 15); },
       "moonshine: decoder_start_token_id 15 is outside the vocabulary (vocab_size 15)"},
      {"eos past the vocabulary", [](GgufBuilder& b) { b.set_u32(n::kEosTokenId, 400); },
       "moonshine: eos_token_id 400 is outside the vocabulary (vocab_size 15)"},
      {"channels", [](GgufBuilder& b) { b.set_i32_array(n::kStemChannels, {16, 24, 20}); },
       "moonshine: conv stem channels [16, 24, 20] disagree with enc_d_model=16"},
      {"kv heads as a string", [](GgufBuilder& b) { b.set_str(n::kEncNKvHeads, "two"); },
       "moonshine: KV stt.moonshine.encoder.n_kv_heads has wrong type"},
      {"missing stem", [](GgufBuilder& b) { b.remove_key(n::kStemKernelSizes); },
       "moonshine: missing required KV stt.moonshine.conv_stem.kernel_sizes"},
      {"stem not an array", [](GgufBuilder& b) { b.set_u32(n::kStemStrides, 2); },
       "moonshine: KV stt.moonshine.conv_stem.strides is not an array"},
      {"stem of strings", [](GgufBuilder& b) { b.set_str_array(n::kStemStrides, {"a", "b", "c"}); },
       "moonshine: KV stt.moonshine.conv_stem.strides array element type is not u32/i32 (got 8)"},
      {"two stem layers", [](GgufBuilder& b) { b.set_i32_array(n::kStemStrides, {64, 3}); },
       "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=2)"},
      {"encoder activation", [](GgufBuilder& b) { b.set_str(n::kEncActivation, "relu"); },
       "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
      {"front end", [](GgufBuilder& b) { b.set_str(n::kFrontendType, "mel"); },
       "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
      {"groups", [](GgufBuilder& b) { b.set_u32(n::kStemGroups, 2); },
       "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
      {"rotary", [](GgufBuilder& b) { b.set_f32(n::kPartialRotaryFactor, 0.0f); },
       "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"untied head", [](GgufBuilder& b) { b.set_bool(n::kDecTieEmbeddings, false); },
       "tie_word_embeddings=false is not supported"},
      {"missing tensor", [](GgufBuilder& b) { b.remove_tensor("dec.blocks.1.cross_attn.v.weight"); },
       "dec.blocks.1.cross_attn.v.weight"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // Declared ahead of the load so that the refusal is captured.
    LogCapture logs;
    Loaded l;
    EXPECT_EQ(write_and_load(dir, MoonshineSpec{}, &l, c.edit), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
  }
}

// `text` is the expected beginning of the transcript, not all of it, and a null `warning` means
// the log is not checked.
struct StopCase {
  const char* what;
  int32_t eos_id;
  uint32_t max_positions;
  transcribe_status status;
  const char* text;
  const char* warning;
};

// On a second of the chirp the fixture decodes ids 14 3 0 3 0 3 0, then 2 over and over
// (checked against numpy above). Declaring 14 the end token ends the run before any text; with 7,
// which never comes, the position cap or, given room, the repetition guard stops it.
TEST(MoonshineRun, StopsAtTheEndTokenTheCapOrARepetition) {
  // The ids 14 3 0 3 0 3 0 spell "ed the<unk> the<unk> the<unk>". The last two cases differ only
  // in room: 12 positions run out first, while 80 leave enough for the repetition guard to act.
  const StopCase cases[] = {
      {"first token is the end", 14, 12, TRANSCRIBE_OK, "", nullptr},
      {"position cap", 7, 12, TRANSCRIBE_ERR_OUTPUT_TRUNCATED, "ed the<unk> the<unk> the<unk>",
       "decode reached the position cap (12) before end-of-stream"},
      {"repetition", 7, 80, TRANSCRIBE_ERR_OUTPUT_REPETITION, "ed the<unk> the<unk> the<unk>", nullptr},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MoonshineSpec spec;
    spec.eos_id = c.eos_id;
    spec.max_positions = c.max_positions;
    Loaded l;
    ASSERT_EQ(write_and_load(dir, spec, &l), TRANSCRIBE_OK);
    LogCapture logs;
    EXPECT_EQ(run_audio(l, chirp(16000)), c.status);
    // Both guards keep one copy of the repeating tail.
    EXPECT_EQ(std::string(transcribe_full_text(l.session.get())).substr(0, std::strlen(c.text)), c.text);
    // For the empty case this is the real check: the comparison above cuts the transcript to zero
    // characters and so would accept any text.
    EXPECT_EQ(transcribe_n_segments(l.session.get()), c.text[0] == '\0' ? 0 : 1);
    if (c.warning != nullptr) {
      EXPECT_TRUE(logs.contains(c.warning)) << logs.dump();
    }
  }
}

TEST(MoonshineRun, RefusesShortInputAndHonoursTheAbortCallback) {
  TempDir dir;
  Loaded l;
  ASSERT_EQ(write_and_load(dir, MoonshineSpec{}, &l), TRANSCRIBE_OK);
  LogCapture logs;
  // 127 samples yield no encoder frame, as in the stem arithmetic above. The session is used again
  // below, so a refused run must leave it usable.
  EXPECT_EQ(run_audio(l, chirp(127)), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(logs.contains("moonshine encoder: input too short (n_samples=127 produces T_enc<=0)")) << logs.dump();

  // Asks to stop at the first poll. Both the returned status and the session's flag have to report
  // it.
  l.session->abort_callback = [](void*) { return true; };
  EXPECT_EQ(run_audio(l, chirp(16000)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.session->aborted);
}

// Results of single runs are the yardstick for the batch. The same session serves both, so state
// left by one utterance would show up as a difference in a later one.
TEST(MoonshineBatch, EachUtteranceAsAlone) {
  TempDir dir;
  Loaded l;
  ASSERT_EQ(write_and_load(dir, MoonshineSpec{}, &l), TRANSCRIBE_OK);
  // The last utterance has the first one's frame count, so its run reuses the key/value cache
  // that the longer one in between replaced.
  const std::vector<std::vector<float>> audio = {chirp(16000, 3), chirp(30000, 5), {}, chirp(16000, 9)};
  std::vector<std::string> alone;
  std::vector<transcribe_status> alone_status;
  for (const auto& a : audio) {
    if (a.empty()) {
      // Placeholders keep the indices in line with `audio`: a null utterance is expected to fail
      // with an invalid argument and no text.
      alone.emplace_back();
      alone_status.push_back(TRANSCRIBE_ERR_INVALID_ARGUMENT);
      continue;
    }
    alone_status.push_back(run_audio(l, a));
    alone.push_back(transcribe_full_text(l.session.get()));
  }
  // Leaves only the batch's own results to be counted below.
  l.session->utterances.clear();
  // The call as a whole succeeds although one utterance is null; that failure is reported in the
  // utterance's own status.
  ASSERT_EQ(run_batch_of(l, audio), TRANSCRIBE_OK);
  ASSERT_EQ(l.session->utterances.size(), audio.size());
  for (size_t i = 0; i < audio.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l.session->utterances[i].status, alone_status[i]);
    EXPECT_EQ(l.session->utterances[i].text, alone[i]);
  }
  // Guards against a pass in which both sides are merely empty.
  EXPECT_FALSE(alone[0].empty());
}

// Status and text are compared as one value, so a mismatch in either shows both in the failure
// message.
struct Outcome {
  transcribe_status status;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

// GoogleTest uses this to print an outcome; otherwise a failure would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) { return os << o.status << " \"" << o.text << '"'; }

struct GraphCase {
  const char* what;
  uint32_t pad_head_dim;
  int32_t kv_type;
  const char* flash_switch;
};

// Decodes the same audio twice in one session, first with the per-token graphs and then with the
// step graphs, and wants the same status and text. Every attention variant is tried with a run
// that ends by itself and one that is cut off.
TEST(MoonshineStepGraphs, GiveThePerTokenGraphsTokens) {
  const GraphCase cases[] = {{"fused attention", 0, 0, nullptr},
                             {"padded heads, F16 cache", 16, 2, nullptr},
                             {"softmax attention", 0, 0, "TRANSCRIBE_NO_FLASH"}};
  for (const GraphCase& c : cases) {
    for (const int32_t eos : {2, 7}) {  // ends after 7 tokens; runs to the cap
      SCOPED_TRACE(std::string(c.what) + ", end token " + std::to_string(eos));
      ScopedEnv flash(c.flash_switch, "1");
      TempDir dir;
      MoonshineSpec spec;
      spec.pad_head_dim = c.pad_head_dim;
      spec.eos_id = eos;
      GgufBuilder b;
      fill_moonshine_model(b, spec);
      ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
      Loaded l;
      ASSERT_EQ(load_file(dir.path() / "m.gguf", &l, c.kv_type), TRANSCRIBE_OK);
      const std::vector<float> audio = chirp(16000);
      const transcribe_status per_token_status = run_audio(l, audio);
      // The text is copied into a string here, because the second run replaces the session's
      // transcript.
      const Outcome per_token{per_token_status, transcribe_full_text(l.session.get())};
      // Switched on only after the first run, so the two outcomes come from different graphs.
      const ScopedTestSwitch on(internal::set_step_graphs_for_testing, true);
      const transcribe_status step_status = run_audio(l, audio);
      EXPECT_EQ((Outcome{step_status, transcribe_full_text(l.session.get())}), per_token);
      EXPECT_FALSE(per_token.text.empty());
    }
  }
}

TEST(MoonshineStepGraphs, BatchedGraphsGiveTheSerialResults) {
  TempDir dir;
  for (const int32_t eos : {2, 7}) {
    SCOPED_TRACE(eos);
    MoonshineSpec spec;
    spec.eos_id = eos;
    Loaded l;
    ASSERT_EQ(write_and_load(dir, spec, &l), TRANSCRIBE_OK);
    // Different lengths: the shorter utterances' padding frames must stay out of their text.
    const std::vector<std::vector<float>> audio = {chirp(16000, 3), chirp(30000, 5), {}, chirp(20000, 9)};
    // Each utterance alone: the keys and values it wrote, which the batch must write too.
    const auto* session = static_cast<const MoonshineSession*>(l.session.get());
    // The empty utterance is skipped in the loop and keeps no rows, 0 positions and 0 frames,
    // which the checks on the batch rely on.
    std::vector<std::vector<float>> alone(audio.size());
    std::vector<int32_t> positions(audio.size()), frames(audio.size());
    for (size_t i = 0; i < audio.size(); ++i) {
      if (audio[i].empty()) continue;
      // The status is not checked: with end token 7 the run stops at the cap, yet the cache it
      // leaves is still the one wanted.
      run_audio(l, audio[i]);
      positions[i] = session->kv.n_past;
      frames[i] = session->kv.n_cross;
      // Has to be read before the next run, which writes its own keys and values into the same
      // cache.
      alone[i] = moonshine_cache_rows(session->kv, spec.d_model, spec.dec_layers, 0, positions[i], frames[i]);
    }
    // Runs the same batch either way: with the switch off utterances are decoded one after
    // another, with it on they go in lock step.
    auto batch = [&](bool graphs) {
      const ScopedTestSwitch on(internal::set_step_graphs_for_testing, graphs);
      l.session->utterances.clear();
      EXPECT_EQ(run_batch_of(l, audio), TRANSCRIBE_OK);
      std::vector<Outcome> out;
      for (const auto& u : l.session->utterances) out.push_back({static_cast<transcribe_status>(u.status), u.text});
      return out;
    };
    const std::vector<Outcome> serial = batch(false);
    // Must be the later of the two runs, since the cache and frame counts examined below are those
    // the last batch left in the session.
    const std::vector<Outcome> batched = batch(true);
    ASSERT_EQ(serial.size(), audio.size());
    EXPECT_EQ(batched, serial);
    EXPECT_EQ(serial[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // Without this the test could pass emptily: a batch that fell back to serial decoding would
    // give equal results too. The count includes the null utterance, so it is 4.
    ASSERT_EQ(session->kv.batch, static_cast<int32_t>(audio.size())) << "the batch did not decode in lock step";
    // Each utterance decodes against as many encoder frames as alone (the empty one against none).
    EXPECT_EQ(session->batch_t_enc, frames);
    for (size_t i = 0; i < audio.size(); ++i) {
      if (alone[i].empty()) continue;
      SCOPED_TRACE(i);
      // Takes row i of the batch only as far as the positions and frames of its single run, so
      // padding written for longer neighbours stays out of the comparison.
      const std::vector<float> rows =
          moonshine_cache_rows(session->kv, spec.d_model, spec.dec_layers, static_cast<int32_t>(i), positions[i], frames[i]);
      // A small tolerance and not equality, because batched kernels may add in another order and
      // round differently.
      EXPECT_LT(max_abs_diff(rows, alone[i]), 1e-5);
    }
  }
}

}  // namespace
