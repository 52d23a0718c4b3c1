// The ds_stack, ds_queue and ds_priority built-ins, and the quiet calls
// (BuiltinQuickRoutine) of the stack's and the queue's size, empty, add and
// take. Main thread, no lock.
#include "core/arg_getters.h"
#include "core/function_table.h"
#include "corelib/ds_quiet.h"
#include "corelib/ds_stack_queue.h"
#include "corelib/ds_tables.h"

namespace {

// Clears the flags itself before the number is set, so the result carries none over from whatever
// the slot held before.
void SetNumber(RValue& r, double d) {
  r.flags = 0;
  RValue_FromReal(&r, d);
}

// Null stands for "no such value" (an empty container, or a value not found) and leaves the result
// undefined. Otherwise the script gets a copy and the container keeps its own value, unlike pop
// and dequeue, which move it out.
void CopyOut(RValue& r, const RValue* v) {
  RValue_MakeUndefined(&r);
  if (v != nullptr) Ds_CopyOut(&r, v);
}

// Full check, also for destroy: destroying a destroyed handle is an error.
template <typename T>
void Destroy(RValue& result, RValue* args, int32_t (*arg)(RValue*, int32_t), DsTable<T>& table) {
  RValue_MakeUndefined(&result);
  const int32_t index = arg(args, 0);
  // A negative index is a handle that did not pass the check: nothing is deleted and the call
  // returns undefined.
  if (index < 0) return;
  // The destructor releases the held values and the blocks through Clear. The pointer has to be
  // read from the slot before Empty gives the index up.
  delete table.slots[index];
  table.Empty(index);
}

// Shared by the three create calls. The slot owns the new object until Destroy deletes it. A fresh
// container has no block and capacity 0, so the first add is what allocates. refKind must be the
// kind that belongs to the table, since the quiet calls look a handle up by both.
template <typename T>
void Create(RValue& result, int32_t refKind, DsTable<T>& table) {
  const int32_t index = table.AllocSlot();
  table.slots[index] = new T();
  Ds_MakeRef(&result, refKind, index);
}

// ============================================================ stack

CDS_Stack* StackArg(RValue* args, int32_t i) {
  // The index is negative when the handle names no live stack, and the null returned then makes
  // each caller fall back to its default result.
  const int32_t index = Ds_ArgStack(args, i);
  return index >= 0 ? g_DsStacks.slots[index] : nullptr;
}

void F_DsStackCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  Create(result, kRefDsStack, g_DsStacks);
}
void F_DsStackDestroy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  Destroy(result, args, Ds_ArgStack, g_DsStacks);
}
void F_DsStackClear(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Clear frees the slots but not the stack, so the handle stays valid and the next push allocates
  // a new block.
  if (CDS_Stack* s = StackArg(args, 0)) s->Clear();
}
void F_DsStackCopy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Stack* to = StackArg(args, 0);
  // The destination is argument 0 and the source argument 1. The source handle is looked at only
  // once the destination has passed. Copying a stack onto itself is harmless, because CopyFrom
  // returns at once for it.
  CDS_Stack* from = to != nullptr ? StackArg(args, 1) : nullptr;
  if (from != nullptr) to->CopyFrom(from);
}
void F_DsStackSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CDS_Stack* s = StackArg(args, 0);
  // A handle that names no stack gives 0, the same number as an empty stack.
  SetNumber(result, s != nullptr ? s->count : 0);
}
void F_DsStackEmpty(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CDS_Stack* s = StackArg(args, 0);
  // Gives 1 only for a live stack with nothing in it. A dead handle gives 0 here and 0 for the
  // size as well, so "not empty" does not prove that the stack exists.
  SetNumber(result, s != nullptr && s->count == 0 ? 1 : 0);
}
void F_DsStackPush(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Stack* s = StackArg(args, 0);
  if (s == nullptr) return;
  // Values go on in argument order, so the last ends on top: pushing 1, 2, 3 in one call makes the
  // next pop return 3. With the handle alone the loop does not run.
  for (int32_t i = 1; i < argc; ++i) s->Push(&args[i]);
}
void F_DsStackPop(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Pop writes over the result's bits without releasing what was there, so the result must already
  // be undefined. On an empty stack Pop leaves it alone, and undefined is what the script gets.
  // The stack's reference passes to the result, so no count changes.
  if (CDS_Stack* s = StackArg(args, 0)) s->Pop(&result);
}
void F_DsStackTop(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  if (CDS_Stack* s = StackArg(args, 0)) CopyOut(result, s->Top());
}
void F_DsStackWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // The temporary string lives until the end of the statement, which keeps the c_str() pointer
  // valid for the whole call.
  if (CDS_Stack* s = StackArg(args, 0)) RValue_CreateString(&result, s->WriteText().c_str());
}
void F_DsStackRead(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Stack* s = StackArg(args, 0);
  if (s == nullptr) return;
  const char* text = Arg_GetString(args, 1);
  // The third argument, the legacy switch, is read only when it was passed; zero or a negative
  // number means not legacy. The outcome of ReadText is dropped, so a refused text leaves the
  // stack as it was and the script still gets undefined.
  s->ReadText(text, argc > 2 && Arg_GetInt32(args, 2) > 0);
}

// ============================================================ queue

CDS_Queue* QueueArg(RValue* args, int32_t i) {
  const int32_t index = Ds_ArgQueue(args, i);
  return index >= 0 ? g_DsQueues.slots[index] : nullptr;
}

void F_DsQueueCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  Create(result, kRefDsQueue, g_DsQueues);
}
void F_DsQueueDestroy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  Destroy(result, args, Ds_ArgQueue, g_DsQueues);
}
void F_DsQueueClear(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Unlike a stack, a cleared queue keeps its block but sets its capacity to 0, so the next
  // enqueue goes through Grow before it stores anything.
  if (CDS_Queue* q = QueueArg(args, 0)) q->Clear();
}
void F_DsQueueCopy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Queue* to = QueueArg(args, 0);
  CDS_Queue* from = to != nullptr ? QueueArg(args, 1) : nullptr;
  if (from != nullptr) to->CopyFrom(from);
}
void F_DsQueueSize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CDS_Queue* q = QueueArg(args, 0);
  // The size is the distance from head to tail, not the number of used slots: after five enqueues
  // and two dequeues head is 2, tail is 5 and the result is 3.
  SetNumber(result, q != nullptr ? q->Size() : 0);
}
void F_DsQueueEmpty(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CDS_Queue* q = QueueArg(args, 0);
  SetNumber(result, q != nullptr && q->Size() == 0 ? 1 : 0);
}
void F_DsQueueEnqueue(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Queue* q = QueueArg(args, 0);
  if (q == nullptr) return;
  // Argument order is queue order: the first value passed is the first to come out again.
  for (int32_t i = 1; i < argc; ++i) q->Enqueue(&args[i]);
}
void F_DsQueueDequeue(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // An empty queue leaves the result undefined. The value is copied out before the queue may
  // compact, so the result never points into moved slots. With 40 values enqueued, the 21st
  // dequeue makes head 21, above both 16 and 40 / 2, and the 19 values left move to the front.
  if (CDS_Queue* q = QueueArg(args, 0)) q->Dequeue(&result);
}
void F_DsQueueHead(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Head returns a pointer into the queue's block, which growth, compaction or a clear makes
  // stale, so the value is copied at once and the pointer is not kept.
  if (CDS_Queue* q = QueueArg(args, 0)) CopyOut(result, q->Head());
}
void F_DsQueueTail(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  if (CDS_Queue* q = QueueArg(args, 0)) CopyOut(result, q->Tail());
}
void F_DsQueueWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  if (CDS_Queue* q = QueueArg(args, 0)) RValue_CreateString(&result, q->WriteText().c_str());
}
void F_DsQueueRead(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Queue* q = QueueArg(args, 0);
  if (q == nullptr) return;
  const char* text = Arg_GetString(args, 1);
  // As for a stack, the handle is checked before the text is fetched, and a text that ReadText
  // refuses changes nothing.
  q->ReadText(text, argc > 2 && Arg_GetInt32(args, 2) > 0);
}

// ============================================================ priority

CDS_Priority* PriorityArg(RValue* args, int32_t i) {
  const int32_t index = Ds_ArgPriority(args, i);
  return index >= 0 ? g_DsPriorities.slots[index] : nullptr;
}

void F_DsPriorityCreate(RValue& result, CInstance*, CInstance*, int32_t, RValue*) {
  Create(result, kRefDsPriority, g_DsPriorities);
}
void F_DsPriorityDestroy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  Destroy(result, args, Ds_ArgPriority, g_DsPriorities);
}
void F_DsPriorityClear(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  if (CDS_Priority* p = PriorityArg(args, 0)) p->Clear();
}
void F_DsPriorityCopy(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Priority* to = PriorityArg(args, 0);
  CDS_Priority* from = to != nullptr ? PriorityArg(args, 1) : nullptr;
  if (from != nullptr) to->CopyFrom(from);
}
void F_DsPrioritySize(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CDS_Priority* p = PriorityArg(args, 0);
  // Counts pairs, so a value added twice counts twice.
  SetNumber(result, p != nullptr ? p->count : 0);
}
void F_DsPriorityEmpty(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  CDS_Priority* p = PriorityArg(args, 0);
  SetNumber(result, p != nullptr && p->count == 0 ? 1 : 0);
}
void F_DsPriorityAdd(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Add does not look for an equal value already present. Adding the same value again makes a
  // second pair, and the calls that search by value then find the earlier one in the array.
  if (CDS_Priority* p = PriorityArg(args, 0)) p->Add(&args[1], &args[2]);
}
void F_DsPriorityChangePriority(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Changes only the first pair whose value compares equal within g_DsPrecision. A value that is
  // not found is not added, and the queue stays as it was.
  if (CDS_Priority* p = PriorityArg(args, 0)) p->ChangePriority(&args[1], &args[2]);
}
void F_DsPriorityFindPriority(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Undefined means that the value is not in the queue, or that the handle is dead.
  if (CDS_Priority* p = PriorityArg(args, 0)) CopyOut(result, p->FindPriority(&args[1]));
}
void F_DsPriorityDeleteValue(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Removes one pair at most. The last pair fills the hole: deleting b from a, b, c, d leaves a,
  // d, c. This can change which of several equal priorities is found first afterwards.
  if (CDS_Priority* p = PriorityArg(args, 0)) p->DeleteValue(&args[1]);
}
void F_DsPriorityDeleteMin(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // An empty queue gives the number 0, which DeleteMin writes over the undefined set above;
  // undefined is left only for a dead handle. The value moves out to the result, and its priority
  // is released.
  if (CDS_Priority* p = PriorityArg(args, 0)) p->DeleteMin(&result);
}
void F_DsPriorityFindMin(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Differs from the delete on an empty queue: FindMin returns null there, so the script gets
  // undefined, not 0. Of equal lowest priorities, the first in the array is chosen.
  if (CDS_Priority* p = PriorityArg(args, 0)) CopyOut(result, p->FindMin());
}
void F_DsPriorityDeleteMax(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  // Same rules as ds_priority_delete_min, with the highest priority: 0 for an empty queue, and the
  // first entry among equals.
  if (CDS_Priority* p = PriorityArg(args, 0)) p->DeleteMax(&result);
}
void F_DsPriorityFindMax(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  if (CDS_Priority* p = PriorityArg(args, 0)) CopyOut(result, p->FindMax());
}
void F_DsPriorityWrite(RValue& result, CInstance*, CInstance*, int32_t, RValue* args) {
  RValue_MakeUndefined(&result);
  if (CDS_Priority* p = PriorityArg(args, 0)) RValue_CreateString(&result, p->WriteText().c_str());
}
void F_DsPriorityRead(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) {
  RValue_MakeUndefined(&result);
  CDS_Priority* p = PriorityArg(args, 0);
  if (p == nullptr) return;
  const char* text = Arg_GetString(args, 1);
  // The legacy switch is taken as a boolean here, whereas the stack and the queue test a number
  // for being above zero.
  p->ReadText(text, argc > 2 && Arg_GetBool(args, 2));
}

// ============================================================ quiet calls

// The quiet calls of a live stack or queue named by a reference of its kind;
// a dead one, a number as a handle or any other value takes the routine, whose
// handle check reports it. They leave what the routines leave. Size, empty
// and take are quiet for their registered count alone: a call with values
// beyond the handle, which they ignore, takes the routine.

template <typename T>
int32_t CountOf(const T* c);
// The general CountOf has no body, so QuietNumber can be used only with a container that has its
// own version here.
template <>
int32_t CountOf(const CDS_Stack* s) { return s->count; }
template <>
int32_t CountOf(const CDS_Queue* q) { return q->Size(); }

// ds_stack_size, ds_queue_size, and with `empty` ds_stack_empty and
// ds_queue_empty.
template <typename T>
bool QuietNumber(int32_t argc, RValue* args, const DsTable<T>& table, int32_t refKind, bool empty) {
  // Returning false hands the call to the ordinary routine, which reads the same arguments, so
  // each quiet function must leave args unchanged until it is sure to succeed.
  if (argc != 1) return false;
  const T* c = table.Named(args[0], refKind);
  if (c == nullptr) return false;
  // Starting from a zeroed value leaves no stale flags or bits beside the number and its kind.
  RValue number{};
  number.real = empty ? (CountOf(c) == 0 ? 1 : 0) : CountOf(c);
  number.kind = kValueNumber;
  args[0] = number;  // the handle is plain
  return true;
}

bool Q_DsStackSize(int32_t argc, RValue* args) { return QuietNumber(argc, args, g_DsStacks, kRefDsStack, false); }
bool Q_DsStackEmpty(int32_t argc, RValue* args) { return QuietNumber(argc, args, g_DsStacks, kRefDsStack, true); }
bool Q_DsQueueSize(int32_t argc, RValue* args) { return QuietNumber(argc, args, g_DsQueues, kRefDsQueue, false); }

// ds_stack_push and ds_queue_enqueue of values that bring no collector proxy
// along (Ds_QuietValue): any other value may make one, and takes the routine.
// Growth only takes memory, as a list's quiet add does. The count is a
// constant for the common call of one value, whose loops then unroll, and 0,
// meaning `count`, for any other.
template <int32_t kCount, typename T, void (T::*kAdd)(const RValue*)>
bool QuietAdd(int32_t count, RValue* args, const DsTable<T>& table, int32_t refKind) {
  // argc counts the handle too, so an add of one value has argc 2 and the loops below run for
  // index 1 alone.
  const int32_t argc = kCount > 0 ? kCount : count;
  // All values are checked before the first is added. Were a refusal to come halfway, the routine
  // would start again from the first value and add the earlier ones twice.
  for (int32_t i = 1; i < argc; ++i) {
    if (!Ds_QuietValue(args[i])) return false;
  }
  // The handle is also looked up before anything changes, so a dead or foreign one can still be
  // passed on to the routine with the arguments intact.
  T* c = table.Named(args[0], refKind);
  if (c == nullptr) return false;
  for (int32_t i = 1; i < argc; ++i) {
    (c->*kAdd)(&args[i]);
    RValue_FreeIfCounted(&args[i]);  // the container took its own reference; the handle is plain
  }
  // The result goes into the last argument's slot, which for the calls with a handle alone is
  // args[0]. It is written only after the loop has released the value there; writing it sooner
  // would lose that reference.
  args[argc - 1] = RValue_Undefined();
  return true;
}

// Out of line, so that the call of one value keeps its few registers.
template <typename T, void (T::*kAdd)(const RValue*)>
[[gnu::noinline]] bool QuietAddAny(int32_t argc, RValue* args, const DsTable<T>& table, int32_t refKind) {
  return QuietAdd<0, T, kAdd>(argc, args, table, refKind);
}

bool Q_DsStackPush(int32_t argc, RValue* args) {
  using S = CDS_Stack;
  // Exactly one value takes the version with the constant count. Any other count, including the
  // handle alone, goes to the out-of-line one.
  return argc == 2 ? QuietAdd<2, S, &S::Push>(2, args, g_DsStacks, kRefDsStack)
                   : QuietAddAny<S, &S::Push>(argc, args, g_DsStacks, kRefDsStack);
}

// ds_stack_pop and ds_queue_dequeue: the value moves out to the caller, of
// whatever kind it is, with nothing made, released or reported.
template <typename T, bool (T::*kTake)(RValue*)>
bool QuietTake(int32_t argc, RValue* args, const DsTable<T>& table, int32_t refKind) {
  // Checked before the take, because a value once taken out of the container cannot be handed back
  // to the routine.
  if (argc != 1) return false;
  T* c = table.Named(args[0], refKind);
  if (c == nullptr) return false;
  // Straight over the handle, which is plain and no longer read.
  if (!(c->*kTake)(&args[0])) args[0] = kDsUndefined;
  return true;
}

// Only the stack uses QuietTake here; the queue's dequeue goes through DsQueue_QuietDequeue.
bool Q_DsStackPop(int32_t argc, RValue* args) {
  return QuietTake<CDS_Stack, &CDS_Stack::Pop>(argc, args, g_DsStacks, kRefDsStack);
}

}  // namespace

// The queue's quiet calls have bodies the interpreter's loop runs in place too
// (ds_quiet.h).
bool DsQueue_EmptyQuick(int32_t argc, RValue* args) { return argc == 1 && DsQueue_QuietEmpty(args); }
bool DsQueue_EnqueueQuick(int32_t argc, RValue* args) {
  // The common enqueue of one plain value needs no frame.
  if (argc == 2 && DsQueue_QuietEnqueuePlain(args)) return true;
  // Reached also when the plain enqueue declines, for example because the queue has no slot to
  // spare. That refusal must have changed nothing, or the value would be enqueued twice.
  return QuietAddAny<CDS_Queue, &CDS_Queue::Enqueue>(argc, args, g_DsQueues, kRefDsQueue);
}
// A call with extra arguments fails the count test first, so nothing is dequeued before the
// routine takes over.
bool DsQueue_DequeueQuick(int32_t argc, RValue* args) { return argc == 1 && DsQueue_QuietDequeue(args); }

// The quick versions are attached by name, each after the Function_Add of the same name, so the
// two strings must match. The calls without one, such as ds_stack_top, go through the checked
// routine.
void DsStack_RegisterBuiltins() {
  Function_Add("ds_stack_create", F_DsStackCreate, 0, 1);
  Function_Add("ds_stack_destroy", F_DsStackDestroy, 1, 1);
  Function_Add("ds_stack_clear", F_DsStackClear, 1, 1);
  Function_Add("ds_stack_copy", F_DsStackCopy, 2, 1);
  Function_Add("ds_stack_size", F_DsStackSize, 1, 1);
  Function_SetQuick("ds_stack_size", Q_DsStackSize);
  Function_Add("ds_stack_empty", F_DsStackEmpty, 1, 1);
  Function_SetQuick("ds_stack_empty", Q_DsStackEmpty);
  // The count of -1 goes with a routine that takes any number of values and loops up to argc.
  Function_Add("ds_stack_push", F_DsStackPush, -1, 1);
  Function_SetLeadingReads("ds_stack_push", 1);  // the stack, then the values by count
  Function_SetQuick("ds_stack_push", Q_DsStackPush);
  Function_Add("ds_stack_pop", F_DsStackPop, 1, 1);
  Function_SetQuick("ds_stack_pop", Q_DsStackPop);
  Function_Add("ds_stack_top", F_DsStackTop, 1, 1);
  Function_Add("ds_stack_write", F_DsStackWrite, 1, 1);
  Function_Add("ds_stack_read", F_DsStackRead, 2, 1);
}

// Size uses the local quiet function, while empty, enqueue and dequeue use the DsQueue_ ones
// defined outside the unnamed namespace.
void DsQueue_RegisterBuiltins() {
  Function_Add("ds_queue_create", F_DsQueueCreate, 0, 1);
  Function_Add("ds_queue_destroy", F_DsQueueDestroy, 1, 1);
  Function_Add("ds_queue_clear", F_DsQueueClear, 1, 1);
  Function_Add("ds_queue_copy", F_DsQueueCopy, 2, 1);
  Function_Add("ds_queue_size", F_DsQueueSize, 1, 1);
  Function_SetQuick("ds_queue_size", Q_DsQueueSize);
  Function_Add("ds_queue_empty", F_DsQueueEmpty, 1, 1);
  Function_SetQuick("ds_queue_empty", DsQueue_EmptyQuick);
  Function_Add("ds_queue_enqueue", F_DsQueueEnqueue, -1, 1);
  Function_SetLeadingReads("ds_queue_enqueue", 1);  // the queue, then the values by count
  Function_SetQuick("ds_queue_enqueue", DsQueue_EnqueueQuick);
  Function_Add("ds_queue_dequeue", F_DsQueueDequeue, 1, 1);
  Function_SetQuick("ds_queue_dequeue", DsQueue_DequeueQuick);
  Function_Add("ds_queue_head", F_DsQueueHead, 1, 1);
  Function_Add("ds_queue_tail", F_DsQueueTail, 1, 1);
  Function_Add("ds_queue_write", F_DsQueueWrite, 1, 1);
  Function_Add("ds_queue_read", F_DsQueueRead, 2, 1);
}

// No quick versions are attached here, so a priority call runs its routine with the full handle
// check.
void DsPriority_RegisterBuiltins() {
  Function_Add("ds_priority_create", F_DsPriorityCreate, 0, 1);
  Function_Add("ds_priority_destroy", F_DsPriorityDestroy, 1, 1);
  Function_Add("ds_priority_clear", F_DsPriorityClear, 1, 1);
  Function_Add("ds_priority_copy", F_DsPriorityCopy, 2, 1);
  Function_Add("ds_priority_size", F_DsPrioritySize, 1, 1);
  Function_Add("ds_priority_empty", F_DsPriorityEmpty, 1, 1);
  // The fixed count of 3 means one value and its priority per call, unlike push and enqueue, which
  // take several values.
  Function_Add("ds_priority_add", F_DsPriorityAdd, 3, 1);
  Function_Add("ds_priority_change_priority", F_DsPriorityChangePriority, 3, 1);
  Function_Add("ds_priority_find_priority", F_DsPriorityFindPriority, 2, 1);
  Function_Add("ds_priority_delete_value", F_DsPriorityDeleteValue, 2, 1);
  Function_Add("ds_priority_delete_min", F_DsPriorityDeleteMin, 1, 1);
  Function_Add("ds_priority_find_min", F_DsPriorityFindMin, 1, 1);
  Function_Add("ds_priority_delete_max", F_DsPriorityDeleteMax, 1, 1);
  Function_Add("ds_priority_find_max", F_DsPriorityFindMax, 1, 1);
  Function_Add("ds_priority_write", F_DsPriorityWrite, 1, 1);
  Function_Add("ds_priority_read", F_DsPriorityRead, 2, 1);
}
