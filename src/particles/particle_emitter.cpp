// Emitters: creation and destruction within a system, spawning in a region
// with its shapes and distributions, the count rules and the delay and
// interval schedule.
#include <cmath>

#include "core/error.h"
#include "particles/particle_asset.h"
#include "particles/particles.h"

namespace {

// Counts emitters whose exists flag is set, over all systems: Create adds one, Destroy and
// NoteFreed take one away.
int32_t g_liveEmitters = 0;

// Gives the slot whether or not its emitter still exists; callers that need a live one go through
// ParticleEmitter_Get.
ParticleEmitter* Slot(int32_t system, int32_t emitter) {
  ParticleSystem* ps = ParticleSystem_Get(system);
  if (ps == nullptr || emitter < 0 || static_cast<size_t>(emitter) >= ps->emitters.size()) return nullptr;
  return ps->emitters[emitter];
}

// Puts back the settings only. The exists flag, the particles and their count are left alone, so a
// reset emitter keeps what it has already spawned.
void ResetSettings(ParticleEmitter* em) {
  em->retiring = false;
  em->name.clear();
  em->enabled = true;
  em->mode = -1;
  em->number = 0;
  em->relative = false;
  em->delayMin = em->delayMax = em->delayRemaining = 0;
  em->delayUnit = 1;
  em->intervalMin = em->intervalMax = em->intervalRemaining = 0;
  em->intervalUnit = 1;
  em->xMin = em->xMax = em->yMin = em->yMax = 0;
  em->distribution = 0;
  em->shape = 0;
  em->type = 0;
}

// The elapsed time a unit counts down by in one update.
double Elapsed(int32_t unit) {
  // Unit 1 counts updates, other units count seconds. Without a frameSeconds hook the seconds
  // never advance, so such a delay never runs out.
  if (unit == 1) return 1;
  const ParticleHooks& h = Particle_Hooks();
  return h.frameSeconds != nullptr ? static_cast<float>(h.frameSeconds()) : 0.0;
}

}  // namespace

int32_t ParticleEmitter_LiveCount() { return g_liveEmitters; }
// Destroy lowers the count itself, so calling this for an emitter already destroyed would count it
// twice.
void ParticleEmitter_NoteFreed() { --g_liveEmitters; }

// Truncates toward zero, so 2.7 gives 2 and -2.7 gives -2. The limits are tested before the cast
// because converting an out-of-range double to an integer is undefined; NaN and infinity give 0.
int64_t Particle_CountFromReal(double n) {
  if (!std::isfinite(n)) return 0;
  if (n >= static_cast<double>(kParticleEmitterMax)) return kParticleEmitterMax;
  if (n <= -static_cast<double>(kParticleEmitterMax)) return -kParticleEmitterMax;
  return static_cast<int64_t>(n);
}

// Reuses the lowest free slot before growing the list, so an index can come back for a new
// emitter. A retiring slot is passed over because particles of its destroyed emitter may still
// live in it.
int32_t ParticleEmitter_Create(int32_t system) {
  ParticleSystem* ps = ParticleSystem_Get(system);
  if (ps == nullptr) return -1;
  size_t slot = 0;
  while (slot < ps->emitters.size() && (ps->emitters[slot]->exists || ps->emitters[slot]->retiring)) ++slot;
  if (slot == ps->emitters.size()) ps->emitters.push_back(new ParticleEmitter());
  ParticleEmitter* em = ps->emitters[slot];
  em->exists = true;
  ResetSettings(em);
  ++g_liveEmitters;
  return static_cast<int32_t>(slot);
}

ParticleEmitter* ParticleEmitter_Get(int32_t system, int32_t emitter) {
  ParticleEmitter* em = Slot(system, emitter);
  return em != nullptr && em->exists ? em : nullptr;
}

bool ParticleEmitter_Exists(int32_t system, int32_t emitter) { return ParticleEmitter_Get(system, emitter) != nullptr; }

void ParticleEmitter_Reset(int32_t system, int32_t emitter) {
  if (ParticleEmitter* em = ParticleEmitter_Get(system, emitter)) ResetSettings(em);
}

// Only marks the slot: its particles stay, and retiring holds it back from Create until Schedule
// finds the count at zero. A second call does nothing, since Get no longer returns the emitter.
void ParticleEmitter_Destroy(int32_t system, int32_t emitter) {
  ParticleEmitter* em = ParticleEmitter_Get(system, emitter);
  if (em == nullptr) return;
  em->name.clear();
  em->exists = false;
  em->retiring = true;
  --g_liveEmitters;
}

void ParticleEmitter_DestroyAll(int32_t system) {
  ParticleSystem* ps = ParticleSystem_Get(system);
  if (ps == nullptr) return;
  // Slots are never removed from the list, so indexes stay valid during the loop; those without a
  // live emitter are skipped by Destroy.
  for (int32_t i = static_cast<int32_t>(ps->emitters.size()) - 1; i >= 0; --i) ParticleEmitter_Destroy(system, i);
}

void ParticleEmitter_SetEnabled(int32_t system, int32_t emitter, bool on) {
  if (ParticleEmitter* em = ParticleEmitter_Get(system, emitter)) em->enabled = on;
}

void ParticleEmitter_SetRelative(int32_t system, int32_t emitter, bool on) {
  if (ParticleEmitter* em = ParticleEmitter_Get(system, emitter)) em->relative = on;
}

// The bounds are stored as given, without sorting. Width and height are later taken as max minus
// min and may be negative.
void ParticleEmitter_SetRegion(int32_t system, int32_t emitter, float xmin, float xmax, float ymin, float ymax,
                               int32_t shape, int32_t distribution) {
  ParticleEmitter* em = ParticleEmitter_Get(system, emitter);
  if (em == nullptr) return;
  em->xMin = xmin;
  em->xMax = xmax;
  em->yMin = ymin;
  em->yMax = ymax;
  em->shape = shape;
  em->distribution = distribution;
}

// Accepts the ends in either order: 10 and 4 in unit 1 give 4 plus a random integer drawn with 6.
// Equal ends or an infinite range return the lower end without drawing a number.
double ParticleEmitter_Roll(double min, double max, int32_t unit) {
  const double lo = std::min(min, max);
  const double range = std::fabs(max - min);
  if (range == 0 || !std::isfinite(range)) return lo;
  if (unit == 1) {
    // Capped at the largest int32 so the cast stays defined. The fraction of the range is dropped,
    // as unit 1 counts whole updates.
    const double whole = std::min(range, 2147483647.0);
    return lo + Particle_RandomInt(static_cast<int32_t>(whole));
  }
  return lo + Particle_RandomReal(range);
}

void ParticleEmitter_SetDelay(int32_t system, int32_t emitter, double min, double max, int32_t unit) {
  ParticleEmitter* em = ParticleEmitter_Get(system, emitter);
  if (em == nullptr) return;
  em->delayMin = min;
  em->delayMax = max;
  em->delayUnit = unit;
  // Rolled at once, so setting a delay again restarts the countdown.
  em->delayRemaining = ParticleEmitter_Roll(min, max, unit);
}

void ParticleEmitter_SetInterval(int32_t system, int32_t emitter, double min, double max, int32_t unit) {
  ParticleEmitter* em = ParticleEmitter_Get(system, emitter);
  if (em == nullptr) return;
  em->intervalMin = min;
  em->intervalMax = max;
  em->intervalUnit = unit;
  em->intervalRemaining = ParticleEmitter_Roll(min, max, unit);
}

// Stores the type and number without spawning; Schedule reads them each time a delay or interval
// runs out. Fractions and negative numbers keep the meaning SpawnInRegion gives them.
void ParticleEmitter_SetStream(int32_t system, int32_t emitter, int32_t type, double number) {
  ParticleSystem* ps = ParticleSystem_Get(system);
  if (ps == nullptr) {
    DebugConsole_Output("part_emitter_stream :: particle system does not exist!");
    return;
  }
  ParticleEmitter* em = Slot(system, emitter);
  if (em == nullptr) {
    DebugConsole_Output("part_emitter_stream :: specified emitter does not exist");
    return;
  }
  em->number = static_cast<float>(number);
  em->type = type;
}

// Spawns right away from the emitter's region, outside the delay and interval schedule. The type
// and number passed here are not stored, so a running stream is unaffected.
void ParticleEmitter_Burst(int32_t system, int32_t emitter, int32_t type, double number) {
  ParticleEmitter* em = ParticleEmitter_Get(system, emitter);
  if (em == nullptr || !em->enabled) return;
  ParticleEmitter_SpawnInRegion(ParticleSystem_Get(system), em, em->xMin, em->yMin, em->xMax - em->xMin,
                                em->yMax - em->yMin, em->shape, em->distribution, type, number);
}

// Distribution 1 favours the middle of the range, 2 favours both ends, and any other value is
// even. An empty or reversed range returns a.
double Particle_RandomInRange(double a, double b, int32_t distribution) {
  if (b - a <= 0) return a;
  if (distribution == 1 || distribution == 2) {
    double x = 0;
    // Rejection sampling of a bell curve: x is drawn evenly between -3 and 3 and kept with a
    // chance equal to the curve's height there, so values near 0 survive most often.
    for (;;) {
      x = (Particle_RandomReal(1) - 0.5) * 6;
      const double y = std::exp(-x * x * 0.5);
      const double r = Particle_RandomReal(1);
      if (y > r) break;
    }
    // Both cases map x to 0..6, which the next line scales to the range. Distribution 2 moves the
    // negative half up by 6, splitting the peak between the two ends: x = -0.6 gives 0.4 of the
    // range for 1 and 0.9 for 2.
    const double c = distribution == 1 ? x + 3 : (x < 0 ? x + 6 : x);
    return c * 0.16666667 * (b - a) + a;
  }
  return Particle_RandomReal(1) * (b - a) + a;
}

void ParticleEmitter_SpawnInRegion(ParticleSystem* ps, ParticleEmitter* em, float x, float y, float w, float h,
                                   int32_t shape, int32_t distribution, int32_t type, double number) {
  if (ps == nullptr || em == nullptr) return;
  // Relative emitters treat the number as a density over the region's area: 100 by 100 with a
  // number of 10 gives 3 particles.
  if (em->relative) number = static_cast<double>(w) * h * number * 0.00003;
  if (!std::isfinite(number)) return;
  // A negative number means odds, not an amount: -4 spawns a single particle, and only when the
  // random integer drawn with 4 is 0.
  if (number < 0) {
    const int64_t k = Particle_CountFromReal(-number);
    if (Particle_RandomInt(static_cast<int32_t>(k)) != 0) return;
    number = 1;
  }
  int64_t n = Particle_CountFromReal(number);
  // The fraction becomes a chance of one more particle: 2.3 gives 2, and a third about 30% of the
  // time, so the average over many bursts matches the number.
  const double f = number - std::floor(number);
  if (n < kParticleEmitterMax && f > 0 && Particle_RandomReal(1) <= f) ++n;
  if (n <= 0) return;
  // Cuts the burst to the room left in this emitter, so count plus n never passes the limit; a
  // full emitter spawns nothing.
  if (n > kParticleEmitterMax - em->count) {
    DebugConsole_Output("particles: an emitter holds at most %lld particles; %lld not created\n",
                        static_cast<long long>(kParticleEmitterMax),
                        static_cast<long long>(n - (kParticleEmitterMax - em->count)));
    n = kParticleEmitterMax - em->count;
    if (n <= 0) return;
  }
  // Makes room for the whole burst before the loop, with a margin that spares later bursts a
  // resize. The new size is never below the old one, so existing particles are not cut off.
  if (static_cast<int64_t>(em->particles.size()) <= em->count + n)
    em->particles.resize(static_cast<size_t>(std::min<int64_t>(em->count + n + kParticleGrowMargin, kParticleEmitterMax)));
  // The region is a corner and two edge vectors: (wx, wy) along its width and (hx, hy) along its
  // height. Any point is then the corner plus u1 and u2 times the edges.
  float x0 = x, y0 = y, wx = w, wy = 0, hx = 0, hy = h;
  // In global space the corner takes the draw offset and the full matrix, while the edges take
  // only its linear part, because a direction must not be translated. A rotated system thus gets a
  // rotated region.
  if (ps->globalSpace) {
    const float* m = ps->matrix;
    const float lx = x + ps->xDraw, ly = y + ps->yDraw;
    x0 = lx * m[0] + ly * m[4] + m[12];
    y0 = lx * m[1] + ly * m[5] + m[13];
    wx = w * m[0];
    wy = w * m[1];
    hx = h * m[4];
    hy = h * m[5];
  }
  for (int64_t i = 0; i < n; ++i) {
    double u1 = 0, u2 = 0;
    for (;;) {
      u1 = Particle_RandomInRange(0, 1, distribution);
      u2 = Particle_RandomInRange(0, 1, distribution);
      // With both coordinates near an end, particles would gather in the corners. Making one of
      // them even again, picked at random, spreads them along all four edges. Shape 3 is left out
      // because it uses only u1.
      if (distribution == 2 && shape != 3) {
        if (Particle_RandomReal(1) < 0.5)
          u1 = Particle_RandomReal(1);
        else
          u2 = Particle_RandomReal(1);
      }
      // Shape 1 is the ellipse filling the region and shape 2 the diamond. A point outside is
      // drawn again: (0.1, 0.1) gives 0.32 against 0.25 for the ellipse and 0.8 against 0.5 for
      // the diamond.
      if (shape == 1 && (u1 - 0.5) * (u1 - 0.5) + (u2 - 0.5) * (u2 - 0.5) > 0.25) continue;
      if (shape == 2 && std::fabs(u1 - 0.5) + std::fabs(u2 - 0.5) > 0.5) continue;
      break;
    }
    // Equal coordinates put every particle on the diagonal from the start corner to the opposite
    // one.
    if (shape == 3) u2 = u1;
    const float px = static_cast<float>(x0 + u1 * wx + u2 * hx);
    const float py = static_cast<float>(y0 + u1 * wy + u2 * hy);
    Particle_Create(ps, em, px, py, type, 1, false, 0);
  }
}

// One update of an emitter's timing. The delay runs first and ends in a burst; the interval starts
// counting on the next update. An interval of 3 in unit 1 bursts on every third update, and one of
// 0 on every update.
void ParticleEmitter_Schedule(ParticleSystem* ps, ParticleEmitter* em) {
  auto burst = [&] {
    // Destroyed or disabled emitters still count down but spawn nothing.
    if (em->exists && em->enabled)
      ParticleEmitter_SpawnInRegion(ps, em, em->xMin, em->yMin, em->xMax - em->xMin, em->yMax - em->yMin, em->shape,
                                    em->distribution, em->type, em->number);
  };
  if (em->delayRemaining > 0) {
    em->delayRemaining -= Elapsed(em->delayUnit);
    if (em->delayRemaining <= 0) burst();
    return;
  }
  // Mode 1 never repeats: its only scheduled burst is the one that ends the delay.
  if (em->mode != 1) {
    em->intervalRemaining -= Elapsed(em->intervalUnit);
    if (em->intervalRemaining <= 0) {
      burst();
      em->intervalRemaining = ParticleEmitter_Roll(em->intervalMin, em->intervalMax, em->intervalUnit);
    }
  }
  // Once the last particle is gone, a destroyed emitter's slot becomes free for Create to reuse.
  if (em->count == 0) em->retiring = false;
}

namespace {

// The system must exist, as the pointer is not tested here; CreateAt checks it first. An emitter
// created for lack of an enabled one has a number of 0, so its own schedule spawns nothing.
ParticleEmitter* FirstUsable(int32_t system) {
  ParticleSystem* ps = ParticleSystem_Get(system);
  for (ParticleEmitter* em : ps->emitters)
    if (em->enabled && em->exists) return em;
  const int32_t e = ParticleEmitter_Create(system);
  return ps->emitters[e];
}

void CreateAt(const char* name, int32_t system, float x, float y, int32_t type, bool useColour, uint32_t colour,
              double n) {
  ParticleSystem* ps = ParticleSystem_Get(system);
  if (ps == nullptr) {
    DebugConsole_Output("%s :: particle system does not exist!", name);
    return;
  }
  if (!ParticleType_Exists(type)) {
    DebugConsole_Output("%s :: particle type does not exist!", name);
    return;
  }
  // The count is truncated here, without the fractional chance or the negative odds that
  // SpawnInRegion applies.
  Particle_Create(ps, FirstUsable(system), x, y, type, Particle_CountFromReal(n), useColour, colour);
}

}  // namespace

void Particles_CreateAt(int32_t system, float x, float y, int32_t type, double n) {
  CreateAt("part_particles_create", system, x, y, type, false, 0, n);
}

void Particles_CreateColouredAt(int32_t system, float x, float y, int32_t type, uint32_t colour, double n) {
  CreateAt("part_particles_create", system, x, y, type, true, colour, n);
}

void Particles_BurstAsset(int32_t system, float x, float y, int32_t asset) {
  ParticleSystem* ps = ParticleSystem_Get(system);
  if (ps == nullptr) {
    DebugConsole_Output("part_particles_burst :: particle system does not exist!");
    return;
  }
  const ParticleSystemAsset* a = ParticleSystemAsset_Get(asset);
  if (a == nullptr) {
    DebugConsole_Output("part_particles_burst :: particle system asset does not exist!");
    return;
  }
  // Collects one target emitter per asset emitter, the enabled ones in slot order and then new
  // ones, so listed[k] below stays within range.
  std::vector<int32_t> listed;
  for (size_t i = 0; i < ps->emitters.size(); ++i)
    if (ps->emitters[i]->enabled && ps->emitters[i]->exists) listed.push_back(static_cast<int32_t>(i));
  while (listed.size() < a->emitters.size()) listed.push_back(ParticleEmitter_Create(system));
  size_t k = 0;
  // Asset emitters are walked from last to first while targets go forward: with three, the third
  // template spawns into the first target. A skipped template still uses up its target, as k
  // advances in the loop header.
  for (size_t j = a->emitters.size(); j-- > 0; ++k) {
    const ParticleEmitter* t = ParticleTemplate_Get(a->emitters[j]);
    if (t == nullptr || !t->enabled) continue;
    // Region, shape, type and number come from the template, moved by x and y; the target emitter
    // only holds the particles and its own stored settings do not change.
    ParticleEmitter_SpawnInRegion(ps, ps->emitters[listed[k]], t->xMin + x, t->yMin + y, t->xMax - t->xMin,
                                  t->yMax - t->yMin, t->shape, t->distribution, t->type, t->number);
  }
}
