// From a recording to a note with real parts: the fake sound server playing espeak-ng speech,
// the real engine worker (this build's executable) over the small model trained on the words of
// its vocabulary, registered as "parakeet-tdt-0.6b-v3", and the notetaker's own start, stop, live
// transcript and processing.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "engine/include/transcribe.h"
#include "engine_supervisor/supervisor.h"
#include "managers/transcription/testing/fakes.h"
#include "models/trained_words/trained_words.h"
#include "notetaker/core/notetaker.h"
#include "notetaker/core/testing/notetaker_fixture.h"
#include "notetaker/process/meeting_work.h"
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
  EXPECT_TRUE(fs::exists(n->meeting_dir(id.value()) / "me.wav"));
  EXPECT_TRUE(fs::exists(n->meeting_dir(id.value()) / "them.wav"));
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
    fs::create_directories(n->meeting_dir(id));
    fs::copy_file(speech, n->meeting_dir(id) / "me.wav");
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
    EXPECT_FALSE(fs::exists(n->meeting_dir(id)));  // transcribed, and nobody keeps audio
  }
  EXPECT_EQ(shared->current_model_id(), "tiny-dictation");
}

}  // namespace
}  // namespace velto::notetaker
