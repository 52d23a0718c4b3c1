// A data file packed in memory for the sequence reader tests, and the view
// of one of its chunks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "base/chunk_view.h"
#include "packer/data_file.h"

namespace seqtest {

using namespace packer;

// A packed image and the view of one of its chunks.
struct Packed {
  std::vector<uint8_t> image;
  ChunkView Chunk(const char* tag) {
    size_t at = 8;
    while (at + 8 <= image.size()) {
      uint32_t size;
      std::memcpy(&size, &image[at + 4], 4);
      if (std::memcmp(&image[at], tag, 4) == 0) {
        return ChunkView{Chunk_TagFromText(tag), &image[at + 8], size, image.data(), static_cast<uint32_t>(image.size())};
      }
      at += 8 + size;
    }
    ADD_FAILURE() << "no chunk " << tag;
    return ChunkView{};
  }
  static uint32_t Chunk_TagFromText(const char* t) {
    uint32_t v;
    std::memcpy(&v, t, 4);
    return v;
  }
};

inline Packed Pack(const std::function<void(DataFile&)>& add) {
  DataFile file;
  file.AddChunk("GEN8");
  add(file);
  file.AddChunk("STRG");
  PackResult r = file.Build();
  EXPECT_TRUE(r.Ok()) << r.error;
  return Packed{std::move(r.image)};
}

}  // namespace seqtest
