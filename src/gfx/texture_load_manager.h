// The texture load manager: the one object through which loads that finish on
// other threads come back to the main thread, in three kinds of request:
// - a texture load request brings one texture-table entry of a Dynamic group
//   from no GPU texture to loaded (and, with prefetch, resident);
// - a group load request does that for every texture of a group;
// - an image load request serves sprite_add_ext: a download or file read and
//   a decoder job fill it, and the main thread has the sprite built and posts
//   the image-loaded event (asynchronous event 60); for a skeletal sprite
//   the manager also reads the atlas pages the parse named and, with
//   prefetch, decodes them on jobs.
// File reads and decoders (job workers, HTTP completions) write their results
// into the request under "TextureLoadMutex"; the main thread's
// TextureLoadManager::Update moves every request through its states.
//
// The manager knows nothing of sprites: the sprite table installs two hooks
// (does a sprite exist, build a sprite from a finished request). Workers find
// their request by id and never keep a pointer across a lock release.
//
// Main thread, except the completion routines, which lock the manager and
// touch only the request they found.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "gfx/texture_table.h"

class Mutex;

// States of an image load request. Waiting states are left by another
// thread; the rest are steps of TextureLoadManager::ProcessImageRequest.
enum ImageRequestState : int32_t {
  kImageNew = 0,             // made, not yet queued
  kImageWaiting = 1,         // fetch and frame decode under way
  kImageSkeletonPages = 2,   // skeletal sprites: read the pages
  kImageSkeletonReading = 3,
  kImageSkeletonDecode = 4,
  kImageSkeletonDecoding = 5,
  kImageDecoded = 6,         // frames ready: build the sprite
  kImageBuilt = 7,           // post the success event
  kImageSpriteDeleted = 8,   // post status -2
  kImageFailedDone = 10,     // failure event posted
  kImageFinished = 11,       // removed by the next Update
  kImageNoSprite = 12,       // status -3
  kImageFetchFailed = 13,    // status -4
  kImageDecodeFailed = 14,   // status -5
  kImageBuildFailed = 15,    // status -6
};

// Status values of the image-loaded event.
enum ImageLoadStatus : int32_t {
  kImageStatusOk = 0,
  kImageStatusEmptyBody = -1,     // sprite_add from a URL: nothing arrived
  kImageStatusDeleted = -2,       // the sprite was deleted before loading finished
  kImageStatusNoSprite = -3,      // no such file, or the sprite is gone when the image is ready
  kImageStatusFetchFailed = -4,   // unreadable file, failed download (status not 200, empty body)
  kImageStatusDecodeFailed = -5,  // the bytes are no image a decoder takes
  kImageStatusBuildFailed = -6,   // the sprite could not be built from the decoded image
};

// States of a texture load request.
enum TextureRequestState : int32_t {
  kTexNew = 0,
  kTexStart = 1,          // find the bytes
  kTexReading = 2,        // waiting for the bundle read
  kTexDecode = 3,         // start the decode off the main thread
  kTexDecoding = 4,       // waiting for the decoder
  kTexMake = 5,           // make the GPU texture on the main thread
  kTexDecodedReady = 6,   // decoded pixels ready: make it resident with them
  kTexMakeResident = 7,
  kTexDone = 8,
  kTexCancelled = 9,
  kTexFinished = 10,      // removed by the next Update
  kTexNoSuchTexture = 11,
  kTexFileMissing = 12,
  kTexDecodeFailed = 13,
};

// One texture of a Dynamic group on its way to the device.
struct TextureLoadRequest {
  int32_t id = 0;
  int32_t texture = -1;      // texture-table index
  bool prefetch = false;     // make the device objects once loaded
  std::string fileName;      // empty until built
  uint8_t* bytes = nullptr;  // new[] block; the GPU texture takes it over
  int32_t byteCount = 0;
  uint8_t* pixels = nullptr; // decoded (Image_FreePixels block)
  int32_t width = 0, height = 0;
  std::atomic<int32_t> state{kTexNew};
  bool cancelled = false;
  TextureEntry* entry = nullptr;  // null until state 1
  bool result = false;            // how the request ended
  TextureLoadRequest* next = nullptr;
  TextureLoadRequest* previous = nullptr;
};

// States of a group load request.
enum GroupRequestState : int32_t {
  kGroupNew = 0,
  kGroupWaiting = 1,
  kGroupLoaded = 2,
  kGroupCancelled = 3,
  kGroupFinished = 4,   // removed by the next Update
  kGroupInvalid = 5,
  kGroupFailed = 6,
};

struct GroupLoadRequest {
  int32_t id = 0;
  int32_t group = -1;
  bool prefetch = false;
  std::atomic<int32_t> state{kGroupNew};
  bool cancelled = false;
  bool result = false;
  GroupLoadRequest* next = nullptr;
  GroupLoadRequest* previous = nullptr;
};

// One atlas page image of a skeletal sprite's load.
struct ImageSkeletonPage {
  std::string path;          // the page's file, folder included
  uint8_t* bytes = nullptr;  // new[] block; the page's texture takes it over when built
  int32_t byteCount = 0;
  uint8_t* pixels = nullptr; // Image_FreePixels block; decoded on jobs with prefetch
  int32_t width = 0, height = 0;
};

// The skeletal part of a request for a ".json" pair. The sprite layer fills
// it: the two texts as they are read, then (from the parse) its skeleton
// data and the pages the atlas names. The manager reads the pages' files and
// decodes them; the sprite layer gives the pages their textures when built.
// Written by other threads only under the manager's lock while the request
// waits.
struct ImageSkeletonLoad {
  std::string folder;  // of the pair, separator kept
  std::string atlasText, jsonText;
  bool atlasRead = false, jsonRead = false;
  int32_t pending = 0;  // text or page reads, or page decodes, outstanding
  void* data = nullptr;  // the sprite layer's skeleton data; null until parsed
  void (*freeData)(void* data) = nullptr;
  std::vector<ImageSkeletonPage> pages;
};

// One asynchronous sprite image load.
struct ImageLoadRequest {
  int32_t id = 0;
  int32_t sprite = -1;      // the slot being filled
  int32_t frameCount = 1;   // at least 1
  int32_t xorigin = 0, yorigin = 0;
  bool prefetch = false;    // keep the decoded pixels and upload them when built
  std::string name;         // file name or URL as the script gave it

  // Written by the fetch completion (under the manager's lock).
  uint8_t* bytes = nullptr;  // new[] block; the sprite's texture takes it over when built
  int32_t byteCount = 0;
  int32_t httpStatus = 200;  // the reply's status; 0 for a URL until one arrives

  // Written by the frame decode (under the manager's lock).
  uint8_t* pixels = nullptr;  // Image_FreePixels block; kept only with prefetch
  int32_t width = 0, height = 0;
  std::vector<TPE> frames;    // one trimmed entry per frame, texture -1
  int32_t bounds[4] = {0, 0, 0, 0};  // left, right, top, bottom over the visible frames

  // Set for a skeletal sprite (a ".json" pair); null for an image.
  ImageSkeletonLoad* skeleton = nullptr;

  std::atomic<int32_t> state{kImageNew};
  bool spriteDeleted = false;  // set on the main thread by CancelImageRequests
  bool succeeded = false;      // the sprite took the bytes and frames over

  ImageLoadRequest* next = nullptr;
  ImageLoadRequest* previous = nullptr;
};

// Fills a new request (id from the manager's image counter; a frame count
// below 1 becomes 1, a negative one 0 first).
void ImageLoadRequest_Init(ImageLoadRequest* request, const char* name, int32_t sprite, int32_t frameCount,
                           int32_t xorigin, int32_t yorigin, bool prefetch);
// Frees what the request still owns (bytes, pixels, frames, and the skeletal
// texts, pages and, unless the sprite took it, skeleton data).
void ImageLoadRequest_Free(ImageLoadRequest* request);

// What the manager asks of the sprite table.
struct TextureLoadSpriteHooks {
  bool (*spriteExists)(int32_t sprite) = nullptr;
  // Builds the sprite from a decoded request; false on failure.
  bool (*buildSprite)(int32_t sprite, ImageLoadRequest* request) = nullptr;
  // The texture of a sprite's first frame (drawn in place of a texture that
  // is still loading), or -1.
  int32_t (*firstFrameTexture)(int32_t sprite) = nullptr;
};

// The manager's switches (texturegroup_set_mode and the debug view edit them).
struct TextureLoadSettings {
  bool autoload = true;         // clear: textures outside "__QZ__" groups are not loaded on use
  bool debug = false;
  bool asynchronous = true;     // clear: requests run to their end at once
  int32_t fallbackSprite = -1;  // drawn while a texture loads; -1 none
};

class TextureLoadManager {
 public:
  static TextureLoadSettings& Settings();
  // ---- textures and groups ----
  // Loads a Dynamic group's textures (texturegroup_load). Asynchronous: the
  // request is queued and true returned; otherwise it runs here and the result
  // tells whether every texture loaded (and is resident when prefetch asks).
  // False for an unknown group or when a request for it is already pending.
  static bool LoadGroup(int32_t group, bool prefetch, bool asynchronous);
  // Drops a Dynamic group's textures (texturegroup_unload); false for an
  // unknown or Default group.
  static bool UnloadGroup(int32_t group);
  static bool ProcessTextureRequest(TextureLoadRequest* request, bool queued);
  static bool ProcessGroupRequest(GroupLoadRequest* request, bool queued);
  // Ids of pending requests, or -1. The caller holds the lock.
  static int32_t FindTextureRequest(int32_t texture);
  static int32_t FindGroupRequest(int32_t group, bool prefetch);
  // Completions of the bundle read and the decoder (any thread).
  static void OnTextureFileRead(uint8_t* bytes, int32_t size, int32_t requestId);
  static void OnTextureDecoded(uint8_t* pixels, int width, int height, int32_t requestId);
  // Cancels a group's requests (and those of its textures), or a texture's
  // requests (and those of its group).
  static void CancelGroupRequests(int32_t group, bool withTextures);
  static void CancelTextureRequests(int32_t texture, bool withGroup);
  static int32_t TextureRequestCount();
  static int32_t GroupRequestCount();
  // The file a texture of a group is read from ("texture_<page>.qztex" with
  // no group); empty when it has none.
  static std::string TextureFileName(int32_t texture);

  // ---- images ----
  // Start-up: makes the manager ready (its lock exists from first use).
  static void Init();
  // The frame step: one step of every image request; finished ones are
  // unlinked and freed, and the events of this step are posted after the
  // lock is left.
  static void Update();
  // Runs a request's state machine. queued: the first call (state 0) appends
  // the request to the list and later calls make one step each. Not queued:
  // the request runs to its end here, waiting in the waiting states until
  // another thread moves it, and is then unlinked and freed by the caller's
  // next Update. True for a successful end.
  static bool ProcessImageRequest(ImageLoadRequest* request, bool queued);
  // The request with this id, or null. The caller holds the lock.
  static ImageLoadRequest* FindImageRequest(int32_t id);
  // Marks every request of the sprite as deleted (sprite_delete); a sprite of
  // -1 marks them all (the sprite table is emptied).
  static void CancelImageRequests(int32_t sprite);
  // Unlinks and frees a request that never reached a waiting state (a load
  // that could not be started).
  static void RemoveImageRequest(ImageLoadRequest* request);
  // Requests in the list.
  static int32_t ImageRequestCount();
  // "TextureLoadMutex".
  static Mutex* Lock();

  // Runs a routine on a job worker (installed by the job manager's wiring);
  // without one, or when it refuses, the routine runs on the calling thread.
  using JobSubmit = bool (*)(void (*run)(void* job), void* job, int token);
  static void SetJobSubmitter(JobSubmit submit);
  static void RunJob(void (*run)(void* job), void* job);

  static void SetSpriteHooks(const TextureLoadSpriteHooks& hooks);
  static const TextureLoadSpriteHooks& SpriteHooks();
  // The next texture and group request ids. The caller holds the lock.
  static int32_t NextTextureId();
  static int32_t NextGroupId();
  // Frees a texture request that ran to its end outside the queue.
  static void FreeTextureRequest(TextureLoadRequest* request);
  // The next image request id (0, 1, ...; restarts at 0 past the int32 range).
  static int32_t NextImageId();
};

// Posts event 60 with "filename", "id", "http_status" and "status". Safe from
// any thread that holds no manager lock.
void TextureLoad_PostImageEvent(const char* name, int32_t id, int32_t httpStatus, int32_t status);
