// One chunk of the data file as its reader sees it: the chunk's body inside the
// loaded image, and the image for the absolute offsets the body holds. The
// runner's chunk table hands these to the readers that subsystems register.
#pragma once

#include <cstdint>

#include "base/byte_reader.h"

struct ChunkView {
  uint32_t tag;             // four ASCII characters as a little-endian word
  uint8_t* body;            // inside the image; writable (bytecode is patched in place)
  uint32_t size;            // body bytes
  uint8_t* image;           // the data file
  uint32_t imageSize;
  // A reader over the body with the image for absolute offsets.
  ByteReader Reader() const { return ByteReader(body, size, image, imageSize); }
  // The body's offset in the image.
  uint32_t Offset() const { return static_cast<uint32_t>(body - image); }
};

// The tag word of four characters ("GEN8").
constexpr uint32_t Chunk_Tag(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}
