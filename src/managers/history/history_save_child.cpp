// Saves dictations (recording, then history entry) in a loop until killed, printing each id.
// Used by the test that kills a process in the middle of a save.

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
  std::vector<float> samples(1600, 0.1f);
  for (;;) {
    auto name = write_recording((*manager)->recordings_dir(), samples, (*manager)->now());
    if (!name.ok()) {
      std::fprintf(stderr, "%s\n", name.error().c_str());
      return 1;
    }
    auto entry = (*manager)->save_entry(*name, "three words here", false, std::nullopt, std::nullopt);
    if (!entry.ok()) {
      std::fprintf(stderr, "%s\n", entry.error().c_str());
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>(entry->id));
    std::fflush(stdout);
  }
}
