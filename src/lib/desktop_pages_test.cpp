// The main window's pages against the real back end: the built executable on a private X server,
// a private session bus and a private sound server, with a temporary data folder. A dictation made
// by the run shows up on the history page, and a theme chosen on the page reaches the settings
// file and comes back to the pages as "theme-changed".
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/testing/desktop_launch.h"
#include "managers/history/history_manager.h"
#include "models/trained_words/trained_words.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/audio/speech_fixture.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/pointer.h"
#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Where the page draws what the test presses, in page pixels from the window's corner (the
// main window's stylesheet: a 56-pixel sidebar of 36-pixel buttons, a 40-pixel top bar).
constexpr int kSidebarX = 28;
constexpr int kHistoryButtonY = 194;  // the fourth section button
constexpr int kThemeToggleFromRight = 27;
constexpr int kThemeToggleY = 20;
// The models page: its section button, and its rescan button, right of the centre of the page's
// column (688 pixels wide, centred right of the sidebar) on its first row of controls.
constexpr int kModelsButtonY = 274;
constexpr int kSidebarWidth = 56;
constexpr int kRescanRightOfCentre = 89;
constexpr int kRescanY = 200;
// A model card's Delete, right of the column's centre, on the first and the second card.
constexpr int kDeleteRightOfCentre = 296;
constexpr int kFirstDeleteY = 291, kSecondDeleteY = 397;
// The second card's description line, left of the column's centre: a press there selects it.
constexpr int kSecondCardY = 357, kCardLeftOfCentre = 150;

std::string stored_setting(const fs::path& settings_file, const char* key) {
  auto json = nlohmann::json::parse(testing_support::read_file(settings_file), nullptr, false);
  if (!json.is_object() || !json.contains("settings") || !json["settings"].contains(key)) return "";
  return json["settings"][key].get<std::string>();
}

std::string stored_theme(const fs::path& settings_file) {
  auto json = nlohmann::json::parse(testing_support::read_file(settings_file), nullptr, false);
  if (!json.is_object() || !json.contains("settings") || !json["settings"].contains("theme")) return "";
  return json["settings"]["theme"].get<std::string>();
}

// The main window is at least 680 by 570: a screen that holds it whole.
class DesktopPages : public x11_testing::X11Suite {
 protected:
  static void SetUpTestSuite() { start_server("1024x768x24"); }
};

TEST_F(DesktopPages, HistoryListsARealDictationAndTheThemeChoiceIsStoredAndAnnounced) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  desktop::testing::DesktopLaunch run(root.path(), display());
  const fs::path data = run.data_dir();

  ASSERT_TRUE(trained_words::install_model(data));
  ASSERT_TRUE(run.store_settings([](settings::AppSettings& s) {
                   s.selected_model = trained_words::kModelId;
                   s.vad_enabled = false;
                   // The private sound server's microphone hears its speakers.
                   s.mute_while_recording = false;
                   s.append_trailing_space = false;
                   s.recording_retention_period = settings::RecordingRetentionPeriod::Never;
                   s.history_limit = 1000;
                 })
                  .ok());
  const std::string spoken = "the meeting is at nine";
  auto speech = platform::audio::testing::make_speech_wav(root.path(), "phrase", spoken, 48000, 1);
  ASSERT_FALSE(speech.empty());

  ASSERT_TRUE(run.start());
  auto log = [&] { return run.log(); };
  auto logged = [&](const std::string& line, std::chrono::milliseconds timeout = 30s) {
    return run.logged(line, timeout);
  };
  const fs::path shots = desktop::testing::DesktopLaunch::artifacts();
  std::string reason;

  // The window shows the home page of a returning user.
  bool ok = logged("window main gets the answer of get_dictation_stats", 60s) &&
            x11_testing::wait_for_painted_screen(display(), 16, 30s);
  auto frame = x11_testing::find_window(display(), "Velto", 10s);
  EXPECT_TRUE(frame.has_value()) << "no window titled Velto";
  const pid_t app = run.app_pid(10s);
  EXPECT_GT(app, 0) << "no velto process under the session bus runner";
  ok = ok && frame.has_value() && app > 0;

  // A real dictation: the signal starts it, the private microphone hears the phrase, the signal
  // ends it, and the run's own worker transcribes it into the history.
  if (ok) {
    kill(app, SIGUSR2);
    ok = logged("Microphone is receiving samples");
  }
  if (ok) {
    auto played = testing_support::run_process({"/usr/bin/paplay", speech.string()}, {});
    ok = played.exit_code == 0;
    EXPECT_TRUE(ok) << played.err;
    kill(app, SIGUSR2);
  }
  std::optional<history::HistoryEntry> saved;
  if (ok) {
    history::HistoryManagerOptions ho;
    ho.data_dir = data;
    auto history = history::HistoryManager::create(ho);
    ASSERT_TRUE(history.ok()) << history.error();
    testing_support::eventually(
        [&] {
          auto page = history.value()->get_entries(std::nullopt, std::nullopt);
          if (page.ok() && !page.value().entries.empty()) saved = page.value().entries[0];
          return saved.has_value();
        },
        60s);
  }
  // The home page heard about it and read its figures again.
  const bool home_reloaded = ok && saved && logged("Event history-update-payload goes to", 10s);

  // The history page lists it: the page asks for the first thirty entries and gets them.
  // The page's content right of the sidebar, which each step redraws.
  const int content_x = frame ? frame->x + 80 : 0, content_y = frame ? frame->y + 60 : 0;
  const auto content = [&] { return x11_testing::screen_area(display(), content_x, content_y, 600, 300); };
  bool listed = false;
  if (ok && saved) {
    const auto home = content();
    listed = x11_testing::click_at(display(), frame->x + kSidebarX, frame->y + kHistoryButtonY) &&
             logged("window main gets the answer of get_history_entries", 20s);
    EXPECT_TRUE(x11_testing::wait_for_area_change(display(), content_x, content_y, 600, 300, home, 20s))
        << "the history page was never drawn";
    EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "desktop_history_page.png", &reason)) << reason;
  }

  // The theme toggle (light → dark): stored in the settings file, announced to the pages.
  bool stored = false, announced = false;
  if (ok) {
    const auto light = content();
    x11_testing::click_at(display(), frame->x + frame->width - kThemeToggleFromRight, frame->y + kThemeToggleY);
    stored = testing_support::eventually([&] { return stored_theme(data / "settings_store.json") == "dark"; }, 20s);
    announced = logged("Event theme-changed goes to", 10s);
    EXPECT_TRUE(x11_testing::wait_for_area_change(display(), content_x, content_y, 600, 300, light, 20s))
        << "the page was not drawn dark";
    EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "desktop_history_page_dark.png", &reason)) << reason;
  }

  run.stop();
  const std::string all = log();
  ASSERT_TRUE(ok) << all << run.console();
  ASSERT_TRUE(saved.has_value()) << all;
  EXPECT_EQ(saved->transcription_text, spoken) << all;
  EXPECT_TRUE(home_reloaded) << all;
  EXPECT_TRUE(listed) << all;
  EXPECT_TRUE(stored) << testing_support::read_file(data / "settings_store.json");
  EXPECT_TRUE(announced) << all;
  // The announcement reached the pages that follow the theme.
  EXPECT_EQ(all.find("Event theme-changed goes to 0 page listeners"), std::string::npos) << all;
  EXPECT_NE(all.find("window main calls change_theme_setting"), std::string::npos) << all;
  EXPECT_EQ(all.find("Refused"), std::string::npos) << all;
  const std::string out = run.console();
  EXPECT_EQ(out.find("CONSOLE JS ERROR"), std::string::npos) << out;
}

// What `now` shows where `before` showed the page: how many pixels of a dark box that was not
// there, and how many light pixels of text inside that box. A tip one can read has both; GTK's
// own tooltip windows, on a desktop without a compositor, are dark boxes holding nothing.
struct TipSeen {
  int box = 0, text = 0;
  bool shown() const { return box >= 300; }
  bool readable() const { return shown() && text >= 20; }
};

TipSeen tip_seen(const std::vector<std::array<int, 3>>& before, const std::vector<std::array<int, 3>>& now, int width) {
  const auto sum = [](const std::array<int, 3>& p) { return p[0] + p[1] + p[2]; };
  TipSeen seen;
  int left = width, right = -1, top = INT_MAX, bottom = -1;
  for (size_t i = 0; i < now.size(); ++i) {
    if (now[i] == before[i] || sum(now[i]) >= 150) continue;
    const int x = int(i % size_t(width)), y = int(i / size_t(width));
    left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
    ++seen.box;
  }
  for (int y = top; y <= bottom; ++y)
    for (int x = left; x <= right; ++x) {
      const size_t i = size_t(y) * size_t(width) + size_t(x);
      if (now[i] != before[i] && sum(now[i]) > 600) ++seen.text;
    }
  return seen;
}

// Where the models page's rescan button is in a main window at `frame`.
struct RescanButton {
  int x, y;
  explicit RescanButton(const x11_testing::WindowFrame& frame)
      : x(frame.x + kSidebarWidth + (frame.width - kSidebarWidth) / 2 + kRescanRightOfCentre), y(frame.y + kRescanY) {}
  // The stretch below the button, where a tip goes.
  int area_x() const { return std::max(0, x - 320); }
  int area_y() const { return y + 12; }
  static constexpr int kAreaWidth = 640, kAreaHeight = 60;
};

// A window manager that comes up after the application has shown a tooltip, as when the manager
// restarts or Velto starts with the session ahead of it, and no compositor: there GTK's tooltip
// windows can show as empty black boxes (openbox restarted under a running Velto shows them so).
// The title of the models page's rescan button shows, while the pointer rests on it, as a tip
// the page draws, with its text, before and after.
TEST_F(DesktopPages, AButtonsTitleShowsAsAReadableTipWhenAWindowManagerComesUpLater) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  std::string reason;
  desktop::testing::DesktopLaunch run(root.path() / "home", display());
  ASSERT_TRUE(run.store_settings().ok());
  ASSERT_TRUE(run.start());
  const fs::path shots = desktop::testing::DesktopLaunch::artifacts();
  const auto area = [&](const RescanButton& b) {
    return x11_testing::screen_area(display(), b.area_x(), b.area_y(), RescanButton::kAreaWidth, RescanButton::kAreaHeight);
  };
  // Rests the pointer on the button, where it stirs by a pixel about once a second as a resting
  // hand does (the web view learns the title under the pointer only after a first move, and
  // GTK's tooltip asks for it on a later one), until what shows below it passes `shown`.
  const auto hover = [&](const RescanButton& b, const std::function<bool(const std::vector<std::array<int, 3>>&)>& shown) {
    int polls = 0;
    return testing_support::eventually(
        [&] {
          if (polls % 100 == 0) x11_testing::move_pointer(display(), b.x + (polls / 100) % 2, b.y);
          ++polls;
          const auto now = area(b);
          return now && shown(*now);
        },
        15s);
  };

  bool ok = run.logged("window main gets the answer of get_dictation_stats", 60s) &&
            x11_testing::wait_for_painted_screen(display(), 16, 30s);
  auto frame = ok ? x11_testing::find_window(display(), "Velto", 10s) : std::nullopt;
  ok = ok && frame.has_value();
  // The models page draws its lists where the tip will go.
  bool page = false;
  if (ok) {
    const RescanButton rescan(*frame);
    const auto home = area(rescan);
    page = x11_testing::click_at(display(), frame->x + kSidebarX, frame->y + kModelsButtonY) &&
           x11_testing::wait_for_area_change(display(), rescan.area_x(), rescan.area_y(), RescanButton::kAreaWidth,
                                             RescanButton::kAreaHeight, home, 20s);
  }
  // A first tip, with no window manager yet; it goes when the pointer leaves the button.
  bool first = false, gone = false;
  if (page) {
    const RescanButton rescan(*frame);
    x11_testing::move_pointer(display(), rescan.x, frame->y + 120);
    const auto before = area(rescan);
    ASSERT_TRUE(before.has_value()) << "the area below the rescan button is off the screen";
    first = hover(rescan, [&](const auto& now) { return tip_seen(*before, now, RescanButton::kAreaWidth).readable(); });
    int polls = 0;
    gone = testing_support::eventually(
        [&] {
          if (polls % 100 == 0) x11_testing::move_pointer(display(), rescan.x + (polls / 100) % 2, frame->y + 120);
          ++polls;
          const auto now = area(rescan);
          return now && !tip_seen(*before, *now, RescanButton::kAreaWidth).shown();
        },
        15s);
  }
  std::unique_ptr<x11_testing::BackgroundProcess> wm;
  bool managed = false;
  if (gone) {
    wm = x11_testing::start_window_manager(display(), root.path() / "wm", &reason);
    if (!wm) {
      run.stop();
      GTEST_SKIP() << reason;
    }
    // The manager has framed the window and shows it again.
    const auto main = x11_testing::find_window_by_role(display(), "main");
    managed = main && testing_support::eventually([&] { return x11_testing::managed_and_shown(display(), main->id); }, 20s);
    frame = managed ? x11_testing::find_window(display(), "Velto", 10s) : std::nullopt;
    managed = managed && frame.has_value();
  }
  bool second = false;
  size_t gtk_tooltips = 0;
  if (managed) {
    const RescanButton rescan(*frame);
    x11_testing::move_pointer(display(), rescan.x, frame->y + 120);
    const auto before = area(rescan);
    ASSERT_TRUE(before.has_value()) << "the area below the rescan button is off the screen";
    second = hover(rescan, [&](const auto& now) { return tip_seen(*before, now, RescanButton::kAreaWidth).readable(); });
    // The page drew it: no tooltip window of GTK's, which may show as an empty box, is open.
    gtk_tooltips = x11_testing::shown_windows_of_type(display(), "_NET_WM_WINDOW_TYPE_TOOLTIP");
  }
  EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "desktop_models_rescan_tip.png", &reason)) << reason;
  run.stop();
  ASSERT_TRUE(ok) << run.log() << run.console();
  EXPECT_TRUE(page) << "the models page was never drawn";
  EXPECT_TRUE(first) << "no readable tip below the rescan button without a window manager";
  EXPECT_TRUE(gone) << "the tip stayed once the pointer left the button";
  EXPECT_TRUE(managed) << "the window manager never showed the main window";
  EXPECT_TRUE(second) << "no readable tip below the rescan button under the window manager: see desktop_models_rescan_tip.png";
  EXPECT_EQ(gtk_tooltips, 0u) << "the tip is a tooltip window of GTK's, not the page's";
}

// What a native dialog shows on the screen, read as the screen has it: how many of its pixels
// are near black (a dialog the X server never drew), and how many are light (its background) and
// dark (its text).
struct DialogPixels {
  int black = 0, light = 0, dark = 0, all = 0;
  bool drawn() const { return all > 0 && black * 10 < all && light * 2 > all && dark >= 50; }
};

DialogPixels dialog_pixels(const std::string& display, const x11_testing::XWindowState& w) {
  DialogPixels p;
  const auto area = x11_testing::screen_area(display, w.x, w.y, w.width, w.height);
  if (!area) return p;
  for (const auto& px : *area) {
    const int sum = px[0] + px[1] + px[2];
    ++p.all;
    if (sum < 30) ++p.black;
    if (sum > 600) ++p.light;
    if (sum < 300) ++p.dark;
  }
  return p;
}

// Under a window manager, the models page's Delete asks in a dialog that belongs to the main
// window: transient for it, over it and centred on it, drawn with its question and buttons on the
// screen. Its yes deletes the file the user added; a request to quit while a dialog is open ends
// the run.
TEST_F(DesktopPages, ADeletionIsAskedInADialogOverTheMainWindow) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  std::string reason;
  auto wm = x11_testing::start_window_manager(display(), root.path() / "wm", &reason);
  if (!wm) GTEST_SKIP() << reason;
  desktop::testing::DesktopLaunch run(root.path() / "home", display());
  const fs::path data = run.data_dir();
  // The active model and a second file the user copied into the models folder.
  ASSERT_TRUE(trained_words::install_model(data));
  const fs::path added = data / "models" / "spare-words.gguf";
  fs::copy_file(trained_words::model_file(), added);
  ASSERT_TRUE(run.store_settings([](settings::AppSettings& s) { s.selected_model = trained_words::kModelId; }).ok());
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.logged("window main gets the answer of get_dictation_stats", 60s) &&
              x11_testing::wait_for_painted_screen(display(), 16, 30s))
      << run.log();
  const auto main = x11_testing::find_window_by_role(display(), "main");
  ASSERT_TRUE(main && testing_support::eventually([&] { return x11_testing::managed_and_shown(display(), main->id); }));
  const auto frame = x11_testing::find_window(display(), "Velto", 10s);
  ASSERT_TRUE(frame);
  const int centre = frame->x + kSidebarWidth + (frame->width - kSidebarWidth) / 2;
  const int delete_x = centre + kDeleteRightOfCentre;
  // The models page, with the active model's card first and the added file's second.
  const auto home = x11_testing::screen_area(display(), delete_x - 60, frame->y + kFirstDeleteY - 10, 120, 120);
  ASSERT_TRUE(x11_testing::click_at(display(), frame->x + kSidebarX, frame->y + kModelsButtonY));
  ASSERT_TRUE(
      x11_testing::wait_for_area_change(display(), delete_x - 60, frame->y + kFirstDeleteY - 10, 120, 120, home, 20s));

  // A question for the added file, in a dialog of the main window.
  ASSERT_TRUE(x11_testing::click_at(display(), delete_x, frame->y + kSecondDeleteY));
  std::optional<x11_testing::XWindowState> dialog;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        dialog = x11_testing::find_window_by_title(display(), "Delete Model");
        return dialog && dialog->viewable && x11_testing::managed_and_shown(display(), dialog->id);
      },
      30s))
      << run.log();
  EXPECT_EQ(x11_testing::transient_for(display(), dialog->id), main->id);
  // Within the main window and centred on it.
  EXPECT_GE(dialog->x, main->x);
  EXPECT_LE(dialog->x + dialog->width, main->x + main->width);
  EXPECT_GE(dialog->y, main->y);
  EXPECT_LE(dialog->y + dialog->height, main->y + main->height);
  EXPECT_LE(std::abs((dialog->x + dialog->width / 2) - (main->x + main->width / 2)), 40);
  DialogPixels pixels;
  EXPECT_TRUE(testing_support::eventually([&] { return (pixels = dialog_pixels(display(), *dialog)).drawn(); }, 20s))
      << pixels.black << " black, " << pixels.light << " light, " << pixels.dark << " dark of " << pixels.all;
  EXPECT_TRUE(x11_testing::save_screenshot(
      display(), desktop::testing::DesktopLaunch::artifacts() / "desktop_delete_model_dialog.png", &reason))
      << reason;
  // Yes, the right of the dialog's two buttons along its bottom.
  ASSERT_TRUE(x11_testing::click_at(display(), dialog->x + dialog->width * 3 / 4, dialog->y + dialog->height - 15));
  EXPECT_TRUE(testing_support::eventually([&] { return !fs::exists(added); }, 30s)) << run.log();
  EXPECT_TRUE(
      testing_support::eventually([&] { return !x11_testing::find_window_by_title(display(), "Delete Model"); }));

  // The active model's Delete asks again; the user logs out with the question open.
  ASSERT_TRUE(x11_testing::click_at(display(), delete_x, frame->y + kFirstDeleteY));
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        dialog = x11_testing::find_window_by_title(display(), "Delete Model");
        return dialog && dialog->viewable;
      },
      30s))
      << run.log();
  const pid_t app = run.app_pid(10s);
  ASSERT_GT(app, 0);
  kill(app, SIGTERM);
  EXPECT_TRUE(testing_support::eventually([&] { return kill(app, 0) != 0; }, 30s))
      << "the run went on with a dialog open\n"
      << run.log();
  EXPECT_TRUE(fs::exists(data / "models" / "trained-words.gguf"));
  run.stop();
}

// The models list holds still while the user works in it: selecting the second model leaves it
// second, so the Delete pressed next where it stands is that model's. Deleting the active model
// makes the model left on disk the active one, in the settings and on the page.
TEST_F(DesktopPages, TheModelsListHoldsStillWhileTheUserSelectsAndDeletes) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  std::string reason;
  auto wm = x11_testing::start_window_manager(display(), root.path() / "wm", &reason);
  if (!wm) GTEST_SKIP() << reason;
  desktop::testing::DesktopLaunch run(root.path() / "home", display());
  const fs::path data = run.data_dir();
  ASSERT_TRUE(trained_words::install_model(data));
  const fs::path active = data / "models" / "trained-words.gguf";
  const fs::path added = data / "models" / "spare-words.gguf";
  fs::copy_file(trained_words::model_file(), added);
  ASSERT_TRUE(run.store_settings([](settings::AppSettings& s) { s.selected_model = trained_words::kModelId; }).ok());
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.logged("window main gets the answer of get_dictation_stats", 60s) &&
              x11_testing::wait_for_painted_screen(display(), 16, 30s))
      << run.log();
  const auto frame = x11_testing::find_window(display(), "Velto", 10s);
  ASSERT_TRUE(frame);
  const int centre = frame->x + kSidebarWidth + (frame->width - kSidebarWidth) / 2;
  const int delete_x = centre + kDeleteRightOfCentre;
  const auto cards = [&] {
    return x11_testing::screen_area(display(), centre - 300, frame->y + kFirstDeleteY - 80, 600, 200);
  };
  const auto home = cards();
  ASSERT_TRUE(x11_testing::click_at(display(), frame->x + kSidebarX, frame->y + kModelsButtonY));
  ASSERT_TRUE(home && x11_testing::wait_for_area_change(display(), centre - 300, frame->y + kFirstDeleteY - 80, 600,
                                                        200, *home, 20s));
  const fs::path settings_file = data / "settings_store.json";

  // The second card: the file the user added. A press selects it.
  const auto listed = cards();
  ASSERT_TRUE(x11_testing::click_at(display(), centre - kCardLeftOfCentre, frame->y + kSecondCardY));
  ASSERT_TRUE(testing_support::eventually(
      [&] { return stored_setting(settings_file, "selected_model") == "spare-words"; }, 30s))
      << run.log();
  // The card reads "Switching..." until the model has loaded; then it stands as the active one.
  ASSERT_TRUE(run.logged("window main gets the answer of set_active_model", 60s)) << run.log();
  const auto standing_still = [&] {
    std::optional<std::vector<std::array<int, 3>>> seen;
    return testing_support::eventually(
        [&] {
          auto now = cards();
          const bool still = now && seen && *now == *seen;
          seen = now;
          return still;
        },
        10s, 500ms);
  };
  ASSERT_TRUE(listed && x11_testing::wait_for_area_change(display(), centre - 300, frame->y + kFirstDeleteY - 80, 600,
                                                          200, *listed, 20s));
  standing_still();
  EXPECT_TRUE(x11_testing::save_screenshot(
      display(), desktop::testing::DesktopLaunch::artifacts() / "desktop_models_after_select.png", &reason))
      << reason;

  // Delete where the second card's button stands: the question is about the file the user
  // selected, and its yes deletes that file, not the other.
  ASSERT_TRUE(x11_testing::click_at(display(), delete_x, frame->y + kSecondDeleteY));
  std::optional<x11_testing::XWindowState> dialog;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        dialog = x11_testing::find_window_by_title(display(), "Delete Model");
        return dialog && dialog->viewable && x11_testing::managed_and_shown(display(), dialog->id);
      },
      30s))
      << run.log();
  const size_t answers_before = run.count("window main gets the answer of get_current_model");
  ASSERT_TRUE(x11_testing::click_at(display(), dialog->x + dialog->width * 3 / 4, dialog->y + dialog->height - 15));
  EXPECT_TRUE(testing_support::eventually([&] { return !fs::exists(added); }, 30s)) << run.log();
  EXPECT_TRUE(fs::exists(active));
  // The model left on disk is the active one, and the page asked which it is.
  EXPECT_TRUE(testing_support::eventually(
      [&] { return stored_setting(settings_file, "selected_model") == trained_words::kModelId; }, 30s))
      << testing_support::read_file(settings_file);
  EXPECT_TRUE(testing_support::eventually(
      [&] { return run.count("window main gets the answer of get_current_model") > answers_before; }, 20s))
      << run.log();
  EXPECT_TRUE(run.logged("The active model was deleted; trained-words is the active model now", 10s)) << run.log();
  // The page drawn again with one card.
  standing_still();
  EXPECT_TRUE(x11_testing::save_screenshot(
      display(), desktop::testing::DesktopLaunch::artifacts() / "desktop_models_after_delete.png", &reason))
      << reason;
  run.stop();
}

}  // namespace
}  // namespace velto
