// Row kernels of the built-in expression functions that run vectorised: AVX2 kernels in
// zyvo::rt::impl and their scalar twins in zyvo::rt::impl::reference, which give the same bits,
// NaN payloads included. Called by the built-in function table; pure functions over caller-owned
// arrays, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyvo::rt::impl {

// The NaN that a kernel makes itself for an out-of-domain input (a zero divisor, the square root
// of a negative number): the positive quiet NaN 7FC00000. NaNs that arrive in an argument keep
// their own bits wherever the operation passes them on.
inline constexpr uint32_t kGuardNaNBits = 0x7FC00000u;

// out[i] = f(a[i], b[i]) for i < n. A one-argument kernel never reads `b` (which may be null).
// `a` and `b` hold n floats each; `out` holds n floats and may be `a` or `b` itself, but must not
// otherwise overlap them.
using RowKernel = void (*)(const float* a, const float* b, float* out, size_t n);

// X(name): every kernel that has an AVX2 form, by the function name it computes.
#define ZYVO_VECTOR_BINARY_KERNELS(X) \
  X(add)                              \
  X(subtract)                         \
  X(multiply)                         \
  X(divide)                           \
  X(min)                              \
  X(max)                              \
  X(equal)                            \
  X(not_equal)                        \
  X(less)                             \
  X(less_or_equal)                    \
  X(greater)                          \
  X(greater_or_equal)                 \
  X(logical_and)                      \
  X(logical_or)
#define ZYVO_VECTOR_UNARY_KERNELS(X) \
  X(negate)                          \
  X(abs)                             \
  X(square)                          \
  X(sqrt)                            \
  X(sign)                            \
  X(floor)                           \
  X(ceil)                            \
  X(round)                           \
  X(trunc)                           \
  X(logical_not)                     \
  X(relu)                            \
  X(is_missing)                      \
  X(is_not_missing)

#define ZYVO_DECLARE_ROW_KERNEL(name) \
  void fn_##name(const float* a, const float* b, float* out, size_t n);

ZYVO_VECTOR_BINARY_KERNELS(ZYVO_DECLARE_ROW_KERNEL)
ZYVO_VECTOR_UNARY_KERNELS(ZYVO_DECLARE_ROW_KERNEL)

namespace reference {
// One row at a time, the definitions the AVX2 kernels are held to.
ZYVO_VECTOR_BINARY_KERNELS(ZYVO_DECLARE_ROW_KERNEL)
ZYVO_VECTOR_UNARY_KERNELS(ZYVO_DECLARE_ROW_KERNEL)
}  // namespace reference

#undef ZYVO_DECLARE_ROW_KERNEL

}  // namespace zyvo::rt::impl
