/*
 * Turns the id of a chosen tray item into calls on the action context. Fixed ids are compared
 * whole first, then ids of the form prefix plus argument are split, and an id that matches neither
 * ends without any effect. Nothing is returned to the caller, so failed actions show up only as
 * log lines.
 */
#include "lib/tray_menu_events.h"

#include "lib/log_target.h"
#include "logging/log.h"

namespace velto::desktop {
namespace {

// Passing 0 to rfind allows a match at the start only. `rest` is written on a match alone:
// "note:m42" with "note:" gives "m42", while a bare "note:" still matches and gives an empty
// argument.
bool take_prefix(const std::string& id, const std::string& prefix, std::string& rest) {
  if (id.rfind(prefix, 0) != 0) return false;
  rest = id.substr(prefix.size());
  return true;
}

}  // namespace

void switch_model_from_tray(const tray::TrayActionContext& ctx, const std::string& model_id) {
  if (Status s = ctx.switch_active_model(model_id); !s.ok()) {
    log::error(kTarget, "Failed to switch model via tray: {}", s.error());
  } else {
    log::info(kTarget, "Model switched to {} via tray.", model_id);
  }
  // Reached after a failed switch as well as a successful one.
  ctx.refresh_tray();
}

void handle_tray_menu_event(const tray::TrayActionContext& ctx, const std::string& id) {
  std::string arg;
  if (id == "settings" || id == "secure_input_warning" || id == "held_shortcut_warning") {
    ctx.show_main_window();
  } else if (id == "check_updates") {
    // `updates_disabled` may be an empty function, which counts as not disabled, so it is tested
    // before it is called.
    if (ctx.settings().update_checks_enabled && !(ctx.updates_disabled && ctx.updates_disabled())) {
      ctx.show_main_window();
      ctx.emit("check-for-updates");
    }
  } else if (id == "copy_last_transcript") {
    tray::copy_last_transcript(ctx);
  } else if (id == "paste_last_transcript") {
    tray::paste_last_transcript(ctx);
  } else if (id == "open_velto") {
    ctx.focus_main_window();
  } else if (id == "notetaker_start") {
    if (!ctx.notetaker) return;
    if (Status s = ctx.notetaker->start_notetaker(); !s.ok()) log::warn(kTarget, "Notetaker start from tray: {}", s.error());
  } else if (id == "notetaker_stop") {
    if (ctx.notetaker) (void)ctx.notetaker->stop_recording();
  } else if (id == "unload_model") {
    if (!ctx.model_loaded()) {
      log::warn(kTarget, "No model is currently loaded.");
      return;
    }
    ctx.release_model();
    log::info(kTarget, "Model unloaded via tray.");
  } else if (id == "cancel") {
    ctx.cancel_current_operation();
  } else if (id == "quit") {
    ctx.app_exit(0);
  } else if (take_prefix(id, "meeting:", arg)) {
    if (Status s = tray::join_meeting_and_start(ctx, arg); !s.ok()) log::warn(kTarget, "Join + Start from tray: {}", s.error());
  } else if (take_prefix(id, "note:", arg)) {
    if (ctx.notetaker) ctx.notetaker->open_main_at_meeting(arg);
  } else if (take_prefix(id, "model_select:", arg)) {
    // Choosing the model already selected ends here, with no task, switch or refresh.
    if (arg == ctx.settings().selected_model) return;
    // Context and id are captured by copy, since the task may still run after this function's
    // `arg` and the caller's `ctx` are gone.
    ctx.spawn([ctx, arg] { switch_model_from_tray(ctx, arg); });
  }
}

}  // namespace velto::desktop
