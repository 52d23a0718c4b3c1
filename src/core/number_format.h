// Number text for the object runtime: the shortest decimal text that reads back
// as the same double (or n correctly rounded significant digits), laid out in
// fixed or exponential form, and the character classes that the object runtime's
// text-to-number conversion uses. Called by the object runtime's string
// conversion and by value conversion. Owns no state; independent of the locale.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes that every call of Number_FormatShortest needs beyond max(digits, 0):
// enough for "-Infinity" and its terminator.
constexpr size_t kNumberFormatSlack = 10;

// Writes the text of value into buffer (bufferSize bytes, terminator included) and
// returns a pointer to the text's terminating NUL; returns null, and writes
// nothing, when the buffer is too small. digits <= 0 asks for the shortest text
// that converts back to the same double; digits > 0 for at most that many
// significant digits, correctly rounded (ties to even), trailing zeros dropped.
// NaN gives "NaN", infinities "Infinity" / "-Infinity", zeros "0" / "-0".
// The buffer must hold max(digits, 0) + kNumberFormatSlack bytes, at least the
// digit count + 6, and the whole text with its terminator.
char* Number_FormatShortest(char* buffer, double value, int digits, size_t bufferSize);

// True for infinities and NaNs (exponent bits all ones).
bool Number_IsNonFinite(double value);

// True when character is one of the first `base` digits of "0123456789abcdef"
// or of "0123456789ABCDEF" (base is clamped to 0..16).
bool Char_IsHexDigit(int character, int base = 16);

// White space for the text-to-number conversion: 9 to 13, 32, 160 and 8232, and
// above 160 every code point of category Mc, Zs, Zl, Zp, Cc, Cf, Cs or Co.
bool Char_IsNumberSpace(uint32_t codePoint);
