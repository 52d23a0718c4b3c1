// Tile sets (backgrounds): images cut into a grid of tiles with optional
// per-tile animation, read from the data file's background chunk into the
// background table and addressed by index. Tilemaps draw their tiles from
// them with CBackground::DrawPart.
//
// Callers: the data-file loader (Background_LoadChunk, BackgroundTable_Free,
// BackgroundTable_Clear, Tileset_InitTextures), asset lookups and the tile set
// built-ins. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TPE;

class CBackground {
 public:
  // Everything back to defaults; an owned page entry and the texture freed.
  void Clear();
  // Reads one chunk entry at `entry` of the image; false when it lies outside.
  bool Load(const uint8_t* image, uint32_t imageSize, uint32_t entry);
  void FreeTexture();
  // Draws a part of the image (angle in degrees, four corner colours).
  void DrawPart(float left, float top, float width, float height, float x, float y, float xscale, float yscale,
                float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha);
  int32_t GetWidth() const { return width; }
  int32_t GetHeight() const { return height; }
  // The page entry when there is one, else the texture index.
  intptr_t GetTexture() const;

  int32_t width = 0, height = 0;
  bool transparent = false, smooth = false, preload = false;
  int32_t texture = -1;       // a texture of its own; -1 none
  TPE* pageEntry = nullptr;   // the data file's entry (not owned)
  int32_t tileWidth = 0, tileHeight = 0;
  int32_t tileSeparationX = 0, tileSeparationY = 0;
  int32_t tileBorderX = 0, tileBorderY = 0;
  int32_t tileColumns = 0, framesPerTile = 0, tileCount = 0;
  int32_t maskSprite = -1;   // collision mask sprite of the tile set; -1 none
  int64_t frameLength = 0;   // microseconds per animation frame
  const uint32_t* tileFrames = nullptr;  // tileCount x framesPerTile indices, in the data file
};

CBackground* Background_Get(int32_t index);
bool Background_Exists(int32_t index);
// "<undefined>" when the index names no background.
const char* Background_GetName(int32_t index);
// Byte-for-byte name match; -1 when none.
int32_t Background_FindByName(const char* name);
void BackgroundTable_ListIds(std::vector<int32_t>& out);
bool Background_Delete(int32_t index);
int32_t BackgroundTable_Count();
void BackgroundTable_Free();
void BackgroundTable_Clear();
// Reads the chunk; false (table left empty) when it is damaged.
bool Background_LoadChunk(const uint8_t* body, uint32_t size, const uint8_t* image, uint32_t imageSize);
