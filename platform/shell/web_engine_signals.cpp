#include "platform/shell/web_engine_signals.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

// JavaScriptCore's own switch for the signal, exported by its library without a public header:
// false once the engine has started (too late to change).
extern "C" bool JSConfigureSignalForGC(int signal);

namespace velto::shell {
namespace {

constexpr const char* kVariable = "JSC_SIGNAL_FOR_GC";

bool usable(int signo, std::initializer_list<int> reserved) {
  if (signo <= 0 || signo > SIGRTMAX || signo == SIGKILL || signo == SIGSTOP) return false;
  return std::find(reserved.begin(), reserved.end(), signo) == reserved.end();
}

}  // namespace

int move_web_engine_signal_off(std::initializer_list<int> reserved) {
  if (const char* set = getenv(kVariable)) {
    const std::string_view text(set);
    int signo = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), signo);
    if (ec == std::errc() && end == text.data() + text.size() && usable(signo, reserved)) return signo;
    // One the application needs or no signal at all: the engine must not read it.
    unsetenv(kVariable);
  }
  // A real-time signal: nothing in the desktop stack sends one on its own. The first few above
  // SIGRTMIN are left to the libraries that reach for those. Set through the engine's own call,
  // not the variable: the engine reads every JSC_ variable as one of its tuning options too, and
  // each of its processes would say "ERROR: invalid option" about this one on the terminal.
  int signo = SIGRTMIN + 8;
  while (!usable(signo, reserved)) ++signo;
  (void)JSConfigureSignalForGC(signo);
  return signo;
}

}  // namespace velto::shell
