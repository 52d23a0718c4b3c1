/*
 * Exercises the value layer by building small values, running one operation on them and comparing
 * reference counts, collector events, flags or raw bytes with expectations worked out by hand. The
 * helpers at the top build values and tear them down again; arrays need a teardown of their own
 * because deleting the holder, not dropping a count, is what ends them. A spy registered as the
 * collector's observer records barriers and unreferenced notes while it is in scope. The second
 * half writes values to a buffer and reads them back, then feeds the reader damaged, cut, too deep
 * and endless streams. Several tests change global switches or stamps, which later tests share, so
 * they put them back.
 */
#include "core/rvalue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <thread>
#include <vector>

#include "core/array.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "corelib/buffer.h"

namespace {

// ------------------------------------------------------------------- helpers

RValue Number(double d) {
  // The braces zero the flags word. The value constructors leave flags as they find them, so
  // without this a helper would hand out whatever was on the stack.
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}

RValue Undefined() {
  RValue v{};
  v.kind = kValueUndefined;
  return v;
}

RValue String(const char* text) {
  RValue v{};
  RValue_CreateString(&v, text);
  return v;
}

RValue ObjectValue(QZObjectBase* object, uint32_t kind = kValueStruct) {
  // The fields are set by hand, so no barrier runs and nothing is counted. The caller still owns
  // the object and must delete it.
  RValue v{};
  v.obj = object;
  v.kind = kind;
  return v;
}

// An array value holding copies of the given values (its own reference count 1).
RValue Array(std::initializer_list<RValue> elements) {
  // With an empty list no block is allocated and items stays as Array_Create left it. Elements are
  // copy-constructed, so a string passed in gains a reference and the caller still has to free its
  // own value.
  RefCountedArray* array = Array_Create();
  const int32_t n = static_cast<int32_t>(elements.size());
  if (n > 0) array->items = static_cast<RValue*>(MEM_ALLOC(n * sizeof(RValue), true));
  array->length = array->capacity = n;
  int32_t i = 0;
  for (const RValue& e : elements) RValue_CopyConstruct(&array->items[i++], &e);
  // The new value takes over the count the array was created with. Copy-constructing it here would
  // add a second reference that nobody releases.
  RValue v{};
  v.arr = array;
  v.kind = kValueArray;
  return v;
}

// Arrays belong to the collector; tests delete the holders of the trees they
// made (no sharing between branches).
// The parent goes first: its destructor releases its elements, which must still
// be alive.
void DeleteArrayTree(RefCountedArray* array) {
  if (array == nullptr) return;
  // The children are noted before the delete because the items can't be read once the holder is
  // gone. An array that contains itself is left out of the list, or it would be deleted twice.
  std::vector<RefCountedArray*> children;
  for (int32_t i = 0; i < array->length; ++i) {
    RValue& e = array->items[i];
    if ((e.kind & kKindWordMask) == kValueArray && e.arr != array) children.push_back(e.arr);
  }
  delete array->owner;
  for (RefCountedArray* child : children) DeleteArrayTree(child);
}

// Arrays are taken down through their holders whatever their count says, so another value that
// still points into the tree dangles afterwards. Other kinds just drop their reference. The value
// ends as undefined, leaving no stale pointer in it.
void FreeValueTree(RValue* v) {
  if ((v->kind & kKindWordMask) == kValueArray) {
    DeleteArrayTree(v->arr);
  } else {
    RValue_Free(v);
  }
  *v = Undefined();
}

int32_t Count(const RefCountedString* s) { return s->refCount.load(); }

// Records what the value layer tells the collector.
struct GCEvent {
  enum Kind { Barrier, Unreferenced } kind;
  QZObjectBase* container;
  QZObjectBase* target;
  // Lets a whole vector of events be compared at once, so the tests check number and order of
  // events as well as their contents.
  bool operator==(const GCEvent& o) const {
    return kind == o.kind && container == o.container && target == o.target;
  }
};

// The observer takes plain function pointers, so the spy passes itself as the user pointer and the
// callbacks cast it back. The collector is given the address of a member, so a spy must stay where
// it was built while it is registered.
class GCSpy {
 public:
  GCSpy() {
    m_observer.user = this;
    m_observer.writeBarrier = [](void* user, QZObjectBase* c, QZObjectBase* t) {
      static_cast<GCSpy*>(user)->events.push_back({GCEvent::Barrier, c, t});
    };
    m_observer.noteUnreferenced = [](void* user, QZObjectBase* o) {
      static_cast<GCSpy*>(user)->events.push_back({GCEvent::Unreferenced, nullptr, o});
    };
    GC_SetObserver(&m_observer);
  }
  // Registers no observer at all instead of the previous one, so spies can't be nested: the inner
  // one's end would silence the outer one.
  ~GCSpy() { GC_SetObserver(nullptr); }
  std::vector<GCEvent> events;

 private:
  GCObserver m_observer;
};

// ------------------------------------------------------------ layout, kinds

TEST(RValueLayout, KindSetsMatchTheirKinds) {
  EXPECT_TRUE(RValue_KindInSet(kValueString, kKindSetCounted));
  EXPECT_TRUE(RValue_KindInSet(kValueArray, kKindSetCounted));
  EXPECT_TRUE(RValue_KindInSet(kValueStruct, kKindSetCounted));
  // An accessor is object-like but not counted. Code that picks the wrong one of these two sets
  // would either skip accessors or treat them as something with a reference to drop.
  EXPECT_FALSE(RValue_KindInSet(kValueAccessor, kKindSetCounted));
  EXPECT_TRUE(RValue_KindInSet(kValueAccessor, kKindSetObjectLike));
  EXPECT_FALSE(RValue_KindInSet(kValueString, kKindSetObjectLike));
  for (uint32_t k : {kValueNumber, kValueInt32, kValueInt64, kValueBool}) {
    EXPECT_TRUE(RValue_KindInSet(k, kKindSetNumeric)) << k;
  }
  EXPECT_FALSE(RValue_KindInSet(kValueUnset, kKindSetCounted));
  // ds container marks in the high byte do not change the kind.
  EXPECT_TRUE(RValue_KindInSet(0x80000000u | kValueString, kKindSetCounted));
}

TEST(RValueNames, KindNamesCoverEveryKind) {
  struct Case {
    uint32_t kindWord;
    const char* name;
  } cases[] = {
      {kValueNumber, "number"},    {kValueString, "string"},  {kValueArray, "array"},
      {kValuePtr, "ptr"},          {kValueVec3, "vec3"},      {kValueUndefined, "undefined"},
      {kValueStruct, "struct"},    {kValueInt32, "int32"},    {kValueVec4, "vec4"},
      {kValueVec44, "vec44"},      {kValueInt64, "int64"},    {kValueAccessor, "accessor"},
      {kValueNull, "null"},        {kValueBool, "bool"},      {kValueIterator, "iterator"},
      {kValueRef, "ref"},          {kValueUnset, "unknown"},  {16, "unknown"},
      {0x40000000u | kValueNumber, "number"},
  };
  for (const Case& c : cases) {
    RValue v{};
    v.kind = c.kindWord;
    EXPECT_STREQ(RValue_KindName(&v), c.name) << std::hex << c.kindWord;
    // The kind is the low 24 bits of the word. The last row, 0x40000000 over the number kind (0),
    // must therefore give 0 again and the name "number".
    EXPECT_EQ(RValue_GetKind(&v), static_cast<int32_t>(c.kindWord & 0xFFFFFF));
  }
}

TEST(RValueNames, StructHoldingAMethodIsNamedMethod) {
  RValue method{}, plain{};
  RValue_NewMethodObject(&method);
  RValue_NewStruct(&plain);
  EXPECT_STREQ(RValue_KindName(&method), "method");
  EXPECT_STREQ(RValue_KindName(&plain), "struct");
  EXPECT_EQ(method.obj->kind, kObjKindMethod);
  EXPECT_EQ(plain.obj->kind, kObjKindStruct);
  delete method.obj;
  delete plain.obj;
}

TEST(RValueNames, NewStructIsAnExtensibleEmptyStructSizedForInstanceVariables) {
  QZObjectBase_FreeRecycleLists();  // a recycled struct keeps its map
  // The count becomes the member hint of new structs, 12 here, and nothing more: no map exists
  // until a member is stored. It is global, so it goes back to 0 below.
  g_InstanceVariableCount = 12;
  RValue v{};
  v.flags = 0x7;
  RValue_NewStruct(&v);
  EXPECT_EQ(v.kind, kValueStruct);
  EXPECT_EQ(v.flags, 0x7u);  // constructors leave the flags word alone
  ASSERT_NE(v.obj, nullptr);
  EXPECT_EQ(v.obj->memberHint, 12u);
  EXPECT_EQ(v.obj->flags, kObjFlagExtensible);
  EXPECT_EQ(v.obj->members, nullptr);
  EXPECT_EQ(v.obj->defaultMemberKind, kValueUnset);
  g_InstanceVariableCount = 0;
  delete v.obj;
}

TEST(RValueNames, ReferenceKindLookupsAreExactAndCaseSensitive) {
  // An unknown name gives -1. The next three lines reach it by a difference in case, by a name cut
  // one letter short and by null, so neither a prefix match nor a string compare on null would
  // pass.
  EXPECT_EQ(RefKind_FromName("ds_map"), 0x2000002);
  EXPECT_EQ(RefKind_FromName("DS_MAP"), -1);
  EXPECT_EQ(RefKind_FromName("ds_ma"), -1);
  EXPECT_EQ(RefKind_FromName(nullptr), -1);
  EXPECT_STREQ(RefKind_GetName(0x7000000), "unknown");
  EXPECT_STREQ(RefKind_GetName(0x8000001), "buffer");
  EXPECT_STREQ(RefKind_GetName(0x100000d), "tileset");
  const char* names[] = {"instance", "ds_list", "ds_map", "ds_grid", "ds_queue", "ds_stack", "ds_priority",
                         "object", "sprite", "sound", "room", "path", "script", "font", "timeline", "shader",
                         "sequence", "animcurve", "particle_system_resource", "dbgref",
                         "particle_system_instance", "particle_emitter", "particle_type", "buffer",
                         "vertex_buffer", "vertex_format", "surface", "time_source", "layer", "flexpanel",
                         "tilemap", "tileset"};
  std::vector<int32_t> ids;
  for (const char* name : names) {
    const int32_t id = RefKind_FromName(name);
    ASSERT_NE(id, -1) << name;
    EXPECT_STREQ(RefKind_GetName(id), name);
    for (int32_t seen : ids) EXPECT_NE(seen, id) << name;
    ids.push_back(id);
  }
}

TEST(RValueNames, AssetConstantsBecomeTypedReferences) {
  struct Case {
    uint32_t type;
    uint32_t index;
    int64_t refKind;
  } cases[] = {
      {14, 5, 0x4000001},         // instance
      {15, 2, 0x4000004},         // particle system instance
      {1, 7, 0x1000001},          // sprite
      {0, 0, 0x1000000},          // object
      {13, 0xFFFFFF, 0x100000d},  // tileset, largest index
  };
  for (const Case& c : cases) {
    RValue v{};
    // The constant packs the type in the top byte and the index in the low 24 bits; the reference
    // holds its kind in the upper 32 bits and the index in the lower. Type 14 with index 5 is
    // 0x0E000005 and becomes 0x0400000100000005.
    RValue_FromAssetConstant(&v, static_cast<int32_t>((c.type << 24) | c.index));
    EXPECT_EQ(v.kind, kValueRef);
    EXPECT_EQ(v.i64, (c.refKind << 32) | c.index) << c.type;
  }
}

TEST(RValueConstruction, ScalarConstructorsSetPayloadAndKindOnly) {
  RValue v{};
  v.flags = 0x5;
  RValue_FromBool(&v, true);
  EXPECT_EQ(v.kind, kValueBool);
  // A bool keeps its payload as a double, so true reads as 1.0 through the real field and not
  // through i32.
  EXPECT_EQ(v.real, 1.0);
  RValue_FromInt32(&v, -3);
  EXPECT_EQ(v.kind, kValueInt32);
  // Only the 32-bit field is compared. The test says nothing about the upper half of the payload
  // after an int32 is stored, so code shouldn't read i64 from one.
  EXPECT_EQ(v.i32, -3);
  RValue_FromInt64(&v, INT64_MIN);
  EXPECT_EQ(v.i64, INT64_MIN);
  RValue_FromIntAsReal(&v, 7);
  EXPECT_EQ(v.kind, kValueNumber);
  EXPECT_EQ(v.real, 7.0);
  RValue_MakeUnset(&v);
  EXPECT_EQ(v.kind, kValueUnset);
  EXPECT_EQ(v.i64, 0);
  EXPECT_EQ(v.flags, 0x5u);
}

// --------------------------------------------------------------- strings

TEST(RValueStrings, CreatedStringOwnsACopyOfItsText) {
  char source[] = "hello";
  RValue v = String(source);
  // If the record only pointed at the caller's array, this write would show up as "jello" in the
  // check below.
  source[0] = 'j';
  ASSERT_NE(v.str, nullptr);
  EXPECT_STREQ(v.str->text, "hello");
  EXPECT_EQ(v.str->Length(), 5u);
  EXPECT_FALSE(v.str->IsStatic());
  EXPECT_EQ(Count(v.str), 1);
  EXPECT_STREQ(RValue_GetStringOrEmpty(&v), "hello");
  RValue_Free(&v);  // frees record and text (the leak checker sees it otherwise)
  EXPECT_EQ(v.str, nullptr);
}

TEST(RValueStrings, StaticTextSurvivesTheLastRelease) {
  // The text sits on the heap so that a wrong release would really free it and be noticed; with a
  // literal the mistake could look different. The static bit lives in the length word, which is
  // why length and Length() differ below.
  char* text = static_cast<char*>(MEM_ALLOC(4, false));
  std::memcpy(text, "abc", 4);
  RValue v{};
  RValue_SetStaticString(&v, text);
  EXPECT_EQ(v.str->text, text);
  EXPECT_EQ(v.str->length, 3u | RefCountedString::kStaticBit);
  EXPECT_EQ(v.str->Length(), 3u);
  RValue copy{};
  RValue_CopyConstruct(&copy, &v);
  EXPECT_EQ(Count(v.str), 2);
  RValue_Free(&copy);
  RValue_Free(&v);
  EXPECT_STREQ(text, "abc");  // still ours: reading freed text would trip the sanitizer
  MEM_FREE(text);
}

TEST(RValueStrings, NullTextGivesAStringWithoutText) {
  RValue v = String(nullptr);
  EXPECT_EQ(v.kind, kValueString);
  ASSERT_NE(v.str, nullptr);
  EXPECT_EQ(v.str->text, nullptr);
  EXPECT_EQ(v.str->length, 0u);
  // Compared by pointer: a record without text, a string value without a record and a value of
  // another kind all give the one shared String_Empty, so callers needn't check for null.
  EXPECT_EQ(RValue_GetStringOrEmpty(&v), String_Empty);
  RValue_Free(&v);
  RValue none{};
  none.kind = kValueString;
  EXPECT_EQ(RValue_GetStringOrEmpty(&none), String_Empty);
  RValue number = Number(1);
  EXPECT_EQ(RValue_GetStringOrEmpty(&number), String_Empty);
}

TEST(RValueStrings, RecordCopyHoldsItsOwnReference) {
  static const char kStatic[] = "fixed";
  RValue original{};
  RValue_SetStaticString(&original, kStatic);
  original.str->AddRef();  // shared by someone else too: count 2
  RValue copy = Number(0);
  // Nonzero flags are set first because the record copy clears them, unlike the plain
  // constructors, which leave the flags word alone.
  copy.flags = 0x7;
  RValue_SetStringRecordCopy(&copy, original.str);
  EXPECT_EQ(copy.flags, 0u);
  EXPECT_NE(copy.str, original.str);
  EXPECT_EQ(copy.str->text, kStatic);
  EXPECT_EQ(copy.str->length, original.str->length);
  // The copy starts at 1 although the source stands at 2. Had the count been copied with the rest,
  // the release below would leave the record behind with nobody holding it.
  EXPECT_EQ(Count(copy.str), 1);
  RValue_Free(&copy);
  original.str->Release();
  RValue_Free(&original);

  // Heap text is copied, so the two records never free the same text.
  RValue heap = String("heap");
  RValue heapCopy{};
  RValue_SetStringRecordCopy(&heapCopy, heap.str);
  EXPECT_NE(heapCopy.str->text, heap.str->text);
  EXPECT_STREQ(heapCopy.str->text, "heap");
  RValue_Free(&heap);
  EXPECT_STREQ(heapCopy.str->text, "heap");
  // Copying the record the value itself holds.
  RValue_SetStringRecordCopy(&heapCopy, heapCopy.str);
  // Here source and destination are the same record, so the text has to be copied before the old
  // record is released. The other order would read freed memory.
  EXPECT_STREQ(heapCopy.str->text, "heap");
  RValue_Free(&heapCopy);
}

TEST(RValueStrings, SetStringReleasesTheOldString) {
  RValue keeper = String("old");
  // The keeper holds a reference of its own, so its record outlives the one v drops and the count
  // can still be read: 1, then 2 after the copy, then 1 again.
  RValue v{};
  RValue_CopyConstruct(&v, &keeper);
  EXPECT_EQ(Count(keeper.str), 2);
  RValue_SetString(&v, "new");
  EXPECT_EQ(Count(keeper.str), 1);
  EXPECT_STREQ(v.str->text, "new");
  RValue_SetReal(&v, 2);
  EXPECT_EQ(v.kind, kValueNumber);
  RValue_Free(&keeper);
}

// Worker threads add and drop references to strings they were handed.
TEST(RValueStrings, ConcurrentCopiesAndReleasesKeepTheCountExact) {
  RValue shared = String("shared between threads");
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&shared] {
      RValue held[4];
      for (int i = 0; i < kRounds; ++i) {
        RValue& slot = held[i % 4];
        // Rounds 0 to 3 fill slots that hold nothing yet. From round 4 on the slot still holds the
        // copy made four rounds earlier, which has to be released first because copy construction
        // overwrites without looking.
        if (i >= 4) RValue_Free(&slot);
        RValue_CopyConstruct(&slot, &shared);
      }
      for (RValue& slot : held) RValue_Free(&slot);
    });
  }
  for (std::thread& t : threads) t.join();
  // All 160,000 copies (8 threads times 20,000 rounds) have been released by now, leaving the
  // reference of the main thread. A single lost increment or decrement would show as another
  // number or as a record freed too early.
  EXPECT_EQ(Count(shared.str), 1);
  RValue_Free(&shared);
}

// ------------------------------------------------------------- assignment

class RValueAssignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Array counts move only while copy-on-write is on, and the table test expects them to. The
    // token is nonzero so that an array taking it over can be told from one without an owner,
    // which has 0.
    g_ArrayCopyOnWrite = true;
    g_ArrayOwnerToken = 77;
    stringA = String("a");
    stringB = String("b");
    array = Array({});
    structObj = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
    accessorObj = QZObjectBase::Alloc(3, kValueUnset, kObjKindAccessor);
    context = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  }
  void TearDown() override {
    RValue_Free(&stringA);
    RValue_Free(&stringB);
    DeleteArrayTree(array.arr);
    delete structObj;
    delete accessorObj;
    delete context;
    g_ArrayOwnerToken = 0;
  }

  enum Slot { kNumber, kStringA, kStringB, kArray, kStruct, kNullStruct, kAccessor, kUndefined };

  // A value of the slot's kind holding its own reference (as a variable would).
  RValue Make(Slot slot) {
    RValue v{};
    switch (slot) {
      case kNumber: return Number(4);
      case kStringA: RValue_CopyConstruct(&v, &stringA); return v;
      case kStringB: RValue_CopyConstruct(&v, &stringB); return v;
      case kArray: RValue_CopyConstruct(&v, &array); return v;
      // Objects carry no reference count, so a plain pointer is enough and no barrier runs.
      // Strings and arrays above go through copy construction because the assignment will release
      // what they hold.
      case kStruct: return ObjectValue(structObj);
      case kNullStruct: return ObjectValue(nullptr);
      case kAccessor: return ObjectValue(accessorObj, kValueAccessor);
      case kUndefined: return Undefined();
    }
    return v;
  }

  RValue stringA{}, stringB{}, array{};
  QZObjectBase* structObj = nullptr;
  QZObjectBase* accessorObj = nullptr;
  QZObjectBase* context = nullptr;
};

// The table fixes the rules for telling the collector. Storing an array or a non-null struct runs
// the barrier. Only undefined over an array, struct or accessor notes the old object; a number or
// string over the same object is silent.
TEST_F(RValueAssignTest, ReleasesOldAddsNewAndTellsTheCollector) {
  enum Expect { kNone, kBarrierArray, kBarrierStruct, kNoteArray, kNoteStruct, kNoteAccessor };
  struct Case {
    const char* name;
    Slot dst, src;
    int deltaA, deltaB, deltaArray;
    Expect gc;
  } cases[] = {
      {"string over number", kNumber, kStringA, +1, 0, 0, kNone},
      {"number over string", kStringA, kNumber, -1, 0, 0, kNone},
      {"string over other string", kStringA, kStringB, -1, +1, 0, kNone},
      {"undefined over string", kStringA, kUndefined, -1, 0, 0, kNone},
      {"array over number", kNumber, kArray, 0, 0, +1, kBarrierArray},
      {"undefined over array", kArray, kUndefined, 0, 0, -1, kNoteArray},
      {"number over array", kArray, kNumber, 0, 0, -1, kNone},
      {"struct over number", kNumber, kStruct, 0, 0, 0, kBarrierStruct},
      {"undefined over struct", kStruct, kUndefined, 0, 0, 0, kNoteStruct},
      {"number over struct", kStruct, kNumber, 0, 0, 0, kNone},
      {"undefined over accessor", kAccessor, kUndefined, 0, 0, 0, kNoteAccessor},
      {"undefined over null struct", kNullStruct, kUndefined, 0, 0, 0, kNone},
      {"null struct over number", kNumber, kNullStruct, 0, 0, 0, kNone},
      {"string over array", kArray, kStringB, 0, +1, -1, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RValue dst = Make(c.dst);
    RValue src = Make(c.src);
    // Taken after both values exist, so their own references are already in. For "string over
    // other string" A goes from 2 to 1 and B from 2 to 3, hence -1 and +1.
    const int a0 = Count(stringA.str), b0 = Count(stringB.str), r0 = array.arr->refCount;
    GC_PushContext(context);
    std::vector<GCEvent> seen;
    {
      // The spy lives only around the assignment. Building the values above copies arrays, which
      // runs a barrier too, and that event must not land in the list.
      GCSpy spy;
      RValue_Assign(&dst, &src);
      seen = spy.events;
    }
    GC_PopContexts(1);
    EXPECT_EQ(Count(stringA.str) - a0, c.deltaA);
    EXPECT_EQ(Count(stringB.str) - b0, c.deltaB);
    EXPECT_EQ(array.arr->refCount - r0, c.deltaArray);
    EXPECT_EQ(dst.kind, src.kind);
    EXPECT_EQ(dst.i64, src.i64);

    std::vector<GCEvent> expected;
    switch (c.gc) {
      case kNone: break;
      // The barrier's container is the top of the context stack, pushed just before the
      // assignment. Notes carry no container, so the spy records null there. For arrays the
      // collector is handed the holder object, not the array itself.
      case kBarrierArray: expected.push_back({GCEvent::Barrier, context, array.arr->owner}); break;
      case kBarrierStruct: expected.push_back({GCEvent::Barrier, context, structObj}); break;
      case kNoteArray: expected.push_back({GCEvent::Unreferenced, nullptr, array.arr->owner}); break;
      case kNoteStruct: expected.push_back({GCEvent::Unreferenced, nullptr, structObj}); break;
      case kNoteAccessor: expected.push_back({GCEvent::Unreferenced, nullptr, accessorObj}); break;
    }
    EXPECT_EQ(seen, expected);
    // After the assignment both values hold a reference of their own, so both are released;
    // otherwise the fixture's counts would drift from one row to the next.
    RValue_FreeIfCounted(&dst);
    RValue_FreeIfCounted(&src);
  }
}

TEST_F(RValueAssignTest, SelfAssignmentChangesNothing) {
  for (Slot slot : {kStringA, kArray, kStruct}) {
    RValue v = Make(slot);
    const int a0 = Count(stringA.str), r0 = array.arr->refCount;
    GCSpy spy;
    // An assignment that released first and copied afterwards could free the value it is about to
    // copy. It must also stay silent towards the collector, as nothing new was stored.
    RValue_Assign(&v, &v);
    EXPECT_EQ(Count(stringA.str), a0);
    EXPECT_EQ(array.arr->refCount, r0);
    EXPECT_TRUE(spy.events.empty());
    RValue_FreeIfCounted(&v);
  }
}

TEST_F(RValueAssignTest, CopiedArrayTakesTheCurrentOwnerTokenWhenUnowned) {
  // Token 0 marks the array as unowned. The copy then stamps it with the current token, 77 from
  // the fixture, while releasing a value later under token 88 leaves that stamp alone.
  array.arr->ownerToken = 0;
  RValue v{};
  RValue_CopyConstruct(&v, &array);
  EXPECT_EQ(array.arr->ownerToken, 77);
  g_ArrayOwnerToken = 88;
  RValue_Free(&v);
  EXPECT_EQ(array.arr->ownerToken, 77);  // already owned
}

TEST_F(RValueAssignTest, WithCopyOnWriteOffArraysHoldNoCount) {
  g_ArrayCopyOnWrite = false;
  const int r0 = array.arr->refCount;
  RValue v{};
  GCSpy spy;
  RValue_CopyConstruct(&v, &array);
  // Releasing sends no event, so the single event checked below comes from the copy. The count
  // stays put in both directions, which keeps copy and release balanced while the switch is off.
  RValue_Free(&v);
  EXPECT_EQ(array.arr->refCount, r0);
  // The collector is still told about the new reference (no context pushed).
  ASSERT_EQ(spy.events.size(), 1u);
  EXPECT_EQ(spy.events[0], (GCEvent{GCEvent::Barrier, nullptr, array.arr->owner}));
  g_ArrayCopyOnWrite = true;
}

TEST_F(RValueAssignTest, SetObjectReleasesAndRunsTheBarrierWithTheContextTop) {
  RValue v = Make(kStringA);
  const int a0 = Count(stringA.str);
  GC_PushContext(context);
  GCSpy spy;
  RValue_SetObject(&v, structObj);
  GC_PopContexts(1);
  EXPECT_EQ(Count(stringA.str), a0 - 1);
  EXPECT_EQ(v.kind, kValueStruct);
  EXPECT_EQ(v.obj, structObj);
  ASSERT_EQ(spy.events.size(), 1u);
  EXPECT_EQ(spy.events[0], (GCEvent{GCEvent::Barrier, context, structObj}));
}

TEST_F(RValueAssignTest, UnreferencedObjectsRaiseTheDirtyGeneration) {
  // The mark is global and notes only raise it, so whatever an earlier test left has to go before
  // 2 can be expected, and it is cleared again at the end.
  GC_ClearDirtyGeneration();
  structObj->generation = 2;
  RValue v = Make(kStruct);
  RValue undefined = Undefined();
  RValue_Assign(&v, &undefined);
  EXPECT_EQ(GC_DirtyGeneration(), 2);
  accessorObj->generation = 1;
  RValue w = Make(kAccessor);
  RValue_Assign(&w, &undefined);
  EXPECT_EQ(GC_DirtyGeneration(), 2);  // the highest one stays
  GC_ClearDirtyGeneration();
}

TEST(RValueGC, ContextStackPopsNeverBelowEmpty) {
  QZObjectBase* a = QZObjectBase::Alloc(0, kValueUnset, 0);
  QZObjectBase* b = QZObjectBase::Alloc(0, kValueUnset, 0);
  EXPECT_EQ(GC_GetContextTop(), nullptr);
  GC_PushContext(a);
  GC_PushContext(b);
  EXPECT_EQ(GC_GetContextTop(), b);
  GC_PopContexts(1);
  EXPECT_EQ(GC_GetContextTop(), a);
  // One entry is left and five are popped; the depth stops at 0 instead of going to -4, so the
  // next push lands in the first place again.
  GC_PopContexts(5);
  EXPECT_EQ(GC_GetContextTop(), nullptr);
  EXPECT_EQ(GC_ContextDepth(), 0);
  delete a;
  delete b;
}

// Owned pointers are deleted through their virtual destructor.
struct DeleteProbe : CInstanceBase {
  // The count lives outside the probe, since the probe itself is gone by the time the test looks.
  explicit DeleteProbe(int* counter) : deleted(counter) {}
  ~DeleteProbe() override { ++*deleted; }
  int* deleted;
};

TEST(RValueRelease, OwnedPointerIsDeletedOnlyWhenFlagged) {
  int deleted = 0;
  DeleteProbe* owned = new DeleteProbe(&deleted);
  RValue v{};
  v.ptr = owned;
  v.kind = kValuePtr;
  v.flags = kRValueFlagOwnedPtr;
  RValue_Free(&v);
  EXPECT_EQ(deleted, 1);
  RValue_Free(&v);  // the pointer was cleared: no second delete
  EXPECT_EQ(deleted, 1);

  // Lives on the stack, so a mistaken delete would be an invalid free. Its destructor still bumps
  // the counter at the end of the test, after the last check, and the counter was declared first
  // so it is still there.
  DeleteProbe borrowed(&deleted);
  RValue w{};
  w.ptr = &borrowed;
  w.kind = kValuePtr;
  RValue_Free(&w);
  EXPECT_EQ(deleted, 1);
}

TEST(RValueRelease, FlagsThatHoldAMarkOrAStampDeleteNothing) {
  // A value marked as a container keeps the mark's generation in its flags;
  // generation 8 sets the owned bit.
  int deleted = 0;
  DeleteProbe* probe = new DeleteProbe(&deleted);
  RValue marked{};
  marked.ptr = probe;
  // The mark in the high byte changes what the flags mean: 8 is a generation here, not ownership.
  // The release has to look at the whole kind word before it trusts the owned bit, because the
  // masked kind is still a pointer.
  marked.kind = kValuePtr | 0x40000000u;
  marked.flags = 8;
  RValue_Free(&marked);
  EXPECT_EQ(deleted, 0);
  delete probe;

  // An element pointer handed out for a write (a[i][j] = v) carries the
  // stamp that moves on as blocks move: at every stamp, releasing it must
  // leave the element alone.
  const uint32_t savedStamp = g_ArrayPointerStamp;
  g_ArrayPointerStamp = 0;
  RValue outer{};
  outer.kind = kValueArray;
  outer.arr = Array_Create();
  for (int32_t i = 0; i < 40; ++i) {
    RValue element{};
    ASSERT_TRUE(Array_IndexValue(&element, &outer, nullptr, i, true, true));  // grows: the block moves
    ASSERT_EQ(element.kind, kValuePtr);
    RValue_Free(&element);
    // Index i lay one past the end before the call, so the array found there was made by the
    // access itself. The released element only pointed at it.
    ASSERT_EQ(RValue_GetKind(&outer.arr->items[i]), kValueArray) << "stamp " << g_ArrayPointerStamp;
  }
  g_ArrayPointerStamp = savedStamp;
  RValue_Free(&outer);
}

// ------------------------------------------------------------- binary form

std::vector<uint8_t> Bytes(const IBuffer& b) { return std::vector<uint8_t>(b.m_data, b.m_data + b.m_usedSize); }

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  // Lowest byte first, built with shifts so it doesn't depend on the machine: 2 becomes 02 00 00
  // 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutF64(std::vector<uint8_t>& out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

// Reads `bytes` from a fixed buffer holding exactly them.
bool ReadBytes(const std::vector<uint8_t>& bytes, RValue* out, IBuffer** keep = nullptr) {
  // A fixed buffer of exactly this size can't grow or wrap, so any read past the given bytes has
  // to fail. Passing keep hands the buffer to the caller, who then deletes it.
  IBuffer* b = new IBuffer(static_cast<uint32_t>(bytes.size()), buffer_fixed, 1);
  if (!bytes.empty()) std::memcpy(b->m_data, bytes.data(), bytes.size());
  const bool ok = RValue_ReadFromBuffer(out, b);
  if (keep != nullptr) {
    *keep = b;
  } else {
    delete b;
  }
  return ok;
}

bool SameValue(const RValue& a, const RValue& b) {
  // The whole kind word is compared, marks included. Then the payload decides: strings by text, so
  // a missing text equals an empty one, arrays element by element, and NaN counts as equal to NaN.
  // Kinds that fall to the default, structs among them, are equal by kind alone.
  if (a.kind != b.kind) return false;
  switch (a.kind & kKindWordMask) {
    case kValueString:
      return std::strcmp(RValue_GetStringOrEmpty(&a), RValue_GetStringOrEmpty(&b)) == 0;
    case kValueArray:
      if (a.arr->length != b.arr->length) return false;
      for (int32_t i = 0; i < a.arr->length; ++i) {
        if (!SameValue(a.arr->items[i], b.arr->items[i])) return false;
      }
      return true;
    case kValueNumber:
    case kValueBool:
      return a.real == b.real || (std::isnan(a.real) && std::isnan(b.real));
    case kValueInt32: return a.i32 == b.i32;
    case kValuePtr:
    case kValueInt64:
    case kValueRef: return a.i64 == b.i64;
    default: return true;
  }
}

TEST(RValueBinary, ArrayOfNumberStringUndefinedHasTheDocumentedBytes) {
  RValue one = Number(1), a = String("a"), undefined = Undefined();
  RValue array = Array({one, a, undefined});
  IBuffer buffer(0, buffer_grow, 1);
  ASSERT_TRUE(RValue_WriteToBuffer(&array, &buffer));

  std::vector<uint8_t> expected;
  // An array is its kind, its count and then each element as a kind word with its payload. That
  // gives 8 bytes of header, 12 for the number, 6 for "a" with its terminator and 4 for undefined,
  // which has no payload: 30 in all.
  PutU32(expected, 2);
  PutU32(expected, 3);
  PutU32(expected, 0);
  PutF64(expected, 1.0);
  PutU32(expected, 1);
  expected.push_back('a');
  expected.push_back(0);
  PutU32(expected, 5);
  EXPECT_EQ(Bytes(buffer), expected);

  buffer.Seek(0, 0);
  RValue back{};
  ASSERT_TRUE(RValue_ReadFromBuffer(&back, &buffer));
  EXPECT_TRUE(SameValue(back, array));
  EXPECT_EQ(back.arr->capacity, 3);
  EXPECT_EQ(back.arr->refCount, 1);
  EXPECT_EQ(Count(back.arr->items[1].str), 1);
  // The reader must stop exactly at the end of the value, since values are written back to back
  // and the next one starts at the cursor.
  EXPECT_EQ(buffer.m_cursor, buffer.m_usedSize);
  FreeValueTree(&back);
  FreeValueTree(&array);
  RValue_Free(&a);
}

TEST(RValueBinary, EveryKindRoundTrips) {
  RValue values[10] = {};
  RValue_FromReal(&values[0], -2.5);
  RValue_FromBool(&values[1], true);
  RValue_FromInt32(&values[2], -123456);
  RValue_FromInt64(&values[3], INT64_MIN + 5);
  RValue_FromAssetConstant(&values[4], (14 << 24) | 99);
  values[5].ptr = &values[0];
  values[5].kind = kValuePtr;
  RValue_CreateString(&values[6], "text with ü");
  values[7].kind = kValueUndefined;
  values[8].kind = kValueNull;
  RValue_MakeUnset(&values[9]);
  for (RValue& v : values) {
    IBuffer buffer(4, buffer_grow, 1);
    ASSERT_TRUE(RValue_WriteToBuffer(&v, &buffer));
    buffer.Seek(0, 0);
    RValue back{};
    // Besides proving that flags survive, 3 leaves the owned bit (8) clear. The pointer read back
    // aims at values[0] on the stack, and freeing it must not delete that.
    back.flags = 0x3;
    EXPECT_TRUE(RValue_ReadFromBuffer(&back, &buffer)) << RValue_KindName(&v);
    EXPECT_TRUE(SameValue(back, v)) << RValue_KindName(&v);
    EXPECT_EQ(back.flags, 0x3u);  // the flags word is not touched
    RValue_Free(&back);
  }
  RValue_Free(&values[6]);
}

TEST(RValueBinary, ObjectsComeBackAsNullStructsAndTextlessStringsAsControlFour) {
  QZObjectBase* object = QZObjectBase::Alloc(0, kValueUnset, 0);
  RValue s = ObjectValue(object);
  RValue textless{};
  textless.kind = kValueString;  // no record at all
  IBuffer buffer(0, buffer_grow, 1);
  ASSERT_TRUE(RValue_WriteToBuffer(&s, &buffer));
  ASSERT_TRUE(RValue_WriteToBuffer(&textless, &buffer));
  buffer.Seek(0, 0);
  RValue back{};
  ASSERT_TRUE(RValue_ReadFromBuffer(&back, &buffer));
  EXPECT_EQ(back.kind, kValueStruct);
  EXPECT_EQ(back.obj, nullptr);
  ASSERT_TRUE(RValue_ReadFromBuffer(&back, &buffer));
  // A string without text is written as the single character 4 and not as an empty string, so the
  // reader gets a real one-character string that has to be freed.
  EXPECT_STREQ(RValue_GetStringOrEmpty(&back), "\x04");
  RValue_Free(&back);
  delete object;
}

TEST(RValueBinary, ValuesFollowTheBufferAlignment) {
  RValue v = Array({Number(3), Number(4)});
  IBuffer buffer(0, buffer_grow, 8);
  // Starting at byte 1 forces padding before the first field. From byte 0 everything would sit 8
  // lower and end at 48. The reader has to start from the same offset, or it would take the
  // padding for the kind word.
  buffer.Seek(0, 1);
  ASSERT_TRUE(RValue_WriteToBuffer(&v, &buffer));
  // Every field starts on a multiple of 8: kind 8, count 16, element kinds 24 and
  // 40, doubles 32 and 48.
  EXPECT_EQ(buffer.m_usedSize, 56u);
  buffer.Seek(0, 1);
  RValue back{};
  ASSERT_TRUE(RValue_ReadFromBuffer(&back, &buffer));
  EXPECT_TRUE(SameValue(back, v));
  FreeValueTree(&back);
  FreeValueTree(&v);
}

// Nested arrays `depth` deep around a number.
RValue Nested(int depth) {
  RValue v = Number(1);
  for (int i = 0; i < depth; ++i) {
    RValue outer = Array({v});
    // The new outer array holds its own reference to v, so the loop gives up the one it had. Each
    // level then has a single holder, as the tree delete expects. The innermost number needs no
    // release.
    if ((v.kind & kKindWordMask) == kValueArray) RValue_Free(&v);
    v = outer;
  }
  return v;
}

std::vector<uint8_t> NestedBytes(int depth) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < depth; ++i) {
    // Each level adds 8 bytes, the array kind and a count of 1, and the number adds 12: depth 2
    // gives 28 bytes.
    PutU32(bytes, kValueArray);
    PutU32(bytes, 1);
  }
  PutU32(bytes, kValueNumber);
  PutF64(bytes, 1.0);
  return bytes;
}

TEST(RValueBinary, HardenedReaderRefusesMalformedInput) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  {
    std::vector<uint8_t> b;
    PutU32(b, kValueArray);
    PutU32(b, 0x7FFFFFFF);  // far more elements than bytes
    PutU32(b, kValueUndefined);
    cases.push_back({"huge array count", b});
  }
  {
    std::vector<uint8_t> b;
    PutU32(b, kValueArray);
    PutU32(b, 0xFFFFFFFF);
    cases.push_back({"negative array count", b});
  }
  {
    std::vector<uint8_t> b;
    PutU32(b, kValueArray);
    PutU32(b, 3);  // three 4-byte kind words need 12 bytes; 8 remain
    PutU32(b, kValueUndefined);
    PutU32(b, kValueUndefined);
    cases.push_back({"count beyond the remaining bytes", b});
  }
  // Kind 1 is a string, so 0x80000001 is a string with a container mark: accepted in memory,
  // refused in a stream. Eight more bytes follow each word, so the refusal can't come from running
  // short.
  for (uint32_t kind : {16u, 0xFFu, 0x1000000u, 0x80000001u, 0xFFFFFFFFu}) {
    std::vector<uint8_t> b;
    PutU32(b, kind);
    PutF64(b, 0);
    cases.push_back({"kind word out of range", b});
  }
  {
    std::vector<uint8_t> b;
    PutU32(b, kValueArray);
    PutU32(b, 2);
    PutU32(b, kValueString);
    b.push_back('x');
    b.push_back(0);
    // The string before it has already been read and is owned by the half-filled array when this
    // word is refused, so the failing path has something to clean up.
    PutU32(b, 16);  // a bad element after a good one
    cases.push_back({"bad element after a good one", b});
  }
  cases.push_back({"nesting deeper than the limit", NestedBytes(kValueMaxNestingDepth + 1)});
  {
    std::vector<uint8_t> b;
    PutU32(b, kValueArray);
    PutU32(b, 1);
    PutU32(b, kValueString);
    b.push_back('a');
    b.push_back('b');  // cut before the terminator
    cases.push_back({"last string without its terminator", b});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RValue v{};
    // Begins as a number so that the checks below prove the reader writes its result on failure
    // too, rather than leaving the old value standing.
    v.kind = kValueNumber;
    EXPECT_FALSE(ReadBytes(c.bytes, &v));
    EXPECT_EQ(v.kind, kValueUndefined);
    EXPECT_EQ(v.i64, 0);
  }
}

TEST(RValueBinary, EveryTruncationOfAValidStreamFailsCleanly) {
  RValue a = String("abc");
  RValue inner = Array({Number(2), a});
  RValue value = Array({inner, Number(7)});
  IBuffer buffer(0, buffer_grow, 1);
  ASSERT_TRUE(RValue_WriteToBuffer(&value, &buffer));
  const std::vector<uint8_t> full = Bytes(buffer);
  // The full stream has 48 bytes: 8 for the outer header, 8 for the inner one, 12 for 2, 8 for
  // "abc" and 12 for 7. The cuts run from 0 bytes, an empty buffer, to 47.
  for (size_t n = 0; n < full.size(); ++n) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + n);
    RValue v{};
    // The stream ends with a number, so every cut loses at least part of a field.
    EXPECT_FALSE(ReadBytes(cut, &v)) << n;
    EXPECT_EQ(v.kind, kValueUndefined) << n;
  }
  RValue back{};
  ASSERT_TRUE(ReadBytes(full, &back));
  EXPECT_TRUE(SameValue(back, value));
  FreeValueTree(&back);
  // Takes the inner array's holder along, so the local named inner must not be used or freed after
  // this. The string is different: its own reference is dropped below.
  FreeValueTree(&value);
  RValue_Free(&a);
}

TEST(RValueBinary, WriterRefusesKindWordsTheReaderRefuses) {
  for (uint32_t kind : {16u, 0x1000000u | kValueNumber, 0xFFFFFEu}) {
    SCOPED_TRACE(kind);
    RValue odd{};
    odd.kind = kind;
    RValue value = Array({Number(1), odd});
    IBuffer buffer(0, buffer_grow, 1);
    // Failure is reported but the writer doesn't stop in the middle. The count of 2 is already in
    // the stream, so two elements have to follow it or the reader would run off the end.
    EXPECT_FALSE(RValue_WriteToBuffer(&value, &buffer));
    // What was written still loads, with undefined in the refused value's place.
    RValue back{};
    ASSERT_TRUE(ReadBytes(Bytes(buffer), &back));
    ASSERT_EQ(back.arr->length, 2);
    EXPECT_EQ(back.arr->items[1].kind, kValueUndefined);
    FreeValueTree(&back);
    FreeValueTree(&value);
  }
}

TEST(RValueBinary, NestingUpToTheLimitIsReadAndWritten) {
  // Exactly the limit is accepted in both directions, while the case above with one level more is
  // refused, so together they pin the boundary.
  RValue deep = Nested(kValueMaxNestingDepth);
  IBuffer buffer(0, buffer_grow, 1);
  ASSERT_TRUE(RValue_WriteToBuffer(&deep, &buffer));
  EXPECT_EQ(Bytes(buffer), NestedBytes(kValueMaxNestingDepth));
  RValue back{};
  ASSERT_TRUE(ReadBytes(Bytes(buffer), &back));
  EXPECT_TRUE(SameValue(back, deep));
  FreeValueTree(&back);
  FreeValueTree(&deep);
}

TEST(RValueBinary, WriterStopsAtSelfContainingArrays) {
  RValue self = Array({Number(0)});
  // A plain struct copy, so no reference is added and no barrier runs. The array's count stays at
  // 1 although it holds itself, and the test ends it by deleting the holder.
  self.arr->items[0] = self;  // a[0] = a
  IBuffer buffer(0, buffer_grow, 1);
  EXPECT_FALSE(RValue_WriteToBuffer(&self, &buffer));
  // The stream stays readable: the array too deep is written as undefined.
  buffer.Seek(0, 0);
  RValue back{};
  ASSERT_TRUE(RValue_ReadFromBuffer(&back, &buffer));
  RValue* v = &back;
  int depth = 0;
  while ((v->kind & kKindWordMask) == kValueArray) {
    // Follows the first element down. Every level is an array until the limit, and the one that
    // would go past it was replaced by undefined, where the walk ends.
    v = &v->arr->items[0];
    ++depth;
  }
  EXPECT_EQ(depth, kValueMaxNestingDepth);
  EXPECT_EQ(v->kind, kValueUndefined);
  FreeValueTree(&back);
  delete self.arr->owner;
}

TEST(RValueBinary, RingBufferCannotFeedAnEndlessArray) {
  // A ring never runs out of bytes, so the count is bounded by one lap.
  IBuffer ring(16, buffer_wrap, 1);
  RValue word{};
  RValue_FromInt32(&word, kValueArray);
  ring.Write(buffer_s32, &word);
  // The words are put in by hand because the writer can't make a count that lies. A thousand
  // elements need at least 4,000 bytes for their kind words, far beyond the 16 of the ring.
  RValue_FromInt32(&word, 1000);
  ring.Write(buffer_s32, &word);
  ring.Seek(0, 0);
  RValue v{};
  EXPECT_FALSE(RValue_ReadFromBuffer(&v, &ring));
  EXPECT_EQ(v.kind, kValueUndefined);

  // Nested one-element arrays that wrap forever are bounded the same way.
  IBuffer loop(8, buffer_wrap, 1);
  RValue_FromInt32(&word, kValueArray);
  loop.Write(buffer_s32, &word);
  // The header fills all 8 bytes, so after reading it the cursor is back at the start and the
  // array's only element is the same header again, without end.
  RValue_FromInt32(&word, 1);
  loop.Write(buffer_s32, &word);
  loop.Seek(0, 0);
  EXPECT_FALSE(RValue_ReadFromBuffer(&v, &loop));
  EXPECT_EQ(v.kind, kValueUndefined);
}

}  // namespace
