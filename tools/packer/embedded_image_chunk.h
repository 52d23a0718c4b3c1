// EMBI writer: named images of the data file, each a texture-page item of the
// file's page table (the fallback texture and particle shapes are found by name).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packer/data_file.h"
#include "packer/sprite_chunk.h"

namespace packer {

struct EmbeddedImageDesc {
  std::string name;
  int32_t pageItem = -1;  // index in the page table; -1 writes offset 0
};

// The version word is written as given (the reader takes exactly 1).
bool Chunk_AddEmbeddedImages(DataFile& file, const std::vector<EmbeddedImageDesc>& images,
                             std::shared_ptr<SpritePageItems> pages, int32_t version = 1);

}  // namespace packer
