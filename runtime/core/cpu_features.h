// What the processor offers beyond the AVX2 baseline the whole build assumes. A kernel with a
// wide variant picks it once, at its dispatch point, from this answer; which kernel runs never
// changes a result.
#pragma once

namespace zyvo::rt {

// True when the CPU executes AVX-512 F and VL instructions (and the OS saves their registers).
// Computed once per process.
bool cpu_has_avx512();

}  // namespace zyvo::rt
