#pragma once
// fmt for the precompiled header sets. In an unoptimised build fmt 9 compiles its own functions
// at -Og (push_options, optimize("Og"), pop_options). Restored from a precompiled header, GCC 12
// leaves __OPTIMIZE__ defined after the pop, so every file of a Debug build would see the
// intrinsic headers' optimised forms (an inline _mm_prefetch, whose hint is then no constant,
// and the build fails). The sets take fmt without that pragma.
#ifndef FMT_GCC_PRAGMA
#define FMT_GCC_PRAGMA(arg)
#endif
#include <fmt/format.h>
