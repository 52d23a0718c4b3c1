#include "core/array.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "core/object_table.h"
#include "core/value_text.h"
#include "base/console.h"
#include "runner/error_report.h"
#include "base/game_state.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

std::vector<std::string> g_raised;
void ObserveError(const char* text) { g_raised.emplace_back(text); }

// Write barriers as the collector saw them.
std::vector<std::pair<QZObjectBase*, QZObjectBase*>> g_barriers;
void ObserveBarrier(void*, QZObjectBase* container, QZObjectBase* target) { g_barriers.emplace_back(container, target); }
const GCObserver kBarrierObserver = {nullptr, ObserveBarrier, nullptr};

QZObjectBase* NewStruct() { return QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct); }

// An array value holding the given numbers, owned by the current token.
RValue NumberArray(std::initializer_list<double> numbers) {
  RValue a = Undef();
  int32_t i = 0;
  for (double d : numbers) {
    const RValue n = Num(d);
    Array_SetElement(&a, &n, nullptr, i++);
  }
  if (a.kind != kValueArray) a = Arr(Array_Create());
  return a;
}

std::vector<double> Numbers(const RValue& a) {
  std::vector<double> out;
  for (int32_t i = 0; i < a.arr->length; ++i) {
    const RValue& e = a.arr->items[i];
    out.push_back(e.kind == kValueNumber ? e.real : -999.0);
  }
  return out;
}

std::string TextOf(const RValue& value) {
  TextBuilder out;
  RValue_AppendText(&value, &out);
  return out.Text();
}

void SetPtrSlot(QZObjectBase* object, int32_t slot, void* pointer) {
  RValue* cell = object->GetOrCreateSlot(slot);
  cell->ptr = pointer;
  cell->flags = 0;
  cell->kind = kValuePtr;
}

// What the accessor routines below were called with.
struct AccessorCalls {
  QZObjectBase* target = nullptr;
  int64_t index = 0;
  double stored = 0;
};
AccessorCalls g_accessor;

void AnswerGetter(QZObjectBase* target, RValue* result, int64_t index) {
  g_accessor.target = target;
  g_accessor.index = index;
  RValue_FromReal(result, 42);
}

void RecordSetter(QZObjectBase* target, const RValue* value, int64_t index) {
  g_accessor.target = target;
  g_accessor.index = index;
  g_accessor.stored = value->real;
}

// An accessor object (kind 4) with the routines above and the given native owner.
QZObjectBase* NewAccessor(QZObjectBase* owner) {
  QZObjectBase* accessor = QZObjectBase::Alloc(3, kValueUnset, kObjKindAccessor);
  SetPtrSlot(accessor, kAccessorOwnerSlot, owner);
  SetPtrSlot(accessor, kAccessorGetterSlot, reinterpret_cast<void*>(&AnswerGetter));
  SetPtrSlot(accessor, kAccessorSetterSlot, reinterpret_cast<void*>(&RecordSetter));
  return accessor;
}

// A fresh collector world per test (a generation-4 global struct with the root
// container, automatic collection on, no collector thread), copy-on-write on,
// and the raised errors captured.
class ArrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedRelease_ = g_pReleaseConsole;
    savedDebug_ = g_pDebugConsole;
    g_pReleaseConsole = &quiet_;
    g_pDebugConsole = &quiet_;
    g_raised.clear();
    Error_SetObserver(ObserveError);
    g_ArrayCopyOnWrite = true;
    g_ArrayOwnerToken = 0;
    g_ArrayPendingStore = nullptr;
    Array_ClearIndexError();

    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetMultithreaded(false);
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetAllocGeneration(kGCOldestGeneration);
    global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global);
    GC_SetAllocGeneration(0);
    baseline = g_GCObjectTable.Count();
  }

  void TearDown() override {
    GC_SetObserver(nullptr);
    GC_PopContexts(GC_ContextDepth());
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetMultithreaded(true);
    g_ArrayCopyOnWrite = true;
    g_ArrayOwnerToken = 0;
    g_ArrayPendingStore = nullptr;
    Array_ClearIndexError();
    Error_SetObserver(nullptr);
    ErrorReport_Reset();
    g_PendingRoomChange = kRoomChangeNone;
    g_pReleaseConsole = savedRelease_;
    g_pDebugConsole = savedDebug_;
  }

  // Runs automatic steps until one completes a collection.
  void CollectAutomatically() {
    GCStats stats{};
    for (int i = 0; i < 1000000 && !stats.valid; ++i) {
      GC_Update(-1);
      GC_GetStats(&stats);
    }
    ASSERT_TRUE(stats.valid);
  }

  int32_t Live() const { return g_GCObjectTable.Count() - baseline; }

  QZObjectBase* global = nullptr;
  int32_t baseline = 0;
  DummyConsole quiet_;
  tagIConsole* savedRelease_ = nullptr;
  tagIConsole* savedDebug_ = nullptr;
};

// ------------------------------------------------------------------ growth

// The capacity a block for n elements holds (more than n in a roomier pool cell).
int32_t CapacityFor(int32_t n) {
  return static_cast<int32_t>(MemoryManager::GoodSize(static_cast<size_t>(n) * sizeof(RValue)) / sizeof(RValue));
}

TEST_F(ArrayTest, StoreBeyondTheEndZeroFillsTheGap) {
  RValue a = Undef();
  const RValue one = Num(1);
  Array_SetElement(&a, &one, nullptr, 5);
  ASSERT_EQ(a.kind, kValueArray);
  EXPECT_EQ(Numbers(a), (std::vector<double>{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(a.arr->capacity, CapacityFor(6));

  // Cells that a shorter length left behind do not show through when the array
  // grows over them again.
  const RValue seven = Num(7);
  Array_SetElement(&a, &seven, nullptr, 3);
  a.arr->length = 2;
  Array_SetElement(&a, &one, nullptr, 4);
  EXPECT_EQ(Numbers(a), (std::vector<double>{0, 0, 0, 0, 1}));
}

TEST_F(ArrayTest, CapacityGrowsExactlyOrByHalfWithTheGrowFlag) {
  struct Case {
    bool geometric;
    bool pools;                       // the memory manager's pools are on
    std::vector<int32_t> capacities;  // after writing elements 0, 1, 2, ... in turn
  };
  // With the pools on, a capacity takes in the rest of its pool cell (16, 32,
  // 64, 128, 256 bytes; 16 bytes an element). Pushes start from four elements.
  const Case cases[] = {
      {false, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {true, false, {4, 4, 4, 4, 6, 6, 9, 9, 9, 13}},
      {false, true, {1, 2, 4, 4, 8, 8, 8, 8, 16, 16}},
      {true, true, {4, 4, 4, 4, 8, 8, 8, 8, 16, 16}},
  };
  const bool poolsOn = MemoryManager::GoodSize(3 * sizeof(RValue)) != 3 * sizeof(RValue);
  for (const Case& c : cases) {
    if (c.pools != poolsOn) continue;
    SCOPED_TRACE(c.geometric ? "geometric" : "exact");
    RValue a = Arr(Array_Create());
    if (c.geometric) a.arr->flags |= kArrayFlagGrowGeometric;
    for (int32_t i = 0; i < static_cast<int32_t>(c.capacities.size()); ++i) {
      const RValue n = Num(i);
      Array_SetElement(&a, &n, nullptr, i);
      EXPECT_EQ(a.arr->capacity, c.capacities[i]) << "after element " << i;
      EXPECT_EQ(a.arr->length, i + 1);
    }
  }
  // The indexing path grows exactly (up to the block's slack), grow flag or not.
  RValue a = NumberArray({1, 2, 3, 4});
  a.arr->flags |= kArrayFlagGrowGeometric;
  RValue ref;
  ASSERT_TRUE(Array_IndexValue(&ref, &a, nullptr, 4, true, true));
  EXPECT_EQ(a.arr->length, 5);
  EXPECT_EQ(a.arr->capacity, poolsOn ? 8 : 5);
}

TEST_F(ArrayTest, StoreFromAnElementOfTheSameArrayStillStoresItAfterTheBlockMoves) {
  // With the pools on, the first element's block is a pool cell and growing
  // past it must move the block; on the plain heap it may grow in place.
  MemoryManager::Init();
  RValue a = Undef();
  RValue text{};
  RValue_CreateString(&text, "kept");
  Array_SetElement(&a, &text, nullptr, 0);
  RValue_Free(&text);
  const uint32_t stamp = g_ArrayPointerStamp;
  Array_SetElement(&a, &a.arr->items[0], nullptr, 40);
  EXPECT_NE(g_ArrayPointerStamp, stamp);  // the block moved
  ASSERT_EQ(a.arr->items[40].kind, kValueString);
  EXPECT_STREQ(a.arr->items[40].str->text, "kept");
  EXPECT_EQ(a.arr->items[40].str, a.arr->items[0].str);
  EXPECT_EQ(a.arr->items[0].str->refCount.load(), 2);
}

// ------------------------------------------------------------ copy-on-write

TEST_F(ArrayTest, WriteThroughASharedArrayCopiesItOnceAndLeavesTheSenderAlone) {
  for (bool copyOnWrite : {true, false}) {
    SCOPED_TRACE(copyOnWrite ? "switch on" : "switch off");
    g_ArrayCopyOnWrite = copyOnWrite;
    g_ArrayOwnerToken = 1;  // script A makes the array
    RValue a = NumberArray({1, 2});
    RefCountedArray* original = a.arr;
    RValue b;
    RValue_CopyConstruct(&b, &a);  // ... and hands it to script B

    g_ArrayOwnerToken = 2;
    const RValue nine = Num(9);
    Array_SetElement(&b, &nine, nullptr, 0);
    if (copyOnWrite) {
      EXPECT_NE(b.arr, original);
      EXPECT_EQ(Numbers(a), (std::vector<double>{1, 2}));
      EXPECT_EQ(Numbers(b), (std::vector<double>{9, 2}));
      EXPECT_EQ(original->refCount, 1);
      EXPECT_EQ(b.arr->refCount, 1);
      EXPECT_EQ(b.arr->ownerToken, 2);
    } else {
      EXPECT_EQ(b.arr, original);
      EXPECT_EQ(Numbers(a), (std::vector<double>{9, 2}));
    }

    // The second write goes to the same array: the copy carries B's token.
    RefCountedArray* afterFirst = b.arr;
    const RValue ten = Num(10);
    Array_SetElement(&b, &ten, nullptr, 1);
    EXPECT_EQ(b.arr, afterFirst);
    EXPECT_EQ(Numbers(b), (std::vector<double>{9, 10}));
  }
}

TEST_F(ArrayTest, StoresSpareAnUnsharedArrayButIndexingForGrowthCopiesByTokenAlone) {
  g_ArrayOwnerToken = 1;
  RValue a = NumberArray({1});
  g_ArrayOwnerToken = 2;
  RefCountedArray* original = a.arr;
  const RValue five = Num(5);
  Array_SetElement(&a, &five, nullptr, 1);
  EXPECT_EQ(a.arr, original);  // only this value holds it

  RValue b = NumberArray({1});  // token 2, count 1
  original = b.arr;
  g_ArrayOwnerToken = 3;
  RValue ref;
  ASSERT_TRUE(Array_IndexValue(&ref, &b, nullptr, 3, true, true));
  EXPECT_NE(b.arr, original);
  EXPECT_EQ(b.arr->ownerToken, 3);
  EXPECT_EQ(b.arr->length, 4);
  EXPECT_EQ(ref.ptr, &b.arr->items[3]);
  EXPECT_EQ(original->length, 1);
}

TEST_F(ArrayTest, CopyTakesAClippedRangeWithTheGivenTokenAndDropsTheSourceReference) {
  RValue source = NumberArray({1, 2, 3, 4});
  source.arr->flags = kArrayFlagImmutable | kArrayFlagGrowGeometric;
  struct Case {
    int32_t start, count;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {1, 2, {2, 3}},
      {1, kArrayCopyAll, {2, 3, 4}},
      {0, kArrayCopyAll, {1, 2, 3, 4}},
      {3, 5, {4}},
      {9, 1, {}},
      {-2, 2, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " count " << c.count);
    source.arr->refCount = 1;
    RefCountedArray* copy = Array_Copy(source.arr, 77, c.start, c.count);
    const RValue copyValue = Arr(copy);
    EXPECT_EQ(Numbers(copyValue), c.expected);
    EXPECT_EQ(copy->capacity, copy->length);
    EXPECT_EQ(copy->ownerToken, 77);
    EXPECT_EQ(copy->flags, 0);
    EXPECT_EQ(copy->refCount, 1);
    EXPECT_EQ(source.arr->refCount, 0);
  }
}

// ------------------------------------------------------------ nested arrays

TEST_F(ArrayTest, IndexingForWriteMakesANestedArrayOwnedByTheOuterHolder) {
  RValue a = Undef();  // indexing undefined for writing makes it an array
  g_barriers.clear();  // whatever an earlier test left
  GC_SetObserver(&kBarrierObserver);
  RValue ref;
  ASSERT_TRUE(Array_IndexValue(&ref, &a, nullptr, 2, true, true));
  ASSERT_EQ(a.kind, kValueArray);
  RValue* element = &a.arr->items[2];
  EXPECT_EQ(ref.kind, kValuePtr);
  EXPECT_EQ(ref.ptr, element);
  EXPECT_EQ(ref.flags, g_ArrayPointerStamp);
  EXPECT_EQ(g_ArrayPendingStore, a.arr->owner);
  ASSERT_EQ(element->kind, kValueArray);
  // The new outer array is recorded under the global struct (no context pushed),
  // the inner one under the outer holder.
  ASSERT_EQ(g_barriers.size(), 2u);
  EXPECT_EQ(g_barriers[0], std::make_pair(global, static_cast<QZObjectBase*>(a.arr->owner)));
  EXPECT_EQ(g_barriers[1], std::make_pair(static_cast<QZObjectBase*>(a.arr->owner),
                                          static_cast<QZObjectBase*>(element->arr->owner)));
  GC_SetObserver(nullptr);
  g_barriers.clear();

  // a[2][1] = 7
  const RValue seven = Num(7);
  Array_SetElement(static_cast<RValue*>(ref.ptr), &seven, nullptr, 1);
  EXPECT_EQ(Numbers(a.arr->items[2]), (std::vector<double>{0, 7}));
  EXPECT_EQ(Numbers(a), (std::vector<double>{0, 0, -999}));
}

TEST_F(ArrayTest, CopiesOfNestedArraysShareTheInnerArrayUntilOneIsWritten) {
  g_ArrayOwnerToken = 1;
  RValue outer = Undef();
  RValue ref;
  ASSERT_TRUE(Array_IndexValue(&ref, &outer, nullptr, 0, true, true));
  const RValue one = Num(1);
  Array_SetElement(static_cast<RValue*>(ref.ptr), &one, nullptr, 0);
  RefCountedArray* inner = outer.arr->items[0].arr;

  RValue copy = Arr(Array_Copy(outer.arr, 2, 0, kArrayCopyAll));
  ++outer.arr->refCount;  // `outer` still holds the source here
  ASSERT_EQ(copy.arr->items[0].arr, inner);
  EXPECT_EQ(inner->refCount, 2);

  // B writes copy[0][0] = 5: the inner array is shared and A's, so it is copied.
  g_ArrayOwnerToken = 2;
  const RValue five = Num(5);
  Array_SetElement(&copy.arr->items[0], &five, nullptr, 0);
  EXPECT_NE(copy.arr->items[0].arr, inner);
  EXPECT_EQ(Numbers(copy.arr->items[0]), (std::vector<double>{5}));
  EXPECT_EQ(Numbers(outer.arr->items[0]), (std::vector<double>{1}));
  EXPECT_EQ(inner->refCount, 1);
}

TEST_F(ArrayTest, NestedWriteThroughIndexingCopiesASharedOuterArray) {
  for (bool grow : {false, true}) {
    SCOPED_TRACE(grow ? "growing write" : "plain write");
    g_ArrayOwnerToken = 1;  // script A: a = [[1]]
    RValue a = Undef();
    RValue ref;
    ASSERT_TRUE(Array_IndexValue(&ref, &a, nullptr, 0, true, true));
    const RValue one = Num(1);
    Array_SetElement(static_cast<RValue*>(ref.ptr), &one, nullptr, 0);
    RValue b;
    RValue_CopyConstruct(&b, &a);  // b = a, handed to script B

    g_ArrayOwnerToken = 2;  // B: b[0][0] = 99
    ASSERT_TRUE(Array_IndexValue(&ref, &b, nullptr, 0, true, grow));
    const RValue ninetyNine = Num(99);
    Array_SetElement(static_cast<RValue*>(ref.ptr), &ninetyNine, nullptr, 0);
    EXPECT_NE(b.arr, a.arr);
    EXPECT_EQ(Numbers(a.arr->items[0]), (std::vector<double>{1}));
    EXPECT_EQ(Numbers(b.arr->items[0]), (std::vector<double>{99}));
    RValue_Free(&b);
    RValue_Free(&a);
  }
}

// ------------------------------------------------------------ index errors

TEST_F(ArrayTest, FailedIndexingLeavesTheIndexErrorAndTheNumberZero) {
  struct Case {
    int32_t index;
    bool write, grow;
  };
  const Case cases[] = {
      {-1, false, false}, {3, false, false}, {-1, true, true},
      {3, true, false},   {INT_MAX, true, true}, {INT_MIN + 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << " write " << c.write << " grow " << c.grow);
    RValue a = NumberArray({1, 2, 3});
    Array_ClearIndexError();
    RValue result = Undef();
    EXPECT_FALSE(Array_IndexValue(&result, &a, nullptr, c.index, c.write, c.grow));
    EXPECT_EQ(result.kind, kValueNumber);
    EXPECT_EQ(result.real, 0.0);
    EXPECT_TRUE(g_ArrayIndexError.set);
    EXPECT_EQ(g_ArrayIndexError.index, c.index);
    EXPECT_EQ(g_ArrayIndexError.index2, 0);
    EXPECT_EQ(g_ArrayIndexError.length, 3);
    EXPECT_EQ(g_ArrayIndexError.extra, -1);
    EXPECT_EQ(a.arr->length, 3);
  }
  EXPECT_TRUE(g_raised.empty());  // the caller reports these
}

TEST_F(ArrayTest, StoresAtANegativeOrUnreachableIndexStoreNothing) {
  for (int32_t index : {-1, INT_MAX}) {
    SCOPED_TRACE(index);
    RValue a = NumberArray({1, 2, 3});
    Array_ClearIndexError();
    const RValue nine = Num(9);
    Array_SetElement(&a, &nine, nullptr, index);
    EXPECT_EQ(Numbers(a), (std::vector<double>{1, 2, 3}));
    EXPECT_TRUE(g_ArrayIndexError.set);
    EXPECT_EQ(g_ArrayIndexError.index, index);
    EXPECT_EQ(g_ArrayIndexError.length, 3);

    EXPECT_EQ(Array_GetElementForWrite(&a, index), nullptr);
    EXPECT_EQ(a.arr->length, 3);
  }

  // Growth by half would pass 32 bits even though index + 1 does not. The
  // capacity is faked: the check comes before any allocation.
  RValue a = Arr(Array_Create());
  a.arr->flags |= kArrayFlagGrowGeometric;
  const int32_t bigCapacity = 1500000000;
  a.arr->capacity = bigCapacity;
  Array_ClearIndexError();
  const RValue nine = Num(9);
  Array_SetElement(&a, &nine, nullptr, bigCapacity);
  EXPECT_TRUE(g_ArrayIndexError.set);
  EXPECT_EQ(a.arr->length, 0);
  EXPECT_EQ(a.arr->items, nullptr);
  a.arr->capacity = 0;
}

TEST_F(ArrayTest, ReadsOutsideOrOfNonArraysRaiseTheirMessages) {
  RValue a = NumberArray({1, 2, 3});
  EXPECT_EQ(Array_ReadElementCompiled(&a, 2), &a.arr->items[2]);
  EXPECT_EQ(Array_ReadElementCompiled(&a, -1), nullptr);
  EXPECT_EQ(Array_ReadElementCompiled(&a, 3), nullptr);
  EXPECT_EQ(Array_ReadElementCompiled(&a, INT_MAX), nullptr);
  RValue number = Num(4);
  EXPECT_EQ(Array_ReadElementCompiled(&number, 0), &number);

  RValue unset;
  RValue_MakeUnset(&unset);
  EXPECT_EQ(Array_ElementAt(&a, 1), &a.arr->items[1]);
  EXPECT_EQ(Array_ElementAt(&a, 3), nullptr);  // quietly
  EXPECT_EQ(Array_ElementAt(&number, 0), nullptr);
  EXPECT_EQ(Array_ElementAt(&unset, 0), nullptr);

  RValue result;
  EXPECT_TRUE(Array_IndexValue(&result, &number, nullptr, 0, false, false));
  EXPECT_EQ(result.kind, kValueNumber);
  EXPECT_EQ(result.real, 4.0);

  EXPECT_EQ(g_raised, (std::vector<std::string>{
                          "index out of bounds request -1 maximum size is 3",
                          "index out of bounds request 3 maximum size is 3",
                          "index out of bounds request 2147483647 maximum size is 3",
                          "trying to index variable that is not an array",
                          "ARRAY argument is unset",
                          "trying to index a variable which is not an array",
                      }));
}

// ------------------------------------------------------------ immutability

TEST_F(ArrayTest, ImmutableArraysRaiseOnWriteAndTheStoreGoesAheadWhenTheErrorReturns) {
  RValue a = NumberArray({1, 2});
  a.arr->flags |= kArrayFlagImmutable;
  const RValue nine = Num(9);
  Array_SetElement(&a, &nine, nullptr, 0);
  EXPECT_EQ(Numbers(a), (std::vector<double>{9, 2}));
  EXPECT_NE(Array_GetElementForWrite(&a, 1), nullptr);
  EXPECT_EQ(g_raised, (std::vector<std::string>{"Unable to write to immutable array",
                                                "Unable to write to immutable array"}));
  {
    ErrorSuppressScope suppressed;
    const RValue eight = Num(8);
    Array_SetElementInPlace(&a, &eight, nullptr, 2);
    EXPECT_TRUE(suppressed.Failed());
  }
  EXPECT_EQ(Numbers(a), (std::vector<double>{9, 2, 8}));
  EXPECT_EQ(g_raised.size(), 2u);
}

// ------------------------------------------------------------ pointer stamp

TEST_F(ArrayTest, ElementReferencesCarryTheStampThatMovesWithTheBlock) {
  RValue a = NumberArray({1, 2, 3, 4});
  a.arr->flags |= kArrayFlagGrowGeometric;
  RValue first;
  ASSERT_TRUE(Array_IndexValue(&first, &a, nullptr, 0, true, false));
  EXPECT_EQ(first.flags, g_ArrayPointerStamp);

  // Growth that moves the block moves the stamp on ...
  const RValue five = Num(5);
  Array_SetElement(&a, &five, nullptr, 4);
  ASSERT_EQ(a.arr->capacity, CapacityFor(6));
  EXPECT_NE(g_ArrayPointerStamp, first.flags);

  // ... growth inside the capacity does not.
  const uint32_t stamp = g_ArrayPointerStamp;
  Array_SetElement(&a, &five, nullptr, 5);
  EXPECT_EQ(g_ArrayPointerStamp, stamp);
  RValue second;
  ASSERT_TRUE(Array_IndexValue(&second, &a, nullptr, 5, true, false));
  EXPECT_EQ(second.flags, stamp);
}

// ------------------------------------------------------------ accessors

TEST_F(ArrayTest, AccessorsAreReadAndWrittenThroughTheirRoutines) {
  QZObjectBase* owner = NewStruct();
  QZObjectBase* self = NewStruct();
  const RValue ownedAccessor = Obj(NewAccessor(owner));
  const RValue sharedAccessor = Obj(NewAccessor(nullptr));

  // An accessor element reads as its getter's result, in the text form too.
  RValue a = Undef();
  Array_SetElement(&a, &ownedAccessor, nullptr, 0);
  RValue result;
  ASSERT_TRUE(Array_IndexValue(&result, &a, self, 0, false, false));
  EXPECT_EQ(result.kind, kValueNumber);
  EXPECT_EQ(result.real, 42.0);
  EXPECT_EQ(g_accessor.target, owner);
  EXPECT_EQ(g_accessor.index, kArrayWholeValue);
  EXPECT_EQ(TextOf(a), "[ 42 ]");

  // Storing over an accessor element runs its setter.
  const RValue seven = Num(7);
  Array_SetElement(&a, &seven, self, 0);
  EXPECT_EQ(g_accessor.stored, 7.0);
  EXPECT_EQ(a.arr->items[0].obj, ownedAccessor.obj);

  // An accessor container: its routines get the index, and the self when it
  // has no owner of its own.
  RValue container = sharedAccessor;
  ASSERT_TRUE(Array_IndexValue(&result, &container, self, 3, false, false));
  EXPECT_EQ(result.real, 42.0);
  EXPECT_EQ(g_accessor.index, 3);
  EXPECT_EQ(g_accessor.target, self);
  const RValue eleven = Num(11);
  Array_SetElement(&container, &eleven, self, 4);
  EXPECT_EQ(g_accessor.stored, 11.0);
  EXPECT_EQ(g_accessor.index, 4);
  EXPECT_EQ(container.obj, sharedAccessor.obj);
  EXPECT_TRUE(g_raised.empty());
}

// ------------------------------------------------------------ whole value

TEST_F(ArrayTest, TheWholeValueIndexActsOnTheContainer) {
  g_ArrayOwnerToken = 5;
  RValue a = Arr(Array_Create());
  RValue copy;
  ASSERT_TRUE(Array_IndexValue(&copy, &a, nullptr, kArrayWholeValue, false, false));
  EXPECT_EQ(copy.arr, a.arr);
  EXPECT_EQ(a.arr->refCount, 2);
  EXPECT_EQ(a.arr->ownerToken, 5);  // an unowned array takes the reader's token

  RValue number = Num(1);
  const RValue two = Num(2);
  Array_SetElement(&number, &two, nullptr, kArrayWholeValue);
  EXPECT_EQ(number.kind, kValueNumber);
  EXPECT_EQ(number.real, 2.0);
  Array_SetElement(&a, &two, nullptr, kArrayWholeValue);
  EXPECT_EQ(a.kind, kValueNumber);
  EXPECT_EQ(copy.arr->refCount, 1);
}

// ------------------------------------------------------------ collector

TEST_F(ArrayTest, StoresRecordTheArrayHolderAsContainer) {
  QZObjectBase* context = NewStruct();
  QZObjectBase* element = NewStruct();
  GC_SetObserver(&kBarrierObserver);
  GC_PushContext(context);
  g_ArrayOwnerToken = 1;
  RValue a = Undef();
  const RValue elementValue = Obj(element);
  Array_SetElement(&a, &elementValue, nullptr, 0);
  GC_PopContexts(1);
  ASSERT_EQ(g_barriers.size(), 2u);
  QZObjectBase* holder = a.arr->owner;
  EXPECT_EQ(g_barriers[0], std::make_pair(context, holder));  // the new array
  EXPECT_EQ(g_barriers[1], std::make_pair(holder, element));  // its element
  EXPECT_EQ(GC_ContextDepth(), 0);

  // A copy made for a write is recorded under the context, its elements under
  // the copy's holder.
  RValue b;
  RValue_CopyConstruct(&b, &a);
  g_ArrayOwnerToken = 2;
  g_barriers.clear();
  GC_PushContext(context);
  const RValue one = Num(1);
  Array_SetElement(&b, &one, nullptr, 1);
  GC_PopContexts(1);
  QZObjectBase* copyHolder = b.arr->owner;
  ASSERT_NE(copyHolder, holder);
  EXPECT_EQ(g_barriers, (std::vector<std::pair<QZObjectBase*, QZObjectBase*>>{{copyHolder, element},
                                                                             {context, copyHolder}}));

  // The compiled store entry leaves the holder pushed for the caller's store.
  RValue* cell = Array_GetElementForWriteInContext(&b, 2);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(GC_GetContextTop(), copyHolder);
  GC_PopContexts(1);
}

TEST_F(ArrayTest, ArraysLiveAndDieWithTheirHolder) {
  RValue text{};
  RValue_CreateString(&text, "element");
  QZObjectBase* holder = NewStruct();
  global->AddObject("holder", holder);
  QZObjectBase* element = NewStruct();
  {
    // holder.list[0] = element; holder.list[1][0] = text
    RValue* list = holder->GetOrCreateMember("list");
    GC_PushContext(holder);
    const RValue elementValue = Obj(element);
    Array_SetElement(list, &elementValue, holder, 0);
    RValue ref;
    ASSERT_TRUE(Array_IndexValue(&ref, list, holder, 1, true, true));
    Array_SetElement(static_cast<RValue*>(ref.ptr), &text, holder, 0);
    GC_PopContexts(1);
  }
  GC_Collect();
  EXPECT_EQ(Live(), 4);  // holder, outer and inner array, element
  EXPECT_EQ(text.str->refCount.load(), 2);

  const RValue undefined = Undef();
  holder->AddRValue("list", &undefined);
  GC_Collect();
  EXPECT_EQ(Live(), 1);
  EXPECT_EQ(text.str->refCount.load(), 1);
  RValue_Free(&text);
}

TEST_F(ArrayTest, YoungValuesStoredIntoOldArraysSurviveYoungCollections) {
  // An array made while the game data loads (generation 4), held by the global
  // struct; a young struct stored into it is reachable only through it.
  GC_SetAllocGeneration(kGCOldestGeneration);
  RValue* cell = global->GetOrCreateMember("table");
  GC_PushContext(global);
  const RValue zero = Num(0);
  Array_SetElement(cell, &zero, global, 0);
  GC_PopContexts(1);
  GC_SetAllocGeneration(0);
  ASSERT_EQ(cell->arr->owner->generation, kGCOldestGeneration);

  QZObjectBase* young = NewStruct();
  young->AddReal("alive", 1);
  const RValue youngValue = Obj(young);
  Array_SetElement(cell, &youngValue, global, 1);
  // A young array made as a nested element of the old one.
  RValue ref;
  ASSERT_TRUE(Array_IndexValue(&ref, cell, global, 2, true, true));
  const int32_t live = Live();
  CollectAutomatically();
  EXPECT_EQ(Live(), live);
  EXPECT_EQ(young->generation, 0);
  ASSERT_NE(young->FindMember("alive"), nullptr);
  ASSERT_EQ(cell->arr->items[2].kind, kValueArray);
  EXPECT_EQ(cell->arr->items[2].arr->owner->array, cell->arr->items[2].arr);
}

}  // namespace
