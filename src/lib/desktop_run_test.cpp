// The desktop run end to end: the real executable records a spoken phrase from a private sound
// server, its own worker process transcribes it with a small synthetic model, and the text is
// pasted into a window on a private X server and saved in the history.
#include <gtest/gtest.h>

#include <vector>

#include "lib/testing/desktop_dictation_support.h"
#include "managers/history/history_test_support.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace desktop_testing;

class DesktopRun : public x11_testing::X11Suite {};

TEST_F(DesktopRun, SpokenDictationIsPastedIntoTheFocusedWindowAndSaved) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  const fs::path data = root.path() / "co.mervale.velto";
  prepare_dictation_data(data, [](settings::AppSettings& s) {
    // Retention follows these, not the defaults (keep 5).
    s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
    s.history_limit = 1000;
  });
  // Eight earlier dictations, none of them saved by the user.
  std::vector<std::string> earlier;
  {
    history::HistoryManagerOptions ho;
    ho.data_dir = data;
    ho.settings = std::make_shared<history::InMemoryHistorySettings>(history::RetentionPeriod::Never, 1000);
    auto seeded = history::HistoryManager::create(ho);
    ASSERT_TRUE(seeded.ok()) << seeded.error();
    for (int i = 0; i < 8; ++i) {
      const std::string name = "velto-" + std::to_string(1'700'000'000 + i) + ".wav";
      history::testing::write_wav(data / "recordings" / name, 1600);
      ASSERT_TRUE(seeded.value()->save_entry(name, "earlier " + std::to_string(i), false, std::nullopt, std::nullopt).ok());
      earlier.push_back(name);
    }
  }
  auto speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", "the cat sat on the mat", 48000, 1);
  ASSERT_FALSE(speech.empty());
  auto window = x11_testing::ReceiverWindow::open(display());
  ASSERT_TRUE(window);

  VeltoChild velto(data, root.path() / "console.txt");
  // Started hidden (the tray is the way in), so its main window does not take the focus from the
  // window the dictation goes to. Without an accessibility bus the focus is unknown: the text is
  // pasted (and would be shown on the card).
  velto.start({{"XDG_DATA_HOME", root.path().string()},
               {"XDG_CONFIG_HOME", (root.path() / "config").string()},
               {"DISPLAY", display()},
               {"VELTO_LOG", "debug"},
               {"NO_AT_BRIDGE", "1"},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}},
              {"--debug", "--start-hidden"});
  const bool ok = speak_one_dictation(velto, speech);
  std::optional<history::HistoryEntry> saved;
  if (ok) saved = wait_for_new_entry(data, "earlier ");
  if (saved && !saved->transcription_text.empty()) {
    EXPECT_TRUE(window->wait_for([&](const std::string& t) { return t == saved->transcription_text; }, 20s))
        << window->text();
  }
  int status = velto.stop();
  std::string all = velto.log();
  ASSERT_TRUE(ok) << all;
  ASSERT_TRUE(saved.has_value()) << all;
  // The synthetic model's words come out of the worker; an empty transcript would pass nothing.
  EXPECT_FALSE(saved->transcription_text.empty()) << all;
  EXPECT_GT(fs::file_size(data / "recordings" / saved->file_name), 44u);
  // Nothing was pruned: the stored retention keeps every entry and its recording.
  {
    history::HistoryManagerOptions ho;
    ho.data_dir = data;
    auto history = history::HistoryManager::create(ho);
    ASSERT_TRUE(history.ok()) << history.error();
    auto page = history.value()->get_entries(std::nullopt, std::nullopt);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page.value().entries.size(), 9u);
    for (const auto& name : earlier) EXPECT_TRUE(fs::exists(data / "recordings" / name)) << name;
    EXPECT_EQ(all.find("Cleaned up"), std::string::npos) << all;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << velto.console();
}

}  // namespace
}  // namespace velto
