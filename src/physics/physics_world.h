// The physics world of a room: the library world under it, the contact stack
// that the contact listener fills during a step, the 32 collision categories,
// fixture binding, and the frame's step (path pass, body sweep, fixed
// substeps, write-back into the instances, collision events).
//
// Room positions are pixels and the library works in metres: every position,
// length and linear velocity crossing into the world is multiplied by the
// world's scale and divided by it on the way back. A body angle a shows as
// image_angle -a x 180 / pi (y points down in the room).
//
// The room owns at most one world; the worlds are kept here by room (see
// Physics_RoomWorld), built for a live room from the settings its template
// room keeps, and torn down with it. Callers: the frame (Physics_Step through
// the frame steps), the room sequence, the physics objects, joints, queries
// and built-ins. Main thread only; the listener runs inside the library's step
// on that thread.
#pragma once

#include <box2d/box2d.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

class CInstance;
class CPhysicsDebugRender;
class CPhysicsFixture;
class CPhysicsObject;
class CParticleSolver;
class CPhysicsWorld;
class CRoom;

// Manifolds kept per fixture pair and frame; further ones are dropped with a
// warning (a pair gathers one per solved substep).
constexpr int32_t kPhysicsMaxManifolds = 8;
// Collision categories per world: one bit each of the 32-bit category word.
constexpr int32_t kPhysicsCategorySlots = 32;
// The contact stack grows by this many records at a time.
constexpr int32_t kPhysicsContactGrowth = 10;
// Library steps per frame at most: a huge update speed against a slow frame
// rate would otherwise hang the frame. Ten seconds of 60 Hz simulation.
constexpr int32_t kPhysicsMaxSubstepsPerFrame = 600;
// Velocity and position iterations of one library step at most: the library
// runs every one of them, so a huge count from a script would hang the frame.
constexpr int32_t kPhysicsMaxIterations = 1000;
// Pi as the engine's single-precision constant.
constexpr float kPhysicsPi = 3.1415927f;

// The metres of one contact manifold, parallel to the library manifold.
struct PhysicsWorldManifold {
  b2Vec2 normal;
  b2Vec2 points[b2_maxManifoldPoints];
};

// One touching fixture pair of the frame. The fixtures are the first pieces of
// their logical fixtures; either becomes null when its fixture or body goes.
struct PhysicsContactRecord {
  int32_t manifoldCount = 0;  // 1 .. kPhysicsMaxManifolds
  b2Fixture* fixtureA = nullptr;
  b2Fixture* fixtureB = nullptr;
  b2Manifold manifolds[kPhysicsMaxManifolds];
  PhysicsWorldManifold worldManifolds[kPhysicsMaxManifolds];
};

// A flat array of records reused from frame to frame: it only grows, and the
// dispatch drains it last-added first. Pairs are found through an index by
// fixture pair (a scan of the array would cost the square of the contacts).
class PhysicsContactStack {
 public:
  PhysicsContactStack();
  void AddContact(b2Contact* contact);
  // The last record added, removed from the stack; null when empty. Valid
  // until the next AddContact.
  PhysicsContactRecord* Pop();
  // Pending records stop naming the fixture (it is being removed).
  void ForgetFixture(b2Fixture* fixture);
  // Pending records stop naming any fixture of the body (it is being destroyed).
  void ForgetBody(b2Body* body);
  int32_t Count() const { return count_; }
  int32_t Capacity() const { return static_cast<int32_t>(records_.size()); }
  const PhysicsContactRecord& At(int32_t i) const { return records_[static_cast<size_t>(i)]; }

 private:
  struct PairHash {
    size_t operator()(const std::pair<const b2Fixture*, const b2Fixture*>& p) const {
      return std::hash<const void*>()(p.first) * 31u ^ std::hash<const void*>()(p.second);
    }
  };
  std::vector<PhysicsContactRecord> records_;
  int32_t count_ = 0;
  // Record index by (lower, higher) fixture address; emptied with the stack.
  std::unordered_map<std::pair<const b2Fixture*, const b2Fixture*>, int32_t, PairHash> index_;
};

// One of the world's collision categories: the object whose fixtures use it.
struct CollisionCategory {
  int32_t objectIndex = -1;  // -1: free
  uint32_t categoryBits = 0;
  uint32_t maskBits = 0;
};

// What every library fixture of a logical fixture carries as user data: the
// first piece (the fixture as contacts and scripts see it) and the 32-bit
// category and mask that our contact filter reads.
struct PhysicsFixtureInfo {
  b2Fixture* head = nullptr;
  uint32_t categoryBits = 0;
  uint32_t maskBits = 0;
};
PhysicsFixtureInfo* Physics_FixtureInfo(const b2Fixture* fixture);
// The logical fixture a library fixture belongs to (itself when it has no info).
b2Fixture* Physics_HeadFixture(b2Fixture* fixture);

class CPhysicsWorld {
 public:
  CPhysicsWorld(float scale, int32_t updateSpeed);
  // A fresh world with the template's scale, update speed, iterations and
  // gravity; nothing else of it is copied.
  explicit CPhysicsWorld(const CPhysicsWorld* source);
  ~CPhysicsWorld();
  CPhysicsWorld(const CPhysicsWorld&) = delete;
  CPhysicsWorld& operator=(const CPhysicsWorld&) = delete;

  // Gravity in metres per second squared, unscaled; a non-zero gravity wakes
  // every dynamic body. False (after a run-time error) for a value that is not
  // a finite number.
  bool SetGravity(float gx, float gy);
  // One frame (see the source for the stages).
  void Step(int32_t framesPerSecond, bool anyInstanceOnPath);
  void AddContact(b2Contact* contact) { contacts_.AddContact(contact); }
  PhysicsContactStack& Contacts() { return contacts_; }

  // ---- the collision being dispatched, for the instance that asks ----
  // 0 / false outside a collision event or for an instance outside its pair.
  int32_t GetCollisionPointCount(const CInstance* instance) const;
  bool GetCollisionPoint(const CInstance* instance, int32_t n, float* x, float* y) const;
  bool GetCollisionNormal(const CInstance* instance, int32_t n, float* x, float* y) const;
  const PhysicsContactRecord* Dispatching() const { return dispatching_; }
  CInstance* DispatchSelf() const { return dispatchSelf_; }

  // ---- fixtures and bodies ----
  // Binds the template to the instance (offsets in pixels); the fixture's id in
  // the instance's physics object, or -1 after a run-time error.
  int32_t BindFixture(const CPhysicsFixture* fixture, CInstance* instance, float offsetX, float offsetY,
                      bool offsetBody);
  // The category slot of the object (after climbing to the ancestor that has
  // the same collision partners), or -1.
  int32_t AssignCollisionCategory(int32_t objectIndex);
  // Destroys the body in the library world; pending contact records forget it.
  void DestroyBody(CPhysicsObject* object);
  bool Owns(const b2Body* body) const { return body != nullptr && body->GetWorld() == world_.get(); }

  // ---- debug drawing (flags as scripts give them; physics_query.cpp) ----
  void DrawDebug(uint32_t flags);
  // ---- overlap test (metres, radians; physics_query.cpp) ----
  bool TestOverlap(CInstance* self, CInstance* other, float x, float y, float angle);

  b2World* World() { return world_.get(); }
  const b2World* World() const { return world_.get(); }
  // The world's fluid particles, stepped after every library substep.
  CParticleSolver& Particles() { return *particles_; }

  // Settings that the built-ins write directly.
  float scale = 0.1f;          // metres per pixel
  int32_t updateSpeed = 60;    // library steps per second
  int32_t iterations = 10;     // velocity and position iterations of every step
  bool paused = false;
  CollisionCategory categories[kPhysicsCategorySlots];

  // Tests observe every library step (its time step and the iterations it was
  // given) through this.
  void (*stepObserver)(float timeStep, int32_t iterations) = nullptr;

 private:
  class Listener;
  class Filter;
  void Init();
  void PathPass();
  void SweepDestroyed();
  void WriteBack();
  void Dispatch();

  std::unique_ptr<b2World> world_;
  PhysicsContactStack contacts_;
  PhysicsContactRecord* dispatching_ = nullptr;
  CInstance* dispatchSelf_ = nullptr;  // whose collision event runs
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Filter> filter_;
  std::unique_ptr<CPhysicsDebugRender> debugDraw_;
  std::unique_ptr<CParticleSolver> particles_;
};

// ---------------------------------------------------------------------------
// Worlds by room
// ---------------------------------------------------------------------------

// The room's world, or null.
CPhysicsWorld* Physics_RoomWorld(const CRoom* room);
// The current room's world, or null (no room, or a room without one).
CPhysicsWorld* Physics_CurrentWorld();
// A live room's world from the settings it took from its template (physics
// flag, scale, update speed, gravity); nothing when the flag is clear or the
// room has one. Returns the room's world.
CPhysicsWorld* Physics_BuildRoomWorld(CRoom* room);
// physics_world_create for the current room: a room with a world takes the
// new scale and update speed, else it gets a new world. False (after a
// run-time error) without a current room or for a scale that is not positive
// (or so small that room positions would overflow).
bool Physics_WorldCreate(float scale, int32_t updateSpeed);
// Tears the room's world down (its instances lose their physics objects).
void Physics_DestroyRoomWorld(const CRoom* room);
// Every world torn down (game end, tests).
void Physics_DestroyAllWorlds();
