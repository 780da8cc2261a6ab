/*
 * Describes and creates small frameless windows that stay hidden until a caller shows them.
 * ensure_floating_window passes the work to the main thread through call_on_main, where
 * create_floating_panel looks for the label, builds the window from floating_panel_spec and
 * reports whether it exists.
 */
#include "floating/floating_panel.h"

#include "logging/log.h"

namespace velto::floating {
namespace {

// The main thread's half of ensure_floating_window.
bool create_floating_panel(windows::WindowApp& app, const std::string& label, const std::string& url, double width,
                           double height) {
  // Looked up on the main thread, right before creating, so a second request queued for the same
  // label finds the first one's window.
  if (app.shell->has_window(label)) return true;
  const bool on_main = app.shell->is_main_thread();
  const shell::ActivationPolicy before = app.shell->activation_policy();
  if (on_main) (void)app.shell->set_activation_policy(shell::ActivationPolicy::Prohibited);
  Status built = app.shell->create_window(floating_panel_spec(label, url, width, height, app.portable_dir));
  // Restored before the result is looked at, so a failed creation does not leave the application
  // at Prohibited.
  if (on_main) (void)app.shell->set_activation_policy(before);
  if (!built.ok()) {
    log::warn(kLogTarget, "Could not create the {} panel: {}", label, built.error());
    return false;
  }
  (void)app.shell->hide(label);
  return app.shell->has_window(label);
}

}  // namespace

shell::WindowSpec floating_panel_spec(const std::string& label, const std::string& url, double width, double height,
                                      const std::optional<std::filesystem::path>& portable_dir) {
  shell::WindowSpec spec;
  spec.label = label;
  spec.page = url;
  spec.title = "Velto";
  spec.x = 0;
  spec.y = 0;
  spec.width = width;
  spec.height = height;
  spec.resizable = false;
  spec.maximizable = false;
  spec.decorations = false;
  spec.transparent = true;
  spec.focusable = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.floating = true;
  spec.visible = false;
  if (portable_dir) spec.data_directory = (*portable_dir / "webview").string();
  return spec;
}

bool ensure_floating_window(windows::WindowApp& app, const std::string& label, const std::string& url, double width,
                            double height) {
  // The strings are captured by value because the closure can still run after the caller stopped
  // waiting and returned. `app` is captured by reference and has to outlive it.
  auto created = windows::call_on_main<bool>(
      app, [&app, label, url, width, height] { return create_floating_panel(app, label, url, width, height); });
  return created.value_or(false);
}

}  // namespace velto::floating
