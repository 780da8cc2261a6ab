// Saves dictations (recording, then history entry) in a loop until killed. Prints "r" before
// writing each recording, "s" before saving its entry and the entry's id after, so the test can
// kill it in either step. Used by the test that kills a process in the middle of a save.

#include <cstdio>
#include <vector>

#include "managers/history/history_manager.h"
#include "managers/history/recording_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: history_save_child DATA_DIR\n");
    return 2;
  }
  using namespace velto::history;
  HistoryManagerOptions options;
  options.data_dir = argv[1];
  // A small limit so that pruning (row and file removal) runs during the saves too.
  options.settings = std::make_shared<InMemoryHistorySettings>(RetentionPeriod::PreserveLimit, 3);
  auto manager = HistoryManager::create(options);
  if (!manager.ok()) {
    std::fprintf(stderr, "%s\n", manager.error().c_str());
    return 1;
  }
  // 30 s of audio: long enough that a kill right after "r" lands inside the write.
  std::vector<float> samples(480000, 0.1f);
  for (;;) {
    std::printf("r\n");
    std::fflush(stdout);
    auto name = write_recording((*manager)->recordings_dir(), samples, (*manager)->now());
    if (!name.ok()) {
      std::fprintf(stderr, "%s\n", name.error().c_str());
      return 1;
    }
    std::printf("s\n");
    std::fflush(stdout);
    auto entry = (*manager)->save_entry(*name, "three words here", false, std::nullopt, std::nullopt);
    if (!entry.ok()) {
      std::fprintf(stderr, "%s\n", entry.error().c_str());
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>(entry->id));
    std::fflush(stdout);
  }
}
