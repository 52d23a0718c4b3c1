// Shared set-up of the rollback tests: the objects fixture's room and compiled
// event table with three objects — a managed one, an unmanaged one and a
// second managed one — in a collector world with roots, plus small helpers to
// set and read instance variables.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../objects/objects_fixture.h"
#include "../sequences/sequence_fixture.h"
#include "core/array.h"
#include "core/function_table.h"
#include "core/object.h"
#include "rollback/rollback_session.h"
#include "rollback/state_stream.h"
#include "support/test_values.h"

namespace rbtest {

constexpr int32_t kManaged = 0;
constexpr int32_t kPlain = 1;
constexpr int32_t kManagedToo = 2;
// The compiled routine the managed object's Clean Up event runs.
constexpr int32_t kCleanUpRoutine = 3;
constexpr int32_t kDestroyRoutine = 4;

class RollbackTest : public objtest::ObjectsTest {
 public:
  using objtest::ObjectsTest::Create;

 protected:
  void SetUp() override {
    // Curve views keep their prototypes as roots, which needs a root set.
    SequenceTests_EnsureWorld();
    objtest::ObjectsTest::SetUp();
    packer::ObjectDesc managed = objtest::Obj("obj_runner", -1,
                                              {objtest::Ev(kEventCleanUp, 0, kCleanUpRoutine),
                                               objtest::Ev(kEventDestroy, 0, kDestroyRoutine)});
    managed.managed = true;
    packer::ObjectDesc other = objtest::Obj("obj_crate", -1, {});
    packer::ObjectDesc second = objtest::Obj("obj_flag", -1, {});
    second.managed = true;
    ASSERT_TRUE(LoadObjects({managed, other, second}));
    // Destroys left pending by an earlier test died with its instances.
    Instance_SetDeferredDestroyCount(0);
  }

  // The rollback built-ins, for the suites that call them: registered once
  // per process, whichever suite runs first (a second registration is an error).
  static void EnsureBuiltins() {
    int32_t known = -1;
    if (!Function_Find("rollback_create_game", &known)) Rollback_RegisterBuiltins();
  }

  static void Set(QZObjectBase* object, const char* name, RValue value) {
    object->AddRValue(name, &value);
    RValue_Free(&value);
  }
  static const RValue* Get(QZObjectBase* object, const char* name) {
    const RValue* v = object->FindMember(name);
    EXPECT_NE(v, nullptr) << name;
    return v;
  }
  static QZObjectBase* NewStruct() {
    RValue v{};
    RValue_NewStruct(&v);
    Struct_InitGeneric(&v);
    return v.obj;
  }
  // A new array value holding the numbers.
  static RValue Numbers(std::initializer_list<double> numbers) {
    RValue v{};
    v.kind = kValueUndefined;
    std::vector<double> n(numbers);
    Array_SetReals(&v, static_cast<int32_t>(n.size()), n.data());
    return v;
  }
  static RValue Share(const RValue& v) {
    RValue copy{};
    RValue_CopyConstruct(&copy, &v);
    return copy;
  }
};

}  // namespace rbtest
