#pragma once
// The recording overlay: the small pill that floats above every application while the user
// dictates, showing the dictation's phase and the microphone level. Its window is a floating
// panel that never takes the keyboard focus; this module builds it, shows it for a mode, hides
// it (a real hide 300 ms after the request, which a newer show cancels) and throttles the levels
// sent to its page.

#include <string>

#include "platform/shell/shell.h"
#include "windows/window_app.h"

namespace velto::overlay {

inline constexpr std::chrono::milliseconds kHideDelay{300};
inline constexpr int64_t kLevelIntervalMs = 32;

// Builds the overlay window hidden at its place for the settings and attaches its drag handling.
// No monitor: no overlay, silently. Main thread, once.
void create_recording_overlay(windows::WindowApp& app);
// Sizes and places the overlay for `mode` ("recording", "streaming", "transcribing",
// "processing"), shows it and sends "show-overlay" with the mode. Main thread.
void show_recording_overlay(windows::WindowApp& app, const std::string& mode);
// How long a dictation's notice stays on screen.
inline constexpr std::chrono::seconds kNoticeShown{6};
// Shows a dictation's notice in the overlay, at the streaming card's size, whatever the overlay
// style (the user asked for no recording indicator, not to miss why nothing was typed): sends
// "dictation-notice" with {kind, reason} (`reason` null when empty) and hides the overlay
// kNoticeShown later unless a newer show came meanwhile. The overlay never takes the focus.
// Main thread.
void show_overlay_notice(windows::WindowApp& app, const std::string& kind, const std::string& reason);
// A notice that shows while the dictation card is up goes above where the card stands (`card`,
// logical, at its tallest): both sit at the bottom centre of the screen, and the card would hide
// it. Called after either of them shows. Main thread.
void keep_notice_clear_of(windows::WindowApp& app, const shell::Rect& card);
// Sends "hide-overlay" now and hides the window after kHideDelay unless a show came meanwhile.
// Any thread.
void hide_recording_overlay(windows::WindowApp& app);
// The recorder's level callback: "mic-level" to the overlay at most every 33 ms while levels are
// enabled. Any thread (one recorder thread at a time).
void emit_mic_level(windows::WindowApp& app, float level);
// A level event to one window only; a level that is not finite is sent as null. Any thread.
void emit_mic_level_to_window(windows::WindowApp& app, const std::string& label, const std::string& event, float value);
// The microphone's first samples arrived: "recording-ready" to the overlay only. Any thread.
void emit_recording_ready(windows::WindowApp& app);
// The user pressed the pill: the window's next moves are a drag. Any thread.
void overlay_drag_start(windows::WindowApp& app);
// Follows the overlay style: levels are sent only while it is not none. Any thread.
void set_overlay_levels_enabled(windows::WindowApp& app, bool enabled);

// The window description of the overlay at its place.
shell::WindowSpec overlay_window_spec(double x, double y, double width, double height,
                                      const std::optional<std::filesystem::path>& portable_dir);

}  // namespace velto::overlay
