/*
 * Runs the compiled-code value routines on tagged RValue operands and compares what they leave
 * behind, as text, with fixed expectations. Table rows go through RunOperator, which picks a
 * routine by its spelling; Describe turns the outcome into a string, and RaisedDuring gathers the
 * error texts raised on the way. Other tests call routines directly where a table row can't show
 * the effect: reference counts, length limits, suppressed errors, comparisons, member slots and
 * buffer growth. The tests share one fixture, which installs a toString hook and restores the
 * global epsilon afterwards.
 */
#include "core/compiled_ops.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/object.h"
#include "core/value_text.h"
#include "corelib/math_builtins.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

// The integer limits make wrapping visible: kI32Max + 1 has to come out as int32 -2147483648, not
// widened to an int64 or a number.
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
// As a divisor of %= a NaN raises the same message as zero does, and in the comparisons it is not
// even equal to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------------- helpers

// An int32 whose kind word carries a ds container mark in its high byte.
RValue MarkedI32(int32_t i) {
  RValue v = I32(i);
  // Or-ing keeps the low bits of the kind, so code that masks the word still sees an int32 while
  // code that tests the whole word does not. The table has both: += with an int32 gives int32 3,
  // += with a double constant raises.
  v.kind |= 0x40000000u;
  return v;
}

// "kind payload", the form the tables state their expectations in.
std::string Describe(const RValue& v) {
  // The longest %.17g text has 24 characters (sign, 17 digits, point, an exponent such as e-308),
  // so with the seven of "number " it fits well within 64.
  char text[64];
  // Without the mask a marked int32 would fall through to the default case.
  switch (v.kind & kKindWordMask) {
    case kValueNumber:
      // The text printf gives a NaN differs between platforms and with the sign bit, so it is
      // spelled out here to keep the expectations fixed.
      if (std::isnan(v.real)) return "number nan";
      // Seventeen significant digits tell any two doubles apart, so a result that is off by one
      // bit can't pass for the expected one. Exact values such as 3.5 still print short.
      std::snprintf(text, sizeof text, "number %.17g", v.real);
      return text;
    case kValueInt32: return "int32 " + std::to_string(v.i32);
    case kValueInt64: return "int64 " + std::to_string(v.i64);
    // A bool keeps its payload in the double, and to_string prints six decimals, hence
    // expectations such as "bool 1.000000".
    case kValueBool: return "bool " + std::to_string(v.real);
    case kValueUndefined: return "undefined";
    case kValueString:
      // Has to come before the strlen below, which must not be given a null pointer.
      if (v.str == nullptr || v.str->text == nullptr) return "string (no text)";
      // Each string described is also checked for a length field that agrees with its terminator.
      // A join that wrote the right bytes but the wrong length fails here.
      EXPECT_EQ(std::strlen(v.str->text), v.str->Length()) << v.str->text;
      return std::string("string ") + v.str->text;
    // Kinds without a case print as their number; the rows with an object or a pointer on the left
    // expect "kind 6" and "kind 3" from this.
    default: return "kind " + std::to_string(v.kind & kKindWordMask);
  }
}


// A "toString" of the object runtime for structs of class "Plain".
bool FakeToString(QZObjectBase* object, RValue* outText) {
  // Declines, leaving outText alone, for an object with no class name or a different one. The null
  // test comes first because strcmp can't take null.
  if (object->className == nullptr || std::strcmp(object->className, "Plain") != 0) return false;
  // This is the text the += row with the struct operand expects in its message: lhs=S (type=6).
  RValue_CreateString(outText, "S");
  return true;
}

// Both globals handled here outlive a single test, so they are set up and put back around each
// one. A test may change g_MathEpsilon without restoring it itself.
class CompiledOps : public testing::Test {
 protected:
  void SetUp() override {
    g_StructToStringHook = FakeToString;
    savedEpsilon = g_MathEpsilon;
  }
  void TearDown() override {
    // The hook goes back to null, not to an earlier value, so a test elsewhere that needs one has
    // to install its own.
    g_StructToStringHook = nullptr;
    g_MathEpsilon = savedEpsilon;
  }
  // The epsilon found on entry. One test sets the global to 0.5, which would make 1.4 equal to 1
  // in later tests if this were not put back.
  double savedEpsilon = 0;
};

// Runs an operator of the table. In-place forms leave their outcome in left;
// forms with a result leave it in *result and must not touch left. Constant
// operands are read from the right column's payload (or, for the forms with a
// constant left operand, from the left column's).
const RValue* RunOperator(const std::string& op, RValue* left, const RValue* right, RValue* result) {
  // The in-place routines return the pointer they were given, which the table checks. They have no
  // use for result, so it may be null for them.
  if (op == "+=") return RValue_AddAssign(left, right);
  if (op == "-=") return RValue_SubAssign(left, right);
  if (op == "*=") return RValue_MulAssign(left, right);
  if (op == "/=") return RValue_DivAssign(left, right);
  if (op == "%=") return RValue_ModAssign(left, right);
  if (op == "++") return RValue_Increment(left);
  if (op == "--") return RValue_Decrement(left);
  // From here on a constant is passed as a bare double or int32. The kind of the right operand has
  // no say; only the payload field named in the call counts.
  if (op == "+=real") return RValue_AddAssignReal(left, right->real);
  if (op == "+=int") return RValue_AddAssignInt32(left, right->i32);
  // The constant 1 is part of the routine, so these rows leave the right column undefined, yet the
  // raised text still reports rhs=1 (type=7).
  if (op == "|=1") return RValue_OrAssignOne(left);
  // Works in place although its name has no equals sign, so OperatorTable has to list it by name
  // when it decides where the outcome goes.
  if (op == "div") return RValue_IntDivConstant(left, right->i32);
  if (op == "a+b") return RValue_Add(result, left, right);
  if (op == "a-b") return RValue_Sub(result, left, right);
  if (op == "a*b") return RValue_Mul(result, left, right);
  if (op == "a/b") return RValue_Div(result, left, right);
  if (op == "a+int") return RValue_AddInt32(result, left, right->i32);
  if (op == "a-int") return RValue_SubInt32(result, left, right->i32);
  if (op == "a*int") return RValue_MulInt32(result, left, right->i32);
  if (op == "a/int") return RValue_DivInt32(result, left, right->i32);
  if (op == "a+real") return RValue_AddReal(result, left, right->real);
  if (op == "a-real") return RValue_SubReal(result, left, right->real);
  if (op == "a*real") return RValue_MulReal(result, left, right->real);
  if (op == "a/real") return RValue_DivReal(result, left, right->real);
  if (op == "int+b") return RValue_Int32PlusValue(result, left->i32, right);
  if (op == "real+b") return RValue_RealPlusValue(result, left->real, right);
  if (op == "real*b") return RValue_RealTimesValue(result, left->real, right);
  if (op == "real/b") return RValue_RealOverValue(result, left->real, right);
  // A misspelled operator fails the test but still yields a valid pointer, so the caller can
  // describe the outcome and go on with the next row.
  ADD_FAILURE() << "unknown operator " << op;
  return left;
}

// ------------------------------------------------------------ the operators

TEST_F(CompiledOps, OperatorTable) {
  // The class name makes FakeToString answer for this object. A row holds its address, so it has
  // to live as long as the table.
  QZObjectBase plain(0, kValueUnset);
  plain.className = "Plain";

  // Outcomes are given as text so that one column fixes kind and payload together: "int32 3" and
  // "number 3" are different results.
  struct Case {
    const char* op;
    RValue left;
    RValue right;
    const char* result;   // Describe of the outcome
    const char* message;  // the one raised text, or null for none
  };
  // In the in-place forms two integers stay integers and the wider kind wins: int32 -1 += int64
  // 2^40 gives int64 1099511627775. A real on the right makes the result a number, so int32 1 +=
  // 0.5 gives 1.5. Where a message is listed, the outcome column tells what remains after the
  // raise. That is often the old value, as in 7 / 0 leaving int32 7, but an unreadable string goes
  // on as zero: "abc" - 1 gives -1.
  const Case cases[] = {
      // ---- += : the left kind decides
      {"+=", Str("ab"), Str("cd"), "string abcd", nullptr},
      {"+=", Str(""), Str(""), "string ", nullptr},
      {"+=", Str("ab"), Num(1), "string ab", "unable to add a number to string"},
      {"+=", I32(kI32Max), I32(1), "int32 -2147483648", nullptr},
      {"+=", I32(1), Num(0.5), "number 1.5", nullptr},
      {"+=", I32(-1), I64(int64_t{1} << 40), "int64 1099511627775", nullptr},
      {"+=", I32(1), Str("41"), "int32 42", nullptr},
      {"+=", I32(1), Bool(1), "int32 2", nullptr},
      {"+=", I32(1), Undef(), "int32 1", "I32 argument is undefined"},
      {"+=", MarkedI32(1), I32(2), "int32 3", nullptr},
      {"+=", I64(kI64Max), I32(1), "int64 -9223372036854775808", nullptr},
      {"+=", I64(2), Num(0.5), "number 2.5", nullptr},
      {"+=", I64(2), Str("3"), "int64 5", nullptr},
      {"+=", Bool(1), Num(2), "number 3", nullptr},
      {"+=", Num(1.5), I32(2), "number 3.5", nullptr},
      {"+=", Num(1), Str("2"), "number 3", nullptr},
      {"+=", Num(1), I64(2), "number 3", nullptr},
      {"+=", Undef(), Num(1), "undefined", "invalid type for += lhs=undefined (type=5), rhs=1 (type=0)"},
      {"+=", Obj(&plain), Num(1), "kind 6", "invalid type for += lhs=S (type=6), rhs=1 (type=0)"},
      {"+=", Ptr(0x10), Str("x"), "kind 3", "invalid type for += lhs=0000000000000010 (type=3), rhs=x (type=1)"},

      // ---- -= : as += but a string left operand becomes a number
      {"-=", Str("2"), Num(1), "number 1", nullptr},
      {"-=", Str("abc"), Num(1), "number -1", "unable to convert string \"abc\" to number"},
      {"-=", I32(kI32Min), I32(1), "int32 2147483647", nullptr},
      {"-=", I32(1), I64(3), "int64 -2", nullptr},
      {"-=", I32(1), Num(0.25), "number 0.75", nullptr},
      {"-=", I64(1), Num(0.5), "number 0.5", nullptr},
      {"-=", I64(kI64Min), I32(1), "int64 9223372036854775807", nullptr},
      {"-=", Bool(1), Num(1), "number 0", nullptr},
      {"-=", Num(5), I64(2), "number 3", nullptr},
      {"-=", Undef(), I32(1), "undefined", "invalid type for -= lhs=undefined (type=5), rhs=1 (type=7)"},

      // ---- *= : numbers times strings repeat, integers stay integers
      {"*=", Num(3), Str("ab"), "string ababab", nullptr},
      {"*=", I32(2), Str("xy"), "string xyxy", nullptr},
      {"*=", I64(2), Str("x"), "string xx", nullptr},
      {"*=", Bool(1), Str("z"), "string z", nullptr},
      {"*=", Num(2.9), Str("ab"), "string abab", nullptr},
      {"*=", Num(0), Str("ab"), "string ", nullptr},
      {"*=", I32(-2), Str("ab"), "string ", nullptr},
      {"*=", Num(3), Kind(kValueString), "string ", nullptr},
      {"*=", Str("ab"), Num(3), "string ab", "invalid type for *= lhs=ab (type=1), rhs=3 (type=0)"},
      {"*=", MarkedI32(3), Str("ab"), "number 0", "unable to convert string \"ab\" to number"},
      {"*=", I32(65536), I32(65536), "int32 0", nullptr},
      {"*=", I32(3), I64(int64_t{1} << 40), "int64 3298534883328", nullptr},
      {"*=", I32(3), Num(0.5), "number 1.5", nullptr},
      {"*=", I32(3), Str("2"), "string 222", nullptr},
      {"*=", I64(3), I32(-2), "int64 -6", nullptr},
      {"*=", I64(kI64Max), I64(2), "int64 -2", nullptr},
      {"*=", I64(3), Num(0.5), "number 1.5", nullptr},
      {"*=", Bool(1), Num(4), "number 4", nullptr},
      {"*=", Num(2.5), I32(2), "number 5", nullptr},
      {"*=", Undef(), Num(1), "undefined", "invalid type for *= lhs=undefined (type=5), rhs=1 (type=0)"},

      // ---- /=
      {"/=", Str("7"), Num(2), "number 3.5", nullptr},
      {"/=", I32(7), I32(2), "int32 3", nullptr},
      {"/=", I32(-7), I32(2), "int32 -3", nullptr},
      {"/=", I32(7), I32(0), "int32 7", "divide by zero"},
      {"/=", I32(kI32Min), I32(-1), "int32 -2147483648", nullptr},
      {"/=", I32(7), I64(2), "int64 3", nullptr},
      {"/=", I32(7), I64(0), "int32 7", "divide by zero"},
      {"/=", I32(7), Num(2), "number 3.5", nullptr},
      {"/=", I64(7), Num(2.0), "number 3.5", nullptr},
      {"/=", I64(7), I32(2), "int64 3", nullptr},
      {"/=", I64(7), I64(0), "int64 7", "divide by zero"},
      {"/=", I64(7), I32(0), "int64 7", "divide by zero"},
      {"/=", I64(kI64Min), I64(-1), "int64 -9223372036854775808", nullptr},
      {"/=", I64(kI64Min), I32(-1), "int64 -9223372036854775808", nullptr},
      {"/=", I64(7), Ptr(0x10), "int64 7", "invalid type for /= lhs=7 (type=10), rhs=0000000000000010 (type=3)"},
      {"/=", Bool(1), Num(4), "number 0.25", nullptr},
      {"/=", Num(1), Num(0), "number inf", nullptr},
      {"/=", Num(1), Ptr(0x10), "number 1", "invalid type for /= lhs=1 (type=0), rhs=0000000000000010 (type=3)"},
      {"/=", Undef(), Num(1), "undefined", "invalid type for /= lhs=undefined (type=5), rhs=1 (type=0)"},
      {"/=", Bool(1), Ptr(0x10), "bool 1.000000", "invalid type for /= lhs=1 (type=13), rhs=0000000000000010 (type=3)"},

      // ---- %= : remainders keep the dividend's sign
      {"%=", Str("7.5"), Num(2), "number 1.5", nullptr},
      {"%=", Str("7"), Num(0), "number nan", "unable to mod by 0"},
      {"%=", I32(-7), I32(3), "int32 -1", nullptr},
      {"%=", I32(7), I32(0), "int32 7", "unable to mod by 0"},
      {"%=", I32(kI32Min), I32(-1), "int32 0", nullptr},
      {"%=", I32(7), I64(4), "int64 3", nullptr},
      {"%=", I32(7), I64(0), "int32 7", "unable to mod by 0"},
      {"%=", I32(7), Num(2.5), "number 2", nullptr},
      {"%=", I32(7), Num(-0.0), "number nan", "unable to mod by 0"},
      {"%=", I32(7), Ptr(0x10), "int32 7", "invalid type for %= lhs=7 (type=7), rhs=0000000000000010 (type=3)"},
      {"%=", I64(-7), I32(3), "int64 -1", nullptr},
      {"%=", I64(kI64Min), I64(-1), "int64 0", nullptr},
      {"%=", I64(kI64Min), I32(-1), "int64 0", nullptr},
      {"%=", I64(7), I64(0), "int64 7", "unable to mod by 0"},
      {"%=", I64(7), Num(0.5), "number 0", nullptr},
      {"%=", I64(7), Ptr(0x10), "int64 7", "invalid type for %= lhs=7 (type=10), rhs=0000000000000010 (type=3)"},
      {"%=", Bool(1), Num(2), "number 1", nullptr},
      {"%=", Num(7.5), Num(2), "number 1.5", nullptr},
      {"%=", Num(-7.5), Num(2), "number -1.5", nullptr},
      {"%=", Num(5), Num(0.0), "number nan", "unable to mod by 0"},
      {"%=", Num(5), Num(kNaN), "number nan", "unable to mod by 0"},
      {"%=", Num(5), Ptr(0x10), "number 5", "invalid type for %= lhs=5 (type=0), rhs=0000000000000010 (type=3)"},
      {"%=", Undef(), Num(1), "undefined", "invalid type for %= lhs=undefined (type=5), rhs=1 (type=0)"},
      {"%=", Bool(0), Ptr(0x10), "bool 0.000000", "invalid type for %= lhs=0 (type=13), rhs=0000000000000010 (type=3)"},

      // ---- ++ and -- (the right column is not used)
      {"++", Str("41"), Undef(), "number 42", nullptr},
      {"--", Str("0.5"), Undef(), "number -0.5", nullptr},
      {"++", I32(kI32Max), Undef(), "int32 -2147483648", nullptr},
      {"--", I64(kI64Min), Undef(), "int64 9223372036854775807", nullptr},
      {"++", Bool(1), Undef(), "number 2", nullptr},
      {"--", Num(0.5), Undef(), "number -0.5", nullptr},
      {"++", Undef(), Undef(), "undefined", "invalid type for ++ lhs=undefined (type=5), rhs=undefined (type=5)"},
      {"--", Undef(), Undef(), "undefined", "invalid type for -- lhs=undefined (type=5), rhs=undefined (type=5)"},

      // ---- += a double constant: the whole kind word decides
      {"+=real", Str("ab"), Num(1), "string ab", "unable to add a number to string"},
      {"+=real", I32(1), Num(0.5), "number 1.5", nullptr},
      {"+=real", I64(1), Num(0.5), "number 1.5", nullptr},
      {"+=real", Bool(1), Num(1), "number 2", nullptr},
      {"+=real", Num(1), Num(2), "number 3", nullptr},
      {"+=real", Undef(), Num(2.5), "undefined", "invalid type for += lhs=undefined (type=5), rhs=2.50 (type=0)"},
      {"+=real", MarkedI32(1), Num(1), "int32 1", "invalid type for += lhs=1 (type=7), rhs=1 (type=0)"},

      // ---- += an int32 constant (65535 among them)
      {"+=int", Str("ab"), I32(1), "string ab", "unable to add a number to string"},
      {"+=int", I32(kI32Max), I32(1), "int32 -2147483648", nullptr},
      {"+=int", I64(5), I32(-1), "int64 4", nullptr},
      {"+=int", Bool(1), I32(1), "number 2", nullptr},
      {"+=int", Num(0.5), I32(1), "number 1.5", nullptr},
      {"+=int", Undef(), I32(65535), "undefined", "invalid type for += lhs=undefined (type=5), rhs=65535 (type=7)"},

      // ---- |= 1
      {"|=1", I32(2), Undef(), "int32 3", nullptr},
      {"|=1", I64(int64_t{1} << 40), Undef(), "int64 1099511627777", nullptr},
      {"|=1", Bool(0), Undef(), "number 1", nullptr},
      {"|=1", Num(6.7), Undef(), "number 7", nullptr},
      {"|=1", Num(-2.5), Undef(), "number -1", nullptr},
      {"|=1", Undef(), Undef(), "undefined", "invalid type for |= lhs=undefined (type=5), rhs=1 (type=7)"},

      // ---- div with a constant divisor
      {"div", I32(7), I32(2), "int32 3", nullptr},
      {"div", I32(-7), I32(2), "int32 -3", nullptr},
      {"div", I32(kI32Min), I32(-1), "int32 -2147483648", nullptr},
      {"div", I64(-7), I32(2), "int64 -3", nullptr},
      {"div", I64(kI64Min), I32(-1), "int64 -9223372036854775808", nullptr},
      {"div", Num(7.9), I32(2), "number 3", nullptr},
      {"div", Num(-7.9), I32(2), "number -3", nullptr},
      {"div", Str("9"), I32(2), "number 4", nullptr},
      {"div", I32(7), I32(0), "int32 7", "divide by zero"},

      // ---- two-operand forms: the left operand is copied, never changed
      {"a+b", Str("ab"), Str("cd"), "string abcd", nullptr},
      {"a+b", I32(1), I32(2), "int32 3", nullptr},
      {"a-b", Str("5"), I32(2), "number 3", nullptr},
      {"a*b", Num(2), Str("ab"), "string abab", nullptr},
      {"a/b", I32(7), I32(2), "int32 3", nullptr},
      {"a/b", I32(7), I32(0), "int32 7", "divide by zero"},
      {"a+int", I32(1), I32(2), "int32 3", nullptr},
      {"a-int", I32(1), I32(2), "int32 -1", nullptr},
      {"a*int", I32(3), I32(2), "number 6", nullptr},
      {"a/int", I32(7), I32(2), "number 3.5", nullptr},
      {"a+real", I32(1), Num(0.5), "number 1.5", nullptr},
      {"a-real", I64(1), Num(0.5), "number 0.5", nullptr},
      {"a*real", Num(3), Num(0.5), "number 1.5", nullptr},
      {"a/real", I32(1), Num(4), "number 0.25", nullptr},
      {"int+b", I32(65535), I32(1), "int32 65536", nullptr},
      {"int+b", I32(65535), Num(0.5), "number 65535.5", nullptr},
      {"real+b", Num(1), I32(1), "number 2", nullptr},
      {"real*b", Num(2), Str("ab"), "string abab", nullptr},
      {"real/b", Num(1), I32(4), "number 0.25", nullptr},
      {"real/b", Num(1), Undef(), "number inf", "REAL argument incorrect type undefined"},
  };

  for (const Case& c : cases) {
    // The row is const and the in-place forms write to their left operand, so the operators work
    // on local variables.
    RValue left = c.left;
    RValue right = c.right;
    RValue result{};
    const std::string op = c.op;
    // Sorts the forms by spelling: an equals sign means in place, and so do the three names
    // listed. "a+b" thus gets a result and "+=real" does not. A new in-place operator without an
    // equals sign has to be added here, or the loop will look for its outcome in result.
    const bool hasResult = op.find('=') == std::string::npos && op != "++" && op != "--" && op != "div";
    // Taken before the run, since an in-place form overwrites left. It names the operand in
    // failure texts and is what left must still be after a form with a result.
    const std::string leftBefore = Describe(left);
    const RValue* outcome = nullptr;
    // The returned pointer leaves the lambda through the captured reference. It is dereferenced
    // below even for rows that raise, so a raise has to return to the operator here and not unwind
    // past it.
    const auto raised = RaisedDuring([&] { outcome = RunOperator(op, &left, &right, &result); });
    const std::string where = op + " on " + leftBefore + " and " + Describe(right);
    EXPECT_EQ(Describe(*outcome), c.result) << where;
    if (c.message == nullptr) {
      EXPECT_TRUE(raised.empty()) << where << ": " << (raised.empty() ? "" : raised[0]);
    } else {
      // Comparing the whole vector also fixes the number of messages: the right text raised twice
      // fails too.
      EXPECT_EQ(raised, std::vector<std::string>{c.message}) << where;
    }
    if (hasResult) {
      EXPECT_EQ(outcome, &result) << where;
      EXPECT_EQ(Describe(left), leftBefore) << where;
      // Only this branch has something to release; the in-place forms are never handed result.
      RValue_FreeIfCounted(&result);
    } else {
      EXPECT_EQ(outcome, &left) << where;
    }
    // Left may hold another kind now than the row gave it. Num(3) *= "ab" leaves a string that
    // needs releasing, while Str("2") -= 1 leaves a plain number.
    RValue_FreeIfCounted(&left);
    RValue_FreeIfCounted(&right);
  }
}

TEST_F(CompiledOps, CopiesInTwoOperandFormsHoldTheirOwnReference) {
  RValue a = Str("ab");
  RValue b = Str("cd");
  RValue sum{};
  // Sum first shares a's record, taking its count to 2. The join then puts a new record in sum and
  // drops the shared one, so a is back at 1.
  RValue_Add(&sum, &a, &b);
  EXPECT_EQ(Describe(sum), "string abcd");
  EXPECT_EQ(a.str->refCount.load(), 1);  // the copy's reference went with the joined-away record
  EXPECT_EQ(b.str->refCount.load(), 1);
  RValue_Free(&sum);

  // A raise that returns leaves the copy in the result, with its reference.
  RValue copy{};
  // A string takes no number, so this raises after the left operand has been copied into the
  // result.
  RaisedDuring([&] { RValue_AddInt32(&copy, &a, 1); });
  EXPECT_EQ(copy.str, a.str);
  EXPECT_EQ(a.str->refCount.load(), 2);
  // The caller owns the result even after a raise. Without this release the count would stay at 2
  // and the text would outlive the last free below.
  RValue_Free(&copy);
  EXPECT_EQ(a.str->refCount.load(), 1);
  RValue_Free(&a);
  RValue_Free(&b);
}

TEST_F(CompiledOps, StringJoinedWithItselfSurvivesTheRelease) {
  RValue s = Str("ab");
  // Left and right are the same value, so the old text has to be read in full before its reference
  // is dropped; the other order would copy from freed memory.
  RValue_AddAssign(&s, &s);
  EXPECT_EQ(Describe(s), "string abab");
  EXPECT_EQ(s.str->refCount.load(), 1);
  // Static texts join by their length fields without being freed.
  RValue fixed{};
  RValue_SetStaticString(&fixed, "xyz");
  RValue joined = Str("_");
  RValue_ConcatString(&joined, &fixed);
  // Joining onto a static string gives fixed a new, counted record. That is why IsStatic turns
  // false and why fixed has to be freed below.
  RValue_ConcatString(&fixed, &s);
  EXPECT_EQ(Describe(joined), "string _xyz");
  EXPECT_EQ(Describe(fixed), "string xyzabab");
  EXPECT_FALSE(fixed.str->IsStatic());
  RValue_Free(&s);
  RValue_Free(&joined);
  RValue_Free(&fixed);
}

TEST_F(CompiledOps, PostIncrementReturnsTheValueBefore) {
  RValue v = Str("5");
  RValue before{};
  // The old value is handed out with its kind, as the string "5", while v itself becomes the
  // number 6.
  RValue_PostIncrement(&before, &v);
  EXPECT_EQ(Describe(before), "string 5");
  EXPECT_EQ(Describe(v), "number 6");
  // The string now belongs to before alone, so this is its one release; v holds a number and has
  // nothing to free.
  RValue_Free(&before);

  RValue i = I32(kI32Max);
  // The integer path keeps its kind. A detour through a number would have given 2147483648 instead
  // of wrapping.
  RValue_PostIncrement(&before, &i);
  EXPECT_EQ(Describe(before), "int32 2147483647");
  EXPECT_EQ(Describe(i), "int32 -2147483648");
}

// ------------------------------------------------------- overflow refusals

TEST_F(CompiledOps, JoiningOrRepeatingBeyondTheLengthFieldIsRefused) {
  // Records whose length fields claim 2^30 bytes each: the join would need 2^31,
  // one more than a length field holds. Nothing is read or allocated.
  RefCountedString huge;
  // One byte of real text stands under a claimed length of 2^30. If the size were checked after
  // copying had begun, the join would read far beyond it.
  huge.text = "x";
  huge.refCount.store(1);
  // The static mark shares the length field with the byte count, so the two are or-ed together. A
  // static record is not freed, which matters because this one lives on the stack.
  huge.length = 0x40000000u | RefCountedString::kStaticBit;
  RValue big = Kind(kValueString);
  big.str = &huge;
  auto raised = RaisedDuring([&] { RValue_AddAssign(&big, &big); });
  EXPECT_EQ(raised, std::vector<std::string>{"unable to concatenate strings: 2147483648 bytes is too long"});
  // A refused join leaves left as it was: the same record with the same count, nothing released or
  // replaced on the way.
  EXPECT_EQ(big.str, &huge);
  EXPECT_EQ(huge.refCount.load(), 1);

  // The rows take the int32, number and int64 counts in turn. In the last one 2147483647 x 2 =
  // 4294967294, which would read as -2 in a signed 32-bit length.
  struct Case {
    RValue count;
    const char* message;
  };
  // 2^30 x 2 wraps to a negative number in 32 bits (which would give the empty
  // string); 1.5e9 x 2 wraps to a small positive one (which would allocate too
  // little). Both are refused.
  const Case cases[] = {
      {I32(0x40000000), "unable to repeat string: 2147483648 bytes is too long"},
      {Num(1.5e9), "unable to repeat string: 3000000000 bytes is too long"},
      {I64(kI32Max), "unable to repeat string: 4294967294 bytes is too long"},
  };
  for (const Case& c : cases) {
    RValue left = c.count;
    RValue piece = Str("ab");
    // The count has to be the left operand, since a string on the left of *= is an invalid type.
    // The piece has 2 bytes, so the bytes asked for are twice the count.
    raised = RaisedDuring([&] { RValue_MulAssign(&left, &piece); });
    EXPECT_EQ(raised, std::vector<std::string>{c.message});
    // After a refusal left still holds the count. On success the repeated string would have taken
    // its place.
    EXPECT_EQ(Describe(left), Describe(c.count));
    RValue_Free(&piece);
  }
}

// --------------------------------------------------------- suppressed errors

TEST_F(CompiledOps, SuppressedErrorsLeaveTheOperandsAsDocumented) {
  // There is no message column, since a suppressed error raises no text; what matters is the value
  // that stays in the left operand.
  struct Case {
    const char* op;
    RValue left;
    RValue right;
    const char* result;
  };
  const Case cases[] = {
      {"+=", Str("ab"), Num(1), "string ab"},        // the left value is kept
      {"+=", Undef(), Num(1), "undefined"},          // both operands are kept
      {"%=", Num(5), Num(0), "number nan"},          // the real remainder goes on
      {"%=", I32(7), I32(0), "int32 7"},             // the integer one is not taken
      {"/=", I64(7), I64(0), "int64 7"},             // nor the integer division
  };
  for (const Case& c : cases) {
    RValue left = c.left;
    RValue right = c.right;
    // Opened inside the loop, so that Failed() speaks for this row alone and a failure in an
    // earlier one can't satisfy the check.
    ErrorSuppressScope scope;
    // Null is enough for the result because the rows use in-place forms only.
    const auto raised = RaisedDuring([&] { RunOperator(c.op, &left, &right, nullptr); });
    EXPECT_TRUE(raised.empty()) << c.op;
    // With the message suppressed, this flag is what tells a caller that the operator failed:
    // int32 7 after 7 % 0 looks like any other value.
    EXPECT_TRUE(scope.Failed()) << c.op;
    EXPECT_EQ(Describe(left), c.result) << c.op;
    EXPECT_EQ(Describe(right), Describe(c.right)) << c.op;
    RValue_FreeIfCounted(&left);
    RValue_FreeIfCounted(&right);
  }
}

// --------------------------------------------------------------- comparisons

TEST_F(CompiledOps, ComparisonsAreFalseWhenUnordered) {
  // An unreadable string reports once in each of the four ordering comparisons and not in == or
  // !=, so the last row expects 4 messages from its six calls.
  struct Case {
    RValue a;
    RValue b;
    const char* truth;  // ==, !=, <, <=, >, >= as 0/1
    int messages;       // raised by the ordering comparisons (report on)
  };
  // The digits follow the order of the calls below. "100101" means equal (==, <= and >= hold),
  // "010011" greater, "011100" less, and "010000" unordered, where only != holds. Undefined equals
  // undefined but is unordered against 0, so it is not read as zero.
  const Case cases[] = {
      {Num(1.000001), Num(1), "100101", 0},  // within the epsilon
      {Num(1.0001), Num(1), "010011", 0},
      {Num(1), Num(1.0001), "011100", 0},
      {Undef(), Num(0), "010000", 0},
      {Num(0), Undef(), "010000", 0},
      {Undef(), I32(0), "010000", 0},
      {Num(kNaN), Num(kNaN), "010000", 0},
      {Undef(), Undef(), "100101", 0},
      {I32(2), I32(3), "011100", 0},
      {Str("b"), Str("a"), "010011", 0},
      {Str("10"), Num(10), "100101", 0},
      {Str("abc"), Num(10), "010011", 4},  // unreadable: greater, reported only when ordering
  };
  for (const Case& c : cases) {
    std::string truth;
    const auto raised = RaisedDuring([&] {
      truth += RValue_Equal(&c.a, &c.b) ? '1' : '0';
      truth += RValue_NotEqual(&c.a, &c.b) ? '1' : '0';
      truth += RValue_Less(&c.a, &c.b) ? '1' : '0';
      truth += RValue_LessEqual(&c.a, &c.b) ? '1' : '0';
      truth += RValue_Greater(&c.a, &c.b) ? '1' : '0';
      truth += RValue_GreaterEqual(&c.a, &c.b) ? '1' : '0';
    });
    const std::string where = Describe(c.a) + " vs " + Describe(c.b);
    EXPECT_EQ(truth, c.truth) << where;
    EXPECT_EQ(static_cast<int>(raised.size()), c.messages) << where;
    // The comparisons word this failure with "float"; the arithmetic rows expect "number" at the
    // end for the same string.
    for (const std::string& m : raised) EXPECT_EQ(m, "unable to convert string \"abc\" to float");
    // The row's operands are const and the release needs values it may write to.
    RValue a = c.a;
    RValue b = c.b;
    RValue_FreeIfCounted(&a);
    RValue_FreeIfCounted(&b);
  }
}

TEST_F(CompiledOps, ComparisonsUseTheCurrentMathEpsilon) {
  const RValue a = Num(1.4);
  const RValue b = Num(1);
  // The two differ by 0.4, which is apart under the epsilon in force on entry and within the 0.5
  // set next.
  EXPECT_FALSE(RValue_Equal(&a, &b));
  // The comparisons read the global when they are called, so the change acts at once on values
  // made before it.
  g_MathEpsilon = 0.5;
  EXPECT_TRUE(RValue_Equal(&a, &b));
  // The orderings rest on the same epsilon: 1.4 now counts as equal to 1 and can't be greater as
  // well.
  EXPECT_FALSE(RValue_Greater(&a, &b));
  EXPECT_TRUE(RValue_EqualReal(&a, 1.0));
  // 1 lies below 1.4 by less than the epsilon, so the form with a constant doesn't call it less
  // either.
  EXPECT_FALSE(RValue_LessReal(&b, 1.4));
}

TEST_F(CompiledOps, ConstantOperandsTakeTheKindOfTheirForm) {
  // 16777217 is not a float: against an int32 constant both sides are compared
  // in single precision and meet; against a number constant they differ by 1.
  const RValue n = Num(16777217);
  // 16777217 is 2^24 + 1. A float has 24 significant bits, so the value rounds to 16777216 and
  // ties with the constant.
  EXPECT_TRUE(RValue_EqualInt32(&n, 16777216));
  EXPECT_FALSE(RValue_NotEqualInt32(&n, 16777216));
  EXPECT_FALSE(RValue_EqualReal(&n, 16777216));
  EXPECT_TRUE(RValue_NotEqualReal(&n, 16777216));
  // A tie in single precision rules out greater here, while the number form on the next line sees
  // a difference of 1 and accepts it.
  EXPECT_FALSE(RValue_GreaterInt32(&n, 16777216));
  EXPECT_TRUE(RValue_GreaterReal(&n, 16777216));
  // The same tie satisfies <= for the int32 constant; compared as doubles, n is larger and <=
  // fails.
  EXPECT_TRUE(RValue_LessEqualInt32(&n, 16777216));
  EXPECT_FALSE(RValue_LessEqualReal(&n, 16777216));
  EXPECT_TRUE(RValue_GreaterEqualInt32(&n, 16777216));
  EXPECT_FALSE(RValue_LessInt32(&n, 1611));
  EXPECT_FALSE(RValue_LessReal(&n, 16777216));
  EXPECT_TRUE(RValue_GreaterEqualReal(&n, 16777216));

  // int64 constants compare in 64 bits.
  const RValue big = I64((int64_t{1} << 40) + 1);
  EXPECT_TRUE(RValue_EqualInt64(&big, (int64_t{1} << 40) + 1));
  // A float has no room for the 1 in 2^40 + 1, so this check would fail if the int64 form went
  // through single precision.
  EXPECT_TRUE(RValue_NotEqualInt64(&big, int64_t{1} << 40));
  const RValue five = I64(5);
  EXPECT_TRUE(RValue_LessInt64(&five, 6));
  // 5 against 6 and then 5 against 5 fix the edge of >=: one below is out, equal is in.
  EXPECT_FALSE(RValue_GreaterEqualInt64(&five, 6));
  EXPECT_TRUE(RValue_GreaterEqualInt64(&five, 5));

  // Undefined against any constant: only != holds.
  const RValue u = Undef();
  // Zero as the constant shows that undefined is not converted: read as 0, it would make ==, <=
  // and >= hold.
  EXPECT_FALSE(RValue_EqualInt32(&u, 0));
  EXPECT_FALSE(RValue_EqualInt64(&u, 0));
  EXPECT_FALSE(RValue_EqualReal(&u, 0));
  EXPECT_TRUE(RValue_NotEqualInt32(&u, 0));
  EXPECT_TRUE(RValue_NotEqualInt64(&u, 0));
  EXPECT_TRUE(RValue_NotEqualReal(&u, 0));
  EXPECT_FALSE(RValue_LessInt32(&u, 0));
  EXPECT_FALSE(RValue_LessEqualInt32(&u, 0));
  EXPECT_FALSE(RValue_GreaterInt32(&u, 0));
  EXPECT_FALSE(RValue_GreaterEqualInt32(&u, 0));
  // Zero would be less than 6, so this false again shows that undefined has no numeric value here.
  EXPECT_FALSE(RValue_LessInt64(&u, 6));
  EXPECT_FALSE(RValue_GreaterEqualInt64(&u, 6));
  EXPECT_FALSE(RValue_LessEqualReal(&u, 0));
  EXPECT_FALSE(RValue_GreaterEqualReal(&u, 0));
}

// ------------------------------------------------------------ function text

TEST_F(CompiledOps, FunctionTextNamesTheMethod) {
  // Only a script reference with a non-empty name adds it to the text. A name never set, an empty
  // one, a plain object and null all give the bare word, without a trailing space.
  CScriptRef named(0, kValueUnset);
  named.name = "draw_button";
  CScriptRef unnamed(0, kValueUnset);
  CScriptRef empty(0, kValueUnset);
  empty.name = "";
  QZObjectBase plain(0, kValueUnset);

  struct Case {
    // The base pointer type also admits objects that are not script references, so the routine has
    // to tell them apart before it reads a name.
    QZObjectBase* function;
    const char* text;
  };
  const Case cases[] = {
      {&named, "string function draw_button"},
      {&unnamed, "string function"},
      {&empty, "string function"},
      {&plain, "string function"},
      {nullptr, "string function"},
  };
  for (const Case& c : cases) {
    RValue result = Str("old text");  // released when the result is set
    RValue_SetFunctionText(&result, c.function);
    EXPECT_EQ(Describe(result), c.text);
    RValue_Free(&result);
  }
}

// ----------------------------------------------------------- member access

TEST_F(CompiledOps, MemberReadsFindPrototypesAndOwnReadsCreate) {
  // Both objects use the same slot number, so a lookup on object can end in either of them.
  constexpr int32_t kSlot = 100001;
  QZObjectBase proto(0, kValueUnset);
  QZObjectBase object(0, kValueUnset);
  object.prototype = &proto;
  // The address of the prototype's own cell. Comparing addresses instead of values shows which
  // object a lookup ended in.
  RValue* inherited = proto.AddRealAtSlot(kSlot, 2.5);
  ASSERT_NE(inherited, nullptr);

  EXPECT_EQ(Object_GetSlotRef(&object, kSlot), inherited);
  EXPECT_EQ(object.members, nullptr);  // reading through the chain creates nothing

  // The own lookup does not follow the prototype: although proto has the slot, a new unset member
  // is made on object.
  RValue* own = Object_GetOwnSlotRef(&object, kSlot);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, inherited);
  EXPECT_EQ(own->kind, kValueUnset);
  EXPECT_EQ(Object_GetSlotRef(&object, kSlot), own);  // own members shadow the prototype's

  // A null object gives null from both lookups; the form that creates members has nothing to
  // create them on.
  EXPECT_EQ(Object_GetSlotRef(nullptr, kSlot), nullptr);
  EXPECT_EQ(Object_GetOwnSlotRef(nullptr, kSlot), nullptr);
}

// ------------------------------------------------------------- text builder

TEST_F(CompiledOps, TextBuilderGrowsByHalfAndKeepsRoomForTheTerminator) {
  // Capacity includes the terminator's byte, so a buffer is full at one less: 14 bytes at capacity
  // 15, and 10 + 4 + 1 + 100 + 56 = 171 at 172.
  struct Step {
    int32_t append;    // bytes appended
    int32_t capacity;  // capacity afterwards
  };
  // From nothing: 10 gives 10 x 3 / 2; 4 more still fit beside the terminator;
  // 1 more grows by half (22); 100 more: half again (33) is short, so
  // (15 + 100) x 3 / 2; 56 more fill it to the terminator; 1 more grows by half.
  const Step grow[] = {{10, 15}, {4, 15}, {1, 22}, {100, 172}, {56, 172}, {1, 258}};
  TextBuilder b;
  std::string expected;
  for (const Step& s : grow) {
    // The pieces use the letters a, k, o, p, l and p. No two neighbours share one, so text lost or
    // shifted when the buffer moves shows in the comparison below.
    const std::string piece(static_cast<size_t>(s.append), static_cast<char>('a' + expected.size() % 26));
    // Makes room and returns the place for the next byte without moving length. The Append that
    // follows finds the room ready, so the step grows the buffer at most once.
    char* at = b.Reserve(s.append);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at, b.data + b.length);
    ASSERT_TRUE(b.Append(piece.c_str()));
    expected += piece;
    EXPECT_EQ(b.capacity, s.capacity) << "after " << expected.size() << " bytes";
    EXPECT_EQ(b.Text(), expected);
    // Strictly less, since the terminator occupies the byte at index length.
    EXPECT_LT(b.length, b.capacity);
  }
  // Puts the builder back to empty as well as dropping the buffer; a capacity left standing over a
  // null pointer would let the next append write through it.
  b.Release();
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity, 0);
  EXPECT_EQ(b.length, 0);

  // One byte into nothing: half again of 1 is still 1, which would leave no room
  // for the terminator; the capacity is raised to 2.
  TextBuilder one;
  ASSERT_TRUE(one.Append("x"));
  EXPECT_EQ(one.capacity, 2);
  EXPECT_STREQ(one.Text(), "x");
}

}  // namespace
