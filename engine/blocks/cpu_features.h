#pragma once
// Which of the engine's own kernels this CPU may run. The executable is built for every x86-64
// CPU with AVX2; its products, row kernels and attention take their AVX-512 and VNNI forms at run
// time where the CPU has them. TRANSCRIBE_NO_AVX512 (set and not "0") keeps the whole process on
// the AVX2 forms, so a machine with AVX-512 runs, and its tests check, what an AVX2-only CPU
// runs. The variable is read once, the first time a kernel asks.

namespace transcribe {

// Whether kernels may take their AVX-512 forms (VNNI included), where the CPU has them.
bool avx512_kernels_allowed();

// The CPU has AVX-512 F, and the kernels may take it.
bool cpu_avx512f();
// ... and also VL and BW (the 256-bit forms and byte/word lanes).
bool cpu_avx512_f_vl_bw();
// ... and also VNNI.
bool cpu_avx512_vnni();
// ... and also GFNI and VBMI.
bool cpu_avx512_vnni_gfni_vbmi();

}  // namespace transcribe
