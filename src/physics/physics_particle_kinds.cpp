// The particle kinds beyond water and wall, and the solid and rigid groups:
// the links a spring or elastic group makes when it is filled, and the passes
// a step works them in, on the calling thread, between the neighbour exchange
// and the moves (and, for rigid groups, after the moves).
#include <algorithm>
#include <cmath>

#include "physics/physics_particles.h"

namespace {

// Spring particles of a group are linked to the group neighbours closer
// than this many diameters when it is filled: those that touch. On the
// filling lattice these are the row and column neighbours (the diagonal ones
// lie 1.06 diameters apart).
constexpr float kSpringLinkDiameters = 1.0f;
// Share of a spring link's stretch that the step's velocities undo, at
// strength 1: all of it at once would ring, and a link between two particles
// that both carry other links is undone in part by those as well.
constexpr float kSpringStrength = 0.5f;
// Share of the way back to its place in the turned triangle that each corner
// of an elastic triangle is sent per step, at strength 1. A particle is the
// corner of up to six triangles, each worked in turn: a quarter keeps them
// from overshooting each other.
constexpr float kElasticStrength = 0.25f;
// Share of the velocity difference of touching viscous particles they
// exchange each step (five times water's): thick enough to be seen to ooze.
constexpr float kViscousKindStrength = 0.5f;
// Powder particles closer than the lattice stride part at this share of the
// velocity that crosses one diameter in a step, per unit of weight past the
// stride's, on top of water's repulsion: grains pile rather than pool.
constexpr float kPowderStrength = 0.5f;
// Surface tension, as shares of the velocity that crosses one diameter in a
// step: the pull between tensile neighbours per unit of their summed weight
// short of two relaxed particles' (only the surface's are short), the push
// along the difference of their surface directions that rounds a surface
// off, and the most a pair exchanges.
constexpr float kTensionPressure = 0.2f;
constexpr float kTensionNormal = 0.2f;
constexpr float kMaxTension = 0.25f;
// Share (of 256) of the difference of two colour-mixing neighbours' colour
// bytes that each takes from the other per step: half meets in the middle.
constexpr int32_t kColourMixShare = 128;
// A solid group's particle with less weight than this from its own group's
// neighbours lies on the group's surface (a relaxed lattice gives an inner
// particle 1, an edge particle 0.75).
constexpr float kSurfaceWeight = 0.8f;
// Depths inside a solid group are found this many neighbours deep at most:
// deeper particles are all as deep, which no overlap of two groups reaches.
constexpr int32_t kDepthPasses = 16;
// Share of the summed depth of two particles of different solid groups that
// parts them per second, per unit of their pair weight.
constexpr float kEjectionStrength = 0.5f;
// Passes over a rigid group's contacts with fixtures: each contact pushes the
// body by what it still lacks after the others' pushes (a flat landing's row
// of contacts shares out evenly within a few passes; more add little).
constexpr int32_t kRigidContactPasses = 16;
// A rigid particle ending its move this many radii or less from where the
// body's motion put it met nothing (its move only rounded differently).
constexpr float kRigidContactSlop = 0.01f;

float Cross(const b2Vec2& a, const b2Vec2& b) { return a.x * b.y - a.y * b.x; }
b2Vec2 Turn(float c, float s, const b2Vec2& v) { return b2Vec2(c * v.x - s * v.y, s * v.x + c * v.y); }
// A strength as the share of a correction it asks for, at most all of it
// (a strength that is not a number asks for none).
float Share(float k) { return k > 0.0f ? std::min(k, 1.0f) : 0.0f; }
bool Finite(const b2Vec2& v) { return std::isfinite(v.x) && std::isfinite(v.y); }

// The particle of the lattice row at the column, or -1.
int32_t AtColumn(const std::vector<std::pair<int64_t, int32_t>>& row, int64_t column) {
  auto it = std::lower_bound(row.begin(), row.end(), column, [](const auto& e, int64_t c) { return e.first < c; });
  return it != row.end() && it->first == column ? it->second : -1;
}

}  // namespace

// ===========================================================================
// Links
// ===========================================================================

void CParticleSolver::LinkGroup(const std::vector<LatticeRow>& lattice, uint32_t flags, float strength) {
  const float reach = kSpringLinkDiameters * 2.0f * radius_;
  auto spring = [&](int32_t a, int32_t b) {
    const float d = b2Distance(positions_[static_cast<size_t>(a)], positions_[static_cast<size_t>(b)]);
    if (d < reach) springs_.push_back({a, b, d, strength});
  };
  auto triad = [&](int32_t a, int32_t b, int32_t c) {
    const b2Vec2 pa = positions_[static_cast<size_t>(a)], pb = positions_[static_cast<size_t>(b)];
    const b2Vec2 pc = positions_[static_cast<size_t>(c)];
    const b2Vec2 centre = (1.0f / 3.0f) * (pa + pb + pc);
    triads_.push_back({a, b, c, pa - centre, pb - centre, pc - centre, strength});
  };
  std::vector<int64_t> columns;
  for (size_t r = 0; r < lattice.size(); ++r) {
    const LatticeRow& row = lattice[r];
    const LatticeRow* above = r > 0 ? &lattice[r - 1] : nullptr;
    if ((flags & kParticleSpring) != 0) {
      for (size_t k = 0; k < row.size(); ++k) {
        if (k > 0 && row[k - 1].first + 1 == row[k].first) spring(row[k - 1].second, row[k].second);
        const int32_t up = above != nullptr ? AtColumn(*above, row[k].first) : -1;
        if (up >= 0) spring(up, row[k].second);
      }
    }
    if ((flags & kParticleElastic) == 0 || above == nullptr) continue;
    // Each lattice square with a corner in either row, by its left column:
    // two triangles when it is whole, one when a corner is missing.
    columns.clear();
    for (const LatticeRow* from : {above, &row})
      for (const auto& e : *from) columns.push_back(e.first - 1), columns.push_back(e.first);
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    for (int64_t x : columns) {
      const int32_t a = AtColumn(*above, x), b = AtColumn(*above, x + 1);
      const int32_t c = AtColumn(row, x), d = AtColumn(row, x + 1);
      const int32_t corners = (a >= 0) + (b >= 0) + (c >= 0) + (d >= 0);
      if (corners == 4) {
        triad(a, b, c);
        triad(b, d, c);
      } else if (corners == 3) {
        int32_t t[3], k = 0;
        for (int32_t i : {a, b, d, c})
          if (i >= 0) t[k++] = i;
        triad(t[0], t[1], t[2]);
      }
    }
  }
}

// ===========================================================================
// The step's passes
// ===========================================================================

bool CParticleSolver::KindPassesNeeded() const {
  if ((kinds_ & kParticleNeighbourKinds) != 0 || !springs_.empty() || !triads_.empty()) return true;
  for (const auto& g : groups_)
    if (g->Count() > 0 && (g->groupFlags & (kParticleGroupSolid | kParticleGroupRigid)) != 0) return true;
  return false;
}

// Every pass works the sorted velocities the exchange left, in a fixed order
// (the pairs as the search found them, whatever the threads; the links and
// groups in their own order), each change seeing the ones before it: the
// results are the same on every run. A change shared by two particles goes
// half to each, all of it to the free one of a free and a wall particle, and
// to neither of two wall particles, as water's exchange shares.
void CParticleSolver::KindPasses(float dt) {
  const size_t n = flags_.size();
  uint32_t kinds = 0;
  for (uint32_t f : flags_) kinds |= f;
  kinds_ = kinds;
  placeOf_.resize(n);
  for (size_t k = 0; k < n; ++k) placeOf_[static_cast<size_t>(cells_[k].index)] = static_cast<uint32_t>(k);
  auto flagsAt = [this](uint32_t k) { return flags_[static_cast<size_t>(cells_[k].index)]; };
  const float* x = sx_.data();
  const float* y = sy_.data();
  const float* free = sfree_.data();
  b2Vec2* v = sortedVelocity_.data();
  auto at = [x, y](uint32_t k) { return b2Vec2(x[k], y[k]); };
  auto share = [free](uint32_t i, uint32_t j, float* si, float* sj) {
    *si = free[i] * (1.0f - 0.5f * free[j]);
    *sj = free[j] * (1.0f - 0.5f * free[i]);
  };
  const float diameter = 2.0f * radius_;
  const float critical = step_.criticalVelocity;

  // Solid and rigid groups' particles by place.
  uint32_t groupKinds = 0;
  for (const auto& g : groups_)
    if (g->Count() > 0) groupKinds |= g->groupFlags;
  groupKinds &= kParticleGroupSolid | kParticleGroupRigid;
  if (groupKinds != 0) {
    groupAt_.assign(n, -1);
    for (size_t gi = 0; gi < groups_.size(); ++gi) {
      const ParticleGroup& g = *groups_[gi];
      if ((g.groupFlags & (kParticleGroupSolid | kParticleGroupRigid)) == 0) continue;
      for (int32_t i = g.first; i < g.last; ++i) groupAt_[placeOf_[static_cast<size_t>(i)]] = static_cast<int32_t>(gi);
    }
  }
  auto groupFlagsAt = [this](int32_t gi) { return gi >= 0 ? groups_[static_cast<size_t>(gi)]->groupFlags : 0u; };

  // The step's neighbour pairs: each chunk's own, in the order found.
  kindPairs_.clear();
  if ((kinds & kParticleNeighbourKinds) != 0 || groupKinds != 0) {
    const float invDiameter = 1.0f / diameter;
    for (size_t c = 0; c < chunkCount_; ++c) {
      const PairList& pairs = chunks_[c].pairs;
      for (size_t p = chunks_[c].before; p < pairs.count; ++p) {
        const uint32_t i = pairs.i[p] / 8, j = pairs.j[p] / 8;
        const b2Vec2 d = at(j) - at(i);
        const float dist = std::sqrt(d.x * d.x + d.y * d.y);
        // Coincident particles part along the axis water's exchange uses.
        const b2Vec2 normal = dist > b2_epsilon ? (1.0f / dist) * d : b2Vec2(0.0f, 1.0f);
        kindPairs_.push_back({i, j, 1.0f - dist * invDiameter, normal});
      }
    }
  }

  // Two particles of one rigid group are one body, with no friction between
  // them to slow its turning.
  auto oneBody = [&](const KindPair& p) {
    if ((groupKinds & kParticleGroupRigid) == 0) return false;
    const int32_t g = groupAt_[p.i];
    return g >= 0 && g == groupAt_[p.j] && (groupFlagsAt(g) & kParticleGroupRigid) != 0;
  };
  if ((kinds & kParticleViscous) != 0) {
    for (const KindPair& p : kindPairs_) {
      if (((flagsAt(p.i) | flagsAt(p.j)) & kParticleViscous) == 0 || oneBody(p)) continue;
      float si, sj;
      share(p.i, p.j, &si, &sj);
      const b2Vec2 dv = (kViscousKindStrength * p.weight) * (v[p.j] - v[p.i]);
      v[p.i] += si * dv;
      v[p.j] -= sj * dv;
    }
  }
  if ((kinds & kParticlePowder) != 0) {
    const float strideWeight = 1.0f - kParticleStride;
    for (const KindPair& p : kindPairs_) {
      if (p.weight <= strideWeight || ((flagsAt(p.i) | flagsAt(p.j)) & kParticlePowder) == 0) continue;
      float si, sj;
      share(p.i, p.j, &si, &sj);
      const b2Vec2 f = (kPowderStrength * critical * (p.weight - strideWeight)) * p.normal;
      v[p.i] -= si * f;
      v[p.j] += sj * f;
    }
  }
  if ((kinds & kParticleTensile) != 0) {
    // Each particle's weight, and where its tensile neighbours lie (nowhere
    // in particular inside a pool, outwards-in at its surface).
    kindWeight_.assign(n, 0.0f);
    tension_.assign(n, b2Vec2(0.0f, 0.0f));
    for (const KindPair& p : kindPairs_) {
      kindWeight_[p.i] += p.weight;
      kindWeight_[p.j] += p.weight;
      if (((flagsAt(p.i) | flagsAt(p.j)) & kParticleTensile) == 0) continue;
      const b2Vec2 t = (p.weight * (1.0f - p.weight)) * p.normal;
      tension_[p.i] += t;
      tension_[p.j] -= t;
    }
    for (const KindPair& p : kindPairs_) {
      if (((flagsAt(p.i) | flagsAt(p.j)) & kParticleTensile) == 0) continue;
      const float h = kindWeight_[p.i] + kindWeight_[p.j];
      const b2Vec2 s = tension_[p.j] - tension_[p.i];
      const float fn =
          std::min(kTensionPressure * (h - 2.0f * kParticleRestWeight) + kTensionNormal * b2Dot(s, p.normal),
                   kMaxTension) *
          critical * p.weight;
      float si, sj;
      share(p.i, p.j, &si, &sj);
      v[p.i] -= (si * fn) * p.normal;
      v[p.j] += (sj * fn) * p.normal;
    }
  }
  if ((kinds & kParticleColourMixing) != 0) {
    auto mix = [](uint8_t& a, uint8_t& b) {
      const int32_t d = kColourMixShare * (static_cast<int32_t>(b) - static_cast<int32_t>(a)) / 256;
      a = static_cast<uint8_t>(a + d);
      b = static_cast<uint8_t>(b - d);
    };
    for (const KindPair& p : kindPairs_) {
      if ((flagsAt(p.i) & flagsAt(p.j) & kParticleColourMixing) == 0) continue;
      ParticleColour& a = colours_[static_cast<size_t>(cells_[p.i].index)];
      ParticleColour& b = colours_[static_cast<size_t>(cells_[p.j].index)];
      mix(a.r, b.r);
      mix(a.g, b.g);
      mix(a.b, b.b);
      mix(a.a, b.a);
    }
  }
  if ((groupKinds & kParticleGroupSolid) != 0) {
    // Depth inside the group: 0 on its surface, else the shortest way to
    // the surface through the group's own neighbours.
    auto sameSolid = [&](const KindPair& p) {
      const int32_t g = groupAt_[p.i];
      return g >= 0 && g == groupAt_[p.j] && (groupFlagsAt(g) & kParticleGroupSolid) != 0;
    };
    depth_.assign(n, 0.0f);
    for (const KindPair& p : kindPairs_) {
      if (!sameSolid(p)) continue;
      depth_[p.i] += p.weight;
      depth_[p.j] += p.weight;
    }
    const float deepest = static_cast<float>(kDepthPasses) * diameter;
    for (size_t k = 0; k < n; ++k) {
      const bool inside = (groupFlagsAt(groupAt_[k]) & kParticleGroupSolid) != 0 && depth_[k] >= kSurfaceWeight;
      depth_[k] = inside ? deepest : 0.0f;
    }
    for (int32_t pass = 0; pass < kDepthPasses; ++pass) {
      bool changed = false;
      for (const KindPair& p : kindPairs_) {
        if (!sameSolid(p)) continue;
        const float apart = (1.0f - p.weight) * diameter;
        if (depth_[p.j] + apart < depth_[p.i]) depth_[p.i] = depth_[p.j] + apart, changed = true;
        if (depth_[p.i] + apart < depth_[p.j]) depth_[p.j] = depth_[p.i] + apart, changed = true;
      }
      if (!changed) break;
    }
    // Particles of different solid groups part the faster the deeper they
    // are inside each other.
    for (const KindPair& p : kindPairs_) {
      const int32_t gi = groupAt_[p.i], gj = groupAt_[p.j];
      if (gi < 0 || gj < 0 || gi == gj) continue;
      if ((groupFlagsAt(gi) & groupFlagsAt(gj) & kParticleGroupSolid) == 0) continue;
      float si, sj;
      share(p.i, p.j, &si, &sj);
      const b2Vec2 f = (kEjectionStrength * (depth_[p.i] + depth_[p.j]) * p.weight / dt) * p.normal;
      v[p.i] -= si * f;
      v[p.j] += sj * f;
    }
  }

  // Links: each toward its first length or shape where the step's
  // velocities would take its particles.
  auto ahead = [&](uint32_t k) { return at(k) + dt * v[k]; };
  for (const ParticleSpringLink& link : springs_) {
    const uint32_t a = placeOf_[static_cast<size_t>(link.a)], b = placeOf_[static_cast<size_t>(link.b)];
    const b2Vec2 d = ahead(b) - ahead(a);
    const float length = d.Length();
    if (!(length > b2_epsilon)) continue;
    float sa, sb;
    share(a, b, &sa, &sb);
    const b2Vec2 change = (Share(kSpringStrength * link.strength) * (link.distance - length) / (length * dt)) * d;
    v[a] -= sa * change;
    v[b] += sb * change;
  }
  for (const ParticleTriad& t : triads_) {
    const uint32_t a = placeOf_[static_cast<size_t>(t.a)], b = placeOf_[static_cast<size_t>(t.b)];
    const uint32_t c = placeOf_[static_cast<size_t>(t.c)];
    const b2Vec2 pa = ahead(a), pb = ahead(b), pc = ahead(c);
    const b2Vec2 centre = (1.0f / 3.0f) * (pa + pb + pc);
    const b2Vec2 ra = pa - centre, rb = pb - centre, rc = pc - centre;
    // The turn that best lays the first triangle on this one.
    float s = Cross(t.offsetA, ra) + Cross(t.offsetB, rb) + Cross(t.offsetC, rc);
    float co = b2Dot(t.offsetA, ra) + b2Dot(t.offsetB, rb) + b2Dot(t.offsetC, rc);
    const float length = std::sqrt(s * s + co * co);
    if (!(length > b2_epsilon)) continue;
    s /= length, co /= length;
    const float k = Share(kElasticStrength * t.strength) / dt;
    v[a] += (free[a] * k) * (Turn(co, s, t.offsetA) - ra);
    v[b] += (free[b] * k) * (Turn(co, s, t.offsetB) - rb);
    v[c] += (free[c] * k) * (Turn(co, s, t.offsetC) - rc);
  }

  // Rigid groups last, over all the rest: each group's momentum and angular
  // momentum as one body, and every particle's velocity the one that moves
  // it there (the particle masses are equal, so they drop out).
  rigid_.clear();
  if ((groupKinds & kParticleGroupRigid) == 0) return;
  // Water's viscosity, which every pair of touching particles also exchanges,
  // turns a spinning lattice's pairs against each other (along their
  // velocity difference rather than the line between them): between two
  // particles of one rigid group that is friction inside one body, so the
  // spin it took off is given back.
  twist_.assign(groups_.size(), 0.0f);
  const Motion* mo = motion_.data();
  for (const KindPair& p : kindPairs_) {
    if (!oneBody(p) || free[p.i] == 0.0f || free[p.j] == 0.0f) continue;
    const int32_t g = groupAt_[p.i];
    const float relax = 1.0f / std::max(1.0f, 0.5f * std::max(mo[p.i].load, mo[p.j].load));
    const float k = relax * kParticleWaterViscosity * p.weight;
    const b2Vec2 rel(mo[p.j].vx - mo[p.i].vx, mo[p.j].vy - mo[p.i].vy);
    twist_[static_cast<size_t>(g)] -= 0.5f * k * Cross(at(p.j) - at(p.i), rel);
  }
  for (size_t gi = 0; gi < groups_.size(); ++gi) {
    ParticleGroup* g = groups_[gi].get();
    if ((g->groupFlags & kParticleGroupRigid) == 0 || g->Count() <= 0) continue;
    // Wall particles of a rigid group stay where they are; the rest move.
    b2Vec2 sumP(0.0f, 0.0f), sumV(0.0f, 0.0f);
    int32_t moving = 0;
    for (int32_t i = g->first; i < g->last; ++i) {
      const uint32_t k = placeOf_[static_cast<size_t>(i)];
      if (free[k] == 0.0f) continue;
      sumP += at(k);
      sumV += v[k];
      ++moving;
    }
    if (moving == 0) continue;
    const b2Vec2 centre = (1.0f / static_cast<float>(moving)) * sumP;
    const b2Vec2 velocity = (1.0f / static_cast<float>(moving)) * sumV;
    float inertia = 0.0f, spin = 0.0f;
    for (int32_t i = g->first; i < g->last; ++i) {
      const uint32_t k = placeOf_[static_cast<size_t>(i)];
      if (free[k] == 0.0f) continue;
      const b2Vec2 r = at(k) - centre;
      inertia += b2Dot(r, r);
      spin += Cross(r, v[k] - velocity);
    }
    spin -= twist_[gi];
    const float angular = inertia > b2_epsilon ? spin / inertia : 0.0f;
    if (!Finite(centre) || !Finite(velocity) || !std::isfinite(angular) || !std::isfinite(inertia)) continue;
    // Velocities that take each particle straight to its place in the
    // turned body (a velocity of the turn at the particle would take it a
    // little outwards of it).
    const float turn = dt * angular;
    const float c = std::cos(turn), s = std::sin(turn);
    for (int32_t i = g->first; i < g->last; ++i) {
      const uint32_t k = placeOf_[static_cast<size_t>(i)];
      if (free[k] == 0.0f) continue;
      const b2Vec2 r = at(k) - centre;
      v[k] = velocity + (1.0f / dt) * (Turn(c, s, r) - r);
    }
    rigid_.push_back({g, centre, velocity, turn, inertia, moving});
  }
}

// A rigid particle that met a fixture ends its move with another velocity
// than the body gave it (its closing speed taken off), and away from where
// the body's motion put it (stopped short, or pushed out). Each such contact
// changes the whole body's motion, through the mass the body has at that
// point (a push at the end of a long body turns it more than it moves it),
// by what the pushes before it left it short of; a few passes over the
// contacts let them share the work. Velocities first, then the positions:
// what the new velocity does not already undo of a contact's offset (a
// push-out) moves the body without giving it speed, so a body landing on a
// floor stops rather than bounces. The particles are then set on the body's
// pose and given its velocity at their places.
void CParticleSolver::SettleRigidGroups(float dt) {
  const float* x = sx_.data();
  const float* y = sy_.data();
  const float* free = sfree_.data();
  const b2Vec2* sv = sortedVelocity_.data();
  const float slop = kRigidContactSlop * radius_;
  for (const RigidMotion& m : rigid_) {
    ParticleGroup& g = *m.group;
    const b2Vec2 moved = m.centre + dt * m.velocity;
    float c = std::cos(m.turn), s = std::sin(m.turn);
    const float invMass = 1.0f / static_cast<float>(m.moving);
    const float invInertia = m.inertia > b2_epsilon ? 1.0f / m.inertia : 0.0f;
    // The change of the body's motion (linear, angular) that gives each
    // contact what it asks for, beyond `base`, which the body has already.
    auto solve = [&](b2Vec2 baseLinear, float baseAngular, b2Vec2* linear, float* angular) {
      // (Every other pass backwards, so that neither end of a row of
      // contacts is always worked first.)
      const size_t count = contacts_.size();
      for (int32_t pass = 0; pass < kRigidContactPasses; ++pass) {
        for (size_t q = 0; q < count; ++q) {
          RigidContact& contact = contacts_[pass % 2 == 0 ? q : count - 1 - q];
          const float turned = baseAngular + *angular;
          const b2Vec2 done = baseLinear + *linear + b2Vec2(-turned * contact.arm.y, turned * contact.arm.x);
          const float rn = Cross(contact.arm, contact.normal);
          // A contact only pushes; one that an earlier pass pushed too hard
          // (for what the others then gave) takes back what it can.
          const float total = std::max(
              0.0f, contact.push + (contact.depth - b2Dot(done, contact.normal)) / (invMass + rn * rn * invInertia));
          const float push = total - contact.push;
          contact.push = total;
          *linear += (push * invMass) * contact.normal;
          *angular += push * rn * invInertia;
        }
      }
    };
    // Contacts as (arm, direction, size) of the particles' offsets; `off`
    // gives a particle's (its place in the sorted order, its index).
    auto gather = [&](float least, auto off) {
      contacts_.clear();
      for (int32_t i = g.first; i < g.last; ++i) {
        const uint32_t k = placeOf_[static_cast<size_t>(i)];
        if (free[k] == 0.0f) continue;
        const b2Vec2 arm = Turn(c, s, b2Vec2(x[k], y[k]) - m.centre);
        const b2Vec2 d = off(k, static_cast<size_t>(i), arm);
        const float length = d.Length();
        if (!(length > least) || !std::isfinite(length)) continue;
        contacts_.push_back({arm, (1.0f / length) * d, length, 0.0f});
      }
    };
    b2Vec2 linear(0.0f, 0.0f), shift(0.0f, 0.0f);
    float angular = 0.0f, twist = 0.0f;
    gather(slop / dt, [&](uint32_t k, size_t i, const b2Vec2&) { return velocities_[i] - sv[k]; });
    solve(b2Vec2(0.0f, 0.0f), 0.0f, &linear, &angular);
    gather(slop, [&](uint32_t, size_t i, const b2Vec2& arm) { return positions_[i] - (moved + arm); });
    solve(dt * linear, dt * angular, &shift, &twist);
    const b2Vec2 velocity = m.velocity + linear;
    const float spin = m.turn / dt + angular;
    const b2Vec2 centre = m.centre + dt * velocity + shift;
    const float turn = dt * spin + twist;
    if (!Finite(centre) || !Finite(velocity) || !std::isfinite(turn) || !std::isfinite(spin)) continue;
    c = std::cos(turn), s = std::sin(turn);
    for (int32_t i = g.first; i < g.last; ++i) {
      const uint32_t k = placeOf_[static_cast<size_t>(i)];
      if (free[k] == 0.0f) continue;
      const b2Vec2 arm = Turn(c, s, b2Vec2(x[k], y[k]) - m.centre);
      positions_[static_cast<size_t>(i)] = centre + arm;
      velocities_[static_cast<size_t>(i)] = velocity + b2Vec2(-spin * arm.y, spin * arm.x);
    }
    // The group's transform moves with its body.
    b2Rot q = g.transform.q;
    const float qc = c * q.c - s * q.s, qs = s * q.c + c * q.s;
    const float qLength = std::sqrt(qc * qc + qs * qs);
    if (qLength > b2_epsilon) q.c = qc / qLength, q.s = qs / qLength;
    g.transform.p = centre + Turn(c, s, g.transform.p - m.centre);
    g.transform.q = q;
  }
}
