// Asynchronous request records, the request list and event posting.
#include "io/async_request.h"

#include <cstring>

#include "base/mutex.h"
#include "core/memory_manager.h"
#include "corelib/buffer_table.h"
#include "corelib/ds_tables.h"

namespace {

// Made on first use from whichever thread gets there first; the static's
// initialisation is thread-safe.
Mutex& HttpMutex() {
  static Mutex mutex("HttpMutex");
  return mutex;
}

HTTP_REQ_CONTEXT* g_head = nullptr;  // guarded by HttpMutex
HTTP_REQ_CONTEXT* g_tail = nullptr;  // the last record, so a burst of events appends in constant time
// The id the next record will take, not the last one given out. Ids start at 0 and grow by one for
// each record.
uint32_t g_nextId = 0;               // guarded by HttpMutex
AsyncMapHooks g_mapHooks;

}  // namespace

void HttpMutex_Lock() { HttpMutex().Lock(); }
void HttpMutex_Unlock() { HttpMutex().Unlock(); }

// Returns a reference to g_head itself, so the pump's `head` shows every link and unlink made
// while an event runs.
HTTP_REQ_CONTEXT*& AsyncRequest_Head() { return g_head; }
uint32_t* AsyncRequest_IdCounter() { return &g_nextId; }

void Async_SetMapHooks(const AsyncMapHooks& hooks) { g_mapHooks = hooks; }

int32_t AsyncMap_Create(const AsyncMapPair* pairs, int32_t count) {
  return g_mapHooks.createWith != nullptr ? g_mapHooks.createWith(pairs, count) : -1;
}

// Ds_Mutex covers both the range check and the read. An index outside the table gives 0.
uint32_t AsyncMap_DsGeneration(int32_t index) {
  MutexGuard guard(Ds_Mutex());
  return index >= 0 && index < g_DsMaps.count ? g_DsMaps.generations[index] : 0;
}

// Must be called before scripts can see the map, since the generation read here is what a later
// destroy compares with. A negative index or a missing hook leaves it 0.
AsyncMapHandle AsyncMap_Handle(int32_t index) {
  AsyncMapHandle handle;
  handle.index = index;
  if (index >= 0 && g_mapHooks.generation != nullptr) handle.generation = g_mapHooks.generation(index);
  return handle;
}

// Example: a map in slot 5 is taken over at generation 2. If a script destroys it, the slot moves
// to 3, and the script's next map may land in slot 5. The handle still says 2, so that new map is
// left alone.
void AsyncMap_Destroy(const AsyncMapHandle& handle) {
  if (handle.index < 0 || g_mapHooks.destroy == nullptr) return;
  if (g_mapHooks.generation != nullptr && g_mapHooks.generation(handle.index) != handle.generation) return;
  g_mapHooks.destroy(handle.index);
}

void AsyncMap_Destroy(int32_t index) {
  if (index >= 0 && g_mapHooks.destroy != nullptr) g_mapHooks.destroy(index);
}

HTTP_REQ_CONTEXT::HTTP_REQ_CONTEXT(const char* urlText, int32_t bufferSize, AsyncCompletion completionRoutine,
                                   AsyncCleanup cleanupRoutine, void* user, bool appendAtTail) {
  // Held for the whole constructor because the record is linked before its completion, url and id
  // are set; the pump must not meet it half filled.
  MutexGuard guard(&HttpMutex());
  if (bufferSize > 0) {
    resultBuffer = static_cast<uint8_t*>(MEM_ALLOC(static_cast<size_t>(bufferSize), false));
    if (resultBuffer != nullptr) std::memset(resultBuffer, 0xFF, static_cast<size_t>(bufferSize));
  }
  // Stays 0 when the allocation failed, so capacity never promises bytes that resultBuffer lacks.
  capacity = resultBuffer != nullptr ? bufferSize : 0;
  if (appendAtTail && g_tail != nullptr) {
    g_tail->next = this;
    g_tail = this;
  } else {
    next = g_head;
    g_head = this;
    // The list was empty, so the new record is its tail as well as its head.
    if (g_tail == nullptr) g_tail = this;
  }
  completion = completionRoutine;
  cleanup = cleanupRoutine;
  userData = user;
  if (urlText != nullptr) {
    const size_t length = std::strlen(urlText);
    url = static_cast<char*>(MEM_ALLOC(length + 1, false));
    if (url != nullptr) std::memcpy(url, urlText, length + 1);
  }
  // Takes the value first and then moves the counter on, so what AsyncRequest_IdCounter showed
  // just before is this record's id.
  id = g_nextId++;
  headerMap = AsyncMap_Create(nullptr, 0);
  headerMapGeneration = AsyncMap_Handle(headerMap).generation;
}

HTTP_REQ_CONTEXT::~HTTP_REQ_CONTEXT() {
  MutexGuard guard(&HttpMutex());
  MEM_FREE(resultBuffer);
  resultBuffer = nullptr;
  MEM_FREE(url);
  url = nullptr;
  if (headerMap != -1) {
    AsyncMap_Destroy(AsyncMapHandle{headerMap, headerMapGeneration});
    headerMap = -1;
  }
}

int32_t AsyncEvent_Complete(HTTP_REQ_CONTEXT*, void* userData, int32_t* mapIndex) {
  const AsyncEventData* data = static_cast<const AsyncEventData*>(userData);
  // 0 is below kAsyncEventFirst, so the pump fires nothing.
  if (data == nullptr) return 0;
  *mapIndex = data->mapIndex;
  return data->eventNumber;
}

// The pump calls this after the event has run, so scripts can still read the buffer inside the
// event.
void AsyncEvent_Cleanup(HTTP_REQ_CONTEXT* record) {
  AsyncEventData* data = static_cast<AsyncEventData*>(record->userData);
  if (data == nullptr) return;
  if (data->bufferIndex >= 0) Buffer_Free(data->bufferIndex);
  delete data;
  record->userData = nullptr;
}

HTTP_REQ_CONTEXT* Async_PostEventWithBuffer(int32_t mapIndex, int32_t bufferIndex, int32_t eventNumber) {
  AsyncEventData* data = new AsyncEventData{mapIndex, eventNumber, bufferIndex};
  MutexGuard guard(&HttpMutex());  // done before the pump can see the record
  // Appended at the tail, so posted events fire in the order they were posted.
  HTTP_REQ_CONTEXT* record = new HTTP_REQ_CONTEXT(nullptr, 0, AsyncEvent_Complete, AsyncEvent_Cleanup, data, true);
  record->state = kAsyncDone;
  return record;
}

HTTP_REQ_CONTEXT* Async_PostEvent(int32_t mapIndex, int32_t eventNumber) {
  return Async_PostEventWithBuffer(mapIndex, -1, eventNumber);
}

void AsyncRequest_Unlink(HTTP_REQ_CONTEXT* previous, HTTP_REQ_CONTEXT* record) {
  if (previous != nullptr) {
    previous->next = record->next;
  } else {
    g_head = record->next;
  }
  // When the only record goes, previous is null and both g_head and g_tail end up null.
  if (g_tail == record) g_tail = previous;
  record->next = nullptr;
}

void AsyncRequest_RemoveAndDelete(HTTP_REQ_CONTEXT* record) {
  HTTP_REQ_CONTEXT* previous = nullptr;
  for (HTTP_REQ_CONTEXT* r = g_head; r != nullptr; previous = r, r = r->next) {
    if (r != record) continue;
    AsyncRequest_Unlink(previous, r);
    delete r;
    return;
  }
}

void AsyncRequest_ClearList() {
  MutexGuard guard(&HttpMutex());
  g_head = nullptr;
  g_tail = nullptr;
}
