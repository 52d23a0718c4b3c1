// Calling registered built-ins by name from tests, the way the call paths do,
// and reading their results back: shared by the core library's test files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/array.h"
#include "core/function_table.h"
#include "core/object.h"
#include "core/rvalue.h"
#include "core/value_text.h"

namespace builtincall {

// Found by name, run by index with the current built-in set around it. The
// result starts undefined; the caller owns it.
inline RValue Call(const char* name, std::vector<RValue> args, CInstance* self = nullptr,
                   CInstance* other = nullptr) {
  int32_t id = -1;
  EXPECT_TRUE(Function_Find(name, &id)) << name;
  RValue result{};
  result.kind = kValueUndefined;
  if (id < 0) return result;
  BuiltinFunction* saved = g_pCurrentBuiltin;
  g_pCurrentBuiltin = &g_BuiltinFunctions[id];
  g_BuiltinFunctions[id].routine(result, self, other, static_cast<int32_t>(args.size()), args.data());
  g_pCurrentBuiltin = saved;
  return result;
}

// The quiet routine registered for a built-in (null when it has none).
inline BuiltinQuickRoutine QuietRoutine(const char* name) {
  int32_t id = -1;
  EXPECT_TRUE(Function_Find(name, &id)) << name;
  return id >= 0 ? g_BuiltinFunctions[id].quick : nullptr;
}

// The text of a string result ("<kind N>" for anything else).
inline std::string Text(const RValue& value) {
  if (value.kind != kValueString) return "<kind " + std::to_string(value.kind) + ">";
  if (value.str == nullptr || value.str->text == nullptr) return "";
  return std::string(value.str->text, value.str->Length());
}

// The text form of any value.
inline std::string Form(const RValue& value) {
  TextBuilder builder;
  RValue_AppendText(&value, &builder);
  return builder.Text();
}

// The element texts of an array result (numbers through their text form).
inline std::vector<std::string> Elements(const RValue& value) {
  std::vector<std::string> out;
  if ((value.kind & kKindWordMask) != kValueArray || value.arr == nullptr) return out;
  for (int32_t i = 0; i < value.arr->length; ++i) {
    const RValue& e = value.arr->items[i];
    out.push_back(e.kind == kValueString ? Text(e) : Form(e));
  }
  return out;
}

// A method value that runs a native routine.
inline RValue MethodOf(BuiltinRoutine routine) {
  RValue v{};
  RValue_NewMethodObject(&v);
  static_cast<CScriptRef*>(v.obj)->builtinRoutine = routine;
  return v;
}

// An array value holding the given values (copied).
inline RValue ArrayOf(std::vector<RValue> values) {
  RefCountedArray* array = Array_Create();
  RValue v{};
  v.kind = kValueArray;
  v.arr = array;
  for (int32_t i = 0; i < static_cast<int32_t>(values.size()); ++i) Array_SetElement(&v, &values[i], nullptr, i);
  return v;
}

}  // namespace builtincall
