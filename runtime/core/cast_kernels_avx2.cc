// AVX2 versions of the bulk conversions. Every step converts whole vectors with one rounding per
// element, so the results equal the scalar references bit for bit: narrow integers widen exactly,
// 32-bit unsigned values are split into two exact halves, and 64-bit integers are rebuilt as
// hi * 2^32 + lo (both exact) with a single rounding add; for a float target, magnitudes above
// 2^53 first have their low 11 bits folded into a sticky bit (round to odd), so the exact double
// then rounds to the same float as the integer itself.
#include <immintrin.h>

#include "runtime/core/cast_kernels.h"

namespace zyvo::rt::impl {

namespace {

// Converts whole vectors through step, then the remainder one element at a time with
// convert_element. With 11 elements and 8 lanes, one step covers 0 to 7 and the scalar loop 8 to
// 10. A step must read exactly kLanes source elements and write as many results, or it would run
// past the arrays.
template <typename T, size_t kLanes, typename Step>
void run(DataType type, const unsigned char* src, T* dst, size_t n, Step step) {
  const size_t size = elem_size(type);
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) step(src + i * size, dst + i);
  for (; i < n; ++i) dst[i] = convert_element<T>(type, src + i * size);
}

// Reads exactly four bytes, through memcpy because the source may have no int32_t alignment. A
// wider load could pass the end of the source on the last step.
__m128i load4_bytes(const unsigned char* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof(v));
  return _mm_cvtsi32_si128(v);
}

// Only the low eight bytes are read from memory, whatever the pointer type suggests; the upper
// half of the register is zero.
__m128i load8_bytes(const unsigned char* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

__m128i load16_bytes(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

__m256i load32_bytes(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Four 64-bit integers as doubles, rounded once to nearest.
template <bool kUnsigned>
__m256d int64x4_to_f64(__m256i x) {
  // Gathers the low 32-bit halves of the four integers in the lower 128 bits and the high halves
  // in the upper, in element order, so that each group converts with one instruction.
  const __m256i halves = _mm256_permutevar8x32_epi32(x, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  const __m128i lo = _mm256_castsi256_si128(halves);
  const __m128i hi = _mm256_extracti128_si256(halves, 1);
  const __m128i flip = _mm_set1_epi32(INT32_MIN);
  const __m256d two31 = _mm256_set1_pd(2147483648.0);
  // The conversion instruction takes signed 32-bit values. Flipping the top bit subtracts 2^31
  // from the unsigned value, and the add puts it back: 0xFFFFFFFF becomes 2147483647, then
  // 4294967295. Both steps are exact in a double.
  const __m256d lo_d = _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(lo, flip)), two31);
  __m256d hi_d;
  if constexpr (kUnsigned) {
    hi_d = _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(hi, flip)), two31);
  } else {
    // For signed input the high half carries the sign while the low half stays unsigned: -1 splits
    // into -1 and 4294967295, and -4294967296 + 4294967295 gives -1.
    hi_d = _mm256_cvtepi32_pd(hi);
  }
  // Scaling by a power of two is exact here, so this add is the one place that rounds.
  return _mm256_add_pd(_mm256_mul_pd(hi_d, _mm256_set1_pd(4294967296.0)), lo_d);
}

// Four 64-bit integers as floats, rounded once to nearest.
template <bool kUnsigned>
__m128 int64x4_to_f32(__m256i x) {
  __m256i big;
  if constexpr (kUnsigned) {
    // A signed compare would take values with the top bit set for negatives, so the unsigned case
    // tests whether anything remains above bit 52. The xor turns the "is zero" mask into "is not
    // zero".
    big = _mm256_xor_si256(_mm256_cmpeq_epi64(_mm256_srli_epi64(x, 53), _mm256_setzero_si256()),
                           _mm256_set1_epi64x(-1));
  } else {
    const __m256i limit = _mm256_set1_epi64x(int64_t{1} << 53);
    // The signed case leaves out 2^53 itself, which the unsigned one includes. Either is right:
    // its low 11 bits are zero, so folding would not change it.
    big = _mm256_or_si256(_mm256_cmpgt_epi64(x, limit),
                          _mm256_cmpgt_epi64(_mm256_sub_epi64(_mm256_setzero_si256(), limit), x));
  }
  const __m256i low_mask = _mm256_set1_epi64x(0x7FF);
  // Gives 0x800, the lowest bit that survives the clearing, where any of the 11 bits below it is
  // set, and 0 elsewhere.
  const __m256i low_nonzero =
      _mm256_andnot_si256(_mm256_cmpeq_epi64(_mm256_and_si256(x, low_mask), _mm256_setzero_si256()),
                          _mm256_set1_epi64x(0x800));
  // Take 2^60 + 2^36 + 1. Converted directly, the double loses the final 1 and lands halfway
  // between two floats, and the tie goes down to 2^60. Folded, it becomes 2^60 + 2^36 + 2048,
  // which a double holds exactly and which rounds up to 2^60 + 2^37, as the integer should.
  const __m256i sticky = _mm256_or_si256(_mm256_andnot_si256(low_mask, x), low_nonzero);
  // The blend works byte by byte, but the mask is all ones or all zeros across each 64-bit lane,
  // so whole integers are chosen. Those not marked big fit a double exactly, leaving the narrowing
  // to float as the only rounding.
  return _mm256_cvtpd_ps(int64x4_to_f64<kUnsigned>(_mm256_blendv_epi8(x, sticky, big)));
}

// Each 16-bit half fits a float's 24-bit significand, and so does the high half times 65536; only
// the add rounds. 16777217 splits into 256 and 1, and 16777216 + 1 is a tie that goes to the even
// 16777216.
__m256 uint32x8_to_f32(__m256i x) {
  const __m256 hi = _mm256_cvtepi32_ps(_mm256_srli_epi32(x, 16));
  const __m256 lo = _mm256_cvtepi32_ps(_mm256_and_si256(x, _mm256_set1_epi32(0xFFFF)));
  return _mm256_add_ps(_mm256_mul_ps(hi, _mm256_set1_ps(65536.0f)), lo);
}

// The same top-bit flip as for the low halves above: 0 becomes -2^31 and the add brings it back to
// 0. Every 32-bit value fits a double, so nothing rounds.
__m256d uint32x4_to_f64(__m128i x) {
  return _mm256_add_pd(_mm256_cvtepi32_pd(_mm_xor_si128(x, _mm_set1_epi32(INT32_MIN))),
                       _mm256_set1_pd(2147483648.0));
}

// The mask marks zero bytes, and andnot clears 1.0 there. Any nonzero byte, 2 as well as 1,
// therefore reads as 1.0, as in convert_element.
__m256 bool8_to_f32(const unsigned char* p) {
  const __m256i zero =
      _mm256_cmpeq_epi32(_mm256_cvtepu8_epi32(load8_bytes(p)), _mm256_setzero_si256());
  return _mm256_andnot_ps(_mm256_castsi256_ps(zero), _mm256_set1_ps(1.0f));
}

__m256d bool4_to_f64(const unsigned char* p) {
  const __m256i zero =
      _mm256_cmpeq_epi64(_mm256_cvtepu8_epi64(load4_bytes(p)), _mm256_setzero_si256());
  return _mm256_andnot_pd(_mm256_castsi256_pd(zero), _mm256_set1_pd(1.0));
}

// Picks the kernel once per array, outside the loop. Sources of up to 32 bits go eight at a time;
// 64-bit ones go four at a time, since a 256-bit register holds no more. The lane count given to
// run must match what the lambda loads and stores.
void to_f32(DataType type, const unsigned char* src, float* dst, size_t n) {
  auto store8 = [](float* out, __m256 v) { _mm256_storeu_ps(out, v); };
  auto store4 = [](float* out, __m128 v) { _mm_storeu_ps(out, v); };
  switch (type) {
    case DataType::BOOL:
      return run<float, 8>(type, src, dst, n,
                           [&](auto* s, float* d) { store8(d, bool8_to_f32(s)); });
    case DataType::INT8:
      return run<float, 8>(type, src, dst, n, [&](auto* s, float* d) {
        store8(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(load8_bytes(s))));
      });
    case DataType::UINT8:
      return run<float, 8>(type, src, dst, n, [&](auto* s, float* d) {
        store8(d, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(load8_bytes(s))));
      });
    case DataType::INT16:
      return run<float, 8>(type, src, dst, n, [&](auto* s, float* d) {
        store8(d, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(load16_bytes(s))));
      });
    case DataType::UINT16:
      return run<float, 8>(type, src, dst, n, [&](auto* s, float* d) {
        store8(d, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(load16_bytes(s))));
      });
    case DataType::INT32:
      return run<float, 8>(type, src, dst, n, [&](auto* s, float* d) {
        store8(d, _mm256_cvtepi32_ps(load32_bytes(s)));
      });
    case DataType::UINT32:
      return run<float, 8>(type, src, dst, n,
                           [&](auto* s, float* d) { store8(d, uint32x8_to_f32(load32_bytes(s))); });
    case DataType::INT64:
      return run<float, 4>(type, src, dst, n, [&](auto* s, float* d) {
        store4(d, int64x4_to_f32<false>(load32_bytes(s)));
      });
    case DataType::UINT64:
      return run<float, 4>(type, src, dst, n, [&](auto* s, float* d) {
        store4(d, int64x4_to_f32<true>(load32_bytes(s)));
      });
    case DataType::FLOAT32:
      // An empty array may come with null pointers, which memcpy does not accept even for zero
      // bytes.
      if (n != 0) std::memcpy(dst, src, n * sizeof(float));
      return;
    case DataType::FLOAT64:
      return run<float, 4>(type, src, dst, n, [&](auto* s, float* d) {
        store4(d, _mm256_cvtpd_ps(_mm256_loadu_pd(reinterpret_cast<const double*>(s))));
      });
    default:
      return;
  }
}

// Four lanes throughout, the number of doubles in one register, so narrow sources use the smaller
// loads. Only the 64-bit integer cases can round; the other types fit a double exactly.
void to_f64(DataType type, const unsigned char* src, double* dst, size_t n) {
  auto store4 = [](double* out, __m256d v) { _mm256_storeu_pd(out, v); };
  switch (type) {
    case DataType::BOOL:
      return run<double, 4>(type, src, dst, n,
                            [&](auto* s, double* d) { store4(d, bool4_to_f64(s)); });
    case DataType::INT8:
      return run<double, 4>(type, src, dst, n, [&](auto* s, double* d) {
        store4(d, _mm256_cvtepi32_pd(_mm_cvtepi8_epi32(load4_bytes(s))));
      });
    case DataType::UINT8:
      return run<double, 4>(type, src, dst, n, [&](auto* s, double* d) {
        store4(d, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(load4_bytes(s))));
      });
    case DataType::INT16:
      return run<double, 4>(type, src, dst, n, [&](auto* s, double* d) {
        store4(d, _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(load8_bytes(s))));
      });
    case DataType::UINT16:
      return run<double, 4>(type, src, dst, n, [&](auto* s, double* d) {
        store4(d, _mm256_cvtepi32_pd(_mm_cvtepu16_epi32(load8_bytes(s))));
      });
    case DataType::INT32:
      return run<double, 4>(type, src, dst, n, [&](auto* s, double* d) {
        store4(d, _mm256_cvtepi32_pd(load16_bytes(s)));
      });
    case DataType::UINT32:
      return run<double, 4>(type, src, dst, n, [&](auto* s, double* d) {
        store4(d, uint32x4_to_f64(load16_bytes(s)));
      });
    case DataType::INT64:
      return run<double, 4>(type, src, dst, n, [&](auto* s, double* d) {
        store4(d, int64x4_to_f64<false>(load32_bytes(s)));
      });
    case DataType::UINT64:
      return run<double, 4>(type, src, dst, n, [&](auto* s, double* d) {
        store4(d, int64x4_to_f64<true>(load32_bytes(s)));
      });
    case DataType::FLOAT32:
      return run<double, 4>(type, src, dst, n, [&](auto* s, double* d) {
        store4(d, _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(s))));
      });
    case DataType::FLOAT64:
      if (n != 0) std::memcpy(dst, src, n * sizeof(double));
      return;
    default:
      return;
  }
}

}  // namespace

template <FloatOrDouble T>
void convert_dense(DataType src_type, const void* src, T* dst, size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(src);
  if constexpr (std::is_same_v<T, float>) {
    to_f32(src_type, bytes, dst, n);
  } else {
    to_f64(src_type, bytes, dst, n);
  }
}

// The stores are unaligned, so dst needs only its element type's alignment; the last loop writes
// the up to seven floats or three doubles left over.
template <FloatOrDouble T>
void fill(T* dst, size_t n, T value) {
  size_t i = 0;
  if constexpr (std::is_same_v<T, float>) {
    const __m256 v = _mm256_set1_ps(value);
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, v);
  } else {
    const __m256d v = _mm256_set1_pd(value);
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(dst + i, v);
  }
  for (; i < n; ++i) dst[i] = value;
}

void upcast_f32_to_f64(const float* src, double* dst, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(dst + i, _mm256_cvtps_pd(_mm_loadu_ps(src + i)));
  for (; i < n; ++i) dst[i] = static_cast<double>(src[i]);
}

// Unlike the upcast, this rounds, once per element. A zero or negative n converts nothing, because
// the counter is signed as well.
void downcast_f64_to_f32(const double* src, float* dst, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(dst + i, _mm256_cvtpd_ps(_mm256_loadu_pd(src + i)));
  for (; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

// The header only declares these templates, so callers link against the instantiations made here;
// without them the float and double versions would be unresolved.
template void convert_dense<float>(DataType, const void*, float*, size_t);
template void convert_dense<double>(DataType, const void*, double*, size_t);
template void fill<float>(float*, size_t, float);
template void fill<double>(double*, size_t, double);

}  // namespace zyvo::rt::impl
