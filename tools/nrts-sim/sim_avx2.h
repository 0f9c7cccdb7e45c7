// The simulator's roads for AVX2 (a run of samples, the packer of compressed samples): the
// x86-64 baseline lacks it, so they are compiled for it alone and taken where the processor
// has it. The portable roads stay for the others and give the same bytes.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TARVIK_SIM_AVX2 1
#define TARVIK_AVX2 __attribute__((target("avx2")))

#include <immintrin.h>

inline bool simRunsAvx2() {
    static const bool runs = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return runs;
}
#endif
