// The texture-page chunks: TPAG lists the texture-page items (rectangles on the
// pages that sprites, fonts and backgrounds draw from), TXTR lists the pages.
// TPAG is kept as it is; on TXTR every page becomes an entry of the texture
// table and every item's page number is rewritten from the TXTR index to that
// entry's index. TPAG must therefore come before TXTR.
//
// Until the graphics layer takes the pages over (through the texture hook),
// the pages stay in this module's own table as undecoded image blobs (pointers
// into the data-file image) with their recorded sizes.
#pragma once

#include <cstdint>
#include <vector>

#include "runner/chunk_registry.h"

struct TexturePage {
  const uint8_t* blob = nullptr;  // the page image in the data file; null when not inside it
  uint32_t blobSize = 0;
  uint32_t flags = 0;             // bit 0 goes to the image decoder
  int32_t width = 0, height = 0;
  float inverseWidth = 0.0f, inverseHeight = 0.0f;
  uint32_t value4 = 0;            // record words kept for the texture layer
  uint32_t value20 = 0;
  int32_t txtrIndex = -1;
};

// The texture layer's entry point: makes a texture entry from a page and
// returns its index. Null: pages go into this module's table.
using TextureAddFn = int32_t (*)(const TexturePage& page);
void TexturePages_SetTextureHook(TextureAddFn add);

// TPAG (kept for the renumbering).
bool TPAG_Load(const ChunkView& chunk);
// TXTR: pages added, items renumbered. False for a damaged chunk.
bool TXTR_Load(const ChunkView& chunk);

// This module's page table and the TXTR index -> texture index map.
const std::vector<TexturePage>& TexturePages_Table();
const std::vector<int32_t>& TexturePages_Map();
void TexturePages_Reset();
