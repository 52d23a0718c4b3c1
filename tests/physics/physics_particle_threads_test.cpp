// A particle step shared among threads comes out bit for bit as one thread's:
// every sum of a particle adds the same numbers in the same order whichever
// thread works its chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "particle_ops.h"
#include "physics/physics_particle_pool.h"
#include "physics/physics_particles.h"

namespace {

// A pool of water with a column of wall particles standing in it and a light
// box floating on it, in a static container: the chunks' pairs cross into
// each other, wall particles take whole shares, and the particles under the
// box push it (the fixture pass's particles that must keep their order).
struct Scene {
  b2World world{b2Vec2(0.0f, 10.0f)};
  CParticleSolver solver;
  b2Body* box = nullptr;

  // farCloud: a second group far off, so the cells are sorted by comparison
  // rather than counted over the particles' bounds. wallColumn: the column of
  // wall particles (without it every pair is between free particles, which
  // the search works on its own path).
  Scene(int32_t threads, bool farCloud, bool wallColumn = true) {
    solver.threads = threads;
    solver.SetRadius(0.04f);
    b2BodyDef def;
    b2Body* walls = world.CreateBody(&def);
    phystest::AddWall(walls, 1.5f, 3.1f, 1.7f, 0.1f);   // floor at y = 3
    phystest::AddWall(walls, -0.1f, 1.5f, 0.1f, 1.7f);  // left
    phystest::AddWall(walls, 3.1f, 1.5f, 0.1f, 1.7f);   // right
    ParticleGroupDef& d = solver.Pending();
    d.position = b2Vec2(1.5f, 2.1f);
    d.linearVelocity = b2Vec2(1.0f, 0.0f);  // sloshing, so the pairs change
    d.shape.circle = false;
    d.shape.points = {{-1.45f, -0.85f}, {1.45f, -0.85f}, {1.45f, 0.85f}, {-1.45f, 0.85f}};
    solver.EndGroup();
    if (farCloud) {
      ParticleGroupDef& far = solver.Pending();
      far.position = b2Vec2(4000.0f, -300.0f);
      far.linearVelocity = b2Vec2(0.0f, 0.0f);
      far.shape = ParticleShape{};
      far.shape.radius = 0.5f;
      solver.EndGroup();
    }
    for (int32_t k = 0; k < (wallColumn ? 12 : 0); ++k)
      solver.CreateParticle(kParticleWall, b2Vec2(2.2f, 2.96f - 0.06f * float(k)), b2Vec2(0, 0), {}, 0);
    b2BodyDef boxDef;
    boxDef.type = b2_dynamicBody;
    boxDef.position = b2Vec2(1.0f, 1.0f);
    box = world.CreateBody(&boxDef);
    b2PolygonShape shape;
    shape.SetAsBox(0.3f, 0.15f);
    box->CreateFixture(&shape, 0.3f);
  }
  void Steps(int n) { phystest::StepBoth(world, solver, n); }
};

TEST(ParticleThreadsTest, ThreadedStepsMatchOneThreadBitForBit) {
  for (bool farCloud : {false, true}) {
    SCOPED_TRACE(farCloud ? "with a far cloud" : "one pool");
    Scene one(1, farCloud);
    ASSERT_GE(one.solver.Count(), 1300);
    ASSERT_LE(one.solver.Count(), farCloud ? 1800 : 1500);
    const b2Vec2 boxStart = one.box->GetPosition();
    one.Steps(90);
    // The scene did what it is for: the box fell into the water and is held
    // off the floor by it (resting on the floor it would be at 2.85), and the
    // water moves.
    ASSERT_GT(one.box->GetPosition().y, boxStart.y + 0.3f);
    ASSERT_LT(one.box->GetPosition().y, 2.7f);
    float fastest = 0;
    for (const b2Vec2& v : one.solver.Velocities()) fastest = std::max(fastest, v.Length());
    ASSERT_GT(fastest, 0.1f);
    for (int32_t threads : {2, 3, 4}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      Scene many(threads, farCloud);
      many.Steps(90);
      EXPECT_TRUE(phystest::SameBits(one.solver.Positions(), many.solver.Positions()));
      EXPECT_TRUE(phystest::SameBits(one.solver.Velocities(), many.solver.Velocities()));
      const b2Vec2 a = one.box->GetPosition(), b = many.box->GetPosition();
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    }
  }
}

// The bits of every position and velocity, and of the box's position, as one
// number.
uint64_t SceneHash(const Scene& s) {
  uint64_t hash = 14695981039346656037ull;
  auto mix = [&hash](const b2Vec2& p) {
    uint32_t bits[2];
    std::memcpy(bits, &p, sizeof bits);
    for (uint32_t b : bits) hash = (hash ^ b) * 1099511628211ull;
  };
  for (const b2Vec2& p : s.solver.Positions()) mix(p);
  for (const b2Vec2& v : s.solver.Velocities()) mix(v);
  mix(s.box->GetPosition());
  return hash;
}

// Water and wall particles move as they always have, to the bit: the passes
// of the other particle kinds and group kinds must leave a world without them
// alone. (A change meant to alter how water moves changes this number.)
TEST(ParticleThreadsTest, WaterAndWallStepsKeepTheirPinnedResults) {
  for (int32_t threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    Scene s(threads, false);
    s.Steps(120);
    EXPECT_EQ(SceneHash(s), 0x902c8016a896354dull) << std::hex << SceneHash(s);
  }
}

// A step's threads each take the tasks of a phase until none is left and
// wait only for tasks taken, not for each other: a step asking for more
// threads than the pool lends it (none, or one) still ends, bit for bit as
// one thread's, on a dense pool and on a far-flung cloud.
TEST(ParticleThreadsTest, AStepEndsAndMatchesWhenThePoolLendsFewerThreads) {
  struct RestoreHelpers {
    ~RestoreHelpers() { ParticlePool_SetHelperLimit(kParticleMaxThreads); }
  } restore;
  for (bool farCloud : {false, true}) {
    Scene one(1, farCloud);
    one.Steps(20);
    for (int32_t helpers : {0, 1}) {
      SCOPED_TRACE(testing::Message() << helpers << " helpers" << (farCloud ? ", far cloud" : ""));
      ParticlePool_SetHelperLimit(helpers);
      Scene many(4, farCloud);
      many.Steps(20);
      EXPECT_TRUE(phystest::SameBits(one.solver.Positions(), many.solver.Positions()));
      EXPECT_TRUE(phystest::SameBits(one.solver.Velocities(), many.solver.Velocities()));
    }
  }
}

// A threaded step whose particles fill fewer columns than it has threads
// (some take no chunk), and one whose particles were all removed before it.
TEST(ParticleThreadsTest, StepsWithFewerColumnsThanThreadsOrNoParticlesEnd) {
  auto tower = [](int32_t threads) {
    auto s = std::make_unique<Scene>(threads, false, false);
    CParticleSolver& solver = s->solver;
    solver.DeleteGroup(0);
    // A stack of 1,200 particles two cells wide, falling onto the floor.
    for (int32_t k = 0; k < 1200; ++k)
      solver.CreateParticle(0, b2Vec2(1.5f + 0.03f * float(k % 2), 2.9f - 0.03f * float(k / 2)), b2Vec2(0, 0), {}, 0);
    return s;
  };
  auto one = tower(1);
  one->Steps(10);
  ASSERT_EQ(one->solver.Count(), 1200);
  auto many = tower(kParticleMaxThreads);
  many->Steps(10);
  EXPECT_TRUE(phystest::SameBits(one->solver.Positions(), many->solver.Positions()));
  EXPECT_TRUE(phystest::SameBits(one->solver.Velocities(), many->solver.Velocities()));

  for (int32_t k = 0; k < many->solver.Count(); ++k) many->solver.DestroyParticle(k);
  many->Steps(2);
  EXPECT_EQ(many->solver.Count(), 0);
  EXPECT_EQ(many->solver.FindNeighbours(), 0);
}

// Particles made column by column, so that each thread's range of indices
// holds a band of columns of its own and chunks start next to where a range
// ends: a chunk must still find where the column before it starts.
TEST(ParticleThreadsTest, ParticlesMadeColumnByColumnMatchOneThread) {
  auto pool = [](int32_t threads) {
    auto s = std::make_unique<Scene>(threads, false, false);
    s->solver.DeleteGroup(0);
    for (int32_t k = 0; k < 1800; ++k)
      s->solver.CreateParticle(0, b2Vec2(0.1f + 0.055f * float(k / 20), 2.95f - 0.055f * float(k % 20)),
                               b2Vec2(0.3f, 0.0f), {}, 0);
    return s;
  };
  auto one = pool(1);
  one->Steps(15);
  for (int32_t threads = 2; threads <= kParticleMaxThreads; ++threads) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    auto many = pool(threads);
    many->Steps(15);
    EXPECT_TRUE(phystest::SameBits(one->solver.Positions(), many->solver.Positions()));
    EXPECT_TRUE(phystest::SameBits(one->solver.Velocities(), many->solver.Velocities()));
  }
}

// A threaded step cuts its work by the order the last step sorted the
// particles into: between steps, particles made, removed (the indices after
// them move down) and a group's particles moved next to another's must leave
// the next steps bit for bit as one thread's.
TEST(ParticleThreadsTest, StepsMatchOneThreadAfterParticlesChangeBetweenThem) {
  struct Change {
    const char* name;
    void (*apply)(CParticleSolver&);
  };
  const Change changes[] = {
      {"particles made", [](CParticleSolver& s) {
         for (int32_t k = 0; k < 40; ++k)
           s.CreateParticle(0, b2Vec2(0.3f + 0.05f * float(k), 1.0f), b2Vec2(0, 0), {}, 0);
       }},
      {"particles removed", [](CParticleSolver& s) {
         for (int32_t k = 0; k < s.Count(); k += 7) s.DestroyParticle(k);
       }},
      // As many made as removed: the count stays, the indices move.
      {"as many removed as made", [](CParticleSolver& s) {
         for (int32_t k = 0; k < 30; ++k) {
           s.DestroyParticle(3 * k);
           s.CreateParticle(0, b2Vec2(0.3f + 0.05f * float(k), 1.2f), b2Vec2(0, 0), {}, 0);
         }
       }},
      {"groups joined", [](CParticleSolver& s) { s.JoinGroups(1, 0); }},
  };
  auto scene = [](int32_t threads) {
    auto s = std::make_unique<Scene>(threads, false);
    // A second group, made after the wall column: joining the first to it
    // moves the first group's particles after it.
    ParticleGroupDef& d = s->solver.Pending();
    d.position = b2Vec2(2.6f, 0.8f);
    d.shape = ParticleShape{};
    d.shape.radius = 0.2f;
    s->solver.EndGroup();
    return s;
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    auto one = scene(1);
    auto many = scene(4);
    ASSERT_NE(one->solver.Group(1), nullptr);
    one->Steps(10);
    many->Steps(10);
    change.apply(one->solver);
    change.apply(many->solver);
    one->Steps(10);
    many->Steps(10);
    EXPECT_TRUE(phystest::SameBits(one->solver.Positions(), many->solver.Positions()));
    EXPECT_TRUE(phystest::SameBits(one->solver.Velocities(), many->solver.Velocities()));
  }
}

}  // namespace

// The AVX2 build of a step's chunk passes gives the baseline build's bits, on
// one thread and shared, with and without wall particles.
TEST(ParticleThreadsTest, WideBuildMatchesBaselineBitForBit) {
  if (!Particle_WideKernels()) GTEST_SKIP() << "the processor has no AVX2";
  for (bool walls : {true, false}) {
    for (int32_t threads : {1, 3}) {
      SCOPED_TRACE(testing::Message() << threads << " threads" << (walls ? ", wall particles" : ""));
      Scene base(threads, false, walls);
      base.solver.wideKernels = false;
      Scene wide(threads, false, walls);
      base.Steps(60);
      wide.Steps(60);
      EXPECT_TRUE(phystest::SameBits(base.solver.Positions(), wide.solver.Positions()));
      EXPECT_TRUE(phystest::SameBits(base.solver.Velocities(), wide.solver.Velocities()));
      const b2Vec2 a = base.box->GetPosition(), b = wide.box->GetPosition();
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    }
  }
}
