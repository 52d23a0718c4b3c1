#include "core/instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/call.h"
#include "core/gc.h"
#include "core/instance_map.h"
#include "core/object_table.h"
#include "core/value_convert.h"
#include "core/with_list.h"
#include "platform/os/os.h"
#include "support/test_values.h"

namespace {

using namespace testvalues;

// ------------------------------------------------------------------ helpers

// What the fake subsystem hooks saw, and what they answer.
struct HookLog {
  int markMoved = 0;
  int boxes = 0;
  bool lastBoxUpdatesTree = false;
  std::vector<CInstance*> detached;
  // Skeleton fakes: opaque pointers that are never followed.
  CSkeletonInstance* maskSkeleton = nullptr;
  CSkeletonInstance* collisionSkeleton = nullptr;
  bool usesSkeleton = false;
  bool poseChanges = false;
  int poses = 0;
  float poseFrame = 0.0f;
  CInstance* poseOwner = nullptr;
  float drawDepth = 0.0f;
};
HookLog g_log;

InstanceHooks RecordingHooks() {
  InstanceHooks h;
  h.markMoved = [](CInstance*) { ++g_log.markMoved; };
  h.computeBoundingBox = [](CInstance* i, bool updateTree) {
    ++g_log.boxes;
    g_log.lastBoxUpdatesTree = updateTree;
    i->instFlags &= ~kInstFlagBBoxDirty;
  };
  h.detach = [](CInstance* i) { g_log.detached.push_back(i); };
  h.getMaskSkeleton = [](CInstance*) { return g_log.maskSkeleton; };
  h.usesSkeletonCollision = [](CInstance*) { return g_log.usesSkeleton; };
  h.getCollisionSkeleton = [](CInstance*) { return g_log.collisionSkeleton; };
  h.maskCollidesBySkeleton = [](CInstance*) { return g_log.maskSkeleton != nullptr; };
  h.updatePose = [](CSkeletonInstance*, float frame, float, float, float, int32_t, CInstance* owner) {
    ++g_log.poses;
    g_log.poseFrame = frame;
    g_log.poseOwner = owner;
    return g_log.poseChanges;
  };
  h.currentDrawDepth = [] { return g_log.drawDepth; };
  return h;
}

// A fresh collector world per test (a global struct with the root container),
// the instance module initialised and the recording hooks installed. Every
// instance a test makes through Make is in the id map, so TearDown's
// Instance_DeleteAll frees what the test did not.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedIdHook_ = g_InstanceIdHook;
    g_log = HookLog{};
    StartWorld(false);
    Instance_Init();
    Instance_SetHooks(RecordingHooks());
  }
  void TearDown() override {
    WithList_Clear();
    Instance_DeleteAll();
    Instance_SetHooks(InstanceHooks{});
    EndWorld();
    g_InstanceIdHook = savedIdHook_;
  }

  void StartWorld(bool threaded) {
    os::SetFakeClock(nullptr);
    GC_SetHeadless(false);
    GC_SetEnabled(true);
    GC_SetTargetFrameTime(100);
    GC_SetMultithreaded(threaded);
    if (threaded) GC_StartThread();
    GC_Shutdown();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetAllocGeneration(kGCOldestGeneration);
    global_ = QZObjectBase::Alloc(0, kValueUnset, kObjKindEngineStruct);
    GC_InitRoots(global_);
    GC_SetAllocGeneration(0);
  }

  void EndWorld() {
    GC_Shutdown();
    Instance_ForgetSharedPrototype();
    GC_Update(kGCOldestGeneration);
    GC_Reset();
    GC_SetMultithreaded(false);
    GC_StopThread();
    GC_SetMultithreaded(true);
  }

  // Automatic steps until one completes a collection, then the thread's
  // results (when it freed anything) are taken in.
  static void CollectAutomatically() {
    GCStats stats{};
    for (int i = 0; i < 1000000 && !stats.valid; ++i) {
      GC_Update(-1);
      GC_GetStats(&stats);
    }
    ASSERT_TRUE(stats.valid);
    GC_FlushThreadResults();
  }

  static CInstance* Make(int32_t id, float x = 0.0f, float y = 0.0f) {
    auto* instance = new CInstance(x, y, id, -1, false);
    InstanceMap_Add(instance);
    return instance;
  }

  // A rooted weak reference to the object, to watch it die.
  static CWeakRef* Watch(QZObjectBase* object) {
    auto* ref = new CWeakRef();
    ref->SetTarget(object);
    object->AddWeakRef(ref);
    GC_AddRoot(ref);
    return ref;
  }

  QZObjectBase* global_ = nullptr;

 private:
  InstanceIdHook savedIdHook_ = nullptr;
};

// ------------------------------------------------------------------ with-list

std::string ListedOrder(const std::vector<CInstance*>& all) {
  std::string order;
  for (WithListLink* l = g_WithList.next; l != &g_WithList; l = l->next) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (WithList_InstanceOf(l) == all[i]) order += static_cast<char>('A' + i);
    }
  }
  return order;
}

std::string ListedOrderBackwards(const std::vector<CInstance*>& all) {
  std::string order;
  for (WithListLink* l = g_WithList.previous; l != &g_WithList; l = l->previous) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (WithList_InstanceOf(l) == all[i]) order.insert(order.begin(), static_cast<char>('A' + i));
    }
  }
  return order;
}

TEST_F(InstanceTest, WithListKeepsEachInstanceOnceInAppendOrder) {
  const std::vector<CInstance*> all = {Make(100000), Make(100001), Make(100002)};
  struct Case {
    const char* name;
    const char* ops;      // a letter appends that instance; '|' clears the list
    const char* results;  // what each append returns: '1' listed before, '0' not
    const char* order;    // the list afterwards, first to last
  };
  const Case cases[] = {
      {"first append into an empty list", "A", "0", "A"},
      {"appending again keeps one entry", "AA", "01", "A"},
      {"re-appending the first moves it to the end", "ABCA", "0001", "BCA"},
      {"re-appending a middle entry", "ABCB", "0001", "ACB"},
      {"re-appending the last keeps the order", "ABCC", "0001", "ABC"},
      {"after a clear a listed instance is new again", "AB|A", "000", "A"},
      {"clear empties the list", "ABC|", "000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithList_Clear();
    std::string results;
    for (const char* op = c.ops; *op != '\0'; ++op) {
      if (*op == '|') {
        WithList_Clear();
      } else {
        results += WithList_Append(all[*op - 'A']) ? '1' : '0';
      }
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(ListedOrder(all), c.order);
    EXPECT_EQ(ListedOrderBackwards(all), c.order);
    for (size_t i = 0; i < all.size(); ++i) {
      const WithListLink& link = all[i]->withLink;
      if (std::string(c.order).find(static_cast<char>('A' + i)) != std::string::npos) {
        EXPECT_EQ(link.list, &g_WithList);
      } else {
        EXPECT_EQ(link.list, nullptr);
        EXPECT_EQ(link.next, &link);
        EXPECT_EQ(link.previous, &link);
      }
    }
    // The gatherers take the instances out in list order, leaving them unlisted.
    std::string popped;
    while (CInstance* i = WithList_PopFirst()) {
      for (size_t k = 0; k < all.size(); ++k) {
        if (all[k] == i) popped += static_cast<char>('A' + k);
      }
      EXPECT_EQ(i->withLink.list, nullptr);
    }
    EXPECT_EQ(popped, c.order);
    EXPECT_TRUE(WithList_IsEmpty());
  }
}

TEST_F(InstanceTest, AnInstanceThatGoesAwayLeavesTheWithList) {
  CInstance* a = Make(100000);
  CInstance* b = Make(100001);
  WithList_Append(a);
  WithList_Append(b);
  InstanceMap_Remove(a);
  delete a;
  EXPECT_EQ(WithList_PopFirst(), b);
  EXPECT_TRUE(WithList_IsEmpty());
}

// --------------------------------------------------------------------- motion

TEST_F(InstanceTest, AddMotionAddsTheVectorInSinglePrecision) {
  CInstance* east = Make(100000);
  east->instFlags &= ~kInstFlagBBoxDirty;
  east->AddMotion(0.0f, 3.0f);
  EXPECT_EQ(east->hspeed, 3.0f);
  EXPECT_EQ(east->vspeed, 0.0f);
  EXPECT_EQ(east->speed, 3.0f);
  EXPECT_EQ(east->direction, 0.0f);
  EXPECT_NE(east->instFlags & kInstFlagBBoxDirty, 0u);
  EXPECT_EQ(g_log.markMoved, 1);

  CInstance* up = Make(100001);
  up->AddMotion(90.0f, 3.0f);
  EXPECT_EQ(up->vspeed, -3.0f);
  EXPECT_EQ(up->speed, 3.0f);
  EXPECT_EQ(up->direction, 90.0f);
  // cos(90 degrees) in single precision is not 0: the residue stays in hspeed.
  EXPECT_NE(up->hspeed, 0.0f);
  EXPECT_LT(std::fabs(up->hspeed), 0.000001f);
}

TEST_F(InstanceTest, SpeedAndDirectionFollowTheComponents) {
  struct Case {
    const char* name;
    float h, v, startDirection;
    float speed, direction;
  };
  const Case cases[] = {
      {"3-4-5 triangle", 3.0f, -4.0f, 0.0f, 5.0f, 53.130104f},
      {"straight down", 0.0f, 2.0f, 0.0f, 2.0f, 270.0f},
      {"straight up", 0.0f, -2.0f, 0.0f, 2.0f, 90.0f},
      {"at rest keeps its direction", 0.0f, 0.0f, 45.0f, 0.0f, 45.0f},
      {"left", -1.0f, 0.0f, 0.0f, 1.0f, 180.0f},
      {"down and right", 1.0f, 1.0f, 0.0f, std::sqrt(2.0f), 315.0f},
      {"a hair above east snaps to 0", 1000.0f, -0.001f, 0.0f, 1000.0f, 0.0f},
      {"a hair below east wraps 360 to 0", 1000.0f, 0.001f, 0.0f, 1000.0f, 0.0f},
  };
  CInstance* instance = Make(100000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    instance->hspeed = c.h;
    instance->vspeed = c.v;
    instance->direction = c.startDirection;
    instance->UpdateSpeedDirection();
    EXPECT_FLOAT_EQ(instance->speed, c.speed);
    EXPECT_NEAR(instance->direction, c.direction, 0.00001f);
  }
}

// ------------------------------------------------------ skeletal collision

TEST_F(InstanceTest, UpdateSkeletonMaskRecomputesADirtyBoxWithoutSkeletons) {
  Instance_SetHooks([] {
    InstanceHooks h = RecordingHooks();
    h.getMaskSkeleton = nullptr;  // the no-skeleton answers
    h.usesSkeletonCollision = nullptr;
    h.getCollisionSkeleton = nullptr;
    h.maskCollidesBySkeleton = nullptr;
    return h;
  }());
  CInstance* instance = Make(100000);
  ASSERT_NE(instance->instFlags & kInstFlagBBoxDirty, 0u);
  instance->UpdateSkeletonMask();
  EXPECT_EQ(g_log.boxes, 1);
  EXPECT_TRUE(g_log.lastBoxUpdatesTree);
  EXPECT_EQ(instance->instFlags & kInstFlagBBoxDirty, 0u);

  // A clean box and no skeleton: nothing to do.
  instance->UpdateSkeletonMask();
  EXPECT_EQ(g_log.boxes, 1);
  EXPECT_EQ(g_log.poses, 0);
}

TEST_F(InstanceTest, SkeletalCollisionReposesAndRecomputesOnlyWhenThePoseChanged) {
  int spriteBones = 0;
  int maskBones = 0;
  auto* spriteSkeleton = reinterpret_cast<CSkeletonInstance*>(&spriteBones);
  auto* maskSkeleton = reinterpret_cast<CSkeletonInstance*>(&maskBones);
  struct Case {
    const char* name;
    bool byMask;        // the mask sprite collides by its own skeleton
    bool poseChanges;
    float frame;        // the frame posed
    bool ownerIsSelf;   // posed on behalf of the instance
    int boxes;          // recomputations
    float pendingLeft;  // the pending frame step afterwards
  };
  const Case cases[] = {
      {"sprite skeleton, pose changed", false, true, 3.5f, true, 1, 0.0f},
      {"sprite skeleton, pose unchanged", false, false, 3.5f, true, 0, 0.0f},
      {"mask skeleton poses frame 0 for no instance", true, true, 0.0f, false, 1, 1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CInstance* instance = Make(100000);
    instance->instFlags &= ~kInstFlagBBoxDirty;
    instance->image_index = 2.0f;
    instance->pendingFrameStep = 1.5f;
    instance->spriteSkeleton = spriteSkeleton;
    g_log = HookLog{};
    g_log.usesSkeleton = true;
    g_log.maskSkeleton = c.byMask ? maskSkeleton : nullptr;
    g_log.collisionSkeleton = c.byMask ? maskSkeleton : spriteSkeleton;
    g_log.poseChanges = c.poseChanges;
    instance->UpdateSkeletonMask();
    EXPECT_EQ(g_log.poses, 1);
    EXPECT_EQ(g_log.poseFrame, c.frame);
    EXPECT_EQ(g_log.poseOwner, c.ownerIsSelf ? instance : nullptr);
    EXPECT_EQ(g_log.boxes, c.boxes);
    EXPECT_EQ(instance->pendingFrameStep, c.pendingLeft);
    instance->spriteSkeleton = nullptr;
    InstanceMap_Remove(instance);
    delete instance;
  }
}

// ----------------------------------------------------------------- draw depth

TEST_F(InstanceTest, DrawDepthIsTheInstanceDepthElseTheCurrentDrawDepth) {
  g_log.drawDepth = 12.5f;
  CInstance* instance = Make(100000);
  instance->depth = -100.0f;
  QZObjectBase* plain = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  EXPECT_EQ(Instance_GetDrawDepth(instance), -100.0f);
  EXPECT_EQ(Instance_GetDrawDepth(plain), 12.5f);
  EXPECT_EQ(Instance_GetDrawDepth(nullptr), 12.5f);
  // Without a graphics layer the depth is where it starts.
  Instance_SetHooks(InstanceHooks{});
  EXPECT_EQ(Instance_GetDrawDepth(plain), 0.0f);
}

// -------------------------------------------------------------- instance-id map

TEST_F(InstanceTest, FindByIdFindsWhatTheMapHolds) {
  // 100000 and 100512 share a bucket.
  CInstance* a = Make(100000);
  CInstance* b = Make(100512);
  CInstance* c = Make(100001);
  EXPECT_EQ(InstanceMap_Count(), 3);
  struct Case {
    int32_t id;
    CInstance* found;
  };
  const Case cases[] = {{100000, a}, {100512, b}, {100001, c}, {101024, nullptr}, {-1, nullptr}, {-4, nullptr}};
  for (const Case& k : cases) EXPECT_EQ(Instance_FindById(k.id), k.found) << k.id;

  InstanceMap_Remove(b);
  EXPECT_EQ(Instance_FindById(100512), nullptr);
  EXPECT_EQ(Instance_FindById(100000), a);
  EXPECT_EQ(InstanceMap_Count(), 2);
  delete b;
}

TEST_F(InstanceTest, DeleteAllDeletesEveryInstanceOnceAndEmptiesTheMap) {
  std::vector<CInstance*> made;
  for (int32_t id : {100000, 100512, 100001, 101000}) made.push_back(Make(id));
  // An instance entered twice.
  InstanceMap_Add(made[2]);
  // An instance whose id changed after it was entered, ahead of the node its
  // new id keys in the same bucket: deleting through that node must not leave
  // the walk on a freed node.
  CInstance* renamed = Make(100002);
  renamed->id = 100514;
  CInstance* keyed = Make(100514);
  made.push_back(renamed);
  made.push_back(keyed);
  ASSERT_EQ(InstanceMap_Count(), 7);

  Instance_DeleteAll();
  EXPECT_EQ(InstanceMap_Count(), 0);
  for (int32_t b = 0; b < kInstanceMapBucketCount; ++b) {
    EXPECT_EQ(g_InstanceIdMap.buckets[b].first, nullptr) << b;
    EXPECT_EQ(g_InstanceIdMap.buckets[b].last, nullptr) << b;
  }
  ASSERT_EQ(g_log.detached.size(), made.size());
  for (CInstance* i : made) EXPECT_EQ(std::count(g_log.detached.begin(), g_log.detached.end(), i), 1);
  for (int32_t id : {100000, 100512, 100001, 101000, 100002, 100514}) EXPECT_EQ(Instance_FindById(id), nullptr);
}

// ----------------------------------------------------------- object layer

TEST_F(InstanceTest, InstancesShareTheInstancePrototypeAndConvertToTheirId) {
  CInstance* a = Make(100007);
  CInstance* b = Make(100008);
  EXPECT_EQ(a->kind, kObjKindInstance);
  ASSERT_NE(a->prototype, nullptr);
  EXPECT_EQ(a->prototype, b->prototype);
  EXPECT_STREQ(a->prototype->className, "[[Instance]]");

  const RValue value = Obj(a);
  EXPECT_EQ(RValue_ToInt32(&value), 100007);
  EXPECT_EQ(RValue_ToReal(&value), 100007.0);
}

// --------------------------------------------------------------- collector

TEST_F(InstanceTest, AFullCollectionFreesAnUnreachableInstance) {
  CInstance* instance = Make(100000);
  CWeakRef* ref = Watch(instance);
  const int32_t registered = g_GCObjectTable.Count();
  GC_Collect();
  EXPECT_EQ(ref->target, nullptr);
  EXPECT_EQ(g_GCObjectTable.Count(), registered - 1);
  EXPECT_EQ(Instance_FindById(100000), nullptr);
}


TEST_F(InstanceTest, DeleteAllThenCollectIsSafeWhileReferencesAreHeld) {
  CInstance* held = Make(100000);
  CInstance* unheld = Make(100001);
  CWeakRef* heldRef = Watch(held);
  CWeakRef* unheldRef = Watch(unheld);
  // A rooted struct refers to the instance by a member, through an array and
  // through a method bound to it.
  QZObjectBase* holder = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  GC_AddRoot(holder);
  RValue self = Obj(held);
  holder->AddRValue("who", &self);
  RValue list = Arr(Array_Create());
  Array_SetElement(&list, &self, holder, 0);
  holder->AddRValue("list", &list);
  RValue_Free(&list);
  RValue method = Undef();
  Method_CreateFromFunction(&method, nullptr, held);
  holder->AddRValue("bound", &method);
  RValue_Free(&method);

  Instance_DeleteAll();  // the shutdown order: delete every instance, then collect
  // Deleted is dead for weak references at once, even while the collector
  // keeps the instance for those still referring to it.
  EXPECT_EQ(unheldRef->target, nullptr);
  EXPECT_EQ(heldRef->target, nullptr);
  GC_Collect();
  EXPECT_EQ(InstanceMap_Count(), 0);
  // Still referred to: detached, not freed.
  EXPECT_EQ(static_cast<CInstance*>(holder->FindMember("who")->obj)->id, 100000);
  EXPECT_EQ(std::count(g_log.detached.begin(), g_log.detached.end(), held), 1);

  GC_RemoveRoot(holder);
  GC_Collect();
  EXPECT_EQ(heldRef->target, nullptr);
  EXPECT_EQ(std::count(g_log.detached.begin(), g_log.detached.end(), held), 1);  // cleaned up once
}

class InstanceCollectorTest : public InstanceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (GetParam()) {
      EndWorld();
      StartWorld(true);
    }
  }
};

TEST_P(InstanceCollectorTest, AnUnreachableInstanceIsFreedAndItsWeakReferencesCleared) {
  CInstance* instance = Make(100000);
  instance->AddString("name", "left to the main thread");
  instance->pathTimeline = new PathTimelineState();
  CWeakRef* ref = Watch(instance);
  CollectAutomatically();
  EXPECT_EQ(ref->target, nullptr);
  ASSERT_EQ(g_log.detached.size(), 1u);
  EXPECT_EQ(g_log.detached[0], instance);
  // The id map does not keep it alive, and does not keep it findable either.
  EXPECT_EQ(Instance_FindById(100000), nullptr);
  EXPECT_EQ(InstanceMap_Count(), 0);
}

TEST_P(InstanceCollectorTest, TheInitialVariablesLiveAsLongAsTheirInstance) {
  CInstance* instance = Make(100000);
  QZObjectBase* variables = QZObjectBase::Alloc(0, kValueUnset, kObjKindStruct);
  instance->SetInitialVariables(variables);
  GC_AddRoot(instance);
  CWeakRef* instanceRef = Watch(instance);
  CWeakRef* variablesRef = Watch(variables);

  CollectAutomatically();
  EXPECT_EQ(instanceRef->target, instance);
  EXPECT_EQ(variablesRef->target, variables);

  // Having been a root it sits in its generation's remembered set, which only
  // a collection of an older generation disregards.
  GC_RemoveRoot(instance);
  GC_Collect();
  EXPECT_EQ(instanceRef->target, nullptr);
  EXPECT_EQ(variablesRef->target, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Thread, InstanceCollectorTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

}  // namespace
