// Asynchronous request records: the one kind of record through which all
// background work (HTTP requests, buffer saves and loads, dialogs, events that a
// subsystem posts) reaches the scripts. Records stand in one process-wide list,
// the request list, guarded by "HttpMutex"; the per-frame pump (io/async_pump.h)
// walks it on the main thread, turns finished records into asynchronous events
// and deletes them.
//
// Every record of any kind takes its id from one shared counter. The maps that
// events show to the scripts as async_load are made and destroyed through the
// map hooks below (the ds_map table installs them), so this layer holds key and
// value pairs only.
#pragma once

#include <cstdint>
#include <string>

struct HTTP_REQ_CONTEXT;

// Event numbers posted as subtypes of the asynchronous event.
enum AsyncEventNumber : int32_t {
  kAsyncEventImageLoaded = 60,
  kAsyncEventHttp = 62,
  kAsyncEventDialog = 63,
  kAsyncEventCloud = 67,
  kAsyncEventNetworking = 68,
  kAsyncEventSocial = 70,
  kAsyncEventSaveLoad = 72,
  kAsyncEventAudioRecording = 73,
  kAsyncEventAudioPlayback = 74,
  kAsyncEventSystem = 75,
  kAsyncEventAudioPlaybackEnded = 80,
};
// Completions returning less than this fire no event.
constexpr int32_t kAsyncEventFirst = 60;

// Values of HTTP_REQ_CONTEXT::state.
enum AsyncRequestState : uint32_t {
  kAsyncCreated = 1,
  kAsyncReceiving = 3,
  kAsyncOpened = 5,
  kAsyncOpenedPost = 6,
  kAsyncDone = 7,
  kAsyncWaitingPost = 8,
  kAsyncWaitingGet = 9,
  kAsyncWaitingRequest = 10,
};

// Completion: (record, user data, &map index: -1 on entry) -> event number.
using AsyncCompletion = int32_t (*)(HTTP_REQ_CONTEXT* record, void* userData, int32_t* mapIndex);
using AsyncCleanup = void (*)(HTTP_REQ_CONTEXT* record);
using AsyncPerFrame = void (*)(HTTP_REQ_CONTEXT* record);

struct HTTP_REQ_CONTEXT {
  // Creates the record (every field as documented: state Created, status 200,
  // a result block of bufferSize bytes of 0xFF, a fresh header map) and links it
  // into the request list: at the tail when appendAtTail is set and the list is
  // not empty, else at the head.
  HTTP_REQ_CONTEXT(const char* url, int32_t bufferSize, AsyncCompletion completion, AsyncCleanup cleanup,
                   void* userData, bool appendAtTail);
  // Frees the result block, the URL and the header map. Does not unlink: the
  // caller has done that.
  virtual ~HTTP_REQ_CONTEXT();
  HTTP_REQ_CONTEXT(const HTTP_REQ_CONTEXT&) = delete;
  HTTP_REQ_CONTEXT& operator=(const HTTP_REQ_CONTEXT&) = delete;

  HTTP_REQ_CONTEXT* next = nullptr;  // next record of the list; null at the end
  uint8_t* resultBuffer = nullptr;   // owned; null when the size was 0
  void* userData = nullptr;          // belongs to the completion and clean-up
  char* url = nullptr;               // owned copy; null when none was given
  AsyncCompletion completion = nullptr;
  AsyncCleanup cleanup = nullptr;
  AsyncPerFrame perFrame = nullptr;  // called every pump while active
  uint8_t active = 1;                // 0: the pump skips the record
  uint32_t state = kAsyncCreated;    // AsyncRequestState
  uint32_t id = 0;                   // the shared request id
  uint8_t finished = 0;              // an HTTP worker read the body to its end
  int32_t httpStatus = 200;
  int32_t headerMap = -1;            // response headers; owned; -1 once destroyed
  uint32_t headerMapGeneration = 0;  // headerMap's slot generation when it was made
  uint32_t progressPass = 0;         // the pump pass that last sent it a progress event
  uint32_t mark = 0;                 // dialog requests set 1
  int32_t capacity = 0;              // size of resultBuffer
  int32_t received = 0;              // bytes stored in resultBuffer
  int32_t contentLength = -1;        // announced body length; -1 until announced
};

// The user data of a posted event.
struct AsyncEventData {
  int32_t mapIndex;
  int32_t eventNumber;
  int32_t bufferIndex;  // deleted after the event when 0 or more
};

// "HttpMutex": re-entrant; guards the list links, the pump's walk and deletes.
void HttpMutex_Lock();
void HttpMutex_Unlock();

// The head of the request list (read under HttpMutex).
HTTP_REQ_CONTEXT*& AsyncRequest_Head();
// The next request id (what the built-ins return for the record they make next);
// its address is handed to extensions.
uint32_t* AsyncRequest_IdCounter();

// Posts a ready-made event; safe from any thread. The map becomes async_load for
// the event and is destroyed after it.
HTTP_REQ_CONTEXT* Async_PostEvent(int32_t mapIndex, int32_t eventNumber);
// The same; the buffer at bufferIndex is deleted after the event.
HTTP_REQ_CONTEXT* Async_PostEventWithBuffer(int32_t mapIndex, int32_t bufferIndex, int32_t eventNumber);
int32_t AsyncEvent_Complete(HTTP_REQ_CONTEXT* record, void* userData, int32_t* mapIndex);
void AsyncEvent_Cleanup(HTTP_REQ_CONTEXT* record);
// Unlinks and deletes a record; nothing when it is not in the list. Main thread.
// Takes the record out of the list; `previous` is the record before it, or
// null when it is the head. Under HttpMutex.
void AsyncRequest_Unlink(HTTP_REQ_CONTEXT* previous, HTTP_REQ_CONTEXT* record);
void AsyncRequest_RemoveAndDelete(HTTP_REQ_CONTEXT* record);
// Forgets the list without completing or freeing its records (shutdown).
void AsyncRequest_ClearList();

// ---------------------------------------------------------------------------
// Map hooks: the ds_map table makes and destroys the event maps.
// ---------------------------------------------------------------------------

// The generation of a ds_map slot (how often it was emptied); 0 for a slot that
// was never used. The default generation hook.
uint32_t AsyncMap_DsGeneration(int32_t index);

// One key/value pair of an event map: a number, or a text when isText.
struct AsyncMapPair {
  const char* key;
  bool isText = false;
  double number = 0;
  std::string text;
};
struct AsyncMapHooks {
  // A new ds_map holding the pairs in order (none: an empty map); its index.
  int32_t (*createWith)(const AsyncMapPair* pairs, int32_t count) = nullptr;
  // Destroys the ds_map at an index and empties its slot.
  void (*destroy)(int32_t index) = nullptr;
  // The slot's generation, which moves on each time the slot is emptied. Null:
  // maps are destroyed by index alone.
  uint32_t (*generation)(int32_t index) = AsyncMap_DsGeneration;
};
void Async_SetMapHooks(const AsyncMapHooks& hooks);
// A map of the pairs; -1 while no hooks are installed.
int32_t AsyncMap_Create(const AsyncMapPair* pairs, int32_t count);

// A map the event layer destroys later, named by its slot and that slot's
// generation when the map was taken over. Scripts see these maps (async_load,
// the response headers) and may destroy one themselves; a map they make next
// can take the same slot, and must not be destroyed in its place.
struct AsyncMapHandle {
  int32_t index = -1;
  uint32_t generation = 0;
};
AsyncMapHandle AsyncMap_Handle(int32_t index);
// Destroys the map when its slot still has the generation of the handle.
void AsyncMap_Destroy(const AsyncMapHandle& handle);
// Destroys the map at an index at once: only for a map no script has seen.
void AsyncMap_Destroy(int32_t index);
