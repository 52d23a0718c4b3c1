/*
 * Packs encoded images into one block and later reads them back in place. Build writes the layout;
 * Init checks a block against it and records the pointer without copying, so the block must
 * outlive its use. The lookups index the block unchecked, relying on Init having refused a bad
 * one.
 */
#include "gfx/builtin_image_table.h"

#include <cstring>

#include "gfx/gpu_texture.h"

namespace {

const uint8_t* g_table = nullptr;
uint64_t g_tableSize = 0;

// Copied bytewise because an entry's bytes may leave a value unaligned; the byte order is the
// machine's own.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void WriteU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

std::vector<uint8_t> BuiltinImageTable_Build(const std::vector<std::vector<uint8_t>>& entries) {
  // A 4-byte count plus 8 bytes per entry: 17 entries put the first image at offset 140.
  const size_t header = 4 + 8 * entries.size();
  size_t total = header;
  for (const std::vector<uint8_t>& e : entries) total += e.size();
  std::vector<uint8_t> table(total);
  WriteU32(table.data(), uint32_t(entries.size()));
  size_t at = header;
  for (size_t i = 0; i < entries.size(); ++i) {
    WriteU32(table.data() + 4 + 8 * i, uint32_t(entries[i].size()));
    WriteU32(table.data() + 8 + 8 * i, uint32_t(at));
    if (!entries[i].empty()) std::memcpy(table.data() + at, entries[i].data(), entries[i].size());
    at += entries[i].size();
  }
  return table;
}

bool BuiltinImageTable_Init(const uint8_t* table, uint64_t size) {
  g_table = nullptr;
  g_tableSize = 0;
  // Null succeeds as a plain reset; a block too short for its count fails.
  if (table == nullptr || size < 4) return table == nullptr;
  const uint64_t count = ReadU32(table);
  if (count > (size - 4) / 8) return false;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t bytes = ReadU32(table + 4 + 8 * i), offset = ReadU32(table + 8 + 8 * i);
    // Testing the offset first keeps the subtraction from wrapping.
    if (offset > size || bytes > size - offset) return false;
  }
  g_table = table;
  g_tableSize = size;
  return true;
}

int32_t BuiltinImageTable_Count() { return g_table != nullptr ? int32_t(ReadU32(g_table)) : 0; }

GPUTexture* EmbeddedImage_CreateTexture(int32_t entry) {
  if (entry >= 0 && entry < BuiltinImageTable_Count()) {
    const uint32_t bytes = ReadU32(g_table + 4 + 8 * size_t(entry));
    const uint32_t offset = ReadU32(g_table + 8 + 8 * size_t(entry));
    if (bytes > 0) {
      // A failed decode falls through to the empty texture.
      if (GPUTexture* t = GR_Texture_DecodeImage(g_table + offset, int32_t(bytes), nullptr, false)) return t;
    }
  }
  return GR_D3D_CreateTexture(0, 0, 0, 0, 6);
}

bool EmbeddedImage_Contains(const void* pointer) {
  if (g_table == nullptr || pointer == nullptr) return false;
  const auto p = reinterpret_cast<uintptr_t>(pointer), start = reinterpret_cast<uintptr_t>(g_table);
  // The whole block counts: an entry's bytes run past the sum of the sizes
  // by the header's length, and the release must leave all of them alone.
  return p >= start && p - start < g_tableSize;
}
