// Test helpers: GGUF vocabularies written to a real file and read back, and a log capture.
#pragma once

#include <gguf.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/testing/log_capture.h"
#include "engine/tokenizer/tokenizer.h"
#include "support/temp_dir.h"

namespace transcribe::test {

struct GgufDeleter {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;

inline void set_strings(gguf_context* ctx, const char* key, const std::vector<std::string>& values) {
  std::vector<const char*> ptrs;
  for (const std::string& v : values) ptrs.push_back(v.c_str());
  gguf_set_arr_str(ctx, key, ptrs.data(), ptrs.size());
}

// Builds metadata with `fill`, writes it to a GGUF file and opens that file again.
inline GgufPtr write_and_reopen(const std::function<void(gguf_context*)>& fill) {
  velto::testing_support::TempDir dir;
  const std::string path = (dir.path() / "vocab.gguf").string();
  GgufPtr out(gguf_init_empty());
  fill(out.get());
  if (!gguf_write_to_file(out.get(), path.c_str(), /*only_meta=*/false)) return nullptr;
  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  return GgufPtr(gguf_init_from_file(path.c_str(), params));
}

using velto::engine_testing::LogCapture;

}  // namespace transcribe::test
