// FONT writer: the fonts of a data file with their glyphs and kerning pairs,
// in the entry layout the file's format version selects (17 and later with
// ascender, spread and line height; the older one without), and a glyph-page
// renderer that rasterises a face with FreeType at pack time into a texture
// page, its page item and the glyph records that point into it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "packer/data_file.h"
#include "packer/sprite_chunk.h"
#include "packer/texture_chunk.h"

namespace packer {

struct FontGlyphDesc {
  uint16_t ch = 0;
  int16_t x = 0, y = 0, w = 0, h = 0;
  int16_t shift = 0, offset = 0, yoffset = 0;
  // (preceding character, amount), written in the order given (the reader
  // expects them sorted by preceding character).
  std::vector<std::pair<int16_t, int16_t>> kerning;
};

struct FontDesc {
  bool present = true;  // false: an empty slot (offset 0)
  std::string name;
  std::string faceName;
  bool hasFaceName = true;  // false: the face-name offset is 0
  float size = 12.0f;       // written as an integer before version 17
  bool bold = false, italic = false;
  uint16_t first = 32;
  uint8_t charset = 0;
  int32_t antialias = -1;   // -1: not stored; else the level (stored plus one)
  uint32_t last = 127;
  int32_t pageItem = -1;    // item of the shared page table; -1: no page entry
  float scaleX = 1.0f, scaleY = 1.0f;
  int32_t ascenderOffset = 0, ascender = 0;  // version 17 and later
  int32_t sdfSpread = 0;                     // > 0: glyphs are distance fields
  int32_t lineHeight = 0;                    // 0: the reader takes the tallest glyph
  std::vector<FontGlyphDesc> glyphs;         // ascending by character
};

// Adds "FONT". Page items name records of `pages` (whose TPAG chunk the
// caller adds with Chunk_AddSpritePageItems).
bool Chunk_AddFonts(DataFile& file, const std::vector<FontDesc>& fonts, std::shared_ptr<SpritePageItems> pages);

// What to render: characters first..last of a face file at a pixel size.
struct FontRenderRequest {
  std::string facePath;
  int32_t pixelSize = 16;
  uint32_t first = 32, last = 126;
  bool antialias = true;
  int32_t sdfSpread = 0;      // > 0: distance-field glyphs with this spread
  bool kerning = true;        // pairs from the face's kerning data, when it has any
  int32_t pageSide = 256;     // starting page width; the height grows as needed
  int16_t page = 0;           // TXTR index the item will name
};

// Renders the glyphs into a new page image (PNG) and fills the font's glyphs,
// line height, ascender, first and last character, and spread, with
// pageItem = `itemIndex`. False (with a reason) when the face cannot be read
// or the glyphs do not fit a 4096-pixel page.
bool Font_RenderGlyphPage(const FontRenderRequest& request, int32_t itemIndex, FontDesc* font,
                          TexturePageDesc* page, TexturePageItemDesc* item, std::string* error);

// Encodes RGBA rows (width x height x 4 bytes) as PNG.
std::vector<uint8_t> Font_EncodePng(const std::vector<uint8_t>& rgba, int width, int height);

}  // namespace packer
