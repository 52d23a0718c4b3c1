// Live rooms: the copy of a template that a running room works on.
#include <memory>

#include "core/code.h"
#include "core/gc.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "objects/instance_life.h"
#include "rooms/layer_pool.h"
#include "rooms/layer_scripts.h"
#include "rooms/room.h"

namespace {

bool g_firstRoomEntered = false;
// Rooms are held by pointer so that growth of the vector does not move them; linked instances
// store addresses of fields inside their room.
std::vector<std::unique_ptr<CRoom>> g_liveRooms;
CarriedInstancesFn g_carried = nullptr;
// When null, copied views get camera -1.
RoomCameraCloneFn g_cloneCamera = nullptr;

// A fresh pool record of the element's kind carrying all of its own fields; the
// header (id, links, layer) stays the fresh record's and is set by the caller.
template <typename T>
T* CopyPayload(const LayerElementBase* from) {
  T* e = Layer_Take<T>();
  // The whole-record assignment below would also bring over the template's links and layer, so the
  // fresh header is saved here and put back afterwards. T must match the element's Kind, as the
  // cast is not checked.
  const LayerElementBase fresh = *e;
  *e = *static_cast<const T*>(from);
  static_cast<LayerElementBase&>(*e) = fresh;
  return e;
}

// Returns null for a kind not listed, before a record has been taken from the pool. The id and the
// links are left to the caller.
LayerElementBase* CopyElement(const LayerElementBase* from) {
  LayerElementBase* to = nullptr;
  switch (from->Kind()) {
    case LayerElementKind::kBackground: {
      auto* e = Layer_Take<LayerBackgroundElement>();
      const auto* s = static_cast<const LayerBackgroundElement*>(from);
      // The background data is duplicated, so changes in the live room do not reach the template.
      // An element without data stays without.
      if (s->background) e->background = std::make_unique<LayerBackgroundData>(*s->background);
      to = e;
      break;
    }
    case LayerElementKind::kInstance: {
      auto* e = Layer_Take<LayerInstanceElement>();
      // The id is all that is taken; AssignFrom uses it as the key in instanceElementMap.
      e->instanceId = static_cast<const LayerInstanceElement*>(from)->instanceId;
      to = e;
      break;
    }
    case LayerElementKind::kSprite:
      to = CopyPayload<LayerSpriteElement>(from);
      break;
    case LayerElementKind::kTilemap: {
      auto* e = Layer_Take<LayerTilemapElement>();
      const auto* s = static_cast<const LayerTilemapElement*>(from);
      e->tileSet = s->tileSet;
      // The collision-mask sprite and the tile mask take their defaults.
      e->x = s->x;
      e->y = s->y;
      e->frame = s->frame;
      e->width = s->width;
      e->height = s->height;
      e->packed = s->packed;
      // Cells that are already unpacked win over the packed form, which is expanded only when
      // there are none.
      if (!s->cells.empty()) e->cells = s->cells;
      else Tilemap_Unpack(s->packed.data(), s->packed.size(), s->width, s->height, e->cells);
      to = e;
      break;
    }
    case LayerElementKind::kParticleSystem:
      to = CopyPayload<LayerParticleSystemElement>(from);
      break;
    case LayerElementKind::kTile:
      to = CopyPayload<LayerTileElement>(from);
      break;
    case LayerElementKind::kSequence:
      to = CopyPayload<LayerSequenceElement>(from);
      static_cast<LayerSequenceElement*>(to)->instanceId = -1;  // the live room makes its own
      break;
    case LayerElementKind::kTextItem:
      to = CopyPayload<LayerTextItemElement>(from);
      break;
    default:
      return nullptr;
  }
  // Set for all kinds here, because CopyPayload restores the fresh header and so loses these
  // three.
  to->visible = from->visible;
  to->order = from->order;
  to->name = from->name;
  return to;
}

}  // namespace

void RoomLive_SetCarriedSource(CarriedInstancesFn fn) { g_carried = fn; }
void Room_SetCameraCloneHook(RoomCameraCloneFn fn) { g_cloneCamera = fn; }

std::vector<std::unique_ptr<CRoom>>& Room_LiveRooms() { return g_liveRooms; }

// Removes the list link alone; root, id map entry and layer element stay. Returns false if the
// instance is null, not linked, or linked under a room that is neither current nor in g_liveRooms.
bool Room_UnlinkFromAnyRoom(CInstance* instance) {
  if (instance == nullptr || instance->roomListHead == nullptr) return false;
  // The head field it is linked under names the room and the list.
  auto unlinkFrom = [&](CRoom* room) {
    if (room == nullptr) return false;
    if (instance->roomListHead == &room->firstActive) {
      room->UnlinkInstance(instance, false);
      return true;
    }
    if (instance->roomListHead == &room->firstDeactivated) {
      room->UnlinkInstance(instance, true);
      return true;
    }
    return false;
  };
  // Tried separately so that a current room outside g_liveRooms is found as well.
  if (unlinkFrom(Room_CurrentRoom())) return true;
  for (const std::unique_ptr<CRoom>& room : g_liveRooms)
    if (unlinkFrom(room.get())) return true;
  return false;
}

void Room_SetFirstRoomEntered(bool entered) { g_firstRoomEntered = entered; }
bool Room_FirstRoomEntered() { return g_firstRoomEntered; }

void CRoom::AssignFrom(const CRoom* source, bool clearFirst, bool createInstances) {
  // Runs before the null test, so a null source with clearFirst set leaves an emptied room.
  if (clearFirst) Clear();
  if (!source) return;
  caption = source->caption;
  name = source->name;
  entryOffset = source->entryOffset;
  width = source->width;
  height = source->height;
  speed = source->speed;
  persistent = source->persistent;
  hasSecondText = source->hasSecondText;
  creationCodeId = source->creationCodeId;
  // This room owns its code object, so the old one is freed and a new one is built from the id
  // instead of sharing the source's pointer.
  delete creationCode;
  creationCode = source->creationCode ? new CCode(static_cast<uint32_t>(source->creationCodeId), 0) : nullptr;
  physicsEnabled = source->physicsEnabled;
  gravityX = source->gravityX;
  gravityY = source->gravityY;
  pixelToMetre = source->pixelToMetre;
  physicsUpdateSpeed = source->physicsUpdateSpeed;
  viewsEnabled = source->viewsEnabled;
  clearViewBackground = source->clearViewBackground;
  clearDisplayBuffer = source->clearDisplayBuffer;
  formatVersion = source->formatVersion;
  for (int v = 0; v < kRoomViewCount; ++v) {
    // The struct assignment would overwrite this room's surface with the source's, so it is kept
    // aside and restored.
    const int32_t surface = views[v].surfaceId;
    views[v] = source->views[v];
    views[v].surfaceId = surface;
    const int32_t camera = source->views[v].cameraId;
    // The view gets a clone, so moving the live camera leaves the source's alone. A negative
    // source id, or no hook, gives -1.
    views[v].cameraId = camera >= 0 && g_cloneCamera != nullptr ? g_cloneCamera(camera) : -1;
  }

  for (const CLayer* l = source->firstLayer; l; l = l->next) {
    CLayer* copy = new CLayer();
    copy->id = l->id;
    copy->name = l->name;
    copy->depth = l->depth;
    copy->xoffset = l->xoffset;
    copy->yoffset = l->yoffset;
    copy->hspeed = l->hspeed;
    copy->vspeed = l->vspeed;
    copy->visible = l->visible;
    copy->effectEnabled = l->effectEnabled;
    copy->effectToBeEnabled = l->effectToBeEnabled;
    copy->spaceKind = l->spaceKind;
    copy->type = l->type;
    copy->dynamic = l->dynamic;
    if (l->effect) copy->effect = std::make_unique<EffectInfo>(*l->effect);
    Layer_CopyScripts(copy, l);
    AddLayer(copy);
    // Appending in list order keeps the template's element order.
    for (const LayerElementBase* e = l->first; e; e = e->next) {
      LayerElementBase* c = CopyElement(e);
      // An element of an unknown kind is skipped and the rest keep their order.
      if (!c) continue;
      // The copy keeps the template element's id: every entry into the room
      // gives its elements the same ids, and run-time elements take theirs
      // from the counter, which is past every loaded one.
      c->id = e->id;
      if (c->id != kLayerNoElementId) elementMap[c->id] = c;
      if (c->Kind() == LayerElementKind::kInstance) {
        auto* ie = static_cast<LayerInstanceElement*>(c);
        instanceElementMap[ie->instanceId] = ie;
      }
      copy->PushBack(c);
    }
  }

  hasInstanceRecords = source->hasInstanceRecords;
  instanceRecords = source->instanceRecords;
  // The stored order is used only when the source is the first room and that room has not been
  // entered yet. Otherwise the order is built record by record in the loop below.
  const bool copyOrder = !source->creationOrder.empty() && !g_firstRoomEntered && Room_IsFirst(source);
  if (copyOrder) creationOrder = source->creationOrder;

  // With createInstances false the records are still copied, but no instances are made from them.
  if (createInstances && hasInstanceRecords) {
    const bool codeAvailable = Code_ChunkSeen() || Code_IsCompiledMode();
    const std::vector<CInstance*>* carried = g_carried != nullptr ? &g_carried() : nullptr;
    for (const InstanceRecord& rec : instanceRecords) {
      // A record with a negative object index makes no instance.
      if (rec.objectIndex < 0) continue;
      // An instance carried over from the last room keeps its id; no second one.
      bool held = false;
      if (carried != nullptr)
        for (const CInstance* c : *carried) held = held || (c != nullptr && c->id == rec.id);
      if (held) continue;
      auto* inst = new CInstance(static_cast<float>(rec.x), static_cast<float>(rec.y), rec.id, rec.objectIndex, true);
      if (codeAvailable && rec.creationCode >= 0) {
        // The room owns the code and the instance borrows a raw pointer. Because the vector holds
        // pointers, its growth does not move the code objects, but the entry must outlive the
        // instance's use of it.
        instanceCodes.push_back(std::make_unique<CCode>(static_cast<uint32_t>(rec.creationCode), 0));
        inst->creationCode = instanceCodes.back().get();
      }
      if (codeAvailable && rec.preCreateCode >= 0) {
        instanceCodes.push_back(std::make_unique<CCode>(static_cast<uint32_t>(rec.preCreateCode), 0));
        inst->preCreateCode = instanceCodes.back().get();
      }
      inst->image_xscale = rec.xscale;
      inst->image_yscale = rec.yscale;
      inst->image_speed = rec.imageSpeed;
      inst->image_index = static_cast<float>(rec.imageIndex);
      // The low 24 bits are the blend colour and the top byte is the alpha: 0x40FFFFFF gives blend
      // 0xFFFFFF and alpha 64 / 255, about 0.25.
      inst->image_blend = rec.colour & 0xFFFFFFu;
      inst->image_alpha = static_cast<float>(rec.colour >> 24) / 255.0f;
      inst->image_angle = rec.angle;
      // The layer is looked up by the record's instance id, which is why the instance has to be
      // built with that id and not a new one.
      Layer_AddInstance(this, Layer_FindLayer(this, Layer_GetInstanceLayerId(this, rec.id)), inst, 0);
      GC_AddRoot(inst);
      LinkActiveTail(inst);
      InstanceMap_Add(inst);
      inst->MarkMoved();
      if (!copyOrder) AddCreationOrder(rec.id, static_cast<int32_t>(instanceRecords.size()));
    }
  }
  // Set after the copyOrder test above, so the first entry still sees false and later ones see
  // true.
  if (Room_IsFirst(this)) g_firstRoomEntered = true;

  // Instances a room built at run time holds (room_assign of such a room).
  for (const CInstance* from = source->firstActive; from != nullptr; from = from->roomNext) {
    // Built with the source's id and object index -1; Instance_AssignFrom then fills in the state.
    // Appending at the tail keeps the source's order.
    auto* copy = new CInstance(from->x, from->y, from->id, -1, false);
    Instance_AssignFrom(copy, from, true);
    GC_AddRoot(copy);
    LinkActiveTail(copy);
    InstanceMap_Add(copy);
  }
  for (const CInstance* from = source->firstDeactivated; from != nullptr; from = from->roomNext) {
    auto* copy = new CInstance(from->x, from->y, from->id, -1, false);
    Instance_AssignFrom(copy, from, false);
    // Set by hand because this copy goes straight into the deactivated list without passing
    // through UpdateActivation, which otherwise sets the flag.
    copy->instFlags |= kInstFlagInDeactivatedList;
    GC_AddRoot(copy);
    LinkDeactivatedTail(copy);
    InstanceMap_Add(copy);
  }
}
