// Multi-talker runs of parakeet files with an embedded diarizer, on small random-weight models:
// each speaker's pass against the numpy reference, the streaming form against the offline one,
// the merged result and the empty result.

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/parakeet/cache_stream.h"
#include "engine/models/parakeet/model.h"
#include "engine/models/parakeet/multitalker.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "engine/models/sortformer/names.h"
#include "engine/models/sortformer/sortformer_test_model.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/gguf_builder.h"
#include "support/temp_dir.h"

namespace {

using namespace transcribe::parakeet;
using velto::engine_testing::GgufBuilder;
using velto::engine_testing::LoadedModel;
using velto::engine_testing::load_with_session;
using velto::engine_testing::max_abs_diff;
using velto::engine_testing::ParakeetSpec;
using velto::engine_testing::read_f32_file;
using velto::engine_testing::SortformerSpec;
using velto::testing_support::TempDir;

using MtEnv = velto::engine_testing::ScopedEnv;

// Two seconds of a rising and a falling chirp taking turns, with a little noise.
std::vector<float> mt_audio(int n) {
  // The seed is fixed at 5, so repeated calls with the same n give the same samples and tests can
  // compare runs with each other.
  std::vector<float> noise = velto::engine_testing::random_values(static_cast<size_t>(n), 5, 0.05f);
  std::vector<float> a(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double t = i / 16000.0;
    // The turns last 0.4 s: t = 0.3 falls to the rising chirp and t = 0.5 to the falling one. With
    // 32000 samples (2 s) both get several turns; with 16000 the rising one has two and the
    // falling one about one and a half.
    const bool first = std::fmod(t, 0.8) < 0.4;
    // Both frequencies are taken from the absolute time, not from the start of the turn, so a
    // chirp comes back further along its sweep. At t = 0.5 the falling one uses 2500 - 450 = 2050.
    const double f = first ? 200 + 1500 * t : 2500 - 900 * t;
    a[static_cast<size_t>(i)] = static_cast<float>((first ? 0.4 : 0.25) * std::sin(2 * M_PI * f * t)) +
                                noise[static_cast<size_t>(i)];
  }
  return a;
}

// Hands the status back without asserting it, because one test expects a refusal. Form and mode
// are not arguments: callers choose them beforehand through the MtEnv overrides in scope at the
// call.
transcribe_status mt_run(const LoadedModel& l, const std::vector<float>& audio) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.diarize = TRANSCRIBE_SWITCH_ON;
  return transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp);
}

// The small multi-talker file with the file's streaming numbers, written to `dir` and loaded.
void mt_load_cache_aware(const TempDir& dir, LoadedModel* l) {
  // The ASSERTs below return from this helper alone, not from the test that called it, which is
  // why callers wrap the call in ASSERT_NO_FATAL_FAILURE and so never go on with an empty model.
  GgufBuilder b;
  velto::engine_testing::fill_multitalker_parakeet(b, /*cache_aware=*/true);
  ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
  ASSERT_EQ(load_with_session(dir.path() / "m.gguf", l), TRANSCRIBE_OK);
}

// Compared field by field, so two equal token lists agree in times as well as in ids. PrintTo is
// what gtest calls to show a mismatch, as in 17@160-240.
struct MtToken {
  int32_t id;
  int64_t t0_ms, t1_ms;
  bool operator==(const MtToken&) const = default;
  friend void PrintTo(const MtToken& t, std::ostream* os) { *os << t.id << "@" << t.t0_ms << "-" << t.t1_ms; }
};

// The merged result's tokens by speaker id, read through the flat interface.
std::map<int32_t, std::vector<MtToken>> mt_tokens_by_speaker(transcribe_session* s) {
  // Keys are the result's speaker ids, which start at 1. A speaker without a segment gets no entry
  // at all, so a lookup has to allow for a missing key.
  std::map<int32_t, std::vector<MtToken>> out;
  for (int32_t i = 0; i < transcribe_n_segments(s); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    EXPECT_EQ(transcribe_get_segment(s, i, &seg), TRANSCRIBE_OK);
    // A segment owns the half-open token range from first_token to first_token + n_tokens. The
    // seg_index check below confirms the link in the other direction, from the token to its
    // segment.
    for (int32_t k = seg.first_token; k < seg.first_token + seg.n_tokens; ++k) {
      transcribe_token t;
      transcribe_token_init(&t);
      EXPECT_EQ(transcribe_get_token(s, k, &t), TRANSCRIBE_OK);
      EXPECT_EQ(t.seg_index, i);
      out[seg.speaker_id].push_back({t.id, t.t0_ms, t.t1_ms});
    }
  }
  return out;
}

// Writes the bare elements with no header or count, so the reader must know the element type. The
// stream is a temporary that closes at the end of the statement, so the file is complete before a
// later command opens it.
template <typename T>
void mt_write(const std::filesystem::path& p, const std::vector<T>& v) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

// The two names differ for the kernel pass: the engine runs it when the variable has no value (env
// is null), while the reference has to be told "kernels".
struct MtModeCase {
  const char* env;   // TRANSCRIBE_MULTITALKER_MODE
  const char* mode;  // the reference's name for it
};

class MultitalkerReference : public ::testing::TestWithParam<MtModeCase> {};

// Each speaker's pass, offline form: the tokens the merged result gives a speaker are the numpy
// reference's for that speaker's supervision, at the recording's times; the last pass's
// features and encoder output agree with the reference within the plain run's tolerances.
TEST_P(MultitalkerReference, EverySpeakerGetsTheReferenceTokens) {
  const MtModeCase mc = GetParam();
  TempDir dir;
  const auto ref = dir.path() / "ref";
  std::filesystem::create_directories(ref);
  GgufBuilder b;
  velto::engine_testing::fill_multitalker_parakeet(b, /*cache_aware=*/false, ref);
  ASSERT_TRUE(b.write(dir.path() / "m.gguf"));
  LoadedModel l;
  ASSERT_EQ(load_with_session(dir.path() / "m.gguf", &l), TRANSCRIBE_OK);
  const std::vector<float> audio = mt_audio(32000);
  {
    // The overrides live in a block of their own, around the engine's run alone; the checks that
    // follow read what that run left in the session.
    MtEnv offline(kEnvMultitalkerOffline, "1");
    MtEnv mode(kEnvMultitalkerMode, mc.env);
    ASSERT_EQ(mt_run(l, audio), TRANSCRIBE_OK);
  }
  // The flat interface does not give out features, encoder output or raw diarizer probabilities,
  // so the test reads them from the concrete session and model behind the handles.
  const auto* s = static_cast<const ParakeetSession*>(l.session.get());
  const auto* m = static_cast<const ParakeetModel*>(l.model.get());
  const int32_t S = 2;
  // The rest of the test turns frames into milliseconds with a literal 80, which holds only while
  // the diarizer's hop is 80 ms.
  ASSERT_EQ(m->diarizer->hparams.frame_hop * 1000 / m->diarizer->hparams.sample_rate, 80);
  // Eight mel frames make one diarizer frame, rounded up: 200 mel frames give 25 and 201 give 26.
  // The cap at out_len keeps later indexing inside the probabilities the diarizer really produced.
  const int32_t T_d = std::min<int32_t>((static_cast<int32_t>(s->mel.size() / m->hparams.num_mels) + 7) / 8,
                                        s->diarizer_stream.out_len);
  const std::vector<float>& probs = s->diarizer_stream.out_probs;
  const std::vector<int32_t> active = active_speakers(probs, T_d, S);
  ASSERT_EQ(active.size(), 2u) << "the fixture should give both speakers speech";
  const bool kernels = std::string(mc.mode) == "kernels";
  // The speakers' passes share these session buffers, so after the run they hold the last active
  // speaker's data. That is why the comparison with numpy below is made for active.back() alone.
  const std::vector<float> last_mel = s->mel, last_enc = s->enc_out;
  const auto got = mt_tokens_by_speaker(l.session.get());

  const ParakeetSpec spec = velto::engine_testing::multitalker_parakeet_spec(false);
  velto::engine_testing::write_log_mel_reference_input(ref, audio, spec.n_mels);
  size_t speakers_with_tokens = 0;
  for (const int32_t k : active) {
    SCOPED_TRACE(k);
    // The last argument is the chunk length in encoder frames, the right context plus the current
    // frame. The result lists recording frames, and its positions are the frame numbers a kernel
    // pass counts in.
    const std::vector<int32_t> kept = kernel_kept_frames(probs, T_d, S, k, m->hparams.att_context_right + 1);
    // These inputs are rewritten for each speaker under the same names, so the reference must run
    // within the loop, before the next speaker's data replaces them.
    mt_write(ref / "mt_target.f32", speaker_activity(probs, T_d, S, k));
    mt_write(ref / "mt_background.f32", background_activity(probs, T_d, S, active, k));
    mt_write(ref / "mt_kept.i32", kept);
    std::ofstream params(ref / "params.txt");
    params << "d_model " << spec.d_model << "\nn_heads " << spec.n_heads << "\nkernel " << spec.conv_kernel
           << "\nn_layers " << spec.n_layers << "\nn_mels " << spec.n_mels << "\nxscaling " << spec.xscaling
           << "\nhead rnnt\nvocab " << spec.pieces.size() + 1 << "\nmax_symbols " << m->hparams.max_symbols
           << "\npred_layers " << spec.pred_layers << "\nconv_ln 0\nspk_layers 0\nbg_kernel 1\nmt_mode " << mc.mode
           << "\n";
    // The stream is still in scope when the script starts. Without this close its buffered text
    // might not have reached the file yet.
    params.close();
    const std::string cmd = std::string("/usr/bin/python3 ") + VELTO_PARAKEET_REFERENCE + " " + ref.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    std::vector<MtToken> want;
    std::ifstream f(ref / "tokens.txt");
    int32_t id = 0, frame = 0, duration = 0;
    float confidence = 0;
    while (f >> id >> frame >> duration >> confidence) {
      // A kernel pass counts kept frames; the result counts the recording's 80 ms frames.
      const int64_t f0 = kernels ? kept[static_cast<size_t>(frame)] : frame;
      // The end is one past the last kept frame the token covers, not the next kept frame. With
      // kept = {3, 4, 7} and a token at frame 0 lasting 2, f0 = 3 and f1 = kept[1] + 1 = 5, so 240
      // to 400 ms. Taking kept[2] would stretch it over the gap to 560 ms, and for a token at the
      // very end would read past the list.
      const int64_t f1 = kernels ? kept[static_cast<size_t>(frame + duration - 1)] + 1 : frame + duration;
      want.push_back({id, 80 * f0, 80 * f1});
    }
    // k counts from 0 and the result's speaker ids from 1. A speaker missing from the map counts
    // as an empty list, which is right if the reference found no tokens either.
    const auto it = got.find(k + 1);
    EXPECT_EQ(it == got.end() ? std::vector<MtToken>{} : it->second, want);
    speakers_with_tokens += want.empty() ? 0 : 1;
    if (k == active.back()) {
      EXPECT_LT(max_abs_diff(read_f32_file(ref / "mel.f32"), last_mel), 2e-5) << "features differ from numpy";
      const double enc_diff = max_abs_diff(read_f32_file(ref / "enc_out.f32"), last_enc);
      EXPECT_LT(enc_diff, 5e-5) << "encoder output differs from numpy";
      std::printf("speaker %d: max |engine - numpy| encoder %.3g\n", k, enc_diff);
    }
  }
  // Two empty lists would also compare equal, so this count keeps the token comparison from
  // passing without having compared anything.
  EXPECT_EQ(speakers_with_tokens, 2u) << "the fixture should give both speakers tokens";
  if (kernels) {
    // The session's mel still spans the whole recording in this mode, while the encoder output has
    // rows for the kept frames alone. Fewer rows than mel frames / 8 shows that frames were really
    // left out.
    EXPECT_LT(last_enc.size() / spec.d_model, s->mel.size() / spec.n_mels / 8) << "kept a strict subset";
  }

  // The merged segments run in order of start time, and the diarizer's speaker segments follow
  // its probabilities, speaker ids from 1.
  int64_t prev = -1;
  // Starting prev at -1 lets a first segment at 0 ms pass, and GE allows two speakers to start at
  // the same moment.
  for (int32_t i = 0; i < transcribe_n_segments(l.session.get()); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(l.session.get(), i, &seg), TRANSCRIBE_OK);
    EXPECT_GE(seg.t0_ms, prev);
    prev = seg.t0_ms;
  }
  const int32_t n_spk = transcribe_n_speaker_segments(l.session.get());
  ASSERT_GT(n_spk, 0);
  for (int32_t i = 0; i < n_spk; ++i) {
    transcribe_speaker_segment g;
    transcribe_speaker_segment_init(&g);
    ASSERT_EQ(transcribe_get_speaker_segment(l.session.get(), i, &g), TRANSCRIBE_OK);
    ASSERT_TRUE(g.speaker_id == 1 || g.speaker_id == 2);
    const int32_t col = g.speaker_id - 1;
    // Segment times become a half-open frame range: 160 to 400 ms is f0 = 2, f1 = 5, so frames 2
    // and 4 must be above 0.5 and frames 1 and 5 must not. Checking both sides of each edge proves
    // that the segment is as long as it can be, not merely inside a stretch of speech.
    const int32_t f0 = static_cast<int32_t>(g.t0_ms / 80), f1 = static_cast<int32_t>(g.t1_ms / 80);
    ASSERT_LT(f0, f1);
    EXPECT_GT(probs[static_cast<size_t>(f0) * S + col], 0.5f);
    EXPECT_GT(probs[static_cast<size_t>(f1 - 1) * S + col], 0.5f);
    if (f0 > 0) {
      EXPECT_LE(probs[static_cast<size_t>(f0 - 1) * S + col], 0.5f);
    }
    // A segment that lasts until the final frame has no frame after it to look at.
    if (f1 < T_d) {
      EXPECT_LE(probs[static_cast<size_t>(f1) * S + col], 0.5f);
    }
  }
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session.get()), TRANSCRIBE_TIMESTAMPS_TOKEN);
}

INSTANTIATE_TEST_SUITE_P(Modes, MultitalkerReference,
                         ::testing::Values(MtModeCase{"masked", "masked"}, MtModeCase{nullptr, "kernels"}),
                         [](const auto& info) { return std::string(info.param.mode); });

// The streaming form encodes each speaker chunk by chunk against its own caches, only around
// its activity; with the file's streaming numbers its tokens, times and speakers are the
// offline form's.
TEST(Multitalker, StreamingFormEqualsOfflineForm) {
  TempDir dir;
  LoadedModel l;
  ASSERT_NO_FATAL_FAILURE(mt_load_cache_aware(dir, &l));
  const std::vector<float> audio = mt_audio(32000);
  std::map<int32_t, std::vector<MtToken>> offline;
  std::string offline_text;
  {
    MtEnv off(kEnvMultitalkerOffline, "1");
    ASSERT_EQ(mt_run(l, audio), TRANSCRIBE_OK);
    offline = mt_tokens_by_speaker(l.session.get());
    offline_text = transcribe_full_text(l.session.get());
  }
  ASSERT_EQ(offline.size(), 2u) << "the fixture should give both speakers tokens";
  // Both runs use the same model and session, so the form is the one thing that changes. The
  // offline result was copied out above because the next run replaces what the session reports.
  MtEnv streaming(kEnvMultitalkerOffline, nullptr);
  ASSERT_EQ(mt_run(l, audio), TRANSCRIBE_OK);
  EXPECT_EQ(mt_tokens_by_speaker(l.session.get()), offline);
  EXPECT_EQ(transcribe_full_text(l.session.get()), offline_text);
  EXPECT_GT(transcribe_n_speaker_segments(l.session.get()), 0);
}

// A stream's caches of its own, filled with `seed`'s values (zeros for seed 0); key and value
// caches beside them (zeros) for a stream that keeps its projected keys.
struct MtCaches {
  // Declared before the buffer, so it is destroyed after it. The vectors below hold plain pointers
  // to tensors that this context owns, valid as long as this object lives.
  ggml_context_ptr ctx;
  ggml_backend_buffer_ptr buffer;
  std::vector<ggml_tensor*> channel, time, k, v;
  MtCaches(const ParakeetSession& like, uint32_t seed) {
    // Room for four tensor headers per layer and two spare: 2 layers give 10. The last argument,
    // no_alloc, keeps tensor data out of the context; it gets its memory from the backend buffer
    // allocated below.
    ctx.reset(ggml_init({ggml_tensor_overhead() * (4 * like.cache_channel.size() + 2), nullptr, true}));
    for (size_t il = 0; il < like.cache_channel.size(); ++il) {
      // ggml_dup_tensor copies type and shape, not contents, so the session's own caches are
      // neither read nor changed.
      channel.push_back(ggml_dup_tensor(ctx.get(), like.cache_channel[il]));
      time.push_back(ggml_dup_tensor(ctx.get(), like.cache_time[il]));
      k.push_back(ggml_dup_tensor(ctx.get(), like.cache_channel[il]));
      v.push_back(ggml_dup_tensor(ctx.get(), like.cache_channel[il]));
    }
    buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), like.backends.primary));
    // The loop below fills channel and time but not k and v, so this clear is what makes those two
    // start at zero.
    ggml_backend_buffer_clear(buffer.get(), 0);
    for (std::vector<ggml_tensor*>* set : {&channel, &time}) {
      for (ggml_tensor* t : *set) {
        const std::vector<float> v =
            velto::engine_testing::random_values(static_cast<size_t>(ggml_nelements(t)), seed, seed == 0 ? 0.0f : 1.0f);
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        // Each tensor gets its own seed: with 2 layers, seed 11 gives 11 and 12 to the channel
        // caches and 13 and 14 to the time caches. Seed 0 must stay 0, since a step to 1 would
        // fill the following tensors with noise.
        seed += seed == 0 ? 0 : 1;
      }
    }
  }
  // Joins the channel caches and then the time caches, in layer order, into one vector for
  // max_abs_diff. The key and value caches are not part of it.
  std::vector<float> all() const {
    std::vector<float> out;
    for (const std::vector<ggml_tensor*>* set : {&channel, &time}) {
      for (ggml_tensor* t : *set) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        out.insert(out.end(), v.begin(), v.end());
      }
    }
    return out;
  }
};

// Speakers encoded together in one chunk graph get what each gets encoded alone: the same
// encoder frames and the same caches after the chunk, whatever history each cache holds (a
// speaker with a full cache beside one whose stream starts here), with each one's own activities.
TEST(Multitalker, SpeakersEncodedTogetherGetWhatEachGetsAlone) {
  TempDir dir;
  LoadedModel l;
  ASSERT_NO_FATAL_FAILURE(mt_load_cache_aware(dir, &l));
  auto* s = static_cast<ParakeetSession*>(l.session.get());
  const auto* m = static_cast<const ParakeetModel*>(l.model.get());
  // Must come first: the session's caches give T_cache below and the shapes that MtCaches copies.
  ASSERT_EQ(stream_cache_init(s, m), TRANSCRIBE_OK);
  const ParakeetHParams& hp = m->hparams;
  const std::vector<MultitalkerChunk> chunks = multitalker_chunks(hp, 400);
  ASSERT_GE(chunks.size(), 2u);
  // The second chunk, because the first has nothing before it; this one also carries already heard
  // mel frames, whose encoder frames are dropped again.
  const MultitalkerChunk ch = chunks[1];
  const int32_t width = ch.pre + ch.frames, T_cache = static_cast<int32_t>(s->cache_channel[0]->ne[1]);

  struct Stream {
    uint32_t seed;
    int32_t fill;
  };
  // A full history, none at all (with zeroed caches to match) and a half-filled one. Frames beyond
  // the fill hold noise in the third stream, so using them by mistake would show in a comparison.
  const Stream streams[] = {{11, T_cache}, {0, 0}, {31, T_cache / 2}};
  std::vector<std::vector<float>> mels, targets, backgrounds;
  for (size_t i = 0; i < std::size(streams); ++i) {
    mels.push_back(velto::engine_testing::random_values(static_cast<size_t>(hp.num_mels) * width, 100 + i, 2.0f));
    std::vector<float> target(6), background(6);
    for (size_t f = 0; f < target.size(); ++f) {
      // The pattern 0, 0.5, 1 is shifted by one frame per stream: stream 0 starts 0, 0.5, 1 and
      // stream 1 starts 0.5, 1, 0. Every stream thus has activities of its own.
      target[f] = static_cast<float>((f + i) % 3) / 2.0f;
      background[f] = 1.0f - target[f];
    }
    targets.push_back(target);
    backgrounds.push_back(background);
  }
  // Filled in a second loop on purpose: the inputs point into targets and backgrounds, and a
  // push_back on those vectors could move their elements.
  std::vector<ChunkSpeakerInput> inputs;
  for (size_t i = 0; i < std::size(streams); ++i) {
    inputs.push_back({.target = &targets[i], .background = &backgrounds[i], .first_frame = 2, .n_frames = 3});
  }
  // A member borrows everything it points to, so mels, inputs and the caches must outlive the
  // encode call. Key and value caches are not set, so this test covers streams that keep channel
  // caches.
  auto member = [&](size_t i, const MtCaches& c) {
    return StreamChunkMember{.mel = &mels[i],
                             .cache_channel = &c.channel,
                             .cache_time = &c.time,
                             .cache_fill = streams[i].fill,
                             .ctx_left = hp.att_context_left,
                             .ctx_right = hp.att_context_right,
                             .speaker = &inputs[i]};
  };
  // The members keep addresses of vectors inside MtCaches. Holding the caches by unique_ptr leaves
  // those addresses unchanged when the outer vectors grow.
  std::vector<std::unique_ptr<MtCaches>> together, alone;
  std::vector<StreamChunkMember> batch;
  for (size_t i = 0; i < std::size(streams); ++i) {
    // Encoding a chunk updates the caches in place, so each stream needs two sets from the same
    // seed: equal at the start, one used by the joint call and one by the call of its own.
    together.push_back(std::make_unique<MtCaches>(*s, streams[i].seed));
    alone.push_back(std::make_unique<MtCaches>(*s, streams[i].seed));
    batch.push_back(member(i, *together.back()));
  }
  std::vector<float> encoded;
  int32_t Y = 0;
  ASSERT_EQ(encode_stream_chunk_batch(s, m, batch, width, ch.drop, &encoded, &Y), TRANSCRIBE_OK);
  ASSERT_GT(Y, 0);
  // The joint output holds the members one after another, Y frames of d_model values each, so
  // member i starts at i * rows.
  const size_t rows = static_cast<size_t>(Y) * hp.d_model;
  ASSERT_EQ(encoded.size(), rows * std::size(streams));
  for (size_t i = 0; i < std::size(streams); ++i) {
    SCOPED_TRACE(i);
    std::vector<float> own;
    int32_t own_y = 0;
    ASSERT_EQ(encode_stream_chunk_batch(s, m, {member(i, *alone[i])}, width, ch.drop, &own, &own_y), TRANSCRIBE_OK);
    ASSERT_EQ(own_y, Y);
    const std::vector<float> part(encoded.begin() + static_cast<std::ptrdiff_t>(i * rows),
                                  encoded.begin() + static_cast<std::ptrdiff_t>((i + 1) * rows));
    EXPECT_LT(max_abs_diff(part, own), 1e-4);
    EXPECT_LT(max_abs_diff(together[i]->all(), alone[i]->all()), 1e-4);
  }
  // The streams differ, so a mix-up of members would show above.
  EXPECT_GT(max_abs_diff(std::vector<float>(encoded.begin(), encoded.begin() + static_cast<std::ptrdiff_t>(rows)),
                         std::vector<float>(encoded.begin() + static_cast<std::ptrdiff_t>(rows),
                                            encoded.begin() + static_cast<std::ptrdiff_t>(2 * rows))),
            1e-2);
}

// A stream that keeps its projected keys and values, and the positions' projections in the
// session's memo, gets what one that projects its channel cache and the positions again in
// every chunk gets: the same encoder frames chunk after chunk, as its history fills.
TEST(Multitalker, KeyAndValueCachesAndThePositionMemoGiveWhatTheChannelCacheGives) {
  TempDir dir;
  LoadedModel l;
  ASSERT_NO_FATAL_FAILURE(mt_load_cache_aware(dir, &l));
  auto* s = static_cast<ParakeetSession*>(l.session.get());
  const auto* m = static_cast<const ParakeetModel*>(l.model.get());
  ASSERT_EQ(stream_cache_init(s, m), TRANSCRIBE_OK);
  const ParakeetHParams& hp = m->hparams;
  const int32_t n_mel = 800;
  const std::vector<MultitalkerChunk> chunks = multitalker_chunks(hp, n_mel);
  ASSERT_GE(chunks.size(), 4u);
  const std::vector<float> mel = velto::engine_testing::random_values(static_cast<size_t>(hp.num_mels) * n_mel, 5, 2.0f);
  const int32_t T_cache = static_cast<int32_t>(s->cache_channel[0]->ne[1]);
  // Both streams start with zeroed caches and fill = 0, like a recording that has just begun, and
  // then go through the same four chunks.
  MtCaches channel_mode(*s, 0), key_mode(*s, 0);
  std::vector<float> target(400, 1.0f), background(400, 0.0f);
  int32_t fill = 0;
  bool memo_used = false;
  for (size_t t = 0; t < 4; ++t) {
    SCOPED_TRACE(t);
    const MultitalkerChunk& ch = chunks[t];
    const int32_t width = ch.pre + ch.frames;
    std::vector<float> input(static_cast<size_t>(hp.num_mels) * width, 0.0f);
    for (int32_t b = 0; b < hp.num_mels; ++b) {
      for (int32_t j = 0; j < width; ++j) {
        // Column j of the input counts from the start of the chunk's look-back. With start 25 and
        // pre 9, column 0 is recording frame 16 and column 9 the first new one. Columns outside
        // the recording stay zero.
        const int32_t abs = ch.start - ch.pre + j;
        if (abs >= 0 && abs < n_mel) input[static_cast<size_t>(b) * width + j] = mel[static_cast<size_t>(b) * n_mel + abs];
      }
    }
    const ChunkSpeakerInput speaker{.target = &target, .background = &background, .first_frame = 0, .n_frames = 0};
    // The same chunk, fill and speaker for both ways; only the caches differ. With null key and
    // value caches the stream has to project its channel cache again.
    const auto member = [&](MtCaches& c, bool keys) {
      return StreamChunkMember{.mel = &input,
                               .cache_channel = &c.channel,
                               .cache_time = &c.time,
                               .cache_k = keys ? &c.k : nullptr,
                               .cache_v = keys ? &c.v : nullptr,
                               .cache_fill = fill,
                               .ctx_left = hp.att_context_left,
                               .ctx_right = hp.att_context_right,
                               .speaker = &speaker};
    };
    const int32_t drop = t == 0 ? 0 : ch.drop;
    std::vector<float> projected_again, kept;
    int32_t y_again = 0, y_kept = 0;
    // Without the memo the graph projects the positions itself.
    s->pos_proj_len = -1;
    // This call has to run before the key-mode one: it starts with the memo marked empty, projects
    // the positions and leaves the memo for the call after it.
    ASSERT_EQ(encode_stream_chunk_batch(s, m, {member(channel_mode, false)}, width, drop, &projected_again, &y_again),
              TRANSCRIBE_OK);
    // Read between the two calls, since it tells whether the second one finds a memo. One such
    // chunk out of four is enough for the check at the end.
    const bool memo = s->pos_proj_len >= 0;
    ASSERT_EQ(encode_stream_chunk_batch(s, m, {member(key_mode, true)}, width, drop, &kept, &y_kept), TRANSCRIBE_OK);
    memo_used = memo_used || memo;
    ASSERT_EQ(y_kept, y_again);
    EXPECT_LT(max_abs_diff(kept, projected_again), 1e-5);
    // Moves on after both calls, so both saw the same history length. It stops at the cache's
    // size: with 3 new frames per chunk and room for 8 it goes 3, 6, 8.
    fill = std::min(fill + y_kept, T_cache);
  }
  EXPECT_TRUE(memo_used) << "no chunk read the memo of the positional projection";
}

// A diarizer that hears nobody gives a valid empty result; a file without speaker kernels
// refuses the kernel pass but runs the masked one; one without a background kernel runs both.
TEST(Multitalker, NoActiveSpeakerAndMissingKernels) {
  TempDir dir;
  const std::vector<float> audio = mt_audio(16000);
  {
    GgufBuilder b;
    velto::engine_testing::fill_multitalker_parakeet(b, false);
    const std::string bias =
        std::string(names::kDefaultDiarizerPrefix) + transcribe::sortformer::names::kSingleSpkHeadBias;
    // Replaces the head's bias, one value per speaker. At -50 no frame of either speaker comes
    // near the 0.5 threshold, whatever the audio.
    b.add_tensor(bias, GGML_TYPE_F32, {2}, {-50.0f, -50.0f});
    ASSERT_TRUE(b.write(dir.path() / "quiet.gguf"));
    LoadedModel l;
    ASSERT_EQ(load_with_session(dir.path() / "quiet.gguf", &l), TRANSCRIBE_OK);
    // Silence is a result, not an error: the run returns OK, and the text, segments, tokens and
    // speaker segments are all empty.
    ASSERT_EQ(mt_run(l, audio), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(l.session.get()), "");
    EXPECT_EQ(transcribe_n_segments(l.session.get()), 0);
    EXPECT_EQ(transcribe_n_tokens(l.session.get()), 0);
    EXPECT_EQ(transcribe_n_speaker_segments(l.session.get()), 0);
    EXPECT_EQ(transcribe_returned_timestamp_kind(l.session.get()), TRANSCRIBE_TIMESTAMPS_NONE);
  }
  GgufBuilder b;
  ParakeetSpec spec = velto::engine_testing::multitalker_parakeet_spec(false);
  spec.spk_kernel_layers.clear();
  spec.bg_kernel = false;
  SortformerSpec diarizer;
  diarizer.max_speakers = 2;
  velto::engine_testing::fill_parakeet_with_diarizer(b, spec, diarizer);
  ASSERT_TRUE(b.write(dir.path() / "plain.gguf"));
  LoadedModel l;
  ASSERT_EQ(load_with_session(dir.path() / "plain.gguf", &l), TRANSCRIBE_OK);
  MtEnv off(kEnvMultitalkerOffline, "1");
  EXPECT_EQ(mt_run(l, audio), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Declared after the first run, so that one still used the default kernel pass and was refused.
  // Both overrides stay in force until the end of the test.
  MtEnv masked(kEnvMultitalkerMode, "masked");
  EXPECT_EQ(mt_run(l, audio), TRANSCRIBE_OK);
  EXPECT_GT(transcribe_n_speaker_segments(l.session.get()), 0);

  for (const bool cache_aware : {false, true}) {
    SCOPED_TRACE(cache_aware);
    MtEnv form(kEnvMultitalkerOffline, cache_aware ? nullptr : "1");
    // Needed because "masked" from above is still set here; without this the loop would not test
    // the kernel pass at all.
    MtEnv kernels(kEnvMultitalkerMode, nullptr);
    GgufBuilder nb;
    velto::engine_testing::fill_multitalker_parakeet(nb, cache_aware);
    // The flag and the tensors have to go together, so that the file describes a model that never
    // had a background kernel. The speaker kernel stays.
    nb.set_bool(names::kEncAddBgSpkKernel, false);
    for (const char* pattern : {names::kBgSpkKernel0Weight, names::kBgSpkKernel0Bias, names::kBgSpkKernel3Weight,
                                names::kBgSpkKernel3Bias}) {
      char tensor[128];
      // The names are printf patterns with a layer number; the fixture has its kernels at layer 0.
      std::snprintf(tensor, sizeof tensor, pattern, 0);
      nb.remove_tensor(tensor);
    }
    ASSERT_TRUE(nb.write(dir.path() / "no-bg.gguf"));
    LoadedModel k;
    ASSERT_EQ(load_with_session(dir.path() / "no-bg.gguf", &k), TRANSCRIBE_OK);
    EXPECT_EQ(mt_run(k, audio), TRANSCRIBE_OK);
    EXPECT_GT(transcribe_n_segments(k.session.get()), 0);
  }
}

// Chunk schedule of the streaming form from the file's raw streaming numbers.
TEST(Multitalker, ChunkScheduleFromTheFileNumbers) {
  struct Case {
    int32_t first, cache, drop, right, n_mel;
    std::vector<std::array<int32_t, 4>> want;  // start, frames, pre, drop
  };
  // In the first case the opening chunk is 1 + 8 * 1 = 9 mel frames, later ones 8 * (1 + 1) = 16,
  // and the last takes the remaining 40 - 25 = 15. Chunks after the first look back 9 frames and
  // drop 2 encoder frames. In the last case the recording is shorter than the opening chunk, which
  // is cut to 5.
  const Case cases[] = {
      {1, 9, 2, 1, 40, {{0, 9, 0, 0}, {9, 16, 9, 2}, {25, 15, 9, 2}}},
      {0, 0, 0, 1, 20, {{0, 8, 0, 0}, {8, 12, 0, 0}}},
      {0, 0, 0, 0, 100, {}},  // no streaming numbers and no right context: no chunk
      {1, 9, 2, 1, 5, {{0, 5, 0, 0}}},
  };
  for (const Case& c : cases) {
    // A fresh set of parameters for each case, so no number carries over from the one before.
    ParakeetHParams hp;
    hp.subsampling_factor = 8;
    hp.sampling_frames_first = c.first;
    hp.pre_encode_cache_size = c.cache;
    hp.drop_extra_pre_encoded = c.drop;
    hp.att_context_right = c.right;
    std::vector<std::array<int32_t, 4>> got;
    for (const MultitalkerChunk& ch : multitalker_chunks(hp, c.n_mel)) got.push_back({ch.start, ch.frames, ch.pre, ch.drop});
    EXPECT_EQ(got, c.want) << c.first << " " << c.right << " " << c.n_mel;
  }
}

}  // namespace
