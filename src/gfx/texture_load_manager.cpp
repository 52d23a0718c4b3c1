// The texture load manager: image load requests and their state machine.
#include "gfx/texture_load_manager.h"

#include <chrono>
#include <thread>

#include "base/mutex.h"
#include "gfx/image_decode.h"
#include "io/async_request.h"

namespace {

struct ImageList {
  ImageLoadRequest* head = nullptr;
  ImageLoadRequest* tail = nullptr;
  int32_t count = 0;
};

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

void Append(ImageLoadRequest* r) {
  r->next = nullptr;
  r->previous = g_images.tail;
  if (g_images.tail) {
    g_images.tail->next = r;
  } else {
    g_images.head = r;
  }
  g_images.tail = r;
  ++g_images.count;
}

bool Linked(const ImageLoadRequest* r) {
  for (ImageLoadRequest* p = g_images.head; p; p = p->next)
    if (p == r) return true;
  return false;
}

void Unlink(ImageLoadRequest* r) {
  if (r->previous) {
    r->previous->next = r->next;
  } else {
    g_images.head = r->next;
  }
  if (r->next) {
    r->next->previous = r->previous;
  } else {
    g_images.tail = r->previous;
  }
  r->next = r->previous = nullptr;
  --g_images.count;
}

void QueueEvent(const ImageLoadRequest* r, int32_t status) {
  g_events.push_back(PendingEvent{r->name, r->sprite, r->httpStatus, status});
}

bool IsWaiting(int32_t state) {
  return state == kImageWaiting || state == kImageSkeletonReading || state == kImageSkeletonDecoding;
}

// One step of the state machine; the lock is held.
void StepOnce(ImageLoadRequest* r) {
  switch (r->state.load()) {
    case kImageSkeletonPages:
    case kImageSkeletonDecode:
      // Pages belong to skeletal sprites, whose data no request carries here.
      r->state = r->spriteDeleted ? kImageSpriteDeleted : kImageNoSprite;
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
  request->httpStatus = 200;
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

void TextureLoadManager::Init() {
  if (g_initialised) return;
  Lock();
  g_initialised = true;
}

void TextureLoadManager::SetSpriteHooks(const TextureLoadSpriteHooks& hooks) { g_hooks = hooks; }

int32_t TextureLoadManager::NextImageId() {
  MutexGuard lock(Lock());
  int32_t id = g_nextImageId;
  g_nextImageId = id == INT32_MAX ? 0 : id + 1;
  return id;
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
  ImageLoadRequest* next = nullptr;
  for (ImageLoadRequest* r = g_images.head; r; r = next) {
    next = r->next;  // read first: the step may end the request
    StepOnce(r);
    if (r->state == kImageFinished) {
      Unlink(r);
      ImageLoadRequest_Free(r);
      delete r;
    }
  }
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
