// ROOM writer: room entries with their views, instance records (with their
// creation code indices), creation order, layers of every kind with their
// elements, run-length-coded tilemap data, effect properties and the sequence
// list. Fields a room format version does not carry are still written as
// offsets (0 when empty) so that every entry has the full 100 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packer/data_file.h"

namespace packer {

struct RoomViewDesc {
  bool visible = false;
  int32_t xview = 0, yview = 0, wview = 640, hview = 480;
  int32_t xport = 0, yport = 0, wport = 640, hport = 480;
  int32_t hborder = 32, vborder = 32;
  int32_t hspeed = -1, vspeed = -1;
  int32_t object = -1;
};

struct RoomInstanceDesc {
  int32_t x = 0, y = 0;
  int32_t object = 0;
  int32_t id = 0;
  int32_t creationCode = -1;
  float xscale = 1.0f, yscale = 1.0f;
  float imageSpeed = 1.0f;
  int32_t imageIndex = 0;
  uint32_t colour = 0xFFFFFFFFu;
  float angle = 0.0f;
  int32_t preCreateCode = -1;
};

struct RoomEffectPropDesc {
  int32_t type = 0;  // 0 number, 1 colour, 2 text
  std::string name;
  std::optional<std::string> value;  // nullopt: offset 0
};

struct RoomTileDesc {
  int32_t x = 0, y = 0, sprite = -1, left = 0, top = 0, width = 0, height = 0;
  float xscale = 1.0f, yscale = 1.0f;
  uint32_t colour = 0xFFFFFFFFu;
};

// Sprite and sequence records share one layout (index, position, scale,
// colour, speed, speed type, frame or head position, angle).
struct RoomSpriteDesc {
  std::optional<std::string> name;
  int32_t index = -1;
  int32_t x = 0, y = 0;
  float xscale = 1.0f, yscale = 1.0f;
  uint32_t colour = 0xFFFFFFFFu;
  float speed = 1.0f;
  int32_t speedType = 0;
  float frame = 0.0f;
  float angle = 0.0f;
};

struct RoomParticleDesc {
  std::optional<std::string> name;
  int32_t instanceId = -1;
  int32_t system = -1;
  int32_t x = 0, y = 0;
  float xscale = 1.0f, yscale = 1.0f;
  uint32_t colour = 0xFFFFFFFFu;
  float angle = 0.0f;
};

struct RoomTextDesc {
  std::optional<std::string> name;
  int32_t x = 0, y = 0, font = -1;
  float xscale = 1.0f, yscale = 1.0f, angle = 0.0f;
  uint32_t colour = 0xFFFFFFFFu;
  float xorigin = 0.0f, yorigin = 0.0f;
  std::string text;
  int32_t halign = 0, valign = 0;
  float charSpacing = 0, lineSpacing = 0, paragraphSpacing = 0;
  float frameWidth = 0, frameHeight = 0;
  bool wrap = false;
  int32_t wrapMode = 0, originAnchor = 0;
};

struct RoomLayerDesc {
  std::string name;
  int32_t id = 0;
  int32_t type = 5;  // 1 background, 2 instances, 3 assets, 4 tilemap, 5 none, 6 effect
  int32_t depth = 0;
  float xoffset = 0, yoffset = 0, hspeed = 0, vspeed = 0;
  bool visible = true;
  bool effectEnabled = true;
  std::optional<std::string> effectType;
  std::vector<RoomEffectPropDesc> effectProps;
  // Background.
  bool bgVisible = true, bgSpare = false;
  int32_t bgSprite = -1;
  bool bgHtiled = false, bgVtiled = false, bgStretch = false;
  uint32_t bgColour = 0xFFFFFFFFu;
  float bgImageIndex = 0, bgImageSpeed = 0;
  int32_t bgSpeedType = 0;
  // Instances.
  std::vector<int32_t> instanceIds;
  // Assets.
  std::vector<RoomTileDesc> tiles;
  std::vector<RoomSpriteDesc> sprites;
  std::vector<RoomSpriteDesc> sequences;
  std::vector<RoomParticleDesc> particles;
  std::vector<RoomTextDesc> texts;
  // Tilemap: width x height tiles, coded in runs by the writer.
  int32_t tileSet = -1;
  int32_t tilesWide = 0, tilesHigh = 0;
  std::vector<uint32_t> cells;
};

struct RoomDesc {
  std::optional<std::string> name;
  std::optional<std::string> caption;
  int32_t width = 640, height = 480, speed = 30;
  bool persistent = false;
  int32_t creationCode = -1;
  bool viewsEnabled = false;
  bool clearViewBackground = false;
  bool keepDisplayBuffer = false;  // flag bit 2: the display buffer is not cleared
  int16_t formatVersion = 4;
  std::vector<RoomViewDesc> views = std::vector<RoomViewDesc>(8);
  std::vector<RoomInstanceDesc> instances;
  std::vector<int32_t> creationOrder;
  bool physics = false;
  float gravityX = 0, gravityY = 10, pixelsToMetres = 0.1f;
  std::vector<RoomLayerDesc> layers;
  std::vector<int32_t> sequences;
  // Legacy lists: this many placeholder records (the runner refuses them).
  uint32_t legacyBackgrounds = 0, legacyTiles = 0;
};

// Run-length codes a tile grid: runs of equal words become one repeat record,
// the rest literal records, each at most 128 tiles.
std::vector<uint8_t> Tilemap_Pack(const std::vector<uint32_t>& cells);

// Adds the ROOM chunk: one entry per room index, nullopt for an empty slot.
bool Chunk_AddRooms(DataFile& file, const std::vector<std::optional<RoomDesc>>& rooms);

}  // namespace packer
