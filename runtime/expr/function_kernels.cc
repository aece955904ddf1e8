#include "runtime/expr/function_kernels.h"

#include <immintrin.h>

#include <bit>
#include <cmath>

namespace zyvo::rt::impl {
namespace {

constexpr uint32_t kSignBit = 0x80000000u;
// The largest float below 0.5 (3EFFFFFF): adding it before truncating rounds halves away from
// zero without the double rounding that adding 0.5 causes just below a half.
constexpr float kJustBelowHalf = 0.49999997f;

float guard_nan() { return std::bit_cast<float>(kGuardNaNBits); }
float truth(bool holds) { return holds ? 1.0f : 0.0f; }

// Each operation once per row (`one`) and once per eight rows (`vec`); the two agree bit for bit.
// Unordered comparisons with NaN follow the per-row rule: every relation but "not equal" fails.
// The hardware passes on the first operand's NaN when both are NaN, but the compiler may swap
// the operands of a commutative operation. Addition and multiplication therefore pick the NaN of
// `a` (made quiet) themselves, so that the result does not depend on the generated code.
constexpr uint32_t kQuietBit = 0x00400000u;
float quiet(float a) { return std::bit_cast<float>(std::bit_cast<uint32_t>(a) | kQuietBit); }
__m256 first_nan_wins(__m256 a, __m256 result) {
  const __m256 quiet_a = _mm256_or_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(kQuietBit)));
  return _mm256_blendv_ps(result, quiet_a, _mm256_cmp_ps(a, a, _CMP_UNORD_Q));
}

struct Add {
  static float one(float a, float b) { return std::isnan(a) ? quiet(a) : a + b; }
  static __m256 vec(__m256 a, __m256 b) { return first_nan_wins(a, _mm256_add_ps(a, b)); }
};
struct Subtract {
  static float one(float a, float b) { return a - b; }
  static __m256 vec(__m256 a, __m256 b) { return _mm256_sub_ps(a, b); }
};
struct Multiply {
  static float one(float a, float b) { return std::isnan(a) ? quiet(a) : a * b; }
  static __m256 vec(__m256 a, __m256 b) { return first_nan_wins(a, _mm256_mul_ps(a, b)); }
};
struct Divide {
  static float one(float a, float b) { return b == 0.0f ? guard_nan() : a / b; }
  static __m256 vec(__m256 a, __m256 b) {
    const __m256 zero_divisor = _mm256_cmp_ps(b, _mm256_setzero_ps(), _CMP_EQ_OQ);
    return _mm256_blendv_ps(_mm256_div_ps(a, b), _mm256_set1_ps(guard_nan()), zero_divisor);
  }
};
// min and max return `a` on ties and whenever either side is NaN: vminps / vmaxps return their
// second operand in exactly those cases.
struct Min {
  static float one(float a, float b) { return b < a ? b : a; }
  static __m256 vec(__m256 a, __m256 b) { return _mm256_min_ps(b, a); }
};
struct Max {
  static float one(float a, float b) { return b > a ? b : a; }
  static __m256 vec(__m256 a, __m256 b) { return _mm256_max_ps(b, a); }
};

template <int kPredicate>
__m256 compare_to_truth(__m256 a, __m256 b) {
  return _mm256_and_ps(_mm256_cmp_ps(a, b, kPredicate), _mm256_set1_ps(1.0f));
}
struct Equal {
  static float one(float a, float b) { return truth(a == b); }
  static __m256 vec(__m256 a, __m256 b) { return compare_to_truth<_CMP_EQ_OQ>(a, b); }
};
struct NotEqual {
  static float one(float a, float b) { return truth(a != b); }
  static __m256 vec(__m256 a, __m256 b) { return compare_to_truth<_CMP_NEQ_UQ>(a, b); }
};
struct Less {
  static float one(float a, float b) { return truth(a < b); }
  static __m256 vec(__m256 a, __m256 b) { return compare_to_truth<_CMP_LT_OQ>(a, b); }
};
struct LessOrEqual {
  static float one(float a, float b) { return truth(a <= b); }
  static __m256 vec(__m256 a, __m256 b) { return compare_to_truth<_CMP_LE_OQ>(a, b); }
};
struct Greater {
  static float one(float a, float b) { return truth(a > b); }
  static __m256 vec(__m256 a, __m256 b) { return compare_to_truth<_CMP_GT_OQ>(a, b); }
};
struct GreaterOrEqual {
  static float one(float a, float b) { return truth(a >= b); }
  static __m256 vec(__m256 a, __m256 b) { return compare_to_truth<_CMP_GE_OQ>(a, b); }
};

// An operand is true when it does not compare equal to zero, so NaN is true.
__m256 is_true(__m256 a) { return _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_NEQ_UQ); }
struct LogicalAnd {
  static float one(float a, float b) { return truth(a != 0.0f && b != 0.0f); }
  static __m256 vec(__m256 a, __m256 b) {
    return _mm256_and_ps(_mm256_and_ps(is_true(a), is_true(b)), _mm256_set1_ps(1.0f));
  }
};
struct LogicalOr {
  static float one(float a, float b) { return truth(a != 0.0f || b != 0.0f); }
  static __m256 vec(__m256 a, __m256 b) {
    return _mm256_and_ps(_mm256_or_ps(is_true(a), is_true(b)), _mm256_set1_ps(1.0f));
  }
};

__m256 sign_mask() { return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(kSignBit))); }

struct Negate {
  static float one(float a, float) {
    return std::bit_cast<float>(std::bit_cast<uint32_t>(a) ^ kSignBit);
  }
  static __m256 vec(__m256 a, __m256) { return _mm256_xor_ps(a, sign_mask()); }
};
struct Abs {
  static float one(float a, float) {
    return std::bit_cast<float>(std::bit_cast<uint32_t>(a) & ~kSignBit);
  }
  static __m256 vec(__m256 a, __m256) { return _mm256_andnot_ps(sign_mask(), a); }
};
struct Square {
  static float one(float a, float) { return a * a; }
  static __m256 vec(__m256 a, __m256) { return _mm256_mul_ps(a, a); }
};
// -0 passes the guard (it compares equal to 0) and keeps its sign; NaN fails it.
struct Sqrt {
  static float one(float a, float) { return a >= 0.0f ? std::sqrt(a) : guard_nan(); }
  static __m256 vec(__m256 a, __m256) {
    const __m256 in_domain = _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GE_OQ);
    return _mm256_blendv_ps(_mm256_set1_ps(guard_nan()), _mm256_sqrt_ps(a), in_domain);
  }
};
struct Sign {
  static float one(float a, float) { return a > 0.0f ? 1.0f : a < 0.0f ? -1.0f : 0.0f; }
  static __m256 vec(__m256 a, __m256) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 plus = _mm256_and_ps(_mm256_cmp_ps(a, zero, _CMP_GT_OQ), _mm256_set1_ps(1.0f));
    const __m256 minus = _mm256_and_ps(_mm256_cmp_ps(a, zero, _CMP_LT_OQ), _mm256_set1_ps(-1.0f));
    return _mm256_or_ps(plus, minus);
  }
};
struct Floor {
  static float one(float a, float) { return std::floor(a); }
  static __m256 vec(__m256 a, __m256) {
    return _mm256_round_ps(a, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  }
};
struct Ceil {
  static float one(float a, float) { return std::ceil(a); }
  static __m256 vec(__m256 a, __m256) {
    return _mm256_round_ps(a, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
  }
};
struct Trunc {
  static float one(float a, float) { return std::trunc(a); }
  static __m256 vec(__m256 a, __m256) {
    return _mm256_round_ps(a, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  }
};
struct Round {
  static float one(float a, float) { return std::trunc(a + std::copysign(kJustBelowHalf, a)); }
  static __m256 vec(__m256 a, __m256) {
    const __m256 half = _mm256_or_ps(_mm256_and_ps(a, sign_mask()), _mm256_set1_ps(kJustBelowHalf));
    return _mm256_round_ps(_mm256_add_ps(a, half), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  }
};
struct LogicalNot {
  static float one(float a, float) { return truth(a == 0.0f); }
  static __m256 vec(__m256 a, __m256) {
    return compare_to_truth<_CMP_EQ_OQ>(a, _mm256_setzero_ps());
  }
};
struct Relu {
  static float one(float a, float) { return a > 0.0f ? a : 0.0f; }
  static __m256 vec(__m256 a, __m256) {
    return _mm256_and_ps(_mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_GT_OQ), a);
  }
};
struct IsMissing {
  static float one(float a, float) { return truth(std::isnan(a)); }
  static __m256 vec(__m256 a, __m256) { return compare_to_truth<_CMP_UNORD_Q>(a, a); }
};
struct IsNotMissing {
  static float one(float a, float) { return truth(!std::isnan(a)); }
  static __m256 vec(__m256 a, __m256) { return compare_to_truth<_CMP_ORD_Q>(a, a); }
};

template <typename Op, bool kBinary>
void rows_one_by_one(const float* a, const float* b, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = Op::one(a[i], kBinary ? b[i] : 0.0f);
}

// Eight rows per step; the last one to seven rows go through masked loads and stores, so every
// row takes the vector path and nothing beyond row n - 1 is read or written.
template <typename Op, bool kBinary>
void rows_eight_at_once(const float* a, const float* b, float* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 va = _mm256_loadu_ps(a + i);
    const __m256 vb = kBinary ? _mm256_loadu_ps(b + i) : va;
    _mm256_storeu_ps(out + i, Op::vec(va, vb));
  }
  if (i == n) return;
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - i)), lane);
  const __m256 va = _mm256_maskload_ps(a + i, mask);
  const __m256 vb = kBinary ? _mm256_maskload_ps(b + i, mask) : va;
  _mm256_maskstore_ps(out + i, mask, Op::vec(va, vb));
}

}  // namespace

#define ZYVO_DEFINE_ROW_KERNELS(name, Op, binary)                                   \
  void fn_##name(const float* a, const float* b, float* out, size_t n) {            \
    rows_eight_at_once<Op, binary>(a, b, out, n);                                   \
  }                                                                                 \
  void reference::fn_##name(const float* a, const float* b, float* out, size_t n) { \
    rows_one_by_one<Op, binary>(a, b, out, n);                                      \
  }

ZYVO_DEFINE_ROW_KERNELS(add, Add, true)
ZYVO_DEFINE_ROW_KERNELS(subtract, Subtract, true)
ZYVO_DEFINE_ROW_KERNELS(multiply, Multiply, true)
ZYVO_DEFINE_ROW_KERNELS(divide, Divide, true)
ZYVO_DEFINE_ROW_KERNELS(min, Min, true)
ZYVO_DEFINE_ROW_KERNELS(max, Max, true)
ZYVO_DEFINE_ROW_KERNELS(equal, Equal, true)
ZYVO_DEFINE_ROW_KERNELS(not_equal, NotEqual, true)
ZYVO_DEFINE_ROW_KERNELS(less, Less, true)
ZYVO_DEFINE_ROW_KERNELS(less_or_equal, LessOrEqual, true)
ZYVO_DEFINE_ROW_KERNELS(greater, Greater, true)
ZYVO_DEFINE_ROW_KERNELS(greater_or_equal, GreaterOrEqual, true)
ZYVO_DEFINE_ROW_KERNELS(logical_and, LogicalAnd, true)
ZYVO_DEFINE_ROW_KERNELS(logical_or, LogicalOr, true)
ZYVO_DEFINE_ROW_KERNELS(negate, Negate, false)
ZYVO_DEFINE_ROW_KERNELS(abs, Abs, false)
ZYVO_DEFINE_ROW_KERNELS(square, Square, false)
ZYVO_DEFINE_ROW_KERNELS(sqrt, Sqrt, false)
ZYVO_DEFINE_ROW_KERNELS(sign, Sign, false)
ZYVO_DEFINE_ROW_KERNELS(floor, Floor, false)
ZYVO_DEFINE_ROW_KERNELS(ceil, Ceil, false)
ZYVO_DEFINE_ROW_KERNELS(round, Round, false)
ZYVO_DEFINE_ROW_KERNELS(trunc, Trunc, false)
ZYVO_DEFINE_ROW_KERNELS(logical_not, LogicalNot, false)
ZYVO_DEFINE_ROW_KERNELS(relu, Relu, false)
ZYVO_DEFINE_ROW_KERNELS(is_missing, IsMissing, false)
ZYVO_DEFINE_ROW_KERNELS(is_not_missing, IsNotMissing, false)

#undef ZYVO_DEFINE_ROW_KERNELS

}  // namespace zyvo::rt::impl
