// SPRT writer: the sprites of a data file, every layout the reader takes (the
// old layouts with and without the extra frame-count word, versioned layouts 1
// to 3), masks, nine-slice records and the vector / skeletal payloads as raw
// bytes. Frames name texture-page items of a SpritePageItems table, which
// writes the TPAG chunk itself so the sprite entries can point at its records.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/emitter.h"
#include "packer/sequence_chunk.h"
#include "packer/texture_chunk.h"

namespace packer {

// The texture-page items of a file, shared between the TPAG chunk and the
// sprite entries that point at its records.
struct SpritePageItems {
  std::vector<TexturePageItemDesc> items;
  std::vector<Label> labels;  // made by whichever chunk is written first
  void EnsureLabels(Emitter& out);
};

struct SpriteNineSliceDesc {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool enabled = true;
  int32_t tileMode[5] = {0, 0, 0, 0, 0};
};

struct SpriteDesc {
  bool present = true;  // false: an empty slot (offset 0)
  std::string name;
  int32_t width = 1, height = 1;
  int32_t bboxLeft = 0, bboxTop = 0, bboxRight = 0, bboxBottom = 0;
  bool transparent = true, smooth = false, preload = true;
  uint32_t bboxMode = 0, collisionKind = 1;
  int32_t xorigin = 0, yorigin = 0;
  // 0: the old layout; 1..3: the versioned layout of that version.
  int32_t version = 3;
  bool oldLayoutCountAfterZero = false;  // old layout: 0, then the real count
  int32_t type = 0;
  float playbackSpeed = 30.0f;
  int32_t playbackSpeedType = 0;
  // Bitmap frames (and the entry lists of the other kinds): item indices of
  // the page table, -1 for an empty entry.
  std::vector<int32_t> frames;
  std::vector<std::vector<uint8_t>> masks;  // each (bottom-top+1) x row bytes
  std::optional<SpriteNineSliceDesc> nineSlice;  // version 3
  std::optional<std::vector<uint8_t>> sequence;  // version >= 2: the record (its first word included)
  std::optional<SequenceDesc> ownSequence;       // version >= 2: written as a record after word 1 (wins over `sequence`)
  int32_t vectorWord = 0;                         // types 1 and 3: the leading word
  std::vector<uint8_t> payload;                   // types 1-3: bytes after the entry list
};

bool Chunk_AddSpritePageItems(DataFile& file, std::shared_ptr<SpritePageItems> pages);
bool Chunk_AddSprites(DataFile& file, const std::vector<SpriteDesc>& sprites, std::shared_ptr<SpritePageItems> pages);

}  // namespace packer
