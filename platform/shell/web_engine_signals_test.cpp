#include "platform/shell/web_engine_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace velto::shell {
namespace {

TEST(WebEngineSignal, StaysOffTheApplicationsSignals) {
  const std::string ours = std::to_string(SIGRTMIN + 8);
  struct Case {
    std::optional<std::string> set;  // JSC_SIGNAL_FOR_GC before
    std::string after;
  } cases[] = {
      {std::nullopt, ours},                  // the engine would take SIGUSR1
      {std::to_string(SIGUSR1), ours},       // the application's
      {std::to_string(SIGUSR2), ours},       // the application's
      {"40", "40"},                          // the user's own choice, outside them
      {"abc", ours},                         // not a number
      {"", ours},                            // empty
      {"40x", ours},                         // trailing text
      {"0", ours},                           // no signal
      {"9", ours},                           // SIGKILL
      {"19", ours},                          // SIGSTOP
      {std::to_string(SIGRTMAX + 1), ours},  // beyond the last
  };
  for (const auto& c : cases) {
    if (c.set)
      setenv("JSC_SIGNAL_FOR_GC", c.set->c_str(), 1);
    else
      unsetenv("JSC_SIGNAL_FOR_GC");
    const int chosen = move_web_engine_signal_off({SIGUSR1, SIGUSR2});
    const char* now = getenv("JSC_SIGNAL_FOR_GC");
    ASSERT_NE(now, nullptr) << c.set.value_or("(unset)");
    EXPECT_EQ(std::string(now), c.after) << c.set.value_or("(unset)");
    EXPECT_EQ(std::to_string(chosen), c.after) << c.set.value_or("(unset)");
  }
  // A reserved signal at the default is stepped over.
  unsetenv("JSC_SIGNAL_FOR_GC");
  EXPECT_EQ(move_web_engine_signal_off({SIGUSR1, SIGRTMIN + 8}), SIGRTMIN + 9);
  unsetenv("JSC_SIGNAL_FOR_GC");
}

}  // namespace
}  // namespace velto::shell
