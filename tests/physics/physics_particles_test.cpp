// The particle solver: index and slot bookkeeping, group filling, region
// deletion, the data layout, drawing into a recording batcher, and how the
// fluid moves against gravity and fixtures.
#include <box2d/b2_distance.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/console.h"
#include "core/error.h"
#include "core/rvalue.h"
#include "core/value_convert.h"
#include "corelib/buffer.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/d3d_device.h"
#include "gfx/frame.h"
#include "gfx/present.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "particle_ops.h"
#include "physics/physics_particle_draw.h"
#include "physics/physics_particles.h"
#include "support/capture_console.h"
#include "support/headless_gpu.h"

namespace {

using phystest::OpSource;
using phystest::ParticleInvariantFault;

std::vector<std::string>& Raised() {
  static std::vector<std::string> raised;
  return raised;
}

class ParticleSolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_pDebugConsole;
    g_pDebugConsole = &console;
    Raised().clear();
    Error_SetObserver([](const char* text) { Raised().emplace_back(text); });
  }
  void TearDown() override {
    Physics_SetDebugChecks(false);
    Error_SetObserver(nullptr);
    Error_SetSuppressed(false);
    Error_SetPending(false);
    g_pDebugConsole = saved_;
  }

  // A group from the pending definition with the given shape and category.
  int32_t CircleGroup(float x, float y, float radius, int32_t category) {
    ParticleGroupDef& d = solver.Pending();
    d.position = b2Vec2(x, y);
    d.category = category;
    d.shape = ParticleShape{};
    d.shape.radius = radius;
    return solver.EndGroup();
  }
  int32_t BoxGroup(float x, float y, float hw, float hh, int32_t category = 0) {
    ParticleGroupDef& d = solver.Pending();
    d.position = b2Vec2(x, y);
    d.category = category;
    d.shape = ParticleShape{};
    d.shape.circle = false;
    d.shape.points = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
    return solver.EndGroup();
  }
  void Steps(int n, float dt = 1.0f / 60.0f) {
    for (int k = 0; k < n; ++k) {
      world.Step(dt, 8, 3);
      solver.Step(&world, dt);
    }
  }
  // Static box walls around [x0, x1] x [y0, y1] (y down), `thick` metres thick.
  void Container(float x0, float y0, float x1, float y1, float thick) {
    b2BodyDef def;
    b2Body* body = world.CreateBody(&def);
    const float mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
    phystest::AddWall(body, mx, y1 + thick / 2, (x1 - x0) / 2 + thick, thick / 2);  // floor
    phystest::AddWall(body, mx, y0 - thick / 2, (x1 - x0) / 2 + thick, thick / 2);  // ceiling
    phystest::AddWall(body, x0 - thick / 2, my, thick / 2, (y1 - y0) / 2 + thick);
    phystest::AddWall(body, x1 + thick / 2, my, thick / 2, (y1 - y0) / 2 + thick);
  }
  std::vector<int32_t> CategoriesOf(const ParticleGroup& g) const {
    return {solver.Categories().begin() + g.first, solver.Categories().begin() + g.last};
  }

  CParticleSolver solver;
  b2World world{b2Vec2(0.0f, 0.0f)};
  CaptureConsole console;

 private:
  tagIConsole* saved_ = nullptr;
};

// ---------------------------------------------------------------------------
// Bookkeeping
// ---------------------------------------------------------------------------

TEST_F(ParticleSolverTest, IndicesMaximumAndRemovalAtTheNextStep) {
  for (int32_t k = 0; k < 3; ++k)
    EXPECT_EQ(solver.CreateParticle(0, b2Vec2(float(k) * 10, 0), b2Vec2(0, 0), {}, 10 + k), k);
  solver.maxCount = 3;
  EXPECT_EQ(solver.CreateParticle(0, b2Vec2(0, 0), b2Vec2(0, 0), {}, 0), -1);
  solver.DestroyParticle(1);
  solver.DestroyParticle(-1);  // out of range: nothing
  solver.DestroyParticle(3);
  EXPECT_EQ(solver.Count(), 3);  // still there until the step
  solver.Step(&world, 1.0f / 60.0f);
  ASSERT_EQ(solver.Count(), 2);
  EXPECT_EQ(solver.Categories(), (std::vector<int32_t>{10, 12}));
  EXPECT_FLOAT_EQ(solver.Positions()[1].x, 20.0f);
  // The freed room takes a new particle.
  EXPECT_EQ(solver.CreateParticle(0, b2Vec2(0, 0), b2Vec2(0, 0), {}, 0), 2);
  EXPECT_TRUE(Raised().empty());
}

TEST_F(ParticleSolverTest, OutOfRangeUsesChangeNothingAndAreErrorsUnderDebugChecks) {
  BoxGroup(0, 0, 1, 1);
  const int32_t count = solver.Count();
  struct Case {
    const char* what;
    void (*op)(CParticleSolver&);
  };
  const Case cases[] = {
      {"destroy", [](CParticleSolver& s) { s.DestroyParticle(s.Count()); }},
      {"flags", [](CParticleSolver& s) { s.SetFlags(-1, kParticleWall); }},
      {"group read", [](CParticleSolver& s) { EXPECT_EQ(s.Group(7), nullptr); }},
      {"join", [](CParticleSolver& s) { s.JoinGroups(0, 9); }},
      {"delete group", [](CParticleSolver& s) { s.DeleteGroup(-3); }},
  };
  for (bool checks : {false, true}) {
    Physics_SetDebugChecks(checks);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (checks ? " checked" : ""));
      Raised().clear();
      c.op(solver);
      solver.Step(&world, 1.0f / 60.0f);
      EXPECT_EQ(solver.Count(), count);
      EXPECT_NE(solver.Group(0), nullptr);
      EXPECT_EQ(Raised().size(), checks ? 1u : 0u);
      for (uint32_t f : solver.Flags()) EXPECT_EQ(f, 0u);
    }
  }
}

TEST_F(ParticleSolverTest, TwoEndsFillSlotsZeroAndOneAndAFreedSlotIsReused) {
  EXPECT_EQ(CircleGroup(0, 0, 1.5f, 1), 0);
  EXPECT_EQ(solver.EndGroup(), 1);  // the same pending definition again
  const ParticleGroup* a = solver.Group(0);
  const ParticleGroup* b = solver.Group(1);
  ASSERT_TRUE(a && b);
  EXPECT_GT(a->Count(), 0);
  EXPECT_EQ(a->Count(), b->Count());
  EXPECT_EQ(a->first, 0);
  EXPECT_EQ(b->first, a->last);
  const int32_t n = a->Count();

  solver.DeleteGroup(0);
  EXPECT_EQ(solver.Group(0), nullptr);  // the slot empties at once
  EXPECT_EQ(solver.Count(), 2 * n);     // the particles go at the next step
  solver.Step(&world, 1.0f / 60.0f);
  EXPECT_EQ(solver.Count(), n);
  EXPECT_EQ(solver.Group(1)->first, 0);
  EXPECT_EQ(BoxGroup(0, 0, 1, 1), 0);
  // The table grew 0 -> 1 -> 3 slots; the next full table grows to 6.
  EXPECT_EQ(BoxGroup(0, 0, 1, 1), 2);
  EXPECT_EQ(solver.TableLength(), 3);
  EXPECT_EQ(BoxGroup(0, 0, 1, 1), 3);
  EXPECT_EQ(solver.TableLength(), 6);
}

TEST_F(ParticleSolverTest, JoinMovesTheSecondRunBehindTheFirst) {
  BoxGroup(0, 0, 1, 1, 1);                                             // slot 0
  solver.CreateParticle(0, b2Vec2(9, 9), b2Vec2(0, 0), {}, 9);         // between the groups
  BoxGroup(5, 0, 1, 0.5f, 2);                                          // slot 1
  BoxGroup(-5, 0, 0.5f, 0.5f, 3);                                      // slot 2
  const int32_t na = solver.Group(0)->Count(), nb = solver.Group(1)->Count(), nc = solver.Group(2)->Count();
  solver.JoinGroups(0, 0);  // with itself: nothing
  EXPECT_EQ(solver.Group(0)->Count(), na);
  solver.JoinGroups(0, 1);
  EXPECT_EQ(solver.Group(1), nullptr);
  const ParticleGroup* a = solver.Group(0);
  ASSERT_EQ(a->Count(), na + nb);
  std::vector<int32_t> cats = CategoriesOf(*a);
  EXPECT_EQ(std::count(cats.begin(), cats.end(), 1), na);
  EXPECT_EQ(std::count(cats.begin(), cats.end(), 2), nb);
  cats = CategoriesOf(*solver.Group(2));
  EXPECT_EQ(std::count(cats.begin(), cats.end(), 3), nc);
  EXPECT_EQ(cats.size(), size_t(nc));
  EXPECT_EQ(ParticleInvariantFault(solver), "");
  // The lone particle kept its place outside every group and its data.
  const auto it = std::find(solver.Categories().begin(), solver.Categories().end(), 9);
  ASSERT_NE(it, solver.Categories().end());
  EXPECT_FLOAT_EQ(solver.Positions()[size_t(it - solver.Categories().begin())].x, 9.0f);
}

TEST_F(ParticleSolverTest, AGroupEmptiedByOtherMeansReadsAsAnEmptySlot) {
  const int32_t slot = BoxGroup(0, 0, 0.5f, 0.5f);
  const ParticleGroup* g = solver.Group(slot);
  for (int32_t i = g->first; i < g->last; ++i) solver.DestroyParticle(i);
  solver.Step(&world, 1.0f / 60.0f);
  EXPECT_EQ(solver.Group(slot), nullptr);
  EXPECT_EQ(BoxGroup(0, 0, 0.5f, 0.5f), slot);

  // A group that may be empty stays.
  solver.Pending().groupFlags = kParticleGroupCanBeEmpty;
  const int32_t kept = BoxGroup(3, 3, 0.5f, 0.5f);
  solver.DestroyInShape(solver.Pending().shape, b2Transform(b2Vec2(3, 3), b2Rot(0)));
  solver.Step(&world, 1.0f / 60.0f);
  ASSERT_NE(solver.Group(kept), nullptr);
  EXPECT_EQ(solver.Group(kept)->Count(), 0);
}

TEST_F(ParticleSolverTest, RegionDeletionMarksTheParticlesInsideThePlacedShape) {
  // Particles at x = 0, 1, ..., 5 on y = 0.
  struct Case {
    const char* what;
    ParticleShape shape;
    b2Vec2 at;
    std::vector<int32_t> survivors;
  };
  ParticleShape circle;
  circle.radius = 1.5f;
  ParticleShape box;
  box.circle = false;
  box.points = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
  ParticleShape poly;  // points out of order: their hull counts
  poly.circle = false;
  poly.points = {{2.5f, 1}, {4.5f, -1}, {2.5f, -1}, {3.5f, 0.2f}, {4.5f, 1}};
  ParticleShape line;  // no area: nothing
  line.circle = false;
  line.points = {{0, 0}, {5, 0}};
  const Case cases[] = {
      {"circle", circle, {1, 0}, {3, 4, 5}},
      {"box", box, {5, 0}, {0, 1, 2, 3, 4}},
      {"polygon hull", poly, {0, 0}, {0, 1, 2, 5}},
      {"degenerate", line, {0, 0}, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CParticleSolver s;
    for (int32_t k = 0; k < 6; ++k) s.CreateParticle(0, b2Vec2(float(k), 0), b2Vec2(0, 0), {}, k);
    ParticleShape shape = c.shape;
    shape.Build();
    s.DestroyInShape(shape, b2Transform(c.at, b2Rot(0)));
    s.Step(&world, 1.0f / 60.0f);
    EXPECT_EQ(s.Categories(), c.survivors);
  }
}

TEST_F(ParticleSolverTest, GroupsFillTheirShapeOnALatticeAtTheStride) {
  solver.SetRadius(0.1f);
  const float stride = kParticleStride * 0.2f;
  ParticleGroupDef& d = solver.Pending();
  d.linearVelocity = b2Vec2(1, 2);
  d.angularVelocity = 0.5f;
  d.angle = 0.6f;
  d.flags = kParticleWall;
  d.colour = {1, 2, 3, 4};
  const int32_t box = BoxGroup(3, -2, 1.0f, 0.5f, 7);
  d.angle = 0;
  const int32_t circle = CircleGroup(-4, 1, 0.8f, 8);
  struct Shape {
    int32_t slot;
    float area;
    b2Transform xf;
    bool (*inside)(const b2Vec2& local);
  };
  const Shape shapes[] = {
      {box, 2.0f, b2Transform(b2Vec2(3, -2), b2Rot(0.6f)),
       [](const b2Vec2& p) { return std::fabs(p.x) <= 1.0001f && std::fabs(p.y) <= 0.5001f; }},
      {circle, 3.14159f * 0.64f, b2Transform(b2Vec2(-4, 1), b2Rot(0)),
       [](const b2Vec2& p) { return p.Length() <= 0.8001f; }},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.slot);
    const ParticleGroup* g = solver.Group(s.slot);
    ASSERT_NE(g, nullptr);
    const float expected = s.area / (stride * stride);
    EXPECT_NEAR(float(g->Count()), expected, expected * 0.15f);
    for (int32_t i = g->first; i < g->last; ++i) {
      const b2Vec2 p = solver.Positions()[size_t(i)];
      EXPECT_TRUE(s.inside(b2MulT(s.xf, p))) << i;
      for (int32_t j = i + 1; j < g->last; ++j)
        ASSERT_GE(b2Distance(p, solver.Positions()[size_t(j)]), stride * 0.999f) << i << " " << j;
      // Velocity of the group's motion at the particle.
      const b2Vec2 r = p - s.xf.p;
      const b2Vec2 v = solver.Velocities()[size_t(i)];
      EXPECT_NEAR(v.x, 1 - 0.5f * r.y, 1e-4);
      EXPECT_NEAR(v.y, 2 + 0.5f * r.x, 1e-4);
      EXPECT_EQ(solver.Flags()[size_t(i)], kParticleWall);
      EXPECT_EQ(solver.Colours()[size_t(i)].a, 4);
    }
  }
  EXPECT_EQ(CategoriesOf(*solver.Group(box)), std::vector<int32_t>(size_t(solver.Group(box)->Count()), 7));
}

TEST_F(ParticleSolverTest, GroupPolygonsNeedThreeDistinctPointsAndTheCountIsCapped) {
  ParticleGroupDef& d = solver.Pending();
  d.shape = ParticleShape{};
  d.shape.circle = false;
  d.shape.points = {{0, 0}, {1, 1}, {0, 0}, {2, 2}};
  EXPECT_EQ(solver.EndGroup(), -1);
  ASSERT_EQ(Raised().size(), 1u);
  EXPECT_EQ(solver.Count(), 0);
  EXPECT_EQ(solver.TableLength(), 0);

  solver.maxCount = 5;
  EXPECT_EQ(BoxGroup(0, 0, 3, 3), 0);
  EXPECT_EQ(solver.Group(0)->Count(), 5);
  EXPECT_TRUE(console.Has("cut at 5"));

  // A shape whose lattice would take too long to walk is refused.
  solver.maxCount = 0;
  ASSERT_TRUE(solver.SetRadius(0.001f));
  Raised().clear();
  EXPECT_EQ(CircleGroup(0, 0, 1000.0f, 0), -1);
  EXPECT_EQ(Raised().size(), 1u);
  EXPECT_EQ(solver.Count(), 5);
  ASSERT_TRUE(solver.SetRadius(1.0f));

  EXPECT_FALSE(solver.SetRadius(0.0f));
  EXPECT_FALSE(solver.SetRadius(std::nanf("")));
  EXPECT_FLOAT_EQ(solver.Radius(), 1.0f);
}

// ---------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------

TEST_F(ParticleSolverTest, DataLayoutIsFlagsPositionVelocityColourCategory) {
  for (int32_t k = 0; k < 3; ++k)
    solver.CreateParticle(k == 1 ? kParticleWall : 0, b2Vec2(0.1f * k, 0.2f), b2Vec2(-0.3f, 0.5f),
                          ParticleColour{255, 0, 0, 128}, 40 + k);
  IBuffer buffer(256, 1 /* grow */, 1);
  RValue v;
  RValue_FromReal(&v, 7);
  buffer.Write(buffer_u32, &v);  // the caller's position is 4
  EXPECT_EQ(solver.WriteData(&buffer, 0x1F, 0, 3, 0.1f), 84);
  EXPECT_EQ(buffer.Seek(1, 0), 4);
  auto read = [&buffer](int type) {
    RValue out;
    buffer.Read(type, &out);
    return RValue_ToReal(&out);
  };
  for (int32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(read(buffer_u32), k == 1 ? kParticleWall : 0);
    EXPECT_NEAR(read(buffer_f32), k, 1e-5);  // pixels: 0.1 k metres at 0.1
    EXPECT_NEAR(read(buffer_f32), 2, 1e-5);
    EXPECT_NEAR(read(buffer_f32), -3, 1e-5);
    EXPECT_NEAR(read(buffer_f32), 5, 1e-5);
    EXPECT_EQ(read(buffer_u32), double(0x80FF0000u));
    EXPECT_EQ(read(buffer_s32), 40 + k);
  }
  // One particle, one field; bad ranges write nothing.
  buffer.Seek(0, 0);
  EXPECT_EQ(solver.WriteData(&buffer, 0x10, 2, 3, 0.1f), 4);
  for (auto [first, last] : {std::pair{-1, 1}, {3, 3}, {2, 1}, {0, 4}})
    EXPECT_EQ(solver.WriteData(&buffer, 0x1F, first, last, 0.1f), -1) << first << " " << last;
  // A fixed buffer too small for the data: -1, the cursor where it was.
  IBuffer small(10, 0 /* fixed */, 1);
  EXPECT_EQ(solver.WriteData(&small, 0x1F, 0, 3, 0.1f), -1);
  EXPECT_EQ(small.Seek(1, 0), 0);
}

// ---------------------------------------------------------------------------
// Motion
// ---------------------------------------------------------------------------

TEST_F(ParticleSolverTest, AGroupFallsFreelyAtTheIntegratorsRate) {
  world.SetGravity(b2Vec2(0, 10));
  solver.SetRadius(0.1f);
  solver.gravityScale = 0.5f;
  const int32_t slot = BoxGroup(0, 0, 0.5f, 0.5f);
  const float y0 = solver.Stats(*solver.Group(slot)).centre.y;
  const int n = 60;
  const float dt = 1.0f / 60.0f;
  Steps(n, dt);
  const ParticleGroupStats s = solver.Stats(*solver.Group(slot));
  // Velocity first, then position: g dt^2 n (n + 1) / 2.
  const float g = 5.0f;
  EXPECT_NEAR(s.centre.y - y0, g * dt * dt * n * (n + 1) / 2, 1e-3);
  EXPECT_NEAR(s.velocity.y, g * dt * n, 1e-3);
  EXPECT_NEAR(s.velocity.x, 0, 1e-5);
}

// Lone particles, four or more to a pass and numbered out of the order the
// step works them in: each keeps its own velocity up to the cap of a
// diameter a step (beyond it, scaled down to the cap), a velocity that is not
// finite becomes 0, and each moves by its velocity over the step. One rests
// on a floor among them and stays on it.
TEST_F(ParticleSolverTest, LoneParticlesCapTheirVelocitiesAndMoveByThem) {
  const float r = 0.05f, dt = 1.0f / 60.0f, cap = 2.0f * r / dt;
  b2BodyDef def;
  b2Body* floor = world.CreateBody(&def);
  b2PolygonShape box;
  box.SetAsBox(0.4f, 0.1f, b2Vec2(10.0f, 1.1f), 0.0f);  // top at y = 1, under x = 10 only
  floor->CreateFixture(&box, 0.0f);
  solver.SetRadius(r);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::nanf("");
  const std::vector<b2Vec2> given = {{1.0f, -2.0f}, {0.0f, 0.0f},  {3.0f * cap, 4.0f * cap}, {nan, 1.0f},
                                     {-0.5f, 0.25f}, {0.0f, inf},  {2.0f, 3.0f},             {-cap, 0.0f},
                                     {0.75f, 0.0f}, {-inf, -inf}, {0.0f, -1.5f * cap},       {0.3f, -0.2f}};
  // Columns 1 m apart, numbered from the right and alternating rows.
  std::vector<b2Vec2> start;
  for (size_t k = 0; k < given.size(); ++k) {
    const b2Vec2 p(11.0f - static_cast<float>(k), k % 2 == 0 ? 0.0f : -2.0f);
    start.push_back(p);
    solver.CreateParticle(0, p, given[k], {}, 0);
  }
  // The particle over the floor rests on it, still.
  const int32_t resting = 1;
  solver.PositionAt(resting) = b2Vec2(10.0f, 1.0f - 0.9f * r);
  solver.Step(&world, dt);
  for (size_t k = 0; k < given.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "particle " << k);
    const b2Vec2 v = solver.Velocities()[k], p = solver.Positions()[k];
    if (static_cast<int32_t>(k) == resting) {
      EXPECT_EQ(v.x, 0.0f);
      EXPECT_LE(v.y, 0.0f);
      EXPECT_LT(p.y, 1.0f - 0.5f * r);
      EXPECT_GT(p.y, 1.0f - 2.0f * r);
      continue;
    }
    b2Vec2 want = given[k];
    const float speed2 = want.x * want.x + want.y * want.y;
    if (!std::isfinite(speed2)) want.SetZero();
    else if (speed2 > cap * cap) want *= cap / std::sqrt(speed2);
    EXPECT_EQ(v.x, want.x);
    EXPECT_EQ(v.y, want.y);
    const b2Vec2 moved = start[k] + dt * want;
    EXPECT_EQ(p.x, moved.x);
    EXPECT_EQ(p.y, moved.y);
  }
}

TEST_F(ParticleSolverTest, LoneParticlesLandOnAFloorWhateverTheirCount) {
  // Particles far apart fall onto a static floor: each one comes to rest on
  // it, the last of an odd count as well as the others.
  world.SetGravity(b2Vec2(0.0f, 10.0f));
  b2BodyDef def;
  b2Body* floor = world.CreateBody(&def);
  b2PolygonShape box;
  box.SetAsBox(5.0f, 0.1f, b2Vec2(0.0f, 1.1f), 0.0f);  // top at y = 1
  floor->CreateFixture(&box, 0.0f);
  solver.SetRadius(0.05f);
  for (int32_t count : {1, 2, 3, 5}) {
    for (int32_t k = 0; k < solver.Count(); ++k) solver.DestroyParticle(k);
    solver.Step(&world, 1.0f / 60.0f);  // the removals take effect
    for (int32_t k = 0; k < count; ++k) solver.CreateParticle(0, b2Vec2(-2.0f + 0.5f * k, 0.0f), b2Vec2(0, 0), {}, 0);
    Steps(120);
    ASSERT_EQ(solver.Count(), count);
    for (int32_t k = 0; k < count; ++k) {
      EXPECT_LT(solver.Positions()[k].y, 1.0f) << count << " particles, particle " << k;
      EXPECT_GT(solver.Positions()[k].y, 0.9f) << count << " particles, particle " << k;
    }
  }
}

TEST_F(ParticleSolverTest, AFloorOfManyTilesHoldsAParticleOverEachTile) {
  // Nine tiles side by side, each a fixture of its own, with a lone particle
  // dropped over the middle of each: every tile's box is tested, not only the
  // first few fixtures near the particles.
  world.SetGravity(b2Vec2(0.0f, 10.0f));
  b2BodyDef def;
  b2Body* floor = world.CreateBody(&def);
  constexpr int32_t kTiles = 9;
  for (int32_t t = 0; t < kTiles; ++t) phystest::AddWall(floor, 0.5f + t, 1.1f, 0.5f, 0.1f);  // tops at y = 1
  solver.SetRadius(0.05f);
  for (int32_t t = 0; t < kTiles; ++t) solver.CreateParticle(0, b2Vec2(0.5f + t, 0.5f), b2Vec2(0, 0), {}, 0);
  Steps(120);
  for (int32_t t = 0; t < kTiles; ++t) {
    EXPECT_LT(solver.Positions()[t].y, 1.0f) << "over tile " << t;
    EXPECT_GT(solver.Positions()[t].y, 0.9f) << "over tile " << t;
  }
}

// A particle whose move is no longer than its clearance from every fixture
// near it moves without a ray cast; any other is stopped at the surface. Thin
// walls with particles a step's move or less away, heading at them up to the
// speed cap, some pressed against a floor that meets the wall: none may end
// past the wall's middle (a clearance taken too generously lets them through,
// as a wall thinner than a step's move cannot push them back).
TEST_F(ParticleSolverTest, MovesLongerThanTheClearanceStopAtThinWalls) {
  struct Case {
    const char* name;
    void (*make)(b2Body* body);
  };
  // Each wall stands at x = 1 between y = -1 and y = 1; a floor lies at y = 1.
  const Case cases[] = {
      {"an edge",
       [](b2Body* body) {
         b2EdgeShape edge;
         edge.SetTwoSided(b2Vec2(1, -1), b2Vec2(1, 1));
         body->CreateFixture(&edge, 0.0f);
       }},
      {"a thin box", [](b2Body* body) { phystest::AddWall(body, 1.0f, 0.0f, 0.002f, 1.0f); }},
      {"a chain",
       [](b2Body* body) {
         const b2Vec2 points[] = {{1, -1}, {1, 0}, {1, 1}};
         b2ChainShape chain;
         chain.CreateChain(points, 3, b2Vec2(1, -2), b2Vec2(1, 2));
         body->CreateFixture(&chain, 0.0f);
       }},
  };
  constexpr float kR = 0.05f, kDt = 1.0f / 60.0f;
  const float cap = 2 * kR / kDt;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> gap(0.2f * kR, 2.2f * kR), along(-0.9f, 0.94f), speed(0.3f, 1.0f),
      slant(-0.5f, 0.5f);
  for (const Case& c : cases) {
    b2World w(b2Vec2(0, 0));
    b2BodyDef def;
    b2Body* body = w.CreateBody(&def);
    c.make(body);
    phystest::AddWall(body, 0.0f, 1.1f, 2.0f, 0.1f);  // floor, top at y = 1
    CParticleSolver s;
    s.SetRadius(kR);
    // Crowded enough that they push each other about too.
    for (int32_t k = 0; k < 100; ++k) {
      const b2Vec2 at(1.0f - 0.003f - kR - gap(rng), along(rng));
      s.CreateParticle(0, at, speed(rng) * cap * b2Vec2(1.0f, slant(rng)), {}, 0);
    }
    int32_t crossed = 0, fast = 0;
    for (int32_t step = 0; step < 3; ++step) {
      for (int32_t k = 0; k < s.Count(); ++k) {
        const b2Vec2 p = s.Positions()[size_t(k)], v = s.Velocities()[size_t(k)];
        if (kDt * v.x > 1.0f - p.x - kR) ++fast;  // would reach past the skin
      }
      s.Step(&w, kDt);
      for (const b2Vec2& p : s.Positions()) crossed += p.x > 1.0f ? 1 : 0;
    }
    EXPECT_GT(fast, 30) << c.name;  // the scene does test the ray casts
    EXPECT_EQ(crossed, 0) << c.name;
  }
}

// A particle overlapping a polygon is pushed out along the polygon's normal
// at its nearest point by the push-out share of its overlap, whichever edge
// or corner is nearest. Measured against the rigid-body library's own
// distance routine, round a turned pentagon and a long thin box.
TEST_F(ParticleSolverTest, ParticlesTouchingAPolygonArePushedStraightOutFromItsNearestPoint) {
  constexpr float kR = 0.05f, kShare = 0.5f;
  struct Case {
    const char* name;
    std::vector<b2Vec2> points;
    float angle;
  };
  const Case cases[] = {
      {"a pentagon", {{0.4f, 0.0f}, {0.12f, 0.38f}, {-0.32f, 0.24f}, {-0.32f, -0.24f}, {0.12f, -0.38f}}, 0.3f},
      {"a long thin box", {{-1.0f, -0.01f}, {1.0f, -0.01f}, {1.0f, 0.01f}, {-1.0f, 0.01f}}, -0.7f},
  };
  std::mt19937 rng(19);
  std::uniform_real_distribution<float> turn(0.0f, 2 * b2_pi), overlap(0.2f, 0.9f);
  for (const Case& c : cases) {
    b2World w(b2Vec2(0, 0));
    b2BodyDef def;
    def.position = b2Vec2(3.0f, 2.0f);
    def.angle = c.angle;
    b2Body* body = w.CreateBody(&def);
    b2PolygonShape shape;
    shape.Set(c.points.data(), static_cast<int32>(c.points.size()));
    body->CreateFixture(&shape, 0.0f);
    b2DistanceProxy polygon;
    polygon.Set(&shape, 0);
    // Distance from a world point to the polygon with its skin.
    auto distance = [&](const b2Vec2& at) {
      b2CircleShape dot;
      dot.m_radius = 0.0f;
      b2DistanceProxy point;
      point.Set(&dot, 0);
      b2DistanceInput in;
      in.proxyA = polygon;
      in.proxyB = point;
      in.transformA = body->GetTransform();
      in.transformB.Set(at, 0.0f);
      in.useRadii = false;
      b2SimplexCache cache;
      cache.count = 0;
      b2DistanceOutput out;
      b2Distance(&out, &cache, &in);
      return out.distance - shape.m_radius;
    };
    // A particle walks out from the centre in a random direction until it
    // is a random share of a radius inside the reach of the polygon's skin;
    // alone in its solver, so that only the polygon acts on it.
    for (int32_t k = 0; k < 24; ++k) {
      SCOPED_TRACE(std::string(c.name) + ", particle " + std::to_string(k));
      const float a = turn(rng);
      const b2Vec2 dir(std::cos(a), std::sin(a));
      const float want = kR * (1.0f - overlap(rng));
      float lo = 0.0f, hi = 3.0f;
      for (int32_t it = 0; it < 60; ++it) {
        const float mid = (lo + hi) / 2;
        (distance(def.position + mid * dir) < want ? lo : hi) = mid;
      }
      CParticleSolver s;
      s.SetRadius(kR);
      s.CreateParticle(0, def.position + hi * dir, b2Vec2(0, 0), {}, 0);
      const float d = distance(s.Positions()[0]);
      ASSERT_LT(d, kR);
      s.Step(&w, 1.0f / 60.0f);
      // Moved along the normal: the distance grew by the whole move.
      EXPECT_NEAR(distance(s.Positions()[0]), d + kShare * (kR - d), 2e-4f);
    }
  }
}

TEST_F(ParticleSolverTest, WallParticlesStayAndHoldUpWater) {
  world.SetGravity(b2Vec2(0, 10));
  solver.SetRadius(0.1f);
  for (int32_t k = -5; k <= 5; ++k) solver.CreateParticle(kParticleWall, b2Vec2(0.15f * k, 1), b2Vec2(0, 0), {}, 1);
  const int32_t drop = solver.CreateParticle(0, b2Vec2(0, 0), b2Vec2(0, 0), {}, 2);
  Steps(120);
  for (int32_t k = 0; k < 11; ++k) EXPECT_FLOAT_EQ(solver.Positions()[size_t(k)].y, 1.0f);
  EXPECT_LT(solver.Positions()[size_t(drop)].y, 1.0f - 0.1f);
  EXPECT_GT(solver.Positions()[size_t(drop)].y, 0.5f);
}

TEST_F(ParticleSolverTest, FluidSettlesInAStaticBoxWithoutLeaking) {
  world.SetGravity(b2Vec2(0, 10));
  solver.SetRadius(0.1f);
  // Thin walls (a fifth of a particle) against fast particles.
  Container(0, 0, 4, 4, 0.04f);
  solver.Pending().linearVelocity = b2Vec2(3, 25);
  BoxGroup(2, 1.2f, 1.5f, 0.8f);
  const int32_t n = solver.Count();
  ASSERT_GT(n, 100);
  Steps(600);
  EXPECT_EQ(solver.Count(), n);
  float fastest = 0;
  for (int32_t i = 0; i < n; ++i) {
    const b2Vec2 p = solver.Positions()[size_t(i)];
    ASSERT_TRUE(p.x > 0 && p.x < 4 && p.y > 0 && p.y < 4) << i << ": " << p.x << ", " << p.y;
    fastest = std::max(fastest, solver.Velocities()[size_t(i)].Length());
  }
  EXPECT_LT(fastest, 1.0f);
  // Settled to the bottom: the pool's top well below the container's top.
  float top = 4;
  for (const b2Vec2& p : solver.Positions()) top = std::min(top, p.y);
  EXPECT_GT(top, 2.5f);
}

TEST_F(ParticleSolverTest, APoolHoldsUpALightBoxAndTakesItsWeight) {
  world.SetGravity(b2Vec2(0, 10));
  solver.SetRadius(0.1f);
  Container(0, 0, 3, 4, 0.2f);
  BoxGroup(1.5f, 3.0f, 1.5f, 1.0f);  // a pool from y = 2 to the floor at 4
  Steps(240);
  float surface = 4;
  for (const b2Vec2& p : solver.Positions()) surface = std::min(surface, p.y);
  b2BodyDef def;
  def.type = b2_dynamicBody;
  def.position = b2Vec2(1.5f, surface - 0.5f);
  b2Body* box = world.CreateBody(&def);
  b2PolygonShape shape;
  shape.SetAsBox(0.3f, 0.2f);
  box->CreateFixture(&shape, 0.2f);
  Steps(300);
  // Resting on the pool, not on the floor.
  EXPECT_LT(box->GetPosition().y + 0.2f, surface + 0.5f);
  EXPECT_LT(std::fabs(box->GetLinearVelocity().y), 0.5f);
}

// Every pair exchange between free particles is equal and opposite (a change
// dropped or counted twice for one particle of a pair breaks that), so a free
// cloud keeps its momentum.
TEST_F(ParticleSolverTest, ExchangesBetweenFreeParticlesKeepTheCloudsMomentum) {
  struct Case {
    const char* name;
    float spread;  // particles over [-spread, spread]^2
    int32_t count;
  };
  // About four neighbours each, and about eight (denser than the lattice);
  // both slow enough that the speed cap, which does not keep momentum, stays out.
  const Case cases[] = {{"packed", 1.0f, 500}, {"crowded", 0.7f, 500}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    CParticleSolver s;
    s.SetRadius(0.05f);
    std::uniform_real_distribution<float> at(-c.spread, c.spread), speed(-0.5f, 0.5f);
    for (int32_t k = 0; k < c.count; ++k)
      s.CreateParticle(0, b2Vec2(at(rng), at(rng)), b2Vec2(speed(rng), speed(rng)), {}, 0);
    auto momentum = [&s] {
      double x = 0, y = 0, size = 0;
      for (const b2Vec2& v : s.Velocities()) x += v.x, y += v.y, size += v.Length();
      return std::array<double, 3>{x, y, size};
    };
    const auto before = momentum();
    for (int k = 0; k < 5; ++k) s.Step(&world, 1.0f / 60.0f);
    const auto after = momentum();
    // Something was exchanged, and nothing lost beyond rounding.
    EXPECT_GT(std::fabs(after[2] - before[2]), 1.0) << c.name;
    EXPECT_NEAR(after[0], before[0], 1e-3) << c.name;
    EXPECT_NEAR(after[1], before[1], 1e-3) << c.name;
  }
}

// Every pair works from the velocities the step started with: numbering the
// same particles the other way round changes only the rounding of the sums.
// A pass that let one pair see what an earlier pair left (or summed a change
// into the wrong particle) moves the particles apart by far more.
TEST_F(ParticleSolverTest, AStepDoesNotDependOnHowTheParticlesAreNumbered) {
  world.SetGravity(b2Vec2(0, 10));
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> at(-0.6f, 0.6f), speed(-2.0f, 2.0f);
  struct Made {
    uint32_t flags;
    b2Vec2 position, velocity;
  };
  std::vector<Made> made;
  for (int32_t k = 0; k < 400; ++k)
    made.push_back({k % 10 == 0 ? kParticleWall : 0u, b2Vec2(at(rng), at(rng)), b2Vec2(speed(rng), speed(rng))});
  CParticleSolver forward, backward;
  for (CParticleSolver* s : {&forward, &backward}) s->SetRadius(0.05f);
  for (size_t k = 0; k < made.size(); ++k) {
    const Made& f = made[k];
    const Made& b = made[made.size() - 1 - k];
    forward.CreateParticle(f.flags, f.position, f.velocity, {}, 0);
    backward.CreateParticle(b.flags, b.position, b.velocity, {}, 0);
  }
  forward.Step(&world, 1.0f / 60.0f);
  backward.Step(&world, 1.0f / 60.0f);
  float changed = 0, apart = 0;
  for (size_t k = 0; k < made.size(); ++k) {
    const b2Vec2 v = forward.Velocities()[k], w = backward.Velocities()[made.size() - 1 - k];
    if (made[k].flags == 0)
      changed = std::max(changed, (v - made[k].velocity - (1.0f / 60.0f) * b2Vec2(0, 10)).Length());
    apart = std::max(apart, (v - w).Length());
  }
  EXPECT_GT(changed, 0.5f);  // free neighbours did exchange velocity
  EXPECT_LT(apart, 1e-4f);
}

// Every pair's velocity change comes from the step's starting velocities, so
// a particle closing on several particles at once has its closing speed taken
// by each of them; shared out, that may turn it around but never throw it
// back faster than it came. Three wall particles just within a diameter, so
// pressure and repulsion stay out and the damping is what acts.
TEST_F(ParticleSolverTest, AParticleDrivenIntoSeveralWallParticlesDoesNotComeBackFaster) {
  world.SetGravity(b2Vec2(0, 0));
  const float r = 0.05f, reach = 0.95f * 2 * r;
  solver.SetRadius(r);
  const float speed = 2.0f;  // well below the cap of a diameter a step
  const int32_t drop = solver.CreateParticle(0, b2Vec2(0, 0), b2Vec2(speed, 0), {}, 0);
  for (float degrees : {-30.0f, 0.0f, 30.0f}) {
    const float a = degrees * b2_pi / 180;
    solver.CreateParticle(kParticleWall, reach * b2Vec2(std::cos(a), std::sin(a)), b2Vec2(0, 0), {}, 0);
  }
  solver.Step(&world, 1.0f / 60.0f);
  const b2Vec2 v = solver.Velocities()[size_t(drop)];
  EXPECT_LT(v.x, 0.5f * speed);  // the wall particles stopped it
  EXPECT_LE(v.Length(), speed * 1.001f);
}

TEST_F(ParticleSolverTest, AStepAfterAnotherComesOutAsAFreshSolversStep) {
  // A step may reuse what the step before built from its pairs; it must come
  // out bit for bit as the step of a solver that never stepped before.
  struct State {
    b2Vec2 a, b, c;
  };
  struct Case {
    const char* name;
    State second;
    int alone;  // the particle without a neighbour in the second state
  };
  // First a and b touch; then either the same pair a little further on (the
  // same cells), or b and c touch instead: as many pairs, but other ones.
  const State first{{0.03f, 0.05f}, {0.11f, 0.05f}, {0.55f, 0.05f}};
  const Case cases[] = {
      {"the same pair moved", {{0.032f, 0.051f}, {0.112f, 0.051f}, {0.552f, 0.051f}}, 2},
      {"another pair as many", {{0.03f, 0.05f}, {0.47f, 0.05f}, {0.55f, 0.05f}}, 0},
  };
  const b2Vec2 velocity[3] = {{1.0f, 0.2f}, {-1.0f, 0.0f}, {-0.5f, -0.3f}};
  constexpr float kDt = 1.0f / 60.0f;
  for (const Case& c : cases) {
    CParticleSolver stepped, fresh;
    stepped.SetRadius(0.05f);
    fresh.SetRadius(0.05f);
    const b2Vec2 at1[3] = {first.a, first.b, first.c};
    const b2Vec2 at2[3] = {c.second.a, c.second.b, c.second.c};
    for (int k = 0; k < 3; ++k) {
      stepped.CreateParticle(0, at1[k], velocity[k], {}, 0);
      fresh.CreateParticle(0, at2[k], velocity[k], {}, 0);
    }
    stepped.Step(&world, kDt);
    for (int k = 0; k < 3; ++k) {
      stepped.PositionAt(k) = at2[k];
      stepped.VelocityAt(k) = velocity[k];
    }
    stepped.Step(&world, kDt);
    fresh.Step(&world, kDt);
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(std::string(c.name) + ", particle " + std::to_string(k));
      EXPECT_EQ(stepped.Positions()[k].x, fresh.Positions()[k].x);
      EXPECT_EQ(stepped.Positions()[k].y, fresh.Positions()[k].y);
      EXPECT_EQ(stepped.Velocities()[k].x, fresh.Velocities()[k].x);
      EXPECT_EQ(stepped.Velocities()[k].y, fresh.Velocities()[k].y);
    }
    // The touching pair exchanged velocity and the third particle kept its own.
    for (int k = 0; k < 3; ++k) {
      if (k == c.alone) EXPECT_EQ(fresh.Velocities()[k].x, velocity[k].x) << c.name;
      else EXPECT_NE(fresh.Velocities()[k].x, velocity[k].x) << c.name << ", particle " << k;
    }
  }
}

TEST_F(ParticleSolverTest, TheNeighbourSearchFindsEveryPairAScanOfAllPairsFinds) {
  struct Case {
    const char* name;
    float spread;  // particles scattered over [-spread, spread]^2 around the centre
    b2Vec2 centre;
    int32_t count;
    bool lost = false;  // the first particle's position is not a number
  };
  // A packed cloud (cells counted over the bounds), one spread far apart (the
  // comparison sort), one across negative and positive cell coordinates, and
  // a packed one with a particle whose position is not a number (it meets
  // nobody, and its cell lies far below every other's).
  const Case cases[] = {
      {"packed", 0.8f, {3, 3}, 1500},
      {"sparse with a far pair", 0.5f, {0, 0}, 400},
      {"around the origin", 0.6f, {0, 0}, 1200},
      {"packed with a lost particle", 0.8f, {3, 3}, 1500, true},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    CParticleSolver s;
    s.SetRadius(0.05f);
    std::uniform_real_distribution<float> u(-c.spread, c.spread);
    for (int32_t k = 0; k < c.count; ++k) s.CreateParticle(0, c.centre + b2Vec2(u(rng), u(rng)), b2Vec2(0, 0), {}, 0);
    if (std::string(c.name).starts_with("sparse")) {
      s.CreateParticle(0, b2Vec2(5000, -7000), b2Vec2(0, 0), {}, 0);
      s.CreateParticle(0, b2Vec2(5000.09f, -7000.02f), b2Vec2(0, 0), {}, 0);
    }
    if (c.lost) s.PositionAt(0).x = std::nanf("");
    int64_t brute = 0;
    const auto& p = s.Positions();
    for (size_t i = 0; i < p.size(); ++i)
      for (size_t j = i + 1; j < p.size(); ++j) brute += b2DistanceSquared(p[i], p[j]) < 0.01f ? 1 : 0;
    ASSERT_GT(brute, c.count / 2) << c.name;
    EXPECT_EQ(s.FindNeighbours(), brute) << c.name;
  }
}

TEST_F(ParticleSolverTest, ParticlesPiledOnOnePointKeepTheirPairsBoundedAndPart) {
  solver.SetRadius(0.1f);
  const int32_t n = 2000;
  for (int32_t k = 0; k < n; ++k) solver.CreateParticle(0, b2Vec2(1, 1), b2Vec2(0, 0), {}, 0);
  // All 2 million pairs touch; each particle meets a bounded number of them.
  const int64_t pairs = solver.FindNeighbours();
  EXPECT_LE(pairs, int64_t(kMaxParticleNeighbours) * n);
  EXPECT_GT(pairs, int64_t(n));
  Steps(30);
  float spread = 0;
  for (const b2Vec2& p : solver.Positions()) spread = std::max(spread, b2Distance(p, b2Vec2(1, 1)));
  EXPECT_GT(spread, 0.2f);
  EXPECT_EQ(ParticleInvariantFault(solver), "");
}

// ---------------------------------------------------------------------------
// Random operations
// ---------------------------------------------------------------------------

TEST_F(ParticleSolverTest, RandomOperationsKeepTheBuffersAndGroupsSound) {
  world.SetGravity(b2Vec2(0, 10));
  Container(-4, -4, 4, 4, 0.5f);
  std::mt19937 rng(63);
  for (int round = 0; round < 20; ++round) {
    CParticleSolver s;
    std::vector<uint8_t> bytes(600);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    OpSource in(bytes.data(), bytes.size());
    while (in.More()) {
      phystest::ParticleRandomOp(in, s, world);
      const std::string fault = ParticleInvariantFault(s);
      ASSERT_EQ(fault, "") << "round " << round;
    }
  }
}

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

std::vector<Vertex24>& Drawn() {
  static std::vector<Vertex24> drawn;
  return drawn;
}

class ParticleDrawTest : public ParticleSolverTest {
 protected:
  void SetUp() override {
    ParticleSolverTest::SetUp();
    ASSERT_TRUE(HeadlessGpu_Start(&sink, 64, 64));
    GR_D3D_BeginFrame();
    VertexBuilder_Flush();
    Drawn().clear();
    VertexBuilder_SetObserver([](int32_t, uint32_t format, const uint8_t* vertices, int32_t count) {
      if (format != kBuiltinStride24) return;
      const auto* v = reinterpret_cast<const Vertex24*>(vertices);
      Drawn().insert(Drawn().end(), v, v + count);
    });
    // Two frames of 4 x 2 pixels, origin (1, 1).
    std::vector<uint8_t> px(8 * 2 * 4, 255);
    const int32_t index = Sprite_CreateNew(nullptr);
    sprite = Sprite_Get(index);
    sprite->LoadFromPixels(px.data(), 8, 2, 2, COLLISION_PRECISE, false, false, 1, 1, true);
  }
  void TearDown() override {
    VertexBuilder_Flush();
    VertexBuilder_SetObserver(nullptr);
    GR_D3D_EndFrame(false);
    Sprite_FreeAll();
    GR_Texture_FreeAll();
    GR_D3D_Shutdown();
    GR_D3D_SetPresentSink(nullptr);
    ParticleSolverTest::TearDown();
  }
  int32_t Draw(uint32_t mask, int32_t category, const ParticleDrawStyle& style = {}) {
    Drawn().clear();
    const int32_t n = Physics_DrawParticles(solver, 0.1f, mask, category, sprite, -1, style);
    VertexBuilder_Flush();
    return n;
  }

  GpuHeadlessSink sink{""};
  CSprite* sprite = nullptr;
};

TEST_F(ParticleDrawTest, QuadsSitOnTheParticlesInIndexOrderAndFollowTheFilters) {
  solver.CreateParticle(0, b2Vec2(1, 2), b2Vec2(0, 0), ParticleColour{255, 0, 0, 128}, 1);
  solver.CreateParticle(kParticleWall, b2Vec2(3, 4), b2Vec2(0, 0), ParticleColour{0, 255, 0, 255}, 2);
  solver.CreateParticle(1u << 5, b2Vec2(5, 6), b2Vec2(0, 0), ParticleColour{0, 0, 255, 255}, 2);
  ASSERT_EQ(Draw(kParticleWall, 0), 2);
  ASSERT_EQ(Drawn().size(), 12u);
  // Particle 0 at (10, 20) px: the frame's 4 x 2 box with the origin on it.
  const float xs[6] = {9, 13, 13, 13, 9, 9}, ys[6] = {19, 19, 21, 21, 21, 19};
  for (int k = 0; k < 6; ++k) {
    EXPECT_FLOAT_EQ(Drawn()[size_t(k)].x, xs[k]) << k;
    EXPECT_FLOAT_EQ(Drawn()[size_t(k)].y, ys[k]) << k;
    EXPECT_EQ(Drawn()[size_t(k)].colour, 0x800000FFu) << k;
  }
  EXPECT_FLOAT_EQ(Drawn()[6].x, 29.0f);  // the wall particle next
  EXPECT_LT(Drawn()[0].u, Drawn()[1].u);
  EXPECT_LT(Drawn()[0].v, Drawn()[2].v);

  struct Filter {
    uint32_t mask;
    int32_t category;
    int32_t drawn;
  };
  for (const Filter& f : {Filter{0, 0, 1}, Filter{0xFFFFFFFF, 2, 2}, Filter{1u << 5, 2, 1}, Filter{0, 2, 0}}) {
    EXPECT_EQ(Draw(f.mask, f.category), f.drawn) << f.mask << " " << f.category;
    EXPECT_EQ(Drawn().size(), size_t(f.drawn) * 6);
  }
}

TEST_F(ParticleDrawTest, MoreQuadsThanOneBatchHoldsAreAllWrittenInOrder) {
  const int32_t n = VertexBuilder_GetMaxVertices() / 6 + 300;
  for (int32_t k = 0; k < n; ++k) solver.CreateParticle(0, b2Vec2(0.1f * float(k), 0), b2Vec2(0, 0), {}, 1);
  ASSERT_EQ(Draw(0, 0), n);
  ASSERT_EQ(Drawn().size(), size_t(n) * 6);
  for (int32_t k = 0; k < n; k += 97) ASSERT_FLOAT_EQ(Drawn()[size_t(k) * 6].x, float(k) - 1) << k;
  EXPECT_FLOAT_EQ(Drawn().back().x, float(n - 1) - 1);
}

TEST_F(ParticleDrawTest, ExtendedDrawScalesTurnsAndTakesOneColour) {
  solver.CreateParticle(0, b2Vec2(1, 2), b2Vec2(0, 0), ParticleColour{255, 0, 0, 128}, 1);
  ParticleDrawStyle style;
  style.ext = true;
  style.xscale = 2;
  style.yscale = 3;
  style.angle = 3.14159265f / 2;
  style.colour = 0x00FF00;
  style.alpha = 1;
  ASSERT_EQ(Draw(0, 0, style), 1);
  // Top-left (-1, -1) scaled to (-2, -3), then turned: (dx cos + dy sin, -dx sin + dy cos).
  EXPECT_NEAR(Drawn()[0].x, 10 - 3, 1e-4);
  EXPECT_NEAR(Drawn()[0].y, 20 + 2, 1e-4);
  EXPECT_EQ(Drawn()[0].colour, 0xFF00FF00u);
}

TEST_F(ParticleDrawTest, AFrameTrimmedToNothingDrawsOnePixelAndKeepsItsRecord) {
  solver.CreateParticle(0, b2Vec2(1, 2), b2Vec2(0, 0), ParticleColour{}, 1);
  TPE* tpe = sprite->FrameTPE(1);
  ASSERT_NE(tpe, nullptr);
  tpe->CropWidth = 0;
  ASSERT_EQ(Draw(0, 0), 1);
  EXPECT_FLOAT_EQ(Drawn()[1].x - Drawn()[0].x, 1.0f);
  EXPECT_EQ(tpe->CropWidth, 0);
}

}  // namespace
