// The particle solver: buffers, groups, the group table and the substep.
#include "physics/physics_particles.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/console.h"
#include "core/error.h"
#include "core/rvalue.h"
#include "corelib/buffer.h"
#include "physics/physics_fixture.h"

namespace {

bool g_debugChecks = false;

// Pressure per unit of excess neighbour weight, as a share of the velocity
// that crosses one diameter in a step: soft enough that a settled pool does
// not jitter, firm enough that a deep one does not collapse.
constexpr float kPressureStrength = 0.05f;
// Particles closer than the lattice stride part at this share of the
// velocity that crosses one diameter in a step, per unit of weight past the
// stride's: what keeps water from slipping between wall particles.
constexpr float kRepulsionStrength = 0.25f;
// Pair weight at the lattice stride (1 - stride).
constexpr float kStrideWeight = 1.0f - kParticleStride;
// Share of the velocity difference of touching particles that they exchange
// each step (water is nearly inviscid; a little keeps a pool calm).
constexpr float kViscousStrength = 0.1f;
// Summed neighbour weight of a particle in a relaxed lattice; pressure starts
// above it.
constexpr float kRestWeight = 1.0f;
// Share of a particle's overlap with a fixture undone by moving it each step
// (undoing all of it at once makes piles on a floor bounce).
constexpr float kPushOutShare = 0.5f;
// Neighbour pairs kept per particle at most: particles piled onto one point
// would otherwise make the pair list grow with the square of their number.
// A particle in a settled pool has about ten.
constexpr int32_t kMaxPairsPerParticle = 64;
// Lattice points of a group shape's bounds at most: a huge shape with a tiny
// radius would otherwise loop for minutes before the ceiling stops it.
constexpr double kMaxLatticePoints = 1e7;

float Cross(const b2Vec2& a, const b2Vec2& b) { return a.x * b.y - a.y * b.x; }

b2Vec2 ClosestOnSegment(const b2Vec2& p, const b2Vec2& a, const b2Vec2& b) {
  const b2Vec2 e = b - a;
  const float len2 = b2Dot(e, e);
  if (len2 <= 0.0f) return a;
  const float t = std::clamp(b2Dot(p - a, e) / len2, 0.0f, 1.0f);
  return a + t * e;
}

// Signed distance from a world point to one child of a fixture (negative
// inside) and the outward normal there; false for shapes without an inside or
// outside to speak of.
bool FixtureDistance(const b2Fixture* fixture, int32_t child, const b2Vec2& p, float* distance, b2Vec2* normal) {
  const b2Transform& xf = fixture->GetBody()->GetTransform();
  const b2Shape* shape = fixture->GetShape();
  const b2Vec2 lp = b2MulT(xf, p);
  b2Vec2 ln(0.0f, -1.0f);
  float d = 0.0f;
  auto segment = [&](const b2Vec2& a, const b2Vec2& b, float skin) {
    const b2Vec2 q = ClosestOnSegment(lp, a, b);
    b2Vec2 delta = lp - q;
    const float len = delta.Length();
    if (len > b2_epsilon) {
      ln = (1.0f / len) * delta;
    } else {
      const b2Vec2 e = b - a;
      ln = b2Vec2(e.y, -e.x);
      ln.Normalize();
    }
    d = len - skin;
  };
  switch (shape->GetType()) {
    case b2Shape::e_circle: {
      const auto* c = static_cast<const b2CircleShape*>(shape);
      const b2Vec2 delta = lp - c->m_p;
      const float len = delta.Length();
      if (len > b2_epsilon) ln = (1.0f / len) * delta;
      d = len - c->m_radius;
      break;
    }
    case b2Shape::e_polygon: {
      const auto* poly = static_cast<const b2PolygonShape*>(shape);
      const int32_t n = poly->m_count;
      if (n < 3) return false;
      int32_t best = 0;
      float bestSep = -std::numeric_limits<float>::max();
      for (int32_t i = 0; i < n; ++i) {
        const float s = b2Dot(poly->m_normals[i], lp - poly->m_vertices[i]);
        if (s > bestSep) bestSep = s, best = i;
      }
      if (bestSep <= 0.0f) {
        ln = poly->m_normals[best];
        d = bestSep - poly->m_radius;
      } else {
        float bestD = std::numeric_limits<float>::max();
        b2Vec2 bestN = ln;
        for (int32_t i = 0; i < n; ++i) {
          segment(poly->m_vertices[i], poly->m_vertices[(i + 1) % n], poly->m_radius);
          if (d < bestD) bestD = d, bestN = ln;
        }
        d = bestD;
        ln = bestN;
      }
      break;
    }
    case b2Shape::e_edge: {
      const auto* e = static_cast<const b2EdgeShape*>(shape);
      segment(e->m_vertex1, e->m_vertex2, e->m_radius);
      break;
    }
    case b2Shape::e_chain: {
      b2EdgeShape e;
      static_cast<const b2ChainShape*>(shape)->GetChildEdge(&e, child);
      segment(e.m_vertex1, e.m_vertex2, e.m_radius);
      break;
    }
    default:
      return false;
  }
  *distance = d;
  *normal = b2Mul(xf.q, ln);
  return true;
}

// One fixture child near the particles, with its bounds.
struct NearFixture {
  b2Fixture* fixture;
  int32_t child;
  b2AABB box;
};

class NearQuery : public b2QueryCallback {
 public:
  explicit NearQuery(std::vector<NearFixture>* out) : out_(out) {}
  bool ReportFixture(b2Fixture* fixture) override {
    if (fixture->IsSensor()) return true;
    for (int32_t c = 0; c < fixture->GetShape()->GetChildCount(); ++c)
      out_->push_back({fixture, c, fixture->GetAABB(c)});
    return true;
  }

 private:
  std::vector<NearFixture>* out_;
};

bool Overlaps(const b2AABB& a, const b2AABB& b) {
  return a.lowerBound.x <= b.upperBound.x && b.lowerBound.x <= a.upperBound.x && a.lowerBound.y <= b.upperBound.y &&
         b.lowerBound.y <= a.upperBound.y;
}

// Hash cell coordinate of a position, kept inside 32 bits however far a
// particle flew.
uint32_t CellCoord(float v, float cellSize) {
  const double c = std::floor(static_cast<double>(v) / cellSize);
  const double clamped = std::clamp(c, -2147483648.0 + 2, 2147483647.0 - 2);
  return static_cast<uint32_t>(static_cast<int64_t>(clamped) + 2147483648LL);
}
uint64_t CellKey(uint32_t cx, uint32_t cy) { return (static_cast<uint64_t>(cx) << 32) | cy; }

}  // namespace

void Physics_SetDebugChecks(bool on) { g_debugChecks = on; }
bool Physics_DebugChecks() { return g_debugChecks; }
bool Physics_ParticleCheckFailed(const char* text) {
  if (g_debugChecks) Error_Raise("%s", text);
  return false;
}

// ===========================================================================
// Shapes
// ===========================================================================

bool ParticleShape::Build() {
  if (circle) {
    hull.clear();
    return true;
  }
  hull = Physics_ConvexHull(points);
  return hull.size() >= 3;
}

bool ParticleShape::Contains(const b2Vec2& p) const {
  if (circle) return b2DistanceSquared(p, b2Vec2(0.0f, 0.0f)) <= radius * radius;
  if (hull.size() < 3) return false;
  for (size_t i = 0; i < hull.size(); ++i) {
    const b2Vec2& a = hull[i];
    const b2Vec2& b = hull[(i + 1) % hull.size()];
    if (Cross(b - a, p - a) < 0.0f) return false;
  }
  return true;
}

void ParticleShape::Bounds(b2Vec2* lower, b2Vec2* upper) const {
  if (circle || hull.empty()) {
    *lower = b2Vec2(-radius, -radius);
    *upper = b2Vec2(radius, radius);
    if (!circle) *lower = *upper = b2Vec2(0.0f, 0.0f);
    return;
  }
  *lower = *upper = hull[0];
  for (const b2Vec2& p : hull) {
    *lower = b2Min(*lower, p);
    *upper = b2Max(*upper, p);
  }
}

// ===========================================================================
// Particles
// ===========================================================================

CParticleSolver::CParticleSolver() = default;
CParticleSolver::~CParticleSolver() = default;

bool CParticleSolver::SetRadius(float radius) {
  if (!std::isfinite(radius) || radius <= 0.0f || radius > kPhysicsMaxCoordinate) {
    Error_Raise("The particle radius must be a finite number above 0");
    return false;
  }
  radius_ = radius;
  return true;
}

float CParticleSolver::ParticleMass() const {
  const float stride = kParticleStride * 2.0f * radius_;
  return density * stride * stride;
}

int32_t CParticleSolver::Capacity() const {
  return maxCount > 0 ? std::min(maxCount, kParticleCeiling) : kParticleCeiling;
}

void CParticleSolver::Append(uint32_t flags, b2Vec2 position, b2Vec2 velocity, ParticleColour colour,
                             int32_t category) {
  flags_.push_back(flags & ~kParticleZombie);
  positions_.push_back(position);
  velocities_.push_back(velocity);
  colours_.push_back(colour);
  categories_.push_back(category);
}

int32_t CParticleSolver::CreateParticle(uint32_t flags, b2Vec2 position, b2Vec2 velocity, ParticleColour colour,
                                        int32_t category) {
  if (Count() >= Capacity()) return -1;
  Append(flags, position, velocity, colour, category);
  return Count() - 1;
}

void CParticleSolver::DestroyParticle(int32_t index) {
  if (index < 0 || index >= Count()) {
    Physics_ParticleCheckFailed("The particle index is out of range");
    return;
  }
  flags_[static_cast<size_t>(index)] |= kParticleZombie;
}

void CParticleSolver::SetFlags(int32_t index, uint32_t flags) {
  if (index < 0 || index >= Count()) {
    Physics_ParticleCheckFailed("The particle index is out of range");
    return;
  }
  // A particle marked for removal stays marked.
  uint32_t& f = flags_[static_cast<size_t>(index)];
  f = flags | (f & kParticleZombie);
}

void CParticleSolver::SetCategoryFlags(int32_t category, uint32_t flags) {
  for (size_t i = 0; i < flags_.size(); ++i) {
    if (category == 0 || categories_[i] == category) flags_[i] = flags | (flags_[i] & kParticleZombie);
  }
}

int32_t CParticleSolver::DestroyInShape(const ParticleShape& shape, const b2Transform& transform) {
  int32_t marked = 0;
  for (size_t i = 0; i < flags_.size(); ++i) {
    if ((flags_[i] & kParticleZombie) != 0) continue;
    if (shape.Contains(b2MulT(transform, positions_[i]))) {
      flags_[i] |= kParticleZombie;
      ++marked;
    }
  }
  return marked;
}

// ===========================================================================
// Groups
// ===========================================================================

int32_t CParticleSolver::EndGroup() {
  ParticleShape& shape = pending_.shape;
  if (!shape.Build()) {
    Error_Raise("A particle group polygon needs at least 3 distinct points");
    return -1;
  }
  auto group = std::make_unique<ParticleGroup>();
  group->groupFlags = pending_.groupFlags;
  group->strength = pending_.strength;
  group->transform.Set(pending_.position, pending_.angle);
  group->first = group->last = Count();

  const float stride = kParticleStride * 2.0f * radius_;
  b2Vec2 lower, upper;
  shape.Bounds(&lower, &upper);
  const double nx = std::floor((static_cast<double>(upper.x) - lower.x) / stride) + 2;
  const double ny = std::floor((static_cast<double>(upper.y) - lower.y) / stride) + 2;
  if (!(nx * ny <= kMaxLatticePoints)) {
    Error_Raise("A particle group shape is too large for the particle radius");
    return -1;
  }
  const int32_t capacity = Capacity();
  bool cut = false;
  const float y0 = std::floor(lower.y / stride) * stride;
  const float x0 = std::floor(lower.x / stride) * stride;
  for (int64_t row = 0; !cut; ++row) {
    const float y = y0 + static_cast<float>(row) * stride;
    if (y >= upper.y) break;
    for (int64_t col = 0;; ++col) {
      const float x = x0 + static_cast<float>(col) * stride;
      if (x >= upper.x) break;
      if (!shape.Contains(b2Vec2(x, y))) continue;
      if (Count() >= capacity) {
        cut = true;
        break;
      }
      const b2Vec2 p = b2Mul(group->transform, b2Vec2(x, y));
      const b2Vec2 r = p - pending_.position;
      const b2Vec2 v = pending_.linearVelocity + b2Vec2(-pending_.angularVelocity * r.y, pending_.angularVelocity * r.x);
      Append(pending_.flags, p, v, pending_.colour, pending_.category);
    }
  }
  if (cut) {
    g_pDebugConsole->Output("Particle group cut at %d particles: the particle count is at its maximum\n",
                            Count() - group->first);
  }
  group->last = Count();

  int32_t slot = -1;
  for (size_t i = 0; i < table_.size(); ++i) {
    if (table_[i] == nullptr) {
      slot = static_cast<int32_t>(i);
      break;
    }
  }
  if (slot < 0) {
    slot = TableLength();
    table_.resize(static_cast<size_t>(ParticleGroupTableGrowth(slot)), nullptr);
  }
  table_[static_cast<size_t>(slot)] = group.get();
  groups_.push_back(std::move(group));
  return slot;
}

ParticleGroup* CParticleSolver::Group(int32_t slot) {
  if (slot < 0 || slot >= TableLength()) {
    Physics_ParticleCheckFailed("The particle group index is out of range");
    return nullptr;
  }
  return table_[static_cast<size_t>(slot)];
}

void CParticleSolver::DeleteGroup(int32_t slot) {
  ParticleGroup* g = Group(slot);
  if (g == nullptr) return;
  for (int32_t i = g->first; i < g->last; ++i) flags_[static_cast<size_t>(i)] |= kParticleZombie;
  // The group goes at the next compaction even when it may stay empty.
  g->groupFlags &= ~kParticleGroupCanBeEmpty;
  table_[static_cast<size_t>(slot)] = nullptr;
}

void CParticleSolver::JoinGroups(int32_t slotA, int32_t slotB) {
  ParticleGroup* a = Group(slotA);
  ParticleGroup* b = Group(slotB);
  if (a == nullptr || b == nullptr || a == b) return;
  // B's run moves to just after A's; everything else keeps its order.
  std::vector<int32_t> order;
  order.reserve(flags_.size());
  const int32_t n = Count();
  for (int32_t k = 0; k <= n; ++k) {
    if (k == a->last)
      for (int32_t j = b->first; j < b->last; ++j) order.push_back(j);
    if (k == n) break;
    if (k >= b->first && k < b->last) continue;
    order.push_back(k);
  }
  const int32_t countA = a->Count();
  const int32_t countB = b->Count();
  std::vector<int32_t> newPos(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) newPos[static_cast<size_t>(order[static_cast<size_t>(i)])] = i;
  const int32_t firstA = countA > 0 ? newPos[static_cast<size_t>(a->first)]
                                    : (countB > 0 ? newPos[static_cast<size_t>(b->first)] : a->first);
  for (const auto& g : groups_) {
    if (g.get() == a || g.get() == b) continue;
    if (g->Count() > 0) {
      const int32_t first = newPos[static_cast<size_t>(g->first)];
      g->last = newPos[static_cast<size_t>(g->last - 1)] + 1;
      g->first = first;
    } else {
      g->first = g->last = n;
    }
  }
  Reorder(order);
  a->first = firstA;
  a->last = firstA + countA + countB;
  table_[static_cast<size_t>(slotB)] = nullptr;
  groups_.erase(std::find_if(groups_.begin(), groups_.end(), [b](const auto& g) { return g.get() == b; }));
}

void CParticleSolver::Reorder(const std::vector<int32_t>& order) {
  auto apply = [&order](auto& v) {
    std::remove_reference_t<decltype(v)> out;
    out.reserve(order.size());
    for (int32_t i : order) out.push_back(v[static_cast<size_t>(i)]);
    v.swap(out);
  };
  apply(flags_);
  apply(positions_);
  apply(velocities_);
  apply(colours_);
  apply(categories_);
}

ParticleGroupStats CParticleSolver::Stats(const ParticleGroup& group) const {
  ParticleGroupStats s;
  if (group.Count() <= 0) return s;
  const float m = ParticleMass();
  b2Vec2 sumP(0, 0), sumV(0, 0);
  float sumPP = 0.0f;
  for (int32_t i = group.first; i < group.last; ++i) {
    const b2Vec2& p = positions_[static_cast<size_t>(i)];
    sumP += m * p;
    sumV += m * velocities_[static_cast<size_t>(i)];
    sumPP += m * b2Dot(p, p);
  }
  s.mass = m * static_cast<float>(group.Count());
  if (s.mass <= 0.0f) return s;
  s.centre = (1.0f / s.mass) * sumP;
  s.velocity = (1.0f / s.mass) * sumV;
  s.inertia = sumPP - s.mass * b2Dot(s.centre, s.centre);
  if (s.inertia > 0.0f) {
    float angular = 0.0f;
    for (int32_t i = group.first; i < group.last; ++i) {
      const b2Vec2 r = positions_[static_cast<size_t>(i)] - s.centre;
      angular += m * Cross(r, velocities_[static_cast<size_t>(i)] - s.velocity);
    }
    s.angularVelocity = angular / s.inertia;
  }
  return s;
}

void CParticleSolver::Compact() {
  const int32_t n = Count();
  bool any = false;
  for (uint32_t f : flags_) any = any || (f & kParticleZombie) != 0;
  if (!any) return;
  // before[i]: survivors ahead of old index i.
  std::vector<int32_t> before(static_cast<size_t>(n) + 1);
  std::vector<int32_t> order;
  order.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    before[static_cast<size_t>(i)] = static_cast<int32_t>(order.size());
    if ((flags_[static_cast<size_t>(i)] & kParticleZombie) == 0) order.push_back(i);
  }
  before[static_cast<size_t>(n)] = static_cast<int32_t>(order.size());
  Reorder(order);
  for (auto& g : groups_) {
    g->first = before[static_cast<size_t>(std::min(g->first, n))];
    g->last = before[static_cast<size_t>(std::min(g->last, n))];
  }
  // Groups emptied here go, and their slots with them.
  for (auto it = groups_.begin(); it != groups_.end();) {
    ParticleGroup* g = it->get();
    if (g->Count() == 0 && (g->groupFlags & kParticleGroupCanBeEmpty) == 0) {
      for (ParticleGroup*& slot : table_)
        if (slot == g) slot = nullptr;
      it = groups_.erase(it);
    } else {
      ++it;
    }
  }
}

// ===========================================================================
// Neighbours
// ===========================================================================

void CParticleSolver::FindPairs() {
  pairCount_ = 0;
  const int32_t n = Count();
  weights_.assign(static_cast<size_t>(n), 0.0f);
  const float diameter = 2.0f * radius_;
  const float invDiameter = 1.0f / diameter;
  // Particles move little between steps: last step's order, with new keys, is
  // nearly sorted, and an insertion sort puts it right in about linear time.
  // Any other order (a new count) starts from a full sort.
  const bool reuse = cells_.size() == static_cast<size_t>(n);
  if (!reuse) {
    cells_.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) cells_[static_cast<size_t>(i)].index = i;
  }
  for (Cell& c : cells_) {
    const b2Vec2& p = positions_[static_cast<size_t>(c.index)];
    c.key = CellKey(CellCoord(p.x, diameter), CellCoord(p.y, diameter));
  }
  auto less = [](const Cell& a, const Cell& b) { return a.key < b.key || (a.key == b.key && a.index < b.index); };
  if (reuse) {
    // Too many moves means the particles were shuffled: sort from scratch.
    size_t moves = 0;
    const size_t budget = 8 * cells_.size() + 64;
    for (size_t i = 1; i < cells_.size() && moves <= budget; ++i) {
      const Cell c = cells_[i];
      size_t j = i;
      for (; j > 0 && less(c, cells_[j - 1]); --j) cells_[j] = cells_[j - 1];
      cells_[j] = c;
      moves += i - j;
    }
    if (moves > budget) std::sort(cells_.begin(), cells_.end(), less);
  } else {
    std::sort(cells_.begin(), cells_.end(), less);
  }

  // Every candidate is written in place and kept only when it is near: the
  // test carries no branch for the processor to mispredict.
  const int64_t cap = static_cast<int64_t>(kMaxPairsPerParticle) * n + kMaxPairsPerParticle;
  int64_t kept = 0;
  const float d2 = diameter * diameter;
  auto room = [&](size_t candidates) {
    const size_t need = static_cast<size_t>(std::min<int64_t>(kept + static_cast<int64_t>(candidates), cap)) + 1;
    if (pairs_.size() < need) pairs_.resize(std::max(need, pairs_.size() * 2));
  };
  auto test = [&](int32_t a, int32_t b) __attribute__((always_inline)) {
    if (kept >= cap) return;
    const b2Vec2 pa = positions_[static_cast<size_t>(a)];
    const b2Vec2 pb = positions_[static_cast<size_t>(b)];
    const float dx = pb.x - pa.x, dy = pb.y - pa.y;
    const float dist2 = dx * dx + dy * dy;
    const bool near = dist2 < d2;
    const float dist = std::sqrt(dist2);
    const float w = 1.0f - dist * invDiameter;
    // Coincident particles part along an arbitrary but fixed axis.
    const bool apart = dist > b2_epsilon;
    const float inv = 1.0f / (apart ? dist : 1.0f);
    const float nx = apart ? dx * inv : 0.0f, ny = apart ? dy * inv : 1.0f;
    const bool swap = a > b;
    Pair& out = pairs_[static_cast<size_t>(kept)];
    out.a = swap ? b : a;
    out.b = swap ? a : b;
    out.weight = w;
    out.normal = swap ? b2Vec2(-nx, -ny) : b2Vec2(nx, ny);
    kept += near ? 1 : 0;
    const float add = near ? w : 0.0f;
    weights_[static_cast<size_t>(a)] += add;
    weights_[static_cast<size_t>(b)] += add;
  };
  // Each cell meets itself, the next cell of its column and the three cells
  // of the next column; those start at a cursor that only moves forward, as
  // the cells are sorted by column, then row.
  const size_t count = cells_.size();
  size_t right = 0;
  for (size_t s = 0; s < count;) {
    const uint64_t key = cells_[s].key;
    size_t e = s;
    while (e < count && cells_[e].key == key) ++e;
    room((e - s) * (e - s));
    for (size_t i = s; i < e; ++i)
      for (size_t j = i + 1; j < e; ++j) test(cells_[i].index, cells_[j].index);
    const uint32_t cx = static_cast<uint32_t>(key >> 32), cy = static_cast<uint32_t>(key);
    const uint64_t below = CellKey(cx, cy + 1);
    for (size_t k = e; k < count && cells_[k].key == below; ++k) {
      room(e - s);
      for (size_t i = s; i < e; ++i) test(cells_[i].index, cells_[k].index);
    }
    const uint64_t first = CellKey(cx + 1, cy - 1), last = CellKey(cx + 1, cy + 1);
    while (right < count && cells_[right].key < first) ++right;
    for (size_t k = right; k < count && cells_[k].key <= last; ++k) {
      room(e - s);
      for (size_t i = s; i < e; ++i) test(cells_[i].index, cells_[k].index);
    }
    s = e;
  }
  pairCount_ = static_cast<int32_t>(kept);
}

// ===========================================================================
// Step
// ===========================================================================

void CParticleSolver::Step(b2World* world, float dt) {
  Compact();
  if (Count() == 0 || !(dt > 0.0f)) return;
  const size_t n = flags_.size();
  const b2Vec2 g = (dt * gravityScale) * world->GetGravity();
  for (size_t i = 0; i < n; ++i)
    if ((flags_[i] & kParticleWall) == 0) velocities_[i] += g;

  FindPairs();
  const float criticalVelocity = 2.0f * radius_ / dt;
  // A velocity change shared by a pair: half each, all of it to the free one
  // of a free and a wall particle.
  auto exchange = [this](const Pair& p, const b2Vec2& dv) __attribute__((always_inline)) {
    const bool wallA = (flags_[static_cast<size_t>(p.a)] & kParticleWall) != 0;
    const bool wallB = (flags_[static_cast<size_t>(p.b)] & kParticleWall) != 0;
    if (wallA && wallB) return;
    const float shareA = wallA ? 0.0f : (wallB ? 1.0f : 0.5f);
    const float shareB = wallB ? 0.0f : (wallA ? 1.0f : 0.5f);
    velocities_[static_cast<size_t>(p.a)] -= shareA * dv;
    velocities_[static_cast<size_t>(p.b)] += shareB * dv;
  };
  for (const Pair& p : Pairs()) {
    const float pa = std::max(0.0f, weights_[static_cast<size_t>(p.a)] - kRestWeight);
    const float pb = std::max(0.0f, weights_[static_cast<size_t>(p.b)] - kRestWeight);
    const float push = (kPressureStrength * (pa + pb) * p.weight +
                        kRepulsionStrength * std::max(0.0f, p.weight - kStrideWeight)) *
                       criticalVelocity;
    b2Vec2 dv = push * p.normal;
    const b2Vec2 rel = velocities_[static_cast<size_t>(p.b)] - velocities_[static_cast<size_t>(p.a)];
    const float vn = b2Dot(rel, p.normal);
    // Touching particles that approach lose their closing speed (all of it at
    // damping 1).
    if (vn < 0.0f) dv += (-std::clamp(damping, 0.0f, 1.0f) * vn) * p.normal;
    dv -= (kViscousStrength * p.weight) * rel;
    exchange(p, dv);
  }
  for (size_t i = 0; i < n; ++i) {
    if ((flags_[i] & kParticleWall) != 0) {
      velocities_[i].SetZero();
      continue;
    }
    // No particle crosses more than a diameter per step.
    const float speed = velocities_[i].Length();
    if (!std::isfinite(speed)) velocities_[i].SetZero();
    else if (speed > criticalVelocity) velocities_[i] *= criticalVelocity / speed;
  }
  SolveBodies(world, dt);
}

void CParticleSolver::SolveBodies(b2World* world, float dt) {
  const size_t n = flags_.size();
  const float r = radius_;
  b2AABB all;
  all.lowerBound = all.upperBound = positions_[0];
  for (const b2Vec2& p : positions_) {
    all.lowerBound = b2Min(all.lowerBound, p);
    all.upperBound = b2Max(all.upperBound, p);
  }
  // A step moves a particle by at most one diameter.
  const b2Vec2 margin(4.0f * r, 4.0f * r);
  all.lowerBound -= margin;
  all.upperBound += margin;
  std::vector<NearFixture> near;
  NearQuery query(&near);
  world->QueryAABB(&query, all);

  const float mass = ParticleMass();
  const float invMass = mass > 0.0f ? 1.0f / mass : 0.0f;
  // Removes the particle's closing speed against the fixture along the normal
  // and gives a dynamic body the opposite impulse.
  auto resolve = [&](b2Vec2& v, const b2Vec2& at, b2Fixture* fixture, const b2Vec2& normal) {
    b2Body* body = fixture->GetBody();
    const b2Vec2 vb = body->GetLinearVelocityFromWorldPoint(at);
    const float vn = b2Dot(v - vb, normal);
    if (vn >= 0.0f) return;
    float invBody = 0.0f;
    if (body->GetType() == b2_dynamicBody && body->GetMass() > 0.0f) {
      const float rn = Cross(at - body->GetWorldCenter(), normal);
      const float inertia = body->GetInertia() - body->GetMass() * b2Dot(body->GetLocalCenter(), body->GetLocalCenter());
      invBody = 1.0f / body->GetMass() + (inertia > 0.0f ? rn * rn / inertia : 0.0f);
    }
    if (invMass <= 0.0f) {
      v -= vn * normal;
      return;
    }
    const float j = -vn / (invMass + invBody);
    v += (j * invMass) * normal;
    if (invBody > 0.0f) body->ApplyLinearImpulse(-j * normal, at, true);
  };

  for (size_t i = 0; i < n && !near.empty(); ++i) {
    if ((flags_[i] & kParticleWall) != 0) continue;
    b2Vec2& p = positions_[i];
    b2Vec2& v = velocities_[i];
    b2AABB box;
    const b2Vec2 end = p + dt * v;
    box.lowerBound = b2Min(p, end) - b2Vec2(r, r);
    box.upperBound = b2Max(p, end) + b2Vec2(r, r);
    // Contacts at the start of the step.
    for (const NearFixture& f : near) {
      if (!Overlaps(box, f.box)) continue;
      float d = 0.0f;
      b2Vec2 normal;
      if (!FixtureDistance(f.fixture, f.child, p, &d, &normal) || d >= r) continue;
      resolve(v, p, f.fixture, normal);
      p += (kPushOutShare * (r - d)) * normal;
    }
    // The move, stopped at the first surface it would cross.
    b2RayCastInput in;
    in.p1 = p;
    in.p2 = p + dt * v;
    in.maxFraction = 1.0f;
    float nearest = 1.0f;
    const NearFixture* hit = nullptr;
    b2Vec2 hitNormal;
    for (const NearFixture& f : near) {
      if (!Overlaps(box, f.box)) continue;
      b2RayCastOutput out;
      if (f.fixture->RayCast(&out, in, f.child) && out.fraction < nearest) {
        nearest = out.fraction;
        hit = &f;
        hitNormal = out.normal;
      }
    }
    if (hit == nullptr) {
      p = in.p2;
      continue;
    }
    const b2Vec2 at = in.p1 + nearest * (in.p2 - in.p1);
    p = at + b2_linearSlop * hitNormal;
    resolve(v, at, hit->fixture, hitNormal);
  }
  if (near.empty()) {
    for (size_t i = 0; i < n; ++i)
      if ((flags_[i] & kParticleWall) == 0) positions_[i] += dt * velocities_[i];
  }
}

// ===========================================================================
// Data
// ===========================================================================

int32_t CParticleSolver::WriteData(IBuffer* buffer, uint32_t fields, int32_t first, int32_t last, float scale) const {
  if (buffer == nullptr || first < 0 || first >= Count() || last < first || last > Count()) return -1;
  const int start = buffer->Seek(1, 0);
  RValue v;
  RValue_SetReal(&v, 0.0);
  auto put = [&](int type, double value) {
    RValue_SetReal(&v, value);
    return buffer->Write(type, &v) == 0;
  };
  bool ok = true;
  for (int32_t i = first; i < last && ok; ++i) {
    const size_t k = static_cast<size_t>(i);
    if ((fields & 0x1) != 0) ok = ok && put(buffer_u32, flags_[k] & ~kParticleZombie);
    if ((fields & 0x2) != 0)
      ok = ok && put(buffer_f32, positions_[k].x / scale) && put(buffer_f32, positions_[k].y / scale);
    if ((fields & 0x4) != 0)
      ok = ok && put(buffer_f32, velocities_[k].x / scale) && put(buffer_f32, velocities_[k].y / scale);
    if ((fields & 0x8) != 0) {
      const ParticleColour& c = colours_[k];
      const uint32_t argb = uint32_t(c.a) << 24 | uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b;
      ok = ok && put(buffer_u32, argb);
    }
    if ((fields & 0x10) != 0) ok = ok && put(buffer_s32, categories_[k]);
  }
  const int end = buffer->Seek(1, 0);
  buffer->Seek(0, start);
  return ok ? end - start : -1;
}
