/*
 * Runs the math built-ins by name through a freshly registered function table and compares
 * results, raised messages and registration data with fixed expectations. CallReal wraps doubles
 * as number values and goes through Call, which finds the routine, sets the current built-in
 * around it and hands back a result the test must release if it is a string. The quiet routines
 * that min, max and clamp carry beside their normal ones are held to the same answers, and one
 * plain test calls the shared helpers directly. The epsilon is a global that decides how far out
 * of range sqrt and the arc functions accept input, so the fixture resets it around each test.
 */
#include "corelib/math_builtins.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/function_table.h"
#include "core/rvalue.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class MathBuiltinsTest : public ::testing::Test {
 protected:
  // The table is emptied first so that names left by another test cannot satisfy a lookup here.
  void SetUp() override {
    Function_FreeTable();
    Math_RegisterBuiltins();
    g_MathEpsilon = kMathEpsilonDefault;
  }
  void TearDown() override {
    Function_FreeTable();
    // Restored here as well, since tests outside this fixture would otherwise see the last epsilon
    // set.
    g_MathEpsilon = kMathEpsilonDefault;
  }

  // Calls the built-in registered under name the way the call paths do: found by
  // name, run by index with the current built-in set around it. The result
  // starts undefined.
  static RValue Call(const char* name, std::vector<RValue> args) {
    int32_t id = -1;
    // EXPECT_TRUE reports a missing name but does not stop, so the check on id below is what keeps
    // -1 from indexing the table.
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result{};
    result.kind = kValueUndefined;
    if (id < 0) return result;
    BuiltinFunction* saved = g_pCurrentBuiltin;
    g_pCurrentBuiltin = &g_BuiltinFunctions[id];
    g_BuiltinFunctions[id].routine(result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
    // Put back so that one call leaves no trace in the global for the next.
    g_pCurrentBuiltin = saved;
    return result;
  }
  static double CallReal(const char* name, std::initializer_list<double> args) {
    std::vector<RValue> values;
    for (double d : args) values.push_back(Num(d));
    const RValue result = Call(name, values);
    // A routine that raises leaves the result undefined with a zeroed payload, so only the kind
    // tells a true 0 from no result at all.
    EXPECT_EQ(result.kind, kValueNumber) << name;
    return result.real;
  }
};

// ================================================================= the table

struct Case {
  const char* name;
  std::initializer_list<double> args;
  double expected;
  // Rows that go through logarithms or a tangent may miss by a last bit and give 1e-15 here; the
  // others must match exactly.
  double tolerance = 0;  // 0: exact
};

TEST_F(MathBuiltinsTest, ResultsByName) {
  // Some rows fix choices that are easy to change by accident. clamp(5, 10, 0) gives 0, so
  // reversed bounds are not swapped. The median of four values is the upper middle one: 1, 2, 3, 4
  // gives 3. Angle differences run from -180 up to but not including 180, so both 180 against 0
  // and 0 against 180 give -180. Directions grow anticlockwise with y pointing down, so (0,0) to
  // (0,10) is 270. logn takes the base first.
  const Case cases[] = {
      {"abs", {-3}, 3},
      {"abs", {-kInf}, kInf},
      {"sign", {3}, 1},
      {"sign", {-0.0}, 0},
      {"sign", {-2}, -1},
      {"sign", {kNaN}, -1},
      {"floor", {-1.5}, -2},
      {"ceil", {-1.5}, -1},
      {"frac", {-1.5}, -0.5},
      {"frac", {2.25}, 0.25},
      // Rounding: half to even; non-finite values, and values beyond int64
      // (integral already), unchanged.
      {"round", {0.5}, 0},
      {"round", {1.5}, 2},
      {"round", {2.5}, 2},
      {"round", {3.5}, 4},
      {"round", {-2.5}, -2},
      {"round", {-0.5}, 0},
      {"round", {kInf}, kInf},
      {"round", {-kInf}, -kInf},
      {"round", {kNaN}, kNaN},
      {"round", {1e19}, 1e19},
      {"round", {-1e300}, -1e300},
      {"round", {9223372036854775808.0}, 9223372036854775808.0},
      {"round", {-9223372036854774784.0}, -9223372036854774784.0},
      {"round", {2251799813685248.5}, 2251799813685248.0},
      {"sqr", {3}, 9},
      {"sqrt", {4}, 2},
      {"sqrt", {-0.000001}, 0},
      {"sqrt", {kInf}, kInf},
      {"power", {2, 10}, 1024},
      {"power", {-8, 1.0 / 3.0}, kNaN},
      {"exp", {0}, 1},
      {"ln", {0}, -kInf},
      {"ln", {-1}, kNaN},
      {"log10", {1000}, 3},
      {"log2", {8}, 3, 1e-15},
      {"logn", {2, 8}, 3, 1e-15},
      {"sin", {kPi / 2}, 1},
      {"cos", {0}, 1},
      {"tan", {0}, 0},
      {"arcsin", {1.000001}, kPi / 2},
      // arcsin reads a float: the float nearest 0.1, not 0.1.
      {"arcsin", {0.1}, std::asin(double(0.1f))},
      {"arccos", {-1.000001}, kPi},
      {"arctan", {1}, kPi / 4},
      {"arctan2", {1, 0}, kPi / 2},
      {"dsin", {90}, 1},
      {"dcos", {180}, -1},
      {"dtan", {45}, 1, 1e-15},
      {"darcsin", {1.000001}, 90},
      {"darccos", {0}, 90},
      {"darctan", {1}, 45},
      {"darctan2", {-1, 0}, -90},
      {"degtorad", {180}, kPi},
      {"radtodeg", {kPi}, 180},
      {"lerp", {10, 20, 0.25}, 12.5},
      {"clamp", {5, 10, 0}, 0},
      {"clamp", {5, 0, 10}, 5},
      {"clamp", {-1, 0, 10}, 0},
      {"dot_product", {1, 2, 3, 4}, 11},
      {"dot_product_3d", {1, 2, 3, 4, 5, 6}, 32},
      {"dot_product_normalised", {2, 0, 3, 0}, 1},
      {"dot_product_normalized", {1, 0, 0, 1}, 0},
      {"dot_product_normalised", {0, 0, 1, 0}, kNaN},
      {"dot_product_3d_normalised", {1, 0, 0, 2, 0, 0}, 1},
      {"dot_product_3d_normalized", {0, 0, 0, 0, 0, 0}, kNaN},
      {"point_distance", {0, 0, 3, 4}, 5},
      // Single precision: the distance is the float nearest 0.1, widened.
      {"point_distance", {0, 0, 0.1, 0}, double(0.1f)},
      {"point_distance_3d", {0, 0, 0, 1, 2, 2}, 3},
      {"point_direction", {0, 0, 0, 10}, 270},
      {"point_direction", {0, 0, 0, -10}, 90},
      {"point_direction", {0, 0, 10, 10}, 315},
      {"point_direction", {0, 0, -10, 0}, 180},
      {"point_direction", {5, 5, 5, 5}, 0},
      {"point_direction", {0, 0, 10, -10}, 45},
      {"lengthdir_x", {10, 90}, 0},
      {"lengthdir_y", {10, 90}, -10},
      {"lengthdir_x", {10, 180}, -10},
      {"lengthdir_y", {10, 180}, 0},
      {"lengthdir_x", {10, 45}, double(10.0f * std::cos(45.0f * 3.1415927f / 180.0f))},
      // Snapping to the integer part below a fraction of 0.0001.
      {"lengthdir_x", {3.00004, 0}, 3},
      {"lengthdir_x", {-3.00004, 0}, -3},
      {"lengthdir_x", {2.99996, 0}, double(2.99996f)},
      {"angle_difference", {10, 350}, 20},
      {"angle_difference", {350, 10}, -20},
      {"angle_difference", {180, 0}, -180},
      {"angle_difference", {0, 180}, -180},
      {"angle_difference", {720, 0}, 0},
      {"mean", {1, 2, 3, 4}, 2.5},
      {"mean", {}, 0},
      {"median", {5, 1, 3}, 3},
      {"median", {4, 1, 3, 2}, 3},
      {"median", {}, 0},
      {"min", {}, 0},
      {"max", {}, 0},
      {"min", {3, -2, 7}, -2},
      {"max", {3, -2, 7}, 7},
      {"math_get_epsilon", {}, 0.00001},
  };
  for (const Case& c : cases) {
    // The size test matters for rows such as mean with no arguments, where there is no first
    // element to read.
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.args.size()) + " arguments, first " +
                 (c.args.size() > 0 ? std::to_string(*c.args.begin()) : "-"));
    const double got = CallReal(c.name, c.args);
    // NaN is unequal to itself, so EXPECT_EQ could not pass for these rows.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else if (c.tolerance > 0) {
      EXPECT_NEAR(got, c.expected, c.tolerance);
    } else {
      // Equality treats 0.0 and -0.0 as the same, so the sign of a zero is checked by the tests
      // that follow and not here.
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST_F(MathBuiltinsTest, RoundKeepsTheSignOfZero) {
  // -0.5 rounds to the even neighbour, zero, yet must come back as -0.0, while 0.5 gives +0.0.
  for (const auto& [x, negative] : {std::pair{-0.5, true}, std::pair{-0.3, true}, std::pair{-0.0, true},
                                    std::pair{0.5, false}, std::pair{0.3, false}}) {
    SCOPED_TRACE(x);
    const double r = CallReal("round", {x});
    EXPECT_EQ(r, 0.0);
    EXPECT_EQ(std::signbit(r), negative);
  }
}

TEST_F(MathBuiltinsTest, DirectionStraightRightIsNegativeZero) {
  const double direction = CallReal("point_direction", {0, 0, 10, 0});
  EXPECT_EQ(direction, 0.0);
  // The comparison above passes for either zero; signbit is what pins the negative one.
  EXPECT_TRUE(std::signbit(direction));
}

// ===================================================================== errors

TEST_F(MathBuiltinsTest, DomainErrorsNameTheFunctionAndLeaveTheResultUndefined) {
  struct ErrorCase {
    const char* name;
    double arg;
    const char* message;
  };
  // With the default epsilon of 0.00001, -0.1 and 1.1 lie well outside the tolerated edge. The
  // degree versions report the radian names, so darccos raises the arccos message.
  const ErrorCase cases[] = {
      {"sqrt", -0.1, "Cannot apply sqrt to negative number."},
      {"sqrt", -kInf, "Cannot apply sqrt to negative number."},
      {"sqrt", kNaN, "Cannot apply sqrt to NaN"},
      {"arccos", 1.1, "Error in function arccos()."},
      {"arccos", kNaN, "Error in function arccos()."},
      {"darccos", -1.1, "Error in function arccos()."},
      {"arcsin", -2, "Error in function arcsin()."},
      {"darcsin", 2, "Error in function arcsin()."},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "(" + std::to_string(c.arg) + ")");
    // A new capture for each case means its message list holds only what this call raised.
    RaisedCapture capture;
    const RValue result = Call(c.name, {Num(c.arg)});
    EXPECT_EQ(result.kind, kValueUndefined);
    EXPECT_EQ(capture.messages, std::vector<std::string>{c.message});
  }
}

TEST_F(MathBuiltinsTest, ArgumentMessagesNameTheBuiltin) {
  // Text without digits is refused as a number, in contrast to "9" in the min and max test, which
  // is read as one.
  RValue text{};
  RValue_CreateString(&text, "abc");
  RaisedCapture capture;
  Call("abs", {text});
  // The position in the message counts from 1, so the text at index 2 is reported as argument 3.
  Call("point_direction", {Num(0), Num(0), text, Num(0)});
  Call("max", {Num(1), text});
  const std::vector<std::string> expected = {
      "abs argument 1 incorrect type (string) expecting a Number (QZGR)",
      "point_direction argument 3 incorrect type (string) expecting a Number (QZGF)",
      "max argument 2 incorrect type (string) expecting a Number (QZGR)",
  };
  EXPECT_EQ(capture.messages, expected);
  // The three calls above were given plain copies of this value and released none of them, so the
  // one string is freed once.
  RValue_Free(&text);
}

// ============================================================ min and max kinds

TEST_F(MathBuiltinsTest, MinAndMaxReturnTheWinningArgumentItself) {
  RValue digits{};
  RValue_CreateString(&digits, "9");
  RValue first3 = Num(3);
  // The flag makes two equal values distinguishable, since comparing 3 with 3 could not show which
  // was returned.
  first3.flags = 0x1;  // marks which 3 comes back
  const RValue later3 = Num(3);

  RValue r = Call("max", {Num(1), first3, later3});
  EXPECT_EQ(r.real, 3.0);
  EXPECT_EQ(r.flags, 0x1u) << "ties keep the earliest argument";

  // The winner keeps its own kind: 2 comes back as an int64, not as the double used to compare it
  // with 2.5.
  r = Call("min", {I64(2), Num(2.5)});
  EXPECT_EQ(r.kind, kValueInt64);
  EXPECT_EQ(r.i64, 2);

  // The text counts as 9 in the comparison, beats 4, and is returned as the string it was.
  r = Call("max", {Num(1), digits, Num(4)});
  ASSERT_EQ(r.kind, kValueString);
  EXPECT_STREQ(r.str->text, "9");
  // The result holds its own reference to the string, so it is released here and digits separately
  // at the end.
  RValue_Free(&r);

  // Two integers compare exactly, also where their doubles are equal.
  constexpr int64_t k2Pow53 = int64_t{1} << 53;
  // 2^53 + 1 rounds to 2^53 as a double, so a comparison in doubles would see a tie and keep the
  // earlier argument. The order here makes that the wrong answer, for min now and for max in the
  // next call.
  r = Call("min", {I64(k2Pow53 + 1), I64(k2Pow53)});
  EXPECT_EQ(r.i64, k2Pow53);
  r = Call("max", {I64(k2Pow53), I64(k2Pow53 + 1)});
  EXPECT_EQ(r.i64, k2Pow53 + 1);
  r = Call("max", {I32(5), I64(k2Pow53 + 1), I64(k2Pow53)});
  EXPECT_EQ(r.i64, k2Pow53 + 1);

  // NaN is never smaller or larger, so it neither wins nor is replaced.
  EXPECT_EQ(CallReal("min", {5, kNaN, 4}), 4);
  // 9 is not larger than NaN, so a NaN in first place stays the answer; in the min call above, the
  // NaN in the middle is passed over.
  EXPECT_TRUE(std::isnan(CallReal("max", {kNaN, 9})));
  RValue_Free(&digits);
}

// The interpreter tries min's, max's and clamp's quiet routines first: a call
// of numbers alone must end with the routine's result bit for bit (the
// winner's own flags, the sign of a zero, NaN), in place of the deepest
// argument; a call with any other kind must be left to the routine, which
// compares integers as integers, reads digit texts and reports the rest.
TEST_F(MathBuiltinsTest, QuietMinMaxAndClampEndAsTheRoutinesDo) {
  RValue marked = Num(3);
  marked.flags = 0x1;  // which of two equal values comes back
  RValue digits{};
  RValue_CreateString(&digits, "9");
  struct Case {
    // A vector owns its values, so each run can copy them and still compare with the untouched
    // originals.
    std::vector<RValue> args;
    bool quiet;
  };
  // Calls with numbers alone are taken quietly, including NaN, infinities and both zeros. One
  // argument of another kind is enough to decline, wherever it stands: first, in the middle or
  // last.
  const std::vector<Case> cases = {
      {{Num(2), Num(1)}, true},
      {{Num(1), Num(2)}, true},
      {{Num(3), marked}, true},
      {{marked, Num(3)}, true},
      {{Num(0.0), Num(-0.0)}, true},
      {{Num(-0.0), Num(0.0)}, true},
      {{Num(kNaN), Num(1)}, true},
      {{Num(1), Num(kNaN)}, true},
      {{Num(kInf), Num(-kInf), Num(5)}, true},
      {{Num(4), Num(-1), Num(9), Num(2), Num(7)}, true},
      {{Num(7)}, true},
      {{Num(5), Num(0), Num(10), Num(99)}, true},
      {{I64(2), Num(2.5), Num(0)}, false},
      {{Num(1), I32(0), Num(2)}, false},
      {{Num(1), Num(2), Bool(1)}, false},
      {{Num(1), digits, Num(4)}, false},
      {{Num(1), Undef(), Num(4)}, false},
      {{Unset(), Num(1), Num(2)}, false},
  };
  for (const char* name : {"min", "max", "clamp"}) {
    int32_t id = -1;
    ASSERT_TRUE(Function_Find(name, &id));
    const BuiltinQuickRoutine quiet = g_BuiltinFunctions[id].quick;
    // All three names must carry a quiet routine; without this stop the loop would call through a
    // null pointer.
    ASSERT_NE(quiet, nullptr) << name;
    // The interpreter runs it for calls of at least this many values.
    EXPECT_LE(g_BuiltinFunctions[id].paddedCount, std::string(name) == "clamp" ? 3 : 1) << name;
    for (size_t n = 0; n < cases.size(); ++n) {
      const Case& c = cases[n];
      if (std::string(name) == "clamp" && c.args.size() < 3) continue;  // never called quietly with fewer
      SCOPED_TRACE(std::string(name) + ", case " + std::to_string(n));
      RValue want;
      {
        // The normal routine may raise for kinds such as undefined. The capture collects that and
        // ends before the quiet routine runs.
        RaisedCapture reports;
        want = Call(name, c.args);
      }
      // The quiet routine writes its result into the arguments, so it gets a copy of its own.
      std::vector<RValue> args = c.args;
      // The return value says whether the call was handled, and it must be false for every case
      // that needs the normal routine.
      ASSERT_EQ(quiet(static_cast<int32_t>(args.size()), args.data()), c.quiet);
      if (c.quiet) {
        // The last element is where the result is left, even for clamp with extra arguments: for
        // 5, 0, 10, 99 it replaces the 99.
        const RValue& got = args.back();
        EXPECT_EQ(got.kind, want.kind);
        EXPECT_EQ(got.flags, want.flags);
        // Comparing the payload as an integer compares all its bits, so NaN can match NaN and -0.0
        // differs from 0.0.
        EXPECT_EQ(got.i64, want.i64) << got.real << " for " << want.real;
      } else {
        for (size_t i = 0; i < args.size(); ++i) {
          // A declined call goes on to the normal routine with the same arguments, so not one byte
          // of them may have changed.
          EXPECT_EQ(std::memcmp(&args[i], &c.args[i], sizeof(RValue)), 0) << i;
        }
      }
      // For max of 1, "9" and 4 this is a string with a reference of its own; for number results
      // there is nothing to release.
      RValue_FreeIfCounted(&want);
    }
  }
  RValue_Free(&digits);
}

// The ordering of median is not a strict weak order once NaNs and infinities
// meet; sorting must still stay inside the arguments and give one of them.
TEST_F(MathBuiltinsTest, MedianOfUnorderedValuesIsOneOfThem) {
  std::vector<RValue> args;
  const double pattern[] = {kNaN, 1, kInf, -kInf, kNaN, 2, kInf, kNaN, -3};
  // The nine values repeat through all 300 arguments, so many NaNs and infinities of both signs
  // meet during the sort.
  for (int i = 0; i < 300; ++i) args.push_back(Num(pattern[i % 9]));
  const RValue r = Call("median", args);
  ASSERT_EQ(r.kind, kValueNumber);
  bool found = false;
  // No particular winner is demanded, only membership in the pattern; NaN needs its own test
  // because it never equals itself.
  for (double p : pattern) found = found || p == r.real || (std::isnan(p) && std::isnan(r.real));
  EXPECT_TRUE(found) << r.real;
}

// ==================================================================== epsilon

TEST_F(MathBuiltinsTest, EpsilonAcceptsOnlyZeroToOne) {
  struct Step {
    double set;
    double expected;
  };
  // The steps build on each other: after 0.001 is set, the refused values 1, -1, NaN and infinity
  // must each leave it in place. 0 is accepted but stored as 1e-11, and 0.999 shows that the upper
  // end is open only at 1 itself.
  const Step steps[] = {
      {0.001, 0.001}, {1, 0.001}, {-1, 0.001}, {kNaN, 0.001}, {kInf, 0.001}, {0, 1e-11}, {0.999, 0.999},
  };
  for (const Step& s : steps) {
    const RValue result = Call("math_set_epsilon", {Num(s.set)});
    EXPECT_EQ(result.kind, kValueUndefined) << "sets no result";
    EXPECT_EQ(CallReal("math_get_epsilon", {}), s.expected) << s.set;
    // The getter and the global must agree, as other tests reset the epsilon through the global
    // directly.
    EXPECT_EQ(g_MathEpsilon, s.expected);
  }
}

TEST_F(MathBuiltinsTest, EpsilonWidensTheDomains) {
  RaisedCapture capture;
  // At 0.25, -0.2 counts as 0 for sqrt, and 1.2 and -1.2 count as 1 and -1 for the arc functions,
  // giving 0 and -90 without a message.
  Call("math_set_epsilon", {Num(0.25)});
  EXPECT_EQ(CallReal("sqrt", {-0.2}), 0);
  EXPECT_EQ(CallReal("arccos", {1.2}), 0);
  EXPECT_EQ(CallReal("darcsin", {-1.2}), -90);
  EXPECT_TRUE(capture.messages.empty());
  // Zero becomes 1e-11, so -0.000001, which the default epsilon accepts, is now refused.
  Call("math_set_epsilon", {Num(0)});
  Call("sqrt", {Num(-0.000001)});
  // The list was checked to be empty before, so this one message belongs to the last sqrt call.
  EXPECT_EQ(capture.messages, std::vector<std::string>{"Cannot apply sqrt to negative number."});
}

// ============================================================= shared bodies

TEST(MathShared, WrapPositiveAndCompareReals) {
  struct Wrap {
    float v, m, expected;
  };
  // With a positive m the result lies from 0 up to but not including m: -6 mod 5 is 4, where C's
  // remainder would give -1. A zero or negative m returns v unchanged.
  const Wrap wraps[] = {
      {3, 5, 3}, {7, 5, 2}, {-1, 5, 4}, {-6, 5, 4}, {5, 5, 0}, {-3, 0, -3}, {7, -5, 7}, {2.5f, 1, 0.5f},
  };
  for (const Wrap& w : wraps) EXPECT_EQ(Math_WrapPositive(w.v, w.m), w.expected) << w.v << " mod " << w.m;

  EXPECT_EQ(Math_CompareReals(1, 2), -1);
  EXPECT_EQ(Math_CompareReals(2, 2), 0);
  EXPECT_EQ(Math_CompareReals(3, 2), 1);
  EXPECT_EQ(Math_CompareReals(kNaN, 2), 1);
  // Infinity against itself gives 1, not 0, whichever side is which, so this comparison is not a
  // consistent order for every input and a sort built on it must tolerate that.
  EXPECT_EQ(Math_CompareReals(kInf, kInf), 1);

  // The helper treats reversed bounds as the clamp built-in does, giving the last argument.
  EXPECT_EQ(Math_Clamp(5, 10, 0), 0);
  EXPECT_EQ(Math_Abs(-2), 2);
  EXPECT_EQ(Math_DegToRad(90), kPi / 2);
}

TEST_F(MathBuiltinsTest, RegistersEveryNameWithItsArgumentCount) {
  struct Entry {
    const char* name;
    int32_t count;
  };
  // A count of -1 stands for any number of arguments. The random functions and choose are listed
  // too, because Math_RegisterBuiltins alone fills this table.
  const Entry entries[] = {
      {"abs", 1},         {"power", 2},       {"logn", 2},          {"arctan2", 2},
      {"lerp", 3},        {"clamp", 3},       {"dot_product_3d", 6}, {"point_distance_3d", 6},
      {"point_direction", 4}, {"angle_difference", 2}, {"mean", -1}, {"median", -1},
      {"min", -1},        {"max", -1},        {"math_get_epsilon", 0}, {"math_set_epsilon", 1},
      {"random", 1},      {"irandom_range", 2}, {"choose", -1},     {"randomise", 0},
  };
  for (const Entry& e : entries) {
    int32_t id = -1;
    ASSERT_TRUE(Function_Find(e.name, &id)) << e.name;
    // 99 matches no entry, so a lookup that failed to write the count would be noticed.
    int32_t count = 99;
    Function_GetInfo(id, nullptr, nullptr, &count);
    EXPECT_EQ(count, e.count) << e.name;
  }
}

}  // namespace
