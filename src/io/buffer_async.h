// Asynchronous buffer saves and loads: requests in the async request list
// (io/async_request.h) whose file work runs once, on the main thread, the next
// time the pump visits them, and whose completion fires the save/load event
// (72) with the map {"id", "status", "error"}. Saves and loads may be gathered
// into one named group between buffer_async_group_begin and _end; a group holds
// only saves or only loads. Saves land in a folder named after the group inside
// the save area ("default" for single saves).
//
// Owns the pending lists, the open group and the group options. Main thread.
#pragma once

#include <cstdint>
#include <string>

#include "io/async_request.h"

// One file of a request (newest first).
struct AsyncSaveLoadNode {
  AsyncSaveLoadNode* next = nullptr;
  int32_t bufferIndex = -1;
  std::string fileName;
  std::string data;     // the bytes to save; empty for loads
  int32_t size = -1;    // saves: the byte count; loads: the count to copy (-1: all)
  int32_t offset = 0;   // saves: the source offset; loads: the destination offset
  void* user = nullptr;  // passed through for the archive requests
};

struct ASYNC_SAVE_LOAD_REQ_CONTEXT : HTTP_REQ_CONTEXT {
  ASYNC_SAVE_LOAD_REQ_CONTEXT(AsyncCompletion completion);
  ~ASYNC_SAVE_LOAD_REQ_CONTEXT() override;

  AsyncSaveLoadNode* records = nullptr;  // owned; newest first
  std::string groupName;                 // "default" outside a group
  bool save = false;
  int32_t status = 1;  // 0 once any file of the request failed
  int32_t error = 0;
  bool group = false;       // made by buffer_async_group_end
  bool nameEmpty = false;   // the group name was missing or empty
  void* platform = nullptr;
};

// Queue a save / load of one buffer. With join the record joins the pending
// lists (inside an open group the result is -1: the group's end makes the
// request). A null completion means Buffer_AsyncCompletion, a null group name
// "default". Result: the request id or -1.
int32_t Buffer_SaveAsync(int32_t index, const char* fileName, int32_t offset, int32_t size,
                         AsyncCompletion completion, void* user, void* platform, bool join, const char* groupName);
int32_t Buffer_LoadAsync(int32_t index, const char* fileName, int32_t offset, int32_t size,
                         AsyncCompletion completion, void* user, void* platform, bool join, const char* groupName);
// True while a buffer_async_group_begin ... end group is open.
bool Buffer_AsyncGroupActive();
// The per-frame routine and default completion of the requests.
void Buffer_AsyncProcess(HTTP_REQ_CONTEXT* record);
int32_t Buffer_AsyncCompletion(HTTP_REQ_CONTEXT* record, void* userData, int32_t* mapIndex);

// Registers buffer_save_async, buffer_load_async and the three group built-ins.
void BufferAsync_RegisterBuiltins();
// Drops the pending lists, the open group and the options (game end, tests).
void BufferAsync_Reset();
