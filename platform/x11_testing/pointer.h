#pragma once
// Finding a top-level window by its title and pressing the pointer inside it, as a user would,
// through XTest on a test's own X server.

#include <chrono>
#include <optional>
#include <string>

namespace velto::x11_testing {

struct WindowFrame {
  int x = 0, y = 0;  // on the screen
  int width = 0, height = 0;
};

// The first mapped window whose title is exactly `title`, waiting up to `timeout` for it.
std::optional<WindowFrame> find_window(const std::string& display, const std::string& title,
                                       std::chrono::milliseconds timeout);

// The first mapped window whose WM_CLASS names `res_class` (its instance or its class), waiting
// up to `timeout` for it: for windows of other programs that carry no title, such as prompts.
std::optional<WindowFrame> find_window_of_class(const std::string& display, const std::string& res_class,
                                                std::chrono::milliseconds timeout);

// Moves the pointer to (x, y) on the screen and clicks the first button there. False when the
// display cannot be opened or has no XTest extension.
bool click_at(const std::string& display, int x, int y);

}  // namespace velto::x11_testing
