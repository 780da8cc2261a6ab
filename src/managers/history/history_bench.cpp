// Cost of saving a dictation (row, day count, pruning, each on a fresh connection) and of
// listing a history page, on a real database file.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "managers/history/history_manager.h"
#include "support/temp_dir.h"

namespace velto::history {
namespace {

// Each benchmark gets a new database in its own folder, with settings held in memory so that only
// the retention period differs.
std::shared_ptr<HistoryManager> make_manager(const std::filesystem::path& dir, RetentionPeriod period) {
  HistoryManagerOptions options;
  options.data_dir = dir;
  options.settings = std::make_shared<InMemoryHistorySettings>(period, 50);
  return *HistoryManager::create(options);
}

// The argument is the retention period as a number. Under Never the table keeps growing during the
// run and pruning returns at once; under PreserveLimit each save also pays for the pruning query.
void BM_SaveEntry(benchmark::State& state) {
  testing_support::TempDir dir;
  auto manager = make_manager(dir.path(), static_cast<RetentionPeriod>(state.range(0)));
  for (auto _ : state) {
    auto entry = manager->save_entry("velto-1.wav", "a short dictation of eight words in it", false,
                                     std::nullopt, std::nullopt);
    // Keeps the compiler from dropping a result nobody reads.
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(BM_SaveEntry)
    ->Arg(static_cast<int>(RetentionPeriod::Never))
    ->Arg(static_cast<int>(RetentionPeriod::PreserveLimit));

void BM_HistoryPage(benchmark::State& state) {
  testing_support::TempDir dir;
  auto manager = make_manager(dir.path(), RetentionPeriod::Never);
  // Filling the table happens before the timed loop. Comparing 100 with 2,000 rows shows whether a
  // first page of 20 gets dearer as history grows.
  for (int i = 0; i < state.range(0); ++i)
    (void)manager->save_entry("velto-1.wav", "some words", false, std::nullopt, std::nullopt);
  for (auto _ : state) {
    auto page = manager->get_entries(std::nullopt, 20);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryPage)->Arg(100)->Arg(2000);

}  // namespace
}  // namespace velto::history
