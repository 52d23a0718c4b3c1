// A plain script struct filled member by member, in the order they are added
// (the info built-ins' results).
#pragma once

#include <string>

#include "core/builtin_variables.h"
#include "core/object_runtime.h"
#include "core/rvalue.h"

class StructBuilder {
 public:
  explicit StructBuilder(RValue* into) : m_object(Struct_MakeInto(into)) {}
  void Real(const char* key, double v) {
    RValue r{};
    RValue_FromReal(&r, v);
    Add(key, &r);
  }
  void Bool(const char* key, bool b) {
    RValue r{};
    RValue_FromBool(&r, b);
    Add(key, &r);
  }
  void Text(const char* key, const std::string& s) {
    RValue r{};
    RValue_CreateString(&r, s.c_str());
    Add(key, &r);
  }
  void Ref(const char* key, int32_t kind, int32_t index) {
    RValue r{};
    BuiltinVar_SetRef(&r, kind, index);
    Add(key, &r);
  }
  void Int64(const char* key, int64_t v) {
    RValue r{};
    RValue_FromInt64(&r, v);
    Add(key, &r);
  }
  // Moves a made value (struct or array) in.
  void Add(const char* key, RValue* made) { Struct_AddMade(m_object, key, made); }

 private:
  QZObjectBase* m_object;
};
