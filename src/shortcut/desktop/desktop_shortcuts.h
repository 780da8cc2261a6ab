#pragma once
// Global shortcuts for the running desktop application: both keyboard implementations on the X
// display, presses and releases delivered to the dictation's coordinator and action table, the
// settings store, and the dictation's runtime for the cancel binding's tasks.

#include <functional>
#include <memory>
#include <string>

#include "actions/dictation_app.h"
#include "platform/shell/plugins/plugins.h"
#include "shortcut/shortcut_app.h"

namespace velto::shortcut {

// Builds the shortcut side of the application and hooks it into the dictation, so the cancel
// binding follows each dictation; nothing is registered yet (initialize_shortcuts does that, from
// the start-up or from the front end's command). Call once, after the dictation is built and
// before any input can start one. The display is $DISPLAY when the name is empty. The result
// lives until the process ends. `reconcile_secure_input_fallback` runs where the shortcut code
// re-applies the keyboard-grab fallback (nothing when empty); `check_binding_capture` may refuse a
// binding capture (always allowed when empty).
std::shared_ptr<ShortcutApp> make_desktop_shortcuts(const std::shared_ptr<actions::DictationApp>& dictation,
                                                    const std::string& display_name = {},
                                                    std::function<void()> reconcile_secure_input_fallback = {},
                                                    std::function<Status()> check_binding_capture = {},
                                                    std::function<void()> held_bindings_changed = {});

// make_desktop_shortcuts, then initialize_shortcuts: for runs where no front end will ask for it.
// Without a usable display every registration fails and is logged, and dictation still answers
// its other inputs.
std::shared_ptr<ShortcutApp> start_desktop_shortcuts(const std::shared_ptr<actions::DictationApp>& dictation,
                                                     const std::string& display_name = {});

// The shell's global-shortcut plugin as pages reach it: is_registered answers from the shell
// service; pages cannot register shortcuts of their own (a press would have nowhere to go), so
// register is refused and unregistering reaches nothing of the bindings. `shortcuts` gives the
// application's shortcut side once it exists (null before).
std::shared_ptr<shell::plugins::GlobalShortcuts> page_global_shortcuts(
    std::function<std::shared_ptr<ShortcutApp>()> shortcuts);

}  // namespace velto::shortcut
