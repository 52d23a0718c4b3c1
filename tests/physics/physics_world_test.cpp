// The world's frame: substeps, forces over them, write-back, gravity, the
// contact stack and the collision events it raises, the contact queries and
// the collision categories.
#include "physics_test_fixture.h"

#include "core/builtin_variables.h"
#include "objects/instance_motion.h"

#include <limits>

namespace phystest {
namespace {

// obj_a collides with obj_b and obj_c (routines 0, 1); obj_b and obj_c have
// events with obj_a (routines 2, 3); obj_d has no collision events, only an
// End of Path event (routine 4).
std::vector<std::optional<packer::ObjectDesc>> PairObjects() {
  return {Obj("obj_a", -1, {Ev(4, 1, 0), Ev(4, 2, 1)}), Obj("obj_b", -1, {Ev(4, 0, 2)}),
          Obj("obj_c", -1, {Ev(4, 0, 3)}), Obj("obj_d", -1, {Ev(7, 8, 4)})};
}

class WorldTest : public PhysicsTest {
 protected:
  void SetUp() override {
    PhysicsTest::SetUp();
    ASSERT_TRUE(LoadObjects(PairObjects()));
  }
};

// ---------------------------------------------------------------------------
// Substeps
// ---------------------------------------------------------------------------

struct SubstepCase {
  const char* name;
  int32_t updateSpeed;
  int32_t fps;
  bool paused;
  std::vector<float> steps;
};

class SubstepTest : public WorldTest, public ::testing::WithParamInterface<SubstepCase> {};

TEST_P(SubstepTest, FrameIsCoveredByFixedSteps) {
  const SubstepCase& c = GetParam();
  CPhysicsWorld* world = MakeWorld(0.0f, c.updateSpeed);
  world->paused = c.paused;
  world->Step(c.fps, false);
  ASSERT_EQ(StepTimes().size(), c.steps.size());
  for (size_t i = 0; i < c.steps.size(); ++i) EXPECT_FLOAT_EQ(StepTimes()[i], c.steps[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SubstepTest,
    ::testing::Values(SubstepCase{"Equal", 60, 60, false, {1.0f / 60}},
                      SubstepCase{"TwoFull", 60, 30, false, {1.0f / 60, 1.0f / 60}},
                      SubstepCase{"FullAndHalf", 60, 40, false, {1.0f / 60, 0.5f / 60}},
                      SubstepCase{"OneShortened", 30, 60, false, {0.5f / 30}},
                      SubstepCase{"NoFrameRate", 60, 0, false, {}},
                      SubstepCase{"NoUpdateSpeed", 0, 60, false, {}},
                      SubstepCase{"Paused", 60, 60, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorldTest, SubstepsPastTheBoundAreCutWithOneLogLine) {
  MakeWorld(0.0f, 1000000);
  World()->Step(1, false);
  EXPECT_EQ(StepTimes().size(), static_cast<size_t>(kPhysicsMaxSubstepsPerFrame));
  int lines = 0;
  for (const std::string& line : debug.lines) lines += line.find("substeps") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

// The library runs every iteration it is given, so a script's huge count
// would stall every frame; the step gives it at most the bound.
TEST_F(WorldTest, IterationsReachTheLibraryWithinTheBound) {
  MakeWorld(0.0f, 60);
  const struct {
    int32_t given, used;
  } cases[] = {{10, 10}, {0, 0}, {-5, 0}, {1000, 1000}, {1001, 1000}, {std::numeric_limits<int32_t>::max(), 1000}};
  for (const auto& c : cases) {
    StepIterations().clear();
    World()->iterations = c.given;
    Frames(1);
    ASSERT_EQ(StepIterations().size(), 1u);
    EXPECT_EQ(StepIterations()[0], c.used) << c.given;
    EXPECT_EQ(World()->iterations, c.given);  // kept as the script gave it
  }
}

TEST_F(WorldTest, ScriptForcesLastOverTheSubstepsOfOneFrame) {
  MakeWorld(0.0f, 60);
  CInstance* box = Box(3, 100, 100, 10, 1.0f);  // 2 x 2 metres, mass 4
  b2Body* body = BodyOf(box);
  box->physicsObject->ApplyForce(body->GetWorldCenter().x, body->GetWorldCenter().y, 4.0f, 0.0f);
  Frames(1, 30);  // two steps of 1/60 s under 1 m/s^2
  EXPECT_NEAR(body->GetLinearVelocity().x, 2.0f / 60.0f, 1e-5f);
  Frames(1, 30);  // cleared at the end of the frame
  EXPECT_NEAR(body->GetLinearVelocity().x, 2.0f / 60.0f, 1e-5f);
}

// ---------------------------------------------------------------------------
// Write-back and gravity
// ---------------------------------------------------------------------------

TEST_F(WorldTest, WriteBackAddsTheOffsetTurnedByTheBody) {
  MakeWorld();
  CInstance* i = Create(3, 100, 100);
  ASSERT_EQ(World()->BindFixture(BoxTemplate(4, 4, 1.0f), i, 10.0f, 0.0f, true), 0);
  EXPECT_FLOAT_EQ(BodyOf(i)->GetPosition().x, 9.0f);  // the body origin is 10 pixels left
  i->physicsObject->SetAngle(90.0f);
  EXPECT_NEAR(BodyOf(i)->GetAngle(), 1.5707964f, 1e-6f);
  Frames(1);
  EXPECT_NEAR(i->x, 90.0f, 1e-3f);
  EXPECT_NEAR(i->y, 110.0f, 1e-3f);  // 10 pixels below the body origin, y down
  EXPECT_FLOAT_EQ(i->image_angle, -90.0f);
  EXPECT_NE(i->instFlags & kInstFlagBBoxDirty, 0u);
}

TEST_F(WorldTest, OnlyANonZeroGravityWakesDynamicBodies) {
  MakeWorld();
  CInstance* box = Box(3, 100, 100, 10, 1.0f);
  BodyOf(box)->SetAwake(false);
  ASSERT_TRUE(World()->SetGravity(0.0f, 0.0f));
  EXPECT_FALSE(BodyOf(box)->IsAwake());
  ASSERT_TRUE(World()->SetGravity(0.0f, 10.0f));
  EXPECT_TRUE(BodyOf(box)->IsAwake());
}

TEST_F(WorldTest, DestroyedInstanceLosesItsBodyAtTheNextStep) {
  MakeWorld();
  CInstance* box = Box(3, 100, 100, 10, 1.0f);
  box->instFlags |= kInstFlagDestroyed;
  Frames(1);
  EXPECT_EQ(box->physicsObject, nullptr);
  EXPECT_EQ(World()->World()->GetBodyCount(), 0);
  box->instFlags &= ~kInstFlagDestroyed;
}

// A path step that moves the instance 5 pixels right and reports the end of
// the path at x 110.
bool StepAlongPath(CInstance* i) {
  i->x += 5.0f;
  return i->x >= 110.0f;
}

TEST_F(WorldTest, PathPassMovesStaticBodiesWithTheirInstanceEvenWhenPaused) {
  const PathAdvanceHook saved = Motion_GetPathAdvanceHook();
  Motion_SetPathAdvanceHook(StepAlongPath);
  MakeWorld();
  CInstance* walker = Bound(3, 100, 100, BoxTemplate(5, 5, 0.0f));
  CInstance* faller = Box(3, 300, 100, 5, 1.0f);
  for (CInstance* i : {walker, faller}) {
    i->pathTimeline = new PathTimelineState();
    i->pathTimeline->pathIndex = 0;
  }
  World()->paused = true;
  Frames(2, 60, true);
  EXPECT_NEAR(BodyOf(walker)->GetPosition().x, 11.0f, 1e-5f);  // 110 pixels
  EXPECT_NEAR(BodyOf(faller)->GetPosition().x, 30.0f, 1e-5f);  // dynamic: left to the world
  std::vector<int32_t> ends;
  for (const objtest::Call& c : objtest::Calls())
    if (c.routine == 4) ends.push_back(c.self);
  EXPECT_EQ(ends, (std::vector<int32_t>{faller->id, walker->id, faller->id}));
  Motion_SetPathAdvanceHook(saved);
}

TEST_F(WorldTest, CreatingTheWorldAgainChangesItsScaleNotItsBodies) {
  MakeWorld();
  CInstance* box = Box(3, 100, 100, 5, 0.0f);
  ASSERT_TRUE(Physics_WorldCreate(0.2f, 30));
  EXPECT_EQ(World()->updateSpeed, 30);
  Frames(1);
  EXPECT_EQ(BodyOf(box)->GetPosition(), b2Vec2(10, 10));  // metres kept
  EXPECT_NEAR(box->x, 50.0f, 1e-4f);                       // so the room position follows the scale
  EXPECT_FALSE(Physics_WorldCreate(0.0f, 30));
  EXPECT_EQ(Raised().size(), 1u);
  // So small a scale would write a body 10 metres out back as an infinite
  // room position: it is refused like 0, and the world keeps its scale.
  EXPECT_FALSE(Physics_WorldCreate(1e-38f, 30));
  EXPECT_EQ(Raised().size(), 2u);
  Frames(1);
  EXPECT_NEAR(box->x, 50.0f, 1e-4f);
}

// ---------------------------------------------------------------------------
// Collision events
// ---------------------------------------------------------------------------

// A dynamic obj_a box resting on a static floor of the given object.
struct Resting {
  CInstance* box;
  CInstance* floor;
};

class DispatchTest : public WorldTest {
 protected:
  Resting Rest(int32_t floorObject, float floorX = 100) {
    MakeWorld(10.0f, 60);
    CInstance* floor = Bound(floorObject, floorX, 200, BoxTemplate(50, 10, 0.0f));
    CInstance* box = Box(0, 100, 180, 10, 1.0f);  // its bottom on the floor's top
    return {box, floor};
  }
};

TEST_F(DispatchTest, RestingPairRaisesOneEventEachPerFrameWhateverTheSubsteps) {
  Resting r = Rest(1);
  std::vector<int32_t> manifolds;
  Action(0) = [&](CInstance*, CInstance*) { manifolds.push_back(World()->Dispatching()->manifoldCount); };
  for (int f = 0; f < 3; ++f) {
    objtest::Calls().clear();
    Frames(1, 30);
    EXPECT_EQ(Sorted(Collisions()), Sorted({{r.box->id, 1}, {r.floor->id, 0}}));
  }
  for (int32_t m : manifolds) EXPECT_GE(m, 2);
  EXPECT_NEAR(r.box->y, 180.0f, 1.0f);
}

TEST_F(DispatchTest, SensorRaisesItsEventOnlyWhenTheContactBegins) {
  MakeWorld(0.0f);
  CInstance* floor = Bound(1, 100, 100, BoxTemplate(20, 20, 0.0f));
  CPhysicsFixture* sensor = BoxTemplate(5, 5, 1.0f);
  sensor->SetSensor(true);
  CInstance* probe = Bound(0, 100, 100, sensor);
  Frames(1);
  EXPECT_EQ(Sorted(Collisions()), Sorted({{probe->id, 1}, {floor->id, 0}}));
  objtest::Calls().clear();
  Frames(3);
  EXPECT_TRUE(Collisions().empty());
}

TEST_F(DispatchTest, ManifoldsPastEightAreDroppedWithAWarningAndTheEventsStillRun) {
  Resting r = Rest(1);
  World()->updateSpeed = 600;  // ten solves of the pair in one frame
  Frames(1);
  int warnings = 0;
  for (const std::string& line : debug.lines) warnings += line == "WARNING: Too many manifolds in collision\n";
  EXPECT_GE(warnings, 2);
  EXPECT_EQ(Sorted(Collisions()), Sorted({{r.box->id, 1}, {r.floor->id, 0}}));
}

// The box rests on two floors; whichever pair is dispatched first removes the
// other floor's fixture (or its whole body): that pair raises nothing.
TEST_F(DispatchTest, PairWhoseFixtureOrBodyWentDuringTheDispatchIsDropped) {
  for (bool wholeBody : {false, true}) {
    SCOPED_TRACE(wholeBody ? "body destroyed" : "fixture removed");
    Physics_Reset();
    MakeWorld(10.0f, 60);
    int32_t fixtureB = -1, fixtureC = -1;
    CInstance* floorB = Bound(1, 80, 200, BoxTemplate(15, 10, 0.0f), &fixtureB);
    CInstance* floorC = Bound(2, 120, 200, BoxTemplate(15, 10, 0.0f), &fixtureC);
    CInstance* box = Box(0, 100, 180, 10, 1.0f);
    int32_t removedObject = -1;
    auto removeOther = [&](CInstance*, CInstance* other) {
      if (removedObject >= 0) return;
      CInstance* victim = other == floorB ? floorC : floorB;
      removedObject = victim->object_index;
      if (wholeBody) Physics_DropObject(victim);
      else EXPECT_TRUE(victim->physicsObject->RemoveFixture(victim == floorB ? fixtureB : fixtureC));
    };
    Action(0) = removeOther;
    Action(1) = removeOther;
    objtest::Calls().clear();
    Frames(1);
    ASSERT_GE(removedObject, 1);
    const int32_t kept = removedObject == 1 ? 2 : 1;
    const CInstance* keptFloor = kept == 1 ? floorB : floorC;
    EXPECT_EQ(Sorted(Collisions()), Sorted({{box->id, kept}, {keptFloor->id, 0}}));
  }
}

TEST_F(DispatchTest, InstanceThatDestroyedItselfStillIsTheOtherOfItsPartner) {
  Resting r = Rest(1);
  CInstance* first = nullptr;
  auto destroySelf = [&](CInstance* self, CInstance*) {
    if (first == nullptr) first = self, self->instFlags |= kInstFlagDestroyed;
  };
  Action(0) = destroySelf;
  Action(2) = destroySelf;
  Frames(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Sorted(Collisions()), Sorted({{r.box->id, 1}, {r.floor->id, 0}}));
  objtest::Calls().clear();
  Frames(1);  // swept before the substeps: no body, no contact
  EXPECT_EQ(first->physicsObject, nullptr);
  EXPECT_TRUE(Collisions().empty());
  first->instFlags &= ~kInstFlagDestroyed;
}

TEST_F(DispatchTest, DestroyedPartnerGetsNoEvent) {
  Rest(1);
  CInstance* victim = nullptr;
  auto destroyOther = [&](CInstance*, CInstance* other) {
    if (victim == nullptr) victim = other, other->instFlags |= kInstFlagDestroyed;
  };
  Action(0) = destroyOther;
  Action(2) = destroyOther;
  Frames(1);
  ASSERT_NE(victim, nullptr);
  EXPECT_EQ(Collisions().size(), 1u);
  EXPECT_NE(Collisions()[0].first, victim->id);
  victim->instFlags &= ~kInstFlagDestroyed;
}

// ---------------------------------------------------------------------------
// Contact queries
// ---------------------------------------------------------------------------

TEST_F(WorldTest, ContactQueriesAnswerThePairAndTurnTheNormalForTheSecond) {
  MakeWorld(0.0f, 60);
  CInstance* a = Bound(0, 100, 100, CircleTemplate(10, 1.0f));
  CInstance* b = Bound(1, 115, 100, CircleTemplate(10, 1.0f));
  CInstance* outsider = Box(3, 300, 300, 5, 1.0f);
  struct Seen {
    int32_t count = -1, outsiderCount = -1;
    float x = 0, y = 0, nx = 0, ny = 0;
    bool pastEnd = true;
  } seenA, seenB;
  auto look = [&](Seen* seen, CInstance* self) {
    const CPhysicsWorld* w = World();
    seen->count = w->GetCollisionPointCount(self);
    seen->outsiderCount = w->GetCollisionPointCount(outsider);
    EXPECT_TRUE(w->GetCollisionPoint(self, 0, &seen->x, &seen->y));
    EXPECT_TRUE(w->GetCollisionNormal(self, 0, &seen->nx, &seen->ny));
    float x = 0, y = 0;
    seen->pastEnd = w->GetCollisionPoint(self, seen->count, &x, &y);
  };
  Action(0) = [&](CInstance* self, CInstance*) { look(&seenA, self); };
  Action(2) = [&](CInstance* self, CInstance*) {
    look(&seenB, self);
    // The variables' hooks answer for the instance that reads them.
    const BuiltinVariableHooks& hooks = Variable_BuiltIn_Hooks();
    EXPECT_EQ(hooks.contactCount(self), 1);
    EXPECT_EQ(hooks.contactCount(outsider), 0);  // not the pair of the event that runs
    BuiltinContactPoint p;
    ASSERT_TRUE(hooks.contactPoint(self, 0, &p));
    EXPECT_NEAR(p.normalX, -1.0f, 1e-4f);
    // Asked by instance: the pair's first sees its own normal, an outsider nothing.
    ASSERT_TRUE(Physics_ContactPoint(a, 0, &p));
    EXPECT_NEAR(p.normalX, 1.0f, 1e-4f);
    EXPECT_EQ(Physics_ContactCount(outsider), 0);
    EXPECT_FALSE(Physics_ContactPoint(outsider, 0, &p));
  };
  Frames(1);
  ASSERT_EQ(seenA.count, 1);  // circles: one point per solved step
  EXPECT_EQ(seenB.count, 1);
  EXPECT_EQ(seenA.outsiderCount, 0);
  EXPECT_NEAR(seenA.x, 107.5f, 0.5f);
  EXPECT_NEAR(seenA.y, 100.0f, 0.5f);
  EXPECT_NEAR(seenA.nx, 1.0f, 1e-4f);  // from a towards b
  EXPECT_NEAR(seenB.nx, -1.0f, 1e-4f);
  EXPECT_NEAR(seenA.ny, 0.0f, 1e-4f);
  EXPECT_FALSE(seenA.pastEnd);
  EXPECT_EQ(World()->GetCollisionPointCount(a), 0);  // outside the dispatch
  EXPECT_EQ(World()->GetCollisionPointCount(b), 0);
}

// ---------------------------------------------------------------------------
// Collision categories
// ---------------------------------------------------------------------------

class CategoryTest : public PhysicsTest {
 protected:
  // A dynamic box of the object dropped from above onto a static floor of the
  // floor object; true when it rests on the floor after a second.
  bool LandsOn(int32_t object, int32_t floorObject) {
    if (World() == nullptr) MakeWorld(10.0f, 60);
    const float x = 100.0f + 60.0f * static_cast<float>(landings_++);
    Bound(floorObject, x, 200, BoxTemplate(25, 10, 0.0f));
    CInstance* box = Box(object, x, 150, 10, 1.0f);
    Frames(60);
    return box->y < 190.0f;
  }
  int landings_ = 0;
};

TEST_F(CategoryTest, OnlyObjectsWithACollisionEventBetweenThemCollide) {
  ASSERT_TRUE(LoadObjects({Obj("obj_a", -1, {Ev(4, 1, 0)}), Obj("obj_b", -1, {}), Obj("obj_c", -1, {})}));
  EXPECT_TRUE(LandsOn(0, 1));
  EXPECT_TRUE(LandsOn(1, 0));
  EXPECT_FALSE(LandsOn(2, 1));
  EXPECT_FALSE(LandsOn(1, 1));
}

TEST_F(CategoryTest, ThirtyThirdObjectGetsTheCategoryErrorAndCollidesWithNothing) {
  std::vector<std::optional<packer::ObjectDesc>> objects;
  static std::vector<std::string> names;
  names.clear();
  for (int k = 0; k <= 33; ++k) names.push_back("obj_" + std::to_string(k));
  for (int k = 0; k < 33; ++k) objects.push_back(Obj(names[k].c_str(), -1, {Ev(4, 33, 0)}));
  objects.push_back(Obj(names[33].c_str(), -1, {}));
  ASSERT_TRUE(LoadObjects(objects));
  MakeWorld(10.0f, 60);
  Box(33, 1000, 1000, 5, 0.0f);  // the common partner takes slot 0
  for (int k = 0; k < 30; ++k) Box(k, 2000 + 20.0f * k, 1000, 5, 0.0f);
  EXPECT_TRUE(Raised().empty());
  EXPECT_TRUE(LandsOn(31, 33));  // the 32nd slot
  EXPECT_TRUE(Raised().empty());
  EXPECT_FALSE(LandsOn(32, 33));
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_NE(Raised()[0].find("Unable to assign a collision category for object obj_32."), std::string::npos);
}

TEST_F(CategoryTest, ChildWithItsParentsPartnersSharesItsSlot) {
  // obj_child inherits obj_parent's collision event with obj_x.
  ASSERT_TRUE(LoadObjects({Obj("obj_parent", -1, {Ev(4, 2, 0)}), Obj("obj_child", 0, {}), Obj("obj_x", -1, {})}));
  MakeWorld(10.0f);
  CInstance* child = Box(1, 100, 100, 5, 1.0f);
  const int32_t slot = child->physicsObject->categorySlot;
  ASSERT_GE(slot, 0);
  EXPECT_EQ(World()->categories[slot].objectIndex, 0);
  EXPECT_TRUE(LandsOn(1, 2));
}

}  // namespace
}  // namespace phystest
