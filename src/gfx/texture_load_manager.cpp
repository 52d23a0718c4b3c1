// The texture load manager: texture, group and image load requests and their state machines.
#include "gfx/texture_load_manager.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/console.h"
#include "base/mutex.h"
#include "core/error.h"
#include "core/memory_manager.h"
#include "gfx/compressed_image.h"
#include "gfx/gpu_texture.h"
#include "gfx/image_decode.h"
#include "gfx/texture_group.h"
#include "gfx/vertex_batch.h"
#include "io/async_request.h"
#include "io/load_save.h"

namespace {

using JobSubmit = TextureLoadManager::JobSubmit;

// A doubly linked request list.
template <class R>
struct RequestList {
  R* head = nullptr;
  R* tail = nullptr;
  int32_t count = 0;
  void Append(R* r) {
    r->next = nullptr;
    r->previous = tail;
    if (tail) {
      tail->next = r;
    } else {
      head = r;
    }
    tail = r;
    ++count;
  }
  bool Has(const R* r) const {
    for (R* p = head; p; p = p->next)
      if (p == r) return true;
    return false;
  }
  void Unlink(R* r) {
    if (r->previous) {
      r->previous->next = r->next;
    } else {
      head = r->next;
    }
    if (r->next) {
      r->next->previous = r->previous;
    } else {
      tail = r->previous;
    }
    r->next = r->previous = nullptr;
    --count;
  }
};
using ImageList = RequestList<ImageLoadRequest>;

// One pending image-loaded event: posted only after the manager's lock is
// left, because posting takes the request list's lock, which HTTP completions
// hold while they take this one.
struct PendingEvent {
  std::string name;
  int32_t id, httpStatus, status;
};

ImageList g_images;                 // guarded by the lock
std::vector<PendingEvent> g_events;  // guarded by the lock
int32_t g_nextImageId = 0;           // guarded by the lock
RequestList<TextureLoadRequest> g_textures;  // guarded by the lock
RequestList<GroupLoadRequest> g_groupRequests;
int32_t g_nextTextureId = 0, g_nextGroupId = 0;
bool g_initialised = false;
TextureLoadSpriteHooks g_hooks;

// Lock depth of this thread through Guard; events go out when it returns to 0.
thread_local int t_depth = 0;

// How long a request run to its end on the calling thread sleeps between
// looks at a waiting state: short, since the other thread usually finishes
// within a frame, yet long enough not to spin a core.
constexpr auto kWaitStep = std::chrono::milliseconds(1);

void FlushEvents() {
  std::vector<PendingEvent> events;
  {
    MutexGuard lock(TextureLoadManager::Lock());
    events.swap(g_events);
  }
  for (const PendingEvent& e : events) TextureLoad_PostImageEvent(e.name.c_str(), e.id, e.httpStatus, e.status);
}

class Guard {
 public:
  Guard() { Acquire(); }
  ~Guard() {
    if (m_held) Release();
    if (t_depth == 0) FlushEvents();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  void Acquire() {
    TextureLoadManager::Lock()->Lock();
    ++t_depth;
    m_held = true;
  }
  void Release() {
    --t_depth;
    TextureLoadManager::Lock()->Unlock();
    m_held = false;
  }

 private:
  bool m_held = false;
};

void Append(ImageLoadRequest* r) { g_images.Append(r); }
bool Linked(const ImageLoadRequest* r) { return g_images.Has(r); }
void Unlink(ImageLoadRequest* r) { g_images.Unlink(r); }

int32_t NextId(int32_t& counter) {
  const int32_t id = counter;
  counter = id == INT32_MAX ? 0 : id + 1;
  return id;
}

void QueueEvent(const ImageLoadRequest* r, int32_t status) {
  g_events.push_back(PendingEvent{r->name, r->sprite, r->httpStatus, status});
}

bool IsWaiting(int32_t state) {
  return state == kImageWaiting || state == kImageSkeletonReading || state == kImageSkeletonDecoding;
}

// ---- skeletal sprites' pages (the lock is held) ----

std::atomic<JobSubmit> g_jobSubmit{nullptr};

// A page's completions carry the request id and the page index in one word.
uint64_t PageKey(int32_t id, size_t page) { return (uint64_t(uint32_t(id)) << 32) | uint64_t(uint32_t(page)); }
int32_t KeyId(uint64_t key) { return int32_t(uint32_t(key >> 32)); }
size_t KeyPage(uint64_t key) { return size_t(uint32_t(key)); }

// The request in `state` a page completion belongs to, or null (gone, moved
// on, or no such page).
ImageSkeletonPage* FindPage(uint64_t key, int32_t state, ImageLoadRequest** request) {
  ImageLoadRequest* r = TextureLoadManager::FindImageRequest(KeyId(key));
  if (!r || r->state != state || !r->skeleton || KeyPage(key) >= r->skeleton->pages.size()) return nullptr;
  *request = r;
  return &r->skeleton->pages[KeyPage(key)];
}

// Every page read: decode on jobs with prefetch, else build.
void PageReadDone(ImageLoadRequest* r) {
  if (--r->skeleton->pending == 0) r->state = r->prefetch ? kImageSkeletonDecode : kImageDecoded;
}

// The bytes a page keeps (a new[] block). The texture layer takes a "RAW "
// image as its header says and has no ASTC decoder, so both become a checked
// "RAW " image of RGBA pixels here; damaged ones keep nothing. Frees `data`.
struct PageBlock {
  uint8_t* bytes = nullptr;
  int32_t size = 0;
};
PageBlock PreparePage(uint8_t* data, int32_t size) {
  PageBlock out;
  if (data && size > 0) {
    const bool raw = size >= 4 && std::memcmp(data, "RAW ", 4) == 0;
    if (raw || ASTC_HasMagic(data, size_t(size))) {
      int w = 0, h = 0;
      if (uint8_t* px = Image_DecodePageImage(data, size, &w, &h)) {
        const size_t pixelBytes = size_t(w) * size_t(h) * 4;
        out.size = int32_t(kImageRawHeaderBytes + pixelBytes);
        out.bytes = new uint8_t[size_t(out.size)];
        const uint32_t sides[3] = {uint32_t(w), uint32_t(h), 0};  // little-endian, as the header is read
        std::memcpy(out.bytes, "RAW ", 4);
        std::memcpy(out.bytes + 4, sides, sizeof sides);
        std::memcpy(out.bytes + kImageRawHeaderBytes, px, pixelBytes);
        Image_FreePixels(px);
      }
    } else {
      out.bytes = new uint8_t[size_t(size)];
      std::memcpy(out.bytes, data, size_t(size));
      out.size = size;
    }
  }
  if (data) MEM_FREE(data);
  return out;
}

void StorePage(ImageSkeletonPage* page, PageBlock block) {
  page->bytes = block.bytes;
  page->byteCount = block.size;
}

void SkeletonPageRead(uint8_t* data, int32_t size, void* user) {
  // Prepared before the lock: an ASTC page is expanded here, on the worker.
  PageBlock block = PreparePage(data, size);
  MutexGuard lock(TextureLoadManager::Lock());
  ImageLoadRequest* r = nullptr;
  ImageSkeletonPage* page = FindPage(uint64_t(reinterpret_cast<uintptr_t>(user)), kImageSkeletonReading, &r);
  if (!page) {
    delete[] block.bytes;
    return;
  }
  StorePage(page, block);  // a page that could not be read stays without bytes
  PageReadDone(r);
}

// State 2: read every page the atlas names, from the save area at once, else
// from the program's folder on a worker. The count holds one extra until
// every read is started, so a read that finishes early cannot end the wait.
void ReadSkeletonPages(ImageLoadRequest* r) {
  ImageSkeletonLoad* k = r->skeleton;
  r->state = kImageSkeletonReading;
  k->pending = int32_t(k->pages.size()) + 1;
  for (size_t i = 0; i < k->pages.size(); ++i) {
    ImageSkeletonPage& page = k->pages[i];
    const char* path = page.path.c_str();
    uint8_t* data = nullptr;
    int32_t size = 0;
    if (LoadSave_SaveFileExists(path)) {
      data = LoadSave_ReadSaveFile(path, &size);
    } else if (LoadSave_BundleFileExists(path)) {
      void* user = reinterpret_cast<void*>(uintptr_t(PageKey(r->id, i)));
      if (LoadSave_ReadBundleFileAsync(path, SkeletonPageRead, user)) continue;
      data = LoadSave_ReadBundleFile(path, &size);
    }
    StorePage(&page, PreparePage(data, size));
    --k->pending;
  }
  PageReadDone(r);
}

void SkeletonPageDecoded(uint8_t* pixels, int width, int height, uint64_t key) {
  MutexGuard lock(TextureLoadManager::Lock());
  ImageLoadRequest* r = nullptr;
  ImageSkeletonPage* page = FindPage(key, kImageSkeletonDecoding, &r);
  if (!page || !pixels || width <= 0 || height <= 0) {
    Image_FreePixels(pixels);
    if (!page) return;
  } else {
    page->pixels = pixels;
    page->width = width;
    page->height = height;
  }
  if (--r->skeleton->pending == 0) r->state = kImageDecoded;
}

// Starts a page's decode by its signature; false when no decoder takes it.
bool StartPageDecode(const ImageLoadRequest* r, size_t index) {
  const ImageSkeletonPage& page = r->skeleton->pages[index];
  const uint8_t* b = page.bytes;
  const uint32_t n = page.byteCount > 0 ? uint32_t(page.byteCount) : 0;
  const uint64_t key = PageKey(r->id, index);
  if (n >= 4 && b[0] == 0x89 && std::memcmp(b + 1, "PNG", 3) == 0)
    return Image_StartDecodePNGJob(b, n, SkeletonPageDecoded, key, -1, false);
  if (n >= 4 && (std::memcmp(b, "fioq", 4) == 0 || std::memcmp(b, "2zoq", 4) == 0))
    return Image_StartDecodeQOIJob(b, n, SkeletonPageDecoded, key, -1, false);
  if (n >= 4 && std::memcmp(b, "GIF8", 4) == 0) return Image_StartDecodeGIFJob(b, n, SkeletonPageDecoded, key, -1, false);
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
    return Image_StartDecodeJPEGJob(b, n, SkeletonPageDecoded, key, -1, false);
  return false;
}

// State 4: decode the pages that have bytes on jobs; a page no decoder takes
// is decoded again when its texture is made.
void DecodeSkeletonPages(ImageLoadRequest* r) {
  ImageSkeletonLoad* k = r->skeleton;
  r->state = kImageSkeletonDecoding;
  k->pending = 1;
  for (size_t i = 0; i < k->pages.size(); ++i)
    if (k->pages[i].bytes) {
      ++k->pending;  // counted first: the decode may report back at once
      if (!StartPageDecode(r, i)) --k->pending;
    }
  if (--k->pending == 0) r->state = kImageDecoded;
}

// One step of the state machine; the lock is held.
void StepOnce(ImageLoadRequest* r) {
  switch (r->state.load()) {
    case kImageSkeletonPages:
    case kImageSkeletonDecode:
      if (r->spriteDeleted) {
        r->state = kImageSpriteDeleted;
      } else if (!r->skeleton || !r->skeleton->data || r->skeleton->pages.empty()) {
        r->state = kImageNoSprite;
      } else if (r->state == kImageSkeletonPages) {
        ReadSkeletonPages(r);
      } else {
        DecodeSkeletonPages(r);
      }
      break;
    case kImageDecoded:
      if (r->spriteDeleted) {
        r->state = kImageSpriteDeleted;
      } else if (g_hooks.spriteExists && g_hooks.spriteExists(r->sprite)) {
        bool built = g_hooks.buildSprite && g_hooks.buildSprite(r->sprite, r);
        r->state = built ? kImageBuilt : kImageBuildFailed;
      } else {
        r->state = kImageNoSprite;
      }
      break;
    case kImageBuilt:
      QueueEvent(r, kImageStatusOk);
      r->succeeded = true;
      r->state = kImageFinished;
      break;
    case kImageSpriteDeleted:
      QueueEvent(r, kImageStatusDeleted);
      r->state = kImageFinished;
      break;
    case kImageNoSprite:
    case kImageFetchFailed:
    case kImageDecodeFailed:
    case kImageBuildFailed:
      // 12..15 report -3..-6.
      QueueEvent(r, kImageStatusNoSprite - (r->state.load() - kImageNoSprite));
      r->state = kImageFailedDone;
      break;
    case kImageFailedDone:
      r->state = kImageFinished;
      break;
    default:  // new, waiting, finished
      break;
  }
}

// ---- texture requests (the lock is held) ----

// Room for a texture's file name: a path component of the usual size.
constexpr size_t kTextureFileNameBytes = 260;

TextureLoadRequest* FindTexture(int32_t id) {
  for (TextureLoadRequest* r = g_textures.head; r; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

void FreeTextureRequest(TextureLoadRequest* r) {
  delete[] r->bytes;
  Image_FreePixels(r->pixels);
  delete r;
}

void DropBytes(TextureLoadRequest* r) {
  delete[] r->bytes;
  r->bytes = nullptr;
  r->byteCount = 0;
  Image_FreePixels(r->pixels);
  r->pixels = nullptr;
}

bool HasOwnTexture(const TextureEntry* e) { return e->texture && !e->placeholder; }

void TextureDecoded(uint8_t* pixels, int width, int height, uint64_t user) {
  TextureLoadManager::OnTextureDecoded(pixels, width, height, int32_t(uint32_t(user)));
}
void TextureFileRead(uint8_t* data, int32_t size, void* user) {
  TextureLoadManager::OnTextureFileRead(data, size, int32_t(reinterpret_cast<intptr_t>(user)));
}

// Makes the entry's GPU texture from the request's encoded bytes, which it
// keeps (it decodes them again whenever its device objects are made). An
// unknown signature leaves the entry unloaded; its next use asks again.
GPUTexture* FillEntry(TextureLoadRequest* r, TextureEntry* e) {
  TextureSizeInfo info;
  GPUTexture* t = GR_Texture_DecodeImage(r->bytes, r->byteCount, &info, false);
  if (!t) {
    delete[] r->bytes;
    r->bytes = nullptr;
    return nullptr;
  }
  t->encodedOwned = true;
  r->bytes = nullptr;
  r->byteCount = 0;
  t->owner = r->texture;
  e->texture = t;
  e->placeholder = false;
  e->width = e->pageWidth = int16_t(info.width);
  e->height = e->pageHeight = int16_t(info.height);
  e->recipWidth = info.width > 0 ? 1.0f / float(info.width) : 1.0f;
  e->recipHeight = info.height > 0 ? 1.0f / float(info.height) : 1.0f;
  if (e->generatedMips > 0) {
    t->flags |= kTexPageMips;
    t->mipLimit = e->generatedMips;
  }
  return t;
}

// Starts the decoder for the bytes' signature; false when none takes them or
// the job could not start.
bool StartTextureDecode(TextureLoadRequest* r) {
  const uint8_t* b = r->bytes;
  const uint32_t n = r->byteCount > 0 ? uint32_t(r->byteCount) : 0;
  const uint64_t user = uint64_t(uint32_t(r->id));
  if (n >= 4 && b[0] == 0x89 && std::memcmp(b + 1, "PNG", 3) == 0)
    return Image_StartDecodePNGJob(b, n, TextureDecoded, user, -1, false);
  if (n >= 4 && (std::memcmp(b, "fioq", 4) == 0 || std::memcmp(b, "2zoq", 4) == 0))
    return Image_StartDecodeQOIJob(b, n, TextureDecoded, user, -1, false);
  if (n >= 4 && std::memcmp(b, "GIF8", 4) == 0) return Image_StartDecodeGIFJob(b, n, TextureDecoded, user, -1, false);
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
    return Image_StartDecodeJPEGJob(b, n, TextureDecoded, user, -1, false);
  return false;
}

void FinishTexture(TextureLoadRequest* r, bool ok) {
  if (r->entry) TextureGroup_UpdateLoadedFlags(r->entry->group);
  r->result = ok && r->entry != nullptr;
  r->state = kTexFinished;
}

// The loaded-meanwhile exit shared by the making states.
void AlreadyLoaded(TextureLoadRequest* r, bool resident) {
  DropBytes(r);
  r->state = resident && r->prefetch ? kTexMakeResident : kTexDone;
}

// "Loaded texture" at a texture debug level above 0, as a page is made.
void LogLoaded(const TextureLoadRequest* r) {
  if (Texture_DebugLevel() > 0)
    DebugConsole_Output("Loaded texture - %s - %d(%08x)\n", r->fileName.c_str(), r->byteCount, uint32_t(r->byteCount));
}

// One step of a texture request.
void StepTexture(TextureLoadRequest* r, bool queued) {
  const int32_t state = r->state;
  if (state == kTexFinished || state == kTexReading || state == kTexDecoding) return;
  // The table may have moved or freed the entry since the last step.
  r->entry = GR_Texture_Exists(r->texture);
  TextureEntry* e = r->entry;
  const bool making = state == kTexStart || state == kTexDecode || state == kTexMake || state == kTexDecodedReady;
  if (making && r->cancelled) {
    DropBytes(r);
    r->state = kTexCancelled;
    return;
  }
  if (making && !e) {
    DropBytes(r);
    r->state = kTexNoSuchTexture;
    return;
  }
  if (making && HasOwnTexture(e)) {
    AlreadyLoaded(r, state != kTexDecodedReady);
    return;
  }
  if (making && state != kTexStart && !r->bytes) {
    r->state = kTexFileMissing;
    return;
  }
  switch (state) {
    case kTexStart: {
      const std::string name = TextureLoadManager::TextureFileName(r->texture);
      uint8_t* data = nullptr;
      int32_t size = 0;
      if (name.empty()) {
        // A run-time group's buffer page: a copy of its bytes, no file read.
        uint8_t* copy = nullptr;
        int32_t copySize = 0;
        if (TextureGroup_RunTimeSource(r->texture, nullptr, &copy, &copySize, nullptr) && copy) {
          r->fileName = "<buffer>";
          r->bytes = copy;
          r->byteCount = copySize;
          r->state = queued && r->prefetch ? kTexDecode : kTexMake;
          return;
        }
        r->state = kTexFileMissing;
        return;
      }
      r->fileName = name;
      if (LoadSave_SaveFileExists(name.c_str())) {
        data = LoadSave_ReadSaveFile(name.c_str(), &size);
      } else if (queued) {
        r->state = kTexReading;
        if (!LoadSave_ReadBundleFileAsync(name.c_str(), TextureFileRead, reinterpret_cast<void*>(intptr_t(r->id))))
          r->state = kTexFileMissing;
        return;
      } else {
        data = LoadSave_ReadBundleFile(name.c_str(), &size);
      }
      if (!data || size <= 0) {
        if (data) MEM_FREE(data);
        r->state = kTexFileMissing;
        return;
      }
      r->bytes = new uint8_t[size_t(size)];
      std::memcpy(r->bytes, data, size_t(size));
      r->byteCount = size;
      MEM_FREE(data);
      r->state = queued && r->prefetch ? kTexDecode : kTexMake;
      return;
    }
    case kTexDecode:
      // Waiting before the job starts: it may report back at once.
      r->state = kTexDecoding;
      if (!StartTextureDecode(r)) r->state = kTexMake;
      return;
    case kTexMake:
      LogLoaded(r);
      FillEntry(r, e);
      r->state = r->prefetch ? kTexMakeResident : kTexDone;
      return;
    case kTexDecodedReady: {
      LogLoaded(r);
      if (GPUTexture* t = FillEntry(r, e)) GR_D3D_PrefetchTextureData(t, r->pixels, r->width, r->height);
      DropBytes(r);
      r->state = kTexDone;
      return;
    }
    case kTexMakeResident:
      if (r->cancelled) {
        r->state = kTexCancelled;
        return;
      }
      if (e && HasOwnTexture(e)) GR_D3D_PrefetchTexture(e->texture);
      r->state = kTexDone;
      return;
    case kTexDone:
    case kTexCancelled:
      FinishTexture(r, true);
      return;
    case kTexFileMissing:
      if (e) e->loadError = -1;  // the group's failed flag follows
      FinishTexture(r, false);
      return;
    case kTexNoSuchTexture:
    case kTexDecodeFailed:
      FinishTexture(r, false);
      return;
    default:
      return;
  }
}

// Whether a texture request for one of the group's textures is still under way.
bool GroupHasPendingTextures(const TextureGroupInfo* g) {
  for (TextureLoadRequest* t = g_textures.head; t; t = t->next) {
    if (t->state == kTexFinished) continue;
    for (int32_t texture : g->textures)
      if (t->texture == texture) return true;
  }
  return false;
}

// One step of a group request. A group neither loaded nor failed once no
// texture request of it is left (not queued, or an image of unknown kind left
// an entry unloaded) ends as failed rather than waiting for ever.
void StepGroup(GroupLoadRequest* r, bool queued) {
  switch (r->state.load()) {
    case kGroupWaiting: {
      const TextureGroupInfo* g = TextureGroup_Get(r->group);
      if (r->cancelled) {
        r->state = kGroupCancelled;
      } else if (!g || !g->inUse) {
        r->state = kGroupInvalid;
      } else if (g->failed) {
        r->state = kGroupFailed;
      } else if (g->loaded && (!r->prefetch || g->fetched)) {
        r->state = kGroupLoaded;
      } else if (!queued || !GroupHasPendingTextures(g)) {
        r->state = kGroupFailed;
      }
      return;
    }
    case kGroupLoaded:
    case kGroupCancelled:
      r->result = true;
      r->state = kGroupFinished;
      return;
    case kGroupInvalid:
    case kGroupFailed:
      r->result = false;
      r->state = kGroupFinished;
      return;
    default:
      return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

void ImageLoadRequest_Init(ImageLoadRequest* request, const char* name, int32_t sprite, int32_t frameCount,
                           int32_t xorigin, int32_t yorigin, bool prefetch) {
  request->id = TextureLoadManager::NextImageId();
  request->sprite = sprite;
  request->frameCount = frameCount < 1 ? 1 : frameCount;
  request->xorigin = xorigin;
  request->yorigin = yorigin;
  request->prefetch = prefetch;
  request->name = name ? name : "";
  // A file is 200 from the start; a download has no status until its reply
  // arrives, so one that fails before any reply reports 0, never 200.
  const bool download = request->name.rfind("http://", 0) == 0 || request->name.rfind("https://", 0) == 0;
  request->httpStatus = download ? 0 : 200;
  request->state = kImageNew;
}

void ImageLoadRequest_Free(ImageLoadRequest* request) {
  delete[] request->bytes;
  request->bytes = nullptr;
  request->byteCount = 0;
  Image_FreePixels(request->pixels);
  request->pixels = nullptr;
  request->frames.clear();
  request->frames.shrink_to_fit();
  if (ImageSkeletonLoad* k = request->skeleton) {
    for (ImageSkeletonPage& page : k->pages) {
      delete[] page.bytes;
      Image_FreePixels(page.pixels);
    }
    if (k->data && k->freeData) k->freeData(k->data);
    delete k;
    request->skeleton = nullptr;
  }
}

// ---------------------------------------------------------------------------
// The manager
// ---------------------------------------------------------------------------

Mutex* TextureLoadManager::Lock() {
  // Made on first use, so completions that run before start-up finds the
  // manager still have a lock to take.
  static Mutex lock("TextureLoadMutex");
  return &lock;
}

TextureLoadSettings& TextureLoadManager::Settings() {
  static TextureLoadSettings settings;
  return settings;
}

void TextureLoadManager::Init() {
  if (g_initialised) return;
  Lock();
  g_initialised = true;
}

void TextureLoadManager::SetJobSubmitter(JobSubmit submit) { g_jobSubmit = submit; }

void TextureLoadManager::RunJob(void (*run)(void* job), void* job) {
  const JobSubmit submit = g_jobSubmit.load();
  if (submit && submit(run, job, -1)) return;
  run(job);
}

void TextureLoadManager::SetSpriteHooks(const TextureLoadSpriteHooks& hooks) { g_hooks = hooks; }
const TextureLoadSpriteHooks& TextureLoadManager::SpriteHooks() { return g_hooks; }
int32_t TextureLoadManager::NextTextureId() { return NextId(g_nextTextureId); }
int32_t TextureLoadManager::NextGroupId() { return NextId(g_nextGroupId); }
void TextureLoadManager::FreeTextureRequest(TextureLoadRequest* request) { ::FreeTextureRequest(request); }

int32_t TextureLoadManager::NextImageId() {
  MutexGuard lock(Lock());
  return NextId(g_nextImageId);
}

ImageLoadRequest* TextureLoadManager::FindImageRequest(int32_t id) {
  for (ImageLoadRequest* r = g_images.head; r; r = r->next)
    if (r->id == id) return r;
  return nullptr;
}

int32_t TextureLoadManager::ImageRequestCount() {
  MutexGuard lock(Lock());
  return g_images.count;
}

void TextureLoadManager::CancelImageRequests(int32_t sprite) {
  MutexGuard lock(Lock());
  for (ImageLoadRequest* r = g_images.head; r; r = r->next)
    if (sprite < 0 || r->sprite == sprite) r->spriteDeleted = true;
}

void TextureLoadManager::RemoveImageRequest(ImageLoadRequest* request) {
  if (!request) return;
  {
    MutexGuard lock(Lock());
    if (Linked(request)) Unlink(request);
  }
  ImageLoadRequest_Free(request);
  delete request;
}

bool TextureLoadManager::ProcessImageRequest(ImageLoadRequest* request, bool queued) {
  if (!request) return false;
  Guard guard;
  if (request->state == kImageNew) {
    request->state = kImageWaiting;
    Append(request);
    if (queued) return true;
  }
  if (queued) {
    StepOnce(request);
    return request->state == kImageFinished && request->succeeded;
  }
  for (;;) {
    int32_t state = request->state;
    if (state == kImageFinished) return request->succeeded;
    if (IsWaiting(state)) {
      guard.Release();
      std::this_thread::sleep_for(kWaitStep);
      guard.Acquire();
      continue;
    }
    StepOnce(request);
  }
}

void TextureLoadManager::Update() {
  Guard guard;
  TextureLoadRequest* nextTexture = nullptr;
  for (TextureLoadRequest* r = g_textures.head; r; r = nextTexture) {
    nextTexture = r->next;  // read first: the step may end the request
    StepTexture(r, true);
    if (r->state == kTexFinished) {
      g_textures.Unlink(r);
      FreeTextureRequest(r);
    }
  }
  ImageLoadRequest* next = nullptr;
  for (ImageLoadRequest* r = g_images.head; r; r = next) {
    next = r->next;
    StepOnce(r);
    if (r->state == kImageFinished) {
      Unlink(r);
      ImageLoadRequest_Free(r);
      delete r;
    }
  }
  GroupLoadRequest* nextGroup = nullptr;
  for (GroupLoadRequest* r = g_groupRequests.head; r; r = nextGroup) {
    nextGroup = r->next;
    StepGroup(r, true);
    if (r->state == kGroupFinished) {
      g_groupRequests.Unlink(r);
      delete r;
    }
  }
}

// ---------------------------------------------------------------------------
// Texture and group requests
// ---------------------------------------------------------------------------

std::string TextureLoadManager::TextureFileName(int32_t texture) {
  const TextureEntry* e = GR_Texture_Exists(texture);
  if (!e) return std::string();
  const TextureGroupInfo* g = TextureGroup_Get(e->group);
  if (g && !g->inUse) g = nullptr;
  char name[kTextureFileNameBytes];
  if (!g) {
    std::snprintf(name, sizeof name, "texture_%d.qztex", e->pageNumber);
  } else if (g->loadType == kTextureGroupRunTime) {
    // A page given as a file; a buffer page has no name (StepTexture copies it).
    std::string file;
    TextureGroup_RunTimeSource(texture, &file, nullptr, nullptr, nullptr);
    return file;
  } else if (!g->name) {
    return std::string();
  } else if (g->directory && g->directory[0]) {
    std::snprintf(name, sizeof name, "%s/%s_%d%s", g->directory, g->name, e->fileNumber,
                  g->extension ? g->extension : "");
  } else {
    std::snprintf(name, sizeof name, "%s_%d%s", g->name, e->fileNumber, g->extension ? g->extension : "");
  }
  return name;
}

bool TextureLoadManager::ProcessTextureRequest(TextureLoadRequest* request, bool queued) {
  if (!request) return false;
  Guard guard;
  if (request->state == kTexNew) {
    request->entry = GR_Texture_Exists(request->texture);
    request->state = request->texture < 0 || request->texture >= GR_Texture_Count() ? kTexNoSuchTexture : kTexStart;
    if (queued) {
      g_textures.Append(request);
      return true;
    }
  }
  if (queued) {
    StepTexture(request, true);
    return request->state == kTexFinished && request->result;
  }
  while (request->state != kTexFinished) {
    if (request->state == kTexReading || request->state == kTexDecoding) {
      guard.Release();
      std::this_thread::sleep_for(kWaitStep);
      guard.Acquire();
      continue;
    }
    StepTexture(request, false);
  }
  return request->result;
}

bool TextureLoadManager::ProcessGroupRequest(GroupLoadRequest* request, bool queued) {
  if (!request) return false;
  Guard guard;
  if (request->state == kGroupNew) {
    TextureGroupInfo* g = TextureGroup_Get(request->group);
    if (!g || !g->inUse) {
      request->state = kGroupInvalid;
    } else {
      for (int32_t t : g->textures) {
        if (t < 0 || t >= GR_Texture_Count()) continue;
        auto* texture = new TextureLoadRequest;
        texture->id = NextId(g_nextTextureId);
        texture->texture = t;
        texture->prefetch = request->prefetch;
        ProcessTextureRequest(texture, queued);
        if (!queued) FreeTextureRequest(texture);  // ran to its end here
      }
      request->state = kGroupWaiting;
    }
    if (queued) {
      g_groupRequests.Append(request);
      return true;
    }
  }
  if (queued) {
    StepGroup(request, true);
    return request->state == kGroupFinished && request->result;
  }
  while (request->state != kGroupFinished) StepGroup(request, false);
  return request->result;
}

bool TextureLoadManager::LoadGroup(int32_t group, bool prefetch, bool asynchronous) {
  TextureGroupInfo* g = TextureGroup_Get(group);
  if (!g || !g->inUse) {
    g_pDebugConsole->Output("TextureLoadManager::LoadGroup(): Texture group with index %d not found\n", group);
    return false;
  }
  if (g->loadType == kTextureGroupDefault) {
    g_pDebugConsole->Output(
        "TextureLoadManager::LoadGroup(): Only dynamic groups can be loaded with texturegroup_load() - \"%s\" is of "
        "type Default\n",
        g->name ? g->name : "");
    return true;
  }
  if (g->loaded && (g->fetched || !prefetch)) return true;
  auto* request = new GroupLoadRequest;
  {
    MutexGuard lock(Lock());
    if (FindGroupRequest(group, prefetch) >= 0) {
      delete request;
      return false;
    }
    request->id = NextId(g_nextGroupId);
  }
  request->group = group;
  request->prefetch = prefetch;
  if (asynchronous) return ProcessGroupRequest(request, true);
  ProcessGroupRequest(request, false);
  delete request;
  g = TextureGroup_Get(group);
  return g && g->loaded && (g->fetched || !prefetch);
}

bool TextureLoadManager::UnloadGroup(int32_t group) {
  TextureGroupInfo* g = TextureGroup_Get(group);
  if (!g || !g->inUse) {
    g_pDebugConsole->Output("TextureLoadManager::UnloadGroup(): Texture group with index %d not found\n", group);
    return false;
  }
  if (g->loadType == kTextureGroupDefault) {
    g_pDebugConsole->Output("TextureLoadManager::UnloadGroup(): Texture group %s is in WAD and can't be unloaded\n",
                            g->name ? g->name : "");
    return false;
  }
  CancelGroupRequests(group, true);
  VertexBuilder_Flush();
  for (int32_t t : g->textures)
    if (GR_Texture_Exists(t)) GR_Texture_Free(t);
  TextureGroup_UpdateLoadedFlags(group);
  return true;
}

int32_t TextureLoadManager::FindTextureRequest(int32_t texture) {
  for (TextureLoadRequest* r = g_textures.head; r; r = r->next)
    if (r->texture == texture && r->state != kTexFinished) return r->id;
  return -1;
}

int32_t TextureLoadManager::FindGroupRequest(int32_t group, bool prefetch) {
  for (GroupLoadRequest* r = g_groupRequests.head; r; r = r->next)
    if (r->group == group && r->state != kGroupFinished && (!prefetch || r->prefetch)) return r->id;
  return -1;
}

void TextureLoadManager::OnTextureFileRead(uint8_t* bytes, int32_t size, int32_t requestId) {
  uint8_t* copy = nullptr;
  if (bytes && size > 0) {
    copy = new uint8_t[size_t(size)];
    std::memcpy(copy, bytes, size_t(size));
  }
  if (bytes) MEM_FREE(bytes);
  MutexGuard lock(Lock());
  TextureLoadRequest* r = FindTexture(requestId);
  if (!r || r->state != kTexReading) {
    delete[] copy;
    return;
  }
  if (!copy) {
    r->state = kTexFileMissing;
    return;
  }
  r->bytes = copy;
  r->byteCount = size;
  r->state = r->prefetch ? kTexDecode : kTexMake;
}

void TextureLoadManager::OnTextureDecoded(uint8_t* pixels, int width, int height, int32_t requestId) {
  MutexGuard lock(Lock());
  TextureLoadRequest* r = FindTexture(requestId);
  if (!r || r->state != kTexDecoding) {
    Image_FreePixels(pixels);
    return;
  }
  if (!pixels || width <= 0 || height <= 0) {
    Image_FreePixels(pixels);
    r->state = kTexDecodeFailed;
    return;
  }
  r->pixels = pixels;
  r->width = width;
  r->height = height;
  r->state = kTexDecodedReady;
}

void TextureLoadManager::CancelGroupRequests(int32_t group, bool withTextures) {
  MutexGuard lock(Lock());
  for (GroupLoadRequest* r = g_groupRequests.head; r; r = r->next)
    if (r->group == group) r->cancelled = true;
  if (!withTextures) return;
  const TextureGroupInfo* g = TextureGroup_Get(group);
  if (!g) return;
  for (TextureLoadRequest* r = g_textures.head; r; r = r->next)
    for (int32_t t : g->textures)
      if (r->texture == t) r->cancelled = true;
}

void TextureLoadManager::CancelTextureRequests(int32_t texture, bool withGroup) {
  MutexGuard lock(Lock());
  for (TextureLoadRequest* r = g_textures.head; r; r = r->next) {
    if (r->texture != texture) continue;
    r->cancelled = true;
    const TextureEntry* e = GR_Texture_Exists(texture);
    if (!withGroup || !e) continue;
    for (GroupLoadRequest* g = g_groupRequests.head; g; g = g->next)
      if (g->group == e->group) g->cancelled = true;
  }
}

int32_t TextureLoadManager::TextureRequestCount() {
  MutexGuard lock(Lock());
  return g_textures.count;
}

int32_t TextureLoadManager::GroupRequestCount() {
  MutexGuard lock(Lock());
  return g_groupRequests.count;
}

// ---------------------------------------------------------------------------
// The image-loaded event
// ---------------------------------------------------------------------------

void TextureLoad_PostImageEvent(const char* name, int32_t id, int32_t httpStatus, int32_t status) {
  AsyncMapPair pairs[4];
  pairs[0].key = "filename";
  pairs[0].isText = true;
  pairs[0].text = name ? name : "";
  pairs[1].key = "id";
  pairs[1].number = id;
  pairs[2].key = "http_status";
  pairs[2].number = httpStatus;
  pairs[3].key = "status";
  pairs[3].number = status;
  Async_PostEvent(AsyncMap_Create(pairs, 4), kAsyncEventImageLoaded);
}
