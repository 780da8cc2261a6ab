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

// Points this process's engine at a signal outside `reserved`, through the engine's own call.
// Its web and network processes keep SIGUSR1: nothing sends them the application's signals (they
// are not named "velto"). A JSC_SIGNAL_FOR_GC the user set is kept when it names a valid signal
// outside `reserved` (the engine then takes it, and says "ERROR: invalid option: JSC_SIGNAL_FOR_GC"
// on standard error, as it does for every JSC_ variable it has no option for); any other value
// is removed from the environment. Call while the process is still single-threaded, before the
// first web view exists. Returns the signal the engine will use.
int move_web_engine_signal_off(std::initializer_list<int> reserved);

}  // namespace velto::shell
