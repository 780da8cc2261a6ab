// Start-up costs of the registry: parsing the embedded catalogue, reading GGUF headers, and
// building the whole registry over a models folder with loose files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "catalog/catalog.h"
#include "managers/model/gguf_metadata.h"
#include "managers/model/model_manager.h"
#include "managers/model/testing/gguf_bytes.h"
#include "support/temp_dir.h"

namespace {

using velto::models::testing::GgufBytes;

void BM_ParseEmbeddedCatalog(benchmark::State& state) {
  for (auto _ : state) {
    auto c = velto::catalog::parse_catalog(velto::catalog::embedded_catalog_text());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(velto::catalog::embedded_catalog_text().size()));
}
BENCHMARK(BM_ParseEmbeddedCatalog);

// A header whose kept keys follow `tokens` vocabulary strings, as in real speech models.
void BM_ReadGgufHeader(benchmark::State& state) {
  velto::testing_support::TempDir tmp;
  GgufBytes b(3);
  b.str("general.architecture", "whisper");
  std::vector<std::string> vocab(size_t(state.range(0)), "token_piece");
  b.str_array("tokenizer.ggml.tokens", vocab);
  b.str("general.name", "Bench");
  b.write(tmp.path() / "m.gguf");
  for (auto _ : state) benchmark::DoNotOptimize(velto::models::read_gguf_metadata(tmp.path() / "m.gguf"));
}
BENCHMARK(BM_ReadGgufHeader)->Arg(0)->Arg(50'000)->Arg(200'000);

void BM_BuildRegistry(benchmark::State& state) {
  velto::testing_support::TempDir tmp;
  setenv("HF_HOME", (tmp.path() / "hf").c_str(), 1);
  for (int i = 0; i < state.range(0); ++i)
    GgufBytes(1).str("general.architecture", "parakeet").write(tmp.path() / "data" / "models" / ("m" + std::to_string(i) + ".gguf"));
  velto::models::ModelManagerContext ctx;
  ctx.resolve_app_data_dir = [&]() -> velto::Result<std::filesystem::path> { return tmp.path() / "data"; };
  for (auto _ : state) {
    auto m = velto::models::ModelManager::create(ctx);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_BuildRegistry)->Arg(0)->Arg(50);

}  // namespace
