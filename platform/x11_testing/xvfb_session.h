#pragma once
// Test helpers for X11 code: a private Xvfb server, and a small real X client window that
// takes the keyboard focus and records what reaches it (typed characters, pasted clipboard
// text, submit keys), and can act as "another program" on the clipboard.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velto::x11_testing {

class XvfbSession {
 public:
  // Starts Xvfb on a display it chooses itself, without TCP and without an authority file, with
  // one screen of the given size ("WIDTHxHEIGHTxDEPTH"). Null when no server could be started;
  // `reason` says why. The server runs until this process ends.
  static std::unique_ptr<XvfbSession> start(std::string* reason, const std::string& screen = "640x480x24");
  const std::string& display() const { return display_; }

 private:
  explicit XvfbSession(std::string display) : display_(std::move(display)) {}
  std::string display_;
};

// A mapped, focused window on `display`. Typed characters are appended to its text as they
// are; Ctrl+V, Ctrl+Shift+V and Shift+Insert append the clipboard's UTF-8 text (unless paste
// reading is switched off); Return appends "<Return>", with Control "<Ctrl+Return>", with Super
// "<Super+Return>".
class ReceiverWindow {
 public:
  static std::unique_ptr<ReceiverWindow> open(const std::string& display);
  ~ReceiverWindow();

  std::string text() const;
  int paste_count() const;  // paste chords seen
  // Waits until `n` paste chords were seen or the timeout passes; returns the last check.
  bool wait_for_pastes(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  unsigned long window_id() const;
  void set_read_on_paste(bool read);

  // Waits until `done(text())` holds or the timeout passes; returns the last check.
  bool wait_for(const std::function<bool(const std::string&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // As another program: read the clipboard's text, or take the clipboard with these formats.
  std::optional<std::string> clipboard_text();
  std::optional<std::string> clipboard_format(const std::string& format);
  void copy(std::vector<std::pair<std::string, std::string>> formats);

  struct Impl;

 private:
  explicit ReceiverWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::x11_testing
