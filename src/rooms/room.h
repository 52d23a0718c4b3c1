// Rooms as loaded from the data file: the room templates with their views,
// instance creation records, creation order, layers and layer elements, the
// room table that holds them by index, and the room order.
//
// A template is read once from the ROOM chunk and never runs; the live copy a
// room runs in is made from it when the room is entered. Templates keep their
// own copies of everything they read (records, names, tile data), so nothing
// here points into the data file image after the reader returns.
// Callers: the data-file loader (Room_LoadChunk, RoomTable_Clear), the room
// built-ins and asset lookups (Room_Get, Room_GetName, Room_FindByName,
// Room_Next, Room_Previous). Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/runner_state.h"
#include "core/rvalue.h"

class CCode;
class CLayer;
class ScriptSlotsProxy;

// One instance creation record of a room (48 bytes in the file).
struct InstanceRecord {
  int32_t x = 0, y = 0;
  int32_t objectIndex = -1;  // negative: no instance is made
  int32_t id = 0;
  int32_t creationCode = -1;  // code index; -1 none
  float xscale = 1.0f, yscale = 1.0f;
  float imageSpeed = 1.0f;
  int32_t imageIndex = 0;
  uint32_t colour = 0xFFFFFFFFu;  // low 24 bits blend, high byte alpha x 255
  float angle = 0.0f;
  int32_t preCreateCode = -1;
};

enum class LayerType : int32_t {
  kBackground = 1,
  kInstances = 2,
  kAssets = 3,
  kTilemap = 4,
  kNoData = 5,
  kEffect = 6,
};

enum class LayerElementKind : uint32_t {
  kUndefined = 0,
  kBackground = 1,
  kInstance = 2,
  kLegacyTiles = 3,
  kSprite = 4,
  kTilemap = 5,
  kParticleSystem = 6,
  kTile = 7,
  kSequence = 8,
  kTextItem = 9,
};

// The kind word's bit while the element waits in the pending-removal set.
constexpr uint32_t kElementPendingRemoval = 0x10000;
// The instance id of a UI layer's instance element that stands for no instance.
constexpr int32_t kUIElementNoInstance = -14;

// The header every element record starts with.
struct LayerElementBase {
  uint32_t kind = 0;  // a LayerElementKind
  int32_t id = -1;
  bool visible = true;
  bool runtimeReady = false;
  int32_t order = 0;
  std::string name;
  CLayer* layer = nullptr;
  LayerElementBase* next = nullptr;
  LayerElementBase* prev = nullptr;
  explicit LayerElementBase(LayerElementKind k) : kind(static_cast<uint32_t>(k)) {}
  virtual ~LayerElementBase() = default;
  LayerElementKind Kind() const { return static_cast<LayerElementKind>(kind & 0xFFFFu); }
};

struct LayerBackgroundData {
  bool visible = false;
  bool spareFlag = false;
  int32_t spriteIndex = -1;
  bool htiled = false, vtiled = false;
  float xScale = 1.0f, yScale = 1.0f;
  bool stretch = false;
  uint32_t blend = 0;
  float alpha = 0.0f;
  float imageIndex = 0.0f;
  float imageSpeed = 0.0f;
  int32_t speedType = 0;
};

struct LayerBackgroundElement : LayerElementBase {
  LayerBackgroundElement() : LayerElementBase(LayerElementKind::kBackground) {}
  std::unique_ptr<LayerBackgroundData> background;
};

struct LayerInstanceElement : LayerElementBase {
  LayerInstanceElement() : LayerElementBase(LayerElementKind::kInstance) {}
  int32_t instanceId = -1;
  CInstance* instance = nullptr;
};

struct LayerSpriteElement : LayerElementBase {
  LayerSpriteElement() : LayerElementBase(LayerElementKind::kSprite) {}
  int32_t spriteIndex = -1;  // never validated when stored
  float seqHeadPos = 0;      // head position in frames, for sprites a sequence drives
  float seqHeadDir = 1.0f;   // +1 forwards, -1 backwards (ping-pong turns it)
  float imageIndex = 0;      // fractional frame; -1 when a sequence has no frame at the head
  float imageSpeed = 1.0f;   // factor on the sprite's own playback speed
  int32_t speedType = 0;     // kept from the room data; the animation reads the sprite's own
  float xScale = 1.0f, yScale = 1.0f;
  float angle = 0;
  uint32_t blend = 0xFFFFFFFFu;  // colour in the low 24 bits, stored with all 32
  float alpha = 1.0f;            // not clamped
  float x = 0, y = 0;            // added to the layer's offsets when drawn
  bool tileHorizontal = false, tileVertical = false;  // repeated across tileArea (UI layout)
  float tileArea[4] = {0, 0, 0, 0};                   // left, top, width, height
};

struct LayerTilemapElement : LayerElementBase {
  LayerTilemapElement() : LayerElementBase(LayerElementKind::kTilemap) {}
  int32_t tileSet = -1;
  int32_t maskSprite = -1;        // collision mask sprite; -1: the tile set's
  float x = 0, y = 0;             // top-left cell's place in the layer
  int32_t width = 0, height = 0;  // in tiles
  float frame = 0;                // animation frame in [0, the tile set's frames per tile)
  uint32_t dataMask = 0x7FFFFFFFu;  // ANDed into every tile word drawn or tested
  // The run-length-coded tile data as read. A template keeps only this until
  // its cells are first reached (Tilemap_EnsureCells); a live copy decodes it.
  std::vector<uint8_t> packed;
  std::vector<uint32_t> cells;  // tiles, row by row; width x height once decoded
};

struct LayerParticleSystemElement : LayerElementBase {
  LayerParticleSystemElement() : LayerElementBase(LayerElementKind::kParticleSystem) {}
  int32_t instanceId = -1;
  int32_t systemIndex = -1;
  float xScale = 1.0f, yScale = 1.0f;
  float angle = 0;
  uint32_t blend = 0xFFFFFF;
  float alpha = 1.0f;
  float x = 0, y = 0;
};

struct LayerTileElement : LayerElementBase {
  LayerTileElement() : LayerElementBase(LayerElementKind::kTile) {}
  // The tile's own flag (it hides the header's): drawn only while set. Every
  // way of making a tile element shows it, so records start shown.
  bool visible = true;
  float x = 0, y = 0;
  int32_t spriteIndex = -1;  // never validated
  int32_t left = 0, top = 0, width = 0, height = 0;
  float xScale = 1.0f, yScale = 1.0f;
  float angle = 0;  // kept for saves; nothing draws with it
  uint32_t blend = 0xFFFFFFFFu;  // colour in the low 24 bits, stored with all 32
  float alpha = 1.0f;            // not clamped
};

struct LayerSequenceElement : LayerElementBase {
  LayerSequenceElement() : LayerElementBase(LayerElementKind::kSequence) {}
  int32_t sequenceIndex = -1;
  int32_t instanceId = -1;
  float speedScale = 1.0f;
  int32_t speedType = 0;
  float xScale = 1.0f, yScale = 1.0f;
  float angle = 0;
  uint32_t blend = 0xFFFFFFFFu;
  float alpha = 1.0f;
  float x = 0, y = 0;
  float headPosition = 0;
  // Properties a script set, which the sequence's own values leave alone:
  // bit 8 angle, 14 x or y, 15 the scales, 48 the head position.
  uint64_t overrides = 0;
};

struct LayerTextItemElement : LayerElementBase {
  LayerTextItemElement() : LayerElementBase(LayerElementKind::kTextItem) {}
  float x = 0, y = 0;  // the origin's place; the layer's offsets do not move a text item
  int32_t font = -1;
  float xScale = 1.0f, yScale = 1.0f;
  float angle = 0;
  uint32_t blend = 0xFFFFFF;
  float alpha = 1.0f;
  float xOrigin = 0, yOrigin = 0;  // the text-space point placed at (x, y)
  int32_t originAnchor = 0;        // 0..8: adds (a mod 3, a div 3) halves of the size to the origin
  std::string text;
  uint32_t alignment = 0;  // bits 0-7 horizontal, 8-15 vertical, as Text_Layout takes it
  float charSpacing = 0, lineSpacing = 0, paragraphSpacing = 0;
  float frameWidth = -1.0f, frameHeight = -1.0f;  // -1: no frame
  bool wrap = false;
  int32_t wrapMode = 0;
};

// One parameter of a layer effect: float values (number, colour) or texts.
struct EffectParam {
  enum Type : int32_t { kFloat = 1, kText = 4 };
  std::string name;
  int32_t type = kFloat;
  std::vector<float> floats;
  std::vector<std::string> texts;
};

struct EffectInfo {
  std::string typeName;
  std::vector<EffectParam> params;
  bool singleLayer = true;
};

// A layer's effect value: an effect made by the effects manager (a struct
// value) or undefined; and the collector proxy that keeps a stored effect
// visible while the layer lives. Set it through Layer_SetFXStruct
// (gfx/effect.h), which also frees both when the layer goes.
class ScriptSlotsProxy;
struct LayerFXSlot {
  LayerFXSlot() { value.kind = kValueUndefined; }
  ~LayerFXSlot();
  LayerFXSlot(const LayerFXSlot&) = delete;
  LayerFXSlot& operator=(const LayerFXSlot&) = delete;
  RValue value{};
  ScriptSlotsProxy* proxy = nullptr;
};

// The value of an empty layer-script slot: the number -1.
inline RValue Layer_NoScript() {
  RValue v{};
  v.real = -1.0;
  v.kind = kValueNumber;
  return v;
}

class CLayer {
 public:
  CLayer() = default;
  ~CLayer();
  CLayer(const CLayer&) = delete;
  CLayer& operator=(const CLayer&) = delete;

  int32_t id = -1;
  std::string name;
  int32_t depth = 0;
  float xoffset = 0, yoffset = 0;
  float hspeed = 0, vspeed = 0;
  bool visible = true;
  bool effectEnabled = true;
  bool effectToBeEnabled = true;
  int32_t spaceKind = 1;  // 1: an ordinary room layer; others belong to UI layers
  int32_t type = 0;       // the LayerType it was read as; 0 for layers made at run time
  bool dynamic = false;   // made automatically to hold instances at a depth
  std::unique_ptr<EffectInfo> effect;
  LayerFXSlot fx;  // the effect it applies when drawn
  int32_t shader = -1;  // applied while the layer draws; -1 none
  // Script values run before and after the layer draws: a script index, a
  // script reference or a method; the number -1 means none. Set them through
  // Layer_SetScript, which keeps method values visible to the collector.
  RValue beginScript = Layer_NoScript();
  RValue endScript = Layer_NoScript();
  ScriptSlotsProxy* gcProxy = nullptr;  // made when a method is first stored

  // Element list.
  LayerElementBase* first = nullptr;
  LayerElementBase* last = nullptr;
  int32_t count = 0;

  // Room layer list links.
  CLayer* next = nullptr;
  CLayer* prev = nullptr;
  // Set while Layer_RemoveLayer empties it, so a nested removal does nothing,
  // and kept while a removed layer waits for the layer walks to end: such a
  // layer is out of the id map, takes nothing new and is skipped by every walk.
  bool beingRemoved = false;

  void PushFront(LayerElementBase* e);
  void PushBack(LayerElementBase* e);
  void InsertAfter(LayerElementBase* at, LayerElementBase* e);
  void Unlink(LayerElementBase* e);
};

// The place of a walk over one layer's elements whose events may change the
// list: the element the walk visits next. Unlinking that element (a move to
// another layer, a removal) moves the cursor on to the element after it, so a
// walk neither follows an element into another layer's list nor reads one that
// was released. Main thread only.
class LayerElementCursor {
 public:
  explicit LayerElementCursor(LayerElementBase* first);
  ~LayerElementCursor();
  LayerElementCursor(const LayerElementCursor&) = delete;
  LayerElementCursor& operator=(const LayerElementCursor&) = delete;

  // The element to visit, or null at the end; the cursor moves past it.
  LayerElementBase* Next();
  void Stop() { m_next = nullptr; }

 private:
  friend class CLayer;
  LayerElementBase* m_next;
};

class CRoom : public RoomState {
 public:
  CRoom();
  ~CRoom();
  CRoom(const CRoom&) = delete;
  CRoom& operator=(const CRoom&) = delete;

  // Every field back to its defaults; layers and elements freed.
  void Clear();

  std::string name;
  uint32_t entryOffset = 0;  // the entry it was read from; 0 for rooms made at run time
  int32_t speed = 30;
  bool clearViewBackground = false;
  bool clearDisplayBuffer = false;
  bool hasSecondText = false;  // the game carries code: the room has an (empty) second text
  CCode* creationCode = nullptr;  // owned
  int32_t creationCodeId = -1;
  int32_t formatVersion = 0;
  bool physicsEnabled = false;
  int32_t gravityX = 0, gravityY = 0;  // truncated toward zero
  float pixelToMetre = 0.1f;
  int32_t physicsUpdateSpeed = 0;  // the frame rate the physics world steps at

  // Instance creation records; `hasInstanceRecords` false when the list was empty.
  bool hasInstanceRecords = false;
  std::vector<InstanceRecord> instanceRecords;
  std::vector<int32_t> creationOrder;
  std::vector<int32_t> sequenceIndices;  // the sequence list as read

  // Layers in list order.
  CLayer* firstLayer = nullptr;
  CLayer* lastLayer = nullptr;
  int32_t layerCount = 0;
  std::unordered_map<int32_t, CLayer*> layerMap;               // layer id -> layer
  std::unordered_map<int32_t, LayerElementBase*> elementMap;   // element id -> element
  LayerElementBase* lastElement = nullptr;                     // the last element lookup's hit
  std::unordered_map<int32_t, LayerInstanceElement*> instanceElementMap;  // instance id -> element
  std::vector<int32_t> sequenceElements;  // ids of the room's sequence elements

  // Ids of the layers that carry an effect, in the order they were added; the
  // effects manager steps and calls them in this order.
  std::vector<int32_t> fxLayers;
  void AddFXLayer(int32_t id) {
    for (int32_t have : fxLayers) {
      if (have == id) return;
    }
    fxLayers.push_back(id);
  }
  void RemoveFXLayer(int32_t id) {
    for (size_t i = 0; i < fxLayers.size(); i++) {
      if (fxLayers[i] == id) {
        fxLayers.erase(fxLayers.begin() + long(i));
        return;
      }
    }
  }

  // Layer walks in progress (Layer_BeginWalk). While one runs, a removed layer
  // stays linked, so that no walk stands on freed memory or loses its way, and
  // waits here (owned) to be unlinked and freed when the last walk ends.
  int32_t layerWalks = 0;
  std::vector<CLayer*> removedLayers;

  // Code units made for the instances of a live room (creation and
  // pre-create code); freed with the room.
  std::vector<std::unique_ptr<CCode>> instanceCodes;

  // ---- instance lists ----
  // The active list is RoomState::firstActive (head) and instanceCount with
  // the tail below; the deactivated list is the second set. Both link through
  // CInstance::roomNext/roomPrevious, so an instance is in at most one of them.
  CInstance* lastActive = nullptr;
  CInstance* firstDeactivated = nullptr;
  CInstance* lastDeactivated = nullptr;
  int32_t deactivatedCount = 0;

  // A new instance (id = last id + 1) placed by its object's depth.
  CInstance* CreateInstance(float x, float y, int32_t objectIndex);
  // The same at an explicit depth (instance_create_depth).
  CInstance* CreateInstanceAtDepth(float x, float y, float depth, int32_t objectIndex);
  // The same on a layer (instance_create_layer); null when the layer is null.
  CInstance* CreateInstanceOnLayer(float x, float y, CLayer* layer, int32_t objectIndex);
  // Registers an instance made elsewhere: root, active list, id map, layer.
  void InsertInstance(CInstance* instance);
  // Takes an instance out of the room. `release` drops its collector root,
  // `removeElement` its layer element; with `check` an instance not in its
  // list is left linked (the map and element steps still run).
  void RemoveInstance(CInstance* instance, bool release, bool removeElement, bool check);
  // RemoveInstance(instance, false, removeElement unless on a UI layer, true),
  // keeping the instance's object: the carry-over to the next room.
  void RemoveInstanceKeepObject(CInstance* instance, bool removeElement);
  // Unlinks the instance from whichever list holds it; frees nothing.
  void ForgetInstance(CInstance* instance);
  // Empties a list (instances on UI layers stay when keepUI is set).
  void ClearActive(bool keepUI);
  void ClearDeactivated(bool keepUI);
  // Drops every managed (rollback) instance of the active list.
  void RemoveManagedInstances();
  // The sweep of destroyed instances; `finishAll` also ends every deferred
  // destroy (room end and change).
  void RemoveDeadInstances(bool finishAll);
  // Moves instances whose deactivated flag changed to the matching list.
  void UpdateActivation();
  // Clean Up on every persistent instance of the active list (game end).
  void RunPersistentCleanUp();
  // True when the instance is linked into this room's active or deactivated list.
  bool Holds(const CInstance* instance) const;
  // List edits that keep head, tail and count.
  void LinkActiveTail(CInstance* instance);
  void LinkActiveHead(CInstance* instance);
  void LinkDeactivatedTail(CInstance* instance);
  void LinkDeactivatedHead(CInstance* instance);
  void UnlinkInstance(CInstance* instance, bool deactivatedList);

  void AddCreationOrder(int32_t id, int32_t sizeHint);
  // Fills a live room from a template: fields, views (without cameras),
  // copies of the layers and elements (keeping their ids, tilemaps
  // decoded), the instance records, the creation order of the first room
  // before the game has entered it, and, when createInstances is set, one
  // instance per record with an object (Create events are not run here).
  void AssignFrom(const CRoom* source, bool clearFirst, bool createInstances);
  // Links a layer into the layer list by depth: non-room layers first, then
  // room layers, each group by increasing depth, later ones after equal depths.
  void InsertLayer(CLayer* layer);
  // InsertLayer plus the layer-id map.
  void AddLayer(CLayer* layer);
  CLayer* FindLayerById(int32_t id) const;
  // Adds an element to a layer: at the front of an ordinary room layer (after
  // any leading instance elements when it is not one itself), by decreasing
  // order on other layers; registers it in the element-id map and, for an
  // instance element, in the instance-element map.
  void AddElementToLayer(CLayer* layer, LayerElementBase* element, bool appendAtTail = false);
  // Takes the instance's element off its layer (Layer_RemoveInstanceElement);
  // when its layer is gone only the instance's layer fields are cleared.
  void RemoveInstanceFromLayer(CInstance* instance);
};

// The current room as a live room, or null.
inline CRoom* Room_CurrentRoom() { return static_cast<CRoom*>(Room_Table().current); }

// Lookup ---------------------------------------------------------------------
// All accept a null room and then give null or -1.

// The element with that id, through the one-entry cache; `layer` (optional)
// receives its layer. A miss leaves the cache as it was.
LayerElementBase* Layer_FindElement(CRoom* room, int32_t id, CLayer** layer = nullptr);
CLayer* Layer_FindLayer(CRoom* room, int32_t id);
// The first layer in list order whose name equals `name` ignoring case.
CLayer* Layer_FindLayerByName(CRoom* room, const char* name);
LayerInstanceElement* Layer_FindInstanceElement(CRoom* room, int32_t instanceId);
// The id of the layer holding the instance's element, or -1.
int32_t Layer_GetInstanceLayerId(CRoom* room, int32_t instanceId);
// The first layer of that depth in list order (stopping at a deeper one).
CLayer* Layer_FindLayerAtDepth(CRoom* room, int32_t depth, bool dynamicOnly);
// Takes an element out of its room and layer and returns it to its pool.
// Nothing for a null room or element; an element whose kind word is not a
// known kind raises "Trying to remove layer element of unknown type: %d\n" and
// stays linked, but is no longer found by id.
// With `destroyInstance` the instance an instance element holds is destroyed
// with its Destroy and Clean Up events.
void Layer_RemoveElement(CRoom* room, LayerElementBase* element, bool destroyInstance = false);

// Layers and instances on them -------------------------------------------------
// Every routine accepts a null room, layer, element or instance and then does
// nothing (giving null or -1).

// Layer kinds (CLayer::spaceKind).
constexpr int32_t kLayerKindRoom = 1;
constexpr int32_t kLayerKindUIView = 2;  // a UI layer laid out over the room's view
constexpr int32_t kLayerKindUIGui = 4;   // a UI layer laid out in GUI space

// A new layer with the next run-time layer id, placed by the layer order and
// entered in the room's layer map when a room is given. Null (with a warning)
// once the layer ids have run out.
CLayer* Layer_CreateLayer(CRoom* room, int32_t depth, const char* name, int32_t kind);
// A new unnamed dynamic room layer at the depth; null as above.
CLayer* Layer_CreateDynamicLayer(CRoom* room, int32_t depth);
// Removes a layer with every element on it (instances are destroyed with their
// events); nothing for an unknown id or a layer already being removed. During
// a layer walk the emptied layer is freed when the last walk ends.
void Layer_RemoveLayer(CRoom* room, int32_t layerId);
// A walk over the room's layer list that runs events (drawing, the draw
// events, room start and end): layers removed meanwhile stay linked until the
// last walk ends. Walks nest; every Begin needs its End.
void Layer_BeginWalk(CRoom* room);
void Layer_EndWalk(CRoom* room);
class LayerWalk {
 public:
  explicit LayerWalk(CRoom* room) : m_room(room) { Layer_BeginWalk(room); }
  ~LayerWalk() { Layer_EndWalk(m_room); }
  LayerWalk(const LayerWalk&) = delete;
  LayerWalk& operator=(const LayerWalk&) = delete;

 private:
  CRoom* m_room;
};
// Removes an element by id, then its dynamic layer when that is left empty and
// `removeEmptyLayer` is set.
void Layer_DestroyElement(CRoom* room, int32_t elementId, bool removeEmptyLayer, bool destroyInstance);
// Takes the instance's element off `layer`; a dynamic layer left empty goes.
void Layer_RemoveInstanceElement(CRoom* room, CLayer* layer, CInstance* instance);
// Puts an instance on a layer (nothing when it is on one already).
void Layer_AddInstance(CRoom* room, CLayer* layer, CInstance* instance, int32_t order);
// On the layer its layer id names, else on a dynamic layer of its depth.
void Layer_AddInstanceByDepth(CRoom* room, CInstance* instance);
// After an instance's depth changed: follows it with its layer.
void Layer_UpdateInstanceDepth(CRoom* room, CInstance* instance);
// Moves a layer to a new depth (merging one dynamic layer into another when
// `merge` is set and one already lies at that depth).
void Layer_SetDepth(CRoom* room, CLayer* layer, int32_t depth, bool merge);
// The run-time object behind an element: an instance binding, a particle
// system, a sequence instance.
void Layer_InstantiateElement(CRoom* room, CLayer* layer, LayerElementBase* element);
void Layer_ReleaseElementRuntime(CRoom* room, LayerElementBase* element);
// Room start: every element's run-time object, every instance on a layer,
// unbound instance elements removed, deactivated instances' elements last.
void Layer_InstantiateRoom(CRoom* room);
// Room end: the run-time objects of the room layers' elements released.
void Layer_ReleaseRoomRuntime(CRoom* room);
// layer_element_move: takes the element off its layer and puts it on the
// target (an instance follows with its layer id and flags, its element placed
// by its activation). Nothing when it is there already.
void Layer_MoveElement(CRoom* room, LayerElementBase* element, CLayer* target);
// Moves an instance's element to the front of its room layer (active) or the
// back (deactivated).
void Layer_ResortInstanceElement(CRoom* room, CInstance* instance);
// The id the next run-time layer gets (max of the last one and the highest
// data-file id, plus one); the counter advances. kLayerNoLayerId once that
// maximum is INT32_MAX (a wrapped id could name a data-file layer); the first
// such call warns with kLayerIdsSpentText, and no layer is made.
constexpr int32_t kLayerNoLayerId = -1;
constexpr const char kLayerIdsSpentText[] = "Layer ids exhausted: no further layer can be made\n";
int32_t Layer_NextLayerId();
// Forgets the run-time layer ids given out (a new game); a later exhaustion
// warns again.
void Layer_ResetDynamicIds();

// The per-frame layer step (before Begin Step): every layer moves by its
// speeds (offsets are never wrapped) and its background and sprite elements
// advance their frames, per game frame or per second at the game's current
// rate, wrapped once by the sprite's frame count; tilemaps animate through
// the hook below. A room layer's walk stops at its first deactivated instance.
// The rate comes from `framesPerSecond` (null: the frame-rate timer), read once
// per layer; at a rate of 0 per-second speeds do not advance.
void Room_UpdateLayers(CRoom* room, double (*framesPerSecond)() = nullptr);
// The same for the current room (the frame step).
void Room_UpdateCurrentLayers();
// Tile sets belong to the tilemap module, which animates a tilemap element's
// frame through this; null: tilemaps stand still.
using LayerTilemapAnimateFn = void (*)(LayerTilemapElement* element, double fps);
void Layer_SetTilemapAnimateHook(LayerTilemapAnimateFn fn);

// The run-time objects of particle-system and sequence elements belong to
// subsystems above the rooms; they install these. Null: the element gets none.
struct LayerRuntimeHooks {
  // Makes the particle system of an element for the asset; its id, or -1.
  int32_t (*createParticleSystem)(int32_t asset, int32_t layerId, int32_t instanceId) = nullptr;
  bool (*particleSystemExists)(int32_t id) = nullptr;
  // Makes a sequence instance for the element and runs its create event; its
  // id, or -1 when none could be made.
  int32_t (*createSequenceInstance)(LayerSequenceElement* element) = nullptr;
  // Runs the sequence instance's clean-up event and destroys it.
  void (*destroySequenceInstance)(int32_t id) = nullptr;
};
void Layer_SetRuntimeHooks(const LayerRuntimeHooks& hooks);

// The collision trees belong to the spatial index; the sweep discards them
// before a large batch of removals and rebuilds them once afterwards. Null:
// there are no trees.
struct RoomCollisionHooks {
  void (*discardTrees)() = nullptr;
  void (*rebuildTrees)(CRoom* room) = nullptr;
};
void Room_SetCollisionHooks(const RoomCollisionHooks& hooks);
const RoomCollisionHooks& Room_GetCollisionHooks();

// A room dying: after its Clean Up events, while its instances still live.
// What the room owns beside its lists (its physics world) goes here, so the
// Clean Up events could still use it and nothing outlives the room to be
// found again by a later room at the same address.
using RoomDyingFn = void (*)(CRoom* room);
void Room_SetDyingHook(RoomDyingFn fn);

// The camera manager clones a template view's camera for a live room's view;
// the clone's id, or -1. Null: live views get no camera.
using RoomCameraCloneFn = int32_t (*)(int32_t cameraId);
void Room_SetCameraCloneHook(RoomCameraCloneFn fn);

// The instances the room sequence is carrying to the next room: a room being
// destroyed leaves them alive. Null: nothing is carried.
using CarriedInstancesFn = const std::vector<CInstance*>& (*)();
void Room_SetCarriedInstancesSource(CarriedInstancesFn fn);

// The live rooms, one slot per room index (empty slots null): the rooms that
// run, made from their templates when entered. Persistent rooms keep theirs.
std::vector<std::unique_ptr<CRoom>>& Room_LiveRooms();
// Unlinks an instance from whichever live room (or the current room) holds it
// in a list, without freeing it; false when none does.
bool Room_UnlinkFromAnyRoom(CInstance* instance);

// Parking the UI layers of a room that ends, and attaching them to the next
// room (last parked, first attached), elements and all.
void Layer_DetachUILayers(CRoom* room);
void Layer_AttachPendingLayers(CRoom* room);
// The parked layers are freed (game end).
void Layer_FreePendingLayers();

// Fills the seams that the built-in variables leave for layers (an instance's
// `layer` read and write). Calling it again is harmless.
void Rooms_Install();

// Set once the game has entered its first room.
void Room_SetFirstRoomEntered(bool entered);
bool Room_FirstRoomEntered();

// Room table ------------------------------------------------------------------

// The template at an index, or null.
CRoom* Room_Get(int32_t index);
int32_t Room_Count();
// The name, or "<undefined>" when the index names no room.
const char* Room_GetName(int32_t index);
// The first index holding a room of that name (byte for byte); -1 when none.
int32_t Room_FindByName(const char* name);
int32_t Room_Next(int32_t index);
int32_t Room_Previous(int32_t index);
// True when the room was made from the same entry as the first room of the order.
bool Room_IsFirst(const CRoom* room);
void RoomTable_ListIds(std::vector<int32_t>& out);
// Deletes every room and empties names and order.
void RoomTable_Clear();
// room_add: a new empty room at the end of the table named "__newroom<index>",
// not part of the room order; returns its index.
int32_t Room_Add();
// room_duplicate: a copy of a room (without its instances made) at the end of
// the table; -1 when the index names no room.
int32_t Room_Duplicate(int32_t index);
// room_assign: replaces the room at `index` by a copy of `source`, whose
// instances are made; false unless both name rooms.
bool Room_Assign(int32_t index, int32_t source);

// Highest layer id read from the data file.
int32_t Layer_GetHighestDataLayerId();
void Layer_SetHighestDataLayerId(int32_t id);
// The process-wide element id counter: the id the next element gets. Ids run
// from 0 to INT32_MAX, each handed out once; after that every call answers
// kLayerNoElementId (the first such call warns with kLayerElementIdsSpentText).
// An element holding that id stays off the room's element map.
constexpr int32_t kLayerNoElementId = -1;
constexpr const char kLayerElementIdsSpentText[] = "Layer element ids exhausted: no further element can be named\n";
int32_t Layer_NextElementId();
// Sets the id the next element gets (tests; a negative id counts as 0).
void Layer_SetNextElementId(int32_t id);

// Decodes run-length-coded tile data into exactly width x height words. False
// when the data ends early (the rest of `out` is then zero) or is malformed.
bool Tilemap_Unpack(const uint8_t* data, size_t size, int32_t width, int32_t height,
                    std::vector<uint32_t>& out, size_t* consumed = nullptr);

// Whether a sequence index names a sequence; set by the sequence subsystem.
// Without it no index names one.
using RoomSequenceExistsFn = bool (*)(int32_t index);
void Room_SetSequenceExistsHook(RoomSequenceExistsFn fn);

// ROOM reader. `bytecodeVersion` is the header's V and `frameRate` its frame
// rate. False when the chunk is damaged (a count, offset or record outside the
// image, a views list of more than eight, two layers of a room with one id, a
// sequence list with no layer id left above the room's); the table is then
// left empty.
bool Room_LoadChunk(const uint8_t* body, uint32_t size, const uint8_t* image, uint32_t imageSize,
                    int32_t bytecodeVersion, float frameRate);
