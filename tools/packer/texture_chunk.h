// TPAG and TXTR writers: texture-page items (rectangles on the pages) and the
// pages with their images (PNG bytes, stored in the TXTR chunk).
#pragma once

#include <cstdint>
#include <vector>

#include "packer/data_file.h"
#include "packer/emitter.h"

namespace packer {

// One texture-page item: source rectangle, target rectangle, bounding size and
// the page (TXTR index).
struct TexturePageItemDesc {
  uint16_t x = 0, y = 0, width = 0, height = 0;
  uint16_t targetX = 0, targetY = 0, targetWidth = 0, targetHeight = 0;
  uint16_t boundWidth = 0, boundHeight = 0;
  int16_t page = 0;
};
bool Chunk_AddTexturePageItems(DataFile& file, const std::vector<TexturePageItemDesc>& items);
// The TPAG body: the count, one offset per item, then the records, record i
// bound to labels[i] (one label per item) so other chunks can point at it.
void Emit_TexturePageItems(Emitter& out, const std::vector<TexturePageItemDesc>& items,
                           const std::vector<Label>& labels);

struct TexturePageDesc {
  uint32_t flags = 0;
  uint32_t value4 = 0;
  int16_t width = 0, height = 0;
  uint32_t value20 = 0;
  std::vector<uint8_t> image;  // empty: the page image is not in the data file
};
bool Chunk_AddTexturePages(DataFile& file, const std::vector<TexturePageDesc>& pages);

}  // namespace packer
