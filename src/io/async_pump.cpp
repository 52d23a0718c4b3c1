// The asynchronous event pump.
#include "io/async_pump.h"

#include "core/builtin_variables.h"
#include "core/call.h"
#include "io/async_request.h"

namespace {

AsyncEventDispatcher g_dispatcher = nullptr;
void (*g_reap)() = nullptr;
CInstance* g_global = nullptr;

// A deferred method call; values own their references.
struct DeferredCall {
  DeferredCall* next;
  RValue method;
  RValue argument;
};
DeferredCall* g_deferredHead = nullptr;  // guarded by HttpMutex
DeferredCall* g_deferredTail = nullptr;

// Numbers the pump's passes (never 0, which a new record holds), so a record
// that the walk reaches again after a restart gets no second progress event.
uint32_t g_pass = 0;

void Fire(int32_t subtype, int32_t mapIndex) {
  struct Restore {
    ~Restore() { g_AsyncCurrentMaps.asyncMap = -1; }
  } restore;
  g_AsyncCurrentMaps.asyncMap = mapIndex;
  if (g_dispatcher != nullptr) g_dispatcher(subtype);
}

void RunDeferredCalls() {
  while (g_deferredHead != nullptr) {
    DeferredCall* call = g_deferredHead;
    g_deferredHead = call->next;
    if (g_deferredHead == nullptr) g_deferredTail = nullptr;
    RValue result{};
    result.kind = kValueUndefined;
    RValue* args[1] = {&call->argument};
    Method_Invoke(g_global, g_global, result, 1, call->method, args);
    RValue_FreeIfCounted(&result);
    RValue_FreeIfCounted(&call->method);
    RValue_FreeIfCounted(&call->argument);
    delete call;
  }
}

// A receiving request's progress event: id, status 1, url, contentLength, sizeDownloaded.
void Progress(HTTP_REQ_CONTEXT* record) {
  if (record->completion == nullptr) return;
  AsyncMapPair pairs[5];
  pairs[0].key = "id";
  pairs[0].number = record->id;
  pairs[1].key = "status";
  pairs[1].number = 1;
  pairs[2].key = "url";
  pairs[2].isText = true;
  pairs[2].text = record->url != nullptr ? record->url : "";
  pairs[3].key = "contentLength";
  pairs[3].number = record->contentLength;
  pairs[4].key = "sizeDownloaded";
  pairs[4].number = record->received;
  struct Map {
    AsyncMapHandle handle;
    ~Map() { AsyncMap_Destroy(handle); }
  } map{AsyncMap_Handle(AsyncMap_Create(pairs, 5))};
  Fire(kAsyncEventHttp, map.handle.index);
}

// Completes an unlinked record. The map, the clean-up and the delete happen
// even when a script error unwinds out of the event.
void Complete(HTTP_REQ_CONTEXT* record) {
  struct Finish {
    HTTP_REQ_CONTEXT* record;
    AsyncMapHandle map;
    ~Finish() {
      AsyncMap_Destroy(map);
      g_AsyncCurrentMaps.asyncMap = -1;
      if (record->cleanup != nullptr) record->cleanup(record);
      delete record;
    }
  } finish{record, {}};
  g_AsyncCurrentMaps.asyncMap = -1;
  if (record->completion != nullptr) {
    int32_t index = -1;
    const int32_t event = record->completion(record, record->userData, &index);
    finish.map = AsyncMap_Handle(index);
    if (event >= kAsyncEventFirst) Fire(event, index);
  }
}

}  // namespace

void Async_SetEventDispatcher(AsyncEventDispatcher dispatcher) { g_dispatcher = dispatcher; }
void Async_SetReapHook(void (*reap)()) { g_reap = reap; }
void Async_SetGlobalInstance(CInstance* global) { g_global = global; }

void Async_AddDeferredCall(const RValue& method, const RValue& argument) {
  DeferredCall* call = new DeferredCall{nullptr, {}, {}};
  RValue_CopyConstruct(&call->method, &method);
  RValue_CopyConstruct(&call->argument, &argument);
  HttpMutex_Lock();
  if (g_deferredTail != nullptr) {
    g_deferredTail->next = call;
  } else {
    g_deferredHead = call;
  }
  g_deferredTail = call;
  HttpMutex_Unlock();
}

void Async_Pump() {
  if (g_reap != nullptr) g_reap();
  HttpMutex_Lock();
  // Unlocks even when an event's script error unwinds through the pump.
  struct Unlock {
    ~Unlock() { HttpMutex_Unlock(); }
  } unlock;
  RunDeferredCalls();
  if (++g_pass == 0) g_pass = 1;
  HTTP_REQ_CONTEXT*& head = AsyncRequest_Head();
  HTTP_REQ_CONTEXT* previous = nullptr;
  HTTP_REQ_CONTEXT* current = head;
  while (current != nullptr) {
    HTTP_REQ_CONTEXT* next = current->next;
    if (current->active != 0) {
      if (current->perFrame != nullptr) current->perFrame(current);
      if (current->state == kAsyncReceiving && current->progressPass != g_pass) {
        current->progressPass = g_pass;
        g_AsyncCurrentMaps.asyncMap = -1;
        Progress(current);
      } else if (current->state == kAsyncDone) {
        AsyncRequest_Unlink(previous, current);
        Complete(current);
        previous = nullptr;
        current = head;
        continue;
      }
    }
    previous = current;
    current = next;
  }
}
