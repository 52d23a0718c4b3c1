/*
 * Checks how JS_StringToNumber turns text into an RValue. A table pairs each text with the kind
 * and value it must give, and one loop converts every row and compares the field that the kind
 * selects. The rows cover blank text, hex, decimals, infinities, Unicode white space and malformed
 * input. A second test checks that a conversion leaves the flags already in the result as they
 * were.
 */
#include "core/js_number.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  const char* label;
  const char* text;
  // Matters for hex only in these rows: "0x1f" then gives int64 31, though it fits int32, while
  // "7" stays a number.
  bool int64Wanted;
  uint32_t kind;
  double number;    // for kind number
  int64_t integer;  // for kind int64
  // When set, the row's number is a placeholder and is not compared.
  bool nan = false;  // the text is not a number
};

TEST(JSStringToNumber, ReadsTheObjectRuntimesNumberGrammar) {
  const Case cases[] = {
      {"null text", nullptr, false, kValueNumber, 0, 0},
      {"empty", "", false, kValueNumber, 0, 0},
      {"white space only", "  \t\n", false, kValueNumber, 0, 0},
      {"hex with spaces around", " 0x1F ", false, kValueNumber, 31, 0},
      {"hex either case", "0XaBc", false, kValueNumber, 2748, 0},
      {"hex at the int32 top", "0x7FFFFFFF", false, kValueNumber, 2147483647, 0},
      {"hex past int32", "0x80000000", false, kValueInt64, 0, 2147483648LL},
      {"hex past 32 bits", "0x100000000", false, kValueInt64, 0, 4294967296LL},
      {"hex with int64 wanted", "0x1f", true, kValueInt64, 0, 31},
      {"hex wraps past 64 bits", "0x1FFFFFFFFFFFFFFFF", false, kValueNumber, -1, 0},
      {"hex without digits", "0x", false, kValueNumber, 0, 0, true},
      {"hex then letters", "0x1g", false, kValueNumber, 0, 0, true},
      {"decimal", "12", false, kValueNumber, 12, 0},
      {"decimal with exponent", "1.5e3", false, kValueNumber, 1500, 0},
      {"leading point", ".5", false, kValueNumber, 0.5, 0},
      {"signed point", "-.5", false, kValueNumber, -0.5, 0},
      {"plus sign", "+5", false, kValueNumber, 5, 0},
      {"decimal with int64 wanted stays a number", "7", true, kValueNumber, 7, 0},
      {"overflow is infinite", "1e400", false, kValueNumber, kInf, 0},
      {"digits then letters", "12abc", false, kValueNumber, 0, 0, true},
      {"two numbers", "12 34", false, kValueNumber, 0, 0, true},
      {"point alone", ".", false, kValueNumber, 0, 0, true},
      {"sign alone", "-", false, kValueNumber, 0, 0, true},
      {"sign then space", "- 5", false, kValueNumber, 0, 0, true},
      {"letters", "abc", false, kValueNumber, 0, 0, true},
      {"Infinity", "Infinity", false, kValueNumber, kInf, 0},
      {"+Infinity", "+Infinity", false, kValueNumber, kInf, 0},
      {"-Infinity", " -Infinity ", false, kValueNumber, -kInf, 0},
      {"Infinity is case-sensitive", "infinity", false, kValueNumber, 0, 0, true},
      {"Infinity then letters", "Infinityx", false, kValueNumber, 0, 0, true},
      // U+3000 ideographic space and U+FEFF (Cf) around the number.
      {"Unicode white space", "\xE3\x80\x80" "42" "\xEF\xBB\xBF", false, kValueNumber, 42, 0},
      {"no-break space", "\xC2\xA0" "7", false, kValueNumber, 7, 0},
      {"U+0085 is not white space", "\xC2\x85" "1", false, kValueNumber, 0, 0, true},
      // A lone 0xA0 byte is not U+00A0: malformed UTF-8 is not white space.
      {"stray byte after the number", "1\xA0", false, kValueNumber, 0, 0, true},
      {"truncated sequence", "1\xE3\x80", false, kValueNumber, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RValue result{};
    // No row expects this kind, so a call that wrote nothing would fail the kind check below.
    result.kind = kValueUndefined;
    JS_StringToNumber(&result, c.text, c.int64Wanted);
    // A wrong kind ends the whole test here, because the kind decides which field is read next.
    ASSERT_EQ(result.kind, c.kind);
    if (c.kind == kValueInt64) {
      EXPECT_EQ(result.i64, c.integer);
    } else if (c.nan) {
      // The non-number NaN has one fixed bit pattern.
      EXPECT_EQ(std::bit_cast<uint64_t>(result.real), kJSNumberNaNBits);
    } else {
      // Exact comparison works for the infinities too, but it cannot tell 0 from -0. NaN never
      // equals itself, hence the separate bit comparison above.
      EXPECT_EQ(result.real, c.number);
    }
  }
}

TEST(JSStringToNumber, LeavesFlagsAlone) {
  RValue result{};
  // Non-zero beforehand, so clearing or overwriting the flags would show.
  result.flags = 0x7;
  JS_StringToNumber(&result, "3", false);
  EXPECT_EQ(result.flags, 0x7u);
  // Shows that the conversion really ran, so the unchanged flags are not just the result of a call
  // that did nothing.
  EXPECT_EQ(result.real, 3.0);
}

}  // namespace
