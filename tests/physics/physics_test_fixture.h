// Shared set-up of the physics tests: the objects tests' room, compiled event
// routines and captured errors, with the physics hooks installed, a world for
// the room, and helpers that give instances bodies through fixture templates
// the way scripts do. Objects always get the full collision pair set, which
// the collision categories are built from.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "objects/event_dispatch.h"
#include "objects/objects_fixture.h"
#include "physics/physics_fixture.h"
#include "physics/physics_install.h"
#include "physics/physics_joint.h"
#include "physics/physics_object.h"
#include "physics/physics_query.h"
#include "physics/physics_world.h"

namespace phystest {

using objtest::Action;
using objtest::Ev;
using objtest::Obj;

constexpr uint64_t kFullCollisionPairs = uint64_t(1) << 57;
constexpr float kScale = 0.1f;  // metres per pixel

// Every library step time of the world that records them.
inline std::vector<float>& StepTimes() {
  static std::vector<float> times;
  return times;
}
// The iterations of every library step of that world.
inline std::vector<int32_t>& StepIterations() {
  static std::vector<int32_t> iterations;
  return iterations;
}
inline void RecordStep(float timeStep, int32_t iterations) {
  StepTimes().push_back(timeStep);
  StepIterations().push_back(iterations);
}

class PhysicsTest : public objtest::ObjectsTest {
 protected:
  void SetUp() override {
    ObjectsTest::SetUp();
    Physics_Install();
    Physics_Reset();
    ObjectLists_SetFeatureMask(kFullCollisionPairs);
    StepTimes().clear();
    StepIterations().clear();
  }
  void TearDown() override {
    Physics_Reset();
    ObjectLists_SetFeatureMask(0);
    ObjectsTest::TearDown();
  }

  // The room's world, without gravity unless asked.
  CPhysicsWorld* MakeWorld(float gravityY = 0.0f, int32_t updateSpeed = 60) {
    EXPECT_TRUE(Physics_WorldCreate(kScale, updateSpeed));
    CPhysicsWorld* world = Physics_CurrentWorld();
    world->SetGravity(0.0f, gravityY);
    world->stepObserver = RecordStep;
    return world;
  }
  CPhysicsWorld* World() { return Physics_CurrentWorld(); }

  // A template; sizes in pixels.
  static CPhysicsFixture* BoxTemplate(float halfWidth, float halfHeight, float density) {
    CPhysicsFixture* f = CPhysicsFixture::Create();
    f->SetBoxShape(halfWidth * kScale, halfHeight * kScale);
    f->SetDensity(density);
    return f;
  }
  static CPhysicsFixture* CircleTemplate(float radius, float density) {
    CPhysicsFixture* f = CPhysicsFixture::Create();
    f->SetCircleShape(radius * kScale);
    f->SetDensity(density);
    return f;
  }

  // An instance of the object at (x, y) with the template bound; the fixture id.
  CInstance* Bound(int32_t object, float x, float y, CPhysicsFixture* fixture, int32_t* id = nullptr) {
    CInstance* i = Create(object, x, y);
    const int32_t fixtureId = World()->BindFixture(fixture, i, 0.0f, 0.0f, false);
    if (id != nullptr) *id = fixtureId;
    return i;
  }
  CInstance* Box(int32_t object, float x, float y, float half, float density) {
    return Bound(object, x, y, BoxTemplate(half, half, density));
  }

  void Frames(int n, int32_t fps = 60, bool anyInstanceOnPath = false) {
    for (int k = 0; k < n; ++k) World()->Step(fps, anyInstanceOnPath);
  }

  // Collision events (type 4) that ran, as (self id, other object) pairs in
  // the order they ran.
  using Pairs = std::vector<std::pair<int32_t, int32_t>>;
  static Pairs Collisions() {
    Pairs out;
    for (const objtest::Call& c : objtest::Calls())
      if (c.type == kEventCollision) out.emplace_back(c.self, c.subtype);
    return out;
  }
  // The same, in id order (which fixture the library calls A decides the order
  // of a pair's two events).
  static Pairs Sorted(Pairs pairs) {
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  }

  static b2Body* BodyOf(const CInstance* i) { return i->physicsObject != nullptr ? i->physicsObject->body : nullptr; }
};

}  // namespace phystest
