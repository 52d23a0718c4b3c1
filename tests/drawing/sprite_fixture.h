// Builds data files with the packer and reads their sprite chunk into the
// sprite table, for the sprite tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "packer/data_file.h"
#include "packer/sprite_chunk.h"
#include "runner/chunk_registry.h"

namespace sprite_fixture {

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The body offset of a chunk in a packed file (0 when absent).
inline size_t FindChunk(const std::vector<uint8_t>& file, const char* tag, uint32_t* size) {
  size_t at = 8;
  while (at + 8 <= file.size()) {
    uint32_t n = Le32(&file[at + 4]);
    if (std::memcmp(&file[at], tag, 4) == 0) {
      *size = n;
      return at + 8;
    }
    at += 8 + n;
  }
  return 0;
}

inline ChunkView View(std::vector<uint8_t>& image, const char* tag) {
  uint32_t size = 0;
  size_t body = FindChunk(image, tag, &size);
  ChunkView v{};
  v.tag = uint32_t(tag[0]) | uint32_t(tag[1]) << 8 | uint32_t(tag[2]) << 16 | uint32_t(tag[3]) << 24;
  v.body = body ? image.data() + body : nullptr;
  v.size = size;
  v.image = image.data();
  v.imageSize = uint32_t(image.size());
  return v;
}

// Packs the sprites (and their page items) and returns the file image.
inline std::vector<uint8_t> Pack(const std::vector<packer::SpriteDesc>& sprites,
                                 std::shared_ptr<packer::SpritePageItems> pages = nullptr) {
  packer::DataFile file;
  EXPECT_TRUE(file.AddChunk("STRG"));
  EXPECT_TRUE(packer::Chunk_AddSprites(file, sprites, pages));
  if (pages) {
    EXPECT_TRUE(packer::Chunk_AddSpritePageItems(file, pages));
  }
  packer::PackResult packed = file.Build();
  EXPECT_TRUE(packed.Ok()) << packed.error;
  return packed.image;
}

// A bitmap sprite w x h with `frames` page items 0..frames-1 and a full box.
inline packer::SpriteDesc Bitmap(const char* name, int w, int h, int frames) {
  packer::SpriteDesc s;
  s.name = name;
  s.width = w, s.height = h;
  s.bboxRight = w - 1, s.bboxBottom = h - 1;
  for (int i = 0; i < frames; i++) s.frames.push_back(i);
  return s;
}

inline std::shared_ptr<packer::SpritePageItems> Items(int count, uint16_t w, uint16_t h) {
  auto pages = std::make_shared<packer::SpritePageItems>();
  for (int i = 0; i < count; i++) {
    packer::TexturePageItemDesc item;
    item.x = uint16_t(i * w), item.width = w, item.height = h;
    item.targetWidth = w, item.targetHeight = h, item.boundWidth = w, item.boundHeight = h;
    pages->items.push_back(item);
  }
  return pages;
}

}  // namespace sprite_fixture
