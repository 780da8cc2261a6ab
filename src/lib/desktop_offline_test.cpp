// Nothing leaves the computer unasked: the desktop run of the built executable, with nothing set
// up that needs the network (a model on disk, no calendar feed, no post-processing provider, this
// build's empty update feed), through a start, a dictation with the voice gate on, a meeting and
// Quit, under a watch of every connection, name lookup and created file of every process it
// starts (the engine worker, the web engine's processes). Its environment even asks ONNX Runtime,
// which the voice gate runs on, for its telemetry. Nothing is left in the temporary folder either.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/testing/desktop_dictation_support.h"
#include "notetaker/settings/notetaker_settings.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/shell/testing/status_notifier_host.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/network_watch.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace desktop_testing;
using testing_support::joined_lines;

class DesktopOffline : public x11_testing::X11Suite {};

TEST_F(DesktopOffline, AStartADictationAMeetingAndQuitReachNothingOutsideTheComputer) {
  if (auto why = testing_support::NetworkWatch::unavailable()) GTEST_SKIP() << *why;
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  const fs::path home = root.path() / "home", temp = root.path() / "tmp", runtime = root.path() / "run";
  for (const fs::path& folder : {home, temp, runtime}) fs::create_directories(folder);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  prepare_trained_dictation_data(data, [](settings::AppSettings& s) {
    s.vad_enabled = true;
    s.vad_backend = settings::VadBackend::Silero;
  });
  notetaker::NotetakerSettings meeting;
  meeting.consent_acknowledged = true;
  meeting.auto_start = false;
  meeting.detect_calls = false;
  fs::create_directories(data / "notetaker");
  ASSERT_TRUE(
      notetaker::write_notetaker_settings_file(data / "notetaker" / notetaker::kNotetakerSettingsFile, meeting).ok());
  const std::string spoken = "open the new file and save it";
  const fs::path speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", spoken, 16000, 1);
  ASSERT_FALSE(speech.empty());
  std::string reason;
  auto bus = x11_testing::SessionBus::start(root.path() / "bus", &reason);
  if (!bus) GTEST_SKIP() << reason;
  auto tray = shell::testing::StatusNotifierHost::start(bus->address(), &reason);
  ASSERT_TRUE(tray) << reason;

  testing_support::NetworkWatch watch(root.path() / "trace.txt");
  VeltoChild velto(data, root.path() / "console.txt");
  velto.start({{"XDG_DATA_HOME", root.path().string()},
               {"XDG_CONFIG_HOME", (root.path() / "config").string()},
               {"XDG_CACHE_HOME", (root.path() / "cache").string()},
               {"HOME", home.string()},
               {"TMPDIR", temp.string()},
               {"XDG_RUNTIME_DIR", runtime.string()},
               {"ORT_DISABLE_TELEMETRY", "0"},
               {"DISPLAY", display()},
               {"VELTO_LOG", "debug"},
               {"NO_AT_BRIDGE", "1"},
               {"DBUS_SESSION_BUS_ADDRESS", bus->address()}},
              {"--debug", "--start-hidden"}, watch.command({}));
  auto menu_has = [&](const std::string& text) {
    return eventually([&] { return tray->menu_outline().value_or("").find(text) != std::string::npos; }, 30s);
  };
  ASSERT_TRUE(tray->wait_for_item(60s)) << velto.log();

  // A dictation through the voice gate: the words land in the history.
  ASSERT_TRUE(speak_one_dictation(velto, speech)) << velto.log();
  auto entry = wait_for_new_entry(data, "");
  ASSERT_TRUE(entry.has_value()) << velto.log();
  EXPECT_EQ(entry->transcription_text, spoken) << velto.log();

  // A meeting, recorded from the tray while the phrase plays, transcribed and saved.
  ASSERT_TRUE(tray->click("Start Notetaker") && menu_has("'Stop Notetaker'")) << velto.log();
  ASSERT_TRUE(velto.logged("Notetaker started: ", 30s)) << velto.log();
  auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
  EXPECT_EQ(played.exit_code, 0) << played.err;
  ASSERT_TRUE(tray->click("Stop Notetaker") && menu_has("'Start Notetaker'")) << velto.log();
  EXPECT_TRUE(velto.logged(" transcribed (", 120s)) << velto.log();

  ASSERT_TRUE(tray->click("Quit")) << velto.log();
  const auto status = velto.wait_for_exit(90s);
  ASSERT_TRUE(status.has_value()) << "Quit did not end the run\n" << velto.log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  // What each process connected to, for the reader of the test's output.
  const auto connections = watch.connections();
  fs::create_directories(desktop::testing::DesktopLaunch::artifacts());
  std::ofstream(desktop::testing::DesktopLaunch::artifacts() / "desktop_offline_connections.txt")
      << joined_lines(connections);
  EXPECT_EQ(watch.reaching_out(), std::vector<std::string>{}) << joined_lines(connections);
  EXPECT_EQ(watch.created_outside({root.path()}), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(temp)) << "left in TMPDIR: " << fs::directory_iterator(temp)->path();
  for (const fs::path& cache : {root.path() / "cache", home / ".cache"})
    EXPECT_FALSE(fs::exists(cache / "Microsoft")) << "the ONNX runtime's telemetry kept its files in " << cache;
}

}  // namespace
}  // namespace velto
