// TRANSCRIBE_NO_AVX512, set for make test's second run of the engine's tests, leaves every kernel
// on the form an AVX2-only CPU takes; without it, each kernel's own check of the CPU decides.

#include "engine/blocks/cpu_features.h"

#include <gtest/gtest.h>

#include "engine/blocks/dequant_q5_k.h"
#include "engine/blocks/gemv_f16.h"
#include "engine/blocks/gemv_q5_k.h"
#include "engine/blocks/gemv_q8_0.h"
#include "engine/blocks/packed_matmul.h"
#include "engine/core/env.h"

using namespace transcribe;

namespace {

TEST(CpuFeatures, TheSwitchLeavesOnlyTheAvx2Forms) {
  const bool off = env_flag("TRANSCRIBE_NO_AVX512");
  EXPECT_EQ(avx512_kernels_allowed(), !off);
  // Each wider form needs the one before it.
  EXPECT_LE(cpu_avx512_vnni_gfni_vbmi(), cpu_avx512_vnni());
  EXPECT_LE(cpu_avx512_vnni(), cpu_avx512_f_vl_bw());
  EXPECT_LE(cpu_avx512_f_vl_bw(), cpu_avx512f());
  if (!off) return;
  EXPECT_FALSE(cpu_avx512f());
  EXPECT_FALSE(packed_matmul_wide_tile());
  EXPECT_FALSE(packed_few_rows_kernel(8));
  EXPECT_FALSE(gemv_q8_0_supported());
  EXPECT_FALSE(gemv_q5_k_supported());
  EXPECT_FALSE(dequant_q5_k_supported());
  EXPECT_EQ(gemv_preferred_rows(), kGemvMaxRows);
}

}  // namespace
