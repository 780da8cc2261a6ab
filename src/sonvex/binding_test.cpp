/*
 * Exercises the binding from the outside in: version text, the builders that turn options into
 * engine records, the log bridge, and an engine run against small model files written to a
 * temporary directory. The builder tests read the raw records back, checking sizes, tags and
 * defaults, because the engine sees only that memory. The two RealEngine tests register a test
 * family first, write a model, load it, open a session and run it, then drop the session before
 * unregistering the family. Refusals are compared as whole display strings, so a change in wording
 * or in the order of checks fails here.
 */
#include "sonvex/binding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "engine/include/transcribe.h"
#include "engine/testing/gguf_builder.h"
#include "engine/testing/test_family.h"
#include "engine_supervisor/testing/log_capture.h"
#include "sonvex/ext_records.h"
#include "sonvex/params.h"
#include "support/temp_dir.h"

namespace velto::sonvex {
namespace {

using namespace engine_supervisor;

// Only the bases are compared, so "0.3.1-dev" passes while "0.4.0" gives the mismatch text. In
// "v0.3.1" the first character is neither digit nor dot, which leaves an empty base, and that
// counts as a mismatch, as does a null version.
TEST(Version, BasesMustMatch) {
  EXPECT_EQ(version_base("0.3.1-rc2"), "0.3.1");
  EXPECT_EQ(version_base("0.3.1."), "0.3.1");
  EXPECT_EQ(version_base("v0.3.1"), "");
  EXPECT_FALSE(check_version_text("0.3.1"));
  EXPECT_FALSE(check_version_text("0.3.1-dev"));
  EXPECT_EQ(check_version_text("0.4.0"),
            "loaded transcribe library is 0.4.0, but these bindings were generated for 0.3.1 (base versions must "
            "match pre-1.0)");
  EXPECT_TRUE(check_version_text("v0.3.1"));
  EXPECT_TRUE(check_version_text(nullptr));
}

// Goes from no options, through nearly every kind of option at once, to a single option, so that
// defaults, conversions and side effects on neighbouring fields are each seen separately.
TEST(RunParams, OptionsBecomeTheEngineRecord) {
  RunOptions o;
  auto empty = build_run_params(o);
  ASSERT_TRUE(empty.ok());
  const auto& p = (*empty)->params;
  // Pins the record's size as the engine declares it; a field added or resized on either side
  // shows up here first.
  EXPECT_EQ(p.struct_size, 104u);
  EXPECT_EQ(p.task, 0);
  EXPECT_EQ(p.timestamps, 1);
  EXPECT_EQ(p.spec_k_drafts, -1);
  // Absent texts and an empty vocabulary both arrive as null pointers, the latter with a count of
  // 0.
  EXPECT_EQ(p.language, nullptr);
  EXPECT_EQ(p.vocabulary, nullptr);
  EXPECT_EQ(p.n_vocabulary, 0);
  EXPECT_EQ(p.ext, nullptr);

  o.task = Task::Translate;
  o.timestamps = TimestampKind::Word;
  o.diarize = TriState::On;
  // A present but empty string, unlike the absent one above, must yield a non-null pointer to "".
  o.language = "";
  o.target_language = "de";
  o.vocabulary = {"Velto", "ggml"};
  o.prefix = "So";
  WhisperRunOptions w;
  w.initial_prompt = "Glossary";
  w.temperature = 0.5f;
  w.seed = 9;
  o.family = w;
  auto full = build_run_params(o);
  ASSERT_TRUE(full.ok());
  const auto& q = (*full)->params;
  // Enum values are passed as plain integers, so these numbers tie the protocol's enumerators to
  // the engine's: Translate is 1, Word is 3 and On is 2. Reordering an enum would break them
  // without a compile error.
  EXPECT_EQ(q.task, 1);
  EXPECT_EQ(q.timestamps, 3);
  EXPECT_EQ(q.diarize, 2);
  ASSERT_NE(q.language, nullptr);
  EXPECT_STREQ(q.language, "");  // an empty text is passed as an empty text, not as none
  EXPECT_STREQ(q.target_language, "de");
  ASSERT_EQ(q.n_vocabulary, 2);
  EXPECT_STREQ(q.vocabulary[1], "ggml");
  EXPECT_STREQ(q.prefix, "So");
  EXPECT_EQ(q.prompt, nullptr);
  const auto* ext = static_cast<const transcribe_whisper_run_ext*>(q.ext);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->struct_size, 80u);
  // Compares the tag as bytes in memory, which also fixes its byte order.
  EXPECT_EQ(std::memcmp(&ext->type, "WHRN", 4), 0);
  EXPECT_STREQ(ext->initial_prompt, "Glossary");
  EXPECT_EQ(ext->temperature, 0.5f);
  EXPECT_EQ(ext->seed, 9u);
  EXPECT_EQ(ext->temperature_inc, 0.2f);  // absent controls keep the family defaults
  EXPECT_EQ(ext->max_prev_context_tokens, 223);
  EXPECT_EQ(ext->no_speech_thold, 0.6f);

  // One option changes its own bytes only: the record keeps the engine's layout.
  RunOptions only_temperature;
  WhisperRunOptions t;
  t.temperature = 0.7f;
  only_temperature.family = t;
  auto built = build_run_params(only_temperature);
  ASSERT_TRUE(built.ok());
  // A freshly initialised record is the reference: the built one must match it everywhere except
  // in the four bytes of the temperature.
  transcribe_whisper_run_ext defaults;
  transcribe_whisper_run_ext_init(&defaults);
  const auto* got = static_cast<const unsigned char*>((*built)->params.ext);
  const auto* want = reinterpret_cast<const unsigned char*>(&defaults);
  for (size_t i = 0; i < sizeof defaults; ++i) {
    // The float occupies bytes 52 to 55, so 0 to 51 and 56 onwards are compared, including any
    // padding. Moving the field in the record means changing both bounds and the offset below.
    if (i < 52 || i >= 56) {
      EXPECT_EQ(got[i], want[i]) << "byte " << i;
    }
  }
  float temperature = 0.0f;
  // Copying out of the byte pointer reads the float without an aliasing cast.
  std::memcpy(&temperature, got + 52, sizeof temperature);
  EXPECT_EQ(temperature, 0.7f);

  // Sortformer options travel through the run parameters although the record is a stream
  // extension. LowLatency becomes preset 3; with no preset chosen the initialiser's 0 stays.
  RunOptions sf;
  sf.family = SortformerStreamOptions{SortformerPreset::LowLatency};
  auto s = build_run_params(sf);
  const auto* sext = static_cast<const transcribe_sortformer_stream_ext*>((*s)->params.ext);
  EXPECT_EQ(sext->preset, 3u);
  RunOptions sf_default;
  sf_default.family = SortformerStreamOptions{};
  // The temporary holder owns the extension and lives until the end of the full expression, long
  // enough for the comparison.
  EXPECT_EQ(static_cast<const transcribe_sortformer_stream_ext*>((*build_run_params(sf_default))->params.ext)->preset,
            0u);
}

// Two bad texts are given on purpose. The language has its NUL at position 2 and the prompt at
// position 0, so the reported 2 proves that the language is checked first.
TEST(RunParams, InteriorNulsAreRefused) {
  RunOptions o;
  o.language = std::string("de\0x", 4);
  o.prompt = std::string("\0", 1);
  auto r = build_run_params(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "string contains an interior NUL byte: nul byte found in provided data at position: 2");
  RunOptions v;
  // The second word is the bad one, so the check has to go past the first entry.
  v.vocabulary = {"ok", std::string("a\0", 2)};
  EXPECT_EQ(build_run_params(v).error().kind, BindingErrorKind::InteriorNul);
}

TEST(StreamParams, FamilyRecordsDefaultToTheModelsOwnValues) {
  StreamOptions o;
  o.commit_policy = CommitPolicy::StablePrefix;
  o.stable_prefix_agreement_n = 33;  // copied unchecked; the engine refuses it
  // Only the middle field is present, giving -1, 640, -1; a builder that mixed up the fields would
  // show.
  o.family = ParakeetBufferedStreamOptions{std::nullopt, 640, std::nullopt};
  auto h = build_stream_params(o);
  EXPECT_EQ(h->params.commit_policy, 2);
  EXPECT_EQ(h->params.stable_prefix_agreement_n, 33);
  const auto* ext = static_cast<const transcribe_parakeet_buffered_stream_ext*>(h->params.ext);
  EXPECT_EQ(ext->struct_size, 32u);
  EXPECT_EQ(std::memcmp(&ext->type, "PKBS", 4), 0);
  EXPECT_EQ(ext->left_ms, -1);
  EXPECT_EQ(ext->chunk_ms, 640);
  EXPECT_EQ(ext->right_ms, -1);
  EXPECT_EQ(build_stream_params({})->params.ext, nullptr);

  // An absent value must end as -1 and a present 0 as 0, which catches a builder that tests the
  // number instead of its presence.
  for (const std::optional<int32_t> right : {std::optional<int32_t>{}, std::optional<int32_t>{0}}) {
    StreamOptions cache_aware;
    cache_aware.family = ParakeetStreamOptions{right};
    auto c = build_stream_params(cache_aware);
    const auto* pk = static_cast<const transcribe_parakeet_stream_ext*>(c->params.ext);
    ASSERT_NE(pk, nullptr);
    EXPECT_EQ(pk->struct_size, 24u);
    EXPECT_EQ(std::memcmp(&pk->type, "PKST", 4), 0);
    EXPECT_EQ(pk->att_context_right, right.value_or(-1));
  }

  // The voxtral real-time record comes from the family's own initialiser: an absent delay stays
  // -1 (the model's own), a present interval replaces its -1.
  StreamOptions realtime;
  realtime.family = VoxtralRealtimeStreamOptions{std::nullopt, 0};
  auto r = build_stream_params(realtime);
  const auto* vr = static_cast<const transcribe_voxtral_realtime_stream_ext*>(r->params.ext);
  ASSERT_NE(vr, nullptr);
  EXPECT_EQ(vr->struct_size, 24u);
  EXPECT_EQ(std::memcmp(&vr->type, "VRST", 4), 0);
  EXPECT_EQ(vr->reserved, 0u);
  EXPECT_EQ(vr->num_delay_tokens, -1);
  EXPECT_EQ(vr->min_decode_interval_ms, 0);
}

TEST(SortformerExtension, Initialiser) {
  transcribe_sortformer_stream_ext ext;
  // Filling the record with 0xAB first makes a field the initialiser forgets visible, instead of
  // leaving it zero by luck.
  std::memset(&ext, 0xAB, sizeof ext);
  transcribe_sortformer_stream_ext_init(&ext);
  EXPECT_EQ(ext.struct_size, 24u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&ext);
  EXPECT_EQ(std::memcmp(bytes + 8, "SFST", 4), 0);
  // The same tag as a number: the bytes 53 46 53 54 read little-endian give 0x54534653.
  EXPECT_EQ(ext.type, 0x54534653u);
  EXPECT_EQ(ext.preset, 0u);
  EXPECT_EQ(ext.reserved, 0u);
  // A null record must be tolerated; the check is that the call returns.
  transcribe_sortformer_stream_ext_init(nullptr);
}

// Four calls leave two records. The continuation level is logged as Info with both trailing
// newlines removed, while an unknown level and a null text produce nothing.
TEST(LogBridge, LevelsAndLineEnds) {
  engine_supervisor::testing::LogCapture logs;
  log_bridge(TRANSCRIBE_LOG_CONT, "continued\n\n", nullptr);
  log_bridge(TRANSCRIBE_LOG_WARN, "careful", nullptr);
  log_bridge(9, "dropped", nullptr);
  log_bridge(TRANSCRIBE_LOG_INFO, nullptr, nullptr);
  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].message, "continued");
  EXPECT_EQ(records[0].target, "sonvex");
  EXPECT_EQ(records[1].level, log::Level::Warn);
}

TEST(RealEngine, LoadRunAndRefusalsThroughTheTestFamily) {
  // The family has to be registered before the first load, since the model file written below
  // belongs to it.
  engine_testing::register_test_family();
  testing_support::TempDir dir;
  auto path = (dir.path() / "tiny.gguf").string();
  ASSERT_TRUE(engine_testing::write_test_model(path));

  SonvexEngine engine;
  // Mask 1 allows a single backend bit, which the next line reads back.
  ASSERT_TRUE(engine.init_backends_with(std::nullopt, 1).ok());
  EXPECT_EQ(engine.allowed_backends() & 1u, 1u);
  auto devices = engine.list_devices();
  ASSERT_FALSE(devices.empty());
  EXPECT_EQ(devices[0].index, 0u);

  // A missing file gets its own error kind, and the text is built from the kind, the action with
  // its path, and the status.
  auto missing = engine.load_model((dir.path() / "none.gguf").string(), 1, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, BindingErrorKind::ModelNotFound);
  EXPECT_EQ(missing.error().display(),
            "model file not found: load " + (dir.path() / "none.gguf").string() + ": file not found (status 3)");

  auto model = engine.load_model(path, 1, nullptr);
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_EQ((*model)->arch(), engine_testing::kTestArch);
  EXPECT_EQ((*model)->variant(), "tiny");
  EXPECT_EQ((*model)->capabilities().native_sample_rate, 16000);
  auto session = engine.session_init(*model);
  ASSERT_TRUE(session.ok()) << session.error().display();

  // 32 samples at 8 per frame make 4 frames, hence the 4 tokens expected below.
  std::vector<float> samples(32);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(0.3f * static_cast<float>(i));
  auto first = (*session)->run(samples, {});
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->tokens.size(), 4u);  // one token per 8-sample frame
  EXPECT_EQ(first->segments.size(), 1u);
  EXPECT_EQ(first->text, first->segments[0].text);
  // Running the same samples again in the same session must give the same text, so nothing may
  // carry over from the first run.
  auto second = (*session)->run(samples, {});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->text, first->text);

  RunOptions bad;
  bad.language = std::string("e\0n", 3);
  // The refusal made while building the parameters has to come back through the session's run as
  // well.
  EXPECT_EQ((*session)->run(samples, bad).error().kind, BindingErrorKind::InteriorNul);

  // The test family cannot stream; the engine's status comes back with its context.
  auto stream = (*session)->stream_begin({}, {});
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().display(), "not implemented by this model: stream begin: not implemented (status 2)");
  // A refused begin leaves the model free for runs.
  EXPECT_TRUE((*session)->run(samples, {}).ok());
  // The session is released while its family is still registered.
  session.value().reset();
  engine_testing::unregister_test_family();
}

// Failed engine calls carry the engine's reason after the status, so a user reads what is wrong
// with the file or the run, not only the kind of failure.
TEST(RealEngine, ErrorsCarryTheEnginesReason) {
  engine_testing::register_test_family();
  testing_support::TempDir dir;
  SonvexEngine engine;
  ASSERT_TRUE(engine.init_backends_with(std::nullopt, 1).ok());

  const auto broken = (dir.path() / "broken.gguf").string();
  {
    engine_testing::GgufBuilder b;
    engine_testing::fill_test_model(b, {});
    // Everything else in the file stays valid, so the load can fail only on this key, and the
    // reason must name it.
    b.remove_key("stt.test.n_in");
    ASSERT_TRUE(b.write(broken));
  }
  auto refused = engine.load_model(broken, 1, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "model load failed: load " + broken +
                                           ": gguf load error (status 4): velto_test: required KV \"stt.test.n_in\" "
                                           "missing or wrong type (absent)");

  engine_testing::TestModelSpec throwing;
  // The failure is set to happen during the run, so loading and opening the session must still
  // succeed.
  throwing.run_behavior = "throw";
  const auto path = (dir.path() / "throwing.gguf").string();
  ASSERT_TRUE(engine_testing::write_test_model(path, throwing));
  auto model = engine.load_model(path, 1, nullptr);
  ASSERT_TRUE(model.ok()) << model.error().display();
  auto session = engine.session_init(*model);
  ASSERT_TRUE(session.ok()) << session.error().display();
  const std::vector<float> samples(32, 0.1f);
  auto run = (*session)->run(samples, {});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().kind, BindingErrorKind::Backend);
  // The exception must come back as status 8 with its message at the end, not escape through the
  // flat interface.
  EXPECT_EQ(run.error().display(),
            "backend error: run: backend error (status 8): transcribe_run: caught backend exception: test "
            "family asked to throw");
  session.value().reset();
  engine_testing::unregister_test_family();
}

}  // namespace
}  // namespace velto::sonvex
