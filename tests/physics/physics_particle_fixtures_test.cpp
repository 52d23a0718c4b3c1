// Particles against fixtures: the step's flat copy of the polygons of bodies
// that particles do not push must give exactly what reading each shape and
// body afresh gives, for turned bodies, turned boxes, moving kinematic bodies
// and beside the shapes the copy leaves alone (circles, edges, chains, and a
// dynamic body's polygon). The particles of a pool meet them four at a time,
// and those the four-lane contact cannot finish (a corner nearest, two
// fixtures in reach, a move that may cross a surface) one at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "particle_ops.h"
#include "physics/physics_particles.h"

namespace {

struct Scene {
  b2World world{b2Vec2(0.0f, 10.0f)};
  CParticleSolver solver;
  b2Body* paddle = nullptr;
  b2Body* crate = nullptr;

  Scene(bool cache, int32_t threads) {
    solver.cacheFixtures = cache;
    solver.threads = threads;
    solver.SetRadius(0.04f);
    // A static body turned and moved off the origin, so that a copy which
    // dropped the body's or a box's turn, or its offset, puts surfaces
    // elsewhere.
    b2BodyDef def;
    def.position = b2Vec2(2.0f, 3.0f);
    def.angle = 0.1f;
    b2Body* ground = world.CreateBody(&def);
    b2PolygonShape floor;
    floor.SetAsBox(2.5f, 0.1f, b2Vec2(0.0f, 0.5f), -0.15f);
    ground->CreateFixture(&floor, 0.0f);
    b2PolygonShape wedge;
    const b2Vec2 wedgePoints[3] = {{-0.6f, 0.35f}, {-0.2f, 0.35f}, {-0.45f, -0.1f}};
    wedge.Set(wedgePoints, 3);
    ground->CreateFixture(&wedge, 0.0f);
    b2CircleShape bump;
    bump.m_p = b2Vec2(0.7f, 0.2f);
    bump.m_radius = 0.2f;
    ground->CreateFixture(&bump, 0.0f);
    b2EdgeShape left;
    left.SetTwoSided(b2Vec2(-2.4f, -3.0f), b2Vec2(-2.5f, 0.6f));
    ground->CreateFixture(&left, 0.0f);
    b2ChainShape right;
    const b2Vec2 chain[3] = {{2.5f, 0.6f}, {2.6f, -0.5f}, {2.4f, -3.0f}};
    right.CreateChain(chain, 3, chain[0], chain[2]);
    ground->CreateFixture(&right, 0.0f);
    // A kinematic paddle sweeping through the water: its velocity is what a
    // particle's contact with it works against.
    b2BodyDef paddleDef;
    paddleDef.type = b2_kinematicBody;
    paddleDef.position = b2Vec2(1.2f, 2.8f);
    paddleDef.linearVelocity = b2Vec2(0.6f, -0.2f);
    paddleDef.angularVelocity = 1.5f;
    paddle = world.CreateBody(&paddleDef);
    b2PolygonShape blade;
    blade.SetAsBox(0.3f, 0.05f, b2Vec2(0.1f, 0.0f), 0.4f);
    paddle->CreateFixture(&blade, 0.0f);
    // A light dynamic crate, which particles push (not copied).
    b2BodyDef crateDef;
    crateDef.type = b2_dynamicBody;
    crateDef.position = b2Vec2(3.0f, 2.2f);
    crate = world.CreateBody(&crateDef);
    b2PolygonShape box;
    box.SetAsBox(0.2f, 0.1f);
    crate->CreateFixture(&box, 0.3f);

    ParticleGroupDef& d = solver.Pending();
    d.position = b2Vec2(2.0f, 2.3f);
    d.linearVelocity = b2Vec2(0.5f, 1.0f);
    d.shape.circle = false;
    d.shape.points = {{-1.7f, -0.6f}, {1.7f, -0.6f}, {1.7f, 0.6f}, {-1.7f, 0.6f}};
    solver.EndGroup();
  }
  void Steps(int n) { phystest::StepBoth(world, solver, n); }
};

TEST(ParticleFixturesTest, CopiedPolygonsGiveWhatTheShapesGiveToTheBit) {
  Scene plain(false, 1);
  ASSERT_GE(plain.solver.Count(), 1000);  // enough for a threaded step
  plain.Steps(120);
  // The scene did its job: water lies on the turned floor (its top near
  // y = 3.4 here) rather than falling through, and the paddle and crate met it.
  int32_t resting = 0;
  for (const b2Vec2& p : plain.solver.Positions()) resting += p.y > 3.0f && p.y < 3.7f ? 1 : 0;
  EXPECT_GT(resting, plain.solver.Count() / 2);

  for (int32_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    Scene cached(true, threads);
    cached.Steps(120);
    EXPECT_TRUE(phystest::SameBits(cached.solver.Positions(), plain.solver.Positions()));
    EXPECT_TRUE(phystest::SameBits(cached.solver.Velocities(), plain.solver.Velocities()));
    EXPECT_EQ(cached.crate->GetPosition().x, plain.crate->GetPosition().x);
    EXPECT_EQ(cached.crate->GetPosition().y, plain.crate->GetPosition().y);
  }
}

// A lone particle overlapping a turned box's skin is pushed straight away
// from the box's nearest point, by half its overlap: off the middle of an
// edge, off a corner, and just past the end of an edge (where the nearest
// point is the corner, not the foot on the edge's line).
TEST(ParticleFixturesTest, APolygonPushesFromItsNearestPointNearCornersToo) {
  constexpr float kR = 0.05f, kHalfX = 0.5f, kHalfY = 0.25f;
  struct Case {
    const char* name;
    b2Vec2 nearest;  // on the box, in its frame
    b2Vec2 offset;   // from there, in the box's frame
  };
  const float skin = b2_polygonRadius;
  const Case cases[] = {
      {"off an edge", {0.1f, kHalfY}, {0.0f, skin + 0.02f}},
      {"off a corner", {kHalfX, kHalfY}, {0.7071068f * (skin + 0.02f), 0.7071068f * (skin + 0.02f)}},
      {"past an edge's end", {kHalfX, kHalfY}, {0.004f, skin + 0.03f}},
  };
  for (bool cache : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (cache ? ", copied" : ", read afresh"));
      b2World world(b2Vec2(0.0f, 0.0f));
      b2BodyDef def;
      def.position = b2Vec2(3.0f, 2.0f);
      def.angle = 0.5f;
      b2Body* body = world.CreateBody(&def);
      b2PolygonShape box;
      box.SetAsBox(kHalfX, kHalfY);
      body->CreateFixture(&box, 0.0f);
      CParticleSolver s;
      s.cacheFixtures = cache;
      s.SetRadius(kR);
      const b2Vec2 nearest = body->GetWorldPoint(c.nearest);
      const b2Vec2 out = body->GetWorldVector(c.offset);
      s.CreateParticle(0, nearest + out, b2Vec2(0, 0), {}, 0);
      s.Step(&world, 1.0f / 60.0f);
      const float d = out.Length() - skin;
      const b2Vec2 moved = s.Positions()[0] - nearest;
      EXPECT_NEAR(moved.Length(), skin + d + 0.5f * (kR - d), 1e-5f);
      EXPECT_NEAR(b2Cross(moved, out) / out.Length(), 0.0f, 1e-5f);
    }
  }
}

}  // namespace
