/*
 * Runs reads, writes, first-instance lookup, scope naming and the saving of globals against a
 * world made of plain maps and vectors. The fixture builds a fresh global struct, function table
 * and built-in table, then hands kWorldHooks to the variable code; those hooks answer from the
 * FakeWorld that g_world points at. A test arranges that world with Spawn and by editing its
 * containers, calls into the variable code, then compares the returned flag, the output value, the
 * member cells and the messages gathered by RaisedDuring. The state touched is process-wide, so
 * TearDown has to put it back, detaching the hooks before the world goes away.
 */
#include "core/variable_access.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/builtin_variables.h"
#include "core/exception.h"
#include "core/function_table.h"
#include "core/gc.h"
#include "core/global_save.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/method.h"
#include "core/object.h"
#include "core/object_runtime.h"
#include "core/ref_kind.h"
#include "core/value_convert.h"
#include "core/variable_names.h"
#include "core/with_list.h"
#include "corelib/buffer.h"
#include "base/console.h"
#include "runner/error_report.h"
#include "base/game_state.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

// ---------------------------------------------------------------------------
// A stand-in for the objects, rooms, rollback and interpreter subsystems: an
// object tree with names, the instance lists, the pending-change groups, the
// current room and the rollback state, all plain data the tests arrange.
// ---------------------------------------------------------------------------
struct FakeWorld {
  // An index without an entry makes the name hook return null. The expected messages then differ
  // by path: a read by id prints '<undefined>' for object 7, while a scope write and
  // Instance_FindForObject print '(null)'.
  std::map<int32_t, std::string> names;
  // A root object has no entry, which ends the upward walks in Spawn and instanceIsOfObject. The
  // chain must hold no cycle, or Spawn would loop forever.
  std::map<int32_t, int32_t> parents;                 // object -> parent object
  // Filled by Spawn from the object index given at that moment. Assigning object_index afterwards
  // does not move the instance, and the tests use this to model one that has changed object but
  // still sits in its old list.
  std::map<int32_t, std::vector<CInstance*>> lists;   // own and descendants' instances
  std::vector<CInstance*> room;
  // Visited in vector order. Tests put instances here whose object_index no longer matches the
  // list they were spawned into, so this group is how a lookup by the new object reaches them.
  std::vector<CInstance*> changed;
  // Works like the changed group but is fed through a separate hook, so a test can show which
  // lookups consult it: reading from the first instance does, storing through a number target does
  // not.
  std::vector<CInstance*> activation;
  std::set<int32_t> managedObjects;
  bool hasRoom = true;
  bool rollbackRunning = false;
  // A value above 0 blocks writes to managed objects, but just while rollbackRunning is also true;
  // the last step of the managed-object test sets depth 1 with rollback off and expects the store
  // to go through.
  int32_t readOnlyDepth = 0;
  QZObjectBase* staticStruct = nullptr;
  int32_t runningId = -1;  // -1: the interpreter runs no instance
};
// The hook lambdas capture nothing and are built once, before a test's world exists, so they find
// the current world through this pointer. They dereference it unchecked; it must be set whenever
// kWorldHooks is installed.
FakeWorld* g_world = nullptr;

// Passes on deactivated and destroyed instances too. Choosing the live ones is left to the code
// under test, which is what the tests with sleeping instances check. The visitor must not add to
// the vector, since that could invalidate the iteration.
void VisitAll(const std::vector<CInstance*>& instances, WithInstanceVisitor visit, void* context) {
  for (CInstance* instance : instances) visit(instance, context);
}

// The outer lambda runs once at static initialisation and just fills in the table. g_world is
// still null then, which does no harm because the inner lambdas read it when they are called.
const VariableAccessHooks kWorldHooks = [] {
  VariableAccessHooks hooks;
  // The returned pointer belongs to the string in the map, so it stays valid as long as that entry
  // is neither changed nor erased.
  hooks.objectName = [](int32_t index) -> const char* {
    auto it = g_world->names.find(index);
    return it != g_world->names.end() ? it->second.c_str() : nullptr;
  };
  hooks.forEachObjectInstance = [](int32_t index, WithInstanceVisitor visit, void* context) {
    auto it = g_world->lists.find(index);
    if (it != g_world->lists.end()) VisitAll(it->second, visit, context);
  };
  hooks.forEachChangedObjectInstance = [](WithInstanceVisitor visit, void* context) {
    VisitAll(g_world->changed, visit, context);
  };
  hooks.forEachActivationChangedInstance = [](WithInstanceVisitor visit, void* context) {
    VisitAll(g_world->activation, visit, context);
  };
  // Starts from the instance's present object_index, not from the list it is in. An obj_one
  // instance asked about object 0 goes 1, then parent 0, and matches; an obj_two instance asked
  // the same finds no parent for 2, reaches -1 and answers false.
  hooks.instanceIsOfObject = [](CInstance* instance, int32_t index) {
    for (int32_t object = instance->object_index; object >= 0;) {
      if (object == index) return true;
      auto it = g_world->parents.find(object);
      object = it != g_world->parents.end() ? it->second : -1;
    }
    return false;
  };
  // Looks up the exact object index alone; a managed parent would not make its children managed.
  hooks.instanceObjectIsManaged = [](CInstance* instance) {
    return g_world->managedObjects.count(instance->object_index) != 0;
  };
  hooks.hasCurrentRoom = [] { return g_world->hasRoom; };
  hooks.forEachRoomInstance = [](WithInstanceVisitor visit, void* context) { VisitAll(g_world->room, visit, context); };
  hooks.rollbackRunning = [] { return g_world->rollbackRunning; };
  hooks.rollbackReadOnlyDepth = [] { return g_world->readOnlyDepth; };
  hooks.rollbackReasonText = []() -> const char* { return "No error"; };
  hooks.currentStaticStruct = [] { return g_world->staticStruct; };
  // The id is written even when the result is false, in which case it is -1, so the caller has to
  // go by the returned flag.
  hooks.runningInstanceId = [](int32_t* id) {
    *id = g_world->runningId;
    return g_world->runningId >= 0;
  };
  return hooks;
}();

// Objects of the fixture: 0 is the parent of 1; 2 and 5 stand alone, 5 is
// managed while a rollback game runs.
constexpr int32_t kObjBase = 0;
constexpr int32_t kObjOne = 1;
constexpr int32_t kObjTwo = 2;
constexpr int32_t kObjFive = 5;
// Has no name, parent or instances in the fixture, so it still looks like an object index but
// leads nowhere.
constexpr int32_t kObjUnknown = 7;

// The game's global variable count the fixture declares (the save's stamp).
constexpr int32_t kFixtureGlobalCount = 12;

// Records what an accessor's setter received.
RValue g_accessorStored{};
// Lets the accessor test see that the setter ran and with what value; the test sets the stored
// value to undefined beforehand, so a number found here can only come from the call.
void RecordingSetter(QZObjectBase*, const RValue* value, int64_t) { g_accessorStored = *value; }
void NullGetter(QZObjectBase*, RValue* result, int64_t) { *result = Undef(); }

// Its address is what counts: the global-read test compares the builtinRoutine of the method it
// gets with this function to prove that the right table entry was wrapped.
void ShowDebugMessage(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { result = Undef(); }

// Owns the world and the two saved console pointers, and gives the tests slots for two ordinary
// names, one name that is also a built-in function, and two instance built-ins.
class VariableAccessTest : public ::testing::Test {
 protected:
  // Cleans out collector state first, then builds the tables and the global struct, and last
  // installs the world and looks up the slots. The lookups come at the end because they depend on
  // the tables filled before them: "x" and "id" are found among the built-ins that
  // Variable_BuiltIn_Init sets up.
  void SetUp() override {
    savedRelease_ = g_pReleaseConsole;
    savedDebug_ = g_pDebugConsole;
    g_pReleaseConsole = &quiet_;
    g_pDebugConsole = &quiet_;

    GC_SetMultithreaded(false);
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    Variable_InitTables(0, 0, 0);
    // The global struct is made while the allocation generation is the oldest one. Setting it back
    // to 0 straight after keeps the objects a test allocates out of that generation.
    GC_SetAllocGeneration(kGCOldestGeneration);
    global_ = Variable_Global_CreateStruct(kFixtureGlobalCount, 20);
    GC_SetAllocGeneration(0);
    ObjectRuntime_Install();
    Method_InstallHooks();
    // Emptying the table before adding the one entry makes show_debug_message the sole function
    // name known, whatever ran earlier. The fn_ slot relies on its name matching this entry.
    Function_FreeTable();
    Function_Add("show_debug_message", ShowDebugMessage, -1, 0);

    Variable_BuiltIn_Init();
    Variable_Global_Init();
    Variable_InstallHooks();

    world_.names = {{kObjBase, "obj_base"}, {kObjOne, "obj_one"}, {kObjTwo, "obj_two"}, {kObjFive, "obj_five"}};
    world_.parents = {{kObjOne, kObjBase}};
    world_.managedObjects = {kObjFive};
    g_world = &world_;
    Variable_SetAccessHooks(kWorldHooks);

    // Slot numbers are handed out at run time, so tests must go through these fields; where a
    // message contains a slot number, the expected text is built from the field as well.
    hp_ = Variable_SlotForName(kMemberScopeKind, "hp");
    score_ = Variable_SlotForName(kMemberScopeKind, "score_total");
    fn_ = Variable_SlotForName(kMemberScopeKind, "show_debug_message");
    xSlot_ = Variable_BuiltIn_Find("x");
    idSlot_ = Variable_BuiltIn_Find("id");
    // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, so no
    // test goes on with a slot of -1.
    ASSERT_GE(xSlot_, 0);
    ASSERT_GE(idSlot_, 0);
  }

  // The empty hook table goes in before g_world becomes null, because the world hooks dereference
  // that pointer without a check. Instances made by Spawn are not deleted by the tests themselves;
  // they stay in the instance map until Instance_DeleteAll. The consoles come last, so the steps
  // before them still use the quiet one.
  void TearDown() override {
    Variable_SetAccessHooks(VariableAccessHooks{});
    g_world = nullptr;
    g_InstanceFindForObjectHook = nullptr;
    Variable_SetNotFound(false);
    Array_ClearIndexError();
    WithList_Clear();
    Instance_DeleteAll();
    Variable_BuiltIn_Clear();
    Function_FreeTable();
    Method_ForgetPrototype();
    GC_Shutdown();
    Instance_ForgetSharedPrototype();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetMethodCallHook(nullptr);
    GC_SetShutdownHook(nullptr);
    Object_SetRuntimeHooks(ObjectRuntimeHooks{});
    Variable_Global_SetCount(0);
    ErrorReport_Reset();
    g_PendingRoomChange = kRoomChangeNone;
    g_pReleaseConsole = savedRelease_;
    g_pDebugConsole = savedDebug_;
  }

  // A live (active) instance of an object, listed under the object and its
  // ancestors and in the room.
  CInstance* Spawn(int32_t objectIndex, int32_t id, uint32_t extraFlags = 0) {
    auto* instance = new CInstance(0.0f, 0.0f, id, objectIndex, false);
    // The extra flags are added to the active flag and do not replace it. A deactivated spawn
    // therefore carries both, and clearing kInstFlagDeactivated later is enough to make it live,
    // as the first-instance test does.
    instance->instFlags |= kInstFlagActive | extraFlags;
    InstanceMap_Add(instance);
    // Registers the instance under its object and each ancestor: object 1 goes into lists[1] and
    // then lists[0], object 2 into lists[2] alone. This is why a lookup of obj_base finds an
    // obj_one instance.
    for (int32_t object = objectIndex; object >= 0;) {
      world_.lists[object].push_back(instance);
      auto it = world_.parents.find(object);
      object = it != world_.parents.end() ? it->second : -1;
    }
    world_.room.push_back(instance);
    return instance;
  }

  static QZObjectBase* AsObject(CInstance* instance) { return instance; }

  // An empty slot or a value that is not a number gives -999, so a comparison fails with a
  // readable value instead of dereferencing null. Tests should not store -999 themselves.
  static double NumberAt(QZObjectBase* object, int32_t slot) {
    const RValue* cell = object->FindSlot(slot);
    return cell != nullptr && RValue_GetKind(cell) == kValueNumber ? cell->real : -999.0;
  }

  // Stores straight into the object and so goes round Variable_SetValue: no built-in setter,
  // accessor or rollback check takes part. That makes it fit for arranging a state, not for
  // testing a write.
  static void SetMember(QZObjectBase* object, int32_t slot, double value) {
    RValue v = Num(value);
    object->AddRValueAtSlot(slot, &v);
  }

  DummyConsole quiet_;
  tagIConsole* savedRelease_ = nullptr;
  tagIConsole* savedDebug_ = nullptr;
  FakeWorld world_;
  QZObjectBase* global_ = nullptr;
  int32_t hp_ = -1, score_ = -1, fn_ = -1, xSlot_ = -1, idSlot_ = -1;
};

// ===================================================================== reads

TEST_F(VariableAccessTest, ReadsResolveEveryTargetNumber) {
  // The four sources hold 1, 2, 3 and 5, so the number that comes back tells which of them was
  // read. The 3 belongs to the destroyed instance and is not expected in any row.
  CInstance* one = Spawn(kObjOne, 100001);
  CInstance* two = Spawn(kObjTwo, 100002, kInstFlagDeactivated);
  CInstance* gone = Spawn(kObjTwo, 100003, kInstFlagDestroyed);
  SetMember(one, hp_, 1);
  SetMember(two, hp_, 2);
  SetMember(gone, hp_, 3);
  SetMember(global_, hp_, 5);

  enum Path { ByScope, ById };
  struct Row {
    const char* what;
    Path path;
    int32_t target;
    bool ok;
    RValue expected;  // kind undefined / unset / number, or the sentinel 42 when left alone
    bool notFound;
  };
  const Row rows[] = {
      {"all: first live instance of the room", ByScope, kTargetAll, true, Num(1), false},
      {"object index", ByScope, kObjOne, true, Num(1), false},
      {"parent object index reaches a descendant", ByScope, kObjBase, true, Num(1), false},
      {"object whose only instance is deactivated", ByScope, kObjTwo, false, Unset(), true},
      {"deactivated instance by id", ByScope, 100002, true, Num(2), false},
      {"destroyed instance by id", ByScope, 100003, false, Unset(), true},
      {"noone", ByScope, kTargetNoone, false, Unset(), true},
      {"noone by id", ById, kTargetNoone, true, Undef(), false},
      {"global", ById, kTargetGlobal, true, Num(5), false},
      {"deactivated instance by id", ById, 100002, true, Num(2), false},
      {"destroyed id leaves the output alone", ById, 100003, true, Num(42), false},
      {"missing id leaves the output alone", ById, 100099, true, Num(42), false},
      {"all by id", ById, kTargetAll, true, Num(1), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The sentinel 42 separates two kinds of result. By id, a destroyed or unknown instance
    // returns true and leaves the 42 in place; by scope, the same destroyed instance returns
    // false, overwrites the output with unset and sets the not-found flag.
    RValue out = Num(42);
    const std::vector<std::string> raised = RaisedDuring([&] {
      const bool ok = row.path == ByScope ? Variable_GetByScope(row.target, hp_, kArrayWholeValue, &out, false, false)
                                          : Variable_GetById(row.target, hp_, kArrayWholeValue, &out, false, false);
      EXPECT_EQ(ok, row.ok);
    });
    EXPECT_EQ(RValue_GetKind(&out), RValue_GetKind(&row.expected));
    if (RValue_GetKind(&row.expected) == kValueNumber) {
      EXPECT_EQ(out.real, row.expected.real);
    }
    // The notFound column has a meaning for scope reads alone; in the rows by id it is just a
    // filler.
    if (row.path == ByScope) {
      EXPECT_EQ(Variable_NotFound(), row.notFound);
    }
    EXPECT_TRUE(raised.empty()) << raised.front();
  }
}

TEST_F(VariableAccessTest, FailedReadsByIdExplainThemselves) {
  CInstance* one = Spawn(kObjOne, 100001);
  Spawn(kObjTwo, 100002, kInstFlagDeactivated);
  // Gives hp a two-element array, so that index 5 in the last row is out of range and the message
  // has a length of 2 to report.
  RValue pair = Arr(Array_Create());
  RValue a = Num(1);
  Array_SetElement(&pair, &a, nullptr, 0);
  Array_SetElement(&pair, &a, nullptr, 1);
  one->AddRValueAtSlot(hp_, &pair);
  // Supplies the id printed for kTargetSelf: that row expects 100001 in its message, not the
  // target number itself.
  world_.runningId = 100001;

  const std::string slot = std::to_string(hp_);
  struct Row {
    int32_t target;
    int32_t index;
    std::string message;
  };
  // The wording depends on the target. An object index names the object, a negative number that
  // stands for no target prints the raw request, and an instance that was found reports the index
  // against the array length. The -2147483648 in the third row is kArrayWholeValue printed as a
  // number.
  const Row rows[] = {
      {kObjTwo, kArrayWholeValue, "Unable to find any instance for object index '2' name 'obj_two'"},
      {kObjUnknown, kArrayWholeValue, "Unable to find any instance for object index '7' name '<undefined>'"},
      {-7, kArrayWholeValue, "Variable Get -7 (" + slot + ", -2147483648)"},
      {kTargetSelf, 3, "Variable Get 100001 (" + slot + ", 3)"},
      {100001, 5, "Variable Index [5] out of range [2] - 100001." + slot + "(" + slot + ",5)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    RValue out{};
    const std::vector<std::string> raised = RaisedDuring([&] {
      EXPECT_FALSE(Variable_GetById(row.target, hp_, row.index, &out, false, false));
    });
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], row.message);
  }

  // Without a room, reading "all" fails quietly.
  world_.hasRoom = false;
  RValue out{};
  const std::vector<std::string> quiet =
      RaisedDuring([&] { EXPECT_FALSE(Variable_GetById(kTargetAll, hp_, kArrayWholeValue, &out, false, false)); });
  EXPECT_TRUE(quiet.empty());
}

TEST_F(VariableAccessTest, ReadThroughValueTakesStructsDirectlyAndNumbersAsTargets) {
  CInstance* one = Spawn(kObjOne, 100001);
  SetMember(one, hp_, 8);
  QZObjectBase* plain = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  // Only C++ locals point at this struct, so it is made a root to keep a collection from taking it
  // during the test.
  GC_AddRoot(plain);
  SetMember(plain, hp_, 4);

  RValue out{};
  RValue target = Obj(plain);
  ASSERT_TRUE(Variable_GetFromObject(&target, hp_, kArrayWholeValue, &out, false, false));
  EXPECT_EQ(out.real, 4);
  target = Ref(kRefInstance, 100001);
  ASSERT_TRUE(Variable_GetFromObject(&target, hp_, kArrayWholeValue, &out, false, false));
  EXPECT_EQ(out.real, 8);
  target = Num(1.9);  // truncated: object index 1
  ASSERT_TRUE(Variable_GetFromObject(&target, hp_, kArrayWholeValue, &out, false, false));
  EXPECT_EQ(out.real, 8);

  // The struct lacks score_total, so the read fails. The message is compared by its beginning and
  // its final newline, leaving open how the object itself is printed in between.
  target = Obj(plain);
  const std::vector<std::string> raised = RaisedDuring([&] {
    EXPECT_FALSE(Variable_GetFromObject(&target, score_, kArrayWholeValue, &out, false, false));
  });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].rfind("Unable to get variable score_total from object ", 0), 0u) << raised[0];
  EXPECT_EQ(raised[0].back(), '\n');
}

TEST_F(VariableAccessTest, GetValueReadsBuiltinsOwnMembersThenPrototypes) {
  CInstance* one = Spawn(kObjOne, 100001);
  // 12.5 has an exact float form, so widening the native field to double loses nothing and the
  // equality check below is exact.
  one->x = 12.5f;
  RValue out{};
  ASSERT_TRUE(Variable_GetValue(one, xSlot_, kArrayWholeValue, &out, false, false));
  EXPECT_EQ(out.real, 12.5);

  // The prototype holds 9 and the static struct 6, so the value read shows which fallback was
  // taken: child gets 9 through its prototype, orphan has none and gets 6.
  QZObjectBase* proto = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  QZObjectBase* child = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  QZObjectBase* orphan = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  QZObjectBase* statics = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  for (QZObjectBase* o : {proto, child, orphan, statics}) GC_AddRoot(o);
  child->prototype = proto;
  SetMember(proto, hp_, 9);
  SetMember(statics, hp_, 6);
  world_.staticStruct = statics;

  ASSERT_TRUE(Variable_GetValue(child, hp_, kArrayWholeValue, &out, false, false));
  EXPECT_EQ(out.real, 9);
  // A struct without prototype looks in the running code's static struct.
  ASSERT_TRUE(Variable_GetValue(orphan, hp_, kArrayWholeValue, &out, false, false));
  EXPECT_EQ(out.real, 6);
  // Nobody has it: unset and false.
  EXPECT_FALSE(Variable_GetValue(child, score_, kArrayWholeValue, &out, false, false));
  EXPECT_EQ(RValue_GetKind(&out), static_cast<int32_t>(kValueUnset));
  // A failed plain read must not create the member as a side effect. The next step relies on the
  // slot still being empty to show that write intent is what creates it.
  EXPECT_EQ(child->FindSlot(score_), nullptr);

  // With write intent the missing member becomes an array and the output an
  // element reference into it.
  ASSERT_TRUE(Variable_GetValue(child, score_, 2, &out, true, true));
  EXPECT_EQ(RValue_GetKind(&out), kValuePtr);
  // Asking for element 2 of an absent member makes an array of length 3, covering indexes 0 to 2.
  // The output points at the live element, not at a copy, so a write through it lands in the
  // member.
  const RValue* made = child->FindSlot(score_);
  ASSERT_NE(made, nullptr);
  ASSERT_EQ(RValue_GetKind(made), kValueArray);
  EXPECT_EQ(made->arr->length, 3);
  EXPECT_EQ(out.ptr, &made->arr->items[2]);
}

// =================================================================== writes

TEST_F(VariableAccessTest, SetValueSendsInstanceBuiltinsToTheTableAndTheRestToMembers) {
  CInstance* one = Spawn(kObjOne, 100001);
  QZObjectBase* plain = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  GC_AddRoot(plain);
  const RValue seven = Num(7);

  // The store reaches the native x field through the built-in table. The slot lookup after it must
  // come back null, as a member cell beside the field would give the variable two values that
  // could drift apart.
  ASSERT_TRUE(Variable_SetValue(one, xSlot_, kArrayWholeValue, &seven));
  EXPECT_EQ(one->x, 7.0f);
  EXPECT_EQ(one->FindSlot(xSlot_), nullptr);
  // On a struct a built-in slot is an ordinary member.
  ASSERT_TRUE(Variable_SetValue(plain, xSlot_, kArrayWholeValue, &seven));
  EXPECT_EQ(NumberAt(plain, xSlot_), 7);

  // A built-in that cannot be written fails with false and a message, and the instance keeps its
  // id. Changing the id would also break its entry in the instance map.
  const std::vector<std::string> raised = RaisedDuring([&] {
    EXPECT_FALSE(Variable_SetValue(one, idSlot_, kArrayWholeValue, &seven));
  });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "unable to set built in variable id\n");
  EXPECT_EQ(one->id, 100001);

  // The member's attribute word survives a store; a new member is ordinary.
  SetMember(plain, hp_, 1);
  plain->FindSlot(hp_)->flags = kMemberWritable;
  ASSERT_TRUE(Variable_SetValue(plain, hp_, kArrayWholeValue, &seven));
  EXPECT_EQ(plain->FindSlot(hp_)->flags, kMemberWritable);
  // Storing at index 1 of a member that does not exist creates the array, and the new cell gets
  // the ordinary attribute word.
  ASSERT_TRUE(Variable_SetValue(plain, score_, 1, &seven));
  EXPECT_EQ(plain->FindSlot(score_)->flags, kMemberAttrOrdinary);
  EXPECT_EQ(plain->FindSlot(score_)->arr->items[1].real, 7);
}

TEST_F(VariableAccessTest, SetValueRunsAnAccessorOnThePrototype) {
  QZObjectBase* proto = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  QZObjectBase* child = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  for (QZObjectBase* o : {proto, child}) GC_AddRoot(o);
  child->prototype = proto;
  // The accessor sits on the prototype while the write goes to the child. The setter has to take
  // the value, so the child gains no member of its own and the prototype's cell stays an accessor.
  RValue accessor = Obj(Property_Create(nullptr, NullGetter, RecordingSetter));
  proto->AddRValueAtSlot(hp_, &accessor);

  g_accessorStored = Undef();
  const RValue three = Num(3);
  ASSERT_TRUE(Variable_SetValue(child, hp_, kArrayWholeValue, &three));
  EXPECT_EQ(RValue_GetKind(&g_accessorStored), kValueNumber);
  EXPECT_EQ(g_accessorStored.real, 3);
  EXPECT_EQ(child->FindSlot(hp_), nullptr);
  EXPECT_TRUE(RValue_IsAccessor(proto->FindSlot(hp_)));
}

TEST_F(VariableAccessTest, ManagedObjectsRefuseWritesWhileRollbackHoldsThem) {
  CInstance* managed = Spawn(kObjFive, 100005);
  CInstance* unmanaged = Spawn(kObjOne, 100001);
  world_.rollbackRunning = true;

  struct Row {
    const char* what;
    int32_t depth;
    RValue value;
    std::string message;  // empty: stored
  };
  // Depth 1 refuses even a plain number. At depth 0 just references to instances of unmanaged
  // objects are refused: the row with kRefDsMap carries the same index, 100001, and is stored
  // because its kind is not an instance.
  const Row rows[] = {
      {"read-only phase", 1, Num(3),
       "Writing to variable 'hp' in managed object 'obj_five' which is read-only. No error"},
      {"reference to an unmanaged instance", 0, Ref(kRefInstance, unmanaged->id),
       "Writing reference to unmanaged object 'obj_one' to variable 'hp' in managed object 'obj_five'."},
      {"reference of another kind with the same index", 0, Ref(kRefDsMap, unmanaged->id), ""},
      {"reference to a managed instance", 0, Ref(kRefInstance, managed->id), ""},
      {"plain number", 0, Num(4), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row starts from undefined, placed directly in the slot so that the rollback checks do
    // not see it. After a refused write the cell must still be undefined.
    const RValue undefined = Undef();
    managed->AddRValueAtSlot(hp_, &undefined);
    world_.readOnlyDepth = row.depth;
    const std::vector<std::string> raised = RaisedDuring([&] {
      // A refused write still returns true, so the return value does not tell a caller whether the
      // value was stored; the message and the cell do.
      EXPECT_TRUE(Variable_SetValue(managed, hp_, kArrayWholeValue, &row.value));
    });
    const RValue* cell = managed->FindSlot(hp_);
    if (row.message.empty()) {
      EXPECT_TRUE(raised.empty());
      EXPECT_EQ(RValue_GetKind(cell), RValue_GetKind(&row.value));
      // Compares the raw 64-bit payload, which covers both the plain number and the references
      // with one check.
      EXPECT_EQ(cell->i64, row.value.i64);
    } else {
      ASSERT_EQ(raised.size(), 1u);
      EXPECT_EQ(raised[0], row.message);
      EXPECT_EQ(RValue_GetKind(cell), kValueUndefined);
    }
  }

  // Outside a rollback game nothing is checked.
  world_.rollbackRunning = false;
  world_.readOnlyDepth = 1;
  const RValue n = Num(9);
  EXPECT_TRUE(RaisedDuring([&] { EXPECT_TRUE(Variable_SetValue(managed, hp_, kArrayWholeValue, &n)); }).empty());
  EXPECT_EQ(NumberAt(managed, hp_), 9);
}

TEST_F(VariableAccessTest, SetByScopeWritesEveryLiveInstanceOfTheTarget) {
  CInstance* a = Spawn(kObjOne, 100001);
  CInstance* b = Spawn(kObjOne, 100002);
  CInstance* asleep = Spawn(kObjOne, 100003, kInstFlagDeactivated);
  CInstance* moved = Spawn(kObjTwo, 100004);  // became an obj_one this frame
  // Spawned as obj_two, the instance is not in the lists of objects 0 or 1 and can be reached only
  // through the changed group. It matches the target obj_base because its new object 1 has parent
  // 0.
  moved->object_index = kObjOne;
  world_.changed = {moved};
  const RValue five = Num(5);

  ASSERT_TRUE(Variable_SetByScope(kObjBase, hp_, kArrayWholeValue, &five));
  EXPECT_EQ(NumberAt(a, hp_), 5);
  EXPECT_EQ(NumberAt(b, hp_), 5);
  EXPECT_EQ(NumberAt(moved, hp_), 5);
  EXPECT_EQ(asleep->FindSlot(hp_), nullptr);

  // Every live instance of the room; a deactivated one by its id.
  const RValue six = Num(6);
  ASSERT_TRUE(Variable_SetByScope(kTargetAll, hp_, kArrayWholeValue, &six));
  EXPECT_EQ(NumberAt(a, hp_), 6);
  EXPECT_EQ(asleep->FindSlot(hp_), nullptr);
  ASSERT_TRUE(Variable_SetByScope(100003, hp_, kArrayWholeValue, &six));
  EXPECT_EQ(NumberAt(asleep, hp_), 6);

  // A matching pending instance that is not live still counts as found: no
  // message, and nothing written.
  Spawn(kObjFive, 100005, kInstFlagDeactivated);
  // Object 5 now has one sleeping instance in its list and another in the changed group. The match
  // in the changed group suppresses the message, yet with nothing live to write to the result is
  // false.
  CInstance* pending = Spawn(kObjTwo, 100006, kInstFlagDeactivated);
  pending->object_index = kObjFive;
  world_.changed = {pending};
  EXPECT_TRUE(RaisedDuring([&] { EXPECT_FALSE(Variable_SetByScope(kObjFive, hp_, kArrayWholeValue, &six)); })
                  .empty());
  EXPECT_EQ(pending->FindSlot(hp_), nullptr);
}

TEST_F(VariableAccessTest, SetByScopeReportsTargetsWithoutInstances) {
  CInstance* gone = Spawn(kObjTwo, 100002, kInstFlagDestroyDeferred);
  Spawn(kObjOne, 100001, kInstFlagDeactivated);
  const RValue v = Num(1);
  struct Row {
    const char* what;
    int32_t target;
    std::string message;  // empty: silent
  };
  // Object targets are reported with a name, instance ids without one. An instance waiting to be
  // destroyed is still known by its id, so that row fails silently, unlike the unknown id 100077.
  const Row rows[] = {
      {"object with only a deactivated instance", kObjOne,
       "Unable to find any instance for object index '1' name 'obj_one'"},
      {"unknown object", kObjUnknown, "Unable to find any instance for object index '7' name '(null)'"},
      {"unknown id", 100077, "Unable to find any instance for object index '100077'"},
      {"id waiting to be destroyed", 100002, ""},
      {"noone", kTargetNoone, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<std::string> raised =
        RaisedDuring([&] { EXPECT_FALSE(Variable_SetByScope(row.target, hp_, kArrayWholeValue, &v)); });
    if (row.message.empty()) {
      EXPECT_TRUE(raised.empty());
    } else {
      ASSERT_EQ(raised.size(), 1u);
      EXPECT_EQ(raised[0], row.message);
    }
  }
  EXPECT_EQ(gone->FindSlot(hp_), nullptr);

  // An existing but empty room makes "all" report its target number, -3. Without a room the same
  // write fails silently, so the two cases must be kept apart.
  world_.room.clear();
  std::vector<std::string> raised =
      RaisedDuring([&] { EXPECT_FALSE(Variable_SetByScope(kTargetAll, hp_, kArrayWholeValue, &v)); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "Unable to find any instance for object index '-3'");
  world_.hasRoom = false;
  EXPECT_TRUE(RaisedDuring([&] { EXPECT_FALSE(Variable_SetByScope(kTargetAll, hp_, kArrayWholeValue, &v)); })
                  .empty());
}

TEST_F(VariableAccessTest, SetThroughValueStoresPlainMembers) {
  CInstance* a = Spawn(kObjOne, 100001);
  CInstance* activated = Spawn(kObjTwo, 100002);
  // Its list is still that of obj_two, so the activation group is its one link to obj_one. The
  // empty slot checked below shows that a number target does not consult that group.
  activated->object_index = kObjOne;
  world_.activation = {activated};
  QZObjectBase* plain = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  GC_AddRoot(plain);
  const RValue nine = Num(9);

  // A number target stores plain members: no built-in setter runs, and the
  // activation-changed instances are not among the targets.
  RValue target = Num(kObjOne);
  ASSERT_TRUE(Variable_SetOnValue(&target, xSlot_, kArrayWholeValue, &nine));
  EXPECT_EQ(a->x, 0.0f);
  EXPECT_EQ(NumberAt(a, xSlot_), 9);
  EXPECT_EQ(activated->FindSlot(xSlot_), nullptr);

  // A struct target goes through Variable_SetValue: the built-in setter runs.
  target = Obj(a);
  ASSERT_TRUE(Variable_SetOnValue(&target, xSlot_, kArrayWholeValue, &nine));
  EXPECT_EQ(a->x, 9.0f);

  // The by-id results differ from those of Variable_SetByScope: the global target is refused with
  // false, while an unknown id returns true without a message. "All" goes through the room, so it
  // reaches the activated instance that the object target passed over.
  EXPECT_FALSE(Variable_SetById(kTargetGlobal, hp_, kArrayWholeValue, &nine));
  EXPECT_TRUE(RaisedDuring([&] { EXPECT_TRUE(Variable_SetById(100099, hp_, kArrayWholeValue, &nine)); }).empty());
  ASSERT_TRUE(Variable_SetById(kTargetAll, hp_, kArrayWholeValue, &nine));
  EXPECT_EQ(NumberAt(activated, hp_), 9);
}

// ============================================================ first instance

TEST_F(VariableAccessTest, FirstInstanceComesFromTheListThenThePendingChanges) {
  CInstance* asleep = Spawn(kObjOne, 100001, kInstFlagDeactivated);
  CInstance* stranger = Spawn(kObjTwo, 100002);
  CInstance* changed = Spawn(kObjTwo, 100003);
  changed->object_index = kObjOne;
  CInstance* activated = Spawn(kObjTwo, 100004);
  activated->object_index = kObjOne;
  // The values 1, 3 and 4 identify the instance that was read. The stranger gets no hp; it stands
  // first in the changed group but is still an obj_two and has to be skipped.
  SetMember(asleep, hp_, 1);
  SetMember(changed, hp_, 3);
  SetMember(activated, hp_, 4);

  RValue out{};
  world_.changed = {stranger, changed};
  ASSERT_TRUE(Variable_GetFromFirstInstance(kObjOne, hp_, kArrayWholeValue, &out, false, false));
  EXPECT_EQ(out.real, 3);
  world_.changed.clear();
  world_.activation = {activated};
  ASSERT_TRUE(Variable_GetFromFirstInstance(kObjOne, hp_, kArrayWholeValue, &out, false, false));
  EXPECT_EQ(out.real, 4);

  // The compiled code's lookup prefers the pending groups to the list, but
  // only when the list itself has a live instance.
  std::vector<std::string> raised = RaisedDuring([&] { EXPECT_EQ(Instance_FindForObject(kObjOne), nullptr); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "Unable to find any instance for object index '1' name 'obj_one'");
  // With the list's instance awake the groups are emptied one after another, which shows the order
  // of preference: activation first, then changed, then the list.
  asleep->instFlags &= ~kInstFlagDeactivated;
  world_.changed = {changed};
  EXPECT_EQ(Instance_FindForObject(kObjOne), static_cast<QZObjectBase*>(activated));
  world_.activation.clear();
  EXPECT_EQ(Instance_FindForObject(kObjOne), static_cast<QZObjectBase*>(changed));
  world_.changed.clear();
  EXPECT_EQ(Instance_FindForObject(kObjOne), static_cast<QZObjectBase*>(asleep));

  // By id an instance is found whatever its state; the conversions use it.
  stranger->instFlags |= kInstFlagDestroyed;
  EXPECT_EQ(Instance_FindForObject(100002), static_cast<QZObjectBase*>(stranger));
  const RValue id = Num(100001);
  EXPECT_EQ(RValue_ToObject(&id), static_cast<QZObjectBase*>(asleep));

  raised = RaisedDuring([&] { EXPECT_EQ(Instance_FindForObject(kObjUnknown), nullptr); });
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0], "Unable to find any instance for object index '7' name '(null)'");
}

// ============================================================= global struct

TEST_F(VariableAccessTest, GlobalReadOfABuiltinFunctionNameGivesItsMethod) {
  RValue out{};
  // The global struct has no such member yet. The slot's name matches the entry in the function
  // table, so the read yields a method around that routine.
  ASSERT_TRUE(Variable_GetGlobal(fn_, kArrayWholeValue, &out, false, false));
  CScriptRef* method = Method_FromValue(&out);
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(method->builtinRoutine, &ShowDebugMessage);
  // A read of a plain missing global gives unset.
  ASSERT_TRUE(Variable_GetGlobal(score_, kArrayWholeValue, &out, false, false));
  EXPECT_EQ(RValue_GetKind(&out), static_cast<int32_t>(kValueUnset));

  // Stores keep the attribute word; a member that was unset becomes ordinary.
  const RValue v = Num(2);
  ASSERT_TRUE(Variable_SetGlobal(score_, &v, kArrayWholeValue));
  EXPECT_EQ(global_->FindSlot(score_)->flags, kMemberAttrOrdinary);
  global_->FindSlot(score_)->flags = kMemberEnumerable;
  // The same value is stored at index 0 this time, which turns the number into an array; the
  // attribute word must survive that change of kind too.
  ASSERT_TRUE(Variable_SetGlobal(score_, &v, 0));
  EXPECT_EQ(global_->FindSlot(score_)->flags, kMemberEnumerable);
  EXPECT_EQ(global_->FindSlot(score_)->arr->items[0].real, 2);

  // With write intent a global that is not an array becomes one.
  ASSERT_TRUE(Variable_GetGlobal(hp_, 1, &out, true, true));
  EXPECT_EQ(RValue_GetKind(&out), kValuePtr);
  EXPECT_EQ(RValue_GetKind(global_->FindSlot(hp_)), kValueArray);

  // A global struct made without capacity holds no globals.
  global_->memberHint = 0;
  EXPECT_FALSE(Variable_GetGlobal(fn_, kArrayWholeValue, &out, false, false));
  EXPECT_FALSE(Variable_SetGlobal(hp_, &v, kArrayWholeValue));
}

TEST_F(VariableAccessTest, ScopeObjectNameNamesTheFirstTarget) {
  CInstance* one = Spawn(kObjOne, 100001);
  auto* script = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  auto* generic = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  auto* pair = QZObjectBase::Alloc(0, kValueUnset, kObjKindPropertyPair);
  auto* bare = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  for (QZObjectBase* o : {script, generic, pair, bare}) GC_AddRoot(o);
  // Two name rules are covered: the script prefix is cut off, leaving "player", and the generic
  // struct name becomes "struct". The accessor pair and the method object get their names without
  // a className being set here.
  script->className = "vdk_Script_player";
  generic->className = "___struct___";
  global_->className = "GlobalScope";
  RValue method{};
  RValue_NewMethodObject(&method);
  GC_AddRoot(method.obj);
  const int32_t roomSlot = Variable_BuiltIn_Find("room");
  // Slots from the instance count upward are built-ins that do not belong to an instance, so with
  // kTargetBuiltIn the room slot must name the global struct rather than self.
  ASSERT_GE(roomSlot, Variable_BuiltIn_InstanceCount());

  auto* self = static_cast<CInstance*>(one);
  auto as = [](QZObjectBase* o) { return reinterpret_cast<CInstance*>(o); };
  struct Row {
    CInstance* self;
    CInstance* other;
    int32_t scope;
    int32_t slot;
    const char* name;
  };
  // The name is that of the instance found, not of the target asked for: obj_base gives "obj_one"
  // because its first live instance is an obj_one.
  const Row rows[] = {
      {self, nullptr, kTargetSelf, hp_, "obj_one"},
      {nullptr, as(script), kTargetOther, hp_, "player"},
      {as(generic), nullptr, kTargetSelf, hp_, "struct"},
      {as(pair), nullptr, kTargetSelf, hp_, "accessor"},
      {as(method.obj), nullptr, kTargetSelf, hp_, "function"},
      {nullptr, nullptr, kObjBase, hp_, "obj_one"},
      {nullptr, nullptr, 100001, hp_, "obj_one"},
      {nullptr, nullptr, kTargetAll, hp_, "obj_one"},
      {self, nullptr, kTargetBuiltIn, hp_, "obj_one"},
      {self, nullptr, kTargetBuiltIn, roomSlot, "GlobalScope"},
      {self, nullptr, kTargetLocalOrSelf, hp_, "obj_one"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The flag is process-wide, so it is cleared before each call; otherwise the check after the
    // call could see an older result.
    Variable_SetNotFound(false);
    EXPECT_STREQ(Variable_ScopeObjectName(row.self, row.other, row.scope, row.slot), row.name);
    EXPECT_FALSE(Variable_NotFound());
  }
  for (int32_t scope : {kTargetNoone, kObjUnknown, 100099}) {
    Variable_SetNotFound(false);
    EXPECT_STREQ(Variable_ScopeObjectName(self, nullptr, scope, hp_), kUnknownScopeObject);
    EXPECT_TRUE(Variable_NotFound());
  }
  EXPECT_STREQ(Variable_ScopeObjectName(as(bare), nullptr, kTargetSelf, hp_), kUnknownScopeObject);
}

// =============================================================== global save

// Writes a save by hand: stamp, flag-table length, flags, member count, members.
struct SaveWriter {
  IBuffer buffer{16, buffer_grow, 1};
  void S32(int32_t n) {
    RValue v = I32(n);
    buffer.Write(buffer_s32, &v);
  }
  // Writes the stamp, the table length and one 32-bit word per flag. The default of -1 matches no
  // position and leaves the whole table zero; setFlag 3 puts a 1 in the fourth word, read back
  // later as slot kVariableSlotBase + 3.
  void Header(int32_t stamp, int32_t flagLength, int32_t setFlag = -1) {
    S32(stamp);
    S32(flagLength);
    for (int32_t k = 0; k < flagLength; ++k) S32(k == setFlag ? 1 : 0);
  }
  void Member(int32_t slot, const RValue& value) {
    S32(slot);
    RValue_WriteToBuffer(&value, &buffer);
  }
  // The save as a file load sees it: exactly the bytes written, nothing after.
  IBuffer* Rewound() {
    // The growing buffer may have spare room after the written bytes, which would hide a truncated
    // save. Copying m_usedSize bytes into a fixed buffer of that size makes the end of the data
    // the end of the buffer. The writer owns the copy, and another call replaces it.
    exact = std::make_unique<IBuffer>(buffer.m_usedSize, buffer_fixed, 1);
    std::memcpy(exact->m_data, buffer.m_data, buffer.m_usedSize);
    return exact.get();
  }
  std::unique_ptr<IBuffer> exact;
};

TEST_F(VariableAccessTest, GlobalsRoundTripAndKeepLiveObjectsTheSaveCannotCarry) {
  SetMember(global_, hp_, 10);
  RValue text = Str("hello");
  global_->AddRValueAtSlot(score_, &text);
  RValue_Free(&text);
  global_->GetOrCreateSlot(fn_);  // unset: saved as the built-in's method, left unset
  RValue kept{};
  RValue_NewMethodObject(&kept);
  const int32_t methodSlot = Variable_SlotForName(kMemberScopeKind, "callback");
  global_->AddRValueAtSlot(methodSlot, &kept);
  global_->FindSlot(hp_)->flags = kMemberWritable;

  IBuffer save(16, buffer_grow, 1);
  ASSERT_TRUE(Variable_Global_Save(&save));
  EXPECT_EQ(RValue_GetKind(global_->FindSlot(fn_)), static_cast<int32_t>(kValueUnset));  // saving changes nothing

  for (bool fromFile : {false, true}) {
    SCOPED_TRACE(fromFile ? "file load" : "buffer load");
    // The live values are changed before each load, hp to 99 and the text to undefined, so finding
    // 10 and "hello" afterwards proves that they came from the save. The attribute is set again
    // because this store rewrites the cell.
    SetMember(global_, hp_, 99);
    global_->FindSlot(hp_)->flags = kMemberWritable;
    const RValue undefined = Undef();
    global_->AddRValueAtSlot(score_, &undefined);
    // Both passes read the same buffer, so it has to be rewound after the save and again after the
    // first load.
    save.Seek(0, 0);
    EXPECT_TRUE(RaisedDuring([&] { ASSERT_TRUE(Variable_Global_Load(&save, fromFile)); }).empty());
    EXPECT_EQ(NumberAt(global_, hp_), 10);
    EXPECT_EQ(global_->FindSlot(hp_)->flags, kMemberWritable);
    EXPECT_STREQ(RValue_GetStringOrEmpty(global_->FindSlot(score_)), "hello");
    const RValue* callback = global_->FindSlot(methodSlot);
    ASSERT_EQ(RValue_GetKind(callback), kValueStruct);
    // The binary form carries no object: the live members stay.
    EXPECT_EQ(callback->obj, kept.obj);
    EXPECT_EQ(RValue_GetKind(global_->FindSlot(fn_)), static_cast<int32_t>(kValueUnset));
    // The collector's roots still hang off the global struct.
    const RValue* roots = global_->FindMember("@@ObjectContainer@@");
    ASSERT_NE(roots, nullptr);
    EXPECT_EQ(roots->obj, static_cast<QZObjectBase*>(GC_GetRootContainer()));
  }
}

TEST_F(VariableAccessTest, GlobalLoadRestoresFlagsAndReportsAChangedMemberCount) {
  SaveWriter writer;
  writer.Header(kFixtureGlobalCount, kGlobalFlagCount, 3);
  writer.S32(2);
  writer.Member(hp_, Num(8));
  writer.Member(score_, Num(9));
  // Flags are addressed by slot number: the fourth word of the saved table belongs to the slot 3
  // above the base. The checks below also cover its neighbour and the first slot past the table,
  // both of which read as 0.
  const int32_t flagged = kVariableSlotBase + 3;

  const std::vector<std::string> raised =
      RaisedDuring([&] { EXPECT_TRUE(Variable_Global_Load(writer.Rewound(), true)); });
  ASSERT_EQ(raised.size(), 1u);  // two members saved, one (the root holder) present
  EXPECT_EQ(raised[0], kGlobalSaveFormatChanged);
  EXPECT_EQ(NumberAt(global_, hp_), 8);
  EXPECT_EQ(Variable_GetGlobalFlag(flagged), 1);
  EXPECT_EQ(Variable_GetGlobalFlag(flagged + 1), 0);
  EXPECT_EQ(Variable_GetGlobalFlag(kVariableSlotBase + kGlobalFlagCount), 0);
  // A flagged slot counts as global for the scope names.
  global_->className = "GlobalScope";
  Spawn(kObjOne, 100001);
  EXPECT_STREQ(Variable_ScopeObjectName(nullptr, nullptr, kTargetLocalOrSelf, flagged), "GlobalScope");
}

TEST_F(VariableAccessTest, MemberCountMismatchInsideATryChangesNothing) {
  SetMember(global_, hp_, 1);
  SaveWriter writer;
  writer.Header(kFixtureGlobalCount, kGlobalFlagCount, 3);
  writer.S32(1);  // the struct has two: hp and the root holder
  writer.Member(hp_, Num(8));
  bool threw = false;
  try {
    // Inside a try scope the count mismatch is thrown instead of merely reported. It must be
    // thrown before anything is applied: hp keeps its 1 and the flag set in the save stays 0.
    JSTryScope tryBlock(nullptr, nullptr);
    Variable_Global_Load(writer.Rewound(), true);
  } catch (const QZVDKException&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(NumberAt(global_, hp_), 1);
  EXPECT_EQ(Variable_GetGlobalFlag(kVariableSlotBase + 3), 0);
}

TEST_F(VariableAccessTest, GlobalLoadRefusesSavesItCannotReadAndChangesNothing) {
  SetMember(global_, hp_, 1);
  struct Row {
    const char* what;
    // Each row writes its own damaged save. Most of them set flag 3 and begin with a valid hp of
    // 5, so a loader that applied data as it read would be caught by the checks on hp and the
    // flag.
    void (*write)(SaveWriter& w, int32_t hp);
  };
  const Row rows[] = {
      {"saved by a game with another global count",
       [](SaveWriter& w, int32_t hp) {
         w.Header(kFixtureGlobalCount + 1, kGlobalFlagCount, 3);
         w.S32(1);
         w.Member(hp, Num(5));
       }},
      {"flag table of another length",
       [](SaveWriter& w, int32_t hp) {
         w.Header(kFixtureGlobalCount, kGlobalFlagCount - 1, 3);
         w.S32(1);
         w.Member(hp, Num(5));
       }},
      {"cut inside the flag table",
       [](SaveWriter& w, int32_t) {
         w.S32(kFixtureGlobalCount);
         w.S32(kGlobalFlagCount);
         for (int k = 0; k < 100; ++k) w.S32(1);
       }},
      {"member count larger than the bytes left",
       [](SaveWriter& w, int32_t hp) {
         w.Header(kFixtureGlobalCount, kGlobalFlagCount, 3);
         w.S32(0x7FFFFFFF);
         w.Member(hp, Num(5));
       }},
      {"negative member count",
       [](SaveWriter& w, int32_t) {
         w.Header(kFixtureGlobalCount, kGlobalFlagCount, 3);
         w.S32(-1);
       }},
      {"cut inside the members",
       [](SaveWriter& w, int32_t hp) {
         w.Header(kFixtureGlobalCount, kGlobalFlagCount, 3);
         // Announces three members but ends after the third slot number, with no value behind it.
         // Two complete members come first, so the loader has to read to the end before it stores
         // the first of them.
         w.S32(3);
         w.Member(hp, Num(5));
         w.Member(hp + 1, Str("lost"));
         w.S32(hp + 2);
       }},
      {"negative slot",
       [](SaveWriter& w, int32_t) {
         w.Header(kFixtureGlobalCount, kGlobalFlagCount, 3);
         w.S32(1);
         w.Member(-5, Num(5));
       }},
      {"malformed value",
       [](SaveWriter& w, int32_t hp) {
         w.Header(kFixtureGlobalCount, kGlobalFlagCount, 3);
         w.S32(1);
         w.S32(hp);
         // Takes the place of the value that Member would have written, so the reader meets an
         // unknown kind where a valid one should stand.
         w.S32(77);  // no such kind
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SaveWriter writer;
    row.write(writer, hp_);
    const std::vector<std::string> raised =
        RaisedDuring([&] { EXPECT_FALSE(Variable_Global_Load(writer.Rewound(), true)); });
    // A refusal returns false with exactly one message, the same text that a changed member count
    // raises. Unlike that case, hp, the flag and the length of the flag table must all be as they
    // were.
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], kGlobalSaveFormatChanged);
    EXPECT_EQ(NumberAt(global_, hp_), 1);
    EXPECT_EQ(Variable_GetGlobalFlag(kVariableSlotBase + 3), 0);
    EXPECT_EQ(Variable_GlobalFlagCount(), kGlobalFlagCount);
  }
}

}  // namespace
