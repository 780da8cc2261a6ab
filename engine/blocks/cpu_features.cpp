/*
 * Each CPU probe runs once into a function-local static, and the wider checks call the narrower
 * ones, so the environment switch reaches them all.
 */
#include "engine/blocks/cpu_features.h"

#include "engine/core/env.h"

namespace transcribe {

bool avx512_kernels_allowed() {
  // Threads may race to the first call: the language initialises a local static once.
  static const bool allowed = !env_flag("TRANSCRIBE_NO_AVX512");
  return allowed;
}

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)

bool cpu_avx512f() {
  static const bool has = __builtin_cpu_supports("avx512f");
  return has && avx512_kernels_allowed();
}

bool cpu_avx512_f_vl_bw() {
  static const bool has =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
  return has && avx512_kernels_allowed();
}

bool cpu_avx512_vnni() {
  static const bool has = __builtin_cpu_supports("avx512vnni");
  // VNNI without VL or BW gives false, so callers need not test those separately.
  return has && cpu_avx512_f_vl_bw();
}

bool cpu_avx512_vnni_gfni_vbmi() {
  static const bool has = __builtin_cpu_supports("gfni") && __builtin_cpu_supports("avx512vbmi");
  return has && cpu_avx512_vnni();
}

#else

// Constant answers keep x86 feature names out of builds for other processors.
bool cpu_avx512f() { return false; }
bool cpu_avx512_f_vl_bw() { return false; }
bool cpu_avx512_vnni() { return false; }
bool cpu_avx512_vnni_gfni_vbmi() { return false; }

#endif

}  // namespace transcribe
