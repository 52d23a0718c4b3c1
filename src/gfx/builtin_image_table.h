// The program's table of built-in images: one block of data holding an entry
// count, then a size and an offset (from the block's start) per entry, then
// the entries' bytes, each an encoded image ("RAW " images: a 16-byte header
// of "RAW ", width, height and 0, then width x height pixels of 4 bytes, alpha
// last). Entries 1 to 14 are the particle shapes 0 to 13; entry 15 belongs to
// the debug overlay; entries 0 and 16 are unused.
//
// The runner builds the block once, records it here at start-up, and textures
// are made from its entries without copying them. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

class GPUTexture;

constexpr int32_t kBuiltinImageEntryCount = 17;
constexpr int32_t kBuiltinImageFirstShape = 1;
constexpr int32_t kBuiltinImageOverlay = 15;

// Lays out a table block from the entries' bytes (an empty entry has size 0).
std::vector<uint8_t> BuiltinImageTable_Build(const std::vector<std::vector<uint8_t>>& entries);
// Records where the table lies; null forgets it.
// A block whose entries do not lie inside it is refused (nothing recorded).
bool BuiltinImageTable_Init(const uint8_t* table, uint64_t size);
int32_t BuiltinImageTable_Count();
// A texture of entry `entry`, made over the table's bytes (not owned by the
// texture); an entry outside the table, or an empty one, gives an empty texture.
GPUTexture* EmbeddedImage_CreateTexture(int32_t entry);
// True when the pointer lies within the table block, so that the texture
// release leaves such pixel data alone.
bool EmbeddedImage_Contains(const void* pointer);
