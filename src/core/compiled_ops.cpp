// Value operations of compiled scripts: compound assignment, ++/--, the
// two-operand and constant forms, comparisons, string joining and repetition.
#include "core/compiled_ops.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/error.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "core/value_compare.h"
#include "core/value_convert.h"
#include "core/value_text.h"
#include "core/x86_math.h"
#include "corelib/math_builtins.h"

namespace {

// Masks off the high bits of the kind word, so a value with extra bits set there still takes the
// branch of its basic kind. Routines that switch on value->kind directly do not get this
// tolerance.
uint32_t KindOf(const RValue* value) { return value->kind & kKindWordMask; }

// The value becomes a number / an int64, releasing what it held. Flags stay.
void BecomeNumber(RValue* value, double d) {
  // The release comes first because the payload fields share storage: writing real would overwrite
  // the pointer needed to drop the reference. Since d arrives by value, callers may compute it
  // from the very value being replaced.
  RValue_FreeIfCounted(value);
  value->real = d;
  value->kind = kValueNumber;
}
void BecomeInt64(RValue* value, int64_t i) {
  RValue_FreeIfCounted(value);
  value->i64 = i;
  value->kind = kValueInt64;
}

// "The right as a real": a number's payload, anything else through RValue_ToReal.
double RealOf(const RValue* value) { return RValue_ToRealCompiled(value); }

// The sign-extended payload of an int32 or int64 value.
int64_t WideOf(const RValue* value) { return KindOf(value) == kValueInt32 ? value->i32 : value->i64; }

// These texts are shared by the general and the constant forms, so both report the same failure in
// the same words. They are passed through "%s" rather than used as the format itself.
constexpr const char* kMsgAddNumberToString = "unable to add a number to string";
constexpr const char* kMsgDivideByZero = "divide by zero";
constexpr const char* kMsgModByZero = "unable to mod by 0";

// A real divisor of 0 (either sign) or NaN is reported; the remainder is then
// still taken and gives NaN.
void CheckRealModDivisor(double m) {
  // NaN needs its own test because it compares unequal to 0.0, while -0.0 already equals 0.0.
  // Integer divisors do not come through here; they are tested where they are used, since an
  // integer remainder by zero cannot be carried out at all.
  if (m == 0.0 || std::isnan(m)) Error_Raise("%s", kMsgModByZero);
}

// The three Make helpers wrap a constant in a temporary so that it can go through the general
// RValue routines. The value is zeroed before the setter runs, and numeric kinds hold no counted
// reference, so the temporaries need no release.
RValue MakeInt32(int32_t i) {
  RValue v{};
  RValue_FromInt32(&v, i);
  return v;
}
RValue MakeInt64(int64_t i) {
  RValue v{};
  RValue_FromInt64(&v, i);
  return v;
}
RValue MakeReal(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}

// += and -= share every rule but the string one.
template <bool kSubtract>
RValue* AdditiveAssign(RValue* left, const RValue* right) {
  // The left kind picks the rule and the right kind then decides whether the result widens. The
  // kSubtract parameter is settled at compile time, so += and -= are two separate instances of one
  // body.
  switch (KindOf(left)) {
    case kValueString:
      if constexpr (!kSubtract) {
        if (KindOf(right) == kValueString) return RValue_ConcatString(left, right);
        Error_Raise("%s", kMsgAddNumberToString);
        return left;
      } else {
        // The argument is evaluated before BecomeNumber runs, so the text is read while the string
        // record is still held. With left "12" and right 5 this gives 12, then 7. If right is left
        // itself, the later read sees the converted number and the result is 0.
        BecomeNumber(left, RValue_ToReal(left));
        const double r = RealOf(right);
        left->real = left->real - r;
        return left;
      }
    case kValueInt32:
      switch (KindOf(right)) {
        case kValueNumber: {
          // A number on the right wins over an int32 on the left: 7 += 0.5 gives the number 7.5,
          // not an integer.
          const double l = left->i32;
          BecomeNumber(left, kSubtract ? l - right->real : l + right->real);
          return left;
        }
        case kValueInt64: {
          // The int32 is widened before the addition, so 2147483647 += int64 1 gives 2147483648
          // instead of wrapping at 32 bits.
          const int64_t l = left->i32;
          BecomeInt64(left, kSubtract ? Int64_WrapSub(l, right->i64) : Int64_WrapAdd(right->i64, l));
          return left;
        }
        default: {
          // Remaining right kinds are first reduced to an int32, so the result stays an int32 and
          // wraps: 2147483647 + 1 gives -2147483648.
          const int32_t r = RValue_ToInt32(right);
          left->i32 = kSubtract ? Int32_WrapSub(left->i32, r) : Int32_WrapAdd(left->i32, r);
          return left;
        }
      }
    case kValueInt64:
      if (KindOf(right) == kValueNumber) {
        // A double holds integers exactly only up to 2^53, so a larger int64 may be rounded here:
        // 9007199254740993 becomes 9007199254740992.
        const double l = static_cast<double>(left->i64);
        BecomeNumber(left, kSubtract ? l - right->real : l + right->real);
      } else {
        const int64_t r = RValue_ToInt64(right);
        left->i64 = kSubtract ? Int64_WrapSub(left->i64, r) : Int64_WrapAdd(left->i64, r);
      }
      return left;
    case kValueBool:
      // Only the kind changes: a bool keeps its payload in real, so the number case below can use
      // it as it stands. A true left plus 2 gives 3.
      left->kind = kValueNumber;
      [[fallthrough]];
    case kValueNumber: {
      const double r = RealOf(right);
      left->real = kSubtract ? left->real - r : left->real + r;
      return left;
    }
    default:
      Error_TypeMismatch(kSubtract ? "-=" : "+=", left, right);
      return left;
  }
}

// ++ and --.
template <int kStep>
RValue* StepValue(RValue* value) {
  // Unlike +=, a string is accepted here and turned into a number. Int32_WrapAdd and Int64_WrapAdd
  // serve both directions, since kStep is 1 or -1.
  switch (KindOf(value)) {
    case kValueString:
      // The text is converted and stepped before BecomeNumber releases the record, so "4" becomes
      // 5 for ++ and 3 for --.
      BecomeNumber(value, RValue_ToReal(value) + kStep);
      return value;
    case kValueInt32:
      value->i32 = Int32_WrapAdd(value->i32, kStep);
      return value;
    case kValueInt64:
      value->i64 = Int64_WrapAdd(value->i64, kStep);
      return value;
    case kValueBool:
      // The bool payload is already a real, so relabelling it is enough before the step: true++
      // gives 2.
      value->kind = kValueNumber;
      [[fallthrough]];
    case kValueNumber:
      value->real += kStep;
      return value;
    default:
      Error_TypeMismatch(kStep > 0 ? "++" : "--", value, value);
      return value;
  }
}

// The two-operand forms: result = copy of a, then the compound assignment.
template <RValue* (*kAssign)(RValue*, const RValue*)>
RValue* Binary(RValue* result, const RValue* a, const RValue* b) {
  // The copy is taken first so that a stays unchanged while kAssign works on result. It also means
  // result must not be b, whose value would be overwritten before kAssign reads it.
  RValue_CopyConstruct(result, a);
  return kAssign(result, b);
}

// Makes value a string holding `record` (made by RefCountedString::NewText).
void AdoptText(RValue* value, RefCountedString* record) {
  // The caller must have finished reading the old text, because this may drop the last reference
  // to it. The reference to record passes to value, so the caller does not release it.
  RValue_FreeIfCounted(value);
  value->str = record;
  value->kind = kValueString;
}

// The text and byte length a string value stands for; empty without a record or text.
void TextOf(const RValue* value, const char** text, int64_t* length) {
  // Non-string kinds are treated like a missing record, so their payload is not taken for a
  // pointer. The text returned is borrowed from the record and stays usable only while that record
  // is held.
  const RefCountedString* record = KindOf(value) == kValueString ? value->str : nullptr;
  if (record == nullptr || record->text == nullptr) {
    *text = String_Empty;
    *length = 0;
    return;
  }
  *text = record->text;
  *length = record->Length();
}

// Every comparison below goes through here, so all of them use the same epsilon and differ only in
// the report flag and in how they read the result.
int Compare(const RValue* a, const RValue* b, bool report) { return RValue_Compare(a, b, g_MathEpsilon, report); }

}  // namespace

// ===========================================================================
// Compound assignment
// ===========================================================================

RValue* RValue_AddAssign(RValue* left, const RValue* right) { return AdditiveAssign<false>(left, right); }

RValue* RValue_SubAssign(RValue* left, const RValue* right) { return AdditiveAssign<true>(left, right); }

RValue* RValue_MulAssign(RValue* left, const RValue* right) {
  // The repeat test uses the whole kind word for left but only the masked kind for right. A number
  // with high bits set therefore skips repetition, and the string is read as a real further down.
  // The order matters as well: 3 *= "ab" gives "ababab", while "ab" *= 3 ends in the type
  // mismatch.
  const uint32_t exact = left->kind;
  if ((exact == kValueNumber || exact == kValueInt32 || exact == kValueInt64 || exact == kValueBool) &&
      KindOf(right) == kValueString) {
    return RValue_RepeatString(left, right);
  }
  switch (KindOf(left)) {
    case kValueInt32:
      switch (KindOf(right)) {
        case kValueInt32:
          // The product stays in 32 bits even when it does not fit: 65536 * 65536 wraps to 0. An
          // int64 on the right avoids this, since the next case multiplies in 64 bits.
          left->i32 = Int32_WrapMul(left->i32, right->i32);
          return left;
        case kValueInt64:
          BecomeInt64(left, Int64_WrapMul(left->i32, right->i64));
          return left;
        default: {
          const double r = RealOf(right);
          // The product is computed from i32 before BecomeNumber overwrites the shared payload. A
          // bool on the right also arrives here, so int32 5 times true gives the number 5.
          BecomeNumber(left, left->i32 * r);
          return left;
        }
      }
    case kValueInt64:
      if (KindOf(right) == kValueInt32 || KindOf(right) == kValueInt64) {
        // WideOf brings an int32 right operand to 64 bits, so one multiplication covers both
        // integer kinds.
        left->i64 = Int64_WrapMul(left->i64, WideOf(right));
      } else {
        const double r = RealOf(right);
        BecomeNumber(left, static_cast<double>(left->i64) * r);
      }
      return left;
    case kValueBool:
      // The relabelled payload is already a valid real, and if right is the same value it is then
      // simply read as a number.
      left->kind = kValueNumber;
      [[fallthrough]];
    case kValueNumber: {
      const double r = RealOf(right);
      left->real = left->real * r;
      return left;
    }
    default:
      Error_TypeMismatch("*=", left, right);
      return left;
  }
}

RValue* RValue_DivAssign(RValue* left, const RValue* right) {
  switch (KindOf(left)) {
    case kValueString: {
      // Both operands are read before left changes, so dividing a string by itself still converts
      // the text twice. A zero divisor raises nothing here because the division is done on reals.
      const double l = RValue_ToReal(left);
      const double r = RealOf(right);
      BecomeNumber(left, l / r);
      return left;
    }
    case kValueInt32:
      switch (KindOf(right)) {
        case kValueInt32:
          // An integer division by zero has no result to store, so the routine returns early,
          // leaving left intact if the raise comes back.
          if (right->i32 == 0) {
            Error_Raise("%s", kMsgDivideByZero);
            return left;
          }
          // Two integers give a truncated integer: 7 / 2 is 3 and -7 / 2 is -3. A fraction appears
          // only when right is not an integer, as with 7 / 2.0, which is 3.5.
          left->i32 = Int32_Div(left->i32, right->i32);
          return left;
        case kValueInt64:
          if (right->i64 == 0) {
            Error_Raise("%s", kMsgDivideByZero);
            return left;
          }
          // The result takes the wider type even when the quotient is small: int32 7 over int64 2
          // becomes int64 3.
          BecomeInt64(left, Int64_Div(left->i32, right->i64));
          return left;
        default: {
          const double r = RealOf(right);
          BecomeNumber(left, left->i32 / r);
          return left;
        }
      }
    case kValueInt64:
      switch (KindOf(right)) {
        case kValuePtr:
          Error_TypeMismatch("/=", left, right);
          return left;
        case kValueInt32:
        case kValueInt64: {
          // Both integer kinds are widened first, so a single zero test and a single division
          // serve them.
          const int64_t r = WideOf(right);
          if (r == 0) {
            Error_Raise("%s", kMsgDivideByZero);
            return left;
          }
          left->i64 = Int64_Div(left->i64, r);
          return left;
        }
        default: {
          const double r = RealOf(right);
          BecomeNumber(left, static_cast<double>(left->i64) / r);
          return left;
        }
      }
    case kValueBool:
    case kValueNumber: {
      // The mismatch is reported before a bool becomes a number: it leaves both
      // operands as they were.
      if (KindOf(right) == kValuePtr) {
        Error_TypeMismatch("/=", left, right);
        return left;
      }
      if (KindOf(left) == kValueBool) left->kind = kValueNumber;
      const double r = RealOf(right);
      // No zero test is made for reals: 1.0 / 0.0 gives infinity and 0.0 / 0.0 gives NaN.
      left->real = left->real / r;
      return left;
    }
    default:
      Error_TypeMismatch("/=", left, right);
      return left;
  }
}

RValue* RValue_ModAssign(RValue* left, const RValue* right) {
  switch (KindOf(left)) {
    case kValueString: {
      // Both operands are converted before left is replaced. The string "7.5" with divisor 2 gives
      // 1.5.
      const double l = RValue_ToReal(left);
      const double m = RealOf(right);
      CheckRealModDivisor(m);
      BecomeNumber(left, std::fmod(l, m));
      return left;
    }
    case kValueInt32:
      switch (KindOf(right)) {
        case kValuePtr:
          Error_TypeMismatch("%=", left, right);
          return left;
        case kValueInt32:
          // The integer branches test for zero themselves and return, in contrast to the real
          // branches, which carry on after CheckRealModDivisor.
          if (right->i32 == 0) {
            Error_Raise("%s", kMsgModByZero);
            return left;
          }
          // The sign comes from the dividend: -7 % 3 is -1 and 7 % -3 is 1.
          left->i32 = Int32_Rem(left->i32, right->i32);
          return left;
        case kValueInt64:
          if (right->i64 == 0) {
            Error_Raise("%s", kMsgModByZero);
            return left;
          }
          BecomeInt64(left, Int64_Rem(left->i32, right->i64));
          return left;
        default: {
          const double m = RealOf(right);
          CheckRealModDivisor(m);
          // The int32 is converted and fmod evaluated before the payload is overwritten. With left
          // 7 and right 2.5 the result is the number 2.
          BecomeNumber(left, std::fmod(static_cast<double>(left->i32), m));
          return left;
        }
      }
    case kValueInt64:
      switch (KindOf(right)) {
        case kValuePtr:
          Error_TypeMismatch("%=", left, right);
          return left;
        case kValueInt32:
        case kValueInt64: {
          // Widening first lets an int32 divisor share the 64-bit zero test and remainder.
          const int64_t r = WideOf(right);
          if (r == 0) {
            Error_Raise("%s", kMsgModByZero);
            return left;
          }
          left->i64 = Int64_Rem(left->i64, r);
          return left;
        }
        default: {
          const double m = RealOf(right);
          CheckRealModDivisor(m);
          BecomeNumber(left, std::fmod(static_cast<double>(left->i64), m));
          return left;
        }
      }
    case kValueBool:
    case kValueNumber: {
      // The mismatch is reported before a bool becomes a number: it leaves both
      // operands as they were.
      if (KindOf(right) == kValuePtr) {
        Error_TypeMismatch("%=", left, right);
        return left;
      }
      if (KindOf(left) == kValueBool) left->kind = kValueNumber;
      const double m = RealOf(right);
      CheckRealModDivisor(m);
      // When the check above has raised and returned, fmod is still evaluated, so a zero or NaN
      // divisor stores NaN in left.
      left->real = std::fmod(left->real, m);
      return left;
    }
    default:
      Error_TypeMismatch("%=", left, right);
      return left;
  }
}

RValue* RValue_Increment(RValue* value) { return StepValue<1>(value); }

RValue* RValue_Decrement(RValue* value) { return StepValue<-1>(value); }

RValue* RValue_PostIncrement(RValue* result, RValue* value) {
  // Copying first is what makes this postfix: a value of 5 leaves 5 in result and 6 in value. A
  // string is handed back as the original string, although value itself turns into a number.
  RValue_CopyConstruct(result, value);
  RValue_Increment(value);
  return result;
}

// ===========================================================================
// Two-operand forms
// ===========================================================================

RValue* RValue_Add(RValue* result, const RValue* a, const RValue* b) { return Binary<RValue_AddAssign>(result, a, b); }
RValue* RValue_Sub(RValue* result, const RValue* a, const RValue* b) { return Binary<RValue_SubAssign>(result, a, b); }
RValue* RValue_Mul(RValue* result, const RValue* a, const RValue* b) { return Binary<RValue_MulAssign>(result, a, b); }
RValue* RValue_Div(RValue* result, const RValue* a, const RValue* b) { return Binary<RValue_DivAssign>(result, a, b); }

// The constant stays an int32, so adding it to an int32 keeps the sum an int32 with wrapping. A
// string in a raises the add error, because the temporary is never a string.
RValue* RValue_AddInt32(RValue* result, const RValue* a, int32_t c) {
  const RValue b = MakeInt32(c);
  return RValue_Add(result, a, &b);
}
RValue* RValue_SubInt32(RValue* result, const RValue* a, int32_t c) {
  const RValue b = MakeInt32(c);
  return RValue_Sub(result, a, &b);
}
// The constant is made a number, so the result is a number even for an int32 operand: 5 times 2
// gives 10.0, without integer wrapping.
RValue* RValue_MulInt32(RValue* result, const RValue* a, int32_t c) {
  const RValue b = MakeReal(c);
  return RValue_Mul(result, a, &b);
}
// Passing the constant as a number keeps the fraction, so int32 7 over 2 gives 3.5, where the
// int32 by int32 rule would give 3. It also means a zero constant takes the real path, giving
// infinity or NaN rather than an error.
RValue* RValue_DivInt32(RValue* result, const RValue* a, int32_t c) {
  const RValue b = MakeReal(c);
  return RValue_Div(result, a, &b);
}
RValue* RValue_AddReal(RValue* result, const RValue* a, double c) {
  const RValue b = MakeReal(c);
  return RValue_Add(result, a, &b);
}
RValue* RValue_SubReal(RValue* result, const RValue* a, double c) {
  const RValue b = MakeReal(c);
  return RValue_Sub(result, a, &b);
}
RValue* RValue_MulReal(RValue* result, const RValue* a, double c) {
  const RValue b = MakeReal(c);
  return RValue_Mul(result, a, &b);
}
RValue* RValue_DivReal(RValue* result, const RValue* a, double c) {
  const RValue b = MakeReal(c);
  return RValue_Div(result, a, &b);
}

// The constant is the left operand, so its kind selects the rule: an int32 c stays an integer
// unless b is a number or an int64. A string b is converted, not joined, because joining needs a
// string on the left.
RValue* RValue_Int32PlusValue(RValue* result, int32_t c, const RValue* b) {
  *result = MakeInt32(c);
  return RValue_AddAssign(result, b);
}
RValue* RValue_RealPlusValue(RValue* result, double c, const RValue* b) {
  *result = MakeReal(c);
  return RValue_AddAssign(result, b);
}
// A freshly made number has the exact kind word that RValue_MulAssign looks for, so a string in b
// is repeated: c = 3 and "ab" give "ababab".
RValue* RValue_RealTimesValue(RValue* result, double c, const RValue* b) {
  *result = MakeReal(c);
  return RValue_MulAssign(result, b);
}
// The left side is a number, so a zero b gives infinity or NaN, while a ptr b is reported as a
// type mismatch.
RValue* RValue_RealOverValue(RValue* result, double c, const RValue* b) {
  *result = MakeReal(c);
  return RValue_DivAssign(result, b);
}

// ===========================================================================
// Compound assignment with a constant
// ===========================================================================

RValue* RValue_AddAssignReal(RValue* left, double c) {
  // Because the word is not masked, a value with high bits set goes to the default branch and is
  // reported, where RValue_AddAssign would have accepted it.
  switch (left->kind) {  // the whole kind word
    case kValueString:
      Error_Raise("%s", kMsgAddNumberToString);
      return left;
    case kValueInt32:
      // The sum is formed from i32 before the payload is replaced: int32 10 and 0.5 give the
      // number 10.5.
      BecomeNumber(left, left->i32 + c);
      return left;
    case kValueInt64:
      BecomeNumber(left, static_cast<double>(left->i64) + c);
      return left;
    case kValueBool:
      // The payload needs no conversion, only the new kind, before the addition below.
      left->kind = kValueNumber;
      [[fallthrough]];
    case kValueNumber:
      left->real += c;
      return left;
    default: {
      const RValue right = MakeReal(c);
      Error_TypeMismatch("+=", left, &right);
      return left;
    }
  }
}

RValue* RValue_AddAssignInt32(RValue* left, int32_t c) {
  switch (left->kind) {  // the whole kind word
    case kValueString:
      Error_Raise("%s", kMsgAddNumberToString);
      return left;
    case kValueInt32:
      // The integer kinds keep their kind here, unlike in RValue_AddAssignReal: 2147483647 plus 1
      // wraps to -2147483648.
      left->i32 = Int32_WrapAdd(left->i32, c);
      return left;
    case kValueInt64:
      left->i64 = Int64_WrapAdd(left->i64, c);
      return left;
    case kValueBool:
      left->kind = kValueNumber;
      [[fallthrough]];
    case kValueNumber:
      left->real += c;
      return left;
    default: {
      const RValue right = MakeInt32(c);
      Error_TypeMismatch("+=", left, &right);
      return left;
    }
  }
}

RValue* RValue_OrAssignOne(RValue* value) {
  switch (KindOf(value)) {
    case kValueInt32:
      value->i32 |= 1;
      return value;
    case kValueInt64:
      value->i64 |= 1;
      return value;
    case kValueBool:
      value->kind = kValueNumber;
      [[fallthrough]];
    case kValueNumber:
      // The real is truncated to an integer, bit 0 is set and the result goes back as a real: 4.7
      // becomes 4, then 5. An odd whole part only loses its fraction, as 3.2 becomes 3.
      value->real = static_cast<double>(Real_ToInt64Trunc(value->real) | 1);
      return value;
    default: {
      const RValue one = MakeInt32(1);
      Error_TypeMismatch("|=", value, &one);
      return value;
    }
  }
}

RValue* RValue_IntDivConstant(RValue* value, int32_t divisor) {
  // The divisor is tested before the kind, so a zero is reported in the same way for every value
  // and nothing has been converted yet.
  if (divisor == 0) {
    Error_Raise("%s", kMsgDivideByZero);
    return value;
  }
  switch (KindOf(value)) {
    case kValueInt32:
      value->i32 = Int32_Div(value->i32, divisor);
      return value;
    case kValueInt64:
      value->i64 = Int64_Div(value->i64, divisor);
      return value;
    default: {
      // The value is truncated before the division, not only after it: 17.9 div 5 is 17 / 5, which
      // gives 3. The real is read before BecomeNumber releases a possible string.
      const int64_t whole = Real_ToInt64Trunc(RealOf(value));
      BecomeNumber(value, static_cast<double>(Int64_Div(whole, divisor)));
      return value;
    }
  }
}

// ===========================================================================
// Comparisons
// ===========================================================================

bool RValue_Equal(const RValue* a, const RValue* b) { return Compare(a, b, false) == 0; }
// An unordered result is nonzero, so it counts as not equal here without a special test, and as
// false in RValue_Equal.
bool RValue_NotEqual(const RValue* a, const RValue* b) { return Compare(a, b, false) != 0; }

// The unordered code is negative, so r < 0 alone would accept it as less. For the same reason this
// cannot be written as the negation of RValue_GreaterEqual: with unordered operands both are
// false.
bool RValue_Less(const RValue* a, const RValue* b) {
  const int r = Compare(a, b, true);
  return r < 0 && r != kCompareUnordered;
}
// Here too r < 1 would let the negative unordered code through, so it has to be excluded
// explicitly.
bool RValue_LessEqual(const RValue* a, const RValue* b) {
  const int r = Compare(a, b, true);
  return r != kCompareUnordered && r < 1;
}
bool RValue_Greater(const RValue* a, const RValue* b) {
  const int r = Compare(a, b, true);
  return r != kCompareUnordered && r > 0;
}
bool RValue_GreaterEqual(const RValue* a, const RValue* b) {
  const int r = Compare(a, b, true);
  return r != kCompareUnordered && r >= 0;
}

// The constant forms below wrap c in a temporary and call the general comparison, so epsilon,
// report setting and unordered handling are the same as for two values.
bool RValue_EqualInt32(const RValue* a, int32_t c) {
  const RValue b = MakeInt32(c);
  return RValue_Equal(a, &b);
}
// The int64 forms hand over the constant in full width; as a double it could be rounded above
// 2^53.
bool RValue_EqualInt64(const RValue* a, int64_t c) {
  const RValue b = MakeInt64(c);
  return RValue_Equal(a, &b);
}
bool RValue_EqualReal(const RValue* a, double c) {
  const RValue b = MakeReal(c);
  return RValue_Equal(a, &b);
}
bool RValue_NotEqualInt32(const RValue* a, int32_t c) {
  const RValue b = MakeInt32(c);
  return RValue_NotEqual(a, &b);
}
bool RValue_NotEqualInt64(const RValue* a, int64_t c) {
  const RValue b = MakeInt64(c);
  return RValue_NotEqual(a, &b);
}
bool RValue_NotEqualReal(const RValue* a, double c) {
  const RValue b = MakeReal(c);
  return RValue_NotEqual(a, &b);
}
// The ordering forms inherit reporting from RValue_Less and its siblings, so an operand that
// cannot be read may raise here, unlike in the equality forms.
bool RValue_LessInt32(const RValue* a, int32_t c) {
  const RValue b = MakeInt32(c);
  return RValue_Less(a, &b);
}
bool RValue_LessEqualInt32(const RValue* a, int32_t c) {
  const RValue b = MakeInt32(c);
  return RValue_LessEqual(a, &b);
}
bool RValue_GreaterInt32(const RValue* a, int32_t c) {
  const RValue b = MakeInt32(c);
  return RValue_Greater(a, &b);
}
bool RValue_GreaterEqualInt32(const RValue* a, int32_t c) {
  const RValue b = MakeInt32(c);
  return RValue_GreaterEqual(a, &b);
}
bool RValue_LessInt64(const RValue* a, int64_t c) {
  const RValue b = MakeInt64(c);
  return RValue_Less(a, &b);
}
bool RValue_GreaterEqualInt64(const RValue* a, int64_t c) {
  const RValue b = MakeInt64(c);
  return RValue_GreaterEqual(a, &b);
}
bool RValue_LessReal(const RValue* a, double c) {
  const RValue b = MakeReal(c);
  return RValue_Less(a, &b);
}
bool RValue_LessEqualReal(const RValue* a, double c) {
  const RValue b = MakeReal(c);
  return RValue_LessEqual(a, &b);
}
bool RValue_GreaterReal(const RValue* a, double c) {
  const RValue b = MakeReal(c);
  return RValue_Greater(a, &b);
}
bool RValue_GreaterEqualReal(const RValue* a, double c) {
  const RValue b = MakeReal(c);
  return RValue_GreaterEqual(a, &b);
}

// ===========================================================================
// Text
// ===========================================================================

RValue* RValue_ConcatString(RValue* left, const RValue* right) {
  const char* leftText;
  const char* rightText;
  int64_t leftLength;
  int64_t rightLength;
  // Both texts are looked up before anything is allocated or released. The pointers belong to the
  // operands' records, so neither record may be let go until the copies are done.
  TextOf(left, &leftText, &leftLength);
  TextOf(right, &rightText, &rightLength);
  // Each length fits in 31 bits, so the sum cannot overflow 64; the record
  // cannot describe more than kStringMaxLength.
  const int64_t length = leftLength + rightLength;
  // The limit is checked before allocating, so a refused join costs nothing and left keeps its
  // text.
  if (length > kStringMaxLength) {
    Error_Raise("unable to concatenate strings: %lld bytes is too long", static_cast<long long>(length));
    return left;
  }
  RefCountedString* record = RefCountedString::NewText(static_cast<size_t>(length));
  if (record == nullptr) return left;
  char* text = record->InlineText();
  if (leftLength != 0) std::memcpy(text, leftText, static_cast<size_t>(leftLength));
  // The second text starts right after the first: "ab" and "cde" make 5 bytes, with "cde" copied
  // to offset 2.
  if (rightLength != 0) std::memcpy(text + leftLength, rightText, static_cast<size_t>(rightLength));
  // The texts are copied before left lets go of its record: right may share it.
  AdoptText(left, record);
  return left;
}

RValue* RValue_RepeatString(RValue* left, const RValue* right) {
  // The count must be taken now, since left is both the count and the place where the result goes.
  // A fractional number on the left is reduced to an int32 first.
  const int32_t count = RValue_ToInt32(left);
  const char* piece;
  int64_t pieceLength;
  TextOf(right, &piece, &pieceLength);
  // Both factors are below 2^31, so the product fits in 64 bits.
  const int64_t length = count > 0 ? count * pieceLength : 0;
  if (length > kStringMaxLength) {
    Error_Raise("unable to repeat string: %lld bytes is too long", static_cast<long long>(length));
    return left;
  }
  RefCountedString* record = RefCountedString::NewText(static_cast<size_t>(length));
  if (record == nullptr) return left;
  char* text = record->InlineText();
  // A count of 0 or less leaves the new record with no room for text, so even the first copy of a
  // nonempty piece has to be skipped.
  if (length != 0) {
    // One copy of the piece, then the filled part doubles until it is all there.
    std::memcpy(text, piece, static_cast<size_t>(pieceLength));
    int64_t filled = pieceLength;
    while (filled < length) {
      // For a 2-byte piece and 10 bytes in all, filled goes 2, 4, 8, 10, the last chunk being cut
      // to 2. The chunk is never larger than filled, so source and target do not overlap as memcpy
      // requires. Before each copy filled is a whole number of pieces, so the pattern stays
      // aligned.
      const int64_t chunk = filled < length - filled ? filled : length - filled;
      std::memcpy(text + filled, text, static_cast<size_t>(chunk));
      filled += chunk;
    }
  }
  AdoptText(left, record);
  return left;
}

void RValue_SetFunctionText(RValue* result, QZObjectBase* function) {
  TextBuilder text;
  text.Append("function");
  // The cast gives null for a null object as well as for one of another class, so both end up with
  // the plain word "function".
  const auto* method = dynamic_cast<const CScriptRef*>(function);
  if (method != nullptr && method->name != nullptr && method->name[0] != '\0') {
    text.Append(" ");
    text.Append(method->name);
  }
  RValue_SetString(result, text.Text());
}

void Error_TypeMismatch(const char* op, const RValue* left, const RValue* right) {
  // A suppressed raise only marks the error pending: the text forms (which may
  // call a struct's "toString") are not wanted then.
  if (Error_IsSuppressed()) {
    Error_RaiseText("");
    return;
  }
  // Two builders are needed because both texts must exist at the same time when the message is
  // formatted.
  TextBuilder lhs;
  TextBuilder rhs;
  TextBuilder_AppendValue(&lhs, left);
  TextBuilder_AppendValue(&rhs, right);
  Error_Raise("invalid type for %s lhs=%s (type=%d), rhs=%s (type=%d)", op, lhs.Text(), RValue_GetKind(left),
              rhs.Text(), RValue_GetKind(right));
}

// ===========================================================================
// Member access
// ===========================================================================

RValue* Object_GetSlotRef(QZObjectBase* object, int32_t slot) {
  // The null test comes before the virtual call, so callers can pass an absent object, but they
  // must then check the returned pointer before using it.
  return object != nullptr ? object->GetSlotRef(slot) : nullptr;
}

// This differs from Object_GetSlotRef in not looking along the prototype chain, so a cell
// inherited from a prototype is not returned in place of the object's own.
RValue* Object_GetOwnSlotRef(QZObjectBase* object, int32_t slot) {
  return object != nullptr ? object->GetOwnSlotRef(slot) : nullptr;
}
