// Instance iteration through object changes and activation in the same
// stage, and the instance built-ins' main paths and refusals.
#include "objects_fixture.h"

#include "core/builtin_variables.h"
#include "core/ref_kind.h"
#include "objects/instance_builtins.h"

namespace objtest {
namespace {

using Routine = void (*)(RValue&, CInstance*, CInstance*, int32_t, RValue*);

RValue Real(double d) {
  RValue v{};
  RValue_FromReal(&v, d);
  return v;
}

// For an instance reference the index is the instance id; for an object reference it is the
// object's index.
RValue Ref(int32_t kind, int32_t index) {
  RValue v{};
  BuiltinVar_SetRef(&v, kind, index);
  return v;
}

// Unlike self, other comes last and defaults to null, since only a few calls need it. The
// arguments are a local copy that lives until the routine returns.
RValue Call(Routine routine, CInstance* self, std::vector<RValue> args = {}, CInstance* other = nullptr) {
  RValue result{};
  routine(result, self, other, static_cast<int32_t>(args.size()), args.data());
  return result;
}

// The id held by an instance reference.
int32_t IdOf(const RValue& v) {
  // These checks do not stop the function, so a value of the wrong kind is reported and its low
  // half is still returned for the caller's own comparison.
  EXPECT_EQ(v.kind & 0xFFFFFF, static_cast<uint32_t>(kValueRef));
  // The reference kind sits in the high 32 bits, the id in the low 32. The answer for no instance
  // is also an instance reference, with -4 as its id.
  EXPECT_EQ(static_cast<int32_t>(static_cast<uint64_t>(v.i64) >> 32), kRefInstance);
  return static_cast<int32_t>(v.i64);
}

// Routines: 0 PreCreate, 1 Create. obj_c is a child of obj_a.
std::vector<std::optional<packer::ObjectDesc>> Objects() {
  // Events 14 and 0 lead to routines 0 and 1 for both obj_a and obj_b. obj_c has no events of its
  // own and names object 0 as its parent.
  return {Obj("obj_a", -1, {Ev(14, 0, 0), Ev(0, 0, 1)}), Obj("obj_b", -1, {Ev(14, 0, 0), Ev(0, 0, 1)}),
          Obj("obj_c", 0, {})};
}

class InstanceBuiltinsTest : public ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test works with objects
    // that did not load.
    ASSERT_TRUE(LoadObjects(Objects()));
  }
  void TearDown() override {
    // Hooks outlast a single test, so a test that installs a refusal must not leave it for the
    // next.
    InstanceBuiltins_SetHooks({});
    ObjectsTest::TearDown();
  }
  // The ids an iteration gives, in order.
  std::vector<int32_t> Iterate(int32_t target, bool withDeactivated = false, CInstance* self = nullptr) {
    std::vector<int32_t> ids;
    WithIterator it;
    it.Begin(target, self, nullptr, withDeactivated);
    // The iterator already stands on its first match after Begin, so Current is read before the
    // first Next. A null object ends the walk.
    for (QZObjectBase* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
      CInstance* i = WithIterator_Instance(o);
      // A visited object that is not an instance is noted as -5, the same number as the global
      // target, so the global struct shows up in the list.
      ids.push_back(i != nullptr ? i->id : -5);
    }
    return ids;
  }
  // Gives the instance a box and marks it up to date.
  static void Box(CInstance* i, float left, float top, float right, float bottom) {
    i->bbox_left = left;
    i->bbox_top = top;
    i->bbox_right = right;
    i->bbox_bottom = bottom;
    // With the flag still set the box would count as out of date, and the values written above
    // could be replaced by computed ones.
    i->instFlags &= ~kInstFlagBBoxDirty;
  }
};

// ---------------------------------------------------------------------------
// Iteration
// ---------------------------------------------------------------------------

TEST_F(InstanceBuiltinsTest, AnObjectIteratesItsDescendantsAndSeesChangesOfThisStage) {
  CInstance* a = Create(0);
  CInstance* b = Create(1);
  CInstance* c = Create(2);
  EXPECT_EQ(Iterate(0), (std::vector<int32_t>{a->id, c->id}));
  EXPECT_EQ(Iterate(-3), (std::vector<int32_t>{a->id, b->id, c->id}));
  EXPECT_EQ(Iterate(b->id), (std::vector<int32_t>{b->id}));
  EXPECT_EQ(Iterate(-1, false, b), (std::vector<int32_t>{b->id}));
  // Global: the global struct, once the runtime has made one.
  EXPECT_EQ(Iterate(-5), GC_GetGlobalStruct() != nullptr ? std::vector<int32_t>{-5} : std::vector<int32_t>{});
  // None of these may yield anything: -4 is no instance, 57 is not a loaded object, and the other
  // two are ids that no instance has.
  for (int32_t nothing : {-4, 57, 99999, b->id + 1000}) EXPECT_TRUE(Iterate(nothing).empty()) << nothing;

  // Changed from b's object to a's: both objects return it until the changes apply.
  Instance_Change(b, 0, false);
  // Iteration and counting differ until the changes are applied: b is still visited under its old
  // object 1, while the count for 1 is already 0 and the count for 0 already includes it.
  EXPECT_EQ(Iterate(1), (std::vector<int32_t>{b->id}));
  EXPECT_EQ(Iterate(0), (std::vector<int32_t>{a->id, c->id, b->id}));
  EXPECT_EQ(Instance_Count(1), 0);
  EXPECT_EQ(Instance_Count(0), 3);
  Objects_ProcessPendingChanges();
  EXPECT_TRUE(Iterate(1).empty());
  // The order stays as it was before the changes were applied, with b last because it joined
  // object 0 after a and c.
  EXPECT_EQ(Iterate(0), (std::vector<int32_t>{a->id, c->id, b->id}));
}

TEST_F(InstanceBuiltinsTest, AnInstanceActivatedThisStageIsIteratedBeforeTheRoomMovesIt) {
  CInstance* a = Create(0);
  CInstance* c = Create(2);
  Instance_Deactivate(c);
  Objects_ProcessPendingChanges();
  // Fatal, because the rest of the test depends on c having moved to the deactivated list and not
  // merely being marked.
  ASSERT_NE(c->instFlags & kInstFlagInDeactivatedList, 0u);
  // Deactivated: gone from the class list, found only when asked for.
  EXPECT_EQ(Iterate(0), (std::vector<int32_t>{a->id}));
  EXPECT_EQ(Iterate(0, true), (std::vector<int32_t>{a->id, c->id}));

  Call(F_InstanceActivateObject, nullptr, {Real(2)});
  // No pending changes are applied between the activation and these checks, so c must be found
  // while its move back is still outstanding.
  EXPECT_EQ(Iterate(0), (std::vector<int32_t>{a->id, c->id}));
  EXPECT_EQ(Instance_Count(0), 2);
  EXPECT_TRUE(Call(F_InstanceExists, nullptr, {Real(c->id)}).real != 0);
}

TEST_F(InstanceBuiltinsTest, IterationAlsoReturnsInstancesCreatedWhileItRuns) {
  Create(0);
  std::vector<int32_t> seen;
  WithIterator it;
  it.Begin(0, nullptr, nullptr, false);
  for (QZObjectBase* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
    seen.push_back(WithIterator_Instance(o)->id);
    // Only the first visit creates one. Creating on each visit would add a new match every time
    // and the loop would not end. Object 2 is a child of object 0, so the newcomer matches the
    // target.
    if (seen.size() == 1) Create(2);
  }
  EXPECT_EQ(seen.size(), 2u);
}

// ---------------------------------------------------------------------------
// Finding and counting
// ---------------------------------------------------------------------------

TEST_F(InstanceBuiltinsTest, ExistsNumberAndFindSkipGoneInstances) {
  CInstance* first = Create(0);
  CInstance* second = Create(0);
  CInstance* off = Create(1);
  // Nothing applies the pending changes in this test, so the checks below have to skip first by
  // its state, not by its absence from the lists.
  Instance_Destroy(first, first, -1, false, false);
  Instance_Deactivate(off);

  RValue instanceValue{};
  // Passes the instance itself as an object value instead of its id. It is released once the cases
  // have used it.
  RValue_SetObject(&instanceValue, reinterpret_cast<QZObjectBase*>(second));
  RValue undefinedValue{};
  undefinedValue.kind = kValueUndefined;
  struct Case {
    const char* what;
    RValue target;
    bool exists;
  };
  // The sprite reference has index 0, which would be a valid object index, so its false answer
  // shows that the kind of a reference counts. Object 1 exists, but its only instance is
  // deactivated, so it gives false just like the unknown object 40.
  const Case cases[] = {
      {"noone", Real(-4), false},
      {"undefined", undefinedValue, false},
      {"destroyed id", Real(first->id), false},
      {"deactivated id", Real(off->id), false},
      {"live id", Real(second->id), true},
      {"instance value", instanceValue, true},
      {"instance reference", Ref(kRefInstance, second->id), true},
      {"object reference", Ref(kRefObject, 0), true},
      {"sprite reference", Ref(kRefSprite, 0), false},
      {"object of deactivated only", Real(1), false},
      {"unknown object", Real(40), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(F_InstanceExists, nullptr, {c.target}).real != 0, c.exists) << c.what;
  }
  RValue_Free(&instanceValue);

  // Three instances were made, one was destroyed and one deactivated, which leaves one.
  EXPECT_EQ(Call(F_InstanceNumber, nullptr, {Real(-3)}).real, 1.0);
  EXPECT_EQ(Call(F_InstanceNumber, nullptr, {Real(0)}).real, 1.0);
  EXPECT_EQ(Call(F_InstanceNumber, second, {Real(-1)}).real, 1.0);
  // Self is counted only while it is alive: the same target gave 1 for second and gives 0 for the
  // destroyed first.
  EXPECT_EQ(Call(F_InstanceNumber, first, {Real(-1)}).real, 0.0);
  // Target -2 is the other instance, so here the count depends on the last argument of Call and
  // not on self.
  EXPECT_EQ(Call(F_InstanceNumber, nullptr, {Real(-2)}, second).real, 1.0);

  // Positions are counted over live instances only: the destroyed first takes none, so second is
  // at 0 and position 1 is already past the end.
  EXPECT_EQ(IdOf(Call(F_InstanceFind, nullptr, {Real(0), Real(0)})), second->id);
  EXPECT_EQ(IdOf(Call(F_InstanceFind, nullptr, {Real(0), Real(1)})), -4);
  EXPECT_EQ(IdOf(Call(F_InstanceFind, nullptr, {Real(1), Real(0)})), -4);
}

TEST_F(InstanceBuiltinsTest, NearestAndFurthestKeepTheFirstOfATie) {
  CInstance* left = Create(0, -10, 0);
  // An instance of the child object 2, so a search for object 0 has to include it.
  CInstance* right = Create(2, 10, 0);
  CInstance* far = Create(1, 100, 0);
  struct Case {
    Routine routine;
    int32_t target;
    int32_t expected;
  };
  // Measured from the origin, left and right are both 10 away and far is 100 away. Object 0 covers
  // left and right, so nearest and furthest both meet the tie and return left, which was created
  // first. With -3 far joins the search and wins as the furthest.
  const Case cases[] = {
      {F_InstanceNearest, 0, left->id},   // tie at distance 10: list order
      {F_InstanceNearest, -3, left->id},  {F_InstanceFurthest, 0, left->id},
      {F_InstanceFurthest, -3, far->id},  {F_InstanceNearest, 1, far->id},
      {F_InstanceNearest, right->id, -4},  // an id is not searched
      {F_InstanceNearest, 30, -4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IdOf(Call(c.routine, nullptr, {Real(0), Real(0), Real(c.target)})), c.expected) << c.target;
  }
  // With left gone the tie is gone too, and the search must pass over it even though it is still
  // awaiting removal.
  Instance_Destroy(left, left, -1, false, false);
  EXPECT_EQ(IdOf(Call(F_InstanceNearest, nullptr, {Real(0), Real(0), Real(0)})), right->id);
}

TEST_F(InstanceBuiltinsTest, IdGetWalksTheActiveListIncludingGoneOnes) {
  CInstance* a = Create(0);
  CInstance* b = Create(1);
  Instance_Destroy(a, a, -1, false, false);
  // The destroyed instance keeps its place until pending changes are applied, so b stays at
  // position 1. This differs from instance_find, which skips such instances.
  EXPECT_EQ(IdOf(Call(F_InstanceIdGet, nullptr, {Real(0)})), a->id);
  EXPECT_EQ(IdOf(Call(F_InstanceIdGet, nullptr, {Real(1)})), b->id);
  // There are two entries, so 2 is just past the end and -1 is before the start; both give -4.
  for (double n : {2.0, -1.0}) EXPECT_EQ(IdOf(Call(F_InstanceIdGet, nullptr, {Real(n)})), -4) << n;
}

// ---------------------------------------------------------------------------
// Creating, copying, changing, destroying
// ---------------------------------------------------------------------------

TEST_F(InstanceBuiltinsTest, CreateDepthTakesAStructOrUndefinedAsItsFifthArgument) {
  RValue undefinedValue{};
  undefinedValue.kind = kValueUndefined;
  const RValue made = Call(F_InstanceCreateDepth, nullptr, {Real(4), Real(5), Real(-7), Real(1), undefinedValue});
  CInstance* i = Instance_FindById(IdOf(made));
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->object_index, 1);
  EXPECT_EQ(i->x, 4.0f);
  EXPECT_EQ(i->depth, -7.0f);
  // An undefined fifth argument is accepted and changes nothing: PreCreate and then Create run as
  // usual.
  EXPECT_EQ(Routines(), (std::vector<int32_t>{0, 1}));

  // Forgets the events of the first creation, so the empty list checked below speaks for the
  // refused call alone.
  Calls().clear();
  Call(F_InstanceCreateDepth, nullptr, {Real(0), Real(0), Real(0), Real(1), Real(5)});
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_NE(Raised()[0].find("argument 5 needs to be a struct"), std::string::npos);
  EXPECT_TRUE(Calls().empty());
  // The count is still that of the first call: the bad argument is refused before an instance is
  // added to the room.
  EXPECT_EQ(room.instanceCount, 1);
}

TEST_F(InstanceBuiltinsTest, CopyMakesANewInstanceOfSelfAndRunsEventsOnRequest) {
  CInstance* source = Create(0, 12, 34);
  source->image_xscale = 3.0f;
  // Creating the source ran its own events; they are dropped here so that only those of the copy
  // would show.
  Calls().clear();
  const RValue quiet = Call(F_InstanceCopy, source, {Real(0)});
  CInstance* copy = Instance_FindById(IdOf(quiet));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, source);
  // The copy takes the next id instead of sharing the source's.
  EXPECT_EQ(copy->id, source->id + 1);
  EXPECT_EQ(copy->x, 12.0f);
  EXPECT_EQ(copy->image_xscale, 3.0f);
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(Iterate(0), (std::vector<int32_t>{source->id, copy->id}));

  CInstance* loud = Instance_FindById(IdOf(Call(F_InstanceCopy, source, {Real(1)})));
  ASSERT_NE(loud, nullptr);
  // Only this second copy asked for events, so one PreCreate and one Create are recorded, in that
  // order.
  EXPECT_EQ(Routines(), (std::vector<int32_t>{0, 1}));
  EXPECT_NE(loud->instFlags & kInstFlagActive, 0u);

  Call(F_InstanceCopy, nullptr, {Real(0)});
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_NE(Raised()[0].find("instance_copy : source is not an instance"), std::string::npos);
  // Without a current room there is nowhere to put a copy, and the answer is a plain -1 and not a
  // reference. The room is put back right after the call.
  Room_Table().current = nullptr;
  EXPECT_EQ(Call(F_InstanceCopy, source, {Real(0)}).real, -1.0);
  Room_Table().current = &room;
}

TEST_F(InstanceBuiltinsTest, ChangeRefusesWhenDeprecatedOrWithoutAnInstance) {
  CInstance* a = Create(0);
  Call(F_InstanceChange, nullptr, {Real(1), Real(0)});
  InstanceBuiltinHooks hooks;
  hooks.instanceChangeAllowed = [] { return false; };
  InstanceBuiltins_SetHooks(hooks);
  Call(F_InstanceChange, a, {Real(1), Real(0)});
  // Two refusals in the order they were made: the call without an instance, then the one the hook
  // forbids. Fatal because both messages are read below.
  ASSERT_EQ(Raised().size(), 2u);
  EXPECT_NE(Raised()[0].find("instance_change() can only be called from an instance"), std::string::npos);
  EXPECT_NE(Raised()[1].find("Calling instance_change when it is marked as deprecated"), std::string::npos);
  EXPECT_EQ(a->object_index, 0);

  InstanceBuiltins_SetHooks({});
  Call(F_InstanceChange, a, {Real(1), Real(0)});
  // The object index changes at once, without waiting for pending changes to be applied, and with
  // no hook installed the call is allowed.
  EXPECT_EQ(a->object_index, 1);
}

TEST_F(InstanceBuiltinsTest, DestroyTakesSelfAnIdOrAnInstanceValue) {
  CInstance* a = Create(0);
  CInstance* b = Create(1);
  CInstance* c = Create(1);
  // Without arguments the target is self.
  Call(F_InstanceDestroy, a);
  RValue value{};
  RValue_SetObject(&value, reinterpret_cast<QZObjectBase*>(b));
  Call(F_InstanceDestroy, a, {value});
  RValue_Free(&value);
  EXPECT_NE(a->instFlags & kInstFlagDestroyed, 0u);
  EXPECT_NE(b->instFlags & kInstFlagDestroyed, 0u);
  // c shares b's object, so this shows that an instance value destroys just that instance and not
  // the others of its object.
  EXPECT_EQ(c->instFlags & kInstFlagDestroyed, 0u);
  Call(F_InstanceDestroy, nullptr, {Real(c->id)});
  EXPECT_NE(c->instFlags & kInstFlagDestroyed, 0u);
}

// ---------------------------------------------------------------------------
// Deactivation and activation
// ---------------------------------------------------------------------------

TEST_F(InstanceBuiltinsTest, DeactivateRegionInsideOrOutsideAndKeepsTheCaller) {
  struct Case {
    bool inside;
    // Must keep the same order as the array of instances checked at the end of the loop.
    std::vector<bool> deactivated;  // in, overlapping, out, caller
  };
  for (const Case& c : {Case{true, {true, true, false, false}}, Case{false, {false, false, true, false}}}) {
    CInstance* in = Create(0);
    CInstance* overlapping = Create(0);
    CInstance* out = Create(1);
    CInstance* caller = Create(1);
    Box(in, 10, 10, 20, 20);
    // Crosses the region's edge at 100, from 95 to 120 on both axes. Touching counts as inside:
    // this one is deactivated when the inside is asked for and kept when the outside is.
    Box(overlapping, 95, 95, 120, 120);
    Box(out, 200, 200, 210, 210);
    // The caller is put where the request would catch it, at 10 to 20 for the inside case and at
    // 300 to 310 for the outside case, so only the final argument of 1 spares it.
    Box(caller, c.inside ? 10 : 300, 10, c.inside ? 20 : 310, 20);
    Call(F_InstanceDeactivateRegion, caller,
         {Real(0), Real(0), Real(100), Real(100), Real(c.inside ? 1 : 0), Real(1)});
    const CInstance* all[] = {in, overlapping, out, caller};
    for (size_t k = 0; k < 4; ++k) {
      EXPECT_EQ((all[k]->instFlags & kInstFlagDeactivated) != 0, c.deactivated[k]) << c.inside << " " << k;
    }
    // Clears the stage for the second case, which makes its own four instances: first activate
    // those of both collision spaces and apply that, then destroy them and apply that as well.
    Call(F_InstanceActivateAll, nullptr, {Real(3)});
    Objects_ProcessPendingChanges();
    Call(F_InstanceDestroy, nullptr, {Real(-3), Real(0)});
    Objects_ProcessPendingChanges();
  }
}

TEST_F(InstanceBuiltinsTest, DeactivateAllAfterARegionThatFoundNothingTakesEveryone) {
  CInstance* a = Create(0);
  CInstance* b = Create(1);
  Box(a, 0, 0, 5, 5);
  Box(b, 0, 0, 5, 5);
  // The region starts at 500 and both boxes end at 5, so nothing matches. The call still has
  // region settings to work with, and these must not narrow the deactivation that follows.
  Call(F_InstanceDeactivateRegion, nullptr, {Real(500), Real(500), Real(10), Real(10), Real(1), Real(0)});
  EXPECT_EQ(Instance_Count(-3), 2);
  Call(F_InstanceDeactivateAll, nullptr, {Real(0)});
  EXPECT_EQ(Instance_Count(-3), 0);
  EXPECT_NE(a->instFlags & kInstFlagDeactivated, 0u);
  EXPECT_NE(b->instFlags & kInstFlagDeactivated, 0u);
}

TEST_F(InstanceBuiltinsTest, DeactivateAllNotMeKeepsTheCallerAndObjectTargetsTakeDescendants) {
  CInstance* a = Create(0);
  CInstance* b = Create(1);
  CInstance* c = Create(2);
  // The argument 1 spares the calling instance; b and c are both deactivated and serve the
  // activation checks below.
  Call(F_InstanceDeactivateAll, a, {Real(1)});
  EXPECT_EQ(a->instFlags & kInstFlagDeactivated, 0u);
  EXPECT_NE(b->instFlags & kInstFlagDeactivated, 0u);
  Objects_ProcessPendingChanges();

  // obj_a's activation takes its child c, not b.
  Call(F_InstanceActivateObject, nullptr, {Real(0)});
  EXPECT_EQ(c->instFlags & kInstFlagDeactivated, 0u);
  EXPECT_NE(b->instFlags & kInstFlagDeactivated, 0u);
  Call(F_InstanceActivateObject, nullptr, {Real(b->id)});
  EXPECT_EQ(b->instFlags & kInstFlagDeactivated, 0u);
  // Applies the activations, so the last part starts with a, b and c back among the active
  // instances.
  Objects_ProcessPendingChanges();

  Call(F_InstanceDeactivateObject, nullptr, {Real(0)});
  EXPECT_NE(a->instFlags & kInstFlagDeactivated, 0u);
  EXPECT_NE(c->instFlags & kInstFlagDeactivated, 0u);
  EXPECT_EQ(b->instFlags & kInstFlagDeactivated, 0u);
}

TEST_F(InstanceBuiltinsTest, CollisionSpacesKeepUiInstancesOutOfRoomActivation) {
  CInstance* roomOne = Create(0);
  CInstance* ui = Create(0);
  // Set by hand to move this instance to the other collision space; roomOne stays in the room's.
  ui->instFlags |= kInstFlagCollisionSpace1;
  // Without the argument the caller's space (room, 0) applies.
  Call(F_InstanceDeactivateAll, roomOne, {Real(0)});
  EXPECT_NE(roomOne->instFlags & kInstFlagDeactivated, 0u);
  EXPECT_EQ(ui->instFlags & kInstFlagDeactivated, 0u);
  // The second argument names the spaces: 3 covers this instance too, which the call before had
  // passed over. There is no caller here to take a space from.
  Call(F_InstanceDeactivateAll, nullptr, {Real(0), Real(3)});
  EXPECT_NE(ui->instFlags & kInstFlagDeactivated, 0u);
  Objects_ProcessPendingChanges();
  // With 1 only the instance in the other space comes back, and roomOne stays deactivated.
  Call(F_InstanceActivateAll, nullptr, {Real(1)});
  EXPECT_EQ(ui->instFlags & kInstFlagDeactivated, 0u);
  EXPECT_NE(roomOne->instFlags & kInstFlagDeactivated, 0u);
}

TEST_F(InstanceBuiltinsTest, ActivateRegionUsesThePositionWithoutASprite) {
  CInstance* near = Create(0, 50, 50);
  CInstance* far = Create(0, 500, 50);
  // Run without a caller and with 0, so both instances are off before the region calls.
  Call(F_InstanceDeactivateAll, nullptr, {Real(0)});
  Objects_ProcessPendingChanges();
  // The final 1 asks for the inside: near at x 50 lies within 0 to 100 and comes back, while far
  // at x 500 does not.
  Call(F_InstanceActivateRegion, nullptr, {Real(0), Real(0), Real(100), Real(100), Real(1)});
  EXPECT_EQ(near->instFlags & kInstFlagDeactivated, 0u);
  EXPECT_NE(far->instFlags & kInstFlagDeactivated, 0u);
  // The same region with 0 asks for the outside, which now brings back far.
  Call(F_InstanceActivateRegion, nullptr, {Real(0), Real(0), Real(100), Real(100), Real(0)});
  EXPECT_EQ(far->instFlags & kInstFlagDeactivated, 0u);
}

}  // namespace
}  // namespace objtest
