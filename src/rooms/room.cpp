// Room and layer records, the room table and the tile data decoder.
#include "rooms/room.h"

#include <strings.h>

#include <cstring>

#include "base/byte_reader.h"
#include "core/code.h"
#include "core/error.h"
#include "core/instance.h"
#include "core/instance_map.h"
#include "objects/event_dispatch.h"
#include "objects/instance_life.h"
#include "objects/object_class.h"
#include "rooms/layer_pool.h"
#include "rooms/layer_scripts.h"

namespace {

// Slots may be null: RoomTable_Resize makes n empty ones that RoomTable_Set fills in later, so
// walks over the table test the pointer first. A room's index is its position here, and g_names
// and g_named are kept at the same length.
std::vector<std::unique_ptr<CRoom>> g_rooms;  // owns the templates
std::vector<std::string> g_names;
std::vector<bool> g_named;  // parallel: the slot has a name
int32_t g_highestDataLayerId = 0;
// The next element id; past INT32_MAX every id is spent (ids never wrap into
// negatives or repeat).
int64_t g_nextElementId = 0;
// Limits the warning to one per exhaustion; Layer_SetNextElementId arms it again.
bool g_elementIdsSpentReported = false;
CarriedInstancesFn g_carriedSource = nullptr;

// Keeps the core's view of the table (not owning) in step with ours.
void PublishTable() {
  // Must run after a change to g_rooms, since the core holds plain pointers that would otherwise
  // still refer to replaced or freed rooms. Empty slots are published as null, so indices agree in
  // both tables.
  std::vector<RoomState*>& rooms = Room_Table().rooms;
  rooms.assign(g_rooms.size(), nullptr);
  for (size_t i = 0; i < g_rooms.size(); ++i) rooms[i] = g_rooms[i].get();
}

// View and port start at the same 640 by 480 size, which is also the room size Clear sets, so a
// default view is drawn unscaled.
void ResetView(RoomViewState& v) {
  v.visible = false;
  v.xview = 0.0f;
  v.yview = 0.0f;
  v.wview = 640.0f;
  v.hview = 480.0f;
  v.xport = 0;
  v.yport = 0;
  v.wport = 640;
  v.hport = 480;
  v.angle = 0.0f;
  v.hborder = 32;
  v.vborder = 32;
  v.hspeed = -1;
  v.vspeed = -1;
  v.object = -1;
  v.cameraId = -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// CLayer

CLayer::~CLayer() {
  // Done while the elements are still linked and the layer's fields are intact; the loop below
  // dismantles the list.
  Layer_ReleaseScripts(this);
  // Elements go back to their pools; one of a kind no pool knows is freed.
  LayerElementBase* e = first;
  while (e) {
    // Read before the release, because afterwards the element belongs to a pool or is freed and
    // its links can no longer be used.
    LayerElementBase* n = e->next;
    e->next = e->prev = nullptr;
    e->layer = nullptr;
    // Drops the flag bits above the low 16, such as a pending removal, so the pool lookup sees the
    // bare kind.
    e->kind &= 0xFFFFu;
    if (!Layer_ReleaseElement(e)) delete e;
    e = n;
  }
}

namespace {
// The walks under way (nested when an event starts another pass).
std::vector<LayerElementCursor*> g_cursors;
}  // namespace

// Registers the cursor so that Unlink can correct it. The registry holds the object's address, so
// a cursor must stay where it was constructed until its destructor takes it out.
LayerElementCursor::LayerElementCursor(LayerElementBase* first) : m_next(first) { g_cursors.push_back(this); }

LayerElementCursor::~LayerElementCursor() { std::erase(g_cursors, this); }

// Moves on before handing the element out, so the caller may unlink or release the returned
// element and still continue. Once the end is reached m_next is null, and elements appended later
// are not visited by this walk.
LayerElementBase* LayerElementCursor::Next() {
  LayerElementBase* e = m_next;
  if (e != nullptr) m_next = e->next;
  return e;
}

// The element must be on this layer, as head, tail and count are adjusted without a check. It is
// not released here; ownership passes to the caller.
void CLayer::Unlink(LayerElementBase* e) {
  // Has to come before the links are cleared: a walk about to visit this element is moved to its
  // successor, and e->next is still needed for that. Nested walks over the same layer are
  // corrected together.
  for (LayerElementCursor* c : g_cursors)
    if (c->m_next == e) c->m_next = e->next;
  if (e->prev) e->prev->next = e->next;
  else first = e->next;
  if (e->next) e->next->prev = e->prev;
  else last = e->prev;
  e->next = e->prev = nullptr;
  e->layer = nullptr;
  --count;
}

void CLayer::PushFront(LayerElementBase* e) {
  e->layer = this;
  e->prev = nullptr;
  e->next = first;
  if (first) first->prev = e;
  first = e;
  if (!last) last = e;
  ++count;
}

// The mirror of PushFront. The element must not be on a layer at this point, since its old links
// are overwritten without repairing its former neighbours.
void CLayer::PushBack(LayerElementBase* e) {
  e->layer = this;
  e->next = nullptr;
  e->prev = last;
  if (last) last->next = e;
  last = e;
  if (!first) first = e;
  ++count;
}

// A null position means the front, which lets callers scan for the last element to stay ahead and
// pass null when there was none.
void CLayer::InsertAfter(LayerElementBase* at, LayerElementBase* e) {
  if (!at) {
    PushFront(e);
    return;
  }
  e->layer = this;
  e->prev = at;
  e->next = at->next;
  if (at->next) at->next->prev = e;
  else last = e;
  at->next = e;
  ++count;
}

// ---------------------------------------------------------------------------
// CRoom

namespace {
RoomDyingFn g_dyingHook = nullptr;
}  // namespace

void Room_SetDyingHook(RoomDyingFn fn) { g_dyingHook = fn; }

// Clear also serves as the initialiser, so the pointers it deletes or walks must already be null
// when the constructor body starts.
CRoom::CRoom() { Clear(); }

CRoom::~CRoom() {
  RoomTableState& table = Room_Table();
  RoomState* previous = table.current;
  // The Clean Up events and the hook below run with the dying room as the current one; the earlier
  // value is put back at the end.
  table.current = this;
  // Clean Up for every instance that dies with the room: not those already
  // deleted, persistent (they live on) or on UI layers (they move on).
  constexpr uint32_t kActiveSkip = kInstFlagDestroyed | kInstFlagDeactivated | kInstFlagPersistent |
                                   kInstFlagCollisionSpace1;
  // The deactivated flag is left out of this mask, since testing it would skip the very instances
  // this second list holds.
  constexpr uint32_t kDeactivatedSkip = kInstFlagDestroyed | kInstFlagPersistent | kInstFlagCollisionSpace1;
  for (CInstance* i = firstActive; i != nullptr; i = i->roomNext) {
    if ((i->instFlags & kActiveSkip) != 0) continue;
    // Set before the event so that an element removal made during it does not start destroying the
    // same instance again; Layer_RemoveElement tests this flag.
    i->instFlags |= kInstFlagBeingDestroyed;
    Event_Perform(i, i, kEventCleanUp, 0);
  }
  for (CInstance* i = firstDeactivated; i != nullptr; i = i->roomNext) {
    if ((i->instFlags & kDeactivatedSkip) != 0) continue;
    i->instFlags |= kInstFlagBeingDestroyed;
    Event_Perform(i, i, kEventCleanUp, 0);
  }
  // Called after the Clean Up events but before Clear, so the hook still finds the room's layers
  // and instances in place.
  if (g_dyingHook != nullptr) g_dyingHook(this);
  // The instances being carried to the next room stay alive.
  if (g_carriedSource != nullptr) {
    // Has to precede Clear, which empties both instance lists. Holds filters out carried instances
    // that belong to some other room.
    for (CInstance* i : g_carriedSource()) {
      if (i != nullptr && Holds(i)) RemoveInstanceKeepObject(i, true);
    }
  }
  Clear();
  // If this room was the current one there is nothing valid to return to, so null is stored
  // instead of a pointer to freed memory.
  table.current = previous == this ? nullptr : previous;
}

void CRoom::Clear() {
  caption.clear();
  speed = 30;
  width = 640;
  height = 480;
  persistent = false;
  viewsEnabled = false;
  clearViewBackground = false;
  clearDisplayBuffer = false;
  for (RoomViewState& v : views) ResetView(v);
  hasSecondText = false;
  // The room owns its creation code object. Nulling the pointer afterwards makes a second Clear
  // harmless, as happens when a room is cleared and later destroyed.
  delete creationCode;
  creationCode = nullptr;
  creationCodeId = -1;
  physicsEnabled = false;
  gravityX = gravityY = 0;
  hasInstanceRecords = false;
  // Instances are cleared while the layers and lookup maps still exist; those are torn down
  // further below.
  ClearActive(false);
  ClearDeactivated(false);
  firstActive = lastActive = firstDeactivated = lastDeactivated = nullptr;
  instanceCount = deactivatedCount = 0;
  instanceRecords.clear();
  creationOrder.clear();
  // Asks for the capacity back as well, because AddCreationOrder takes a capacity of zero as the
  // sign to apply its size hint again.
  creationOrder.shrink_to_fit();
  sequenceIndices.clear();
  fxLayers.clear();
  // UI layers outlive the room: parked, they join the next room that starts.
  Layer_DetachUILayers(this);
  CLayer* l = firstLayer;
  while (l) {
    CLayer* n = l->next;
    delete l;
    l = n;
  }
  firstLayer = lastLayer = nullptr;
  removedLayers.clear();  // they were still linked: freed above
  layerCount = 0;
  // The maps and lastElement do not own what they point to. The layer destructors have just
  // released those elements, so the entries must go before another lookup.
  layerMap.clear();
  elementMap.clear();
  lastElement = nullptr;
  instanceElementMap.clear();
  sequenceElements.clear();
}

// Grows in fixed steps of 256 instead of leaving growth to the vector. With a hint of 40 the
// requested capacities are 40, 296 and 552; a hint of zero or less starts at 256.
void CRoom::AddCreationOrder(int32_t id, int32_t sizeHint) {
  if (creationOrder.capacity() == 0) creationOrder.reserve(sizeHint > 0 ? static_cast<size_t>(sizeHint) : 256);
  else if (creationOrder.size() == creationOrder.capacity()) creationOrder.reserve(creationOrder.capacity() + 256);
  creationOrder.push_back(id);
}

// Keeps the list in two groups, UI layers first and room layers after, each by ascending depth.
// Equal depths keep insertion order because the test is strictly greater: adding 50 to room layers
// 0, 50, 100 puts it just before 100. The layer is linked but not entered in layerMap.
void CRoom::InsertLayer(CLayer* layer) {
  const bool roomLayer = layer->spaceKind == 1;
  CLayer* before = nullptr;
  for (CLayer* l = firstLayer; l; l = l->next) {
    const bool lRoom = l->spaceKind == 1;
    if (!roomLayer && lRoom) {  // a UI layer goes before every room layer
      before = l;
      break;
    }
    if (lRoom == roomLayer && l->depth > layer->depth) {
      before = l;
      break;
    }
  }
  if (before) {
    layer->next = before;
    layer->prev = before->prev;
    if (before->prev) before->prev->next = layer;
    else firstLayer = layer;
    before->prev = layer;
  } else {
    layer->next = nullptr;
    layer->prev = lastLayer;
    if (lastLayer) lastLayer->next = layer;
    else firstLayer = layer;
    lastLayer = layer;
  }
  ++layerCount;
}

// Takes over the layer: Clear deletes whatever is still linked. If the id is already in use, the
// map afterwards finds the newer layer, while both stay in the list.
void CRoom::AddLayer(CLayer* layer) {
  InsertLayer(layer);
  layerMap[layer->id] = layer;
}

// Layers marked beingRemoved are still found here, unlike in the lookups by name and by depth.
CLayer* CRoom::FindLayerById(int32_t id) const {
  auto it = layerMap.find(id);
  return it == layerMap.end() ? nullptr : it->second;
}

// Registers the element for lookup, then chooses its place from the kind of layer. With
// appendAtTail the caller takes charge of the order, and the placement rules below are skipped.
void CRoom::AddElementToLayer(CLayer* layer, LayerElementBase* element, bool appendAtTail) {
  // An element made after the ids ran out is kept on its layer but cannot be
  // found by id: the map never holds kLayerNoElementId.
  if (element->id != kLayerNoElementId) elementMap[element->id] = element;
  if (element->Kind() == LayerElementKind::kInstance) {
    auto* ie = static_cast<LayerInstanceElement*>(element);
    instanceElementMap[ie->instanceId] = ie;
  }
  if (appendAtTail) {
    layer->PushBack(element);
    return;
  }
  if (layer->spaceKind == 1) {
    if (element->Kind() == LayerElementKind::kInstance) {
      // Going to the front keeps an instance ahead of the other kinds of element and of the
      // deactivated instances at the end.
      layer->PushFront(element);
      return;
    }
    // After the active instances' elements, before everything else.
    LayerElementBase* at = nullptr;
    // Stops at the first other kind or deactivated instance. For active, active, deactivated, a
    // new sprite lands third, ahead of the deactivated one. An element whose instance pointer is
    // null counts as active.
    for (LayerElementBase* e = layer->first; e && e->Kind() == LayerElementKind::kInstance; e = e->next) {
      const CInstance* i = static_cast<LayerInstanceElement*>(e)->instance;
      if (i != nullptr && (i->instFlags & kInstFlagInDeactivatedList) != 0) break;
      at = e;
    }
    layer->InsertAfter(at, element);
    return;
  }
  // Layers of UI layers keep their elements by decreasing order.
  LayerElementBase* at = nullptr;
  // Equal orders are passed over, so a newcomer goes behind its equals: adding order 3 to 5, 3, 1
  // puts it between 3 and 1.
  for (LayerElementBase* e = layer->first; e && e->order >= element->order; e = e->next) at = e;
  layer->InsertAfter(at, element);
}

// ---------------------------------------------------------------------------
// Lookup

LayerElementBase* Layer_FindElement(CRoom* room, int32_t id, CLayer** layer) {
  if (!room) return nullptr;
  LayerElementBase* found = nullptr;
  // A one-entry cache for repeated access to the same element. Layer_RemoveElement and Clear reset
  // it, and other code that frees elements has to do so too, because the hit is returned without
  // consulting the map.
  if (room->lastElement && room->lastElement->id == id) {
    found = room->lastElement;
  } else {
    auto it = room->elementMap.find(id);
    if (it == room->elementMap.end()) return nullptr;
    found = it->second;
    room->lastElement = found;
  }
  if (layer) *layer = found->layer;
  return found;
}

CLayer* Layer_FindLayer(CRoom* room, int32_t id) { return room ? room->FindLayerById(id) : nullptr; }

// Ignores case, whereas Room_FindByName compares exactly. When names repeat, the first in list
// order wins, so a UI layer comes before a room layer.
CLayer* Layer_FindLayerByName(CRoom* room, const char* name) {
  if (!room || !name) return nullptr;
  for (CLayer* l = room->firstLayer; l; l = l->next)
    if (!l->beingRemoved && !l->name.empty() && strcasecmp(l->name.c_str(), name) == 0) return l;
  return nullptr;
}

LayerInstanceElement* Layer_FindInstanceElement(CRoom* room, int32_t instanceId) {
  if (!room) return nullptr;
  auto it = room->instanceElementMap.find(instanceId);
  return it == room->instanceElementMap.end() ? nullptr : it->second;
}

// Gives -1 both when the instance has no element in this room and when its element is on no layer.
int32_t Layer_GetInstanceLayerId(CRoom* room, int32_t instanceId) {
  LayerInstanceElement* e = Layer_FindInstanceElement(room, instanceId);
  return e && e->layer ? e->layer->id : -1;
}

CLayer* Layer_FindLayerAtDepth(CRoom* room, int32_t depth, bool dynamicOnly) {
  if (!room) return nullptr;
  for (CLayer* l = room->firstLayer; l; l = l->next) {
    if (l->depth > depth) return nullptr;
    if (l->depth == depth && (!dynamicOnly || l->dynamic) && !l->beingRemoved) return l;
  }
  return nullptr;
}

// Removes the element from the lookups, then from its layer, then releases it, and last destroys
// its instance if asked. The element pointer is invalid after a successful removal.
void Layer_RemoveElement(CRoom* room, LayerElementBase* element, bool destroyInstance) {
  if (!room || !element) return;
  auto it = room->elementMap.find(element->id);
  // The pointer is compared as well as the id: if another element was registered later under the
  // same id, its entry has to stay.
  if (it != room->elementMap.end() && it->second == element) room->elementMap.erase(it);
  if (room->lastElement == element) room->lastElement = nullptr;
  // An element waiting in the pending-removal set may go with its layer first.
  element->kind &= ~kElementPendingRemoval;
  const uint32_t kind = element->kind;
  if (kind < static_cast<uint32_t>(LayerElementKind::kBackground) ||
      kind > static_cast<uint32_t>(LayerElementKind::kTextItem)) {
    Error_Raise("Trying to remove layer element of unknown type: %d\n", static_cast<int32_t>(kind));
    return;
  }
  // Runs before Unlink, while the element still knows its layer.
  Layer_ReleaseElementRuntime(room, element);
  CLayer* layer = element->layer;
  if (layer) layer->Unlink(element);
  // The instance is remembered by id because the element holding that id is released before the
  // instance is destroyed.
  int32_t doomed = -1;
  if (kind == static_cast<uint32_t>(LayerElementKind::kInstance)) {
    auto* ie = static_cast<LayerInstanceElement*>(element);
    auto found = room->instanceElementMap.find(ie->instanceId);
    if (found != room->instanceElementMap.end() && found->second == ie) room->instanceElementMap.erase(found);
    if (destroyInstance && ie->instanceId != kUIElementNoInstance) doomed = ie->instanceId;
  }
  if (kind == static_cast<uint32_t>(LayerElementKind::kSequence)) {
    std::erase(room->sequenceElements, element->id);
  }
  if (!Layer_ReleaseElement(element)) delete element;
  // Last: the Destroy event may change this very layer.
  if (doomed != -1) {
    // Looked up afresh by id, so an instance that has gone in the meantime is simply not found.
    // The flag test prevents re-entry when this removal is itself part of that instance's
    // destruction.
    CInstance* i = Instance_FindById(doomed);
    if (i != nullptr && (i->instFlags & kInstFlagBeingDestroyed) == 0) Instance_DestroyOne(i);
  }
}

// ---------------------------------------------------------------------------
// Room table

CRoom* Room_Get(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= g_rooms.size()) return nullptr;
  return g_rooms[static_cast<size_t>(index)].get();
}

int32_t Room_Count() { return static_cast<int32_t>(g_rooms.size()); }

// The pointer refers to a string inside g_names, so it is good only until the table changes; copy
// the name to keep it.
const char* Room_GetName(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= g_names.size() || !g_named[static_cast<size_t>(index)])
    return "<undefined>";
  return g_names[static_cast<size_t>(index)].c_str();
}

int32_t Room_FindByName(const char* name) {
  if (!name) return -1;
  for (size_t i = 0; i < g_rooms.size(); ++i)
    if (g_rooms[i] && i < g_names.size() && g_names[i] == name) return static_cast<int32_t>(i);
  return -1;
}

// Follows the play order, not the table index. The scan starts at the last but one entry, since
// the final room has no successor: in the order 3, 7, 5 the room after 7 is 5, and after 5 the
// result is -1.
int32_t Room_Next(int32_t index) {
  const std::vector<int32_t>& order = Room_Table().order;
  if (order.size() < 2) return -1;
  for (size_t i = order.size() - 1; i-- > 0;)
    if (order[i] == index) return order[i + 1];
  return -1;
}

// Starts at the second entry because the first has no predecessor. If a room is listed twice, this
// takes its earliest match while Room_Next takes its latest.
int32_t Room_Previous(int32_t index) {
  const std::vector<int32_t>& order = Room_Table().order;
  if (order.size() < 2) return -1;
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i] == index) return order[i - 1];
  return -1;
}

bool Room_IsFirst(const CRoom* room) {
  if (!room) return false;
  const CRoom* first = Room_Get(Room_First());
  if (!first) return false;
  if (room == first) return true;
  // Besides the very same object, another room record with the first room's entryOffset counts
  // too. Zero is excluded, or rooms without an offset would match one another.
  return room->entryOffset != 0 && room->entryOffset == first->entryOffset;
}

void RoomTable_ListIds(std::vector<int32_t>& out) {
  for (size_t i = 0; i < g_rooms.size(); ++i)
    if (g_rooms[i]) out.push_back(static_cast<int32_t>(i));
}

void RoomTable_Clear() {
  RoomTableState& table = Room_Table();
  // The core's pointers are dropped before the rooms are destroyed, so code run by their
  // destructors cannot reach a freed room through the published table.
  table.current = nullptr;
  table.rooms.clear();
  table.order.clear();
  g_rooms.clear();
  g_names.clear();
  g_named.clear();
}

namespace {

// The new slot is the current size, so with four slots the room gets index 4 and the name
// __newroom4. The name is stored both in the table and in the room.
int32_t AppendRoom(std::unique_ptr<CRoom> room) {
  const size_t index = g_rooms.size();
  room->index = static_cast<int32_t>(index);
  g_names.push_back("__newroom" + std::to_string(index));
  g_named.push_back(true);
  room->name = g_names.back();
  g_rooms.push_back(std::move(room));
  PublishTable();
  return static_cast<int32_t>(index);
}

}  // namespace

int32_t Room_Add() { return AppendRoom(std::make_unique<CRoom>()); }

int32_t Room_Duplicate(int32_t index) {
  const CRoom* source = Room_Get(index);
  if (!source) return -1;
  auto room = std::make_unique<CRoom>();
  // The copy is completed before it enters the table; AppendRoom then gives it its own index and
  // name.
  room->AssignFrom(source, false, false);
  return AppendRoom(std::move(room));
}

bool Room_Assign(int32_t index, int32_t source) {
  CRoom* from = Room_Get(source);
  if (!Room_Get(index) || !from) return false;
  // Built in full while the old room still exists, which is what allows index and source to be
  // equal. The slot keeps its own index and name.
  auto room = std::make_unique<CRoom>();
  room->AssignFrom(from, false, true);
  room->index = index;
  room->name = g_names[static_cast<size_t>(index)];
  // The replaced room goes; the source may be that same room.
  std::unique_ptr<CRoom> old = std::move(g_rooms[static_cast<size_t>(index)]);
  g_rooms[static_cast<size_t>(index)] = std::move(room);
  PublishTable();
  // The old room is destroyed on return, after this. With current already redirected, its
  // destructor restores the new room; otherwise it would leave current null.
  if (Room_Table().current == old.get()) Room_Table().current = g_rooms[static_cast<size_t>(index)].get();
  return true;
}

// Used by the chunk reader.
void RoomTable_Resize(size_t n) {
  // Existing rooms are destroyed, not kept, and the n new slots stay null and unnamed until
  // RoomTable_Set fills them.
  g_rooms.clear();
  g_rooms.resize(n);
  g_names.assign(n, std::string());
  g_named.assign(n, false);
  PublishTable();
}

// The index is not checked and must be below the size given to RoomTable_Resize. The name is
// copied first because the move leaves the room parameter null.
void RoomTable_Set(size_t index, std::unique_ptr<CRoom> room) {
  g_names[index] = room->name;
  g_named[index] = true;
  room->index = static_cast<int32_t>(index);
  g_rooms[index] = std::move(room);
  PublishTable();
}

// Unlike RoomTable_Clear, this leaves the play order as it is.
void RoomTable_Drop() {
  g_rooms.clear();
  g_names.clear();
  g_named.clear();
  PublishTable();
}

void RoomLive_SetCarriedSource(CarriedInstancesFn fn);
void Room_SetCarriedInstancesSource(CarriedInstancesFn fn) {
  // Both holders must get the same source: the one here is read when a room is destroyed.
  g_carriedSource = fn;
  RoomLive_SetCarriedSource(fn);
}

int32_t Layer_GetHighestDataLayerId() { return g_highestDataLayerId; }
void Layer_SetHighestDataLayerId(int32_t id) { g_highestDataLayerId = id; }
int32_t Layer_NextElementId() {
  // INT32_MAX itself is still handed out; the 64-bit counter then stands one above it without
  // overflowing, and later calls return kLayerNoElementId.
  if (g_nextElementId > INT32_MAX) {
    if (!g_elementIdsSpentReported) {
      g_elementIdsSpentReported = true;
      Error_Warn("%s", kLayerElementIdsSpentText);
    }
    return kLayerNoElementId;
  }
  return static_cast<int32_t>(g_nextElementId++);
}

void Layer_SetNextElementId(int32_t id) {
  // Negative starting points become 0, so issued ids begin in the non-negative range.
  g_nextElementId = id < 0 ? 0 : id;
  g_elementIdsSpentReported = false;
}

// ---------------------------------------------------------------------------
// Tile data

bool Tilemap_Unpack(const uint8_t* data, size_t size, int32_t width, int32_t height,
                    std::vector<uint32_t>& out, size_t* consumed) {
  // Decodes control bytes followed by 32-bit tile words: with the high bit set one word is
  // repeated, otherwise a row of separate words follows. The two early refusals leave out empty
  // and do not write consumed.
  out.clear();
  if (width < 0 || height < 0) return false;
  const uint64_t total = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  // Each tile takes at least 5/128 of a byte: a run of 128 tiles is 5 bytes.
  // Far larger totals than the data could describe are refused up front.
  if (total > (static_cast<uint64_t>(size) + 1) * 128 / 5 + 128) return false;
  // The limit above keeps this allocation in proportion to the input: 5 bytes allow at most 6 *
  // 128 / 5 + 128 = 281 tiles.
  out.reserve(static_cast<size_t>(total));
  size_t at = 0;
  bool ok = true;
  while (out.size() < total) {
    if (at >= size) {
      ok = false;
      break;
    }
    const uint8_t c = data[at++];
    // The low seven bits are the count. A control byte of 0 yields no tile but still uses up a
    // byte, so the loop cannot stall on it.
    const uint32_t n = c & 0x7Fu;
    if (c & 0x80u) {
      if (size - at < 4) {
        ok = false;
        break;
      }
      const uint32_t word = ReadU32(data + at);
      at += 4;
      // A run holds one more tile than its count: 0x83 gives n = 3 and four copies. Copies beyond
      // the total are dropped.
      for (uint32_t k = 0; k <= n && out.size() < total; ++k) out.push_back(word);
    } else {
      // Here the count is exact: 0x03 is followed by three words. When the total is reached early,
      // the remaining words are left unread and not included in consumed.
      for (uint32_t k = 0; k < n && out.size() < total; ++k) {
        if (size - at < 4) {
          ok = false;
          break;
        }
        out.push_back(ReadU32(data + at));
        at += 4;
      }
      if (!ok) break;
    }
  }
  if (consumed) *consumed = at;
  // On truncated data the missing tiles become 0, so out has width * height entries even when the
  // result is false.
  out.resize(static_cast<size_t>(total), 0);
  return ok;
}
