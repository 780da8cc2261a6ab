#pragma once
// Opening X display connections for the application's X11 services.
//
// Xlib's default error handler ends the whole process. Clipboard and input traffic meets
// errors that are routine on a live desktop (a program destroys its window between asking
// for the clipboard and getting the answer), so every connection opened here shares one
// handler that logs the failed request and carries on. Code that needs to know whether its own
// requests failed (a key grab another program already holds) traps the errors of its
// connection instead.

#include <string>

typedef struct _XDisplay Display;

namespace velto::platform::x11 {

// The named display, or $DISPLAY when the name is empty; null when it cannot be opened.
Display* open_display(const std::string& name);

// While it lives, errors of requests on `dpy` are collected here instead of being logged. Use it
// on the one thread that drives the connection; at most one trap per connection at a time.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request sent so far, then returns the error code
  // of the first one that failed since the trap was set or last synced (0: none), and forgets it.
  int sync();

 private:
  Display* dpy_;
};

}  // namespace velto::platform::x11
