#pragma once
// The keyboard diagnostic: for a few seconds, counts the key presses and releases, modifier
// changes and mouse-button events that reach a keyboard tap of the application, so the user can
// tell whether keyboard events arrive at all. Only counts are kept; no key identity is stored,
// logged or returned.

#include <chrono>
#include <functional>

#include "commands/bindings/shortcut_types.h"
#include "platform/keyboard/key_tap.h"
#include "utils/result.h"

namespace velto::shortcut {

// The diagnostic's view of time; tests replace it.
struct DiagnosticClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// Listens on a tap of its own (it swallows nothing) for `length`, then reports. Blocks that
// long. Error: "Failed to create keyboard listener: {}" when the tap cannot be opened. X11 has
// no Secure Input, so the report never names a holder.
Result<commands::KeyboardDiagnosticReport> measure_keyboard(const platform::keyboard::TapOpener& open_tap,
                                                             std::chrono::milliseconds length,
                                                             const DiagnosticClock& clock = {});

}  // namespace velto::shortcut
