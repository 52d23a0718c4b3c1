// The particle solver: buffers, groups, the group table and the substep.
#include "physics/physics_particles.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <thread>

#include "base/console.h"
#include "core/error.h"
#include "core/rvalue.h"
#include "corelib/buffer.h"
#include "physics/physics_fixture.h"
#include "physics/physics_particle_contact.h"
#include "physics/physics_particle_pool.h"

// The passes a step spends nearly all its time in are inlined into each of
// their two builds (the baseline instruction set and AVX2, below): the
// compiler then writes the same arithmetic in fewer instructions where the
// processor allows. AVX2 alone changes no rounding (no fused multiply-add),
// so both builds give the same bits.
#define PARTICLE_KERNEL __attribute__((always_inline)) inline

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
// Share of a particle's overlap with a fixture undone by moving it each step
// (undoing all of it at once makes piles on a floor bounce).
constexpr float kPushOutShare = 0.5f;
// Lattice points of a group shape's bounds at most: a huge shape with a tiny
// radius would otherwise loop for minutes before the ceiling stops it.
constexpr double kMaxLatticePoints = 1e7;

float Cross(const b2Vec2& a, const b2Vec2& b) { return a.x * b.y - a.y * b.x; }

using NearFixture = ParticleNearFixture;

class NearQuery : public b2QueryCallback {
 public:
  explicit NearQuery(std::vector<NearFixture>* out) : out_(out) {}
  bool ReportFixture(b2Fixture* fixture) override {
    if (fixture->IsSensor()) return true;
    for (int32_t c = 0; c < fixture->GetShape()->GetChildCount(); ++c)
      out_->push_back({fixture, c, fixture->GetAABB(c), fixture->GetBody()->GetType() == b2_dynamicBody, -1});
    return true;
  }

 private:
  std::vector<NearFixture>* out_;
};

bool Overlaps(const b2AABB& a, const b2AABB& b) {
  return a.lowerBound.x <= b.upperBound.x && b.lowerBound.x <= a.upperBound.x && a.lowerBound.y <= b.upperBound.y &&
         b.lowerBound.y <= a.upperBound.y;
}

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
  lastOrder_ = false;
  kinds_ |= flags;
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
  marked_ = true;
}

void CParticleSolver::SetFlags(int32_t index, uint32_t flags) {
  if (index < 0 || index >= Count()) {
    Physics_ParticleCheckFailed("The particle index is out of range");
    return;
  }
  // A particle marked for removal stays marked.
  uint32_t& f = flags_[static_cast<size_t>(index)];
  f = flags | (f & kParticleZombie);
  kinds_ |= flags;
}

void CParticleSolver::SetCategoryFlags(int32_t category, uint32_t flags) {
  kinds_ |= flags;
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
      marked_ = true;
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
  // The group's particles by lattice row, for the links of spring and
  // elastic groups.
  const bool links = (pending_.flags & (kParticleSpring | kParticleElastic)) != 0;
  std::vector<LatticeRow> lattice;
  const float y0 = std::floor(lower.y / stride) * stride;
  const float x0 = std::floor(lower.x / stride) * stride;
  for (int64_t row = 0; !cut; ++row) {
    const float y = y0 + static_cast<float>(row) * stride;
    if (y >= upper.y) break;
    if (links) lattice.emplace_back();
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
      if (links) lattice.back().emplace_back(col, Count());
      Append(pending_.flags, p, v, pending_.colour, pending_.category);
    }
  }
  if (cut) {
    g_pDebugConsole->Output("Particle group cut at %d particles: the particle count is at its maximum\n",
                            Count() - group->first);
  }
  group->last = Count();
  if (links) LinkGroup(lattice, pending_.flags, pending_.strength);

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
  marked_ = true;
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
  lastOrder_ = false;
  if (!springs_.empty() || !triads_.empty()) {
    // Each old index's new one, or -1 for a particle that goes.
    std::vector<int32_t> at(flags_.size(), -1);
    for (size_t k = 0; k < order.size(); ++k) at[static_cast<size_t>(order[k])] = static_cast<int32_t>(k);
    auto moved = [&at](int32_t& i) {
      i = at[static_cast<size_t>(i)];
      return i >= 0;
    };
    // (& rather than &&: every index of a link that stays must move.)
    std::erase_if(springs_, [&](ParticleSpringLink& l) { return !(moved(l.a) & moved(l.b)); });
    std::erase_if(triads_, [&](ParticleTriad& t) { return !(moved(t.a) & moved(t.b) & moved(t.c)); });
  }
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
  if (!marked_) return;
  marked_ = false;
  const int32_t n = Count();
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

namespace {

constexpr size_t kMaxRanges = static_cast<size_t>(kParticleMaxThreads) * kChunksPerThread;
// A threaded step cuts its chunks between blocks of this many columns (as a
// power of 2): few enough that the set-up, on one thread, sums the ranges'
// counts quickly, small enough that chunks of a few hundred particles come
// out about equal.
constexpr uint32_t kColumnBlockShift = 2;

// Ranges [0, n) is cut into for the keys on `threads` threads: one each.
// (Every range spans most columns of a pool, since particles keep the order
// they were made in, and the set-up and each chunk's sort read every range's
// column counts: more ranges than threads would only add to that.)
size_t RangeCount(int32_t threads, size_t n) {
  if (threads <= 1) return 1;
  return std::clamp<size_t>(n / kParticleChunkLeast, 1, static_cast<size_t>(threads));
}

// Chunks of whole columns a dense step of `ranges` ranges is cut into.
size_t ChunkCount(int32_t threads, size_t n, size_t ranges) {
  if (ranges <= 1) return 1;
  return std::clamp<size_t>(n / kParticleChunkLeast, 1, static_cast<size_t>(threads) * kChunksPerThread);
}

// The densest bounds still counted cell by cell: past this the cells are
// mostly empty and a comparison sort costs less than the counting.
bool DenseBounds(size_t n, uint64_t width, uint64_t height) { return n > 0 && width * height <= 4 * n + 4096; }

}  // namespace

// A step is one pool batch of one task per thread, each task a participant
// that works the step's phases in turn: the keys of ranges of the particles;
// the set-up on the calling thread (chunks of whole columns cut); each
// chunk's particles sorted into cell order and gathered; each chunk's runs
// and neighbour search; each chunk's pair pass and moves. The first two
// phases end when all their tasks are done (the calling thread then finds the
// fixtures near the particles while the others sort, which only the moves
// wait for); a chunk's search waits only for the chunks beside it to be
// sorted, and its pair pass only for the chunks beside it to be searched (a
// chunk's pairs reach no further than the last column before it and the
// first column after it), so a thread that finishes a chunk goes on to the next phase's without
// waiting for the slowest chunk of the step. Waits spin rather than sleep,
// since a phase lasts microseconds and a wake-up costs about as much. A
// participant whose thread the pool never ran (or ran late) holds nobody up,
// as the others take its tasks: every task of a phase is taken before anyone
// starts the next phase's, and no task waits on one of its own phase, so no
// wait is for a task nobody has taken. Each takes the chunks of its own share
// first, so a chunk it sorted it mostly also searches and passes, with the
// chunk's fields still in its cache; and a thread's share is the same step
// after step (see StepParticipant and the ranges in RunPhases).
struct CParticleSolver::StepSync {
  enum : size_t { kKeys, kSetUp, kSort, kSearch, kPairs, kPhases };
  // Each on a cache line of its own: a line holding words of two phases (or
  // a phase's claims beside the flags another phase's waiters read) would be
  // taken from every waiting thread's cache at each claim.
  struct alignas(64) Phase {
    std::atomic<uint32_t> done{0};  // tasks finished
    uint32_t count = 0;             // tasks in all; set before the phase starts
    std::array<std::atomic<uint8_t>, kMaxRanges> taken{};
  };
  std::array<Phase, kPhases> phases;
  // Per chunk: set once it is sorted and gathered, and once it is searched.
  alignas(64) std::array<std::atomic<uint8_t>, kMaxRanges> sorted{};
  alignas(64) std::array<std::atomic<uint8_t>, kMaxRanges> searched{};
  // Set once the set-up has found the fixtures near the particles.
  alignas(64) std::atomic<uint32_t> fixtures{0};
};

void CParticleSolver::KeysRange(size_t r) {
  const size_t n = flags_.size();
  const size_t first = r * n / step_.ranges, last = (r + 1) * n / step_.ranges;
  // Slot k of the ranges holds particle k, or, cut from the last step's
  // sorted order, the particle at place k of that order.
  const Cell* order = step_.byLastOrder ? cells_.data() : nullptr;
  const float invDiameter = 1.0f / (2.0f * radius_);
  // Cell coordinates stay inside 31 bits however far a particle flew (or
  // whatever a script put in a position), so neighbours' keys never wrap.
  auto coord = [invDiameter](float v) {
    float c = v * invDiameter;
    if (!(c >= -1e9f)) c = -1e9f;
    if (!(c <= 1e9f)) c = 1e9f;
    // The floor, without a library call per particle.
    int32_t t = static_cast<int32_t>(c);
    t -= static_cast<float>(t) > c ? 1 : 0;
    return static_cast<uint32_t>(t + 1100000000);
  };
  uint32_t minX = UINT32_MAX, maxX = 0, minY = UINT32_MAX, maxY = 0;
  auto put = [&](size_t k, size_t i, uint32_t cx, uint32_t cy) __attribute__((always_inline)) {
    minX = std::min(minX, cx), maxX = std::max(maxX, cx);
    minY = std::min(minY, cy), maxY = std::max(maxY, cy);
    unsorted_[k] = {uint64_t{cx} << 32 | cy, static_cast<int32_t>(i)};
  };
  // Two particles' four coordinates at once, as coord works them.
  // (No member access through data(): with no particles it is null.)
  const float* pos = reinterpret_cast<const float*>(positions_.data());
  const __m128 scale = _mm_set1_ps(invDiameter);
  const __m128 low = _mm_set1_ps(-1e9f), high = _mm_set1_ps(1e9f);
  const __m128i offset = _mm_set1_epi32(1100000000);
  auto cells = [&](__m128 xy) __attribute__((always_inline)) {
    // max takes its second operand for a NaN, as coord takes the low end.
    const __m128 v = _mm_min_ps(_mm_max_ps(_mm_mul_ps(xy, scale), low), high);
    const __m128i t = _mm_cvttps_epi32(v);
    return _mm_add_epi32(_mm_add_epi32(t, _mm_castps_si128(_mm_cmpgt_ps(_mm_cvtepi32_ps(t), v))), offset);
  };
  __m128 lowest = _mm_set1_ps(std::numeric_limits<float>::infinity());
  __m128 highest = _mm_set1_ps(-std::numeric_limits<float>::infinity());
  __m128 unordered = _mm_setzero_ps();
  // Each particle's cell as its key's low (row) and high (column) words and
  // its index: two particles to the four lanes, two stores.
  static_assert(sizeof(Cell) == 16 && offsetof(Cell, index) == 8);
  Cell* keys = unsorted_.data();
  size_t i = first;
  auto pairsOfSlots = [&](auto byOrder) __attribute__((always_inline)) {
    __m128i index = _mm_setr_epi32(static_cast<int32_t>(first), 0, static_cast<int32_t>(first + 1), 0);
    const __m128i two = _mm_setr_epi32(2, 0, 2, 0);
    for (; i + 2 <= last; i += 2) {
      __m128 xy;
      if constexpr (byOrder) {
        const int32_t a = order[i].index, b = order[i + 1].index;
        index = _mm_setr_epi32(a, 0, b, 0);
        xy = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(pos + 2 * static_cast<size_t>(a))),
                          reinterpret_cast<const __m64*>(pos + 2 * static_cast<size_t>(b)));
      } else {
        xy = _mm_loadu_ps(pos + 2 * i);
      }
      lowest = _mm_min_ps(xy, lowest);
      highest = _mm_max_ps(xy, highest);
      unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(xy, xy));
      const __m128i rowColumn = _mm_shuffle_epi32(cells(xy), _MM_SHUFFLE(2, 3, 0, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(keys + i), _mm_unpacklo_epi64(rowColumn, index));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(keys + i + 1), _mm_unpackhi_epi64(rowColumn, index));
      if constexpr (!byOrder) index = _mm_add_epi32(index, two);
    }
  };
  if (order != nullptr) pairsOfSlots(std::true_type{});
  else pairsOfSlots(std::false_type{});
  if (i > first) {
    // The cells' bounds are the cells of the positions' bounds, the cell of
    // a coordinate never falling as the coordinate grows; but the bounds
    // pass over a NaN, whose cell is the lowest.
    if (_mm_movemask_ps(unordered) == 0) {
      alignas(16) uint32_t lo[4], hi[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(lo), cells(lowest));
      _mm_store_si128(reinterpret_cast<__m128i*>(hi), cells(highest));
      minX = std::min(lo[0], lo[2]), minY = std::min(lo[1], lo[3]);
      maxX = std::max(hi[0], hi[2]), maxY = std::max(hi[1], hi[3]);
    } else {
      for (size_t k = first; k < i; ++k) {
        const uint32_t cx = static_cast<uint32_t>(keys[k].key >> 32), cy = static_cast<uint32_t>(keys[k].key);
        minX = std::min(minX, cx), maxX = std::max(maxX, cx);
        minY = std::min(minY, cy), maxY = std::max(maxY, cy);
      }
    }
  }
  alignas(16) float lo[4], hi[4];
  _mm_store_ps(lo, lowest);
  _mm_store_ps(hi, highest);
  RangeKeys& out = rangeKeys_[r];
  b2AABB& e = out.extent;
  e.lowerBound.Set(std::min(lo[0], lo[2]), std::min(lo[1], lo[3]));
  e.upperBound.Set(std::max(hi[0], hi[2]), std::max(hi[1], hi[3]));
  for (; i < last; ++i) {
    const size_t at = order != nullptr ? static_cast<size_t>(order[i].index) : i;
    put(i, at, coord(positions_[at].x), coord(positions_[at].y));
    e.lowerBound = b2Min(e.lowerBound, positions_[at]);
    e.upperBound = b2Max(e.upperBound, positions_[at]);
  }
  out.minX = minX, out.maxX = maxX, out.minY = minY, out.maxY = maxY;
  // The range's particles by column: the counts cut the sorted order into
  // chunks of whole columns, and a chunk takes its columns' particles from
  // each range without reading the rest. A range spread too wide to count so
  // leaves its columns empty, and the step then sorts by comparison anyway.
  // A step of one range has one chunk, which takes every particle.
  out.columns.clear();
  if (step_.ranges > 1 && first < last && DenseBounds(n, uint64_t{maxX} - minX + 1, 1)) {
    const size_t width = size_t{maxX} - minX + 1;
    out.columns.assign(width + 1, 0);
    uint32_t* columns = out.columns.data();
    for (size_t k = first; k < last; ++k) ++columns[(unsorted_[k].key >> 32) - minX + 1];
    for (size_t c = 1; c <= width; ++c) columns[c] += columns[c - 1];
    out.byColumn.resize(last - first);
    Cell* byColumn = out.byColumn.data();
    for (size_t k = first; k < last; ++k) byColumn[columns[(unsorted_[k].key >> 32) - minX]++] = unsorted_[k];
    // Back to where each column starts.
    for (size_t c = width; c > 0; --c) columns[c] = columns[c - 1];
    columns[0] = 0;
    // Where each block of columns starts, the blocks counted from column 0.
    const uint32_t blockMin = minX >> kColumnBlockShift, blocks = (maxX >> kColumnBlockShift) - blockMin + 1;
    out.blockMin = blockMin;
    out.blocks.resize(size_t{blocks} + 1);
    for (uint32_t b = 0; b < blocks; ++b)
      out.blocks[b] = columns[std::max((blockMin + b) << kColumnBlockShift, minX) - minX];
    out.blocks[blocks] = columns[width];
  }
}

void CParticleSolver::SetUpChunks() {
  const size_t n = flags_.size();
  uint32_t minX = UINT32_MAX, maxX = 0, minY = UINT32_MAX, maxY = 0;
  extent_ = rangeKeys_[0].extent;
  for (size_t r = 0; r < step_.ranges; ++r) {
    const RangeKeys& k = rangeKeys_[r];
    minX = std::min(minX, k.minX), maxX = std::max(maxX, k.maxX);
    minY = std::min(minY, k.minY), maxY = std::max(maxY, k.maxY);
    extent_.lowerBound = b2Min(extent_.lowerBound, k.extent.lowerBound);
    extent_.upperBound = b2Max(extent_.upperBound, k.extent.upperBound);
  }
  const uint64_t width = uint64_t{maxX} - minX + 1, height = uint64_t{maxY} - minY + 1;
  step_.dense = DenseBounds(n, width, height);
  cells_.resize(n);
  if (step_.dense) {
    step_.minX = minX, step_.minY = minY;
    step_.width = static_cast<uint32_t>(width), step_.height = static_cast<uint32_t>(height);
    counts_.resize(static_cast<size_t>(width * height));
    if (step_.ranges == 1) {
      // One chunk of every column and particle.
      if (chunks_.empty()) chunks_.resize(1);
      chunkCount_ = 1;
      ParticleChunk& chunk = chunks_[0];
      chunk.columnFirst = 0, chunk.columnLast = step_.width;
      chunk.first = 0, chunk.last = static_cast<uint32_t>(n);
    } else {
      // Particles before each block of columns, from the ranges' counts:
      // the ranges' blocks are a few times fewer than their columns, and
      // this runs on one thread while the others wait.
      const uint32_t blockMin = minX >> kColumnBlockShift, blocks = (maxX >> kColumnBlockShift) - blockMin + 1;
      blockStart_.assign(size_t{blocks} + 1, 0);
      for (size_t r = 0; r < step_.ranges; ++r) {
        const RangeKeys& k = rangeKeys_[r];
        if (k.columns.empty()) continue;
        uint32_t* at = blockStart_.data() + 1 + (k.blockMin - blockMin);
        for (size_t b = 0; b + 1 < k.blocks.size(); ++b) at[b] += k.blocks[b + 1] - k.blocks[b];
      }
      for (size_t b = 1; b <= blocks; ++b) blockStart_[b] += blockStart_[b - 1];
      // The first column of block b among the cells' columns.
      auto column = [&](uint32_t b) {
        return b == blocks ? step_.width : std::max((blockMin + b) << kColumnBlockShift, minX) - minX;
      };
      // Chunks of whole blocks, of about equal numbers of particles.
      const size_t want = ChunkCount(step_.threads, n, step_.ranges);
      if (chunks_.size() < want) chunks_.resize(want);
      chunkCount_ = 0;
      uint32_t block = 0;
      for (size_t c = 0; c < want && block < blocks; ++c) {
        const size_t target = (c + 1) * n / want;
        ParticleChunk& chunk = chunks_[chunkCount_++];
        chunk.columnFirst = column(block);
        chunk.first = blockStart_[block];
        if (c + 1 == want) block = blocks;
        else
          do ++block;
          while (block < blocks && blockStart_[block] < target);
        chunk.columnLast = column(block);
        chunk.last = blockStart_[block];
      }
    }
  } else {
    // Particles spread far apart: a comparison sort, stable by index.
    cells_ = unsorted_;
    std::sort(cells_.begin(), cells_.end(),
              [](const Cell& a, const Cell& b) { return a.key < b.key || (a.key == b.key && a.index < b.index); });
    // Runs of one cell; the next cell down the column and the three of the
    // next column are found by cursors that only move forward, as their keys
    // grow with the run's.
    SortedRuns();
    CutChunks(step_.threads);
  }
  // The fields in sorted order have room for a block of 4 read past the end.
  const size_t padded = n + 4;
  sx_.resize(padded);
  sy_.resize(padded);
  motion_.resize(padded);
  weight_.resize(padded);
  load_.resize(padded);
  sfree_.resize(padded);
  for (size_t k = n; k < padded; ++k) {
    weight_[k] = load_[k] = 0.0f;
    sx_[k] = sy_[k] = sfree_[k] = 0.0f;
    motion_[k] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  }
  if (step_.pairs) sortedVelocity_.resize(n);
}

void CParticleSolver::SortAndGatherChunk(size_t c) {
  ParticleChunk& chunk = chunks_[c];
  if (step_.dense) {
    // The chunk's particles in index order with their cells' indices (column
    // by column over the bounds), counted per cell and placed: the same order
    // as one counting sort of all of them, cell by cell and by index within
    // a cell.
    const uint32_t minX = step_.minX, minY = step_.minY, height = step_.height;
    const uint32_t columnFirst = chunk.columnFirst, columns = chunk.columnLast - chunk.columnFirst;
    const size_t cellFirst = size_t{columnFirst} * height, cellLast = size_t{chunk.columnLast} * height;
    uint32_t* counts = counts_.data();
    std::fill(counts + cellFirst, counts + cellLast, 0u);
    // Each range's particles of the chunk's columns, range by range: ranges
    // of ascending index bring the particles of a cell in index order (ranges
    // cut from the last step's order, see below, do not). The columns'
    // counts say how many they are.
    chunk.own.resize(chunk.last - chunk.first);
    Cell* own = chunk.own.data();
    size_t mine = 0;
    auto take = [&](const Cell& key) __attribute__((always_inline)) {
      const size_t cell =
          size_t{static_cast<uint32_t>(key.key >> 32) - minX} * height + (static_cast<uint32_t>(key.key) - minY);
      own[mine++] = {cell, key.index};
      ++counts[cell];
    };
    if (step_.ranges == 1)
      for (const Cell& key : unsorted_) take(key);
    const uint32_t lowest = minX + columnFirst, beyond = lowest + columns;
    for (size_t r = 0; r < step_.ranges && step_.ranges > 1; ++r) {
      const RangeKeys& range = rangeKeys_[r];
      if (range.columns.empty() || range.maxX < lowest || range.minX >= beyond) continue;
      const uint32_t from = range.columns[std::max(lowest, range.minX) - range.minX];
      const uint32_t to = range.columns[std::min(beyond, range.maxX + 1) - range.minX];
      for (uint32_t k = from; k < to; ++k) take(range.byColumn[k]);
    }
    uint32_t start = chunk.first;
    for (size_t cell = cellFirst; cell < cellLast; ++cell) {
      const uint32_t count = counts[cell];
      counts[cell] = start;
      start += count;
    }
    // Now counts_[cell] is where the cell ends.
    Cell* sorted = cells_.data();
    for (size_t k = 0; k < mine; ++k) sorted[counts[own[k].key]++] = own[k];
    // Ranges cut from the last step's order bring a cell's particles in that
    // order: put each cell of two or more in index order again. (A cell
    // mostly holds a few, but particles piled onto one point may fill one
    // with thousands, which must not cost the square of their number.)
    if (step_.byLastOrder) {
      auto byIndex = [](const Cell& a, const Cell& b) { return a.index < b.index; };
      uint32_t from = chunk.first;
      for (size_t cell = cellFirst; cell < cellLast; ++cell) {
        const uint32_t to = counts[cell];
        if (to - from > 1 && !std::is_sorted(sorted + from, sorted + to, byIndex))
          std::sort(sorted + from, sorted + to, byIndex);
        from = to;
      }
    }
  }
  uint32_t any = 0;
  // Each particle's motion as two rows of four: position and velocity with
  // gravity (the velocity lanes only), then 0, free, 0, 0.
  const __m128 g = _mm_setr_ps(0.0f, 0.0f, step_.gravityStep.x, step_.gravityStep.y);
  const __m128 freeLane = _mm_castsi128_ps(_mm_setr_epi32(0, -1, 0, 0));
  const Cell* cells = cells_.data();
  const uint32_t* flags = flags_.data();
  const float* positions = &positions_.data()->x;
  const float* velocities = &velocities_.data()->x;
  float* motion = &motion_.data()->x;
  float* x = sx_.data();
  float* y = sy_.data();
  float* free = sfree_.data();
  float* weight = weight_.data();
  float* load = load_.data();
  for (size_t k = chunk.first, last = chunk.last; k < last; ++k) {
    const size_t i = static_cast<size_t>(cells[k].index);
    any |= flags[i];
    const float f = (flags[i] & kParticleWall) != 0 ? 0.0f : 1.0f;
    const __m128 f4 = _mm_set1_ps(f);
    const __m128 start = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(positions + 2 * i)),
                                      reinterpret_cast<const __m64*>(velocities + 2 * i));
    const __m128 pushed = _mm_add_ps(start, _mm_mul_ps(f4, g));
    _mm_store_ps(motion + 8 * k, _mm_shuffle_ps(start, pushed, _MM_SHUFFLE(3, 2, 1, 0)));
    _mm_store_ps(motion + 8 * k + 4, _mm_and_ps(f4, freeLane));
    x[k] = positions[2 * i];
    y[k] = positions[2 * i + 1];
    free[k] = f;
    weight[k] = load[k] = 0.0f;
  }
  chunk.walls = (any & kParticleWall) != 0;
}

void CParticleSolver::SortedRuns() {
  const size_t n = cells_.size();
  runs_.clear();
  size_t nextStart = 0, nextEnd = 0;
  for (size_t s = 0; s < n;) {
    const uint64_t key = cells_[s].key;
    size_t e = s;
    while (e < n && cells_[e].key == key) ++e;
    size_t alongEnd = e;
    while (alongEnd < n && cells_[alongEnd].key == key + 1) ++alongEnd;
    const uint64_t lo = key + (uint64_t{1} << 32) - 1, hi = key + (uint64_t{1} << 32) + 1;
    nextStart = std::max(nextStart, e);
    while (nextStart < n && cells_[nextStart].key < lo) ++nextStart;
    nextEnd = std::max(nextEnd, nextStart);
    while (nextEnd < n && cells_[nextEnd].key <= hi) ++nextEnd;
    runs_.push_back({static_cast<uint32_t>(s), static_cast<uint32_t>(e), static_cast<uint32_t>(alongEnd),
                     static_cast<uint32_t>(nextStart), static_cast<uint32_t>(nextEnd), static_cast<uint32_t>(key >> 32)});
    s = e;
  }
}

// Runs of one cell, with the ends of the next cell down and of the three
// cells of the next column read off the counts (counts_[c] is where cell c
// ends, and where c + 1 starts).
uint32_t CParticleSolver::ColumnRuns(uint32_t first, uint32_t last, uint32_t start, std::vector<Run>& out,
                                     uint32_t at) const {
  const size_t rows = step_.height;
  const uint32_t n = static_cast<uint32_t>(flags_.size());
  const uint32_t* counts = counts_.data();
  const size_t most = at + size_t{last - first} * rows;
  if (out.size() < most) out.resize(most);
  Run* const begin = out.data() + at;
  Run* run = begin;
  size_t c = size_t{first} * rows;
  // Where each cell starts: where the one before it ends.
  for (uint32_t column = first; column < last; ++column) {
    const bool next = column + 1 < step_.width;
    for (size_t row = 0; row < rows; ++row, ++c) {
      const uint32_t end = counts[c];
      if (start != end) {
        const uint32_t alongEnd = row + 1 < rows ? counts[c + 1] : end;
        uint32_t nextStart = n, nextEnd = n;
        if (next) {
          const size_t below = c + rows - (row > 0 ? 1 : 0);
          nextStart = below == 0 ? 0u : counts[below - 1];
          nextEnd = counts[c + rows + (row + 1 < rows ? 1 : 0)];
        }
        *run++ = {start, end, alongEnd, nextStart, nextEnd, column};
      }
      start = end;
    }
  }
  return static_cast<uint32_t>(run - begin);
}

namespace {

// The first k lanes of a block of 4, for k of 0 to 3: the lanes of a range's
// last block that lie inside the range (a full block needs no mask).
alignas(16) constexpr int32_t kFirstLanes[4][4] = {{0, 0, 0, 0}, {-1, 0, 0, 0}, {-1, -1, 0, 0}, {-1, -1, -1, 0}};
inline __m128 FirstLanes(uint32_t k) { return _mm_load_ps(reinterpret_cast<const float*>(kFirstLanes[k])); }

// Near pairs among a block's lanes.
inline int32_t CountLanes(__m128 mask) {
  static constexpr int8_t kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  return kBits[_mm_movemask_ps(mask)];
}

// For each mask of 4 lanes, its set lanes in order, then lane 0 as filler.
struct alignas(16) NearLanes : std::array<int32_t, 4> {};
constexpr auto kNearLanes = [] {
  std::array<NearLanes, 16> t{};
  for (int m = 0; m < 16; ++m) {
    int k = 0;
    for (int lane = 0; lane < 4; ++lane)
      if ((m >> lane) & 1) t[m][k++] = lane;
  }
  return t;
}();
// The same lanes times eight, as the pair lists hold places.
constexpr auto kNearOffsets = [] {
  std::array<NearLanes, 16> t = kNearLanes;
  for (NearLanes& lanes : t)
    for (int32_t& lane : lanes) lane *= 8;
  return t;
}();

// Adds (subtracts) the low two lanes of c to (from) the two floats at v.
inline void AddLow(float* v, __m128 c) {
  _mm_storel_pi(reinterpret_cast<__m64*>(v),
                _mm_add_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(v)), c));
}
inline void SubLow(float* v, __m128 c) {
  _mm_storel_pi(reinterpret_cast<__m64*>(v),
                _mm_sub_ps(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(v)), c));
}

inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

}  // namespace

// For each sorted particle i of the runs [first, last), the particles after it
// in its cell and the next cell down, then those of three cells of the next
// column, four at a time; a particle stops after the block that brings its
// near pairs to kMaxParticleNeighbours. Pairs go to out's lists from
// out.count on. Each pair's weight and share go to its second particle's sums
// as the pair is found, when that particle lies in [sumFirst, sumLast): the
// particles ahead are summed by whoever owns them. For the chunk's own
// particles (own), i's own sums go to its particle and, those being complete once i's turn comes (every pair's j lies
// after its i), its pressure and load to motion_.
template <bool kOwn, bool kAllFree>
PARTICLE_KERNEL void CParticleSolver::SearchRuns(const Run* first, const Run* last, PairList& out, uint32_t sumFirst,
                                 uint32_t sumLast) {
  const float diameter = 2.0f * radius_;
  const __m128 d2 = _mm_set1_ps(diameter * diameter);
  const __m128 invDiameter = _mm_set1_ps(1.0f / diameter);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const float* x = sx_.data();
  const float* y = sy_.data();
  const float* free = sfree_.data();
  // Room for every pair a particle can add (the cap and a block's far lanes)
  // is made before the particle, so the lanes below are written blindly; the
  // same room takes the padding of the last batch of four.
  constexpr size_t kRoom = kMaxParticleNeighbours + 8;
  auto grow = [&out](size_t size) {
    out.i.resize(size);
    out.j.resize(size);
  };
  if (out.j.size() - out.count < kRoom)
    grow(out.count + std::max<size_t>(kRoom, 8 * static_cast<size_t>(last == first ? 0 : (last - 1)->end - first->start)));
  float* w = weight_.data();
  float* load = load_.data();
  // The sums run on into the padding past the last particle (which a block
  // of four may reach, adding 0).
  const uint32_t sumEnd = sumLast == cells_.size() ? sumLast + 4 : sumLast;
  uint32_t kept = out.count;
  // The lists' room and start, read again only when they grow.
  size_t room = out.j.size();
  uint32_t* pj = out.j.data();
  uint32_t* pi = out.i.data();
  for (const Run* run = first; run != last; ++run) {
    for (uint32_t i = run->start; i < run->end; ++i) {
      if (room - kept < kRoom) {
        grow(2 * room);
        room = out.j.size();
        pj = out.j.data();
        pi = out.i.data();
      }
      const __m128i own = _mm_set1_epi32(static_cast<int32_t>(8 * i));
      const __m128 xi = _mm_set1_ps(x[i]), yi = _mm_set1_ps(y[i]);
      // The share of a pair's change that i takes: half from a free
      // neighbour, all from a wall particle, none when i is a wall particle.
      const __m128 freeI = kAllFree ? one : _mm_set1_ps(free[i]);
      __m128 wi = _mm_setzero_ps(), loadI = _mm_setzero_ps();
      int32_t near = 0;
      auto range = [&](uint32_t from, uint32_t to) __attribute__((always_inline)) {
        for (uint32_t j = from; j < to && near < kMaxParticleNeighbours; j += 4) {
          const __m128 dx = _mm_sub_ps(_mm_loadu_ps(x + j), xi);
          const __m128 dy = _mm_sub_ps(_mm_loadu_ps(y + j), yi);
          const __m128 dist2 = _mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy));
          __m128 close = _mm_cmplt_ps(dist2, d2);
          if (j + 4 > to) close = _mm_and_ps(close, FirstLanes(to - j));
          const int lanes = _mm_movemask_ps(close);
          // Most blocks beyond a particle's own cell hold no neighbour: they
          // would add nothing anywhere.
          if (lanes == 0) continue;
          const __m128 weight = _mm_sub_ps(one, _mm_mul_ps(_mm_sqrt_ps(dist2), invDiameter));
          // Between free particles each takes half, which the general
          // sums give exactly.
          const __m128 freeJ = kAllFree ? one : _mm_loadu_ps(free + j);
          if (kOwn) {
            const __m128 shareI = kAllFree ? half : _mm_mul_ps(freeI, _mm_sub_ps(one, _mm_mul_ps(half, freeJ)));
            wi = _mm_add_ps(wi, _mm_and_ps(close, weight));
            loadI = _mm_add_ps(loadI, _mm_and_ps(close, shareI));
          }
          // The other halves onto the particles ahead (lanes that are not
          // near add 0), all four at once when all four are to be summed
          // here, else lane by lane: the lanes past them may be another
          // thread's.
          const __m128 shareJ = kAllFree ? half : _mm_mul_ps(freeJ, _mm_sub_ps(one, _mm_mul_ps(half, freeI)));
          const auto& order = kNearLanes[static_cast<size_t>(lanes)];
          const int32_t count = CountLanes(close);
          // (An own particle's blocks start after it, so inside the chunk.)
          if ((kOwn || j >= sumFirst) && j + 4 <= sumEnd) {
            _mm_storeu_ps(w + j, _mm_add_ps(_mm_loadu_ps(w + j), _mm_and_ps(close, weight)));
            _mm_storeu_ps(load + j, _mm_add_ps(_mm_loadu_ps(load + j), _mm_and_ps(close, shareJ)));
          } else {
            alignas(16) float laneW[4], laneS[4];
            _mm_store_ps(laneW, weight);
            _mm_store_ps(laneS, shareJ);
            for (int32_t q = 0; q < count; ++q) {
              const uint32_t lane = static_cast<uint32_t>(order[static_cast<size_t>(q)]);
              if (j + lane < sumFirst || j + lane >= sumLast) continue;
              w[j + lane] += laneW[lane];
              load[j + lane] += laneS[lane];
            }
          }
          // The near lanes to the front, written blindly all four, and i
          // beside each.
          _mm_storeu_si128(reinterpret_cast<__m128i*>(pi + kept), own);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(pj + kept),
                           _mm_add_epi32(_mm_set1_epi32(static_cast<int32_t>(8 * j)),
                                         _mm_load_si128(reinterpret_cast<const __m128i*>(
                                             kNearOffsets[static_cast<size_t>(lanes)].data()))));
          near += count;
          kept += static_cast<uint32_t>(count);
        }
      };
      range(i + 1, run->alongEnd);
      range(run->nextStart, run->nextEnd);
      if (kOwn) {
        // Both lane sums at once, each (0 + 1) + (2 + 3): lanes 0 and 2 of
        // sums. Nothing adds to i's sums after its turn.
        const __m128 halves = _mm_add_ps(_mm_shuffle_ps(wi, loadI, _MM_SHUFFLE(2, 0, 2, 0)),
                                         _mm_shuffle_ps(wi, loadI, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128 sums = _mm_add_ps(halves, _mm_shuffle_ps(halves, halves, _MM_SHUFFLE(2, 3, 0, 1)));
        const float weight = w[i] + _mm_cvtss_f32(sums);
        motion_[i].pressure = std::max(0.0f, weight - kParticleRestWeight);
        motion_[i].load = load[i] + _mm_cvtss_f32(_mm_movehl_ps(sums, sums));
      }
    }
  }
  out.count = kept;
}

int64_t CParticleSolver::FindNeighbours() {
  RunPhases(nullptr, b2Vec2(0.0f, 0.0f), 1, false);
  int64_t pairs = 0;
  for (size_t c = 0; c < chunkCount_; ++c) pairs += chunks_[c].pairs.count - chunks_[c].before;
  return pairs;
}

namespace {

// What a pair pass sums: the chunk's sorted velocities, into which each
// pair's record (what i loses in the low two lanes, what j gains in the high
// two) is taken in the order the pairs were found.
struct PairSums {
  float* v;
  const uint32_t* bi;
  const uint32_t* bj;
  uint32_t first, last;  // eight times the chunk's bounds, as the lists hold
  size_t before, count;
  // The own particle whose pairs are being summed (none yet), and their sum.
  uint32_t owner = UINT32_MAX;
  __m128 sum = _mm_setzero_ps();

  // The sorted velocity of the particle a list entry names.
  float* At(uint32_t place) const { return reinterpret_cast<float*>(reinterpret_cast<char*>(v) + place); }
  // kMixed: the pair may be one of the column before; past them (all
  // batches of a chunk but its first few) the test is spared.
  template <bool kMixed>
  __attribute__((always_inline)) void Take(size_t p, __m128 d) {
    const uint32_t i = bi[p], j = bj[p];
    if (kMixed && p < before) {
      // The column before: only what reaches this chunk's particles.
      if (j >= first) AddLow(At(j), _mm_movehl_ps(d, d));
      return;
    }
    if (i != owner) {
      if (owner != UINT32_MAX) SubLow(At(owner), sum);
      owner = i;
      sum = _mm_setzero_ps();
    }
    sum = _mm_add_ps(sum, d);
    if (j < last) AddLow(At(j), _mm_movehl_ps(d, d));
  }
  // Batch s's records, the first `lanes` of them at most past the list's end.
  template <size_t kLanes>
  __attribute__((always_inline)) void TakeBatch(size_t s, const __m128* d) {
    auto batch = [&]<bool kMixed>() __attribute__((always_inline)) {
      if (s + kLanes <= count) {
#pragma GCC unroll 8
        for (size_t k = 0; k < kLanes; ++k) Take<kMixed>(s + k, d[k]);
      } else {
        for (size_t k = 0; s + k < count; ++k) Take<kMixed>(s + k, d[k]);
      }
    };
    if (s >= before) batch.template operator()<false>();
    else batch.template operator()<true>();
  }
  void Finish() {
    if (owner != UINT32_MAX) SubLow(At(owner), sum);
  }
};

}  // namespace

// The chunk's starting velocities into the sorted velocities, and its pair
// lists filled up to a whole number of batches of `lanes` with the padding
// particle n (not free, no load) paired with itself: it changes nothing, and
// is not summed. The number of batches.
PARTICLE_KERNEL size_t CParticleSolver::StartPairPass(ParticleChunk& chunk, size_t lanes) {
  const size_t n = flags_.size();
  PairList& pairs = chunk.pairs;
  const uint32_t first = chunk.first, last = chunk.last;
  float* v = &sortedVelocity_.data()->x;
  const Motion* mo = motion_.data();
  // The starting velocities, two particles to a store.
  uint32_t k = first;
  for (; k + 2 <= last; k += 2) {
    const __m128 a = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(&mo[k].vx));
    _mm_storeu_ps(v + 2 * k, _mm_loadh_pi(a, reinterpret_cast<const __m64*>(&mo[k + 1].vx)));
  }
  for (; k < last; ++k) v[2 * k] = mo[k].vx, v[2 * k + 1] = mo[k].vy;
  const size_t count = pairs.count;
  const size_t batches = (count + lanes - 1) / lanes;
  // The search leaves room for a batch of four; a wider one may need more.
  if (pairs.i.size() < lanes * batches) {
    pairs.i.resize(lanes * batches);
    pairs.j.resize(lanes * batches);
  }
  for (size_t p = count; p < lanes * batches; ++p) pairs.i[p] = pairs.j[p] = static_cast<uint32_t>(8 * n);
  return batches;
}

// Pressure, repulsion, damping and viscosity between neighbours. Every pair
// works from the velocities the step started with, so the order of the pairs
// changes nothing but the rounding of the sums, which is fixed: the pairs are
// worked four at a time (eight in the AVX2 build) into a change per pair, then summed into each
// particle in the order found. The velocity terms are divided by half the
// larger load of the pair: a particle that closes on many neighbours at once
// then at most turns its closing speed around (as if it bounced off all of
// them elastically), where undivided changes would throw it back that many
// times faster; the divisor is the same for both particles of a pair, which
// keeps momentum. (Half the load rather than all of it: a whole load made the
// pool softer than the pressure was tuned for.)
//
// The changes of a chunk's pairs, four pairs at a time, summed into its
// particles' velocities as they come: the starting velocity, what the pairs
// of the column before give, then particle by particle in the order found
// what its pairs with the particles before it gave and its own pairs take
// (every j lies after its i, so i's own sum is complete when added; those
// pairs come before any of i's own, which come together).
PARTICLE_KERNEL void CParticleSolver::PairPass(ParticleChunk& chunk, float criticalVelocity) {
  const float diameter = 2.0f * radius_;
  const __m128 invDiameter = _mm_set1_ps(1.0f / diameter);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 zero = _mm_setzero_ps();
  const __m128 epsilon = _mm_set1_ps(b2_epsilon);
  const __m128 pressure = _mm_set1_ps(kPressureStrength * criticalVelocity);
  const __m128 repulsion = _mm_set1_ps(kRepulsionStrength * criticalVelocity);
  const __m128 strideWeight = _mm_set1_ps(kStrideWeight);
  const __m128 viscosity = _mm_set1_ps(kParticleWaterViscosity);
  const __m128 damp = _mm_set1_ps(std::clamp(damping, 0.0f, 1.0f));
  const __m128 halfLoad = _mm_set1_ps(0.5f);
  const size_t batches = StartPairPass(chunk, 4);
  const PairList& pairs = chunk.pairs;
  static_assert(sizeof(Motion) == 8 * sizeof(float));
  const float* m = &motion_.data()->x;
  const uint32_t* bi = pairs.i.data();
  const uint32_t* bj = pairs.j.data();
  PairSums sums{&sortedVelocity_.data()->x, bi, bj, 8 * chunk.first, 8 * chunk.last, chunk.before, pairs.count};
  for (size_t s = 0; s < 4 * batches; s += 4) {
    const float* mi[4] = {m + bi[s], m + bi[s + 1], m + bi[s + 2], m + bi[s + 3]};
    const float* mj[4] = {m + bj[s], m + bj[s + 1], m + bj[s + 2], m + bj[s + 3]};
    __m128 xi = _mm_load_ps(mi[0]), yi = _mm_load_ps(mi[1]), vxi = _mm_load_ps(mi[2]), vyi = _mm_load_ps(mi[3]);
    _MM_TRANSPOSE4_PS(xi, yi, vxi, vyi);
    __m128 xj = _mm_load_ps(mj[0]), yj = _mm_load_ps(mj[1]), vxj = _mm_load_ps(mj[2]), vyj = _mm_load_ps(mj[3]);
    _MM_TRANSPOSE4_PS(xj, yj, vxj, vyj);
    // What depends only on positions ...
    const __m128 dx = _mm_sub_ps(xj, xi);
    const __m128 dy = _mm_sub_ps(yj, yi);
    const __m128 dist = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)));
    const __m128 wij = _mm_sub_ps(one, _mm_mul_ps(dist, invDiameter));
    // Coincident particles part along an arbitrary but fixed axis.
    const __m128 apart = _mm_cmpgt_ps(dist, epsilon);
    const __m128 inv = _mm_div_ps(one, Select(apart, dist, one));
    const __m128 nx = _mm_and_ps(apart, _mm_mul_ps(dx, inv));
    const __m128 ny = Select(apart, _mm_mul_ps(dy, inv), one);
    // The second halves: pressure, free and load, four lanes at a time.
    auto second = [](const float* const* at, __m128* p, __m128* f, __m128* l) __attribute__((always_inline)) {
      const __m128 a0 = _mm_load_ps(at[0] + 4), a1 = _mm_load_ps(at[1] + 4);
      const __m128 a2 = _mm_load_ps(at[2] + 4), a3 = _mm_load_ps(at[3] + 4);
      const __m128 t0 = _mm_unpacklo_ps(a0, a1), t1 = _mm_unpacklo_ps(a2, a3);
      *p = _mm_movelh_ps(t0, t1);
      *f = _mm_movehl_ps(t1, t0);
      *l = _mm_movelh_ps(_mm_unpackhi_ps(a0, a1), _mm_unpackhi_ps(a2, a3));
    };
    __m128 pi, pj, freeI, freeJ, loadI, loadJ;
    second(mi, &pi, &freeI, &loadI);
    second(mj, &pj, &freeJ, &loadJ);
    // A velocity change shared by the pair: half each, all of it to the free
    // one of a free and a wall particle, none between walls (nor for the
    // padding particle).
    const __m128 shareI = _mm_mul_ps(freeI, _mm_sub_ps(one, _mm_mul_ps(half, freeJ)));
    const __m128 shareJ = _mm_mul_ps(freeJ, _mm_sub_ps(one, _mm_mul_ps(half, freeI)));
    const __m128 relax = _mm_div_ps(one, _mm_max_ps(one, _mm_mul_ps(halfLoad, _mm_max_ps(loadI, loadJ))));
    const __m128 push = _mm_add_ps(_mm_mul_ps(pressure, _mm_mul_ps(_mm_add_ps(pi, pj), wij)),
                                   _mm_mul_ps(repulsion, _mm_max_ps(zero, _mm_sub_ps(wij, strideWeight))));
    const __m128 viscous = _mm_mul_ps(relax, _mm_mul_ps(viscosity, wij));
    // ... then the velocities.
    const __m128 rx = _mm_sub_ps(vxj, vxi), ry = _mm_sub_ps(vyj, vyi);
    const __m128 vn = _mm_add_ps(_mm_mul_ps(rx, nx), _mm_mul_ps(ry, ny));
    // Touching particles that approach lose their closing speed (all of it
    // at damping 1, shared out by the relaxation).
    const __m128 along = _mm_sub_ps(push, _mm_mul_ps(_mm_mul_ps(relax, damp), _mm_min_ps(zero, vn)));
    const __m128 dvx = _mm_sub_ps(_mm_mul_ps(along, nx), _mm_mul_ps(viscous, rx));
    const __m128 dvy = _mm_sub_ps(_mm_mul_ps(along, ny), _mm_mul_ps(viscous, ry));
    __m128 cxi = _mm_mul_ps(shareI, dvx), cyi = _mm_mul_ps(shareI, dvy);
    __m128 cxj = _mm_mul_ps(shareJ, dvx), cyj = _mm_mul_ps(shareJ, dvy);
    // One record per pair: what i loses, what j gains.
    _MM_TRANSPOSE4_PS(cxi, cyi, cxj, cyj);
    const __m128 records[4] = {cxi, cyi, cxj, cyj};
    sums.TakeBatch<4>(s, records);
  }
  sums.Finish();
}

namespace {

#define PARTICLE_WIDE __attribute__((target("avx2"), always_inline)) inline

// Rows k and k + 4 of a batch of eight side by side: the first four fields
// (x, y, vx, vy) at offset 0, the last four (pressure, free, load) at 4.
PARTICLE_WIDE __m256 WideRows(const float* const* at, size_t k, size_t offset) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(at[k] + offset)), _mm_load_ps(at[k + 4] + offset), 1);
}

// _MM_TRANSPOSE4_PS within each half.
PARTICLE_WIDE void WideTurn(__m256& r0, __m256& r1, __m256& r2, __m256& r3) {
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpacklo_ps(r2, r3);
  const __m256 t2 = _mm256_unpackhi_ps(r0, r1), t3 = _mm256_unpackhi_ps(r2, r3);
  r0 = _mm256_shuffle_ps(t0, t1, 0x44);
  r1 = _mm256_shuffle_ps(t0, t1, 0xee);
  r2 = _mm256_shuffle_ps(t2, t3, 0x44);
  r3 = _mm256_shuffle_ps(t2, t3, 0xee);
}

PARTICLE_WIDE void WideFirst(const float* const* at, __m256* x, __m256* y, __m256* vx, __m256* vy) {
  *x = WideRows(at, 0, 0), *y = WideRows(at, 1, 0), *vx = WideRows(at, 2, 0), *vy = WideRows(at, 3, 0);
  WideTurn(*x, *y, *vx, *vy);
}

PARTICLE_WIDE void WideSecond(const float* const* at, __m256* p, __m256* f, __m256* l) {
  const __m256 a0 = WideRows(at, 0, 4), a1 = WideRows(at, 1, 4), a2 = WideRows(at, 2, 4), a3 = WideRows(at, 3, 4);
  const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpacklo_ps(a2, a3);
  *p = _mm256_shuffle_ps(t0, t1, 0x44);
  *f = _mm256_shuffle_ps(t0, t1, 0xee);
  *l = _mm256_shuffle_ps(_mm256_unpackhi_ps(a0, a1), _mm256_unpackhi_ps(a2, a3), 0x44);
}

PARTICLE_WIDE __m256 WideSelect(__m256 mask, __m256 a, __m256 b) {
  return _mm256_or_ps(_mm256_and_ps(mask, a), _mm256_andnot_ps(mask, b));
}

}  // namespace

// The pair pass eight pairs at a time, for processors with AVX2: each lane
// works the same operations in the same order as PairPass, so the records
// and their sums are the same to the bit. Pair s + k is lane k of the low
// half for k < 4, lane k - 4 of the high half otherwise, so the rows are
// gathered and turned within each half as PairPass turns them.
__attribute__((target("avx2"))) PARTICLE_KERNEL void CParticleSolver::PairPassWide(ParticleChunk& chunk,
                                                                                 float criticalVelocity) {
  const float diameter = 2.0f * radius_;
  const __m256 invDiameter = _mm256_set1_ps(1.0f / diameter);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 epsilon = _mm256_set1_ps(b2_epsilon);
  const __m256 pressure = _mm256_set1_ps(kPressureStrength * criticalVelocity);
  const __m256 repulsion = _mm256_set1_ps(kRepulsionStrength * criticalVelocity);
  const __m256 strideWeight = _mm256_set1_ps(kStrideWeight);
  const __m256 viscosity = _mm256_set1_ps(kParticleWaterViscosity);
  const __m256 damp = _mm256_set1_ps(std::clamp(damping, 0.0f, 1.0f));
  const __m256 halfLoad = _mm256_set1_ps(0.5f);
  const size_t batches = StartPairPass(chunk, 8);
  const PairList& pairs = chunk.pairs;
  const float* m = &motion_.data()->x;
  const uint32_t* bi = pairs.i.data();
  const uint32_t* bj = pairs.j.data();
  PairSums sums{&sortedVelocity_.data()->x, bi, bj, 8 * chunk.first, 8 * chunk.last, chunk.before, pairs.count};
  for (size_t s = 0; s < 8 * batches; s += 8) {
    const float* mi[8], *mj[8];
    for (size_t k = 0; k < 8; ++k) mi[k] = m + bi[s + k], mj[k] = m + bj[s + k];
    __m256 xi, yi, vxi, vyi, xj, yj, vxj, vyj;
    WideFirst(mi, &xi, &yi, &vxi, &vyi);
    WideFirst(mj, &xj, &yj, &vxj, &vyj);
    const __m256 dx = _mm256_sub_ps(xj, xi);
    const __m256 dy = _mm256_sub_ps(yj, yi);
    const __m256 dist = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)));
    const __m256 wij = _mm256_sub_ps(one, _mm256_mul_ps(dist, invDiameter));
    const __m256 apart = _mm256_cmp_ps(dist, epsilon, _CMP_GT_OS);
    const __m256 inv = _mm256_div_ps(one, WideSelect(apart, dist, one));
    const __m256 nx = _mm256_and_ps(apart, _mm256_mul_ps(dx, inv));
    const __m256 ny = WideSelect(apart, _mm256_mul_ps(dy, inv), one);
    __m256 pi, pj, freeI, freeJ, loadI, loadJ;
    WideSecond(mi, &pi, &freeI, &loadI);
    WideSecond(mj, &pj, &freeJ, &loadJ);
    const __m256 shareI = _mm256_mul_ps(freeI, _mm256_sub_ps(one, _mm256_mul_ps(half, freeJ)));
    const __m256 shareJ = _mm256_mul_ps(freeJ, _mm256_sub_ps(one, _mm256_mul_ps(half, freeI)));
    const __m256 relax =
        _mm256_div_ps(one, _mm256_max_ps(one, _mm256_mul_ps(halfLoad, _mm256_max_ps(loadI, loadJ))));
    const __m256 push = _mm256_add_ps(_mm256_mul_ps(pressure, _mm256_mul_ps(_mm256_add_ps(pi, pj), wij)),
                                      _mm256_mul_ps(repulsion, _mm256_max_ps(zero, _mm256_sub_ps(wij, strideWeight))));
    const __m256 viscous = _mm256_mul_ps(relax, _mm256_mul_ps(viscosity, wij));
    const __m256 rx = _mm256_sub_ps(vxj, vxi), ry = _mm256_sub_ps(vyj, vyi);
    const __m256 vn = _mm256_add_ps(_mm256_mul_ps(rx, nx), _mm256_mul_ps(ry, ny));
    const __m256 along =
        _mm256_sub_ps(push, _mm256_mul_ps(_mm256_mul_ps(relax, damp), _mm256_min_ps(zero, vn)));
    const __m256 dvx = _mm256_sub_ps(_mm256_mul_ps(along, nx), _mm256_mul_ps(viscous, rx));
    const __m256 dvy = _mm256_sub_ps(_mm256_mul_ps(along, ny), _mm256_mul_ps(viscous, ry));
    __m256 cxi = _mm256_mul_ps(shareI, dvx), cyi = _mm256_mul_ps(shareI, dvy);
    __m256 cxj = _mm256_mul_ps(shareJ, dvx), cyj = _mm256_mul_ps(shareJ, dvy);
    WideTurn(cxi, cyi, cxj, cyj);
    const __m128 records[8] = {_mm256_castps256_ps128(cxi),   _mm256_castps256_ps128(cyi),
                               _mm256_castps256_ps128(cxj),   _mm256_castps256_ps128(cyj),
                               _mm256_extractf128_ps(cxi, 1), _mm256_extractf128_ps(cyi, 1),
                               _mm256_extractf128_ps(cxj, 1), _mm256_extractf128_ps(cyj, 1)};
    sums.TakeBatch<8>(s, records);
  }
  sums.Finish();
}

void CParticleSolver::Step(b2World* world, float dt) {
  Compact();
  if (Count() == 0 || !(dt > 0.0f)) return;
  const float mass = ParticleMass();
  step_.invMass = mass > 0.0f ? 1.0f / mass : 0.0f;
  step_.criticalVelocity = 2.0f * radius_ / dt;
  step_.dt = dt;
  // Water and wall particles alone move in the chunks' pass; the other kinds
  // change the velocities between the exchange and the moves.
  const bool kinds = KindPassesNeeded();
  step_.moves = !kinds;
  RunPhases(world, (dt * gravityScale) * world->GetGravity(), StepThreads(), true);
  if (kinds) {
    KindPasses(dt);
    MoveChunks();
  }
  // The particles meeting a dynamic body, in index order as if every particle
  // were worked so.
  moved_.clear();
  for (size_t c = 0; c < chunkCount_; ++c) moved_.insert(moved_.end(), chunks_[c].deferred.begin(), chunks_[c].deferred.end());
  std::sort(moved_.begin(), moved_.end());
  for (uint32_t i : moved_) MoveParticle(i, dt, step_.invMass);
  if (kinds) SettleRigidGroups(dt);
}

int32_t CParticleSolver::StepThreads() const {
  if (Count() < kParticleChunkMinimum) return 1;
  return std::clamp(threads > 0 ? threads : ParticlePool_DefaultThreads(), 1, kParticleMaxThreads);
}

// ===========================================================================
// Chunks
// ===========================================================================

// The sorted particles are cut into chunks of whole columns, and a step works
// them in two phases: the search with the weight sums, then the pairs'
// changes with the velocity sums. A pair's second particle j lies in
// i's column or the next, so only the pairs of a chunk's last column reach
// into the next chunk. A chunk sums what reaches its own particles only, and
// works the previous chunk's last column again for what reaches it from
// there, first, as one thread would have: every sum of a particle then adds
// the same numbers in the same order whoever works its chunk, so the results
// are the same to the bit however many threads share the step. (The column
// worked twice is a small part of a chunk of many columns.)
// (This cut, by the runs' particles, is a sparse step's; a dense step cuts
// by the columns' counts in SetUpChunks.)
void CParticleSolver::CutChunks(int32_t threads) {
  const size_t n = flags_.size();
  const size_t want =
      threads <= 1 ? 1 : std::clamp<size_t>(n / kParticleChunkLeast, 1, static_cast<size_t>(threads) * kChunksPerThread);
  if (chunks_.size() < want) chunks_.resize(want);
  chunkCount_ = 0;
  size_t r = 0;
  for (size_t c = 0; c < want && r < runs_.size(); ++c) {
    const size_t target = (c + 1) * n / want;
    const size_t first = r;
    while (r < runs_.size() && (runs_[r].start < target || r == first)) ++r;
    while (r < runs_.size() && runs_[r].column == runs_[r - 1].column) ++r;
    if (c + 1 == want) r = runs_.size();
    size_t before = first;
    while (before > 0 && runs_[before - 1].column == runs_[first - 1].column) --before;
    ParticleChunk& chunk = chunks_[chunkCount_++];
    chunk.runsBefore = static_cast<uint32_t>(before);
    chunk.runFirst = static_cast<uint32_t>(first);
    chunk.runLast = static_cast<uint32_t>(r);
    chunk.first = runs_[first].start;
    chunk.last = runs_[r - 1].end;
  }
}

PARTICLE_KERNEL void CParticleSolver::SearchChunk(ParticleChunk& chunk, bool allFree) {
  if (allFree) SearchChunkAs<true>(chunk);
  else SearchChunkAs<false>(chunk);
}

template <bool kAllFree>
PARTICLE_KERNEL void CParticleSolver::SearchChunkAs(ParticleChunk& chunk) {
  const Run* runs = step_.dense ? chunk.runs.data() : runs_.data();
  chunk.pairs.count = 0;
  SearchRuns<false, kAllFree>(runs + chunk.runsBefore, runs + chunk.runFirst, chunk.pairs, chunk.first, chunk.last);
  chunk.before = chunk.pairs.count;
  SearchRuns<true, kAllFree>(runs + chunk.runFirst, runs + chunk.runLast, chunk.pairs, chunk.first, chunk.last);
}

PARTICLE_KERNEL void CParticleSolver::PairsAndMoves(ParticleChunk& chunk, float criticalVelocity, float dt,
                                                    float invMass) {
  PairPass(chunk, criticalVelocity);
  chunk.deferred.clear();
  StoreAndMove(chunk.first, chunk.last, !chunk.walls, criticalVelocity, dt, invMass, &chunk.deferred);
}

// The chunk passes in their two builds.
struct CParticleSolver::ChunkPasses {
  static void Search(CParticleSolver& s, ParticleChunk& chunk, bool allFree) { s.SearchChunk(chunk, allFree); }
  __attribute__((target("avx2"))) static void SearchWide(CParticleSolver& s, ParticleChunk& chunk, bool allFree) {
    s.SearchChunk(chunk, allFree);
  }
  static void Pairs(CParticleSolver& s, ParticleChunk& chunk, float criticalVelocity, float dt, float invMass) {
    s.PairsAndMoves(chunk, criticalVelocity, dt, invMass);
  }
  __attribute__((target("avx2"))) static void PairsWide(CParticleSolver& s, ParticleChunk& chunk,
                                                        float criticalVelocity, float dt, float invMass) {
    s.PairPassWide(chunk, criticalVelocity);
    chunk.deferred.clear();
    s.StoreAndMove(chunk.first, chunk.last, !chunk.walls, criticalVelocity, dt, invMass, &chunk.deferred);
  }
  // The same split in two, for a step whose other kinds work in between.
  static void PairsAlone(CParticleSolver& s, ParticleChunk& chunk, float criticalVelocity) {
    s.PairPass(chunk, criticalVelocity);
  }
  __attribute__((target("avx2"))) static void PairsAloneWide(CParticleSolver& s, ParticleChunk& chunk,
                                                             float criticalVelocity) {
    s.PairPassWide(chunk, criticalVelocity);
  }
  static void Moves(CParticleSolver& s, ParticleChunk& chunk, float criticalVelocity, float dt, float invMass) {
    chunk.deferred.clear();
    s.StoreAndMove(chunk.first, chunk.last, !chunk.walls, criticalVelocity, dt, invMass, &chunk.deferred);
  }
  __attribute__((target("avx2"))) static void MovesWide(CParticleSolver& s, ParticleChunk& chunk,
                                                        float criticalVelocity, float dt, float invMass) {
    chunk.deferred.clear();
    s.StoreAndMove(chunk.first, chunk.last, !chunk.walls, criticalVelocity, dt, invMass, &chunk.deferred);
  }
};

// Each particle's move reads and writes only its own fields (and the
// fixtures, which the moves of particles meeting a dynamic body wait for),
// so the chunks' order changes nothing.
void CParticleSolver::MoveChunks() {
  for (size_t c = 0; c < chunkCount_; ++c) {
    if (step_.wide) ChunkPasses::MovesWide(*this, chunks_[c], step_.criticalVelocity, step_.dt, step_.invMass);
    else ChunkPasses::Moves(*this, chunks_[c], step_.criticalVelocity, step_.dt, step_.invMass);
  }
}

bool Particle_WideKernels() {
  static const bool wide = __builtin_cpu_supports("avx2");
  return wide;
}

// ===========================================================================
// Step
// ===========================================================================

namespace {

// Pauses a participant spins for between phases before it also yields its
// core (a loaded machine may have descheduled the thread it waits on).
constexpr uint32_t kSpinsBeforeYield = 4096;

void WaitForTasks(const std::atomic<uint32_t>& done, uint32_t count) {
  for (uint32_t spins = 0; done.load(std::memory_order_acquire) < count; ++spins) {
    if (spins < kSpinsBeforeYield) _mm_pause();
    else std::this_thread::yield();
  }
}

}  // namespace

void CParticleSolver::StepParticipant(int32_t participant) {
  StepSync& sync = *sync_;
  const uint32_t threads = static_cast<uint32_t>(step_.threads);
  // The share taken first is the thread's own rather than the task's: the
  // pool hands a batch's tasks to its threads in whatever order they come,
  // but a thread that takes the same chunks step after step finds them in
  // its cache (chunks move little between steps), where another thread would
  // fetch every line of them from the cache of the thread that wrote them.
  // (Any share works: every task is claimed before it runs.)
  const uint32_t index = static_cast<uint32_t>(ParticlePool_ThreadIndex());
  const uint32_t q = index < threads ? index : static_cast<uint32_t>(participant);
  for (size_t p = 0; p < StepSync::kPhases; ++p) {
    StepSync::Phase& phase = sync.phases[p];
    if (p == StepSync::kSetUp) {
      // Task 0 of a pool batch runs on the calling thread, which alone
      // touches the world.
      if (participant == 0) {
        SetUpChunks();
        const uint32_t chunks = static_cast<uint32_t>(chunkCount_);
        sync.phases[StepSync::kSort].count = chunks;
        sync.phases[StepSync::kSearch].count = chunks;
        sync.phases[StepSync::kPairs].count = step_.pairs ? chunks : 0;
        phase.done.store(1, std::memory_order_release);
        // The fixtures only the moves read, found while the others sort.
        if (step_.world != nullptr) FindNearFixtures(step_.world);
        sync.fixtures.store(1, std::memory_order_release);
      } else {
        WaitForTasks(phase.done, 1);
      }
      continue;
    }
    const uint32_t count = phase.count;
    // Chunks [from, to) past the given stage.
    auto besideDone = [](const std::array<std::atomic<uint8_t>, kMaxRanges>& stage, uint32_t from, uint32_t to) {
      for (uint32_t spins = 0;; ++spins) {
        uint32_t c = from;
        while (c < to && stage[c].load(std::memory_order_acquire) != 0) ++c;
        if (c == to) return;
        if (spins < kSpinsBeforeYield) _mm_pause();
        else std::this_thread::yield();
      }
    };
    auto work = [&](uint32_t k) {
      // (Read first: a claim's write takes the line from every other
      // thread, and most tasks a thread looks at are already taken.)
      if (phase.taken[k].load(std::memory_order_relaxed) != 0 ||
          phase.taken[k].exchange(1, std::memory_order_relaxed) != 0)
        return;
      switch (p) {
        case StepSync::kKeys: KeysRange(k); break;
        case StepSync::kSort:
          SortAndGatherChunk(k);
          sync.sorted[k].store(1, std::memory_order_release);
          break;
        case StepSync::kSearch: {
          // The sorted fields the search reads: the chunks beside it, and
          // those the three lanes a block of four reads past the end of the
          // chunk after it reach into (they are not used, but another
          // thread may be writing them until that chunk is sorted).
          uint32_t to = std::min(k + 2, count);
          const uint32_t reach = chunks_[to - 1].last + 3;
          while (to < count && chunks_[to].first < reach) ++to;
          besideDone(sync.sorted, k > 0 ? k - 1 : 0, to);
          RunsAndSearchChunk(k);
          sync.searched[k].store(1, std::memory_order_release);
          break;
        }
        default: {
          besideDone(sync.searched, k > 0 ? k - 1 : 0, std::min(k + 2, count));
          WaitForTasks(sync.fixtures, 1);
          ParticleChunk& chunk = chunks_[k];
          if (!step_.moves) {
            if (step_.wide) ChunkPasses::PairsAloneWide(*this, chunk, step_.criticalVelocity);
            else ChunkPasses::PairsAlone(*this, chunk, step_.criticalVelocity);
          } else if (step_.wide) {
            ChunkPasses::PairsWide(*this, chunk, step_.criticalVelocity, step_.dt, step_.invMass);
          } else {
            ChunkPasses::Pairs(*this, chunk, step_.criticalVelocity, step_.dt, step_.invMass);
          }
        }
      }
      phase.done.fetch_add(1, std::memory_order_release);
    };
    const uint32_t ownFirst = q * count / threads, ownLast = (q + 1) * count / threads;
    for (uint32_t k = ownFirst; k < ownLast; ++k) work(k);
    for (uint32_t k = 0; k < count; ++k) work(k);
    // The set-up needs every range's keys; the later phases wait chunk by
    // chunk. The pool's batch ends when every participant has returned.
    if (p == StepSync::kKeys) WaitForTasks(phase.done, count);
  }
}

void CParticleSolver::RunPhases(b2World* world, b2Vec2 gravityStep, int32_t threads, bool pairs) {
  const size_t n = flags_.size();
  if (!sync_) sync_ = std::make_unique<StepSync>();
  step_.threads = std::max(threads, 1);
  step_.ranges = RangeCount(step_.threads, n);
  // A threaded step cuts its keys' ranges from the last step's sorted order
  // while that still holds every particle once: a range is then the
  // particles of the last step's chunks of its thread, whose positions that
  // thread wrote, and its columns are about those of the chunks the thread
  // sorts next, so that little of either passes between caches.
  step_.byLastOrder = step_.ranges > 1 && lastOrder_ && cells_.size() == n;
  lastOrder_ = true;
  step_.pairs = pairs;
  step_.wide = wideKernels && Particle_WideKernels();
  step_.gravityStep = gravityStep;
  step_.world = world;
  unsorted_.resize(n);
  rangeKeys_.resize(step_.ranges);
  for (StepSync::Phase& phase : sync_->phases) {
    phase.done.store(0, std::memory_order_relaxed);
    phase.count = 0;
    for (std::atomic<uint8_t>& t : phase.taken) t.store(0, std::memory_order_relaxed);
  }
  sync_->phases[StepSync::kKeys].count = static_cast<uint32_t>(step_.ranges);
  for (std::atomic<uint8_t>& c : sync_->sorted) c.store(0, std::memory_order_relaxed);
  for (std::atomic<uint8_t>& c : sync_->searched) c.store(0, std::memory_order_relaxed);
  sync_->fixtures.store(0, std::memory_order_relaxed);
  ParticlePool_For(step_.threads, step_.threads, [this](int32_t participant) { StepParticipant(participant); });
}

void CParticleSolver::RunsAndSearchChunk(size_t c) {
  ParticleChunk& chunk = chunks_[c];
  if (step_.dense) {
    // The previous chunk's last column first (its pairs reaching into this
    // chunk), then the chunk's own columns.
    // (Where the column before starts from the ranges' counts: the cell
    // before it may be a chunk's that is still being sorted. A step of one
    // chunk has no column before.)
    uint32_t before = 0;
    if (chunk.columnFirst > 0) {
      // Where the column before starts: the chunk's start less the column's
      // particles in every range.
      const uint32_t column = step_.minX + chunk.columnFirst - 1;
      uint32_t start = chunk.first;
      for (size_t r = 0; r < step_.ranges; ++r) {
        const RangeKeys& k = rangeKeys_[r];
        if (k.columns.empty() || column < k.minX || column > k.maxX) continue;
        start -= k.columns[column - k.minX + 1] - k.columns[column - k.minX];
      }
      before = ColumnRuns(chunk.columnFirst - 1, chunk.columnFirst, start, chunk.runs, 0);
    }
    chunk.runsBefore = 0;
    chunk.runFirst = before;
    chunk.runLast = before + ColumnRuns(chunk.columnFirst, chunk.columnLast, chunk.first, chunk.runs, before);
  }
  // The search meets the particles of this chunk and of the chunks beside it.
  bool allFree = !chunk.walls;
  if (c > 0) allFree = allFree && !chunks_[c - 1].walls;
  if (c + 1 < chunkCount_) allFree = allFree && !chunks_[c + 1].walls;
  if (step_.wide) ChunkPasses::SearchWide(*this, chunk, allFree);
  else ChunkPasses::Search(*this, chunk, allFree);
}

// ===========================================================================
// Fixtures
// ===========================================================================

// Removes the particle's closing speed against the fixture along the normal
// and gives a dynamic body the opposite impulse.
__attribute__((always_inline)) inline void CParticleSolver::Resolve(b2Vec2& v, const b2Vec2& at, b2Fixture* fixture, const b2Vec2& normal, float invMass) {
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
}

void CParticleSolver::FindNearFixtures(b2World* world) {
  const float r = radius_;
  b2AABB all = extent_;
  // A step moves a particle by at most one diameter.
  const b2Vec2 margin(4.0f * r, 4.0f * r);
  all.lowerBound -= margin;
  all.upperBound += margin;
  near_.clear();
  NearQuery query(&near_);
  world->QueryAABB(&query, all);
  // The fixtures' boxes four to a block; the empty lanes of the last block
  // meet nothing.
  nearBoxes_.assign((near_.size() + 3) / 4, NearBoxes{});
  for (NearBoxes& b : nearBoxes_) {
    std::fill_n(b.lowerX, 4, std::numeric_limits<float>::infinity());
    std::fill_n(b.lowerY, 4, std::numeric_limits<float>::infinity());
    std::fill_n(b.upperX, 4, -std::numeric_limits<float>::infinity());
    std::fill_n(b.upperY, 4, -std::numeric_limits<float>::infinity());
  }
  for (size_t f = 0; f < near_.size(); ++f) {
    NearBoxes& b = nearBoxes_[f / 4];
    const size_t lane = f % 4;
    b.lowerX[lane] = near_[f].box.lowerBound.x;
    b.lowerY[lane] = near_[f].box.lowerBound.y;
    b.upperX[lane] = near_[f].box.upperBound.x;
    b.upperY[lane] = near_[f].box.upperBound.y;
    if (near_[f].dynamic) b.dynamic |= 1 << lane;
  }
  nearLanes_.resize(near_.size());
  for (size_t f = 0; f < near_.size(); ++f) {
    NearBoxLanes& b = nearLanes_[f];
    const b2AABB& box = near_[f].box;
    std::fill_n(b.lowerX, 4, box.lowerBound.x);
    std::fill_n(b.lowerY, 4, box.lowerBound.y);
    std::fill_n(b.upperX, 4, box.upperBound.x);
    std::fill_n(b.upperY, 4, box.upperBound.y);
    std::fill_n(b.dynamic, 4, near_[f].dynamic ? UINT32_MAX : 0u);
  }
  CachePolygons();
}

void CParticleSolver::CachePolygons() {
  polygons_.clear();
  if (!cacheFixtures) return;
  for (NearFixture& f : near_) {
    const b2Body* body = f.fixture->GetBody();
    const b2Shape* shape = f.fixture->GetShape();
    if (f.dynamic || shape->GetType() != b2Shape::e_polygon) continue;
    const auto* poly = static_cast<const b2PolygonShape*>(shape);
    if (poly->m_count < 3 || poly->m_count > b2_maxPolygonVertices) continue;
    FlatPolygon& c = polygons_.emplace_back();
    c.xf = body->GetTransform();
    c.linearVelocity = body->GetLinearVelocity();
    c.centre = body->GetWorldCenter();
    c.angularVelocity = body->GetAngularVelocity();
    c.radius = poly->m_radius;
    c.count = poly->m_count;
    std::copy_n(poly->m_vertices, c.count, c.vertices);
    std::copy_n(poly->m_normals, c.count, c.normals);
    c.extent = ParticleContact_VertexExtent(c.vertices, c.count);
    for (int32_t k = 0; k < c.count; ++k) {
      c.edges[k] = c.vertices[k + 1 < c.count ? k + 1 : 0] - c.vertices[k];
      c.edgeLength2[k] = b2Dot(c.edges[k], c.edges[k]);
    }
    f.polygon = static_cast<int32_t>(polygons_.size() - 1);
  }
}

// Stores the sorted particles' velocities [first, last), capped, and moves
// them: those whose swept boxes meet no fixture's box simply move (most of a
// pool is away from every wall), those meeting a dynamic body's box go to the
// list, the others are worked against the fixtures. Only a particle meeting a
// dynamic body changes anything but itself (the body's velocity, which the
// next such particle reads), so the order of the others changes nothing. The
// boxes are tested four particles at a time against each fixture when
// allFree (no wall particle among them), else one particle against four
// fixtures.
PARTICLE_KERNEL void CParticleSolver::StoreAndMove(size_t first, size_t last, bool allFree, float criticalVelocity, float dt, float invMass,
                                   std::vector<uint32_t>* defer) {
  const float r = radius_;
  const size_t blocks = nearBoxes_.size();
  const NearBoxes* boxes = nearBoxes_.data();
  const b2Vec2* sv = sortedVelocity_.data();
  const Motion* mo = motion_.data();
  const Cell* cells = cells_.data();
  b2Vec2* velocities = velocities_.data();
  b2Vec2* positions = positions_.data();
  const float critical2 = criticalVelocity * criticalVelocity;
  size_t k = first;
  // Without wall particles, four particles at a time (each lane the same
  // sums as one particle below), their boxes against each fixture's box.
  if (allFree) {
    const float* fv = &sv->x;
    const __m128 rr = _mm_set1_ps(r), step = _mm_set1_ps(dt);
    const __m128 cap2 = _mm_set1_ps(critical2), cap = _mm_set1_ps(criticalVelocity);
    const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
    const NearBoxLanes* lanes = nearLanes_.data();
    const NearBoxLanes* lanesEnd = lanes + nearLanes_.size();
    // Particles meeting the fixtures of bodies they do not push, gathered
    // from the blocks: most rest on one floor, and those move four at a time.
    // (Each changes only itself, so the order they move in changes nothing.)
    struct {
      alignas(16) float motion[16] = {};  // position x, y and velocity x, y
      size_t index[4] = {};
      int count = 0;
    } waiting;
    auto moveWaiting = [&]() __attribute__((always_inline)) {
      const int all = (1 << waiting.count) - 1;
      const int moved = polygons_.empty() ? 0 : MoveFourOnPolygon(waiting.index, waiting.motion, all, dt, invMass);
      for (int lane = 0; lane < waiting.count; ++lane)
        if (((moved >> lane) & 1) == 0) MoveParticle(waiting.index[lane], dt, invMass);
      waiting.count = 0;
    };
    for (; k + 4 <= last; k += 4) {
      const size_t i[4] = {static_cast<size_t>(cells[k].index), static_cast<size_t>(cells[k + 1].index),
                           static_cast<size_t>(cells[k + 2].index), static_cast<size_t>(cells[k + 3].index)};
      const __m128 va = _mm_loadu_ps(fv + 2 * k), vb = _mm_loadu_ps(fv + 2 * k + 4);
      __m128 vx = _mm_shuffle_ps(va, vb, _MM_SHUFFLE(2, 0, 2, 0));
      __m128 vy = _mm_shuffle_ps(va, vb, _MM_SHUFFLE(3, 1, 3, 1));
      const __m128 speed2 = _mm_add_ps(_mm_mul_ps(vx, vx), _mm_mul_ps(vy, vy));
      // Not finite: NaN or infinity (a sum of squares is never below 0).
      const __m128 finite = _mm_cmplt_ps(speed2, infinity);
      const __m128 over = _mm_and_ps(finite, _mm_cmpgt_ps(speed2, cap2));
      if (_mm_movemask_ps(over) != 0) {
        const __m128 scale = _mm_div_ps(cap, _mm_sqrt_ps(speed2));
        vx = Select(over, _mm_mul_ps(vx, scale), vx);
        vy = Select(over, _mm_mul_ps(vy, scale), vy);
      }
      vx = _mm_and_ps(finite, vx);
      vy = _mm_and_ps(finite, vy);
      const __m128 v01 = _mm_unpacklo_ps(vx, vy), v23 = _mm_unpackhi_ps(vx, vy);
      _mm_storel_pi(reinterpret_cast<__m64*>(velocities + i[0]), v01);
      _mm_storeh_pi(reinterpret_cast<__m64*>(velocities + i[1]), v01);
      _mm_storel_pi(reinterpret_cast<__m64*>(velocities + i[2]), v23);
      _mm_storeh_pi(reinterpret_cast<__m64*>(velocities + i[3]), v23);
      const __m128 p01 = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(positions + i[0])),
                                      reinterpret_cast<const __m64*>(positions + i[1]));
      const __m128 p23 = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(positions + i[2])),
                                      reinterpret_cast<const __m64*>(positions + i[3]));
      const __m128 px = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 py = _mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1));
      const __m128 ex = _mm_add_ps(px, _mm_mul_ps(step, vx)), ey = _mm_add_ps(py, _mm_mul_ps(step, vy));
      const __m128 lx = _mm_sub_ps(_mm_min_ps(px, ex), rr), ly = _mm_sub_ps(_mm_min_ps(py, ey), rr);
      const __m128 ux = _mm_add_ps(_mm_max_ps(px, ex), rr), uy = _mm_add_ps(_mm_max_ps(py, ey), rr);
      __m128 meets = _mm_setzero_ps(), dynamic = _mm_setzero_ps();
      for (const NearBoxLanes* b = lanes; b != lanesEnd; ++b) {
        const __m128 x = _mm_and_ps(_mm_cmple_ps(lx, _mm_load_ps(b->upperX)), _mm_cmple_ps(_mm_load_ps(b->lowerX), ux));
        const __m128 y = _mm_and_ps(_mm_cmple_ps(ly, _mm_load_ps(b->upperY)), _mm_cmple_ps(_mm_load_ps(b->lowerY), uy));
        const __m128 both = _mm_and_ps(x, y);
        meets = _mm_or_ps(meets, both);
        dynamic = _mm_or_ps(dynamic, _mm_and_ps(both, _mm_load_ps(reinterpret_cast<const float*>(b->dynamic))));
      }
      const __m128 e01 = _mm_unpacklo_ps(ex, ey), e23 = _mm_unpackhi_ps(ex, ey);
      const int meet = _mm_movemask_ps(meets);
      if (meet == 0) {
        _mm_storel_pi(reinterpret_cast<__m64*>(positions + i[0]), e01);
        _mm_storeh_pi(reinterpret_cast<__m64*>(positions + i[1]), e01);
        _mm_storel_pi(reinterpret_cast<__m64*>(positions + i[2]), e23);
        _mm_storeh_pi(reinterpret_cast<__m64*>(positions + i[3]), e23);
        continue;
      }
      alignas(16) b2Vec2 ends[4];
      _mm_store_ps(&ends[0].x, e01);
      _mm_store_ps(&ends[2].x, e23);
      const int dynamicLanes = _mm_movemask_ps(dynamic);
      const int contacts = meet & ~dynamicLanes;
      if (contacts != 0) {
        alignas(16) float motion[16];
        _mm_store_ps(motion, px), _mm_store_ps(motion + 4, py), _mm_store_ps(motion + 8, vx), _mm_store_ps(motion + 12, vy);
        for (int lane = 0; lane < 4; ++lane) {
          if (((contacts >> lane) & 1) == 0) continue;
          const int to = waiting.count++;
          waiting.motion[to] = motion[lane], waiting.motion[4 + to] = motion[4 + lane];
          waiting.motion[8 + to] = motion[8 + lane], waiting.motion[12 + to] = motion[12 + lane];
          waiting.index[to] = i[lane];
          if (waiting.count == 4) moveWaiting();
        }
      }
      for (int lane = 0; lane < 4; ++lane) {
        if (((meet >> lane) & 1) == 0) positions[i[lane]] = ends[lane];
        else if (((dynamicLanes >> lane) & 1) != 0) defer->push_back(static_cast<uint32_t>(i[lane]));
      }
    }
    if (waiting.count > 0) moveWaiting();
  }
  for (; k < last; ++k) {
    const size_t i = static_cast<size_t>(cells[k].index);
    if (mo[k].free == 0.0f) {
      velocities[i].SetZero();
      continue;
    }
    // No particle crosses more than a diameter per step.
    b2Vec2 v = sv[k];
    const float speed2 = v.x * v.x + v.y * v.y;
    if (!std::isfinite(speed2)) v.SetZero();
    else if (speed2 > critical2) v *= criticalVelocity / std::sqrt(speed2);
    velocities[i] = v;
    b2Vec2& p = positions[i];
    const b2Vec2 end = p + dt * v;
    const b2Vec2 lower = b2Min(p, end) - b2Vec2(r, r);
    const b2Vec2 upper = b2Max(p, end) + b2Vec2(r, r);
    const __m128 lx = _mm_set1_ps(lower.x), ly = _mm_set1_ps(lower.y);
    const __m128 ux = _mm_set1_ps(upper.x), uy = _mm_set1_ps(upper.y);
    int meets = 0, dynamic = 0;
    for (size_t b = 0; b < blocks; ++b) {
      const NearBoxes& f = boxes[b];
      const __m128 x = _mm_and_ps(_mm_cmple_ps(lx, _mm_load_ps(f.upperX)), _mm_cmple_ps(_mm_load_ps(f.lowerX), ux));
      const __m128 y = _mm_and_ps(_mm_cmple_ps(ly, _mm_load_ps(f.upperY)), _mm_cmple_ps(_mm_load_ps(f.lowerY), uy));
      const int lanes = _mm_movemask_ps(_mm_and_ps(x, y));
      meets |= lanes;
      dynamic |= lanes & f.dynamic;
    }
    if (meets == 0) p = end;
    else if (dynamic != 0) defer->push_back(static_cast<uint32_t>(i));
    else MoveParticle(i, dt, invMass);
  }
}

// Each lane works the same operations in the same order as MoveParticle's
// path for one copied polygon whose side is nearest, and a lane that leaves
// that path (another fixture in reach, a corner nearest, a move that may
// cross a surface) is left to MoveParticle untouched, so the results are the
// same to the bit.
PARTICLE_KERNEL int CParticleSolver::MoveFourOnPolygon(const size_t* index, const float* motion, int lanes, float dt,
                                                       float invMass) {
  const __m128 px = _mm_load_ps(motion), py = _mm_load_ps(motion + 4);
  __m128 vx = _mm_load_ps(motion + 8), vy = _mm_load_ps(motion + 12);
  // The swept boxes, as StoreAndMove found them.
  const __m128 step = _mm_set1_ps(dt), r = _mm_set1_ps(radius_);
  const __m128 sx = _mm_add_ps(px, _mm_mul_ps(step, vx)), sy = _mm_add_ps(py, _mm_mul_ps(step, vy));
  const __m128 lx = _mm_sub_ps(_mm_min_ps(px, sx), r), ly = _mm_sub_ps(_mm_min_ps(py, sy), r);
  const __m128 ux = _mm_add_ps(_mm_max_ps(px, sx), r), uy = _mm_add_ps(_mm_max_ps(py, sy), r);
  // Per lane, how many fixtures' boxes its swept box meets and the last of them.
  __m128i hits = _mm_setzero_si128(), which = _mm_set1_epi32(-1);
  for (size_t f = 0; f < nearLanes_.size(); ++f) {
    const NearBoxLanes& b = nearLanes_[f];
    const __m128 x = _mm_and_ps(_mm_cmple_ps(lx, _mm_load_ps(b.upperX)), _mm_cmple_ps(_mm_load_ps(b.lowerX), ux));
    const __m128 y = _mm_and_ps(_mm_cmple_ps(ly, _mm_load_ps(b.upperY)), _mm_cmple_ps(_mm_load_ps(b.lowerY), uy));
    const __m128i both = _mm_castps_si128(_mm_and_ps(x, y));
    hits = _mm_sub_epi32(hits, both);
    which = _mm_or_si128(_mm_and_si128(both, _mm_set1_epi32(static_cast<int32_t>(f))), _mm_andnot_si128(both, which));
  }
  alignas(16) int32_t hit[4], fixture[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(hit), hits);
  _mm_store_si128(reinterpret_cast<__m128i*>(fixture), which);
  // The lanes meeting only the polygon the first such lane meets.
  int32_t polygon = -1, one = -1;
  int mine = 0;
  for (int lane = 0; lane < 4; ++lane) {
    if (((lanes >> lane) & 1) == 0 || hit[lane] != 1) continue;
    const int32_t f = fixture[lane];
    if (polygon < 0 && near_[static_cast<size_t>(f)].polygon >= 0) polygon = near_[static_cast<size_t>(f)].polygon, one = f;
    if (polygon >= 0 && f == one) mine |= 1 << lane;
  }
  if (mine == 0) return 0;
  const FlatPolygon& c = polygons_[static_cast<size_t>(polygon)];
  const __m128 zero = _mm_setzero_ps();
  const __m128 qc = _mm_set1_ps(c.xf.q.c), qs = _mm_set1_ps(c.xf.q.s), negQs = _mm_set1_ps(-c.xf.q.s);
  // The positions in the polygon's frame (b2MulT).
  const __m128 dx = _mm_sub_ps(px, _mm_set1_ps(c.xf.p.x)), dy = _mm_sub_ps(py, _mm_set1_ps(c.xf.p.y));
  const __m128 lpx = _mm_add_ps(_mm_mul_ps(qc, dx), _mm_mul_ps(qs, dy));
  const __m128 lpy = _mm_add_ps(_mm_mul_ps(negQs, dx), _mm_mul_ps(qc, dy));
  // The side each lies farthest beyond (the first of equals), with that
  // side's normal and where the foot falls along it.
  __m128 bestSep = _mm_set1_ps(-std::numeric_limits<float>::max());
  __m128 lnx = zero, lny = zero, along = zero, length2 = zero;
  for (int32_t k = 0; k < c.count; ++k) {
    const b2Vec2 a = c.vertices[k], n = c.normals[k], e = c.edges[k];
    const __m128 ax = _mm_sub_ps(lpx, _mm_set1_ps(a.x)), ay = _mm_sub_ps(lpy, _mm_set1_ps(a.y));
    const __m128 sep = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(n.x), ax), _mm_mul_ps(_mm_set1_ps(n.y), ay));
    const __m128 t = _mm_add_ps(_mm_mul_ps(ax, _mm_set1_ps(e.x)), _mm_mul_ps(ay, _mm_set1_ps(e.y)));
    const __m128 better = _mm_cmpgt_ps(sep, bestSep);
    bestSep = Select(better, sep, bestSep);
    lnx = Select(better, _mm_set1_ps(n.x), lnx);
    lny = Select(better, _mm_set1_ps(n.y), lny);
    along = Select(better, t, along);
    length2 = Select(better, _mm_set1_ps(c.edgeLength2[k]), length2);
  }
  const __m128 side = _mm_or_ps(_mm_cmple_ps(bestSep, zero),
                                _mm_and_ps(_mm_cmpgt_ps(along, zero), _mm_cmplt_ps(along, length2)));
  const __m128 d = _mm_sub_ps(bestSep, _mm_set1_ps(c.radius));
  const __m128 nx = _mm_sub_ps(_mm_mul_ps(qc, lnx), _mm_mul_ps(qs, lny));
  const __m128 ny = _mm_add_ps(_mm_mul_ps(qs, lnx), _mm_mul_ps(qc, lny));
  __m128 clear = _mm_min_ps(d, _mm_set1_ps(std::numeric_limits<float>::max()));
  // Overlapping its skin: the closing speed against the body goes, and half
  // the overlap.
  const __m128 touching = _mm_cmpnge_ps(d, r);
  const __m128 w = _mm_set1_ps(c.angularVelocity);
  const __m128 vbx = _mm_add_ps(_mm_set1_ps(c.linearVelocity.x),
                                _mm_mul_ps(_mm_set1_ps(-c.angularVelocity), _mm_sub_ps(py, _mm_set1_ps(c.centre.y))));
  const __m128 vby = _mm_add_ps(_mm_set1_ps(c.linearVelocity.y), _mm_mul_ps(w, _mm_sub_ps(px, _mm_set1_ps(c.centre.x))));
  const __m128 vn = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(vx, vbx), nx), _mm_mul_ps(_mm_sub_ps(vy, vby), ny));
  const __m128 closing = _mm_and_ps(touching, _mm_cmplt_ps(vn, zero));
  if (invMass <= 0.0f) {
    vx = Select(closing, _mm_sub_ps(vx, _mm_mul_ps(vn, nx)), vx);
    vy = Select(closing, _mm_sub_ps(vy, _mm_mul_ps(vn, ny)), vy);
  } else {
    const __m128 im = _mm_set1_ps(invMass);
    const __m128 j = _mm_mul_ps(_mm_div_ps(_mm_sub_ps(zero, vn), im), im);
    vx = Select(closing, _mm_add_ps(vx, _mm_mul_ps(j, nx)), vx);
    vy = Select(closing, _mm_add_ps(vy, _mm_mul_ps(j, ny)), vy);
  }
  const __m128 push = _mm_mul_ps(_mm_set1_ps(kPushOutShare), _mm_sub_ps(r, d));
  const __m128 qx = Select(touching, _mm_add_ps(px, _mm_mul_ps(push, nx)), px);
  const __m128 qy = Select(touching, _mm_add_ps(py, _mm_mul_ps(push, ny)), py);
  clear = Select(touching, _mm_sub_ps(clear, push), clear);
  // A move shorter than the clearance crosses no surface.
  const __m128 mx = _mm_mul_ps(step, vx), my = _mm_mul_ps(step, vy);
  const __m128 slop = _mm_set1_ps(b2_linearSlop);
  const __m128 length = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(mx, mx), _mm_mul_ps(my, my)));
  const __m128 short_ = _mm_and_ps(_mm_cmpgt_ps(clear, slop), _mm_cmplt_ps(length, _mm_sub_ps(clear, slop)));
  const int moved = mine & _mm_movemask_ps(_mm_and_ps(side, short_));
  alignas(16) b2Vec2 ends[4], velocities[4];
  const __m128 ex = _mm_add_ps(qx, mx), ey = _mm_add_ps(qy, my);
  _mm_store_ps(&ends[0].x, _mm_unpacklo_ps(ex, ey));
  _mm_store_ps(&ends[2].x, _mm_unpackhi_ps(ex, ey));
  _mm_store_ps(&velocities[0].x, _mm_unpacklo_ps(vx, vy));
  _mm_store_ps(&velocities[2].x, _mm_unpackhi_ps(vx, vy));
  for (int lane = 0; lane < 4; ++lane) {
    if (((moved >> lane) & 1) == 0) continue;
    positions_[index[lane]] = ends[lane];
    velocities_[index[lane]] = velocities[lane];
  }
  return moved;
}

PARTICLE_KERNEL void CParticleSolver::MoveParticle(size_t i, float dt, float invMass) {
  const float r = radius_;
  b2Vec2& p = positions_[i];
  b2Vec2& v = velocities_[i];
  b2AABB box;
  const b2Vec2 end = p + dt * v;
  box.lowerBound = b2Min(p, end) - b2Vec2(r, r);
  box.upperBound = b2Max(p, end) + b2Vec2(r, r);
  // Contacts at the start of the step. `clear` bounds from below how far
  // the particle ends up from every fixture whose box it meets: the nearest
  // distance less every push-out (each may move it towards another fixture).
  bool any = false;
  float clear = std::numeric_limits<float>::max();
  for (const NearFixture& f : near_) {
    if (!Overlaps(box, f.box)) continue;
    any = true;
    float d = 0.0f;
    b2Vec2 normal;
    if (f.polygon >= 0) {
      // The same sums as the general path, from the step's copy.
      const FlatPolygon& c = polygons_[static_cast<size_t>(f.polygon)];
      b2Vec2 ln;
      ParticleContact_PolygonDistance(c.vertices, c.normals, c.count, c.radius, c.extent, b2MulT(c.xf, p), &d, &ln);
      normal = b2Mul(c.xf.q, ln);
      clear = std::min(clear, d);
      if (d >= r) continue;
      // A body that particles do not push: only the particle's velocity changes.
      const b2Vec2 vb = c.linearVelocity + b2Cross(c.angularVelocity, p - c.centre);
      const float vn = b2Dot(v - vb, normal);
      if (vn < 0.0f) {
        if (invMass <= 0.0f) {
          v -= vn * normal;
        } else {
          const float j = -vn / invMass;
          v += (j * invMass) * normal;
        }
      }
    } else {
      if (!ParticleContact_FixtureDistance(f.fixture, f.child, p, &d, &normal)) {
        clear = -1.0f;
        continue;
      }
      clear = std::min(clear, d);
      if (d >= r) continue;
      Resolve(v, p, f.fixture, normal, invMass);
    }
    const float push = kPushOutShare * (r - d);
    p += push * normal;
    clear -= push;
  }
  // The move, stopped at the first surface it would cross (none near it
  // for most particles).
  if (!any) {
    p = end;
    return;
  }
  b2RayCastInput in;
  in.p1 = p;
  in.p2 = p + dt * v;
  in.maxFraction = 1.0f;
  // A move shorter than the particle's clearance crosses no surface, which
  // is what most particles resting on a floor do: no ray to cast. (The
  // distances count a polygon's skin, which the rays do not, so they are
  // already short; the slop covers the rounding of both.)
  if (clear > b2_linearSlop && (dt * v).Length() < clear - b2_linearSlop) {
    p = in.p2;
    return;
  }
  float nearest = 1.0f;
  const NearFixture* hit = nullptr;
  b2Vec2 hitNormal(0.0f, 0.0f);
  for (const NearFixture& f : near_) {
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
    return;
  }
  const b2Vec2 at = in.p1 + nearest * (in.p2 - in.p1);
  p = at + b2_linearSlop * hitNormal;
  Resolve(v, at, hit->fixture, hitNormal, invMass);
}

// ===========================================================================
// Data
// ===========================================================================

int32_t CParticleSolver::WriteData(IBuffer* buffer, uint32_t fields, int32_t first, int32_t last, float scale) const {
  if (buffer == nullptr || first < 0 || first >= Count() || last < first || last > Count()) return -1;
  const int start = buffer->Seek(1, 0);
  RValue v;
  RValue_FromReal(&v, 0.0);  // a fresh cell: nothing to release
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
