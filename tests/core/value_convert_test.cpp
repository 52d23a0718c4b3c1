/*
 * Fixes the exact results of turning doubles, text and RValues into other types, from the lowest
 * layer up. The arithmetic helpers come first, checked against listed values or against std::fmod;
 * then the text parsers, with what they accept and what they leave behind on failure; then the
 * RValue conversions, with the message each refusal raises. The strict switch and the two instance
 * hooks are globals that change these outcomes, so the tests that depend on them run in a fixture
 * that clears the hooks before each test and resets everything after it. Text results and fake
 * hooks let single tables and logs cover many types at once.
 */
#include "core/value_convert.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/error.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "core/x86_math.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

// ------------------------------------------------------------------- helpers



// Restores the strict switch and the instance hooks after each test.
// Each case starts without the instance hooks, whatever a test run before it
// installed (the instance module installs the id hook when it starts), and
// leaves them as it found them.
class ValueConvert : public testing::Test {
 protected:
  void SetUp() override {
    savedIdHook_ = g_InstanceIdHook;
    savedFindHook_ = g_InstanceFindForObjectHook;
    g_InstanceIdHook = nullptr;
    g_InstanceFindForObjectHook = nullptr;
  }
  void TearDown() override {
    // The switch is set to true rather than to a saved value, so true is taken as its normal
    // state. The table tests leave it at whatever their last row used.
    g_StrictNumberParsing = true;
    g_InstanceIdHook = savedIdHook_;
    g_InstanceFindForObjectHook = savedFindHook_;
  }

 private:
  InstanceIdHook savedIdHook_ = nullptr;
  // Taking the type from the hook itself keeps this field matching if the hook's signature
  // changes.
  decltype(g_InstanceFindForObjectHook) savedFindHook_ = nullptr;
};

// ------------------------------------------------------------------ x86 pins

TEST(X86Math, DoubleToIntegerGivesIndefiniteValueOutOfRange) {
  // The minimum integer plays two parts here. For -2147483648.9 it is the true 32-bit result,
  // since the fraction is dropped before the range matters; for -2147483649.0, infinities and NaN
  // it is the marker for a value that does not fit. A caller cannot tell the two apart from the
  // result alone.
  struct Case {
    double in;
    int32_t i32;
    int64_t i64;
  } cases[] = {
      {3.9, 3, 3},
      {-3.9, -3, -3},
      {-0.0, 0, 0},
      {2147483647.9, kI32Max, 2147483647},
      {2147483648.0, kI32Min, 2147483648LL},
      {-2147483648.9, kI32Min, -2147483648LL},
      {-2147483649.0, kI32Min, -2147483649LL},
      {9223372036854774784.0, kI32Min, 9223372036854774784LL},  // largest double below 2^63
      {9223372036854775808.0, kI32Min, kI64Min},
      {-9223372036854775808.0, kI32Min, kI64Min},
      {-1e19, kI32Min, kI64Min},
      {kInf, kI32Min, kI64Min},
      {-kInf, kI32Min, kI64Min},
      {kNaN, kI32Min, kI64Min},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Real_ToInt32Trunc(c.in), c.i32) << c.in;
    EXPECT_EQ(Real_ToInt64Trunc(c.in), c.i64) << c.in;
  }
}

TEST(X86Math, NarrowingToFloatOverflowsToInfinity) {
  constexpr float kFltMax = std::numeric_limits<float>::max();
  EXPECT_EQ(Real_ToFloat(1.0), 1.0f);
  EXPECT_EQ(Real_ToFloat(16777217.0), 16777216.0f);  // rounds to even
  EXPECT_EQ(Real_ToFloat(static_cast<double>(kFltMax)), kFltMax);
  EXPECT_EQ(Real_ToFloat(0x1.fffffefffffffp127), kFltMax);  // just below the halfway point
  EXPECT_TRUE(std::isinf(Real_ToFloat(0x1.ffffffp127)));    // the halfway point rounds up
  EXPECT_EQ(Real_ToFloat(-1e300), -std::numeric_limits<float>::infinity());
  // NaN is unequal to itself, so it has to be tested with isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(Real_ToFloat(kNaN)));
}

// Signed overflow is undefined in plain C++, so these helpers have to produce the two's complement
// result themselves. For example 65536 * 65536 is 2^32, whose low 32 bits are 0, and INT32_MIN *
// -1 is 2^31, which wraps back to INT32_MIN.
TEST(X86Math, IntegerArithmeticWraps) {
  EXPECT_EQ(Int32_WrapAdd(kI32Max, 1), kI32Min);
  EXPECT_EQ(Int32_WrapSub(kI32Min, 1), kI32Max);
  EXPECT_EQ(Int32_WrapMul(65536, 65536), 0);
  EXPECT_EQ(Int32_WrapMul(kI32Min, -1), kI32Min);
  EXPECT_EQ(Int64_WrapAdd(kI64Max, 1), kI64Min);
  EXPECT_EQ(Int64_WrapSub(kI64Min, 1), kI64Max);
  EXPECT_EQ(Int64_WrapMul(int64_t{1} << 32, int64_t{1} << 32), 0);
  EXPECT_EQ(Int32_WrapAdd(-5, 3), -2);
}

TEST(X86Math, RealRemainderIsTheLibraryRemainderBitForBit) {
  const double kBig = 9007199254740992.0;  // 2^53: the last whole operand the integer remainder takes is below it
  const std::pair<double, double> cases[] = {
      {7, 3},           {-7, 3},          {7, -3},         {-7, -3},        {-4, 2},         {4, -2},
      {-0.0, 5},        {0.0, -5},        {6, 1},          {-6, -1},        {2147483648.0, 1000003},
      {kBig - 1, 7},    {-(kBig - 1), 7}, {kBig, 7},       {kBig * 3, -7},  {5, kBig - 1},   {5, kBig},
      {1e300, 3},       {7.5, 2},         {7, 2.5},        {-7.5, -2},      {1, 1e-300},     {5, 0},
      {5, -0.0},        {kInf, 3},        {3, kInf},       {-3, -kInf},     {kNaN, 3},       {3, kNaN},
      // Around the ends of 32 bits, where the narrower division stops.
      {2147483647, 2},  {-2147483647, 2147483647},         {-2147483648.0, 3},
      {-2147483648.0, -1},                  {2147483647, -2147483648.0},       {-2147483649.0, 2147483647},
  };
  for (const auto& [a, b] : cases) {
    const double want = std::fmod(a, b);
    const double got = Real_Fmod(a, b);
    // A zero divisor, an infinite dividend or a NaN operand gives NaN, which would fail an
    // equality check even when both sides agree.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << a << " mod " << b;
    } else {
      EXPECT_EQ(got, want) << a << " mod " << b;
      // Zero and negative zero compare equal, so the sign needs its own check: -4 mod 2 is -0.0,
      // because the remainder takes the sign of the dividend.
      EXPECT_EQ(std::signbit(got), std::signbit(want)) << a << " mod " << b;
    }
  }
}

// A constant divisor's remainder by its multiplier against the library's, on
// the divisors where rounding the multiplier is closest to showing (powers of
// two and their neighbours, the largest) and the dividends where a quotient
// steps (multiples and their neighbours, the top of the range), both signs.
TEST(X86Math, RemainderByAWholeDivisorIsTheLibraryRemainderBitForBit) {
  const uint32_t divisors[] = {1,       2,       3,          5,          7,          10,         641,
                               1009,    65535,   65536,      65537,      1000003,    1u << 30,   (1u << 30) + 1,
                               (1u << 30) - 1, 2147483646u, 2147483647u};
  // A fixed seed makes the pseudo-random dividends the same on every run, so a failure can be
  // repeated.
  uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);  // below 2^31
  };
  for (const uint32_t d : divisors) {
    // The divisor is prepared once from its magnitude and then used for both signs of b below.
    const WholeDivisor divisor = WholeDivisor_Of(d);
    // The list also holds dividends that are not whole or do not fit in 31 bits, such as 0.5,
    // 2147483648.0 and 1e12. They must still give the library's remainder.
    std::vector<double> dividends = {0, 1, 2, 2147483647.0, 2147483646.0, 2147483648.0, 1e12, 0.5, 2.5e9 + 0.5};
    // The last two multipliers reach the top of the range. For 7, 2^31 / 7 is 306783378, and 7
    // times that is 2147483646, the largest multiple of 7 below 2^31.
    for (uint64_t k : {uint64_t{1}, uint64_t{2}, uint64_t{3}, (uint64_t{1} << 31) / d - 1, (uint64_t{1} << 31) / d}) {
      for (int64_t delta : {-1, 0, 1}) {
        const int64_t x = static_cast<int64_t>(k * d) + delta;
        // Large divisors overshoot: for 2147483647, k = 2 gives 4294967294, and k = 0 with delta
        // -1 gives -1. Both are dropped, as negative dividends come from the sign loop below.
        if (x >= 0 && x < (int64_t{1} << 31)) dividends.push_back(static_cast<double>(x));
      }
    }
    for (int i = 0; i < 2000; ++i) dividends.push_back(next());
    for (const double x : dividends) {
      for (const double a : {x, -x}) {
        for (const double b : {static_cast<double>(d), -static_cast<double>(d)}) {
          const double want = std::fmod(a, b);
          const double got = Real_FmodByDivisor(a, b, divisor);
          // Assertions stop at the first mismatch, since these loops make more than 130,000
          // comparisons and one fault could otherwise flood the log. No NaN branch is needed
          // because the dividends are finite and the divisor is never zero.
          ASSERT_EQ(got, want) << a << " mod " << b;
          ASSERT_EQ(std::signbit(got), std::signbit(want)) << a << " mod " << b;
        }
      }
    }
  }
}

// ------------------------------------------------------------------ grammars

TEST_F(ValueConvert, NumberGrammar) {
  // The value is checked on failure too, because the parser stores what it had read: "12abc"
  // leaves 12 and "0b102" leaves 2. Turning strict off makes leftover text acceptable but does not
  // change the number. Groups in hexadecimal simply join up, so "0xA_BC" is 0xABC, or 2748.
  struct Case {
    const char* text;
    bool strict;
    bool ok;
    double value;
  } cases[] = {
      {"0xff", true, true, 255},
      {"0b11", true, true, 3},
      {"0xA_BC", true, true, 2748},
      {"0xa_bc", true, true, 2748},
      {"0b1_01", true, true, 5},
      {"0x1__0", true, true, 16},  // every '_' of a run is skipped
      {"0x1_", true, true, 1},     // trailing '_' are read
      {"0xff_ff", true, true, 65535},
      {"0xFFFFFFFFFFFFFFFF", true, true, 18446744073709551615.0},
      {"0x1_0000_0000_0000_0000", true, true, 18446744073709551615.0},  // saturates
      {"0x", true, false, 0},
      {"0b", true, false, 0},
      {"0b102", true, false, 2},  // the digits read before the failure
      {"0b102", false, true, 2},
      {"0x1G", true, false, 1},
      {"ref 12", true, true, 12},
      {"ref x", true, false, 0},
      {"ref sprite 3", true, false, 0},
      {"1.5e3", true, true, 1500},
      {"  -2.5", true, true, -2.5},
      {"+.5", true, true, 0.5},
      {"12abc", true, false, 12},
      {"12abc", false, true, 12},
      {"5 ", true, false, 5},
      {"1_000", true, false, 1},  // no digit groups in decimal numbers
      {"0X1A", true, true, 26},   // hexadecimal as the C library reads it
      {"-0x10", true, true, -16},
      {" 0x1p4", true, true, 16},
      {"inf", true, true, kInf},
      {"-Infinity", true, true, -kInf},
      {"1e400", true, true, kInf},
      {"", true, false, 0},
      {"abc", true, false, 0},
      {"-", true, false, 0},
  };
  for (const Case& c : cases) {
    g_StrictNumberParsing = c.strict;
    // No row expects -99, so a parser that returned without storing a value would be caught.
    double value = -99;
    EXPECT_EQ(String_ParseNumber(c.text, &value), c.ok) << c.text << " strict " << c.strict;
    EXPECT_EQ(value, c.value) << c.text << " strict " << c.strict;
  }
  double value = -99;
  // This case stays out of the table because the equality check there can never pass for NaN.
  EXPECT_TRUE(String_ParseNumber("nan", &value));
  EXPECT_TRUE(std::isnan(value));
  // Null text is refused like empty text, and the output is still set to 0.
  EXPECT_FALSE(String_ParseNumber(nullptr, &value));
  EXPECT_EQ(value, 0);
}

// Both widths read the same text. Decimal numbers that are too large stop at the end of the range,
// so "99999999999" is INT32_MAX in 32 bits. Hexadecimal ones keep their low bits instead, so
// "0xFFFFFFFF" is -1 in 32 bits and 4294967295 in 64. As with doubles, a refused text still stores
// what was read: "1.5" leaves 1.
TEST_F(ValueConvert, IntegerGrammar) {
  struct Case {
    const char* text;
    bool strict;
    bool ok32;
    int32_t v32;
    bool ok64;
    int64_t v64;
  } cases[] = {
      {"1_000", true, true, 1000, true, 1000},
      {" 5", true, true, 5, true, 5},
      {"5 ", true, false, 5, false, 5},
      {"5 ", false, false, 5, true, 5},  // int32 always refuses what is left over
      {"+7", true, true, 7, true, 7},
      {"-1_500", true, true, -1500, true, -1500},  // the sign covers every group
      {"1_2_3", true, true, 123, true, 123},
      {"0x10", true, true, 16, true, 16},
      {"0b101", true, true, 5, true, 5},
      {"0xFFFFFFFF", true, true, -1, true, 4294967295LL},
      {"0xFFFFFFFFFFFFFFFF", true, true, -1, true, -1},
      {"99999999999", true, true, kI32Max, true, 99999999999LL},
      {"-99999999999", true, true, kI32Min, true, -99999999999LL},
      {"9223372036854775808", true, true, kI32Max, true, kI64Max},
      {"-9223372036854775808", true, true, kI32Min, true, kI64Min},
      {"-9223372036854775809", true, true, kI32Min, true, kI64Min},
      {"1.5", true, false, 1, false, 1},
      {"1.5", false, false, 1, true, 1},
      {"12abc", false, false, 12, true, 12},
      {"0x", true, false, 0, false, 0},
      {"0X10", false, false, 0, true, 0},  // only "0x" is a prefix here
      {"", true, false, 0, false, 0},
      {"-", true, false, 0, false, 0},
      {" _5", true, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    g_StrictNumberParsing = c.strict;
    int32_t v32 = -99;
    int64_t v64 = -99;
    EXPECT_EQ(String_TryParseInt32(c.text, &v32), c.ok32) << c.text << " strict " << c.strict;
    EXPECT_EQ(v32, c.v32) << c.text;
    EXPECT_EQ(String_TryParseInt64(c.text, &v64), c.ok64) << c.text << " strict " << c.strict;
    EXPECT_EQ(v64, c.v64) << c.text;
  }
}

// Numeric text is true only above 0.5, so "0.5" and "-3" are valid but false. The words match in
// any letter case but must be the whole text, which is why "true " and "truex" are refused.
TEST_F(ValueConvert, BoolGrammar) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
  } cases[] = {
      {"1", true, true},      {"0.6", true, true},    {"0.5", true, false}, {"-3", true, false},
      {"0x1", true, true},    {"true", true, true},   {"TRUE", true, true}, {"False", true, false},
      {"yes", false, false},  {"true ", false, false}, {"", false, false},  {"truex", false, false},
  };
  for (const Case& c : cases) {
    // Starting from the opposite of the expected value proves that the parser writes its output,
    // including false when it refuses the text.
    bool value = !c.value;
    EXPECT_EQ(String_TryParseBool(c.text, &value), c.ok) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST_F(ValueConvert, ReportingParsesRaiseOnlyWhenAsked) {
  bool failed = false;
  std::vector<std::string> raised = RaisedDuring([&] { EXPECT_FALSE(String_ParseBool("maybe", true, &failed)); });
  EXPECT_TRUE(failed);
  EXPECT_EQ(raised, std::vector<std::string>{"unable to convert string \"maybe\" to bool"});

  // The flag and the message do not replace the result: the 7 read before the "x" is still
  // returned.
  raised = RaisedDuring([&] { EXPECT_EQ(String_ParseFloat("7x", true, &failed), 7.0); });
  EXPECT_TRUE(failed);
  EXPECT_EQ(raised, std::vector<std::string>{"unable to convert string \"7x\" to float"});

  raised = RaisedDuring([&] { EXPECT_EQ(String_ParseInt64("x", true, &failed), 0); });
  EXPECT_TRUE(failed);
  EXPECT_EQ(raised, std::vector<std::string>{"unable to convert string \"x\" to int64"});

  // With reporting off the failure is silent, and the flag is then the only way to tell it from a
  // real 0.
  raised = RaisedDuring([&] { EXPECT_EQ(String_ParseInt64("x", false, &failed), 0); });
  EXPECT_TRUE(failed);
  EXPECT_TRUE(raised.empty());

  // A '%' in the text is data, not a format.
  raised = RaisedDuring([&] { String_ParseFloat("%s%n", true, &failed); });
  EXPECT_EQ(raised, std::vector<std::string>{"unable to convert string \"%s%n\" to float"});

  // The flag is still true from the failures above, so finding it false afterwards shows that a
  // successful parse clears it.
  raised = RaisedDuring([&] { EXPECT_TRUE(String_ParseBool("TRUE", true, &failed)); });
  EXPECT_FALSE(failed);
  EXPECT_TRUE(raised.empty());
}

TEST_F(ValueConvert, NumbersReadTheSameInEveryLocale) {
  const char* commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"};
  const char* chosen = nullptr;
  for (const char* name : commaLocales) {
    // setlocale returns null for a locale that is not installed and otherwise switches to it at
    // once, so the first success must end the search.
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  }
  // Without a comma locale the parse would prove nothing, so the test is skipped instead of
  // passing.
  if (chosen == nullptr) GTEST_SKIP() << "no locale with a decimal comma is installed";
  double value = 0;
  // The parse has to run while the comma locale is in force. A reader that followed the locale
  // would stop at the '.' and return 1.
  const bool ok = String_ParseNumber("1.5", &value);
  // The locale belongs to the whole process, so it goes back to "C" before the expectations and
  // before other tests run.
  std::setlocale(LC_ALL, "C");
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, 1.5);
}

// --------------------------------------------------------------- conversions

enum class To { Bool, Int32, Int64, Real, Ptr };

// The conversion's result as text, so that one table holds every target type.
std::string Convert(To to, const RValue* v) {
  char text[64];
  switch (to) {
    case To::Bool: return RValue_ToBool(v) ? "true" : "false";
    case To::Int32: return std::to_string(RValue_ToInt32(v));
    case To::Int64: return std::to_string(RValue_ToInt64(v));
    // Seventeen significant digits are enough to tell any two doubles apart, yet simple values
    // stay short: 2.5 prints as "2.5".
    case To::Real: std::snprintf(text, sizeof text, "%.17g", RValue_ToReal(v)); return text;
    case To::Ptr:
      // The "0x" is written by hand because the output of %p varies between platforms; this way a
      // null pointer is "0x0".
      std::snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(RValue_ToPtr(v)));
      return text;
  }
  return "";
}

// The id ignores the object passed in, so a row that expects 100005 shows that the conversion went
// through the hook.
int32_t FakeInstanceId(QZObjectBase*) { return 100005; }

TEST_F(ValueConvert, ConversionsGiveResultsAndMessages) {
  QZObjectBase instance(0, kValueUnset);
  // Only this object is marked as an instance. It converts to its id, while plain and method are
  // refused by the same conversions.
  instance.kind = kObjKindInstance;
  QZObjectBase plain(0, kValueUnset);
  CScriptRef method(0, kValueUnset);
  g_InstanceIdHook = FakeInstanceId;

  RefCountedArray* array = Array_Create();
  RValue arrayValue = Kind(kValueArray);
  arrayValue.arr = array;
  RValue noRecord = Kind(kValueString);  // a string value without a record
  char arrayPtr[32];
  // Addresses differ from run to run, so the expected text is made here. The table keeps only
  // pointers to these buffers, which therefore have to live as long as it does.
  std::snprintf(arrayPtr, sizeof arrayPtr, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(array));
  char plainPtr[32];
  std::snprintf(plainPtr, sizeof plainPtr, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(&plain));

  struct Case {
    To to;
    RValue in;
    const char* result;
    const char* message;  // null: nothing raised
    // Rows that turn this off show where strictness matters: "12abc" to int64 is refused with 0
    // when strict and gives 12 without a message otherwise, while "4x" to int32 is refused both
    // ways.
    bool strict = true;
  };
  // Doubles to int64 do not follow the plain truncation helper everywhere: NaN gives 0 and
  // infinity gives INT64_MAX, while 1e19 still gives INT64_MIN. Wide values going to int32 keep
  // their low 32 bits, so Ptr(0x100000005) becomes 5. Text going to a pointer is read as
  // hexadecimal even without a prefix, so "ff" is 0xff. Integers count as true only when positive,
  // so I32(-1) is false.
  std::vector<Case> cases = {
      // bool
      {To::Bool, Num(0.6), "true", nullptr},
      {To::Bool, Num(0.5), "false", nullptr},
      {To::Bool, Num(kNaN), "false", nullptr},
      {To::Bool, Bool(1), "true", nullptr},
      {To::Bool, Str("0.7"), "true", nullptr},
      {To::Bool, Str("True"), "true", nullptr},
      {To::Bool, Str("maybe"), "false", "unable to convert string \"maybe\" to bool"},
      {To::Bool, Str(nullptr), "false", nullptr},
      {To::Bool, noRecord, "false", nullptr},
      {To::Bool, Kind(kValueUndefined), "false", nullptr},
      {To::Bool, arrayValue, "false", "bool argument is array"},
      {To::Bool, Ptr(0x10), "true", nullptr},
      {To::Bool, Ptr(0), "false", nullptr},
      {To::Bool, Obj(&plain), "true", nullptr},
      {To::Bool, Obj(nullptr), "false", nullptr},
      {To::Bool, I32(1), "true", nullptr},
      {To::Bool, I32(-1), "false", nullptr},
      {To::Bool, Ref(kRefSprite, 3), "true", nullptr},
      {To::Bool, Ref(kRefSprite, 0), "false", nullptr},
      {To::Bool, I64(int64_t{1} << 40), "true", nullptr},
      {To::Bool, Unset(), "false", "bool argument is unset"},
      {To::Bool, Kind(kValueNull), "false", "bool argument incorrect type 12"},
      {To::Bool, Kind(kValueVec3), "false", "bool argument incorrect type 4"},
      // int32
      {To::Int32, Num(3.9), "3", nullptr},
      {To::Int32, Num(-3.9), "-3", nullptr},
      {To::Int32, Num(3e9), "-2147483648", nullptr},
      {To::Int32, Num(kNaN), "-2147483648", nullptr},
      {To::Int32, Bool(1), "1", nullptr},
      {To::Int32, Str("42"), "42", nullptr},
      {To::Int32, Str("1_000"), "1000", nullptr},
      {To::Int32, Str("4x"), "0", "unable to convert string \"4x\" to integer"},
      {To::Int32, Str("4x"), "0", "unable to convert string \"4x\" to integer", false},
      {To::Int32, Str(nullptr), "0", nullptr},
      {To::Int32, Ptr(0x100000005), "5", nullptr},
      {To::Int32, I64(0x1FFFFFFFF), "-1", nullptr},
      {To::Int32, Ref(kRefSprite, 7), "7", nullptr},
      {To::Int32, Obj(&instance), "100005", nullptr},
      {To::Int32, Obj(&plain), "0", "I32 argument incorrect type 6"},
      {To::Int32, arrayValue, "0", "I32 argument is array"},
      {To::Int32, Kind(kValueUndefined), "0", "I32 argument is undefined"},
      {To::Int32, Unset(), "0", "I32 argument is unset"},
      {To::Int32, Kind(kValueAccessor), "0", "I32 argument incorrect type 11"},
      // int64
      {To::Int64, Num(kNaN), "0", nullptr},
      {To::Int64, Num(kInf), "9223372036854775807", nullptr},
      {To::Int64, Num(-kInf), "-9223372036854775808", nullptr},
      {To::Int64, Num(1e19), "-9223372036854775808", nullptr},
      {To::Int64, Num(-2.7), "-2", nullptr},
      {To::Int64, Num(4e15), "4000000000000000", nullptr},
      {To::Int64, Str("0xFFFFFFFFFFFFFFFF"), "-1", nullptr},
      {To::Int64, Str("12abc"), "0", "unable to convert string \"12abc\" to int64"},
      {To::Int64, Str("12abc"), "12", nullptr, false},
      {To::Int64, Str(nullptr), "0", nullptr},
      {To::Int64, I32(-5), "-5", nullptr},
      {To::Int64, Ref(kRefSprite, -1), "-1", nullptr},
      {To::Int64, Ptr(0x123456789), "4886718345", nullptr},
      {To::Int64, Obj(&instance), "100005", nullptr},
      {To::Int64, arrayValue, "0", "INT64 argument is array"},
      {To::Int64, Kind(kValueUndefined), "0", "I64 argument is undefined"},
      {To::Int64, Unset(), "0", "I64 argument is unset"},
      {To::Int64, Kind(kValueIterator), "0", "I64 argument incorrect type 14"},
      // real
      {To::Real, Num(2.5), "2.5", nullptr},
      {To::Real, Bool(1), "1", nullptr},
      {To::Real, Str("1.5e3"), "1500", nullptr},
      {To::Real, Str("12abc"), "12", "unable to convert string \"12abc\" to number"},
      {To::Real, Str("12abc"), "12", nullptr, false},
      {To::Real, Str("abc"), "0", "unable to convert string \"abc\" to number"},
      {To::Real, Str(nullptr), "0", nullptr},
      {To::Real, I32(-7), "-7", nullptr},
      {To::Real, I64((int64_t{1} << 53) + 1), "9007199254740992", nullptr},
      {To::Real, Ref(kRefRoom, 4), "4", nullptr},
      {To::Real, Obj(&instance), "100005", nullptr},
      {To::Real, Unset(), "0", "REAL argument is unset"},
      {To::Real, arrayValue, "0", "REAL argument incorrect type array"},
      {To::Real, Ptr(8), "0", "REAL argument incorrect type ptr"},
      {To::Real, Kind(kValueUndefined), "0", "REAL argument incorrect type undefined"},
      {To::Real, Obj(&plain), "0", "REAL argument incorrect type struct"},
      {To::Real, Obj(&method), "0", "REAL argument incorrect type method"},
      {To::Real, Kind(kValueNull), "0", "REAL argument incorrect type null"},
      // ptr
      {To::Ptr, Num(255.9), "0xff", nullptr},
      {To::Ptr, Num(-1), "0xffffffffffffffff", nullptr},
      {To::Ptr, Str("ff"), "0xff", nullptr},
      {To::Ptr, Str("0x7F12345678AB"), "0x7f12345678ab", nullptr},
      {To::Ptr, Str(nullptr), "0x0", nullptr},
      {To::Ptr, arrayValue, arrayPtr, nullptr},
      {To::Ptr, Obj(&plain), plainPtr, nullptr},
      {To::Ptr, I64(0x1234), "0x1234", nullptr},
      {To::Ptr, I32(-1), "0xffffffffffffffff", nullptr},
      {To::Ptr, Kind(kValueUndefined), "0x0", "PTR argument is undefined"},
      {To::Ptr, Unset(), "0x0", "PTR argument is unset"},
      {To::Ptr, Kind(kValueNull), "0x0", "PTR argument incorrect type 12"},
  };
  for (Case& c : cases) {
    // Each row sets the switch for itself, so the order of the rows does not matter.
    g_StrictNumberParsing = c.strict;
    std::string result;
    const std::vector<std::string> raised = RaisedDuring([&] { result = Convert(c.to, &c.in); });
    const std::string where = std::string("conversion ") + std::to_string(static_cast<int>(c.to)) + " of " +
                              RValue_KindName(&c.in) + " expecting " + c.result;
    EXPECT_EQ(result, c.result) << where;
    if (c.message != nullptr) {
      EXPECT_EQ(raised, std::vector<std::string>{c.message}) << where;
    } else {
      EXPECT_TRUE(raised.empty()) << where << ": raised " << (raised.empty() ? "" : raised[0]);
    }
  }

  // Only the string rows are freed here. The same array sits in several rows and is released once,
  // through its owner, below.
  for (Case& c : cases) {
    if ((c.in.kind & kKindWordMask) == kValueString) RValue_Free(&c.in);
  }
  delete array->owner;
}

TEST_F(ValueConvert, InstanceStructWithoutIdHookIsAnOrdinaryStruct) {
  QZObjectBase instance(0, kValueUnset);
  instance.kind = kObjKindInstance;
  RValue v = Obj(&instance);
  // The fixture has cleared the id hook, so even an object marked as an instance has no id to give
  // and is refused with the message a plain struct gets.
  const std::vector<std::string> raised = RaisedDuring([&] { EXPECT_EQ(RValue_ToInt32(&v), 0); });
  EXPECT_EQ(raised, std::vector<std::string>{"I32 argument incorrect type 6"});
}

// The fake lookup is a plain function and cannot capture locals, so its answer and its log of
// requested numbers are kept in globals that the test sets up first.
QZObjectBase* g_found = nullptr;
std::vector<int32_t> g_lookups;
QZObjectBase* FakeFindForObject(int32_t number) {
  g_lookups.push_back(number);
  return g_found;
}

TEST_F(ValueConvert, ToObjectFindsInstancesForNumbersAndObjectRefs) {
  QZObjectBase found(0, kValueUnset);
  QZObjectBase plain(0, kValueUnset);
  g_found = &found;
  g_lookups.clear();

  RValue none = Num(3);
  // With the hook null, a number that would otherwise be looked up converts to null.
  EXPECT_EQ(RValue_ToObject(&none), nullptr);  // no lookup installed yet
  g_InstanceFindForObjectHook = FakeFindForObject;

  RValue structValue = Obj(&plain);
  // A struct value yields its own object. It must do so without a lookup, as the log checked below
  // has no entry for it.
  EXPECT_EQ(RValue_ToObject(&structValue), &plain);
  RValue inputs[] = {Num(3.7), I32(100001), I64(100002), Bool(1), Ref(kRefObject, 4), Ref(kRefInstance, 100003)};
  for (RValue& in : inputs) EXPECT_EQ(RValue_ToObject(&in), &found) << RValue_KindName(&in);
  // The log shows what reaches the hook: 3.7 is truncated to 3, Bool(1) becomes 1, and a reference
  // passes its index without its type.
  EXPECT_EQ(g_lookups, (std::vector<int32_t>{3, 100001, 100002, 1, 4, 100003}));

  g_lookups.clear();
  RValue text = Str("3");
  // The fake would still return an object if it were asked, so null results with an empty log show
  // that these kinds are turned away before any lookup. That includes the string "3", although it
  // reads as a number.
  RValue others[] = {Ref(kRefSprite, 4), text, Kind(kValueUndefined), Ptr(8), Kind(kValueArray)};
  for (RValue& in : others) EXPECT_EQ(RValue_ToObject(&in), nullptr) << RValue_KindName(&in);
  EXPECT_TRUE(g_lookups.empty());
  RValue_Free(&text);
}

TEST_F(ValueConvert, CompiledRealEntryMatchesToReal) {
  RValue n = Num(2.25);
  RValue s = Str("8");
  EXPECT_EQ(RValue_ToRealCompiled(&n), 2.25);
  // The string case shows that this entry also parses text, and does not just read the payload as
  // a double.
  EXPECT_EQ(RValue_ToRealCompiled(&s), 8.0);
  RValue_Free(&s);
}

}  // namespace
