// Value operations of compiled scripts. Scripts compiled ahead of time into
// native functions do their arithmetic, string joining, comparisons and member
// reads on RValues through these routines instead of inline code: compound
// assignment (+= -= *= /= %=), ++ and --, the two-operand forms built on them,
// the forms with one constant operand, the comparisons (RValue_Compare with the
// math epsilon), string concatenation and repetition, the type-mismatch report
// and the "toString" text of method values.
//
// Promotion follows the kind of the left operand; kinds are tested on the low 24
// bits of the kind word except where a routine says "exact". Integer arithmetic
// wraps in its own width, and an integer division or remainder of the lowest
// value by -1 gives the wrapped result (the lowest value, 0) rather than a trap.
// Errors go through Error_Raise; when a raise returns (errors suppressed) each
// routine leaves the values as its comment says. The interpreter has its own
// instructions for the same operators (its rules differ in places).
//
// No state of its own. Main thread only, like the values.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class QZObjectBase;

// Longest string a record can describe: its length field has 31 bits. Joining
// or repeating beyond it is refused with a run-time error.
constexpr int64_t kStringMaxLength = 0x7FFFFFFF;

// ---------------------------------------------------------------------------
// Compound assignment: the left value is changed in place and returned
// ---------------------------------------------------------------------------

// string: a string right operand is joined; anything else raises
//   "unable to add a number to string" (left unchanged).
// int32: number right -> number; int64 right -> int64; else += RValue_ToInt32.
// int64: number right -> number; else += RValue_ToInt64.
// bool: becomes a number; number: + the right as a real.
// Other kinds: Error_TypeMismatch ("+=").
RValue* RValue_AddAssign(RValue* left, const RValue* right);
// As += with subtraction; a string left operand becomes the number
// RValue_ToReal (left) first.
RValue* RValue_SubAssign(RValue* left, const RValue* right);
// A left kind word exactly number, int32, int64 or bool times a string repeats
// the string (RValue_RepeatString). int32 x int32 stays int32, x int64 becomes
// int64; int64 x int32 or int64 stays int64; anything else becomes a number.
// Other left kinds (strings included): Error_TypeMismatch ("*=").
RValue* RValue_MulAssign(RValue* left, const RValue* right);
// string: the number RValue_ToReal (left) / right. Integers by integers divide
// truncating in the wider width ("divide by zero" for a zero divisor, the value
// left unchanged); integers by anything else become numbers. int64 / ptr and
// number / ptr: Error_TypeMismatch ("/="). Real division by zero gives an
// infinity or NaN. Other left kinds: Error_TypeMismatch ("/=").
RValue* RValue_DivAssign(RValue* left, const RValue* right);
// Remainders with the sign of the dividend: integers by integers in the wider
// width, everything else fmod on reals. A zero divisor (a real one also NaN)
// raises "unable to mod by 0": integer remainders are then not taken (value
// unchanged), real ones go on and give NaN. Integer, bool and number left
// operands with a ptr right operand, and other left kinds: Error_TypeMismatch ("%=").
RValue* RValue_ModAssign(RValue* left, const RValue* right);

// ++ and --: a string becomes RValue_ToReal (text) +- 1; int32 and int64 +- 1
// wrapping; bool becomes a number; number +- 1.0; other kinds
// Error_TypeMismatch ("++" / "--") with the value as both operands.
RValue* RValue_Increment(RValue* value);
RValue* RValue_Decrement(RValue* value);
// Postfix ++: result becomes a copy of value (with its reference) taken before
// the increment. result is written without releasing what it held.
RValue* RValue_PostIncrement(RValue* result, RValue* value);

// ---------------------------------------------------------------------------
// Two-operand forms. result is written without releasing what it held (pass a
// fresh temporary, not one of the operands): it becomes a copy of the left
// operand, with its reference, and the compound assignment is applied to it.
// ---------------------------------------------------------------------------

RValue* RValue_Add(RValue* result, const RValue* a, const RValue* b);
RValue* RValue_Sub(RValue* result, const RValue* a, const RValue* b);
RValue* RValue_Mul(RValue* result, const RValue* a, const RValue* b);
RValue* RValue_Div(RValue* result, const RValue* a, const RValue* b);
// A constant right operand: an int32 constant is an int32 value for + and -, a
// number for * and /.
RValue* RValue_AddInt32(RValue* result, const RValue* a, int32_t c);
RValue* RValue_SubInt32(RValue* result, const RValue* a, int32_t c);
RValue* RValue_MulInt32(RValue* result, const RValue* a, int32_t c);
RValue* RValue_DivInt32(RValue* result, const RValue* a, int32_t c);
RValue* RValue_AddReal(RValue* result, const RValue* a, double c);
RValue* RValue_SubReal(RValue* result, const RValue* a, double c);
RValue* RValue_MulReal(RValue* result, const RValue* a, double c);
RValue* RValue_DivReal(RValue* result, const RValue* a, double c);
// A constant left operand: c + b with c an int32 value (65535 + value) or a
// number; c x b and c / b with c a number (an integer constant is passed as its
// double).
RValue* RValue_Int32PlusValue(RValue* result, int32_t c, const RValue* b);
RValue* RValue_RealPlusValue(RValue* result, double c, const RValue* b);
RValue* RValue_RealTimesValue(RValue* result, double c, const RValue* b);
RValue* RValue_RealOverValue(RValue* result, double c, const RValue* b);

// ---------------------------------------------------------------------------
// Compound assignment with a constant
// ---------------------------------------------------------------------------

// += a double constant, by the exact kind word: string raises "unable to add a
// number to string"; int32 and int64 become the number (double)left + c; bool
// becomes a number; number + c; other kind words Error_TypeMismatch ("+=") with
// the number c.
RValue* RValue_AddAssignReal(RValue* left, double c);
// += an int32 constant, by the exact kind word: string raises "unable to add a
// number to string"; int32 += c and int64 += c wrapping; bool and number become
// the number left + c; other kind words Error_TypeMismatch ("+=") with the int32 c.
RValue* RValue_AddAssignInt32(RValue* left, int32_t c);
// |= 1: int32 and int64 get bit 0 set; a bool becomes a number; a number becomes
// the number (int64)left | 1; other kinds Error_TypeMismatch ("|=") with the
// int32 1.
RValue* RValue_OrAssignOne(RValue* value);
// The div operator with a constant divisor, in place: int32 stays int32 and
// int64 stays int64 (truncating); any other value becomes the number
// (int64)(value as a real) / divisor computed in int64. A zero divisor raises
// "divide by zero" and leaves the value unchanged.
RValue* RValue_IntDivConstant(RValue* value, int32_t divisor);

// ---------------------------------------------------------------------------
// Comparisons: RValue_Compare with g_MathEpsilon. An unordered result (-2, for
// example undefined against a number) makes every one of them false except !=.
// ---------------------------------------------------------------------------

// Report off: strings that do not read as the other side's type stay quiet.
bool RValue_Equal(const RValue* a, const RValue* b);
bool RValue_NotEqual(const RValue* a, const RValue* b);
// Report on: failed string reads and arrays against numbers raise.
bool RValue_Less(const RValue* a, const RValue* b);
bool RValue_LessEqual(const RValue* a, const RValue* b);
bool RValue_Greater(const RValue* a, const RValue* b);
bool RValue_GreaterEqual(const RValue* a, const RValue* b);

// A constant right operand, made a value of the kind the name says (an int32
// constant of the general forms is passed as its double).
bool RValue_EqualInt32(const RValue* a, int32_t c);
bool RValue_EqualInt64(const RValue* a, int64_t c);
bool RValue_EqualReal(const RValue* a, double c);
bool RValue_NotEqualInt32(const RValue* a, int32_t c);
bool RValue_NotEqualInt64(const RValue* a, int64_t c);
bool RValue_NotEqualReal(const RValue* a, double c);
bool RValue_LessInt32(const RValue* a, int32_t c);
bool RValue_LessEqualInt32(const RValue* a, int32_t c);
bool RValue_GreaterInt32(const RValue* a, int32_t c);
bool RValue_GreaterEqualInt32(const RValue* a, int32_t c);
bool RValue_LessInt64(const RValue* a, int64_t c);
bool RValue_GreaterEqualInt64(const RValue* a, int64_t c);
bool RValue_LessReal(const RValue* a, double c);
bool RValue_LessEqualReal(const RValue* a, double c);
bool RValue_GreaterReal(const RValue* a, double c);
bool RValue_GreaterEqualReal(const RValue* a, double c);

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

// left becomes a new string (count 1): left's text followed by right's. Lengths
// come from the records' length fields; a value without a record or text counts
// as empty. The old left record is released; right may be left itself. A result
// longer than kStringMaxLength raises an error and leaves left unchanged.
RValue* RValue_ConcatString(RValue* left, const RValue* right);
// left becomes a new string holding right's text repeated RValue_ToInt32 (left)
// times; a count of 0 or less, or a right value without text, gives the empty
// string. A result longer than kStringMaxLength raises an error and leaves left
// unchanged.
RValue* RValue_RepeatString(RValue* left, const RValue* right);
// result (its old payload released) becomes "function", followed by a space and
// the method's name when function is a method object with a non-empty name. The
// native "toString" of the method prototype.
void RValue_SetFunctionText(RValue* result, QZObjectBase* function);

// Raises "invalid type for %s lhs=%s (type=%d), rhs=%s (type=%d)" with the
// operator text, each operand's text form and kind number (low 24 bits).
void Error_TypeMismatch(const char* op, const RValue* left, const RValue* right);

// ---------------------------------------------------------------------------
// Member access
// ---------------------------------------------------------------------------

// The member cell for reading: own map, then the prototype chain, created on the
// object when nobody has it (virtual slot 1). Null for a null object.
RValue* Object_GetSlotRef(QZObjectBase* object, int32_t slot);
// The object's own member cell, created when absent (virtual slot 2). Null for
// a null object.
RValue* Object_GetOwnSlotRef(QZObjectBase* object, int32_t slot);
