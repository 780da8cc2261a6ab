// The desktop run over its whole life, through the real executable on a private X server and a
// private sound server: the web engine's garbage collector, running without pause, never reaches
// the signals that start dictations, and the run still answers a second launch and ends on
// SIGTERM; an orderly stop in the middle of a dictation gives the speakers back and keeps what was
// recorded; a crash leaves the speakers muted and a recording unsaved, and the next start undoes
// the one and takes up the other.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "lib/testing/app_run.h"
#include "lib/testing/desktop_dictation_support.h"
#include "managers/history/history_manager.h"
#include "managers/history/recording_files.h"
#include "notetaker/settings/notetaker_settings.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/shell/testing/status_notifier_host.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace desktop_testing;

std::map<std::string, std::optional<std::string>> desktop_env(const fs::path& root, const std::string& display) {
  return {{"XDG_DATA_HOME", root.string()},
          {"XDG_CONFIG_HOME", (root / "config").string()},
          {"XDG_CACHE_HOME", (root / "cache").string()},
          {"DISPLAY", display},
          {"VELTO_LOG", "debug"},
          {"NO_AT_BRIDGE", "1"},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
}

// Counts the lines of a growing file that hold a text, reading only what was added since.
class LineCounter {
 public:
  LineCounter(fs::path path, std::string what) : path_(std::move(path)), what_(std::move(what)) {}
  size_t count() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // an unfinished last line is read again next time
      offset_ += line.size() + 1;
      if (line.find(what_) != std::string::npos) ++count_;
    }
    return count_;
  }

 private:
  fs::path path_;
  std::string what_;
  size_t offset_ = 0;
  size_t count_ = 0;
};

// Whether one of the process's threads carries this name (as the kernel keeps it: 15 bytes).
bool has_thread(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec))
    if (read_text(task.path() / "comm").find(name) != std::string::npos) return true;
  return false;
}

class DesktopLifecycle : public x11_testing::X11Suite {};

TEST_F(DesktopLifecycle, TheWebEnginesCollectorNeverReachesTheDictationSignals) {
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  fs::create_directories(data);
  std::ofstream(data / "settings_store.json")
      << R"({"settings":{"onboarding_completed":true,"update_checks_enabled":false,"show_whats_new_on_update":false}})";
  auto env = desktop_env(root.path(), display());
  env["PULSE_SERVER"] = "unix:/nonexistent";
  // Every process of the web engine collects without pause and logs each collection.
  env["JSC_collectContinuously"] = "1";
  env["JSC_logGC"] = "1";
  VeltoChild velto(data, root.path() / "console.txt");
  velto.start(env, {"--debug"});
  ASSERT_TRUE(velto.logged("Signal handlers registered", 60s)) << velto.log();
  ASSERT_TRUE(velto.logged("window main gets the answer of get_app_settings", 60s)) << velto.log();
  // The application's own process collects too, on its main thread's stack among others. The
  // collector's thread names itself once it runs, which a busy machine may leave for later.
  EXPECT_TRUE(eventually([&] { return has_thread(velto.pid(), "Continuous GC"); }, 60s));
  // Thousands of collections, each of which stops the threads it scans. How many come in a given
  // time depends on the machine: an idle one makes 3000 in seconds, one shared with other work
  // (an instrumented build beside other tests on a host that other guests keep busy) made 2385 in
  // eight minutes. The wait ends at the 3000th or after four minutes, and a thousand is plenty.
  LineCounter collections(root.path() / "console.txt", "GC END");
  eventually([&] { return collections.count() >= 3000; }, 240s, std::chrono::milliseconds(200));
  // A machine slower still gets two more minutes for the thousand (at once when it has them).
  eventually([&] { return collections.count() >= 1000; }, 120s, std::chrono::milliseconds(200));
  EXPECT_GE(collections.count(), 1000u) << "collections";

  // A second launch is answered by the running instance's main thread.
  testing_support::ProcessOptions second;
  second.env = env;
  second.timeout = 60s;
  auto launched = testing_support::run_process({testing_support::velto_executable().string()}, second);
  EXPECT_EQ(launched.exit_code, 0) << launched.err;
  EXPECT_TRUE(velto.logged("Second launch: ", 30s)) << velto.log();

  velto.signal(SIGTERM);
  const auto status = velto.wait_for_exit(30s);
  const std::string all = velto.log();
  EXPECT_TRUE(status.has_value()) << "SIGTERM did not end the run\n" << all;
  if (status) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  // No collection ever started a dictation.
  EXPECT_EQ(all.find("Received SIGUSR"), std::string::npos) << all;
  EXPECT_EQ(all.find("TranscribeAction::start"), std::string::npos) << all;
}

// The private sound server's speakers ("velto_out"): whether they are muted; none when unknown.
std::optional<bool> speakers_muted() {
  auto r = testing_support::run_process({"/usr/bin/pactl", "get-sink-mute", "velto_out"}, {});
  if (r.exit_code != 0) return std::nullopt;
  if (r.out.find("yes") != std::string::npos) return true;
  if (r.out.find("no") != std::string::npos) return false;
  return std::nullopt;
}

bool mute_speakers(bool muted) {
  return testing_support::run_process({"/usr/bin/pactl", "set-sink-mute", "velto_out", muted ? "1" : "0"}, {})
             .exit_code == 0;
}

// The mute guard the application started beside it, once it runs.
std::optional<pid_t> mute_guard_of(pid_t app) {
  std::optional<pid_t> found;
  eventually([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string stat = read_text(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(velto-muteguard)") == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t ppid;
      if ((rest >> state >> ppid) && ppid == app) found = std::stoi(entry.path().filename().string());
    }
    return found.has_value();
  });
  return found;
}

std::vector<history::HistoryEntry> history_entries(const fs::path& data) {
  history::HistoryManagerOptions ho;
  ho.data_dir = data;
  auto history = history::HistoryManager::create(ho);
  EXPECT_TRUE(history.ok()) << history.error();
  if (!history.ok()) return {};
  auto page = history.value()->get_entries(std::nullopt, std::nullopt);
  return page.ok() ? page.value().entries : std::vector<history::HistoryEntry>{};
}

// How many lines of `text` hold `part`.
size_t lines_holding(const std::string& text, const std::string& part) {
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

double recording_seconds(const fs::path& file) { return static_cast<double>(history::wav_duration_ms(file)) / 1000.0; }

class DesktopStop : public x11_testing::X11Suite {};

TEST_F(DesktopStop, AnOrderlyStopMidDictationGivesTheSpeakersBackAndKeepsTheRecording) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir work;
  auto speech = platform::audio::testing::make_speech_wav(work.path(), "phrase", "the cat sat on the mat", 48000, 1);
  ASSERT_FALSE(speech.empty());
  const double spoken = recording_seconds(speech);
  for (const std::string stop : {"SIGTERM", "Quit"}) {
    SCOPED_TRACE(stop);
    testing_support::TempDir root;
    const fs::path data = root.path() / "co.mervale.velto";
    prepare_dictation_data(data, [](settings::AppSettings& s) {
      s.mute_while_recording = true;
      s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
    });
    std::string reason;
    auto bus = x11_testing::SessionBus::start(root.path() / "bus", &reason);
    if (!bus) GTEST_SKIP() << reason;
    auto tray = shell::testing::StatusNotifierHost::start(bus->address(), &reason);
    ASSERT_TRUE(tray) << reason;
    ASSERT_TRUE(mute_speakers(false));
    AppRun run(root.path(), data, display(), bus->address());
    ASSERT_TRUE(tray->wait_for_item(60s));
    ASSERT_TRUE(run.start_dictation()) << run.log();
    ASSERT_TRUE(run.logged("Mute applied")) << run.log();
    EXPECT_EQ(speakers_muted(), true);
    // Seconds of speech are recorded before the stop comes.
    auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
    ASSERT_EQ(played.exit_code, 0) << played.err;
    if (stop == "SIGTERM")
      run.child().signal(SIGTERM);
    else
      ASSERT_TRUE(tray->click("Quit")) << tray->menu_outline().value_or("");
    const auto status = run.child().wait_for_exit(60s);
    ASSERT_TRUE(status.has_value()) << "the run did not end\n" << run.log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // The speakers are back, and nothing is left on disk to undo.
    EXPECT_EQ(speakers_muted(), false) << run.log();
    EXPECT_FALSE(fs::exists(data / "muted_output.json"));
    // What was recorded waits in the history, as a failed dictation does, to be transcribed again.
    const auto entries = history_entries(data);
    ASSERT_EQ(entries.size(), 1u) << run.log();
    EXPECT_EQ(entries[0].transcription_text, "");
    EXPECT_FALSE(entries[0].post_process_requested);
    EXPECT_GE(recording_seconds(data / "recordings" / entries[0].file_name), spoken);
  }
}

// A dictation while the notetaker records a call leaves the speakers on: the user must still
// hear the call.
TEST_F(DesktopStop, ADictationDuringAMeetingLeavesTheSpeakersOn) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data, [](settings::AppSettings& s) { s.mute_while_recording = true; });
  notetaker::NotetakerSettings meeting;
  meeting.consent_acknowledged = true;
  meeting.auto_start = false;
  meeting.show_live_panel = false;
  meeting.detect_calls = false;
  fs::create_directories(data / "notetaker");
  ASSERT_TRUE(
      notetaker::write_notetaker_settings_file(data / "notetaker" / notetaker::kNotetakerSettingsFile, meeting).ok());
  std::string reason;
  auto bus = x11_testing::SessionBus::start(root.path() / "bus", &reason);
  if (!bus) GTEST_SKIP() << reason;
  auto tray = shell::testing::StatusNotifierHost::start(bus->address(), &reason);
  ASSERT_TRUE(tray) << reason;
  ASSERT_TRUE(mute_speakers(false));
  AppRun run(root.path(), data, display(), bus->address());
  ASSERT_TRUE(tray->wait_for_item(60s)) << run.log();
  ASSERT_TRUE(tray->click("Start Notetaker")) << tray->menu_outline().value_or("");
  ASSERT_TRUE(run.logged("Notetaker started: ")) << run.log();
  ASSERT_TRUE(run.start_dictation()) << run.log();
  ASSERT_TRUE(run.logged("Mute skipped (prev_muted=Some(false), call_recording=true)")) << run.log();
  EXPECT_EQ(speakers_muted(), false);
  run.child().signal(SIGUSR2);
  ASSERT_TRUE(run.logged("Saved history entry with id")) << run.log();
  EXPECT_EQ(speakers_muted(), false);
  EXPECT_EQ(run.log().find("Mute applied"), std::string::npos) << run.log();
  // Once the meeting is over, a dictation quiets the speakers again.
  ASSERT_TRUE(tray->click("Stop Notetaker")) << tray->menu_outline().value_or("");
  ASSERT_TRUE(
      eventually([&] { return tray->menu_outline().value_or("").find("'Start Notetaker'") != std::string::npos; }, 30s))
      << run.log();
  run.child().signal(SIGUSR2);
  ASSERT_TRUE(run.logged("Mute applied")) << run.log();
  EXPECT_EQ(speakers_muted(), true);
  run.child().signal(SIGUSR2);
  ASSERT_TRUE(eventually([] { return speakers_muted() == false; }, 30s));
  const int status = run.child().stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Waits until the main window has come forward by its page's own call and has painted (its
// sidebar, text and toast bring many colours); the window as it stands then, or none.
std::optional<x11_testing::XWindowState> main_window_forward(const std::string& display, const AppRun& run) {
  std::optional<x11_testing::XWindowState> main;
  EXPECT_TRUE(eventually(
      [&] {
        main = x11_testing::find_window_by_role(display, "main");
        return main && main->viewable;
      },
      30s))
      << run.log();
  EXPECT_TRUE(run.logged("window main calls show_main_window_command")) << run.log();
  EXPECT_TRUE(main && eventually(
                          [&] {
                            auto area = x11_testing::screen_area(display, main->x, main->y, main->width, main->height);
                            std::set<std::array<int, 3>> colours;
                            if (area) colours.insert(area->begin(), area->end());
                            return colours.size() > 64;
                          },
                          30s));
  return main;
}

// The recording overlay is gone: it no longer says it is transcribing.
bool overlay_hidden(const std::string& display) {
  return eventually(
      [&] {
        auto overlay = x11_testing::find_window_by_role(display, "recording_overlay");
        return !overlay || !overlay->viewable;
      },
      30s);
}

// On a screen the whole main window fits on, toasts included.
class DesktopFailure : public x11_testing::X11Suite {
 protected:
  static void SetUpTestSuite() { start_server("1280x800x24"); }
};

// The first dictation after a start, on a microphone whose first samples come late: the sound
// server hands the new stream nothing while the user speaks, then, once the dictation has been
// stopped, everything it heard in one backlog, and from then on the live sound. The stop waits
// for the backlog, and the words land.
TEST_F(DesktopFailure, TheFirstDictationOfALateMicrophoneKeepsItsWords) {
  platform::audio::testing::PrivateSoundServer sound({.late_microphone = true});
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_trained_dictation_data(data, [](settings::AppSettings& s) { s.always_on_microphone = false; });
  // Short enough that its backlog fits the two seconds the capture ring holds.
  const std::string spoken = "send the message";
  const auto speech = platform::audio::testing::read_wav(
      platform::audio::testing::make_speech_wav(root.path(), "phrase", spoken, 16000, 1, 0.1));
  ASSERT_FALSE(speech.samples.empty());
  ASSERT_LT(speech.samples.size(), 32000u);
  AppRun run(root.path(), data, display(), "unix:path=/nonexistent");
  ASSERT_TRUE(run.logged("Signal handlers registered")) << run.log();
  const auto pressed = std::chrono::steady_clock::now();
  run.child().signal(SIGUSR2);
  ASSERT_TRUE(run.logged("Cmd::Start processed")) << run.log();
  // The user speaks for as long as the phrase lasts; the microphone delivers none of it yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(speech.samples.size() / 16));
  run.child().signal(SIGUSR2);
  const auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.logged("Starting async transcription task")) << run.log();
  // The backlog holds everything the stream heard from its start to the stop, as a sound
  // server's does: the room's silence while the app noticed each press, then the phrase. It
  // covers the time from the first press to the second and a margin for the stop's own delay,
  // within the two seconds the capture ring holds.
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(released - pressed) + 150ms;
  const size_t covered = std::min<size_t>(held.count() * 16, 31000);
  std::vector<float> backlog(covered > speech.samples.size() ? covered - speech.samples.size() : 0, 0.0f);
  backlog.insert(backlog.end(), speech.samples.begin(), speech.samples.end());
  // Then the backlog comes at once, and the microphone goes on hearing the room's silence.
  std::jthread microphone([&](std::stop_token stop) {
    if (!sound.feed_microphone(backlog)) return;
    const std::vector<float> silence(320, 0.0f);
    while (!stop.stop_requested() && sound.feed_microphone(silence))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  auto saved = wait_for_new_entry(data, "");
  ASSERT_TRUE(saved.has_value()) << run.log();
  // Whether the stop had to wait depends on how soon it is handled against the backlog (under a
  // sanitizer the backlog may all be in before): the words are what must not be lost.
  EXPECT_EQ(saved->transcription_text, spoken) << run.log();
  const int status = run.child().stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A dictation whose microphone sends nothing at all says so, not in silence: in the overlay over
// the window the user types in, which keeps the keyboard (the main window stays where it was).
TEST_F(DesktopFailure, ADictationThatRecordedNothingSaysSo) {
  platform::audio::testing::PrivateSoundServer sound({.late_microphone = true});
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_trained_dictation_data(data, [](settings::AppSettings& s) {
    s.always_on_microphone = false;
    s.onboarding_completed = true;
  });
  auto typing = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(typing);
  AppRun run(root.path(), data, display(), "unix:path=/nonexistent");
  ASSERT_TRUE(run.logged("window main calls plugin:event|listen (transcription-error)")) << run.log();
  ASSERT_TRUE(run.logged("Signal handlers registered")) << run.log();
  run.child().signal(SIGUSR2);
  ASSERT_TRUE(run.logged("Cmd::Start processed")) << run.log();
  run.child().signal(SIGUSR2);
  ASSERT_TRUE(run.logged("Recording produced no audio samples")) << run.log();
  EXPECT_TRUE(run.logged("Dictation notice: no_sound")) << run.log();
  std::optional<x11_testing::XWindowState> overlay;
  EXPECT_TRUE(eventually(
      [&] {
        overlay = x11_testing::find_window_by_role(display(), "recording_overlay");
        return overlay && overlay->viewable && overlay->width == 344;
      },
      30s))
      << run.log();
  std::string reason;
  EXPECT_TRUE(x11_testing::save_screenshot(
      display(), desktop::testing::DesktopLaunch::artifacts() / "desktop_no_audio.png", &reason))
      << reason;
  EXPECT_EQ(x11_testing::focused_window(display()), typing->window_id());
  auto main = x11_testing::find_window_by_role(display(), "main");
  EXPECT_FALSE(main && main->viewable) << "the main window came forward";
  EXPECT_FALSE(run.logged("window main calls show_main_window_command", 0ms)) << run.log();
  const int status = run.child().stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A dictation whose transcription fails in every worker the engine tries, while the app runs
// hidden behind the user's work: its window comes forward with the error, and the recording
// waits in the history.

TEST_F(DesktopFailure, AFailedTranscriptionBringsTheWindowForward) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data, [](settings::AppSettings& s) {
    s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
    s.onboarding_completed = true;
  });
  AppRun run(root.path(), data, display(), "unix:path=/nonexistent");
  auto reaches = [&](const std::string& line, size_t n) {
    return eventually([&] { return lines_holding(run.log(), line) >= n; }, 60s, std::chrono::milliseconds(20));
  };
  // A first dictation puts the model into the engine's worker.
  ASSERT_TRUE(run.start_dictation()) << run.log();
  run.child().signal(SIGUSR2);
  ASSERT_TRUE(reaches("Saved history entry with id", 1)) << run.log();
  const auto worker = run.worker();
  ASSERT_TRUE(worker) << run.log();
  auto main = x11_testing::find_window_by_role(display(), "main");
  EXPECT_TRUE(!main || !main->viewable) << "started hidden";
  // The second one's transcription reaches a worker that dies under it, and the fresh worker the
  // engine retries in cannot load the model any more.
  kill(*worker, SIGSTOP);
  run.child().signal(SIGUSR2);
  ASSERT_TRUE(reaches("Microphone is receiving samples", 2)) << run.log();
  run.child().signal(SIGUSR2);
  ASSERT_TRUE(reaches("sonvex run: task=Transcribe", 2)) << run.log();
  fs::rename(data / "models" / "tiny-parakeet.gguf", root.path() / "elsewhere.gguf");
  kill(*worker, SIGKILL);
  ASSERT_TRUE(run.logged("Retrying the transcription in a fresh worker")) << run.log();
  ASSERT_TRUE(run.logged("Transcription failed: ")) << run.log();
  EXPECT_TRUE(reaches("Saved history entry with id", 2)) << run.log();
  main_window_forward(display(), run);
  EXPECT_TRUE(overlay_hidden(display()));
  std::string reason;
  EXPECT_TRUE(x11_testing::save_screenshot(display(),
                                           testing_support::velto_executable().parent_path().parent_path() /
                                               "artifacts" / "desktop_failed_transcription.png",
                                           &reason))
      << reason;
  const int status = run.child().stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto entries = history_entries(data);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].transcription_text, "") << "the failed one waits to be transcribed again";
}

// Failed dictations wait in the history, with their recordings, until the user transcribes them
// again or deletes them: the history limit neither removes them nor lets them push out good ones.
TEST_F(DesktopStop, FailedDictationsOutliveTheHistoryLimit) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  // The factory retention: the newest five unsaved entries.
  prepare_dictation_data(data, [](settings::AppSettings& s) {
    s.recording_retention_period = settings::RecordingRetentionPeriod::PreserveLimit;
    s.history_limit = 5;
  });
  const std::string no_bus = "unix:path=/nonexistent";
  auto good = [&] {
    size_t n = 0;
    for (const auto& e : history_entries(data)) n += !e.transcription_text.empty();
    return n;
  };
  auto failed = [&] {
    std::vector<std::string> names;
    for (const auto& e : history_entries(data))
      if (e.transcription_text.empty()) names.push_back(e.file_name);
    return names;
  };
  // Dictations one after another; each is saved before the next begins.
  auto dictate = [](AppRun& run, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const size_t before = lines_holding(run.log(), "Saved history entry with id");
      run.child().signal(SIGUSR2);
      if (!eventually([&] { return lines_holding(run.log(), "Microphone is receiving samples") > before; }, 60s))
        return false;
      run.child().signal(SIGUSR2);
      if (!eventually([&] { return lines_holding(run.log(), "Saved history entry with id") > before; }, 60s))
        return false;
    }
    return true;
  };
  {
    // Five good ones, then one cut short by an orderly stop.
    AppRun run(root.path(), data, display(), no_bus);
    ASSERT_TRUE(run.logged("Signal handlers registered")) << run.log();
    ASSERT_TRUE(dictate(run, 5)) << run.log();
    run.child().signal(SIGUSR2);
    ASSERT_TRUE(eventually([&] { return lines_holding(run.log(), "Microphone is receiving samples") >= 6; }, 60s));
    run.child().signal(SIGTERM);
    ASSERT_TRUE(run.child().wait_for_exit(60s)) << run.log();
  }
  ASSERT_EQ(failed().size(), 1u);
  EXPECT_EQ(good(), 5u) << "the failed one pushed out a good one";
  const std::string stopped = failed()[0];
  std::string crashed;
  {
    // Five more, then one whose process dies while it is transcribed.
    AppRun run(root.path(), data, display(), no_bus);
    ASSERT_TRUE(run.logged("Signal handlers registered")) << run.log();
    ASSERT_TRUE(dictate(run, 5)) << run.log();
    EXPECT_TRUE(fs::exists(data / "recordings" / stopped));
    const auto worker = run.worker();
    ASSERT_TRUE(worker) << run.log();
    kill(*worker, SIGSTOP);
    const size_t written = lines_holding(run.log(), "Saved WAV file: ");
    run.child().signal(SIGUSR2);
    ASSERT_TRUE(eventually([&] { return lines_holding(run.log(), "Microphone is receiving samples") >= 6; }, 60s));
    run.child().signal(SIGUSR2);
    ASSERT_TRUE(eventually([&] { return lines_holding(run.log(), "Saved WAV file: ") > written; }, 60s)) << run.log();
    run.crash();
    kill(*worker, SIGKILL);
  }
  {
    AppRun run(root.path(), data, display(), no_bus);
    ASSERT_TRUE(run.logged("Took up 1 recordings that an earlier run left without a history entry")) << run.log();
    const int status = run.child().stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const auto left = failed();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(good(), 5u) << "taking up the crash's recording pushed out a good one";
  for (const auto& name : left) {
    SCOPED_TRACE(name);
    EXPECT_GT(recording_seconds(data / "recordings" / name), 0.5);
  }
  EXPECT_NE(std::find(left.begin(), left.end(), stopped), left.end());
}

// What the user said before the process was killed mid-dictation is on disk: the recording is
// written as it is captured, and the next start repairs its header and keeps it as a failed
// dictation to be transcribed again.
TEST_F(DesktopStop, AKillWhileRecordingKeepsWhatWasSaid) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data, [](settings::AppSettings& s) {
    s.mute_while_recording = false;
    s.recording_retention_period = settings::RecordingRetentionPeriod::PreserveLimit;
  });
  auto speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", "the cat sat on the mat", 48000, 1);
  ASSERT_FALSE(speech.empty());
  const double spoken = recording_seconds(speech);
  const std::string no_bus = "unix:path=/nonexistent";
  fs::path recording;
  {
    AppRun run(root.path(), data, display(), no_bus);
    ASSERT_TRUE(run.start_dictation()) << run.log();
    auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
    ASSERT_EQ(played.exit_code, 0) << played.err;
    // Killed once the file holds what was said (two bytes a sample at 16 kHz after its header).
    ASSERT_TRUE(eventually(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(data / "recordings", ec))
            if (e.path().extension() == ".wav" && e.file_size(ec) > 44 + static_cast<uintmax_t>(spoken * 32000)) {
              recording = e.path();
              return true;
            }
          return false;
        },
        60s))
        << run.log();
    run.crash();
  }
  EXPECT_TRUE(history_entries(data).empty());
  {
    AppRun run(root.path(), data, display(), no_bus);
    ASSERT_TRUE(run.logged("Repaired the header of " + recording.filename().string())) << run.log();
    ASSERT_TRUE(run.logged("Took up 1 recordings that an earlier run left without a history entry")) << run.log();
    const int status = run.child().stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const auto entries = history_entries(data);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].file_name, recording.filename().string());
  EXPECT_EQ(entries[0].transcription_text, "");
  // Every word is there, read back through the repaired header.
  const auto wav = platform::audio::testing::read_wav(recording);
  EXPECT_EQ(wav.sample_rate, 16000);
  EXPECT_GE(static_cast<double>(wav.samples.size()) / 16000.0, spoken);
  double energy = 0;
  for (float x : wav.samples) energy += static_cast<double>(x) * x;
  EXPECT_GT(std::sqrt(energy / static_cast<double>(wav.samples.size())), 0.01) << "the speech is in it";
}

// A crash while a dictation keeps the speakers quiet gives them back at once, so a mute the user
// sets afterwards is the user's own, and the next start leaves it alone.
TEST_F(DesktopStop, AMuteTheUserSetsAfterACrashIsLeftAlone) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data, [](settings::AppSettings& s) { s.mute_while_recording = true; });
  const std::string no_bus = "unix:path=/nonexistent";
  ASSERT_TRUE(mute_speakers(false));
  {
    AppRun run(root.path(), data, display(), no_bus);
    ASSERT_TRUE(run.start_dictation()) << run.log();
    ASSERT_TRUE(run.logged("Mute applied")) << run.log();
    EXPECT_EQ(speakers_muted(), true);
    run.crash();
  }
  EXPECT_TRUE(eventually([] { return speakers_muted() == false; }, 30s)) << "the crash left the speakers muted";
  EXPECT_FALSE(fs::exists(data / "muted_output.json"));
  // The user wants silence now.
  ASSERT_TRUE(mute_speakers(true));
  {
    AppRun run(root.path(), data, display(), no_bus);
    ASSERT_TRUE(run.logged("Signal handlers registered")) << run.log();
    EXPECT_EQ(speakers_muted(), true);
    EXPECT_EQ(run.log().find("Unmuted"), std::string::npos) << run.log();
    const int status = run.child().stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(speakers_muted(), true);
}

TEST_F(DesktopStop, TheStartAfterACrashUndoesItsMuteAndTakesUpItsRecording) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data, [](settings::AppSettings& s) {
    s.mute_while_recording = true;
    s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
  });
  auto speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", "the cat sat on the mat", 48000, 1);
  ASSERT_FALSE(speech.empty());
  const std::string no_bus = "unix:path=/nonexistent";

  // Speakers the user muted are not the app's to unmute, after a crash or ever.
  ASSERT_TRUE(mute_speakers(true));
  {
    AppRun run(root.path(), data, display(), no_bus);
    ASSERT_TRUE(run.start_dictation()) << run.log();
    ASSERT_TRUE(run.logged("Mute skipped")) << run.log();
    run.crash();
  }
  {
    AppRun run(root.path(), data, display(), no_bus);
    ASSERT_TRUE(run.logged("Signal handlers registered")) << run.log();
    EXPECT_EQ(speakers_muted(), true);
    EXPECT_EQ(run.log().find("Unmuted"), std::string::npos) << run.log();
    // The user turns them on again; the app mutes them for a dictation and goes down with its
    // mute guard, as in a power cut.
    ASSERT_TRUE(mute_speakers(false));
    ASSERT_TRUE(run.start_dictation()) << run.log();
    ASSERT_TRUE(run.logged("Mute applied")) << run.log();
    const auto guard = mute_guard_of(run.child().pid());
    ASSERT_TRUE(guard) << run.log();
    kill(*guard, SIGKILL);
    run.crash();
    EXPECT_EQ(speakers_muted(), true);
  }
  std::string saved_wav;
  {
    // The next start gives them back before anything else records.
    AppRun run(root.path(), data, display(), no_bus);
    ASSERT_TRUE(run.logged("Unmuted 'velto_out', which an earlier run muted while recording and left muted"))
        << run.log();
    EXPECT_EQ(speakers_muted(), false);
    // A dictation mutes them again (they were not left "already muted"), and crashes while it
    // is being transcribed: the engine worker is held still, so the recording is on disk and
    // its entry is not.
    ASSERT_TRUE(run.start_dictation()) << run.log();
    ASSERT_TRUE(run.logged("Mute applied")) << run.log();
    const auto worker = run.worker();
    ASSERT_TRUE(worker) << run.log();
    kill(*worker, SIGSTOP);
    auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
    EXPECT_EQ(played.exit_code, 0) << played.err;
    run.child().signal(SIGUSR2);
    const bool written = run.logged("Saved WAV file: ");
    run.crash();
    kill(*worker, SIGKILL);
    ASSERT_TRUE(written) << run.log();
    std::smatch m;
    const std::string text = run.log();
    ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re(Saved WAV file: "[^"]*/(velto-[0-9-]+\.wav)")re"))) << text;
    saved_wav = m[1];
    EXPECT_EQ(run.log().find("Saved history entry"), std::string::npos);
  }
  // (What the two crashes while recording had captured was taken up by the starts after them.)
  auto named = [&](const std::string& name) {
    std::vector<history::HistoryEntry> out;
    for (const auto& e : history_entries(data))
      if (e.file_name == name) out.push_back(e);
    return out;
  };
  EXPECT_TRUE(named(saved_wav).empty());
  {
    // The start after takes the recording up as a failed dictation, with its audio.
    AppRun run(root.path(), data, display(), no_bus);
    ASSERT_TRUE(run.logged("Took up 1 recordings that an earlier run left without a history entry")) << run.log();
    ASSERT_TRUE(run.logged("Signal handlers registered")) << run.log();
    EXPECT_EQ(speakers_muted(), false);
    const int status = run.child().stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const auto entries = named(saved_wav);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].transcription_text, "");
  EXPECT_GE(recording_seconds(data / "recordings" / saved_wav), recording_seconds(speech));
  for (const auto& e : history_entries(data)) EXPECT_EQ(e.transcription_text, "") << e.file_name;
}

}  // namespace
}  // namespace velto
