// Small result and argument helpers that the core library's built-in modules
// share: making text and array results, reading a value's text form, reading
// optional arguments, and the collector's owner context for a scope. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/rvalue.h"

class QZObjectBase;
struct RefCountedArray;

// Releases what result held and makes it a new string of n bytes copied from p.
void Result_SetText(RValue& result, const char* p, size_t n);
void Result_SetText(RValue& result, const std::string& text);
// Releases what result held and makes it the text of a number (as a number
// value's text form, Value_NumberText); small whole numbers share one record
// each.
void Result_SetNumberText(RValue& result, double d);
// Releases what result held and makes it a new array of n elements (the number
// 0 each), owned by the running code. Null items when n is 0. Returns the record.
RefCountedArray* Result_NewArray(RValue& result, int32_t n);
// Cuts a new array to n elements (n at most its length): the cut elements are
// released.
void Array_Truncate(RefCountedArray* array, int32_t n);

// The value's text form (the text a script sees); unset raises its message and
// gives the empty text.
std::string Value_Text(const RValue* value);

// A string value's text with its byte length; null text gives "" (length 0).
// Any other value gives false.
bool Value_StringView(const RValue* value, const char** text, size_t* length);

// The value's object when it is a struct value (kind word 6) with one, else null.
QZObjectBase* Value_Object(const RValue* value);
// The value's array when it is an array value with one, else null.
RefCountedArray* Value_Array(const RValue* value);

// A value released when the scope ends; starts undefined.
struct ScopedValue {
  RValue v;
  ScopedValue() : v{} { v.kind = kValueUndefined; }
  ~ScopedValue() { RValue_Free(&v); }
  ScopedValue(const ScopedValue&) = delete;
  ScopedValue& operator=(const ScopedValue&) = delete;
};

// The owner context of the collector for the scope's lifetime (pushed when not
// null).
class GCContextScope {
 public:
  explicit GCContextScope(QZObjectBase* container);
  ~GCContextScope();
  GCContextScope(const GCContextScope&) = delete;
  GCContextScope& operator=(const GCContextScope&) = delete;

 private:
  bool m_pushed;
};

// The offset rule of the range-taking built-ins over a sequence of `length`
// elements: a negative offset counts from the end, a negative count walks
// backwards from the start.
struct OffsetRange {
  int64_t start = 0;      // first element visited
  int32_t direction = 1;  // +1 or -1
  int64_t count = 0;      // elements visited
};
// False when the offset is not 0 and lies outside [-length, length) (the
// callers' bounds warning). With length 0 and offset 0 the range is empty.
bool OffsetRange_Resolve(int64_t length, double offset, double count, OffsetRange* out);
