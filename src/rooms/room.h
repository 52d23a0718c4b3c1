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

class CCode;
class CLayer;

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
  int32_t spriteIndex = -1;
  float x = 0, y = 0;
  float xScale = 1.0f, yScale = 1.0f;
  uint32_t blend = 0xFFFFFF;
  float alpha = 1.0f;
  float animationSpeed = 1.0f;
  int32_t speedType = 0;
  float frame = 0;
  float headPosition = 0;  // the frame as a sequence head position
  float angle = 0;
};

struct LayerTilemapElement : LayerElementBase {
  LayerTilemapElement() : LayerElementBase(LayerElementKind::kTilemap) {}
  int32_t tileSet = -1;
  int32_t width = 0, height = 0;  // in tiles
  // The run-length-coded tile data as read (a live copy decodes it).
  std::vector<uint8_t> packed;
  std::vector<uint32_t> cells;  // decoded tiles, row by row; empty on templates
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
  float x = 0, y = 0;
  int32_t spriteIndex = -1;
  int32_t left = 0, top = 0, width = 0, height = 0;
  float xScale = 1.0f, yScale = 1.0f;
  uint32_t blend = 0xFFFFFF;
  float alpha = 1.0f;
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
};

struct LayerTextItemElement : LayerElementBase {
  LayerTextItemElement() : LayerElementBase(LayerElementKind::kTextItem) {}
  float x = 0, y = 0;
  int32_t font = -1;
  float xScale = 1.0f, yScale = 1.0f;
  float angle = 0;
  uint32_t blend = 0xFFFFFF;
  float alpha = 1.0f;
  float xOrigin = 0, yOrigin = 0;
  std::string text;
  int32_t halign = 0, valign = 0;
  float charSpacing = 0, lineSpacing = 0, paragraphSpacing = 0;
  float frameWidth = 0, frameHeight = 0;
  bool wrap = false;
  int32_t wrapMode = 0;
  int32_t originAnchor = 0;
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

  // Element list.
  LayerElementBase* first = nullptr;
  LayerElementBase* last = nullptr;
  int32_t count = 0;

  // Room layer list links.
  CLayer* next = nullptr;
  CLayer* prev = nullptr;

  void PushFront(LayerElementBase* e);
  void PushBack(LayerElementBase* e);
  void InsertAfter(LayerElementBase* at, LayerElementBase* e);
  void Unlink(LayerElementBase* e);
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

  // Code units made for the instances of a live room (creation and
  // pre-create code); freed with the room.
  std::vector<std::unique_ptr<CCode>> instanceCodes;

  void AddCreationOrder(int32_t id, int32_t sizeHint);
  // Fills a live room from a template: fields, views (without cameras),
  // copies of the layers and elements (with new element ids, tilemaps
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
  void AddElementToLayer(CLayer* layer, LayerElementBase* element);
};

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
void Layer_RemoveElement(CRoom* room, LayerElementBase* element);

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
// The process-wide element id counter: the id the next element gets.
int32_t Layer_NextElementId();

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
// image, a views list of more than eight); the table is then left empty.
bool Room_LoadChunk(const uint8_t* body, uint32_t size, const uint8_t* image, uint32_t imageSize,
                    int32_t bytecodeVersion, float frameRate);
