// End-to-end and unit tests of the parakeet family on small random-weight models, checked
// against an independent numpy forward pass.

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gguf.h>
#include <sndfile.h>
#include <gtest/gtest.h>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/parakeet/cache_stream.h"
#include "engine/models/parakeet/decoder.h"
#include "engine/models/parakeet/model.h"
#include "engine/models/parakeet/parakeet_ext.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::parakeet;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LoadedModel;
using velto::engine_testing::load_with_session;
using velto::engine_testing::LogCapture;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::read_f32_file;
using velto::engine_testing::ParakeetSpec;
using velto::testing_support::TempDir;

// A chirp with a little noise: enough spectral change for varied encoder frames.
std::vector<float> test_audio(int n, uint32_t seed = 3) { return velto::engine_testing::noisy_chirp(n, 200, 1500, seed); }

// One line of the script's tokens.txt: id, encoder frame, duration in frames and confidence, in
// the order the stream reads them.
struct RefToken {
  int id, frame, duration;
  float confidence;
};

// Reads until an extraction fails, so the end of the file, a malformed line or a missing file all
// just end the list. A missing file therefore gives an empty vector, which the caller has to
// reject itself.
std::vector<RefToken> read_ref_tokens(const std::filesystem::path& p) {
  std::vector<RefToken> out;
  std::ifstream f(p);
  RefToken t{};
  while (f >> t.id >> t.frame >> t.duration >> t.confidence) out.push_back(t);
  return out;
}

// One parameter row of the end-to-end test. The rows are positional aggregates, so a case that
// sets samples must also spell out kernels, while the shorter rows take both defaults.
struct HeadCase {
  const char* head;
  bool use_bias;
  const char* conv_norm;
  // Passed on to the model spec. It has to leave some tokens and some blanks: the test fails when
  // no token comes out, and also when tokens come out as densely as the symbol cap allows.
  float blank_bias;
  float bn_var;  // small: the batch norm's epsilon moves the numbers
  bool kernels = false;  // layer-0 speaker kernels with a background kernel
  // Long enough for the packed products: the positions' projection then takes the centred
  // table's mirrored rows.
  int32_t samples = 16000;
};

class EndToEnd : public ::testing::TestWithParam<HeadCase> {};

// Runs one random-weight model through the engine and through the numpy script, then compares them
// stage by stage: features, encoder output, decoded tokens. The first stage that differs shows
// where to look, since each stage feeds the next. The getters are checked last, on the same run.
TEST_P(EndToEnd, MatchesNumpyReferenceThroughTheFlatInterface) {
  const HeadCase hc = GetParam();
  TempDir dir;
  const auto ref = dir.path() / "ref";
  std::filesystem::create_directories(ref);
  ParakeetSpec spec;
  spec.head = hc.head;
  spec.use_bias = hc.use_bias;
  spec.conv_norm = hc.conv_norm;
  spec.blank_bias = hc.blank_bias;
  spec.bn_var = hc.bn_var;
  // The layer list here must agree with the "spk_layers 0" and "bg_kernel 1" lines written to
  // params.txt further down; otherwise the two sides would compute different networks.
  if (hc.kernels) {
    spec.spk_kernel_layers = {0};
    spec.bg_kernel = true;
  }
  GgufBuilder b;
  // The third argument is the directory that the numpy script later gets as its only argument.
  // Tests that make no comparison with numpy leave it out.
  fill_parakeet_model(b, spec, ref);
  const auto path = dir.path() / "model.gguf";
  ASSERT_TRUE(b.write(path));

  LoadedModel l;
  ASSERT_EQ(load_with_session(path, &l), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_arch_string(l.model.get()), "parakeet");
  EXPECT_STREQ(transcribe_model_variant_string(l.model.get()), "tdt-0.6b-v2");
  const std::vector<float> audio = test_audio(hc.samples);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);

  // The numpy pass starts from the audio, with the front end the family prescribes for these
  // file values: pre-emphasis 0.97, a symmetric Hann window of 400 samples centred in a 512-point
  // frame, zero padding and per-feature normalisation.
  const auto* s = static_cast<const ParakeetSession*>(l.session.get());
  // The loaded model is needed for max_symbols, which depends on the head and on the loader's
  // rules. Taking it from there rather than from the spec gives the script the cap that the engine
  // really used.
  const auto* m = static_cast<const ParakeetModel*>(l.model.get());
  // Hands the script the very samples the engine ran on, so that the comparison covers the front
  // end as well as the network.
  velto::engine_testing::write_log_mel_reference_input(ref, audio, spec.n_mels);
  std::ofstream params(ref / "params.txt");
  // One "key value" pair per line. The vocabulary is one larger than the piece list because the
  // blank has a class of its own.
  params << "d_model " << spec.d_model << "\nn_heads " << spec.n_heads << "\nkernel " << spec.conv_kernel
         << "\nn_layers " << spec.n_layers << "\nn_mels " << spec.n_mels << "\nxscaling " << spec.xscaling
         << "\nhead " << spec.head << "\nvocab " << spec.pieces.size() + 1 << "\nmax_symbols "
         << m->hparams.max_symbols << "\npred_layers " << spec.pred_layers
         << "\nconv_ln " << (std::string(hc.conv_norm) == "layer_norm" ? 1 : 0) << "\ndurations ";
  // Comma-separated without a leading comma: {0, 1} becomes "0,1". An empty list leaves the key
  // without a value.
  for (size_t i = 0; i < spec.durations.size(); ++i) params << (i ? "," : "") << spec.durations[i];
  params << "\n";
  if (hc.kernels) params << "spk_layers 0\nbg_kernel 1\n";
  // The script runs as a separate process, so the buffered text must reach the disk before it
  // starts.
  params.close();
  const std::string cmd = std::string("/usr/bin/python3 ") + VELTO_PARAKEET_REFERENCE + " " + ref.string();
  // A non-zero status stops the test here, with the command as the message, so no comparison runs
  // on output files that were never produced.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  // Compares against the features the session kept from the run above, so no other run may come
  // between that run and these reads.
  const double mel_diff = max_abs_diff(read_f32_file(ref / "mel.f32"), s->mel);
  EXPECT_LT(mel_diff, 2e-5) << "log-mel features differ from numpy";
  const double enc_diff = max_abs_diff(read_f32_file(ref / "enc_out.f32"), s->enc_out);
  EXPECT_LT(enc_diff, 5e-5) << "encoder output differs from numpy";
  std::printf("max |engine - numpy|: mel %.3g, encoder %.3g\n", mel_diff, enc_diff);

  const std::vector<RefToken> want = read_ref_tokens(ref / "tokens.txt");
  // With no reference tokens the comparison loop would have nothing to check, and an engine that
  // decodes nothing would pass.
  ASSERT_FALSE(want.empty()) << "fixture should emit tokens";
  if (std::string(hc.head) != "ctc") {
    // Blanks move the decoder on before the symbol cap would (TDT: durations > 0 skip frames).
    const size_t frames = s->enc_out.size() / spec.d_model;
    // Shows that the fixture really takes the blank path. One second of audio gives about 13
    // frames of 80 ms, so a TDT case must yield fewer tokens than that, and an RNN-T case fewer
    // than ten per frame, ten being its symbol cap. CTC is left out because it picks one class per
    // frame and has no such cap.
    EXPECT_LT(want.size(), std::string(hc.head) == "tdt" ? frames : frames * 10);
  }
  // Must be an ASSERT: the loop indexes both lists by the reference length.
  ASSERT_EQ(s->decoded.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s->decoded[i].id, want[i].id);
    EXPECT_EQ(s->decoded[i].frame, want[i].frame);
    EXPECT_EQ(s->decoded[i].duration, want[i].duration);
    // Ids, frames and durations are discrete and must match exactly; the confidence comes from
    // floating-point logits that differ slightly between the two implementations.
    EXPECT_NEAR(s->decoded[i].confidence, want[i].confidence, 1e-4);
  }

  // Tokens, words and the segment through the getters; times are 80 ms encoder frames.
  const int32_t n_tok = transcribe_n_tokens(l.session.get());
  ASSERT_GT(n_tok, 0);
  for (int32_t i = 0; i < n_tok; ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    ASSERT_EQ(transcribe_get_token(l.session.get(), i, &t), TRANSCRIBE_OK);
    // The tag may be decoded like any other piece, but it must not reach the caller as a token.
    // For that reason n_tok is not compared with the length of the decoded list.
    EXPECT_NE(std::string(t.text), "<en-US>");
    EXPECT_EQ(t.t0_ms % 80, 0);
    // For whole milliseconds this means t1 >= t0. Equality is allowed because a TDT token can have
    // duration 0.
    EXPECT_GT(t.t1_ms, t.t0_ms - 1);
  }
  ASSERT_EQ(transcribe_n_segments(l.session.get()), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(l.session.get(), 0, &seg), TRANSCRIBE_OK);
  EXPECT_STREQ(seg.text, transcribe_full_text(l.session.get()));
  EXPECT_GT(transcribe_n_words(l.session.get()), 0);
  // The run parameters were left at their defaults, which yield the finest level, tokens.
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session.get()), TRANSCRIBE_TIMESTAMPS_TOKEN);
}

// The first three rows cover the three heads, and between them both convolution norms and both
// bias settings. The last two repeat TDT with speaker kernels and with three seconds of audio
// (48000 samples at 16 kHz).
INSTANTIATE_TEST_SUITE_P(Heads, EndToEnd,
                         ::testing::Values(HeadCase{"tdt", false, "batch_norm", 4.0f, 1e-4f},
                                           HeadCase{"rnnt", true, "batch_norm", 10.0f, 1e-4f},
                                           HeadCase{"ctc", false, "layer_norm", 2.0f, 1.0f},
                                           HeadCase{"tdt", true, "batch_norm", 4.0f, 1e-4f, true},
                                           HeadCase{"tdt", false, "batch_norm", 4.0f, 1e-4f, false, 48000}),
                         [](const auto& info) {
                           // googletest needs unique names made of letters, digits and
                           // underscores. Three rows share the head "tdt", so the suffixes keep
                           // them apart: tdt, tdt_speaker_kernels and tdt_three_seconds.
                           return std::string(info.param.head) + (info.param.kernels ? "_speaker_kernels" : "") +
                                  (info.param.samples > 16000 ? "_three_seconds" : "");
                         });

// Transcribes three utterances one by one, then as batches on the same session, and expects the
// same text, ids and times. Padding and masking must therefore not leak into a shorter utterance.
TEST(ParakeetRun, BatchEqualsSingle) {
  TempDir dir;
  GgufBuilder b;
  fill_parakeet_model(b, ParakeetSpec{});
  ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
  LoadedModel l;
  ASSERT_EQ(load_with_session(dir.path() / "m.gguf", &l), TRANSCRIBE_OK);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  // 9000 samples between two of 16000: the middle one has to be padded by 7000 in the batch, and
  // the last one shows that an utterance after a padded one is still read from the right place.
  const std::vector<float> a = test_audio(16000, 1), c = test_audio(9000, 2), e = test_audio(16000, 8);
  // Copies, not references, because the next run on the session replaces its text and tokens.
  struct Single {
    std::string text;
    std::vector<transcribe::TokenResult> tokens;
  };
  std::vector<Single> single;
  for (const auto* v : {&a, &c, &e}) {
    ASSERT_EQ(transcribe_run(l.session.get(), v->data(), static_cast<int32_t>(v->size()), &rp), TRANSCRIBE_OK);
    single.push_back({transcribe_full_text(l.session.get()), l.session->tokens});
  }
  // The ASSERT inside returns only from the lambda, so a length mismatch skips the token loop for
  // that utterance and the others are still compared.
  auto same = [](const transcribe::UtteranceResult& u, const Single& s) {
    EXPECT_EQ(u.status, TRANSCRIBE_OK);
    EXPECT_EQ(u.text, s.text);
    ASSERT_EQ(u.tokens.size(), s.tokens.size());
    for (size_t i = 0; i < s.tokens.size(); ++i) {
      EXPECT_EQ(u.tokens[i].id, s.tokens[i].id);
      EXPECT_EQ(u.tokens[i].t0_ms, s.tokens[i].t0_ms);
      // Probabilities may move a little when the arithmetic is done on a padded batch; ids and
      // times may not.
      EXPECT_NEAR(u.tokens[i].p, s.tokens[i].p, 1e-3);
    }
  };
  {
    // Padded batch: the shorter utterance is masked.
    const float* ptrs[] = {a.data(), c.data(), e.data()};
    const int32_t counts[] = {static_cast<int32_t>(a.size()), static_cast<int32_t>(c.size()),
                              static_cast<int32_t>(e.size())};
    // Calls the family's operation table directly, so the family's own batch path is exercised
    // without the public driver in between.
    ASSERT_EQ(kParakeetOps.run_batch(l.session.get(), ptrs, counts, 3, &rp), TRANSCRIBE_OK);
    const auto& u = l.session->utterances;
    ASSERT_EQ(u.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      same(u[i], single[i]);
    }
  }
  {
    // An utterance without samples sends the batch through single runs; it alone fails.
    const float* ptrs[] = {a.data(), nullptr, c.data()};
    const int32_t counts[] = {static_cast<int32_t>(a.size()), 0, static_cast<int32_t>(c.size())};
    // The call as a whole still returns OK. The failure is reported only in the status of the
    // utterance concerned, so callers must look at each status.
    ASSERT_EQ(kParakeetOps.run_batch(l.session.get(), ptrs, counts, 3, &rp), TRANSCRIBE_OK);
    const auto& u = l.session->utterances;
    ASSERT_EQ(u.size(), 3u);
    same(u[0], single[0]);
    EXPECT_EQ(u[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    // Index 1 on the right is intended: c was the second single run but stands third in this
    // batch, after the empty entry.
    same(u[2], single[1]);
  }
}

// Broken files: each case changes a valid model and expects the load to refuse it.
struct BadFile {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing. It runs
  // after the valid model is filled in and before the file is written.
  void (*edit)(GgufBuilder&);
  // Text that must occur somewhere in the captured log, so that a load refused for another reason
  // does not count as a pass.
  const char* message;
};

// Each case starts from a fresh builder and directory, so one edit never adds to another. All
// cases expect the same status; the log message is what tells them apart.
TEST(ParakeetLoad, RefusesInconsistentFiles) {
  const BadFile cases[] = {
      {"odd menu", [](GgufBuilder& b) { b.set_i32_array("stt.parakeet.encoder.att_context_size_choices", {70, 1, 70}); },
       "att_context_size_choices has odd length 3"},
      {"menu head differs",
       [](GgufBuilder& b) {
         // The menu set below is well formed, with four values for two pairs. Only its first pair
         // (70, 1) disagrees with the single left and right values (70, 13), so this check alone
         // can fire.
         b.set_i32("stt.parakeet.encoder.att_context_left", 70);
         b.set_i32("stt.parakeet.encoder.att_context_right", 13);
         b.set_i32_array("stt.parakeet.encoder.att_context_size_choices", {70, 1, 70, 13});
       },
       "att_context_size_choices[0] = (70, 1) but att_context_left/right = (70, 13)"},
      {"chunked attention without right context",
       [](GgufBuilder& b) { b.set_str("stt.parakeet.encoder.att_context_style", "chunked_limited"); },
       "chunked_limited requires att_context_right >= 0"},
      {"max_symbols as int32", [](GgufBuilder& b) { b.set_i32("stt.parakeet.tdt.max_symbols", 3); },
       "optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
      {"unknown head", [](GgufBuilder& b) { b.set_str("stt.parakeet.head_kind", "lstm"); },
       "unsupported head_kind \"lstm\""},
      {"durations count", [](GgufBuilder& b) { b.set_i32_array("stt.parakeet.tdt.durations", {0, 1}); },
       "durations length (2) must equal joint.num_extra_outputs (5)"},
      {"n_fft not a power of two",
       [](GgufBuilder& b) {
         // 400 is also the window length the front end uses, but the transform size itself must be
         // a power of two, such as the 512 of the reference front end.
         b.set_u32("stt.frontend.n_fft", 400);
       },
       "n_fft (400) must be a power of 2"},
      {"missing tensor", [](GgufBuilder& b) { b.remove_tensor("enc.blocks.1.attn.linear_v.weight"); },
       "enc.blocks.1.attn.linear_v.weight"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GgufBuilder b;
    fill_parakeet_model(b, ParakeetSpec{});
    c.edit(b);
    ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
    // Starts after the file has been written, so only messages from the load are searched.
    LogCapture log;
    // Starts as null and must still be null after the refusal, so a caller never gets a
    // half-loaded model.
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file((dir.path() / "m.gguf").c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains(c.message)) << log.dump();
  }
}

// Checks the values the loader settles on for heads that do not use the TDT settings.
TEST(ParakeetLoad, HeadDefaults) {
  TempDir dir;
  ParakeetSpec rnnt;
  rnnt.head = "rnnt";
  GgufBuilder b;
  fill_parakeet_model(b, rnnt);
  b.set_u32("stt.parakeet.tdt.max_symbols", 3);  // not read for RNN-T heads
  ASSERT_TRUE(b.write(dir.path() / "r.gguf"));
  LoadedModel l;
  ASSERT_EQ(load_with_session(dir.path() / "r.gguf", &l), TRANSCRIBE_OK);
  const auto* m = static_cast<const ParakeetModel*>(l.model.get());
  // The 3 written under the TDT key is ignored and the cap is 10. The same key stored as int32
  // makes a TDT load fail, so its treatment depends on the head.
  EXPECT_EQ(m->hparams.max_symbols, 10);
  ASSERT_EQ(m->hparams.att_context_size_choices.size(), 1u);
  // A model without a limited context still has one menu entry, (-1, -1). The negative right value
  // is also why switching such a model to "chunked_limited" alone is refused in the test above.
  EXPECT_EQ(m->hparams.att_context_size_choices[0], std::make_pair(-1, -1));
  EXPECT_TRUE(transcribe_model_supports(l.model.get(), TRANSCRIBE_FEATURE_TIMESTAMPS));

  ParakeetSpec ctc;
  ctc.head = "ctc";
  GgufBuilder c;
  fill_parakeet_model(c, ctc);
  ASSERT_TRUE(c.write(dir.path() / "c.gguf"));
  LoadedModel lc;
  ASSERT_EQ(load_with_session(dir.path() / "c.gguf", &lc), TRANSCRIBE_OK);
  const auto* mc = static_cast<const ParakeetModel*>(lc.model.get());
  // CTC makes one decision per frame and has no inner symbol loop, so there is nothing to cap.
  EXPECT_EQ(mc->hparams.max_symbols, 0);
  EXPECT_EQ(mc->hparams.ctc_n_classes, static_cast<int32_t>(ctc.pieces.size() + 1));
}

// A hand-made transducer whose joint logits are fixed per frame: out_w is zero and out_b holds
// the logits, so the loop rules can be checked without a network.
ParakeetDecoder fixed_decoder(int head, std::vector<float> logits, std::vector<int32_t> durations, int32_t max_symbols) {
  ParakeetDecoder d;
  d.head_kind = head;
  d.H = 2;
  d.V = 3;
  // V * H = 3 * 2 values, one row of width 2 per class.
  d.embed.assign(6, 0.1f);
  // One recurrent layer of width H = 2: 4 * H * H = 16 values for each of the two weight matrices
  // and 4 * H = 8 for the bias.
  d.layers.push_back({std::vector<float>(16, 0.1f), std::vector<float>(16, 0.1f), std::vector<float>(8, 0.0f)});
  JointWeights& j = d.joint;
  j.d_enc = 2;
  j.H = 2;
  j.J = 2;
  // The output width follows the logits given. For TDT they hold the three classes and then one
  // entry per duration: five logits with durations {0, 1} split into 3 + 2. For RNN-T there are
  // only the three classes. The count must be read before the vector is moved into out_b.
  j.N = static_cast<int32_t>(logits.size());
  j.activation = "relu";
  j.enc_w.assign(4, 0.0f);
  j.enc_b.assign(2, 0.0f);
  j.pred_w.assign(4, 0.0f);
  j.pred_b.assign(2, 0.0f);
  // J * N zeros. Whatever the encoder and predictor deliver is multiplied by zero, so the joint
  // output is out_b on every frame.
  j.out_w.assign(static_cast<size_t>(2 * j.N), 0.0f);
  j.out_b = std::move(logits);
  d.durations = std::move(durations);
  d.max_symbols = max_symbols;
  // The last of the three classes, so ids 0 and 1 are real tokens.
  d.blank_id = 2;
  return d;
}

TEST(ParakeetDecoder, TdtLoopRules) {
  const std::vector<float> frames(20, 0.0f);  // ten frames of width 2
  {
    // Token 0 with duration 0 stays on the frame until max_symbols forces it on.
    ParakeetDecoder d = fixed_decoder(kHeadTdt, {5, 0, 0, 9, 0}, {0, 1}, 10);
    std::vector<DecodedToken> out;
    ASSERT_EQ(tdt_greedy_decode(d, frames.data(), 10, 2, 1, &out), TRANSCRIBE_OK);
    // The classes {5, 0, 0} pick token 0 and the duration logits {9, 0} pick entry 0, which is
    // duration 0. Ten symbols per frame on ten frames make 100 tokens, with the first step forward
    // between out[9] and out[10].
    ASSERT_EQ(out.size(), 100u);
    EXPECT_EQ(out[9].frame, 0);
    EXPECT_EQ(out[10].frame, 1);
    EXPECT_EQ(out[0].duration, 0);
  }
  {
    // A blank of duration 0 with no symbol cap never advances: iteration cap and status 8.
    ParakeetDecoder d = fixed_decoder(kHeadTdt, {0, 0, 5, 9, 0}, {0, 1}, 0);
    std::vector<DecodedToken> out;
    LogCapture log;
    // Here the classes {0, 0, 5} pick the blank, again with duration 0, and max_symbols 0 means no
    // cap. Nothing is left to move the loop on, so the iteration limit has to end it with an error
    // instead of hanging.
    EXPECT_EQ(tdt_greedy_decode(d, frames.data(), 10, 2, 1, &out), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.contains("hit iteration cap (1184)")) << log.dump();
  }
  {
    // Equal logits: the lower id wins; RNN-T durations are 1.
    ParakeetDecoder d = fixed_decoder(kHeadRnnt, {3, 3, 1}, {}, 1);
    std::vector<DecodedToken> out;
    ASSERT_EQ(rnnt_greedy_decode(d, frames.data(), 10, 2, 1, &out), TRANSCRIBE_OK);
    // The blank never wins with {3, 3, 1}, so the cap of 1 moves the loop on: one token on each of
    // the ten frames, and token 3 lies on frame 3.
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out[0].id, 0);
    EXPECT_EQ(out[3].frame, 3);
    EXPECT_EQ(out[0].duration, 1);
  }
  {
    ParakeetDecoder d = fixed_decoder(kHeadRnnt, {3, 3, 1}, {}, 1);
    std::vector<DecodedToken> out;
    // The frames are declared 3 wide while the joint expects d_enc = 2, so the call must be
    // refused before any frame is read with the wrong stride.
    EXPECT_EQ(rnnt_greedy_decode(d, frames.data(), 10, 3, 1, &out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
}

// Decodes ten frames at once and then as 4 + 6 with carried state; ids and absolute frame numbers
// must agree.
TEST(ParakeetDecoder, StreamDecodeResetsWrongStateAndEqualsOffline) {
  std::vector<float> frames = velto::engine_testing::random_values(20, 5);
  ParakeetDecoder d = fixed_decoder(kHeadRnnt, {0, 0, 0}, {}, 10);
  // Replaces the zero matrices so that the logits change from frame to frame; with the fixed
  // logits, all frames would decode alike and a mistake at the split would not show. Sizes are J *
  // N = 2 * 3 here and J * d_enc = 2 * 2 below.
  d.joint.out_w = velto::engine_testing::random_values(6, 9, 3.0f);
  d.joint.enc_w = velto::engine_testing::random_values(4, 10, 2.0f);
  std::vector<DecodedToken> offline, streamed;
  ASSERT_EQ(rnnt_greedy_decode(d, frames.data(), 10, 2, 1, &offline), TRANSCRIBE_OK);
  PredictorState state;
  state.h.assign(3, std::vector<float>(7, 1.0f));  // wrong size: starts from zeros
  // A stale token id to go with the stale state: 42 has no row in the three-row embedding, so it
  // must not be looked up.
  int32_t last = 42;
  ASSERT_EQ(rnnt_stream_decode(d, frames.data(), 4, 2, &state, &last, 0, 1, &streamed), TRANSCRIBE_OK);
  // Skips 4 frames * 2 values = 8 floats. The offset 4 turns the local frame numbers of this part
  // into stream positions, and state, last and streamed carry on from the first call.
  ASSERT_EQ(rnnt_stream_decode(d, frames.data() + 8, 6, 2, &state, &last, 4, 1, &streamed), TRANSCRIBE_OK);
  ASSERT_EQ(streamed.size(), offline.size());
  for (size_t i = 0; i < offline.size(); ++i) {
    EXPECT_EQ(streamed[i].id, offline[i].id);
    EXPECT_EQ(streamed[i].frame, offline[i].frame);
  }
  ParakeetDecoder tdt = fixed_decoder(kHeadTdt, {0, 0, 0, 1, 0}, {0, 1}, 10);
  // Only RNN-T heads have a streaming decode. A TDT decoder is turned away even though its weights
  // are otherwise usable.
  EXPECT_EQ(rnnt_stream_decode(tdt, frames.data(), 4, 2, &state, &last, 0, 1, &streamed), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

TEST(ParakeetDecoder, CtcCollapsesRepeatsAcrossBlank) {
  ParakeetDecoder d;
  d.head_kind = kHeadCtc;
  d.ctc_classes = 3;
  d.ctc_d_enc = 3;
  d.blank_id = 2;
  d.ctc_w = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // identity: the frame is its own logits
  d.ctc_b = {0, 0, 0};
  // Six frames of three values, whose largest entries give the classes 0, 0, blank, 0, 1, 1. The
  // first pair collapses into one token, the blank lets 0 appear again at frame 3, and the change
  // to 1 at frame 4 needs no blank. The result is three tokens at frames 0, 3 and 4.
  const std::vector<float> frames = {5, 0, 0, 5, 0, 0, 0, 0, 5, 5, 0, 0, 0, 5, 0, 0, 5, 0};
  std::vector<DecodedToken> out;
  ASSERT_EQ(ctc_greedy_decode(d, frames.data(), 6, 3, 0, &out), TRANSCRIBE_OK);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].frame, 0);
  EXPECT_EQ(out[1].frame, 3);
  EXPECT_EQ(out[2].id, 1);
  EXPECT_EQ(out[2].frame, 4);
  // For CTC the confidence is the plain softmax probability of the chosen class: the logits {5, 0,
  // 0} give e^5 / (e^5 + 2), about 0.987. It is not the entropy measure tested next.
  EXPECT_NEAR(out[0].confidence, std::exp(5.0) / (std::exp(5.0) + 2.0), 1e-5);
}

// The measure is one minus the entropy of the softmax, divided by the largest possible entropy,
// ln(n). Logits {1, 0} give p = 0.731 and an entropy of 0.582; over ln 2 = 0.693 that leaves about
// 0.16. Even odds would give 0 and a certain choice 1.
TEST(ParakeetDecoder, ConfidenceOfTwoClassVocabulary) {
  const float logits[2] = {1.0f, 0.0f};
  const double p = 1.0 / (1.0 + std::exp(-1.0));
  // The 1e-10 keeps the logarithm finite when a probability is 0.
  const double ent = -(p * std::log(p + 1e-10) + (1 - p) * std::log(1 - p + 1e-10));
  EXPECT_NEAR(token_confidence(logits, 2), 1.0 - ent / std::log(2.0), 1e-6);
  // With one class ln(n) is 0 and the division is undefined, so the result is fixed at full
  // confidence.
  EXPECT_EQ(token_confidence(logits, 1), 1.0f);
}

TEST(ParakeetText, CollapseSpacesAndLanguageTags) {
  // Inner runs shrink to one space, while leading and trailing spaces disappear altogether.
  EXPECT_EQ(collapse_spaces("  the   cat "), "the cat");
  EXPECT_EQ(collapse_spaces(""), "");
  transcribe::Tokenizer tok;
  // The ids used below are the positions in this list. Accepted are a two- or three-letter
  // language with a hyphen and a region or script; a one-letter language, an underscore and a
  // plain word are not tags.
  ASSERT_EQ(tok.load_piece_list({"<en-US>", "<e-US>", "<eng-Latn>", "<en_US>", "word"}, -1, -1, -1, -1), TRANSCRIBE_OK);
  EXPECT_TRUE(is_language_tag(tok, 0));
  EXPECT_FALSE(is_language_tag(tok, 1));
  EXPECT_TRUE(is_language_tag(tok, 2));
  EXPECT_FALSE(is_language_tag(tok, 3));
  EXPECT_FALSE(is_language_tag(tok, 4));
}

TEST(ParakeetExt, InitialisersAndSupport) {
  transcribe_parakeet_buffered_stream_ext b;
  // Fills the struct with a pattern first, so that a field the initialiser forgets shows up as
  // garbage instead of happening to be right.
  std::memset(&b, 0x5a, sizeof b);
  EXPECT_EQ(transcribe_parakeet_buffered_stream_ext_init(&b), &b);
  // The size and type tag let the receiver recognise which extension it was given through a
  // generic pointer. Both are part of the binary interface, so changing the struct layout breaks
  // this check on purpose.
  EXPECT_EQ(b.struct_size, 32u);
  EXPECT_EQ(b.type, TRANSCRIBE_FOURCC('P', 'K', 'B', 'S'));
  // -1 means "use the model's default". 0 would not do, as it is a valid request for no context.
  EXPECT_EQ(b.left_ms, -1);
  EXPECT_EQ(b.chunk_ms, -1);
  EXPECT_EQ(b.right_ms, -1);
  EXPECT_EQ(b.padding, 0);
  transcribe_parakeet_stream_ext s;
  EXPECT_EQ(transcribe_parakeet_stream_ext_init(&s), &s);
  EXPECT_EQ(s.struct_size, 24u);
  EXPECT_EQ(s.type, TRANSCRIBE_FOURCC('P', 'K', 'S', 'T'));
  EXPECT_EQ(s.att_context_right, -1);
  EXPECT_EQ(transcribe_parakeet_stream_ext_init(nullptr), nullptr);
  EXPECT_FALSE(supports_ext(nullptr, 1, TRANSCRIBE_PARAKEET_STREAM_EXT_TYPE));
}

}  // namespace

namespace {

// A buffered-streaming RNN-T model: menus L {0, 2}, C {2, 4}, R {0, 2} encoder frames.
std::filesystem::path write_buffered_model(const std::filesystem::path& dir, const char* head = "rnnt") {
  ParakeetSpec spec;
  spec.head = head;
  GgufBuilder b;
  fill_parakeet_model(b, spec);
  // Style and menus belong together: the style selects buffered streaming and the three lists say
  // which window sizes may be requested. They are in encoder frames of 80 ms, whereas callers ask
  // in milliseconds.
  b.set_str("stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc");
  b.set_i32_array("stt.parakeet.encoder.att_chunk_left_choices", {0, 2});
  b.set_i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {2, 4});
  b.set_i32_array("stt.parakeet.encoder.att_chunk_right_choices", {0, 2});
  const auto path = dir / "buffered.gguf";
  // EXPECT, because an ASSERT cannot be used in a function that returns a value. If the write
  // fails, the load in the caller fails too.
  EXPECT_TRUE(b.write(path));
  return path;
}

// Requested sizes in milliseconds, then the expected status and sizes in encoder frames. Message
// is set only for refused requests, and the frame values are compared only for accepted ones.
struct BufferedCase {
  const char* name;
  int32_t left_ms, chunk_ms, right_ms;
  transcribe_status status;
  int32_t left, chunk, right;
  const char* message;
};

TEST(ParakeetBuffered, ResolvesWindowSizes) {
  TempDir dir;
  LoadedModel l;
  ASSERT_EQ(load_with_session(write_buffered_model(dir.path()), &l), TRANSCRIBE_OK);
  const auto* m = static_cast<const ParakeetModel*>(l.model.get());
  EXPECT_TRUE(supports_ext(l.model.get(), 1, TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_TYPE));
  // A model takes only the extension of its own streaming style, and only with the second argument
  // 1; the same type with 0 is refused.
  EXPECT_FALSE(supports_ext(l.model.get(), 1, TRANSCRIBE_PARAKEET_STREAM_EXT_TYPE));
  EXPECT_FALSE(supports_ext(l.model.get(), 0, TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_TYPE));
  // A size of -1 resolves to the largest menu entry, so the defaults are (2, 4, 2). Others are
  // divided by 80 ms: 160 gives chunk 2, 100 is no whole frame, and a right context of 80 gives 1,
  // which the menu {0, 2} lacks. The two kinds of refusal log different messages.
  const BufferedCase cases[] = {
      {"defaults", -1, -1, -1, TRANSCRIBE_OK, 2, 4, 2, nullptr},
      {"no left context", 0, -1, -1, TRANSCRIBE_OK, 0, 4, 2, nullptr},
      {"smaller chunk", -1, 160, 0, TRANSCRIBE_OK, 2, 2, 0, nullptr},
      {"not a frame multiple", -1, 100, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, 0,
       "(L, C, R)_ms = (-1, 100, -1) is invalid"},
      {"below -1", -2, -1, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, 0, "is invalid"},
      {"not in menu", -1, -1, 80, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0, 0,
       "(L, C, R) = (2, 4, 1) encoder frames not in model menu. Allowed L=0,2, C=2,4, R=0,2,"},
  };
  for (const BufferedCase& c : cases) {
    SCOPED_TRACE(c.name);
    transcribe_parakeet_buffered_stream_ext ext;
    transcribe_parakeet_buffered_stream_ext_init(&ext);
    ext.left_ms = c.left_ms;
    ext.chunk_ms = c.chunk_ms;
    ext.right_ms = c.right_ms;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &ext;
    LogCapture log;
    int32_t left = 0, chunk = 0, right = 0;
    ASSERT_EQ(buffered_config(m, &sp, &left, &chunk, &right), c.status);
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_EQ(left, c.left);
      EXPECT_EQ(chunk, c.chunk);
      EXPECT_EQ(right, c.right);
    } else {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
  }
  // A well-formed extension of the other streaming style must be refused by its type tag, not read
  // as if it were the buffered struct.
  transcribe_parakeet_stream_ext wrong;
  transcribe_parakeet_stream_ext_init(&wrong);
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.ext = &wrong;
  int32_t a = 0, b = 0, c = 0;
  EXPECT_EQ(buffered_config(m, &sp, &a, &b, &c), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Decoded tokens of one stream fed in pieces of `piece` samples.
std::vector<DecodedToken> stream_tokens(transcribe_session* s, const std::vector<float>& audio, size_t piece,
                                        std::string* text) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  EXPECT_EQ(kParakeetOps.stream_begin(s, &rp, nullptr), TRANSCRIBE_OK);
  for (size_t at = 0; at < audio.size(); at += piece) {
    // The last piece may be shorter; without the limit the final feed would read past the end of
    // the audio.
    const size_t n = std::min(piece, audio.size() - at);
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    EXPECT_EQ(kParakeetOps.stream_feed(s, audio.data() + at, static_cast<int32_t>(n), &u), TRANSCRIBE_OK);
    // Committed time may lag behind what was received, because look-ahead is held back, but it can
    // never run ahead of it.
    EXPECT_LE(u.audio_committed_ms, u.input_received_ms);
  }
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  EXPECT_EQ(kParakeetOps.stream_finalize(s, &u), TRANSCRIBE_OK);
  // Finalising flushes the held-back audio, so the two times must meet.
  EXPECT_EQ(u.audio_committed_ms, u.input_received_ms);
  *text = s->text;
  // Returned as a copy, since the next stream on the same session overwrites the list.
  return static_cast<ParakeetSession*>(s)->decoded;
}

// Streams the same audio as one feed and in pieces of 700 samples. 700 does not divide the 1280
// samples of an encoder frame, so the feeds end at changing places within a frame. Both streams
// use one session, so stream_begin must also clear what the first one left.
TEST(ParakeetBuffered, FeedSizesDoNotChangeTheResult) {
  TempDir dir;
  LoadedModel l;
  ASSERT_EQ(load_with_session(write_buffered_model(dir.path()), &l), TRANSCRIBE_OK);
  const std::vector<float> audio = test_audio(24000, 4);
  std::string whole_text, pieces_text;
  const std::vector<DecodedToken> whole = stream_tokens(l.session.get(), audio, audio.size(), &whole_text);
  const std::vector<DecodedToken> pieces = stream_tokens(l.session.get(), audio, 700, &pieces_text);
  ASSERT_FALSE(whole.empty());
  ASSERT_EQ(whole.size(), pieces.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_EQ(whole[i].id, pieces[i].id);
    EXPECT_EQ(whole[i].frame, pieces[i].frame);
  }
  EXPECT_EQ(whole_text, pieces_text);
  // Every encoder frame of the stream is decoded exactly once.
  const auto* s = static_cast<const ParakeetSession*>(l.session.get());
  // Integer division: 24000 / 1280 = 18 full frames. A further, partly filled frame may be decoded
  // too, hence "at least".
  EXPECT_GE(s->frames_decoded, 24000 / 1280);
  // 24000 samples last 1500 ms, while 19 frames of 80 ms would reach 1520, so token ends must be
  // held to the real audio length.
  for (const transcribe::TokenResult& t : l.session->tokens) EXPECT_LE(t.t1_ms, 1500);
}

TEST(ParakeetBuffered, ShortFeedRunsNoWindow) {
  TempDir dir;
  LoadedModel l;
  ASSERT_EQ(load_with_session(write_buffered_model(dir.path()), &l), TRANSCRIBE_OK);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(kParakeetOps.stream_begin(l.session.get(), &rp, nullptr), TRANSCRIBE_OK);
  const std::vector<float> audio = test_audio(6 * 1280 - 1);  // one sample short of C + R
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(kParakeetOps.stream_feed(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &u), TRANSCRIBE_OK);
  // No window has run, so nothing may be reported as committed or changed, although almost half a
  // second was received.
  EXPECT_EQ(u.audio_committed_ms, 0);
  EXPECT_FALSE(u.result_changed);
  EXPECT_EQ(static_cast<const ParakeetSession*>(l.session.get())->window_counter, 0);
  const float one = 0.0f;
  // This sample completes 6 * 1280 = 7680, the chunk of 4 frames plus the look-ahead of 2, and
  // must trigger exactly one window.
  ASSERT_EQ(kParakeetOps.stream_feed(l.session.get(), &one, 1, &u), TRANSCRIBE_OK);
  EXPECT_EQ(static_cast<const ParakeetSession*>(l.session.get())->window_counter, 1);
  EXPECT_EQ(u.audio_committed_ms, 320);  // the chunk; the look-ahead stays uncommitted
}

// Opening the stream succeeds; the refusal comes from the feed. The 8000 samples matter, since
// they exceed the 7680 of the first window and so make decoding necessary. A shorter feed would
// only be buffered.
TEST(ParakeetBuffered, TdtHeadCannotStream) {
  TempDir dir;
  LoadedModel l;
  ASSERT_EQ(load_with_session(write_buffered_model(dir.path(), "tdt"), &l), TRANSCRIBE_OK);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(kParakeetOps.stream_begin(l.session.get(), &rp, nullptr), TRANSCRIBE_OK);
  const std::vector<float> audio = test_audio(8000);
  EXPECT_EQ(kParakeetOps.stream_feed(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
            TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

TEST(ParakeetBuffered, AttentionMaskLimitsEachChunk) {
  std::vector<float> mask;
  // Six frames of which five are valid, with left 1, chunk 2 and right 1. The chunks are [0, 1],
  // [2, 3] and [4, 5], and all rows of a chunk share one range, here 1 to 4 for rows 2 and 3.
  fill_chunked_attention_mask(&mask, 6, 1, 2, 1, 5);
  // The mask is additive: 0 leaves an attention score unchanged and so means visible. Rows are the
  // attending frames, columns the frames attended to.
  auto seen = [&](int i, int j) { return mask[static_cast<size_t>(i) * 6 + j] == 0.0f; };
  // Row 2 is in chunk [2, 3]: one frame left, one right.
  EXPECT_FALSE(seen(2, 0));
  EXPECT_TRUE(seen(2, 1));
  EXPECT_TRUE(seen(3, 4));
  EXPECT_FALSE(seen(3, 5));
  // Row 4 sees 3..4 only: frame 5 is past the valid frames, and row 5 sees nothing.
  EXPECT_TRUE(seen(4, 3));
  EXPECT_FALSE(seen(4, 5));
  for (int j = 0; j < 6; ++j) EXPECT_FALSE(seen(5, j));
}

}  // namespace

namespace {

std::filesystem::path write_cache_aware_model(const std::filesystem::path& dir) {
  GgufBuilder b;
  velto::engine_testing::fill_cache_aware_parakeet_model(b);
  const auto path = dir / "cache_aware.gguf";
  EXPECT_TRUE(b.write(path));
  return path;
}

// Compares a stream with an offline run of the same model. They can agree only if the offline
// encoder keeps to the same limited context and the caches reproduce it at each step.
TEST(ParakeetCacheAware, StreamEqualsOfflineRun) {
  TempDir dir;
  LoadedModel l;
  ASSERT_EQ(load_with_session(write_cache_aware_model(dir.path()), &l), TRANSCRIBE_OK);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(l.model.get(), &caps), TRANSCRIBE_OK);
  EXPECT_TRUE(caps.supports_streaming);
  const std::vector<float> audio = test_audio(20000, 6);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
  // Copied before the streams below replace the session's decoded list.
  const std::vector<DecodedToken> offline = static_cast<const ParakeetSession*>(l.session.get())->decoded;
  const std::string offline_text = transcribe_full_text(l.session.get());
  ASSERT_FALSE(offline.empty());

  // Once in a single feed and once in 20 feeds of 1000 samples, each shorter than one encoder
  // frame of 1280, so some feeds cannot complete a frame.
  for (size_t piece : {audio.size(), size_t{1000}}) {
    SCOPED_TRACE(piece);
    std::string text;
    const std::vector<DecodedToken> streamed = stream_tokens(l.session.get(), audio, piece, &text);
    ASSERT_EQ(streamed.size(), offline.size());
    for (size_t i = 0; i < offline.size(); ++i) {
      EXPECT_EQ(streamed[i].id, offline[i].id) << i;
      EXPECT_EQ(streamed[i].frame, offline[i].frame) << i;
      EXPECT_NEAR(streamed[i].confidence, offline[i].confidence, 1e-3);
    }
    EXPECT_EQ(text, offline_text);
  }
}

// The same stream through the public interface, whose driver dispatches to the family.
TEST(ParakeetCacheAware, FlatStreamingInterfaceEqualsOfflineRun) {
  TempDir dir;
  LoadedModel l;
  ASSERT_EQ(load_with_session(write_cache_aware_model(dir.path()), &l), TRANSCRIBE_OK);
  const std::vector<float> audio = test_audio(20000, 6);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
  const std::string offline_text = transcribe_full_text(l.session.get());
  ASSERT_FALSE(offline_text.empty());

  ASSERT_EQ(transcribe_stream_begin(l.session.get(), &rp, nullptr), TRANSCRIBE_OK);
  for (size_t at = 0; at < audio.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, audio.size() - at);
    // The update is optional; a caller that does not need progress passes null.
    ASSERT_EQ(transcribe_stream_feed(l.session.get(), audio.data() + at, static_cast<int32_t>(n), nullptr), TRANSCRIBE_OK);
  }
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(transcribe_stream_finalize(l.session.get(), &u), TRANSCRIBE_OK);
  EXPECT_TRUE(u.is_final);
  transcribe_stream_text t;
  transcribe_stream_text_init(&t);
  ASSERT_EQ(transcribe_stream_get_text(l.session.get(), &t), TRANSCRIBE_OK);
  // Built from pointer and length, so the check relies on the reported length and not on a
  // terminator.
  EXPECT_EQ(std::string(t.text, t.text_len), offline_text);
  // After finalising, all text is committed and the tentative part is empty, so the committed text
  // equals the full text.
  EXPECT_EQ(std::string(t.committed, t.committed_len), offline_text);
  EXPECT_EQ(t.tentative_len, 0u);
}

TEST(ParakeetCacheAware, RightContextFromTheTrainingMenu) {
  TempDir dir;
  LoadedModel l;
  ASSERT_EQ(load_with_session(write_cache_aware_model(dir.path()), &l), TRANSCRIBE_OK);
  const auto* m = static_cast<const ParakeetModel*>(l.model.get());
  EXPECT_TRUE(supports_ext(l.model.get(), 1, TRANSCRIBE_PARAKEET_STREAM_EXT_TYPE));
  EXPECT_FALSE(supports_ext(l.model.get(), 1, TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_TYPE));
  // The requested right context, then the expected status and resolved value. -1 takes the first
  // menu entry, 1, and 0 is a real choice from the menu. Other negative values and values outside
  // the menu are refused with different messages.
  struct Case {
    int32_t right;
    transcribe_status status;
    int32_t want_right;
    const char* message;
  } cases[] = {
      {-1, TRANSCRIBE_OK, 1, nullptr},
      {0, TRANSCRIBE_OK, 0, nullptr},
      {-2, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, "att_context_right=-2 is invalid"},
      {13, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, "att_context_right=13 not in model's training menu; available: 1 0 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.right);
    transcribe_parakeet_stream_ext ext;
    transcribe_parakeet_stream_ext_init(&ext);
    ext.att_context_right = c.right;
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &ext;
    LogCapture log;
    int32_t left = 0, right = 0;
    ASSERT_EQ(cache_aware_config(m, &sp, &left, &right), c.status);
    if (c.status == TRANSCRIBE_OK) {
      EXPECT_EQ(right, c.want_right);
      // The left context is 4 with either right context of this menu.
      EXPECT_EQ(left, 4);
    } else {
      EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
  }
}

}  // namespace

namespace {

// Covers the three steps from language to network input: the lookup of the slot, the run that uses
// it, and the one-hot tensor that carries it to the encoder.
TEST(ParakeetPrompt, LanguageSelectsThePromptSlot) {
  TempDir dir;
  ParakeetSpec spec;
  spec.num_prompts = 2;
  GgufBuilder b;
  fill_parakeet_model(b, spec);
  ASSERT_TRUE(b.write(dir.path() / "p.gguf"));
  LoadedModel l;
  ASSERT_EQ(load_with_session(dir.path() / "p.gguf", &l), TRANSCRIBE_OK);
  const auto* m = static_cast<const ParakeetModel*>(l.model.get());
  EXPECT_EQ(prompt_id_for_language(m->hparams, "de-DE"), 1);
  EXPECT_EQ(prompt_id_for_language(m->hparams, nullptr), 0);  // no auto id: the first index
  // -1 marks a language without a slot. The run further down turns this into an error rather than
  // falling back to the default slot.
  EXPECT_EQ(prompt_id_for_language(m->hparams, "fr-FR"), -1);
  const std::vector<float> audio = test_audio(12000);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  std::vector<std::string> texts;
  for (const char* lang : {"en-US", "de-DE"}) {
    rp.language = lang;
    ASSERT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
    texts.push_back(static_cast<const ParakeetSession*>(l.session.get())->raw_text);
  }
  LogCapture log;
  rp.language = "fr-FR";
  EXPECT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp),
            TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(log.contains("parakeet run: language \"fr-FR\" not in prompt dictionary")) << log.dump();
  std::vector<float> one_hot;
  EXPECT_TRUE(fill_prompt_one_hot(&one_hot, 3, 2, 2, {2, 0}));
  // Three slots, two frames, two utterances with ids 2 and 0. The first six values are the first
  // utterance, {0, 0, 1} on both frames; the last six are the second, {1, 0, 0} on both. The slot
  // varies fastest, then the frame, then the utterance.
  EXPECT_EQ(one_hot, (std::vector<float>{0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0}));
  // Id 3 is one past the last of three slots and must be refused instead of setting an element of
  // the next frame.
  EXPECT_FALSE(fill_prompt_one_hot(&one_hot, 3, 2, 1, {3}));
}

}  // namespace

namespace {

// Spoken words from espeak-ng, resampled to 16 kHz mono by sox, read back as a WAV file.
std::vector<float> spoken_wav(const std::filesystem::path& dir) {
  const auto raw = dir / "raw.wav", wav = dir / "speech.wav";
  const std::string cmd = "espeak-ng -w " + raw.string() + " 'the cat sat' && sox " + raw.string() +
                          " -r 16000 -c 1 -b 16 " + wav.string();
  // Failures here and below return an empty vector; the size check in the caller then reports
  // them.
  if (std::system(cmd.c_str()) != 0) return {};
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  // One float per frame, which suits the single channel requested from sox with -c 1.
  std::vector<float> samples(static_cast<size_t>(info.frames));
  sf_readf_float(f, samples.data(), info.frames);
  sf_close(f);
  // The engine is fed bare samples with no rate attached, so a file at another rate would be
  // transcribed at the wrong speed without any error.
  return info.samplerate == 16000 && info.channels == 1 ? samples : std::vector<float>{};
}

TEST(ParakeetRun, TranscribesASpokenWavFile) {
  TempDir dir;
  const std::vector<float> audio = spoken_wav(dir.path());
  // 8000 samples are half a second; less means the speech tools failed or produced almost nothing.
  ASSERT_GT(audio.size(), 8000u) << "espeak-ng and sox should produce speech";
  ParakeetSpec spec;
  spec.blank_bias = 4.0f;
  GgufBuilder b;
  fill_parakeet_model(b, spec);
  ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
  LoadedModel l;
  ASSERT_EQ(load_with_session(dir.path() / "m.gguf", &l), TRANSCRIBE_OK);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
  const std::string first = transcribe_full_text(l.session.get());
  EXPECT_FALSE(first.empty());
  // Word times lie within the audio and follow each other.
  const int64_t audio_ms = static_cast<int64_t>(audio.size()) / 16;
  int64_t last_end = 0;
  for (int32_t i = 0; i < transcribe_n_words(l.session.get()); ++i) {
    transcribe_word w;
    transcribe_word_init(&w);
    ASSERT_EQ(transcribe_get_word(l.session.get(), i, &w), TRANSCRIBE_OK);
    // A word may start up to one encoder frame of 80 ms before the previous one ends.
    EXPECT_GE(w.t0_ms, last_end - 80);
    // 16 samples make a millisecond. The allowance of 400 ms is five encoder frames, for durations
    // that reach past the end of the audio.
    EXPECT_LE(w.t1_ms, audio_ms + 400);
    last_end = w.t1_ms;
  }
  // Runs are deterministic.
  ASSERT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_full_text(l.session.get()), first);
  // Word-level timestamps drop the tokens but keep words and the segment.
  rp.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  ASSERT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_n_tokens(l.session.get()), 0);
  EXPECT_GT(transcribe_n_words(l.session.get()), 0);
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session.get()), TRANSCRIBE_TIMESTAMPS_WORD);
  rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  ASSERT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_n_words(l.session.get()), 0);
  ASSERT_EQ(transcribe_n_segments(l.session.get()), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(l.session.get(), 0, &seg), TRANSCRIBE_OK);
  // Without timestamps there is still one segment that carries the whole text, but its end time
  // stays 0, so callers must not take it for a real time.
  EXPECT_EQ(seg.t1_ms, 0);
  EXPECT_EQ(std::string(seg.text), first);
}

}  // namespace
