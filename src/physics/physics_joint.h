// Joints between the bodies of two instances, addressed by scripts through
// integer ids from one counter that never goes back (ids are unique across
// rooms and worlds). The registry deletes a joint's gear joints before the
// joint itself, so a gear never refers to a destroyed joint.
//
// The library world under us has no rope joint and keeps springs as stiffness
// and damping: a rope is a distance joint with only a maximum length, and the
// frequency and damping ratio that scripts give are converted to stiffness
// (and kept for reads). Positions arrive in pixels; the scale is the world's.
//
// Callers: the physics built-ins, physics objects (their joints go with their
// body) and world teardown. Main thread only.
#pragma once

#include <box2d/box2d.h>

#include <cstdint>

class CPhysicsObject;
class CPhysicsWorld;

// Joint kinds as scripts see them (the library's numbering; rope keeps 10).
constexpr int32_t kJointRevolute = 1;
constexpr int32_t kJointPrismatic = 2;
constexpr int32_t kJointDistance = 3;
constexpr int32_t kJointPulley = 4;
constexpr int32_t kJointGear = 6;
constexpr int32_t kJointWheel = 7;
constexpr int32_t kJointWeld = 8;
constexpr int32_t kJointFriction = 9;
constexpr int32_t kJointRope = 10;

class CPhysicsJoint {
 public:
  CPhysicsWorld* world = nullptr;
  b2Joint* joint = nullptr;
  int32_t id = 0;
  int32_t kind = 0;
  // Spring settings as the script gave them (distance, wheel, weld).
  float frequency = 0.0f;
  float dampingRatio = 0.0f;
  // A gear joint's two joints, by id (0 for other kinds).
  int32_t gearJoint1 = 0, gearJoint2 = 0;

  void EnableMotor(bool enable);
  float GetValue(int32_t valueKind) const;
  // False (after a run-time error) for a value the joint cannot take.
  bool SetValue(int32_t valueKind, float value);
};

struct PhysicsJointRegistry {
  // Makes the joint in the world and enters it under the next id.
  static CPhysicsJoint* Create(CPhysicsWorld* world, const b2JointDef& def, int32_t kind);
  static CPhysicsJoint* Find(int32_t id);
  static CPhysicsJoint* FindByJoint(const b2Joint* joint);
  // Deletes the joint (and first the gear joints that use it) from its world.
  static bool Delete(int32_t id);
  // Every joint of the world deleted (its teardown).
  static void DeleteWorldJoints(CPhysicsWorld* world);
  static int32_t Count();
  // The id counter back to 0 with nothing registered (tests; the process end).
  static void Reset();
};

// ---- creators: -1 (after a run-time error) for values the library cannot
// take; pixels in, the world's scale applied. Body A is a's, body B is b's.
int32_t Physics_CreateDistanceJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float x1, float y1,
                                    float x2, float y2, bool collide);
int32_t Physics_CreateRopeJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float x1, float y1,
                                float x2, float y2, float maxLength, bool collide);
// Angles in radians.
int32_t Physics_CreateRevoluteJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float x, float y,
                                    float lowerAngle, float upperAngle, bool enableLimit, float maxMotorTorque,
                                    float motorSpeed, bool enableMotor, bool collide);
int32_t Physics_CreatePrismaticJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float x, float y,
                                     float axisX, float axisY, float lower, float upper, bool enableLimit,
                                     float maxMotorForce, float motorSpeed, bool enableMotor, bool collide);
// Local anchors in metres in the bodies' frames.
int32_t Physics_CreatePulleyJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float gx1, float gy1,
                                  float gx2, float gy2, float lx1, float ly1, float lx2, float ly2, float ratio,
                                  bool collide);
int32_t Physics_CreateWheelJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float x, float y,
                                 float axisX, float axisY, bool enableMotor, float maxMotorTorque, float motorSpeed,
                                 float frequency, float dampingRatio, bool collide);
// Reference angle in degrees (stored as -angle in radians).
int32_t Physics_CreateWeldJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float x, float y,
                                float referenceAngle, float frequency, float dampingRatio, bool collide);
int32_t Physics_CreateFrictionJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, float x, float y,
                                    float maxForce, float maxTorque, bool collide);
// -1 unless both joints are revolute or prismatic.
int32_t Physics_CreateGearJoint(CPhysicsWorld* world, CPhysicsObject* a, CPhysicsObject* b, CPhysicsJoint* joint1,
                                CPhysicsJoint* joint2, float ratio);
