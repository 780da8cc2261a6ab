// Four threads reach ggml's abort together, as the compute threads of a broken graph do. With
// "report" the engine's fatal-error report is installed first; without it ggml's own path runs.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <ggml.h>

#include "engine/core/fatal_report.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "report") == 0) transcribe::report_fatal_errors_without_forking();
  constexpr int kThreads = 4;
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&waiting, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      ggml_abort(__FILE__, __LINE__, "probe thread %d gave up", i);
    });
  }
  for (std::thread& t : threads) t.join();
  return 0;
}
