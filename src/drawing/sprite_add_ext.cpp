// sprite_add_ext: a sprite whose image arrives later. The call appends an
// empty slot and queues an image load request with the texture load manager;
// a download or file read fills the request's bytes, a decoder job cuts the
// pixels into trimmed frames, and the manager has the sprite built on the
// main thread and posts event 60. A ".json" name loads a skeleton pair
// instead: its two texts are read and parsed on a job, the manager reads
// (and with prefetch decodes) the atlas pages, and the main thread gives the
// pages their textures as it builds the skeletal sprite. Every completion
// finds its request by id under "TextureLoadMutex" and lets go of what it was
// given when the request is gone.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/mutex.h"
#include "core/memory_manager.h"
#include "drawing/skeleton_sprite_data.h"
#include "drawing/sprite.h"
#include "drawing/sprite_table.h"
#include "gfx/gpu_texture.h"
#include "gfx/image_decode.h"
#include "gfx/texture_load_manager.h"
#include "gfx/texture_table.h"
#include "io/directory.h"
#include "io/load_save.h"

namespace {

SpriteExtFetch g_extFetch = nullptr;

bool IsUrl(const char* name) { return std::strncmp(name, "http://", 7) == 0 || std::strncmp(name, "https://", 8) == 0; }

bool EndsWithNoCase(const char* text, const char* suffix) {
  size_t n = std::strlen(text), m = std::strlen(suffix);
  if (n < m) return false;
  for (size_t i = 0; i < m; i++)
    if (std::tolower(static_cast<unsigned char>(text[n - m + i])) != std::tolower(static_cast<unsigned char>(suffix[i])))
      return false;
  return true;
}

// A copy the request owns (the sprite's texture takes it over when built).
uint8_t* CopyBytes(const uint8_t* data, int32_t size) {
  if (!data || size <= 0) return nullptr;
  uint8_t* copy = new uint8_t[size_t(size)];
  std::memcpy(copy, data, size_t(size));
  return copy;
}

// Stores fetched bytes in the waiting request with this id and starts the
// frame decode; takes `copy` (freed when the request is gone or not waiting).
void StoreFetched(int32_t requestId, uint8_t* copy, int32_t size) {
  MutexGuard lock(TextureLoadManager::Lock());
  ImageLoadRequest* r = TextureLoadManager::FindImageRequest(requestId);
  if (!r || r->state != kImageWaiting) {
    delete[] copy;
    return;
  }
  if (r->spriteDeleted) {
    // Nothing to decode for: the build step reports the deletion.
    delete[] copy;
    r->state = kImageDecoded;
    return;
  }
  if (!copy) {
    r->state = kImageFetchFailed;
    return;
  }
  r->bytes = copy;
  r->byteCount = size;
  Sprite_AddExtDecode(r);
}

void FileRead(uint8_t* data, int32_t size, void* user) {
  Sprite_AddExtFileDone(data, size, static_cast<int32_t>(reinterpret_cast<intptr_t>(user)));
}

// Cuts a decoded strip into `count` frames of width / count pixels, each
// trimmed to its pixels whose alpha is not 0. A frame with none gets a 1 x 1
// area at its top-left corner and stays out of the bounds. Bounds: left and
// right relative to the frame's left edge, right and bottom the last covered
// pixel; all 0 when no frame shows anything.
void CutFrames(const uint8_t* rgba, int width, int height, int count, std::vector<TPE>* frames, int32_t bounds[4]) {
  frames->clear();
  bounds[0] = bounds[1] = bounds[2] = bounds[3] = 0;
  const int frameWidth = width / count;
  if (frameWidth < 1) return;  // no frame can be cut; the build refuses it
  struct Area {
    int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
  };
  std::vector<Area> areas(static_cast<size_t>(count));
  const int used = frameWidth * count;  // columns past this belong to no frame
  for (int y = 0; y < height; y++) {
    const uint8_t* row = rgba + size_t(y) * size_t(width) * 4;
    for (int x = 0; x < used; x++) {
      if (row[size_t(x) * 4 + 3] == 0) continue;
      Area& a = areas[size_t(x / frameWidth)];
      a.left = std::min(a.left, x);
      a.right = std::max(a.right, x);
      a.top = std::min(a.top, y);
      a.bottom = std::max(a.bottom, y);
    }
  }
  bool any = false;
  frames->resize(size_t(count));
  for (int i = 0; i < count; i++) {
    const Area& a = areas[size_t(i)];
    const int x0 = i * frameWidth;
    TPE& t = (*frames)[size_t(i)];
    t.ow = int16_t(frameWidth);
    t.oh = int16_t(height);
    t.tp = -1;
    if (a.right < 0) {
      t.x = int16_t(x0), t.y = 0, t.w = 1, t.h = 1;
      t.xoffset = 0, t.yoffset = 0, t.CropWidth = 1, t.CropHeight = 1;
      continue;
    }
    const int w = a.right - a.left + 1, h = a.bottom - a.top + 1;
    t.x = int16_t(a.left), t.y = int16_t(a.top), t.w = int16_t(w), t.h = int16_t(h);
    t.xoffset = int16_t(a.left - x0), t.yoffset = int16_t(a.top);
    t.CropWidth = int16_t(w), t.CropHeight = int16_t(h);
    const int left = a.left - x0, right = a.right - x0;
    if (!any) {
      bounds[0] = left, bounds[1] = right, bounds[2] = a.top, bounds[3] = a.bottom;
      any = true;
    } else {
      bounds[0] = std::min(bounds[0], left);
      bounds[1] = std::max(bounds[1], right);
      bounds[2] = std::min(bounds[2], a.top);
      bounds[3] = std::max(bounds[3], a.bottom);
    }
  }
}

// ---- skeletal sprites: a ".json" pair ----

bool IsSkeletonName(const char* name) { return std::strlen(name) >= 5 && EndsWithNoCase(name, ".json"); }

void FreeSkeletonData(void* data) { delete static_cast<CSkeletonSpriteData*>(data); }

// Reads both texts of the waiting request with this id and makes its
// skeleton data, on a job. The texts are taken out under the lock and the
// result put back under it; the request is found again by id, so a request
// that has gone meanwhile only costs the parse.
void SkeletonParseJob(void* user) {
  const int32_t id = static_cast<int32_t>(reinterpret_cast<intptr_t>(user));
  std::string atlas, json, folder, name;
  bool bothRead = false;
  {
    MutexGuard lock(TextureLoadManager::Lock());
    ImageLoadRequest* r = TextureLoadManager::FindImageRequest(id);
    if (!r || r->state != kImageWaiting || !r->skeleton) return;
    ImageSkeletonLoad* k = r->skeleton;
    bothRead = k->atlasRead && k->jsonRead;
    atlas.swap(k->atlasText);
    json.swap(k->jsonText);
    folder = k->folder;
    name = r->name;
  }
  auto data = std::make_unique<CSkeletonSpriteData>();
  std::vector<std::string> pages;
  bool ok = false;
  if (!bothRead) {
    g_pReleaseConsole->Output("sprite_add_ext() - %s needs both its .atlas and .json files\n", name.c_str());
  } else {
    ok = data->ReadTexts(atlas, json, folder, &pages);
  }
  MutexGuard lock(TextureLoadManager::Lock());
  ImageLoadRequest* r = TextureLoadManager::FindImageRequest(id);
  if (!r || r->state != kImageWaiting || !r->skeleton) return;
  if (!ok) {
    r->state = kImageFetchFailed;
    return;
  }
  ImageSkeletonLoad* k = r->skeleton;
  k->pages.resize(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) k->pages[i].path = std::move(pages[i]);
  k->data = data.release();
  k->freeData = FreeSkeletonData;
  r->state = kImageSkeletonPages;
}

// Stores one text of the pair (null: it could not be read) and, once both
// have come in, starts the parse.
void StoreSkeletonText(int32_t id, bool atlas, uint8_t* data, int32_t size) {
  bool parse = false;
  {
    MutexGuard lock(TextureLoadManager::Lock());
    ImageLoadRequest* r = TextureLoadManager::FindImageRequest(id);
    if (r && r->state == kImageWaiting && r->skeleton) {
      ImageSkeletonLoad* k = r->skeleton;
      if (data) {
        (atlas ? k->atlasText : k->jsonText).assign(reinterpret_cast<const char*>(data), size_t(std::max(size, 0)));
        (atlas ? k->atlasRead : k->jsonRead) = true;
      }
      parse = --k->pending == 0;
    }
  }
  if (data) MEM_FREE(data);
  if (parse) TextureLoadManager::RunJob(SkeletonParseJob, reinterpret_cast<void*>(intptr_t(id)));
}

void AtlasRead(uint8_t* data, int32_t size, void* user) {
  StoreSkeletonText(static_cast<int32_t>(reinterpret_cast<intptr_t>(user)), true, data, size);
}
void JsonRead(uint8_t* data, int32_t size, void* user) {
  StoreSkeletonText(static_cast<int32_t>(reinterpret_cast<intptr_t>(user)), false, data, size);
}

// A text of the pair: from the save area at once, else from the program's
// folder on a worker; a file in neither place counts as unreadable.
void ReadSkeletonText(int32_t id, const std::string& file, bool atlas) {
  const char* path = file.c_str();
  uint8_t* data = nullptr;
  int32_t size = 0;
  if (LoadSave_SaveFileExists(path)) {
    data = LoadSave_ReadSaveFile(path, &size);
  } else if (LoadSave_BundleFileExists(path)) {
    if (LoadSave_ReadBundleFileAsync(path, atlas ? AtlasRead : JsonRead, reinterpret_cast<void*>(intptr_t(id))))
      return;
    data = LoadSave_ReadBundleFile(path, &size);
  }
  StoreSkeletonText(id, atlas, data, size);
}

// Queues the load of a ".json" pair and its page images: the texts are read,
// parsed on a job, and the manager reads (and with prefetch decodes) the
// pages before the sprite is built from them on the main thread.
bool QueueSkeletonLoad(const char* name, int32_t sprite, int xorigin, int yorigin, bool prefetch) {
  auto* request = new ImageLoadRequest;
  ImageLoadRequest_Init(request, name, sprite, 1, xorigin, yorigin, prefetch);
  std::string folder, base;
  CSkeletonSpriteData::SplitPath(name, &folder, &base);
  request->skeleton = new ImageSkeletonLoad;
  request->skeleton->folder = folder;
  // Both texts and this call: the parse starts when the last of them is done.
  request->skeleton->pending = 3;
  TextureLoadManager::ProcessImageRequest(request, true);
  const int32_t id = request->id;  // the request may end on another thread from here on
  ReadSkeletonText(id, folder + base + ".atlas", true);
  ReadSkeletonText(id, folder + base + ".json", false);
  StoreSkeletonText(id, false, nullptr, 0);
  return true;
}

}  // namespace

bool Sprite_BuildSkeletonFromRequest(CSprite* sprite, ImageLoadRequest* request) {
  ImageSkeletonLoad* k = request->skeleton;
  if (!k || !k->data) return false;
  std::unique_ptr<CSkeletonSpriteData> data(static_cast<CSkeletonSpriteData*>(k->data));
  k->data = nullptr;
  for (size_t i = 0; i < k->pages.size(); ++i) {
    ImageSkeletonPage& page = k->pages[i];
    int texture = -1;
    if (page.bytes) {
      texture = GR_Texture_CreateFromBlob(page.bytes, page.byteCount);
      GPUTexture* gpu = GR_Texture_GetGPU(texture);
      if (!gpu) {
        g_pDebugConsole->Output("Skeleton page image %s could not be decoded\n", page.path.c_str());
        GR_Texture_Free(texture);
        texture = -1;
      } else {
        // The texture keeps the encoded image: it decodes it again whenever
        // its device objects are made.
        gpu->encodedOwned = true;
        page.bytes = nullptr;
        page.byteCount = 0;
        if (page.pixels) GR_D3D_PrefetchTextureData(gpu, page.pixels, page.width, page.height);
      }
    } else {
      g_pDebugConsole->Output("Skeleton page image %s could not be read\n", page.path.c_str());
    }
    Image_FreePixels(page.pixels);
    page.pixels = nullptr;
    data->SetPageTexture(static_cast<int>(i), texture);
  }
  Sprite_AdoptSkeleton(sprite, std::move(data), request->xorigin, request->yorigin);
  return true;
}

void Sprite_SetExtFetcher(SpriteExtFetch fetch) { g_extFetch = fetch; }

// ---------------------------------------------------------------------------
// The call
// ---------------------------------------------------------------------------

int32_t Sprite_AddExt(const char* name, int frames, int xorigin, int yorigin, bool prefetch) {
  if (!name) return -1;
  const int32_t index = SpriteTable_AppendSlot(nullptr);
  int32_t status = kImageStatusFetchFailed;
  if (IsUrl(name)) {
    auto* request = new ImageLoadRequest;
    ImageLoadRequest_Init(request, name, index, frames, xorigin, yorigin, prefetch);
    TextureLoadManager::ProcessImageRequest(request, true);
    if (g_extFetch && g_extFetch(name, request->id)) {
      SpriteTable_MapName(index);
      return index;
    }
    // No transfer started: nothing else knows the request.
    TextureLoadManager::RemoveImageRequest(request);
  } else {
    const bool inSave = LoadSave_SaveFileExists(name);
    const bool inBundle = !inSave && LoadSave_BundleFileExists(name);
    if (!inSave && !inBundle) {
      status = kImageStatusNoSprite;
    } else if (EndsWithNoCase(File_GetExtension(name).c_str(), ".yys")) {
      if (Sprite_Get(index)->LoadVectorFile(name, xorigin, yorigin)) {
        SpriteTable_MapName(index);
        return index;
      }
      status = kImageStatusFetchFailed;
    } else if (SpriteFile_QueueLoad(name, index, frames, xorigin, yorigin, prefetch, inBundle)) {
      SpriteTable_MapName(index);
      return index;
    }
  }
  TextureLoad_PostImageEvent(name, -1, 0, status);
  SpriteTable_DropLastSlot();
  return -1;
}

bool SpriteFile_QueueLoad(const char* name, int32_t sprite, int frames, int xorigin, int yorigin, bool prefetch,
                          bool fromBundle) {
  if (!name) return false;
  if (IsSkeletonName(name)) return QueueSkeletonLoad(name, sprite, xorigin, yorigin, prefetch);
  auto* request = new ImageLoadRequest;
  ImageLoadRequest_Init(request, name, sprite, frames, xorigin, yorigin, prefetch);
  TextureLoadManager::ProcessImageRequest(request, true);
  const int32_t id = request->id;
  if (fromBundle) {
    if (LoadSave_ReadBundleFileAsync(name, FileRead, reinterpret_cast<void*>(intptr_t(id)))) return true;
    TextureLoadManager::RemoveImageRequest(request);  // the read never started
    return false;
  }
  int32_t size = 0;
  uint8_t* data = LoadSave_ReadSaveFile(name, &size);
  Sprite_AddExtFileDone(data, size, id);
  return true;
}

// ---------------------------------------------------------------------------
// Completions
// ---------------------------------------------------------------------------

void Sprite_AddExtHttpDone(int32_t requestId, int32_t httpStatus, const uint8_t* body, int32_t size,
                           bool complete) {
  bool deleted = false;
  {
    MutexGuard lock(TextureLoadManager::Lock());
    ImageLoadRequest* r = TextureLoadManager::FindImageRequest(requestId);
    if (!r || r->state != kImageWaiting) return;
    r->httpStatus = httpStatus;
    deleted = r->spriteDeleted;
    // A body cut short is a failed download, whatever its status said.
    if (!deleted && (httpStatus != 200 || !body || size <= 0 || !complete || !Sprite_Exists(r->sprite))) {
      r->state = kImageFetchFailed;
      return;
    }
  }
  // Copied outside the lock; the request is found again to store it.
  StoreFetched(requestId, deleted ? nullptr : CopyBytes(body, size), size);
}

void Sprite_AddExtFileDone(uint8_t* data, int32_t size, int32_t requestId) {
  uint8_t* copy = CopyBytes(data, size);
  if (data) MEM_FREE(data);
  StoreFetched(requestId, copy, size);
}

void Sprite_AddExtDecode(ImageLoadRequest* request) {
  const uint8_t* b = request->bytes;
  const uint32_t n = request->byteCount > 0 ? uint32_t(request->byteCount) : 0;
  const uint64_t user = uint64_t(uint32_t(request->id));
  const char* kind = nullptr;
  bool started = false;
  // The decoders read the bytes while the request waits; a waiting request is
  // never freed, so they stay valid until the decoder reports back.
  if (n >= 4 && std::memcmp(b, "GIF8", 4) == 0) {
    kind = "GIF";
    started = Image_StartDecodeGIFJob(b, n, Sprite_AddExtDecoded, user, -1, false);
  } else if (n >= 4 && b[0] == 0x89 && std::memcmp(b + 1, "PNG", 3) == 0) {
    kind = "PNG";
    started = Image_StartDecodePNGJob(b, n, Sprite_AddExtDecoded, user, -1, false);
  } else if (n >= 4 && (std::memcmp(b, "fioq", 4) == 0 || std::memcmp(b, "2zoq", 4) == 0)) {
    kind = "QIOF";
    started = Image_StartDecodeQOIJob(b, n, Sprite_AddExtDecoded, user, -1, false);
  } else if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    kind = "JPEG";
    started = Image_StartDecodeJPEGJob(b, n, Sprite_AddExtDecoded, user, -1, false);
  }
  if (started) return;
  if (kind) g_pReleaseConsole->Output("sprite_add_ext() - couldn't decompress %s\n", kind);
  request->state = kImageDecodeFailed;
}

void Sprite_AddExtDecoded(uint8_t* pixels, int width, int height, uint64_t requestId) {
  const int32_t id = int32_t(uint32_t(requestId));
  int32_t count = 1;
  bool prefetch = false;
  {
    MutexGuard lock(TextureLoadManager::Lock());
    ImageLoadRequest* r = TextureLoadManager::FindImageRequest(id);
    if (r && r->state == kImageWaiting && (!pixels || width <= 0 || height <= 0)) r->state = kImageDecodeFailed;
    if (!r || r->state != kImageWaiting) {
      Image_FreePixels(pixels);
      return;
    }
    count = r->frameCount;
    prefetch = r->prefetch;
  }
  // The scan runs without the lock: the main thread may step other requests.
  std::vector<TPE> frames;
  int32_t bounds[4];
  CutFrames(pixels, width, height, count, &frames, bounds);
  MutexGuard lock(TextureLoadManager::Lock());
  ImageLoadRequest* r = TextureLoadManager::FindImageRequest(id);
  if (!r || r->state != kImageWaiting) {
    Image_FreePixels(pixels);
    return;
  }
  r->frames = std::move(frames);
  std::memcpy(r->bounds, bounds, sizeof bounds);
  r->width = width;
  r->height = height;
  if (prefetch) {
    r->pixels = pixels;
  } else {
    Image_FreePixels(pixels);
  }
  r->state = kImageDecoded;
}
