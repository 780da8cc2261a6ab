// The cost of one settings load (the path every subsystem takes many times) and of the encoders.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "settings/codec.h"
#include "settings/defaults.h"
#include "settings/settings_store.h"

namespace velto::settings {
namespace {

// Times a load of a record that is already stored: the call before the loop lets the store write
// its defaults first, so that the creation path stays out of the measurement. Credentials are held
// in memory.
void BM_GetSettings(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "velto-settings-bench";
  std::filesystem::create_directories(dir);
  SettingsStore::Options options;
  options.path = dir / "settings_store.json";
  options.credentials = std::make_shared<credentials::InMemoryCredentialStore>();
  // Zero turns the timed save off, so no file write falls into the loop.
  options.auto_save_delay = std::chrono::milliseconds(0);
  auto store = SettingsStore::open(std::move(options)).value();
  (void)store->get_settings();
  for (auto _ : state) benchmark::DoNotOptimize(store->get_settings());
  // Closing the store saves pending changes, so it has to happen before the folder is removed.
  store.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GetSettings);

void BM_Decode(benchmark::State& state) {
  auto value = settings_to_json_value(default_settings());
  for (auto _ : state) benchmark::DoNotOptimize(decode_settings(value));
}
BENCHMARK(BM_Decode);

void BM_TextForm(benchmark::State& state) {
  AppSettings s = default_settings();
  for (auto _ : state) benchmark::DoNotOptimize(serialize_settings(s));
}
BENCHMARK(BM_TextForm);

// Unlike the text form, this one leaves out the API key texts; it is the form the store saves.
void BM_ValueForm(benchmark::State& state) {
  AppSettings s = default_settings();
  for (auto _ : state) benchmark::DoNotOptimize(settings_to_json_value(s));
}
BENCHMARK(BM_ValueForm);

}  // namespace
}  // namespace velto::settings
