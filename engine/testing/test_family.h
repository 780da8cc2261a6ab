#pragma once
// A tiny model family for engine tests, registered under the architecture "velto_test" through
// the registry's test hook. It exercises loading, dispatch, sessions, runs and the getters
// before the real families exist.
//
// File layout (see write_test_model):
//   stt.test.n_in (UINT32)        samples per frame
//   stt.test.n_vocab (UINT32)     output classes
//   stt.test.features (UINT32)    low 32 bits of the feature mask (default 0x8)
//   stt.test.max_timestamps (INT32, default 4)
//   stt.test.sample_rate (INT32, default 16000)
//   stt.test.run (STRING)         "" normal; "throw", "bad_alloc", "fail" make every run fail so
//                                 containment can be tested; "fail_load" fails after the model
//                                 was created
//   tokenizer.ggml.tokens (ARRAY of STRING, n_vocab pieces)
//   stt.capability.* and the language lists as every family reads them
//   tensors test.proj.weight [n_in, n_vocab] (F32 or F16) and test.proj.bias [n_vocab] (F32)
//
// A run cuts the samples into frames of n_in, computes logits = W·x + b per frame on the
// model's back end, and emits one token per frame: the arg-max class, its softmax probability,
// times frame*10 .. (frame+1)*10 ms. The text is the pieces joined; one segment, one word per
// token.

#include <cstdint>
#include <filesystem>
#include <string>

#include <ggml.h>

#include "engine/testing/gguf_builder.h"

namespace velto::engine_testing {

inline constexpr const char* kTestArch = "velto_test";
inline constexpr uint32_t kTestExtType = 0x54534554;  // "TEST"

// Registers the test family (idempotent); unregister_test_family removes it.
void register_test_family();
void unregister_test_family();

struct TestModelSpec {
  uint32_t n_in = 8;
  uint32_t n_vocab = 5;
  ggml_type weight_type = GGML_TYPE_F32;
  uint32_t seed = 42;
  std::string variant = "tiny";
  std::string run_behavior;  // see above
};

// A builder filled with a valid test model (keys and random tensors); tests change it before
// writing to make broken files.
void fill_test_model(GgufBuilder& b, const TestModelSpec& spec);

// Writes a valid test model.
bool write_test_model(const std::filesystem::path& path, const TestModelSpec& spec = {});

// The pieces of the test vocabulary: "a", "b", ... ("v<id>" beyond 26).
std::string test_piece(uint32_t id);

}  // namespace velto::engine_testing
