#include "core/object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/object_recycle.h"
#include "core/object_table.h"
#include "core/rvalue_pool.h"
#include "core/variable_names.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

int32_t Slot(const char* name) { return Variable_SlotForName(kMemberScopeKind, name); }

// A fresh collector world with a global struct and root container, torn down
// (and its objects freed) after each test.
class ObjectModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GC_SetMultithreaded(false);
    GC_Reset();
    // Structs that earlier tests released wait on the recycle lists with their
    // kept maps; the tests here count on fresh ones.
    QZObjectBase_FreeRecycleLists();
    GC_SetAllocGeneration(kGCOldestGeneration);
    global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global);
    GC_SetAllocGeneration(0);
  }
  void TearDown() override {
    Object_SetRuntimeHooks(ObjectRuntimeHooks{});
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetMultithreaded(true);
  }
  QZObjectBase* global = nullptr;
};

// ------------------------------------------------------------------ members

TEST_F(ObjectModelTest, FirstMemberStoreCreatesAnEightCellMap) {
  QZObjectBase* s = QZObjectBase::Alloc(4, kValueUnset, kObjKindStruct);
  EXPECT_EQ(s->members, nullptr);
  EXPECT_EQ(s->FindSlot(Slot("a")), nullptr);
  ASSERT_NE(s->AddReal("a", 2.5), nullptr);
  ASSERT_NE(s->members, nullptr);
  EXPECT_EQ(s->members->Size(), 8);
  EXPECT_EQ(s->members->Count(), 1);
  RValue* cell = s->FindMember("a");
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->kind, kValueNumber);
  EXPECT_EQ(cell->real, 2.5);
  EXPECT_EQ(cell->flags, kMemberAttrOrdinary);
  // Creating a cell directly gives it the object's default member kind.
  QZObjectBase* holder = QZObjectBase::Alloc(2, kValueUndefined, kObjKindStruct);
  EXPECT_EQ(holder->GetOrCreateSlot(Slot("b"))->kind, kValueUndefined);
}

TEST_F(ObjectModelTest, StoresWriteKindPayloadAndAttributes) {
  QZObjectBase* s = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  QZObjectBase* other = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  int pointee = 0;
  struct Case {
    const char* name;
    RValue* (*store)(QZObjectBase* s, QZObjectBase* other, void* pointer);
    uint32_t kind;
    int64_t bits;  // expected payload; -1 = not compared
  } cases[] = {
      {"int", [](QZObjectBase* o, QZObjectBase*, void*) { return o->AddInt("i", -3, 6); }, kValueNumber, -1},
      {"bool", [](QZObjectBase* o, QZObjectBase*, void*) { return o->AddBool("b", true, 6); }, kValueBool, -1},
      {"int64", [](QZObjectBase* o, QZObjectBase*, void*) { return o->AddInt64("l", 1ll << 40, 6); }, kValueInt64,
       1ll << 40},
      {"ref", [](QZObjectBase* o, QZObjectBase*, void*) { return o->AddRef("r", 0x200000100000007ll, 6); }, kValueRef,
       0x200000100000007ll},
      {"ptr", [](QZObjectBase* o, QZObjectBase*, void* p) { return o->AddPtr("p", p, 6); }, kValuePtr, -1},
      {"object", [](QZObjectBase* o, QZObjectBase* t, void*) { return o->AddObject("o", t, 6); }, kValueStruct, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RValue* cell = c.store(s, other, &pointee);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->kind, c.kind);
    EXPECT_EQ(cell->flags, 6u);
    if (c.bits != -1) {
      EXPECT_EQ(cell->i64, c.bits);
    }
  }
  EXPECT_EQ(s->FindMember("i")->real, -3.0);
  EXPECT_EQ(s->FindMember("b")->real, 1.0);
  EXPECT_EQ(s->FindMember("p")->ptr, &pointee);
  EXPECT_EQ(s->FindMember("o")->obj, other);

  // A new payload over a string releases the string; a copy takes a reference.
  RValue text{};
  RValue_CreateString(&text, "shared");
  ASSERT_NE(s->AddRValue("t", &text), nullptr);
  EXPECT_EQ(text.str->refCount.load(), 2);
  s->AddReal("t", 1);
  EXPECT_EQ(text.str->refCount.load(), 1);
  // A string stored from its own old text survives the replacement.
  s->AddString("u", "first");
  s->AddString("u", s->FindMember("u")->str->text);
  EXPECT_STREQ(s->FindMember("u")->str->text, "first");
  RValue_Free(&text);
}

TEST_F(ObjectModelTest, StoresRefuseWhenNotExtensible) {
  QZObjectBase* s = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  s->AddReal("kept", 1);
  s->flags &= ~kObjFlagExtensible;
  RValue one{};
  RValue_FromReal(&one, 9);
  EXPECT_EQ(s->AddReal("kept", 2), nullptr);
  EXPECT_EQ(s->AddRValue("fresh", &one), nullptr);
  EXPECT_EQ(s->AddString("kept", "x"), nullptr);
  EXPECT_EQ(s->FindMember("kept")->real, 1.0);
  EXPECT_EQ(s->FindMember("fresh"), nullptr);
}

TEST_F(ObjectModelTest, HasMemberTellsUnsetFromUndefined) {
  QZObjectBase* s = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  EXPECT_FALSE(s->HasMember("never_named_anywhere_xyz"));
  s->GetOrCreateMember("present_but_unset");
  EXPECT_FALSE(s->HasMember("present_but_unset"));
  RValue undefined = Undef();
  s->AddRValue("present_undefined", &undefined);
  EXPECT_TRUE(s->HasMember("present_undefined"));
}

TEST_F(ObjectModelTest, OverwritingAnObjectWithUndefinedNotesTheCollector) {
  QZObjectBase* s = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  QZObjectBase* target = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  struct Seen {
    std::vector<QZObjectBase*> barrierContainers;
    std::vector<QZObjectBase*> unreferenced;
  } seen;
  GCObserver observer{&seen,
                      [](void* u, QZObjectBase* c, QZObjectBase*) {
                        static_cast<Seen*>(u)->barrierContainers.push_back(c);
                      },
                      [](void* u, QZObjectBase* o) { static_cast<Seen*>(u)->unreferenced.push_back(o); }};
  GC_SetObserver(&observer);
  RValue value{};
  value.obj = target;
  value.kind = kValueStruct;
  s->AddRValue("m", &value);
  RValue undefined = Undef();
  s->AddRValue("m", &undefined);
  GC_SetObserver(nullptr);
  // The copy ran with the struct as owner context, and the overwrite was noted.
  EXPECT_EQ(seen.barrierContainers, std::vector<QZObjectBase*>{s});
  EXPECT_EQ(seen.unreferenced, std::vector<QZObjectBase*>{target});
  EXPECT_EQ(GC_GetContextTop(), nullptr);
}

// --------------------------------------------------------------- prototypes

TEST_F(ObjectModelTest, SlotRefReadsThroughThePrototypeChain) {
  QZObjectBase* grand = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  QZObjectBase* parent = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  QZObjectBase* child = QZObjectBase::Alloc(0, kValueUndefined, kObjKindStruct);
  parent->prototype = grand;
  child->prototype = parent;
  grand->AddReal("inherited", 7);
  parent->AddReal("near", 1);
  grand->AddReal("near", 2);

  EXPECT_EQ(child->GetSlotRef(Slot("inherited")), grand->FindMember("inherited"));
  EXPECT_EQ(child->GetSlotRef(Slot("near")), parent->FindMember("near"));  // nearest wins
  EXPECT_EQ(child->members, nullptr);                                      // reading created nothing
  // Nobody has it: created on the object itself with its default member kind.
  RValue* fresh = child->GetSlotRef(Slot("nowhere"));
  EXPECT_EQ(fresh, child->FindMember("nowhere"));
  EXPECT_EQ(fresh->kind, kValueUndefined);
  EXPECT_EQ(parent->FindMember("nowhere"), nullptr);
  // The own-slot read never looks at the prototype.
  EXPECT_NE(child->GetOwnSlotRef(Slot("inherited")), grand->FindMember("inherited"));
}

TEST_F(ObjectModelTest, AccessorFoundOnThePrototypeReadsThroughItsGetter) {
  ObjectRuntimeHooks hooks;
  hooks.propertyCreate = [](void*, PropertyGetter getter, PropertySetter) {
    QZObjectBase* accessor = QZObjectBase::Alloc(3, kValueUnset, kObjKindAccessor);
    accessor->AddPtr("getter_cell", reinterpret_cast<void*>(getter), 0);
    return accessor;
  };
  hooks.readAccessor = [](QZObjectBase* self, QZObjectBase* accessor, RValue* result) {
    auto getter = reinterpret_cast<PropertyGetter>(accessor->FindMember("getter_cell")->ptr);
    getter(self, result, INT32_MIN);
  };
  Object_SetRuntimeHooks(hooks);
  static const NativePropertyRow rows[] = {
      {"width", [](QZObjectBase*, RValue* r, int64_t) { RValue_FromReal(r, 640); }, nullptr},
      {"height", [](QZObjectBase*, RValue* r, int64_t) { RValue_FromReal(r, 480); }, nullptr},
  };
  QZObjectBase* holder = nullptr;
  QZObjectBase* a = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  QZObjectBase* b = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  a->SetupNativePrototype(&holder, "Screen", "ScreenPrototype", rows, 2);
  b->SetupNativePrototype(&holder, "Screen", "ScreenPrototype", rows, 2);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(a->prototype, holder);
  EXPECT_EQ(b->prototype, holder);  // built once, shared
  EXPECT_STREQ(a->className, "Screen");
  EXPECT_STREQ(holder->className, "ScreenPrototype");
  EXPECT_EQ(holder->kind, kObjKindEngineStruct);
  EXPECT_NE(GC_GetRootContainer()->objects->FindCell(holder), nullptr);

  const RValue* width = a->GetSlotRef(Slot("width"));
  EXPECT_NE(width, holder->FindMember("width"));  // a scratch value, not the cell
  EXPECT_EQ(width->kind, kValueNumber);
  EXPECT_EQ(width->real, 640);
  EXPECT_EQ(b->GetSlotRef(Slot("height"))->real, 480);
  Nursery_Reset();
}

TEST_F(ObjectModelTest, GenericStructsShareOneRootedPrototype) {
  RValue first{}, second{};
  RValue_NewStruct(&first);
  RValue_NewStruct(&second);
  Struct_InitGeneric(&first);
  Struct_InitGeneric(&second);
  QZObjectBase* proto = first.obj->prototype;
  ASSERT_NE(proto, nullptr);
  EXPECT_EQ(second.obj->prototype, proto);
  EXPECT_STREQ(first.obj->className, "Object");
  EXPECT_STREQ(proto->className, "___struct___");
  EXPECT_EQ(proto->kind, kObjKindEngineStruct);
  EXPECT_EQ(proto->prototype, nullptr);
  EXPECT_NE(GC_GetRootContainer()->objects->FindCell(proto), nullptr);
  // It outlives a full collection although no struct refers to it any more.
  GC_Collect();
  EXPECT_EQ(Struct_GetGenericPrototype(), proto);
  EXPECT_GE(proto->gcSlot, 0);

  // Static-struct prototypes hang off the root "struct" prototype and are roots.
  static QZObjectBase* root = nullptr;
  root = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
  GC_AddRoot(root);
  ObjectRuntimeHooks hooks;
  hooks.rootPrototype = [] { return root; };
  Object_SetRuntimeHooks(hooks);
  QZObjectBase* method = Struct_NewPrototype();
  EXPECT_STREQ(method->className, "[[Method]]");
  EXPECT_EQ(method->prototype, root);
  EXPECT_EQ(method->kind, kObjKindEngineStruct);
  EXPECT_NE(GC_GetRootContainer()->objects->FindCell(method), nullptr);
}

// ---------------------------------------------------- allocation, recycling

TEST_F(ObjectModelTest, ReleasedStructIsReusedWithItsSmallMapWhenKept) {
  QZObjectBase* s = QZObjectBase::Alloc(2, kValueUnset, kObjKindStruct);
  for (const char* name : {"a", "b", "c"}) s->AddReal(name, 1);
  ASSERT_EQ(s->members->Size(), 8);
  MemberMap* map = s->members;
  s->Release(true);
  EXPECT_EQ(s->gcSlot, -1);

  QZObjectBase* again = QZObjectBase::Alloc(5, kValueUndefined, kObjKindStruct);
  EXPECT_EQ(again, s);  // last in, first out
  EXPECT_EQ(again->members, map);
  EXPECT_EQ(again->members->Count(), 0);
  EXPECT_EQ(again->memberHint, 5u);
  EXPECT_EQ(again->maxMemberHint, 5u);
  EXPECT_EQ(again->defaultMemberKind, kValueUndefined);
  EXPECT_EQ(again->flags, kObjFlagExtensible);
  EXPECT_GE(again->gcSlot, 0);

  // Without keep map the map goes; a kind's list never serves another kind.
  again->AddReal("a", 1);
  again->Release(false);
  EXPECT_NE(QZObjectBase::Alloc(0, kValueUnset, kObjKindAccessor), again);
  QZObjectBase* third = QZObjectBase::Alloc(1, kValueUnset, kObjKindStruct);
  EXPECT_EQ(third, again);
  EXPECT_EQ(third->members, nullptr);
  EXPECT_EQ(third->maxMemberHint, 5u);

  // Shutdown deletes whatever waits in the lists.
  third->Release(true);
  ASSERT_EQ(QZObjectBase_RecycleHead(kObjKindStruct), third);
  QZObjectBase_FreeRecycleLists();
  EXPECT_EQ(QZObjectBase_RecycleHead(kObjKindStruct), nullptr);
  EXPECT_EQ(QZObjectBase_RecycleHead(kObjKindAccessor), nullptr);
}

TEST_F(ObjectModelTest, ReleasedMapLargerThanEightCellsIsFreedEvenWhenKept) {
  QZObjectBase* s = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  char name[16];
  for (int i = 0; i < 12; ++i) {
    std::snprintf(name, sizeof name, "big%d", i);
    s->AddReal(name, i);
  }
  ASSERT_GT(s->members->Size(), 8);
  s->Release(true);
  EXPECT_EQ(QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct)->members, nullptr);
}

// A released struct's eight-cell map waits for the next first member of an
// object expecting several: it comes back empty (no old member, no link left
// in a cell), grows past eight cells like a new one, and a second object gets
// a map of its own.
TEST_F(ObjectModelTest, AReleasedStructsMapServesTheNextFirstMemberEmpty) {
  QZObjectBase* old = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  for (const char* name : {"a", "b", "c"}) old->AddReal(name, 1);
  MemberMap* map = old->members;
  old->Release(false);

  QZObjectBase* first = QZObjectBase::Alloc(8, kValueUnset, kObjKindStruct);
  QZObjectBase* second = QZObjectBase::Alloc(8, kValueUnset, kObjKindStruct);
  EXPECT_EQ(first->members, nullptr);
  first->AddReal("d", 4);
  ASSERT_EQ(first->members, map);
  EXPECT_EQ(map->Count(), 1);
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(first->FindMember(name), nullptr) << name;
  char name[16];
  for (int i = 0; i < 12; ++i) {
    std::snprintf(name, sizeof name, "grow%d", i);
    first->AddReal(name, i);
  }
  for (int i = 0; i < 12; ++i) {
    std::snprintf(name, sizeof name, "grow%d", i);
    ASSERT_NE(first->FindMember(name), nullptr) << name;
    EXPECT_EQ(first->FindMember(name)->real, i);
  }
  EXPECT_EQ(first->FindMember("d")->real, 4);
  second->AddReal("e", 5);
  EXPECT_NE(second->members, first->members);
  EXPECT_EQ(second->members->Count(), 1);
}

// An object expecting at most one member keeps it in a one-cell map sharing
// the map's block; a second member moves the map to eight cells laid out as a
// map made with eight, so members enumerate in the same order whatever the hint.
TEST_F(ObjectModelTest, FewMembersEnumerateAsInAnEightCellMapWhateverTheHint) {
  const std::vector<std::vector<const char*>> cases = {
      {"a"}, {"a", "b"}, {"b", "a"}, {"x", "y", "z"}, {"m0", "m1", "m2", "m3", "m4", "m5"}};
  for (const std::vector<const char*>& names : cases) {
    SCOPED_TRACE(names.size());
    QZObjectBase* small = QZObjectBase::Alloc(1, kValueUnset, kObjKindStruct);
    QZObjectBase* usual = QZObjectBase::Alloc(8, kValueUnset, kObjKindStruct);
    double n = 0;
    for (const char* name : names) {
      small->AddReal(name, ++n);
      usual->AddReal(name, n);
    }
    if (names.size() == 1) {
      EXPECT_TRUE(small->members->CellsInline());
      EXPECT_EQ(small->members->Size(), 1);
    } else {
      ASSERT_EQ(small->members->Size(), usual->members->Size());
      for (int32_t i = 0; i < usual->members->Size(); ++i) {
        EXPECT_EQ(small->members->Cells()[i].hash, usual->members->Cells()[i].hash) << i;
      }
    }
    n = 0;
    for (const char* name : names) {
      ASSERT_NE(small->FindMember(name), nullptr) << name;
      EXPECT_EQ(small->FindMember(name)->real, ++n) << name;
    }
    EXPECT_EQ(small->FindMember("absent"), nullptr);
    small->Release(false);
    usual->Release(false);
  }
}

// A two-member literal starts in a two-cell map sharing the map's block. Its
// members enumerate as in the eight-cell map any other struct starts with,
// for names in either order, and members added after them (to many) keep
// every member and the same order. The slots of the names differ from run to
// run of the suite, so every pair of a few names is tried both ways.
TEST_F(ObjectModelTest, ATwoMemberLiteralEnumeratesAsAnEightCellMapAndGrows) {
  const char* const names[] = {"left", "right", "pa", "pb", "pc", "pd", "pe", "pf", "pg"};
  for (const char* first : names) {
    for (const char* second : names) {
      if (first == second) continue;
      SCOPED_TRACE(std::string(first) + " " + second);
      QZObjectBase* pair = QZObjectBase::Alloc(8, kValueUnset, kObjKindStruct);
      QZObjectBase* usual = QZObjectBase::Alloc(8, kValueUnset, kObjKindStruct);
      pair->ReserveMembers(2);
      ASSERT_NE(pair->members, nullptr);
      EXPECT_TRUE(pair->members->CellsInline());
      std::vector<const char*> added = {first, second, "grow0", "grow1", "grow2", "grow3", "grow4"};
      double n = 0;
      for (const char* name : added) {
        pair->AddReal(name, ++n);
        usual->AddReal(name, n);
        std::vector<uint32_t> inPair, inUsual;
        for (int32_t i = 0; i < pair->members->Size(); ++i) {
          if (pair->members->Cells()[i].IsLive()) inPair.push_back(pair->members->Cells()[i].key);
        }
        for (int32_t i = 0; i < usual->members->Size(); ++i) {
          if (usual->members->Cells()[i].IsLive()) inUsual.push_back(usual->members->Cells()[i].key);
        }
        ASSERT_EQ(inPair, inUsual) << "after " << name;
      }
      n = 0;
      for (const char* name : added) {
        ASSERT_NE(pair->FindMember(name), nullptr) << name;
        EXPECT_EQ(pair->FindMember(name)->real, ++n) << name;
      }
      pair->Release(false);
      usual->Release(false);
    }
  }
}

// A two-member struct's released map waits, empty, for the next two-member
// literal, and members removed and stored again in it are found.
TEST_F(ObjectModelTest, AReleasedPairMapServesTheNextTwoMemberLiteral) {
  QZObjectBase* old = QZObjectBase::Alloc(8, kValueUnset, kObjKindStruct);
  old->ReserveMembers(2);
  old->AddString("left", "text");
  old->AddReal("right", 1);
  MemberMap* map = old->members;
  ASSERT_TRUE(map->CellsInline());
  old->Release(false);
  // Waiting on its list, not freed (a freed block would be handed out again
  // as well).
  EXPECT_EQ(g_ObjectSparePairMaps, map);

  QZObjectBase* next = QZObjectBase::Alloc(8, kValueUnset, kObjKindStruct);
  next->ReserveMembers(2);
  ASSERT_EQ(next->members, map);
  EXPECT_EQ(map->Count(), 0);
  next->AddReal("right", 2);
  next->AddReal("left", 3);
  EXPECT_EQ(next->FindMember("left")->real, 3);
  RValue* cell = next->FindMember("right");
  next->members->Remove(static_cast<uint32_t>(Slot("right")));
  RValuePool_Free(cell);
  EXPECT_EQ(next->FindMember("right"), nullptr);
  EXPECT_EQ(next->FindMember("left")->real, 3);
  next->AddReal("other", 4);
  EXPECT_EQ(next->FindMember("other")->real, 4);
  EXPECT_EQ(next->FindMember("left")->real, 3);
  next->Release(false);
  QZObjectBase_FreeRecycleLists();
}

// A one-member struct's released map waits for the next such struct, empty;
// the removal of its only member and a later store work in it too.
TEST_F(ObjectModelTest, AReleasedOneCellMapServesTheNextSmallStructEmpty) {
  QZObjectBase_FreeRecycleLists();
  QZObjectBase* old = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  old->AddString("a", "text");
  MemberMap* map = old->members;
  ASSERT_TRUE(map->CellsInline());
  old->Release(false);

  QZObjectBase* next = QZObjectBase::Alloc(1, kValueUnset, kObjKindStruct);
  next->AddReal("b", 2);
  ASSERT_EQ(next->members, map);
  EXPECT_EQ(map->Count(), 1);
  EXPECT_EQ(next->FindMember("a"), nullptr);
  RValue* cell = next->FindMember("b");
  ASSERT_NE(cell, nullptr);
  next->members->Remove(static_cast<uint32_t>(Slot("b")));
  RValuePool_Free(cell);
  EXPECT_EQ(next->FindMember("b"), nullptr);
  next->AddReal("c", 3);
  EXPECT_EQ(next->FindMember("c")->real, 3);
  EXPECT_TRUE(next->members->CellsInline());
  // A struct expecting many members takes it too when no eight-cell map waits.
  next->Release(false);
  QZObjectBase* big = QZObjectBase::Alloc(20, kValueUnset, kObjKindStruct);
  big->AddReal("d", 4);
  EXPECT_EQ(big->members, map);
  // Its second member moves it to eight cells.
  for (const char* name : {"e", "f", "g"}) big->AddReal(name, 5);
  EXPECT_EQ(big->members->Size(), 8);
  EXPECT_NE(big->members, map);
  EXPECT_EQ(big->FindMember("d")->real, 4);
  // The eight-cell map goes to the eight-cell list.
  MemberMap* eight = big->members;
  big->Release(false);
  QZObjectBase* again = QZObjectBase::Alloc(20, kValueUnset, kObjKindStruct);
  again->AddReal("i", 7);
  EXPECT_EQ(again->members, eight);
  EXPECT_EQ(again->members->Count(), 1);
  QZObjectBase_FreeRecycleLists();
}

TEST_F(ObjectModelTest, ReleasingAMemberCellsObjectReturnsCellsToThePool) {
  QZObjectBase* s = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  s->AddReal("a", 1);
  RValue* cell = s->FindMember("a");
  const int64_t before = RValuePool_FreeBytes();
  s->Release(false);
  EXPECT_EQ(RValuePool_FreeBytes(), before + static_cast<int64_t>(sizeof(RValue)));
  EXPECT_EQ(RValuePool_Alloc(), cell);  // the main-thread list is last in, first out
  RValuePool_Free(cell);
}

// Freeing walks the member cells only as far as the last live one: every
// member, wherever it sits in the map (after removals shifted cells, or in a
// grown map), still goes back to the pool.
TEST_F(ObjectModelTest, ReleasingReturnsEveryMemberCellWhereverItSits) {
  struct Case {
    int members;
    int removed;  // the first members, taken out before the release
  };
  for (const Case& c : {Case{1, 0}, Case{6, 0}, Case{6, 4}, Case{14, 0}, Case{14, 11}}) {
    SCOPED_TRACE(testing::Message() << c.members << " members, " << c.removed << " removed");
    QZObjectBase* s = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
    char name[16];
    for (int i = 0; i < c.members; ++i) {
      std::snprintf(name, sizeof name, "m%d", i);
      s->AddReal(name, i);
    }
    for (int i = 0; i < c.removed; ++i) {
      std::snprintf(name, sizeof name, "m%d", i);
      RValue* cell = s->FindMember(name);
      ASSERT_NE(cell, nullptr);
      s->members->Remove(static_cast<uint32_t>(Slot(name)));
      RValuePool_Free(cell);
    }
    ASSERT_EQ(s->members->Count(), c.members - c.removed);
    const int64_t before = RValuePool_FreeBytes();
    s->Release(false);
    EXPECT_EQ(RValuePool_FreeBytes(), before + static_cast<int64_t>(sizeof(RValue)) * (c.members - c.removed));
  }
}

TEST(ObjectTable, GrowsByHalfAndReturnsTheFirstNewSlot) {
  GCObjectTable table;
  std::vector<QZObjectBase*> objects;
  std::vector<int32_t> capacities;
  for (int i = 0; i < 7; ++i) {
    objects.push_back(new QZObjectBase(0, kValueUnset));
    const int32_t slot = table.Register(objects.back());
    objects.back()->gcSlot = slot;
    capacities.push_back(table.Capacity());
    EXPECT_EQ(slot, i);
  }
  // 0 -> 1 -> 3 -> 6 -> 10; the seventh object lands in slot 6 of the grown table.
  EXPECT_EQ(capacities, (std::vector<int32_t>{1, 3, 3, 6, 6, 6, 10}));
  EXPECT_EQ(table.Count(), 7);

  // A freed slot is reused first; an occupied slot in a run is skipped.
  table.Unregister(objects[2]);
  EXPECT_EQ(objects[2]->gcSlot, -1);
  EXPECT_EQ(table.Register(objects[2]), 2);
  objects[2]->gcSlot = 2;
  table.Unregister(objects[4]);
  QZObjectBase* squatter = new QZObjectBase(0, kValueUnset);
  table.Register(squatter);  // takes slot 4 from its run
  table.Unregister(objects[1]);
  table.ResetFreeRuns(3);    // a run that starts on occupied slots 3..6
  EXPECT_EQ(table.Register(objects[4]), 7);
  for (QZObjectBase* o : objects) o->gcSlot = -1;
  delete squatter;
  for (QZObjectBase* o : objects) delete o;
}

// ---------------------------------------------------------- weak references

TEST_F(ObjectModelTest, WeakReferencesGrowByOneAndAreClearedWhenTheTargetGoes) {
  QZObjectBase* target = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  QZObjectBase* other = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  CWeakRef* refs[3] = {new CWeakRef(), new CWeakRef(), new CWeakRef()};
  for (int i = 0; i < 3; ++i) {
    refs[i]->SetTarget(target);
    target->AddWeakRef(refs[i]);
    EXPECT_EQ(target->weakRefCount, static_cast<uint32_t>(i + 1));
  }
  EXPECT_STREQ(refs[0]->className, "WeakRef");
  // Pointing at a second object leaves the first one's list.
  refs[0]->SetTarget(other);
  other->AddWeakRef(refs[0]);
  EXPECT_EQ(target->weakRefCount, 2u);
  for (uint32_t i = 0; i < target->weakRefCount; ++i) EXPECT_NE(target->weakRefs[i], refs[0]);

  target->Release(false);
  EXPECT_EQ(refs[1]->target, nullptr);
  EXPECT_EQ(refs[2]->target, nullptr);
  EXPECT_EQ(refs[0]->target, other);
  // A weak reference that goes first leaves its target's list.
  refs[0]->Release(false);
  EXPECT_EQ(other->weakRefCount, 0u);
}

TEST_F(ObjectModelTest, DeletingARegisteredObjectLeavesNothingBehind) {
  QZObjectBase* s = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  global->AddObject("held", s);  // enters s in generation 0's remembered set
  RValue undefined = Undef();
  global->AddRValue("held", &undefined);  // it stays there
  const int32_t slot = s->gcSlot;
  ASSERT_NE(s->flags & kObjFlagRemembered, 0);
  delete s;
  EXPECT_EQ(g_GCObjectTable.At(slot), nullptr);
  EXPECT_EQ(GC_GetGeneration(0)->rememberedSet->FindCell(s), nullptr);
  GC_Update(0);  // the collector must not touch the deleted object
  GC_Collect();
}

}  // namespace
