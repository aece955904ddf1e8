/*
 * Needs both AVX-512 F and VL; the function-local static lets concurrent first calls share one
 * probe.
 */
#include "runtime/core/cpu_features.h"

namespace zyvo::rt {

bool cpu_has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  }();
  return has;
}

}  // namespace zyvo::rt
