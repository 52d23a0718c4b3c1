// The BGND chunk writer: tile sets (backgrounds), each naming a texture-page
// item of a SpritePageItems table and, from format version 2, its tile grid,
// animation and the tile frame table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/sprite_chunk.h"

namespace packer {

struct BackgroundDesc {
  bool present = true;  // false: an empty slot (offset 0)
  std::string name;
  bool transparent = false, smooth = false, preload = false;
  int32_t pageItem = -1;  // index into the page items; -1 none
  int32_t version = 2;
  int32_t tileWidth = 0, tileHeight = 0, separationX = 0, separationY = 0, borderX = 0, borderY = 0;
  int32_t columns = 0, framesPerTile = 0, tileCount = 0;
  int32_t maskSprite = -1;
  int64_t frameLength = 0;  // microseconds
  std::vector<uint32_t> frames;  // tileCount x framesPerTile
};

bool Chunk_AddBackgrounds(DataFile& file, const std::vector<BackgroundDesc>& backgrounds,
                          std::shared_ptr<SpritePageItems> pages);

}  // namespace packer
