// Event dispatch and the per-frame passes on instances of packer-built classes:
// the pass order, alarms, instances created, destroyed or changed while a pass
// walks the same list, the guards, nesting, event_inherited and async dispatch.
#include "objects_fixture.h"
#include "rooms/camera.h"
#include "objects/instance_motion.h"

namespace objtest {
namespace {

// Runs one frame's passes in the order the tests rely on: begin step, alarms, step, end step.
// Pending changes come last, so instances destroyed or changed during the passes stay in place
// until the passes are over.
void Frame() {
  Event_StepPass(kStepBegin);
  Event_AlarmPass();
  Event_StepPass(kStepNormal);
  Event_StepPass(kStepEnd);
  Objects_ProcessPendingChanges();
}

TEST_F(ObjectsTest, FramePassesRunInOrderAndAlarmsCountDownToZeroThenOff) {
  // Ev takes the event type, the subtype and the routine number. The handlers are listed out of
  // order, with the alarm second and the begin step first, and numbered by when they should run,
  // so a correct frame reads 0, 1, 2, 3.
  ASSERT_TRUE(LoadObjects({Obj("obj", -1, {Ev(3, 1, 0), Ev(2, 0, 1), Ev(3, 0, 2), Ev(3, 2, 3)})}));
  CInstance* a = Create(0);
  // The alarm goes from 2 to 1 in the first frame, to 0 in the second, where it fires, and to -1
  // in the third without firing again.
  a->alarm[0] = 2;
  Frame();
  EXPECT_EQ(Routines(), (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(a->alarm[0], 1);
  Calls().clear();
  Frame();
  EXPECT_EQ(Routines(), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(a->alarm[0], 0);
  Calls().clear();
  Frame();
  EXPECT_EQ(Routines(), (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(a->alarm[0], -1);
  // A Call holds the routine, the id of self, the event type, the subtype and the object that owns
  // the handler.
  EXPECT_EQ(Calls()[0], (Call{0, a->id, 3, 1, 0}));
}

TEST_F(ObjectsTest, AlarmFiresAfterAsManyPassesAsItsValue) {
  // An alarm event without code still counts down.
  ASSERT_TRUE(LoadObjects({Obj("obj", -1, {Ev(2, 3, 0)}), Obj("silent", -1, {{2, 0, -1, false}})}));
  struct Case {
    int32_t start;
    std::vector<int> firedIn;  // pass numbers, from 1
  };
  // A start of 3 counts 2, 1, 0 and fires in pass 3. A start of 0 has already run out, so it does
  // not fire, and -1 is an alarm that is off.
  for (const Case& c : {Case{3, {3}}, Case{1, {1}}, Case{0, {}}, Case{-1, {}}}) {
    SCOPED_TRACE(c.start);
    CInstance* a = Create(0);
    a->alarm[3] = c.start;
    std::vector<int> fired;
    for (int pass = 1; pass <= 5; ++pass) {
      Calls().clear();
      Event_AlarmPass();
      if (!Calls().empty()) fired.push_back(pass);
    }
    EXPECT_EQ(fired, c.firedIn);
    Instance_DestroyOne(a);
    Objects_ProcessPendingChanges();
  }
  CInstance* silent = Create(1);
  silent->alarm[0] = 2;
  Event_AlarmPass();
  EXPECT_EQ(silent->alarm[0], 1);
  // Object 1 is listed for alarm 0 although its event has no code. That listing is what lets the
  // alarm pass reach the instance and count it down.
  EXPECT_EQ(ObjectLists_Get(2, 0), (std::vector<int32_t>{1}));
}

TEST_F(ObjectsTest, InstanceCreatedInStepWaitsForTheNextPassButGetsEndStep) {
  ASSERT_TRUE(LoadObjects({Obj("obj", -1, {Ev(3, 0, 0), Ev(3, 2, 1)})}));
  CInstance* a = Create(0);
  int32_t made = -1;
  Action(0) = [&](CInstance* self, CInstance*) {
    // The guard lets the first call alone create an instance, so exactly one new id has to be
    // followed through the two passes.
    if (made < 0) made = Create(0, self->x + 1)->id;
  };
  Event_StepPass(kStepNormal);
  Event_StepPass(kStepEnd);
  // The new instance has no call of type 3 subtype 0 but has one of subtype 2. No pending changes
  // were processed between the passes, so creation alone put it in the list that the second pass
  // walks.
  EXPECT_EQ(Calls(), (std::vector<Call>{{0, a->id, 3, 0, 0}, {1, a->id, 3, 2, 0}, {1, made, 3, 2, 0}}));
}

TEST_F(ObjectsTest, DestroyDuringStepSkipsTheDestroyedAndFreesNothingUntilTheSweep) {
  ASSERT_TRUE(LoadObjects({Obj("obj", -1, {Ev(3, 0, 0), Ev(1, 0, 1), Ev(12, 0, 2)})}));
  CInstance* a = Create(0);
  CInstance* b = Create(0);
  CInstance* c = Create(0);
  // The ids are copied because the sweep frees a and b, after which their pointers must not be
  // read.
  const int32_t ids[] = {a->id, b->id, c->id};
  Action(0) = [&](CInstance* self, CInstance*) {
    if (self->id == ids[0]) {
      Instance_Destroy(self, self, ids[1], true, true);  // a later instance
      Instance_Destroy(self, self, -1, true, true);      // itself
    }
  };
  Event_StepPass(kStepNormal);
  // Both destroys happen inside the step of the first instance, so their Destroy (1) and Clean Up
  // (12) events come before the pass moves on. The second instance then gets no step, while the
  // third still gets its own.
  EXPECT_EQ(Calls(), (std::vector<Call>{{0, ids[0], 3, 0, 0},
                                        {1, ids[1], 1, 0, 0},
                                        {2, ids[1], 12, 0, 0},
                                        {1, ids[0], 1, 0, 0},
                                        {2, ids[0], 12, 0, 0},
                                        {0, ids[2], 3, 0, 0}}));
  // Both instances are flagged and counted but still exist, which keeps the list valid for the
  // pass walking it. The sweep brings the count back to 0.
  EXPECT_EQ(Instance_DeletedCount(), 2);
  Objects_ProcessPendingChanges();
  EXPECT_EQ(Instance_DeletedCount(), 0);
  EXPECT_EQ(Instance_FindById(ids[0]), nullptr);
  EXPECT_EQ(Instance_FindById(ids[1]), nullptr);
  EXPECT_EQ(Object_Lookup(0)->ownInstances.Count(), 1);
  EXPECT_EQ(room.firstActive, c);
  Calls().clear();
  Event_StepPass(kStepNormal);
  EXPECT_EQ(Routines(), (std::vector<int32_t>{0}));
}

TEST_F(ObjectsTest, DestroyRunsItsEventsOnceAndWithoutEventsOnlyCleanUp) {
  ASSERT_TRUE(LoadObjects({Obj("obj", -1, {Ev(1, 0, 1), Ev(12, 0, 2)})}));
  CInstance* a = Create(0);
  Instance_DestroyOne(a);
  Instance_DestroyOne(a);
  EXPECT_EQ(Routines(), (std::vector<int32_t>{1, 2}));
  Calls().clear();
  CInstance* b = Create(0);
  // The fourth argument decides whether the Destroy event runs. With false it is left out, and
  // Clean Up still runs.
  Instance_Destroy(b, b, -1, false, true);
  EXPECT_EQ(Routines(), (std::vector<int32_t>{2}));
  Calls().clear();
  // Clean Up needs a started Create.
  CInstance* c = Create(0);
  // Clearing the flag makes the instance look as if its Create had not started. It is still marked
  // destroyed, but no event runs for it.
  c->instFlags &= ~kInstFlagActive;
  Instance_Destroy(c, c, -1, false, true);
  EXPECT_TRUE(Calls().empty());
  EXPECT_NE(c->instFlags & kInstFlagDestroyed, 0u);
}

TEST_F(ObjectsTest, ObjectChangedInStepIsVisitedOnceAndListedUnderItsOldClassUntilTheStageEnds) {
  ASSERT_TRUE(LoadObjects({Obj("from", -1, {Ev(3, 0, 0)}), Obj("to", -1, {Ev(3, 0, 1)})}));
  CInstance* a = Create(0);
  Action(0) = [&](CInstance* self, CInstance*) { Instance_Change(self, 1, false); };
  Event_StepPass(kStepNormal);
  // The step of object 1 does not run in the same pass, because the instance is not yet in that
  // object's lists.
  EXPECT_EQ(Routines(), (std::vector<int32_t>{0}));
  EXPECT_EQ(a->object_index, 1);
  // object_index changes at once, while the lists wait for Objects_ProcessPendingChanges. Between
  // the two, the index and the lists disagree, and the flag and the list of changed instances
  // record that.
  EXPECT_TRUE(Object_Lookup(0)->allInstances.Contains(a));
  EXPECT_FALSE(Object_Lookup(1)->allInstances.Contains(a));
  EXPECT_NE(a->instFlags & kInstFlagObjectChanged, 0u);
  EXPECT_EQ(Instance_ChangedObjects(), (std::vector<CInstance*>{a}));
  Objects_ProcessPendingChanges();
  EXPECT_FALSE(Object_Lookup(0)->allInstances.Contains(a));
  EXPECT_TRUE(Object_Lookup(1)->ownInstances.Contains(a));
  EXPECT_EQ(a->instFlags & kInstFlagObjectChanged, 0u);
  Calls().clear();
  Event_StepPass(kStepNormal);
  EXPECT_EQ(Routines(), (std::vector<int32_t>{1}));
}

TEST_F(ObjectsTest, ChangeWithEventsRunsTheOldEndAndTheNewStart) {
  ASSERT_TRUE(LoadObjects({Obj("from", -1, {Ev(1, 0, 0), Ev(12, 0, 1), Ev(0, 0, 9)}),
                           Obj("to", -1, {Ev(14, 0, 2), Ev(0, 0, 3)})}));
  CInstance* a = Create(0);
  Calls().clear();
  Instance_Change(a, 1, true);
  // The first two events belong to object 0 and the last two to object 1, as the last number of
  // each call shows. The instance keeps its id, and routine 9, the old object's Create, is not
  // run.
  EXPECT_EQ(Calls(), (std::vector<Call>{{0, a->id, 1, 0, 0}, {1, a->id, 12, 0, 0}, {2, a->id, 14, 0, 1},
                                        {3, a->id, 0, 0, 1}}));
  Calls().clear();
  Instance_Change(a, 1, true);  // its own object: nothing
  EXPECT_TRUE(Calls().empty());
  // Object 55 is not loaded, so the change raises an error where a change to the instance's own
  // object passes silently.
  Instance_Change(a, 55, true);
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_NE(Raised()[0].find("Asking to change into non-existing object: 55"), std::string::npos);
}

TEST_F(ObjectsTest, CreateInCreateRunsNestedAndEachInstanceOnce) {
  ASSERT_TRUE(LoadObjects({Obj("maker", -1, {Ev(14, 0, 0), Ev(0, 0, 1)}), Obj("made", -1, {Ev(0, 0, 2)})}));
  Action(1) = [&](CInstance* self, CInstance*) { Create(1, self->x, self->y); };
  CInstance* a = Create(0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Routines(), (std::vector<int32_t>{0, 1, 2}));
  // The maker takes its id before its events run, so the instance made inside its Create gets the
  // next one.
  EXPECT_EQ(Calls()[2].self, a->id + 1);
  EXPECT_EQ(Object_Lookup(1)->ownInstances.Count(), 1);
  EXPECT_EQ(Create(42), nullptr);
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_NE(Raised()[0].find("Creating instance for non-existing object: 42"), std::string::npos);
}

TEST_F(ObjectsTest, NestedDispatchStopsAtThirtyTwoLevels) {
  ASSERT_TRUE(LoadObjects({Obj("obj", -1, {Ev(7, 10, 0)})}));
  CInstance* a = Create(0);
  // The handler performs its own event again with no end condition, so only the depth guard can
  // stop it. The calls at depths 1 to 32 run, and the next is refused with an error.
  Action(0) = [](CInstance* self, CInstance*) { Event_Perform(self, self, 7, 10); };
  EXPECT_TRUE(Event_Perform(a, a, 7, 10));
  EXPECT_EQ(Calls().size(), 32u);
  ASSERT_FALSE(Raised().empty());
  EXPECT_NE(Raised()[0].find("PerformEvent recursion depth failure"), std::string::npos);
  // After the error the nested calls unwind fully: the depth is back to 0, and a current type of
  // -1 means no event is running.
  EXPECT_EQ(Event_Depth(), 0);
  EXPECT_EQ(Event_Current().type, -1);
}

TEST_F(ObjectsTest, PendingRoomChangeHoldsBackAllButTheStartAndEndEvents) {
  ASSERT_TRUE(LoadObjects({Obj("obj", -1, {Ev(3, 0, 0), Ev(0, 0, 1)})}));
  CInstance* plain = Create(0);
  CInstance* kept = Create(0);
  kept->instFlags |= kInstFlagPersistent;
  CInstance* ui = Create(0);
  ui->instFlags |= kInstFlagCollisionSpace1;
  Calls().clear();
  g_PendingRoomChange = 3;
  struct Case {
    CInstance* instance;
    int32_t type;
    bool runs;
  };
  // While a room change waits, a plain instance gets neither its step nor its Create. A persistent
  // one gets Create (0) but not step (3), and one with the collision space 1 flag still gets its
  // step.
  for (const Case& c : {Case{plain, 3, false}, Case{plain, 0, false}, Case{kept, 3, false}, Case{kept, 0, true},
                        Case{ui, 3, true}}) {
    Calls().clear();
    EXPECT_EQ(Event_Perform(c.instance, c.instance, c.type, 0), c.runs);
    EXPECT_EQ(Calls().size(), c.runs ? 1u : 0u);
  }
  // A persistent room lets the plain instance have its Create, as the persistent flag does for a
  // single instance, but the step stays held back.
  room.persistent = true;
  EXPECT_TRUE(Event_Perform(plain, plain, 0, 0));
  EXPECT_FALSE(Event_Perform(plain, plain, 3, 0));
  room.persistent = false;
  g_PendingRoomChange = kRoomChangeNone;
  // A class or event that does not exist counts as done.
  EXPECT_TRUE(PerformEvent(plain, plain, 77, 3, 0, false));
  EXPECT_TRUE(Event_Perform(plain, plain, 8, 0));
}

TEST_F(ObjectsTest, InheritedEventRunsTheParentsHandlerWithItsOwnerAsEventObject) {
  ASSERT_TRUE(LoadObjects({Obj("parent", -1, {Ev(3, 0, 0)}), Obj("child", 0, {Ev(3, 0, 1)})}));
  CInstance* a = Create(1);
  // The start value is neither an object index used here nor the -1 of an idle dispatcher, so it
  // shows if the handler did not get past the inherited call.
  int32_t ownerAfter = -9;
  Action(1) = [&](CInstance* self, CInstance* other) {
    Event_PerformInherited(self, other);
    // The parent's handler ran with object 0 as owner, so reading 1 here shows that the nested
    // dispatch put the child's context back.
    ownerAfter = Event_Current().objectIndex;
  };
  Event_StepPass(kStepNormal);
  EXPECT_EQ(Calls(), (std::vector<Call>{{1, a->id, 3, 0, 1}, {0, a->id, 3, 0, 0}}));
  EXPECT_EQ(ownerAfter, 1);
  EXPECT_EQ(Event_Current().objectIndex, -1);
}

TEST_F(ObjectsTest, AsyncDispatchReachesListedClassesOnlyForAsyncSubtypes) {
  ASSERT_TRUE(LoadObjects({Obj("obj", -1, {Ev(7, 62, 0), Ev(7, 65, 1), Ev(7, 77, 2)})}));
  CInstance* a = Create(0);
  // Subtypes 65 and 77 have handlers but are not async ones, so the dispatch refuses them. Subtype
  // 7 has no handler here at all.
  Event_AsyncDispatch(65);
  Event_AsyncDispatch(77);
  Event_AsyncDispatch(7);
  EXPECT_TRUE(Calls().empty());
  g_PendingRoomChange = 2;  // async events are not held back
  Event_AsyncDispatch(62);
  EXPECT_EQ(Calls(), (std::vector<Call>{{0, a->id, 7, 62, 0}}));
}

TEST_F(ObjectsTest, DeactivatedInstancesMissPassesUntilActivated) {
  ASSERT_TRUE(LoadObjects({Obj("obj", -1, {Ev(3, 0, 0)})}));
  CInstance* a = Create(0);
  CInstance* b = Create(0);
  // The stale marks are cleared first, so the mark seen after Instance_Deactivate can come from
  // that call alone.
  Instance_ClearCandidatesStale();
  Instance_Deactivate(a);
  EXPECT_TRUE(Instance_ActiveCandidatesStale());
  EXPECT_EQ(Instance_ActivationChanges(), (std::vector<CInstance*>{a}));
  Event_StepPass(kStepNormal);
  // The pass skips a deactivated instance at once, before Objects_ProcessPendingChanges has moved
  // it between the lists.
  EXPECT_EQ(Calls(), (std::vector<Call>{{0, b->id, 3, 0, 0}}));
  Objects_ProcessPendingChanges();
  EXPECT_NE(a->instFlags & kInstFlagInDeactivatedList, 0u);
  EXPECT_TRUE(Instance_ActivationChanges().empty());
  Instance_ClearCandidatesStale();
  Instance_Deactivate(a);  // no change: nothing marked stale
  EXPECT_FALSE(Instance_ActiveCandidatesStale());
  Instance_Activate(a);
  EXPECT_TRUE(Instance_DeactivatedCandidatesStale());
  EXPECT_EQ(Instance_ActivationChanges(), (std::vector<CInstance*>{a}));
  Calls().clear();
  // Reactivated but not yet back in its object's lists: the pass misses it.
  Event_StepPass(kStepNormal);
  // The one call is from b. After the pending changes are processed, the next pass yields two.
  EXPECT_EQ(Routines(), (std::vector<int32_t>{0}));
  Objects_ProcessPendingChanges();
  Calls().clear();
  Event_StepPass(kStepNormal);
  EXPECT_EQ(Routines(), (std::vector<int32_t>{0, 0}));
  // Destroying skips deactivated instances.
  Instance_Deactivate(b);
  // With no self given, the 0 names an object, so the destroy covers its instances. The active a
  // is marked destroyed and the deactivated b is passed over.
  Instance_Destroy(nullptr, nullptr, 0, true, true);
  EXPECT_NE(a->instFlags & kInstFlagDestroyed, 0u);
  EXPECT_EQ(b->instFlags & kInstFlagDestroyed, 0u);
}

// An object change and an activation change in one stage: the instance ends
// in its new object's lists exactly when it is active, and once.
TEST_F(ObjectsTest, ObjectChangeWithActivationChangeListsTheInstanceOnce) {
  ASSERT_TRUE(LoadObjects({Obj("obj_from", -1, {Ev(3, 0, 0)}), Obj("obj_to", -1, {Ev(3, 0, 1)})}));
  CObjectClass* from = Object_Lookup(0);
  CObjectClass* to = Object_Lookup(1);
  struct Case {
    const char* name;
    bool deactivateFirst;  // deactivated in an earlier stage, then changed and activated together
  };
  for (const Case& c : {Case{"change and deactivate", false}, Case{"change and activate", true}}) {
    CInstance* a = Create(0);
    if (c.deactivateFirst) {
      Instance_Deactivate(a);
      Objects_ProcessPendingChanges();
      Instance_ChangeObject(a, 1);
      Instance_Activate(a);
    } else {
      // The change and the deactivation fall in one stage. After it the instance is in neither
      // object's own list: it has left the old one, and being inactive it must not enter the new
      // one.
      Instance_ChangeObject(a, 1);
      Instance_Deactivate(a);
      Objects_ProcessPendingChanges();
      EXPECT_EQ(to->ownInstances.Count(), 0) << c.name;
      EXPECT_EQ(from->ownInstances.Count(), 0) << c.name;
      Instance_Activate(a);
    }
    Objects_ProcessPendingChanges();
    EXPECT_EQ(from->ownInstances.Count(), 0) << c.name;
    EXPECT_EQ(to->ownInstances.Count(), 1) << c.name;
    EXPECT_EQ(to->allInstances.Count(), 1) << c.name;
    Calls().clear();
    Event_StepPass(kStepNormal);
    // One call from the new object shows that the instance is listed once. A second listing would
    // give it two steps in one pass.
    EXPECT_EQ(Calls(), (std::vector<Call>{{1, a->id, 3, 0, 1}})) << c.name;
    // The instance is destroyed and swept before the next case, whose counts assume that both
    // objects start without instances.
    Instance_DestroyOne(a);
    Objects_ProcessPendingChanges();
    EXPECT_EQ(to->allInstances.Count(), 0) << c.name;
  }
}

TEST_F(ObjectsTest, OutsideRoomFiresOnceOnLeavingAndBoundaryEveryPass) {
  ASSERT_TRUE(LoadObjects({Obj("obj", -1, {Ev(7, 0, 0), Ev(7, 1, 1)})}));
  CInstance* a = Create(0, 10, 10);
  // At -5 the instance leaves the room and both events fire. At -6 it is still out, so only
  // Boundary fires. At 20 it is back inside, which arms Outside Room again for 700.
  const float xs[] = {-5, -6, 20, 700};
  std::vector<std::vector<int32_t>> seen;
  for (float x : xs) {
    Calls().clear();
    Instance_SetPosition(a, x, 10);
    Event_OtherPass();
    seen.push_back(Routines());
  }
  EXPECT_EQ(seen, (std::vector<std::vector<int32_t>>{{0, 1}, {1}, {}, {0, 1}}));
}

// Outside View 0 fires on every pass while a sprite-less instance is outside
// the view's rectangle (through its camera); a hidden view raises nothing.
TEST_F(ObjectsTest, OutsideViewFiresWhileOutsideTheVisibleViewsCamera) {
  ASSERT_TRUE(LoadObjects({Obj("obj", -1, {Ev(7, 40, 0), Ev(7, 41, 1)})}));
  CInstance* a = Create(0, 150, 150);
  CCamera* camera = Camera_Manager().CreateCamera();
  ASSERT_NE(camera, nullptr);
  camera->viewX = 100;
  camera->viewY = 100;
  camera->viewWidth = 200;
  camera->viewHeight = 100;
  // The view covers x from 100 to 300 and y from 100 to 200, so its centre is (200, 150). The
  // projection must be rebuilt after a change to the camera's fields, as is done again below for
  // the angle.
  camera->BuildOrtho(200, 150);
  room.viewsEnabled = true;
  room.views[0].visible = true;
  room.views[0].cameraId = camera->GetId();
  room.views[1].visible = false;
  // The hidden view uses the same camera, so if visibility were ignored, subtype 41 would fire
  // beside 40 and routine 1 would appear in the results.
  room.views[1].cameraId = camera->GetId();
  struct Case {
    float x, y;
    bool outside;
  } cases[] = {{150, 150, false}, {299, 199, false}, {50, 150, true}, {150, 250, true}, {301, 120, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    Calls().clear();
    Instance_SetPosition(a, c.x, c.y);
    Event_OtherPass();
    EXPECT_EQ(Routines(), c.outside ? std::vector<int32_t>{0} : std::vector<int32_t>{});
  }
  // Turned by 45 degrees: a point inside the view's box but beyond its quad is
  // outside; the centre stays inside.
  camera->angle = 45;
  camera->BuildOrtho(200, 150);
  // The turned view fits in a box reaching about 106 from the centre both ways. The point (295,
  // 245) is 95 off on each axis, so it lies in that box, but it is about 134 from the centre along
  // the diagonal, past the half sizes of 100 and 50.
  for (const Case& c : {Case{200, 150, false}, Case{295, 245, true}}) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " turned");
    Calls().clear();
    Instance_SetPosition(a, c.x, c.y);
    Event_OtherPass();
    EXPECT_EQ(Routines(), c.outside ? std::vector<int32_t>{0} : std::vector<int32_t>{});
  }
  room.viewsEnabled = false;
  room.views[0] = RoomViewState{};
  room.views[1] = RoomViewState{};
  Camera_Manager().Clear();
}

TEST_F(ObjectsTest, LivesAndHealthRunTheirEventOnEveryInstance) {
  ASSERT_TRUE(LoadObjects({Obj("obj", -1, {Ev(7, 6, 0)}), Obj("other", -1, {})}));
  CInstance* a = Create(0);
  Create(1);
  CInstance* b = Create(0);
  // The instance of the second object has no handler for this event, so it adds no call. The two
  // others are reached in the order they were created.
  Event_PerformAll(7, 6);
  EXPECT_EQ(Calls(), (std::vector<Call>{{0, a->id, 7, 6, 0}, {0, b->id, 7, 6, 0}}));
}

}  // namespace
}  // namespace objtest

namespace objtest {
namespace {

// One time line (index 4) with moments at 0, 10 and 20.
const float kMoments[] = {0, 10, 20};
std::vector<std::pair<int32_t, int32_t>> g_moments;  // (moment, event subtype seen)

TimeLineSource TestTimeLines() {
  TimeLineSource source;
  source.momentCount = [](int32_t line) { return line == 4 ? 3 : -1; };
  source.momentTime = [](int32_t, int32_t m) { return kMoments[m]; };
  source.runMoment = [](int32_t, int32_t m, CInstance* self, CInstance*) {
    g_moments.emplace_back(m, Event_Current().subtype);
    EXPECT_EQ(Event_Current().type, kEventTimeLineMoment);
    EXPECT_EQ(Event_Current().objectIndex, 4);
    // Only a forward run jumps, because a jump to 15 while running backward would put the position
    // above moment 1 and make it due again.
    if (m == 1 && self->pathTimeline->timelineSpeed > 0) self->pathTimeline->timelinePosition = 15;
    return true;
  };
  return source;
}

TEST_F(ObjectsTest, TimeLinesRunEachDueMomentOnceInTheirDirection) {
  ASSERT_TRUE(LoadObjects({Obj("obj", -1, {})}));
  TimeLine_SetSource(TestTimeLines());
  struct Case {
    float start, speed;
    int passes;
    std::vector<int32_t> moments;
    float endPosition;
  };
  // Forward, moment 1 jumps the position to 15 (kept, not advanced on top).
  for (const Case& c : {Case{0, 1, 25, {0, 1, 2}, 29}, Case{25, -1, 30, {2, 1, 0}, -5}}) {
    g_moments.clear();
    CInstance* a = Create(0);
    a->pathTimeline = new PathTimelineState();
    a->pathTimeline->timelineIndex = 4;
    a->pathTimeline->timelinePosition = c.start;
    a->pathTimeline->timelineSpeed = c.speed;
    a->instFlags |= kInstFlagTimelineRunning;
    for (int p = 0; p < c.passes; ++p) TimeLine_StepPass();
    std::vector<int32_t> ran;
    for (auto& [m, subtype] : g_moments) {
      ran.push_back(m);
      // The moment's time arrives as a whole number, so moment 2 is seen as subtype 20.
      EXPECT_EQ(subtype, static_cast<int32_t>(kMoments[m]));
    }
    EXPECT_EQ(ran, c.moments);
    EXPECT_FLOAT_EQ(a->pathTimeline->timelinePosition, c.endPosition);
    Instance_DestroyOne(a);
    Objects_ProcessPendingChanges();
  }
  EXPECT_EQ(Event_Current().type, -1);
  // The source is shared by the whole program, so it is emptied again for the tests that follow.
  TimeLine_SetSource({});
}

}  // namespace
}  // namespace objtest

namespace objtest {
namespace {

TEST_F(ObjectsTest, CreateSeesTheGivenVariablesAndPreCreateDoesNot) {
  ASSERT_TRUE(LoadObjects({Obj("obj", -1, {Ev(14, 0, 0), Ev(0, 0, 1)})}));
  std::vector<bool> seen;
  auto look = [&](CInstance* self, CInstance*) {
    seen.push_back(reinterpret_cast<QZObjectBase*>(self)->HasMember("vdk_hp"));
  };
  Action(0) = look;
  Action(1) = look;
  RValue holder{};
  RValue_NewStruct(&holder);
  holder.obj->AddReal("vdk_hp", 5);
  CInstance* a = Instance_CreateDepth(0, 1, 2, 0, nullptr, holder.obj);
  // The struct's holder is released before the member is read back below, so the value 5 must have
  // reached the instance itself.
  RValue_FreeIfCounted(&holder);
  ASSERT_NE(a, nullptr);
  // The type 14 event runs first and does not find the member, while Create does. The given
  // variables are therefore set between the two events.
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  EXPECT_EQ(reinterpret_cast<QZObjectBase*>(a)->FindMember("vdk_hp")->real, 5.0);
  EXPECT_NE(a->instFlags & kInstFlagActive, 0u);
}

}  // namespace
}  // namespace objtest
