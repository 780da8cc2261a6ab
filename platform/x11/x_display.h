#pragma once
// Opening X display connections for the application's X11 services.
//
// Xlib's default error handler ends the whole process. Clipboard and input traffic meets
// errors that are routine on a live desktop (a program destroys its window between asking
// for the clipboard and getting the answer), so every connection opened here shares one
// handler that logs the failed request and carries on.

#include <string>

typedef struct _XDisplay Display;

namespace velto::platform::x11 {

// The named display, or $DISPLAY when the name is empty; null when it cannot be opened.
Display* open_display(const std::string& name);

}  // namespace velto::platform::x11
