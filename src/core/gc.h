// The garbage collector: generational (generations 0 to 4), mark-and-sweep,
// incremental on the main thread under a per-frame time budget, with remembered
// sets fed by a write barrier, and with the freeing of dead objects handed to the
// "GC Thread" when multithreaded collection is on.
//
// Callers: the value layer, arrays and objects on every store of a reference
// (GC_WriteBarrier, the owner-context stack, GC_NoteUnreferenced); every
// collector-visible constructor (GC_RegisterObject); the runner once per frame
// (GC_Update(-1)), at game end (GC_Collect, GC_Shutdown, GC_Reset) and after
// loading (GC_InitRoots, GC_StartThread); native code that keeps objects alive
// (GC_AddRoot, GC_RemoveRoot); the gc_* built-ins (settings and statistics).
//
// Owns the object table (object_table.h), the generation records with their
// remembered sets, the scan list and mark bitmap, the root container
// "@@ObjectContainer@@" and the hand-over to the collector thread (gc_thread.cpp).
// Everything here is main-thread state except the hand-over counters, the
// deferred-release record and the thread's figures, which gc_thread.cpp shares
// under the release/acquire protocol described there.
//
// A collection runs in phases, each in slices under the step budget, and the
// game runs between any two slices:
// - Marking: roots, remembered keys and large arrays are queued a share per
//   slice; a store into an object already marked (or made during the
//   collection) shades what it stores, so nothing reachable stays unmarked.
// - Disposing (only while dispose methods can run): the dead objects' dispose
//   methods are called a share per slice. Dead objects can still be reached
//   through weak references here, so stores keep shading, and each slice marks
//   what they shaded before it walks on; an object revived that way is neither
//   disposed of nor freed. When a method ran, the collection is repeated.
// - Clearing weak references: the weak references to every object the sweep
//   will free are cleared, a share per slice; stores keep shading, and each
//   slice marks what they shaded first, so an object read back through a weak
//   reference not yet cleared is revived rather than freed (the invariant is
//   written at GCState::weakSource). Once the walk and that marking are over no
//   script can reach a dead object, so the sweep may free them in any order and
//   over any number of slices, and stores no longer shade.
// - Sweeping: the unmarked objects of the collected generations are freed (or
//   handed to the collector thread), a bitmap word at a time from the top slot
//   down; objects made during the collection are never freed by it.
// - Promoting: the remembered sets move up one generation at once (the set
//   merged into the next is merged a share per slice, and so are the sets the
//   sweep left mostly empty into new ones of the size their keys need; see
//   GCState::mergeSource for why slicing the merge is safe), then a walk over the
//   slots raises the generation of the survivors of generations 0..n-2 and packs
//   the table, a share per slice. Until the walk reaches an object, the barrier
//   counts it one generation older than its field says, so a store made in
//   between is remembered under the generation the object is moving to; objects
//   made after the walk began (the collection number is raised when it begins)
//   are neither promoted nor counted older.
// Pacing: every registered object adds work owed (GC_SetPacing units); a step
// does that much work, up to a cap, even past its time budget, but no longer
// than a ceiling of about a millisecond, so collections finish faster than
// garbage is made without one frame paying for a burst. Leftover debt carries
// to the next step, except that a collection that ends settles the debt of
// every object made before it began. A collector that falls behind lets debt
// pile up: each multiple of a threshold in arrears allows one more ceiling, up
// to a hard ceiling; a debt owed for more garbage than the heap held live (and
// a floor) stretches that ceiling with the debt, and only twice such a debt is
// paid whatever the clock says, so the heap stays within about three times its
// live size however long the game runs. A step at a script's safe point is no
// frame's: it does the work owed for the objects made since the last such step,
// by the work done rather than the clock (GC_UpdateHolding).
// A forced collection (and reset, shutdown, stopping the thread) first runs a
// weak walk, sweep or promotion in progress to its end; a marking in progress
// is abandoned.
#pragma once

#include <cstdint>

#include "base/thread_check.h"
#include "core/hash_table.h"
#include "core/object.h"
#include "core/rvalue_pool.h"

class GCArrayThing;

// Generations 0 (youngest) to 4 (objects made while the game data loads).
constexpr int kGCGenerationCount = 5;
// The generation a full collection covers.
constexpr int32_t kGCOldestGeneration = 4;

// Object-keyed set: key and value are the same object.
using GCObjectSet = CHashTable<CHashObjectKey<QZObjectBase>, QZObjectBase*>;
// Cells of a new remembered set, and the floor it is shrunk to.
constexpr int32_t kGCRememberedSetCells = 16;
// Cells of a new root container's set, and the floor it is shrunk to.
constexpr int32_t kGCRootSetCells = 8;

struct GCRootList {
  QZObjectBase** items = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  int32_t generation = 0;  // the generation the list belongs to
};

// One generation's record.
struct GCGeneration {
  GCObjectSet* rememberedSet = nullptr;  // objects of this generation referred to from older ones, and older
                                         // objects referring to younger generations than this
  GCRootList rootList;                   // roots refilled at every step of a collection of this generation
  int32_t lowestSlot = INT32_MAX;        // table slots holding this generation's objects; INT32_MAX / -1 when empty
  int32_t highestSlot = -1;
  int32_t lastCollectFrame = -1;         // completed-steps counter at the last collection; -1 before the first
  int32_t refMarked = 0;                 // marked and freed counts of the reference collection
  int32_t refFreed = 0;
  int32_t markedCount = 0;               // objects marked and freed by the last collection
  int32_t freedCount = 0;
  float refFreeRatio = 4096.0f;          // freed / marked of the reference collection
  int32_t refMaxAge = 0;                 // statistics only: age in collections of remembered own objects
  int32_t maxAge = 0;
  int32_t refGeneration = 0;             // the generation whose collection last set the reference values
  int64_t markTime = 0;                  // microseconds spent in the current (or last) collection
  int64_t prevMarkTime = 0;              // ... and in the one before

  // Widens the slot range to include the slot.
  void NoteSlot(int32_t slot) {
    if (slot < lowestSlot) lowestSlot = slot;
    if (slot > highestSlot) highestSlot = slot;
  }
};
// The record of generation g (0..4).
GCGeneration* GC_GetGeneration(int32_t g);

// ---------------------------------------------------------------------------
// The deferred-release record: what the collector thread leaves to the main
// thread. Filled only by the collector thread while it frees a batch; read and
// emptied only by the main thread once the thread has finished every batch.
// ---------------------------------------------------------------------------

// How the main thread disposes of a decref entry's cell after the release.
enum GCDecrefKeep : uint8_t {
  kGCDecrefElement = 0,   // an array element: stays where it is
  kGCDecrefPoolCell = 1,  // a member cell: goes back to the pool
  kGCDecrefHeapCopy = 2,  // a copy the thread made of a field of an object it deleted: freed
};
struct GCDecrefEntry {
  RValue* cell;
  uint8_t keepCell;  // GCDecrefKeep
};

struct GCDeferredRelease {
  RValueCellList freeCells;        // member cells freed by the thread
  GCDecrefEntry* decref = nullptr;  // cells whose string, array or owned-pointer payload the main thread releases
  int32_t decrefCount = 0;
  int32_t decrefCapacity = 0;
  GCArrayThing** arrayFreeList = nullptr;  // holders freed by the last batch, deleted at the next one
  int32_t arrayFreeCount = 0;
  int32_t arrayFreeCapacity = 0;

  void AddDecref(RValue* cell, uint8_t keepCell);
  void AddFreedArray(GCArrayThing* holder);
  // Releases a value as the collector thread may: a string, array or owned
  // pointer is left to the main thread (as `keepCell` says); anything else is
  // dropped at once. The value itself becomes unset unless it went on the list
  // in place (element).
  void ReleaseValue(RValue* value, uint8_t keepCell);
};

// ---------------------------------------------------------------------------
// Stores and the owner-context stack
// ---------------------------------------------------------------------------

// `target` was stored into `container` (member, element, ds container, native
// holder). Nothing happens when either is null. Inline for the common store:
// no store needs shading (g_GCStoresQuiet) and the target is no younger than
// its container. Outside the promotion walk the generation fields are the
// effective generations, and the walk, a marking and an observer all clear
// the flag, so those stores take the full path. A store owned by no
// container (a value pushed on the interpreter's stack, a built-in's result)
// has nothing to shade or remember either.
//
// g_GCStoresQuiet: no store needs more of the collector than the generation
// test (the barrier's own flag, kept by the collector).
extern bool g_GCStoresQuiet;
// g_GCFreshStamp: the collection number that objects made since the current
// (or last) collection began carry, while no observer watches the stores;
// kGCNoFreshStamp otherwise. A store between two such objects needs nothing
// whatever the phase: the target was made during the collection, so it is
// never shaded, and the stamp leaves both at their own generations, so the
// generation test alone settles whether it is remembered. While a collection
// marks, most stores are of this kind (new structs into new structs).
extern uint32_t g_GCFreshStamp;
inline constexpr uint32_t kGCNoFreshStamp = 0xFFFFFFFFu;
inline constexpr const char* kGCBarrierThreadText =
    "You are copying a struct/array to another struct/array or a data structure on a thread";
void GC_WriteBarrierSlow(QZObjectBase* container, QZObjectBase* target);
inline void GC_WriteBarrier(QZObjectBase* container, QZObjectBase* target) {
  if (g_GCStoresQuiet) {
    if (container == nullptr || target == nullptr) return;
    if (target->generation >= container->generation) {
      Thread_CheckMain(kGCBarrierThreadText);
      return;
    }
  } else if (container != nullptr && target != nullptr && target->creationStamp == g_GCFreshStamp &&
             container->creationStamp == g_GCFreshStamp && target->generation >= container->generation) {
    Thread_CheckMain(kGCBarrierThreadText);
    return;
  }
  GC_WriteBarrierSlow(container, target);
}

// A value that referred to `object` (an array's holder, a struct or an accessor)
// was overwritten with undefined: the next automatic collection covers at least
// the object's generation. Null is ignored.
void GC_NoteUnreferenced(QZObjectBase* object);

// The highest generation noted by GC_NoteUnreferenced since the last clear; -1
// when none. The per-frame step reads and clears it.
int32_t GC_DirtyGeneration();
void GC_ClearDirtyGeneration();

// A weak reference was pointed at `object`: while the weak references are
// being cleared, a target the sweep would free is shaded (made reachable by
// the script that reached it). Null is ignored.
void GC_NoteWeakTarget(QZObjectBase* object);
// What a weak reference points at, as a script or the debugger may see it:
// while the weak references are being cleared, one whose target the sweep will
// free is cleared now and reads as gone. So every weak reference to a dying
// object dies at once in the script's eyes, whichever the walk reaches first,
// and reading one never revives its target.
QZObjectBase* GC_WeakTarget(CWeakRef* weak);

// Owner-context stack: code that copies values into a container the copy routine
// cannot see pushes the container first; copies pass the top to the barrier.
void GC_PushContext(QZObjectBase* container);
// Removes n entries, never going below empty.
void GC_PopContexts(int n);

// The owner-context stack's storage, innermost last. Visible only for the
// inline push and pop below: the interpreter makes one of each per built-in
// call, where two calls out of line were a tenth of the call's fixed cost.
struct GCContextStack {
  QZObjectBase** items;
  int32_t count;
  int32_t capacity;
};
extern constinit GCContextStack g_GCContexts;
// Doubles the room of the stack (a push found it full).
void GC_GrowContexts();
// GC_PushContext, inline.
inline void GC_PushContextInline(QZObjectBase* container) {
  if (g_GCContexts.count == g_GCContexts.capacity) [[unlikely]] GC_GrowContexts();
  g_GCContexts.items[g_GCContexts.count++] = container;
}
// GC_PopContexts(1), inline.
inline void GC_PopContextInline() {
  if (g_GCContexts.count > 0) --g_GCContexts.count;
}
// The innermost container, null when the stack is empty.
QZObjectBase* GC_GetContextTop();
// The barrier of a copy of `target` that no container holds yet (a value
// pushed on the interpreter's stack), as a copy passes it: with the owner
// context's top, which needs nothing while stores are quiet and no context is
// open.
inline void GC_CopyBarrierInline(QZObjectBase* target) {
  if (g_GCStoresQuiet && g_GCContexts.count == 0) return;
  GC_WriteBarrier(GC_GetContextTop(), target);
}
int GC_ContextDepth();

// ---------------------------------------------------------------------------
// Objects and roots
// ---------------------------------------------------------------------------

// Registration of a new collector-visible object: table slot, generation (the
// allocation generation), creation stamp, and the generation's slot range.
void GC_RegisterObject(QZObjectBase* object);
// The generation new objects start in: 4 while the game data loads, else 0.
int32_t GC_GetAllocGeneration();
void GC_SetAllocGeneration(int32_t generation);
// The collection number (starts at 1, raised at the start of every collection
// and again when its promotion walk begins).
uint32_t GC_CollectionNumber();

// Queues the object behind an array (its holder), struct or accessor value for
// the current marking. The container is the object holding the value (unused).
void RValue_AddToScanList(const RValue* value, QZObjectBase* container);

// Makes the root container, stores it as member "@@ObjectContainer@@" of the
// global struct and enters the global struct in generation 4's remembered set.
// Called once the global struct exists (while the game data loads).
void GC_InitRoots(QZObjectBase* globalStruct);
// The global struct (null before GC_InitRoots and after the collector's
// shutdown). Inline: the interpreter's global reads and writes ask for it
// every time.
extern QZObjectBase* g_GCGlobalStruct;
inline QZObjectBase* GC_GetGlobalStruct() { return g_GCGlobalStruct; }
class GCObjectContainer;
GCObjectContainer* GC_GetRootContainer();
// Keeps an object alive as a root (nothing before GC_InitRoots).
void GC_AddRoot(QZObjectBase* object);
// Lets it go again; an instance first loses its physics body.
void GC_RemoveRoot(QZObjectBase* object);
// Sets flags 0x60 on the object and inserts it into that generation's set.
void GC_AddToRememberedSets(GCGeneration* generation, QZObjectBase* object);
// Removes the object from the remembered sets of every generation (a set may
// hold it above its own generation).
void GC_RemoveFromRememberedSets(QZObjectBase* object);

// A set of objects kept alive as roots (object kind 7).
class GCObjectContainer : public QZObjectBase {
 public:
  GCObjectContainer();
  ~GCObjectContainer() override;

  bool Mark(uint32_t* markBitmap, int32_t bitmapWords) override;
  void Free(bool keepMap) override;
  void ThreadFree(bool keepMap, GCDeferredRelease* deferred) override;

  GCObjectSet* objects;  // the kept objects; no deleter
};

// ---------------------------------------------------------------------------
// Collection
// ---------------------------------------------------------------------------

// The per-frame step; generation -1 lets the collector choose, 0..4 forces a
// collection of that generation (abandoning a marking in progress).
void GC_Update(int32_t generation);
// GC_Update for a step taken while objects are held where no object refers to
// them (a running script's stack entries, arguments and locals at a safe
// point). Whenever the step marks, it queues those of the collected
// generations as roots, so that they and what they refer to survive it; they
// are kept for this step only and leave nothing in the remembered sets. (Made
// roots through the root container instead, every young one would be filed in
// its generation's remembered set and keep all it reaches alive through every
// later young collection, long after the script let go of it.)
// Such a step is paced by the objects registered since the last one (the
// pacing's units for each, whatever the clock says), and while the collector
// is idle it starts a collection only once the objects registered since the
// last one began outnumber what that one found alive (8,192 at least).
void GC_UpdateHolding(int32_t generation, QZObjectBase* const* held, int32_t count);
// A forced full collection, then the thread's results are waited for and taken
// in. Nothing in headless mode.
void GC_Collect();
// Game end: waits for the thread, drops the global struct from the remembered
// sets and forgets the global struct, the root container and the shared prototypes.
void GC_Shutdown();
// Waits for the thread and resets every generation record and the marking pace.
void GC_Reset();
// Starts the "GC Thread" once per process; later calls do nothing.
void GC_StartThread();
// Stops and joins the thread (process exit, tests). It may be started again.
void GC_StopThread();
bool GC_ThreadRunning();
// Takes in what the thread left (recycle lists, decref list, freed cells). Main
// thread, only once the thread has finished every batch: waits for it first.
void GC_FlushThreadResults();

// 0 idle, 1 marking, 2 dispose methods ran (collection repeated), 3 dispose
// methods being run, 4 sweeping, 5 promoting, 6 clearing weak references; 1,
// 3, 4, 5 and 6 continue at the next step.
int32_t GC_Phase();

// ---- settings ----
// Automatic collection (gc_enable / gc_is_enabled).
void GC_SetEnabled(bool enabled);
bool GC_IsEnabled();
// "-headless": automatic collection off and GC_Collect does nothing.
void GC_SetHeadless(bool headless);
// gc_collect: the next step is a forced collection of generations 0 to 3.
void GC_RequestCollect();
// Budget of one marking step in microseconds (100 at start); negative selects the
// adaptive budget (at least -target, else what the frame has left).
void GC_SetTargetFrameTime(int64_t micros);
int64_t GC_GetTargetFrameTime();
// Collector work a step owes for every object registered since the last one,
// in units of one object marked, swept or walked (kGCDefaultPacing at start): a step does that
// much work (up to a cap) even past its time budget, up to a time ceiling that
// lengthens as the debt falls into arrears, so that collections keep up with
// allocation. 0 leaves steps to their time budget alone.
void GC_SetPacing(int32_t unitsPerObject);
// Every object costs a collection about one unit to mark or sweep and one to
// walk in the promotion; the rest is margin for the old objects a young
// collection walks again (remembered arrays), so that a collection finishes in
// fewer frames than the garbage it frees took to make.
constexpr int32_t kGCDefaultPacing = 4;
int32_t GC_GetPacing();
// The debt is past the emergency level: the next step may run past the hard
// ceiling, the longer the deeper the debt (benchmarks count such steps apart).
bool GC_DebtIsEmergency();
// Freeing on the collector thread ("MultithreadGCOn" / "MultithreadGCOff").
void GC_SetMultithreaded(bool on);
bool GC_IsMultithreaded();

// ---- statistics (gc_get_stats) ----
struct GCStats {
  bool valid;                   // the last step completed a collection
  int32_t objectsTouched;       // "objects_touched": marked by it (valid only)
  int32_t objectsCollected;     // "objects_collected": freed by it (valid only)
  int64_t traversalTime;        // "traversal_time": its marking time, microseconds (valid only)
  int64_t collectionTime;       // "collection_time": the thread's last pass, microseconds
  int32_t gcFrame;              // "gc_frame": completed steps
  int32_t generationCollected;  // "generation_collected"
  int32_t numGenerations;       // 5
};
void GC_GetStats(GCStats* stats);

// ---------------------------------------------------------------------------
// Wiring points for the subsystems above (installed at start-up; each may be
// left unset, in which case the collector goes without, as noted).
// ---------------------------------------------------------------------------

// Calls a method value with `self` and no arguments (the method layer's
// Method_Call). Dispose methods run only when it is installed.
using GCMethodCallHook = int (*)(QZObjectBase* self, RValue* result, RValue* method, int argc, RValue* args);
void GC_SetMethodCallHook(GCMethodCallHook hook);
// The runner's game-running state: dispose methods are looked up only while set.
void GC_SetGameRunning(bool running);
bool GC_IsGameRunning();
// The runner's frame timing: the current frame's start (microseconds of the
// clock), the target frame rate (the thread's period too) and the measured
// duration of the frame's remaining work (negative when not measured).
void GC_SetFrameTiming(int64_t frameStart, double framesPerSecond, int64_t remainingWork);
// Called at every marking step; reports the dummy instances of the active room
// (nothing while no room is active) through `add`, which queues each as a root.
using GCRootEnumerator = void (*)(void (*add)(QZObjectBase* root));
void GC_SetDummyInstanceHook(GCRootEnumerator hook);
// Frees an instance's physics body (GC_RemoveRoot of an instance).
using GCInstanceHook = void (*)(QZObjectBase* instance);
void GC_SetPhysicsBodyHook(GCInstanceHook hook);
// Called by GC_Shutdown so the object runtime forgets its shared prototypes and
// the global-scope alias.
void GC_SetShutdownHook(void (*hook)());
// Called as every collection step begins, before it looks at any object: the
// interpreter lets go of the spare containers it kept registered.
void GC_SetStepHook(void (*hook)());

// Test observer: sees every barrier and unreferenced note as made (null
// arguments included); each function pointer may be null; `user` is passed back.
struct GCObserver {
  void* user;
  void (*writeBarrier)(void* user, QZObjectBase* container, QZObjectBase* target);
  void (*noteUnreferenced)(void* user, QZObjectBase* object);
};
// Installs the observer (null removes it). Not for production code.
void GC_SetObserver(const GCObserver* observer);
