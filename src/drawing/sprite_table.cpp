// The sprite table and the run-time sprite creators.
#include "drawing/sprite_table.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "base/base64.h"
#include "base/console.h"
#include "core/builtin_variables.h"
#include "core/instance.h"
#include "core/memory_manager.h"
#include "core/runner_state.h"
#include "drawing/draw_primitives.h"
#include "drawing/skeleton_instance.h"
#include "drawing/skeleton_sprite_data.h"
#include "drawing/sprite.h"
#include "gfx/surface.h"
#include "gfx/texture_load_manager.h"
#include "io/async_request.h"
#include "io/directory.h"
#include "io/load_save.h"
#include "rooms/room.h"

namespace {

// `sprites`, `names` and `rawSlots` are parallel and indexed by the sprite index. Deletion empties
// a slot without shifting the others, so an index held by a script keeps its meaning. The raw
// pointers own nothing and have to be refreshed whenever the owning slot changes.
struct SpriteTable {
  std::vector<std::unique_ptr<CSprite>> sprites;
  std::vector<std::unique_ptr<std::string>> names;  // null for an empty slot
  std::vector<void*> rawSlots;                      // sprites as the core's reference check sees them
  // Slots below this number came from the data file; the sprite_delete built-in refuses to delete
  // them.
  int32_t dataFileCount = 0;
  // Two sprites may share a name; the one mapped last is the one found.
  std::unordered_map<std::string, int32_t> byName;  // exact, case-sensitive
};

SpriteTable g_table;
// Null until Sprite_SetUrlFetcher is called, and until then StartUrlLoad fails.
SpriteUrlFetch g_fetch = nullptr;

// Has to follow each change of a slot's owning pointer, or the core's check would see a stale
// address. The array is only ever grown here; DropLastSlot does the shrinking.
void SyncRaw(size_t slot) {
  if (g_table.rawSlots.size() < g_table.sprites.size()) g_table.rawSlots.resize(g_table.sprites.size(), nullptr);
  if (slot < g_table.sprites.size()) g_table.rawSlots[slot] = g_table.sprites[slot].get();
}

// Appends one slot with a new empty sprite named `name` (or "__newsprite<n>").
int32_t AppendSlot(const char* name) {
  // The size before the push is the index of the new slot.
  int32_t index = static_cast<int32_t>(g_table.sprites.size());
  char fallback[32];
  if (!name) {
    std::snprintf(fallback, sizeof fallback, "__newsprite%d", index);
    name = fallback;
  }
  g_table.names.push_back(std::make_unique<std::string>(name));
  g_table.sprites.push_back(std::make_unique<CSprite>());
  CSprite* s = g_table.sprites.back().get();
  s->m_index = index;
  // The sprite borrows the characters of the name. Names are held through unique_ptr, so the
  // string stays put when the vector grows and the pointer remains valid.
  s->m_name = g_table.names.back()->c_str();
  SyncRaw(size_t(index));
  return index;
}

// Takes back the last slot (a creation that failed); its index is reused.
void DropLastSlot() {
  // The three arrays shrink together to stay parallel. `byName` is not touched, so this is for a
  // slot whose name has not been mapped yet.
  g_table.sprites.pop_back();
  g_table.names.pop_back();
  g_table.rawSlots.resize(g_table.sprites.size());
}

// Gives a sprite the index and name of the slot it lives in, after a load or an Assign has
// rewritten its contents. The slot must be occupied; SpriteTable_Rebind is the entry that checks
// this.
void Rebind(int32_t index) {
  CSprite* s = g_table.sprites[size_t(index)].get();
  s->m_index = index;
  s->m_name = g_table.names[size_t(index)] ? g_table.names[size_t(index)]->c_str() : nullptr;
}

// A data-file vector sprite reads its shapes from the payload its entry
// points at; a damaged payload leaves it without shapes (nothing drawn).
void ReadVectorPayload(CSprite* s) {
  const SpritePayloadRecord& p = s->m_vectorPayload;
  // Sprites without a payload record, bitmaps among them, need no further reading.
  if (!p.data) return;
  if (s->m_type == SPRITE_SWF)
    s->ReadSwfData(p.data, p.available, s->m_xorigin, s->m_yorigin);
  else if (s->m_type == SPRITE_SVG)
    s->ReadSvgData(p.data, p.available, s->m_xorigin, s->m_yorigin, p.word);
}

bool IsUrl(const char* name) { return std::strncmp(name, "http://", 7) == 0 || std::strncmp(name, "https://", 8) == 0; }

bool EqualsNoCase(const std::string& a, const char* b) {
  // Equal lengths are established first, which keeps b[i] within its string in the loop.
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The bytes of a name: a data URI's payload, or the file from the save area
// and then the bundle. False when nothing was found.
bool ReadSource(const char* name, std::vector<uint8_t>* out) {
  // A data URI is decoded directly and is never looked up as a file.
  if (std::strncmp(name, "data:", 5) == 0) return Sprite_DecodeDataUri(name, out);
  uint8_t* data = nullptr;
  int32_t size = 0;
  if (LoadSave_SaveFileExists(name))
    data = LoadSave_ReadSaveFile(name, &size);
  else if (LoadSave_BundleFileExists(name))
    data = LoadSave_ReadBundleFile(name, &size);
  else
    return false;
  if (!data) {
    out->clear();
    return true;  // found but unreadable: the load fails
  }
  // The bytes are copied out because the loaded buffer is the caller's to free.
  out->assign(data, data + size);
  MEM_FREE(data);
  return true;
}

// A skeleton pair (name.json, name.atlas) and its page images: a skeletal
// sprite as big as the setup pose's box. False (the reason logged) when the
// texts are missing or do not read.
bool LoadSkeletonSource(CSprite* sprite, const char* name, int xorigin, int yorigin) {
  // The data is owned here until the read succeeds. On failure it is destroyed and the sprite is
  // left untouched; on success ownership moves to the sprite.
  auto data = std::make_unique<CSkeletonSpriteData>();
  if (!data->LoadFromFile(name)) return false;
  Sprite_AdoptSkeleton(sprite, std::move(data), xorigin, yorigin);
  return true;
}

// Fills `sprite` from the source's bytes: SWF vector files (".yys") through
// the vector reader, skeletons (".json") through the skeleton reader, other
// files as encoded images.
bool LoadSource(CSprite* sprite, const char* name, const std::vector<uint8_t>& bytes, int frames, bool collisionBit,
                bool removeBackground, bool smooth, int xorigin, int yorigin) {
  // A data URI has no file extension to test and is taken as an encoded image.
  if (std::strncmp(name, "data:", 5) != 0) {
    std::string ext = File_GetExtension(name);
    // This reader and the skeleton reader below take the name and ignore `bytes`, so the test for
    // empty bytes applies to images alone. Extensions match in any letter case.
    if (EqualsNoCase(ext, ".yys")) return sprite->LoadVectorFile(name, xorigin, yorigin);
    if (EqualsNoCase(ext, ".json")) return LoadSkeletonSource(sprite, name, xorigin, yorigin);
  }
  if (bytes.empty()) return false;
  return sprite->LoadFromImageData(bytes.data(), static_cast<int32_t>(bytes.size()), frames,
                                   collisionBit ? COLLISION_PRECISE : COLLISION_RECTANGLE, removeBackground, smooth,
                                   xorigin, yorigin, !removeBackground);
}

bool StartUrlLoad(const char* url, int32_t index, int frames, bool collisionBit, bool removeBackground, bool smooth,
                  int xorigin, int yorigin) {
  // Without a fetcher nothing is started; Sprite_Add then drops the slot it had just appended.
  if (!g_fetch) return false;
  auto record = std::make_unique<SpriteUrlRecord>();
  record->spriteIndex = index;
  record->frames = frames;
  record->xorigin = xorigin;
  record->yorigin = yorigin;
  // Packs the three switches as bits 1, 2 and 4, which Sprite_AddUrlCompletion unpacks. Background
  // removal and smoothing without the collision bit give 2 + 4 = 6.
  record->flags = (collisionBit ? 1u : 0u) | (removeBackground ? 2u : 0u) | (smooth ? 4u : 0u);
  return g_fetch(url, std::move(record));
}

// Gives -1 for anything but a hex digit, the terminating zero included. Sprite_DecodeDataUri
// relies on that to stop at the end of its text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int32_t SpriteTable_AppendSlot(const char* name) { return AppendSlot(name); }
void SpriteTable_DropLastSlot() { DropLastSlot(); }
// Mapping is separate from appending, so that a creation that fails can drop its slot before any
// name leads to it.
void SpriteTable_MapName(int32_t index) {
  if (index >= 0 && size_t(index) < g_table.names.size() && g_table.names[size_t(index)])
    g_table.byName[*g_table.names[size_t(index)]] = index;
}

// ---------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------

CSprite* Sprite_Get(int32_t index) {
  // A null result stands for an index out of range as well as for a deleted sprite.
  if (index < 0 || size_t(index) >= g_table.sprites.size()) return nullptr;
  return g_table.sprites[size_t(index)].get();
}

bool Sprite_Exists(int32_t index) { return Sprite_Get(index) != nullptr; }

int32_t Sprite_Find(const char* name) {
  if (!name) return -1;
  auto it = g_table.byName.find(name);
  return it == g_table.byName.end() ? -1 : it->second;
}

// The returned characters belong to the table and last only until the slot's name is reset or the
// table is emptied.
const char* Sprite_GetName(int32_t index) {
  if (!Sprite_Exists(index) || !g_table.names[size_t(index)]) return "<undefined>";
  return g_table.names[size_t(index)]->c_str();
}

// Counts slots, empty ones included, so it is the bound for indices. Sprite_CountLive gives the
// number of sprites.
int32_t Sprite_Count() { return static_cast<int32_t>(g_table.sprites.size()); }
int32_t Sprite_DataFileCount() { return g_table.dataFileCount; }

int32_t Sprite_CountLive() {
  int32_t n = 0;
  for (auto& s : g_table.sprites) n += s ? 1 : 0;
  return n;
}

void Sprite_ListIndices(std::vector<int32_t>* out) {
  // Appends in ascending order and does not clear what `out` already holds.
  for (size_t i = 0; i < g_table.sprites.size(); i++)
    if (g_table.sprites[i]) out->push_back(static_cast<int32_t>(i));
}

// ---------------------------------------------------------------------------
// Creation and deletion
// ---------------------------------------------------------------------------

int32_t Sprite_CreateNew(const char* name) {
  int32_t index = AppendSlot(name);
  // A name already in use now leads to the new sprite, and the older one stays reachable by index.
  g_table.byName[*g_table.names[size_t(index)]] = index;
  return index;
}

int32_t Sprite_Add(const char* name, int frames, bool collisionBit, bool removeBackground, bool smooth, int xorigin,
                   int yorigin) {
  if (!name) return -1;
  // The slot comes first because the loaders write into a sprite that already exists; the failing
  // paths below give it back.
  int32_t index = AppendSlot(nullptr);
  if (IsUrl(name)) {
    // The slot stays an empty sprite until the download completes.
    if (!StartUrlLoad(name, index, frames, collisionBit, removeBackground, smooth, xorigin, yorigin)) {
      DropLastSlot();
      return -1;
    }
  } else {
    std::vector<uint8_t> bytes;
    // The source is read before it is decoded, and either failure removes the slot again.
    if (!ReadSource(name, &bytes) ||
        !LoadSource(Sprite_Get(index), name, bytes, frames, collisionBit, removeBackground, smooth, xorigin,
                    yorigin)) {
      DropLastSlot();
      return -1;
    }
    Rebind(index);
  }
  // Mapped only once the load has succeeded or been started, so no name is left pointing at a
  // dropped index.
  g_table.byName[*g_table.names[size_t(index)]] = index;
  return index;
}

int32_t Sprite_AddUrlCompletion(const char* url, int32_t httpStatus, const uint8_t* body, int32_t size,
                                const SpriteUrlRecord& record, int32_t* map) {
  AsyncMapPair pairs[4];
  pairs[0].key = "filename";
  pairs[0].isText = true;
  pairs[0].text = url ? url : "";
  pairs[1].key = "id";
  pairs[1].number = record.spriteIndex;
  pairs[2].key = "http_status";
  pairs[2].number = httpStatus;
  pairs[3].key = "status";
  // Only a 200 reply with a body delivered an image: an error page has a body too.
  const bool delivered = httpStatus == 200 && body && size > 0;
  // The status tells of delivery, not of decoding. A 200 reply whose body is no readable image
  // still reports 0, and the decoding failure shows only in the log.
  pairs[3].number = delivered ? 0 : -1;
  // The event maps are made through the asynchronous layer's hooks, which
  // destroy them after the event.
  if (map) *map = AsyncMap_Create(pairs, 4);
  // The sprite may have been deleted while the download ran. The event map has been made by then,
  // and only the decoding is skipped.
  CSprite* sprite = Sprite_Get(record.spriteIndex);
  if (delivered && sprite) {
    bool removeBackground = (record.flags & 2) != 0;
    if (!sprite->LoadFromImageData(body, size, record.frames,
                                   (record.flags & 1) ? COLLISION_PRECISE : COLLISION_RECTANGLE, removeBackground,
                                   (record.flags & 4) != 0, record.xorigin, record.yorigin, !removeBackground))
      g_pReleaseConsole->Output("Failed to decode data in Sprite_Add %s\n", url ? url : "");
    Rebind(record.spriteIndex);
    // The image may have another size than the empty sprite had, so instances already using it
    // need their boxes worked out again.
    Sprite_InvalidateInstances(record.spriteIndex);
  }
  return 60;
}

void SpriteTable_Rebind(int32_t index) {
  if (index >= 0 && size_t(index) < g_table.sprites.size() && g_table.sprites[size_t(index)]) Rebind(index);
}

void Sprite_InvalidateInstances(int32_t sprite) {
  CRoom* room = Room_CurrentRoom();
  if (room == nullptr) return;
  auto mark = [sprite](CInstance* i) {
    for (; i != nullptr; i = i->roomNext) {
      // A mask set on the instance takes the place of its sprite for collisions. With mask_index 7
      // and sprite_index 3, the instance is marked when sprite 7 changes and not when 3 does.
      const int32_t collision = i->mask_index >= 0 ? i->mask_index : i->sprite_index;
      if (collision != sprite) continue;
      i->instFlags |= kInstFlagBBoxDirty;
      i->MarkMoved();
    }
  };
  mark(room->firstActive);
  // Deactivated instances are marked too, or they would come back with a box from before the
  // change.
  mark(room->firstDeactivated);
}

bool Sprite_Replace(int32_t index, const char* name, int frames, bool collisionBit, bool removeBackground,
                    bool smooth, int xorigin, int yorigin) {
  if (!name || index < 0 || size_t(index) >= g_table.sprites.size()) return false;
  // A deleted slot within the table may be refilled, and then needs a new sprite and a refreshed
  // raw pointer.
  auto ensureSprite = [&] {
    if (!g_table.sprites[size_t(index)]) {
      g_table.sprites[size_t(index)] = std::make_unique<CSprite>();
      SyncRaw(size_t(index));
    }
  };
  if (IsUrl(name)) {
    ensureSprite();
    StartUrlLoad(name, index, frames, collisionBit, removeBackground, smooth, xorigin, yorigin);
    // The new image is not there yet, so false is returned even when the download was started. The
    // sprite keeps its present contents until the completion arrives.
    return false;
  }
  std::vector<uint8_t> bytes;
  // A source that is not found leaves the slot as it was; only after this point can the sprite
  // change.
  if (!ReadSource(name, &bytes)) return false;
  ensureSprite();
  // Deletion also discards the name, so a refilled slot gets a generated one.
  if (!g_table.names[size_t(index)]) {
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "__newsprite%d", index);
    g_table.names[size_t(index)] = std::make_unique<std::string>(fallback);
  }
  bool ok = LoadSource(Sprite_Get(index), name, bytes, frames, collisionBit, removeBackground, smooth, xorigin,
                       yorigin);
  Rebind(index);
  // Runs for a failed load too, since the slot now holds a sprite and a name either way.
  g_table.byName[*g_table.names[size_t(index)]] = index;
  return ok;
}

int32_t Sprite_Duplicate(int32_t index) {
  CSprite* source = Sprite_Get(index);
  if (!source) return -1;
  // This may grow the table, but sprites are separate heap objects, so growth does not move them.
  int32_t copy = Sprite_CreateNew(nullptr);
  Sprite_Get(copy)->Assign(*Sprite_Get(index));
  Sprite_DuplicateOwnFrames(Sprite_Get(copy));
  // Assign has copied from the source; this makes certain the copy carries its own index and name.
  Rebind(copy);
  return copy;
}

int32_t Sprite_MakePlaceholder(int32_t index) {
  constexpr int kSize = 64;
  constexpr int kFormatRGBA8 = 6;
  const int32_t surface = GR_Surface_Create(kSize, kSize, -1, kFormatRGBA8);
  if (surface < 0) return -1;
  // The surface already exists at this point, so the failing path has to free it.
  if (!GR_Surface_SetTarget(0, surface, -1)) {
    GR_Surface_Free(surface, true);
    return -1;
  }
  // Centre (32, 32) and radius 32 make the circle just fill the 64 by 64 surface.
  GR_Draw_Circle(kSize / 2.0f, kSize / 2.0f, kSize / 2.0f, false);
  TBitmap bitmap;
  bitmap.width = bitmap.height = kSize;
  bitmap.pixels = GR_Surface_Screenshot_Part(surface, 0, 0, kSize, kSize);
  if (CSprite* sprite = Sprite_Get(index); sprite && !bitmap.pixels.empty()) {
    sprite->LoadFromBitmap(bitmap, COLLISION_PRECISE, true, true, false, 0, 0, true);
    Rebind(index);
  }
  // The target is reset before its surface is freed, so drawing is never left aimed at a freed
  // surface. Both steps run even when no sprite was filled.
  GR_Surface_ResetTarget();
  GR_Surface_Free(surface, true);
  return index;
}

bool Sprite_Assign(int32_t destination, int32_t source) {
  CSprite* src = Sprite_Get(source);
  // Gathers the cases in which nothing is copied. A live sprite assigned to itself returns true; a
  // missing source or a destination outside the table returns false.
  if (!src || destination < 0 || size_t(destination) >= g_table.sprites.size() || destination == source)
    return src != nullptr && destination == source;
  // The destination may be an empty slot, which gets a sprite to copy into.
  if (!g_table.sprites[size_t(destination)]) {
    g_table.sprites[size_t(destination)] = std::make_unique<CSprite>();
    SyncRaw(size_t(destination));
  }
  g_table.sprites[size_t(destination)]->Assign(*src);
  Rebind(destination);
  return true;
}

bool Sprite_Delete(int32_t index) {
  if (!Sprite_Exists(index)) return false;
  // A load still under way for this slot reports the deletion instead.
  TextureLoadManager::CancelImageRequests(index);
  // The slot stays in the table as an empty one, so later indices do not move. The raw pointer is
  // cleared at once because it would otherwise point at freed memory.
  g_table.sprites[size_t(index)].reset();
  SyncRaw(size_t(index));
  if (auto& name = g_table.names[size_t(index)]) {
    auto it = g_table.byName.find(*name);
    // The map entry is removed only if it leads here. If sprites 3 and 8 share a name and 8 was
    // mapped last, deleting 3 leaves the name leading to 8.
    if (it != g_table.byName.end() && it->second == index) g_table.byName.erase(it);
    name.reset();
  }
  return true;
}

// ---------------------------------------------------------------------------
// Life of the table
// ---------------------------------------------------------------------------

bool Sprite_Load(const ChunkView& chunk) {
  ByteReader r = chunk.Reader();
  uint32_t n = r.Count(4);
  // The count is checked before the reset, so a chunk that fails this early leaves the present
  // table intact.
  if (!r.Ok()) return false;
  Sprite_Reset();
  g_table.sprites.resize(n);
  g_table.names.resize(n);
  g_table.dataFileCount = static_cast<int32_t>(n);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t offset = r.U32();
    // An offset of zero marks an empty slot. It keeps its place, so the entries after it keep
    // their indices.
    if (offset == 0) continue;
    auto sprite = std::make_unique<CSprite>();
    if (!sprite->LoadFromChunk(chunk.image, chunk.imageSize, offset)) return false;
    ByteReader names(chunk.image, chunk.imageSize);
    const char* name = names.At(offset, 4).Text(false);
    if (!names.Ok() || !name) return false;
    g_table.names[i] = std::make_unique<std::string>(name);
    g_table.byName[name] = static_cast<int32_t>(i);
    g_table.sprites[i] = std::move(sprite);
    Rebind(static_cast<int32_t>(i));
    // Follows LoadFromChunk, which has to supply the type, the origin and the payload record used
    // here.
    ReadVectorPayload(g_table.sprites[i].get());
  }
  // The raw pointers are filled in one pass, once the sprites are in their final slots.
  g_table.rawSlots.assign(n, nullptr);
  for (uint32_t i = 0; i < n; i++) SyncRaw(i);
  return r.Ok();
}

void Sprite_Reset() {
  // Pending loads name slots of the table being emptied; none may fill a
  // sprite of the next data file that takes the same index.
  TextureLoadManager::CancelImageRequests(-1);
  // Sprites go before the names, because their m_name points into the name strings.
  g_table.sprites.clear();
  g_table.names.clear();
  g_table.rawSlots.clear();
  g_table.byName.clear();
  g_table.dataFileCount = 0;
}

void Sprite_InitTextures() {
  for (auto& s : g_table.sprites) {
    // Sprites without bitmaps of their own have nothing to make a texture from.
    if (!s || s->m_bitmaps.empty()) continue;
    s->CreateTextures(false, false);
    // Runs after the textures are made, since a TPE leads to a texture.
    s->CreateTPEs();
  }
}

void Sprite_FreeAll() {
  for (auto& s : g_table.sprites)
    if (s) s->FreeTextures();
  Sprite_Reset();
}

// ---------------------------------------------------------------------------
// URLs and data URIs
// ---------------------------------------------------------------------------

void Sprite_SetUrlFetcher(SpriteUrlFetch fetch) { g_fetch = fetch; }

bool Sprite_DecodeDataUri(const char* uri, std::vector<uint8_t>* out) {
  // Cleared first, so a refused URI leaves no old bytes with the caller.
  out->clear();
  if (!uri || std::strncmp(uri, "data:", 5) != 0) return false;
  const char* comma = std::strchr(uri + 5, ',');
  if (!comma) return false;
  std::string header(uri + 5, comma);
  const char* payload = comma + 1;
  // The marker must end the header, in lower case, as in "image/png;base64". Other payloads are
  // read as percent-encoded text.
  bool base64 = header.size() >= 7 && header.compare(header.size() - 7, 7, ";base64") == 0;
  if (base64) {
    int64_t bytes = Base64_DecodedSize(payload);
    if (bytes <= 0) return false;
    out->resize(size_t(bytes));
    int64_t written = Base64_DecodeTo(payload, out->data(), bytes, false);
    // The buffer is sized by the estimate and then cut to what was really decoded; a negative
    // result leaves it empty, which counts as failure.
    out->resize(size_t(written > 0 ? written : 0));
    return !out->empty();
  }
  for (const char* p = payload; *p; p++) {
    int hi, lo;
    // The second digit is looked at only if the first is valid, so a "%" at the end of the text
    // does not read past the terminator. "%4A" gives 4 * 16 + 10 = 74. A "%" without two hex
    // digits is kept as it stands.
    if (*p == '%' && (hi = HexValue(p[1])) >= 0 && (lo = HexValue(p[2])) >= 0) {
      out->push_back(static_cast<uint8_t>(hi * 16 + lo));
      p += 2;
    } else {
      out->push_back(static_cast<uint8_t>(*p));
    }
  }
  return !out->empty();
}

// ---------------------------------------------------------------------------
// Hooks of the core's built-in variables
// ---------------------------------------------------------------------------

namespace {

// The pointer leads into the vector's storage and holds only until a slot is appended or the table
// is reset, so it belongs with the size fetched by the same call.
void* const* SpriteTableHook(int32_t* size) {
  *size = static_cast<int32_t>(g_table.rawSlots.size());
  return g_table.rawSlots.data();
}

bool SpriteInfoHook(CInstance*, int32_t index, BuiltinSpriteInfo* out) {
  CSprite* s = Sprite_Get(index);
  // On false, `out` has not been written.
  if (!s) return false;
  out->width = float(s->m_width);
  out->height = float(s->m_height);
  out->xorigin = float(s->m_xorigin);
  out->yorigin = float(s->m_yorigin);
  out->frameCount = float(s->m_numFrames);
  return true;
}

}  // namespace

void Sprite_Install() {
  TextureLoadSpriteHooks loads;
  loads.spriteExists = Sprite_Exists;
  loads.buildSprite = [](int32_t index, ImageLoadRequest* request) {
    // The sprite may have been deleted while the request was under way, so it is looked up again
    // by index.
    CSprite* s = Sprite_Get(index);
    return s != nullptr && s->BuildFromImageRequest(request);
  };
  loads.firstFrameTexture = [](int32_t index) -> int32_t {
    const CSprite* s = Sprite_Get(index);
    if (s == nullptr) return -1;
    // A non-empty TPE list decides alone: if its first entry is null the result is -1, without a
    // look at m_textures.
    if (!s->m_tpes.empty()) return s->m_tpes[0] != nullptr ? TPE_Texture(s->m_tpes[0]) : -1;
    return s->m_textures.empty() ? -1 : s->m_textures[0];
  };
  TextureLoadManager::SetSpriteHooks(loads);
  // The current hooks are fetched, two are replaced and the set is written back, so hooks
  // installed by others are kept.
  BuiltinVariableHooks hooks = Variable_BuiltIn_Hooks();
  hooks.spriteTable = SpriteTableHook;
  hooks.spriteInfo = SpriteInfoHook;
  Variable_BuiltIn_SetHooks(hooks);
}
