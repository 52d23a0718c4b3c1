// The particle kinds beyond water and the solid and rigid groups: each moves
// as its kind does where water of the same shape does not, the links follow
// their particles through removals and joins, and the step stays the same
// to the bit whatever the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "particle_ops.h"
#include "physics/physics_particles.h"
#include "support/capture_console.h"

namespace {

constexpr float kDt = 1.0f / 60.0f;

class ParticleKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_pDebugConsole;
    g_pDebugConsole = &console_;
  }
  void TearDown() override { g_pDebugConsole = saved_; }

  // A box group of the given kinds centred at (x, y); its slot.
  static int32_t BoxGroup(CParticleSolver& s, float x, float y, float hw, float hh, uint32_t flags, uint32_t groupFlags,
                          b2Vec2 velocity = b2Vec2(0, 0), float spin = 0.0f, float angle = 0.0f) {
    ParticleGroupDef& d = s.Pending();
    d.flags = flags;
    d.groupFlags = groupFlags;
    d.position = b2Vec2(x, y);
    d.angle = angle;
    d.linearVelocity = velocity;
    d.angularVelocity = spin;
    d.shape = ParticleShape{};
    d.shape.circle = false;
    d.shape.points = {{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}};
    return s.EndGroup();
  }
  // Every distance between two of the group's particles.
  static std::vector<float> Distances(const CParticleSolver& s, const ParticleGroup& g) {
    std::vector<float> out;
    for (int32_t i = g.first; i < g.last; ++i)
      for (int32_t j = i + 1; j < g.last; ++j)
        out.push_back(b2Distance(s.Positions()[size_t(i)], s.Positions()[size_t(j)]));
    return out;
  }
  // The largest change of a distance between two of the group's particles.
  static float ShapeChange(const std::vector<float>& before, const std::vector<float>& after) {
    float most = 0.0f;
    for (size_t k = 0; k < before.size() && k < after.size(); ++k)
      most = std::max(most, std::fabs(after[k] - before[k]));
    return most;
  }
  static float Width(const CParticleSolver& s, const ParticleGroup& g) {
    float lo = 1e9f, hi = -1e9f;
    for (int32_t i = g.first; i < g.last; ++i) {
      lo = std::min(lo, s.Positions()[size_t(i)].x);
      hi = std::max(hi, s.Positions()[size_t(i)].x);
    }
    return hi - lo;
  }

  b2World world{b2Vec2(0.0f, 0.0f)};
  CaptureConsole console_;

 private:
  tagIConsole* saved_ = nullptr;
};

// ---------------------------------------------------------------------------
// Rigid groups
// ---------------------------------------------------------------------------

// Dropped on a floor, a rigid box lands and rests on it in its own shape,
// every distance between two of its particles as it was, its transform
// carried down with it; a water box of the same shape splashes out sideways.
TEST_F(ParticleKindsTest, ARigidBoxLandsOnAFloorInItsShapeWhereWaterSpreads) {
  world.SetGravity(b2Vec2(0, 10));
  b2BodyDef def;
  phystest::AddWall(world.CreateBody(&def), 0.0f, 3.5f, 5.0f, 0.5f);  // floor at y = 3
  for (uint32_t groupFlags : {kParticleGroupRigid, 0u}) {
    SCOPED_TRACE(groupFlags != 0 ? "rigid" : "water");
    CParticleSolver s;
    s.SetRadius(0.1f);
    const int32_t slot = BoxGroup(s, 0.0f, 1.0f, 0.6f, 0.45f, 0, groupFlags);
    const ParticleGroup& g = *s.Group(slot);
    const std::vector<float> before = Distances(s, g);
    const float width = Width(s, g);
    const b2Vec2 start = s.Stats(g).centre;
    phystest::StepBoth(world, s, 240);
    float lowest = -1e9f;
    for (const b2Vec2& p : s.Positions()) lowest = std::max(lowest, p.y);
    const ParticleGroupStats stats = s.Stats(g);
    if (groupFlags != 0) {
      EXPECT_LT(ShapeChange(before, Distances(s, g)), 1e-3f);
      // On the floor (within a radius of it), not sunk into it, and at rest.
      EXPECT_GT(lowest, 2.85f);
      EXPECT_LT(lowest, 3.0f);
      EXPECT_LT(stats.velocity.Length(), 0.05f);
      // The transform moved as the body did.
      EXPECT_NEAR(g.transform.p.y - 1.0f, stats.centre.y - start.y, 1e-3f);
      EXPECT_NEAR(g.transform.p.x, stats.centre.x - start.x, 1e-3f);
      EXPECT_NEAR(g.transform.q.GetAngle(), 0.0f, 1e-3f);
    } else {
      EXPECT_GT(Width(s, g), 1.5f * width);
      // Water's group stays where it was placed.
      EXPECT_EQ(g.transform.p.y, 1.0f);
    }
  }
}

// Landing on a corner, a rigid box is turned by the floor until it lies on a
// side, in its shape: the contacts move the body through the mass it has at
// the corner, so one corner turns it rather than stopping it dead.
TEST_F(ParticleKindsTest, ARigidBoxLandingOnACornerTurnsOntoASide) {
  world.SetGravity(b2Vec2(0, 10));
  b2BodyDef def;
  phystest::AddWall(world.CreateBody(&def), 0.0f, 3.5f, 5.0f, 0.5f);
  CParticleSolver s;
  s.SetRadius(0.1f);
  const int32_t slot = BoxGroup(s, 0.0f, 1.5f, 0.6f, 0.3f, 0, kParticleGroupRigid, b2Vec2(0, 0), 0.0f, 0.5f);
  const ParticleGroup& g = *s.Group(slot);
  const std::vector<float> before = Distances(s, g);
  phystest::StepBoth(world, s, 300);
  // At rest for its last second: the contacts share the floor's pushes
  // evenly, rather than rocking the body from one end to the other.
  float fastest = 0, spin = 0;
  for (int k = 0; k < 60; ++k) {
    phystest::StepBoth(world, s, 1);
    fastest = std::max(fastest, s.Stats(g).velocity.Length());
    spin = std::max(spin, std::fabs(s.Stats(g).angularVelocity));
  }
  EXPECT_LT(fastest, 0.02f);
  EXPECT_LT(spin, 0.02f);
  EXPECT_LT(ShapeChange(before, Distances(s, g)), 1e-3f);
  // Lying on a long side: turned back to level (or half a turn round).
  const float angle = g.transform.q.GetAngle();
  EXPECT_LT(std::min(std::fabs(angle), float(M_PI) - std::fabs(angle)), 0.05f) << angle;
  for (const b2Vec2& p : s.Positions()) EXPECT_LT(p.y, 3.0f);
}

// In free flight a rigid group keeps its spin and its velocity (the friction
// of viscosity between its own particles does not slow it), its
// transform turning and moving with it from where it was placed; a water
// group's transform stays where it was placed.
TEST_F(ParticleKindsTest, ASpinningRigidGroupsTransformFollowsItsTurnAndMove) {
  const float spin = 2.0f;
  const b2Vec2 velocity(1.0f, -0.5f);
  struct Case {
    const char* name;
    uint32_t flags, groupFlags;
  };
  const Case cases[] = {
      {"rigid", 0, kParticleGroupRigid}, {"rigid and viscous", kParticleViscous, kParticleGroupRigid}, {"water", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t groupFlags = c.groupFlags;
    CParticleSolver s;
    s.SetRadius(0.05f);
    const int32_t slot = BoxGroup(s, 1.0f, 2.0f, 0.4f, 0.2f, c.flags, groupFlags, velocity, spin, 0.25f);
    const ParticleGroup& g = *s.Group(slot);
    const std::vector<float> before = Distances(s, g);
    const b2Vec2 centre = s.Stats(g).centre;
    const b2Vec2 placed = g.transform.p - centre;  // the placement from the centre
    EXPECT_NEAR(s.Stats(g).angularVelocity, spin, 1e-3f);
    phystest::StepBoth(world, s, 60);  // one second
    const ParticleGroupStats stats = s.Stats(g);
    if (groupFlags == 0) {
      EXPECT_EQ(g.transform.p, b2Vec2(1.0f, 2.0f));
      EXPECT_NEAR(g.transform.q.GetAngle(), 0.25f, 1e-6f);
      continue;
    }
    EXPECT_LT(ShapeChange(before, Distances(s, g)), 1e-3f);
    EXPECT_NEAR(stats.angularVelocity, spin, 0.01f * spin);
    EXPECT_NEAR(stats.velocity.x, velocity.x, 1e-3f);
    EXPECT_NEAR(stats.velocity.y, velocity.y, 1e-3f);
    EXPECT_NEAR(stats.centre.x, centre.x + velocity.x, 2e-3f);
    EXPECT_NEAR(stats.centre.y, centre.y + velocity.y, 2e-3f);
    const float turned = g.transform.q.GetAngle() - 0.25f;
    EXPECT_NEAR(turned, spin, 0.01f * spin);
    // The placement turned about the centre with the body.
    const b2Vec2 expected = stats.centre + b2Mul(b2Rot(turned), placed);
    EXPECT_NEAR(g.transform.p.x, expected.x, 2e-3f);
    EXPECT_NEAR(g.transform.p.y, expected.y, 2e-3f);
  }
}

// ---------------------------------------------------------------------------
// Spring and elastic groups
// ---------------------------------------------------------------------------

// The right half of a block is thrown outwards: spring and elastic blocks
// pull it back and keep their shape (their particles' distances back near
// where they started), where a water block comes apart.
TEST_F(ParticleKindsTest, SpringAndElasticBlocksPullBackAThrownHalf) {
  struct Case {
    const char* name;
    uint32_t flags;
    float strength;
    bool holds;
  };
  const Case cases[] = {
      {"spring", kParticleSpring, 1.0f, true},
      {"elastic", kParticleElastic, 1.0f, true},
      {"both", kParticleSpring | kParticleElastic, 1.0f, true},
      {"spring at strength 0", kParticleSpring, 0.0f, false},
      {"water", 0, 1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CParticleSolver s;
    s.SetRadius(0.05f);
    s.Pending().strength = c.strength;
    const int32_t slot = BoxGroup(s, 0.0f, 0.0f, 0.4f, 0.3f, c.flags, 0);
    const ParticleGroup& g = *s.Group(slot);
    const std::vector<float> before = Distances(s, g);
    for (int32_t i = g.first; i < g.last; ++i)
      if (s.Positions()[size_t(i)].x > 0.0f) s.VelocityAt(i) = b2Vec2(3.0f, 0.0f);
    phystest::StepBoth(world, s, 180);
    // Within one lattice stride of every first distance (still ringing a
    // little), against the thrown half's 9 m away from the rest.
    const float change = ShapeChange(before, Distances(s, g));
    if (c.holds)
      EXPECT_LT(change, kParticleStride * 2 * s.Radius());
    else
      EXPECT_GT(change, 1.0f);
  }
}

// Links are made only between touching lattice neighbours of a group of the
// kind: a row and column neighbour each for springs, two triangles to each
// lattice square for elastic groups.
TEST_F(ParticleKindsTest, GroupsLinkTheirTouchingLatticeNeighbours) {
  CParticleSolver s;
  s.SetRadius(0.05f);
  const float stride = 2 * 0.05f * kParticleStride;
  // 4 columns by 3 rows.
  BoxGroup(s, 0.0f, 0.0f, 2.0f * stride, 1.5f * stride, kParticleSpring | kParticleElastic, 0);
  ASSERT_EQ(s.Count(), 12);
  EXPECT_EQ(s.SpringLinks().size(), size_t(3 * 3 + 4 * 2));
  EXPECT_EQ(s.Triads().size(), size_t(2 * 3 * 2));
  for (const ParticleSpringLink& l : s.SpringLinks()) EXPECT_NEAR(l.distance, stride, 1e-5f);
  for (const ParticleTriad& t : s.Triads()) {
    const float ab = b2Distance(s.Positions()[size_t(t.a)], s.Positions()[size_t(t.b)]);
    const float bc = b2Distance(s.Positions()[size_t(t.b)], s.Positions()[size_t(t.c)]);
    const float ca = b2Distance(s.Positions()[size_t(t.c)], s.Positions()[size_t(t.a)]);
    EXPECT_LT(std::max({ab, bc, ca}), 1.5f * stride);
    EXPECT_NEAR(b2Distance(t.offsetA, t.offsetB), ab, 1e-5f);
  }
  // A water group, and single particles of the kinds, make none.
  BoxGroup(s, 5.0f, 0.0f, 0.3f, 0.3f, 0, 0);
  s.CreateParticle(kParticleSpring | kParticleElastic, b2Vec2(9, 9), b2Vec2(0, 0), {}, 0);
  s.CreateParticle(kParticleSpring | kParticleElastic, b2Vec2(9, 9.05f), b2Vec2(0, 0), {}, 0);
  EXPECT_EQ(s.SpringLinks().size(), size_t(17));
  EXPECT_EQ(s.Triads().size(), size_t(12));
}

// ---------------------------------------------------------------------------
// Solid groups
// ---------------------------------------------------------------------------

// A block thrown down into a pool: a solid block stays on the solid pool's
// top (none of its particles below the pool's middle), where a water block
// thrown into a water pool mixes into it.
TEST_F(ParticleKindsTest, SolidGroupsDoNotPassIntoEachOtherWhereWaterMixes) {
  world.SetGravity(b2Vec2(0, 10));
  b2BodyDef def;
  b2Body* box = world.CreateBody(&def);
  phystest::AddWall(box, 0.0f, 3.5f, 2.0f, 0.5f);   // floor at y = 3
  phystest::AddWall(box, -1.5f, 2.0f, 0.5f, 2.0f);  // walls at x = -1 and 1
  phystest::AddWall(box, 1.5f, 2.0f, 0.5f, 2.0f);
  for (uint32_t groupFlags : {kParticleGroupSolid, 0u}) {
    SCOPED_TRACE(groupFlags != 0 ? "solid" : "water");
    CParticleSolver s;
    s.SetRadius(0.05f);
    const int32_t pool = BoxGroup(s, 0.0f, 2.6f, 0.98f, 0.38f, 0, groupFlags);
    const int32_t drop = BoxGroup(s, 0.0f, 1.6f, 0.3f, 0.3f, 0, groupFlags, b2Vec2(0, 3));
    const ParticleGroup& gp = *s.Group(pool);
    const ParticleGroup& gd = *s.Group(drop);
    phystest::StepBoth(world, s, 150);
    std::vector<float> depths;
    for (int32_t i = gp.first; i < gp.last; ++i) depths.push_back(s.Positions()[size_t(i)].y);
    std::nth_element(depths.begin(), depths.begin() + depths.size() / 2, depths.end());
    const float middle = depths[depths.size() / 2];
    int32_t under = 0;
    for (int32_t i = gd.first; i < gd.last; ++i) under += s.Positions()[size_t(i)].y > middle ? 1 : 0;
    if (groupFlags != 0)
      EXPECT_EQ(under, 0);
    else
      EXPECT_GT(under, gd.Count() / 8);
  }
}

// ---------------------------------------------------------------------------
// Kinds worked between neighbours
// ---------------------------------------------------------------------------

// A square of 10 x 10 particles `spacing` diameters apart, its rows sliding
// along each other at `slide` metres a second, every other row the other way.
void Square(CParticleSolver& s, uint32_t flags, float spacing, float slide) {
  s.SetRadius(0.05f);
  const float step = spacing * 0.1f;
  for (int32_t row = 0; row < 10; ++row)
    for (int32_t col = 0; col < 10; ++col)
      s.CreateParticle(flags, b2Vec2(step * float(col), step * float(row)), b2Vec2(row % 2 == 0 ? slide : -slide, 0.0f),
                       {}, 0);
}

float SpreadOfVelocities(const CParticleSolver& s) {
  b2Vec2 mean(0, 0);
  for (const b2Vec2& v : s.Velocities()) mean += v;
  mean *= 1.0f / float(s.Count());
  float sum = 0;
  for (const b2Vec2& v : s.Velocities()) sum += (v - mean).LengthSquared();
  return std::sqrt(sum / float(s.Count()));
}

float MeanFromCentre(const CParticleSolver& s) {
  b2Vec2 centre(0, 0);
  for (const b2Vec2& p : s.Positions()) centre += p;
  centre *= 1.0f / float(s.Count());
  float sum = 0;
  for (const b2Vec2& p : s.Positions()) sum += b2Distance(p, centre);
  return sum / float(s.Count());
}

// Each kind against water in the same scene: the rows of viscous particles
// slow each other several times as much in a step; powder particles packed closer than the stride burst apart
// faster; tensile particles spread loosely (too far apart for water's
// pressure) draw together, where water stays put.
TEST_F(ParticleKindsTest, ViscousPowderAndTensileParticlesMoveUnlikeWater) {
  {
    CParticleSolver water, viscous;
    Square(water, 0, kParticleStride, 0.5f);
    Square(viscous, kParticleViscous, kParticleStride, 0.5f);
    const float start = SpreadOfVelocities(water);
    phystest::StepBoth(world, water, 1);
    phystest::StepBoth(world, viscous, 1);
    const float lostByWater = start - SpreadOfVelocities(water);
    EXPECT_GT(lostByWater, 0.0f);
    EXPECT_GT(start - SpreadOfVelocities(viscous), 3.0f * lostByWater);
  }
  {
    CParticleSolver water, powder;
    Square(water, 0, 0.5f, 0.0f);
    Square(powder, kParticlePowder, 0.5f, 0.0f);
    phystest::StepBoth(world, water, 1);
    phystest::StepBoth(world, powder, 1);
    EXPECT_GT(SpreadOfVelocities(powder), 1.5f * SpreadOfVelocities(water));
  }
  {
    CParticleSolver water, tensile;
    Square(water, 0, 0.9f, 0.0f);
    Square(tensile, kParticleTensile, 0.9f, 0.0f);
    const float start = MeanFromCentre(water);
    phystest::StepBoth(world, water, 30);
    phystest::StepBoth(world, tensile, 30);
    EXPECT_NEAR(MeanFromCentre(water), start, 0.01f * start);
    EXPECT_LT(MeanFromCentre(tensile), 0.95f * start);
  }
}

// Touching colour-mixing particles meet halfway in every byte (the bytes'
// sums kept); a mixing particle touching one that does not mix leaves it
// alone, and one out of reach keeps its colour.
TEST_F(ParticleKindsTest, ColourMixingNeighboursMeetHalfway) {
  CParticleSolver s;
  s.SetRadius(0.05f);
  const float d = 0.075f;
  s.CreateParticle(kParticleColourMixing, b2Vec2(0, 0), b2Vec2(0, 0), ParticleColour{255, 0, 0, 255}, 0);
  s.CreateParticle(kParticleColourMixing, b2Vec2(d, 0), b2Vec2(0, 0), ParticleColour{0, 0, 200, 100}, 0);
  s.CreateParticle(0, b2Vec2(2 * d, 0), b2Vec2(0, 0), ParticleColour{0, 255, 0, 255}, 0);
  s.CreateParticle(kParticleColourMixing, b2Vec2(5, 5), b2Vec2(0, 0), ParticleColour{1, 2, 3, 4}, 0);
  phystest::StepBoth(world, s, 1);
  const std::vector<ParticleColour>& c = s.Colours();
  EXPECT_EQ(c[0].r + c[1].r, 255);
  EXPECT_EQ(c[0].b + c[1].b, 200);
  EXPECT_EQ(c[0].a + c[1].a, 355);
  EXPECT_LE(std::abs(c[0].r - c[1].r), 1);
  EXPECT_EQ(c[0].b, c[1].b);
  EXPECT_LE(std::abs(c[0].a - c[1].a), 1);
  EXPECT_EQ(c[2].g, 255);
  EXPECT_EQ(c[2].r, 0);
  EXPECT_EQ(c[3].r, 1);
  EXPECT_EQ(c[3].a, 4);
}

// ---------------------------------------------------------------------------
// Links through removals and joins, and threads
// ---------------------------------------------------------------------------

using Place = std::pair<float, float>;
Place PlaceOf(const CParticleSolver& s, int32_t i) { return {s.Positions()[size_t(i)].x, s.Positions()[size_t(i)].y}; }
// The links by where their particles are (every particle of these scenes
// has a place of its own).
std::multiset<std::vector<Place>> LinksByPlace(const CParticleSolver& s) {
  std::multiset<std::vector<Place>> out;
  for (const ParticleSpringLink& l : s.SpringLinks()) out.insert({PlaceOf(s, l.a), PlaceOf(s, l.b)});
  for (const ParticleTriad& t : s.Triads()) out.insert({PlaceOf(s, t.a), PlaceOf(s, t.b), PlaceOf(s, t.c)});
  return out;
}

// Particles removed singly, by region and with a whole group, then the
// buffers compacted (a step of no time), and groups joined: every link keeps
// its particles, and those with a particle gone go. The rest of the rigid,
// linked body then still lands in its shape.
TEST_F(ParticleKindsTest, LinksFollowTheirParticlesThroughRemovalsAndJoins) {
  world.SetGravity(b2Vec2(0, 10));
  b2BodyDef def;
  phystest::AddWall(world.CreateBody(&def), 0.0f, 3.5f, 5.0f, 0.5f);
  CParticleSolver s;
  s.SetRadius(0.05f);
  const uint32_t linked = kParticleSpring | kParticleElastic;
  const int32_t first = BoxGroup(s, -2.0f, 1.0f, 0.3f, 0.3f, linked, 0);
  const int32_t body = BoxGroup(s, 0.0f, 1.0f, 0.5f, 0.3f, linked, kParticleGroupRigid);
  const int32_t other = BoxGroup(s, 2.0f, 1.0f, 0.3f, 0.3f, linked, 0);
  auto before = LinksByPlace(s);
  std::set<Place> gone;
  auto remove = [&](int32_t i) {
    gone.insert(PlaceOf(s, i));
    s.DestroyParticle(i);
  };
  remove(s.Group(body)->first);
  remove(s.Group(body)->first + 7);
  remove(s.Group(body)->last - 1);
  ParticleShape circle;
  circle.radius = 0.12f;
  b2Transform at;
  at.Set(b2Vec2(0.1f, 1.0f), 0.0f);
  for (int32_t i = 0; i < s.Count(); ++i)
    if (b2Distance(s.Positions()[size_t(i)], at.p) <= circle.radius) gone.insert(PlaceOf(s, i));
  EXPECT_GT(s.DestroyInShape(circle, at), 3);
  for (int32_t i = s.Group(first)->first; i < s.Group(first)->last; ++i) gone.insert(PlaceOf(s, i));
  s.DeleteGroup(first);
  s.Step(&world, 0.0f);
  for (auto it = before.begin(); it != before.end();)
    it = std::any_of(it->begin(), it->end(), [&](const Place& p) { return gone.count(p) != 0; }) ? before.erase(it)
                                                                                                 : std::next(it);
  EXPECT_EQ(LinksByPlace(s), before);
  // Joining moves the second group's run behind the first's.
  s.JoinGroups(other, body);
  EXPECT_EQ(LinksByPlace(s), before);
  EXPECT_EQ(phystest::ParticleInvariantFault(s), "");

  // The joined group is the other's (not rigid): make it rigid, drop it.
  s.Group(other)->groupFlags = kParticleGroupRigid;
  const std::vector<float> shape = Distances(s, *s.Group(other));
  phystest::StepBoth(world, s, 120);
  EXPECT_EQ(phystest::ParticleInvariantFault(s), "");
  EXPECT_LT(ShapeChange(shape, Distances(s, *s.Group(other))), 1e-3f);
  float lowest = 0;
  for (const b2Vec2& p : s.Positions()) lowest = std::max(lowest, p.y);
  EXPECT_GT(lowest, 2.85f);  // on the floor at 3
  EXPECT_LT(lowest, 3.0f);
}

// Strengths that are not numbers or are huge, velocities that are not
// finite, a rigid group piled onto one point and one of wall particles only:
// every position and velocity stays finite (the strengths ask for no more
// than a whole correction), and the wall particles stay put.
TEST_F(ParticleKindsTest, DamagedValuesLeaveEveryPositionFinite) {
  world.SetGravity(b2Vec2(0, 10));
  b2BodyDef def;
  phystest::AddWall(world.CreateBody(&def), 0.0f, 3.5f, 5.0f, 0.5f);
  CParticleSolver s;
  s.SetRadius(0.05f);
  const uint32_t all = kParticleSpring | kParticleElastic | kParticleViscous | kParticlePowder | kParticleTensile;
  const uint32_t both = kParticleGroupRigid | kParticleGroupSolid;
  for (float strength : {std::nanf(""), 1e30f, -1e30f, std::numeric_limits<float>::infinity()}) {
    s.Pending().strength = strength;
    BoxGroup(s, float(s.TableLength()) - 2.0f, 1.0f, 0.2f, 0.2f, all, both);
    BoxGroup(s, float(s.TableLength()) - 2.0f, 2.0f, 0.2f, 0.2f, all, 0);
  }
  const ParticleGroup& piled = *s.Group(BoxGroup(s, 3.0f, 1.0f, 0.2f, 0.2f, all, both));
  for (int32_t i = piled.first; i < piled.last; ++i) s.PositionAt(i) = b2Vec2(3.0f, 1.0f);
  const ParticleGroup& walls = *s.Group(BoxGroup(s, -3.0f, 1.0f, 0.2f, 0.2f, all | kParticleWall, both));
  const std::vector<b2Vec2> held(s.Positions().begin() + walls.first, s.Positions().begin() + walls.last);
  s.VelocityAt(3) = b2Vec2(std::numeric_limits<float>::infinity(), 0.0f);
  s.VelocityAt(40) = b2Vec2(std::nanf(""), 1.0f);
  for (int k = 0; k < 60; ++k) {
    phystest::StepBoth(world, s, 1);
    ASSERT_EQ(phystest::ParticleInvariantFault(s), "") << k;
    for (const b2Vec2& v : s.Velocities()) ASSERT_TRUE(v.IsValid()) << k;
  }
  // Wall particles stay where they are, in a rigid group as anywhere.
  EXPECT_TRUE(phystest::SameBits(held, {s.Positions().begin() + walls.first, s.Positions().begin() + walls.last}));
}

// Every kind and group kind at once, in a pool big enough to share its step
// among threads: the same to the bit on one thread and on four.
TEST_F(ParticleKindsTest, StepsOfEveryKindAreTheSameOnAnyNumberOfThreads) {
  world.SetGravity(b2Vec2(0, 10));
  b2BodyDef def;
  b2Body* box = world.CreateBody(&def);
  phystest::AddWall(box, 0.0f, 3.5f, 3.0f, 0.5f);
  phystest::AddWall(box, -2.5f, 2.0f, 0.5f, 2.0f);
  phystest::AddWall(box, 2.5f, 2.0f, 0.5f, 2.0f);
  auto make = [&](CParticleSolver& s, int32_t threads) {
    s.threads = threads;
    s.SetRadius(0.04f);
    BoxGroup(s, 0.0f, 2.5f, 1.95f, 0.45f, kParticleViscous | kParticleColourMixing, 0);
    BoxGroup(s, -1.0f, 1.5f, 0.4f, 0.3f, kParticleTensile | kParticlePowder, kParticleGroupSolid);
    BoxGroup(s, 1.0f, 1.5f, 0.4f, 0.3f, kParticleSpring | kParticleElastic, kParticleGroupSolid);
    BoxGroup(s, 0.0f, 1.0f, 0.3f, 0.2f, 0, kParticleGroupRigid, b2Vec2(0, 0), 1.0f);
  };
  CParticleSolver one, four;
  make(one, 1);
  make(four, 4);
  ASSERT_GE(one.Count(), kParticleChunkMinimum);
  phystest::StepBoth(world, one, 90);
  // (The static world is the same for both.)
  phystest::StepBoth(world, four, 90);
  EXPECT_TRUE(phystest::SameBits(one.Positions(), four.Positions()));
  EXPECT_TRUE(phystest::SameBits(one.Velocities(), four.Velocities()));
  EXPECT_EQ(std::memcmp(one.Colours().data(), four.Colours().data(), one.Colours().size() * sizeof(ParticleColour)), 0);
  EXPECT_EQ(phystest::ParticleInvariantFault(one), "");
}
}  // namespace
