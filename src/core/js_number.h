// Text to number the way the object runtime reads it: the string half of
// JS_ToNumber. The argument getters call it for texts that begin with a digit;
// the object runtime's full JS_ToNumber (numbers, objects, primitives) calls it
// for string values. Unlike the everyday number grammar of value_convert.h it
// skips Unicode white space on both sides, knows "Infinity", reads "0x" digits as
// a 64-bit integer, and turns any trailing character into NaN rather than
// stopping there. No state; independent of the process locale.
#pragma once

#include <cstdint>

#include "core/rvalue.h"

// The NaN that a text which is not a number converts to (all bits but the sign).
constexpr uint64_t kJSNumberNaNBits = 0x7FFFFFFFFFFFFFFFull;

// Writes the number that text reads as into *result (payload and kind only:
// nothing is released). The result is a number (kind 0) except for "0x" texts
// whose value lies outside the int32 range, or every "0x" text when int64Wanted
// is set: those give an int64 (kind 10).
//   null, empty or white-space-only text   0
//   "0x"/"0X" and hexadecimal digits       the digits as a 64-bit integer
//                                          (wrapping past 64 bits); no digit: NaN
//   "Infinity", "+Infinity", "-Infinity"   the infinities
//   a sign, a digit or "."                 the C library's strtod (C locale)
//   anything else                          NaN
// White space (Char_IsNumberSpace, code points read as UTF-8) is skipped before
// the number; any other character after it makes the result NaN.
void JS_StringToNumber(RValue* result, const char* text, bool int64Wanted);
