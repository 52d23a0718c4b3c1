// Effects: ready-made particle bursts (explosion, ring, firework, smoke, rain,
// snow, ...) built from two shared systems, one system per asking layer and 35
// particle types reconfigured on every call.
#include <cmath>
#include <unordered_map>

#include "core/arg_getters.h"
#include "core/error.h"
#include "particles/particle_builtins.h"
#include "particles/particles.h"
#include "rooms/room.h"

namespace {

// Handles of the two shared systems, -1 until Effect_EnsureSystems makes them. Every effect
// built-in ends in Effect_Create, which picks a slot of g_types, rewrites that type for the wanted
// size and speed, and creates particles from it at once.
int32_t g_below = -1, g_above = -1;
int32_t g_types[35];
// While this is false the zeros in g_types are not handles. Without the flag, an existing type 0
// would be taken for an effect type and overwritten.
bool g_typesMade = false;
// Each layer's effect system, by layer id.
std::unordered_map<int32_t, int32_t> g_layerSystems;

// The first type index of a kind (kind 0 holds six types, kinds 1..9 three,
// kinds 10 and 11 one).
int32_t FirstType(int32_t kind) { return kind == 0 ? 0 : (kind <= 9 ? 6 + (kind - 1) * 3 : 33 + (kind - 10)); }

// Sizes other than 0 and 2 are medium.
int32_t SizeSlot(int32_t size) { return size == 0 ? 0 : (size == 2 ? 2 : 1); }

// Turns a life counted at 30 steps per second into steps at the current rate: with f = 0.5 a life
// of 15 becomes 30. Speeds are multiplied by the same factor, so distance covered stays about the
// same.
int32_t L(double a, double f) { return static_cast<int32_t>(std::nearbyint(a / f)); }

// Both axes get the same numbers, and the wiggle is zeroed because the type is reused and may hold
// other settings.
void SetSize(ParticleType& t, float a, float b, float c) {
  t.sizeXMin = t.sizeYMin = a;
  t.sizeXMax = t.sizeYMax = b;
  t.sizeXIncr = t.sizeYIncr = c;
  t.sizeXWiggle = t.sizeYWiggle = 0;
}
void SetSpeed(ParticleType& t, float a, float b) {
  t.speedMin = a, t.speedMax = b, t.speedIncr = 0, t.speedWiggle = 0;
}
void SetLife(ParticleType& t, int32_t a, int32_t b) { t.lifeMin = a, t.lifeMax = b; }
void AnyOrientation(ParticleType& t) {
  t.angMin = 0, t.angMax = 360, t.angIncr = 0, t.angWiggle = 0, t.angRelative = false;
}
void AnyDirection(ParticleType& t) { t.dirMin = 0, t.dirMax = 360, t.dirIncr = 0, t.dirWiggle = 0; }
// A straight fade with the mean in the middle: 0.6 to 0 gives 0.6, 0.3, 0.
void Alpha2(ParticleType& t, float a, float b) { t.alpha[0] = a, t.alpha[1] = (a + b) / 2, t.alpha[2] = b; }

}  // namespace

int32_t Effect_BelowSystem() { return g_below; }
int32_t Effect_AboveSystem() { return g_above; }

// Lookup only, it makes nothing. An entry stays in the map until it is replaced or reset, so the
// id returned may belong to a system that has since been destroyed.
int32_t Effect_LayerSystem(int32_t layerId) {
  auto it = g_layerSystems.find(layerId);
  return it != g_layerSystems.end() ? it->second : -1;
}

// Only the handles are forgotten here; no system or type is destroyed. The next effect call then
// makes new ones.
void Effect_ResetAll() {
  g_below = g_above = -1;
  g_typesMade = false;
  g_layerSystems.clear();
}

double Effect_SpeedFactor() {
  const ParticleHooks& h = Particle_Hooks();
  const int32_t s = h.gameSpeed != nullptr ? static_cast<int32_t>(h.gameSpeed()) : 30;
  const int32_t m = h.framesLastSecond != nullptr ? h.framesLastSecond() : 30;
  // Games at 30 steps per second or slower need no scaling. The test on m also keeps a zero frame
  // count out of the divisions below.
  if (s <= 30 || m <= 30) return 1;
  // Close to the target speed, the target sets the factor; when the game lags by a fifth or more,
  // the measured rate does. A target of 60 with 60 measured gives 30 / 60 = 0.5; with 40 measured
  // the ratio is 1.5, so 30 / 40 = 0.75.
  return static_cast<double>(s) / m < 1.2 ? 30.0 / s : 30.0 / m;
}

void Effect_EnsureSystems() {
  if (!ParticleSystem_Exists(g_below)) {
    g_below = ParticleSystem_CreateOnLayer(-1, true, -1);
    ParticleSystem_SetDepth(g_below, 50);
  }
  if (!ParticleSystem_Exists(g_above)) {
    g_above = ParticleSystem_CreateOnLayer(-1, true, -1);
    ParticleSystem_SetDepth(g_above, -15000);
  }
  // Types may have been destroyed by a game end or by script.
  bool all = g_typesMade;
  // Starting from g_typesMade skips the loop before the first creation. A single missing type is
  // enough to have all 35 slots filled anew.
  for (int32_t i = 0; all && i < 35; ++i) all = ParticleType_Exists(g_types[i]);
  if (!all) {
    for (int32_t& t : g_types) t = ParticleType_Create();
    g_typesMade = true;
  }
}

// The system must be chosen by the caller. An unknown kind creates no particles, but the shared
// systems and types are made before that test.
void Effect_Create(int32_t system, int32_t kind, float x, float y, int32_t size, uint32_t colour) {
  Effect_EnsureSystems();
  if (kind < 0 || kind > 11) return;
  const double f = Effect_SpeedFactor();
  const float ff = static_cast<float>(f);
  const int32_t s = SizeSlot(size);
  // Dereferenced without a null test: this relies on Effect_EnsureSystems having just confirmed or
  // made all the types. Kind 3 with offset 1, for example, is slot 12 + 1 = 13.
  auto type = [&](int32_t offset) -> ParticleType& { return *ParticleType_Get(g_types[FirstType(kind) + offset]); };
  auto index = [&](int32_t offset) { return g_types[FirstType(kind) + offset]; };
  auto make = [&](int32_t offset, float px, float py, double n, uint32_t c) {
    Particles_CreateColouredAt(system, px, py, index(offset), c, n);
  };
  switch (kind) {
    case 0: {
      // Kind 0 uses a pair of types per size, so size slot 2 takes offsets 4 and 5: the first for
      // the flying pieces, the second for one still puff.
      ParticleType& a = type(s * 2);
      ParticleType& b = type(s * 2 + 1);
      static const float kA[3][3] = {{0.05f, 2, -0.1f}, {0.1f, 4, -0.18f}, {0.2f, 7, -0.2f}};
      static const float kSize[3] = {0.1f, 0.3f, 0.4f};
      static const int32_t kLife[3][2] = {{10, 15}, {12, 17}, {15, 20}};
      static const float kB[3] = {0.1f, 0.2f, 0.4f};
      static const int32_t kLifeB[3] = {15, 17, 20};
      for (ParticleType* t : {&a, &b}) {
        t->shape = 10;
        t->sprite = -1;
        AnyOrientation(*t);
      }
      SetSize(a, kSize[s], kSize[s], kA[s][0] * ff);
      a.speedMin = a.speedMax = kA[s][1] * ff, a.speedIncr = kA[s][2] * ff, a.speedWiggle = 0;
      SetLife(a, L(kLife[s][0], f), L(kLife[s][1], f));
      AnyDirection(a);
      Alpha2(a, 0.6f, 0);
      SetSize(b, kSize[s], kSize[s], kB[s] * ff);
      SetLife(b, L(kLifeB[s], f), L(kLifeB[s], f));
      Alpha2(b, 0.8f, 0);
      make(s * 2, x, y, 20, colour);
      // The single particle of the second type is drawn in colour 0, not in the caller's colour.
      make(s * 2 + 1, x, y, 1, 0);
      break;
    }
    case 1:
    case 2: {
      ParticleType& t = type(s);
      // Rows are the kind (1 or 2), columns the size slot. The size starts at 0, so this growth is
      // all that makes the ring visible.
      static const float kIncr[2][3] = {{0.15f, 0.25f, 0.4f}, {0.2f, 0.35f, 0.6f}};
      static const int32_t kLife[3][2] = {{10, 12}, {13, 15}, {18, 20}};
      t.shape = 6, t.sprite = -1;
      SetSize(t, 0, 0, kIncr[kind - 1][s] * ff);
      SetLife(t, L(kLife[s][0], f), L(kLife[s][1], f));
      Alpha2(t, 1, 0);
      // Flattens kind 2 to half height. Kind 1 has its own three slots and is not affected.
      if (kind == 2) t.xScale = 1, t.yScale = 0.5f;
      make(s, x, y, 1, colour);
      break;
    }
    case 3: {
      // The middle slot serves all three sizes, so the size only changes the numbers written into
      // it, and each call overwrites what the previous one set.
      ParticleType& t = type(1);
      static const float kSpeed[3] = {3, 6, 8};
      static const int32_t kLife[3][2] = {{15, 25}, {20, 30}, {30, 40}};
      static const float kGrav[3] = {0.1f, 0.15f, 0.17f};
      static const int32_t kCount[3] = {75, 150, 250};
      t.shape = 8, t.sprite = -1;
      SetSize(t, 0.1f, 0.2f, 0);
      AnyDirection(t);
      Alpha2(t, 1, 0.4f);
      t.gravDir = 270;
      SetSpeed(t, 0.5f * ff, kSpeed[s] * ff);
      SetLife(t, L(kLife[s][0], f), L(kLife[s][1], f));
      t.gravAmount = kGrav[s] * ff;
      make(1, x, y, kCount[s], colour);
      break;
    }
    case 4:
    case 5: {
      ParticleType& t = type(s);
      static const float kSize[3][2] = {{0.2f, 0.4f}, {0.4f, 0.7f}, {0.4f, 1}};
      static const int32_t kLife[3] = {25, 30, 50};
      static const int32_t kCount[3] = {6, 11, 16};
      static const int32_t kR[3] = {5, 15, 30};
      static const float kSpeed[3][2] = {{3, 4}, {5, 6}, {6, 7}};
      t.shape = 10, t.sprite = -1;
      Alpha2(t, 0.4f, 0);
      SetSize(t, kSize[s][0], kSize[s][1], -0.01f * ff);
      SetLife(t, L(kLife[s], f), L(kLife[s], f));
      // Only kind 5 gets a direction and a speed, 90 being straight up. Kind 4 leaves both as the
      // type already has them.
      if (kind == 5) {
        t.dirMin = t.dirMax = 90, t.dirIncr = 0, t.dirWiggle = 0;
        SetSpeed(t, kSpeed[s][0] * ff, kSpeed[s][1] * ff);
      }
      const int32_t r = kR[s];
      for (int32_t i = 0; i < kCount[s]; ++i) {
        // Each particle is placed by itself inside a square around the point: for the medium size
        // r is 15, so the offset starts at -15 and the random part spans 30. The y draw comes
        // before the x draw; swapping them would change the positions a given random sequence
        // yields.
        const float py = y - r + Particle_RandomInt(2 * r);
        const float px = x - r + Particle_RandomInt(2 * r);
        make(s, px, py, 1, colour);
      }
      break;
    }
    case 6:
    case 7:
    case 8: {
      ParticleType& t = type(s);
      static const int32_t kShape[3] = {4, 9, 8};
      static const float kSize[3][2] = {{0.4f, 0.4f}, {0.75f, 0.75f}, {1.2f, 1.2f}};
      static const float kIncr[3] = {-0.02f, -0.03f, -0.04f};
      static const int32_t kLife[3] = {20, 25, 30};
      t.shape = kShape[kind - 6], t.sprite = -1;
      AnyOrientation(t);
      // The small star starts at 0.4 and ends at 0.3: the sizes keep that order.
      SetSize(t, kSize[s][0], kind == 6 && s == 0 ? 0.3f : kSize[s][1], kIncr[s] * ff);
      SetLife(t, L(kLife[s], f), L(kLife[s], f));
      make(s, x, y, 1, colour);
      break;
    }
    case 9: {
      ParticleType& t = type(s);
      static const float kSize[3] = {2, 4, 8};
      t.shape = 10, t.sprite = -1;
      t.xScale = 1, t.yScale = 0.5f;
      // Fades in and out again. Alpha2 can't give this, as its middle value would be the mean of
      // two zeros.
      t.alpha[0] = 0, t.alpha[1] = 0.3f, t.alpha[2] = 0;
      SetSize(t, kSize[s], kSize[s], 0);
      SetLife(t, L(100, f), L(100, f));
      make(s, x, y, 1, colour);
      break;
    }
    case 10:
    case 11: {
      // These two kinds ignore x and y and spread over the current room, so without a room there
      // is nothing to do.
      CRoom* room = Particle_CurrentRoom();
      if (room == nullptr) return;
      ParticleType& t = type(0);
      static const int32_t kCount[2][3] = {{2, 5, 9}, {1, 3, 7}};
      t.sprite = -1;
      if (kind == 10) {
        t.shape = 3;
        SetSize(t, 0.2f, 0.3f, 0);
        t.angMin = t.angMax = 0, t.angIncr = 0, t.angWiggle = 0, t.angRelative = true;
        SetSpeed(t, 7 * ff, 7 * ff);
        t.dirMin = t.dirMax = 260, t.dirIncr = 0, t.dirWiggle = 0;
        t.alpha[0] = t.alpha[1] = t.alpha[2] = 0.4f;
        // The life grows with the room's height so that drops reach the bottom: a height of 1000
        // at factor 1 gives 200 steps at speed 7, or 1400 units. At factor 0.5 it is 400 steps at
        // 3.5, the same distance.
        const int32_t life = static_cast<int32_t>(std::nearbyint(room->height * 0.2 / f));
        SetLife(t, life, life);
      } else {
        t.shape = 13;
        SetSize(t, 0.1f, 0.25f, 0);
        t.alpha[0] = t.alpha[1] = t.alpha[2] = 0.6f;
        AnyOrientation(t);
        SetSpeed(t, 2.5f * ff, 3 * ff);
        t.dirMin = 240, t.dirMax = 300, t.dirIncr = 0, t.dirWiggle = 20;
        const int32_t life = static_cast<int32_t>(std::nearbyint(room->height * 0.5 / f));
        SetLife(t, life, life);
      }
      for (int32_t i = 0; i < kCount[kind - 10][s]; ++i) {
        // The range is a fifth wider than the room, because rain falling at 260 degrees drifts
        // left and must also start beyond the right edge. The snow range is shifted 60 to the left
        // as well. The long constant is 1.2f widened to double, so writing 1.2 could alter the
        // last digits.
        const float px = kind == 10 ? static_cast<float>(room->width * (Particle_RandomReal(1) * 1.2000000476837158))
                                    : static_cast<float>(room->width * Particle_RandomReal(1) * 1.2000000476837158 - 60);
        // Starts above the room's top edge, so particles don't pop up in view.
        const float py = static_cast<float>(Particle_RandomReal(20) - 30);
        make(0, px, py, 1, colour);
      }
      break;
    }
  }
}

// Empties the two shared systems only; particles in the layer systems stay.
void Effect_Clear() {
  ParticleSystem_ClearParticles(g_below);
  ParticleSystem_ClearParticles(g_above);
}

namespace {

// The effect system of a layer, made on first use (destroyed at room end).
int32_t LayerSystem(CLayer* layer) {
  auto it = g_layerSystems.find(layer->id);
  // The map may still name a system that is gone, so its existence is tested before reuse. A stale
  // entry is overwritten below.
  if (it != g_layerSystems.end() && ParticleSystem_Exists(it->second)) return it->second;
  const int32_t id = ParticleSystem_CreateOnLayer(layer->id, false, -1);
  g_layerSystems[layer->id] = id;
  return id;
}

// Reads kind, x, y, size and colour from five arguments in a row, starting at first: 0 when no
// layer or depth precedes them, else 1.
void CreateFromArgs(int32_t system, RValue* args, int32_t first) {
  Effect_Create(system, Arg_GetInt32(args, first), Arg_GetFloat(args, first + 1), Arg_GetFloat(args, first + 2),
                Arg_GetInt32(args, first + 3), Arg_GetUint32(args, first + 4));
}

}  // namespace

void F_EffectCreateBelow(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  // Needed although Effect_Create does the same: g_below is passed by value, so on a first call it
  // would still be -1 when handed over.
  Effect_EnsureSystems();
  CreateFromArgs(g_below, args, 0);
}

void F_EffectCreateAbove(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  Effect_EnsureSystems();
  CreateFromArgs(g_above, args, 0);
}

void F_EffectCreateLayer(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  const int32_t id = PartArg_Layer(args, 0);
  CLayer* layer = Layer_FindLayer(Particle_TargetRoom(), id);
  if (layer == nullptr) {
    Error_Raise("Specified layer does not exist");
    return;
  }
  CreateFromArgs(LayerSystem(layer), args, 1);
}

void F_EffectCreateDepth(RValue&, CInstance*, CInstance*, int32_t, RValue* args) {
  CRoom* room = Particle_TargetRoom();
  if (room == nullptr) return;
  const int32_t depth = Arg_GetInt32(args, 0);
  CLayer* layer = Layer_FindLayerAtDepth(room, depth, true);
  // A found layer is used only if it has exactly this depth and is dynamic; otherwise a new
  // dynamic layer is made, so the effect is not put on a layer of the room's own design.
  if (layer == nullptr || layer->depth != depth || !layer->dynamic) layer = Layer_CreateDynamicLayer(room, depth);
  if (layer == nullptr) return;
  CreateFromArgs(LayerSystem(layer), args, 1);
}

void F_EffectClear(RValue&, CInstance*, CInstance*, int32_t, RValue*) { Effect_Clear(); }
