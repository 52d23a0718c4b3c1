// Text form of values and the text helpers around it. The string built-ins, the
// argument getters, error messages, the debug console and the ds containers turn
// any value into the text a script sees through RValue_AppendText: numbers as
// whole integers or with two decimals, strings quoted inside arrays and structs,
// arrays as "[ a,b ]", structs through their "toString", typed references as
// "ref <kind> <index or name>". This module owns TextBuilder (the growing text
// buffer those callers append to), the text form's quoting depth and its set of
// arrays and structs being printed (which turns cycles into a warning text), and
// the wiring points for the object runtime and the asset tables, both built later.
//
// Also here: bounded formatted printing in the C locale with one fixed pointer
// form, integer digits in a radix, and a bounded text length.
//
// Main thread use; the quoting depth and the set of visited objects are kept per
// thread so that a text form made on another thread cannot disturb them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/rvalue.h"

class QZObjectBase;

// ---------------------------------------------------------------------------
// TextBuilder
// ---------------------------------------------------------------------------

// A growing heap text, always NUL-terminated once it holds anything. Compiled
// code, error messages and the text form build their texts in it.
//
// Growth, when fewer than n bytes are free besides the terminator: the new
// capacity is one and a half times the old one (or n when there was none), raised
// to one and a half times (length + n) when that is still short, and never below
// length + n + 1, so the terminator always has room. Capacity stays within int32:
// a growth beyond it is refused. Blocks come from the code module's allocation
// entry points (Code_Alloc, Code_Free).
struct TextBuilder {
  char* data = nullptr;  // memory-manager block of `capacity` bytes, or null
  int32_t capacity = 0;  // bytes at data, terminator room included
  int32_t length = 0;    // bytes of text, terminator excluded

  TextBuilder() = default;
  ~TextBuilder();
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;

  // Makes room for n more bytes and a terminator; returns the write position
  // (data + length). Null, with nothing changed, when the text would outgrow
  // int32 or memory runs out. The caller writes, then advances `length` and
  // terminates the text.
  char* Reserve(int32_t n);
  // Appends n bytes (or a NUL-terminated text; null appends nothing) and
  // terminates; false when the room could not be made, in which case nothing is
  // appended.
  bool Append(const char* text, size_t n);
  bool Append(const char* text);
  // Appends the decimal text of n ('-' first for negatives); false when the
  // room could not be made.
  bool AppendInt(int32_t n);
  // The text so far; the shared empty text before anything was appended.
  const char* Text() const { return data != nullptr ? data : String_Empty; }
  // Frees the text and zeroes capacity and length.
  void Release();
};

// ---------------------------------------------------------------------------
// Wiring points
// ---------------------------------------------------------------------------

// Reads the object's "toString" through its prototype chain and, when it is
// callable, calls it with the object as self and no arguments, leaving the result
// in *outText (undefined beforehand; the caller releases it). Returns false when
// there is no callable "toString". Installed by the object runtime; while null,
// structs and method values add nothing to a text form.
using StructToStringHook = bool (*)(QZObjectBase* object, RValue* outText);
extern StructToStringHook g_StructToStringHook;

// Asset_GetName: the name of the asset of the given kind (object 0, sprite 1, ...)
// and index, or null. Installed by the asset tables; while null, asset references
// print their index.
using AssetNameHook = const char* (*)(int32_t index, int32_t assetKind);
extern AssetNameHook g_AssetNameHook;

// ---------------------------------------------------------------------------
// Text form
// ---------------------------------------------------------------------------

// Appends the value's text form to out:
//   number     "NaN", "inf", "-inf"; a whole number within int64 as an integer
//              (-0 gives 0); anything else with two decimals ("3.14", "0.01").
//   string     its text, in double quotes inside an array or struct; a value
//              without text adds nothing.
//   array      "[ " elements separated by "," " ]"; an empty array "[  ]"; an
//              array already being printed gives the quoted text
//              "Warning: recursive array found".
//   ptr        16 upper-case hex digits, "null" for a null pointer.
//   undefined  "undefined".
//   struct     "null" for no object; otherwise the result of its "toString"
//              (unquoted; the quoting depth is 0 inside it), nothing when it has
//              none; a struct already being printed gives the quoted text
//              "Warning: recursive struct found".
//   int32, int64  decimal; bool "1" or "0" (NaN counts as true).
//   ref        "ref <kind> <asset name>" for named assets, else "ref <kind> <index>".
//   unset      raises "STRING argument is unset" and adds nothing.
//   others     nothing.
void RValue_AppendText(const RValue* value, TextBuilder* out);
// The same with the builder first: the form error messages use.
void TextBuilder_AppendValue(TextBuilder* builder, const RValue* value);

// Room for the longest text of a number: "%.2f" of the largest double has 309
// digits before the point.
constexpr size_t kValueNumberTextBytes = 400;
// Writes the text form of a number (as for a number value above) into `out`,
// unterminated, and returns its byte count.
size_t Value_NumberText(double d, char (&out)[kValueNumberTextBytes]);

// ---------------------------------------------------------------------------
// Text support
// ---------------------------------------------------------------------------

// Characters that String_FromInt may write, terminator included: 64 binary
// digits, a sign and the NUL.
constexpr size_t kStringFromIntBytes = 66;

// printf into buffer (size bytes, terminator included), always in the C locale.
// "%p" prints 16 upper-case hex digits. Returns the number of characters written,
// or -1 on any failure: null buffer or format, size 0, output that did not fit
// (the buffer then holds as much as fits, terminated), an unknown conversion, or
// "%n", which is refused.
int String_Snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int String_VSnprintf(char* buffer, size_t size, const char* format, va_list args);

// The digits of value in radix 2..36 (lower-case letters) into buffer, which
// holds kStringFromIntBytes; returns buffer. Radix 10 writes a '-' for negative
// values; other radices write the two's-complement bits as unsigned. Another
// radix gives the empty text.
char* String_FromInt(int64_t value, char* buffer, int radix);

// The position of the first NUL among the first n bytes of text, or n when there
// is none (0 for a null text).
size_t Text_BoundedLength(const char* text, size_t n);
