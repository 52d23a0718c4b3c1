// The background table and its chunk reader (see background.h).
#include "rooms/background.h"

#include <cstring>
#include <memory>

#include "base/byte_reader.h"
#include "gfx/texture_table.h"

namespace {

// Entry layout: the fixed fields before the tile frame table.
constexpr uint32_t kEntryFixedBytes = 0x48;
// Six 32-bit fields: name, three flags, page entry offset and version. The tile-set fields fill
// the remaining 0x48 - 0x18 = 48 bytes, ten 32-bit values and one 64-bit.
constexpr uint32_t kEntryBaseBytes = 0x18;
// Tile-set fields exist from this format version on.
constexpr int32_t kTileSetVersion = 2;
constexpr uint32_t kTpeBytes = 22;

// The position is the background's index, and a null element is an unused or deleted one. g_names
// runs parallel to it, so both must change size together.
std::vector<std::unique_ptr<CBackground>> g_backgrounds;
std::vector<std::string> g_names;

}  // namespace

void CBackground::Clear() {
  width = height = 0;
  transparent = smooth = preload = false;
  maskSprite = -1;
  FreeTexture();
  tileWidth = tileHeight = tileSeparationX = tileSeparationY = tileBorderX = tileBorderY = tileColumns = 0;
  framesPerTile = tileCount = 0;
  frameLength = 0;
  tileFrames = nullptr;
  pageEntry = nullptr;
}

// Resetting to -1 makes a repeated call harmless; 0 counts as a real texture.
void CBackground::FreeTexture() {
  if (texture >= 0) GR_Texture_Free(texture);
  texture = -1;
}

// Offsets count from the start of `image`. The page entry and frame table stay pointers into it,
// so the image must outlive the background. False can leave the fields partly filled; the chunk
// reader then drops the object.
bool CBackground::Load(const uint8_t* image, uint32_t imageSize, uint32_t entry) {
  Clear();
  ByteReader file(image, imageSize);
  ByteReader r = file.At(entry, kEntryBaseBytes);
  r.U32();  // name: read by the table
  transparent = r.U32() != 0;
  smooth = r.U32() != 0;
  preload = r.U32() != 0;
  uint32_t tpe = r.U32();
  int32_t version = r.S32();
  if (!r.Ok()) return false;
  // Without a page entry, width and height stay 0 from Clear.
  if (tpe != 0) {
    ByteReader t = file.At(tpe, kTpeBytes);
    // Records are read in place: a page entry off its word boundary is damage.
    if (!t.Ok() || (tpe & 3) != 0) return false;
    pageEntry = reinterpret_cast<TPE*>(const_cast<uint8_t*>(image) + tpe);
    width = pageEntry->ow;
    height = pageEntry->oh;
  }
  if (version >= kTileSetVersion) {
    ByteReader f = file.At(entry + kEntryBaseBytes, kEntryFixedBytes - kEntryBaseBytes);
    tileWidth = f.S32(), tileHeight = f.S32();
    tileSeparationX = f.S32(), tileSeparationY = f.S32();
    tileBorderX = f.S32(), tileBorderY = f.S32();
    tileColumns = f.S32(), framesPerTile = f.S32(), tileCount = f.S32();
    maskSprite = f.S32();
    frameLength = f.S64();
    if (!f.Ok() || tileCount < 0 || framesPerTile < 0) return false;
    // Multiplied in 64 bits: 65536 tiles of 65536 frames would wrap to 0 in 32 bits and pass the
    // size check below.
    uint64_t frames = uint64_t(tileCount) * uint64_t(framesPerTile);
    ByteReader table = file.At(entry + kEntryFixedBytes);
    if (frames > table.Left() / 4) return false;
    // The frame table is read in place as words.
    if (frames != 0 && ((entry + kEntryFixedBytes) & 3) != 0) return false;
    tileFrames = frames != 0 ? reinterpret_cast<const uint32_t*>(image + entry + kEntryFixedBytes) : nullptr;
  }
  return true;
}

void CBackground::DrawPart(float left, float top, float w, float h, float x, float y, float xs, float ys,
                           float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha) {
  float rad = angle * 3.1415927f / 180.0f;
  // The page entry wins over a texture; with neither, nothing is drawn.
  if (pageEntry != nullptr) {
    GR_TPE_DrawGeneral(pageEntry, left, top, w, h, x, y, xs, ys, rad, c1, c2, c3, c4, alpha);
  } else if (texture >= 0) {
    GR_Texture_DrawGeneral(texture, left, top, w, h, x, y, xs, ys, rad, c1, c2, c3, c4, alpha);
  }
}

// The result is either a page entry address or a texture number, -1 when there is neither.
intptr_t CBackground::GetTexture() const {
  return pageEntry != nullptr ? reinterpret_cast<intptr_t>(pageEntry) : intptr_t(texture);
}

// The table keeps ownership; the pointer dies when the background is deleted or the table is freed
// or reloaded.
CBackground* Background_Get(int32_t index) {
  if (index < 0 || size_t(index) >= g_backgrounds.size()) return nullptr;
  return g_backgrounds[size_t(index)].get();
}

bool Background_Exists(int32_t index) { return Background_Get(index) != nullptr; }

const char* Background_GetName(int32_t index) {
  if (!Background_Exists(index)) return "<undefined>";
  return g_names[size_t(index)].c_str();
}

// Exact, case-sensitive match; the lowest index wins when names repeat.
int32_t Background_FindByName(const char* name) {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < g_backgrounds.size(); i++)
    if (g_backgrounds[i] && g_names[i] == name) return int32_t(i);
  return -1;
}

// Appends to `out` without emptying it first.
void BackgroundTable_ListIds(std::vector<int32_t>& out) {
  for (size_t i = 0; i < g_backgrounds.size(); i++)
    if (g_backgrounds[i]) out.push_back(int32_t(i));
}

bool Background_Delete(int32_t index) {
  CBackground* b = Background_Get(index);
  if (b == nullptr) return false;
  b->Clear();
  // The slot stays in place as null, so later backgrounds keep their indices.
  g_backgrounds[size_t(index)].reset();
  g_names[size_t(index)].clear();
  return true;
}

// Counts slots, deleted ones included.
int32_t BackgroundTable_Count() { return int32_t(g_backgrounds.size()); }

void BackgroundTable_Free() {
  g_backgrounds.clear();
  g_names.clear();
}

// Textures go first, while the objects that hold their numbers still exist.
void BackgroundTable_Clear() {
  for (auto& b : g_backgrounds)
    if (b) b->FreeTexture();
  BackgroundTable_Free();
}

// The old table is dropped at once and the new one is built in locals, so a failure at any entry
// leaves the table empty, never half loaded.
bool Background_LoadChunk(const uint8_t* body, uint32_t size, const uint8_t* image, uint32_t imageSize) {
  BackgroundTable_Free();
  ByteReader r(body, size, image, imageSize);
  uint32_t n = r.Count(4);
  if (!r.Ok()) return false;
  std::vector<std::unique_ptr<CBackground>> table(n);
  std::vector<std::string> names(n);
  ByteReader file(image, imageSize);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t entry = r.U32();
    if (!r.Ok()) return false;
    // A zero offset keeps its slot as null: offsets A, 0, B give indices 0 and 2.
    if (entry == 0) continue;
    ByteReader e = file.At(entry, 4);
    const char* name = e.Text();
    auto b = std::make_unique<CBackground>();
    if (!e.Ok() || name == nullptr || !b->Load(image, imageSize, entry)) return false;
    names[i] = name;
    table[i] = std::move(b);
  }
  g_backgrounds = std::move(table);
  g_names = std::move(names);
  return true;
}
