// Layers made at run time, instances on layers, depth changes that move
// instances (or whole dynamic layers), and the run-time objects behind layer
// elements that a room makes when it starts and releases when it ends.
#include <climits>
#include <cmath>
#include <vector>

#include "core/builtin_variables.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "core/x86_math.h"
#include "objects/instance_life.h"
#include "rooms/layer_pool.h"
#include "rooms/room.h"

namespace {

// Highest id Layer_NextLayerId has handed out, 0 after a reset. It can lag behind the ids of the
// data layers, so the next id is taken above the larger of the two.
int32_t g_lastDynamicLayerId = 0;
bool g_layerIdsSpentReported = false;
// Filled by Layer_DetachUILayers and emptied by Layer_AttachPendingLayers or
// Layer_FreePendingLayers. While a layer waits here it is in no list or map of the room it left.
std::vector<CLayer*> g_pendingLayers;  // UI layers parked between rooms, owned
LayerRuntimeHooks g_runtime;

// An instance whose depth moved less than this stays with a dynamic layer it
// has to itself: the whole layer follows, so a slowly sinking instance does not
// leave a trail of new layers behind.
constexpr float kLayerFollowDistance = 20.0f;


// Cleared together when an instance leaves its layer, so no collision-space bit outlives the layer
// that set it.
constexpr uint32_t kOnLayerFlags = kInstFlagOnLayer | kInstFlagCollisionSpace1 | kInstFlagCollisionSpace2;

bool IsInstanceElement(const LayerElementBase* e) { return e->Kind() == LayerElementKind::kInstance; }

// Null for other element kinds and also for an instance element that has no instance bound yet, so
// callers treat both the same way.
CInstance* ElementInstance(const LayerElementBase* e) {
  return IsInstanceElement(e) ? static_cast<const LayerInstanceElement*>(e)->instance : nullptr;
}

// The on-layer flags of an instance put on a layer of that kind.
void SetFlagsForKind(CInstance* i, int32_t kind) {
  // The two collision bits code the layer kind: neither for a room layer, the first alone for a
  // view-space UI layer, both for a GUI-space one. Each branch settles both bits, so nothing is
  // left from an earlier layer of another kind.
  i->instFlags |= kInstFlagOnLayer;
  if (kind == kLayerKindUIView) {
    i->instFlags |= kInstFlagCollisionSpace1;
    i->instFlags &= ~kInstFlagCollisionSpace2;
  } else if (kind == kLayerKindUIGui) {
    i->instFlags |= kInstFlagCollisionSpace1 | kInstFlagCollisionSpace2;
  } else {
    i->instFlags &= ~(kInstFlagCollisionSpace1 | kInstFlagCollisionSpace2);
  }
}

// Ties element and instance together in both directions but does not link the element into the
// layer's list; that is the caller's part. The instance takes the layer's whole-number depth: one
// at 10.7 bound to a layer at 10 ends at 10.
void Bind(LayerInstanceElement* e, CLayer* layer, CInstance* i) {
  e->instance = i;
  i->layerId = layer->id;
  SetFlagsForKind(i, layer->spaceKind);
  i->depth = static_cast<float>(layer->depth);
  e->runtimeReady = true;
}

// Touches the list and the count, not the id map, and frees nothing. Clearing the links means that
// a walk standing on this layer could not go on, which is why DropLayer puts this off while a walk
// runs.
void UnlinkLayer(CRoom* room, CLayer* layer) {
  if (layer->prev) layer->prev->next = layer->next; else room->firstLayer = layer->next;
  if (layer->next) layer->next->prev = layer->prev; else room->lastLayer = layer->prev;
  layer->next = layer->prev = nullptr;
  --room->layerCount;
}

// Links `layer` just before `before` (at the last end when null).
void LinkLayerBefore(CRoom* room, CLayer* layer, CLayer* before) {
  // The layer must be out of the list already: its old links are overwritten and the count goes up
  // by one.
  if (before) {
    layer->next = before;
    layer->prev = before->prev;
    if (before->prev) before->prev->next = layer; else room->firstLayer = layer;
    before->prev = layer;
  } else {
    layer->next = nullptr;
    layer->prev = room->lastLayer;
    if (room->lastLayer) room->lastLayer->next = layer; else room->firstLayer = layer;
    room->lastLayer = layer;
  }
  ++room->layerCount;
}

// A null `after` means the head of the list. When `after` is the last layer its next is null,
// which LinkLayerBefore takes as the tail; an empty list works out the same way.
void LinkLayerAfter(CRoom* room, CLayer* layer, CLayer* after) {
  LinkLayerBefore(room, layer, after ? after->next : room->firstLayer);
}

// Takes an emptied layer out of the map, then unlinks and frees it; during a
// layer walk it stays linked until the last walk ends.
void DropLayer(CRoom* room, CLayer* layer) {
  // The entry goes only if it points to this very layer, so another layer registered under the
  // same id stays findable.
  auto it = room->layerMap.find(layer->id);
  if (it != room->layerMap.end() && it->second == layer) room->layerMap.erase(it);
  layer->beingRemoved = true;
  // A walk may be standing on this layer and still needs its next link. Layer_EndWalk unlinks and
  // frees it later; until then beingRemoved tells the other code to pass over it.
  if (room->layerWalks > 0) {
    room->removedLayers.push_back(layer);
    return;
  }
  UnlinkLayer(room, layer);
  delete layer;
}

// The layer a depth walk lands on: the first dynamic layer of that depth
// before any deeper layer; a new dynamic layer when there is none.
CLayer* DynamicLayerForDepth(CRoom* room, int32_t depth) {
  // Relies on the list running from low to high depth. With layers at 0, 100 (not dynamic), 100
  // (dynamic) and 200, depth 100 passes the first 100 and returns the second, while depth 150
  // stops at 200 and gets a new layer.
  for (CLayer* l = room->firstLayer; l; l = l->next) {
    if (l->depth == depth && l->dynamic && !l->beingRemoved) return l;
    if (l->depth > depth) break;
  }
  return Layer_CreateDynamicLayer(room, depth);
}

// When the layer ids are spent the lookup gives null, Layer_AddInstance returns at once and the
// instance stays off any layer.
void PlaceByDepthWalk(CRoom* room, CInstance* i) {
  const int32_t depth = Real_ToInt32Trunc(i->depth);
  Layer_AddInstance(room, DynamicLayerForDepth(room, depth), i, 0);
}

// Merges `from` (dynamic) into `to`: active instances' elements to the head,
// other elements after the leading active run, deactivated ones before the
// first deactivated element (or at the tail).
void MergeInto(CRoom* room, CLayer* from, CLayer* to) {
  // The elements are collected before any is unlinked, because unlinking changes the list being
  // walked. Example: A and B (active), S (a sprite) and D (deactivated) merged into a layer
  // holding X (active) and Y (deactivated) give A B X S D Y.
  std::vector<LayerElementBase*> moving;
  for (LayerElementBase* e = from->first; e; e = e->next) moving.push_back(e);
  for (LayerElementBase* e : moving) from->Unlink(e);
  // Walk in reverse for the head inserts so the moved run keeps its order.
  std::vector<LayerElementBase*> active, other, deactivated;
  for (LayerElementBase* e : moving) {
    CInstance* i = ElementInstance(e);
    if (i != nullptr) {
      // The id is all that needs changing on the instance: Layer_SetDepth merges layers of one
      // space kind, so the on-layer flags already fit.
      i->layerId = to->id;
      ((i->instFlags & kInstFlagDeactivated) != 0 ? deactivated : active).push_back(e);
    } else {
      other.push_back(e);
    }
  }
  for (auto it = active.rbegin(); it != active.rend(); ++it) to->PushFront(*it);
  LayerElementBase* at = nullptr;
  for (LayerElementBase* e = to->first; e; e = e->next) {
    CInstance* i = ElementInstance(e);
    if (i == nullptr || (i->instFlags & kInstFlagDeactivated) != 0) break;
    at = e;
  }
  // `at` moves along with each insert, so these elements keep their order among themselves.
  for (LayerElementBase* e : other) {
    to->InsertAfter(at, e);
    at = e;
  }
  LayerElementBase* firstDeactivated = nullptr;
  for (LayerElementBase* e = to->first; e; e = e->next) {
    CInstance* i = ElementInstance(e);
    if (i != nullptr && (i->instFlags & kInstFlagDeactivated) != 0) {
      firstDeactivated = e;
      break;
    }
  }
  // Each one goes directly before the same first deactivated element, so D1 then D2 before Y ends
  // as D1 D2 Y.
  for (LayerElementBase* e : deactivated) {
    if (firstDeactivated != nullptr) to->InsertAfter(firstDeactivated->prev, e);
    else to->PushBack(e);
  }
  // `from` may be freed here, so the caller must not touch it after the merge.
  DropLayer(room, from);
}

// ---- the built-in variables' layer seams ----
bool FindLayerHook(int32_t layerId, int32_t* kind) {
  CLayer* l = Layer_FindLayer(Room_CurrentRoom(), layerId);
  // A layer waiting for removal counts as missing, so an instance is not sent to a layer that is
  // about to go.
  if (l == nullptr || l->beingRemoved) return false;
  if (kind != nullptr) *kind = l->spaceKind;
  return true;
}

void RemoveFromLayerHook(CInstance* i) {
  if (CRoom* room = Room_CurrentRoom()) room->RemoveInstanceFromLayer(i);
}

// Takes an instance that is already off its old layer; one still flagged as on a layer is left
// where it is. An unknown layer id finds null and Layer_AddInstance does nothing.
void AddToLayerHook(CInstance* i, int32_t layerId) {
  CRoom* room = Room_CurrentRoom();
  Layer_AddInstance(room, Layer_FindLayer(room, layerId), i, 0);
}

}  // namespace

// ===========================================================================
// Layers
// ===========================================================================

int32_t Layer_NextLayerId() {
  // With data layers up to 12 and 15 as the last id handed out, the next is 16. The limit is
  // tested before adding one, since going past INT32_MAX would be signed overflow.
  const int32_t highest = std::max(g_lastDynamicLayerId, Layer_GetHighestDataLayerId());
  if (highest == INT32_MAX) {
    // Every caller may ask again each frame (an instance at a new depth); one
    // line says why layers stop appearing.
    if (!g_layerIdsSpentReported) {
      g_layerIdsSpentReported = true;
      Error_Warn("%s", kLayerIdsSpentText);
    }
    return kLayerNoLayerId;
  }
  g_lastDynamicLayerId = highest + 1;
  return g_lastDynamicLayerId;
}

// Numbering starts again just above the highest data layer id, and the warning about spent ids may
// appear once more. Ids given out earlier can come back, so layers that still carry them could
// clash.
void Layer_ResetDynamicIds() {
  g_lastDynamicLayerId = 0;
  g_layerIdsSpentReported = false;
}

CLayer* Layer_CreateLayer(CRoom* room, int32_t depth, const char* name, int32_t kind) {
  const int32_t id = Layer_NextLayerId();
  // Null when no id is left, so callers must check. With a null room the new layer is linked
  // nowhere and belongs to the caller.
  if (id == kLayerNoLayerId) return nullptr;
  auto* layer = new CLayer();
  layer->id = id;
  layer->depth = depth;
  layer->spaceKind = kind;
  if (name != nullptr) layer->name = name;
  if (room != nullptr) room->AddLayer(layer);
  return layer;
}

CLayer* Layer_CreateDynamicLayer(CRoom* room, int32_t depth) {
  // Made without a room first, so that `dynamic` is already set when AddLayer receives the layer.
  CLayer* layer = Layer_CreateLayer(nullptr, depth, nullptr, kLayerKindRoom);
  if (layer == nullptr) return nullptr;
  layer->dynamic = true;
  if (room != nullptr) room->AddLayer(layer);
  return layer;
}

// Walks may nest, so this is a counter. Each call needs its Layer_EndWalk, or removed layers stay
// linked and are not freed.
void Layer_BeginWalk(CRoom* room) {
  if (room != nullptr) ++room->layerWalks;
}

void Layer_EndWalk(CRoom* room) {
  // An end without a begin is ignored. Of nested walks, the outermost end does the freeing: with
  // the counter at 2, the first end leaves 1 and returns.
  if (room == nullptr || room->layerWalks <= 0 || --room->layerWalks > 0) return;
  std::vector<CLayer*> removed;
  removed.swap(room->removedLayers);
  for (CLayer* layer : removed) {
    UnlinkLayer(room, layer);
    delete layer;
  }
}

void Layer_RemoveLayer(CRoom* room, int32_t layerId) {
  CLayer* layer = Layer_FindLayer(room, layerId);
  if (layer == nullptr || layer->beingRemoved) return;
  // Set before the elements go. Removing the last element of a dynamic layer elsewhere drops the
  // layer too, and this flag stops a Destroy event's nested call from dropping it a second time
  // while the loop below still uses it.
  layer->beingRemoved = true;
  // An element's Destroy event may remove further elements of this layer; the
  // loop re-reads the head each time.
  while (layer->first != nullptr) Layer_RemoveElement(room, layer->first, true);
  DropLayer(room, layer);
}

void Layer_DestroyElement(CRoom* room, int32_t elementId, bool removeEmptyLayer, bool destroyInstance) {
  CLayer* layer = nullptr;
  LayerElementBase* e = Layer_FindElement(room, elementId, &layer);
  if (e == nullptr) return;
  // The id is kept rather than the pointer, which may be dangling once a Destroy event has run.
  const int32_t layerId = layer != nullptr ? layer->id : -1;
  Layer_RemoveElement(room, e, destroyInstance);
  // A Destroy event may have removed the layer meanwhile: look it up again.
  layer = Layer_FindLayer(room, layerId);
  // Layers that are not dynamic stay even when empty.
  if (removeEmptyLayer && layer != nullptr && layer->dynamic && layer->count == 0 && !layer->beingRemoved)
    Layer_RemoveLayer(room, layerId);
}

void Layer_RemoveInstanceElement(CRoom* room, CLayer* layer, CInstance* i) {
  if (room == nullptr || layer == nullptr || i == nullptr || (i->instFlags & kInstFlagOnLayer) == 0) return;
  LayerInstanceElement* e = Layer_FindInstanceElement(room, i->id);
  if (e == nullptr || e->layer == nullptr) return;
  // The element knows which layer holds it. Unlinking it from a different one would damage both
  // lists, so the call gives up and leaves the element and the instance's flags as they are.
  if (e->layer != layer) {
    Error_Warn("Layer system integrity compromised, instance %d not on layer %d\n", i->id, layer->id);
    return;
  }
  // Every way of finding the element is cut before it is released: both maps, the room's
  // remembered last element and the layer's list.
  room->elementMap.erase(e->id);
  room->instanceElementMap.erase(i->id);
  if (room->lastElement == e) room->lastElement = nullptr;
  layer->Unlink(e);
  Layer_ReleaseElement(e);
  i->instFlags &= ~kOnLayerFlags;
  i->layerId = -1;
  // The layer goes with its last element if it is dynamic, so callers must not use `layer` after
  // this call.
  if (layer->dynamic && layer->count == 0 && !layer->beingRemoved) Layer_RemoveLayer(room, layer->id);
}

void CRoom::RemoveInstanceFromLayer(CInstance* i) {
  if (i == nullptr || (i->instFlags & kInstFlagOnLayer) == 0) return;
  CLayer* layer = FindLayerById(i->layerId);
  // The instance names a layer this room cannot find, so there is no list to unlink from and just
  // the instance's own state is reset.
  if (layer == nullptr) {
    i->layerId = -1;
    i->instFlags &= ~kOnLayerFlags;
    return;
  }
  Layer_RemoveInstanceElement(this, layer, i);
}

// ===========================================================================
// Instances on layers
// ===========================================================================

void Layer_AddInstance(CRoom* room, CLayer* layer, CInstance* i, int32_t order) {
  if (room == nullptr || layer == nullptr || i == nullptr) return;
  if ((i->instFlags & kInstFlagOnLayer) != 0) return;
  LayerInstanceElement* e = Layer_FindInstanceElement(room, i->id);
  // An element with no instance bound is one from the room's data or one whose run-time side was
  // released; it is reused below. One with an instance bound means the instance is already placed.
  if (e != nullptr && e->instance != nullptr) {
    Error_Warn("Attempting to add instance %d multiple times to a layer\n", i->id);
    return;
  }
  const bool reused = e != nullptr;
  if (!reused) {
    e = Layer_Take<LayerInstanceElement>();
    e->id = Layer_NextElementId();
    e->instanceId = i->id;
    e->order = order;
  }
  // A reused element stays on the layer whose list holds it.
  CLayer* target = reused && e->layer != nullptr ? e->layer : layer;
  Bind(e, target, i);
  if (!reused) {
    // A new element is placed by the room. A reused one keeps its place in the list, except that a
    // deactivated instance on a room layer moves to the tail.
    room->AddElementToLayer(target, e, (i->instFlags & kInstFlagInDeactivatedList) != 0);
  } else if (e->layer != nullptr && (i->instFlags & kInstFlagDeactivated) != 0 &&
             e->layer->spaceKind == kLayerKindRoom) {
    CLayer* holder = e->layer;
    holder->Unlink(e);
    holder->PushBack(e);
  }
}

void Layer_AddInstanceByDepth(CRoom* room, CInstance* i) {
  if (room == nullptr || i == nullptr || (i->instFlags & kInstFlagOnLayer) != 0) return;
  // While an instance is off its layer, layerId can name the layer it wants. If the room does not
  // have that layer, depth decides.
  if (i->layerId != -1) {
    if (CLayer* named = room->FindLayerById(i->layerId)) {
      Layer_AddInstance(room, named, i, 0);
      return;
    }
  }
  PlaceByDepthWalk(room, i);
}

void Layer_UpdateInstanceDepth(CRoom* room, CInstance* i) {
  if (room == nullptr || i == nullptr || (i->instFlags & kInstFlagOnLayer) == 0) return;
  CLayer* layer = room->FindLayerById(i->layerId);
  const int32_t depth = Real_ToInt32Trunc(i->depth);
  // Only the whole part of the depth counts: a move from 100 to 100.9 changes no layer.
  if (layer == nullptr || layer->depth == depth) return;
  // Take a dynamic layer at 100 holding one instance. A move to 115.5 is 15.5 away, so the layer
  // itself goes to 115 and the instance keeps its fraction. A move to 130.5 is too far: the
  // instance leaves for a layer at 130 and Bind sets its depth to 130.
  if (std::fabs(i->depth - static_cast<float>(layer->depth)) < kLayerFollowDistance && layer->dynamic &&
      layer->count == 1) {
    // The merge flag lets the layer join another dynamic layer already at that depth, in which
    // case `layer` may be freed.
    if (layer->first == Layer_FindInstanceElement(room, i->id)) Layer_SetDepth(room, layer, depth, true);
    return;
  }
  // This may free the old layer if it was dynamic and is now empty, so `layer` is not used below.
  room->RemoveInstanceFromLayer(i);
  i->layerId = -1;
  // The flag is still set if the removal gave up with its integrity warning; the instance is then
  // not placed again.
  if ((i->instFlags & kInstFlagOnLayer) == 0) PlaceByDepthWalk(room, i);
}

void Layer_SetDepth(CRoom* room, CLayer* layer, int32_t depth, bool merge) {
  // An unchanged depth returns before the merge search, so two layers already at the same depth
  // are not merged by this call.
  if (room == nullptr || layer == nullptr || layer->depth == depth) return;
  const bool lower = depth < layer->depth;
  layer->depth = depth;
  const bool mayMerge = merge && layer->dynamic;
  CLayer* stop = nullptr;
  if (lower) {
    // Looks toward the head for the first shallower layer or one of another space kind, which the
    // layer must not cross. Among 0, 10, 20, 30, lowering 30 to 10 passes 20 and 10 and stops at
    // 0, so it lands ahead of the old 10.
    for (CLayer* l = layer->prev; l; l = l->prev) {
      if (l->depth < depth || l->spaceKind != layer->spaceKind) {
        stop = l;
        break;
      }
      if (mayMerge && l->depth == depth && l->dynamic && !l->beingRemoved) {
        // Returns at once because the merge may have freed `layer`.
        MergeInto(room, layer, l);
        return;
      }
    }
    if (stop == nullptr) {
      if (room->firstLayer == layer) return;
      UnlinkLayer(room, layer);
      LinkLayerBefore(room, layer, room->firstLayer);
    } else if (stop->next != layer) {
      UnlinkLayer(room, layer);
      LinkLayerAfter(room, layer, stop);
    }
  } else {
    // The mirror case: among 0, 10, 20, 30, raising 0 to 20 passes 10 and 20 and stops at 30, so
    // it lands behind the old 20.
    for (CLayer* l = layer->next; l; l = l->next) {
      if (l->depth > depth || l->spaceKind != layer->spaceKind) {
        stop = l;
        break;
      }
      if (mayMerge && l->depth == depth && l->dynamic && !l->beingRemoved) {
        MergeInto(room, layer, l);
        return;
      }
    }
    if (stop == nullptr) {
      if (room->lastLayer == layer) return;
      UnlinkLayer(room, layer);
      LinkLayerBefore(room, layer, nullptr);
    } else if (stop->prev != layer) {
      UnlinkLayer(room, layer);
      LinkLayerBefore(room, layer, stop);
    }
  }
}

void Layer_ResortInstanceElement(CRoom* room, CInstance* i) {
  if (room == nullptr || i == nullptr || (i->instFlags & kInstFlagOnLayer) == 0) return;
  CLayer* layer = room->FindLayerById(i->layerId);
  LayerInstanceElement* e = Layer_FindInstanceElement(room, i->id);
  // UI layers keep the order they have; the split of active at the head and deactivated at the
  // tail is kept for room layers.
  if (layer == nullptr || e == nullptr || e->layer != layer || layer->spaceKind != kLayerKindRoom) return;
  layer->Unlink(e);
  if ((i->instFlags & kInstFlagDeactivated) != 0) layer->PushBack(e); else layer->PushFront(e);
}

// ===========================================================================
// Element run-time objects
// ===========================================================================

void Layer_SetRuntimeHooks(const LayerRuntimeHooks& hooks) { g_runtime = hooks; }

void Layer_InstantiateElement(CRoom* room, CLayer* layer, LayerElementBase* element) {
  // The ready flag makes a second call harmless, so UI layers carried over from another room do
  // not get their run-time objects made twice.
  if (room == nullptr || layer == nullptr || element == nullptr || element->runtimeReady) return;
  switch (element->Kind()) {
    case LayerElementKind::kInstance: {
      auto* e = static_cast<LayerInstanceElement*>(element);
      CInstance* i = Instance_FindById(e->instanceId);
      // Stays unready and unbound. Layer_InstantiateRoom later removes such elements as orphans.
      if (i == nullptr) return;
      if ((i->instFlags & kInstFlagOnLayer) != 0) {
        // Its earlier element goes; the instance-element map keeps this one.
        if (CLayer* old = room->FindLayerById(i->layerId)) {
          for (LayerElementBase* x = old->first; x; x = x->next) {
            if (x != e && IsInstanceElement(x) && static_cast<LayerInstanceElement*>(x)->instance == i) {
              old->Unlink(x);
              room->elementMap.erase(x->id);
              if (room->lastElement == x) room->lastElement = nullptr;
              Layer_ReleaseElement(x);
              break;
            }
          }
        }
      }
      Bind(e, layer, i);
      room->instanceElementMap[e->instanceId] = e;
      return;
    }
    case LayerElementKind::kParticleSystem: {
      auto* e = static_cast<LayerParticleSystemElement*>(element);
      if (e->systemIndex == -1 || g_runtime.createParticleSystem == nullptr) break;
      // A system already living under the stored id is kept, and the element is marked ready
      // without making another.
      if (g_runtime.particleSystemExists != nullptr && g_runtime.particleSystemExists(e->instanceId)) break;
      const int32_t id = g_runtime.createParticleSystem(e->systemIndex, layer->id, e->instanceId);
      if (id >= 0) e->instanceId = id;
      break;
    }
    case LayerElementKind::kSequence: {
      auto* e = static_cast<LayerSequenceElement*>(element);
      if (g_runtime.createSequenceInstance == nullptr) return;  // no sequences in this program
      const int32_t id = g_runtime.createSequenceInstance(e);
      // Returning here leaves the element unready, so a later call tries again.
      if (id < 0) {
        Error_Warn("Couldn't create new sequence instance for layer element\n");
        return;
      }
      e->instanceId = id;
      room->sequenceElements.push_back(e->id);
      break;
    }
    default:
      // The range test depends on the order of the LayerElementKind values; a kind outside it is
      // not marked ready.
      if (element->Kind() < LayerElementKind::kBackground || element->Kind() > LayerElementKind::kTextItem) return;
      break;
  }
  element->runtimeReady = true;
}

void Layer_ReleaseElementRuntime(CRoom* room, LayerElementBase* element) {
  if (room == nullptr || element == nullptr || !element->runtimeReady) return;
  // Cleared before the hook below runs, so a nested release of the same element does nothing.
  element->runtimeReady = false;
  if (element->Kind() == LayerElementKind::kInstance) {
    auto* e = static_cast<LayerInstanceElement*>(element);
    CInstance* i = e->instance != nullptr ? e->instance : Instance_FindById(e->instanceId);
    if (i != nullptr) {
      i->instFlags &= ~kOnLayerFlags;
      i->layerId = -1;
    }
    // The element stays on its layer and keeps instanceId, which lets Layer_AddInstance or
    // Layer_InstantiateElement bind it again.
    e->instance = nullptr;
  } else if (element->Kind() == LayerElementKind::kSequence) {
    auto* e = static_cast<LayerSequenceElement*>(element);
    std::erase(room->sequenceElements, e->id);
    if (g_runtime.destroySequenceInstance != nullptr && e->instanceId >= 0) g_runtime.destroySequenceInstance(e->instanceId);
    e->instanceId = -1;
  }
}

void Layer_InstantiateRoom(CRoom* room) {
  if (room == nullptr) return;
  LayerWalk walk(room);  // a sequence's create event may remove layers
  for (CLayer* l = room->firstLayer; l; l = l->next) {
    if (l->beingRemoved) continue;
    LayerElementCursor cursor(l->first);  // a create event may move or remove elements
    while (LayerElementBase* e = cursor.Next()) Layer_InstantiateElement(room, l, e);
  }
  // Instances of the id map that no element placed (made in code, carried
  // over): by layer id or depth. Collected first since placing can add layers.
  std::vector<CInstance*> unplaced;
  // The lookup must give back this same object; an instance that is no longer registered under its
  // id is not placed.
  for (CInstance* i = room->firstActive; i; i = i->roomNext)
    if ((i->instFlags & kInstFlagOnLayer) == 0 && Instance_FindById(i->id) == i) unplaced.push_back(i);
  for (CInstance* i = room->firstDeactivated; i; i = i->roomNext)
    if ((i->instFlags & kInstFlagOnLayer) == 0 && Instance_FindById(i->id) == i) unplaced.push_back(i);
  for (CInstance* i : unplaced) Layer_AddInstanceByDepth(room, i);

  // Instance elements whose instance never appeared go, with any dynamic layer
  // they leave empty.
  std::vector<int32_t> orphans;
  // Ids are collected, not pointers, because destroying one element may take its layer along.
  // Layer_DestroyElement looks each id up afresh and ignores one that is gone.
  for (CLayer* l = room->firstLayer; l; l = l->next) {
    if (l->beingRemoved) continue;
    for (LayerElementBase* e = l->first; e; e = e->next)
      if (IsInstanceElement(e) && static_cast<LayerInstanceElement*>(e)->instance == nullptr) orphans.push_back(e->id);
  }
  for (int32_t id : orphans) Layer_DestroyElement(room, id, true, false);

  for (CLayer* l = room->firstLayer; l; l = l->next) {
    if (l->spaceKind != kLayerKindRoom || l->beingRemoved) continue;
    // From the tail toward the head, each deactivated instance's element goes
    // to the tail.
    std::vector<LayerElementBase*> moving;
    // The deactivated ones end in reverse order: A D1 B D2 collects D2 then D1 and becomes A B D2
    // D1. Collecting first keeps the moves from disturbing the walk.
    for (LayerElementBase* e = l->last; e; e = e->prev) {
      CInstance* i = ElementInstance(e);
      if (i != nullptr && (i->instFlags & kInstFlagDeactivated) != 0) moving.push_back(e);
    }
    for (LayerElementBase* e : moving) {
      l->Unlink(e);
      l->PushBack(e);
    }
  }
}

void Layer_ReleaseRoomRuntime(CRoom* room) {
  if (room == nullptr) return;
  LayerWalk walk(room);  // a sequence's clean-up event may remove layers
  for (CLayer* l = room->firstLayer; l; l = l->next) {
    // UI layers keep their run-time objects, since Layer_DetachUILayers carries them on to the
    // next room.
    if (l->spaceKind != kLayerKindRoom || l->beingRemoved) continue;
    LayerElementCursor cursor(l->first);  // a clean-up event may move or remove elements
    while (LayerElementBase* e = cursor.Next()) Layer_ReleaseElementRuntime(room, e);
  }
}

// ===========================================================================
// UI layers between rooms
// ===========================================================================

void Layer_DetachUILayers(CRoom* room) {
  if (room == nullptr) return;
  CLayer* l = room->firstLayer;
  while (l != nullptr) {
    // Read before unlinking, which clears the layer's own links.
    CLayer* next = l->next;
    if (l->spaceKind != kLayerKindRoom && !l->beingRemoved) {
      UnlinkLayer(room, l);
      room->layerMap.erase(l->id);
      // The old room forgets the elements, but they stay ready and their instances keep layer id
      // and flags, so nothing has to be made again after attaching.
      for (LayerElementBase* e = l->first; e; e = e->next) {
        room->elementMap.erase(e->id);
        if (room->lastElement == e) room->lastElement = nullptr;
        if (IsInstanceElement(e)) room->instanceElementMap.erase(static_cast<LayerInstanceElement*>(e)->instanceId);
        if (e->Kind() == LayerElementKind::kSequence) std::erase(room->sequenceElements, e->id);
      }
      g_pendingLayers.push_back(l);
    }
    l = next;
  }
}

void Layer_AttachPendingLayers(CRoom* room) {
  if (room == nullptr) return;
  while (!g_pendingLayers.empty()) {
    // Taken from the back, so layers detached as A, B are handed to AddLayer as B, A.
    CLayer* l = g_pendingLayers.back();
    g_pendingLayers.pop_back();
    room->AddLayer(l);
    for (LayerElementBase* e = l->first; e; e = e->next) {
      // Puts back the map entries that detaching erased. An element without an id gets none, since
      // such elements would share one key.
      if (e->id != kLayerNoElementId) room->elementMap[e->id] = e;
      if (IsInstanceElement(e)) {
        auto* ie = static_cast<LayerInstanceElement*>(e);
        room->instanceElementMap[ie->instanceId] = ie;
      }
      if (e->Kind() == LayerElementKind::kSequence) room->sequenceElements.push_back(e->id);
    }
  }
}

// For layers that no room will take over. Detaching already erased them from their room's maps, so
// no entry there is left pointing at them.
void Layer_FreePendingLayers() {
  for (CLayer* l : g_pendingLayers) delete l;
  g_pendingLayers.clear();
}

// ===========================================================================
// Seams
// ===========================================================================

void Rooms_Install() {
  // Starts from the hooks now installed and replaces three of them, so those set by other modules
  // survive.
  BuiltinVariableHooks hooks = Variable_BuiltIn_Hooks();
  hooks.findLayer = FindLayerHook;
  hooks.removeFromLayer = RemoveFromLayerHook;
  hooks.addToLayer = AddToLayerHook;
  Variable_BuiltIn_SetHooks(hooks);
}

// ===========================================================================
// Moving an element between layers
// ===========================================================================

void Layer_MoveElement(CRoom* room, LayerElementBase* element, CLayer* target) {
  if (room == nullptr || element == nullptr || target == nullptr || element->layer == target) return;
  // Unlinked first, because an element can be in one layer's list at a time.
  if (element->layer != nullptr) element->layer->Unlink(element);
  CInstance* i = ElementInstance(element);
  if (i != nullptr) {
    i->layerId = target->id;
    // The target may be of another space kind, so the collision bits are worked out again.
    SetFlagsForKind(i, target->spaceKind);
  }
  room->AddElementToLayer(target, element);
  element->layer = target;
  // An instance element's place follows its instance's activation.
  if (i != nullptr) Layer_ResortInstanceElement(room, i);
}
