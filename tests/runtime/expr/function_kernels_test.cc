// The AVX2 row kernels of the built-in functions against their scalar twins, bit for bit, over
// random bits and the values where float arithmetic has its special cases.
#include "runtime/expr/function_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zyvo::rt::impl {
namespace function_kernels_test {
namespace {

struct KernelPair {
  const char* name;
  RowKernel vectorised;
  RowKernel scalar;
  bool binary;
};

#define ZYVO_BINARY_PAIR(name) {#name, fn_##name, reference::fn_##name, true},
#define ZYVO_UNARY_PAIR(name) {#name, fn_##name, reference::fn_##name, false},
const KernelPair kPairs[] = {ZYVO_VECTOR_BINARY_KERNELS(ZYVO_BINARY_PAIR)
                                 ZYVO_VECTOR_UNARY_KERNELS(ZYVO_UNARY_PAIR)};
#undef ZYVO_BINARY_PAIR
#undef ZYVO_UNARY_PAIR

// Signed zeros, infinities, subnormals, NaNs with payloads (quiet and signalling, both signs),
// halves and their neighbours, and the edges of the float range.
const uint32_t kSpecialBits[] = {
    0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x00000001, 0x80000001, 0x007FFFFF,
    0x807FFFFF, 0x7FC00000, 0xFFC00000, 0x7FC12345, 0xFFD00001, 0x7F800001, 0xFFBFFFFF,
    0x7FA00000, 0x3F000000, 0xBF000000, 0x3EFFFFFF, 0xBEFFFFFF, 0x3FC00000, 0x40200000,
    0x3F800000, 0xBF800000, 0x4B000001, 0xCB7FFFFF, 0x7F7FFFFF, 0xFF7FFFFF, 0x00800000};

std::vector<float> mixed_values(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<uint32_t> bits;
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<size_t> special(0, std::size(kSpecialBits) - 1);
  std::uniform_real_distribution<float> ordinary(-8.0f, 8.0f);
  std::vector<float> values(n);
  for (float& v : values) {
    switch (pick(rng)) {
      case 0:
        v = std::bit_cast<float>(bits(rng));
        break;
      case 1:
        v = std::bit_cast<float>(kSpecialBits[special(rng)]);
        break;
      case 2:
        v = std::round(ordinary(rng) * 2.0f) / 2.0f;  // halves, ties and zeros
        break;
      default:
        v = ordinary(rng);
    }
  }
  return values;
}

std::vector<uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<uint32_t> out;
  for (float v : values) out.push_back(std::bit_cast<uint32_t>(v));
  return out;
}

TEST(FunctionKernels, VectorisedKernelsMatchTheirScalarTwinsBitForBit) {
  const uint32_t seed = 20261216;
  std::mt19937 rng(seed);
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 17; ++n) sizes.push_back(n);
  sizes.push_back(100003);
  for (const KernelPair& pair : kPairs) {
    for (size_t n : sizes) {
      const std::vector<float> a = mixed_values(rng, n);
      const std::vector<float> b = mixed_values(rng, n);
      // One sentinel beyond the last row shows that nothing past n is written.
      std::vector<float> fast(n + 1, 7.0f);
      std::vector<float> slow(n + 1, 7.0f);
      pair.vectorised(a.data(), pair.binary ? b.data() : nullptr, fast.data(), n);
      pair.scalar(a.data(), pair.binary ? b.data() : nullptr, slow.data(), n);
      ASSERT_EQ(bits_of(fast), bits_of(slow)) << pair.name << " n=" << n << " seed=" << seed;
      // In place, as function application runs them: the result overwrites the first argument.
      std::vector<float> in_place = a;
      pair.vectorised(in_place.data(), pair.binary ? b.data() : nullptr, in_place.data(), n);
      slow.pop_back();
      ASSERT_EQ(bits_of(in_place), bits_of(slow)) << pair.name << " in place, n=" << n;
    }
  }
}

TEST(FunctionKernels, GuardNaNsArePositiveQuietAndArgumentNaNsKeepTheirBits) {
  const float payload = std::bit_cast<float>(0x7FC12345u);
  const float negative_payload = std::bit_cast<float>(0xFFD00001u);
  struct Case {
    const char* label;
    RowKernel kernel;
    float a, b;
    uint32_t expected;
  } cases[] = {
      {"1 / +0", fn_divide, 1.0f, 0.0f, kGuardNaNBits},
      {"1 / -0", fn_divide, 1.0f, -0.0f, kGuardNaNBits},
      {"NaN / 0 is guarded too", fn_divide, payload, 0.0f, kGuardNaNBits},
      {"sqrt(-1)", fn_sqrt, -1.0f, 0.0f, kGuardNaNBits},
      {"sqrt of a NaN is guarded", fn_sqrt, negative_payload, 0.0f, kGuardNaNBits},
      {"NaN + 1 keeps its payload", fn_add, payload, 1.0f, 0x7FC12345u},
      {"of two NaNs the first wins", fn_add, payload, negative_payload, 0x7FC12345u},
      {"of two NaNs the first wins, also in a product", fn_multiply, negative_payload, payload,
       0xFFD00001u},
      {"negate flips the sign of a NaN", fn_negate, payload, 0.0f, 0xFFC12345u},
      {"abs clears the sign of a NaN", fn_abs, negative_payload, 0.0f, 0x7FD00001u},
      {"max(NaN, 1) is the first argument", fn_max, negative_payload, 1.0f, 0xFFD00001u},
      {"floor keeps a NaN", fn_floor, payload, 0.0f, 0x7FC12345u},
  };
  for (const Case& c : cases) {
    // Nine rows: one full vector step and one masked row.
    const std::vector<float> a(9, c.a);
    const std::vector<float> b(9, c.b);
    std::vector<float> out(9);
    c.kernel(a.data(), b.data(), out.data(), out.size());
    for (float v : out) EXPECT_EQ(std::bit_cast<uint32_t>(v), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace function_kernels_test
}  // namespace zyvo::rt::impl
