// Texture page chunks.
#include "runner/texture_pages.h"

#include <algorithm>
#include <cstring>

#include "base/console.h"

namespace {

// Where an item keeps its page number (signed 16-bit).
constexpr uint32_t kItemPageOffset = 20;

std::vector<TexturePage> g_pages;
std::vector<int32_t> g_map;
// Sorted and free of duplicates once TPAG_Load has stored it.
std::vector<uint32_t> g_items;  // image offsets of the TPAG items
// Tells a TPAG chunk with no items apart from no TPAG chunk at all; only the latter makes
// TXTR_Load report the wrong order.
bool g_haveItems = false;
TextureAddFn g_addTexture = nullptr;

int32_t AddToOwnTable(const TexturePage& page) {
  g_pages.push_back(page);
  return static_cast<int32_t>(g_pages.size() - 1);
}

}  // namespace

void TexturePages_SetTextureHook(TextureAddFn add) { g_addTexture = add; }
const std::vector<TexturePage>& TexturePages_Table() { return g_pages; }
const std::vector<int32_t>& TexturePages_Map() { return g_map; }

// The texture hook is kept: it belongs to the wiring and not to the loaded data.
void TexturePages_Reset() {
  g_pages.clear();
  g_map.clear();
  g_items.clear();
  g_haveItems = false;
}

bool TPAG_Load(const ChunkView& chunk) {
  ByteReader r = chunk.Reader();
  const uint32_t count = r.Count(4);
  // Collected in a local list and moved to g_items only after the whole chunk has been read, so a
  // damaged chunk leaves the previous list as it was.
  std::vector<uint32_t> items;
  items.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = r.U32();
    // The page number must lie inside the image before it can ever be rewritten.
    if (static_cast<uint64_t>(offset) + kItemPageOffset + 2 > chunk.imageSize) return false;
    items.push_back(offset);
  }
  if (!r.Ok()) return false;
  // An item listed twice is still one page field: renumbering it twice would
  // read its texture index back as a page number.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  g_items = std::move(items);
  g_haveItems = true;
  return true;
}

bool TXTR_Load(const ChunkView& chunk) {
  ByteReader r = chunk.Reader();
  const uint32_t count = r.Count(4);
  std::vector<TexturePage> pages;
  for (uint32_t i = 0; i < count; ++i) {
    // The reads below use up these 28 bytes: flags at 0, value4 at 4, blob length at 8, width at
    // 12, height at 16, value20 at 20 and blob offset at 24.
    ByteReader record = r.At(r.U32(), 28);
    TexturePage page;
    page.flags = record.U32();
    page.value4 = record.U32();
    const uint32_t length = record.U32();
    page.width = static_cast<int16_t>(record.U16());
    record.Skip(2);
    page.height = static_cast<int16_t>(record.U16());
    record.Skip(2);
    page.value20 = record.U32();
    const uint32_t blobAt = record.U32();
    if (!record.Ok() || !r.Ok()) return false;
    // Offset 0 means no blob: the page still gets its table entry, with a null pointer and size 0.
    // The sum is made in 64 bits so that a large offset plus length cannot wrap past the check.
    if (blobAt != 0) {
      if (static_cast<uint64_t>(blobAt) + length > chunk.imageSize) return false;
      page.blob = chunk.image + blobAt;
      page.blobSize = length;
    }
    page.txtrIndex = static_cast<int32_t>(i);
    page.inverseWidth = page.width != 0 ? 1.0f / static_cast<float>(page.width) : 0.0f;
    page.inverseHeight = page.height != 0 ? 1.0f / static_cast<float>(page.height) : 0.0f;
    pages.push_back(page);
  }
  if (!r.Ok()) return false;

  // Textures are added only after every record was read, so a damaged chunk adds none.
  g_map.assign(pages.size(), -1);
  for (size_t i = 0; i < pages.size(); ++i) {
    g_map[i] = g_addTexture ? g_addTexture(pages[i]) : AddToOwnTable(pages[i]);
  }
  if (!g_haveItems) {
    g_pDebugConsole->Output("TXTR before TPAG: no texture-page items to renumber\n");
    return true;
  }
  for (uint32_t item : g_items) {
    uint8_t* field = chunk.image + item + kItemPageOffset;
    int16_t page;
    // Copied bytewise because an item's offset need not be aligned for a 16-bit access.
    std::memcpy(&page, field, 2);
    if (page < 0 || static_cast<size_t>(page) >= g_map.size()) {
      g_pDebugConsole->Output("what!!!!\n");
      continue;
    }
    // With a map of {5, 6}, an item naming page 1 now names 6. The write goes into the data image
    // itself, so loading TXTR again over the same image would take the 6 for a page number.
    const uint16_t index = static_cast<uint16_t>(g_map[static_cast<size_t>(page)]);
    std::memcpy(field, &index, 2);
  }
  return true;
}
