// The sortformer family on small random-weight files: load refusals, the model's description,
// the run extension record, and whole runs through the flat interface checked against an
// independent numpy pass.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/dump.h"
#include "engine/include/transcribe_cpp.h"
#include "engine/models/parakeet/model.h"
#include "engine/models/sortformer/graph.h"
#include "engine/models/sortformer/model.h"
#include "engine/models/sortformer/names.h"
#include "engine/models/sortformer/sortformer_ext.h"
#include "engine/models/sortformer/sortformer_test_model.h"
#include "engine/testing/case_names.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/address_space.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::sortformer;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LoadedModel;
using velto::engine_testing::load_with_session;
using velto::engine_testing::LogCapture;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::read_f32_file;
using velto::engine_testing::ScopedEnv;
using velto::engine_testing::SortformerSpec;
using velto::testing_support::TempDir;

// Two alternating tones with pauses: frames that differ in time, some of them near silence.
std::vector<float> sortformer_audio(double seconds) {
  // The product is truncated to whole samples at 16 kHz, so 1.0 second gives 16000 values.
  const auto n = static_cast<size_t>(seconds * 16000);
  // The noise runs through the whole clip under a fixed seed, so the pauses hold a faint signal
  // instead of exact zeros.
  std::vector<float> noise = velto::engine_testing::random_values(n, 17, 0.02f);
  std::vector<float> a(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // Each part lasts 0.7 s and the three repeat every 2.1 s: 220 Hz, then 660 Hz, then a pause.
    // At t = 1.0 the quotient 1.43 truncates to 1, which picks 660 Hz; at t = 1.5 it is 2.14, a
    // pause.
    const int part = static_cast<int>(t / 0.7) % 3;
    const double f = part == 0 ? 220.0 : 660.0;
    a[i] = static_cast<float>(part == 2 ? 0.0 : 0.4 * std::sin(2 * M_PI * f * t)) + noise[i];
  }
  return a;
}

// One edit that spoils an otherwise valid model file, with the text the load must log because of
// it.
struct RefusalCase {
  const char* what;
  // Runs after the whole fixture has been filled in, so it can overwrite or remove a key or tensor
  // that is already there.
  std::function<void(GgufBuilder&)> change;
  const char* needle;
};

class SortformerLoadRefusal : public ::testing::TestWithParam<RefusalCase> {};

// The cases share one status code, so the status alone would not show which check refused the
// file. The logged text ties each refusal to its own edit; an edit that trips an earlier check
// than intended fails here.
TEST_P(SortformerLoadRefusal, FailsWithFourAndNamesTheFault) {
  const RefusalCase& c = GetParam();
  TempDir dir;
  GgufBuilder b;
  fill_sortformer_model(b, SortformerSpec{});
  c.change(b);
  ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
  // Capturing starts only after the file is written, so the messages searched below come from the
  // load.
  LogCapture log;
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file((dir.path() / "m.gguf").c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD)
      << c.what;
  // A failed load must leave no handle behind, because the caller would have nothing valid to
  // free.
  EXPECT_EQ(model, nullptr);
  EXPECT_TRUE(log.contains(c.needle)) << c.what << "\n" << log.dump();
}

// The expected messages quote the fixture's own sizes, so changing the defaults of SortformerSpec
// means changing them here too. For example tf_d_model 8 with 3 heads leaves a remainder of 2. A
// head count of 0 must be caught before any division and is reported with the same wording.
INSTANTIATE_TEST_SUITE_P(
    Table, SortformerLoadRefusal,
    ::testing::Values(RefusalCase{"pre-norm transformer", [](GgufBuilder& b) { b.set_bool(names::kTfPreLn, true); },
                                  "pre_ln=true transformer not supported"},
                      RefusalCase{"transformer heads do not divide",
                                  [](GgufBuilder& b) { b.set_u32(names::kTfNHeads, 3); },
                                  "tf_d_model 8 not divisible by tf_n_heads 3"},
                      RefusalCase{"no transformer heads", [](GgufBuilder& b) { b.set_u32(names::kTfNHeads, 0); },
                                  "tf_d_model 8 not divisible by tf_n_heads 0"},
                      RefusalCase{"no encoder heads", [](GgufBuilder& b) { b.set_u32(names::kEncNHeads, 0); },
                                  "enc_d_model 16 not divisible by enc_n_heads 0"},
                      RefusalCase{"encoder heads do not divide",
                                  [](GgufBuilder& b) { b.set_u32(names::kEncNHeads, 3); },
                                  "enc_d_model 16 not divisible by enc_n_heads 3"},
                      RefusalCase{"no speakers", [](GgufBuilder& b) { b.set_u32(names::kMaxSpeakers, 0); },
                                  "max_speakers 0 must be at least 1"},
                      RefusalCase{"dither missing though unused",
                                  [](GgufBuilder& b) { b.remove_key(names::kFrontendDither); }, names::kFrontendDither},
                      RefusalCase{"window missing though unused",
                                  [](GgufBuilder& b) { b.remove_key(names::kFrontendWindow); }, names::kFrontendWindow},
                      RefusalCase{"speaker head bias missing though unused",
                                  [](GgufBuilder& b) { b.remove_tensor(names::kSpkHeadBias); },
                                  "sortformer: missing tensor diar.spk_head.bias"},
                      RefusalCase{"speaker head of the single head's shape",
                                  [](GgufBuilder& b) {
                                    // Adding a name a second time replaces the first tensor. The
                                    // fixture wrote this head as {2 * 8, 4}, so the loader still
                                    // wants [16,4] and finds [8,4].
                                    b.add_tensor(names::kSpkHeadWeight, GGML_TYPE_F32, {8, 4});
                                  },
                                  "sortformer: tensor diar.spk_head.weight shape mismatch: have [8,4] want [16,4]"},
                      RefusalCase{"conformer tensor missing",
                                  [](GgufBuilder& b) { b.remove_tensor("enc.blocks.1.conv.bn.running_var"); },
                                  "sortformer: missing conformer tensor enc.blocks.1.conv.bn.running_var"},
                      RefusalCase{"key of another type", [](GgufBuilder& b) { b.set_i32(names::kFrameHop, 1280); },
                                  names::kFrameHop}),
    velto::engine_testing::CaseWhatName{});

// Reads the folded norm back from the loaded model. The loader turns the four batch-norm tensors
// of a layer into one scale and one shift per channel, and known inputs in layer 0 make both
// computable by hand.
TEST(SortformerModel, DescribesItselfAndFoldsTheBatchNorm) {
  TempDir dir;
  GgufBuilder b;
  SortformerSpec spec;
  fill_sortformer_model(b, spec);
  b.set_str("stt.variant", "");
  // Layer 0's norm: every channel γ 2, β 1, μ 0.5, σ² 3.
  const int64_t D = spec.enc_d_model;
  // These four replace the random tensors of the same names, so they have to come after the
  // fixture is filled in and before the file is written.
  b.add_tensor("enc.blocks.0.conv.bn.weight", GGML_TYPE_F32, {D}, std::vector<float>(D, 2.0f));
  b.add_tensor("enc.blocks.0.conv.bn.bias", GGML_TYPE_F32, {D}, std::vector<float>(D, 1.0f));
  b.add_tensor("enc.blocks.0.conv.bn.running_mean", GGML_TYPE_F32, {D}, std::vector<float>(D, 0.5f));
  b.add_tensor("enc.blocks.0.conv.bn.running_var", GGML_TYPE_F32, {D}, std::vector<float>(D, 3.0f));
  ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
  LoadedModel l;
  ASSERT_EQ(load_with_session(dir.path() / "m.gguf", &l), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_arch_string(l.model.get()), "sortformer");
  EXPECT_STREQ(transcribe_model_variant_string(l.model.get()), "diar_streaming_sortformer_4spk-v2.1");
  EXPECT_EQ(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_DIARIZATION), 1);
  // The flat interface does not expose the folded weights, so the test casts to the family's own
  // type. The architecture string checked above is what makes this cast valid.
  const auto* m = static_cast<const SortformerModel*>(l.model.get());
  EXPECT_EQ(m->capabilities.native_sample_rate, 16000);
  EXPECT_EQ(m->capabilities.max_timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_FALSE(m->diarizer.hparams.pre_ln);  // the file has no pre_ln key

  std::vector<float> scale(static_cast<size_t>(D)), shift(static_cast<size_t>(D));
  const transcribe::ConformerLayerWeights& w0 = m->diarizer.encoder.layers[0].block;
  // The weights live in a backend buffer, so they are copied out through ggml instead of being
  // read through a pointer.
  ggml_backend_tensor_get(w0.bn_scale, scale.data(), 0, scale.size() * sizeof(float));
  ggml_backend_tensor_get(w0.bn_shift, shift.data(), 0, shift.size() * sizeof(float));
  // The scale is γ / √(σ² + ε). With the usual batch-norm ε of 1e-5 that is 2 / √3.00001 =
  // 1.154699. Leaving ε out gives 1.154701, which already falls outside the tolerance. Any channel
  // would do, since all were given the same values.
  EXPECT_NEAR(scale[3], 1.154699f, 1e-6);
  // The shift is β − μ · scale, here 1 − 0.5 · 1.154699 = 0.422651.
  EXPECT_NEAR(shift[3], 0.422651f, 1e-6);
}

// First the initialiser on its own, then the record's size, type and preset as a run checks them.
// The same session takes all four runs, so a refused record must leave it usable for the last,
// accepted one.
TEST(SortformerExtension, InitialisesAndIsCheckedBeforeTheRun) {
  transcribe_sortformer_stream_ext ext;
  // Filling the record with a non-zero pattern first makes the zero checks below meaningful: a
  // field the initialiser skipped would still read 0xABABABAB.
  std::memset(&ext, 0xAB, sizeof ext);
  transcribe_sortformer_stream_ext_init(&ext);
  EXPECT_EQ(ext.struct_size, 24u);
  // The type number is laid out so that its bytes in little-endian memory, 53 46 53 54, spell the
  // tag in reading order.
  EXPECT_EQ(std::memcmp(&ext.type, "SFST", 4), 0);
  EXPECT_EQ(ext.reserved, 0u);
  EXPECT_EQ(ext.preset, 0u);
  EXPECT_EQ(ext.reserved2, 0u);
  // Nothing to check afterwards; the call only has to return.
  transcribe_sortformer_stream_ext_init(nullptr);

  TempDir dir;
  GgufBuilder b;
  fill_sortformer_model(b, SortformerSpec{});
  ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
  LoadedModel l;
  ASSERT_EQ(load_with_session(dir.path() / "m.gguf", &l), TRANSCRIBE_OK);
  const std::vector<float> audio = sortformer_audio(1.0);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  // The parameters hold a pointer to the record, so the edits in the loop below reach each run
  // without setting it again.
  rp.ext = &ext;
  struct Case {
    size_t size;
    uint32_t type, preset;
    transcribe_status want;
  };
  // In turn: a size smaller than the record, a preset one past the last (3), another record's
  // type, and a valid record with the highest preset. Only the short size is a struct error; the
  // other two refusals are argument errors.
  for (const Case& c : {Case{20, TRANSCRIBE_SORTFORMER_STREAM_EXT_TYPE, 0, TRANSCRIBE_ERR_BAD_STRUCT},
                        Case{24, TRANSCRIBE_SORTFORMER_STREAM_EXT_TYPE, 4, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                        Case{24, TRANSCRIBE_FOURCC('X', 'X', 'X', 'X'), 0, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                        Case{24, TRANSCRIBE_SORTFORMER_STREAM_EXT_TYPE, 3, TRANSCRIBE_OK}}) {
    ext.struct_size = c.size;
    ext.type = c.type;
    ext.preset = c.preset;
    EXPECT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp), c.want)
        << c.size << " " << c.preset;
  }
}

// A parakeet file with the same network under "sortformer." carries it as its diarizer: the
// feature is announced and the embedded network gives the standalone file's probabilities.
TEST(SortformerEmbedded, AParakeetFileCarriesTheSameNetwork) {
  TempDir dir;
  SortformerSpec spec;
  velto::engine_testing::ParakeetSpec pspec;
  // The embedded network brings no front-end keys of its own, so both halves of the file are given
  // the same mel count.
  pspec.n_mels = spec.n_mels;
  GgufBuilder alone, embedded;
  fill_sortformer_model(alone, spec);
  velto::engine_testing::fill_parakeet_with_diarizer(embedded, pspec, spec);
  ASSERT_TRUE(alone.write(dir.path() / "alone.gguf"));
  ASSERT_TRUE(embedded.write(dir.path() / "embedded.gguf"));
  LoadedModel a, e;
  ASSERT_EQ(load_with_session(dir.path() / "alone.gguf", &a), TRANSCRIBE_OK);
  ASSERT_EQ(load_with_session(dir.path() / "embedded.gguf", &e), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_model_supports(e.model.get(), TRANSCRIBE_FEATURE_DIARIZATION), 1);

  const std::vector<float> audio = sortformer_audio(4.0);
  // No run parameters means no extension record, so this run uses the model's own streaming
  // settings. The direct call below asks for preset 0 to match.
  ASSERT_EQ(transcribe_run(a.session.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK);
  const auto* pm = static_cast<const transcribe::parakeet::ParakeetModel*>(e.model.get());
  auto* ps = static_cast<transcribe::parakeet::ParakeetSession*>(e.session.get());
  // Both optionals are dereferenced below, so a missing one has to end the test here.
  ASSERT_TRUE(pm->diarizer.has_value() && pm->diarizer_mel.has_value());
  std::vector<float> mel;
  int32_t n_mels = 0, n_frames = 0;
  // The features come from the diarizer's own front end, not from the one that feeds the parakeet
  // encoder.
  ASSERT_EQ(pm->diarizer_mel->compute(audio.data(), audio.size(), mel, n_mels, n_frames, 0, 0), TRANSCRIBE_OK);
  const SortformerStreamSettings st = stream_presets(pm->diarizer->hparams, 0);
  // The network is driven directly instead of through transcribe_run, so only the diarizer runs.
  // Its output collects in the parakeet session's diarizer stream, the counterpart of the
  // standalone session's stream.
  ASSERT_EQ(run_streaming(&ps->diarizer_stream, *pm->diarizer, pm->backend_name.c_str(), ps, st, mel.data(), n_mels,
                          n_frames),
            TRANSCRIBE_OK);
  const auto* as = static_cast<const SortformerSession*>(a.session.get());
  // Exact equality, not a tolerance: weights, settings and audio are the same, so any difference
  // means that the two paths feed or bind the network differently.
  EXPECT_EQ(ps->diarizer_stream.out_probs, as->stream.out_probs);

  // A diarizer that the sortformer family would refuse makes the parakeet file fail to load;
  // one marked as not embedded is not loaded at all.
  embedded.set_u32(names::kMaxSpeakers, 0);
  ASSERT_TRUE(embedded.write(dir.path() / "refused.gguf"));
  LoadedModel r;
  EXPECT_EQ(load_with_session(dir.path() / "refused.gguf", &r), TRANSCRIBE_ERR_GGUF_LOAD);
  // The speaker count of 0 that was refused just above is still in the file. It loads now only
  // because the flag keeps the diarizer from being read.
  embedded.set_bool(transcribe::parakeet::names::kDiarizerEmbedded, false);
  ASSERT_TRUE(embedded.write(dir.path() / "off.gguf"));
  LoadedModel off;
  ASSERT_EQ(load_with_session(dir.path() / "off.gguf", &off), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_model_supports(off.model.get(), TRANSCRIBE_FEATURE_DIARIZATION), 0);
}

// An embedded diarizer's layer or block count is held to the parts the file has under the
// diarizer's prefix, as a file of its own is, before its tables are sized by it (they took 5.4 GB
// and seconds before the binding found the missing part): the load may map little more.
TEST(SortformerEmbedded, ACountPastTheDiarizersPartsIsRefusedByItsSetting) {
  TempDir dir;
  SortformerSpec spec;
  velto::engine_testing::ParakeetSpec pspec;
  pspec.n_mels = spec.n_mels;
  // A layer-count key and the refusal that must name it, with the tensor prefix the count was held
  // against.
  struct Case {
    const char* key;
    const char* message;
  } cases[] = {
      {names::kEncNLayers,
       "\"stt.sortformer.encoder.n_layers\" counts 16777215 parts \"sortformer.enc.blocks.<n>.\", and the file holds "
       "none numbered"},
      {names::kTfNLayers,
       "\"stt.sortformer.transformer.n_layers\" counts 16777215 parts \"sortformer.tf.blocks.<n>.\", and the file "
       "holds none numbered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    GgufBuilder b;
    velto::engine_testing::fill_parakeet_with_diarizer(b, pspec, spec);
    // This is 16777215, while the fixture has only blocks 0 and 1. The tensors stay untouched, so
    // the count is the only thing wrong with the file.
    b.set_u32(c.key, (1u << 24) - 1);
    ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
    LogCapture log;
    LoadedModel m;
    {
      // The allowance is 512 << 20 bytes, or 512 MiB, far below what tables for that many layers
      // would take. The braces end the limit right after the load, so searching and printing the
      // log is not subject to it.
      const velto::testing_support::ScopedAddressSpaceLimit limit(uint64_t{512} << 20);
      EXPECT_EQ(load_with_session(dir.path() / "m.gguf", &m), TRANSCRIBE_ERR_GGUF_LOAD);
    }
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

// With one chunk spanning the clip the streaming pass sees what the whole-recording pass of the
// dump path sees, so both give the same probabilities; the compression dumps name their counts.
TEST(SortformerDumps, OneChunkEqualsTheWholeRecordingPass) {
  TempDir dir;
  const auto dumps = dir.path() / "dumps";
  // The dump directory is created before the run that writes into it.
  std::filesystem::create_directories(dumps);
  GgufBuilder b;
  fill_sortformer_model(b, SortformerSpec{});
  ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
  LoadedModel l;
  ASSERT_EQ(load_with_session(dir.path() / "m.gguf", &l), TRANSCRIBE_OK);
  const std::vector<float> audio = sortformer_audio(5.0);
  // The status is kept in a variable because a failing ASSERT returns from the test at once.
  // Checked inside the block, it would skip switching the dumps off and leave them on for the
  // tests that follow.
  transcribe_status st = TRANSCRIBE_OK;
  {
    transcribe::internal::dump_configure(dumps.c_str());
    const ScopedEnv offline_dump(names::kEnvOfflineDump, "1");
    // Five seconds are about 63 frames of 1280 samples, so a chunk length of 100000 covers the
    // clip many times over. Both variables are restored at the closing brace.
    const ScopedEnv one_chunk(names::kEnvChunkLen, "100000");
    st = transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr);
    transcribe::internal::dump_configure(nullptr);
  }
  ASSERT_EQ(st, TRANSCRIBE_OK);
  const std::vector<float> offline = read_f32_file(dumps / "diar.preds_offline.f32");
  const std::vector<float> streamed = read_f32_file(dumps / "diar.probs.f32");
  // Two empty vectors would have equal sizes and pass the loop without comparing anything.
  ASSERT_FALSE(offline.empty());
  ASSERT_EQ(offline.size(), streamed.size());
  for (size_t i = 0; i < offline.size(); ++i) EXPECT_NEAR(offline[i], streamed[i], 1e-6) << i;
  // For these intermediate dumps only the presence of the file is checked, not its values.
  for (const char* name : {"enc.mel.in.f32", "enc.fastconformer.out.f32", "enc.encoder_proj.out.f32",
                           "enc.transformer.out.f32"}) {
    EXPECT_TRUE(std::filesystem::exists(dumps / name)) << name;
  }
}

// One streaming set-up: how the settings are chosen, how long the clip is and how the fixture's
// head is biased. A non-null env_preset also turns on the compression checks, and a non-zero
// head_bias the silence checks.
struct ReferenceCase {
  const char* what;
  uint32_t preset;        // the extension record's
  const char* env_preset;  // TRANSCRIBE_SORTFORMER_STREAM_PRESET, or null
  double seconds;
  // TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD, or null. Shorter than a chunk, each move to the
  // cache leaves the FIFO's newest frames behind.
  const char* update_period = nullptr;
  // The fixture's speaker-head bias: below zero, part of the frames fall under the silence
  // threshold (the random network's probabilities hardly follow the audio's own pauses).
  float head_bias = 0.0f;
};

class SortformerReference : public ::testing::TestWithParam<ReferenceCase> {};

// Builds the model and writes its tensors as raw floats, runs it through the flat interface, then
// hands the same audio, weights and settings to a numpy script. Probabilities are compared within
// a tolerance, segments exactly. The session's stream stays readable after the run, which is how
// the cache and silence counters are reached.
TEST_P(SortformerReference, SegmentsAndProbabilitiesMatchNumpy) {
  const ReferenceCase& c = GetParam();
  // Both guards last to the end of the test. They must cover the run and also the later call to
  // stream_presets.
  const ScopedEnv preset(names::kEnvPreset, c.env_preset);
  const ScopedEnv period(c.update_period != nullptr ? names::kEnvUpdatePeriod : nullptr, c.update_period);
  TempDir dir;
  const auto ref = dir.path() / "ref";
  std::filesystem::create_directories(ref);
  SortformerSpec spec;
  // For a sense of scale, a sigmoid at -3.52 is about 0.029, and four speakers at that level sum
  // to about 0.115, under the silence threshold of 0.2. The head's weights then lift part of the
  // frames above it.
  spec.head_bias = c.head_bias;
  GgufBuilder b;
  fill_sortformer_model(b, spec, ref);
  ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
  LoadedModel l;
  ASSERT_EQ(load_with_session(dir.path() / "m.gguf", &l), TRANSCRIBE_OK);
  const std::vector<float> audio = sortformer_audio(c.seconds);
  transcribe_sortformer_stream_ext ext;
  transcribe_sortformer_stream_ext_init(&ext);
  ext.preset = c.preset;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.ext = &ext;
  ASSERT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
  // A diarisation run yields speaker segments only: the text is empty, and there are neither text
  // segments nor timestamps.
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "");
  EXPECT_EQ(transcribe_n_segments(l.session.get()), 0);
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session.get()), TRANSCRIBE_TIMESTAMPS_NONE);

  const auto* s = static_cast<const SortformerSession*>(l.session.get());
  const auto* m = static_cast<const SortformerModel*>(l.model.get());
  // Asked for while the environment variables are still set, so the numpy pass is given the
  // settings the run itself used.
  const SortformerStreamSettings st = stream_presets(m->diarizer.hparams, static_cast<int32_t>(c.preset));
  velto::engine_testing::write_log_mel_reference_input(ref, audio, spec.n_mels, /*ceil_frame_count=*/true);
  std::ofstream params(ref / "params.txt");
  params << "d_model " << spec.enc_d_model << "\nn_heads " << spec.enc_heads << "\nkernel " << spec.conv_kernel
         << "\nn_layers " << spec.enc_layers << "\ntf_layers " << spec.tf_layers << "\ntf_heads " << spec.tf_heads
         << "\nmax_speakers " << spec.max_speakers << "\nframe_hop 1280\nchunk_len " << st.chunk_len << "\nlc "
         << st.lc << "\nrc " << st.rc << "\nfifo_len " << st.fifo_len << "\nspkcache_len " << st.spkcache_len
         << "\nupdate_period " << st.update_period << "\nsilence_slots " << st.silence_slots_per_speaker << "\n";
  // Closing flushes the buffered lines; the script would otherwise find an empty or cut-off file.
  params.close();
  const std::string cmd = std::string("/usr/bin/python3 ") + VELTO_SORTFORMER_REFERENCE + " " + ref.string();
  // A non-zero exit stops the test here, before the script's output files are read.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  const std::vector<float> want = read_f32_file(ref / "probs.f32");
  // The probabilities are stored frame after frame with one value per speaker, so dividing by the
  // speaker count gives the number of frames.
  const size_t n_out = want.size() / spec.max_speakers;
  // The run may yield more values than the reference, and only the common front part is compared.
  // This check also keeps the iterator range below inside the vector.
  ASSERT_GE(s->stream.out_probs.size(), want.size());
  const double worst = max_abs_diff(want, {s->stream.out_probs.begin(), s->stream.out_probs.begin() + static_cast<std::ptrdiff_t>(want.size())});
  // The passes agree to about 1e-5 (F16 keys and values in the encoder's flash attention) even
  // after repeated compressions; a wrong frame or slot moves a value by far more.
  EXPECT_LT(worst, 1e-4) << c.what << " over " << n_out << " frames";

  std::ifstream seg_file(ref / "segments.txt");
  std::vector<std::vector<int64_t>> ref_segments;
  int64_t t0 = 0, t1 = 0, who = 0;
  while (seg_file >> t0 >> t1 >> who) ref_segments.push_back({t0, t1, who});
  // With a negative bias a clip may have no active speaker at all, so an empty list is accepted
  // there.
  if (c.head_bias == 0.0f) {
    ASSERT_FALSE(ref_segments.empty()) << "the fixture should have active speakers";
  }
  const int32_t n = transcribe_n_speaker_segments(l.session.get());
  // The loop indexes ref_segments by the run's own count, so unequal counts have to stop the test
  // first.
  ASSERT_EQ(static_cast<size_t>(n), ref_segments.size()) << c.what;
  for (int32_t i = 0; i < n; ++i) {
    transcribe_speaker_segment seg;
    transcribe_speaker_segment_init(&seg);
    ASSERT_EQ(transcribe_get_speaker_segment(l.session.get(), i, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.t0_ms, ref_segments[i][0]) << c.what << " " << i;
    EXPECT_EQ(seg.t1_ms, ref_segments[i][1]) << c.what << " " << i;
    EXPECT_EQ(seg.speaker_id, ref_segments[i][2]) << c.what << " " << i;
  }
  if (c.env_preset != nullptr) {
    // Starting from 0 means that a missing or empty file fails the check for at least three
    // compressions.
    int compressions = 0;
    std::ifstream(ref / "compressions.txt") >> compressions;
    EXPECT_GE(compressions, 3) << "the small preset should compress the cache repeatedly";
    EXPECT_EQ(s->stream.compress_count, compressions);
  }
  if (c.head_bias != 0.0f) {
    std::ifstream silence_file(ref / "silence.txt");
    std::string key;
    int64_t count = 0, partial = 0;
    double margin = 0;
    // The file holds pairs of a name and a number. The names are read into the same string and
    // dropped, so the order count, margin, partial has to match what the script writes.
    silence_file >> key >> count >> key >> margin >> key >> partial;
    // Silent frames arrive in several moves (the mean's weighting counts) among frames that
    // are not, none of them near enough the threshold for float32 to see it otherwise.
    EXPECT_GT(margin, 1e-4) << "a frame leaving the FIFO sits on the silence threshold";
    EXPECT_GE(partial, 3) << "the moves should leave frames in the FIFO";
    const size_t n_frames = s->stream.out_probs.size() / spec.max_speakers;
    // Together these two bounds ask for a real mixture. Sixteen seconds are about 200 frames, so
    // the silent count has to lie between 10 and roughly 190.
    EXPECT_GE(count, 10) << "too few silent frames";
    EXPECT_LE(static_cast<size_t>(count), n_frames - 10) << "too few frames that are not silent";
    // The count must match exactly, while the mean only has to agree within a tolerance, as it is
    // built from float32 embeddings.
    EXPECT_EQ(s->stream.silence_count, count);
    EXPECT_LT(max_abs_diff(read_f32_file(ref / "silence_mean.f32"), s->stream.silence_mean), 1e-4);
  }
}

// Six seconds are 75 frames, so with the fixture's own chunk of 188 the first case is a single
// chunk. The compressing cases need the small preset and 16 seconds, about 200 frames, to fill the
// speaker cache several times. The last one shortens the update period to 5 and lowers the head
// bias, which brings in the silence checks.
INSTANTIATE_TEST_SUITE_P(
    Presets, SortformerReference,
    ::testing::Values(ReferenceCase{"model's own", 0, nullptr, 6.0},
                      ReferenceCase{"very high latency", 1, nullptr, 6.0},
                      ReferenceCase{"high latency", 2, nullptr, 6.0}, ReferenceCase{"low latency", 3, nullptr, 3.0},
                      ReferenceCase{"small, compressing", 0, "small", 16.0},
                      ReferenceCase{"small, partial moves of silent frames", 0, "small", 16.0, "5", -3.52f}),
    velto::engine_testing::CaseWhatName{});

}  // namespace
