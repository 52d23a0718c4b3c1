// Texture groups (TGIN) and embedded images (EMBI).
#include "gfx/texture_group.h"

#include <strings.h>

#include <cstring>

#include "base/mutex.h"
#include "core/error.h"
#include "corelib/buffer_table.h"
#include "gfx/gpu_texture.h"
#include "gfx/texture_load_manager.h"
#include "gfx/vertex_batch.h"

namespace {

std::vector<TextureGroupInfo> g_groups;
// Groups in use, and the ids a new run-time group takes: entries from
// g_live up are free ids (the last freed on top). Made when the table first
// grows past the data file's groups.
int32_t g_live = 0;
std::vector<int32_t> g_freeIds;
void (*g_deleteAssets)(const TextureGroupInfo&) = nullptr;

// Slots a full table grows by.
constexpr int32_t kTextureGroupGrowth = 5;
std::vector<EmbeddedImage> g_images;
const EmbeddedImage* g_fallback = nullptr;

// Highest version of the group chunk this reader knows.
constexpr int32_t kTextureGroupVersion = 1;
// The only version of the embedded-image chunk.
constexpr int32_t kEmbeddedImageVersion = 1;

// A list at an absolute offset: count, then count 32-bit values. An offset of
// 0 is an empty list.
bool ReadList(ByteReader& file, uint32_t offset, std::vector<int32_t>* out) {
  out->clear();
  if (offset == 0) return true;
  ByteReader list = file.At(offset);
  uint32_t n = list.Count(4);
  if (!list.Ok()) return false;
  out->reserve(n);
  for (uint32_t i = 0; i < n; i++) out->push_back(list.S32());
  return list.Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// Groups
// ---------------------------------------------------------------------------

bool TextureGroup_LoadChunk(const ChunkView& chunk) {
  TextureGroup_Reset();
  ByteReader r = chunk.Reader();
  int32_t version = r.S32();
  if (!r.Ok()) return false;
  if (version > kTextureGroupVersion) return true;
  uint32_t n = r.Count(4);
  if (!r.Ok()) return false;
  std::vector<TextureGroupInfo> groups(n);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t offset = r.U32();
    ByteReader g = r.At(offset, 32);
    TextureGroupInfo& info = groups[i];
    info.name = g.Text(false);
    info.directory = g.Text();
    info.extension = g.Text();
    info.loadType = g.S32();
    uint32_t lists[4];
    for (uint32_t& l : lists) l = g.U32();
    if (!r.Ok() || !g.Ok()) return false;
    if (!ReadList(r, lists[0], &info.textures) || !ReadList(r, lists[1], &info.sprites) ||
        !ReadList(r, lists[2], &info.fonts) || !ReadList(r, lists[3], &info.tilesets))
      return false;
    info.inUse = true;
    info.loaded = info.loadType == kTextureGroupDefault;
  }
  g_groups = std::move(groups);
  g_live = int32_t(n);
  return true;
}

void TextureGroup_Reset() {
  g_groups.clear();
  g_freeIds.clear();
  g_live = 0;
}

void TextureGroup_RemapTextures(const int32_t* pageToTexture, int32_t pageCount) {
  if (!pageToTexture) return;
  for (TextureGroupInfo& g : g_groups) {
    if (!g.inUse) continue;
    for (int32_t& t : g.textures)
      if (t >= 0 && t < pageCount) t = pageToTexture[t];
  }
}

void TextureGroup_AssignTextures() {
  for (size_t i = 0; i < g_groups.size(); i++) {
    const TextureGroupInfo& g = g_groups[i];
    if (!g.inUse) continue;
    const bool onDemand = g.name && std::strncmp(g.name, kTextureGroupOnDemandPrefix, 6) == 0;
    for (int32_t t : g.textures) {
      if (t < 0 || t >= GR_Texture_Count()) continue;
      if (TextureEntry* e = GR_Texture_Exists(t)) {
        e->group = int32_t(i);  // a texture listed twice keeps the later group
        e->onDemand = onDemand;
      }
    }
  }
}

int32_t TextureGroup_Count() { return int32_t(g_groups.size()); }

TextureGroupInfo* TextureGroup_Get(int32_t index) {
  if (index < 0 || size_t(index) >= g_groups.size()) return nullptr;
  return &g_groups[size_t(index)];
}

TextureGroupInfo* TextureGroup_FindByName(const char* name, int32_t* index) {
  if (!name) return nullptr;
  for (size_t i = 0; i < g_groups.size(); i++) {
    TextureGroupInfo& g = g_groups[i];
    if (g.inUse && g.name && strcasecmp(g.name, name) == 0) {
      if (index) *index = int32_t(i);
      return &g;
    }
  }
  return nullptr;
}

TextureGroupInfo* TextureGroup_FindByTexture(int32_t texture) {
  for (TextureGroupInfo& g : g_groups) {
    if (!g.inUse) continue;
    for (int32_t t : g.textures)
      if (t == texture) return &g;
  }
  return nullptr;
}

int32_t TextureGroup_GetStatus(int32_t index) {
  const TextureGroupInfo* g = TextureGroup_Get(index);
  if (!g || !g->inUse) return kGroupStatusUnknown;
  if (g->fetched) return kGroupStatusFetched;
  bool pending = false;
  {
    MutexGuard lock(TextureLoadManager::Lock());
    pending = TextureLoadManager::FindGroupRequest(index, false) >= 0;
  }
  if (pending) return g->loaded ? kGroupStatusLoaded : kGroupStatusLoading;
  return g->loaded ? kGroupStatusLoaded : kGroupStatusUnloaded;
}

void TextureGroup_UpdateLoadedFlags(int32_t index) {
  TextureGroupInfo* g = TextureGroup_Get(index);
  if (!g || !g->inUse) return;
  g->loaded = g->fetched = true;
  g->failed = false;
  for (int32_t t : g->textures) {
    TextureEntry* e = t >= 0 && t < GR_Texture_Count() ? GR_Texture_Exists(t) : nullptr;
    if (!e || !e->inUse) {
      g->loaded = g->fetched = false;
      return;
    }
    if (e->loadError != 0) g->failed = true;
    if (!e->texture || e->placeholder) {
      g->loaded = g->fetched = false;
      return;
    }
    if (!(e->texture->flags & kTexResident)) g->fetched = false;
  }
}

// ---------------------------------------------------------------------------
// Groups added at run time
// ---------------------------------------------------------------------------

namespace {

// The buffer a group holds when it is still the one in its slot; the table's
// lock is held by the caller.
IBuffer* HeldBuffer(const TextureGroupBuffer& b) {
  if (b.index < 0 || !b.buffer) return nullptr;
  return Buffer_Get(b.index) == b.buffer ? b.buffer : nullptr;
}

}  // namespace

int32_t TextureGroup_LiveCount() { return g_live; }

TextureGroupInfo* TextureGroup_Alloc(int32_t* id) {
  MutexGuard lock(TextureLoadManager::Lock());
  if (g_live >= int32_t(g_groups.size())) {
    const size_t capacity = g_groups.size() + kTextureGroupGrowth;
    g_groups.resize(capacity);
    g_freeIds.resize(capacity);
    for (size_t i = size_t(g_live); i < capacity; i++) g_freeIds[i] = int32_t(i);
  }
  int32_t slot = g_freeIds[size_t(g_live)];
  if (slot < 0 || size_t(slot) >= g_groups.size() || g_groups[size_t(slot)].inUse) {
    DebugConsole_Output("Trying to reuse texture group ID %d which is still in use!\n", slot);
    // The live count says a slot is free: take the first one rather than
    // overwrite a group in use.
    slot = -1;
    for (size_t i = 0; i < g_groups.size() && slot < 0; i++)
      if (!g_groups[i].inUse) slot = int32_t(i);
    if (slot < 0) return nullptr;
  }
  g_live++;
  TextureGroupInfo& g = g_groups[size_t(slot)];
  g = TextureGroupInfo();
  g.inUse = true;
  if (id) *id = slot;
  return &g;
}

void TextureGroup_SetName(TextureGroupInfo* group, const char* name) {
  if (!group) return;
  const size_t n = name ? std::strlen(name) : 0;
  group->ownedName.reset(new char[n + 1]);
  if (n) std::memcpy(group->ownedName.get(), name, n);
  group->ownedName[n] = 0;
  group->name = group->ownedName.get();
}

void TextureGroup_SetAssetDeleter(void (*deleteAssets)(const TextureGroupInfo& group)) {
  g_deleteAssets = deleteAssets;
}

bool TextureGroup_Delete(int32_t index) {
  TextureGroupInfo* g = TextureGroup_Get(index);
  if (!g || !g->inUse || g->loadType != kTextureGroupRunTime) return false;
  TextureLoadManager::CancelGroupRequests(index, true);
  VertexBuilder_Flush();
  for (size_t k = 0; k < g->textures.size(); k++) {
    const int32_t t = g->textures[k];
    if (TextureEntry* e = GR_Texture_Exists(t)) {
      GR_Texture_Free(t);
      // A run-time page keeps its entry when only its image is freed (a
      // flush: its next use loads it again from its source). With the group
      // gone the entry goes too, or every add and delete would leave one
      // behind, still naming a slot the next group takes.
      if (e->inUse && (!e->texture || e->placeholder)) {
        e->pageNumber = -1;
        GR_Texture_Free(t);
      }
    }
    if (k < g->buffers.size()) {
      TextureGroupBuffer& b = g->buffers[k];
      Buffer_Lock();
      if (IBuffer* buffer = HeldBuffer(b)) {
        if (--buffer->m_userCount < 0) {
          DebugConsole_Output("Decrementing buffer ref count to less than zero\n");
          buffer->m_userCount = 0;
        }
      }
      Buffer_Unlock();
      b = TextureGroupBuffer();
    }
    if (k < g->files.size()) g->files[k].clear();
  }
  TextureGroup_UpdateLoadedFlags(index);
  MutexGuard lock(TextureLoadManager::Lock());
  // Pushed back on the free ids: the next group added takes this slot.
  if (g_live > 0) g_freeIds[size_t(--g_live)] = index;
  if (g_deleteAssets) g_deleteAssets(*g);
  // The deleter may add or delete groups; the table may have moved.
  g = TextureGroup_Get(index);
  *g = TextureGroupInfo();
  return true;
}

bool TextureGroup_RunTimeSource(int32_t texture, std::string* file, uint8_t** bytes, int32_t* size,
                                bool* isRunTime) {
  if (isRunTime) *isRunTime = false;
  if (bytes) *bytes = nullptr;
  if (size) *size = 0;
  if (file) file->clear();
  const TextureEntry* e = GR_Texture_Exists(texture);
  const TextureGroupInfo* g = e ? TextureGroup_Get(e->group) : nullptr;
  if (!g || !g->inUse || g->loadType != kTextureGroupRunTime) return false;
  if (isRunTime) *isRunTime = true;
  size_t k = 0;
  while (k < g->textures.size() && g->textures[k] != texture) k++;
  if (k == g->textures.size()) return false;  // not in its own group's list: no defined source
  if (k < g->files.size() && !g->files[k].empty()) {
    if (file) *file = g->files[k];
    return true;
  }
  if (k >= g->buffers.size()) return false;
  const std::vector<uint8_t>& page = g->buffers[k].bytes;
  if (page.empty() || page.size() > size_t(INT32_MAX) || !bytes) return false;
  *bytes = new uint8_t[page.size()];
  std::memcpy(*bytes, page.data(), page.size());
  if (size) *size = int32_t(page.size());
  return true;
}

bool TextureGroup_HoldBuffer(int32_t index, TextureGroupBuffer* out) {
  Buffer_Lock();
  IBuffer* buffer = Buffer_Get(index);
  if (buffer) {
    buffer->m_userCount++;
    out->index = index;
    out->buffer = buffer;
    if (buffer->m_data) out->bytes.assign(buffer->m_data, buffer->m_data + buffer->m_size);
  }
  Buffer_Unlock();
  return buffer != nullptr;
}

// ---------------------------------------------------------------------------
// Embedded images
// ---------------------------------------------------------------------------

bool EmbeddedImage_LoadChunk(const ChunkView& chunk) {
  EmbeddedImage_Reset();
  ByteReader r = chunk.Reader();
  int32_t version = r.S32();
  if (!r.Ok()) return false;
  if (version != kEmbeddedImageVersion) return true;
  uint32_t n = r.Count(8);
  if (!r.Ok()) return false;
  std::vector<EmbeddedImage> images(n);
  for (uint32_t i = 0; i < n; i++) {
    images[i].name = r.Text();
    uint32_t entry = r.U32();
    if (!r.Ok()) return false;
    if (entry != 0) {
      ByteReader tpe = r.At(entry, sizeof(TPE));
      if (!r.Ok() || !tpe.Ok()) return false;
      images[i].tpe = reinterpret_cast<TPE*>(chunk.image + entry);
    }
  }
  g_images = std::move(images);
  return true;
}

void EmbeddedImage_Reset() {
  g_images.clear();
  g_fallback = nullptr;
}

void EmbeddedImage_FindFallback() { g_fallback = EmbeddedImage_Find("fallbacktexture", true); }

const EmbeddedImage* EmbeddedImage_Fallback() { return g_fallback; }

const EmbeddedImage* EmbeddedImage_Find(const char* text, bool contains) {
  if (!text) return nullptr;
  for (const EmbeddedImage& image : g_images) {
    if (!image.name) continue;
    if (contains ? std::strstr(image.name, text) != nullptr : std::strcmp(image.name, text) == 0) return &image;
  }
  return nullptr;
}
