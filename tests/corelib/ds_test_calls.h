// Calls ds and JSON built-ins by name the way the call paths do, for the ds and
// JSON test files: arguments in, result out, the current built-in set around
// the call, and a fixture that registers the built-ins and frees every
// container afterwards.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/function_table.h"
#include "core/rvalue.h"
#include "corelib/ds_tables.h"
#include "support/test_values.h"

namespace dstest {

// A value that owns its payload: released when it goes.
struct Owned {
  RValue v{};
  Owned() { v.kind = kValueUndefined; }
  explicit Owned(const RValue& value) : v(value) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : v(o.v) { o.v.kind = kValueUndefined; }
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      v.kind &= kKindWordMask;
      RValue_Free(&v);
      v = o.v;
      o.v.kind = kValueUndefined;
    }
    return *this;
  }
  ~Owned() {
    v.kind &= kKindWordMask;
    RValue_Free(&v);
  }
  double Real() const { return v.real; }
  uint32_t Kind() const { return v.kind & kKindWordMask; }
  std::string Text() const { return RValue_GetStringOrEmpty(&v); }
  int32_t Index() const { return static_cast<int32_t>(v.i64 & 0xFFFFFFFF); }
};

// Runs the named built-in with copies of args (released afterwards).
// The built-in `name` called with `args` (values gathered at run time).
inline Owned CallWith(const char* name, std::vector<RValue> args) {
  int32_t id = -1;
  EXPECT_TRUE(Function_Find(name, &id)) << name;
  Owned result;
  if (id < 0) return result;
  BuiltinFunction* saved = g_pCurrentBuiltin;
  g_pCurrentBuiltin = &g_BuiltinFunctions[id];
  g_BuiltinFunctions[id].routine(result.v, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
  g_pCurrentBuiltin = saved;
  return result;
}
inline Owned Call(const char* name, std::initializer_list<RValue> args = {}) { return CallWith(name, args); }

// Arguments that are strings are made by the caller and released here.
inline Owned CallS(const char* name, std::initializer_list<RValue> args) {
  Owned result = Call(name, args);
  for (const RValue& a : args) {
    RValue copy = a;
    RValue_FreeIfCounted(&copy);
  }
  return result;
}

class DsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Function_FreeTable();
    DS_RegisterBuiltins();
    g_DsPrecision = kDsPrecisionDefault;
  }
  void TearDown() override {
    Ds_FreeAll();
    Function_FreeTable();
  }
};

}  // namespace dstest
