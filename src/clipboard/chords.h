#pragma once
// The paste chords and submit keys, sent on an input simulator the caller has already locked.
// Each stops at the first failing key event and returns its error text; no key events follow
// a failure. On X11 the chords' "command" modifier is Control.

#include <chrono>

#include "platform/input/input_simulator.h"
#include "settings/enums.h"
#include "utils/result.h"

namespace velto::clipboard {

// What follows a chord waits this long, so the application has taken the paste first. The chord's
// modifier is let go before it: on X11 every key event carries the modifiers it was pressed with,
// and a modifier held down through the pause would mix with the keys the user presses meanwhile
// (the shortcut of the next dictation among them).
inline constexpr std::chrono::milliseconds kChordPause{100};

Status send_cmd_v(platform::input::InputSimulator& sim);
Status send_shift_insert(platform::input::InputSimulator& sim);
Status send_cmd_shift_v(platform::input::InputSimulator& sim);
// The chord of a clipboard paste method (CtrlV, ShiftInsert, CtrlShiftV).
Status send_paste_chord(settings::PasteMethod method, platform::input::InputSimulator& sim);
Status send_auto_submit_key(platform::input::InputSimulator& sim, settings::AutoSubmitKey key);

}  // namespace velto::clipboard
