// The collector on the main thread: registration, the write barrier and the
// owner-context stack, roots and remembered sets, the per-frame step with its
// incremental marking, the sweep with the dispose pass and the free pass, the
// ageing of remembered sets, promotion and table compaction, and the statistics.
#include "core/gc.h"

#include <algorithm>
#include <limits>
#include <cstring>

#include "core/array.h"
#include "core/gc_internal.h"
#include "core/memory_manager.h"
#include "core/method.h"
#include "core/object_recycle.h"
#include "core/object_table.h"
#include "core/variable_names.h"
#include "platform/os/os.h"
#include "base/thread_check.h"

constinit GCState g_gc;

namespace {

// ---- tuning of the generation choice and the marking steps ----
// A collection this small (objects marked, microseconds) is cheap enough that
// the next one can start from generation 0 again.
constexpr int32_t kSmallCollectionMarked = 200;
constexpr int64_t kSmallCollectionMicros = 500;
// Survivors growing to more than twice the reference collection's: look older.
constexpr float kSurvivorGrowthLimit = 2.0f;
// Free ratio limits of the generation choice, and the decay applied to the
// reference ratio each time it is examined so that an old reference fades.
constexpr float kFreeRatioCeiling = 4.0f;
constexpr float kFreeRatioDrop = 0.5f;
constexpr float kRefFreeRatioDecay = 1.1f;
// A generation taking twice the marking time of the one below is worth promoting past.
constexpr double kMarkTimeGrowthLimit = 2.0;
// The reference free ratio when nothing was marked (no information: never below).
constexpr float kNoFreeRatio = 4096.0f;
// The clock is read only every this many units of marking work (reading it
// costs more than marking one entry). A unit is one scan entry, one remembered
// key or one array element.
constexpr int32_t kClockStride = 32;
// Units of work one key merged into an aged remembered set counts for: three
// look-ups on keys scattered over the heap cost more than marking one entry.
constexpr int32_t kMergeUnits = 3;
// Elements of a large array queued between two looks at the budget.
constexpr int32_t kArrayElementChunk = 32;
// Adaptive budget: time kept free at the end of a frame, microseconds.
constexpr int64_t kFrameSafetyMargin = 2000;
// A slot range this many times larger than its live objects is compacted even
// by young collections.
constexpr float kSparseRangeFactor = 2.0f;
// A step that holds a script's objects starts a collection only once the
// script has made, since the last one began, as many objects as that one found
// alive, and at least this many: back to back, collections would mark the same
// live objects again and again for little garbage each.
constexpr int64_t kHeldCollectionPause = 8192;
// Automatic choices stop below the loading generation, which only GC_Collect collects.
constexpr int32_t kGCOldestAutomatic = 3;

int64_t Now() { return os::NowMicros(); }

// g_GCStoresQuiet is true while a store needs nothing of the collector but the
// generation test: no observer, no phase that shades stores, no promotion walk.
// The barrier reads this one flag instead of the three fields; every write of
// them goes through the setters below, which keep it in step.
// Stores the barrier's slow path entered in the remembered sets while no
// collection ran, with both generations, by target: a loop that reads an old
// struct's young arrays again and again finds their entries already there and
// is spared the look-ups. Any change to the sets but an insertion (a phase or
// promotion change, an object's entries forgotten, a reset) moves the epoch on,
// which drops them all. A target always has entries, so its death is such a
// change. A container has entries unless the target is one generation
// younger, and then a new object at its address in the same generation needs
// no more than the pair recorded.
struct RememberedPair {
  const QZObjectBase* container = nullptr;
  const QZObjectBase* target = nullptr;
  int32_t containerGeneration = 0;
  int32_t targetGeneration = 0;
  uint64_t epoch = 0;
};
constexpr uint32_t kRememberedPairs = 8;  // a power of two
RememberedPair g_rememberedPairs[kRememberedPairs];
uint64_t g_rememberedEpoch = 1;

RememberedPair& RememberedPairFor(const QZObjectBase* target) {
  return g_rememberedPairs[(reinterpret_cast<uintptr_t>(target) >> 6) & (kRememberedPairs - 1)];
}
void DropRememberedPairs() { ++g_rememberedEpoch; }

void RefreshStoresQuiet() {
  DropRememberedPairs();
  const GCState& gc = g_gc;
  g_GCStoresQuiet = gc.observer == nullptr && !GC_PhaseShades(gc.phase) && gc.promoteTop == 0;
  g_GCFreshStamp = gc.observer == nullptr ? gc.collectionNumber : kGCNoFreshStamp;
}

void SetPhase(int32_t phase) {
  g_gc.phase = phase;
  RefreshStoresQuiet();
}

void SetPromoteTop(int32_t top) {
  g_gc.promoteTop = top;
  RefreshStoresQuiet();
}

GCObjectSet* RememberedSet(int32_t g) {
  GCGeneration& gen = g_gc.generations[g];
  if (gen.rememberedSet == nullptr) gen.rememberedSet = new GCObjectSet(kGCRememberedSetCells);
  return gen.rememberedSet;
}

void InsertOnce(GCObjectSet* set, QZObjectBase* object) {
  if (set->FindCell(object) == nullptr) set->Insert(object, object);
}

// Removes a dying object from every remembered set (a superset of where the
// flags say it is, so that no stale entry can survive a promotion).
void ForgetRemembered(QZObjectBase* object) {
  DropRememberedPairs();
  for (int32_t g = 0; g < kGCGenerationCount; ++g) {
    if (g_gc.generations[g].rememberedSet != nullptr) g_gc.generations[g].rememberedSet->Remove(object);
  }
  // The set being merged keeps its cells where they are (the merge walks them
  // by index across slices): the entry is blanked in place, not removed.
  for (GCObjectSet* merging : {g_gc.mergeSource, g_gc.mergeNext}) {
    if (merging == nullptr) continue;
    if (GCObjectSet::Cell* cell = merging->FindCell(object)) cell->key = cell->value = nullptr;
  }
  object->flags &= ~(kObjFlagRemembered | kObjFlagRememberedYounger);
}

// The bitmap follows the table's capacity. It is grown when the table grows
// (GC_RegisterObject), on the mutator's side, so that no collector step pays
// for fresh memory here; a step only clears it when a collection starts.
void ResizeMarkBitmap(bool clearAll) {
  GCState& gc = g_gc;
  const int32_t words = (g_GCObjectTable.Capacity() + 31) / 32;
  if (words > gc.markWords) {
    gc.markBitmap = static_cast<uint32_t*>(MEM_REALLOC(gc.markBitmap, sizeof(uint32_t) * std::max(words, 1), false));
    if (words > gc.markWords) {
      std::memset(gc.markBitmap + gc.markWords, 0, sizeof(uint32_t) * static_cast<size_t>(words - gc.markWords));
    }
    gc.markWords = words;
  }
  if (clearAll && gc.markWords > 0) std::memset(gc.markBitmap, 0, sizeof(uint32_t) * static_cast<size_t>(gc.markWords));
}

void AddDummyRoot(QZObjectBase* root) {
  if (root == nullptr) return;
  GCRootList& list = g_gc.generations[g_gc.generationBeingCollected].rootList;
  if (list.count == list.capacity) {
    const int32_t grown = list.capacity == 0 ? 1 : list.capacity * 2;
    list.items = static_cast<QZObjectBase**>(MEM_REALLOC(list.items, sizeof(QZObjectBase*) * grown, false));
    list.capacity = grown;
  }
  list.items[list.count++] = root;
  root->AddToScanList(true);
}

int64_t StepBudget() {
  const GCState& gc = g_gc;
  if (gc.targetFrameTime >= 0) return gc.targetFrameTime;
  const double fps = std::max(1.0, g_gcHandOver.framesPerSecond.load(std::memory_order_relaxed));
  const int64_t frameEnd = g_gcHandOver.frameStart.load(std::memory_order_relaxed) + static_cast<int64_t>(1e6 / fps);
  int64_t left = frameEnd - Now();
  const int64_t remaining = g_gcHandOver.remainingWork.load(std::memory_order_relaxed);
  if (remaining >= 0) left -= remaining;
  left -= kFrameSafetyMargin;
  return std::max(-gc.targetFrameTime, left);
}

// Stops queueing the elements of the array holder under the cursor.
void EndArrayCursor() {
  GCState& gc = g_gc;
  if (gc.arrayCursor != nullptr) gc.arrayCursor->flags &= ~kObjFlagQueued;
  gc.arrayCursor = nullptr;
  gc.arrayCursorIndex = 0;
}

// Queues up to `limit` further elements of the holder under the cursor; returns
// how many were looked at. The array is read afresh every time: it may have
// grown, shrunk or moved its elements since the last step, and stores into it
// after its holder was marked are shaded by the write barrier.
int32_t QueueArrayElements(int32_t limit) {
  GCState& gc = g_gc;
  GCArrayThing* holder = gc.arrayCursor;
  const RefCountedArray* array = holder->array;
  const int32_t length = array != nullptr ? array->length : 0;
  const int32_t end = std::min(length, gc.arrayCursorIndex + limit);
  const int32_t begin = gc.arrayCursorIndex;
  // Queueing an element reads the object it refers to, each one a likely cache
  // miss: the objects of the next chunk are asked for while this one is
  // queued (and this one's too when the walk starts here), so that they have
  // arrived when their turn comes rather than just after.
  const int32_t askFrom = begin == 0 ? begin : end;
  const int32_t askTo = std::min(length, end + limit);
  for (int32_t i = askFrom; i < askTo; ++i) {
    const RValue& value = array->items[i];
    const uint32_t kind = value.kind & kKindWordMask;
    if (kind == kValueStruct || kind == kValueAccessor || kind == kValueArray) GC_Prefetch(value.ptr);
  }
  for (int32_t i = begin; i < end; ++i) RValue_AddToScanList(&array->items[i], holder);
  gc.arrayCursorIndex = end;
  if (end >= length) EndArrayCursor();
  return std::max(end - begin, 1);
}

// Queues the next remembered key as a root when it is still in the set.
void QueueRememberedKey(GCObjectSet* set) {
  GCState& gc = g_gc;
  const int32_t at = gc.rememberedPos++ % GCChunkList::kChunkItems;
  QZObjectBase* object = gc.rememberedChunk->items[at];
  if (at == GCChunkList::kChunkItems - 1) gc.rememberedChunk = gc.rememberedChunk->next;
  if (set->FindCell(object) == nullptr) return;
  if (object->generation == gc.generationBeingCollected) {
    gc.maxAge = std::max(gc.maxAge, static_cast<int32_t>(gc.collectionNumber - object->creationStamp));
  }
  object->AddToScanList(true);
}

// Marks one scan entry. An array holder is marked here rather than through its
// own slot so that its elements can be queued in budgeted shares.
void MarkEntry(const GCScanEntry& entry) {
  GCState& gc = g_gc;
  QZObjectBase* object = entry.object;
  gc.rootFlag = entry.root != 0;
  if (object->kind == kObjKindArrayHolder && gc.arrayCursor == nullptr) {
    if (object->QZObjectBase::Mark(gc.markBitmap, gc.markWords)) {
      // Stays queued while the cursor walks it.
      gc.arrayCursor = static_cast<GCArrayThing*>(object);
      gc.arrayCursorIndex = 0;
      return;
    }
  } else {
    object->Mark(gc.markBitmap, gc.markWords);
  }
  object->flags &= ~kObjFlagQueued;
}

// A new collection of generation n: stamps, sweep range, scan list, roots.
void StartCollection(int32_t n) {
  GCState& gc = g_gc;
  ++gc.collectionNumber;
  gc.generationBeingCollected = n;
  GCGeneration& record = gc.generations[n];
  record.prevMarkTime = record.markTime;
  record.markTime = 0;

  int32_t low = INT32_MAX;
  int32_t high = -1;
  for (int32_t g = 0; g <= n; ++g) {
    low = std::min(low, gc.generations[g].lowestSlot);
    high = std::max(high, gc.generations[g].highestSlot);
  }
  gc.sweepLow = high >= 0 ? low : 0;
  gc.sweepHigh = high >= 0 ? high + 1 : 0;

  // Entries an abandoned marking left behind are no longer queued.
  for (int32_t i = gc.scanPos; i < gc.scan.count; ++i) {
    if (QZObjectBase* object = gc.scan.items[i].object) object->flags &= ~kObjFlagQueued;
  }
  gc.scan.Clear();
  EndArrayCursor();
  gc.markedCount = 0;
  gc.scanPos = 0;
  gc.generationFilter = n;
  SetPhase(kGCPhaseMarking);
  gc.maxAge = 0;
  gc.registeredBeforeStart += gc.registeredSinceStart;
  gc.registeredSinceStart = 0;

  // Only the keys are copied here (no object is touched); the marking steps
  // queue them under the budget.
  GCObjectSet* set = RememberedSet(n);
  const GCObjectSet::Cell* cells = set->Cells();
  gc.rememberedKeys.Clear();
  gc.rememberedPos = 0;
  for (int32_t i = 0; i < set->Size(); ++i) {
    if (cells[i].IsLive()) gc.rememberedKeys.Push(cells[i].key);
  }
  gc.rememberedChunk = gc.rememberedKeys.first;
}

// Statistics of a completed collection of generation n.
void RecordStatistics(int32_t n, int32_t frame) {
  GCState& gc = g_gc;
  GCGeneration& r = gc.generations[n];
  const int32_t marked = gc.markedCount;
  if (r.lastCollectFrame == -1) {
    r.refFreed = r.freedCount;
    r.refMarked = marked;
    r.refGeneration = n;
  } else if (frame > r.lastCollectFrame + 1) {
    r.refGeneration = n;
    for (int32_t k = n + 1; k < kGCGenerationCount; ++k) {
      if (gc.generations[k].lastCollectFrame > r.lastCollectFrame) {
        r.refMarked = marked;
        r.refFreeRatio = marked > 0 ? static_cast<float>(r.freedCount) / static_cast<float>(marked) : kNoFreeRatio;
        r.refMaxAge = r.maxAge;
        r.refGeneration = k;
      }
    }
  }
  r.maxAge = gc.maxAge;
  r.lastCollectFrame = frame;
  r.markedCount = marked;
  if (n >= kGCOldestAutomatic) gc.liveEstimate = marked;
  SetPhase(kGCPhaseIdle);
  gc.settleDebt = true;
  gc.lastStepTime = Now() - gc.stepStart;
  r.markTime += gc.lastStepTime;
  gc.sweepLow = gc.sweepHigh = 0;
  gc.statsValid = true;
}

// The debt past which a step's time limit stretches (see kGCEmergencyUnits).
int64_t EmergencyLevel() {
  const GCState& gc = g_gc;
  return std::max(kGCEmergencyUnits, gc.liveEstimate * gc.paceUnits);
}

// Counts units of work against the step's budget, reading the clock every
// kClockStride units; a forced step has no budget. Past the budget the step
// goes on until it has done the owed work or reached its ceiling; in an
// emergency deep enough (see kGCEmergencyDepth) the owed work is done whatever
// the clock says.
struct SliceClock {
  int64_t budget;
  bool forced;
  int64_t owed = 0;
  int64_t ceiling = 0;
  bool emergency = false;
  // The step does the owed work and no more, whatever the clock says (a step
  // for a script at a safe point, GC_UpdateHolding).
  bool byWork = false;
  int64_t done = 0;
  int32_t sinceClock = 0;
  bool over = false;

  // True when the budget is spent (the caller stops before doing more); stays
  // true for the rest of the step.
  bool Spent(int32_t units = 1) {
    done += units;
    if (forced) return false;
    if (over) return true;
    sinceClock += units;
    if (sinceClock < kClockStride) return false;
    sinceClock = 0;
    if (byWork) {
      over = done >= owed;
      return over;
    }
    const int64_t elapsed = Now() - g_gc.stepStart;
    if (elapsed <= budget) return false;
    over = done >= owed || (!emergency && elapsed > ceiling);
    return over;
  }
};

// Marking an entry reads the object, its member map, the map's cells and the
// values they point at, each found through the last. By the time an entry's
// turn comes its object has usually left the cache (a large array queues
// thousands of elements before the first is marked), so each level is asked
// for a few entries before the next: the objects furthest ahead, then the maps
// of nearer ones (their objects have arrived), and so on, so that marking an
// entry finds everything it reads at hand.
constexpr int32_t kMarkObjectAhead = 24;
constexpr int32_t kMarkMapAhead = 16;
constexpr int32_t kMarkCellsAhead = 12;
constexpr int32_t kMarkValuesAhead = 8;
// The most values of one entry asked for ahead (a large struct's are read as
// they come).
constexpr int32_t kMarkValuesPrefetched = 4;

void PrefetchQueued(int32_t pos) {
  const GCState& gc = g_gc;
  const GCScanEntry* items = gc.scan.items;
  const int32_t count = gc.scan.count;
  if (pos + kMarkObjectAhead < count) {
    if (const QZObjectBase* ahead = items[pos + kMarkObjectAhead].object) {
      GC_Prefetch(ahead);
      // Marking reads the prototype link too, which lies past the first line.
      GC_Prefetch(&ahead->prototype);
    }
  }
  if (pos + kMarkMapAhead < count) {
    if (const QZObjectBase* ahead = items[pos + kMarkMapAhead].object) {
      if (ahead->members != nullptr) GC_Prefetch(ahead->members);
    }
  }
  if (pos + kMarkCellsAhead < count) {
    if (const QZObjectBase* ahead = items[pos + kMarkCellsAhead].object) {
      if (const MemberMap* members = ahead->members; members != nullptr && members->Cells() != nullptr) {
        GC_Prefetch(members->Cells());
      }
    }
  }
  if (pos + kMarkValuesAhead < count) {
    if (const QZObjectBase* ahead = items[pos + kMarkValuesAhead].object) {
      if (const MemberMap* members = ahead->members; members != nullptr && members->Cells() != nullptr) {
        const MemberMap::Cell* cells = members->Cells();
        const int32_t size = members->Size();
        int32_t left = std::min(members->Count(), kMarkValuesPrefetched);
        for (int32_t i = 0; i < size && left > 0; ++i) {
          if (!cells[i].IsLive()) continue;
          --left;
          GC_Prefetch(cells[i].value);
        }
      }
    }
  }
}

// Marks until nothing is queued; false when the budget ran out first.
bool DrainMarking(SliceClock& clock) {
  GCState& gc = g_gc;
  GCObjectSet* remembered = RememberedSet(gc.generationBeingCollected);
  for (;;) {
    int32_t units = 1;
    if (gc.arrayCursor != nullptr) {
      units = QueueArrayElements(kArrayElementChunk);
    } else if (gc.rememberedPos < gc.rememberedKeys.count) {
      QueueRememberedKey(remembered);
    } else if (gc.scanPos < gc.scan.count) {
      PrefetchQueued(gc.scanPos);
      const GCScanEntry entry = gc.scan.items[gc.scanPos++];
      // A drained list starts again from its first entry, so that it only
      // ever holds the marking's frontier: grown to every object a large
      // collection marks, its doubling would copy megabytes inside one step.
      if (gc.scanPos == gc.scan.count) gc.scanPos = gc.scan.count = 0;
      if (entry.object != nullptr) MarkEntry(entry);
    } else {
      gc.rootFlag = false;
      return true;
    }
    if (clock.Spent(units)) return false;
  }
}

// The object is one the sweep of the current collection frees: in the sweep
// range, of a collected generation, made before the collection and unmarked.
bool WillBeSwept(const QZObjectBase* object) {
  const GCState& gc = g_gc;
  const int32_t slot = object->gcSlot;
  if (slot < gc.sweepLow || slot >= gc.sweepHigh || object->generation > gc.generationBeingCollected ||
      object->creationStamp == gc.collectionNumber) {
    return false;
  }
  return (slot >> 5) >= gc.markWords || (gc.markBitmap[slot >> 5] & (1u << (slot & 31))) == 0;
}

GCObjectSet* WeakRefSet() {
  if (g_gc.weakRefs == nullptr) g_gc.weakRefs = new GCObjectSet(kGCRememberedSetCells);
  return g_gc.weakRefs;
}

void BeginSweep(bool forced);

// Marking is over: the weak references are walked next (see GCState::weakSource).
void BeginWeakClearing() {
  GCState& gc = g_gc;
  GCObjectSet* set = WeakRefSet();
  SetPhase(kGCPhaseClearingWeak);
  gc.weakPos = 0;
  if (set->Count() == 0) return;
  gc.weakSource = set;
  gc.weakRefs = new GCObjectSet(CHashTable_FitSize(set->Count(), kGCRememberedSetCells));
}

// Clears the weak references to objects the sweep will free, a share of the
// detached set's cells per slice, each slice first marking what the mutator's
// stores shaded since the last (an object read back through a weak reference
// not yet walked and stored is revived, not freed). The sweep begins once the
// walk is over and nothing is left to mark.
bool WeakPhase(SliceClock& clock) {
  GCState& gc = g_gc;
  if (!DrainMarking(clock)) return false;
  if (GCObjectSet* source = gc.weakSource) {
    GCObjectSet* into = WeakRefSet();
    const GCObjectSet::Cell* cells = source->Cells();
    const int32_t size = source->Size();
    // An empty cell costs an eighth of a unit.
    while (gc.weakPos < size) {
      const GCObjectSet::Cell& cell = cells[gc.weakPos];
      if (cell.IsLive() && cell.key != nullptr) {
        if (clock.Spent()) return false;
        CWeakRef* weakRef = static_cast<CWeakRef*>(cell.key);
        if (weakRef->target != nullptr && WillBeSwept(weakRef->target)) weakRef->SetTarget(nullptr);
        InsertOnce(into, weakRef);
      } else if ((gc.weakPos & 7) == 0 && clock.Spent()) {
        return false;
      }
      ++gc.weakPos;
    }
    delete source;
    gc.weakSource = nullptr;
    gc.weakPos = 0;
  }
  BeginSweep(clock.forced);
  return true;
}

// The occupied, unmarked slots of bitmap word `word` within the sweep range.
uint32_t DeadBits(int32_t word, int32_t low, int32_t high, uint32_t* markedOut) {
  const GCState& gc = g_gc;
  uint32_t inRange = 0xFFFFFFFFu;
  if (word == low >> 5) inRange &= 0xFFFFFFFFu << (low & 31);
  if (word == (high - 1) >> 5 && (high & 31) != 0) inRange &= 0xFFFFFFFFu >> (32 - (high & 31));
  const uint32_t marked = (word < gc.markWords ? gc.markBitmap[word] : 0) & inRange;
  if (markedOut != nullptr) *markedOut = marked;
  return g_GCObjectTable.AllocBitmap()[word] & inRange & ~marked;
}

// The sweep range clipped to the table as it is now.
void SweepBounds(int32_t* low, int32_t* high) {
  const GCState& gc = g_gc;
  *low = std::max(gc.sweepLow, 0);
  *high = std::min({gc.sweepHigh, g_GCObjectTable.Capacity(), g_GCObjectTable.BitmapWords() * 32});
}

void BeginSweep(bool forced) {
  GCState& gc = g_gc;
  gc.threadInUse = gc.multithreaded && GC_ThreadRunning();
  gc.sweepOnThread = gc.threadInUse && !forced;
  gc.generationFilter = kGCNoFilter;
  int32_t low = 0;
  int32_t high = 0;
  SweepBounds(&low, &high);
  gc.walkWord = high > low ? (high - 1) >> 5 : -1;
  gc.sweepLive = 0;
  gc.firstDeadSlot = -1;
  gc.holderPos = 0;
  gc.generations[gc.generationBeingCollected].freedCount = 0;
  gc.freePassRunning = true;
  SetPhase(kGCPhaseSweeping);
  // Element blocks of the arrays this sweep frees go away: element references
  // made before it must no longer be followed. Nothing made after it can
  // point into a dead array, as no script can reach one.
  Array_AdvancePointerStamp();
}

// Marking is complete when nothing is queued and the collector thread has
// finished the previous sweep's batch (its results are taken in first).
bool MarkPhase(SliceClock& clock) {
  GCState& gc = g_gc;
  GCGeneration& record = gc.generations[gc.generationBeingCollected];
  record.rootList.count = 0;
  record.rootList.generation = gc.generationBeingCollected;
  if (gc.dummyInstances != nullptr) gc.dummyInstances(&AddDummyRoot);
  if (!DrainMarking(clock)) return false;
  if (gc.threadInUse) {
    if (!GC_ThreadIdle()) {
      if (!clock.forced) return false;
      GC_WaitForThread();
    }
    GC_FlushThreadResults();
  }
  if (gc.disposeSlot < 0) gc.disposeSlot = Variable_FindMemberSlot("@@Dispose@@");
  if (gc.disposeSlot >= 0 && gc.methodCall != nullptr && gc.gameRunning) {
    int32_t low = 0;
    int32_t high = 0;
    SweepBounds(&low, &high);
    gc.walkWord = high > low ? low >> 5 : 0;
    gc.disposeRan = false;
    SetPhase(kGCPhaseDisposing);
  } else {
    BeginWeakClearing();
  }
  return true;
}

// Runs the dispose methods of dead objects, a share of the sweep range per
// step. Stores made by the mutator between steps shade as during marking, and
// what they shaded is marked before the walk goes on, so an object revived
// through a weak reference is neither disposed of nor freed. When a method ran
// the collection is repeated instead of sweeping.
bool DisposePhase(SliceClock& clock) {
  GCState& gc = g_gc;
  if (!DrainMarking(clock)) return false;
  const int32_t n = gc.generationBeingCollected;
  int32_t low = 0;
  int32_t high = 0;
  SweepBounds(&low, &high);
  const int32_t lastWord = high > low ? (high - 1) >> 5 : -1;
  for (; gc.walkWord <= lastWord; ++gc.walkWord) {
    if (clock.Spent()) return false;
    for (uint32_t dead = DeadBits(gc.walkWord, low, high, nullptr); dead != 0; dead &= dead - 1) {
      QZObjectBase* object = g_GCObjectTable.At((gc.walkWord << 5) + __builtin_ctz(dead));
      if (object->generation > n || object->creationStamp == gc.collectionNumber ||
          (object->flags & kObjFlagDisposed) != 0) {
        continue;
      }
      RValue* member = object->GetDisposeMethod();
      if (member == nullptr || (member->kind & kKindWordMask) == kValueUnset) continue;
      // The method may change the object's members: call through a copy.
      RValue method = *member;
      RValue result{};
      result.kind = kValueUndefined;
      gc.methodCall(object, &result, &method, 0, nullptr);
      RValue_FreeIfCounted(&result);
      object->flags |= kObjFlagDisposed;
      gc.disposeRan = true;
      // A call costs more than a slot: look at the clock now. The word is
      // walked again next step; the flag keeps the calls once per object.
      if (clock.Spent(kClockStride)) return false;
    }
  }
  if (gc.disposeRan) {
    SetPhase(kGCPhaseRepeat);
    gc.sweepLow = gc.sweepHigh = 0;
    gc.generationFilter = kGCNoFilter;
    gc.lastStepTime = Now() - gc.stepStart;
    gc.generations[n].markTime += gc.lastStepTime;
    return true;
  }
  // Nothing ran since the queue was drained: the weak references are next.
  BeginWeakClearing();
  return true;
}

// Freeing an object reads the object, its member map, the map's cells and the
// values they point at, each found through the last. The sweep asks for them
// in a pipeline over the bitmap words below the one it frees: the objects of
// the word three below, the maps of the word two below, the cells of the next
// word, and the values of the word itself, so that each level has arrived by
// the time the next is read. Each word's dead slots are found once per slice
// and kept in a ring for the levels that follow; the ring is never carried
// from one slice to the next, and every entry is checked against the table
// before its object is read (freeing one object may end another through an
// owned pointer's deleter), so the hints are safe whatever the game did
// between two slices.
constexpr int32_t kSweepPipelineWords = 3;
static_assert((kSweepPipelineWords & (kSweepPipelineWords + 1)) == 0, "the ring is indexed by a mask");
// Objects freed between two rounds of requests for the words ahead: a few,
// so that a round costs little next to the frees and asks for few lines.
constexpr int32_t kSweepAskGroup = 4;
// A dead object with at most this many members has only its first member's
// value asked for ahead (see PrefetchDeadWord).
constexpr int32_t kSweepAdjacentValues = 4;
// Members freed with a dead object that count as one more unit of sweep work.
constexpr int32_t kSweepMembersPerUnit = 8;

// The dead objects of one bitmap word, highest slot first.
struct DeadWord {
  int32_t word = -1;
  int32_t count = 0;
  int32_t live = 0;  // marked slots of the word within the sweep range
  // Some object's map keeps its cells apart (not in the map's own line): only
  // then has the last level of the pipeline anything to ask for.
  bool separateCells = false;
  int32_t slots[32];
  QZObjectBase* objects[32];
};

// The sweep's tests, freeing a struct and parking it on its recycle list all
// read and write the object's first cache line only.
inline void PrefetchObject(const QZObjectBase* object) { GC_Prefetch(object); }

// Fills `out` with the dead objects of the word (none below the range); with
// `ask`, the objects are asked for at once.
void CollectDeadWord(int32_t word, int32_t low, int32_t high, DeadWord* out, bool ask) {
  out->word = word;
  out->count = 0;
  out->live = 0;
  out->separateCells = false;
  if (word < (low >> 5)) return;
  uint32_t marked = 0;
  const GCObjectTable& table = g_GCObjectTable;
  for (uint32_t bits = DeadBits(word, low, high, &marked); bits != 0;) {
    const int32_t bit = 31 - __builtin_clz(bits);
    bits &= ~(1u << bit);
    const int32_t slot = (word << 5) + bit;
    out->slots[out->count] = slot;
    QZObjectBase* object = table.At(slot);
    out->objects[out->count++] = object;
    if (ask) PrefetchObject(object);
  }
  out->live = __builtin_popcount(marked);
}

// The dead-looking object of the sweep range is freed: it belongs to a
// collected generation and was made before the collection began.
inline bool SweepFrees(const QZObjectBase* object) {
  const GCState& gc = g_gc;
  return object->creationStamp != gc.collectionNumber && object->generation <= gc.generationBeingCollected;
}

// Asks for what level `level` reads of the objects [from, to) of the word
// still in the table: 0 the objects themselves, 1 their maps, 2 the maps'
// cells, 3 the values of the live cells. A small map's cells share its line,
// which level 1 asked for: level 2 asks for their values at once, and level 3
// has nothing left to do for that object.
template <int32_t level>
[[gnu::always_inline]] inline void PrefetchDeadWord(DeadWord& dead, int32_t from, int32_t to) {
  if constexpr (level == 0) {
    for (int32_t i = from; i < to; ++i) PrefetchObject(dead.objects[i]);
    return;
  }
  if constexpr (level == 3) {
    if (!dead.separateCells) return;
  }
  const GCObjectTable& table = g_GCObjectTable;
  for (int32_t i = from; i < to; ++i) {
    const QZObjectBase* object = dead.objects[i];
    if (table.At(dead.slots[i]) != object) continue;
    // An object the sweep keeps (a generation not collected, or made during
    // the collection) needs nothing beyond its first line.
    if (!SweepFrees(object)) continue;
    const MemberMap* members = object->members;
    if (members == nullptr) continue;
    if constexpr (level == 1) {
      GC_Prefetch(members);
      continue;
    }
    const MemberMap::Cell* cells = members->Cells();
    if (cells == nullptr) continue;
    const bool inLine = members->CellsInline();
    if (level == 2 && !inLine) {
      dead.separateCells = true;
      const char* bytes = reinterpret_cast<const char*>(cells);
      const size_t size = sizeof(MemberMap::Cell) * static_cast<size_t>(members->Size());
      for (size_t at = 0; at < size; at += 64) GC_Prefetch(bytes + at);
      continue;
    }
    if (level == 3 && inLine) continue;
    // A small struct's cells were taken from the pool one after another, so
    // they usually share a line: the first one asked for brings the rest,
    // and the walk for the others would cost more than it saves.
    const int32_t count = members->Count();
    const int32_t size = members->Size();
    if (count <= 0) continue;
    // A live cell lies ahead: the search needs no bound.
    int32_t c = 0;
    while (!cells[c].IsLive()) ++c;
    GC_Prefetch(cells[c].value);
    if (count <= kSweepAdjacentValues) continue;
    for (int32_t left = count - 1; ++c < size && left > 0;) {
      if (!cells[c].IsLive()) continue;
      --left;
      GC_Prefetch(cells[c].value);
    }
  }
}

// Frees one dead object found by the sweep. The caller counts it and keeps
// the lowest slot freed (see FreedTally).
[[gnu::always_inline]] inline void SweepObject(QZObjectBase* object) {
  if (g_gc.sweepOnThread) {
    GC_ForgetObject(object);
    object->PreFree();
    g_gcHandOver.objects.Push(object);
  } else {
    QZObjectBase_SweepFree(object);
  }
}

// The objects a slice of the sweep freed and the lowest slot among them,
// added to the collection's figures when the slice stops or its walk ends
// rather than object by object.
struct FreedTally {
  int32_t freed = 0;
  int32_t lowest = INT32_MAX;

  void Note(int32_t slot) {
    ++freed;
    if (slot < lowest) lowest = slot;
  }
  void Flush() {
    GCState& gc = g_gc;
    if (freed == 0) return;
    if (gc.firstDeadSlot < 0 || lowest < gc.firstDeadSlot) gc.firstDeadSlot = lowest;
    gc.generations[gc.generationBeingCollected].freedCount += freed;
    freed = 0;
    lowest = INT32_MAX;
  }
};

void BeginPromotion();

// Frees the dead objects of the sweep range a share per step, from the top word
// down; then deletes the dead array holders and hands the batch to the thread.
bool SweepPhase(SliceClock& clock) {
  GCState& gc = g_gc;
  int32_t low = 0;
  int32_t high = 0;
  SweepBounds(&low, &high);
  const int32_t firstWord = low >> 5;
  GCObjectTable& table = g_GCObjectTable;
  // ring[w & 3] holds word w once found; `found` is the lowest word found so far
  // in this slice.
  DeadWord ring[kSweepPipelineWords + 1];
  int32_t found = gc.walkWord + 1;
  const int32_t depth = gc.sweepOnThread ? 2 : kSweepPipelineWords;
  // The levels a word goes through while the word above it is freed: the
  // word furthest ahead has its objects asked for, the next their maps, the
  // next their cells or values (see PrefetchDeadWord). Each level's requests
  // are spread over the objects freed meanwhile, a few every kSweepAskGroup, rather than
  // issued a word at a time: a burst of a hundred misses fills every line the
  // processor can wait for at once, and the sweep stalls on its own requests.
  static_assert(kSweepPipelineWords == 3, "one word per level");
  const bool pipeline = !gc.sweepOnThread;
  for (; gc.walkWord >= firstWord && high > low; --gc.walkWord) {
    if (clock.Spent()) return false;
    // Finds the words down to `depth` below this one. A word found for the
    // first level while the pipeline runs is asked for bit by bit below;
    // every other (the words a slice starts with, or all when handing over:
    // the thread reads the members itself) at once.
    while (found > gc.walkWord - depth && found > firstWord) {
      --found;
      CollectDeadWord(found, low, high, &ring[found & kSweepPipelineWords],
                      !pipeline || found != gc.walkWord - kSweepPipelineWords);
    }
    DeadWord* levels[3] = {nullptr, nullptr, nullptr};
    int32_t asked[3] = {0, 0, 0};
    if (pipeline) {
      for (int32_t level = 0; level < 3; ++level) {
        const int32_t word = gc.walkWord - kSweepPipelineWords + level;
        if (word >= found) levels[level] = &ring[word & kSweepPipelineWords];
      }
      PrefetchDeadWord<3>(ring[gc.walkWord & kSweepPipelineWords], 0, ring[gc.walkWord & kSweepPipelineWords].count);
    }
    const DeadWord& dead = ring[gc.walkWord & kSweepPipelineWords];
    // Each level asks for `step` more objects with every kSweepAskGroup
    // objects freed, so that it is through its word when this word is done
    // (all at once when this word has nothing to free).
    const int32_t groups = (dead.count + kSweepAskGroup - 1) / kSweepAskGroup;
    int32_t step[3] = {0, 0, 0};
    for (int32_t level = 0; level < 3; ++level) {
      if (levels[level] == nullptr) continue;
      step[level] = groups > 0 ? (levels[level]->count + groups - 1) / groups : levels[level]->count;
    }
    auto askNext = [&]() __attribute__((always_inline)) {
      if (levels[0] != nullptr) {
        const int32_t to = std::min(levels[0]->count, asked[0] + step[0]);
        PrefetchDeadWord<0>(*levels[0], asked[0], to);
        asked[0] = to;
      }
      if (levels[1] != nullptr) {
        const int32_t to = std::min(levels[1]->count, asked[1] + step[1]);
        PrefetchDeadWord<1>(*levels[1], asked[1], to);
        asked[1] = to;
      }
      if (levels[2] != nullptr) {
        const int32_t to = std::min(levels[2]->count, asked[2] + step[2]);
        PrefetchDeadWord<2>(*levels[2], asked[2], to);
        asked[2] = to;
      }
    };
    if (pipeline && dead.count == 0) askNext();
    int32_t units = 0;
    FreedTally tally;
    for (int32_t i = 0; i < dead.count; ++i) {
      if (pipeline && i % kSweepAskGroup == 0) askNext();
      QZObjectBase* object = dead.objects[i];
      // Ended since the word was found (by the deleter of an owned pointer
      // freed just before): nothing of it is left to read.
      if (table.At(dead.slots[i]) != object) continue;
      // Every object looked at is a unit, the ones kept too (an older
      // generation's objects between the young ones of a young collection):
      // reading one costs a cache miss like freeing one, and a walk over
      // thousands of them must still look at the clock.
      ++units;
      if (!SweepFrees(object)) continue;
      // Freeing costs with the members freed, not per object: a slice of a
      // few objects with huge member maps must still stop near its budget.
      // Stopping inside a word is safe: the slots freed leave the word's
      // allocation bits, so the next slice finds only the rest.
      if (!gc.sweepOnThread && object->members != nullptr) units += object->members->Count() / kSweepMembersPerUnit;
      SweepObject(object);
      tally.Note(dead.slots[i]);
      if (units >= kClockStride && i + 1 < dead.count) {
        if (clock.Spent(units)) {
          tally.Flush();
          return false;
        }
        units = 0;
      }
    }
    tally.Flush();
    if (units > 0) clock.Spent(units);
    gc.sweepLive += dead.live;
  }
  gc.freePassRunning = false;
  // Holders freed above are deleted only now: releasing the elements of one
  // dead holder may lower the count of another dead holder's array.
  for (; gc.holderPos < gc.deadHolders.count; ++gc.holderPos) {
    if (clock.Spent()) return false;
    delete gc.deadHolders.items[gc.holderPos];
  }
  gc.deadHolders.Clear();
  gc.holderPos = 0;
  if (gc.sweepOnThread) {
    if (g_gcHandOver.objects.count == 0 && g_gcHandOver.deferred.arrayFreeCount == 0) {
      g_gcHandOver.threadPassTime.store(0, std::memory_order_relaxed);
    } else {
      g_gcHandOver.handedOver = g_gcHandOver.objects.count;
      GC_SubmitBatch();
    }
    gc.sweepOnThread = false;
  }
  BeginPromotion();
  return true;
}

// Remembered-set ageing, then promotion and table compaction after a
// completed sweep of generation n. The sets move up at once (set k becomes set
// k + 1; the set of n - 2 is merged into n - 1's a share per step). The walk
// over the slots then raises the generation of the objects of generations
// 0..n-2 and packs the slots, a share per step; until it reaches an object the
// barrier counts it one generation older (GC_EffectiveGeneration), so every
// store files its remembered entry under the generation the object is moving
// to. Objects made after the walk began are neither promoted nor counted older.
void BeginPromotion() {
  GCState& gc = g_gc;
  const int32_t n = gc.generationBeingCollected;
  SetPhase(kGCPhasePromoting);
  gc.promoteWalk = false;
  if (n > 1) {
    GCObjectSet* moved = RememberedSet(n - 2);
    GCObjectSet* kept = RememberedSet(n - 1);
    for (int32_t k = n - 3; k >= 0; --k) gc.generations[k + 1].rememberedSet = RememberedSet(k);
    gc.generations[0].rememberedSet = nullptr;
    RememberedSet(0);
    // Both sets now hold generation n - 1's objects: the larger one stays and
    // the smaller one's keys are merged into it, so the step that copies the
    // keys and the steps that insert them do the least work, and the set that
    // receives them is the one least likely to grow.
    if (moved->Count() > kept->Count()) {
      gc.generations[n - 1].rememberedSet = moved;
      moved = kept;
    }
    if (moved->Count() > 0) {
      GCObjectSet* into = gc.generations[n - 1].rememberedSet;
      gc.mergeInto = n - 1;
      gc.mergePos = 0;
      if (into->Count() + moved->Count() > into->GrowAt()) {
        // The larger set would grow, rehashing every key in one insert: both
        // go into a set made large enough for all (its memory is touched a
        // share per slice, as the keys arrive).
        gc.generations[n - 1].rememberedSet =
            new GCObjectSet(CHashTable_FitSize(into->Count() + moved->Count(), kGCRememberedSetCells));
        gc.mergeSource = into;
        gc.mergeNext = moved;
      } else {
        gc.mergeSource = moved;
      }
    } else {
      delete moved;
    }
  }
  gc.shrinkNext = 0;

  const int32_t live = gc.sweepLive;
  const int32_t range = gc.sweepHigh - gc.sweepLow;
  const bool sparse = live > 0 && static_cast<float>(range) / static_cast<float>(live) > kSparseRangeFactor;
  if (n <= 1 && !sparse) return;
  const int32_t top = n >= 2 ? n - 2 : n;

  int32_t low = INT32_MAX;
  int32_t high = -1;
  for (int32_t g = 0; g <= top; ++g) {
    low = std::min(low, gc.generations[g].lowestSlot);
    high = std::max(high, gc.generations[g].highestSlot);
    gc.generations[g].lowestSlot = INT32_MAX;
    gc.generations[g].highestSlot = -1;
  }
  if (gc.firstDeadSlot >= 0) low = std::min(low, gc.firstDeadSlot);
  if (high < 0 || low > high) return;
  if (n >= 2) {
    // Objects made from here on carry the new number and stay where they are
    // in the generation order.
    ++gc.collectionNumber;
    SetPromoteTop(n - 1);
  }
  gc.promoteCursor = low;
  gc.promoteHigh = high;
  gc.promoteFill = low;
  gc.promoteLastFilled = low;
  gc.promoteWalk = true;
}

// The current source is merged: the next one (if any) follows.
void EndMerge() {
  GCState& gc = g_gc;
  delete gc.mergeSource;
  gc.mergeSource = gc.mergeNext;
  gc.mergeNext = nullptr;
  gc.mergePos = 0;
}

// Inserts the keys of mergeSource (then mergeNext) into the set of generation
// mergeInto, a share of its cells per slice; false when the budget ran out first.
bool MergeSlice(SliceClock& clock) {
  GCState& gc = g_gc;
  GCObjectSet* into = RememberedSet(gc.mergeInto);
  while (gc.mergeSource != nullptr) {
    const GCObjectSet::Cell* cells = gc.mergeSource->Cells();
    const int32_t size = gc.mergeSource->Size();
    // An empty cell costs an eighth of a unit.
    while (gc.mergePos < size) {
      const GCObjectSet::Cell& cell = cells[gc.mergePos];
      if (cell.IsLive() && cell.key != nullptr) {
        if (clock.Spent(kMergeUnits)) return false;
        InsertOnce(into, cell.key);
      } else if ((gc.mergePos & 7) == 0 && clock.Spent()) {
        return false;
      }
      ++gc.mergePos;
    }
    EndMerge();
  }
  return true;
}

// Merges the aged set, then rebuilds every remembered set left mostly empty
// (the sweep removed its dead keys) at the size its keys need, through the
// same merge: a new set becomes the generation's at once and the old one's
// keys are merged into it a share per slice.
bool MergeAndShrinkSets(SliceClock& clock) {
  GCState& gc = g_gc;
  for (;;) {
    if (gc.mergeSource != nullptr && !MergeSlice(clock)) return false;
    if (gc.shrinkNext >= kGCGenerationCount) return true;
    const int32_t g = gc.shrinkNext++;
    GCObjectSet* set = RememberedSet(g);
    if (set->Size() > kGCRememberedSetCells && set->Count() * 16 < set->Size()) {
      gc.generations[g].rememberedSet = new GCObjectSet(CHashTable_FitSize(set->Count(), kGCRememberedSetCells));
      if (set->Count() == 0) {
        delete set;
        continue;
      }
      gc.mergeSource = set;
      gc.mergeInto = g;
      gc.mergePos = 0;
    }
  }
}

// Words of the allocation bitmap the promotion walk asks for objects ahead of
// the one it walks.
constexpr int32_t kPromoteWordsAhead = 2;

// Asks for the objects in the slots of bitmap word `word` up to `high`.
void PrefetchWordObjects(int32_t word, int32_t high) {
  const GCObjectTable& table = g_GCObjectTable;
  if (word >= table.BitmapWords() || (word << 5) > high) return;
  for (uint32_t bits = table.AllocBitmap()[word]; bits != 0; bits &= bits - 1) {
    const int32_t slot = (word << 5) + __builtin_ctz(bits);
    if (slot > high) return;
    if (const QZObjectBase* object = table.At(slot)) GC_Prefetch(object);
  }
}

bool PromotePhase(SliceClock& clock) {
  GCState& gc = g_gc;
  if (!MergeAndShrinkSets(clock)) return false;
  if (gc.promoteWalk) {
    GCObjectTable& table = g_GCObjectTable;
    const int32_t high = std::min(gc.promoteHigh, table.Capacity() - 1);
    const uint32_t* allocBits = table.AllocBitmap();
    int32_t& slot = gc.promoteCursor;
    while (slot <= high) {
      const int32_t word = slot >> 5;
      if ((slot & 31) == 0) {
        // A word costs a unit however few objects it holds (a sparse range is
        // walked a word at a time); the objects a few words on are asked for
        // now, so that they have arrived when the walk reaches them.
        if (clock.Spent()) return false;
        PrefetchWordObjects(word + kPromoteWordsAhead, high);
      }
      const uint32_t occupied = allocBits[word] & (0xFFFFFFFFu << (slot & 31));
      if (occupied == 0) {
        slot = (word + 1) << 5;
        continue;
      }
      slot = (word << 5) + __builtin_ctz(occupied);
      if (slot > high) break;
      if (clock.Spent()) return false;
      QZObjectBase* object = table.At(slot);
      if (object == nullptr) {
        ++slot;
        continue;
      }
      // The first free slot below the cursor. Objects made between slices may
      // have filled the holes behind it: the scan over them is work like any
      // other, counted a unit per slot (per word where the word is full), and
      // it resumes from promoteFill with this slot.
      int32_t& fill = gc.promoteFill;
      while (fill < slot) {
        if ((fill & 31) == 0 && fill + 32 <= slot && allocBits[fill >> 5] == 0xFFFFFFFFu) {
          fill += 32;
        } else if (table.At(fill) != nullptr) {
          ++fill;
        } else {
          break;
        }
        if (clock.Spent()) return false;
      }
      if (object->generation < gc.promoteTop && object->creationStamp != gc.collectionNumber) ++object->generation;
      int32_t placed = slot;
      if (fill < slot) {
        table.Move(slot, fill);
        placed = fill;
      }
      fill = placed + 1;
      gc.generations[object->generation].NoteSlot(placed);
      gc.promoteLastFilled = placed;
      ++slot;
    }
    table.ResetFreeRuns(gc.promoteLastFilled);
    gc.promoteWalk = false;
  }
  SetPromoteTop(0);
  gc.promoteCursor = 0;
  RecordStatistics(gc.generationBeingCollected, gc.completedSteps);
  return true;
}

// Queues the objects the step holds (GC_UpdateHolding) while the collection
// marks. Like a store the barrier shades, an object made during the collection
// or of a generation it does not collect needs nothing: the first survives it,
// and the young objects the second refers to are remembered.
void QueueHeld() {
  GCState& gc = g_gc;
  if (!GC_PhaseShades(gc.phase)) return;
  for (int32_t i = 0; i < gc.heldCount; ++i) {
    QZObjectBase* object = gc.held[i];
    if (object->creationStamp != gc.collectionNumber && object->generation <= gc.generationBeingCollected) {
      object->AddToScanList(false);
    }
  }
}

// One step of the collection of generation n: the phases in order, each
// resumed where the last step left it, until the budget is spent or the
// collection is over. False when nothing was collected (n out of range).
bool CollectStepBody(int32_t n, bool forced) {
  GCState& gc = g_gc;
  const bool continuing = gc.phase != kGCPhaseIdle;
  ResizeMarkBitmap(!continuing);
  if (!continuing && (n < 0 || n >= kGCGenerationCount)) return false;
  gc.stepStart = Now();
  if (!continuing) StartCollection(n);
  QueueHeld();
  SliceClock clock{StepBudget(), forced};
  clock.owed = std::min(gc.allocDebt, kGCMaxPacedUnits);
  // The further the debt has fallen behind, the longer the step may run, up to
  // the hard ceiling; past the emergency level the hard ceiling stretches with
  // the debt, and only at kGCEmergencyDepth times the level is the clock ignored.
  const int64_t multiple = std::max<int64_t>(1, gc.allocDebt / kGCArrearsUnits);
  const int64_t level = EmergencyLevel();
  clock.ceiling = std::min(std::max(clock.budget, kGCStepCeilingMicros * multiple),
                           std::max(clock.budget, kGCStepHardCeilingMicros));
  if (gc.allocDebt > level) {
    const double stretch = static_cast<double>(gc.allocDebt) / static_cast<double>(level);
    clock.ceiling = std::max(clock.budget, static_cast<int64_t>(static_cast<double>(kGCStepHardCeilingMicros) * stretch));
  }
  clock.emergency = gc.allocDebt >= kGCEmergencyDepth * level;
  if (gc.heldOwed >= 0) {
    clock.byWork = true;
    clock.owed = gc.heldOwed;
  }
  // Whatever work the step does pays off debt, however it ends. A collection
  // that ended also settles what the objects made before it began owed.
  struct PayDebt {
    SliceClock& clock;
    ~PayDebt() {
      GCState& state = g_gc;
      if (state.heldOwed >= 0) state.heldOwed = std::max<int64_t>(0, state.heldOwed - clock.done);
      state.allocDebt = std::max<int64_t>(0, state.allocDebt - clock.done);
      if (state.settleDebt) state.allocDebt = std::min(state.allocDebt, state.registeredSinceStart * state.paceUnits);
      state.settleDebt = false;
    }
  } pay{clock};
  for (;;) {
    bool done = true;
    switch (gc.phase) {
      case kGCPhaseMarking:
        done = MarkPhase(clock);
        break;
      case kGCPhaseDisposing:
        done = DisposePhase(clock);
        break;
      case kGCPhaseClearingWeak:
        done = WeakPhase(clock);
        break;
      case kGCPhaseSweeping:
        done = SweepPhase(clock);
        break;
      case kGCPhasePromoting:
        done = PromotePhase(clock);
        break;
      default:
        return true;
    }
    if (!done) {
      gc.generations[gc.generationBeingCollected].markTime += Now() - gc.stepStart;
      return true;
    }
  }
}

// A step begins with nothing registered that no object could reach and no
// step could free: the hook lets go of such objects first.
bool CollectStep(int32_t n, bool forced) {
  GCState& gc = g_gc;
  if (gc.stepHook != nullptr) gc.stepHook();
  struct Depth {
    Depth() { ++g_gc.stepDepth; }
    ~Depth() { --g_gc.stepDepth; }  // also when a dispose method's error leaves the step
  } depth;
  return CollectStepBody(n, forced);
}

// The collection is between steps.
bool InProgress(int32_t phase) { return phase != kGCPhaseIdle && phase != kGCPhaseRepeat; }

// The generation to collect after a completed collection of generation n.
int32_t ChooseNextGeneration(int32_t n) {
  GCGeneration* gens = g_gc.generations;
  GCGeneration& r = gens[n];
  if (r.markedCount <= kSmallCollectionMarked && r.markTime <= kSmallCollectionMicros) return 0;
  int32_t next = 0;
  const int32_t refLive = r.refMarked - r.refFreed;
  if (refLive > 0 && static_cast<float>(r.markedCount - r.freedCount) / static_cast<float>(refLive) >
                         kSurvivorGrowthLimit) {
    next = n + 1;
  } else if (n < kGCOldestAutomatic && r.markedCount > 0 && r.refFreeRatio == 0.0f) {
    next = n + 1;
  } else if (n < kGCOldestAutomatic && r.markedCount > 0 && r.refFreeRatio > 0.0f) {
    const float h = static_cast<float>(r.freedCount) / static_cast<float>(r.markedCount);
    const bool freeingDropped = h < kFreeRatioCeiling && h / r.refFreeRatio < kFreeRatioDrop;
    r.refFreeRatio *= kRefFreeRatioDecay;
    if (freeingDropped) next = n + 1;
  }
  if (next == 0 && (n == 1 || n == 2) && gens[n - 1].markTime > 0 &&
      static_cast<double>(r.markTime) / static_cast<double>(gens[n - 1].markTime) > kMarkTimeGrowthLimit) {
    next = n + 1;
  }
  if (next == kGCOldestGeneration) {
    next = kGCOldestAutomatic;
    gens[kGCOldestAutomatic].refMarked = gens[kGCOldestAutomatic].markedCount;
  }
  return next;
}

}  // namespace

// =================================================================== objects

GCGeneration* GC_GetGeneration(int32_t g) {
  if (g < 0 || g >= kGCGenerationCount) return nullptr;
  RememberedSet(g);
  return &g_gc.generations[g];
}

void GC_RegisterObject(QZObjectBase* object) { GC_RegisterInline(object); }

void GC_RegisterRare(QZObjectBase* object) {
  // The table just grew: the mark bitmap grows with it now rather than in the
  // next step (a marking in progress keeps its bits; the new words are clear).
  if ((object->gcSlot >> 5) >= g_gc.markWords) ResizeMarkBitmap(false);
  if (object->kind == kObjKindWeakRef) InsertOnce(WeakRefSet(), object);
}

int32_t GC_GetAllocGeneration() { return g_gc.allocGeneration; }

void GC_SetAllocGeneration(int32_t generation) {
  g_gc.allocGeneration = std::clamp(generation, 0, kGCOldestGeneration);
}

uint32_t GC_CollectionNumber() { return g_gc.collectionNumber; }

void GC_ForgetQueued(QZObjectBase* object) {
  GCState& gc = g_gc;
  if (gc.arrayCursor == object) EndArrayCursor();
  for (int32_t i = gc.scanPos; i < gc.scan.count; ++i) {
    if (gc.scan.items[i].object == object) gc.scan.items[i].object = nullptr;
  }
  object->flags &= ~kObjFlagQueued;
}

void GC_ForgetObject(QZObjectBase* object) {
  if ((object->flags & kObjFlagQueued) != 0) GC_ForgetQueued(object);
  if ((object->flags & (kObjFlagRemembered | kObjFlagRememberedYounger)) != 0) ForgetRemembered(object);
  if (object->gcSlot >= 0) g_GCObjectTable.Unregister(object);
  if (object->kind == kObjKindWeakRef) {
    if (g_gc.weakRefs != nullptr) g_gc.weakRefs->Remove(object);
    // Blanked in place: the weak walk goes over the detached set's cells by index.
    if (g_gc.weakSource != nullptr) {
      if (GCObjectSet::Cell* cell = g_gc.weakSource->FindCell(object)) cell->key = cell->value = nullptr;
    }
  }
}

bool GC_DeferHolderDelete(GCArrayThing* holder) {
  if (!g_gc.freePassRunning) return false;
  g_gc.deadHolders.Push(holder);
  return true;
}

void RValue_AddToScanList(const RValue* value, QZObjectBase*) { GC_QueueValueForScan(value); }

// =========================================================== barrier, contexts

// The barrier's work past the inline test (GC_WriteBarrier): shading during a
// marking, remembered entries for a younger target.
void GC_WriteBarrierSlow(QZObjectBase* container, QZObjectBase* target) {
  GCState& gc = g_gc;
  if (gc.observer != nullptr && gc.observer->writeBarrier != nullptr) {
    gc.observer->writeBarrier(gc.observer->user, container, target);
  }
  if (container == nullptr || target == nullptr) return;
  Thread_CheckMain(kGCBarrierThreadText);
  const uint32_t number = gc.collectionNumber;
  const bool marking = GC_PhaseShades(gc.phase);
  const bool targetWhite = target->creationStamp != number && target->markStamp != number &&
                           target->generation <= gc.generationBeingCollected;
  bool shaded = false;
  // A reference stored into an object this marking has already passed (or made)
  // would otherwise never be seen.
  if (marking && targetWhite && (container->markStamp == number || container->creationStamp == number)) {
    target->AddToScanList(false);
    shaded = true;
  }
  const int32_t targetGeneration = GC_EffectiveGeneration(target);
  const int32_t containerGeneration = GC_EffectiveGeneration(container);
  if (targetGeneration < containerGeneration) {
    const bool settled = gc.phase == kGCPhaseIdle && g_GCStoresQuiet;
    RememberedPair& pair = RememberedPairFor(target);
    if (settled && pair.epoch == g_rememberedEpoch && pair.container == container && pair.target == target &&
        pair.containerGeneration == containerGeneration && pair.targetGeneration == targetGeneration) {
      return;
    }
    target->flags |= kObjFlagRemembered;
    InsertOnce(RememberedSet(targetGeneration), target);
    if (marking && targetWhite && !shaded) target->AddToScanList(false);
    for (int32_t g = targetGeneration + 1; g < containerGeneration; ++g) {
      container->flags |= kObjFlagRemembered | kObjFlagRememberedYounger;
      InsertOnce(RememberedSet(g), container);
    }
    if (settled) pair = RememberedPair{container, target, containerGeneration, targetGeneration, g_rememberedEpoch};
  }
}

bool g_GCStoresQuiet = true;
uint32_t g_GCFreshStamp = 0;

void GC_NoteUnreferenced(QZObjectBase* object) {
  GCState& gc = g_gc;
  if (gc.observer != nullptr && gc.observer->noteUnreferenced != nullptr) {
    gc.observer->noteUnreferenced(gc.observer->user, object);
  }
  if (object == nullptr) return;
  gc.dirtyGeneration = std::max(gc.dirtyGeneration, GC_EffectiveGeneration(object));
}

void GC_NoteWeakTarget(QZObjectBase* object) {
  if (object != nullptr && g_gc.phase == kGCPhaseClearingWeak && WillBeSwept(object)) object->AddToScanList(false);
}

QZObjectBase* GC_WeakTarget(CWeakRef* weak) {
  if (weak->target != nullptr && g_gc.phase == kGCPhaseClearingWeak && WillBeSwept(weak->target)) {
    weak->SetTarget(nullptr);
  }
  return weak->target;
}

int32_t GC_DirtyGeneration() { return g_gc.dirtyGeneration; }
void GC_ClearDirtyGeneration() { g_gc.dirtyGeneration = -1; }

constinit GCContextStack g_GCContexts{nullptr, 0, 0};

void GC_GrowContexts() {
  const int32_t grown = g_GCContexts.capacity == 0 ? 8 : g_GCContexts.capacity * 2;
  g_GCContexts.items = static_cast<QZObjectBase**>(
      MEM_REALLOC(g_GCContexts.items, sizeof(QZObjectBase*) * static_cast<size_t>(grown), false));
  g_GCContexts.capacity = grown;
}

void GC_PushContext(QZObjectBase* container) { GC_PushContextInline(container); }

void GC_PopContexts(int n) {
  if (n <= 0) return;
  g_GCContexts.count -= std::min(n, g_GCContexts.count);
}

QZObjectBase* GC_GetContextTop() {
  return g_GCContexts.count > 0 ? g_GCContexts.items[g_GCContexts.count - 1] : nullptr;
}

int GC_ContextDepth() { return g_GCContexts.count; }

void GC_SetObserver(const GCObserver* observer) {
  g_gc.observer = observer;
  RefreshStoresQuiet();
}

// ================================================================ roots

GCObjectContainer::GCObjectContainer() : QZObjectBase(0, kValueUnset), objects(new GCObjectSet(kGCRootSetCells)) {
  GC_RegisterObject(this);
  kind = kObjKindContainer;
}

GCObjectContainer::~GCObjectContainer() { delete objects; }

bool GCObjectContainer::Mark(uint32_t* markBitmap, int32_t bitmapWords) {
  if (!QZObjectBase::Mark(markBitmap, bitmapWords)) return false;
  const GCObjectSet::Cell* cells = objects->Cells();
  for (int32_t i = 0; i < objects->Size(); ++i) {
    if (cells[i].IsLive()) cells[i].key->AddToScanList(false);
  }
  return true;
}

void GCObjectContainer::Free(bool) {
  PreFree();
  ThreadFreeMembers(nullptr, false);
  prototype = nullptr;
  delete this;
}

void GCObjectContainer::ThreadFree(bool, GCDeferredRelease* deferred) {
  ThreadFreeMembers(deferred, false);
  prototype = nullptr;
  delete this;
}

void GC_InitRoots(QZObjectBase* globalStruct) {
  GCState& gc = g_gc;
  g_GCGlobalStruct = globalStruct;
  gc.rootContainer = new GCObjectContainer();
  if (globalStruct != nullptr) {
    // Stored whatever the global struct's extensible bit says: the roots must hang off it.
    RValue* cell = globalStruct->GetOrCreateMember("@@ObjectContainer@@");
    RValue_FreeIfCounted(cell);
    cell->obj = gc.rootContainer;
    cell->kind = kValueStruct;
    cell->flags = kMemberAttrEngine;
    GC_WriteBarrier(globalStruct, gc.rootContainer);
    GC_AddToRememberedSets(GC_GetGeneration(kGCOldestGeneration), globalStruct);
  }
}

QZObjectBase* g_GCGlobalStruct = nullptr;
GCObjectContainer* GC_GetRootContainer() { return g_gc.rootContainer; }

void GC_AddRoot(QZObjectBase* object) {
  GCObjectContainer* container = g_gc.rootContainer;
  if (container == nullptr || object == nullptr) return;
  InsertOnce(container->objects, object);
  GC_WriteBarrier(container, object);
}

void GC_RemoveRoot(QZObjectBase* object) {
  if (object == nullptr) return;
  if (object->kind == kObjKindInstance && g_gc.physicsBody != nullptr) g_gc.physicsBody(object);
  GCObjectContainer* container = g_gc.rootContainer;
  if (container == nullptr) return;
  GCObjectSet* set = container->objects;
  set->Remove(object);
  // More than three quarters empty (and not already as small as it gets).
  if (set->Size() > 4 * set->Count() && CHashTable_FitSize(set->Count(), kGCRootSetCells) < set->Size()) {
    set->ShrinkToFit(kGCRootSetCells);
  }
}

void GC_AddToRememberedSets(GCGeneration* generation, QZObjectBase* object) {
  if (generation == nullptr || object == nullptr) return;
  object->flags |= kObjFlagRemembered | kObjFlagRememberedYounger;
  const int32_t g = static_cast<int32_t>(generation - g_gc.generations);
  InsertOnce(RememberedSet(g), object);
}

void GC_RemoveFromRememberedSets(QZObjectBase* object) {
  // Every generation, not only those up to the object's own: a set may hold it
  // above that (carried up by ageing, or named by the caller), and the object is
  // usually about to be released. Every insertion into a set (or into a set
  // merged later) flags the object, and only the removal from all of them
  // clears the flags: an object without them is in none (the common case, a
  // call's locals released at its return).
  if (object != nullptr && (object->flags & (kObjFlagRemembered | kObjFlagRememberedYounger)) != 0) {
    ForgetRemembered(object);
  }
}

// ================================================================= the step

void GC_FinishFreeing() {
  GCState& gc = g_gc;
  if (gc.phase != kGCPhaseClearingWeak && gc.phase != kGCPhaseSweeping && gc.phase != kGCPhasePromoting) return;
  const int32_t n = gc.generationBeingCollected;
  CollectStep(n, true);
  gc.lastCollected = n;
  gc.nextGeneration = ChooseNextGeneration(n);
  ++gc.completedSteps;
}

void GC_Update(int32_t generation) {
  GCState& gc = g_gc;
  gc.statsValid = false;
  if (!gc.autoCollect && !gc.forceRequest) return;
  const bool forced = gc.forceRequest || generation >= 0;
  if (forced) {
    // Freeing under way (and a weak walk before it) is finished first; a
    // marking (or dispose walk) in progress is abandoned, as nothing has been
    // freed by it.
    GC_FinishFreeing();
    SetPhase(kGCPhaseIdle);
    gc.statsValid = false;
  }
  gc.forceRequest = false;

  if (gc.phase == kGCPhaseIdle) {
    if (generation >= 0) {
      gc.nextGeneration = generation;
    } else {
      const int32_t dirty = std::min(gc.dirtyGeneration + 1, kGCOldestAutomatic);
      if (gc.nextGeneration <= dirty) gc.nextGeneration = dirty;
    }
    gc.dirtyGeneration = -1;
  }

  const bool collected = CollectStep(gc.nextGeneration, forced);
  if (InProgress(gc.phase)) return;
  if (gc.phase == kGCPhaseRepeat) {
    gc.lastCollected = gc.generationBeingCollected;
    SetPhase(kGCPhaseIdle);
    ++gc.completedSteps;
    return;
  }
  if (collected) {
    gc.lastCollected = gc.generationBeingCollected;
    gc.nextGeneration = ChooseNextGeneration(gc.generationBeingCollected);
  } else {
    gc.nextGeneration = 0;
  }
  ++gc.completedSteps;
}

void GC_UpdateHolding(int32_t generation, QZObjectBase* const* held, int32_t count) {
  GCState& gc = g_gc;
  // Restored also when a dispose method's error leaves the step.
  struct Hold {
    QZObjectBase* const* held;
    int32_t count;
    int64_t owed;
    ~Hold() {
      g_gc.held = held;
      g_gc.heldCount = count;
      g_gc.heldOwed = owed;
    }
  } outer{gc.held, gc.heldCount, gc.heldOwed};
  gc.held = held;
  gc.heldCount = std::max(count, 0);
  const int64_t registered = gc.registeredBeforeStart + gc.registeredSinceStart;
  const int64_t made = std::max<int64_t>(0, registered - gc.registeredAtHeldStep);
  gc.registeredAtHeldStep = registered;
  if (gc.phase == kGCPhaseIdle && !gc.forceRequest &&
      gc.registeredSinceStart < std::max<int64_t>(kHeldCollectionPause, gc.markedCount)) {
    return;
  }
  // A safe point is no frame: its step is paced by the objects the script made
  // since the last one (a frame's budget would let a script that makes
  // thousands of objects between two safe points outrun the collector, and
  // would make the work depend on how fast the clock runs). Without pacing
  // the step keeps to its time budget.
  if (gc.paceUnits > 0) gc.heldOwed = made * gc.paceUnits;
  for (;;) {
    const int64_t before = gc.heldOwed;
    GC_Update(generation);
    // Done, the collection ended, or nothing could be done (the collector
    // thread is still busy with the last sweep).
    if (gc.heldOwed <= 0 || !InProgress(gc.phase) || gc.heldOwed >= before) break;
  }
  gc.registeredAtHeldStep = gc.registeredBeforeStart + gc.registeredSinceStart;
}

void GC_Collect() {
  GCState& gc = g_gc;
  if (gc.headless) return;
  const bool saved = gc.autoCollect;
  gc.autoCollect = true;
  GC_Update(kGCOldestGeneration);
  if (gc.threadInUse) {
    GC_WaitForThread();
    GC_FlushThreadResults();
  }
  gc.autoCollect = saved;
}

void GC_Shutdown() {
  GCState& gc = g_gc;
  GC_FinishFreeing();
  if (gc.threadInUse) {
    GC_WaitForThread();
    GC_FlushThreadResults();
  }
  if (g_GCGlobalStruct != nullptr) GC_RemoveFromRememberedSets(g_GCGlobalStruct);
  g_GCGlobalStruct = nullptr;
  gc.rootContainer = nullptr;
  // The shared prototypes were roots of this world: they die with it.
  Struct_ForgetSharedPrototypes();
  Method_ForgetPrototype();
  if (gc.shutdownHook != nullptr) gc.shutdownHook();
}

void GC_Reset() {
  GCState& gc = g_gc;
  GC_FinishFreeing();
  if (gc.threadInUse || !GC_ThreadIdle()) {
    GC_WaitForThread();
    GC_FlushThreadResults();
  }
  GC_DeleteFreedArrays();
  SetPhase(kGCPhaseIdle);
  gc.nextGeneration = 0;
  gc.allocDebt = 0;
  gc.liveEstimate = 0;
  // A restart binds the variable names anew: look the dispose name up again.
  gc.disposeSlot = -1;
  gc.completedSteps = 0;
  EndArrayCursor();
  gc.rememberedKeys.Clear();
  gc.rememberedPos = 0;
  gc.rememberedChunk = nullptr;
  for (GCGeneration& g : gc.generations) {
    g.rootList.count = 0;
    if (g.rememberedSet != nullptr) g.rememberedSet->Clear();
    g.lowestSlot = INT32_MAX;
    g.highestSlot = -1;
    g.lastCollectFrame = -1;
    g.refMarked = g.refFreed = g.markedCount = g.freedCount = 0;
    g.refFreeRatio = kNoFreeRatio;
    g.refMaxAge = g.maxAge = g.refGeneration = 0;
    g.markTime = g.prevMarkTime = 0;
  }
  DropRememberedPairs();

  // Objects still registered keep their place in their generation's range, so
  // that later collections still reach them.
  const GCObjectTable& table = g_GCObjectTable;
  for (int32_t slot = 0; slot < table.Capacity(); ++slot) {
    if (QZObjectBase* object = table.At(slot)) {
      object->flags &= ~(kObjFlagRemembered | kObjFlagRememberedYounger);
      gc.generations[object->generation].NoteSlot(slot);
    }
  }
}

int32_t GC_Phase() { return g_gc.phase; }

// ================================================================= settings

void GC_SetEnabled(bool enabled) { g_gc.autoCollect = enabled; }
bool GC_IsEnabled() { return g_gc.autoCollect; }

void GC_SetHeadless(bool headless) {
  g_gc.headless = headless;
  if (headless) g_gc.autoCollect = false;
}

void GC_RequestCollect() {
  g_gc.forceRequest = true;
  g_gc.nextGeneration = kGCOldestAutomatic;
}

// A negative target is negated as the step's least budget: the most negative
// value has no negation, so it stands one above.
void GC_SetTargetFrameTime(int64_t micros) {
  g_gc.targetFrameTime = std::max(micros, -std::numeric_limits<int64_t>::max());
}
int64_t GC_GetTargetFrameTime() { return g_gc.targetFrameTime; }

void GC_SetMultithreaded(bool on) { g_gc.multithreaded = on; }

void GC_SetPacing(int32_t unitsPerObject) {
  g_gc.paceUnits = std::max(unitsPerObject, 0);
  if (g_gc.paceUnits == 0) g_gc.allocDebt = 0;
}
int32_t GC_GetPacing() { return g_gc.paceUnits; }
bool GC_DebtIsEmergency() { return g_gc.paceUnits > 0 && g_gc.allocDebt > EmergencyLevel(); }
bool GC_IsMultithreaded() { return g_gc.multithreaded; }

void GC_GetStats(GCStats* stats) {
  const GCState& gc = g_gc;
  const GCGeneration& r = gc.generations[std::clamp(gc.lastCollected, 0, kGCOldestGeneration)];
  stats->valid = gc.statsValid;
  stats->objectsTouched = gc.statsValid ? r.markedCount : 0;
  stats->objectsCollected = gc.statsValid ? r.freedCount : 0;
  stats->traversalTime = gc.statsValid ? r.markTime : 0;
  stats->collectionTime = g_gcHandOver.threadPassTime.load(std::memory_order_relaxed);
  stats->gcFrame = gc.completedSteps;
  stats->generationCollected = gc.lastCollected;
  stats->numGenerations = kGCGenerationCount;
}

// ================================================================= wiring

void GC_SetMethodCallHook(GCMethodCallHook hook) { g_gc.methodCall = hook; }
void GC_SetGameRunning(bool running) { g_gc.gameRunning = running; }
bool GC_IsGameRunning() { return g_gc.gameRunning; }

void GC_SetFrameTiming(int64_t frameStart, double framesPerSecond, int64_t remainingWork) {
  g_gcHandOver.frameStart.store(frameStart, std::memory_order_relaxed);
  g_gcHandOver.framesPerSecond.store(framesPerSecond, std::memory_order_relaxed);
  g_gcHandOver.remainingWork.store(remainingWork, std::memory_order_relaxed);
}

void GC_SetDummyInstanceHook(GCRootEnumerator hook) { g_gc.dummyInstances = hook; }
void GC_SetPhysicsBodyHook(GCInstanceHook hook) { g_gc.physicsBody = hook; }
void GC_SetShutdownHook(void (*hook)()) { g_gc.shutdownHook = hook; }
void GC_SetStepHook(void (*hook)()) { g_gc.stepHook = hook; }
