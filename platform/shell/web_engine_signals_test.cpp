#include "platform/shell/web_engine_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace velto::shell {
namespace {

TEST(WebEngineSignal, StaysOffTheApplicationsSignals) {
  const int ours = SIGRTMIN + 8;
  struct Case {
    std::optional<std::string> set;  // JSC_SIGNAL_FOR_GC before
    int chosen;
    std::optional<std::string> after;  // the variable after: set only when it is the user's own choice
  } cases[] = {
      {std::nullopt, ours, std::nullopt},                  // the engine would take SIGUSR1
      {std::to_string(SIGUSR1), ours, std::nullopt},       // the application's
      {std::to_string(SIGUSR2), ours, std::nullopt},       // the application's
      {"40", 40, "40"},                                    // the user's own choice, outside them
      {"abc", ours, std::nullopt},                         // not a number
      {"", ours, std::nullopt},                            // empty
      {"40x", ours, std::nullopt},                         // trailing text
      {"0", ours, std::nullopt},                           // no signal
      {"9", ours, std::nullopt},                           // SIGKILL
      {"19", ours, std::nullopt},                          // SIGSTOP
      {std::to_string(SIGRTMAX + 1), ours, std::nullopt},  // beyond the last
  };
  for (const auto& c : cases) {
    if (c.set)
      setenv("JSC_SIGNAL_FOR_GC", c.set->c_str(), 1);
    else
      unsetenv("JSC_SIGNAL_FOR_GC");
    EXPECT_EQ(move_web_engine_signal_off({SIGUSR1, SIGUSR2}), c.chosen) << c.set.value_or("(unset)");
    // The engine reads any JSC_ variable as an option it complains about: it is left only when
    // the user put it there.
    const char* now = getenv("JSC_SIGNAL_FOR_GC");
    EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, c.after) << c.set.value_or("(unset)");
  }
  // A reserved signal at the default is stepped over.
  unsetenv("JSC_SIGNAL_FOR_GC");
  EXPECT_EQ(move_web_engine_signal_off({SIGUSR1, SIGRTMIN + 8}), SIGRTMIN + 9);
  unsetenv("JSC_SIGNAL_FOR_GC");
}

}  // namespace
}  // namespace velto::shell
