// CPhysicsObject: the link between one instance and its body in a room's
// physics world, with the table of the fixtures bound to the body by id. A
// fixture here is one logical fixture: the library pieces a polygon or chain
// template turned into share one id, one material and one entry in contacts.
//
// Units: positions and lengths in metres, forces and impulses as the library
// takes them, angles as stated per function. Every value from a script is
// checked before it reaches the library (which aborts on values it cannot
// use): a bad one raises a run-time error and changes nothing.
//
// Binding creates the object (physics_world.h); the instance holds it in its
// physics-object link until it is destroyed, changes object, or the world goes.
// Main thread only.
#pragma once

#include <box2d/box2d.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "physics/physics_world.h"

class CInstance;

// One logical fixture: its library pieces (the first is the head) and the
// user data they all carry.
struct PhysicsFixtureEntry {
  std::vector<b2Fixture*> pieces;
  std::unique_ptr<PhysicsFixtureInfo> info;
};

class CPhysicsObject {
 public:
  CPhysicsObject(CPhysicsWorld* world, b2Body* body, float offsetX, float offsetY, int32_t categorySlot);

  // Enters the pieces under the next id, which grows whatever happens.
  int32_t AddFixture(std::vector<b2Fixture*> pieces, std::unique_ptr<PhysicsFixtureInfo> info);
  bool OwnsFixture(const b2Fixture* fixture) const;
  // The entry of a fixture id, or null.
  PhysicsFixtureEntry* FindFixture(int32_t id);
  // The fixture leaves the body and pending contact records; false for an id
  // that names none.
  bool RemoveFixture(int32_t id);

  float GetDensity(int32_t id);
  float GetFriction(int32_t id);
  float GetRestitution(int32_t id);
  void SetDensity(int32_t id, float value);
  void SetFriction(int32_t id, float value);
  void SetRestitution(int32_t id, float value);

  // Dynamic bodies only; points in world metres.
  void ApplyForce(float px, float py, float fx, float fy);
  void ApplyImpulse(float px, float py, float ix, float iy);
  void ApplyLocalForce(float lx, float ly, float fx, float fy);
  void ApplyLocalImpulse(float lx, float ly, float ix, float iy);
  void ApplyTorque(float torque);
  void ApplyAngularImpulse(float impulse);
  // Metres per second; a static body given a speed becomes kinematic.
  void SetLinearVelocity(float vx, float vy);
  void SetAngularVelocity(float degreesPerSecond);
  void SetPosition(float x, float y);
  void SetAngle(float degrees);
  // Mass, local centre (metres) and rotational inertia about the origin.
  void SetMassData(float mass, float cx, float cy, float inertia);
  void SetLinearDamping(float damping);
  void SetAngularDamping(float damping);
  void SetBullet(bool bullet);
  void SetFixedRotation(bool fixed);
  void SetActive(bool active);

  // Deletes the body's joints through the registry, then the body.
  void Destroy();

  CPhysicsWorld* world;
  b2Body* body;
  float offsetX, offsetY;  // pixels; added back, rotated, by the write-back
  b2Vec2 previous;         // body position before the last unpaused step
  int32_t categorySlot;    // -1: none
  int32_t nextFixtureId = 0;
  std::map<int32_t, PhysicsFixtureEntry> fixtures;

 private:
  bool Dynamic() const { return body != nullptr && body->GetType() == b2_dynamicBody; }
  void Wake();
};

// The instance's physics object destroyed, freed and its link cleared.
void Physics_DropObject(CInstance* instance);

// One shape of a body as its mass sees it.
struct PhysicsMassPart {
  const b2Shape* shape;
  float density;
};
// A dynamic body's range of mass and of rotational inertia about its centre
// (when not 0). The library divides by them: below the range the largest
// force or torque a script may give overflows the velocity; above it the
// joint springs and solver matrices overflow. Either way NaN reaches the
// bodies (and the solver aborts on it).
constexpr float kPhysicsMinMass = 1e-9f;
constexpr float kPhysicsMaxMass = 1e11f;
constexpr float kPhysicsMinInertia = 1e-18f;
constexpr float kPhysicsMaxInertia = 1e16f;
// The library asserts that a dynamic body's rotational inertia about its
// centre of mass stays positive whenever it recomputes the mass; with shapes
// far from the body origin, float rounding breaks that. Null when the parts
// give a usable mass (the inertia about the centre clearly positive, or no
// rotation), else the text of the run-time error.
const char* Physics_MassFault(const std::vector<PhysicsMassPart>& parts, bool fixedRotation);
// The body's current shapes, leaving out those of one fixture entry (or none).
std::vector<PhysicsMassPart> Physics_MassParts(const b2Body* body, const PhysicsFixtureEntry* without);
