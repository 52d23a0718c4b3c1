/*
 * Grows, shrinks, clears and destroys pointer arrays of three kinds: a plain one that forgets its
 * elements, one that deletes them and one that frees them through the memory manager. The tests
 * with deleted elements use heap objects that append their id to a shared static list when
 * destroyed, and compare that list with the ids an operation should have released. The fixture
 * empties the list before each test. For the freeing kind, the evidence is whether the tracked
 * heap still knows a block.
 */
#include "core/c_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/memory_manager.h"

namespace {

// An element that records its destruction.
struct Tracked {
  explicit Tracked(int id) : id(id) {}
  ~Tracked() { destroyed.push_back(id); }
  int id;
  static inline std::vector<int> destroyed;
};

class CArrayTest : public ::testing::Test {
 protected:
  void SetUp() override { Tracked::destroyed.clear(); }
};

template <class Array>
void FillTracked(Array& array, int n) {
  // The slots must exist before they are written. Each id equals its index, so a destroyed list of
  // {2, 3, 4} directly names the slots released.
  array.SetLength(n);
  for (int i = 0; i < n; ++i) array.items[i] = new Tracked(i);
}

TEST_F(CArrayTest, ClearElementOutsideTheItemsReturnsFalseAndChangesNothing) {
  cOwningArrayDelete<Tracked*> array;
  EXPECT_FALSE(array.ClearElement(0)) << "no items yet";
  FillTracked(array, 3);
  // With three items the valid indexes are 0 to 2. INT64_MIN has a zero low half, so an index cut
  // to 32 bits would wrongly clear slot 0.
  for (int64_t index : {int64_t{3}, int64_t{4}, int64_t{-1}, INT64_MIN}) {
    EXPECT_FALSE(array.ClearElement(index)) << index;
  }
  EXPECT_EQ(array.count, 3);
  EXPECT_TRUE(Tracked::destroyed.empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(array.items[i]->id, i);
}

TEST_F(CArrayTest, ClearElementReleasesTheElementTheVariantsWay) {
  // This one lives on the stack, so an array that deleted it would be wrong; its own destruction
  // comes after the last check.
  Tracked kept(7);
  cArray<Tracked*> plain;
  plain.SetLength(2);
  plain.items[1] = &kept;
  EXPECT_TRUE(plain.ClearElement(1));
  EXPECT_EQ(plain.items[1], nullptr);
  EXPECT_TRUE(Tracked::destroyed.empty()) << "a plain cArray only forgets";
  EXPECT_TRUE(plain.ClearElement(0)) << "an empty slot clears too";

  cOwningArrayDelete<Tracked*> owning;
  FillTracked(owning, 2);
  EXPECT_TRUE(owning.ClearElement(1));
  EXPECT_EQ(owning.items[1], nullptr);
  EXPECT_EQ(Tracked::destroyed, std::vector<int>{1});
  EXPECT_TRUE(owning.ClearElement(1)) << "a null element is skipped, not deleted twice";
  EXPECT_EQ(Tracked::destroyed, std::vector<int>{1});
}

TEST_F(CArrayTest, SetLengthToALargerLengthLeavesTheNewElementsNull) {
  cArray<Tracked*> array;
  Tracked a(0), b(1);
  array.SetLength(2);
  array.items[0] = &a;
  array.items[1] = &b;
  array.SetLength(6);
  EXPECT_EQ(array.count, 6);
  EXPECT_EQ(array.items[0], &a);
  EXPECT_EQ(array.items[1], &b);
  for (int i = 2; i < 6; ++i) EXPECT_EQ(array.items[i], nullptr) << i;
  array.SetLength(6);  // same length: nothing
  EXPECT_EQ(array.items[0], &a);
}

TEST_F(CArrayTest, SetLengthShorterReleasesOnlyTheElementsPastTheNewLength) {
  cOwningArrayDelete<Tracked*> array;
  FillTracked(array, 5);
  array.SetLength(2);
  EXPECT_EQ(array.count, 2);
  EXPECT_EQ(Tracked::destroyed, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(array.items[0]->id, 0);
  EXPECT_EQ(array.items[1]->id, 1);
  array.SetLength(4);  // regrown slots are null, not the old elements
  EXPECT_EQ(array.items[2], nullptr);
  EXPECT_EQ(array.items[3], nullptr);
}

TEST_F(CArrayTest, SetLengthZeroOnAnOwningArrayDestroysEveryElement) {
  cOwningArrayDelete<Tracked*> array;
  FillTracked(array, 4);
  delete array.items[2];  // a hole: the slot was emptied by its owner
  array.items[2] = nullptr;
  // The delete by hand has just recorded id 2. Dropping it leaves the list with what SetLength(0)
  // destroys: 0, 1 and 3.
  Tracked::destroyed.clear();
  array.SetLength(0);
  EXPECT_EQ(Tracked::destroyed, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(array.items, nullptr);
  EXPECT_EQ(array.count, 0);
}

TEST_F(CArrayTest, NegativeLengthIsRefused) {
  cOwningArrayDelete<Tracked*> array;
  FillTracked(array, 2);
  array.SetLength(-1);
  EXPECT_EQ(array.count, 2);
  EXPECT_TRUE(Tracked::destroyed.empty());
  EXPECT_EQ(array.items[1]->id, 1);
}

TEST_F(CArrayTest, ClearThroughABasePointerUsesTheVariantsRelease) {
  cOwningArrayDelete<Tracked*> owning;
  FillTracked(owning, 3);
  // Through this reference the static type is the plain array, which would forget its elements.
  // The three ids appear only if the release is dispatched to the owning kind.
  cArray<Tracked*>& base = owning;
  base.Clear();
  EXPECT_EQ(Tracked::destroyed, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(owning.items, nullptr);
  EXPECT_EQ(owning.count, 0);
  base.Clear();  // empty: nothing
  EXPECT_EQ(Tracked::destroyed.size(), 3u);
}

TEST_F(CArrayTest, DestroyingAnOwningArrayDeletesItsElementsOnce) {
  cArray<Tracked*>* array = new cOwningArrayDelete<Tracked*>;
  FillTracked(*array, 3);
  Tracked* orphan = array->items[1];  // taken out: the array no longer owns it
  array->items[1] = nullptr;
  delete array;                      // through the base: the deleting destructor is virtual
  EXPECT_EQ(Tracked::destroyed, (std::vector<int>{0, 2}));
  delete orphan;

  Tracked::destroyed.clear();
  {
    cArray<Tracked*> plain;
    // Declared after the array, so it is destroyed before it: the array then holds a pointer to a
    // dead object and must not touch it. A single 9 in the list shows that.
    Tracked kept(9);
    plain.SetLength(1);
    plain.items[0] = &kept;
  }  // the plain array frees its block only; kept dies at its own scope end
  EXPECT_EQ(Tracked::destroyed, std::vector<int>{9});
}

TEST_F(CArrayTest, OwningFreeArrayReturnsItsTextsToTheMemoryManager) {
  // Blocks this large come from the tracked heap, which knows its live blocks.
  constexpr size_t kTrackedBytes = 64 * 1024;
  auto makeText = [](const char* text) {
    char* block = static_cast<char*>(MEM_ALLOC(kTrackedBytes, true));
    std::strcpy(block, text);
    return block;
  };
  char* first = makeText("room_start");
  char* last = makeText("room_end");
  char* extra = makeText("extra");
  ASSERT_TRUE(MemoryManager::IsTracked(first));
  {
    cOwningArrayFree<char*> texts;
    // Slot 1 is never filled, so both the regrowth and the destruction meet a null text.
    texts.SetLength(3);
    texts.items[0] = first;
    texts.items[2] = last;
    EXPECT_TRUE(texts.ClearElement(0));
    EXPECT_EQ(texts.items[0], nullptr);
    EXPECT_FALSE(MemoryManager::IsTracked(first));
    EXPECT_STREQ(texts.items[2], "room_end");
    // Growing from three slots to five must carry the text in slot 2 over without freeing it; it
    // is still tracked below.
    texts.SetLength(5);
    texts.items[4] = extra;
    EXPECT_TRUE(MemoryManager::IsTracked(last));
    EXPECT_TRUE(MemoryManager::IsTracked(extra));
  }
  EXPECT_FALSE(MemoryManager::IsTracked(last));
  EXPECT_FALSE(MemoryManager::IsTracked(extra));
}

}  // namespace
