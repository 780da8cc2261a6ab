#pragma once
// Saves what an X display shows (its root window) as a PNG, for tests to keep and look at.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::x11_testing {

// False (with `reason`) when the display cannot be read or the file cannot be written.
bool save_screenshot(const std::string& display, const std::filesystem::path& png, std::string* reason);

// Waits until the screen shows at least `min_colours` distinct colours (a web view paints some
// time after its page has run, later still on a loaded machine). False when the time runs out.
bool wait_for_painted_screen(const std::string& display, int min_colours, std::chrono::milliseconds timeout);

// The red, green and blue of one screen pixel; nothing when the display cannot be read or the
// point lies outside the screen.
std::optional<std::array<int, 3>> screen_pixel(const std::string& display, int x, int y);

// Waits until the rectangle of the screen no longer shows `before` (what screen_area read there
// earlier): a page's answer to a click or a key, drawn. False when the time runs out.
bool wait_for_area_change(const std::string& display, int x, int y, int width, int height,
                          const std::optional<std::vector<std::array<int, 3>>>& before,
                          std::chrono::milliseconds timeout);

// The red, green and blue of every pixel of a rectangle of the screen, row by row, read at once;
// nothing when the display cannot be read or the rectangle is not wholly on the screen.
std::optional<std::vector<std::array<int, 3>>> screen_area(const std::string& display, int x, int y, int width,
                                                           int height);

}  // namespace velto::x11_testing
