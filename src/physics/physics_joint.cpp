// Joints and their registry (see physics_joint.h).
#include "physics/physics_joint.h"

#include <cfloat>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "core/error.h"
#include "physics/physics_fixture.h"
#include "physics/physics_object.h"
#include "physics/physics_world.h"

namespace {

constexpr float kRadiansToDegrees = 180.0f / kPhysicsPi;
constexpr float kDegreesToRadians = kPhysicsPi / 180.0f;

// Each record sits in its own heap block, so its address holds while the map grows and shrinks;
// Create stores that address in the library joint.
std::map<int32_t, std::unique_ptr<CPhysicsJoint>>& Joints() {
  static std::map<int32_t, std::unique_ptr<CPhysicsJoint>> joints;
  return joints;
}
// Raised before use, so the first joint gets id 1, and the -1 that creators return on failure
// never names a joint. Reset turns it back to 0.
int32_t g_lastJointId = 0;

// Passes ok through so that checks chain with &&: the first failure raises its text and the later
// ones are not evaluated, which gives one error for a refused joint.
bool Check(bool ok, const char* text) {
  if (!ok) Error_RaiseText(text);
  return ok;
}

// The common checks of every creator: both bodies live in this world and differ.
bool CheckBodies(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b) {
  // Creators run this before they read world->scale or touch a body, since it holds the null
  // tests. The bodies are compared rather than the objects, because the library asserts on a joint
  // from a body to itself.
  return Check(world != nullptr && a != nullptr && b != nullptr && a->body != nullptr && b->body != nullptr &&
                   world->Owns(a->body) && world->Owns(b->body),
               "A physics joint needs two bodies of the current room's physics world") &&
         Check(a->body != b->body, "A physics joint cannot join a body to itself");
}

bool CheckValues(std::initializer_list<float> values) {
  return Check(Physics_Finite(values), "The physics joint values must be finite numbers");
}

// Points in pixels, checked as metres at the world's scale.
bool CheckPoints(const CPhysicsWorld* world, std::initializer_list<float> pixels) {
  bool ok = true;
  // At a scale of 0.1, a point at 500000 pixels is 50000 metres and passes, while 2000000 pixels
  // is 200000 metres and beyond kPhysicsMaxCoordinate.
  for (float v : pixels) ok = ok && Physics_InRange({v * world->scale});
  return Check(ok, "The physics joint points must be finite numbers within range");
}

bool CheckSpring(float frequency, float dampingRatio) {
  return Check(frequency >= 0.0f && dampingRatio >= 0.0f,
               "The physics joint frequency and damping ratio must not be negative");
}

void WakeBoth(CPhysicsObject* a, CPhysicsObject* b) {
  // The library does not wake bodies when a joint is created, so a sleeping pair would not react
  // to it until something else woke them.
  a->body->SetAwake(true);
  b->body->SetAwake(true);
}

int32_t Made(CPhysicsWorld* world, const b2JointDef& def, int32_t kind, float frequency = 0.0f,
             float dampingRatio = 0.0f) {
  CPhysicsJoint* joint = PhysicsJointRegistry::Create(world, def, kind);
  // The record keeps these two because the library holds only the stiffness and damping computed
  // from them; GetValue and SetValue work from these copies.
  joint->frequency = frequency;
  joint->dampingRatio = dampingRatio;
  return joint->id;
}

// A distance joint with frequency 0 is a rigid link; above 0 it is a spring
// with no limits. The library keeps springs as stiffness.
void ApplyDistanceSpring(b2DistanceJoint* joint, float frequency, float dampingRatio) {
  float stiffness = 0.0f, damping = 0.0f;
  // Stiffness is m * w * w and damping 2 * m * ratio * w, with w = 2 * pi * frequency and m the
  // reduced mass. Two bodies of 2 kg have m = 1, so frequency 2 and ratio 0.5 give about 157.9 and
  // 12.57. The masses are read at this moment, so the numbers do not follow a later mass change.
  if (frequency > 0.0f)
    b2LinearStiffness(stiffness, damping, frequency, dampingRatio, joint->GetBodyA(), joint->GetBodyB());
  joint->SetStiffness(stiffness);
  joint->SetDamping(damping);
  const float length = joint->GetLength();
  if (frequency > 0.0f) {
    joint->SetMinLength(0.0f);
    joint->SetMaxLength(FLT_MAX);
  } else if (length > joint->GetMaxLength()) {
    // The library cuts a minimum to the present maximum and raises a maximum to the present
    // minimum, so the limit that moves away from the other goes first. Growing from 2 to 3 metres,
    // a minimum of 3 set first would be cut to 2; shrinking from 3 to 2, a maximum of 2 set first
    // would be raised to 3.
    joint->SetMaxLength(length);
    joint->SetMinLength(length);
  } else {
    joint->SetMinLength(length);
    joint->SetMaxLength(length);
  }
}

}  // namespace

// ===========================================================================
// Registry
// ===========================================================================

CPhysicsJoint* PhysicsJointRegistry::Create(CPhysicsWorld* world, const b2JointDef& def, int32_t kind) {
  auto record = std::make_unique<CPhysicsJoint>();
  record->world = world;
  record->id = ++g_lastJointId;
  record->kind = kind;
  record->joint = world->World()->CreateJoint(&def);
  record->joint->GetUserData().pointer = reinterpret_cast<uintptr_t>(record.get());
  CPhysicsJoint* raw = record.get();
  Joints()[raw->id] = std::move(record);
  return raw;
}

CPhysicsJoint* PhysicsJointRegistry::Find(int32_t id) {
  auto it = Joints().find(id);
  return it != Joints().end() ? it->second.get() : nullptr;
}

CPhysicsJoint* PhysicsJointRegistry::FindByJoint(const b2Joint* joint) {
  if (joint == nullptr) return nullptr;
  // GetUserData is not const in the library, hence the cast. A zero pointer means the joint has no
  // record, and a record counts only while the map holds it under its own id.
  auto* record = reinterpret_cast<CPhysicsJoint*>(const_cast<b2Joint*>(joint)->GetUserData().pointer);
  return record != nullptr && Find(record->id) == record ? record : nullptr;
}

bool PhysicsJointRegistry::Delete(int32_t id) {
  CPhysicsJoint* record = Find(id);
  if (record == nullptr) return false;
  // A gear joint keeps pointers to its two joints: it goes first.
  std::vector<int32_t> gears;
  for (const auto& [gearId, joint] : Joints())
    if (joint->kind == kJointGear && (joint->gearJoint1 == id || joint->gearJoint2 == id)) gears.push_back(gearId);
  // Deleted after the walk, since erasing inside it would invalidate the iterator. Only revolute
  // and prismatic joints can be geared, so a gear never rests on another gear and the recursion
  // goes one level deep. record stays valid, because erasing other map entries does not move it.
  for (int32_t gear : gears) Delete(gear);
  // The world must still be alive here, and the library joint goes before the record that points
  // to it.
  record->world->World()->DestroyJoint(record->joint);
  Joints().erase(id);
  return true;
}

void PhysicsJointRegistry::DeleteWorldJoints(CPhysicsWorld* world) {
  // Ids are gathered first because Delete changes the map. One of them may be gone by its turn,
  // when deleting a geared joint took its gear along; Delete then just returns false.
  std::vector<int32_t> ids;
  for (const auto& [id, joint] : Joints())
    if (joint->world == world) ids.push_back(id);
  for (int32_t id : ids) Delete(id);
}

int32_t PhysicsJointRegistry::Count() { return static_cast<int32_t>(Joints().size()); }

void PhysicsJointRegistry::Reset() {
  // Only the records go and no library joint is destroyed, which is why Physics_Reset destroys the
  // worlds before this call. Ids then start at 1 again.
  Joints().clear();
  g_lastJointId = 0;
}

// ===========================================================================
// Creators
// ===========================================================================

int32_t Physics_CreateDistanceJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float x1, float y1,
                                    float x2, float y2, bool collide) {
  if (!CheckBodies(world, a, b) || !CheckPoints(world, {x1, y1, x2, y2})) return -1;
  WakeBoth(a, b);
  const float s = world->scale;
  b2DistanceJointDef def;
  def.Initialize(a->body, b->body, b2Vec2(x1 * s, y1 * s), b2Vec2(x2 * s, y2 * s));
  // Equal limits make the new joint a rigid link, the same state ApplyDistanceSpring sets for
  // frequency 0, which is what Made records here.
  def.minLength = def.maxLength = def.length;
  def.collideConnected = collide;
  return Made(world, def, kJointDistance);
}

int32_t Physics_CreateRopeJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float x1, float y1,
                                float x2, float y2, float maxLength, bool collide) {
  if (!CheckBodies(world, a, b) || !CheckPoints(world, {x1, y1, x2, y2, maxLength}) ||
      !Check(maxLength >= 0.0f, "The rope joint's maximum length must not be negative"))
    return -1;
  WakeBoth(a, b);
  const float s = world->scale;
  // Only a maximum: the bodies may come closer, never further apart.
  b2DistanceJointDef def;
  def.bodyA = a->body;
  def.bodyB = b->body;
  // The anchors are stored in each body's own frame, so they move and turn with it. Initialize
  // would do this too, but it also takes the length from the present distance of the anchors,
  // while a rope's length is given.
  def.localAnchorA = a->body->GetLocalPoint(b2Vec2(x1 * s, y1 * s));
  def.localAnchorB = b->body->GetLocalPoint(b2Vec2(x2 * s, y2 * s));
  // At a scale of 0.1, 200 pixels give 20 metres; a length of 0 is raised to the library's 5 mm
  // slop.
  def.maxLength = std::max(maxLength * s, b2_linearSlop);
  def.length = def.maxLength;
  def.minLength = 0.0f;
  def.stiffness = def.damping = 0.0f;
  def.collideConnected = collide;
  return Made(world, def, kJointRope);
}

int32_t Physics_CreateRevoluteJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float x, float y,
                                    float lowerAngle, float upperAngle, bool enableLimit, float maxMotorTorque,
                                    float motorSpeed, bool enableMotor, bool collide) {
  if (!CheckBodies(world, a, b) || !CheckPoints(world, {x, y}) ||
      !CheckValues({lowerAngle, upperAngle, maxMotorTorque, motorSpeed}) ||
      !Check(lowerAngle <= upperAngle, "The revolute joint's lower angle must not be above its upper angle"))
    return -1;
  WakeBoth(a, b);
  b2RevoluteJointDef def;
  def.Initialize(a->body, b->body, b2Vec2(x * world->scale, y * world->scale));
  // Initialize takes the present relative angle of the bodies as zero, so the limits count from
  // the pose at creation. They pass unconverted in radians, while values 19 and 20 of GetValue and
  // SetValue are in degrees.
  def.lowerAngle = lowerAngle;
  def.upperAngle = upperAngle;
  def.enableLimit = enableLimit;
  def.maxMotorTorque = maxMotorTorque;
  def.motorSpeed = motorSpeed;
  def.enableMotor = enableMotor;
  def.collideConnected = collide;
  return Made(world, def, kJointRevolute);
}

int32_t Physics_CreatePrismaticJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float x, float y,
                                     float axisX, float axisY, float lower, float upper, bool enableLimit,
                                     float maxMotorForce, float motorSpeed, bool enableMotor, bool collide) {
  // lower and upper are distances in pixels, so they are checked like points. The axis is judged
  // by its squared length against b2_epsilon, about 1.2e-7: (0.001, 0) gives 1e-6 and passes,
  // (0.0001, 0) gives 1e-8 and is refused.
  if (!CheckBodies(world, a, b) || !CheckPoints(world, {x, y, lower, upper}) ||
      !CheckValues({axisX, axisY, maxMotorForce, motorSpeed}) ||
      !Check(lower <= upper, "The prismatic joint's lower translation must not be above its upper translation") ||
      !Check(axisX * axisX + axisY * axisY > b2_epsilon, "The prismatic joint's axis must not be zero"))
    return -1;
  WakeBoth(a, b);
  const float s = world->scale;
  b2PrismaticJointDef def;
  def.Initialize(a->body, b->body, b2Vec2(x * s, y * s), b2Vec2(axisX, axisY));
  def.lowerTranslation = lower * s;
  def.upperTranslation = upper * s;
  def.enableLimit = enableLimit;
  def.maxMotorForce = maxMotorForce;
  def.motorSpeed = motorSpeed;
  def.enableMotor = enableMotor;
  def.collideConnected = collide;
  return Made(world, def, kJointPrismatic);
}

int32_t Physics_CreatePulleyJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float gx1, float gy1,
                                  float gx2, float gy2, float lx1, float ly1, float lx2, float ly2, float ratio,
                                  bool collide) {
  // The library divides by the ratio and refuses one at or below its epsilon.
  if (!CheckBodies(world, a, b) || !CheckPoints(world, {gx1, gy1, gx2, gy2}) ||
      !Check(Physics_InRange({lx1, ly1, lx2, ly2}), "The physics joint points must be finite numbers within range") ||
      !CheckValues({ratio}) ||
      !Check(ratio > b2_epsilon, "The pulley joint's ratio must be a positive number"))
    return -1;
  WakeBoth(a, b);
  const float s = world->scale;
  b2PulleyJointDef def;
  // The ground anchors are in pixels and get the scale, while the body anchors are metres in each
  // body's own frame and only go through GetWorldPoint. Initialize measures both rope lengths from
  // these four points, and the joint keeps length A + ratio * length B constant: with lengths 4
  // and 3 and ratio 2 the total is 10, so when B shortens to 2, A can reach 6.
  def.Initialize(a->body, b->body, b2Vec2(gx1 * s, gy1 * s), b2Vec2(gx2 * s, gy2 * s),
                 a->body->GetWorldPoint(b2Vec2(lx1, ly1)), b->body->GetWorldPoint(b2Vec2(lx2, ly2)), ratio);
  def.collideConnected = collide;
  return Made(world, def, kJointPulley);
}

int32_t Physics_CreateWheelJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float x, float y,
                                 float axisX, float axisY, bool enableMotor, float maxMotorTorque, float motorSpeed,
                                 float frequency, float dampingRatio, bool collide) {
  if (!CheckBodies(world, a, b) ||
      !CheckPoints(world, {x, y}) || !CheckValues({axisX, axisY, maxMotorTorque, motorSpeed, frequency, dampingRatio}) ||
      !CheckSpring(frequency, dampingRatio) ||
      !Check(axisX * axisX + axisY * axisY > b2_epsilon, "The wheel joint's axis must not be zero"))
    return -1;
  WakeBoth(a, b);
  b2WheelJointDef def;
  def.Initialize(a->body, b->body, b2Vec2(x * world->scale, y * world->scale), b2Vec2(axisX, axisY));
  def.enableMotor = enableMotor;
  def.maxMotorTorque = maxMotorTorque;
  def.motorSpeed = motorSpeed;
  // Frequency 0 gives a stiffness of 0 and thus a wheel without a spring, so it needs no case of
  // its own.
  b2LinearStiffness(def.stiffness, def.damping, frequency, dampingRatio, a->body, b->body);
  def.collideConnected = collide;
  return Made(world, def, kJointWheel, frequency, dampingRatio);
}

int32_t Physics_CreateWeldJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float x, float y,
                                float referenceAngle, float frequency, float dampingRatio, bool collide) {
  if (!CheckBodies(world, a, b) || !CheckPoints(world, {x, y}) || !CheckValues({referenceAngle, frequency, dampingRatio}) ||
      !CheckSpring(frequency, dampingRatio))
    return -1;
  WakeBoth(a, b);
  b2WeldJointDef def;
  def.Initialize(a->body, b->body, b2Vec2(x * world->scale, y * world->scale));
  // Replaces the angle that Initialize measured, so the weld pulls the bodies to this angle
  // instead of holding them as they stand. Degrees turn to radians with the sign flipped: 90
  // becomes about -1.571.
  def.referenceAngle = -referenceAngle * kDegreesToRadians;
  // A stiffness left at 0 makes the weld hold its angle rigidly; above 0 it gives way like a
  // spring.
  if (frequency > 0.0f) b2AngularStiffness(def.stiffness, def.damping, frequency, dampingRatio, a->body, b->body);
  def.collideConnected = collide;
  return Made(world, def, kJointWeld, frequency, dampingRatio);
}

int32_t Physics_CreateFrictionJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float x, float y,
                                    float maxForce, float maxTorque, bool collide) {
  if (!CheckBodies(world, a, b) || !CheckPoints(world, {x, y}) || !CheckValues({maxForce, maxTorque}) ||
      !Check(maxForce >= 0.0f && maxTorque >= 0.0f,
             "The friction joint's maximum force and torque must not be negative"))
    return -1;
  WakeBoth(a, b);
  b2FrictionJointDef def;
  def.Initialize(a->body, b->body, b2Vec2(x * world->scale, y * world->scale));
  // The joint resists relative movement only up to these two bounds, so 0 for both leaves the
  // bodies free.
  def.maxForce = maxForce;
  def.maxTorque = maxTorque;
  def.collideConnected = collide;
  return Made(world, def, kJointFriction);
}

int32_t Physics_CreateGearJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, CPhysicsJoint* joint1,
                                CPhysicsJoint* joint2, float ratio) {
  // A missing joint, or one of another kind, returns -1 without an error, before the checks below
  // that raise one. The library can gear only these two kinds.
  auto geared = [](const CPhysicsJoint* j) { return j->kind == kJointRevolute || j->kind == kJointPrismatic; };
  if (joint1 == nullptr || joint2 == nullptr || !geared(joint1) || !geared(joint2)) return -1;
  if (!CheckBodies(world, a, b) || !CheckValues({ratio}) ||
      !Check(joint1->world == world && joint2->world == world && joint1 != joint2 &&
                 joint1->joint->GetBodyB() != joint2->joint->GetBodyB(),
             "A gear joint needs two different joints of the current room's physics world") ||
      // The solver drives each joint's second body: a static or kinematic one
      // there stops the physics library outright.
      !Check(joint1->joint->GetBodyB()->GetType() == b2_dynamicBody &&
                 joint2->joint->GetBodyB()->GetType() == b2_dynamicBody,
             "A gear joint needs the second body of each of its joints to be dynamic"))
    return -1;
  WakeBoth(a, b);
  b2GearJointDef def;
  def.bodyA = a->body;
  def.bodyB = b->body;
  def.joint1 = joint1->joint;
  def.joint2 = joint2->joint;
  // The gear keeps coordinate 1 + ratio * coordinate 2 constant, angles in radians and
  // translations in metres: with ratio 2, a move of 0.5 in joint 2 goes with -1 in joint 1.
  def.ratio = ratio;
  def.collideConnected = false;
  CPhysicsJoint* gear = PhysicsJointRegistry::Create(world, def, kJointGear);
  // Delete searches these ids to take the gear down before either of the joints it rests on.
  gear->gearJoint1 = joint1->id;
  gear->gearJoint2 = joint2->id;
  return gear->id;
}

// ===========================================================================
// Values
// ===========================================================================

void CPhysicsJoint::EnableMotor(bool enable) {
  // Kinds without a motor return before the wake, so the call changes nothing for them.
  switch (kind) {
    case kJointRevolute: static_cast<b2RevoluteJoint*>(joint)->EnableMotor(enable); break;
    case kJointPrismatic: static_cast<b2PrismaticJoint*>(joint)->EnableMotor(enable); break;
    case kJointWheel: static_cast<b2WheelJoint*>(joint)->EnableMotor(enable); break;
    default: return;
  }
  joint->GetBodyA()->SetAwake(true);
  joint->GetBodyB()->SetAwake(true);
}

float CPhysicsJoint::GetValue(int32_t valueKind) const {
  const float s = world->scale;
  const float inv = world->updateSpeed > 0 ? 1.0f / static_cast<float>(world->updateSpeed) : 0.0f;
  // static_cast does not check the type, so kind alone decides which pointers are set. A value
  // that the joint does not have reads as 0.
  auto* revolute = kind == kJointRevolute ? static_cast<b2RevoluteJoint*>(joint) : nullptr;
  auto* prismatic = kind == kJointPrismatic ? static_cast<b2PrismaticJoint*>(joint) : nullptr;
  auto* wheel = kind == kJointWheel ? static_cast<b2WheelJoint*>(joint) : nullptr;
  auto* weld = kind == kJointWeld ? static_cast<b2WeldJoint*>(joint) : nullptr;
  // To the library a rope is a distance joint, so this pointer is set for both, and the cases
  // below compare kind where only one is meant.
  auto* distance = kind == kJointDistance || kind == kJointRope ? static_cast<b2DistanceJoint*>(joint) : nullptr;
  auto* pulley = kind == kJointPulley ? static_cast<b2PulleyJoint*>(joint) : nullptr;
  auto* friction = kind == kJointFriction ? static_cast<b2FrictionJoint*>(joint) : nullptr;
  switch (valueKind) {
    case 0: return joint->GetAnchorA().x / s;
    case 1: return joint->GetAnchorA().y / s;
    case 2: return joint->GetAnchorB().x / s;
    case 3: return joint->GetAnchorB().y / s;
    case 4: return joint->GetReactionForce(inv).x;
    case 5: return joint->GetReactionForce(inv).y;
    case 6: return joint->GetReactionTorque(inv);
    case 7:
      return revolute ? revolute->GetMotorSpeed() : prismatic ? prismatic->GetMotorSpeed()
                                                  : wheel     ? wheel->GetMotorSpeed()
                                                              : 0.0f;
    // In radians, unlike the limits of cases 19 and 20. For a weld it is the reference angle, not
    // the present one.
    case 8: return revolute ? revolute->GetJointAngle() : weld ? weld->GetReferenceAngle() : 0.0f;
    case 9: return revolute ? revolute->GetMotorTorque(inv) : wheel ? wheel->GetMotorTorque(inv) : 0.0f;
    case 10: return revolute ? revolute->GetMaxMotorTorque() : wheel ? wheel->GetMaxMotorTorque() : 0.0f;
    case 11:
      return prismatic ? prismatic->GetJointTranslation() / s : wheel ? wheel->GetJointTranslation() / s : 0.0f;
    case 12: return prismatic ? prismatic->GetJointSpeed() : wheel ? wheel->GetJointLinearSpeed() : 0.0f;
    case 13: return prismatic ? prismatic->GetMotorForce(inv) : 0.0f;
    case 14: return prismatic ? prismatic->GetMaxMotorForce() : 0.0f;
    case 15:
      return kind == kJointDistance ? distance->GetLength() / s : pulley ? pulley->GetLengthA() / s : 0.0f;
    case 16: return pulley ? pulley->GetLengthB() / s : 0.0f;
    case 17: return kind == kJointDistance || wheel || weld ? dampingRatio : 0.0f;
    case 18: return kind == kJointDistance || wheel || weld ? frequency : 0.0f;
    case 19: return revolute ? revolute->GetLowerLimit() * kRadiansToDegrees : 0.0f;
    case 20: return revolute ? revolute->GetUpperLimit() * kRadiansToDegrees : 0.0f;
    case 21: return revolute && revolute->IsLimitEnabled() ? 1.0f : 0.0f;
    case 22: return kind == kJointRope ? distance->GetMaxLength() / s : 0.0f;
    case 23: return friction ? friction->GetMaxTorque() : 0.0f;
    case 24: return friction ? friction->GetMaxForce() : 0.0f;
    default: return 0.0f;
  }
}

bool CPhysicsJoint::SetValue(int32_t valueKind, float value) {
  // Values 15 and 22 are lengths in metres and get the tighter coordinate bound. Beyond this test
  // value is never NaN, so the comparisons below can be relied on.
  if (!Physics_Finite({value}) || ((valueKind == 15 || valueKind == 22) && !Physics_InRange({value}))) {
    Error_Raise("The value for physics joint %d must be a finite number within range", id);
    return false;
  }
  auto* revolute = kind == kJointRevolute ? static_cast<b2RevoluteJoint*>(joint) : nullptr;
  auto* prismatic = kind == kJointPrismatic ? static_cast<b2PrismaticJoint*>(joint) : nullptr;
  auto* wheel = kind == kJointWheel ? static_cast<b2WheelJoint*>(joint) : nullptr;
  auto* weld = kind == kJointWeld ? static_cast<b2WeldJoint*>(joint) : nullptr;
  auto* distance = kind == kJointDistance || kind == kJointRope ? static_cast<b2DistanceJoint*>(joint) : nullptr;
  auto* friction = kind == kJointFriction ? static_cast<b2FrictionJoint*>(joint) : nullptr;
  auto nonNegative = [&] {
    if (value >= 0.0f) return true;
    Error_Raise("The value for physics joint %d must not be negative", id);
    return false;
  };
  // Turns the stored frequency and damping ratio into the library's numbers, so both fields must
  // be up to date before the call. The rope is kept out by testing kind, not the pointer:
  // ApplyDistanceSpring would pin its minimum length to its length.
  auto respring = [&] {
    if (kind == kJointDistance) {
      ApplyDistanceSpring(distance, frequency, dampingRatio);
    } else if (wheel != nullptr) {
      float stiffness = 0.0f, damping = 0.0f;
      b2LinearStiffness(stiffness, damping, frequency, dampingRatio, joint->GetBodyA(), joint->GetBodyB());
      wheel->SetStiffness(stiffness);
      wheel->SetDamping(damping);
    } else if (weld != nullptr) {
      float stiffness = 0.0f, damping = 0.0f;
      if (frequency > 0.0f)
        b2AngularStiffness(stiffness, damping, frequency, dampingRatio, joint->GetBodyA(), joint->GetBodyB());
      weld->SetStiffness(stiffness);
      weld->SetDamping(damping);
    }
  };
  // A value kind that does not fit the joint is ignored and counts as success; false is returned
  // only after an error was raised.
  switch (valueKind) {
    case 7:
      if (revolute == nullptr && prismatic == nullptr && wheel == nullptr) return true;
      joint->GetBodyA()->SetAwake(true);
      joint->GetBodyB()->SetAwake(true);
      if (revolute) revolute->SetMotorSpeed(value);
      if (prismatic) prismatic->SetMotorSpeed(value);
      if (wheel) wheel->SetMotorSpeed(value);
      return true;
    case 10:
      if (revolute) revolute->SetMaxMotorTorque(value);
      if (wheel) wheel->SetMaxMotorTorque(value);
      return true;
    case 14:
      if (prismatic) prismatic->SetMaxMotorForce(value);
      return true;
    case 15:
      // The length is taken in metres as given.
      if (kind != kJointDistance) return true;
      if (!nonNegative()) return false;
      distance->SetLength(value);
      // SetLength alone would leave a rigid link held by its old minimum and maximum; this moves
      // them to the new length. GetValue divides by the scale, so at 0.1 a length of 5 set here
      // reads back as 50.
      ApplyDistanceSpring(distance, frequency, dampingRatio);
      return true;
    case 17:
    case 18:
      if (kind != kJointDistance && wheel == nullptr && weld == nullptr) return true;
      if (!nonNegative()) return false;
      (valueKind == 17 ? dampingRatio : frequency) = value;
      respring();
      return true;
    case 19:
    case 20: {
      if (revolute == nullptr) return true;
      // One limit comes from the value, the other from the joint, so the order of two calls
      // matters: to go from 0 and 45 degrees to 90 and 120, the upper limit has to be set first,
      // as a lower limit of 90 above 45 is refused.
      const float lower = valueKind == 19 ? value * kDegreesToRadians : revolute->GetLowerLimit();
      const float upper = valueKind == 20 ? value * kDegreesToRadians : revolute->GetUpperLimit();
      if (lower > upper) {
        Error_Raise("The lower angle limit of physics joint %d must not be above its upper limit", id);
        return false;
      }
      revolute->SetLimits(lower, upper);
      return true;
    }
    case 21:
      if (revolute) revolute->EnableLimit(value > 0.5f);
      return true;
    case 22:
      // The maximum length is taken in metres as given.
      if (kind != kJointRope) return true;
      if (!nonNegative()) return false;
      distance->SetMaxLength(std::max(value, b2_linearSlop));
      return true;
    case 23:
    case 24:
      if (friction == nullptr) return true;
      // The library asserts on a negative maximum force or torque, so the sign is tested before
      // either setter.
      if (!nonNegative()) return false;
      if (valueKind == 23) friction->SetMaxTorque(value);
      else friction->SetMaxForce(value);
      return true;
    default:
      return true;
  }
}
