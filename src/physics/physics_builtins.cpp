// The physics built-ins: argument reading, unit conversion, the checks, and
// one routine call each.
#include "physics/physics_builtins.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/arg_getters.h"
#include "core/error.h"
#include "core/function_table.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/ref_kind.h"
#include "core/runner_state.h"
#include "core/rvalue.h"
#include "core/x86_math.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_list.h"
#include "corelib/ds_map.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "objects/instance_builtins.h"
#include "objects/object_class.h"
#include "physics/physics_fixture.h"
#include "physics/physics_joint.h"
#include "physics/physics_object.h"
#include "physics/physics_particle_draw.h"
#include "physics/physics_particles.h"
#include "physics/physics_query.h"
#include "physics/physics_world.h"
#include "rooms/room.h"

// Common signature and silencer for the built-ins. Each routine is stored in kTable as a
// BuiltinRoutine, so this parameter list has to match that type. PHYS_UNUSED casts every parameter
// to void in one comma expression, which lets a routine ignore some of them without
// unused-parameter warnings.
#define PHYS_ARGS RValue &result, CInstance *self, CInstance *other, int32_t argc, RValue *args
#define PHYS_UNUSED (void)result, (void)self, (void)other, (void)argc, (void)args

namespace {

// The joint limits and particle group built-ins take angles in degrees, while the physics side
// works in radians. The two factors are inverses of each other: 180 degrees gives kPhysicsPi, and
// kPhysicsPi gives 180 degrees back.
constexpr float kDegToRad = kPhysicsPi / 180.0f;
constexpr float kRadToDeg = 180.0f / kPhysicsPi;
// Object indices lie below this; joint instance arguments at or above it are ids.
constexpr int32_t kFirstInstanceId = 100000;

// These texts are passed as "%s" arguments and never as the format itself. kNoWorld carries no
// built-in name because ParticleWorld puts one in front of it.
const char* const kNoWorld = "The current room does not have a physics world representation";
const char* const kNoRoom = "No room is available to create a physics world for";
const char* const kNoBody = "The instance does not have an associated physics representation";
const char* const kNoFixture = "The physics fixture does not exist";
const char* const kNoJoint = "A joint does not exist";

// Frees what the result held before it becomes a number, so the call can be repeated on one
// result. Many built-ins rely on this: they write a failure value such as -1 first, then overwrite
// it once the work has succeeded.
void SetReal(RValue& result, double d) {
  RValue_Free(&result);
  RValue_SetReal(&result, d);
}

// The current world, or null after the error (text given, or the plain one).
CPhysicsWorld* WorldOr(const char* text = kNoWorld) {
  CPhysicsWorld* world = Physics_CurrentWorld();
  if (world == nullptr) Error_Raise("%s", text);
  return world;
}

// The world of a particle built-in: the error names the built-in.
CPhysicsWorld* ParticleWorld(const char* name) {
  // Same null contract as WorldOr: the error is raised and null comes back, so every caller tests
  // the pointer before reading scale or the particles.
  CPhysicsWorld* world = Physics_CurrentWorld();
  if (world == nullptr) Error_Raise("%s() %s", name, kNoWorld);
  return world;
}

// Looks up the fixture template whose id is in the given argument. Null comes back after the
// error, and callers test for it, so nothing here depends on Error_Raise leaving the routine.
CPhysicsFixture* FixtureArg(RValue* args, int32_t index) {
  CPhysicsFixture* f = CPhysicsFixture::Find(Arg_GetInt32(args, index));
  if (f == nullptr) Error_Raise("%s", kNoFixture);
  return f;
}

// Gives the body owned by the calling instance. A missing instance and an instance without a body
// end in the same error and a null result.
CPhysicsObject* SelfBody(CInstance* self) {
  if (self == nullptr || self->physicsObject == nullptr) {
    Error_Raise("%s", kNoBody);
    return nullptr;
  }
  return self->physicsObject;
}

// Self's body and the world, in that order of checks.
bool BodyAndWorld(CInstance* self, CPhysicsObject** object, CPhysicsWorld** world) {
  *object = SelfBody(self);
  // Stops before the world is looked up, so a missing body raises just its own error. When the
  // function gives true, both out pointers are set and non-null.
  if (*object == nullptr) return false;
  *world = WorldOr();
  return *world != nullptr;
}

// Every live instance of a bind, remove or overlap target.
template <typename Visit>
void ForTargets(int32_t target, CInstance* self, CInstance* other, Visit&& visit) {
  // The iterator resolves the target against self and other, so which instance is passed as other
  // decides what -2 means to the caller.
  WithIterator it;
  it.Begin(target, self, other, false);
  // The iterator advances only after the visit has returned, and Current is read again on each
  // round.
  for (QZObjectBase* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
    CInstance* i = WithIterator_Instance(o);
    // The null test comes first because the flags are read through the pointer. Instances with any
    // kInstFlagsGone bit set are passed over, so a visitor doesn't have to check for them.
    if (i == nullptr || (i->instFlags & kInstFlagsGone) != 0) continue;
    visit(i);
  }
}

// Splits a packed colour with red in the low byte: 0x8040FF gives r 255, g 64 and b 128. Bits
// above the lowest 24 are ignored, since alpha comes separately.
ParticleColour ColourBytes(uint32_t colour, float alpha) {
  ParticleColour c;
  c.r = static_cast<uint8_t>(colour & 0xFF);
  c.g = static_cast<uint8_t>((colour >> 8) & 0xFF);
  c.b = static_cast<uint8_t>((colour >> 16) & 0xFF);
  const float a = alpha * 255.0f;
  // Converting a float outside the range of uint8_t is undefined, so the ends are settled before
  // the cast. NaN fails a == a and gives 0, as does anything at or below zero; 255 and up gives
  // 255. An alpha of 0.5 becomes 127.5 and is cut to 127.
  c.a = !(a == a) || a <= 0.0f ? 0 : a >= 255.0f ? 255 : static_cast<uint8_t>(a);
  return c;
}

// A negative handle is never passed to Buffer_Get. It ends in the same error as a handle that has
// no buffer behind it, and the caller receives null.
IBuffer* BufferArg(RValue* args, int32_t index) {
  const int32_t i = Arg_GetHandle(args, index, kRefBuffer, false);
  IBuffer* buffer = i >= 0 ? Buffer_Get(i) : nullptr;
  if (buffer == nullptr) Error_Raise("Illegal Buffer Index");
  return buffer;
}

// ===========================================================================
// World and debug
// ===========================================================================

void F_WorldCreate(PHYS_ARGS) {
  PHYS_UNUSED;
  // The frame rate is read at this moment and handed over as an integer. This call does not follow
  // later changes of the frame rate.
  Physics_WorldCreate(Arg_GetFloat(args, 0), Real_ToInt32Trunc(FrameRateTimer::GetFramesPerSecond()));
}

// Checks for a room before checking for a world, so that having no room at all is reported with
// its own text. The setters for gravity, update speed and iterations go through here.
CPhysicsWorld* RoomWorld() {
  if (Room_CurrentRoom() == nullptr) {
    Error_Raise("%s", kNoRoom);
    return nullptr;
  }
  return WorldOr();
}

void F_WorldGravity(PHYS_ARGS) {
  PHYS_UNUSED;
  if (CPhysicsWorld* w = RoomWorld()) w->SetGravity(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1));
}

void F_WorldUpdateSpeed(PHYS_ARGS) {
  PHYS_UNUSED;
  if (CPhysicsWorld* w = RoomWorld()) w->updateSpeed = Arg_GetInt32(args, 0);
}

void F_WorldUpdateIterations(PHYS_ARGS) {
  PHYS_UNUSED;
  if (CPhysicsWorld* w = RoomWorld()) w->iterations = Arg_GetInt32(args, 0);
}

void F_WorldDrawDebug(PHYS_ARGS) {
  PHYS_UNUSED;
  if (CPhysicsWorld* w = WorldOr()) w->DrawDebug(Arg_GetUint32(args, 0));
}

void F_PauseEnable(PHYS_ARGS) {
  PHYS_UNUSED;
  // The text is spelled out with the built-in's name because WorldOr prints it as given and adds
  // nothing.
  if (CPhysicsWorld* w = WorldOr("physics_pause_enable() The current room does not have a physics world representation"))
    w->paused = Arg_GetBool(args, 0);
}

// This switch needs no world, so it can be set before one has been created.
void F_Debug(PHYS_ARGS) {
  PHYS_UNUSED;
  Physics_SetDebugChecks(Arg_GetBool(args, 0));
}

// ===========================================================================
// Fixture templates
// ===========================================================================

void F_FixtureCreate(PHYS_ARGS) {
  PHYS_UNUSED;
  // The id returned here is what scripts pass back as the first argument of the fixture built-ins,
  // where FixtureArg turns it into the template again. No world is needed to make a template.
  SetReal(result, CPhysicsFixture::Create()->id);
}

// Generates one template setter. The variadic part is the body: it may hold commas and several
// statements, it sees f and args, and a return inside it leaves the generated routine. By then f
// is known to be non-null.
#define FIXTURE_FN(Fn, ...)                       \
  void Fn(PHYS_ARGS) {                            \
    PHYS_UNUSED;                                  \
    CPhysicsFixture* f = FixtureArg(args, 0);     \
    if (f == nullptr) return;                     \
    __VA_ARGS__;                                  \
  }

// Density, friction, damping and the like are passed on as given. The shapes and points are
// lengths, so those entries fetch the world first and multiply by its scale: with a scale of 0.1,
// a radius of 32 reaches SetCircleShape as 3.2. They therefore fail without a world, while the
// plain setters do not.
FIXTURE_FN(F_FixtureSetKinematic, f->SetKinematic())
FIXTURE_FN(F_FixtureSetAwake, f->SetAwake(Arg_GetBool(args, 1)))
FIXTURE_FN(F_FixtureSetDensity, f->SetDensity(Arg_GetFloat(args, 1)))
FIXTURE_FN(F_FixtureSetRestitution, f->SetRestitution(Arg_GetFloat(args, 1)))
FIXTURE_FN(F_FixtureSetFriction, f->SetFriction(Arg_GetFloat(args, 1)))
FIXTURE_FN(F_FixtureSetCollisionGroup, f->SetCollisionGroup(Arg_GetInt32(args, 1)))
FIXTURE_FN(F_FixtureSetSensor, f->SetSensor(Arg_GetBool(args, 1)))
FIXTURE_FN(F_FixtureSetLinearDamping, f->SetLinearDamping(Arg_GetFloat(args, 1)))
FIXTURE_FN(F_FixtureSetAngularDamping, f->SetAngularDamping(Arg_GetFloat(args, 1)))
FIXTURE_FN(F_FixtureSetPolygonShape, f->SetPolygonShape())
FIXTURE_FN(F_FixtureSetChainShape, f->SetChainShape(Arg_GetBool(args, 1)))
FIXTURE_FN(F_FixtureSetCircleShape, CPhysicsWorld* w = WorldOr(); if (w == nullptr) return;
           f->SetCircleShape(Arg_GetFloat(args, 1) * w->scale))
FIXTURE_FN(F_FixtureSetBoxShape, CPhysicsWorld* w = WorldOr(); if (w == nullptr) return;
           f->SetBoxShape(Arg_GetFloat(args, 1) * w->scale, Arg_GetFloat(args, 2) * w->scale))
FIXTURE_FN(F_FixtureSetEdgeShape, CPhysicsWorld* w = WorldOr(); if (w == nullptr) return; const float s = w->scale;
           f->SetEdgeShape(Arg_GetFloat(args, 1) * s, Arg_GetFloat(args, 2) * s, Arg_GetFloat(args, 3) * s,
                           Arg_GetFloat(args, 4) * s))
FIXTURE_FN(F_FixtureAddPoint, CPhysicsWorld* w = WorldOr(); if (w == nullptr) return;
           if (!f->AddPoint(Arg_GetFloat(args, 1) * w->scale, Arg_GetFloat(args, 2) * w->scale))
               Error_Raise("The fixture must be a polygon shape, convex, ordered clockwise and have no more than 32 "
                           "points"))
#undef FIXTURE_FN

// The bind built-ins name self for other, so -2 is self too.
void Bind(RValue& result, CInstance* self, RValue* args, float dx, float dy) {
  // The -1 is in place before any check, so each early return below reports failure.
  SetReal(result, -1);
  CPhysicsFixture* f = FixtureArg(args, 0);
  if (f == nullptr) return;
  // The fixture is checked before the world, so a bad fixture id is the error reported when both
  // are missing.
  CPhysicsWorld* world = WorldOr("Cannot bind a fixture if no physics world exists for the current room");
  if (world == nullptr) return;
  int32_t id = -1;
  bool any = false;
  // One call can bind the template to many instances, for example when the target is an object
  // index. Each bind overwrites id, so the script gets the id from the last instance visited. The
  // offsets go to BindFixture without being scaled here.
  ForTargets(Arg_GetInt32(args, 1), self, self, [&](CInstance* i) {
    id = world->BindFixture(f, i, dx, dy, false);
    any = true;
  });
  // With no live target the loop never runs and the earlier -1 stands.
  if (any) SetReal(result, id);
}

void F_FixtureBind(PHYS_ARGS) {
  PHYS_UNUSED;
  Bind(result, self, args, 0.0f, 0.0f);
}

void F_FixtureBindExt(PHYS_ARGS) {
  PHYS_UNUSED;
  // The two offsets are read as call arguments, so before Bind checks the fixture or the world.
  Bind(result, self, args, Arg_GetFloat(args, 2), Arg_GetFloat(args, 3));
}

void F_FixtureDelete(PHYS_ARGS) {
  PHYS_UNUSED;
  CPhysicsFixture::Delete(Arg_GetInt32(args, 0));
}

// ===========================================================================
// Bodies of instances
// ===========================================================================

// A force or impulse at a point: the point scaled, the amounts as given.
#define BODY_POINT_FN(Fn, Method)                                                                      \
  void Fn(PHYS_ARGS) {                                                                                 \
    PHYS_UNUSED;                                                                                       \
    CPhysicsObject* o;                                                                                 \
    CPhysicsWorld* w;                                                                                  \
    if (!BodyAndWorld(self, &o, &w)) return;                                                           \
    o->Method(Arg_GetFloat(args, 0) * w->scale, Arg_GetFloat(args, 1) * w->scale, Arg_GetFloat(args, 2), \
              Arg_GetFloat(args, 3));                                                                  \
  }
// Only the first two arguments are lengths. With a scale of 0.1, the point (100, 50) is passed on
// as (10, 5), while a force of (3, 4) stays (3, 4).
BODY_POINT_FN(F_ApplyForce, ApplyForce)
BODY_POINT_FN(F_ApplyImpulse, ApplyImpulse)
BODY_POINT_FN(F_ApplyLocalForce, ApplyLocalForce)
BODY_POINT_FN(F_ApplyLocalImpulse, ApplyLocalImpulse)
#undef BODY_POINT_FN

void F_ApplyAngularImpulse(PHYS_ARGS) {
  PHYS_UNUSED;
  CPhysicsObject* o;
  CPhysicsWorld* w;
  // The amount isn't scaled, but a current world is still required: BodyAndWorld raises the error
  // when there is none.
  if (BodyAndWorld(self, &o, &w)) o->ApplyAngularImpulse(Arg_GetFloat(args, 0));
}

void F_ApplyTorque(PHYS_ARGS) {
  PHYS_UNUSED;
  // Needs only the body, since nothing here is converted with the world's scale.
  if (CPhysicsObject* o = SelfBody(self)) o->ApplyTorque(Arg_GetFloat(args, 0));
}

void F_MassProperties(PHYS_ARGS) {
  PHYS_UNUSED;
  CPhysicsObject* o;
  CPhysicsWorld* w;
  if (!BodyAndWorld(self, &o, &w)) return;
  // The middle two arguments are lengths and are scaled to world units. The first and last go to
  // SetMassData unchanged.
  o->SetMassData(Arg_GetFloat(args, 0), Arg_GetFloat(args, 1) * w->scale, Arg_GetFloat(args, 2) * w->scale,
                 Arg_GetFloat(args, 3));
}

void F_DrawDebug(PHYS_ARGS) {
  PHYS_UNUSED;
  if (WorldOr() == nullptr) return;
  // An instance without a body is simply not drawn. SelfBody is avoided here because it would
  // raise an error in that case.
  if (self != nullptr && self->physicsObject != nullptr) Physics_DrawObjectDebug(self->physicsObject);
}

void F_RemoveFixture(PHYS_ARGS) {
  PHYS_UNUSED;
  // The result stays -1 when no live target with a body is found, which keeps that case apart from
  // the 0 of a body that had no such fixture removed.
  SetReal(result, -1);
  if (WorldOr() == nullptr) return;
  const int32_t id = Arg_GetInt32(args, 1);
  // The result is rewritten for every target with a body, so it reflects the last one: if the
  // first body loses the fixture and the second has none to lose, the script sees 0.
  ForTargets(Arg_GetInt32(args, 0), self, other, [&](CInstance* i) {
    if (i->physicsObject != nullptr) SetReal(result, i->physicsObject->RemoveFixture(id) ? 1 : 0);
  });
}

// Generates a read of one property from a fixture bound to self's body. Argument 0 is the id of
// the bound fixture, not of a template, and -1 remains as the result when self has no body.
#define FIXTURE_GET_FN(Fn, Method)                                   \
  void Fn(PHYS_ARGS) {                                                \
    PHYS_UNUSED;                                                      \
    SetReal(result, -1);                                              \
    if (CPhysicsObject* o = SelfBody(self)) SetReal(result, o->Method(Arg_GetInt32(args, 0))); \
  }
// These read the values held by the body, so the template setters above are not involved. Nothing
// is scaled on the way out.
FIXTURE_GET_FN(F_GetFriction, GetFriction)
FIXTURE_GET_FN(F_GetDensity, GetDensity)
FIXTURE_GET_FN(F_GetRestitution, GetRestitution)
#undef FIXTURE_GET_FN

#define FIXTURE_SET_FN(Fn, Method)                                                    \
  void Fn(PHYS_ARGS) {                                                                \
    PHYS_UNUSED;                                                                      \
    SetReal(result, 0);                                                               \
    if (CPhysicsObject* o = SelfBody(self)) o->Method(Arg_GetInt32(args, 0), Arg_GetFloat(args, 1)); \
  }
FIXTURE_SET_FN(F_SetFriction, SetFriction)
FIXTURE_SET_FN(F_SetDensity, SetDensity)
FIXTURE_SET_FN(F_SetRestitution, SetRestitution)
#undef FIXTURE_SET_FN

// ===========================================================================
// Joints
// ===========================================================================

// The creators' shared instance checks, in order; false after the error.
bool JointBodies(CInstance* self, CInstance* other, RValue* args, const char* noBodyText,
                           CPhysicsObject** a, CPhysicsObject** b) {
  CInstance* ia = nullptr;
  CInstance* ib = nullptr;
  // Resolves arguments 0 and 1 in order and stops at the first that fails, so the error quotes
  // that value. Bodies are looked at only after both instances have been found.
  for (int32_t k = 0; k < 2; ++k) {
    const int32_t value = Arg_GetInt32(args, k);
    CInstance* found = Physics_FindInstance(value, self, other);
    if (found == nullptr) {
      Error_Raise("Unable to find instance: %d", value);
      return false;
    }
    (k == 0 ? ia : ib) = found;
  }
  *a = ia->physicsObject;
  *b = ib->physicsObject;
  // Either body missing fails the joint. The text depends on the world: without one, the lack of a
  // world is named as the cause, and otherwise the creator's own text is used. Two bodies without
  // a world pass this test, so callers still check the world afterwards.
  if (*a == nullptr || *b == nullptr) {
    Error_Raise("%s", Physics_CurrentWorld() != nullptr ? noBodyText : kNoWorld);
    return false;
  }
  return true;
}

// Generates one joint creator. The variadic part is the creating call; it sees the world as w, the
// bodies as a and b, and the shorthands F and B, which read argument i as a float or a bool.
// Indices start at 2 because 0 and 1 are the instances. The result is -1 until the creator has
// returned a value.
#define JOINT_FN(Fn, Text, ...)                                            \
  void Fn(PHYS_ARGS) {                                                    \
    PHYS_UNUSED;                                                          \
    SetReal(result, -1);                                                  \
    CPhysicsObject* a = nullptr;                                          \
    CPhysicsObject* b = nullptr;                                          \
    if (!JointBodies(self, other, args, Text, &a, &b)) return;            \
    CPhysicsWorld* w = WorldOr();                                         \
    if (w == nullptr) return;                                             \
    auto F = [args](int32_t i) { return Arg_GetFloat(args, i); };         \
    auto B = [args](int32_t i) { return Arg_GetBool(args, i); };          \
    (void)F, (void)B;                                                     \
    SetReal(result, __VA_ARGS__);                                         \
  }

// Conversion differs from joint to joint, so check each line before changing one. Revolute limits
// go from degrees to radians here: 90 becomes about 1.571. The pulley's arguments 6 to 9 are
// multiplied by the scale. The remaining values, including the anchor-like arguments 2 and 3, are
// passed to the creators unconverted.
JOINT_FN(F_JointDistance, "physics_joint_distance_create: An instance does not have an associated physics representation",
         Physics_CreateDistanceJoint(w, a, b, F(2), F(3), F(4), F(5), B(6)))
JOINT_FN(F_JointRope, "physics_rope_distance_create: An instance does not have an associated physics representation",
         Physics_CreateRopeJoint(w, a, b, F(2), F(3), F(4), F(5), F(6), B(7)))
JOINT_FN(F_JointRevolute, "physics_joint_revolute_create: An instance does not have an associated physics representation",
         Physics_CreateRevoluteJoint(w, a, b, F(2), F(3), F(4) * kDegToRad, F(5) * kDegToRad, B(6), F(7), F(8), B(9),
                                     B(10)))
JOINT_FN(F_JointPrismatic,
         "physics_joint_prismatic_create: An instance does not have an associated physics representation",
         Physics_CreatePrismaticJoint(w, a, b, F(2), F(3), F(4), F(5), F(6), F(7), B(8), F(9), F(10), B(11), B(12)))
JOINT_FN(F_JointPulley, "physics_joint_pulley_create: An instance does not have an associated physics representation",
         Physics_CreatePulleyJoint(w, a, b, F(2), F(3), F(4), F(5), F(6) * w->scale, F(7) * w->scale,
                                   F(8) * w->scale, F(9) * w->scale, F(10), B(11)))
JOINT_FN(F_JointWheel, "physics_joint_wheel_create: An instance does not have an associated physics representation",
         Physics_CreateWheelJoint(w, a, b, F(2), F(3), F(4), F(5), B(6), F(7), F(8), F(9), F(10), B(11)))
JOINT_FN(F_JointWeld, "physics_joint_weld_create: An instance does not have an associated physics representation",
         Physics_CreateWeldJoint(w, a, b, F(2), F(3), F(4), F(5), F(6), B(7)))
JOINT_FN(F_JointFriction,
         "physics_joint_friction_create: An instance does not have an associated physics representation",
         Physics_CreateFrictionJoint(w, a, b, F(2), F(3), F(4), F(5), B(6)))
#undef JOINT_FN

void F_JointGear(PHYS_ARGS) {
  // Written out rather than generated because arguments 2 and 3 are ids of existing joints that
  // must be resolved and checked between the body test and the world test.
  PHYS_UNUSED;
  SetReal(result, -1);
  CPhysicsObject* a = nullptr;
  CPhysicsObject* b = nullptr;
  if (!JointBodies(self, other, args,
                   "physics_joint_gear_create: An instance does not have an associated physics representation", &a,
                   &b))
    return;
  CPhysicsJoint* j1 = PhysicsJointRegistry::Find(Arg_GetInt32(args, 2));
  CPhysicsJoint* j2 = PhysicsJointRegistry::Find(Arg_GetInt32(args, 3));
  // Both lookups are done before the test, so one error covers either joint missing, and the
  // result keeps its -1.
  if (j1 == nullptr || j2 == nullptr) {
    Error_Raise("%s", kNoJoint);
    return;
  }
  CPhysicsWorld* w = WorldOr();
  if (w == nullptr) return;
  SetReal(result, Physics_CreateGearJoint(w, a, b, j1, j2, Arg_GetFloat(args, 4)));
}

// Looks up the joint whose id is in argument 0, with the same rule as FixtureArg: an error and
// null when there is none.
CPhysicsJoint* JointArg(RValue* args) {
  CPhysicsJoint* j = PhysicsJointRegistry::Find(Arg_GetInt32(args, 0));
  if (j == nullptr) Error_Raise("%s", kNoJoint);
  return j;
}

void F_JointEnableMotor(PHYS_ARGS) {
  PHYS_UNUSED;
  if (CPhysicsJoint* j = JointArg(args)) j->EnableMotor(Arg_GetBool(args, 1));
}

void F_JointGetValue(PHYS_ARGS) {
  PHYS_UNUSED;
  // The result is written only when the joint exists. Argument 1 selects which value is read, and
  // the joint itself interprets it.
  if (CPhysicsJoint* j = JointArg(args)) SetReal(result, j->GetValue(Arg_GetInt32(args, 1)));
}

void F_JointSetValue(PHYS_ARGS) {
  PHYS_UNUSED;
  if (CPhysicsJoint* j = JointArg(args)) j->SetValue(Arg_GetInt32(args, 1), Arg_GetFloat(args, 2));
}

void F_JointDelete(PHYS_ARGS) {
  PHYS_UNUSED;
  // The world is checked before the id is even read. The id then goes straight to the registry,
  // with no JointArg check and so no missing-joint error from here.
  if (WorldOr() != nullptr) PhysicsJointRegistry::Delete(Arg_GetInt32(args, 0));
}

// ===========================================================================
// Particles
// ===========================================================================

// Raises the error and gives false unless every value is a finite position.
bool Placeable(const char* name, std::initializer_list<float> positions, std::initializer_list<float> amounts) {
  // The two lists differ in strictness: positions must pass the range test, amounts such as
  // velocities need only be finite. Callers convert first, so the range applies to world units and
  // not to the numbers in the script.
  if (Physics_InRange(positions) && Physics_Finite(amounts)) return true;
  Error_Raise("%s() :: the values must be finite numbers within range", name);
  return false;
}

// Creates one particle and returns its index. Position and velocity are both scaled, so with a
// scale of 0.1 a speed of 50 becomes 5.
void F_ParticleCreate(PHYS_ARGS) {
  PHYS_UNUSED;
  SetReal(result, -1);
  CPhysicsWorld* w = ParticleWorld("physics_particle_create");
  if (w == nullptr) return;
  const float s = w->scale;
  const float x = Arg_GetFloat(args, 1) * s, y = Arg_GetFloat(args, 2) * s;
  const float vx = Arg_GetFloat(args, 3) * s, vy = Arg_GetFloat(args, 4) * s;
  // Refused values leave before the solver is touched, with -1 still in the result.
  if (!Placeable("physics_particle_create", {x, y}, {vx, vy})) return;
  const int32_t index =
      w->Particles().CreateParticle(Arg_GetUint32(args, 0), b2Vec2(x, y), b2Vec2(vx, vy),
                                    ColourBytes(Arg_GetUint32(args, 5), Arg_GetFloat(args, 6)), Arg_GetInt32(args, 7));
  SetReal(result, index);
}

void F_ParticleDelete(PHYS_ARGS) {
  PHYS_UNUSED;
  if (CPhysicsWorld* w = ParticleWorld("physics_particle_delete")) w->Particles().DestroyParticle(Arg_GetInt32(args, 0));
}

// Destroys the particles inside a shape placed at a position without rotation. The shape's points
// are relative to that position. The copy is there because Build is called on the shape and the
// parameter is const; if Build fails, nothing is deleted.
void DeleteInShape(CPhysicsWorld* w, const ParticleShape& shape, b2Vec2 position) {
  ParticleShape built = shape;
  if (!built.Build()) return;
  b2Transform xf;
  xf.Set(position, 0.0f);
  w->Particles().DestroyInShape(built, xf);
}

void F_ParticleDeleteCircle(PHYS_ARGS) {
  PHYS_UNUSED;
  CPhysicsWorld* w = ParticleWorld("physics_particle_delete_region_circle");
  if (w == nullptr) return;
  const float s = w->scale;
  const float x = Arg_GetFloat(args, 0) * s, y = Arg_GetFloat(args, 1) * s, r = Arg_GetFloat(args, 2) * s;
  if (!Placeable("physics_particle_delete_region_circle", {x, y, r}, {})) return;
  // The circle flag is left at its default here, while the box and polygon versions have to clear
  // it for their points to count.
  ParticleShape shape;
  shape.radius = r;
  DeleteInShape(w, shape, b2Vec2(x, y));
}

void F_ParticleDeleteBox(PHYS_ARGS) {
  PHYS_UNUSED;
  CPhysicsWorld* w = ParticleWorld("physics_particle_delete_region_box");
  if (w == nullptr) return;
  const float s = w->scale;
  const float x = Arg_GetFloat(args, 0) * s, y = Arg_GetFloat(args, 1) * s;
  // These are half sizes: the corners run from -hw to hw, so an argument of 10 deletes across a
  // width of 20, centred on x and y.
  const float hw = Arg_GetFloat(args, 2) * s, hh = Arg_GetFloat(args, 3) * s;
  if (!Placeable("physics_particle_delete_region_box", {x, y, hw, hh}, {})) return;
  ParticleShape shape;
  shape.circle = false;
  // The corners go round the box in order, each sharing an edge with the next, and are relative to
  // the centre passed to DeleteInShape.
  shape.points = {b2Vec2(-hw, -hh), b2Vec2(hw, -hh), b2Vec2(hw, hh), b2Vec2(-hw, hh)};
  DeleteInShape(w, shape, b2Vec2(x, y));
}

void F_ParticleDeletePoly(PHYS_ARGS) {
  PHYS_UNUSED;
  CPhysicsWorld* w = ParticleWorld("physics_particle_delete_region_poly");
  if (w == nullptr) return;
  CDS_List* list = DsList_Get(Arg_GetInt32(args, 0));
  // A missing or empty list ends the call quietly, without an error.
  if (list == nullptr || list->Size() == 0) return;
  ParticleShape shape;
  shape.circle = false;
  // The list is flat, x then y for each point. Halving the size drops an odd last entry: 7 entries
  // give 3 points, read from indices 0 to 5. Points beyond kParticleMaxPolygonPoints are ignored.
  const int32_t n = std::min(list->Size() / 2, kParticleMaxPolygonPoints);
  for (int32_t k = 0; k < n; ++k) {
    // A list item is read as though it were an argument array of one element, hence the index 0.
    // This gives list values the same conversion as ordinary arguments.
    const float x = Arg_GetFloat(list->GetItem(2 * k), 0) * w->scale;
    const float y = Arg_GetFloat(list->GetItem(2 * k + 1), 0) * w->scale;
    // One bad point abandons the whole call. The shape is still local at this stage, so no
    // particle has been deleted.
    if (!Placeable("physics_particle_delete_region_poly", {x, y}, {})) return;
    shape.points.emplace_back(x, y);
  }
  // The points are already in world coordinates, so the shape is placed at the origin.
  DeleteInShape(w, shape, b2Vec2(0.0f, 0.0f));
}

void F_ParticleSetFlags(PHYS_ARGS) {
  PHYS_UNUSED;
  if (CPhysicsWorld* w = ParticleWorld("physics_particle_set_flags"))
    w->Particles().SetFlags(Arg_GetInt32(args, 0), Arg_GetUint32(args, 1));
}

void F_ParticleSetCategoryFlags(PHYS_ARGS) {
  PHYS_UNUSED;
  if (CPhysicsWorld* w = ParticleWorld("physics_particle_set_category_flags"))
    w->Particles().SetCategoryFlags(Arg_GetInt32(args, 0), Arg_GetUint32(args, 1));
}

// Shared by the plain and the extended draw. Arguments 0 to 3 mean the same in both, and 4 to 8
// are read only when ext is set, because the plain built-in is registered with just four
// arguments.
void DrawParticles(RValue* args, bool ext) {
  CPhysicsWorld* w = ParticleWorld("physics_particles_draw");
  if (w == nullptr) return;
  const int32_t sprite = Arg_GetRefChecked(args, 2, kRefSprite, Sprite_Exists, false, false);
  // The sprite is tested again before it is fetched, so an index that names no sprite ends in a
  // quiet return with nothing drawn.
  const CSprite* spr = Sprite_Exists(sprite) ? Sprite_Get(sprite) : nullptr;
  if (spr == nullptr) return;
  ParticleDrawStyle style;
  if (ext) {
    style.ext = true;
    style.xscale = Arg_GetFloat(args, 4);
    style.yscale = Arg_GetFloat(args, 5);
    style.angle = Arg_GetFloat(args, 6) * kDegToRad;
    style.colour = Arg_GetUint32(args, 7);
    style.alpha = Arg_GetFloat(args, 8);
  }
  // The particles are held in world units, so the scale goes along with them to the drawing
  // routine.
  Physics_DrawParticles(w->Particles(), w->scale, Arg_GetUint32(args, 0), Arg_GetInt32(args, 1), spr,
                        Arg_GetInt32(args, 3), style);
}

void F_ParticleDraw(PHYS_ARGS) {
  PHYS_UNUSED;
  DrawParticles(args, false);
}

void F_ParticleDrawExt(PHYS_ARGS) {
  PHYS_UNUSED;
  DrawParticles(args, true);
}

void F_ParticleCount(PHYS_ARGS) {
  PHYS_UNUSED;
  SetReal(result, -1);
  if (CPhysicsWorld* w = ParticleWorld("physics_particle_count")) SetReal(result, w->Particles().Count());
}

// The data built-ins give the bytes written, or -1 when nothing was.
void F_ParticleGetData(PHYS_ARGS) {
  PHYS_UNUSED;
  SetReal(result, -1);
  CPhysicsWorld* w = ParticleWorld("physics_particle_data");
  if (w == nullptr) return;
  IBuffer* buffer = BufferArg(args, 0);
  if (buffer == nullptr) return;
  // The range covers all particles: start 0, end Count(), with the end not included, as the
  // single-particle version below shows by passing index and index + 1.
  CParticleSolver& p = w->Particles();
  SetReal(result, p.WriteData(buffer, Arg_GetUint32(args, 1), 0, p.Count(), w->scale));
}

void F_ParticleGetDataParticle(PHYS_ARGS) {
  PHYS_UNUSED;
  SetReal(result, -1);
  CPhysicsWorld* w = ParticleWorld("physics_particle_get_data_particle");
  if (w == nullptr) return;
  IBuffer* buffer = BufferArg(args, 1);
  if (buffer == nullptr) return;
  const int32_t index = Arg_GetInt32(args, 0);
  CParticleSolver& p = w->Particles();
  // Valid indices run from 0 to Count() - 1, so with no particles every index is refused. The
  // failure goes through the particle check routine and the result remains -1.
  if (index < 0 || index >= p.Count()) {
    Physics_ParticleCheckFailed("The particle index is out of range");
    return;
  }
  SetReal(result, p.WriteData(buffer, Arg_GetUint32(args, 2), index, index + 1, w->scale));
}

// Generates a read of one value of the whole particle system. The variadic expression sees p for
// the solver and w for the world; without a world the result is -1.
#define SYSTEM_GET_FN(Fn, Text, ...)                   \
  void Fn(PHYS_ARGS) {                                 \
    PHYS_UNUSED;                                       \
    SetReal(result, -1);                               \
    CPhysicsWorld* w = ParticleWorld(Text);            \
    if (w == nullptr) return;                          \
    CParticleSolver& p = w->Particles();               \
    SetReal(result, __VA_ARGS__);                      \
  }
// The radius is the one length in this set and is divided by the scale, the reverse of the
// conversion in F_ParticleSetRadius. With a scale of 0.1, a held radius of 0.5 is reported as 5.
// The others are returned as held.
SYSTEM_GET_FN(F_ParticleGetMaxCount, "physics_particle_max_count", p.maxCount)
SYSTEM_GET_FN(F_ParticleGetRadius, "physics_particle_radius", p.Radius() / w->scale)
SYSTEM_GET_FN(F_ParticleGetDensity, "physics_particle_density", p.density)
SYSTEM_GET_FN(F_ParticleGetDamping, "physics_particle_damping", p.damping)
SYSTEM_GET_FN(F_ParticleGetGravityScale, "physics_particle_gravity_scale", p.gravityScale)
#undef SYSTEM_GET_FN

// A finite amount, or the error and false.
bool Amount(const char* name, float value) {
  // Tests for finiteness only: zero and negative values pass, and there is no range limit as there
  // is for positions.
  if (Physics_Finite({value})) return true;
  Error_Raise("%s() :: the value must be a finite number", name);
  return false;
}

void F_ParticleSetMaxCount(PHYS_ARGS) {
  PHYS_UNUSED;
  // 0 and below: no maximum but the ceiling.
  if (CPhysicsWorld* w = ParticleWorld("physics_particle_set_max_count"))
    w->Particles().maxCount = std::max(0, Arg_GetInt32(args, 0));
}

void F_ParticleSetRadius(PHYS_ARGS) {
  PHYS_UNUSED;
  if (CPhysicsWorld* w = ParticleWorld("physics_particle_set_radius"))
    w->Particles().SetRadius(Arg_GetFloat(args, 0) * w->scale);
}

// Generates a setter for one plain field of the solver. Text names the built-in in both possible
// errors. When the value isn't finite, the field keeps what it had.
#define SYSTEM_SET_FN(Fn, Text, Field)                         \
  void Fn(PHYS_ARGS) {                                         \
    PHYS_UNUSED;                                               \
    CPhysicsWorld* w = ParticleWorld(Text);                    \
    if (w == nullptr) return;                                  \
    const float v = Arg_GetFloat(args, 0);                     \
    if (Amount(Text, v)) w->Particles().Field = v;             \
  }
SYSTEM_SET_FN(F_ParticleSetDensity, "physics_particle_set_density", density)
SYSTEM_SET_FN(F_ParticleSetDamping, "physics_particle_set_damping", damping)
SYSTEM_SET_FN(F_ParticleSetGravityScale, "physics_particle_set_gravity_scale", gravityScale)
#undef SYSTEM_SET_FN

// ===========================================================================
// Particle groups
// ===========================================================================

void F_GroupBegin(PHYS_ARGS) {
  // Starts the description of a group. The values go into the solver's pending definition, where
  // the shape calls add to it until F_GroupEnd hands over to EndGroup.
  PHYS_UNUSED;
  CPhysicsWorld* w = ParticleWorld("physics_particle_group_begin");
  if (w == nullptr) return;
  const float s = w->scale;
  const float x = Arg_GetFloat(args, 2) * s, y = Arg_GetFloat(args, 3) * s;
  const float angle = -Arg_GetFloat(args, 4) * kDegToRad;
  const float vx = Arg_GetFloat(args, 5) * s, vy = Arg_GetFloat(args, 6) * s;
  const float spin = Arg_GetFloat(args, 7) * kDegToRad;
  const float strength = Arg_GetFloat(args, 10);
  // Everything that can be refused is checked before Pending() is written, so a rejected call
  // leaves the pending definition as it was.
  if (!Placeable("physics_particle_group_begin", {x, y}, {angle, vx, vy, spin, strength})) return;
  // The shape is the part of the definition not set here. It comes from the circle, box or polygon
  // call, with F_GroupAddPoint supplying polygon points.
  ParticleGroupDef& d = w->Particles().Pending();
  d.flags = Arg_GetUint32(args, 0);
  d.groupFlags = Arg_GetUint32(args, 1);
  d.position = b2Vec2(x, y);
  d.angle = angle;
  d.linearVelocity = b2Vec2(vx, vy);
  d.angularVelocity = spin;
  d.colour = ColourBytes(Arg_GetUint32(args, 8), Arg_GetFloat(args, 9));
  d.strength = strength;
  d.category = Arg_GetInt32(args, 11);
}

void F_GroupCircle(PHYS_ARGS) {
  PHYS_UNUSED;
  CPhysicsWorld* w = ParticleWorld("physics_particle_group_circle");
  if (w == nullptr) return;
  // A negative radius counts as its size, so -8 and 8 give the same circle.
  const float r = std::fabs(Arg_GetFloat(args, 0) * w->scale);
  if (!Placeable("physics_particle_group_circle", {r}, {})) return;
  ParticleShape& shape = w->Particles().Pending().shape;
  // Assigning a fresh shape discards any points left by an earlier shape call; the fresh shape is
  // a circle by default, so only the radius has to be set.
  shape = ParticleShape{};
  shape.radius = r;
}

void F_GroupBox(PHYS_ARGS) {
  PHYS_UNUSED;
  CPhysicsWorld* w = ParticleWorld("physics_particle_group_box");
  if (w == nullptr) return;
  float hw = Arg_GetFloat(args, 0), hh = Arg_GetFloat(args, 1);
  // A zero half size is replaced by 1 before scaling, so the box never collapses to a line: with a
  // scale of 0.1 the half size used is 0.1. Negative sizes lose their sign just below.
  if (hw == 0.0f) hw = 1.0f;
  if (hh == 0.0f) hh = 1.0f;
  hw = std::fabs(hw * w->scale);
  hh = std::fabs(hh * w->scale);
  if (!Placeable("physics_particle_group_box", {hw, hh}, {})) return;
  ParticleShape& shape = w->Particles().Pending().shape;
  // Replaces the whole pending shape, then lists the corners in order round the box, relative to
  // the group's position.
  shape = ParticleShape{};
  shape.circle = false;
  shape.points = {b2Vec2(-hw, -hh), b2Vec2(hw, -hh), b2Vec2(hw, hh), b2Vec2(-hw, hh)};
}

void F_GroupPolygon(PHYS_ARGS) {
  PHYS_UNUSED;
  CPhysicsWorld* w = ParticleWorld("physics_particle_group_polygon");
  if (w == nullptr) return;
  ParticleShape& shape = w->Particles().Pending().shape;
  // Leaves an empty polygon for F_GroupAddPoint to fill. Clearing the circle flag is what lets
  // those calls through, so this has to run before the points are added, and running it again
  // drops them.
  shape = ParticleShape{};
  shape.circle = false;
}

void F_GroupAddPoint(PHYS_ARGS) {
  PHYS_UNUSED;
  CPhysicsWorld* w = ParticleWorld("physics_particle_group_add_point");
  if (w == nullptr) return;
  ParticleShape& shape = w->Particles().Pending().shape;
  // A point is ignored without an error when the pending shape is a circle or already has
  // kParticleMaxPolygonPoints points.
  if (shape.circle || static_cast<int32_t>(shape.points.size()) >= kParticleMaxPolygonPoints) return;
  const float x = Arg_GetFloat(args, 0) * w->scale, y = Arg_GetFloat(args, 1) * w->scale;
  // A refused point is left out, and the points added before it stay in the shape.
  if (!Placeable("physics_particle_group_add_point", {x, y}, {})) return;
  shape.points.emplace_back(x, y);
}

void F_GroupEnd(PHYS_ARGS) {
  PHYS_UNUSED;
  SetReal(result, -1);
  // The value from EndGroup is the script's handle for the group; the group built-ins look it up
  // with Group(). Without a world the result is -1.
  if (CPhysicsWorld* w = ParticleWorld("physics_particle_group_end")) SetReal(result, w->Particles().EndGroup());
}

void F_GroupJoin(PHYS_ARGS) {
  PHYS_UNUSED;
  if (CPhysicsWorld* w = ParticleWorld("physics_particle_group_join"))
    w->Particles().JoinGroups(Arg_GetInt32(args, 0), Arg_GetInt32(args, 1));
}

void F_GroupDelete(PHYS_ARGS) {
  PHYS_UNUSED;
  if (CPhysicsWorld* w = ParticleWorld("physics_particle_group_delete"))
    w->Particles().DeleteGroup(Arg_GetInt32(args, 0));
}

void F_GroupGetData(PHYS_ARGS) {
  PHYS_UNUSED;
  SetReal(result, -1);
  CPhysicsWorld* w = ParticleWorld("physics_particle_group_get_data");
  if (w == nullptr) return;
  IBuffer* buffer = BufferArg(args, 1);
  if (buffer == nullptr) return;
  CParticleSolver& p = w->Particles();
  const ParticleGroup* g = p.Group(Arg_GetInt32(args, 0));
  // A group that isn't found leaves -1 here, unlike the single-value group reads below, which give
  // 0 in that case.
  if (g == nullptr) return;
  // A group's particles are one continuous run in the solver, so its first and last serve directly
  // as the range for WriteData.
  SetReal(result, p.WriteData(buffer, Arg_GetUint32(args, 2), g->first, g->last, w->scale));
}

// A group read: -1 without a world, 0 for an empty or invalid slot.
#define GROUP_GET_FN(Fn, Text, ...)                              \
  void Fn(PHYS_ARGS) {                                           \
    PHYS_UNUSED;                                                 \
    SetReal(result, -1);                                         \
    CPhysicsWorld* w = ParticleWorld(Text);                      \
    if (w == nullptr) return;                                    \
    CParticleSolver& p = w->Particles();                         \
    const ParticleGroup* g = p.Group(Arg_GetInt32(args, 0));     \
    if (g == nullptr) {                                          \
      SetReal(result, 0);                                        \
      return;                                                    \
    }                                                            \
    const float s = w->scale;                                    \
    (void)s;                                                     \
    SetReal(result, __VA_ARGS__);                                \
  }
// Positions and linear velocities are divided by the scale and angles turned back into degrees;
// mass, inertia, count and flags are returned as held. With a scale of 0.1, a centre at 3.2 is
// reported as 32. Each read asks for the group's Stats anew and uses one field of it.
GROUP_GET_FN(F_GroupCount, "physics_particle_group_count", g->Count())
GROUP_GET_FN(F_GroupMass, "physics_particle_group_get_mass", p.Stats(*g).mass)
GROUP_GET_FN(F_GroupInertia, "physics_particle_group_get_inertia", p.Stats(*g).inertia)
GROUP_GET_FN(F_GroupCentreX, "physics_particle_group_get_centre_x", p.Stats(*g).centre.x / s)
GROUP_GET_FN(F_GroupCentreY, "physics_particle_group_get_centre_y", p.Stats(*g).centre.y / s)
GROUP_GET_FN(F_GroupVelX, "physics_particle_group_get_vel_x", p.Stats(*g).velocity.x / s)
GROUP_GET_FN(F_GroupVelY, "physics_particle_group_get_vel_y", p.Stats(*g).velocity.y / s)
GROUP_GET_FN(F_GroupAngVel, "physics_particle_group_get_ang_vel", p.Stats(*g).angularVelocity * kRadToDeg)
GROUP_GET_FN(F_GroupX, "physics_particle_group_get_x", g->transform.p.x / s)
GROUP_GET_FN(F_GroupY, "physics_particle_group_get_y", g->transform.p.y / s)
GROUP_GET_FN(F_GroupAngle, "physics_particle_group_get_angle", g->transform.q.GetAngle() * kRadToDeg)
GROUP_GET_FN(F_GroupGetFlags, "physics_particle_get_group_flags", g->groupFlags)
#undef GROUP_GET_FN

void F_GroupSetFlags(PHYS_ARGS) {
  PHYS_UNUSED;
  CPhysicsWorld* w = ParticleWorld("physics_particle_set_group_flags");
  if (w == nullptr) return;
  // The new value replaces all the group's flags at once, so a script that wants to change one bit
  // must read the flags and combine them first. An unknown group is ignored without an error.
  if (ParticleGroup* g = w->Particles().Group(Arg_GetInt32(args, 0))) g->groupFlags = Arg_GetUint32(args, 1);
}

}  // namespace

// Turns a script value into one instance: -1 is self, -2 is other, any other negative value is
// nothing, values from kFirstInstanceId up are instance ids, and the rest are object indices. So
// 100000 is looked up as an id and 99999 as an object. The result can be null, also for self or
// other when the caller passed null.
CInstance* Physics_FindInstance(int32_t value, CInstance* self, CInstance* other) {
  if (value == -1) return self;
  if (value == -2) return other;
  if (value < 0) return nullptr;
  if (value >= kFirstInstanceId) return Instance_FindById(value);
  CObjectClass* object = Object_Lookup(value);
  if (object == nullptr) return nullptr;
  // An object index stands for a single instance here: the first non-null entry in the object's
  // list. Further instances of the object are not considered, unlike in ForTargets.
  for (InstanceList::Node* node = object->ownInstances.First(); node != nullptr; node = node->next)
    if (node->instance != nullptr) return node->instance;
  return nullptr;
}

// Adds each built-in to the function table under its script name.
void Physics_RegisterBuiltins() {
  // The count is the number of arguments given to Function_Add. The routines here read args by
  // index without looking at argc, so the count must exceed the highest index read: the revolute
  // creator reads up to B(10) and is registered with 11. Raise it whenever a routine reads a
  // further argument.
  struct Entry {
    const char* name;
    BuiltinRoutine routine;
    int32_t count;
  };
  static const Entry kTable[] = {
      {"physics_world_create", F_WorldCreate, 1},
      {"physics_world_gravity", F_WorldGravity, 2},
      {"physics_world_update_speed", F_WorldUpdateSpeed, 1},
      {"physics_world_update_iterations", F_WorldUpdateIterations, 1},
      {"physics_world_draw_debug", F_WorldDrawDebug, 1},
      {"physics_pause_enable", F_PauseEnable, 1},
      {"physics_debug", F_Debug, 1},
      {"physics_fixture_create", F_FixtureCreate, 0},
      {"physics_fixture_set_kinematic", F_FixtureSetKinematic, 1},
      {"physics_fixture_set_awake", F_FixtureSetAwake, 2},
      {"physics_fixture_set_density", F_FixtureSetDensity, 2},
      {"physics_fixture_set_restitution", F_FixtureSetRestitution, 2},
      {"physics_fixture_set_friction", F_FixtureSetFriction, 2},
      {"physics_fixture_set_collision_group", F_FixtureSetCollisionGroup, 2},
      {"physics_fixture_set_sensor", F_FixtureSetSensor, 2},
      {"physics_fixture_set_linear_damping", F_FixtureSetLinearDamping, 2},
      {"physics_fixture_set_angular_damping", F_FixtureSetAngularDamping, 2},
      {"physics_fixture_set_circle_shape", F_FixtureSetCircleShape, 2},
      {"physics_fixture_set_box_shape", F_FixtureSetBoxShape, 3},
      {"physics_fixture_set_edge_shape", F_FixtureSetEdgeShape, 5},
      {"physics_fixture_set_polygon_shape", F_FixtureSetPolygonShape, 1},
      {"physics_fixture_set_chain_shape", F_FixtureSetChainShape, 2},
      {"physics_fixture_add_point", F_FixtureAddPoint, 3},
      {"physics_fixture_bind", F_FixtureBind, 2},
      {"physics_fixture_bind_ext", F_FixtureBindExt, 4},
      {"physics_fixture_delete", F_FixtureDelete, 1},
      {"physics_apply_force", F_ApplyForce, 4},
      {"physics_apply_impulse", F_ApplyImpulse, 4},
      {"physics_apply_angular_impulse", F_ApplyAngularImpulse, 1},
      {"physics_apply_local_force", F_ApplyLocalForce, 4},
      {"physics_apply_local_impulse", F_ApplyLocalImpulse, 4},
      {"physics_apply_torque", F_ApplyTorque, 1},
      {"physics_mass_properties", F_MassProperties, 4},
      {"physics_draw_debug", F_DrawDebug, 0},
      {"physics_test_overlap", Physics_TestOverlapBuiltin, 4},
      {"physics_remove_fixture", F_RemoveFixture, 2},
      {"physics_get_friction", F_GetFriction, 1},
      {"physics_get_density", F_GetDensity, 1},
      {"physics_get_restitution", F_GetRestitution, 1},
      {"physics_set_friction", F_SetFriction, 2},
      {"physics_set_density", F_SetDensity, 2},
      {"physics_set_restitution", F_SetRestitution, 2},
      {"physics_joint_distance_create", F_JointDistance, 7},
      {"physics_joint_rope_create", F_JointRope, 8},
      {"physics_joint_revolute_create", F_JointRevolute, 11},
      {"physics_joint_prismatic_create", F_JointPrismatic, 13},
      {"physics_joint_pulley_create", F_JointPulley, 12},
      {"physics_joint_wheel_create", F_JointWheel, 12},
      {"physics_joint_gear_create", F_JointGear, 5},
      {"physics_joint_weld_create", F_JointWeld, 8},
      {"physics_joint_friction_create", F_JointFriction, 7},
      {"physics_joint_enable_motor", F_JointEnableMotor, 2},
      {"physics_joint_get_value", F_JointGetValue, 2},
      {"physics_joint_set_value", F_JointSetValue, 3},
      {"physics_joint_delete", F_JointDelete, 1},
      {"physics_particle_create", F_ParticleCreate, 8},
      {"physics_particle_delete", F_ParticleDelete, 1},
      {"physics_particle_delete_region_circle", F_ParticleDeleteCircle, 3},
      {"physics_particle_delete_region_box", F_ParticleDeleteBox, 4},
      {"physics_particle_delete_region_poly", F_ParticleDeletePoly, 1},
      {"physics_particle_set_flags", F_ParticleSetFlags, 2},
      {"physics_particle_set_category_flags", F_ParticleSetCategoryFlags, 2},
      {"physics_particle_draw", F_ParticleDraw, 4},
      {"physics_particle_draw_ext", F_ParticleDrawExt, 9},
      {"physics_particle_count", F_ParticleCount, 0},
      {"physics_particle_get_data", F_ParticleGetData, 2},
      {"physics_particle_get_data_particle", F_ParticleGetDataParticle, 3},
      {"physics_particle_get_max_count", F_ParticleGetMaxCount, 0},
      {"physics_particle_get_radius", F_ParticleGetRadius, 0},
      {"physics_particle_get_density", F_ParticleGetDensity, 0},
      {"physics_particle_get_damping", F_ParticleGetDamping, 0},
      {"physics_particle_get_gravity_scale", F_ParticleGetGravityScale, 0},
      {"physics_particle_set_max_count", F_ParticleSetMaxCount, 1},
      {"physics_particle_set_radius", F_ParticleSetRadius, 1},
      {"physics_particle_set_density", F_ParticleSetDensity, 1},
      {"physics_particle_set_damping", F_ParticleSetDamping, 1},
      {"physics_particle_set_gravity_scale", F_ParticleSetGravityScale, 1},
      {"physics_particle_group_begin", F_GroupBegin, 12},
      {"physics_particle_group_circle", F_GroupCircle, 2},
      {"physics_particle_group_box", F_GroupBox, 3},
      {"physics_particle_group_polygon", F_GroupPolygon, 1},
      {"physics_particle_group_add_point", F_GroupAddPoint, 3},
      {"physics_particle_group_end", F_GroupEnd, 0},
      {"physics_particle_group_join", F_GroupJoin, 2},
      {"physics_particle_group_delete", F_GroupDelete, 1},
      {"physics_particle_group_count", F_GroupCount, 1},
      {"physics_particle_group_get_data", F_GroupGetData, 3},
      {"physics_particle_group_get_mass", F_GroupMass, 1},
      {"physics_particle_group_get_inertia", F_GroupInertia, 1},
      {"physics_particle_group_get_centre_x", F_GroupCentreX, 1},
      {"physics_particle_group_get_centre_y", F_GroupCentreY, 1},
      {"physics_particle_group_get_vel_x", F_GroupVelX, 1},
      {"physics_particle_group_get_vel_y", F_GroupVelY, 1},
      {"physics_particle_group_get_ang_vel", F_GroupAngVel, 1},
      {"physics_particle_group_get_x", F_GroupX, 1},
      {"physics_particle_group_get_y", F_GroupY, 1},
      {"physics_particle_group_get_angle", F_GroupAngle, 1},
      {"physics_particle_set_group_flags", F_GroupSetFlags, 2},
      {"physics_particle_get_group_flags", F_GroupGetFlags, 1},
      {"physics_raycast", Physics_RayCast, 5},
  };
  // The table is static and its names are string literals, so the pointers handed over stay valid
  // for the life of the program.
  for (const Entry& e : kTable) Function_Add(e.name, e.routine, e.count, 1);
}
