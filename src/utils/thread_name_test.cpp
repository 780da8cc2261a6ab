#include "utils/thread_name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace velto {
namespace {

TEST(ThreadName, CutsToFifteenBytesOnCharacterBoundaries) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"velto-notetaker-scheduler", "velto-notetaker"},
      // "é" is two bytes; byte 15 would split it, so the cut moves back by one.
      {"velto-notetake\xC3\xA9r", "velto-notetake"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.in), c.out) << c.in;
}

TEST(ThreadName, LongNameStillNamesTheThread) {
  std::string seen;
  std::thread t([&] {
    set_current_thread_name("velto-notetaker-index");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  });
  t.join();
  EXPECT_EQ(seen, "velto-notetaker");
}

}  // namespace
}  // namespace velto
