// Benchmarks build their objects with the packer; this loads the OBJT chunk
// of such an image into the object table. The image must outlive the
// objects: their event records point into it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "objects/object_class.h"

inline void Bench_LoadObjectChunk(const std::vector<uint8_t>& image) {
  size_t at = 8;  // after the form header
  while (at + 8 <= image.size()) {
    uint32_t size = 0;
    std::memcpy(&size, &image[at + 4], 4);
    if (std::memcmp(&image[at], "OBJT", 4) == 0) {
      Object_Load(&image[at + 8], size, image.data(), static_cast<uint32_t>(image.size()), 17);
      return;
    }
    at += 8 + size;
  }
}
