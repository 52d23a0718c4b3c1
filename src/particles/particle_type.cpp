// Particle types and particles: the type table, particle creation and the
// three per-step updates (life, motion, look).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "base/console.h"
#include "core/error.h"
#include "corelib/random.h"
#include "drawing/draw_state.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "particles/particles.h"

namespace {

// Owned records; a destroyed type leaves a null slot.
std::vector<ParticleType*> g_types;
// While these two pointers are null, the wrappers below fall back to Random_Real and Random_Int.
// Each can be replaced without the other.
ParticleRandomReal g_randomReal = nullptr;
ParticleRandomInt g_randomInt = nullptr;
ParticleHooks g_hooks;

constexpr double kPi = 3.14159265358979323846;

// Uniform over [a, b); a without a draw when the range is empty.
float Uniform(float a, float b) {
  // A reversed range counts as empty too: bounds 5 and 3 give 5. Skipping the draw means that how
  // many random numbers a particle uses depends on its type's settings.
  if (b - a <= 0) return a;
  return static_cast<float>(a + Particle_RandomReal(1) * (b - a));
}

// A channel of a random colour: the draw truncated, its low 8 bits. The
// bounds are any 32-bit values a script gave, so the draw goes through a
// 64-bit integer: past 2^31 it would not fit an int.
uint8_t DrawChannel(uint32_t lo, uint32_t hi) {
  // Truncation comes before the mask: a draw of 300.7 becomes 300, and its low 8 bits are 44.
  return static_cast<uint8_t>(static_cast<int64_t>(Uniform(static_cast<float>(lo), static_cast<float>(hi))) & 0xFF);
}

// A life drawn between the type's bounds. Near the top of the int range the
// float draw rounds up to 2^31, which no int holds: it stays at the limit.
int32_t DrawLife(int32_t lo, int32_t hi) {
  const double drawn = Uniform(static_cast<float>(lo), static_cast<float>(hi));
  // The clamp has to come before the cast, because converting an out-of-range double to int32_t is
  // undefined. The cast drops the fraction, so a draw of 10.7 gives a life of 10.
  return static_cast<int32_t>(std::clamp(drawn, double{INT32_MIN}, double{INT32_MAX}));
}

}  // namespace

void Particle_SetRandomSource(ParticleRandomReal real, ParticleRandomInt integer) {
  g_randomReal = real;
  g_randomInt = integer;
}
double Particle_RandomReal(double x) { return g_randomReal != nullptr ? g_randomReal(x) : Random_Real(x); }
int32_t Particle_RandomInt(int32_t n) { return g_randomInt != nullptr ? g_randomInt(n) : Random_Int(n); }

void Particle_SetHooks(const ParticleHooks& hooks) { g_hooks = hooks; }
const ParticleHooks& Particle_Hooks() { return g_hooks; }

// ---------------------------------------------------------------------------
// Type table
// ---------------------------------------------------------------------------

int32_t ParticleType_Create() {
  // Takes the lowest null slot before growing the table, so the index of a destroyed type is
  // handed out again. Live particles that still store that index then follow the new type.
  size_t slot = 0;
  while (slot < g_types.size() && g_types[slot] != nullptr) ++slot;
  if (slot == g_types.size()) g_types.push_back(nullptr);
  g_types[slot] = new ParticleType();
  // A new type starts zero-filled: the fields the reset keeps start at 0.
  for (int i = 3; i < 6; ++i) g_types[slot]->colour[i] = 0;
  g_types[slot]->additive = false;
  ParticleType_Reset(static_cast<int32_t>(slot));
  return static_cast<int32_t>(slot);
}

ParticleType* ParticleType_Get(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= g_types.size()) return nullptr;
  return g_types[index];
}

// The pointer is good only until the table next grows or is cleared, since either can move or free
// the vector's storage.
ParticleType* const* ParticleType_Slots() { return g_types.data(); }

bool ParticleType_Exists(int32_t index) { return ParticleType_Get(index) != nullptr; }

void ParticleType_Reset(int32_t index) {
  ParticleType* t = ParticleType_Get(index);
  if (t == nullptr) return;
  // The last three colour entries and the additive flag survive a reset, so they are saved before
  // the whole record is overwritten with its defaults and put back afterwards.
  const uint32_t keep[3] = {t->colour[3], t->colour[4], t->colour[5]};
  const bool additive = t->additive;
  *t = ParticleType{};
  for (int i = 0; i < 3; ++i) t->colour[3 + i] = keep[i];
  t->additive = additive;
}

void ParticleType_Destroy(int32_t index) {
  if (!ParticleType_Exists(index)) return;
  delete g_types[index];
  // The slot is nulled rather than erased, because erasing would shift later types away from the
  // indices that particles and scripts hold. Particles of the destroyed type keep ageing and die
  // without a death spawn, but the motion and look passes skip them.
  g_types[index] = nullptr;
}

void ParticleType_DestroyAll() {
  for (ParticleType* t : g_types) delete t;
  g_types.clear();
  g_types.shrink_to_fit();
}

int32_t ParticleType_Count() { return static_cast<int32_t>(g_types.size()); }

// With no live type, maxIndex keeps its default of -1. The size counts null slots too, so live can
// be smaller: slots of type, null, type, null give live 2, maxIndex 2, size 4.
ParticleTableStats ParticleType_Stats() {
  ParticleTableStats s;
  s.size = ParticleType_Count();
  for (int32_t i = 0; i < s.size; ++i) {
    if (g_types[i] == nullptr) continue;
    ++s.live;
    s.maxIndex = i;
  }
  return s;
}

// ---------------------------------------------------------------------------
// Particles
// ---------------------------------------------------------------------------

uint32_t Particle_Colour(Particle& p) {
  const uint32_t* c = p.colourParams;
  // Birth is recognised by an age of 0, so calling this again before the particle has aged makes
  // the random modes draw once more. The life test also keeps the division below from dividing by
  // zero.
  if (p.age <= 0 || p.life <= 0) {
    switch (p.colourMode) {
      case 3: {
        const uint32_t r = DrawChannel(c[0], c[1]);
        const uint32_t g = DrawChannel(c[2], c[3]);
        const uint32_t b = DrawChannel(c[4], c[5]);
        // Red sits in the low byte, then green, then blue: 255, 128, 0 packs to 255 + 128 * 256 =
        // 33023.
        return r + g * 256 + b * 65536;
      }
      case 4: {
        const float h = DrawChannel(c[0], c[1]);
        const float s = DrawChannel(c[2], c[3]);
        const float v = DrawChannel(c[4], c[5]);
        return ColourHSV_ToRGB(ColourHSV_Init(h, s, v));
      }
      case 5:
        return Colour_Merge(c[0], c[1], static_cast<float>(Particle_RandomReal(1)));
      default:
        return c[0];
    }
  }
  const float t = static_cast<float>(p.age) / static_cast<float>(p.life);
  switch (p.colourMode) {
    case 0:
      return c[0];
    case 1:
      return Colour_Merge(c[0], c[1], std::min(1.0f, t));
    case 2: {
      // The life is split into two halves, each with its own blend. At a quarter of the life u is
      // 0.5, between the first and second colours; at three quarters u is 1.5, which blends the
      // second and third with weight 0.5.
      const float u = std::min(2.0f, 2 * t);
      return u < 1 ? Colour_Merge(c[0], c[1], u) : Colour_Merge(c[1], c[2], u - 1);
    }
    default:
      return p.colour;  // the random modes keep their birth colour
  }
}

int64_t Particle_Create(ParticleSystem* ps, ParticleEmitter* em, float x, float y, int32_t type, int64_t n,
                        bool useColour, uint32_t colour) {
  const ParticleType* t = ParticleType_Get(type);
  if (em == nullptr || t == nullptr || n <= 0) return 0;
  // Computed in 64 bits so that a huge n is compared and cut down before it is ever added to the
  // 32-bit count.
  const int64_t room = kParticleEmitterMax - em->count;
  if (n > room) {
    DebugConsole_Output("particles: an emitter holds at most %lld particles; %lld not created\n",
                        static_cast<long long>(kParticleEmitterMax), static_cast<long long>(n - std::max<int64_t>(room, 0)));
    n = room;
    if (n <= 0) return 0;
  }
  // Growth happens once, before the loop, so the reference taken to each record stays valid while
  // the batch is filled. The size never passes kParticleEmitterMax.
  if (static_cast<int64_t>(em->particles.size()) <= em->count + n)
    em->particles.resize(static_cast<size_t>(std::min<int64_t>(em->count + n + kParticleGrowMargin, kParticleEmitterMax)));
  // In global space new particles are turned by the rotation held in the system's matrix, in
  // degrees. An identity matrix gives atan2(0, 1) = 0, so no turn.
  const float rotation = ps != nullptr && ps->globalSpace
                             ? static_cast<float>(std::atan2(ps->matrix[4], ps->matrix[0]) * 57.2957763671875)
                             : 0.0f;
  for (int64_t i = 0; i < n; ++i) {
    // The slot may hold a dead particle's record, so the loop sets every field. A field added to
    // Particle must be set here as well, or it would keep its old value.
    Particle& p = em->particles[em->count];
    p.x = p.xPrev = x;
    p.y = p.yPrev = y;
    p.alive = true;
    p.type = type;
    p.speed = Uniform(t->speedMin, t->speedMax);
    p.direction = Uniform(t->dirMin, t->dirMax);
    p.angle = Uniform(t->angMin, t->angMax);
    p.life = DrawLife(t->lifeMin, t->lifeMax);
    p.age = 0;
    p.colourMode = t->colourMode;
    for (int k = 0; k < 6; ++k) p.colourParams[k] = t->colour[k];
    // Must follow the age, life, mode and parameters above, since Particle_Colour reads all of
    // them and makes the random modes' only birth draw from them.
    p.colour = Particle_Colour(p);
    p.alpha = t->alpha[0];
    // One draw serves both axes, so width and height vary together: with 0.5, widths 1 to 3 and
    // heights 2 to 6 give 2 by 4.
    const float r = static_cast<float>(Particle_RandomReal(1));
    p.xSize = t->sizeXMin + (t->sizeXMax - t->sizeXMin) * r;
    p.ySize = t->sizeYMin + (t->sizeYMax - t->sizeYMin) * r;
    p.startImage = t->random ? Particle_RandomInt(10000) : t->subimage;
    p.image = static_cast<float>(p.startImage);
    p.direction += rotation;
    p.seed = Particle_RandomInt(100000);
    // The forced colour is applied after the type's own colour was drawn, so the sequence of
    // random numbers is the same with or without it. Mode 0 then makes later colour updates return
    // this value.
    if (useColour) {
      p.colourMode = 0;
      p.colourParams[0] = colour;
      p.colour = colour;
    }
    ++em->count;
  }
  return n;
}

namespace {

// How many particles a spawn number asks for: -k spawns one with chance 1/k.
int64_t SpawnCount(int32_t number) {
  if (number < 0) {
    // Negating as a double keeps the lowest int from overflowing. For -4 the draw lies in [0, 4)
    // and truncates to 0 one time in four.
    const double k = -static_cast<double>(number);
    return static_cast<int64_t>(Particle_RandomReal(1) * k) == 0 ? 1 : 0;
  }
  return number;
}

}  // namespace

// Ages the particles, marks the expired ones dead, runs their spawns, then closes the gaps.
// Spawned particles are appended and the loop rereads the count, so they are aged in this same
// pass and may spawn or die in it.
void Particle_StepLife(ParticleSystem* ps, ParticleEmitter* em) {
  int64_t spawned = 0;
  bool reported = false;
  auto spawn = [&](const Particle& p, int32_t type, int32_t number) {
    const int64_t want = SpawnCount(number);
    if (want <= 0) return;
    if (spawned >= kParticleSpawnPassMax) {
      if (!reported)
        DebugConsole_Output("particles: one emitter's spawns stopped after %lld particles in one step\n",
                            static_cast<long long>(kParticleSpawnPassMax));
      reported = true;
      return;
    }
    const int64_t n = std::min(want, kParticleSpawnPassMax - spawned);
    spawned += Particle_Create(ps, em, p.x, p.y, type, n, false, 0);
    // A request that had to be cut short closes the budget for the rest of the pass, even if
    // Particle_Create made fewer than asked. With 65000 already spawned, a request for 1000 is cut
    // to 536.
    if (n < want) spawned = kParticleSpawnPassMax;
  };
  for (int32_t i = 0; i < em->count; ++i) {
    // A spawn may grow the array: read the record afresh after it.
    em->particles[i].age += 1;
    // A copy, not a reference: the spawn below may reallocate the array while still reading this
    // particle's position.
    const Particle p = em->particles[i];
    const ParticleType* t = ParticleType_Get(p.type);
    // The age was raised first, so a life of 0 or 1 ends on the particle's first pass. A dying
    // particle makes its death spawn but no step spawn.
    if (p.age >= p.life) {
      em->particles[i].alive = false;
      if (t != nullptr) spawn(p, t->deathType, t->deathNumber);
      continue;
    }
    if (t == nullptr || t->stepNumber == 0) continue;
    if (t->stepType == p.type) {
      Error_Raise("Error: a particle cannot spawn another of the same type");
      continue;
    }
    spawn(p, t->stepType, t->stepNumber);
  }
  // Removal waits until all spawning is done, because moving records earlier would upset the index
  // of the loop above. Survivors slide down in order, which keeps the oldest first: alive, dead,
  // alive, alive becomes three records. The vector itself does not shrink.
  int32_t live = 0;
  for (int32_t i = 0; i < em->count; ++i) {
    if (!em->particles[i].alive) continue;
    if (live != i) em->particles[live] = em->particles[i];
    ++live;
  }
  em->count = live;
}

void Particle_StepMotion(ParticleSystem*, ParticleEmitter* em) {
  for (int32_t i = 0; i < em->count; ++i) {
    Particle& p = em->particles[i];
    const ParticleType* t = ParticleType_Get(p.type);
    if (t == nullptr) continue;
    p.xPrev = p.x;
    p.yPrev = p.y;
    p.speed += t->speedIncr;
    // Without this floor a negative increment would end up driving the particle backwards instead
    // of stopping it.
    if (p.speed < 0) p.speed = 0;
    p.direction += t->dirIncr;
    p.angle += t->angIncr;
    if (t->gravAmount != 0) {
      // Directions are degrees counted anticlockwise while y grows downwards, hence the negated
      // sines. Gravity is added to the velocity as a vector, and the sum is turned back into a
      // direction and speed that the next step starts from.
      const double d = p.direction * kPi / 180, g = t->gravDir * kPi / 180;
      const double vx = std::cos(d) * p.speed + std::cos(g) * t->gravAmount;
      const double vy = -std::sin(d) * p.speed - std::sin(g) * t->gravAmount;
      double dir = p.direction;
      if (vx != 0) {
        const double a = std::atan2(vy, vx) * 180 / kPi;
        // Flips the sign of atan2's result to match that convention: vx = 1, vy = 1 points down
        // and right, a is 45 and the direction becomes 315. When both components are zero the old
        // direction stays.
        dir = a <= 0 ? -a : 360 - a;
      } else if (vy > 0) {
        dir = 270;
      } else if (vy < 0) {
        dir = 90;
      }
      // Wraps into one turn, for negative values too: -30 / 360 floors to -1, which gives 330.
      dir -= std::floor(dir / 360) * 360;
      p.direction = static_cast<float>(dir);
      p.speed = static_cast<float>(std::sqrt(vx * vx + vy * vy));
    }
    // The wiggle bends only this step's movement and is not written back, so it does not build up.
    // The seed shifts the phase so that particles born together do not sway in unison; with
    // periods of 24 and 20 the combined pattern repeats every 120 steps.
    const double w = (p.direction + Particle_Tri(p.age + 3 * p.seed, 24) * t->dirWiggle) * kPi / 180;
    const double s = p.speed + Particle_Tri(p.age + 4 * p.seed, 20) * t->speedWiggle;
    p.x += static_cast<float>(std::cos(w) * s);
    p.y -= static_cast<float>(std::sin(w) * s);
  }
}

void Particle_StepLook(ParticleSystem*, ParticleEmitter* em) {
  for (int32_t i = 0; i < em->count; ++i) {
    Particle& p = em->particles[i];
    const ParticleType* t = ParticleType_Get(p.type);
    if (t == nullptr) continue;
    // Sizes stop at 0, since a shrinking particle would otherwise turn negative.
    p.xSize = std::max(0.0f, p.xSize + t->sizeXIncr);
    p.ySize = std::max(0.0f, p.ySize + t->sizeYIncr);
    p.colour = Particle_Colour(p);
    const float u = p.life > 0 ? 2.0f * static_cast<float>(p.age) / static_cast<float>(p.life) : 1.0f;
    // Alpha runs from birth to mid-life to death over u = 0, 1, 2. At age 25 of 100, u is 0.5 and
    // gives the mean of the first two values; at age 75, u is 1.5 and gives the mean of the last
    // two.
    p.alpha = u < 1 ? (1 - u) * t->alpha[0] + u * t->alpha[1] : (u - 1) * t->alpha[2] + (2 - u) * t->alpha[1];
    if (t->sprite < 0 || !Sprite_Exists(t->sprite)) continue;
    CSprite* sprite = Sprite_Get(t->sprite);
    const int32_t frames = sprite != nullptr ? sprite->m_numFrames : 0;
    if (frames <= 0) continue;
    if (!t->animate) {
      p.image = static_cast<float>(p.startImage);
    } else if (t->stretch) {
      // Spreads the frames over the whole life: 4 frames at age 50 of 100 add 2 to the start
      // image. The result is not wrapped to the frame count here, and neither is the one-per-step
      // advance below.
      p.image = static_cast<float>(p.startImage) +
                static_cast<float>(p.age) * static_cast<float>(frames) / static_cast<float>(std::max(1, p.life));
    } else {
      p.image += 1;
    }
  }
}
