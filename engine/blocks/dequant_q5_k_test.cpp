// The Q5_K widening the packed product takes (the AVX-512 routine where the CPU runs it, else
// ggml's) against ggml's own routine, bit for bit: on rows ggml quantized and on raw bytes, where
// every scale, min and fifth-bit pattern turns up.

#include "engine/blocks/dequant_q5_k.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include <ggml.h>

using namespace transcribe;

namespace {

constexpr int64_t kSuper = 256;

// Both routines' values for the super-blocks in `q`, bit-compared.
void expect_ggmls_values(const std::vector<uint8_t>& q, int64_t values, const char* what) {
  std::vector<float> want(static_cast<size_t>(values)), got(static_cast<size_t>(values), -1.0f);
  ggml_get_type_traits(GGML_TYPE_Q5_K)->to_float(q.data(), want.data(), values);
  q5_k_to_float()(q.data(), got.data(), values);
  for (int64_t i = 0; i < values; ++i) {
    uint32_t a, b;
    std::memcpy(&a, &want[i], sizeof a);
    std::memcpy(&b, &got[i], sizeof b);
    ASSERT_EQ(a, b) << what << ": value " << i << " (super-block " << i / kSuper << "): ggml " << want[i] << ", ours "
                    << got[i];
  }
}

TEST(DequantQ5k, GivesGgmlsValues) {
  // The AVX-512 routine wherever the CPU runs it (TRANSCRIBE_NO_AVX512 takes an AVX2 CPU's way).
  EXPECT_EQ(q5_k_to_float() == dequant_q5_k, dequant_q5_k_supported());
  const size_t super_bytes = ggml_type_size(GGML_TYPE_Q5_K);
  ASSERT_EQ(ggml_blck_size(GGML_TYPE_Q5_K), kSuper);
  std::mt19937 rng(5);

  // Rows as ggml quantizes them: three super-blocks of spread-out values.
  {
    const int64_t n = 3 * kSuper;
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> w(static_cast<size_t>(n));
    for (float& v : w) v = normal(rng);
    std::vector<uint8_t> q(static_cast<size_t>(n / kSuper) * super_bytes);
    ggml_quantize_chunk(GGML_TYPE_Q5_K, w.data(), q.data(), 0, 1, n, nullptr);
    expect_ggmls_values(q, n, "quantized by ggml");
  }

  // Raw bytes: any scale, min and fifth bit, under finite scales of either sign (an F16 d and dmin
  // from a table of magnitudes, subnormal to large).
  {
    const uint16_t halves[] = {0x3C00, 0xBC00, 0x0001, 0x03FF, 0x2E66, 0x7BFF, 0xFBFF, 0x0000, 0x8000, 0x1234};
    const int64_t supers = 64;
    std::vector<uint8_t> q(static_cast<size_t>(supers) * super_bytes);
    for (uint8_t& b : q) b = static_cast<uint8_t>(rng());
    for (int64_t s = 0; s < supers; ++s) {
      uint8_t* super = q.data() + s * super_bytes;
      const uint16_t d = halves[s % std::size(halves)], dmin = halves[(s / std::size(halves) + s) % std::size(halves)];
      std::memcpy(super, &d, 2);
      std::memcpy(super + 2, &dmin, 2);
    }
    // Every scale and min at 63, every fifth bit set, in the last one.
    std::memset(q.data() + (supers - 1) * super_bytes + 4, 0xFF, super_bytes - 4);
    expect_ggmls_values(q, supers * kSuper, "raw bytes");
  }
}

}  // namespace
