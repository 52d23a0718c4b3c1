// The fluid particles of a physics world: our own solver beside the rigid-body
// library, which has none. Particles live in parallel per-field buffers (flags,
// position, velocity, colour, category); a group is a contiguous run of them,
// and the buffers are compacted after removals so the runs stay contiguous.
// Scripts address groups by slots of a table that reuses its first empty slot.
//
// The world steps the particles after every library substep with the same time
// step: gravity times the gravity scale, contact damping, pressure and
// viscosity between neighbours found through a sorted grid, wall particles
// held in place, and fixtures pushing particles out (dynamic bodies take the
// opposite impulse). That is all water and wall particles get. A step of
// kParticleChunkMinimum particles or more shares its work among the particle
// pool's threads (physics_particle_pool.h) as one batch, each chunk of whole
// columns sorted, searched and passed by whichever thread takes it, with
// results the same to the bit as one thread's.
//
// The other kinds (physics_particle_kinds.cpp) add passes on the calling
// thread between the neighbour exchange and the moves, reusing the step's
// neighbour pairs, and run only while the world holds such particles or
// groups: viscous particles take their neighbours' velocities, powder ones
// part from neighbours closer than the lattice stride, tensile ones are held
// together by surface tension, colour-mixing ones average their colours;
// spring particles of a group keep their initial distances to the group
// neighbours they touched, elastic ones their initial triangles of lattice
// neighbours; particles of different solid groups are pushed out of each
// other by their depth in their group; and a rigid group moves as one body,
// its transform following it, its contacts with fixtures moving the whole
// body. The zombie flag marks a particle for removal; other flag bits are
// stored and read back only.
//
// Units are metres, seconds and radians throughout; the built-ins convert.
// Indices and slots from scripts are checked before every use: an index out of
// range changes nothing and reads give 0; with Physics_SetDebugChecks on, such
// a use is a run-time error. Main thread only.
#pragma once

#include <box2d/box2d.h>

#include <cstdint>
#include <memory>
#include <vector>

class IBuffer;

// Particle kinds (flags) that scripts pass; 0 is water.
constexpr uint32_t kParticleZombie = 1u << 1;        // marked for removal at the next step
constexpr uint32_t kParticleWall = 1u << 2;          // fixed in place
constexpr uint32_t kParticleSpring = 1u << 3;        // linked to its group neighbours at their first distance
constexpr uint32_t kParticleElastic = 1u << 4;       // its group's triangles keep their first shape
constexpr uint32_t kParticleViscous = 1u << 5;       // takes on its neighbours' velocities
constexpr uint32_t kParticlePowder = 1u << 6;        // parts from neighbours closer than the stride
constexpr uint32_t kParticleTensile = 1u << 7;       // held to its neighbours by surface tension
constexpr uint32_t kParticleColourMixing = 1u << 8;  // averages colours with such neighbours
// The kinds worked pair by pair over the step's neighbours (spring and
// elastic particles are worked through the links their group made).
constexpr uint32_t kParticleNeighbourKinds =
    kParticleViscous | kParticlePowder | kParticleTensile | kParticleColourMixing;
// Group flags.
constexpr uint32_t kParticleGroupSolid = 1u << 0;       // other groups' particles are pushed out of it
constexpr uint32_t kParticleGroupRigid = 1u << 1;       // moves as one rigid body
constexpr uint32_t kParticleGroupCanBeEmpty = 1u << 2;  // not removed with its last particle

// Particles a world holds at most whatever the script's maximum: every
// particle costs a neighbour search each substep, and past this a frame takes
// seconds. A group past it keeps the particles that fit.
constexpr int32_t kParticleCeiling = 200000;
// Lattice spacing of group filling, in particle diameters (close enough that
// neighbours touch, far enough that a settled group has no pressure).
constexpr float kParticleStride = 0.75f;
// Summed neighbour weight of a particle in a relaxed lattice (four
// neighbours at the stride); water's pressure starts above it.
constexpr float kParticleRestWeight = 1.0f;
// Share of the velocity difference of touching particles that they exchange
// each step (water is nearly inviscid; a little keeps a pool calm).
constexpr float kParticleWaterViscosity = 0.1f;
// Neighbours a particle meets at most, among those after it in the cell
// order: particles piled onto one point would otherwise cost the square of
// their number each step. A particle in a settled pool has about five.
constexpr int32_t kMaxParticleNeighbours = 64;
// Points a group or region polygon keeps at most.
constexpr int32_t kParticleMaxPolygonPoints = 32;
// Growth of the group table when full: length x 3 / 2, rounded up.
inline int32_t ParticleGroupTableGrowth(int32_t length) { return (length * 3 + 3) / 2; }

// Colour bytes as scripts see them.
struct ParticleColour {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

// A shape for group filling and region deletion, in its own frame.
struct ParticleShape {
  bool circle = true;
  float radius = 0.0f;           // circle
  std::vector<b2Vec2> points;    // polygon as given (group) or its hull (built)
  std::vector<b2Vec2> hull;      // convex hull, counter-clockwise; set by Build
  // Refreshes the hull; false when a polygon has fewer than 3 distinct points.
  bool Build();
  bool Contains(const b2Vec2& p) const;
  // Bounds in the shape's frame.
  void Bounds(b2Vec2* lower, b2Vec2* upper) const;
};

// The pending group of begin / shape / end.
struct ParticleGroupDef {
  uint32_t flags = 0;
  uint32_t groupFlags = 0;
  b2Vec2 position{0.0f, 0.0f};
  float angle = 0.0f;
  b2Vec2 linearVelocity{0.0f, 0.0f};
  float angularVelocity = 0.0f;
  ParticleColour colour;
  float strength = 1.0f;
  int32_t category = 0;
  ParticleShape shape;  // a circle of radius 0 until a shape call
};

// A contiguous run of particles [first, last).
struct ParticleGroup {
  int32_t first = 0, last = 0;
  uint32_t groupFlags = 0;
  float strength = 1.0f;
  // As the group was placed; a rigid group's moves and turns with it.
  b2Transform transform;
  int32_t Count() const { return last - first; }
};

// Two spring particles of a group held at the distance they started at.
struct ParticleSpringLink {
  int32_t a, b;  // particle indices, kept up to date as the buffers move
  float distance;
  float strength;  // the group's
};

// Three elastic particles of a group that keep the triangle they started in,
// turned as the triangle turns: each corner's offset from the triangle's
// centre as it started.
struct ParticleTriad {
  int32_t a, b, c;
  b2Vec2 offsetA, offsetB, offsetC;
  float strength;  // the group's
};

// Figures of a group computed from its particles.
struct ParticleGroupStats {
  float mass = 0.0f, inertia = 0.0f;
  b2Vec2 centre{0.0f, 0.0f}, velocity{0.0f, 0.0f};
  float angularVelocity = 0.0f;
};

// One fixture child near the particles, with its bounds.
struct ParticleNearFixture {
  b2Fixture* fixture;
  int32_t child;
  b2AABB box;
  bool dynamic;  // of a dynamic body, which particles push back
  int32_t polygon;  // its entry in the step's polygon cache, or -1
};

// Steps of fewer particles run on the calling thread alone: below this the
// hand-offs between threads cost more than the work they share.
constexpr int32_t kParticleChunkMinimum = 1000;
// Particles a chunk of a threaded step holds at least (a few columns of a
// pool), so that the column a chunk works again for the one before it is a
// small share of its work.
constexpr size_t kParticleChunkLeast = 256;
// Chunks per thread of a threaded step: a thread that finishes early takes
// another, which evens out chunks of unequal work.
constexpr size_t kChunksPerThread = 2;

class CParticleSolver {
 public:
  CParticleSolver();
  ~CParticleSolver();
  CParticleSolver(const CParticleSolver&) = delete;
  CParticleSolver& operator=(const CParticleSolver&) = delete;

  // ---- single particles ----
  // The new particle's index, or -1 when the count is at its maximum.
  int32_t CreateParticle(uint32_t flags, b2Vec2 position, b2Vec2 velocity, ParticleColour colour, int32_t category);
  // Marks the particle for removal at the next step.
  void DestroyParticle(int32_t index);
  void SetFlags(int32_t index, uint32_t flags);
  // Every particle of the category (every particle for 0).
  void SetCategoryFlags(int32_t category, uint32_t flags);
  // Marks every particle inside the placed shape; the number marked.
  int32_t DestroyInShape(const ParticleShape& shape, const b2Transform& transform);

  // ---- groups ----
  ParticleGroupDef& Pending() { return pending_; }
  // A group from the pending definition into the first empty slot; the slot,
  // or -1 (after a run-time error) for a polygon of fewer than 3 points.
  int32_t EndGroup();
  // The group of a slot, or null for a slot outside the table or empty.
  ParticleGroup* Group(int32_t slot);
  void DeleteGroup(int32_t slot);
  // Group b's particles join group a; slot b empties. Same or bad slots: nothing.
  void JoinGroups(int32_t a, int32_t b);
  ParticleGroupStats Stats(const ParticleGroup& group) const;
  int32_t TableLength() const { return static_cast<int32_t>(table_.size()); }

  // ---- one substep ----
  void Step(b2World* world, float dt);

  // ---- data ----
  // Writes the chosen fields of particles [first, last) at the buffer's cursor
  // and seeks the cursor back; the bytes written, or -1 for a bad range or a
  // buffer that refused a value. Positions and velocities are divided by scale.
  int32_t WriteData(IBuffer* buffer, uint32_t fields, int32_t first, int32_t last, float scale) const;

  int32_t Count() const { return static_cast<int32_t>(flags_.size()); }
  const std::vector<uint32_t>& Flags() const { return flags_; }
  const std::vector<ParticleSpringLink>& SpringLinks() const { return springs_; }
  const std::vector<ParticleTriad>& Triads() const { return triads_; }
  const std::vector<b2Vec2>& Positions() const { return positions_; }
  const std::vector<b2Vec2>& Velocities() const { return velocities_; }
  const std::vector<ParticleColour>& Colours() const { return colours_; }
  const std::vector<int32_t>& Categories() const { return categories_; }
  // For tests: place a particle by hand.
  b2Vec2& PositionAt(int32_t index) { return positions_[static_cast<size_t>(index)]; }
  b2Vec2& VelocityAt(int32_t index) { return velocities_[static_cast<size_t>(index)]; }

  // The neighbour search of a step without the rest of the step: sorts the
  // particles into grid cells and sums each particle's neighbour weights; the
  // number of neighbour pairs found (the benchmark compares it with a scan of
  // all pairs). A particle meets at most kMaxParticleNeighbours particles
  // ahead of it in the cell order, so a pile on one point stays bounded.
  int64_t FindNeighbours();

  // System settings as scripts read and write them (radius in metres).
  int32_t maxCount = 0;  // 0: no maximum beyond kParticleCeiling
  // Threads a step of kParticleChunkMinimum particles or more shares its work
  // among (at most kParticleMaxThreads); 0: ParticlePool_DefaultThreads().
  // The results are the same to the bit whatever the number.
  int32_t threads = 0;
  float density = 1.0f;
  float damping = 1.0f;
  float gravityScale = 1.0f;
  // For tests: false works every fixture through the general path that reads
  // the shape and body afresh for each particle, which the per-step polygon
  // cache must match to the bit.
  bool cacheFixtures = true;
  // For tests: false runs the step's chunk passes in their baseline build
  // where the processor could run the AVX2 one, which must match it to the bit.
  bool wideKernels = true;
  float Radius() const { return radius_; }
  // False (after a run-time error) for a radius that is not finite and > 0.
  bool SetRadius(float radius);
  float ParticleMass() const;

 private:
  int32_t Capacity() const;
  void Append(uint32_t flags, b2Vec2 position, b2Vec2 velocity, ParticleColour colour, int32_t category);
  void Compact();
  // The buffers in the given order of old indices (those left out go); the
  // links follow their particles, and a link to a particle that went goes.
  void Reorder(const std::vector<int32_t>& order);
  // ---- the other kinds (physics_particle_kinds.cpp) ----
  // The links of the group just filled: `lattice` holds its particles by
  // lattice row, each row's (column, index) in column order.
  using LatticeRow = std::vector<std::pair<int64_t, int32_t>>;
  void LinkGroup(const std::vector<LatticeRow>& lattice, uint32_t flags, float strength);
  // Whether this step needs the passes beyond water's.
  bool KindPassesNeeded() const;
  // After the neighbour exchange, before the moves: the kinds' changes to
  // the sorted velocities (and colours), and each rigid group's motion.
  void KindPasses(float dt);
  // After the moves: each rigid group set on the pose its motion and its
  // particles' contacts with fixtures give, and its transform moved with it.
  void SettleRigidGroups(float dt);
  // A step's moves on the calling thread, chunk by chunk.
  void MoveChunks();
  // ---- the step's phases (see "Step" in physics_particles.cpp) ----
  struct StepSync;
  // Runs the phases of a step, or of a neighbour search alone (world null:
  // no fixtures, no pair pass), on `threads` threads as one pool batch.
  void RunPhases(b2World* world, b2Vec2 gravityStep, int32_t threads, bool pairs);
  // One thread's part of the batch: it takes the tasks of each phase in turn
  // (its own share first) and waits for the phase to end before the next.
  void StepParticipant(int32_t participant);
  // Range r of the particles (by index, or by the last step's sorted order):
  // cell keys, bounds, and the range's particles sorted by column.
  void KeysRange(size_t r);
  // On the calling thread: the bounds merged, the sorted order's chunks cut
  // (whole columns; a sparse cloud sorted here by comparison).
  void SetUpChunks();
  // Chunk c's particles counted and placed in cell order (a dense step), then
  // gathered into the sorted working fields.
  void SortAndGatherChunk(size_t c);
  // Chunk c's runs (a dense step) and its neighbour search.
  void RunsAndSearchChunk(size_t c);
  // The runs of the sorted cells of a sparse step, found by scanning their keys.
  void SortedRuns();
  // Near pairs, as lists of their two sorted particles (with room for the
  // padding of the last batch of four), each as eight times its place in the
  // sorted order: the offset of its motion in floats and of its sorted
  // velocity in bytes, which the pair pass then reads without a multiply.
  struct PairList {
    std::vector<uint32_t> i, j;
    uint32_t count = 0;
  };
  struct Run;
  // The runs of the columns [first, last) of a dense step's cells, whose
  // particles start at `start` in the sorted order, written from out[at] on
  // (out only grows); the number written.
  uint32_t ColumnRuns(uint32_t first, uint32_t last, uint32_t start, std::vector<Run>& out, uint32_t at) const;
  // kAllFree: no wall particle among those searched, so every pair shares
  // its change half and half. (The search templates are inlined into both
  // builds of the chunk passes; see physics_particles.cpp.)
  template <bool kOwn, bool kAllFree>
  [[gnu::always_inline]] inline void SearchRuns(const Run* first, const Run* last, PairList& out,
                                                uint32_t sumFirst, uint32_t sumLast);
  // Threads this step uses: 1 for a small step.
  int32_t StepThreads() const;
  struct ParticleChunk;
  void CutChunks(int32_t threads);
  // A chunk's near pairs, weight sums, pressures and loads.
  void SearchChunk(ParticleChunk& chunk, bool allFree);
  template <bool kAllFree>
  [[gnu::always_inline]] inline void SearchChunkAs(ParticleChunk& chunk);
  // A chunk's pairs' velocity changes, summed into its particles' velocities.
  void PairPass(ParticleChunk& chunk, float criticalVelocity);
  // The same eight pairs at a time, in the AVX2 build.
  void PairPassWide(ParticleChunk& chunk, float criticalVelocity);
  // A pair pass's starting velocities and padding; its number of batches.
  size_t StartPairPass(ParticleChunk& chunk, size_t lanes);
  // A chunk's pair pass, then its particles' stores and moves.
  void PairsAndMoves(ParticleChunk& chunk, float criticalVelocity, float dt, float invMass);
  struct ChunkPasses;
  // The fixtures near the particles, and the polygon cache.
  void FindNearFixtures(b2World* world);
  // The sorted particles' velocities, capped, out to the particles, and
  // their moves; those meeting a dynamic body go to defer.
  void StoreAndMove(size_t first, size_t last, bool allFree, float criticalVelocity, float dt, float invMass,
                    std::vector<uint32_t>* defer);
  void MoveParticle(size_t i, float dt, float invMass);
  // MoveParticle for up to four particles at once (the lanes of `lanes`,
  // their positions and stored velocities side by side in `motion`), for
  // those whose swept boxes meet one fixture only, the same polygon of a body
  // that particles do not push, from a side of it rather than a corner, and
  // whose moves cross no surface; the lanes it moved (the others are left
  // alone).
  int MoveFourOnPolygon(const size_t* index, const float* motion, int lanes, float dt, float invMass);
  static void Resolve(b2Vec2& v, const b2Vec2& at, b2Fixture* fixture, const b2Vec2& normal, float invMass);

  float radius_ = 1.0f;
  std::vector<uint32_t> flags_;
  std::vector<b2Vec2> positions_;
  std::vector<b2Vec2> velocities_;
  std::vector<ParticleColour> colours_;
  std::vector<int32_t> categories_;
  std::vector<std::unique_ptr<ParticleGroup>> groups_;  // every live group
  std::vector<ParticleGroup*> table_;                   // script slots; null is empty
  ParticleGroupDef pending_;
  // Every flag of a particle made or given flags since the last recount (a
  // step that works the other kinds counts them afresh): while it holds none
  // of kParticleNeighbourKinds the step leaves those passes out.
  uint32_t kinds_ = 0;
  std::vector<ParticleSpringLink> springs_;
  std::vector<ParticleTriad> triads_;
  // Set when a particle or group was marked for removal since the last
  // compaction: a step without removals need not scan the flags for them.
  bool marked_ = false;
  // Working state of a step, kept between steps so a step allocates nothing.
  struct Cell {
    // Column in the high half, row in the low half; in cells_ after a
    // counting sort, the index of the cell among the bounds' cells.
    uint64_t key;
    int32_t index;
  };
  std::vector<Cell> unsorted_;    // particles with their cells, by the keys' ranges
  std::vector<Cell> cells_;       // particles sorted by cell, column by column
  // Set while cells_ holds the last step's sorted order of the present
  // particles (none made or moved to another index since): the next
  // threaded step may cut its keys' ranges from it.
  bool lastOrder_ = false;
  std::vector<uint32_t> counts_;  // per cell of the particles' bounds
  b2AABB extent_;                 // the particles' positions' bounds, found while sorting
  // A run of particles sharing one cell, in the sorted order: [start, end);
  // the particles ahead of each of them to test are the rest of its cell with
  // the next cell down its column, [.., alongEnd), and the three neighbouring
  // cells of the next column, [nextStart, nextEnd) -- each contiguous because
  // cells sort column by column.
  struct Run {
    uint32_t start, end, alongEnd, nextStart, nextEnd;
    uint32_t column;  // which column the cell is in (only equality counts)
  };
  std::vector<Run> runs_;
  // Fields in the sorted order: position, 1 for a free particle and 0 for a
  // wall particle, summed neighbour weight, and load (the summed shares of
  // the velocity changes of its pairs that the particle takes).
  std::vector<float> sx_, sy_, sfree_, weight_, load_;
  // What the exchange reads of each sorted particle, side by side so a
  // particle is gathered with two loads: position, velocity, its pressure
  // (weight past the rest weight), 1 when free and 0 for a wall particle, and
  // its load (the summed shares of the velocity changes of its pairs).
  struct alignas(32) Motion {
    float x, y, vx, vy;
    float pressure, free, load, unused;
  };
  std::vector<Motion> motion_;
  // The sorted particles' velocities after the pairs' changes.
  std::vector<b2Vec2> sortedVelocity_;
  // A chunk of a step: the runs [runFirst, runLast) of whole columns, which
  // hold the sorted particles [first, last), after the runs [runsBefore,
  // runFirst) of the previous chunk's last column. Its lists hold the pairs
  // of that column first ([0, before)), then those of its own particles.
  // In a dense step a chunk is the columns [columnFirst, columnLast) of the
  // cells, and its runs, the previous column's first, are its own (`runs`);
  // in a sparse one they index runs_.
  // (On cache lines of its own: threads working chunks side by side read
  // each other's, but each writes only its own.)
  struct alignas(64) ParticleChunk {
    uint32_t runsBefore = 0, runFirst = 0, runLast = 0, first = 0, last = 0;
    uint32_t columnFirst = 0, columnLast = 0;
    PairList pairs;
    uint32_t before = 0;
    bool walls = false;              // it holds a wall particle
    std::vector<uint32_t> deferred;  // its particles meeting a dynamic body
    std::vector<Cell> own;           // its particles with their cells, by index
    std::vector<Run> runs;
  };
  std::vector<ParticleChunk> chunks_;  // the first chunkCount_ are this step's
  size_t chunkCount_ = 0;
  // A running step's settings, set before its batch (or by SetUpChunks,
  // before the phases that read them).
  struct StepState {
    int32_t threads = 1;       // the batch's participants
    size_t ranges = 1;         // ranges of the keys phase
    bool byLastOrder = false;  // the ranges cut from the last step's sorted order
    bool dense = true;         // cells counted over the bounds, not compared
    bool pairs = true;         // the pair pass and moves run
    bool moves = true;         // the moves run in the chunks' pass (else after the kinds' passes)
    bool wide = false;         // the AVX2 build of the chunk passes
    b2Vec2 gravityStep{0.0f, 0.0f};
    b2World* world = nullptr;  // null for a neighbour search alone
    float criticalVelocity = 0.0f, dt = 0.0f, invMass = 0.0f;
    uint32_t minX = 0, minY = 0, width = 0, height = 0;  // the cells' bounds
  } step_;
  std::unique_ptr<StepSync> sync_;
  // Per range of the keys phase: its cell and position bounds, and its
  // particles sorted by column (in the range's order within a column),
  // column k from its own lowest being byColumn[columns[k], columns[k + 1]),
  // and the same by blocks of columns, counted from column 0 so that every
  // range's blocks line up: block blockMin + k starts at blocks[k].
  struct RangeKeys {
    uint32_t minX, maxX, minY, maxY;
    b2AABB extent;
    std::vector<uint32_t> columns;
    std::vector<Cell> byColumn;
    uint32_t blockMin;
    std::vector<uint32_t> blocks;
  };
  std::vector<RangeKeys> rangeKeys_;
  std::vector<uint32_t> blockStart_;  // particles sorted before each block of columns
  std::vector<ParticleNearFixture> near_;
  // The boxes of near_ four at a time, side by side; bit k of dynamic is set
  // when lane k is a dynamic body's.
  struct alignas(16) NearBoxes {
    float lowerX[4], lowerY[4], upperX[4], upperY[4];
    int dynamic = 0;
  };
  std::vector<NearBoxes> nearBoxes_;
  // Each box of near_ in all four lanes, for testing four particles against
  // it at once; dynamic is all ones in every lane for a dynamic body's box.
  struct alignas(16) NearBoxLanes {
    float lowerX[4], lowerY[4], upperX[4], upperY[4];
    uint32_t dynamic[4];
  };
  std::vector<NearBoxLanes> nearLanes_;
  // Polygons of bodies that particles do not push (static and kinematic),
  // read once a step: what a particle's contact with one needs, flat.
  struct FlatPolygon {
    b2Transform xf;
    b2Vec2 linearVelocity, centre;
    float angularVelocity, radius, extent;
    int32_t count;
    b2Vec2 vertices[b2_maxPolygonVertices], normals[b2_maxPolygonVertices];
    // Side k runs from vertex k to the next by edges[k], whose squared length
    // is edgeLength2[k].
    b2Vec2 edges[b2_maxPolygonVertices];
    float edgeLength2[b2_maxPolygonVertices];
  };
  std::vector<FlatPolygon> polygons_;
  void CachePolygons();
  // The step's particles meeting a dynamic body, in index order.
  std::vector<uint32_t> moved_;
  // Working state of the kinds' passes, kept between steps.
  // A neighbour pair of the step by its particles' places in the sorted
  // order, with its weight and the unit vector from i to j.
  struct KindPair {
    uint32_t i, j;
    float weight;
    b2Vec2 normal;
  };
  std::vector<KindPair> kindPairs_;
  std::vector<uint32_t> placeOf_;    // each particle's place in the sorted order
  std::vector<int32_t> groupAt_;     // by place: its solid or rigid group's entry in groups_, or -1
  std::vector<float> kindWeight_;    // by place: summed weight of its pairs
  std::vector<b2Vec2> tension_;      // by place: where its tensile neighbours lie
  std::vector<float> depth_;         // by place: how deep inside its solid group
  std::vector<float> twist_;         // by entry of groups_: spin water's viscosity took off a rigid group
  // A rigid group's motion over the step: its centre at the start, its
  // velocity, and the turn of the step.
  struct RigidMotion {
    ParticleGroup* group;
    b2Vec2 centre, velocity;
    float turn;
    float inertia;  // summed squared distance of its moving particles from the centre
    int32_t moving;  // its particles that are not wall particles
  };
  std::vector<RigidMotion> rigid_;
  // A rigid particle's contact with a fixture: where it lies from the body's
  // centre, and the direction and size of the change it asks of the body's
  // motion there; with the push the body's passes have given it so far.
  struct RigidContact {
    b2Vec2 arm, normal;
    float depth;
    float push;
  };
  std::vector<RigidContact> contacts_;
};

// Out-of-range indices and slots become run-time errors while on (physics_debug).
void Physics_SetDebugChecks(bool on);
bool Physics_DebugChecks();
// Raises the text when the debug checks are on; always returns false.
bool Physics_ParticleCheckFailed(const char* text);
// Whether the processor runs the AVX2 build of a step's chunk passes.
bool Particle_WideKernels();
