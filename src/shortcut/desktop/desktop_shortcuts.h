#pragma once
// Global shortcuts for the running desktop application: both keyboard implementations on the X
// display, presses and releases delivered to the dictation's coordinator and action table, the
// settings store, and the dictation's runtime for the cancel binding's tasks.

#include <memory>
#include <string>

#include "actions/dictation_app.h"
#include "shortcut/shortcut_app.h"

namespace velto::shortcut {

// Builds the shortcut side of the application, hooks it into the dictation (so the cancel
// binding follows each dictation) and initialises shortcuts from the settings. Call once at
// start-up, after the dictation is built and before any other input can start one. The display
// is $DISPLAY when the name is empty; without a usable display every registration fails and is
// logged, and dictation still answers its other inputs. The result lives until the process ends.
std::shared_ptr<ShortcutApp> start_desktop_shortcuts(const std::shared_ptr<actions::DictationApp>& dictation,
                                                     const std::string& display_name = {});

}  // namespace velto::shortcut
