// The interpreter's operators run as assembled programs: push left, push
// right, operate, return. Values come in as script arguments so that every
// value kind (int32 and int64 included) can stand on either side.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/array.h"
#include "corelib/math_builtins.h"
#include "vm_fixture.h"

namespace {

using namespace testvalues;
using vmtest::Show;

// One script per operator form: (left, right) -> op.v.v -> ret.
std::string OperatorProgram() {
  std::string source;
  // Each script takes two arguments and no locals. The left operand is pushed first, so it lies
  // under the right one when the operator runs.
  for (const char* op : {"add", "sub", "mul", "div", "rem", "mod", "and", "or", "xor", "shl", "shr"}) {
    source += std::string(".script op_") + op + " 2 0\n";
    source += "  push.v args.argument0\n  push.v args.argument1\n";
    source += std::string("  ") + op + ".v.v\n  ret.v\n";
  }
  // A compare leaves a raw boolean on the stack rather than a value, so these scripts end in ret.b
  // and their rows expect Bool results.
  for (const char* cmp : {"lt", "le", "eq", "ne", "ge", "gt"}) {
    source += std::string(".script cmp_") + cmp + " 2 0\n";
    source += "  push.v args.argument0\n  push.v args.argument1\n";
    source += std::string("  set.v.v ") + cmp + "\n  ret.b\n";
  }
  return source;
}

struct Row {
  const char* script;
  RValue left;
  RValue right;
  RValue expected;            // ignored when error is set
  const char* error = nullptr;  // the VM error, when one ends the run
  const char* raise = nullptr;  // a raised message that comes first
};

class VmOperators : public vmtest::VmTest {};

// Text operands follow no common rule. Addition takes "2.7" as 2, so 1.5 gives 3.5, while
// subtraction keeps the fraction and 1 gives -1.7. A number times a text repeats the text, but a
// text on the left is an error. DoAdd's message says 2 for an undefined left operand and 1 for a
// right one.
TEST_F(VmOperators, BinaryOperatorTable) {
  Load(OperatorProgram());
  // Shifting the real -8 right by 1 gives the bits of -4, read back as unsigned. As a double this
  // literal rounds to 2^64, since neighbours there are 2048 apart, so the row shows the sign rule
  // but not the low bits.
  const double twoTo64Minus4 = 18446744073709551612.0;
  // rem is the truncated quotient of the operands' whole parts: 7.9 rem 2 is 7 / 2 = 3, and a
  // divisor of 0.5 becomes 0 and fails. mod is the remainder of the reals, so 7 mod 0.5 is 0, and
  // it refuses divisors near zero (1e-11 fails, 2e-10 passes). Integer results wrap at their
  // width: INT32_MIN / -1 stays INT32_MIN. An int32 shift count wraps too: 1 shl 33 is 1 shl 1.
  const std::vector<Row> rows = {
      {"op_div", I32(7), I32(2), I32(3)},
      {"op_div", Num(7), I32(2), Num(3.5)},
      {"op_div", I32(7), I32(0), Undef(), "DoDiv :: Divide by zero"},
      {"op_div", Num(1), Num(0), Num(std::numeric_limits<double>::infinity())},
      {"op_div", I32(INT32_MIN), I32(-1), I32(INT32_MIN)},
      {"op_div", I64(INT64_MIN), I64(-1), I64(INT64_MIN)},
      {"op_rem", Num(7), Num(0.5), Undef(), "DoRem :: Divide by zero"},
      {"op_rem", I32(-7), I32(2), I32(-3)},
      {"op_rem", Num(7.9), Num(2), Num(3)},
      {"op_rem", I32(INT32_MIN), I32(-1), I32(INT32_MIN)},
      {"op_mod", Num(7), Num(0.5), Num(0)},
      {"op_mod", I32(5), I32(0), Undef(), "DoMod :: Divide by zero"},
      {"op_mod", Num(5), Num(0.00000000001), Undef(), "DoMod :: Divide by zero"},
      {"op_mod", Num(5), Num(0.0000000002), Num(std::fmod(5.0, 0.0000000002))},
      {"op_mod", I32(-7), I32(3), I32(-1)},
      {"op_mod", I32(INT32_MIN), I32(-1), I32(0)},
      {"op_mod", I64(INT64_MIN), I64(-1), I64(0)},
      {"op_add", Str("ab"), Str("cd"), Str("abcd")},
      {"op_add", Str(""), Str("cd"), Str("cd")},
      {"op_add", Str("ab"), Str(""), Str("ab")},
      {"op_add", Str(""), Str(""), Str("")},
      {"op_add", Num(1), Str("2.7"), Num(3)},
      {"op_add", Num(1.5), Str("2.7"), Num(3.5)},
      {"op_add", I32(1), Str("41"), I32(42)},
      {"op_add", I64(1), Str("41"), I64(42)},
      {"op_add", I32(INT32_MAX), I32(1), I32(INT32_MIN)},
      {"op_add", I32(1), I64(2), I64(3)},
      {"op_add", I32(1), Num(0.5), Num(1.5)},
      {"op_add", Str("ab"), Num(1), Undef(), "DoAdd :: Execution Error"},
      {"op_add", Undef(), Num(1), Undef(), "DoAdd :2: undefined value"},
      {"op_add", Num(1), Undef(), Undef(), "DoAdd :1: undefined value"},
      {"op_sub", Num(1), Str("2.7"), Num(-1.7)},
      {"op_sub", Str("abc"), Num(1), Undef(), "DoSub :: Execution Engine - Cannot operate on string type",
       "unable to convert string \"abc\" to float"},
      {"op_mul", Num(3), Str("ab"), Str("ababab")},
      {"op_mul", I32(0), Str("ab"), Str("")},
      {"op_mul", Str("ab"), Num(3), Undef(), "DoMul :: Execution Error"},
      {"op_mul", Num(2), Undef(), Undef(), "undefined value"},
      {"op_xor", Ptr(16), I32(1), Undef(), "DoXor :2: illegal pointer use"},
      {"op_xor", I32(6), I32(3), I32(5)},
      {"op_and", Num(7.9), I32(3), Num(3)},
      {"op_and", Num(6), I64(3), I64(2)},
      {"op_or", I64(4), Num(1), I64(5)},
      {"op_shl", I32(1), I32(33), I32(2)},
      {"op_shl", Num(1), Num(3), Num(8)},
      {"op_shr", Num(-8), Num(1), Num(twoTo64Minus4)},
      {"op_shr", I32(-8), I32(1), I32(-4)},
      {"op_shr", I64(-8), I32(1), I64(-4)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.script) + " " + Show(row.left) + " , " + Show(row.right));
    // FirstError must belong to this row, so errors of earlier rows are dropped before the run.
    vmtest::VmErrors().clear();
    std::vector<RValue> args = {row.left, row.right};
    Run(row.script, args);
    if (row.error != nullptr) {
      ASSERT_FALSE(Errors().empty());
      EXPECT_EQ(FirstError(), row.error);
    } else {
      EXPECT_TRUE(Errors().empty()) << FirstError();
      EXPECT_EQ(Result(), Show(row.expected));
    }
    if (row.raise != nullptr) {
      ASSERT_FALSE(raised.empty());
      EXPECT_EQ(raised.front(), row.raise);
    }
  }
  // The values are shared by all runs above, so they are let go only here, once per row, through
  // copies because the rows are const.
  for (const Row& row : rows) {
    RValue l = row.left, r = row.right, e = row.expected;
    RValue_Free(&l);
    RValue_Free(&r);
    RValue_Free(&e);
  }
}

// Arrays and undefined have their own rules: an array against a number is an error, but against
// undefined it is only unordered, and two undefined values are equal. The same text held as a
// static string and as a counted one must be equal.
TEST_F(VmOperators, ComparisonTable) {
  Load(OperatorProgram());
  RefCountedArray* array = Array_Create();
  const RValue arr = Arr(array);
  RValue staticText{};
  RValue_SetStaticString(&staticText, "same");
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const RValue T = Bool(1), F = Bool(0);
  // The real rows are chosen around this epsilon: 1.000001 equals 1 and 1.00002 does not, and 5
  // against 4.99999 still counts as equal, so ge holds and gt fails. Another epsilon would make
  // those rows meaningless, hence the stop here.
  ASSERT_EQ(g_MathEpsilon, 0.00001);
  const std::vector<Row> rows = {
      {"cmp_eq", Num(1.000001), Num(1), T},
      {"cmp_eq", Num(1.00002), Num(1), F},
      {"cmp_eq", Num(inf), Num(inf), T},
      {"cmp_eq", Num(nan), Num(5), F},
      {"cmp_ne", Num(nan), Num(5), T},
      {"cmp_ne", Num(nan), I32(5), F},
      {"cmp_lt", Str("abc"), Str("abd"), T},
      {"cmp_gt", Str("abd"), Str("abc"), T},
      {"cmp_eq", Str("10"), Num(10), T},
      {"cmp_eq", Str("ten"), Num(10), F},
      {"cmp_ne", Str("ten"), Num(10), T},
      {"cmp_lt", arr, Num(0), Undef(), "illegal array use"},
      {"cmp_eq", arr, arr, T},
      {"cmp_lt", arr, Undef(), F},
      {"cmp_le", Undef(), Undef(), T},
      {"cmp_lt", Undef(), Undef(), F},
      {"cmp_eq", Undef(), Num(0), F},
      {"cmp_ne", Undef(), Num(0), T},
      {"cmp_eq", staticText, Str("same"), T},
      {"cmp_lt", I32(INT32_MIN), I32(INT32_MAX), T},
      {"cmp_ge", I64(5), Num(4.99999), T},
      {"cmp_gt", I64(5), Num(4.99999), F},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.script) + " " + Show(row.left) + " , " + Show(row.right));
    vmtest::VmErrors().clear();
    std::vector<RValue> args = {row.left, row.right};
    Run(row.script, args);
    if (row.error != nullptr) {
      ASSERT_FALSE(Errors().empty());
      EXPECT_EQ(FirstError(), row.error);
    } else {
      EXPECT_TRUE(Errors().empty()) << FirstError();
      EXPECT_EQ(Result(), Show(row.expected));
    }
  }
  // A text that is no number is simply unequal to 10; unlike the subtraction of "abc" in the
  // operator table, it must not raise.
  EXPECT_TRUE(raised.empty());
}

// Raw (non-value) entries: the result has the width of its type.
TEST_F(VmOperators, RawEntriesKeepTheirWidths) {
  // An instruction's suffixes name the top operand's type first: div.i.d divides the double below
  // by the int on top, 7 / 2 = 3.5. In or.d.b the real loses its fraction, 1 or 6 being 7. A real
  // becomes true only above 0.5. With clearsign, -8 shifts as 0xFFFFFFF8 to 0x7FFFFFFC. neg.s
  // turns its text into a value, so that script ends in ret.v.
  Load(R"(
.script int_div 0 0
  push.i 7
  push.i 2
  div.i.i
  ret.i
.script real_div 0 0
  push.d 7
  push.i 2
  div.i.d
  ret.d
.script bool_and 0 0
  push.b 1
  push.b 0
  and.b.b
  ret.b
.script bool_or_real 0 0
  push.b 1
  push.d 6.7
  or.d.b
  ret.d
.script conv_half 0 0
  push.d 0.5
  conv.d.b
  ret.b
.script conv_more 0 0
  push.d 0.51
  conv.d.b
  ret.b
.script conv_int 0 0
  push.i -1
  conv.i.v
  ret.v
.script float_push 0 0
  push.f 1.5
  conv.f.v
  ret.v
.script long_mixed 0 0
  push.l 5
  push.i 3
  sub.i.l
  ret.l
.script neg_string 0 0
  push.s "2.5"
  neg.s
  ret.v
.script not_bool 0 0
  push.b 0
  not.b
  ret.b
.script shr_clear 0 0
  push.i -8
  push.i 1
  shr.i.i clearsign
  ret.i
.script string_to_int 0 0
  push.s "12"
  conv.s.i
  ret.i
.script bool_mul 0 0
  push.b 1
  push.d 2
  mul.d.b
  ret.d
)");
  const std::vector<std::pair<const char*, RValue>> cases = {
      {"int_div", Num(3)},       {"real_div", Num(3.5)},   {"bool_and", Bool(0)},   {"bool_or_real", Num(7)},
      {"conv_half", Bool(0)},    {"conv_more", Bool(1)},   {"conv_int", Num(-1)},   {"float_push", Num(1.5)},
      {"long_mixed", I64(2)},    {"neg_string", Num(-2.5)}, {"not_bool", Bool(1)},  {"shr_clear", Num(0x7FFFFFFC)},
      {"string_to_int", Num(12)},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    vmtest::VmErrors().clear();
    Run(name);
    EXPECT_TRUE(Errors().empty()) << FirstError();
    EXPECT_EQ(Result(), Show(expected));
  }
  // Multiplying a boolean by a double is refused, so this script stays out of the table, whose
  // cases must all end without an error.
  vmtest::VmErrors().clear();
  Run("bool_mul");
  EXPECT_EQ(FirstError(), "DoMul :: Execution Error");
}

}  // namespace
