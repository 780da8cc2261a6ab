/*
 * Forwards calls from the dictation, the page commands and the tray to the overlay, the dictation
 * card, the shell and the core. The window classes keep no state of their own beyond references.
 * Work posted to the main thread copies its strings, while questions to the shell go through
 * call_on_main and fall back to false when no answer comes. The tray builders return structs of
 * callbacks that hold the app, core and tray by reference, so those objects must outlive the
 * structs.
 */
#include "lib/desktop_windows.h"

#include "dictation_card/dictation_card.h"
#include "logging/log.h"
#include "overlay/overlay.h"
#include "settings/updater_flag.h"

namespace velto::desktop {

namespace {

class DesktopWindowServices final : public commands::WindowServices {
 public:
  explicit DesktopWindowServices(windows::WindowApp& windows) : windows_(windows) {}
  void close_dictation_card() override { dictation_card::dictation_card_close(windows_); }
  void fit_dictation_card(double height) override { dictation_card::dictation_card_fit(windows_, height); }
  std::optional<std::string> dictation_card_text() override { return dictation_card::dictation_card_text(windows_); }
  // The pill carries the shell's drag marker, which moves the window; the flag tells the overlay's
  // move watcher that those moves are the user's.
  void start_overlay_drag() override { overlay::overlay_drag_start(windows_); }

 private:
  // Not owned: the WindowApp must outlive every shared_ptr that make_window_services hands out.
  windows::WindowApp& windows_;
};

}  // namespace

std::shared_ptr<commands::WindowServices> make_window_services(windows::WindowApp& windows) {
  return std::make_shared<DesktopWindowServices>(windows);
}

void DesktopUi::show_recording_overlay(const std::string& mode) {
  // The mode is copied because the caller's string may be gone when the task runs. `this` is
  // captured as a bare pointer, so this object must outlive the queued task.
  windows_.shell->run_on_main([this, mode] { overlay::show_recording_overlay(windows_, mode); });
}

void DesktopUi::hide_recording_overlay() { overlay::hide_recording_overlay(windows_); }

void DesktopUi::hide_dictation_card() { dictation_card::hide_dictation_card(windows_); }

void DesktopUi::show_dictation_card(const std::string& text, actions::CardNote note) {
  log::info(actions::kLogTarget, "Dictation card ({}): {}", actions::card_note_name(note), log::transcript(text));
  dictation_card::show_dictation_card(windows_, text, actions::card_note_name(note));
}

bool DesktopUi::has_dictation_card() const {
  auto& windows = windows_;
  // A missing answer from the main thread counts as no card.
  return windows::call_on_main<bool>(windows, [&windows] { return windows.shell->has_window(windows::kCardLabel); })
      .value_or(false);
}

void DesktopUi::set_tray_state(actions::TrayState state) {
  // The cast carries the number across, not the name: both enums must keep the same values in the
  // same order, so a state added or moved in one needs the same change in the other.
  tray_.set_tray_state(static_cast<tray::TrayIconState>(static_cast<uint8_t>(state)));
}

void DesktopUi::recording_ready() { overlay::emit_recording_ready(windows_); }

void DesktopUi::show_notice(actions::DictationNotice notice, const std::string& reason) {
  const std::string kind = actions::notice_name(notice);
  // The reason is optional: "busy" is logged as " (busy)" after the kind, an empty one adds
  // nothing.
  log::info(actions::kLogTarget, "Dictation notice: {}{}", kind, reason.empty() ? "" : " (" + reason + ")");
  // Showing and moving share one task, in this order, so the notice is already up when it is moved
  // off the card. Without a card reach it stays where it was shown.
  windows_.shell->run_on_main([this, kind, reason] {
    overlay::show_overlay_notice(windows_, kind, reason);
    if (auto card = dictation_card::dictation_card_reach(windows_)) overlay::keep_notice_clear_of(windows_, *card);
  });
}

tray::TraySources tray_sources(DesktopApp& app, DesktopCore& core) {
  tray::TraySources s;
  s.settings = app.settings;
  s.main_window_is_light_theme = [&app] {
    // The theme is the main thread's to answer.
    auto light = windows::call_on_main<bool>(app.windows, [&app] {
      // Only a definite "not dark" counts as light. A missing main window or an unknown theme
      // gives false, the same as dark.
      return app.shell->has_window("main") && app.shell->is_dark("main") == std::optional<bool>(false);
    });
    return light.value_or(false);
  };
  s.model_loaded = [&core] { return core.model_loaded(); };
  s.available_models = [&core] { return core.available_models(); };
  s.latest_entry = [&core] { return core.latest_entry(); };
  s.now_ms = [&app] { return app.windows.clock().unix_millis(); };
  // Fetched once, when the struct is built, unlike the callbacks around it, which ask the core
  // again on each call.
  s.notetaker = core.tray_notetaker();
  s.secure_input_warning = [&core] { return core.secure_input_warning(); };
  s.held_shortcuts = [&core] { return core.held_shortcuts(); };
  return s;
}

tray::TrayActionContext tray_actions(DesktopApp& app, DesktopCore& core, tray::TrayController& tray,
                                     TrayServices services) {
  tray::TrayActionContext c;
  c.settings = app.settings;
  c.updates_disabled = [] { return settings::updates_disabled_by_environment(); };
  c.show_main_window = [&app] { show_main_window(app); };
  c.focus_main_window = [&app] { focus_main_window(app); };
  c.emit = [&app](const std::string& event) { app.windows.events->emit(event, nullptr); };
  c.latest_entry = [&core] { return core.latest_entry(); };
  // The services were taken by value, so their functions can be moved into the context without
  // touching the caller's variables.
  c.write_clipboard = std::move(services.write_clipboard);
  c.paste_text = [&core](const std::string& text, std::function<void(Status)> done) {
    core.paste_text(text, std::move(done));
  };
  c.open_url = std::move(services.open_url);
  c.model_loaded = [&core] { return core.model_loaded(); };
  c.release_model = [&core] { core.release_model(); };
  c.switch_active_model = [&core](const std::string& id) { return core.switch_active_model(id); };
  c.refresh_tray = [&tray] { tray.refresh_tray(); };
  c.cancel_current_operation = [&core] { core.cancel_current_operation(); };
  c.app_exit = [&app](int code) { app.shell->exit(code); };
  c.spawn = std::move(services.spawn);
  c.notetaker = core.tray_notetaker();
  return c;
}

}  // namespace velto::desktop
