/*
 * Deleters that call the library's free functions let unique_ptr release GGUF and ggml contexts
 * when their owner goes out of scope.
 */
#pragma once
// Owning handles for tensor-library objects.

#include <memory>

#include <ggml.h>
#include <gguf.h>

namespace transcribe {

struct GgufFree {
  void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
struct GgmlContextFree {
  void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};

using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;
using GgmlContextPtr = std::unique_ptr<ggml_context, GgmlContextFree>;

}  // namespace transcribe
