// Argument getters: how every built-in reads its arguments. A built-in receives
// its arguments as an array of RValue and reads each one through a typed getter,
// which decides the kinds it accepts for a number, text, handle or callable,
// converts them, and reports any other kind with one family of messages that
// names the running built-in and the argument. The same getters are handed to
// extension libraries through the runner's function table.
//
// Argument numbers in messages: texts that begin "%s argument %d" print the
// 1-based position, texts that begin "%s :: argument %d" the 0-based index.
// Every report goes through Error_Raise; when that returns (errors suppressed)
// the getter gives its fallback, so built-ins must work with the fallback.
// No getter changes its argument.
//
// A "digit text" is a string value whose text begins with a decimal digit: it is
// read with JS_StringToNumber and the resulting number is read again by the same
// getter. An "instance" is a struct value whose object has kind kObjKindInstance;
// it gives its id (through g_InstanceIdHook of value_convert.h; while that hook
// is not installed, instances are refused like other structs).
//
// Texts and method values a getter has to make live in the frame nursery: valid
// until the frame ends, never to be kept by the built-in.
//
// Owns the wiring points for method values (below). Main thread only.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

class CInstance;
struct RefCountedArray;

// ---------------------------------------------------------------------------
// The running built-in
// ---------------------------------------------------------------------------

// The name of the built-in whose routine runs (g_pCurrentBuiltin), or
// "Unknown Function" when none does.
const char* Builtin_CurrentName();

// Unless self is an instance (object kind 1), raises
// "%s() must be called in an instance context". True when self is an instance.
bool Builtin_CheckInstanceContext(CInstance* self);

// ---------------------------------------------------------------------------
// Scalar getters. Accepted kinds, in order of the value kind:
// ---------------------------------------------------------------------------

// number, bool: the double; digit text; int32, ref: the low 32 bits as a signed
// integer; int64. Fallback 0.0.
double Arg_GetReal(RValue* args, int32_t index);
// number, bool (rounded to single precision; too large gives an infinity); digit
// text and text of '-' followed by a digit; instance; int32, ref; int64.
// Fallback 0.0f.
float Arg_GetFloat(RValue* args, int32_t index);
// number, bool: truncated toward zero to 64 bits, then the low 32 bits (NaN and
// values outside int64 give 0); digit text; instance; int32, int64, ref: the low
// 32 bits. Fallback 0.
int32_t Arg_GetInt32(RValue* args, int32_t index);
// As Arg_GetInt32, except that a negative number is truncated to int32 (outside
// the range: INT32_MIN) and read as unsigned. Fallback 0.
uint32_t Arg_GetUint32(RValue* args, int32_t index);
// number, bool: truncated toward zero (NaN and values outside int64 give
// INT64_MIN); digit text with "0x" digits read as int64; instance; int32, ref:
// sign-extended; int64. Fallback 0.
int64_t Arg_GetInt64(RValue* args, int32_t index);
// number: > 0.5; bool: not 0 (NaN is true); ptr, struct: not null; int32, ref,
// int64: > 0; undefined: false without a report. Fallback false.
bool Arg_GetBool(RValue* args, int32_t index);
// number: truncated toward zero; ptr, int64: the payload; int32, ref:
// sign-extended. Fallback -1.
int64_t Arg_GetNumberOrPtr(RValue* args, int32_t index);
// ptr only. Fallback null.
void* Arg_GetPtr(RValue* args, int32_t index);
// string: its text (the empty text without a record or text); number, array,
// ptr, undefined, struct, int32, int64, bool, ref: the value's text form copied
// into the nursery. Fallback (and on nursery exhaustion) the empty text.
const char* Arg_GetString(RValue* args, int32_t index);

// ---------------------------------------------------------------------------
// Objects, arrays, callables
// ---------------------------------------------------------------------------

// A struct value (kind word exactly 6, no flag bits) whose object exists and is
// not an instance. Reports "%s argument %d cannot be an instance" for an
// instance, "%s argument %d incorrect type (%s) needs to be a struct" for
// anything else. Fallback null.
QZObjectBase* Arg_GetStruct(RValue* args, int32_t index);
// An array value's record (null when the value holds none); with writable set an
// immutable array is refused. Reports "%s :: argument %d is not an array" /
// "%s :: argument %d cannot be an immutable array". Fallback null.
RefCountedArray* Arg_GetArray(RValue* args, int32_t index, bool writable);
// A value that Method_IsCallable accepts. A method value is returned unchanged
// (the argument itself); a number, int32, int64, bool or "script" reference is
// read as an int32 function index and turned into an unbound method value held
// in a nursery RValue. Reports "%s :: argument %d is neither a method or a
// function". Fallback null.
RValue* Arg_GetMethod(RValue* args, int32_t index, CInstance* self, CInstance* other);

// ---------------------------------------------------------------------------
// Handles (typed references, ref_kind.h)
// ---------------------------------------------------------------------------

// A reference of kind refKind gives its index (the low 32 bits). Undefined,
// struct values and references of another kind report (unless quiet)
// "%s argument %d incorrect type (%s) expecting a %s" and give -1; for another
// reference kind the (%s) names that kind. Every other value is read with
// Arg_GetInt32, so a plain number still works as a handle.
int32_t Arg_GetHandle(RValue* args, int32_t index, int32_t refKind, bool quiet);
// The Arg_GetHandle index; unless noCheck, an index below 0, at or above maximum,
// or whose slot in liveSlots (when given) is null reports
// "%s argument %d invalid reference to (%s) - requested %d max is %d".
// The index is returned in every case.
int32_t Arg_GetRefIndex(RValue* args, int32_t index, int32_t refKind, int32_t maximum, void* const* liveSlots,
                        bool noCheck, bool quiet);
// The same for a table of typed slots.
template <typename T>
int32_t Arg_GetRefIndex(RValue* args, int32_t index, int32_t refKind, int32_t maximum, T* const* liveSlots,
                        bool noCheck, bool quiet) {
  // Only the slots' nullness is read, which every object pointer shares.
  return Arg_GetRefIndex(args, index, refKind, maximum, reinterpret_cast<void* const*>(liveSlots), noCheck, quiet);
}
// The Arg_GetHandle index; unless noCheck, an index that isValid (when given)
// refuses reports "%s argument %d invalid reference to (%s) - requested %d".
// The index is returned in every case.
using RefValidityTest = bool (*)(int32_t index);
int32_t Arg_GetRefChecked(RValue* args, int32_t index, int32_t refKind, RefValidityTest isValid, bool noCheck,
                          bool quiet);

// ---------------------------------------------------------------------------
// Wiring points for method values (the method layer is built later)
// ---------------------------------------------------------------------------

// Method_IsCallable: a method value, or a number, int32, int64, bool or script
// reference that names a built-in, a script or an extension function. Installed
// by the method layer; while null, only method values (struct values whose
// object has kind kObjKindMethod) are callable.
using MethodIsCallableHook = bool (*)(const RValue* value);
extern MethodIsCallableHook g_MethodIsCallableHook;

// The `method` built-in called with (undefined, functionIndex): writes the
// unbound method value for the function into *result (undefined beforehand).
// Installed by the method layer; while null, Arg_GetMethod hands back a callable
// index argument unchanged, which the call paths accept as well.
using MethodFromIndexHook = void (*)(RValue* result, CInstance* self, CInstance* other, int32_t functionIndex);
extern MethodFromIndexHook g_MethodFromIndexHook;
