// The collector's state, shared by its own modules only: gc.cpp (the steps,
// marking, sweeping, remembered sets), gc_thread.cpp (the hand-over to the
// collector thread) and object.cpp / array.cpp (the marking and freeing slots).
// Nothing outside the collector includes this header.
//
// Every field is main-thread state except GCHandOver's counters and figures,
// which are atomics, and the lists they publish: the main thread writes the
// object list only while the thread is idle (batches done = batches submitted)
// and then raises batchesSubmitted with release order; the thread reads the list
// after an acquire load, writes its results (deferred record, recycle lists,
// array free list) and raises batchesDone with release order; the main thread
// reads those results only after an acquire load shows the thread idle.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/array.h"
#include "core/gc.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "core/object_table.h"

// Phases of the collector (GC_Phase). A collection runs Marking, then Disposing
// (only while dispose methods can run), ClearingWeak, Sweeping and Promoting, each in slices
// under the step budget; it ends in Idle, or in Repeat when dispose methods ran.
constexpr int32_t kGCPhaseIdle = 0;
constexpr int32_t kGCPhaseMarking = 1;
constexpr int32_t kGCPhaseRepeat = 2;  // dispose methods ran: the collection starts again
constexpr int32_t kGCPhaseDisposing = 3;  // marking done; dead objects' dispose methods are run
constexpr int32_t kGCPhaseSweeping = 4;   // dead objects are freed, a share per step
constexpr int32_t kGCPhasePromoting = 5;  // remembered sets merged, survivors promoted and packed
constexpr int32_t kGCPhaseClearingWeak = 6;  // marking done; weak references to dead objects are cleared

// How a step is paced. Every registered object adds paceUnits of debt (one unit
// is one object marked, swept or walked); a step pays what it does. The rule:
//  1. A step works to its time budget. Past it, it goes on paying owed work
//     (the debt, at most kGCMaxPacedUnits) until the ceiling:
//     kGCStepCeilingMicros, lengthened by one ceiling for every whole
//     kGCArrearsUnits of debt, so that a collector falling behind (a slow
//     machine, a long collection of old generations) spends more of each frame
//     catching up, the more the further behind it is.
//  2. No step runs past kGCStepHardCeilingMicros however deep the debt, so the
//     longest pause a player can see is about that long. What a step leaves
//     unpaid stays owed: the next steps keep running to the hard ceiling until
//     the collection ends, and a completed collection settles the debt of
//     every object made before it began (see registeredSinceStart).
//  3. Past the emergency level, where the machine cannot do a frame's
//     collection work in the hard ceiling (an instrumented build, a loaded
//     machine), the limit stretches with the debt: 2.5 ms x (debt / level).
//     The level is a debt owed for more garbage than the heap held live when
//     generations 3 and 4 were last collected (paceUnits x liveEstimate), and
//     never less than kGCEmergencyUnits. Only at kGCEmergencyDepth times the
//     level (a clock that has stopped meaning anything) does a step pay its
//     owed share whatever the clock says. So the heap stays within about three
//     times its live objects plus kGCEmergencyDepth x kGCEmergencyUnits /
//     paceUnits objects, while a step that can still catch up in a few
//     milliseconds is never let run for tens of them.
// The most owed work a single step pays off past its budget.
constexpr int64_t kGCMaxPacedUnits = 8192;
constexpr int64_t kGCStepCeilingMicros = 800;
constexpr int64_t kGCArrearsUnits = 4 * kGCMaxPacedUnits;
constexpr int64_t kGCStepHardCeilingMicros = 2500;
// The least emergency level (8,192 objects at the default pacing); the clock is
// ignored from twice that, so a run that makes garbage between safe points
// under the address sanitizer still stays near its live size.
constexpr int64_t kGCEmergencyUnits = kGCArrearsUnits;
// The multiple of the emergency level from which the clock is ignored.
constexpr int64_t kGCEmergencyDepth = 2;
// Debt is never carried beyond this (a long run with automatic collection off);
// far above any emergency, which a completed collection settles.
constexpr int64_t kGCMaxDebt = int64_t{1} << 40;

// Asks for the cache line holding `address` ahead of its use. An asm statement
// rather than __builtin_prefetch: the compiler counts that builtin as having no
// effect, so a helper whose only work is prefetching is proven pure and every
// call to it is deleted.
inline void GC_Prefetch(const void* address) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 (%0)" : : "r"(address));
#else
  __builtin_prefetch(address);
#endif
}

// True while stores must shade what they store (the marking, the dispose walk
// and the weak walk, during which dead objects can still be reached through
// weak references).
inline bool GC_PhaseShades(int32_t phase) {
  return phase == kGCPhaseMarking || phase == kGCPhaseDisposing || phase == kGCPhaseClearingWeak;
}
// The generation filter outside a marking: no generation is filtered out.
constexpr int32_t kGCNoFilter = 5;

struct GCScanEntry {
  QZObjectBase* object;  // null when the object was released while queued
  uint8_t entryKind;     // always 0: object
  uint8_t root;          // marked even when its generation is filtered out
};

// A growable array of plain elements in memory-manager blocks, doubling from 1.
// Trivially destructible, so that collector state never runs a static destructor
// that a still-running collector thread could race with.
template <class T>
struct GCVector {
  T* items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;

  // Inline: marking pushes an entry for every object it queues.
  void Push(const T& item) {
    if (count == capacity) [[unlikely]] Grow();
    items[count++] = item;
  }
  // Doubles the room (from 1).
  [[gnu::noinline]] void Grow();
  // Makes room for at least n items in all (one reallocation instead of
  // doublings); growing, it at least doubles, so that reserving a little more
  // each time never reallocates every time.
  void Reserve(int32_t n);
  void Clear() { count = 0; }
};

// A list of objects in fixed-size chunks: a push never copies what the list
// holds and never asks for one block sized by the whole list, so it costs the
// same at any length (a doubling vector of a million entries would copy and
// fault in megabytes inside one step). Emptied chunks are kept for reuse, up to
// a few. Trivially destructible, as GCVector.
struct GCChunkList {
  static constexpr int32_t kChunkItems = 4096;
  static constexpr int32_t kSpareChunks = 16;
  struct Chunk {
    Chunk* next;
    QZObjectBase* items[kChunkItems];
  };
  Chunk* first = nullptr;   // chunks in use, oldest first
  Chunk* last = nullptr;
  Chunk* spare = nullptr;   // emptied chunks
  int32_t spareCount = 0;
  int32_t count = 0;        // items in all

  void Push(QZObjectBase* object);
  // Empties the list, keeping up to kSpareChunks chunks.
  void Clear();
  // Calls f on the first n items in order.
  template <class F>
  void ForEach(int32_t n, F&& f) const {
    for (const Chunk* c = first; c != nullptr && n > 0; c = c->next) {
      const int32_t k = std::min(n, kChunkItems);
      for (int32_t i = 0; i < k; ++i) f(c->items[i]);
      n -= k;
    }
  }
};

struct GCState {
  // ---- settings ----
  bool autoCollect = true;     // the per-frame step runs (gc_enable)
  bool headless = false;       // "-headless": GC_Collect does nothing
  bool forceRequest = false;   // gc_collect asked for a forced step
  bool multithreaded = true;   // freeing on the collector thread
  bool threadInUse = false;    // latch: multithreaded (and the thread running) at the last sweep
  int64_t targetFrameTime = 100;  // marking budget in microseconds; negative = adaptive

  // ---- collection state ----
  int32_t phase = kGCPhaseIdle;
  uint32_t collectionNumber = 1;
  int32_t nextGeneration = 0;
  int32_t generationBeingCollected = 0;
  int32_t generationFilter = kGCNoFilter;
  int32_t completedSteps = 0;       // "gc_frame"
  int32_t lastCollected = 0;        // "generation_collected"
  int32_t dirtyGeneration = -1;
  int32_t allocGeneration = 0;      // generation of new objects
  bool rootFlag = false;            // the next Mark is of a root entry
  int32_t markedCount = 0;          // objects marked by the current collection
  int32_t maxAge = 0;               // largest age of remembered own objects this collection
  int32_t sweepLow = 0;             // sweep range [sweepLow, sweepHigh)
  int32_t sweepHigh = 0;
  int64_t stepStart = 0;
  // The bitmap word the dispose walk or the sweep looks at next (the sweep runs
  // from the top word down, so that the slots it frees join one free run).
  int32_t walkWord = 0;
  bool disposeRan = false;          // the dispose walk called at least one method
  bool sweepOnThread = false;       // the sweep hands dead objects to the collector thread
  int32_t sweepLive = 0;            // marked slots of the words swept so far
  int32_t firstDeadSlot = -1;       // lowest slot freed by the sweep; -1 none
  int32_t holderPos = 0;            // next entry of deadHolders to delete
  // Promotion and packing after the sweep. Objects of generations below
  // promoteTop that were made before the walk began (creationStamp differs from
  // the collection number, which the walk's start raises) and sit at or above
  // promoteCursor are one generation older than their field says; see
  // GC_EffectiveGeneration.
  int32_t promoteTop = 0;
  int32_t promoteCursor = 0;        // next slot the walk looks at
  int32_t promoteHigh = -1;         // last slot of the walk
  int32_t promoteFill = 0;          // every slot below it (from the walk's start) is occupied
  int32_t promoteLastFilled = 0;
  bool promoteWalk = false;         // the walk has slots left
  // Of the two remembered sets that generation n - 1 inherits when a collection
  // of generation n ends (its own and n - 2's, moved up), the smaller one, to
  // be merged into the larger, which becomes generation n - 1's at once; then,
  // one after the other, the old cells of every set the sweep left mostly empty
  // (generation shrinkNext - 1's), merged into a new set of the size its keys
  // need. The merge walks mergeSource's cells by index, a share per slice, and
  // inserts each key into the set of generation mergeInto.
  // Invariant that keeps the slices correct: nothing inserts into mergeSource
  // once it is no longer a generation's set (the barrier files new entries in
  // the generation's set, so an entry may sit in both, and InsertOnce keeps the
  // merge from doubling it), and a removal does not move mergeSource's cells: it
  // blanks the key in place (ForgetRemembered), leaving the probe chains whole.
  // So every cell the walk has yet to reach holds what it held when the merge
  // began, less the keys released since, and no key is missed or revived.
  // Removals look in both sets.
  // When the larger set could not take the smaller one's keys without growing
  // (a rebuild of a large set inside one slice, touching megabytes of fresh
  // memory), both are merged instead into a new set sized for them all, which
  // becomes the generation's at once: mergeSource first, then mergeNext. The
  // same invariant holds for mergeNext.
  GCObjectSet* mergeSource = nullptr;
  GCObjectSet* mergeNext = nullptr;
  int32_t mergeInto = 0;
  int32_t mergePos = 0;              // the next cell of mergeSource
  int32_t shrinkNext = kGCGenerationCount;  // the next set looked at for shrinking
  // Every live weak reference, so that those pointing at objects the sweep will
  // free are cleared before the sweep begins. When marking ends the set is
  // detached as weakSource (a new one takes later registrations) and its cells
  // are walked by index, a share per slice, each weak reference cleared when
  // its target is one the sweep will free and moved to the new set.
  // Invariant that keeps the slices correct: until the walk and a last marking
  // are over, no dead object can be freed and none can stay reachable at the
  // sweep. Stores go on shading (GC_PhaseShades), and every slice first marks
  // what they shaded, so an object a script read back through a weak
  // reference not yet walked and stored is revived (marked) rather than freed,
  // with all it refers to; a weak reference made to a dying object meanwhile
  // (it escapes the walk, being in the new set) shades its target
  // (GC_NoteWeakTarget). A released weak reference is blanked in place in
  // weakSource, never removed, so the cells the walk has yet to reach do not
  // move. When the sweep begins, every weak reference points at a marked
  // object, an object made during the collection, or nothing.
  GCObjectSet* weakRefs = nullptr;
  GCObjectSet* weakSource = nullptr;
  int32_t weakPos = 0;              // the next cell of weakSource
  // Units of marking and sweeping work owed for the objects registered so far
  // (kGCDefaultPacing each): a step does at least its share of them
  // (kGCMaxPacedUnits at most) even past its time budget, up to its ceiling
  // (see kGCStepCeilingMicros), so that collections keep up with allocation
  // instead of falling further behind every frame.
  int64_t allocDebt = 0;
  int32_t paceUnits = kGCDefaultPacing;  // debt per registered object (GC_SetPacing)
  // Objects registered since the current (or last) collection began. When a
  // collection ends, the debt of the objects made before it began is settled
  // (the collection has dealt with them), so only their successors' debt
  // carries on: otherwise the debt cheap young collections leave unpaid would
  // pile up and come due all at once in the next long collection's steps.
  int64_t registeredSinceStart = 0;
  int64_t registeredBeforeStart = 0;  // objects registered before the current (or last) collection began
  // The registered total (registeredBeforeStart + registeredSinceStart) when
  // the last step that held a script's objects ended (GC_UpdateHolding).
  int64_t registeredAtHeldStep = 0;
  bool settleDebt = false;          // the step's collection ended (see registeredSinceStart)
  // Objects marked by the last completed collection of generation 3 or 4 (the
  // whole heap but the loading generation): the live size the emergency debt
  // is measured against.
  int64_t liveEstimate = 0;
  int64_t lastStepTime = 0;
  bool statsValid = false;
  int32_t disposeSlot = -1;         // slot of "@@Dispose@@" once it has one

  GCVector<GCScanEntry> scan;
  int32_t scanPos = 0;              // where the next step resumes
  // The remembered set of the generation being collected, copied as bare keys
  // when the collection starts and queued a budgeted share per step; a key no
  // longer in the set when its turn comes has left the collector and is skipped.
  // Kept in chunks (reused from one collection to the next) rather than one
  // block: growing a block of tens of thousands of keys reallocated and copied
  // it inside the collection's first step.
  GCChunkList rememberedKeys;
  int32_t rememberedPos = 0;
  const GCChunkList::Chunk* rememberedChunk = nullptr;  // the chunk holding key rememberedPos
  // An array holder whose elements are being queued a share per step (its
  // queued flag stays set until the last element, so that releasing it clears
  // the cursor); null when none.
  GCArrayThing* arrayCursor = nullptr;
  int32_t arrayCursorIndex = 0;
  // One bit per table slot. It grows when the table does (GC_RegisterObject,
  // the new words clear) and never shrinks, so that no step pays for
  // reallocating it; a step clears it whole only when a collection starts.
  uint32_t* markBitmap = nullptr;
  int32_t markWords = 0;
  // Array holders freed by the main-thread sweep, deleted when its walk ends so
  // that releasing the elements of one dead holder never reads another's freed
  // record.
  GCVector<GCArrayThing*> deadHolders;
  bool freePassRunning = false;

  GCGeneration generations[kGCGenerationCount];
  GCObjectContainer* rootContainer = nullptr;

  // ---- wiring ----
  GCMethodCallHook methodCall = nullptr;
  bool gameRunning = false;
  GCRootEnumerator dummyInstances = nullptr;
  // The objects the current step holds as roots (GC_UpdateHolding); none
  // outside such a step.
  QZObjectBase* const* held = nullptr;
  int32_t heldCount = 0;
  // Units of work the current step for a script at a safe point still owes
  // (GC_UpdateHolding); -1 outside such a step.
  int64_t heldOwed = -1;
  GCInstanceHook physicsBody = nullptr;
  void (*shutdownHook)() = nullptr;
  void (*stepHook)() = nullptr;
  int32_t stepDepth = 0;  // collection steps under way (a dispose method's script may run inside one)
  const GCObserver* observer = nullptr;
};
extern constinit GCState g_gc;

// The hand-over to the collector thread.
struct GCHandOver {
  GCChunkList objects;  // objects to free in the next batch
  int32_t handedOver = 0;           // objects in the batch last submitted
  std::atomic<int32_t> batchesSubmitted{0};  // written by the main thread only
  std::atomic<int32_t> batchesDone{0};       // written by the thread only
  std::atomic<int64_t> threadPassTime{0};    // "collection_time", written by the thread
  // Runner figures the thread reads.
  std::atomic<int64_t> frameStart{0};
  std::atomic<double> framesPerSecond{60.0};
  std::atomic<int64_t> remainingWork{-1};
  GCDeferredRelease deferred;
  // The thread's recycle lists (kinds 0, 2 and 4 freed by it).
  QZObjectBase* recycleHeads[kObjectKindCount] = {};
  QZObjectBase* recycleTails[kObjectKindCount] = {};
};
extern constinit GCHandOver g_gcHandOver;

// True once every submitted batch is done (acquire).
inline bool GC_ThreadIdle() {
  return g_gcHandOver.batchesDone.load(std::memory_order_acquire) ==
         g_gcHandOver.batchesSubmitted.load(std::memory_order_relaxed);
}
// Spins until the thread has finished every submitted batch.
void GC_WaitForThread();
// Publishes the object list as the next batch (the thread must be idle).
void GC_SubmitBatch();
// Deletes holders left in the array free list; the thread must be idle and its
// decref list flushed.
void GC_DeleteFreedArrays();
// Frees one object as the thread does (slot 7, then the thread's recycle list).
void GC_ThreadFreeObject(QZObjectBase* object, GCDeferredRelease* deferred);

// Runs the weak walk, sweep and promotion of a collection in progress to their
// end at once (forced collections, reset, shutdown and stopping the thread); a marking
// in progress is left as it is.
void GC_FinishFreeing();

// The generation the object belongs to for remembered sets: its field, plus one
// while the promotion walk has yet to reach it.
inline int32_t GC_EffectiveGeneration(const QZObjectBase* object) {
  const GCState& gc = g_gc;
  const int32_t g = object->generation;
  return g < gc.promoteTop && object->gcSlot >= gc.promoteCursor && object->creationStamp != gc.collectionNumber
             ? g + 1
             : g;
}

// Sets the object's bit in the mark bitmap when the slot lies inside it.
inline void GC_SetMarkBit(int32_t slot) {
  if (slot >= 0 && (slot >> 5) < g_gc.markWords) g_gc.markBitmap[slot >> 5] |= 1u << (slot & 31);
}
// Forgets a queued object's scan entries (the object is going away).
void GC_ForgetQueued(QZObjectBase* object);
// An object leaves the collector outside a sweep (release or delete): its scan
// entries, its remembered-set entries and its table slot go.
void GC_ForgetObject(QZObjectBase* object);
// Pushes a holder to be deleted at the end of the running free pass; false when
// no free pass runs (the caller deletes it at once).
bool GC_DeferHolderDelete(GCArrayThing* holder);

inline void GCChunkList::Push(QZObjectBase* object) {
  const int32_t at = count % kChunkItems;
  if (at == 0) {
    Chunk* chunk = spare;
    if (chunk != nullptr) {
      spare = chunk->next;
      --spareCount;
    } else {
      chunk = static_cast<Chunk*>(MEM_ALLOC(sizeof(Chunk), false));
    }
    chunk->next = nullptr;
    if (last != nullptr) {
      last->next = chunk;
    } else {
      first = chunk;
    }
    last = chunk;
  }
  last->items[at] = object;
  ++count;
}

inline void GCChunkList::Clear() {
  while (first != nullptr) {
    Chunk* chunk = first;
    first = chunk->next;
    if (spareCount < kSpareChunks) {
      chunk->next = spare;
      spare = chunk;
      ++spareCount;
    } else {
      MEM_FREE(chunk);
    }
  }
  last = nullptr;
  count = 0;
}

template <class T>
void GCVector<T>::Reserve(int32_t n) {
  if (n <= capacity) return;
  n = std::max(n, capacity * 2);
  items = static_cast<T*>(MEM_REALLOC(items, sizeof(T) * static_cast<size_t>(n), false));
  capacity = n;
}

template <class T>
void GCVector<T>::Grow() {
  const int32_t grown = capacity == 0 ? 1 : capacity * 2;
  items = static_cast<T*>(MEM_REALLOC(items, sizeof(T) * static_cast<size_t>(grown), false));
  capacity = grown;
}

// QZObjectBase::AddToScanList inline, for marking's own queueing of what a
// marked object refers to: a call for every member was a large share of
// marking small structs.
[[gnu::always_inline]] inline void GC_QueueForScan(QZObjectBase* object, bool root) {
  GCState& gc = g_gc;
  if ((object->flags & kObjFlagQueued) != 0 || object->markStamp == gc.collectionNumber) return;
  if (!root && object->generation > gc.generationFilter) return;
  object->flags |= kObjFlagQueued;
  gc.scan.Push(GCScanEntry{object, 0, static_cast<uint8_t>(root ? 1 : 0)});
}

// RValue_AddToScanList inline: the object behind an array (its holder),
// struct or accessor value is queued.
[[gnu::always_inline]] inline void GC_QueueValueForScan(const RValue* value) {
  switch (value->kind & kKindWordMask) {
    case kValueArray:
      if (value->arr != nullptr && value->arr->owner != nullptr) GC_QueueForScan(value->arr->owner, false);
      break;
    case kValueStruct:
    case kValueAccessor:
      if (value->obj != nullptr) GC_QueueForScan(value->obj, false);
      break;
    default:
      break;
  }
}

// The rare parts of registering an object: the mark bitmap grows with the
// table, and a weak reference joins the set of live ones.
void GC_RegisterRare(QZObjectBase* object);

// GC_RegisterObject inline, for the allocation of plain objects, which
// registers nearly every object a script makes.
[[gnu::always_inline]] inline void GC_RegisterInline(QZObjectBase* object) {
  GCState& gc = g_gc;
  const int32_t slot = g_GCObjectTable.Register(object);
  object->gcSlot = slot;
  object->generation = gc.allocGeneration;
  object->creationStamp = gc.collectionNumber;
  gc.generations[object->generation].NoteSlot(slot);
  if (gc.allocDebt < kGCMaxDebt) gc.allocDebt += gc.paceUnits;
  ++gc.registeredSinceStart;
  if ((slot >> 5) >= gc.markWords || object->kind == kObjKindWeakRef) GC_RegisterRare(object);
}
