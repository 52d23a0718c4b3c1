// Containers and values nested far deeper than any printer or copier walks by
// recursion: scripts build such chains with a plain loop.
#include <gtest/gtest.h>

#include "core/array.h"
#include "core/gc.h"
#include "corelib/builtin_call.h"
#include "corelib/ds_test_calls.h"
#include "corelib/object_world.h"
#include "corelib/variable_builtins.h"

namespace {

using namespace testvalues;
using dstest::Call;
using dstest::Owned;

constexpr int kChain = 200000;

class DeepNestingTest : public dstest::DsFixture {
 protected:
  void TearDown() override {
    DsFixture::TearDown();
    // Every slot is empty again: let later tests see a table as short as the
    // few lists they make.
    g_DsLists.count = 0;
    g_DsLists.firstFree = 0;
  }
};

TEST_F(DeepNestingTest, DestroyingTheHeadOfALongChainOfOwnedListsFreesThemAll) {
  Owned head = Call("ds_list_create");
  RValue parent = head.v;
  for (int i = 0; i < kChain; ++i) {
    Owned child = Call("ds_list_create");
    Call("ds_list_add", {parent, child.v});
    Call("ds_list_mark_as_list", {parent, Num(0)});
    parent = child.v;
  }
  Call("ds_list_destroy", {head.v});
  EXPECT_EQ(Call("ds_exists", {parent, Num(2)}).Real(), 0.0);
  int32_t highest = 0, tableCount = 0;
  EXPECT_EQ(DsList_CountLive(&highest, &tableCount), 0);
}

// A chain of arrays, each holding the next as its only element.
class DeepArrayTest : public ObjectWorld {
 protected:
  void SetUp() override {
    ObjectWorld::SetUp();
    Variable_RegisterBuiltins();
    head_ = builtincall::ArrayOf({Num(0)});
    GC_AddRoot(reinterpret_cast<QZObjectBase*>(head_.arr->owner));
    RValue link = head_;
    for (int i = 0; i < kChain; ++i) {
      RValue next = builtincall::ArrayOf({Num(i + 1)});
      Array_SetElement(&link, &next, nullptr, 0);
      link = next;
      RValue_Free(&next);
    }
  }
  void TearDown() override {
    RValue_Free(&head_);
    ObjectWorld::TearDown();
  }
  RValue head_{};
};

TEST_F(DeepArrayTest, CloningALongChainWithAHugeDepthDoesNotExhaustTheStack) {
  RValue result = builtincall::Call("variable_clone", {head_, Num(1e9)});
  ASSERT_EQ(result.kind & kKindWordMask, kValueArray);
  EXPECT_NE(result.arr, head_.arr);
  // The first levels are fresh copies.
  const RValue& first = result.arr->items[0];
  ASSERT_EQ(first.kind & kKindWordMask, kValueArray);
  EXPECT_NE(first.arr, head_.arr->items[0].arr);
  RValue_Free(&result);
}

}  // namespace
