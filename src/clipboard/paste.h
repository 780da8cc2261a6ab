#pragma once
// paste_text: delivers a finished text into the focused application by the configured method
// (paste chord over the clipboard, typing, the user's script, or nothing), then optionally
// presses a submit key and leaves the text on the clipboard. Reads the settings once per call.
// Call it on the main thread; it blocks for the configured waits. Success, or one error text.

#include <string>

#include "clipboard/delivery_context.h"
#include "utils/result.h"

namespace velto::clipboard {

Status paste_text(std::string text, const DeliveryContext& ctx);

// "CtrlV", "Direct", ... as log lines name the methods.
std::string_view paste_method_log_name(settings::PasteMethod method);

inline constexpr std::chrono::milliseconds kAutoSubmitWait{50};

}  // namespace velto::clipboard
