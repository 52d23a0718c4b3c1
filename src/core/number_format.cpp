// Number text and the number character classes; see number_format.h.
#include "core/number_format.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "core/unicode_categories.h"

namespace {

// An exact double has at most 767 significant decimal digits, so asking for more
// only appends zeros, which are dropped; larger requests are generated at this
// precision.
constexpr int kMaxSignificantDigits = 800;

// The generator's scientific text: digits, a point and an exponent ("e-324").
constexpr size_t kScratchBytes = kMaxSignificantDigits + 16;

// Exponential form is used below this decimal-point position...
constexpr int kFixedMinDecpt = -5;
// ...and above the digit count plus this many trailing zeros.
constexpr int kFixedMaxTrailingZeros = 20;

// The layout step's own floor on the buffer: digit count plus this.
constexpr size_t kLayoutSlack = 6;

// Code points up to this one are white space only when listed explicitly; the
// category table decides above it.
constexpr uint32_t kLastListedSpace = 160;

constexpr uint64_t kExponentMask = 0x7FF0000000000000ull;
constexpr uint64_t kMantissaMask = 0x000FFFFFFFFFFFFFull;
constexpr uint64_t kSignMask = 0x8000000000000000ull;

// Decimal digits of a finite, non-zero magnitude: value = 0.d1d2...dk x 10^decpt.
struct DecimalDigits {
  char digits[kMaxSignificantDigits];  // no leading or trailing zeros
  int count;                           // k, at least 1
  int decpt;
};

// requested <= 0: the shortest digits that read back as magnitude; otherwise at
// most `requested` significant digits, correctly rounded. Both forms come from
// the standard library's correctly rounded conversion, locale-free.
void GenerateDigits(double magnitude, int requested, DecimalDigits* out) {
  char scratch[kScratchBytes];
  std::to_chars_result result;
  if (requested <= 0) {
    result = std::to_chars(scratch, scratch + sizeof scratch, magnitude,
                           std::chars_format::scientific);
  } else {
    int precision = std::min(requested, kMaxSignificantDigits) - 1;
    result = std::to_chars(scratch, scratch + sizeof scratch, magnitude,
                           std::chars_format::scientific, precision);
  }
  // The scratch always has room: at most kMaxSignificantDigits digits, the point
  // and a five-character exponent. The text is "d", or "d." and more digits, then
  // "e", a sign and the exponent.
  const char* end = result.ptr;
  const char* p = static_cast<const char*>(std::memchr(scratch, 'e', end - scratch));
  if (p == nullptr) p = end;
  int count = 1;
  out->digits[0] = scratch[0];
  if (p - scratch > 2) {
    count = static_cast<int>(p - scratch) - 1;
    std::memcpy(out->digits + 1, scratch + 2, count - 1);
  }
  while (count > 1 && out->digits[count - 1] == '0') --count;
  out->count = count;

  int exponent = 0;
  bool negativeExponent = false;
  if (p < end) ++p;  // 'e'
  if (p < end && (*p == '-' || *p == '+')) negativeExponent = *p++ == '-';
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  out->decpt = (negativeExponent ? -exponent : exponent) + 1;
}

bool IsExponentialForm(const DecimalDigits& d) {
  return d.decpt < kFixedMinDecpt || d.decpt > d.count + kFixedMaxTrailingZeros;
}

int DecimalWidth(int value) {
  int width = 1;
  while (value >= 10) {
    value /= 10;
    ++width;
  }
  return width;
}

// Characters of the laid-out text, terminator excluded.
size_t LaidOutLength(const DecimalDigits& d, bool negative) {
  size_t length = negative ? 1 : 0;
  if (IsExponentialForm(d)) {
    int exponent = d.decpt - 1;
    length += d.count + (d.count > 1 ? 1 : 0) + 2 + DecimalWidth(exponent < 0 ? -exponent : exponent);
  } else if (d.decpt > 0) {
    length += std::max(d.count, d.decpt) + (d.count > d.decpt ? 1 : 0);
  } else {
    length += 2 + static_cast<size_t>(-d.decpt) + d.count;
  }
  return length;
}

char* Append(char* out, const char* text, size_t length) {
  std::memcpy(out, text, length);
  return out + length;
}

// Writes the text and its terminator; the caller has checked the room.
char* LayOut(char* out, const DecimalDigits& d, bool negative) {
  if (negative) *out++ = '-';
  if (IsExponentialForm(d)) {
    *out++ = d.digits[0];
    if (d.count > 1) {
      *out++ = '.';
      out = Append(out, d.digits + 1, d.count - 1);
    }
    int exponent = d.decpt - 1;
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    // At most three digits: |exponent| <= 324.
    out = std::to_chars(out, out + 3, exponent < 0 ? -exponent : exponent).ptr;
  } else if (d.decpt > 0) {
    if (d.count > d.decpt) {
      out = Append(out, d.digits, d.decpt);
      *out++ = '.';
      out = Append(out, d.digits + d.decpt, d.count - d.decpt);
    } else {
      out = Append(out, d.digits, d.count);
      std::memset(out, '0', d.decpt - d.count);
      out += d.decpt - d.count;
    }
  } else {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', -d.decpt);
    out += -d.decpt;
    out = Append(out, d.digits, d.count);
  }
  *out = '\0';
  return out;
}

// Writes a fixed text; the caller has checked the room (kNumberFormatSlack).
char* WriteWord(char* out, bool negative, const char* word) {
  if (negative) *out++ = '-';
  size_t length = std::strlen(word);
  out = Append(out, word, length);
  *out = '\0';
  return out;
}

}  // namespace

char* Number_FormatShortest(char* buffer, double value, int digits, size_t bufferSize) {
  const size_t reserve = static_cast<size_t>(std::max(digits, 0)) + kNumberFormatSlack;
  if (buffer == nullptr || bufferSize < reserve) return nullptr;

  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const bool negative = (bits & kSignMask) != 0;
  if ((bits & kExponentMask) == kExponentMask) {
    if ((bits & kMantissaMask) != 0) return WriteWord(buffer, false, "NaN");
    return WriteWord(buffer, negative, "Infinity");
  }
  if ((bits & ~kSignMask) == 0) return WriteWord(buffer, negative, "0");

  DecimalDigits d;
  GenerateDigits(negative ? -value : value, digits, &d);
  // The text may be longer than digit count + 6 (trailing or leading zeros of the
  // fixed form, a three-digit exponent), so the whole laid-out length is checked.
  const size_t needed = std::max(static_cast<size_t>(d.count) + kLayoutSlack,
                                 LaidOutLength(d, negative) + 1);
  if (bufferSize < needed) return nullptr;
  return LayOut(buffer, d, negative);
}

bool Number_IsNonFinite(double value) {
  return (std::bit_cast<uint64_t>(value) & kExponentMask) == kExponentMask;
}

bool Char_IsHexDigit(int character, int base) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  base = std::clamp(base, 0, 16);
  for (int i = 0; i < base; ++i) {
    if (character == kLower[i] || character == kUpper[i]) return true;
  }
  return false;
}

bool Char_IsNumberSpace(uint32_t codePoint) {
  if (codePoint == 32 || (codePoint >= 9 && codePoint <= 13) || codePoint == 160 ||
      codePoint == 8232) {
    return true;
  }
  if (codePoint <= kLastListedSpace) return false;
  int category = Unicode_GetCategory(codePoint);
  return category == kUnicodeCategoryMc ||
         (category >= kUnicodeCategoryZs && category <= kUnicodeCategoryCo);
}
