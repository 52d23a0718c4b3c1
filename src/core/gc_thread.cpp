// The collector thread ("GC Thread") and its hand-over with the main thread:
// batches of dead objects go to the thread, which frees them without touching
// reference counts of strings and arrays; what it cannot finish (those counts,
// owned-pointer deleters, freed member cells, recycled objects) comes back
// through the deferred-release record, which the main thread flushes.
//
// Hand-over protocol: batchesSubmitted is written only by the main thread,
// batchesDone only by the thread, each with release order after the data it
// publishes, and each read by the other side with acquire order. The main thread
// touches the object list, the deferred record and the thread's recycle lists
// only while the thread is idle (done = submitted); the thread touches them only
// while a batch is pending.
#include <algorithm>
#include <cstring>

#include "core/array.h"
#include "core/gc.h"
#include "core/gc_internal.h"
#include "core/memory_manager.h"
#include "platform/os/os.h"
#include "base/console.h"
#include "base/cthread.h"

constinit GCHandOver g_gcHandOver;

namespace {

// The longest the thread sleeps between passes, microseconds.
constexpr int64_t kThreadMaxSleep = 40000;
// The sleep estimate shrinks to this share of the time left when it overshoots.
constexpr double kSleepOvershootShare = 0.7;
// ... and otherwise moves this share of the way towards the time left.
constexpr double kSleepApproach = 0.02;
// How long the main thread waits between nudges of the thread while it spins.
constexpr int64_t kWaitNudgeMicros = 50;

// Made once by GC_StartThread; deleted only by GC_StopThread.
std::atomic<CThread*> g_thread{nullptr};

template <class T>
void GrowTo(T*& items, int32_t& capacity, int32_t needed) {
  if (needed <= capacity) return;
  const int32_t grown = std::max(needed, capacity == 0 ? 16 : capacity * 2);
  items = static_cast<T*>(MEM_REALLOC(items, sizeof(T) * static_cast<size_t>(grown), false));
  capacity = grown;
}

// Deletes the holders that the previous batch left, last first.
void DeleteArrayFreeList(GCDeferredRelease& d) {
  for (int32_t i = d.arrayFreeCount - 1; i >= 0; --i) {
    GCArrayThing* holder = d.arrayFreeList[i];
    if (holder == nullptr) {
      g_pDebugConsole->Output("NULL array found in free list\n");
      continue;
    }
    if (holder->array == nullptr) g_pDebugConsole->Output("Array in free list is malformed\n");
    delete holder;
  }
  d.arrayFreeCount = 0;
}

// Freeing an object reads its first cache line, then its member map, then the
// map's cells, each found through the last: the batch asks for them in a
// pipeline, the objects kBatchAhead places ahead of the one it frees, the map
// kMapAhead places ahead and the cells kCellsAhead places ahead, so that each
// has arrived by the time it is read. The batch's objects are the thread's
// alone and freeing one never changes another's map, so reading ahead is safe.
constexpr int32_t kBatchAhead = 8;
constexpr int32_t kMapAhead = 5;
constexpr int32_t kCellsAhead = 2;

void RunBatch() {
  GCHandOver& h = g_gcHandOver;
  DeleteArrayFreeList(h.deferred);
  QZObjectBase* window[kBatchAhead];
  int32_t seen = 0;
  h.objects.ForEach(h.handedOver, [&](QZObjectBase* object) {
    GC_Prefetch(object);
    if (seen >= kBatchAhead - kMapAhead) {
      if (const MemberMap* members = window[(seen - (kBatchAhead - kMapAhead)) % kBatchAhead]->members) {
        GC_Prefetch(members);
      }
    }
    if (seen >= kBatchAhead - kCellsAhead) {
      const MemberMap* members = window[(seen - (kBatchAhead - kCellsAhead)) % kBatchAhead]->members;
      if (members != nullptr && members->Cells() != nullptr) GC_Prefetch(members->Cells());
    }
    if (seen >= kBatchAhead) GC_ThreadFreeObject(window[seen % kBatchAhead], &h.deferred);
    window[seen % kBatchAhead] = object;
    ++seen;
  });
  for (int32_t i = std::max(0, seen - kBatchAhead); i < seen; ++i) GC_ThreadFreeObject(window[i % kBatchAhead], &h.deferred);
}

int64_t GC_ThreadMain(void* arg) {
  CThread* self = static_cast<CThread*>(arg);
  GCHandOver& h = g_gcHandOver;
  bool firstPass = true;
  int64_t previousPassStart = 0;
  double sleepEstimate = 0.0;
  for (;;) {
    if (self->StopRequested()) return 0;
    const int64_t now = os::NowMicros();
    const int32_t done = h.batchesDone.load(std::memory_order_relaxed);
    const bool pending = done < h.batchesSubmitted.load(std::memory_order_acquire);
    bool wakeSet = false;
    int64_t wake = 0;
    if (!firstPass) {
      const double fps = std::max(1.0, h.framesPerSecond.load(std::memory_order_relaxed));
      const int64_t period = static_cast<int64_t>(1e6 / fps);
      const int64_t interval = pending ? std::min(period, now - previousPassStart) : period;
      wake = now + std::min(kThreadMaxSleep, interval);
      wakeSet = true;
    }
    if (pending) {
      RunBatch();
      h.batchesDone.store(done + 1, std::memory_order_release);
    }
    if (wakeSet) {
      const int64_t after = os::NowMicros();
      h.threadPassTime.store(after - now, std::memory_order_relaxed);
      const double remaining = static_cast<double>(wake - after);
      if (sleepEstimate > remaining) {
        sleepEstimate = remaining * kSleepOvershootShare;
      } else {
        sleepEstimate += (remaining - sleepEstimate) * kSleepApproach;
      }
      // Sleep in the wait block so that a stop request or a waiting main thread
      // can wake the thread early.
      self->Lock();
      if (self->StopRequested()) {
        self->Unlock();
        return 0;
      }
      // A batch submitted since the check above is started at once; one
      // submitted later signals while this thread waits (Signal takes the
      // lock held here, so it cannot slip in before the wait).
      if (h.batchesDone.load(std::memory_order_relaxed) < h.batchesSubmitted.load(std::memory_order_acquire)) {
        self->Unlock();
        previousPassStart = now;
        firstPass = false;
        continue;
      }
      self->Wait(static_cast<int64_t>(std::max(sleepEstimate, 0.0)));
    }
    previousPassStart = now;
    firstPass = false;
  }
}

}  // namespace

// ======================================================== deferred record

void GCDeferredRelease::AddDecref(RValue* cell, uint8_t keepCell) {
  GrowTo(decref, decrefCapacity, decrefCount + 1);
  decref[decrefCount++] = GCDecrefEntry{cell, keepCell};
}

void GCDeferredRelease::AddFreedArray(GCArrayThing* holder) {
  GrowTo(arrayFreeList, arrayFreeCapacity, arrayFreeCount + 1);
  arrayFreeList[arrayFreeCount++] = holder;
}

void GCDeferredRelease::ReleaseValue(RValue* value, uint8_t keepCell) {
  const uint32_t k = value->kind & kKindWordMask;
  const bool mainThreadOnly =
      k == kValueString || k == kValueArray || RValue_OwnsPointer(value);
  if (!mainThreadOnly) {
    // Nothing else holds a count: structs and methods belong to the collector.
    value->i64 = 0;
    value->kind = kValueUndefined;
    return;
  }
  if (keepCell == kGCDecrefHeapCopy) {
    RValue* copy = static_cast<RValue*>(MEM_ALLOC(sizeof(RValue), false));
    *copy = *value;
    AddDecref(copy, kGCDecrefHeapCopy);
    value->i64 = 0;
    value->kind = kValueUnset;
    return;
  }
  AddDecref(value, keepCell);
}

// ============================================================== thread side

void GC_ThreadFreeObject(QZObjectBase* object, GCDeferredRelease* deferred) {
  // Read first: every other kind deletes itself in slot 7.
  const int32_t kind = object->kind;
  const bool recycle = ObjectKind_IsRecyclable(kind);
  // A recycled object leaves its member map behind, as it does when the main
  // thread frees it: reuse starts from no members either way.
  object->ThreadFree(false, deferred);
  if (!recycle) return;
  GCHandOver& h = g_gcHandOver;
  object->recycleNext = h.recycleHeads[kind];
  if (h.recycleHeads[kind] == nullptr) h.recycleTails[kind] = object;
  h.recycleHeads[kind] = object;
}

// ============================================================ main-thread side

void GC_StartThread() {
  if (g_thread.load(std::memory_order_acquire) != nullptr) return;
  CThread* thread = new CThread();
  thread->SetPassSelf(true);
  if (!thread->Start(&GC_ThreadMain, nullptr, "GC Thread", kThreadPriorityNormal)) {
    g_pReleaseConsole->Output("GC Thread could not be started (error %d)\n", thread->LastError());
    delete thread;
    return;
  }
  g_thread.store(thread, std::memory_order_release);
}

void GC_StopThread() {
  CThread* thread = g_thread.load(std::memory_order_acquire);
  if (thread == nullptr) return;
  GC_FinishFreeing();
  GC_WaitForThread();
  GC_FlushThreadResults();
  GC_DeleteFreedArrays();
  thread->RequestStop();
  thread->Join();
  thread->Close();
  g_thread.store(nullptr, std::memory_order_release);
  delete thread;
  g_gc.threadInUse = false;
}

bool GC_ThreadRunning() {
  CThread* thread = g_thread.load(std::memory_order_acquire);
  return thread != nullptr && thread->IsRunning();
}

void GC_WaitForThread() {
  CThread* thread = g_thread.load(std::memory_order_acquire);
  while (!GC_ThreadIdle()) {
    if (thread == nullptr || !thread->IsRunning()) {
      // Nobody will run the batch: do it here rather than wait forever.
      RunBatch();
      g_gcHandOver.batchesDone.store(g_gcHandOver.batchesSubmitted.load(std::memory_order_relaxed),
                                     std::memory_order_release);
      break;
    }
    thread->Signal();
    os::SleepMicros(kWaitNudgeMicros);
  }
}

void GC_SubmitBatch() {
  GCHandOver& h = g_gcHandOver;
  h.batchesSubmitted.store(h.batchesSubmitted.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  // Wake the thread: the next marking cannot end before the batch is freed.
  if (CThread* thread = g_thread.load(std::memory_order_acquire)) thread->Signal();
}

void GC_DeleteFreedArrays() {
  if (!GC_ThreadIdle()) return;
  // Decref entries may point into the holders' element blocks: flush them first.
  if (g_gcHandOver.deferred.decrefCount > 0) GC_FlushThreadResults();
  DeleteArrayFreeList(g_gcHandOver.deferred);
}

void GC_FlushThreadResults() {
  if (!GC_ThreadIdle()) GC_WaitForThread();
  GCHandOver& h = g_gcHandOver;
  for (int32_t k = 0; k < kObjectKindCount; ++k) {
    if (h.recycleHeads[k] == nullptr) continue;
    QZObjectBase_SpliceRecycleList(k, h.recycleHeads[k], h.recycleTails[k]);
    h.recycleHeads[k] = nullptr;
    h.recycleTails[k] = nullptr;
  }
  GCDeferredRelease& d = h.deferred;
  for (int32_t i = d.decrefCount - 1; i >= 0; --i) {
    RValue* cell = d.decref[i].cell;
    switch (cell->kind & kKindWordMask) {
      case kValueArray:
        if (g_ArrayCopyOnWrite && cell->arr != nullptr) --cell->arr->refCount;
        break;
      case kValueString:
        RValue_Free(cell);
        break;
      case kValuePtr:
        if (RValue_OwnsPointer(cell)) {
          RValue_Free(cell);
          break;
        }
        [[fallthrough]];
      default:
        g_pDebugConsole->Output("Invalid rval found in decref list\n");
        break;
    }
    cell->i64 = 0;
    cell->kind = kValueUnset;
    if (d.decref[i].keepCell == kGCDecrefPoolCell) {
      RValuePool_Free(cell, &d.freeCells);
    } else if (d.decref[i].keepCell == kGCDecrefHeapCopy) {
      MEM_FREE(cell);
    }
  }
  d.decrefCount = 0;
  RValuePool_SpliceFreeList(&d.freeCells);
  // A sweep in progress keeps the objects it has gathered for its batch.
  if (!g_gc.sweepOnThread) h.objects.Clear();
  h.handedOver = 0;
}
