#include "core/number_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "core/unicode_categories.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The buffer the object runtime passes.
constexpr size_t kRuntimeBuffer = 256;

// Formats into a guarded array: bytes past bufferSize must stay untouched, and
// a refused call must write nothing at all.
struct Formatted {
  bool ok;
  std::string text;
};

Formatted Format(double value, int digits, size_t bufferSize = kRuntimeBuffer) {
  constexpr size_t kArena = 2048;
  constexpr char kGuard = '\x7f';
  char arena[kArena];
  std::memset(arena, kGuard, sizeof arena);
  char* end = Number_FormatShortest(arena, value, digits, bufferSize);
  size_t firstUntouched = 0;
  if (end != nullptr) {
    EXPECT_EQ(*end, '\0');
    EXPECT_LT(static_cast<size_t>(end - arena), bufferSize);
    firstUntouched = static_cast<size_t>(end - arena) + 1;
  }
  for (size_t i = firstUntouched; i < kArena; ++i) {
    if (arena[i] != kGuard) {
      ADD_FAILURE() << "byte " << i << " written for " << value << " (digits " << digits
                    << ", buffer " << bufferSize << ")";
      break;
    }
  }
  if (end == nullptr) return {false, ""};
  return {true, std::string(arena, end)};
}

struct FormatCase {
  double value;
  int digits;
  const char* expected;
};

TEST(NumberFormat, LaysOutShortestAndRoundedDigits) {
  const FormatCase cases[] = {
      // Shortest round-trip digits.
      {0.1, 0, "0.1"},
      {1.0 / 3.0, 0, "0.3333333333333333"},
      {5e-324, 0, "5e-324"},
      {2.2250738585072014e-308, 0, "2.2250738585072014e-308"},
      {1.7976931348623157e308, 0, "1.7976931348623157e+308"},
      {9007199254740992.0, 0, "9007199254740992"},
      {123.45, 0, "123.45"},
      {-2.5, 0, "-2.5"},
      {1e23, 0, "1e+23"},
      {1e100, 0, "1e+100"},
      // Fixed form up to twenty zeros past the digits, exponential beyond.
      {1e20, 0, "100000000000000000000"},
      {1.2345678901234568e20, 0, "123456789012345680000"},
      {1e21, 0, "1e+21"},
      {1.2e21, 0, "1200000000000000000000"},
      {1.2e22, 0, "1.2e+22"},
      {1.23e22, 0, "12300000000000000000000"},
      {-1.5e21, 0, "-1500000000000000000000"},
      {-1e21, 0, "-1e+21"},
      // Leading zeros down to five, exponential below.
      {0.001, 0, "0.001"},
      {0.00001, 0, "0.00001"},
      {0.000001, 0, "0.000001"},
      {1.234e-6, 0, "0.000001234"},
      {9.999e-7, 0, "9.999e-7"},
      {0.0000001, 0, "1e-7"},
      {1.5e-7, 0, "1.5e-7"},
      {-1e-7, 0, "-1e-7"},
      // Non-positive digit counts all mean shortest.
      {0.1, -3, "0.1"},
      // Special values; the sign of a NaN is not shown.
      {0.0, 0, "0"},
      {-0.0, 0, "-0"},
      {kNaN, 0, "NaN"},
      {-kNaN, 0, "NaN"},
      {kInf, 0, "Infinity"},
      {-kInf, 0, "-Infinity"},
      {kNaN, 5, "NaN"},
      {-0.0, 3, "-0"},
      // n significant digits, correctly rounded from the exact binary value.
      {2.5, 1, "2"},      // exact tie: to even
      {3.5, 1, "4"},      // exact tie: to even
      {0.125, 2, "0.12"}, // exact tie: to even
      {0.375, 2, "0.38"}, // exact tie: to even
      {999.5, 3, "1000"}, // tie rounds up and carries into a new digit
      {25.0, 1, "20"},
      {35.0, 1, "40"},
      {0.15, 1, "0.1"},   // 0.1499999999999999944...
      {0.35, 1, "0.3"},   // 0.3499999999999999777...
      {1.005, 3, "1"},    // 1.00499999999999989..., trailing zeros dropped
      {9.96, 2, "10"},    // 9.9600000000000008...: carry moves the point
      {-2.5, 1, "-2"},
      {123456.0, 2, "120000"},
      {1.0 / 3.0, 5, "0.33333"},
      {0.1, 25, "0.1000000000000000055511151"},  // digits past the shortest are exact
      {1e23, 17, "99999999999999992000000"},      // 9.99999999999999916e22
      {1e21, 3, "1e+21"},
      {5e-324, 20, "4.9406564584124654418e-324"},
      {0.5, 1000, "0.5"},  // more digits than any double has
  };
  for (const FormatCase& c : cases) {
    Formatted f = Format(c.value, c.digits, c.digits > 0 ? c.digits + 256 : kRuntimeBuffer);
    EXPECT_TRUE(f.ok) << c.expected;
    EXPECT_EQ(f.text, c.expected) << "value " << c.value << " digits " << c.digits;
  }
}

struct BufferCase {
  double value;
  int digits;
  size_t bufferSize;
  const char* expected;  // null: no text
};

TEST(NumberFormat, RefusesBuffersTooSmallWithoutWriting) {
  const BufferCase cases[] = {
      // Nine bytes are never enough, even for values that would fit.
      {1.0, 0, 9, nullptr},
      {0.0, 0, 9, nullptr},
      {kNaN, 0, 9, nullptr},
      {kInf, 0, 9, nullptr},
      // Ten bytes hold the longest word and its terminator.
      {1.0, 0, 10, "1"},
      {-kInf, 0, 10, "-Infinity"},
      {-0.0, 0, 10, "-0"},
      // A digit count needs that many more bytes.
      {1.0, 1, 10, nullptr},
      {1.0, 1, 11, "1"},
      {1.0, 0x7fffffff, 2000, nullptr},
      // The layout needs the digit count + 6 even when the text is shorter.
      {12345.0, 0, 10, nullptr},
      {12345.0, 0, 11, "12345"},
      // Long fixed forms need their whole length, terminator included.
      {1e20, 0, 21, nullptr},
      {1e20, 0, 22, "100000000000000000000"},
      {-1.5e21, 0, 23, nullptr},
      {-1.5e21, 0, 24, "-1500000000000000000000"},
      {-1.234e-6, 0, 12, nullptr},
      {-1.234e-6, 0, 13, "-0.000001234"},
      {-1.7976931348623157e308, 0, 24, nullptr},
      {-1.7976931348623157e308, 0, 25, "-1.7976931348623157e+308"},
  };
  for (const BufferCase& c : cases) {
    Formatted f = Format(c.value, c.digits, c.bufferSize);
    if (c.expected == nullptr) {
      EXPECT_FALSE(f.ok) << c.value << " in " << c.bufferSize << " gave " << f.text;
    } else {
      EXPECT_TRUE(f.ok) << c.expected << " in " << c.bufferSize;
      EXPECT_EQ(f.text, c.expected);
    }
  }
  char byte = 0;
  EXPECT_EQ(Number_FormatShortest(nullptr, 1.0, 0, 256), nullptr);
  EXPECT_EQ(Number_FormatShortest(&byte, 1.0, 0, 0), nullptr);
}

double RandomFiniteDouble(std::mt19937_64& rng) {
  for (;;) {
    double d = std::bit_cast<double>(rng());
    if (std::isfinite(d)) return d;
  }
}

std::string StripExponentDigits(std::string mantissa) {
  // "d.ddd000" -> "dddd" without the point and trailing zeros.
  mantissa.erase(std::remove(mantissa.begin(), mantissa.end(), '.'), mantissa.end());
  while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();
  return mantissa;
}

// Digits and exponent of a "%.*e" text, trailing zeros dropped.
std::string PrintfDigits(double magnitude, int significant) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*e", significant - 1, magnitude);
  std::string s(text);
  size_t e = s.find('e');
  return StripExponentDigits(s.substr(0, e)) + s.substr(e);
}

// Our text in the same shape, taken apart character by character (not through a
// second printf) so that the comparison checks our own digits.
std::string OurDigits(const std::string& text) {
  std::string digits;
  int pointPos = -1;
  int exponent = 0;
  size_t i = text[0] == '-' ? 1 : 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') {
      pointPos = static_cast<int>(digits.size());
    } else {
      digits += text[i];
    }
  }
  if (i < text.size()) exponent = std::atoi(text.c_str() + i + 1);
  if (pointPos < 0) pointPos = static_cast<int>(digits.size());
  size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  int decimalExponent = pointPos - static_cast<int>(lead) - 1 + exponent;
  digits = digits.substr(lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "e%c%02d", decimalExponent < 0 ? '-' : '+',
                std::abs(decimalExponent));
  return digits + buffer;
}

TEST(NumberFormat, ShortestTextReadsBackForRandomDoubles) {
  std::mt19937_64 rng(20240611);
  constexpr int kValues = 1000000;
  // Every value must read back exactly; a sample is also checked for being as
  // short as the shortest printf precision that reads back, with the same digits.
  constexpr int kShortnessEvery = 20;
  int failures = 0;
  for (int i = 0; i < kValues && failures < 10; ++i) {
    double x = RandomFiniteDouble(rng);
    char text[kRuntimeBuffer];
    char* end = Number_FormatShortest(text, x, 0, sizeof text);
    ASSERT_NE(end, nullptr);
    double back = std::strtod(text, nullptr);
    if (std::bit_cast<uint64_t>(back) != std::bit_cast<uint64_t>(x)) {
      ADD_FAILURE() << text << " reads back as a different double";
      ++failures;
      continue;
    }
    if (i % kShortnessEvery != 0 || x == 0) continue;
    double magnitude = std::fabs(x);
    std::string reference;
    for (int p = 1; p <= 17; ++p) {
      char candidate[64];
      std::snprintf(candidate, sizeof candidate, "%.*e", p - 1, magnitude);
      if (std::strtod(candidate, nullptr) == magnitude) {
        reference = PrintfDigits(magnitude, p);
        break;
      }
    }
    std::string ours = OurDigits(text);
    size_t ourCount = ours.find('e');
    size_t referenceCount = reference.find('e');
    // The closest p-digit decimal may miss the rounding interval where it is
    // lopsided (powers of two), so ours may be shorter; never longer, and equal
    // lengths mean equal digits.
    if (ourCount > referenceCount || (ourCount == referenceCount && ours != reference)) {
      ADD_FAILURE() << text << " vs printf " << reference;
      ++failures;
    }
  }
}

TEST(NumberFormat, RoundedDigitsMatchExactPrintfForRandomDoubles) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> digitCount(1, 40);
  int failures = 0;
  for (int i = 0; i < 100000 && failures < 10; ++i) {
    double x = RandomFiniteDouble(rng);
    if (x == 0) continue;
    int n = digitCount(rng);
    char text[kRuntimeBuffer];
    ASSERT_NE(Number_FormatShortest(text, x, n, sizeof text), nullptr);
    std::string ours = OurDigits(text);
    std::string reference = PrintfDigits(std::fabs(x), n);
    if (ours != reference) {
      ADD_FAILURE() << text << " (" << n << " digits) vs printf " << reference;
      ++failures;
    }
  }
}

TEST(NumberFormat, NonFiniteMeansExponentAllOnes) {
  EXPECT_TRUE(Number_IsNonFinite(kInf));
  EXPECT_TRUE(Number_IsNonFinite(-kInf));
  EXPECT_TRUE(Number_IsNonFinite(kNaN));
  EXPECT_TRUE(Number_IsNonFinite(std::bit_cast<double>(0xFFF0000000000001ull)));
  EXPECT_FALSE(Number_IsNonFinite(1.7976931348623157e308));
  EXPECT_FALSE(Number_IsNonFinite(-0.0));
  EXPECT_FALSE(Number_IsNonFinite(5e-324));
}

TEST(CharClass, HexDigitsUpToTheBase) {
  struct Case {
    int character;
    int base;
    bool expected;
  };
  const Case cases[] = {
      {'0', 16, true},  {'9', 16, true},  {'a', 16, true},  {'f', 16, true},
      {'A', 16, true},  {'F', 16, true},  {'g', 16, false}, {'G', 16, false},
      {'/', 16, false}, {':', 16, false}, {'@', 16, false}, {'`', 16, false},
      {' ', 16, false}, {-1, 16, false},  {'0' + 256, 16, false},
      {'a', 10, false}, {'9', 10, true},  {'a', 11, true},  {'A', 11, true},
      {'b', 11, false}, {'0', 0, false},  {'f', 99, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Char_IsHexDigit(c.character, c.base), c.expected)
        << c.character << " base " << c.base;
  }
}

TEST(CharClass, NumberSpaceByListAndCategory) {
  struct Case {
    uint32_t codePoint;
    bool expected;
  };
  const Case cases[] = {
      {9, true},        {10, true},      {13, true},      {32, true},
      {160, true},      {8232, true},    {8, false},      {14, false},
      {0, false},       {0x7F, false},   {0x85, false},   {0x9F, false},
      {'0', false},     {'A', false},    {0xA1, false},   {0xAD, true},    // Cf
      {0x0903, true},   // Mc
      {0x0300, false},  // Mn
      {0x1680, true},   {0x2000, true},  {0x202F, true},  {0x3000, true},  // Zs
      {0x2029, true},   // Zp
      {0x200B, true},   {0xFEFF, true},  {0xE0001, true},  // Cf
      {0xD800, true},   {0xDB80, true},  {0xDFFF, true},   // Cs
      {0xE000, true},   {0xF0000, true}, {0x10FFFD, true}, // Co
      {0x4E00, false},  {0x9FA5, false}, {0xAC01, false},  // Lo inside ranges
      {0x0378, false},  {0x10FFFF, false},                 // Cn
      {0x110000, false}, {0xFFFFFFFFu, false},             // not code points
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Char_IsNumberSpace(c.codePoint), c.expected) << std::hex << c.codePoint;
  }
}

TEST(UnicodeCategory, EveryCategoryAndListedRanges) {
  struct Case {
    uint32_t codePoint;
    int expected;
  };
  const Case cases[] = {
      {'A', kUnicodeCategoryLu},     {'a', kUnicodeCategoryLl},
      {0x01C5, kUnicodeCategoryLt},  {0x02B0, kUnicodeCategoryLm},
      {0x05D0, kUnicodeCategoryLo},  {0x0300, kUnicodeCategoryMn},
      {0x0903, kUnicodeCategoryMc},  {0x20DD, kUnicodeCategoryMe},
      {'7', kUnicodeCategoryNd},     {0x2160, kUnicodeCategoryNl},
      {0x00B2, kUnicodeCategoryNo},  {'_', kUnicodeCategoryPc},
      {'-', kUnicodeCategoryPd},     {'(', kUnicodeCategoryPs},
      {')', kUnicodeCategoryPe},     {0x00AB, kUnicodeCategoryPi},
      {0x00BB, kUnicodeCategoryPf},  {'!', kUnicodeCategoryPo},
      {'+', kUnicodeCategorySm},     {'$', kUnicodeCategorySc},
      {'^', kUnicodeCategorySk},     {0x00A9, kUnicodeCategorySo},
      {' ', kUnicodeCategoryZs},     {0x2028, kUnicodeCategoryZl},
      {0x2029, kUnicodeCategoryZp},  {0x0000, kUnicodeCategoryCc},
      {0x00AD, kUnicodeCategoryCf},  {0xD800, kUnicodeCategoryCs},
      {0xE000, kUnicodeCategoryCo},  {0x0378, kUnicodeCategoryCn},
      // Inside "<..., First>" / "<..., Last>" ranges, ends and middles.
      {0x3400, kUnicodeCategoryLo},  {0x4DBF, kUnicodeCategoryLo},
      {0x4E00, kUnicodeCategoryLo},  {0x7000, kUnicodeCategoryLo},
      {0xAC00, kUnicodeCategoryLo},  {0xD7A3, kUnicodeCategoryLo},
      {0xD7A4, kUnicodeCategoryCn},  {0xDB7F, kUnicodeCategoryCs},
      {0xDC00, kUnicodeCategoryCs},  {0xF8FF, kUnicodeCategoryCo},
      {0x20000, kUnicodeCategoryLo}, {0xF0000, kUnicodeCategoryCo},
      {0xFFFFD, kUnicodeCategoryCo}, {0xFFFFE, kUnicodeCategoryCn},
      {0x100000, kUnicodeCategoryCo}, {0x10FFFD, kUnicodeCategoryCo},
      // Never listed.
      {0x10FFFF, kUnicodeCategoryCn}, {0xE0000, kUnicodeCategoryCn},
      {0x110000, kUnicodeCategoryCn},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Unicode_GetCategory(c.codePoint), c.expected) << std::hex << c.codePoint;
  }
}

}  // namespace
