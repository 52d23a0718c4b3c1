// The physics built-ins as scripts call them: the texts of their errors, -1
// first, units, targets, the joint creators' order of checks, and the particle
// built-ins over the solver.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/function_table.h"
#include "core/runner_state.h"
#include "core/value_convert.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "physics/physics_builtins.h"
#include "physics/physics_particles.h"
#include "physics_test_fixture.h"
#include "rooms/room.h"
#include "support/test_values.h"

namespace {

using phystest::Obj;
using phystest::PhysicsTest;
using testvalues::Num;

// Some built-ins raise this text bare and others put a name and brackets before it, so the tests
// compare whole messages.
constexpr const char* kNoWorld = "The current room does not have a physics world representation";

// Calls the built-ins through the function table by name, with RValue arguments, as a script
// would. Tests then look at three things: the value written, the errors raised, and the bodies or
// solver underneath.
class BuiltinsTest : public PhysicsTest {
 protected:
  void SetUp() override {
    PhysicsTest::SetUp();
    int32_t id = -1;
    // The function table outlives a single test, so one known name is looked up to see whether the
    // whole set is already registered.
    if (!Function_Find("physics_world_create", &id)) Physics_RegisterBuiltins();
    // The order here gives the object indices the tests pass as targets: obj_a is 0, obj_b is 1
    // and obj_none is 2.
    ASSERT_TRUE(LoadObjects({Obj("obj_a", -1, {}), Obj("obj_b", -1, {}), Obj("obj_none", -1, {})}));
  }
  void TearDown() override {
    // The debug switch is global. Clearing it here covers a test that stops early with it on.
    Physics_SetDebugChecks(false);
    PhysicsTest::TearDown();
  }

  // The result as the built-in left it: nullopt when it wrote nothing.
  std::optional<double> Call(const char* name, std::vector<RValue> args, CInstance* self = nullptr) {
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    BuiltinRoutine routine = nullptr;
    Function_GetInfo(id, nullptr, &routine, nullptr);
    if (routine == nullptr) return std::nullopt;
    RValue result{};
    // Undefined marks a result nobody wrote, which keeps "wrote nothing" apart from a written 0 or
    // -1. A built-in that wrote undefined itself would look the same.
    result.kind = kValueUndefined;
    routine(result, self, self, static_cast<int32_t>(args.size()), args.data());
    if (result.kind == kValueUndefined) return std::nullopt;
    // The number is taken out before the value is freed.
    const double d = RValue_ToReal(&result);
    RValue_Free(&result);
    return d;
  }
  std::string LastError() const { return Raised().empty() ? "" : Raised().back(); }
  // Makes a square box fixture of the given half extent in pixels, with density 1, and returns its
  // id. The bind test reads that density back from a body.
  int32_t Template(float half) {
    const int32_t f = static_cast<int32_t>(*Call("physics_fixture_create", {}));
    Call("physics_fixture_set_box_shape", {Num(f), Num(half), Num(half)});
    Call("physics_fixture_set_density", {Num(f), Num(1)});
    return f;
  }
};

TEST_F(BuiltinsTest, WithoutAWorldEachFamilySaysSoAndGivesMinusOneWhereItWrites) {
  // The fixture and the buffer are real, so that in the rows using them the world is what is
  // lacking.
  const int32_t f = static_cast<int32_t>(*Call("physics_fixture_create", {}));
  const int32_t buffer = Buffer_Create(64, 1, 1);
  // A result of nullopt says the built-in must leave its result unwritten, which is not the same
  // as writing -1.
  struct Case {
    const char* name;
    std::vector<RValue> args;
    std::string error;
    std::optional<double> result;
  };
  // The prefix in a message can differ from the name called: physics_particle_get_data reports as
  // physics_particle_data(). The row with f + 100 names no fixture and expects the fixture's
  // error, although the world is absent too.
  const Case cases[] = {
      {"physics_world_gravity", {Num(0), Num(10)}, kNoWorld, std::nullopt},
      {"physics_pause_enable", {Num(1)}, std::string("physics_pause_enable() ") + kNoWorld, std::nullopt},
      {"physics_fixture_set_circle_shape", {Num(f), Num(4)}, kNoWorld, std::nullopt},
      {"physics_fixture_set_density", {Num(f + 100), Num(1)}, "The physics fixture does not exist", std::nullopt},
      {"physics_fixture_bind", {Num(f), Num(-1)}, "Cannot bind a fixture if no physics world exists for the current room", -1},
      {"physics_remove_fixture", {Num(-3), Num(0)}, kNoWorld, -1},
      {"physics_joint_delete", {Num(0)}, kNoWorld, std::nullopt},
      {"physics_particle_create", {Num(0), Num(1), Num(1), Num(0), Num(0), Num(0), Num(1), Num(0)},
       std::string("physics_particle_create() ") + kNoWorld, -1},
      {"physics_particle_count", {}, std::string("physics_particle_count() ") + kNoWorld, -1},
      {"physics_particle_get_data", {Num(buffer), Num(31)}, std::string("physics_particle_data() ") + kNoWorld, -1},
      {"physics_particle_get_radius", {}, std::string("physics_particle_radius() ") + kNoWorld, -1},
      {"physics_particle_draw", {Num(0), Num(0), Num(0), Num(0)}, std::string("physics_particles_draw() ") + kNoWorld,
       std::nullopt},
      {"physics_particle_group_end", {}, std::string("physics_particle_group_end() ") + kNoWorld, -1},
      {"physics_particle_group_get_angle", {Num(0)}, std::string("physics_particle_group_get_angle() ") + kNoWorld, -1},
      {"physics_raycast", {Num(0), Num(0), Num(1), Num(1), Num(-3)}, std::string("physics_raycast() ") + kNoWorld,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raised().clear();
    std::vector<RValue> args = c.args;
    EXPECT_EQ(Call(c.name, args), c.result);
    EXPECT_EQ(LastError(), c.error);
    // LastError sees just the newest message, so the count is what catches a second one raised
    // before it.
    EXPECT_EQ(Raised().size(), 1u);
  }
  // With no current room the message changes. The room is put back straight after the check.
  Room_Table().current = nullptr;
  Raised().clear();
  Call("physics_world_gravity", {Num(0), Num(10)});
  EXPECT_EQ(LastError(), "No room is available to create a physics world for");
  Room_Table().current = &room;
  Buffer_Free(buffer);
}

// A game speed past the integer range reaches the world as the processor's
// INT32_MIN, never as an out-of-range conversion (the sanitizer build checks).
TEST_F(BuiltinsTest, AWorldMadeAtAGameSpeedPastTheIntegerRangeStillExists) {
  // Both signs are tried. The speed is set back to 0 as soon as the world is made, before the
  // check, so the extreme value does not reach later code.
  for (double far : {1e300, -1e300}) {
    FrameRateTimer::SetFramesPerSecond(far);
    Call("physics_world_create", {Num(0.1)});
    FrameRateTimer::SetFramesPerSecond(0);
    EXPECT_NE(World(), nullptr) << far;
  }
}

TEST_F(BuiltinsTest, BodyBuiltinsNeedSelfsBody) {
  // The world exists, so the errors below can come only from the instance having no body.
  MakeWorld();
  CInstance* plain = Create(0);
  struct Case {
    const char* name;
    std::vector<RValue> args;
    std::optional<double> result;
  };
  // The getters write -1, the friction setter writes 0, and the force, torque and overlap calls
  // write nothing.
  const Case cases[] = {
      {"physics_get_density", {Num(0)}, -1},
      {"physics_get_friction", {Num(0)}, -1},
      {"physics_set_friction", {Num(0), Num(1)}, 0},
      {"physics_apply_force", {Num(0), Num(0), Num(1), Num(1)}, std::nullopt},
      {"physics_apply_torque", {Num(1)}, std::nullopt},
      {"physics_test_overlap", {Num(0), Num(0), Num(0), Num(-3)}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raised().clear();
    EXPECT_EQ(Call(c.name, c.args, plain), c.result);
    EXPECT_EQ(LastError(), "The instance does not have an associated physics representation");
  }
}

TEST_F(BuiltinsTest, BindReachesEveryInstanceOfTheTargetInPixels) {
  MakeWorld();
  // The first bind runs before an instance of object 2 exists and must give -1 without raising an
  // error, which the check on Raised further down confirms.
  const int32_t f = Template(8);
  EXPECT_EQ(Call("physics_fixture_bind", {Num(f), Num(2)}), -1);  // obj_none has no instances
  CInstance* a[3] = {Create(0, 100, 50), Create(0, 200, 50), Create(0, 300, 50)};
  CInstance* b = Create(1, 0, 0);
  // The caller is an instance of another object. It must not get a body just for being self, which
  // is checked after the loop.
  EXPECT_EQ(Call("physics_fixture_bind", {Num(f), Num(0)}, b), 0);
  for (CInstance* i : a) {
    ASSERT_NE(BodyOf(i), nullptr);
    // Instances stand in pixels and bodies in metres, so the expected place is the instance's x
    // times the scale.
    EXPECT_NEAR(BodyOf(i)->GetPosition().x, i->x * phystest::kScale, 1e-5);
  }
  EXPECT_EQ(BodyOf(b), nullptr);
  // -2 names self for the bind built-ins.
  EXPECT_EQ(Call("physics_fixture_bind_ext", {Num(f), Num(-2), Num(4), Num(0)}, b), 0);
  EXPECT_NE(BodyOf(b), nullptr);
  // The fixture's material, read back through self.
  EXPECT_EQ(Call("physics_get_density", {Num(0)}, a[0]), 1);
  // Removal from instances that have no body: -1, no error.
  Create(2, 0, 0);
  EXPECT_EQ(Call("physics_remove_fixture", {Num(2), Num(0)}), -1);
  // The same call on object 0, whose instances were bound above, gives 1.
  EXPECT_EQ(Call("physics_remove_fixture", {Num(0), Num(0)}), 1);
  EXPECT_TRUE(Raised().empty()) << LastError();
  // A point past the polygon limit.
  const int32_t poly = static_cast<int32_t>(*Call("physics_fixture_create", {}));
  Call("physics_fixture_set_polygon_shape", {Num(poly)});
  // k runs from 0 to 32, which makes 33 points, one more than the message allows. They lie on a
  // parabola, so no three of them are in a line.
  for (int k = 0; k < 33; ++k) Call("physics_fixture_add_point", {Num(poly), Num(k), Num(k * k)});
  EXPECT_EQ(LastError(), "The fixture must be a polygon shape, convex, ordered clockwise and have no more than 32 points");
}

TEST_F(BuiltinsTest, JointCreatorsCheckInstancesBodiesJointsThenTheWorld) {
  MakeWorld();
  CInstance* a = Create(0, 0, 0);
  CInstance* b = Create(0, 50, 0);
  const RValue A = Num(a->id), B = Num(b->id);
  // Varies just the two instances; the other nine arguments stay 0.
  auto revolute = [&](RValue first, RValue second) {
    return Call("physics_joint_revolute_create",
                {first, second, Num(0), Num(0), Num(0), Num(0), Num(0), Num(0), Num(0), Num(0), Num(0)});
  };
  Raised().clear();
  // Instance a has no body yet either, so getting the instance error shows that instances are
  // looked up before bodies are checked.
  EXPECT_EQ(revolute(A, Num(100003)), -1);
  EXPECT_EQ(LastError(), "Unable to find instance: 100003");
  // Both instances exist now, so the check for bodies is the next to fail.
  EXPECT_EQ(revolute(A, B), -1);
  EXPECT_EQ(LastError(), "physics_joint_revolute_create: An instance does not have an associated physics representation");
  EXPECT_EQ(Call("physics_joint_rope_create", {A, B, Num(0), Num(0), Num(0), Num(0), Num(10), Num(0)}), -1);
  EXPECT_EQ(LastError(), "physics_rope_distance_create: An instance does not have an associated physics representation");

  // Binding by instance id gives both a body, which lets the gear call below get as far as its
  // joint ids, 999 and 998, which name no joint.
  const int32_t f = Template(4);
  Call("physics_fixture_bind", {Num(f), Num(a->id)});
  Call("physics_fixture_bind", {Num(f), Num(b->id)});
  Raised().clear();
  EXPECT_EQ(Call("physics_joint_gear_create", {A, B, Num(999), Num(998), Num(1)}), -1);
  EXPECT_EQ(LastError(), "A joint does not exist");
  // An object index names the first instance of the object.
  const std::optional<double> joint = revolute(Num(0), B);
  // An assert, because the lines below dereference the result.
  ASSERT_TRUE(joint.has_value());
  // Failed creators give -1, so an id of 0 or more means the joint was made.
  EXPECT_GE(*joint, 0);
  EXPECT_EQ(Call("physics_joint_get_value", {Num(*joint), Num(0)}).has_value(), true);
  Raised().clear();
  // Fifty past the one joint made here, so the id names none.
  Call("physics_joint_enable_motor", {Num(*joint + 50), Num(1)});
  EXPECT_EQ(LastError(), "A joint does not exist");

  // Without a world, instances without bodies report the missing world.
  CInstance* c = Create(1, 0, 0);
  // Instances without bodies got the body error while the world stood. With the world gone the
  // same kind of call must name the world instead.
  Physics_DestroyRoomWorld(&room);
  Raised().clear();
  EXPECT_EQ(revolute(Num(c->id), Num(c->id)), -1);
  EXPECT_EQ(LastError(), kNoWorld);
}

TEST_F(BuiltinsTest, ParticleBuiltinsWorkInPixelsAndDegrees) {
  MakeWorld(10.0f);
  // Reads the solver directly, in metres, to check the conversions made by the built-ins. Ten
  // pixels are one metre in this world.
  CParticleSolver& solver = World()->Particles();
  Call("physics_particle_set_radius", {Num(10)});
  EXPECT_FLOAT_EQ(solver.Radius(), 1.0f);
  EXPECT_NEAR(*Call("physics_particle_get_radius", {}), 10.0, 1e-4);

  // Particle 0 goes in at x 100 with speed 10, in pixels, and must be held as 10 metres and 1
  // metre a second. Red is the low byte of the colour, and alpha 0.5 becomes 127, as 127.5 loses
  // its fraction.
  EXPECT_EQ(Call("physics_particle_create",
                 {Num(0), Num(100), Num(50), Num(10), Num(0), Num(0x0000FF), Num(0.5), Num(7)}),
            0);
  EXPECT_NEAR(solver.Positions()[0].x, 10.0f, 1e-5);
  EXPECT_NEAR(solver.Velocities()[0].x, 1.0f, 1e-5);
  EXPECT_EQ(solver.Colours()[0].r, 255);
  EXPECT_EQ(solver.Colours()[0].a, 127);

  // A box of (0, 0) half extents is 1 pixel each way: one lattice point.
  Call("physics_particle_group_begin", {Num(0), Num(0), Num(300), Num(200), Num(30), Num(0), Num(0), Num(0), Num(0),
                                        Num(1), Num(1), Num(3)});
  Call("physics_particle_group_box", {Num(0), Num(0)});
  EXPECT_EQ(Call("physics_particle_group_end", {}), 0);
  EXPECT_EQ(Call("physics_particle_group_count", {Num(0)}), 1);
  EXPECT_NEAR(*Call("physics_particle_group_get_x", {Num(0)}), 300.0, 1e-3);
  // The placement angle went in as 30 and reads back with its sign turned.
  EXPECT_NEAR(*Call("physics_particle_group_get_angle", {Num(0)}), -30.0, 1e-3);
  EXPECT_EQ(Call("physics_particle_group_count", {Num(5)}), 0);  // no such slot
  // The loose particle and the one in the group.
  EXPECT_EQ(Call("physics_particle_count", {}), 2);

  // Made with 8 bytes, fewer than the first read needs. Mask 0x1F takes 28 bytes a particle, so
  // two give 56; bit 0x2 alone takes 8 and bit 0x10 takes 4.
  const int32_t buffer = Buffer_Create(8, 1, 1);
  EXPECT_EQ(Call("physics_particle_get_data", {Num(buffer), Num(0x1F)}), 56);
  EXPECT_EQ(Call("physics_particle_get_data_particle", {Num(1), Num(buffer), Num(0x2)}), 8);
  EXPECT_EQ(Call("physics_particle_group_get_data", {Num(0), Num(buffer), Num(0x10)}), 4);
  Raised().clear();
  EXPECT_EQ(Call("physics_particle_get_data", {Num(buffer + 40), Num(0x1F)}), -1);
  EXPECT_EQ(LastError(), "Illegal Buffer Index");
  Buffer_Free(buffer);

  // Polygon groups need three distinct points.
  Call("physics_particle_group_polygon", {Num(0)});
  Call("physics_particle_group_add_point", {Num(0), Num(0)});
  Call("physics_particle_group_add_point", {Num(10), Num(0)});
  Raised().clear();
  // Just two points were added, so the group is refused with -1 and a single error.
  EXPECT_EQ(Call("physics_particle_group_end", {}), -1);
  EXPECT_EQ(Raised().size(), 1u);

  // Region deletion by list: a missing list is an error, a list deletes at the next step.
  Raised().clear();
  Call("physics_particle_delete_region_poly", {Num(12345)});
  EXPECT_EQ(LastError(), "Data structure with index does not exist.");
  const int32_t list = DsList_CreateIndex();
  // Pairs of x and y: a rectangle from (80, 40) to (120, 60) around the loose particle placed at
  // (100, 50). The ninth number has no partner and must not spoil the region.
  for (double v : {80.0, 40.0, 120.0, 40.0, 120.0, 60.0, 80.0, 60.0, 999.0}) {
    RValue n = Num(v);
    DsList_Get(list)->Add(&n);
  }
  Call("physics_particle_delete_region_poly", {Num(list)});
  Frames(1);
  // Particle 0 is gone. The group's particle came after it in the buffers and lies outside the
  // region, so the group must still count 1.
  EXPECT_EQ(Call("physics_particle_count", {}), 1);
  EXPECT_EQ(Call("physics_particle_group_count", {Num(0)}), 1);
}

// A rigid group's position and angle reads follow its body, and its spin
// reads back in the degrees a second it was given (turning the way a placed
// angle reads, which is negated on the way in).
TEST_F(BuiltinsTest, ARigidGroupsReadsFollowItsMoveAndTurnInPixelsAndDegrees) {
  MakeWorld();
  Call("physics_particle_set_radius", {Num(2)});
  // Rigid (group flag 2), at (300, 200) and 30 degrees, moving 60 pixels and
  // turning 90 degrees a second.
  Call("physics_particle_group_begin", {Num(0), Num(2), Num(300), Num(200), Num(30), Num(60), Num(0), Num(90), Num(0),
                                        Num(1), Num(1), Num(0)});
  Call("physics_particle_group_box", {Num(25), Num(15)});
  // The reads below all depend on group 0, so the test stops here if it was not made.
  ASSERT_EQ(Call("physics_particle_group_end", {}), 0);
  // Completes the getter's name from its last part and reads group 0; it needs a getter that
  // writes a result.
  auto read = [this](const std::string& what) {
    return *Call(("physics_particle_group_get_" + what).c_str(), {Num(0)});
  };
  EXPECT_NEAR(read("ang_vel"), 90.0, 0.01);
  // (The lattice's centre lies off the placement, so it moves at the spin's
  // velocity there on top of the group's.)
  const double cx = read("centre_x"), cy = read("centre_y"), vx = read("vel_x"), vy = read("vel_y");
  // The placement's offset from the centre, kept for the last two checks. A quarter turn takes
  // (dx, dy) to (-dy, dx), so (3, 1) would become (-1, 3).
  const double dx = read("x") - cx, dy = read("y") - cy;
  Frames(60);  // one second
  // The angle starts at -30 and gains 90 in the second, ending near 60.
  EXPECT_NEAR(read("angle"), -30.0 + 90.0, 0.5);
  EXPECT_NEAR(read("ang_vel"), 90.0, 0.5);
  // Spin does not bend the path of the centre: its velocity holds, and it moves by one second's
  // worth of that velocity.
  EXPECT_NEAR(read("vel_x"), vx, 0.1);
  EXPECT_NEAR(read("vel_y"), vy, 0.1);
  EXPECT_NEAR(read("centre_x"), cx + vx, 0.5);
  EXPECT_NEAR(read("centre_y"), cy + vy, 0.5);
  // The placement turned a quarter about the centre with the body.
  EXPECT_NEAR(read("x"), read("centre_x") - dy, 0.5);
  EXPECT_NEAR(read("y"), read("centre_y") + dx, 0.5);
}

TEST_F(BuiltinsTest, DebugChecksTurnBadParticleIndicesIntoErrors) {
  MakeWorld();
  Raised().clear();
  // The solver is empty, so particle 3 and groups 0 and 1 do not exist. With the checks off both
  // calls must pass without an error.
  Call("physics_particle_delete", {Num(3)});
  Call("physics_particle_group_join", {Num(0), Num(1)});
  EXPECT_TRUE(Raised().empty());
  Call("physics_debug", {Num(1)});
  Call("physics_particle_delete", {Num(3)});
  EXPECT_EQ(Raised().size(), 1u);
  Call("physics_debug", {Num(0)});
  // The error list was not cleared, so a count still at 1 means that this bad index, with the
  // checks off again, added nothing.
  Call("physics_particle_set_flags", {Num(-1), Num(4)});
  EXPECT_EQ(Raised().size(), 1u);
}

}  // namespace
