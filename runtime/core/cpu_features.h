// What the processor offers beyond the AVX2 baseline the whole build assumes. A kernel with a
// wide variant picks it once, at its dispatch point, from this answer; which kernel runs never
// changes a result.
#pragma once

// Compiles a function for AVX-512 F and VL on top of the build's AVX2 flags: the mark of a wide
// kernel, in a file of its own, called only where cpu_has_avx512().
#define ZYVO_AVX512_KERNEL __attribute__((target("avx512f,avx512vl")))

namespace zyvo::rt {

// True when the CPU executes AVX-512 F and VL instructions (and the OS saves their registers).
// Computed once per process.
bool cpu_has_avx512();

}  // namespace zyvo::rt
