// Reading the debug side file's unit records.
#include "debug/debug_side_file.h"

#include <cstring>

#include "core/code.h"

namespace {

struct SideImage {
  const uint8_t* base = nullptr;
  size_t size = 0;
  // DBGI: entry and offset tables; SCPT: text offsets.
  const uint8_t* entries = nullptr;
  uint32_t entryCount = 0;
  const uint8_t* offsets = nullptr;
  uint32_t offsetCount = 0;
  const uint8_t* texts = nullptr;
  uint32_t textCount = 0;
};
SideImage g_side;

uint32_t U32(const uint8_t* at) {
  uint32_t v = 0;
  std::memcpy(&v, at, 4);
  return v;
}

// A table of `count` words at `at` inside [at, end), counted by the word
// before it; false when it does not fit.
bool Table(const uint8_t*& at, const uint8_t* end, const uint8_t** table, uint32_t* count) {
  if (end - at < 4) return false;
  const uint32_t n = U32(at);
  at += 4;
  if (static_cast<uint64_t>(n) * 4 > static_cast<uint64_t>(end - at)) return false;
  *table = at;
  *count = n;
  at += 4ull * n;
  return true;
}

const char* SourceHook(int32_t codeIndex) { return DebugSide_SourceText(codeIndex); }
const uint32_t* LinesHook(int32_t codeIndex) { return DebugSide_LineTable(codeIndex); }
const CodeDebugInfo kHooks = {SourceHook, LinesHook};

}  // namespace

bool DebugSide_Install(const uint8_t* image, size_t size) {
  DebugSide_Uninstall();
  if (image == nullptr || size < 8 || std::memcmp(image, "FORM", 4) != 0 || U32(image + 4) != size - 8) {
    return false;
  }
  SideImage side;
  side.base = image;
  side.size = size;
  size_t at = 8;
  while (size - at >= 8) {
    const uint8_t* tag = image + at;
    const uint32_t length = U32(image + at + 4);
    at += 8;
    if (length > size - at) return false;
    const uint8_t* body = image + at;
    const uint8_t* end = body + length;
    if (std::memcmp(tag, "DBGI", 4) == 0) {
      const uint8_t* p = body;
      if (!Table(p, end, &side.entries, &side.entryCount) || !Table(p, end, &side.offsets, &side.offsetCount)) {
        return false;
      }
    } else if (std::memcmp(tag, "SCPT", 4) == 0) {
      const uint8_t* p = body;
      if (!Table(p, end, &side.texts, &side.textCount)) return false;
    }
    at += length;
  }
  g_side = side;
  Code_SetDebugInfo(&kHooks);
  return true;
}

void DebugSide_Uninstall() {
  if (g_side.base != nullptr) Code_SetDebugInfo(nullptr);
  g_side = SideImage{};
}

const char* DebugSide_SourceText(int32_t codeIndex) {
  if (codeIndex < 0 || static_cast<uint32_t>(codeIndex) >= g_side.textCount) return nullptr;
  const uint32_t offset = U32(g_side.texts + 4ull * static_cast<uint32_t>(codeIndex));
  if (offset < 4 || offset >= g_side.size) return nullptr;
  const uint32_t length = U32(g_side.base + offset - 4);
  if (length >= g_side.size - offset || g_side.base[offset + length] != 0) return nullptr;
  const char* text = reinterpret_cast<const char*>(g_side.base + offset);
  // The text runs to its NUL; one inside it would cut what the line map sees.
  return std::memchr(text, 0, length) == nullptr ? text : nullptr;
}

const uint32_t* DebugSide_LineTable(int32_t codeIndex) {
  if (codeIndex < 0 || static_cast<uint32_t>(codeIndex) >= g_side.entryCount) return nullptr;
  const uint32_t entry = U32(g_side.entries + 4ull * static_cast<uint32_t>(codeIndex));
  if (entry >= g_side.offsetCount) return nullptr;
  const uint32_t offset = U32(g_side.offsets + 4ull * entry);
  // The table is read in place as words: it must be aligned in the image.
  if (offset == 0 || offset % 4 != 0 || offset > g_side.size - 4 ||
      reinterpret_cast<uintptr_t>(g_side.base + offset) % alignof(uint32_t) != 0) {
    return nullptr;
  }
  const uint32_t words = U32(g_side.base + offset);
  if (words % 2 != 0 || static_cast<uint64_t>(words) * 4 > g_side.size - offset - 4) return nullptr;
  const uint32_t* table = reinterpret_cast<const uint32_t*>(g_side.base + offset);
  // Lookups bisect by offset: a table out of order would map wrong lines.
  for (uint32_t i = 3; i < words; i += 2) {
    if (table[i] < table[i - 2]) return nullptr;
  }
  return table;
}
