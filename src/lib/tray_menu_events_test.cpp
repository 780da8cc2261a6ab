/*
 * Feeds ids to the tray handler through the context of a RecordingActions, which notes the actions
 * as text lines, so the tests can compare both which actions ran and in what order. One test is a
 * table from id to expected calls; the other sets up refusals and failures and checks the log
 * lines they leave.
 */
#include "lib/tray_menu_events.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tray/testing/recording_actions.h"

namespace velto::desktop {
namespace {

using tray::testing::RecordingActions;
using Calls = std::vector<std::string>;

// Ids are matched exactly, so "Settings" with a capital does nothing, and neither do items without
// an action such as "version". The empty list for "unload_model" holds because a fresh recorder
// has no model loaded.
TEST(TrayMenuEvents, EachItemItsAction) {
  struct Case {
    const char* id;
    Calls calls;
  } cases[] = {
      {"settings", {"show_main_window"}},
      {"secure_input_warning", {"show_main_window"}},
      {"check_updates", {"show_main_window", "emit check-for-updates"}},
      {"open_velto", {"focus_main_window"}},
      {"notetaker_start", {"notetaker_start"}},
      {"notetaker_stop", {"notetaker_stop"}},
      {"cancel", {"cancel"}},
      {"quit", {"exit 0"}},
      {"note:m42", {"open_main_at_meeting m42"}},
      {"note:", {"open_main_at_meeting "}},
      {"meeting:ev1", {"join_link ev1", "record ev1"}},
      {"model_select:other", {"spawn", "switch other", "refresh_tray"}},
      {"model_select:current", {}},
      {"unload_model", {}},
      {"version", {}},
      {"past_notes", {}},
      {"model_submenu", {}},
      {"last_preview", {}},
      {"Settings", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    RecordingActions a;
    // With "current" selected, "model_select:current" stops early, while "model_select:other" goes
    // through spawn, switch and refresh. The comparison straight after the call needs the spawned
    // work to be finished by then.
    a.settings.selected_model = "current";
    handle_tray_menu_event(a.context(), c.id);
    EXPECT_EQ(a.calls, c.calls) << c.id;
  }
}

// Each block uses its own recorder but all share one log capture, so every block looks for a text
// that no earlier block produces.
TEST(TrayMenuEvents, GuardsAndLogLines) {
  testing_support::LogCapture log;
  RecordingActions updates_off;
  updates_off.settings.update_checks_enabled = false;
  handle_tray_menu_event(updates_off.context(), "check_updates");
  // The update setting keeps its default here, so only the `updates_disabled` callback can hold
  // the item back.
  RecordingActions updates_locked;
  updates_locked.updates_disabled = true;
  handle_tray_menu_event(updates_locked.context(), "check_updates");
  EXPECT_TRUE(updates_off.calls.empty());
  EXPECT_TRUE(updates_locked.calls.empty());

  RecordingActions unload;
  handle_tray_menu_event(unload.context(), "unload_model");
  EXPECT_TRUE(log.contains("No model is currently loaded."));
  // The same recorder is used again: the first attempt must have recorded nothing, or the list
  // below would hold more than the single release.
  unload.loaded = true;
  handle_tray_menu_event(unload.context(), "unload_model");
  EXPECT_EQ(unload.calls, Calls{"release_model"});
  EXPECT_TRUE(log.contains("Model unloaded via tray."));

  RecordingActions start;
  start.notetaker->start_result = make_error("Already recording");
  handle_tray_menu_event(start.context(), "notetaker_start");
  EXPECT_TRUE(log.contains("Notetaker start from tray: Already recording"));

  RecordingActions join;
  join.notetaker->link = make_error("No calendar event x");
  handle_tray_menu_event(join.context(), "meeting:x");
  EXPECT_TRUE(log.contains("Join + Start from tray: No calendar event x"));

  RecordingActions models;
  handle_tray_menu_event(models.context(), "model_select:parakeet");
  EXPECT_TRUE(log.contains("Model switched to parakeet via tray."));
  models.switch_result = make_error("Model not downloaded: big");
  handle_tray_menu_event(models.context(), "model_select:big");
  EXPECT_TRUE(log.contains("Failed to switch model via tray: Model not downloaded: big"));
  // The last call is the refresh even though this switch failed, so the tray is updated on both
  // outcomes.
  EXPECT_EQ(models.calls.back(), "refresh_tray");

  // Without a notetaker its items do nothing.
  RecordingActions none;
  // Resetting the notetaker in this local context is what makes the handler's null checks take
  // effect.
  tray::TrayActionContext ctx = none.context();
  ctx.notetaker.reset();
  for (const char* id : {"notetaker_start", "notetaker_stop", "note:1"}) handle_tray_menu_event(ctx, id);
  EXPECT_TRUE(none.calls.empty());
  // The meeting item has no null check in the handler; the error comes back from the join step and
  // is logged.
  handle_tray_menu_event(ctx, "meeting:1");
  EXPECT_TRUE(log.contains("Join + Start from tray: the notetaker is not running"));
}

}  // namespace
}  // namespace velto::desktop
