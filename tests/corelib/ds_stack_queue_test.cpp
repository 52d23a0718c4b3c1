#include <gtest/gtest.h>

#include <string>

#include "corelib/ds_stack_queue.h"
#include "corelib/ds_test_calls.h"

namespace {

using namespace testvalues;
using dstest::Call;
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

}  // namespace
