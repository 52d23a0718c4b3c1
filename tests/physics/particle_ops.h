// Random operations on a particle solver and the invariants that must hold
// after each: shared by the solver tests (a fixed seed under the sanitizers)
// and the fuzz target (operations from the fuzzer's bytes).
#pragma once

#include <box2d/box2d.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "physics/physics_particles.h"

namespace phystest {

// A box fixture of half extents hx, hy centred at (cx, cy) on a static body:
// the walls and floors the particle scenes are built of.
inline void AddWall(b2Body* body, float cx, float cy, float hx, float hy) {
  b2PolygonShape box;
  box.SetAsBox(hx, hy, b2Vec2(cx, cy), 0.0f);
  body->CreateFixture(&box, 0.0f);
}

// Steps the world, then the solver, n times at 60 steps a second: the order
// a game frame runs them in.
inline void StepBoth(b2World& world, CParticleSolver& solver, int n) {
  for (int k = 0; k < n; ++k) {
    world.Step(1.0f / 60.0f, 8, 3);
    solver.Step(&world, 1.0f / 60.0f);
  }
}

// Whether two runs gave the same vectors to the bit.
inline bool SameBits(const std::vector<b2Vec2>& a, const std::vector<b2Vec2>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(b2Vec2)) == 0;
}

// Where the operations take their bytes from.
class OpSource {
 public:
  OpSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool More() const { return at_ < size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // A small signed number, -8 .. 7.
  int32_t Small() { return static_cast<int32_t>(Byte() % 16) - 8; }
  // A position in metres, -4 .. 4.
  float Coord() { return (static_cast<float>(Byte()) - 128.0f) / 32.0f; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Empty when the solver is sound, else what is wrong: every group a run inside
// the buffers, no two live groups sharing a particle, every table slot empty or
// naming a live group, every position finite, every link's particles inside
// the buffers.
inline std::string ParticleInvariantFault(CParticleSolver& s) {
  std::vector<int32_t> owner(static_cast<size_t>(s.Count()), -1);
  for (int32_t slot = 0; slot < s.TableLength(); ++slot) {
    const bool checks = Physics_DebugChecks();
    Physics_SetDebugChecks(false);
    const ParticleGroup* g = s.Group(slot);
    Physics_SetDebugChecks(checks);
    if (g == nullptr) continue;
    if (g->first < 0 || g->last < g->first || g->last > s.Count()) return "group run outside the buffers";
    for (int32_t i = g->first; i < g->last; ++i) {
      if (owner[static_cast<size_t>(i)] != -1) return "two groups share a particle";
      owner[static_cast<size_t>(i)] = slot;
    }
  }
  for (const b2Vec2& p : s.Positions())
    if (!p.IsValid()) return "a position is not finite";
  auto inside = [&s](int32_t i) { return i >= 0 && i < s.Count(); };
  for (const ParticleSpringLink& l : s.SpringLinks())
    if (!inside(l.a) || !inside(l.b)) return "a spring link outside the buffers";
  for (const ParticleTriad& t : s.Triads())
    if (!inside(t.a) || !inside(t.b) || !inside(t.c)) return "a triad outside the buffers";
  if (s.Flags().size() != s.Positions().size() || s.Colours().size() != s.Positions().size() ||
      s.Categories().size() != s.Positions().size() || s.Velocities().size() != s.Positions().size())
    return "buffers of different lengths";
  return {};
}

// Particle kinds from a byte: any set of the kind bits from wall to colour
// mixing (0 is water).
inline uint32_t ParticleKinds(uint8_t byte) { return (static_cast<uint32_t>(byte) << 1) & ~kParticleZombie; }

// One operation from the source on the solver (the world for steps).
inline void ParticleRandomOp(OpSource& in, CParticleSolver& s, b2World& world) {
  switch (in.Byte() % 11) {
    case 0:
      s.CreateParticle(ParticleKinds(in.Byte()), b2Vec2(in.Coord(), in.Coord()), b2Vec2(in.Coord(), in.Coord()),
                       ParticleColour{in.Byte(), in.Byte(), in.Byte(), in.Byte()}, in.Small());
      break;
    case 1:
      s.DestroyParticle(in.Small() + s.Count() / 2);
      break;
    case 2: {
      ParticleGroupDef& d = s.Pending();
      d.position = b2Vec2(in.Coord(), in.Coord());
      d.angle = in.Coord();
      d.category = in.Small();
      d.flags = ParticleKinds(in.Byte());
      // Solid, rigid and may-be-empty in any mix.
      d.groupFlags = in.Byte() % 8;
      d.strength = static_cast<float>(in.Small()) / 4.0f;
      d.linearVelocity = b2Vec2(in.Coord(), in.Coord());
      d.angularVelocity = in.Coord();
      d.shape = ParticleShape{};
      if (in.Byte() % 2 == 0) {
        d.shape.radius = std::abs(in.Coord()) / 2;
      } else {
        d.shape.circle = false;
        const int32_t n = in.Byte() % 6;
        for (int32_t k = 0; k < n; ++k) d.shape.points.emplace_back(in.Coord(), in.Coord());
      }
      s.EndGroup();
      break;
    }
    case 3:
      // A group deleted, or its group flags replaced (a group may turn rigid
      // or solid in flight).
      if (in.Byte() % 2 == 0) {
        s.DeleteGroup(in.Small() + 2);
      } else if (ParticleGroup* g = s.Group(in.Small() + 2)) {
        g->groupFlags = in.Byte() % 8;
      }
      break;
    case 4:
      s.JoinGroups(in.Small() + 2, in.Small() + 2);
      break;
    case 5: {
      ParticleShape shape;
      shape.radius = std::abs(in.Coord());
      b2Transform xf;
      xf.Set(b2Vec2(in.Coord(), in.Coord()), 0.0f);
      s.DestroyInShape(shape, xf);
      break;
    }
    case 6:
      s.SetFlags(in.Small() + s.Count() / 2, ParticleKinds(in.Byte()));
      break;
    case 7:
      s.maxCount = in.Byte() % 64;
      break;
    case 8:
      s.SetRadius(0.05f + static_cast<float>(in.Byte() % 8) / 16.0f);
      break;
    default:
      s.Step(&world, 1.0f / 60.0f);
      break;
  }
}

}  // namespace phystest
