// Physics objects: forces and impulses, velocities, fixtures by id, mass, and
// values the library cannot take.
#include "physics_test_fixture.h"

#include <functional>
#include <limits>
#include <string>

namespace phystest {
namespace {

class ObjectTest : public PhysicsTest {
 protected:
  void SetUp() override {
    PhysicsTest::SetUp();
    ASSERT_TRUE(LoadObjects({Obj("obj_thing", -1, {})}));
    MakeWorld();
  }
  // A body of the given type at (100, 100) pixels, 2 x 2 metres.
  CInstance* BodyOfType(b2BodyType type) {
    CPhysicsFixture* f = BoxTemplate(10, 10, type == b2_dynamicBody ? 1.0f : 0.0f);
    if (type == b2_kinematicBody) f->SetKinematic();
    return Bound(0, 100, 100, f);
  }
};

TEST_F(ObjectTest, ForcesAndImpulsesMoveOnlyDynamicBodies) {
  for (b2BodyType type : {b2_staticBody, b2_kinematicBody}) {
    CInstance* i = BodyOfType(type);
    b2Body* body = BodyOf(i);
    body->SetAwake(false);
    CPhysicsObject* o = i->physicsObject;
    o->ApplyForce(10, 10, 5, 5);
    o->ApplyImpulse(10, 10, 5, 5);
    o->ApplyTorque(3);
    o->ApplyAngularImpulse(3);
    o->ApplyLocalForce(0, 0, 5, 5);
    o->ApplyLocalImpulse(0, 0, 5, 5);
    EXPECT_FALSE(body->IsAwake()) << type;
    EXPECT_EQ(body->GetLinearVelocity(), b2Vec2(0, 0)) << type;
    EXPECT_EQ(body->GetAngularVelocity(), 0.0f) << type;
  }
}

TEST_F(ObjectTest, ImpulseAtTheCentreChangesOnlyTheLinearVelocity) {
  CInstance* i = BodyOfType(b2_dynamicBody);
  b2Body* body = BodyOf(i);
  body->SetAwake(false);
  const b2Vec2 c = body->GetWorldCenter();
  i->physicsObject->ApplyImpulse(c.x, c.y, 8.0f, 0.0f);  // mass 4
  EXPECT_TRUE(body->IsAwake());
  EXPECT_FLOAT_EQ(body->GetLinearVelocity().x, 2.0f);
  EXPECT_EQ(body->GetAngularVelocity(), 0.0f);
  i->physicsObject->ApplyImpulse(c.x, c.y + 1.0f, 8.0f, 0.0f);  // off centre: it turns
  EXPECT_NE(body->GetAngularVelocity(), 0.0f);
}

TEST_F(ObjectTest, LocalForceTurnsWithTheBody) {
  CInstance* i = BodyOfType(b2_dynamicBody);
  i->physicsObject->SetAngle(90.0f);
  i->physicsObject->ApplyLocalImpulse(0, 0, 4.0f, 0.0f);  // local +x is world +y once turned
  EXPECT_NEAR(BodyOf(i)->GetLinearVelocity().x, 0.0f, 1e-5f);
  EXPECT_NEAR(BodyOf(i)->GetLinearVelocity().y, 1.0f, 1e-5f);
}

TEST_F(ObjectTest, StaticBodyGivenASpeedBecomesKinematic) {
  CInstance* still = BodyOfType(b2_staticBody);
  still->physicsObject->SetLinearVelocity(0, 0);
  EXPECT_EQ(BodyOf(still)->GetType(), b2_staticBody);
  CInstance* moved = BodyOfType(b2_staticBody);
  moved->physicsObject->SetLinearVelocity(3, 0);
  EXPECT_EQ(BodyOf(moved)->GetType(), b2_kinematicBody);
  EXPECT_EQ(BodyOf(moved)->GetLinearVelocity(), b2Vec2(3, 0));
  Frames(60);
  EXPECT_NEAR(moved->x, 100.0f + 3.0f / kScale, 0.01f);
}

TEST_F(ObjectTest, AngularVelocityInDegreesTurnsTheImageAngleDown) {
  CInstance* i = BodyOfType(b2_dynamicBody);
  i->physicsObject->SetAngularVelocity(90.0f);
  EXPECT_FLOAT_EQ(BodyOf(i)->GetAngularVelocity(), 1.5707964f);
  Frames(1);
  EXPECT_LT(i->image_angle, 0.0f);
}

TEST_F(ObjectTest, FixtureIdsAreNotReusedAndRemovalLeavesTheBody) {
  int32_t id = -1;
  CInstance* i = Bound(0, 100, 100, BoxTemplate(5, 5, 1.0f), &id);
  CPhysicsObject* o = i->physicsObject;
  EXPECT_TRUE(o->RemoveFixture(id));
  EXPECT_FALSE(o->RemoveFixture(id));
  EXPECT_NE(BodyOf(i), nullptr);
  EXPECT_EQ(World()->BindFixture(BoxTemplate(5, 5, 1.0f), i, 0, 0, false), 1);
  EXPECT_EQ(o->GetDensity(7), 0.0f);  // no such id
}

TEST_F(ObjectTest, MaterialSettersReachTheFixtureAndDensityTheMass) {
  int32_t id = -1;
  CInstance* i = Bound(0, 100, 100, BoxTemplate(10, 10, 1.0f), &id);
  CPhysicsObject* o = i->physicsObject;
  o->SetDensity(id, 2.0f);
  o->SetFriction(id, -1.0f);
  o->SetRestitution(id, 0.5f);
  EXPECT_FLOAT_EQ(o->GetDensity(id), 2.0f);
  EXPECT_FLOAT_EQ(BodyOf(i)->GetMass(), 8.0f);
  EXPECT_EQ(o->GetFriction(id), 0.0f);
  EXPECT_FLOAT_EQ(o->GetRestitution(id), 0.5f);
}

TEST_F(ObjectTest, MassDataNeedsInertiaAboveTheCentresShare) {
  CInstance* i = BodyOfType(b2_dynamicBody);
  CPhysicsObject* o = i->physicsObject;
  o->SetMassData(2.0f, 1.0f, 0.0f, 1.5f);  // 1.5 - 2 x 1 < 0: the library would abort
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_FLOAT_EQ(BodyOf(i)->GetMass(), 4.0f);
  o->SetMassData(2.0f, 1.0f, 0.0f, 3.0f);
  EXPECT_EQ(Raised().size(), 1u);
  EXPECT_FLOAT_EQ(BodyOf(i)->GetMass(), 2.0f);
  EXPECT_FLOAT_EQ(BodyOf(i)->GetInertia(), 3.0f);
}

// Every value that crosses into the library is checked: a bad one raises a
// run-time error and leaves the body as it was.
TEST_F(ObjectTest, ValuesThatAreNoNumbersRaiseAndChangeNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  CInstance* i = BodyOfType(b2_dynamicBody);
  CPhysicsObject* o = i->physicsObject;
  const b2Transform before = BodyOf(i)->GetTransform();
  const std::vector<std::function<void()>> calls = {
      [&] { o->ApplyForce(nan, 0, 1, 1); },       [&] { o->ApplyImpulse(0, 0, inf, 1); },
      [&] { o->ApplyLocalForce(0, 0, nan, 1); },  [&] { o->ApplyLocalImpulse(inf, 0, 1, 1); },
      [&] { o->ApplyTorque(nan); },               [&] { o->ApplyAngularImpulse(inf); },
      [&] { o->SetLinearVelocity(nan, 0); },      [&] { o->SetAngularVelocity(inf); },
      [&] { o->SetPosition(0, nan); },            [&] { o->SetAngle(inf); },
      [&] { o->SetMassData(nan, 0, 0, 1); },      [&] { o->SetLinearDamping(-1.0f); },
      [&] { o->SetAngularDamping(nan); },         [&] { o->SetDensity(0, -2.0f); },
      [&] { o->SetFriction(0, nan); },            [&] { o->SetRestitution(0, inf); }};
  for (size_t k = 0; k < calls.size(); ++k) {
    Raised().clear();
    calls[k]();
    EXPECT_EQ(Raised().size(), 1u) << k;
  }
  Frames(1);
  const b2Body* body = BodyOf(i);
  EXPECT_EQ(body->GetTransform().p, before.p);
  EXPECT_EQ(body->GetLinearVelocity(), b2Vec2(0, 0));
  EXPECT_FLOAT_EQ(body->GetMass(), 4.0f);
  EXPECT_GE(body->GetLinearDamping(), 0.0f);
}

// A body so light (or so easily turned) that the largest force a script may
// give overflows its velocity, or so heavy that a stiff joint spring on it
// overflows, puts NaN into the bodies (and the solver aborts on it). Each way
// to such a mass is refused; the bodies stay finite.
TEST_F(ObjectTest, MassesOutsideTheSimulatedRangeAreRefused) {
  struct Case {
    const char* what;
    float halfWidth, halfHeight;  // of the box bound first, pixels
    float density;                // of that box; the body is made by binding it
    std::function<void(CPhysicsObject*, int32_t)> change;
  };
  const auto none = [](CPhysicsObject*, int32_t) {};
  const Case cases[] = {
      {"light template", 10, 10, 1e-37f, none},
      {"heavy template", 100000, 5, 1e9f, none},
      {"light fixture", 10, 10, 1.0f, [](CPhysicsObject* o, int32_t id) { o->SetDensity(id, 1e-37f); }},
      {"heavy fixture", 100000, 5, 1.0f, [](CPhysicsObject* o, int32_t id) { o->SetDensity(id, 1e9f); }},
      {"light mass", 10, 10, 1.0f, [](CPhysicsObject* o, int32_t) { o->SetMassData(1e-40f, 0, 0, 1); }},
      {"light inertia", 10, 10, 1.0f, [](CPhysicsObject* o, int32_t) { o->SetMassData(1, 0, 0, 1e-35f); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Physics_Reset();
    MakeWorld();
    Raised().clear();
    CInstance* floor = Bound(0, 100, 1000, BoxTemplate(200000, 10, 0.0f));
    CInstance* i = Create(0, 100, 1000 - 10 - c.halfHeight + 1);  // resting on the floor: the contact solver runs
    const int32_t id = World()->BindFixture(BoxTemplate(c.halfWidth, c.halfHeight, c.density), i, 0, 0, false);
    if (i->physicsObject != nullptr) c.change(i->physicsObject, id);
    EXPECT_EQ(Raised().size(), 1u);
    if (i->physicsObject == nullptr) continue;
    CPhysicsObject* o = i->physicsObject;
    o->ApplyForce(i->x * kScale, (i->y - 10) * kScale, 1e9f, 1e9f);
    o->ApplyTorque(1e9f);
    Physics_CreateWeldJoint(World(), o, floor->physicsObject, i->x, i->y, 0, 1e9f, 1e9f, false);
    Frames(3);
    EXPECT_TRUE(std::isfinite(i->x) && std::isfinite(i->y) && std::isfinite(i->image_angle));
    EXPECT_EQ(floor->y, 1000.0f);
  }
}

TEST_F(ObjectTest, DroppingTheObjectDestroysItsBody) {
  CInstance* i = BodyOfType(b2_dynamicBody);
  Physics_DropObject(i);
  EXPECT_EQ(i->physicsObject, nullptr);
  EXPECT_EQ(World()->World()->GetBodyCount(), 0);
  Physics_DropObject(i);  // nothing left to drop
}

}  // namespace
}  // namespace phystest
