// Physics joined to the engine: bodies from objects' physics settings, worlds
// built at room start and dropped at room end, bodies for instances made
// while a world runs, and the physics variables through their hooks.
#include "physics_test_fixture.h"
#include "objects/instance_life.h"

#include "core/array.h"
#include "core/gc.h"
#include "core/builtin_variables.h"

#include <limits>
#include <memory>

namespace phystest {
namespace {

bool AnySpriteIsLive(CInstance*, int32_t sprite, BuiltinSpriteInfo*) { return sprite >= 0; }

packer::ObjectDesc PhysicsObject(const char* name, int32_t shape, std::vector<std::pair<float, float>> points,
                                 std::vector<packer::ObjectEventDesc> events = {}) {
  packer::ObjectDesc d = Obj(name, -1, std::move(events));
  d.sprite = 0;
  d.physics.usesPhysics = true;
  d.physics.shape = shape;
  d.physics.density = 1.0f;
  d.physics.points = std::move(points);
  return d;
}

const std::vector<std::pair<float, float>> kBoxPoints = {{-8, -8}, {8, -8}, {8, 8}, {-8, 8}};

class InstallTest : public PhysicsTest {
 protected:
  void SetUp() override {
    PhysicsTest::SetUp();
    saved_ = Variable_BuiltIn_Hooks();
    BuiltinVariableHooks hooks = saved_;
    hooks.spriteInfo = AnySpriteIsLive;
    Variable_BuiltIn_SetHooks(hooks);
    // obj_box's Create event (routine 0) sees whether the instance has a body.
    ASSERT_TRUE(LoadObjects({PhysicsObject("obj_box", 1, kBoxPoints, {Ev(0, 0, 0)}),
                             PhysicsObject("obj_ball", 0, {{8, 8}, {8, 0}}), PhysicsObject("obj_empty", 1, {}),
                             Obj("obj_plain", -1, {})}));
    room.physicsEnabled = true;
    room.pixelToMetre = 0.1f;
    room.physicsUpdateSpeed = 60;
    room.gravityX = 0;
    room.gravityY = 10;
  }
  void TearDown() override {
    room.physicsEnabled = false;
    room.persistent = false;
    PhysicsTest::TearDown();
    Variable_BuiltIn_SetHooks(saved_);
  }
  BuiltinVariableHooks saved_;
};

TEST_F(InstallTest, RoomStartBuildsTheWorldAndBodiesFromTheSettings) {
  CInstance* box = Create(0, 100, 100);
  CInstance* plain = Create(3, 50, 50);
  EXPECT_EQ(box->physicsObject, nullptr);  // no world yet
  Physics_RoomStart(&room);
  CPhysicsWorld* world = Physics_RoomWorld(&room);
  ASSERT_NE(world, nullptr);
  EXPECT_EQ(world->scale, 0.1f);
  EXPECT_EQ(world->updateSpeed, 60);
  EXPECT_EQ(world->World()->GetGravity(), b2Vec2(0, 10));
  ASSERT_NE(box->physicsObject, nullptr);
  EXPECT_EQ(plain->physicsObject, nullptr);
  b2Body* body = BodyOf(box);
  EXPECT_EQ(body->GetType(), b2_dynamicBody);
  EXPECT_NEAR(body->GetMass(), 1.6f * 1.6f, 1e-4f);
  EXPECT_EQ(body->GetPosition(), b2Vec2(10, 10));
  Physics_RoomStart(&room);  // again: the same world, no second body
  EXPECT_EQ(Physics_RoomWorld(&room), world);
  EXPECT_EQ(world->World()->GetBodyCount(), 1);
}

TEST_F(InstallTest, RoomWithoutThePhysicsFlagOrWithABadScaleGetsNoWorld) {
  room.physicsEnabled = false;
  Physics_RoomStart(&room);
  EXPECT_EQ(Physics_RoomWorld(&room), nullptr);
  room.physicsEnabled = true;
  room.pixelToMetre = -1.0f;
  Physics_RoomStart(&room);
  EXPECT_EQ(Physics_RoomWorld(&room), nullptr);
  EXPECT_EQ(Raised().size(), 1u);
}

TEST_F(InstallTest, InstanceMadeWhileTheWorldRunsHasItsBodyInItsCreateEvent) {
  Physics_RoomStart(&room);
  bool hadBody = false;
  Action(0) = [&](CInstance* self, CInstance*) { hadBody = self->physicsObject != nullptr; };
  CInstance* box = Create(0, 40, 60);
  EXPECT_TRUE(hadBody);
  EXPECT_EQ(BodyOf(box)->GetPosition(), b2Vec2(4, 6));
}

TEST_F(InstallTest, CircleTakesItsRadiusAndCentreFromThePointsAndNeedsEqualScales) {
  Physics_RoomStart(&room);
  CInstance* ball = Create(1, 100, 100);
  ASSERT_NE(ball->physicsObject, nullptr);
  const auto* circle = static_cast<const b2CircleShape*>(BodyOf(ball)->GetFixtureList()->GetShape());
  EXPECT_FLOAT_EQ(circle->m_radius, 0.8f);
  EXPECT_EQ(ball->physicsObject->offsetX, -8.0f);
  ball->image_xscale = 2.0f;
  Physics_RecreateInstanceBody(ball);
  EXPECT_EQ(ball->physicsObject, nullptr);
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(Raised()[0], "Image scale for physics object using circle collision should not vary across axes: obj_ball\n");
}

TEST_F(InstallTest, MirroredPolygonKeepsItsWindingAndEmptyShapeIsLogged) {
  Physics_RoomStart(&room);
  CInstance* box = Create(0, 100, 100);
  box->image_xscale = -1.0f;
  Physics_RecreateInstanceBody(box);
  EXPECT_NE(box->physicsObject, nullptr);
  EXPECT_TRUE(Raised().empty());
  CInstance* empty = Create(2, 0, 0);
  EXPECT_EQ(empty->physicsObject, nullptr);
  EXPECT_TRUE(debug.Has("Physics data with no vertices found, ignoring\n"));
}

TEST_F(InstallTest, TemporaryTemplateIsDeletedEvenWhenTheBodyIsRefused) {
  Physics_RoomStart(&room);
  CInstance* ball = Create(1, 100, 100);
  ball->image_xscale = 3.0f;
  Physics_RecreateInstanceBody(ball);
  const int32_t next = CPhysicsFixture::Create()->id;
  for (int32_t id = 1; id < next; ++id) EXPECT_EQ(CPhysicsFixture::Find(id), nullptr) << id;
}

TEST_F(InstallTest, DetachedInstanceLosesItsBody) {
  Physics_RoomStart(&room);
  CInstance* box = Create(0, 100, 100);
  Instance_GetHooks().detach(box);
  EXPECT_EQ(box->physicsObject, nullptr);
  EXPECT_EQ(Physics_RoomWorld(&room)->World()->GetBodyCount(), 0);
}

// An instance changed into a physics object while the world runs waits for
// its first move to get its body; handed to the collector before that, it
// must never get one.
TEST_F(InstallTest, InstanceDroppedByTheCollectorWhileWaitingGetsNoBody) {
  Physics_RoomStart(&room);
  CInstance* plain = Create(3, 100, 100);
  Instance_GetHooks().setObjectIndex(plain, 0, true);
  ASSERT_EQ(plain->physicsObject, nullptr);
  GC_RemoveRoot(plain);
  Instance_GetHooks().markMoved(plain);
  EXPECT_EQ(plain->physicsObject, nullptr);
  EXPECT_EQ(Physics_RoomWorld(&room)->World()->GetBodyCount(), 0);
}

// instance_change: the old body goes before the instance takes the new
// object's physics.
TEST_F(InstallTest, ChangingObjectReplacesTheBody) {
  Physics_RoomStart(&room);
  CInstance* box = Create(0, 100, 100);
  ASSERT_NE(box->physicsObject, nullptr);
  Instance_ChangeObject(box, 1);  // obj_ball: a circle body
  ASSERT_NE(box->physicsObject, nullptr);
  EXPECT_EQ(BodyOf(box)->GetFixtureList()->GetType(), b2Shape::e_circle);
  EXPECT_EQ(Physics_RoomWorld(&room)->World()->GetBodyCount(), 1);
  Instance_ChangeObject(box, 3);  // obj_plain: no physics
  EXPECT_EQ(box->physicsObject, nullptr);
  EXPECT_EQ(Physics_RoomWorld(&room)->World()->GetBodyCount(), 0);
}

TEST_F(InstallTest, ARoomsWorldGoesWhenTheRoomDies) {
  auto other = std::make_unique<CRoom>();
  other->physicsEnabled = true;
  other->pixelToMetre = 0.1f;
  other->physicsUpdateSpeed = 60;
  ASSERT_NE(Physics_BuildRoomWorld(other.get()), nullptr);
  // Kept as a number: only the address is asked about, never the room.
  volatile uintptr_t gone = reinterpret_cast<uintptr_t>(other.get());
  other.reset();
  // A room made later at the same address must not find the old world.
  EXPECT_EQ(Physics_RoomWorld(reinterpret_cast<const CRoom*>(gone)), nullptr);
}

// The phy_ variables read and write the body through the hooks.
TEST_F(InstallTest, PhysicsVariablesReachTheBody) {
  Physics_RoomStart(&room);
  CInstance* box = Create(0, 100, 100);
  auto get = [&](const char* name) {
    RValue out{};
    EXPECT_TRUE(Variable_BuiltIn_Get(box, Variable_BuiltIn_Find(name), kArrayWholeValue, &out)) << name;
    return out.real;
  };
  auto set = [&](const char* name, double v) {
    RValue value{};
    RValue_FromReal(&value, v);
    return Variable_BuiltIn_Entry(Variable_BuiltIn_Find(name))->setter(box, kArrayWholeValue, &value);
  };
  EXPECT_NEAR(get("phy_position_x"), 100.0, 1e-4);
  EXPECT_TRUE(set("phy_position_x", 150.0));
  EXPECT_NEAR(BodyOf(box)->GetPosition().x, 15.0f, 1e-5f);
  EXPECT_TRUE(set("phy_rotation", 90.0));
  EXPECT_NEAR(BodyOf(box)->GetAngle(), 1.5707964f, 1e-6f);
  EXPECT_TRUE(set("phy_linear_velocity_x", 30.0));
  EXPECT_NEAR(BodyOf(box)->GetLinearVelocity().x, 3.0f, 1e-5f);
  set("phy_linear_velocity_y", std::numeric_limits<double>::infinity());
  EXPECT_EQ(Raised().size(), 1u);
  EXPECT_EQ(BodyOf(box)->GetLinearVelocity().y, 0.0f);
  EXPECT_EQ(get("phy_speed_x") > 0.0, true);
  EXPECT_EQ(get("phy_mass"), BodyOf(box)->GetMass());
}

}  // namespace
}  // namespace phystest
