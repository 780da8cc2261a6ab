// From a recording to a note with real parts: the fake sound server playing espeak-ng speech,
// the real engine worker (this build's executable) over the small model trained on the words of
// its vocabulary, registered as "parakeet-tdt-0.6b-v3", and the notetaker's own start, stop, live
// transcript and processing.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "engine/include/transcribe.h"
#include "engine_supervisor/supervisor.h"
#include "managers/transcription/testing/fakes.h"
#include "models/trained_words/trained_words.h"
#include "notetaker/core/notetaker.h"
#include "notetaker/core/testing/notetaker_fixture.h"
#include "notetaker/process/meeting_work.h"
#include "notetaker/process/testing/live_rig.h"
#include "notetaker/process/testing/scripted_speech.h"
#include "notetaker/speech_regions/speech_regions.h"
#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_writes.h"
#include "platform/audio/speech_fixture.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace velto::notetaker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using notes::TranscriptSegment;
using testing::eventually;

// The engine's own text for these samples, straight from the model file.
std::string engine_text(const fs::path& model, const std::vector<float>& samples) {
  transcribe_model* m = nullptr;
  transcribe_session* session = nullptr;
  EXPECT_EQ(transcribe_model_load_file(model.c_str(), nullptr, &m), TRANSCRIBE_OK);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  EXPECT_EQ(transcribe_session_init(m, &sp, &session), TRANSCRIBE_OK);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  EXPECT_EQ(transcribe_run(session, samples.data(), static_cast<int32_t>(samples.size()), &rp), TRANSCRIBE_OK);
  std::string text = transcribe_full_text(session);
  transcribe_session_free(session);
  transcribe_model_free(m);
  const auto b = text.find_first_not_of(" \t\n");
  const auto e = text.find_last_not_of(" \t\n");
  return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

class MeetingToNote : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"parakeet-tdt-0.6b-v3", "tiny-dictation"}) {
      transcription::ModelRecord r;
      r.id = id;
      r.name = id;
      r.engine_type = transcription::EngineType::TranscribeCpp;  // a GGUF file: the worker runs it
      r.is_downloaded = true;
      catalog_->add(r, model_);
    }
  }

  // A manager over the real worker of this build, as the application makes one.
  std::shared_ptr<transcription::TranscriptionManager> manager() {
    transcription::ManagerDeps d;
    d.models = catalog_;
    d.settings = [] {
      settings::AppSettings s;
      s.selected_model = "tiny-dictation";
      return s;
    };
    d.quiet = true;
    d.start_idle_watcher = false;
    d.spawn_supervisor = [] {
      engine_supervisor::SupervisorConfig c;
      c.launch.executable = testing_support::velto_executable();
      return engine_supervisor::spawn_engine_supervisor(c);
    };
    return transcription::TranscriptionManager::create(std::move(d));
  }

  std::shared_ptr<VeltoMeetingWork> work(std::shared_ptr<transcription::TranscriptionManager> shared) {
    MeetingWorkParts parts;
    parts.speech = std::make_shared<ManagerSpeech>(shared);
    parts.live_speech = [this]() -> std::shared_ptr<MeetingSpeech> { return std::make_shared<ManagerSpeech>(manager()); };
    return std::make_shared<VeltoMeetingWork>(std::move(parts));
  }

  std::shared_ptr<Notetaker> open(testing::NotetakerRig& rig, std::shared_ptr<MeetingWork> w, bool keep_audio) {
    NotetakerSettings s;
    s.consent_acknowledged = true;
    s.keep_audio = keep_audio;
    testing_support::write_file(rig.dir.path() / "notetaker" / "settings.json", write_notetaker_settings_text(s));
    NotetakerDeps deps = rig.deps();
    deps.work = std::move(w);
    auto created = Notetaker::create(std::move(deps));
    EXPECT_TRUE(created.ok());
    if (!created.ok()) return nullptr;
    rig.service = std::make_unique<NotetakerService>(created.value());
    return created.value();
  }

  static std::string status_of(Notetaker& n, const std::string& id) {
    auto d = notes::load_meeting_detail(n.store(), id);
    return d.ok() && d.value() ? std::string(notes::meeting_status_name(d.value()->status)) : "(none)";
  }

  // The lines the engine makes of a track's speech regions, as the full pass cuts them.
  std::vector<TranscriptSegment> expected_lines(const fs::path& wav, const std::string& speaker) {
    auto samples = read_meeting_wav(wav);
    EXPECT_TRUE(samples.ok());
    std::vector<TranscriptSegment> out;
    for (const SpeechRegion& r : find_speech_regions(samples.value())) {
      std::vector<float> chunk(samples.value().begin() + static_cast<std::ptrdiff_t>(r.start),
                               samples.value().begin() + static_cast<std::ptrdiff_t>(r.end));
      std::string text = engine_text(model_, chunk);
      if (!text.empty())
        out.push_back({speaker, static_cast<int64_t>(r.start * 1000 / 16000), static_cast<int64_t>(r.end * 1000 / 16000), text});
    }
    return out;
  }

  testing_support::TempDir root_;
  fs::path model_ = trained_words::model_file();
  std::shared_ptr<transcription::testing::FakeCatalog> catalog_ = std::make_shared<transcription::testing::FakeCatalog>();
};

std::string lines_text(const std::vector<TranscriptSegment>& lines) {
  std::string out;
  for (const auto& l : lines) out += l.speaker + "@" + std::to_string(l.start_ms) + "-" + std::to_string(l.end_ms) + " " + l.text + "\n";
  return out;
}

// The words of one speaker's lines, in order, one space apart.
std::string words_of(const std::vector<TranscriptSegment>& lines, const std::string& speaker) {
  std::string out;
  for (const auto& l : lines) {
    if (l.speaker != speaker) continue;
    std::istringstream words(l.text);
    for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
  }
  return out;
}

TEST_F(MeetingToNote, ARecordedCallBecomesAReadyNoteFromItsLiveTranscript) {
  const std::string mine = "please call me back tomorrow", theirs = "good morning the meeting is at nine";
  // A second and a half of silence after the words, more than the live pass needs after a region
  // to take it: the pass finds each track's words in the queued samples, however soon it runs.
  auto me = platform::audio::testing::make_speech_wav(root_.path(), "me", mine, 48000, 1, 1.5);
  auto them = platform::audio::testing::make_speech_wav(root_.path(), "them", theirs, 44100, 2, 1.5);
  ASSERT_FALSE(me.empty());
  ASSERT_FALSE(them.empty());
  testing::NotetakerRig rig;
  auto shared = manager();
  auto n = open(rig, work(shared), /*keep_audio=*/true);
  ASSERT_TRUE(n);
  testing_support::LogCapture log;

  auto id = n->start_recording("Standup", std::nullopt);
  ASSERT_TRUE(id.ok()) << id.error();
  rig.host->queue_input(rig.mic, platform::audio::testing::read_wav(me).samples);
  // The far side answers four seconds later, as a call goes.
  auto them_samples = platform::audio::testing::read_wav(them).samples;
  them_samples.insert(them_samples.begin(), size_t{44100} * 2 * 4, 0.0f);
  rig.host->queue_input(rig.speakers, them_samples);
  ASSERT_TRUE(rig.host->wait_drained(rig.mic));
  ASSERT_TRUE(rig.host->wait_drained(rig.speakers));
  // The live engine is loaded (the thread then sleeps on the clock); 30 s later a pass runs.
  auto logged = [&](const std::string& text) {
    for (const auto& l : log.lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return logged("Notetaker live: parakeet-tdt-0.6b-v3 ready in"); }, 60s));
  ASSERT_TRUE(eventually([&] { return rig.clock->sleepers() >= 1; }, 60s));
  rig.clock->advance(30s);
  ASSERT_TRUE(eventually([&] { return !rig.events->payloads("notetaker-live-segment").empty(); }, 60s));
  const auto live = rig.events->payloads("notetaker-live-segment");

  ASSERT_TRUE(n->stop_recording().ok());
  ASSERT_TRUE(eventually([&] { return status_of(*n, id.value()) == "ready"; }, 120s)) << status_of(*n, id.value());
  auto note = notes::load_meeting_detail(*&n->store(), id.value());
  ASSERT_TRUE(note.ok() && note.value());
  const auto& lines = note.value()->segments;
  // Both sides spoke, each track's words are its speaker's lines, the note holds what the live pass
  // announced, and nothing was transcribed again: the shared manager never loaded a model.
  std::set<std::string> speakers;
  for (const auto& l : lines) {
    speakers.insert(l.speaker);
    EXPECT_FALSE(l.text.empty());
  }
  EXPECT_EQ(speakers, (std::set<std::string>{"me", "them"})) << lines_text(lines);
  EXPECT_EQ(words_of(lines, "me"), mine) << lines_text(lines);
  EXPECT_EQ(words_of(lines, "them"), theirs) << lines_text(lines);
  // The live pass announced each track's words, and every line it announced is in the note as it
  // was announced.
  ASSERT_FALSE(live.empty());
  std::vector<TranscriptSegment> announced;
  for (const auto& seg : live[0]["segments"])
    announced.push_back({seg["speaker"].get<std::string>(), 0, 0, seg["text"].get<std::string>()});
  EXPECT_EQ(words_of(announced, "me"), mine) << live[0].dump();
  EXPECT_EQ(words_of(announced, "them"), theirs) << live[0].dump();
  for (const auto& seg : live[0]["segments"]) {
    const bool stored = std::any_of(lines.begin(), lines.end(), [&](const TranscriptSegment& l) {
      return l.speaker == seg["speaker"] && l.start_ms == seg["start_ms"] && l.end_ms == seg["end_ms"] && l.text == seg["text"];
    });
    EXPECT_TRUE(stored) << seg.dump() << "\n" << lines_text(lines);
  }
  EXPECT_FALSE(shared->current_model_id().has_value());
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("live transcript unusable"), std::string::npos) << l;
  // Audio kept, as the settings ask.
  EXPECT_TRUE(fs::exists(n->meeting_dir(id.value()).value() / "me.wav"));
  EXPECT_TRUE(fs::exists(n->meeting_dir(id.value()).value() / "them.wav"));
}

TEST_F(MeetingToNote, TwoLeftoverMeetingsAreTranscribedInTurnAndTheDictationModelComesBack) {
  const std::string spoken = "please send me the note";
  auto speech = platform::audio::testing::make_speech_wav(root_.path(), "speech", spoken, 16000, 1);
  ASSERT_FALSE(speech.empty());
  testing::NotetakerRig rig;
  auto shared = manager();
  Status loaded = shared->load_model("tiny-dictation");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto n = open(rig, work(shared), /*keep_audio=*/false);
  ASSERT_TRUE(n);
  const std::vector<std::string> ids = {"20260305-140709-00aa", "20260305-140709-00bb"};
  for (const auto& id : ids) {
    notes::fixture::FixtureNote note;
    note.id = id;
    note.title = "Left over";
    note.status = "processing";
    notes::fixture::add_note(n->store(), note);
    fs::create_directories(n->meeting_dir(id).value());
    fs::copy_file(speech, n->meeting_dir(id).value() / "me.wav");
  }
  const auto expected = expected_lines(speech, "me");
  ASSERT_EQ(words_of(expected, "me"), spoken) << lines_text(expected);

  n->recover_meetings();
  ASSERT_TRUE(eventually([&] { return n->status().processing.empty(); }, 120s));
  for (const auto& id : ids) {
    EXPECT_EQ(status_of(*n, id), "ready");
    auto note = notes::load_meeting_detail(n->store(), id);
    ASSERT_TRUE(note.ok() && note.value());
    EXPECT_EQ(lines_text(note.value()->segments), lines_text(expected));
    EXPECT_FALSE(fs::exists(n->meeting_dir(id).value()));  // transcribed, and nobody keeps audio
  }
  EXPECT_EQ(shared->current_model_id(), "tiny-dictation");
}

// The meeting's speech engine, in this process: the trained model hears every region.
class TrainedSpeech final : public MeetingSpeech {
 public:
  Result<std::string> choose_model(MeetingLanguage) override { return std::string(trained_words::kModelId); }
  std::optional<std::string> loaded_model() override { return std::string(trained_words::kModelId); }
  Status load_model(const std::string&) override { return {}; }
  Result<std::string> transcribe(std::vector<float> samples) override { return trained_words::transcribe(samples); }
};

// Spoken sentences, each once per test binary: espeak-ng without padding, at 16 kHz.
const std::vector<float>& spoken(const std::string& text) {
  static std::mutex mu;
  static std::map<std::string, std::vector<float>> made;
  static testing_support::TempDir dir;
  std::lock_guard lock(mu);
  auto it = made.find(text);
  if (it != made.end()) return it->second;
  const fs::path wav = platform::audio::testing::make_speech_wav(dir.path(), "s" + std::to_string(made.size()), text, 16000, 1, 0.0);
  EXPECT_FALSE(wav.empty()) << text;
  return made[text] = wav.empty() ? std::vector<float>() : platform::audio::testing::read_wav(wav).samples;
}

double seconds_of(const std::string& text) { return static_cast<double>(spoken(text).size()) / 16000.0; }

// A track of `seconds` with the sentences said at their times, mixed in.
struct Said {
  double at;
  std::string text;
  float gain = 1.0f;
};
std::vector<float> track(double seconds, const std::vector<Said>& said) {
  std::vector<float> out(static_cast<size_t>(seconds * 16000), 0.0f);
  for (const Said& s : said) {
    const auto& clip = spoken(s.text);
    const size_t from = static_cast<size_t>(s.at * 16000);
    for (size_t i = 0; i < clip.size() && from + i < out.size(); ++i) out[from + i] += s.gain * clip[i];
  }
  return out;
}

std::string words_said(const std::vector<Said>& said) {
  std::string out;
  for (const Said& s : said) out += (out.empty() ? "" : " ") + s.text;
  return out;
}

// Sentences one after another with pauses of 300 ms from `at`, `rounds` times over: a region
// of more than 25 s for five rounds, which the region finder splits at its quietest frame.
std::vector<Said> monologue(double at, int rounds) {
  std::vector<Said> out;
  for (int i = 0; i < rounds; ++i)
    for (const char* text : {"please call me back tomorrow", "send the note today", "good morning the meeting is at nine"}) {
      out.push_back({at, text});
      at += seconds_of(text) + 0.3;
    }
  return out;
}

// Where the last sentence said ends.
double end_of(const std::vector<Said>& said) { return said.back().at + seconds_of(said.back().text); }

// Each kind of seam the meeting's live transcript cuts its tracks at, with speech laid across it:
// a pass comes at `pass_at` seconds of audio (the rest follows, then the stop's final pass). A
// "them" line early in each track tells the test the pass has run. Every sentence said is in the
// note, each once, under its speaker; an echo of the other side is not.
TEST(MeetingSeams, EverySentenceLaidAcrossASeamOfTheLiveTranscriptIsKept) {
  const std::string a = "please call me back tomorrow", b = "send the note today", c = "good morning the meeting is at nine";
  const Said marker{0.5, "call three six"};
  struct Case {
    const char* what;
    std::vector<Said> me, them;
    double pass_at;
    double seconds;
    std::vector<Said> echo;  // said by "them", heard again by the microphone: not "me" lines
  };
  const double la = seconds_of(a), lb = seconds_of(b);
  const std::vector<Case> cases = {
      {"a pass in the middle of a sentence", {{5, a}}, {marker}, 5 + la / 2, 12},
      {"a pass 300 ms after a sentence, too soon to take it", {{5, a}, {5 + la + 0.9, b}}, {marker}, 5 + la + 0.3, 14},
      {"a pass 700 ms after a sentence, the next one said 100 ms after the pass", {{5, a}, {5 + la + 0.8, b}},
       {marker}, 5 + la + 0.7, 14},
      {"a pass 300 ms into a sentence, nothing before it", {{8, a}}, {marker}, 8.3, 14},
      {"a pass 50 ms before a sentence", {{8, a}}, {marker}, 7.95, 14},
      {"a pass between two words of a sentence said slowly", {{5, "please call me"}, {5 + seconds_of("please call me") + 0.5, "back tomorrow"}},
       {marker}, 5 + seconds_of("please call me") + 0.25, 14},
      {"the stop 100 ms after the last word", {{5, a}, {10, b}}, {marker}, 8, 10 + lb + 0.1},
      // Both speak at once and share two of three words, the way the call's note lost a line.
      {"words said over the other side's", {{11.14, "eight is morning"}}, {marker, {10, "eight it the back morning three"}},
       16, 20},
      {"an echo of the other side", {{5, b}}, {marker}, 16, 20, {{10, c}}},
      // More than 25 s of speech with short pauses: the region is split at its quietest frame.
      {"a sentence across the split of a long region", monologue(4, 5), {marker}, 3, end_of(monologue(4, 5)) + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LiveRigOf<TrainedSpeech> r;
    r.args.mic_feed->sample_rate = 16000;
    std::vector<Said> them = c.them;
    them.insert(them.end(), c.echo.begin(), c.echo.end());
    std::vector<float> me = track(c.seconds, c.me), other = track(c.seconds, them);
    // The microphone hears the speakers a little late and quieter.
    for (const Said& e : c.echo) {
      const std::vector<float> heard = track(c.seconds, {{e.at + 0.06, e.text, 0.3f}});
      for (size_t i = 0; i < me.size(); ++i) me[i] += heard[i];
    }
    r.start();
    ASSERT_TRUE(eventually([&] { return r.args.mic_feed->active.load() && r.args.system_feed->active.load(); }));
    const size_t cut = static_cast<size_t>(c.pass_at * 16000);
    r.args.mic_feed->push(std::vector<float>(me.begin(), me.begin() + static_cast<std::ptrdiff_t>(cut)));
    r.args.system_feed->push(std::vector<float>(other.begin(), other.begin() + static_cast<std::ptrdiff_t>(cut)));
    r.pass(60s);
    ASSERT_FALSE(r.rig.events->payloads(kLiveSegmentEvent).empty()) << "the pass did not run";
    r.args.mic_feed->push(std::vector<float>(me.begin() + static_cast<std::ptrdiff_t>(cut), me.end()));
    r.args.system_feed->push(std::vector<float>(other.begin() + static_cast<std::ptrdiff_t>(cut), other.end()));
    auto lines = r.finish();
    ASSERT_TRUE(lines.ok()) << lines.error();
    EXPECT_EQ(words_of(lines.value(), "me"), words_said(c.me)) << lines_text(lines.value());
    EXPECT_EQ(words_of(lines.value(), "them"), words_said(them)) << lines_text(lines.value());
  }
}

// The full pass after a meeting cuts each track into regions, splits the long ones and drops the
// microphone's echoes: a meeting left over with speech across those seams keeps every sentence.
TEST_F(MeetingToNote, EverySentenceOfALeftOverMeetingIsKeptByTheFullPass) {
  const std::string c = "good morning the meeting is at nine";
  // Over 25 s of speech with pauses of 300 ms: one region, split at its quietest frame.
  std::vector<Said> mine = monologue(1, 5);
  const double at = end_of(mine);
  // Then words said over the other side's, and the other side heard again by the microphone.
  mine.push_back({at + 6.14, "eight is morning"});
  const std::vector<Said> theirs = {{at + 5, "eight it the back morning three"}, {at + 12, c}};
  const double seconds = at + 18;
  std::vector<float> me = track(seconds, mine);
  const std::vector<float> echo = track(seconds, {{at + 12.06, c, 0.3f}});
  for (size_t i = 0; i < me.size(); ++i) me[i] += echo[i];
  const auto regions = find_speech_regions(me);
  ASSERT_EQ(regions.size(), 4u);
  EXPECT_LT(regions[1].start, static_cast<size_t>(at * 16000)) << "the long region is split";

  testing::NotetakerRig rig;
  auto n = open(rig, std::make_shared<VeltoMeetingWork>(MeetingWorkParts{std::make_shared<TrainedSpeech>(), nullptr, nullptr}),
                /*keep_audio=*/true);
  ASSERT_TRUE(n);
  const std::string id = "20260305-140709-00cc";
  notes::fixture::FixtureNote note;
  note.id = id;
  note.title = "Left over";
  note.status = "processing";
  notes::fixture::add_note(n->store(), note);
  fs::create_directories(n->meeting_dir(id).value());
  for (const auto& [name, samples] : {std::pair{"me.wav", me}, {"them.wav", track(seconds, theirs)}}) {
    auto file = WavTrackFile::create(n->meeting_dir(id).value() / name, 16000);
    ASSERT_TRUE(file.ok()) << file.error();
    ASSERT_TRUE(file.value()->append(samples).ok());
    ASSERT_TRUE(file.value()->finalize().ok());
  }
  n->recover_meetings();
  ASSERT_TRUE(eventually([&] { return n->status().processing.empty(); }, 120s));
  ASSERT_EQ(status_of(*n, id), "ready");
  auto stored = notes::load_meeting_detail(n->store(), id);
  ASSERT_TRUE(stored.ok() && stored.value());
  EXPECT_EQ(words_of(stored.value()->segments, "me"), words_said(mine)) << lines_text(stored.value()->segments);
  EXPECT_EQ(words_of(stored.value()->segments, "them"), words_said(theirs)) << lines_text(stored.value()->segments);
}

}  // namespace
}  // namespace velto::notetaker
