#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/memory_manager.h"
#include "corelib/builtin_call.h"
#include "corelib/ds_stack_queue.h"
#include "corelib/ds_test_calls.h"
#include "support/address_space_cap.h"

namespace {

using namespace testvalues;
using dstest::Call;
using dstest::CallWith;
using dstest::CallS;
using dstest::Owned;

class DsStackQueueTest : public dstest::DsFixture {};


TEST_F(DsStackQueueTest, StackPopsInReverseOfOnePush) {
  Owned stack = Call("ds_stack_create");
  Call("ds_stack_push", {stack.v, Num(1), Num(2), Num(3)});
  EXPECT_EQ(Call("ds_stack_top", {stack.v}).Real(), 3);
  EXPECT_EQ(Call("ds_stack_pop", {stack.v}).Real(), 3);
  EXPECT_EQ(Call("ds_stack_size", {stack.v}).Real(), 2);
  Call("ds_stack_clear", {stack.v});
  EXPECT_EQ(Call("ds_stack_pop", {stack.v}).Kind(), kValueUndefined);
  EXPECT_EQ(Call("ds_stack_empty", {stack.v}).Real(), 1);
}

TEST_F(DsStackQueueTest, QueueCompactsOnceMoreThanHalfIsConsumed) {
  Owned queue = Call("ds_queue_create");
  for (int i = 0; i < 20; ++i) Call("ds_queue_enqueue", {queue.v, Num(i)});
  for (int i = 0; i < 16; ++i) EXPECT_EQ(Call("ds_queue_dequeue", {queue.v}).Real(), i);
  CDS_Queue* q = g_DsQueues.slots[queue.Index()];
  EXPECT_EQ(q->head, 16);  // 16 is not above 16: no compaction yet
  EXPECT_EQ(Call("ds_queue_dequeue", {queue.v}).Real(), 16);
  EXPECT_EQ(q->head, 0);
  EXPECT_EQ(q->tail, 3);
  EXPECT_EQ(Call("ds_queue_size", {queue.v}).Real(), 3);
  EXPECT_EQ(Call("ds_queue_head", {queue.v}).Real(), 17);
  EXPECT_EQ(Call("ds_queue_tail", {queue.v}).Real(), 19);
  // A queue filled and drained over and over stays small.
  for (int round = 0; round < 1000; ++round) {
    Call("ds_queue_enqueue", {queue.v, Num(round)});
    Call("ds_queue_dequeue", {queue.v});
  }
  EXPECT_LE(q->capacity, 64);
}

TEST_F(DsStackQueueTest, PriorityPicksTheFirstOfEqualsAndFillsHolesFromTheEnd) {
  Owned prio = Call("ds_priority_create");
  CallS("ds_priority_add", {prio.v, Str("a"), Num(5)});
  CallS("ds_priority_add", {prio.v, Str("b"), Num(9)});
  CallS("ds_priority_add", {prio.v, Str("c"), Num(9)});
  EXPECT_EQ(Call("ds_priority_find_max", {prio.v}).Text(), "b");
  EXPECT_EQ(Call("ds_priority_delete_max", {prio.v}).Text(), "b");
  EXPECT_EQ(Call("ds_priority_delete_max", {prio.v}).Text(), "c");
  EXPECT_EQ(Call("ds_priority_delete_min", {prio.v}).Text(), "a");
  EXPECT_EQ(Call("ds_priority_delete_min", {prio.v}).Real(), 0);
  EXPECT_EQ(Call("ds_priority_delete_min", {prio.v}).Kind(), kValueNumber);
  EXPECT_EQ(Call("ds_priority_find_min", {prio.v}).Kind(), kValueUndefined);
}

TEST_F(DsStackQueueTest, PrioritiesWithinThePrecisionAreEqual) {
  Owned prio = Call("ds_priority_create");
  Call("ds_priority_add", {prio.v, Num(1), Num(1.0)});
  Call("ds_priority_add", {prio.v, Num(2), Num(1.0 + 1e-10)});
  EXPECT_EQ(Call("ds_priority_find_max", {prio.v}).Real(), 1);
  Call("ds_priority_add", {prio.v, Num(1), Num(0)});  // the same value again
  Call("ds_priority_change_priority", {prio.v, Num(1), Num(50)});
  EXPECT_EQ(Call("ds_priority_find_priority", {prio.v, Num(1)}).Real(), 50);
  EXPECT_EQ(Call("ds_priority_find_min", {prio.v}).Real(), 1);  // the second copy kept priority 0
  EXPECT_EQ(Call("ds_priority_find_priority", {prio.v, Num(9)}).Kind(), kValueUndefined);
}

TEST_F(DsStackQueueTest, CopiesAreIndependent) {
  Owned a = Call("ds_queue_create");
  Owned b = Call("ds_queue_create");
  CallS("ds_queue_enqueue", {a.v, Str("x"), Num(2)});
  Call("ds_queue_dequeue", {a.v});
  Call("ds_queue_copy", {b.v, a.v});
  Call("ds_queue_clear", {a.v});
  EXPECT_EQ(Call("ds_queue_size", {b.v}).Real(), 1);
  EXPECT_EQ(Call("ds_queue_head", {b.v}).Real(), 2);
  Owned s = Call("ds_stack_create");
  Owned t = Call("ds_stack_create");
  CallS("ds_stack_push", {s.v, Str("y")});
  Call("ds_stack_copy", {t.v, s.v});
  Call("ds_stack_destroy", {s.v});
  EXPECT_EQ(Call("ds_stack_top", {t.v}).Text(), "y");
}

// A read text may leave a value in a slot past the tail (it keeps every slot
// it names). The quiet enqueue that takes such a slot must release what it
// held, as the routine's store does, and not only copy the new bits over it.
TEST_F(DsStackQueueTest, QuietEnqueueReleasesWhatASpareSlotHeld) {
  Owned source = Call("ds_queue_create");
  Call("ds_queue_enqueue", {source.v, Str("spare")});
  std::string text = CallS("ds_queue_write", {source.v}).Text();
  // The tail (the second number, after the version) from 1 to 0: the text
  // stays in slot 0, past the tail.
  ASSERT_EQ(text.substr(8, 8), "01000000");
  text.replace(8, 8, "00000000");
  Owned queue = Call("ds_queue_create");
  Call("ds_queue_read", {queue.v, Str(text.c_str())});
  const CDS_Queue* q = g_DsQueues.slots[queue.Index()];
  ASSERT_EQ(q->tail, 0);
  ASSERT_EQ(q->items[0].kind & kKindWordMask, static_cast<uint32_t>(kValueString));
  RefCountedString* spare = q->items[0].str;
  spare->AddRef();  // kept alive to be looked at
  ASSERT_EQ(spare->refCount.load(), 2);

  RValue args[2] = {queue.v, Num(7)};
  ASSERT_TRUE(builtincall::QuietRoutine("ds_queue_enqueue")(2, args));
  EXPECT_EQ(spare->refCount.load(), 1);
  EXPECT_EQ(q->tail, 1);
  EXPECT_EQ(Call("ds_queue_dequeue", {queue.v}).Real(), 7);
  spare->Release();
}

// The interpreter tries the quiet routines of the stack's and the queue's
// size, empty, add and take first: a call they take must end as the routine
// ends it (the same result, in place of the deepest value, and the container
// left the same through growth and compaction), and one they decline must be
// left untouched for the routine. Each step runs the routine on one container
// and the quiet routine (or, when it declines, the routine) on its twin.
TEST_F(DsStackQueueTest, QuietCallsEndAsTheRoutinesDo) {
  RValue text = Str("text");
  RValue array{};
  array.kind = kValueArray;
  array.arr = Array_Create();
  struct Kind {
    const char* create;
    const char* add;
    const char* take;
    const char* size;
    const char* empty;
  };
  const Kind kinds[] = {
      {"ds_stack_create", "ds_stack_push", "ds_stack_pop", "ds_stack_size", "ds_stack_empty"},
      {"ds_queue_create", "ds_queue_enqueue", "ds_queue_dequeue", "ds_queue_size", "ds_queue_empty"},
  };
  struct Step {
    const char* Kind::*name;
    std::vector<RValue> values;
    bool quiet;
    bool numberHandle = false;  // the handle as a number, which the routine's check reads
  };
  std::vector<Step> steps = {
      {&Kind::empty, {}, true},
      {&Kind::take, {}, true},
      {&Kind::add, {text}, true},
      {&Kind::add, {Num(1), I32(2), Undef()}, true},
      {&Kind::add, {}, true},
      {&Kind::add, {array}, false},
      {&Kind::add, {Num(1), array}, false},
      {&Kind::add, {Num(3)}, false, true},
      {&Kind::size, {}, false, true},
      {&Kind::take, {Num(9)}, false},  // a value past the handle, which the routine ignores
  };
  for (int i = 0; i < 18; ++i) steps.push_back({&Kind::add, {Num(10 + i)}, true});  // past a growth
  steps.push_back({&Kind::size, {}, true});
  steps.push_back({&Kind::empty, {}, true});
  for (int i = 0; i < 28; ++i) steps.push_back({&Kind::take, {}, true});  // past a compaction, to empty
  steps.push_back({&Kind::size, {}, true});
  steps.push_back({&Kind::empty, {}, true});

  auto counted = [](const RValue& v) {
    RValue copy = v;
    RValue_CopyRef(&copy, &v);
    return copy;
  };
  auto same = [](const RValue& a, const RValue& b) {
    return a.kind == b.kind && a.flags == b.flags && a.i64 == b.i64;
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.create);
    Owned full = Call(kind.create);
    Owned quick = Call(kind.create);
    for (size_t n = 0; n < steps.size(); ++n) {
      const Step& step = steps[n];
      const char* name = kind.*(step.name);
      SCOPED_TRACE(std::string(name) + ", step " + std::to_string(n));
      const BuiltinQuickRoutine quiet = builtincall::QuietRoutine(name);
      ASSERT_NE(quiet, nullptr);
      auto handle = [&](const Owned& c) { return step.numberHandle ? Num(c.Index()) : c.v; };
      std::vector<RValue> fullArgs{handle(full)};
      fullArgs.insert(fullArgs.end(), step.values.begin(), step.values.end());
      Owned want = CallWith(name, fullArgs);

      std::vector<RValue> args{counted(handle(quick))};
      for (const RValue& v : step.values) args.push_back(counted(v));
      const std::vector<RValue> before = args;
      Owned got;
      ASSERT_EQ(quiet(static_cast<int32_t>(args.size()), args.data()), step.quiet);
      if (step.quiet) {
        got = Owned(args.back());
      } else {
        EXPECT_EQ(std::memcmp(args.data(), before.data(), args.size() * sizeof(RValue)), 0);
        for (RValue& v : args) RValue_Free(&v);
        std::vector<RValue> quickArgs{handle(quick)};
        quickArgs.insert(quickArgs.end(), step.values.begin(), step.values.end());
        got = CallWith(name, quickArgs);  // what the interpreter does next
      }
      EXPECT_TRUE(same(got.v, want.v)) << got.Kind() << " for " << want.Kind();
      if (kind.add == std::string("ds_stack_push")) {
        const CDS_Stack* a = g_DsStacks.slots[full.Index()];
        const CDS_Stack* b = g_DsStacks.slots[quick.Index()];
        ASSERT_EQ(b->count, a->count);
        EXPECT_EQ(b->capacity, a->capacity);
        for (int32_t i = 0; i < a->count; ++i) EXPECT_TRUE(same(b->items[i], a->items[i])) << i;
      } else {
        const CDS_Queue* a = g_DsQueues.slots[full.Index()];
        const CDS_Queue* b = g_DsQueues.slots[quick.Index()];
        EXPECT_EQ(b->head, a->head);
        ASSERT_EQ(b->tail, a->tail);
        EXPECT_EQ(b->capacity, a->capacity);
        for (int32_t i = 0; i < a->tail; ++i) EXPECT_TRUE(same(b->items[i], a->items[i])) << i;
      }
    }
    // Taken out to the last value, each container let its text go, and the
    // quiet adds released what the stack held.
    EXPECT_EQ(text.str->refCount.load(), 1);

    // Handles it leaves to the routine's check: a destroyed container, and
    // a container of the other kind.
    Owned other = Call(kind.add == std::string("ds_stack_push") ? "ds_queue_create" : "ds_stack_create");
    Call(kind.create == std::string("ds_stack_create") ? "ds_stack_destroy" : "ds_queue_destroy", {quick.v});
    for (const char* name : {kind.add, kind.take, kind.size, kind.empty}) {
      for (const RValue& handle : {quick.v, other.v}) {
        RValue args[2] = {handle, Num(5)};
        const RValue before[2] = {args[0], args[1]};
        const int32_t argc = name == kind.add ? 2 : 1;
        EXPECT_FALSE(builtincall::QuietRoutine(name)(argc, args)) << name;
        EXPECT_EQ(std::memcmp(args, before, sizeof(args)), 0) << name;
      }
    }
  }
  RValue_Free(&text);
}

using testsupport::AddressSpaceCap;
using testsupport::AddressSpaceInUse;

// Slots of 128 MB, all the number 0: a source no capped copy has room for.
constexpr int32_t kHugeSlots = 8 << 20;
RValue* HugeSlots() { return static_cast<RValue*>(MEM_ALLOC(sizeof(RValue) * kHugeSlots, true)); }

// A copy the memory manager has no room for leaves its destination as it was
// (the failure reported), for each kind.
TEST_F(DsStackQueueTest, ACopyWithNoRoomLeavesTheDestinationAsItWas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer heaps need more address space than the cap leaves, and abort "
                  "instead of returning null when they run out";
#endif
  Owned stack = Call("ds_stack_create");
  Owned queue = Call("ds_queue_create");
  Owned priority = Call("ds_priority_create");
  Owned hugeStack = Call("ds_stack_create");
  Owned hugeQueue = Call("ds_queue_create");
  Owned hugePriority = Call("ds_priority_create");
  Call("ds_stack_push", {stack.v, Num(7), Num(8)});
  Call("ds_queue_enqueue", {queue.v, Num(7), Num(8)});
  Call("ds_priority_add", {priority.v, Num(7), Num(1)});
  Call("ds_priority_add", {priority.v, Num(8), Num(2)});
  CDS_Stack* s = g_DsStacks.slots[hugeStack.Index()];
  s->items = HugeSlots();
  s->capacity = s->count = kHugeSlots;
  CDS_Queue* q = g_DsQueues.slots[hugeQueue.Index()];
  q->items = HugeSlots();
  q->capacity = q->tail = kHugeSlots;
  CDS_Priority* p = g_DsPriorities.slots[hugePriority.Index()];
  p->values = HugeSlots();
  p->priorities = HugeSlots();
  p->valueCapacity = p->priorityCapacity = p->count = kHugeSlots;
  ASSERT_TRUE(s->items != nullptr && q->items != nullptr && p->values != nullptr && p->priorities != nullptr);
  {
    AddressSpaceCap cap(AddressSpaceInUse() + (64u << 20));
    Call("ds_stack_copy", {stack.v, hugeStack.v});
    Call("ds_queue_copy", {queue.v, hugeQueue.v});
    Call("ds_priority_copy", {priority.v, hugePriority.v});
  }
  EXPECT_EQ(Call("ds_stack_size", {stack.v}).Real(), 2);
  EXPECT_EQ(Call("ds_stack_pop", {stack.v}).Real(), 8);
  EXPECT_EQ(Call("ds_queue_size", {queue.v}).Real(), 2);
  EXPECT_EQ(Call("ds_queue_dequeue", {queue.v}).Real(), 7);
  EXPECT_EQ(Call("ds_priority_size", {priority.v}).Real(), 2);
  EXPECT_EQ(Call("ds_priority_find_max", {priority.v}).Real(), 8);
  // With room the copy is whole.
  Call("ds_queue_copy", {queue.v, hugeQueue.v});
  EXPECT_EQ(Call("ds_queue_size", {queue.v}).Real(), kHugeSlots);
}

}  // namespace
