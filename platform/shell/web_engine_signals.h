#pragma once
// The web engine (WebKitGTK's JavaScriptCore) stops threads for its garbage collector with a
// POSIX signal: SIGUSR1, unless the environment variable JSC_SIGNAL_FOR_GC names another. A
// collection then sends that signal to the threads it scans and waits for each one's handler to
// answer. When the signal is one the application handles itself, a collection both runs the
// application's handler (a dictation nobody asked for) and waits for an answer that never comes
// (the process freezes); and the engine's own handler, installed over the application's, would
// hang any thread a user's `kill -USR1` reaches.

#include <initializer_list>

namespace velto::shell {

// Points the engine at a signal outside `reserved`, for this process and for every web and
// network process it starts (they inherit the environment). A JSC_SIGNAL_FOR_GC the user set is
// kept when it names a valid signal outside `reserved`. Call while the process is still
// single-threaded, before the first web view exists (the engine reads it once, when it starts).
// Returns the signal the engine will use. (The engine also reads every JSC_ variable as one of
// its tuning options and says "ERROR: invalid option: JSC_SIGNAL_FOR_GC=…" on standard error in
// each of its processes; it takes the signal from the variable all the same.)
int move_web_engine_signal_off(std::initializer_list<int> reserved);

}  // namespace velto::shell
