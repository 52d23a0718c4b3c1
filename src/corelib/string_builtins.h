// String built-ins: `string` and its template form, fixed-point formatting,
// searching, cutting, splicing, case mapping, trimming, splitting and joining,
// character iteration and byte access over UTF-8 script text. Positions count
// characters from 1; searches compare raw bytes at character starts.
//
// Also the routines other subsystems share: the template formatter (numbered
// "{n}" placeholders, "{{" and "}}" as escapes) that the debug output uses,
// replacement, and the list trimming. Registered by the math module's
// registration step: String_RegisterConversionBuiltins right after `bool`,
// String_RegisterBuiltins after `handle_parse`. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/rvalue.h"

class CInstance;
struct RefCountedArray;

// Registers `string` and `@@string@@`.
void String_RegisterConversionBuiltins();
// Registers the other forty string built-ins, from `string_format` to
// `string_foreach`.
void String_RegisterBuiltins();

// The body of `string` (escapes on) and `@@string@@` (escapes off).
void String_Build(RValue& result, int32_t argc, RValue* args, bool escapes);

// Fills numbered placeholders "{0}" .. "{count-1}" of the template with the
// values' texts. With escapes on, "{{" and "}}" give one brace. A placeholder
// with an index of count or more stays as it is; inserted texts are never
// scanned again.
std::string String_FormatTemplate(const char* tmpl, const std::string_view* values, int32_t count, bool escapes);

// Replaces the first (or every) occurrence of `what` in source by `with`;
// matches never overlap and inserted text is never searched. An empty `what`
// gives a copy of source.
std::string String_Replace(std::string_view source, std::string_view what, std::string_view with, bool all);

// List trimming: the byte offset of the first byte that no element of the array
// (texts, tried in order, repeatedly) covers at the start, and the byte length
// left after removing listed texts at the end. -1 when an element is not a
// string.
int64_t String_TrimStartList(std::string_view text, const RefCountedArray* list);
int64_t String_TrimEndList(std::string_view text, const RefCountedArray* list);

// Longest place counts `string_format` accepts for the total and the decimals:
// far beyond any meaningful precision, and small enough that the conversion
// always fits its buffer.
constexpr int32_t kStringFormatMaxPlaces = 1000;

#define STRING_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
STRING_BUILTIN(F_String);
STRING_BUILTIN(F_StringNoEscapes);
STRING_BUILTIN(F_StringFormat);
STRING_BUILTIN(F_Chr);
STRING_BUILTIN(F_AnsiChar);
STRING_BUILTIN(F_Ord);
STRING_BUILTIN(F_StringLength);
STRING_BUILTIN(F_StringPos);
STRING_BUILTIN(F_StringPosExt);
STRING_BUILTIN(F_StringLastPos);
STRING_BUILTIN(F_StringLastPosExt);
STRING_BUILTIN(F_StringCopy);
STRING_BUILTIN(F_StringCharAt);
STRING_BUILTIN(F_StringOrdAt);
STRING_BUILTIN(F_StringByteLength);
STRING_BUILTIN(F_StringByteAt);
STRING_BUILTIN(F_StringSetByteAt);
STRING_BUILTIN(F_StringDelete);
STRING_BUILTIN(F_StringInsert);
STRING_BUILTIN(F_StringLower);
STRING_BUILTIN(F_StringUpper);
STRING_BUILTIN(F_StringRepeat);
STRING_BUILTIN(F_StringLetters);
STRING_BUILTIN(F_StringDigits);
STRING_BUILTIN(F_StringLettersDigits);
STRING_BUILTIN(F_StringReplace);
STRING_BUILTIN(F_StringReplaceAll);
STRING_BUILTIN(F_StringCount);
STRING_BUILTIN(F_StringHashToNewline);
STRING_BUILTIN(F_StringExt);
STRING_BUILTIN(F_StringTrimStart);
STRING_BUILTIN(F_StringTrimEnd);
STRING_BUILTIN(F_StringTrim);
STRING_BUILTIN(F_StringStartsWith);
STRING_BUILTIN(F_StringEndsWith);
STRING_BUILTIN(F_StringSplit);
STRING_BUILTIN(F_StringSplitExt);
STRING_BUILTIN(F_StringJoin);
STRING_BUILTIN(F_StringJoinExt);
STRING_BUILTIN(F_StringConcat);
STRING_BUILTIN(F_StringConcatExt);
STRING_BUILTIN(F_StringForeach);
#undef STRING_BUILTIN
