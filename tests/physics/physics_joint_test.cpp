// Joints: the registry's ids, each creator's kind and units, value reads and
// writes, gear rules, and joints going with their bodies.
#include "physics_test_fixture.h"

#include <functional>
#include <limits>

namespace phystest {
namespace {

// Drives joints through the script-level creators, which hand back an integer id, and through the
// registry, which turns an id into a joint or null. The set-up gives the tests a world and two
// dynamic boxes 100 pixels apart, and the tests join them, step frames, and check positions in
// metres against lengths in pixels. Reads and writes go through numbered value kinds, covered by a
// table that pairs a maker function with a number and its expected readings. Joints are looked up
// again by id after a deletion, because a joint can go with its body or with a joint it is geared
// to.
class JointTest : public PhysicsTest {
 protected:
  void SetUp() override {
    PhysicsTest::SetUp();
    // A fatal failure here ends the set-up and makes the test framework skip the test body, so no
    // test runs with a and b still null.
    ASSERT_TRUE(LoadObjects({Obj("obj_thing", -1, {})}));
    MakeWorld();
    // The two boxes lie on one horizontal line, 100 pixels or 10 metres apart at the scale of 0.1;
    // the lengths expected below follow from that.
    a = Box(0, 100, 100, 5, 1.0f)->physicsObject;
    b = Box(0, 200, 100, 5, 1.0f)->physicsObject;
  }
  CPhysicsJoint* Joint(int32_t id) { return PhysicsJointRegistry::Find(id); }
  CPhysicsObject* a = nullptr;
  CPhysicsObject* b = nullptr;
};

// Each creator makes its kind of joint; the library joint type is the
// script-visible kind except for the rope, which is a distance joint.
TEST_F(JointTest, CreatorsMakeTheirKindWithConsecutiveIds) {
  CPhysicsWorld* w = World();
  // A braced list is evaluated from left to right, so the creators run in the order written and
  // entry k must hold id k + 1.
  const std::vector<std::pair<int32_t, int32_t>> made = {
      {Physics_CreateDistanceJoint(w, a, b, 100, 100, 200, 100, false), kJointDistance},
      {Physics_CreateRopeJoint(w, a, b, 100, 100, 200, 100, 150, false), kJointRope},
      {Physics_CreateRevoluteJoint(w, a, b, 150, 100, -1, 1, true, 10, 1, true, false), kJointRevolute},
      {Physics_CreatePrismaticJoint(w, a, b, 150, 100, 1, 0, -10, 10, true, 5, 1, false, false), kJointPrismatic},
      {Physics_CreatePulleyJoint(w, a, b, 100, 0, 200, 0, 0, 0, 0, 0, 1.0f, false), kJointPulley},
      {Physics_CreateWheelJoint(w, a, b, 200, 100, 0, 1, false, 0, 0, 2.0f, 0.7f, false), kJointWheel},
      {Physics_CreateWeldJoint(w, a, b, 150, 100, 0, 0, 0, false), kJointWeld},
      {Physics_CreateFrictionJoint(w, a, b, 150, 100, 1, 1, false), kJointFriction}};
  for (size_t k = 0; k < made.size(); ++k) {
    EXPECT_EQ(made[k].first, static_cast<int32_t>(k) + 1);
    const CPhysicsJoint* j = Joint(made[k].first);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(j->kind, made[k].second);
    const int32_t libraryType = made[k].second == kJointRope ? kJointDistance : made[k].second;
    // The cast compares plain numbers, so the script's kind constants must keep the same values as
    // the library's joint type enum.
    EXPECT_EQ(static_cast<int32_t>(j->joint->GetType()), libraryType);
  }
  EXPECT_TRUE(Raised().empty());
  Frames(10);  // all of them step
}

// One counter serves all the worlds, and a deletion does not give its number back: if the first id
// is 1, the second world's joint gets 2, and the joint made after deleting 1 gets 3.
TEST_F(JointTest, IdsGoOnAcrossRoomsAndWorlds) {
  const int32_t first = Physics_CreateDistanceJoint(World(), a, b, 100, 100, 200, 100, false);
  CRoom other;
  // The new world goes to the current room, so the table points at the other room just for that
  // call and is put back before anything else is made.
  Room_Table().current = &other;
  CPhysicsWorld* second = MakeWorld();
  Room_Table().current = &room;
  CInstance* c = Create(0, 0, 0);
  CInstance* d = Create(0, 50, 0);
  // Binding the first fixture makes the instance's physics object, which the joint creator below
  // needs; 0 is the first fixture id on a new body.
  ASSERT_EQ(second->BindFixture(BoxTemplate(5, 5, 1.0f), c, 0, 0, false), 0);
  ASSERT_EQ(second->BindFixture(BoxTemplate(5, 5, 1.0f), d, 0, 0, false), 0);
  const int32_t next = Physics_CreateDistanceJoint(second, c->physicsObject, d->physicsObject, 0, 0, 50, 0, false);
  EXPECT_EQ(next, first + 1);
  EXPECT_TRUE(PhysicsJointRegistry::Delete(first));
  EXPECT_EQ(Physics_CreateDistanceJoint(World(), a, b, 100, 100, 200, 100, false), next + 1);
  Physics_DestroyRoomWorld(&other);  // its joints and bodies go with it
  EXPECT_EQ(PhysicsJointRegistry::Find(next), nullptr);
  EXPECT_EQ(c->physicsObject, nullptr);
}

// Value reads and writes, in pixels at the world's scale of 0.1.
struct ValueCase {
  const char* name;
  int32_t (*make)(CPhysicsWorld* w, CPhysicsObject* a, CPhysicsObject* b);
  // The same number can serve several joint kinds: 18 is a frequency on both distance and wheel
  // joints, and 8 an angle on both revolute and weld joints.
  int32_t valueKind;
  float read;           // before any write
  float write;          // NaN: no write
  // Kept apart from the written value because the two can differ through units, rounding to a
  // flag, or a kind the joint does not have. It is ignored when nothing is written.
  float readAfter;
};

// Zero and negative numbers are real values to write, so NaN marks the absence of one. It never
// equals itself, hence the isnan test.
constexpr float kNoWrite = std::numeric_limits<float>::quiet_NaN();

class JointValueTest : public JointTest, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(JointValueTest, ReadsAndWritesInTheirUnits) {
  const ValueCase& c = GetParam();
  const int32_t id = c.make(World(), a, b);
  // A failed creation returns -1, and stopping here keeps the lookup below from yielding a null
  // pointer that would be dereferenced.
  ASSERT_GT(id, 0);
  CPhysicsJoint* j = Joint(id);
  EXPECT_NEAR(j->GetValue(c.valueKind), c.read, 1e-3f);
  if (std::isnan(c.write)) return;
  // True is expected even for a number the joint does not know: such a write is ignored, not
  // refused, and the value goes on reading 0.
  EXPECT_TRUE(j->SetValue(c.valueKind, c.write));
  EXPECT_NEAR(j->GetValue(c.valueKind), c.readAfter, 1e-3f);
}

int32_t Distance(CPhysicsWorld* w, CPhysicsObject* a, CPhysicsObject* b) {
  return Physics_CreateDistanceJoint(w, a, b, 100, 100, 200, 100, false);
}
int32_t Revolute(CPhysicsWorld* w, CPhysicsObject* a, CPhysicsObject* b) {
  // Limits go in as radians and read back in degrees, so -0.785 here is the -45 in the table. The
  // 10 is the maximum torque and the 2 the motor speed.
  return Physics_CreateRevoluteJoint(w, a, b, 150, 100, -45 * kPhysicsPi / 180, 45 * kPhysicsPi / 180, true, 10, 2,
                                     true, false);
}
int32_t Weld(CPhysicsWorld* w, CPhysicsObject* a, CPhysicsObject* b) {
  // The reference angle is given in degrees but reads back in radians with its sign turned: 90
  // becomes -1.5707964.
  return Physics_CreateWeldJoint(w, a, b, 150, 100, 90, 0, 0, false);
}
int32_t Rope(CPhysicsWorld* w, CPhysicsObject* a, CPhysicsObject* b) {
  return Physics_CreateRopeJoint(w, a, b, 100, 100, 200, 100, 150, false);
}
int32_t Prismatic(CPhysicsWorld* w, CPhysicsObject* a, CPhysicsObject* b) {
  return Physics_CreatePrismaticJoint(w, a, b, 150, 100, 1, 0, -10, 10, true, 5, 1, false, false);
}
int32_t Friction(CPhysicsWorld* w, CPhysicsObject* a, CPhysicsObject* b) {
  // Force comes before torque, so kind 24 reads 3 and kind 23 reads 4; different numbers show up a
  // swap.
  return Physics_CreateFrictionJoint(w, a, b, 150, 100, 3, 4, false);
}
int32_t Wheel(CPhysicsWorld* w, CPhysicsObject* a, CPhysicsObject* b) {
  return Physics_CreateWheelJoint(w, a, b, 200, 100, 0, 1, true, 6, 1, 2.0f, 0.7f, false);
}

// Each row gives the maker, value kind, first reading, value written and reading afterwards.
// Lengths are written in metres and read in pixels, so a rope maximum of 20 reads 200. A limit
// switch written as 0.2 reads as off. The new revolute limits stay in order with the untouched
// one: -30 is below 45, and 60 above -45. The function at the end names each test, so the names
// must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, JointValueTest,
    ::testing::Values(
        ValueCase{"AnchorA", Distance, 0, 100, kNoWrite, 0}, ValueCase{"AnchorBY", Distance, 3, 100, kNoWrite, 0},
        // The length reads in pixels but is written in metres, as given.
        ValueCase{"DistanceLength", Distance, 15, 100, 5, 50},
        ValueCase{"DistanceFrequency", Distance, 18, 0, 4, 4}, ValueCase{"DistanceDamping", Distance, 17, 0, 0.5f, 0.5f},
        ValueCase{"RevoluteLower", Revolute, 19, -45, -30, -30}, ValueCase{"RevoluteUpper", Revolute, 20, 45, 60, 60},
        ValueCase{"RevoluteAngleRadians", Revolute, 8, 0, kNoWrite, 0},
        ValueCase{"RevoluteLimitOn", Revolute, 21, 1, 0.2f, 0},
        ValueCase{"RevoluteMotorSpeed", Revolute, 7, 2, 3, 3}, ValueCase{"RevoluteMaxTorque", Revolute, 10, 10, 4, 4},
        ValueCase{"WeldReference", Weld, 8, -1.5707964f, kNoWrite, 0},
        ValueCase{"RopeMaximum", Rope, 22, 150, 20, 200}, ValueCase{"RopeHasNoLength", Rope, 15, 0, 7, 0},
        ValueCase{"PrismaticMaxForce", Prismatic, 14, 5, 9, 9}, ValueCase{"PrismaticTranslation", Prismatic, 11, 0, kNoWrite, 0},
        ValueCase{"FrictionTorque", Friction, 23, 4, 1, 1}, ValueCase{"FrictionForce", Friction, 24, 3, 2, 2},
        ValueCase{"WheelFrequency", Wheel, 18, 2, 3, 3}, ValueCase{"WheelMotorSpeed", Wheel, 7, 1, 5, 5},
        ValueCase{"UnknownKind", Distance, 99, 0, 5, 0}, ValueCase{"KindOfAnotherJoint", Weld, 22, 0, 5, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JointTest, DistanceLengthWrittenInMetresHoldsTheBodies) {
  const int32_t id = Physics_CreateDistanceJoint(World(), a, b, 100, 100, 200, 100, false);
  ASSERT_TRUE(Joint(id)->SetValue(15, 5.0f));
  Frames(120);
  // The anchors are the box positions, so the distance between bodies equals the joint's length;
  // it starts at 10 and must be drawn in to 5.
  EXPECT_NEAR(b2Distance(a->body->GetPosition(), b->body->GetPosition()), 5.0f, 0.05f);
}

TEST_F(JointTest, RopeKeepsOnlyAMaximumLength) {
  World()->SetGravity(0.0f, 10.0f);
  // A static body gives the rope a fixed end; otherwise both boxes would fall together and the
  // rope need not tighten.
  a->body->SetType(b2_staticBody);
  // b hangs 100 pixels from a on a rope of 150: it falls until the rope is taut.
  ASSERT_GT(Physics_CreateRopeJoint(World(), a, b, 100, 100, 200, 100, 150, false), 0);
  Frames(240);
  // 150 pixels are 15 metres. A joint that held its first length would still read 10 here.
  EXPECT_NEAR(b2Distance(a->body->GetPosition(), b->body->GetPosition()), 15.0f, 0.1f);
}

TEST_F(JointTest, GearNeedsTwoRevoluteOrPrismaticJoints) {
  CPhysicsObject* ground = Box(0, 150, 300, 5, 0.0f)->physicsObject;
  // The ground comes first because a gear couples the second body of each joint, and that body has
  // to be dynamic.
  const int32_t revoluteA = Physics_CreateRevoluteJoint(World(), ground, a, 100, 100, 0, 0, false, 0, 0, false, false);
  const int32_t revoluteB = Physics_CreateRevoluteJoint(World(), ground, b, 200, 100, 0, 0, false, 0, 0, false, false);
  const int32_t distance = Physics_CreateDistanceJoint(World(), a, b, 100, 100, 200, 100, false);
  EXPECT_EQ(Physics_CreateGearJoint(World(), a, b, Joint(revoluteA), Joint(distance), 1.0f), -1);
  // A joint whose second body is static (here the ground) cannot be geared;
  // nor can one whose second body turned static after it was made.
  const int32_t onGround = Physics_CreateRevoluteJoint(World(), a, ground, 150, 100, 0, 0, false, 0, 0, false, false);
  EXPECT_EQ(Physics_CreateGearJoint(World(), a, b, Joint(revoluteA), Joint(onGround), 1.0f), -1);
  b->body->SetType(b2_kinematicBody);
  EXPECT_EQ(Physics_CreateGearJoint(World(), a, b, Joint(revoluteA), Joint(revoluteB), 1.0f), -1);
  // With the body dynamic again the same two joints are accepted, which shows that the body's type
  // caused the refusal above.
  b->body->SetType(b2_dynamicBody);
  const int32_t gear = Physics_CreateGearJoint(World(), a, b, Joint(revoluteA), Joint(revoluteB), 2.0f);
  ASSERT_GT(gear, 0);
  EXPECT_EQ(Joint(gear)->kind, kJointGear);
  // Deleting a joint a gear uses takes the gear with it (the library would
  // leave it pointing at freed memory).
  EXPECT_TRUE(PhysicsJointRegistry::Delete(revoluteA));
  EXPECT_EQ(Joint(gear), nullptr);
  EXPECT_FALSE(PhysicsJointRegistry::Delete(revoluteA));
  Frames(5);
}

TEST_F(JointTest, JointsGoWithTheirBody) {
  CInstance* owner = Box(0, 300, 100, 5, 1.0f);
  const int32_t id = Physics_CreateDistanceJoint(World(), a, owner->physicsObject, 100, 100, 300, 100, false);
  const int32_t kept = Physics_CreateDistanceJoint(World(), a, b, 100, 100, 200, 100, false);
  Physics_DropObject(owner);
  EXPECT_EQ(Joint(id), nullptr);
  EXPECT_NE(Joint(kept), nullptr);
  // The library's own count must agree with the registry: the joint to the dropped body is gone
  // from both, and one remains.
  EXPECT_EQ(World()->World()->GetJointCount(), 1);
}

TEST_F(JointTest, EnableMotorReachesOnlyMotorJoints) {
  const int32_t revolute = Physics_CreateRevoluteJoint(World(), a, b, 150, 100, 0, 0, false, 10, 1, false, false);
  const int32_t weld = Physics_CreateWeldJoint(World(), a, b, 150, 100, 0, 0, 0, false);
  Joint(revolute)->EnableMotor(true);
  // A weld has no motor, so this call must simply do nothing; the test only needs it to return.
  Joint(weld)->EnableMotor(true);
  EXPECT_TRUE(static_cast<b2RevoluteJoint*>(Joint(revolute)->joint)->IsMotorEnabled());
}

// Values the library would abort on end in a run-time error and no joint.
TEST_F(JointTest, HostileArgumentsRaiseAndMakeNoJoint) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  CPhysicsWorld* w = World();
  // The calls are stored unrun so that the loop can count the errors of each one separately.
  const std::vector<std::function<int32_t()>> calls = {
      [&] { return Physics_CreateDistanceJoint(w, a, a, 100, 100, 200, 100, false); },
      [&] { return Physics_CreateDistanceJoint(w, a, b, nan, 100, 200, 100, false); },
      [&] { return Physics_CreateRopeJoint(w, a, b, 100, 100, 200, 100, -1, false); },
      [&] { return Physics_CreateRevoluteJoint(w, a, b, 150, 100, 1, -1, true, 0, 0, false, false); },
      [&] { return Physics_CreatePrismaticJoint(w, a, b, 150, 100, 1, 0, 10, -10, true, 0, 0, false, false); },
      [&] { return Physics_CreatePrismaticJoint(w, a, b, 150, 100, 0, 0, -1, 1, true, 0, 0, false, false); },
      [&] { return Physics_CreatePulleyJoint(w, a, b, 100, 0, 200, 0, 0, 0, 0, 0, 0.0f, false); },
      [&] { return Physics_CreatePulleyJoint(w, a, b, 100, 0, 200, 0, 0, 0, 0, 0, -1.0f, false); },
      [&] { return Physics_CreateWheelJoint(w, a, b, 200, 100, 0, 1, false, 0, 0, -2.0f, 0.7f, false); },
      [&] { return Physics_CreateWeldJoint(w, a, b, 150, 100, 0, 1, -1, false); },
      [&] { return Physics_CreateFrictionJoint(w, a, b, 150, 100, -1, 1, false); },
      [&] { return Physics_CreateFrictionJoint(w, a, b, 150, 100, 1, nan, false); }};
  for (size_t k = 0; k < calls.size(); ++k) {
    Raised().clear();
    EXPECT_EQ(calls[k](), -1) << k;
    EXPECT_EQ(Raised().size(), 1u) << k;
  }
  // A refused creation must leave nothing registered, not even a joint that was partly made.
  EXPECT_EQ(PhysicsJointRegistry::Count(), 0);
  const int32_t revolute = Physics_CreateRevoluteJoint(w, a, b, 150, 100, -1, 1, true, 0, 0, false, false);
  Raised().clear();
  // The limits of -1 and 1 radians are about -57.3 and 57.3 degrees, so a lower limit of 90 would
  // cross the upper one.
  EXPECT_FALSE(Joint(revolute)->SetValue(19, 90));  // above the upper limit
  EXPECT_FALSE(Joint(revolute)->SetValue(7, nan));
  EXPECT_EQ(Raised().size(), 2u);
  // The refused write left the lower limit at its first value, about -57.3 degrees.
  EXPECT_NEAR(Joint(revolute)->GetValue(19), -1 * 180 / kPhysicsPi, 1e-3f);
}

}  // namespace
}  // namespace phystest
