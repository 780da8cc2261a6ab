#pragma once
// <immintrin.h> for the engine's hand-written kernels. GCC 12's AVX-512 headers make their
// "undefined" vectors as self-initialised variables (`__m512 __Y = __Y;`), which its
// uninitialised-value checks report wherever a kernel inlines such an intrinsic: dozens of
// warnings a kernel file, which would bury a real one. The checks stay on for the kernels' code.

#if defined(__x86_64__) && defined(__GNUC__)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif
