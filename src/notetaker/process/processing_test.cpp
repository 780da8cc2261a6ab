// Processing after a meeting, on a notetaker over a temporary folder, with a scripted speech
// manager: outcomes, stored lines, the audio folder, model switches and the panel.
#include "notetaker/process/processing.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "notetaker/core/meeting_wav.h"
#include "notetaker/core/notetaker.h"
#include "notetaker/core/testing/notetaker_fixture.h"
#include "notetaker/process/meeting_track.h"
#include "notetaker/process/meeting_work.h"
#include "notetaker/process/testing/scripted_speech.h"
#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_writes.h"
#include "notetaker/store/sqlite_handle.h"
#include "support/log_capture.h"

namespace velto::notetaker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using notes::TranscriptSegment;
using testing::ScriptedSpeech;
using testing::write_track;
using testing::eventually;
using testing::text_of;

struct ProcessRig {
  explicit ProcessRig(NotetakerSettings settings = {}) {
    settings.consent_acknowledged = true;
    testing_support::write_file(rig.dir.path() / "notetaker" / "settings.json", write_notetaker_settings_text(settings));
    NotetakerDeps deps = rig.deps();
    deps.work = work;
    auto created = Notetaker::create(std::move(deps));
    EXPECT_TRUE(created.ok()) << created.error();
    n = created.value();
    rig.service = std::make_unique<NotetakerService>(n);
  }

  // A meeting left "processing" with its tracks, as an earlier run leaves it.
  void add_meeting(const std::string& id, bool them = true) {
    notes::fixture::FixtureNote note;
    note.id = id;
    note.title = "Call " + id;
    note.status = "processing";
    notes::fixture::add_note(n->store(), note);
    write_track(n->meeting_dir(id).value() / "me.wav", 8, {{3.99, 5.49}});
    if (them) write_track(n->meeting_dir(id).value() / "them.wav", 8, {{0.99, 1.98}, {6.0, 6.99}});
  }
  bool process_leftovers() {
    n->recover_meetings();
    return eventually([&] { return n->status().processing.empty(); });
  }
  std::string status(const std::string& id) {
    return n->store().locked([&](sqlite3* db) {
      auto stmt = notes::Statement::prepare(db, "SELECT status, error FROM meetings WHERE id = ?1");
      (void)stmt->bind_text(1, id);
      (void)stmt->step();
      return stmt->column_text(0) + "|" + stmt->column_optional_text(1).value_or("NULL");
    });
  }
  std::vector<TranscriptSegment> lines(const std::string& id) {
    auto detail = notes::load_meeting_detail(n->store(), id);
    return detail.ok() && detail.value() ? detail.value()->segments : std::vector<TranscriptSegment>{};
  }

  testing::NotetakerRig rig;
  std::shared_ptr<ScriptedSpeech> speech = std::make_shared<ScriptedSpeech>();
  std::shared_ptr<VeltoMeetingWork> work = std::make_shared<VeltoMeetingWork>(MeetingWorkParts{speech, nullptr, nullptr});
  std::shared_ptr<Notetaker> n;
};

TEST(MeetingWav, ReadsEveryFormatAsSixteenKilohertzMono) {
  testing_support::TempDir dir;
  auto write = [&](const std::string& name, int rate, int channels, int format, const std::vector<float>& interleaved) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | format;
    const fs::path p = dir.path() / name;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    EXPECT_TRUE(f) << sf_strerror(nullptr);
    sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size()) / channels);
    sf_close(f);
    return p;
  };
  // Integer samples are scaled by 2^(bits-1): 0.5 survives a 16-bit file exactly.
  auto pcm16 = read_meeting_wav(write("pcm16.wav", 16000, 1, SF_FORMAT_PCM_16, std::vector<float>(1000, 0.5f)));
  ASSERT_TRUE(pcm16.ok()) << pcm16.error();
  EXPECT_EQ(pcm16.value(), std::vector<float>(1000, 0.5f));
  // Channels are averaged.
  std::vector<float> stereo;
  for (int i = 0; i < 800; ++i) stereo.insert(stereo.end(), {0.25f, 0.75f});
  auto mixed = read_meeting_wav(write("stereo.wav", 16000, 2, SF_FORMAT_FLOAT, stereo));
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed.value(), std::vector<float>(800, 0.5f));
  // 48 kHz: a third as many samples in whole 30 ms frames, the tone's level kept through the
  // middle and its tail flushed.
  std::vector<float> tone(48000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 300.0 * i / 48000));
  auto resampled = read_meeting_wav(write("tone48.wav", 48000, 1, SF_FORMAT_FLOAT, tone));
  ASSERT_TRUE(resampled.ok());
  EXPECT_EQ(resampled.value().size() % 480, 0u);
  EXPECT_GE(resampled.value().size(), 16000u);
  EXPECT_LT(resampled.value().size(), 16000u + 2 * 480 + 1024);
  double energy = 0;
  for (size_t i = 4000; i < 12000; ++i) energy += resampled.value()[i] * resampled.value()[i];
  EXPECT_NEAR(std::sqrt(energy / 8000), 0.5 / std::sqrt(2.0), 0.01);
  // Not a WAV file: the reader's error names the file.
  testing_support::write_file(dir.path() / "bad.wav", "RIFF nonsense");
  auto bad = read_meeting_wav(dir.path() / "bad.wav");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("bad.wav"), std::string::npos);
  // A track that holds less than its header gives is not taken for the whole call.
  const fs::path cut = write("cut.wav", 16000, 1, SF_FORMAT_PCM_16, std::vector<float>(1000, 0.5f));
  fs::resize_file(cut, fs::file_size(cut) - 800);
  auto short_track = read_meeting_wav(cut);
  ASSERT_FALSE(short_track.ok()) << short_track->size() << " samples read";
  EXPECT_EQ(short_track.error(),
            cut.string() + ": the file is truncated: its header gives 2000 bytes of samples, the file holds 1200");
}

// Interleaved samples written in `format` (floats as they are).
fs::path write_samples(const fs::path& path, int rate, int channels, const std::vector<float>& interleaved,
                       int format = SF_FORMAT_FLOAT) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_TRUE(f) << sf_strerror(nullptr);
  sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size()) / channels);
  sf_close(f);
  return path;
}

// A WAV of `channels` channels at `rate`: a 440 Hz tone over each [from, to) second range in the
// first channel, at half its level in the others (so averaging them matters), silence elsewhere.
fs::path write_meeting_track(const fs::path& path, int rate, int channels, int format, double seconds,
                             const std::vector<std::pair<double, double>>& tones) {
  fs::create_directories(path.parent_path());
  std::vector<float> interleaved(static_cast<size_t>(seconds * rate) * static_cast<size_t>(channels), 0.0f);
  for (auto [from, to] : tones)
    for (size_t i = static_cast<size_t>(from * rate); i < static_cast<size_t>(to * rate); ++i)
      for (int c = 0; c < channels; ++c)
        interleaved[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
            (c == 0 ? 0.3f : 0.15f) * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / rate));
  return write_samples(path, rate, channels, interleaved, format);
}

// Every interleaved sample of a file, as libsndfile gives them.
std::vector<float> read_whole_file(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> out(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, out.data(), info.frames);
  sf_close(f);
  return out;
}

// A float track with runs of NaN and infinite samples, at 16 kHz and at 48 kHz in stereo (where
// the resampler would spread one over its whole block): the track reads as the same track with
// silence in their place, every sample finite, and the scan says how many there were.
TEST(MeetingWav, NanAndInfiniteSamplesAreReadAsSilence) {
  testing_support::TempDir dir;
  const std::vector<std::pair<double, double>> tones = {{0.5, 1.7}, {2.2, 2.9}};
  for (const auto& [rate, channels] : {std::pair{16000, 1}, {48000, 2}}) {
    SCOPED_TRACE(::testing::Message() << rate << " Hz, " << channels << " channels");
    const fs::path clean = write_meeting_track(dir.path() / "clean.wav", rate, channels, SF_FORMAT_FLOAT, 3.3, tones);
    auto samples = read_whole_file(clean);
    ASSERT_FALSE(samples.empty());
    std::vector<float> faulty = samples;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    size_t bad = 0;
    // 50 ms of each kind inside the first tone, and one sample alone in the second.
    for (const auto& [at, value] : {std::pair{0.8, nan}, {1.0, inf}, {1.2, -inf}})
      for (size_t i = static_cast<size_t>(at * rate) * channels; i < static_cast<size_t>((at + 0.05) * rate) * channels; ++i, ++bad)
        faulty[i] = value;
    faulty[static_cast<size_t>(2.5 * rate) * channels] = nan;
    ++bad;
    const fs::path path = write_samples(dir.path() / "faulty.wav", rate, channels, faulty);
    for (size_t i = 0; i < faulty.size(); ++i)
      if (!std::isfinite(faulty[i])) samples[i] = 0.0f;
    const fs::path silenced = write_samples(dir.path() / "silenced.wav", rate, channels, samples);
    const auto got = read_meeting_wav(path), expected = read_meeting_wav(silenced);
    ASSERT_TRUE(got.ok() && expected.ok());
    EXPECT_TRUE(std::all_of(got->begin(), got->end(), [](float x) { return std::isfinite(x); }));
    EXPECT_EQ(*got, *expected);
    testing_support::LogCapture log;
    auto scan = scan_meeting_track(path);
    ASSERT_TRUE(scan.ok()) << scan.error();
    EXPECT_TRUE(log.contains(fmt::format("Notetaker: {} holds {} NaN or infinite samples; they are taken as silence",
                                         path.string(), bad)))
        << bad;
  }
}

// Read a block at a time, however small, a track has the samples read_meeting_wav gives it
// read whole: the same scaling, channel average and resampling with its tail.
TEST(MeetingWav, ReadABlockAtATimeATrackHasTheSamplesOfTheWholeRead) {
  testing_support::TempDir dir;
  const std::vector<std::pair<double, double>> tones = {{0.5, 1.7}, {2.2, 2.9}};
  const fs::path files[] = {
      write_meeting_track(dir.path() / "16k.wav", 16000, 1, SF_FORMAT_PCM_16, 3.3, tones),
      write_meeting_track(dir.path() / "44k-stereo.wav", 44100, 2, SF_FORMAT_PCM_16, 3.3, tones),
      write_meeting_track(dir.path() / "48k-float.wav", 48000, 1, SF_FORMAT_FLOAT, 3.3, tones),
      write_meeting_track(dir.path() / "22k-three.wav", 22050, 3, SF_FORMAT_PCM_24, 3.3, tones),
  };
  for (const fs::path& file : files) {
    const auto whole = read_meeting_wav(file);
    ASSERT_TRUE(whole.ok()) << whole.error();
    ASSERT_GT(whole->size(), 3u * 16000);
    for (const size_t block : {1u, 37u, 480u, 4096u, 1000000u}) {
      SCOPED_TRACE(::testing::Message() << file.filename() << ", blocks of " << block << " frames");
      auto source = MeetingTrackSource::open(file, block);
      ASSERT_TRUE(source.ok()) << source.error();
      auto read = audio::read_all(**source);
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, *whole);
    }
  }
}

// The full pass reads each track twice, never whole: the lines it stores are those of the
// tracks read whole (the same regions, each heard with the same samples), here for a 44.1 kHz
// stereo microphone and a 48 kHz system track.
TEST(Processing, AFullPassOverTracksReadAsItGoesHasTheLinesOfTheWholeTracks) {
  ProcessRig r;
  const std::string id = "20260305-140709-0009";
  notes::fixture::FixtureNote note;
  note.id = id;
  note.status = "processing";
  notes::fixture::add_note(r.n->store(), note);
  const fs::path me =
      write_meeting_track(r.n->meeting_dir(id).value() / "me.wav", 44100, 2, SF_FORMAT_PCM_16, 40, {{1.01, 3.5}, {9.0, 38.0}});
  const fs::path them = write_meeting_track(r.n->meeting_dir(id).value() / "them.wav", 48000, 1, SF_FORMAT_FLOAT, 40,
                                            {{4.0, 6.03}, {12.5, 13.1}, {30.0, 31.0}});
  r.speech->checksum = true;

  // The reference: both tracks read whole, as the pass read them before.
  ScriptedSpeech whole;
  whole.checksum = true;
  const auto me_samples = read_meeting_wav(me), them_samples = read_meeting_wav(them);
  ASSERT_TRUE(me_samples.ok() && them_samples.ok());
  PassProgress progress;
  const TrackTranscript them_track = transcribe_speaker_track(whole, them_samples.value(), "them", progress);
  const TrackTranscript me_track = transcribe_speaker_track(whole, me_samples.value(), "me", progress);
  TrackLoudness me_loudness, them_loudness;
  me_loudness.append(me_samples.value());
  them_loudness.append(them_samples.value());
  const EchoAudio audio{me_loudness, them_loudness};
  std::vector<TranscriptSegment> expected = drop_echoed_segments(me_track.segments, them_track.segments, &audio);
  expected.insert(expected.end(), them_track.segments.begin(), them_track.segments.end());
  sort_segments(expected);
  ASSERT_EQ(expected.size(), 6u) << text_of(expected) << ": a long run of speech is split in two";

  ASSERT_TRUE(r.process_leftovers());
  EXPECT_EQ(r.status(id), "ready|NULL");
  const std::vector<TranscriptSegment> lines = r.lines(id);
  EXPECT_EQ(text_of(lines), text_of(expected));
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].text, expected[i].text) << i;
}

// A track read through a window a chunk at a time, the chunks' edges on the regions' edges too,
// gives the lines of the track held whole, and the window holds about a region at a time: ten
// minutes of track, of which it held little more than its longest region.
TEST(SpeakerTrack, ATrackReadAsItGoesHasTheLinesOfTheWholeTrackAndIsHeldARegionAtATime) {
  testing_support::TempDir dir;
  std::vector<std::pair<double, double>> tones;
  for (int i = 0; i < 20; ++i) tones.emplace_back(i * 30.0 + 1.0, i * 30.0 + 3.0 + (i % 4) * 6.0);
  const fs::path track = write_meeting_track(dir.path() / "me.wav", 16000, 1, SF_FORMAT_PCM_16, 600, tones);
  const auto samples = read_meeting_wav(track);
  ASSERT_TRUE(samples.ok());
  const std::vector<SpeechRegion> regions = find_speech_regions(samples.value());
  ASSERT_EQ(regions.size(), 20u);
  ScriptedSpeech whole;
  whole.checksum = true;
  PassProgress progress;
  const std::string expected = [&] {
    std::string out;
    for (const auto& line : transcribe_speaker_track(whole, samples.value(), "me", progress).segments)
      out += text_of({line}) + line.text + "|";
    return out;
  }();
  std::vector<size_t> chunks = {480, 4801, audio::SampleWindow::kChunk};
  for (const SpeechRegion& region : std::vector<SpeechRegion>(regions.begin(), regions.begin() + 3))
    chunks.insert(chunks.end(), {region.start, region.end});
  size_t longest = 0;
  for (const SpeechRegion& region : regions) longest = std::max(longest, region.end - region.start);
  for (const size_t chunk : chunks) {
    SCOPED_TRACE(::testing::Message() << "chunks of " << chunk);
    ScriptedSpeech speech;
    speech.checksum = true;
    auto source = MeetingTrackSource::open(track);
    ASSERT_TRUE(source.ok());
    audio::SampleWindow window(**source, chunk);
    PassProgress p;
    const TrackTranscript got = transcribe_speaker_track(speech, window, regions, "me", p);
    std::string text;
    for (const auto& line : got.segments) text += text_of({line}) + line.text + "|";
    EXPECT_EQ(text, expected);
    EXPECT_FALSE(got.unread);
    // The whole track would be 38 MB.
    EXPECT_LE(window.peak_held_bytes(), 4 * (longest + 2 * chunk) * sizeof(float));
  }
}

// Speech at the start, the middle and the end of twenty minutes: the window holds about a region
// at a time, never the ten minutes of silence before the next one (which would be 38 MB).
TEST(SpeakerTrack, TheSilenceBetweenRegionsIsReadPastNotHeld) {
  testing_support::TempDir dir;
  const std::vector<std::pair<double, double>> tones = {{1.0, 4.0}, {600.0, 603.0}, {1195.0, 1198.0}};
  const fs::path track = write_meeting_track(dir.path() / "me.wav", 16000, 1, SF_FORMAT_PCM_16, 1200, tones);
  auto scan = scan_meeting_track(track);
  ASSERT_TRUE(scan.ok()) << scan.error();
  const std::vector<SpeechRegion> regions = find_speech_regions(scan->energies, scan->samples);
  ASSERT_EQ(regions.size(), 3u);
  ScriptedSpeech speech;
  speech.checksum = true;
  auto source = MeetingTrackSource::open(track);
  ASSERT_TRUE(source.ok());
  audio::SampleWindow window(**source);
  PassProgress progress;
  const TrackTranscript got = transcribe_speaker_track(speech, window, regions, "me", progress);
  EXPECT_FALSE(got.unread);
  ASSERT_EQ(got.segments.size(), 3u);
  // The samples handed over are those of the track read whole (the lines carry their checksum).
  const auto whole = read_meeting_wav(track);
  ASSERT_TRUE(whole.ok());
  ScriptedSpeech held;
  held.checksum = true;
  PassProgress p;
  const TrackTranscript expected = transcribe_speaker_track(held, whole.value(), "me", p);
  ASSERT_EQ(expected.segments.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got.segments[i].text, expected.segments[i].text) << i;
    EXPECT_EQ(got.segments[i].start_ms, expected.segments[i].start_ms) << i;
    EXPECT_EQ(got.segments[i].end_ms, expected.segments[i].end_ms) << i;
  }
  EXPECT_LE(window.peak_held_bytes(), 4 * (4 * 16000 + 2 * audio::SampleWindow::kChunk) * sizeof(float));
}

TEST(SpeakerTrack, LinesComeFromThePaddedRegionsAndFailuresStillAdvanceProgress) {
  // Tones over frames 13..33 and 66..99 (30 ms frames): regions padded by 200 ms on each side.
  std::vector<float> samples(16000 * 4, 0.0f);
  for (auto [from, to] : std::vector<std::pair<size_t, size_t>>{{6240, 16320}, {31680, 48000}})
    for (size_t i = from; i < to; ++i) samples[i] = 0.3f * static_cast<float>(std::sin(i * 0.17));
  ScriptedSpeech speech;
  speech.failing_calls = {1};
  std::vector<std::pair<size_t, size_t>> reports;
  PassProgress progress;
  progress.total = 2;
  progress.report = [&](size_t done, size_t total) { reports.emplace_back(done, total); };
  testing_support::LogCapture log;
  TrackTranscript track = transcribe_speaker_track(speech, samples, "them", progress);
  ASSERT_EQ(track.segments.size(), 1u);
  EXPECT_EQ(track.failed_regions, 1u);
  // Region 2: samples 28480..51200 -> 1780..3200 ms; the text trimmed.
  EXPECT_EQ(track.segments[0].speaker, "them");
  EXPECT_EQ(track.segments[0].start_ms, 1780);
  EXPECT_EQ(track.segments[0].end_ms, 3200);
  EXPECT_EQ(track.segments[0].text, "line 2 (22720)");
  EXPECT_EQ(reports, (std::vector<std::pair<size_t, size_t>>{{1, 2}, {2, 2}}));
  bool warned = false;
  for (const auto& l : log.lines()) warned |= l.find("Notetaker: a them chunk failed to transcribe: decoder exploded") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(Processing, OutcomesTable) {
  struct Case {
    const char* what;
    bool keep_audio = false;
    bool them = true;
    std::function<void(ProcessRig&, const std::string& id)> arrange;
    std::string status;
    std::string lines;  // speaker@start-end of each stored line
    bool folder_kept = false;
    std::vector<std::string> loads = {"meeting-model", "dictation-model"};
  };
  const std::string both = "them@790-2180 me@3790-5690 them@5800-7190 ";
  const std::vector<Case> cases = {
      {"both tracks", false, true, nullptr, "ready|NULL", both, false},
      {"audio kept", true, true, nullptr, "ready|NULL", both, true},
      {"microphone only", false, false, nullptr, "ready|NULL", "me@3790-5690 ", false},
      {"meeting model already loaded", false, true, [](ProcessRig& r, const std::string&) { r.speech->loaded = "meeting-model"; },
       "ready|NULL", both, false, {}},
      {"nothing loaded before", false, true, [](ProcessRig& r, const std::string&) { r.speech->loaded.reset(); },
       "ready|NULL", both, false, {"meeting-model"}},
      {"no speech at all", false, true,
       [](ProcessRig& r, const std::string& id) {
         write_track(r.n->meeting_dir(id).value() / "me.wav", 3, {});
         write_track(r.n->meeting_dir(id).value() / "them.wav", 3, {});
       },
       "ready|NULL", "", false},
      {"no model for the language", false, true,
       [](ProcessRig& r, const std::string&) { r.speech->choice = make_error("Hinglish calls need a Hinglish model. Download one in Settings > Models."); },
       "failed|Hinglish calls need a Hinglish model. Download one in Settings > Models.", "", true, {}},
      {"the model does not load", false, true, [](ProcessRig& r, const std::string&) { r.speech->failing_load = "meeting-model"; },
       "failed|Model not downloaded", "", true, {"meeting-model"}},
      {"them.wav unreadable", false, true,
       // Gone between the start of processing (which saw it) and the reading.
       [](ProcessRig& r, const std::string& id) {
         r.speech->on_load = [dir = r.n->meeting_dir(id).value()](const std::string&) { fs::remove(dir / "them.wav"); };
       },
       "failed|", "", true},
      // A region the model failed on is missing from the note, so its audio stays.
      {"one region lost", false, true, [](ProcessRig& r, const std::string&) { r.speech->failing_calls = {2}; },
       "ready|NULL", "them@790-2180 me@3790-5690 ", true},
      // The transcript could not be stored: the meeting fails and keeps its audio.
      {"segments cannot be stored", false, true,
       [](ProcessRig& r, const std::string&) {
         notes::fixture::exec(r.n->store(), "CREATE TRIGGER full BEFORE INSERT ON segments BEGIN SELECT RAISE(ABORT, 'disk full'); END");
       },
       "failed|Could not save the transcript: disk full", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NotetakerSettings settings;
    settings.keep_audio = c.keep_audio;
    ProcessRig r(settings);
    const std::string id = "20260305-140709-0001";
    r.add_meeting(id, c.them);
    if (c.arrange) c.arrange(r, id);
    ASSERT_TRUE(r.process_leftovers());
    const std::string status = r.status(id);
    EXPECT_EQ(status.substr(0, c.status.size()), c.status);
    EXPECT_EQ(text_of(r.lines(id)), c.lines);
    EXPECT_EQ(fs::exists(r.n->meeting_dir(id).value()), c.folder_kept);
    EXPECT_EQ(r.speech->load_list(), c.loads);
  }
}

// A folder handed to processing that is not the meeting's own one inside the recordings folder
// is transcribed from, but never removed afterwards.
TEST(Processing, OnlyTheMeetingsOwnFolderIsRemoved) {
  ProcessRig r;
  const std::string id = "20260305-140709-0003";
  r.add_meeting(id, false);
  const fs::path elsewhere = r.rig.dir.path() / "elsewhere";
  fs::rename(r.n->meeting_dir(id).value(), elsewhere);
  testing_support::LogCapture logs;
  ProcessingContext context;
  context.dir = elsewhere;
  context.meeting_id = id;
  context.title = "Call " + id;
  r.work->process_meeting(r.n, std::move(context), {});
  EXPECT_EQ(r.status(id), "ready|NULL");
  EXPECT_TRUE(fs::exists(elsewhere / "me.wav"));
  EXPECT_TRUE(logs.contains("Notetaker: keeping " + elsewhere.string() + ": it is not the folder of meeting " + id))
      << ::testing::PrintToString(logs.messages());
}

TEST(Processing, EchoesOfTheOtherSideAreDroppedAndLinesSorted) {
  ProcessRig r;
  const std::string id = "20260305-140709-0002";
  r.add_meeting(id);
  // The microphone also heard the speakers' first line.
  write_track(r.n->meeting_dir(id).value() / "me.wav", 8, {{0.99, 1.98}, {3.99, 5.49}});
  // "them" is transcribed first (two regions), then "me".
  r.speech->answers = {"We ship on Friday.", "See you next week", "we ship on friday", "I have a question"};
  ASSERT_TRUE(r.process_leftovers());
  EXPECT_EQ(text_of(r.lines(id)), "them@790-2180 me@3790-5690 them@5800-7190 ");
  EXPECT_EQ(r.lines(id)[1].text, "I have a question");
}

TEST(Processing, FullPassesRunOneAtATimeAndPutTheDictationModelBack) {
  ProcessRig r;
  r.add_meeting("20260305-140709-000a");
  r.add_meeting("20260305-140709-000b");
  // The first transcription waits until the second meeting's pass is either queued behind it or
  // (were passes not serialised) already asking which model is loaded.
  std::atomic<bool> first{true};
  r.speech->before_transcribe = [&] {
    if (!first.exchange(false)) return;
    (void)eventually([&] {
      std::lock_guard lock(r.speech->mu_);
      return r.work->waiting_full_passes() == 1 || r.speech->loaded_queries >= 2;
    });
  };
  testing_support::LogCapture log;
  ASSERT_TRUE(r.process_leftovers());
  EXPECT_EQ(r.status("20260305-140709-000a"), "ready|NULL");
  EXPECT_EQ(r.status("20260305-140709-000b"), "ready|NULL");
  EXPECT_EQ(r.speech->load_list(),
            (std::vector<std::string>{"meeting-model", "dictation-model", "meeting-model", "dictation-model"}));
  EXPECT_EQ(r.speech->current(), "dictation-model");
  for (const auto& model : r.speech->transcribed_with) EXPECT_EQ(model, "meeting-model");
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("live transcript unusable"), std::string::npos) << l;
}

}  // namespace
}  // namespace velto::notetaker

namespace velto::notetaker {
namespace {

class FakeSummaries final : public MeetingSummaries {
 public:
  bool available() override { return true; }
  Result<std::string> summarize(Notetaker&, const std::string&) override {
    ++calls;
    return make_error("The AI provider returned an empty answer.");
  }
  std::atomic<int> calls{0};
};

TEST(Processing, ThePanelFollowsTheMeetingToItsEnd) {
  struct Case {
    const char* what;
    bool fail;
    bool summary;
    std::vector<std::string> phases;  // after "recording" and "saving"
  };
  const std::vector<Case> cases = {
      {"transcribed", false, false, {"transcribing", "done"}},
      {"transcribed and summarised", false, true, {"transcribing", "summarizing", "done"}},
      {"failed", true, false, {"transcribing", "failed"}},
      // Nothing to summarise after a failure, and the panel keeps showing it.
      {"failed, summaries set up", true, true, {"transcribing", "failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::NotetakerRig rig;
    auto speech = std::make_shared<ScriptedSpeech>();
    if (c.fail) speech->choice = make_error("No speech model is selected. Pick one in Settings > Models.");
    auto summaries = std::make_shared<FakeSummaries>();
    NotetakerSettings settings;
    settings.consent_acknowledged = true;
    settings.auto_summary = true;
    testing_support::write_file(rig.dir.path() / "notetaker" / "settings.json", write_notetaker_settings_text(settings));
    NotetakerDeps deps = rig.deps();
    deps.work = std::make_shared<VeltoMeetingWork>(
        MeetingWorkParts{speech, c.summary ? summaries : nullptr, nullptr});
    auto created = Notetaker::create(std::move(deps));
    ASSERT_TRUE(created.ok());
    auto n = created.value();
    rig.service = std::make_unique<NotetakerService>(n);
    testing_support::LogCapture log;

    auto id = n->start_recording(std::nullopt, std::nullopt);
    ASSERT_TRUE(id.ok()) << id.error();
    ASSERT_TRUE(n->stop_recording().ok());
    ASSERT_TRUE(eventually([&] { return n->status().processing.empty(); }));
    const std::string last = c.phases.back();
    const PanelPhase end = last == "done" ? PanelPhase::Done : PanelPhase::Failed;
    ASSERT_TRUE(eventually([&] { return n->panel_state() && n->panel_state()->phase == end; }));
    // The state changes before its event leaves: the test reads the events once the last is out.
    ASSERT_TRUE(eventually([&] {
      const auto sent = rig.events->payloads("notetaker-panel");
      return !sent.empty() && sent.back()["phase"] == last;
    }));

    std::vector<std::string> phases;
    nlohmann::json final_panel;
    for (const auto& p : rig.events->payloads("notetaker-panel")) {
      const std::string phase = p["phase"];
      if (phase == "recording" || phase == "saving") continue;
      if (phases.empty() || phases.back() != phase) phases.push_back(phase);
      final_panel = p;
    }
    EXPECT_EQ(phases, c.phases);
    if (last == "done") {
      EXPECT_EQ(final_panel["progress"], 1.0);
    } else {
      EXPECT_EQ(final_panel["error"], "No speech model is selected. Pick one in Settings > Models.");
    }
    EXPECT_EQ(summaries->calls.load(), c.summary && !c.fail ? 1 : 0);
    // Without a live engine the recording is transcribed from its files.
    bool warned = false;
    for (const auto& l : log.lines()) warned |= l.find("Notetaker: live transcript unusable for " + id.value()) != std::string::npos;
    EXPECT_TRUE(warned);
  }
}

}  // namespace
}  // namespace velto::notetaker
