// Value conversion: turns dynamic values into the native types that the runtime
// and the built-ins need (bool, int32, int64, double, pointer, object), and reads
// numbers and booleans out of script text. The argument getters, the compiled
// code's value operations, the interpreter and the ds containers call it. Each
// conversion of a value it cannot convert raises its message through Error_Raise
// and, when the raise returns, gives a fixed fallback, so callers always get a
// result.
//
// This module owns the strict number parsing switch and the C locale object that
// every number conversion of the runtime uses, so that the process locale never
// changes how scripts read or print numbers. It also holds the wiring points for
// the instance layer (instance ids and object-index lookups), which is built later.
//
// Main thread only, like the values themselves.
#pragma once

#include <locale.h>

#include <cstdint>

#include "core/rvalue.h"

class QZObjectBase;

// Strict number parsing: while on, a number or integer parse fails when any
// character is left after the number. On at start; the options chunk turns it
// off when bit 31 of its flag word is set.
extern bool g_StrictNumberParsing;

// The "C" locale, made once; number texts are read and written in it whatever
// locale the process runs in.
locale_t String_CLocale();

// ---------------------------------------------------------------------------
// Wiring points for the instance layer
// ---------------------------------------------------------------------------

// The id of an instance (a struct value whose object has kind kObjKindInstance).
// Installed by the instance module; while null, instance structs convert like any
// other struct.
using InstanceIdHook = int32_t (*)(QZObjectBase* instance);
extern InstanceIdHook g_InstanceIdHook;

// Instance_FindForObject: an object index gives its first live instance, an
// instance id that instance; raises its own message and gives null when nothing
// is found. Installed by the variable-access module; while null, RValue_ToObject
// finds no instance for numbers.
using InstanceFindHook = QZObjectBase* (*)(int32_t objectIndexOrId);
extern InstanceFindHook g_InstanceFindForObjectHook;

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

// number, bool: > 0.5; string: String_TryParseBool; ptr, struct: not null;
// int32, ref, int64: > 0; undefined: false. Raises for arrays, unset and other
// kinds, giving false.
bool RValue_ToBool(const RValue* value);
// number, bool: truncated toward zero (INT32_MIN outside the range); string:
// String_TryParseInt32; ptr, int32, int64, ref: the low 32 bits; an instance: its
// id. Raises for arrays, undefined, unset and other kinds, giving 0.
int32_t RValue_ToInt32(const RValue* value);
// number, bool: NaN 0, infinities saturate, otherwise truncated toward zero
// (INT64_MIN outside the range); string: String_TryParseInt64; ptr, int64: the
// payload; int32, ref: sign-extended; an instance: its id. Raises for arrays,
// undefined, unset and other kinds, giving 0.
int64_t RValue_ToInt64(const RValue* value);
// number, bool: the double; string: String_ParseNumber (on failure the value read
// before it); int32, ref, int64: converted; an instance: its id. Raises for unset
// and every other kind, giving 0.
double RValue_ToReal(const RValue* value);
// number, bool: truncated to 64 bits; string: its text read as a hexadecimal
// integer; array, ptr, struct, int64: the payload; int32, ref: sign-extended.
// Raises for undefined, unset and other kinds, giving null.
void* RValue_ToPtr(const RValue* value);
// A struct value's object; for numbers, int32, int64, bools and refs of kind
// "object" or "instance", the instance that Instance_FindForObject finds for the
// value as an integer; null for everything else.
QZObjectBase* RValue_ToObject(const RValue* value);

// The compiled code's real-number entry: a number's payload directly, anything
// else through RValue_ToReal.
inline double RValue_ToRealCompiled(const RValue* value) {
  return (value->kind & kKindWordMask) == kValueNumber ? value->real : RValue_ToReal(value);
}

// ---------------------------------------------------------------------------
// Parsing text (NUL-terminated; a null text parses as the empty text)
// ---------------------------------------------------------------------------

// The number grammar: "0b" binary or "0x" hexadecimal digits, with '_' between
// digit groups, read as an unsigned 64-bit integer (saturating at 2^64 - 1);
// otherwise a decimal floating-point number as the C library's strtod reads it in
// the C locale (white space, sign, exponent, "inf", "nan", "0X" hexadecimal
// floats); otherwise, after a leading "ref ", the same decimal form. True on
// success; *out is set even on failure, to what was read (0 when nothing).
bool String_ParseNumber(const char* text, double* out);
// The integer grammar: "0b" and "0x" as above (the low 32 or 64 bits of the
// digits); otherwise white space, a sign and decimal digits, with '_' between
// digit groups, saturating at the type's range. Fails when no digit was read.
// The int32 form always fails on characters left after the number, the int64
// form only with strict parsing on. *out is set even on failure.
bool String_TryParseInt32(const char* text, int32_t* out);
bool String_TryParseInt64(const char* text, int64_t* out);
// A text that String_ParseNumber accepts gives number > 0.5; otherwise "true" and
// "false" in any letter case; anything else fails (*out false).
bool String_TryParseBool(const char* text, bool* out);

// The same parses with a failure flag; with report set a failure raises
// "unable to convert string \"%s\" to bool" / "... to float" / "... to int64".
// The result on failure is what the parse read.
bool String_ParseBool(const char* text, bool report, bool* failed);
double String_ParseFloat(const char* text, bool report, bool* failed);
int64_t String_ParseInt64(const char* text, bool report, bool* failed);
