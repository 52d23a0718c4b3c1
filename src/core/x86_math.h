// Integer and conversion arithmetic with the results the x86-64 instructions give,
// for the places where scripts can observe them: a double converted to an integer
// out of range (or NaN) gives the "integer indefinite" value (INT32_MIN or
// INT64_MIN, what cvttsd2si produces), signed sums, differences and products wrap
// around in two's complement, and a double narrowed to single precision that is
// too large becomes an infinity. In C++ each of these is undefined behaviour when
// written as a bare cast or operator, so every such site in the runtime calls one
// of these helpers instead. Header only; no state.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

// ---------------------------------------------------------------------------
// double -> integer, truncating toward zero
// ---------------------------------------------------------------------------

// Exclusive bounds of the doubles whose truncation fits: -2^31 - 1 and 2^31 are
// exactly representable, and every double strictly between them truncates into
// [INT32_MIN, INT32_MAX].
constexpr double kInt32TruncLow = -2147483649.0;
constexpr double kInt32TruncHigh = 2147483648.0;
// -2^63 itself fits (it is INT64_MIN); 2^63 does not. No double lies strictly
// between -2^63 - 1 and -2^63, so the lower bound is inclusive.
constexpr double kInt64TruncLow = -9223372036854775808.0;
constexpr double kInt64TruncHigh = 9223372036854775808.0;

// Truncates toward zero; NaN and values outside the int32 range give INT32_MIN.
// On x86-64 that is the conversion instruction itself (one instruction where
// the range test takes six; bitwise operators convert every operand).
inline int32_t Real_ToInt32Trunc(double d) {
#if defined(__x86_64__)
  return _mm_cvttsd_si32(_mm_set_sd(d));
#else
  if (d > kInt32TruncLow && d < kInt32TruncHigh) return static_cast<int32_t>(d);
  return std::numeric_limits<int32_t>::min();
#endif
}

// Truncates toward zero; NaN and values outside the int64 range give INT64_MIN.
inline int64_t Real_ToInt64Trunc(double d) {
#if defined(__x86_64__)
  return _mm_cvttsd_si64(_mm_set_sd(d));
#else
  if (d >= kInt64TruncLow && d < kInt64TruncHigh) return static_cast<int64_t>(d);
  return std::numeric_limits<int64_t>::min();
#endif
}

// ---------------------------------------------------------------------------
// double -> float
// ---------------------------------------------------------------------------

// Smallest magnitude that rounds to infinity in single precision (round to
// nearest even): FLT_MAX plus half a unit in its last place, 2^128 - 2^103.
constexpr double kFloatOverflowThreshold = 0x1.ffffffp127;

// Rounds to the nearest float; magnitudes that do not fit become infinities of
// the same sign, NaN stays NaN.
inline float Real_ToFloat(double d) {
  if (std::fabs(d) >= kFloatOverflowThreshold) {
    return std::signbit(d) ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

// ---------------------------------------------------------------------------
// Wrapping two's-complement arithmetic
// ---------------------------------------------------------------------------

inline int32_t Int32_WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t Int32_WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t Int32_WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int64_t Int64_WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t Int64_WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t Int64_WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Integer division and remainder that never trap. The divisor is not 0 (callers
// raise first). The lowest value divided by -1 overflows, which x86 turns into a
// fault: here it gives the wrapped quotient (the lowest value itself) and the
// remainder 0, which is what the arithmetic gives modulo 2^n.
inline int32_t Int32_Div(int32_t a, int32_t b) { return b == -1 ? Int32_WrapSub(0, a) : a / b; }
inline int32_t Int32_Rem(int32_t a, int32_t b) { return b == -1 ? 0 : a % b; }
inline int64_t Int64_Div(int64_t a, int64_t b) { return b == -1 ? Int64_WrapSub(0, a) : a / b; }
inline int64_t Int64_Rem(int64_t a, int64_t b) { return b == -1 ? 0 : a % b; }

// ---------------------------------------------------------------------------
// Real remainder
// ---------------------------------------------------------------------------

// std::fmod(a, b), bit for bit. Whole operands below 2^53 in magnitude (the
// common case of scripts' counters and indices) take the integer remainder,
// which is exact as fmod's result always is; copysign gives it the dividend's
// sign also when it is zero (fmod(-4, 2) is -0). The library routine costs
// several times as much. A zero divisor, infinities and NaN take the routine.
constexpr double kRealExactWhole = 9007199254740992.0;  // 2^53
// Real_Fmod of a divisor b already known whole, non-zero and below 2^53 in
// magnitude (ib: it as an integer), so that a constant divisor is tested once.
inline double Real_FmodByWhole(double a, int64_t ib, double b) {
  if (std::fabs(a) < kRealExactWhole) {
    const auto ia = static_cast<int64_t>(a);
    if (static_cast<double>(ia) == a) {
      // Both within 32 bits (the usual wrap of an index): the narrower
      // division, several times quicker on some processors.
      if (static_cast<uint64_t>(ia + INT32_MAX) <= uint64_t{2} * INT32_MAX &&
          static_cast<uint64_t>(ib + INT32_MAX) <= uint64_t{2} * INT32_MAX) {
        return std::copysign(static_cast<double>(static_cast<int32_t>(ia) % static_cast<int32_t>(ib)), a);
      }
      return std::copysign(static_cast<double>(ia % ib), a);
    }
  }
  return std::fmod(a, b);
}
inline double Real_Fmod(double a, double b) {
  if (std::fabs(b) < kRealExactWhole) {
    const auto ib = static_cast<int64_t>(b);
    if (static_cast<double>(ib) == b && ib != 0) return Real_FmodByWhole(a, ib, b);
  }
  return std::fmod(a, b);
}

// A whole divisor d from 1 to 2^31 - 1 as a multiplier and a shift, made once
// for a constant: for every x below 2^31, x / d is (x * magic) >> shift. The
// multiplier is 2^shift / d rounded up, and shift leaves 2^(shift - 31) of room
// for that rounding, more than the d - 1 it can reach, so no quotient below
// 2^31 feels it. A remainder then takes two multiplies instead of a division.
struct WholeDivisor {
  uint32_t magic;
  uint8_t shift;
};
constexpr WholeDivisor WholeDivisor_Of(uint32_t d) {
  int bits = 0;  // d's bit length when d is not a power of two
  while ((uint64_t{1} << bits) < d) ++bits;
  const int shift = 31 + bits;
  return {static_cast<uint32_t>(((uint64_t{1} << shift) + d - 1) / d), static_cast<uint8_t>(shift)};
}
// The remainder of |a| by the magnitude of b (which `divisor` describes) when
// a is a whole number below 2^31 in magnitude, as a loop's counter is: that
// path runs straight. False for every other a.
inline bool Real_WholeRemainderByDivisor(double a, double b, WholeDivisor divisor, int64_t* out) {
  const double magnitude = std::fabs(a);
  if (magnitude < 2147483648.0) [[likely]] {
    const auto x = static_cast<uint64_t>(static_cast<int64_t>(magnitude));
    if (static_cast<double>(x) == magnitude) [[likely]] {
      const auto d = static_cast<uint64_t>(static_cast<int64_t>(std::fabs(b)));
      const uint64_t q = (x * divisor.magic) >> divisor.shift;
      // Below 2^31: converted as a signed number it needs none of the
      // unsigned conversion's test of the top bit.
      *out = static_cast<int64_t>(x - q * d);
      return true;
    }
  }
  return false;
}
// Real_Fmod(a, b) of a divisor b whose magnitude `divisor` describes.
inline double Real_FmodByDivisor(double a, double b, WholeDivisor divisor) {
  int64_t r;
  if (Real_WholeRemainderByDivisor(a, b, divisor, &r)) [[likely]] return std::copysign(static_cast<double>(r), a);
  return Real_FmodByWhole(a, static_cast<int64_t>(b), b);
}
