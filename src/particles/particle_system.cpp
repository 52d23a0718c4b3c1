// Particle systems: the system table, creation and destruction, the link to
// layer elements across room changes, the update pass, the system matrix and
// drawing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/console.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/game_window.h"
#include "gfx/gpu_texture.h"
#include "gfx/matrix.h"
#include "gfx/render_state.h"
#include "gfx/texture_table.h"
#include "gfx/vertex_batch.h"
#include "particles/particle_asset.h"
#include "particles/particle_shapes.h"
#include "particles/particles.h"
#include "rooms/layer_pool.h"
#include "rooms/room.h"

namespace {

std::vector<ParticleSystem*> g_direct;  // indexed by id; null for free slots
std::vector<ParticleSystem*> g_sorted;  // ascending id, ids above the direct range
// A counted capacity, not that of the vector: it doubles when the table is full and halves when a
// quarter or less remains. It is only reported, never used as a limit.
int32_t g_sortedCapacity = kParticleSortedStart;
// The last hit in g_sorted. It must be cleared before that system is deleted, or the next lookup
// would return a dead pointer.
ParticleSystem* g_cache = nullptr;
// Ids whose new depth has not reached the room's layers yet, each listed at most once.
std::vector<int32_t> g_pendingDepth;
// Between room end and room start: the layer name each system came from.
std::vector<std::pair<int32_t, std::string>> g_rememberedNames;

constexpr double kPi = 3.14159265358979323846;

// Sorted table position of the first id not below `id`.
size_t LowerBound(int32_t id) {
  // Returns the table size when all ids are lower. With ids 10, 20, 30 a search for 20 gives 1 and
  // for 25 gives 2, so the result serves both as a lookup and as an insert position.
  return static_cast<size_t>(
      std::lower_bound(g_sorted.begin(), g_sorted.end(), id, [](const ParticleSystem* s, int32_t v) { return s->id < v; }) -
      g_sorted.begin());
}

LayerParticleSystemElement* NewElement(int32_t systemId) {
  // The element belongs to no layer yet, so the caller has to add it to one or release it. A
  // systemId of -1 is used while the system does not exist; ParticleSystem_Create fills it in.
  auto* e = Layer_Take<LayerParticleSystemElement>();
  e->id = Layer_NextElementId();
  e->instanceId = systemId;
  return e;
}

// Places an element at a depth of the room on a dynamic layer; false when no
// layer could be made (the element is released).
bool AddAtDepth(CRoom* room, LayerParticleSystemElement* e, int32_t depth) {
  CLayer* layer = Layer_FindLayerAtDepth(room, depth, true);
  // A layer that is not dynamic is passed over even if its depth matches, and a dynamic one is
  // made at that depth.
  if (layer == nullptr || !layer->dynamic) layer = Layer_CreateDynamicLayer(room, depth);
  if (layer == nullptr) {
    // After a false return the element is gone and the caller must not touch it.
    Layer_ReleaseElement(e);
    return false;
  }
  room->AddElementToLayer(layer, e);
  return true;
}

void DestroyElementOf(ParticleSystem* ps) {
  if (ps->elementId < 0) return;
  CRoom* room = Particle_CurrentRoom();
  CLayer* layer = nullptr;
  LayerElementBase* e = Layer_FindElement(room, ps->elementId, &layer);
  // The kind is checked before the cast, and an element of another kind is left in place.
  if (e != nullptr && e->Kind() == LayerElementKind::kParticleSystem) {
    // The element no longer names the system, so its removal cannot reach back.
    static_cast<LayerParticleSystemElement*>(e)->instanceId = -1;
    Layer_DestroyElement(room, ps->elementId, true, false);
  }
  // Cleared even if no element was found, so the system counts as unplaced and
  // ParticleSystem_RoomStart can place it again.
  ps->elementId = -1;
}

// Frees the emitters of a record that may already be out of the tables.
void FreeEmittersOf(ParticleSystem* ps) {
  for (ParticleEmitter* em : ps->emitters) {
    // An emitter whose flag is already off is deleted without being reported a second time.
    if (em->exists) {
      em->exists = false;
      ParticleEmitter_NoteFreed();
    }
    delete em;
  }
  ps->emitters.clear();
}

void FreeSystem(ParticleSystem* ps) {
  FreeEmittersOf(ps);
  delete ps;
}

void BuildMatrix(ParticleSystem* ps, const LayerParticleSystemElement* e) {
  // Moves the pivot, draw position plus origin, to zero so that scale and rotation turn around it.
  // The draw position is added back at the end, the origin is not: with xDraw 100, xOrigin 8, no
  // turn and scale 1, m[12] is -108 + 100 = -8.
  const float tx = -ps->xDraw - ps->xOrigin, ty = -ps->yDraw - ps->yOrigin;
  const float sx = e != nullptr ? e->xScale : 1.0f, sy = e != nullptr ? e->yScale : 1.0f;
  // The angles of element and system add up, in degrees. Without an element the scale is 1 and
  // position and angle are 0.
  const double a = ((e != nullptr ? e->angle : 0.0f) + ps->angle) * kPi / 180;
  const float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
  // T * S * R with row vectors; R has rows (c, -s) and (s, c).
  float* m = ps->matrix;
  std::memset(m, 0, sizeof(ps->matrix));
  // At 90 degrees the point (1, 0) maps to (0, -1), which is upward on a screen whose y grows
  // downward.
  m[0] = sx * c;
  m[1] = -sx * s;
  m[4] = sy * s;
  m[5] = sy * c;
  m[10] = 1;
  m[15] = 1;
  // The shift has to pass through the finished scale and rotation terms, so these lines come after
  // them and before the position is added.
  m[12] = tx * m[0] + ty * m[4];
  m[13] = tx * m[1] + ty * m[5];
  m[12] += (e != nullptr ? e->x : 0.0f) + ps->xDraw;
  m[13] += (e != nullptr ? e->y : 0.0f) + ps->yDraw;
}

}  // namespace

CRoom* Particle_CurrentRoom() { return Room_CurrentRoom(); }
CRoom* Particle_TargetRoom() {
  const ParticleHooks& h = Particle_Hooks();
  // Without a hook the target is simply the current room, and the comparisons of the two rooms
  // below then find them equal.
  return h.targetRoom != nullptr ? h.targetRoom() : Room_CurrentRoom();
}

int32_t Particle_AddElementAtDepth(int32_t systemId, int32_t depth) {
  CRoom* room = Particle_CurrentRoom();
  if (room == nullptr) return -1;
  LayerParticleSystemElement* e = NewElement(systemId);
  // The id is read only on success, because AddAtDepth has released the element otherwise. The -1
  // returned on failure is also the value that marks a system as unplaced.
  return AddAtDepth(room, e, depth) ? e->id : -1;
}

// ---------------------------------------------------------------------------
// Table
// ---------------------------------------------------------------------------

ParticleSystem* ParticleSystem_Get(int32_t id) {
  if (id < 0) return nullptr;
  // Small ids index g_direct; larger ones are searched for in g_sorted, with repeated requests for
  // the same system answered from the cache.
  if (id > kParticleDirectIdMax) {
    if (g_cache != nullptr && g_cache->id == id) return g_cache;
    const size_t at = LowerBound(id);
    if (at < g_sorted.size() && g_sorted[at]->id == id) return g_cache = g_sorted[at];
    return nullptr;
  }
  // A free slot holds null, so it reads the same as an id beyond the end.
  return static_cast<size_t>(id) < g_direct.size() ? g_direct[id] : nullptr;
}

bool ParticleSystem_Exists(int32_t id) { return ParticleSystem_Get(id) != nullptr; }
// The table size, not the number of live systems: slots A, free, C and one sorted entry count as
// 4.
int32_t ParticleSystem_Count() { return static_cast<int32_t>(g_direct.size() + g_sorted.size()); }
int32_t ParticleSystem_SortedCapacity() { return g_sortedCapacity; }

std::vector<int32_t> ParticleSystem_Ids() {
  // Returns a copy, so callers may create or destroy systems while looping, as long as they look
  // each id up again. The order is ascending, because the direct range comes before the sorted
  // ids.
  std::vector<int32_t> ids;
  for (ParticleSystem* s : g_direct)
    if (s != nullptr) ids.push_back(s->id);
  for (ParticleSystem* s : g_sorted) ids.push_back(s->id);
  return ids;
}

ParticleTableStats ParticleSystem_Stats() {
  ParticleTableStats s;
  s.size = ParticleSystem_Count();
  int32_t pos = 0;
  for (ParticleSystem* p : g_direct) {
    // Both updates hang on the test. Positions rise, so the last live slot leaves its number in
    // maxIndex; free slots advance pos but are not counted as live.
    if (p != nullptr) ++s.live, s.maxIndex = pos;
    ++pos;
  }
  for (size_t i = 0; i < g_sorted.size(); ++i, ++pos) ++s.live, s.maxIndex = pos;
  return s;
}

int32_t ParticleSystem_Create(int32_t layerId, bool persistent, LayerParticleSystemElement* element, int32_t id) {
  // -1 asks for a free id. An explicit id that is taken is refused instead of replacing the live
  // system.
  if (id < -1 || (id != -1 && ParticleSystem_Exists(id))) return -1;
  auto* ps = new ParticleSystem();
  if (id == -1) {
    size_t slot = 0;
    while (slot < g_direct.size() && g_direct[slot] != nullptr) ++slot;
    // Automatic ids stay within the direct range; when that is full, creation fails instead of
    // moving on to sorted ids.
    if (slot > static_cast<size_t>(kParticleDirectIdMax)) {
      delete ps;
      return -1;
    }
    // The search reuses the first gap, so the table grows by one slot only when there is none. An
    // id can therefore return after its system was destroyed.
    if (slot == g_direct.size()) g_direct.push_back(nullptr);
    id = static_cast<int32_t>(slot);
    g_direct[slot] = ps;
  } else if (id <= kParticleDirectIdMax) {
    // Explicit small ids are stored where lookups look for them.
    if (static_cast<size_t>(id) >= g_direct.size()) g_direct.resize(static_cast<size_t>(id) + 1, nullptr);
    g_direct[id] = ps;
  } else {
    if (static_cast<int32_t>(g_sorted.size()) == g_sortedCapacity) g_sortedCapacity *= 2;
    // Inserting at the lower bound keeps the ids ascending, which the binary search depends on.
    // The new record has no id yet, but only records already in the table are compared.
    g_sorted.insert(g_sorted.begin() + static_cast<std::ptrdiff_t>(LowerBound(id)), ps);
  }
  ps->id = id;
  ps->destroyAtRoomEnd = !persistent;
  // Links both directions: the system finds its element by element id, and the element finds the
  // system by instanceId.
  if (element != nullptr) {
    ps->elementId = element->id;
    element->instanceId = id;
  }
  if (layerId != -1) {
    // A layer that is not found leaves the default depth.
    if (CLayer* layer = Layer_FindLayer(Particle_CurrentRoom(), layerId)) ps->depth = static_cast<float>(layer->depth);
  }
  return id;
}

int32_t ParticleSystem_CreateOnLayer(int32_t layerId, bool persistent, int32_t id) {
  CRoom* current = Particle_CurrentRoom();
  LayerParticleSystemElement* e = nullptr;
  if (layerId == -1) {
    if (current == nullptr) return -1;
    e = NewElement(-1);
    // The element was released inside AddAtDepth, so there is nothing to clean up here.
    if (!AddAtDepth(current, e, 0)) return -1;
  } else {
    CRoom* target = Particle_TargetRoom();
    CLayer* layer = Layer_FindLayer(target, layerId);
    if (layer == nullptr) return -1;
    e = NewElement(-1);
    if (target != current) {
      if (current == nullptr || !AddAtDepth(current, e, 0)) return -1;
    } else {
      // A layer on its way out would take the element with it, so the unused element is released
      // and the call fails.
      if (layer->beingRemoved) {
        Layer_ReleaseElement(e);
        return -1;
      }
      current->AddElementToLayer(layer, e);
    }
  }
  const int32_t sys = ParticleSystem_Create(layerId, persistent, e, id);
  if (sys < 0) {
    // Creation fails when the id is taken or negative, or when the direct range is full. The
    // element's instanceId is still -1 then, so removing it affects no system.
    Layer_DestroyElement(current, e->id, true, false);
    return -1;
  }
  return sys;
}

void ParticleSystem_ClearParticles(int32_t id) {
  ParticleSystem* ps = ParticleSystem_Get(id);
  if (ps == nullptr) return;
  for (ParticleEmitter* em : ps->emitters) {
    em->particles.clear();
    // clear alone keeps the storage; this asks for it to be returned. The separate count must
    // follow, since drawing loops by it and not by the vector's size.
    em->particles.shrink_to_fit();
    em->count = 0;
  }
}

void ParticleSystem_FreeEmitters(int32_t id) {
  ParticleSystem* ps = ParticleSystem_Get(id);
  if (ps == nullptr) return;
  FreeEmittersOf(ps);
}

void ParticleSystem_Reset(int32_t id, bool move) {
  ParticleSystem* ps = ParticleSystem_Get(id);
  if (ps == nullptr) return;
  // Particles and emitters go first, because the assignment below would overwrite the list that
  // owns the emitters and leak them.
  ParticleSystem_ClearParticles(id);
  ParticleSystem_FreeEmitters(id);
  const int32_t element = ps->elementId;
  const bool destroy = ps->destroyAtRoomEnd;
  *ps = ParticleSystem{};
  // Identity, placement and lifetime survive the reset; the other fields return to their defaults.
  ps->id = id;
  ps->elementId = element;
  ps->destroyAtRoomEnd = destroy;
  if (!move) return;
  CRoom* room = Particle_CurrentRoom();
  CLayer* layer = nullptr;
  Layer_FindElement(room, ps->elementId, &layer);
  // An element on a layer of depth 0 is already where a fresh system belongs and keeps its layer.
  // Otherwise it is replaced by one on a dynamic layer at depth 0.
  if (layer != nullptr && layer->depth == 0) return;
  DestroyElementOf(ps);
  ps->elementId = Particle_AddElementAtDepth(id, 0);
}

void ParticleSystem_Destroy(int32_t id) {
  ParticleSystem* ps = ParticleSystem_Get(id);
  if (ps == nullptr) return;
  // No move, since the element is removed on the next line anyway.
  ParticleSystem_Reset(id, false);
  DestroyElementOf(ps);
  if (id <= kParticleDirectIdMax) {
    g_direct[id] = nullptr;
  } else {
    if (g_cache == ps) g_cache = nullptr;
    // Must run before the record is deleted, because the search reads the ids of the stored
    // systems.
    g_sorted.erase(g_sorted.begin() + static_cast<std::ptrdiff_t>(LowerBound(id)));
    const int32_t n = static_cast<int32_t>(g_sorted.size());
    // With a capacity of 64 it halves to 32 once 16 remain. The space between halving at a quarter
    // and doubling at full keeps the figure from flipping back and forth around one size.
    if (n != 0 && n <= g_sortedCapacity / 4) g_sortedCapacity /= 2;
  }
  // A later system can receive the same id and would otherwise be moved by this stale request.
  g_pendingDepth.erase(std::remove(g_pendingDepth.begin(), g_pendingDepth.end(), id), g_pendingDepth.end());
  FreeSystem(ps);
}

void ParticleSystem_DestroyAll() {
  g_cache = nullptr;
  // Frees the records without touching their layer elements; an element that still names one finds
  // nothing through ParticleSystem_Get.
  for (ParticleSystem* ps : g_direct)
    if (ps != nullptr) FreeSystem(ps);
  for (ParticleSystem* ps : g_sorted) FreeSystem(ps);
  g_direct.clear();
  g_sorted.clear();
  g_sortedCapacity = kParticleSortedStart;
  g_cache = nullptr;
  g_pendingDepth.clear();
  g_rememberedNames.clear();
}

int64_t ParticleSystem_ParticleCount(int32_t id) {
  ParticleSystem* ps = ParticleSystem_Get(id);
  if (ps == nullptr) return 0;
  int64_t n = 0;
  for (ParticleEmitter* em : ps->emitters) n += em->count;
  return n;
}

// ---------------------------------------------------------------------------
// Layers and depth
// ---------------------------------------------------------------------------

void ParticleSystem_SetDepth(int32_t id, float depth) {
  ParticleSystem* ps = ParticleSystem_Get(id);
  if (ps == nullptr) return;
  // The stored depth changes at once, but the element moves only when the pending list is applied.
  // Several changes before that cause one move, to the last depth.
  ps->depth = depth;
  if (std::find(g_pendingDepth.begin(), g_pendingDepth.end(), id) == g_pendingDepth.end()) g_pendingDepth.push_back(id);
}

const std::vector<int32_t>& ParticleSystem_PendingDepths() { return g_pendingDepth; }

void ParticleSystem_ApplyDepth(int32_t id) {
  ParticleSystem* ps = ParticleSystem_Get(id);
  if (ps == nullptr) return;
  DestroyElementOf(ps);
  // The fraction is dropped, so 10.9 places the system at 10.
  ps->elementId = Particle_AddElementAtDepth(id, static_cast<int32_t>(ps->depth));
}

void ParticleSystem_ApplyPendingDepths() {
  std::vector<int32_t> ids;
  // The list is taken over before the loop, so an id queued while it runs waits for the next call
  // and does not disturb the iteration.
  ids.swap(g_pendingDepth);
  for (int32_t id : ids) ParticleSystem_ApplyDepth(id);
}

void ParticleSystem_SetLayer(int32_t id, int32_t layerId) {
  ParticleSystem* ps = ParticleSystem_Get(id);
  if (ps == nullptr) return;
  DestroyElementOf(ps);
  CRoom* current = Particle_CurrentRoom();
  CRoom* target = Particle_TargetRoom();
  // Only a layer of the current room can take the element. If another room is the target, no layer
  // is looked up and the fallback at the bottom applies.
  CLayer* layer = target == current ? Layer_FindLayer(current, layerId) : nullptr;
  if (layer != nullptr && !layer->beingRemoved) {
    LayerParticleSystemElement* e = NewElement(id);
    current->AddElementToLayer(layer, e);
    ps->elementId = e->id;
    // The system takes on its new layer's depth, so a later placement by depth ends up at the same
    // level.
    ps->depth = static_cast<float>(layer->depth);
    return;
  }
  // Could not place it as asked: keep it drawn at its depth.
  ps->elementId = Particle_AddElementAtDepth(id, static_cast<int32_t>(ps->depth));
}

int32_t ParticleSystem_GetLayer(int32_t id) {
  ParticleSystem* ps = ParticleSystem_Get(id);
  if (ps == nullptr) return -1;
  CLayer* layer = nullptr;
  // The layer is not stored in the system but found through its element, so a system without one
  // reports -1.
  Layer_FindElement(Particle_CurrentRoom(), ps->elementId, &layer);
  return layer != nullptr ? layer->id : -1;
}

// Makes a setter that ignores an unknown id. Commas inside parentheses do not split macro
// arguments, so a whole parameter list can be passed as Name.
#define PS_SETTER(Name, Body)                  \
  void ParticleSystem_##Name {                 \
    ParticleSystem* ps = ParticleSystem_Get(id); \
    if (ps != nullptr) { Body; }               \
  }
PS_SETTER(SetOldToNew(int32_t id, bool on), ps->oldToNew = on)
PS_SETTER(SetAutoUpdate(int32_t id, bool on), ps->autoUpdate = on)
PS_SETTER(SetAutoDraw(int32_t id, bool on), ps->autoDraw = on)
PS_SETTER(SetColour(int32_t id, uint32_t colour, float alpha), ps->colour = colour; ps->alpha = alpha)
PS_SETTER(SetPosition(int32_t id, float x, float y), ps->xDraw = x; ps->yDraw = y)
PS_SETTER(SetAngle(int32_t id, float angle), ps->angle = angle)
PS_SETTER(SetGlobalSpace(int32_t id, bool on), ps->globalSpace = on)
PS_SETTER(SetMatrix(int32_t id, const float m[16]), std::memcpy(ps->matrix, m, sizeof(ps->matrix)))
#undef PS_SETTER

// ---------------------------------------------------------------------------
// Update
// ---------------------------------------------------------------------------

void ParticleSystem_Update(int32_t id) {
  ParticleSystem* ps = ParticleSystem_Get(id);
  if (ps == nullptr) return;
  // The element is looked up each time instead of being stored as a pointer, since moves and room
  // changes replace it.
  LayerElementBase* e = Layer_FindElement(Particle_CurrentRoom(), ps->elementId);
  const auto* pe = e != nullptr && e->Kind() == LayerElementKind::kParticleSystem
                       ? static_cast<LayerParticleSystemElement*>(e)
                       : nullptr;
  // Rebuilt on each update, so a matrix given through SetMatrix lasts only until the system is
  // next updated.
  BuildMatrix(ps, pe);
  // Spawns may create emitters (never here) and types may raise: index afresh.
  for (size_t i = 0; i < ps->emitters.size(); ++i) {
    ParticleEmitter* em = ps->emitters[i];
    // A disabled emitter stands still completely. One that no longer exists is still stepped while
    // it is retiring.
    if (!em->enabled || !(em->exists || em->retiring)) continue;
    Particle_StepLife(ps, em);
    Particle_StepMotion(ps, em);
    Particle_StepLook(ps, em);
    ParticleEmitter_Schedule(ps, em);
  }
}

void ParticleSystem_UpdateAll() {
  const ParticleHooks& h = Particle_Hooks();
  if (h.profileBegin != nullptr) h.profileBegin();
  // The loop runs over a copy of the ids, and each is looked up again because an earlier update
  // may have destroyed it.
  for (int32_t id : ParticleSystem_Ids()) {
    ParticleSystem* ps = ParticleSystem_Get(id);
    if (ps != nullptr && ps->autoUpdate) ParticleSystem_Update(id);
  }
  if (h.profileEnd != nullptr) h.profileEnd();
}

// ---------------------------------------------------------------------------
// Drawing
// ---------------------------------------------------------------------------

namespace {

// Holds the caller's blend factors so that additive particles can be drawn in between. Save must
// run before the first change, or Restore writes back the wrong state.
struct BlendKeep {
  uint32_t src, dst, srcAlpha, dstAlpha;
  void Save() {
    RenderStateManager& rs = RenderState();
    src = rs.GetState(RS_SRCBLEND);
    dst = rs.GetState(RS_DESTBLEND);
    srcAlpha = rs.GetState(RS_SRCBLENDALPHA);
    dstAlpha = rs.GetState(RS_DESTBLENDALPHA);
  }
  void Restore() const {
    RenderStateManager& rs = RenderState();
    rs.SetState(RS_SRCBLEND, src);
    rs.SetState(RS_DESTBLEND, dst);
    rs.SetState(RS_SRCBLENDALPHA, srcAlpha);
    rs.SetState(RS_DESTBLENDALPHA, dstAlpha);
  }
};

void DrawQuad(GPUTexture* tex, float x, float y, float sx, float sy, float angle, uint32_t colour, float alpha,
              float z) {
  // The centre is cut to whole units toward zero, so 10.7 becomes 10 and -3.7 becomes -3. The
  // corner offsets keep their fractions.
  const float x0 = std::trunc(x), y0 = std::trunc(y);
  // Half of the 64-unit shape on each side of the centre: a scale of 0.5 reaches 16 units either
  // way.
  const float dxs[4] = {-32 * sx, 32 * sx, 32 * sx, -32 * sx};  // TL, TR, BR, BL
  const float dys[4] = {-32 * sy, -32 * sy, 32 * sy, 32 * sy};
  float cx[4], cy[4];
  // An angle this close to 0 skips the trigonometry.
  if (std::fabs(angle) < 0.0001f) {
    for (int i = 0; i < 4; ++i) cx[i] = x0 + dxs[i], cy[i] = y0 + dys[i];
  } else {
    const double a = angle * kPi / 180;
    const float c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
    for (int i = 0; i < 4; ++i) {
      // Positive angles turn counterclockwise on screen: at 90 degrees the offset (32, 0) becomes
      // (0, -32).
      cx[i] = x0 + c * dxs[i] + s * dys[i];
      cy[i] = y0 - s * dxs[i] + c * dys[i];
    }
  }
  const uint32_t* col = GR_Draw_QuadColours(colour, alpha);
  auto* v = reinterpret_cast<Vertex24*>(VertexBuilder_Alloc(PR_TRIANGLELIST, tex, kBuiltinStride24, 6));
  if (v == nullptr) return;
  // Two triangles, TL TR BR and BR BL TL. The number also selects the matching colour, texture
  // coordinate and position of the corner.
  static const int kCorner[6] = {0, 1, 2, 2, 3, 0};
  static const float kU[4] = {0, 1, 1, 0}, kV[4] = {0, 0, 1, 1};
  for (int i = 0; i < 6; ++i) {
    const int k = kCorner[i];
    v[i] = Vertex24{kU[k], kV[k], col[k], cx[k], cy[k], z};
  }
}

}  // namespace

void ParticleSystem_DrawEmitter(ParticleSystem* ps, ParticleEmitter* em, int32_t first, int32_t end, int32_t step,
                                uint32_t colour, float alpha) {
  BlendKeep keep;
  // Taken before any particle is drawn, so leaving additive mode returns to the caller's blend and
  // not to a fixed default.
  keep.Save();
  bool additive = false;
  // In global space the particle positions are used as they are; otherwise they are relative to
  // the draw position, which is added here.
  const float ox = ps->globalSpace ? 0.0f : ps->xDraw, oy = ps->globalSpace ? 0.0f : ps->yDraw;
  const float z = GR_GetDepth();
  // White multiplies nothing: the common case skips both products.
  const bool tinted = ps->colour != 0xFFFFFF || colour != 0xFFFFFF;
  // What a type resolves to, kept while consecutive particles share it.
  int32_t lastType = -1;
  // t stays null until a type resolves. An index of -1 equals the starting value of lastType, so
  // such particles never resolve and are skipped as not drawable.
  const ParticleType* t = nullptr;
  CSprite* sprite = nullptr;
  TPE* entry = nullptr;
  GPUTexture* texture = nullptr;
  bool drawable = false;
  for (int32_t i = first; i != end; i += step) {
    const Particle& p = em->particles[i];
    if (p.type != lastType) {
      lastType = p.type;
      t = ParticleType_Get(p.type);
      // A live sprite takes precedence over the shape; if it is gone, the type falls back to its
      // shape.
      sprite = t != nullptr && t->sprite >= 0 && Sprite_Exists(t->sprite) ? Sprite_Get(t->sprite) : nullptr;
      // A sprite needs at least one frame and a shape must be in range, or the particles of this
      // type are skipped.
      drawable = t != nullptr && (sprite != nullptr ? sprite->m_numFrames > 0
                                                    : t->shape >= 0 && t->shape < kParticleShapeCount);
      entry = drawable && sprite == nullptr ? Particle_ShapeEntry(t->shape) : nullptr;
      texture = drawable && sprite == nullptr ? Particle_ShapeTexture(t->shape) : nullptr;
    }
    // Must stay ahead of the uses of t below, because drawable is what guarantees that t is not
    // null.
    if (p.life <= 0 || !drawable) continue;
    // Wiggles are mostly 0: the wave is only worked out for a type that has one.
    float angle = p.angle + (t->angRelative ? p.direction : 0.0f);
    // The seed shifts the phase, so particles of equal age do not all swing together.
    if (t->angWiggle != 0) angle += Particle_Tri(p.age + 2 * p.seed, 16) * t->angWiggle;
    float xs = p.xSize, ys = p.ySize;
    if (t->sizeXWiggle != 0 || t->sizeYWiggle != 0) {
      // One wave value serves both axes, so width and height grow and shrink at the same moment.
      const float q = Particle_Tri(p.age + p.seed, 16);
      xs += q * t->sizeXWiggle;
      ys += q * t->sizeYWiggle;
    }
    // Scaling comes after the wiggle and so enlarges it too: size 1 plus 0.2 at scale 2 gives 2.4.
    xs *= t->xScale;
    ys *= t->yScale;
    // The batch holds vertices drawn under the old blend: send it first.
    if (t->additive && !additive) {
      VertexBuilder_Flush();
      GR_SetBlendMode(1);
      // Remembering the mode means a flush happens only when neighbouring particles differ, not
      // for each additive one.
      additive = true;
    } else if (!t->additive && additive) {
      VertexBuilder_Flush();
      keep.Restore();
      additive = false;
    }
    const uint32_t c = tinted ? Colour_Multiply(ps->colour, Colour_Multiply(p.colour, colour)) : p.colour;
    // The three opacities multiply: 0.5 for the system, 0.5 for the particle and 1 from the caller
    // give 0.25.
    const float a = ps->alpha * p.alpha * alpha;
    const float x = p.x + ox, y = p.y + oy;
    if (sprite != nullptr) {
      sprite->Draw(p.image, x, y, xs, ys, angle, c, a);
    } else if (entry != nullptr) {
      // 32, 32 is the middle of a 64-unit image, matching DrawQuad. The factor is pi / 180, since
      // this call gets radians while the sprite call gets degrees.
      GR_TPE_DrawExt(entry, 32, 32, x, y, xs, ys, angle * 0.017453292f, c, a);
    } else {
      DrawQuad(texture, x, y, xs, ys, angle, c, a, z);
    }
  }
  // Additive quads still in the batch must go out before the caller's blend returns.
  if (additive) {
    VertexBuilder_Flush();
    keep.Restore();
  }
}

void ParticleSystem_Draw(int32_t id, uint32_t colour, float alpha) {
  ParticleSystem* ps = ParticleSystem_Get(id);
  if (ps == nullptr) return;
  Matrix4 saved{};
  // Particles in global space already have room coordinates, so the world matrix, including one
  // set by the element hook, is replaced for the drawing and put back afterwards.
  if (ps->globalSpace) {
    GR_GetMatrix(MATRIX_WORLD, &saved);
    Matrix4 identity;
    Matrix_Identity(&identity);
    GR_SetMatrix(MATRIX_WORLD, identity);
  }
  for (size_t i = 0; i < ps->emitters.size(); ++i) {
    ParticleEmitter* em = ps->emitters[i];
    if (!em->enabled) continue;
    // With five particles the forward walk covers 0 to 4 and the backward walk 4 to 0; the end
    // value is never drawn. An empty emitter starts at its end in both cases, 0 and 0 or -1 and
    // -1.
    if (ps->oldToNew)
      ParticleSystem_DrawEmitter(ps, em, 0, em->count, 1, colour, alpha);
    else
      ParticleSystem_DrawEmitter(ps, em, em->count - 1, -1, -1, colour, alpha);
  }
  if (ps->globalSpace) GR_SetMatrix(MATRIX_WORLD, saved);
}

void Particle_DrawElementHook(CLayer*, LayerElementBase* element) {
  if (element == nullptr || element->Kind() != LayerElementKind::kParticleSystem) return;
  auto* e = static_cast<LayerParticleSystemElement*>(element);
  ParticleSystem* ps = ParticleSystem_Get(e->instanceId);
  // With autoDraw off the element draws nothing and the system appears only through a direct
  // ParticleSystem_Draw. An element whose system is gone is skipped too.
  if (ps == nullptr || !ps->autoDraw) return;
  Matrix4 saved;
  GR_GetMatrix(MATRIX_WORLD, &saved);
  Matrix4 m;
  // Uses the matrix left by the last update or SetMatrix; nothing is recomputed while drawing.
  std::memcpy(m.m, ps->matrix, sizeof(m.m));
  GR_SetMatrix(MATRIX_WORLD, m);
  // Tint and opacity come from the layer element and are combined with the system's own in
  // DrawEmitter.
  ParticleSystem_Draw(ps->id, e->blend, e->alpha);
  GR_SetMatrix(MATRIX_WORLD, saved);
}

// ---------------------------------------------------------------------------
// Rooms
// ---------------------------------------------------------------------------

int32_t Particle_ElementCreateHook(int32_t asset, int32_t layerId, int32_t instanceId) {
  // The element being instantiated is the first particle element of the layer
  // for this asset that still names the remembered id and no live system.
  CRoom* room = Particle_CurrentRoom();
  CLayer* layer = Layer_FindLayer(room, layerId);
  if (layer == nullptr) return -1;
  for (LayerElementBase* e = layer->first; e != nullptr; e = e->next) {
    if (e->Kind() != LayerElementKind::kParticleSystem) continue;
    auto* pe = static_cast<LayerParticleSystemElement*>(e);
    if (pe->systemIndex != asset || pe->instanceId != instanceId) continue;
    // A remembered id that is live again means this element is already served, so the search goes
    // on to the next one.
    if (instanceId != -1 && ParticleSystem_Exists(instanceId)) continue;
    // The element already sits in the layer, so it is passed along to be linked instead of a new
    // one being made.
    return ParticleSystemAsset_CreateInstance(asset, layerId, false, pe, instanceId);
  }
  return -1;
}

void ParticleSystem_RoomEnd() {
  g_rememberedNames.clear();
  CRoom* room = Particle_CurrentRoom();
  // The loop destroys systems, so it works on a copy of the ids.
  for (int32_t id : ParticleSystem_Ids()) {
    ParticleSystem* ps = ParticleSystem_Get(id);
    if (ps == nullptr) continue;
    CLayer* layer = nullptr;
    LayerElementBase* e = Layer_FindElement(room, ps->elementId, &layer);
    if (ps->destroyAtRoomEnd) {
      if (e != nullptr && layer != nullptr && !layer->dynamic && e->Kind() == LayerElementKind::kParticleSystem) {
        // A room layer's element stays with its room and makes a new system
        // the next time the room starts.
        static_cast<LayerParticleSystemElement*>(e)->instanceId = -1;
        // With this at -1, the removal step inside ParticleSystem_Destroy returns early and leaves
        // the element in its layer.
        ps->elementId = -1;
      }
      ParticleSystem_Destroy(id);
      continue;
    }
    const bool named = layer != nullptr && !layer->dynamic && !layer->name.empty();
    // The name is copied before the element is destroyed, while the layer pointer is still known
    // to be good.
    std::string name = named ? layer->name : std::string();
    DestroyElementOf(ps);
    // Systems from dynamic or unnamed layers are not recorded; ParticleSystem_RoomStart places
    // them by depth alone.
    if (named) g_rememberedNames.emplace_back(id, std::move(name));
  }
}

void ParticleSystem_RoomStart() {
  CRoom* room = Particle_CurrentRoom();
  for (int32_t id : ParticleSystem_Ids()) {
    ParticleSystem* ps = ParticleSystem_Get(id);
    // Handles only systems left without an element, such as persistent ones after
    // ParticleSystem_RoomEnd. Those already placed in the new room are not given a second one.
    if (ps == nullptr || ps->elementId != -1 || room == nullptr) continue;
    const int32_t depth = static_cast<int32_t>(ps->depth);
    auto named = std::find_if(g_rememberedNames.begin(), g_rememberedNames.end(),
                              [&](const auto& r) { return r.first == id; });
    if (named != g_rememberedNames.end()) {
      CLayer* layer = Layer_FindLayerByName(room, named->second.c_str());
      // If the new room has no layer of that name, one is created at the system's depth, so the
      // system stays on a layer named like its old one.
      if (layer == nullptr) layer = Layer_CreateLayer(room, depth, named->second.c_str(), kLayerKindRoom);
      if (layer != nullptr && !layer->beingRemoved) {
        LayerParticleSystemElement* e = NewElement(id);
        room->AddElementToLayer(layer, e);
        ps->elementId = e->id;
        continue;
      }
    }
    // Reached when no name was remembered or the named layer cannot take the element.
    ps->elementId = Particle_AddElementAtDepth(id, depth);
  }
  g_rememberedNames.clear();
}

void ParticleSystem_GameEnd() {
  for (int32_t id : ParticleSystem_Ids()) {
    // Particles and emitters are released while each system can still be found by id; after
    // ParticleSystem_DestroyAll these calls would do nothing.
    ParticleSystem_ClearParticles(id);
    ParticleSystem_FreeEmitters(id);
  }
  ParticleType_DestroyAll();
  ParticleSystem_DestroyAll();
  Particle_FreeShapeTextures();
}

void Particle_ResetAll() {
  // Leaves the shape textures alone, unlike ParticleSystem_GameEnd, so drawing can go on without
  // creating them again.
  ParticleType_DestroyAll();
  ParticleSystem_DestroyAll();
}
