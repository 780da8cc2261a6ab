#pragma once
// Saves what an X display shows (its root window) as a PNG, for tests to keep and look at.

#include <chrono>
#include <filesystem>
#include <string>

namespace velto::x11_testing {

// False (with `reason`) when the display cannot be read or the file cannot be written.
bool save_screenshot(const std::string& display, const std::filesystem::path& png, std::string* reason);

// Waits until the screen shows at least `min_colours` distinct colours (a web view paints some
// time after its page has run, later still on a loaded machine). False when the time runs out.
bool wait_for_painted_screen(const std::string& display, int min_colours, std::chrono::milliseconds timeout);

}  // namespace velto::x11_testing
