#pragma once
// The paste chords and submit keys, sent on an input simulator the caller has already locked.
// Each stops at the first failing key event and returns its error text; no key events follow
// a failure. On X11 the chords' "command" modifier is Control.

#include <chrono>
#include <functional>

#include "platform/input/input_simulator.h"
#include "settings/enums.h"
#include "utils/result.h"

namespace velto::clipboard {

using Sleep = std::function<void(std::chrono::milliseconds)>;

inline constexpr std::chrono::milliseconds kChordPause{100};

Status send_cmd_v(platform::input::InputSimulator& sim, const Sleep& sleep);
Status send_shift_insert(platform::input::InputSimulator& sim, const Sleep& sleep);
Status send_cmd_shift_v(platform::input::InputSimulator& sim, const Sleep& sleep);
// The chord of a clipboard paste method (CtrlV, ShiftInsert, CtrlShiftV).
Status send_paste_chord(settings::PasteMethod method, platform::input::InputSimulator& sim, const Sleep& sleep);
Status send_auto_submit_key(platform::input::InputSimulator& sim, settings::AutoSubmitKey key);

}  // namespace velto::clipboard
