#include "managers/transcription/transcription_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <numeric>
#include <sstream>

#include "managers/transcription/long_recording.h"
#include "managers/transcription/testing/fakes.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velto::transcription {
namespace {

using namespace std::chrono_literals;
using testing::FakeCatalog;
using testing::FakeInProcessEngine;

struct FilterCall {
  std::string raw;
  bool skip_custom_words = false;
  LanguageEvidence evidence;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_file_ = dir_.path() / "fake.gguf";
    velto::testing_support::write_file(model_file_, "GGUF");
    catalog_->add({"native", "Native Model", EngineType::TranscribeCpp, true, false, false, false, {"en", "de"}},
                  model_file_);
    catalog_->add({"onnx", "Onnx Model", EngineType::Parakeet, true, false, false, false, {"en"}}, dir_.path());
    catalog_->add({"velto-hinglish", "Hinglish", EngineType::TranscribeCpp, true, false, false, false, {"hi", "en"}},
                  model_file_);
    catalog_->add({"missing", "Not Here", EngineType::TranscribeCpp, false, false, false, false, {}}, model_file_);
  }

  std::shared_ptr<TranscriptionManager> make(const std::string& engine_flags = "", bool watcher = false) {
    ManagerDeps d;
    d.models = catalog_;
    d.settings = [this] {
      std::lock_guard lock(settings_mu_);
      return settings_;
    };
    d.events = events_;
    d.spawn_supervisor = [engine_flags] { return testing::spawn_fake_supervisor(engine_flags); };
    d.build_engine = [this](const std::string&, EngineType t, const std::filesystem::path&)
        -> Result<std::shared_ptr<InProcessEngine>> {
      auto e = std::make_shared<FakeInProcessEngine>(t, onnx_delay_);
      last_onnx_ = e;
      return std::shared_ptr<InProcessEngine>(e);
    };
    d.filter = [this](const std::string& raw, const settings::AppSettings&, bool skip, const LanguageEvidence& ev,
                      const std::vector<std::string>&) {
      std::lock_guard lock(settings_mu_);
      filter_calls_.push_back({raw, skip, ev});
      return raw;
    };
    d.start_idle_watcher = watcher;
    d.quiet = quiet_;
    d.idle_poll = 5ms;
    d.clock = &clock_;
    d.is_recording = [this] { return recording_.load(); };
    if (detector_) d.voice_detector = [this](const settings::AppSettings&) { return detector_(); };
    return TranscriptionManager::create(std::move(d));
  }

  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    for (const auto& p : events_->payloads("model-state-changed")) out.push_back(p["event_type"]);
    return out;
  }

  velto::testing_support::TempDir dir_;
  std::filesystem::path model_file_;
  std::shared_ptr<FakeCatalog> catalog_ = std::make_shared<FakeCatalog>();
  std::shared_ptr<shell::RecordingEmitter> events_ = std::make_shared<shell::RecordingEmitter>();
  std::mutex settings_mu_;
  settings::AppSettings settings_;
  std::vector<FilterCall> filter_calls_;
  std::shared_ptr<FakeInProcessEngine> last_onnx_;
  std::chrono::milliseconds onnx_delay_{0};
  FakeClock clock_;  // the idle time and the watcher's polls move only when a test advances it
  std::atomic<bool> recording_{false};
  bool quiet_ = false;
  std::function<std::unique_ptr<audio::VoiceActivityDetector>()> detector_;  // none: the manager has none
};

TEST_F(ManagerTest, QuietManagerAnnouncesNothingAndIgnoresTheImmediatePolicy) {
  quiet_ = true;
  settings_.model_unload_timeout = settings::ModelUnloadTimeout::Immediately;
  auto m = make();
  ASSERT_TRUE(m->load_model("native"));
  ASSERT_TRUE(m->transcribe(std::vector<float>(100, 0.f)));
  EXPECT_TRUE(m->model_loaded());
  m->unload_model();
  EXPECT_FALSE(m->model_loaded());
  EXPECT_TRUE(events_->payloads("model-state-changed").empty());
}

// A transcription waits for a load in progress instead of failing.
TEST_F(ManagerTest, TranscriptionWaitsForARunningLoad) {
  auto m = make();
  ASSERT_TRUE(m->try_begin_loading());
  auto pending = std::async(std::launch::async, [&] { return m->transcribe(std::vector<float>(100, 0.f)); });
  {
    LoadingGuard guard(*m);
    ASSERT_TRUE(m->load_model("native"));
  }
  auto text = pending.get();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "cpu:100");
}

TEST_F(ManagerTest, LoadFailuresSendStartedThenFailed) {
  auto m = make();
  struct Case {
    std::string id;
    std::string error;
    nlohmann::json name;
  };
  for (const auto& c : std::vector<Case>{{"nope", "Model not found: nope", nullptr},
                                         {"missing", "Model not downloaded", "Not Here"}}) {
    SCOPED_TRACE(c.id);
    events_ = std::make_shared<shell::RecordingEmitter>();
    auto m2 = make();
    Status st = m2->load_model(c.id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    auto p = events_->payloads("model-state-changed");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0]["event_type"], "loading_started");
    EXPECT_EQ(p[1]["event_type"], "loading_failed");
    EXPECT_EQ(p[1]["error"], c.error);
    EXPECT_EQ(p[1]["model_name"], c.name);
  }
}

TEST_F(ManagerTest, WorkerModelLoadsTranscribesAndUnloads) {
  auto m = make();
  EXPECT_EQ(m->transcribe(std::vector<float>(1600, 0.f)).error(), "Model is not loaded for transcription.");
  ASSERT_TRUE(m->load_model("native"));
  ASSERT_TRUE(m->get_loaded_info());
  EXPECT_EQ(m->get_loaded_info()->arch, "fake");
  EXPECT_EQ(catalog_->capability_records, 1);
  EXPECT_EQ(m->current_model_id(), "native");

  settings_.selected_language = "de-CH";
  auto text = m->transcribe(std::vector<float>(16000, 0.1f));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "cpu:16000");
  ASSERT_EQ(filter_calls_.size(), 1u);
  EXPECT_EQ(filter_calls_[0].evidence, (LanguageEvidence{LanguageEvidence::Kind::UserSelected, "de"}));
  EXPECT_FALSE(filter_calls_[0].skip_custom_words);

  m->unload_model();
  EXPECT_FALSE(m->get_loaded_info());
  EXPECT_FALSE(m->current_model_id());
  EXPECT_EQ(event_types(), (std::vector<std::string>{"loading_started", "loading_completed", "unloaded"}));
}

// 16 kHz audio of (seconds, level) stretches: a square wave of that level, or silence at 0.
std::vector<float> stretches(std::initializer_list<std::pair<double, float>> parts) {
  std::vector<float> out;
  for (const auto& [seconds, level] : parts) {
    const size_t n = static_cast<size_t>(seconds * 16000 + 0.5);
    for (size_t k = 0; k < n; ++k) out.push_back(k % 2 ? -level : level);
  }
  return out;
}

// The piece lengths in a text of "cpu:<samples>" answers.
std::vector<size_t> piece_lengths(const std::string& text) {
  std::vector<size_t> pieces;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    EXPECT_EQ(word.rfind("cpu:", 0), 0u) << word;
    pieces.push_back(std::stoul(word.substr(4)));
  }
  return pieces;
}

// The fake model takes 600 s (its max_audio_ms) and answers "cpu:<samples>": a long recording
// goes to the worker a stretch of speech at a time, with 450 ms of margin either side and the
// silence between left out, and the text that reaches the filter, once, is the pieces' texts in
// order.
TEST_F(ManagerTest, ALongRecordingIsTranscribedAStretchOfSpeechAtATimeJoinedInOrder) {
  auto m = make();
  ASSERT_TRUE(m->load_model("native"));
  ASSERT_EQ(m->get_loaded_info()->capabilities.max_audio_ms, 600000);
  // 61 stretches of 9 s of tone and 3 s of silence: 732 s.
  std::vector<float> samples;
  for (int i = 0; i < 61; ++i) {
    const std::vector<float> one = stretches({{9, 0.3f}, {3, 0.0f}});
    samples.insert(samples.end(), one.begin(), one.end());
  }
  auto text = m->transcribe(samples);
  ASSERT_TRUE(text) << text.error();
  const std::vector<size_t> pieces = piece_lengths(*text);
  ASSERT_EQ(pieces.size(), 61u) << *text;
  EXPECT_NEAR(static_cast<double>(pieces.front()), 9.45 * 16000, 480) << "the first stretch and its margin after";
  for (size_t i = 1; i < pieces.size(); ++i) EXPECT_NEAR(static_cast<double>(pieces[i]), 9.9 * 16000, 480) << i;
  EXPECT_NEAR(static_cast<double>(std::accumulate(pieces.begin(), pieces.end(), size_t{0})), 603.45 * 16000,
              61 * 480.0);
  ASSERT_EQ(filter_calls_.size(), 1u);
  EXPECT_EQ(filter_calls_[0].raw, *text);

  // Sound as long as the model's bound, without a pause: one run.
  text = m->transcribe(std::vector<float>(600 * 16000, 0.1f));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "cpu:9600000");
  // Half a minute or less goes whole, its silence too.
  text = m->transcribe(stretches({{2, 0.3f}, {28, 0.0f}}));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "cpu:480000");
  // Nothing but silence: no piece, no text.
  text = m->transcribe(std::vector<float>(60 * 16000, 0.0f));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "");
}

// An in-process model states no bound: a long recording still goes to it a stretch of speech at a
// time, without the silence between, and once joined to the filter.
TEST_F(ManagerTest, ALongRecordingOnAnInProcessModelIsCutIntoItsStretchesToo) {
  auto m = make();
  ASSERT_TRUE(m->load_model("onnx"));
  auto text = m->transcribe(stretches({{10.02, 0.0f}, {3, 0.3f}, {60, 0.0f}, {2.01, 0.3f}, {10, 0.0f}}));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "onnx:62400 onnx:46560");  // 3.9 and 2.91 s: the speech and 450 ms either side
  EXPECT_EQ(last_onnx_->runs.load(), 2);
  ASSERT_EQ(filter_calls_.size(), 1u);
  EXPECT_EQ(filter_calls_[0].raw, *text);
}

// A voice detector that hears speech in every frame it is given, and stops in the first frame
// after its second reset, the start of the second stretch, until the test lets it go on.
struct HeldDetector : audio::VoiceActivityDetector {
  struct Gate {
    std::promise<void> reached, release;
  };
  explicit HeldDetector(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  Result<audio::VadFrame> push(std::span<const float>) override { return audio::VadFrame::Noise(); }
  uint64_t frame_size() const override { return 480; }
  Result<bool> is_speech(std::span<const float>) override {
    if (resets == 2 && !held) {
      held = true;
      gate->reached.set_value();
      gate->release.get_future().wait();
    }
    return true;
  }
  void reset() override { ++resets; }
  std::shared_ptr<Gate> gate;
  int resets = 0;
  bool held = false;
};

// A cancel between two pieces of a long recording ends it: the pieces after it keep the cancel
// epoch the recording began with, and the worker refuses them.
TEST_F(ManagerTest, ACancelBetweenThePiecesOfALongRecordingEndsIt) {
  auto gate = std::make_shared<HeldDetector::Gate>();
  detector_ = [gate] { return std::make_unique<HeldDetector>(gate); };
  auto held = make();
  ASSERT_TRUE(held->load_model("native"));
  const std::vector<float> samples = stretches({{4, 0.3f}, {40, 0.0f}, {4, 0.3f}, {40, 0.0f}, {4, 0.3f}});
  auto pending = std::async(std::launch::async, [&] { return held->transcribe(samples); });
  // The first piece came back; the second is being looked for.
  ASSERT_EQ(gate->reached.get_future().wait_for(60s), std::future_status::ready);
  held->engine_handle().cancel_in_flight();
  gate->release.set_value();
  auto text = pending.get();
  ASSERT_FALSE(text) << *text;
  EXPECT_EQ(text.error(), "transcription was cancelled");
  // The next recording runs.
  text = held->transcribe(std::vector<float>(1600, 0.1f));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "cpu:1600");
}

// The pieces of a long recording name different languages (the fake engine names the language
// of a piece's length, "" or "auto" for some): the recording's is the first that names one, as an
// engine names the language of its first window for a whole run, and the filter hears it.
TEST_F(ManagerTest, TheLanguageOfALongRecordingIsTheFirstItsPiecesName) {
  catalog_->add(
      {"detecting", "Detecting Model", EngineType::TranscribeCpp, true, false, false, true, {"en", "de", "fr"}},
      model_file_);
  auto m = make("language_of_length");
  ASSERT_TRUE(m->load_model("detecting"));
  // Pieces of 4.02, 5.01, 6.0 and 7.02 s (the speech and 450 ms either side): "", "auto", "de",
  // "fr".
  const std::vector<float> samples = stretches({{5.01, 0.0f},
                                                {3.12, 0.3f},
                                                {5.01, 0.0f},
                                                {4.11, 0.3f},
                                                {5.01, 0.0f},
                                                {5.1, 0.3f},
                                                {5.01, 0.0f},
                                                {6.12, 0.3f},
                                                {5.01, 0.0f}});
  auto text = m->transcribe(samples);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(piece_lengths(*text), (std::vector<size_t>{64320, 80160, 96000, 112320}));
  ASSERT_EQ(filter_calls_.size(), 1u);
  EXPECT_EQ(filter_calls_[0].evidence, LanguageEvidence::model_detected("de")) << debug_form(filter_calls_[0].evidence);
  // A recording that goes whole: "auto" names no language there either.
  text = m->transcribe(stretches({{1, 0.3f}}));
  ASSERT_TRUE(text) << text.error();
  ASSERT_EQ(filter_calls_.size(), 2u);
  EXPECT_EQ(filter_calls_[1].evidence, LanguageEvidence::unknown()) << debug_form(filter_calls_[1].evidence);
}

// Hears speech in frames of a square wave, as the tone stretches() makes.
struct ToneDetector : audio::VoiceActivityDetector {
  Result<audio::VadFrame> push(std::span<const float>) override { return audio::VadFrame::Noise(); }
  uint64_t frame_size() const override { return 480; }
  Result<bool> is_speech(std::span<const float> frame) override {
    for (size_t i = 1; i < frame.size(); ++i)
      if (frame[i] != -frame[i - 1] || frame[i] == 0.0f) return false;
    return true;
  }
  void reset() override {}
};

// Reads a recording held here as a file source would, and fails as a file cut short does once
// `fail_at` samples have been handed over.
class CutSource final : public audio::SampleSource {
 public:
  CutSource(std::span<const float> samples, size_t fail_at) : samples_(samples), fail_at_(fail_at) {}
  size_t handed = 0;

 protected:
  Result<size_t> read_some(std::span<float> out) override {
    const size_t n = std::min(out.size(), samples_.size() - handed);
    if (handed + n > fail_at_) return make_error(ErrorCode::Corrupt, "the file is truncated: its header gives more");
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(handed), n, out.begin());
    handed += n;
    return n;
  }

 private:
  std::span<const float> samples_;
  size_t fail_at_;
};

// A recording read a piece at a time through a source is transcribed as the same recording held in
// memory is: the same pieces with the same samples (the fake engines answer with their length and
// a checksum of their bytes), on the worker under its bound and in process, with and without the
// voice detector that leaves noise out.
TEST_F(ManagerTest, ARecordingReadAsItGoesIsTranscribedAsTheSameRecordingInMemory) {
  std::vector<float> sparse, continuous = stretches({{650, 0.3f}, {0.03, 0.05f}, {20, 0.3f}, {5, 0.0f}});
  for (int i = 0; i < 30; ++i) {
    const std::vector<float> one = stretches({{4 + i % 3, 0.3f}, {11 + i % 5, 0.0f}});
    sparse.insert(sparse.end(), one.begin(), one.end());
  }
  std::vector<float> noisy = stretches({{3, 0.3f}, {2, 0.0f}});
  uint32_t seed = 3;
  for (int i = 0; i < 16000 * 40; ++i) {
    seed = seed * 1664525u + 1013904223u;
    noisy.push_back((static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.2f);
  }
  const std::vector<float> tail = stretches({{2, 0.3f}, {1, 0.0f}});
  noisy.insert(noisy.end(), tail.begin(), tail.end());
  const std::vector<float> short_one = stretches({{2, 0.3f}, {20, 0.0f}, {1, 0.3f}});
  struct Case {
    const char* what;
    const std::vector<float>& samples;
    size_t pieces, in_process;  // on the worker (600 s at most each), and in process
  } cases[] = {
      {"sentences apart", sparse, 30, 30},
      {"speech past the bound", continuous, 2, 1},
      {"noise between two sentences", noisy, 2, 2},
      {"a dictation that goes whole", short_one, 1, 1},
  };
  catalog_->add({"native-sums", "Native", EngineType::TranscribeCpp, true, false, false, false, {"en"}}, model_file_);
  detector_ = [] { return std::make_unique<ToneDetector>(); };
  auto m = make("checksum");
  for (const char* model : {"native-sums", "onnx"}) {
    ASSERT_TRUE(m->load_model(model));
    if (last_onnx_) last_onnx_->checksum = true;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << model << ": " << c.what);
      auto in_memory = m->transcribe(c.samples);
      ASSERT_TRUE(in_memory) << in_memory.error();
      audio::SpanSource source(c.samples);
      auto read = m->transcribe(source);
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *in_memory);
      const size_t pieces = last_onnx_ ? c.in_process : c.pieces;
      EXPECT_EQ(std::count(read->begin(), read->end(), ':'), static_cast<std::ptrdiff_t>(2 * pieces)) << *read;
    }
  }
}

// Noise in the margin of a piece reaches the model as silence, on the worker and in process: the
// engines answer with a checksum of what they were given, which is that of the piece's samples
// with the noise before and after its speech silenced, not that of the recording's.
TEST_F(ManagerTest, TheNoiseInAPiecesMarginReachesTheModelAsSilence) {
  std::vector<float> samples;
  uint32_t seed = 5;
  auto noise = [&](double seconds) {
    for (size_t i = 0; i < static_cast<size_t>(seconds * 16000); ++i) {
      seed = seed * 1664525u + 1013904223u;
      samples.push_back((static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.1f);
    }
  };
  noise(10);
  const std::vector<float> tone = stretches({{3, 0.3f}});
  samples.insert(samples.end(), tone.begin(), tone.end());
  noise(10);
  samples.resize(samples.size() + 30 * 16000, 0.0f);
  ToneDetector planned_voice;
  const std::vector<Piece> pieces = plan_pieces(samples, 0, &planned_voice);
  ASSERT_EQ(pieces.size(), 1u);
  ASSERT_GT(pieces[0].silenced_before, 0u);
  ASSERT_GT(pieces[0].silenced_after, 0u);
  audio::SampleWindow window(samples);
  std::vector<float> scratch;
  const std::string heard = std::to_string(pieces[0].end - pieces[0].start) + ":" +
                            testing::samples_checksum(heard_samples(window, pieces[0], scratch));

  catalog_->add({"native-sums", "Native", EngineType::TranscribeCpp, true, false, false, false, {"en"}}, model_file_);
  detector_ = [] { return std::make_unique<ToneDetector>(); };
  auto m = make("checksum");
  for (const auto& [model, answer] : {std::pair{"native-sums", "cpu:"}, std::pair{"onnx", "onnx:"}}) {
    SCOPED_TRACE(model);
    ASSERT_TRUE(m->load_model(model));
    if (last_onnx_) last_onnx_->checksum = true;
    auto text = m->transcribe(samples);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, answer + heard);
  }
}

// A source that fails part way (a file cut while it is read) ends the transcription with its
// own error, on the worker and in process alike, not with a model's failure; no text is kept.
TEST_F(ManagerTest, ARecordingThatCannotBeReadToItsEndFailsWithTheReadersError) {
  const std::vector<float> samples = stretches({{3, 0.3f}, {60, 0.0f}, {3, 0.3f}, {60, 0.0f}, {3, 0.3f}});
  auto m = make();
  for (const char* model : {"native", "onnx"}) {
    SCOPED_TRACE(model);
    ASSERT_TRUE(m->load_model(model));
    filter_calls_.clear();
    CutSource source(samples, 70 * 16000);
    auto text = m->transcribe(source);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error(), "the file is truncated: its header gives more");
    EXPECT_EQ(text.code(), ErrorCode::Corrupt);
    ASSERT_TRUE(source.failure());
    EXPECT_LE(source.handed, 70u * 16000) << "nothing past the failure";
    EXPECT_TRUE(filter_calls_.empty());
  }
}

TEST_F(ManagerTest, EmptyAudioReturnsAtOnceAndAppliesImmediatePolicy) {
  auto m = make();
  ASSERT_TRUE(m->load_model("native"));
  settings_.model_unload_timeout = settings::ModelUnloadTimeout::Immediately;
  velto::testing_support::LogCapture logs;
  ASSERT_TRUE(m->try_begin_loading());  // a load "in progress" must not be waited for
  auto text = m->transcribe({});
  m->end_loading();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  EXPECT_TRUE(logs.contains("Immediately unloading model after empty audio"));
  EXPECT_FALSE(m->model_loaded());
}

TEST_F(ManagerTest, HinglishModelCleansNanAndNeverTranslates) {
  auto m = make();
  ASSERT_TRUE(m->load_model("velto-hinglish"));
  settings_.translate_to_english = true;
  auto text = m->transcribe(std::vector<float>(100, 0.f));
  ASSERT_TRUE(text);
  ASSERT_EQ(filter_calls_.size(), 1u);
  EXPECT_NE(filter_calls_[0].evidence.kind, LanguageEvidence::Kind::TranslatedToEnglish);
}

// A dictation whose microphone gave runs of NaN and infinite samples reaches the model with
// silence in their place (the same samples, by the engine's checksum, as the recording with
// zeros there), and the log says how many there were.
TEST_F(ManagerTest, NanAndInfiniteSamplesReachTheModelAsSilence) {
  auto m = make();
  ASSERT_TRUE(m->load_model("onnx"));
  last_onnx_->checksum = true;
  std::vector<float> silenced = stretches({{0.5, 0.0f}, {2.0, 0.3f}, {0.5, 0.0f}});
  std::vector<float> faulty = silenced;
  for (size_t i = 16000; i < 16800; ++i) faulty[i] = i % 2 ? std::numeric_limits<float>::quiet_NaN() : -HUGE_VALF;
  faulty[20000] = HUGE_VALF;
  for (size_t i = 16000; i < 16800; ++i) silenced[i] = 0.0f;
  silenced[20000] = 0.0f;
  const auto expected = m->transcribe(silenced);
  ASSERT_TRUE(expected) << expected.error();
  testing_support::LogCapture log;
  const auto got = m->transcribe(faulty);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, *expected);
  EXPECT_TRUE(log.contains("The audio holds 801 NaN or infinite samples; they are taken as silence"));
}

TEST_F(ManagerTest, SwitchingToInProcessUnloadsTheWorkerFirst) {
  auto m = make();
  ASSERT_TRUE(m->load_model("native"));
  ASSERT_TRUE(m->load_model("onnx"));
  EXPECT_FALSE(m->get_loaded_info());
  EXPECT_TRUE(m->has_in_process_engine());
  auto text = m->transcribe(std::vector<float>(8000, 0.f));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "onnx:8000");
  ASSERT_TRUE(m->load_model("native"));
  EXPECT_FALSE(m->has_in_process_engine());
}

// Two transcriptions at once with one in-process model both succeed, one after the other.
TEST_F(ManagerTest, ConcurrentInProcessRunsShareTheModel) {
  onnx_delay_ = 50ms;
  auto m = make();
  ASSERT_TRUE(m->load_model("onnx"));
  auto a = std::async(std::launch::async, [&] { return m->transcribe(std::vector<float>(100, 0.f)); });
  auto b = std::async(std::launch::async, [&] { return m->transcribe(std::vector<float>(200, 0.f)); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(last_onnx_->runs, 2);
  EXPECT_FALSE(last_onnx_->overlapped);
  EXPECT_TRUE(m->has_in_process_engine());
}

TEST_F(ManagerTest, BackgroundLoadStartsOnceAndReloadsWhenPending) {
  settings_.selected_model = "native";
  auto m = make();
  m->begin_background_load();
  m->begin_background_load();
  m->wait_for_load();
  EXPECT_TRUE(m->get_loaded_info());
  m->begin_background_load();  // loaded, nothing pending: no load
  m->wait_for_load();
  auto first = event_types();
  EXPECT_EQ(std::count(first.begin(), first.end(), "loading_started"), 1);
  m->set_reload_pending();
  m->begin_background_load();
  m->wait_for_load();
  auto types = event_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "loading_started"), 2);
}

TEST_F(ManagerTest, IdleWatcherUnloadsAfterTheLimitButNotWhileRecording) {
  settings_.model_unload_timeout = settings::ModelUnloadTimeout::Sec15;
  velto::testing_support::LogCapture logs;
  auto m = make("", true);
  ASSERT_TRUE(m->load_model("native"));
  recording_ = true;
  clock_.await_waiting();
  clock_.advance(60s);
  clock_.await_waiting();  // the watcher has looked and waits again
  EXPECT_TRUE(m->model_loaded());  // recording keeps resetting the idle clock
  recording_ = false;
  clock_.advance(15s);
  clock_.await_waiting();
  EXPECT_TRUE(m->model_loaded());  // exactly the limit is not above it
  clock_.advance(1500ms);
  testing_support::eventually([&] { return !m->model_loaded(); }, testing_support::kPatience);
  EXPECT_FALSE(m->model_loaded());
  EXPECT_TRUE(logs.contains("Model idle for 16s (limit: 15s), unloading"));
}

// A model in use is not idle, however long the use: the watcher that finds a transcription
// running leaves the model, and the idle time counts from the end of the use.
TEST_F(ManagerTest, IdleWatcherLeavesAModelInUse) {
  settings_.model_unload_timeout = settings::ModelUnloadTimeout::Sec15;
  auto m = make("", true);
  ASSERT_TRUE(m->load_model("onnx"));
  std::promise<void> running, release;
  auto released = release.get_future().share();
  last_onnx_->on_run = [&running, released] {
    running.set_value();
    released.wait();
  };
  auto pending = std::async(std::launch::async, [&] { return m->transcribe(std::vector<float>(1600, 0.f)); });
  running.get_future().wait();
  clock_.await_waiting();
  clock_.advance(60s);
  clock_.await_waiting();
  EXPECT_TRUE(m->model_loaded());
  release.set_value();
  auto text = pending.get();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "onnx:1600");
  clock_.advance(15s);
  clock_.await_waiting();
  EXPECT_TRUE(m->model_loaded()) << "idle from the end of the use, not its start";
  clock_.advance(1500ms);
  testing_support::eventually([&] { return !m->model_loaded(); }, testing_support::kPatience);
  EXPECT_FALSE(m->model_loaded());
}

// Audio that is ready when no model is loaded (the idle watcher took it, the tray unloaded it)
// keeps its words: the model in use before the unload is loaded again (a meeting's model that is
// not the selected one included), else the selected one; with neither it fails as before.
TEST_F(ManagerTest, ATranscriptionLoadsAModelWhenNoneIsLoaded) {
  struct Case {
    std::string selected;
    std::string in_use;  // loaded, then unloaded; empty: none was
    std::string text;    // empty: the transcription fails
    std::string loaded;  // the model loaded afterwards
  };
  const Case cases[] = {
      {"native", "native", "cpu:1600", "native"},
      {"native", "onnx", "onnx:1600", "onnx"},
      {"onnx", "", "onnx:1600", "onnx"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selected + " / " + c.in_use);
    settings_.selected_model = c.selected;
    auto m = make();
    if (!c.in_use.empty()) {
      ASSERT_TRUE(m->load_model(c.in_use));
      m->unload_model();
      ASSERT_FALSE(m->model_loaded());
    }
    auto text = m->transcribe(std::vector<float>(1600, 0.f));
    if (c.text.empty()) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), "Model is not loaded for transcription.");
      continue;
    }
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(m->current_model_id(), c.loaded);
  }
}

TEST_F(ManagerTest, LostWorkerModelIsAnnouncedAsUnloaded) {
  auto m = make("crash_run");
  ASSERT_TRUE(m->load_model("native"));
  auto r = m->transcribe(std::vector<float>(100, 0.f));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("sonvex transcription failed: ", 0), 0u) << r.error();
  if (!m->get_loaded_info()) {
    EXPECT_FALSE(m->current_model_id());
    auto p = events_->payloads("model-state-changed");
    EXPECT_EQ(p.back()["event_type"], "unloaded");
    EXPECT_TRUE(p.back()["error"].is_string());
  }
}

TEST_F(ManagerTest, LivePreviewStreamsAndFinalizes) {
  auto m = make();
  ASSERT_TRUE(m->load_model("native"));
  auto [tx, rx] = Channel<LiveInput>::make();
  m->live_sink()->connect(tx);
  tx.reset();
  m->live_worker_slot = 7;
  std::thread worker([m, rx = std::move(rx)]() mutable { m->run_live_preview(std::move(rx), 7); });
  for (int i = 0; i < 5; ++i) m->live_sink()->push(std::vector<float>(1600, 0.f));
  auto sender = m->live_sink()->close();
  ASSERT_TRUE(sender);
  auto [rtx, rrx] = Channel<LiveResult>::make();
  ASSERT_TRUE(sender->send(LiveInput::finalize(std::move(rtx))));
  sender.reset();
  auto result = rrx.recv();
  worker.join();
  ASSERT_TRUE(result);
  auto* final = std::get_if<LiveFinal>(&*result);
  ASSERT_NE(final, nullptr);
  EXPECT_EQ(final->text, "heard 8000");
  EXPECT_EQ(final->evidence, (LanguageEvidence{LanguageEvidence::Kind::ModelConstrained, "en"}));
  EXPECT_FALSE(events_->payloads("stream-text-event").empty());
  EXPECT_EQ(m->live_worker_slot.load(), 0u);
  EXPECT_FALSE(m->live_stream_running.load());
}

TEST_F(ManagerTest, CancelledLivePreviewEndsWithoutFinalizing) {
  auto m = make();
  ASSERT_TRUE(m->load_model("native"));
  velto::testing_support::LogCapture logs;
  auto [tx, rx] = Channel<LiveInput>::make();
  m->live_sink()->connect(tx);
  tx.reset();
  m->live_worker_slot = 3;
  std::thread worker([m, rx = std::move(rx)]() mutable { m->run_live_preview(std::move(rx), 3); });
  testing_support::eventually([&] { return m->live_stream_running.load(); }, testing_support::kPatience);
  m->live_sink()->push(std::vector<float>(1600, 0.f));
  m->close_live_sink();
  worker.join();
  EXPECT_TRUE(logs.contains("Live streaming transcription started"));
  EXPECT_FALSE(logs.contains("Live preview finalized"));
  EXPECT_EQ(m->live_worker_slot.load(), 0u);
  EXPECT_FALSE(m->live_stream_running.load());
  // The engine is free for the next dictation.
  auto text = m->transcribe(std::vector<float>(100, 0.f));
  ASSERT_TRUE(text) << text.error();
}

TEST_F(ManagerTest, LivePreviewWithInProcessModelFallsBackToBatch) {
  auto m = make();
  ASSERT_TRUE(m->load_model("onnx"));
  velto::testing_support::LogCapture logs;
  auto [tx, rx] = Channel<LiveInput>::make();
  m->live_sink()->connect(tx);
  tx.reset();
  m->run_live_preview(std::move(rx), 1);
  EXPECT_TRUE(logs.contains("Live preview: model 'onnx' is not a loaded sonvex model"));
  EXPECT_FALSE(m->live_sink()->close());  // disconnected: the finaliser finds no sender
}

TEST(Accelerators, GpuOptionsFromDevices) {
  using engine_supervisor::DeviceInfo;
  using engine_supervisor::DeviceType;
  std::vector<DeviceInfo> devices(4);
  devices[0] = {"CPU", "", "cpu", DeviceType::Cpu, {}, 1024, 0, "cpu-key"};
  devices[1] = {"Vulkan0", "Big GPU", "vulkan", DeviceType::Gpu, {}, 17179869184ull, 1, "gpu-key"};
  devices[2] = {"iGPU", "", "vulkan", DeviceType::Igpu, {}, 1048575, 2, "igpu-key"};
  devices[3] = {"NPU", "npu", "accel", DeviceType::Accel, {}, 0, 3, "npu"};
  auto a = accelerators_from(devices);
  EXPECT_EQ(a.transcribe, (std::vector<std::string>{"auto", "cpu", "gpu"}));
  EXPECT_EQ(a.ort, (std::vector<std::string>{"cpu"}));
  ASSERT_EQ(a.gpu_devices.size(), 2u);
  EXPECT_EQ(a.gpu_devices[0].name, "Big GPU");
  EXPECT_EQ(a.gpu_devices[0].total_vram_mb, 16384u);
  EXPECT_EQ(a.gpu_devices[1].name, "iGPU");
  EXPECT_EQ(a.gpu_devices[1].total_vram_mb, 0u);
}

TEST_F(ManagerTest, ComputeDevicesAreLoggedFromAWorker) {
  auto m = make("gpu");
  velto::testing_support::LogCapture logs;
  log_compute_devices(*m);
  EXPECT_TRUE(logs.contains("sonvex initialized with 3 compute device(s): [CPU (cpu), Vulkan0 (vulkan), NPU (accel)]"));
  auto options = compute_device_options(*m);
  ASSERT_EQ(options.gpu_devices.size(), 1u);
  EXPECT_EQ(options.gpu_devices[0].name, "Fake GPU");
}

}  // namespace
}  // namespace velto::transcription
