#pragma once
// Saves what an X display shows (its root window) as a PNG, for tests to keep and look at.

#include <filesystem>
#include <string>

namespace velto::x11_testing {

// False (with `reason`) when the display cannot be read or the file cannot be written.
bool save_screenshot(const std::string& display, const std::filesystem::path& png, std::string* reason);

}  // namespace velto::x11_testing
