// UTF-8 text routines shared by the whole runner: walking, decoding, encoding,
// measuring and comparing script text, the whitespace test of the trimming
// built-ins, and the simple case mapping of code points. Keyboard input, fonts,
// the file allow-list, the path routines and the debugger call them as well as
// the string built-ins.
//
// A character's byte length comes from its first byte alone (below 0x80 one;
// 11110xxx four; otherwise three when bit 0x20 is set, else two). Continuation
// bytes are not validated, so text that is not valid UTF-8 is walked in whatever
// steps its bytes give, but no routine here ever reads past the terminating NUL,
// even when a sequence is cut short by it.
//
// No state except the case-mapping locale, made once; every routine may run on
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte length of the character whose first byte is b (1 to 4).
inline int Utf8_CharLength(uint8_t b) {
  if (b < 0x80) return 1;
  if ((b & 0xF8) == 0xF0) return 4;
  return (b & 0x20) != 0 ? 3 : 2;
}

// The start of the next character: the character's byte length further on, but
// never past the terminating NUL. At the NUL itself the pointer does not move.
const char* Utf8_Next(const char* p);
inline char* Utf8_Next(char* p) { return const_cast<char*>(Utf8_Next(static_cast<const char*>(p))); }

// The code point of the character at p. Continuation bytes contribute their low
// six bits without checks; bytes cut off by the NUL count as 0.
uint32_t Utf8_Decode(const char* p);
// Decodes the character at *p and moves *p past it (never past the NUL).
uint32_t Utf8_GetChar(const char** p);

// Writes the encoding of cp (1 to 4 bytes, no terminator) and returns its length.
// Values above 0x10FFFF lose their high bits in the four-byte form.
int Utf8_Encode(char* buffer, uint32_t cp);
// Writes the encoding at *p and advances *p.
void Utf8_PutChar(char** p, uint32_t cp);

// The character count: bytes minus continuation bytes (10xxxxxx).
int32_t Utf8_Length(const char* text);
// The same over the first n bytes.
int32_t Utf8_LengthN(const char* text, size_t n);
// The byte offset of the character at (0-based) position index, walking at
// most to the end of the text; the text's byte length when it ends first.
size_t Utf8_OffsetOfChar(const char* text, int64_t index);

// Compares at most n characters (at least one), stopping after a NUL on both
// sides: the difference of the first differing code points (a's minus b's), 0
// when equal over that span.
int32_t Utf8_CompareN(const char* a, const char* b, int32_t n);
// Compares after lower-casing each code point; at the first pair whose lower
// forms differ, or at the end of a, gives the difference of the unmapped code
// points (a's minus b's).
int32_t Utf8_CompareNoCase(const char* a, const char* b);

// The last character equal to x or y (single-byte characters), scanning back
// from the NUL; null when none.
const char* Utf8_FindLastOfEither(const char* text, char x, char y);

// True for the whitespace code points of the trimming built-ins: U+0009 to
// U+000D, U+0020, U+0085, U+00A0, U+1680, U+180E, U+2000 to U+200D, U+2028,
// U+2029, U+202F, U+205F, U+2060, U+3000 and U+FEFF.
bool Utf8_IsWhitespaceCodePoint(uint32_t cp);
// The same for the character at p.
bool Utf8_IsWhitespace(const char* p);

// Simple case mapping of one code point through the C library's wide-character
// tables under a UTF-8 locale (the user's, or C.UTF-8 when the user's is not
// UTF-8). Code points above U+FFFF are returned unchanged.
uint32_t Utf8_ToLower(uint32_t cp);
uint32_t Utf8_ToUpper(uint32_t cp);

// A new NUL-terminated UTF-8 text from a UTF-16 text that ends at its first 0
// unit: surrogate pairs are joined, a lone surrogate becomes U+FFFD. The block
// comes from the memory manager (MEM_FREE it); null for a null text.
char* Common_NarrowWide(const char16_t* wide);
