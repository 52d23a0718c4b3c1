// Tilemaps: grids of 32-bit tile words drawn with a tile set (CBackground).
// This module owns the tile word, the global tile mask, the cells of a
// tilemap element (decoded from a template's packed copy on first use), the
// room-point-to-cell mapping, the animation step, the drawing of a tilemap
// (batched straight into the vertex batch, or tile by tile for trimmed pages)
// and of a single tile word, and the collision tests against a tilemap.
//
// Callers: the layer drawing pass (drawTilemap hook), the layer step (animate
// hook), the collision query cores (tilemap-target hooks), the tilemap and
// tile built-ins, room_get_info. Main thread only.
#pragma once

#include <cstdint>

#include "rooms/layer_draw.h"
#include "rooms/room.h"

class CBackground;
class CInstance;

// ---- tile words ----
constexpr uint32_t kTileIndexMask = 0x7FFFFu;
constexpr uint32_t kTileKeepMask = 0xFFF80000u;  // everything but the index
constexpr uint32_t kTileMirror = 0x10000000u;
constexpr uint32_t kTileFlip = 0x20000000u;
constexpr uint32_t kTileRotate = 0x40000000u;

// The process-wide mask ANDed into every tile word drawn or tested.
uint32_t Tilemap_GetGlobalMask();
void Tilemap_SetGlobalMask(uint32_t mask);

// ---- cells ----
// Most cells a tilemap may hold (a larger grid raises a run-time error).
constexpr int64_t kTilemapMaxCells = int64_t(1) << 28;
// Makes sure the element's cells are the width x height words of its grid,
// decoding its packed copy the first time. False when they cannot be had.
bool Tilemap_EnsureCells(LayerTilemapElement* e);
// Resizes the grid (each side raised to at least 1), keeping the overlapping
// upper-left tiles; new tiles are empty. Nothing when the size is unchanged.
// False, with the grid unchanged, when the new grid is too large.
bool Tilemap_Resize(LayerTilemapElement* e, int32_t width, int32_t height);

// The image number the tile index shows at the frame, or 0 (nothing) when the
// index, the frame or the tile set's frame table do not allow one.
uint32_t Tileset_ImageOf(const CBackground* b, uint32_t index, int32_t frame);

// The cell under a room point of a tilemap on a layer (layer may be null): the
// column and row, unclamped, and whether the point lies inside the grid.
struct TilemapCellAt {
  bool inside = false;
  int32_t column = -1, row = -1;
};
TilemapCellAt Tilemap_CellAtPixel(const LayerTilemapElement* e, const CLayer* layer, const CBackground* b, float px,
                                  float py);

// ---- animation ----
// The layer step: advances the frame by the tile set's rate at fps game frames
// a second and wraps it by the frames per tile.
void Tilemap_Animate(LayerTilemapElement* e, double fps);

// ---- drawing ----
// Draws a tilemap. With a layer the origin is the layer's offset plus the
// element's place and x, y are ignored; without one it is (x, y). `rect` is
// the culling rectangle.
void Tilemap_Draw(const VisibleRect& rect, CLayer* layer, LayerTilemapElement* e, float x, float y, float depth);
// One tile word at (x, y) with the current draw colour and alpha.
void Tileset_DrawTile(const VisibleRect* rect, CBackground* b, uint32_t word, int32_t frame, float x, float y,
                      float depth);
// The layer pass's drawTilemap hook: at the current draw depth.
void Layer_DrawTilemap(const VisibleRect& rect, CLayer* layer, LayerElementBase* element);

// ---- collision (the tilemap-target hooks of the query cores) ----
// Each finds the tilemap by element id in the target room; missing or
// unusable tilemaps find nothing; a missing tile set raises an error.
bool Tilemap_CollisionPoint(int32_t tilemap, float x, float y);
bool Tilemap_CollisionRect(int32_t tilemap, float x1, float y1, float x2, float y2, bool ellipse, bool precise);
bool Tilemap_CollisionLine(int32_t tilemap, float x1, float y1, float x2, float y2, bool precise);
bool Tilemap_InstancePlace(int32_t tilemap, CInstance* instance, float x, float y);
// The origin of the tilemap in the room (for ordered lists).
bool Tilemap_Position(int32_t tilemap, float* x, float* y);

// Fills the layer draw, layer step and collision query hooks.
void Tilemap_InstallHooks();
