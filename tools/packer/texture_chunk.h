// TXTR chunk writer: the game's texture pages. Each page record gives the
// decoder flag, the two values the texture entry keeps, the page image's
// length and size, and the file offset of the image, which follows the
// records inside the chunk (or 0 for a page kept in an external file).
#pragma once

#include <cstdint>
#include <vector>

#include "packer/data_file.h"

namespace packer {

struct TexturePage {
  uint32_t flags = 0;            // bit 0: the page may be downsampled by the texture scale
  uint32_t generatedMips = 0;    // mip levels wanted for the page (0 none)
  std::vector<uint8_t> image;    // the encoded page (PNG, quick image, ...); empty: external
  int16_t width = 0, height = 0; // page size (declared even for external pages)
  uint32_t fileNumber = 0;       // number used in the file name of an external page
};

// Adds "TXTR" with the pages in order. Images are aligned to 16 bytes.
bool AddTextureChunk(DataFile& file, const std::vector<TexturePage>& pages);

}  // namespace packer
