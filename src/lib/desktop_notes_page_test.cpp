// The notes page against the real back end: the built executable on a private X server and a
// private session bus, with a temporary data folder whose notes library was written by the
// notes store. The page lists the library through the notes commands, a search typed into its
// search box asks the back end again and narrows the list, and its settings button opens the
// settings dialog, which is drawn only once the back end has answered the notetaker settings. A
// search the back end refuses is drawn as its refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/testing/desktop_launch.h"
#include "notetaker/store/notes_fixture.h"
#include "notetaker/store/notes_store.h"
#include "platform/audio/sound_server_fixture.h"
#include "platform/x11_testing/desktop_probe.h"
#include "platform/x11_testing/pointer.h"
#include "platform/x11_testing/screenshot.h"
#include "platform/x11_testing/x11_test_env.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class F>
bool within(std::chrono::milliseconds timeout, F condition) {
  return testing_support::eventually(condition, timeout);
}

// Where the page draws what the test presses or reads, in page pixels from the window's corner:
// the sidebar's second button (the Notetaker section), the notes page's search box and settings
// button, a corner of the sidebar that only the settings dialog's backdrop covers, the list below
// the search box, the place of its second row and a stretch of page that stays empty.
constexpr int kNotesSidebarX = 28;
constexpr int kNotesButtonY = 114;
constexpr int kSearchBoxX = 420;
constexpr int kSearchBoxY = 149;
constexpr int kSearchBoxEdgeX = 77;  // its left border
constexpr int kSettingsButtonX = 683;
constexpr int kSettingsButtonY = 60;
constexpr int kEmptyPageX = 8;
constexpr int kEmptyPageY = 644;
constexpr int kListX = 80;
constexpr int kListY = 180;
constexpr int kListWidth = 700;
constexpr int kListHeight = 200;
constexpr int kSecondRowY = 268;
constexpr int kEmptyListX = 500;
constexpr int kEmptyListY = 600;

int brightness(const std::array<int, 3>& rgb) { return rgb[0] + rgb[1] + rgb[2]; }

class DesktopNotesPage : public x11_testing::X11Suite {
 protected:
  static void SetUpTestSuite() { start_server("1024x768x24"); }
};

TEST_F(DesktopNotesPage, ListsTheStoredLibraryAndSearchesIt) {
  platform::audio::testing::PrivateSoundServer sound;
  if (!sound.running()) GTEST_SKIP() << "no private sound server here";
  testing_support::TempDir root;
  desktop::testing::DesktopLaunch run(root.path(), display());
  const fs::path data = run.data_dir();
  ASSERT_TRUE(run.store_settings().ok());
  // Three notes of the last days, written the way the recorder writes them.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  {
    auto notes = notes::open_notes_store(notes::notes_db_path(data));
    ASSERT_TRUE(notes.ok()) << notes.error();
    notes::NotesStore& store = *notes.value();
    notes::fixture::add_note(store, {.id = "20260101-090000-aaaa", .title = "Quarterly budget review",
                                     .started_at = now - 3 * 3'600'000, .duration_ms = 1'800'000,
                                     .attendees = {"Ana Lima"}, .summary = "Budget agreed",
                                     .segments = {{"me", 0, 4000, "the budget for the rocket launch is approved"}}});
    notes::fixture::add_note(store, {.id = "20260101-100000-bbbb", .title = "Design sync",
                                     .started_at = now - 2 * 3'600'000, .duration_ms = 900'000,
                                     .attendees = {"Bo Chen"},
                                     .segments = {{"them", 0, 3000, "the new icons look sharp"}}});
    notes::fixture::add_note(store, {.id = "20260101-110000-cccc", .title = "Hiring loop", .started_at = now - 3'600'000,
                                     .duration_ms = 600'000, .source = "wispr",
                                     .segments = {{"me", 0, 2000, "two candidates for the backend role"}}});
  }

  ASSERT_TRUE(run.start());
  auto log = [&] { return run.log(); };
  const std::string answered = "window main gets the answer of notetaker_list_notes";
  const fs::path shots = desktop::testing::DesktopLaunch::artifacts();
  std::string reason;

  bool ok = within(60s, [&] { return log().find("window main gets the answer of get_dictation_stats") != std::string::npos; }) &&
            x11_testing::wait_for_painted_screen(display(), 16, 30s);
  auto frame = x11_testing::find_window(display(), "Velto", 10s);
  ok = ok && frame.has_value();

  // The Notetaker section lists the library.
  // The list, under the search box: what the page draws there after an answer.
  const auto list_area = [&] {
    return x11_testing::screen_area(display(), frame->x + kListX, frame->y + kListY, kListWidth, kListHeight);
  };
  bool listed = false;
  if (ok) {
    const auto empty = list_area();
    x11_testing::click_at(display(), frame->x + kNotesSidebarX, frame->y + kNotesButtonY);
    listed = within(20s, [&] { return run.count(answered) >= 1; });
    EXPECT_TRUE(x11_testing::wait_for_area_change(display(), frame->x + kListX, frame->y + kListY, kListWidth,
                                                  kListHeight, empty, 20s))
        << "the list was never drawn";
    EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "desktop_notes_list.png", &reason)) << reason;
  }

  // Words typed into the search box go to the back end once typing settles.
  bool searched = false;
  if (listed) {
    const size_t before = run.count(answered);
    // Typed only once the box has the keyboard: its border turns the accent red (a change that
    // comes with the pointer alone, a hover, is not enough).
    x11_testing::click_at(display(), frame->x + kSearchBoxX, frame->y + kSearchBoxY);
    EXPECT_TRUE(within(20s, [&] {
      auto edge = x11_testing::screen_area(display(), frame->x + kSearchBoxEdgeX - 3, frame->y + kSearchBoxY - 4, 7, 9);
      return edge && std::any_of(edge->begin(), edge->end(),
                                 [](const auto& p) { return p[0] > 180 && p[1] < 120 && p[2] < 120; });
    })) << "the search box showed no focus";
    x11_testing::type_text(display(), "rocket");
    searched = within(20s, [&] { return run.count(answered) > before; });
    // One note is left: where the second row was, the page is empty.
    const auto background = x11_testing::screen_pixel(display(), frame->x + kEmptyListX, frame->y + kEmptyListY);
    EXPECT_TRUE(within(20s, [&] {
      auto row = x11_testing::screen_area(display(), frame->x + kListX + 20, frame->y + kSecondRowY, 400, 30);
      return row && background &&
             std::all_of(row->begin(), row->end(), [&](const auto& p) { return p == *background; });
    })) << "the narrowed list was never drawn";
    EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "desktop_notes_search.png", &reason)) << reason;
  }

  // A search past what the library searches (one word of 65 tokens, "rocket.a.a…") is refused by
  // the back end, and the page draws the refusal where the list was.
  bool refused = false;
  if (searched) {
    const std::string refusal = "window main gets the error of notetaker_list_notes";
    const auto before = list_area();
    std::string dotted;
    for (int i = 0; i < 64; ++i) dotted += ".a";
    x11_testing::type_text(display(), dotted);
    refused = within(20s, [&] { return run.count(refusal) >= 1; });
    EXPECT_TRUE(x11_testing::wait_for_area_change(display(), frame->x + kListX, frame->y + kListY, kListWidth,
                                                  kListHeight, before, 20s))
        << "the refusal was never drawn";
    EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "desktop_notes_search_refused.png", &reason)) << reason;
  }

  // The page's settings button opens the dialog at its notetaker section; showing a section asks
  // again whether summaries can be written.
  bool dialog = false;
  bool shaded = false;
  std::optional<std::array<int, 3>> page_pixel;
  if (searched) {
    const std::string asked = "window main gets the answer of notetaker_summary_available";
    const size_t before = run.count(asked);
    page_pixel = x11_testing::screen_pixel(display(), frame->x + kEmptyPageX, frame->y + kEmptyPageY);
    x11_testing::click_at(display(), frame->x + kSettingsButtonX, frame->y + kSettingsButtonY);
    dialog = within(20s, [&] { return run.count(asked) > before; });
    // The dialog's backdrop dims the page: an empty stretch of it turns darker on screen.
    shaded = within(10s, [&] {
      auto now = x11_testing::screen_pixel(display(), frame->x + kEmptyPageX, frame->y + kEmptyPageY);
      return now && page_pixel && brightness(*now) * 4 < brightness(*page_pixel) * 3;
    });
    EXPECT_TRUE(x11_testing::save_screenshot(display(), shots / "desktop_settings_dialog.png", &reason)) << reason;
  }

  run.stop();
  const std::string all = log();
  ASSERT_TRUE(ok) << all << run.console();
  EXPECT_TRUE(listed) << all;
  EXPECT_TRUE(searched) << all;
  EXPECT_TRUE(refused) << all;
  EXPECT_TRUE(dialog) << all;
  EXPECT_TRUE(shaded) << "the settings dialog was not drawn over the page";
  EXPECT_NE(all.find("window main gets the answer of notetaker_get_settings"), std::string::npos) << all;
  EXPECT_EQ(all.find("Refused"), std::string::npos) << all;
  EXPECT_EQ(all.find("not managed"), std::string::npos) << all;
  const std::string out = run.console();
  EXPECT_EQ(out.find("CONSOLE JS ERROR"), std::string::npos) << out;
}

}  // namespace
}  // namespace velto
