// The notetaker with real parts: a private sound server whose null sink plays spoken audio into
// "them.wav", and a recording process killed mid-call whose meeting the next start of the real
// executable takes up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "audio_toolkit/audio/utils/wav_track.h"
#include "engine/models/parakeet/parakeet_test_model.h"
#include "models/trained_words/trained_words.h"
#include "notetaker/core/notetaker.h"
#include "notetaker/core/testing/notetaker_fixture.h"
#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_writes.h"
#include "platform/audio/pulse_host.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/credentials/credential_store.h"
#include "platform/x11_testing/x11_test_env.h"
#include "settings/settings_store.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto::notetaker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::audio::testing::read_wav;
using testing_support::read_file;

using testing_support::eventually;

// RMS over windows of `window` samples.
std::vector<double> envelope(const std::vector<float>& x, size_t window) {
  std::vector<double> out;
  for (size_t at = 0; at + window <= x.size(); at += window) {
    double sum = 0;
    for (size_t i = at; i < at + window; ++i) sum += static_cast<double>(x[i]) * x[i];
    out.push_back(std::sqrt(sum / static_cast<double>(window)));
  }
  return out;
}

// The best Pearson correlation of `needle` against `hay` over every shift of the needle.
double best_correlation(const std::vector<double>& hay, const std::vector<double>& needle) {
  double best = -1;
  for (size_t shift = 0; shift + needle.size() <= hay.size(); ++shift) {
    double ma = 0, mb = 0;
    for (size_t i = 0; i < needle.size(); ++i) {
      ma += hay[shift + i];
      mb += needle[i];
    }
    ma /= static_cast<double>(needle.size());
    mb /= static_cast<double>(needle.size());
    double cov = 0, va = 0, vb = 0;
    for (size_t i = 0; i < needle.size(); ++i) {
      const double a = hay[shift + i] - ma, b = needle[i] - mb;
      cov += a * b;
      va += a * a;
      vb += b * b;
    }
    if (va > 0 && vb > 0) best = std::max(best, cov / std::sqrt(va * vb));
  }
  return best;
}

// The float samples a WAV file being written holds so far, whatever its header says yet.
std::vector<float> float_samples_so_far(const fs::path& path) {
  auto extent = velto::audio::read_wav_data_extent(path);
  if (!extent.ok()) return {};
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(extent->data_offset));
  std::vector<float> samples(extent->present_bytes / sizeof(float));
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  samples.resize(static_cast<size_t>(in.gcount()) / sizeof(float));
  return samples;
}

TEST(NotetakerSoundServer, SpeechPlayedIntoTheSpeakersLandsInThemWav) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "pulseaudio could not start here";
  testing::NotetakerRig rig;
  auto deps = rig.deps();
  deps.audio = []() -> Result<std::shared_ptr<platform::audio::AudioHost>> {
    auto host = platform::audio::connect_pulse_host("Velto notetaker test");
    if (!host) return std::move(host).take_error();
    return std::shared_ptr<platform::audio::AudioHost>(std::move(host).value());
  };
  NotetakerSettings s;
  s.consent_acknowledged = true;
  testing_support::write_file(rig.dir.path() / "notetaker" / "settings.json", write_notetaker_settings_text(s));
  auto created = Notetaker::create(deps);
  ASSERT_TRUE(created.ok()) << created.error();
  rig.service = std::make_unique<NotetakerService>(created.value());
  auto n = created.value();

  auto speech = platform::audio::testing::make_speech_wav(rig.dir.path(), "call", "the quarterly numbers look good",
                                                           44100, 1);
  ASSERT_FALSE(speech.empty()) << "espeak-ng and sox make the speech";
  auto id = n->start_recording(std::nullopt, std::nullopt);
  ASSERT_TRUE(id.ok()) << id.error();
  auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()});
  ASSERT_EQ(played.exit_code, 0) << played.err;
  // The sound server hands the speakers' sound to the recording in its own time after the
  // player is done: a busy machine delivers the last of it later, and a stop before that cuts the
  // phrase short. Every sample the track takes is in its file at once, so the stop waits until
  // the file holds the whole phrase, the silence after it included.
  const fs::path them = n->meeting_dir(id.value()).value() / "them.wav";
  const auto source = read_wav(speech);
  const auto phrase = envelope(source.samples, 2205);
  EXPECT_TRUE(
      eventually([&] { return best_correlation(envelope(float_samples_so_far(them), 2205), phrase) > 0.9; }, 60s))
      << "the recording never held the whole phrase";
  ASSERT_TRUE(n->stop_recording().ok());

  ASSERT_TRUE(fs::exists(them));
  auto recorded = read_wav(them);
  EXPECT_EQ(recorded.channels, 1);
  EXPECT_EQ(recorded.sample_rate, 44100) << "the null sink's own rate";
  ASSERT_GE(recorded.samples.size(), source.samples.size() * 9 / 10) << "the whole phrase was recorded";
  // The recording follows the phrase's loudness, window by window (50 ms).
  const double r = best_correlation(envelope(recorded.samples, 2205), envelope(source.samples, 2205));
  EXPECT_GT(r, 0.9) << "correlation of the loudness envelopes";
  auto detail = n->store().locked([&](sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT notice FROM meetings WHERE id = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.value().c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    const bool null_notice = sqlite3_column_type(st, 0) == SQLITE_NULL;
    sqlite3_finalize(st);
    return null_notice;
  });
  EXPECT_TRUE(detail) << "both sides were recorded: no notice";
}

// Where a WAV file's header says its samples end, and how many bytes follow its header.
struct DataChunk {
  uint32_t declared = 0;
  uint64_t present = 0;
};
DataChunk data_chunk(const fs::path& path) {
  const std::string bytes = read_file(path);
  DataChunk d;
  const size_t at = bytes.find("data");
  if (at == std::string::npos || at + 8 > bytes.size()) return d;
  std::memcpy(&d.declared, bytes.data() + at + 4, 4);
  d.present = bytes.size() - (at + 8);
  return d;
}

// The file's samples start with silence (the capture's alignment) and then hold `expected`.
void expect_holds(const fs::path& path, const std::vector<float>& expected) {
  auto wav = read_wav(path);
  size_t first = 0;
  while (first < wav.samples.size() && wav.samples[first] == 0.0f) ++first;
  ASSERT_GE(wav.samples.size(), first + expected.size()) << path;
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), wav.samples.begin() + static_cast<std::ptrdiff_t>(first)))
      << path << ": the audio up to the kill, sample for sample";
}

std::string status_of(const fs::path& db_path, const std::string& id) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "(cannot open)";
  sqlite3_stmt* st = nullptr;
  std::string out = "(none)";
  if (sqlite3_prepare_v2(db, "SELECT status, error, title FROM meetings WHERE id = ?1", -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int c) {
        const unsigned char* t = sqlite3_column_text(st, c);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
      };
      out = text(0) + "|" + text(1) + "|" + text(2);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The length stored for the meeting, as the notes list and the MCP server read it; -1 without one.
int64_t duration_of(const fs::path& db_path, const std::string& id) {
  sqlite3* db = nullptr;
  int64_t out = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT duration_ms FROM meetings WHERE id = ?1", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) out = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// A recording process killed once its known audio is on disk, and what it left.
struct KilledMeeting {
  std::string id;
  size_t mic_samples = 0, system_samples = 0;
};

KilledMeeting kill_a_recording(const fs::path& root, const fs::path& data) {
  KilledMeeting k;
  const std::string out_path = (root / "child.txt").string();
  pid_t child = fork();
  if (child < 0) return k;
  if (child == 0) {
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(VELTO_RECORD_CHILD, VELTO_RECORD_CHILD, data.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool captured = eventually(
      [&] {
        std::istringstream line(read_file(out_path));
        std::string word;
        line >> word;
        if (word != "captured") return false;
        line >> k.id >> k.mic_samples >> k.system_samples;
        return !k.id.empty();
      },
      60s);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(captured) << read_file(out_path);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  if (!captured) k.id.clear();
  return k;
}

// Runs the real executable over `root` until its log shows `line` (or three minutes passed), stops
// it and returns its log and console.
std::string run_velto_until(const fs::path& root, const fs::path& data, const std::string& line,
                            std::map<std::string, std::optional<std::string>> display, bool* seen) {
  fs::create_directories(root / "run");
  std::map<std::string, std::optional<std::string>> vars = {
      {"XDG_DATA_HOME", root.string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_RUNTIME_DIR", (root / "run").string()},
      {"HOME", root.string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
      {"NO_AT_BRIDGE", "1"},
      {"PULSE_SERVER", "unix:" + (root / "no-sound-server").string()},
      {"VELTO_LOG", "debug"}};
  for (auto& [k, v] : display) vars[k] = v;
  testing_support::ChildEnvironment env(vars);
  const std::string exe = testing_support::velto_executable().string();
  const std::string console = (root / "console.txt").string();
  // Started hidden: the main window need not show for the start-up to run.
  const char* argv[] = {exe.c_str(), "--debug", "--start-hidden", nullptr};
  pid_t velto = fork();
  if (velto < 0) return "fork failed";
  if (velto == 0) {
    int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execve(exe.c_str(), const_cast<char* const*>(argv), env.envp());
    _exit(127);
  }
  auto log = [&] {
    std::error_code ec;
    return fs::exists(data / "logs" / "velto.log", ec) ? read_file(data / "logs" / "velto.log") : std::string();
  };
  // Stopped only once it is up (its signal handlers in place), so the stop is an orderly one.
  *seen = eventually(
      [&] {
        const std::string text = log();
        return text.find(line) != std::string::npos && text.find("Signal handlers registered") != std::string::npos;
      },
      // The meeting is transcribed by the engine worker first, which a loaded machine slows.
      180s);
  kill(velto, SIGTERM);
  int status = 0;
  waitpid(velto, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(console);
  return log() + read_file(console);
}

// A speech model for the next start: a synthetic parakeet file as the selected model, and the
// notetaker told to keep the audio so the test can read it back.
void install_speech_model(const fs::path& data) {
  engine_testing::ParakeetSpec spec;
  engine_testing::GgufBuilder builder;
  engine_testing::fill_parakeet_model(builder, spec);
  fs::create_directories(data / "models");
  ASSERT_TRUE(builder.write(data / "models" / "tiny-parakeet.gguf"));
  settings::SettingsStore::Options o;
  o.path = data / "settings_store.json";
  o.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
  o.auto_save_delay = 0ms;
  auto store = settings::SettingsStore::open(std::move(o));
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_TRUE(store.value()->update_settings([](settings::AppSettings& s) { s.selected_model = "tiny-parakeet"; }).ok());
  ASSERT_TRUE(store.value()->flush().ok());
  NotetakerSettings notetaker;
  notetaker.consent_acknowledged = true;
  notetaker.keep_audio = true;
  testing_support::write_file(data / "notetaker" / "settings.json", write_notetaker_settings_text(notetaker));
}

// The meeting a killed recording left is taken up by the next start: its files read back with
// the audio up to the kill, and it is transcribed into a ready note.
void expect_taken_up(const fs::path& root, std::map<std::string, std::optional<std::string>> display) {
  const fs::path data = root / "co.mervale.velto";
  fs::create_directories(data);
  KilledMeeting k = kill_a_recording(root, data);
  ASSERT_FALSE(k.id.empty());
  const fs::path meeting = data / "notetaker" / "recordings" / k.id;
  const fs::path db = data / "notetaker" / "notes.db";
  EXPECT_EQ(status_of(db, k.id), "recording|NULL|Killed call");
  // As the kill left them, the headers claim less than the files hold.
  for (const char* track : {"me.wav", "them.wav"}) {
    DataChunk d = data_chunk(meeting / track);
    EXPECT_LT(d.declared, d.present) << track;
  }
  install_speech_model(data);

  bool seen = false;
  const std::string log =
      run_velto_until(root, data, "Notetaker: " + k.id + " transcribed (", std::move(display), &seen);
  ASSERT_TRUE(seen) << log;
  EXPECT_NE(log.find("Notetaker: taking up " + k.id + " left unfinished by an earlier run"), std::string::npos);

  EXPECT_EQ(status_of(db, k.id), "ready|NULL|Killed call");
  std::vector<float> me(k.mic_samples), them(k.system_samples);
  for (size_t i = 0; i < me.size(); ++i) me[i] = 0.4f * static_cast<float>(std::cos(0.07 * static_cast<double>(i)));
  for (size_t i = 0; i < them.size(); ++i) them[i] = 0.6f * static_cast<float>(std::cos(0.03 * static_cast<double>(i)));
  expect_holds(meeting / "me.wav", me);
  expect_holds(meeting / "them.wav", them);
  int64_t longest = 0;
  for (const char* track : {"me.wav", "them.wav"}) {
    DataChunk d = data_chunk(meeting / track);
    EXPECT_EQ(d.declared, d.present) << track << ": the header now says what the file holds";
    const auto wav = read_wav(meeting / track);
    if (wav.channels > 0 && wav.sample_rate > 0)
      longest =
          std::max<int64_t>(longest, static_cast<int64_t>(wav.samples.size() / wav.channels) * 1000 / wav.sample_rate);
  }
  // The killed run never stored the call's length: it is the longer track's (1.5 s of known
  // microphone audio, after the capture's alignment).
  EXPECT_GE(longest, 1500);
  EXPECT_EQ(duration_of(db, k.id), longest);
}

TEST(NotetakerCrash, AMeetingKilledMidCallIsTakenUpByTheNextStartWithoutWindows) {
  testing_support::TempDir root;
  expect_taken_up(root.path(), {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
}

class NotetakerCrashDesktop : public x11_testing::X11Suite {};

TEST_F(NotetakerCrashDesktop, AMeetingKilledMidCallIsTakenUpByTheDesktopsCoreInitialiser) {
  testing_support::TempDir root;
  expect_taken_up(root.path(), {{"DISPLAY", display()}, {"WAYLAND_DISPLAY", std::nullopt}});
}

// The words of one speaker's lines, in order, one space apart.
std::string words_of(const std::vector<notes::TranscriptSegment>& lines, const std::string& speaker) {
  std::string out;
  for (const auto& l : lines)
    if (l.speaker == speaker)
      for (const auto& w : trained_words::words_of(l.text)) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A call left unfinished, taken up by the next start of the real executable and transcribed with
// the trained model: the user's three words, said while the other side spoke and sharing two of
// its words, stay in the note; the microphone's echo of the other side's next sentence does not.
TEST(NotetakerTakeUp, WordsSaidOverTheOtherSideStayAndTheMicrophonesEchoGoes) {
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  ASSERT_TRUE(trained_words::install_model(data));
  settings::SettingsStore::Options o;
  o.path = data / "settings_store.json";
  o.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
  o.auto_save_delay = 0ms;
  {
    auto store = settings::SettingsStore::open(std::move(o));
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE(store.value()->update_settings([](settings::AppSettings& s) { s.selected_model = trained_words::kModelId; }).ok());
    ASSERT_TRUE(store.value()->flush().ok());
  }
  NotetakerSettings notetaker;
  notetaker.consent_acknowledged = true;
  notetaker.keep_audio = true;
  testing_support::write_file(data / "notetaker" / "settings.json", write_notetaker_settings_text(notetaker));

  const std::string id = "20260305-140709-00dd";
  {
    auto store = notes::open_notes_store(data / "notetaker" / "notes.db");
    ASSERT_TRUE(store.ok()) << store.error();
    notes::fixture::FixtureNote note;
    note.id = id;
    note.title = "Left over";
    note.status = "processing";
    notes::fixture::add_note(*store.value(), note);
  }
  auto said = [&](const std::string& text) {
    const fs::path wav = platform::audio::testing::make_speech_wav(root.path(), "s" + std::to_string(text.size()), text, 16000, 1, 0.0);
    EXPECT_FALSE(wav.empty()) << text;
    return read_wav(wav).samples;
  };
  auto lay = [](std::vector<float>& track, double at, const std::vector<float>& clip, float gain) {
    for (size_t i = 0; i < clip.size(); ++i) track[static_cast<size_t>(at * 16000) + i] += gain * clip[i];
  };
  const std::string mine = "eight is morning", overlapped = "eight it the back morning three",
                    echoed = "good morning the meeting is at nine";
  std::vector<float> me(12 * 16000, 0.0f), them(12 * 16000, 0.0f);
  lay(them, 1.0, said(overlapped), 1.0f);
  lay(me, 2.14, said(mine), 1.0f);
  lay(them, 6.0, said(echoed), 1.0f);
  lay(me, 6.06, said(echoed), 0.3f);
  const fs::path meeting = data / "notetaker" / "recordings" / id;
  fs::create_directories(meeting);
  for (const auto& [name, samples] : {std::pair{"me.wav", me}, {"them.wav", them}}) {
    auto file = WavTrackFile::create(meeting / name, 16000);
    ASSERT_TRUE(file.ok()) << file.error();
    ASSERT_TRUE(file.value()->append(samples).ok());
    ASSERT_TRUE(file.value()->finalize().ok());
  }

  bool seen = false;
  const std::string log = run_velto_until(root.path(), data, "Notetaker: " + id + " transcribed (",
                                          {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, &seen);
  ASSERT_TRUE(seen) << log;
  auto store = notes::open_notes_store(data / "notetaker" / "notes.db");
  ASSERT_TRUE(store.ok()) << store.error();
  auto note = notes::load_meeting_detail(*store.value(), id);
  ASSERT_TRUE(note.ok() && note.value());
  EXPECT_EQ(note.value()->status, notes::MeetingStatus::Ready);
  EXPECT_EQ(words_of(note.value()->segments, "me"), mine);
  EXPECT_EQ(words_of(note.value()->segments, "them"), overlapped + " " + echoed);
}

}  // namespace
}  // namespace velto::notetaker
