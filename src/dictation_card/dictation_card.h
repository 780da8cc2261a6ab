#pragma once
// The dictation card: a small floating panel at the bottom centre of the screen with the text of
// a dictation that was not pasted. It hides itself 20 seconds after its latest showing, when the
// user closes it, or when the next dictation starts. Its page reads the text, fits the card to
// its content and closes it through the command functions below.

#include <optional>
#include <string>

#include "windows/window_app.h"

namespace velto::dictation_card {

inline constexpr std::chrono::seconds kHideAfter{20};
inline constexpr double kWidth = 360;
inline constexpr double kHeight = 112;
inline constexpr double kMinHeight = 64, kMaxHeight = 168;  // what the page's fit may ask

// Records the text, creates the card if needed, places and shows it, sends "dictation-card" with
// {text, note} to it (`note`: "not_pasted", "pasted" or "copied", what became of the text, which
// the card's line says), and hides it kHideAfter later unless it was shown again meanwhile.
// Failures are silent. Any thread (may wait for the main thread to create the window).
void show_dictation_card(windows::WindowApp& app, const std::string& text, const std::string& note = "not_pasted");
// Hides the card on the main thread; the recorded text stays. Any thread.
void hide_dictation_card(windows::WindowApp& app);
// Sizes the card to 360 x height and puts it at the bottom centre of a monitor's work area: the
// monitor under the mouse when `cursor_monitor_first`, else the card's own, else the primary.
// Main thread.
void place_dictation_card(windows::WindowApp& app, bool cursor_monitor_first, double height);

// Where the card stands while it shows (at the tallest it may grow to), logical; none while it
// is hidden. Main thread.
std::optional<shell::Rect> dictation_card_reach(windows::WindowApp& app);

// The command `dictation_card_text`: the latest showing's text, none before the first.
std::optional<std::string> dictation_card_text(windows::WindowApp& app);
// The command `dictation_card_fit`: a finite height, clamped to 64..168, resizes the card on its
// own monitor (nothing before the card exists). Any thread. (A page that loads after the showing
// that made its window still gets that showing's "dictation-card": the page bridge keeps it for
// the page until it listens.)
void dictation_card_fit(windows::WindowApp& app, double height);
// The command `dictation_card_close`.
void dictation_card_close(windows::WindowApp& app);

}  // namespace velto::dictation_card
