#include "core/gc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_check.h"
#include "core/array.h"
#include "core/memory_manager.h"
#include "core/object.h"
#include "core/object_table.h"
#include "platform/os/os.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

// ------------------------------------------------------------------- helpers

// An object whose destruction a test can see (also when the collector thread
// deletes it). Not recyclable, so freeing it deletes it.
class Probe : public QZObjectBase {
 public:
  explicit Probe(std::atomic<int>* deaths) : QZObjectBase(0, kValueUnset), m_deaths(deaths) {
    GC_RegisterObject(this);
    kind = kObjKindEngineStruct;
  }
  ~Probe() override { m_deaths->fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<int>* m_deaths;
};

QZObjectBase* NewStruct() { return QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct); }

// Appends a reference copy of the value, with the holder as owner context (as
// the array stores do). Returns the element's index.
int32_t ArrayAppend(RefCountedArray* array, const RValue& value) {
  const int32_t index = array->length;
  if (index == array->capacity) {
    const int32_t capacity = array->capacity == 0 ? 4 : array->capacity * 2;
    array->items = static_cast<RValue*>(MEM_REALLOC(array->items, sizeof(RValue) * capacity, true));
    array->capacity = capacity;
  }
  GC_PushContext(array->owner);
  RValue_CopyConstruct(&array->items[index], &value);
  GC_PopContexts(1);
  array->length = index + 1;
  return index;
}

void ArrayClear(RefCountedArray* array, int32_t index) {
  RValue undefined = Undef();
  GC_PushContext(array->owner);
  RValue_Assign(&array->items[index], &undefined);
  GC_PopContexts(1);
}

// A chain of `links` new structs hung from `head` by their member "next"; the
// last one. A marking reaches the far end of a long chain only after many
// slices.
QZObjectBase* HangChain(QZObjectBase* head, int links) {
  QZObjectBase* link = head;
  for (int i = 0; i < links; ++i) {
    QZObjectBase* next = NewStruct();
    link->AddObject("next", next);
    link = next;
  }
  return link;
}

// A fake clock that moves on by a fixed step at every reading.
std::atomic<int64_t> g_fakeNow{0};
std::atomic<int64_t> g_fakeStep{0};
int64_t FakeClock() { return g_fakeNow.fetch_add(g_fakeStep.load()) + g_fakeStep.load(); }

// A fresh collector world per test: a global struct (generation 4) with the
// root container, the collector reset, automatic collection on. The previous
// world's objects are freed first, so table counts start from a known baseline.
class GCTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWorld(false); }
  void TearDown() override {
    EndWorld();
    keptCounters.clear();
  }

  void StartWorld(bool threaded) {
    os::SetFakeClock(nullptr);
    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetTargetFrameTime(100);
    // The slice tests below study steps cut by the clock alone.
    GC_SetPacing(0);
    GC_SetMultithreaded(threaded);
    if (threaded) GC_StartThread();
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetAllocGeneration(kGCOldestGeneration);
    global = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global);
    GC_SetAllocGeneration(0);
    baseline = g_GCObjectTable.Count();
  }

  // A new world without the thread and a rooted struct of generation 3, whose
  // stores of younger objects land in the remembered sets; deaths counted anew.
  QZObjectBase* FreshWorldWithOldHolder() {
    EndWorld();
    StartWorld(false);
    deaths = 0;
    GC_SetAllocGeneration(3);
    QZObjectBase* holder = NewStruct();
    GC_AddRoot(holder);
    return holder;
  }

  void EndWorld() {
    // No dispose method may hold the last collection back: what it leaves
    // alive would die in the next test, after this one's counters.
    GC_SetMethodCallHook(nullptr);
    GC_SetGameRunning(false);
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    os::SetFakeClock(nullptr);
    GC_SetMultithreaded(false);
    GC_StopThread();
    GC_SetMultithreaded(true);
    GC_SetPacing(kGCDefaultPacing);
  }

  // Runs automatic steps until one completes a collection; with the thread in
  // use, then waits for it and takes its results in.
  void CollectAutomatically() {
    GCStats stats{};
    for (int i = 0; i < 1000000; ++i) {
      GC_Update(-1);
      GC_GetStats(&stats);
      if (stats.valid) break;
    }
    ASSERT_TRUE(stats.valid);
    GC_FlushThreadResults();
  }

  int32_t Live() const { return g_GCObjectTable.Count() - baseline; }

  QZObjectBase* global = nullptr;
  int32_t baseline = 0;
  // Death counters outlive the test body: probes still alive at its end die in
  // TearDown.
  std::atomic<int> deaths{0};
  std::vector<std::unique_ptr<std::atomic<int>[]>> keptCounters;
};

// ------------------------------------------------ graph property, thread on/off

class GCGraphTest : public GCTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { StartWorld(GetParam()); }
};

enum NodeType { kProbeNode, kStructNode, kArrayNode };

struct Edge {
  int from, to;
  int handle;  // member number of the source object, or element index of the source array
  bool live;
};

struct Graph {
  std::vector<NodeType> types;
  std::vector<QZObjectBase*> objects;     // the object (the holder for an array)
  std::vector<RefCountedArray*> arrays;   // the array of an array node
  std::vector<int> probeIndex;            // index into deaths, -1 for other nodes
  std::vector<Edge> edges;
  std::vector<int> roots;                 // node numbers held as roots
  std::vector<bool> viaRootSet;           // held through GC_AddRoot (else a global member)
  std::vector<bool> rootLive;
  std::atomic<int>* deaths = nullptr;  // owned by the fixture
  int probes = 0;
  int nextMember = 0;
};

void AddNode(Graph& g, NodeType type) {
  g.types.push_back(type);
  g.probeIndex.push_back(-1);
  switch (type) {
    case kProbeNode:
      g.probeIndex.back() = g.probes;
      g.objects.push_back(new Probe(&g.deaths[g.probes++]));
      g.arrays.push_back(nullptr);
      break;
    case kStructNode:
      g.objects.push_back(NewStruct());
      g.arrays.push_back(nullptr);
      break;
    case kArrayNode: {
      RefCountedArray* a = Array_Create();
      g.objects.push_back(a->owner);
      g.arrays.push_back(a);
      break;
    }
  }
}

RValue NodeValue(const Graph& g, int n) {
  return g.types[n] == kArrayNode ? Arr(g.arrays[n]) : Obj(g.objects[n]);
}

std::string MemberName(int handle) { return "edge" + std::to_string(handle); }

void AddEdge(Graph& g, int from, int to) {
  const RValue value = NodeValue(g, to);
  int handle;
  if (g.types[from] == kArrayNode) {
    handle = ArrayAppend(g.arrays[from], value);
  } else {
    handle = g.nextMember++;
    g.objects[from]->AddRValue(MemberName(handle).c_str(), &value);
  }
  g.edges.push_back({from, to, handle, true});
}

void RemoveEdge(Graph& g, Edge& e) {
  if (g.types[e.from] == kArrayNode) {
    ArrayClear(g.arrays[e.from], e.handle);
  } else {
    RValue undefined = Undef();
    g.objects[e.from]->AddRValue(MemberName(e.handle).c_str(), &undefined);
  }
  e.live = false;
}

void AddRoot(Graph& g, QZObjectBase* global, int n, bool viaRootSet) {
  if (viaRootSet) {
    GC_AddRoot(g.objects[n]);
  } else {
    const RValue value = NodeValue(g, n);
    global->AddRValue(("root" + std::to_string(g.roots.size())).c_str(), &value);
  }
  g.roots.push_back(n);
  g.viaRootSet.push_back(viaRootSet);
  g.rootLive.push_back(true);
}

void DropRoot(Graph& g, QZObjectBase* global, size_t r) {
  if (g.viaRootSet[r]) {
    GC_RemoveRoot(g.objects[g.roots[r]]);
  } else {
    RValue undefined = Undef();
    global->AddRValue(("root" + std::to_string(r)).c_str(), &undefined);
  }
  g.rootLive[r] = false;
}

std::vector<bool> Reachable(const Graph& g) {
  std::vector<std::vector<int>> out(g.types.size());
  for (const Edge& e : g.edges) {
    if (e.live) out[e.from].push_back(e.to);
  }
  std::vector<bool> seen(g.types.size(), false);
  std::vector<int> work;
  for (size_t r = 0; r < g.roots.size(); ++r) {
    if (g.rootLive[r] && !seen[g.roots[r]]) {
      seen[g.roots[r]] = true;
      work.push_back(g.roots[r]);
    }
  }
  while (!work.empty()) {
    const int n = work.back();
    work.pop_back();
    for (const int to : out[n]) {
      if (!seen[to]) {
        seen[to] = true;
        work.push_back(to);
      }
    }
  }
  return seen;
}

// Every probe is alive exactly when reachable (exact) or at least when reachable.
void ExpectProbes(const Graph& g, const std::vector<bool>& reachable, bool exact) {
  for (size_t n = 0; n < g.types.size(); ++n) {
    if (g.probeIndex[n] < 0) continue;
    const int deaths = g.deaths[g.probeIndex[n]].load();
    if (reachable[n]) {
      EXPECT_EQ(deaths, 0) << "reachable probe " << n << " was freed";
    } else if (exact) {
      EXPECT_EQ(deaths, 1) << "unreachable probe " << n << " was not freed exactly once";
    }
  }
}

TEST_P(GCGraphTest, ReachableSurvivesAndUnreachableIsReclaimed) {
  std::mt19937 rng(GetParam() ? 20240611u : 1234567u);
  constexpr int kGraphs = 60;
  for (int round = 0; round < kGraphs; ++round) {
    SCOPED_TRACE("graph " + std::to_string(round));
    if (round > 0) {
      EndWorld();
      StartWorld(GetParam());
    }
    Graph g;
    keptCounters.push_back(std::make_unique<std::atomic<int>[]>(200));
    g.deaths = keptCounters.back().get();
    const int nodes = std::uniform_int_distribution<int>(10, 60)(rng);
    for (int i = 0; i < nodes; ++i) AddNode(g, static_cast<NodeType>(rng() % 3));
    const int edges = nodes * 2;
    for (int i = 0; i < edges; ++i) AddEdge(g, static_cast<int>(rng() % nodes), static_cast<int>(rng() % nodes));
    const int roots = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < roots; ++i) AddRoot(g, global, static_cast<int>(rng() % nodes), rng() % 2 == 0);

    // A young, incremental collection (freeing on the thread when it runs).
    std::vector<bool> reachable = Reachable(g);
    CollectAutomatically();
    ExpectProbes(g, reachable, true);
    EXPECT_EQ(Live(), std::count(reachable.begin(), reachable.end(), true));

    // Mutate the survivors: drop edges and a root, add young objects hanging off
    // old ones, then collect young and finally everything.
    for (Edge& e : g.edges) {
      if (e.live && reachable[e.from] && rng() % 3 == 0) RemoveEdge(g, e);
    }
    if (rng() % 2 == 0) DropRoot(g, global, 0);
    // New edges only touch objects that still exist: first-round survivors and
    // the new nodes.
    const size_t firstRound = g.types.size();
    auto exists = [&](int n) { return static_cast<size_t>(n) >= firstRound || reachable[n]; };
    auto pickExisting = [&](int fallback) {
      const int n = static_cast<int>(rng() % g.types.size());
      return exists(n) ? n : fallback;
    };
    const int added = static_cast<int>(rng() % 20);
    for (int i = 0; i < added; ++i) {
      AddNode(g, static_cast<NodeType>(rng() % 3));
      const int n = static_cast<int>(g.types.size()) - 1;
      AddEdge(g, pickExisting(n), n);
      if (rng() % 2 == 0) AddEdge(g, n, pickExisting(n));
    }
    reachable = Reachable(g);
    CollectAutomatically();
    ExpectProbes(g, reachable, false);
    GC_Collect();
    ExpectProbes(g, reachable, true);
    EXPECT_EQ(Live(), std::count(reachable.begin(), reachable.end(), true));
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Thread, GCGraphTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

// ------------------------------------------------------- nested arrays, on/off

TEST_P(GCGraphTest, NestedArraysDieTogetherWithoutReadingFreedHolders) {
  RValue shared{};
  RValue_CreateString(&shared, "element text");
  bool innerAfterOuter = false;
  // Held through a member of the global struct, so that dropping it lets an
  // automatic (not forced) collection free the whole tree, on the thread when on.
  QZObjectBase* owner = NewStruct();
  global->AddObject("owner", owner);
  for (int o = 0; o < 8; ++o) {
    RefCountedArray* outer = Array_Create();
    const RValue outerValue = Arr(outer);
    owner->AddRValue(("outer" + std::to_string(o)).c_str(), &outerValue);
    for (int i = 0; i < 6; ++i) {
      RefCountedArray* inner = Array_Create();
      innerAfterOuter |= inner->owner->gcSlot > outer->owner->gcSlot;
      RefCountedArray* innermost = Array_Create();
      ArrayAppend(innermost, shared);
      ArrayAppend(inner, Arr(innermost));
      ArrayAppend(inner, Arr(innermost));  // shared by two elements
      ArrayAppend(inner, shared);
      ArrayAppend(outer, Arr(inner));
      // A struct member holding the inner array dies in the same sweep.
      QZObjectBase* s = NewStruct();
      const RValue innerValue = Arr(inner);
      s->AddRValue("inner", &innerValue);
      s->AddRValue("text", &shared);
      ArrayAppend(outer, Obj(s));
    }
  }
  CollectAutomatically();
  const int32_t alive = Live();
  EXPECT_EQ(alive, 1 + 8 * (1 + 6 * 3));
  EXPECT_EQ(shared.str->refCount.load(), 1 + 8 * 6 * 3);

  RValue undefined = Undef();
  global->AddRValue("owner", &undefined);
  CollectAutomatically();
  EXPECT_EQ(Live(), 0);
  CollectAutomatically();  // the thread's holders are deleted by its next batch
  EXPECT_EQ(Live(), 0);
  // Every element and member released the text exactly once, on the main thread.
  EXPECT_EQ(shared.str->refCount.load(), 1);
  EXPECT_TRUE(innerAfterOuter);  // the order that once read a freed holder
  RValue_Free(&shared);
}

TEST_P(GCGraphTest, DeadObjectsLeaveTheTableAtOnceAndAreFreedAfterwards) {
  // Enough dead objects that the hand-over to the thread spans several chunks.
  constexpr int kCount = 3 * 4096 + 300;
  constexpr int kKept = (kCount + 2) / 3;
  QZObjectBase* keep = NewStruct();
  GC_AddRoot(keep);
  for (int i = 0; i < kCount; ++i) {
    Probe* p = new Probe(&deaths);
    if (i % 3 == 0) keep->AddObject(("p" + std::to_string(i)).c_str(), p);
    RValue text{};
    RValue_CreateString(&text, "member text");
    p->AddRValue("text", &text);
    RValue_Free(&text);
  }
  GCStats stats{};
  for (int i = 0; i < 1000000 && !stats.valid; ++i) {
    GC_Update(-1);
    GC_GetStats(&stats);
  }
  ASSERT_TRUE(stats.valid);
  // Unreachable from script at once: they have left the object table.
  EXPECT_EQ(Live(), 1 + kKept);
  EXPECT_EQ(stats.objectsCollected, kCount - kKept);
  GC_FlushThreadResults();
  EXPECT_EQ(deaths.load(), kCount - kKept);
}

TEST_P(GCGraphTest, RecycledStructsStartWithoutMembersOrPropertyHooks) {
  constexpr int kCount = 50;
  // Only this test's objects on the lists: earlier releases may keep their maps.
  QZObjectBase_FreeRecycleLists();
  for (int i = 0; i < kCount; ++i) {
    QZObjectBase* s = NewStruct();
    s->AddReal("a", i);
    s->getPropertyHook = [](QZObjectBase*, RValue*, const char*) {};
    s->deletePropertyHook = [](QZObjectBase*, RValue*, const char*, bool) {};
    s->definePropertyHook = [](QZObjectBase*, const char*, RValue*, bool) { return 0; };
    s->prototype = global;
  }
  CollectAutomatically();
  int recycled = 0;
  for (QZObjectBase* s = QZObjectBase_RecycleHead(kObjKindStruct); s != nullptr; s = s->recycleNext, ++recycled) {
    EXPECT_EQ(s->members, nullptr);  // the map was freed with the members
  }
  EXPECT_GE(recycled, kCount);
  QZObjectBase* reused = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  EXPECT_EQ(reused->getPropertyHook, nullptr);
  EXPECT_EQ(reused->deletePropertyHook, nullptr);
  EXPECT_EQ(reused->definePropertyHook, nullptr);
  EXPECT_EQ(reused->prototype, nullptr);
  EXPECT_EQ(reused->FindMember("a"), nullptr);
}

// -------------------------------------------------------------------- pacing

// A long run of garbage-making frames (with an old array the young
// collections walk again every time) on a machine too slow for the step's
// budget and ceilings. While a step that stretches past the hard ceiling with
// the debt can catch up, no step runs for tens of milliseconds; on a clock far
// too slow even for that, the steps pay their owed work whatever the clock says
// once the debt reaches twice the emergency level, and the table stays bounded
// instead of growing frame after frame. Step lengths are read off the fake
// clock, which moves on once per 32 units of work.
TEST_F(GCTest, StepsKeepUpWithAllocationWhenTheBudgetIsAlwaysSpent) {
  constexpr int kLive = 2000;
  constexpr int kGarbagePerFrame = 200;
  struct Case {
    const char* what;
    int64_t microsPerReading;
    int64_t maxStepMicros;  // 0: not bounded
  };
  const Case cases[] = {
      // 2,500 us is about 530 units, short of a frame's 800: the stretched
      // limit catches up below twice the level (5,000 us and a reading).
      {"a stretched step catches up", 150, 2 * 2500 + 2 * 150},
      {"only ignoring the clock catches up", 1000, 0},
  };
  RefCountedArray* live = Array_Create();
  global->AddObject("live", live->owner);
  for (int i = 0; i < kLive; ++i) ArrayAppend(live, Obj(NewStruct()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GC_SetPacing(0);
    GC_Update(kGCOldestGeneration);
    GC_SetPacing(kGCDefaultPacing);
    os::SetFakeClock(&FakeClock);
    g_fakeStep = c.microsPerReading;
    int32_t worst = 0;
    int64_t longestStep = 0;
    bool emergency = false;
    for (int frame = 0; frame < 600; ++frame) {
      for (int i = 0; i < kGarbagePerFrame; ++i) {
        QZObjectBase* s = NewStruct();
        if (i < 2) {
          RValue value = Obj(s);
          GC_PushContext(live->owner);
          RValue_Assign(&live->items[(frame * 2 + i) % kLive], &value);
          GC_PopContexts(1);
        }
      }
      emergency = emergency || GC_DebtIsEmergency();
      const int64_t before = g_fakeNow.load();
      GC_Update(-1);
      longestStep = std::max(longestStep, g_fakeNow.load() - before);
      worst = std::max(worst, Live());
    }
    os::SetFakeClock(nullptr);
    EXPECT_TRUE(emergency) << "the run never fell behind: it shows nothing";
    if (c.maxStepMicros > 0) {
      EXPECT_LE(longestStep, c.maxStepMicros);
    }
    // The live array, its elements, the garbage whose debt may stay unpaid
    // short of twice the emergency level (65,536 units: 16,384 objects; the
    // live heap is smaller) and a few frames' worth more; the 600 frames make
    // 120,000 objects.
    EXPECT_LT(worst, kLive + 1 + 16384 + 50 * kGarbagePerFrame);
  }
}

// Past its budget a step pays what allocation owes up to a ceiling that grows
// with the debt, but never past the hard ceiling (2,500 us) however deep the
// debt, so no frame pays for a burst of garbage in one long pause; past the
// emergency level (the live heap's worth, and 32,768 units at least) the hard
// ceiling stretches with the debt, and only twice that level is paid, 8,192
// units at most, whatever the clock says. The fake clock moves on
// at every reading, once per 32 units of work. A heavy pacing stands for a
// large live heap: the 1,800 objects' debt is deep in arrears, yet short of an
// emergency beside 2,000 live objects.
TEST_F(GCTest, TheStepCeilingCutsOwedWorkUntilTheDebtIsAnEmergency) {
  RefCountedArray* live = Array_Create();
  global->AddObject("live", live->owner);
  for (int i = 0; i < 2000; ++i) ArrayAppend(live, Obj(NewStruct()));
  struct Case {
    const char* what;
    int garbage;
    int32_t pacing;
    int64_t microsPerReading;
    int minFreed;
    int maxFreed;
  };
  const Case cases[] = {
      {"modest debt: cut at the ceiling", 2000, 4, 1000, 0, 200},
      {"deep in arrears: cut at the hard ceiling", 1800, 128, 1000, 0, 200},
      // The debt's multiple of the ceiling would allow 5,600 us, time for
      // every object: the hard ceiling stops the step after about 800.
      {"deep in arrears, a slower clock: the hard ceiling", 1800, 128, 100, 400, 1200},
      // 36,000 units: past the level, short of twice it; the limit is 2,750 us.
      {"just past the emergency level: the clock still counts", 9000, 4, 1000, 0, 200},
      {"twice the emergency level: the owed share whatever the clock says", 40000, 4, 1000, 4000, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GC_Update(kGCOldestGeneration);
    GC_SetPacing(c.pacing);
    for (int i = 0; i < c.garbage; ++i) NewStruct();
    const int32_t before = Live();
    os::SetFakeClock(&FakeClock);
    g_fakeStep = c.microsPerReading;
    GC_Update(-1);
    os::SetFakeClock(nullptr);
    EXPECT_NE(GC_Phase(), 0);
    EXPECT_GE(before - Live(), c.minFreed);
    EXPECT_LE(before - Live(), c.maxFreed);
    GC_SetPacing(0);
  }
}

// Young collections that finish in one step cost less than their frame's
// allocation owes. What they leave unpaid is settled when they end, so a later
// long collection's steps do their own frame's share, not one burst for every
// cheap collection before it.
TEST_F(GCTest, DebtOfCompletedCollectionsDoesNotComeDueInLaterSteps) {
  RefCountedArray* live = Array_Create();
  global->AddObject("live", live->owner);
  for (int i = 0; i < 1000; ++i) ArrayAppend(live, Obj(NewStruct()));
  GC_Update(kGCOldestGeneration);
  GC_SetPacing(kGCDefaultPacing);
  os::SetFakeClock(&FakeClock);
  // The 100 us budget passes after about 1,000 units of work, well before a
  // young collection's 2,000 objects are marked and swept; the ceiling does not.
  g_fakeStep = 3;
  GCStats stats{};
  for (int frame = 0; frame < 8; ++frame) {
    for (int i = 0; i < 1000; ++i) NewStruct();
    GC_Update(-1);
    GC_GetStats(&stats);
    ASSERT_TRUE(stats.valid);
    ASSERT_EQ(stats.generationCollected, 0);
  }
  // An overwrite in the old array sends the next collection over every
  // generation: 1,000 live elements, each marked and walked.
  ArrayClear(live, 0);
  GC_Update(-1);
  EXPECT_NE(GC_Phase(), 0) << "one step ran the whole old collection";
  while (GC_Phase() != 0) GC_Update(-1);
  GC_GetStats(&stats);
  EXPECT_GE(stats.generationCollected, 1);
}

// ------------------------------------------------------------ remembered sets

TEST_F(GCTest, StructHeldOnlyByAnOldObjectSurvivesYoungCollections) {
  QZObjectBase* s = NewStruct();
  s->AddObject("probe", new Probe(&deaths));
  global->AddObject("kept", s);
  ASSERT_NE(s->flags & kObjFlagRemembered, 0);
  for (int i = 0; i < 3; ++i) {
    GC_Update(0);
    GC_Update(-1);
  }
  EXPECT_EQ(deaths.load(), 0);
  EXPECT_GE(s->gcSlot, 0);

  // The overwrite makes the next automatic collection reach generation 1, where
  // the global struct (not the struct) is the root.
  RValue undefined = Undef();
  global->AddRValue("kept", &undefined);
  GC_Update(-1);
  GCStats stats{};
  GC_GetStats(&stats);
  EXPECT_TRUE(stats.valid);
  EXPECT_EQ(stats.generationCollected, 1);
  EXPECT_EQ(deaths.load(), 1);
  EXPECT_EQ(GC_GetGeneration(0)->rememberedSet->FindCell(s), nullptr);
}

// Remembered sets can hold an object above its own generation (a set carried
// up by ageing, or one named by the caller): taking the object out of the sets
// before releasing it must leave none behind, or the next collection of that
// generation would queue a freed object.
TEST_F(GCTest, RemovingFromRememberedSetsClearsSetsAboveTheObjectsGeneration) {
  QZObjectBase* locals = NewStruct();
  ASSERT_EQ(locals->generation, 0);
  GC_AddToRememberedSets(GC_GetGeneration(0), locals);
  GC_AddToRememberedSets(GC_GetGeneration(2), locals);
  GC_RemoveFromRememberedSets(locals);
  for (int32_t g = 0; g < kGCGenerationCount; ++g) {
    EXPECT_EQ(GC_GetGeneration(g)->rememberedSet->FindCell(locals), nullptr) << "generation " << g;
  }
  EXPECT_EQ(locals->flags & (kObjFlagRemembered | kObjFlagRememberedYounger), 0);
  locals->Release(false);
  GC_Update(2);
  EXPECT_EQ(GC_Phase(), 0);
}

// The barrier spares a store it has already entered the look-ups; once the
// sets lost the entries (the target taken out of them, or the sets emptied by
// a reset) the same store must enter them again.
TEST_F(GCTest, AStoreRepeatedAfterTheSetsLostItsEntriesIsRememberedAgain) {
  QZObjectBase* holder = FreshWorldWithOldHolder();
  GC_SetAllocGeneration(0);
  QZObjectBase* young = NewStruct();
  const auto remembered = [&] {
    for (int32_t g = 0; g < 3; ++g) {
      const QZObjectBase* entry = g == 0 ? young : holder;
      if (GC_GetGeneration(g)->rememberedSet->FindCell(const_cast<QZObjectBase*>(entry)) == nullptr) return false;
    }
    return true;
  };
  GC_WriteBarrier(holder, young);
  ASSERT_TRUE(remembered());
  GC_WriteBarrier(holder, young);
  EXPECT_TRUE(remembered());

  GC_RemoveFromRememberedSets(young);
  GC_RemoveFromRememberedSets(holder);
  ASSERT_FALSE(remembered());
  GC_WriteBarrier(holder, young);
  EXPECT_TRUE(remembered()) << "after the entries were taken out";

  GC_Reset();
  ASSERT_EQ(young->generation, 0);
  ASSERT_EQ(holder->generation, 3);
  ASSERT_FALSE(remembered());
  GC_WriteBarrier(holder, young);
  EXPECT_TRUE(remembered()) << "after a reset emptied the sets";
  young->Release(false);
}

TEST_F(GCTest, OverwritingAGenerationTwoStructMakesTheNextCollectionCoverGenerationThree) {
  GC_SetAllocGeneration(2);
  QZObjectBase* s = NewStruct();
  s->AddObject("probe", new Probe(&deaths));
  GC_SetAllocGeneration(0);
  global->AddObject("old", s);
  GC_Update(-1);
  EXPECT_EQ(deaths.load(), 0);

  RValue undefined = Undef();
  global->AddRValue("old", &undefined);
  EXPECT_EQ(GC_DirtyGeneration(), 2);
  GC_Update(-1);
  GCStats stats{};
  GC_GetStats(&stats);
  EXPECT_EQ(stats.generationCollected, 3);
  EXPECT_EQ(deaths.load(), 1);
}

TEST_F(GCTest, StoreIntoAnAlreadyMarkedObjectShadesTheTarget) {
  os::SetFakeClock(&FakeClock);
  g_fakeStep = 1000;  // every reading passes the 100 us budget
  QZObjectBase* early = NewStruct();
  QZObjectBase* head = NewStruct();
  GC_AddRoot(early);
  GC_AddRoot(head);
  // A long chain whose far end holds the only reference to the probe.
  QZObjectBase* link = HangChain(head, 200);
  Probe* probe = new Probe(&deaths);
  link->AddObject("probe", probe);

  GC_Update(-1);
  ASSERT_EQ(GC_Phase(), 1);
  ASSERT_EQ(early->markStamp, GC_CollectionNumber());  // roots come first
  ASSERT_NE(link->markStamp, GC_CollectionNumber());
  // Move the reference from the unscanned end into the marked root.
  early->AddObject("moved", probe);
  RValue undefined = Undef();
  link->AddRValue("probe", &undefined);
  while (GC_Phase() != 0) GC_Update(-1);
  EXPECT_EQ(deaths.load(), 0);
}

// While a marking runs, a store between two objects made during it needs no
// shade, but a target younger than its container must still be remembered.
TEST_F(GCTest, StoresBetweenObjectsMadeDuringAMarkingRememberOnlyYoungerTargets) {
  os::SetFakeClock(&FakeClock);
  g_fakeStep = 1000;  // every reading passes the 100 us budget
  QZObjectBase* head = NewStruct();
  GC_AddRoot(head);
  HangChain(head, 200);
  GC_Update(-1);
  ASSERT_EQ(GC_Phase(), 1);
  GC_SetAllocGeneration(3);
  QZObjectBase* oldHolder = NewStruct();
  GC_SetAllocGeneration(0);
  QZObjectBase* youngHolder = NewStruct();
  QZObjectBase* intoOld = NewStruct();
  QZObjectBase* intoYoung = NewStruct();
  ASSERT_EQ(intoOld->creationStamp, GC_CollectionNumber());
  ASSERT_EQ(oldHolder->creationStamp, GC_CollectionNumber());
  oldHolder->AddObject("young", intoOld);
  youngHolder->AddObject("young", intoYoung);
  youngHolder->AddObject("old", oldHolder);
  EXPECT_NE(intoOld->flags & kObjFlagRemembered, 0);
  EXPECT_NE(GC_GetGeneration(0)->rememberedSet->FindCell(intoOld), nullptr);
  EXPECT_EQ(intoYoung->flags & kObjFlagRemembered, 0);
  EXPECT_EQ(youngHolder->flags & (kObjFlagRemembered | kObjFlagRememberedYounger), 0);
  EXPECT_EQ(GC_GetGeneration(0)->rememberedSet->FindCell(oldHolder), nullptr);
  GC_AddRoot(oldHolder);
  while (GC_Phase() != 0) GC_Update(-1);
  // The next young collection keeps the remembered target alive.
  Probe* probe = new Probe(&deaths);
  intoOld->AddObject("probe", probe);
  GC_Update(0);
  EXPECT_EQ(deaths.load(), 0);
}

// A store the barrier needs nothing for (no marking, the target no younger)
// is still one the main thread alone may make: from a worker it reports.
TEST_F(GCTest, AQuietStoreFromAWorkerThreadReports) {
  Thread_MarkMain();
  QZObjectBase* container = NewStruct();
  QZObjectBase* target = NewStruct();
  ASSERT_GE(target->generation, container->generation);
  testing::internal::CaptureStdout();
  GC_WriteBarrier(container, target);
  std::thread([&] { GC_WriteBarrier(container, target); }).join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "THREAD SAFETY ERROR, this code can only be executed on the main thread:\n"
            "You are copying a struct/array to another struct/array or a data structure on a thread\n");
}

// --------------------------------------------------------- incremental marking

TEST_F(GCTest, IncrementalMarkingResumesAndKeepsObjectsMadeDuringIt) {
  os::SetFakeClock(&FakeClock);
  g_fakeStep = 1000;
  std::vector<QZObjectBase*> chain;
  chain.push_back(NewStruct());
  GC_AddRoot(chain[0]);
  for (int i = 1; i < 300; ++i) {
    chain.push_back(NewStruct());
    chain[i - 1]->AddObject("next", chain[i]);
  }
  auto marked = [&] {
    return std::count_if(chain.begin(), chain.end(),
                         [](QZObjectBase* o) { return o->markStamp == GC_CollectionNumber(); });
  };

  GC_Update(-1);
  ASSERT_EQ(GC_Phase(), 1);
  const uint32_t number = GC_CollectionNumber();
  const auto first = marked();
  EXPECT_GT(first, 0);
  EXPECT_LT(first, 300);
  Probe* late = new Probe(&deaths);  // made during the marking, referenced by nobody

  GC_Update(-1);
  EXPECT_EQ(GC_CollectionNumber(), number);  // resumed, not restarted
  EXPECT_GT(marked(), first);
  int steps = 2;
  while (GC_Phase() != 0 && steps < 1000) {
    GC_Update(-1);
    ++steps;
  }
  EXPECT_EQ(GC_Phase(), 0);
  EXPECT_EQ(GC_CollectionNumber(), number);
  EXPECT_EQ(deaths.load(), 0);  // the late object survives this collection
  EXPECT_EQ(Live(), 301);
  GC_Update(0);
  EXPECT_EQ(deaths.load(), 1);  // and dies in the next
  (void)late;
}

TEST_F(GCTest, ForcedStepAbandonsAMarkingInProgress) {
  os::SetFakeClock(&FakeClock);
  g_fakeStep = 1000;
  std::vector<QZObjectBase*> chain;
  chain.push_back(NewStruct());
  GC_AddRoot(chain[0]);
  for (int i = 1; i < 300; ++i) {
    chain.push_back(NewStruct());
    chain[i - 1]->AddObject("next", chain[i]);
  }
  GC_Update(-1);
  ASSERT_EQ(GC_Phase(), 1);
  const uint32_t number = GC_CollectionNumber();
  GC_Update(0);
  EXPECT_EQ(GC_Phase(), 0);
  EXPECT_EQ(GC_CollectionNumber(), number + 1);
  for (QZObjectBase* o : chain) {
    EXPECT_EQ(o->flags & kObjFlagQueued, 0);
    EXPECT_EQ(o->markStamp, number + 1);
  }
  EXPECT_EQ(Live(), 300);
}

// A rooted array of probes, its holder marked a share per step under a budget
// that every clock reading exhausts.
class GCLargeArrayTest : public GCTest {
 protected:
  static constexpr int kElements = 1000;
  void SetUp() override {
    GCTest::SetUp();
    array = Array_Create();
    GC_AddRoot(array->owner);
    for (int i = 0; i < kElements; ++i) ArrayAppend(array, Obj(new Probe(&deaths)));
    os::SetFakeClock(&FakeClock);
    g_fakeStep = 1000;
    // Run until the holder is marked but its elements are only partly queued.
    for (int i = 0; i < 100 && array->owner->markStamp != GC_CollectionNumber(); ++i) GC_Update(-1);
    ASSERT_EQ(array->owner->markStamp, GC_CollectionNumber());
    ASSERT_EQ(GC_Phase(), 1);
    ASSERT_NE(Element(kElements - 1)->markStamp, GC_CollectionNumber());
  }
  QZObjectBase* Element(int i) const { return array->items[i].obj; }
  void FinishCollection() {
    for (int i = 0; i < 100000 && GC_Phase() != 0; ++i) GC_Update(-1);
    ASSERT_EQ(GC_Phase(), 0);
    GC_FlushThreadResults();
  }
  RefCountedArray* array = nullptr;
};

TEST_F(GCLargeArrayTest, ElementsAreQueuedAcrossStepsAndMovesBehindTheWalkSurvive) {
  // The element at the far end moves to the front, which the walk has passed.
  QZObjectBase* last = Element(kElements - 1);
  QZObjectBase* overwritten = Element(0);
  GC_PushContext(array->owner);
  RValue value = Obj(last);
  RValue_Assign(&array->items[0], &value);
  GC_PopContexts(1);
  ArrayClear(array, kElements - 1);
  FinishCollection();
  EXPECT_EQ(last->markStamp, GC_CollectionNumber());
  // The overwritten probe was queued before the move: it outlives this collection only.
  EXPECT_EQ(overwritten->markStamp, GC_CollectionNumber());
  EXPECT_EQ(deaths.load(), 0);
  GC_Update(0);
  EXPECT_EQ(deaths.load(), 1);
  EXPECT_EQ(Live(), kElements);  // the holder and the probes still held
}

TEST_F(GCLargeArrayTest, ReleasingTheHolderMidWalkStopsTheWalk) {
  RefCountedArray* gone = array;
  GC_RemoveRoot(gone->owner);
  gone->owner->Release(false);  // deletes the holder; its probes are left to the collector
  FinishCollection();
  // Only the share queued before the release was marked.
  EXPECT_GT(deaths.load(), 0);
  EXPECT_LT(deaths.load(), kElements);
  GC_Update(0);
  EXPECT_EQ(deaths.load(), kElements);
  EXPECT_EQ(Live(), 0);
}

TEST_F(GCTest, RememberedKeysAreQueuedAcrossStepsAndReleasedOnesSkipped) {
  constexpr int kCount = 150;  // few and fast enough for the next automatic choice to be generation 0
  std::vector<Probe*> probes;
  for (int i = 0; i < kCount; ++i) {
    probes.push_back(new Probe(&deaths));
    global->AddObject(("p" + std::to_string(i)).c_str(), probes.back());  // remembered in generation 0
  }
  os::SetFakeClock(&FakeClock);
  g_fakeStep = 0;
  GC_Update(0);  // forced: the remembered set is walked whole
  g_fakeStep = 1000;
  GC_Update(-1);  // an automatic collection of generation 0 starts and stops after a share
  ASSERT_EQ(GC_Phase(), 1);
  ASSERT_NE(probes.back()->markStamp, GC_CollectionNumber());
  // The last key leaves the collector before its turn comes.
  RValue undefined = Undef();
  global->AddRValue(("p" + std::to_string(kCount - 1)).c_str(), &undefined);
  probes.back()->Release(false);
  for (int i = 0; i < 100000 && GC_Phase() != 0; ++i) GC_Update(-1);
  ASSERT_EQ(GC_Phase(), 0);
  EXPECT_EQ(deaths.load(), 1);
  EXPECT_EQ(Live(), kCount - 1);
  for (int i = 0; i + 1 < kCount; ++i) EXPECT_EQ(probes[i]->markStamp, GC_CollectionNumber());
}

TEST(GCObjectTableRuns, SlotsFreedTopDownShareOneRunAndComeBackInTheSameOrder) {
  std::vector<std::unique_ptr<QZObjectBase>> objects;
  GCObjectTable table;
  for (int i = 0; i < 20; ++i) {
    objects.push_back(std::make_unique<QZObjectBase>(0, kValueUnset));
    objects.back()->gcSlot = table.Register(objects.back().get());
  }
  table.ResetFreeRuns(table.Capacity());
  for (int slot = 15; slot >= 5; --slot) table.Unregister(objects[slot].get());
  EXPECT_EQ(table.FreeRunInts(), 2);
  EXPECT_EQ(table.FreeRuns()[0], 5);
  EXPECT_EQ(table.FreeRuns()[1], 15);
  // Slots freed bottom-up stay separate runs: the newest is taken first.
  table.Unregister(objects[17].get());
  table.Unregister(objects[18].get());
  EXPECT_EQ(table.FreeRunInts(), 6);
  std::vector<int32_t> order;
  for (int i = 0; i < 13; ++i) order.push_back(table.Register(objects[i].get()));
  const std::vector<int32_t> expected = {18, 17, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(order, expected);
  for (auto& object : objects) object->gcSlot = -1;  // the local table is not the collector's
}

// A run is only a belief: compaction may fill its first slot without telling
// the list. The filled slot is passed over, and the next run and the bitmap
// search go on from there.
TEST(GCObjectTableRuns, ARunWhoseFirstSlotWasFilledSinceIsPassedOver) {
  std::vector<std::unique_ptr<QZObjectBase>> objects;
  GCObjectTable table;
  for (int i = 0; i < 12; ++i) {
    objects.push_back(std::make_unique<QZObjectBase>(0, kValueUnset));
    objects.back()->gcSlot = table.Register(objects.back().get());
  }
  table.ResetFreeRuns(table.Capacity());
  table.Unregister(objects[5].get());
  table.Unregister(objects[3].get());  // the newest run: [3, 3]
  table.Move(9, 3);                    // slot 3 filled, slot 9 freed, the runs unchanged
  std::unique_ptr<QZObjectBase> first = std::make_unique<QZObjectBase>(0, kValueUnset);
  std::unique_ptr<QZObjectBase> second = std::make_unique<QZObjectBase>(0, kValueUnset);
  EXPECT_EQ(table.Register(first.get()), 5);
  EXPECT_EQ(table.Register(second.get()), 9);
  EXPECT_EQ(table.At(3), objects[9].get());
  EXPECT_EQ(table.Count(), 12);
  for (auto& object : objects) object->gcSlot = -1;  // the local table is not the collector's
}

// With the free-run list used up, a free slot is found by searching from the
// scan start (the last slot taken, or a lower one freed since): the lowest free
// slot at or above it, else the lowest of all.
TEST(GCObjectTableRuns, WithNoRunsTheLowestFreeSlotFromTheScanStartIsTaken) {
  struct Case {
    const char* label;
    std::vector<int> unlisted;  // freed, then every run dropped
    std::vector<int> listed;    // freed after that (each a run of its own)
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      {"word edges", {95, 64, 31, 32}, {}, {31, 32, 64, 95}},
      {"scattered", {150, 30, 99}, {}, {30, 99, 150}},
      {"last slot", {199}, {}, {199}},
      // The run's slot 61 is taken first and moves the scan start above 40
      // (same bitmap word) and 3: the search finds 62, then wraps.
      {"wraps", {62, 3, 40}, {61}, {61, 62, 3, 40}},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<QZObjectBase>> objects;
    GCObjectTable table;
    while (objects.size() < 200 || table.Count() < table.Capacity()) {
      objects.push_back(std::make_unique<QZObjectBase>(0, kValueUnset));
      objects.back()->gcSlot = table.Register(objects.back().get());
    }
    for (int slot : c.unlisted) table.Unregister(objects[slot].get());
    table.ResetFreeRuns(table.Capacity());
    for (int slot : c.listed) table.Unregister(objects[slot].get());
    std::vector<int32_t> order;
    for (size_t i = 0; i < c.expected.size(); ++i) order.push_back(table.Register(objects[i].get()));
    EXPECT_EQ(order, c.expected) << c.label;
    for (auto& object : objects) object->gcSlot = -1;  // the local table is not the collector's
  }
}

// ------------------------------------------------------------------ dispose

struct DisposeLog {
  int calls = 0;
  QZObjectBase* lastSelf = nullptr;
  QZObjectBase* revive = nullptr;  // the global struct to store self into, or null
};
DisposeLog g_dispose;

int CountingMethodCall(QZObjectBase* self, RValue* result, RValue* method, int argc, RValue*) {
  EXPECT_EQ(argc, 0);
  EXPECT_EQ(method->kind, kValueStruct);
  EXPECT_EQ(method->obj->kind, kObjKindMethod);
  ++g_dispose.calls;
  g_dispose.lastSelf = self;
  if (g_dispose.revive != nullptr) g_dispose.revive->AddObject("revived", self);
  RValue_FromReal(result, 1);
  return 0;
}

class GCDisposeTest : public GCTest {
 protected:
  void SetUp() override {
    GCTest::SetUp();
    // These cases are about dispose methods, not about slices: with the clock
    // standing still no step is cut short, however slow the machine.
    g_fakeStep = 0;
    os::SetFakeClock(&FakeClock);
    g_dispose = DisposeLog{};
    GC_SetMethodCallHook(&CountingMethodCall);
    GC_SetGameRunning(true);
    object = new Probe(&deaths);
    object->AddObject("@@Dispose@@", new CScriptRef(0, kValueUnset));
  }
  Probe* object = nullptr;
};

TEST_F(GCDisposeTest, DisposeRunsOnceThenTheRepeatedCollectionFrees) {
  const int32_t steps = [] {
    GCStats s{};
    GC_GetStats(&s);
    return s.gcFrame;
  }();
  GC_Update(0);
  EXPECT_EQ(g_dispose.calls, 1);
  EXPECT_EQ(g_dispose.lastSelf, object);
  EXPECT_EQ(deaths.load(), 0);  // nothing is freed in that collection
  EXPECT_NE(object->flags & kObjFlagDisposed, 0);
  EXPECT_EQ(GC_Phase(), 0);
  GCStats stats{};
  GC_GetStats(&stats);
  EXPECT_FALSE(stats.valid);
  EXPECT_EQ(stats.gcFrame, steps + 1);

  GC_Update(0);
  EXPECT_EQ(g_dispose.calls, 1);
  EXPECT_EQ(deaths.load(), 1);
}

TEST_F(GCDisposeTest, RevivedObjectCanBeDisposedAgainLater) {
  g_dispose.revive = global;
  GC_Update(0);
  EXPECT_EQ(g_dispose.calls, 1);
  g_dispose.revive = nullptr;
  GC_Update(0);
  EXPECT_EQ(deaths.load(), 0);
  EXPECT_EQ(object->flags & kObjFlagDisposed, 0);  // found alive: the flag is cleared

  RValue undefined = Undef();
  global->AddRValue("revived", &undefined);
  GC_Update(-1);
  EXPECT_EQ(g_dispose.calls, 2);
  EXPECT_EQ(deaths.load(), 0);
  GC_Update(-1);
  EXPECT_EQ(g_dispose.calls, 2);
  EXPECT_EQ(deaths.load(), 1);
}

TEST_F(GCDisposeTest, NoDisposeWhileTheGameIsNotRunning) {
  GC_SetGameRunning(false);
  GC_Update(0);
  EXPECT_EQ(g_dispose.calls, 0);
  EXPECT_EQ(deaths.load(), 1);
}

// ----------------------------------------------- roots, promotion, settings

TEST_F(GCTest, FullCollectionPromotesAndCompactsSurvivorsInOrder) {
  std::vector<QZObjectBase*> survivors;
  for (int i = 0; i < 200; ++i) {
    QZObjectBase* s = NewStruct();
    if (i % 10 == 0) {
      GC_AddRoot(s);
      survivors.push_back(s);
    }
  }
  std::sort(survivors.begin(), survivors.end(),
            [](QZObjectBase* a, QZObjectBase* b) { return a->gcSlot < b->gcSlot; });
  GC_Collect();
  EXPECT_EQ(Live(), 20);
  for (size_t i = 0; i < survivors.size(); ++i) {
    EXPECT_EQ(survivors[i]->generation, 1);
    if (i > 0) {
      EXPECT_GT(survivors[i]->gcSlot, survivors[i - 1]->gcSlot);  // order kept
    }
    EXPECT_EQ(g_GCObjectTable.At(survivors[i]->gcSlot), survivors[i]);
  }
  // Packed: no free slot between the first and the last survivor.
  for (int32_t slot = survivors.front()->gcSlot; slot <= survivors.back()->gcSlot; ++slot) {
    EXPECT_NE(g_GCObjectTable.At(slot), nullptr) << slot;
  }
  GCStats stats{};
  GC_GetStats(&stats);
  EXPECT_TRUE(stats.valid);
  EXPECT_EQ(stats.generationCollected, 4);
  EXPECT_EQ(stats.objectsCollected, 180);
  EXPECT_EQ(stats.numGenerations, 5);
}

TEST_F(GCTest, RootsKeepObjectsAliveAndTheRootSetShrinks) {
  std::vector<Probe*> probes;
  for (int i = 0; i < 100; ++i) {
    probes.push_back(new Probe(&deaths));
    GC_AddRoot(probes.back());
  }
  GC_Collect();
  EXPECT_EQ(deaths.load(), 0);
  GCObjectSet* set = GC_GetRootContainer()->objects;
  const int32_t grown = set->Size();
  for (int i = 0; i < 95; ++i) GC_RemoveRoot(probes[i]);
  EXPECT_LT(set->Size(), grown);
  EXPECT_LE(set->Size(), 4 * std::max(set->Count(), 8));
  GC_Collect();
  EXPECT_EQ(deaths.load(), 95);
}

// The runner's dummy instances are roots of every step while a room is active;
// an instance leaving the root set first loses its physics body.
QZObjectBase* g_dummy = nullptr;
int g_bodiesFreed = 0;

TEST_F(GCTest, DummyInstancesAreRootsAndRootInstancesLoseTheirBody) {
  g_dummy = new Probe(&deaths);
  GC_SetDummyInstanceHook([](void (*add)(QZObjectBase*)) { add(g_dummy); });
  GC_Update(0);
  GC_Update(1);
  EXPECT_EQ(deaths.load(), 0);
  GC_SetDummyInstanceHook(nullptr);
  GC_Update(0);
  EXPECT_EQ(deaths.load(), 1);

  g_bodiesFreed = 0;
  GC_SetPhysicsBodyHook([](QZObjectBase* instance) {
    EXPECT_EQ(instance->kind, kObjKindInstance);
    ++g_bodiesFreed;
  });
  QZObjectBase* instance = QZObjectBase::Alloc(0, kValueUnset, kObjKindInstance);
  QZObjectBase* plain = NewStruct();
  GC_AddRoot(instance);
  GC_AddRoot(plain);
  GC_RemoveRoot(plain);
  GC_RemoveRoot(instance);
  GC_SetPhysicsBodyHook(nullptr);
  EXPECT_EQ(g_bodiesFreed, 1);
}

TEST_F(GCTest, HeadlessAndDisabledCollectionDoNothing) {
  new Probe(&deaths);
  GC_SetHeadless(true);
  EXPECT_FALSE(GC_IsEnabled());
  GC_Update(-1);
  GC_Collect();
  EXPECT_EQ(deaths.load(), 0);
  GC_SetHeadless(false);
  GC_SetEnabled(false);
  GC_Update(-1);
  EXPECT_EQ(deaths.load(), 0);
  // gc_collect still forces the next step, over generations 0 to 3.
  GC_RequestCollect();
  GC_Update(-1);
  GCStats stats{};
  GC_GetStats(&stats);
  EXPECT_EQ(stats.generationCollected, 3);
  EXPECT_EQ(deaths.load(), 1);
}

// ------------------------------------------------------------ sliced phases

// Collector phases as GC_Phase reports them.
constexpr int32_t kPhaseIdle = 0;
constexpr int32_t kPhaseMarking = 1;
constexpr int32_t kPhaseDisposing = 3;
constexpr int32_t kPhaseSweeping = 4;
constexpr int32_t kPhasePromoting = 5;
constexpr int32_t kPhaseClearingWeak = 6;

// A weak reference to the object, kept alive as a root.
CWeakRef* NewWeakRef(QZObjectBase* target) {
  CWeakRef* weakRef = new CWeakRef();
  weakRef->SetTarget(target);
  target->AddWeakRef(weakRef);
  GC_AddRoot(weakRef);
  return weakRef;
}

// Every look at the clock ends the step, so each phase runs in many small
// slices and the mutator gets in between every two of them.
void SliceEveryClockReading() {
  os::SetFakeClock(&FakeClock);
  g_fakeStep = 1000;
}

// A random graph mutated between every two steps while collections of every
// generation run sliced: new objects (some made old at once), stores into
// objects the sweep or the promotion walk has or has not reached, dropped
// edges and roots, weak references taken to objects that may be dying and
// read back into the graph, and now and then a full collection in the middle.
// At every step no object the graph still reaches may be freed, and a weak
// reference answers only an object that has not been freed.
TEST_P(GCGraphTest, TheGraphMayChangeBetweenAnyTwoSlicesOfEveryPhase) {
  std::mt19937 rng(GetParam() ? 9001u : 31337u);
  SliceEveryClockReading();
  // Noting one of these as unreferenced makes the next automatic collection
  // cover an older generation (its own plus one).
  QZObjectBase* markers[3];
  for (int32_t gen = 0; gen < 3; ++gen) {
    GC_SetAllocGeneration(gen);
    markers[gen] = NewStruct();
    GC_AddRoot(markers[gen]);
  }
  GC_SetAllocGeneration(0);
  // The first weak reference may make shared prototypes: count from after it.
  // A weak reference lives while its target does.
  GC_RemoveRoot(NewWeakRef(markers[0]));
  GC_Collect();
  const int32_t before = Live();
  GC_RemoveRoot(NewWeakRef(markers[1]));
  GC_Collect();
  const int32_t perWeakRef = Live() - before;
  const int32_t base = Live();

  Graph g;
  keptCounters.push_back(std::make_unique<std::atomic<int>[]>(4000));
  g.deaths = keptCounters.back().get();
  std::vector<std::pair<CWeakRef*, int>> weak;
  auto addNode = [&] {
    GC_SetAllocGeneration(rng() % 4 == 0 ? static_cast<int32_t>(rng() % 3) : 0);
    AddNode(g, static_cast<NodeType>(rng() % 3));
    GC_SetAllocGeneration(0);
    return static_cast<int>(g.types.size()) - 1;
  };
  for (int i = 0; i < 200; ++i) addNode();
  for (int i = 0; i < 400; ++i) AddEdge(g, static_cast<int>(rng() % 200), static_cast<int>(rng() % 200));
  for (int i = 0; i < 6; ++i) AddRoot(g, global, static_cast<int>(rng() % 200), rng() % 2 == 0);

  bool seen[kPhaseClearingWeak + 1] = {};
  for (int step = 0; step < 4000 && g.probes < 3900; ++step) {
    if (GC_Phase() == kPhaseIdle && rng() % 2 == 0) GC_NoteUnreferenced(markers[rng() % 3]);
    GC_Update(-1);
    seen[GC_Phase()] = true;

    std::vector<bool> reach = Reachable(g);
    ExpectProbes(g, reach, false);
    for (const auto& [weakRef, node] : weak) {
      if (weakRef->target == nullptr) continue;
      ASSERT_EQ(weakRef->target, g.objects[node]);
      if (g.probeIndex[node] >= 0) {
        ASSERT_EQ(g.deaths[g.probeIndex[node]].load(), 0) << "weak target freed";
      }
    }
    std::vector<int> live;
    for (size_t n = 0; n < reach.size(); ++n) {
      if (reach[n]) live.push_back(static_cast<int>(n));
    }
    if (live.empty()) {
      const int n = addNode();
      AddRoot(g, global, n, rng() % 2 == 0);
      continue;
    }
    auto pick = [&] { return live[rng() % live.size()]; };
    const int ops = 1 + static_cast<int>(rng() % 4);
    for (int op = 0; op < ops; ++op) {
      switch (rng() % 8) {
        case 0:
        case 1: {  // a new object hanging off a live one, sometimes pointing back
          const int n = addNode();
          AddEdge(g, pick(), n);
          if (rng() % 2 == 0) AddEdge(g, n, pick());
          break;
        }
        case 2:  // a store between two live objects
          AddEdge(g, pick(), pick());
          break;
        case 3: {  // a dropped edge out of a live object
          const int from = pick();
          for (Edge& e : g.edges) {
            if (e.live && e.from == from) {
              RemoveEdge(g, e);
              break;
            }
          }
          break;
        }
        case 4: {  // a weak reference to a live object, which may die later
          const int n = pick();
          weak.emplace_back(NewWeakRef(g.objects[n]), n);
          break;
        }
        case 5:  // a weak reference read back and stored into the graph
          if (!weak.empty()) {
            const auto& [weakRef, node] = weak[rng() % weak.size()];
            if (weakRef->target != nullptr) AddEdge(g, pick(), node);
          }
          break;
        case 6:  // a root dropped, or a new one
          if (rng() % 2 == 0) {
            const size_t r = rng() % g.roots.size();
            if (g.rootLive[r]) DropRoot(g, global, r);
          } else {
            // The root set holds an object once: a second entry through it
            // would be dropped by the first entry's removal.
            const int n = pick();
            bool inRootSet = false;
            for (size_t r = 0; r < g.roots.size(); ++r) inRootSet |= g.rootLive[r] && g.viaRootSet[r] && g.roots[r] == n;
            AddRoot(g, global, n, !inRootSet && rng() % 2 == 0);
          }
          break;
        default:
          if (rng() % 40 == 0) GC_Collect();
          break;
      }
    }
    if (HasFailure()) break;
  }
  EXPECT_TRUE(seen[kPhaseMarking] && seen[kPhaseClearingWeak] && seen[kPhaseSweeping] && seen[kPhasePromoting]);

  GC_Collect();
  GC_Collect();  // the thread's holders go with its next batch
  const std::vector<bool> reach = Reachable(g);
  ExpectProbes(g, reach, true);
  for (const auto& [weakRef, node] : weak) EXPECT_EQ(weakRef->target != nullptr, static_cast<bool>(reach[node]));
  for (const auto& entry : weak) GC_RemoveRoot(entry.first);
  GC_Collect();
  GC_Collect();
  const auto weakAlive = std::count_if(weak.begin(), weak.end(), [&](const auto& w) { return reach[w.second]; });
  EXPECT_EQ(Live(), base + std::count(reach.begin(), reach.end(), true) + perWeakRef * weakAlive);
}

// Weak references to objects that die are cleared in the step in which marking
// ends, before the sweep (which runs from the top slot down) frees them; a full
// collection requested in the middle of that sweep frees the rest once.
TEST_P(GCGraphTest, AWeakReferenceToADyingObjectIsClearedBeforeTheSweepReachesIt) {
  Probe* dying = new Probe(&deaths);
  QZObjectBase* kept = NewStruct();
  GC_AddRoot(kept);
  std::atomic<int> garbageDeaths{0};
  for (int i = 0; i < 300; ++i) new Probe(&garbageDeaths);
  CWeakRef* toDying = NewWeakRef(dying);
  CWeakRef* toKept = NewWeakRef(kept);
  ASSERT_LT(dying->gcSlot, kept->gcSlot);

  SliceEveryClockReading();
  int steps = 0;
  while (GC_Phase() != kPhaseSweeping && steps++ < 1000) {
    GC_Update(-1);
    if (GC_Phase() == kPhaseMarking) {
      EXPECT_EQ(toDying->target, dying);
    }
  }
  ASSERT_EQ(GC_Phase(), kPhaseSweeping);
  EXPECT_EQ(deaths.load(), 0);  // not yet freed...
  EXPECT_EQ(toDying->target, nullptr);  // ...but no longer reachable
  EXPECT_EQ(toKept->target, kept);
  EXPECT_LT(garbageDeaths.load(), 300);

  GC_Collect();
  EXPECT_EQ(GC_Phase(), kPhaseIdle);
  EXPECT_EQ(deaths.load(), 1);
  EXPECT_EQ(garbageDeaths.load(), 300);
  EXPECT_EQ(toKept->target, kept);
}

// The weak references are cleared a share per slice, and the mutator runs in
// between: it reads dying objects back through weak references not yet
// walked and stores them into the live graph, makes new weak references to
// dying objects, and deletes weak references the walk has yet to reach. Every
// object a weak reference still answers when the sweep begins must outlive
// the collection (the revived ones with what they hold), and every dying
// object nothing revived must be freed.
TEST_P(GCGraphTest, WeakReferencesAreClearedInSlicesWhileTheGraphChanges) {
  constexpr int kDying = 600;
  keptCounters.push_back(std::make_unique<std::atomic<int>[]>(2 * kDying));
  std::atomic<int>* death = keptCounters.back().get();
  QZObjectBase* live = NewStruct();
  GC_AddRoot(live);
  std::vector<Probe*> dying;
  std::vector<CWeakRef*> weakRefs;
  for (int i = 0; i < kDying; ++i) {
    dying.push_back(new Probe(&death[i]));
    dying.back()->AddObject("child", new Probe(&death[kDying + i]));
    weakRefs.push_back(NewWeakRef(dying.back()));
  }
  std::vector<bool> revived(kDying, false);
  std::vector<bool> weakGone(kDying, false);

  SliceEveryClockReading();
  int steps = 0;
  while (GC_Phase() != kPhaseClearingWeak && steps++ < 100000) GC_Update(-1);
  ASSERT_EQ(GC_Phase(), kPhaseClearingWeak);
  int slices = 0;
  int next = kDying - 1;  // from the end: the walk order is the set's, not this one
  std::vector<CWeakRef*> madeDuring;
  while (GC_Phase() == kPhaseClearingWeak) {
    ++slices;
    for (int k = 0; k < 3 && next >= 0; ++k, --next) {
      CWeakRef* weakRef = weakRefs[next];
      if (weakRef->target == nullptr) continue;
      switch (next % 3) {
        case 0:  // read back and stored
          live->AddObject(("r" + std::to_string(next)).c_str(), weakRef->target);
          revived[next] = true;
          break;
        case 1:  // a new weak reference to it
          madeDuring.push_back(NewWeakRef(weakRef->target));
          break;
        default:  // the weak reference goes away
          GC_RemoveRoot(weakRef);
          delete weakRef;
          weakRefs[next] = nullptr;
          weakGone[next] = true;
          break;
      }
    }
    GC_Update(-1);
  }
  os::SetFakeClock(nullptr);
  ASSERT_GT(slices, 3) << "the weak references were not walked in slices";
  ASSERT_EQ(GC_Phase(), kPhaseSweeping);
  // What a script can still reach through a weak reference now must survive.
  std::vector<int> answered;
  for (int i = 0; i < kDying; ++i) {
    if (weakRefs[i] != nullptr && weakRefs[i]->target != nullptr) answered.push_back(i);
  }
  std::vector<QZObjectBase*> answeredMadeDuring;
  for (CWeakRef* weakRef : madeDuring) {
    if (weakRef->target != nullptr) answeredMadeDuring.push_back(weakRef->target);
  }
  // This collection only: a later one may free what only weak references hold.
  while (GC_Phase() != kPhaseIdle) GC_Update(-1);
  GC_FlushThreadResults();
  for (int i : answered) EXPECT_EQ(death[i].load(), 0) << "dying object " << i << " was answered, then freed";
  for (QZObjectBase* target : answeredMadeDuring) EXPECT_GE(target->gcSlot, 0);
  for (int i = 0; i < kDying; ++i) {
    if (revived[i]) {
      EXPECT_EQ(death[i].load(), 0) << i;
      EXPECT_EQ(death[kDying + i].load(), 0) << i;
    }
  }
  // Most were never touched: they and their children are gone.
  int freed = 0;
  for (int i = 0; i < kDying; ++i) freed += death[i].load() + death[kDying + i].load();
  EXPECT_GT(freed, kDying);
  for (CWeakRef* weakRef : madeDuring) {
    GC_RemoveRoot(weakRef);
  }
}

// A script reads weak references through GC_WeakTarget. Once marking has
// found an object dead, every weak reference to it reads as gone, whichever
// the slices of the walk have reached: two references to one object never
// disagree, and reading one does not bring the object back.
TEST_P(GCGraphTest, EveryWeakReferenceToADyingObjectReadsAsGoneOnceMarkingEnds) {
  constexpr int kDying = 300;
  keptCounters.push_back(std::make_unique<std::atomic<int>[]>(kDying));
  std::atomic<int>* death = keptCounters.back().get();
  QZObjectBase* live = NewStruct();
  GC_AddRoot(live);
  CWeakRef* toLive = NewWeakRef(live);
  std::vector<CWeakRef*> first, second;
  for (int i = 0; i < kDying; ++i) {
    Probe* probe = new Probe(&death[i]);
    first.push_back(NewWeakRef(probe));
    second.push_back(NewWeakRef(probe));
  }
  SliceEveryClockReading();
  int steps = 0;
  while (GC_Phase() != kPhaseClearingWeak && steps++ < 100000) GC_Update(-1);
  ASSERT_EQ(GC_Phase(), kPhaseClearingWeak);
  int read = 0;
  while (GC_Phase() == kPhaseClearingWeak) {
    for (int k = 0; k < 5 && read < kDying; ++k, ++read) {
      EXPECT_EQ(GC_WeakTarget(second[read]), nullptr) << read;
      EXPECT_EQ(GC_WeakTarget(first[read]), nullptr) << read;
    }
    EXPECT_EQ(GC_WeakTarget(toLive), live);
    GC_Update(-1);
  }
  os::SetFakeClock(nullptr);
  ASSERT_GT(read, 10) << "the walk ended before the reads began";
  while (GC_Phase() != kPhaseIdle) GC_Update(-1);
  GC_FlushThreadResults();
  for (int i = 0; i < kDying; ++i) {
    EXPECT_EQ(death[i].load(), 1) << i;
    EXPECT_EQ(first[i]->target, nullptr) << i;
    EXPECT_EQ(second[i]->target, nullptr) << i;
  }
  EXPECT_EQ(GC_WeakTarget(toLive), live);
}

// The promotion walk raises generations a share per step. A store into an
// object it has not reached yet must be remembered under the generation that
// object is moving to, or the next young collection frees what it holds.
TEST_F(GCTest, AStoreIntoAnObjectThePromotionWalkHasNotReachedIsRemembered) {
  std::vector<QZObjectBase*> fill;
  for (int i = 0; i < 400; ++i) {
    fill.push_back(NewStruct());
    GC_AddRoot(fill.back());
  }
  QZObjectBase* holder = NewStruct();
  GC_AddRoot(holder);
  SliceEveryClockReading();
  GC_NoteUnreferenced(fill[0]);  // generation 0 noted: the next collection covers 1
  GC_Update(-1);
  while (GC_Phase() != kPhaseIdle) GC_Update(-1);
  ASSERT_EQ(holder->generation, 0);
  GC_NoteUnreferenced(GC_GetRootContainer()->objects->Cells()[0].key);  // reach generation 2 next
  GC_SetAllocGeneration(1);
  QZObjectBase* noteOne = NewStruct();
  GC_SetAllocGeneration(0);
  GC_NoteUnreferenced(noteOne);

  int steps = 0;
  while (GC_Phase() != kPhasePromoting && steps++ < 10000) GC_Update(-1);
  ASSERT_EQ(GC_Phase(), kPhasePromoting);
  ASSERT_EQ(holder->generation, 0);  // not reached yet: it is at the top
  Probe* young = new Probe(&deaths);
  holder->AddObject("young", young);
  while (GC_Phase() != kPhaseIdle) GC_Update(-1);
  ASSERT_EQ(holder->generation, 1);
  ASSERT_EQ(young->generation, 0);

  os::SetFakeClock(nullptr);
  GC_Update(0);
  EXPECT_EQ(deaths.load(), 0);
  EXPECT_EQ(holder->FindMember("young")->obj, young);
}

// Dispose methods run a share of the dead objects per step. A method that
// allocates keeps what it made; an object read back through a weak reference
// between two steps of the walk is neither disposed of nor freed; the
// repeated collection frees the rest exactly once.
struct AllocatingDispose {
  std::vector<QZObjectBase*> disposed;
  QZObjectBase* store = nullptr;  // where each call stores a struct it makes
  int made = 0;
};
AllocatingDispose g_allocating;

int AllocatingMethodCall(QZObjectBase* self, RValue* result, RValue*, int, RValue*) {
  g_allocating.disposed.push_back(self);
  QZObjectBase* made = NewStruct();
  made->AddReal("n", g_allocating.made);
  g_allocating.store->AddObject(("made" + std::to_string(g_allocating.made++)).c_str(), made);
  RValue_FromReal(result, 1);
  return 0;
}

TEST_F(GCTest, DisposeMethodsRunInSlicesAndMayAllocate) {
  g_allocating = AllocatingDispose{};
  g_allocating.store = NewStruct();
  global->AddObject("store", g_allocating.store);
  GC_SetMethodCallHook(&AllocatingMethodCall);
  GC_SetGameRunning(true);
  constexpr int kDying = 200;
  std::vector<Probe*> dying;
  for (int i = 0; i < kDying; ++i) {
    dying.push_back(new Probe(&deaths));
    dying.back()->AddObject("@@Dispose@@", new CScriptRef(0, kValueUnset));
  }
  Probe* last = dying.back();
  ASSERT_GT(last->gcSlot, dying.front()->gcSlot);
  CWeakRef* toLast = NewWeakRef(last);

  SliceEveryClockReading();
  int steps = 0;
  while ((GC_Phase() != kPhaseDisposing || g_allocating.disposed.empty()) && steps++ < 10000) GC_Update(-1);
  ASSERT_EQ(GC_Phase(), kPhaseDisposing);
  ASSERT_LT(g_allocating.disposed.size(), static_cast<size_t>(kDying) - 1);
  // A script reads the weak reference and keeps the object.
  ASSERT_EQ(toLast->target, last);
  global->AddObject("revived", toLast->target);
  while (GC_Phase() != kPhaseIdle) GC_Update(-1);
  EXPECT_EQ(g_allocating.disposed.size(), static_cast<size_t>(kDying) - 1);
  EXPECT_EQ(std::count(g_allocating.disposed.begin(), g_allocating.disposed.end(), last), 0);
  EXPECT_EQ(deaths.load(), 0);  // the collection is repeated instead

  os::SetFakeClock(nullptr);
  GC_Update(0);
  EXPECT_EQ(deaths.load(), kDying - 1);
  EXPECT_EQ(g_allocating.disposed.size(), static_cast<size_t>(kDying) - 1);  // once each
  EXPECT_EQ(toLast->target, last);
  for (int i = 0; i < g_allocating.made; ++i) {
    const RValue* made = g_allocating.store->FindMember(("made" + std::to_string(i)).c_str());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->obj->FindMember("n")->real, i);
  }
  EXPECT_EQ(g_allocating.made, kDying - 1);
}


// A collection of generation 2 ends by moving generation 0's remembered set up
// to join generation 1's, a share per step, the smaller set merged into the
// larger. Whichever is larger, every object an old holder still refers to must
// stay remembered through the slices of the merge, while the holder drops one
// reference and takes new ones between them: the next collections of
// generations 0 and 1 free none of them, a full one exactly the dropped object.
// Objects of the merged set are deleted between the slices too (they leave it
// while the merge walks its cells): every one that stays must still be merged.
// When the larger set could not take the other's keys without growing, both
// are merged into a new set large enough for all, so that no slice rehashes a
// large set: the generation's set keeps its size through the merge.
TEST_F(GCTest, RememberedSetsMergeAcrossSlicesWhicheverIsLarger) {
  struct Case {
    int youngCount;   // generation 0 objects held by the old holder (set 0)
    int middleCount;  // generation 1 objects held by it (set 1)
    int kept;         // of every four objects of the merged set, the one not deleted
  };
  // 1,200 keys sit in 2,048 cells, which take 1,228 before growing: 1,600 need
  // a new set, 1,000 fit the larger one.
  for (const Case c : {Case{1200, 400, 0}, Case{400, 1200, 1}, Case{1200, 400, 2}, Case{400, 1200, 3},
                       Case{900, 100, 0}, Case{100, 900, 2}}) {
    SCOPED_TRACE(testing::Message() << c.youngCount << " young, " << c.middleCount << " middle, " << c.kept);
    QZObjectBase* holder = FreshWorldWithOldHolder();
    std::vector<std::string> names;
    std::vector<size_t> youngNames;
    std::vector<size_t> middleNames;
    auto hold = [&](int32_t generation) {
      (generation == 0 ? youngNames : middleNames).push_back(names.size());
      GC_SetAllocGeneration(generation);
      Probe* probe = new Probe(&deaths);
      GC_SetAllocGeneration(0);
      names.push_back("m" + std::to_string(names.size()));
      holder->AddObject(names.back().c_str(), probe);
      return probe;
    };
    QZObjectBase* dropped = hold(1);
    for (int i = 1; i < c.middleCount; ++i) hold(1);
    for (int i = 0; i < c.youngCount; ++i) hold(0);
    ASSERT_GE(GC_GetGeneration(0)->rememberedSet->Count(), c.youngCount);
    ASSERT_GE(GC_GetGeneration(1)->rememberedSet->Count(), c.middleCount);

    // A collection the set-up left running ends first, so that the next one
    // is the one the note below chooses.
    while (GC_Phase() != kPhaseIdle) GC_Update(-1);
    SliceEveryClockReading();
    GC_NoteUnreferenced(dropped);  // generation 1 noted: the next collection covers 2
    int steps = 0;
    while (GC_Phase() != kPhasePromoting && steps++ < 100000) GC_Update(-1);
    ASSERT_EQ(GC_Phase(), kPhasePromoting);
    // Entries leave the set being merged while the merge walks its cells:
    // the walk must still reach every entry that stays.
    const std::vector<size_t>& merged = c.youngCount < c.middleCount ? youngNames : middleNames;
    std::vector<bool> deleted(names.size(), false);
    size_t nextDeleted = 1;
    int deletedCount = 0;
    int promotingSteps = 0;
    const GCObjectSet* mergedInto = GC_GetGeneration(1)->rememberedSet;
    const int32_t mergedIntoSize = mergedInto->Size();
    ASSERT_GE(mergedInto->GrowAt(), c.youngCount + c.middleCount);
    while (GC_Phase() == kPhasePromoting) {
      EXPECT_EQ(GC_GetGeneration(1)->rememberedSet, mergedInto);
      EXPECT_EQ(mergedInto->Size(), mergedIntoSize);
      ++promotingSteps;
      RValue undefined = Undef();
      if (promotingSteps == 1) holder->AddRValue(names[0].c_str(), &undefined);
      deleted.resize(names.size(), false);
      // Three of every four, so that the clusters behind the walk's cursor
      // close up.
      for (int k = 0; k < 24 && nextDeleted < merged.size(); ++k, ++nextDeleted) {
        if (nextDeleted % 4 == static_cast<size_t>(c.kept)) continue;
        const size_t name = merged[nextDeleted];
        QZObjectBase* held = holder->FindMember(names[name].c_str())->obj;
        holder->AddRValue(names[name].c_str(), &undefined);
        delete held;
        deleted[name] = true;
        ++deletedCount;
      }
      hold(0);
      hold(1);
      GC_Update(-1);
    }
    ASSERT_GT(promotingSteps, 3);  // the merge really ran in slices
    os::SetFakeClock(nullptr);

    ASSERT_GT(deletedCount, 0);
    deleted.resize(names.size(), false);
    GCObjectSet* set = GC_GetGeneration(1)->rememberedSet;
    for (size_t i = 1; i < names.size(); ++i) {
      if (deleted[i]) continue;
      QZObjectBase* held = holder->FindMember(names[i].c_str())->obj;
      if (held->generation == 1) { EXPECT_NE(set->FindCell(held), nullptr) << names[i]; }
    }
    // Young collections take remembered entries as roots: the dropped object
    // waits for an older collection.
    GC_Update(0);
    GC_Update(1);
    EXPECT_EQ(deaths.load(), deletedCount);
    GC_Collect();
    EXPECT_EQ(deaths.load(), deletedCount + 1);
    for (size_t i = 1; i < names.size(); ++i) {
      if (!deleted[i]) {
        EXPECT_GE(holder->FindMember(names[i].c_str())->obj->gcSlot, 0);
      }
    }
    GC_RemoveRoot(holder);
  }
}

// The remembered keys a collection starts from are queued a share per slice
// while the game deletes the objects they name and stores new ones: every key
// still remembered must be reached (across the several blocks that hold
// them), none read once its object is gone, and every entry must be in its
// generation's set afterwards, also when a forced collection abandons the
// marking halfway through.
TEST_F(GCTest, TheRememberedSetIsWalkedInSlicesWhileTheGraphChanges) {
  constexpr int kCount = 10000;
  for (const bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "abandoned by a forced collection" : "walked to its end");
    QZObjectBase* holder = FreshWorldWithOldHolder();
    GC_SetAllocGeneration(0);
    std::vector<std::string> names;
    std::vector<Probe*> held;  // null once deleted
    auto hold = [&] {
      held.push_back(new Probe(&deaths));
      names.push_back("m" + std::to_string(names.size()));
      holder->AddObject(names.back().c_str(), held.back());  // remembered in generation 0
    };
    for (int i = 0; i < kCount; ++i) hold();
    ASSERT_GE(GC_GetGeneration(0)->rememberedSet->Count(), kCount);

    SliceEveryClockReading();
    GC_Update(-1);  // an automatic collection of generation 0 starts
    ASSERT_EQ(GC_Phase(), kPhaseMarking);
    const uint32_t number = GC_CollectionNumber();
    int markedAfterFirst = 0;
    for (const Probe* p : held) markedAfterFirst += p->markStamp == number ? 1 : 0;
    EXPECT_LT(markedAfterFirst, kCount / 4);  // the first step walked a share only

    int deletedCount = 0;
    size_t next = 0;
    int slices = 1;
    RValue undefined = Undef();
    while (GC_Phase() == kPhaseMarking) {
      // Three of every four go: those the walk has just queued (right behind
      // its cursor, where closing up a chain would pull keys it has yet to
      // reach past it), and a batch it may not have reached.
      auto drop = [&](size_t i) {
        if (i % 4 == 3 || held[i] == nullptr) return;
        holder->AddRValue(names[i].c_str(), &undefined);
        delete held[i];
        held[i] = nullptr;
        ++deletedCount;
      };
      for (size_t i = 0; i < held.size(); ++i) {
        if (held[i] != nullptr && (held[i]->flags & kObjFlagQueued) != 0) drop(i);
      }
      for (int k = 0; k < 40 && next < static_cast<size_t>(kCount); ++k) drop(next++);
      for (int k = 0; k < 8; ++k) hold();
      if (abandon && slices == 10) {
        int unmarked = 0;
        for (const Probe* p : held) unmarked += p != nullptr && p->markStamp != number ? 1 : 0;
        EXPECT_GT(unmarked, kCount / 4);  // the walk is far from its end
        GC_Update(0);
        break;
      }
      GC_Update(-1);
      ++slices;
    }
    ASSERT_GE(slices, 10);
    while (GC_Phase() != kPhaseIdle) GC_Update(-1);
    os::SetFakeClock(nullptr);

    EXPECT_EQ(deaths.load(), deletedCount);
    const GCObjectSet* set = GC_GetGeneration(0)->rememberedSet;
    for (size_t i = 0; i < held.size(); ++i) {
      if (held[i] == nullptr) continue;
      EXPECT_GE(held[i]->gcSlot, 0) << names[i];
      EXPECT_NE(set->FindCell(held[i]), nullptr) << names[i];
    }
    // The next collection still finds every remembered key.
    GC_Update(0);
    EXPECT_EQ(deaths.load(), deletedCount);
    GC_RemoveRoot(holder);
  }
}

// -------------------------------------------------------------------- sweep

// The sweep's slices end by the member cells they free, not by a count of
// objects: a word of structs with large member maps is freed over several
// slices, stopping inside the word and resuming with the rest of it.
TEST_F(GCTest, ASweepSliceEndsByTheMembersItFreesAndResumesInsideAWord) {
  constexpr int kStructs = 64;
  constexpr int32_t kMembers = 64;
  QZObjectBase* kept = NewStruct();
  GC_AddRoot(kept);
  for (int i = 0; i < kStructs; ++i) {
    QZObjectBase* s = NewStruct();
    for (int32_t m = 0; m < kMembers; ++m) s->AddRealAtSlot(200000 + m, m);
    if (i == kStructs / 2) kept->AddObject("middle", s);  // a survivor inside a word
  }
  const int32_t before = Live();
  SliceEveryClockReading();
  int steps = 0;
  while (GC_Phase() != kPhaseSweeping && steps++ < 10000) GC_Update(-1);
  ASSERT_EQ(GC_Phase(), kPhaseSweeping);
  int sweepSteps = 0;
  int32_t mostFreed = 0;
  while (GC_Phase() == kPhaseSweeping && sweepSteps < 10000) {
    const int32_t live = Live();
    GC_Update(-1);
    ++sweepSteps;
    mostFreed = std::max(mostFreed, live - Live());
  }
  // Each struct's 64 members count 8 units beside the struct's own: a slice
  // stops after about 32 units' worth, well inside a word of 32 structs.
  EXPECT_GT(mostFreed, 0);
  EXPECT_LE(mostFreed, 8);
  EXPECT_EQ(Live(), before - (kStructs - 1));
  // The collection's figures count every object freed, those of the slices
  // that stopped inside a word too.
  GCStats stats{};
  GC_GetStats(&stats);
  for (steps = 0; !stats.valid && steps < 10000; ++steps) {
    GC_Update(-1);
    GC_GetStats(&stats);
  }
  ASSERT_TRUE(stats.valid);
  EXPECT_EQ(stats.objectsCollected, kStructs - 1);
  const RValue* middle = kept->FindMember("middle");
  ASSERT_NE(middle, nullptr);
  EXPECT_NE(middle->obj->FindSlot(200000 + kMembers - 1), nullptr);
}

// The compaction walk after a sweep goes a bitmap word at a time over a range
// left mostly empty, in slices that may stop inside a word, while objects made
// between slices take free slots ahead of the walk and behind it. At the end
// every object still sits where the table says, inside its generation's slot
// range, and the objects the walk passed over leave no hole between them.
TEST_F(GCTest, TheCompactionWalkPacksASparseRangeAcrossSlices) {
  std::vector<QZObjectBase*> kept;
  for (int i = 0; i < 2000; ++i) {
    QZObjectBase* s = NewStruct();
    // Runs of kept objects of every length, some across word boundaries.
    if (i % 97 < 3 || i % 13 == 0) {
      GC_AddRoot(s);
      kept.push_back(s);
    }
  }
  SliceEveryClockReading();
  int steps = 0;
  while (GC_Phase() != kPhasePromoting && steps++ < 10000) GC_Update(-1);
  ASSERT_EQ(GC_Phase(), kPhasePromoting);
  std::vector<QZObjectBase*> made;
  int promotingSteps = 0;
  while (GC_Phase() == kPhasePromoting && promotingSteps++ < 10000) {
    QZObjectBase* s = NewStruct();
    GC_AddRoot(s);
    made.push_back(s);
    GC_Update(-1);
  }
  ASSERT_EQ(GC_Phase(), kPhaseIdle);
  EXPECT_GT(promotingSteps, 4);
  os::SetFakeClock(nullptr);

  int32_t lowest = INT32_MAX;
  int32_t highest = -1;
  for (const std::vector<QZObjectBase*>* list : {&kept, &made}) {
    for (QZObjectBase* o : *list) {
      ASSERT_GE(o->gcSlot, 0);
      ASSERT_EQ(g_GCObjectTable.At(o->gcSlot), o);
      const GCGeneration* g = GC_GetGeneration(o->generation);
      EXPECT_GE(o->gcSlot, g->lowestSlot) << o->gcSlot;
      EXPECT_LE(o->gcSlot, g->highestSlot) << o->gcSlot;
    }
  }
  for (QZObjectBase* o : kept) {
    lowest = std::min(lowest, o->gcSlot);
    highest = std::max(highest, o->gcSlot);
  }
  for (int32_t slot = lowest; slot <= highest; ++slot) {
    EXPECT_NE(g_GCObjectTable.At(slot), nullptr) << slot;
  }
  // The survivors kept their order.
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_GT(kept[i]->gcSlot, kept[i - 1]->gcSlot);
}

// A young collection's sweep range also holds older objects it keeps: looking
// at each of them is work like freeing one, so a slice over words of mostly
// kept objects still reads the clock every word or so and ends near its
// budget instead of walking on for many words.
TEST_F(GCTest, ASweepSliceCountsTheOlderObjectsItPassesOver) {
  constexpr int kWords = 64;
  constexpr int kOldPerWord = 31;
  std::vector<QZObjectBase*> old;
  for (int w = 0; w < kWords; ++w) {
    GC_SetAllocGeneration(1);
    for (int i = 0; i < kOldPerWord; ++i) {
      old.push_back(NewStruct());
      old.back()->AddRealAtSlot(200000, i);
    }
    GC_SetAllocGeneration(0);
    NewStruct()->AddRealAtSlot(200000, w);  // young and unreachable
  }
  const int32_t before = Live();
  SliceEveryClockReading();
  int steps = 0;
  while (GC_Phase() != kPhaseSweeping && steps++ < 10000) GC_Update(-1);
  ASSERT_EQ(GC_Phase(), kPhaseSweeping);
  int32_t mostFreed = 0;
  for (int sweepSteps = 0; GC_Phase() == kPhaseSweeping && sweepSteps < 10000; ++sweepSteps) {
    const int32_t live = Live();
    GC_Update(-1);
    mostFreed = std::max(mostFreed, live - Live());
  }
  GCStats stats{};
  GC_GetStats(&stats);
  EXPECT_EQ(stats.generationCollected, 0);
  EXPECT_GT(mostFreed, 0);
  EXPECT_LE(mostFreed, 2);
  EXPECT_EQ(Live(), before - kWords);
  for (QZObjectBase* o : old) {
    ASSERT_GE(o->gcSlot, 0);
    const RValue* member = o->FindSlot(200000);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->kind & kKindWordMask, kValueNumber);
  }
}

// Freeing one dead object may end another through an owned pointer's deleter
// (its slot empties at once): the sweep, which finds a few words of dead
// objects ahead of the one it frees, must not read the ended object again.
// A dead struct freed by the main-thread sweep goes back to its recycle list
// holding nothing: its string member's count dropped, its weak list freed.
TEST_F(GCTest, ASweptStructReturnsToItsRecycleListHoldingNothing) {
  RValue text = Str("kept text");
  QZObjectBase* dead = NewStruct();
  dead->AddRValueAtSlot(200001, &text);
  CWeakRef* weak = NewWeakRef(dead);
  ASSERT_EQ(text.str->refCount.load(), 2);
  GC_Collect();
  EXPECT_EQ(weak->target, nullptr);
  EXPECT_EQ(text.str->refCount.load(), 1);
  ASSERT_EQ(QZObjectBase_RecycleHead(kObjKindStruct), dead);
  EXPECT_EQ(dead->gcSlot, -1);
  EXPECT_EQ(dead->members, nullptr);
  EXPECT_EQ(dead->weakRefs, nullptr);
  EXPECT_EQ(dead->weakRefCount, 0u);
  RValue_Free(&text);
}

// Gives `owner` a member holding an owned pointer to `owned`: freeing the
// owner deletes it, in the middle of the sweep.
bool GiveOwnedPointer(QZObjectBase* owner, QZObjectBase* owned) {
  RValue* cell = owner->GetOrCreateSlot(200000);
  if (cell == nullptr) return false;
  cell->ptr = owned;
  cell->kind = kValuePtr;
  cell->flags = kRValueFlagOwnedPtr;
  return true;
}

TEST_F(GCTest, ADeadObjectEndedByAnotherOnesMemberIsNotFreedAgain) {
  std::atomic<int> probeDeaths{0};
  Probe* owned = new Probe(&probeDeaths);
  QZObjectBase* owner = NewStruct();
  ASSERT_GT(owner->gcSlot, owned->gcSlot);  // the sweep runs from the top down
  ASSERT_TRUE(GiveOwnedPointer(owner, owned));
  GC_Collect();
  EXPECT_EQ(probeDeaths.load(), 1);
  EXPECT_EQ(Live(), 0);
}

// The sweep reads ahead into the words below the one it frees (objects, their
// maps, their cells): an object ended there by a deleter, whichever word of
// the read-ahead it sits in, is neither read nor freed again.
TEST_F(GCTest, AnObjectEndedInTheWordsTheSweepReadsAheadIsNotReadOrFreedAgain) {
  for (const int32_t between : {0, 31, 40, 70, 100, 130}) {
    SCOPED_TRACE(between);
    std::atomic<int> probeDeaths{0};
    Probe* owned = new Probe(&probeDeaths);
    owned->AddRealAtSlot(200001, 1.0);
    for (int32_t i = 0; i < between; ++i) NewStruct()->AddRealAtSlot(200001, i);
    QZObjectBase* owner = NewStruct();
    ASSERT_GT(owner->gcSlot - owned->gcSlot, between);
    ASSERT_TRUE(GiveOwnedPointer(owner, owned));
    GC_Collect();
    EXPECT_EQ(probeDeaths.load(), 1);
    EXPECT_EQ(Live(), 0);
  }
}

}  // namespace
