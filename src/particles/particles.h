// Particles: the particle type table and its records, the particle record, the
// emitters and their spawning, and the particle system table with its update,
// draw and room-change handling. Scripts reach them through the built-ins of
// particle_builtins.cpp; the runner's frame, room sequence and shutdown, room
// drawing and the rooms' element instantiation call in through the wiring.
//
// The module owns the type table, the system table (a direct table for small
// ids and a sorted one for large ids), the pending-depth list, the live-emitter
// counter and the random seam that tests script. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CRoom;
class CLayer;
struct LayerElementBase;
struct LayerParticleSystemElement;

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------

// Ids up to this one index the direct table; larger ids live in the sorted one.
constexpr int32_t kParticleDirectIdMax = 0x7FFFFF;
// The sorted table's starting capacity.
constexpr int32_t kParticleSortedStart = 2;
// Slots a particle array grows by beyond what a spawn needs, so that a stream
// does not reallocate every step.
constexpr int32_t kParticleGrowMargin = 100;
// Most particles one emitter holds: a script count of 1e12 or a spawn that
// keeps feeding itself must not wrap the capacity or exhaust memory. About a
// hundred megabytes of records.
constexpr int64_t kParticleEmitterMax = 1 << 20;
// Most particles the step and death spawns of one emitter may create in one
// life pass: a type whose death type is itself with life 0 or 1, or two types
// spawning each other, would otherwise never end the pass.
constexpr int64_t kParticleSpawnPassMax = 1 << 16;
// Number of built-in particle shapes.
constexpr int32_t kParticleShapeCount = 14;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

struct ParticleType {
  int32_t sprite = -1;
  int32_t subimage = 0;
  bool animate = true, stretch = false, random = false;
  int32_t shape = 0;  // 0..13, see the shape table
  float sizeXMin = 1, sizeXMax = 1, sizeYMin = 1, sizeYMax = 1;
  float sizeXIncr = 0, sizeYIncr = 0, sizeXWiggle = 0, sizeYWiggle = 0;
  float xScale = 1, yScale = 1;
  int32_t lifeMin = 100, lifeMax = 100;
  int32_t deathType = 0, deathNumber = 0, stepType = 0, stepNumber = 0;
  float speedMin = 0, speedMax = 0, speedIncr = 0, speedWiggle = 0;
  float dirMin = 0, dirMax = 0, dirIncr = 0, dirWiggle = 0;
  float gravAmount = 0, gravDir = 270;
  float angMin = 0, angMax = 0, angIncr = 0, angWiggle = 0;
  bool angRelative = false;
  int32_t colourMode = 0;  // 0 one, 1 two, 2 three colours, 3 RGB, 4 HSV, 5 mix
  uint32_t colour[6] = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0, 0};
  float alpha[3] = {1, 1, 1};  // birth, mid-life, death
  bool additive = false;
};

struct Particle {
  bool alive = false;
  int32_t type = 0;
  int32_t age = 0, life = 0;
  float x = 0, y = 0, xPrev = 0, yPrev = 0;
  float speed = 0, direction = 0, angle = 0;
  int32_t colourMode = 0;
  uint32_t colourParams[6] = {};
  uint32_t colour = 0;
  float alpha = 1;
  float xSize = 1, ySize = 1;
  int32_t startImage = 0;
  float image = 0;
  int32_t seed = 0;  // 0..99999: the phase of the wiggles
};

struct ParticleEmitter {
  // Live particles are the first `count` records, oldest first; records past
  // the count are kept for reuse.
  std::vector<Particle> particles;
  int32_t count = 0;
  bool exists = false;
  bool retiring = false;  // destroyed while it still held particles
  std::string name;
  bool enabled = true;
  int32_t mode = -1;  // -1 none, 0 stream, 1 burst
  float number = 0;
  bool relative = false;
  double delayMin = 0, delayMax = 0, delayRemaining = 0;
  int32_t delayUnit = 1;  // 1 frames; anything else seconds
  double intervalMin = 0, intervalMax = 0, intervalRemaining = 0;
  int32_t intervalUnit = 1;
  float xMin = 0, xMax = 0, yMin = 0, yMax = 0;
  int32_t distribution = 0;  // 0 linear, 1 gaussian, 2 inverse gaussian
  int32_t shape = 0;         // 0 rectangle, 1 ellipse, 2 diamond, 3 line
  int32_t type = 0;
};

struct ParticleSystem {
  int32_t id = -1;
  int32_t assetIndex = -1;
  std::vector<ParticleEmitter*> emitters;  // owned; slots reused, never removed
  bool oldToNew = true;
  float depth = 0;
  float xOrigin = 0, yOrigin = 0;
  float xDraw = 0, yDraw = 0;
  bool autoUpdate = true, autoDraw = true;
  uint32_t colour = 0xFFFFFF;
  float alpha = 1;
  float angle = 0;
  bool globalSpace = false;
  float matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  int32_t elementId = -1;
  bool destroyAtRoomEnd = false;
};

// ---------------------------------------------------------------------------
// Seams
// ---------------------------------------------------------------------------

// The random draws particles make: Random_Real and Random_Int of the one
// generator unless a test scripts them. Null restores the generator.
using ParticleRandomReal = double (*)(double x);
using ParticleRandomInt = int32_t (*)(int32_t n);
void Particle_SetRandomSource(ParticleRandomReal real, ParticleRandomInt integer);
double Particle_RandomReal(double x);
int32_t Particle_RandomInt(int32_t n);

// What the runner supplies. Null entries answer neutrally.
struct ParticleHooks {
  double (*frameSeconds)() = nullptr;   // the frame's elapsed time (delays in seconds)
  double (*gameSpeed)() = nullptr;      // frames per second of the game
  int32_t (*framesLastSecond)() = nullptr;  // fps
  CRoom* (*targetRoom)() = nullptr;     // layer built-ins' target room; null: the current room
  void (*profileBegin)() = nullptr;     // profiler section kind 6 id 11
  void (*profileEnd)() = nullptr;
};
void Particle_SetHooks(const ParticleHooks& hooks);
const ParticleHooks& Particle_Hooks();

// ---------------------------------------------------------------------------
// Types
// ---------------------------------------------------------------------------

int32_t ParticleType_Create();
void ParticleType_Destroy(int32_t index);
void ParticleType_DestroyAll();
void ParticleType_Reset(int32_t index);
bool ParticleType_Exists(int32_t index);
ParticleType* ParticleType_Get(int32_t index);  // null when not live
int32_t ParticleType_Count();                   // the table length
// The slots (null where destroyed), ParticleType_Count of them.
ParticleType* const* ParticleType_Slots();
struct ParticleTableStats {
  int32_t live = 0, maxIndex = -1, size = 0;
};
ParticleTableStats ParticleType_Stats();

// ---------------------------------------------------------------------------
// Particles
// ---------------------------------------------------------------------------

// Appends n particles of the type at (x, y); with useColour they take colour
// mode 0 and that colour. Returns how many were made (fewer when the emitter
// reached kParticleEmitterMax).
int64_t Particle_Create(ParticleSystem* ps, ParticleEmitter* em, float x, float y, int32_t type, int64_t n,
                        bool useColour, uint32_t colour);
void Particle_StepLife(ParticleSystem* ps, ParticleEmitter* em);
void Particle_StepMotion(ParticleSystem* ps, ParticleEmitter* em);
void Particle_StepLook(ParticleSystem* ps, ParticleEmitter* em);
// The wiggle wave: -1 at k = 0 (mod p), +1 at p / 2. Inline so that the
// constant periods of its callers make the remainder cheap.
inline float Particle_Tri(int32_t k, int32_t period) {
  float r = static_cast<float>(k % period) * 4.0f / static_cast<float>(period);
  if (r > 2) r = 4 - r;
  return r - 1;
}
// The colour of a particle for its age (at birth the random modes draw).
uint32_t Particle_Colour(Particle& p);

// ---------------------------------------------------------------------------
// Emitters
// ---------------------------------------------------------------------------

int32_t ParticleEmitter_Create(int32_t system);
void ParticleEmitter_Reset(int32_t system, int32_t emitter);
void ParticleEmitter_Destroy(int32_t system, int32_t emitter);
void ParticleEmitter_DestroyAll(int32_t system);
bool ParticleEmitter_Exists(int32_t system, int32_t emitter);
ParticleEmitter* ParticleEmitter_Get(int32_t system, int32_t emitter);  // existing ones only
void ParticleEmitter_SetEnabled(int32_t system, int32_t emitter, bool on);
void ParticleEmitter_SetRelative(int32_t system, int32_t emitter, bool on);
void ParticleEmitter_SetRegion(int32_t system, int32_t emitter, float xmin, float xmax, float ymin, float ymax,
                               int32_t shape, int32_t distribution);
void ParticleEmitter_SetDelay(int32_t system, int32_t emitter, double min, double max, int32_t unit);
void ParticleEmitter_SetInterval(int32_t system, int32_t emitter, double min, double max, int32_t unit);
void ParticleEmitter_SetStream(int32_t system, int32_t emitter, int32_t type, double number);
void ParticleEmitter_Burst(int32_t system, int32_t emitter, int32_t type, double number);
void ParticleEmitter_SpawnInRegion(ParticleSystem* ps, ParticleEmitter* em, float x, float y, float w, float h,
                                   int32_t shape, int32_t distribution, int32_t type, double number);
// Rolls a delay or interval: lo plus a draw over the range.
double ParticleEmitter_Roll(double min, double max, int32_t unit);
// The emitter schedule of one update.
void ParticleEmitter_Schedule(ParticleSystem* ps, ParticleEmitter* em);
double Particle_RandomInRange(double a, double b, int32_t distribution);
void Particles_CreateAt(int32_t system, float x, float y, int32_t type, double n);
void Particles_CreateColouredAt(int32_t system, float x, float y, int32_t type, uint32_t colour, double n);
void Particles_BurstAsset(int32_t system, float x, float y, int32_t asset);
int32_t ParticleEmitter_LiveCount();
// An existing emitter was freed with its system.
void ParticleEmitter_NoteFreed();
// A script count as a whole number of particles: non-finite gives 0, the
// value is clamped to what an emitter can hold.
int64_t Particle_CountFromReal(double n);

// ---------------------------------------------------------------------------
// Systems
// ---------------------------------------------------------------------------

ParticleSystem* ParticleSystem_Get(int32_t id);
bool ParticleSystem_Exists(int32_t id);
// Makes a system for an element already placed on a layer; -1 when the id
// is taken or negative (other than -1).
int32_t ParticleSystem_Create(int32_t layerId, bool persistent, LayerParticleSystemElement* element, int32_t id);
int32_t ParticleSystem_CreateOnLayer(int32_t layerId, bool persistent, int32_t id);
void ParticleSystem_Reset(int32_t id, bool move);
void ParticleSystem_Destroy(int32_t id);
void ParticleSystem_DestroyAll();
void ParticleSystem_ClearParticles(int32_t id);
void ParticleSystem_FreeEmitters(int32_t id);
int64_t ParticleSystem_ParticleCount(int32_t id);
void ParticleSystem_SetDepth(int32_t id, float depth);
void ParticleSystem_ApplyDepth(int32_t id);
void ParticleSystem_ApplyPendingDepths();
const std::vector<int32_t>& ParticleSystem_PendingDepths();
void ParticleSystem_SetLayer(int32_t id, int32_t layerId);
int32_t ParticleSystem_GetLayer(int32_t id);
void ParticleSystem_SetOldToNew(int32_t id, bool on);
void ParticleSystem_SetAutoUpdate(int32_t id, bool on);
void ParticleSystem_SetAutoDraw(int32_t id, bool on);
void ParticleSystem_SetColour(int32_t id, uint32_t colour, float alpha);
void ParticleSystem_SetPosition(int32_t id, float x, float y);
void ParticleSystem_SetAngle(int32_t id, float angle);
void ParticleSystem_SetGlobalSpace(int32_t id, bool on);
void ParticleSystem_SetMatrix(int32_t id, const float m[16]);
void ParticleSystem_Update(int32_t id);
void ParticleSystem_UpdateAll();
void ParticleSystem_Draw(int32_t id, uint32_t colour, float alpha);
void ParticleSystem_DrawEmitter(ParticleSystem* ps, ParticleEmitter* em, int32_t first, int32_t end, int32_t step,
                                uint32_t colour, float alpha);
int32_t ParticleSystem_Count();
ParticleTableStats ParticleSystem_Stats();
// Table walk order: direct ids ascending, then sorted ids ascending.
std::vector<int32_t> ParticleSystem_Ids();
int32_t ParticleSystem_SortedCapacity();
void ParticleSystem_RoomEnd();
void ParticleSystem_RoomStart();
void ParticleSystem_GameEnd();
void Particle_ResetAll();

// The room the layer lookups of particles use (the hooks' target room, else
// the current room) and the current room.
CRoom* Particle_TargetRoom();
CRoom* Particle_CurrentRoom();
// Adds a particle-system element carrying the system id at a depth on a
// dynamic layer of the current room; its element id, or -1.
int32_t Particle_AddElementAtDepth(int32_t systemId, int32_t depth);

// ---- the seams of rooms, drawing and the runner ----
int32_t Particle_ElementCreateHook(int32_t asset, int32_t layerId, int32_t instanceId);
void Particle_DrawElementHook(CLayer* layer, LayerElementBase* element);

// ---------------------------------------------------------------------------
// Shapes (particle_shapes.cpp)
// ---------------------------------------------------------------------------

// The name of shape k ("pt_shape_disk"), null outside 0..13.
const char* Particle_ShapeName(int32_t shape);
// The 64 x 64 alpha mask of a shape (4096 bytes, row by row); null outside.
const uint8_t* Particle_ShapeMask(int32_t shape);
// The "RAW " image of a shape (16-byte header and RGBA pixels).
const std::vector<uint8_t>& Particle_ShapeImage(int32_t shape);
// The program's built-in image table (gfx/builtin_image_table.h) with the
// shapes as entries 1 to 14; built on first use, kept for the process.
const std::vector<uint8_t>& Particle_BuiltinImageTable();
void Particle_CreateShapeTextures();
void Particle_BindShapeImages();
void Particle_FreeShapeTextures();
