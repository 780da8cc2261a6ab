// `velto --transcribe-worker` over the real engine, driven by the application's own worker handle
// and supervisor.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <span>

#include "engine/include/transcribe_cpp.h"
#include "engine/models/canary/canary_test_model.h"
#include "engine/models/canary_qwen/canary_qwen_test_model.h"
#include "engine/models/funasr_nano/funasr_nano_test_model.h"
#include "engine/models/gigaam/gigaam_test_model.h"
#include "engine/models/granite/granite_test_model.h"
#include "engine/models/granite_nar/granite_nar_test_model.h"
#include "engine/models/granite5_ctc/granite5_ctc_test_model.h"
#include "engine/models/medasr/medasr_test_model.h"
#include "engine/models/moonshine/moonshine_test_model.h"
#include "engine/models/moss/moss_test_model.h"
#include "engine/models/moonshine_streaming/moonshine_streaming_test_model.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "engine/models/qwen3_asr/qwen3_asr_test_model.h"
#include "engine/models/sensevoice/sensevoice_test_model.h"
#include "engine/models/sortformer/sortformer_ext.h"
#include "engine/models/sortformer/sortformer_test_model.h"
#include "engine/models/voxtral/voxtral_test_model.h"
#include "engine/models/voxtral_realtime/voxtral_realtime_test_model.h"
#include "engine/models/whisper/whisper_test_model.h"
#include "engine/testing/family_rig.h"
#include "engine/testing/test_family.h"
#include "engine_supervisor/supervisor.h"
#include "engine_supervisor/testing/log_capture.h"
#include "engine_supervisor/worker_process.h"
#include "engine_supervisor/frames.h"
#include "support/process.h"
#include "utils/utf8.h"
#include "support/temp_dir.h"

namespace velto::engine_supervisor {
namespace {

using namespace std::chrono_literals;

// The worker is left to run where the machine lets it: its engine counts only the cores that
// are free when a graph starts, so a busy machine gets a worker of few threads. (Pinned to the
// first two processors, every worker test of a parallel run would share the same two cores with
// the others and with whatever else ran there, and crawl past its deadlines.)
WorkerLaunch velto_launch() {
  WorkerLaunch launch;
  launch.executable = testing_support::velto_executable();
  return launch;
}

// A rising chirp with a little noise: enough spectral change for varied encoder frames.
std::vector<float> chirp(int n) { return engine_testing::noisy_chirp(n, 200, 1500); }

// The in-process run's full text of the model at `path`, or nothing after a failed expectation.
std::optional<std::string> in_process_text(const std::filesystem::path& path, const std::vector<float>& audio) {
  engine_testing::LoadedModel l;
  EXPECT_EQ(engine_testing::load_with_session(path, &l), TRANSCRIBE_OK) << path;
  if (l.session == nullptr) return std::nullopt;
  EXPECT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_OK)
      << path;
  return std::string(transcribe_full_text(l.session.get()));
}

// The worker's transcript of one offline run, or nothing after a failed expectation.
std::optional<Transcript> worker_transcript(WorkerProcess& w, const std::vector<float>& audio,
                                            const RunRequest& request = {}) {
  EXPECT_TRUE(w.send_frame(*encode_request_frame(request, audio)));
  auto run = w.await_response("transcription", 120s);
  EXPECT_TRUE(run.ok()) << run.error().to_string();
  if (!run.ok()) return std::nullopt;
  const auto* transcript = std::get_if<TranscriptResponse>(&*run);
  EXPECT_NE(transcript, nullptr) << debug_render(*run);
  if (transcript == nullptr) return std::nullopt;
  return transcript->transcript;
}

// The worker's offline transcription of `audio`, or the empty text after a failed expectation.
std::string worker_run_text(WorkerProcess& w, const std::vector<float>& audio) {
  const std::optional<Transcript> transcript = worker_transcript(w, audio);
  return transcript ? transcript->text : std::string();
}

// A worker with the model at `path` loaded on the CPU.
WorkerProcess loaded_worker(EngineShared& shared, const std::filesystem::path& path) {
  auto w = WorkerProcess::spawn(shared, true, true, velto_launch());
  EXPECT_TRUE(w.ok()) << w.error().to_string();
  EXPECT_TRUE(w->send_frame(*encode_request_frame(LoadRequest{path.string(), WorkerBackend::Cpu, {}})));
  auto loaded = w->await_response("model load", 120s);
  EXPECT_TRUE(loaded.ok()) << loaded.error().to_string();
  return std::move(w.value());
}

TEST(VeltoWorker, AnswersHelloLoadAndEndsCleanly) {
  testing_support::TempDir dir;
  auto path = (dir.path() / "tiny.gguf").string();
  ASSERT_TRUE(engine_testing::write_test_model(path));

  EngineShared shared;
  auto w = WorkerProcess::spawn(shared, true, true, velto_launch());
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  auto devices = shared.devices();
  ASSERT_TRUE(devices && !devices->empty());
  EXPECT_EQ((*devices)[0].device_type, DeviceType::Cpu);
  EXPECT_EQ((*devices)[0].key.rfind("[\"cpu\",", 0), 0u) << (*devices)[0].key;

  // Files each family refuses, the engine's reason naming the fault: a parakeet file without one
  // of its tensors, a whisper file whose special token lies past the vocabulary and a moonshine
  // file with a stride of 0.
  const auto broken = (dir.path() / "broken.gguf").string();
  const auto whisper_bad = (dir.path() / "whisper-bad.gguf").string();
  const auto zero_stride = (dir.path() / "zero-stride.gguf").string();
  {
    engine_testing::GgufBuilder parakeet, whisper, moonshine;
    engine_testing::fill_parakeet_model(parakeet, {});
    parakeet.remove_tensor("enc.blocks.1.attn.linear_v.weight");
    ASSERT_TRUE(parakeet.write(broken));
    engine_testing::fill_whisper_model(whisper, {});
    whisper.set_u32("stt.whisper.translate_token_id", 60000);
    ASSERT_TRUE(whisper.write(whisper_bad));
    engine_testing::fill_moonshine_model(moonshine, {});
    moonshine.set_i32_array("stt.moonshine.conv_stem.strides", {64, 0, 2});
    ASSERT_TRUE(moonshine.write(zero_stride));
  }

  struct Case {
    std::string path;
    std::string error;
  };
  // The test family is registered only inside test processes, so the application refuses it.
  const std::string refused = "Failed to load model: model load failed: load ";
  std::vector<Case> cases{
      {(dir.path() / "none.gguf").string(),
       "Failed to load model: model file not found: load " + (dir.path() / "none.gguf").string() +
           ": file not found (status 3)"},
      {path, refused + path + ": unsupported architecture (status 5)"},
      {broken, refused + broken +
                   ": gguf load error (status 4): parakeet: missing tensor \"enc.blocks.1.attn.linear_v.weight\""},
      {whisper_bad, refused + whisper_bad +
                        ": gguf load error (status 4): whisper: translate_token_id 60000 is outside the vocabulary "
                        "(vocab_size 51768)"},
      {zero_stride, refused + zero_stride +
                        ": gguf load error (status 4): moonshine: conv stem stride 1 is 0 (must be at least 1)"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(w->send_frame(*encode_request_frame(LoadRequest{c.path, WorkerBackend::Cpu, {}})));
    auto answer = w->await_response("model load", 120s);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().to_string(), c.error);
  }
  ASSERT_TRUE(w->send_frame(*encode_request_frame(RunRequest{}, std::vector<float>(160))));
  auto run = w->await_response("transcription", 120s);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().to_string(), "no model loaded");
  ASSERT_TRUE(w->send_frame(*encode_request_frame(StreamBeginRequest{})));
  EXPECT_EQ(w->await_response("stream begin", 120s).error().to_string(), "no model loaded");

  testing::LogCapture logs;
  w->shutdown();
  EXPECT_FALSE(logs.has("did not exit")) << logs.dump();
  MutexLock lock(w->control()->child_mu);
  ASSERT_TRUE(w->control()->wait_status);
  EXPECT_EQ(wait_status_text(*w->control()->wait_status), "exit status: 0");
}

// Synthetic models of each family transcribe the same through the worker process as in
// process. The scripted encoder-decoder files end on their own end token, neither on the budget
// nor on the repetition guard, so their text is known: canary's two prompt formats and cohere.
TEST(VeltoWorker, TranscribesWithSyntheticModelsOfEachFamily) {
  using Builder = engine_testing::GgufBuilder;
  using Ids = engine_testing::CanaryIds;
  const std::vector<int32_t> said = {Ids::kThe, Ids::kCat, Ids::kEndOfText};
  const auto scripted_canary = [&](const char* format, int32_t prompt_length) {
    return [&said, format, prompt_length](Builder& b) {
      engine_testing::CanarySpec spec;
      spec.prompt_format = format;
      spec.script = {.prompt_length = prompt_length, .ids = said};
      engine_testing::fill_canary_model(b, spec);
    };
  };
  struct Case {
    const char* name;
    std::function<void(Builder&)> fill;
    int n_samples;
    const char* text;  // what both runs give; null: the in-process run's text, which is not empty
    bool tokens;       // the family's transcript carries its tokens
  };
  const Case cases[] = {
      {"parakeet", [](Builder& b) { engine_testing::fill_parakeet_model(b, {}); }, 32000, nullptr, true},
      {"gigaam ctc", [](Builder& b) { engine_testing::fill_gigaam_model(b, {}); }, 32000, nullptr, true},
      {"gigaam rnnt",
       [](Builder& b) {
         engine_testing::GigaamSpec spec;
         spec.head = "rnnt";
         engine_testing::fill_gigaam_model(b, spec);
       },
       32000, nullptr, true},
      {"sensevoice", [](Builder& b) { engine_testing::fill_sensevoice_model(b, {}); }, 32000, nullptr, true},
      {"granite ctc", [](Builder& b) { engine_testing::fill_granite5_ctc_model(b, {}); }, 32000, nullptr, true},
      {"medasr", [](Builder& b) { engine_testing::fill_medasr_model(b, {}); }, 32000, nullptr, true},
      {"moonshine", [](Builder& b) { engine_testing::fill_moonshine_model(b, {}); }, 16000, nullptr, false},
      // start, en, transcribe, en, pnc
      {"canary", scripted_canary("canary", 5), 16000, "the cat", false},
      // no word-boundary piece in front
      {"canary2", scripted_canary("canary2", 9), 16000, "the cat", false},
      {"cohere",
       [&](Builder& b) {
         engine_testing::CohereSpec spec;
         spec.script = {.prompt_length = 10, .ids = said};
         engine_testing::fill_cohere_model(b, spec);
       },
       16000, "the cat", false},
      // The programmed decoder's words after the chat prompt.
      {"canary_qwen", [](Builder& b) { engine_testing::fill_canary_qwen_model(b, {}); }, 16000, " hello world", false},
      {"granite", [](Builder& b) { engine_testing::fill_granite_model(b, {}); }, 16000, " hello world", false},
      // The draft's " hi" read off the decoder pass as the programmed " hello world".
      {"granite_nar",
       [](Builder& b) {
         engine_testing::GraniteNarSpec spec;
         spec.answer = {"\xC4\xA0hi", "\xC4\xA0hello\xC4\xA0world"};
         engine_testing::fill_granite_nar_model(b, spec);
       },
       16000, " hello world", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const auto path = dir.path() / "model.gguf";
    {
      Builder builder;
      c.fill(builder);
      ASSERT_TRUE(builder.write(path));
    }
    const std::vector<float> audio = chirp(c.n_samples);
    const std::optional<std::string> expected = in_process_text(path, audio);
    ASSERT_TRUE(expected.has_value());
    if (c.text != nullptr) {
      EXPECT_EQ(*expected, c.text);
    } else {
      ASSERT_FALSE(expected->empty());
    }

    EngineShared shared;
    WorkerProcess w = loaded_worker(shared, path);
    const std::optional<Transcript> transcript = worker_transcript(w, audio);
    ASSERT_TRUE(transcript.has_value());
    EXPECT_EQ(transcript->text, *expected);
    if (c.tokens) {
      EXPECT_FALSE(transcript->tokens.empty());
    }
    w.shutdown();
  }
}

// A press of the shortcut too brief for one granite_nar audio token (400 samples, one stacked
// frame) comes back as a transcript without text, and the worker goes on answering.
TEST(VeltoWorker, AGraniteNarClipShorterThanAnAudioTokenGivesNoText) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "granite_nar.gguf";
  {
    engine_testing::GgufBuilder builder;
    engine_testing::fill_granite_nar_model(builder, {});
    ASSERT_TRUE(builder.write(path));
  }
  const std::optional<std::string> heard = in_process_text(path, chirp(16000));
  ASSERT_TRUE(heard.has_value());
  ASSERT_FALSE(heard->empty());
  EngineShared shared;
  WorkerProcess w = loaded_worker(shared, path);
  const std::optional<Transcript> brief = worker_transcript(w, chirp(400));
  ASSERT_TRUE(brief.has_value());
  EXPECT_EQ(brief->text, "");
  EXPECT_EQ(worker_run_text(w, chirp(16000)), *heard);
  w.shutdown();
}

// Whisper files through the worker: a GGUF file and a legacy file of the same weights load and
// transcribe, the legacy one known by its magic, not its name.
TEST(VeltoWorker, WhisperGgufAndLegacyFilesTranscribe) {
  testing_support::TempDir dir;
  const auto good = dir.path() / "whisper.gguf";
  const auto twin = dir.path() / "whisper-twin.gguf";
  const auto legacy = dir.path() / "ggml-tiny.bin";
  {
    engine_testing::GgufBuilder builder;
    engine_testing::fill_whisper_model(builder, {});
    ASSERT_TRUE(builder.write(good));
  }
  {
    engine_testing::GgufBuilder builder;
    engine_testing::fill_whisper_model(builder, engine_testing::legacy_compatible_spec());
    ASSERT_TRUE(builder.write(twin));
    ASSERT_TRUE(engine_testing::write_legacy_whisper_file(twin, legacy, std::vector<float>(80 * 201, 0.01f)));
  }
  EngineShared shared;
  auto w = WorkerProcess::spawn(shared, true, true, velto_launch());
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  for (const auto& path : {good, legacy}) {
    SCOPED_TRACE(path.filename().string());
    ASSERT_TRUE(w->send_frame(*encode_request_frame(LoadRequest{path.string(), WorkerBackend::Cpu, {}})));
    auto loaded = w->await_response("model load", 120s);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_TRUE(worker_transcript(*w, chirp(16000)).has_value());
  }
  w->shutdown();
}

// A sortformer file through the worker, each preset: the speaker segments equal the engine's
// own in process, with no text; a preset the engine refuses comes back with its reason.
TEST(VeltoWorker, DiarisesWithASyntheticSortformerModel) {
  testing_support::TempDir dir;
  engine_testing::GgufBuilder builder;
  engine_testing::fill_sortformer_model(builder, {});
  const auto path = dir.path() / "sortformer.gguf";
  ASSERT_TRUE(builder.write(path));
  const std::vector<float> audio = chirp(48000);

  engine_testing::LoadedModel in_process;
  ASSERT_EQ(engine_testing::load_with_session(path, &in_process), TRANSCRIBE_OK);
  transcribe_session* session = in_process.session.get();

  EngineShared shared;
  WorkerProcess w = loaded_worker(shared, path);
  for (const SortformerPreset preset : {SortformerPreset::Default, SortformerPreset::VeryHighLatency,
                                        SortformerPreset::HighLatency, SortformerPreset::LowLatency}) {
    transcribe_sortformer_stream_ext ext;
    transcribe_sortformer_stream_ext_init(&ext);
    ext.preset = static_cast<uint32_t>(preset);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.ext = &ext;
    ASSERT_EQ(transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
    std::vector<SpeakerSegment> expected;
    for (int32_t i = 0; i < transcribe_n_speaker_segments(session); ++i) {
      transcribe_speaker_segment seg;
      transcribe_speaker_segment_init(&seg);
      ASSERT_EQ(transcribe_get_speaker_segment(session, i, &seg), TRANSCRIBE_OK);
      expected.push_back({.t0_ms = seg.t0_ms, .t1_ms = seg.t1_ms, .speaker_id = seg.speaker_id});
    }
    ASSERT_FALSE(expected.empty());

    RunRequest request;
    request.options.family = SortformerStreamOptions{.preset = preset};
    const std::optional<Transcript> transcript = worker_transcript(w, audio, request);
    ASSERT_TRUE(transcript.has_value());
    EXPECT_EQ(transcript->text, "");
    EXPECT_TRUE(transcript->segments.empty());
    EXPECT_EQ(transcript->timestamp_kind, TimestampKind::None);
    const auto& got = transcript->speaker_segments;
    ASSERT_EQ(got.size(), expected.size()) << static_cast<int>(preset);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].t0_ms, expected[i].t0_ms) << i;
      EXPECT_EQ(got[i].t1_ms, expected[i].t1_ms) << i;
      EXPECT_EQ(got[i].speaker_id, expected[i].speaker_id) << i;
      EXPECT_TRUE(std::isnan(got[i].p)) << i;
    }
  }
  w.shutdown();
}

// A parakeet file with a diarizer, asked to diarise through the worker: each speaker's segments
// come back with their speaker ids and the diarizer's speaker segments, as in process.
TEST(VeltoWorker, TranscribesEachSpeakerWithAMultitalkerParakeetModel) {
  testing_support::TempDir dir;
  engine_testing::GgufBuilder builder;
  engine_testing::fill_multitalker_parakeet(builder, /*cache_aware=*/true);
  const auto path = dir.path() / "parakeet-multitalker.gguf";
  ASSERT_TRUE(builder.write(path));
  const std::vector<float> audio = chirp(32000);

  engine_testing::LoadedModel in_process;
  ASSERT_EQ(engine_testing::load_with_session(path, &in_process), TRANSCRIBE_OK);
  transcribe_session* session = in_process.session.get();
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.diarize = TRANSCRIBE_SWITCH_ON;
  ASSERT_EQ(transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
  std::vector<std::pair<int32_t, std::string>> expected;
  for (int32_t i = 0; i < transcribe_n_segments(session); ++i) {
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(session, i, &seg), TRANSCRIBE_OK);
    expected.emplace_back(seg.speaker_id, seg.text);
  }
  ASSERT_EQ(expected.size(), 2u) << "both speakers should speak";
  EXPECT_NE(expected[0].first, expected[1].first);

  EngineShared shared;
  WorkerProcess w = loaded_worker(shared, path);
  RunRequest request;
  request.options.diarize = TriState::On;
  const std::optional<Transcript> transcript = worker_transcript(w, audio, request);
  ASSERT_TRUE(transcript.has_value());
  EXPECT_EQ(transcript->text, transcribe_full_text(session));
  std::vector<std::pair<int32_t, std::string>> got;
  for (const Segment& seg : transcript->segments) got.emplace_back(seg.speaker_id, seg.text);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(transcript->speaker_segments.size(), static_cast<size_t>(transcribe_n_speaker_segments(session)));
  EXPECT_EQ(transcript->timestamp_kind, TimestampKind::Token);
  w.shutdown();
}

// A synthetic speech-LLM model through the worker process: the detected language, a forced
// language and the user's vocabulary and prompt reach the engine and its answer comes back.
TEST(VeltoWorker, TranscribesWithASyntheticQwen3AsrModel) {
  testing_support::TempDir dir;
  engine_testing::GgufBuilder builder;
  engine_testing::fill_qwen3_asr_model(builder, {});
  const auto path = dir.path() / "qwen3-asr.gguf";
  ASSERT_TRUE(builder.write(path));
  EngineShared shared;
  WorkerProcess w = loaded_worker(shared, path);
  struct Case {
    std::optional<std::string> language;
    std::vector<std::string> vocabulary;
    std::optional<std::string> prompt;
    std::string raw;
    std::optional<std::string> detected;
  };
  const Case cases[] = {
      {std::nullopt, {}, std::nullopt, "language English<asr_text> hello", "en"},
      {"de", {}, std::nullopt, " hello", std::nullopt},
      {std::nullopt, {"Velto", "ggml"}, "meeting notes", "language English<asr_text> hello", "en"},
  };
  for (const Case& c : cases) {
    RunRequest request;
    request.options.language = c.language;
    request.options.vocabulary = c.vocabulary;
    request.options.prompt = c.prompt;
    const std::optional<Transcript> transcript = worker_transcript(w, chirp(16000), request);
    ASSERT_TRUE(transcript.has_value());
    EXPECT_EQ(transcript->text, " hello");
    EXPECT_EQ(transcript->raw_text, c.raw);
    EXPECT_EQ(transcript->language.value_or(""), c.detected.value_or(""));
  }
  w.shutdown();
}

// Synthetic granite models through the worker process: the run options that choose the prompt
// (word timestamps, speakers, a transcript prefix, vocabulary) reach the engine, and the words,
// speaker turns and texts come back as the in-process run gives them.
TEST(VeltoWorker, GraniteOptionsTravelToTheEngine) {
  const std::string g = "\xC4\xA0";
  struct Case {
    const char* what;
    std::function<void(engine_testing::GraniteSpec&)> spec;
    std::function<void(RunOptions&, transcribe_run_params&)> options;
    std::string text;
  };
  const std::string prefix = "x";
  const char* terms[] = {"Velto"};
  const Case cases[] = {
      {"word timestamps",
       [&](engine_testing::GraniteSpec& s) {
         s.word_timestamps = true;
         s.answer = {g + "hello", g + "[T:45]", g + "world", g + "[T:82]"};
       },
       [](RunOptions& o, transcribe_run_params& p) {
         o.timestamps = TimestampKind::Word;
         p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
       },
       "hello world"},
      {"speakers",
       [&](engine_testing::GraniteSpec& s) {
         s.diarization = true;
         s.answer = {"[Speaker 1]:", g + "hi", g + "[Speaker 2]:", g + "yo"};
       },
       [](RunOptions& o, transcribe_run_params& p) {
         o.diarize = TriState::On;
         p.diarize = TRANSCRIBE_SWITCH_ON;
       },
       "hi yo"},
      {"prefix and vocabulary", [](engine_testing::GraniteSpec&) {},
       [&](RunOptions& o, transcribe_run_params& p) {
         o.prefix = prefix;
         o.vocabulary = {"Velto"};
         p.prefix = prefix.c_str();
         p.vocabulary = terms;
         p.n_vocabulary = 1;
       },
       "world"},
  };
  const std::vector<float> audio = chirp(16000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempDir dir;
    engine_testing::GraniteSpec spec;
    c.spec(spec);
    engine_testing::GgufBuilder builder;
    engine_testing::fill_granite_model(builder, spec);
    const auto path = dir.path() / "granite.gguf";
    ASSERT_TRUE(builder.write(path));
    RunRequest request;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    c.options(request.options, rp);
    engine_testing::LoadedModel in_process;
    ASSERT_EQ(engine_testing::load_with_session(path, &in_process), TRANSCRIBE_OK);
    transcribe_session* session = in_process.session.get();
    ASSERT_EQ(transcribe_run(session, audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
    ASSERT_EQ(std::string(transcribe_full_text(session)), c.text);

    EngineShared shared;
    WorkerProcess w = loaded_worker(shared, path);
    const std::optional<Transcript> transcript = worker_transcript(w, audio, request);
    ASSERT_TRUE(transcript.has_value());
    EXPECT_EQ(transcript->text, c.text);
    EXPECT_EQ(transcript->raw_text, transcribe_raw_text(session));
    ASSERT_EQ(transcript->words.size(), static_cast<size_t>(transcribe_n_words(session)));
    for (size_t i = 0; i < transcript->words.size(); ++i) {
      transcribe_word word;
      transcribe_word_init(&word);
      ASSERT_EQ(transcribe_get_word(session, static_cast<int32_t>(i), &word), TRANSCRIBE_OK);
      EXPECT_EQ(transcript->words[i].text, word.text);
      EXPECT_EQ(transcript->words[i].t0_ms, word.t0_ms);
      EXPECT_EQ(transcript->words[i].t1_ms, word.t1_ms);
    }
    ASSERT_EQ(transcript->segments.size(), static_cast<size_t>(transcribe_n_segments(session)));
    for (size_t i = 0; i < transcript->segments.size(); ++i) {
      transcribe_segment seg;
      transcribe_segment_init(&seg);
      ASSERT_EQ(transcribe_get_segment(session, static_cast<int32_t>(i), &seg), TRANSCRIBE_OK);
      EXPECT_EQ(transcript->segments[i].text, seg.text);
      EXPECT_EQ(transcript->segments[i].speaker_id, seg.speaker_id);
    }
    EXPECT_EQ(transcript->speaker_segments.size(), static_cast<size_t>(transcribe_n_speaker_segments(session)));
    w.shutdown();
  }
}

// A synthetic voxtral model through the worker process: a transcription, a translation and an
// instruction each reach the engine with their options, and each answer is the in-process one.
TEST(VeltoWorker, TranscribesTranslatesAndAnswersWithASyntheticVoxtralModel) {
  testing_support::TempDir dir;
  engine_testing::GgufBuilder builder;
  engine_testing::fill_voxtral_model(builder, {});
  const auto path = dir.path() / "voxtral.gguf";
  ASSERT_TRUE(builder.write(path));
  const std::vector<float> audio = chirp(12000);
  engine_testing::LoadedModel in_process;
  ASSERT_EQ(engine_testing::load_with_session(path, &in_process), TRANSCRIBE_OK);
  EngineShared shared;
  WorkerProcess w = loaded_worker(shared, path);
  struct Case {
    Task task;
    std::optional<std::string> language, target, prompt;
    const char* text;
  };
  const Case cases[] = {
      {Task::Transcribe, std::nullopt, std::nullopt, std::nullopt, "hello world"},
      {Task::Transcribe, "de", std::nullopt, std::nullopt, "hello world"},
      {Task::Translate, std::nullopt, "fr", std::nullopt, "bonjour"},
      {Task::Instruct, std::nullopt, std::nullopt, "What is said?", "bonjour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.task = c.task == Task::Translate ? TRANSCRIBE_TASK_TRANSLATE
              : c.task == Task::Instruct ? TRANSCRIBE_TASK_INSTRUCT
                                         : TRANSCRIBE_TASK_TRANSCRIBE;
    rp.language = c.language ? c.language->c_str() : nullptr;
    rp.target_language = c.target ? c.target->c_str() : nullptr;
    rp.prompt = c.prompt ? c.prompt->c_str() : nullptr;
    ASSERT_EQ(transcribe_run(in_process.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp),
              TRANSCRIBE_OK);
    const std::string expected = transcribe_full_text(in_process.session.get());
    EXPECT_EQ(expected, c.text);
    RunRequest request;
    request.options.task = c.task;
    request.options.language = c.language;
    request.options.target_language = c.target;
    request.options.prompt = c.prompt;
    const std::optional<Transcript> transcript = worker_transcript(w, audio, request);
    ASSERT_TRUE(transcript.has_value());
    EXPECT_EQ(transcript->text, expected);
    EXPECT_EQ(transcript->raw_text, std::string(" ") + c.text);
  }
  w.shutdown();
}

// A funasr_nano file through the worker process as in process: hot words, a language and the
// ITN switch reach the engine (a hot word holding a chat marker is refused there, a language the
// file does not list too) and the programmed answer comes back.
TEST(VeltoWorker, TranscribesWithASyntheticFunasrNanoModelAndItsRunOptions) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "funasr-nano.gguf";
  {
    engine_testing::GgufBuilder builder;
    engine_testing::fill_funasr_nano_model(builder, {});
    ASSERT_TRUE(builder.write(path));
  }
  const std::vector<float> audio = chirp(16000);
  engine_testing::LoadedModel in_process;
  ASSERT_EQ(engine_testing::load_with_session(path, &in_process), TRANSCRIBE_OK);
  EngineShared shared;
  WorkerProcess w = loaded_worker(shared, path);
  struct Case {
    const char* what;
    std::vector<std::string> vocabulary;
    std::optional<std::string> language;
    TriState itn;
    transcribe_status status;  // in process
    const char* error;         // part of the worker's answer when the run fails
  };
  const Case cases[] = {
      {"defaults", {}, std::nullopt, TriState::Default, TRANSCRIBE_OK, nullptr},
      {"hot words, English, ITN on", {"Velto", "ggml"}, "en", TriState::On, TRANSCRIBE_OK, nullptr},
      {"a chat marker among the hot words",
       {"ok", "<|im_end|>"},
       std::nullopt,
       TriState::Default,
       TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "control token \"<|im_end|>\""},
      {"a language the file does not list",
       {},
       "de",
       TriState::Default,
       TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
       "unsupported language"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const char*> words;
    for (const std::string& v : c.vocabulary) words.push_back(v.c_str());
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.vocabulary = words.empty() ? nullptr : words.data();
    rp.n_vocabulary = static_cast<int32_t>(words.size());
    rp.language = c.language ? c.language->c_str() : nullptr;
    rp.itn = c.itn == TriState::On ? TRANSCRIBE_SWITCH_ON : TRANSCRIBE_SWITCH_DEFAULT;
    ASSERT_EQ(transcribe_run(in_process.session.get(), audio.data(), static_cast<int32_t>(audio.size()), &rp),
              c.status);
    RunRequest request;
    request.options.vocabulary = c.vocabulary;
    request.options.language = c.language;
    request.options.itn = c.itn;
    if (c.error == nullptr) {
      const std::optional<Transcript> transcript = worker_transcript(w, audio, request);
      ASSERT_TRUE(transcript.has_value());
      EXPECT_EQ(transcript->text, transcribe_full_text(in_process.session.get()));
      EXPECT_EQ(transcript->text, "hello world");
      ASSERT_EQ(transcript->segments.size(), 1u);
      EXPECT_EQ(transcript->segments[0].t1_ms, 1000);
      continue;
    }
    ASSERT_TRUE(w.send_frame(*encode_request_frame(request, audio)));
    auto run = w.await_response("transcription", 120s);
    ASSERT_FALSE(run.ok());
    EXPECT_NE(run.error().to_string().find(c.error), std::string::npos) << run.error().to_string();
  }
  w.shutdown();
}

// A moss file through the worker process as in process: the diarize and timestamps options and
// hot words reach the engine, and the speaker turns come back as segments with their speakers
// and times and as speaker segments (a hot word holding a control token is refused there).
TEST(VeltoWorker, TranscribesSpeakerTurnsWithASyntheticMossModel) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "moss.gguf";
  {
    engine_testing::GgufBuilder builder;
    engine_testing::fill_moss_model(builder, {});
    ASSERT_TRUE(builder.write(path));
  }
  const std::vector<float> audio = chirp(16000);
  engine_testing::LoadedModel in_process;
  ASSERT_EQ(engine_testing::load_with_session(path, &in_process), TRANSCRIBE_OK);
  EngineShared shared;
  WorkerProcess w = loaded_worker(shared, path);
  struct Case {
    const char* what;
    TriState diarize;
    TimestampKind timestamps;
    std::vector<std::string> vocabulary;
    size_t speakers;  // speaker segments
  };
  const Case cases[] = {
      {"defaults", TriState::Default, TimestampKind::Auto, {}, 0},
      {"diarised, segment times", TriState::On, TimestampKind::Segment, {}, 2},
      {"diarised without times", TriState::On, TimestampKind::None, {}, 2},
      {"diarisation off, hot words", TriState::Off, TimestampKind::Segment, {"Velto", "ggml"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const char*> words;
    for (const std::string& v : c.vocabulary) words.push_back(v.c_str());
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.diarize = static_cast<int32_t>(c.diarize);
    rp.timestamps = static_cast<int32_t>(c.timestamps);
    rp.vocabulary = words.empty() ? nullptr : words.data();
    rp.n_vocabulary = static_cast<int32_t>(words.size());
    transcribe_session* s = in_process.session.get();
    ASSERT_EQ(transcribe_run(s, audio.data(), static_cast<int32_t>(audio.size()), &rp), TRANSCRIBE_OK);
    RunRequest request;
    request.options.diarize = c.diarize;
    request.options.timestamps = c.timestamps;
    request.options.vocabulary = c.vocabulary;
    const std::optional<Transcript> transcript = worker_transcript(w, audio, request);
    ASSERT_TRUE(transcript.has_value());
    EXPECT_EQ(transcript->text, "Hello. Hi!");
    EXPECT_EQ(transcript->text, transcribe_full_text(s));
    EXPECT_EQ(transcript->raw_text, transcribe_raw_text(s));
    ASSERT_EQ(transcript->segments.size(), 2u);
    ASSERT_EQ(transcribe_n_segments(s), 2);
    for (int32_t i = 0; i < 2; ++i) {
      transcribe_segment seg;
      transcribe_segment_init(&seg);
      ASSERT_EQ(transcribe_get_segment(s, i, &seg), TRANSCRIBE_OK);
      const Segment& got = transcript->segments[static_cast<size_t>(i)];
      EXPECT_EQ(got.t0_ms, seg.t0_ms) << i;
      EXPECT_EQ(got.t1_ms, seg.t1_ms) << i;
      EXPECT_EQ(got.speaker_id, seg.speaker_id) << i;
      EXPECT_EQ(got.speaker_id, c.diarize == TriState::On ? i + 1 : 0) << i;
    }
    EXPECT_EQ(transcript->segments[1].t1_ms, c.timestamps == TimestampKind::None ? 0 : 2000);
    ASSERT_EQ(transcript->speaker_segments.size(), c.speakers);
    ASSERT_EQ(transcribe_n_speaker_segments(s), static_cast<int32_t>(c.speakers));
    for (size_t i = 0; i < c.speakers; ++i) {
      EXPECT_EQ(transcript->speaker_segments[i].speaker_id, static_cast<int32_t>(i) + 1);
      EXPECT_EQ(transcript->speaker_segments[i].t1_ms, transcript->segments[i].t1_ms);
    }
    EXPECT_EQ(transcript->timestamp_kind, c.timestamps == TimestampKind::None ? TimestampKind::None
                                                                               : TimestampKind::Segment);
  }
  RunRequest marker;
  marker.options.vocabulary = {"ok", "<|audio|>"};
  ASSERT_TRUE(w.send_frame(*encode_request_frame(marker, audio)));
  auto refused = w.await_response("transcription", 120s);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().to_string().find("control token \"<|audio|>\""), std::string::npos)
      << refused.error().to_string();
  w.shutdown();
}

// A voxtral real-time model streams natively through the worker with its "VRST" options: at
// the offline run's delay of 30 tokens the finalized stream gives the offline transcript, at the
// model's own delay (6) another one, committed text only grows, the received time follows the
// audio fed, and a delay the family refuses leaves no stream behind.
TEST(VeltoWorker, VoxtralRealtimeStreamsWithItsOptions) {
  testing_support::TempDir dir;
  engine_testing::GgufBuilder builder;
  engine_testing::fill_voxtral_realtime_model(builder, engine_testing::voxtral_realtime_random_spec());
  const auto path = dir.path() / "voxtral_realtime.gguf";
  ASSERT_TRUE(builder.write(path));
  // The chirp the family's own tests pick the random decoder's margins with.
  const std::vector<float> audio = engine_testing::noisy_chirp(64000, 200, 900, 3);
  const std::optional<std::string> in_process = in_process_text(path, audio);
  ASSERT_TRUE(in_process.has_value());
  ASSERT_FALSE(in_process->empty());

  EngineShared shared;
  WorkerProcess w = loaded_worker(shared, path);
  const std::string offline = worker_run_text(w, audio);
  // The random decoder's bytes are no valid UTF-8; the protocol carries them replaced.
  EXPECT_EQ(offline, utf8_lossy(*in_process));
  auto stream_text = [&](std::optional<int32_t> delay) -> std::optional<std::string> {
    StreamBeginRequest begin;
    begin.stream.family = VoxtralRealtimeStreamOptions{delay, 0};
    EXPECT_TRUE(w.send_frame(*encode_request_frame(begin)));
    auto begun = w.await_response("stream begin", 120s);
    EXPECT_TRUE(begun.ok()) << begun.error().to_string();
    if (!begun.ok()) return std::nullopt;
    std::string committed;
    int64_t received = 0;
    for (size_t at = 0; at < audio.size(); at += 8000) {
      EXPECT_TRUE(w.send_frame(*encode_request_frame(FeedRequest{}, std::span(audio).subspan(at, 8000))));
      auto fed = w.await_response("stream feed", 120s);
      EXPECT_TRUE(fed.ok()) << fed.error().to_string();
      if (!fed.ok()) return std::nullopt;
      const auto* update = std::get_if<FedResponse>(&*fed);
      EXPECT_NE(update, nullptr) << debug_render(*fed);
      if (update == nullptr) return std::nullopt;
      received += 500;
      EXPECT_EQ(update->update.input_received_ms, received);
      if (update->text) {
        EXPECT_EQ(update->text->committed.rfind(committed, 0), 0u) << update->text->committed;
        committed = update->text->committed;
      }
    }
    EXPECT_TRUE(w.send_frame(*encode_request_frame(FinalizeRequest{})));
    auto finalized = w.await_response("stream finalize", 120s);
    EXPECT_TRUE(finalized.ok()) << finalized.error().to_string();
    if (!finalized.ok()) return std::nullopt;
    const auto* last = std::get_if<FinalizedResponse>(&*finalized);
    EXPECT_NE(last, nullptr) << debug_render(*finalized);
    if (last == nullptr) return std::nullopt;
    EXPECT_EQ(last->update.input_received_ms, 4000);
    EXPECT_EQ(last->text.committed.rfind(committed, 0), 0u);
    return last->text.full;
  };
  EXPECT_EQ(stream_text(30), offline);
  const std::optional<std::string> own_delay = stream_text(std::nullopt);
  ASSERT_TRUE(own_delay.has_value());
  EXPECT_NE(*own_delay, offline) << "the delay did not reach the engine";

  StreamBeginRequest refused;
  refused.stream.family = VoxtralRealtimeStreamOptions{16, std::nullopt};
  ASSERT_TRUE(w.send_frame(*encode_request_frame(refused)));
  EXPECT_FALSE(w.await_response("stream begin", 120s).ok());
  EXPECT_EQ(worker_run_text(w, audio), offline) << "a refused stream left the model busy";
  w.shutdown();
}

StreamBeginRequest cache_aware_begin(std::optional<int32_t> att_context_right) {
  StreamBeginRequest begin;
  begin.stream.family = ParakeetStreamOptions{att_context_right};
  return begin;
}

// A moonshine streaming model streams natively through the worker with the family's option:
// committed text only grows, and the finalized stream gives the offline transcript.
TEST(VeltoWorker, MoonshineStreamingStreamGivesTheOfflineTranscript) {
  testing_support::TempDir dir;
  engine_testing::GgufBuilder builder;
  engine_testing::MoonshineStreamingSpec spec;
  spec.eos_id = 11;
  spec.cross_out_scale = 0.02f;  // text that settles early, so it is committed before the end
  engine_testing::fill_moonshine_streaming_model(builder, spec);
  const auto path = dir.path() / "moonshine_streaming.gguf";
  ASSERT_TRUE(builder.write(path));
  const std::vector<float> audio = chirp(16000);

  EngineShared shared;
  WorkerProcess w = loaded_worker(shared, path);
  const std::string offline = worker_run_text(w, audio);
  ASSERT_FALSE(offline.empty());
  for (const std::optional<int32_t> interval : {std::optional<int32_t>{}, std::optional<int32_t>{0}}) {
    SCOPED_TRACE(interval.value_or(-1));
    StreamBeginRequest begin;
    begin.stream.family = MoonshineStreamingOptions{interval};
    ASSERT_TRUE(w.send_frame(*encode_request_frame(begin)));
    auto begun = w.await_response("stream begin", 120s);
    ASSERT_TRUE(begun.ok()) << begun.error().to_string();
    std::string committed;
    for (size_t at = 0; at < audio.size(); at += 1600) {
      ASSERT_TRUE(w.send_frame(*encode_request_frame(FeedRequest{}, std::span(audio).subspan(at, 1600))));
      auto fed = w.await_response("stream feed", 120s);
      ASSERT_TRUE(fed.ok()) << fed.error().to_string();
      const auto* update = std::get_if<FedResponse>(&*fed);
      ASSERT_NE(update, nullptr) << debug_render(*fed);
      if (update->text) {
        EXPECT_EQ(update->text->committed.rfind(committed, 0), 0u) << update->text->committed;
        committed = update->text->committed;
      }
    }
    EXPECT_FALSE(committed.empty()) << "nothing committed before finalize";
    ASSERT_TRUE(w.send_frame(*encode_request_frame(FinalizeRequest{})));
    auto finalized = w.await_response("stream finalize", 120s);
    ASSERT_TRUE(finalized.ok()) << finalized.error().to_string();
    const auto* last = std::get_if<FinalizedResponse>(&*finalized);
    ASSERT_NE(last, nullptr) << debug_render(*finalized);
    EXPECT_EQ(last->text.full, offline);
    EXPECT_EQ(last->text.committed, offline);
  }
  // An interval the family refuses leaves no stream behind.
  StreamBeginRequest refused;
  refused.stream.family = MoonshineStreamingOptions{-2};
  ASSERT_TRUE(w.send_frame(*encode_request_frame(refused)));
  EXPECT_FALSE(w.await_response("stream begin", 120s).ok());
  w.shutdown();
}

// A cache-aware stream through the worker, fed whole or in pieces, commits exactly what one
// offline run of the same audio transcribes, and committed text only ever grows. Each graph
// the worker computes uses every hardware thread, so the test keeps their number small.
TEST(VeltoWorker, CacheAwareParakeetStreamCommitsTheOfflineTranscript) {
  testing_support::TempDir dir;
  engine_testing::GgufBuilder builder;
  engine_testing::fill_cache_aware_parakeet_model(builder);
  const auto path = dir.path() / "cache_aware.gguf";
  ASSERT_TRUE(builder.write(path));
  const std::vector<float> audio = chirp(9600);

  EngineShared shared;
  WorkerProcess w = loaded_worker(shared, path);
  struct Case {
    size_t piece;
    std::optional<int32_t> att_context_right;  // the model's own 1, or the same picked from its menu
  };
  std::vector<std::string> finals;
  for (const Case& c : {Case{audio.size(), std::nullopt}, Case{1000, 1}}) {
    SCOPED_TRACE(c.piece);
    ASSERT_TRUE(w.send_frame(*encode_request_frame(cache_aware_begin(c.att_context_right))));
    auto begun = w.await_response("stream begin", 120s);
    ASSERT_TRUE(begun.ok()) << begun.error().to_string();
    ASSERT_TRUE(std::holds_alternative<OkResponse>(*begun)) << debug_render(*begun);

    std::string committed;
    int32_t revision = 0;
    for (size_t at = 0; at < audio.size(); at += c.piece) {
      const size_t n = std::min(c.piece, audio.size() - at);
      ASSERT_TRUE(w.send_frame(*encode_request_frame(FeedRequest{}, std::span(audio).subspan(at, n))));
      auto fed = w.await_response("stream feed", 120s);
      ASSERT_TRUE(fed.ok()) << fed.error().to_string();
      const auto* update = std::get_if<FedResponse>(&*fed);
      ASSERT_NE(update, nullptr) << debug_render(*fed);
      EXPECT_EQ(update->update.input_received_ms, static_cast<int64_t>((at + n) * 1000 / 16000));
      EXPECT_GE(update->update.revision, revision);
      revision = update->update.revision;
      if (update->text) {
        EXPECT_EQ(update->text->committed.rfind(committed, 0), 0u) << update->text->committed;
        committed = update->text->committed;
      }
    }

    ASSERT_TRUE(w.send_frame(*encode_request_frame(FinalizeRequest{})));
    auto finalized = w.await_response("stream finalize", 120s);
    ASSERT_TRUE(finalized.ok()) << finalized.error().to_string();
    const auto* last = std::get_if<FinalizedResponse>(&*finalized);
    ASSERT_NE(last, nullptr) << debug_render(*finalized);
    EXPECT_TRUE(last->update.is_final);
    EXPECT_EQ(last->text.committed.rfind(committed, 0), 0u) << committed;
    EXPECT_EQ(last->text.full, last->text.committed);
    EXPECT_EQ(last->text.tentative, "");
    finals.push_back(last->text.committed);
  }
  // The finished streams left the model free for an offline run, which transcribes the same.
  const std::string offline = worker_run_text(w, audio);
  ASSERT_FALSE(offline.empty());
  for (const std::string& text : finals) EXPECT_EQ(text, offline);

  // Refusals leave no stream behind: extension records the model refuses, a feed without a
  // stream, and a run while one is open. The engine's reason, when it gives one, follows the
  // status.
  StreamBeginRequest buffered;
  buffered.stream.family = ParakeetBufferedStreamOptions{};
  const std::string refused_argument = "invalid argument: stream begin: invalid argument (status 1)";
  const struct {
    const char* name;
    StreamBeginRequest begin;
    std::string reason;
  } refusals[] = {
      {"right context outside the menu", cache_aware_begin(13),
       ": parakeet: requested att_context_right=13 not in model's training menu; available: 1 0 "},
      {"negative right context", cache_aware_begin(-2),
       ": parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
       "model's training menu"},
      {"buffered record on a cache-aware model", buffered, ""},
  };
  for (const auto& [name, begin, reason] : refusals) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(w.send_frame(*encode_request_frame(begin)));
    auto refused = w.await_response("stream begin", 120s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), refused_argument + reason);
  }
  const auto head = std::span(audio).first(800);
  ASSERT_TRUE(w.send_frame(*encode_request_frame(FeedRequest{}, head)));
  EXPECT_EQ(w.await_response("stream feed", 120s).error().to_string(), "no active stream");

  ASSERT_TRUE(w.send_frame(*encode_request_frame(cache_aware_begin(0))));
  ASSERT_TRUE(w.await_response("stream begin", 120s).ok());
  ASSERT_TRUE(w.send_frame(*encode_request_frame(FeedRequest{}, head)));
  ASSERT_TRUE(w.await_response("stream feed", 120s).ok());
  ASSERT_TRUE(w.send_frame(*encode_request_frame(RunRequest{}, audio)));
  EXPECT_EQ(w.await_response("transcription", 120s).error().to_string(),
            "a stream is active; finalize or reset it first");
  ASSERT_TRUE(w.send_frame(*encode_request_frame(StreamResetRequest{})));
  auto reset = w.await_response("stream reset", 120s);
  ASSERT_TRUE(reset.ok()) << reset.error().to_string();
  EXPECT_TRUE(std::holds_alternative<OkResponse>(*reset)) << debug_render(*reset);
  // After the reset the model takes runs again.
  EXPECT_EQ(worker_run_text(w, audio), offline);
  w.shutdown();
}

// The "shape" line of a tensor dump's description, e.g. "[13, 16]"; empty when there is none.
std::string dump_shape(const std::filesystem::path& json) {
  std::ifstream in(json);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("\"shape\": ");
    if (at != std::string::npos) return line.substr(at + 9, line.find(']') - at - 8);
  }
  return "";
}

// TRANSCRIBE_DUMP_DIR in the worker's environment makes it write the tensors of an offline run
// and of every window of a buffered stream, each described with its shape.
TEST(VeltoWorker, WritesTensorDumpsWhereTheEnvironmentSays) {
  testing_support::TempDir dir;
  engine_testing::ParakeetSpec spec;
  spec.head = "rnnt";
  engine_testing::GgufBuilder builder;
  engine_testing::fill_parakeet_model(builder, spec);
  builder.set_str("stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc");
  builder.set_i32_array("stt.parakeet.encoder.att_chunk_left_choices", {0, 2});
  builder.set_i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {2, 4});
  builder.set_i32_array("stt.parakeet.encoder.att_chunk_right_choices", {0, 2});
  const auto path = dir.path() / "buffered.gguf";
  ASSERT_TRUE(builder.write(path));
  const auto dumps = dir.path() / "dumps";
  std::filesystem::create_directories(dumps);
  const std::vector<float> audio = chirp(16000);

  EngineShared shared;
  WorkerLaunch launch = velto_launch();
  launch.extra_env = {"TRANSCRIBE_DUMP_DIR=" + dumps.string()};
  auto w = WorkerProcess::spawn(shared, true, true, launch);
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  ASSERT_TRUE(w->send_frame(*encode_request_frame(LoadRequest{path.string(), WorkerBackend::Cpu, {}})));
  auto loaded = w->await_response("model load", 120s);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  worker_run_text(*w, audio);
  StreamBeginRequest begin;
  begin.stream.family = ParakeetBufferedStreamOptions{};
  ASSERT_TRUE(w->send_frame(*encode_request_frame(begin)));
  ASSERT_TRUE(w->await_response("stream begin", 120s).ok());
  ASSERT_TRUE(w->send_frame(*encode_request_frame(FeedRequest{}, audio)));
  ASSERT_TRUE(w->await_response("stream feed", 120s).ok());
  ASSERT_TRUE(w->send_frame(*encode_request_frame(FinalizeRequest{})));
  ASSERT_TRUE(w->await_response("stream finalize", 120s).ok());
  w->shutdown();

  // 101 mel frames and 13 encoder frames offline; windows of 7,680 samples (7 encoder frames),
  // then 10,240 (9 frames, the first 2 of them left context), and a last one of 12,800 that
  // ends in silence (11 frames).
  const std::pair<const char*, const char*> expected[] = {
      {"enc.mel.in", "[16, 101]"},
      {"enc.pos_emb", "[25, 16]"},
      {"enc.block.0.out", "[13, 16]"},
      {"enc.final", "[13, 16]"},
      {"dec.enc_out", "[13, 16]"},
      {"stream.chunk.0.audio_in", "[7680]"},
      {"stream.chunk.0.enc_out", "[7, 16]"},
      {"stream.chunk.1.audio_in", "[10240]"},
      {"stream.chunk.1.enc.final", "[9, 16]"},
      {"stream.chunk.1.enc_out", "[7, 16]"},
      {"stream.chunk.2.enc.conv.pad_mask", "[11]"},
  };
  for (const auto& [stem, shape] : expected) {
    SCOPED_TRACE(stem);
    EXPECT_EQ(dump_shape(dumps / (std::string(stem) + ".json")), shape);
    EXPECT_TRUE(std::filesystem::exists(dumps / (std::string(stem) + ".f32")));
  }
}

TEST(VeltoWorker, MalformedInputEndsWithStatusOne) {
  testing_support::ProcessOptions options;
  options.stdin_text = std::string("\x04\x00\x00\x00nope\x00\x00\x00\x00", 12);
  auto r = testing_support::run_process({testing_support::velto_executable().string(), "--transcribe-worker"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.empty());  // nothing but response frames ever reaches standard output
  EXPECT_NE(r.err.find("Protocol read failed: "), std::string::npos) << r.err;

  options.stdin_text.clear();
  auto clean = testing_support::run_process({testing_support::velto_executable().string(), "--transcribe-worker"},
                                            options);
  EXPECT_EQ(clean.exit_code, 0);
}

}  // namespace
}  // namespace velto::engine_supervisor
